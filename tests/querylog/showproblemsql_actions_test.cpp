// The query analyzer over HTTP: a signed-in administrator (and users with fewer rights) analyses
// a slow log file of the test's own, reads the results sorted, paged, in detail and as a CSV
// download, gets the validation messages, and reads the sniffed statements of a fabricated
// sniffer store with their occurrence points.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sniff/queryexplain.h"
#include <json/json.h>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/queryexplain.h"
#include "tests/common/csvtest.h"
#include "tests/common/scopedenv.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/sniff/mysql_session.h"
#include "tests/common/tempdir.h"
#include "tests/web/explain_account_util.h"
#include "tests/web/user_test_util.h"
#include "web/sessionmgr.h"

namespace {

using namespace usertest;

// One slow-log entry of MariaDB with the plan fields.
std::string Entry(const std::string& statement, const std::string& qt, int rowsAffected = 2) {
    return "# Time: 241212 10:00:00\n# User@Host: app[app] @ web1 [10.0.0.5]\n# Thread_id: 8  Schema: shop  QC_hit: No\n# Query_time: " + qt +
           "  Lock_time: 0.000100  Rows_sent: 1  Rows_examined: 10\n# Rows_affected: " + std::to_string(rowsAffected) +
           "  Bytes_sent: 120\n# Full_scan: Yes  Full_join: No  Tmp_table: No  Tmp_table_on_disk: No\n# Filesort: "
           "Yes  Filesort_on_disk: No  Merge_passes: 0  Priority_queue: No\nuse shop;\nSET timestamp=1733997600;\n" +
           statement + "\n";
}

std::string Page(const std::string& action, Fields fields = {}) {
    return ActionForm("ShowProblemSQL", action, std::move(fields));
}

// The filter of a run over the whole log.
Fields RunForm(const std::string& server, const std::string& task, Fields more = {}) {
    Fields f = {{"_servername", server},   {"_sessionid", task},     {"_starttime", "all"},
                {"_endtime", "all"},      {"_readlimit", "all"},    {"_rowlimit", "all"},
                {"_isnotimelimit", "true"}, {"_parsemode", "ParseSQLog"}, {"_sortcolumn", "Count"},
                {"_sortorder", "DESC"}};
    for (auto& m : more) {
        bool replaced = false;
        for (auto& x : f)
            if (x.first == m.first) x.second = m.second, replaced = true;
        if (!replaced) f.push_back(m);
    }
    return f;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class AnalyzerPage : public ::testing::Test {
protected:
    void SetUp() override {
        m_tz.Set("TZ", "UTC");
        tzset();
        ASSERT_FALSE(t.admin.empty());
        std::string log;
        for (int i = 0; i < 24; ++i)
            log += Entry("SELECT c FROM t" + std::to_string(i) + " WHERE id = " + std::to_string(100 + i) + ";",
                         "0." + std::to_string(100000 + i * 1000), i == 0 ? -1 : 20);
        log += Entry("SELECT \"quo\\\"te\", 'café' FROM q WHERE n = 4242;", "2.000000");
        m_log = m_dir.path + "/slow.log";
        std::ofstream(m_log, std::ios::binary) << log;
        AddServer("db1", "File", "web");
        AddServer("hidden", "File", "db");
    }
    void TearDown() override {
        m_tz.Restore();
        tzset();
    }
    void AddServer(const char* name, const char* destination, const char* tags, int sniffer = 0, int status = 0) {
        ConnectionDetails r;
        r.name.SetAs(name);
        r.tags.SetAs(tags);
        r.SetSetting(2, "127.0.0.1");
        r.SetSetting(8, "1");
        r.fileread_directorsftp = 1;
        r.slowQueryLog.slowquery_destination.SetAs(destination);
        r.slowQueryLog.slowquery_logpath.SetAs(m_log.c_str());
        r.sniffer.sniffer_is_processlist = sniffer;
        r.sniffer.sniffer_status = status;
        ASSERT_EQ(1, g_ConfigMgr->Add(r)) << name;
    }
    std::string Raw(const std::string& session, const std::string& form) {
        return t.env.Post(form, "Cookie: " + session + "\r\n");
    }

    qvtest::ScopedEnv m_tz;
    qvtest::TempDir m_dir{"qv-analyzer"};
    std::string m_log;
    AdminEnv t;
};

TEST_F(AnalyzerPage, ASlowLogRunIsSortedPagedDetailedAndExported) {
    const std::string reply = t.Admin(Page("ParseSQLog", RunForm("db1", "job1")));
    ASSERT_EQ("SUCCESS", Status(reply)) << reply << t.env.Log();
    const std::string out = Response(reply);
    EXPECT_EQ(0u, out.find("{\"IsExtraInfo\": 1, \"IsRowsAffected\": 1, \"data\":[ {")) << out;
    EXPECT_EQ(25u, Occurrences(out, "\"query\":"));
    // Flags as words, per-count division, -1 as "(n/a)", every value escaped.
    EXPECT_NE(std::string::npos, out.find("\"is_full_scan\":\"Yes\", \"is_priority_queue\":\"No\"")) << out;
    EXPECT_NE(std::string::npos, out.find("\"rowsaffected\":\"(n/a)\"")) << out;
    EXPECT_NE(std::string::npos, out.find("\"rowsaffected\":\"20\"")) << out;
    EXPECT_NE(std::string::npos, out.find("caf\u00e9")) << out;
    EXPECT_NE(std::string::npos, out.find("\"query\":\"SELECT ?, ? FROM q WHERE n = ?;\"")) << out;
    // The administrator (bit 16) sees the statement with its literals beside it.
    EXPECT_NE(std::string::npos, out.find("\"orgquery\":\"SELECT \\\"quo\\\\\\\"te\\\", 'café' FROM q WHERE n = 4242;\"")) << out;

    for (const char* action : {"SortingColumn", "Paging"}) {
        SCOPED_TRACE(action);
        const std::string page = t.Admin(Page(action, {{"_servername", "db1"}, {"_sessionid", "job1"},
                                                        {"_parsemode", "ParseSQLog"}, {"_sortcolumn", "Avg"},
                                                        {"_sortorder", "DESC"}, {"page", "2"}, {"rows", "10"}}));
        ASSERT_EQ("SUCCESS", Status(page)) << page;
        const std::string body = Response(page);
        EXPECT_EQ(0u, body.find("{\"total\":\"3\", \"page\":\"2\", \"records\":\"25\",\"data\":[ {")) << body;
        EXPECT_EQ(10u, Occurrences(body, "\"Query\":"));
        // Sorted by the average, descending: the second page starts at the eleventh slowest.
        EXPECT_NE(std::string::npos, body.find("t13 WHERE")) << body;
    }
    EXPECT_EQ("\"1\"", Response(t.Admin(Page("IsFile", {{"_servername", "db1"}, {"_sessionid", "job1"},
                                                          {"_parsemode", "ParseSQLog"}}))));
    EXPECT_EQ("\"0\"", Response(t.Admin(Page("IsProcesslistSniffer", {{"_servername", "db1"}, {"_sessionid", "job1"}}))));
    EXPECT_EQ("FAILURE", Status(t.Admin(Page("QueryCount", {{"_servername", "db1"}, {"_sessionid", "job1"}}))));

    // The export: the download's name and type, display names, durations and doubled quotes.
    const std::string csv = Raw(t.admin, Page("ExportAsCSV", {{"_servername", "db1"}, {"_sessionid", "job1"},
                                                               {"_parsemode", "ParseSQLog"}, {"_sortcolumn", "Total"},
                                                               {"_sortorder", "DESC"}}));
    EXPECT_NE(std::string::npos, csv.find("Content-type: text/csv")) << csv.substr(0, 400);
    EXPECT_NE(std::string::npos, csv.find("attachment; filename=\"db1_SlowQueryLog.csv\"")) << csv.substr(0, 400);
    const std::string body = Body(csv);
    EXPECT_EQ(0u, body.find("\"Query\",\"Example Query\",\"Total\",\"Avg\",\"Max\",\"Rows Sent\",\"Rows Examined\","
                            "\"Lock Time\",\"Count\",\"Query Occurrence\"( % ),\"First Seen (UTC)\",\"Last Seen (UTC)\""))
        << body.substr(0, 300);
    EXPECT_NE(std::string::npos, body.find("\"SELECT \"\"quo\\\"\"te\"\", 'café' FROM q WHERE n = 4242;\"")) << body;
    EXPECT_NE(std::string::npos, body.find("\"2.000\"")) << body;
    // Time cells are plain times a spreadsheet reads; the headings above name the zone.
    EXPECT_NE(std::string::npos, body.find("\" Dec  12, 24 10:00:00\"")) << body;
    EXPECT_EQ(std::string::npos, body.find("00 UTC")) << body;
    csvtest::ExpectMatchesHeader(body);
    // The slowest statement's row, cell by cell: each cell holds its own value only (its lock
    // time of 0.1 ms with the digits it needs).
    const size_t second = body.find("\r\n") + 2;
    EXPECT_EQ("\"SELECT ?, ? FROM q WHERE n = ?;\",\"SELECT \"\"quo\\\"\"te\"\", 'café' FROM q WHERE n = 4242;\","
              "\"02.000\",\"02.000\",\"02.000\",\"1.000\",\"10.000\",\"00.0001\",\"1.000\",\"4.0\",\" Dec  12, 24 10:00:00\","
              "\" Dec  12, 24 10:00:00\",\"shop\",\"2.000\",\"Yes\",\"No\",\"No\",\"Yes\",\"No\",\"No\",\"No\",\"0.000\"",
              body.substr(second, body.find("\r\n", second) - second));

    // Asked for gzip as a browser does, the same download comes compressed.
    const std::string packed = t.env.Post(Page("ExportAsCSV", {{"_servername", "db1"}, {"_sessionid", "job1"},
                                                                {"_parsemode", "ParseSQLog"}, {"_sortcolumn", "Total"},
                                                                {"_sortorder", "DESC"}}),
                                          "Cookie: " + t.admin + "\r\nAccept-Encoding: gzip\r\n");
    EXPECT_NE(std::string::npos, packed.find("Content-Encoding: gzip")) << packed.substr(0, 400);
    EXPECT_NE(std::string::npos, packed.find("attachment; filename=\"db1_SlowQueryLog.csv\"")) << packed.substr(0, 400);
    EXPECT_EQ(body, loopback::Inflate(Body(packed), 31));
}

TEST_F(AnalyzerPage, BadFiltersAreRefusedWithTheirMessages) {
    AddServer("tbl", "TABLE", "web");
    AddServer("none", "NONE", "web");
    struct Case {
        const char* server;
        Fields fields;
        std::string message;
    } const cases[] = {
        {"db1", {{"_readlimit", "0"}},
         "'0' is an invalid input. The file size must be specified using a positive number/integer"},
        {"tbl", {{"_rowlimit", "-5"}},
         "'-5' is an invalid input. The row limit must be specified using a positive number/integer"},
        {"db1", {{"_starttime", "1700000000"}, {"_endtime", "1700000000"}, {"_isnotimelimit", "false"}},
         "Invalid Timeframe specified in \\\"Filter Settings\\\". End time must be after start time."},
        {"db1", {{"_starttime", "12x"}, {"_endtime", "1700000000"}, {"_isnotimelimit", "false"}},
         "Invalid Timeframe specified in \\\"Filter Settings\\\". End time must be after start time."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string reply = t.Admin(Page("ParseSQLog", RunForm(c.server, "v1", c.fields)));
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ("\"" + c.message + "\"", Response(reply));
    }
    const std::string none = t.Admin(Page("ParseSQLog", RunForm("none", "v1")));
    EXPECT_EQ("FAILURE", Status(none));
    EXPECT_NE(std::string::npos, Response(none).find("data_subtab='MySQL_Query_Log'\\u003ehere\\u003c/a\\u003e to review none settings."))
        << none;
}

// A run stopped while it reads says it was cancelled, with no hint to review the settings; a
// task key that is no key is refused with the rule.
TEST_F(AnalyzerPage, CancelledRunsAndInvalidTaskKeysAnswerWhy) {
    std::string log;
    for (int i = 0; i < 30000; ++i)
        log += Entry("SELECT pad FROM long" + std::to_string(i % 500) + " WHERE id = " + std::to_string(i) + ";",
                     "0.000100");
    const std::string path = m_dir.path + "/long.log";
    std::ofstream(path, std::ios::binary) << log;
    ConnectionDetails r;
    r.name.SetAs("long");
    r.SetSetting(2, "127.0.0.1");
    r.SetSetting(8, "1");
    r.fileread_directorsftp = 1;
    r.slowQueryLog.slowquery_destination.SetAs("File");
    r.slowQueryLog.slowquery_logpath.SetAs(path.c_str());
    ASSERT_EQ(1, g_ConfigMgr->Add(r));

    std::string reply;
    std::thread run([&] { reply = t.Admin(Page("ParseSQLog", RunForm("long", "stop_me"))); });
    // The stop arrives once the file is being read (the task is watched and cancelled in the
    // process: the test's server answers one request at a time).
    const qxString session(t.admin.c_str()), task("stop_me");
    bool reading = false;
    SessionTask seen;
    for (int i = 0; i < 20000 && !reading; ++i) {
        reading = g_SessionMgr->GetTask(session, task, seen) && seen.processed > 0 &&
                  strcmp(seen.message.GetText(), "READING FILE...") == 0;
        if (reading) g_SessionMgr->CancelTask(session, task);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.join();
    ASSERT_TRUE(reading) << "the file was never seen being read: " << seen.message.GetText();
    EXPECT_EQ("FAILURE", Status(reply)) << reply.substr(0, 400);
    EXPECT_EQ("\"The analysis was cancelled.\"", Response(reply));

    for (const char* key : {"", "a-b", "x;DROP TABLE t", "../loganalyzer",
                            "a123456789a123456789a123456789a123456789a123456789a123456789abcde"}) {
        for (const char* action : {"ParseSQLog", "SortingColumn", "ShowStatus", "StopAnalyzing"}) {
            SCOPED_TRACE(std::string(action) + " with '" + key + "'");
            const std::string refused = t.Admin(Page(action, RunForm("db1", key)));
            EXPECT_EQ("FAILURE", Status(refused)) << refused;
            EXPECT_EQ("\"The analysis key _sessionid must be 1 to 64 letters, digits or \\\"_\\\".\"",
                      Response(refused));
        }
    }
}

TEST_F(AnalyzerPage, AnExportOfManyPiecesArrivesWholeHoweverItIsEncoded) {
    // 10,000 statements: a CSV of some megabytes, made and sent in several pieces.
    std::string log;
    for (int i = 0; i < 10000; ++i)
        log += Entry("SELECT pad, c FROM big" + std::to_string(i) + " WHERE id = " + std::to_string(i) + ";",
                     "0." + std::to_string(100000 + i));
    const std::string path = m_dir.path + "/big.log";
    std::ofstream(path, std::ios::binary) << log;
    ConnectionDetails r;
    r.name.SetAs("big");
    r.tags.SetAs("web");
    r.SetSetting(2, "127.0.0.1");
    r.SetSetting(8, "1");
    r.fileread_directorsftp = 1;
    r.slowQueryLog.slowquery_destination.SetAs("File");
    r.slowQueryLog.slowquery_logpath.SetAs(path.c_str());
    ASSERT_EQ(1, g_ConfigMgr->Add(r));
    const std::string reply = t.Admin(Page("ParseSQLog", RunForm("big", "job9")));
    ASSERT_EQ("SUCCESS", Status(reply)) << reply.substr(0, 400);
    EXPECT_EQ(10000u, Occurrences(reply, "\"query\":"));

    const std::string form = Page("ExportAsCSV", {{"_servername", "big"}, {"_sessionid", "job9"},
                                                  {"_parsemode", "ParseSQLog"}, {"_sortcolumn", "Total"},
                                                  {"_sortorder", "ASC"}});
    const std::string raw = Raw(t.admin, form);
    const std::string plain = Body(raw);
    ASSERT_GT(plain.size(), 2u * 1048576) << plain.substr(0, 400);
    EXPECT_NE(std::string::npos, raw.find("Content-Length: " + std::to_string(plain.size()) + "\r\n"));
    EXPECT_EQ(10001u, Occurrences(plain, "\r\n"));
    // Rows whole and in order across the pieces: the fastest first, the slowest last.
    const size_t first = plain.find("\r\n") + 2;
    EXPECT_EQ(first, plain.find("\"SELECT pad, c FROM big0 WHERE id = ?;\",")) << plain.substr(0, 600);
    const size_t last = plain.rfind("\r\n", plain.size() - 3) + 2;
    EXPECT_EQ(last, plain.find("\"SELECT pad, c FROM big9999 WHERE id = ?;\",")) << plain.substr(last);
    EXPECT_EQ("\"0.000\"\r\n", plain.substr(plain.size() - 9));
    const struct {
        const char* accept;
        const char* coding;
        int windowBits;
    } codings[] = {{"gzip", "gzip", 31}, {"deflate", "deflate", 15}};
    for (const auto& c : codings) {
        SCOPED_TRACE(c.accept);
        const std::string packed = t.env.Post(form, "Cookie: " + t.admin + "\r\nAccept-Encoding: " + c.accept + "\r\n");
        EXPECT_NE(std::string::npos, packed.find(std::string("Content-Encoding: ") + c.coding)) << packed.substr(0, 400);
        EXPECT_LT(Body(packed).size(), plain.size() / 4);
        EXPECT_TRUE(loopback::Inflate(Body(packed), c.windowBits) == plain);
    }
}

TEST_F(AnalyzerPage, RightsDecideWhatAUserSees) {
    FixtureUser viewer{"viewer", QuickHash("pw")};
    viewer.allowedTags = "web";
    viewer.userId = 70;
    const std::string viewerSession = t.SignIn(viewer, "pw", "127.0.0.51");
    FixtureUser noTab{"notab", QuickHash("pw")};
    noTab.permissions = 31;
    noTab.tabs = 511 & ~4;
    noTab.userId = 71;
    const std::string noTabSession = t.SignIn(noTab, "pw", "127.0.0.52");
    ASSERT_FALSE(viewerSession.empty());
    ASSERT_FALSE(noTabSession.empty());
    ASSERT_EQ("SUCCESS", Status(t.As(viewerSession, Page("ParseSQLog", RunForm("db1", "r1")))));
    for (const char* action : {"ParseSQLog", "SortingColumn", "Paging", "ExportAsCSV", "IsFile", "IsProcesslistSniffer",
                               "ExplainQuery", "Sniffer"}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(Body(Raw(viewerSession, Page(action, RunForm("nosuch", "r1")))),
                  Body(Raw(viewerSession, Page(action, RunForm("hidden", "r1")))));
        const std::string refused = t.As(noTabSession, Page(action, RunForm("db1", "r1")));
        EXPECT_EQ("FAILURE", Status(refused));
        EXPECT_EQ("\"Permission denied\"", Response(refused));
    }
    // Without bit 16 the literals stay hidden whatever the request says.
    const std::string rows = Response(t.As(viewerSession, Page("ParseSQLog", RunForm("db1", "r2", {{"_isliteralfilter", "false"}}))));
    EXPECT_EQ(std::string::npos, rows.find("4242")) << rows;
    EXPECT_EQ(std::string::npos, rows.find("orgquery")) << rows;
    const std::string csv = Body(Raw(viewerSession, Page("ExportAsCSV", {{"_servername", "db1"}, {"_sessionid", "r2"},
                                                                         {"_parsemode", "ParseSQLog"}})));
    EXPECT_EQ(std::string::npos, csv.find("Example Query")) << csv.substr(0, 300);
    EXPECT_EQ(std::string::npos, csv.find("4242"));
    csvtest::ExpectMatchesHeader(csv);
    // With bit 16 and "false" the statements keep their literals.
    const std::string literal = Response(t.Admin(Page("ParseSQLog", RunForm("db1", "r3", {{"_isliteralfilter", "false"}}))));
    EXPECT_NE(std::string::npos, literal.find("\"query\":\"SELECT c FROM t3 WHERE id = 103;\"")) << literal;
}

TEST_F(AnalyzerPage, SniffedStatementsCarryTheirOccurrencePoints) {
    AddServer("sniffed", "File", "web", 1, 1);
    AddServer("off", "File", "web", 1, 0);
    ConnectionDetails r;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("sniffed", r));
    const std::string store = std::string(r.directoryPath.GetText()) + "/sniffer.data";
    std::ofstream(store).close();
    ASSERT_EQ("", usertest::Exec(store,
                                 "CREATE TABLE query_master(id INTEGER PRIMARY KEY, query TEXT, digest TEXT DEFAULT '', "
                                 "examplequery TEXT, isexplain INTEGER DEFAULT 0); CREATE TABLE query_snapshot(id "
                                 "INTEGER, threadid INTEGER, user TEXT, host TEXT, db TEXT, querytime INTEGER, uptime "
                                 "INTEGER, count INTEGER, maxtime INTEGER DEFAULT 0, mintime INTEGER DEFAULT 0); "
                                 "INSERT INTO query_master(id, query) VALUES(1, 'SELECT SLEEP(1)'); INSERT INTO "
                                 "query_snapshot(id, threadid, user, host, db, querytime, uptime, count) VALUES(1, 1, "
                                 "'alice', 'h1', 'app', 1, 1700000100, NULL), (1, 2, 'bob', 'h2', 'app', 1, "
                                 "1700000200, NULL)"));
    const Fields frame = {{"_parsemode", "Sniffer"}, {"_includeuserhostinfo", "true"}, {"_isnotimelimit", "false"},
                          {"_starttime", "1700000000"}, {"_endtime", "1700003600"}};
    const std::string sniffed = t.Admin(Page("Sniffer", RunForm("sniffed", "s1", frame)));
    ASSERT_EQ("SUCCESS", Status(sniffed)) << sniffed;
    const std::string out = Response(sniffed);
    EXPECT_EQ(0u, out.find("{\"userdata\":{\"DataAvailableTime\":\"1700000100\"}, \"data\":[ {")) << out;
    EXPECT_NE(std::string::npos, out.find("\"SPARKLINEVAL\":\"1700000100:1.000:1\"")) << out;
    EXPECT_NE(std::string::npos, out.find("\"SPARKLINEVAL\":\"1700000200:1.000:1\"")) << out;
    const std::string wayback = Response(t.Admin(Page("WayBack", RunForm("sniffed", "s2", {{"_parsemode", "WayBack"}}))));
    EXPECT_EQ(0u, wayback.find("{\"data\":[ {")) << wayback;
    // The sorted read of the same run draws the same points.
    const std::string sorted = Response(t.Admin(Page("SortingColumn", {{"_servername", "sniffed"}, {"_sessionid", "s1"},
                                                                       {"_parsemode", "Sniffer"}, {"_sniffertype", "1"},
                                                                       {"_includeuserhostinfo", "true"},
                                                                       {"_starttime", "1700000000"}, {"_endtime", "1700003600"},
                                                                       {"page", "1"}, {"rows", "10"}})));
    EXPECT_NE(std::string::npos, sorted.find("\"SPARKLINEVAL\":\"1700000200:1.000:1\"")) << sorted;
    // Its download: every row has the header's columns.
    const std::string csv = Body(Raw(t.admin, Page("ExportAsCSV", {{"_servername", "sniffed"}, {"_sessionid", "s1"},
                                                                   {"_parsemode", "Sniffer"}, {"_sniffertype", "1"},
                                                                   {"_includeuserhostinfo", "true"},
                                                                   {"_starttime", "1700000000"},
                                                                   {"_endtime", "1700003600"}})));
    EXPECT_GE(csvtest::ExpectMatchesHeader(csv).size(), 2u) << csv;

    const std::string off = t.Admin(Page("Sniffer", RunForm("off", "s3", {{"_parsemode", "Sniffer"}})));
    EXPECT_EQ("FAILURE", Status(off));
    EXPECT_EQ(0u, Response(off).find("\"Sniffer is not enabled for this server!  Click \\u003ca id='open_edit_server'"))
        << off;
}

}  // namespace

namespace {

// EXPLAIN takes only a statement of the analysis, found by its identity, in the database its
// row names, and only when the server confirms that the statement's own account may read what it
// names (a log keeps statements the server refused); a statement text of the request is refused.
// A statement that passes is explained only as the server's explain account, set here as an
// administrator sets it (through the JSON interface): an account holding SELECT on the test's
// schema only. Without one, or with one that may do more than read, the reply says why.
class AnalyzerExplain : public AnalyzerPage {
protected:
    void SetUp() override {
        AnalyzerPage::SetUp();
        if (!qvtest::PeerProblem("mariadb").empty()) return;
        ConnectionDetails r;
        r.name.SetAs("maria");
        r.tags.SetAs("web");
        r.SetSetting(2, "127.0.0.1");
        r.SetSetting(8, qvtest::Peer("MARIADB_PORT").c_str());
        r.SetSetting(6, qvtest::Peer("MARIADB_USER").c_str());
        r.SetSetting(7, qvtest::Peer("MARIADB_PASSWORD").c_str());
        r.fileread_directorsftp = 1;
        r.slowQueryLog.slowquery_destination.SetAs("File");
        r.slowQueryLog.slowquery_logpath.SetAs(m_log.c_str());
        m_general = m_dir.path + "/general.log";
        r.generalQueryLog.generalquery_logdestination.SetAs("File");
        r.generalQueryLog.generalquery_logpath.SetAs(m_general.c_str());
        ASSERT_EQ(1, g_ConfigMgr->Add(r));
        admin.reset(new sniftest::Session(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"), "",
                                          std::stoi(qvtest::Peer("MARIADB_PORT"))));
        ASSERT_TRUE(admin->Run("CREATE DATABASE IF NOT EXISTS qa_keep")) << admin->Error();
        ASSERT_TRUE(admin->Run("CREATE TABLE IF NOT EXISTS qa_keep.t1 (k VARCHAR(20))")) << admin->Error();
        ASSERT_TRUE(admin->Run("CREATE USER IF NOT EXISTS 'qa_victim'@'localhost' IDENTIFIED BY 'Victim-pw-2'"));
        // The account whose statements may be explained: SELECT on qa_keep only.
        ASSERT_TRUE(admin->Run("DROP USER IF EXISTS 'qa_reader'@'%'"));
        ASSERT_TRUE(admin->Run("CREATE USER 'qa_reader'@'%' IDENTIFIED BY 'Reader-pw-4'"));
        ASSERT_TRUE(admin->Run("GRANT SELECT ON qa_keep.* TO 'qa_reader'@'%'"));
        // The server's explain account: SELECT on qa_keep only.
        ASSERT_TRUE(admin->Run("DROP USER IF EXISTS 'qx67p_explain'@'%'"));
        ASSERT_TRUE(admin->Run("CREATE USER 'qx67p_explain'@'%' IDENTIFIED BY 'Qx67p-explain-pw'"));
        ASSERT_TRUE(admin->Run("GRANT SELECT ON qa_keep.* TO 'qx67p_explain'@'%'"));
        ASSERT_EQ("", SetExplainAccount(t, "maria", "qx67p_explain", "Qx67p-explain-pw"));
        FixtureUser viewer{"viewer", QuickHash("pw")};
        viewer.allowedTags = "web";
        viewer.userId = 72;
        viewerSession = t.SignIn(viewer, "pw", "127.0.0.53");
        ASSERT_FALSE(viewerSession.empty());
    }
    void TearDown() override {
        if (admin)
            admin->Run("DROP USER IF EXISTS 'qa_victim'@'localhost', 'qa_reader'@'%', 'qx67p_explain'@'%', "
                       "'qx67p_wide'@'%'");
        AnalyzerPage::TearDown();
    }
    // The CRC of each row of a run whose statement holds one of keys.
    std::map<std::string, std::string> Crcs(const std::string& run, std::initializer_list<const char*> keys) {
        std::map<std::string, std::string> crcOf;
        Json::Value parsed;
        std::istringstream in(Response(run));
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, nullptr)) << run;
        for (const Json::Value& row : parsed["data"]) {
            const std::string query = row["query"].asString() + row["orgquery"].asString();
            for (const char* key : keys)
                if (query.find(key) != std::string::npos) crcOf[key] = row["CRC"].asString();
        }
        EXPECT_EQ(crcOf.size(), keys.size()) << run;
        return crcOf;
    }
    std::string Explain(const std::string& session, const std::string& task, const char* mode, Fields more) {
        Fields f = {{"_servername", "maria"}, {"_sessionid", task}, {"_parsemode", mode}};
        f.insert(f.end(), more.begin(), more.end());
        return t.As(session, Page("ExplainQuery", f));
    }
    // A statement that passed every filter in front of the server, explained as the explain
    // account: the plan of its table, without the statement's values.
    static void ExpectPlan(const std::string& reply, const char* table) {
        EXPECT_EQ("SUCCESS", Status(reply)) << reply;
        EXPECT_NE(std::string::npos, reply.find("{\"ProcessList\":[{")) << reply;
        EXPECT_NE(std::string::npos, reply.find(std::string("\"table\":\"") + table + "\"")) << reply;
    }
    // The same statement on a server without an explain account: the reason, with the lines
    // that make one for the statement's schema (never a plan made as the monitoring account).
    static void ExpectNoExplainAccount(const std::string& reply, const char* schema) {
        EXPECT_EQ("FAILURE", Status(reply)) << reply;
        EXPECT_EQ(std::string::npos, reply.find("ProcessList")) << reply;
        EXPECT_NE(std::string::npos, reply.find("explained only as the server's explain account")) << reply;
        EXPECT_NE(std::string::npos, reply.find("CREATE USER 'qorval_explain'@'%' IDENTIFIED BY")) << reply;
        EXPECT_NE(std::string::npos, reply.find(std::string("GRANT SELECT ON `") + schema + "`.* TO")) << reply;
    }
    // The [User_Host] of SlowEntry's rows.
    static std::string SlowUserHost(const std::string& user) { return user + "[" + user + "] @  [127.0.0.1]"; }
    static std::string SlowEntry(const std::string& user, const std::string& statement) {
        return "# Time: 241212 10:00:00\n# User@Host: " + SlowUserHost(user) + "\n# Thread_id: 8  Schema:   QC_hit: No\n# Query_time: 1.0  Lock_time: 0.000100  "
               "Rows_sent: 1  Rows_examined: 10\nSET timestamp=1733997600;\n" + statement + "\n";
    }
    std::unique_ptr<sniftest::Session> admin;
    std::string viewerSession;
    std::string m_general;
};

TEST_F(AnalyzerExplain, ASlowLogStatementIsExplainedOnlyForItsAccountsRights) {
    QV_REQUIRE_PEER("mariadb");
    const std::string hash =
        admin->Column("SELECT SUBSTR(authentication_string, 2, 20) FROM mysql.user WHERE User = 'qa_victim'")[0];
    ASSERT_EQ(hash.size(), 20u);
    // A slow log of four statements, one of them the extraction through the server's error text
    // (any client can put a statement into a log). The log names no database for its rows, so
    // the statements name theirs.
    const std::string extraction =
        "SELECT * FROM information_schema.tables WHERE 1=ExtractValue(1,CONCAT(0x7e,(SELECT "
        "SUBSTR(authentication_string,1,30) FROM mysql.user WHERE User='qa_victim')))";
    std::ofstream(m_log, std::ios::binary) << SlowEntry("qa_reader", "SELECT k FROM qa_keep.t1 WHERE k = '4111111111111111';")
                                           << SlowEntry("qa_reader", "SELECT k FROM qa_keep.nosuch_table_qa;")
                                           << SlowEntry("qa_reader", extraction + ";")
                                           << SlowEntry("qv_app", "SELECT k FROM qa_keep.t1 WHERE k LIKE '41%';");
    const Fields grouped = {{"_includeuserhostinfo", "true"}};
    const std::string run = t.Admin(Page("ParseSQLog", RunForm("maria", "e1", grouped)));
    ASSERT_EQ("SUCCESS", Status(run)) << run;
    auto crcOf = Crcs(run, {"WHERE k = ", "nosuch_table_qa", "ExtractValue", "LIKE"});
    const std::string reader = SlowUserHost("qa_reader");

    // By its identity: the plan, without the rewritten statement. A database the request names
    // is not used. A log file's text cannot vouch for its account: a user without every right
    // gets the reason instead.
    ASSERT_EQ("SUCCESS", Status(t.As(viewerSession, Page("ParseSQLog", RunForm("maria", "e1", grouped)))));
    std::string reply = Explain(t.admin, "e1", "ParseSQLog",
                                {{"_crc", crcOf["WHERE k = "]}, {"_db", "mysql"}, {"_userhost", reader}});
    ExpectPlan(reply, "t1");
    EXPECT_EQ(std::string::npos, reply.find("4111111111111111")) << reply;
    reply = Explain(viewerSession, "e1", "ParseSQLog", {{"_crc", crcOf["WHERE k = "]}, {"_userhost", reader}});
    EXPECT_EQ("FAILURE", Status(reply)) << reply;
    EXPECT_NE(std::string::npos, reply.find(std::string("Error: 0, ") + kExplainLogTextAccount)) << reply;

    // A table that does not exist passes the filter too; the server's refusal is answered with
    // the fixed text, and nothing of it reaches the log.
    reply = Explain(t.admin, "e1", "ParseSQLog", {{"_crc", crcOf["nosuch_table_qa"]}, {"_userhost", reader}});
    EXPECT_EQ("FAILURE", Status(reply)) << reply;
    EXPECT_NE(std::string::npos, reply.find("Error: 0, The server could not explain this statement.")) << reply;
    EXPECT_EQ(std::string::npos, t.env.Log().find("nosuch_table_qa")) << t.env.Log();
    // The extraction names the server's own schemas: refused before anything is sent; the
    // account without rights on qa_keep: refused after the server's answer.
    const struct {
        const char* key;
        const char* user;
        const char* refusal;
    } refused[] = {{"ExtractValue", "qa_reader", kExplainSystemSchema}, {"LIKE", "qv_app", kExplainAccountNotConfirmed}};
    for (const auto& c : refused) {
        reply = Explain(t.admin, "e1", "ParseSQLog", {{"_crc", crcOf[c.key]}, {"_userhost", SlowUserHost(c.user)}});
        EXPECT_EQ("FAILURE", Status(reply)) << reply;
        EXPECT_EQ(std::string::npos, reply.find(hash)) << reply;
        EXPECT_NE(std::string::npos, reply.find(std::string("Error: 0, ") + c.refusal)) << reply;
    }
    for (const Fields& free : {Fields{{"_examplequery", extraction}, {"_db", "mysql"}},
                               Fields{{"_crc", ""}, {"_examplequery", "SELECT k FROM t1"}, {"_db", "qa_keep"}}}) {
        reply = Explain(t.admin, "e1", "ParseSQLog", free);
        EXPECT_EQ("FAILURE", Status(reply)) << reply;
        EXPECT_NE(std::string::npos, reply.find("Only a statement of this analysis can be explained.")) << reply;
        EXPECT_EQ(std::string::npos, reply.find(hash)) << reply;
    }
    EXPECT_EQ("FAILURE", Status(Explain(t.admin, "e1", "ParseSQLog", {{"_crc", "12345"}})));

    // A run that merges every account's statements cannot tell whose a statement is.
    const std::string merged = t.Admin(Page("ParseSQLog", RunForm("maria", "e2")));
    ASSERT_EQ("SUCCESS", Status(merged)) << merged;
    reply = Explain(t.admin, "e2", "ParseSQLog", {{"_crc", Crcs(merged, {"WHERE k = "})["WHERE k = "]}});
    EXPECT_EQ("FAILURE", Status(reply)) << reply;
    EXPECT_NE(std::string::npos, reply.find(kExplainAccountUnknown)) << reply;
    EXPECT_EQ((std::vector<std::string>{"t1"}), admin->Column("SHOW TABLES FROM qa_keep"));
}

// The explain account decides, as an administrator stores it on the server: none (the reason
// with the lines that make one), one that may do more than read (refused with the grants that
// are too wide, before anything of the statement is sent), one that may only read (the plan).
TEST_F(AnalyzerExplain, TheStoredExplainAccountDecides) {
    QV_REQUIRE_PEER("mariadb");
    ASSERT_TRUE(admin->Run("CREATE USER 'qx67p_wide'@'%' IDENTIFIED BY 'Qx67p-wide-pw'"));
    ASSERT_TRUE(admin->Run("GRANT SELECT ON qa_keep.* TO 'qx67p_wide'@'%'"));
    ASSERT_TRUE(admin->Run("GRANT FILE ON *.* TO 'qx67p_wide'@'%'"));
    std::ofstream(m_log, std::ios::binary) << SlowEntry("qa_reader", "SELECT k FROM qa_keep.t1 WHERE k = 'qx67p-sent';");
    const std::string run = t.Admin(Page("ParseSQLog", RunForm("maria", "a1", {{"_includeuserhostinfo", "true"}})));
    ASSERT_EQ("SUCCESS", Status(run)) << run;
    const std::string crc = Crcs(run, {"WHERE k = "})["WHERE k = "];
    const struct {
        const char* user;
        const char* password;
        std::vector<std::string> parts;  // of the reply, in order
    } cases[] = {
        {"", "",
         {"\"FAILURE\"", "This statement is not explained: a statement that is not running is explained only as the "
                          "server's explain account, never as the monitoring account, and this server has none.",
          "CREATE USER 'qorval_explain'@'%' IDENTIFIED BY 'choose a password';",
          "GRANT SELECT ON `qa_keep`.* TO 'qorval_explain'@'%';"}},
        {"qx67p_wide", "Qx67p-wide-pw",
         {"\"FAILURE\"", "the explain account qx67p_wide may do more than read.", "Grants that are too wide:",
          "GRANT FILE ON *.* TO `qx67p_wide`@`%`"}},
        {"qx67p_explain", "Qx67p-explain-pw", {"\"SUCCESS\"", "{\"ProcessList\":[{", "\"table\":\"t1\""}},
        // Removed again: no plan any more.
        {"", "", {"\"FAILURE\"", "this server has none."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.user ? c.user : "no account");
        ASSERT_EQ("", SetExplainAccount(t, "maria", c.user, c.password));
        const std::string reply =
            Explain(t.admin, "a1", "ParseSQLog", {{"_crc", crc}, {"_userhost", SlowUserHost("qa_reader")}});
        size_t at = 0;
        for (const std::string& part : c.parts) {
            const size_t found = reply.find(part, at);
            EXPECT_NE(std::string::npos, found) << part << "\n in " << reply;
            if (found != std::string::npos) at = found + part.size();
        }
        // Never the statement's values, nor the wide account's password hash.
        EXPECT_EQ(std::string::npos, reply.find("qx67p-sent")) << reply;
        EXPECT_EQ(std::string::npos, reply.find("IDENTIFIED BY PASSWORD")) << reply;
    }
}

// Rows per user and host share a statement's identity: the explained row is the one of the
// chosen account, never another account's of the same identity (whichever comes first).
TEST_F(AnalyzerExplain, EachAccountsRowOfOneStatementIsJudgedByItsOwnAccount) {
    QV_REQUIRE_PEER("mariadb");
    const std::string statement = "SELECT k FROM qa_keep.t1 WHERE k = 'shared';";
    std::ofstream(m_log, std::ios::binary) << SlowEntry("qv_app", statement) << SlowEntry("qa_reader", statement)
                                           << SlowEntry("qv_app", statement);
    const std::string run = t.Admin(Page("ParseSQLog", RunForm("maria", "e3", {{"_includeuserhostinfo", "true"}})));
    ASSERT_EQ("SUCCESS", Status(run)) << run;
    Json::Value parsed;
    std::istringstream in(Response(run));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, nullptr)) << run;
    std::map<std::string, std::string> userHostOf;
    std::string crc;
    for (const Json::Value& row : parsed["data"]) {
        const std::string userHost = row.isMember("User_Host") ? row["User_Host"].asString() : row["user_host"].asString();
        userHostOf[userHost.substr(0, userHost.find('['))] = userHost;
        if (!crc.empty()) {
            EXPECT_EQ(crc, row["CRC"].asString()) << run;
        }
        crc = row["CRC"].asString();
    }
    ASSERT_EQ(2u, userHostOf.size()) << Response(run);
    const struct {
        const char* user;
        bool explained;
    } cases[] = {{"qa_reader", true}, {"qv_app", false}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.user);
            const std::string reply =
                Explain(t.admin, "e3", "ParseSQLog", {{"_crc", crc}, {"_userhost", userHostOf[c.user]}});
            if (c.explained) {
                ExpectPlan(reply, "t1");
            } else {
                EXPECT_EQ("FAILURE", Status(reply)) << reply;
                EXPECT_NE(std::string::npos, reply.find(kExplainAccountNotConfirmed)) << reply;
            }
        }
    }
    // Without the account the row is not chosen for one.
    const std::string reply = Explain(t.admin, "e3", "ParseSQLog", {{"_crc", crc}});
    EXPECT_EQ("FAILURE", Status(reply)) << reply;
    EXPECT_EQ(std::string::npos, reply.find("ProcessList")) << reply;
}

// The attack: an account with USAGE only sends a statement the server refuses (1142) but writes
// to the general log first; its plan ("Impossible WHERE" or not) and the rewritten statement
// would answer a guess about another account's password hash. Refused with and without the
// show-literals right; a statement its account may run still passes the filter.
TEST_F(AnalyzerExplain, ARefusedStatementOfTheGeneralLogIsNeverExplained) {
    QV_REQUIRE_PEER("mariadb");
    const std::string guess = "SELECT 1 AS g_D1 FROM mysql.global_priv WHERE User='qa_victim' AND Priv LIKE "
                              "'%\"authentication_string\":\"*D1%'";
    const std::string plain = "SELECT k FROM qa_keep.t1 WHERE k = 'g_D2'";
    // The refused statements, really refused by the server.
    sniftest::Session app(qvtest::Peer("MARIADB_APP_USER"), qvtest::Peer("MARIADB_APP_PASSWORD"), "",
                          std::stoi(qvtest::Peer("MARIADB_PORT")));
    EXPECT_FALSE(app.Run(guess));
    EXPECT_FALSE(app.Run(plain));
    // The file outlives a restart of the server: before it, id 41 was the monitoring account
    // (SELECT on *.*), after it the same id is the login with USAGE only. Id 43 changes from the
    // reader to that login (or tries to: the log cannot tell).
    const std::string banner = "/usr/sbin/mariadbd, Version: 10.11.6-MariaDB-0+deb12u1-log (Debian 12). started with:\n"
                               "Tcp port: 23306  Unix socket: /tmp/x.sock\nTime\t\t    Id Command\tArgument\n";
    std::ofstream(m_general, std::ios::binary)
        << banner + "241212 09:00:00\t     41 Connect\t" + qvtest::Peer("MARIADB_USER") + "@localhost on  using TCP/IP\n"
           "\t\t     41 Query\tSELECT 1\n" + banner +
           "241212 10:00:00\t     41 Connect\tqv_app@localhost on  using TCP/IP\n"
           "\t\t     41 Query\t" + guess + "\n"
           "\t\t     41 Query\t" + plain + "\n"
           "241212 10:00:01\t     42 Connect\tqa_reader@localhost on qa_keep using TCP/IP\n"
           "\t\t     42 Query\tSELECT k AS reader FROM qa_keep.t1 WHERE k = 'x'\n"
           "\t\t     43 Connect\tqa_reader@localhost on qa_keep using TCP/IP\n"
           "\t\t     43 Change user\tqv_app@localhost on qa_keep using TCP/IP\n"
           "\t\t     43 Query\tSELECT k AS changed FROM qa_keep.t1 WHERE k = 'y'\n";
    for (const bool grouped : {true, false}) {
        SCOPED_TRACE(grouped ? "by user and host" : "merged");
        const Fields form = {{"_parsemode", "ParseGQLog"}, {"_includeuserhostinfo", grouped ? "true" : "false"},
                             {"_isliteralfilter", "false"}};
        for (const std::string& session : {t.admin, viewerSession}) {
            SCOPED_TRACE(session == t.admin ? "show literals" : "no literals");
            const std::string run = t.As(session, Page("ParseGQLog", RunForm("maria", "g1", form)));
            ASSERT_EQ("SUCCESS", Status(run)) << run;
            auto crcOf = Crcs(run, {"global_priv", "SELECT k FROM", "AS reader", "AS changed"});
            // The account of each row (the login's; none after Change user).
            const struct {
                const char* key;
                const char* userHost;
            } refused[] = {{"global_priv", "qv_app@localhost"}, {"SELECT k FROM", "qv_app@localhost"}, {"AS changed", ""}};
            for (const auto& r : refused) {
                const char* key = r.key;
                const std::string reply =
                    Explain(session, "g1", "ParseGQLog", {{"_crc", crcOf[key]}, {"_userhost", r.userHost}});
                EXPECT_EQ("FAILURE", Status(reply)) << reply;
                EXPECT_EQ(std::string::npos, reply.find("ProcessList")) << reply;
                EXPECT_EQ(std::string::npos, reply.find("Impossible")) << reply;
                EXPECT_NE(std::string::npos, reply.find("Explain query failed!")) << reply;
            }
            const std::string reply = Explain(session, "g1", "ParseGQLog",
                                              {{"_crc", crcOf["AS reader"]}, {"_userhost", "qa_reader@localhost"}});
            if (session != t.admin) {
                // A log file's text vouches for no account: only users holding every right.
                EXPECT_NE(std::string::npos, reply.find(kExplainLogTextAccount)) << reply;
            } else if (grouped) {
                ExpectPlan(reply, "t1");
            } else {
                EXPECT_NE(std::string::npos, reply.find(kExplainAccountUnknown)) << reply;
            }
        }
    }
}

// A log file's text can hold lines that read as another account's entries: MariaDB writes a
// statement's text verbatim, line breaks included, and before it parses it, so a low account's
// statement can carry a "Connect root@localhost" line and root's "statement" after it (outside
// any quote or comment, whose lines the reader keeps with their statement: the server then
// refuses the text, but it is in the log; in a comment, the same lines are the statement's).
// The log tables keep the account the server recorded. For a user without every right only the
// tables vouch for an account.
TEST_F(AnalyzerExplain, OnlyTheLogTablesVouchForAStatementsAccount) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::ThrowawayMariaDB own;
    ASSERT_EQ("", own.Start({"--log-output=FILE,TABLE", "--slow-query-log=1", "--long-query-time=0",
                             "--slow-query-log-file=slow.log"}));
    ASSERT_TRUE(own.Sql("CREATE DATABASE low; CREATE TABLE low.own (id INT PRIMARY KEY, s VARCHAR(40)); "
                        "INSERT INTO low.own VALUES (1, 'mine'); CREATE DATABASE priv; CREATE TABLE priv.secret "
                        "(id INT PRIMARY KEY, s VARCHAR(40)); INSERT INTO priv.secret VALUES (1, 'TOPSECRET-7f3a'); "
                        "CREATE USER 'qv_low'@'%' IDENTIFIED BY 'Low-pw-42'; GRANT SELECT ON low.* TO 'qv_low'@'%'; "
                        "CREATE USER 'qx67p_explain'@'%' IDENTIFIED BY 'Qx67p-explain-pw'; "
                        "GRANT SELECT ON low.* TO 'qx67p_explain'@'%';"));
    {
        sniftest::Session low("qv_low", "Low-pw-42", "", own.Port());
        ASSERT_EQ(low.Error(), "");
        ASSERT_TRUE(low.Run("SELECT 1 /*\n\t\t 4250 Connect\troot@localhost on  using Socket\n\t\t 4250 Query\t"
                            "SELECT s FROM priv.secret WHERE id = 1 AND s LIKE 'T%'\n\t\t 4250 Quit\t*/"));
        ASSERT_FALSE(low.Run("SELECT 1\n\t\t 4250 Connect\troot@localhost on  using Socket\n\t\t 4250 Query\t"
                             "SELECT s FROM priv.secret WHERE id = 1 AND s LIKE 'T%'\n\t\t 4250 Quit\t"));
        ASSERT_TRUE(low.Run("SELECT s FROM low.own WHERE id = 1"));
    }
    for (const char* destination : {"File", "TABLE"}) {
        ConnectionDetails r;
        r.name.SetAs(destination[0] == 'F' ? "ownfile" : "owntable");
        r.tags.SetAs("web");
        r.SetSetting(2, "127.0.0.1");
        r.SetSetting(8, std::to_string(own.Port()).c_str());
        r.SetSetting(6, qvtest::ThrowawayMariaDB::kUser);
        r.SetSetting(7, qvtest::ThrowawayMariaDB::kPassword);
        r.fileread_directorsftp = 1;
        r.slowQueryLog.slowquery_destination.SetAs(destination);
        r.slowQueryLog.slowquery_logpath.SetAs((own.Dir() + "/data/slow.log").c_str());
        r.generalQueryLog.generalquery_logdestination.SetAs(destination);
        r.generalQueryLog.generalquery_logpath.SetAs(own.GeneralLog().c_str());
        ASSERT_EQ(1, g_ConfigMgr->Add(r));
        ASSERT_EQ("", SetExplainAccount(t, r.name.GetText(), "qx67p_explain", "Qx67p-explain-pw"));
    }
    // The rows of a run: each row's account and statement texts by its identity.
    struct Row {
        std::string crc, userHost, text;
    };
    auto rowsOf = [](const std::string& run) {
        std::vector<Row> rows;
        Json::Value parsed;
        std::istringstream in(Response(run));
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, nullptr)) << run;
        for (const Json::Value& row : parsed["data"])
            rows.push_back({row["CRC"].asString(),
                            row.isMember("User_Host") ? row["User_Host"].asString() : row["user_host"].asString(),
                            row["query"].asString() + row["orgquery"].asString()});
        return rows;
    };
    const struct {
        const char* server;
        const char* mode;
        const char* user;  // the account the row names
        const char* key;   // part of its statement
        bool byAdmin;
        const char* refusal;  // "" when explained
    } cases[] = {
        // The forged entry: root's statement in the file passes for the administrator on trust,
        // and is then explained only as the explain account, which may not read priv: the
        // server refuses it.
        {"ownfile", "ParseGQLog", "root", "secret WHERE", false, kExplainLogTextAccount},
        {"ownfile", "ParseGQLog", "root", "secret WHERE", true, "The server could not explain this statement."},
        {"ownfile", "ParseGQLog", "qv_low", "own", false, kExplainLogTextAccount},
        {"ownfile", "ParseSQLog", "qv_low", "own", false, kExplainLogTextAccount},
        // The tables: the low account's own statement passes; its comment is its statement's.
        {"owntable", "ParseGQLog", "qv_low", "own", false, ""},
        {"owntable", "ParseSQLog", "qv_low", "own", false, ""},
        {"owntable", "ParseGQLog", "qv_low", "SELECT ? ", false, kExplainAccountNotConfirmed},
    };
    int task = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.mode + " " + c.user + " " + c.key + (c.byAdmin ? " admin" : ""));
        const std::string session = c.byAdmin ? t.admin : viewerSession;
        const std::string key = "f" + std::to_string(++task);
        const std::string run = t.As(session, Page(c.mode, RunForm(c.server, key, {{"_parsemode", c.mode},
                                                                                   {"_includeuserhostinfo", "true"},
                                                                                   {"_isliteralfilter", "false"},
                                                                                   {"_hidemonitoring", "false"}})));
        ASSERT_EQ("SUCCESS", Status(run)) << run;
        const Row* chosen = nullptr;
        const std::vector<Row> rows = rowsOf(run);
        for (const Row& row : rows) {
            if (row.userHost.rfind(c.user, 0) == 0 && row.text.find(c.key) != std::string::npos) chosen = &row;
            // The tables never give the low account's comment to root.
            if (c.server[3] == 't') {
                EXPECT_FALSE(row.userHost.rfind("root", 0) == 0 && row.text.find("secret WHERE") != std::string::npos)
                    << row.text;
            }
        }
        if (!chosen) {
            ADD_FAILURE() << "no row of " << c.user << " with " << c.key << ": " << Response(run);
            continue;
        }
        const std::string reply =
            t.As(session, Page("ExplainQuery", {{"_servername", c.server}, {"_sessionid", key}, {"_parsemode", c.mode},
                                                {"_crc", chosen->crc}, {"_userhost", chosen->userHost}}));
        if (!*c.refusal) {
            ExpectPlan(reply, "own");
        } else {
            EXPECT_EQ("FAILURE", Status(reply)) << reply;
            EXPECT_NE(std::string::npos, reply.find(std::string("Error: 0, ") + c.refusal)) << reply;
        }
        EXPECT_EQ(std::string::npos, reply.find("TOPSECRET")) << reply;
    }
}

}  // namespace

namespace {

TEST_F(AnalyzerPage, SettingsQueriesAndThePerformanceSchemaAdvice) {
    AddServer("empty", "", "web", 2, 1);
    AddServer("plist", "TABLE", "web", 1, 1);
    struct Case {
        const char* server;
        const char* action;
        const char* mode;
        const char* body;
    } const cases[] = {
        {"db1", "IsFile", "ParseSQLog", "\"1\""},      {"empty", "IsFile", "ParseSQLog", "\"0\""},
        {"plist", "IsFile", "ParseSQLog", "\"0\""},    {"db1", "IsFile", "Sniffer", "\"\""},
        {"db1", "IsProcesslistSniffer", "", "\"0\""},  {"plist", "IsProcesslistSniffer", "", "\"1\""},
        {"empty", "IsProcesslistSniffer", "", "\"2\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.action + " " + c.mode);
        EXPECT_EQ(c.body, Response(t.Admin(Page(c.action, {{"_servername", c.server}, {"_sessionid", "q1"},
                                                             {"_parsemode", c.mode}}))));
    }
    // A performance_schema failure keeps its own advice: no settings link after it.
    const std::string ps = t.Admin(Page("Sniffer", RunForm("empty", "q2", {{"_parsemode", "Sniffer"}})));
    EXPECT_EQ("FAILURE", Status(ps));
    EXPECT_NE(std::string::npos, Response(ps).find("Performance Schema")) << ps;
    EXPECT_EQ(std::string::npos, Response(ps).find("open_edit_server")) << ps;
}

}  // namespace
