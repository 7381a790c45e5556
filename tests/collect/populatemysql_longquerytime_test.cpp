// Our sessions kept open follow the server's global long_query_time as the collector reads it
// every round (src/qxmysql.h): after the global value is raised from 0, a connection of ours that
// connected at 0 stops counting its statements in Slow_queries. Changes the shared MariaDB's
// global long_query_time for a moment under its query-log lock and puts it back.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/testenv.h"

namespace {

using namespace std::chrono_literals;

// The first column of the statement's first row on the connection ("<error>" when it failed).
std::string Ask(qxMysql& mysql, const char* sql) {
    if (!mysql.Query(sql) || !mysql.StoreResult()) return std::string("<error: ") + mysql.GetErrorText() + ">";
    std::string value = "<no row>";
    if (mysql.FetchRow()) {
        const char* column = mysql.GetNumFields() > 1 ? mysql.GetValue(1) : mysql.GetValue(0);
        value = column ? column : "<NULL>";
    }
    mysql.FreeResult();
    return value;
}

// The session's own Slow_queries after it ran three plain statements, less the count before.
long long SlowOfThreeStatements(qxMysql& mysql) {
    const long long before = std::stoll(Ask(mysql, "SHOW SESSION STATUS LIKE 'Slow_queries'"));
    for (int i = 0; i < 3; ++i) Ask(mysql, "SELECT 1");
    // The status statement itself is counted after it answered, so the first read's own count
    // is in the second read as well: measure the same shape twice.
    const long long after = std::stoll(Ask(mysql, "SHOW SESSION STATUS LIKE 'Slow_queries'"));
    return after - before;
}

class OwnSessionsLongQueryTimeTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        collecttest::CollectorFixture::SetUp();
        m_params.SetHost("127.0.0.1");
        m_params.SetPort(qvtest::PeerPort("MARIADB_PORT"));
        m_params.SetUser(qvtest::Peer("MARIADB_USER").c_str());
        m_params.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    }
    void TearDown() override {
        if (!m_saved.empty()) SetGlobal(m_saved);
        qxMysql::ClearGlobalLongQueryTimesForTest();
        collecttest::CollectorFixture::TearDown();
    }
    // SET GLOBAL on a connection of the test's own (not one whose session we look at).
    void SetGlobal(const std::string& seconds) {
        qxMysql admin(nullptr, "admin", 0);
        ASSERT_TRUE(admin.Connect(m_params)) << admin.GetErrorText();
        const std::string sql = "SET GLOBAL long_query_time = " + seconds;
        ASSERT_TRUE(admin.Query(sql.c_str())) << admin.GetErrorText();
    }
    std::string Global() {
        qxMysql admin(nullptr, "admin", 0);
        if (!admin.Connect(m_params)) return "<no connect>";
        return Ask(admin, "SELECT @@global.long_query_time");
    }

    qxMysqlParams m_params;
    std::string m_saved;  // the peer's value, put back at the end
};

TEST_F(OwnSessionsLongQueryTimeTest, KeptSessionsFollowTheGlobalValueEachRoundReads) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::PeerFileLock queryLogs(qvtest::MariaDbQueryLogLockFile());
    m_saved = Global();
    ASSERT_EQ(m_saved.find('<'), std::string::npos) << m_saved;

    ASSERT_NO_FATAL_FAILURE(SetGlobal("0"));
    ConnectionDetails server;
    AddServer("0001", "shared", [&](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    }, server);
    auto collector = std::make_unique<PopulateMySQL>(server);
    ASSERT_EQ(collector->CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector->Populate(), 1) << LogText();

    // A connection of ours kept open from the time the server had 0, as the sniffers keep theirs.
    qxMysql kept(nullptr, "kept", 0);
    ASSERT_TRUE(kept.Connect(server.mysql)) << kept.GetErrorText();
    ASSERT_EQ(Ask(kept, "SELECT @@session.long_query_time"), "0.000000");
    ASSERT_GE(SlowOfThreeStatements(kept), 3) << "at 0 the server counts every statement of ours as slow";

    struct Step {
        const char* global;     // SET GLOBAL before the round
        const char* session;    // the kept session's value after the round
        bool counted;           // whether its plain statements count in Slow_queries then
    };
    const Step steps[] = {
        {"10", "10.000000", false},   // the DBA raises it: ours follow at the next round
        {"10", "10.000000", false},   // an unchanged value sets nothing again
        {"2.5", "2.500000", false},
        {"0", "0.000000", true},      // lowered to 0 again: ours are as every other session
        {"5", "5.000000", false},
    };
    int round = 0;
    for (const Step& step : steps) {
        ++round;
        ASSERT_NO_FATAL_FAILURE(SetGlobal(step.global));
        // Before the round the kept session still has the value it had.
        std::this_thread::sleep_for(1100ms);
        ASSERT_EQ(collector->Populate(), 1) << "round " << round << "\n" << LogText();
        EXPECT_EQ(Ask(kept, "SELECT @@session.long_query_time"), step.session) << "round " << round;
        const long long slow = SlowOfThreeStatements(kept);
        if (step.counted)
            EXPECT_GE(slow, 3) << "round " << round;
        else
            EXPECT_EQ(slow, 0) << "round " << round;
    }

    // A collector started anew (an edit) reads a value changed while none ran: the sessions kept
    // from before follow it at their next statement; one that connects after starts with it.
    qxMysql before(nullptr, "before", 0);
    ASSERT_TRUE(before.Connect(server.mysql)) << before.GetErrorText();
    ASSERT_NO_FATAL_FAILURE(SetGlobal("0"));
    collector = std::make_unique<PopulateMySQL>(server);
    ASSERT_EQ(collector->CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector->Populate(), 1) << LogText();
    qxMysql after(nullptr, "after", 0);
    ASSERT_TRUE(after.Connect(server.mysql)) << after.GetErrorText();
    EXPECT_EQ(after.GetFollowedLongQueryTime(), "0.000000");
    EXPECT_EQ(Ask(after, "SELECT @@session.long_query_time"), "0.000000");
    EXPECT_EQ(Ask(before, "SELECT @@session.long_query_time"), "0.000000");
    EXPECT_EQ(Ask(kept, "SELECT @@session.long_query_time"), "0.000000");
}

TEST_F(OwnSessionsLongQueryTimeTest, OnlyASecondsValueIsEverSentAndOnlyToItsOwnServer) {
    QV_REQUIRE_PEER("mariadb");
    qxMysql kept(nullptr, "kept", 0);
    ASSERT_TRUE(kept.Connect(m_params)) << kept.GetErrorText();
    const std::string start = Ask(kept, "SELECT @@session.long_query_time");

    // Another address (the same server through another port would be another key) changes nothing.
    qxMysqlParams other;
    other.SetHost("127.0.0.1");
    other.SetPort(qvtest::PeerPort("MARIADB_PORT") + 1);
    qxMysql::FollowGlobalLongQueryTime(other, "7");
    EXPECT_EQ(Ask(kept, "SELECT @@session.long_query_time"), start);

    for (const char* bad : {"", "abc", "1;SELECT 2", "1 ", ".5", "5.", "1.2.3", "-1", "1e3"}) {
        qxMysql::FollowGlobalLongQueryTime(m_params, bad);
        EXPECT_EQ(Ask(kept, "SELECT @@session.long_query_time"), start) << "'" << bad << "'";
    }
    qxMysql::FollowGlobalLongQueryTime(m_params, "7.250000");
    EXPECT_EQ(Ask(kept, "SELECT @@session.long_query_time"), "7.250000");
    EXPECT_EQ(kept.GetFollowedLongQueryTime(), "7.250000");

    // A value published between a statement and the reading of its warnings waits for the
    // statement after: the warnings are still those of the statement.
    ASSERT_EQ(Ask(kept, "SELECT CAST('x' AS SIGNED)"), "0");
    qxMysql::FollowGlobalLongQueryTime(m_params, "8");
    EXPECT_EQ(Ask(kept, "SHOW WARNINGS"), "1292");
    EXPECT_EQ(kept.GetFollowedLongQueryTime(), "7.250000");
    EXPECT_EQ(Ask(kept, "SELECT @@session.long_query_time"), "8.000000");
}

// Sessions that connected before their server's value was published (every start) read their
// own value and send the SET only when it differs from the published one.
TEST_F(OwnSessionsLongQueryTimeTest, ASessionConnectedBeforeAnyValueSetsItOnlyWhenItsOwnDiffers) {
    QV_REQUIRE_PEER("mariadb");
    const std::string global = Global();
    ASSERT_EQ(global.find('<'), std::string::npos) << global;
    std::string shortForm = global;  // "1.000000" as "1"
    while (!shortForm.empty() && shortForm.back() == '0') shortForm.pop_back();
    if (!shortForm.empty() && shortForm.back() == '.') shortForm.pop_back();
    struct Case {
        const char* own;        // the session's own value set before (null: the global it got)
        std::string published;  // the value the collector publishes
        bool set;               // whether the SET is sent
    } const cases[] = {
        {nullptr, global, false},
        {nullptr, shortForm, false},
        {"7.5", global, true},
        {"7.5", "7.5", false},
    };
    struct AllTexts {
        static bool None(const char*, size_t) { return false; }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.own ? c.own : "global") + " / " + c.published);
        qxMysql::ClearGlobalLongQueryTimesForTest();
        qxMysql kept(nullptr, "kept", 0);
        ASSERT_TRUE(kept.Connect(m_params)) << kept.GetErrorText();
        if (c.own) ASSERT_TRUE(kept.Query((std::string("SET SESSION long_query_time = ") + c.own).c_str()));
        qxMysql::FollowGlobalLongQueryTime(m_params, c.published.c_str());
        qxMysql::TakeUnknownStatements();
        qxMysql::WatchStatements(&AllTexts::None);
        const std::string after = Ask(kept, "SELECT @@session.long_query_time");
        qxMysql::WatchStatements(nullptr);
        const std::vector<std::string> sent = qxMysql::TakeUnknownStatements();
        bool setSent = false;
        for (const std::string& text : sent) setSent |= text.compare(0, 30, qxMysql::kFollowLongQueryTimeSql) == 0;
        EXPECT_EQ(setSent, c.set);
        EXPECT_EQ(strtod(after.c_str(), nullptr), strtod(c.published.c_str(), nullptr)) << after;
    }
}

}  // namespace
