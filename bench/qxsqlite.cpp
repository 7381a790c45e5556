// Rows per second through one prepared INSERT (bind, step, reset) inside one transaction, on a
// file in WAL mode with synchronous FULL as the metric files use it. Goal: 200,000 rows/s or more,
// with no heap allocation of ours per row (counter "allocs_per_row").
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "src/qxsqlite.h"

#include "bench/heapcount.h"

// Heap calls are counted twice: every malloc/calloc/realloc of the process (the C++ operator new
// ends there as well, bench/heapcount.h), and those SQLite makes through its allocator. The
// difference is ours.
namespace {
std::atomic<long> g_sqliteAllocations{0};
sqlite3_mem_methods g_sqliteMem;

void* SqliteMalloc(int size)
{
    ++g_sqliteAllocations;
    return g_sqliteMem.xMalloc(size);
}

void* SqliteRealloc(void* p, int size)
{
    ++g_sqliteAllocations;
    return g_sqliteMem.xRealloc(p, size);
}

// Before the first SQLite call of the process: SQLite's allocator, wrapped.
const int g_countingInstalled = [] {
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqliteMem);
    sqlite3_mem_methods counting = g_sqliteMem;
    counting.xMalloc = SqliteMalloc;
    counting.xRealloc = SqliteRealloc;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &counting);
}();

long OurAllocations()
{
    return g_allocations.load() - g_sqliteAllocations.load();
}
}  // namespace

static void BM_PreparedInsert(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    char pattern[] = "/tmp/bench_qxsqlite.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(pattern) + "/mysql.data";
    const qxString value("Com_select");
    long allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        qxSQLite db;
        qxString error;
        if (!db.Open(path.c_str(), 1, 300000) || !db.Exec("PRAGMA journal_mode = WAL", error) ||
            !db.Exec("PRAGMA synchronous = FULL", error) ||
            !db.Exec("CREATE TABLE metric (server_timestamp INTEGER, metric_id INTEGER, "
                     "name TEXT, value REAL, raw BLOB)",
                     error) ||
            !db.Prepare(nullptr, "INSERT INTO metric VALUES (?, ?, ?, ?, ?)")) {
            state.SkipWithError(db.GetErrorText());
            break;
        }
        state.ResumeTiming();

        db.Exec("BEGIN IMMEDIATE", error);
        long before = OurAllocations();
        for (int i = 0; i < rows; ++i) {
            db.BindInt64(nullptr, 1, 1700000000LL + i);
            db.BindInt(nullptr, 2, i & 1023);
            db.BindText(nullptr, 3, value);
            db.BindDouble(nullptr, 4, i * 0.5);
            db.BindBlob(nullptr, 5, &i, sizeof(i));
            if (!db.Step(nullptr, 1)) {
                state.SkipWithError(db.GetText());
                break;
            }
            db.Reset(nullptr);
        }
        allocations += OurAllocations() - before;
        db.Exec("COMMIT", error);

        state.PauseTiming();
        db.Close();
        state.ResumeTiming();
    }
    std::filesystem::remove_all(pattern);
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["allocs_per_row"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * rows);
}
BENCHMARK(BM_PreparedInsert)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
