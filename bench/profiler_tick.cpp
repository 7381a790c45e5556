// Real-time profiler ticks against the loopback MariaDB (tools/testenv): 500 client connections
// of an account of the bench's own (450 idle, 50 running distinct SELECT SLEEP(n)), 200 tables
// in use (held by LOCK TABLES), 20 InnoDB transactions of which 5 wait on locks. The bench raises
// max_connections to 600 for its run and restores it.
//   BM_ProfilerTick/1 (process list) and /2 (performance_schema): QV_BENCH_TICKS ticks (default
//       600) back to back on a clock that moves one second per tick, as the record thread would
//       tick them a second apart.
//       Goals per tick in process-list mode on one core: p99 <= 150 ms wall, mean <= 40 ms CPU
//       (the recording thread's), one commit, no statement prepared after tick 1; RSS flat.
// Counters: "wall_ms_p50", "wall_ms_p99", "cpu_ms_mean" (getrusage RUSAGE_THREAD),
// "commits_per_tick" (after tick 1), "prepares_after_tick1" (SQLite statement compilations on the
// session file and the memory database), "rows_per_second" (rows of the session file over the
// ticks' wall time), "file_kib_added" (file and WAL), "rss_growth_kib" (after tick 100 to the end).
// The chart step that follows each tick in the server is not part of this program.
#include <mysql.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/benchmysql.h"
#include "bench/benchservers.h"
#include "collect/populatemysql.h"
#include "sniff/realtimeprofiler.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxdictionary.h"
#include "src/qxsqlite.h"

namespace {

using benchmysql::Connect;
using benchmysql::First;
using benchmysql::RssKib;
using benchmysql::Run;

const char kPassword[] = "Qv-bench-pw1";
std::atomic<int64_t> g_now{0};
int64_t BenchClock() { return g_now.load(); }

long FileKib(const std::string& path) {
    long total = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st;
        if (stat((path + suffix).c_str(), &st) == 0) total += static_cast<long>(st.st_size / 1024);
    }
    return total;
}

long FileRows(const std::string& path) {
    long rows = 0;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        for (const char* table : {"profiler_timestamps", "timestamp_master", "snapshot_master", "table_snapshot",
                                  "query_snapshot", "query_master", "innodb_transactions", "innodb_locks"}) {
            sqlite3_stmt* stmt = nullptr;
            const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
                rows += sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
        }
    }
    sqlite3_close(db);
    return rows;
}

// The server-side load, built once for both modes.
struct Load {
    bool ok = false;
    MYSQL* admin = nullptr;
    std::vector<MYSQL*> clients;
    std::string user, schema, savedMax;

    explicit Load(std::map<std::string, std::string>& peers) {
        admin = Connect(peers, peers["MARIADB_USER"], peers["MARIADB_PASSWORD"]);
        if (!admin) return;
        user = "qvbench" + std::to_string(getpid());
        schema = "qvbench_rt" + std::to_string(getpid());
        savedMax = First(admin, "SELECT @@GLOBAL.max_connections");
        Run(admin, "SET GLOBAL max_connections = 600");
        Run(admin, "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + kPassword + "'");
        Run(admin, "CREATE DATABASE " + schema);
        Run(admin, "GRANT ALL ON " + schema + ".* TO '" + user + "'@'%'");
        std::string lockAll = "LOCK TABLES ";
        for (int i = 0; i < 200; ++i) {
            const std::string t = schema + ".t" + std::to_string(i);
            Run(admin, "CREATE TABLE " + t + " (id INT PRIMARY KEY) ENGINE=InnoDB");
            lockAll += (i ? ", " : "") + t + " READ";
        }
        Run(admin, "CREATE TABLE " + schema + ".lk (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
        std::string rows = "INSERT INTO " + schema + ".lk VALUES (1, 0)";
        for (int i = 2; i <= 20; ++i) rows += ", (" + std::to_string(i) + ", 0)";
        Run(admin, rows);
        for (int i = 0; i < 500; ++i)
            if (MYSQL* c = Connect(peers, user, kPassword)) clients.push_back(c);
        if (clients.size() < 500) return;
        // 200 tables in use.
        if (!Run(clients[0], lockAll)) return;
        // 15 transactions holding a row each, 5 waiting on the rows of the first five.
        for (int i = 0; i < 15; ++i) {
            MYSQL* c = clients[1 + i];
            Run(c, "BEGIN");
            Run(c, "UPDATE " + schema + ".lk SET v = v + 1 WHERE id = " + std::to_string(i + 1));
        }
        for (int i = 0; i < 5; ++i) {
            MYSQL* c = clients[16 + i];
            Run(c, "SET SESSION innodb_lock_wait_timeout = 3600");
            const std::string sql = "UPDATE " + schema + ".lk SET v = v + 2 WHERE id = " + std::to_string(i + 1);
            mysql_send_query(c, sql.c_str(), static_cast<unsigned long>(sql.size()));
        }
        // 50 distinct running statements; the rest stays idle.
        for (int i = 0; i < 50; ++i) {
            const std::string sql = "SELECT SLEEP(" + std::to_string(7200 + i) + ")";
            mysql_send_query(clients[21 + i], sql.c_str(), static_cast<unsigned long>(sql.size()));
        }
        sleep(1);
        ok = true;
    }
    ~Load() {
        if (!admin) return;
        for (MYSQL* c : clients) Run(admin, "KILL " + std::to_string(mysql_thread_id(c)));
        for (MYSQL* c : clients) mysql_close(c);
        Run(admin, "DROP DATABASE IF EXISTS " + schema);
        Run(admin, "DROP USER IF EXISTS '" + user + "'@'%'");
        if (!savedMax.empty()) Run(admin, "SET GLOBAL max_connections = " + savedMax);
        mysql_close(admin);
    }
};

// The installation (a private configuration directory) and the load, made once for both modes.
std::string s_root;
std::unique_ptr<Load> s_load;

void BM_ProfilerTick(benchmark::State& state) {
    std::map<std::string, std::string> peers = ReadPeers();
    if (peers["MARIADB_PORT"].empty()) return state.SkipWithError("test peers not running: tools/testenv/start");
    const int mode = static_cast<int>(state.range(0));
    // The load and the installation go with the last mode.
    struct Release {
        int last;
        ~Release() {
            if (!last) return;
            s_load.reset();
            std::error_code ec;
            std::filesystem::remove_all(s_root, ec);
        }
    } release{mode == 2};
    if (s_root.empty()) s_root = qvbench::MakeServerInstallation("qv-bench-profiler", 1, "127.0.0.1", "", "");
    if (!s_load) s_load.reset(new Load(peers));
    if (!s_load->ok) return state.SkipWithError("the load could not be made on the loopback MariaDB");

    ConnectionDetails server;
    if (!qvbench::UseTestMariaDb(server)) return state.SkipWithError("no server listed");
    server.realtimemode = mode;
    {
        qxDictionary latest(0, qxDictionary::DeleteEntry);
        latest.Insert("Qorval.MySQL.GlobalVariable.basedir", new LastValue("/usr", "", 1));
        latest.Insert("Qorval.MySQL.GlobalVariable.performance_schema", new LastValue("ON", "", 1));
        g_ConfigMgr->SetLatestMetrics(server, latest, 0);
    }
    const std::string tableId = std::to_string(100 + mode);
    auto session = std::make_shared<RealTimeSession>();
    session->tableId.SetAs(tableId.c_str());
    session->isNew = 1;
    session->startTime.SetAs(std::to_string(time(nullptr)).c_str());
    server.rtSessions->AddSession(kNewRealTimeSessionName, session);
    RealTimeSessionParams params;
    ConfigMgr::ReplaceConnectionDetails(params.server, server, 0);
    params.tableId.SetAs(tableId.c_str());
    params.sessionName.SetAs(kNewRealTimeSessionName);
    params.isNewSession = 1;
    params.session = session;

    g_now = static_cast<int64_t>(time(nullptr));
    RealTimeProfiler::SetClockForTest(BenchClock);
    PopulateMySQL::SetClockForTest(BenchClock);
    const int ticks = EnvInt("QV_BENCH_TICKS", 600);
    std::vector<double> walls;
    double cpu = 0;
    long commitsAfterFirst = 0, compilesAfterFirst = 0, rssAt100 = 0, fileStart = 0, fileEnd = 0, rows = 0;
    std::string path;
    for (auto _ : state) {
        RealTimeProfiler profiler;
        if (profiler.Start(params) != 1) {
            state.SkipWithError("the recording did not start");
            break;
        }
        qxString file;
        server.rtSessions->GetSessionFilePath(kNewRealTimeSessionName, file);
        path = file.GetText();
        fileStart = FileKib(path);
        sqlite3_commit_hook(profiler.GetFileHandleForTest(), BenchCountCommit, nullptr);
        sqlite3_set_authorizer(profiler.GetFileHandleForTest(), BenchCountCompile, nullptr);
        sqlite3_set_authorizer(session->memoryDb->m_db, BenchCountCompile, nullptr);
        for (int tick = 0; tick < ticks; ++tick) {
            g_now += tick == 1 ? 0 : 1;
            g_benchCommits = g_benchCompiles = 0;
            const double cpu0 = ThreadCpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            if (!profiler.RecordTick(tick)) {
                state.SkipWithError("a tick failed");
                break;
            }
            walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1000);
            cpu += ThreadCpuSeconds() - cpu0;
            if (tick > 1) {
                commitsAfterFirst += g_benchCommits;
                compilesAfterFirst += g_benchCompiles;
            }
            if (tick == 100) rssAt100 = RssKib();
        }
        sqlite3_set_authorizer(session->memoryDb->m_db, nullptr, nullptr);
        profiler.Close();
        fileEnd = FileKib(path);
        rows = FileRows(path);
    }
    RealTimeProfiler::SetClockForTest(nullptr);
    PopulateMySQL::SetClockForTest(nullptr);
    server.rtSessions->RemoveSession(kNewRealTimeSessionName);
    if (walls.empty()) return;
    std::vector<double> sorted = walls;
    std::sort(sorted.begin(), sorted.end());
    const double p50 = sorted[sorted.size() / 2];
    const double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    double wallTotal = 0;
    for (double w : walls) wallTotal += w;
    const int measured = static_cast<int>(walls.size()) > 2 ? static_cast<int>(walls.size()) - 2 : 1;
    state.counters["wall_ms_p50"] = p50;
    state.counters["wall_ms_p99"] = p99;
    state.counters["cpu_ms_mean"] = cpu * 1000 / walls.size();
    state.counters["commits_per_tick"] = static_cast<double>(commitsAfterFirst) / measured;
    state.counters["prepares_after_tick1"] = static_cast<double>(compilesAfterFirst);
    state.counters["rows_per_second"] = wallTotal > 0 ? rows * 1000.0 / wallTotal : 0;
    state.counters["file_kib_added"] = static_cast<double>(fileEnd - fileStart);
    state.counters["rss_growth_kib"] = rssAt100 ? static_cast<double>(RssKib() - rssAt100) : 0;
    std::printf("profiler tick (%s): p50 %.1f ms, p99 %.1f ms wall (goal <= 150), %.1f ms CPU mean (goal <= 40), "
                "%.2f commits per tick (goal 1), %ld statements prepared after tick 1 (goal 0), %.0f rows/s, "
                "%ld KiB added to the file, RSS %+ld KiB after tick 100 (goal flat)\n",
                mode == 1 ? "process list" : "performance_schema", p50, p99, cpu * 1000 / walls.size(),
                static_cast<double>(commitsAfterFirst) / measured, compilesAfterFirst,
                wallTotal > 0 ? rows * 1000.0 / wallTotal : 0, fileEnd - fileStart,
                rssAt100 ? RssKib() - rssAt100 : 0);
}
BENCHMARK(BM_ProfilerTick)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
