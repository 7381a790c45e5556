// The log-table readers against a MariaDB of the test's own: the rows of `mysql`.`slow_log` and
// `mysql`.`general_log` are planted through a table renamed into place (the server refuses writes into its log
// table), so times, NULL columns and row counts are exact.
#include "querylog/generalquerylogtable.h"
#include "querylog/slowquerylogtable.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "tests/common/scopedenv.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/querylog/querylog_test_util.h"

namespace {

using qltest::Page;

// One row to plant. The fields are spliced into an INSERT as SQL text: rowsSent and rowsExamined
// go in bare, so they must be a number or NULL, while the others pass through Quote.
struct Row {
    std::string start, userHost, queryTime, lockTime, rowsSent, rowsExamined, db, sql;  // "NULL" for NULL
};

// Leaves the word NULL bare so that it becomes an SQL NULL, which means the text 'NULL' itself
// cannot be planted. Nothing is escaped, so a value must hold no single quote or backslash.
std::string Quote(const std::string& v) { return v == "NULL" ? v : "'" + v + "'"; }

// Each test plants rows with Plant or PlantGeneral, runs a reader over them with Read, and then
// queries the folded result in the work table t1. One server serves the whole suite, so a planted
// table stays until the next planting replaces it.
class LogTables : public qltest::WorkDbFixture {
protected:
    static void SetUpTestSuite() {
        if (!qvtest::PeerProblem("mariadb").empty()) return;
        s_server = new qvtest::ThrowawayMariaDB();
        // The slow log is off so that the server adds no rows of its own to the planted ones.
        // TZ=UTC fixes the meaning of the planted times, which the expected epoch values rely on.
        s_problem = s_server->Start({"--slow-query-log=0", "--log-output=TABLE"}, {"TZ=UTC"});
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        qltest::WorkDbFixture::SetUp();
        // This has to come before s_server is used: without the peer, SetUpTestSuite leaves the
        // pointer null and s_problem empty, so the check of s_problem alone would pass.
        QV_REQUIRE_PEER("mariadb");
        ASSERT_EQ("", s_problem);
        m_server.name.SetAs("db1");
        m_server.mysql.SetHost("127.0.0.1");
        m_server.mysql.SetPort(s_server->Port());
        m_server.mysql.SetUser(qvtest::ThrowawayMariaDB::kUser);
        m_server.mysql.SetPassword(qvtest::ThrowawayMariaDB::kPassword);
    }

    // Replaces the log table's rows.
    void Plant(const std::vector<Row>& rows) {
        // The copy is changed to MyISAM with nullable columns because a CSV log table cannot hold
        // NULLs. Dropping slow_old first matters from the second planting on, when the table left
        // by the previous swap would make the RENAME fail.
        std::string sql =
            "DROP TABLE IF EXISTS mysql.slow_new, mysql.slow_old; CREATE TABLE mysql.slow_new LIKE mysql.slow_log; "
            "ALTER TABLE mysql.slow_new ENGINE=MyISAM, MODIFY rows_sent INT NULL, MODIFY sql_text MEDIUMTEXT NULL;";
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            sql += "INSERT INTO mysql.slow_new (start_time, user_host, query_time, lock_time, rows_sent, "
                   "rows_examined, db, last_insert_id, insert_id, server_id, sql_text, thread_id, rows_affected) "
                   "VALUES (" + Quote(r.start) + ", " + Quote(r.userHost) + ", " + Quote(r.queryTime) + ", " +
                   Quote(r.lockTime) + ", " + r.rowsSent + ", " + r.rowsExamined + ", " + Quote(r.db) + ", 0, 0, 1, " +
                   Quote(r.sql) + ", " + std::to_string(i + 1) + ", 0);";
        }
        // Both renames are in one statement, so the server swaps the tables as a unit and
        // mysql.slow_log exists at every moment.
        sql += "RENAME TABLE mysql.slow_log TO mysql.slow_old, mysql.slow_new TO mysql.slow_log;";
        std::string out;
        ASSERT_TRUE(s_server->Sql(sql, &out)) << out;
    }

    // Replaces the general log's rows: event time, user and host, thread, command, argument.
    void PlantGeneral(const std::vector<std::vector<std::string>>& rows) {
        // The general log is switched off first, so that the statements planting the rows are not
        // logged among them. The rest follows Plant: copy, make the argument nullable, fill, swap.
        std::string sql =
            "SET GLOBAL general_log = 0; DROP TABLE IF EXISTS mysql.general_new, mysql.general_old; "
            "CREATE TABLE mysql.general_new LIKE "
            "mysql.general_log; ALTER TABLE mysql.general_new ENGINE=MyISAM, MODIFY argument MEDIUMTEXT NULL;";
        // The thread id r[2] is spliced in unquoted and must be a number; an argument of "NULL"
        // becomes an SQL NULL.
        for (const auto& r : rows)
            sql += "INSERT INTO mysql.general_new (event_time, user_host, thread_id, server_id, command_type, argument) "
                   "VALUES (" + Quote(r[0]) + ", " + Quote(r[1]) + ", " + r[2] + ", 1, " + Quote(r[3]) + ", " +
                   Quote(r[4]) + ");";
        sql += "RENAME TABLE mysql.general_log TO mysql.general_old, mysql.general_new TO mysql.general_log;";
        std::string out;
        ASSERT_TRUE(s_server->Sql(sql, &out)) << out;
    }

    // The defaults restrict nothing: no time bounds, no row limit and an empty user list. A test
    // sets only the fields it is about; start and end are epoch seconds written as text.
    struct Filter {
        std::string start = "all", end = "all", rowLimit = "all", users;
    };
    // Outlives the reader that filled it: the page is kept so that its work table can still be
    // queried. The result starts at -1, which differs from both values the tests expect of
    // Populate, 1 and 0.
    struct Run {
        std::unique_ptr<Page> page;
        int result = -1;
        std::string error;
        std::vector<int64_t> pages;
        std::string Value(const std::string& sql) { return page->Value(sql); }
    };

    // Runs one reader over the planted table into the work table t1 of a new page. The default
    // page size is far above any planted row count, so paging shows only in tests that pass a
    // smaller one.
    std::unique_ptr<Run> Read(const Filter& f, int64_t pageSize = 100000, bool general = false) {
        AnalyzerFilter filter;
        qltest::SetLogFilter(filter, f.start, f.end, "all", f.rowLimit);
        filter.filterUser.SetAs(f.users.c_str());
        filter.byUser = 1;
        auto run = std::make_unique<Run>();
        run->page = std::make_unique<Page>("_sessionid=t1", "A");
        run->page->MakeFillTable(general ? "ParseGQLog" : "ParseSQLog");
        // Registered under the same session and task names that Populate is given below.
        EXPECT_EQ(1, g_SessionMgr->AddTask(qxString("A"), qxString("t1")));
        LogFileDetails file;
        if (general) {
            GeneralQueryLogTable source;
            source.SetPageSizeForTest(pageSize);
            run->result = source.Populate(filter, file, m_server, &(*run->page)->GetWorkDb(), qxString("A"),
                                          qxString("t1"), nullptr, nullptr);
            run->error = source.GetErrorText();
            run->pages = source.GetPageOffsets();
            return run;
        }
        SlowQueryLogTable source;
        source.SetPageSizeForTest(pageSize);
        run->result = source.Populate(filter, file, m_server, &(*run->page)->GetWorkDb(), qxString("A"),
                                      qxString("t1"), nullptr, nullptr);
        run->error = source.GetErrorText();
        run->pages = source.GetPageOffsets();
        return run;
    }

    // Created and deleted once per suite; it stays null when the MariaDB peer is not available.
    static qvtest::ThrowawayMariaDB* s_server;
    static std::string s_problem;
    ConnectionDetails m_server;
};

qvtest::ThrowawayMariaDB* LogTables::s_server = nullptr;
std::string LogTables::s_problem;

const char kApp[] = "app[app] @ web1 [10.0.0.5]";

TEST_F(LogTables, ColumnsTimesAndNulls) {
    Plant({
        {"2024-12-12 10:00:00", kApp, "00:00:02.500000", "00:00:00.000100", "5", "50", "shop", "SELECT * FROM t WHERE a = 1"},
        // NULL rows sent: absent, never the previous row's 5.
        {"2024-12-12 10:00:01", kApp, "00:00:00.250000", "00:00:00.000200", "NULL", "7", "shop", "SELECT * FROM t WHERE a = 2"},
        // No statement: read, nothing folded.
        {"2024-12-12 10:00:02", kApp, "00:00:09.000000", "00:00:01.000000", "1", "1", "shop", "NULL"},
        {"2024-12-12 10:00:03", kApp, "00:00:01.000000", "00:00:00.000000", "1", "1", "other", "UPDATE t SET b = 3 WHERE a = 4"},
    });
    auto run = Read(Filter());
    ASSERT_EQ(1, run->result) << run->error;
    // Four rows give two: the SELECTs differ only in a number and fold together, the UPDATE stands
    // alone, and the row without a statement adds nothing.
    EXPECT_EQ("2", run->Value("SELECT COUNT(*) FROM t1"));
    const std::string q = " FROM t1 WHERE Query = 'SELECT * FROM t WHERE a = ?'";
    // Despite their names, the Average columns hold sums here: 2.5 + 0.25 = 2.75 seconds and 50 +
    // 7 = 57 rows examined. Rows sent stay at 5 because the NULL adds nothing; carrying over the
    // previous value would give 10.
    EXPECT_EQ("2|2.750000|2.500000|0.000300|5|57|shop",
              run->Value("SELECT Count || '|' || printf('%.6f', Average_Time) || '|' || printf('%.6f', Max_Time) || '|' "
                         "|| printf('%.6f', Lock_time) || '|' || Average_Rows_Sent || '|' || Average_Rows_Examined || "
                         "'|' || Db" + q));
    // 1733997600 is 2024-12-12 10:00:00 in UTC, the zone the server was started in.
    EXPECT_EQ("1733997600|1733997601", run->Value("SELECT First_Seen || '|' || Last_Seen" + q));
    EXPECT_EQ("1|other", run->Value("SELECT IsExplain || '|' || Db FROM t1 WHERE Query LIKE 'UPDATE%'"));
}

TEST_F(LogTables, PagesWindowsAndTexts) {
    // One row a minute from 10:00 to 14:09. The table name differs in every row because a
    // differing number alone would fold all of them into one statement.
    std::vector<Row> rows;
    for (int i = 0; i < 250; ++i)
        rows.push_back({"2024-12-12 1" + std::to_string(i / 60) + ":" + (i % 60 < 10 ? "0" : "") +
                            std::to_string(i % 60) + ":00",
                        i % 2 ? kApp : "ops[ops] @ localhost []", "00:00:00.100000", "00:00:00.000000", "1", "1",
                        "shop", "SELECT " + std::to_string(i) + " FROM `t" + std::to_string(i) + "`"});
    Plant(rows);

    auto all = Read(Filter(), 100);
    ASSERT_EQ(1, all->result) << all->error;
    EXPECT_EQ((std::vector<int64_t>{0, 100, 200}), all->pages);
    // 250 distinct statements with a total count of 250 show that no row is lost or read twice
    // where pages meet.
    EXPECT_EQ("250|250", all->Value("SELECT COUNT(*) || '|' || SUM(Count) FROM t1"));

    Filter newest;
    newest.rowLimit = "50";
    auto last = Read(newest, 100);
    ASSERT_EQ(1, last->result) << last->error;
    // The limit keeps the newest 50 of 250 rows, so reading starts at offset 200. In the query
    // below, SUBSTR from 8 skips "SELECT " and the cast takes the number after it, whose minimum
    // must be 200.
    EXPECT_EQ((std::vector<int64_t>{200}), last->pages);
    EXPECT_EQ("50|200", last->Value("SELECT COUNT(*) || '|' || MIN(CAST(SUBSTR(ExampleQuery, 8) AS INTEGER)) FROM t1"));

    Filter some;
    some.rowLimit = "50";
    Plant(std::vector<Row>(rows.begin(), rows.begin() + 120));
    auto fifty = Read(some);
    ASSERT_EQ(1, fifty->result) << fifty->error;
    // The window start need not be a multiple of the page size: 120 rows less 50 gives 70.
    EXPECT_EQ((std::vector<int64_t>{70}), fifty->pages);

    Filter nobody;
    nobody.users = "nobody";
    auto filtered = Read(nobody);
    EXPECT_EQ(0, filtered->result);
    // The rows were read and the user list left out every one: said so, not the file name.
    EXPECT_EQ("120 statements read; all were left out by the user and host lists.<br>To see them: change or empty "
              "the user and host lists.",
              filtered->error);

    Plant({});
    auto empty = Read(Filter());
    EXPECT_EQ(0, empty->result);
    EXPECT_EQ("Empty Slow query log table! <br>* Make sure you have entered valid MySQL details. <br>* Make sure "
              "logging is enabled.",
              empty->error);
    // The table is still empty from the planting above, so it is the frame alone that changes the
    // message.
    Filter frame;
    frame.start = "100";
    frame.end = "200";
    auto none = Read(frame);
    EXPECT_EQ(0, none->result);
    EXPECT_EQ("No queries were found in the selected timeframe! <br> Make sure you have entered valid MySQL details.",
              none->error);
}

TEST_F(LogTables, TimesAgreeWithTheServerInAnyZone) {
    qvtest::ScopedEnv tz;
    // This process is now nine hours ahead of the server. Reading start_time as local time would
    // put every stamp 32400 seconds off.
    tz.Set("TZ", "Asia/Tokyo");
    tzset();
    std::vector<Row> rows;
    for (int i = 0; i < 5; ++i)
        rows.push_back({"2024-12-12 10:00:0" + std::to_string(i), kApp, "00:00:00.100000", "00:00:00.000000", "1", "1",
                        "shop", "SELECT 1 FROM `z" + std::to_string(i) + "`"});
    Plant(rows);
    std::string stamps;
    // The expected stamps come from the server itself, as one comma-separated list in time order.
    ASSERT_TRUE(s_server->Sql("SELECT GROUP_CONCAT(FLOOR(UNIX_TIMESTAMP(start_time)) ORDER BY start_time) FROM mysql.slow_log",
                              &stamps));
    while (!stamps.empty() && (stamps.back() == '\n' || stamps.back() == '\r')) stamps.pop_back();
    // Keeps only the last line of the client's output. With no line feed left, rfind gives npos,
    // and npos + 1 is 0, so the whole text stays.
    stamps = stamps.substr(stamps.rfind('\n') + 1);

    auto all = Read(Filter());
    ASSERT_EQ(1, all->result) << all->error;
    EXPECT_EQ(stamps, all->Value("SELECT GROUP_CONCAT(First_Seen) FROM (SELECT First_Seen FROM t1 ORDER BY First_Seen)"));

    // The server's exclusive frame selects the middle row; the fold keeps exactly it.
    const int64_t t1 = std::stoll(stamps.substr(stamps.find(',') + 1));
    // The rows are a second apart and t1 is the second one's time. The bounds t1 and t1 + 2 are
    // both left out, so only the third row, at t1 + 1, remains.
    Filter frame;
    frame.start = std::to_string(t1);
    frame.end = std::to_string(t1 + 2);
    auto framed = Read(frame);
    ASSERT_EQ(1, framed->result) << framed->error;
    EXPECT_EQ("1|" + std::to_string(t1 + 1), framed->Value("SELECT COUNT(*) || '|' || MAX(First_Seen) FROM t1"));
    tz.Restore();
    // The C library keeps the zone it last read, so it must be told after the variable is
    // restored, or later tests could still run in Tokyo time.
    tzset();
}

TEST_F(LogTables, GeneralLogRowsByCommand) {
    qvtest::ScopedEnv tz;
    tz.Set("TZ", "Asia/Tokyo");
    tzset();
    std::vector<std::vector<std::string>> rows;
    // One row a second, in a cycle of five: Connect, Quit, a Query without a statement, then two
    // Query rows with one.
    for (int i = 0; i < 250; ++i) {
        const std::string t = "2024-12-12 10:0" + std::to_string(i / 60) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
        if (i % 5 == 0)
            rows.push_back({t, kApp, std::to_string(i), "Connect", "app@web1 on shop using TCP/IP"});
        else if (i % 5 == 1)
            rows.push_back({t, kApp, std::to_string(i), "Quit", ""});
        else if (i % 5 == 2)
            rows.push_back({t, kApp, std::to_string(i), "Query", "NULL"});  // adds nothing
        else
            rows.push_back({t, kApp, std::to_string(i), "Query", "SELECT * FROM g WHERE id = " + std::to_string(i)});
    }
    PlantGeneral(rows);
    auto all = Read(Filter(), 100, true);
    ASSERT_EQ(1, all->result) << all->error;
    // Offsets count log rows of every command, so all 250 rows are paged through although only 100
    // carry a statement.
    EXPECT_EQ((std::vector<int64_t>{0, 100, 200}), all->pages);
    // Two of every five rows carry a statement, 100 of 250, and these differ only in the id, so
    // they fold into one row.
    EXPECT_EQ("1|100", all->Value("SELECT COUNT(*) || '|' || SUM(Count) FROM t1"));

    // The server's exclusive frame: rows 11 .. 13; the one Query row with a statement is row 13.
    std::string stamp;
    // The server converts the literal in its own zone, which gives the time of row 10
    // independently of this process's Tokyo setting.
    ASSERT_TRUE(s_server->Sql("SELECT FLOOR(UNIX_TIMESTAMP('2024-12-12 10:00:10'))", &stamp));
    while (!stamp.empty() && (stamp.back() == '\n' || stamp.back() == '\r')) stamp.pop_back();
    const int64_t t10 = std::stoll(stamp.substr(stamp.rfind('\n') + 1));
    Filter frame;
    frame.start = std::to_string(t10);
    frame.end = std::to_string(t10 + 4);
    auto framed = Read(frame, 100, true);
    ASSERT_EQ(1, framed->result) << framed->error;
    EXPECT_EQ("1|" + std::to_string(t10 + 3), framed->Value("SELECT SUM(Count) || '|' || Last_Seen FROM t1"));

    PlantGeneral({});
    auto empty = Read(Filter(), 100, true);
    EXPECT_EQ(0, empty->result);
    EXPECT_EQ("Empty General query log table! <br>* Make sure you have entered valid MySQL details. <br>* Make sure "
              "logging is enabled.",
              empty->error);
    tz.Restore();
    tzset();
}

}  // namespace
