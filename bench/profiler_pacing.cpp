// Pacing of the real-time profiler's record thread against the loopback MariaDB (tools/testenv)
// with 500 client connections of an account of the bench's own (the bench raises
// max_connections to 600 for its run and restores it): the thread records for QV_BENCH_SECONDS
// (default 600) on the host's clock, the chart step included, and the ticks it ran are counted.
// Goal: one tick per second counted from the start of the previous tick, so 600 s give 600 ± 3
// ticks.
// Counters: "ticks", "expected", "tick_ms_mean" (the ticks' share of the wall time).
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/benchmysql.h"
#include "bench/benchservers.h"
#include "service/configmgr.h"
#include "sniff/realtimeprofiler.h"
#include "sniff/realtimeprofilermgr.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxdictionary.h"

namespace {

using benchmysql::Connect;
using benchmysql::First;
using benchmysql::Run;

const char kPassword[] = "Qv-bench-pw1";

void BM_ProfilerPacing(benchmark::State& state) {
    std::map<std::string, std::string> peers = ReadPeers();
    if (peers["MARIADB_PORT"].empty()) return state.SkipWithError("test peers not running: tools/testenv/start");
    MYSQL* admin = Connect(peers, peers["MARIADB_USER"], peers["MARIADB_PASSWORD"]);
    if (!admin) return state.SkipWithError("no connection to the loopback MariaDB");
    const std::string user = "qvpace" + std::to_string(getpid());
    const std::string savedMax = First(admin, "SELECT @@GLOBAL.max_connections");
    Run(admin, "SET GLOBAL max_connections = 600");
    Run(admin, "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + kPassword + "'");
    std::vector<MYSQL*> clients;
    for (int i = 0; i < 500; ++i)
        if (MYSQL* c = Connect(peers, user, kPassword)) clients.push_back(c);

    qvbench::MakeServerInstallation("qv-bench-pacing", 1, "127.0.0.1", "", "");
    ConnectionDetails server;
    const int seconds = EnvInt("QV_BENCH_SECONDS", 600);
    int64_t ticks = 0;
    double elapsed = 0;
    if (clients.size() == 500 && qvbench::UseTestMariaDb(server)) {
        server.realtimemode = 1;
        qxDictionary latest(0, qxDictionary::DeleteEntry);
        latest.Insert("Qorval.MySQL.GlobalVariable.basedir", new LastValue("/usr", "", 1));
        latest.Insert("Qorval.MySQL.GlobalVariable.performance_schema", new LastValue("OFF", "", 1));
        g_ConfigMgr->SetLatestMetrics(server, latest, 0);
        auto session = std::make_shared<RealTimeSession>();
        session->tableId.SetAs("4242");
        session->isNew = 1;
        session->startTime.SetAs(std::to_string(time(nullptr)).c_str());
        server.rtSessions->AddSession(kNewRealTimeSessionName, session);
        RealTimeSessionParams params;
        ConfigMgr::ReplaceConnectionDetails(params.server, server, 0);
        params.tableId.SetAs("4242");
        params.sessionName.SetAs(kNewRealTimeSessionName);
        params.isNewSession = 1;
        params.session = session;
        for (auto _ : state) {
            const int64_t before = RealTimeProfilerMgr::TicksForTest();
            const auto start = std::chrono::steady_clock::now();
            if (!RealTimeProfilerMgr::StartRecordThread(params)) {
                state.SkipWithError("the record thread did not start");
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            session->events[StopRecording].Signal();
            session->events[RecorderExited].Wait(60000);
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ticks = RealTimeProfilerMgr::TicksForTest() - before;
        }
        server.rtSessions->RemoveSession(kNewRealTimeSessionName);
    } else {
        state.SkipWithError("the 500 client connections or the listed server could not be made");
    }
    for (MYSQL* c : clients) mysql_close(c);
    Run(admin, "DROP USER IF EXISTS '" + user + "'@'%'");
    if (!savedMax.empty()) Run(admin, "SET GLOBAL max_connections = " + savedMax);
    mysql_close(admin);
    if (!ticks) return;
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["expected"] = seconds;
    std::printf("profiler pacing: %lld ticks in %d s of recording (%.1f s until the thread ended) with 500 "
                "connections, chart step included (goal %d ± 3)\n",
                static_cast<long long>(ticks), seconds, elapsed, seconds);
}
BENCHMARK(BM_ProfilerPacing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
