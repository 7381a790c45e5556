// Script contexts: the cost of one evaluation job (context, one-line script, destruction) on a
// warm heap, and evaluations of several threads over a pool of heaps against one thread (the
// request lock serialises the contexts of one heap).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "src/qxjscontext.h"

namespace {

const char kScript[] = "var total = 0; for (var i = 0; i < 10; ++i) total += i; total";

qxJSRuntime* WarmHeap() {
    static qxJSRuntime* heap = [] {
        qxJSRuntime* h = qxJSRuntime::Create(113u << 20, 5000);
        for (int i = 0; i < 100; ++i) {
            qxJSContext cx(h, nullptr, nullptr);
            cx.EvaluateScript(kScript, -1, "warm.js", 1, nullptr);
        }
        return h;
    }();
    return heap;
}

void BM_ContextEvaluateDestroy(benchmark::State& state) {
    qxJSRuntime* heap = WarmHeap();
    for (auto _ : state) {
        qxJSContext cx(heap, nullptr, nullptr);
        qxJSValue value;
        cx.EvaluateScript(kScript, -1, "bench.js", 1, &value);
        benchmark::DoNotOptimize(value.GetNumber());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContextEvaluateDestroy);

void BM_EvaluateOnOwnContext(benchmark::State& state) {
    qxJSRuntime* heap = WarmHeap();
    qxJSContext cx(heap, nullptr, nullptr);
    for (auto _ : state) {
        qxJSValue value;
        cx.EvaluateScript(kScript, -1, "bench.js", 1, &value);
        benchmark::DoNotOptimize(value.GetNumber());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateOnOwnContext);

// Evaluation jobs of every thread on heap (thread index mod 4) of a pool of four.
std::vector<std::unique_ptr<qxJSRuntime>>& Pool() {
    static std::vector<std::unique_ptr<qxJSRuntime>> pool = [] {
        std::vector<std::unique_ptr<qxJSRuntime>> heaps;
        for (int i = 0; i < 4; ++i) heaps.emplace_back(qxJSRuntime::Create(113u << 20, 5000));
        return heaps;
    }();
    return pool;
}

void BM_JobsOverFourHeaps(benchmark::State& state) {
    qxJSRuntime* heap = Pool()[static_cast<size_t>(state.thread_index()) % 4].get();
    for (auto _ : state) {
        qxJSContext cx(heap, nullptr, nullptr);
        qxJSValue value;
        cx.EvaluateScript(kScript, -1, "bench.js", 1, &value);
        benchmark::DoNotOptimize(value.GetNumber());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobsOverFourHeaps)->Threads(1)->Threads(8)->UseRealTime();

// All threads on one heap: what the main runtime gives when every page evaluates there.
void BM_JobsOnOneHeap(benchmark::State& state) {
    qxJSRuntime* heap = Pool()[0].get();
    for (auto _ : state) {
        qxJSContext cx(heap, nullptr, nullptr);
        qxJSValue value;
        cx.EvaluateScript(kScript, -1, "bench.js", 1, &value);
        benchmark::DoNotOptimize(value.GetNumber());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobsOnOneHeap)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
