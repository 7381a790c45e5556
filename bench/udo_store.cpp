// The custom-object value store on a udo.data on local disk: a recorded result of 10,000 rows
// with one key column and 3 value columns (30,000 cells) fed to UpdateMetrics and FlushPending,
// one collection per iteration in one transaction with its timestamp row.
//   BM_UdoAllNew:      a new collector: every cell starts a series. Goal: 50,000 cells per CPU
//                      second or more; compare cpu_cells_per_second with bench_collect_store_rate's
//                      BM_StoreChanged cpu_values_per_second (docs/custom-objects.md).
//   BM_UdoUnchanged:   nothing changed (one touch per series, no value row). Goal: 100,000.
//   BM_UdoTenPercent:  10 % of the cells changed.
// Counters: cpu_cells_per_second (process CPU time), statements and commits per collection.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "collect/populateudo.h"
#include "collect/udo.h"
#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "src/qxsqlite.h"

namespace {

const int kRows = 10000;
const int kValueColumns = 3;
const int kCells = kRows * kValueColumns;


struct Counts {
    long statements = 0;
    long commits = 0;
};

int Trace(unsigned, void* context, void* statement, void*) {
    Counts* counts = static_cast<Counts*>(context);
    ++counts->statements;
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql && (strncmp(sql, "END", 3) == 0 || strncmp(sql, "COMMIT", 6) == 0)) ++counts->commits;
    return 0;
}

struct Fixture {
    std::string dir;
    qxSQLite store;
    ConnectionDetails server;
    Udo udo;
    std::unique_ptr<PopulateUDO> collector;
    Counts counts;
    long long collection = 0;

    Fixture() {
        char pattern[] = "/var/tmp/bench_udo_store.XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        if (!store.Open((dir + "/udo.data").c_str(), 1, 300000) || !CreateMetricTables(store, 1)) dir.clear();
        qxString error;
        store.Exec("PRAGMA synchronous = FULL", error);
        sqlite3_trace_v2(store.GetHandle(), SQLITE_TRACE_STMT, Trace, &counts);
        server.name.SetAs("bench");
        udo.SetId(1000);
        udo.SetName("bench");
        udo.SetProperty("keyColumns", "k");
        NewCollector();
    }
    ~Fixture() {
        store.Close();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    void NewCollector() {
        collector.reset(new PopulateUDO("bench", server));
        collector->SetStore(&store);
        collector->SetObject(&udo);
        collector->SetUptimeDifference(60);
    }
    // The recorded result of collection n: every value is its cell's number plus n when the
    // cell changes (changeEvery: 1 all, 10 one in ten, 0 none).
    std::unique_ptr<UdoResult> Result(long long n, int changeEvery) {
        std::vector<std::vector<UdoRecordedResult::Cell>> rows(kRows);
        for (int r = 0; r < kRows; ++r) {
            rows[r].resize(1 + kValueColumns);
            rows[r][0].text = "host-" + std::to_string(r);
            for (int c = 0; c < kValueColumns; ++c) {
                int cell = r * kValueColumns + c;
                bool changes = changeEvery && cell % changeEvery == 0;
                rows[r][1 + c].text = std::to_string(cell * 10 + (changes ? n : 0));
            }
        }
        return std::unique_ptr<UdoResult>(
            new UdoRecordedResult({"k", "value_a", "value_b", "value_c"}, std::move(rows)));
    }
    // One collection; 1 when it committed.
    int Collect(std::unique_ptr<UdoResult> result) {
        ++collection;
        collector->SetResult(std::move(result));
        if (collector->UpdateMetrics(nullptr) != 1) return 0;
        qxString error;
        if (!store.Exec("BEGIN IMMEDIATE TRANSACTION", error)) return 0;
        std::string insert =
            "INSERT INTO timestamp_master (server_timestamp, server_is_connected, udo_id) VALUES (" +
            std::to_string(1700000000 + collection) + ", 1, 1000)";
        if (!store.Exec(insert.c_str(), error)) return 0;
        collector->SetTimestampId(store.GetLastInsertRowId());
        if (!collector->FlushPending(nullptr)) {
            store.Exec("ROLLBACK TRANSACTION", error);
            collector->DiscardCollection();
            return 0;
        }
        return store.Exec("END TRANSACTION", error);
    }
};

void Report(benchmark::State& state, Fixture& f, double cpu, const Counts& before) {
    const double collections = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kCells);
    state.counters["cpu_cells_per_second"] = collections * kCells / cpu;
    state.counters["statements_per_collection"] = (f.counts.statements - before.statements) / collections;
    state.counters["commits_per_collection"] = (f.counts.commits - before.commits) / collections;
}

// Prepares the next result outside the timing.
void Run(benchmark::State& state, int changeEvery, bool newCollector) {
    Fixture f;
    if (f.dir.empty() || !f.Collect(f.Result(0, 1))) {
        state.SkipWithError("set-up failed");
        return;
    }
    double cpu = 0;
    Counts before = f.counts;
    for (auto _ : state) {
        state.PauseTiming();
        if (newCollector) f.NewCollector();
        auto result = f.Result(f.collection + 1, changeEvery);
        state.ResumeTiming();
        const double start = CpuSeconds();
        int ok = f.Collect(std::move(result));
        cpu += CpuSeconds() - start;
        if (!ok) {
            state.SkipWithError("collection failed");
            break;
        }
    }
    Report(state, f, cpu, before);
}

void BM_UdoAllNew(benchmark::State& state) { Run(state, 1, true); }
void BM_UdoUnchanged(benchmark::State& state) { Run(state, 0, false); }
void BM_UdoTenPercent(benchmark::State& state) { Run(state, 10, false); }

BENCHMARK(BM_UdoAllNew)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UdoUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UdoTenPercent)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
