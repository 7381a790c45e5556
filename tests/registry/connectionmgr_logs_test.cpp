// Where a monitored server keeps its error and audit logs, and the path tests of the server
// form by every download mode: the loopback MariaDB, the MySQL-protocol stub with canned
// answers, the SSH peer and the cloud stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxmysql.h"
#include "src/qxsshsession.h"
#include "web/usermgr.h"
#include "tests/collect/throwaway_mariadb.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/registry/connectionmgr_test_util.h"
#include "tests/src/cloud_test_util.h"

namespace {

using namespace cmtest;

const char kUnableToConnect[] =
    "\"Unable to connect. Check \\u003ca target='_blank' href='#/settings/showlog'\\u003eQorval.log\\u003c/a\\u003e "
    "for more details\"";

// Fixes the connection name to "logs" and turns the port into text. The call inside must stay
// qualified: this function hides the one from cmtest, which the using-directive makes visible only
// in an outer scope.
Fields MySqlForm(int port, const std::string& user, const std::string& password) {
    return cmtest::MySqlForm("logs", std::to_string(port), user, password);
}

Fields MariaForm(const std::string& password) {
    return MySqlForm(qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), password);
}

// Joins status and JSON response with one space, so that one comparison covers both, for example
// SUCCESS "File path valid!". An empty JSON string still shows its quotes, as in FAILURE "".
std::string Reply(const std::string& envelope) { return Status(envelope) + " " + Response(envelope); }

// Escapes with qxString's own routine, so a path that comes from the environment can be put
// between the quotes of an expected JSON string even if it holds a backslash or a quote.
std::string JsonEscaped(const std::string& text) {
    qxString out(text.c_str());
    out.EscapeJSON();
    return out.GetText();
}

// A stub that answers the statements of the rules (JSON text) and OK to everything else.
struct RuledStub {
    // Declared first and so destroyed last: the directory with the rules file outlives the stub
    // that was started with its path.
    qvtest::TempDir dir{"qv_logstub"};
    std::string rules;
    std::unique_ptr<qvtest::MysqlStub> stub;
    explicit RuledStub(const Json::Value& value) {
        // The file has to be complete before the stub is created on the next line, since the stub
        // gets its path as a start argument. A different set of rules therefore takes a new
        // RuledStub.
        rules = dir.Write("rules.json", cloudtest::JsonText(value));
        stub.reset(new qvtest::MysqlStub("10.6.12-MariaDB", "3.1", "ok", {"--rules", rules}));
    }
};

// Builds one stub rule: statements that fit the pattern get a result set with these columns and
// rows. The default columns are those of SHOW VARIABLES; the plugin queries pass their own. A null
// Json::Value in a row stands for SQL NULL.
Json::Value Rule(const std::string& match, const std::vector<std::vector<Json::Value>>& rows,
                 const std::vector<std::string>& columns = {"Variable_name", "Value"}) {
    Json::Value rule;
    rule["match"] = match;
    for (const std::string& c : columns) rule["columns"].append(c);
    // Set explicitly so that a rule without rows still carries an empty array. Without it the loop
    // would add nothing and the member would be missing, instead of saying "a result with zero
    // rows".
    rule["rows"] = Json::Value(Json::arrayValue);
    for (const auto& row : rows) {
        Json::Value r(Json::arrayValue);
        for (const Json::Value& v : row) r.append(v);
        rule["rows"].append(r);
    }
    return rule;
}

TEST(ConnectionMgrLogs, LocalFilesAreRegularFilesOnly) {
    qvtest::TempDir dir("qv_cm_local");
    const std::string file = dir.Write("error.log", "x");
    const std::string link = dir.path + "/link.log";
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    const std::string fifo = dir.path + "/fifo.log";
    // Nothing writes to this fifo, so a check that simply opened it for reading in blocking mode
    // would hang here instead of returning 0.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The link points to the very file that gives 1, so its 0 shows that a symbolic link is judged
    // by itself and not by its target. A directory, a missing path and an empty path also give 0,
    // not an error of their own.
    const struct {
        std::string path;
        int expected;
    } cases[] = {
        {file, 1}, {dir.path, 0}, {link, 0}, {fifo, 0}, {dir.path + "/none.log", 0}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, ConnectionMgr::IsReadableLocalFile(c.path.c_str())) << c.path;
}

// The error-log path of the loopback MariaDB, and those of a stub reporting relative, Windows
// and empty paths.
TEST(ConnectionMgrLogs, FetchErrorLogDetails) {
    QV_REQUIRE_PEER("mariadb");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string password = qvtest::Peer("MARIADB_PASSWORD");
    EXPECT_EQ("SUCCESS [{\"MySQLErrorLogPath\":\"" + JsonEscaped(qvtest::Peer("MARIADB_ERROR_LOG")) + "\"}]",
              Reply(t.Admin(Servers("FetchErrorLogDetailsFromMySQL", MariaForm(password)))));
    const std::string wrong = Reply(t.Admin(Servers("FetchErrorLogDetailsFromMySQL", MariaForm("wrong"))));
    // Only the start is compared, because the server's message goes on with the user and host that
    // were refused.
    EXPECT_EQ(0u, wrong.find("FAILURE \"Failed to connect to MySQL: Access denied")) << wrong;

    // A relative value is appended to the data directory as it is: "/var/lib/mysql/" and
    // "./host.err" give "/var/lib/mysql/./host.err", with the "./" kept. Blanks around an absolute
    // path are trimmed, a path with a drive letter is not joined, and both an empty value and NULL
    // succeed with an empty path.
    const struct {
        Json::Value logError;
        const char* expected;
    } cases[] = {
        {"./host.err", "SUCCESS [{\"MySQLErrorLogPath\":\"/var/lib/mysql/./host.err\"}]"},
        {"host.err", "SUCCESS [{\"MySQLErrorLogPath\":\"/var/lib/mysql/host.err\"}]"},
        {" /var/log/mysql/error.log ", "SUCCESS [{\"MySQLErrorLogPath\":\"/var/log/mysql/error.log\"}]"},
        {"C:\\mysql\\err.log", "SUCCESS [{\"MySQLErrorLogPath\":\"C:\\\\mysql\\\\err.log\"}]"},
        {"", "SUCCESS [{\"MySQLErrorLogPath\":\"\"}]"},
        {Json::Value(), "SUCCESS [{\"MySQLErrorLogPath\":\"\"}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logError.toStyledString());
        Json::Value rules(Json::arrayValue);
        // The two patterns are anchored because the statements differ: log_error is asked for
        // without GLOBAL and datadir with it. A statement worded otherwise would get the stub's
        // plain OK and no row, and the case would fail.
        rules.append(Rule("^SHOW VARIABLES LIKE 'log_error'", {{"log_error", c.logError}}));
        rules.append(Rule("^SHOW GLOBAL VARIABLES LIKE 'datadir'", {{"datadir", "/var/lib/mysql/"}}));
        RuledStub s(rules);
        ASSERT_TRUE(s.stub->Ready());
        EXPECT_EQ(c.expected, Reply(t.Admin(Servers("FetchErrorLogDetailsFromMySQL",
                                                    MySqlForm(s.stub->Port(), "any", "any")))));
    }
    // No row, and a relative path whose data directory cannot be read.
    Json::Value none(Json::arrayValue);
    // A missing log_error row is a failure with an empty text, unlike the row with an empty value
    // above, which succeeds with an empty path.
    none.append(Rule("log_error", {}));
    RuledStub noRow(none);
    EXPECT_EQ("FAILURE \"\"", Reply(t.Admin(Servers("FetchErrorLogDetailsFromMySQL",
                                                     MySqlForm(noRow.stub->Port(), "any", "any")))));
    Json::Value noDataDir(Json::arrayValue);
    noDataDir.append(Rule("log_error", {{"log_error", "host.err"}}));
    // The relative "host.err" needs a directory to be joined with, and this rule returns no row
    // for it. The request must then fail instead of handing back the bare file name; the message
    // itself is not pinned.
    noDataDir.append(Rule("datadir", {}));
    RuledStub relative(noDataDir);
    EXPECT_EQ("FAILURE", Status(t.Admin(Servers("FetchErrorLogDetailsFromMySQL",
                                                 MySqlForm(relative.stub->Port(), "any", "any")))));
}

// A server started with a relative log_error reports it so; the answer is its datadir joined
// with that value.
TEST(ConnectionMgrLogs, RelativeErrorLogOfARealServer) {
    collecttest::ThrowawayMariaDB server;
    // Start() returns a description of what went wrong, so an empty string means the server is up.
    const std::string problem = server.Start({"--log-error=qv-relative.err"});
    ASSERT_TRUE(problem.empty()) << problem;
    qxMysqlParams params;
    params.SetHost("127.0.0.1");
    params.SetPort(server.Port());
    params.SetUser(collecttest::ThrowawayMariaDB::kUser);
    params.SetPassword(collecttest::ThrowawayMariaDB::kPassword);
    qxMysql direct(nullptr, "relative", 0);
    ASSERT_EQ(1, direct.Connect(params)) << direct.GetErrorText();
    std::string reported, dataDir;
    // Two rounds over one connection, told apart by the pointer. The first takes column 1 of SHOW
    // VARIABLES, where the value follows the name; the second takes column 0 of the SELECT, its
    // single column.
    for (auto* v : {&reported, &dataDir}) {
        ASSERT_EQ(1, direct.Query(v == &reported ? "SHOW VARIABLES LIKE 'log_error'" : "SELECT @@datadir"));
        ASSERT_TRUE(direct.StoreResult());
        ASSERT_EQ(1, direct.FetchRow());
        *v = direct.GetValue(v == &reported ? 1 : 0);
        direct.FreeResult();
    }
    // Guards the premise of the test: if the server reported an absolute path here, nothing would
    // be joined and the comparison below would check something else.
    ASSERT_NE('/', reported[0]) << reported;
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // Plain concatenation is enough because the server reports its datadir with a trailing slash.
    EXPECT_EQ("SUCCESS [{\"MySQLErrorLogPath\":\"" + JsonEscaped(dataDir + reported) + "\"}]",
              Reply(t.Admin(Servers("FetchErrorLogDetailsFromMySQL",
                                    MySqlForm(server.Port(), collecttest::ThrowawayMariaDB::kUser,
                                              collecttest::ThrowawayMariaDB::kPassword)))));
}

TEST(ConnectionMgrLogs, FetchAuditLogPathOfTheMariaDbPlugin) {
    QV_REQUIRE_PEER("mariadb");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string password = qvtest::Peer("MARIADB_PASSWORD");
    // Left open after the path so that both replies below can complete it: StatusCode 1 while the
    // plugin writes to a file, 2 while it writes to syslog.
    const std::string expected = "[{ \"AuditLogPath\": \"" + JsonEscaped(qvtest::Peer("MARIADB_AUDIT_LOG")) + "\"";
    EXPECT_EQ("SUCCESS " + expected + ",\"StatusCode\":1 }]",
              Reply(t.Admin(Servers("FetchAuditLogPath", MariaForm(password)))));

    qxMysqlParams params;
    params.SetHost("127.0.0.1");
    params.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    params.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    params.SetPassword(password.c_str());
    qxMysql root(nullptr, "audit", 0);
    ASSERT_EQ(1, root.Connect(params)) << root.GetErrorText();
    // Declared outside the block so that the reply can be compared after the output type is
    // restored and the lock is released.
    std::string syslog;
    {
        // Statements of the peer's other users are not written to the file meanwhile.
        qvtest::PeerFileLock audit(qvtest::MariaDbAuditLockFile());
        ASSERT_TRUE(audit.Held());
        // This changes a global variable of a server that others use too. No fatal assertion may
        // stand between this line and the reset two lines down: it would return from the test and
        // leave the server logging to syslog.
        ASSERT_EQ(1, root.Query("SET GLOBAL server_audit_output_type='SYSLOG'"));
        syslog = Reply(t.Admin(Servers("FetchAuditLogPath", MariaForm(password))));
        root.Query("SET GLOBAL server_audit_output_type='file'");
    }
    EXPECT_EQ("SUCCESS " + expected + ",\"StatusCode\":2 }]", syslog);

    const std::string wrong = Reply(t.Admin(Servers("FetchAuditLogPath", MariaForm("wrong"))));
    EXPECT_EQ(0u, wrong.find("FAILURE \"Failed to connect to MySQL: Access denied")) << wrong;
    // The end of the message is checked as well, closing quote included: the server's own reason
    // comes first and this fixed sentence last.
    EXPECT_NE(std::string::npos, wrong.find("Failed to connect to MySQL server!\"")) << wrong;
}

// The plugin rows a stub reports, and the RDS directory of a server without a plugin.
TEST(ConnectionMgrLogs, FetchAuditLogPathByPluginRows) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const char* plugins = "information_schema.plugins";
    auto plugin = [&](const std::vector<std::vector<Json::Value>>& rows) {
        return Rule(plugins, rows, {"PLUGIN_NAME", "PLUGIN_VERSION", "PLUGIN_STATUS"});
    };
    const Json::Value dataDir = Rule("'datadir'", {{"datadir", "/var/lib/mysql/"}});
    const Json::Value auditLogFile = Rule("'audit_log_file'", {{"audit_log_file", "audit.log"}});
    const Json::Value serverAudit = Rule("'server_audit_file_path'", {{"server_audit_file_path", "/logs/a\"b.log"}});
    const Json::Value outputType = Rule("'server_audit_output_type'", {{"server_audit_output_type", "syslog"}});
    // A rule with an "error" pair, number and text, in place of columns and rows: the stub refuses
    // the query on the plugin table instead of answering it.
    Json::Value denied;
    denied["match"] = plugins;
    denied["error"].append(1227);
    denied["error"].append("Access denied");
    // What the rows settle: an active plugin wins over an inactive one listed before it, but an
    // inactive one alone still yields its path. A refused plugin table does not end the search, as
    // audit_log_file is still used. "audit.log" is joined with the data directory to
    // "/var/lib/mysql/audit.log". With no plugin at all, an instance identifier in the form is
    // enough for the fixed RDS directory.
    const struct {
        const char* name;
        std::vector<Json::Value> rules;
        Fields extra;
        const char* expected;
    } cases[] = {
        {"active audit_log", {plugin({{"audit_log", "1.0", "ACTIVE"}}), auditLogFile, dataDir}, {},
         "SUCCESS [{ \"AuditLogPath\": \"/var/lib/mysql/audit.log\",\"StatusCode\":1 }]"},
        {"an active plugin before an inactive one",
         {plugin({{"SERVER_AUDIT", "1.4", "INACTIVE"}, {"audit_log", "1.0", "ACTIVE"}}), auditLogFile, dataDir},
         {},
         "SUCCESS [{ \"AuditLogPath\": \"/var/lib/mysql/audit.log\",\"StatusCode\":1 }]"},
        {"inactive SERVER_AUDIT, syslog",
         {plugin({{"SERVER_AUDIT", "1.4", "DISABLED"}}), serverAudit, outputType}, {},
         "SUCCESS [{ \"AuditLogPath\": \"/logs/a\\\"b.log\",\"StatusCode\":2 }]"},
        {"the plugin table refused", {denied, auditLogFile, dataDir}, {},
         "SUCCESS [{ \"AuditLogPath\": \"/var/lib/mysql/audit.log\",\"StatusCode\":1 }]"},
        {"no plugin", {plugin({})}, {}, "FAILURE \"Audit plugin not installed on server!\""},
        {"no plugin, an RDS instance", {plugin({})}, {{"aws_dbidentifier", "db-1"}},
         "SUCCESS [{ \"AuditLogPath\": \"/rdsdbdata/log/audit/\",\"StatusCode\":1 }]"},
        {"the path variable missing", {plugin({{"audit_log", "1.0", "ACTIVE"}})}, {},
         "FAILURE \"Error in fetching audit log path!\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value rules(Json::arrayValue);
        for (const Json::Value& r : c.rules) rules.append(r);
        // Appended last, behind the specific rules, so it catches the variables a case leaves out
        // and answers them with zero rows instead of the stub's plain OK. The last case gets its
        // missing path variable this way, and the audit_log cases their missing output type.
        rules.append(Rule("^SHOW GLOBAL VARIABLES LIKE", {}));
        RuledStub s(rules);
        ASSERT_TRUE(s.stub->Ready());
        Fields form = MySqlForm(s.stub->Port(), "any", "any");
        for (const auto& f : c.extra) Set(form, f.first, f.second);
        EXPECT_EQ(c.expected, Reply(t.Admin(Servers("FetchAuditLogPath", form))));
    }
}

// The local-file modes, the rights, and the SFTP road of both tests.
TEST(ConnectionMgrLogs, LocalAndSftpPathTests) {
    QV_REQUIRE_PEER("ssh");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir("qv_cm_logs");
    // Host keys go to a file in this test's own directory, so the result does not depend on what
    // earlier runs or the user's own file recorded. The setting is static and is taken back at the
    // end of the test.
    qxSshSession::SetKnownHostsPathForTest((dir.path + "/known_hosts").c_str());
    const std::string local = dir.Write("error.log", "x");
    Fields ssh = {{"name", "ssh-logs"},
                  {"same_as_tunnel", "0"},
                  {"host_system", "127.0.0.1"},
                  {"port_system", qvtest::Peer("SSH_PORT")},
                  {"username_system", qvtest::Peer("SSH_KEY_USER")},
                  {"password_system", ""},
                  {"issystempwdchanged", "1"},
                  {"ssh_password_unmasked", "1"},
                  {"system_connect_timeout", "10"}};
    std::ifstream keyFile(qvtest::Peer("SSH_ED25519_KEY"));
    const std::string key((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
    // Value 1 goes with the private key and its passphrase. The wrong-password case further down
    // switches to 0 and supplies a password instead.
    Set(ssh, "authtype_system", "1");
    Set(ssh, "privatekey_system", key);
    Set(ssh, "passphrase_system", qvtest::Peer("SSH_ED25519_PASSPHRASE"));
    const std::string remote = qvtest::Peer("SSH_SFTP_FILE");
    // Takes the form by value, so the shared ssh form stays unchanged between cases. The path is
    // wrapped in blanks on purpose: the valid cases pass only if the server trims it. Its two
    // fields are set last, which the wrong-password loop below relies on.
    auto errorTest = [&](const std::string& mode, const std::string& path, Fields f) {
        Set(f, "errfile_downloadmode", mode);
        Set(f, "mysqlerrlogpath", " " + path + " ");
        return f;
    };
    auto auditTest = [&](const std::string& mode, const std::string& path, Fields f) {
        Set(f, "auditFileDownloadMode", mode);
        Set(f, "auditLogPath", path);
        return f;
    };
    const std::string valid = "SUCCESS \"File path valid!\"";
    // Over SFTP a refusal says why the file does not open, as which login, and how to fix it (its
    // line breaks JSON-escaped).
    const std::string invalid = "FAILURE \"Log file path invalid: please enter correct path\\u003cbr/\\u003eReason: ";
    // The complete reply, closing quote included, for files of this machine. The text above stops
    // at "Reason: " instead, because the SFTP cases append the cause, the login and the advice to
    // it.
    const std::string invalidHere = "FAILURE \"Log file path invalid: please enter correct path\"";
    const std::string sftp = " (read over SFTP as " + qvtest::Peer("SSH_KEY_USER") + "@127.0.0.1:" +
                             qvtest::Peer("SSH_PORT") + ").\\u003cbr\\u003eTo fix: ";
    // The mode decides the road. For the error log "direct" in either case reads this machine, and
    // for the audit log "1" does. The other values used here, "sftp" and "anything", "0" and "7",
    // go over SFTP, so an unknown mode is not refused but treated as SFTP.
    const struct {
        const char* action;
        Fields form;
        std::string expected;  // the reply, or its start
    } cases[] = {
        {"TestMySQLErrorLogPath", errorTest("Direct", local, {}), valid},
        // A file of this machine: the answer says only whether it opens.
        {"TestMySQLErrorLogPath", errorTest("direct", dir.path, {}), invalidHere},
        {"TestAuditLogPath", auditTest("1", local, {}), valid},
        {"TestAuditLogPath", auditTest("1", local + ".none", {}), invalidHere},
        {"TestMySQLErrorLogPath", errorTest("sftp", remote, ssh), valid},
        {"TestMySQLErrorLogPath", errorTest("anything", remote + ".missing", ssh),
         invalid + "No such file" + sftp + "check the log file's path"},
        {"TestAuditLogPath", auditTest("0", remote, ssh), valid},
        {"TestAuditLogPath", auditTest("7", remote + ".missing", ssh),
         invalid + "No such file" + sftp + "check the log file's path"},
        {"TestAuditLogPath", auditTest("0", "/etc/shadow", ssh),
         invalid + "Permission denied" + sftp + "give the SSH user " + qvtest::Peer("SSH_KEY_USER") +
             " read access to the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + Form(c.form));
        const std::string reply = Reply(t.Admin(Servers(c.action, c.form)));
        // The two fixed replies are compared whole. The SFTP refusals are compared from the start
        // only, up to the first words of the advice, so the rest of that text may change freely.
        if (c.expected == valid || c.expected == invalidHere)
            EXPECT_EQ(c.expected, reply);
        else
            EXPECT_EQ(0u, reply.find(c.expected)) << reply;
    }
    Fields wrongPassword = ssh;
    Set(wrongPassword, "authtype_system", "0");
    Set(wrongPassword, "username_system", qvtest::Peer("SSH_PASSWORD_USER"));
    Set(wrongPassword, "password_system", "wrong");
    for (const Fields& f : {errorTest("sftp", remote, wrongPassword), auditTest("0", remote, wrongPassword)}) {
        // The action is derived from the form: each lambda sets the mode and then the path as its
        // last two fields, so the last but one is "errfile_downloadmode" for an error-log form and
        // "auditFileDownloadMode" for an audit form. Another field set after those two would send
        // the form to the wrong action.
        const std::string reply = Reply(t.Admin(Servers(f[f.size() - 2].first == "errfile_downloadmode"
                                                            ? "TestMySQLErrorLogPath"
                                                            : "TestAuditLogPath",
                                                        f)));
        EXPECT_EQ(0u, reply.find("FAILURE \"Failed to connect to SFTP: ")) << reply;
        EXPECT_NE(std::string::npos, reply.find("SSH details are incorrect\"")) << reply;
    }

    // Mask 1 may test over SSH but not the files of this machine; without it nothing runs.
    FixtureUser editor{"editor", QuickHash("pw")};
    editor.permissions = 1;
    editor.userId = 83;
    const std::string editorSession = t.SignIn(editor, "pw", "127.0.0.44");
    ASSERT_FALSE(editorSession.empty());
    const std::string refusal = "FAILURE \"Only an administrator may test local log files.\"";
    // The file is the one that was valid for the administrator, so the refusal comes from the
    // user's rights and not from the path.
    EXPECT_EQ(refusal, Reply(t.As(editorSession, Servers("TestMySQLErrorLogPath", errorTest("direct", local, {})))));
    EXPECT_EQ(refusal, Reply(t.As(editorSession, Servers("TestAuditLogPath", auditTest("1", local, {})))));
    EXPECT_EQ(valid, Reply(t.As(editorSession, Servers("TestAuditLogPath", auditTest("0", remote, ssh)))));
    // Keeps the fixture's default permissions, unlike the editor, whose mask is set to 1.
    FixtureUser viewer{"viewer", QuickHash("pw")};
    viewer.userId = 84;
    const std::string viewerSession = t.SignIn(viewer, "pw", "127.0.0.45");
    ASSERT_FALSE(viewerSession.empty());
    for (const char* action :
         {"TestMySQLErrorLogPath", "TestAuditLogPath", "FetchErrorLogDetailsFromMySQL", "FetchAuditLogPath"}) {
        // The same error-log form is sent to all four actions, although it does not suit each of
        // them. That is enough because the answer concerns the rights and not the fields.
        const std::string reply = Reply(t.As(viewerSession, Servers(action, errorTest("sftp", remote, ssh))));
        EXPECT_EQ(0u, reply.find("FAILURE \"You don't have sufficient permission to edit server.")) << action;
    }
    qxSshSession::SetKnownHostsPathForTest(nullptr);
}

// The cloud modes against the stand-in: RDS file lists, Google Cloud Logging and the MariaDB
// cloud service.
class ConnectionMgrCloudLogs : public ::testing::Test {
protected:
    void SetUp() override {
        name = qvtest::UniqueName("cmlogs");
        const std::string base = cloudtest::BaseUrl(name);
        // The unique name is part of the base address, so the Google and MariaDB cloud requests of
        // one test are kept apart from those of others. The RDS host is the bare origin without
        // that name; there Aws() carries it as the instance identifier.
        env.reset(new UserEnv("[GENERAL]\r\nPassword=" + QuickHash("admin pw") + "\r\nAws_rds_host=" +
                              cloudtest::Origin() + "\r\nOutbound_ca_file=" + qvtest::Peer("CA_CERT") +
                              "\r\nGcp_token_url=" + base + "/token\r\nGcp_logging_url=" + base +
                              "/\r\nSky_identity_url=" + base + "\r\nSky_api_url=" + base +
                              "\r\nCloud_quota_wait_ms=20\r\n"));
        ASSERT_TRUE(env->Ok()) << env->Error();
        admin = UserEnv::SessionOf(env->Login("admin", "admin pw"));
        ASSERT_FALSE(admin.empty());
        // The token cache is shared by the whole process. It is emptied before and after each test
        // so that a token obtained in one cannot spare another its token request.
        ClearGCSTokenCache();
    }
    void TearDown() override { ClearGCSTokenCache(); }
    std::string Run(const std::string& action, const Fields& form) {
        return Reply(Call(*env, admin, Servers(action, form)));
    }
    Fields Aws() const {
        return {{"name", "cloud"},
                {"aws_dbidentifier", name},
                {"aws_region", "us-east-1"},
                {"aws_access_key", qvtest::Peer("CLOUD_AWS_ACCESS_KEY")},
                {"aws_secret_key", qvtest::Peer("CLOUD_AWS_SECRET")}};
    }
    // The stand-in lists the names and serves a portion of each; other files are refused.
    void RdsFiles(const std::vector<std::string>& names) { cloudtest::SetRules(name, cloudtest::RdsLogFileRules(names)); }
    // Assembles a service-account key file with a real private key from the test peer and passes
    // it as one text field, the way a user would paste the file. The caller chooses the token
    // address that is written into the key.
    Fields Gcs(const std::string& tokenUrl) const {
        Json::Value key;
        key["type"] = "service_account";
        key["project_id"] = "qv-proj";
        key["private_key"] = qvtest::ReadFile(qvtest::Peer("CLOUD_GCP_KEY"));
        key["client_email"] = "qv-logs@qv-proj.iam.gserviceaccount.com";
        key["auth_uri"] = "https://accounts.google.com/o/oauth2/auth";
        key["token_uri"] = tokenUrl;
        return {{"name", "cloud"},
                {"gcs_instance_name", "qv-instance"},
                {"gcs_private_key_file_content", cloudtest::JsonText(key)}};
    }
    Fields Sky() const {
        return {{"name", "cloud"}, {"sky_server_datasource_id", "dbpgf-qv1"}, {"sky_api_key", "sky-key-1"}};
    }
    // The MariaDB cloud service lists one log and serves it, zipped.
    void SkyLog(const std::string& text) {
        // The same single log, named as an error log, is what the service offers to whichever test
        // asks: error, audit or slow query.
        Json::Value rules(Json::arrayValue);
        cloudtest::AppendSkyLogRules(rules, "dbpgf-qv1_error.log", text);
        cloudtest::SetRules(name, rules);
    }
    // Google Cloud Logging answers every listing, or refuses those of the filter's log.
    void GcsListing(const std::string& refusedLog = "") {
        Json::Value rules(Json::arrayValue);
        // Both rules fit the same method and path, so the refusing one has to come first; its
        // pattern on the request body then picks the log. With "mysql-general" the general log
        // gets status 500 while the slow log still falls through to the normal answer. An empty
        // name leaves the refusal out.
        if (!refusedLog.empty()) {
            Json::Value refused;
            refused["method"] = "POST";
            refused["path"] = "/v2/entries:list";
            refused["body_regex"] = refusedLog;
            refused["status"] = 500;
            refused["body"] = "";
            rules.append(refused);
        }
        Json::Value ok;
        ok["method"] = "POST";
        ok["path"] = "/v2/entries:list";
        ok["body"]["entries"][0]["textPayload"] = "select 1";
        rules.append(ok);
        cloudtest::SetRules(name, rules);
    }

    std::string name;
    std::unique_ptr<UserEnv> env;
    std::string admin;
};

TEST_F(ConnectionMgrCloudLogs, RdsErrorAndAuditLogs) {
    QV_REQUIRE_CLOUD();
    auto errorTest = [&](Fields f) {
        Set(f, "errfile_downloadmode", "RDS");
        Set(f, "mysqlerrlogpath", "error/mysql-error.log");
        return Run("TestMySQLErrorLogPath", f);
    };
    auto auditTest = [&](Fields f) {
        Set(f, "auditFileDownloadMode", "2");
        Set(f, "auditLogPath", "audit/audit.log.0");
        return Run("TestAuditLogPath", f);
    };
    RdsFiles({"error/mysql-error.log", "error/mysql-error-running.log"});
    EXPECT_EQ("SUCCESS \"Error log file read successfully\"", errorTest(Aws())) << env->Log();
    // The test takes two requests: a listing filtered by "error" to see whether the file exists,
    // then a portion of the file, limited to 2000 lines.
    const std::vector<Json::Value> sent = cloudtest::Records(name, "rds");
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("error", sent[0]["params"]["FilenameContains"].asString());
    EXPECT_EQ("2000", sent[1]["params"]["NumberOfLines"].asString());
    // The file asked for is mysql-error.log. A listing with just a longer, similar name must not
    // count as a match.
    RdsFiles({"error/mysql-error-running.log"});
    EXPECT_EQ("FAILURE \"Error log not present\"", errorTest(Aws()));
    // With an empty access key the reply is the general connection message, not a statement about
    // the log file.
    Fields noKey = Aws();
    Set(noKey, "aws_access_key", "");
    EXPECT_EQ(std::string("FAILURE ") + kUnableToConnect, errorTest(noKey));

    // The form asks for audit/audit.log.0 in each case, yet a listing with just server_audit.log
    // succeeds too: either plugin's file name counts. Another file in the same directory does not.
    const struct {
        std::vector<std::string> names;
        const char* expected;
    } audits[] = {
        {{"audit/audit.log.0", "audit/audit.log.1"}, "SUCCESS \"Audit log file read successfully!\""},
        {{"audit/server_audit.log"}, "SUCCESS \"Audit log file read successfully!\""},
        {{"audit/other.log"}, "FAILURE \"Audit log not present!\""},
    };
    for (const auto& c : audits) {
        RdsFiles(c.names);
        EXPECT_EQ(c.expected, auditTest(Aws())) << c.names[0];
    }
    EXPECT_EQ("audit", cloudtest::Records(name, "rds")[0]["params"]["FilenameContains"].asString());
    EXPECT_EQ(std::string("FAILURE ") + kUnableToConnect, auditTest(noKey));
}

// A server without audit plugin: a saved server's AWS keys are used only for a user who may see
// it; otherwise the form's instance identifier alone answers, without any call.
TEST_F(ConnectionMgrCloudLogs, RdsAuditFallbackOfASavedServer) {
    QV_REQUIRE_CLOUD();
    Json::Value rules(Json::arrayValue);
    rules.append(Rule("information_schema.plugins", {}, {"PLUGIN_NAME", "PLUGIN_STATUS"}));
    RuledStub stub(rules);
    ASSERT_TRUE(stub.stub->Ready());
    // The AWS access data is stored here and left out of the form below, which carries just the
    // saved name. A listing request can therefore succeed only with the data of this record.
    ConnectionDetails record;
    record.name.SetAs("rds-saved");
    record.is_rds = 1;
    record.tags.SetAs("secret");
    record.aws.aws_dbidentifier.SetAs(name.c_str());
    record.aws.aws_region.SetAs("us-east-1");
    record.aws.aws_access_key.SetAs(qvtest::Peer("CLOUD_AWS_ACCESS_KEY").c_str());
    record.aws.aws_secret_key.SetAs(qvtest::Peer("CLOUD_AWS_SECRET").c_str());
    ASSERT_EQ(1, g_ConfigMgr->Add(record));
    Fields form = MySqlForm(stub.stub->Port(), "any", "any");
    Set(form, "name", "rds-saved");
    const std::string rdsDir = "SUCCESS [{ \"AuditLogPath\": \"/rdsdbdata/log/audit/\",\"StatusCode\":1 }]";
    RdsFiles({"audit/audit.log.0", "audit/audit.log.1"});
    EXPECT_EQ(rdsDir, Run("FetchAuditLogPath", form)) << env->Log();
    const std::vector<Json::Value> sent = cloudtest::Records(name, "rds");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("audit", sent[0]["params"]["FilenameContains"].asString());
    // For this fallback server_audit.log alone is not enough: the directory is returned when
    // audit.log files are listed. This is stricter than the audit path test above, which accepts
    // both names.
    RdsFiles({"audit/server_audit.log"});
    EXPECT_EQ("FAILURE \"Audit plugin not installed on server!\"", Run("FetchAuditLogPath", form));

    // A user who may not see the saved server: as if it were not saved.
    FixtureUser editor{"editor", QuickHash("pw")};
    editor.permissions = 1;
    // The saved server is tagged "secret", so a user limited to "web" may not see it, even with
    // the permission to edit servers.
    editor.allowedTags = "web";
    editor.userId = 85;
    env->AddUser(editor);
    // The user is added after the administrator has signed in, so the user store is dropped and a
    // short-lived UserMgr loads it again before the editor's sign-in.
    UserMgr::FreeUserStore();
    { UserMgr load(nullptr, 0); }
    const std::string login = env->Login("editor", "pw", "127.0.0.46");
    const std::string session = UserEnv::SessionOf(login);
    ASSERT_FALSE(session.empty()) << login << env->Log();
    // With this listing the saved record would lead to success, so the failure below shows that
    // its keys were not used. Setting rules also starts the records afresh, which the final check
    // for zero requests depends on.
    RdsFiles({"audit/audit.log.0"});
    EXPECT_EQ("FAILURE \"Audit plugin not installed on server!\"",
              Reply(Call(*env, session, Servers("FetchAuditLogPath", form))));
    // Now the form itself names an instance. That alone yields the fixed directory, and no listing
    // is requested to confirm it.
    Set(form, "aws_dbidentifier", "db-1");
    EXPECT_EQ(rdsDir, Reply(Call(*env, session, Servers("FetchAuditLogPath", form))));
    EXPECT_TRUE(cloudtest::Records(name, "rds").empty());
}

TEST_F(ConnectionMgrCloudLogs, GoogleAndMariaDbCloudLogs) {
    QV_REQUIRE_CLOUD();
    const std::string tokenUrl = cloudtest::BaseUrl(name) + "/token";
    auto errorTest = [&](const std::string& mode, Fields f) {
        Set(f, "errfile_downloadmode", mode);
        return Run("TestMySQLErrorLogPath", f);
    };
    // The two flags say which query logs are switched on; the server tests those and leaves the
    // others alone.
    auto queryTest = [&](const std::string& mode, Fields f, int slow, int general) {
        Set(f, "fileread_downloadmode", mode);
        Set(f, "sq_logstatus", slow ? "1" : "0");
        Set(f, "gq_logstatus", general ? "1" : "0");
        return Run("TestQueryLogPath", f);
    };
    GcsListing();
    EXPECT_EQ("SUCCESS \"Error log file read successfully\"", errorTest("gcs", Gcs(tokenUrl))) << env->Log();
    EXPECT_EQ("SUCCESS \"Query Log files read successfully\"", queryTest("GCS", Gcs(tokenUrl), 1, 1));
    const std::vector<Json::Value> listings = cloudtest::Records(name, "gcp-logging");
    // One listing for the error log and two for the query logs, slow before general. The index
    // checks below depend on that order.
    ASSERT_EQ(3u, listings.size());
    for (const Json::Value& r : listings) EXPECT_TRUE(r["auth"]["ok"].asBool());
    EXPECT_NE(std::string::npos, listings[1]["body"].asString().find("mysql-slow.log")) << listings[1]["body"];
    EXPECT_NE(std::string::npos, listings[2]["body"].asString().find("mysql-general.log")) << listings[2]["body"];

    // The slow log is still readable here, so the message has to name the general log, the one
    // that failed.
    GcsListing("mysql-general");
    EXPECT_EQ("FAILURE \"Unable to read General Query Log. Check \\u003ca target='_blank' "
              "href='#/settings/showlog'\\u003eQorval.log\\u003c/a\\u003e for more details\"",
              queryTest("gcs", Gcs(tokenUrl), 1, 1));
    GcsListing("mysql-slow");
    EXPECT_EQ(0u, queryTest("gcs", Gcs(tokenUrl), 1, 0).find("FAILURE \"Unable to read Slow Query Log."));
    // A key whose token request is refused: the token request's text.
    ClearGCSTokenCache();
    Json::Value refused(Json::arrayValue);
    refused.append(Json::Value());
    refused[0]["method"] = "POST";
    refused[0]["path"] = "/token";
    refused[0]["status"] = 400;
    refused[0]["body"]["error"] = "invalid_grant";
    refused[0]["body"]["error_description"] = "Invalid JWT Signature.";
    cloudtest::SetRules(name, refused);
    const std::string tokenRefused = queryTest("gcs", Gcs(tokenUrl), 1, 0);
    EXPECT_EQ(0u, tokenRefused.find("FAILURE \"")) << tokenRefused;
    // The failure happens before any log is read, so the reply must not blame the slow query log.
    EXPECT_EQ(std::string::npos, tokenRefused.find("Unable to read Slow Query Log")) << tokenRefused;
    const std::string badKey = errorTest("gcs", {{"gcs_private_key_file_content", "{"}});
    EXPECT_EQ("FAILURE \"Invalid JSON Format\"", badKey);

    SkyLog("2026-12-12 08:00:00 0 [Note] ready\n");
    EXPECT_EQ("SUCCESS \"Error log file read successfully\"", errorTest("sky", Sky())) << env->Log();
    Fields audit = Sky();
    Set(audit, "auditFileDownloadMode", "3");
    EXPECT_EQ("SUCCESS \"Audit log file read successfully\"", Run("TestAuditLogPath", audit));
    EXPECT_EQ("SUCCESS \"Query Log files read successfully\"", queryTest("sky", Sky(), 1, 1));
    std::vector<std::string> kinds;
    for (const Json::Value& r : cloudtest::Records(name, "sky")) {
        Json::Value body;
        // Requests whose body is not a JSON object carry no log type and are skipped, which leaves
        // one entry for each test that searched for a log.
        if (cloudtest::ParseJsonText(r["body"].asString(), body) && body.isObject())
            kinds.push_back(body["logType"][0].asString());
    }
    // The query test ran with both logs switched on, yet just the slow log appears: the general
    // log is not requested from this service.
    EXPECT_EQ((std::vector<std::string>{"error-log", "audit-log", "slow-query-log"}), kinds);

    // An empty rule list leaves the service without any log to offer. With the general log alone
    // the test still succeeds, because no request is made; the error, audit and slow log tests all
    // end in the same "not found" text.
    cloudtest::SetRules(name, "[]");
    EXPECT_EQ("SUCCESS \"Query Log files read successfully\"", queryTest("sky", Sky(), 0, 1));
    EXPECT_TRUE(cloudtest::Records(name).empty()) << "only the general log: nothing to ask";
    const std::string none = "FAILURE \"No log file found or invalid server datasource id\"";
    EXPECT_EQ(none, queryTest("sky", Sky(), 1, 0));
    EXPECT_EQ(none, errorTest("sky", Sky()));
    EXPECT_EQ(none, Run("TestAuditLogPath", audit));
}

}  // namespace
