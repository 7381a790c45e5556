// events.data: the move of each server's events out of the old shared file and the steps after.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/schemamigration.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::HookGuard;
using regtest::MakeFromFixture;
using regtest::ReadFile;
using regtest::Rows;
using regtest::Value;
using regtest::Version;

using Table = std::vector<std::vector<std::string>>;

// The old shared file lies at the registry's root and each server's own events.data in its
// directory. Migrate() imports one server at a time, so a test can run servers in any order or
// leave some out.
class EventsSchemaTest : public regtest::RegistryTest {
protected:
    // The old file is made at version 5.5 for each test; a test that needs another version or no
    // file changes it before calling Migrate().
    void SetUp() override {
        RegistryTest::SetUp();
        m_old = Path("events.data");
        MakeFromFixture(m_old, "events_old_5_5.sql");
    }
    int Migrate(const char* id) { return InternalEventsSchemaMigration(m_list, ServerDir(id).c_str()); }
    std::string File(const char* id) { return ServerDir(id) + "/events.data"; }

    std::string m_old;
};

TEST_F(EventsSchemaTest, EachServerGetsOnlyItsOwnEventsWithTimesInSeconds) {
    // The whole content is kept, not just some rows, so any write to the old file would show, even
    // one that changes no event.
    std::string before = ReadFile(m_old);
    ASSERT_EQ(Migrate("0001"), 1) << Log();
    ASSERT_EQ(Migrate("0002"), 1) << Log();
    EXPECT_EQ(m_list.IsOldEventsMigrated(), 1);
    EXPECT_EQ(ReadFile(m_old), before) << "the old file is only read";

    std::string one = File("0001");
    EXPECT_EQ(Version(one), "8.4");
    EXPECT_EQ(Rows(one, "SELECT group_id, grp FROM group_master ORDER BY group_id"),
              (Table{{"1", "MySQL"}, {"2", "System"}}));
    // IFNULL makes a NULL visible as '<null>', so it cannot be mistaken for an empty recipient
    // list.
    EXPECT_EQ(Rows(one, "SELECT group_id, counter_id, name, mail_alert, down_count_override, "
                        "IFNULL(counter_level_mail_to, '<null>') FROM counter_master ORDER BY group_id, counter_id"),
              (Table{{"1", "1", "Connections", "Yes", "2", "<null>"},
                     {"1", "2", "Slow queries", "Yes", "0", "<null>"},
                     {"2", "5", "Disk", "No", "0", "<null>"}}));
    // The event whose first timestamp row is gone stays behind.
    EXPECT_EQ(Rows(one, "SELECT group_id, counter_id, first_seen, last_seen, down_count, value, smtp_alert_cnt, "
                        "snmp_alert_cnt FROM events ORDER BY group_id, counter_id, first_seen"),
              (Table{{"1", "1", "1400000000", "1400000600", "2", "95", "3", "0"},
                     {"1", "2", "1400000300", "1400000900", "0", "12", "0", "0"},
                     {"2", "5", "1400000600", "1400000900", "1", "93", "0", "1"}}));

    std::string two = File("0002");
    EXPECT_EQ(Rows(two, "SELECT group_id, grp FROM group_master"), (Table{{"3", "Replication"}}));
    EXPECT_EQ(Rows(two, "SELECT group_id, counter_id FROM counter_master"), (Table{{"3", "1"}}));
    EXPECT_EQ(Rows(two, "SELECT first_seen, last_seen FROM events"), (Table{{"1400000000", "1400000300"}}));
}

// critical_mail_sent is 0 here but the SMTP count is 3, so critical_sent falls back to 1. The JSON
// texts end with a line feed, which is part of the stored value and of the comparison.
TEST_F(EventsSchemaTest, AlertCountsBecomeJsonAt8_4) {
    ASSERT_EQ(Migrate("0001"), 1) << Log();
    std::string one = File("0001");
    // mail_alert 'Yes', down_count 2, smtp 3, snmp 0, critical_mail_sent 0.
    EXPECT_EQ(Rows(one, "SELECT alert_cnt, critical_sent, warning_sent FROM events WHERE counter_id = 1"),
              (Table{{"{\"SMTP\":3,\"SNMP\":0}\n", "{\"SMTP\":1}\n", "{\"SMTP\":1}\n"}}));
    // down_count 0, and a counter without mail alerts: left as they were.
    EXPECT_EQ(Value(one, "SELECT alert_cnt FROM events WHERE counter_id = 2"), "");
    EXPECT_EQ(Value(one, "SELECT alert_cnt FROM events WHERE counter_id = 5"), "");
    // The columns of all four steps are there once.
    EXPECT_EQ(Count(one, "SELECT COUNT(*) FROM pragma_table_info('counter_master')"), 13);
    for (const char* column : {"alert_cnt", "critical_sent", "warning_sent", "critical_mail_sent", "warning_mail_sent"})
        EXPECT_EQ(Count(one, std::string("SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = '") + column + "'"),
                  1)
            << column;
}

// A sent count that is not 0 is taken over as it is, so 4 gives {"SMTP":4}. For a count of 0 the
// fallback depends on smtp_alert_cnt: with 0 there, as here, the result stays 0, while the 3 in
// the test above gives 1.
TEST_F(EventsSchemaTest, SentCountsKeepTheirValueAndSmtpFallsBack) {
    // A file at 8.3 with the mail-sent columns filled.
    ASSERT_EQ(Migrate("0001"), 1) << Log();
    std::string one = File("0001");
    // Clears what 8.4 wrote and sets the version back to 8.3, so that this step alone runs again.
    // The columns are already there at this point, and the step has to cope with that.
    Exec(one,
         "UPDATE events SET alert_cnt = '', critical_sent = NULL, warning_sent = NULL; "
         "UPDATE events SET critical_mail_sent = 4, warning_mail_sent = 0, smtp_alert_cnt = 0 WHERE counter_id = 1; "
         "DELETE FROM schema_version; INSERT INTO schema_version VALUES ('8.3', '8', '3');");
    ASSERT_EQ(Migrate("0001"), 1) << Log();
    EXPECT_EQ(Rows(one, "SELECT alert_cnt, critical_sent, warning_sent FROM events WHERE counter_id = 1"),
              (Table{{"{\"SMTP\":0,\"SNMP\":0}\n", "{\"SMTP\":4}\n", "{\"SMTP\":0}\n"}}));
}

// The version of the old file decides whether the recipients are read, not the presence of the
// column. At 5.5 the column added here is ignored and the result is NULL; at 5.53 the same address
// is carried over.
TEST_F(EventsSchemaTest, MailRecipientsOfCountersComeWithVersion5_53) {
    Exec(m_old, "ALTER TABLE events ADD counter_level_mail_to VARCHAR(255); "
                "UPDATE events SET counter_level_mail_to = 'dba@example.org' WHERE counter_id = 1;");
    ASSERT_EQ(Migrate("0001"), 1) << Log();
    EXPECT_EQ(Value(File("0001"), "SELECT IFNULL(counter_level_mail_to, '<null>') FROM counter_master WHERE counter_id = 1"),
              "<null>");

    Exec(m_old, "DELETE FROM schema_version; INSERT INTO schema_version VALUES ('5.53', '5', '53');");
    ASSERT_EQ(Migrate("0003"), 1) << Log();  // a server of the old file without events
    EXPECT_EQ(Count(File("0003"), "SELECT COUNT(*) FROM events"), 0);
    // Server 0001 has its own file at the current version by now and would not be imported again,
    // so its events are given to a new server id.
    Exec(m_old, "UPDATE events SET server_id = '0004' WHERE server_id = '0001';");
    ASSERT_EQ(Migrate("0004"), 1) << Log();
    EXPECT_EQ(Value(File("0004"), "SELECT counter_level_mail_to FROM counter_master WHERE counter_id = 1"),
              "dba@example.org");
}

TEST_F(EventsSchemaTest, RunStoppedAfter5_57ResumesAt6_22) {
    {
        // 5.57, the import, commits before 6.22 begins, so a failure at the commit of 6.22 must
        // leave the imported events in place.
        HookGuard hook("events.data", "6.22", "commit");
        EXPECT_EQ(Migrate("0001"), 0);
        // The list names the steps that were started, so the failed 6.22 is in it.
        EXPECT_EQ(HookGuard::StepsRun("events.data"), (std::vector<std::string>{"5.57", "6.22"}));
    }
    std::string one = File("0001");
    EXPECT_EQ(Version(one), "5.57");
    EXPECT_EQ(Count(one, "SELECT COUNT(*) FROM events"), 3);
    // The flag depends on the import and not on the later steps, so it is already 1 although the
    // run failed.
    EXPECT_EQ(m_list.IsOldEventsMigrated(), 1);

    // A new guard starts with an empty list, so the steps below belong to the second run alone.
    HookGuard hook;
    ASSERT_EQ(Migrate("0001"), 1) << Log();
    EXPECT_EQ(HookGuard::StepsRun("events.data"), (std::vector<std::string>{"6.22", "8.3", "8.4"}));
    EXPECT_EQ(Version(one), "8.4");
    // Still three events: the resumed run does not import them a second time.
    EXPECT_EQ(Count(one, "SELECT COUNT(*) FROM events"), 3);
}

// A missing old file is no failure: the run returns 1, but no version row is written and the
// migrated flag stays 0.
TEST_F(EventsSchemaTest, WithoutOldFileNothingIsImportedOrCreated) {
    std::filesystem::remove(m_old);
    ASSERT_EQ(Migrate("0001"), 1) << Log();
    // SQLite creates a missing database when it is opened with its default flags, so the migration
    // has to look for the file first.
    EXPECT_FALSE(std::filesystem::exists(m_old));
    EXPECT_EQ(Count(File("0001"), "SELECT COUNT(*) FROM schema_version"), 0);
    EXPECT_EQ(m_list.IsOldEventsMigrated(), 0);
}

TEST_F(EventsSchemaTest, FailedImportKeepsTheOldFileFromRemoval) {
    ASSERT_EQ(Migrate("0001"), 1) << Log();
    EXPECT_EQ(m_list.IsOldEventsMigrated(), 1);
    // 0002 has an events table of its own that the import cannot fill.
    Exec(File("0002"), "CREATE TABLE events (x INTEGER);");
    EXPECT_EQ(Migrate("0002"), 0);
    // One failed server is enough to take the flag back to 0, although 0001 was imported.
    EXPECT_EQ(m_list.IsOldEventsMigrated(), 0);
    // This value still stands from server 0001, so IsOldEventsMigrated() cannot rest on it alone
    // and has to take the failure into account.
    EXPECT_EQ(m_list.m_oldEventsImported, 1);
    // Nothing of the failed step stays, and the old file is not held attached.
    EXPECT_EQ(Count(File("0002"), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'group_master'"), 0);
    // A write needs the lock on the old file, so it would fail if the broken import still held a
    // transaction on it.
    Exec(m_old, "UPDATE events SET value = value;");
    // The event of 0002 exists nowhere else yet, so it must still be in the old file for another
    // try.
    EXPECT_EQ(Count(m_old, "SELECT COUNT(*) FROM events WHERE server_id = '0002'"), 1);
}

TEST_F(EventsSchemaTest, OldFileVersionIsReadWithoutCreatingIt) {
    double version = 0;
    EXPECT_EQ(m_list.ReadOldEventsSchemaVersion(&version), 1);
    // The exact comparison is fine because 5.5 has an exact binary form.
    EXPECT_EQ(version, 5.5);
    EXPECT_EQ(m_list.IsEventDbExists(), 1);
    std::filesystem::remove(m_old);
    // An arbitrary value that must survive: when the file is missing the call returns 0 and leaves
    // the caller's variable alone.
    version = 7;
    EXPECT_EQ(m_list.ReadOldEventsSchemaVersion(&version), 0);
    EXPECT_EQ(version, 7);
    EXPECT_EQ(m_list.IsEventDbExists(), 0);
    EXPECT_FALSE(std::filesystem::exists(m_old));
}

}  // namespace
