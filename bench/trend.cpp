// Trend reports of one counter ("Connection usage", values at each collection) over 3,600 stored
// samples per server, through "Trend" on the loopback listener, one worker thread per server
// taking the heaps of the general pool in turn (JSRuntime_count 9, or QORVAL_BENCH_RUNTIME_COUNT),
// as the server does:
//   BM_TrendShow/1: one server (goal: 2 s).
//   BM_TrendShow/20: twenty servers (goal: within 4 times one server's time on 4 cores; run
//     under taskset -c with four cores).
//   BM_TrendCount/20: "GetCount" of twenty servers (goal: 50 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/dashboardbench.h"
#include "counters/countergroup.h"
#include "service/app.h"

namespace {

dashbench::Env& Get() {
    static dashbench::Env env(20);
    return env;
}

double s_single = 0;

usertest::Fields Fields(int servers) {
    CounterGroup* group = CounterMgr::GetInstance()->GetGroupByName("Connections");
    usertest::Fields fields = {{"_gid", std::to_string(group->GetId())},
                               {"_cid", std::to_string(group->FindCounterIdByName("Connection usage"))},
                               {"_catalog", "MySQL"},
                               {"_alltime", "1"},
                               {"_from", std::to_string(dashbench::kFirstTime)},
                               {"_to", std::to_string(dashbench::kFirstTime + 10 * dashbench::kSamples)}};
    for (int i = 0; i < servers; ++i) fields.push_back({"_server", "db" + std::to_string(i + 1)});
    return fields;
}

bool UsePool() {
    static int made = -1;
    if (made < 0) {
        // QORVAL_BENCH_RUNTIME_COUNT: another JSRuntime_count (41 gives a heap per worker).
        const char* count = getenv("QORVAL_BENCH_RUNTIME_COUNT");
        App::SetJSRuntimeCountForTest(count && atoi(count) >= 9 ? atoi(count) : 9);
        made = GetApp() && GetApp()->Init() ? 1 : 0;
    }
    if (made) ObjectBase::SetScriptRuntimeForTest(nullptr);
    return made == 1;
}

void BM_TrendShow(benchmark::State& state) {
    dashbench::Env& env = Get();
    if (!env.ok) return state.SkipWithError("set-up failed");
    if (!UsePool()) state.counters["shared_heap"] = 1;  // no general pool: every worker on one heap
    const int servers = static_cast<int>(state.range(0));
    const usertest::Fields fields = Fields(servers);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = env.Call("Trend", "Show", fields);
        const double seconds = dashbench::Seconds(start);
        state.SetIterationTime(seconds);
        state.counters["reply_bytes"] = static_cast<double>(reply.size());
        if (servers == 1) s_single = seconds;
        if (s_single > 0) state.counters["times_single"] = seconds / s_single;
    }
    state.counters[servers == 1 ? "goal_s" : "goal_times_single"] = servers == 1 ? 2 : 4;
}

void BM_TrendCount(benchmark::State& state) {
    dashbench::Env& env = Get();
    if (!env.ok) return state.SkipWithError("set-up failed");
    const usertest::Fields fields = Fields(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = env.Call("Trend", "GetCount", fields);
        state.SetIterationTime(dashbench::Seconds(start));
        const size_t at = reply.find("\"RESPONSE\": \"");
        const long long points = at == std::string::npos ? 0 : atoll(reply.c_str() + at + 13);
        if (points < 20 * 3000) return state.SkipWithError("the points were not counted");
        state.counters["points"] = static_cast<double>(points);
    }
    state.counters["goal_ms"] = 50;
}

BENCHMARK(BM_TrendShow)->Arg(1)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrendCount)->Arg(20)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
