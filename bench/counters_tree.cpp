// The script tree over stores from two real collections of the test MariaDB: building the
// resolve context (three stores opened, availability worked out), a first leaf read from the
// latest-value map, a first leaf read from the store, a cached leaf read, and evaluation jobs of
// 8 threads over 4 heaps against 1 thread. Without the MariaDB peer every benchmark is skipped.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/benchservers.h"
#include "collect/populatemysql.h"
#include "counters/resolvemgr.h"
#include "service/configmgr.h"
#include "src/qxjscontext.h"
#include "tests/common/testenv.h"

namespace {

// Build collects twice from the MariaDB peer, lists the status names and creates the script heaps,
// and Get runs it once for the whole program. The benchmarks then follow one order: a script
// context on a heap, parameters bound to that context, a ResolveMgr, and after it the scripts that
// read leaves of Qorval.MySQL.GlobalStatus. Where the timer stands in that chain decides what is
// measured. The ResolveMgr has to outlive the scripts, and the context has to outlive both.
struct Setup {
    bool ok = false;
    ConnectionDetails server;
    std::vector<std::string> names;  // GlobalStatus leaves held by the latest-value map
    std::string freshScript;         // reads every name once
    std::unique_ptr<qxJSRuntime> heap;
    std::vector<std::unique_ptr<qxJSRuntime>> pool;
};

// Each early return leaves ok false, which the benchmarks turn into a skip.
void Build(Setup& s) {
    {
        if (qvtest::Peer("MARIADB_PORT").empty() || !qvtest::TcpAnswers(qvtest::PeerPort("MARIADB_PORT"))) return;
        qvbench::MakeServerInstallation("qv-bench-tree", 1, "127.0.0.1", "", "db prod");
        if (!qvbench::UseTestMariaDb(s.server)) return;
        {
            // The block destroys the collector before the store is opened directly below.
            PopulateMySQL collector(s.server);
            qxEvent stop;
            if (!collector.CreateConfigTables(&stop) || !collector.Populate() || !collector.Populate()) return;
        }
        sqlite3* db = nullptr;
        const std::string path = std::string(s.server.directoryPath.GetText()) + "/mysql.data";
        sqlite3_open(path.c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        // The prefix Qorval.MySQL.GlobalStatus. has 26 characters and SQLite counts from 1, so
        // position 27 is where the bare name starts: Uptime for the full name ending in Uptime.
        sqlite3_prepare_v2(db,
                           "SELECT substr(metric_desc, 27) FROM metric_master WHERE metric_desc LIKE "
                           "'Qorval.MySQL.GlobalStatus.%' ORDER BY metric_id LIMIT 200",
                           -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            // Names missing from the latest-value map are dropped, so both first-read benchmarks
            // work on the same leaves.
            if (g_ConfigMgr->HasLatestMetric(s.server, ("Qorval.MySQL.GlobalStatus." + name).c_str(), 0))
                s.names.push_back(name);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        s.freshScript = "var g = Qorval.MySQL.GlobalStatus, v; var n = [";
        // Builds a quoted list: the names A and B give 'A','B' between the brackets.
        for (size_t i = 0; i < s.names.size(); ++i) s.freshScript += (i ? ",'" : "'") + s.names[i] + "'";
        s.freshScript += "]; for (var i = 0; i < n.length; ++i) v = g[n[i]]; v";
        s.heap.reset(qxJSRuntime::Create(113u << 20, 5000));
        for (int i = 0; i < 4; ++i) s.pool.emplace_back(qxJSRuntime::Create(113u << 20, 5000));
        // With no names the scripts would time empty loops, so that counts as a failed set-up.
        s.ok = !s.names.empty();
    }
}

Setup& Get() {
    // The static is initialised once even if several benchmark threads arrive together; the others
    // wait. The object is never deleted, so its heaps are not torn down during program exit.
    static Setup* setup = [] {
        auto* s = new Setup;
        Build(*s);
        return s;
    }();
    return *setup;
}

void BM_ResolveMgrConstruction(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("the MariaDB peer is not running");
    for (auto _ : state) {
        state.PauseTiming();
        {
            qxJSContext cx(s.heap.get(), nullptr, nullptr);
            ResolveParams params(&cx, s.server, kResolveCurrent);
            state.ResumeTiming();
            {
                ResolveMgr mgr(params);
                benchmark::DoNotOptimize(mgr.IsAvailable(0));
                // Stopping here, inside the block, keeps the destruction of mgr and then of the
                // context out of the timing. The timer must run again before the next iteration,
                // which starts by pausing it.
                state.PauseTiming();
            }
        }
        state.ResumeTiming();
    }
    state.counters["goal_us"] = 1000;
}
BENCHMARK(BM_ResolveMgrConstruction)->Unit(benchmark::kMicrosecond);

// First reads of distinct leaves in one context; the time per leaf.
void FirstReads(benchmark::State& state, int mode) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("the MariaDB peer is not running");
    for (auto _ : state) {
        state.PauseTiming();
        {
            // A new context in each iteration, so that no leaf is cached from the one before.
            qxJSContext cx(s.heap.get(), nullptr, nullptr);
            ResolveParams params(&cx, s.server, mode);
            // The current mode takes sample 0; the store run asks for sample 2 and so depends on
            // Build having collected more than once.
            params.sampleId = mode == kResolveCurrent ? 0 : 2;
            ResolveMgr mgr(params);
            // Touches the parent nodes before the timer starts, leaving the leaf reads to be
            // measured.
            cx.EvaluateScript("Qorval.MySQL.GlobalStatus", -1, "nodes.js", 1, nullptr);
            state.ResumeTiming();
            cx.EvaluateScript(s.freshScript.c_str(), -1, "fresh.js", 1, nullptr);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    // 200 names over 3 iterations count as 600 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.names.size()));
}

void BM_FirstReadFromLatestMap(benchmark::State& state) {
    FirstReads(state, kResolveCurrent);
    state.counters["goal_us_per_leaf"] = 10;
}
BENCHMARK(BM_FirstReadFromLatestMap)->Unit(benchmark::kMicrosecond);

// Mode 0 at a given sample reads the store.
void BM_FirstReadFromStore(benchmark::State& state) {
    FirstReads(state, kResolveAtTime);
    state.counters["goal_us_per_leaf"] = 50;
}
BENCHMARK(BM_FirstReadFromStore)->Unit(benchmark::kMicrosecond);

void BM_CachedRead(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("the MariaDB peer is not running");
    qxJSContext cx(s.heap.get(), nullptr, nullptr);
    ResolveParams params(&cx, s.server, kResolveCurrent);
    ResolveMgr mgr(params);
    // The first read happens here, outside the loop, and the same context and resolver serve all
    // iterations, so the timed reads find the leaf already read.
    cx.EvaluateScript("Qorval.MySQL.GlobalStatus.Uptime", -1, "warm.js", 1, nullptr);
    const char* script = "var g = Qorval.MySQL.GlobalStatus, v; for (var i = 0; i < 1000; ++i) v = g.Uptime; v";
    for (auto _ : state) cx.EvaluateScript(script, -1, "cached.js", 1, nullptr);
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["goal_us_per_leaf"] = 1;
}
BENCHMARK(BM_CachedRead)->Unit(benchmark::kMicrosecond);

// One evaluation job: context, resolve context, ten leaves, destruction; thread n on heap n % 4.
void BM_EvaluationJobs(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("the MariaDB peer is not running");
    // With 8 threads, threads 0 and 4 share heap 0, 1 and 5 share heap 1, and so on: two threads
    // to a heap.
    qxJSRuntime* heap = s.pool[static_cast<size_t>(state.thread_index()) % 4].get();
    std::string script = "var g = Qorval.MySQL.GlobalStatus, v; v = [";
    // Takes ten names, or fewer if the list is shorter. A and B give g['A'],g['B'], joined into
    // one string by the script.
    for (size_t i = 0; i < 10 && i < s.names.size(); ++i) script += (i ? ",g['" : "g['") + s.names[i] + "']";
    script += "].join(',')";
    for (auto _ : state) {
        qxJSContext cx(heap, nullptr, nullptr);
        ResolveParams params(&cx, s.server, kResolveCurrent);
        ResolveMgr mgr(params);
        qxJSValue value;
        cx.EvaluateScript(script.c_str(), -1, "job.js", 1, &value);
        benchmark::DoNotOptimize(value.GetStringLength());
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because threads waiting for a shared heap use little processor time and the
// comparison with one thread would otherwise miss that wait.
BENCHMARK(BM_EvaluationJobs)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
