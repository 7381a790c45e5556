// Cost of building large texts and of formatting numbers into a string.
#include <benchmark/benchmark.h>

#include <cstring>

#include "src/qxstring.h"

// Appending 16-byte pieces up to 1 MiB: the doubling keeps the copies logarithmic.
static void BM_AppendPiecesTo1MiB(benchmark::State& state) {
    const char piece[] = "0123456789abcdef";
    constexpr size_t kTotal = 1 << 20;
    int64_t reallocations = 0;
    for (auto _ : state) {
        qxString s;
        unsigned capacity = 0;
        for (size_t n = 0; n < kTotal; n += 16) {
            s.Add(piece, 16);
            if (s.GetCapacity() != capacity) {
                capacity = s.GetCapacity();
                ++reallocations;
            }
        }
        benchmark::DoNotOptimize(s.GetText());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
    state.counters["reallocations"] =
        benchmark::Counter(static_cast<double>(reallocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AppendPiecesTo1MiB);

// AddSprintf("%d") into a string that is emptied now and then (the buffer stays).
static void BM_AddSprintfInt(benchmark::State& state) {
    qxString s;
    int i = 0;
    for (auto _ : state) {
        s.AddSprintf("%d", i);
        if ((++i & 1023) == 0) s.Clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddSprintfInt);

// The same through AddInt, which formats without printf.
static void BM_AddInt(benchmark::State& state) {
    qxString s;
    int i = 0;
    for (auto _ : state) {
        s.AddInt(i);
        if ((++i & 1023) == 0) s.Clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddInt);
