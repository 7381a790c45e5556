// The query-log settings of the server form: read from and written to a monitored server, on the
// MySQL-protocol stub (canned variables, every statement recorded) and on the loopback MariaDB
// without TLS (a server of its own, so the other tests' logs are not disturbed).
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
using Vars = std::vector<std::pair<std::string, std::string>>;

// Rules that answer "SHOW [GLOBAL] VARIABLES LIKE '<name>'" with the value, plus extra rules.
std::string VariableRules(const Vars& vars, const std::string& extra = "") {
    // The result is a JSON array. Each rule ends with a comma, and the final catch-all closes the
    // list without one, so it stays valid even with no variables and no extra. Names and values go
    // in unescaped, so a caller must not pass quotes or backslashes that JSON would misread.
    std::string out = "[";
    // The closing quote is part of the match text. Without it the rule for slow_query_log would
    // also match a read of slow_query_log_file and answer with ON instead of the path.
    for (const auto& v : vars)
        out += "{\"match\": \"VARIABLES LIKE '" + v.first + "'\", \"columns\": [\"Variable_name\", \"Value\"], " +
               "\"rows\": [[\"" + v.first + "\", \"" + v.second + "\"]]},\n";
    // Extra rules go in front of the catch-all, which matches any statement starting with SHOW. An
    // extra rule that makes one SHOW fail has to be found before it.
    out += extra.empty() ? "" : extra + ",\n";
    return out + "{\"match\": \"^SHOW \", \"columns\": [\"Variable_name\", \"Value\"], \"rows\": []}]";
}

// The web tag is the same one the editor and viewer accounts in SaveRefusals are allowed, so those
// accounts differ there by permission and not by tag.
Fields StubForm(int port) {
    return {{"name", "stub"},           {"host", "127.0.0.1"},        {"port", std::to_string(port)},
            {"username", "monitor"},    {"password", "pw"},          {"sql_password_unmasked", "1"},
            {"ismysqlpwdchanged", "1"}, {"connection_type", "0"},    {"mysql_connect_timeout", "5"},
            {"tags", "web"}};
}

// The statements the stub received, one a line, without the logins.
std::string Statements(const std::string& record) {
    // Only statements that start with SET and a space, in capitals, are kept. The SHOW reads that
    // are also recorded drop out, so an empty result means that nothing was changed on the server.
    std::string out;
    size_t at = 0;
    // Each search resumes at the end of the previous line, so a second "query " inside a statement
    // is not taken for a new record. If the last line has no newline, end is npos: substr takes
    // the rest and the next find ends the loop.
    while ((at = record.find("query ", at)) != std::string::npos) {
        const size_t end = record.find('\n', at);
        // The 6 is the length of "query " with its space, so the line holds the bare statement.
        const std::string line = record.substr(at + 6, end - at - 6);
        if (line.compare(0, 4, "SET ") == 0) out += line + "\n";
        at = end;
    }
    return out;
}

// The fetch test changes log_output and long_query_time by position, as entries 0 and 6, so keep
// the order. The slow log path is relative and the general one absolute, to cover both ways of
// reporting a path, and the lower-case "on" checks that the switch is read whatever its case.
const Vars kServer = {{"log_output", "FILE"},
                      {"slow_query_log_file", "slow.log"},
                      {"general_log_file", "/var/log/mysql/general.log"},
                      {"datadir", "/var/lib/mysql/"},
                      {"slow_query_log", "ON"},
                      {"general_log", "OFF"},
                      {"long_query_time", "2.500000"},
                      {"log_queries_not_using_indexes", "on"}};

// Each case runs its own stub with a changed copy of kServer and compares the whole reply, so
// field order and spacing count too. In the first case slow.log gets the datadir in front and
// becomes /var/lib/mysql/slow.log, the absolute general path stays as it is, and 2.500000 is
// shortened to 2.5.
TEST(ConnectionMgrQueryLog, FetchAnswersTheSettingsWithAbsolutePaths) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir("qv-querylog");
    struct Case {
        const char* logOutput;
        const char* seconds;
        const char* expected;
    } cases[] = {
        {"FILE", "2.500000",
         "[{\"IsMySQL516\":\"1\", \"SlowQueryLogStatus\":\"1\", \"SlowQueryLogDestination\":\"FILE\", "
         "\"SlowQueryLogFile\":\"/var/lib/mysql/slow.log\", \"SlowQueryLogQueryTime\":\"2.5\", "
         "\"SlowQueryLogQueriesNotUsingIndexes\":\"1\", \"GeneralQueryLogStatus\":\"0\", "
         "\"GeneralQueryLogDestination\":\"FILE\", \"GeneralQueryLogFile\":\"/var/log/mysql/general.log\"}]"},
        // Only an output that begins with FILE has files to read.
        {"TABLE", "10.000000",
         "[{\"IsMySQL516\":\"1\", \"SlowQueryLogStatus\":\"1\", \"SlowQueryLogDestination\":\"TABLE\", "
         "\"SlowQueryLogFile\":\"\", \"SlowQueryLogQueryTime\":\"10\", \"SlowQueryLogQueriesNotUsingIndexes\":\"1\", "
         "\"GeneralQueryLogStatus\":\"0\", \"GeneralQueryLogDestination\":\"TABLE\", \"GeneralQueryLogFile\":\"\"}]"},
        {"TABLE,FILE", "0.000000",
         "[{\"IsMySQL516\":\"1\", \"SlowQueryLogStatus\":\"1\", \"SlowQueryLogDestination\":\"TABLE,FILE\", "
         "\"SlowQueryLogFile\":\"\", \"SlowQueryLogQueryTime\":\"0\", \"SlowQueryLogQueriesNotUsingIndexes\":\"1\", "
         "\"GeneralQueryLogStatus\":\"0\", \"GeneralQueryLogDestination\":\"TABLE,FILE\", "
         "\"GeneralQueryLogFile\":\"\"}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logOutput);
        Vars vars = kServer;
        vars[0].second = c.logOutput;
        vars[6].second = c.seconds;
        // The rules file is rewritten in every round, so it has to be written before the stub that
        // is given its path is started.
        const std::string rules = dir.Write("rules.json", VariableRules(vars));
        qvtest::MysqlStub stub("10.11.6-MariaDB", "3.1", "ok", {"--rules", rules});
        ASSERT_TRUE(stub.Ready());
        const std::string reply = t.Admin(Servers("FetchLogDetailsFromMySQL", StubForm(stub.Port())));
        EXPECT_EQ("SUCCESS", Status(reply));
        EXPECT_EQ(c.expected, Response(reply));
    }

    // A failed read and an unreachable server are failures with a message.
    const std::string rules = dir.Write("rules.json", VariableRules({}, "{\"match\": \"long_query_time\", "
                                                                         "\"error\": [1227, \"denied\"]}"));
    // With no variables listed, other SHOW statements get the empty catch-all answer and only the
    // read of long_query_time returns an error. That single error is enough to turn the whole
    // reply into a failure.
    qvtest::MysqlStub broken("10.11.6-MariaDB", "3.1", "ok", {"--rules", rules});
    ASSERT_TRUE(broken.Ready());
    const std::string failed = t.Admin(Servers("FetchLogDetailsFromMySQL", StubForm(broken.Port())));
    EXPECT_EQ("FAILURE", Status(failed));
    EXPECT_EQ("\"Unable to read the query-log settings of the server.\"", Response(failed));
    // The port is a free one with no stub started on it, so the connection itself fails before any
    // variable can be read.
    Fields closed = StubForm(qvtest::FreeLoopbackPort());
    const std::string refused = t.Admin(Servers("FetchLogDetailsFromMySQL", closed));
    EXPECT_EQ("FAILURE", Status(refused));
    // Only the start of the message is compared, including the opening quote of the JSON string,
    // because the rest is the reason for the failed connection and can vary. Position 0 means the
    // reply begins with it.
    EXPECT_EQ(0u, Response(refused).find("\"Failed to connect to MySQL: ")) << refused;
}

// The merged value is a set in a fixed order: FILE comes before TABLE, duplicates fold into one,
// case and blanks are evened out, and NONE survives only when nothing else is named. So "TABLE,
// FILE" with "NONE" gives "FILE,TABLE". An empty text, an empty list item or an unknown word on
// either side refuses the pair.
TEST(ConnectionMgrQueryLog, LogOutputsAndSecondsAreCheckedAndMerged) {
    struct Case {
        const char* slow;
        const char* general;
        const char* merged;  // null: refused
    } cases[] = {
        {"FILE", "TABLE", "FILE,TABLE"},  {"file", "file", "FILE"},        {"TABLE, FILE", "NONE", "FILE,TABLE"},
        {"NONE", "NONE", "NONE"},         {"NONE", "TABLE", "TABLE"},      {"FILE", "", nullptr},
        {"FILE';DROP", "FILE", nullptr},  {"FILE,,TABLE", "FILE", nullptr}, {"TABLE", "FILES", nullptr},
    };
    for (const Case& c : cases) {
        std::string merged;
        // Both sides are booleans: a null expectation stands for a return value other than 1.
        EXPECT_EQ(c.merged != nullptr, ConnectionMgr::MergeLogOutputs(c.slow, c.general, merged) == 1)
            << c.slow << " / " << c.general;
        // The output is checked only for accepted input. This also keeps a null pointer from being
        // compared with a std::string.
        if (c.merged) {
            EXPECT_EQ(c.merged, merged) << c.slow << " / " << c.general;
        }
    }
    // Accepted text is reduced to its shortest form: outer blanks, leading zeros and trailing
    // decimal zeros go, so "007" becomes "7" and "10.000000" becomes "10", while the zero of "10"
    // stays. Signs, exponents, a dot without digits on both sides, and anything after the number
    // are refused, which matters because the value is sent to the server without quotes.
    struct Seconds {
        const char* text;
        const char* normalised;  // null: refused
    } seconds[] = {{"2.500000", "2.5"}, {"10.000000", "10"}, {"0.5", "0.5"}, {"007", "7"}, {"0", "0"},
                   {" 3 ", "3"},        {"-1", nullptr},     {"1e3", nullptr}, {"1.", nullptr}, {".5", nullptr},
                   {"1;SET", nullptr},  {"", nullptr}};
    for (const Seconds& s : seconds) {
        std::string out;
        EXPECT_EQ(s.normalised != nullptr, ConnectionMgr::NormaliseSeconds(s.text, out) == 1) << s.text;
        if (s.normalised) {
            EXPECT_EQ(s.normalised, out) << s.text;
        }
    }
}

// The two destinations differ on purpose, so a save has to merge them into FILE,TABLE. As the
// general log goes to TABLE, its path is in the form but should not lead to a statement.
Fields SaveForm(int port) {
    Fields form = StubForm(port);
    for (auto field : Fields{{"slowquerylogdestination", "FILE"},
                             {"logstatus", "1"},
                             {"slowquerylogpath", "/var/lib/mysql/slow.log"},
                             {"longquerytime", "0.5"},
                             {"logqueriesnotusingindexes", "0"},
                             {"generalquerylogdestination", "TABLE"},
                             {"generalquerylogstatus", "0"},
                             {"generalquerylogpath", "/var/lib/mysql/general.log"}})
        form.push_back(field);
    return form;
}

// Each case states its changes to SaveForm and the exact statements expected, in order. An empty
// switch, a time of 0 or empty, and the path of a log that does not go to FILE each leave out
// their statement. The two refused cases expect no SET at all, so the form has to be checked
// before the first change is sent.
TEST(ConnectionMgrQueryLog, SaveSendsOneLogOutputAndOnlyTheNeededStatements) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir("qv-querylog");
    const std::string rules = dir.Write("rules.json", VariableRules(kServer));
    struct Case {
        const char* name;
        Fields changes;
        const char* status;
        const char* reply;
        const char* statements;
    } cases[] = {
        {"all steps", {}, "SUCCESS", "\"Log details saved in MySQL successfully\"",
         "SET GLOBAL log_output = 'FILE,TABLE';\n"
         "SET GLOBAL slow_query_log = 'ON';\n"
         "SET GLOBAL slow_query_log_file = '/var/lib/mysql/slow.log';\n"
         "SET GLOBAL long_query_time = 0.5;\n"
         "SET GLOBAL log_queries_not_using_indexes = 'OFF';\n"
         "SET GLOBAL general_log = 'OFF';\n"},
        {"no time, no slow file, no switches",
         {{"longquerytime", "0"},
          {"slowquerylogdestination", "TABLE"},
          {"generalquerylogdestination", "file"},
          {"logstatus", ""},
          {"generalquerylogstatus", ""},
          {"logqueriesnotusingindexes", "on"}},
         "SUCCESS", "\"Log details saved in MySQL successfully\"",
         "SET GLOBAL log_output = 'FILE,TABLE';\n"
         "SET GLOBAL log_queries_not_using_indexes = 'ON';\n"
         "SET GLOBAL general_log_file = '/var/lib/mysql/general.log';\n"},
        {"a quote in a path stays in the value",
         {{"slowquerylogpath", "/tmp/it's\\here.log"}, {"longquerytime", ""}}, "SUCCESS",
         "\"Log details saved in MySQL successfully\"",
         "SET GLOBAL log_output = 'FILE,TABLE';\n"
         "SET GLOBAL slow_query_log = 'ON';\n"
         "SET GLOBAL slow_query_log_file = '/tmp/it\\'s\\\\here.log';\n"
         "SET GLOBAL log_queries_not_using_indexes = 'OFF';\n"
         "SET GLOBAL general_log = 'OFF';\n"},
        {"a destination outside the list", {{"slowquerylogdestination", "FILE'; SET GLOBAL x=1; --"}}, "FAILURE",
         "\"Log destination must be FILE, TABLE, NONE or a comma-separated list of them.\"", ""},
        {"a time that is no number", {{"longquerytime", "1; SET GLOBAL x=1"}}, "FAILURE",
         "\"Long query time must be a number of seconds.\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string record = dir.path + "/record";
        // The record path is shared by all cases, so the old file is removed to keep statements of
        // an earlier round out of this comparison. On the first round there is nothing to remove,
        // and the result is ignored.
        remove(record.c_str());
        qvtest::MysqlStub stub("10.11.6-MariaDB", "3.1", "ok", {"--rules", rules, "--record", record, "--record-queries"});
        ASSERT_TRUE(stub.Ready());
        Fields form = SaveForm(stub.Port());
        // The changes replace fields that SaveForm has already filled in; a case without changes
        // sends the form as it is.
        for (const auto& change : c.changes) Set(form, change.first, change.second);
        const std::string reply = t.Admin(Servers("SaveLogDetailsInMySQL", form));
        EXPECT_EQ(c.status, Status(reply));
        EXPECT_EQ(c.reply, Response(reply));
        EXPECT_EQ(c.statements, Statements(qvtest::ReadStubRecord(record)));
    }
}

TEST(ConnectionMgrQueryLog, SaveRefusals) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir("qv-querylog");
    const std::string record = dir.path + "/record";

    // A server before 5.1.6 gets no statement.
    {
        const std::string rules = dir.Write("rules.json", VariableRules(kServer));
        // The version 5.0.96 lies below the 5.1.6 limit. The stub still has the full set of
        // variables, so the refusal comes from the version and not from a failed read.
        qvtest::MysqlStub old("5.0.96-log", "3.1", "ok", {"--rules", rules, "--record", record, "--record-queries"});
        ASSERT_TRUE(old.Ready());
        const std::string reply = t.Admin(Servers("SaveLogDetailsInMySQL", SaveForm(old.Port())));
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ("\"Query-log settings can be changed only on MySQL 5.1.6 and later.\"", Response(reply));
        EXPECT_EQ("", Statements(qvtest::ReadStubRecord(record)));
    }
    // A failed statement stops the run; the reply says which variable and why, in the server's
    // words and, for a missing privilege, ours.
    const struct {
        // The match text decides which step fails. The " =" after slow_query_log is needed, since
        // the bare name would also match the statement for slow_query_log_file.
        const char* match;
        const char* error;
        const char* reply;
    } failures[] = {
        {"SET GLOBAL slow_query_log_file", "[1231, \"Variable can't be set\"]",
         "\"The server refused the path of slow_query_log_file: Variable can't be set (1231). Please check that the "
         "path is valid and writable by the server.\""},
        {"SET GLOBAL log_output", "[1227, \"Access denied; you need (at least one of) the SUPER privilege(s)\"]",
         "\"The monitoring account may not set log_output: it needs SUPER (MySQL 8: SUPER or SYSTEM_VARIABLES_ADMIN). "
         "The server said: Access denied; you need (at least one of) the SUPER privilege(s) (1227)\""},
        {"SET GLOBAL slow_query_log =", "[1231, \"Variable 'slow_query_log' can't be set to the value of 'X'\"]",
         "\"The server refused slow_query_log: Variable 'slow_query_log' can't be set to the value of 'X' (1231)\""},
    };
    // A save sends log_output, slow_query_log, slow_query_log_file and then long_query_time. Each
    // failure hits one of the first three, so a recorded SET of long_query_time would show that
    // the run went on after the error.
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.match);
        remove(record.c_str());
        // The failing rule can follow the variable rules because those match only VARIABLES LIKE
        // reads and leave the SET statements to it.
        const std::string rules = dir.Write(
            "rules.json", VariableRules(kServer, std::string("{\"match\": \"") + failure.match + "\", \"error\": " +
                                                     failure.error + "}"));
        qvtest::MysqlStub stub("10.11.6-MariaDB", "3.1", "ok", {"--rules", rules, "--record", record, "--record-queries"});
        ASSERT_TRUE(stub.Ready());
        const std::string reply = t.Admin(Servers("SaveLogDetailsInMySQL", SaveForm(stub.Port())));
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ(failure.reply, Response(reply));
        EXPECT_EQ(std::string::npos, Statements(qvtest::ReadStubRecord(record)).find("long_query_time"));
    }
    // An editor without the administrator's mask may post back the paths the server uses
    // (absolute or as reported) but not move them; without mask 1 nothing is done at all.
    FixtureUser editor{"editor", QuickHash("pw")};
    // The editor gets mask 1 and nothing more; the viewer below keeps the default permissions.
    editor.permissions = 1;
    editor.allowedTags = "web";
    FixtureUser viewer{"viewer", QuickHash("pw")};
    viewer.allowedTags = "web";
    const std::string editorSession = t.SignIn(editor, "pw", "127.0.0.42");
    const std::string viewerSession = t.SignIn(viewer, "pw", "127.0.0.43");
    ASSERT_FALSE(editorSession.empty());
    ASSERT_FALSE(viewerSession.empty());
    const std::string rules = dir.Write("rules.json", VariableRules(kServer));
    // The sessions are held by pointer, so the two strings above must outlive this table. The
    // paths are, in order, the server's slow.log with its datadir in front, the same file as
    // reported, a different file, and the editor's valid path sent by the viewer.
    struct Case {
        const std::string* session;
        const char* slowPath;
        const char* status;
        bool statements;
    } cases[] = {
        {&editorSession, "/var/lib/mysql/slow.log", "SUCCESS", true},
        {&editorSession, "slow.log", "SUCCESS", true},
        {&editorSession, "/etc/cron.d/x", "FAILURE", false},
        {&viewerSession, "/var/lib/mysql/slow.log", "FAILURE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slowPath);
        remove(record.c_str());
        qvtest::MysqlStub stub("10.11.6-MariaDB", "3.1", "ok", {"--rules", rules, "--record", record, "--record-queries"});
        ASSERT_TRUE(stub.Ready());
        Fields form = SaveForm(stub.Port());
        Set(form, "slowquerylogpath", c.slowPath);
        // With both logs going to FILE, both paths count. The general path in SaveForm is not the
        // one kServer reports, so it is replaced by the reported one, and only the slow path and
        // the account decide the outcome.
        Set(form, "generalquerylogdestination", "FILE");
        Set(form, "generalquerylogpath", "/var/log/mysql/general.log");
        const std::string reply = t.As(*c.session, Servers("SaveLogDetailsInMySQL", form));
        EXPECT_EQ(c.status, Status(reply)) << reply;
        // This compares whether any SET arrived, not which ones. A refused request must leave the
        // server untouched, not merely answer with a failure.
        EXPECT_EQ(c.statements, !Statements(qvtest::ReadStubRecord(record)).empty());
    }
}

// The real server: a relative log file is answered with the data directory in front, and the
// saved settings are what the server then shows.
TEST(ConnectionMgrQueryLog, FetchAndSaveOnMariaDB) {
    QV_REQUIRE_PEER("mariadb");
    if (qvtest::Peer("MARIADB_NOTLS_PORT").empty()) GTEST_SKIP() << "no MariaDB without TLS";
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qxMysqlParams params;
    params.SetHost("127.0.0.1");
    params.SetPort(atoi(qvtest::Peer("MARIADB_NOTLS_PORT").c_str()));
    params.SetUser(qvtest::Peer("MARIADB_NOTLS_USER").c_str());
    params.SetPassword(qvtest::Peer("MARIADB_NOTLS_PASSWORD").c_str());
    qxMysql root(nullptr, "querylog", 0);
    ASSERT_EQ(1, root.Connect(params)) << root.GetErrorText();
    // Reads one variable over the test's own connection, so checks do not depend on the code under
    // test. The value is in column 1, after the name. The result is freed on every path before the
    // next query, and a failed query or an unknown name gives an empty string.
    auto global = [&](const char* name) {
        std::string value;
        if (root.Query((std::string("SHOW GLOBAL VARIABLES LIKE '") + name + "'").c_str()) && root.StoreResult() &&
            root.FetchRow() && root.GetValue(1))
            value = root.GetValue(1);
        root.FreeResult();
        return value;
    };
    // The order matters further down: entry 3, long_query_time, is restored without quotes, and
    // entry 5, general_log_file, is compared after the save.
    const char* const kNames[] = {"log_output",         "slow_query_log", "slow_query_log_file",
                                  "long_query_time",    "general_log",    "general_log_file",
                                  "log_queries_not_using_indexes"};
    std::vector<std::string> before;
    // The values are taken before the first SET, so that the loop at the end can put the server
    // back as it was.
    for (const char* name : kNames) before.push_back(global(name));
    const std::string dataDir = global("datadir");
    ASSERT_FALSE(dataDir.empty());

    Fields form = StubForm(params.GetPort());
    // The form logs in with the same account as the test's connection, because saving needs the
    // right to set global variables.
    Set(form, "username", params.GetUser());
    Set(form, "password", params.GetPassword());
    ASSERT_EQ(1, root.Query("SET GLOBAL log_output = 'FILE'"));
    // A bare file name makes the server report a relative path, which the fetch must answer with
    // the data directory in front.
    ASSERT_EQ(1, root.Query("SET GLOBAL slow_query_log_file = 'slow-t.log'"));
    const std::string fetched = Response(t.Admin(Servers("FetchLogDetailsFromMySQL", form)));
    EXPECT_NE(std::string::npos, fetched.find("\"SlowQueryLogFile\":\"" + dataDir + "slow-t.log\"")) << fetched;
    // The comparison stops before the status value, because whether the slow log is on depends on
    // how this server was started.
    EXPECT_EQ(0u, fetched.find("[{\"IsMySQL516\":\"1\", \"SlowQueryLogStatus\":\"")) << fetched;

    Fields save = form;
    for (auto field : Fields{{"slowquerylogdestination", "FILE"},
                             {"logstatus", "1"},
                             {"slowquerylogpath", dataDir + "slow-h6.log"},
                             {"longquerytime", "0.5"},
                             {"logqueriesnotusingindexes", "1"},
                             {"generalquerylogdestination", "TABLE"},
                             {"generalquerylogstatus", "1"},
                             {"generalquerylogpath", dataDir + "general-h6.log"}})
        save.push_back(field);
    const std::string saved = t.Admin(Servers("SaveLogDetailsInMySQL", save));
    EXPECT_EQ("\"Log details saved in MySQL successfully\"", Response(saved)) << saved;
    EXPECT_EQ("FILE,TABLE", global("log_output"));
    EXPECT_EQ("ON", global("slow_query_log"));
    EXPECT_EQ(dataDir + "slow-h6.log", global("slow_query_log_file"));
    // Compared as a number, since the server shows the time with padded decimals, such as
    // 0.500000.
    EXPECT_EQ(0.5, atof(global("long_query_time").c_str()));
    EXPECT_EQ("ON", global("log_queries_not_using_indexes"));
    EXPECT_EQ("ON", global("general_log"));
    EXPECT_EQ(before[5], global("general_log_file")) << "a TABLE destination leaves the general file";

    for (size_t i = 0; i < before.size(); ++i) {
        std::string sql = std::string("SET GLOBAL ") + kNames[i] + " = ";
        // Escaping can double every byte and adds a terminator, hence twice the size plus one. The
        // resize then cuts the buffer to the length the call returns.
        std::string escaped(before[i].size() * 2 + 1, '\0');
        escaped.resize(mysql_real_escape_string(root.GetHandle(), &escaped[0], before[i].c_str(), before[i].size()));
        // long_query_time takes a number and would be refused as a quoted string; the other values
        // are sent as quoted, escaped text.
        sql += i == 3 ? before[i] : "'" + escaped + "'";
        EXPECT_EQ(1, root.Query(sql.c_str())) << sql << ": " << root.GetErrorText();
    }
}

}  // namespace
