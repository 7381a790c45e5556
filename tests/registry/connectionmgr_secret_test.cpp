// Stored secrets of a server go only to the endpoint they were stored for: a form that leaves a
// password masked and points anything of the connection elsewhere (the MySQL Proxy, the
// connection kind, the tunnel) is refused before anything connects. Also the port fields that
// a form must carry before a server is stored.
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxmysql.h"
#include "src/qxsshsession.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/registry/connectionmgr_test_util.h"

namespace {

using namespace cmtest;
using qvtest::MysqlStub;
using qvtest::ReadStubRecord;

// Every record built by Stored starts with this password. EditForm sends the mask in its place, so
// a login made from an unchanged form has to draw on the stored value.
const char kStoredPassword[] = "stored-Pw-9";
// The escaped quotes belong to the expected text, because Response hands back the message still in
// its quotes.
const char kEnterAgain[] =
    "\"Please enter the MySQL password again: a stored secret is kept only for the endpoint it was stored for.\"";

// Port 0 stands for "not set" and becomes an empty field, while 4040 becomes "4040". The ports
// test at the end shows that an empty port_tunnel is accepted where an empty port is refused.
std::string PortText(int port) { return port ? std::to_string(port) : ""; }

// The edit form of a stored server as the browser sends it: every field as stored, the
// password masked.
Fields EditForm(const ConnectionDetails& r) {
    // The numeric kind is translated to the form's own codes further down: Tunnel gives "1", SSL
    // gives "2" and anything else gives "0".
    const int type = r.mysql.GetConnectionType();
    // name and name_old are equal, so the form refers to the stored server itself. The two
    // "changed" flags are "0" beside masked passwords, which says that nothing was retyped. A test
    // that types a password sets the matching flag or sends the password as unmasked.
    return {{"name", r.name.GetText()},
            {"name_old", r.name.GetText()},
            {"action_type", "Edit"},
            {"host", r.mysql.GetHost()},
            {"port", std::to_string(r.mysql.GetPort())},
            {"username", r.mysql.GetUser()},
            {"password", ConnectionMgr::kMaskedSecret},
            {"ismysqlpwdchanged", "0"},
            {"sql_password_unmasked", "0"},
            {"connection_type", type == qxMysqlParams::Tunnel ? "1" : type == qxMysqlParams::SSL ? "2" : "0"},
            {"host_tunnel", r.GetSettingText(10)},
            {"username_tunnel", r.GetSettingText(11)},
            {"port_tunnel", PortText(r.GetSettingInt(17))},
            {"password_tunnel", ConnectionMgr::kMaskedSecret},
            {"istunnelpwdchanged", "0"},
            {"sniffer_proxy_host", r.GetSettingText(56)},
            {"sniffer_proxy_port", PortText(r.GetSettingInt(55))},
            {"mysql_connect_timeout", "5"},
            {"tunnel_connect_timeout", "5"},
            {"tags", "web"}};
}

// Fills the record in memory only; the caller still has to pass it to g_ConfigMgr->Add. All
// records get the tag "web" and the same user and password, so tests differ just in name, kind,
// ports and what they set afterwards.
void Stored(ConnectionDetails& record, const char* name, int type, int port, int proxyPort) {
    record.name.SetAs(name);
    record.tags.SetAs("web");
    record.SetSettingInt(9, type);
    record.mysql.SetHost("127.0.0.1");
    record.mysql.SetPort(port);
    record.mysql.SetUser("monitor");
    record.mysql.SetPassword(kStoredPassword);
    // With 0 neither the proxy host (setting 56) nor the proxy port (setting 55) is touched, which
    // gives a server without a MySQL Proxy of its own.
    if (proxyPort) {
        record.SetSetting(56, "127.0.0.1");
        record.SetSettingInt(55, proxyPort);
    }
}

// Two stub servers write down the logins they receive, which turns "where did the password go"
// into a comparison of two files. A refused form must leave both files empty, and an accepted one
// must show a login at home and none at the trap.
TEST(ConnectionMgrSecrets, AStoredPasswordGoesOnlyToItsOwnEndpoint) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir("qv_cm_secret");
    // Host keys met while testing the tunnel go to a file in the temporary directory, so the run
    // neither depends on nor changes a known_hosts file elsewhere.
    qxSshSession::SetKnownHostsPathForTest((dir.path + "/known_hosts").c_str());
    // "home" is where the server's password belongs, "trap" a listener of someone else's.
    const std::string homeRecord = dir.path + "/home.txt", trapRecord = dir.path + "/trap.txt";
    MysqlStub home("10.11.6-MariaDB", "3.1", "ok", {"--record", homeRecord});
    MysqlStub trap("10.11.6-MariaDB", "3.1", "ok", {"--record", trapRecord});
    // Both stubs must be up before the records are built, since their ports are written into the
    // stored servers and into the changed forms.
    ASSERT_TRUE(home.Ready() && trap.Ready());

    // Direct to home, with home as its MySQL Proxy too.
    ConnectionDetails direct;
    // MySQL and the proxy share home's port, so the connection test and the proxy test of the
    // unchanged form both end in the same record file.
    Stored(direct, "direct", qxMysqlParams::Direct, home.Port(), home.Port());
    // TLS to the trap's address: the trap speaks no TLS, so the stored connection never logs in.
    ConnectionDetails tls;
    // Switching this server to a direct connection keeps host and port the same, yet it would let
    // the stored password reach the trap. The connection kind therefore has to count as part of
    // the endpoint.
    Stored(tls, "tls", qxMysqlParams::SSL, trap.Port(), 0);
    // Through the SSH peer (as a user that does not exist there) to the trap's address.
    ConnectionDetails tunnel;
    Stored(tunnel, "tunnel", qxMysqlParams::Tunnel, trap.Port(), 0);
    tunnel.SetSetting(10, "127.0.0.1");
    // The port comes from the SSH peer of the test environment, so the tunnel cases name a real
    // SSH server and a changed login could really get through to the trap.
    tunnel.SetSettingInt(17, atoi(qvtest::Peer("SSH_PORT").c_str()));
    tunnel.SetSetting(11, "qv_nobody");
    tunnel.SetSetting(13, "old tunnel pw");
    // The cases below keep pointers to these three records, so the records must stay alive and in
    // place until the loop has ended.
    for (ConnectionDetails* r : {&direct, &tls, &tunnel}) ASSERT_EQ(1, g_ConfigMgr->Add(*r));

    // Each row lists just the fields that differ from the stored form. No row touches the MySQL
    // password, so it is still masked when the endpoint moves. The "tunnel user changed" row even
    // types a valid SSH login with its password: what remains to be refused is the masked MySQL
    // password, hence the same message for all refused rows.
    struct Case {
        const char* what;
        const ConnectionDetails* stored;
        const char* action;
        Fields changes;
        bool refused;  // else it must reach home
    } cases[] = {
        {"unchanged connection test", &direct, "TestMySQLConnection", {}, false},
        {"unchanged proxy test", &direct, "TestProxyScript", {}, false},
        {"proxy moved", &direct, "TestProxyScript", {{"sniffer_proxy_port", std::to_string(trap.Port())}}, true},
        {"proxy host moved", &direct, "TestProxyScript", {{"sniffer_proxy_host", "127.0.0.2"}}, true},
        {"kind TLS to direct", &tls, "TestMySQLConnection", {{"connection_type", "0"}}, true},
        {"tunnel user changed", &tunnel, "TestMySQLConnection",
         {{"username_tunnel", qvtest::Peer("SSH_PASSWORD_USER")},
          {"password_tunnel", qvtest::Peer("SSH_PASSWORD")},
          {"istunnelpwdchanged", "1"}},
         true},
        {"tunnel to direct", &tunnel, "TestMySQLConnection", {{"connection_type", "0"}}, true},
        {"edit with the proxy moved", &direct, "Edit", {{"sniffer_proxy_port", std::to_string(trap.Port())}}, true},
        {"duplicate with the proxy moved", &direct, "Duplicate",
         {{"name", "copy"}, {"sniffer_proxy_port", std::to_string(trap.Port())}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Home's record is emptied before each case, so the exact comparison below sees the logins
        // of this case alone. The trap's record is not emptied: a single login there would fail
        // that case and the ones after it.
        std::ofstream(homeRecord, std::ios::trunc).close();
        Fields form = EditForm(*c.stored);
        // The changes go in after the stored values, so a row overrides what EditForm filled in.
        for (const auto& change : c.changes) Set(form, change.first, change.second);
        const std::string reply = t.Admin(Servers(c.action, form));
        if (c.refused) {
            EXPECT_EQ("FAILURE", Status(reply));
            EXPECT_EQ(kEnterAgain, Response(reply));
            // The message alone would not show when the refusal came. An empty record at home
            // shows that no login was made there before the form was turned down.
            EXPECT_EQ("", ReadStubRecord(homeRecord));
        } else {
            // The comparison is with the whole file, so a second login or another user name would
            // fail as well. The reply is printed on failure because it tells why the connection
            // was not made.
            EXPECT_EQ("login monitor\n", ReadStubRecord(homeRecord)) << reply;
        }
        EXPECT_EQ("", ReadStubRecord(trapRecord));
    }
    // Nothing of the refused edits was stored.
    ConnectionDetails after;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("direct", after));
    // The refused edit asked for the trap's port here; home's port shows that the record kept its
    // old proxy.
    EXPECT_EQ(home.Port(), after.GetSettingInt(55));
    // An index of -1 means that no server has this name, so the refused duplicate left no record
    // behind.
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("copy"));
    // The path was set through the class and not on an object of this test, so it is taken back
    // before the temporary directory it points into goes away.
    qxSshSession::SetKnownHostsPathForTest(nullptr);
}

// Apply to all carries the sniffer settings to the other tagged servers, but never moves a
// stored password to a MySQL Proxy that was not entered with it.
TEST(ConnectionMgrSecrets, ApplyToAllKeepsEachServersOwnProxy) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    ConnectionDetails withPassword;
    // This server has both a stored password and a proxy of its own on port 4040, so taking over
    // another proxy port would send that password to a new place.
    Stored(withPassword, "with-pw", qxMysqlParams::Direct, 3306, 4040);
    ConnectionDetails without;
    Stored(without, "without-pw", qxMysqlParams::Direct, 3306, 4040);
    // Without a stored password there is nothing that could reach the wrong proxy, so this server
    // may take over the new port.
    without.mysql.SetPassword("");
    ConnectionDetails edited;
    Stored(edited, "edited", qxMysqlParams::Direct, 3306, 0);
    for (ConnectionDetails* r : {&withPassword, &without, &edited}) {
        r->is_capture = 0;
        ASSERT_EQ(1, g_ConfigMgr->Add(*r));
    }
    Fields form = EditForm(edited);
    // The password is typed along with the new proxy port. Left masked, this edit would be refused
    // like the "edit with the proxy moved" case above, and nothing would be applied to the others.
    Set(form, "password", "typed-Pw");
    Set(form, "ismysqlpwdchanged", "1");
    Set(form, "sniffer_proxy_port", "4999");
    Set(form, "sniffer_query", "SELECT 1");
    // The form and all three stored servers carry the tag "web", which makes the other two targets
    // of this switch.
    Set(form, "apply_all_servers_sniffer", "on");
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Edit", form))));
    // Port and query are joined into one text so that one comparison shows both what was carried
    // over and what was held back, as in "4040 SELECT 1".
    auto proxyAndQuery = [](const char* name) {
        ConnectionDetails record;
        g_ConfigMgr->GetConnectionDetails(name, record);
        return std::to_string(record.GetSettingInt(55)) + " " + record.sniffer.sniffer_query.GetText();
    };
    // The query arrives although the port is held back: a stored password stops the move of the
    // proxy, not the rest of the sniffer settings.
    EXPECT_EQ("4040 SELECT 1", proxyAndQuery("with-pw"));
    EXPECT_EQ("4999 SELECT 1", proxyAndQuery("without-pw"));
    EXPECT_EQ("4999 SELECT 1", proxyAndQuery("edited"));
}

// A masked secret is asked for again only where the chosen connection kind and host login use
// it; one that is not used is not asked for, and it does not stay with an endpoint it was not
// stored for. Cloud keys belong to their account, not to the MySQL endpoint.
TEST(ConnectionMgrSecrets, ASecretIsAskedForOnlyWhereItIsUsed) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // This tail is shared by the refusals for different secrets; it holds the closing quote, while
    // the opening one is added where the expected text is put together.
    const std::string again = " again: a stored secret is kept only for the endpoint it was stored for.\"";
    struct Case {
        const char* what;
        int type;  // of the stored server
        const char* action;
        Fields changes;
        std::string refusal;  // the secret asked for; empty: saved
        // Null and the empty text differ here: null skips the check, while "" demands that the
        // stored secret is gone.
        const char* tunnelPassword;  // stored afterwards (null: not looked at)
        const char* loginPassword;
        const char* awsSecret;
    } cases[] = {
        {"direct, host login given up", qxMysqlParams::Direct, "Edit",
         {{"ssh_system", "0"}, {"server_os", ""}, {"host_tunnel", ""}}, "", "", "", "aws-Secret"},
        {"direct, host login moved", qxMysqlParams::Direct, "Edit", {{"host_tunnel", "127.0.0.2"}},
         "SSH tunnel password", nullptr, nullptr, nullptr},
        {"direct, MySQL port changed with the password", qxMysqlParams::Direct, "Edit",
         {{"port", "3307"}, {"password", "typed-Pw"}, {"ismysqlpwdchanged", "1"}}, "", "tunnel-Pw", "tunnel-Pw",
         "aws-Secret"},
        {"duplicate to another port", qxMysqlParams::Direct, "Duplicate", {{"name", "copy"}, {"port", "3307"}},
         "MySQL password", nullptr, nullptr, nullptr},
        {"AWS account changed", qxMysqlParams::Direct, "Edit", {{"aws_access_key", "AK-2"}}, "AWS secret key", nullptr,
         nullptr, nullptr},
        {"key tunnel moved", qxMysqlParams::Tunnel, "Edit",
         {{"host_tunnel", "127.0.0.2"},
          {"ssh_system", "0"},
          {"privatekey_tunnel", "KEY-2"},
          {"password", "typed-Pw"},
          {"ismysqlpwdchanged", "1"}},
         "", "", nullptr, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case stores a server under its own name, login-1, login-2 and so on, so an edit
        // saved by one case cannot change the starting point of the next.
        const std::string name = "login-" + std::to_string(++n);
        ConnectionDetails stored;
        Stored(stored, name.c_str(), c.type, 3306, 0);
        stored.is_capture = 0;
        // The tunnel fields are filled for direct servers too, because their host login is marked
        // as the same as the tunnel. That is why moving host_tunnel on a direct server asks for
        // the SSH tunnel password.
        stored.SetSetting(10, "127.0.0.1");
        stored.SetSetting(11, "ops");
        stored.SetSettingInt(17, 22);
        stored.SetSetting(13, "tunnel-Pw");
        // Settings 12 and 15 go out as authtype_tunnel and privatekey_tunnel. The tunnel server
        // gets 1 and a key, the direct ones 0 and no key.
        stored.SetSettingInt(12, c.type == qxMysqlParams::Tunnel ? 1 : 0);
        stored.SetSetting(15, c.type == qxMysqlParams::Tunnel ? "KEY-1" : "");
        stored.same_as_tunnel = c.type == qxMysqlParams::Tunnel ? 0 : 1;
        stored.is_sshneeded = 1;
        stored.server_os.SetAs("linux");
        stored.host_system.SetAs("127.0.0.1");
        stored.username_system.SetAs("ops");
        stored.port_system = 22;
        // The host login holds the same password as the tunnel in setting 13. The two are stored
        // apart, so both have to be checked when the host login is given up.
        stored.SetSetting(23, "tunnel-Pw");
        stored.is_rds = 1;  // the list keeps AWS settings for RDS servers
        stored.aws.aws_access_key.SetAs("AK-1");
        stored.aws.aws_region.SetAs("eu-west-1");
        stored.aws.aws_dbidentifier.SetAs("db-1");
        stored.aws.aws_secret_key.SetAs("aws-Secret");
        ASSERT_EQ(1, g_ConfigMgr->Add(stored));
        Fields form = EditForm(stored);
        // These fields are missing from EditForm and are added as the browser would send them,
        // with the stored secrets masked. The private key is masked only for the tunnel server, as
        // the direct ones have none to hide.
        for (const auto& field : Fields{{"same_as_tunnel", std::to_string(stored.same_as_tunnel)},
                                        {"ssh_system", "1"},
                                        {"server_os", "linux"},
                                        {"authtype_tunnel", std::to_string(stored.GetSettingInt(12))},
                                        {"privatekey_tunnel", c.type == qxMysqlParams::Tunnel ? ConnectionMgr::kMaskedSecret : ""},
                                        {"is_cloud", "1"},
                                        {"aws_access_key", "AK-1"},
                                        {"aws_region", "eu-west-1"},
                                        {"aws_dbidentifier", "db-1"},
                                        {"aws_secret_key", ConnectionMgr::kMaskedSecret}})
            Set(form, field.first, field.second);
        // The row's changes come last, so they win over both the stored values and the fields
        // added just above.
        for (const auto& change : c.changes) Set(form, change.first, change.second);
        const std::string reply = t.Admin(Servers(c.action, form));
        if (!c.refusal.empty()) {
            // For the AWS row this gives: FAILURE "Please enter the AWS secret key again: and so
            // on, which shows that the message names the secret in question and not simply the
            // MySQL password.
            EXPECT_EQ("FAILURE \"Please enter the " + c.refusal + again, Status(reply) + " " + Response(reply));
            continue;
        }
        EXPECT_EQ("SUCCESS", Status(reply)) << reply;
        ConnectionDetails after;
        // The old name still finds the server, because the row that changes the name is a refused
        // one.
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails(name.c_str(), after));
        if (c.tunnelPassword) {
            EXPECT_STREQ(c.tunnelPassword, after.GetSettingText(13));
        }
        if (c.loginPassword) {
            EXPECT_STREQ(c.loginPassword, after.GetSettingText(23));
        }
        if (c.awsSecret) {
            EXPECT_STREQ(c.awsSecret, after.aws.aws_secret_key.GetText());
        }
    }
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("copy"));
}

// The explain account's password is a stored secret of its own: the form shows it masked, a
// masked or left-out field keeps it for the same account at the same place, and a changed
// explain user or MySQL endpoint asks for it again; a removed account takes its password along.
TEST(ConnectionMgrSecrets, TheExplainPasswordStaysWithItsAccountAndEndpoint) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string again =
        "FAILURE \"Please enter the explain account password again: a stored secret is kept only for the endpoint "
        "it was stored for.\"";
    const std::string noUser = "FAILURE \"The explain account password needs its user (username_explain).\"";
    // A marker and not a value to send: fields holding it are dropped before the request. This
    // keeps "left out" apart from an empty user, which means that the account is removed.
    const char* const kLeftOut = "(left out)";
    // A masked and a left-out password must be treated alike: both keep the secret for the same
    // account and both are refused for another one. The port row types the MySQL password but not
    // this one, which shows that one typed secret does not vouch for the other. An empty user with
    // a masked password removes both, while an empty user with a typed password is an error.
    struct Case {
        const char* what;
        const char* action;
        Fields changes;  // a value kLeftOut takes the field out of the form
        std::string refusal;  // empty: saved
        const char* user;  // stored afterwards
        const char* password;
    } cases[] = {
        {"both masked, tags changed", "Edit", {{"tags", "web db"}}, "", "qv_explain", "explain-Pw-1"},
        {"both left out", "Edit", {{"username_explain", kLeftOut}, {"password_explain", kLeftOut}}, "",
         "qv_explain", "explain-Pw-1"},
        {"password left out", "Edit", {{"password_explain", kLeftOut}}, "", "qv_explain", "explain-Pw-1"},
        {"another explain user, password masked", "Edit", {{"username_explain", "qv_other"}}, again, nullptr, nullptr},
        {"another explain user, password left out", "Edit",
         {{"username_explain", "qv_other"}, {"password_explain", kLeftOut}}, again, nullptr, nullptr},
        {"MySQL port moved with the MySQL password only", "Edit",
         {{"port", "3307"}, {"password", "typed-Pw"}, {"ismysqlpwdchanged", "1"}}, again, nullptr, nullptr},
        {"duplicate to another host", "Duplicate",
         {{"name", "copy"}, {"host", "127.0.0.2"}, {"password", "typed-Pw"}, {"sql_password_unmasked", "1"}}, again,
         nullptr, nullptr},
        {"another explain user with its password", "Edit",
         {{"username_explain", "qv_other"}, {"password_explain", "other-Pw-2"}}, "", "qv_other", "other-Pw-2"},
        {"a password typed for no user", "Edit", {{"username_explain", ""}, {"password_explain", "other-Pw-3"}}, noUser,
         nullptr, nullptr},
        {"account removed", "Edit", {{"username_explain", ""}}, "", "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "explain-" + std::to_string(++n);
        ConnectionDetails stored;
        Stored(stored, name.c_str(), qxMysqlParams::Direct, 3306, 0);
        stored.is_capture = 0;
        stored.username_explain.SetAs("qv_explain");
        stored.password_explain.SetAs("explain-Pw-1");
        ASSERT_EQ(1, g_ConfigMgr->Add(stored));
        Fields form = EditForm(stored);
        Set(form, "username_explain", "qv_explain");
        Set(form, "password_explain", ConnectionMgr::kMaskedSecret);
        for (const auto& change : c.changes) Set(form, change.first, change.second);
        // The form is copied without the marked fields, so the request really lacks them instead
        // of carrying them empty.
        Fields sent;
        for (const auto& field : form)
            if (field.second != kLeftOut) sent.push_back(field);
        const std::string reply = t.Admin(Servers(c.action, sent));
        ConnectionDetails after;
        // Read before the outcome is looked at, since both branches need it. For a duplicate this
        // is the original server, which has to stay as it was.
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails(name.c_str(), after));
        if (!c.refusal.empty()) {
            EXPECT_EQ(c.refusal, Status(reply) + " " + Response(reply));
            // A refusal must not be half applied: user, password and port are all compared with
            // their first values, so a port already moved to 3307 would show here.
            EXPECT_STREQ("qv_explain", after.username_explain.GetText());
            EXPECT_STREQ("explain-Pw-1", after.password_explain.GetText());
            EXPECT_EQ(3306, after.mysql.GetPort());
            continue;
        }
        EXPECT_EQ("SUCCESS", Status(reply)) << reply;
        EXPECT_STREQ(c.user, after.username_explain.GetText());
        EXPECT_STREQ(c.password, after.password_explain.GetText());
        // What the list holds is what the file holds.
        ConnectionDetails loaded;
        ASSERT_EQ(1, InternalGetConnectionDetailsFromSqlite(after.directoryPath.GetText(), loaded));
        EXPECT_STREQ(c.user, loaded.username_explain.GetText());
        EXPECT_STREQ(c.password, loaded.password_explain.GetText());
        // This record was read straight from the file and not fetched from the list, so the test
        // itself has its runtime objects destroyed.
        ConfigList::DestroyRecordRuntimeObjects(loaded);
    }
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("copy"));
}

// A server without a MySQL user would connect as the operating-system user of this process: it
// is neither stored nor tested.
TEST(ConnectionMgrSecrets, AnEmptyMySqlUserIsRefused) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // All other fields hold usable values and the password is marked as typed, so the empty user
    // is the one thing left to refuse.
    const Fields form = {{"name", "no-user"},       {"host", "127.0.0.1"},    {"port", "3306"},
                         {"username", ""},          {"password", "Pw-1"},     {"sql_password_unmasked", "1"},
                         {"ismysqlpwdchanged", "1"}, {"connection_type", "0"}, {"captureenabled", "0"},
                         {"tags", "web"}};
    // The same form goes through both actions and must give the same message, so testing a
    // connection cannot be a way around the rule for storing one.
    for (const char* action : {"Create", "TestMySQLConnection"}) {
        SCOPED_TRACE(action);
        const std::string reply = t.Admin(Servers(action, form));
        EXPECT_EQ("FAILURE \"The MySQL user (username) must not be empty.\"", Status(reply) + " " + Response(reply));
    }
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("no-user"));
}

// A port must be a whole number from 1 to 65535 with nothing around it, and the message names the
// field at fault. The bounds are tried from both sides: 0 and 65536 are refused, 65535 is
// accepted. Texts that merely begin with digits, such as "3306x" and "2x2", are refused too, as is
// a number too large for 64 bits.
TEST(ConnectionMgrSecrets, PortsOutsideTheRangeAreRefusedByName) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // A form that would be accepted as it stands, so a refusal can be put down to the one field
    // that a row changes.
    auto form = [](const char* name) {
        return Fields{{"name", name},       {"host", "127.0.0.1"},        {"port", "3306"},
                      {"username", "monitor"}, {"password", "Pw-1"},       {"sql_password_unmasked", "1"},
                      {"connection_type", "0"}, {"captureenabled", "0"},   {"tags", "web"}};
    };
    struct Case {
        const char* field;
        const char* value;
        const char* message;  // empty: accepted
    } cases[] = {
        {"port", "abc", "The MySQL port (port) must be a number from 1 to 65535."},
        {"port", "", "The MySQL port (port) must be a number from 1 to 65535."},
        {"port", "0", "The MySQL port (port) must be a number from 1 to 65535."},
        {"port", "65536", "The MySQL port (port) must be a number from 1 to 65535."},
        {"port", "3306x", "The MySQL port (port) must be a number from 1 to 65535."},
        {"port", "-3306", "The MySQL port (port) must be a number from 1 to 65535."},
        {"port", "99999999999999999999", "The MySQL port (port) must be a number from 1 to 65535."},
        {"port_tunnel", "2x2", "The SSH tunnel port (port_tunnel) must be a number from 1 to 65535."},
        {"port_system", "ssh", "The SSH port (port_system) must be a number from 1 to 65535."},
        {"sniffer_proxy_port", "70000", "The MySQL Proxy port (sniffer_proxy_port) must be a number from 1 to 65535."},
        {"port", "65535", ""},
        {"port_tunnel", "", ""},
    };
    int created = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        // The number moves on only after a success. All refused rows therefore try "ports-0",
        // which stays free until port 65535 is accepted under that name; the row with the empty
        // tunnel port then becomes "ports-1".
        const std::string name = "ports-" + std::to_string(created);
        Fields f = form(name.c_str());
        Set(f, c.field, c.value);
        const std::string reply = t.Admin(Servers("Create", f));
        if (*c.message) {
            EXPECT_EQ("FAILURE \"" + std::string(c.message) + "\"", Status(reply) + " " + Response(reply));
            // The name must still be free after a refusal, or the next row would meet a server
            // that already exists.
            EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex(name.c_str()));
        } else {
            EXPECT_EQ("SUCCESS", Status(reply)) << reply;
            ++created;
        }
    }
    // An edit is held to the same rule and leaves the stored port alone.
    ASSERT_EQ(2, created);
    Fields edit = form("ports-0");
    Set(edit, "name_old", "ports-0");
    // The third character is a letter. Reading just the leading digits would give 33, a port
    // within the range, so the text has to be checked as a whole.
    Set(edit, "port", "33o6");
    const std::string reply = t.Admin(Servers("Edit", edit));
    EXPECT_EQ("FAILURE \"The MySQL port (port) must be a number from 1 to 65535.\"", Status(reply) + " " + Response(reply));
    ConnectionDetails record;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("ports-0", record));
    // The stored port is 65535, from the row that created "ports-0". It differs from the form's
    // usual 3306 and from 33, so either of them being saved by the edit would be noticed.
    EXPECT_EQ(65535, record.mysql.GetPort());
}

}  // namespace
