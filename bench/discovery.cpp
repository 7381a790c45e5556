// The replica walk with 2,000 servers registered (is_capture 0, each under a host name): the
// starting server's process list on the MySQL-protocol stub names 3 replicas on loopback
// addresses where nothing listens, so every connect fails at once and the walk's own work is
// what is measured. Host names are answered by a counting resolver (no lookups leave the
// machine). Goals: at most 2,000 resolutions for the whole walk (each stored server's host at
// most once) and at most 1 s per walk.
// Counters "resolutions" (per walk) and "added" (servers the walk registered).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchservers.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "tests/common/buildpaths.h"
#include "tests/common/ports.h"

namespace fs = std::filesystem;

namespace {

constexpr int kServers = 2000;
std::atomic<long> g_resolutions{0};

// "srvNNNN.bench" resolves to a made-up address; nothing else resolves.
int CountingResolver(qxString& host, qxString& error) {
    ++g_resolutions;
    int n = 0;
    if (sscanf(host.GetText(), "srv%d.bench", &n) == 1) {
        char address[32];
        snprintf(address, sizeof address, "10.77.%d.%d", n / 256, n % 256);
        host.SetAs(address);
        return 1;
    }
    error.SetAs("unknown host");
    return 0;
}

struct Installation {
    std::string root;
    pid_t stub = -1;
    int stubPort = 0;

    Installation() {
        // Collection off; each server under its own host name.
        root = qvbench::MakeServerInstallation("qv_bench_discovery", kServers, "srv0.bench", "pw", "prod", [](int n) {
            char sql[128];
            snprintf(sql, sizeof sql,
                     "UPDATE server_names SET value = 'srv%04d.bench' WHERE id = 2;"
                     "UPDATE server_names SET value = '0' WHERE id = 4;",
                     n);
            return std::string(sql);
        });

        const std::string rules = root + "/rules.json";
        std::ofstream(rules) << "[{\"match\": \"SHOW FULL PROCESSLIST\", \"columns\": [\"Id\", \"Host\", \"Command\"], "
                                "\"rows\": [[1, \"127.0.8.1:4001\", \"Binlog Dump\"], [2, \"127.0.8.2:4002\", "
                                "\"Binlog Dump\"], [3, \"127.0.8.3:4003\", \"Binlog Dump\"]]}]";
        stubPort = qvtest::FreeLoopbackPort();
        int pipeFd[2];
        if (pipe(pipeFd) != 0) abort();
        stub = fork();
        if (stub == 0) {
            // The stub ends with the benchmark, which never frees its installation.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(pipeFd[1], 1);
            const std::string script = std::string(QV_SOURCE_DIR) + "/tools/testenv/mysql_stub.py";
            const std::string port = std::to_string(stubPort);
            execl("/usr/bin/python3", "python3", script.c_str(), "--port", port.c_str(), "--rules", rules.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeFd[1]);
        char buffer[64] = {0};
        if (read(pipeFd[0], buffer, sizeof buffer - 1) <= 0) abort();
        close(pipeFd[0]);
        ConnectionMgr::SetResolverForTest(CountingResolver);
    }
    ~Installation() {
        if (stub > 0) {
            kill(stub, SIGTERM);
            waitpid(stub, nullptr, 0);
        }
    }

    // Removes the servers a walk added, so that every walk finds the same list.
    void RemoveAdded() {
        for (const char* name : {"127.0.8.1", "127.0.8.2", "127.0.8.3"}) {
            ConnectionDetails record;
            if (!g_ConfigMgr->GetConnectionDetails(name, record)) continue;
            std::string directory = record.directoryPath.GetText();
            g_ConfigMgr->RemoveConnection(name);
            fs::remove_all(directory);
        }
    }
};

void BM_ReplicaWalk(benchmark::State& state) {
    static Installation* installation = new Installation();
    ConnectionDetails master;
    master.name.SetAs("start");
    master.tags.SetAs("prod");
    master.mysql.SetHost("127.0.0.1");
    master.mysql.SetPort(installation->stubPort);
    master.mysql.SetUser("monitor");
    master.mysql.SetPassword("pw");
    master.mysql.SetConnectTimeout(2);
    long resolutions = 0, added = 0, walks = 0;
    double elapsed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        installation->RemoveAdded();
        g_resolutions = 0;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        ConnectionMgr mgr(nullptr, 0);
        mgr.RegisterReplicationSlaves(master);
        elapsed += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        resolutions += g_resolutions.load();
        added += g_ConfigMgr->GetConnectionCount() - kServers;
        ++walks;
        state.ResumeTiming();
    }
    state.counters["resolutions"] = walks ? static_cast<double>(resolutions) / walks : 0;
    state.counters["added"] = walks ? static_cast<double>(added) / walks : 0;
    std::printf("replica walk over %d servers: %.0f ms per walk (goal <= 1000 ms), %.0f resolutions per walk (goal <= %d), "
                "%.0f replicas added\n",
                kServers, walks ? elapsed / walks : 0.0, walks ? static_cast<double>(resolutions) / walks : 0.0, kServers,
                walks ? static_cast<double>(added) / walks : 0.0);
}
BENCHMARK(BM_ReplicaWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
