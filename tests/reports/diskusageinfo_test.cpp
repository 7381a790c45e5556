// The disk-usage web object against the MariaDB peer (direct, TLS, SSH tunnel) and against the
// MySQL-protocol stub posing as older servers and Aurora: the three reports, names that need
// escaping or quoting, empty databases, unknown and hidden servers. The databases the suite
// makes are dropped at its end.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxmysql.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/tempdir.h"
#include "tests/reports/reports_test_util.h"

namespace {

using qvtest::Peer;
using qvtest::PeerPort;
using reporttest::Form;
using reporttest::Text;
using usertest::Response;
using usertest::Status;

// Databases whose names need escaping in JSON or quoting in SQL.
const char* const kPlain = "qv_du_plain";
// The backtick is the character that ends a quoted MySQL identifier, so this name checks SQL
// quoting; the next two hold characters that JSON has to escape.
const char* const kWeird = "qv_du_we`ird";
const char* const kQuote = "qv_du_quo\"te";
const char* const kBackslash = "qv_du_back\\slash";
// Never gets a table, so it covers zero sizes in the database report and the "no tables" answer of
// the table report.
const char* const kEmpty = "qv_du_empty";

// Quotes a name as a MySQL identifier by wrapping it in backticks and doubling each one inside:
// qv_du_we`ird becomes `qv_du_we``ird`. Undoubled, the inner backtick would end the name and the
// rest would be read as SQL.
std::string Ident(const std::string& name) {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
}

// Builds expected text with the application's own EscapeJSON, which works in place, hence the
// copy. A double quote in a name comes out as \" and a backslash is doubled.
std::string Json(const std::string& text) {
    qxString escaped(text.c_str());
    escaped.EscapeJSON();
    return escaped.GetText();
}

// Every request carries _dbname, empty unless the caller gives one; in these tests only the table
// report is asked with a database name.
std::string Disk(const std::string& action, const std::string& server, const std::string& db = "") {
    return Form("DiskUsageInfo", action, {{"_servername", server}, {"_dbname", db}});
}

// The databases are made once for the suite and only read by the cases, while gtest builds the
// fixture object, and with it the AdminEnv, anew for each case.
class DiskUsage : public testing::Test {
protected:
    // Returns quietly when the MariaDB peer is not usable, leaving the lock null; the requirement
    // is then stated per case in SetUp.
    static void SetUpTestSuite() {
        if (!qvtest::PeerProblem("mariadb").empty()) return;
        // The cases of this suite run as separate processes at once; each makes and drops the
        // same databases, so one holds them from set-up to tear-down.
        s_databases = std::make_unique<qvtest::PeerFileLock>(qvtest::TestEnvDir() + "/mariadb/diskusage.lock");
        qxMysqlParams p;
        AdminParams(p);
        qxMysql m(nullptr, nullptr, 0);
        ASSERT_EQ(1, m.Connect(p));
        // Dropping first clears what an interrupted run may have left behind, since CREATE
        // DATABASE fails on a name that exists.
        for (const char* db : {kPlain, kWeird, kQuote, kBackslash, kEmpty}) {
            const std::string q = Ident(db);
            ASSERT_EQ(1, m.Execute(("DROP DATABASE IF EXISTS " + q).c_str()));
            ASSERT_EQ(1, m.Execute(("CREATE DATABASE " + q).c_str()));
        }
        const std::string w = Ident(kWeird);
        // The table is really named t`1: the doubled backtick is quoting, and the report has to
        // give the single one back. Its three rows are what the test later expects in "Rows".
        ASSERT_EQ(1, m.Execute(("CREATE TABLE " + w + ".`t``1` (id INT PRIMARY KEY, v VARCHAR(200), KEY(v)) "
                                "ENGINE=InnoDB").c_str()));
        ASSERT_EQ(1, m.Execute(("INSERT INTO " + w + ".`t``1` VALUES (1,'a'),(2,'b'),(3,'c')").c_str()));
        // Double quotes are ordinary characters inside backticks, so this table name reaches the
        // reply unchanged and must be escaped there.
        ASSERT_EQ(1, m.Execute(("CREATE TABLE " + w + ".`plain \"t\"` (id INT) ENGINE=MyISAM").c_str()));
        ASSERT_EQ(1, m.Execute(("CREATE TABLE " + Ident(kPlain) + ".t (id INT) ENGINE=InnoDB").c_str()));
        // InnoDB's row count in the table status is an estimate from statistics; refreshing them
        // here lets the test expect exactly 3 rows.
        ASSERT_EQ(1, m.Execute("ANALYZE TABLE `qv_du_we``ird`.`t``1`"));
        // ANALYZE TABLE answers with a result set, which has to be read and freed before the
        // connection could take another statement.
        m.FreeResult(m.StoreResult());
    }
    // Uses the same condition as the set-up, so it drops only where databases could have been
    // made. Connection and drop errors are not asserted.
    static void TearDownTestSuite() {
        if (!qvtest::PeerProblem("mariadb").empty()) return;
        qxMysqlParams p;
        AdminParams(p);
        qxMysql m(nullptr, nullptr, 0);
        if (m.Connect(p))
            for (const char* db : {kPlain, kWeird, kQuote, kBackslash, kEmpty})
                m.Execute(("DROP DATABASE IF EXISTS " + Ident(db)).c_str());
        // Released only after the drops. Given up earlier, another process could create the same
        // databases and lose them to the statements above.
        s_databases.reset();
    }
    // Static because the lock has to outlive the single cases; it stays null when the peer is not
    // usable.
    static std::unique_ptr<qvtest::PeerFileLock> s_databases;
    static void AdminParams(qxMysqlParams& p) {
        p.SetHost("127.0.0.1");
        p.SetPort(PeerPort("MARIADB_PORT"));
        p.SetUser(Peer("MARIADB_USER").c_str());
        p.SetPassword(Peer("MARIADB_PASSWORD").c_str());
    }
    void SetUp() override {
        QV_REQUIRE_PEER("mariadb");
        ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    }
    usertest::AdminEnv t;
};

std::unique_ptr<qvtest::PeerFileLock> DiskUsage::s_databases;

// Runs the same expectations over three registrations of one MariaDB, so a failure under just one
// name points at that transport. Real sizes vary, so the checks match field names and prefixes,
// and fix numbers only where the set-up determines them.
TEST_F(DiskUsage, ThreeReportsOverEveryTransport) {
    QV_REQUIRE_PEER("ssh");
    const int port = PeerPort("MARIADB_PORT");
    reporttest::AddServer("direct", port, Peer("MARIADB_USER"), Peer("MARIADB_PASSWORD"));
    reporttest::AddServer("tls", port, Peer("MARIADB_SSL_USER"), Peer("MARIADB_SSL_PASSWORD"), 0, "",
                          [](ConnectionDetails& r) {
                              r.mysql.SetSSL();
                              qxMysqlSslParams tls;
                              // SetCACert is given the certificate's text, read from the file, not
                              // its path.
                              tls.SetCACert(qvtest::ReadFile(Peer("CA_CERT")).c_str());
                              r.mysql.SetSslParams(tls);
                          });
    reporttest::AddServer("tunnel", port, Peer("MARIADB_USER"), Peer("MARIADB_PASSWORD"), 0, "",
                          [](ConnectionDetails& r) {
                              // The MySQL port and account stay those of the direct server; only
                              // the SSH end point and its password login are added.
                              r.mysql.SetTunnel();
                              qxSshParams* ssh = r.mysql.GetSshSettings();
                              ssh->SetPasswordAuth();
                              ssh->SetHost("127.0.0.1");
                              ssh->SetPort(PeerPort("SSH_PORT"));
                              ssh->SetUser(Peer("SSH_PASSWORD_USER").c_str());
                              ssh->SetPassword(Peer("SSH_PASSWORD").c_str());
                              ssh->SetTimeout(20);
                          });
    for (const char* server : {"direct", "tls", "tunnel"}) {
        SCOPED_TRACE(server);
        const std::string sizes = t.Admin(Disk("GetServerDiskUsage", server));
        ASSERT_EQ("SUCCESS", Status(sizes)) << sizes;
        // Position 0 means that the reply starts with the array, with nothing before it.
        EXPECT_EQ(0u, Response(sizes).find("[{\"Data_length\":\"")) << sizes;
        EXPECT_NE(std::string::npos, Response(sizes).find("\", \"Index_length\":\""));

        // The action is in lower case here and in mixed case in the other tests; both spellings
        // must reach the same report.
        const std::string dbs = Response(t.Admin(Disk("getdbdiskusage", server)));
        for (const char* db : {kPlain, kWeird, kQuote, kBackslash, kEmpty})
            EXPECT_NE(std::string::npos, dbs.find("{\"ObjName\":\"" + Json(db) + "\", \"UsedSpace\":\"")) << db << dbs;
        // With no tables the two lengths are empty text while UsedSpace is "0", so a reader of
        // this report must accept an empty length.
        EXPECT_NE(std::string::npos, dbs.find("{\"ObjName\":\"" + Json(kEmpty) +
                                              "\", \"UsedSpace\":\"0\", \"Data_length\":\"\", \"Index_length\":\"\"}"))
            << dbs;
        // The totals come last.
        const size_t totals = dbs.find("{\"ObjName\":\"\", \"TotalData_length\":\"");
        // Asserted because the position is the starting point of the next search.
        ASSERT_NE(std::string::npos, totals) << dbs;
        // Checks that the first closing after the totals is also the end of the reply. In a reply
        // of 100 characters the three closing ones start at 97, and 97 + 1 equals 100 - 2.
        EXPECT_EQ(dbs.size() - 2, dbs.find("\"}]", totals) + 1);

        const std::string tables = Response(t.Admin(Disk("GetTableLevelDiskInfo", server, kWeird)));
        // The count of 3 relies on the ANALYZE TABLE in the suite's set-up.
        EXPECT_NE(std::string::npos, tables.find("{\"ObjName\":\"t`1\", \"Rows\":\"3\", \"UsedSpace\":\"")) << tables;
        EXPECT_NE(std::string::npos, tables.find("\"Engine\":\"InnoDB\"}")) << tables;
        EXPECT_NE(std::string::npos, tables.find("{\"ObjName\":\"plain \\\"t\\\"\", \"Rows\":\"0\"")) << tables;
        // The totals row keeps the Rows and Engine fields of the table rows but leaves them empty.
        EXPECT_NE(std::string::npos, tables.find("{\"ObjName\":\"\", \"Rows\":\"\", \"Engine\":\"\", "
                                                 "\"TotalData_length\":\""))
            << tables;

        // A database without tables is not an error: the status is SUCCESS and a sentence takes
        // the place of the array.
        const std::string none = t.Admin(Disk("GetTableLevelDiskInfo", server, kEmpty));
        EXPECT_EQ("SUCCESS", Status(none));
        EXPECT_EQ("no tables in this database", Text(none));
    }
}

TEST_F(DiskUsage, UnknownHiddenAndOddNames) {
    const int port = PeerPort("MARIADB_PORT");
    reporttest::AddServer("db1", port, Peer("MARIADB_USER"), Peer("MARIADB_PASSWORD"), 0, "web");
    // The server report words an unknown server differently from the other two reports, whose text
    // below also has two spaces after the quoted name. Whole replies are compared, so the spacing
    // counts.
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Connection removed!\"}",
              t.Admin(Disk("GetServerDiskUsage", "nosuch")));
    for (const char* action : {"GetDbDiskUsage", "GetTableLevelDiskInfo"})
        EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Server with 'nosuch'  name is not registered. Please "
                  "select registered server\"}",
                  t.Admin(Disk(action, "nosuch", kPlain)))
            << action;
    // A user who may not see the server gets the same answer.
    usertest::FixtureUser other{"other", usertest::QuickHash("other pw")};
    // The server is tagged "web", so a user limited to "batch" does not see it.
    other.allowedTags = "batch";
    const std::string session = t.SignIn(other, "other pw", "127.0.0.31");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Connection removed!\"}",
              t.As(session, Disk("GetServerDiskUsage", "db1")));

    // A name that would end the quoted identifier stays one name. What the server refuses is
    // answered with one fixed text: its words repeat the name as asked and tell a database that
    // exists from one the account may not read; the log keeps only the error number.
    const std::string unread = "The tables of this database could not be read. Qorval.log has the server's error number.";
    // In the first case the backtick has to be doubled, which makes the whole text, DROP included,
    // one identifier. No database has that name, so the server answers with error 1049, unknown
    // database.
    struct Case {
        const char* what;
        std::string database;
        std::string answer;
        const char* logged;  // the error number the log names, or null
    } const cases[] = {
        {"a name that ends the quoted identifier", "x` WHERE 1; DROP DATABASE qv_du_plain; --", unread, "(error 1049)"},
        {"a name that reads as a condition", "x' OR '1'='1", unread, "(error 1049)"},
        {"a database without tables", kEmpty, "no tables in this database", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = t.Admin(Disk("GetTableLevelDiskInfo", "db1", c.database));
        // A refused read still has the status SUCCESS; only the text tells the user that it
        // failed.
        EXPECT_EQ("SUCCESS", Status(reply));
        EXPECT_EQ(c.answer, Text(reply));
        EXPECT_EQ(std::string::npos, reply.find("Unknown database")) << reply;
        if (c.logged) EXPECT_NE(std::string::npos, t.env.Log().find(c.logged)) << t.env.Log();
    }
    EXPECT_EQ(std::string::npos, t.env.Log().find("Unknown database")) << t.env.Log();
    // This piece comes from the second name above, so finding it would mean that the log repeats
    // what was asked.
    EXPECT_EQ(std::string::npos, t.env.Log().find("'1'='1")) << t.env.Log();
    // Finding qv_du_plain still listed also shows that the DROP DATABASE inside the first name was
    // not run.
    EXPECT_NE(std::string::npos, Response(t.Admin(Disk("GetDbDiskUsage", "db1"))).find(kPlain));

    // The tables, rows and engines of a database are shown only to a user who may edit servers;
    // the sizes of the server and its databases to everyone who sees the server.
    struct Reader {
        // The "allpages" row separates the two rights: tabs 511 does not open the table report,
        // while permissions 1 opens it even with tabs 0.
        const char* name;
        int permissions;
        int tabs;
        bool tables;
    } const readers[] = {{"nopage", 0, 0, false}, {"allpages", 0, 511, false}, {"editor", 1, 0, true}};
    int address = 40;
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        usertest::FixtureUser user{r.name, usertest::QuickHash("reader pw")};
        user.permissions = r.permissions;
        user.tabs = r.tabs;
        user.allowedTags = "web";
        const std::string session = t.SignIn(user, "reader pw", ("127.0.0." + std::to_string(address++)).c_str());
        ASSERT_FALSE(session.empty());
        const std::string tables = t.As(session, Disk("GetTableLevelDiskInfo", "db1", kPlain));
        if (r.tables) {
            EXPECT_EQ("SUCCESS", Status(tables));
            EXPECT_NE(std::string::npos, Response(tables).find("\"ObjName\":\"t\"")) << tables;
        } else {
            EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Permission denied\"}", tables);
        }
        // Stands outside the branch on purpose: readers who were refused the tables must still get
        // the database sizes.
        EXPECT_NE(std::string::npos, Response(t.As(session, Disk("GetDbDiskUsage", "db1"))).find(kPlain));
    }
    // Unknown actions answer nothing.
    EXPECT_EQ("\"\"", Response(t.Admin(Disk("GetSomething", "db1"))));
}

// The stub answers the statements of older servers from canned results.
class DiskUsageStub : public testing::Test {
protected:
    // Only the stub is needed here, so this suite does not ask for the MariaDB peer.
    void SetUp() override { ASSERT_TRUE(t.env.Ok()) << t.env.Error(); }
    // A stub of that version with the rules; its record file.
    std::unique_ptr<qvtest::MysqlStub> Start(const std::string& version, const std::string& rules) {
        // The temporary stream closes at the end of this statement, so the rules are complete on
        // disk before the stub is started with their path.
        std::ofstream(m_dir.path + "/rules.json") << rules;
        auto stub = std::make_unique<qvtest::MysqlStub>(
            version, "3.1", "ok",
            std::vector<std::string>{"--rules", m_dir.path + "/rules.json", "--record", m_dir.path + "/record",
                                     "--record-queries"});
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_TRUE(stub->Ready());
        return stub;
    }
    // Returns everything recorded so far; a test that wants only the latest statements cuts off
    // the length it saw before.
    std::string Record() { return qvtest::ReadStubRecord(m_dir.path + "/record"); }
    usertest::AdminEnv t;
    qvtest::TempDir m_dir{"qv_diskstub"};
};

// The table status patterns end right after the database name, so a statement with a WHERE clause
// would match none of them. Table b has NULL everywhere but in its name, and table c has a NULL
// index length.
const char kOldServerRules[] = R"([
  {"match": "^SHOW DATABASES", "columns": ["Database"], "rows": [["one"], ["two"]]},
  {"match": "^show table status from `one`\\s*$", "columns": ["Name", "Engine", "Rows", "Data_length", "Index_length"],
   "rows": [["a", "MyISAM", "5", "100", "20"], ["b", null, null, null, null]]},
  {"match": "^show table status from `two`\\s*$", "columns": ["Name", "Engine", "Rows", "Data_length", "Index_length"],
   "rows": [["c", "InnoDB", "7", "1000", null]]}])";

// Version 4.1 has no information_schema, so sizes are added up from SHOW TABLE STATUS of each
// database. The "-log" ending also checks that a version with a suffix is understood.
TEST_F(DiskUsageStub, Server41ReadsTableStatus) {
    auto stub = Start("4.1.22-log", kOldServerRules);
    reporttest::AddServer("old", stub->Port(), "mon", "pw");
    // Data is 100 + 0 + 1000 = 1100 and index is 20 + 0 + 0 = 20, with each NULL counted as 0.
    EXPECT_EQ("[{\"Data_length\":\"1100\", \"Index_length\":\"20\"}]",
              Response(t.Admin(Disk("GetServerDiskUsage", "old"))));
    EXPECT_EQ("[{\"ObjName\":\"one\", \"UsedSpace\":\"120\", \"Data_length\":\"100\", \"Index_length\":\"20\"},"
              "{\"ObjName\":\"two\", \"UsedSpace\":\"1000\", \"Data_length\":\"1000\", \"Index_length\":\"0\"},"
              "{\"ObjName\":\"\", \"TotalData_length\":\"1100\", \"TotalIndex_length\":\"20\", "
              "\"TotalUsedSpace\":\"1120\"}]",
              Response(t.Admin(Disk("GetDbDiskUsage", "old"))));
    // NULL lengths count 0; a missing engine reads "(n/a)".
    EXPECT_EQ("[{\"ObjName\":\"a\", \"Rows\":\"5\", \"UsedSpace\":\"120\", \"Data_length\":\"100\", "
              "\"Index_length\":\"20\", \"Engine\":\"MyISAM\"},"
              "{\"ObjName\":\"b\", \"Rows\":\"0\", \"UsedSpace\":\"0\", \"Data_length\":\"0\", \"Index_length\":\"0\", "
              "\"Engine\":\"(n/a)\"},"
              "{\"ObjName\":\"\", \"Rows\":\"\", \"Engine\":\"\", \"TotalData_length\":\"100\", "
              "\"TotalIndex_length\":\"20\", \"TotalUsedSpace\":\"120\"}]",
              Response(t.Admin(Disk("GetTableLevelDiskInfo", "old", "one"))));
    // Covers all three reports above: a 4.1 server must get the plain statement, while the 5.7
    // stub further down gets the WHERE clause.
    EXPECT_EQ(std::string::npos, Record().find("WHERE ENGINE")) << Record();
}

// The same empty database list gives two answers: the server report explains it as a lack of
// permission, while the database report returns just its totals row with zeros.
TEST_F(DiskUsageStub, Server41WithoutVisibleDatabases) {
    auto stub = Start("4.1.22", R"([{"match": "^SHOW DATABASES", "columns": ["Database"], "rows": []}])");
    reporttest::AddServer("old", stub->Port(), "mon", "pw");
    EXPECT_EQ("\"Information about the databases could not be retrieved because the MySQL user does not have "
              "sufficient permission\"",
              Response(t.Admin(Disk("GetServerDiskUsage", "old"))));
    EXPECT_EQ("[{\"ObjName\":\"\", \"TotalData_length\":\"0\", \"TotalIndex_length\":\"0\", \"TotalUsedSpace\":\"0\"}]",
              Response(t.Admin(Disk("GetDbDiskUsage", "old"))));
}

// The refusal is delivered as text with the status SUCCESS, and two of the reports wrap it in a
// prefix and a trailing quote, which the comparisons include exactly.
TEST_F(DiskUsageStub, Server40IsRefused) {
    auto stub = Start("4.0.18", "[]");
    reporttest::AddServer("older", stub->Port(), "mon", "pw");
    const std::string message = "This is a 4.0.18 server and is not supported. Only servers from 4.1 are supported";
    const std::string reply = t.Admin(Disk("GetServerDiskUsage", "older"));
    EXPECT_EQ("SUCCESS", Status(reply));
    EXPECT_EQ("GetServerDiskInfo: " + message + " '", Text(reply));
    EXPECT_EQ(message, Text(t.Admin(Disk("GetDbDiskUsage", "older"))));
    EXPECT_EQ("GetTableDiskInfo: " + message + " '", Text(t.Admin(Disk("GetTableLevelDiskInfo", "older", "x"))));
}

// Both servers point at one stub and so at one record file; they differ in is_rds, which shows
// that this setting, not the version, brings the autocommit statement.
TEST_F(DiskUsageStub, AuroraGetsAutocommitFirst) {
    auto stub = Start("5.7.12", R"([
      {"match": "^SELECT SUM", "columns": ["Data_length", "Index_length"], "rows": [["10", "2"]]},
      {"match": "^show table status", "columns": ["Name", "Rows", "Data_length", "Index_length", "Engine"],
       "rows": [["t", "1", "10", "2", "InnoDB"]]}])");
    reporttest::AddServer("aurora", stub->Port(), "mon", "pw", 0, "", [](ConnectionDetails& r) { r.is_rds = 2; });
    reporttest::AddServer("plain", stub->Port(), "mon", "pw");
    EXPECT_EQ("[{\"Data_length\":\"10\", \"Index_length\":\"2\"}]",
              Response(t.Admin(Disk("GetServerDiskUsage", "aurora"))));
    std::string record = Record();
    size_t autocommit = record.find("query SET SESSION autocommit=1;");
    // Must be an ASSERT: npos is the largest size_t, so with the statement absent the next
    // comparison would pass without proving anything.
    ASSERT_NE(std::string::npos, autocommit) << record;
    EXPECT_LT(record.find("query Set names 'utf8'"), autocommit);
    EXPECT_LT(autocommit, record.find("query SELECT SUM"));
    // The table report sends it before the character set.
    t.Admin(Disk("GetTableLevelDiskInfo", "aurora", "d"));
    // The old length is used before the assignment replaces it, so what remains is only what the
    // table report added.
    record = Record().substr(record.size());
    EXPECT_LT(record.find("query SET SESSION autocommit=1;"), record.find("query Set names 'utf8'")) << record;
    EXPECT_NE(std::string::npos, record.find("query show table status from `d` WHERE ENGINE IS NOT NULL"));
    // Marks the end of the Aurora statements, which would otherwise be found by the search for
    // "autocommit" below.
    const size_t before = Record().size();
    t.Admin(Disk("GetServerDiskUsage", "plain"));
    EXPECT_EQ(std::string::npos, Record().substr(before).find("autocommit"));
}

}  // namespace
