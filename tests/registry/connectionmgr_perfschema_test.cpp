// The server form's platform and Performance Schema questions: on the MySQL-protocol stub for
// the platforms and versions the loopback peers are not, and on the loopback MariaDB instances
// for the consumers themselves.
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectionmgr.h"
#include "src/qxmysql.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/ports.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/registry/connectionmgr_test_util.h"

namespace {

using namespace cmtest;

const char kAdvice[] =
    "Performance Schema is not enabled on your server. Add \\u003cb\\u003eperformance_schema=1\\u003c/b\\u003e in your "
    "MySQL configuration file and restart the server to enable Performance Schema.";
// This text comes with Code 0 and the status SUCCESS: the form is meant to ask the user, so a
// consumer that is off is not reported as a failure. It is escaped like kAdvice.
const char kQuestion[] =
    "Performance Schema tables required for query analysis are not enabled for this server. Do you want to enable "
    "Performance Schema tables? \\u003cbr\\u003eThis will enable the following consumers in Performance "
    "Schema\\u003cbr\\u003e \\u003cul style='padding-left: 15px;'\\u003e\\u003cli\\u003estatements_digest"
    "\\u003c/li\\u003e\\u003cli\\u003eevents_statements_history_long\\u003c/li\\u003e\\u003c/ul\\u003e";

// Joins the parts without escaping, so a message has to be passed in its JSON-escaped form
// already. Reply(0, "") gives {"Code": 0, "StatusMsg": ""}; the blanks after the colons count,
// since whole replies are compared.
std::string Reply(int code, const std::string& message) {
    return "{\"Code\": " + std::to_string(code) + ", \"StatusMsg\": \"" + message + "\"}";
}

// A rule answering a two-column statement with one row (or an error).
std::string Rule(const std::string& match, const std::string& first, const std::string& second) {
    // The arguments go into the JSON as they are, so they must hold no double quote or backslash;
    // the single quotes and backticks of the SQL fragments do no harm. The column names stay the
    // same even where the rule answers a query on the consumers table.
    return "{\"match\": \"" + match + "\", \"columns\": [\"Variable_name\", \"Value\"], \"rows\": [[\"" + first +
           "\", \"" + second + "\"]]}";
}
std::string ErrorRule(const std::string& match) {
    // The error text matters as much as the number: the cases below find "command denied to user"
    // again behind "Cannot enable Performance Schema : ", while the refused basedir question gives
    // an empty message.
    return "{\"match\": \"" + match + "\", \"error\": [1142, \"command denied to user\"]}";
}

// ismysqlpwdchanged is 1 here, so the password in the form is the one to connect with; the probe
// tests send 0 with a masked password to have the stored one used. The tag is the one the viewer
// in the refusal test is allowed.
Fields FormFor(int port, const std::string& user, const std::string& password) {
    return {{"name", "checked"},        {"host", "127.0.0.1"},     {"port", std::to_string(port)},
            {"username", user},         {"password", password},   {"sql_password_unmasked", "1"},
            {"ismysqlpwdchanged", "1"}, {"connection_type", "0"}, {"mysql_connect_timeout", "5"},
            {"tags", "web"}};
}

// Each case starts a stub with its own server version and rules, sends one action as the
// administrator and compares both the status and the complete response.
TEST(ConnectionMgrPerfSchema, PlatformVersionAndConsumersOnTheStub) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir("qv-perfschema");
    const std::string on = Rule("LIKE 'performance_schema'", "performance_schema", "ON");
    // The pattern is a piece of the statement itself, closing backtick included, so rewording the
    // consumer query in the connection manager means changing this rule and the cases that repeat
    // the pattern.
    const std::string digestOn = Rule("setup_consumers` WHERE NAME IN", "statements_digest", "YES");
    // A basedir without the RDS directory name makes the server an ordinary installation, for
    // which the version limit applies.
    const std::string plain = Rule("LIKE 'basedir'", "basedir", "/usr/");
    // Code and status are judged apart: a consumer that is off gives Code 0 with SUCCESS, a
    // refusal gives -1 or -2 with FAILURE. The version limit is shown from both sides, 5.6.10
    // giving 0 and 5.6.14 giving 1. The Aurora row uses 5.6.10 as well, yet reaches the consumer
    // check and ends with Code 1, because its basedir lifts the limit.
    struct Case {
        const char* name;
        const char* version;
        std::vector<std::string> rules;
        const char* action;
        std::string reply;
        const char* status;
    } cases[] = {
        {"RDS", "8.0.28", {Rule("LIKE 'basedir'", "basedir", "/rdsdbbin/mysql-8.0.28/")}, "DetectMySQLPlatform",
         Reply(1, "Amazon RDS"), "SUCCESS"},
        {"upper-case RDS", "8.0.28", {Rule("LIKE 'basedir'", "basedir", "/RDSDBBIN/MYSQL-8.0/")},
         "DetectMySQLPlatform", Reply(1, "Amazon RDS"), "SUCCESS"},
        {"installed", "8.0.28", {plain}, "DetectMySQLPlatform", Reply(0, "Connection Successful"), "SUCCESS"},
        {"basedir refused", "8.0.28", {ErrorRule("basedir")}, "DetectMySQLPlatform", Reply(-1, ""), "FAILURE"},
        {"5.6.10", "5.6.10-log", {plain}, "CheckIsMySQL5614", Reply(0, ""), "SUCCESS"},
        {"5.6.14", "5.6.14-log", {plain}, "CheckIsMySQL5614", Reply(1, ""), "SUCCESS"},
        {"old version", "5.6.10-log", {plain, on, digestOn}, "CheckPerfSchemaEnabled",
         Reply(-2, "Performance Schema for Qorval works with MySQL v5.6.14 and above."), "FAILURE"},
        {"old Aurora goes on", "5.6.10-log", {Rule("LIKE 'basedir'", "basedir", "/RdsDbBin/Oscar"), on, digestOn},
         "CheckPerfSchemaEnabled", Reply(1, ""), "SUCCESS"},
        {"schema off", "8.0.28", {plain, Rule("LIKE 'performance_schema'", "performance_schema", "OFF")},
         "CheckPerfSchemaEnabled", Reply(-2, kAdvice), "FAILURE"},
        {"schema refused", "8.0.28", {plain, ErrorRule("LIKE 'performance_schema'")}, "CheckPerfSchemaEnabled",
         Reply(-2, "Cannot enable Performance Schema : command denied to user"), "FAILURE"},
        {"consumer off", "8.0.28", {plain, on, Rule("setup_consumers` WHERE NAME IN", "statements_digest", "NO")},
         "CheckPerfSchemaEnabled", Reply(0, kQuestion), "SUCCESS"},
        {"consumers refused", "8.0.28", {plain, on, ErrorRule("setup_consumers")}, "CheckPerfSchemaEnabled",
         Reply(-2, "Cannot enable Performance Schema : command denied to user"), "FAILURE"},
        {"enabling refused", "8.0.28", {ErrorRule("^UPDATE")}, "EnablePerfSchema",
         Reply(-1, "Cannot enable Performance Schema : command denied to user "), "FAILURE"},
        {"enabled", "8.0.28", {}, "EnablePerfSchema", Reply(1, ""), "SUCCESS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rules = "[";
        // Every rule may end in a comma because the general rule below closes the array, which
        // also keeps the JSON valid for a case without rules.
        for (const std::string& rule : c.rules) rules += rule + ",";
        // Answers the remaining SHOW statements with an empty result. It stands last so that a
        // case's own rules for SHOW statements come before it.
        rules += "{\"match\": \"^SHOW \", \"columns\": [\"Variable_name\", \"Value\"], \"rows\": []}]";
        const std::string record = dir.path + "/record";
        // All cases share this path, so what an earlier case left there must not be counted as
        // sent by this one. On the first round there is no file and the failed removal is
        // harmless.
        remove(record.c_str());
        qvtest::MysqlStub stub(c.version, "3.1", "ok",
                               {"--rules", dir.Write("rules.json", rules), "--record", record, "--record-queries"});
        ASSERT_TRUE(stub.Ready());
        const std::string reply = t.Admin(Servers(c.action, FormFor(stub.Port(), "monitor", "pw")));
        EXPECT_EQ(c.status, Status(reply));
        EXPECT_EQ(c.reply, Response(reply));
        // The reply cannot show which consumers were addressed, so for this action the recorded
        // statements are read as well.
        if (std::string(c.action) == "EnablePerfSchema") {
            const std::string sent = qvtest::ReadStubRecord(record);
            EXPECT_NE(std::string::npos, sent.find("WHERE NAME LIKE 'statements_digest'"));
            // Both sides are booleans. In "enabled" the reply equals Reply(1, "") and the history
            // consumer must appear in the record; in "enabling refused" the code is -1 and the
            // name must be absent.
            EXPECT_EQ(c.reply == Reply(1, ""), sent.find("'events_statements_history_long'") != std::string::npos)
                << "the second consumer follows only a successful first";
        }
    }
}

// The two causes of failure are kept apart by the port. The viewer's request goes to a running
// stub, so only the missing right can refuse it; the administrator's goes to a port where nothing
// listens, so only the connection can fail.
TEST(ConnectionMgrPerfSchema, RefusedWithoutTheEditRightOrAConnection) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    FixtureUser viewer{"viewer", QuickHash("pw")};
    viewer.allowedTags = "web";
    const std::string session = t.SignIn(viewer, "pw", "127.0.0.44");
    // Without a valid session the refusals below would say nothing about the edit right, so the
    // test stops here.
    ASSERT_FALSE(session.empty());
    qvtest::MysqlStub stub("8.0.28", "3.1", "ok");
    ASSERT_TRUE(stub.Ready());
    const int closed = qvtest::FreeLoopbackPort();
    auto form = [&](int port) {
        Fields f = FormFor(port, "monitor", "pw");
        f.push_back({"slowquerylogdestination", "FILE"});
        f.push_back({"generalquerylogdestination", "FILE"});
        return f;
    };
    for (const char* action :
         {"DetectMySQLPlatform", "CheckIsMySQL5614", "CheckPerfSchemaEnabled", "EnablePerfSchema",
          "FetchLogDetailsFromMySQL", "SaveLogDetailsInMySQL"}) {
        SCOPED_TRACE(action);
        const std::string refused = t.As(session, Servers(action, form(stub.Port())));
        EXPECT_EQ("FAILURE", Status(refused));
        EXPECT_NE(std::string::npos, Response(refused).find("You don't have sufficient permission")) << refused;
        const std::string failed = t.Admin(Servers(action, form(closed)));
        EXPECT_EQ("FAILURE", Status(failed));
        EXPECT_NE(std::string::npos, Response(failed).find("Failed to connect to MySQL: ")) << failed;
    }
    // The loop accepts the text anywhere in the reply; here the object around it is fixed too.
    // Position 0 means that the body starts with Code -1, and what follows the prefix is left open
    // because it is the client library's error text.
    const std::string failed = Response(t.Admin(Servers("EnablePerfSchema", FormFor(closed, "monitor", "pw"))));
    EXPECT_EQ(0u, failed.find("{\"Code\": -1, \"StatusMsg\": \"Failed to connect to MySQL: ")) << failed;
}

// The prefix selects a group of settings: "MARIADB_NOTLS" reads MARIADB_NOTLS_PORT,
// MARIADB_NOTLS_USER and MARIADB_NOTLS_PASSWORD. A setting that is missing comes back empty and
// atoi makes port 0 of it, so callers check an optional peer's port first.
void PeerParams(const char* prefix, qxMysqlParams& params) {
    params.SetHost("127.0.0.1");
    params.SetPort(atoi(qvtest::Peer(std::string(prefix) + "_PORT").c_str()));
    params.SetUser(qvtest::Peer(std::string(prefix) + "_USER").c_str());
    params.SetPassword(qvtest::Peer(std::string(prefix) + "_PASSWORD").c_str());
}

// The consumers are global to the server, so the steps build on each other: the digest consumer is
// switched off, the check asks its question, an account without the right fails to change it, the
// administrator's account succeeds, and the check is then satisfied.
TEST(ConnectionMgrPerfSchema, ConsumersOnMariaDB) {
    QV_REQUIRE_PEER("mariadb");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qxMysqlParams params;
    PeerParams("MARIADB", params);
    const Fields form = FormFor(params.GetPort(), params.GetUser(), params.GetPassword());
    auto run = [&](const char* action, const Fields& f) { return Response(t.Admin(Servers(action, f))); };
    EXPECT_EQ(Reply(0, "Connection Successful"), run("DetectMySQLPlatform", form));
    EXPECT_EQ(Reply(1, ""), run("CheckIsMySQL5614", form));
    const std::string wrong = run("CheckIsMySQL5614", FormFor(params.GetPort(), params.GetUser(), "wrong"));
    EXPECT_EQ(0u, wrong.find("{\"Code\": -1, \"StatusMsg\": \"Failed to connect to MySQL: Access denied")) << wrong;

    // This instance is optional, and without it only this block is left out. It has
    // performance_schema off, so the answer is the advice with -2 and the consumers are not asked
    // about.
    if (!qvtest::Peer("MARIADB_NOTLS_PORT").empty()) {
        qxMysqlParams off;
        PeerParams("MARIADB_NOTLS", off);
        EXPECT_EQ(Reply(-2, kAdvice),
                  run("CheckPerfSchemaEnabled", FormFor(off.GetPort(), off.GetUser(), off.GetPassword())));
    }

    // The browser test of the consent dialog switches the same consumers.
    qvtest::PeerFileLock consumers(qvtest::MariaDbConsumersLockFile());
    // The lock object lives until the end of the test, so the UPDATE that puts the history
    // consumer back still runs under it.
    ASSERT_TRUE(consumers.Held());
    qxMysql root(nullptr, "perfschema", 0);
    ASSERT_EQ(1, root.Connect(params)) << root.GetErrorText();
    // Reads the state over a connection of the test's own, independent of what the connection
    // manager reports. A failed query, a missing row or a NULL gives an empty string, which
    // matches neither YES nor NO. FreeResult runs on each path, so the next statement starts
    // without an old result.
    auto consumer = [&](const char* name) {
        std::string value;
        const std::string sql =
            std::string("SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = '") + name + "'";
        if (root.Query(sql.c_str()) && root.StoreResult() && root.FetchRow() && root.GetValue(0))
            value = root.GetValue(0);
        root.FreeResult();
        return value;
    };
    // Remembered because EnablePerfSchema switches this consumer on further down; the last
    // statement of the test writes the value back.
    const std::string historyBefore = consumer("events_statements_history_long");
    ASSERT_EQ(1, root.Query("UPDATE performance_schema.setup_consumers SET ENABLED='NO' WHERE NAME = "
                            "'statements_digest'"));
    EXPECT_EQ(Reply(0, kQuestion), run("CheckPerfSchemaEnabled", form));

    // An account that may read but not change the consumers.
    const std::string user = qvtest::UniqueName("qv_pfs").substr(0, 32);
    const std::string account = "'" + user + "'@'%'";
    ASSERT_EQ(1, root.Query(("CREATE USER " + account + " IDENTIFIED BY 'Pfs-pw-1'").c_str())) << root.GetErrorText();
    EXPECT_EQ(1, root.Query(("GRANT SELECT ON performance_schema.* TO " + account).c_str()));
    const std::string denied = run("EnablePerfSchema", FormFor(params.GetPort(), user, "Pfs-pw-1"));
    EXPECT_EQ(0u, denied.find("{\"Code\": -1, \"StatusMsg\": \"Cannot enable Performance Schema : ")) << denied;
    EXPECT_NE(std::string::npos, denied.find("denied")) << denied;
    // The pattern is a blank, a quote and a brace, three characters in all. In a reply of 100
    // characters it has to be found at 97, which is the very end.
    EXPECT_EQ(denied.size() - 3, denied.rfind(" \"}")) << "the trailing blank is kept";
    EXPECT_EQ("NO", consumer("statements_digest"));
    // The checks since CREATE USER are EXPECTs, which do not leave the function, so the account is
    // dropped even when one of them fails.
    root.Query(("DROP USER " + account).c_str());

    EXPECT_EQ(Reply(1, ""), run("EnablePerfSchema", form));
    EXPECT_EQ("YES", consumer("statements_digest"));
    EXPECT_EQ("YES", consumer("events_statements_history_long"));
    EXPECT_EQ(Reply(1, ""), run("CheckPerfSchemaEnabled", form));
    root.Query(("UPDATE performance_schema.setup_consumers SET ENABLED='" + historyBefore +
                "' WHERE NAME = 'events_statements_history_long'")
                   .c_str());
}

}  // namespace

namespace {

// Choosing the Performance Schema sniffer for a server whose performance_schema is off is refused
// with the reason, on add and on edit; the process-list sniffer, a sniffer left off and a server
// with it on are saved; an edit that keeps the mode chosen before is not asked again.
TEST(ConnectionMgrPerfSchema, ThePerformanceSchemaSnifferIsRefusedWhereItIsOff) {
    QV_REQUIRE_PEER("mariadb");
    if (qvtest::Peer("MARIADB_REPLICA_PORT").empty()) GTEST_SKIP() << "no replica MariaDB";
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Collection collection;
    qxMysqlParams off, on;
    PeerParams("MARIADB_REPLICA", off);  // performance_schema=0
    PeerParams("MARIADB", on);
    // Create and Edit answer with a plain JSON string, not with the Code object that Reply builds,
    // hence the quotes around the advice. outcome joins status and body with a bar so that one
    // comparison covers both.
    const std::string refused = std::string("FAILURE|\"") + kAdvice + "\"";
    auto form = [](const std::string& name, const qxMysqlParams& p, const char* sniffer, const char* mode) {
        Fields f = FormFor(p.GetPort(), p.GetUser(), p.GetPassword());
        Set(f, "name", name);
        Set(f, "sniffer", sniffer);
        Set(f, "sniffmode", mode);
        Set(f, "sniffing_time", "1");
        return f;
    };
    auto outcome = [&](const char* action, const Fields& f) {
        const std::string reply = t.Admin(Servers(action, f));
        return Status(reply) + "|" + Response(reply);
    };
    auto quoted = [](const std::string& text) { return "SUCCESS|\"" + text + "\""; };
    // The rows run in order and depend on each other. pfs-off exists only since the second row
    // saved it with the process list. The fourth row stores mode 2 with the sniffer off, and the
    // fifth shows that switching it on is checked although the mode does not change. pfs-on is
    // edited with mode and sniffer as they were.
    const struct {
        const char* what;
        const char* action;
        std::string name;
        const qxMysqlParams* server;
        const char* sniffer;
        const char* mode;  // 2 Performance Schema, 1 process list
        std::string expected;
    } cases[] = {
        {"add, off", "Create", "pfs-off", &off, "1", "2", refused},
        {"add, process list", "Create", "pfs-off", &off, "1", "1", quoted("Connection pfs-off creation successful")},
        {"edit to Performance Schema", "Edit", "pfs-off", &off, "1", "2", refused},
        {"edit, sniffer off", "Edit", "pfs-off", &off, "0", "2", quoted("Connection pfs-off was successfully edited")},
        {"switched on again", "Edit", "pfs-off", &off, "1", "2", refused},
        {"add, on", "Create", "pfs-on", &on, "1", "2", quoted("Connection pfs-on creation successful")},
        {"edit keeping it", "Edit", "pfs-on", &on, "1", "2", quoted("Connection pfs-on was successfully edited")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fields f = form(c.name, *c.server, c.sniffer, c.mode);
        // The old name equals the new one, so the edit finds its record and is not a rename.
        if (std::string(c.action) == "Edit") Set(f, "name_old", c.name);
        EXPECT_EQ(c.expected, outcome(c.action, f));
    }
    ConnectionDetails stored;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("pfs-off", stored));
    // These are the values of the fourth row, the last edit of pfs-off that was saved: sniffer 0
    // and mode 2. The field holds the mode number, not a yes or no. The refused fifth row had
    // asked for sniffer 1.
    EXPECT_EQ(0, stored.sniffer.sniffer_status);
    EXPECT_EQ(2, stored.sniffer.sniffer_is_processlist) << "the refused edits changed nothing";
}

}  // namespace
