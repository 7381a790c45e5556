// One counter's history ("Connection usage") of 3,600 samples for 1, 5 and 20 servers through
// "GetGraph" on the loopback listener, one worker thread per server.
//   BM_GetGraph: every worker evaluates on one script heap (the main heap's case: one heap, one
//     lock).
//   BM_GetGraphPool: the workers take the heaps of the general pool in turn (JSRuntime_count 9:
//     four heaps per pool), as the server does.
// The goal: 20 servers on 4 cores within 6 times the single server's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/dashboardbench.h"
#include "counters/countergroup.h"
#include "service/app.h"

namespace {

dashbench::Env& Get() {
    static dashbench::Env env(20);
    return env;
}

double s_single[2] = {0, 0};

void Run(benchmark::State& state, int pool) {
    dashbench::Env& env = Get();
    if (!env.ok) return state.SkipWithError("set-up failed");
    if (pool) {
        static int made = 0;
        if (!made) {
            App::SetJSRuntimeCountForTest(9);
            made = GetApp() && GetApp()->Init();
        }
        if (!made) return state.SkipWithError("the general pool could not be made");
        ObjectBase::SetScriptRuntimeForTest(nullptr);
    }
    CounterGroup* group = CounterMgr::GetInstance()->GetGroupByName("Connections");
    const std::string gid = std::to_string(group->GetId());
    const std::string cid = std::to_string(group->FindCounterIdByName("Connection usage"));
    const int servers = static_cast<int>(state.range(0));
    usertest::Fields fields = {{"_gid", gid}, {"_cid", cid}, {"_alltime", "0"},
                               {"_starttime", std::to_string(dashbench::kFirstTime)},
                               {"_endtime", std::to_string(dashbench::kFirstTime + 10 * dashbench::kSamples)}};
    for (int i = 0; i < servers; ++i) fields.push_back({"_server", "db" + std::to_string(i + 1)});
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = env.Call("Graph", "GetGraph", fields);
        const double seconds = dashbench::Seconds(start);
        state.SetIterationTime(seconds);
        state.counters["reply_bytes"] = static_cast<double>(reply.size());
        if (servers == 1) s_single[pool] = seconds;
        if (s_single[pool] > 0) state.counters["times_single"] = seconds / s_single[pool];
    }
    state.counters["goal_times_single_20"] = 6;
    if (pool) ObjectBase::SetScriptRuntimeForTest(env.runtime.get());
}

void BM_GetGraph(benchmark::State& state) { Run(state, 0); }
void BM_GetGraphPool(benchmark::State& state) { Run(state, 1); }
BENCHMARK(BM_GetGraph)->Arg(1)->Arg(5)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetGraphPool)->Arg(1)->Arg(5)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
