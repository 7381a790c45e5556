// preferences.config: a new file, the per-user preferences, notification switches, the stored
// passwords and the mail subject, each from a fixture at its version.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/schemamigration.h"
#include "src/qxsecret.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::HookGuard;
using regtest::MakeFromFixture;
using regtest::Rows;
using regtest::Value;
using regtest::Version;

using Table = std::vector<std::vector<std::string>>;

// Whatever version a file starts from, it must end up holding these tables; the new-file test and
// the 5.06 test look up each name in sqlite_master and expect exactly one hit.
const char* const kBaseTables[] = {"user_details", "role_details",  "smtp_details",  "snmp_details",      "ldap_details",
                                   "externalrole_map", "access_tokens", "slack_details", "pager_duty_details"};

// Each test puts preferences.config into the base fixture's private directory, runs the driver,
// then reads the file through separate SQLite connections, so the checks see what was committed
// and not the driver's own state. The base also loads the key that the stored passwords depend on.
class PreferencesSchemaTest : public regtest::RegistryTest {
protected:
    // The base SetUp has to run first: it creates m_dir, which Path() puts in front of the name.
    void SetUp() override {
        RegistryTest::SetUp();
        m_path = Path("preferences.config");
    }
    // The driver takes no path; it finds the file through the configuration directory that the
    // base SetUp gave m_list. 1 means the file was accepted or brought up to date, 0 that it
    // stopped.
    int Migrate() { return InternalPreferencesSchemaMigration(m_list); }
    // The plain text of a value held in the stored-secret form.
    std::string Decrypted(const std::string& sql) {
        std::string hex = Value(m_path, sql);
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        qxString stored;
        // The length is passed explicitly because encrypted bytes may include a zero, which would
        // end a C string early.
        stored.SetAs(bytes.data(), static_cast<int>(bytes.size()));
        qxString plain;
        DecryptValue(stored, plain);
        return plain.GetText();
    }
    std::string m_path;
};

// No fixture is written here, so the driver itself has to create the file.
TEST_F(PreferencesSchemaTest, NewFileGetsBaseTablesOneRowAndCurrentVersion) {
    const int counts[5] = {10, 10, 10, 10, 10};
    // The landing page carries both kinds of quote, so a value pasted unescaped into the INSERT
    // would break the statement or come back altered.
    m_list.SetIniPreferences("it's \"mine\"", 7200, counts);
    ASSERT_EQ(Migrate(), 1) << Log();
    // This flag tells a created file from an upgraded one; the tests that start from a fixture
    // expect 0.
    EXPECT_EQ(m_list.m_newPreferences, 1);
    // The last step of this file is 8.9, although the schema version shared by the drivers is
    // 8.95.
    EXPECT_EQ(Version(m_path), "8.9");
    for (const char* table : kBaseTables)
        EXPECT_EQ(Count(m_path, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '") +
                                    table + "'"),
                  1)
            << table;
    EXPECT_EQ(Rows(m_path, "SELECT id, default_landing_page, server_warmup_time FROM preferences"),
              (Table{{"1", "it's \"mine\"", "7200"}}));
    EXPECT_EQ(Count(m_path, "SELECT COUNT(*) FROM user_details"), 0);
    EXPECT_EQ(Count(m_path, "SELECT COUNT(*) FROM pref_master"), 0);
    // SQLite stores WAL mode in the database file, so the test's own connection sees what the
    // driver set.
    EXPECT_EQ(Value(m_path, "PRAGMA journal_mode"), "wal");
    // The columns every step added, in the order they were added.
    EXPECT_EQ(Value(m_path, "SELECT group_concat(name, ',') FROM pragma_table_info('preferences')"),
              "id,default_landing_page,server_warmup_time,processlist_critical_time,processlist_critical_color,"
              "processlist_warning1_time,processlist_warning1_color,processlist_warning2_time,processlist_warning2_color,"
              "csv_field_separator,auto_update_check,graph_bg_color1,graph_bg_color2,graph_canvasbg_color1,"
              "graph_canvasbg_color2,graph_line_color1,graph_line_color2,graph_line_color3,graph_line_color4,"
              "disable_all_datacollection,disable_all_notification,rt_slow_query_time,query_truncation_limit,"
              "csv_line_terminator,processlist_autoadjust_height,processlist_truncated_query");
    // The C++ literal stands for a backslash, r, backslash, n: the terminator is stored as escape
    // text, not as real CR and LF characters.
    EXPECT_EQ(Value(m_path, "SELECT csv_line_terminator || '|' || graph_line_color1 || '|' || processlist_critical_color "
                            "FROM preferences"),
              "\\r\\n|#34428b|#eb3c00");
    EXPECT_EQ(Value(m_path, "SELECT group_concat(name, ',') FROM pragma_table_info('snmp_details')"),
              "snmp_id,snmp_target,snmp_port,snmp_community,is_enable_statustraps,snmp_from,snmp_version,"
              "is_snmp_notification,snmp_format");
    // Running again changes nothing.
    ASSERT_EQ(Migrate(), 1);
    // The row with the ini values must be inserted only when the file is created; a repeat would
    // show up as 2.
    EXPECT_EQ(Count(m_path, "SELECT COUNT(*) FROM preferences"), 1);
}

// Each page's count limits how many of a user's selected servers are carried over. Dave has three:
// Overview with 2 keeps 0001,0002, Threads with 1 keeps 0001, Dashboard with 3 keeps them all, and
// the counts 10 and 20 exceed the list and change nothing.
TEST_F(PreferencesSchemaTest, SelectedServersBecomePerUserPreferencesAt8_0) {
    MakeFromFixture(m_path, "preferences_7_01.sql");
    const int counts[5] = {2, 3, 10, 1, 20};  // Overview, Dashboard, Monitors, Threads, CompareConfig
    m_list.SetIniPreferences("monitors", 10800, counts);
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(m_list.m_newPreferences, 0);
    EXPECT_EQ(Version(m_path), "8.9");
    std::string dave = "(SELECT user_id FROM user_details WHERE username = 'dave')";
    EXPECT_EQ(Rows(m_path, "SELECT pref_key, pref_value FROM pref_master WHERE user_id = " + dave + " ORDER BY pref_key"),
              (Table{{"compareconfig_selected", "0001,0002,0003"},
                     {"dashboard_selected", "0001,0002,0003"},
                     {"monitors_selected", "0001,0002,0003"},
                     {"overview_selected", "0001,0002"},
                     {"threads_selected", "0001"}}));
    // Erin gets no rows at all, rather than rows with an empty value.
    EXPECT_EQ(Count(m_path, "SELECT COUNT(*) FROM pref_master WHERE user_id = "
                            "(SELECT user_id FROM user_details WHERE username = 'erin')"),
              0);
    EXPECT_EQ(Value(m_path, "SELECT pref_value FROM pref_master WHERE pref_key = 'overview_selected' AND user_id = "
                            "(SELECT user_id FROM user_details WHERE username = 'admin')"),
              "0004");
    // 8.5: the tab bit 256 for every user and role.
    EXPECT_EQ(Value(m_path, "SELECT tabs FROM user_details WHERE username = 'dave'"), "511");
    // 259 is 256 + 2 + 1: the new bit is added beside the lower ones, which the step must not
    // clear.
    EXPECT_EQ(Value(m_path, "SELECT tabs FROM role_details"), "259");
}

TEST_F(PreferencesSchemaTest, NotificationSwitchesSubjectAndStoredPasswordsFrom8_3) {
    MakeFromFixture(m_path, "preferences_8_3.sql");
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Version(m_path), "8.9");
    EXPECT_EQ(Rows(m_path, "SELECT smtp_id, is_email_notification FROM smtp_details ORDER BY smtp_id"),
              (Table{{"1", "1"}, {"2", "1"}}));
    EXPECT_EQ(Value(m_path, "SELECT is_snmp_notification FROM snmp_details"), "1");
    // The two users end with different subjects, so a step that wrote one text for everybody would
    // fail here.
    EXPECT_EQ(Rows(m_path, "SELECT user_id, pref_value FROM pref_master WHERE pref_key = 'alert_subject' ORDER BY user_id"),
              (Table{{"1", "Ulmira for MySQL | [$ALERT_TYPE] | [$SERVER_NAME] | [$MSG_DETAILS]"},
                     {"2", "Alert on [$SERVER_NAME]"}}));
    EXPECT_EQ(Value(m_path, "SELECT pref_value FROM pref_master WHERE pref_key = 'onboarding_popup_shown'"), "0");
    // Both SMTP accounts and the LDAP bind password in the stored-secret form.
    EXPECT_EQ(Value(m_path, "SELECT typeof(acc_pwd) FROM smtp_details WHERE smtp_id = 1"), "blob");
    // At this version account 1's password is held as encoded text (the test without a key reads
    // it below), so the step must first recover the plain password; encrypting the encoded text
    // would make this comparison fail.
    EXPECT_EQ(Decrypted("SELECT hex(acc_pwd) FROM smtp_details WHERE smtp_id = 1"), "smtp one");
    EXPECT_EQ(Decrypted("SELECT hex(acc_pwd) FROM smtp_details WHERE smtp_id = 2"), "smtp two");
    EXPECT_EQ(Value(m_path, "SELECT typeof(user_dn_password) FROM ldap_details"), "blob");
    EXPECT_EQ(Decrypted("SELECT hex(user_dn_password) FROM ldap_details WHERE ldap_id = 1"), "ldap bind");
    // Once: a second run leaves the stored bytes alone.
    std::string stored = Value(m_path, "SELECT hex(user_dn_password) FROM ldap_details");
    ASSERT_EQ(Migrate(), 1);
    // The raw bytes are compared because encrypting an already encrypted value would still leave a
    // blob, and a check of the type alone would miss it.
    EXPECT_EQ(Value(m_path, "SELECT hex(user_dn_password) FROM ldap_details"), stored);
}

TEST_F(PreferencesSchemaTest, PlainLdapPasswordAt8_7IsEncryptedOnceAt8_8) {
    MakeFromFixture(m_path, "preferences_8_3.sql");
    // Only the version row changes; the tables and passwords stay as the 8.3 fixture made them.
    // The driver goes by the stored version, so the steps up to 8.7 are skipped.
    Exec(m_path, "DELETE FROM schema_version; INSERT INTO schema_version VALUES ('8.7', '8', '7');");
    // Without arguments the guard names no step to fail and only records; it has to exist before
    // Migrate for the steps to be seen.
    HookGuard hook;
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(HookGuard::StepsRun("preferences.config"), (std::vector<std::string>{"8.8", "8.9"}));
    EXPECT_EQ(Decrypted("SELECT hex(user_dn_password) FROM ldap_details"), "ldap bind");
    EXPECT_EQ(Decrypted("SELECT hex(acc_pwd) FROM smtp_details WHERE smtp_id = 2"), "smtp two");
}

TEST_F(PreferencesSchemaTest, Reencoding8_8WithoutKeyLeavesFileAt8_7) {
    MakeFromFixture(m_path, "preferences_8_3.sql");
    Exec(m_path, "DELETE FROM schema_version; INSERT INTO schema_version VALUES ('8.7', '8', '7');");
    // SetUp has already loaded a key, so it is dropped here, after the fixture is in place and
    // before the driver runs, which makes the encryption in 8.8 fail.
    qxSecretStore::UnloadKey();
    EXPECT_EQ(Migrate(), 0);
    // Version and passwords must stay behind together. If one password were already encrypted
    // while the file still said 8.7, the next run would take that blob for an old value and
    // encrypt it again.
    EXPECT_EQ(Version(m_path), "8.7");
    EXPECT_EQ(Value(m_path, "SELECT acc_pwd FROM smtp_details WHERE smtp_id = 1"), "ubY6OBC3N7IA");
    EXPECT_EQ(Value(m_path, "SELECT user_dn_password FROM ldap_details"), "ldap bind");
    // A step after 8.7 adds this column, so its absence shows that the driver stopped at the
    // failure instead of going on to 8.9.
    EXPECT_EQ(Count(m_path, "SELECT COUNT(*) FROM pragma_table_info('preferences') WHERE name = 'processlist_truncated_query'"),
              0);
    // The key file that SetUp created is still in m_dir, so the same key comes back and the second
    // run resumes from 8.7 without any repair of the file.
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Decrypted("SELECT hex(acc_pwd) FROM smtp_details WHERE smtp_id = 1"), "smtp one");
}

TEST_F(PreferencesSchemaTest, UserPasswordsAreHashedAndSmtpPasswordStoredFrom5_06) {
    MakeFromFixture(m_path, "preferences_5_06.sql");
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(m_list.m_newPreferences, 0);
    EXPECT_EQ(Version(m_path), "8.9");
    // The passwords as the users know them, which must still be accepted after hashing. Carol's
    // contains an apostrophe, which would break an UPDATE built without escaping.
    struct Row {
        const char* user;
        const char* oldPassword;
    } users[] = {{"alice", "alice pw"}, {"carol", "c@rol's"}};
    for (const Row& u : users) {
        std::string stored = Value(m_path, std::string("SELECT password FROM user_details WHERE username = '") + u.user + "'");
        // The form is checked before the password, so a value that was left unhashed is reported
        // with its stored text.
        EXPECT_EQ(IsPbkdf2Hash(stored.c_str()), 1) << u.user << ": " << stored;
        EXPECT_EQ(VerifyPassword(u.oldPassword, stored.c_str()), 1) << u.user;
        // The wrong password shows that the match above is a real comparison and not a check that
        // accepts everything.
        EXPECT_EQ(VerifyPassword("wrong", stored.c_str()), 0) << u.user;
    }
    // An empty password is not turned into the hash of an empty string.
    EXPECT_EQ(Value(m_path, "SELECT password FROM user_details WHERE username = 'bob'"), "");
    EXPECT_EQ(Rows(m_path, "SELECT password, selected_servers, permissions FROM user_details WHERE username = 'admin'"),
              (Table{{"admin-plain", "0001", "15"}}));
    EXPECT_EQ(Value(m_path, "SELECT allowed_tags || '|' || permissions FROM user_details WHERE username = 'alice'"), "prod|7");
    EXPECT_EQ(Decrypted("SELECT hex(acc_pwd) FROM smtp_details"), "smtp secret");
    EXPECT_EQ(Decrypted("SELECT hex(user_dn_password) FROM ldap_details"), "ldap bind");
    // An upgrade must also create whichever of these tables the old file lacked, without making a
    // second one.
    for (const char* table : kBaseTables)
        EXPECT_EQ(Count(m_path, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'"), 1) << table;
    EXPECT_EQ(Value(m_path, "SELECT default_landing_page || '|' || server_warmup_time FROM preferences"), "monitors|3600");
}

TEST_F(PreferencesSchemaTest, EmptySmtpPasswordStaysEmpty) {
    MakeFromFixture(m_path, "preferences_5_06.sql");
    Exec(m_path, "UPDATE smtp_details SET acc_pwd = ''; UPDATE ldap_details SET user_dn_password = '';");
    ASSERT_EQ(Migrate(), 1) << Log();
    // The type matters as much as the value: encrypting an empty password would leave a blob that
    // is not empty and looks like a password that was set.
    EXPECT_EQ(Rows(m_path, "SELECT typeof(acc_pwd), acc_pwd FROM smtp_details"), (Table{{"text", ""}}));
    EXPECT_EQ(Rows(m_path, "SELECT typeof(user_dn_password), user_dn_password FROM ldap_details"), (Table{{"text", ""}}));
}

TEST_F(PreferencesSchemaTest, FileWithoutVersionThatExistedIsNotTakenAsNew) {
    MakeFromFixture(m_path, "preferences_5_06.sql");
    // With both tables gone the file has neither a version nor a preferences row, yet its users
    // are still there. Taking it for a new file would skip the steps that convert their data.
    Exec(m_path, "DROP TABLE schema_version; DROP TABLE preferences;");
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(m_list.m_newPreferences, 0);
    // 5.3 ran: the passwords are hashed.
    EXPECT_EQ(IsPbkdf2Hash(Value(m_path, "SELECT password FROM user_details WHERE username = 'alice'").c_str()), 1);
}

}  // namespace
