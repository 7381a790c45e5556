// Throughput of a 64 MiB result set, fetched directly and through the SSH tunnel, from the
// MariaDB and OpenSSH test peers (tools/testenv/start; peers.env is read from $QV_TESTENV_DIR or
// <source>/build/testenv). One statement returns 64 rows of 1 MiB
// ("SELECT REPEAT('x', 1048576) FROM seq_1_to_64", sequence engine, with a default database).
// Rows are streamed (mysql_use_result), so the counter "max_wait_ms" is the longest single wait
// for one row. Goals: tunnelled >= 100 MiB/s and at least a third of the direct rate; no wait
// longer than 1 s. Without the peers every benchmark is skipped with the reason.
#include "tests/common/buildpaths.h"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "src/qxmysql.h"
#include "src/qxsshsession.h"
#include "src/qxutil.h"

namespace {

std::map<std::string, std::string> ReadPeers() {
    std::map<std::string, std::string> values;
    const char* dir = std::getenv("QV_TESTENV_DIR");
    std::string path = (dir && *dir) ? std::string(dir) : std::string(QV_SOURCE_DIR) + "/build/testenv";
    std::ifstream in(path + "/peers.env");
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

const std::map<std::string, std::string>& Peers() {
    static const std::map<std::string, std::string> peers = ReadPeers();
    return peers;
}

std::string Peer(const char* key) {
    auto it = Peers().find(key);
    return it == Peers().end() ? std::string() : it->second;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Host keys of this run go to a file of its own, not to the configuration directory.
struct KnownHosts {
    KnownHosts() {
        char dir[] = "/tmp/qv-bench-remote-XXXXXX";
        if (mkdtemp(dir)) {
            path = std::string(dir) + "/known_hosts";
            qxSshSession::SetKnownHostsPathForTest(path.c_str());
        }
    }
    ~KnownHosts() {
        if (path.empty()) return;
        qxSshSession::SetKnownHostsPathForTest(nullptr);
        std::remove(path.c_str());
        ::rmdir(path.substr(0, path.rfind('/')).c_str());
    }
    std::string path;
};

void Fetch(benchmark::State& state, bool tunnel) {
    if (Peer("MARIADB_PORT").empty() || (tunnel && Peer("SSH_PORT").empty())) {
        state.SkipWithError("test peers not running: tools/testenv/start");
        return;
    }
    static KnownHosts knownHosts;
    qxMysqlParams p;
    p.SetHost("127.0.0.1");
    p.SetPort(std::atoi(Peer("MARIADB_PORT").c_str()));
    p.SetUser(Peer("MARIADB_USER").c_str());
    p.SetPassword(Peer("MARIADB_PASSWORD").c_str());
    if (tunnel) {
        p.SetTunnel();
        qxSshParams* ssh = p.GetSshSettings();
        ssh->SetKeyAuth();
        ssh->SetHost("127.0.0.1");
        ssh->SetPort(std::atoi(Peer("SSH_PORT").c_str()));
        ssh->SetUser(Peer("SSH_KEY_USER").c_str());
        ssh->SetPrivateKey(FileText(Peer("SSH_RSA_KEY")).c_str());
    }
    qxMysql m(nullptr, "bench", 0);
    if (!m.Connect(p, 20, 0, 0, nullptr, 60) || !m.Execute("USE mysql")) {
        state.SkipWithError(m.GetErrorText());
        return;
    }

    const char sql[] = "SELECT REPEAT('x', 1048576) FROM seq_1_to_64";
    int64_t bytes = 0;
    double maxWait = 0;
    for (auto _ : state) {
        if (!m.Execute(sql)) {
            state.SkipWithError(m.GetErrorText());
            return;
        }
        MYSQL_RES* result = mysql_use_result(m.GetHandle());
        for (;;) {
            auto start = std::chrono::steady_clock::now();
            MYSQL_ROW row = mysql_fetch_row(result);
            double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (waited > maxWait) maxWait = waited;
            if (!row) break;
            unsigned long* lengths = mysql_fetch_lengths(result);
            bytes += static_cast<int64_t>(lengths[0]);
            benchmark::DoNotOptimize(row[0][lengths[0] - 1]);
        }
        if (mysql_errno(m.GetHandle()) != 0) {
            state.SkipWithError(mysql_error(m.GetHandle()));
            mysql_free_result(result);
            return;
        }
        mysql_free_result(result);
    }
    state.SetBytesProcessed(bytes);
    state.counters["max_wait_ms"] = maxWait;
}

void BM_FetchDirect(benchmark::State& state) { Fetch(state, false); }
void BM_FetchTunnel(benchmark::State& state) { Fetch(state, true); }

}  // namespace

BENCHMARK(BM_FetchDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FetchTunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
