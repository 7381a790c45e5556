// The slow-log file reader over fixture logs: entry assembly, header fields, comments and
// statements of every shape (also a log MariaDB 10.11 wrote of statements ending in comments),
// chunk boundaries, byte windows and time frames, the error texts, and the same log read over SFTP
// from the loopback OpenSSH server.
#include "querylog/slowquerylogfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"
#include "tests/querylog/querylog_test_util.h"
#include "tests/src/qxsshtest.h"

namespace {

using qltest::Page;

// Unix time of a short log stamp, read in the host's zone as the reader does.
int64_t Local(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

// The Unix time of a short stamp "YYMMDD hh:mm:ss" in the host's zone.
int64_t LocalStamp(const std::string& time) {
    auto two = [&](size_t at) { return std::stoi(time.substr(at, 2)); };
    return Local(2000 + two(0), two(2), two(4), two(7), two(10), two(13));
}

// One MariaDB entry with the plan fields; an entry with a time line also carries its epoch
// ("SET timestamp="), as the server writes them.
std::string Entry(const std::string& time, const std::string& user, const std::string& qt, const std::string& lt,
                  int sent, int examined, const std::string& statement, bool fullScan = false) {
    std::string e;
    if (!time.empty()) e += "# Time: " + time + "\n";
    e += "# User@Host: " + user + "\n";
    e += "# Thread_id: 8  Schema: shop  QC_hit: No\n";
    e += "# Query_time: " + qt + "  Lock_time: " + lt + "  Rows_sent: " + std::to_string(sent) +
         "  Rows_examined: " + std::to_string(examined) + "\n";
    e += "# Rows_affected: 2  Bytes_sent: 120\n";
    e += std::string("# Full_scan: ") + (fullScan ? "Yes" : "No") + "  Full_join: No  Tmp_table: No  Tmp_table_on_disk: No\n";
    e += "# Filesort: Yes  Filesort_on_disk: No  Merge_passes: 0  Priority_queue: No\n";
    e += "use shop;\n";
    if (!time.empty()) e += "SET timestamp=" + std::to_string(LocalStamp(time)) + ";\n";
    e += statement + "\n";
    return e;
}

const char kBanner[] =
    "/usr/sbin/mariadbd, Version: 10.11.6-MariaDB-0+deb12u1-log (Debian 12). started with:\n"
    "Tcp port: 3306  Unix socket: /run/mysqld/mysqld.sock\n"
    "Time\t\t    Id Command\tArgument\n";

const char kApp[] = "app[app] @ web1 [10.0.0.5]";

class SlowFile : public qltest::WorkDbFixture {
protected:
    struct Run {
        std::unique_ptr<Page> page;
        int result = -1;
        std::string error;
        int extraInfo = 0, rowsAffected = 0;
        int64_t total = 0, processed = 0;
        std::string Value(const std::string& sql) { return page->Value(sql); }
    };

    std::string WriteLog(const std::string& text, const char* name = "slow.log") {
        const std::string path = m_dir.path + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The filter's texts; a start other than "all" limits the time frame.
    struct Filter {
        std::string start = "all", end = "all", readLimit = "all";
        int includeUserHost = 0;
        std::string hideUser;  // the monitoring account "Hide Qorval's own statements" leaves out
        std::string users;     // only these users
    };
    static Filter AllFilter() { return Filter(); }

    // remote: the server of the run; its log is read over SFTP unless overSftp is false.
    std::unique_ptr<Run> Read(const std::string& path, const Filter& f, const ConnectionDetails* remote = nullptr,
                              bool overSftp = true) {
        AnalyzerFilter filter;
        qltest::SetLogFilter(filter, f.start, f.end, f.readLimit, "all");
        filter.includeUserHost = f.includeUserHost;
        filter.hideUser.SetAs(f.hideUser.c_str());
        filter.filterUser.SetAs(f.users.c_str());
        filter.byUser = 1;
        auto result = std::make_unique<Run>();
        Run& run = *result;
        run.page = std::make_unique<Page>(std::string("_sessionid=f1") +
                                              (filter.includeUserHost ? "&_includeuserhostinfo=true" : ""),
                                          "A");
        run.page->MakeFillTable("ParseSQLog");
        EXPECT_EQ(1, g_SessionMgr->AddTask(qxString("A"), qxString("f1")));

        ConnectionDetails local;
        local.name.SetAs("db1");
        LogFileDetails file;
        file.path.SetAs(path.c_str());
        file.accessKind = remote && overSftp ? 1 : 0;
        SlowQueryLogFile source;
        source.SetFlushKeys(1);  // writes on the way as well as at the end
        run.result = source.Populate(filter, file, remote ? *remote : local, &(*run.page)->GetWorkDb(),
                                     qxString("A"), qxString("f1"), &run.extraInfo, &run.rowsAffected);
        run.error = source.GetErrorText();
        SessionTask progress;
        g_SessionMgr->GetTask(qxString("A"), qxString("f1"), progress);
        run.total = progress.total;
        run.processed = progress.processed;
        return result;
    }
};

TEST_F(SlowFile, FoldsEveryStatementShapeOnce) {
    const std::string t0 = "241212 10:00:00";
    std::string log = kBanner;
    log += Entry(t0, kApp, "0.500000", "0.000100", 1, 10, "SELECT * FROM t WHERE id = 1;", true);
    log += Entry("", kApp, "0.250001", "0.000200", 1, 20, "select * from t where id = 22;");
    log += Entry("241212 10:00:05", "ops[ops] @ localhost []", "1.000000", "0.000000", 0, 0,
                 "SELECT a,\n       b\nFROM t2 WHERE x = 'Rows_sent: 99'\n  AND y = 3;");
    log += Entry("", kApp, "0.1", "0.0", 0, 0, "/* c */ SELECT 7 FROM t3;");
    log += Entry("", kApp, "0.1", "0.0", 0, 0, "/* open\nstill; open */ SELECT 8 FROM t4;");
    log += Entry("", kApp, "0.1", "0.0", 1, 0, "(SELECT 1) UNION (SELECT 2);");
    log += Entry("", kApp, "0.1", "0.0", 0, 0, "REPLACE INTO t VALUES (1);");
    log += Entry("", kApp, "0.1", "0.0", 0, 0, "DROP TABLE IF EXISTS gone;");
    log += Entry("", kApp, "0.1", "0.0", 1, 1, "WITH c AS (SELECT 1 AS n) SELECT n FROM c;");
    log += Entry("", kApp, "0.1", "0.0", 0, 0, "CREATE USER 'u'@'%' IDENTIFIED BY 'Secr3t!';");
    // A restart between entries: the banner stores nothing.
    log += kBanner;
    // The last statement has no ";" and the file no line break.
    log += Entry("241212 10:00:09", kApp, "0.3", "0.0", 0, 0, "SELECT 9 FROM last_one");
    log.pop_back();

    auto run = Read(WriteLog(log), AllFilter());
    ASSERT_EQ(1, run->result) << run->error;
    EXPECT_EQ(1, run->extraInfo);
    EXPECT_EQ(1, run->rowsAffected);
    EXPECT_EQ("10", run->Value("SELECT COUNT(*) FROM f1")) << run->page->Dump("f1");
    EXPECT_EQ("11", run->Value("SELECT SUM(Count) FROM f1"));

    const std::string first = " FROM f1 WHERE Query LIKE 'SELECT * FROM t WHERE id = ?%'";
    EXPECT_EQ("2", run->Value("SELECT Count" + first));
    EXPECT_EQ("0.750001", run->Value("SELECT printf('%.6f', Average_Time)" + first));
    EXPECT_EQ("0.500000", run->Value("SELECT printf('%.6f', Max_Time)" + first));
    EXPECT_EQ("0.000300", run->Value("SELECT printf('%.6f', Lock_time)" + first));
    EXPECT_EQ("2|30|4", run->Value("SELECT Average_Rows_Sent || '|' || Average_Rows_Examined || '|' || rows_affected" + first));
    // The plan flags of the first entry; the database is the entry's "Schema:".
    EXPECT_EQ("1|1|0", run->Value("SELECT is_full_scan || '|' || is_file_sort || '|' || is_full_join" + first));
    EXPECT_EQ("shop", run->Value("SELECT Db" + first));
    EXPECT_EQ(std::to_string(Local(2024, 12, 12, 10, 0, 0)), run->Value("SELECT First_Seen" + first));
    EXPECT_EQ(kApp, run->Value("SELECT User_Host" + first));

    // The three-line statement is joined once; its literal "Rows_sent: 99" is no header.
    const std::string multi = " FROM f1 WHERE ExampleQuery LIKE 'SELECT a,%'";
    EXPECT_EQ("1|0", run->Value("SELECT Count || '|' || Average_Rows_Sent" + multi));
    EXPECT_EQ(std::to_string(Local(2024, 12, 12, 10, 0, 5)), run->Value("SELECT Last_Seen" + multi));
    for (const char* like : {"%SELECT 7 FROM t3%", "%SELECT 8 FROM t4%", "(SELECT 1) UNION%", "REPLACE INTO%",
                             "DROP TABLE IF EXISTS%", "WITH c AS%", "CREATE USER%", "SELECT 9 FROM last_one%"}) {
        EXPECT_EQ("1", run->Value(std::string("SELECT Count FROM f1 WHERE ExampleQuery LIKE '") + like + "'")) << like;
    }
    EXPECT_EQ("0", run->Value("SELECT COUNT(*) FROM f1 WHERE Query LIKE '%Secr3t%' OR ExampleQuery LIKE '%Secr3t%' "
                             "OR User_Host LIKE '%Secr3t%'"));
}

TEST_F(SlowFile, EntryTimesAndUserHostForms) {
    const struct {
        const char* name;
        std::string log;
        int64_t first;  // 0: nothing stored
        const char* userHost;
    } cases[] = {
        {"no time line before the first entry",
         Entry("", kApp, "0.1", "0.0", 0, 0, "SELECT 1;") + Entry("241212 10:00:00", kApp, "0.1", "0.0", 0, 0, "SELECT 2 FROM x;"),
         Local(2024, 12, 12, 10, 0, 0), kApp},
        {"MySQL 8 form, ISO time in UTC",
         "# Time: 2024-12-12T10:00:00.123456Z\n# User@Host: app[app] @ web1 [10.0.0.5]  Id: 12\n"
         "# Query_time: 0.000250  Lock_time: 0.000010 Rows_sent: 1  Rows_examined: 1\nSET timestamp=1733997600;\n"
         "SELECT 2 FROM x;\n",
         1733997600, kApp},
        {"a banner only", kBanner, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = Read(WriteLog(c.log), AllFilter());
        if (!c.first) {
            EXPECT_EQ(0, run->result);
            EXPECT_EQ("No queries were found!<br>Make sure you have entered the correct filename.", run->error);
            continue;
        }
        ASSERT_EQ(1, run->result) << run->error;
        EXPECT_EQ("1", run->Value("SELECT SUM(Count) FROM f1"));
        EXPECT_EQ(std::to_string(c.first), run->Value("SELECT First_Seen FROM f1"));
        EXPECT_EQ(c.userHost, run->Value("SELECT User_Host FROM f1"));
    }
}

TEST_F(SlowFile, ChunkBoundariesSplitNothingTwice) {
    // Padding entries push the chunk boundary into the middle of the "# Query_time" line, of a
    // statement's second line and right after a line break of the entry under test.
    const std::string probe =
        Entry("241212 11:00:00", kApp, "2.000001", "0.000100", 3, 4, "SELECT probe,\n  x FROM p WHERE k = 5;");
    const size_t qt = probe.find("# Query_time") + 7;
    const size_t st = probe.find("  x FROM") + 3;
    const size_t nl = probe.find("use shop;");
    for (size_t at : {qt, st, nl}) {
        SCOPED_TRACE(at);
        std::string log;
        const std::string pad = Entry("241212 10:00:00", kApp, "0.1", "0.0", 0, 0, "SELECT pad FROM q;");
        while (log.size() + pad.size() < SlowQueryLogFile::kChunkBytes - at) log += pad;
        log += std::string(SlowQueryLogFile::kChunkBytes - at - log.size(), '\n');
        log += probe;
        ASSERT_EQ(static_cast<size_t>(SlowQueryLogFile::kChunkBytes), log.find(probe) + at);
        auto run = Read(WriteLog(log), AllFilter());
        ASSERT_EQ(1, run->result) << run->error;
        const std::string p = " FROM f1 WHERE ExampleQuery LIKE 'SELECT probe,%'";
        EXPECT_EQ("1|2.000001|3|4", run->Value("SELECT Count || '|' || printf('%.6f', Average_Time) || '|' || "
                                              "Average_Rows_Sent || '|' || Average_Rows_Examined" + p));
        EXPECT_EQ("1", run->Value("SELECT COUNT(*) FROM f1 WHERE ExampleQuery LIKE '%x FROM p%'"));
    }
}

TEST_F(SlowFile, WindowsAndFrames) {
    std::string log;
    for (int i = 0; i < 1200; ++i)
        log += Entry("241212 10:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00", kApp, "0.1",
                     "0.0", 1, 1, "SELECT " + std::to_string(i) + " FROM w;");
    ASSERT_GT(log.size(), 200000u);
    const std::string path = WriteLog(log);

    Filter window;
    window.readLimit = "100000";
    auto last = Read(path, window);
    ASSERT_EQ(1, last->result) << last->error;
    EXPECT_EQ(100000, last->total);
    EXPECT_EQ(100000, last->processed);
    const int64_t inWindow = std::stoll(last->Value("SELECT SUM(Count) FROM f1"));
    const std::string tail = log.substr(log.size() - 100000);
    int64_t timeLines = 0;
    for (size_t at = tail.find("# Time: "); at != std::string::npos; at = tail.find("# Time: ", at + 1)) ++timeLines;
    EXPECT_EQ(timeLines, inWindow);

    window.readLimit = std::to_string(log.size() * 2);
    auto whole = Read(path, window);
    ASSERT_EQ(1, whole->result) << whole->error;
    EXPECT_EQ("1200", whole->Value("SELECT SUM(Count) FROM f1"));
    EXPECT_EQ(static_cast<int64_t>(log.size()), whole->total);

    // A frame of two minutes keeps the entries at both bounds: minutes 10, 11 and 12 of every
    // hour-long round, 20 rounds.
    Filter frame;
    frame.start = std::to_string(Local(2024, 12, 12, 10, 10, 0));
    frame.end = std::to_string(Local(2024, 12, 12, 10, 12, 0));
    auto framed = Read(path, frame);
    ASSERT_EQ(1, framed->result) << framed->error;
    EXPECT_EQ("60", framed->Value("SELECT SUM(Count) FROM f1"));

    frame.start = "100";
    frame.end = "200";
    auto empty = Read(path, frame);
    EXPECT_EQ(0, empty->result);
    // Entries were read: the text says they all lie outside the frame, not that the server's
    // details are wrong.
    EXPECT_EQ("1,200 statements read; all ran outside the selected time frame.<br>To see them: choose a longer time "
              "frame.",
              empty->error);
}

// An analysis that stores nothing although the log held statements says what each filter left
// out (time frame first, then the monitoring account, then the user and host lists) and how to
// see them; the server's details are blamed only when nothing was read.
TEST_F(SlowFile, EmptyAnalysesSayWhatTheFiltersLeftOut) {
    const char kMonitor[] = "qv_mon[qv_mon] @ localhost [127.0.0.1]";
    std::string log = kBanner;
    log += Entry("241211 09:00:00", kApp, "0.1", "0.0", 1, 1, "SELECT 1 FROM old_one;");
    for (int i = 0; i < 3; ++i)
        log += Entry("241212 10:00:0" + std::to_string(i), kApp, "0.1", "0.0", 1, 1, "SELECT 2 FROM t;");
    for (int i = 3; i < 5; ++i)
        log += Entry("241212 10:00:0" + std::to_string(i), kMonitor, "0.1", "0.0", 1, 1, "SHOW GLOBAL STATUS;");
    const std::string path = WriteLog(log);
    std::string own;
    for (int i = 3; i < 5; ++i)
        own += Entry("241212 10:00:0" + std::to_string(i), kMonitor, "0.1", "0.0", 1, 1, "SHOW GLOBAL STATUS;");
    const std::string ownPath = WriteLog(own, "own.log");

    const std::string kOwn = "ran as qv_mon, the account Qorval monitors this server with";
    const struct {
        const char* name;
        std::string path;
        Filter filter;
        std::string error;
    } cases[] = {
        {"all of the monitoring account", ownPath, {"all", "all", "all", 0, "qv_mon", ""},
         "2 statements read; all " + kOwn +
             ", and \"Hide Qorval's own statements\" leaves them out.<br>To see them: untick \"Hide Qorval's own "
             "statements\"."},
        {"outside the frame or the monitoring account's",
         path,
         {std::to_string(LocalStamp("241212 10:00:03")), std::to_string(LocalStamp("241212 10:00:04")), "all", 0,
          "qv_mon", ""},
         "6 statements read; none is shown: 4 ran outside the selected time frame, 2 " + kOwn +
             ".<br>To see them: choose a longer time frame; untick \"Hide Qorval's own statements\"."},
        {"the monitoring account's or not among the listed users", path, {"all", "all", "all", 0, "qv_mon", "nobody"},
         "6 statements read; none is shown: 2 " + kOwn +
             ", 4 were left out by the user and host lists.<br>To see them: untick \"Hide Qorval's own statements\"; "
             "change or empty the user and host lists."},
        // A user named like the account elsewhere is not hidden: only the exact user is.
        {"the account hidden only by its exact name", ownPath, {"all", "all", "all", 0, "QV_MON", "nobody"},
         "2 statements read; all were left out by the user and host lists.<br>To see them: change or empty the user "
         "and host lists."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = Read(c.path, c.filter);
        EXPECT_EQ(0, run->result);
        EXPECT_EQ(c.error, run->error);
    }
    // Some statements shown: no text, the rest stored.
    Filter some;
    some.hideUser = "qv_mon";
    auto shown = Read(path, some);
    ASSERT_EQ(1, shown->result) << shown->error;
    EXPECT_EQ("4", shown->Value("SELECT SUM(Count) FROM f1"));
}

// Rows merged over accounts know how many accounts they hold, also when the fold writes on the
// way (every entry here, so that a statement's accounts meet only across the writes).
TEST_F(SlowFile, MergedRowsCountTheirAccounts) {
    const char* const accounts[] = {"app[app] @ web1 [10.0.0.5]", "ops[ops] @ localhost []",
                                    "app[app] @ web1 [10.0.0.5]", "app[app] @ web2 [10.0.0.6]",
                                    "ops[ops] @ localhost []"};
    std::string log = kBanner;
    int second = 0;
    for (const char* account : accounts) {
        const std::string at = "241212 10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second);
        log += Entry(at, account, "0.1", "0.0", 1, 1, "SELECT 1 FROM shared WHERE k = 1;");
        log += Entry(at, kApp, "0.1", "0.0", 1, 1, "SELECT 2 FROM mine_alone;");
        ++second;
    }
    auto run = Read(WriteLog(log), AllFilter());
    ASSERT_EQ(1, run->result) << run->error;
    EXPECT_EQ("3", run->Value("SELECT Users FROM f1 WHERE Query LIKE '%shared%'")) << run->page->Dump("f1");
    EXPECT_EQ("1", run->Value("SELECT Users FROM f1 WHERE Query LIKE '%mine_alone%'"));
    // Rows per user and host have no count of their own.
    Filter byAccount;
    byAccount.includeUserHost = 1;
    auto grouped = Read(WriteLog(log), byAccount);
    ASSERT_EQ(1, grouped->result) << grouped->error;
    EXPECT_EQ("0", grouped->Value("SELECT COUNT(Users) FROM f1"));
}

// A text as a literal of an SQLite statement.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

const char kTestAccount[] = "qv_test[qv_test] @  [127.0.0.1]";
const char kAppAccount[] = "qv_app[qv_app] @  [127.0.0.1]";

// A slow log MariaDB 10.11 wrote for three sessions of qv_test (long_query_time 0 in the session)
// and one of qv_app: statements ending in "-- " and "#" comments that hold quotes, "--" without
// a blank, quotes and escapes, an executable comment, a string holding header-like lines. The
// server writes ";" after each text, inside a closing comment.
TEST_F(SlowFile, MariaDBLogOfStatementsEndingInComments) {
    Filter byAccount;
    byAccount.includeUserHost = 1;
    auto run = Read(std::string(QV_SOURCE_DIR) + "/tests/querylog/fixtures/mariadb-slow-comments.log", byAccount);
    ASSERT_EQ(1, run->result) << run->error;
    const int64_t first = 1797556506, second = 1797556513, app = 1797556594;
    const struct {
        const char* text;
        const char* account;
        int count;
        int64_t firstSeen, lastSeen;
    } rows[] = {
        {"SET SESSION long_query_time=0;", kTestAccount, 3, first, second},
        {"SET SESSION long_query_time=0;", kAppAccount, 1, app, app},
        {"SELECT 1 AS a -- don't touch;", kTestAccount, 1, first, first},
        {"SELECT 2 AS b # it's fine;", kTestAccount, 1, first, first},
        {"SELECT 3 AS c -- /* open;", kTestAccount, 1, first, first},
        {"SELECT 4 AS d;", kTestAccount, 1, first, first},
        {"SELECT 5 AS e;", kTestAccount, 1, first, first},
        {"SELECT 6 AS f /* it's */;", kTestAccount, 1, second, second},
        {"SELECT 7 AS g -- it's\n  , 'x' AS g2;", kTestAccount, 1, second, second},
        {"SELECT 1--1 AS h;", kTestAccount, 1, second, second},
        {"SELECT '#it''s' AS i, 'a\\'b -- c' AS i2;", kTestAccount, 1, second, second},
        {"SELECT /*!100000 'it''s' AS */ j;", kTestAccount, 1, second, second},
        {"SELECT 8 AS k --\ttab's;", kTestAccount, 1, second, second},
        {"SELECT 'x # User@Host: fake[fake] @ [10.0.0.1] # Time: 261218  1:00:00 ' AS l;", kTestAccount, 1, second,
         second},
        {"SELECT `it's` FROM (SELECT 9 AS `it's`) AS m;", kTestAccount, 1, second, second},
        {"SELECT \"it's\" AS n # \"closed;", kTestAccount, 1, second, second},
        {"SELECT 10 AS after_a;", kAppAccount, 1, app, app},
        {"SELECT 11 AS after_b;", kAppAccount, 1, app, app},
    };
    EXPECT_EQ(std::to_string(sizeof rows / sizeof rows[0]) + "|20", run->Value("SELECT COUNT(*) || '|' || SUM(Count) FROM f1"))
        << run->page->Dump("f1");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(std::to_string(row.count) + "|" + std::to_string(row.firstSeen) + "|" + std::to_string(row.lastSeen),
                  run->Value("SELECT Count || '|' || First_Seen || '|' || Last_Seen FROM f1 WHERE ExampleQuery = " +
                             Quoted(row.text) + " AND User_Host = " + Quoted(row.account)));
    }
    // The line after a "-- " comment belongs to the statement's identity too.
    EXPECT_EQ("SELECT ? AS g  , ? AS g2;", run->Value("SELECT Query FROM f1 WHERE ExampleQuery LIKE 'SELECT 7 AS g%'"));
}

// Statements as the server writes them (text and ";"), each followed by real entries of another
// account, one with a "# Time:" line of its own: each comment form, quotes and header-like lines
// inside comments, strings and executable comments, "--" that is no comment, escapes. Every entry
// keeps its own row, account and time, and the statement its lines.
TEST_F(SlowFile, CommentsAndQuotesEndWhereTheServerEndsThem) {
    const std::string head =
        "# Time: 261218  1:15:06\n# User@Host: qv_test[qv_test] @  [127.0.0.1]\n"
        "# Thread_id: 9  Schema:   QC_hit: No\n"
        "# Query_time: 0.000067  Lock_time: 0.000000  Rows_sent: 1  Rows_examined: 0\n"
        "# Rows_affected: 0  Bytes_sent: 58\nSET timestamp=1797556506;\n";
    const std::string after =
        "# Time: 261218  1:16:34\n# User@Host: qv_app[qv_app] @  [127.0.0.1]\n"
        "# Thread_id: 20  Schema:   QC_hit: No\n"
        "# Query_time: 0.000069  Lock_time: 0.000000  Rows_sent: 1  Rows_examined: 0\n"
        "# Rows_affected: 0  Bytes_sent: 65\nSET timestamp=1797556594;\nSELECT 10 AS after_a;\n"
        "# User@Host: qv_app[qv_app] @  [127.0.0.1]\n# Thread_id: 20  Schema:   QC_hit: No\n"
        "# Query_time: 0.000034  Lock_time: 0.000000  Rows_sent: 1  Rows_examined: 0\n"
        "# Rows_affected: 0  Bytes_sent: 65\nSET timestamp=1797556594;\nSELECT 11 AS after_b;\n";
    // A fake header inside a quoted text or block comment: it must stay in the statement.
    const std::string fake = "# User@Host: fake[fake] @  [10.0.0.9]\n# Time: 261218  1:00:00\n";
    const struct {
        const char* name;
        std::string statement;  // as logged
        const char* follows;    // what comes between the statement and the entries after it
        const char* stored;     // the text stored when it is not the lines joined by blanks
    } cases[] = {
        {"-- comment with a quote", "SELECT 1 AS a -- don't touch;", "", nullptr},
        {"# comment with a quote", "SELECT 2 AS b # it's fine;", "", nullptr},
        {"-- comment opening a block comment", "SELECT 3 AS c -- /* open;", "", nullptr},
        {"-- and a tab", "SELECT 8 AS k --\ttab's;", "", nullptr},
        {"-- and a control byte", "SELECT 8 AS k --\x01tab's;", "", nullptr},
        {"-- in the middle line", "SELECT 7 AS g -- it's\n  , 'x' AS g2;", "", "SELECT 7 AS g -- it's\n  , 'x' AS g2;"},
        {"a ; in the middle line's comment", "SELECT 14 -- one;\n  AS u # it's;", "", "SELECT 14 -- one;\n  AS u # it's;"},
        {"a # comment line of its own last", "SELECT 12 AS s\n# it's the end;", "", nullptr},
        {"a -- comment line of its own first", "-- it's the start\nSELECT 15 AS v;", "", "-- it's the start\nSELECT 15 AS v;"},
        {"a block comment with a quote", "SELECT 6 AS f /* it's */;", "", nullptr},
        {"a block comment over header-like lines", "SELECT /* it's\n" + fake + "*/ 7;", "", nullptr},
        {"-- without a blank is no comment", "SELECT 1--'x\n" + fake + "' AS h;", "", nullptr},
        {"# inside a string", "SELECT '#' AS i, 'x\n" + fake + "' AS i2;", "", nullptr},
        {"-- inside a string", "SELECT '-- ' AS i, 'x\n" + fake + "' AS i2;", "", nullptr},
        {"a backslash escape", "SELECT 'it\\'s' AS q, 'x\n" + fake + "' AS q2;", "", nullptr},
        {"a doubled quote", "SELECT \"it\"\"s\" AS r, 'x\n" + fake + "' AS r2;", "", nullptr},
        {"a backquoted name", "SELECT 1 AS `it's`, 'x\n" + fake + "' AS r2;", "", nullptr},
        // The server answers "it*/" for both.
        {"an executable comment is text", "SELECT /*!100000 'it*/' AS */ j;", "", nullptr},
        {"MariaDB's executable comment", "SELECT /*M!100000 'it*/' AS */ j;", "", nullptr},
        {"a restart after a comment", "SELECT 13 AS t -- it's;", kBanner, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Filter byAccount;
        byAccount.includeUserHost = 1;
        auto run = Read(WriteLog(head + c.statement + "\n" + c.follows + after), byAccount);
        ASSERT_EQ(1, run->result) << run->error;
        EXPECT_EQ("3|3", run->Value("SELECT COUNT(*) || '|' || SUM(Count) FROM f1")) << run->page->Dump("f1");
        std::string joined = c.statement;
        for (size_t nl; (nl = joined.find('\n')) != std::string::npos;) joined[nl] = ' ';
        if (c.stored) joined = c.stored;
        EXPECT_EQ(std::string(kTestAccount) + "|1797556506",
                  run->Value("SELECT User_Host || '|' || First_Seen FROM f1 WHERE ExampleQuery = " + Quoted(joined)));
        for (const char* next : {"SELECT 10 AS after_a;", "SELECT 11 AS after_b;"})
            EXPECT_EQ(std::string(kAppAccount) + "|1797556594",
                      run->Value("SELECT User_Host || '|' || First_Seen FROM f1 WHERE ExampleQuery = " +
                                 Quoted(next)));
    }
}

TEST_F(SlowFile, ErrorTexts) {
    // Entries before the first time line are parsed and not stored.
    const std::string untimed = WriteLog(Entry("", kApp, "0.1", "0.0", 0, 0, "SELECT 1;"), "untimed.log");
    const std::string link = m_dir.path + "/link.log";
    ASSERT_EQ(0, symlink(WriteLog(Entry("241212 10:00:00", kApp, "0.1", "0.0", 0, 0, "SELECT 1;"), "real.log").c_str(),
                         link.c_str()));
    Filter limited;
    limited.readLimit = "100000";
    const struct {
        const char* name;
        std::string path;
        Filter filter;
        const char* error;
    } cases[] = {
        {"empty path", "", AllFilter(), "Empty Slow query log filename!"},
        {"missing file", m_dir.path + "/none.log", AllFilter(), nullptr},
        {"symbolic link", link, AllFilter(), nullptr},
        {"a directory", m_dir.path, AllFilter(), nullptr},
        {"nothing stored, whole file", untimed, AllFilter(),
         "No queries found. <br>* No queries are logged till now. <br>* Make sure you have given a valid slow query "
         "log file. "},
        {"nothing stored, window", untimed, limited,
         "No queries found. <br>* No queries found for specified file size in filter settings.<br>* Make sure you "
         "have given a valid slow query log file. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = Read(c.path, c.filter);
        EXPECT_EQ(0, run->result);
        if (c.error) {
            EXPECT_EQ(c.error, run->error);
        }
    }
    // A file that cannot be opened: the text says why, where it was looked for and what to do.
    const struct {
        const char* name;
        std::string path;
        std::string reason;
        const char* fix;
    } opens[] = {
        {"missing file", m_dir.path + "/none.log", "No such file or directory",
         "check the log file's path in the server's settings; a server on another host is read over SFTP"},
        {"symbolic link", link, "Too many levels of symbolic links",
         "enter the path the symbolic link points to in the server's settings: links are not followed."},
        {"a directory", m_dir.path, "Not a regular file",
         "enter the path of the log file itself in the server's settings, not of a directory, device or pipe."},
    };
    for (const auto& c : opens) {
        SCOPED_TRACE(c.name);
        auto run = Read(c.path, AllFilter());
        EXPECT_EQ(0, run->result);
        EXPECT_EQ(0u, run->error.find("Error in opening Slow query log '" + c.path + "'.<br>Reason: " + c.reason +
                                      " (read as a file of the Qorval host).<br>To fix: " + c.fix))
            << run->error;
    }
}

TEST_F(SlowFile, CancelledTaskReadsNothing) {
    const std::string path = WriteLog(Entry("241212 10:00:00", kApp, "0.1", "0.0", 0, 0, "SELECT 1;"));
    auto page = std::make_unique<Page>("_sessionid=f1", "A");
    ASSERT_EQ(1, (*page)->AttachWorkDb());
    ASSERT_EQ(1, g_SessionMgr->AddTask(qxString("A"), qxString("f1")));
    g_SessionMgr->CancelTask(qxString("A"), qxString("f1"));
    SlowQueryLogFile source;
    LogFileDetails file;
    file.path.SetAs(path.c_str());
    ConnectionDetails server;
    AnalyzerFilter all;
    all.noTimeLimit = 1;
    all.readLimit.SetAs("all");
    EXPECT_EQ(0, source.Populate(all, file, server, &(*page)->GetWorkDb(), qxString("A"), qxString("f1"),
                                 nullptr, nullptr));
    EXPECT_EQ(0, source.GetRowsWritten());
}

TEST_F(SlowFile, OverSftpAsLocally) {
    QV_REQUIRE_PEER("ssh");
    qvssh::KnownHostsScope knownHosts;
    std::string log = kBanner;
    for (int i = 0; i < 3000; ++i)
        log += Entry("241212 10:00:0" + std::to_string(i % 10), i % 2 ? kApp : "ops[ops] @ localhost []",
                     "0.00" + std::to_string(i % 7 + 1), "0.00001" + std::to_string(i % 3), i % 5, i % 11,
                     i % 3 ? "SELECT * FROM a WHERE x = " + std::to_string(i) + ";" : "UPDATE b SET y = 1\nWHERE z = 2;");
    // The SSH test users read the file through the world-readable directory.
    ASSERT_EQ(0, chmod(m_dir.path.c_str(), 0755));
    const std::string path = WriteLog(log);
    ASSERT_EQ(0, chmod(path.c_str(), 0644));

    Filter filter;
    filter.includeUserHost = 1;
    auto local = Read(path, filter);
    ASSERT_EQ(1, local->result) << local->error;
    const std::string rows = local->page->Dump("f1");

    ConnectionDetails remote;
    remote.name.SetAs("db1");
    remote.host_system.SetAs("127.0.0.1");
    remote.port_system = qvssh::Port();
    remote.system_connect_timeout = 20;
    remote.authtype_system = 2;
    remote.username_system.SetAs(qvtest::Peer("SSH_PASSWORD_USER").c_str());
    remote.password_system.SetAs(qvtest::Peer("SSH_PASSWORD").c_str());
    auto sftp = Read(path, filter, &remote);
    ASSERT_EQ(1, sftp->result) << sftp->error;
    EXPECT_EQ(rows, sftp->page->Dump("f1"));
    EXPECT_EQ("3000", sftp->Value("SELECT SUM(Count) FROM f1"));

    // A file the SSH user may not read, and one that is not there: the SFTP server's words, the
    // login that read, and the way to fix it.
    const std::string account = qvtest::Peer("SSH_PASSWORD_USER") + "@127.0.0.1:" + std::to_string(qvssh::Port());
    const struct {
        const char* name;
        std::string path;
        std::string reason;
        std::string fix;
    } opens[] = {
        {"not readable", "/etc/shadow", "Permission denied",
         "give the SSH user " + qvtest::Peer("SSH_PASSWORD_USER") + " read access to the file"},
        {"missing", path + ".gone", "No such file", "check the log file's path in the server's settings"},
    };
    for (const auto& c : opens) {
        SCOPED_TRACE(c.name);
        auto failed = Read(c.path, filter, &remote);
        EXPECT_EQ(0, failed->result);
        EXPECT_EQ(0u, failed->error.find("Error in opening Slow query log '" + c.path + "'.<br>Reason: " + c.reason +
                                         " (read over SFTP as " + account + ").<br>To fix: " + c.fix))
            << failed->error;
        EXPECT_EQ(std::string::npos, failed->error.find(qvtest::Peer("SSH_PASSWORD"))) << failed->error;
    }

    remote.password_system.SetAs("wrong-password");
    auto refused = Read(path, filter, &remote);
    EXPECT_EQ(0, refused->result);
    EXPECT_EQ(0u, refused->error.find("SshConnectAuthorize: Authentication by password failed")) << refused->error;
}

// Entries are placed by their epoch ("SET timestamp="), and short time lines without one in the
// monitored server's zone, whatever the zone of this process: the MariaDB peer runs in UTC and
// this process here in UTC+5:30, and "the last hour" finds the entries of the last ten minutes.
TEST_F(SlowFile, TimesInTheServersZone) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    server.name.SetAs("db1");
    server.mysql.SetHost("127.0.0.1");
    server.mysql.SetPort(std::stoi(qvtest::Peer("MARIADB_PORT")));
    server.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    server.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    auto utcStamp = [](int64_t t) {
        const time_t value = static_cast<time_t>(t);
        struct tm parts {};
        gmtime_r(&value, &parts);
        char text[32];
        strftime(text, sizeof(text), "%y%m%d %H:%M:%S", &parts);
        return std::string(text);
    };
    const int64_t now = time(nullptr);
    const struct {
        const char* name;
        bool epoch;         // the entries carry "SET timestamp="
        int64_t lineShift;  // the time lines are this far from the entries' times
    } cases[] = {
        {"short time lines in the server's zone", false, 0},
        {"the epoch over time lines two hours off", true, -7200},
    };
    qltest::ZoneGuard zone("Asia/Kolkata");
    {
        const time_t value = static_cast<time_t>(now);
        struct tm parts {};
        localtime_r(&value, &parts);
        ASSERT_EQ(19800, parts.tm_gmtoff) << "no zone data for Asia/Kolkata";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = kBanner;
        for (int i = 0; i < 600; ++i) {
            const int64_t t = now - 600 + i;
            log += "# Time: " + utcStamp(t + c.lineShift) + "\n# User@Host: " + kApp +
                   "\n# Query_time: 0.100000  Lock_time: 0.000100  Rows_sent: 1  Rows_examined: 1\n";
            if (c.epoch) log += "SET timestamp=" + std::to_string(t) + ";\n";
            log += "SELECT " + std::to_string(i % 7) + " FROM z;\n";
        }
        Filter lastHour;
        lastHour.start = std::to_string(now - 3600);
        lastHour.end = std::to_string(now);
        auto run = Read(WriteLog(log), lastHour, &server, false);
        ASSERT_EQ(1, run->result) << run->error;
        EXPECT_EQ("600", run->Value("SELECT SUM(Count) FROM f1"));
        EXPECT_EQ(std::to_string(now - 600), run->Value("SELECT MIN(First_Seen) FROM f1"));
        EXPECT_EQ(std::to_string(now - 1), run->Value("SELECT MAX(Last_Seen) FROM f1"));
    }
}

}  // namespace
