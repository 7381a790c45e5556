// CounterMgr::Initialize: on a fresh configuration directory (goal 100 ms or less), and on a
// user file holding 1,000 counters of the user's own and 1,000 changed copies of shipped
// counters made under an older program version, so that every copy is compared and marked
// (goal 1 s or less). The large shipped file is built from generated sources by the build's
// own qv_countersdef.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/countersbench.h"
#include "counters/countermgr.h"
#include "src/qxlogger.h"
#include "tests/common/buildpaths.h"

namespace fs = std::filesystem;

namespace {

const int kGroups = 100;
const int kCountersPerGroup = 10;

double InitializeMs(const std::string& shipped, const std::string& user) {
    auto start = std::chrono::steady_clock::now();
    CounterMgr* mgr = CounterMgr::CreateInstance();
    int ok = mgr->Initialize(shipped.c_str(), user.c_str());
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    CounterMgr::DestroyInstance();
    return ok ? ms : -1;
}

// Times one start per iteration on user: a fresh directory (prepared empty) or a copy of the
// prepared user file, made outside the timing. Reports the mean in ms against the goal.
void TimeStarts(benchmark::State& state, const std::string& shipped, const std::string& user,
                const std::string& prepared, double goalMs) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (prepared.empty())
            fs::remove(user);
        else
            fs::copy_file(prepared, user, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        double ms = InitializeMs(shipped, user);
        if (ms < 0) {
            state.SkipWithError("Initialize failed");
            break;
        }
        total += ms;
    }
    state.counters["ms"] = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["goal_ms"] = goalMs;
}

}  // namespace

static void BM_InitializeFresh(benchmark::State& state) {
    char pattern[] = "/tmp/bench_counters_init.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string shipped = std::string(QV_BINARY_DIR) + "/res/Counters.def";
    std::string user = std::string(pattern) + "/Counters.def";
    TimeStarts(state, shipped, user, "", 100);
    fs::remove_all(pattern);
}
BENCHMARK(BM_InitializeFresh)->Unit(benchmark::kMillisecond)->Iterations(20);

static void BM_InitializeWithConflictMarking(benchmark::State& state) {
    char pattern[] = "/tmp/bench_counters_mark.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string dir = pattern;
    WriteCounterSources(dir + "/src", kGroups, kCountersPerGroup);
    std::string shipped = dir + "/Counters.def.shipped";
    std::string prepared = dir + "/prepared.def";
    if (!BuildShippedCounters(dir + "/src", shipped) || InitializeMs(shipped, prepared) < 0) {
        state.SkipWithError("the shipped file or the user file cannot be made");
        fs::remove_all(dir);
        return;
    }
    // 1,000 changed copies of shipped counters and 1,000 counters of the user's own.
    std::string sql = "BEGIN; ATTACH '" + shipped + "' AS s;"
                      "INSERT INTO group_master SELECT * FROM s.group_master;"
                      "INSERT INTO counter_master SELECT * FROM s.counter_master;"
                      "UPDATE counter_master SET md5 = 'older';"
                      "INSERT INTO content SELECT * FROM s.content;"
                      "UPDATE content SET value = '\"70\"' WHERE property_id = 4;";
    for (int g = 0; g < kGroups; ++g) {
        int groupId = 1001 + g;
        sql += "INSERT INTO group_master VALUES (" + std::to_string(groupId) + ", 0, 'Mine " + std::to_string(g) +
               "', 1, 0, " + std::to_string(101000 + g * 1000) + ");";
        for (int c = 0; c < kCountersPerGroup; ++c) {
            std::string ids = std::to_string(groupId) + ", " + std::to_string(1001 + c);
            sql += "INSERT INTO counter_master (group_id, counter_id, sequence_id, counter_name) VALUES (" + ids +
                   ", " + std::to_string(101000 + c * 1000) + ", 'mine');"
                   "INSERT INTO content VALUES (" + ids + ", 2, 'QvValue(function () { return \"1\"; })'), (" + ids +
                   ", 6, 'QvAlertNone');";
        }
    }
    sql += "DELETE FROM app_version; INSERT INTO app_version VALUES (8, 9, 6, 9); COMMIT;";
    if (!Exec(prepared, sql)) {
        state.SkipWithError("the user file cannot be filled");
        fs::remove_all(dir);
        return;
    }
    TimeStarts(state, shipped, dir + "/Counters.def", prepared, 1000);
    fs::remove_all(dir);
}
BENCHMARK(BM_InitializeWithConflictMarking)->Unit(benchmark::kMillisecond)->Iterations(5);
