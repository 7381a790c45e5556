// SnapshotMgr::InsertSnapshot into a mysql.data on local disk (synchronous FULL, WAL): cycles
// of 1,100 metrics, each in one transaction with its timestamp row and commit (the file stays
// open; bench_collect_round_cpu covers the opening and closing of a whole round).
// items_per_second counts wall time (the commit's fsync included); "cpu_values_per_second" the
// process's CPU time.
//   BM_StoreChanged:   every value changed. Goal: 100,000 stored values per second or more.
//   BM_StoreUnchanged: nothing changed (a lookup and a compare per value, no row). Counter
//                      "allocs_per_value": heap calls of ours per unchanged value (goal 0).
//   BM_StoreSteadyCycles: 3,000 cycles of a steady round's 90 changed values (of 1,100), long
//                      enough for about ten automatic checkpoints of the WAL, as a server's
//                      store runs for hours. Counters: "cpu_ms_per_cycle", and "wal_grown_share",
//                      the share of cycles whose commit made the WAL file longer (each growth
//                      has the kernel zero new pages and the commit's sync write the file's size).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "collect/snapshotmgr.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"

#include "bench/heapcount.h"

namespace {

const int kMetrics = 1100;
const int kSteadyChanged = 90;


class Store : public SnapshotMgr {
public:
    Store() { m_serverName.SetAs("bench"); }
    int CreateConfigTables(qxEvent*) override { return 1; }
    int Populate() override { return 1; }
};

struct Fixture {
    std::string dir;
    std::string path;
    std::vector<qxString*> names;
    std::vector<qxString*> values;
    Store store;
    long long cycle = 0;

    Fixture() {
        char pattern[] = "/var/tmp/bench_collect_store.XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        path = dir + "/mysql.data";
        for (int i = 0; i < kMetrics; ++i) {
            qxString* name = new qxString();
            name->Sprintf("Qorval.MySQL.GlobalStatus.Metric_number_%04d", i);
            names.push_back(name);
            values.push_back(new qxString());
        }
        qxString file(path.c_str());
        store.OpenSnapshotDB(file);
        store.CreateTables();
    }
    ~Fixture() {
        for (qxString* s : names) delete s;
        for (qxString* s : values) delete s;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // One cycle; changed 1 gives every metric a new value, changed 2 the 90 of a steady round (in
    // turn through the list). The number of rows stored, -1 on error.
    int Cycle(int changed, long* allocations) {
        ++cycle;
        if (!store.HandleTransaction(SnapshotMgr::kBegin)) return -1;
        qxString stamp, start("1700000000"), up;
        stamp.Sprintf("%lld", 1700000000LL + cycle * 10);
        up.Sprintf("%lld", cycle * 10);
        if (!store.AddTimestamp(stamp, &start, &up)) return -1;
        if (changed == 1)
            for (int i = 0; i < kMetrics; ++i) values[i]->Sprintf("%lld", cycle * 1000 + i);
        if (changed == 2)
            for (int k = 0; k < kSteadyChanged; ++k) {
                const int i = static_cast<int>((cycle * kSteadyChanged + k) % kMetrics);
                values[i]->Sprintf("%lld", cycle * 1000 + i);
            }
        const long before = g_allocations.load();
        int stored = 0;
        for (int i = 0; i < kMetrics; ++i) {
            if (!store.InsertSnapshot(*names[i], *values[i], 1)) return -1;
            ++stored;
        }
        if (allocations) *allocations += g_allocations.load() - before;
        if (!store.HandleTransaction(SnapshotMgr::kEnd)) return -1;
        store.FinalizeStatements();
        return stored;
    }
};

void BM_StoreChanged(benchmark::State& state) {
    Fixture f;
    if (f.dir.empty() || f.Cycle(1, nullptr) < 0 || f.Cycle(1, nullptr) < 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    const double startCpu = CpuSeconds();
    for (auto _ : state) {
        if (f.Cycle(1, nullptr) < 0) {
            state.SkipWithError("cycle failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMetrics);
    state.counters["cpu_values_per_second"] =
        static_cast<double>(state.iterations() * kMetrics) / (CpuSeconds() - startCpu);
}
BENCHMARK(BM_StoreChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_StoreUnchanged(benchmark::State& state) {
    Fixture f;
    if (f.dir.empty() || f.Cycle(1, nullptr) < 0 || f.Cycle(0, nullptr) < 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    long allocations = 0;
    const double startCpu = CpuSeconds();
    for (auto _ : state) {
        if (f.Cycle(0, &allocations) < 0) {
            state.SkipWithError("cycle failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMetrics);
    state.counters["cpu_values_per_second"] =
        static_cast<double>(state.iterations() * kMetrics) / (CpuSeconds() - startCpu);
    state.counters["allocs_per_value"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * kMetrics);
}
BENCHMARK(BM_StoreUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_StoreSteadyCycles(benchmark::State& state) {
    Fixture f;
    if (f.dir.empty() || f.Cycle(1, nullptr) < 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string wal = f.path + "-wal";
    auto walBytes = [&] {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(wal, ec);
        return ec ? uintmax_t(0) : bytes;
    };
    uintmax_t last = walBytes();
    long grown = 0;
    const double startCpu = CpuSeconds();
    for (auto _ : state) {
        if (f.Cycle(2, nullptr) < 0) {
            state.SkipWithError("cycle failed");
            break;
        }
        const uintmax_t now = walBytes();
        if (now > last) ++grown;
        last = now;
    }
    const double cycles = static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_cycle"] = (CpuSeconds() - startCpu) * 1000.0 / cycles;
    state.counters["wal_grown_share"] = static_cast<double>(grown) / cycles;
}
BENCHMARK(BM_StoreSteadyCycles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3000);

}  // namespace
