// The system collector's cloud cycle: 200 RDS servers with 10 CloudWatch names each against the
// cloud stand-in of tools/testenv on loopback, one cycle per server from 8 threads. Counters:
//   cpu_ms_per_metric   CPU of the collecting threads per stored metric name (this process
//                       only, RUSAGE_THREAD around each cycle; goal <= 1 ms) in each server's
//                       first cycle; cpu_ms_per_metric_next_cycle in the cycle after it, over
//                       the connection the first one left open
//   commits_per_cycle   commits of the cycles' files per cycle (SQLite commit hook; goal
//                       exactly 1), commits_per_cycle_max the most any one cycle made
//   wall_ms_per_cycle   wall time of one cycle, averaged (first and next)
// BM_GoogleTokenRequests: token requests the stand-in saw over 10 Google cycles of one server
// (goal 1: the token is kept between cycles).
// Knobs: QV_BENCH_CLOUD_SERVERS (200), QV_BENCH_CLOUD_NAMES (10), QV_BENCH_CLOUD_THREADS (8).
// Needs the cloud stand-in (tools/testenv/start); skipped without it.
#include "bench/bench_util.h"
#include "tests/common/buildpaths.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "collect/populatesystem.h"
#include "collect/udomgr.h"
#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxgcsclient.h"
#include "src/qxlogger.h"
#include "src/qxthread.h"
#include "tests/common/scopedenv.h"
#include "tests/common/tempdir.h"
#include "tests/src/cloud_test_util.h"

namespace {



// Returning 0 lets the commit go ahead; SQLite turns it into a rollback on any other value. The
// hook's context pointer is the counter of one server.
int CountCommit(void* count) {
    static_cast<std::atomic<int>*>(count)->fetch_add(1);
    return 0;
}

// A configuration directory whose INI points the cloud endpoints at the stand-in (Google under
// the test name), with a ConfigMgr and main log of its own.
struct BenchEnv {
    // Declared first so that it is destroyed last, after the log and the ConfigMgr whose files lie
    // under it.
    qvtest::TempDir root{"qv-cloudbench"};
    qvtest::ScopedEnv appData;
    std::unique_ptr<qxLogger> log;
    std::unique_ptr<ConfigMgr> cfg;
    std::string name = qvtest::UniqueName("cloudbench");

    std::string Dir() const { return root.path + "/Drevon/Qorval"; }
    // The environment variable, the folders, the program path and the INI must be in place before
    // InitPreferences. False means that the INI could not be written or the preferences did not
    // load; the caller then skips the benchmark.
    bool Start() {
        appData.Set("QORVAL_APPDATA", root.path.c_str());
        std::filesystem::create_directories(Dir() + "/data");
        std::filesystem::create_directories(root.path + "/bin");
        PathMgr::SetExePathForTest((root.path + "/bin/qorval").c_str());
        const std::string base = cloudtest::BaseUrl(name);
        if (!qvtest::WriteFileAtomic(Dir() + "/Qorval.ini",
                                     "[GENERAL]\nOutbound_ca_file=" + qvtest::Peer("CA_CERT") +
                                         "\nAws_monitoring_host=" + cloudtest::Origin() + "\nGcp_token_url=" + base +
                                         "/token\nGcp_monitoring_url=" + base + "\n"))
            return false;
        log.reset(new qxLogger("8.9.7"));
        log->SetPath((Dir() + "/Qorval.log").c_str());
        // The globals only borrow these objects; log and cfg own them, so the destructor has to
        // clear both pointers.
        g_MainLog = log.get();
        cfg.reset(new ConfigMgr());
        g_ConfigMgr = cfg.get();
        UdoMgr::CreateInstance();
        return cfg->InitPreferences() == 1;
    }
    // g_ConfigMgr is cleared before its object is destroyed, while g_MainLog stays set until the
    // ConfigMgr is gone. The log object itself is freed after this body, with the other members.
    ~BenchEnv() {
        UdoMgr::SetCloudObjectsForTest("");
        g_ConfigMgr = nullptr;
        cfg.reset();
        g_MainLog = nullptr;
        PathMgr::SetExePathForTest(nullptr);
    }
    // A server directory with its files; the record is the collector's.
    bool AddServer(int index, ConnectionDetails& record) {
        // Four digits at least: index 1 gives the folder "0001". Fields special to the provider
        // must be filled in by the caller beforehand, because the databases are created from the
        // record as it stands at the end of this method.
        char id[16];
        snprintf(id, sizeof id, "%04d", index);
        const std::string dir = Dir() + "/data/" + id;
        std::filesystem::create_directories(dir);
        record.name.SetAs(("cloud-" + std::to_string(index)).c_str());
        record.directoryPath.SetAs(dir.c_str());
        record.is_capture = 1;
        record.is_sshneeded = 1;
        record.capture_interval = 60;
        return ConfigList::CreateServerDatabases(dir.c_str(), record) == 1;
    }
};

void BM_RdsCycles(benchmark::State& state) {
    const std::string problem = cloudtest::CloudProblem();
    if (!problem.empty()) {
        state.SkipWithError(("no cloud stand-in: " + problem).c_str());
        return;
    }
    const int servers = EnvInt("QV_BENCH_CLOUD_SERVERS", 200);
    const int names = EnvInt("QV_BENCH_CLOUD_NAMES", 10);
    const int threads = EnvInt("QV_BENCH_CLOUD_THREADS", 8);
    BenchEnv env;
    if (!env.Start()) {
        state.SkipWithError("the configuration could not be made");
        return;
    }
    Json::Value rules(Json::arrayValue);
    std::string objects = R"({"aws": [)";
    for (int i = 0; i < names; ++i) {
        const std::string metric = "BenchMetric" + std::to_string(i);
        objects += (i ? "," : "") + std::string(R"({"name": ")") + metric + "\"}";
        rules.append(cloudtest::CloudWatchRule(metric, std::to_string(i * 1.5), "Percent"));
    }
    UdoMgr::SetCloudObjectsForTest((objects + "]}").c_str());
    cloudtest::SetRules(env.name, rules);

    // Held by pointer so that a record keeps its address while the vector grows; the collector is
    // constructed from the record before both are moved in.
    std::vector<std::unique_ptr<ConnectionDetails>> records;
    std::vector<std::unique_ptr<PopulateSystem>> collectors;
    qxEvent stop;
    // Sized once, since atomics cannot be moved: the commit hooks keep the addresses of these
    // elements.
    std::vector<std::atomic<int>> commits(static_cast<size_t>(servers));
    for (int i = 0; i < servers; ++i) {
        auto record = std::make_unique<ConnectionDetails>();
        record->is_rds = 1;
        record->server_os.SetAs("rds");
        // All servers share this identifier, so the one set of rules serves every one of them.
        record->aws.aws_dbidentifier.SetAs(env.name.c_str());
        record->aws.aws_region.SetAs("us-east-1");
        record->aws.aws_access_key.SetAs(qvtest::Peer("CLOUD_AWS_ACCESS_KEY").c_str());
        record->aws.aws_secret_key.SetAs(qvtest::Peer("CLOUD_AWS_SECRET").c_str());
        if (!env.AddServer(i + 1, *record)) {
            state.SkipWithError("a server's files could not be made");
            return;
        }
        auto collector = std::make_unique<PopulateSystem>(*record);
        collector->CreateConfigTables(&stop);
        qxString path;
        path.Sprintf("%s/system.data", record->directoryPath.GetText());
        collector->OpenSnapshotDB(path);
        // A commit hook belongs to one SQLite connection, so it can be set only after the snapshot
        // file is open. Commits made while the tables were created are not counted.
        sqlite3_commit_hook(collector->GetHandle().GetHandle(), &CountCommit, &commits[static_cast<size_t>(i)]);
        records.push_back(std::move(record));
        collectors.push_back(std::move(collector));
    }

    // Each server's first cycle (a new connection to the provider), then a second one (the
    // connection kept from the first).
    double cpu[2] = {0, 0}, wall[2] = {0, 0};
    int failed = 0;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            // Restarts at 0 in each round, so both rounds visit every server.
            std::atomic<int> next{0};
            std::vector<double> threadCpu(static_cast<size_t>(threads)), threadWall(static_cast<size_t>(threads));
            std::vector<int> threadFailed(static_cast<size_t>(threads));
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back([&, t] {
                    // The atomic increment hands each index to one thread, so no collector runs on
                    // two threads at once. With 200 servers and 8 threads, the values 200 to 207
                    // end the loops.
                    for (int i = next++; i < servers; i = next++) {
                        // Read on the worker itself, because RUSAGE_THREAD covers only the calling
                        // thread.
                        const double before = ThreadCpuSeconds();
                        const auto started = std::chrono::steady_clock::now();
                        // A failed cycle is counted but its time stays in the sums; the run goes
                        // on.
                        if (collectors[static_cast<size_t>(i)]->PopulatingStart() != 1) ++threadFailed[t];
                        threadWall[t] +=
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                        threadCpu[t] += ThreadCpuSeconds() - before;
                    }
                });
            }
            // The second round starts only when every server has finished its first cycle. The
            // joins also make the per-thread slots readable without a lock.
            for (std::thread& th : pool) th.join();
            for (int t = 0; t < threads; ++t) {
                cpu[round] += threadCpu[t];
                wall[round] += threadWall[t];
                failed += threadFailed[t];
            }
        }
    }
    int total = 0, most = 0;
    for (const std::atomic<int>& c : commits) {
        total += c.load();
        most = std::max(most, c.load());
    }
    // Cycles of one round; figures that cover both rounds divide by twice this.
    const double cycles = static_cast<double>(servers) * static_cast<double>(state.iterations());
    // With 200 servers and 10 names, 2 CPU seconds in the first round give 2 * 1000 / 2000 = 1 ms.
    state.counters["cpu_ms_per_metric"] = cpu[0] * 1000 / (cycles * names);
    state.counters["cpu_ms_per_metric_next_cycle"] = cpu[1] * 1000 / (cycles * names);
    state.counters["commits_per_cycle"] = total / (2 * cycles);
    // The highest count of any one server, averaged over its cycles: 3 commits in two cycles show
    // as 1.5.
    state.counters["commits_per_cycle_max"] = most / (2.0 * static_cast<double>(state.iterations()));
    // Sums each cycle's own duration, so parallel running does not shorten it: 200 cycles of 50 ms
    // show as 50, whatever the thread count.
    state.counters["wall_ms_per_cycle"] = wall[0] * 1000 / cycles;
    state.counters["wall_ms_per_cycle_next"] = wall[1] * 1000 / cycles;
    state.counters["failed_cycles"] = failed;
    // Released here while commits, to which the hooks point, still exists; it is declared after
    // the collectors and would otherwise be destroyed before them.
    collectors.clear();
    records.clear();
}
// One iteration, because only the first pass over the servers opens new connections; a repeat
// would mix kept ones into the first-cycle figures. Real time is used as the work runs on other
// threads.
BENCHMARK(BM_RdsCycles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GoogleTokenRequests(benchmark::State& state) {
    const std::string problem = cloudtest::CloudProblem();
    if (!problem.empty()) {
        state.SkipWithError(("no cloud stand-in: " + problem).c_str());
        return;
    }
    BenchEnv env;
    if (!env.Start()) {
        state.SkipWithError("the configuration could not be made");
        return;
    }
    // Starts without a kept token, so that the first cycle has to request one.
    ClearGCSTokenCache();
    UdoMgr::SetCloudObjectsForTest(
        R"({"gcs": [{"name": "cpu", "metricType": "cloudsql.googleapis.com/database/cpu/utilization", "metricKind": "GAUGE"}]})");
    Json::Value rules(Json::arrayValue);
    // The metric type must match the one in the object list above.
    rules.append(cloudtest::GcsSeriesRule("cloudsql.googleapis.com/database/cpu/utilization", 0.5));
    cloudtest::SetRules(env.name, rules);
    ConnectionDetails record;
    record.is_rds = 3;
    record.server_os.SetAs("gcs");
    record.gcs_instance_name.SetAs("qv-instance");
    record.gcs_private_key_file_content.SetAs(cloudtest::GcsKeyFile(cloudtest::BaseUrl(env.name) + "/token").c_str());
    if (!env.AddServer(1, record)) {
        state.SkipWithError("the server's files could not be made");
        return;
    }
    PopulateSystem collector(record);
    qxEvent stop;
    collector.CreateConfigTables(&stop);
    int failed = 0;
    // One collector runs all ten cycles in sequence, and each result other than 1 adds one to
    // failed.
    for (auto _ : state)
        for (int cycle = 0; cycle < 10; ++cycle) failed += collector.PopulatingStart() != 1;
    // One request kept for all ten cycles gives 1; a request in every cycle would give 10.
    state.counters["token_requests_per_10_cycles"] =
        static_cast<double>(cloudtest::Records(env.name, "gcp-token").size()) / static_cast<double>(state.iterations());
    state.counters["failed_cycles"] = failed;
    ClearGCSTokenCache();
}
// The token cache is cleared before the loop, not inside it, so a single request spread over two
// iterations would show as 0.5.
BENCHMARK(BM_GoogleTokenRequests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
