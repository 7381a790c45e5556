// The collection service at scale, as the server runs it: the process set up as at start-up (the
// application with its script heaps, the default counters and alerts, the collection manager),
// then N servers added through the common add step of the server form and the JSON interface
// (ConnectionMgr::Add: notifier, cache evaluator, files, collection threads), each made from the
// interface's defaults and the stored defaults for new servers, sniffing as the interface
// chooses (performance_schema where it and the statements_digest consumer are on, else the
// process list). The servers are spread over MariaDB instances of the bench's own on loopback
// (one per M servers, performance_schema on, max_connections raised); S of them also with the
// Linux system collector through the loopback sshd. R intervals after the last add, then the
// stop. CPU and RSS are the whole process's.
// Reports (counters, never a failure):
//   add_cpu_ms_per_server         the add step, with the first rounds of the servers added early
//   first_cpu_ms_per_server       the adds and the first interval after them: every server's
//                                 first round (every value stored) and its first alert round
//   second_cpu_ms_per_server      the second interval (the quick repeats)
//   steady_median/_max/_mean_cpu_ms_per_server_round  the intervals after those two, each one
//                                 interval's CPU per server
//   threads_steady/_peak          threads of the process during the rounds (/proc/self/task)
//   threads_per_server            steady threads over the baseline, per server
//   rss_mib_per_server            RSS growth over the baseline (application set up, no server)
//   mariadb_connections           Threads_connected of the first MariaDB instance during the rounds
//   perfschema_sniffing           1 when the servers sniff by performance_schema
//   stop_to_joined_ms             the stop's duration (collection threads and alert rounds joined)
//   stack_kib                     the collection threads' stack size
//   steady_write_kib_per_server_round  bytes the process had written to the disk over the steady
//                                 intervals (write_bytes of /proc/self/io), per server-round
//   steady_fdatasync_per_server_round  fdatasync and fsync calls of the process over the steady
//                                 intervals, per server-round
//   wal_mib / data_mib            the servers' files at the end of the rounds, before the stop
//                                 (sizes from stat): every -wal file, and the stores themselves
//   wal_max_kib                   the largest -wal file at that moment
// Knobs (environment): QV_BENCH_SERVERS (200), QV_BENCH_SYSTEM_SERVERS (20), QV_BENCH_INTERVAL
// (60 s), QV_BENCH_ROUNDS (5 intervals after the adds, at least 3), QV_BENCH_SERVERS_PER_MARIADB
// (250). Needs mariadbd and the sshd test peer (tools/testenv/start); skipped without them.
// bench/server_scale.sh measures the built program itself through its JSON interface.
#include "bench/bench_util.h"
#include "bench/benchprocess.h"
#include "tests/common/buildpaths.h"
#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "alerts/eventmgr.h"
#include "alerts/prefmgr.h"
#include "collect/historymgr.h"
#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "reports/qorvalapi.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxsecret.h"
#include "tests/collect/throwaway_mariadb.h"

// Every fdatasync and fsync of the process (SQLite's syncs among them) counted on the way to
// libc's.
namespace {
std::atomic<long> g_syncCalls{0};
}
extern "C" int fdatasync(int fd) {
    static auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    g_syncCalls.fetch_add(1, std::memory_order_relaxed);
    return next(fd);
}
extern "C" int fsync(int fd) {
    static auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    g_syncCalls.fetch_add(1, std::memory_order_relaxed);
    return next(fd);
}

namespace {

namespace fs = std::filesystem;

// write_bytes of /proc/self/io: what the process made the kernel write to the disk.
long long WriteBytes() {
    std::ifstream in("/proc/self/io");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("write_bytes:", 0) == 0) return atoll(line.c_str() + 12);
    return 0;
}

// Sizes of the files under the directory (stat only: the stores are open): the -wal files and
// the stores beside them (not -shm, -journal, logs).
struct DiskUse {
    double walBytes = 0, dataBytes = 0, walMax = 0;
};
DiskUse MeasureDisk(const std::string& dir) {
    DiskUse use;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st;
        if (stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto endsWith = [&](const char* tail) {
            const size_t n = strlen(tail);
            return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
        };
        if (endsWith(".data-wal")) {
            use.walBytes += static_cast<double>(st.st_size);
            use.walMax = std::max(use.walMax, static_cast<double>(st.st_size));
        } else if (endsWith(".data")) {
            use.dataBytes += static_cast<double>(st.st_size);
        }
    }
    return use;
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

// The sniffing the JSON interface chooses for a new server without "_enablesniffer": by
// performance_schema when it and the statements_digest consumer are on, else by the process list.
int InterfaceSniffingMode(const ConnectionDetails& record) {
    qxMysqlParams params;
    record.mysql.CopyTo(params);
    qxMysql mysql(nullptr, record.name.GetText(), 0);
    if (!mysql.Connect(params, 10)) return 1;
    qxString message;
    return ConnectionMgr::IsPerfSchemaOn(mysql, message) && ConnectionMgr::IsDigestConsumerEnabled(mysql, message) ? 2
                                                                                                                  : 1;
}

// The process as the server sets it up before it lists servers, with the history manager
// whose threads collect; the whole of it torn down in the server's order at the end.
struct Process {
    benchprocess::Process base{"bench_collection_scale"};
    std::string problem = base.problem;
    std::unique_ptr<HistoryMgr> history;

    Process() {
        if (!problem.empty()) return;
        history = std::make_unique<HistoryMgr>();
        g_HistoryMgr = history.get();
        history->Start();
    }
    ~Process() {
        if (history) history->StopAll();
        EventMgr::StopAllRounds(60000);
        g_HistoryMgr = nullptr;
        history.reset();
    }
};

double Median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_CollectionScale(benchmark::State& state) {
    const int servers = EnvInt("QV_BENCH_SERVERS", 200);
    const int systemServers = EnvInt("QV_BENCH_SYSTEM_SERVERS", 20);
    const int interval = EnvInt("QV_BENCH_INTERVAL", 60);
    const int rounds = std::max(3, EnvInt("QV_BENCH_ROUNDS", 5));
    const int perInstance = std::max(1, EnvInt("QV_BENCH_SERVERS_PER_MARIADB", 250));
    std::map<std::string, std::string> peers = ReadPeers();

    std::vector<std::unique_ptr<collecttest::ThrowawayMariaDB>> instances;
    for (int first = 0; first < servers; first += perInstance) {
        instances.push_back(std::make_unique<collecttest::ThrowawayMariaDB>());
        const std::string problem = instances.back()->Start(
            {"--max-connections=" + std::to_string(perInstance * 4 + 50), "--performance-schema=ON",
             "--performance-schema-consumer-events-statements-current=ON",
             "--performance-schema-consumer-events-statements-history-long=ON"});
        if (!problem.empty()) {
            state.SkipWithError(("no MariaDB of its own: " + problem).c_str());
            return;
        }
    }
    collecttest::ThrowawayMariaDB& mariadb = *instances.front();
    Process process;
    if (!process.problem.empty()) {
        state.SkipWithError(process.problem.c_str());
        return;
    }

    // A server as the JSON interface makes it from addserver with a name, the MySQL endpoint
    // and the interval (and, for the first S, the Linux host login).
    int sniffing = -1;
    auto makeServer = [&](int i, ConnectionDetails& record) {
        QorvalAPI::SetServerDefaults(record);
        PrefMgr::ApplyServerDefaults(record);
        record.name.SetAs(("scale " + std::to_string(i)).c_str());
        record.capture_interval = interval;
        record.mysql.SetDirect();
        record.mysql.SetHost("127.0.0.1");
        record.mysql.SetPort(instances[static_cast<size_t>(i / perInstance)]->Port());
        record.mysql.SetUser(collecttest::ThrowawayMariaDB::kUser);
        record.mysql.SetPassword(collecttest::ThrowawayMariaDB::kPassword);
        if (sniffing < 0) sniffing = InterfaceSniffingMode(record);
        record.sniffer.sniffer_is_processlist = sniffing;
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
    };

    using Clock = std::chrono::steady_clock;
    int steady = 0, peak = 0;
    long rss = 0;
    std::string connections;
    double addCpu = 0, firstCpu = 0, secondCpu = 0, stopMs = 0;
    std::vector<double> steadyRounds;
    long long steadyWrite = -1;
    long steadySyncs = -1;
    long long writeMark = 0;
    long syncMark = 0;
    DiskUse disk;
    const int baseThreads = ThreadCount();
    const long baseRss = RssKib();
    for (auto _ : state) {
        const double cpuStart = CpuSeconds();
        for (int i = 0; i < servers; ++i) {
            ConnectionDetails record;
            makeServer(i, record);
            std::lock_guard<std::mutex> serialised(ConnectionMgr::ChangeLock());
            ConnectionMgr adder(nullptr, 0);
            if (!adder.Add(record)) {
                state.SkipWithError("ConnectionMgr::Add failed");
                return;
            }
        }
        const double cpuAdded = CpuSeconds();
        addCpu = cpuAdded - cpuStart;
        // Intervals counted from the last add; the threads read every second.
        const auto added = Clock::now();
        double mark = cpuAdded;
        for (int k = 0; k < rounds; ++k) {
            for (int second = 1; second <= interval; ++second) {
                std::this_thread::sleep_until(added + std::chrono::seconds(k * interval + second));
                const int threads = ThreadCount();
                peak = std::max(peak, threads);
                if (k >= 2) steady = threads;
            }
            const double now = CpuSeconds();
            if (k == 0) firstCpu = now - cpuStart;
            else if (k == 1) secondCpu = now - mark;
            else steadyRounds.push_back((now - mark) * 1000.0 / servers);
            mark = now;
            if (k == 1) {
                writeMark = WriteBytes();
                syncMark = g_syncCalls.load();
            }
        }
        steadyWrite = WriteBytes() - writeMark;
        steadySyncs = g_syncCalls.load() - syncMark;
        disk = MeasureDisk(process.base.root);
        rss = RssKib();
        mariadb.Sql("SHOW GLOBAL STATUS LIKE 'Threads_connected'", &connections);
        const auto stopStart = Clock::now();
        process.history->StopAll();
        EventMgr::StopAllRounds(60000);
        stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count();
    }
    double mean = 0;
    for (double v : steadyRounds) mean += v;
    mean = steadyRounds.empty() ? -1 : mean / static_cast<double>(steadyRounds.size());
    state.counters["servers"] = servers;
    state.counters["system_servers"] = std::min(servers, peers["SSH_PORT"].empty() ? 0 : systemServers);
    state.counters["interval_s"] = interval;
    state.counters["perfschema_sniffing"] = sniffing == 2 ? 1 : 0;
    state.counters["add_cpu_ms_per_server"] = addCpu * 1000.0 / servers;
    state.counters["first_cpu_ms_per_server"] = firstCpu * 1000.0 / servers;
    state.counters["second_cpu_ms_per_server"] = secondCpu * 1000.0 / servers;
    state.counters["steady_median_cpu_ms_per_server_round"] = Median(steadyRounds);
    state.counters["steady_max_cpu_ms_per_server_round"] =
        steadyRounds.empty() ? -1 : *std::max_element(steadyRounds.begin(), steadyRounds.end());
    state.counters["steady_mean_cpu_ms_per_server_round"] = mean;
    state.counters["mariadb_instances"] = static_cast<double>(instances.size());
    state.counters["threads_steady"] = steady;
    state.counters["threads_peak"] = peak;
    state.counters["threads_per_server"] = static_cast<double>(steady - baseThreads) / servers;
    state.counters["rss_mib_per_server"] = static_cast<double>(rss - baseRss) / 1024.0 / servers;
    const size_t tab = connections.find('\t');
    state.counters["mariadb_connections"] = tab == std::string::npos ? -1 : atof(connections.c_str() + tab + 1);
    state.counters["stop_to_joined_ms"] = stopMs;
    state.counters["live_after_stop"] = HistoryMgr::LiveThreadCount();
    state.counters["stack_kib"] = HistoryMgr::kThreadStackBytes / 1024;
    const double steadyServerRounds = static_cast<double>(servers) * static_cast<double>(rounds - 2);
    state.counters["steady_write_kib_per_server_round"] = static_cast<double>(steadyWrite) / 1024.0 / steadyServerRounds;
    state.counters["steady_fdatasync_per_server_round"] = static_cast<double>(steadySyncs) / steadyServerRounds;
    state.counters["wal_mib"] = disk.walBytes / 1048576.0;
    state.counters["wal_max_kib"] = disk.walMax / 1024.0;
    state.counters["data_mib"] = disk.dataBytes / 1048576.0;
}
BENCHMARK(BM_CollectionScale)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
