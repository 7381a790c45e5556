// The notification tests' fixture: a ConfigMgr in a private directory (made the process's),
// a CounterMgr on the shipped definitions, and one monitored server "db1" with its own
// events.data, filled through the events store or seeded row by row.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/eventdbmgr.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "service/configmgr.h"
#include "src/qxsqlite.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/service/configmgr_fixture.h"

namespace notifytest {

// "Connection usage" of the shipped definitions.
constexpr int kGroup = 2;
// Together with kGroup this forms the key "2_1", group id and counter id joined by an underscore,
// under which the notified events list this counter.
constexpr int kCounter = 1;

// NULL reads as "<NULL>".
using collecttest::Query;

// Runs all the statements of sql on a connection of its own, so nothing stays open between calls.
// A failed statement fails the test with SQLite's message and the SQL, and also returns false for
// the caller's ASSERT_TRUE.
inline bool Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    char* error = nullptr;
    ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (error) ADD_FAILURE() << error << " in " << sql;
    // The message was copied into the failure text above, so it can go now. Both this call and
    // sqlite3_close accept a null pointer, so the failure paths need no branches of their own.
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

// An alert record of one evaluation as the evaluator gives it: alerting at value (type 3
// Critical, 2 Warning), or quiet (type 1).
inline void FillAlertRecord(CounterAlertInfo& r, int gid, int cid, const char* group, const char* name, int alerting,
                            int type = 3, const char* value = "95") {
    r.GID.SetAs(std::to_string(gid).c_str());
    r.CID.SetAs(std::to_string(cid).c_str());
    r.Group.SetAs(group);
    r.Name.SetAs(name);
    r.samplingTimeframe.SetAs("All Time/Current");
    r.threshold.SetAs("90");
    r.Value.SetAs(value);
    r.MailAlert.SetAs("Yes");
    r.RetryOverride.SetAs("0");
    r.ReminderIntervalOverride.SetAs("0");
    r.Catalog.SetAs("MySQL");
    // A quiet record is type 1 whatever type the caller passed; type counts only together with
    // alerting.
    r.alertType = alerting ? type : 1;
    r.alerting = alerting;
}

// One event row with its master rows, as a test wants it.
struct Seed {
    // The defaults describe an open Critical alert in its first round that no channel has sent.
    // With the fixture's notify_down_count of 1 it is due at once.
    int gid = kGroup;
    int cid = kCounter;
    int downCount = 1;
    int type = 3;
    std::string value = "95";
    std::string alertCnt;
    std::string criticalSent;  // "" writes NULL
    std::string warningSent;
    std::string group = "Connections";
    std::string name = "Connection usage";
    std::string threshold = "90";
    std::string timeframe = "All Time/Current";
    std::string mailAlert = "Yes";
    int retryOverride = 0;
    std::string notifyStableOverride;
    std::string tillStableOverride;
    int reminderOverride = 0;
    std::string mailTo;
    std::string mailToWarning;
    std::string mailToCritical;
    // The time of a close by hand, 0 for none. SeedEvent writes first_seen as 1000, so 1500 closes
    // this alert while 900 belongs to a time before it opened.
    long long ignored = 0;
};

// Gives each test its own events.data with empty tables and a server record whose settings the
// test may change freely, as gtest builds a new fixture object for every test.
class NotifyFixture : public cfgtest::ConfigMgrFixture {
protected:
    void SetUp() override {
        cfgtest::ConfigMgrFixture::SetUp();
        std::filesystem::create_directories(DataDir() + "/0001");
        // The process-wide pointer is exchanged for the private ConfigMgr before the counter
        // manager is set up, and kept so that TearDown can put it back.
        m_savedCfg = g_ConfigMgr;
        g_ConfigMgr = &Cfg();
        // An instance left by an earlier test would carry that test's definitions, so it goes
        // before a new one is created.
        CounterMgr::DestroyInstance();
        CounterMgr* counters = CounterMgr::CreateInstance();
        ASSERT_EQ(1, counters->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                                          (ConfigDir() + "/Counters.def").c_str()));
        m_server.name.SetAs("db1");
        m_server.directoryId.SetAs("0001");
        m_server.directoryPath.SetAs((DataDir() + "/0001").c_str());
        m_server.mysql.SetHost("127.0.0.1");
        m_server.is_sendmail = 1;
        m_server.is_sendtrap = 1;
        m_server.to_email.SetAs("dba@example.test");
        // Alerts are due from their first round, recoveries are announced and reminders are off.
        // Tests of other rules change these fields before they select.
        m_server.notify_down_count = 1;
        m_server.notify_back_up = 1;
        m_server.notify_till_stable = 0;
        m_server.reminder_interval = 5;
        qxSQLite db;
        // The tables are made up front because SeedEvent and the tests write with plain SQL that
        // expects them. The handle is closed again before any test opens the file by itself.
        ASSERT_EQ(1, db.Open(EventsPath().c_str(), 1, 300000));
        ASSERT_EQ(1, CreateEventTables(db, 0));
        db.Close();
    }
    void TearDown() override {
        // The reverse of SetUp: the counter manager goes first, then the global pointer leaves
        // Cfg(), and only then is the base fixture torn down.
        CounterMgr::DestroyInstance();
        g_ConfigMgr = m_savedCfg;
        cfgtest::ConfigMgrFixture::TearDown();
    }
    std::string EventsPath() const { return DataDir() + "/0001/events.data"; }

    // Writes the group and counter master rows, then one events row. The master rows replace those
    // of an earlier seed, so a counter seeded again takes the new settings, while each call adds a
    // further events row. The times are fixed: last_seen 2000 is 33 minutes and 20 seconds after
    // the epoch, which the messages show as 00:33:20.
    void SeedEvent(const Seed& s) {
        // Makes an SQL literal by doubling each single quote, so a'b becomes 'a''b'.
        auto q = [](const std::string& text) {
            std::string out = "'";
            for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
            return out + "'";
        };
        // Used for the two sent flags alone, where an empty text stands for NULL. An empty
        // alertCnt goes through q and is stored as an empty string.
        auto nullable = [&](const std::string& text) { return text.empty() ? std::string("NULL") : q(text); };
        const std::string g = std::to_string(s.gid), c = std::to_string(s.cid);
        ASSERT_TRUE(Exec(EventsPath(),
                         "INSERT OR REPLACE INTO group_master (group_id, grp) VALUES (" + g + "," + q(s.group) + ");"
                         "INSERT OR REPLACE INTO counter_master (group_id, counter_id, name, sampling_time_frame, "
                         "threshold, mail_alert, down_count_override, notify_stable_override, counter_level_mail_to, "
                         "counter_level_mail_to_warning, counter_level_mail_to_critical, notify_till_stable_override, "
                         "reminder_interval_override) VALUES (" +
                             g + "," + c + "," + q(s.name) + "," + q(s.timeframe) + "," + q(s.threshold) + "," +
                             q(s.mailAlert) + "," + std::to_string(s.retryOverride) + "," + q(s.notifyStableOverride) +
                             "," + q(s.mailTo) + "," + q(s.mailToWarning) + "," + q(s.mailToCritical) + "," +
                             q(s.tillStableOverride) + "," + std::to_string(s.reminderOverride) +
                             ");"
                             "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value, "
                             "alert_cnt, critical_sent, warning_sent, ignored_timestamp) VALUES (1000, 2000, " +
                             std::to_string(s.downCount) + "," + g + "," + c + "," + std::to_string(s.type) + "," +
                             q(s.value) + "," + q(s.alertCnt) + "," + nullable(s.criticalSent) + "," +
                             nullable(s.warningSent) + "," + std::to_string(s.ignored) + ")"));
    }
    // alert_cnt|critical_sent|warning_sent of the counter's current row (NULL as "NULL").
    std::string Counts(int gid = kGroup, int cid = kCounter) {
        // The current row is the one with the latest last_seen. Seeded rows all share 2000, so the
        // higher id decides between them.
        auto rows = Query(EventsPath(), "SELECT alert_cnt, critical_sent, warning_sent FROM events WHERE group_id=" +
                                            std::to_string(gid) + " AND counter_id=" + std::to_string(cid) +
                                            " ORDER BY last_seen DESC, id DESC LIMIT 1");
        // No row at all gives an empty string, which differs from a row without flags, such as
        // "|NULL|NULL".
        if (rows.empty()) return "";
        for (std::string& cell : rows[0])
            if (cell == "<NULL>") cell = "NULL";
        return rows[0][0] + "|" + rows[0][1] + "|" + rows[0][2];
    }
    // One evaluation of "Connection usage" through the events store: alerting Critical at value,
    // or quiet.
    void Evaluate(int alerting, const char* value = "95") {
        // One record goes through the store, which decides by itself whether a row is opened,
        // updated or ended. The older rows are then moved back 10 seconds so that Counts finds the
        // row with the highest id.
        CounterAlertInfo r;
        FillAlertRecord(r, kGroup, kCounter, "Connections", "Connection usage", alerting, 3, value);
        ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1, 1));
        // Rows written within one second share last_seen: keep the latest row the newest.
        ASSERT_TRUE(Exec(EventsPath(), "UPDATE events SET last_seen = last_seen - 10 WHERE id < (SELECT MAX(id) FROM "
                                       "events)"));
    }

    ConnectionDetails m_server;
    ConfigMgr* m_savedCfg = nullptr;
};

}  // namespace notifytest
