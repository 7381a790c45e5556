// Rounds of the performance_schema sniffer, a FETCH of the query-proxy sniffer and the profiler's
// InnoDB transactions pass.
//   BM_PerfSchemaRound/<digests>/<per round>: a MariaDB of the bench's own
//       (performance_schema_digests_size 10000) holds 5000 digests of distinct statements in a
//       bench schema; before each of QV_BENCH_ROUNDS rounds (default 5, after a first round that
//       stores them all) 1000 of them run again, in turn. /500/500: 500 digests, all of them again
//       before every round (a server whose statements are known: their ids are kept). Goals per round on one core: <= 150 ms wall, <= 50 ms CPU, one commit, no
//       statement prepared after the first round, no series reading its previous totals from
//       query_snapshot sums after the first round. The first round that sees known digests is
//       the first to use the statements of that path: its compilations are reported apart.
//   BM_ProxyFetch: one round whose FETCH (the MySQL-protocol stub's canned answer) brings 10000
//       rows of 2000 distinct statements. Goal: stored in <= 300 ms (>= 33000 rows/s), one
//       commit.
//   BM_InnoDBTransactions: InnoDBTransactionsSniffer::ProcessTransactions over 200 transactions
//       (100 running, 100 waiting on them) tick after tick, inside the tick's transaction on a
//       session file. Goal: <= 10 ms per tick.
// Counters: "wall_ms_per_round", "cpu_ms_per_round", "rows_per_round", "rows_per_second",
// "commits_per_round", "prepares_first_known", "prepares_after_first", "sum_reads_after_first"; "fetch_ms",
// "fetch_rows_per_second", "fetch_commits"; "ms_per_tick".
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/benchservers.h"
#include "sniff/innodbtransactionssniffer.h"
#include "sniff/performanceschemasniffer.h"
#include "sniff/proxysniffer.h"
#include "src/qxdictionary.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/sniff/sniffer_peers.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The bench's installation with one listed server whose latest basedir is known.
ConnectionDetails& Server() {
    // Both statics live for the whole process. The installation is made on the first call only,
    // and the returned reference lets a caller's changes carry over to later calls.
    static ConnectionDetails server;
    static bool made = false;
    if (!made) {
        qvbench::MakeServerInstallation("qv-bench-sniffers", 1, "127.0.0.1", "x", "");
        g_ConfigMgr->GetConnectionDetails("srv0001", server);
        qxDictionary table(0, qxDictionary::DeleteEntry);
        table.Insert("Qorval.MySQL.GlobalVariable.basedir", new LastValue("/usr", "", 1));
        g_ConfigMgr->SetLatestMetrics(server, table, 0);
        made = true;
    }
    return server;
}

// Stops at the first statement that fails. Any result set must be fetched and freed before the
// next query, or the client library answers "commands out of sync"; statements such as CREATE
// DATABASE give no result, hence the null test.
bool RunAll(MYSQL* mysql, const std::vector<std::string>& statements) {
    for (const std::string& sql : statements) {
        if (mysql_query(mysql, sql.c_str()) != 0) {
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), mysql_error(mysql));
            return false;
        }
        if (MYSQL_RES* r = mysql_store_result(mysql)) mysql_free_result(r);
    }
    return true;
}

void BM_PerfSchemaRound(benchmark::State& state) {
    qvtest::ThrowawayMariaDB mariadb;
    const std::string problem =
        mariadb.Start({"--performance-schema=ON", "--performance-schema-digests-size=10000",
                       "--performance-schema-consumer-events-statements-current=ON",
                       "--performance-schema-consumer-events-statements-history-long=ON"});
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    MYSQL* client = mysql_init(nullptr);
    if (!mysql_real_connect(client, "127.0.0.1", qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword,
                            nullptr, mariadb.Port(), nullptr, 0)) {
        state.SkipWithError("no connection to the bench MariaDB");
        // The handle from mysql_init has to be closed even when connecting failed.
        mysql_close(client);
        return;
    }
    const int digests = static_cast<int>(state.range(0));
    const int perRound = static_cast<int>(state.range(1));
    std::vector<std::string> statements;
    // A digest replaces literals but keeps identifiers, so the alias is what makes each statement
    // distinct. For i = 8 the text is SELECT 1 AS c8; without the alias all of them would fall
    // into one digest.
    for (int i = 0; i < digests; ++i) statements.push_back("SELECT " + std::to_string(i % 7) + " AS c" + std::to_string(i));
    // The schema is selected before the statements run because performance_schema groups digests
    // by schema as well as by digest.
    RunAll(client, {"CREATE DATABASE qvbench", "USE qvbench"});
    RunAll(client, statements);

    ConnectionDetails& server = Server();
    // The record is shared by all runs while the port belongs to this run's MariaDB, so the
    // connection settings are written anew each time.
    server.mysql.SetDirect();
    server.mysql.SetHost("127.0.0.1");
    server.mysql.SetPort(mariadb.Port());
    server.mysql.SetUser(qvtest::ThrowawayMariaDB::kUser);
    server.mysql.SetPassword(qvtest::ThrowawayMariaDB::kPassword);
    server.sniffer.sniffer_is_processlist = 2;
    server.sniffer.sniffer_interval = 1;
    server.sniffer.sniffer_purgelimit = 86400;
    const int rounds = EnvInt("QV_BENCH_ROUNDS", 5);
    double wall = 0, cpu = 0;
    // Compilations of round 0 go to compilesKnown and those of the later rounds to compiles, so
    // that the first use of a path does not hide a statement that is prepared again and again.
    long commits = 0, compiles = 0, compilesKnown = 0, rows = 0;
    int64_t sumReads = 0;
    for (auto _ : state) {
        PerformanceSchemaSniffer sniffer;
        sniffer.CreateConfigTables(server, Sniffer::kModePerformanceSchema, nullptr);
        // This round stores all the digests and is left out of the figures. The hooks are set
        // after it, on the database handle that the sniffer holds by then.
        if (sniffer.Sniff() != 1) {
            state.SkipWithError("the first round failed");
            break;
        }
        // The sniffer's count is cumulative, so the value after the first round is kept and
        // subtracted at the end.
        const int64_t sumReadsFirst = sniffer.GetSnapshotSumReadsForTest();
        sqlite3_commit_hook(sniffer.GetDb()->GetHandle(), BenchCountCommit, nullptr);
        // SQLite consults the authorizer while it compiles a statement, not on each ordinary step,
        // which makes it a place to count compilations.
        sqlite3_set_authorizer(sniffer.GetDb()->GetHandle(), BenchCountCompile, nullptr);
        for (int round = 0; round < rounds; ++round) {
            // The digests a round asks for were last seen after the newest stored sample.
            while (static_cast<int64_t>(time(nullptr)) <= sniffer.GetLastCollectedTime()) usleep(20000);
            // The statements are split into equal slices taken in turn. 5000 digests at 1000 per
            // round give 5 turns: round 3 runs statements 3000 to 3999 and round 5 starts again at
            // 0. With 500 and 500 there is one turn, so each round runs them all. The number per
            // round must not exceed the digests, or turns is 0 and the remainder below divides by
            // zero.
            const int turns = digests / perRound;
            std::vector<std::string> changed(statements.begin() + (round % turns) * perRound,
                                             statements.begin() + (round % turns + 1) * perRound);
            RunAll(client, changed);
            // Both row counts are read outside the timed span, so the cost of counting a growing
            // table does not enter the result.
            const long before = std::atol(collecttest::Value(std::string(server.directoryPath.GetText()) + "/sniffer.data",
                                                             "SELECT COUNT(*) FROM query_snapshot").c_str());
            // Reset right before the round, so that the two counts cover this call of Sniff alone.
            g_benchCommits = g_benchCompiles = 0;
            // Two clocks run side by side: waiting for the server's answer adds to the wall time
            // but not to this thread's CPU time.
            const double cpu0 = ThreadCpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            if (sniffer.Sniff() != 1) {
                state.SkipWithError("a round failed");
                break;
            }
            wall += Seconds(t0);
            cpu += ThreadCpuSeconds() - cpu0;
            commits += g_benchCommits;
            if (round == 0) compilesKnown = g_benchCompiles;
            else compiles += g_benchCompiles;
            // The rows stored are the difference of the two counts: 5000 before and 6000 after
            // give 1000.
            rows += std::atol(collecttest::Value(std::string(server.directoryPath.GetText()) + "/sniffer.data",
                                                 "SELECT COUNT(*) FROM query_snapshot").c_str()) -
                    before;
        }
        sumReads = sniffer.GetSnapshotSumReadsForTest() - sumReadsFirst;
    }
    mysql_close(client);
    // QV_BENCH_ROUNDS may be 0; dividing by 1 then keeps the averages at zero instead of dividing
    // by zero.
    const int n = rounds > 0 ? rounds : 1;
    state.counters["wall_ms_per_round"] = wall * 1000 / n;
    state.counters["cpu_ms_per_round"] = cpu * 1000 / n;
    state.counters["rows_per_round"] = static_cast<double>(rows) / n;
    state.counters["rows_per_second"] = wall > 0 ? rows / wall : 0;
    state.counters["commits_per_round"] = static_cast<double>(commits) / n;
    state.counters["prepares_first_known"] = static_cast<double>(compilesKnown);
    // Unlike the averages above, this is the total over all rounds after round 0, because a single
    // compilation there already misses the goal.
    state.counters["prepares_after_first"] = static_cast<double>(compiles);
    state.counters["sum_reads_after_first"] = static_cast<double>(sumReads);
    std::printf("performance_schema round: %.1f ms wall (goal <= 150), %.1f ms CPU (goal <= 50), %.0f rows stored "
                "(%.0f rows/s), %.2f commits (goal 1), %ld statements prepared in the first round of known digests "
                "(their first use), %ld after it (goal 0), %lld series summed from query_snapshot after the first "
                "round (goal 0)\n",
                wall * 1000 / n, cpu * 1000 / n, static_cast<double>(rows) / n, wall > 0 ? rows / wall : 0,
                static_cast<double>(commits) / n, compilesKnown, compiles, static_cast<long long>(sumReads));
}
// The arguments are the number of digests and how many of them run per round. One iteration holds
// all the rounds, and its own time also includes the first round and the waits, so the results are
// in the counters.
BENCHMARK(BM_PerfSchemaRound)->Args({5000, 1000})->Args({500, 500})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ProxyFetch(benchmark::State& state) {
    // The process id in the name keeps two runs at the same time from sharing a directory.
    const std::string dir = std::filesystem::temp_directory_path().string() + "/qv-bench-proxy-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::vector<std::string> texts;
    std::vector<std::vector<const char*>> fetched;
    texts.reserve(10000);
    // The suffix repeats after 2000, so each distinct text occurs five times: rows 3, 2003, 4003,
    // 6003 and 8003 all end in s3.
    for (int i = 0; i < 10000; ++i) texts.push_back("SELECT SLEEP(3) AS s" + std::to_string(i % 2000));
    // The rows hold c_str() pointers into texts, so this loop may start only once texts is
    // complete. A later push that reallocated the vector would move short strings and leave the
    // pointers dangling.
    for (int i = 0; i < 10000; ++i)
        fetched.push_back({"app", "10.0.0.5:40000", texts[i].c_str(), "3", "1797000000"});
    // Each row must give its values in the order of these column names. The file is written before
    // the stub starts, since the stub gets its path on the command line.
    sniftest::WriteRules(dir + "/rules.json",
                         {{"^FETCH$", {"User", "Host", "Query", "Query_time", "Query_occurence_time"}, fetched}});
    qvtest::MysqlStub stub("5.7.44", "3.1", "ok", {"--rules", dir + "/rules.json"});
    if (!stub.Ready()) {
        state.SkipWithError("the MySQL-protocol stub did not start");
        return;
    }
    ConnectionDetails record;
    record.name.SetAs("proxy");
    record.directoryPath.SetAs(dir.c_str());
    record.mysql.SetHost("127.0.0.1");
    record.mysql.SetUser("qv_test");
    record.mysql.SetPassword("pw");
    // The sniffer's proxy address is the stub itself, so the FETCH is answered from the rules file
    // with no real proxy involved.
    record.sniffer.sniffer_proxy_host.SetAs("127.0.0.1");
    record.sniffer.sniffer_proxy_port = stub.Port();
    record.sniffer.sniffer_timetaken = 1;
    double seconds = 0;
    long commits = 0;
    for (auto _ : state) {
        ProxySniffer sniffer;
        sniffer.CreateConfigTables(record, Sniffer::kModeProxy, nullptr);
        // Opening the store here gives a handle to hang the commit hook on before the clock
        // starts. Commits made while the tables are created are not counted, as the counter is
        // reset after the hook is set.
        sniffer.OpenRoundDb();
        sqlite3_commit_hook(sniffer.GetDb()->GetHandle(), BenchCountCommit, nullptr);
        g_benchCommits = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (sniffer.Sniff() != 1) state.SkipWithError("the round failed");
        seconds = Seconds(t0);
        commits = g_benchCommits;
    }
    state.counters["fetch_ms"] = seconds * 1000;
    // The two goals are one: 10,000 rows in 300 ms are about 33,300 rows per second.
    state.counters["fetch_rows_per_second"] = seconds > 0 ? 10000 / seconds : 0;
    state.counters["fetch_commits"] = static_cast<double>(commits);
    std::printf("proxy FETCH of 10000 rows: %.1f ms (goal <= 300), %.0f rows/s (goal >= 33000), %ld commits (goal 1)\n",
                seconds * 1000, seconds > 0 ? 10000 / seconds : 0, commits);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ProxyFetch)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_InnoDBTransactions(benchmark::State& state) {
    const std::string dir = std::filesystem::temp_directory_path().string() + "/qv-bench-innodb-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    // These 18 names set the order of the values in both kinds of row below; a value added or
    // moved in one place has to follow in the others.
    const std::vector<std::string> columns = {"trx_id", "trx_state", "trx_start_time", "trx_query", "trx_user",
                                              "trx_host", "trx_db", "blocking_trx_id", "blocking_trx_query", "lock_id",
                                              "lock_type", "lock_table", "lock_index", "lock_data", "lock_mode",
                                              "currenttime", "querytime", "blockingquerytime"};
    std::vector<std::string> texts;
    // Each pass adds five texts for one pair: the running transaction's id and statement, the
    // waiting one's id and statement, and the lock id. The factor 5 in the next loop depends on
    // this.
    for (int i = 0; i < 100; ++i) {
        texts.push_back(std::to_string(1000 + i));
        texts.push_back("UPDATE t SET v = v + 1 WHERE id = " + std::to_string(i));
        texts.push_back(std::to_string(2000 + i));
        texts.push_back("UPDATE t SET v = 0 WHERE id = " + std::to_string(i));
        texts.push_back(std::to_string(2000 + i) + ":5:3:" + std::to_string(i + 2));
    }
    std::vector<std::vector<const char*>> rows;
    for (int i = 0; i < 100; ++i) {
        // For i = 7 this points at texts[35]: transaction 1007 runs and blocks 2007, whose lock id
        // is 2007:5:3:9. The pointers stay valid because texts no longer changes.
        const std::string* t = &texts[i * 5];
        // The running row has null in all blocking and lock columns. Its 20 seconds are the span
        // from 10:00:00 to 10:00:20; the waiting row began five seconds later and so has 15, with
        // its blocker's 20 in the last column.
        rows.push_back({t[0].c_str(), "RUNNING", "2026-12-13 10:00:00", t[1].c_str(), "app", "10.0.0.5:4000", "app",
                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "2026-12-13 10:00:20",
                        "20", nullptr});
        rows.push_back({t[2].c_str(), "LOCK WAIT", "2026-12-13 10:00:05", t[3].c_str(), "app", "10.0.0.6:4000", "app",
                        t[0].c_str(), t[1].c_str(), t[4].c_str(), "RECORD", "`app`.`t`", "PRIMARY", "1", "X",
                        "2026-12-13 10:00:20", "15", "20"});
    }
    sniftest::WriteRules(dir + "/rules.json", {{"INNODB_TRX", columns, rows}});
    qvtest::MysqlStub stub("10.11.6-MariaDB", "3.1", "ok", {"--rules", dir + "/rules.json"});
    // The statement is run once and its result kept, so fetching from the stub is no part of the
    // time per tick.
    sniftest::CallerResult result(stub.Port(), sniftest::kTransactionsStatement);
    if (!stub.Ready() || !result.Get()) {
        state.SkipWithError("the MySQL-protocol stub did not answer");
        return;
    }
    qxLogger log("8.9.7");
    sniftest::SessionFiles files(dir + "/tmp_rt_1.data", &log);
    ConnectionDetails record;
    record.name.SetAs("bench");
    const int ticks = EnvInt("QV_BENCH_TICKS", 100);
    double seconds = 0;
    for (auto _ : state) {
        InnoDBTransactionsSniffer sniffer;
        // One sniffer serves all ticks, so from the second tick on it is handed transactions that
        // it has already been given.
        sniffer.AttachToSession(files.session, &files.memory, &record, 1);
        for (int tick = 0; tick < ticks; ++tick) {
            const auto t0 = std::chrono::steady_clock::now();
            // Rewinds the stored result, since fetching rows moves its cursor forward. Without
            // this the ticks after the first would find no rows left.
            mysql_data_seek(result.Get(), 0);
            // Inside an explicit transaction the pass's writes to the session file share one
            // commit, whose cost is timed too. Without BEGIN, SQLite would commit each writing
            // statement on its own.
            sqlite3_exec(files.session.m_db, "BEGIN", nullptr, nullptr, nullptr);
            sniffer.ProcessTransactions(result.Get());
            sqlite3_exec(files.session.m_db, "COMMIT", nullptr, nullptr, nullptr);
            seconds += Seconds(t0);
        }
    }
    state.counters["ms_per_tick"] = seconds * 1000 / ticks;
    std::printf("InnoDB transactions pass over 200 transactions: %.2f ms per tick (goal <= 10)\n", seconds * 1000 / ticks);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_InnoDBTransactions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
