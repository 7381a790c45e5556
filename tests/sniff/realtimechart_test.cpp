// The real-time charts over a recording: after the record thread's ticks the chart step stores
// the points of the realtime counters in the session file, and the chart request answers them.
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "counters/countermgr.h"
#include "reports/graph.h"
#include "service/configmgr.h"
#include "sniff/realtimeprofiler.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxjscontext.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"
#include "tests/web/user_test_util.h"
#include "web/objectbase.h"

namespace {

// The injected clock is a plain function pointer and cannot carry state, so the time it returns
// lives here at file scope. The test moves it by assignment, and both the profiler and the
// collector read it through TestClock.
std::atomic<int64_t> g_now{0};
int64_t TestClock() { return g_now.load(); }

// Binary mode keeps the script's bytes as they are. A file that cannot be opened gives an empty
// string rather than an error, so a wrong path only shows later, when the scripts are used.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RealTimeChartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(t.env.Ok()) << t.env.Error();
        ASSERT_TRUE(t.env.UseDashboards({}));
        CounterMgr* mgr = CounterMgr::GetInstance();
        // The helper functions are generated, so they come from the build tree, while init.js is
        // read from the source tree.
        mgr->SetScriptFileForTest("js/helperfunctions.js",
                                  ReadText(std::string(QV_BINARY_DIR) + "/res/generated-ui/js/helperfunctions.js").c_str());
        mgr->SetScriptFileForTest("js/init.js", ReadText(std::string(QV_SOURCE_DIR) + "/ui/js/init.js").c_str());
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 10000));
        ObjectBase::SetScriptRuntimeForTest(m_runtime.get());
        RealTimeProfiler::SetClockForTest(TestClock);
        PopulateMySQL::SetClockForTest(TestClock);
    }
    // The clocks and the script runtime are process-wide settings. They are cleared here so that
    // later tests don't inherit them, and the runtime is unregistered before it is destroyed so
    // that ObjectBase never holds a dangling pointer.
    void TearDown() override {
        RealTimeProfiler::SetClockForTest(nullptr);
        PopulateMySQL::SetClockForTest(nullptr);
        ObjectBase::SetScriptRuntimeForTest(nullptr);
        m_runtime.reset();
    }
    usertest::AdminEnv t;
    std::unique_ptr<qxJSRuntime> m_runtime;
};

TEST_F(RealTimeChartTest, TheChartStepAfterEachTickStoresPointsTheChartRequestAnswers) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails record;
    record.name.SetAs("db1");
    record.mysql.SetDirect();
    record.mysql.SetHost("127.0.0.1");
    record.mysql.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    record.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    record.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    record.mysql.SetConnectTimeout(10);
    ASSERT_EQ(1, g_ConfigMgr->Add(record));
    ConnectionDetails server;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", server));
    ASSERT_NE(server.rtSessions, nullptr);

    const int64_t start = 1765000000;
    // The test, the registry and the recorder's parameters share this one session object, so an
    // event signalled here is seen by all of them.
    auto session = std::make_shared<RealTimeSession>();
    session->tableId.SetAs("51");
    session->isNew = 1;
    session->startTime.SetAs(std::to_string(start).c_str());
    server.rtSessions->AddSession(kNewRealTimeSessionName, session);
    RealTimeSessionParams params;
    ConfigMgr::ReplaceConnectionDetails(params.server, server, 0);
    params.tableId.SetAs("51");
    params.sessionName.SetAs(kNewRealTimeSessionName);
    params.isNewSession = 1;
    params.session = session;
    RealTimeProfiler profiler;
    ASSERT_EQ(profiler.Start(params), 1) << t.env.Log();
    // As the record thread: every tick but the first is followed by the chart step; the status
    // goes with ticks 0, 1 and 5.
    int charted = 0;
    for (int tick = 0; tick <= 5; ++tick) {
        // Ticks 0 and 1 share the second start, then each tick adds one: tick 5 runs at start + 4.
        g_now = start + (tick == 0 ? 0 : tick - 1);
        ASSERT_TRUE(profiler.RecordTick(tick)) << t.env.Log();
        // Results are summed because a single tick need not yield points; the test asks only for a
        // total of at least 1 over ticks 1 to 5.
        if (tick > 0) charted += Graph::GenerateRealTimeChartData(server, kNewRealTimeSessionName);
        session->events[TickRecorded].Signal();
    }
    EXPECT_GE(charted, 1);
    qxString path;
    server.rtSessions->GetSessionFilePath(kNewRealTimeSessionName, path);
    const std::string points = collecttest::Value(path.GetText(), "SELECT COUNT(*) FROM chart_data");
    EXPECT_NE(points, "0");
    // A zero wait polls without blocking: the event must already be set once the last chart step
    // has returned.
    EXPECT_EQ(session->events[ChartReaderIdle].Wait(0), 1);

    // The chart request of the page answers the stored points without evaluating them again.
    const int before = Graph::RealtimeEvaluationsForTest();
    const std::string reply = usertest::Response(t.Admin(usertest::ActionForm(
        "Graph", "GetProfilerChartData",
        {{"_server", "db1"}, {"_sessionname", kNewRealTimeSessionName}, {"_isnewsession", "true"},
         {"_collectioncount", "1"}, {"_counterid", "2"}, {"_timestamp", "0"}})));
    EXPECT_NE(reply.find("\"TS\": "), std::string::npos) << reply;
    // An unchanged evaluation count shows that the reply came from the stored points.
    EXPECT_EQ(Graph::RealtimeEvaluationsForTest(), before);
}

}  // namespace
