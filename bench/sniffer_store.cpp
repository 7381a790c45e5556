// The sniffer store's cached writers, the identity and the process-list filter.
//   BM_Round/transaction: one round of 500 rows (400 known texts, 100 new, 50 growing
//       executions updated) between BeginRound and EndRound, the file kept open.
//       Goals: <= 25 ms per round, one commit per round, no statement prepared after the first
//       round, >= 20,000 rows per second.
//   BM_Round/autocommit: the same rows without the round transaction (one commit per write).
//   BM_Round/reopened: the transaction form with the file closed after every round (the last
//       close checkpoints the WAL), as a store opened and closed per round would do.
//   BM_Identity: fingerprint, lower-case and CRC-32 of 1 KiB statements. Goal >= 100,000/s.
//   BM_AcceptProcessListRow: 500 rows against 5 host globs, 5 user globs and a statement
//       pattern (needs the loopback MariaDB of tools/testenv). Goal <= 1 ms per round.
// Counters "ms_per_round", "rows_per_second", "commits_per_round", "prepares_after_first"
// (statement compilations seen after the first round; goal 0, the reopened form
// prepares its statements again on every new connection), "per_second".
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
#include "registry/connectiondetails.h"
#include "sniff/processlistsniffer.h"
#include "sniff/queryidentity.h"
#include "src/qxsqlite.h"
#include "tests/common/buildpaths.h"

namespace {

std::string TempDir() {
    char tmpl[] = "/tmp/qv-bench-sniffer-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "/tmp";
}

void FillRow(SniffedQuery& q, const std::string& text, int thread, int querytime, long long uptime) {
    Sniffer::ClearSniffedQuery(q);
    q.query.SetAs(text.c_str(), static_cast<int>(text.size()));
    q.values[SniffedQuery::kThreadId].SetAs(std::to_string(thread).c_str());
    q.values[SniffedQuery::kUser].SetAs("app");
    q.values[SniffedQuery::kHost].SetAs("10.0.0.7");
    q.values[SniffedQuery::kUptime].SetAs(std::to_string(uptime).c_str());
    q.values[SniffedQuery::kQueryTime].SetAs(std::to_string(querytime).c_str());
    q.values[SniffedQuery::kDb].SetAs("shop");
    q.values[SniffedQuery::kState].SetAs("Sending data");
}

std::string Known(int i) {
    return "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id WHERE o.id = " +
           std::to_string(i) + " AND o.status = 'open' ORDER BY o.created DESC LIMIT 20";
}

// mode 0 transaction, 1 autocommit, 2 transaction with the file reopened every round.
void BM_Round(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const std::string dir = TempDir();
    ConnectionDetails record;
    record.name.SetAs("bench");
    record.directoryPath.SetAs(dir.c_str());
    record.mysql.SetHost("127.0.0.1");
    record.mysql.SetPort(1);
    int rounds = 0, newText = 0, commits = 0, compilesAfterFirst = 0;
    double seconds = 0;
    {
        ProcessListSniffer sniffer;
        sniffer.CreateConfigTables(record, Sniffer::kModeProcessList, nullptr);
        SniffedQuery q;
        // The known texts are stored once before the measured rounds.
        sniffer.BeginRound();
        for (int i = 0; i < 400; ++i) {
            FillRow(q, Known(i), i, 1, 1000);
            sniffer.StoreObservation(q);
        }
        sniffer.EndRound();
        long long uptime = 2000;
        // Setting an authorizer expires the connection's statements: set once per connection.
        sqlite3* hooked = nullptr;
        for (auto _ : state) {
            if (!sniffer.OpenRoundDb()) {
                state.SkipWithError("cannot open sniffer.data");
                break;
            }
            if (sniffer.GetDb()->GetHandle() != hooked) {
                hooked = sniffer.GetDb()->GetHandle();
                sqlite3_commit_hook(hooked, BenchCountCommit, nullptr);
                sqlite3_set_authorizer(hooked, BenchCountCompile, nullptr);
            }
            g_benchCommits = 0;
            g_benchCompiles = 0;
            const auto start = std::chrono::steady_clock::now();
            if (mode != 1) sniffer.BeginRound();
            ++uptime;
            for (int i = 0; i < 400; ++i) {
                FillRow(q, Known(i), 100000 + i, 2, uptime);
                sniffer.StoreObservation(q);
            }
            for (int i = 0; i < 100; ++i) {
                FillRow(q, "UPDATE stock SET qty = qty - 1 WHERE sku = 'n" + std::to_string(newText++) + "'", 200000 + i, 3,
                        uptime);
                sniffer.StoreObservation(q);
            }
            // 50 of this round's executions grew: their observation gets the new time.
            for (int i = 0; i < 50; ++i) {
                FillRow(q, Known(i), 100000 + i, 5, uptime);
                q.values[SniffedQuery::kId].SetAs(std::to_string(i + 1).c_str());
                sniffer.UpdateSnapshot(q);
            }
            if (mode != 1) sniffer.EndRound();
            if (mode == 2) {
                sniffer.CloseDb();
                hooked = nullptr;
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (rounds > 0) compilesAfterFirst += g_benchCompiles;
            commits += g_benchCommits;
            ++rounds;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (rounds == 0) return;
    state.counters["ms_per_round"] = seconds * 1000 / rounds;
    state.counters["rows_per_second"] = 500.0 * rounds / seconds;
    state.counters["commits_per_round"] = static_cast<double>(commits) / rounds;
    state.counters["prepares_after_first"] = compilesAfterFirst;
    std::printf("sniffer round (%s): %.2f ms per 500-row round (goal <= 25 ms in the transaction), %.0f rows/s "
                "(goal >= 20,000), %.1f commits per round (goal 1), %d compilations after the first round (goal 0)\n",
                mode == 0 ? "transaction" : mode == 1 ? "autocommit" : "transaction, file reopened", seconds * 1000 / rounds,
                500.0 * rounds / seconds, static_cast<double>(commits) / rounds, compilesAfterFirst);
}
BENCHMARK(BM_Round)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Identity(benchmark::State& state) {
    std::vector<std::string> texts;
    for (int i = 0; i < 64; ++i) {
        std::string text = "SELECT a.id, b.name, c.total FROM accounts a JOIN branches b ON b.id = a.branch_id";
        while (text.size() < 1024) text += " AND a.col" + std::to_string(text.size()) + " = 'v" + std::to_string(i) + "'";
        text.resize(1024);
        texts.push_back(text);
    }
    qxString fingerprint;
    size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        const std::string& t = texts[i++ % texts.size()];
        sum += ComputeQueryIdentity(t.c_str(), t.size(), 0, kQueryIdentityBound, fingerprint);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Identity);

void BM_AcceptProcessListRow(benchmark::State& state) {
    std::map<std::string, std::string> peers = ReadPeers();
    if (peers["MARIADB_PORT"].empty()) {
        state.SkipWithError("test peers not running: tools/testenv/start");
        return;
    }
    const std::string dir = TempDir();
    ConnectionDetails record;
    record.name.SetAs("bench");
    record.directoryPath.SetAs(dir.c_str());
    record.mysql.SetHost("127.0.0.1");
    record.mysql.SetPort(std::atoi(peers["MARIADB_PORT"].c_str()));
    record.mysql.SetUser(peers["MARIADB_USER"].c_str());
    record.mysql.SetPassword(peers["MARIADB_PASSWORD"].c_str());
    record.sniffer.sniffer_host.SetAs("10.1.*, 10.2.*, *.example.com, db+1, 10.0.*");
    record.sniffer.sniffer_user.SetAs("app1, app2, report*, batch, app0");
    record.sniffer.sniffer_query.SetAs("update|delete|select");
    record.sniffer.sniffer_timetaken = 2;
    {
        ProcessListSniffer sniffer;
        sniffer.CreateConfigTables(record, Sniffer::kModeProcessList, nullptr);
        const char sql[] =
            "WITH RECURSIVE n AS (SELECT 1 i UNION ALL SELECT i + 1 FROM n WHERE i < 500) SELECT i Id, CONCAT('app', i % 7) "
            "User, CONCAT('10.', i % 3, '.4.', i % 200, ':5', i) Host, NULL db, 'Query' Command, i % 5 Time, 'Sending "
            "data' State, CONCAT('SELECT o.id FROM orders o WHERE o.customer = ', i, ' AND o.note = ''x''') Info FROM n";
        if (!sniffer.ExecuteAndStoreResult(sql, 1, 1)) {
            state.SkipWithError("the loopback MariaDB did not answer");
        } else {
            int accepted = 0;
            double seconds = 0;
            for (auto _ : state) {
                const auto start = std::chrono::steady_clock::now();
                sniffer.GetMysql().Rewind();
                while (sniffer.GetMysql().FetchRow()) accepted += sniffer.AcceptProcessListRow();
                seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            benchmark::DoNotOptimize(accepted);
            const double ms = seconds * 1000 / static_cast<double>(state.iterations());
            state.counters["ms_per_round"] = ms;
            std::printf("process-list filter: %.3f ms per 500-row round (goal <= 1 ms)\n", ms);
            sniffer.GetMysql().FreeResult();
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_AcceptProcessListRow)->Unit(benchmark::kMicrosecond);

}  // namespace
