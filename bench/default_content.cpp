// The shipped content over db1's real stores (100 collections of the test MariaDB):
//   BM_NotifierEvaluation/<mode>: one notifier evaluation of every shipped monitor (context,
//     tree, script files, statements, "SortCounters();", every element read into an alert
//     record). Goal: 30 ms or less per mode per server on one core.
//   BM_DashboardSample/<side>: one sample of "Overview" (Current and Delta charts of the side)
//     from a prefetched variable table. Goal: 5 ms or less.
//   BM_RealtimeSample: the realtime counters of one sample from a prefetched variable table.
//     Goal: 2 ms or less.
// The program then lists the ten most expensive monitors (each evaluated alone, mode 0, over the
// same stores). Without the MariaDB peer every benchmark is skipped. Reports only, never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/benchservers.h"
#include "bench/countersbench.h"
#include "collect/populatemysql.h"
#include "counters/countergroup.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "service/configmgr.h"
#include "src/qxjscontext.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"

namespace {

struct Setup {
    bool ok = false;
    ConnectionDetails server;
    std::unique_ptr<qxJSRuntime> heap;
    std::unique_ptr<qxDictionary> dashboardVariables;
    std::unique_ptr<qxDictionary> realtimeVariables;
    int newest = 0;
};

void Ignore(qxJSContext*, const char*, const qxJSErrorReport*) {}

// The variable table of the given counter keys (realtime: the realtime group), filled over every
// sample of the stores.
std::unique_ptr<qxDictionary> Prefetch(Setup& s, const std::vector<std::string>& keys, bool realtime) {
    auto variables = std::make_unique<qxDictionary>(0, qxDictionary::DeleteEntry);
    CounterMgr* mgr = CounterMgr::GetInstance();
    if (realtime) {
        mgr->ExtractRealtimeCounterVariables(*variables);
        variables->Insert(CounterMgr::kMySQLAvailableVariable, new qxDictionary(0, qxDictionary::DeleteEntry));
    } else {
        qxDictionary list(0, qxDictionary::DeleteEntry);
        for (const std::string& key : keys) list.Insert(key.c_str(), new qxString(""));
        mgr->ExtractVariablesOfCounters(list, *variables, 0, nullptr);
    }
    ResolveParams params;
    params.server = &s.server;
    params.mode = kResolveRange;
    params.diffFlag = realtime ? 1 : 0;
    params.rangeStart.SetAs("0");
    params.rangeEnd.SetAs("9999999999");
    ResolveMgr resolver(params);
    resolver.GetMetricValuesForCounterInTimstampRange(variables.get(), 0, 0, nullptr, nullptr, 0);
    return variables;
}

void Build(Setup& s) {
    if (qvtest::Peer("MARIADB_PORT").empty() || !qvtest::TcpAnswers(qvtest::PeerPort("MARIADB_PORT"))) return;
    qvbench::MakeServerInstallation("qv-bench-content", 1, "127.0.0.1", "", "db prod");
    if (!qvbench::UseTestMariaDb(s.server)) return;
    s.server.deadlockmonitor_status = 1;
    {
        PopulateMySQL collector(s.server);
        qxEvent stop;
        if (!collector.CreateConfigTables(&stop)) return;
        for (int i = 0; i < 100; ++i)
            if (!collector.Populate()) return;
    }
    const std::string shipped = std::string(QV_BINARY_DIR) + "/res/Counters.def";
    const std::string user = std::string(s.server.directoryPath.GetText()) + "/../Counters.def";
    if (!CounterMgr::CreateInstance()->Initialize(shipped.c_str(), user.c_str())) return;
    s.heap.reset(qxJSRuntime::Create(64u << 20, 5000));
    sqlite3* db = nullptr;
    const std::string path = std::string(s.server.directoryPath.GetText()) + "/mysql.data";
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT MAX(timestamp_id) FROM timestamp_master", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) s.newest = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    std::vector<std::string> overview;
    for (int chart = 1; chart <= 12; ++chart) overview.push_back("23_" + std::to_string(chart));
    for (int chart = 1; chart <= 6; ++chart) overview.push_back("24_" + std::to_string(chart));
    s.dashboardVariables = Prefetch(s, overview, false);
    s.realtimeVariables = Prefetch(s, {}, true);
    s.ok = s.heap && s.newest > 1;
}

Setup& Get() {
    static Setup* setup = [] {
        auto* s = new Setup;
        Build(*s);
        return s;
    }();
    return *setup;
}

// One notifier evaluation; the number of records read.
int NotifierRound(Setup& s, int mode) { return NotifierWalk(s.heap.get(), s.server, mode); }

void BM_NotifierEvaluation(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("the MariaDB peer is not running");
    const int mode = static_cast<int>(state.range(0));
    int records = 0;
    for (auto _ : state) {
        records = NotifierRound(s, mode);
        if (records < 0) return state.SkipWithError("the evaluation failed");
    }
    state.counters["records"] = records;
    state.counters["goal_ms"] = 30;
}
BENCHMARK(BM_NotifierEvaluation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A context whose tree reads one sample from a variable table; then evaluate runs in it.
template <class Evaluate>
bool FromTable(Setup& s, int mode, qxDictionary* variables, Evaluate evaluate) {
    qxJSContext cx(s.heap.get(), Ignore, nullptr);
    ResolveParams params(&cx, s.server, mode);
    params.variables = variables;
    params.source = kResolveSourceVariables;
    params.sampleId = s.newest;
    params.openStores = 0;
    ResolveMgr resolver(params);
    return evaluate(&cx);
}

// One sample of the side's "Overview" charts (both kinds) from the variable table.
void BM_DashboardSample(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("the MariaDB peer is not running");
    const int side = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int mode : {0, 1}) {
            if (!FromTable(s, kResolvePerSample, s.dashboardVariables.get(), [&](qxJSContext* cx) {
                    return CounterMgr::GetInstance()->EvaluateDashboardCounters(cx, side, mode, "Overview") == 1;
                }))
                return state.SkipWithError("the evaluation failed");
        }
    }
    state.counters["goal_ms"] = 5;
}
BENCHMARK(BM_DashboardSample)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RealtimeSample(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("the MariaDB peer is not running");
    for (auto _ : state) {
        if (!FromTable(s, kResolveDelta, s.realtimeVariables.get(),
                       [](qxJSContext* cx) { return CounterMgr::GetInstance()->EvaluateRealtimeCounters(cx) == 1; }))
            return state.SkipWithError("the evaluation failed");
    }
    state.counters["goal_ms"] = 2;
}
BENCHMARK(BM_RealtimeSample)->Unit(benchmark::kMillisecond);

// Each monitor alone (mode 0, 20 runs after the script files), the ten slowest.
void PrintMostExpensive() {
    Setup& s = Get();
    if (!s.ok) return;
    CounterMgr* mgr = CounterMgr::GetInstance();
    std::vector<std::pair<double, std::string>> costs;
    for (int group = 1; group < 1000; ++group) {
        CounterGroup* g = mgr->GetGroup(group);
        if (!g || g->GetType() != 0) continue;
        qxString groupName;
        g->GetName(groupName);
        for (int counter = 1; counter < 1000; ++counter) {
            qxString name;
            g->GetCounterName(counter, name);
            if (!name.GetLength()) continue;
            double total = 0;
            for (int run = 0; run < 20; ++run) {
                qxJSContext cx(s.heap.get(), Ignore, nullptr);
                ResolveParams params(&cx, s.server, kResolveCurrent);
                ResolveMgr resolver(params);
                mgr->EvaluateScriptFiles(&cx, nullptr, nullptr);
                const auto start = std::chrono::steady_clock::now();
                mgr->EvaluateCounterJS(&cx, group, counter);
                CountersArray all(&cx, cx.LookupProperty(cx.GetGlobalObject(), "_ALL_COUNTERS"));
                CounterAlertInfo record;
                if (all.GetLength() > 0) all.GetCounterAlertInfo(1, record, nullptr);
                total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            }
            costs.emplace_back(total / 20, std::to_string(group) + ":" + std::to_string(counter) + " " +
                                               groupName.GetText() + " -- " + name.GetText());
        }
    }
    std::sort(costs.rbegin(), costs.rend());
    printf("The ten most expensive monitors (statement and record, mode 0, mean of 20):\n");
    for (size_t i = 0; i < costs.size() && i < 10; ++i) printf("  %8.1f us  %s\n", costs[i].first, costs[i].second.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    PrintMostExpensive();
    benchmark::Shutdown();
    return 0;
}
