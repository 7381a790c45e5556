// The audit-log page over HTTP: a signed-in administrator (and users with fewer rights) asks the
// dispatcher for the rows of an audit file, the progress, a stop and the CSV export. The plugin
// comes from the monitored server: the shared MariaDB peer runs SERVER_AUDIT, the MySQL-protocol
// stub answers the plugin query as the test says. The audit files are written by the tests.
#include "querylog/showauditlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "tests/common/csvtest.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/ports.h"
#include "tests/common/scopedenv.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/querylog/audittest_util.h"
#include "tests/web/user_test_util.h"

namespace {

using namespace usertest;

const int64_t kMarch1 = 1551435072;  // 2019-03-01 10:11:12 UTC

// A server_audit line at t (local time, which the fixture makes UTC).
std::string MariaLine(int64_t t, const std::string& rest) { return audittest::Stamp(t) + "," + rest + "\n"; }

std::string Page(const std::string& action, Fields fields = {}) {
    return ActionForm("ShowAuditLog", action, std::move(fields));
}

class AuditPage : public ::testing::Test {
protected:
    void SetUp() override {
        m_tz.Set("TZ", "UTC");
        tzset();
        ASSERT_FALSE(t.admin.empty());
    }
    void TearDown() override {
        m_tz.Restore();
        tzset();
    }
    // A listed server reading the local audit file path (mode 1), on the MariaDB peer unless a
    // port is given.
    void AddServer(const char* name, const std::string& path, int port = 0, int status = 1, const char* tags = "") {
        ConnectionDetails r;
        r.name.SetAs(name);
        r.tags.SetAs(tags);
        r.SetSetting(2, "127.0.0.1");
        r.SetSetting(8, std::to_string(port ? port : std::stoi(qvtest::Peer("MARIADB_PORT"))).c_str());
        r.SetSetting(6, port ? "stub" : qvtest::Peer("MARIADB_USER").c_str());
        r.SetSetting(7, port ? "stub" : qvtest::Peer("MARIADB_PASSWORD").c_str());
        r.auditlog_status = status;
        r.auditfileread_directorsftp = 1;
        r.audit_logpath.SetAs(path.c_str());
        ASSERT_EQ(1, g_ConfigMgr->Add(r)) << name;
    }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = m_dir.path + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The whole reply (head and body) of an action.
    std::string Raw(const std::string& session, const std::string& form) {
        return t.env.Post(form, "Cookie: " + session + "\r\n");
    }
    std::string Parse(const std::string& session, const char* server, const char* task, Fields frame = {{"_isAll", "1"}}) {
        frame.insert(frame.begin(), {{"_servername", server}, {"_sessionid", task}});
        return t.As(session, Page("ParseAuditLog", frame));
    }

    qvtest::ScopedEnv m_tz;
    AdminEnv t;
    qvtest::TempDir m_dir{"qv_auditpage"};
};

TEST_F(AuditPage, MariaDBRowsStatusAndExport) {
    QV_REQUIRE_PEER("mariadb");
    const std::string path =
        Write("server_audit.log",
              MariaLine(kMarch1, "dbhost,root,localhost,12,345,QUERY,test,'SELECT \\'a,b\\', \"c\\'d\" FROM t',0") +
                  MariaLine(kMarch1 + 1, "dbhost,app,10.0.0.9,13,0,CONNECT,zoo,,1045") +
                  MariaLine(kMarch1 + 2, "dbhost,app,10.0.0.9,14,7,QUERY,,'SELECT \"<b>\"',0"));
    AddServer("db1", path);

    const std::string raw = Raw(t.admin, Page("ParseAuditLog", {{"_servername", "db1"}, {"_sessionid", "job1"},
                                                                {"_isAll", "1"}}));
    EXPECT_NE(std::string::npos, raw.find("Content-Type: application/json; charset=utf-8\r\n")) << raw;
    const std::string envelope = Body(raw);
    EXPECT_EQ("SUCCESS", Status(envelope)) << envelope;
    // The stored object is the statement the plugin's escapes stand for; the reply escapes it once.
    EXPECT_EQ("{\"ismariadb\":\"1\", \"data\":["
              "{\"TS\": \"1551435072\", \"shost\": \"dbhost\", \"uname\": \"root\", \"host\": \"localhost\", "
              "\"conndet\": \"12,345\", \"operation\": \"QUERY\", \"schema_name\": \"test\", "
              "\"object\": \"SELECT 'a,b', \\\"c'd\\\" FROM t\", \"retcode\": \"0\"},"
              "{\"TS\": \"1551435073\", \"shost\": \"dbhost\", \"uname\": \"app\", \"host\": \"10.0.0.9\", "
              "\"conndet\": \"13,0\", \"operation\": \"CONNECT\", \"schema_name\": \"zoo\", \"object\": \"\", "
              "\"retcode\": \"1045\"},"
              "{\"TS\": \"1551435074\", \"shost\": \"dbhost\", \"uname\": \"app\", \"host\": \"10.0.0.9\", "
              "\"conndet\": \"14,7\", \"operation\": \"QUERY\", \"schema_name\": \"\", "
              "\"object\": \"SELECT \\\"\\u003cb\\u003e\\\"\", \"retcode\": \"0\"}]}",
              Response(envelope));

    // The finished task's progress, without blanks.
    EXPECT_EQ("[{\"Processed\":\"" + std::to_string(std::filesystem::file_size(path)) +
                  "\",\"ProgressMsg\":\"FINISHED READING\",\"Total\":\"" +
                  std::to_string(std::filesystem::file_size(path)) + "\"}]",
              Response(t.Admin(Page("ShowStatus", {{"_servername", "db1"}, {"_sessionid", "job1"}}))));
    EXPECT_EQ("\"\"", Response(t.Admin(Page("ShowStatus", {{"_servername", "db1"}, {"_sessionid", "never"}}))));
    // A task key that is no key is refused with the rule, for every action.
    for (const char* key : {"", "a-b", "x;DROP TABLE t"}) {
        for (const char* action : {"ShowStatus", "ParseAuditLog", "ExportAsCSV"}) {
            SCOPED_TRACE(std::string(action) + " with '" + key + "'");
            const std::string refused = t.Admin(Page(action, {{"_servername", "db1"}, {"_sessionid", key}}));
            EXPECT_EQ("FAILURE", Status(refused)) << refused;
            EXPECT_NE(std::string::npos, refused.find("_sessionid must be 1 to 64 letters")) << refused;
        }
    }

    // The export: local times in the C locale, the zone named once in the time column's heading
    // (the cells stay times a spreadsheet reads), quotes doubled in every cell, the file named
    // after the server.
    std::string csv = Raw(t.admin, Page("ExportAsCSV", {{"_servername", "db1"}, {"_sessionid", "job1"}}));
    EXPECT_NE(std::string::npos, csv.find("Content-type: text/csv; charset=utf-8\r\n")) << csv;
    EXPECT_NE(std::string::npos, csv.find("Content-Disposition: attachment; filename=\"db1_audit_log.csv\"\r\n"));
    const std::vector<std::string> lines = {
        "\"Timestamp (UTC)\",\"Server Host\",\"Username\",\"User Host\",\"Connection Id\",\"Query Id\",\"Operation\","
        "\"DB\",\"Table / Query\",\"Retcode\"",
        "\" Mar  01, 19 10:11:12\",\"dbhost\",\"root\",\"localhost\",\"12\",\"345\",\"QUERY\",\"test\","
        "\"SELECT 'a,b', \"\"c'd\"\" FROM t\",\"0\"",
        "\" Mar  01, 19 10:11:13\",\"dbhost\",\"app\",\"10.0.0.9\",\"13\",\"0\",\"CONNECT\",\"zoo\",\"\",\"1045\"",
        "\" Mar  01, 19 10:11:14\",\"dbhost\",\"app\",\"10.0.0.9\",\"14\",\"7\",\"QUERY\",\"\","
        "\"SELECT \"\"<b>\"\"\",\"0\""};
    std::string expected;
    for (const std::string& l : lines) expected += l + "\r\n";
    EXPECT_EQ(expected, Body(csv));

    // Sorting: a listed column with its order; anything else falls back to the time order.
    struct Case {
        const char* column;
        const char* order;
        std::vector<std::string> first;  // the first cell of each row after the header
    } cases[] = {
        {"DB", "desc", {"10:11:13", "10:11:12", "10:11:14"}},
        {"db", "asc", {"10:11:14", "10:11:12", "10:11:13"}},
        {"Connection Id", "DESC", {"10:11:14", "10:11:13", "10:11:12"}},
        {"x; DROP", "DESC", {"10:11:12", "10:11:13", "10:11:14"}},
        {"DB", "DESC; DROP TABLE job1", {"10:11:12", "10:11:13", "10:11:14"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " " + c.order);
        const std::string body = Body(Raw(t.admin, Page("ExportAsCSV", {{"_servername", "db1"}, {"_sessionid", "job1"},
                                                                        {"_sortcolumn", c.column},
                                                                        {"_sortorder", c.order}})));
        std::vector<size_t> at;
        for (const std::string& time : c.first) at.push_back(body.find(time));
        for (size_t i = 0; i < at.size(); ++i) ASSERT_NE(std::string::npos, at[i]) << body;
        EXPECT_LT(at[0], at[1]) << body;
        EXPECT_LT(at[1], at[2]) << body;
    }
}

// A page that asks for rows a page at a time gets the reading's facts with its first page, and
// "Paging" the others in the order asked for; the filter of the reading decided what was kept.
TEST_F(AuditPage, PagesOfAFilteredReading) {
    QV_REQUIRE_PEER("mariadb");
    std::string log;
    for (int i = 0; i < 30; ++i)
        log += MariaLine(kMarch1 + i, std::string("dbhost,") + (i % 3 ? "app" : "qv_monitor") + ",10.0.0." +
                                          std::to_string(i % 2) + "," + std::to_string(i + 1) + ",0," +
                                          (i % 5 ? "QUERY" : "CONNECT") + ",test,'SELECT " + std::to_string(i) + "',0");
    AddServer("db1", Write("server_audit.log", log));
    const Fields filter = {{"_isAll", "1"}, {"_filter_user", "APP"}, {"_filter_operation", "query"},
                           {"rows", "7"}, {"page", "1"}};
    const std::string first = Parse(t.admin, "db1", "job1", filter);
    ASSERT_EQ("SUCCESS", Status(first)) << first;
    // Kept: app (i % 3 != 0) and QUERY (i % 5 != 0): 16 of the 30 records read, 3 pages of 7.
    const std::string facts = "{\"ismariadb\":\"1\", \"records\":\"16\", \"read\":\"30\", \"capped\":\"0\", "
                              "\"first\":\"" + std::to_string(kMarch1 + 1) + "\", \"last\":\"" +
                              std::to_string(kMarch1 + 29) + "\", \"cap\":\"10000\", ";
    const std::string body = Response(first);
    EXPECT_EQ(0u, body.find(facts + "\"page\":\"1\", \"total\":\"3\", \"data\":[")) << body;
    auto times = [](const std::string& json) {
        std::vector<std::string> out;
        for (size_t at = json.find("\"TS\": \""); at != std::string::npos; at = json.find("\"TS\": \"", at + 1))
            out.push_back(json.substr(at + 7, json.find('"', at + 7) - at - 7));
        return out;
    };
    auto at = [](int i) { return std::to_string(kMarch1 + i); };
    EXPECT_EQ((std::vector<std::string>{at(1), at(2), at(4), at(7), at(8), at(11), at(13)}), times(body));
    EXPECT_EQ(std::string::npos, body.find("qv_monitor"));

    const struct {
        const char* name;
        Fields fields;
        std::string page;
        std::vector<std::string> times;
    } pages[] = {
        {"the last page", {{"page", "3"}, {"rows", "7"}}, "3", {at(28), at(29)}},
        {"past the last page", {{"page", "9"}, {"rows", "7"}}, "3", {at(28), at(29)}},
        {"newest first", {{"page", "1"}, {"rows", "3"}, {"_sortcolumn", "timestamp"}, {"_sortorder", "desc"}},
         "1", {at(29), at(28), at(26)}},
        {"an unknown column keeps the time order", {{"page", "1"}, {"rows", "2"}, {"_sortcolumn", "id; x"},
                                                    {"_sortorder", "DESC"}}, "1", {at(1), at(2)}},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.name);
        Fields fields = p.fields;
        fields.insert(fields.begin(), {{"_servername", "db1"}, {"_sessionid", "job1"}});
        const std::string reply = t.Admin(Page("Paging", fields));
        ASSERT_EQ("SUCCESS", Status(reply)) << reply;
        EXPECT_NE(std::string::npos, Response(reply).find("\"page\":\"" + p.page + "\"")) << reply;
        EXPECT_EQ(p.times, times(Response(reply)));
    }
    // A task without a reading has no pages.
    const std::string none = t.Admin(Page("Paging", {{"_servername", "db1"}, {"_sessionid", "never"}, {"rows", "5"}}));
    EXPECT_EQ("FAILURE", Status(none)) << none;
    EXPECT_EQ("\"The records of this reading are not available any more: read the audit log again.\"", Response(none));
}

TEST_F(AuditPage, FailuresAnswerTheirTexts) {
    QV_REQUIRE_PEER("mariadb");
    const std::string path = Write("server_audit.log", MariaLine(kMarch1, "h,root,localhost,1,1,QUERY,test,'SELECT 1',0"));
    AddServer("off", path, 0, 0);
    AddServer("nopath", "");
    AddServer("db1", path);
    qvtest::MysqlStub stub("5.7.44", "", "ok", {"--rules", Write("none.json",
        "[{\"match\": \"information_schema.plugins\", \"columns\": [\"PLUGIN_NAME\", \"PLUGIN_STATUS\"], \"rows\": []}]")});
    ASSERT_TRUE(stub.Ready());
    AddServer("noplugin", path, stub.Port());
    AddServer("down", path, qvtest::FreeLoopbackPort());
    const std::string disabled =
        "Audit log is disabled for the server! Click <a id='open_edit_server' class='link' data_tab='advancedTab' "
        "data_subtab='Audit_Log'>here</a> to enable audit log.";
    const std::string empty =
        "Empty Audit log filename! Click <a id='open_edit_server' class='link' data_tab='advancedTab' "
        "data_subtab='Audit_Log'>here</a> to enter filename.";
    struct Case {
        const char* server;
        Fields frame;
        std::string status;
        std::string text;
    } cases[] = {
        {"off", {{"_isAll", "1"}}, "FAILURE", disabled},
        {"nopath", {{"_isAll", "1"}}, "FAILURE", empty},
        {"db1", {{"_from", std::to_string(kMarch1 + 10)}, {"_to", std::to_string(kMarch1 + 20)}}, "FAILURE",
         "No data found in timerange"},
        {"db1", {{"_from", "soon"}, {"_to", "later"}}, "FAILURE", "Invalid time frame."},
        {"noplugin", {{"_isAll", "1"}}, "FAILURE", "Audit plugin not installed on server!"},
        {"down", {{"_isAll", "1"}}, "FAILURE", "Can't connect to MySQL server!"},
        {"nosuch", {{"_isAll", "1"}}, "SUCCESS", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        const std::string envelope = Parse(t.admin, c.server, "job1", c.frame);
        EXPECT_EQ(c.status, Status(envelope)) << envelope;
        std::string text = c.text;
        qxString escaped(text.c_str());
        escaped.EscapeJSON();
        EXPECT_EQ("\"" + std::string(escaped.GetText()) + "\"", Response(envelope));
    }
}

// The plugin decides the reader: an active audit_log row, or a user who may not read the plugin
// table (1227), reads the audit_log plugin's file; its rows carry the connection id alone.
TEST_F(AuditPage, AuditLogPluginOfTheMySQLServer) {
    const std::string path = Write("audit.log",
        "<AUDIT_RECORD TIMESTAMP=\"2019-03-01T10:11:12 UTC\" RECORD_ID=\"1_2019\" NAME=\"Query\" CONNECTION_ID=\"42\" "
        "STATUS=\"0\" SQLTEXT=\"SELECT 7\" USER=\"app\" HOST=\"\" IP=\"10.0.0.9\" DB=\"shop\"/>\n");
    const struct {
        const char* name;
        const char* rules;
    } answers[] = {
        {"active", "[{\"match\": \"information_schema.plugins\", \"columns\": [\"PLUGIN_NAME\", \"PLUGIN_STATUS\"], "
                   "\"rows\": [[\"SERVER_AUDIT\", \"INACTIVE\"], [\"audit_log\", \"ACTIVE\"]]}]"},
        {"denied", "[{\"match\": \"information_schema.plugins\", \"error\": [1227, \"Access denied\"]}]"},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.name);
        qvtest::MysqlStub stub("8.0.36", "", "ok", {"--rules", Write(std::string(a.name) + ".json", a.rules)});
        ASSERT_TRUE(stub.Ready());
        AddServer(a.name, path, stub.Port());
        const std::string envelope = Parse(t.admin, a.name, "job1");
        EXPECT_EQ("{\"ismariadb\":\"0\", \"data\":[{\"TS\": \"1551435072\", \"shost\": \"\", \"uname\": \"app\", "
                  "\"host\": \"10.0.0.9\", \"conndet\": \"42\", \"operation\": \"Query\", \"schema_name\": \"shop\", "
                  "\"object\": \"SELECT 7\", \"retcode\": \"0\"}]}",
                  Response(envelope));
    }
}

TEST_F(AuditPage, RightsDecideEveryAction) {
    QV_REQUIRE_PEER("mariadb");
    const std::string path = Write("server_audit.log",
                                   MariaLine(kMarch1, "h,root,localhost,1,1,QUERY,test,'SELECT * FROM t WHERE a = 42',0") +
                                       MariaLine(kMarch1 + 1, "h,root,localhost,1,2,READ,test,t,0"));
    AddServer("db1", path, 0, 1, "web");
    AddServer("hidden", path, 0, 1, "db");

    FixtureUser viewer{"viewer", QuickHash("pw")};
    viewer.allowedTags = "web";
    viewer.userId = 70;
    const std::string viewerSession = t.SignIn(viewer, "pw", "127.0.0.51");
    FixtureUser noTab{"notab", QuickHash("pw")};
    noTab.permissions = 31;
    noTab.tabs = 511 & ~256;
    noTab.userId = 71;
    const std::string noTabSession = t.SignIn(noTab, "pw", "127.0.0.52");
    ASSERT_FALSE(viewerSession.empty());
    ASSERT_FALSE(noTabSession.empty());

    // The viewer's own run, so that its hidden-server replies could differ.
    ASSERT_EQ("SUCCESS", Status(Parse(viewerSession, "db1", "job1")));
    const char* const actions[] = {"ParseAuditLog", "ShowStatus", "StopAnalyzing", "ExportAsCSV"};
    for (const char* action : actions) {
        SCOPED_TRACE(action);
        const Fields fields = {{"_servername", "hidden"}, {"_sessionid", "job1"}, {"_isAll", "1"}};
        const Fields unknown = {{"_servername", "nosuch"}, {"_sessionid", "job1"}, {"_isAll", "1"}};
        // A hidden server is answered as an unknown one.
        EXPECT_EQ(Body(Raw(viewerSession, Page(action, unknown))), Body(Raw(viewerSession, Page(action, fields))));
        EXPECT_EQ("\"\"", Response(t.As(viewerSession, Page(action, fields))));
        const std::string refused = t.As(noTabSession, Page(action, {{"_servername", "db1"}, {"_sessionid", "job1"},
                                                                     {"_isAll", "1"}}));
        EXPECT_EQ("FAILURE", Status(refused)) << refused;
        EXPECT_EQ("\"Permission denied\"", Response(refused));
    }

    // Without show-literals (bit 16) the statements of QUERY records come normalised, in the
    // rows and in the export; other objects as logged. The administrator sees the literal.
    const std::string rows = Response(Parse(viewerSession, "db1", "job2"));
    EXPECT_EQ(std::string::npos, rows.find("42")) << rows;
    EXPECT_NE(std::string::npos, rows.find("\"object\": \"SELECT * FROM t WHERE a = ?\"")) << rows;
    EXPECT_NE(std::string::npos, rows.find("\"object\": \"t\"")) << rows;
    const std::string csv = Body(Raw(viewerSession, Page("ExportAsCSV", {{"_servername", "db1"}, {"_sessionid", "job2"}})));
    EXPECT_EQ(std::string::npos, csv.find("42")) << csv;
    EXPECT_NE(std::string::npos, csv.find("\"SELECT * FROM t WHERE a = ?\"")) << csv;
    EXPECT_NE(std::string::npos, Response(Parse(t.admin, "db1", "job3")).find("a = 42"));
}

// What a client puts into the log can neither hide text behind an escaped quote nor run as a
// formula in a spreadsheet that opens the export.
TEST_F(AuditPage, LoggedTextIsShownWholeAndExportedSafely) {
    QV_REQUIRE_PEER("mariadb");
    const std::string path = Write(
        "server_audit.log",
        MariaLine(kMarch1, "h,app,localhost,1,1,QUERY,test,'SELECT \\'x\\' AS a, secret_col FROM t WHERE b = 42',0") +
            MariaLine(kMarch1 + 1, "h,=HYPERLINK(\"http://x\"),10.0.0.9,2,0,CONNECT,@db,,0") +
            MariaLine(kMarch1 + 2, "h,-2+3,+1+1,3,4,QUERY,test,'-- \\'\\nSELECT 1',0"));
    AddServer("db1", path, 0, 1, "web");
    FixtureUser viewer{"viewer", QuickHash("pw")};
    viewer.allowedTags = "web";
    viewer.userId = 72;
    const std::string viewerSession = t.SignIn(viewer, "pw", "127.0.0.53");
    ASSERT_FALSE(viewerSession.empty());

    // The normalised statement keeps everything after the quoted literal.
    const std::string rows = Response(Parse(viewerSession, "db1", "job1"));
    EXPECT_NE(std::string::npos, rows.find("\"object\": \"SELECT ? AS a, secret_col FROM t WHERE b = ?\"")) << rows;
    EXPECT_NE(std::string::npos, Response(Parse(t.admin, "db1", "job2")).find("SELECT 'x' AS a, secret_col"));

    const std::string csv = Body(Raw(t.admin, Page("ExportAsCSV", {{"_servername", "db1"}, {"_sessionid", "job2"}})));
    const std::vector<csvtest::Record> records = csvtest::ExpectMatchesHeader(csv);
    ASSERT_EQ(4u, records.size()) << csv;
    EXPECT_EQ("'=HYPERLINK(\"http://x\")", csvtest::Field(records, 2, "Username"));
    EXPECT_EQ("'@db", csvtest::Field(records, 2, "DB"));
    EXPECT_EQ("'-2+3", csvtest::Field(records, 3, "Username"));
    EXPECT_EQ("'+1+1", csvtest::Field(records, 3, "User Host"));
    EXPECT_EQ("'-- '\nSELECT 1", csvtest::Field(records, 3, "Table / Query"));
    EXPECT_EQ("SELECT 'x' AS a, secret_col FROM t WHERE b = 42", csvtest::Field(records, 1, "Table / Query"));
}

// A stop request ends a running reading, which answers FAILURE; the stop itself answers "1".
TEST_F(AuditPage, StopEndsTheReading) {
    QV_REQUIRE_PEER("mariadb");
    // A large sparse file holds no record, so the reading runs until it is stopped.
    const std::string path = m_dir.path + "/server_audit.log";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, int64_t{1} << 36));
    close(fd);
    AddServer("db1", path);

    // The reading holds the fixture's connection thread; progress and stop arrive on another.
    webtest::DispatchServer other;
    const std::string cookie = "Cookie: " + t.admin + "\r\n";
    auto otherCall = [&](const char* action) {
        return Response(Body(other.Post("/x", Page(action, {{"_servername", "db1"}, {"_sessionid", "job1"}}), cookie)));
    };
    std::string reply;
    std::thread reading([&] { reply = Parse(t.admin, "db1", "job1"); });
    // Wait until the reading has passed its first chunk.
    for (;;) {
        const std::string status = otherCall("ShowStatus");
        if (status.find("READING FILE...") != std::string::npos && status.find("\"Processed\":\"0\"") == std::string::npos)
            break;
        if (status.find("FINISHED") != std::string::npos) break;  // too late: the checks below fail
        std::this_thread::yield();
    }
    EXPECT_EQ("\"1\"", otherCall("StopAnalyzing"));
    reading.join();
    EXPECT_EQ("FAILURE", Status(reply)) << reply;
    EXPECT_EQ("\"Something went wrong\"", Response(reply));
}

}  // namespace
