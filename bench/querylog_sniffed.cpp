// The sniffed-data source over a fabricated store: a sniffer.data with one day of 1,000,000
// observations of 5,000 statements, a snifferCache.data with the 30 days before it (5,000 rows a
// day).
//   BM_GenerateCache: the day folded into the cache. Goal <= 5 s (>= 200,000 observations/s).
//   BM_ReadDirect: a one-day "Sniffer" read straight from sniffer.data. Goal <= 2 s.
//   BM_ReadCache30: a 30-day read from the cache alone. Goal <= 1 s.
//   BM_Sparklines50: the occurrence points of 50 listed rows. Goal <= 50 ms.
// The query plan of the occurrence statement is printed (it should use the time index of
// query_snapshot). Figures are printed against their goals; nothing fails.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "querylog/showproblemsql.h"
#include "registry/connectiondetails.h"
#include "sniff/populatefromsniffeddata.h"
#include "sniff/sniffer.h"
#include "src/qxsqlite.h"
#include "web/sessionmgr.h"

namespace {

// These sizes fix the shape of the store: 1,000,000 observations over 5,000 statements give each
// statement 200 rows in the sniffed day.
constexpr int kStatements = 5000;
constexpr int kObservations = 1000000;
constexpr int kCachedDays = 30;
constexpr long long kDay = 1767225600;  // the sniffed day (UTC midnight)
long long g_now = 0;
// GenerateCache runs under this clock, so a benchmark moves the time of day by setting g_now and
// never waits.
int64_t Clock() { return g_now; }

// Owns a temporary folder with both databases and the record that points at it. The record's
// directoryPath is how PopulateFromSniffedData is led to the files, and the destructor deletes the
// folder with everything in it, work.db included.
struct Store {
    std::string dir;
    ConnectionDetails record;
    Store() {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/qv-bench-sniffed-XXXXXX";
        dir = mkdtemp(pattern);
        record.name.SetAs("db1");
        record.directoryPath.SetAs(dir.c_str());
        record.sniffer.sniffer_status = 1;
        record.sniffer.sniffer_is_processlist = 1;
        Fill();
    }
    ~Store() { std::filesystem::remove_all(dir); }
    static void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    // Writes sniffer.data first, then lets GenerateCache run, and only then adds the older days to
    // snifferCache.data. The order matters because no statement here creates the cache table.
    void Fill() {
        sqlite3* db = nullptr;
        sqlite3_open((dir + "/sniffer.data").c_str(), &db);
        Exec(db, "CREATE TABLE query_master(id INTEGER PRIMARY KEY AUTOINCREMENT, query TEXT, digest TEXT DEFAULT '', "
                 "examplequery TEXT, isexplain INTEGER DEFAULT 0, UNIQUE(query, digest))");
        Exec(db, "CREATE TABLE query_snapshot(pkeyid INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, threadid INTEGER, "
                 "user TEXT, querytime INTEGER, uptime INTEGER, host TEXT, state TEXT, db TEXT NOT NULL DEFAULT '', "
                 "count INTEGER)");
        Exec(db, "CREATE INDEX snapshot_idx on query_snapshot (id, threadid, uptime)");
        // Matches the occurrence statement: id and db are compared for equality and uptime is a
        // range, so one index can serve the search and the ORDER BY uptime.
        Exec(db, "CREATE INDEX snapshot_uptimex on query_snapshot (id, db, uptime)");
        // One transaction holds all the inserts; otherwise SQLite would commit each of the million
        // rows on its own.
        Exec(db, "BEGIN");
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO query_master(id, query) VALUES(?, ?)", -1, &stmt, nullptr);
        for (int i = 1; i <= kStatements; ++i) {
            const std::string q = "SELECT c FROM t" + std::to_string(i) + " WHERE k = " + std::to_string(i);
            sqlite3_bind_int(stmt, 1, i);
            // SQLite keeps its own copy of the text, as a binding outlives sqlite3_reset while q
            // ends with each pass of the loop.
            sqlite3_bind_text(stmt, 2, q.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_prepare_v2(db, "INSERT INTO query_snapshot(id, threadid, user, querytime, uptime, host, state, db) "
                               "VALUES(?, 1, 'app', ?, ?, 'web1', 'executing', 'shop')", -1, &stmt, nullptr);
        for (int i = 0; i < kObservations; ++i) {
            // Statement ids run from 1 to 5000 and start over, matching the ids given to
            // query_master above. Observation 5000 belongs to statement 1 again.
            sqlite3_bind_int(stmt, 1, 1 + i % kStatements);
            sqlite3_bind_int(stmt, 2, 1 + i % 7);
            // Spreads the rows evenly over the day. The cast comes before the multiplication
            // because 999,999 * 86400 does not fit an int; that last row lands on second 86399,
            // still inside the day.
            sqlite3_bind_int64(stmt, 3, kDay + static_cast<long long>(i) * 86400 / kObservations);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        Exec(db, "COMMIT");
        sqlite3_close(db);
        // The 30 days before it, as the daily runs left them.
        g_now = kDay;
        Sniffer::SetClockForTest(Clock);
        PopulateFromSniffedData create;
        create.GenerateCache(record);
        sqlite3_open((dir + "/snifferCache.data").c_str(), &db);
        Exec(db, "BEGIN");
        // Each step of this statement adds one day of 5,000 rows. The figures agree with the
        // sniffed day: 200 observations with times of 1 to 7 average about 4, hence a total near
        // 800. The 5000 in the SQL is written out and has to follow kStatements.
        sqlite3_prepare_v2(db, "INSERT INTO cache(User, Host, Snapshot_Query_Id, Count, Query, ExampleQuery, Db, "
                               "Total_Time, Max_Time, Min_Time, First_Seen, Last_Seen) SELECT 'app', 'web1', id, 200, "
                               "query, query, 'shop', 800, 7, 1, ?, ? FROM (SELECT id, 'q' || id AS query FROM "
                               "(WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < 5000) "
                               "SELECT id FROM n))", -1, &stmt, nullptr);
        // Goes from the oldest day to the newest. For d = 1 the row covers kDay - 86400 to kDay -
        // 1, so the cached days end one second before the sniffed day starts.
        for (int d = kCachedDays; d >= 1; --d) {
            sqlite3_bind_int64(stmt, 1, kDay - d * 86400LL);
            sqlite3_bind_int64(stmt, 2, kDay - d * 86400LL + 86399);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        Exec(db, "COMMIT");
        sqlite3_close(db);
    }
};

// Built on first use and shared by all four benchmarks, so the costly fill happens once; the
// folder goes when the program ends.
Store& TheStore() {
    static Store store;
    return store;
}

// The target side of a read: a work database with an empty job table, a session with a task, and a
// filter over start to end in Unix seconds, both written as text.
struct Work {
    qxSQLite db;
    AnalyzerFilter filter;
    Work(const std::string& dir, long long start, long long end) {
        db.Open((dir + "/work.db").c_str(), 1, 300000);
        qxString sql, error;
        // The file work.db stays in the store's folder between instances, so the table of an
        // earlier read must go before a new one is made.
        db.Exec("DROP TABLE IF EXISTS [job]", error);
        ShowProblemSQL::BuildTableText(sql, 0, 0, 0, qxString("job"));
        db.Exec(sql, error);
        // The session manager is global and is made by the first Work only; later ones just add
        // their task. Read passes the same "S" and "job" to Populate.
        if (!g_SessionMgr) {
            g_SessionMgr = new SessionMgr();
            g_SessionMgr->AddSession(qxString("S"), time(nullptr), 1, qxString("bench"));
        }
        g_SessionMgr->AddTask(qxString("S"), qxString("job"));
        filter.startTime.SetAs(std::to_string(start).c_str());
        filter.endTime.SetAs(std::to_string(end).c_str());
        filter.replaceLiterals = 0;  // the occurrence points by the row's own id
    }
    // Passes on the result of Populate, which the benchmarks print as FAILED when it is zero.
    int Read(PopulateFromSniffedData& source, const ConnectionDetails& record) {
        LogFileDetails file;
        int a = 0, b = 0;
        source.SetSourceKind(2);
        return source.Populate(filter, file, record, &db, qxString("S"), qxString("job"), &a, &b);
    }
};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each run must fold the day into a cache that does not hold it yet, so the cache is saved once
// and put back before each run. The library's timer is paused for the copy, while the printed
// figure comes from a stopwatch of its own.
void BM_GenerateCache(benchmark::State& state) {
    Store& s = TheStore();
    const std::string cache = s.dir + "/snifferCache.data";
    std::filesystem::copy_file(cache, cache + ".orig", std::filesystem::copy_options::overwrite_existing);
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(cache + ".orig", cache, std::filesystem::copy_options::overwrite_existing);
        // One minute past the end of the sniffed day, so that the day is complete when
        // GenerateCache looks at the clock.
        g_now = kDay + 86400 + 60;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        PopulateFromSniffedData source;
        source.SetSourceKind(2);
        benchmark::DoNotOptimize(source.GenerateCache(s.record));
        seconds += Seconds(start);
    }
    seconds /= state.iterations();
    std::printf("GenerateCache of one day: %.2f s (goal <= 5 s), %.0f observations/s (goal >= 200,000)\n", seconds,
                kObservations / seconds);
    // Puts back the cache of 30 days, so that later benchmarks do not find the sniffed day in it.
    std::filesystem::copy_file(cache + ".orig", cache, std::filesystem::copy_options::overwrite_existing);
}
BENCHMARK(BM_GenerateCache)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadDirect(benchmark::State& state) {
    Store& s = TheStore();
    double seconds = 0;
    int ok = 0;
    for (auto _ : state) {
        // A fresh job table for each pass; making it is outside the printed seconds, though inside
        // the library's own timing.
        Work work(s.dir, kDay, kDay + 86399);
        PopulateFromSniffedData source;
        const auto start = std::chrono::steady_clock::now();
        ok = work.Read(source, s.record);
        seconds += Seconds(start);
    }
    std::printf("one-day Sniffer read (direct): %.2f s (goal <= 2 s)%s\n", seconds / state.iterations(),
                ok ? "" : " FAILED");
}
BENCHMARK(BM_ReadDirect)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadCache30(benchmark::State& state) {
    Store& s = TheStore();
    double seconds = 0;
    int ok = 0, path = 0;
    for (auto _ : state) {
        // The window ends at kDay - 1, the last cached second, so no row of sniffer.data falls
        // into it.
        Work work(s.dir, kDay - kCachedDays * 86400LL, kDay - 1);
        PopulateFromSniffedData source;
        const auto start = std::chrono::steady_clock::now();
        ok = work.Read(source, s.record);
        seconds += Seconds(start);
        // Printed with the time, to show which way the read went.
        path = source.GetReadPath();
    }
    std::printf("30-day Sniffer read through the cache (path %d): %.2f s (goal <= 1 s)%s\n", path,
                seconds / state.iterations(), ok ? "" : " FAILED");
}
BENCHMARK(BM_ReadCache30)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Sparklines50(benchmark::State& state) {
    Store& s = TheStore();
    Work work(s.dir, kDay, kDay + 86399);
    PopulateFromSniffedData source;
    // Read once outside the stopwatch; the loop then asks this same source for the points of
    // statements 1 to 50, 200 observations each.
    work.Read(source, s.record);
    double seconds = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int id = 1; id <= 50; ++id) {
            qxString out;
            source.GetQueryOccurenceInstances(id, qxString("shop"), qxString("0"), qxString(""), qxString(""), out);
            bytes += out.GetLength();
        }
        seconds += Seconds(start);
    }
    std::printf("sparklines of a 50-row page: %.1f ms (goal <= 50 ms), %zu bytes\n", 1000 * seconds / state.iterations(),
                bytes / state.iterations());
    sqlite3* db = nullptr;
    sqlite3_open((s.dir + "/sniffer.data").c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    // The parameters can stay unbound, since EXPLAIN QUERY PLAN reports the plan without running
    // the statement. Column 3 of its rows is the readable text. The SQL is spelled out here, so a
    // change to the real occurrence statement has to be repeated.
    sqlite3_prepare_v2(db, "EXPLAIN QUERY PLAN SELECT uptime,querytime,count from query_snapshot where id in (7) AND "
                           "db = ? AND uptime <= ? AND uptime >= ? ORDER BY uptime", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
        std::printf("occurrence statement plan: %s\n", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}
BENCHMARK(BM_Sparklines50)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
