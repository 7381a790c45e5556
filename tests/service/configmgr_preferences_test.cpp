// ConfigMgr's global preferences ([preferences] of preferences.config), the key-value store
// (pref_master rows of user 0) and the notification-change times.
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/registry/registry_test_util.h"
#include "tests/service/configmgr_fixture.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::Value;

// Compares two views of the preferences: what the manager returns from its getters, and the rows
// of preferences.config, which the tests read and alter by SQL beside it. After altering rows by
// SQL, a test has the manager read again, by a Read call or by Restart(), before it looks at the
// getters. Restart() also shows that a saved value reached the file and was not just held in
// memory.
class PreferencesTest : public cfgtest::ConfigMgrFixture {
protected:
    int Rows(const std::string& key) {
        // The key is pasted into the SQL text, so it must not hold a single quote.
        return Count(PrefsPath(), "SELECT COUNT(*) FROM pref_master WHERE user_id = 0 AND pref_key = '" + key + "'");
    }
    std::string Stored(const std::string& key) {
        return Value(PrefsPath(), "SELECT pref_value FROM pref_master WHERE user_id = 0 AND pref_key = '" + key + "'");
    }
    // A fresh manager over the same files (what a restart reads).
    ConfigMgr& Restart() {
        // Cfg() makes a manager only when none is held, so this reset is what forces the new read.
        m_cfg.reset();
        return Cfg();
    }
};

TEST_F(PreferencesTest, HeldValuesFollowTheRowWithItsBounds) {
    struct Case {
        const char* sql;
        std::function<void(ConfigMgr&)> check;
    };
    // The cases run in order on the same table and nothing is reset between them, so each
    // statement sets every column its check reads. A truncation limit that is too small falls back
    // to 10000 (500 gives 10000, not a lower bound), one that is too large is cut to 64000, and a
    // slow query time of 0 reads as 10.
    const std::vector<Case> cases = {
        {"UPDATE preferences SET default_landing_page = 'slowlog.html'",
         [](ConfigMgr& c) {
             qxString page;
             // The getter returns the length of the text: queryanalyzer.html has 18 characters.
             // The stored slowlog.html is swapped for it, in any letter case.
             EXPECT_EQ(c.GetDefaultLandingPage(page), 18u);
             EXPECT_STREQ(page.GetText(), "queryanalyzer.html");
         }},
        {"UPDATE preferences SET default_landing_page = 'SlowLog.HTML'",
         [](ConfigMgr& c) {
             qxString page;
             c.GetDefaultLandingPage(page);
             EXPECT_STREQ(page.GetText(), "queryanalyzer.html");
         }},
        {"UPDATE preferences SET default_landing_page = NULL",
         [](ConfigMgr& c) {
             qxString page;
             c.GetDefaultLandingPage(page);
             EXPECT_STREQ(page.GetText(), "monitors");
         }},
        {"UPDATE preferences SET query_truncation_limit = 500",
         [](ConfigMgr& c) { EXPECT_EQ(c.GetQueryTruncationLimit(), 10000); }},
        {"UPDATE preferences SET query_truncation_limit = 100000",
         [](ConfigMgr& c) { EXPECT_EQ(c.GetQueryTruncationLimit(), 64000); }},
        {"UPDATE preferences SET query_truncation_limit = 20000",
         [](ConfigMgr& c) { EXPECT_EQ(c.GetQueryTruncationLimit(), 20000); }},
        {"UPDATE preferences SET rt_slow_query_time = 0", [](ConfigMgr& c) { EXPECT_EQ(c.GetRtSlowQueryTime(), 10); }},
        {"UPDATE preferences SET rt_slow_query_time = 3", [](ConfigMgr& c) { EXPECT_EQ(c.GetRtSlowQueryTime(), 3); }},
        {"UPDATE preferences SET server_warmup_time = '600', auto_update_check = 0, disable_all_notification = 1",
         [](ConfigMgr& c) {
             EXPECT_EQ(c.GetServerWarmupTime(), 600);
             EXPECT_EQ(c.GetAutoUpdateCheck(), 0);
             EXPECT_EQ(c.GetDisableAllNotification(), 1);
         }},
        {"UPDATE preferences SET csv_field_separator = '\"', csv_line_terminator = '\\r\\n'",
         [](ConfigMgr& c) {
             qxString text;
             c.GetCsvFieldSeparator(text);
             // The row holds a lone double quote; the getter gives two characters, a backslash and
             // the quote.
             EXPECT_STREQ(text.GetText(), "\\\"");
             c.GetCsvLineTerminator(text);
             EXPECT_STREQ(text.GetText(), "\\r\\n");  // as stored: four characters
         }},
    };
    // The first call makes and migrates the file, which must be there before Exec changes its
    // rows.
    Cfg();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Exec(PrefsPath(), c.sql);
        // The held values do not follow a change made by SQL until the row is read again.
        ASSERT_EQ(Cfg().ReadPreferences(), 1) << LogText();
        c.check(Cfg());
    }
}

TEST_F(PreferencesTest, GlobalKeysOfTheStore) {
    struct Case {
        const char* rows;
        int threshold;
        const char* subject;
    };
    // A threshold of 0 or one that is not a number gives 10, and an empty or absent subject gives
    // the default. Keys match in any letter case. When a key has two rows, the second wins: 7 and
    // then 9 gives 9.
    const std::vector<Case> cases = {
        {"('free_disk_threashold', '0'), ('alert_subject', '')", 10, kDefaultAlertSubject},
        {"('free_disk_threashold', 'abc')", 10, kDefaultAlertSubject},
        {"('FREE_DISK_THREASHOLD', '25'), ('Alert_Subject', 'Mine')", 25, "Mine"},
        {"('free_disk_threashold', '7'), ('free_disk_threashold', '9')", 9, kDefaultAlertSubject},
    };
    Cfg();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        // Both keys are deleted in any letter case first, so a case sees only its own rows. SQLite
        // names the columns of a VALUES list column1 and column2, so a case lists just key and
        // value while user_id is fixed at 0.
        Exec(PrefsPath(), std::string("DELETE FROM pref_master WHERE pref_key COLLATE NOCASE IN ('free_disk_threashold', "
                                      "'alert_subject'); INSERT INTO pref_master (user_id, pref_key, "
                                      "pref_value) SELECT 0, column1, column2 FROM (VALUES ") +
                                 c.rows + ")");
        ASSERT_EQ(Cfg().ReadPrefMasterValues(), 1);
        EXPECT_EQ(Cfg().GetFreeDiskThreshold(), c.threshold);
        qxString subject;
        Cfg().GetAlertSubject(subject);
        EXPECT_STREQ(subject.GetText(), c.subject);
    }
}

TEST_F(PreferencesTest, EmptyTableGivesTheStartValuesAndTheNextUpdateMakesRowOne) {
    Cfg();
    Exec(PrefsPath(), "DELETE FROM preferences");
    // The rows were deleted under a live manager that had already read them, so a new one is
    // needed to show the start values.
    ConfigMgr& cfg = Restart();
    EXPECT_EQ(cfg.GetServerWarmupTime(), 10800);
    EXPECT_EQ(cfg.GetQueryTruncationLimit(), 10000);
    EXPECT_EQ(cfg.GetAutoUpdateCheck(), 1);
    qxString t1, t2, t3, c1, c2, c3;
    cfg.GetProcesslistSettings(t1, t2, t3, c1, c2, c3);
    EXPECT_STREQ(t1.GetText(), "10");
    EXPECT_STREQ(t2.GetText(), "5");
    EXPECT_STREQ(t3.GetText(), "2");
    EXPECT_STREQ(c1.GetText(), "#FFDDDD");
    EXPECT_STREQ(c2.GetText(), "#FFFFA0");
    EXPECT_STREQ(c3.GetText(), "#FFFFE1");

    // There is no row to update, so the call has to make one, and it must get id 1. The truncation
    // limit checked at the end shows that the new row leaves the other preferences at their start
    // values.
    ASSERT_EQ(cfg.UpdatePreference("server_warmup_time", "600"), 1) << LogText();
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM preferences WHERE id = 1"), 1);
    EXPECT_EQ(cfg.GetServerWarmupTime(), 600);
    EXPECT_EQ(cfg.GetQueryTruncationLimit(), 10000);
}

TEST_F(PreferencesTest, UpdatesAreAllowListedAndBound) {
    ConfigMgr& cfg = Cfg();
    std::string before = Value(PrefsPath(), "SELECT graph_bg_color1 FROM preferences");
    // A column outside the allowed list returns 0 and leaves the row as it was, even though
    // graph_bg_color1 is a real column of the table.
    EXPECT_EQ(cfg.UpdatePreference("graph_bg_color1", "#000000"), 0);
    // The column name becomes part of the statement and cannot be bound, so text that smuggles in
    // a second assignment must fail the list check.
    EXPECT_EQ(cfg.UpdatePreference("id = 2, default_landing_page", "x"), 0);
    EXPECT_EQ(Value(PrefsPath(), "SELECT graph_bg_color1 FROM preferences"), before);

    // Pasted into the statement, this value would end it and drop a table. Bound as a parameter it
    // is plain text, so it must come back letter for letter and user_details must still exist.
    const char* hostile = "x'); DROP TABLE user_details;--";
    ASSERT_EQ(cfg.UpdatePreference("default_landing_page", hostile), 1) << LogText();
    EXPECT_EQ(Value(PrefsPath(), "SELECT default_landing_page FROM preferences"), hostile);
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'user_details'"), 1);
    qxString page;
    cfg.GetDefaultLandingPage(page);
    EXPECT_STREQ(page.GetText(), hostile);
    ASSERT_EQ(cfg.UpdatePreference("query_truncation_limit", "70000"), 1);
    // An update passes through the same bounds as a read: 70000 is held as 64000.
    EXPECT_EQ(cfg.GetQueryTruncationLimit(), 64000);

    ProcesslistPreferences pl;
    pl.criticalTime = 30;
    pl.warning1Time = 20;
    pl.warning2Time = 10;
    pl.autoadjustHeight = 0;
    pl.truncatedQuery = 0;
    pl.criticalColor.SetAs("#111111");
    pl.warning1Color.SetAs("#222222");
    // The quote in this value checks binding for the process list update as well.
    pl.warning2Color.SetAs("it's");
    ASSERT_EQ(cfg.UpdateProcesslistPreferences(pl), 1) << LogText();
    EXPECT_EQ(cfg.GetProcesslistCriticalTime(), 30);
    EXPECT_EQ(cfg.GetProcesslistAutoadjustHeight(), 0);
    EXPECT_EQ(cfg.GetProcesslistTruncatedQuery(), 0);
    qxString color;
    cfg.GetProcesslistWarning2Color(color);
    EXPECT_STREQ(color.GetText(), "it's");

    GraphColorPreferences graph;
    // Each colour gets its own index as last digit, #000000 to #000007, so two swapped columns
    // would show up in the comparison.
    for (int i = 0; i < 8; ++i) graph.colors[i].Sprintf("#00000%d", i);
    ASSERT_EQ(cfg.UpdateGraphColorPreferences(graph), 1);
    GraphColorPreferences out;
    cfg.GetGraphColors(out);
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(out.colors[i].GetText(), graph.colors[i].GetText());
    // This getter returns the entry at index 7, the last of the eight.
    cfg.GetGraphLineColor4(color);
    EXPECT_STREQ(color.GetText(), "#000007");
    // A restart reads what was saved.
    EXPECT_EQ(Restart().GetProcesslistWarning1Time(), 20);
}

TEST_F(PreferencesTest, SaversKeepOneRowPerKey) {
    ConfigMgr& cfg = Cfg();
    // The first argument is the pid setting and the second the syslog switch, as the reads below
    // show: pid 0, switch 1.
    ASSERT_EQ(cfg.SaveSyslogSettings(0, 1), 1) << LogText();
    // Saving the same pair again must replace the rows; a plain insert would leave two for each
    // key.
    ASSERT_EQ(cfg.SaveSyslogSettings(0, 1), 1);
    EXPECT_EQ(Rows("include_pid_in_syslog"), 1);
    EXPECT_EQ(Rows("Is_write_to_syslog"), 1);
    EXPECT_EQ(Stored("Is_write_to_syslog"), "1");
    EXPECT_EQ(cfg.GetIncludePidInSyslog(), 0);

    // The count is taken beforehand because the store may or may not already have a row for the
    // threshold. Setting the value already held returns 1 and must leave that count alone.
    int rows = Rows("free_disk_threashold");
    EXPECT_EQ(cfg.SetFreeDiskThreshold(cfg.GetFreeDiskThreshold()), 1);
    EXPECT_EQ(Rows("free_disk_threashold"), rows);  // nothing written
    ASSERT_EQ(cfg.SetFreeDiskThreshold(20), 1);
    EXPECT_EQ(Rows("free_disk_threashold"), 1);
    EXPECT_EQ(Stored("free_disk_threashold"), "20");
    EXPECT_EQ(Restart().GetFreeDiskThreshold(), 20);
}

TEST_F(PreferencesTest, AlertSubjectAndSyslogPidThroughUpdatePrefMasterValue) {
    ConfigMgr& cfg = Cfg();
    std::string upper = kDefaultAlertSubject;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    int rows = Rows("alert_subject");
    // The subject is compared without regard to letter case, so the default in capitals counts as
    // no change: the call returns 1 and the row count stays.
    EXPECT_EQ(cfg.UpdatePrefMasterValue("alert_subject", upper.c_str()), 1);
    EXPECT_EQ(Rows("alert_subject"), rows);
    // A key this function does not handle also returns 1 but gets no row, so a result of 1 does
    // not prove that something was written.
    EXPECT_EQ(cfg.UpdatePrefMasterValue("some_key", "x"), 1);
    EXPECT_EQ(Rows("some_key"), 0);

    ASSERT_EQ(cfg.UpdatePrefMasterValue("ALERT_SUBJECT", "[$SERVER_NAME] down"), 1);
    qxString subject;
    cfg.GetAlertSubject(subject);
    EXPECT_STREQ(subject.GetText(), "[$SERVER_NAME] down");
    // The row is stored under the key as the caller spelled it, here in capitals, while the getter
    // still finds the new subject.
    EXPECT_EQ(Stored("ALERT_SUBJECT"), "[$SERVER_NAME] down");
    ASSERT_EQ(cfg.UpdatePrefMasterValue("include_pid_in_syslog", "0"), 1);
    EXPECT_EQ(cfg.GetIncludePidInSyslog(), 0);
}

TEST_F(PreferencesTest, FailedInsertLeavesTheOldRow) {
    ConfigMgr& cfg = Cfg();
    ASSERT_EQ(cfg.SaveFreeDiskThreshold(20), 1);
    // RAISE(ABORT) undoes just the failing insert and leaves an open transaction open. A saver
    // that deletes the old row before inserting must therefore roll back itself, or the 20 saved
    // above would be lost.
    Exec(PrefsPath(),
         "CREATE TRIGGER refuse BEFORE INSERT ON pref_master WHEN NEW.pref_key = 'free_disk_threashold' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(cfg.SaveFreeDiskThreshold(30), 0);
    EXPECT_EQ(Rows("free_disk_threashold"), 1);
    EXPECT_EQ(Stored("free_disk_threashold"), "20");
    // The held value must change only after a successful write, so it stays in step with the row
    // at 20.
    EXPECT_EQ(cfg.GetFreeDiskThreshold(), 20);
    EXPECT_TRUE(LogHas("SaveFreeDiskThreshold: Unable to step through SQLite statement -- ")) << LogText();
}

TEST_F(PreferencesTest, LockedFileMakesASaverFail) {
    ConfigMgr& cfg = Cfg();
    // A short wait, so that the two blocked saves fail soon; TearDown sets it back to 0.
    ConfigMgr::SetPreferencesBusyTimeoutForTest(200);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(PrefsPath().c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without writing anything, so the savers below
    // cannot get it.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(cfg.SaveFreeDiskThreshold(40), 0);
    EXPECT_EQ(cfg.SaveSyslogSettings(1, 1), 0);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Neither the file nor the held value took the 40, so the start value of 10 is still there.
    EXPECT_EQ(cfg.GetFreeDiskThreshold(), 10);
    EXPECT_TRUE(LogHas("SaveFreeDiskThreshold: Unable to step through SQLite statement -- ")) << LogText();
    // The same save works once the lock is gone, which shows that the failed ones left no
    // transaction open behind them.
    EXPECT_EQ(cfg.SaveFreeDiskThreshold(40), 1);
}

TEST_F(PreferencesTest, RowsAndRulesByStatement) {
    // The functions below are not members of the manager; this call just makes the file and its
    // tables.
    Cfg();
    ASSERT_EQ(InsertIntoPrefMaster(3, "dashboard_selected", "1,2"), 1);
    ASSERT_EQ(InsertIntoPrefMaster(4, "dashboard_selected", "x'); --"), 1);
    // With 1 as first argument only the given user's row goes, so user 4's row is left. With 0, as
    // in the next delete, the user number is ignored: passing 0 removes the row of user 4.
    EXPECT_EQ(DeleteFromPrefMaster(1, "dashboard_selected", 3), 1);
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM pref_master WHERE pref_key = 'dashboard_selected'"), 1);
    EXPECT_EQ(DeleteFromPrefMaster(0, "dashboard_selected", 0), 1);
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM pref_master WHERE pref_key = 'dashboard_selected'"), 0);

    Exec(PrefsPath(), "INSERT INTO slack_details (rulename, channelname) VALUES ('ops', '#ops'), ('dev', '#dev')");
    EXPECT_EQ(DeleteByRuleNameFromTable("slack_details", "ops"), 1);
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM slack_details"), 1);
    // user_details exists but is not a table this function may delete from, so it returns 0. The
    // table name cannot be bound, so the longer text in the next call must be refused as well.
    EXPECT_EQ(DeleteByRuleNameFromTable("user_details", "ops"), 0);
    EXPECT_EQ(DeleteByRuleNameFromTable("slack_details; DROP TABLE user_details", "dev"), 0);
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM slack_details"), 1);
}

TEST_F(PreferencesTest, NotificationChangeTimes) {
    ConfigMgr& cfg = Cfg();
    qxString ts("unset");
    cfg.GetLastNotificationChangeTs(ts);
    // With no change recorded yet the getter empties the string, so the earlier text does not
    // remain.
    EXPECT_STREQ(ts.GetText(), "");
    // The getter reports the later of the two times. The disk time 300 counts while it is alone,
    // then gives way to 1700000000123, which needs more than 32 bits.
    cfg.SetDiskStateChangeTime(300);
    cfg.GetLastNotificationChangeTs(ts);
    EXPECT_STREQ(ts.GetText(), "300");
    cfg.SetLastNotificationChangeTime(1700000000123LL);
    cfg.GetLastNotificationChangeTs(ts);
    EXPECT_STREQ(ts.GetText(), "1700000000123");
    // An older time does not move the notification time back: had 500 been stored, the later of
    // 500 and 300 would be reported.
    cfg.SetLastNotificationChangeTime(500);
    cfg.GetLastNotificationChangeTs(ts);
    EXPECT_STREQ(ts.GetText(), "1700000000123");
    cfg.SetDiskStateChangeTime(1700000000123LL);
    cfg.GetLastNotificationChangeTs(ts);
    EXPECT_STREQ(ts.GetText(), "1700000000123");
    cfg.SetDiskStateChangeTime(1700000000200LL);
    cfg.GetLastNotificationChangeTs(ts);
    EXPECT_STREQ(ts.GetText(), "1700000000200");
}

TEST_F(PreferencesTest, StartFailsWhenThePreferencesCannotBeRead) {
    Cfg();
    Exec(PrefsPath(), "DROP TABLE preferences");
    m_cfg.reset();
    // A local manager is used because Cfg() expects InitPreferences to succeed and would record a
    // failure here.
    ConfigMgr cfg;
    // The migration at the current version makes nothing; the read fails and stops the start.
    EXPECT_EQ(cfg.InitPreferences(), 0);
    EXPECT_TRUE(LogHas("ErrMsg:Error reading preferences.")) << LogText();
    EXPECT_TRUE(LogHas("ReadPreferences: Unable to prepare SQLite statement -- ")) << LogText();
}

}  // namespace
