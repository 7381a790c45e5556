// CounterMgr::GetCountersOfTypeAsJson over 500 enabled monitors (50 groups of 10), the monitor
// list of the customisation page: the builder walks memory under read locks only. Reports the
// time of one array in µs against the goal of 1 ms, and its size.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/countersbench.h"
#include "counters/countermgr.h"

static void BM_CountersOfTypeAsJson(benchmark::State& state) {
    char pattern[] = "/tmp/bench_counters_json.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string dir = pattern;
    WriteCounterSources(dir + "/src", 50, 10);
    std::string shipped = dir + "/Counters.def.shipped";
    CounterMgr* mgr = CounterMgr::CreateInstance();
    if (!BuildShippedCounters(dir + "/src", shipped) ||
        !mgr->Initialize(shipped.c_str(), (dir + "/Counters.def").c_str())) {
        state.SkipWithError("the definition files cannot be made");
        CounterMgr::DestroyInstance();
        std::filesystem::remove_all(dir);
        return;
    }
    qxString out;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        mgr->GetCountersOfTypeAsJson(out, 0);
        benchmark::DoNotOptimize(out.GetText());
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_array"] = state.iterations() ? us / static_cast<double>(state.iterations()) : 0;
    state.counters["goal_us"] = 1000;
    state.counters["bytes"] = out.GetLength();
    CounterMgr::DestroyInstance();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CountersOfTypeAsJson)->Unit(benchmark::kMicrosecond);
