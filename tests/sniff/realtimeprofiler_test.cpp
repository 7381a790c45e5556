// The real-time profiler recording the loopback MariaDB from a test thread that ticks as the
// record thread does (tick 1 right after tick 0, then one a second on an injected clock): what
// each tick sends and stores, stopped and failed ticks, a lost connection, the saved file opened
// again with its aggregates rebuilt.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "registry/configlist.h"
#include "sniff/realtimeprofiler.h"
#include "sniff/realtimesessionregistry.h"
#include "sniff/sniffer.h"
#include "src/qxdictionary.h"
#include "src/qxsqlite.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/sniff/mysql_session.h"
#include "tests/sniff/sleep_runs.h"

namespace {

namespace fs = std::filesystem;
using collecttest::Rows;
using sniftest::Session;

std::atomic<int64_t> g_now{0};
int64_t TestClock() { return g_now.load(); }

const int64_t kStart = 1797062400;  // 2026-12-12 08:00:00 UTC

// Polls a condition for up to 20 s, every 150 ms (MariaDB refreshes its INNODB_TRX view only
// when nobody read it for 100 ms).
template <typename F>
bool WaitFor(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return true;
}

class RealTimeProfilerTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        collecttest::CollectorFixture::SetUp();
        g_now = kStart;
        RealTimeProfiler::SetClockForTest(TestClock);
        PopulateMySQL::SetClockForTest(TestClock);
        RealTimeProfiler::SetTickTextObserverForTest([this](int tick, const char* sql) {
            std::lock_guard<std::mutex> guard(m_textsLock);
            m_texts[tick] = sql;
        });
    }
    void TearDown() override {
        RealTimeProfiler::SetStoringStepHookForTest(nullptr);
        RealTimeProfiler::SetTickTextObserverForTest(nullptr);
        RealTimeProfiler::SetClockForTest(nullptr);
        PopulateMySQL::SetClockForTest(nullptr);
        collecttest::CollectorFixture::TearDown();
    }
    void List(int port, const std::string& user, const std::string& password, int mode) {
        AddServer("0001", "db1", [&](ConnectionDetails& r) {
            Direct(r, port, user, password);
            r.realtimemode = mode;
        }, m_server);
        qxDictionary table(0, qxDictionary::DeleteEntry);
        table.Insert("Qorval.MySQL.GlobalVariable.basedir", new LastValue("/usr", "", 1));
        table.Insert("Qorval.MySQL.GlobalVariable.performance_schema", new LastValue(mode == 2 ? "ON" : "OFF", "", 1));
        ASSERT_EQ(Cfg().SetLatestMetrics(m_server, table, 0), 1);
    }
    void ListMain(int mode) {
        List(qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"), mode);
    }
    // A session record as the control page adds one, and the recorder's parameters for it.
    RealTimeSessionRef Register(const char* name, const char* tableId, int isNew, int isContinue,
                                const std::string& path, RealTimeSessionParams& p) {
        auto session = std::make_shared<RealTimeSession>();
        session->tableId.SetAs(tableId);
        session->isNew = isNew;
        session->filePath.SetAs(path.c_str());
        session->startTime.SetAs(std::to_string(kStart).c_str());
        m_server.rtSessions->AddSession(name, session);
        ConfigMgr::ReplaceConnectionDetails(p.server, m_server, 0);
        p.tableId.SetAs(tableId);
        p.sessionName.SetAs(name);
        p.isNewSession = isNew;
        p.isContinueSession = isContinue;
        p.filePath.SetAs(path.c_str());
        p.session = session;
        return session;
    }
    // Ticks from..to as the record thread runs them: tick 1 in the second of tick 0.
    void Ticks(RealTimeProfiler& profiler, int from, int to, int64_t base = kStart) {
        for (int tick = from; tick <= to; ++tick) {
            g_now = base + (tick == 0 ? 0 : tick - 1);
            EXPECT_TRUE(profiler.RecordTick(tick)) << "tick " << tick << LogText();
        }
    }
    std::string Text(int tick) {
        std::lock_guard<std::mutex> guard(m_textsLock);
        return m_texts.count(tick) ? m_texts[tick] : std::string();
    }
    std::string TempPath(const char* tableId) const {
        return ServerDir("0001") + "/realtimedata/tmp_rt_" + tableId + ".data";
    }
    static Rows MemoryRows(RealTimeSession& session, const char* sql) {
        qxSQLite conn(*session.memoryDb, "db1");
        Rows rows;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_TRUE(conn.Prepare(&stmt, sql)) << sql;
        while (conn.Step(&stmt, 1) && conn.GetLastResult() == SQLITE_ROW) {
            rows.emplace_back();
            for (int i = 0; i < conn.GetColumnCount(&stmt); ++i) {
                const char* v = conn.GetText(&stmt, i);
                rows.back().push_back(v ? v : "<NULL>");
            }
        }
        conn.Finalize(&stmt);
        return rows;
    }
    static std::unique_ptr<Session> Admin() {
        return std::unique_ptr<Session>(new Session(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD")));
    }

    ConnectionDetails m_server;
    std::mutex m_textsLock;
    std::map<int, std::string> m_texts;
};

const char kAggregateColumns[] =
    "SELECT q_id, user_host, db, count, totaltime, maxtime, firstseen, lastseen FROM %s ORDER BY q_id, user_host, db";

std::string AggregateQuery(const char* table) {
    char sql[256];
    snprintf(sql, sizeof sql, kAggregateColumns, table);
    return sql;
}

TEST_F(RealTimeProfilerTest, ProcessListRecordingStoresEveryTickAndIsSavedAndOpenedAgain) {
    QV_REQUIRE_PEER("mariadb");
    ListMain(1);
    auto admin = Admin();
    ASSERT_EQ(admin->Error(), "");
    // Tables of this process's own: test programs of other trees may run beside this one.
    const std::string held = "qv_rt.pl_held" + std::to_string(getpid());
    const std::string locked = "qv_rt.pl_locked" + std::to_string(getpid());
    ASSERT_TRUE(admin->Run("CREATE DATABASE IF NOT EXISTS qv_rt"));
    ASSERT_TRUE(admin->Run("CREATE TABLE IF NOT EXISTS " + held + " (id INT PRIMARY KEY) ENGINE=InnoDB"));
    ASSERT_TRUE(admin->Run("CREATE TABLE IF NOT EXISTS " + locked + " (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"));
    ASSERT_TRUE(admin->Run("INSERT IGNORE INTO " + locked + " VALUES (1, 0)"));

    // A long statement, a table held in use and a lock wait.
    auto sleeper = Admin(), holder = Admin(), blocker = Admin(), waiter = Admin();
    const std::string sleeperId = std::to_string(sleeper->Id());
    const std::string waiterId = std::to_string(waiter->Id());
    sleeper->Start({"SELECT SLEEP(15)"});
    ASSERT_TRUE(holder->Run("LOCK TABLES " + held + " READ"));
    ASSERT_TRUE(blocker->Run("BEGIN"));
    ASSERT_TRUE(blocker->Run("UPDATE " + locked + " SET v = v + 1 WHERE id = 1"));
    waiter->Start({"SET SESSION innodb_lock_wait_timeout = 40", "UPDATE " + locked + " SET v = v + 10 WHERE id = 1"});
    ASSERT_TRUE(WaitFor([&] {
        return admin->Column("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT' AND "
                             "trx_mysql_thread_id = " + waiterId)[0] == "1" &&
               admin->Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(15)' AND "
                             "ID = " + sleeperId)[0] == "1";
    }));
    RealTimeSessionParams params;
    RealTimeSessionRef session = Register(kNewRealTimeSessionName, "4294967297", 1, 0, "", params);
    Cfg().AddRealtimeSession("db1");
    const std::string path = TempPath("1");
    {
        RealTimeProfiler profiler;
        ASSERT_EQ(profiler.Start(params), RealTimeProfiler::kProcessListMode) << LogText();
        EXPECT_EQ(m_server.rtSessions->GetRunningMode(), 1);
        const int lockInfo = m_server.rtSessions->GetInnoDbLockInfo();
        EXPECT_EQ(lockInfo, profiler.GetLockInfo());
        PopulateMySQL::TakeSessionFullJoins(m_server);
        Ticks(profiler, 0, 15);
        // Every tick ends with its session's full-join figure, noted for the collection: the
        // information_schema join of the transactions statement does full joins.
        const int64_t ownJoins = PopulateMySQL::TakeSessionFullJoins(m_server);
        if (lockInfo == 1) {
            EXPECT_GT(ownJoins, 0);
        }

        for (int tick = 0; tick <= 15; ++tick) {
            SCOPED_TRACE(tick);
            const std::string text = Text(tick);
            // MariaDB's process list with TIME_MS and QUERY_ID.
            EXPECT_EQ(text.find("SHOW OPEN TABLES;" + std::string(Sniffer::kMariaDbProcessListStatement) + ";"), 0u)
                << text.substr(0, 80);
            const bool status = tick == 0 || tick == 1 || tick % 5 == 0;
            EXPECT_EQ(text.find("SHOW /*!50002 GLOBAL*/ STATUS;") != std::string::npos, status);
            EXPECT_EQ(text.find("information_schema.`INNODB_LOCK_WAITS`") != std::string::npos, lockInfo == 1);
            EXPECT_NE(text.find("SHOW SESSION STATUS LIKE 'Select_full_join';"), std::string::npos);
        }
        // One row per tick second (ticks 0 and 1 share theirs).
        EXPECT_EQ(collecttest::Value(path, "SELECT COUNT(*) || ',' || MIN(server_timestamp) || ',' || "
                                           "MAX(server_timestamp) FROM profiler_timestamps"),
                  "15," + std::to_string(kStart) + "," + std::to_string(kStart + 14));
        EXPECT_EQ(collecttest::Value(path, "SELECT COUNT(DISTINCT s.timestamp_id) FROM table_snapshot s JOIN table_master "
                                           "t ON t.table_id = s.table_id JOIN schema_master m ON m.schema_id = "
                                           "t.schema_id WHERE m.schema_name = 'qv_rt' AND t.table_name = 'pl_held" +
                                               std::to_string(getpid()) + "'"),
                  "15");
        // The long statement is recorded and aggregated; the recorder's own statements are not.
        const std::string sleepId =
            collecttest::Value(path, "SELECT id FROM query_master WHERE query = 'SELECT SLEEP(15)'");
        ASSERT_NE(sleepId, "");
        // (The ticks come faster than the server's seconds: a start read a second off is the same
        // execution, one read two seconds off, rarer still, would be stored again.)
        EXPECT_NE(collecttest::Value(path, "SELECT COUNT(*) FROM query_snapshot WHERE id = " + sleepId +
                                           " AND threadid = " + sleeperId),
                  "0");
        EXPECT_EQ(collecttest::Value(path, "SELECT COUNT(*) FROM query_snapshot WHERE threadid = " +
                                               std::to_string(profiler.GetConnectionThreadId())),
                  "0");
        EXPECT_EQ(MemoryRows(*session, ("SELECT COUNT(*) FROM temp_aggr_queries WHERE q_id = " + sleepId).c_str()),
                  (Rows{{"1"}}));
        // Status samples of ticks 0, 1, 5, 10 and 15, with start time 0.
        EXPECT_EQ(collecttest::Query(path, "SELECT COUNT(*), MAX(server_start_time), MIN(server_is_connected) FROM "
                                           "timestamp_master"),
                  (Rows{{"5", "0", "1"}}));
        EXPECT_NE(collecttest::Value(path, "SELECT COUNT(*) FROM snapshot_master s JOIN metric_master m ON "
                                           "m.metric_id = s.metric_id WHERE m.metric_desc LIKE '%Uptime'"),
                  "0");
        if (lockInfo == 1) {
            EXPECT_NE(collecttest::Value(path, "SELECT COUNT(*) FROM innodb_transactions WHERE trx_state = 'LOCK WAIT'"),
                          "0");
        }

        // The live aggregates of this test's own statements at the end of the recording. (Other
        // test programs' short statements, seen at ticks that come faster than the server's
        // seconds, are left out: a one-second execution caught twice is no fixture of ours.)
        const std::string waitId = collecttest::Value(
            path, "SELECT id FROM query_master WHERE query LIKE 'UPDATE qv_rt.pl_locked" + std::to_string(getpid()) + "%'");
        const auto own = [&](Rows rows) {
            rows.erase(std::remove_if(rows.begin(), rows.end(),
                                      [&](const std::vector<std::string>& r) { return r[0] != sleepId && r[0] != waitId; }),
                       rows.end());
            return rows;
        };
        const Rows live = own(MemoryRows(*session, AggregateQuery("temp_aggr_queries").c_str()));
        const Rows liveSlow = own(MemoryRows(*session, AggregateQuery("temp_aggr_slowqueries").c_str()));
        EXPECT_FALSE(live.empty());

        // The service stop saves the recording once its record thread has ended.
        profiler.Close();
        session->events[RecorderExited].Signal();
        ASSERT_EQ(Cfg().SaveRunningRTSession(m_server), 1) << LogText();
        const std::string saved = ServerDir("0001") + "/realtimedata/rt_Dec12.data";
        ASSERT_TRUE(fs::exists(saved));
        EXPECT_FALSE(fs::exists(path));

        // Opened again: the aggregates are rebuilt from the file and equal the live ones.
        RealTimeSessionParams load;
        RealTimeSessionRef opened = Register("Dec12", "18", 0, 0, saved, load);
        RealTimeProfiler loader;
        loader.SetParameters(load);
        ASSERT_EQ(loader.LoadSession(), RealTimeProfiler::kProcessListMode) << LogText();
        EXPECT_EQ(own(MemoryRows(*opened, AggregateQuery("temp_aggr_queries").c_str())), live);
        EXPECT_EQ(own(MemoryRows(*opened, AggregateQuery("temp_aggr_slowqueries").c_str())), liveSlow);
    }
    ASSERT_TRUE(admin->Run("KILL " + sleeperId));
    ASSERT_TRUE(blocker->Run("ROLLBACK"));
    ASSERT_TRUE(holder->Run("UNLOCK TABLES"));
    waiter->Join();
    admin->Run("DROP TABLE IF EXISTS " + held + ", " + locked);
}

// Five SLEEP(2.5) at once, then three SLEEP(0.6) in a row on one connection, recorded with ticks
// every 250 ms: every run is kept once with its time within half a second (TIME_MS, and the end
// an idle thread tells), in the file and in the live aggregates. (Whole seconds read the long
// runs 1 or 2 s; the short runs of one thread were merged.)
TEST_F(RealTimeProfilerTest, ProcessListModeKeepsEveryRunWithItsTime) {
    QV_REQUIRE_PEER("mariadb");
    ListMain(1);
    sniftest::SleepRuns runs("rtpl");
    RealTimeSessionParams params;
    RealTimeSessionRef session = Register(kNewRealTimeSessionName, "51", 1, 0, "", params);
    RealTimeProfiler profiler;
    ASSERT_EQ(profiler.Start(params), RealTimeProfiler::kProcessListMode) << LogText();
    int tick = 0;
    ASSERT_TRUE(runs.Run(
        [&] {
            g_now = kStart + tick;
            EXPECT_TRUE(profiler.RecordTick(tick)) << LogText();
            ++tick;
        },
        false));
    const std::string path = TempPath("51");
    // The long runs' connections stay open after them: each end is told by its idle thread.
    struct Case {
        const char* text;
        double seconds;
        int count;
        double tolerance;
    };
    for (const Case& c : {Case{sniftest::SleepRuns::kLong, sniftest::SleepRuns::kLongSeconds, 5, 0.2},
                          Case{sniftest::SleepRuns::kShort, sniftest::SleepRuns::kShortSeconds, 3, 0.5}}) {
        SCOPED_TRACE(c.text);
        const std::string id = collecttest::Value(path, "SELECT id FROM query_master WHERE query = '" +
                                                            std::string(c.text) + "'");
        ASSERT_NE(id, "");
        const Rows times = collecttest::Query(path, "SELECT querytime FROM query_snapshot WHERE id = " + id);
        ASSERT_EQ(times.size(), static_cast<size_t>(c.count));
        for (const auto& t : times) EXPECT_NEAR(std::stod(t[0]), c.seconds, c.tolerance);
        const Rows live = MemoryRows(
            *session, ("SELECT SUM(count), TOTAL(totaltime), MAX(maxtime) FROM temp_aggr_queries WHERE q_id = " + id)
                          .c_str());
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(std::stoi(live[0][0]), c.count);
        EXPECT_NEAR(std::stod(live[0][1]), c.count * c.seconds, c.count * c.tolerance);
        EXPECT_NEAR(std::stod(live[0][2]), c.seconds, c.tolerance);
    }
    profiler.Close();
}

// A new recording under a session still registered (its memory database kept) starts empty:
// neither the earlier recording's aggregates nor its file's statements are shown.
TEST_F(RealTimeProfilerTest, ANewRecordingStartsEmpty) {
    QV_REQUIRE_PEER("mariadb");
    ListMain(1);
    auto sleeper = Admin();
    ASSERT_EQ(sleeper->Error(), "");
    const std::string marker = "qv_rt_empty" + std::to_string(getpid());
    sleeper->Start({"SELECT SLEEP(4) AS " + marker});
    auto admin = Admin();
    ASSERT_TRUE(WaitFor([&] {
        return admin->Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%AS " + marker +
                             "'")[0] == "1";
    }));
    RealTimeSessionParams params;
    RealTimeSessionRef session = Register(kNewRealTimeSessionName, "53", 1, 0, "", params);
    const std::string ofMarker = " FROM temp_aggr_queries a JOIN db.query_master q ON q.id = a.q_id WHERE q.query LIKE "
                                 "'%" + marker + "'";
    {
        RealTimeProfiler profiler;
        ASSERT_EQ(profiler.Start(params), RealTimeProfiler::kProcessListMode) << LogText();
        Ticks(profiler, 0, 2);
        EXPECT_EQ(MemoryRows(*session, ("SELECT COUNT(*)" + ofMarker).c_str()), (Rows{{"1"}}));
    }
    EXPECT_EQ(sleeper->Join(), 0);
    RealTimeProfiler again;
    ASSERT_EQ(again.Start(params), RealTimeProfiler::kProcessListMode) << LogText();
    for (const char* table : {"temp_aggr_queries", "temp_aggr_slowqueries", "temp_queries", "current_queries",
                              "db.query_master", "db.query_snapshot"})
        EXPECT_EQ(MemoryRows(*session, (std::string("SELECT COUNT(*) FROM ") + table).c_str()), (Rows{{"0"}})) << table;
    Ticks(again, 0, 1, kStart + 100);
    EXPECT_EQ(MemoryRows(*session, ("SELECT COUNT(*)" + ofMarker).c_str()), (Rows{{"0"}}));
    again.Close();
}

TEST_F(RealTimeProfilerTest, AStoppedOrFailedTickLeavesNothingAndTheNextTickRecords) {
    QV_REQUIRE_PEER("mariadb");
    ListMain(1);
    RealTimeSessionParams params;
    RealTimeSessionRef session = Register(kNewRealTimeSessionName, "21", 1, 0, "", params);
    RealTimeProfiler profiler;
    ASSERT_EQ(profiler.Start(params), RealTimeProfiler::kProcessListMode) << LogText();
    const std::string path = TempPath("21");
    auto rowsOfTheFile = [&] {
        return collecttest::Value(path, "SELECT (SELECT COUNT(*) FROM profiler_timestamps) || ',' || (SELECT COUNT(*) "
                                        "FROM timestamp_master) || ',' || (SELECT COUNT(*) FROM snapshot_master) || ',' "
                                        "|| (SELECT COUNT(*) FROM query_snapshot) || ',' || (SELECT COUNT(*) FROM "
                                        "table_snapshot) || ',' || (SELECT COUNT(*) FROM innodb_transactions)");
    };
    // A stop request between two storing steps of each kind.
    for (int step : {2, 3, 4}) {
        SCOPED_TRACE(step);
        RealTimeProfiler::SetStoringStepHookForTest([&, step](int at) {
            if (at == step) session->events[StopRecording].Signal();
        });
        EXPECT_TRUE(profiler.RecordTick(0));
        EXPECT_EQ(rowsOfTheFile(), "0,0,0,0,0,0");
        session->events[StopRecording].Reset();
    }
    RealTimeProfiler::SetStoringStepHookForTest(nullptr);

    // A commit that fails rolls the tick back.
    sqlite3* file = profiler.GetFileHandleForTest();
    ASSERT_NE(file, nullptr);
    sqlite3_commit_hook(file, [](void*) { return 1; }, nullptr);
    EXPECT_FALSE(profiler.RecordTick(0));
    EXPECT_EQ(rowsOfTheFile(), "0,0,0,0,0,0");
    sqlite3_commit_hook(file, nullptr, nullptr);
    EXPECT_TRUE(profiler.RecordTick(0));
    EXPECT_EQ(collecttest::Value(path, "SELECT COUNT(*) FROM profiler_timestamps"), "1");
    EXPECT_EQ(collecttest::Value(path, "SELECT COUNT(*) FROM timestamp_master"), "1");
}

// The recorder's copy of the server is taken when the recording is asked for; its start (files,
// tables, the connection) takes a while, and an edit of the server meanwhile stays. The
// performance_schema start needs the digest consumer on, as the peer starts it: other suites
// switch the shared server's consumers, so the test holds them as they are while it runs.
TEST_F(RealTimeProfilerTest, AStartKeepsAnEditMadeWhileItStarted) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::PeerFileLock consumers(qvtest::MariaDbConsumersLockFile(), qvtest::PeerFileLock::kShared);
    ASSERT_TRUE(consumers.Held());
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        ListMain(mode);
        RealTimeSessionParams params;
        Register(kNewRealTimeSessionName, mode == 1 ? "23" : "24", 1, 0, "", params);
        ConnectionDetails edited;
        ASSERT_TRUE(Cfg().GetConnectionDetails("db1", edited));
        edited.notify_down_count = 7;
        edited.tags.SetAs("edited");
        ASSERT_EQ(Cfg().UpdateConnectionDetails(edited, "db1"), 1);
        RealTimeProfiler profiler;
        ASSERT_EQ(profiler.Start(params), 1) << LogText();
        ConnectionDetails listed;
        ASSERT_TRUE(Cfg().GetConnectionDetails("db1", listed));
        EXPECT_EQ(listed.notify_down_count, 7);
        EXPECT_STREQ(listed.tags.GetText(), "edited");
        m_server.rtSessions->RemoveSession(kNewRealTimeSessionName);
    }
}

TEST_F(RealTimeProfilerTest, AKilledConnectionIsReconnectedWithinTheTick) {
    QV_REQUIRE_PEER("mariadb");
    ListMain(1);
    RealTimeSessionParams params;
    Register(kNewRealTimeSessionName, "22", 1, 0, "", params);
    RealTimeProfiler profiler;
    ASSERT_EQ(profiler.Start(params), RealTimeProfiler::kProcessListMode) << LogText();
    Ticks(profiler, 0, 1);
    const unsigned long first = profiler.GetConnectionThreadId();
    auto admin = Admin();
    ASSERT_TRUE(admin->Run("KILL " + std::to_string(first)));
    ASSERT_TRUE(WaitFor([&] {
        return admin->Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                             std::to_string(first))[0] == "0";
    }));
    Ticks(profiler, 2, 2);
    EXPECT_NE(profiler.GetConnectionThreadId(), first);
    EXPECT_EQ(collecttest::Value(TempPath("22"), "SELECT COUNT(*) FROM profiler_timestamps"), "2");
}

TEST_F(RealTimeProfilerTest, AStoppedServerGetsAnUnreachableSampleUntilItIsBack) {
    qvtest::ThrowawayMariaDB server;
    const std::string problem = server.Start();
    if (!problem.empty()) {
        if (qvtest::InCI()) FAIL() << problem;
        GTEST_SKIP() << problem;
    }
    List(server.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword, 1);
    RealTimeSessionParams params;
    Register(kNewRealTimeSessionName, "23", 1, 0, "", params);
    RealTimeProfiler profiler;
    ASSERT_EQ(profiler.Start(params), RealTimeProfiler::kProcessListMode) << LogText();
    Ticks(profiler, 0, 1);
    server.Stop();
    g_now = kStart + 1;
    EXPECT_FALSE(profiler.RecordTick(2));
    const std::string path = TempPath("23");
    EXPECT_EQ(collecttest::Query(path, "SELECT COUNT(*), IFNULL(MIN(server_is_connected), 0) FROM timestamp_master"),
              (Rows{{"3", "0"}}));
    // The next tick tries the connection again.
    g_now = kStart + 2;
    EXPECT_FALSE(profiler.RecordTick(3));
    ASSERT_EQ(server.Restart(), "");
    Ticks(profiler, 5, 5);
    EXPECT_EQ(collecttest::Value(path, "SELECT COUNT(*) FROM profiler_timestamps"), "2");
    EXPECT_EQ(collecttest::Value(path, "SELECT server_is_connected FROM timestamp_master ORDER BY timestamp_id DESC "
                                       "LIMIT 1"),
              "1");
}

TEST_F(RealTimeProfilerTest, PerformanceSchemaModeSendsDigestsOnItsTicks) {
    QV_REQUIRE_PEER("mariadb");
    // The digest consumer stays on (as the peer starts it) while the profiler runs.
    qvtest::PeerFileLock consumers(qvtest::MariaDbConsumersLockFile(), qvtest::PeerFileLock::kShared);
    ASSERT_TRUE(consumers.Held());
    ListMain(2);
    auto admin = Admin();
    ASSERT_TRUE(admin->Run("CREATE DATABASE IF NOT EXISTS qv_rt"));
    const std::string table = "ps_t" + std::to_string(getpid());
    ASSERT_TRUE(admin->Run("CREATE TABLE IF NOT EXISTS qv_rt." + table + " (id INT PRIMARY KEY) ENGINE=InnoDB"));
    RealTimeSessionParams params;
    RealTimeSessionRef session = Register(kNewRealTimeSessionName, "31", 1, 0, "", params);
    RealTimeProfiler profiler;
    ASSERT_EQ(profiler.Start(params), 1) << LogText();
    EXPECT_EQ(m_server.rtSessions->GetRunningMode(), 2);
    Ticks(profiler, 0, 1);
    // Statements after the first digests, seen at tick 5.
    const int64_t seen = static_cast<int64_t>(time(nullptr));
    ASSERT_TRUE(WaitFor([&] { return static_cast<int64_t>(time(nullptr)) > seen; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(admin->Run("SELECT COUNT(*) FROM qv_rt." + table + " WHERE id > 7"));
    Ticks(profiler, 2, 60);
    for (int tick = 0; tick <= 60; ++tick) {
        SCOPED_TRACE(tick);
        const std::string text = Text(tick);
        EXPECT_EQ(text.find("SHOW OPEN TABLES;"), 0u);
        EXPECT_EQ(text.find("SHOW FULL PROCESSLIST"), std::string::npos);
        EXPECT_EQ(text.find("information_schema.PROCESSLIST"), std::string::npos);
        const bool digests = tick == 0 || tick == 5 || tick == 30 || tick == 60;
        EXPECT_EQ(text.find("events_statements_summary_by_digest") != std::string::npos, digests);
    }
    const std::string path = TempPath("31");
    EXPECT_NE(collecttest::Value(path, "SELECT COUNT(*) FROM query_master WHERE digest != ''"), "0");
    EXPECT_NE(collecttest::Value(path, "SELECT COUNT(*) FROM rt_starttime WHERE firstseen > 0"), "0");
    const std::string statement = "q.query LIKE 'SELECT COUNT ( * ) FROM `qv_rt` . `" + table + "`%'";
    const Rows sums = MemoryRows(*session, ("SELECT SUM(t.count) FROM temp_queries t JOIN query_master q ON q.id = "
                                            "t.id WHERE " + statement).c_str());
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_NE(sums[0][0], "<NULL>") << MemoryRows(*session, "SELECT q.query FROM temp_queries t JOIN query_master q "
                                                            "ON q.id = t.id").size();
    // The test statement's sums (other clients of the shared server come and go).
    const std::string digestSums = "SELECT t.id, t.db, t.count, t.querytime, t.firstseen, t.lastseen FROM temp_queries "
                                   "t JOIN query_master q ON q.id = t.id WHERE " + statement + " ORDER BY t.id, t.db";
    const char* kDigestSums = digestSums.c_str();
    const Rows live = MemoryRows(*session, kDigestSums);
    ASSERT_FALSE(live.empty());
    profiler.Close();

    // Opened again as a performance_schema file.
    RealTimeSessionParams load;
    RealTimeSessionRef opened = Register("s2", "33", 0, 0, path, load);
    RealTimeProfiler loader;
    loader.SetParameters(load);
    EXPECT_EQ(loader.LoadSession(), RealTimeProfiler::kPerformanceSchemaMode) << LogText();
    EXPECT_FALSE(MemoryRows(*opened, "SELECT id FROM temp_queries").empty());
    // The sums rebuilt from the file are the ones the recording kept.
    EXPECT_EQ(MemoryRows(*opened, kDigestSums), live);

    // A continued session: no status at tick 1, no digests at tick 5.
    RealTimeSessionParams more;
    Register("s1", "32", 1, 1, path, more);
    RealTimeProfiler again;
    ASSERT_EQ(again.Start(more), 1) << LogText();
    Ticks(again, 0, 5, kStart + 100);
    EXPECT_NE(Text(0).find("SHOW /*!50002 GLOBAL*/ STATUS"), std::string::npos);
    EXPECT_EQ(Text(1).find("SHOW /*!50002 GLOBAL*/ STATUS"), std::string::npos);
    EXPECT_EQ(Text(5).find("events_statements_summary_by_digest"), std::string::npos);
    again.Close();
    admin->Run("DROP TABLE IF EXISTS qv_rt." + table);
}

// The same statements over connections that close as soon as they ended, recorded in
// performance_schema mode (digests at ticks 0, 5 and every 30th): the recording holds the
// digests' growth from its first read to its stop, the read at the stop included, so every run
// is counted with the time the server measured. (Before, the runs after tick 5 of a recording
// shorter than 30 ticks were missing.)
TEST_F(RealTimeProfilerTest, PerformanceSchemaModeCountsEveryRunUpToTheStop) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::PeerFileLock consumers(qvtest::MariaDbConsumersLockFile(), qvtest::PeerFileLock::kShared);
    ASSERT_TRUE(consumers.Held());
    ListMain(2);
    sniftest::SleepRuns runs("rtps");
    RealTimeSessionParams params;
    RealTimeSessionRef session = Register(kNewRealTimeSessionName, "52", 1, 0, "", params);
    RealTimeProfiler profiler;
    ASSERT_EQ(profiler.Start(params), 1) << LogText();
    ASSERT_EQ(m_server.rtSessions->GetRunningMode(), 2);
    int tick = 0;
    ASSERT_TRUE(runs.Run(
        [&] {
            g_now = kStart + tick;
            EXPECT_TRUE(profiler.RecordTick(tick)) << LogText();
            ++tick;
        },
        true));
    ASSERT_LT(tick, 30);
    session->events[StopRecording].Signal();
    g_now = kStart + tick;
    ASSERT_TRUE(profiler.RecordFinalDigests(tick)) << LogText();
    struct Case {
        const char* name;
        double seconds;
        int count;
    };
    for (const Case& c : {Case{"qv_five", sniftest::SleepRuns::kLongSeconds, 5},
                          Case{"qv_three", sniftest::SleepRuns::kShortSeconds, 3}}) {
        SCOPED_TRACE(c.name);
        const Rows sums = MemoryRows(*session, ("SELECT SUM(t.count), TOTAL(t.querytime) FROM temp_queries t JOIN "
                                                "query_master q ON q.id = t.id WHERE q.query LIKE '%" +
                                                std::string(c.name) + "%'")
                                                   .c_str());
        ASSERT_EQ(sums.size(), 1u);
        ASSERT_NE(sums[0][0], "<NULL>");
        EXPECT_EQ(std::stoi(sums[0][0]), c.count);
        EXPECT_NEAR(std::stod(sums[0][1]), c.count * c.seconds, c.count * 0.5);
    }
    profiler.Close();
}

TEST_F(RealTimeProfilerTest, PerformanceSchemaOffAnswersTwo) {
    QV_REQUIRE_PEER("mariadb");
    const std::string port = qvtest::Peer("MARIADB_NOTLS_PORT");
    if (port.empty()) GTEST_SKIP() << "no instance without performance_schema";
    List(std::stoi(port), qvtest::Peer("MARIADB_NOTLS_USER"), qvtest::Peer("MARIADB_NOTLS_PASSWORD"), 2);
    // What one collection of that server left as its latest values.
    qxDictionary table(0, qxDictionary::DeleteEntry);
    table.Insert("Qorval.MySQL.GlobalVariable.performance_schema", new LastValue("OFF", "", 1));
    ASSERT_EQ(Cfg().SetLatestMetrics(m_server, table, 0), 1);
    RealTimeSessionParams params;
    Register(kNewRealTimeSessionName, "41", 1, 0, "", params);
    RealTimeProfiler profiler;
    EXPECT_EQ(profiler.Start(params), RealTimeProfiler::kPerformanceSchemaMode) << LogText();
    EXPECT_NE(m_server.rtSessions->GetRunningMode(), 2);
}

}  // namespace
