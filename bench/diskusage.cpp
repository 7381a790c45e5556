// The disk-usage report of one database's tables, read live from the loopback MariaDB of
// tools/testenv.
//   BM_TableLevelDiskInfo: a database of 5,000 tables (QV_BENCH_DISK_TABLES), "show table status"
//       and the JSON of every table. Counter "ms_per_call" (reported). The page's render time of
//       those rows is measured by bench/diskusage_render.mjs (target <= 1 s for 5,000 rows).
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "registry/connectiondetails.h"
#include "reports/diskusageinfo.h"
#include "src/qxmysql.h"

namespace {

// Fills a scratch database with small tables, times repeated GetTableDiskInfo calls against it,
// then drops it. Params fills both the administrative connections and the report's
// ConnectionDetails from the same ReadPeers map, so the tables are made and read on one server.
// Without MARIADB_PORT in that map nothing is connected or timed.
const char kDatabase[] = "qv_bench_diskusage";

// Every key is read with at(), which throws when it is absent. The caller tests only MARIADB_PORT,
// so the user and password entries must come with it.
void Params(const std::map<std::string, std::string>& peers, qxMysqlParams& p) {
    p.SetHost("127.0.0.1");
    p.SetPort(atoi(peers.at("MARIADB_PORT").c_str()));
    p.SetUser(peers.at("MARIADB_USER").c_str());
    p.SetPassword(peers.at("MARIADB_PASSWORD").c_str());
}

// The database with its tables (dropped again at the end).
bool MakeTables(qxMysql& m, int tables) {
    if (!m.Execute("CREATE DATABASE IF NOT EXISTS qv_bench_diskusage")) return false;
    if (!m.Execute("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'qv_bench_diskusage'"))
        return false;
    m.StoreResult();
    // Tables are numbered from t0 without gaps, so the count is also the next index: after a run
    // that stopped at 1,200 tables, the loop continues with t1200.
    int have = m.FetchRow() ? atoi(m.GetValue(0)) : 0;
    m.FreeResult();
    for (int i = have; i < tables; ++i) {
        // Odd indexes use InnoDB and even ones MyISAM, so the report meets both engines in about
        // equal numbers.
        const std::string sql = "CREATE TABLE IF NOT EXISTS qv_bench_diskusage.t" + std::to_string(i) +
                                " (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=" + (i % 2 ? "InnoDB" : "MyISAM");
        if (!m.Execute(sql.c_str())) return false;
    }
    return true;
}

void BM_TableLevelDiskInfo(benchmark::State& state) {
    const auto peers = ReadPeers();
    if (!peers.count("MARIADB_PORT")) {
        state.SkipWithError("the loopback MariaDB is not running (tools/testenv)");
        return;
    }
    const int tables = EnvInt("QV_BENCH_DISK_TABLES", 5000);
    {
        qxMysqlParams p;
        Params(peers, p);
        qxMysql admin(nullptr, nullptr, 0);
        if (!admin.Connect(p) || !MakeTables(admin, tables)) {
            state.SkipWithError("the benchmark database could not be made");
            return;
        }
    }
    ConnectionDetails server;
    server.name.SetAs("bench");
    Params(peers, server.mysql);
    const qxString database(kDatabase);
    double ms = 0;
    int calls = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        DiskUsageInfo report(nullptr, 0);
        if (!report.GetTableDiskInfo(server, database)) {
            // Leaving by break rather than return still reaches the DROP DATABASE below.
            state.SkipWithError(report.GetErrorText().GetText());
            break;
        }
        bytes = report.m_body.GetLength();
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++calls;
    }
    {
        qxMysqlParams p;
        Params(peers, p);
        qxMysql admin(nullptr, nullptr, 0);
        if (admin.Connect(p)) admin.Execute("DROP DATABASE IF EXISTS qv_bench_diskusage");
    }
    state.counters["ms_per_call"] = calls ? ms / calls : 0;
    printf("diskusage: %.0f ms per GetTableLevelDiskInfo of %d tables (%zu bytes of JSON; most of it the "
           "server's SHOW TABLE STATUS)\n",
           calls ? ms / calls : 0.0, tables, bytes);
}
// A fixed iteration count spares the library's trial runs, each of which would create and drop all
// the tables again.
BENCHMARK(BM_TableLevelDiskInfo)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
