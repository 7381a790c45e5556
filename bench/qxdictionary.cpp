// qxDictionary: insert, find and in-order walk of 1,000,000 keys; 100,000 insertions of one
// key into a duplicate dictionary.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "src/qxdictionary.h"

namespace {

// Counts operator new calls, to show that a walk makes none.
std::atomic<long> g_news{0};

const int kKeys = 1000000;

// Both orders hold the same keys and are made on the first call, which the benchmarks place before
// their timed loops. Padding to seven digits makes text order equal number order, and the fixed
// seed gives the same shuffle in each run.
const std::vector<std::string>& Keys(bool shuffled) {
    static std::vector<std::string> ascending, random;
    if (ascending.empty()) {
        char buf[32];
        for (int i = 0; i < kKeys; i++) {
            snprintf(buf, sizeof buf, "Qorval.Metric.%07d", i);
            ascending.push_back(buf);
        }
        random = ascending;
        std::shuffle(random.begin(), random.end(), std::mt19937(42));
    }
    return shuffled ? random : ascending;
}

// Stores null values only, so the figures cover the keys alone. The caller owns the dictionary.
qxDictionary* Build(const std::vector<std::string>& keys) {
    qxDictionary* d = new qxDictionary(0, nullptr);
    for (const std::string& k : keys) d->Insert(k.c_str(), nullptr);
    return d;
}

// Argument 0 inserts in ascending order, 1 in shuffled order. Deleting a million entries is kept
// out of the time.
void BM_Insert1M(benchmark::State& state) {
    const std::vector<std::string>& keys = Keys(state.range(0) != 0);
    for (auto _ : state) {
        qxDictionary* d = Build(keys);
        state.PauseTiming();
        delete d;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    state.SetLabel(state.range(0) ? "random order" : "ascending");
}
BENCHMARK(BM_Insert1M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Find1M(benchmark::State& state) {
    // Built once, before timing, and kept for both arguments: the insertion order is ascending in
    // either case and only the order of the probes changes.
    static qxDictionary* d = Build(Keys(false));
    const std::vector<std::string>& probes = Keys(state.range(0) != 0);
    for (auto _ : state) {
        long found = 0;
        for (const std::string& k : probes) found += d->Find(k.c_str()) == nullptr;  // values are null
        if (found != kKeys) state.SkipWithError("a key was not found");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    state.SetLabel(state.range(0) ? "random order" : "ascending");
}
BENCHMARK(BM_Find1M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Walk1M(benchmark::State& state) {
    static qxDictionary* d = Build(Keys(false));
    long allocations = 0;
    for (auto _ : state) {
        // The difference of the counter around the walk gives its allocations. They are summed
        // over all iterations, so anything above zero means that some walk allocated. The key
        // lengths are added up to make the loop read each key.
        long before = g_news.load();
        size_t length = 0;
        for (qxDictionaryIterator it(d); !it.IsEnd(); it.Next()) length += it.GetKey()->GetLength();
        allocations += g_news.load() - before;
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_Walk1M)->Unit(benchmark::kMillisecond);

// 65,535 of the 100,000 go in; the rest are refused at the cap. Each costs O(log n).
void BM_InsertOneKey100k(benchmark::State& state) {
    for (auto _ : state) {
        qxDictionary* d = new qxDictionary(1, nullptr);
        for (int i = 0; i < 100000; i++) d->Insert("Accept", nullptr);
        state.PauseTiming();
        // The key went in as "Accept" and is counted as "accept", so the check also relies on keys
        // comparing without regard to case.
        if (d->CountKey("accept") != qxDictionary::kMaxEqualKeys) state.SkipWithError("wrong count");
        delete d;
        state.ResumeTiming();
    }
    // Refused insertions count as items too, so the rate is per attempt.
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_InsertOneKey100k)->Unit(benchmark::kMillisecond);

}  // namespace

// Counting replacement of the global operator new; the deletes pair it with free().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    // Relaxed order is enough, as only the total matters and no other data is published through
    // the counter.
    g_news.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
    // takes one.
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete, with and without
// a size, must give it to free.
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop
