// Whole notifier rounds of a server collected from the test MariaDB (read only), with the
// default counters: both evaluation workers on the alert pool, the events update on the
// workers' kept connections, the event counts and the senders (no channel configured).
//   BM_OneRound:        cpu_ms_per_round of the process over one round after warm-up.
//                       Goal: 12 ms or less.
//   BM_OneRoundAfterCollection: as BM_OneRound with a collection of the test MariaDB before
//                       each round (not timed), as a steady server's rounds go;
//                       counters_run_per_round and counters_kept_per_round count the counters
//                       whose statement ran and those whose kept result was reused, kept_bytes
//                       what the server's kept results hold.
//   QV_BENCH_KEEP=0 turns the kept results off (every counter runs in every round).
//   BM_OneRoundBothModesAlerting: the same with 100 counters of each mode alerting every round
//                       (both modes write events.data).
//   BM_ManyServers:     QV_BENCH_SERVERS (200) servers' rounds started together (copies of the
//                       collected server) on QV_BENCH_CORES (2) cores (the threads' affinity);
//                       rounds_per_second, heap_wait_ms_per_round (time the workers waited for
//                       an alert-pool heap another thread held), the pool's heaps and the cores.
// Needs the test MariaDB (tools/testenv); skipped without it.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "alerts/eventmgr.h"
#include "bench/bench_util.h"
#include "bench/benchprocess.h"
#include "collect/populatemysql.h"
#include "counters/countermgr.h"
#include "counters/resolvemgr.h"
#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"

namespace {

namespace fs = std::filesystem;

struct Environment {
    benchprocess::Process base{"bench_alerts_round"};
    std::string problem;
    int servers = 0;

    std::string ConfigDir() const { return base.ConfigDir(); }
    std::string ServerDir(int i) const {
        char id[16];
        snprintf(id, sizeof(id), "%04d", i);
        return ConfigDir() + "/data/" + id;
    }

    // Lists count servers (db1 ...) collecting the test MariaDB; db1 collects twice and the
    // others get copies of its files.
    Environment(int count) {
        const std::string port = qvtest::Peer("MARIADB_PORT");
        if (port.empty()) {
            problem = "the test MariaDB is not running (tools/testenv/start)";
            return;
        }
        if (!base.problem.empty()) {
            problem = base.problem;
            return;
        }
        for (int i = 1; i <= count; ++i) {
            const std::string dir = ServerDir(i);
            fs::create_directories(dir);
            ConnectionDetails record;
            record.name.SetAs(("db" + std::to_string(i)).c_str());
            record.directoryPath.SetAs(dir.c_str());
            record.is_capture = 1;
            record.capture_interval = 5;
            record.is_sendmail = 1;
            record.notify_back_up = 1;
            record.notify_down_count = 1;
            record.mysql.SetDirect();
            record.mysql.SetHost("127.0.0.1");
            record.mysql.SetPort(std::stoi(port));
            record.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
            record.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
            if (!ConfigList::CreateServerDatabases(dir.c_str(), record) || !InternalAddNewConnectionSave(record, 0, 1)) {
                problem = "a server could not be written";
                return;
            }
            ConfigList::DestroyRecordRuntimeObjects(record);
        }
        if (!g_ConfigMgr->LoadConnections()) {
            problem = "LoadConnections failed";
            return;
        }
        ConnectionDetails db1;
        g_ConfigMgr->GetConnectionDetails("db1", db1);
        {
            PopulateMySQL collector(db1);
            qxEvent stop;
            if (!collector.CreateConfigTables(&stop) || !collector.Populate()) {
                problem = "db1 could not be collected";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            collector.Populate();
        }
        for (int i = 2; i <= count; ++i)
            for (const char* file : {"mysql.data", "system.data"})
                if (fs::exists(ServerDir(1) + "/" + file))
                    fs::copy_file(ServerDir(1) + "/" + file, ServerDir(i) + "/" + file,
                                  fs::copy_options::overwrite_existing);
        servers = count;
    }
    EventMgr* Notifier(int i) {
        ConnectionDetails record;
        g_ConfigMgr->GetConnectionDetails(("db" + std::to_string(i)).c_str(), record);
        return record.eventMgr;
    }
    uint64_t HeapWaitNs() const {
        uint64_t total = 0;
        for (int i = 0; i < base.app->GetJSRuntimesPerPool(); ++i)
            if (qxJSRuntime* heap = base.app->GetAlertJSRuntime(i)) total += heap->GetRequestWaitNs();
        return total;
    }
};

void KeepFromEnvironment() { EventMgr::SetKeepResults(EnvInt("QV_BENCH_KEEP", 1) != 0); }

void BM_OneRound(benchmark::State& state) {
    KeepFromEnvironment();
    Environment env(1);
    if (!env.problem.empty()) {
        state.SkipWithError(env.problem.c_str());
        return;
    }
    EventMgr* notifier = env.Notifier(1);
    for (int i = 0; i < 3; ++i) {
        notifier->Start();
        notifier->WaitForRound(60000);
    }
    double cpu = 0;
    const uint64_t opensBefore = ResolveMgr::GetStoreOpensForTest();
    for (auto _ : state) {
        const double before = CpuSeconds();
        if (notifier->Start() != 1 || !notifier->WaitForRound(60000)) state.SkipWithError("the round failed");
        cpu += CpuSeconds() - before;
    }
    state.counters["cpu_ms_per_round"] = cpu * 1000 / static_cast<double>(state.iterations());
    state.counters["store_opens_per_round"] = static_cast<double>(ResolveMgr::GetStoreOpensForTest() - opensBefore) /
                                              static_cast<double>(state.iterations());
    state.counters["round_threads"] = EventMgr::RoundPoolThreadsForTest();
    state.counters["goal_ms"] = 12;
}
BENCHMARK(BM_OneRound)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_OneRoundAfterCollection(benchmark::State& state) {
    KeepFromEnvironment();
    Environment env(1);
    if (!env.problem.empty()) {
        state.SkipWithError(env.problem.c_str());
        return;
    }
    ConnectionDetails db1;
    g_ConfigMgr->GetConnectionDetails("db1", db1);
    PopulateMySQL collector(db1);
    qxEvent stop;
    collector.CreateConfigTables(&stop);
    EventMgr* notifier = env.Notifier(1);
    auto collect = [&] {
        // A collection a second after the last, as the rounds name their rows by the second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
        collector.Populate();
    };
    for (int i = 0; i < 3; ++i) {
        collect();
        notifier->Start();
        notifier->WaitForRound(60000);
    }
    double cpu = 0;
    uint64_t run0, kept0, run1, kept1;
    EventMgr::GetCounterRunsForTest(run0, kept0);
    for (auto _ : state) {
        state.PauseTiming();
        collect();
        state.ResumeTiming();
        const double before = CpuSeconds();
        if (notifier->Start() != 1 || !notifier->WaitForRound(60000)) state.SkipWithError("the round failed");
        cpu += CpuSeconds() - before;
    }
    EventMgr::GetCounterRunsForTest(run1, kept1);
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_round"] = cpu * 1000 / n;
    state.counters["counters_run_per_round"] = static_cast<double>(run1 - run0) / n;
    state.counters["counters_kept_per_round"] = static_cast<double>(kept1 - kept0) / n;
    state.counters["keep"] = EventMgr::GetKeepResults() ? 1 : 0;
    state.counters["kept_bytes"] = static_cast<double>(notifier->KeptResultsBytesForTest());
}
BENCHMARK(BM_OneRoundAfterCollection)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// A steady round in which both modes write: 100 counters of each mode stay Critical, so every
// round counts each of them on (fdatasync of events.data per round: strace -c -f -e
// trace=fdatasync on the process).
void BM_OneRoundBothModesAlerting(benchmark::State& state) {
    Environment env(1);
    if (!env.problem.empty()) {
        state.SkipWithError(env.problem.c_str());
        return;
    }
    CounterMgr::SetEvaluationScriptForTest(
        "_ALL_COUNTERS = []; for (var i = 1; i <= 100; i++) {"
        "_ALL_COUNTERS.push({GID:'900', CID:String(i), Group:'Now', Name:'n' + i, Value:'9', AlertCondition:'Critical'});"
        "_ALL_COUNTERS.push({GID:'901', CID:String(i), Group:'Delta', Name:'d' + i, Value:'9', "
        "AlertCondition:'Critical', Uptime:'300'}); }",
        "all");
    EventMgr* notifier = env.Notifier(1);
    for (int i = 0; i < 3; ++i) {
        notifier->Start();
        notifier->WaitForRound(60000);
    }
    double cpu = 0;
    for (auto _ : state) {
        const double before = CpuSeconds();
        if (notifier->Start() != 1 || !notifier->WaitForRound(60000)) state.SkipWithError("the round failed");
        cpu += CpuSeconds() - before;
    }
    CounterMgr::SetEvaluationScriptForTest(nullptr, nullptr);
    state.counters["cpu_ms_per_round"] = cpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OneRoundBothModesAlerting)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_ManyServers(benchmark::State& state) {
    const int count = EnvInt("QV_BENCH_SERVERS", 200);
    Environment env(count);
    if (!env.problem.empty()) {
        state.SkipWithError(env.problem.c_str());
        return;
    }
    std::vector<EventMgr*> notifiers;
    for (int i = 1; i <= count; ++i) notifiers.push_back(env.Notifier(i));
    // The round and worker threads inherit the starting thread's cores.
    cpu_set_t saved, cores;
    sched_getaffinity(0, sizeof(saved), &saved);
    CPU_ZERO(&cores);
    const int wanted = EnvInt("QV_BENCH_CORES", 2);
    int used = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && used < wanted; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &cores);
            ++used;
        }
    sched_setaffinity(0, sizeof(cores), &cores);
    auto all = [&] {
        for (EventMgr* n : notifiers) n->Start();
        for (EventMgr* n : notifiers) n->WaitForRound(600000);
    };
    all();  // warm-up
    double seconds = 0;
    uint64_t waited = 0;
    for (auto _ : state) {
        const uint64_t waitBefore = env.HeapWaitNs();
        const auto start = std::chrono::steady_clock::now();
        all();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        waited += env.HeapWaitNs() - waitBefore;
    }
    sched_setaffinity(0, sizeof(saved), &saved);
    const double rounds = static_cast<double>(state.iterations()) * count;
    state.counters["rounds_per_second"] = rounds / seconds;
    state.counters["heap_wait_ms_per_round"] = static_cast<double>(waited) / 1e6 / rounds;
    state.counters["alert_heaps"] = env.base.app->GetJSRuntimesPerPool();
    state.counters["cores"] = used;
}
BENCHMARK(BM_ManyServers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
