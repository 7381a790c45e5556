// Notifier rounds over a really collected MariaDB of the test's own with the default counters:
// the connection usage opening, counting, stabilising and closing its event, an outage holding
// the MySQL-side events, and a failing user counter's snapshot beside the others' events.
#include <mysql.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "src/qxdictionary.h"
#include "tests/alerts/notifier_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/throwaway_mariadb.h"

namespace {

using notifiertest::Query;
using notifiertest::Rows;
using notifiertest::Value;

class WiredNotifierTest : public notifiertest::NotifierFixture {
protected:
    void SetUp() override {
        NotifierFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(UseDefaultCounters());
        ASSERT_EQ("", m_mariadb.Start({}));
        AddDb1([&](ConnectionDetails& r) {
            Direct(r, m_mariadb.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
            r.capture_interval = 5;
            r.is_sendmail = 1;
            r.notify_back_up = 1;
            r.notify_down_count = 1;
        });
        m_collector = std::make_unique<PopulateMySQL>(m_server);
        ASSERT_EQ(1, m_collector->CreateConfigTables(&m_stop)) << LogText();
    }
    void TearDown() override {
        CloseIdle();
        m_collector.reset();
        NotifierFixture::TearDown();
    }

    // One collection and the round after it, as the collection thread runs them; the times
    // around the round.
    // Rounds are a second apart at least, as collections are: a round names its rows by the
    // second it ran in.
    void Collect(bool expectCollected = true, long long* before = nullptr, long long* after = nullptr) {
        while (time(nullptr) <= m_lastRound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(expectCollected ? 1 : 0, m_collector->Populate()) << LogText();
        if (before) *before = time(nullptr);
        ASSERT_NO_FATAL_FAILURE(Round());
        m_lastRound = time(nullptr);
        if (after) *after = m_lastRound;
    }
    // max_connections 20 and 18 idle client connections: the connection usage is critical.
    void OpenIdle() {
        ASSERT_TRUE(m_mariadb.Sql("SET GLOBAL max_connections=20"));
        for (int i = 0; i < 18; ++i) {
            MYSQL* c = mysql_init(nullptr);
            ASSERT_NE(nullptr, mysql_real_connect(c, "127.0.0.1", qvtest::ThrowawayMariaDB::kUser,
                                                  qvtest::ThrowawayMariaDB::kPassword, nullptr, m_mariadb.Port(),
                                                  nullptr, 0))
                << mysql_error(c);
            m_idle.push_back(c);
        }
    }
    void CloseIdle() {
        for (MYSQL* c : m_idle) mysql_close(c);
        if (m_idle.empty()) return;
        m_idle.clear();
        // The server counts a closed connection out once its thread has ended.
        for (int i = 0; i < 200; ++i) {
            const std::string n = m_mariadb.Value(
                "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'THREADS_CONNECTED'");
            if (n.empty() || std::stoi(n) < 5) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // first_seen,last_seen,down_count,type of the counter's current row.
    Rows CurrentRow(int gid, int cid) const {
        return Query(Events(), "SELECT first_seen, last_seen, down_count, type, value FROM events WHERE group_id = " +
                                   std::to_string(gid) + " AND counter_id = " + std::to_string(cid) +
                                   " ORDER BY last_seen DESC, id DESC LIMIT 1");
    }
    void SetSendMail(int on) {
        ConnectionDetails record;
        ASSERT_EQ(1, Cfg().GetConnectionDetails("db1", record));
        record.is_sendmail = on;
        ASSERT_EQ(1, Cfg().EditConnection(record, "db1", 1));
    }

    qvtest::ThrowawayMariaDB m_mariadb;
    std::unique_ptr<PopulateMySQL> m_collector;
    std::vector<MYSQL*> m_idle;
    long long m_lastRound = 0;
};

TEST_F(WiredNotifierTest, ConnectionUsageOpensCountsStabilisesAndClosesItsEvent) {
    Collect();
    Collect();
    EXPECT_TRUE(CurrentRow(2, 1).empty());

    ASSERT_NO_FATAL_FAILURE(OpenIdle());
    long long before = 0, after = 0;
    Collect(true, &before, &after);
    Rows row = CurrentRow(2, 1);
    ASSERT_EQ(1u, row.size()) << LogText();
    const std::string firstSeen = row[0][0];
    EXPECT_EQ(row[0][0], row[0][1]);
    EXPECT_GE(std::stoll(firstSeen), before);
    EXPECT_LE(std::stoll(firstSeen), after);
    EXPECT_EQ("1", row[0][2]);
    EXPECT_EQ("3", row[0][3]);
    EXPECT_GE(std::stod(row[0][4]), 90.0) << row[0][4];
    EXPECT_EQ("Connections", Value(Events(), "SELECT grp FROM group_master WHERE group_id = 2"));
    Rows master = Query(Events(), "SELECT name, threshold, sampling_time_frame, mail_alert FROM counter_master "
                                  "WHERE group_id = 2 AND counter_id = 1");
    ASSERT_EQ(1u, master.size());
    EXPECT_EQ((std::vector<std::string>{"Connection usage", "90", "All Time/Current", "Yes"}), master[0]);
    ConfigMgr::EventCounts counts;
    Cfg().GetEventCounts(m_server.directoryId.GetText(), counts);
    EXPECT_GE(counts.critical, 1);

    Collect();
    Collect();
    row = CurrentRow(2, 1);
    ASSERT_EQ(1u, row.size());
    EXPECT_EQ("3", row[0][2]);
    EXPECT_EQ(firstSeen, row[0][0]);

    // Back to normal with mail on and notify_back_up 1: Stable, then closed.
    CloseIdle();
    Collect();
    EXPECT_EQ("0", CurrentRow(2, 1)[0][2]);
    EXPECT_EQ("1", CurrentRow(2, 1)[0][3]);
    Collect();
    EXPECT_EQ("-1", CurrentRow(2, 1)[0][2]);

    // Without any channel the quiet round closes it at once.
    ASSERT_NO_FATAL_FAILURE(SetSendMail(0));
    ASSERT_NO_FATAL_FAILURE(OpenIdle());
    Collect();
    EXPECT_EQ("1", CurrentRow(2, 1)[0][2]);
    CloseIdle();
    Collect();
    EXPECT_EQ("-1", CurrentRow(2, 1)[0][2]);
    EXPECT_EQ(2, std::stoi(Value(Events(), "SELECT COUNT(*) FROM events WHERE group_id = 2 AND counter_id = 1")));
}

// The quick second collection after a server is added compares two samples a second apart: a
// slow query in that second must not read as 60 per minute. Such a round records nothing; the
// next one, over a normal interval, does.
TEST_F(WiredNotifierTest, TheQuickRepeatAfterAddIsAWarmUpWithoutAlerts) {
    const std::string slowQueries = "SELECT COUNT(*) FROM events e JOIN counter_master c ON c.group_id = e.group_id "
                                    "AND c.counter_id = e.counter_id WHERE c.name = 'Slow queries per minute'";
    auto slowQuery = [&] {
        const std::string count =
            "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'SLOW_QUERIES'";
        const long long before = std::stoll("0" + m_mariadb.Value(count));
        ASSERT_TRUE(m_mariadb.Sql("SET SESSION long_query_time = 0.1; SELECT SLEEP(0.3);"));
        // The server counts a slow statement once its reply has gone out: the collection that
        // follows must find it counted.
        for (int i = 0; i < 500 && std::stoll("0" + m_mariadb.Value(count)) <= before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // Two collections at most two seconds apart (below half the 5-s interval). A loaded machine
    // can take longer between them, which makes them an ordinary round: nothing to check then.
    Collect();
    ASSERT_NO_FATAL_FAILURE(slowQuery());
    Collect();
    // The server's own seconds between the two samples, as the round compares them.
    const std::string apart = Value(ServerDir("0001") + "/mysql.data",
                                    "SELECT server_uptime_diff FROM timestamp_master ORDER BY timestamp_id DESC LIMIT 1");
    if (std::stoll(apart) > 2) GTEST_SKIP() << "the two samples were " << apart << " s apart";
    EXPECT_EQ("0", Value(Events(), slowQueries + " AND e.type = 3")) << "no Critical from the warm-up round";
    EXPECT_EQ("0", Value(Events(), slowQueries)) << "the warm-up round records nothing";

    // Over at least half the interval (5 s) the delta round counts again. The server's Uptime
    // counts whole seconds: samples 2.6 s apart can read 2 s, still a warm-up; 3.6 s read 3 at
    // least.
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
    ASSERT_NO_FATAL_FAILURE(slowQuery());
    Collect();
    EXPECT_EQ("1", Value(Events(), slowQueries)) << LogText();
    EXPECT_EQ("0", Value(Events(), slowQueries + " AND e.type = 3"));
}

TEST_F(WiredNotifierTest, AnOutageHoldsTheMySqlEventsAndOpensTheAvailabilityEvent) {
    Collect();
    ASSERT_NO_FATAL_FAILURE(OpenIdle());
    Collect();
    ASSERT_EQ("1", CurrentRow(2, 1)[0][2]);
    const std::string lastSeen = CurrentRow(2, 1)[0][1];
    CloseIdle();

    m_mariadb.Stop();
    Collect(false);
    Rows up = CurrentRow(1, 1);
    ASSERT_EQ(1u, up.size()) << LogText();
    EXPECT_EQ("1", up[0][2]);
    EXPECT_EQ("3", up[0][3]);
    EXPECT_EQ("No", up[0][4]);
    Rows held = CurrentRow(2, 1);
    EXPECT_EQ("1", held[0][2]);
    EXPECT_NE(lastSeen, held[0][1]);

    ASSERT_EQ("", m_mariadb.Restart());
    Collect();
    const std::string state = CurrentRow(1, 1)[0][2];
    EXPECT_TRUE(state == "0" || state == "-1") << state;
}

TEST_F(WiredNotifierTest, AThrowingUserCounterIsTheSnapshotOfItsModeAndTheOthersStillUpdate) {
    Collect();
    Collect();
    qxDictionary table(0, qxDictionary::DeleteEntry);
    table.Insert("Value", new qxString("(function () { throw new Error('boom'); })()"));
    table.Insert("AlertCondition", new qxString("'Critical'"));
    table.Insert("Enabled", new qxString("1"));
    ASSERT_EQ(1, CounterMgr::GetInstance()->SaveCounterToGroup(table, "Broken", "throws", 0, 0));
    // An open availability event: the evaluation that fails on the user counter still closes it.
    ASSERT_TRUE(notifiertest::Exec(Events(), "INSERT INTO events (first_seen, last_seen, down_count, group_id, "
                                             "counter_id, type, value) VALUES (1000, 1000, 1, 1, 1, 3, 'No')"));
    Collect();
    EXPECT_EQ("[{\"Error\":\"Error: boom, Counter:Broken -- throws\"}]",
              Value(Cache(), "SELECT metric_now FROM snapshot_monitors"));
    // The counter has no Uptime: the delta evaluation never ran it.
    EXPECT_EQ(std::string::npos, Value(Cache(), "SELECT metric_diff FROM snapshot_monitors").find("boom"));
    const std::string state = CurrentRow(1, 1)[0][2];
    EXPECT_TRUE(state == "0" || state == "-1") << state;
}

}  // namespace
