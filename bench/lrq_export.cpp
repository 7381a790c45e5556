// The long-running-query export of a server: 100,000 logged queries written as CSV in memory
// (the reply's text). Goals: 1 s or less; the counter "peak_to_csv" (the most heap bytes in use
// during the export over the CSV's size) 2 or less.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "src/qxsqlite.h"

// These are glibc's own entry points. The replacements below forward to them, because calling
// malloc from inside malloc would recurse without end.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void __libc_free(void* p);

namespace {
// Usable bytes counted in by the allocation functions below less those counted out by free. It
// runs from process start, so only differences between two readings mean something.
std::atomic<long long> g_inUse{0};
std::atomic<long long> g_peak{0};
// fetch_add returns the old value, so adding delta again gives the total right after this change.
// A failed compare_exchange_weak reloads peak, and the loop ends once the stored peak is at least
// now. With 100 in use and a peak of 120, +50 raises the peak to 150, and a following -50 leaves
// it there.
void Note(long long delta) {
    long long now = g_inUse.fetch_add(delta) + delta;
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

// Counts the usable size, not the requested one, because free gets only a pointer and must
// subtract the same amount.
extern "C" void* malloc(size_t size) {
    void* p = __libc_malloc(size);
    if (p) Note(static_cast<long long>(malloc_usable_size(p)));
    return p;
}
extern "C" void* calloc(size_t count, size_t size) {
    void* p = __libc_calloc(count, size);
    if (p) Note(static_cast<long long>(malloc_usable_size(p)));
    return p;
}
extern "C" void* realloc(void* old, size_t size) {
    // The old size has to be read before the call, since realloc may release that block. When
    // growth fails, the old block stays allocated and the count is left alone.
    long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, size);
    if (p) Note(static_cast<long long>(malloc_usable_size(p)) - before);
    return p;
}
extern "C" void free(void* p) {
    // The size must be read while the block still belongs to the caller, so this comes before the
    // release.
    if (p) Note(-static_cast<long long>(malloc_usable_size(p)));
    __libc_free(p);
}

namespace {

void BM_ExportLongQueryLog(benchmark::State& state) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/var/tmp/bench_lrq_export.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::string dir = pattern;
    {
        qxSQLite db;
        qxString error;
        // Each recursive query yields 1 to 100,000, and the same i links one row in each of the
        // three tables. For i = 750 the snapshot has thread 1750, query time 60 + 250 = 310 and
        // host 10.0.0.0.
        if (!db.Open((dir + "/sniffer.data").c_str(), 1, 300000) ||
            !db.Exec("CREATE TABLE query_master (id INTEGER PRIMARY KEY AUTOINCREMENT, query TEXT, digest TEXT DEFAULT '',"
                     " examplequery TEXT, isexplain INTEGER DEFAULT 0, UNIQUE(query, digest));"
                     "CREATE TABLE query_snapshot (pkeyid INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, threadid INTEGER,"
                     " user TEXT, querytime INTEGER, uptime INTEGER, host TEXT, state TEXT, db TEXT);"
                     "CREATE TABLE long_query_log (pkeyid INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER UNIQUE,"
                     " action TEXT, timestamp INTEGER);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                     "INSERT INTO query_master (id, query) SELECT i, 'SELECT * FROM orders WHERE customer = \"' || i || "
                     "'\" AND created > NOW() - INTERVAL 30 DAY ORDER BY created DESC LIMIT 100' FROM n;"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                     "INSERT INTO query_snapshot (pkeyid, id, threadid, user, querytime, uptime, host, state, db) "
                     "SELECT i, i, 1000 + i, 'app', 60 + i % 500, 1700000000 + i, '10.0.0.' || (i % 250), "
                     "'Sending data', 'shop' FROM n;"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                     "INSERT INTO long_query_log (id, action, timestamp) SELECT i, 'Killed', 1700000100 + i FROM n;",
                     error)) {
            state.SkipWithError("fill failed");
            return;
        }
    }
    ConnectionDetails record;
    record.name.SetAs("bench");
    record.directoryPath.SetAs(dir.c_str());
    double ratio = 0;
    size_t csvBytes = 0;
    for (auto _ : state) {
        // Memory already in use is taken as the base and the peak is reset to it, so the
        // difference below is what this export added at its highest point.
        long long base = g_inUse.load();
        g_peak.store(base);
        qxString csv;
        if (!ConnectionMgr::WriteLongQueryCsv(record, csv, 1)) {
            state.SkipWithError("export failed");
            break;
        }
        csvBytes = csv.GetLength();
        // Each iteration overwrites the ratio, so the counter shows the last export. A rise of 50
        // MB for a CSV of 25 MB gives 2.0.
        ratio = static_cast<double>(g_peak.load() - base) / static_cast<double>(csvBytes);
    }
    state.counters["csv_mb"] = static_cast<double>(csvBytes) / (1024.0 * 1024.0);
    state.counters["peak_to_csv"] = ratio;
    state.SetItemsProcessed(state.iterations() * 100000);
    // With an error_code, remove_all reports a failed deletion there instead of throwing out of
    // the benchmark.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ExportLongQueryLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
