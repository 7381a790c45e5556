// The server settings record in connection.data: the whole-record round trip over every setting,
// the stored form of the secrets, the load rules, the partial writers and [preferences].
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "src/qxjson.h"
#include "src/qxsecret.h"
#include "src/qxsqlite.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::Setting;
using regtest::SettingType;
using regtest::Value;
using regtest::Version;

// A value for every setting that the load rules give back unchanged.
std::string RoundTripValue(int id) {
    // The lookup gives the setting's type and key. Secrets are sorted out before the type is
    // tested, so that each gets a text that can be searched for in the raw file.
    const ConnectionSetting* s = FindConnectionSetting(id);
    if (IsStoredSecretSetting(id)) return "secret-" + std::to_string(id) + "-qv";
    if (s->type == kSettingText) return "text " + std::to_string(id) + " \\ end";
    switch (id) {
    case 9:  // TLS
        return "2";
    case 12:  // key authentication
        return "1";
    case 37:  // is_sshneeded 0: the OS password stays its own
    case 32:  // warmup_time is never loaded
    case 92:  // write_to_syslog loads 0
    case 99:  // sniffer_longquery_write_to_syslog loads 0
        return "0";
    case 54:  // process-list sniffer
        return "1";
    case 85:  // Amazon RDS: the AWS settings are written
        return "1";
    case 90:
        return "2";
    default:
        // A different number for each id, so two settings swapped on the way to the file or back
        // would show. The ids listed above need a value of their own because a load would change
        // this one: 90 would get 630 and come back as 1.
        return std::to_string(id * 7);
    }
}

std::string SettingAsText(const ConnectionDetails& record, int id) {
    // Numbers are turned into text so that one comparison serves for settings of both types.
    return FindConnectionSetting(id)->type == kSettingText ? std::string(record.GetSettingText(id))
                                                           : std::to_string(record.GetSettingInt(id));
}

// A record built by the test: it frees the runtime part it was given.
struct Record : ConnectionDetails {
    // The base record does not free its runtime part. A Record must therefore not be copied, as
    // two destructors would then reach the same part; it may also be one that never got a part.
    ~Record() { ConfigList::DestroyRecordRuntimeObjects(*this); }
};

class ServerRecordTest : public regtest::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        m_dir = ServerDir("0001");
        m_path = m_dir + "/connection.data";
    }

    // Writes a new file from record (rewrite 0, encrypted) into the server directory.
    void WriteNew(ConnectionDetails& record) {
        // The save takes its target from the record's own directory path, so this has to be set
        // first.
        record.directoryPath.SetAs(m_dir.c_str());
        ASSERT_EQ(InternalAddNewConnectionSave(record, 0, 1), 1) << Log();
    }
    // Loads the server directory into record.
    int Load(ConnectionDetails& record) { return InternalGetConnectionDetailsFromSqlite(m_dir.c_str(), record); }
    // Every byte of the file and its journal companions.
    std::string FileBytes() const {
        // The file is in WAL mode, where recent pages can sit in the -wal file before they reach
        // the main one. A search of connection.data alone could miss a plain secret.
        std::string bytes;
        for (const char* suffix : {"", "-wal", "-journal"}) bytes += regtest::ReadFile(m_path + suffix);
        return bytes;
    }

    std::string m_dir;
    std::string m_path;
};

TEST_F(ServerRecordTest, EverySettingRoundTripsThroughTheFile) {
    Record written;
    // The ids run from 1 without a gap. Id 0, the selection mark, is stored in the same table but
    // is not among these settings.
    for (int id = 1; id <= kConnectionSettingCount; ++id)
        ASSERT_EQ(written.SetSetting(id, RoundTripValue(id).c_str()), 1) << id;
    WriteNew(written);

    Record loaded;
    ASSERT_EQ(Load(loaded), 1) << Log();
    // The comparison is with what the written record holds, so a value that SetSetting itself
    // adjusts does not count as a difference.
    for (int id = 1; id <= kConnectionSettingCount; ++id)
        EXPECT_EQ(SettingAsText(loaded, id), SettingAsText(written, id)) << "id " << id << " " << FindConnectionSetting(id)->key;
    EXPECT_STREQ(loaded.directoryPath.GetText(), m_dir.c_str());

    // The twelve and the three cloud secrets are in the stored form; no plain secret is in the file.
    std::string bytes = FileBytes();
    for (int id = 1; id <= kConnectionSettingCount; ++id) {
        if (!IsStoredSecretSetting(id)) continue;
        EXPECT_EQ(SettingType(m_path, id), "blob") << id;
        // The stored form is 17 bytes longer than the secret: "secret-89-qv" has 12 characters and
        // takes 29 bytes.
        EXPECT_EQ(Count(m_path, "SELECT length(value) FROM server_names WHERE id = " + std::to_string(id)),
                  static_cast<int>(RoundTripValue(id).size()) + 17)
            << id;
        EXPECT_EQ(bytes.find(RoundTripValue(id)), std::string::npos) << "plain secret of id " << id;
    }
    // This proves that the search can find a text in the file at all; otherwise the checks for
    // missing secrets would mean nothing.
    EXPECT_NE(bytes.find("text 2 \\ end"), std::string::npos);  // a plain setting, for contrast
}

TEST_F(ServerRecordTest, PlainCloudSecretsOfEarlierFilesLoadAndAreEncryptedAtTheNextSave) {
    Record written;
    written.name.SetAs("cloud");
    // A kind that uses the AWS settings, so the next save writes the AWS secret and does not blank
    // it.
    written.is_rds = 2;
    WriteNew(written);
    // As a file of the earlier version holds them: plain text.
    Exec(m_path,
         "UPDATE server_names SET value = 'plain-aws' WHERE id = 89;"
         "UPDATE server_names SET value = '{\"type\": \"service_account\"}' WHERE id = 111;"
         "UPDATE server_names SET value = 'plain-sky' WHERE id = 114;");
    Record loaded;
    // The load accepts a cloud secret as plain text and, although the kind is 2, also fills the
    // Google and Sky texts.
    ASSERT_EQ(Load(loaded), 1) << Log();
    EXPECT_STREQ(loaded.aws.aws_secret_key.GetText(), "plain-aws");
    EXPECT_STREQ(loaded.gcs_private_key_file_content.GetText(), "{\"type\": \"service_account\"}");
    EXPECT_STREQ(loaded.sky_api_key.GetText(), "plain-sky");

    // Rewrite 1 saves over the existing file, and this is the step that turns the plain values
    // into the stored form.
    ASSERT_EQ(InternalAddNewConnectionSave(loaded, 1, 1), 1) << Log();
    for (int id : kCloudSecretIds) EXPECT_EQ(SettingType(m_path, id), "blob") << id;
    // The raw bytes are searched, so the old text must also be gone from pages SQLite no longer
    // uses and from the -wal file.
    EXPECT_EQ(FileBytes().find("plain-sky"), std::string::npos);
    Record again;
    ASSERT_EQ(Load(again), 1) << Log();
    EXPECT_STREQ(again.sky_api_key.GetText(), "plain-sky");
    EXPECT_STREQ(again.aws.aws_secret_key.GetText(), "plain-aws");
}

TEST_F(ServerRecordTest, AwsSettingsAreWrittenOnlyForRdsAndAurora) {
    for (int kind = 0; kind <= 4; ++kind) {
        Record record;
        record.name.SetAs("aws");
        record.is_rds = kind;
        record.aws.aws_dbidentifier.SetAs("db-1");
        record.aws.aws_region.SetAs("eu-west-1");
        record.aws.aws_access_key.SetAs("AKIA");
        record.aws.aws_secret_key.SetAs("aws-secret");
        record.directoryPath.SetAs(m_dir.c_str());
        // The first round creates the file and the later ones rewrite it. Kind 3 thus follows kind
        // 2 on the same file and has to blank the AWS values that are already there.
        ASSERT_EQ(InternalAddNewConnectionSave(record, kind == 0 ? 0 : 1, 1), 1) << Log();
        bool inUse = kind == 1 || kind == 2;
        EXPECT_EQ(Setting(m_path, 86), inUse ? "db-1" : "") << kind;
        EXPECT_EQ(Setting(m_path, 88), inUse ? "AKIA" : "") << kind;
        // A secret that is not in use is stored as an empty text and not as an encrypted empty
        // value.
        EXPECT_EQ(SettingType(m_path, 89), inUse ? "blob" : "text") << kind;
    }
}

TEST_F(ServerRecordTest, LoadRules) {
    struct Case {
        const char* what;
        const char* sql;
        std::function<void(const ConnectionDetails&)> check;
    };
    const std::vector<Case> cases = {
        {"missing ids keep the new-record values",
         "DELETE FROM server_names WHERE id IN (107, 108, 109, 90, 5)",
         [](const ConnectionDetails& r) {
             // The base record was saved with 11, 12 and 13 for the timeouts, 2 for realtimemode
             // and 60 for the capture interval. None of these may appear once their rows are gone.
             EXPECT_EQ(r.mysql.GetConnectTimeout(), 30);
             EXPECT_EQ(r.mysql.GetSshSettings()->GetTimeout(), 30);
             EXPECT_EQ(r.system_connect_timeout, 30);
             EXPECT_EQ(r.realtimemode, 1);
             EXPECT_EQ(r.capture_interval, 0);
         }},
        {"warmup_time is never loaded", "UPDATE server_names SET value = 600 WHERE id = 32",
         [](const ConnectionDetails& r) { EXPECT_EQ(r.warmup_time, 0); }},
        {"query_capture_interval 0 (none saved) loads 0", "UPDATE server_names SET value = 0 WHERE id = 35",
         [](const ConnectionDetails& r) { EXPECT_EQ(r.query_capture_interval, 0); }},
        {"query_capture_interval 1 loads 1", "UPDATE server_names SET value = 1 WHERE id = 35",
         [](const ConnectionDetails& r) { EXPECT_EQ(r.query_capture_interval, 1); }},
        {"query_capture_interval 5 loads 5", "UPDATE server_names SET value = 5 WHERE id = 35",
         [](const ConnectionDetails& r) { EXPECT_EQ(r.query_capture_interval, 5); }},
        {"empty destinations load File", "UPDATE server_names SET value = '' WHERE id IN (40, 45)",
         [](const ConnectionDetails& r) {
             EXPECT_STREQ(r.slowQueryLog.slowquery_destination.GetText(), "File");
             EXPECT_STREQ(r.generalQueryLog.generalquery_logdestination.GetText(), "File");
         }},
        {"TABLE stays", "UPDATE server_names SET value = 'TABLE' WHERE id = 40",
         [](const ConnectionDetails& r) { EXPECT_STREQ(r.slowQueryLog.slowquery_destination.GetText(), "TABLE"); }},
        {"an unknown sniffer source is performance_schema", "UPDATE server_names SET value = 7 WHERE id = 54",
         [](const ConnectionDetails& r) { EXPECT_EQ(r.sniffer.sniffer_is_processlist, 2); }},
        {"a mail list is kept", "UPDATE server_names SET value = 'a@example.com,b@example.com' WHERE id = 30",
         [](const ConnectionDetails& r) { EXPECT_STREQ(r.to_email.GetText(), "a@example.com,b@example.com"); }},
        {"a JSON mail list becomes compact",
         "UPDATE server_names SET value = '{ \"All\" : \"a@example.com\",  \"Critical\" : \"\" }' WHERE id = 30",
         [](const ConnectionDetails& r) {
             // The expected text comes from the same JSON class, so the check does not depend on
             // how it orders or spaces the members. The search for a blank below makes sure that
             // the result really is compact.
             qxJson json;
             ASSERT_EQ(json.Parse("{\"All\":\"a@example.com\",\"Critical\":\"\"}"), 1);
             qxString compact;
             json.GetText(compact);
             EXPECT_STREQ(r.to_email.GetText(), compact.GetText());
             EXPECT_EQ(std::string(r.to_email.GetText()).find(' '), std::string::npos);
         }},
        {"a text with { that is no JSON is kept", "UPDATE server_names SET value = 'ops {night' WHERE id = 30",
         [](const ConnectionDetails& r) { EXPECT_STREQ(r.to_email.GetText(), "ops {night"); }},
        {"the OS login of the tunnel",
         "UPDATE server_names SET value = 1 WHERE id IN (18, 37);"
         "UPDATE server_names SET value = 'own' WHERE id = 23",
         [](const ConnectionDetails& r) { EXPECT_STREQ(r.password_system.GetText(), "tunnel-pw"); }},
        {"realtimemode 5 loads 1", "UPDATE server_names SET value = 5 WHERE id = 90",
         [](const ConnectionDetails& r) { EXPECT_EQ(r.realtimemode, 1); }},
        {"syslog switches load 0", "UPDATE server_names SET value = 1 WHERE id IN (92, 99)",
         [](const ConnectionDetails& r) {
             EXPECT_EQ(r.write_to_syslog, 0);
             EXPECT_EQ(r.sniffer.sniffer_longquery_write_to_syslog, 0);
         }},
        {"unknown ids change nothing", "INSERT INTO server_names VALUES (117, 'tags', 'x'), (0, 'is_selected', 1)",
         [](const ConnectionDetails& r) { EXPECT_STREQ(r.tags.GetText(), "prod"); }},
        {"the explain account loads as saved", "UPDATE server_names SET value = 1 WHERE id = 4",
         [](const ConnectionDetails& r) {
             // Setting 4 at 1 must have no influence on the account that was saved.
             EXPECT_STREQ(r.username_explain.GetText(), "qv_explain");
             EXPECT_STREQ(r.password_explain.GetText(), "explain-Pw-3");
         }},
        {"a file from before the explain account has none", "DELETE FROM server_names WHERE id IN (115, 116)",
         [](const ConnectionDetails& r) {
             EXPECT_STREQ(r.username_explain.GetText(), "");
             EXPECT_STREQ(r.password_explain.GetText(), "");
         }},
        {"a plain explain password is not taken for one",
         "UPDATE server_names SET value = 'plain-Pw' WHERE id = 116",
         [](const ConnectionDetails& r) { EXPECT_STREQ(r.password_explain.GetText(), ""); }},
    };
    // Each case writes the same base record, changes the file with its SQL, loads it into a new
    // record and checks only what its rule is about.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is emptied because WriteNew creates a new file and because the changes of
        // the previous case must not carry over.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        Record base;
        base.name.SetAs("rules");
        base.capture_interval = 60;
        base.tags.SetAs("prod");
        // The base values differ from those of a new record, so a rule that falls back to a
        // default can be told from one that keeps the saved value.
        base.query_capture_interval = 3;
        base.slowQueryLog.slowquery_destination.SetAs("FILE");
        base.mysql.GetSshSettings()->SetPassword("tunnel-pw");
        base.mysql.SetConnectTimeout(11);
        base.mysql.GetSshSettings()->SetTimeout(12);
        base.system_connect_timeout = 13;
        base.realtimemode = 2;
        base.username_explain.SetAs("qv_explain");
        base.password_explain.SetAs("explain-Pw-3");
        WriteNew(base);
        // The change goes directly into the table, past the save, so that the file can hold values
        // a save might not write.
        Exec(m_path, c.sql);
        Record loaded;
        ASSERT_EQ(Load(loaded), 1) << Log();
        c.check(loaded);
    }
    // The reader's error of "ops {night" (its first bad token is at column 1), without a server name.
    EXPECT_TRUE(LogHas("ErrMsg:* Line 1, Column 1")) << Log();
}

// The process-list interval is what was saved, through restarts and rewrites: 0 (a server
// added through the JSON interface without one) stays 0, so the page keeps its own interval
// after a restart as before it, and a chosen second stays a second.
TEST_F(ServerRecordTest, TheProcessListIntervalLoadsAsSaved) {
    for (int saved : {0, 1, 60}) {
        SCOPED_TRACE(saved);
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        Record record;
        record.name.SetAs("interval");
        record.query_capture_interval = saved;
        WriteNew(record);
        // The first pass reads the file as it was created, the second reads it after the rewrite
        // at the end of the first.
        for (int start = 0; start < 2; ++start) {
            Record loaded;
            ASSERT_EQ(Load(loaded), 1) << Log();
            EXPECT_EQ(loaded.query_capture_interval, saved) << start;
            // The row is checked as well as the loaded record, since a load that corrected a
            // wrongly stored value would hide it.
            EXPECT_EQ(Setting(m_path, 35), std::to_string(saved)) << start;
            ASSERT_EQ(InternalAddNewConnectionSave(loaded, 1, 1), 1) << Log();  // an edit that carries it
        }
    }
}

TEST_F(ServerRecordTest, BackslashesSurviveAnyNumberOfRewrites) {
    Record record;
    record.name.SetAs("paths");
    // In memory this is one backslash. If either the save or the load escaped it, the number would
    // grow with each round.
    record.slowQueryLog.slowquery_destination.SetAs("C:\\logs");
    record.sniffer.sniffer_user.SetAs("dom\\user");
    record.sniffer.sniffer_query.SetAs("LIKE 'a\\_b'");
    WriteNew(record);
    for (int round = 0; round < 3; ++round) {
        Record loaded;
        ASSERT_EQ(Load(loaded), 1) << Log();
        EXPECT_STREQ(loaded.slowQueryLog.slowquery_destination.GetText(), "C:\\logs") << round;
        EXPECT_STREQ(loaded.sniffer.sniffer_user.GetText(), "dom\\user") << round;
        EXPECT_STREQ(loaded.sniffer.sniffer_query.GetText(), "LIKE 'a\\_b'") << round;
        ASSERT_EQ(InternalAddNewConnectionSave(loaded, 1, 1), 1) << Log();
    }
    // After three rewrites the row itself still has the single backslash.
    EXPECT_EQ(Setting(m_path, 40), "C:\\logs");
    // A value an earlier version stored escaped loads as it is.
    Exec(m_path, "UPDATE server_names SET value = 'C:\\\\logs' WHERE id = 40");
    // SQLite does not treat a backslash as an escape, so the row now holds two. The load gives
    // back both and does not reduce them to one.
    Record loaded;
    ASSERT_EQ(Load(loaded), 1);
    EXPECT_STREQ(loaded.slowQueryLog.slowquery_destination.GetText(), "C:\\\\logs");
}

TEST_F(ServerRecordTest, NewFileHasItsTablesAndTheRecordItsRuntimePart) {
    Record record;
    record.name.SetAs("fresh");
    // Read before the save, because it is the save that gives the new record its runtime part; the
    // count must then be one higher.
    int live = ConnectionDetails::LiveRuntimePartsForTest();
    WriteNew(record);
    EXPECT_EQ(Version(m_path), "8.95");
    EXPECT_EQ(Value(m_path, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Value(m_path, "SELECT value FROM preferences WHERE name = 'processlist_select_query'"),
              "SELECT * \r\nFROM processlist \r\nORDER BY time DESC");
    ASSERT_NE(record.entryLock, nullptr);
    EXPECT_NE(record.collectionLock, nullptr);
    EXPECT_NE(record.latestMysqlValues, nullptr);
    EXPECT_NE(record.rtSessions, nullptr);
    EXPECT_EQ(record.eventMgr, nullptr);  // the builder of a new record makes it
    // Wait(0) only asks for the state and does not block. The cache gates start out set and the
    // stop events unset.
    for (qxEvent* gate : record.cacheGates) EXPECT_EQ(gate->Wait(0), 1);
    for (qxEvent* stop : record.stopEvents) EXPECT_EQ(stop->Wait(0), 0);
    EXPECT_EQ(ConnectionDetails::LiveRuntimePartsForTest(), live + 1);

    // A load gives the full runtime part, with the other data files made.
    Record loaded;
    ASSERT_EQ(Load(loaded), 1);
    EXPECT_NE(loaded.eventMgr, nullptr);
    EXPECT_NE(loaded.cacheMgr, nullptr);
    // A freshly loaded server counts as not connected.
    EXPECT_EQ(loaded.connectedState->load(), 0);
    for (const char* file : {"mysql.data", "system.data", "udo.data", "cache.data", "events.data"})
        EXPECT_EQ(Version(m_dir + "/" + file), "8.95") << file;
}

TEST_F(ServerRecordTest, FailedLoadsMakeNoRuntimePart) {
    int live = ConnectionDetails::LiveRuntimePartsForTest();
    Record none;
    EXPECT_EQ(Load(none), 0);  // no connection.data
    EXPECT_TRUE(LogHas("InternalGetConnectionDetailsFromSqlite: Unable to open and prepare SQLite statement -- "));
    // This makes a file that has the settings table but no rows, so it opens and the load fails at
    // a later point than for the missing file above.
    Exec(m_path, std::string(kCreateConnectionTableSql) + ";");
    Record empty;
    EXPECT_EQ(Load(empty), 0);  // a file without a row
    // Both records are still destroyed as Record at the end of the test, so freeing has to cope
    // with a record that has no runtime part.
    EXPECT_FALSE(none.HasRuntimePart());
    EXPECT_FALSE(empty.HasRuntimePart());
    EXPECT_EQ(ConnectionDetails::LiveRuntimePartsForTest(), live);
}

TEST_F(ServerRecordTest, RdsHostsAreMarkedAtLoad) {
    struct Case {
        const char* host;
        int flag;
    };
    // The mark is derived from the end of the host name, in any letter case. The name
    // db1.example.net does not end that way and stays at 0.
    for (const Case& c : {Case{"db1.abc.eu-west-1.rds.amazonaws.com", 1}, Case{"DB1.X.RDS.AMAZONAWS.COM", 1},
                          Case{"db1.example.net", 0}}) {
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        Record record;
        record.name.SetAs("rds");
        record.mysql.SetHost(c.host);
        // Only the host is set here. The flag is looked at in the record that is loaded
        // afterwards, which has to work it out again.
        WriteNew(record);
        Record loaded;
        ASSERT_EQ(Load(loaded), 1);
        EXPECT_EQ(loaded.platformFlag, c.flag) << c.host;
    }
}

TEST_F(ServerRecordTest, PartialWritersAndProcessListQuery) {
    Record record;
    record.name.SetAs("partial");
    record.tags.SetAs("old");
    WriteNew(record);

    // Four fields change in memory, but the partial save writes only the replica mark, the tags
    // and the master list. Row 5 keeps the 0 from the first save, not 999.
    record.is_repl = 1;
    record.tags.SetAs("eu prod");
    record.master_server.SetAs("m1,m2");
    record.capture_interval = 999;  // not one of the three
    ASSERT_EQ(InternalSetConnectionDetailsSave(record), 1) << Log();
    EXPECT_EQ(Setting(m_path, 3), "1");
    EXPECT_EQ(Setting(m_path, 63), "eu prod");
    EXPECT_EQ(Setting(m_path, 72), "m1,m2");
    EXPECT_EQ(Setting(m_path, 5), "0");
    {
        qxSQLite db;
        ASSERT_EQ(db.Open(m_path.c_str(), 1, 1000), 1);
        // This form works on a database the caller has already opened and takes the master list as
        // an argument: "m3" is stored although the record still says "m1,m2".
        ASSERT_EQ(InternalSetConnectionDetailsSave(db, "m3", record), 1);
    }
    EXPECT_EQ(Setting(m_path, 72), "m3");

    // The selection mark has a row of its own, id 0, and its own writer.
    ASSERT_EQ(InternalSetSelectedSave(record, 1), 1);
    EXPECT_EQ(Setting(m_path, 0), "1");

    qxString query;
    ASSERT_EQ(InternalGetProcessListQuery(record, query), 1);
    EXPECT_STREQ(query.GetText(), kDefaultProcessListQuery);
    ASSERT_EQ(InternalSetProcessListQuery(record, "SELECT id FROM processlist"), 1);
    // A load keeps a changed query.
    Record loaded;
    // A load must not put the default query back over one that was changed.
    ASSERT_EQ(Load(loaded), 1);
    ASSERT_EQ(InternalGetProcessListQuery(loaded, query), 1);
    EXPECT_STREQ(query.GetText(), "SELECT id FROM processlist");
    // The list's de-selection reaches every listed server.
    ConfigList list;
    // The list's entry and loaded now share one runtime part, and it may be freed only once.
    ASSERT_EQ(list.AddEntry(loaded), 1);
    // The row was set to 1 above, so the 0 read below shows that the call writes to the server's
    // file and not just to the list in memory.
    EXPECT_EQ(InternalDeSelectAll(list), 1);
    EXPECT_EQ(Setting(m_path, 0), "0");
    list.SetCount(0);  // the runtime part is the test's to free
}

}  // namespace
