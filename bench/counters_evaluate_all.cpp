// One full monitor evaluation as the notifier runs it, per mode: a context on a warm heap, the
// object tree over a server's stores, the script files, every counter's statement,
// "SortCounters();" and every element read into an alert record; and the JSON of the whole
// array. Goal: under 5 ms per round on one core after warm-up. The server's stores are those
// of the directory in QORVAL_BENCH_SERVER_DIR (a collected server's directory, e.g. db1's);
// without it the tree has no stores and every value reads "(n/a)". The stores stay open with
// their statements from round to round, as a notifier keeps them (QV_BENCH_OPEN_EACH_ROUND=1
// opens and closes them in every round instead, for comparison).
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "src/qxjscontext.h"
#include "tests/common/buildpaths.h"

namespace {

struct Setup {
    std::string dir;
    std::unique_ptr<qxJSRuntime> runtime;
    ConnectionDetails server;
    // One kept set for both modes, as a notifier keeps it.
    ResolveStores stores;
    bool keep = true;
    bool ok = false;
    Setup() {
        char pattern[] = "/tmp/bench_evaluate.XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        std::string shipped = std::string(QV_BINARY_DIR) + "/res/Counters.def";
        std::string user = dir + "/Counters.def";
        if (!CounterMgr::CreateInstance()->Initialize(shipped.c_str(), user.c_str())) return;
        runtime.reset(qxJSRuntime::Create(64u << 20, 5000));
        const char* stores = getenv("QORVAL_BENCH_SERVER_DIR");
        server.name.SetAs("db1");
        server.directoryPath.SetAs(stores && *stores ? stores : dir.c_str());
        const char* each = getenv("QV_BENCH_OPEN_EACH_ROUND");
        keep = !(each && *each == '1');
        ok = runtime != nullptr;
    }
    ~Setup() {
        runtime.reset();
        CounterMgr::DestroyInstance();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void Ignore(qxJSContext*, const char*, const qxJSErrorReport*) {}

// One round; the number of elements read.
int Round(Setup& setup, int mode, bool json) {
    qxJSContext cx(setup.runtime.get(), Ignore, nullptr);
    ResolveParams params(&cx, setup.server, mode);
    if (setup.keep) params.keptStores = &setup.stores;
    ResolveMgr resolver(params);
    if (!CounterMgr::GetInstance()->EvaluateAllMonitors(&cx, nullptr, nullptr, mode, json ? 0 : 1)) return -1;
    CountersArray all(&cx, cx.LookupProperty(cx.GetGlobalObject(), "_ALL_COUNTERS"));
    if (json) return all.ConvertToJSONText(0, setup.server, mode, nullptr) ? all.GetLength() : -1;
    CounterAlertInfo record;
    for (int i = 1; i <= all.GetLength(); ++i)
        if (!all.GetCounterAlertInfo(i, record, nullptr)) return -1;
    return all.GetLength();
}

void Run(benchmark::State& state, int mode, bool json) {
    Setup setup;
    if (!setup.ok) {
        state.SkipWithError("the counter definitions or the heap cannot be set up");
        return;
    }
    int elements = 0;
    for (int i = 0; i < 5; ++i) elements = Round(setup, mode, json);  // warm-up
    for (auto _ : state) elements = Round(setup, mode, json);
    if (elements < 0) state.SkipWithError("an evaluation failed");
    state.counters["elements"] = elements;
    state.counters["goal_ms_per_round"] = 5;
}

// Eight servers (threads) evaluating at once over four heaps, two threads per heap: one
// iteration is one round of every server.
void BM_EightServersFourHeaps(benchmark::State& state) {
    Setup setup;
    if (!setup.ok) {
        state.SkipWithError("the counter definitions or the heap cannot be set up");
        return;
    }
    std::vector<std::unique_ptr<qxJSRuntime>> heaps;
    for (int i = 0; i < 4; ++i) heaps.emplace_back(qxJSRuntime::Create(64u << 20, 5000));
    std::atomic<int> failed{0};
    auto roundOn = [&](qxJSRuntime* heap) {
        qxJSContext cx(heap, Ignore, nullptr);
        ResolveParams params(&cx, setup.server, 0);
        ResolveMgr resolver(params);
        if (!CounterMgr::GetInstance()->EvaluateAllMonitors(&cx, nullptr, nullptr, 0, 1)) ++failed;
        CountersArray all(&cx, cx.LookupProperty(cx.GetGlobalObject(), "_ALL_COUNTERS"));
        CounterAlertInfo record;
        for (int i = 1; i <= all.GetLength(); ++i) all.GetCounterAlertInfo(i, record, nullptr);
    };
    for (auto& heap : heaps) roundOn(heap.get());  // warm-up
    for (auto _ : state) {
        std::vector<std::thread> servers;
        for (int s = 0; s < 8; ++s) servers.emplace_back(roundOn, heaps[s % 4].get());
        for (auto& t : servers) t.join();
    }
    if (failed) state.SkipWithError("an evaluation failed");
    state.counters["server_rounds_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 8, benchmark::Counter::kIsRate);
}

void BM_EvaluateAllMonitors(benchmark::State& state) { Run(state, static_cast<int>(state.range(0)), false); }
void BM_EvaluateAndConvertToJson(benchmark::State& state) { Run(state, 0, true); }

}  // namespace

BENCHMARK(BM_EvaluateAllMonitors)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateAndConvertToJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightServersFourHeaps)->Unit(benchmark::kMillisecond)->UseRealTime();
