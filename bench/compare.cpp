// The configuration comparison's read of one server's global variables.
//   BM_GetVariableDetails: a mysql.data of 650 global variables (and 350 other metrics) over
//       5,000 samples; the newest value of each variable through the in-memory sorting table
//       and the JSON object. Goal <= 50 ms on one core.
// Counters "ms_per_call" (goal <= 50) and "variables". The plan of the newest-value sub-select
// is printed once: it must search snapshot_master by its (metric_id, timestamp_id) key.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/bench_util.h"
#include "reports/compareconfig.h"

namespace {

// The store has one row per metric and sample: (650 + 350) x 5,000 = 5,000,000 rows in
// snapshot_master.
constexpr int kVariables = 650;
constexpr int kOtherMetrics = 350;
constexpr int kSamples = 5000;

std::string MakeStore() {
    char tmpl[] = "/tmp/qv-bench-compare-XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    const std::string path = dir + "/mysql.data";
    // The journal mode stands before BEGIN because SQLite cannot switch to WAL inside a
    // transaction. Everything after it runs as one transaction, so the rows cost a single commit.
    // The key order (metric_id, timestamp_id) puts one metric's samples side by side, the newest
    // last.
    std::string sql =
        "PRAGMA journal_mode=WAL; BEGIN;"
        "CREATE TABLE timestamp_master (timestamp_id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE, "
        "server_timestamp INTEGER UNIQUE, server_start_time INTEGER, server_uptime INTEGER, server_uptime_diff "
        "INTEGER, server_is_connected INTEGER);"
        "CREATE TABLE snapshot_master (timestamp_id INTEGER NOT NULL, metric_id INTEGER NOT NULL, metric_now TEXT, "
        "metric_diff TEXT, PRIMARY KEY (metric_id, timestamp_id));"
        "CREATE INDEX timestamp_id_index ON snapshot_master(timestamp_id);"
        "CREATE INDEX metric_id_index ON snapshot_master(metric_id);"
        "CREATE TABLE metric_master (metric_id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE, metric_desc TEXT "
        "ASC UNIQUE);";
    // Samples are one minute apart: id 1 gets 1700000060 and id 5000 gets 1700300000. Ids and
    // times rise together, so the highest timestamp_id of a metric is its newest sample.
    sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kSamples) +
           ") INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) "
           "SELECT i, 1700000000 + 60 * i, 1 FROM n;";
    // Ids 1 to 650 become variables and 651 to 1000 status metrics: id 650 is
    // GlobalVariable.variable_650, id 651 is GlobalStatus.status_651.
    sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(kVariables + kOtherMetrics) +
           ") INSERT INTO metric_master SELECT i, CASE WHEN i <= " + std::to_string(kVariables) +
           " THEN 'Qorval.MySQL.GlobalVariable.variable_' || i ELSE 'Qorval.MySQL.GlobalStatus.status_' || i END "
           "FROM n;";
    // The join has no condition on purpose, so each sample is paired with each metric. The value
    // depends on the sample alone: the newest, 5000, gives 5000 % 7 = 2 and so "value,2" for all
    // metrics.
    sql += "INSERT INTO snapshot_master SELECT t.timestamp_id, m.metric_id, 'value,' || (t.timestamp_id % 7), NULL "
           "FROM timestamp_master t, metric_master m; COMMIT;";
    // A failure is only printed and the path is returned all the same; the benchmark then relies
    // on its own check of the load.
    if (!Exec(path, sql)) fprintf(stderr, "compare bench: the store could not be made\n");
    return path;
}

// The store's folder is removed when the program ends.
struct StoreDir {
    std::string path = MakeStore();
    ~StoreDir() { std::filesystem::remove_all(std::filesystem::path(path).parent_path()); }
};

// The store is built at the first call and kept until the program ends. The benchmark calls this
// before its timed loop, so the build is not measured.
const std::string& Store() {
    static const StoreDir store;
    return store.path;
}

// The statement is a literal of its own, so a change to the query in CompareConfig must be
// repeated here by hand. If the prepare fails, the statement stays null, the step returns no row
// and nothing is printed.
void PrintPlan(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "EXPLAIN QUERY PLAN SELECT s.metric_now FROM snapshot_master s WHERE s.metric_id = 1 "
                       "ORDER BY s.timestamp_id DESC LIMIT 1",
                       -1, &stmt, nullptr);
    // Column 3 of an EXPLAIN QUERY PLAN row is its readable detail text.
    while (sqlite3_step(stmt) == SQLITE_ROW)
        printf("compare plan: %s\n", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

void BM_GetVariableDetails(benchmark::State& state) {
    const std::string& path = Store();
    static bool planned = false;
    if (!planned) {
        PrintPlan(path);
        planned = true;
    }
    double ms = 0, createMs = 0, readMs = 0;
    int calls = 0, variables = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // A new object for each pass, so each one pays for making its sorting table again. Its
        // destructor runs after the last clock reading, outside ms.
        CompareConfig compare(nullptr, 0);
        const bool made = compare.CreateTempTableForVariables();
        const auto created = std::chrono::steady_clock::now();
        const bool loaded = made && compare.LoadVariablesFromFile(path.c_str());
        const auto read = std::chrono::steady_clock::now();
        // A failed pass leaves the loop before the sums and the call count are touched, so the
        // averages cover completed passes only.
        if (!loaded || !compare.AppendVariableNames()) {
            state.SkipWithError("the comparison failed");
            break;
        }
        createMs += std::chrono::duration<double, std::milli>(created - start).count();
        readMs += std::chrono::duration<double, std::milli>(read - created).count();
        benchmark::DoNotOptimize(compare.m_body.GetLength());
        variables = compare.GetInsertedCount();
        // Measured from the start of the pass, so ms also includes AppendVariableNames, which
        // neither createMs nor readMs covers; those two add up to less than ms.
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++calls;
    }
    // For example, 20 passes of 900 ms in total give 45 ms per call, within the goal. With no
    // completed pass it reports 0 rather than dividing by zero.
    state.counters["ms_per_call"] = calls ? ms / calls : 0;
    state.counters["variables"] = variables;
    if (calls) printf("compare: %.1f ms making the sorting table, %.1f ms reading the store\n", createMs / calls, readMs / calls);
    printf("compare: %.1f ms per GetVariableDetails over %d variables x %d samples (target <= 50 ms)\n",
           calls ? ms / calls : 0.0, variables, kSamples);
}
BENCHMARK(BM_GetVariableDetails)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
