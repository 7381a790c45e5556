// Counter edits beside running evaluations: "EditCounter" of "Connection usage" (definition
// check, save in one transaction, reload of the counter) through the loopback listener while
// eight threads evaluate every shipped monitor over db1's stores (30 collections of the test
// MariaDB) without pause, each on its own script heap.
//   edit_ms_median / edit_ms_max: one edit, request to reply. Goal: median 100 ms or less.
//   walk_ms_median: one full evaluation walk while the edits run.
//   pause_ms_max: the longest walk less the median walk, the most an edit held a walk up.
//     Goal: no more than one full walk (the writer of "CntrGrpMgr" waits for running walks,
//     new walks wait behind it).
// Without the MariaDB peer the benchmark is skipped. Reports only, never fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/countersbench.h"
#include "collect/populatemysql.h"
#include "counters/counter.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "registry/configlist.h"
#include "registry/connectionfile.h"
#include "service/configmgr.h"
#include "src/qxjscontext.h"
#include "src/qxsecret.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"
#include "tests/web/user_test_util.h"

namespace {

// Each walker is a thread that runs from before the first edit until after the last, so all 40
// edits compete with up to eight walks.
constexpr int kWalkers = 8;
constexpr int kEdits = 40;

double Ms(const std::chrono::steady_clock::time_point& since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Takes the values by copy, so sorting leaves the caller's list in its order. An even count is not
// averaged: 40 edits give index 20, the 21st smallest. An empty list gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The constructor returns at the first step that fails and leaves ok false; ok turns true only
// after the last step, so the benchmark has to test nothing else.
struct Env {
    usertest::AdminEnv web;
    std::unique_ptr<qxJSRuntime> checks;
    ConnectionDetails server;
    // Template of the edit request. Each edit changes its own copy, so this one stays as the
    // set-up built it.
    usertest::Fields form;
    bool ok = false;

    Env() {
        if (qvtest::Peer("MARIADB_PORT").empty() || !qvtest::TcpAnswers(qvtest::PeerPort("MARIADB_PORT"))) return;
        if (web.admin.empty() || !web.env.UseDashboards({})) return;
        CounterMgr* mgr = CounterMgr::GetInstance();
        mgr->SetScriptFileForTest("js/init.js",
                                  qvtest::ReadFile(std::string(QV_SOURCE_DIR) + "/ui/js/init.js").c_str());
        checks.reset(qxJSRuntime::Create(64u << 20, 5000));
        ObjectBase::SetScriptRuntimeForTest(checks.get());
        // The order matters: AddDb1 fills server, and Collect builds its collector from it.
        if (!AddDb1() || !Collect()) return;
        // GID and CID name the same counter that GetCounterDetails(2, 1) reads below; change them
        // together.
        form = {{"Group", "Connections"}, {"GID", "2"}, {"CID", "1"}, {"GroupType", "0"}, {"CSeq", "1000"},
                {"Enabled", "1"}, {"ActionType", "Customize"}, {"Name", "Connection usage"}, {"isdashboard", "false"}};
        qxDictionary properties(0, qxDictionary::DeleteEntry);
        mgr->GetCounterDetails(2, 1, properties);
        // The remaining fields come from the counter's current definition, so an edit posts back
        // what is already there. A null part is sent as empty text.
        for (qxDictionaryIterator it(properties); !it.IsEnd(); it.Next()) {
            const std::string name = it.GetKey()->GetText();
            if (CounterMgr::IsCounterDetailKey(name.c_str())) continue;
            auto* part = static_cast<SourcePart*>(it.GetValue());
            form.push_back({name, part ? part->text.GetText() : ""});
        }
        ok = true;
    }

    bool AddDb1() {
        const std::string config = web.env.ConfigDir(), dir = config + "/data/0001";
        std::filesystem::create_directories(dir);
        if (!qxSecretStore::LoadOrCreateKey(config.c_str())) return false;
        ConnectionDetails record;
        record.name.SetAs("db1");
        record.directoryPath.SetAs(dir.c_str());
        record.is_capture = 1;
        record.capture_interval = 300;
        record.mysql.SetDirect();
        record.mysql.SetHost("127.0.0.1");
        record.mysql.SetPort(qvtest::PeerPort("MARIADB_PORT"));
        record.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
        record.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
        // The || stops at the first failure: the record is saved only once its databases exist.
        if (!ConfigList::CreateServerDatabases(dir.c_str(), record) || !InternalAddNewConnectionSave(record, 0, 1))
            return false;
        ConfigList::DestroyRecordRuntimeObjects(record);
        // The walkers and the collector work with db1 as loaded again by the configuration
        // manager, not with the local record.
        return g_ConfigMgr->LoadConnections() && g_ConfigMgr->GetConnectionDetails("db1", server);
    }

    // The tables are created once, then the 30 rounds follow each other without waiting for the
    // capture interval. One failed round fails the set-up.
    bool Collect() {
        PopulateMySQL collector(server);
        qxEvent stop;
        if (!collector.CreateConfigTables(&stop)) return false;
        for (int i = 0; i < 30; ++i)
            if (!collector.Populate()) return false;
        return true;
    }
};

void BM_EditWhileEvaluating(benchmark::State& state) {
    // Built on the first call, before the timed loop, and never deleted, so no destructor of it
    // runs at exit.
    static Env* env = new Env;
    if (!env->ok) return state.SkipWithError("the MariaDB peer is not running or the set-up failed");
    for (auto _ : state) {
        std::atomic<bool> stop{false}, failed{false};
        // Guards walks, which all walkers append to. The edits list is touched by this thread only
        // and needs no lock.
        std::mutex lock;
        std::vector<double> walks;
        std::vector<std::thread> walkers;
        for (int i = 0; i < kWalkers; ++i) {
            walkers.emplace_back([&] {
                // Created inside the thread, so a heap is made, used and freed by one walker and
                // never shared.
                std::unique_ptr<qxJSRuntime> heap(qxJSRuntime::Create(64u << 20, 60000));
                while (!stop.load()) {
                    const auto start = std::chrono::steady_clock::now();
                    // A failed walk does not end its walker; the flag makes the edit loop stop,
                    // and that loop's end stops the walkers.
                    if (NotifierWalk(heap.get(), env->server, kResolveCurrent) < 0) failed = true;
                    // Taken before the mutex, so waiting for another walker's append does not
                    // count as walk time.
                    const double ms = Ms(start);
                    std::lock_guard<std::mutex> hold(lock);
                    walks.push_back(ms);
                }
            });
        }
        std::vector<double> edits;
        for (int i = 0; i < kEdits && !failed.load(); ++i) {
            usertest::Fields fields = env->form;
            // Warning alternates between 60 and 61 (i = 0 gives 60, i = 1 gives 61, i = 2 gives
            // 60), so each edit carries another value than the one before.
            for (auto& field : fields)
                if (field.first == "Warning") field.second = std::to_string(60 + i % 2);
            const auto start = std::chrono::steady_clock::now();
            const std::string reply = env->web.Admin(usertest::ActionForm("CustomizeCounter", "EditCounter", fields));
            // The clock is read before the status is parsed; only request to reply is counted.
            edits.push_back(Ms(start));
            if (usertest::Status(reply) != "SUCCESS") failed = true;
        }
        stop = true;
        // Must come before every exit below: destroying a joinable thread ends the program, and
        // the threads hold references to these locals. After it, walks can be read without the
        // lock.
        for (auto& t : walkers) t.join();
        if (failed.load()) return state.SkipWithError("an edit or an evaluation failed");
        const double walk = Median(walks), longest = walks.empty() ? 0 : *std::max_element(walks.begin(), walks.end());
        state.counters["edit_ms_median"] = Median(edits);
        // The list cannot be empty here: the edit loop ends early only when failed is set, and
        // that case has returned above.
        state.counters["edit_ms_max"] = *std::max_element(edits.begin(), edits.end());
        state.counters["goal_edit_ms"] = 100;
        state.counters["walks"] = static_cast<double>(walks.size());
        state.counters["walk_ms_median"] = walk;
        // Walks of 20, 21, 22 and 48 ms have the median 22 (index 2), so the pause is 26 ms and
        // misses the goal of 22.
        state.counters["pause_ms_max"] = longest - walk;
        state.counters["goal_pause_ms"] = walk;
    }
}
// One iteration already holds all 40 edits. Real time is used because most of the work happens in
// other threads, which this thread's CPU time would leave out.
BENCHMARK(BM_EditWhileEvaluating)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
