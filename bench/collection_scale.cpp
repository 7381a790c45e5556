// The collection service at scale: N servers added through ConfigMgr::Add, spread over MariaDB
// instances of the bench's own on loopback (one per M servers, max_connections raised), S of
// them also with the Linux system collector through the loopback sshd; HistoryMgr::Start, R
// rounds of the interval, then StopAll. Reports (counters, never a failure):
//   cpu_ms_per_round          process CPU (getrusage) per round, all servers together
//   cpu_ms_per_server_round   the same per server and round (MySQL and system threads together),
//                             all rounds, the first (every value stored) included
//   steady_cpu_ms_per_server_round  the same over the rounds after the first two intervals
//   threads_steady/_peak      threads of the process during the rounds (/proc/self/task)
//   threads_per_server        steady threads over the baseline, per server
//   rss_kib_per_server        RSS growth over the empty baseline, per server
//   mariadb_connections       Threads_connected of the first MariaDB instance during the rounds
//   stop_to_joined_ms         StopAll's duration (every thread signalled, cut and joined)
//   stack_kib                 the collection threads' stack size
// Knobs (environment): QV_BENCH_SERVERS (200), QV_BENCH_SYSTEM_SERVERS (20), QV_BENCH_INTERVAL
// (10 s), QV_BENCH_ROUNDS (20), QV_BENCH_SERVERS_PER_MARIADB (250). Needs mariadbd and the sshd test peer (tools/testenv/start);
// skipped without them.
#include "bench/bench_util.h"
#include "tests/common/buildpaths.h"
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>


#include "collect/historymgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxsecret.h"
#include "tests/collect/throwaway_mariadb.h"

namespace {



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

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

long RssKib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_CollectionScale(benchmark::State& state) {
    const int servers = EnvInt("QV_BENCH_SERVERS", 200);
    const int systemServers = EnvInt("QV_BENCH_SYSTEM_SERVERS", 20);
    const int interval = EnvInt("QV_BENCH_INTERVAL", 10);
    const int rounds = EnvInt("QV_BENCH_ROUNDS", 20);
    const int perInstance = std::max(1, EnvInt("QV_BENCH_SERVERS_PER_MARIADB", 250));
    std::map<std::string, std::string> peers = Peers();

    std::vector<std::unique_ptr<collecttest::ThrowawayMariaDB>> instances;
    for (int first = 0; first < servers; first += perInstance) {
        instances.push_back(std::make_unique<collecttest::ThrowawayMariaDB>());
        const std::string problem = instances.back()->Start({"--max-connections=" + std::to_string(perInstance * 2 + 50)});
        if (!problem.empty()) {
            state.SkipWithError(("no MariaDB of its own: " + problem).c_str());
            return;
        }
    }
    collecttest::ThrowawayMariaDB& mariadb = *instances.front();
    char pattern[] = "/var/tmp/bench_collection_scale.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string root = pattern;
    setenv("QORVAL_APPDATA", root.c_str(), 1);
    auto cfg = std::make_unique<ConfigMgr>();
    cfg->InitPreferences();
    g_ConfigMgr = cfg.get();

    const int baseThreads = ThreadCount();
    const long baseRss = RssKib();
    for (int i = 0; i < servers; ++i) {
        ConnectionDetails record;
        record.name.SetAs(("scale " + std::to_string(i)).c_str());
        record.is_capture = 1;
        record.capture_interval = interval;
        record.mysql.SetDirect();
        record.mysql.SetHost("127.0.0.1");
        record.mysql.SetPort(instances[static_cast<size_t>(i / perInstance)]->Port());
        record.mysql.SetUser(collecttest::ThrowawayMariaDB::kUser);
        record.mysql.SetPassword(collecttest::ThrowawayMariaDB::kPassword);
        if (i < systemServers && !peers["SSH_PORT"].empty()) {
            record.is_sshneeded = 1;
            record.server_os.SetAs("linux");
            record.host_system.SetAs("127.0.0.1");
            record.port_system = std::stoi(peers["SSH_PORT"]);
            record.system_connect_timeout = 10;
            record.authtype_system = 1;
            record.username_system.SetAs(peers["SSH_KEY_USER"].c_str());
            record.privatekey_system.SetAs(ReadAll(peers["SSH_RSA_KEY"]).c_str());
        }
        if (!cfg->Add(record)) {
            state.SkipWithError("ConfigMgr::Add failed");
            return;
        }
    }

    HistoryMgr history;
    int steady = 0, peak = 0;
    long rss = 0;
    std::string connections;
    double cpu = 0;
    double steadyCpu = 0;
    double stopMs = 0;
    const int settleRounds = rounds > 2 ? 2 : 0;
    for (auto _ : state) {
        const double cpuBefore = CpuSeconds();
        double cpuSettled = cpuBefore;
        history.Start();
        // The first rounds (every value stored, and their quick repeats) are over after two
        // intervals; the rest are steady rounds.
        for (int second = 0; second < rounds * interval; ++second) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const int threads = ThreadCount();
            if (threads > peak) peak = threads;
            steady = threads;
            if (second + 1 == settleRounds * interval) cpuSettled = CpuSeconds();
        }
        cpu = CpuSeconds() - cpuBefore;
        steadyCpu = CpuSeconds() - cpuSettled;
        rss = RssKib();
        mariadb.Sql("SHOW GLOBAL STATUS LIKE 'Threads_connected'", &connections);
        const auto stopStart = std::chrono::steady_clock::now();
        history.StopAll();
        stopMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopStart).count();
    }
    state.counters["servers"] = servers;
    state.counters["system_servers"] = systemServers;
    state.counters["cpu_ms_per_round"] = cpu * 1000.0 / rounds;
    state.counters["cpu_ms_per_server_round"] = cpu * 1000.0 / rounds / servers;
    state.counters["steady_cpu_ms_per_server_round"] = steadyCpu * 1000.0 / (rounds - settleRounds) / servers;
    state.counters["mariadb_instances"] = static_cast<double>(instances.size());
    state.counters["threads_steady"] = steady;
    state.counters["threads_peak"] = peak;
    state.counters["threads_per_server"] = static_cast<double>(steady - baseThreads) / servers;
    state.counters["rss_kib_per_server"] = static_cast<double>(rss - baseRss) / servers;
    const size_t tab = connections.find('\t');
    state.counters["mariadb_connections"] = tab == std::string::npos ? -1 : atof(connections.c_str() + tab + 1);
    state.counters["stop_to_joined_ms"] = stopMs;
    state.counters["live_after_stop"] = HistoryMgr::LiveThreadCount();
    state.counters["stack_kib"] = HistoryMgr::kThreadStackBytes / 1024;

    g_ConfigMgr = nullptr;
    cfg.reset();
    qxSecretStore::UnloadKey();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_CollectionScale)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
