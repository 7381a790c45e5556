// CPU time of one MySQL collection round, from connect to commit (a fresh connection, then
// status, variables, security, binary-log status, plugins, InnoDB status with the deadlock
// parse, replica status and the store into mysql.data), against a MariaDB of the bench's own on
// loopback, beside the CPU of one scrape of Debian's prometheus-mysqld-exporter against the same
// server in the same run. The round's CPU is the collecting thread's own (RUSAGE_THREAD).
//
// A real round comes a second or more after the last one, when the server's Uptime (and with it
// the counters) has moved on, and stores only what changed; each steady round therefore waits
// until the Uptime has advanced. Counters:
//   BM_SteadyRoundIdle:  cpu_ms_per_round of steady rounds on an idle server
//   BM_SteadyRoundBusy:  the same while a write load of the bench's own runs against the server
//   BM_FirstRoundCpu:    a first round on an empty file (every value stored)
//   exporter_cpu_ms_per_scrape and ratio_to_scrape beside each (goals: steady <= 1/8, first
//   <= 1/2 of a scrape); -1 when the exporter is not installed (make bench installs it).
// Knob: QV_BENCH_ROUNDS (30 steady rounds). Needs mariadbd; skipped without it.
#include "bench/bench_util.h"
#include "tests/common/buildpaths.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "collect/populatemysql.h"
#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "service/configmgr.h"
#include "src/qxmysql.h"
#include "src/qxsecret.h"
#include "tests/collect/throwaway_mariadb.h"
#include "tests/common/ports.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;



// The bench's MariaDB (one per process), with a scratch table for the write load.
collecttest::ThrowawayMariaDB* Server(std::string& problem) {
    // Stopped when the process ends (static destruction).
    static std::unique_ptr<collecttest::ThrowawayMariaDB> server;
    static std::string startProblem;
    if (!server && startProblem.empty()) {
        auto s = std::make_unique<collecttest::ThrowawayMariaDB>();
        startProblem = s->Start();
        if (startProblem.empty() &&
            !s->Sql("CREATE DATABASE IF NOT EXISTS qv_load; CREATE TABLE IF NOT EXISTS qv_load.t (id INT PRIMARY KEY, "
                    "v BIGINT, s VARCHAR(100)) ENGINE=InnoDB;"))
            startProblem = "could not make the load table";
        if (startProblem.empty()) server = std::move(s);
    }
    problem = startProblem;
    return server.get();
}

void SetParams(qxMysqlParams& params, int port) {
    params.SetHost("127.0.0.1");
    params.SetPort(port);
    params.SetUser(collecttest::ThrowawayMariaDB::kUser);
    params.SetPassword(collecttest::ThrowawayMariaDB::kPassword);
}

// Prometheus' mysqld exporter against the same server: CPU per /metrics scrape in ms, or -1.
class Exporter {
public:
    explicit Exporter(int mysqlPort) {
        const char* binary = "/usr/bin/prometheus-mysqld-exporter";
        if (access(binary, X_OK) != 0) return;
        char pattern[] = "/tmp/qv-bench-exporter-XXXXXX";
        if (!mkdtemp(pattern)) return;
        m_dir = pattern;
        const std::string cnf = m_dir + "/my.cnf";
        {
            std::ofstream out(cnf);
            out << "[client]\nuser=" << collecttest::ThrowawayMariaDB::kUser
                << "\npassword=" << collecttest::ThrowawayMariaDB::kPassword << "\nhost=127.0.0.1\nport=" << mysqlPort
                << "\n";
        }
        std::filesystem::permissions(cnf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        m_port = qvtest::FreeLoopbackPort();
        const std::string cnfArg = "--config.my-cnf=" + cnf;
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(m_port);
        // The four collectors a round's figures compare with; every other default one off.
        const char* argv[] = {binary, cnfArg.c_str(), listen.c_str(), "--collect.global_status",
                              "--collect.global_variables", "--collect.slave_status", "--collect.engine_innodb_status",
                              "--no-collect.info_schema.innodb_cmp", "--no-collect.info_schema.innodb_cmpmem",
                              "--no-collect.info_schema.query_response_time", "--no-collect.info_schema.innodb_metrics",
                              "--no-collect.info_schema.processlist", "--no-collect.info_schema.tables",
                              "--no-collect.binlog_size", "--no-collect.perf_schema.eventsstatements",
                              "--no-collect.perf_schema.eventswaits", "--no-collect.perf_schema.tableiowaits",
                              "--no-collect.perf_schema.indexiowaits", "--no-collect.perf_schema.tablelocks",
                              "--no-collect.auto_increment.columns", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = m_dir + "/exporter.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&m_pid, binary, &actions, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; m_pid > 0 && i < 100; ++i) {
            if (Scrape().find("\nmysql_up 1") != std::string::npos) return;
            std::this_thread::sleep_for(100ms);
        }
        Stop();
    }
    ~Exporter() {
        Stop();
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    double CpuMsPerScrape(int scrapes) {
        if (m_pid <= 0) return -1;
        for (int i = 0; i < 5; ++i) Scrape();
        const long before = Ticks();
        for (int i = 0; i < scrapes; ++i) Scrape();
        const long after = Ticks();
        return static_cast<double>(after - before) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / scrapes;
    }

private:
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        m_pid = 0;
    }
    long Ticks() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = atol(field.c_str());
            if (i == 15) stime = atol(field.c_str());
        }
        return utime + stime;
    }
    // One plain HTTP/1.0 GET of /metrics on loopback; the whole answer.
    std::string Scrape() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "";
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        const char request[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
            char buffer[65536];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return answer;
    }

    std::string m_dir;
    pid_t m_pid = 0;
    int m_port = 0;
};

double ExporterCpuMsPerScrape(int mysqlPort) {
    static double measured = -2;
    if (measured == -2) {
        Exporter exporter(mysqlPort);
        measured = exporter.CpuMsPerScrape(200);
    }
    return measured;
}

// A configuration manager in a private application-data folder with one server towards the
// bench's MariaDB (replica status and the deadlock report switched on).
class Environment {
public:
    Environment(const char* serverName, int port) {
        char pattern[] = "/var/tmp/bench_collect_round.XXXXXX";
        if (!mkdtemp(pattern)) {
            m_problem = "mkdtemp failed";
            return;
        }
        m_root = pattern;
        setenv("QORVAL_APPDATA", m_root.c_str(), 1);
        m_cfg = std::make_unique<ConfigMgr>();
        m_cfg->InitPreferences();
        g_ConfigMgr = m_cfg.get();
        std::string data;
        {
            qxString path;
            m_cfg->GetDataPath(path);
            data = path.GetText();
        }
        const std::string dir = data + "/0001";
        std::filesystem::create_directories(dir);
        ConnectionDetails record;
        record.name.SetAs(serverName);
        record.directoryPath.SetAs(dir.c_str());
        record.is_capture = 1;
        record.capture_interval = 300;
        record.is_repl = 1;
        record.deadlockmonitor_status = 1;
        record.mysql.SetDirect();
        record.mysql.SetHost("127.0.0.1");
        record.mysql.SetPort(port);
        record.mysql.SetUser(collecttest::ThrowawayMariaDB::kUser);
        record.mysql.SetPassword(collecttest::ThrowawayMariaDB::kPassword);
        if (!ConfigList::CreateServerDatabases(dir.c_str(), record) || !InternalAddNewConnectionSave(record, 0, 1)) {
            m_problem = "could not write the server";
            return;
        }
        ConfigList::DestroyRecordRuntimeObjects(record);
        m_cfg->LoadConnections();
        if (!m_cfg->GetConnectionDetails(serverName, m_server)) m_problem = "the server did not load";
    }
    ~Environment() {
        g_ConfigMgr = nullptr;
        m_cfg.reset();
        qxSecretStore::UnloadKey();
        std::error_code ec;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
    }
    const std::string& Problem() const { return m_problem; }
    ConnectionDetails& Server() { return m_server; }

private:
    std::string m_problem;
    std::string m_root;
    std::unique_ptr<ConfigMgr> m_cfg;
    ConnectionDetails m_server;
};

// One round on a fresh connection; the CPU seconds it took, or -1.
double Round(PopulateMySQL& collector) {
    const double before = ThreadCpuSeconds();
    if (!collector.ConnectToMySQL(collector.GetConnection(), 1)) return -1;
    if (collector.Populate() != 1) return -1;
    return ThreadCpuSeconds() - before;
}

// The server's Uptime, or -1.
long long Uptime(qxMysql& mysql) {
    long long uptime = -1;
    if (mysql.Query("SHOW GLOBAL STATUS LIKE 'Uptime'") && mysql.StoreResult()) {
        if (mysql.FetchRow() && mysql.GetValue(1)) uptime = atoll(mysql.GetValue(1));
        mysql.FreeResult();
    }
    return uptime;
}

// Waits until the Uptime is past last (the wait is not part of a round's CPU); the new Uptime.
long long WaitForUptimeAfter(qxMysql& mysql, long long last) {
    for (;;) {
        const long long now = Uptime(mysql);
        if (now < 0 || now > last) return now;
        std::this_thread::sleep_for(50ms);
    }
}

// Autocommitted updates and inserts on the load table from a thread of its own until stopped.
class WriteLoad {
public:
    explicit WriteLoad(int port) : m_thread([this, port] { Run(port); }) {}
    ~WriteLoad() {
        m_stop.store(true);
        m_thread.join();
    }
    long Statements() const { return m_statements.load(); }

private:
    void Run(int port) {
        qxMysql mysql(nullptr, "load", 0);
        qxMysqlParams params;
        SetParams(params, port);
        if (!mysql.Connect(params)) return;
        long i = 0;
        char sql[256];
        while (!m_stop.load()) {
            const long id = i % 10000;
            snprintf(sql, sizeof sql,
                     "INSERT INTO qv_load.t VALUES (%ld, %ld, 'row %ld') ON DUPLICATE KEY UPDATE v = v + 1, s = 'again'",
                     id, i, i);
            if (!mysql.Query(sql)) break;
            mysql.FreeResult(mysql.StoreResult());
            if (i % 10 == 0 && mysql.Query("SELECT SUM(v) FROM qv_load.t WHERE id < 100")) mysql.FreeResult(mysql.StoreResult());
            ++i;
            m_statements.fetch_add(1);
        }
    }
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_statements{0};
    std::thread m_thread;
};

void SetScrapeCounters(benchmark::State& state, int port, double roundMs) {
    const double scrape = ExporterCpuMsPerScrape(port);
    state.counters["cpu_ms_per_round"] = roundMs;
    state.counters["exporter_cpu_ms_per_scrape"] = scrape;
    state.counters["ratio_to_scrape"] = scrape > 0 ? roundMs / scrape : -1;
}

void SteadyRounds(benchmark::State& state, bool busy) {
    std::string problem;
    collecttest::ThrowawayMariaDB* server = Server(problem);
    if (!server) {
        state.SkipWithError(problem.c_str());
        return;
    }
    Environment env(busy ? "busy" : "idle", server->Port());
    if (!env.Problem().empty()) {
        state.SkipWithError(env.Problem().c_str());
        return;
    }
    qxMysql watch(nullptr, "watch", 0);
    qxEvent stop;
    PopulateMySQL collector(env.Server());
    qxMysqlParams params;
    SetParams(params, server->Port());
    if (!watch.Connect(params) || !collector.CreateConfigTables(&stop)) {
        state.SkipWithError("no connection to the bench's MariaDB");
        return;
    }
    std::unique_ptr<WriteLoad> load;
    if (busy) load = std::make_unique<WriteLoad>(server->Port());
    long long uptime = Uptime(watch);
    for (int i = 0; i < 2; ++i) {  // warm-up: the file holds every metric
        uptime = WaitForUptimeAfter(watch, uptime);
        Round(collector);
    }
    double cpu = 0;
    long rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uptime = WaitForUptimeAfter(watch, uptime);
        state.ResumeTiming();
        const double used = Round(collector);
        if (used < 0) {
            state.SkipWithError("a round failed");
            break;
        }
        cpu += used;
        ++rounds;
    }
    if (load) state.counters["load_statements"] = static_cast<double>(load->Statements());
    load.reset();
    SetScrapeCounters(state, server->Port(), rounds ? cpu * 1000.0 / static_cast<double>(rounds) : 0);
}

void BM_SteadyRoundIdle(benchmark::State& state) { SteadyRounds(state, false); }
void BM_SteadyRoundBusy(benchmark::State& state) { SteadyRounds(state, true); }
BENCHMARK(BM_SteadyRoundIdle)->Iterations(EnvInt("QV_BENCH_ROUNDS", 30))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SteadyRoundBusy)->Iterations(EnvInt("QV_BENCH_ROUNDS", 30))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstRoundCpu(benchmark::State& state) {
    std::string problem;
    collecttest::ThrowawayMariaDB* server = Server(problem);
    if (!server) {
        state.SkipWithError(problem.c_str());
        return;
    }
    double cpu = 0;
    long rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Environment env("first", server->Port());
        if (!env.Problem().empty()) {
            state.SkipWithError(env.Problem().c_str());
            break;
        }
        qxEvent stop;
        PopulateMySQL collector(env.Server());
        if (!collector.CreateConfigTables(&stop)) {
            state.SkipWithError("no connection to the bench's MariaDB");
            break;
        }
        state.ResumeTiming();
        const double used = Round(collector);
        state.PauseTiming();
        if (used < 0) {
            state.SkipWithError("a round failed");
            break;
        }
        cpu += used;
        ++rounds;
        state.ResumeTiming();
    }
    SetScrapeCounters(state, server->Port(), rounds ? cpu * 1000.0 / static_cast<double>(rounds) : 0);
}
BENCHMARK(BM_FirstRoundCpu)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
