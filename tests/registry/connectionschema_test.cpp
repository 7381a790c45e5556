// connection.data migrations: the column layout brought to the key/value layout in one run, the
// single steps with values, the stored secrets, and the two steps that must be all or nothing.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "src/qxmysql.h"
#include "src/qxsecret.h"
#include "tests/common/testenv.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::HookGuard;
using regtest::MakeFromFixture;
using regtest::ReadFile;
using regtest::Rows;
using regtest::Setting;
using regtest::SettingType;
using regtest::Value;
using regtest::Version;

// Each test first puts a fixture file at m_path, then calls Migrate() on the server directory and
// reads the result back with SQL. SetUp makes no file, so a test that runs Migrate() has to choose
// its own starting layout and version.
class ConnectionSchemaTest : public regtest::RegistryTest {
protected:
    // gtest calls just this override, so the base SetUp has to be called by hand, before
    // ServerDir() and m_list are used.
    void SetUp() override {
        RegistryTest::SetUp();
        m_serverDir = ServerDir("0001");
        m_path = m_serverDir + "/connection.data";
    }
    // Gives 1 when the run went through and 0 when a step failed. Steps committed before a failing
    // one stay in the file.
    int Migrate() { return InternalConnectionSchemaMigration(m_list, m_serverDir.c_str()); }
    // Replaces the version row and nothing else, so the next Migrate() starts with the first step
    // above that version. The tables keep the fixture's layout, which therefore has to suit the
    // version given: "8" and "3" store the row ('8.3', '8', '3').
    void SetVersion(const char* major, const char* minor) {
        Exec(m_path, std::string("DELETE FROM schema_version; INSERT INTO schema_version VALUES ('") + major + "." +
                         minor + "', '" + major + "', '" + minor + "');");
    }
    // Changes an existing row; for an id that the file does not hold yet the UPDATE matches
    // nothing and no row is added.
    void SetValue(int id, const std::string& value) {
        Exec(m_path, "UPDATE server_names SET value = '" + value + "' WHERE id = " + std::to_string(id) + ";");
    }
    // The plain text of a setting held in the stored-secret form.
    std::string Decrypted(int id) {
        // The stored form is binary, so hex() brings it through the string-based query helper
        // without loss at zero bytes.
        auto rows = Rows(m_path, "SELECT hex(value) FROM server_names WHERE id = " + std::to_string(id));
        // Keeps a missing row apart from a secret that decrypts to an empty text.
        if (rows.empty()) return "<none>";
        std::string hex = rows[0][0];
        std::string bytes;
        // Two hex digits make one byte, so "41FF" gives 0x41 and 0xFF. The bound i + 1 keeps
        // substr from taking half a pair.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        qxString stored;
        // The length is passed along because the bytes may contain zeros, at which a C string
        // would end.
        stored.SetAs(bytes.data(), static_cast<int>(bytes.size()));
        qxString plain;
        DecryptValue(stored, plain);
        return plain.GetText();
    }
    // Checks the stored form of every secret setting against its plain text.
    void ExpectStoredSecrets(const std::map<int, std::string>& plain) {
        // The raw bytes are read as well as the rows, since a plain secret could survive in a
        // freed page that no query shows any more.
        std::string fileBytes = ReadFile(m_path);
        for (int id : kConnectionSecretIds) {
            SCOPED_TRACE("secret id " + std::to_string(id));
            auto it = plain.find(id);
            // A secret that the caller leaves out of the map is expected to be empty. Passing only
            // ids 7 and 23 thus also demands that the other secrets hold nothing.
            std::string text = it == plain.end() ? "" : it->second;
            if (text.empty()) {
                // An empty secret is stored as an empty value, not as an encrypted empty text, so
                // the length and type checks below do not apply to it.
                EXPECT_EQ(Setting(m_path, id), "");
                continue;
            }
            EXPECT_EQ(SettingType(m_path, id), "blob");
            // length() of a blob counts bytes, and the stored form is 17 bytes longer than the
            // plain text: "mysql-pw" with 8 characters takes 25.
            EXPECT_EQ(Count(m_path, "SELECT length(value) FROM server_names WHERE id = " + std::to_string(id)),
                      static_cast<int>(text.size()) + 17);
            EXPECT_EQ(Decrypted(id), text);
            EXPECT_EQ(fileBytes.find(text), std::string::npos) << "plain secret in the file";
        }
    }

    std::string m_serverDir;
    std::string m_path;
};

TEST_F(ConnectionSchemaTest, ColumnLayoutReachesCurrentVersionInOneRun) {
    MakeFromFixture(m_path, "connection_column_1_1.sql");
    // A guard without arguments stops no step; it is here for the list of steps that StepsRun()
    // returns.
    HookGuard hook;
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Version(m_path), "8.95");
    EXPECT_EQ(HookGuard::StepsRun("connection.data").size(), 30u);  // every step after 1.1

    // The fixture's values where its columns had them, the defaults of the steps elsewhere.
    std::map<int, std::string> expected = {
        {1, "Prod db"}, {2, "db1.example.net"}, {3, "0"}, {4, "1"}, {5, "300"}, {6, "monitor"}, {8, "3306"},
        {9, "0"}, {10, "db1.example.net"}, {11, ""}, {12, "0"}, {17, "22"}, {18, "0"}, {19, "0"},
        {20, "db1.example.net"}, {21, "osuser"}, {22, "2"}, {27, "2222"}, {28, "1"}, {29, "0"},
        {30, "dba@example.org"}, {31, "2"}, {32, "0"}, {33, "2592000"}, {34, "linux"}, {35, "5"}, {36, "1"},
        {37, "1"}, {38, "0"}, {39, ""}, {40, "File"}, {41, "0"}, {42, "0"}, {43, "0"}, {44, ""}, {45, "File"},
        {46, "0"}, {47, "0"}, {48, "2"}, {49, "86400"}, {50, ""}, {51, ""}, {52, "2"}, {53, "select"}, {54, "1"},
        {55, "4040"}, {56, "localhost"}, {57, "0"}, {58, "0"}, {59, "1"}, {60, ""}, {61, "5"}, {62, "0"},
        {63, ""}, {64, "0"}, {65, "0"}, {66, "10"}, {67, "0"}, {68, ""}, {69, "0"}, {70, ""}, {71, "0"},
        {72, "0"}, {73, "0"}, {75, ""}, {76, "0"}, {79, "0"}, {80, "0"}, {81, "0"}, {82, "5"}, {83, ""},
        {84, "dba@example.org"}, {85, "0"}, {86, ""}, {87, ""}, {88, ""}, {89, ""}, {90, "1"}, {91, ""},
        {92, "0"}, {93, "0"}, {94, "0"}, {95, ""}, {96, ""}, {97, "1"}, {98, "0"}, {99, "0"}, {100, "0"},
        {101, ""}, {102, "0"}, {103, "0"}, {104, "0"}, {105, "1"}, {106, ""}, {107, "30"}, {108, "30"},
        {109, "30"}, {110, ""}, {111, ""}, {112, "1"}, {113, ""}, {114, ""}, {115, ""},
    };
    auto rows = Rows(m_path, "SELECT id, key, CAST(value AS TEXT) FROM server_names ORDER BY id");
    ASSERT_EQ(rows.size(), 116u);
    // Each row is checked twice: its key against the settings table of the program, and its value
    // against the map above. A step that wrote a value under the wrong id fails one or both.
    for (const auto& row : rows) {
        int id = std::stoi(row[0]);
        EXPECT_EQ(row[1], FindConnectionSetting(id)->key) << "id " << id;
        // Encrypted settings are binary and cannot be compared as text here; ExpectStoredSecrets()
        // covers them below.
        if (FindConnectionSetting(id)->encrypted) continue;
        // Has to come before expected[id]: operator[] would insert an empty string for an unknown
        // id, and a row with an empty value would then pass unnoticed.
        ASSERT_TRUE(expected.count(id)) << "id " << id;
        EXPECT_EQ(row[2], expected[id]) << "id " << id << " (" << row[1] << ")";
    }
    ExpectStoredSecrets({{7, "Secr3t pass"}, {23, "os-Pa55"}});
}

// Starts from a column layout whose tunnel is switched on, so settings that are empty or "0" after
// the run from 1.1 have real values here. Each source value is different, which shows a mix-up
// between the tunnel's and the system's credentials.
TEST_F(ConnectionSchemaTest, TunnelColumnsAndKeysCarryOverToTheirIds) {
    MakeFromFixture(m_path, "connection_column_3_61.sql");
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Setting(m_path, 9), "1");    // tunnel
    EXPECT_EQ(Setting(m_path, 10), "bastion.example.net");
    EXPECT_EQ(Setting(m_path, 11), "tunneluser");
    EXPECT_EQ(Setting(m_path, 12), "1");   // key authentication
    EXPECT_EQ(Setting(m_path, 17), "2200");
    EXPECT_EQ(Setting(m_path, 22), "1");
    EXPECT_EQ(Setting(m_path, 39), "/var/log/mysql/slow.log");  // trimmed
    EXPECT_EQ(Setting(m_path, 54), "2");   // an unknown sniffer source is performance_schema
    EXPECT_EQ(Setting(m_path, 63), "prod eu");
    EXPECT_EQ(Setting(m_path, 84), "");    // the placeholder recipient is no address
    EXPECT_EQ(Setting(m_path, 97), "0");
    // Nine of the twelve secrets are filled by the fixture; ids 74, 77 and 78 are left out and so
    // must be empty.
    ExpectStoredSecrets({{7, "mysql-pw"},
                         {13, "tunnel-pw"},
                         {14, "ssh-ed25519 AAAAtun"},
                         {15, "-----BEGIN tunnel key-----"},
                         {16, "tunnel phrase"},
                         {23, "system-pw"},
                         {24, "ssh-ed25519 AAAAsys"},
                         {25, "-----BEGIN sys key-----"},
                         {26, "sys phrase"}});
}

// The value of id 31 is min_sendmail_interval divided by capture_interval, and a capture interval
// of zero or less counts as 300. So 600/0 becomes 600/300 = 2, 900/-5 becomes 900/300 = 3, and
// 600/60 gives 10.
TEST_F(ConnectionSchemaTest, MailIntervalBecomesCountOfCollectionIntervals) {
    struct Row {
        int minSendmail;
        int captureInterval;
        const char* expected;
    } rows[] = {{600, 300, "2"}, {600, 0, "2"}, {900, -5, "3"}, {600, 60, "10"}, {0, 300, "0"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.minSendmail) + "/" + std::to_string(r.captureInterval));
        // The file of the previous row is already at the current version, so it has to go before
        // the fixture is built again.
        std::filesystem::remove(m_path);
        MakeFromFixture(m_path, "connection_column_1_1.sql");
        // In the column layout the settings are columns of one server row, so the UPDATE needs no
        // id.
        Exec(m_path, "UPDATE server_names SET min_sendmail_interval = " + std::to_string(r.minSendmail) +
                         ", capture_interval = " + std::to_string(r.captureInterval) + ";");
        ASSERT_EQ(Migrate(), 1) << Log();
        EXPECT_EQ(Setting(m_path, 31), r.expected);
    }
}

// The parameters the master discovery was asked with, and its answer.
struct Discovery {
    // Function-local statics let the plain static function Answer() share its state with the test
    // without definitions outside the struct. They live as long as the process, so a test has to
    // reset the count itself.
    static int& Calls() { static int n = 0; return n; }
    static std::string& Seen() { static std::string s; return s; }
    // Takes the place of the real lookup through SetFindMasterHostsForTest(). The host list goes
    // back through the reference, and 1 reports that it was found.
    static int Answer(const qxMysqlParams& params, qxString& hosts) {
        ++Calls();
        const qxSshParams* ssh = params.GetSshSettings();
        // Joins the parameters in a fixed order, first the database login and connection type,
        // then the SSH settings, so that one string comparison covers them all. A change of order
        // here has to be made in the expected string too.
        Seen() = std::string(params.GetHost()) + "|" + params.GetUser() + "|" + params.GetPassword() + "|" +
                 std::to_string(params.GetConnectionType()) + "|" + ssh->GetHost() + "|" + ssh->GetUser() + "|" +
                 std::to_string(ssh->GetAuthType()) + "|" + ssh->GetPrivateKey() + "|" + ssh->GetPassphrase() + "|" +
                 std::to_string(ssh->GetPort());
        hosts.SetAs("master-a,master-b");
        return 1;
    }
};

TEST_F(ConnectionSchemaTest, MasterDiscoveryOnlyForReplicationServers) {
    // The function stays installed for the following migrations until another call replaces it.
    SetFindMasterHostsForTest(Discovery::Answer);
    // Not a replication server: 4.51 passes without a connection attempt.
    MakeFromFixture(m_path, "connection_column_3_61.sql");
    // The counter may still hold calls from an earlier migration in this process.
    Discovery::Calls() = 0;
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Discovery::Calls(), 0);
    EXPECT_EQ(Setting(m_path, 72), "0");

    // A replication server: asked once with its tunnel; the list lands in id 72.
    std::filesystem::remove(m_path);
    MakeFromFixture(m_path, "connection_column_3_61.sql");
    Exec(m_path, "UPDATE server_names SET is_repl = 1;");
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Discovery::Calls(), 1);
    // Read in the order of Answer(): connection type 1 is the tunnelled one, followed by the SSH
    // host, user, authentication type 1, the private key, its passphrase and port 2200. The lookup
    // must therefore see the secrets in plain text, which holds because 4.51 runs before they are
    // scrambled at 5.3.
    EXPECT_EQ(Discovery::Seen(), "10.0.0.7|monitor|mysql-pw|1|bastion.example.net|tunneluser|1|"
                                 "-----BEGIN tunnel key-----|tunnel phrase|2200");
    EXPECT_EQ(Setting(m_path, 72), "master-a,master-b");
    EXPECT_EQ(Setting(m_path, 3), "1");

    // Unreachable: the step passes and keeps the list.
    SetFindMasterHostsForTest(nullptr);
    std::filesystem::remove(m_path);
    MakeFromFixture(m_path, "connection_column_3_61.sql");
    // The tunnel is switched off so that the attempt goes straight to the loopback address and
    // does not depend on resolving the bastion's name.
    Exec(m_path, "UPDATE server_names SET is_repl = 1, host = '127.0.0.1', port = 1, is_tunnel = 0;");
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Setting(m_path, 72), "0");
}

// A replica of the loopback replication tree: its master's address lands in master_server.
TEST_F(ConnectionSchemaTest, MasterDiscoveryAsksTheReplica) {
    QV_REQUIRE_PEER("mariadb-tree");
    // Clears an answer function that another test may have left installed; otherwise the replica
    // would never be asked.
    SetFindMasterHostsForTest(nullptr);
    MakeFromFixture(m_path, "connection_column_3_61.sql");
    // The address and login go into the columns before the migration, because the lookup takes its
    // parameters from the row being migrated.
    Exec(m_path, "UPDATE server_names SET is_repl = 1, host = '127.0.0.2', port = " + qvtest::Peer("MARIADB_TREE_PORT") +
                     ", is_tunnel = 0, username = '" + qvtest::Peer("MARIADB_TREE_USER") + "', password = '" +
                     qvtest::Peer("MARIADB_TREE_PASSWORD") + "';");
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Setting(m_path, 72), "127.0.0.1");
}

// A recipient list in id 84 that is not blank is kept. A blank one, spaces included, is filled
// from id 30, unless that is the placeholder address, which is matched without regard to case. Id
// 97 then follows the result: "1" when id 84 ended up with an address, "0" when it stayed empty.
TEST_F(ConnectionSchemaTest, LongQueryRecipientsFromAlertRecipients) {
    struct Row {
        const char* toEmail;
        const char* mailIds;
        const char* expected;
        const char* longQueryMail;  // id 97, set at 8.4 from id 84
    } rows[] = {
        {"dba@example.org", "", "dba@example.org", "1"},
        {"dba@example.org", "   ", "dba@example.org", "1"},
        {"someone@example.com", "", "", "0"},
        {"SomeOne@Example.com", "", "", "0"},
        {"", "", "", "0"},
        {"dba@example.org", "longq@example.org", "longq@example.org", "1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.toEmail) + " / '" + r.mailIds + "'");
        std::filesystem::remove(m_path);
        MakeFromFixture(m_path, "connection_kv.sql");
        SetValue(30, r.toEmail);
        SetValue(84, r.mailIds);
        ASSERT_EQ(Migrate(), 1) << Log();
        EXPECT_EQ(Setting(m_path, 84), r.expected);
        EXPECT_EQ(Setting(m_path, 97), r.longQueryMail);
    }
}

// Separates 8.4 from 8.3: id 30 has an address in both rounds, yet with id 84 empty the switch
// must be "0". This shows that 8.4 looks at id 84 and not at id 30.
TEST_F(ConnectionSchemaTest, LongQueryMailSwitchFollowsRecipientsAt8_4) {
    for (const char* ids : {"", "a@example.org"}) {
        std::filesystem::remove(m_path);
        MakeFromFixture(m_path, "connection_kv.sql");
        SetVersion("8", "3");
        SetValue(84, ids);
        SetValue(30, "dba@example.org");  // 8.3 does not run again
        ASSERT_EQ(Migrate(), 1) << Log();
        EXPECT_EQ(Setting(m_path, 84), ids);
        // *ids is the terminating zero for the empty string, so the first round expects "0" and
        // the second "1".
        EXPECT_EQ(Setting(m_path, 97), *ids ? "1" : "0");
        for (int id : {92, 93, 94, 98, 99, 100, 102, 103}) EXPECT_EQ(Setting(m_path, id), "0") << id;
        EXPECT_EQ(Setting(m_path, 101), "");
    }
}

TEST_F(ConnectionSchemaTest, TimeoutsAndCloudSettingsAddedByTheLastSteps) {
    MakeFromFixture(m_path, "connection_kv.sql");
    SetVersion("8", "5");
    ASSERT_EQ(Migrate(), 1) << Log();
    for (int id : {107, 108, 109}) EXPECT_EQ(Setting(m_path, id), "30") << id;
    for (int id : {110, 111, 113, 114}) EXPECT_EQ(Setting(m_path, id), "") << id;
    // An empty value says little about which setting a row holds, so the key is checked as well
    // for one of them.
    EXPECT_EQ(Value(m_path, "SELECT key FROM server_names WHERE id = 114"), "sky_api_key");
    EXPECT_EQ(Count(m_path, "SELECT COUNT(*) FROM server_names WHERE id BETWEEN 104 AND 106"), 0);  // 8.5 did not run
}

// A file between 5.3 and 8.8 holds its twelve secrets scrambled.
class ScrambledSecretsTest : public ConnectionSchemaTest {
protected:
    // Builds the state before 8.8. Every secret gets a text with its own id in it, so values
    // swapped between two rows would be noticed, and both forms are kept in the maps for the
    // comparisons later.
    void MakeScrambledFile() {
        MakeFromFixture(m_path, "connection_kv.sql");
        // At 8.6 the scrambling step 5.3 is already behind and 8.8 still ahead, so the values
        // written below are not scrambled a second time.
        SetVersion("8", "6");
        for (int id : kConnectionSecretIds) {
            std::string plain = "secret of " + std::to_string(id);
            m_plain[id] = plain;
            qxString scrambled;
            ScrambleValue(qxString(plain.c_str()), scrambled);
            m_scrambled[id] = scrambled.GetText();
            SetValue(id, m_scrambled[id]);
        }
    }
    std::map<int, std::string> m_plain;
    std::map<int, std::string> m_scrambled;
};

TEST_F(ScrambledSecretsTest, ReencodedInPlaceAt8_8) {
    MakeScrambledFile();
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Version(m_path), "8.95");
    ExpectStoredSecrets(m_plain);
    EXPECT_EQ(Setting(m_path, 110), "");
    EXPECT_EQ(Setting(m_path, 111), "");
}

TEST_F(ScrambledSecretsTest, FailureAtTheNinthUpdateLeavesAllScrambledThenCompletes) {
    MakeScrambledFile();
    {
        // Makes step 8.8 fail at its ninth update, when eight secrets are already converted. The
        // block ends the guard, so the second Migrate() runs unhindered.
        HookGuard hook("connection.data", "8.8", "update 9");
        EXPECT_EQ(Migrate(), 0);
    }
    EXPECT_EQ(Version(m_path), "8.6");
    for (int id : kConnectionSecretIds) {
        // The type tells the two forms apart: scrambled values are text, encrypted ones blobs. A
        // single blob here would mean that part of the step was not rolled back.
        EXPECT_EQ(SettingType(m_path, id), "text") << id;
        EXPECT_EQ(Setting(m_path, id), m_scrambled[id]) << id;
    }
    EXPECT_EQ(Count(m_path, "SELECT COUNT(*) FROM server_names WHERE id = 110"), 0);

    // Can succeed because the failed run left all secrets in one form. With a mixture, 8.8 would
    // take already encrypted values for scrambled ones.
    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Version(m_path), "8.95");
    ExpectStoredSecrets(m_plain);
}

TEST_F(ConnectionSchemaTest, SecretsAreScrambledAt5_3AndEmptyStaysEmpty) {
    MakeFromFixture(m_path, "connection_kv.sql");
    // Versions are ordered as decimal numbers, not by their minor part: 5.22 comes before 5.3, so
    // 5.3 is still to run.
    SetVersion("5", "22");
    SetValue(7, "plain pw");
    {
        HookGuard hook("connection.data", "5.5", "commit");  // stop right after 5.3
        EXPECT_EQ(Migrate(), 0);
    }
    EXPECT_EQ(Version(m_path), "5.3");
    qxString scrambled;
    // Comparing with a fresh result works because scrambling the same text gives the same output
    // each time.
    ScrambleValue(qxString("plain pw"), scrambled);
    EXPECT_EQ(Setting(m_path, 7), scrambled.GetText());
    EXPECT_EQ(Setting(m_path, 13), "");
    EXPECT_EQ(Count(m_path, "SELECT COUNT(*) FROM server_names WHERE id IN (7,13,14,15,16,23,24,25,26,74,77,78)"), 12);
}

// Step 4.6 replaces the column table by the key/value table and has to drop the old one on the
// way. SQLite's DDL is transactional, so a failure after the drop must bring the old table back
// with its row.
TEST_F(ConnectionSchemaTest, ConversionFailingAfterItsDropKeepsTheColumnLayout) {
    MakeFromFixture(m_path, "connection_column_3_61.sql");
    {
        HookGuard hook("connection.data", "4.6", "after drop");
        EXPECT_EQ(Migrate(), 0);
    }
    // The steps up to 4.51 were committed on their own and stay; only 4.6 is undone.
    EXPECT_EQ(Version(m_path), "4.51");
    auto rows = Rows(m_path, "SELECT name, host, password, CAST(privatekey_tunnel AS TEXT), master_server FROM server_names");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Tunnelled", "10.0.0.7", "mysql-pw", "-----BEGIN tunnel key-----", "0"}));
    // The column count shows that the wide table itself is back, and not a new one under the same
    // name.
    EXPECT_EQ(Count(m_path, "SELECT COUNT(*) FROM pragma_table_info('server_names')"), 73);

    ASSERT_EQ(Migrate(), 1) << Log();
    EXPECT_EQ(Version(m_path), "8.95");
    EXPECT_EQ(Setting(m_path, 1), "Tunnelled");
}

}  // namespace
