// The object statements of every shipped counter built from memory, as each evaluation round
// builds them. Goal: 500,000 statements per second or more on one core, with at most one heap
// allocation per statement (counter "allocs_per_statement").
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "counters/countermgr.h"
#include "tests/common/buildpaths.h"

// The allocation functions of the whole process are replaced by versions that add one to
// g_allocations and pass the request on to glibc under its internal names. The benchmark loads the
// shipped definitions once, then writes all statements into one reused string and takes the
// difference of the count around each call.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);

namespace {
// Atomic because other threads may allocate too, and initialised at compile time, so it is ready
// for allocations made before main.
std::atomic<long> g_allocations{0};
}  // namespace

// Must forward to the internal name, since calling malloc here would recurse. The usual operator
// new ends up here as well. free needs no replacement because the blocks still come from glibc.
extern "C" void* malloc(size_t size) {
    ++g_allocations;
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
    ++g_allocations;
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* p, size_t size) {
    // Counts as one allocation even if the block grows in place.
    ++g_allocations;
    return __libc_realloc(p, size);
}

static void BM_CounterStatements(benchmark::State& state) {
    char pattern[] = "/tmp/bench_counters.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string shipped = std::string(QV_BINARY_DIR) + "/res/Counters.def";
    std::string user = std::string(pattern) + "/Counters.def";
    CounterMgr* mgr = CounterMgr::CreateInstance();
    if (!mgr->Initialize(shipped.c_str(), user.c_str())) {
        state.SkipWithError("the counter definitions cannot be loaded");
        CounterMgr::DestroyInstance();
        return;
    }
    qxString out;
    // 65,536 bytes are reserved before counting starts, so early growth of the string is not
    // charged to the statements.
    out.Reserve(1 << 16);
    long statements = 0, allocations = 0;
    for (auto _ : state) {
        out.Clear();
        long before = g_allocations.load();
        statements += mgr->AppendAllCounterStatements(out, nullptr);
        allocations += g_allocations.load() - before;
        benchmark::DoNotOptimize(out.GetText());
    }
    CounterMgr::DestroyInstance();
    std::filesystem::remove_all(pattern);
    state.counters["statements_per_second"] = benchmark::Counter(static_cast<double>(statements), benchmark::Counter::kIsRate);
    state.counters["goal_statements_per_second"] = 500000;
    state.counters["allocs_per_statement"] =
        statements ? static_cast<double>(allocations) / static_cast<double>(statements) : 0;
    state.counters["goal_allocs_per_statement"] = 1;
}
BENCHMARK(BM_CounterStatements)->Unit(benchmark::kMicrosecond);
