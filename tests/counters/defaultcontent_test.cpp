// The shipped content against real servers: a healthy primary and replica evaluate without a
// script error to "None" but for a documented few; provoked states give the named monitors their
// levels; host figures written into system.data give the host monitors theirs; the dashboards
// give one chart per listed chart; and a user file made against the first content version starts
// with this one.
#include <mysql.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "collect/snapshotmgr.h"
#include "service/configmgr.h"
#include "sniff/performanceschemasniffer.h"
#include "src/qxmysql.h"
#include "src/qxsqlite.h"
#include "tests/counters/content_fixture.h"
#include "tests/counters/counters_fixture.h"

namespace {

using contenttest::Level;
using contenttest::Levels;

// The query cache monitors' value on a server whose cache is off.
const char kCacheOff[] = "(n/a) \xE2\x80\x94 the query cache is off";

std::string Dump(const Levels& levels) {
    std::string out;
    for (const auto& entry : levels)
        out += entry.first + " " + entry.second.name + " = " + entry.second.value + " (" + entry.second.condition + ")\n";
    return out;
}

// Every record of a walk: one of the three conditions and a value.
void ExpectWellFormed(const Levels& levels) {
    for (const auto& entry : levels) {
        SCOPED_TRACE(entry.first + " " + entry.second.name);
        const std::string& c = entry.second.condition;
        EXPECT_TRUE(c == "Critical" || c == "Warning" || c == "None") << c;
        EXPECT_NE("", entry.second.value);
    }
}

// The records whose condition is not "None", but the host monitors (this machine's real load)
// and the warm-up ratios (a freshly started server's caches are cold; the notifier does not count
// them as alerting during the warm-up time).
std::set<std::string> Alerting(const Levels& levels) {
    std::set<std::string> out;
    for (const auto& entry : levels)
        if (entry.second.condition != "None" && entry.first.rfind("4:", 0) != 0 && !entry.second.warmUp)
            out.insert(entry.first);
    return out;
}

class ContentTest : public contenttest::ContentLab {
protected:
    // A client session on a lab server through the collector's account.
    static MYSQL* Session(const qvtest::ThrowawayMariaDB& db) {
        MYSQL* c = mysql_init(nullptr);
        if (!mysql_real_connect(c, "127.0.0.1", qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword,
                                nullptr, db.Port(), nullptr, 0)) {
            ADD_FAILURE() << mysql_error(c);
        }
        return c;
    }
    static std::string Status(const qvtest::ThrowawayMariaDB& db, const std::string& name) {
        return Column(db, "SHOW GLOBAL STATUS LIKE '" + name + "'", "Value");
    }
    // Waits until the server's uptime moved on by seconds from now, so that the next collection
    // has an uptime difference to divide by.
    // The status is asked only once the wall clock says the time is up (every status query makes
    // an internal temporary table, which the temporary-table monitor counts).
    static void NextSecond(const qvtest::ThrowawayMariaDB& db, long long seconds = 1) {
        const long long now = std::stoll("0" + Status(db, "Uptime"));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitFor([&] {
            return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(seconds * 1000 - 100) &&
                   std::stoll("0" + Status(db, "Uptime")) >= now + seconds;
        }));
    }
};

TEST_F(ContentTest, HealthyLabEvaluatesCleanlyToNoneButADocumentedFew) {
    QV_REQUIRE_PEER("ssh");
    StartLab(true);
    Collect(3);
    // The monitors that are not "None" on a healthy instance of the lab: MySQL uptime (just
    // started) and TLS available "No" (no certificates); local_infile (MariaDB's default ON) is a
    // hint shown for information. The host monitors reflect this machine's real load and are
    // checked for range only.
    const std::set<std::string> expected = {"1:2", "11:10"};
    for (const ConnectionDetails* server : {&m_server1, &m_server2}) {
        for (int mode : {0, 1, 6}) {
            SCOPED_TRACE(std::string(server->name.GetText()) + " mode " + std::to_string(mode));
            Levels levels = Evaluate(*server, mode);
            ASSERT_FALSE(levels.empty());
            ExpectWellFormed(levels);
            const std::set<std::string> alerting = Alerting(levels);
            if (mode == 0) {
                EXPECT_EQ(expected, alerting) << Dump(levels);
            }
            if (mode != 0) {
                EXPECT_TRUE(alerting.empty()) << Dump(levels);
            }
            if (mode == 1) {
                EXPECT_EQ(0u, levels.count("1:1")) << "the delta walk holds delta monitors only";
            }
            // The query cache is off by default: its monitors do not apply, and say why.
            if (mode == 1) {
                for (const char* key : {"7:1", "7:2"}) EXPECT_EQ(kCacheOff, At(levels, key).value) << key;
            }
            if (mode != 0) continue;
            EXPECT_EQ(kCacheOff, At(levels, "7:3").value);
            EXPECT_EQ("Yes", At(levels, "1:1").value);
            EXPECT_NE(std::string::npos, At(levels, "2:1").value.find_first_of("0123456789"))
                << "Connection usage calls the percentage function";
        }
    }
    Levels primary = Evaluate(m_server1, 0);
    Levels replica = Evaluate(m_server2, 0);
    // Replication monitors apply to the replica only, and say so elsewhere.
    for (const char* key : {"10:1", "10:2", "10:3", "10:4", "10:5", "10:6"})
        EXPECT_EQ("(n/a) \xE2\x80\x94 not a replica", At(primary, key).value) << key;
    EXPECT_EQ("Yes", At(replica, "10:1").value);
    EXPECT_EQ("Yes", At(replica, "10:2").value);
    EXPECT_EQ("0", At(replica, "10:3").value);
    EXPECT_EQ("0", At(replica, "10:4").value);
    EXPECT_EQ("Yes", At(replica, "10:6").value);
    // The error log is collected on the primary only; deadlock monitoring likewise.
    EXPECT_EQ("Yes", At(primary, "12:1").value);
    EXPECT_EQ("None", At(primary, "12:2").value);
    EXPECT_EQ("None", At(primary, "6:6").value);
    EXPECT_EQ("(n/a)", At(replica, "12:2").value);
    EXPECT_EQ("(n/a)", At(replica, "6:6").value);
    // Host figures of this machine: per cents within 0 to 100; none on the replica's record.
    EXPECT_EQ("Yes", At(primary, "1:3").value);
    Levels primaryDelta = Evaluate(m_server1, 1);
    for (const char* key : {"4:1", "4:2", "4:3", "4:4", "4:5", "4:6", "4:7", "4:8", "4:9"}) {
        const std::string& value = At(primaryDelta.count(key) ? primaryDelta : primary, key).value;
        ASSERT_NE("", value) << key;
        if (value == "(n/a)") continue;
        EXPECT_GE(std::stod(value), 0.0) << key;
        EXPECT_LE(std::stod(value), 100.0) << key;
    }
    EXPECT_NE("(n/a)", At(primary, "4:2").value);
    EXPECT_NE("(n/a)", At(primary, "4:10").value);
    for (int cid : {2, 4, 5, 6, 7, 8, 9, 10}) EXPECT_EQ("(n/a)", At(replica, "4:" + std::to_string(cid)).value) << cid;
    EXPECT_EQ("(n/a)", At(replica, "1:3").value);
}

TEST_F(ContentTest, DashboardsGiveEveryListedChart) {
    QV_REQUIRE_PEER("ssh");
    StartLab(false);
    Collect(2);
    CounterMgr* mgr = CounterMgr::GetInstance();
    qxString list;
    ASSERT_EQ(1, mgr->GetDashboardList(list, 0));
    EXPECT_NE(std::string::npos, std::string(list.GetText()).find("\"Overview:0\"")) << list.GetText();
    EXPECT_NE(std::string::npos, std::string(list.GetText()).find("\"Performance Metrics:0\"")) << list.GetText();
    ASSERT_NE(nullptr, mgr->GetGroup(24));
    qxString groupName;
    mgr->GetGroup(24)->GetName(groupName);
    EXPECT_STREQ("Dashboard System", groupName.GetText());
    const std::string before = LogText();
    for (const char* dashboard : {"Overview", "Performance Metrics"}) {
        for (int side : {0, 1}) {
            qxString charts;
            ASSERT_EQ(1, mgr->GetDashboardChartList(dashboard, side, charts));
            for (int mode : {0, 1}) {
                SCOPED_TRACE(std::string(dashboard) + " side " + std::to_string(side) + " mode " + std::to_string(mode));
                // The listed charts of the mode's kind (Current: ChartValue set).
                std::set<int> wanted;
                const int group = side ? 24 : 23;
                for (const std::string& id : {std::string(charts.GetText())}) {
                    size_t start = 0;
                    while (start <= id.size()) {
                        size_t comma = id.find(',', start);
                        int chart = atoi(id.substr(start, comma - start).c_str());
                        const bool current = !collecttest::Value(counterstest::ShippedDef(),
                                                                 "SELECT value FROM content WHERE group_id = " +
                                                                     std::to_string(group) + " AND counter_id = " +
                                                                     std::to_string(chart) + " AND property_id = 18")
                                                  .empty();
                        if (chart && current == (mode == 0)) wanted.insert(chart);
                        if (comma == std::string::npos) break;
                        start = comma + 1;
                    }
                }
                std::string errors;
                qxJSContext cx(m_runtime.get(), Report, &errors);
                ResolveParams params(&cx, m_server1, mode);
                ResolveMgr resolver(params);
                ASSERT_EQ(1, mgr->EvaluateDashboardCounters(&cx, side, mode, dashboard)) << errors;
                EXPECT_EQ("", errors);
                const char* array = side ? "_DASHBOARD_SYSTEM_COUNTERS" : "_DASHBOARD_MYSQL_COUNTERS";
                CountersArray pieces(&cx, cx.LookupProperty(cx.GetGlobalObject(), array));
                ASSERT_EQ(1, pieces.ConvertToJSONText(0, m_server1, 0, nullptr)) << pieces.GetError().GetText();
                Json::Value parsed;
                Json::Reader reader;
                ASSERT_TRUE(reader.parse(pieces.GetText().GetText(), parsed)) << pieces.GetText().GetText();
                std::set<int> got;
                for (const Json::Value& piece : parsed) {
                    got.insert(atoi(piece["C"].asString().c_str()));
                    ASSERT_TRUE(piece["SV"].isArray()) << piece.toStyledString();
                    Json::Value captions;
                    ASSERT_TRUE(reader.parse(piece["SeriesCaption"].isString() ? piece["SeriesCaption"].asString()
                                                                                : piece["SeriesCaption"].toStyledString(),
                                             captions))
                        << piece.toStyledString();
                    EXPECT_EQ(captions.size(), piece["SV"].size()) << piece.toStyledString();
                }
                EXPECT_EQ(wanted, got) << pieces.GetText().GetText();
            }
        }
    }
    EXPECT_EQ(std::string::npos, LogText().find("Missing counter details", before.size()));
}

TEST_F(ContentTest, ProvokedStatesOfThePrimary) {
    QV_REQUIRE_PEER("ssh");
    StartLab(false);
    Collect(1);
    // Anonymous and password-less broad accounts.
    ASSERT_TRUE(m_db1.Sql("CREATE USER ''@'localhost'; CREATE USER 'x'@'%';"));
    // A real deadlock from two sessions.
    ASSERT_TRUE(m_db1.Sql("CREATE DATABASE lab; CREATE TABLE lab.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;"
                          "INSERT INTO lab.t VALUES (1, 0), (2, 0);"));
    NextSecond(m_db1);
    Collect(1);
    NextSecond(m_db1);
    {
        MYSQL* a = Session(m_db1);
        MYSQL* b = Session(m_db1);
        ASSERT_EQ(0, mysql_query(a, "BEGIN")) << mysql_error(a);
        ASSERT_EQ(0, mysql_query(b, "BEGIN")) << mysql_error(b);
        ASSERT_EQ(0, mysql_query(a, "UPDATE lab.t SET v = 1 WHERE id = 1")) << mysql_error(a);
        ASSERT_EQ(0, mysql_query(b, "UPDATE lab.t SET v = 2 WHERE id = 2")) << mysql_error(b);
        std::atomic<int> first{-1};
        std::thread waiting([&] { first = mysql_query(a, "UPDATE lab.t SET v = 1 WHERE id = 2") ? mysql_errno(a) : 0; });
        // b's update closes the cycle once a waits for b's row.
        ASSERT_TRUE(WaitFor([this] { return Status(m_db1, "Innodb_row_lock_current_waits") == "1"; }));
        const int second = mysql_query(b, "UPDATE lab.t SET v = 2 WHERE id = 1") ? mysql_errno(b) : 0;
        waiting.join();
        EXPECT_TRUE(first == 1213 || second == 1213) << first << " " << second;
        mysql_query(a, "ROLLBACK");
        mysql_query(b, "ROLLBACK");
        mysql_close(a);
        mysql_close(b);
    }
    // 200 implicit temporary tables on disk in one interval.
    ASSERT_TRUE(m_db1.Sql([] {
        std::string many = "USE lab;";
        for (int i = 0; i < 200; ++i)
            many += "SELECT CAST(REPEAT('a', seq) AS CHAR(2000)) AS t FROM seq_1_to_20 GROUP BY t LIMIT 1 INTO @a;";
        return many;
    }()));
    // An error line in the error log.
    { std::ofstream(m_db1.Dir() + "/error.log", std::ios::app) << "2026-12-13 10:00:00 0 [ERROR] Lab <error> line\n"; }
    // One deadlock in an interval of 10 s is 6 per minute: above the warning level of 0 and
    // below the critical one of 10.
    NextSecond(m_db1, 10);
    Collect(1);

    Levels current = Evaluate(m_server1, 0);
    Levels delta = Evaluate(m_server1, 1);
    ExpectWellFormed(current);
    ExpectWellFormed(delta);
    struct Case {
        const char* key;
        int mode;
        const char* condition;
    } cases[] = {
        {"11:1", 0, "Critical"},  // Anonymous accounts
        {"11:4", 0, "Critical"},  // Accounts without password
        {"11:5", 0, "Warning"},   // Broad host accounts
        {"6:5", 1, "Warning"},    // Deadlocks
        {"6:6", 0, "Warning"},    // Latest deadlock
        {"9:1", 1, "Critical"},   // Temporary tables on disk
        {"12:2", 0, "Warning"},   // New error lines
    };
    for (const Case& c : cases) {
        const Level& level = At(c.mode ? delta : current, c.key);
        EXPECT_EQ(c.condition, level.condition) << c.key << " " << level.name << " = " << level.value;
    }
    EXPECT_NE(std::string::npos, At(current, "11:4").value.find("x@%")) << At(current, "11:4").value;
    EXPECT_NE(std::string::npos, At(current, "12:2").value.find("[ERROR] Lab &lt;error&gt; line"))
        << At(current, "12:2").value;

    // The server stops: the connection monitor says so, nothing else errs or alerts.
    m_db1.Stop();
    EXPECT_EQ(0, m_mysql1->Populate());
    for (int mode : {0, 1}) {
        Levels down = Evaluate(m_server1, mode);
        ExpectWellFormed(down);
        const std::set<std::string> alerting = Alerting(down);
        if (mode == 0) {
            EXPECT_EQ("No", At(down, "1:1").value);
            EXPECT_EQ(std::set<std::string>{"1:1"}, alerting) << Dump(down);
        } else {
            EXPECT_TRUE(alerting.empty()) << Dump(down);
        }
    }
}

// Slow queries per minute counts statements over long_query_time; at 0 every statement is slow by
// design (a full slow log) and the monitor does not apply, while a real slow statement still counts.
TEST_F(ContentTest, SlowQueriesFollowLongQueryTime) {
    StartLab(false);
    Collect(1);
    struct Case {
        const char* limit;
        const char* statement;
        const char* value;      // expected value, or "" for any number above 0
        const char* condition;
    } cases[] = {
        // the monitor says why it does not apply: an open alert of it ends, naming that
        {"0", "SELECT 1", "(n/a) \xE2\x80\x94 long_query_time is 0: every statement counts as slow", "None"},
        // many short slow statements: above the critical rate however long the loaded machine
        // takes between the two collections
        {"0.01", "SELECT SLEEP(0.02)", "", "Critical"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        ASSERT_TRUE(m_db1.Sql(std::string("SET GLOBAL long_query_time = ") + c.limit));
        NextSecond(m_db1);
        Collect(1);
        {
            MYSQL* session = Session(m_db1);  // a new session takes the global setting
            for (int i = 0; i < 100; ++i) {
                ASSERT_EQ(0, mysql_query(session, c.statement)) << mysql_error(session);
                if (MYSQL_RES* result = mysql_store_result(session)) mysql_free_result(result);
            }
            mysql_close(session);
        }
        NextSecond(m_db1);
        Collect(1);
        const Levels delta = Evaluate(m_server1, 1);
        const Level& level = At(delta, "3:2");
        if (*c.value)
            EXPECT_EQ(c.value, level.value);
        else
            EXPECT_GT(atof(level.value.c_str()), 0.0) << level.value;
        EXPECT_EQ(c.condition, level.condition) << level.value;
    }
}

// Peak connection usage reads the connections since the previous collection: a high-water mark
// from before the first collection does not count, a burst between two collections gives its
// level, and the monitor clears as soon as usage falls.
TEST_F(ContentTest, PeakConnectionUsageClearsWhenUsageFalls) {
    StartLab(false, {"--max-connections=20"});
    m_system1.reset();  // the host figures play no part here
    struct Step {
        const char* name;
        int sessions;  // monitoring-account sessions opened together and closed before the collection
        bool flush;
        const char* condition;
    } steps[] = {
        {"first collection after a burst to the limit", 19, false, "None"},
        {"FLUSH STATUS", 0, true, "None"},  // the mark falls to the connections open then
        {"a burst to the limit between two collections", 19, false, "Critical"},
        {"usage fell", 0, false, "None"},
    };
    auto connected = [&] {
        return std::atoi(Column(m_db1, "SHOW GLOBAL STATUS LIKE 'Threads_connected'", "Value").c_str());
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const int before = connected();
        std::vector<MYSQL*> sessions;
        for (int i = 0; i < step.sessions; ++i) sessions.push_back(Session(m_db1));
        for (MYSQL* c : sessions) mysql_close(c);
        // The server counts a closed session out once its thread has ended, which on a loaded
        // machine can come after the next collection.
        ASSERT_TRUE(WaitFor([&] { return connected() <= before; })) << connected() << " connected, " << before << " before";
        if (step.flush) {
            ASSERT_TRUE(m_db1.Sql("FLUSH STATUS"));
        }
        Collect(1);
        const Levels current = Evaluate(m_server1, 0);
        const Level& peak = At(current, "2:3");
        EXPECT_EQ(step.condition, peak.condition) << peak.value;
        EXPECT_EQ("None", At(current, "2:1").condition) << "the sessions were closed before the collection";
    }
}

// Full joins per minute of one interval in which a session of account runs statement count times
// (the monitoring account's own, or root's standing for an application); the global
// Select_full_join must move by at least count.
class FullJoinsTest : public ContentTest {
protected:
    // joins: how far Select_full_join must move at least (-1: not at all, the statement does none).
    Level FullJoinsAfter(bool monitoringAccount, const std::string& statement, int count, int joins) {
        NextSecond(m_db1);
        Collect(1);
        const long long before = std::stoll("0" + Status(m_db1, "Select_full_join"));
        if (monitoringAccount) {
            MYSQL* session = Session(m_db1);
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(0, mysql_query(session, statement.c_str())) << mysql_error(session);
                if (MYSQL_RES* result = mysql_store_result(session)) mysql_free_result(result);
            }
            mysql_close(session);
        } else {
            std::string many;
            for (int i = 0; i < count; ++i) many += statement + ";";
            EXPECT_TRUE(m_db1.Sql(many));
        }
        if (joins < 0)
            EXPECT_EQ(std::stoll("0" + Status(m_db1, "Select_full_join")), before);
        else
            EXPECT_GE(std::stoll("0" + Status(m_db1, "Select_full_join")), before + joins);
        NextSecond(m_db1);
        Collect(1);
        return At(Evaluate(m_server1, 1), "3:3");
    }
    static constexpr const char* kJoin = "SELECT COUNT(*) FROM lab.t a JOIN lab.t b ON a.v = b.v";
    static constexpr const char* kTable =
        "CREATE DATABASE lab; CREATE TABLE lab.t (v INT); INSERT INTO lab.t VALUES (1), (2), (3);";
};

// With performance_schema the monitoring account's own statements are left out; an application's
// are counted. The sniffer's digest statement does no full join at all (its own row is found by
// a subquery), so it leaves the server's figure where it was.
TEST_F(FullJoinsTest, TheMonitoringAccountsOwnAreLeftOut) {
    StartLab(false);
    m_system1.reset();
    ASSERT_TRUE(m_db1.Sql(kTable));
    qxString digests;
    PerformanceSchemaSniffer::BuildDigestStatement(0, digests);
    struct Case {
        const char* name;
        bool monitoringAccount;
        std::string statement;
        int count;
        int joins;          // the server's full joins it makes at least (-1: none)
        const char* value;  // expected value, or "" for any number above 0
        const char* condition;
    } cases[] = {
        {"the sniffer's digest statement", true, digests.GetText(), 20, -1, "0", "None"},
        {"full joins of the monitoring account", true, kJoin, 500, 500, "0", "None"},
        // many: above the critical rate however long the loaded machine takes between collections
        {"full joins of an application", false, kJoin, 2000, 2000, "", "Critical"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Level level = FullJoinsAfter(c.monitoringAccount, c.statement, c.count, c.joins);
        if (*c.value)
            EXPECT_EQ(c.value, level.value);
        else
            EXPECT_GT(atof(level.value.c_str()), 0.0) << level.value;
        EXPECT_EQ(c.condition, level.condition) << level.value;
    }
}

// Without performance_schema nothing tells the statements apart: every full join counts.
TEST_F(FullJoinsTest, WithoutPerformanceSchemaEveryFullJoinCounts) {
    StartLab(false, {"--performance-schema=OFF"});
    m_system1.reset();
    ASSERT_TRUE(m_db1.Sql(kTable));
    const Level level = FullJoinsAfter(true, kJoin, 2000, 2000);
    EXPECT_GT(atof(level.value.c_str()), 0.0) << level.value;
    EXPECT_EQ("Critical", level.condition) << level.value;
}

TEST_F(ContentTest, ProvokedStatesOfTheReplica) {
    StartLab(true);
    m_system1.reset();  // the host figures play no part here
    ASSERT_TRUE(m_db1.Sql("CREATE DATABASE lab; CREATE TABLE lab.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;"));
    Collect(1);

    // The SQL thread stopped, then started again.
    ASSERT_TRUE(m_db2.Sql("STOP SLAVE SQL_THREAD"));
    ASSERT_TRUE(WaitFor([this] { return ReplicaField("Slave_SQL_Running") == "No"; }));
    Collect(1);
    EXPECT_EQ("Critical", At(Evaluate(m_server2, 0), "10:2").condition);
    ASSERT_TRUE(m_db2.Sql("START SLAVE SQL_THREAD"));
    ASSERT_TRUE(WaitFor([this] { return ReplicaField("Slave_SQL_Running") == "Yes"; }));
    Collect(1);
    EXPECT_EQ("None", At(Evaluate(m_server2, 0), "10:2").condition);

    // A delayed replica behind writes made 100 s ago.
    ASSERT_TRUE(m_db2.Sql("STOP SLAVE; CHANGE MASTER TO MASTER_DELAY=120; START SLAVE;"));
    ASSERT_TRUE(m_db1.Sql("SET TIMESTAMP = UNIX_TIMESTAMP() - 100; INSERT INTO lab.t VALUES (1, 1);"));
    ASSERT_TRUE(WaitFor([this] {
        const std::string lag = ReplicaField("Seconds_Behind_Master");
        return lag != "NULL" && lag != "" && std::stoll(lag) >= 60;
    })) << ReplicaStatus();
    Collect(1);
    Levels lagging = Evaluate(m_server2, 0);
    EXPECT_EQ("Warning", At(lagging, "10:3").condition) << At(lagging, "10:3").value;

    // The monitoring account loses the right to read the replica status.
    ASSERT_TRUE(m_db2.Sql(std::string("REVOKE SLAVE MONITOR, SUPER, BINLOG MONITOR ON *.* FROM '") +
                          qvtest::ThrowawayMariaDB::kUser + "'@'127.0.0.1'"));
    m_mysql2 = std::make_unique<PopulateMySQL>(m_server2);  // a new session sees the new rights
    ASSERT_EQ(1, m_mysql2->CreateConfigTables(&m_stop)) << LogText();
    EXPECT_EQ(1, m_mysql2->Populate()) << LogText();
    Levels refused = Evaluate(m_server2, 0);
    ExpectWellFormed(refused);
    EXPECT_EQ("Warning", At(refused, "10:6").condition) << Dump(refused);
    for (const char* key : {"10:1", "10:2", "10:3", "10:4", "10:5"}) EXPECT_EQ("(n/a)", At(refused, key).value) << key;
}

TEST_F(ContentTest, QueryCacheInUseGivesNumbers) {
    QV_REQUIRE_PEER("ssh");
    StartLab(false, {"--query-cache-type=1", "--query-cache-size=16M"});
    ASSERT_TRUE(m_db1.Sql("CREATE DATABASE lab; CREATE TABLE lab.t (id INT PRIMARY KEY) ENGINE=InnoDB;"
                          "INSERT INTO lab.t VALUES (1);"));
    Collect(1);
    NextSecond(m_db1);
    MYSQL* c = Session(m_db1);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(0, mysql_query(c, "SELECT id FROM lab.t WHERE id = 1")) << mysql_error(c);
        mysql_free_result(mysql_store_result(c));
    }
    mysql_close(c);
    Collect(1);
    Levels delta = Evaluate(m_server1, 1);
    ExpectWellFormed(delta);
    const Level& hits = At(delta, "7:1");
    ASSERT_NE("(n/a)", hits.value);
    EXPECT_GT(std::stod(hits.value), 90.0) << "199 of the 200 selects answered from the cache";
    EXPECT_EQ("None", hits.condition);
    EXPECT_NE("(n/a)", At(delta, "7:2").value);
}

// ------------------------------------------------------------------------------------------------
// Host figures written into system.data through the snapshot store.

class FixtureStore : public SnapshotMgr {
public:
    int CreateConfigTables(qxEvent*) override { return 1; }
    int Populate() override { return 1; }
};

using Figures = std::vector<std::pair<const char*, const char*>>;

class HostContentTest : public contenttest::ContentLab {
protected:
    // Two cycles of system.data: the counters of the CPU and I/O grow by the second's values.
    void Write(const ConnectionDetails& server, const Figures& first, const Figures& second) {
        const std::string path = std::string(server.directoryPath.GetText()) + "/system.data";
        FixtureStore store;
        long long now = time(nullptr) - 20;
        for (const Figures* figures : {&first, &second}) {
            ASSERT_TRUE(store.OpenSnapshotDB(qxString(path.c_str())) && store.CreateTables());
            ASSERT_TRUE(store.HandleTransaction(SnapshotMgr::kBegin));
            qxString stamp, start, up;
            stamp.Sprintf("%lld", now);
            start.Sprintf("%lld", now - 100000);
            up.Sprintf("%lld", (figures == &first ? 100000000LL : 100010000LL));
            ASSERT_TRUE(store.AddTimestamp(stamp, &start, &up));
            for (const auto& figure : *figures) ASSERT_TRUE(store.InsertSnapshot(figure.first, figure.second, 1));
            ASSERT_TRUE(store.HandleTransaction(SnapshotMgr::kEnd));
            store.CloseSnapshotDB();
            now += 10;
        }
    }
};

TEST_F(HostContentTest, HostFiguresGiveTheirLevels) {
    const Figures base = {
        {"Qorval.System.General.uptime", "100000000"}, {"Qorval.System.Cpu.sys_cpu_user", "1000"},
        {"Qorval.System.Cpu.sys_cpu_nice", "0"},       {"Qorval.System.Cpu.sys_cpu_system", "1000"},
        {"Qorval.System.Cpu.sys_cpu_idle", "8000"},    {"Qorval.System.Cpu.sys_cpu_iowait", "0"},
        {"Qorval.System.Cpu.sys_cpu_hi", "0"},         {"Qorval.System.Cpu.sys_cpu_si", "0"},
        {"Qorval.System.Cpu.sys_cpu_count", "4"},      {"Qorval.System.Io.blocks_in", "5000"},
        {"Qorval.System.Io.blocks_out", "5000"},
    };
    struct Case {
        const char* name;
        Figures second;                                        // figures of the newest cycle
        std::vector<std::pair<const char*, const char*>> want;  // monitor, condition
    } cases[] = {
        {"healthy",
         {{"Qorval.System.Cpu.sys_cpu_user", "1020"}, {"Qorval.System.Cpu.sys_cpu_idle", "8080"},
          {"Qorval.System.Mem.sys_mem_total", "1000000"}, {"Qorval.System.Mem.sys_mem_available", "600000"},
          {"Qorval.System.Swp.sys_swp_total", "1000"}, {"Qorval.System.Swp.sys_swp_free", "1000"},
          {"Qorval.System.Disk.sys_disk_freepercent_mysql", "70"}, {"Qorval.System.LoadAvg.last_5_min", "1"}},
         {{"4:1", "None"}, {"4:2", "None"}, {"4:4", "None"}, {"4:6", "None"}, {"4:10", "None"}}},
        {"exhausted",
         {{"Qorval.System.Cpu.sys_cpu_user", "1096"}, {"Qorval.System.Cpu.sys_cpu_idle", "8004"},
          {"Qorval.System.Mem.sys_mem_total", "1000000"}, {"Qorval.System.Mem.sys_mem_available", "30000"},
          {"Qorval.System.Swp.sys_swp_total", "1000"}, {"Qorval.System.Swp.sys_swp_free", "400"},
          {"Qorval.System.Disk.sys_disk_freepercent_mysql", "5"}, {"Qorval.System.LoadAvg.last_5_min", "16"}},
         {{"4:1", "Critical"}, {"4:2", "Critical"}, {"4:4", "Critical"}, {"4:6", "Critical"}, {"4:10", "Critical"}}},
        {"strained",
         {{"Qorval.System.Cpu.sys_cpu_user", "1085"}, {"Qorval.System.Cpu.sys_cpu_idle", "8015"},
          {"Qorval.System.Mem.sys_mem_total", "1000000"}, {"Qorval.System.Mem.sys_mem_free", "40000"},
          {"Qorval.System.Mem.sys_mem_buffers", "20000"}, {"Qorval.System.Mem.sys_mem_cached", "20000"},
          {"Qorval.System.Swp.sys_swp_total", "1000"}, {"Qorval.System.Swp.sys_swp_free", "700"},
          {"Qorval.System.Disk.sys_disk_freepercent_mysql", "15"}, {"Qorval.System.LoadAvg.last_5_min", "8"}},
         {{"4:1", "Warning"}, {"4:2", "Warning"}, {"4:4", "Warning"}, {"4:6", "Warning"}, {"4:10", "Warning"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionDetails server;
        const std::string id = "000" + std::to_string(++n);
        AddServer(id, c.name, [](ConnectionDetails& r) {
            Direct(r, 1, "nobody", "none");
            r.server_os.SetAs("linux");
            r.is_sshneeded = 1;
        }, server);
        Figures second = base;
        for (auto& figure : second)
            for (const auto& change : c.second)
                if (strcmp(figure.first, change.first) == 0) figure.second = change.second;
        for (const auto& change : c.second) {
            bool held = false;
            for (const auto& figure : base) held |= strcmp(figure.first, change.first) == 0;
            if (!held) second.push_back(change);
        }
        for (auto& figure : second)
            if (strcmp(figure.first, "Qorval.System.General.uptime") == 0) figure.second = "100010000";
        Write(server, base, second);
        Levels current = Evaluate(server, 0);
        Levels delta = Evaluate(server, 1);
        ExpectWellFormed(current);
        for (const auto& want : c.want) {
            const bool isDelta = strcmp(want.first, "4:1") == 0;
            const Level& level = At(isDelta ? delta : current, want.first);
            EXPECT_EQ(want.second, level.condition) << want.first << " " << level.name << " = " << level.value;
        }
    }

    // Without host monitoring every host monitor reads "(n/a)" and "None", without an error.
    ConnectionDetails plain;
    AddServer("0009", "no host", [](ConnectionDetails& r) {
        Direct(r, 1, "nobody", "none");
        r.is_sshneeded = 0;
    }, plain);
    for (int mode : {0, 1}) {
        Levels levels = Evaluate(plain, mode);
        ExpectWellFormed(levels);
        for (const auto& entry : levels) {
            if (entry.first.rfind("4:", 0) != 0 && entry.first != "1:3") continue;
            EXPECT_EQ("(n/a)", entry.second.value) << entry.first;
            EXPECT_EQ("None", entry.second.condition) << entry.first;
        }
    }
}

}  // namespace

namespace {

// A user file made against the first content version starts with this one: its copy of a counter
// this version changed is conflicted (the shipped counter is loaded), its copy of a counter this
// version keeps stays, and the new counters are there.
class UpgradeTest : public counterstest::CountersTest {};

TEST_F(UpgradeTest, UserCopiesOfTheFirstContentVersion) {
    using counterstest::Exec;
    using counterstest::Query;
    const std::string shipped = counterstest::ShippedDef();
    // The first version of "CPU usage" (4:1), as it was shipped: the properties its digest covers.
    const std::string v1 = (m_dir / "v1.def").string();
    std::string schema;
    for (const char* const* sql = CounterMgr::TableStatements(); *sql; ++sql)
        schema += std::string(std::string(*sql).find("pristine_db") != std::string::npos ? CounterMgr::kPropertyTable
                                                                                        : *sql) + ";";
    Exec(v1, schema + "ATTACH '" + shipped + "' AS s; INSERT INTO property_master SELECT * FROM s.property_master;"
                      "INSERT INTO group_master SELECT * FROM s.group_master WHERE group_id = 4;"
                      "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name, enabled) "
                      "VALUES (1, 4, 1000, 'CPU usage', 1);"
                      "INSERT INTO content VALUES (4, 1, 1, 'Busy CPU time in per cent between the last two collections.'),"
                      "(4, 1, 2, 'QvValue(function () {\n    return QvCpuBusy(Qorval.System.Cpu.sys_cpu_user, "
                      "Qorval.System.Cpu.sys_cpu_nice, Qorval.System.Cpu.sys_cpu_system,\n                     "
                      "Qorval.System.Cpu.sys_cpu_idle, Qorval.System.Cpu.sys_cpu_iowait, Qorval.System.Cpu.sys_cpu_hi,\n"
                      "                     Qorval.System.Cpu.sys_cpu_si);\n  })'),"
                      "(4, 1, 4, '\"80\"'), (4, 1, 5, '\"95\"'), (4, 1, 6, 'QvAlertAbove'),"
                      "(4, 1, 7, 'Yes'), (4, 1, 8, 'System'), (4, 1, 9, 'Qorval.MySQL.GlobalStatus.Uptime');");
    std::string v1Digest;
    {
        qxSQLite db;
        ASSERT_TRUE(db.Open(v1.c_str(), 1, 10000));
        sqlite3_stmt* seed = nullptr;
        qxString md5;
        ASSERT_EQ(1, CounterMgr::ComputeCounterDigest(db, &seed, 4, 1, md5));
        db.Finalize(&seed);
        v1Digest = md5.GetText();
    }
    ASSERT_NE(v1Digest, counterstest::Value(shipped, "SELECT md5 FROM counter_master WHERE group_id = 4 AND counter_id = 1"));

    // The user's file: edited copies of 4:1 (made from the first version) and of 1:1 (unchanged
    // since), written by a program of the first content version.
    Start();
    CounterMgr::DestroyInstance();
    Exec(m_user, "ATTACH '" + shipped + "' AS s;"
                 "INSERT INTO group_master SELECT * FROM s.group_master WHERE group_id IN (1, 4);"
                 "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name, enabled, md5) VALUES "
                 "(1, 4, 1000, 'CPU usage', 1, '" + v1Digest + "'),"
                 "(1, 1, 1000, 'Connection', 1, (SELECT md5 FROM s.counter_master WHERE group_id = 1 AND counter_id = 1));"
                 "INSERT INTO content SELECT group_id, counter_id, property_id, value FROM s.content "
                 "WHERE group_id = 1 AND counter_id = 1;"
                 "UPDATE content SET value = 'No' WHERE group_id = 1 AND counter_id = 1 AND property_id = 7;"
                 "DELETE FROM app_version; INSERT INTO app_version VALUES (8, 9, 6, 9);");
    Exec(m_user, "ATTACH '" + v1 + "' AS v; INSERT INTO content SELECT group_id, counter_id, property_id, value FROM "
                 "v.content WHERE group_id = 4 AND counter_id = 1;"
                 "UPDATE content SET value = '\"70\"' WHERE group_id = 4 AND counter_id = 1 AND property_id = 4;");

    CounterMgr* mgr = Start();
    EXPECT_EQ((counterstest::Rows{{"4", "1"}}),
              Query(m_user, "SELECT group_id, counter_id FROM counter_master WHERE conflicted = 1"));
    auto property = [mgr](int group, int counter, const char* name) {
        CounterGroup* g = mgr->GetGroup(group);
        Counter* c = g ? g->FindCounter(counter) : nullptr;
        qxString value("(none)");
        if (c) c->GetPropertyValue(name, value);
        return std::string(value.GetText());
    };
    EXPECT_EQ("\"80\"", property(4, 1, "Warning")) << "the shipped counter while the copy is conflicted";
    EXPECT_NE(std::string::npos, property(4, 1, "Uptime").find("Qorval.System.General.uptime"));
    EXPECT_EQ("No", property(1, 1, "MailAlert")) << "the user's copy of an unchanged counter";
    for (int group : {6, 7, 8, 9, 10, 11, 12}) EXPECT_NE(nullptr, mgr->GetGroup(group)) << group;
    EXPECT_EQ(1, mgr->IsDashboardExists("Performance Metrics"));
}

// A user copy made from the second content version of a counter the third version changed
// ("Local infile enabled": a Warning on "ON" with a daily reminder, now informational) is
// conflicted at the upgrade and the shipped counter is loaded until the user resolves it.
TEST_F(UpgradeTest, UserCopiesOfTheSecondContentVersion) {
    using counterstest::Exec;
    using counterstest::Query;
    const std::string shipped = counterstest::ShippedDef();
    const std::string v2 = (m_dir / "v2.def").string();
    std::string schema;
    for (const char* const* sql = CounterMgr::TableStatements(); *sql; ++sql)
        schema += std::string(std::string(*sql).find("pristine_db") != std::string::npos ? CounterMgr::kPropertyTable
                                                                                        : *sql) + ";";
    auto id = [](const char* property) {
        return "(SELECT property_id FROM property_master WHERE property_name = '" + std::string(property) + "')";
    };
    Exec(v2, schema + "ATTACH '" + shipped + "' AS s; INSERT INTO property_master SELECT * FROM s.property_master;"
                      "INSERT INTO group_master SELECT * FROM s.group_master WHERE group_id = 11;"
                      "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name, enabled) "
                      "VALUES (11, 11, 11000, 'Local infile enabled', 1);"
                      "INSERT INTO content SELECT group_id, counter_id, property_id, value FROM s.content "
                      "WHERE group_id = 11 AND counter_id = 11;"
                      "DELETE FROM content WHERE property_id IN (" + id("AlertCondition") + ", " + id("MailAlert") +
                      ", " + id("DocText") + ");"
                      "INSERT INTO content VALUES (11, 11, " + id("DocText") +
                      ", 'Whether LOAD DATA LOCAL INFILE is allowed (local_infile \"ON\").'),"
                      "(11, 11, " + id("Warning") + ", '\"ON\"'), (11, 11, " + id("AlertCondition") +
                      ", 'QvAlertEquals'), (11, 11, " + id("ReminderIntervalOverride") + ", '288'),"
                      "(11, 11, " + id("MailAlert") + ", 'Yes');");
    std::string v2Digest;
    {
        qxSQLite db;
        ASSERT_TRUE(db.Open(v2.c_str(), 1, 10000));
        sqlite3_stmt* seed = nullptr;
        qxString md5;
        ASSERT_EQ(1, CounterMgr::ComputeCounterDigest(db, &seed, 11, 11, md5));
        db.Finalize(&seed);
        v2Digest = md5.GetText();
    }
    ASSERT_NE(v2Digest,
              counterstest::Value(shipped, "SELECT md5 FROM counter_master WHERE group_id = 11 AND counter_id = 11"));

    // The user's edited copy (a weekly reminder instead of the daily one), written by a program
    // of the second content version.
    Start();
    CounterMgr::DestroyInstance();
    Exec(m_user, "ATTACH '" + shipped + "' AS s;"
                 "INSERT INTO group_master SELECT * FROM s.group_master WHERE group_id = 11;"
                 "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name, enabled, md5) VALUES "
                 "(11, 11, 11000, 'Local infile enabled', 1, '" + v2Digest + "');"
                 "DELETE FROM app_version; INSERT INTO app_version VALUES (8, 9, 6, 9);");
    Exec(m_user, "ATTACH '" + v2 + "' AS v; INSERT INTO content SELECT group_id, counter_id, property_id, value FROM "
                 "v.content WHERE group_id = 11 AND counter_id = 11;"
                 "UPDATE content SET value = '2016' WHERE group_id = 11 AND counter_id = 11 AND property_id = " +
                 id("ReminderIntervalOverride") + ";");

    CounterMgr* mgr = Start();
    EXPECT_EQ((counterstest::Rows{{"11", "11"}}),
              Query(m_user, "SELECT group_id, counter_id FROM counter_master WHERE conflicted = 1"));
    CounterGroup* group = mgr->GetGroup(11);
    Counter* counter = group ? group->FindCounter(11) : nullptr;
    ASSERT_NE(nullptr, counter);
    qxString condition, mail;
    counter->GetPropertyValue("AlertCondition", condition);
    counter->GetPropertyValue("MailAlert", mail);
    EXPECT_STREQ("QvAlertNone", condition.GetText()) << "the shipped counter while the copy is conflicted";
    EXPECT_STREQ("No", mail.GetText());
}

// User copies made from the third content version of the counters the fourth changed ("Peak
// connection usage" read the all-time high-water mark, "Full joins per minute" counted the
// monitoring account's own full joins too, "TLS unavailable" showed have_ssl as it stands) are
// conflicted at the upgrade, and the shipped counters are loaded until the user resolves them.
TEST_F(UpgradeTest, UserCopiesOfTheThirdContentVersion) {
    using counterstest::Exec;
    using counterstest::Query;
    const std::string shipped = counterstest::ShippedDef();
    struct Case {
        int group, counter;
        const char* name;
        const char* value;  // the third version's Value
        const char* reads;  // a leaf only the shipped Value reads
    } cases[] = {
        {2, 3, "Peak connection usage",
         "QvValue(function () {\n    return QvPct(Qorval.MySQL.GlobalStatus.Max_used_connections, "
         "Qorval.MySQL.GlobalVariables.max_connections);\n  })",
         "Qorval_peak_connections"},
        {3, 3, "Full joins per minute",
         "QvValue(function () {\n    return QvRatePerMinute(Qorval.MySQL.GlobalStatus.Select_full_join, "
         "Qorval.MySQL.GlobalStatus.Uptime);\n  })",
         "Qorval_own_select_full_join"},
        {11, 10, "TLS unavailable", "QvValue(function () {\n    return Qorval.MySQL.GlobalVariables.have_ssl;\n  })",
         "toUpperCase"},
    };
    auto id = [](const char* property) {
        return "(SELECT property_id FROM property_master WHERE property_name = '" + std::string(property) + "')";
    };
    auto where = [](const Case& c) {
        return " WHERE group_id = " + std::to_string(c.group) + " AND counter_id = " + std::to_string(c.counter);
    };
    const std::string v3 = (m_dir / "v3.def").string();
    std::string fill;
    for (const char* const* sql = CounterMgr::TableStatements(); *sql; ++sql)
        fill += std::string(std::string(*sql).find("pristine_db") != std::string::npos ? CounterMgr::kPropertyTable
                                                                                      : *sql) + ";";
    fill += "ATTACH '" + shipped + "' AS s; INSERT INTO property_master SELECT * FROM s.property_master;"
            "INSERT INTO group_master SELECT * FROM s.group_master WHERE group_id IN (2, 3, 11);";
    for (const Case& c : cases)
        fill += "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name, enabled) VALUES (" +
                std::to_string(c.counter) + ", " + std::to_string(c.group) + ", 3000, '" + c.name + "', 1);"
                "INSERT INTO content SELECT group_id, counter_id, property_id, value FROM s.content" + where(c) + ";"
                "UPDATE content SET value = '" + c.value + "'" + where(c) + " AND property_id = " + id("Value") + ";";
    Exec(v3, fill);
    std::vector<std::string> digests;
    {
        qxSQLite db;
        ASSERT_TRUE(db.Open(v3.c_str(), 1, 10000));
        sqlite3_stmt* seed = nullptr;
        for (const Case& c : cases) {
            qxString md5;
            ASSERT_EQ(1, CounterMgr::ComputeCounterDigest(db, &seed, c.group, c.counter, md5));
            digests.push_back(md5.GetText());
            ASSERT_NE(digests.back(), counterstest::Value(shipped, "SELECT md5 FROM counter_master" + where(c))) << c.name;
        }
        db.Finalize(&seed);
    }

    // The user's edited copies (a lower warning level), written by a program of the third version.
    Start();
    CounterMgr::DestroyInstance();
    std::string user = "ATTACH '" + shipped + "' AS s;"
                       "INSERT INTO group_master SELECT * FROM s.group_master WHERE group_id IN (2, 3, 11);"
                       "DELETE FROM app_version; INSERT INTO app_version VALUES (8, 9, 6, 9);";
    for (size_t i = 0; i < digests.size(); ++i)
        user += "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name, enabled, md5) VALUES (" +
                std::to_string(cases[i].counter) + ", " + std::to_string(cases[i].group) + ", 3000, '" +
                cases[i].name + "', 1, '" + digests[i] + "');";
    Exec(m_user, user);
    Exec(m_user, "ATTACH '" + v3 + "' AS v; INSERT INTO content SELECT group_id, counter_id, property_id, value FROM "
                 "v.content; UPDATE content SET value = '\"50\"' WHERE property_id = " + id("Warning") + ";");

    CounterMgr* mgr = Start();
    EXPECT_EQ((counterstest::Rows{{"2", "3"}, {"3", "3"}, {"11", "10"}}),
              Query(m_user, "SELECT group_id, counter_id FROM counter_master WHERE conflicted = 1 "
                            "ORDER BY group_id, counter_id"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CounterGroup* group = mgr->GetGroup(c.group);
        Counter* counter = group ? group->FindCounter(c.counter) : nullptr;
        ASSERT_NE(nullptr, counter);
        qxString value, warning;
        counter->GetPropertyValue("Value", value);
        counter->GetPropertyValue("Warning", warning);
        EXPECT_NE(std::string::npos, std::string(value.GetText()).find(c.reads)) << value.GetText();
        EXPECT_STRNE("\"50\"", warning.GetText()) << "the shipped counter while the copy is conflicted";
    }
}

}  // namespace

namespace {

std::atomic<int64_t> s_sessionClock{0};
int64_t SessionClock() { return s_sessionClock.load(); }

// A profiler-style session file filled from db1 (five samples 1 s apart) gives the realtime series
// 1, 2, 3 and 5 of its newest sample, each with its counter id, uptime and numeric values.
TEST_F(ContentTest, RealtimeSeriesOfASessionFile) {
    QV_REQUIRE_PEER("ssh");
    StartLab(false);
    const std::string session = m_root + "/rt_1.data";
    qxSQLiteDB database;
    ASSERT_EQ(1, OpenSQLiteDB(session.c_str(), database, g_MainLog, 0, nullptr, "rt"));
    {
        qxSQLite handle(database, "rt");
        ASSERT_EQ(1, ConfigMgr::CreateSnapshotTables(handle, 0));
    }
    const int64_t base = 1765000100;
    // Rows read from an InnoDB table in every sample: this server version stores no Innodb_rows_*
    // figures, so the InnoDB rows series reads them through its fallback and is not flat 0.
    ASSERT_TRUE(m_db1.Sql("CREATE DATABASE rt; CREATE TABLE rt.t (id INT PRIMARY KEY) ENGINE=InnoDB;"
                          "USE rt; INSERT INTO rt.t SELECT seq FROM seq_1_to_500;"));
    ASSERT_EQ("", Status(m_db1, "Innodb_rows_read")) << "a server that stores the InnoDB row figures";
    PopulateMySQL::SetClockForTest(SessionClock);
    {
        PopulateMySQL collector(m_server1);
        collector.AttachDatabase(database, 1);
        qxMysql mysql(nullptr, "rt", 0);
        ASSERT_EQ(1, mysql.Connect(m_server1.mysql));
        for (int i = 0; i < 6; ++i) {  // the first only fills the last values
            s_sessionClock.store(base + i);
            NextSecond(m_db1);  // the server's own uptime moves on with the samples
            ASSERT_TRUE(mysql.Query("SELECT COUNT(*) FROM rt.t WHERE id > 0"));
            mysql.StoreResult();
            mysql.FreeResult();
            ASSERT_TRUE(mysql.Query("SHOW GLOBAL STATUS"));
            MYSQL_RES* status = mysql.StoreResult();
            ASSERT_NE(nullptr, status);
            ASSERT_EQ(1, collector.CollectStatusWithConnection(status, 0));
            mysql.FreeResult();
        }
    }
    PopulateMySQL::SetClockForTest(nullptr);
    auto samples = collecttest::Query(session, "SELECT timestamp_id, server_timestamp FROM timestamp_master "
                                               "ORDER BY timestamp_id");
    ASSERT_EQ(5u, samples.size());

    CounterMgr* mgr = CounterMgr::GetInstance();
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    mgr->ExtractRealtimeCounterVariables(variables);
    variables.Insert("Qorval.MySQL.Custom.Available", new qxDictionary(0, qxDictionary::DeleteEntry));
    {
        ResolveParams params;
        params.server = &m_server1;
        params.mode = kResolveDelta;
        params.source = kResolveSourceGiven;
        params.givenDb = &database;
        params.atTime = base - 1;
        ResolveMgr resolver(params);
        resolver.GetMetricValuesForCounterInTimstampRange(&variables, 0, 5, nullptr, nullptr, 0);
    }
    std::string errors;
    qxJSContext cx(m_runtime.get(), Report, &errors);
    ResolveParams params(&cx, m_server1, kResolveDelta);
    params.source = kResolveSourceGiven;
    params.givenDb = &database;
    params.variables = &variables;
    params.sampleId = std::stoi(samples.back()[0]);
    ResolveMgr resolver(params);
    ASSERT_EQ(1, mgr->EvaluateRealtimeCounters(&cx)) << errors;
    EXPECT_EQ("", errors);
    CountersArray points(&cx, cx.LookupProperty(cx.GetGlobalObject(), "_REALTIME_COUNTERS"));
    std::set<int> series;
    for (int i = 0; i < points.GetLength(); ++i) {
        qxString piece;
        ASSERT_TRUE(points.AppendCounterJSON(i, std::stoll(samples.back()[1]), 0, 1, 0, 1, &piece, 0))
            << points.GetError().GetText();
        Json::Value parsed;
        Json::Reader reader;
        const std::string text = std::string(piece.GetText()) + "}";
        ASSERT_TRUE(reader.parse(text, parsed) || reader.parse(piece.GetText(), parsed)) << piece.GetText();
        const int counter = atoi(parsed["C"].asString().c_str());
        series.insert(counter);
        if (counter == 3 && parsed["SV"].isArray() && parsed["SV"].size() > 0) {
            const Json::Value& first = parsed["SV"][0];
            const std::string read = first.isString() ? first.asString() : first.toStyledString();
            EXPECT_GT(atof(read.c_str()), 0.0) << "InnoDB rows read per second: " << piece.GetText();
        }
        EXPECT_NE("", parsed["U"].asString()) << piece.GetText();
        ASSERT_TRUE(parsed["SV"].isArray()) << piece.GetText();
        for (const Json::Value& value : parsed["SV"]) {
            const std::string number = value.isString() ? value.asString() : value.toStyledString();
            char* end = nullptr;
            strtod(number.c_str(), &end);
            EXPECT_TRUE(end && end != number.c_str()) << piece.GetText();
        }
    }
    EXPECT_EQ((std::set<int>{1, 2, 3, 5}), series);
}

}  // namespace
