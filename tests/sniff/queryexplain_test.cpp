// EXPLAIN of a statement on the loopback MariaDB: the plan reply, the statements refused before
// anything is sent, and the read-only guard that keeps a SELECT calling a writing function and a
// database name holding SQL from changing anything.
#include <string>

#include <gtest/gtest.h>

#include "sniff/queryexplain.h"
#include "src/qxjson.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/testenv.h"
#include "tests/sniff/mysql_session.h"

namespace {

using sniftest::Session;

class QueryExplainTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        collecttest::CollectorFixture::SetUp();
        m_server.name.SetAs("db1");
        Direct(m_server, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"),
               qvtest::Peer("MARIADB_PASSWORD"));
    }
    // A schema with a table t, a table w that the stored function qv_write() inserts into and a
    // procedure p.
    std::unique_ptr<Session> Schema() {
        std::unique_ptr<Session> admin(new Session(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD")));
        EXPECT_EQ(admin->Error(), "");
        EXPECT_TRUE(admin->Run("CREATE DATABASE IF NOT EXISTS qv_ex"));
        EXPECT_TRUE(admin->Run("CREATE TABLE IF NOT EXISTS qv_ex.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"));
        EXPECT_TRUE(admin->Run("CREATE TABLE IF NOT EXISTS qv_ex.w (id INT AUTO_INCREMENT PRIMARY KEY) ENGINE=InnoDB"));
        EXPECT_TRUE(admin->Run("INSERT IGNORE INTO qv_ex.t VALUES (1, 0)"));
        EXPECT_TRUE(admin->Run("CREATE FUNCTION IF NOT EXISTS qv_ex.qv_write() RETURNS INT MODIFIES SQL DATA "
                               "BEGIN INSERT INTO qv_ex.w VALUES (NULL); RETURN 1; END"));
        EXPECT_TRUE(admin->Run("CREATE PROCEDURE IF NOT EXISTS qv_ex.p() INSERT INTO qv_ex.w VALUES (NULL)"));
        return admin;
    }
    QueryExplainResult Explain(const char* db, const char* sql, int dml = 0, int always57 = 0, int literals = 1) {
        QueryExplainOptions options;
        options.allowDataChanging = dml;
        options.isMySQL57Always = always57;
        options.showLiterals = literals;
        return ExplainStatement(m_server, db, sql, options, m_body);
    }
    ConnectionDetails m_server;
    qxString m_body;
};

TEST(QueryExplainText, FirstStatementEndsAtTheFirstSemicolonOutsideQuotesAndComments) {
    const struct {
        const char* text;
        const char* first;
    } cases[] = {
        {"SELECT 1; SELECT 2", "SELECT 1"},
        {"SELECT ';' ; DROP TABLE t", "SELECT ';' "},
        {"SELECT \"a\\\";\" FROM t", "SELECT \"a\\\";\" FROM t"},
        {"SELECT `a;b` FROM t /* ; */ WHERE 1 -- ;\n; x", "SELECT `a;b` FROM t /* ; */ WHERE 1 -- ;\n"},
        {"SELECT 1 /*!50000 ; */", "SELECT 1 /*!50000 "},
        {"SELECT 1 # ;\n", "SELECT 1 # ;\n"},
    };
    for (const auto& c : cases) {
        qxString out;
        FirstStatement(c.text, out);
        EXPECT_STREQ(out.GetText(), c.first) << c.text;
    }
}

TEST(QueryExplainText, OnlyOneSelectWithoutAnalyzeOrFormatIsAccepted) {
    const struct {
        const char* text;
        int dml;
        bool accepted;
    } cases[] = {
        {"SELECT * FROM t WHERE id = 1", 0, true},
        {"/* tag */ select 1;  \n", 0, true},
        {"SELECT 1; DROP TABLE t", 0, false},
        {"SELECT 1 /*!; DROP TABLE t */", 0, false},
        {"---\rselect;\r\r/", 0, false},  // a line comment only a carriage return ends
        {"CALL p()", 1, false},
        {"UPDATE t SET v = 1", 0, false},
        {"UPDATE t SET v = 1", 1, true},
        {"ANALYZE SELECT 1", 0, false},
        {"FORMAT=JSON SELECT 1", 0, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        qxString cleaned;
        EXPECT_EQ(*ExplainRefusal(c.text, c.dml, cleaned) == '\0', c.accepted) << c.text;
    }
}

TEST_F(QueryExplainTest, ASelectAnswersThePlanTheWarningsAndTheForm) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Schema();
    ASSERT_EQ(Explain("qv_ex", "SELECT * FROM t WHERE id = 1; DELETE FROM t"), QueryExplainResult::Refused);
    ASSERT_EQ(Explain("qv_ex", "SELECT * FROM t WHERE id = 1"), QueryExplainResult::Json) << m_body.GetText();
    const std::string body = m_body.GetText();
    EXPECT_EQ(body.rfind("[{\"ProcessList\":[{\"id\":\"1\",\"select_type\":\"SIMPLE\",\"table\":\"t\",", 0), 0u) << body;
    EXPECT_NE(body.find("]}, {\"Warnings\":["), std::string::npos) << body;
    // MariaDB takes the EXTENDED form.
    const std::string end = "}, {\"IsMySQL57\":\"0\" }]";
    EXPECT_EQ(body.substr(body.size() - end.size()), end) << body;
    qxJson parsed;
    EXPECT_TRUE(parsed.Parse(body.c_str())) << body;
    ASSERT_EQ(Explain("qv_ex", "SELECT * FROM t WHERE id = 1", 0, 1), QueryExplainResult::Json);
    EXPECT_NE(std::string(m_body.GetText()).find("{\"IsMySQL57\":\"1\" }]"), std::string::npos);
    // A NULL column reads "(NULL)".
    ASSERT_EQ(Explain("", "SELECT 1"), QueryExplainResult::Json);
    EXPECT_NE(std::string(m_body.GetText()).find("\"possible_keys\":\"(NULL)\""), std::string::npos) << m_body.GetText();
}

TEST_F(QueryExplainTest, NothingIsChangedThroughTheStatementOrTheDatabaseName) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Schema();
    const std::string before = admin->Column("SELECT COUNT(*) FROM qv_ex.w")[0];
    const struct {
        const char* db;
        const char* sql;
        int dml;
        QueryExplainResult result;
    } cases[] = {
        {"qv_ex", "SELECT qv_write()", 0, QueryExplainResult::Failed},
        {"qv_ex", "SELECT qv_write() FROM t", 0, QueryExplainResult::Failed},
        {"qv_ex", "CALL p()", 1, QueryExplainResult::Refused},
        {"qv_ex", "INSERT INTO w VALUES (NULL); INSERT INTO w VALUES (NULL)", 1, QueryExplainResult::Refused},
        {"qv_ex", "UPDATE t SET v = v + 1 WHERE id = 1", 0, QueryExplainResult::Refused},
        {"qv_ex", "UPDATE t SET v = v + 1 WHERE id = 1", 1, QueryExplainResult::Json},
        {"qv_ex`; DROP DATABASE qv_ex; --", "SELECT 1", 0, QueryExplainResult::Failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Explain(c.db, c.sql, c.dml), c.result) << c.sql << ": " << m_body.GetText();
        if (c.result != QueryExplainResult::Json) {
            EXPECT_EQ(std::string(m_body.GetText()).rfind("Explain query failed!<br/>Error: ", 0), 0u) << c.sql;
        }
    }
    EXPECT_EQ(admin->Column("SELECT COUNT(*) FROM qv_ex.w")[0], before);
    EXPECT_EQ(admin->Column("SELECT v FROM qv_ex.t WHERE id = 1")[0], "0");
    EXPECT_EQ(admin->Column("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'qv_ex'")[0], "1");
}

// The server's notes quote the statement with its literals (generated column names too): they
// come only with the show-literals right, and never for a statement with a password clause.
TEST_F(QueryExplainTest, TheNotesFollowTheShowLiteralsRight) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Schema();
    const char* card = "SELECT '4111111111111111', v FROM t WHERE id = 1 OR CONCAT(v, 'x') = '4111111111111111'";
    const char* password = "SELECT PASSWORD('s3cret-pw'), v FROM t WHERE id = 1";
    const struct {
        const char* sql;
        int literals;
        const char* secret;
        bool notes;
    } cases[] = {
        {card, 1, "4111111111111111", true},
        {card, 0, "4111111111111111", false},
        {password, 1, "s3cret-pw", false},
        {password, 0, "s3cret-pw", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sql) + (c.literals ? " with" : " without"));
        ASSERT_EQ(Explain("qv_ex", c.sql, 0, 0, c.literals), QueryExplainResult::Json) << m_body.GetText();
        const std::string body = m_body.GetText();
        EXPECT_EQ(body.find(c.secret) != std::string::npos, c.notes) << body;
        EXPECT_EQ(body.find("{\"Warnings\":[]}") == std::string::npos, c.notes) << body;
        EXPECT_EQ(body.rfind("[{\"ProcessList\":[{\"id\":\"1\"", 0), 0u) << body;
    }
}

TEST_F(QueryExplainTest, AnUnreachableServerAnswersTheErrorNumberAndAFixedText) {
    m_server.mysql.SetPort(1);
    ASSERT_EQ(Explain("", "SELECT 1"), QueryExplainResult::Failed);
    EXPECT_STREQ(m_body.GetText(),
                 "Explain query failed!<br/>Error: 2002, Unable to connect to the server (the Qorval log has its message).");
    EXPECT_TRUE(LogHas("ExplainQuery: Connection to MySQL failed"));
}

}  // namespace
