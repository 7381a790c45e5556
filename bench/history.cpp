// The history and configuration-change objects over large sample stores, through the web
// dispatcher with the administrator signed in.
//   Store "hist": 86,400 samples (one a second) of 650 metrics: 600 configuration variables
//       stored at the first sample with 20 later changes, 50 status counters changing at every
//       sample.
//   BM_MetricValuesHour: "GetMetricValues" of Questions' differences over the last 3,600
//       samples. Goal <= 100 ms.
//   BM_MetricValuesAll: "GetMetricValues" of Questions' values over every sample. Goal <= 2 s.
//   BM_VariablesDetails: "GetVariablesDetails" of the configuration variables at a time beside an
//       earlier one. Goal <= 50 ms.
//   Store "changes": 30 days of minute samples (43,200) of 600 configuration variables with 50
//       changes, the time variable changing at every sample and 20 status counters.
//   BM_AllTimestamps: "GetAllTimestamps" over the whole period. Goal <= 1 s.
// Counter "ms_per_call" against "goal_ms". The plans of the series statements are printed once:
// every correlated sub-query must search snapshot_master by (metric_id, timestamp_id) or its
// timestamp index, and timestamp_master by time.
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/reportcalls.h"
#include "service/configmgr.h"
#include "tests/reports/reports_test_util.h"

namespace {

// Builds two SQLite stores by direct SQL and times web-object requests that read them. The first
// benchmark to call Get constructs the shared Env, which registers both servers, fills their
// stores and prints the query plans; later benchmarks reuse it. Each benchmark hands its form
// fields and goal to Run, which passes a callback around Env::Call to the timing helper. The
// constants below tie the generated rows to the requested time ranges, so changing one moves both.
constexpr int kSamples = 86400;
constexpr int kVariables = 600;
constexpr int kStatus = 50;
// Sample i lies at kFirst + i in "hist" and at kFirst + 60 * i in "changes". Numbering starts at
// 1, so no sample lies at kFirst itself; the last one in "hist" is at 1765086400.
constexpr long long kFirst = 1765000000;

constexpr int kMinuteSamples = 43200;
// Changes are placed 800 samples apart, so the last falls at 50 * 800 = 40,000, inside the 43,200
// samples. A larger count or spacing must stay within that limit.
constexpr int kChanges = 50;

bool Exec(const std::string& path, const std::string& sql) {
    const std::string error = usertest::Exec(path, sql);
    if (!error.empty()) fprintf(stderr, "history bench: %s\n", error.c_str());
    return error.empty();
}

// Gives a WITH prefix whose table n holds 1 to count. It belongs to one statement only, so it is
// repeated directly before each INSERT that selects from n.
std::string Numbers(int count) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ") ";
}

// The rows are written in one transaction and checkpointed, as the collector's rounds leave a
// store. Metric ids 1..600 configuration variables (1 is max_connections), 601.. status counters (601
// is Questions).
bool FillHistory(const std::string& path) {
    std::string sql = "PRAGMA synchronous = OFF; BEGIN;";
    // Samples 500, 1500 and so on up to 85500 are marked as not connected, 86 in all, so the
    // series also contains gaps in the connection.
    sql += Numbers(kSamples) +
           "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) SELECT i, " +
           std::to_string(kFirst) + " + i, CASE WHEN i % 1000 = 500 THEN 0 ELSE 1 END FROM n;";
    sql += Numbers(kVariables + kStatus) +
           "INSERT INTO metric_master (metric_id, metric_desc) SELECT i, CASE WHEN i = 1 THEN "
           "'Qorval.MySQL.GlobalVariable.max_connections' WHEN i = 601 THEN 'Qorval.MySQL.GlobalStatus.Questions' "
           "WHEN i <= " + std::to_string(kVariables) +
           " THEN 'Qorval.MySQL.GlobalVariable.variable_' || i ELSE 'Qorval.MySQL.GlobalStatus.status_' || i END FROM n;";
    // A variable gets a row at sample 1 and afterwards only when it changes. Its value at a later
    // time is therefore the newest row at or before that time, which is what the sub-queries in
    // PrintPlans look up.
    sql += "INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now, metric_diff) SELECT 1, metric_id, "
           "'value,' || metric_id, '0' FROM metric_master WHERE metric_id <= " + std::to_string(kVariables) + ";";
    // For i = 1 this changes metric 8 at sample 4000, for i = 20 metric 141 at sample 80000. All
    // of these ids are configuration variables. The insert names no columns and relies on the
    // table's column order.
    sql += Numbers(20) + "INSERT INTO snapshot_master SELECT i * 4000, 1 + i * 7, 'changed ' || i, '0' FROM n;";
    // Joins every sample with the 50 status counters, giving 4,320,000 rows. Values start above
    // 2^32, so they need 64-bit handling, and each counter grows by its own id per sample:
    // Questions rises by 601, which is also its stored difference.
    sql += "INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now, metric_diff) SELECT t.timestamp_id, "
           "m.metric_id, 4294967296 + t.timestamp_id * m.metric_id, m.metric_id FROM timestamp_master t, metric_master m "
           "WHERE m.metric_id > " + std::to_string(kVariables) + ";";
    sql += "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
    return Exec(path, sql);
}

// Ids are shifted by one against FillHistory: 1 is the time variable, 2 to 601 are the 600 other
// variables and 602 to 621 the 20 status counters.
bool FillChanges(const std::string& path) {
    std::string sql = "PRAGMA synchronous = OFF; BEGIN;";
    sql += Numbers(kMinuteSamples) +
           "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) SELECT i, " +
           std::to_string(kFirst) + " + 60 * i, 1 FROM n;";
    sql += Numbers(kVariables + 21) +
           "INSERT INTO metric_master (metric_id, metric_desc) SELECT i, CASE WHEN i = 1 THEN "
           "'Qorval.MySQL.GlobalVariable.timestamp' WHEN i <= " + std::to_string(kVariables + 1) +
           " THEN 'Qorval.MySQL.GlobalVariable.variable_' || i ELSE 'Qorval.MySQL.GlobalStatus.status_' || i END FROM n;";
    // Metric 1 is left out here because the last insert already writes it for every sample, the
    // first included.
    sql += "INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now, metric_diff) SELECT 1, metric_id, "
           "'on,off,' || metric_id, '0' FROM metric_master WHERE metric_id BETWEEN 2 AND " +
           std::to_string(kVariables + 1) + ";";
    // For i = 1 this changes metric 13 at sample 800, for i = 50 metric 552 at sample 40,000. The
    // remainder plus 2 stays within 2 to 601, so the time variable and the status counters are not
    // touched.
    sql += Numbers(kChanges) + "INSERT INTO snapshot_master SELECT i * 800, 2 + (i * 11) % " +
           std::to_string(kVariables) + ", 'changed ' || i, '0' FROM n;";
    sql += "INSERT INTO snapshot_master SELECT t.timestamp_id, m.metric_id, t.server_timestamp * m.metric_id, '1' "
           "FROM timestamp_master t, metric_master m WHERE m.metric_id = 1 OR m.metric_id > " +
           std::to_string(kVariables + 1) + ";";
    sql += "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
    return Exec(path, sql);
}

// EXPLAIN QUERY PLAN reports how SQLite would search without running the statement, so the literal
// ids and times need not match stored rows. Column 3 of each result row is the readable step. If a
// statement cannot be prepared, stmt stays null, the step loop ends at once and only the "--" line
// is printed.
void PrintPlans(const std::string& path) {
    const char* const statements[] = {
        "SELECT a.server_timestamp AS time, (SELECT metric_now FROM snapshot_master WHERE snapshot_master.metric_id=1 "
        "AND snapshot_master.timestamp_id= (SELECT max(timestamp_id) FROM snapshot_master WHERE "
        "snapshot_master.metric_id=1 AND timestamp_id <= a.timestamp_id)) AS value, server_is_connected FROM "
        "timestamp_master AS a WHERE a.timestamp_id > 1 and server_timestamp >= 1 and server_timestamp <=2",
        "SELECT a.server_timestamp AS time, (SELECT metric_diff FROM snapshot_master WHERE "
        "snapshot_master.metric_id=1 AND snapshot_master.timestamp_id= (SELECT max(timestamp_id) FROM "
        "snapshot_master WHERE timestamp_id <= a.timestamp_id)) AS value, server_is_connected FROM timestamp_master "
        "AS a WHERE a.timestamp_id > 1 ",
        "SELECT metric_desc, (SELECT metric_now FROM snapshot_master WHERE snapshot_master.metric_id = "
        "metric_master.metric_id AND timestamp_id <= (SELECT MAX(timestamp_id) FROM timestamp_master WHERE "
        "server_timestamp <= 5) ORDER BY timestamp_id DESC LIMIT 1) AS metric_now FROM metric_master where "
        "metric_desc like 'Qorval.MySQL.GlobalVariable.%'",
    };
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    for (const char* statement : statements) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + statement).c_str(), -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            printf("history plan: %s\n", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
        printf("history plan: --\n");
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}

struct Env {
    usertest::AdminEnv t;
    bool ok = false;
    // ok becomes true only when the test environment is up and both stores are filled; otherwise
    // every benchmark is skipped through Run. A failed "hist" fill also leaves "changes" unfilled.
    Env() {
        if (!t.env.Ok()) return;
        const auto start = std::chrono::steady_clock::now();
        const std::string hist = reporttest::AddServer("hist", 3306, "mon", "pw") + "/mysql.data";
        const std::string changes = reporttest::AddServer("changes", 3306, "mon", "pw") + "/mysql.data";
        ok = FillHistory(hist) && FillChanges(changes);
        printf("history bench: stores made in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (ok) PrintPlans(hist);
    }
    // The fields are taken by value because ActionForm consumes them; Run keeps its own set and
    // copies it for each call.
    std::string Call(const char* object, const char* action, usertest::Fields fields) {
        return t.Admin(usertest::ActionForm(object, action, std::move(fields)));
    }
};

Env& Get() {
    static Env env;
    return env;
}

// Get comes before TimeCalls, so filling the stores is not part of the timed calls.
void Run(benchmark::State& state, const char* object, const char* action, const usertest::Fields& fields,
         double goalMs, const char* what) {
    Env& env = Get();
    if (!env.ok) return state.SkipWithError("set-up failed");
    reportbench::TimeCalls(state, [&] { return env.Call(object, action, fields); }, goalMs, "history", what);
}

// Both ends of the range are samples: 82,801 to 86,400 makes 3,600, hence the 3599.
void BM_MetricValuesHour(benchmark::State& state) {
    Run(state, "WayBackMachine", "GetMetricValues",
        {{"_servername", "hist"},
         {"_starttime", std::to_string(kFirst + kSamples - 3599)},
         {"_endtime", std::to_string(kFirst + kSamples)},
         {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions-1"}},
        100, "GetMetricValues over 3,600 of 86,400 samples");
}
BENCHMARK(BM_MetricValuesHour)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MetricValuesAll(benchmark::State& state) {
    Run(state, "WayBackMachine", "GetMetricValues",
        {{"_servername", "hist"}, {"_starttime", "all"}, {"_endtime", "all"},
         {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions"}},
        2000, "GetMetricValues over all 86,400 samples");
}
BENCHMARK(BM_MetricValuesAll)->Unit(benchmark::kMillisecond)->Iterations(3);

// Compares sample 43,200 with sample 100. The changes at samples 4000 to 40000 lie between them,
// so ten variables (metrics 8, 15 and so on to 71) differ and the other 590 are equal.
void BM_VariablesDetails(benchmark::State& state) {
    Run(state, "WayBackMachine", "GetVariablesDetails",
        {{"_servername", "hist"},
         {"_endtime", std::to_string(kFirst + kSamples / 2)},
         {"_starttime", std::to_string(kFirst + 100)},
         {"_isshowdiff", "true"}},
        50, "GetVariablesDetails of 600 variables beside an earlier time");
}
BENCHMARK(BM_VariablesDetails)->Unit(benchmark::kMillisecond)->Iterations(20);

// The time variable has a new value at each sample, so every one of the 43,200 samples holds a
// variable row, not just the 50 with changes.
void BM_AllTimestamps(benchmark::State& state) {
    Run(state, "TrackConfigChanges", "GetAllTimestamps",
        {{"_servername", "changes"}, {"_starttime", "0"}, {"_endtime", "0"}, {"_timestamptype", "all"}}, 1000,
        "GetAllTimestamps over 43,200 minute samples, 600 variables, 50 changes");
}
BENCHMARK(BM_AllTimestamps)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
