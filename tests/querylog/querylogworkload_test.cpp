// The log readers over real logs: a MariaDB of the suite's own writes its slow log (every
// statement, with the plan fields) and its general log to files and to the log tables at once
// while a workload of every statement shape runs. The slow file read locally and over SFTP, the
// slow table, the general file and table, and both logs served by the cloud stand-in through
// RDS portions and Cloud Logging pages must all give the same counts, and the slow log's sums
// must equal those taken from the log by awk.
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "querylog/generalquerylogfile.h"
#include "querylog/generalquerylogtable.h"
#include "querylog/slowquerylogfile.h"
#include "querylog/slowquerylogtable.h"
#include "src/qxmysql.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/querylog/audittest_util.h"
#include "tests/querylog/querylogcloud_util.h"
#include "tests/src/qxsshtest.h"

namespace qlworkload {

using qlcloud::Filter;

const int kN1 = 120, kN2 = 80;
const char kShape1[] = "SELECT c FROM t1 WHERE id = ";
const char kShape2[] = "SELECT id FROM t1 WHERE c = ";
const char* const kCommented[] = {"SELECT 1 AS a -- don't touch", "SELECT 2 AS b # it's fine",
                                  "SELECT 3 AS c -- /* open", "SELECT 4 AS d"};
const char kCommentedLast[] = "SELECT 5 AS e";
// A string whose lines look like the general log's command lines.
const char kCommandLikeString[] = "SELECT 'x\n7 Quit\n5 Query\tDROP TABLE t' AS fake";

std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

class QueryLogWorkload : public qlcloud::QueryLogCloud {
protected:
    static void SetUpTestSuite() {
        if (!qvtest::PeerProblem("mariadb").empty()) return;
        s_server = new qvtest::ThrowawayMariaDB();
        s_problem = s_server->Start({"--log-output=FILE,TABLE", "--slow-query-log=1", "--long-query-time=0",
                                     "--log-slow-verbosity=query_plan", "--slow-query-log-file=slow.log"},
                                    {"TZ=UTC"});
        if (s_problem.empty()) s_problem = RunWorkload();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        QueryLogCloud::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QV_REQUIRE_PEER("mariadb");
        ASSERT_EQ("", s_problem);
        m_server.mysql.SetHost("127.0.0.1");
        m_server.mysql.SetPort(s_server->Port());
        m_server.mysql.SetUser(qvtest::ThrowawayMariaDB::kUser);
        m_server.mysql.SetPassword(qvtest::ThrowawayMariaDB::kPassword);
    }

    static std::string SlowLog() { return s_server->Dir() + "/data/slow.log"; }

    static std::string RunWorkload() {
        std::string out;
        if (!s_server->Sql("CREATE DATABASE shop; CREATE TABLE shop.t1 (id INT PRIMARY KEY, c VARCHAR(20)); "
                           "INSERT INTO shop.t1 WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 200) SELECT i, CONCAT('v', i) FROM n;",
                           &out))
            return "could not make the workload's table: " + out;
        ConnectionDetails server;
        server.mysql.SetHost("127.0.0.1");
        server.mysql.SetPort(s_server->Port());
        server.mysql.SetUser(qvtest::ThrowawayMariaDB::kUser);
        server.mysql.SetPassword(qvtest::ThrowawayMariaDB::kPassword);
        std::unique_ptr<qxMysql> connection(new qxMysql(1));
        qxMysql& mysql = *connection;
        if (!mysql.Connect(server.mysql)) return std::string("connect: ") + mysql.GetErrorText();
        std::vector<std::string> statements = {"USE shop"};
        for (int i = 0; i < kN1; ++i) statements.push_back(kShape1 + std::to_string(i));
        for (int i = 0; i < kN2; ++i) statements.push_back(kShape2 + ("'v" + std::to_string(i) + "' LIMIT 1"));
        for (const char* s : {"SELECT id,\n  'query' AS q\nFROM t1 WHERE id = 3", "/* c */ SELECT COUNT(*) FROM t1",
                              "/* open\nstill open */\nSELECT MAX(id) FROM t1", "(SELECT 1) UNION (SELECT 2)",
                              "REPLACE INTO t1 VALUES (500, 'r')", "DROP TABLE IF EXISTS gone",
                              "WITH c AS (SELECT id FROM t1) SELECT COUNT(*) FROM c",
                              "CREATE USER 'w1'@'localhost' IDENTIFIED BY 'Secr3t!'"})
            statements.push_back(s);
        // Statements ending in comments that hold quotes or open a block comment.
        for (const char* s : kCommented) statements.push_back(s);
        statements.push_back(kCommandLikeString);
        auto run = [](qxMysql& on, const std::string& s) {
            if (!on.Execute(s.c_str(), static_cast<int>(s.size()))) return s + ": " + on.GetErrorText();
            on.StoreResult();
            on.FreeResult();
            return std::string();
        };
        for (const std::string& s : statements) {
            const std::string failed = run(mysql, s);
            if (!failed.empty()) return failed;
        }
        connection.reset();
        // The last one in a session of its own.
        {
            qxMysql next(1);
            if (!next.Connect(server.mysql)) return std::string("connect: ") + next.GetErrorText();
            const std::string failed = run(next, kCommentedLast);
            if (!failed.empty()) return failed;
        }
        // The readers' own statements stay out of the logs.
        if (!s_server->Sql("SET GLOBAL slow_query_log = 0; SET GLOBAL general_log = 0; FLUSH LOGS;"))
            return "could not stop the logs";
        return "";
    }

    // The fill table's rows by statement, the columns the readers must agree on.
    std::map<std::string, std::string> Rows(bool withSums = true) {
        std::map<std::string, std::string> rows;
        sqlite3_stmt* stmt = nullptr;
        const char* sql = withSums
                              ? "SELECT Query, Count || '|' || printf('%.6f', Average_Time) || '|' || "
                                "printf('%.6f', Max_Time) || '|' || printf('%.6f', Lock_time) || '|' || "
                                "Average_Rows_Sent || '|' || Average_Rows_Examined FROM c1"
                              : "SELECT Query, Count FROM c1";
        sqlite3_prepare_v2((*m_page)->GetWorkDb().GetHandle(), sql, -1, &stmt, nullptr);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
            rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        sqlite3_finalize(stmt);
        return rows;
    }
    std::string Shape(const char* prefix, const std::string& column) {
        return Value("SELECT " + column + " FROM c1 WHERE Query LIKE '" + prefix + "%'");
    }

    static qvtest::ThrowawayMariaDB* s_server;
    static std::string s_problem;
};

qvtest::ThrowawayMariaDB* QueryLogWorkload::s_server = nullptr;
std::string QueryLogWorkload::s_problem;

TEST_F(QueryLogWorkload, SlowLogFileSftpAndTableAgree) {
    LogFileDetails file;
    file.path.SetAs(SlowLog().c_str());
    SlowQueryLogFile local;
    ASSERT_EQ(1, Read(local, false, Filter(), &file)) << m_error;
    EXPECT_EQ(1, m_extraInfo);
    EXPECT_EQ(1, m_rowsAffected);
    const std::map<std::string, std::string> rows = Rows();
    EXPECT_EQ(std::to_string(kN1), Shape(kShape1, "Count")) << m_page->Dump("c1");
    EXPECT_EQ(std::to_string(kN2), Shape(kShape2, "Count"));
    // Sums of the shape's entries taken from the log itself, to the microsecond.
    const std::string awk =
        "awk '/^# Query_time:/ {qt=$3; lt=$5; rs=$7; re=$9} /^" + std::string(kShape1) +
        "/ {n++; sq+=qt; if (qt>mq) mq=qt; sl+=lt; srs+=rs; sre+=re} "
        "END {printf \"%d|%.6f|%.6f|%.6f|%d|%d\", n, sq, mq, sl, srs, sre}' '" + SlowLog() + "'";
    EXPECT_EQ(Shell(awk), Shape(kShape1, "Count || '|' || printf('%.6f', Average_Time) || '|' || printf('%.6f', "
                                        "Max_Time) || '|' || printf('%.6f', Lock_time) || '|' || Average_Rows_Sent || "
                                        "'|' || Average_Rows_Examined"));
    // The plan flags of the shapes' first entries: a key lookup has none, a scan has them.
    EXPECT_EQ("", Shape(kShape1, "is_full_scan"));
    EXPECT_EQ("1", Shape(kShape2, "is_full_scan"));
    // One row each; CREATE USER also counts the server's account made at its start.
    for (const auto& shape : std::vector<std::pair<const char*, const char*>>{
             {"SELECT id,%", "1"}, {"/* c */ SELECT COUNT(*)%", "1"}, {"/* open%SELECT MAX(id) FROM t1%", "1"},
             {"(SELECT 1) UNION (SELECT 2)%", "1"}, {"REPLACE INTO t1%", "1"}, {"DROP TABLE IF EXISTS gone%", "1"},
             {"WITH c AS%", "1"}, {"CREATE USER%", "2"}})
        EXPECT_EQ(shape.second, Value(std::string("SELECT SUM(Count) FROM c1 WHERE ExampleQuery LIKE '") +
                                      shape.first + "'"))
            << shape.first;
    EXPECT_EQ("0", Value("SELECT COUNT(*) FROM c1 WHERE Query LIKE '%Secr3t%' OR ExampleQuery LIKE '%Secr3t%'"));
    // Each statement ending in a comment is an entry of its own, with the ";" the server wrote.
    std::vector<std::string> commented(std::begin(kCommented), std::end(kCommented));
    commented.push_back(kCommentedLast);
    for (const std::string& s : commented) {
        std::string quoted;
        for (char c : s) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        EXPECT_EQ("1", Value("SELECT SUM(Count) FROM c1 WHERE ExampleQuery = '" + quoted + ";'")) << s;
    }

    // The same file over SFTP as the SSH key user.
    if (qvtest::PeerProblem("ssh").empty() || qvtest::InCI()) {
        QV_REQUIRE_PEER("ssh");
        qvssh::KnownHostsScope knownHosts;
        for (const std::string& path : {s_server->Dir(), s_server->Dir() + "/data"})
            ASSERT_EQ(0, chmod(path.c_str(), 0755));
        ASSERT_EQ(0, chmod(SlowLog().c_str(), 0644));
        audittest::UseSshKeyUser(m_server);
        file.accessKind = 1;
        SlowQueryLogFile remote;
        ASSERT_EQ(1, Read(remote, false, Filter(), &file)) << m_error;
        EXPECT_EQ(rows, Rows());
        file.accessKind = 0;
    }

    // The table of the same run: the same rows, with the database filled. The file's statements
    // end with the ";" the log adds, and its "use" lines are no statements.
    SlowQueryLogTable table;
    ASSERT_EQ(1, Read(table, false)) << m_error;
    const std::map<std::string, std::string> tableRows = Rows();
    for (const char* shape : {kShape1, kShape2}) {
        SCOPED_TRACE(shape);
        EXPECT_EQ(Shape(shape, "Count"), shape == kShape1 ? std::to_string(kN1) : std::to_string(kN2));
        EXPECT_EQ("shop", Shape(shape, "Db"));
    }
    EXPECT_EQ(rows.size() + 1, tableRows.size());
    for (const auto& row : tableRows) {
        if (row.first.find('\n') != std::string::npos) continue;  // the file joins lines with blanks
        if (row.first == "USE shop") continue;
        // The account the server makes at its start (its first statement) reaches the file only.
        if (row.first.compare(0, 11, "CREATE USER") == 0) continue;
        auto it = rows.find(row.first + ";");
        // A text ending in a comment has the log's ";" inside the comment, out of its identity.
        if (it == rows.end()) it = rows.find(row.first);
        if (it == rows.end()) {
            ADD_FAILURE() << "only in the table: " << row.first;
            continue;
        }
        EXPECT_EQ(it->second, row.second) << row.first;
    }
}

TEST_F(QueryLogWorkload, GeneralLogFileAndTableAgree) {
    LogFileDetails file;
    file.path.SetAs(s_server->GeneralLog().c_str());
    GeneralQueryLogFile reader;
    ASSERT_EQ(1, Read(reader, true, Filter(), &file)) << m_error;
    EXPECT_EQ(std::to_string(kN1), Shape(kShape1, "Count")) << m_page->Dump("c1");
    EXPECT_EQ(std::to_string(kN2), Shape(kShape2, "Count"));
    EXPECT_EQ(std::string(qvtest::ThrowawayMariaDB::kUser) + "@127.0.0.1", Shape(kShape1, "User_Host"));
    // The continuation line holding 'query' is no statement.
    EXPECT_EQ("0", Value("SELECT COUNT(*) FROM c1 WHERE Query LIKE '%AS q%' AND Query NOT LIKE 'SELECT id,%'"));
    // Nor are the lines of a string that look like command lines.
    EXPECT_EQ("0", Value("SELECT COUNT(*) FROM c1 WHERE ExampleQuery LIKE 'DROP TABLE t''%'"));
    EXPECT_EQ("1", Value("SELECT SUM(Count) FROM c1 WHERE ExampleQuery = 'SELECT ''x'"));
    GeneralQueryLogTable table;
    ASSERT_EQ(1, Read(table, true)) << m_error;
    EXPECT_EQ(std::to_string(kN1), Shape(kShape1, "Count"));
    EXPECT_EQ(std::to_string(kN2), Shape(kShape2, "Count"));
}

TEST_F(QueryLogWorkload, CloudReadersGiveTheFileReadersCounts) {
    QV_REQUIRE_CLOUD();
    const std::string slowText = qvtest::ReadFile(SlowLog());
    const std::string generalText = qvtest::ReadFile(s_server->GeneralLog());
    auto fileCounts = [&](bool general, const std::string& path) {
        LogFileDetails file;
        file.path.SetAs(path.c_str());
        std::unique_ptr<QueryAnalyzerSource> source(general ? static_cast<QueryAnalyzerSource*>(new GeneralQueryLogFile())
                                                            : new SlowQueryLogFile());
        EXPECT_EQ(1, Read(*source, general, Filter(), &file)) << m_error;
        return Rows(false);
    };
    const auto slowRows = fileCounts(false, SlowLog());
    const auto generalRows = fileCounts(true, s_server->GeneralLog());
    ASSERT_GT(slowText.size(), 4096u);

    // RDS: each log as the current file, read in portions of 1 MiB from a listed size that puts
    // a portion edge inside the text; the slow log's edge cuts an entry.
    m_server.is_rds = 1;
    const struct {
        bool general;
        const std::string* text;
        const char* base;
        const std::map<std::string, std::string>* counts;
    } cases[] = {{false, &slowText, "slowquery/mysql-slowquery.log", &slowRows},
                 {true, &generalText, "general/mysql-general.log", &generalRows}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const int64_t edge = static_cast<int64_t>(c.text->size() / 2) + 7;
        const int64_t size = 1048576 + edge;
        Json::Value rules(Json::arrayValue);
        rules.append(qlcloud::ListRule({{c.base, size}}));
        rules.append(qlcloud::PortionRule(c.base, edge, c.text->substr(static_cast<size_t>(edge))));
        rules.append(qlcloud::PortionRule(c.base, 0, *c.text));
        cloudtest::SetRules(Name(), rules);
        std::unique_ptr<QueryAnalyzerSource> source(
            c.general ? static_cast<QueryAnalyzerSource*>(new GeneralQueryLogFile()) : new SlowQueryLogFile());
        ASSERT_EQ(1, Read(*source, c.general)) << m_error;
        EXPECT_EQ(*c.counts, Rows(false));
    }

    // Cloud Logging: the general log a line per element, at most 10000 a page; the slow log
    // as Cloud SQL stamps it, the lines of one record (a "# Time:" line and what follows it)
    // sharing their time.
    m_server.is_rds = 3;
    m_server.gcs_private_key_file_content.SetAs(cloudtest::GcsKeyFile(TokenUrl()).c_str());
    std::vector<std::pair<std::string, std::string>> generalLines, slowLines;
    size_t at = 0;
    while (at < generalText.size()) {
        const size_t nl = generalText.find('\n', at);
        generalLines.emplace_back(generalText.substr(at, nl - at), "2024-12-12T10:00:00Z");
        at = nl == std::string::npos ? generalText.size() : nl + 1;
    }
    at = 0;
    int record = 0;
    while (at < slowText.size()) {
        const size_t nl = slowText.find('\n', at);
        const std::string line = slowText.substr(at, nl - at);
        if (line.compare(0, 7, "# Time:") == 0) ++record;
        slowLines.emplace_back(line, "2024-12-12T10:00:00." + std::to_string(100000 + record) + "Z");
        at = nl == std::string::npos ? slowText.size() : nl + 1;
    }
    cloudtest::SetRules(Name(), qlcloud::GcsPageRules(generalLines, 10000));
    {
        GeneralQueryLogFile reader;
        ASSERT_EQ(1, Read(reader, true)) << m_error;
        EXPECT_EQ(generalRows, Rows(false));
    }
    cloudtest::SetRules(Name(), qlcloud::GcsPageRules(slowLines, 333));
    SlowQueryLogFile reader;
    ASSERT_EQ(1, Read(reader, false)) << m_error;
    EXPECT_EQ(slowRows, Rows(false));
}

}  // namespace qlworkload
