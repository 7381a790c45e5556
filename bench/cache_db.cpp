// The cache database of a server on local disk (WAL; SQLite's default synchronous FULL) and the
// dashboard counter cache's jobs.
//   BM_SaveEvaluation:        one 256 KB evaluation text into the snapshot row, each save in its
//                             own transaction with a fresh CacheDbMgr. Goal: 20 ms or less.
//   BM_ReadResolvedValues:    GetResolvedMonitorValues over 100,000 rows (10,000 times of ten
//                             counters). Goal: 500,000 rows per second or more; the counter
//                             "allocs_per_time" shows the heap calls per time key.
//   BM_InsertResolved:        the bound insert of 100,000 rows in one transaction. Goal:
//                             200,000 rows per second or more (compare with
//                             bench_collect_store_rate on the same machine).
//   BM_ReadersWhileWriting:   8 threads read the snapshot and a range of values while a writer
//                             saves every 100 ms; counter "reader_p99_ms". Goal: 50 ms or less.
//   BM_ParallelJobs/threads:  evaluation jobs of the stand-in counter script (500 counters) on
//                             8 servers, one per thread, all on the one main script heap.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "collect/cachedbmgr.h"
#include "collect/cachemgr.h"
#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "src/qxdictionary.h"
#include "src/qxjscontext.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

#include "bench/heapcount.h"

namespace {

// A server directory with a cache.data made by the creator.
struct Server {
    std::string dir;
    ConnectionDetails record;
    explicit Server(const char* name = "bench") {
        char pattern[] = "/var/tmp/bench_cache_db.XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        record.name.SetAs(name);
        record.directoryPath.SetAs(dir.c_str());
        qxSQLite db;
        if (!db.Open((dir + "/cache.data").c_str(), 1, 300000) || !CreateCacheTables(db)) dir.clear();
    }
    ~Server() {
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    // times x counters rows of group 23 from the first time on, with ~40-byte values.
    bool Fill(int64_t first, int times, int counters) {
        std::vector<std::string> values;
        std::vector<ResolvedMonitorRow> rows;
        values.reserve(static_cast<size_t>(times) * counters);
        rows.reserve(values.capacity());
        for (int t = 0; t < times; ++t) {
            for (int c = 1; c <= counters; ++c) {
                values.push_back("\"value\":\"" + std::to_string(t * 7 + c) + "\",\"unit\":\"per second\"");
            }
        }
        size_t i = 0;
        for (int t = 0; t < times; ++t)
            for (int c = 1; c <= counters; ++c) rows.push_back({first + t, 23, c, values[i++].c_str()});
        CacheDbMgr cache(record);
        return cache.InsertResolvedMonitors(0, rows.data(), rows.size()) == 1;
    }
};

void BM_SaveEvaluation(benchmark::State& state) {
    Server server;
    if (server.dir.empty()) {
        state.SkipWithError("set-up failed");
        return;
    }
    qxString text;
    text.Add("[");
    while (text.GetLength() < 256 * 1024) text.Add("{\"C\":\"12\",\"V\":\"1234.5\",\"N\":\"Queries per second\"},");
    text.Add("{}]");
    for (auto _ : state) {
        CacheDbMgr cache(server.record);
        if (!cache.SaveEvaluation(text, 1, 0, 0)) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.counters["text_kb"] = static_cast<double>(text.GetLength()) / 1024.0;
}
BENCHMARK(BM_SaveEvaluation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ReadResolvedValues(benchmark::State& state) {
    Server server;
    if (server.dir.empty() || !server.Fill(1000000, 10000, 10)) {
        state.SkipWithError("set-up failed");
        return;
    }
    CacheDbMgr cache(server.record);
    const qxString from("0"), to("9999999"), ids("1,2,3,4,5,6,7,8,9,10");
    long allocations = 0;
    long keys = 0;
    for (auto _ : state) {
        qxDictionary out(0, qxDictionary::DeleteEntry);
        long before = g_allocations.load();
        if (!cache.GetResolvedMonitorValues(0, 0, out, from, to, ids) || out.Count() != 10000) {
            state.SkipWithError("read failed");
            break;
        }
        allocations += g_allocations.load() - before;
        keys += out.Count();
    }
    state.SetItemsProcessed(state.iterations() * 100000);
    state.counters["allocs_per_time"] = keys ? static_cast<double>(allocations) / static_cast<double>(keys) : 0;
}
BENCHMARK(BM_ReadResolvedValues)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_InsertResolved(benchmark::State& state) {
    Server server;
    if (server.dir.empty()) {
        state.SkipWithError("set-up failed");
        return;
    }
    int64_t first = 1000000;
    for (auto _ : state) {
        if (!server.Fill(first, 10000, 10)) {
            state.SkipWithError("insert failed");
            break;
        }
        first += 10000;
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_InsertResolved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ReadersWhileWriting(benchmark::State& state) {
    Server server;
    if (server.dir.empty() || !server.Fill(1000000, 1000, 10)) {
        state.SkipWithError("set-up failed");
        return;
    }
    qxString text;
    while (text.GetLength() < 64 * 1024) text.Add("{\"C\":\"12\",\"V\":\"1234.5\"},");
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop.load()) {
                {
                    CacheDbMgr cache(server.record);
                    cache.SaveEvaluation(text, 0, 0, 0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::vector<std::vector<double>> latencies(8);
        std::vector<std::thread> readers;
        for (int r = 0; r < 8; ++r) {
            readers.emplace_back([&, r] {
                const qxString from("1000100"), to("1000200"), ids("1,2,3");
                auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                while (std::chrono::steady_clock::now() < end) {
                    auto start = std::chrono::steady_clock::now();
                    {
                        CacheDbMgr cache(server.record, nullptr, 1);
                        qxString out;
                        qxDictionary values(0, qxDictionary::DeleteEntry);
                        cache.GetMonitorSnapshot(out, 0);
                        cache.GetResolvedMonitorValues(0, 0, values, from, to, ids);
                    }
                    latencies[r].push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                }
            });
        }
        for (auto& t : readers) t.join();
        stop.store(true);
        writer.join();
        std::vector<double> all;
        for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end());
        state.counters["reader_p99_ms"] = all.empty() ? 0 : all[all.size() * 99 / 100];
        state.counters["reads"] = static_cast<double>(all.size());
    }
}
BENCHMARK(BM_ReadersWhileWriting)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 8 servers with their cache objects on one heap; each benchmark thread runs jobs on its own.
struct Jobs {
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<std::unique_ptr<CacheMgr>> caches;
    qxJSRuntime* runtime = nullptr;
    Jobs() {
        CounterMgr::CreateInstance();
        runtime = qxJSRuntime::Create(256ull << 20, 30000);
        CacheMgr::SetRuntimeForTest(runtime);
        CounterMgr::SetEvaluationScriptForTest(
            "var a = []; for (var i = 0; i < 500; i++) a.push({C: String(i), V: String(i * 3.5), N: 'Counter ' + i});"
            " _ALL_COUNTERS = a;",
            "bench");
        for (int i = 0; i < 8; ++i) {
            servers.push_back(std::make_unique<Server>(("bench" + std::to_string(i)).c_str()));
            ConnectionDetails& r = servers.back()->record;
            r.CreateRuntimeObjects();
            for (qxEvent* gate : r.cacheGates) gate->Signal();
            caches.push_back(std::make_unique<CacheMgr>(r));
        }
    }
};
Jobs* g_jobs = nullptr;

void BM_ParallelJobs(benchmark::State& state) {
    if (state.thread_index() == 0 && !g_jobs) g_jobs = new Jobs();
    // Every thread waits for the set-up at the benchmark's start line.
    for (auto _ : state) {
        CacheEvaluationJob job;
        job.cacheMgr = g_jobs->caches[state.thread_index() % 8].get();
        job.mode = 1;
        job.cacheMgr->EvaluateForRequest(job);
        if (job.result.GetLength() < 1000) {
            state.SkipWithError("job failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParallelJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8)->MinTime(2.0);

}  // namespace
