// Timed calls of a web object's action for the report benchmarks (through the web tests'
// dispatcher): milliseconds per call against a goal.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "tests/web/user_test_util.h"

namespace reportbench {

// Runs call once per iteration; a reply whose status is not SUCCESS ends the run with its start.
// Counters "ms_per_call", "goal_ms" and "reply_bytes"; prints "<label>: <ms> ms per <what>
// (target <= <goal> ms)".
inline void TimeCalls(benchmark::State& state, const std::function<std::string()>& call, double goalMs,
                      const char* label, const char* what) {
    double ms = 0;
    int calls = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = call();
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++calls;
        bytes = reply.size();
        if (usertest::Status(reply) != "SUCCESS") {
            state.SkipWithError(reply.substr(0, 200).c_str());
            return;
        }
    }
    state.counters["ms_per_call"] = calls ? ms / calls : 0;
    state.counters["goal_ms"] = goalMs;
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    printf("%s: %.1f ms per %s (target <= %.0f ms)\n", label, calls ? ms / calls : 0.0, what, goalMs);
}

}  // namespace reportbench
