// The settings record by id, the whole-record writer of connection.data and the reader of the
// old column layout.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "registry/schemamigration.h"
#include "src/qxsecret.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::HookGuard;
using regtest::MakeFromFixture;
using regtest::Setting;
using regtest::SettingType;
using regtest::Value;
using regtest::Version;

// The two lookups are checked against each other: the record found by id must be the same object
// that its key leads back to. The ids seen as encrypted are gathered on the way and compared as a
// set afterwards, so a flag missing on one id or set on a wrong one both fail.
TEST(ConnectionSettings, TableHasEveryIdOnceWithTheTwelveSecretsAndTheExplainPassword) {
    std::set<std::string> keys;
    std::set<int> secrets;
    for (int id = 1; id <= kConnectionSettingCount; ++id) {
        const ConnectionSetting* s = FindConnectionSetting(id);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->id, id);
        // insert reports false in second when the key is already in the set, which is how a key
        // shared by two ids is caught.
        EXPECT_TRUE(keys.insert(s->key).second) << s->key;
        EXPECT_EQ(FindConnectionSettingByKey(s->key), s);
        if (s->encrypted) secrets.insert(id);
    }
    // Valid ids run from 1 to 116; 0 and 117 are the nearest values outside, and both must give
    // null rather than a neighbouring entry.
    EXPECT_EQ(FindConnectionSetting(0), nullptr);
    EXPECT_EQ(FindConnectionSetting(117), nullptr);
    std::set<int> expected(kConnectionSecretIds, kConnectionSecretIds + kConnectionSecretCount);
    // password_explain is flagged as encrypted but is not listed in kConnectionSecretIds, so it
    // has to be added by hand. Code that walks only that array does not reach id 116.
    expected.insert(116);
    EXPECT_EQ(secrets, expected);
    EXPECT_STREQ(FindConnectionSetting(9)->key, "connection_type");
    EXPECT_STREQ(FindConnectionSetting(112)->key, "sniffer_notification_show_literals");
    EXPECT_STREQ(FindConnectionSetting(115)->key, "username_explain");
    EXPECT_STREQ(FindConnectionSetting(116)->key, "password_explain");
    EXPECT_EQ(IsStoredSecretSetting(115), 0);
    EXPECT_EQ(IsStoredSecretSetting(116), 1);
}

// A value every setting can hold and give back unchanged.
std::string SampleValue(int id) {
    // The result is used without a null check, so callers must pass an id from 1 to 116.
    const ConnectionSetting* s = FindConnectionSetting(id);
    if (s->type == kSettingText) return "text " + std::to_string(id);
    // Ids 9 and 12 get fixed values because the test below reads them back through typed getters:
    // 2 as qxMysqlParams::SSL and 1 as the SSH authentication type.
    switch (id) {
    case 9:
        return "2";
    case 12:
        return "1";
    default:
        // Multiplying by 7 gives each number its own value, so one stored in the wrong member
        // shows up. Id 107 gets 749, well above the limit under which time-outs are replaced.
        return std::to_string(id * 7);
    }
}

TEST(ConnectionSettings, EverySettingIsStoredInItsMemberByIdAndReadBack) {
    ConnectionDetails record;
    // All settings are written before the first is read, so a setter that also overwrites another
    // id's member is found by the second loop.
    for (int id = 1; id <= kConnectionSettingCount; ++id) ASSERT_EQ(record.SetSetting(id, SampleValue(id).c_str()), 1) << id;
    for (int id = 1; id <= kConnectionSettingCount; ++id) {
        const ConnectionSetting* s = FindConnectionSetting(id);
        // The getter must follow the type, since GetSettingText gives an empty string for an int
        // setting.
        std::string got = s->type == kSettingText ? record.GetSettingText(id) : std::to_string(record.GetSettingInt(id));
        EXPECT_EQ(got, SampleValue(id)) << "id " << id << " " << s->key;
    }
    // The members behind some of the ids.
    EXPECT_EQ(record.mysql.GetConnectionType(), qxMysqlParams::SSL);
    EXPECT_EQ(record.mysql.GetSshSettings()->GetAuthType(), 1);
    EXPECT_STREQ(record.mysql.GetSshSettings()->GetExtra(), "text 14");
    EXPECT_STREQ(record.mysql.GetSslSettings()->GetClientKey(), "text 78");
    EXPECT_STREQ(record.sniffer.ignore_queries.GetText(), "text 91");
    EXPECT_STREQ(record.username_explain.GetText(), "text 115");
    EXPECT_STREQ(record.password_explain.GetText(), "text 116");
    EXPECT_EQ(record.SetSetting(0, "1"), 0);
    EXPECT_EQ(record.SetSetting(117, "1"), 0);
    // Numbers are read with atoi; time-outs below 1 are 30.
    record.SetSetting(5, "x12");
    EXPECT_EQ(record.capture_interval, 0);
    record.SetSetting(107, "0");
    EXPECT_EQ(record.mysql.GetConnectTimeout(), 30);
}

TEST(ConnectionSettings, NewRecordDefaults) {
    ConnectionDetails record;
    EXPECT_EQ(record.GetSettingInt(90), 1);
    EXPECT_EQ(record.GetSettingInt(107), 30);
    EXPECT_EQ(record.GetSettingInt(108), 30);
    EXPECT_EQ(record.GetSettingInt(109), 30);
    EXPECT_EQ(record.GetSettingInt(85), 0);
    EXPECT_STREQ(record.GetSettingText(1), "");
    EXPECT_STREQ(record.GetSettingText(3), "");  // an int setting has no text
}

// The writer finds its target through record.directoryPath, while the checks open m_path, so each
// test that writes must put m_dir into the record first.
class ConnectionFileTest : public regtest::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        m_dir = ServerDir("0001");
        m_path = m_dir + "/connection.data";
    }
    std::string m_dir;
    std::string m_path;
};

TEST_F(ConnectionFileTest, WholeRecordWriterStoresEverySetting) {
    ConnectionDetails record;
    for (int id = 1; id <= kConnectionSettingCount; ++id) record.SetSetting(id, SampleValue(id).c_str());
    record.directoryPath.SetAs(m_dir.c_str());
    record.is_rds = 0;
    record.realtimemode = 5;
    // The blanks and the tab around the path are there to be trimmed. Only the stored row loses
    // them; the record keeps its text, as checked below.
    record.slowQueryLog.slowquery_logpath.SetAs("  /var/log/slow.log \t");
    record.slowQueryLog.slowquery_destination.SetAs("a\\b");
    // The second argument is 0 for a new file and 1 for a rewrite of an existing one; the third
    // turns encryption of the secrets on.
    ASSERT_EQ(InternalAddNewConnectionSave(record, 0, 1), 1) << Log();

    EXPECT_EQ(Version(m_path), "8.95");
    // WAL mode is kept in the database file itself, so it can be seen from a connection other than
    // the writer's.
    EXPECT_EQ(Value(m_path, "PRAGMA journal_mode"), "wal");
    // Settings that are left empty, such as 86 to 89 here, still get their row.
    EXPECT_EQ(Count(m_path, "SELECT COUNT(*) FROM server_names"), 116);
    EXPECT_EQ(Setting(m_path, 1), "text 1");
    EXPECT_EQ(Setting(m_path, 8), SampleValue(8));
    // The loop gave id 90 a different sample, so this 1 comes from the writer and not from
    // SetSetting.
    EXPECT_EQ(Setting(m_path, 90), "1");
    for (int id = 86; id <= 89; ++id) EXPECT_EQ(Setting(m_path, id), "") << id;  // only for a cloud kind 1 or 2
    EXPECT_EQ(Setting(m_path, 39), "/var/log/slow.log");
    // Texts are stored as they are; the writer changes nothing of the record.
    EXPECT_EQ(Setting(m_path, 40), "a\\b");
    EXPECT_STREQ(record.slowQueryLog.slowquery_destination.GetText(), "a\\b");
    EXPECT_STREQ(record.slowQueryLog.slowquery_logpath.GetText(), "  /var/log/slow.log \t");
    for (int id : kConnectionSecretIds) {
        EXPECT_EQ(SettingType(m_path, id), "blob") << id;
        // For a blob, length() counts bytes. Each stored secret is 17 bytes longer than its plain
        // text, so a 6-character sample takes 23.
        EXPECT_EQ(Count(m_path, "SELECT length(value) FROM server_names WHERE id = " + std::to_string(id)),
                  static_cast<int>(SampleValue(id).size()) + 17);
    }

    // A rewrite without encryption (the form of old files) keeps the file's tables and version.
    Exec(m_path, "DELETE FROM schema_version; INSERT INTO schema_version VALUES ('4.6', '4', '6');");
    // With kind 2 the rows left empty by the first write are filled. The record still held "text
    // 88", so the earlier blank was in the file only.
    record.is_rds = 2;
    ASSERT_EQ(InternalAddNewConnectionSave(record, 1, 0), 1) << Log();
    EXPECT_EQ(Version(m_path), "4.6");
    EXPECT_EQ(Setting(m_path, 7), "text 7");
    EXPECT_EQ(SettingType(m_path, 7), "text");
    EXPECT_EQ(Setting(m_path, 88), "text 88");
    // A new file's record got its runtime part from the writer.
    EXPECT_NE(record.entryLock, nullptr);
    // One call after the last use is enough, although the record was written twice.
    ConfigList::DestroyRecordRuntimeObjects(record);
}

// long_query_time is stored as its decimal text; files of older versions hold a whole number.
TEST_F(ConnectionFileTest, LongQueryTimeIsReadWithItsFraction) {
    ConnectionDetails record;
    record.directoryPath.SetAs(m_dir.c_str());
    record.name.SetAs("lqt");
    record.slowQueryLog.slowquery_longquerytime.SetAs("0.25");
    ASSERT_EQ(InternalAddNewConnectionSave(record, 0, 1), 1) << Log();
    ConfigList::DestroyRecordRuntimeObjects(record);
    const struct {
        const char* update;  // the stored value, as an SQL literal (null: as written)
        const char* read;
    } cases[] = {{nullptr, "0.25"}, {"3", "3"}, {"'10'", "10"}, {"''", "0"}, {"'2.5'", "2.5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update ? c.update : "written");
        if (c.update) Exec(m_path, std::string("UPDATE server_names SET value = ") + c.update + " WHERE id = 42;");
        // A fresh record for each case keeps the previous case's value from passing as the one
        // just read.
        ConnectionDetails read;
        ASSERT_EQ(InternalGetConnectionDetailsFromSqlite(m_dir.c_str(), read), 1) << Log();
        EXPECT_STREQ(c.read, read.slowQueryLog.slowquery_longquerytime.GetText());
        ConfigList::DestroyRecordRuntimeObjects(read);
    }
}

TEST_F(ConnectionFileTest, OldLayoutReaderFillsTheRecord) {
    MakeFromFixture(m_path, "connection_column_3_61.sql");
    {
        // The hook makes the 4.6 step fail at its commit, so the migration returns 0 while the
        // steps before it stay in the file. The inner block limits the hook to this one call.
        HookGuard hook("connection.data", "4.6", "commit");  // stop at 4.51, the last column layout
        ASSERT_EQ(InternalConnectionSchemaMigration(m_list, m_dir.c_str()), 0);
    }
    ASSERT_EQ(Version(m_path), "4.51");
    ConnectionDetails record;
    // This reader takes the path of the file, unlike InternalGetConnectionDetailsFromSqlite, which
    // takes the directory. It still stores the bare directory in directoryPath.
    ASSERT_EQ(InternalGetConnectionDetailsFromSqlitePre4_5(m_path.c_str(), record), 1) << Log();
    EXPECT_STREQ(record.name.GetText(), "Tunnelled");
    EXPECT_STREQ(record.mysql.GetHost(), "10.0.0.7");
    EXPECT_STREQ(record.mysql.GetPassword(), "mysql-pw");
    EXPECT_EQ(record.mysql.GetConnectionType(), qxMysqlParams::Tunnel);
    const qxSshParams* ssh = record.mysql.GetSshSettings();
    EXPECT_EQ(ssh->GetAuthType(), 1);
    EXPECT_STREQ(ssh->GetPrivateKey(), "-----BEGIN tunnel key-----");
    EXPECT_STREQ(ssh->GetExtra(), "ssh-ed25519 AAAAtun");
    EXPECT_EQ(ssh->GetPort(), 2200);
    EXPECT_STREQ(record.privatekey_system.GetText(), "-----BEGIN sys key-----");
    EXPECT_STREQ(record.directoryPath.GetText(), m_dir.c_str());
    EXPECT_EQ(record.query_capture_interval, 0);  // the column's default: none saved
    EXPECT_STREQ(record.slowQueryLog.slowquery_destination.GetText(), "File");
    EXPECT_STREQ(record.generalQueryLog.generalquery_logdestination.GetText(), "File");
    EXPECT_EQ(record.sniffer.sniffer_is_processlist, 2);
    EXPECT_EQ(record.warmup_time, 0);
    EXPECT_STREQ(record.tags.GetText(), "prod eu");
    EXPECT_STREQ(record.slowQueryLog.slowquery_longquerytime.GetText(), "0");  // the column's whole number

    // An empty table and a missing one both give 0. The log line checked at the end shows that the
    // missing table was reported as a failed prepare.
    Exec(m_path, "DELETE FROM server_names;");
    ConnectionDetails empty;
    EXPECT_EQ(InternalGetConnectionDetailsFromSqlitePre4_5(m_path.c_str(), empty), 0);
    Exec(m_path, "DROP TABLE server_names;");
    EXPECT_EQ(InternalGetConnectionDetailsFromSqlitePre4_5(m_path.c_str(), empty), 0);
    EXPECT_TRUE(LogHas("InternalGetConnectionDetailsFromSqlitePre4_5: Unable to open and prepare SQLite statement -- "));
}

}  // namespace
