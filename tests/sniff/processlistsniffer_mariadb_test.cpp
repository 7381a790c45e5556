// The process-list sniffer against the loopback MariaDB: a sleeping statement's snapshot row
// grows round by round; long statements are killed (the client sees it), a kill the account may
// not make is logged with MariaDB's error, a thread that moved on is left alone, and with only
// locked statements watched an ALTER TABLE waiting for a metadata lock is killed while a sleep
// is not. Each test runs its statements under accounts of its own and drops them at the end.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectionmgr.h"
#include "sniff/processlistsniffer.h"
#include "src/qxthread.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/sniff/mysql_session.h"
#include "tests/sniff/sniffer_fixture.h"

namespace {

using namespace std::chrono_literals;
using sniftest::Session;

// Shared by User, which creates the accounts with it, and Client, which logs in with it.
const char kPassword[] = "Qv-pl-pw1";

// The admin session creates accounts and watches the process list from outside, client sessions
// run the statements in the background, and m_record is the server entry the sniffer works from.
// The tests compare what the sniffer logged and stored with what the admin and the clients saw.
class ProcessListMariaDbTest : public sniftest::SnifferFixture {
protected:
    void SetUp() override {
        sniftest::SnifferFixture::SetUp();
        // A skip in the base SetUp only returns from that function, so this one has to stop by
        // itself.
        if (::testing::Test::IsSkipped()) return;
        const std::string problem = qvtest::PeerProblem("mariadb");
        if (!problem.empty()) {
            // A missing MariaDB is a failure in CI, where it would otherwise go unnoticed, and a
            // skip elsewhere.
            if (qvtest::InCI()) FAIL() << problem;
            GTEST_SKIP() << problem;
        }
        m_admin.reset(new Session(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD")));
        ASSERT_EQ(m_admin->Error(), "");
        // The process id keeps the accounts and schemas of test processes running at the same time
        // apart.
        m_prefix = "qvpl" + std::to_string(getpid()) + "_";
        Direct(m_record, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"),
               qvtest::Peer("MARIADB_PASSWORD"));
        m_record.sniffer.sniffer_timetaken = 0;
    }
    void TearDown() override {
        // The hook is static and would outlive the test that set it, so it is cleared first, even
        // when SetUp was skipped and there is no admin session.
        ProcessListSniffer::SetBeforeKillHookForTest(nullptr);
        if (m_admin) {
            // Every session of the test's accounts ends, then the accounts and the schema go.
            for (const std::string& user : m_users) {
                // Dropping an account does not end its open connections. A session left in a
                // transaction by a failed test would also keep its metadata lock and block the
                // DROP DATABASE below.
                for (const std::string& id :
                     m_admin->Column("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + user + "'"))
                    m_admin->Run("KILL " + id);
                m_admin->Run("DROP USER IF EXISTS '" + user + "'@'%'");
            }
            if (!m_schema.empty()) m_admin->Run("DROP DATABASE IF EXISTS " + m_schema);
        }
        m_clients.clear();
        sniftest::SnifferFixture::TearDown();
    }
    // A new account of the test (grants: extra GRANT statements with "%u" for the account).
    std::string User(const std::string& suffix, const std::vector<std::string>& grants = {}) {
        const std::string user = m_prefix + suffix;
        // Noted before the account is created, so TearDown cleans up after a failure too; its IF
        // EXISTS allows for an account that was never made.
        m_users.push_back(user);
        EXPECT_TRUE(m_admin->Run("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + kPassword + "'"));
        for (std::string grant : grants) {
            // Replaces the first "%u" only, so that GRANT PROCESS ON *.* TO %u ends in 'name'@'%'.
            // Every grant passed in must contain it, because replace throws when find returns
            // npos.
            grant.replace(grant.find("%u"), 2, "'" + user + "'@'%'");
            EXPECT_TRUE(m_admin->Run(grant)) << grant;
        }
        return user;
    }
    Session& Client(const std::string& user) {
        // The vector holds pointers, so references returned earlier stay valid when it grows; the
        // lock test uses three clients at once.
        m_clients.emplace_back(new Session(user, kPassword));
        EXPECT_EQ(m_clients.back()->Error(), "");
        return *m_clients.back();
    }
    // Sniffs user's statements and kills those running longer than threshold seconds.
    void WatchToKill(const std::string& user, int threshold) {
        // The user filter keeps the statements of other accounts on this shared server from being
        // killed.
        m_record.sniffer.sniffer_user.SetAs(user.c_str());
        m_record.sniffer.sniffer_ismonitor_longquery = 1;
        m_record.sniffer.sniffer_longquery_action = 2;
        m_record.sniffer.sniffer_longquery_time = threshold;
    }
    // The Time of a thread, -1 when it runs nothing.
    int TimeOf(unsigned long id) {
        // An idle connection is listed with a NULL INFO and a closed one not at all, and both give
        // -1. A result of 0 or more therefore means that a statement is running, 0 being one that
        // has just begun.
        auto t = m_admin->Column("SELECT TIME FROM information_schema.PROCESSLIST WHERE INFO IS NOT NULL AND ID = " +
                                 std::to_string(id));
        return t.empty() ? -1 : std::stoi(t[0]);
    }
    // Rounds once a second until done() or the limit.
    bool RoundsUntil(ProcessListSniffer& sniffer, const std::function<bool()>& done, int limit = 30) {
        // done() is asked after each round, so at least one round runs before the first answer.
        // The default limit gives up after about 30 seconds.
        for (int i = 0; i < limit; ++i) {
            EXPECT_EQ(sniffer.Sniff(), 1) << LogText();
            if (done()) return true;
            std::this_thread::sleep_for(1s);
        }
        return false;
    }

    std::unique_ptr<Session> m_admin;
    std::vector<std::unique_ptr<Session>> m_clients;
    std::vector<std::string> m_users;
    std::string m_prefix;
    std::string m_schema;
};

TEST_F(ProcessListMariaDbTest, ASleepingStatementKeepsOneGrowingRowPerConnection) {
    const std::string app = User("app");
    m_record.sniffer.sniffer_user.SetAs(app.c_str());
    m_record.sniffer.sniffer_timetaken = 2;
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    Session& first = Client(app);
    Session& second = Client(app);
    const int64_t startedAbout = time(nullptr);
    first.Start({"SELECT SLEEP(20)"});
    // The pause gives the two statements different start times, so ORDER BY uptime puts the first
    // client's row first.
    std::this_thread::sleep_for(1s);
    second.Start({"SELECT SLEEP(20)"});
    // The count is tested first, so MIN is not converted from an empty table. Waiting for 18 of
    // the 20 seconds shows that the time in the rows grows, while both sleeps still have a moment
    // to run.
    ASSERT_TRUE(RoundsUntil(sniffer, [&]() { return Count("query_snapshot") == 2 &&
                                                    std::stoi(Value("SELECT MIN(querytime) FROM query_snapshot")) >= 18; }))
        << LogText();
    // Both connections run the same text, so there is one master row and two snapshot rows.
    EXPECT_EQ(Count("query_master"), 1);
    const auto rows = Query("SELECT threadid, uptime, host, state, user FROM query_snapshot ORDER BY uptime");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], std::to_string(first.Id()));
    // The uptime column holds the statement's start as epoch seconds. One second of difference is
    // allowed, as the process list reports whole seconds here.
    EXPECT_NEAR(std::stoll(rows[0][1]), startedAbout, 1);
    EXPECT_EQ(rows[0][2], "127.0.0.1");
    EXPECT_EQ(rows[0][3], "User sleep");
    EXPECT_EQ(rows[0][4], app);
    EXPECT_EQ(rows[1][0], std::to_string(second.Id()));
    // Both sleeps end by themselves without an error: watching alone must not disturb them.
    EXPECT_EQ(first.Join(), 0);
    EXPECT_EQ(second.Join(), 0);
}

TEST_F(ProcessListMariaDbTest, KillsALongStatementAndLogsTheExecution) {
    const std::string app = User("kill");
    WatchToKill(app, 3);
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    Session& client = Client(app);
    const unsigned long id = client.Id();
    client.Start({"SELECT SLEEP(60)"});
    // The threshold is 3 and the statement must run longer than that, so the test waits for a TIME
    // of at least 4 before the first round.
    ASSERT_TRUE(qvtest::WaitUntil([&]() { return TimeOf(id) > 3; }, 10));
    // Within two rounds of being long.
    EXPECT_EQ(sniffer.Sniff(), 1);
    if (TimeOf(id) >= 0) {
        EXPECT_EQ(sniffer.Sniff(), 1);
    }
    EXPECT_TRUE(qvtest::WaitUntil([&]() { return TimeOf(id) < 0; }, 5)) << LogText();
    const int error = client.Join();
    // Which error the client gets depends on when it notices the kill: 2013 is a connection lost
    // during the query, 1927 a killed connection, 2006 a server that has gone away.
    EXPECT_TRUE(error == 2013 || error == 1927 || error == 2006) << error;
    EXPECT_TRUE(LogHas("Thread(id:" + std::to_string(id) + ") killed successfully!")) << LogText();
    // The log row shares its id with the snapshot row's pkeyid, and the join must give exactly one
    // row: one kill, tied to the right thread.
    EXPECT_EQ(Query("SELECT l.action, s.threadid FROM long_query_log l JOIN query_snapshot s ON s.pkeyid = l.id"),
              (sniftest::Rows{{"Kill", std::to_string(id)}}));
    EXPECT_EQ(sniffer.IsNotifyTableReady(), 0);
    // The long-running-query log's export lists the very statement that was killed.
    qxString csv;
    ASSERT_EQ(ConnectionMgr::WriteLongQueryCsv(m_record, csv, 1), 1) << LogText();
    const std::string text = csv.GetText();
    EXPECT_NE(text.find("\"SELECT SLEEP(60)\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"" + std::to_string(id) + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Kill\""), std::string::npos) << text;
}

TEST_F(ProcessListMariaDbTest, AKillTheAccountMayNotMakeIsLoggedWithTheServersError) {
    const std::string app = User("victim");
    // PROCESS lets the watcher see threads of other accounts but gives no right to kill them, so
    // the statement is found long and the KILL is refused with error 1095.
    const std::string watcher = User("watcher", {"GRANT PROCESS ON *.* TO %u"});
    // Replaces the admin login from SetUp, under which the kill would be allowed.
    Direct(m_record, qvtest::PeerPort("MARIADB_PORT"), watcher, kPassword);
    WatchToKill(app, 1);
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    Session& client = Client(app);
    const unsigned long id = client.Id();
    client.Start({"SELECT SLEEP(30)"});
    ASSERT_TRUE(qvtest::WaitUntil([&]() { return TimeOf(id) > 1; }, 10));
    EXPECT_EQ(sniffer.Sniff(), 1);
    EXPECT_GE(TimeOf(id), 0) << "still running";
    EXPECT_TRUE(LogHas("KillLongRunningQuery: Query execution failed")) << LogText();
    EXPECT_TRUE(LogHas("processlistsniffer")) << LogText();
    EXPECT_NE(LogText().find("ErrCode:1095 ErrMsg:You are not owner of thread " + std::to_string(id)),
              std::string::npos)
        << LogText();
    // A refused kill must leave no row that claims an execution.
    EXPECT_EQ(Count("long_query_log"), 0);
}

TEST_F(ProcessListMariaDbTest, AThreadThatMovedOnIsNotKilled) {
    const std::string app = User("race");
    WatchToKill(app, 1);
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    Session& client = Client(app);
    // The hook's lambda captures nothing, so it reaches the thread id and the admin session
    // through statics, which are set again on each run.
    static unsigned long s_id;
    static Session* s_admin;
    s_id = client.Id();
    s_admin = m_admin.get();
    // Two statements on one connection: the thread id stays the same while the statement changes,
    // so a check of the id alone would kill the wrong one.
    client.Start({"SELECT SLEEP(3)", "SELECT SLEEP(1)"});
    ASSERT_TRUE(qvtest::WaitUntil([&]() { return TimeOf(s_id) > 1; }, 10));
    // The kill waits until the sighted connection runs its next, shorter statement.
    ProcessListSniffer::SetBeforeKillHookForTest([](uint64_t) {
        qvtest::WaitUntil([]() {
            auto info = s_admin->Column("SELECT INFO FROM information_schema.PROCESSLIST WHERE ID = " +
                                        std::to_string(s_id));
            return !info.empty() && info[0] == "SELECT SLEEP(1)";
        }, 10);
    });
    EXPECT_EQ(sniffer.Sniff(), 1);
    // Join gives 0 only if both sleeps ran to their end, so this covers the second statement as
    // well as the first.
    EXPECT_EQ(client.Join(), 0) << "neither statement was killed";
    EXPECT_TRUE(LogHas("Thread(id:" + std::to_string(s_id) + ") no longer runs the statement found long; not killed"))
        << LogText();
    EXPECT_FALSE(LogHas("killed successfully!"));
}

TEST_F(ProcessListMariaDbTest, OnlyLockedStatementsAreKilledWhenOnlyThoseAreWatched) {
    m_schema = m_prefix + "lock";
    ASSERT_TRUE(m_admin->Run("CREATE DATABASE " + m_schema));
    ASSERT_TRUE(m_admin->Run("CREATE TABLE " + m_schema + ".t (a INT) ENGINE=InnoDB"));
    const std::string app = User("lock", {"GRANT ALL ON " + m_schema + ".* TO %u"});
    WatchToKill(app, 2);
    m_record.sniffer.sniffer_ismonitor_lockedquery = 1;
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    Session& holder = Client(app);
    // The open transaction keeps a metadata lock on the table after the SELECT has finished, and
    // the ALTER has to wait for it until the ROLLBACK.
    ASSERT_TRUE(holder.Run("BEGIN"));
    holder.Column("SELECT * FROM " + m_schema + ".t");
    Session& alter = Client(app);
    Session& sleeper = Client(app);
    const unsigned long alterId = alter.Id();
    const unsigned long sleeperId = sleeper.Id();
    alter.Start({"ALTER TABLE " + m_schema + ".t ADD COLUMN b INT"});
    // The sleep passes the threshold of 2 as well, so only its state sets it apart from the ALTER.
    // Eight seconds leave it running when it is checked after the round.
    sleeper.Start({"SELECT SLEEP(8)"});
    ASSERT_TRUE(qvtest::WaitUntil([&]() { return TimeOf(alterId) > 2 && TimeOf(sleeperId) > 2; }, 10));
    // Confirms the premise: the ALTER really is waiting for the lock and is not just slow.
    EXPECT_EQ(m_admin->Column("SELECT STATE FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(alterId)),
              std::vector<std::string>{"Waiting for table metadata lock"});
    EXPECT_EQ(sniffer.Sniff(), 1);
    EXPECT_NE(alter.Join(), 0) << "the ALTER was killed";
    EXPECT_GE(TimeOf(sleeperId), 0) << "the sleep runs on";
    EXPECT_TRUE(LogHas("Thread(id:" + std::to_string(alterId) + ") killed successfully!")) << LogText();
    // The closing parenthesis is part of the search, so that thread 12 is not mistaken for thread
    // 123.
    EXPECT_FALSE(LogHas("Thread(id:" + std::to_string(sleeperId) + ")")) << LogText();
    holder.Run("ROLLBACK");
}

TEST_F(ProcessListMariaDbTest, AnRdsServerKillsThroughItsProcedure) {
    // A server of its own, because the test adds a table and a procedure to the mysql schema,
    // which the shared server should not keep.
    qvtest::ThrowawayMariaDB mariadb;
    const std::string problem = mariadb.Start();
    if (!problem.empty()) {
        if (qvtest::InCI()) FAIL() << problem;
        GTEST_SKIP() << problem;
    }
    const char* user = qvtest::ThrowawayMariaDB::kUser;
    const char* password = qvtest::ThrowawayMariaDB::kPassword;
    {
        Session admin(user, password, "", mariadb.Port());
        ASSERT_EQ(admin.Error(), "");
        ASSERT_TRUE(admin.Run("CREATE TABLE mysql.rds_kill_calls (id BIGINT)"));
        ASSERT_TRUE(admin.Run("CREATE PROCEDURE mysql.rds_kill(IN thread BIGINT) BEGIN INSERT INTO "
                              "mysql.rds_kill_calls VALUES (thread); KILL thread; END"));
    }
    Direct(m_record, mariadb.Port(), user, password);
    // Marks the entry as an RDS server, which makes the sniffer call mysql.rds_kill.
    m_record.platformFlag = 1;
    WatchToKill(user, 1);
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    // Opened directly and not through Client, which uses the password of the accounts made by User
    // and passes no port.
    Session client(user, password, "", mariadb.Port());
    const unsigned long id = client.Id();
    client.Start({"SELECT SLEEP(30)"});
    ASSERT_TRUE(qvtest::WaitUntil([&]() {
        // This compares strings: no row gives an empty text, which sorts before "1", while "2" and
        // also "10" sort after it.
        return mariadb.Value("SELECT TIME FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(30)'") > "1";
    }, 10));
    EXPECT_EQ(sniffer.Sniff(), 1);
    EXPECT_NE(client.Join(), 0) << "killed";
    // GROUP_CONCAT joins the ids of all calls, so a second call would give "7,7" instead of "7"
    // and fail.
    EXPECT_EQ(mariadb.Value("SELECT GROUP_CONCAT(id) FROM mysql.rds_kill_calls"), std::to_string(id));
    EXPECT_TRUE(LogHas("Thread(id:" + std::to_string(id) + ") killed successfully!")) << LogText();
}

}  // namespace
