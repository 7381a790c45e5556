// CPU time of this process (getrusage) for one MySQL collection round against the test MariaDB,
// from connect to commit: a fresh connection, then status, variables, security, binary-log
// status, plugins, InnoDB status with the deadlock parse, replica status and the store into
// mysql.data. Counter "cpu_ms_per_round":
//   BM_RoundCpu:       averaged over 200 rounds after a warm-up.
//   BM_FirstRoundCpu:  a first round on an empty file (every value stored).
// bench/collect_exporter_cpu.sh runs Debian's prometheus-mysqld-exporter against the same server
// and prints the exporter's CPU per scrape beside these figures (goal: a round at most a third
// of one scrape). Needs the MariaDB test peer (tools/testenv/start); skipped without it.
#include "tests/common/buildpaths.h"
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "collect/populatemysql.h"
#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "service/configmgr.h"
#include "src/qxsecret.h"

namespace {

double CpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::map<std::string, std::string> Peers() {
    const char* env = getenv("QV_TESTENV_DIR");
    std::string dir = env && *env ? env : std::string(QV_SOURCE_DIR) + "/build/testenv";
    std::map<std::string, std::string> values;
    std::ifstream in(dir + "/peers.env");
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (!line.empty() && line[0] != '#' && eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// A configuration manager in a private application-data folder with one server towards the
// test MariaDB (replica status and the deadlock report switched on).
class Environment {
public:
    explicit Environment(const char* serverName) {
        std::map<std::string, std::string> peers = Peers();
        if (peers["MARIADB_PORT"].empty()) {
            m_problem = "the MariaDB test peer is not running (tools/testenv/start)";
            return;
        }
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
        record.mysql.SetPort(std::stoi(peers["MARIADB_PORT"]));
        record.mysql.SetUser(peers["MARIADB_USER"].c_str());
        record.mysql.SetPassword(peers["MARIADB_PASSWORD"].c_str());
        if (!ConfigList::CreateServerDatabases(dir.c_str(), record) || !InternalAddNewConnectionSave(record, 0, 1)) {
            m_problem = "could not write the server";
            return;
        }
        ConfigList::DestroyRecordRuntimeObjects(record);
        m_cfg->LoadConnections();
        if (!m_cfg->GetConnectionDetails(serverName, m_server)) m_problem = "the server did not load";
        m_mysqlData = dir + "/mysql.data";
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
    const std::string& MysqlData() const { return m_mysqlData; }

private:
    std::string m_problem;
    std::string m_root;
    std::string m_mysqlData;
    std::unique_ptr<ConfigMgr> m_cfg;
    ConnectionDetails m_server;
};

// One round on a fresh connection; the CPU seconds it took, or -1.
double Round(PopulateMySQL& collector) {
    const double before = CpuSeconds();
    if (!collector.ConnectToMySQL(collector.GetConnection(), 1)) return -1;
    if (collector.Populate() != 1) return -1;
    return CpuSeconds() - before;
}

void BM_RoundCpu(benchmark::State& state) {
    Environment env("round");
    if (!env.Problem().empty()) {
        state.SkipWithError(env.Problem().c_str());
        return;
    }
    qxEvent stop;
    PopulateMySQL collector(env.Server());
    if (!collector.CreateConfigTables(&stop)) {
        state.SkipWithError("no connection to the test MariaDB");
        return;
    }
    for (int i = 0; i < 5; ++i) Round(collector);  // warm-up: the file holds every metric
    double cpu = 0;
    long rounds = 0;
    for (auto _ : state) {
        const double used = Round(collector);
        if (used < 0) {
            state.SkipWithError("a round failed");
            break;
        }
        cpu += used;
        ++rounds;
    }
    state.counters["cpu_ms_per_round"] = rounds ? cpu * 1000.0 / static_cast<double>(rounds) : 0;
}
BENCHMARK(BM_RoundCpu)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstRoundCpu(benchmark::State& state) {
    double cpu = 0;
    long rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Environment env("first");
        if (!env.Problem().empty()) {
            state.SkipWithError(env.Problem().c_str());
            break;
        }
        qxEvent stop;
        PopulateMySQL collector(env.Server());
        if (!collector.CreateConfigTables(&stop)) {
            state.SkipWithError("no connection to the test MariaDB");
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
    state.counters["cpu_ms_per_round"] = rounds ? cpu * 1000.0 / static_cast<double>(rounds) : 0;
}
BENCHMARK(BM_FirstRoundCpu)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
