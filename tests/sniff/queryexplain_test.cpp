// EXPLAIN of a statement on the loopback MariaDB: the plan reply, the statements refused before
// anything is sent, and the read-only guard that keeps a SELECT calling a writing function and a
// database name holding SQL from changing anything.
#include <string.h>

#include <regex>
#include <string>
#include <vector>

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
    QueryExplainResult Explain(const char* db, const char* sql, int dml = 0, int always57 = 0) {
        QueryExplainOptions options;
        options.allowDataChanging = dml;
        options.isMySQL57Always = always57;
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

TEST_F(QueryExplainTest, ASelectAnswersThePlanAndTheForm) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Schema();
    ASSERT_EQ(Explain("qv_ex", "SELECT * FROM t WHERE id = 1; DELETE FROM t"), QueryExplainResult::Refused);
    ASSERT_EQ(Explain("qv_ex", "SELECT * FROM t WHERE id = 1"), QueryExplainResult::Json) << m_body.GetText();
    const std::string body = m_body.GetText();
    EXPECT_EQ(body.rfind("[{\"ProcessList\":[{\"id\":\"1\",\"select_type\":\"SIMPLE\",\"table\":\"t\",", 0), 0u) << body;
    EXPECT_NE(body.find("]}, {\"Warnings\":[]}"), std::string::npos) << body;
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
        {"qv_ex", "SELECT qv_write()", 0, QueryExplainResult::Refused},
        {"qv_ex", "SELECT qv_write() FROM t", 0, QueryExplainResult::Refused},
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

// The reply is the plan alone: no warning or note (they quote the statement's literals, the
// values the optimizer read and the failed conversions), and a failure carries neither the
// server's error number nor its message, in the reply or in the log.
TEST_F(QueryExplainTest, NothingOfTheServersWordsIsAnswered) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Schema();
    const struct {
        const char* sql;
        QueryExplainResult result;
    } cases[] = {
        {"SELECT '4111111111111111', v FROM t WHERE id = 1 OR CONCAT(v, 'x') = '4111111111111111'",
         QueryExplainResult::Json},
        {"SELECT PASSWORD('s3cret-pw'), v FROM t WHERE id = 1", QueryExplainResult::Json},
        // Note 1276 names the column; the comparison warns "Truncated incorrect ... value".
        {"SELECT (SELECT v FROM t AS t2 WHERE t2.id = t.id) FROM t", QueryExplainResult::Json},
        {"SELECT v FROM t WHERE id = 'TOPSECRET-7f3a' + 0", QueryExplainResult::Json},
        {"SELECT v FROM t WHERE id = CAST('TOPSECRET-7f3a' AS INTEGER)", QueryExplainResult::Json},
        // The optimizer evaluates the constant: error 1105 quotes it.
        {"SELECT v FROM t WHERE id = 1 AND ExtractValue('<a/>', CONCAT('~', 'TOPSECRET-7f3a'))",
         QueryExplainResult::Failed},
        {"SELECT v FROM no_such_table_TOPSECRET", QueryExplainResult::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_EQ(Explain("qv_ex", c.sql), c.result) << m_body.GetText();
        const std::string body = m_body.GetText();
        for (const char* secret : {"4111111111111111", "s3cret-pw", "TOPSECRET"})
            EXPECT_EQ(body.find(secret), std::string::npos) << body;
        if (c.result == QueryExplainResult::Json) {
            EXPECT_NE(body.find("{\"Warnings\":[]}"), std::string::npos) << body;
            EXPECT_EQ(body.rfind("[{\"ProcessList\":[{\"id\":\"1\"", 0), 0u) << body;
        } else {
            EXPECT_EQ(body, "Explain query failed!<br/>Error: 0, The server could not explain this statement.");
        }
    }
    EXPECT_FALSE(LogHas("TOPSECRET")) << LogText();
    EXPECT_TRUE(LogHas("ExplainQuery: EXPLAIN failed (error 1146)")) << LogText();
}

TEST(QueryExplainText, CallsAndQualifiedNamesAreFound) {
    // What the plan-only check reads of a statement: the names called and their qualifiers.
    const struct {
        const char* text;
        const char* calls;  // "name" or "schema.name" of each call, in order, joined by " "
    } cases[] = {
        {"SELECT f(1), COUNT(*) FROM t", "f COUNT"},
        {"SELECT app . f (1) FROM t", "app.f"},
        {"SELECT `app`.`f`/* x */(1)", "app.f"},
        {"SELECT f\n(1)", "f"},
        {"SELECT 'f(' , \"g\" (2)", "g"},
        {"INSERT INTO app.t (a, b) VALUES (1, 2)", "VALUES"},
        {"INSERT INTO t(a) SELECT x(1)", "x"},
        {"SELECT 1 /*!50000 , h(2) */", "h"},
        {"SELECT t.col, 1.5 FROM t WHERE a IN (1)", "IN"},
        {"SELECT f -- (\n, g", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        StatementCalls(c.text, names);
        std::string joined;
        for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
        EXPECT_EQ(joined, c.calls) << c.text;
    }
}

// Nothing but the plan runs: a stored function (of any schema, whatever its security), a
// qualified call, a view and a sequence are refused by the server's catalogue before anything is
// sent; the server's own functions still explain.
TEST_F(QueryExplainTest, OnlyThePlanRuns) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Schema();
    ASSERT_TRUE(admin->Run("CREATE DATABASE IF NOT EXISTS qv_ex_low"));
    ASSERT_TRUE(admin->Run("CREATE TABLE IF NOT EXISTS qv_ex_low.own (id INT PRIMARY KEY, s VARCHAR(20))"));
    // What the low account's function reads runs with the rights of whoever evaluates it.
    ASSERT_TRUE(admin->Run("CREATE OR REPLACE FUNCTION qv_ex_low.peek(n INT) RETURNS INT DETERMINISTIC SQL SECURITY "
                           "INVOKER BEGIN DECLARE v VARCHAR(64); SELECT SUBSTRING(Priv, n, 1) INTO v FROM "
                           "mysql.global_priv LIMIT 1; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = v, MYSQL_ERRNO = "
                           "1042; RETURN 0; END"));
    ASSERT_TRUE(admin->Run("CREATE OR REPLACE VIEW qv_ex_low.v AS SELECT id FROM qv_ex_low.own"));
    ASSERT_TRUE(admin->Run("CREATE OR REPLACE SEQUENCE qv_ex_low.seq"));
    const struct {
        const char* db;
        const char* sql;
        int dml;
        QueryExplainResult result;
        const char* refusal;
    } cases[] = {
        {"qv_ex_low", "SELECT peek(1)", 0, QueryExplainResult::Refused, kExplainRoutine},
        {"qv_ex_low", "SELECT s FROM own WHERE id = PEEK(2)", 0, QueryExplainResult::Refused, kExplainRoutine},
        {"qv_ex_low", "SELECT s FROM own WHERE id = `peek` /**/ (2)", 0, QueryExplainResult::Refused, kExplainRoutine},
        {"", "SELECT qv_ex_low.peek(1)", 0, QueryExplainResult::Refused, kExplainRoutine},
        {"qv_ex_low", "SELECT nosuchschema.f(1)", 0, QueryExplainResult::Refused, kExplainRoutine},
        {"qv_ex_low", "SELECT 1 /*!50000 , peek(3) */", 0, QueryExplainResult::Refused, kExplainRoutine},
        {"qv_ex_low", "SELECT * FROM v", 0, QueryExplainResult::Refused, kExplainViewOrSequence},
        {"qv_ex", "SELECT * FROM qv_ex_low . `V`", 0, QueryExplainResult::Refused, kExplainViewOrSequence},
        {"qv_ex_low", "SELECT NEXTVAL(seq)", 0, QueryExplainResult::Refused, kExplainViewOrSequence},
        {"qv_ex_low", "SELECT NEXT VALUE FOR qv_ex_low.seq", 0, QueryExplainResult::Refused, kExplainViewOrSequence},
        {"qv_ex_low", "SELECT CONCAT(s, 'x'), COUNT(*) FROM own WHERE id IN (1, 2) GROUP BY s", 0,
         QueryExplainResult::Json, ""},
        {"qv_ex", "SELECT v FROM t WHERE id = 1", 0, QueryExplainResult::Json, ""},
        {"qv_ex", "INSERT INTO qv_ex_low.own (id, s) VALUES (7, LOWER('A'))", 1, QueryExplainResult::Json, ""},
        {"qv_ex_low", "UPDATE own SET s = 'x' WHERE id = 1", 1, QueryExplainResult::Json, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.db) + ": " + c.sql);
        ASSERT_EQ(Explain(c.db, c.sql, c.dml), c.result) << m_body.GetText();
        if (*c.refusal) {
            EXPECT_EQ(std::string(m_body.GetText()), std::string("Explain query failed!<br/>Error: 0, ") + c.refusal);
        }
    }
    EXPECT_EQ(admin->Column("SELECT COUNT(*) FROM qv_ex_low.own")[0], "0");
    // The function's error number appears nowhere in the log (thread numbers aside).
    const std::string log = std::regex_replace(LogText(), std::regex("\\[T: [0-9]+\\]"), "");
    EXPECT_FALSE(std::regex_search(log, std::regex("(^|[^0-9])1042([^0-9]|$)"))) << log;
    admin->Run("DROP DATABASE IF EXISTS qv_ex_low");
}

TEST(QueryExplainText, StatementsNamingTheServersOwnSchemasAreRefused) {
    const struct {
        const char* db;
        const char* text;
        bool refused;
    } cases[] = {
        {"app", "SELECT 1 AS g FROM mysql.global_priv WHERE User = 'x'", true},
        {"app", "SELECT 1 FROM `MySQL` . `user`", true},
        {"app", "SELECT 1 FROM \"performance_schema\".threads", true},
        {"app", "SELECT 1 FROM t JOIN /*!50100 information_schema.tables */ x", true},
        {"app", "SELECT 1 FROM t JOIN /*M!100100sys.x */ y", true},
        {"app", "SELECT 1 FROM t WHERE a = 1 -- mysql.user\n AND sys . x = 1", true},
        {"mysql", "SELECT 1 FROM global_priv", true},
        {"INFORMATION_SCHEMA", "SELECT 1 FROM tables", true},
        // Under NO_BACKSLASH_ESCAPES a backslash ends nothing: the quote after it closes the text.
        {"app", "SELECT '\\' , mysql.global_priv.Priv FROM t WHERE a = '", true},
        {"app", "SELECT \"\\\" , mysql.user.User , \"", true},
        // With the server's default a backslash escapes the quote (read without, the name hides).
        {"app", "SELECT 'a\\'' , mysql.user FROM t", true},
        {"app", "SELECT 'C:\\dir\\' AS path, 'it''s' FROM app.t", false},
        {"app", "SELECT 'mysql.user', name FROM t /* from mysql */", false},
        {"app", "SELECT mysqlx, sys_id FROM app.t", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*SystemSchemaRefusal(c.text, c.db) != '\0', c.refused) << c.db << ": " << c.text;
        qxString cleaned;
        if (strcmp(c.db, "app") == 0) {
            EXPECT_EQ(*ExplainRefusal(c.text, 0, cleaned) != '\0', c.refused) << c.text;
        }
    }
    const struct {
        const char* userHost;
        const char* user;
    } accounts[] = {
        {"qv_app[qv_app] @  [127.0.0.1]", "qv_app"},
        {"root[root] @ localhost []", "root"},
        {"alice@127.0.0.1:5512", "alice"},
        {"", ""},
        {"nobody", ""},
    };
    for (const auto& a : accounts) {
        qxString user;
        AccountUserOf(a.userHost, user);
        EXPECT_STREQ(user.GetText(), a.user) << a.userHost;
    }
    EXPECT_TRUE(LikeMatches("qv\\_ex%", "qv_ex2", 1));
    EXPECT_FALSE(LikeMatches("qv\\_ex%", "qvXex2", 1));
    EXPECT_TRUE(LikeMatches("qv_ex", "qvXex", 1));
    EXPECT_FALSE(LikeMatches("QV_EX", "qv_ex", 1));
    EXPECT_TRUE(LikeMatches("%", "", 1));
}

// A statement from a source that keeps refused statements runs only when the server confirms
// that its account holds SELECT on what it reads; the account's own grants decide, not the
// monitoring account's.
TEST_F(QueryExplainTest, AStatementOfALogIsExplainedOnlyWhenItsAccountMayReadIt) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Schema();
    ASSERT_TRUE(admin->Run("CREATE DATABASE IF NOT EXISTS qv_ex_other"));
    ASSERT_TRUE(admin->Run("CREATE TABLE IF NOT EXISTS qv_ex_other.s (id INT PRIMARY KEY)"));
    ASSERT_TRUE(admin->Run("DROP USER IF EXISTS 'qv_ex_reader'@'%', 'qv_ex_reader'@'localhost'"));
    ASSERT_TRUE(admin->Run("CREATE USER 'qv_ex_reader'@'%' IDENTIFIED BY 'Reader-pw-3'"));
    ASSERT_TRUE(admin->Run("GRANT SELECT ON `qv\\_ex`.* TO 'qv_ex_reader'@'%'"));
    const struct {
        const char* account;
        const char* db;
        const char* sql;
        QueryExplainResult result;
    } cases[] = {
        {"qv_ex_reader", "qv_ex", "SELECT v FROM t WHERE id = 1", QueryExplainResult::Json},
        {"qv_ex_reader", "qv_ex", "SELECT v FROM t JOIN qv_ex_other.s USING (id)", QueryExplainResult::Refused},
        {"qv_ex_reader", "", "SELECT 1 FROM qv_ex_other.s", QueryExplainResult::Refused},
        {"qv_app", "qv_ex", "SELECT v FROM t WHERE id = 1", QueryExplainResult::Refused},
        {"qv_ex_nosuch", "qv_ex", "SELECT v FROM t WHERE id = 1", QueryExplainResult::Refused},
        {"", "qv_ex", "SELECT v FROM t WHERE id = 1", QueryExplainResult::Refused},
        {"qv_test", "qv_ex", "SELECT v FROM t JOIN qv_ex_other.s USING (id)", QueryExplainResult::Json},
        {"qv_test", "", "SELECT 1 FROM mysql.global_priv WHERE User = 'qv_test'", QueryExplainResult::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.account) + ": " + c.sql);
        QueryExplainOptions options;
        options.account = c.account;
        EXPECT_EQ(ExplainStatement(m_server, c.db, c.sql, options, m_body), c.result) << m_body.GetText();
        if (c.result == QueryExplainResult::Refused) {
            EXPECT_EQ(std::string(m_body.GetText()).rfind("Explain query failed!<br/>Error: 0, ", 0), 0u);
        }
    }
    // A second account of the name without the grant: which one the login used is not known.
    ASSERT_TRUE(admin->Run("CREATE USER 'qv_ex_reader'@'localhost' IDENTIFIED BY 'Reader-pw-3'"));
    QueryExplainOptions options;
    options.account = "qv_ex_reader";
    EXPECT_EQ(ExplainStatement(m_server, "qv_ex", "SELECT v FROM t WHERE id = 1", options, m_body),
              QueryExplainResult::Refused);
    EXPECT_NE(std::string(m_body.GetText()).find(kExplainAccountNotConfirmed), std::string::npos) << m_body.GetText();
    admin->Run("DROP USER IF EXISTS 'qv_ex_reader'@'%', 'qv_ex_reader'@'localhost'");
}

TEST_F(QueryExplainTest, AnUnreachableServerAnswersTheErrorNumberAndAFixedText) {
    m_server.mysql.SetPort(1);
    ASSERT_EQ(Explain("", "SELECT 1"), QueryExplainResult::Failed);
    EXPECT_STREQ(m_body.GetText(),
                 "Explain query failed!<br/>Error: 2002, Unable to connect to the server (the Qorval log has its message).");
    EXPECT_TRUE(LogHas("ExplainQuery: Connection to MySQL failed"));
}

}  // namespace
