// CacheMgr: evaluation jobs of a loaded server through the counter-evaluation stand-in: the text
// stored per mode, script errors stored and returned escaped, one job per gate release, the
// bounded gate wait, stopped jobs, the server's current record after an edit, freeing with the
// server.
#include "collect/cachemgr.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "src/qxjscontext.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/busymainheap.h"
#include "web/objectbase.h"

namespace {

using collecttest::Value;

// The evaluation hook's record: the disabled groups of every evaluation, and a first
// evaluation that may be held until the test lets it go.
struct HookState {
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;
    bool holdFirst = false;
    bool released = false;
    bool secondWaiting = false;
    std::string groups;
    std::string snapshotPath;
    std::string diffSeenBySecond = "<not run>";
};
HookState* g_state = nullptr;

void EvaluationHook(const char* groups) {
    std::unique_lock<std::mutex> guard(g_state->lock);
    g_state->groups = groups;
    int n = ++g_state->entered;
    g_state->changed.notify_all();
    if (n == 1 && g_state->holdFirst) {
        g_state->changed.wait(guard, [] { return g_state->released; });
    } else if (n == 2 && g_state->holdFirst) {
        g_state->diffSeenBySecond = Value(g_state->snapshotPath, "SELECT metric_diff FROM snapshot_monitors");
    }
}

void GateHook(int) {
    std::lock_guard<std::mutex> guard(g_state->lock);
    // The second job reaches its gate while the first holds it.
    if (g_state->entered == 1) g_state->secondWaiting = true;
    g_state->changed.notify_all();
}

class CacheMgrTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        CollectorFixture::SetUp();
        CounterMgr::CreateInstance();
        m_runtime = qxJSRuntime::Create(64ull << 20, 10000);
        ASSERT_NE(m_runtime, nullptr);
        CacheMgr::SetRuntimeForTest(m_runtime);
        g_state = &m_state;
        CounterMgr::SetEvaluationHookForTest(EvaluationHook);
        CounterMgr::SetEvaluationScriptForTest("_ALL_COUNTERS = [{\"id\":\"1_2\",\"value\":\"it's \\\"7\\\"\"}];", "all");
        AddServer("0001", "cached", [](ConnectionDetails& r) { r.group_configuration.SetAs("3,7"); }, m_server);
        ASSERT_NE(m_server.cacheMgr, nullptr);
        // Open as after the start of a server that is not collected.
        for (qxEvent* gate : m_server.cacheGates) gate->Signal();
    }
    void TearDown() override {
        CacheMgr::SetGateHookForTest(nullptr);
        CacheMgr::SetGateWaitForTest(0);
        CounterMgr::SetEvaluationHookForTest(nullptr);
        CounterMgr::SetEvaluationScriptForTest(nullptr, nullptr);
        CollectorFixture::TearDown();  // frees the servers' cache objects before the heap
        CacheMgr::SetRuntimeForTest(nullptr);
        delete m_runtime;
        g_state = nullptr;
    }
    std::string CachePath() const { return ServerDir("0001") + "/cache.data"; }
    std::string Snapshot(const char* column) {
        return Value(CachePath(), std::string("SELECT ") + column + " FROM snapshot_monitors");
    }
    void Run(CacheEvaluationJob& job) { m_server.cacheMgr->EvaluateForRequest(job); }

    qxJSRuntime* m_runtime = nullptr;
    HookState m_state;
    ConnectionDetails m_server;
};

// The array as the converter writes it: short key names, values escaped.
const char kArrayJson[] = "[{\"id\":\"1_2\", \"V\":\"it's \\\"7\\\"\"}]";

TEST_F(CacheMgrTest, JobsStoreTheirTextInTheColumnOfTheirMode) {
    m_server.cacheReady->store(0);
    struct Case {
        int mode;
        const char* column;
    } cases[] = {{1, "metric_diff"}, {6, "metric_basetime"}, {0, "metric_now"}};
    for (const Case& c : cases) {
        CacheEvaluationJob job;
        job.cacheMgr = m_server.cacheMgr;
        job.mode = c.mode;
        Run(job);
        EXPECT_STREQ(job.result.GetText(), kArrayJson) << c.mode;
        EXPECT_EQ(Snapshot(c.column), kArrayJson) << c.mode;
        EXPECT_EQ(m_server.cacheReady->load(), 1);
    }
    EXPECT_EQ(m_state.groups, "3,7");
    // The gates are open again.
    for (qxEvent* gate : m_server.cacheGates) EXPECT_EQ(gate->Wait(0), 1);
}

TEST_F(CacheMgrTest, AScriptErrorIsReturnedAndStoredEscaped) {
    CounterMgr::SetEvaluationScriptForTest("throw new Error('bad \"value\"')", "Counter \"q\" \\ 9");
    struct Case {
        int mode;
        const char* column;
    } cases[] = {{1, "metric_diff"}, {0, "metric_now"}};
    for (const Case& c : cases) {
        CacheEvaluationJob job;
        job.cacheMgr = m_server.cacheMgr;
        job.mode = c.mode;
        Run(job);
        std::string result = job.result.GetText();
        EXPECT_EQ(result.rfind("[{\"Error\":", 0), 0u) << result;
        EXPECT_NE(result.find("bad \\\"value\\\""), std::string::npos) << result;
        EXPECT_NE(result.find(", Counter:Counter \\\"q\\\" \\\\ 9\"}]"), std::string::npos) << result;
        EXPECT_EQ(Snapshot(c.column), result);
    }
    EXPECT_EQ(m_server.cacheGates[1]->Wait(0), 1);
}

TEST_F(CacheMgrTest, ASecondJobOfTheModeWaitsForTheFirstsStoredText) {
    m_state.holdFirst = true;
    m_state.snapshotPath = CachePath();
    CacheMgr::SetGateHookForTest(GateHook);
    CacheEvaluationJob first, second;
    first.cacheMgr = second.cacheMgr = m_server.cacheMgr;
    first.mode = second.mode = 1;
    std::thread a([&] { Run(first); });
    {
        std::unique_lock<std::mutex> guard(m_state.lock);
        m_state.changed.wait(guard, [&] { return m_state.entered == 1; });
    }
    std::thread b([&] { Run(second); });
    {
        std::unique_lock<std::mutex> guard(m_state.lock);
        m_state.changed.wait(guard, [&] { return m_state.secondWaiting; });
        EXPECT_EQ(m_state.entered, 1);
        m_state.released = true;
        m_state.changed.notify_all();
    }
    a.join();
    b.join();
    EXPECT_EQ(m_state.entered, 2);
    EXPECT_EQ(m_state.diffSeenBySecond, kArrayJson);
    EXPECT_STREQ(second.result.GetText(), kArrayJson);
}

TEST_F(CacheMgrTest, AGateLeftClosedLetsAJobThroughAfterTheBoundedWait) {
    CacheMgr::SetGateWaitForTest(20);
    m_server.cacheGates[0]->Reset();
    CacheEvaluationJob job;
    job.cacheMgr = m_server.cacheMgr;
    job.mode = 0;
    Run(job);
    EXPECT_STREQ(job.result.GetText(), kArrayJson);
    EXPECT_EQ(Snapshot("metric_now"), kArrayJson);
    EXPECT_TRUE(LogHas("the cache gate of mode 0 stayed closed for 20 ms; evaluating anyway")) << LogText();
    EXPECT_EQ(m_server.cacheGates[0]->Wait(0), 1);
}

TEST_F(CacheMgrTest, AStoppedJobStoresNothing) {
    qxEvent stop;
    stop.Signal();
    m_server.cacheReady->store(0);
    CacheEvaluationJob job;
    job.cacheMgr = m_server.cacheMgr;
    job.mode = 1;
    job.stop = &stop;
    Run(job);
    EXPECT_STREQ(job.result.GetText(), "");
    EXPECT_EQ(Value(CachePath(), "SELECT COUNT(*) FROM snapshot_monitors"), "0");
    EXPECT_EQ(m_server.cacheReady->load(), 0);
    EXPECT_EQ(m_server.cacheGates[1]->Wait(0), 1);
}

TEST_F(CacheMgrTest, TheKeptObjectEvaluatesTheEditedServer) {
    CacheMgr* kept = m_server.cacheMgr;
    ConnectionDetails edited;
    ConfigMgr::ReplaceConnectionDetails(edited, m_server, 0);
    edited.name.SetAs("renamed");
    edited.capture_interval = 60;
    edited.group_configuration.SetAs("5");
    ASSERT_EQ(Cfg().EditConnection(edited, "cached", 1), 1) << LogText();
    ConnectionDetails now;
    ASSERT_EQ(Cfg().GetConnectionDetails("renamed", now), 1);
    ASSERT_EQ(now.cacheMgr, kept);

    CacheEvaluationJob job;
    job.cacheMgr = kept;
    job.mode = 1;
    kept->EvaluateForRequest(job);
    EXPECT_EQ(m_state.groups, "5");
    EXPECT_EQ(Snapshot("metric_diff"), kArrayJson);

    // Deleting the server frees its cache object with the rest of its runtime part.
    int live = ConnectionDetails::LiveRuntimePartsForTest();
    ASSERT_EQ(Cfg().RemoveConnection("renamed"), 1);
    EXPECT_EQ(ConnectionDetails::LiveRuntimePartsForTest(), live - 1);
}

TEST_F(CacheMgrTest, ServerStartTimeIsTheNewestSampleLessItsUptime) {
    collecttest::Exec(MysqlData(),
                      "INSERT INTO metric_master (metric_id, metric_desc) VALUES (4, 'Qorval.MySQL.GlobalStatus.Uptime'),"
                      " (9, 'Qorval.MySQL.GlobalStatus.Uptime_since_flush_status');"
                      "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_start_time) VALUES "
                      "(1, 1000, 50), (2, 5000, 60);"
                      "INSERT INTO snapshot_master VALUES (1, 9, '900', ''), (2, 9, '3600', ''), (2, 4, '77', '');");
    struct Case {
        int baseTime;
        int64_t start;
    } cases[] = {{0, 5000 - 3600}, {1300, 1400}, {2000, 2000}};
    for (const Case& c : cases) {
        m_server.base_time = c.baseTime;
        EXPECT_EQ(ObjectBase::GetServerStartTime(&m_server), c.start) << c.baseTime;
    }
    EXPECT_EQ(ObjectBase::GetServerStartTime(nullptr), 0);
    // Without the uptime metric the newest sample's time less nothing.
    collecttest::Exec(MysqlData(), "DELETE FROM metric_master WHERE metric_id = 9");
    m_server.base_time = 0;
    EXPECT_EQ(ObjectBase::GetServerStartTime(&m_server), 5000);
    ConnectionDetails missing;
    missing.directoryPath.SetAs((m_root + "/nowhere").c_str());
    EXPECT_EQ(ObjectBase::GetServerStartTime(&missing), 0);
    EXPECT_FALSE(std::filesystem::exists(m_root + "/nowhere/mysql.data"));
}

TEST_F(CacheMgrTest, ThePurgeTrimsResolvedAndDashboardRowsAndClearsTheReadyFlag) {
    collecttest::Exec(CachePath(), "INSERT INTO resolved_monitors VALUES (100, 23, 1, 'a', ''), (200, 23, 1, 'b', '');"
                                   "INSERT INTO dashboard_mysql VALUES (100, 'n', 'd'), (200, 'n', 'd');"
                                   "INSERT INTO dashboard_system VALUES (150, 'n', 'd'), (250, 'n', 'd');");
    m_server.cacheReady->store(1);
    EXPECT_EQ(Cfg().PurgeResolvedMonitors(m_server, 200), 1);
    EXPECT_EQ(Value(CachePath(), "SELECT group_concat(ts_id) FROM resolved_monitors"), "200");
    EXPECT_EQ(Value(CachePath(), "SELECT group_concat(timestamp) FROM dashboard_mysql"), "200");
    EXPECT_EQ(Value(CachePath(), "SELECT group_concat(timestamp) FROM dashboard_system"), "250");
    EXPECT_EQ(m_server.cacheReady->load(), 0);
}

// A heap runs one script at a time: while another request's script holds the main heap (here one
// that runs until its deadline), a server's evaluation for a request takes an idle heap of the
// page pool and answers while that script still runs.
TEST_F(CacheMgrTest, AnEvaluationBesideABusyMainHeapRunsOnAnIdleHeap) {
    CacheMgr::SetRuntimeForTest(nullptr);
    ObjectBase::SetScriptRuntimeForTest(nullptr);
    {
        qvtest::BusyMainHeap busy;
        ASSERT_TRUE(busy.Start(1500, "while (true) {}"));
        CacheEvaluationJob job;
        job.cacheMgr = m_server.cacheMgr;
        job.mode = 0;
        Run(job);
        EXPECT_FALSE(busy.Done()) << "the evaluation waited for the main heap";
        EXPECT_STREQ(job.result.GetText(), kArrayJson);
    }
    CacheMgr::SetRuntimeForTest(m_runtime);
}

}  // namespace
