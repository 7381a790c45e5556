// EventDBMgr: turning alert records into opened, counted, held, stabilised and closed events of
// a real events.data, in one transaction.
#include "alerts/eventdbmgr.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "counters/countersarray.h"
#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "tests/common/keptwal.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Exec;
using regtest::Rows;

// One alert record; GID/CID as texts as the evaluator gives them.
void Fill(CounterAlertInfo& r, int gid, int cid, int alerting, const char* value = "95", int type = 3) {
    r.GID.SetAs(std::to_string(gid).c_str());
    r.CID.SetAs(std::to_string(cid).c_str());
    r.Group.SetAs(("Group " + std::to_string(gid)).c_str());
    r.Name.SetAs(("Counter " + std::to_string(cid)).c_str());
    r.samplingTimeframe.SetAs("All Time/Current");
    r.threshold.SetAs("90");
    r.Value.SetAs(value);
    r.MailAlert.SetAs("Yes");
    r.RetryOverride.SetAs("0");
    r.ReminderIntervalOverride.SetAs("0");
    r.Catalog.SetAs("MySQL");
    r.alertType = type;
    r.alerting = alerting;
}

class EventDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path.empty());
        m_server.name.SetAs("evdb");
        m_server.directoryPath.SetAs(m_dir.path.c_str());
        m_server.is_sendmail = 1;
        m_server.notify_back_up = 1;
        m_server.notify_down_count = 3;
        qxSQLite db;
        ASSERT_EQ(db.Open(Path().c_str(), 1, 300000), 1);
        ASSERT_EQ(CreateEventTables(db, 0), 1);
        db.Close();
        m_savedLog = g_MainLog;
        m_log.SetPath((m_dir.path + "/Qorval.log").c_str());
        g_MainLog = &m_log;
    }
    void TearDown() override { g_MainLog = m_savedLog; }
    std::string Path() const { return m_dir.path + "/events.data"; }
    // down_count:type of every row of a counter, oldest first, joined by ",".
    std::string States(int gid, int cid) {
        std::string out;
        for (const auto& row : Rows(Path(), "SELECT down_count, type FROM events WHERE group_id=" + std::to_string(gid) +
                                                 " AND counter_id=" + std::to_string(cid) + " ORDER BY id"))
            out += (out.empty() ? "" : ",") + row[0] + ":" + row[1];
        return out;
    }
    void Seed(int gid, int cid, int downCount, int64_t lastSeen = 1000, int type = 3,
              const std::string& alertCount = "{\"mail\":2}") {
        Exec(Path(), "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value, alert_cnt) "
                     "VALUES (900, " + std::to_string(lastSeen) + ", " + std::to_string(downCount) + ", " +
                         std::to_string(gid) + ", " + std::to_string(cid) + ", " + std::to_string(type) +
                         ", 'old', '" + alertCount + "')");
    }

    qvtest::TempDir m_dir{"qv-eventdb"};
    ConnectionDetails m_server;
    qxLogger m_log{"8.9.7"};
    qxLogger* m_savedLog = nullptr;
};

struct TransitionCase {
    const char* label;
    int seed;  // down_count of the counter's current row; -99: no row
    int alerting;
    const char* catalog;
    const char* mailAlert;
    const char* notifyStableOverride;
    const char* retryOverride;
    int notifyBackUp;
    int sendMail;
    const char* connection;  // Value of the connection record; nullptr: no connection record
    int connected;           // the caller's state without a connection record
    const char* expected;    // States() after the call
    int pagerDuty = 0;       // the server's PagerDuty switch
    const char* value = nullptr;          // the record's value; nullptr: "95"
    int hostFigures = 1;                  // the server collects host figures (over SSH, Linux)
    const char* expectedValue = nullptr;  // the current row's value after the call; nullptr: not checked
    // The seed's alert_cnt (nullptr: {"mail":2}) and recovery_owed (nullptr: NULL), and how long
    // before the call its last_seen is (-1: at 1000).
    const char* alertCount = nullptr;
    const char* owed = nullptr;
    int64_t recoveredAgo = -1;
    const char* expectedOwed = nullptr;  // recovery_owed of the counter's last row after the call
    int slack = 0;                       // the server's Slack switch
};

// A counter's value that says it no longer applies, and the one an ended System counter of a
// server without host figures keeps.
const char kNotApplicable[] = "(n/a) \xE2\x80\x94 long_query_time is 0";
const char kNoHostFigures[] = "(n/a) \xE2\x80\x94 host figures are not collected for this server";

TEST_F(EventDbTest, TransitionTable) {
    const TransitionCase cases[] = {
        {"first alert opens", -99, 1, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "1:3"},
        {"open alerting counts", 2, 1, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "3:3"},
        {"quiet below notify_down_count closes", 2, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "-1:3"},
        {"quiet at notify_down_count is Stable", 3, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "0:1"},
        {"Stable quiet closes", 0, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "-1:3"},
        {"override No suppresses Stable", 3, 0, "MySQL", "Yes", "No", "0", 1, 1, "Yes", 1, "-1:3"},
        {"override yes keeps server's 0", 3, 0, "MySQL", "Yes", "yes", "0", 0, 1, "Yes", 1, "-1:3"},
        {"override Yes forces Stable", 3, 0, "MySQL", "Yes", "Yes", "0", 0, 1, "Yes", 1, "0:1"},
        {"no channel closes", 3, 0, "MySQL", "Yes", "", "0", 1, 0, "Yes", 1, "-1:3"},
        {"mail_alert no closes", 3, 0, "MySQL", "no", "", "0", 1, 1, "Yes", 1, "-1:3"},
        {"retry override above count closes", 3, 0, "MySQL", "Yes", "", "5", 1, 1, "Yes", 1, "-1:3"},
        // The override replaces the server's count (3): the alert went out at the override's.
        {"retry override below count: Stable at the override", 2, 0, "MySQL", "Yes", "", "2", 1, 1, "Yes", 1, "0:1"},
        {"retry override below count, not reached: closed", 1, 0, "MySQL", "Yes", "", "2", 1, 1, "Yes", 1, "-1:3"},
        {"PagerDuty, retry override below count: Stable", 2, 0, "MySQL", "Yes", "", "2", 0, 0, "Yes", 1, "0:1", 1},
        {"Stable alerting again opens new", 0, 1, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "-1:3,1:3"},
        {"closed alerting opens new", -1, 1, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "-1:3,1:3"},
        {"closed quiet stays", -1, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "-1:3"},
        {"quiet without row writes nothing", -99, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, ""},
        {"outage holds MySQL-side", 2, 0, "mysql", "Yes", "", "0", 1, 1, "no", 1, "2:3"},
        {"outage stabilises other catalog", 3, 0, "Linux", "Yes", "", "0", 1, 1, "No", 1, "0:1"},
        {"outage closes other catalog", 2, 0, "Linux", "Yes", "", "0", 1, 1, "No", 1, "-1:3"},
        {"no connection record, caller says down: held", 2, 0, "MySQL", "Yes", "", "0", 1, 1, nullptr, 0, "2:3"},
        {"no connection record, caller says up: closed", 2, 0, "MySQL", "Yes", "", "0", 1, 1, nullptr, 1, "-1:3"},
        // PagerDuty resolves its incident in the Stable round, so it keeps that round.
        {"PagerDuty, notify-when-stable off: Stable", 3, 0, "MySQL", "Yes", "", "0", 0, 0, "Yes", 1, "0:1", 1},
        {"PagerDuty, override No: Stable", 3, 0, "MySQL", "Yes", "No", "0", 1, 0, "Yes", 1, "0:1", 1},
        {"PagerDuty, below the retry count: closed", 2, 0, "MySQL", "Yes", "", "0", 0, 0, "Yes", 1, "-1:3", 1},
        {"PagerDuty, mail_alert no: closed", 3, 0, "MySQL", "no", "", "0", 0, 0, "Yes", 1, "-1:3", 1},
        {"PagerDuty, Stable quiet closes", 0, 0, "MySQL", "Yes", "", "0", 0, 0, "Yes", 1, "-1:3", 1},
        // A value that cannot be read now says nothing of the alert: held open with its count and
        // level (the row reads "(n/a)" meanwhile), whatever the channels and counts say.
        {"unreadable value held", 3, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "3:3", 0, "(n/a)", 1, "(n/a)"},
        {"unreadable value in any case held", 3, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "3:3", 0, "(N/A)"},
        {"unreadable below the retry count held", 1, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "1:3", 0, "(n/a)"},
        {"unreadable, no channel: held", 3, 0, "MySQL", "Yes", "", "0", 1, 0, "Yes", 1, "3:3", 0, "(n/a)"},
        {"unreadable, PagerDuty: held", 3, 0, "MySQL", "Yes", "", "0", 0, 0, "Yes", 1, "3:3", 1, "(n/a)"},
        {"host not read: System value held", 3, 0, "System", "Yes", "", "0", 1, 1, "Yes", 1, "3:3", 0, "(n/a)", 1,
         "(n/a)"},
        {"outage, other catalog unreadable: held", 3, 0, "Linux", "Yes", "", "0", 1, 1, "No", 1, "3:3", 0, "(n/a)"},
        {"empty reason is no reason: held", 3, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "3:3", 0,
         "(n/a) \xE2\x80\x94 "},
        // A counter that no longer applies ends: with a notice when its alert went out (the row
        // keeps "(n/a) — <why>", which its notice names), else closed.
        {"no longer applies: ended", 3, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "0:1", 0, kNotApplicable, 1,
         kNotApplicable},
        {"no longer applies below the retry count: closed", 2, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "-1:3", 0,
         kNotApplicable, 1, kNotApplicable},
        {"no longer applies, no channel: closed", 3, 0, "MySQL", "Yes", "", "0", 1, 0, "Yes", 1, "-1:3", 0,
         kNotApplicable},
        {"no longer applies, PagerDuty: ended", 3, 0, "MySQL", "Yes", "", "0", 0, 0, "Yes", 1, "0:1", 1,
         kNotApplicable},
        {"System without host figures: ended", 3, 0, "System", "Yes", "", "0", 1, 1, "Yes", 1, "0:1", 0, "(n/a)", 0,
         kNoHostFigures},
        {"System without host figures, not sent: closed", 1, 0, "System", "Yes", "", "0", 1, 1, "Yes", 1, "-1:3", 0,
         "(n/a)", 0, kNoHostFigures},
        {"System without host figures, a value: Stable", 3, 0, "System", "Yes", "", "0", 1, 1, "Yes", 1, "0:1", 0, "12",
         0, "12"},
        // The Stable step records the channels that owe the recovery: those that carried the
        // alert and are on, each only when it sends recoveries (PagerDuty always: its resolve).
        {"Stable: every channel that carried it owes", 3, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "0:1", 1, nullptr, 1, nullptr,
         R"({"SMTP":2,"SNMP":0,"SLACK":1,"PAGERDUTY":1})", nullptr, -1, R"({"PAGERDUTY":1,"SLACK":1,"SMTP":1})", 1},
        {"Stable: a channel switched off owes nothing", 3, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "0:1", 0, nullptr, 1, nullptr,
         R"({"SMTP":1,"SLACK":1,"PAGERDUTY":1})", nullptr, -1, R"({"SMTP":1})"},
        {"Stable, notify-when-stable off: PagerDuty alone owes", 3, 0, "MySQL", "Yes", "", "0", 0, 1, "Yes", 1, "0:1",
         1, nullptr, 1, nullptr, R"({"SMTP":1,"PAGERDUTY":1})", nullptr, -1, R"({"PAGERDUTY":1})"},
        {"Stable, nothing went out: nothing owed", 3, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "0:1", 1, nullptr, 1, nullptr, "",
         nullptr, -1, "{}"},
        // A Stable row waits while a channel that is on owes its recovery, up to a day after it.
        {"Stable quiet, mail owes its recovery: waits", 0, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "0:3", 0, nullptr, 1, nullptr,
         R"({"SMTP":1})", R"({"SMTP":1})", 60, R"({"SMTP":1})"},
        {"Stable quiet, PagerDuty owes its resolve: waits", 0, 0, "MySQL", "Yes", "", "0", 0, 0, "Yes", 1, "0:3", 1, nullptr, 1, nullptr,
         R"({"PAGERDUTY":1})", R"({"SMTP":0,"PAGERDUTY":1})", 60},
        {"Stable quiet, recovery delivered: closes", 0, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "-1:3", 0, nullptr, 1, nullptr,
         R"({"SMTP":1})", R"({"SMTP":0})", 60},
        {"Stable quiet, owed by a channel now off: closes", 0, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1, "-1:3", 0, nullptr, 1, nullptr,
         R"({"SLACK":1})", R"({"SLACK":1})", 60},
        {"Stable quiet, owed a day long: closes, keeping the debt", 0, 0, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1,
         "-1:3", 0, nullptr, 1, nullptr, R"({"SMTP":1})", R"({"SMTP":1})", 24 * 3600 + 60, R"({"SMTP":1})"},
        {"Stable alerting again, recovery owed: opens new", 0, 1, "MySQL", "Yes", "", "0", 1, 1, "Yes", 1,
         "-1:3,1:3", 0, nullptr, 1, nullptr, R"({"SMTP":1})", R"({"SMTP":1})", 60},
    };
    int gid = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ++gid;
        if (c.seed != -99) {
            Seed(gid, 7, c.seed, c.recoveredAgo < 0 ? 1000 : time(nullptr) - c.recoveredAgo, 3,
                 c.alertCount ? c.alertCount : "{\"mail\":2}");
            if (c.owed)
                Exec(Path(), std::string("UPDATE events SET recovery_owed = '") + c.owed +
                                 "' WHERE group_id = " + std::to_string(gid));
        }
        m_server.notify_back_up = c.notifyBackUp;
        m_server.is_sendmail = c.sendMail;
        m_server.issend_pagerduty = c.pagerDuty;
        m_server.is_sshneeded = c.hostFigures;
        m_server.server_os.SetAs("linux");
        m_server.issend_slack = c.slack;
        std::vector<CounterAlertInfo> records(c.connection ? 2 : 1);
        Fill(records[0], gid, 7, c.alerting, c.value ? c.value : "95");
        records[0].Catalog.SetAs(c.catalog);
        records[0].MailAlert.SetAs(c.mailAlert);
        records[0].NotifyStableOverride.SetAs(c.notifyStableOverride);
        records[0].RetryOverride.SetAs(c.retryOverride);
        // The connection record keeps its own rules: it alerts while the server is down.
        if (c.connection) Fill(records[1], 1, 1, 0, c.connection, 1);
        const int64_t before = time(nullptr);
        EXPECT_TRUE(EventDBMgr::UpdateEventTable(m_server, records.data(), static_cast<int>(records.size()),
                                                 c.connected));
        EXPECT_EQ(c.expected, States(gid, 7));
        if (c.expectedValue)
            EXPECT_EQ(c.expectedValue, Rows(Path(), "SELECT value FROM events WHERE group_id=" + std::to_string(gid) +
                                                        " ORDER BY id DESC LIMIT 1")[0][0]);
        if (c.expectedOwed)
            EXPECT_EQ(c.expectedOwed, Rows(Path(), "SELECT recovery_owed FROM events WHERE group_id=" +
                                                       std::to_string(gid) + " ORDER BY id DESC LIMIT 1")[0][0]);
        if (std::string(c.label).find("held") != std::string::npos ||
            std::string(c.label).find("holds") != std::string::npos) {
            auto rows = Rows(Path(), "SELECT last_seen FROM events WHERE group_id=" + std::to_string(gid));
            ASSERT_EQ(1u, rows.size());
            EXPECT_GE(std::stoll(rows[0][0]), before);
        }
        // A recovery is stamped with the round that found the value back (the seed's last bad
        // round was at 1000).
        if (std::string(c.expected) == "0:1") {
            auto rows = Rows(Path(), "SELECT last_seen FROM events WHERE group_id=" + std::to_string(gid));
            ASSERT_EQ(1u, rows.size());
            EXPECT_GE(std::stoll(rows[0][0]), before);
        }
    }
}

// A file from before the recoveries' record is read as it is and gets the column with its first
// write; its older rows keep NULL (nothing recorded: they end as before).
TEST_F(EventDbTest, AFileFromBeforeTheRecoveriesRecordGetsItsColumnWithItsFirstWrite) {
    Exec(Path(), "ALTER TABLE events DROP COLUMN recovery_owed");
    Seed(5, 1, 2);
    auto hasColumn = [&] {
        return Rows(Path(), "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'recovery_owed'")[0][0];
    };
    ASSERT_EQ("0", hasColumn());
    CounterAlertInfo quiet;
    Fill(quiet, 6, 1, 0);
    EXPECT_TRUE(EventDBMgr::UpdateEventTable(m_server, &quiet, 1)) << "a round that changes nothing reads the file";
    EXPECT_EQ("0", hasColumn()) << "and writes nothing";
    CounterAlertInfo alerting;
    Fill(alerting, 5, 1, 1);
    EXPECT_TRUE(EventDBMgr::UpdateEventTable(m_server, &alerting, 1));
    EXPECT_EQ("1", hasColumn());
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"3", "<NULL>"}}),
              Rows(Path(), "SELECT down_count, IFNULL(recovery_owed, '<NULL>') FROM events"));
}

TEST_F(EventDbTest, FirstAlertWritesMasterRowsAndRoundTime) {
    CounterAlertInfo r;
    Fill(r, 2, 1, 1, "95");
    r.Group.SetAs("Connections");
    r.Name.SetAs("Connection usage");
    const int64_t before = time(nullptr);
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1));
    const int64_t after = time(nullptr);
    auto ev = Rows(Path(), "SELECT first_seen, last_seen, down_count, type, value FROM events");
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(ev[0][0], ev[0][1]);
    EXPECT_GE(std::stoll(ev[0][0]), before);
    EXPECT_LE(std::stoll(ev[0][0]), after);
    EXPECT_EQ("1", ev[0][2]);
    EXPECT_EQ("3", ev[0][3]);
    EXPECT_EQ("95", ev[0][4]);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"2", "Connections"}}),
              Rows(Path(), "SELECT group_id, grp FROM group_master"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"2", "1", "Connection usage", "90", "All Time/Current", "Yes"}}),
              Rows(Path(), "SELECT group_id, counter_id, name, threshold, sampling_time_frame, mail_alert FROM "
                           "counter_master"));

    // Two more alerting rounds count on the same row and keep its first_seen.
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1));
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1));
    auto again = Rows(Path(), "SELECT first_seen, down_count FROM events");
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(ev[0][0], again[0][0]);
    EXPECT_EQ("3", again[0][1]);
}

TEST_F(EventDbTest, StableAlertingAgainKeepsOldCountersAndQuotesStoredOnce) {
    Seed(4, 2, 0);
    CounterAlertInfo r;
    Fill(r, 4, 2, 1, "a \"quoted\" 'value'");
    r.Name.SetAs("name \"with\" quotes");
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"-1", "{\"mail\":2}", "old"},
                                                      {"1", "", "a \"quoted\" 'value'"}}),
              Rows(Path(), "SELECT down_count, alert_cnt, value FROM events ORDER BY id"));
    EXPECT_EQ("name \"with\" quotes", Rows(Path(), "SELECT name FROM counter_master")[0][0]);
}

// The masters are written in every round that changes something: a master as the round has it
// is left as it is (its row not written again), a changed one takes the round's values.
TEST_F(EventDbTest, MastersAreRewrittenOnlyWhenTheyChange) {
    Seed(4, 2, 1);
    CounterAlertInfo r;
    Fill(r, 4, 2, 1);
    auto master = [&]() {
        return Rows(Path(), "SELECT rowid, name, threshold, mail_to FROM (SELECT rowid, name, threshold, "
                            "counter_level_mail_to AS mail_to FROM counter_master WHERE group_id = 4 AND counter_id = 2)");
    };
    auto group = [&]() { return Rows(Path(), "SELECT grp FROM group_master WHERE group_id = 4"); };
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1));
    const auto first = master();
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ("90", first[0][2]);
    // (step, change to the record, name, threshold, mail to, group)
    struct Case {
        const char* step;
        void (*change)(CounterAlertInfo&);
        const char *name, *threshold, *mailTo, *group;
    } cases[] = {{"unchanged", [](CounterAlertInfo&) {}, "Counter 2", "90", "", "Group 4"},
                 {"threshold", [](CounterAlertInfo& c) { c.threshold.SetAs("80"); }, "Counter 2", "80", "", "Group 4"},
                 {"mail to", [](CounterAlertInfo& c) { c.MailTo.SetAs("dba@example.test"); }, "Counter 2", "80",
                  "dba@example.test", "Group 4"},
                 {"names", [](CounterAlertInfo& c) {
                      c.Name.SetAs("Renamed");
                      c.Group.SetAs("Group renamed");
                  }, "Renamed", "80", "dba@example.test", "Group renamed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        c.change(r);
        ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1));
        const auto now = master();
        ASSERT_EQ(1u, now.size());
        EXPECT_EQ(first[0][0], now[0][0]);  // updated in place, never deleted and inserted again
        EXPECT_EQ(c.name, now[0][1]);
        EXPECT_EQ(c.threshold, now[0][2]);
        EXPECT_EQ(c.mailTo, now[0][3]);
        EXPECT_EQ(std::vector<std::vector<std::string>>{{c.group}}, group());
    }
}

TEST_F(EventDbTest, ManyNewEventsLandInOneCall) {
    // More rows than one compound SELECT may hold: only a split every 500 rows succeeds.
    std::vector<CounterAlertInfo> records(1200);
    for (int i = 0; i < 1200; ++i) Fill(records[i], 100 + i, 1, 1);
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, records.data(), 1200));
    EXPECT_EQ("1200", Rows(Path(), "SELECT COUNT(*) FROM events WHERE down_count=1")[0][0]);
    EXPECT_EQ("1200", Rows(Path(), "SELECT COUNT(*) FROM group_master")[0][0]);
    EXPECT_EQ("1200", Rows(Path(), "SELECT COUNT(*) FROM counter_master")[0][0]);
}

TEST_F(EventDbTest, FailingStatementRollsBackEverything) {
    Seed(5, 7, 1);
    Exec(Path(), "CREATE TRIGGER boom BEFORE INSERT ON events WHEN NEW.value = 'boom' "
                 "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    std::vector<CounterAlertInfo> records(2);
    Fill(records[0], 5, 7, 1);          // an update queued first
    Fill(records[1], 6, 1, 1, "boom");  // the insert that fails after it
    EXPECT_FALSE(EventDBMgr::UpdateEventTable(m_server, records.data(), 2));
    EXPECT_EQ("1:3", States(5, 7));
    EXPECT_EQ("", States(6, 1));
    EXPECT_EQ("0", Rows(Path(), "SELECT COUNT(*) FROM group_master")[0][0]);
    EXPECT_EQ("0", Rows(Path(), "SELECT COUNT(*) FROM counter_master")[0][0]);
}

TEST_F(EventDbTest, LookupFailingToExecuteWritesNothing) {
    // events as a view whose rows fail to compute: the lookup prepares but its step fails.
    Exec(Path(), "DROP TABLE events; CREATE TABLE ev (group_id, counter_id, last_seen, down_count); "
                 "INSERT INTO ev VALUES (5, 7, 1000, 1); "
                 "CREATE VIEW events AS SELECT group_id, counter_id, last_seen, "
                 "abs(-9223372036854775808) AS down_count FROM ev");
    CounterAlertInfo r;
    Fill(r, 5, 7, 1);
    EXPECT_FALSE(EventDBMgr::UpdateEventTable(m_server, &r, 1));
    EXPECT_EQ("0", Rows(Path(), "SELECT COUNT(*) FROM group_master")[0][0]);
}

TEST_F(EventDbTest, NothingAttempted) {
    CounterAlertInfo r;
    Fill(r, 5, 7, 1);
    EXPECT_FALSE(EventDBMgr::UpdateEventTable(m_server, &r, 0));
    qxEvent stop;
    stop.Signal();
    EXPECT_FALSE(EventDBMgr::UpdateEventTable(m_server, &r, 1, 1, &stop));
    EXPECT_EQ("", States(5, 7));
    ConnectionDetails missing;
    missing.name.SetAs("missing");
    missing.directoryPath.SetAs((m_dir.path + "/no/such").c_str());
    EXPECT_FALSE(EventDBMgr::UpdateEventTable(missing, &r, 1));
}

TEST_F(EventDbTest, BusyHandlerGivesUpOnStopOrLimit) {
    qxEvent stop;
    EXPECT_EQ(1, EventDBMgr::BusyHandler(&stop, 0));
    EXPECT_EQ(1, EventDBMgr::BusyHandler(nullptr, 17999));
    EXPECT_EQ(0, EventDBMgr::BusyHandler(nullptr, 18000));
    stop.Signal();
    EXPECT_EQ(0, EventDBMgr::BusyHandler(&stop, 0));
}

TEST_F(EventDbTest, TwoWritersAtOnceEveryChangeLands) {
    std::vector<CounterAlertInfo> a(50), b(50);
    for (int i = 0; i < 50; ++i) {
        Fill(a[i], 1000 + i, 1, 1);
        Fill(b[i], 2000 + i, 2, 1);
    }
    auto run = [this](std::vector<CounterAlertInfo>* records, bool* ok) {
        for (int round = 0; round < 5; ++round) *ok = EventDBMgr::UpdateEventTable(m_server, records->data(), 50) && *ok;
    };
    bool okA = true, okB = true;
    std::thread ta(run, &a, &okA), tb(run, &b, &okB);
    ta.join();
    tb.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    EXPECT_EQ("100", Rows(Path(), "SELECT COUNT(*) FROM events WHERE down_count=5")[0][0]);
}

TEST_F(EventDbTest, LockedFileWaitsThenWritesOrGivesUpOnStop) {
    CounterAlertInfo r;
    Fill(r, 8, 1, 1);
    {
        qxSQLite holder;
        ASSERT_EQ(holder.Open(Path().c_str(), 1, 1000), 1);
        qxString error;
        ASSERT_EQ(holder.Exec("BEGIN IMMEDIATE", error), 1);
        bool ok = false;
        std::thread writer([&] { ok = EventDBMgr::UpdateEventTable(m_server, &r, 1); });
        ASSERT_EQ(holder.Exec("COMMIT", error), 1);
        writer.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ("1:3", States(8, 1));

        // Held again: a stop makes the waiting writer give up instead of waiting out the limit.
        ASSERT_EQ(holder.Exec("BEGIN IMMEDIATE", error), 1);
        qxEvent stop;
        bool stopped = true;
        std::thread blocked([&] { stopped = EventDBMgr::UpdateEventTable(m_server, &r, 1, 1, &stop); });
        stop.Signal();
        blocked.join();
        EXPECT_FALSE(stopped);
        ASSERT_EQ(holder.Exec("COMMIT", error), 1);
    }
    EXPECT_EQ("1:3", States(8, 1));
}

}  // namespace

namespace {

TEST_F(EventDbTest, AKeptConnectionIsReusedAndFollowsAReplacedFile) {
    EventsConnection kept;
    CounterAlertInfo record;
    Fill(record, 5, 1, 1);
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &record, 1, 1, nullptr, kept));
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &record, 1, 1, nullptr, kept));
    EXPECT_EQ(1, kept.GetOpenCount());
    EXPECT_EQ("2:3", States(5, 1));

    // A rebuilt file in place of the old one (the old one's WAL gone with it): the next call
    // writes into the new file.
    const std::string fresh = m_dir.path + "/fresh.data";
    {
        qxSQLite db;
        ASSERT_EQ(db.Open(fresh.c_str(), 1, 300000), 1);
        ASSERT_EQ(CreateEventTables(db, 0), 1);
    }
    std::remove((Path() + "-wal").c_str());
    std::remove((Path() + "-shm").c_str());
    ASSERT_EQ(0, std::rename(fresh.c_str(), Path().c_str()));
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &record, 1, 1, nullptr, kept));
    EXPECT_EQ(2, kept.GetOpenCount());
    EXPECT_EQ("1:3", States(5, 1));
}

// The kept connection never closes, so nothing deletes its WAL. After the automatic checkpoint
// the next round's write starts the WAL over: one of the checkpoint's usual size is written
// over in place, not cut and grown again; one grown past the limit is cut back to it.
TEST_F(EventDbTest, AKeptConnectionsWalIsWrittenOverInPlaceOrCutBackToItsLimit) {
    const struct {
        int padBytes;
        bool cut;
    } cases[] = {{1100000, false}, {3000000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.padBytes);
        EventsConnection kept;
        CounterAlertInfo record;
        Fill(record, 5, 1, 1);
        ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &record, 1, 1, nullptr, kept));
        // The pages go through the kept connection: past the 256-page checkpoint.
        qxString error;
        const std::string pad = "DROP TABLE IF EXISTS pad; CREATE TABLE pad(x); INSERT INTO pad VALUES(zeroblob(" +
                                std::to_string(c.padBytes) + "))";
        ASSERT_EQ(kept.Get(m_server, nullptr)->Exec(pad.c_str(), error), 1) << error.GetText();
        const std::string wal = Path() + "-wal";
        const auto before = std::filesystem::file_size(wal);
        ASSERT_GT(before, qvtest::kKeptWalCheckpointBytes);
        ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &record, 1, 1, nullptr, kept));
        qvtest::ExpectKeptWalRestarted(before, std::filesystem::file_size(wal), c.cut);
    }
    EXPECT_EQ("4:3", States(5, 1));
}

// A round whose changes cannot be written says why: the failed transaction statement is logged
// with SQLite's message (not only for a stop), then the round's own line.
TEST_F(EventDbTest, AFailedWriteIsLoggedWithSqlitesMessage) {
    EventsConnection kept;
    CounterAlertInfo record;
    Fill(record, 9, 1, 1);
    qxSQLite* db = kept.Get(m_server, nullptr);
    ASSERT_NE(nullptr, db);
    qxString error;
    // A transaction left open on the round's connection: its BEGIN IMMEDIATE fails.
    ASSERT_EQ(1, db->Exec("BEGIN", error));
    EXPECT_FALSE(EventDBMgr::UpdateEventTable(m_server, &record, 1, 1, nullptr, kept));
    const std::string log = qvtest::ReadFile(m_dir.path + "/Qorval.log");
    const size_t failed = log.find("HandleTransaction: Unable to execute SQLite statement BEGIN IMMEDIATE TRANSACTION");
    ASSERT_NE(std::string::npos, failed) << log;
    const std::string reason = "cannot start a transaction within a transaction\n";
    EXPECT_EQ(log.find('\n', failed) + 1, log.find(reason, failed) + reason.size())
        << "SQLite's message on the same line: " << log;
    EXPECT_NE(std::string::npos, log.find("UpdateEventTable: Unable to update events database", failed)) << log;
    EXPECT_NE(std::string::npos, log.find("evdb")) << "the server's name on the lines";
    ASSERT_EQ(1, db->Exec("ROLLBACK", error));
    EXPECT_EQ("", States(9, 1));
}

}  // namespace

namespace {

int OpenStatements(qxSQLite& db) {
    int count = 0;
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db.GetHandle(), nullptr); stmt;
         stmt = sqlite3_next_stmt(db.GetHandle(), stmt))
        ++count;
    return count;
}

// Rounds of the same shape on a kept connection prepare nothing after the first of that shape;
// rounds of ever new shapes keep at most the bound of statements, and every round still writes.
TEST_F(EventDbTest, AKeptConnectionPreparesItsStatementsOnce) {
    EventsConnection kept;
    std::vector<CounterAlertInfo> records(3);
    Fill(records[0], 4, 1, 1);
    Fill(records[1], 4, 2, 1);
    Fill(records[2], 4, 3, 0);
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, records.data(), 3, 1, nullptr, kept));  // opens
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, records.data(), 3, 1, nullptr, kept));  // counts
    const int prepared = kept.GetPrepareCount();
    for (int round = 3; round <= 5; ++round)
        ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, records.data(), 3, 1, nullptr, kept));
    EXPECT_EQ(prepared, kept.GetPrepareCount()) << "the counting rounds' statements are prepared once";
    EXPECT_EQ("5:3", States(4, 1));
    EXPECT_EQ("5:3", States(4, 2));
    EXPECT_EQ("", States(4, 3));
    EXPECT_EQ(1, kept.GetOpenCount());
    qxSQLite* db = kept.Get(m_server, nullptr);
    ASSERT_NE(nullptr, db);
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db->GetHandle(), nullptr); stmt;
         stmt = sqlite3_next_stmt(db->GetHandle(), stmt))
        EXPECT_FALSE(sqlite3_stmt_busy(stmt)) << "a kept statement left running holds a read lock: " << sqlite3_sql(stmt);
    EXPECT_TRUE(sqlite3_get_autocommit(db->GetHandle())) << "no transaction left open between rounds";

    // Every round a new count of new alerts: a new multi-row text each time. What stays
    // prepared is bounded by count and by bytes (beside the one statement just prepared).
    size_t largest = 0;
    for (int n = 1; n <= 40; ++n) {
        std::vector<CounterAlertInfo> fresh(n);
        for (int i = 0; i < n; ++i) Fill(fresh[i], 1000 + n, i + 1, 1);
        ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, fresh.data(), n, 1, nullptr, kept)) << n;
        sqlite3* handle = kept.Get(m_server, nullptr)->GetHandle();
        ASSERT_LE(OpenStatements(*kept.Get(m_server, nullptr)), static_cast<int>(EventsConnection::kMaxStatements))
            << n;
        size_t bytes = 0;
        for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle, nullptr); stmt; stmt = sqlite3_next_stmt(handle, stmt)) {
            const size_t one = static_cast<size_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_MEMUSED, 0));
            bytes += one;
            largest = std::max(largest, one);
        }
        ASSERT_LE(bytes, EventsConnection::kMaxStatementBytes + largest) << n;
    }
    EXPECT_EQ("40", Rows(Path(), "SELECT COUNT(*) FROM events WHERE group_id = 1040")[0][0]);
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, records.data(), 3, 1, nullptr, kept));
    EXPECT_EQ("6:3", States(4, 1));
}

// The open events counted for the server list: open Critical and Warning rows that no user
// closed after they opened; the count's statement stays prepared on the kept connection.
TEST_F(EventDbTest, OpenEventsAreCountedOnTheKeptConnection) {
    EventsConnection kept;
    int critical = -1, warning = -1;
    EXPECT_FALSE(EventDBMgr::CountOpenEvents(m_server, kept, nullptr, critical, warning));
    EXPECT_EQ(0, critical);
    EXPECT_EQ(0, warning);
    struct Row {
        int cid, downCount, type, ignored;  // ignored_timestamp against first_seen 900
    } rows[] = {
        {1, 2, 3, 0},    // open Critical
        {2, 1, 2, 0},    // open Warning
        {3, 0, 3, 0},    // Stable
        {4, -1, 3, 0},   // closed
        {5, 3, 3, 950},  // closed by a user after it opened
        {6, 3, 2, 800},  // a user's close before this alert opened: open
        {7, 1, 1, 0},    // type None
    };
    for (const Row& r : rows) {
        Seed(1, r.cid, r.downCount, 1000, r.type);
        Exec(Path(), "UPDATE events SET ignored_timestamp = " + std::to_string(r.ignored) +
                         " WHERE group_id = 1 AND counter_id = " + std::to_string(r.cid));
    }
    ASSERT_TRUE(EventDBMgr::CountOpenEvents(m_server, kept, nullptr, critical, warning));
    EXPECT_EQ(1, critical);
    EXPECT_EQ(2, warning);
    const int prepared = kept.GetPrepareCount();
    ASSERT_TRUE(EventDBMgr::CountOpenEvents(m_server, kept, nullptr, critical, warning));
    EXPECT_EQ(1, critical);
    EXPECT_EQ(2, warning);
    EXPECT_EQ(prepared, kept.GetPrepareCount());
    EXPECT_TRUE(sqlite3_get_autocommit(kept.Get(m_server, nullptr)->GetHandle()));

    // The file unchanged since the last count: its figures stand without a scan. Changed by
    // another connection (a user closes an alert) or by the round's own writes (an alert
    // opens), it is counted again.
    const int scans = kept.Counted().scans;
    ASSERT_TRUE(EventDBMgr::CountOpenEvents(m_server, kept, nullptr, critical, warning));
    EXPECT_EQ(1, critical);
    EXPECT_EQ(2, warning);
    EXPECT_EQ(scans, kept.Counted().scans);
    Exec(Path(), "UPDATE events SET ignored_timestamp = 950 WHERE group_id = 1 AND counter_id = 1");
    ASSERT_TRUE(EventDBMgr::CountOpenEvents(m_server, kept, nullptr, critical, warning));
    EXPECT_EQ(0, critical);
    EXPECT_EQ(2, warning);
    CounterAlertInfo record;
    Fill(record, 2, 1, 1);
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &record, 1, 1, nullptr, kept));
    ASSERT_TRUE(EventDBMgr::CountOpenEvents(m_server, kept, nullptr, critical, warning));
    EXPECT_EQ(1, critical);
    EXPECT_EQ(2, warning);
    EXPECT_EQ(scans + 2, kept.Counted().scans);
    EXPECT_TRUE(sqlite3_get_autocommit(kept.Get(m_server, nullptr)->GetHandle()));
}

// A kept statement whose table went away under it (the file's schema changed by another
// connection) fails the round with SQLite's message logged, writes nothing of the round, and
// the connection works again once the table is back.
TEST_F(EventDbTest, AKeptStatementSeesTheSchemaChangedUnderIt) {
    EventsConnection kept;
    std::vector<CounterAlertInfo> records(2);
    Fill(records[0], 6, 1, 1);
    Fill(records[1], 6, 2, 1);
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, records.data(), 2, 1, nullptr, kept));
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, records.data(), 2, 1, nullptr, kept));
    const std::string counterMaster = Rows(Path(), "SELECT sql FROM sqlite_master WHERE name = 'counter_master'")[0][0];
    ASSERT_FALSE(counterMaster.empty());
    Exec(Path(), "DROP TABLE counter_master");

    EXPECT_FALSE(EventDBMgr::UpdateEventTable(m_server, records.data(), 2, 1, nullptr, kept));
    const std::string log = qvtest::ReadFile(m_dir.path + "/Qorval.log");
    EXPECT_NE(std::string::npos, log.find("no such table: counter_master")) << log;
    EXPECT_NE(std::string::npos, log.find("UpdateEventTable: Unable to update events database")) << log;
    EXPECT_EQ("2:3", States(6, 1)) << "the round's updates are rolled back";
    EXPECT_EQ("2:3", States(6, 2));
    qxSQLite* db = kept.Get(m_server, nullptr);
    ASSERT_NE(nullptr, db);
    EXPECT_TRUE(sqlite3_get_autocommit(db->GetHandle())) << "the failed round's transaction is ended";

    Exec(Path(), counterMaster);
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, records.data(), 2, 1, nullptr, kept));
    EXPECT_EQ("3:3", States(6, 1));
    EXPECT_EQ("2", Rows(Path(), "SELECT COUNT(*) FROM counter_master")[0][0]);
    EXPECT_EQ(1, kept.GetOpenCount());

    // The lookups' table gone: the pass fails inside its read transaction, which is ended all
    // the same (left open, it would fail every later round's write).
    Exec(Path(), "ALTER TABLE events RENAME TO events_away");
    EXPECT_FALSE(EventDBMgr::UpdateEventTable(m_server, records.data(), 2, 1, nullptr, kept));
    EXPECT_NE(std::string::npos, qvtest::ReadFile(m_dir.path + "/Qorval.log").find("no such table: events"));
    EXPECT_TRUE(sqlite3_get_autocommit(db->GetHandle())) << "the failed lookups' read transaction is ended";
    Exec(Path(), "ALTER TABLE events_away RENAME TO events");
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, records.data(), 2, 1, nullptr, kept));
    EXPECT_EQ("4:3", States(6, 1));
    EXPECT_TRUE(sqlite3_get_autocommit(db->GetHandle()));
}

}  // namespace

// A round's two evaluations written together: the events and masters end exactly as writing
// one after the other leaves them, in one commit; a counter in both parts gets a commit per
// part (its second lookup must see the first write).
TEST_F(EventDbTest, TwoPartsLandAsTheyWouldOneAfterTheOtherInOneCommit) {
    struct Rec {
        int gid, cid, alerting;
    };
    struct Case {
        const char* what;
        std::vector<Rec> first, second;
        int commits;
    } cases[] = {
        {"both change", {{1, 1, 1}, {2, 1, 0}, {3, 1, 1}}, {{4, 1, 1}, {5, 1, 0}, {6, 1, 1}}, 1},
        {"only the second changes", {{7, 1, 0}}, {{1, 1, 1}}, 1},
        {"only the first changes", {{2, 1, 0}}, {{7, 1, 0}}, 1},
        {"neither changes", {{7, 1, 0}}, {{8, 1, 0}}, 0},
        {"a counter in both", {{1, 1, 1}, {3, 1, 1}}, {{1, 1, 0}, {4, 1, 1}}, 2},
    };
    auto seed = [&] {
        Exec(Path(), "DELETE FROM events; DELETE FROM group_master; DELETE FROM counter_master");
        Seed(1, 1, 2);  // open, counting
        Seed(2, 1, 3);  // open, quiet now: Stable
        Seed(4, 1, 0);  // Stable, alerting again
        Seed(5, 1, 2);  // open, quiet below the notice count: closed
    };
    auto dump = [&] {
        std::string out;
        for (const char* sql : {"SELECT first_seen, last_seen, down_count, group_id, counter_id, type, value, alert_cnt "
                                "FROM events ORDER BY id",
                                "SELECT * FROM group_master ORDER BY group_id",
                                "SELECT * FROM counter_master ORDER BY group_id, counter_id"})
            for (const auto& row : Rows(Path(), sql)) {
                for (const auto& cell : row) out += cell + "|";
                out += "\n";
            }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CounterAlertInfo> first(c.first.size()), second(c.second.size());
        for (size_t i = 0; i < c.first.size(); ++i) Fill(first[i], c.first[i].gid, c.first[i].cid, c.first[i].alerting);
        for (size_t i = 0; i < c.second.size(); ++i) {
            Fill(second[i], c.second[i].gid, c.second[i].cid, c.second[i].alerting, "7");
            second[i].samplingTimeframe.SetAs("Delta - Last two collections");
        }
        EventDBMgr::EventRecords parts[2];
        parts[0].records = first.data();
        parts[0].count = static_cast<int>(first.size());
        parts[0].now = 2000;
        parts[1].records = second.data();
        parts[1].count = static_cast<int>(second.size());
        parts[1].now = 2001;

        // One after the other, each on its own.
        seed();
        {
            EventsConnection kept;
            bool ok = false;
            ASSERT_TRUE(EventDBMgr::UpdateEventTables(m_server, &parts[0], 1, nullptr, kept, &ok));
            ASSERT_TRUE(EventDBMgr::UpdateEventTables(m_server, &parts[1], 1, nullptr, kept, &ok));
        }
        const std::string expected = dump();
        // Together.
        seed();
        EventsConnection kept;
        bool ok[2] = {false, false};
        const int64_t before = EventDBMgr::UpdateCommitsForTest();
        ASSERT_TRUE(EventDBMgr::UpdateEventTables(m_server, parts, 2, nullptr, kept, ok));
        EXPECT_EQ(c.commits, EventDBMgr::UpdateCommitsForTest() - before);
        EXPECT_TRUE(ok[0] && ok[1]);
        EXPECT_EQ(expected, dump());
    }
    // A failed write fails both parts and writes neither.
    seed();
    Exec(Path(), "CREATE TRIGGER boom BEFORE INSERT ON events WHEN NEW.value = 'boom' "
                 "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    std::vector<CounterAlertInfo> first(1), second(1);
    Fill(first[0], 1, 1, 1);
    Fill(second[0], 9, 1, 1, "boom");
    EventDBMgr::EventRecords parts[2];
    parts[0].records = first.data();
    parts[0].count = 1;
    parts[1].records = second.data();
    parts[1].count = 1;
    EventsConnection kept;
    bool ok[2] = {true, true};
    EXPECT_FALSE(EventDBMgr::UpdateEventTables(m_server, parts, 2, nullptr, kept, ok));
    EXPECT_FALSE(ok[0] || ok[1]);
    EXPECT_EQ("2:3", States(1, 1));
    EXPECT_EQ("", States(9, 1));
}

// Whether a channel could have anything to send: only open or stable events not closed by a
// user count; a file unchanged since the last answer is not read again, a change by another
// connection or by this one is.
TEST_F(EventDbTest, NotifiableEventsAreOpenOrStableAndNotClosedByAUser) {
    struct Case {
        const char* what;
        const char* row;  // nullptr: no row
        bool any;
        const char* alertCnt = "";
    } cases[] = {
        {"no events", nullptr, false},
        {"closed", "-1, 0", false},
        {"open", "2, 0", true},
        {"stable", "0, 0", true},
        {"open, closed by a user after it opened", "2, 950", false},
        // PagerDuty resolves the incident of an alert closed by hand.
        {"open, closed by a user after PagerDuty's trigger", "2, 950", true, "{\"PAGERDUTY\":1}"},
        {"stable, closed by a user after PagerDuty's trigger", "0, 950", true, "{\"PAGERDUTY\":1}"},
        {"closed, closed by a user after PagerDuty's trigger", "-1, 950", false, "{\"PAGERDUTY\":1}"},
        // Its resolve went out (the count written back to 0): nothing more to send.
        {"open, closed by a user, PagerDuty's resolve sent", "2, 950", false, "{\"PAGERDUTY\":0,\"SMTP\":1}"},
        {"open, closed by a user before it opened", "2, 800", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exec(Path(), "DELETE FROM events");
        // Many closed rows first, so the answer is not the first row read.
        for (int i = 0; i < 3; ++i) Seed(50 + i, 1, -1);
        if (c.row)
            Exec(Path(), std::string("INSERT INTO events (first_seen, last_seen, down_count, ignored_timestamp, group_id, "
                                     "counter_id, type, value, alert_cnt) VALUES (900, 1000, ") +
                             c.row + ", 7, 1, 3, 'x', '" + c.alertCnt + "')");
        EventsConnection kept;
        EXPECT_EQ(c.any, EventDBMgr::HasNotifiableEvents(m_server, kept, nullptr));
        EXPECT_EQ(c.any, EventDBMgr::HasNotifiableEvents(m_server, kept, nullptr));
        EXPECT_EQ(1, kept.NotifiableMemo().reads) << "an unchanged file is read once";
    }
    // Changed by another connection, then by this one.
    EventsConnection kept;
    EXPECT_TRUE(EventDBMgr::HasNotifiableEvents(m_server, kept, nullptr));
    Exec(Path(), "UPDATE events SET down_count = -1");
    EXPECT_FALSE(EventDBMgr::HasNotifiableEvents(m_server, kept, nullptr));
    CounterAlertInfo r;
    Fill(r, 8, 1, 1);
    ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1, 1, nullptr, kept));
    EXPECT_TRUE(EventDBMgr::HasNotifiableEvents(m_server, kept, nullptr));
    EXPECT_EQ(3, kept.NotifiableMemo().reads);
}
