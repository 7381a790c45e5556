// The MySQL connection test and the pre-submit check of the server form, against the loopback
// MariaDB; the grant and platform judgements on their own.
#include "tests/common/buildpaths.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "collect/historymgr.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxsshsession.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/ports.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/registry/connectionmgr_test_util.h"
#include "tests/src/cloud_test_util.h"

namespace {

using namespace cmtest;

// Port and user come from the peer settings and may be empty when that peer is not configured. The
// stub tests at the end of the file therefore put in their own port or add a proxy address.
Fields MariaForm(const std::string& name, const std::string& password) {
    return MySqlForm(name, qvtest::Peer("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), password);
}

// Calls the static judgement functions directly with made-up grant rows, versions and paths, so it
// needs no server.
TEST(ConnectionMgrProbe, GrantsAndPlatform) {
    const std::string head = "<br/><br/>Warning!";
    const std::string noProcess =
        "<br/>User does not seem to have PROCESS privileges on this host. Only user's own processes will be displayed.";
    const std::string noSuper =
        "<br/>User does not seem to have SUPER privileges on this host. It is only possible to kill user's own threads.";
    // The expected text is composed in a fixed order: heading, PROCESS, SUPER. When nothing is
    // missing the result is empty, without even the heading. An empty grant list counts as holding
    // neither privilege. In the row with the account `a ON *.* SUPER`, the first " ON " is
    // followed by `db`, so the row is a database grant and the rest of it is ignored.
    struct Case {
        std::vector<std::string> grants;
        std::string expected;
    } cases[] = {
        {{"GRANT ALL PRIVILEGES ON *.* TO `a`@`%`", "GRANT SELECT ON `db`.* TO `a`@`%`"}, ""},
        {{"GRANT SUPER ON *.* TO `a`@`%`"}, ""},
        {{"GRANT PROCESS ON *.* TO `a`@`%`"}, head + noSuper},
        // Only the global rows hold PROCESS and SUPER, wherever they stand among the others.
        {{"GRANT PROCESS ON *.* TO `a`@`%`", "GRANT SELECT ON `db`.* TO `a`@`%`"}, head + noSuper},
        // Every account without SUPER and CONNECTION ADMIN gets the SUPER warning, with PROCESS
        // or without.
        {{"GRANT USAGE ON *.* TO `a`@`%`", "GRANT ALL PRIVILEGES ON `db`.* TO `a`@`%`"}, head + noProcess + noSuper},
        {{"GRANT USAGE ON *.* TO `a`@`%`", "GRANT SELECT, PROCESS ON `process`.* TO `a`@`%`",
          "GRANT SELECT (`super`) ON `db`.`t` TO `a`@`%`"},
         head + noProcess + noSuper},
        {{}, head + noProcess + noSuper},
        // Only the privilege list between "GRANT " and " ON " counts: account, host and object
        // names that hold "process" or "super" do not.
        {{"GRANT SELECT, SHOW DATABASES, BINLOG MONITOR, SLAVE MONITOR ON *.* TO `qv_noprocess`@`%`"},
         head + noProcess + noSuper},
        {{"GRANT PROCESS ON *.* TO `qv_superuser`@`super.example` IDENTIFIED BY PASSWORD '*AB'"}, head + noSuper},
        {{"GRANT USAGE ON *.* TO `process`@`%`", "GRANT SELECT ON `db`.* TO `a ON *.* SUPER`@`%`"},
         head + noProcess + noSuper},
        {{"GRANT SELECT (`process`, `super`), INSERT ON *.* TO `a`@`%`"}, head + noProcess + noSuper},
        {{"grant reload, process, super on *.* to 'a'@'%'"}, ""},
        {{"GRANT ALL ON *.* TO `a`@`%`"}, ""},
        {{"GRANT `super_role` TO `a`@`%`", "GRANT PROCESS ON *.* TO `a`@`%`"}, head + noSuper},
        // CONNECTION ADMIN (MariaDB) and CONNECTION_ADMIN (MySQL 8, a row of its own) kill as SUPER does.
        {{"GRANT PROCESS, CONNECTION ADMIN ON *.* TO `a`@`%`"}, ""},
        {{"GRANT PROCESS ON *.* TO `a`@`%`", "GRANT CONNECTION_ADMIN ON *.* TO `a`@`%`"}, ""},
        {{"GRANT CONNECTION ADMIN ON *.* TO `a`@`%`"}, head + noProcess},
    };
    for (const Case& c : cases) {
        // A new string for each case, so that one case's warnings cannot show up in the next.
        qxString out;
        ConnectionMgr::JudgeGrants(c.grants, 0, out);
        EXPECT_EQ(c.expected, std::string(out.GetText())) << (c.grants.empty() ? std::string("(none)") : c.grants.front());
    }
    qxString shown;
    // The second argument tells that a warning heading has been written before, as by the
    // replication warning. The text then goes from the line breaks straight to the first sentence,
    // without a second "Warning!".
    ConnectionMgr::JudgeGrants({}, 1, shown);
    EXPECT_EQ(0, std::string(shown.GetText()).find("<br/><br/>User does not")) << "heading already written";

    // The numbers follow the client library's scheme of major * 10000 + minor * 100 + patch, so
    // 100502 is 10.5.2 and 110402 is 11.4.2. The MariaDB pairs 100501/100502 and 100508/100509
    // stand on either side of the two changes of name. For MySQL the name stays the same.
    struct Version {
        int mariaDB;
        long number;
        const char* privilege;
    } versions[] = {
        {0, 80036, "SUPER/REPLICATION CLIENT"},          {0, 80400, "SUPER/REPLICATION CLIENT"},
        {1, 100411, "SUPER/REPLICATION CLIENT"},         {1, 100501, "SUPER/REPLICATION CLIENT"},
        {1, 100502, "REPLICATION SLAVE ADMIN"},          {1, 100508, "REPLICATION SLAVE ADMIN"},
        {1, 100509, "SLAVE MONITOR (REPLICA MONITOR)"}, {1, 101106, "SLAVE MONITOR (REPLICA MONITOR)"},
        {1, 110402, "SLAVE MONITOR (REPLICA MONITOR)"},
    };
    for (const Version& v : versions)
        EXPECT_STREQ(v.privilege, ConnectionMgr::ReplicationPrivilegeName(v.mariaDB, v.number)) << v.number;

    EXPECT_EQ(1, ConnectionMgr::DetectPlatform("/rdsdbbin/mysql-8.0/", "Source distribution", "db.example"));
    EXPECT_EQ(2, ConnectionMgr::DetectPlatform("/RDSDBBIN/OSCAR/", "", ""));
    EXPECT_EQ(3, ConnectionMgr::DetectPlatform("/usr", "(Google)", ""));
    EXPECT_EQ(4, ConnectionMgr::DetectPlatform("/usr", "MariaDB Server", "x.mdb0001.db.skysql.net"));
    EXPECT_EQ(0, ConnectionMgr::DetectPlatform("/usr", "MariaDB Server", "127.0.0.1"));
}

// Goes from a typed password, right and wrong, to an edit that relies on the stored one, and ends
// with a user who may not run the test at all.
TEST(ConnectionMgrProbe, TestMySQLConnection) {
    QV_REQUIRE_PEER("mariadb");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string password = qvtest::Peer("MARIADB_PASSWORD");

    const std::string ok = Response(t.Admin(Servers("TestMySQLConnection", MariaForm("db-direct", password))));
    EXPECT_EQ(0u, ok.find("{\"StatusMsg\": \"Test connection successful!\\u003cbr/\\u003eMySQL version: ")) << ok;
    // Checked as a middle piece because the version text before and after it depends on the
    // server. A success answers with this object, a failure with a plain JSON string, as the next
    // step shows.
    EXPECT_NE(std::string::npos, ok.find("\", \"PlatformCode\": 0, \"PlatformName\": \"Normal MySQL installation\", "
                                         "\"ServerType\": \"MariaDB\", \"MySQLVersionString\": \""))
        << ok;
    EXPECT_EQ(std::string::npos, ok.find("Warning!")) << "the test user holds ALL PRIVILEGES";

    const std::string wrong = t.Admin(Servers("TestMySQLConnection", MariaForm("db-direct", "wrong")));
    EXPECT_EQ("FAILURE", Status(wrong));
    EXPECT_EQ(0u, Response(wrong).find("\"Failed to connect to MySQL: Access denied")) << wrong;

    // An edit test with the masked password uses the stored one; an unknown stored name fails.
    ConnectionDetails record;
    // The record carries the working password, so the edit below can connect only if this one is
    // taken in place of the mask.
    record.name.SetAs("db-direct");
    record.tags.SetAs("web");
    record.mysql.SetHost("127.0.0.1");
    record.mysql.SetPort(atoi(qvtest::Peer("MARIADB_PORT").c_str()));
    record.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    record.mysql.SetPassword(password.c_str());
    ASSERT_EQ(1, g_ConfigMgr->Add(record));
    Fields edit = MariaForm("db-direct", "xxxxxxxxx");
    // The three fields work together: the password is marked as unchanged, the action is an edit,
    // and name_old tells whose stored password to use.
    Set(edit, "ismysqlpwdchanged", "0");
    Set(edit, "action_type", "Edit");
    Set(edit, "name_old", "db-direct");
    EXPECT_EQ("SUCCESS", Status(t.Admin(Servers("TestMySQLConnection", edit))));
    Set(edit, "host", "localhost");
    EXPECT_EQ("FAILURE", Status(t.Admin(Servers("TestMySQLConnection", edit)))) << "another host: type it again";
    // The host is put back first, so that the unknown name is the only thing left to fail.
    Set(edit, "host", "127.0.0.1");
    Set(edit, "name_old", "nosuch");
    const std::string unknown = t.Admin(Servers("TestMySQLConnection", edit));
    EXPECT_EQ("FAILURE", Status(unknown));
    EXPECT_EQ("\"Connection with the specified name is not present\"", Response(unknown));

    // Without mask 1 the test is refused before anything connects.
    FixtureUser viewer{"viewer", QuickHash("pw")};
    viewer.allowedTags = "web";
    viewer.userId = 80;
    // The account is added before Restart and logs in after it, because the service has to start
    // with the account in its configuration. The editors in the later tests are set up in the same
    // order.
    t.env.AddUser(viewer);
    t.Restart();
    const std::string session = UserEnv::SessionOf(t.env.Login("viewer", "pw", "127.0.0.41"));
    ASSERT_FALSE(session.empty());
    for (const char* action : {"TestMySQLConnection", "ValidateConnectionEntry"})
        EXPECT_EQ("FAILURE", Status(t.As(session, Servers(action, MariaForm("db-x", password))))) << action;
}

// A user whose global grant row holds PROCESS and who has a database grant after it: the test
// warns about SUPER only.
TEST(ConnectionMgrProbe, PrivilegesOfAUserWithSeveralGrantRows) {
    QV_REQUIRE_PEER("mariadb");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qxMysqlParams admin;
    admin.SetHost("127.0.0.1");
    admin.SetPort(atoi(qvtest::Peer("MARIADB_PORT").c_str()));
    admin.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    admin.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    qxMysql root(nullptr, "grants", 0);
    ASSERT_EQ(1, root.Connect(admin)) << root.GetErrorText();
    // Unique for parallel runs and cut to the 32 characters that MySQL allows in an account name.
    const std::string user = qvtest::UniqueName("qv_rows").substr(0, 32);
    const std::string account = "'" + user + "'@'%'";
    ASSERT_EQ(1, root.Query(("CREATE USER " + account + " IDENTIFIED BY 'Rows-pw-1'").c_str())) << root.GetErrorText();
    // The two grants give the account a global row and a database row. If only the last row were
    // judged, PROCESS would be missed and the check for "PROCESS privileges" below would fail.
    EXPECT_EQ(1, root.Query(("GRANT PROCESS ON *.* TO " + account).c_str()));
    EXPECT_EQ(1, root.Query(("GRANT SELECT ON `mysql`.* TO " + account).c_str()));

    Fields form = MariaForm("rows", "Rows-pw-1");
    // The form logs in as the new account while root stays connected as the administrator, who
    // drops the account at the end. The checks between are EXPECTs, so a mismatch does not skip
    // the drop.
    Set(form, "username", user);
    const std::string reply = Response(t.Admin(Servers("TestMySQLConnection", form)));
    EXPECT_NE(std::string::npos, reply.find("User does not seem to have SUPER privileges on this host.")) << reply;
    EXPECT_EQ(std::string::npos, reply.find("PROCESS privileges")) << reply;
    root.Query(("DROP USER " + account).c_str());
}

// The connection test reads the replica status with every connection: an account that may not
// read it gets the replication warning (and the privilege warnings under the same heading), a
// replica with named connections only is told to the form as one, and account names holding
// "process" are not read as the privilege.
TEST(ConnectionMgrProbe, ReplicaStatusAndPrivilegesOfTheTestedAccount) {
    QV_REQUIRE_PEER("mariadb");
    // Like a peer of its own: missing is a failure under CI, as for the other peer tests.
    const bool replicaPeer = !qvtest::Peer("MARIADB_REPLICA_PORT").empty() &&
                             qvtest::TcpAnswers(qvtest::PeerPort("MARIADB_REPLICA_PORT")) &&
                             !qvtest::Peer("MARIADB_NOPROCESS_USER").empty() &&
                             !qvtest::Peer("MARIADB_NOREPLCLIENT_USER").empty();
    // The conditions are evaluated from left to right, so the port is tried only when it is
    // configured. FAIL and GTEST_SKIP both return from the test, and nothing below runs without
    // the peer.
    if (!replicaPeer) {
        if (qvtest::InCI()) FAIL() << "the replica peer (tools/testenv/mariadb-replica) and its accounts are required";
        GTEST_SKIP() << "the replica peer (tools/testenv/mariadb-replica) and its accounts are not running";
    }
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // The peers are MariaDB 10.11: the replica status takes SLAVE MONITOR there.
    const char kReplicationWarning[] =
        "Warning!\\u003cbr/\\u003eAccess denied. You need the SLAVE MONITOR (REPLICA MONITOR) privilege for retrieving "
        "REPLICATION details!\\u003cbr/\\u003e(This can be ignored if the MySQL server is not a REPLICATION slave or if "
        "you don't want to monitor REPLICATION.)";
    const char kNoProcess[] = "User does not seem to have PROCESS privileges on this host.";
    const char kNoSuper[] = "User does not seem to have SUPER privileges on this host.";
    // The port, user and password members hold the names of peer settings, which the loop looks
    // up, and not the values themselves. The account without the replication right has PROCESS but
    // lacks SUPER, so its row expects two warnings. isReplica is kept as text because it is
    // compared with the end of the reply.
    struct Case {
        const char* what;
        const char* port;
        const char* user;
        const char* password;
        bool replicationWarning;
        bool processWarning;
        bool superWarning;
        const char* isReplica;
    } cases[] = {
        {"all privileges, no replica", "MARIADB_PORT", "MARIADB_USER", "MARIADB_PASSWORD", false, false, false, "0"},
        {"no replication client", "MARIADB_PORT", "MARIADB_NOREPLCLIENT_USER", "MARIADB_NOREPLCLIENT_PASSWORD", true,
         false, true, "0"},
        {"no process, named so", "MARIADB_PORT", "MARIADB_NOPROCESS_USER", "MARIADB_NOPROCESS_PASSWORD", false, true,
         true, "0"},
        {"replica of named connections", "MARIADB_REPLICA_PORT", "MARIADB_REPLICA_USER", "MARIADB_REPLICA_PASSWORD",
         false, false, false, "1"},
    };
    for (const Case& c : cases) {
        const std::string reply = Response(t.Admin(Servers(
            "TestMySQLConnection", MySqlForm("probe", qvtest::Peer(c.port), qvtest::Peer(c.user), qvtest::Peer(c.password)))));
        EXPECT_EQ(0u, reply.find("{\"StatusMsg\": \"Test connection successful!")) << c.what << ": " << reply;
        // The constant begins with the heading, so a match also shows that the replication warning
        // comes directly after "Warning!" and before the privilege warnings.
        EXPECT_EQ(c.replicationWarning, reply.find(kReplicationWarning) != std::string::npos) << c.what << ": " << reply;
        EXPECT_EQ(c.processWarning, reply.find(kNoProcess) != std::string::npos) << c.what << ": " << reply;
        EXPECT_EQ(c.superWarning, reply.find(kNoSuper) != std::string::npos) << c.what << ": " << reply;
        // One heading, whichever warnings follow it.
        const size_t heading = reply.find("Warning!");
        // With no heading the value is npos and the check passes. Otherwise the search for a
        // second one starts a character further on: a heading at 70 is looked for again from 71.
        EXPECT_EQ(std::string::npos, heading == std::string::npos ? heading : reply.find("Warning!", heading + 1))
            << c.what << ": " << reply;
        EXPECT_NE(std::string::npos, reply.find(std::string("\"MySQLVersionString\": \"")))
            << c.what << ": " << reply;
        // IsReplica has to be the last field, but the version string before it varies, so only the
        // tail is compared. The tail is 18 characters long, and in a reply of 200 the comparison
        // starts at 182. The size is tested first because the unsigned subtraction would wrap
        // around on a shorter reply.
        const std::string end = std::string("\", \"IsReplica\": ") + c.isReplica + "}";
        EXPECT_TRUE(reply.size() > end.size() && reply.compare(reply.size() - end.size(), end.size(), end) == 0)
            << c.what << ": " << reply;
    }
}

// The Code has to be read together with the status. With SUCCESS, -1 means a new server and a
// number from 0 up the edited one; with FAILURE, a number from 0 up is the server that already has
// the name. The other negative codes each stand for one kind of refusal.
TEST(ConnectionMgrProbe, ValidateConnectionEntry) {
    QV_REQUIRE_PEER("mariadb");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string password = qvtest::Peer("MARIADB_PASSWORD");
    for (const char* name : {"alpha", "beta", "gamma", "delta"}) {
        ConnectionDetails record;
        record.name.SetAs(name);
        record.tags.SetAs(std::string(name) == "gamma" ? "prod" : "web");
        // These records have only a name and tags. The connection that the check makes uses the
        // host, user and password of the form.
        ASSERT_EQ(1, g_ConfigMgr->Add(record));
    }
    // An empty session means the administrator. Status and body are joined with a blank so that
    // one string shows both.
    auto check = [&](Fields form, const std::string& session = "") {
        const std::string reply = session.empty() ? t.Admin(Servers("ValidateConnectionEntry", form))
                                                  : t.As(session, Servers("ValidateConnectionEntry", form));
        return Status(reply) + " " + Response(reply);
    };
    EXPECT_EQ("SUCCESS [{\"Code\":\"-1\"}]", check(MariaForm("new-one", password)));
    // The name is free, so the check gets as far as the connection, and its failure is reported as
    // -6. Only the beginning is compared because the server's own text follows.
    const std::string refused = check(MariaForm("new-one", "wrong"));
    EXPECT_EQ(0u, refused.find("FAILURE [{\"Code\":\"-6\",\"Message\":\"Failed to connect to MySQL: Access denied"))
        << refused;
    // Names are compared without regard to case: GAMMA collides with the stored gamma. The message
    // quotes the name as it was typed.
    EXPECT_EQ("FAILURE [{\"Code\":\"3\",\"Message\":\"A server named 'GAMMA' already exists; choose another name.\"}]",
              check(MariaForm("GAMMA", password)))
        << "list index of a taken name";
    Fields edit = MariaForm("gamma", password);
    Set(edit, "action_type", "Edit");
    Set(edit, "name_old", "gamma");
    // An edit that keeps its own name is not a collision, although the same name was refused for a
    // new server just before.
    EXPECT_EQ("SUCCESS [{\"Code\":\"3\"}]", check(edit));
    // A rename onto a free name is the edited server's; onto a taken one, or of a server deleted
    // meanwhile, is refused in words.
    Set(edit, "name", "gamma-2");
    EXPECT_EQ("SUCCESS [{\"Code\":\"3\"}]", check(edit));
    Set(edit, "name", "alpha");
    // A taken name gives -8 in an edit, whereas a new server got the index of the existing one.
    // The index would be ambiguous here, as an edit already uses it for the server being edited.
    EXPECT_EQ("FAILURE [{\"Code\":\"-8\",\"Message\":\"A server named 'alpha' already exists; choose another name.\"}]",
              check(edit));
    Set(edit, "name", "fresh");
    Set(edit, "name_old", "gone");
    EXPECT_EQ("FAILURE [{\"Code\":\"-7\",\"Message\":\"Server 'gone' was not found; it may have been deleted "
              "meanwhile.\"}]",
              check(edit));
    // This refusal is a plain JSON string and not an array with a Code, so a caller has to be
    // ready for both forms.
    EXPECT_EQ("FAILURE \"The server name must not be empty or hold control characters.\"",
              check(MariaForm("bad\tname", password)));

    FixtureUser editor{"editor", QuickHash("pw")};
    editor.allowedTags = "web db";
    editor.permissions = 1;
    editor.userId = 81;
    t.env.AddUser(editor);
    t.Restart();
    const std::string session = UserEnv::SessionOf(t.env.Login("editor", "pw", "127.0.0.42"));
    ASSERT_FALSE(session.empty());
    Fields tagged = MariaForm("new-two", password);
    Set(tagged, "tags", "prod db");
    EXPECT_EQ("FAILURE [{\"Code\":\"-4\",\"Tags\":\"prod, db\",\"Message\":\"You may not save a server with these "
              "tags: prod, db. Choose tags you may edit servers with.\"}]",
              check(tagged, session));
    Set(tagged, "tags", "webby db");
    EXPECT_EQ("SUCCESS [{\"Code\":\"-1\"}]", check(tagged, session)) << "whole tags only";
}

// What the SSH test quotes of a command that did not answer a time: one line of readable text.
TEST(ConnectionMgrProbe, QuotesTheFirstLineOfARefusal) {
    // The limit counts bytes. In "ab\xc3\xa9cd" a limit of 3 would end between the two bytes of
    // the letter, so the result goes back to "ab"; a limit of 4 keeps the letter. Blanks are
    // trimmed after the cut: "ab   cd" cut at 4 is "ab" with two blanks, and "ab" is left. Control
    // characters are dropped but the printable rest of an escape sequence stays, as in "[31mred".
    struct {
        // Some literals are split in two, as in "\xa9" "cd", because a hex escape takes in every
        // hex digit that follows it and would swallow the c and the d.
        const char* text;
        size_t limit;
        const char* quoted;
    } cases[] = {
        {"This account is currently not available.\n", 200, "This account is currently not available."},
        {"\r\n  \n\tfirst\tline \r\nsecond\n", 200, "first line"},
        {"\x1b[31mred\x1b[0m\a done\x7f", 200, "[31mred[0m done"},
        {"", 200, ""},
        {" \n\n", 200, ""},
        {nullptr, 200, ""},
        {"abcdefghij", 4, "abcd"},
        {"ab\xc3\xa9" "cd", 3, "ab"},       // not inside the two bytes of é
        {"ab\xc3\xa9" "cd", 4, "ab\xc3\xa9"},
        {"ab   cd", 4, "ab"},              // no trailing blanks after the cut
    };
    for (const auto& c : cases) {
        // One of the inputs is a null pointer, which must not reach the trace message as a string.
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(ConnectionMgr::FirstLineOf(c.text, c.limit), c.quoted);
    }
}

// The SSH test with password and key logins, a wrong password, and a changed host key that a
// user with mask 1 accepts by its fingerprint.
TEST(ConnectionMgrProbe, TestSystemConnection) {
    QV_REQUIRE_PEER("ssh");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir("qv_cm_ssh");
    const std::string knownHosts = dir.path + "/known_hosts";
    // The path is set for the whole process, so the test uses a file of its own and resets the
    // path at the end. The file does not exist yet: the first login meets an unknown host,
    // succeeds and leaves its key there.
    qxSshSession::SetKnownHostsPathForTest(knownHosts.c_str());
    const std::string port = qvtest::Peer("SSH_PORT");
    auto form = [&](const std::string& user, const std::string& password, const std::string& key) {
        Fields f = {{"name", "ssh-test"},        {"same_as_tunnel", "0"},  {"host_system", "127.0.0.1"},
                    {"port_system", port},       {"username_system", user}, {"password_system", password},
                    {"issystempwdchanged", "1"}, {"ssh_password_unmasked", "1"}, {"system_connect_timeout", "10"}};
        // A key switches the form to key login and brings the passphrase along. Without one
        // authtype_system is not sent at all, and the login goes by password.
        if (!key.empty()) {
            f.push_back({"authtype_system", "1"});
            f.push_back({"privatekey_system", key});
            f.push_back({"passphrase_system", qvtest::Peer("SSH_ED25519_PASSPHRASE")});
        }
        return f;
    };
    auto run = [&](const std::string& action, const Fields& f) {
        const std::string reply = t.Admin(Servers(action, f));
        return Status(reply) + " " + Response(reply);
    };
    std::ifstream keyFile(qvtest::Peer("SSH_ED25519_KEY"));
    // The form carries the text of the key and not its path, so the whole file is read. If it
    // cannot be read the text is empty, and form would then build a password login.
    const std::string key((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
    const Fields byPassword = form(qvtest::Peer("SSH_PASSWORD_USER"), qvtest::Peer("SSH_PASSWORD"), "");
    EXPECT_EQ("SUCCESS \"Test connection successful!\"", run("TestSystemConnection", byPassword));
    EXPECT_EQ("SUCCESS \"Test connection successful!\"",
              run("TestSystemConnection", form(qvtest::Peer("SSH_KEY_USER"), "", key)));
    EXPECT_EQ(0u, run("TestSystemConnection", form(qvtest::Peer("SSH_PASSWORD_USER"), "wrong", ""))
                      .find("FAILURE \"Failed to connect to SFTP: "));
    // An account whose shell cannot run commands (nologin) takes the "date +%s" request and
    // prints its refusal: the test fails and says what came back.
    if (!qvtest::Peer("SSH_NONE_USER").empty()) {
        const std::string noShell = run("TestSystemConnection", form(qvtest::Peer("SSH_NONE_USER"), "", ""));
        EXPECT_EQ(0u, noShell.find("FAILURE \"")) << noShell;
        // The login itself works; what fails is the answer to the command. The reply quotes the
        // first line the shell printed.
        EXPECT_NE(std::string::npos, noShell.find("did not answer a time: This account is currently not available."))
            << noShell;
        EXPECT_NE(std::string::npos, noShell.find("does not have enough permission to execute the command")) << noShell;
    }

    // The host now shows another key than the one kept.
    std::ifstream other(qvtest::Peer("SSH_REHOST_HOST_ED25519_PUB"));
    std::string otherKey;
    // The line from the public key file holds key type and key, and the known_hosts entry needs
    // the host in front of it, written as [host]:port in OpenSSH's form for a port other than the
    // default. Truncating removes the right key kept before. The stream is a temporary, so the
    // file is complete before the next login reads it.
    std::getline(other, otherKey);
    { std::ofstream(knownHosts, std::ios::trunc) << "[127.0.0.1]:" << port << " " << otherKey << "\n"; }
    const std::string refused = run("TestSystemConnection", byPassword);
    EXPECT_EQ(0u, refused.find("FAILURE \"Failed to connect to SFTP: ")) << refused;
    EXPECT_NE(std::string::npos, refused.find("127.0.0.1")) << refused;
    std::smatch match;
    // The refusal has to show the fingerprint of the key the server now presents, because that is
    // what the user confirms. The test takes it from the message just as a user would.
    ASSERT_TRUE(std::regex_search(refused, match, std::regex("SHA256:[A-Za-z0-9+/=]+"))) << refused;
    Fields accept = byPassword;
    // A wrong fingerprint is tried first. The login after it must still fail, which shows that the
    // refused call left the known_hosts file as it was.
    accept.push_back({"fingerprint", "SHA256:not-this-one"});
    EXPECT_EQ("FAILURE", run("AcceptHostKey", accept).substr(0, 7));
    EXPECT_EQ(0u, run("TestSystemConnection", byPassword).find("FAILURE")) << "a wrong fingerprint accepts nothing";
    // The fingerprint was the last field added, so back() is the one to replace.
    accept.back().second = match.str();
    EXPECT_EQ("SUCCESS \"Host key accepted.\"", run("AcceptHostKey", accept));
    EXPECT_EQ("SUCCESS \"Test connection successful!\"", run("TestSystemConnection", byPassword));

    // The query-log paths: locally (administrators only, regular files) and over SFTP.
    const std::string local = dir.Write("slow.log", "x");
    // The slow log path is sent with a blank on either side, so each valid result also shows that
    // the path is trimmed. An empty path switches its log off: with only a slow path, sq_logstatus
    // is 1 and gq_logstatus is 0.
    auto logs = [&](const std::string& mode, const std::string& slow, const std::string& general) {
        Fields f = byPassword;
        f.push_back({"fileread_downloadmode", mode});
        f.push_back({"slowquerylogpath", " " + slow + " "});
        f.push_back({"generalquerylogpath", general});
        f.push_back({"sq_logstatus", slow.empty() ? "0" : "1"});
        f.push_back({"gq_logstatus", general.empty() ? "0" : "1"});
        return f;
    };
    const std::string slowInvalid = "FAILURE \"Slow query log file path invalid: please enter correct path\"";
    const std::string generalInvalid = "FAILURE \"General query log file path invalid: please enter correct path\"";
    EXPECT_EQ("FAILURE \"Please enable any of the logs to check if the files can be read\"",
              run("TestQueryLogPath", logs("direct", "", "")));
    // "Direct" with a capital shows that the mode is read without regard to case.
    EXPECT_EQ("SUCCESS \"File paths are valid!\"", run("TestQueryLogPath", logs("Direct", local, "")));
    // The path exists but is a directory, and that is refused like a missing file. In the next
    // check the slow log is valid, so the message has to name the general log.
    EXPECT_EQ(slowInvalid, run("TestQueryLogPath", logs("direct", dir.path, "")));
    EXPECT_EQ(generalInvalid, run("TestQueryLogPath", logs("direct", local, dir.path + "/none.log")));
    const std::string remote = qvtest::Peer("SSH_SFTP_FILE");
    Fields viaKey = logs("sftp", remote, "");
    // Turns the password form into a key login: the user is replaced in place, since the form
    // already has that field, and the key fields are added. The old password stays in the form but
    // does not decide the login.
    for (auto& f : viaKey)
        if (f.first == "username_system") f.second = qvtest::Peer("SSH_KEY_USER");
    viaKey.push_back({"authtype_system", "1"});
    viaKey.push_back({"privatekey_system", key});
    viaKey.push_back({"passphrase_system", qvtest::Peer("SSH_ED25519_PASSPHRASE")});
    EXPECT_EQ("SUCCESS \"File paths are valid!\"", run("TestQueryLogPath", viaKey));
    // Over SFTP a refusal says why, as which login, and how to fix it (line breaks JSON-escaped).
    const std::string login = qvtest::Peer("SSH_KEY_USER") + "@127.0.0.1:" + port;
    // The first path does not exist and the second exists but may not be read by the SSH user, so
    // each has its own reason and its own advice.
    const struct {
        std::string path;
        std::string reason;
    } refusals[] = {
        {remote + ".missing", "No such file (read over SFTP as " + login +
                                  ").\\u003cbr\\u003eTo fix: check the log file's path in the server's settings"},
        {"/etc/shadow", "Permission denied (read over SFTP as " + login + ").\\u003cbr\\u003eTo fix: give the SSH user " +
                            qvtest::Peer("SSH_KEY_USER") + " read access to the file"},
    };
    for (const auto& c : refusals) {
        for (auto& f : viaKey)
            if (f.first == "slowquerylogpath") f.second = c.path;
        const std::string reply = run("TestQueryLogPath", viaKey);
        // slowInvalid ends with the closing quote of the JSON string. Leaving off that last
        // character gives the common beginning, and the reason can follow it.
        EXPECT_EQ(0u, reply.find(slowInvalid.substr(0, slowInvalid.size() - 1) + "\\u003cbr/\\u003eReason: " + c.reason))
            << reply;
    }

    FixtureUser editor{"editor", QuickHash("pw")};
    editor.permissions = 1;
    editor.userId = 82;
    t.env.AddUser(editor);
    t.Restart();
    const std::string session = UserEnv::SessionOf(t.env.Login("editor", "pw", "127.0.0.43"));
    ASSERT_FALSE(session.empty());
    // The file is the one that the administrator tested successfully above, so only the user's
    // rights differ. The edit right is enough for the SSH test but not for reading files on the
    // service's own machine.
    EXPECT_EQ("FAILURE \"Only an administrator may test local log files.\"",
              [&] { const std::string r = t.As(session, Servers("TestQueryLogPath", logs("direct", local, "")));
                    return Status(r) + " " + Response(r); }());
    // Later tests in the same process would otherwise use a path in a directory that is gone with
    // this test.
    qxSshSession::SetKnownHostsPathForTest(nullptr);
}

// The query logs of an Amazon RDS instance, through the cloud stand-in: the list and the
// download must both answer, and the logs switched on must be among the names returned.
TEST(ConnectionMgrProbe, QueryLogsOfAnRdsInstance) {
    QV_REQUIRE_CLOUD();
    // The environment gets its own settings: RDS requests go to the local cloud service, and its
    // certificate is checked against the test authority.
    UserEnv env{"[GENERAL]\r\nPassword=" + QuickHash("admin pw") + "\r\nAws_rds_host=" + cloudtest::Origin() +
                "\r\nOutbound_ca_file=" + qvtest::Peer("CA_CERT") + "\r\n"};
    ASSERT_TRUE(env.Ok()) << env.Error();
    const std::string admin = UserEnv::SessionOf(env.Login("admin", "admin pw"));
    ASSERT_FALSE(admin.empty());
    // Rules and recorded requests are kept by instance name, so a unique one keeps other runs out
    // of the count below.
    const std::string instance = qvtest::UniqueName("rdslogs");

    auto rules = [&](const std::vector<std::string>& names) {
        cloudtest::SetRules(instance, cloudtest::RdsLogFileRules(names));
    };
    // The database login is not what is tested here, so the password is a placeholder. Only the
    // RDS fields and the log paths matter.
    Fields form = MariaForm("db-rds", "unused");
    Set(form, "fileread_downloadmode", "RDS");
    Set(form, "aws_dbidentifier", instance);
    Set(form, "aws_region", "us-east-1");
    Set(form, "aws_access_key", qvtest::Peer("CLOUD_AWS_ACCESS_KEY"));
    Set(form, "aws_secret_key", qvtest::Peer("CLOUD_AWS_SECRET"));
    Set(form, "slowquerylogpath", "slowquery/mysql-slowquery.log");
    Set(form, "generalquerylogpath", "general/mysql-general.log");
    Set(form, "sq_logstatus", "1");
    Set(form, "gq_logstatus", "1");
    auto run = [&](const Fields& f) {
        const std::string r = Call(env, admin, Servers("TestQueryLogPath", f));
        return Status(r) + " " + Response(r);
    };

    // The error log is listed as well but not asked for, so the result has to come from looking up
    // the two configured names.
    rules({"error/mysql-error.log", "slowquery/mysql-slowquery.log", "general/mysql-general.log"});
    EXPECT_EQ("SUCCESS \"Query Log files read successfully\"", run(form)) << env.Log();
    const std::vector<Json::Value> sent = cloudtest::Records(instance, "rds");
    // The requests are read before the further runs below add their own to the same instance.
    ASSERT_EQ(3u, sent.size()) << "one list and one download per file";
    for (const Json::Value& r : sent) EXPECT_TRUE(r["auth"]["ok"].asBool()) << r["auth"]["reason"].asString();

    // The slow log is gone from the list. With both logs on that fails the test; with the slow log
    // switched off the same list is enough, so only enabled logs are looked up.
    rules({"error/mysql-error.log", "general/mysql-general.log"});
    EXPECT_EQ("FAILURE \"Log file not present\"", run(form));
    Fields generalOnly = form;
    Set(generalOnly, "sq_logstatus", "0");
    EXPECT_EQ("SUCCESS \"Query Log files read successfully\"", run(generalOnly));

    // A refused signature is an answer: nothing is listed.
    rules({"error/mysql-error.log", "slowquery/mysql-slowquery.log", "general/mysql-general.log"});
    Fields wrongSecret = form;
    Set(wrongSecret, "aws_secret_key", "not-the-secret");
    EXPECT_EQ("FAILURE \"Log file not present\"", run(wrongSecret));
    // A request that cannot be made at all.
    Fields noKey = form;
    Set(noKey, "aws_access_key", "");
    const std::string refused = run(noKey);
    // This failure has a message of its own, which separates a request that could not be sent from
    // one that was answered without the file.
    EXPECT_EQ(0u, refused.find("FAILURE \"Unable to connect. Check \\u003ca target='_blank' href=")) << refused;
}

// Through the collection threads: an added server collects, an edit restarts its threads, a
// delete joins them and removes the directory.
TEST(ConnectionMgrProbe, AddCollectsEditRestartsDeleteJoins) {
    QV_REQUIRE_PEER("mariadb");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    HistoryMgr history;
    // The global pointer is kept and replaced by a local manager, so that the threads counted
    // below are only those of this test.
    HistoryMgr* saved = g_HistoryMgr;
    g_HistoryMgr = &history;
    Fields form = MariaForm("db-direct", qvtest::Peer("MARIADB_PASSWORD"));
    form.push_back({"captureenabled", "1"});
    form.push_back({"collection_time", "300"});
    EXPECT_EQ("\"Connection db-direct creation successful\"", Response(t.Admin(Servers("Create", form))));
    EXPECT_EQ(1, history.IsThreadRunning("db-direct", HistoryMgr::kMySQL));
    EXPECT_EQ(1, history.WaitForCollection("db-direct", 30000)) << t.env.Log();
    ConnectionDetails record;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db-direct", record));
    // Taken from the record before the rename and the delete, because afterwards no record is left
    // to ask for the directory.
    const std::string dir = record.directoryPath.GetText();
    // COUNT(*) > 0 gives 1 however many collections have run by now. The metric's description, in
    // contrast, must be stored exactly once.
    EXPECT_EQ(std::vector<std::string>{"1"},
              usertest::Rows(dir + "/mysql.data", "SELECT COUNT(*) > 0 FROM timestamp_master WHERE server_is_connected = 1"));
    EXPECT_EQ(std::vector<std::string>{"1"},
              usertest::Rows(dir + "/mysql.data",
                             "SELECT COUNT(*) FROM metric_master WHERE metric_desc = 'Qorval.MySQL.GlobalStatus.Uptime'"));

    Fields edit = form;
    Set(edit, "name", "db-renamed");
    Set(edit, "name_old", "db-direct");
    // The rename is sent with the masked password marked as unchanged, so the restarted thread has
    // to work with the stored one.
    Set(edit, "ismysqlpwdchanged", "0");
    Set(edit, "password", "xxxxxxxxx");
    EXPECT_EQ("\"Connection db-renamed was successfully edited\"", Response(t.Admin(Servers("Edit", edit))));
    // Threads are found by server name, so after the rename the old name must have none and the
    // new name one.
    EXPECT_EQ(0, history.IsThreadRunning("db-direct", HistoryMgr::kMySQL));
    EXPECT_EQ(1, history.IsThreadRunning("db-renamed", HistoryMgr::kMySQL));

    EXPECT_EQ("\"Connection db-renamed deletion successful\"",
              Response(t.Admin(Servers("Delete", {{"name", "db-renamed"}, {"server_name", "db-renamed"}}))));
    // The count is read right after the reply and without waiting, so the delete must have ended
    // the threads before it answered. The directory can go only then, as a running thread would
    // still write to it.
    EXPECT_EQ(0, history.GetThreadCount());
    EXPECT_FALSE(std::filesystem::exists(dir));
    // All threads are stopped before the pointer is put back and before the local manager is
    // destroyed at the end of the test.
    history.StopAll();
    g_HistoryMgr = saved;
}

using qvtest::MysqlStub;

TEST(ConnectionMgrProbe, ProxyScriptAndOldServers) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string mismatch =
        "FAILURE \"1) Qorval.lua file version mismatch. Please copy the latest Qorval.lua from installation folder of "
        "Qorval then replace the existing Qorval.lua  and restart the MySQL Proxy\\r\\n\\r\\n2) MySQL Proxy is not "
        "started with Qorval.lua script present in the  installation folder. Please copy this file to the machine "
        "where Proxy is running and restart the Proxy  with this script\\r\\n\"";
    // The version is the one the proxy script reports. 3.10 is accepted like 3.1 while 3.2 is
    // refused, so the comparison is not one of plain text. "ok" is read without regard to case.
    // The message "old" leads to the refusal of the proxy itself, although the script version
    // fits.
    struct Case {
        const char* version;
        const char* message;
        std::string reply;
    } cases[] = {
        {"3.1", "ok", "SUCCESS \"Connected successfully!\""},
        {"3.10", "OK", "SUCCESS \"Connected successfully!\""},
        {"3.2", "ok", mismatch},
        {"3.1", "old", "FAILURE \"MySQL proxy older than version 0.6.1 is not supported\\r\\n\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        MysqlStub stub("5.7.44", c.version, c.message);
        ASSERT_TRUE(stub.Ready());
        Fields form = MariaForm("proxied", "pw");
        // The proxy has an address of its own in the form, apart from the database's host and
        // port, and the stub stands at that address.
        form.push_back({"sniffer_proxy_host", "127.0.0.1"});
        form.push_back({"sniffer_proxy_port", std::to_string(stub.Port())});
        const std::string reply = t.Admin(Servers("TestProxyScript", form));
        EXPECT_EQ(c.reply, Status(reply) + " " + Response(reply));
    }
    // Nothing listening: the proxy texts.
    Fields none = MariaForm("proxied", "pw");
    none.push_back({"sniffer_proxy_host", "127.0.0.1"});
    none.push_back({"sniffer_proxy_port", std::to_string(qvtest::FreeLoopbackPort())});
    // Only the beginning is compared: a proxy that cannot be reached gets a text about the proxy
    // configuration in place of the usual connection error.
    EXPECT_EQ(0u, Response(t.Admin(Servers("TestProxyScript", none))).find("\"Failed to connect to MySQL Proxy: error in "
                                                                             "Proxy configuration, \\u003cbr/\\u003e1) Please check"));

    // A 4.0 server is refused by the pre-submit check with the version message.
    MysqlStub old("4.0.18", "3.1", "ok");
    ASSERT_TRUE(old.Ready());
    Fields form = MariaForm("old-one", "pw");
    // MariaForm has put in the port of the MariaDB peer, so the existing field is overwritten to
    // lead the check to the old server.
    for (auto& f : form)
        if (f.first == "port") f.second = std::to_string(old.Port());
    const std::string reply = t.Admin(Servers("ValidateConnectionEntry", form));
    EXPECT_EQ("FAILURE", Status(reply));
    // The connection itself succeeds and the version it reports is refused, so the code is -5 and
    // not the -6 of a failed connection.
    EXPECT_EQ("[{\"Code\":\"-5\",\"Message\":\"This is a 4.0.18 server and is not supported. Only servers from 4.1 "
              "are supported\"}]",
              Response(reply));
}

}  // namespace
