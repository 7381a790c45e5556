// The mail, SNMP and LDAP channel settings of ConfigMgr over "preferences.config".
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "registry/channelsettings.h"
#include "src/qxsecret.h"
#include "tests/registry/registry_test_util.h"
#include "tests/service/configmgr_fixture.h"

namespace {

using regtest::Exec;
using regtest::Rows;
using regtest::Value;
using regtest::Version;

// Drives ConfigMgr's mail, SNMP and LDAP settings through load, save and read-back, and checks the
// SQLite rows and the manager's in-memory copy against each other. A test takes the manager from
// Cfg(), brings in settings with a Load call, a Set call or raw SQL, and compares what the Get
// calls hand out with direct queries on PrefsPath(). Dropping m_cfg in between forces the values
// to come from the file again. The switch that makes saves fail is set outside the manager, so
// TearDown clears it for the next test.
class ChannelSettingsTest : public cfgtest::ConfigMgrFixture {
protected:
    void TearDown() override {
        SetChannelSaveFailForTest(0);
        cfgtest::ConfigMgrFixture::TearDown();
    }

    // The plain text of a stored secret column, read as the loaders read it.
    std::string Stored(const std::string& sql) {
        // Reads over a connection of its own, so the result shows what is in the file and not what
        // the manager remembers. The checks are EXPECT because gtest's ASSERT macros cannot be
        // used in a function that returns a value.
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(PrefsPath().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        std::string plain = "<none>";
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            qxString out;
            // SQLite owns the blob and frees it with the statement, so the text has to be in plain
            // before the finalize below.
            ReadStoredSecret(sqlite3_column_blob(stmt, 0), sqlite3_column_bytes(stmt, 0), out);
            plain = out.GetText();
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return plain;
    }

    // A complete record with recognisable values; only the notification switch is left to the
    // caller. Tests look for "s3cret", port 587 and the host again after a save, so changing a
    // value here means changing those checks too.
    static void FillSmtp(SmtpDetails& s, int on) {
        s.from_name.SetAs("Ops");
        s.from_email.SetAs("ops@example.com");
        s.reply_email.SetAs("");
        s.host.SetAs("mail.example.com");
        s.encryption.SetAs("tls");
        s.acc_name.SetAs("mailer");
        s.acc_pwd.SetAs("s3cret");
        s.port = 587;
        s.auth = 1;
        s.is_email_notification = on;
    }
};

TEST_F(ChannelSettingsTest, EmptyTablesLoadAsUnconfiguredAndLeaveTheCallersRecord) {
    ConfigMgr& cfg = Cfg();
    // An empty table is a successful load (1). That nothing is configured shows only in the Get
    // calls, which return 0.
    EXPECT_EQ(cfg.LoadSmtpSettings(), 1);
    EXPECT_EQ(cfg.LoadSnmpSettings(), 1);
    EXPECT_EQ(cfg.LoadLdapSettings(), 1);
    SmtpDetails smtp;
    // Marker values: a Get that returned 0 but still filled in defaults would overwrite
    // "untouched", 99 or 77.
    smtp.host.SetAs("untouched");
    SnmpDetails snmp;
    snmp.snmp_port = 99;
    LdapDetails ldap;
    ldap.ldap_port = 77;
    EXPECT_EQ(cfg.GetSmtpDetails(smtp), 0);
    EXPECT_EQ(cfg.GetSnmpDetails(snmp), 0);
    EXPECT_EQ(cfg.GetLdapDetails(ldap), 0);
    EXPECT_STREQ(smtp.host.GetText(), "untouched");
    EXPECT_EQ(snmp.snmp_port, 99);
    EXPECT_EQ(ldap.ldap_port, 77);
    EXPECT_EQ(cfg.IsSmtpEnabled(), 0);
    EXPECT_EQ(cfg.IsSnmpEnabled(), 0);
}

TEST_F(ChannelSettingsTest, SnmpVersionZeroAndLegacyPlainSecretsLoad) {
    ConfigMgr& cfg = Cfg();
    // The secrets go in as plain text instead of encrypted blobs, and the mail row names no
    // encryption. The loaders have to accept both.
    Exec(PrefsPath(),
         "INSERT INTO snmp_details (snmp_id, snmp_target, snmp_port, snmp_community, snmp_version, "
         "is_snmp_notification) VALUES (1, '127.0.0.1', 1162, 'legacy-community', 0, 1);"
         "INSERT INTO smtp_details (smtp_id, host, acc_name, acc_pwd, is_email_notification) "
         "VALUES (1, 'mx', 'u', 'plainpw', 1);"
         "INSERT INTO ldap_details (ldap_id, ldap_host, user_dn_password) VALUES (1, 'dir', 'plainbind');");
    ASSERT_EQ(cfg.LoadSnmpSettings(), 1);
    ASSERT_EQ(cfg.LoadSmtpSettings(), 1);
    ASSERT_EQ(cfg.LoadLdapSettings(), 1);
    SnmpDetails snmp;
    ASSERT_EQ(cfg.GetSnmpDetails(snmp), 1);
    // The row says version 0, and the loaded record says 1.
    EXPECT_EQ(snmp.snmp_version, 1);
    EXPECT_EQ(snmp.snmp_port, 1162);
    EXPECT_STREQ(snmp.snmp_community.GetText(), "legacy-community");
    EXPECT_EQ(cfg.IsSnmpEnabled(), 1);
    SmtpDetails smtp;
    ASSERT_EQ(cfg.GetSmtpDetails(smtp), 1);
    EXPECT_STREQ(smtp.acc_pwd.GetText(), "plainpw");
    // The INSERT gave no encryption, so "notls" is what a row without one loads as.
    EXPECT_STREQ(smtp.encryption.GetText(), "notls");
    LdapDetails ldap;
    ASSERT_EQ(cfg.GetLdapDetails(ldap), 1);
    EXPECT_STREQ(ldap.user_dn_password.GetText(), "plainbind");
}

TEST_F(ChannelSettingsTest, LdapRowValuesAreNormalised) {
    // The first three members are pasted into the SQL as they stand, so "'1'" becomes a text value
    // and "2" a number. An encryption of '5' is expected as 2 and the non-numeric 'x' as 0.
    struct Case {
        const char* encryption;
        const char* digest;
        const char* subtree;
        int wantEncryption;
        int wantDigest;
        int wantSubtree;
    } cases[] = {
        {"'1'", "2", "0", 1, 2, 1},  // subtree 0 keeps the record's member
        {"'2'", "3", "1", 2, 3, 1},
        {"'5'", "7", "1", 2, 1, 1},  // digest 7 keeps the record's member
        {"'x'", "'x'", "0", 0, 1, 1},
        {"'0'", "1", "1", 0, 1, 1},
    };
    ConfigMgr& cfg = Cfg();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encryption);
        // Each case reuses ldap_id 1, so the previous row has to go before the next one is
        // inserted.
        Exec(PrefsPath(), std::string("DELETE FROM ldap_details; INSERT INTO ldap_details (ldap_id, ldap_host, "
                                      "ldap_encryption, password_digest_mechanism, search_entire_subtree) VALUES "
                                      "(1, 'dir', ") +
                              c.encryption + ", " + c.digest + ", " + c.subtree + ")");
        // The same manager loads again for each case. The second case leaves digest 3 in it and
        // the third expects 1 for the unusable 7, so a fallback must come from a new record and
        // not from the previous load.
        ASSERT_EQ(cfg.LoadLdapSettings(), 1);
        LdapDetails ldap;
        ASSERT_EQ(cfg.GetLdapDetails(ldap), 1);
        EXPECT_EQ(ldap.ldap_encryption, c.wantEncryption);
        EXPECT_EQ(ldap.password_digest_mechanism, c.wantDigest);
        EXPECT_EQ(ldap.search_entire_subtree, c.wantSubtree);
    }
}

TEST_F(ChannelSettingsTest, SecretsAreStoredEncryptedAndReadBack) {
    ConfigMgr& cfg = Cfg();
    ASSERT_EQ(cfg.LoadSmtpSettings(), 1);
    SmtpDetails smtp;
    FillSmtp(smtp, 1);
    ASSERT_EQ(cfg.SetSmtpDetails(smtp), 1);
    SnmpDetails snmp;
    snmp.snmp_target.SetAs("127.0.0.1");
    snmp.snmp_community.SetAs("private-community");
    snmp.snmp_format.SetAs("[$NAME]: [$VALUE]");
    snmp.snmp_port = 162;
    snmp.snmp_version = 2;
    ASSERT_EQ(cfg.SetSnmpDetails(snmp), 1);
    LdapDetails ldap;
    ldap.ldap_host.SetAs("127.0.0.1");
    ldap.user_dn_password.SetAs("bindpw");
    ldap.password_digest_mechanism = 2;
    ASSERT_EQ(cfg.SetLdapDetails(ldap), 1);

    // SQLite records a type per value, so typeof tells an encrypted blob from text that was
    // written as it came. The Stored checks then prove that the blob decrypts to the right secret.
    EXPECT_EQ(Value(PrefsPath(), "SELECT typeof(acc_pwd) FROM smtp_details"), "blob");
    EXPECT_EQ(Value(PrefsPath(), "SELECT typeof(snmp_community) FROM snmp_details"), "blob");
    EXPECT_EQ(Value(PrefsPath(), "SELECT typeof(user_dn_password) FROM ldap_details"), "blob");
    EXPECT_EQ(Stored("SELECT acc_pwd FROM smtp_details"), "s3cret");
    EXPECT_EQ(Stored("SELECT snmp_community FROM snmp_details"), "private-community");
    EXPECT_EQ(Stored("SELECT user_dn_password FROM ldap_details"), "bindpw");

    // A fresh manager reads them back.
    m_cfg.reset();
    // The reset above let go of the manager behind cfg, so only the new reference may be used from
    // here on.
    ConfigMgr& again = Cfg();
    ASSERT_EQ(again.LoadSmtpSettings(), 1);
    ASSERT_EQ(again.LoadSnmpSettings(), 1);
    ASSERT_EQ(again.LoadLdapSettings(), 1);
    SmtpDetails s2;
    SnmpDetails n2;
    LdapDetails l2;
    ASSERT_EQ(again.GetSmtpDetails(s2), 1);
    ASSERT_EQ(again.GetSnmpDetails(n2), 1);
    ASSERT_EQ(again.GetLdapDetails(l2), 1);
    EXPECT_STREQ(s2.acc_pwd.GetText(), "s3cret");
    EXPECT_EQ(s2.port, 587);
    EXPECT_EQ(s2.auth, 1);
    EXPECT_STREQ(n2.snmp_community.GetText(), "private-community");
    EXPECT_EQ(n2.snmp_version, 2);
    EXPECT_STREQ(l2.user_dn_password.GetText(), "bindpw");
    EXPECT_EQ(l2.password_digest_mechanism, 2);
}

TEST_F(ChannelSettingsTest, SmtpSwitchOffKeepsHostAccountAndFlag) {
    ConfigMgr& cfg = Cfg();
    ASSERT_EQ(cfg.LoadSmtpSettings(), 1);
    SmtpDetails on;
    FillSmtp(on, 1);
    ASSERT_EQ(cfg.SetSmtpDetails(on), 1);
    SmtpDetails off;  // what a page posts with the switch off: other values empty
    ASSERT_EQ(cfg.SetSmtpDetails(off), 1);

    // Only the flag changed. Had the posted record been written whole, its empty host and account
    // would have replaced the stored ones.
    EXPECT_EQ(Rows(PrefsPath(), "SELECT host, acc_name, is_email_notification FROM smtp_details"),
              (std::vector<std::vector<std::string>>{{"mail.example.com", "mailer", "0"}}));
    // Memory has to follow the same rule as the row: the settings still count as configured (1),
    // with the switch at 0.
    SmtpDetails copy;
    ASSERT_EQ(cfg.GetSmtpDetails(copy), 1);
    EXPECT_EQ(copy.is_email_notification, 0);
    EXPECT_STREQ(copy.host.GetText(), "mail.example.com");
    EXPECT_STREQ(copy.from_email.GetText(), "ops@example.com");
    EXPECT_EQ(cfg.IsSmtpEnabled(), 0);
}

TEST_F(ChannelSettingsTest, FailedWriteLeavesMemoryAsItWas) {
    ConfigMgr& cfg = Cfg();
    ASSERT_EQ(cfg.LoadSmtpSettings(), 1);
    ASSERT_EQ(cfg.LoadSnmpSettings(), 1);
    ASSERT_EQ(cfg.LoadLdapSettings(), 1);
    SmtpDetails smtp;
    FillSmtp(smtp, 1);
    // One switch makes all three saves below fail.
    SetChannelSaveFailForTest(1);
    SnmpDetails snmp;
    snmp.snmp_target.SetAs("h");
    LdapDetails ldap;
    ldap.ldap_host.SetAs("h");
    EXPECT_EQ(cfg.SetSmtpDetails(smtp), 0);
    EXPECT_EQ(cfg.SetSnmpDetails(snmp), 0);
    EXPECT_EQ(cfg.SetLdapDetails(ldap), 0);
    SmtpDetails s;
    SnmpDetails n;
    LdapDetails l;
    // Still 0, meaning unconfigured. A setter that updated its memory before the write had
    // succeeded would return 1 here.
    EXPECT_EQ(cfg.GetSmtpDetails(s), 0);
    EXPECT_EQ(cfg.GetSnmpDetails(n), 0);
    EXPECT_EQ(cfg.GetLdapDetails(l), 0);

    // Configured, then a failed switch-off keeps the switch on in memory.
    SetChannelSaveFailForTest(0);
    // This save has to succeed, so that the failing switch-off below has a stored record and a
    // flag of 1 to leave alone.
    ASSERT_EQ(cfg.SetSmtpDetails(smtp), 1);
    SetChannelSaveFailForTest(1);
    SmtpDetails off;
    EXPECT_EQ(cfg.SetSmtpDetails(off), 0);
    SmtpDetails copy;
    ASSERT_EQ(cfg.GetSmtpDetails(copy), 1);
    EXPECT_EQ(copy.is_email_notification, 1);
    EXPECT_EQ(Value(PrefsPath(), "SELECT is_email_notification FROM smtp_details"), "1");
}

TEST_F(ChannelSettingsTest, TableCreatorsNeverChangeAStoredVersion) {
    ConfigMgr& cfg = Cfg();
    // 8.5 differs from the 8.95 a fresh file gets, so a creator that wrote its own version would
    // be noticed. The tables are dropped to give the creators something to do.
    Exec(PrefsPath(), "DELETE FROM schema_version; INSERT INTO schema_version VALUES ('8.5', '8', '5');"
                      "DROP TABLE smtp_details; DROP TABLE snmp_details; DROP TABLE ldap_details;");
    EXPECT_EQ(cfg.LoadSmtpSettings(), 1);
    EXPECT_EQ(cfg.LoadSnmpSettings(), 1);
    EXPECT_EQ(cfg.LoadLdapSettings(), 1);
    EXPECT_EQ(Version(PrefsPath()), "8.5");
    // All three tables are back, which proves that the creators ran; without this the version
    // check could pass with nothing done.
    EXPECT_EQ(regtest::Count(PrefsPath(), "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                          "('smtp_details', 'snmp_details', 'ldap_details')"),
              3);
}

TEST(ChannelTables, FreshFileGetsTheCurrentVersionAndTableDefaults) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-channel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/preferences.config";
    EXPECT_EQ(InternalCreateSmtpTable(path.c_str()), 1);
    EXPECT_EQ(InternalCreateSnmpTable(path.c_str()), 1);
    EXPECT_EQ(InternalCreateLdapTable(path.c_str()), 1);
    EXPECT_EQ(Version(path), "8.95");
    // Three creators ran on the same file, yet they leave a single version row between them.
    EXPECT_EQ(regtest::Count(path, "SELECT COUNT(*) FROM schema_version"), 1);
    // Only the id is given, so the port, community and format read below are defaults.
    Exec(path, "INSERT INTO snmp_details (snmp_id) VALUES (1)");
    SnmpDetails snmp;
    ASSERT_EQ(InternalGetSnmpDetailsFromSqlite(path.c_str(), snmp), 1);
    EXPECT_EQ(snmp.snmp_port, 162);
    EXPECT_STREQ(snmp.snmp_community.GetText(), "public");
    EXPECT_STREQ(snmp.snmp_format.GetText(), "[$NAME]: [$VALUE]");
    std::filesystem::remove_all(tmpl);
}

TEST_F(ChannelSettingsTest, UncreatableTableFailsTheLoad) {
    // preferences.config is a directory: nothing can be opened or created.
    std::filesystem::create_directories(PrefsPath());
    ConfigMgr cfg;
    // A load that cannot create its table returns 0, unlike the load of an empty table, which
    // returns 1.
    EXPECT_EQ(cfg.LoadSmtpSettings(), 0);
    EXPECT_EQ(cfg.LoadSnmpSettings(), 0);
    EXPECT_EQ(cfg.LoadLdapSettings(), 0);
    EXPECT_TRUE(LogHas("InternalCreateSmtpTable: Unable to create SMTP table")) << LogText();
    EXPECT_TRUE(LogHas("InternalCreateLdapTable: Unable to create LDAP table"));
}

}  // namespace
