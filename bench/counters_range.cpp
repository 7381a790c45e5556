// History ranges: db1's mysql.data with 3,600 samples 10 s apart written by the sample store
// (SnapshotMgr: counters rising every sample, settings changing now and then, a disconnected
// sample every 600), holding the metrics of the shipped counters.
//   BM_RangeValues, BM_RangeDifferences: the range reader over all 3,600 samples, every metric
//     of the shipped counters; with Arg 300 only a sample-time list of 300 samples.
//     items_per_second counts (sample, metric) values. Goal: 200,000 or more on one core.
//   BM_PerSampleEvaluations: 3,600 evaluations of chart 23/1, one per sample, from the table
//     the range reader filled (values from the table; Arg 1 opens the stores for each sample
//     too). items_per_second counts evaluations. Goal: 2,000 or more.
//   BM_ExtractDashboard: the metric names of a dashboard of 20 charts. Goal: 200 us or less.
// The program first prints the query plan of every statement of the range reader and whether
// the plans use the (metric_id, timestamp_id) key of snapshot_master and server_timestamp_idx.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "collect/snapshotmgr.h"
#include "counters/countermgr.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "src/qxdictionary.h"
#include "src/qxjscontext.h"
#include "tests/common/buildpaths.h"
#include "tests/counters/counterkeys.h"
#include "web/objectbase.h"

namespace {

// A single Setup, built at the first call of Get, makes a temporary folder with the counter
// definitions and a filled mysql.data, and the benchmarks read from it. PrintPlans makes that
// first call from main, so the set-up cost falls before the benchmarks start. The range benchmarks
// hand a table of empty dictionaries to ResolveMgr and count what it put in. The per-sample
// benchmark lets a page prefetch the same kind of table once and then evaluates one chart from it
// sample by sample. The dashboard benchmark needs the counter manager and the saved charts, not
// the samples.
const int kSamples = 3600;
// Sample i lies at kFirstTime + 10 * i, so the last one, i = 3599, is at 1765035990.
const int64_t kFirstTime = 1765000000;

// Answers the collection steps with success and no work, so that Fill can drive the storing calls
// of SnapshotMgr itself with generated values and no server.
class Store : public SnapshotMgr {
public:
    Store() { m_serverName.SetAs("db1"); }
    int CreateConfigTables(qxEvent*) override { return 1; }
    int Populate() override { return 1; }
};

// ok becomes true as the last step of the constructor, so an early return at a failed step leaves
// it false, and the benchmarks and PrintPlans test it before using the other fields. The object
// still counts as constructed after such a return, so its destructor runs and clears up what was
// made.
struct Setup {
    bool ok = false;
    std::string dir;
    ConnectionDetails server;
    std::vector<std::string> names;  // as the counters write them
    std::unique_ptr<qxDictionary> allCounters;
    std::unique_ptr<qxDictionary> dashboard;  // 20 chart keys
    std::unique_ptr<qxJSRuntime> runtime;
    // ids and times run in parallel: entry i of both belongs to sample i, disconnected samples
    // included.
    std::vector<int64_t> ids;
    std::vector<int64_t> times;

    Setup() {
        char pattern[] = "/var/tmp/bench_counters_range.XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        const std::string shipped = std::string(QV_BINARY_DIR) + "/res/Counters.def";
        CounterMgr* mgr = CounterMgr::CreateInstance();
        if (!mgr->Initialize(shipped.c_str(), (dir + "/Counters.def").c_str())) return;
        allCounters = AllCounterKeys(*mgr);
        qxDictionary variables(0, qxDictionary::DeleteEntry);
        // The names are collected before the bench charts below are saved, so the metric set of
        // the range benchmarks comes from the counters loaded by Initialize.
        mgr->ExtractVariablesOfCounters(*allCounters, variables, 0, nullptr);
        for (qxDictionaryIterator it(variables); !it.IsEnd(); it.Next()) names.push_back(it.GetKey()->GetText());
        // A dashboard of 20 charts of four series each.
        dashboard = std::make_unique<qxDictionary>(0, qxDictionary::DeleteEntry);
        static const char* const kStatus[] = {"Questions", "Com_select", "Com_insert", "Bytes_sent", "Bytes_received",
                                              "Threads_connected", "Threads_running", "Opened_tables"};
        // Series s of chart c takes kStatus[(c + s) % 8]: chart 6 uses entries 6, 7, 0 and 1. The
        // 20 charts therefore mention nine distinct metrics, the eight of the list and Uptime, and
        // name extraction meets the same ones many times.
        for (int c = 0; c < 20; ++c) {
            qxDictionary table(0, qxDictionary::DeleteEntry);
            std::string series = "[";
            for (int s = 0; s < 4; ++s)
                series += std::string(s ? ", " : "") + "QvValue(function () { return QvRate(Qorval.MySQL.GlobalStatus." +
                          kStatus[(c + s) % 8] + ", Qorval.MySQL.GlobalStatus.Uptime); })";
            series += "]";
            table.Insert("Caption", new qxString("Chart"));
            table.Insert("SeriesCaption", new qxString("[\"a\", \"b\", \"c\", \"d\"]"));
            table.Insert("SeriesValues", new qxString(series.c_str()));
            table.Insert("Enabled", new qxString("1"));
            const std::string name = "Bench chart " + std::to_string(c);
            if (!mgr->SaveCounterToGroup(table, "Dashboard MySQL", name.c_str(), 0, 1)) return;
            CounterGroup* charts = mgr->GetGroupByName("Dashboard MySQL");
            // The key is the group id and the counter id joined by an underscore, the form that
            // BM_PerSampleEvaluations writes out as 23_1. The counter id is looked up by name,
            // which works once the chart has been saved.
            dashboard->Insert((std::to_string(charts->GetId()) + "_" +
                               std::to_string(charts->FindCounterIdByName(name.c_str()))).c_str(),
                              new qxString(""));
        }
        // The server's directory must be the folder in which Fill creates mysql.data, since the
        // range reader is given the server and no file path.
        server.name.SetAs("db1");
        server.directoryPath.SetAs(dir.c_str());
        if (!Fill()) return;
        runtime.reset(qxJSRuntime::Create(64u << 20, 5000));
        ok = runtime != nullptr;
    }
    ~Setup() {
        runtime.reset();
        CounterMgr::DestroyInstance();
        // With an error code, remove_all reports a failure there instead of throwing, which would
        // end the program from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The samples, one transaction each, as the collector stores them.
    bool Fill() {
        Store store;
        qxString path((dir + "/mysql.data").c_str());
        if (!store.OpenSnapshotDB(path) || !store.CreateTables()) return false;
        // Without waiting for the disk at each of the 3,600 commits the fill is much faster, and
        // the file is thrown away afterwards. SQLite refuses to change this setting inside a
        // transaction, so it must come before the first kBegin.
        sqlite3_exec(store.GetHandle().GetHandle(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
        std::vector<std::string> stored;
        // The loop variable is a copy on purpose: it is rewritten to the stored spelling, while
        // names keeps the spelling of the counters, which Table needs for its keys.
        for (std::string name : names) {
            ResolveMgr::ToStoredMetricName(name);
            // rfind with position 0 is a prefix test. Names outside Qorval.MySQL. and the
            // Custom.Available name get no rows here.
            if (name.rfind("Qorval.MySQL.", 0) == 0 && name != "Qorval.MySQL.Custom.Available") stored.push_back(name);
        }
        // A fixed start value makes the generated data the same in each run, so results can be
        // compared.
        unsigned seed = 7;
        qxString stamp, start("1764990000"), uptime, value;
        for (int i = 0; i < kSamples; ++i) {
            if (!store.HandleTransaction(SnapshotMgr::kBegin)) return false;
            stamp.Sprintf("%lld", static_cast<long long>(kFirstTime + 10 * i));
            uptime.Sprintf("%d", 10000 + 10 * i);
            // True for samples 300, 900, 1500, 2100, 2700 and 3300. Such a sample gets a timestamp
            // without start time and uptime and no metric rows, yet its transaction is completed
            // and its id recorded, so ids and times stay in step with i.
            const bool down = i % 600 == 300;
            if (!store.AddTimestamp(stamp, down ? nullptr : &start, down ? nullptr : &uptime)) return false;
            if (!down) {
                for (size_t m = 0; m < stored.size(); ++m) {
                    const std::string& name = stored[m];
                    // Unsigned overflow wraps, which this generator relies on. Both constants
                    // leave remainder 1 when divided by 4, so seed % 4 goes up by one at each
                    // step: 7 gives 3, then follow 0, 1, 2, 3 and 0 again. The test below thus
                    // skips one step in four.
                    seed = seed * 1103515245 + 12345;
                    if (name.find(".GlobalVariable.") != std::string::npos) {
                        // Integer division gives 151 up to sample 899 and 154 from 2700 on.
                        // Samples 900 and 2700 are disconnected, so those two changes first reach
                        // the store at 901 and 2701.
                        value.Sprintf("%d", 151 + i / 900);  // a setting changed now and then
                    } else if (name == "Qorval.MySQL.GlobalStatus.Uptime") {
                        // The metric must agree with the uptime given to AddTimestamp for the same
                        // sample; it runs from 10000 to 45990.
                        value.SetAs(uptime);
                    } else if (seed % 4 == 0) {
                        continue;  // unchanged: no row
                    } else {
                        // The step of 100 per sample is larger than the added 0 to 49, so a
                        // counter grows by at least 51 between samples. For sample 2 and m = 5 the
                        // value lies between 205 and 254.
                        value.Sprintf("%lld", static_cast<long long>(i) * 100 + static_cast<long long>(m) +
                                                  static_cast<long long>(seed % 50));
                    }
                    if (!store.InsertSnapshot(name.c_str(), value, 1)) return false;
                }
            }
            if (!store.HandleTransaction(SnapshotMgr::kEnd)) return false;
            ids.push_back(store.GetCurrentTimestampId());
            times.push_back(kFirstTime + 10 * i);
        }
        return true;
    }

    // One empty dictionary for each metric name, which the range reader fills with that metric's
    // values.
    std::unique_ptr<qxDictionary> Table() const {
        auto table = std::make_unique<qxDictionary>(0, qxDictionary::DeleteEntry);
        for (const std::string& name : names) table->Insert(name.c_str(), new qxDictionary(0, qxDictionary::DeleteEntry));
        return table;
    }
};

// Made at the first use; its folder goes at the program's end.
Setup& Get() {
    static Setup setup;
    return setup;
}

// Adds up the entries of the inner dictionaries. The cast holds because the tables passed in come
// from Table, which inserts nothing but dictionaries.
int64_t CountValues(const qxDictionary& table) {
    int64_t values = 0;
    for (qxDictionaryIterator it(table); !it.IsEnd(); it.Next())
        values += static_cast<qxDictionary*>(it.GetValue())->Count();
    return values;
}

void RangeRead(benchmark::State& state, int diff) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("set-up failed");
    const int listed = static_cast<int>(state.range(0));
    std::unique_ptr<qxDictionary> list;
    // With Arg 0 the list stays null and the time range alone chooses the samples.
    if (listed) {
        list = std::make_unique<qxDictionary>(0, qxDictionary::DeleteEntry);
        // The index is i * 3600 / 300 = 12 * i, so the list spreads evenly from sample 0 to sample
        // 3588. The disconnected samples have indexes divisible by 12 and are therefore in it.
        for (int i = 0; i < listed; ++i)
            list->Insert(std::to_string(s.times[static_cast<size_t>(i) * kSamples / listed]).c_str(), new qxString(""));
    }
    const std::string start = std::to_string(s.times.front()), end = std::to_string(s.times.back());
    int64_t values = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new table for each iteration, made and later counted and freed with the timer stopped,
        // so that the reader starts from empty dictionaries and the timing holds its work alone.
        std::unique_ptr<qxDictionary> table = s.Table();
        state.ResumeTiming();
        {
            // The block ends the resolver's life before the timer stops, so setting it up and
            // taking it down are part of the measured read.
            ResolveParams params;
            params.server = &s.server;
            params.mode = kResolvePerSample;
            params.diffFlag = diff;
            params.rangeStart.SetAs(start.c_str());
            params.rangeEnd.SetAs(end.c_str());
            ResolveMgr resolver(params);
            resolver.GetMetricValuesForCounterInTimstampRange(table.get(), 0, 0, nullptr, list.get(), 0);
        }
        state.PauseTiming();
        values += CountValues(*table);
        table.reset();
        state.ResumeTiming();
    }
    // The library expects the total over the iterations and divides it by the time itself, hence
    // the running sum in values.
    state.SetItemsProcessed(values);
    state.counters["goal_values_per_second"] = 200000;
}

void BM_RangeValues(benchmark::State& state) { RangeRead(state, 0); }
void BM_RangeDifferences(benchmark::State& state) { RangeRead(state, 1); }
// Several rounds each: the first read after the file was written is not the steady state.
BENCHMARK(BM_RangeValues)->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_RangeDifferences)->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_PerSampleEvaluations(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("set-up failed");
    // The page code gets a borrowed pointer; Setup keeps ownership. It is set back to null after
    // the loop so that the page code does not hold on to this runtime.
    ObjectBase::SetScriptRuntimeForTest(s.runtime.get());
    ObjectBase page(nullptr, 0);
    const qxString start(std::to_string(s.times.front()).c_str()), end(std::to_string(s.times.back()).c_str());
    std::unique_ptr<qxDictionary> chart = std::make_unique<qxDictionary>(0, qxDictionary::DeleteEntry);
    chart->Insert("23_1", new qxString(""));
    // One prefetch over the whole range, outside the timing loop, produces the variable table that
    // the 3,600 evaluations of each iteration share.
    CounterEvalRequest prefetch;
    prefetch.server = &s.server;
    prefetch.mode = 0;
    prefetch.rangeStart = &start;
    prefetch.rangeEnd = &end;
    prefetch.variableMode = 2;
    if (!page.EvaluateCountersInRange(0, prefetch, 0, nullptr, chart.get(), 1) || !prefetch.variables)
        return state.SkipWithError("the prefetch failed");
    int64_t evaluations = 0;
    qxString out;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            // The request takes the sample's id in the store, not its index, and takes it by
            // pointer, so position must live until the evaluation has returned.
            int position = static_cast<int>(s.ids[static_cast<size_t>(i)]);
            CounterEvalRequest request;
            request.server = &s.server;
            request.groupId = 23;
            request.counterId = 1;
            request.samplePosition = &position;
            request.variables = prefetch.variables;
            request.source = kResolveSourceVariables;
            request.openStores = static_cast<int>(state.range(0));
            // The output string is reused between evaluations and emptied first, so that results
            // do not pile up over the samples.
            out.Clear();
            request.output = &out;
            if (!page.EvaluateCountersForSamples(request)) return state.SkipWithError(page.m_body.GetText());
            ++evaluations;
        }
    }
    ObjectBase::SetScriptRuntimeForTest(nullptr);
    state.SetItemsProcessed(evaluations);
    state.counters["goal_evaluations_per_second"] = 2000;
}
BENCHMARK(BM_PerSampleEvaluations)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ExtractDashboard(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        // The dictionary is new in each iteration and inside the timing, so creating and freeing
        // the result counts towards the goal.
        qxDictionary variables(0, qxDictionary::DeleteEntry);
        CounterMgr::GetInstance()->ExtractVariablesOfCounters(*s.dashboard, variables, 0, nullptr);
        benchmark::DoNotOptimize(variables.Count());
    }
    state.counters["goal_us"] = 200;
}
BENCHMARK(BM_ExtractDashboard)->Unit(benchmark::kMicrosecond);

// The query plans of the range reader's statements.
int PrintPlans() {
    Setup& s = Get();
    if (!s.ok) return 1;
    sqlite3* db = nullptr;
    sqlite3_open_v2((s.dir + "/mysql.data").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Both start true and one failing statement is enough to clear them, so the closing line
    // speaks for the whole list.
    bool key = true, index = true;
    for (const std::string& sql : ResolveMgr::GetRangeStatementsForTest()) {
        sqlite3_stmt* stmt = nullptr;
        std::string plan;
        // Explaining a statement does not run it, so its parameters can stay unbound. Column 3 of
        // the result holds the readable plan step. If preparing fails, the plan stays empty and
        // the finalize below accepts the null statement.
        if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                plan += "    ";
                plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
                plan += "\n";
            }
        sqlite3_finalize(stmt);
        const bool readsSnapshots = sql.find("snapshot_master") != std::string::npos;
        // SQLite gives this name to the index behind the table's first unique or primary key. The
        // text after it shows a search by metric_id, not a scan along the index.
        const bool usesKey = plan.find("sqlite_autoindex_snapshot_master_1 (metric_id=?") != std::string::npos;
        // The samples by time: server_timestamp_idx, or the unique key on the same column for a
        // list of times; a profiler session reads the samples after its at-time by id.
        const bool usesIndex = plan.find("server_timestamp_idx") != std::string::npos ||
                               plan.find("sqlite_autoindex_timestamp_master_2 (server_timestamp=?") != std::string::npos ||
                               sql.find("LIMIT ?") != std::string::npos;
        // Statements that do not mention snapshot_master have no need of its key and leave the
        // flag alone.
        if (readsSnapshots && !usesKey) key = false;
        if (!usesIndex) index = false;
        printf("%s\n%s", sql.substr(0, 100).c_str(), plan.c_str());
    }
    sqlite3_close(db);
    printf("snapshot_master read through (metric_id, timestamp_id): %s; samples found by their time index: %s\n",
           key ? "every statement" : "NOT every statement", index ? "every statement" : "NOT every statement");
    return 0;
}

}  // namespace

// A main of its own is needed to print the plans ahead of the benchmarks. The result of PrintPlans
// is not used: after a failed set-up the benchmarks still start and report themselves as skipped.
int main(int argc, char** argv) {
    PrintPlans();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
