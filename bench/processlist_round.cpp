// Process-list sniffer rounds against the loopback MariaDB (tools/testenv): 500 client
// connections of an account of the bench's own, 450 idle and 50 running SELECT SLEEP(n) with
// distinct texts, 10 of them over the long-query threshold with action notify. The bench raises
// max_connections to 600 for its run and restores it.
//   BM_ProcessListRound: QV_BENCH_ROUNDS rounds (default 3600) back to back, each followed by the
//       purge gate; the gate after the 3600th round runs the purge.
//       Goals per round on one core: <= 10 ms of the sniffer thread's CPU, <= 25 ms wall, one
//       commit, no statement prepared after round one; RSS flat over the rounds; the purge
//       <= 1 s. Round two is the first to see executions again, so the statements of that path
//       (snapshot update, the overview's time update) are first prepared there: the bench
//       reports round two's compilations apart and counts the goal from round three.
// Counters: "wall_ms_per_round", "cpu_ms_per_round" (getrusage RUSAGE_THREAD), "rows_per_round"
// (rows accepted and stored), "rows_per_second", "commits_per_round" (after round one),
// "prepares_round_two", "prepares_after_second" (SQLite statement compilations),
// "rss_growth_kib" (after round 100 to the end), "purge_ms".
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/benchmysql.h"
#include "registry/connectiondetails.h"
#include "sniff/processlistsniffer.h"
#include "src/qxsqlite.h"

namespace {

using benchmysql::Connect;
using benchmysql::First;
using benchmysql::RssKib;
using benchmysql::Run;

const char kPassword[] = "Qv-bench-pw1";

void BM_ProcessListRound(benchmark::State& state) {
    std::map<std::string, std::string> peers = ReadPeers();
    if (peers["MARIADB_PORT"].empty()) {
        state.SkipWithError("test peers not running: tools/testenv/start");
        return;
    }
    MYSQL* admin = Connect(peers, peers["MARIADB_USER"], peers["MARIADB_PASSWORD"]);
    if (!admin) {
        state.SkipWithError("the loopback MariaDB did not answer");
        return;
    }
    const std::string user = "qvbench" + std::to_string(getpid());
    const std::string savedMax = First(admin, "SELECT @@GLOBAL.max_connections");
    Run(admin, "SET GLOBAL max_connections = 600");
    Run(admin, "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + kPassword + "'");

    const int threshold = 5;
    std::vector<MYSQL*> clients;
    for (int i = 0; i < 500; ++i)
        if (MYSQL* c = Connect(peers, user, kPassword)) clients.push_back(c);
    // 10 long sleeps first, then 40 that stay under the threshold while the rounds run.
    for (int i = 0; i < 50 && i < static_cast<int>(clients.size()); ++i) {
        if (i == 10) sleep(threshold + 2);
        const std::string sql = "SELECT SLEEP(" + std::to_string(7200 + i) + ")";
        mysql_send_query(clients[i], sql.c_str(), static_cast<unsigned long>(sql.size()));
    }
    sleep(1);

    const std::string dir = [] {
        char tmpl[] = "/tmp/qv-bench-processlist-XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    ConnectionDetails record;
    record.name.SetAs("bench");
    record.directoryPath.SetAs(dir.c_str());
    record.mysql.SetDirect();
    record.mysql.SetHost("127.0.0.1");
    record.mysql.SetPort(std::atoi(peers["MARIADB_PORT"].c_str()));
    record.mysql.SetUser(peers["MARIADB_USER"].c_str());
    record.mysql.SetPassword(peers["MARIADB_PASSWORD"].c_str());
    record.sniffer.sniffer_user.SetAs(user.c_str());
    record.sniffer.sniffer_interval = 1;
    record.sniffer.sniffer_purgelimit = 86400;
    record.sniffer.sniffer_ismonitor_longquery = 1;
    record.sniffer.sniffer_longquery_action = 1;
    record.sniffer.sniffer_longquery_time = threshold;
    record.sniffer.sniffer_longquery_mail = 1;
    record.sniffer.sniffer_longquery_issend_slack = 1;

    const long rows = std::atol(First(admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + user +
                                             "' AND COMMAND = 'Query'").c_str());
    const int rounds = EnvInt("QV_BENCH_ROUNDS", 3600);
    double wall = 0, cpu = 0, purgeMs = 0;
    long rssAt100 = 0, commitsAfterFirst = 0, compilesRound2 = 0, compilesAfterSecond = 0;
    for (auto _ : state) {
        ProcessListSniffer sniffer;
        sniffer.CreateConfigTables(record, Sniffer::kModeProcessList, nullptr);
        sniffer.OpenRoundDb();
        sqlite3_commit_hook(sniffer.GetDb()->GetHandle(), BenchCountCommit, nullptr);
        sqlite3_set_authorizer(sniffer.GetDb()->GetHandle(), BenchCountCompile, nullptr);
        for (int round = 1; round <= rounds; ++round) {
            g_benchCommits = g_benchCompiles = 0;
            const double cpu0 = ThreadCpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            if (sniffer.Sniff() != 1) {
                state.SkipWithError("a round failed");
                break;
            }
            const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double c = ThreadCpuSeconds() - cpu0;
            if (round > 1) {
                wall += w;
                cpu += c;
                commitsAfterFirst += g_benchCommits;
                if (round == 2) compilesRound2 = g_benchCompiles;
                else compilesAfterSecond += g_benchCompiles;
            }
            if (round == 100) rssAt100 = RssKib();
            const auto p0 = std::chrono::steady_clock::now();
            sniffer.CleanSnifferDatabase();
            const double p = std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count() * 1000;
            if (p > purgeMs) purgeMs = p;
        }
    }
    const int measured = rounds > 1 ? rounds - 1 : 1;
    state.counters["wall_ms_per_round"] = wall * 1000 / measured;
    state.counters["cpu_ms_per_round"] = cpu * 1000 / measured;
    state.counters["rows_per_round"] = static_cast<double>(rows);
    state.counters["rows_per_second"] = wall > 0 ? rows * static_cast<double>(measured) / wall : 0;
    state.counters["commits_per_round"] = static_cast<double>(commitsAfterFirst) / measured;
    state.counters["prepares_round_two"] = static_cast<double>(compilesRound2);
    state.counters["prepares_after_second"] = static_cast<double>(compilesAfterSecond);
    state.counters["rss_growth_kib"] = rssAt100 ? static_cast<double>(RssKib() - rssAt100) : 0;
    state.counters["purge_ms"] = purgeMs;
    std::printf("process-list round: %.2f ms wall (goal <= 25), %.2f ms CPU (goal <= 10), %ld rows, %.2f commits "
                "(goal 1), %ld prepares in round two (first sightings of running executions), %ld after it (goal 0), RSS %+ld KiB after round 100 (goal flat), "
                "purge %.1f ms (goal <= 1000)\n",
                wall * 1000 / measured, cpu * 1000 / measured, rows,
                static_cast<double>(commitsAfterFirst) / measured, compilesRound2, compilesAfterSecond,
                rssAt100 ? RssKib() - rssAt100 : 0, purgeMs);

    for (MYSQL* c : clients) {
        const unsigned long id = mysql_thread_id(c);
        Run(admin, "KILL " + std::to_string(id));
    }
    for (MYSQL* c : clients) mysql_close(c);
    Run(admin, "DROP USER IF EXISTS '" + user + "'@'%'");
    if (!savedMax.empty()) Run(admin, "SET GLOBAL max_connections = " + savedMax);
    mysql_close(admin);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ProcessListRound)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
