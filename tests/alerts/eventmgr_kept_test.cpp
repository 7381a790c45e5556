// Kept results of the notifier rounds: the same collections evaluated by a notifier that reuses
// the results of counters whose inputs did not change (db1) and by one that runs every counter
// (db2) give the same events, counts and snapshots, with fewer counters run; counters that read
// time or the server's uptime run in every round, and one whose input changes runs again and
// flips its alert.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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

std::mutex s_runsLock;
// server -> (mode, gid, cid) -> reused, of the latest evaluation of each mode.
std::map<std::string, std::map<std::tuple<int, int, int>, bool>> s_runs;

void OnCounterRun(const char* server, int mode, int gid, int cid, bool reused) {
    std::lock_guard<std::mutex> guard(s_runsLock);
    s_runs[server][{mode, gid, cid}] = reused;
}

class KeptResultsTest : public notifiertest::NotifierFixture {
protected:
    void SetUp() override {
        NotifierFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(UseDefaultCounters());
        ASSERT_EQ("", m_mariadb.Start({}));
        ASSERT_TRUE(m_mariadb.Sql("SET GLOBAL max_connections=100"));
        // db0 collects; db1 and db2 evaluate copies of its mysql.data and collect nothing.
        auto configure = [&](ConnectionDetails& r) {
            Direct(r, m_mariadb.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
            r.capture_interval = 1;
            r.is_sendmail = 0;
            r.notify_down_count = 1;
        };
        AddServer("0003", "db0", configure, m_db0);
        AddServer("0001", "db1", configure, m_db1);
        AddServer("0002", "db2", configure, m_db2);
        // Each load of the list freed the runtime parts the earlier copies pointed into.
        ASSERT_EQ(1, Cfg().GetConnectionDetails("db0", m_db0)) << LogText();
        ASSERT_EQ(1, Cfg().GetConnectionDetails("db1", m_db1)) << LogText();
        m_collector = std::make_unique<PopulateMySQL>(m_db0);
        ASSERT_EQ(1, m_collector->CreateConfigTables(&m_stop)) << LogText();
        EventMgr::SetCounterRunObserverForTest(&OnCounterRun);
    }
    void TearDown() override {
        EventMgr::SetCounterRunObserverForTest(nullptr);
        EventMgr::SetKeepResults(true);
        m_collector.reset();
        if (m_db1.eventMgr) m_db1.eventMgr->WaitForRound(60000);
        if (m_db2.eventMgr) m_db2.eventMgr->WaitForRound(60000);
        NotifierFixture::TearDown();
    }

    // A user counter in the group "Kept".
    static void AddCounter(const char* name, const std::map<std::string, std::string>& properties) {
        qxDictionary table(0, qxDictionary::DeleteEntry);
        for (const auto& p : properties) table.Insert(p.first.c_str(), new qxString(p.second.c_str()));
        table.Insert("Enabled", new qxString("1"));
        table.Insert("MailAlert", new qxString("Yes"));
        ASSERT_EQ(1, CounterMgr::GetInstance()->SaveCounterToGroup(table, "Kept", name, 0, 0));
    }
    // The group "Kept" and the id of one of its counters.
    static int GroupId() {
        CounterGroup* group = CounterMgr::GetInstance()->GetGroupByName("Kept");
        return group ? group->GetId() : 0;
    }
    static int CounterId(const char* name) {
        CounterGroup* group = CounterMgr::GetInstance()->GetGroupByName("Kept");
        return group ? group->FindCounterIdByName(name) : 0;
    }

    // A consistent copy of db0's mysql.data in place of the server's (a new file).
    void CopyStore(const std::string& id) {
        const std::string target = ServerDir(id) + "/mysql.data";
        const std::string tmp = target + ".copy";
        std::filesystem::remove(tmp);
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((ServerDir("0003") + "/mysql.data").c_str(), &db, SQLITE_OPEN_READONLY,
                                             nullptr));
        char* error = nullptr;
        const int rc = sqlite3_exec(db, ("VACUUM INTO '" + tmp + "'").c_str(), nullptr, nullptr, &error);
        const std::string text = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(SQLITE_OK, rc) << text;
        for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(target + suffix);
        std::filesystem::rename(tmp, target);
    }

    static void RoundOf(ConnectionDetails& server) {
        ASSERT_EQ(1, server.eventMgr->Start());
        ASSERT_EQ(1, server.eventMgr->WaitForRound(60000)) << "the round did not end";
    }

    // One collection, then db1's round with kept results and db2's with none over copies of it;
    // the counters each ran.
    void Collect(uint64_t& keptRuns, uint64_t& fullRuns, uint64_t& reused) {
        while (time(nullptr) <= m_lastRound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(1, m_collector->Populate()) << LogText();
        m_lastRound = time(nullptr);
        ASSERT_NO_FATAL_FAILURE(CopyStore("0001"));
        ASSERT_NO_FATAL_FAILURE(CopyStore("0002"));
        uint64_t run0, kept0, run1, kept1, run2, kept2;
        EventMgr::GetCounterRunsForTest(run0, kept0);
        EventMgr::SetKeepResults(true);
        ASSERT_NO_FATAL_FAILURE(RoundOf(m_db1));
        EventMgr::GetCounterRunsForTest(run1, kept1);
        EventMgr::SetKeepResults(false);
        ASSERT_NO_FATAL_FAILURE(RoundOf(m_db2));
        EventMgr::SetKeepResults(true);
        EventMgr::GetCounterRunsForTest(run2, kept2);
        keptRuns = run1 - run0;
        reused = kept1 - kept0;
        fullRuns = run2 - run1;
        EXPECT_EQ(kept2, kept1) << "the round without kept results reused some";
    }

    // What a user sees of a server's events and the round's snapshots, without times and ids.
    Rows Seen(const std::string& id) const {
        const std::string events = ServerDir(id) + "/events.data";
        Rows rows = Query(events,
                          "SELECT group_id, counter_id, down_count, type, value, alert_cnt, smtp_alert_cnt, "
                          "snmp_alert_cnt, ifnull(critical_sent, ''), ifnull(warning_sent, '') FROM events "
                          "ORDER BY group_id, counter_id, id");
        for (Rows part : {Query(events,
                                "SELECT group_id, counter_id, name, sampling_time_frame, threshold, mail_alert, "
                                "down_count_override, notify_stable_override, ifnull(counter_level_mail_to, '') "
                                "FROM counter_master ORDER BY group_id, counter_id"),
                          Query(ServerDir(id) + "/cache.data",
                                "SELECT ifnull(metric_now, ''), ifnull(metric_diff, '') FROM snapshot_monitors")})
            rows.insert(rows.end(), part.begin(), part.end());
        return rows;
    }
    bool Reused(const char* server, int mode, int gid, int cid) {
        std::lock_guard<std::mutex> guard(s_runsLock);
        auto it = s_runs[server].find({mode, gid, cid});
        return it != s_runs[server].end() && it->second;
    }
    bool Walked(const char* server, int mode, int gid, int cid) {
        std::lock_guard<std::mutex> guard(s_runsLock);
        return s_runs[server].count({mode, gid, cid}) != 0;
    }

    // A plain counter, one named mutator that leaves something behind once max_connections is
    // above 150 (its Value), and one after it that reads only what the mutator leaves (its
    // Value); the rounds after which the plain counter's result is reused.
    void AddPlainMutatorAndReader(const char* mutator, const std::string& mutatorValue,
                                  const std::string& readerValue, int& gid, int& plain) {
        ASSERT_NO_FATAL_FAILURE(AddCounter("plain", {{"Value", "Qorval.MySQL.GlobalVariables.max_connections"},
                                                     {"Warning", "\"150\""},
                                                     {"AlertCondition", "QvAlertAbove"}}));
        ASSERT_NO_FATAL_FAILURE(AddCounter(mutator, {{"Value", mutatorValue}, {"AlertCondition", "QvAlertNone"}}));
        ASSERT_NO_FATAL_FAILURE(AddCounter("reader", {{"Value", readerValue},
                                                      {"Warning", "\"set\""},
                                                      {"AlertCondition", "QvAlertEquals"}}));
        gid = GroupId();
        plain = CounterId("plain");
        uint64_t keptRuns, fullRuns, reused;
        for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Collect(keptRuns, fullRuns, reused));
        EXPECT_TRUE(Reused("db1", 0, gid, plain));
    }

    qvtest::ThrowawayMariaDB m_mariadb;
    ConnectionDetails m_db0, m_db1, m_db2;
    std::unique_ptr<PopulateMySQL> m_collector;
    long long m_lastRound = 0;
};

TEST_F(KeptResultsTest, RoundsWithKeptResultsSeeWhatFullRoundsSeeWithFewerCountersRun) {
    // A plain value whose alert flips with max_connections, a delta counter, one reading the
    // time and one reading the server's uptime, beside the default counters.
    ASSERT_NO_FATAL_FAILURE(AddCounter("plain", {{"Value", "Qorval.MySQL.GlobalVariables.max_connections"},
                                                 {"Warning", "\"150\""},
                                                 {"Critical", "\"500\""},
                                                 {"AlertCondition", "QvAlertAbove"}}));
    ASSERT_NO_FATAL_FAILURE(AddCounter(
        "delta", {{"Value", "QvValue(function () { return Qorval.MySQL.GlobalStatus.Innodb_buffer_pool_pages_total; })"},
                  {"Uptime", "Qorval.MySQL.GlobalStatus.Uptime"},
                  {"Warning", "\"1\""},
                  {"AlertCondition", "QvAlertOver"}}));
    ASSERT_NO_FATAL_FAILURE(AddCounter("time", {{"Value", "QvValue(function () { return Date.now() > 0 ? 1 : 0; })"},
                                                {"Warning", "\"2\""},
                                                {"AlertCondition", "QvAlertAbove"}}));
    ASSERT_NO_FATAL_FAILURE(AddCounter("uptime", {{"Value", "Qorval.MySQL.GlobalStatus.Uptime"},
                                                  {"Warning", "\"999999999\""},
                                                  {"AlertCondition", "QvAlertAbove"}}));
    const int gid = GroupId();
    ASSERT_GT(gid, 0);
    const int plain = CounterId("plain");
    const int delta = CounterId("delta");
    const int timed = CounterId("time");
    const int uptime = CounterId("uptime");
    ASSERT_TRUE(plain > 0 && delta > 0 && timed > 0 && uptime > 0);

    // Per round: the statement to run before its collection, and whether the plain counter's
    // input changed in it.
    const struct {
        const char* sql;
        bool plainChanged;
        const char* plainLevel;  // events.type of the plain counter's current row
    } rounds[] = {
        {nullptr, true, "1"},                                   // first: everything runs
        {nullptr, false, "1"},                                  // nothing of plain changed
        {"SET GLOBAL max_connections=200", true, "2"},          // Warning
        {nullptr, false, "2"},                                  // still Warning, kept
        {"SET GLOBAL max_connections=600", true, "3"},          // Critical
        {"SET GLOBAL max_connections=100", true, "1"},          // back to None
        {nullptr, false, "1"},
    };
    uint64_t keptTotal = 0, fullTotal = 0, reusedTotal = 0;
    // The first round finds the System counters settled (no host collection): from the second
    // on they are left out, another walk, which starts without kept results.
    ASSERT_NO_FATAL_FAILURE(Collect(keptTotal, fullTotal, reusedTotal));
    EXPECT_EQ(Seen("0002"), Seen("0001"));
    EXPECT_EQ(0u, reusedTotal);
    int n = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE("round " + std::to_string(++n));
        if (round.sql) {
            ASSERT_TRUE(m_mariadb.Sql(round.sql));
        }
        uint64_t keptRuns = 0, fullRuns = 0, reused = 0;
        ASSERT_NO_FATAL_FAILURE(Collect(keptRuns, fullRuns, reused));
        keptTotal += keptRuns;
        fullTotal += fullRuns;
        reusedTotal += reused;
        // The same events, counts, thresholds and snapshots either way.
        EXPECT_EQ(Seen("0002"), Seen("0001"));
        EXPECT_EQ(keptRuns + reused, fullRuns);
        // The time and the uptime counters run in every round.
        EXPECT_TRUE(Walked("db1", 0, gid, timed));
        EXPECT_FALSE(Reused("db1", 0, gid, timed));
        EXPECT_FALSE(Reused("db1", 0, gid, uptime));
        EXPECT_FALSE(Reused("db2", 0, gid, plain));
        // The delta counter is in the delta walk.
        EXPECT_TRUE(Walked("db1", 1, gid, delta));
        EXPECT_EQ(!round.plainChanged, Reused("db1", 0, gid, plain));
        if (n > 1) {
            EXPECT_GT(reused, 0u);
        }
        const Rows row = Query(ServerDir("0001") + "/events.data",
                               "SELECT type FROM events WHERE group_id = " + std::to_string(gid) +
                                   " AND counter_id = " + std::to_string(plain) + " ORDER BY last_seen DESC, id DESC "
                                   "LIMIT 1");
        if (std::string(round.plainLevel) != "1") {
            ASSERT_EQ(1u, row.size());
            EXPECT_EQ(round.plainLevel, row[0][0]);
        }
    }
    EXPECT_LT(keptTotal, fullTotal);
    EXPECT_EQ(keptTotal + reusedTotal, fullTotal);
}

TEST_F(KeptResultsTest, AnEditedCounterRunsAgainAndACounterKeepingStateTurnsKeepingOff) {
    // A counter that leaves a global for the counters after it once max_connections is above
    // 150, and one after it that reads that global and reads nothing of the tree.
    int gid = 0, plain = 0;
    ASSERT_NO_FATAL_FAILURE(AddPlainMutatorAndReader(
        "keeper", "(function () { if (+Qorval.MySQL.GlobalVariables.max_connections > 150) qvSeen = 1; return 1; })()",
        "typeof qvSeen === 'number' ? 'set' : 'unset'", gid, plain));
    uint64_t keptRuns, fullRuns, reused;
    EXPECT_EQ(Seen("0002"), Seen("0001"));
    // A change of the definitions (a counter saved): nothing kept is reused in the next round.
    ASSERT_NO_FATAL_FAILURE(AddCounter("other", {{"Value", "Qorval.MySQL.GlobalVariables.max_connections"},
                                                 {"Warning", "\"50\""},
                                                 {"AlertCondition", "QvAlertAbove"}}));
    ASSERT_NO_FATAL_FAILURE(Collect(keptRuns, fullRuns, reused));
    EXPECT_EQ(0u, reused);
    EXPECT_EQ(keptRuns, fullRuns);
    EXPECT_EQ(Seen("0002"), Seen("0001"));
    ASSERT_NO_FATAL_FAILURE(Collect(keptRuns, fullRuns, reused));
    EXPECT_TRUE(Reused("db1", 0, gid, plain));
    // The keeper makes its global: the round that reused results runs again in full, and the
    // current walk keeps nothing while the global is made.
    EventMgr::ClearCallsForTest();
    ASSERT_TRUE(m_mariadb.Sql("SET GLOBAL max_connections=200"));
    ASSERT_NO_FATAL_FAILURE(Collect(keptRuns, fullRuns, reused));
    EXPECT_EQ(Seen("0002"), Seen("0001"));
    const std::vector<std::string> calls = EventMgr::GetCallsForTest();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "KeptResultsDropped(db1)"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_NO_FATAL_FAILURE(Collect(keptRuns, fullRuns, reused));
        EXPECT_FALSE(Reused("db1", 0, gid, plain));
        EXPECT_EQ(Seen("0002"), Seen("0001"));
    }
}

TEST_F(KeptResultsTest, ACounterLeavingAPropertyOnAHelperTurnsKeepingOff) {
    // The helper QvNumber gets a property once max_connections is above 150, and a later
    // counter that reads nothing of the tree reports it.
    int gid = 0, plain = 0;
    ASSERT_NO_FATAL_FAILURE(AddPlainMutatorAndReader(
        "marker", "(function () { if (+Qorval.MySQL.GlobalVariables.max_connections > 150) QvNumber.seen = 1; "
                  "return 1; })()",
        "QvNumber.seen === 1 ? 'set' : 'unset'", gid, plain));
    uint64_t keptRuns, fullRuns, reused;
    EventMgr::ClearCallsForTest();
    ASSERT_TRUE(m_mariadb.Sql("SET GLOBAL max_connections=200"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_NO_FATAL_FAILURE(Collect(keptRuns, fullRuns, reused));
        EXPECT_EQ(Seen("0002"), Seen("0001"));
        EXPECT_FALSE(Reused("db1", 0, gid, plain));
    }
    const std::vector<std::string> calls = EventMgr::GetCallsForTest();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "KeptResultsDropped(db1)"));
}

TEST_F(KeptResultsTest, ACounterReadingWhatOthersLeftHasItsWholeWalkRun) {
    ASSERT_NO_FATAL_FAILURE(AddCounter("plain", {{"Value", "Qorval.MySQL.GlobalVariables.max_connections"},
                                                 {"Warning", "\"150\""},
                                                 {"AlertCondition", "QvAlertAbove"}}));
    // One that takes the plain counter's value from the array the walk fills: what other
    // counters left is no read of the tree, so it runs in every round.
    ASSERT_NO_FATAL_FAILURE(AddCounter(
        "follower", {{"Value", "(function () { for (var i = 0; i < _ALL_COUNTERS.length; i++) "
                               "if (_ALL_COUNTERS[i].Name === 'plain') return _ALL_COUNTERS[i].Value; "
                               "return 'none'; })()"},
                     {"Warning", "\"150\""},
                     {"AlertCondition", "QvAlertAbove"}}));
    const int gid = GroupId();
    const int plain = CounterId("plain");
    uint64_t keptRuns, fullRuns, reused;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        if (i == 2) {
            ASSERT_TRUE(m_mariadb.Sql("SET GLOBAL max_connections=200"));
        }
        ASSERT_NO_FATAL_FAILURE(Collect(keptRuns, fullRuns, reused));
        EXPECT_EQ(Seen("0002"), Seen("0001"));
        EXPECT_TRUE(Walked("db1", 0, gid, plain));
        EXPECT_FALSE(Reused("db1", 0, gid, plain));
    }
}

}  // namespace
