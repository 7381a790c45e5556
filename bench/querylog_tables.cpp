// The slow-log table reader through qorval-analyze: 1,000,000 rows of `mysql`.`slow_log` on a
// MariaDB of the bench's own (planted through a table renamed into place), read in pages of
// 100000 rows, literals replaced; three runs, the median. Counters: rows_per_s (wall time),
// cpu_s, identities, peak_rss_MB. Target: >= 200,000 rows/s. Needs mariadbd; without it the case
// notes why. Never fails.
#include "bench/querylogbench.h"
#include "tests/common/throwaway_mariadb.h"

namespace {

const int kRows = 1000000;

void BM_SlowLogTable(benchmark::State& state) {
    qvtest::ThrowawayMariaDB server;
    const std::string problem = server.Start({"--slow-query-log=0", "--log-output=TABLE"}, {"TZ=UTC"});
    if (!problem.empty()) {
        for (auto _ : state) state.SetIterationTime(0);
        state.SetLabel("no MariaDB of its own: " + problem);
        return;
    }
    // Ten statement shapes over a thousand literals each, a microsecond apart.
    const std::string plant =
        "CREATE TABLE mysql.slow_new LIKE mysql.slow_log; ALTER TABLE mysql.slow_new ENGINE=MyISAM;"
        "INSERT INTO mysql.slow_new (start_time, user_host, query_time, lock_time, rows_sent, rows_examined, db, "
        "last_insert_id, insert_id, server_id, sql_text, thread_id, rows_affected) "
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 999) "
        "SELECT TIMESTAMP'2024-12-12 10:00:00' + INTERVAL (a.i * 1000 + b.i) MICROSECOND, "
        "'sbtest[sbtest] @  [127.0.0.1]', '00:00:00.000250', '00:00:00.000010', 1, 1, 'sbtest', 0, 0, 1, "
        "CONCAT('SELECT c FROM sbtest', a.i % 10, ' WHERE id = ', b.i), a.i, 0 FROM k a, k b;"
        "RENAME TABLE mysql.slow_log TO mysql.slow_old, mysql.slow_new TO mysql.slow_log;";
    std::string out;
    if (!server.Sql(plant, &out)) {
        for (auto _ : state) state.SetIterationTime(0);
        state.SetLabel("planting the rows failed: " + out.substr(0, 200));
        return;
    }
    const std::string config = qlbench::MakeConfig([&](ConnectionDetails& record) {
        record.mysql.SetPort(server.Port());
        record.mysql.SetUser(qvtest::ThrowawayMariaDB::kUser);
        record.mysql.SetPassword(qvtest::ThrowawayMariaDB::kPassword);
        record.slowQueryLog.slowquery_destination.SetAs("TABLE");
    });
    qlbench::Figures median;
    for (auto _ : state) {
        median = qlbench::MedianOfThree(config, "--kind slow");
        state.SetIterationTime(median.Get("seconds"));
    }
    if (median.exit != 0) {
        state.SetLabel("qorval-analyze failed: " + median.error.substr(0, 200));
        return;
    }
    const double seconds = median.Get("seconds");
    const double rate = seconds > 0 ? median.Get("entries") / seconds : 0;
    state.counters["rows"] = median.Get("entries");
    state.counters["rows_per_s"] = rate;
    state.counters["cpu_s"] = median.Get("cpu_seconds");
    state.counters["identities"] = median.Get("identities");
    state.counters["peak_rss_MB"] = median.Get("peak_rss_kb") / 1024.0;
    char label[96];
    snprintf(label, sizeof label, "%.0f rows/s against >= 200000: %s", rate, rate >= 200000 ? "met" : "NOT met");
    state.SetLabel(label);
}
BENCHMARK(BM_SlowLogTable)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
