// The monitors page of one server with 3,600 stored samples, through the loopback listener:
//   BM_InnerHtmlFromCache: "InnerHtmlForServer" answered from the snapshot text in cache.data
//     (goal: 5 ms per request).
//   BM_EvaluateOnMiss: the evaluation a request makes on an empty cache, every enabled monitor
//     in one context on a warm heap (goal: the full evaluation's 5 ms per round).
//   BM_ExportCsv: "ExportAsCSV" of the current values, both reports and their merge (goal 50 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/dashboardbench.h"
#include "collect/cachedbmgr.h"
#include "reports/showall.h"

namespace {

struct Setup {
    dashbench::Env env{1};
    bool ok = false;
    Setup() {
        if (!env.ok) return;
        ConnectionDetails server;
        if (!g_ConfigMgr->GetConnectionDetails("db1", server)) return;
        ShowAll page(nullptr, 0);
        qxString text;
        if (!page.EvaluateMonitors(server, 0, ShowAll::kJson, "", "", 0, 0, 0, text)) return;
        CacheDbMgr cache(server);
        ok = cache.IsOpen() && cache.SaveEvaluation(text, 0, 0, 0);
    }
};

Setup& Get() {
    static Setup setup;
    return setup;
}

void BM_InnerHtmlFromCache(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = s.env.Call("ShowAll", "InnerHtmlForServer", {{"_servername", "db1"}, {"_showtype", "alltime"}});
        state.SetIterationTime(dashbench::Seconds(start));
        state.counters["reply_bytes"] = static_cast<double>(reply.size());
    }
    state.counters["goal_ms"] = 5;
}

void BM_EvaluateOnMiss(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("set-up failed");
    ConnectionDetails server;
    g_ConfigMgr->GetConnectionDetails("db1", server);
    ShowAll page(nullptr, 0);
    qxString text;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        page.EvaluateMonitors(server, 0, ShowAll::kJson, "", "", 0, 0, 0, text);
        state.SetIterationTime(dashbench::Seconds(start));
    }
    state.counters["reply_bytes"] = static_cast<double>(text.GetLength());
    state.counters["goal_ms"] = 5;
}

void BM_ExportCsv(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = s.env.Call("ShowAll", "ExportAsCSV",
                                             {{"_servername", "db1"}, {"_showtype", "alltime"}, {"_currenttime", "1765000000"}});
        state.SetIterationTime(dashbench::Seconds(start));
        state.counters["reply_bytes"] = static_cast<double>(reply.size());
    }
    state.counters["goal_ms"] = 50;
}

BENCHMARK(BM_InnerHtmlFromCache)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateOnMiss)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportCsv)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
