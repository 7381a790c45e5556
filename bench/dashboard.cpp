// Dashboard series: "Overview" (12 MySQL and 6 system charts) of a server whose mysql.data and
// system.data hold 3,600 samples, through the loopback listener.
//   BM_DashboardCold/<side>: an empty cache: every sample evaluated once and cached; the figure
//     is per sample and side (both modes, Current and Delta). Goal: 2 ms or less per sample on
//     one core.
//   BM_DashboardWarm/<side>: everything cached: the reply assembled from cache.data, both
//     modes. Goal: 250 ms or less per side.
//   BM_CacheWrite: 43,200 chart pieces (3,600 samples x 12 charts) written into
//     resolved_monitors in one transaction. Goal: 1 s or less.
// The script files are compiled once per heap and file text and run per context (the counter
// manager keeps the bytecode); the figures are with that reuse.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/dashboardbench.h"
#include "collect/cachedbmgr.h"
#include "reports/dashboard.h"

namespace {

dashbench::Env& Get() {
    static dashbench::Env env(1);
    return env;
}

std::string Draw(dashbench::Env& env, int side, const char* mode) {
    return env.Call("DashBoard", side ? "SystemGraph" : "MySQLGraph",
                    {{"_servername", "db1"}, {"_dashboard", "Overview"},
                     {"_from", std::to_string(dashbench::kFirstTime)},
                     {"_to", std::to_string(dashbench::kFirstTime + 10 * dashbench::kSamples)}, {"_alltime", mode}});
}

void ClearCache(dashbench::Env& env) {
    ConnectionDetails server;
    g_ConfigMgr->GetConnectionDetails("db1", server);
    CacheDbMgr cache(server);
    cache.DeleteResolvedMonitor(0, 0);
}

void BM_DashboardCold(benchmark::State& state) {
    dashbench::Env& env = Get();
    if (!env.ok) return state.SkipWithError("set-up failed");
    const int side = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ClearCache(env);
        const auto start = std::chrono::steady_clock::now();
        const std::string current = Draw(env, side, "1"), delta = Draw(env, side, "0");
        const size_t bytes = current.size() + delta.size();
        if (current.find("\"STATUS\": \"SUCCESS\"") == std::string::npos ||
            delta.find("\"STATUS\": \"SUCCESS\"") == std::string::npos)
            state.SkipWithError("a drawing failed");
        const double seconds = dashbench::Seconds(start);
        state.SetIterationTime(seconds);
        state.counters["reply_bytes"] = static_cast<double>(bytes);
        state.counters["ms_per_sample"] = seconds * 1000.0 / dashbench::kSamples;
        state.counters["goal_ms_per_sample"] = 2.0;
    }
}
BENCHMARK(BM_DashboardCold)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DashboardWarm(benchmark::State& state) {
    dashbench::Env& env = Get();
    if (!env.ok) return state.SkipWithError("set-up failed");
    const int side = static_cast<int>(state.range(0));
    Draw(env, side, "1");
    Draw(env, side, "0");
    const int evaluations = DashBoard::GetSampleEvaluationsForTest();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Draw(env, side, "1");
        Draw(env, side, "0");
        state.SetIterationTime(dashbench::Seconds(start));
    }
    if (DashBoard::GetSampleEvaluationsForTest() != evaluations) state.SkipWithError("a warm drawing evaluated");
    state.counters["goal_ms"] = 250;
}
BENCHMARK(BM_DashboardWarm)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CacheWrite(benchmark::State& state) {
    dashbench::Env& env = Get();
    if (!env.ok) return state.SkipWithError("set-up failed");
    ConnectionDetails server;
    g_ConfigMgr->GetConnectionDetails("db1", server);
    DashBoard::PendingRows rows;
    const std::string piece = "\"SV\":[\"1234.5\", \"678.25\", \"0\"], \"U\":\"10\"";
    for (int i = 0; i < dashbench::kSamples; ++i)
        for (int c = 1; c <= 12; ++c) {
            rows.times.push_back(dashbench::kFirstTime + 10 * i);
            rows.gids.push_back(23);
            rows.cids.push_back(c);
            rows.values.push_back(piece);
        }
    for (auto _ : state) {
        ClearCache(env);
        const auto start = std::chrono::steady_clock::now();
        if (!DashBoard::StoreResolvedMonitors(server, 1, rows)) state.SkipWithError("the write failed");
        state.SetIterationTime(dashbench::Seconds(start));
    }
    state.counters["rows"] = static_cast<double>(rows.Size());
    state.counters["goal_ms"] = 1000;
}
BENCHMARK(BM_CacheWrite)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
