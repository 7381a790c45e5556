// The general-log file reader over fixture logs in the MariaDB and MySQL 8 layouts, and over the
// general log of a MariaDB of the test's own.
#include "querylog/generalquerylogfile.h"
#include "querylog/generalquerylogtable.h"

#include <mysql.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "querylog/logfilechunks.h"
#include "registry/connectiondetails.h"
#include "src/qxmysql.h"
#include "tests/common/scopedenv.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/querylog/querylog_test_util.h"

namespace {

using qltest::Page;

int64_t Local(int h, int mi, int s) {
    struct tm t {};
    t.tm_year = 124;
    t.tm_mon = 11;
    t.tm_mday = 12;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

const char kMariaDB[] =
    "/usr/sbin/mariadbd, Version: 10.11.6-MariaDB-0+deb12u1-log (Debian 12). started with:\n"
    "Tcp port: 3306  Unix socket: /run/mysqld/mysqld.sock\n"
    "Time\t\t    Id Command\tArgument\n"
    "\t\t      3 Query\tSELECT 0 FROM before_any_stamp\n"
    "241212 10:00:00\t      5 Connect\tapp@web1 on shop using TCP/IP\n"
    "\t\t      5 Query\tSELECT * FROM t WHERE id = 1\n"
    "241212  9:59:59\t      6 Connect\tops@localhost on  using Socket\n"
    "\t\t      6 Query\tSELECT * FROM t WHERE id = 2\n"
    "241212 10:00:02\t      5 Query\tSELECT a,\n"
    "b FROM t2 WHERE note = 'query 7 Query x'\n"
    "  and c = 'execute'\n"
    "\t\t      5 Prepare\tSELECT ? FROM t3\n"
    "\t\t      5 Execute\tSELECT 4 FROM t3\n"
    "\t\t      5 Quit\t\n"
    "\t\t      7 Query\t(SELECT 1) UNION (SELECT 2)\n"
    "\t\t      5 Query\tSELECT unterminated";

class GeneralFile : public qltest::WorkDbFixture {
protected:
    struct Run {
        std::unique_ptr<Page> page;
        int result = -1;
        std::string error;
        std::string Value(const std::string& sql) { return page->Value(sql); }
    };
    std::string WriteLog(const std::string& text) {
        const std::string path = m_dir.path + "/general.log";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::unique_ptr<Run> Read(const std::string& path, const std::string& readLimit = "all", int userHost = 1,
                              const char* hideUser = "") {
        AnalyzerFilter filter;
        filter.hideUser.SetAs(hideUser);
        filter.noTimeLimit = 1;
        filter.startTime.SetAs("all");
        filter.endTime.SetAs("all");
        filter.readLimit.SetAs(readLimit.c_str());
        filter.includeUserHost = userHost;
        auto run = std::make_unique<Run>();
        run->page = std::make_unique<Page>(std::string("_sessionid=g1") + (userHost ? "&_includeuserhostinfo=true" : ""), "A");
        run->page->MakeFillTable("ParseGQLog");
        EXPECT_EQ(1, g_SessionMgr->AddTask(qxString("A"), qxString("g1")));
        ConnectionDetails server;
        server.name.SetAs("db1");
        LogFileDetails file;
        file.path.SetAs(path.c_str());
        GeneralQueryLogFile source;
        run->result = source.Populate(filter, file, server, &(*run->page)->GetWorkDb(), qxString("A"), qxString("g1"),
                                      nullptr, nullptr);
        run->error = source.GetErrorText();
        return run;
    }
};

TEST_F(GeneralFile, CommandLinesOnly) {
    auto run = Read(WriteLog(kMariaDB));
    ASSERT_EQ(1, run->result) << run->error;
    // Rows: the first shape once per user, the three-line statement, the Execute (its Prepare ran
    // nothing), the union.
    EXPECT_EQ("5|5", run->Value("SELECT COUNT(*) || '|' || SUM(Count) FROM g1")) << run->page->Dump("g1");
    EXPECT_EQ("1|" + std::to_string(Local(10, 0, 0)),
              run->Value("SELECT Count || '|' || Last_Seen FROM g1 WHERE User_Host = 'app@web1' AND Query LIKE 'SELECT * FROM t WHERE%'"));
    EXPECT_EQ("1|" + std::to_string(Local(9, 59, 59)),
              run->Value("SELECT Count || '|' || Last_Seen FROM g1 WHERE User_Host = 'ops@localhost'"));
    EXPECT_EQ("1", run->Value("SELECT Count FROM g1 WHERE Query LIKE 'SELECT a,%'"));
    EXPECT_EQ("1", run->Value("SELECT Count FROM g1 WHERE Query = 'SELECT ? FROM t3'"));
    EXPECT_EQ("0", run->Value("SELECT COUNT(*) FROM g1 WHERE Query LIKE '%Prepare%' OR Query LIKE '%Execute%'"));
    EXPECT_EQ("0", run->Value("SELECT COUNT(*) FROM g1 WHERE Query LIKE '%before_any_stamp%' OR Query LIKE "
                              "'%unterminated%' OR Query LIKE 'b FROM%' OR Query LIKE '%and c%'"));
}

// Lines inside a quoted text or block comment of a statement are that statement's, whatever they
// look like; "-- " and "#" comments end with their line, so a quote in them opens nothing. The
// first case is what MariaDB 10.11 wrote for a string over three lines; each case is followed by
// statements of both connections, which keep their own rows and accounts.
TEST_F(GeneralFile, CommandLikeLinesInsideAStatementAreItsText) {
    const std::string head = "241212 10:00:00\t      5 Connect\tapp@web1 on shop using TCP/IP\n"
                             "\t\t      7 Connect\tops@localhost on  using Socket\n";
    const std::string after = "\t\t      7 Query\tSELECT 2 FROM after_it\n"
                              "\t\t      5 Query\tSELECT 3 FROM after_that\n";
    const std::string fake = "7 Quit\n5 Query\tDROP TABLE fake\n";
    const std::string query = "\t\t      5 Query\t";
    const struct {
        const char* name;
        std::string lines;
    } cases[] = {
        {"a string over lines", query + "SELECT 'x\n" + fake + "' AS f69_fake\n"},
        {"-- comment with a quote", query + "SELECT 1 -- don't\n"},
        {"# comment with a quote", query + "SELECT 1 # it's\n"},
        {"-- and a tab", query + "SELECT 1 --\tit's\n"},
        {"a quote after a comment line", query + "SELECT 1 -- it's\n, 'x\n" + fake + "'\n"},
        {"a block comment over lines", query + "SELECT /* it's\n" + fake + "*/ 1\n"},
        {"-- without a blank", query + "SELECT 1--'x\n" + fake + "'\n"},
        {"a backslash escape", query + "SELECT 'it\\'s', 'x\n" + fake + "'\n"},
        {"an executable comment is text", query + "SELECT /*!100000 'it*/' AS */ j\n"},
        {"a prepared statement", "\t\t      5 Prepare\tSELECT ?, 'x\n" + fake + "'\n\t\t      5 Execute\tSELECT 1, 'x\n" +
                                     fake + "'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = Read(WriteLog(head + c.lines + after));
        ASSERT_EQ(1, run->result) << run->error;
        EXPECT_EQ("3|3", run->Value("SELECT COUNT(*) || '|' || SUM(Count) FROM g1")) << run->page->Dump("g1");
        EXPECT_EQ("0", run->Value("SELECT COUNT(*) FROM g1 WHERE Query LIKE '%fake%' AND Query NOT LIKE 'SELECT%'"));
        EXPECT_EQ("ops@localhost", run->Value("SELECT User_Host FROM g1 WHERE Query LIKE '%after_it'"));
        EXPECT_EQ("app@web1", run->Value("SELECT User_Host FROM g1 WHERE Query LIKE '%after_that'"));
    }
}

// The monitoring account's statements are left out when asked (here "ops"); the others stay.
TEST_F(GeneralFile, MonitoringAccountLeftOutOnRequest) {
    auto run = Read(WriteLog(kMariaDB), "all", 1, "ops");
    ASSERT_EQ(1, run->result) << run->error;
    EXPECT_EQ("0", run->Value("SELECT COUNT(*) FROM g1 WHERE User_Host = 'ops@localhost'"));
    EXPECT_EQ("4|4", run->Value("SELECT COUNT(*) || '|' || SUM(Count) FROM g1")) << run->page->Dump("g1");
}

TEST_F(GeneralFile, FormsWindowsAndTexts) {
    // MySQL 8: ISO stamps in UTC.
    auto iso = Read(WriteLog("2024-12-12T10:00:00.123456Z\t   12 Connect\tapp@web1 on shop using TCP/IP\n"
                             "2024-12-12T10:00:01.223456Z\t   12 Query\tSELECT 1 FROM x\n"));
    ASSERT_EQ(1, iso->result) << iso->error;
    EXPECT_EQ("1733997601|app@web1", iso->Value("SELECT Last_Seen || '|' || User_Host FROM g1"));

    // A window that starts inside a Query line: the part line is a line of its own (here one
    // without a time, so it is not stored) and the lines after it are whole.
    const std::string log = "241212 10:00:00\t      5 Connect\tapp@web1 on shop using TCP/IP\n"
                            "241212 10:00:01\t      5 Query\tSELECT 1 FROM x\n"
                            "\t\t      5 Query\tSELECT 2 FROM y\n"
                            "241212 10:00:03\t      5 Query\tSELECT 3 FROM z\n";
    auto window = Read(WriteLog(log), std::to_string(log.size() - log.find("5 Query\tSELECT 2")));
    ASSERT_EQ(1, window->result) << window->error;
    EXPECT_EQ("1|" + std::to_string(Local(10, 0, 3)) + "|SELECT 3 FROM z",
              window->Value("SELECT Count || '|' || Last_Seen || '|' || ExampleQuery FROM g1"));
    EXPECT_EQ("", window->Value("SELECT User_Host FROM g1"));

    auto connects = Read(WriteLog("241212 10:00:00\t      5 Connect\tapp@web1 on shop using TCP/IP\n\t\t      5 Quit\t\n"));
    EXPECT_EQ(0, connects->result);
    EXPECT_EQ("No queries were found!<br>Make sure you have entered the correct filename.", connects->error);

    auto missing = Read(m_dir.path + "/none.log");
    EXPECT_EQ("Error in opening General query log '" + m_dir.path +
                  "/none.log'.<br>Reason: No such file or directory (read as a file of the Qorval host).<br>To fix: "
                  "check the log file's path in the server's settings; a server on another host is read over SFTP "
                  "(the read mode of this log in the server's settings).",
              missing->error);
    auto empty = Read("");
    EXPECT_EQ("Empty General query log filename!", empty->error);
}

// A statement carries the account of its connection's latest plain login, and none where the log
// cannot tell it: the file grows across restarts of the server and thread ids start again from 1,
// "Change user" is written before the server checks the new account (a refused change keeps the
// old one: both lines below are what MariaDB 10.11 writes for one), a refused or proxied login
// names no account of its own, and Quit ends the id.
TEST_F(GeneralFile, AStatementCarriesTheAccountOfItsOwnLoginOnly) {
    const char* const kBanner =
        "/usr/sbin/mariadbd, Version: 10.11.6-MariaDB-0+deb12u1-log (Debian 12). started with:\n"
        "Tcp port: 3306  Unix socket: /run/mysqld/mysqld.sock\n"
        "Time\t\t    Id Command\tArgument\n";
    const std::string log = std::string(kBanner) +
                            "241212 10:00:00\t      5 Connect\troot@localhost on  using Socket\n"
                            "\t\t      5 Query\tSELECT 1 FROM a_admin\n"
                            "\t\t      6 Connect\tapp@web1 on shop using TCP/IP\n"
                            "\t\t      6 Query\tSELECT 1 FROM b_app\n"
                            "\t\t      6 Change user\troot@localhost on  using TCP/IP\n"
                            "\t\t      6 Connect\tAccess denied for user 'root'@'localhost' (using password: YES)\n"
                            "\t\t      6 Query\tSELECT 1 FROM c_changed\n"
                            "\t\t      7 Connect\tproxy@web1 as root on  using TCP/IP\n"
                            "\t\t      7 Query\tSELECT 1 FROM d_proxied\n"
                            "\t\t      8 Connect\tapp@web1 on  using TCP/IP\n"
                            "\t\t      8 Connect\tAccess denied for user 'app'@'web1' (using password: YES)\n"
                            "\t\t      8 Query\tSELECT 1 FROM e_refused\n"
                            "\t\t      9 Connect\troot@localhost on  using Socket\n"
                            "\t\t      9 Quit\t\n"
                            "\t\t      9 Query\tSELECT 1 FROM f_after_quit\n" +
                            kBanner +
                            "241212 10:05:00\t      5 Query\tSELECT 1 FROM g_reused_before_connect\n"
                            "\t\t      5 Connect\tlow@web2 on  using TCP/IP\n"
                            "\t\t      5 Query\tSELECT 1 FROM h_reused\n"
                            "\t\t      6 Connect\tapp@web1 on  using TCP/IP\n"
                            "\t\t      6 Connect\tlow@web2 on  using TCP/IP\n"
                            "\t\t      6 Query\tSELECT 1 FROM i_latest\n";
    auto run = Read(WriteLog(log));
    ASSERT_EQ(1, run->result) << run->error;
    const struct {
        const char* table;
        const char* account;
    } cases[] = {{"a_admin", "root@localhost"}, {"b_app", "app@web1"}, {"c_changed", ""},
                 {"d_proxied", ""},             {"e_refused", ""},     {"f_after_quit", ""},
                 {"g_reused_before_connect", ""}, {"h_reused", "low@web2"}, {"i_latest", "low@web2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(std::string("1|") + c.account,
                  run->Value(std::string("SELECT COUNT(*) || '|' || GROUP_CONCAT(User_Host) FROM g1 WHERE Query LIKE "
                                         "'%FROM ") + c.table + "'"))
            << run->page->Dump("g1");
    }
}

TEST_F(GeneralFile, MariaDBsOwnLog) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::ThrowawayMariaDB mariadb;
    ASSERT_EQ("", mariadb.Start({"--log-output=FILE"}));
    const std::string path = mariadb.GeneralLog();
    ASSERT_TRUE(mariadb.Sql("CREATE DATABASE IF NOT EXISTS shop;"));
    {
    qxMysql mysql(1);
    ConnectionDetails server;
    server.mysql.SetHost("127.0.0.1");
    server.mysql.SetPort(mariadb.Port());
    server.mysql.SetUser(qvtest::ThrowawayMariaDB::kUser);
    server.mysql.SetPassword(qvtest::ThrowawayMariaDB::kPassword);
    ASSERT_TRUE(mysql.Connect(server.mysql)) << mysql.GetErrorText();
    for (int i = 0; i < 7; ++i) {
        const std::string sql = "SELECT " + std::to_string(i) + " AS n,\n'query' AS q";
        ASSERT_TRUE(mysql.Execute(sql.c_str(), static_cast<int>(sql.size())));
        mysql.StoreResult();
        mysql.FreeResult();
    }
    }
    ASSERT_TRUE(mariadb.Sql("FLUSH GENERAL LOGS;"));
    auto run = Read(path);
    ASSERT_EQ(1, run->result) << run->error;
    const std::string user = std::string(qvtest::ThrowawayMariaDB::kUser) + "@localhost";
    EXPECT_EQ("7", run->Value("SELECT Count FROM g1 WHERE Query LIKE 'SELECT ? AS n,%' AND User_Host LIKE '" +
                              std::string(qvtest::ThrowawayMariaDB::kUser) + "@%'"))
        << run->page->Dump("g1");
}

// Short stamps of a server that shares this host's zone are read by the zone's rules entry by
// entry: statements of summer and of winter keep their moments across the change back to
// standard time (with one offset for the file, summer's would be an hour off). A server in
// another zone has its offset applied.
TEST_F(GeneralFile, ShortStampsFollowTheZoneRulesWhereTheServerSharesThisHostsZone) {
    const std::vector<int64_t> moments = {1782907200, 1792850400, 1792929600, 1796126400};
    const struct {
        const char* name;
        const char* serverZone;
        int64_t offset;
        int utc;
    } cases[] = {{"the same zone", "CET", 3600, 0}, {"another zone", "UTC", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedEnv tz;
        tz.Set("TZ", "Europe/Berlin");
        tzset();
        SetServerZoneAnswerForTest(c.serverZone, c.offset);
        std::string log = "Time\t\t    Id Command\tArgument\n";
        for (int64_t t : moments) {
            const time_t value = static_cast<time_t>(t);
            struct tm parts {};
            if (c.utc) gmtime_r(&value, &parts);
            else localtime_r(&value, &parts);
            char stamp[32];
            strftime(stamp, sizeof(stamp), "%y%m%d %H:%M:%S", &parts);
            log += std::string(stamp) + "\t      5 Query\tSELECT 1 FROM t_" + std::to_string(t) + "\n";
        }
        auto run = Read(WriteLog(log));
        SetServerZoneAnswerForTest(nullptr, 0);
        ASSERT_EQ(1, run->result) << run->error;
        for (int64_t t : moments)
            EXPECT_EQ(std::to_string(t), run->Value("SELECT Last_Seen FROM g1 WHERE Query LIKE '%t\\_" +
                                                    std::to_string(t) + "%' ESCAPE '\\'"))
                << t << "\n" << run->page->Dump("g1");
        tz.Restore();
        tzset();
    }
}

// A statement run through the binary protocol is written as a Prepare and an Execute command
// (the file: "<id> Prepare\t<text with ?>", "<id> Execute\t<text with its values>"; the table:
// command_type "Prepare" / "Execute" with the text as argument). Both readers fold each Execute
// with the same statement sent as a plain query: one row, whose text starts with the statement,
// not with the command word; the Prepare ran nothing, so it neither counts nor gives the row
// its example (whose placeholders no server could explain).
TEST_F(GeneralFile, PreparedStatementsFoldWithTheirPlainForm) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::ThrowawayMariaDB mariadb;
    ASSERT_EQ("", mariadb.Start({"--log-output=FILE,TABLE"}));
    ASSERT_TRUE(mariadb.Sql("CREATE DATABASE IF NOT EXISTS shop; CREATE TABLE shop.t (id INT PRIMARY KEY, c INT); "
                            "INSERT INTO shop.t VALUES (1, 10), (2, 20), (3, 30); TRUNCATE mysql.general_log;"));
    ConnectionDetails server;
    server.name.SetAs("db1");
    server.mysql.SetHost("127.0.0.1");
    server.mysql.SetPort(mariadb.Port());
    server.mysql.SetUser(qvtest::ThrowawayMariaDB::kUser);
    server.mysql.SetPassword(qvtest::ThrowawayMariaDB::kPassword);
    {
        qxMysql mysql(1);
        ASSERT_TRUE(mysql.Connect(server.mysql)) << mysql.GetErrorText();
        MYSQL_STMT* stmt = mysql_stmt_init(mysql.GetHandle());
        ASSERT_NE(nullptr, stmt);
        const char sql[] = "SELECT c FROM shop.t WHERE id = ?";
        ASSERT_EQ(0, mysql_stmt_prepare(stmt, sql, sizeof sql - 1)) << mysql_stmt_error(stmt);
        for (int id = 1; id <= 3; ++id) {
            MYSQL_BIND bind{};
            bind.buffer_type = MYSQL_TYPE_LONG;
            bind.buffer = &id;
            ASSERT_EQ(0, mysql_stmt_bind_param(stmt, &bind));
            ASSERT_EQ(0, mysql_stmt_execute(stmt)) << mysql_stmt_error(stmt);
            ASSERT_EQ(0, mysql_stmt_store_result(stmt));
            mysql_stmt_free_result(stmt);
        }
        mysql_stmt_close(stmt);
        const std::string plain = "SELECT c FROM shop.t WHERE id = 9";
        ASSERT_TRUE(mysql.Execute(plain.c_str(), static_cast<int>(plain.size())));
        mysql.StoreResult();
        mysql.FreeResult();
    }
    ASSERT_TRUE(mariadb.Sql("FLUSH GENERAL LOGS;"));
    // The account's rows ("qv_collect@localhost" in the file, "qv_collect[qv_collect] @ ..." in the table).
    const std::string user = qvtest::ThrowawayMariaDB::kUser;
    auto mine = [&](const char* t) {
        return "SELECT COUNT(*) || '|' || SUM(Count) FROM " + std::string(t) + " WHERE User_Host LIKE '" + user +
               "%' AND (Query LIKE '%shop.t%' OR Query LIKE 'Prepare%' OR Query LIKE 'Execute%')";
    };
    auto shape = [&](const char* t) {
        return "SELECT Query || '|' || ExampleQuery FROM " + std::string(t) + " WHERE User_Host LIKE '" + user +
               "%' AND Query LIKE '%shop.t%'";
    };

    // The file: one Prepare, three Executes and the plain query: four executions.
    {
        std::ifstream in(mariadb.GeneralLog());
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_NE(std::string::npos, log.find("Prepare\tSELECT c FROM shop.t WHERE id = ?")) << log;
        ASSERT_NE(std::string::npos, log.find("Execute\tSELECT c FROM shop.t WHERE id = 3")) << log;
    }
    auto file = Read(mariadb.GeneralLog());
    ASSERT_EQ(1, file->result) << file->error;
    const std::string row = "SELECT c FROM shop.t WHERE id = ?|SELECT c FROM shop.t WHERE id = 1";
    EXPECT_EQ("1|4", file->Value(mine("g1"))) << file->page->Dump("g1");
    EXPECT_EQ(row, file->Value(shape("g1")));

    // The table holds the same commands, the statement alone as argument.
    std::string rows;
    ASSERT_TRUE(mariadb.Sql("SELECT command_type, argument FROM mysql.general_log WHERE argument LIKE '%shop.t WHERE%'"
                            " ORDER BY event_time, thread_id",
                            &rows));
    EXPECT_NE(std::string::npos, rows.find("Prepare\tSELECT c FROM shop.t WHERE id = ?")) << rows;
    EXPECT_NE(std::string::npos, rows.find("Execute\tSELECT c FROM shop.t WHERE id = 2")) << rows;
    AnalyzerFilter filter;
    qltest::SetLogFilter(filter, "all", "all", "all", "all");
    filter.includeUserHost = 1;
    auto table = std::make_unique<Page>("_sessionid=g2&_includeuserhostinfo=true", "A");
    table->MakeFillTable("ParseGQLog");
    ASSERT_EQ(1, g_SessionMgr->AddTask(qxString("A"), qxString("g2")));
    GeneralQueryLogTable source;
    LogFileDetails none;
    ASSERT_EQ(1, source.Populate(filter, none, server, &(*table)->GetWorkDb(), qxString("A"), qxString("g2"), nullptr,
                                 nullptr))
        << source.GetErrorText();
    EXPECT_EQ("1|4", table->Value(mine("g2"))) << table->Dump("g2");
    EXPECT_EQ(row, table->Value(shape("g2")));
}

}  // namespace
