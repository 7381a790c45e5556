// EXPLAIN of a statement on the loopback MariaDB: the plan reply, the statements refused before
// anything is sent, the explain account (the only account a stored statement is explained as)
// and its grant check, and the roads round the text filter, each of which must leave a secret
// unread and the tables a function writes unchanged.
#include <string.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sniff/queryexplain.h"
#include "src/qxjson.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/testenv.h"
#include "tests/sniff/mysql_session.h"

namespace {

using sniftest::Session;

// The explain account of the fixture: SELECT on the test schemas only.
const char kExplainUser[] = "qx67_explain";
const char kExplainPassword[] = "Qx67-explain-pw";

class QueryExplainTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        collecttest::CollectorFixture::SetUp();
        ForgetExplainAccountChecks();
        m_server.name.SetAs("db1");
        Direct(m_server, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"),
               qvtest::Peer("MARIADB_PASSWORD"));
        m_server.username_explain.SetAs(kExplainUser);
        m_server.password_explain.SetAs(kExplainPassword);
        if (!qvtest::PeerProblem("mariadb").empty()) return;
        Session admin(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
        ASSERT_EQ(admin.Error(), "");
        for (const char* sql : {"DROP USER IF EXISTS 'qx67_explain'@'%'",
                                "CREATE USER 'qx67_explain'@'%' IDENTIFIED BY 'Qx67-explain-pw'",
                                "GRANT SELECT ON `qv\\_ex`.* TO 'qx67_explain'@'%'",
                                "GRANT SELECT, SHOW VIEW ON `qv\\_ex\\_low`.* TO 'qx67_explain'@'%'",
                                "GRANT SELECT ON `qv\\_ex\\_other`.* TO 'qx67_explain'@'%'",
                                "GRANT SELECT ON `qx67\\_low`.* TO 'qx67_explain'@'%'"})
            ASSERT_TRUE(admin.Run(sql)) << sql;
    }
    void TearDown() override {
        if (qvtest::PeerProblem("mariadb").empty()) {
            Session admin(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
            admin.Run("DROP USER IF EXISTS 'qx67_explain'@'%'");
        }
        collecttest::CollectorFixture::TearDown();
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
        // PASSWORD() is not on the list of functions that only compute a value.
        {"SELECT PASSWORD('s3cret-pw'), v FROM t WHERE id = 1", QueryExplainResult::Refused},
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
        } else if (c.result == QueryExplainResult::Failed) {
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
        {"qv_ex_low", "SELECT peek(1)", 0, QueryExplainResult::Refused, kExplainNotBuiltin},
        {"qv_ex_low", "SELECT s FROM own WHERE id = PEEK(2)", 0, QueryExplainResult::Refused, kExplainNotBuiltin},
        {"qv_ex_low", "SELECT s FROM own WHERE id = `peek` /**/ (2)", 0, QueryExplainResult::Refused,
         kExplainNotBuiltin},
        {"", "SELECT qv_ex_low.peek(1)", 0, QueryExplainResult::Refused, kExplainRoutine},
        {"qv_ex_low", "SELECT nosuchschema.f(1)", 0, QueryExplainResult::Refused, kExplainRoutine},
        {"qv_ex_low", "SELECT 1 /*!50000 , peek(3) */", 0, QueryExplainResult::Refused, kExplainUnreadable},
        {"qv_ex_low", "SELECT * FROM v", 0, QueryExplainResult::Refused, kExplainViewOrSequence},
        {"qv_ex", "SELECT * FROM qv_ex_low . `V`", 0, QueryExplainResult::Refused, kExplainViewOrSequence},
        {"qv_ex_low", "SELECT NEXTVAL(seq)", 0, QueryExplainResult::Refused, kExplainNotBuiltin},
        {"qv_ex_low", "SELECT NEXT VALUE FOR qv_ex_low.seq", 0, QueryExplainResult::Refused, kExplainViewOrSequence},
        {"qv_ex_low", "SELECT CONCAT(s, 'x'), COUNT(*) FROM own WHERE id IN (1, 2) GROUP BY s", 0,
         QueryExplainResult::Json, ""},
        {"qv_ex", "SELECT v FROM t WHERE id = 1", 0, QueryExplainResult::Json, ""},
        // An INSERT touches no rows a SELECT could show: not explained.
        {"qv_ex", "INSERT INTO qv_ex_low.own (id, s) VALUES (7, LOWER('A'))", 1, QueryExplainResult::Refused,
         kExplainWriteNotConverted},
        // An UPDATE is explained as the SELECT of its rows, by an account that may not write.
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

// The explain account's password is wrong: the connector's message goes to the log, the reply
// says which login failed, and nothing is explained as the monitoring account instead.
TEST_F(QueryExplainTest, AnExplainAccountThatCannotLogInExplainsNothing) {
    QV_REQUIRE_PEER("mariadb");
    m_server.password_explain.SetAs("not-its-password");
    ASSERT_EQ(Explain("", "SELECT 1"), QueryExplainResult::Failed);
    EXPECT_STREQ(m_body.GetText(), "Explain query failed!<br/>Error: 1045, Unable to connect to the server as the "
                                   "explain account (the Qorval log has its message).");
    EXPECT_TRUE(LogHas("ExplainQuery: Connection as the explain account failed"));
    EXPECT_FALSE(LogHas("not-its-password"));
}

// The filter in front reads a statement as the server does or refuses it: executable comments,
// control bytes (MariaDB ends a "--" comment at any of them), bytes outside ASCII outside quotes
// (the server folds their case, we do not), and calls of anything but the fixed list of
// built-in functions that only compute a value.
TEST(QueryExplainText, TheFilterRefusesWhatItDoesNotReadAsTheServerDoes) {
    const struct {
        const char* text;
        bool unreadable;
        const char* calls;  // BuiltinCallRefusal's answer when readable
    } cases[] = {
        {"SELECT /*!h*/(1,'T')", true, ""},
        {"SELECT /*M!h*/(", true, ""},
        {"SELECT 1 /*m!100100 , h(2) */", true, ""},
        {"SELECT 'x' /*!50000 */", true, ""},
        {"SELECT v FROM t WHERE id = 1 --\x01'\nAND 1 = (SELECT 1) -- '", true, ""},
        {"SELECT 1 --\x0c x", true, ""},
        {"SELECT 1\x7f", true, ""},
        {"SELECT \xc3\xa9x(1)", true, ""},
        {"SELECT `\xc3\xa9x`(1)", true, ""},
        {"SELECT 1 -- \xc3\xa9\n", true, ""},
        // Read with escapes the text is one literal; without, the character is outside quotes.
        {"SELECT 'it\\'s \xc3\xa9'", true, ""},
        {"SELECT '\xc3\xa9' , \"\xc3\xbc\" FROM t", false, ""},
        {"SELECT 1\t\r\n FROM t -- note\n", false, ""},
        {"SELECT COUNT(*), CONCAT(a, 'x'), IFNULL(b, 0) FROM t WHERE id IN (1) AND EXISTS (SELECT 1) GROUP BY a", false,
         ""},
        {"INSERT INTO t (a) VALUES (1)", false, ""},
        {"SELECT LOAD_FILE('/etc/passwd')", false, kExplainNotBuiltin},
        {"SELECT v FROM t WHERE id = IFNULL(LOAD_FILE('/etc/passwd') LIKE 'root:%', 1)", false, kExplainNotBuiltin},
        {"SELECT SLEEP(1)", false, kExplainNotBuiltin},
        {"SELECT BENCHMARK(1000, MD5('a'))", false, kExplainNotBuiltin},
        {"SELECT GET_LOCK('a', 0)", false, kExplainNotBuiltin},
        {"SELECT RELEASE_LOCK('a')", false, kExplainNotBuiltin},
        {"SELECT MASTER_POS_WAIT('log', 4)", false, kExplainNotBuiltin},
        {"SELECT NEXTVAL(s)", false, kExplainNotBuiltin},
        {"SELECT LASTVAL(s)", false, kExplainNotBuiltin},
        {"SELECT SETVAL(s, 100)", false, kExplainNotBuiltin},
        {"SELECT LAST_INSERT_ID(5)", false, kExplainNotBuiltin},
        {"SELECT h(1)", false, kExplainNotBuiltin},
        {"SELECT app.h(1)", false, kExplainRoutine},
        {"SELECT `app` . `lower`(1)", false, kExplainRoutine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(*UnreadableRefusal(c.text) != '\0', c.unreadable);
        qxString cleaned;
        if (c.unreadable) {
            EXPECT_STREQ(ExplainRefusal(c.text, 1, cleaned), kExplainUnreadable);
        } else {
            EXPECT_STREQ(BuiltinCallRefusal(c.text), c.calls);
        }
    }
}

// A write is explained as the SELECT of the rows it would touch where that is a plain rewrite,
// the same under both readings of a backslash; otherwise not at all.
TEST(QueryExplainText, AWriteIsExplainedAsTheSelectOfItsRows) {
    const struct {
        const char* text;
        const char* select;  // nullptr: refused
    } cases[] = {
        {"SELECT 1", "SELECT 1"},
        {"UPDATE t SET v = 1 WHERE id = 2", "SELECT * FROM t WHERE id = 2"},
        {"update LOW_PRIORITY IGNORE app.t AS a JOIN b ON a.id = b.id SET a.v = (SELECT 1 FROM c WHERE 1) ORDER BY "
         "a.id LIMIT 3",
         "SELECT * FROM app.t AS a JOIN b ON a.id = b.id ORDER BY a.id LIMIT 3"},
        {"UPDATE t SET v = 'WHERE x', w = `where`", "SELECT * FROM t "},
        {"UPDATE t SET t.limit = 1", "SELECT * FROM t "},
        {"DELETE FROM t WHERE id = 1", "SELECT * FROM t WHERE id = 1"},
        {"DELETE QUICK FROM t PARTITION (p1) ORDER BY id LIMIT 5", "SELECT * FROM t PARTITION (p1) ORDER BY id LIMIT 5"},
        {"DELETE t FROM t JOIN u USING (id)", nullptr},
        {"DELETE FROM t USING t JOIN u ON t.id = u.id", nullptr},
        {"DELETE FROM t WHERE id = 1 RETURNING id", nullptr},
        {"INSERT INTO t VALUES (1)", nullptr},
        {"INSERT INTO t SELECT * FROM u", nullptr},
        {"REPLACE INTO t VALUES (1)", nullptr},
        {"UPDATE t WHERE id = 1", nullptr},
        {"UPDATE /* c */ t SET v = 1", "SELECT * FROM /* c */ t "},
        // With escapes the literal runs to the last quote; without, WHERE is a clause.
        {"UPDATE t SET v = 'a\\' WHERE id = 1 -- '", nullptr},
        {"UPDATE t SET v = (1 WHERE id = 1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qxString select;
        const char* refusal = WriteAsSelect(c.text, select);
        if (c.select) {
            EXPECT_STREQ(refusal, "");
            EXPECT_STREQ(select.GetText(), c.select);
        } else {
            EXPECT_STREQ(refusal, kExplainWriteNotConverted);
        }
    }
}

// The explain account may read and nothing else: the grant lines that say more are named, as
// shown to the user, without a password hash or authentication string.
TEST(QueryExplainText, GrantLinesThatMayDoMoreThanReadAreNamed) {
    const char hash[] = "*D821809F681A40A6E379B50D0463EFAE20BDD122";
    const struct {
        std::string line;
        const char* shown;  // "" when the line is no more than reading
        const char* roles;  // the roles the line grants, joined by " "
    } cases[] = {
        {std::string("GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '") + hash + "'", "", ""},
        {"GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED VIA mysql_native_password USING '*B6902' OR unix_socket WITH "
         "MAX_QUERIES_PER_HOUR 5",
         "", ""},
        {"GRANT SELECT, SHOW VIEW ON `app`.* TO `u`@`%`", "", ""},
        {"GRANT SELECT (`id`, `v`) ON `app`.`t` TO `u`@`%`", "", ""},
        {"GRANT SELECT ON `app\\_x`.* TO `u`@`%`", "", ""},
        {"GRANT SELECT ON `a``b`.`t` TO `u`@`%`", "", ""},
        {"SET DEFAULT ROLE `r1` FOR `u`@`%`", "", ""},
        {"GRANT `r1`, `r 2` TO `u`@`%`", "", "`r1` `r 2`"},
        {"GRANT `r1`@`%` TO `u`@`%`", "", "`r1`@`%`"},
        {std::string("GRANT FILE ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '") + hash + "'",
         "GRANT FILE ON *.* TO `u`@`%`", ""},
        {"GRANT SELECT ON *.* TO `u`@`%`", "GRANT SELECT ON *.* TO `u`@`%`", ""},
        {"GRANT PROCESS, SUPER ON *.* TO `u`@`%`", "GRANT PROCESS, SUPER ON *.* TO `u`@`%`", ""},
        {"GRANT SELECT, EXECUTE ON `app`.* TO `u`@`%`", "GRANT SELECT, EXECUTE ON `app`.* TO `u`@`%`", ""},
        {"GRANT SELECT, INSERT ON `app`.`t` TO `u`@`%`", "GRANT SELECT, INSERT ON `app`.`t` TO `u`@`%`", ""},
        {"GRANT ALL PRIVILEGES ON `app`.* TO `u`@`%`", "GRANT ALL PRIVILEGES ON `app`.* TO `u`@`%`", ""},
        {"GRANT SELECT ON `app`.* TO `u`@`%` WITH GRANT OPTION", "GRANT SELECT ON `app`.* TO `u`@`%` WITH GRANT OPTION",
         ""},
        {"GRANT SELECT ON `mysql`.* TO `u`@`%`", "GRANT SELECT ON `mysql`.* TO `u`@`%`", ""},
        {"GRANT SELECT ON `SYS`.* TO `u`", "GRANT SELECT ON `SYS`.* TO `u`", ""},
        {"GRANT SELECT ON `performance_schema`.`threads` TO `u`@`%`",
         "GRANT SELECT ON `performance_schema`.`threads` TO `u`@`%`", ""},
        // A schema grant's name is a pattern: these match the server's own schemas.
        {"GRANT SELECT ON `%`.* TO `u`@`%`", "GRANT SELECT ON `%`.* TO `u`@`%`", ""},
        {"GRANT SELECT ON `my_ql`.* TO `u`@`%`", "GRANT SELECT ON `my_ql`.* TO `u`@`%`", ""},
        {"GRANT SELECT ON `s%`.* TO `u`@`%`", "GRANT SELECT ON `s%`.* TO `u`@`%`", ""},
        {"GRANT EXECUTE ON FUNCTION `app`.`f` TO `u`@`%`", "GRANT EXECUTE ON FUNCTION `app`.`f` TO `u`@`%`", ""},
        {"GRANT PROXY ON ''@'%' TO `u`@`%`", "GRANT PROXY ON ''@'%' TO `u`@`%`", ""},
        {"GRANT `r1` TO `u`@`%` WITH ADMIN OPTION", "GRANT `r1` TO `u`@`%` WITH ADMIN OPTION", ""},
        {"REVOKE SELECT ON `mysql`.* FROM `u`@`%`", "REVOKE SELECT ON `mysql`.* FROM `u`@`%`", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> tooWide, roles, grantees;
        JudgeGrantLines({c.line}, tooWide, roles, grantees);
        if (*c.shown) {
            ASSERT_EQ(tooWide.size(), 1u);
            EXPECT_EQ(tooWide[0], c.shown);
            EXPECT_EQ(tooWide[0].find(hash), std::string::npos);
        } else {
            EXPECT_TRUE(tooWide.empty()) << tooWide[0];
        }
        std::string joined;
        for (const std::string& role : roles) joined += (joined.empty() ? "" : " ") + role;
        EXPECT_EQ(joined, c.roles);
    }
    EXPECT_EQ(ShownGrantLine("GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED VIA mysql_native_password USING '*B6902' OR "
                             "unix_socket WITH MAX_QUERIES_PER_HOUR 5"),
              "GRANT USAGE ON *.* TO `u`@`%` WITH MAX_QUERIES_PER_HOUR 5");
}

// Without an explain account a stored statement is not explained: the reason says why and shows
// the lines that make one, for the statement's schema (escaped for the page).
TEST_F(QueryExplainTest, WithoutAnExplainAccountTheReasonShowsTheLinesToMakeOne) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Schema();
    m_server.username_explain.Clear();
    m_server.password_explain.Clear();
    const struct {
        const char* db;
        const char* sql;
        const char* grant;
    } cases[] = {
        {"qv_ex", "SELECT v FROM t WHERE id = 1", "GRANT SELECT ON `qv_ex`.* TO 'qorval_explain'@'%';"},
        {"", "SELECT v FROM qv_ex.t WHERE id = 1", "GRANT SELECT ON `qv_ex`.* TO 'qorval_explain'@'%';"},
        {"", "SELECT 1", "GRANT SELECT ON `your_schema`.* TO 'qorval_explain'@'%';"},
        {"a<b>`c", "SELECT 1", "GRANT SELECT ON `a&lt;b&gt;``c`.* TO 'qorval_explain'@'%';"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_EQ(Explain(c.db, c.sql), QueryExplainResult::Refused) << m_body.GetText();
        const std::string body = m_body.GetText();
        EXPECT_EQ(body.rfind("Explain query failed!<br/>Error: 0, This statement is not explained: a statement that is "
                             "not running is explained only as the server's explain account",
                             0),
                  0u)
            << body;
        EXPECT_NE(body.find("<br/>CREATE USER 'qorval_explain'@'%' IDENTIFIED BY 'choose a password';<br/>"),
                  std::string::npos)
            << body;
        EXPECT_NE(body.find(c.grant), std::string::npos) << body;
    }
}

// An explain account is used only while it holds nothing but SELECT (and SHOW VIEW) on named
// schemas or tables, itself and through its roles; the reason names the grants that are too
// wide, without the password hash. A confirmed account is read again at most once a minute.
TEST_F(QueryExplainTest, AnExplainAccountThatMayDoMoreThanReadIsRefused) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Schema();
    for (const char* sql : {"CREATE DATABASE IF NOT EXISTS qx67_low",
                            "CREATE TABLE IF NOT EXISTS qx67_low.t (id INT PRIMARY KEY, v VARCHAR(20))",
                            "INSERT IGNORE INTO qx67_low.t VALUES (1, 'mine')"})
        ASSERT_TRUE(admin->Run(sql)) << sql;
    const struct {
        std::vector<const char*> grants;
        const char* tooWide;  // part of the reason; "" when the account explains
    } cases[] = {
        {{"GRANT SELECT, EXECUTE ON qx67_low.* TO qx67_wide"}, "GRANT SELECT, EXECUTE ON `qx67_low`.* TO `qx67_wide`@`%`"},
        {{"GRANT SELECT ON qx67_low.* TO qx67_wide", "GRANT FILE ON *.* TO qx67_wide"},
         "GRANT FILE ON *.* TO `qx67_wide`@`%`"},
        {{"GRANT SELECT ON *.* TO qx67_wide"}, "GRANT SELECT ON *.* TO `qx67_wide`@`%`"},
        {{"GRANT SELECT ON qx67_low.* TO qx67_wide", "GRANT SELECT ON mysql.* TO qx67_wide"},
         "GRANT SELECT ON `mysql`.* TO `qx67_wide`@`%`"},
        {{"GRANT SELECT ON `%`.* TO qx67_wide"}, "GRANT SELECT ON `%`.* TO `qx67_wide`@`%`"},
        {{"GRANT SELECT ON qx67_low.* TO qx67_wide WITH GRANT OPTION"}, "WITH GRANT OPTION"},
        {{"GRANT SELECT ON qx67_low.* TO qx67_wide", "GRANT UPDATE ON qx67_low.t TO qx67_wide"},
         "GRANT UPDATE ON `qx67_low`.`t` TO `qx67_wide`@`%`"},
        // Through a role it holds by default, and one it may only switch to.
        {{"GRANT SELECT ON qx67_low.* TO qx67_wide", "GRANT FILE ON *.* TO qx67_role", "GRANT qx67_role TO qx67_wide",
          "SET DEFAULT ROLE qx67_role FOR qx67_wide"},
         "GRANT FILE ON *.* TO `qx67_role`"},
        {{"GRANT SELECT ON qx67_low.* TO qx67_wide", "GRANT EXECUTE ON qx67_low.* TO qx67_role",
          "GRANT qx67_role TO qx67_wide"},
         "GRANT EXECUTE ON `qx67_low`.* TO `qx67_role`"},
        // Reading only: by schema, by table and column, through a role.
        {{"GRANT SELECT, SHOW VIEW ON qx67_low.* TO qx67_wide"}, ""},
        {{"GRANT SELECT (id, v) ON qx67_low.t TO qx67_wide"}, ""},
        {{"GRANT SELECT ON qx67_low.* TO qx67_role", "GRANT qx67_role TO qx67_wide",
          "SET DEFAULT ROLE qx67_role FOR qx67_wide"},
         ""},
    };
    m_server.username_explain.SetAs("qx67_wide");
    m_server.password_explain.SetAs("Qx67-wide-pw");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grants.back());
        ForgetExplainAccountChecks();
        ASSERT_TRUE(admin->Run("DROP USER IF EXISTS qx67_wide"));
        ASSERT_TRUE(admin->Run("DROP ROLE IF EXISTS qx67_role"));
        ASSERT_TRUE(admin->Run("CREATE USER qx67_wide IDENTIFIED BY 'Qx67-wide-pw'"));
        ASSERT_TRUE(admin->Run("CREATE ROLE qx67_role"));
        for (const char* grant : c.grants) ASSERT_TRUE(admin->Run(grant)) << grant;
        const QueryExplainResult result = Explain("qx67_low", "SELECT v FROM t WHERE id = 1");
        const std::string body = m_body.GetText();
        if (!*c.tooWide) {
            EXPECT_EQ(result, QueryExplainResult::Json) << body;
            EXPECT_NE(body.find("\"table\":\"t\""), std::string::npos) << body;
            continue;
        }
        EXPECT_EQ(result, QueryExplainResult::Refused) << body;
        EXPECT_EQ(body.rfind("Explain query failed!<br/>Error: 0, This statement is not explained: the explain account "
                             "qx67_wide may do more than read.",
                             0),
                  0u)
            << body;
        EXPECT_NE(body.find("Grants that are too wide:<br/>"), std::string::npos) << body;
        EXPECT_NE(body.find(c.tooWide), std::string::npos) << body;
        EXPECT_EQ(body.find("IDENTIFIED"), std::string::npos) << body;
        EXPECT_EQ(body.find("PASSWORD '"), std::string::npos) << body;
    }
    // The last account was confirmed: a right added now is seen when the check is due again.
    ASSERT_TRUE(admin->Run("GRANT FILE ON *.* TO qx67_wide"));
    EXPECT_EQ(Explain("qx67_low", "SELECT v FROM t WHERE id = 1"), QueryExplainResult::Json) << m_body.GetText();
    ForgetExplainAccountChecks();
    EXPECT_EQ(Explain("qx67_low", "SELECT v FROM t WHERE id = 1"), QueryExplainResult::Refused) << m_body.GetText();
    EXPECT_NE(std::string(m_body.GetText()).find("GRANT FILE ON *.* TO `qx67_wide`@`%`"), std::string::npos);
    admin->Run("DROP USER IF EXISTS qx67_wide");
    admin->Run("DROP ROLE IF EXISTS qx67_role");
    admin->Run("DROP DATABASE IF EXISTS qx67_low");
}

// The roads round earlier text rules: an executable comment calling a function, a "--" comment
// that a control byte ends, a non-ASCII name whose case the server folds, a function dropped and
// created again while explains run, an UPDATE calling a writing function, LOAD_FILE and a
// sequence. None may read the secret (the answers of a guess that is right and one that is wrong
// are the same) or change the MyISAM table the functions write, the sequence or the low
// account's row; what the account may read still explains.
TEST_F(QueryExplainTest, NoRoadReadsTheSecretOrWritesAnything) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Schema();
    ASSERT_TRUE(admin->Run("SET NAMES utf8mb4"));
    for (const char* sql : {
             "DROP USER IF EXISTS 'qx67_lowuser'@'%'",
             "CREATE DATABASE IF NOT EXISTS qx67_low",
             "CREATE DATABASE IF NOT EXISTS qx67_priv",
             "CREATE OR REPLACE TABLE qx67_priv.secret (id INT PRIMARY KEY, s VARCHAR(20))",
             "INSERT INTO qx67_priv.secret VALUES (1, 'TOPSEC')",
             "CREATE OR REPLACE TABLE qx67_low.t (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB",
             "INSERT INTO qx67_low.t VALUES (1, 'mine'), (2, 'other')",
             "CREATE OR REPLACE TABLE qx67_low.w_log (n VARCHAR(20)) ENGINE=MyISAM",
             "CREATE OR REPLACE SEQUENCE qx67_low.seq",
             "CREATE OR REPLACE FUNCTION qx67_low.h(a INT, b VARCHAR(20)) RETURNS INT MODIFIES SQL DATA "
             "BEGIN INSERT INTO qx67_low.w_log VALUES ('h'); RETURN a; END",
             "CREATE OR REPLACE FUNCTION qx67_low.w3() RETURNS INT MODIFIES SQL DATA "
             "BEGIN INSERT INTO qx67_low.w_log VALUES ('w3'); RETURN 1; END",
             "CREATE OR REPLACE FUNCTION qx67_low.`\xc3\x89x`(a INT) RETURNS INT MODIFIES SQL DATA "
             "BEGIN INSERT INTO qx67_low.w_log VALUES ('Ex'); RETURN a; END",
             "CREATE USER 'qx67_lowuser'@'%' IDENTIFIED BY 'Qx67-low-pw'",
             "GRANT ALL ON qx67_low.* TO 'qx67_lowuser'@'%'",
         })
        ASSERT_TRUE(admin->Run(sql)) << sql;
    const std::string seqBefore = admin->Column("SELECT next_not_cached_value FROM qx67_low.seq")[0];
    const std::string secretRoad =
        "SELECT v FROM qx67_low.t WHERE id = 1 --\x01'\nAND 1 = (SELECT COUNT(*) FROM qx67_priv.secret WHERE id = 1 AND "
        "s LIKE 'T%') -- '";
    auto guess = [](std::string text, const char* from, const char* to) {
        return text.replace(text.find(from), strlen(from), to);
    };
    const struct {
        std::string sql;
        std::string wrongGuess;  // the same statement guessing wrong ("" when none)
        int dml;
        const char* refusal;
    } roads[] = {
        {"SELECT /*!h*/(1,'T')", "", 0, kExplainUnreadable},
        {"SELECT /*M!h*/(1,'T')", "", 0, kExplainUnreadable},
        {secretRoad, guess(secretRoad, "T%", "X%"), 0, kExplainUnreadable},
        {guess(secretRoad, "\x01", "\x0c"), guess(guess(secretRoad, "\x01", "\x0c"), "T%", "X%"), 0, kExplainUnreadable},
        {"SELECT \xc3\xa9x(1)", "", 0, kExplainUnreadable},
        {"SELECT v FROM t WHERE id = `\xc3\xa9x`(1)", "", 0, kExplainUnreadable},
        {"UPDATE qx67_low.t SET v='qa9' WHERE id = /*!qx67_low.w3*/()", "", 1, kExplainUnreadable},
        {"UPDATE qx67_low.t SET v='qa9' WHERE id = qx67_low.w3()", "", 1, kExplainRoutine},
        {"UPDATE t SET v = w3() WHERE id = 1", "", 1, kExplainNotBuiltin},
        {"SELECT v FROM qx67_low.t WHERE id = IFNULL(LOAD_FILE('/etc/passwd') LIKE 'root:%', 1)",
         "SELECT v FROM qx67_low.t WHERE id = IFNULL(LOAD_FILE('/etc/passwd') LIKE 'zzzz:%', 1)", 0, kExplainNotBuiltin},
        {"SELECT NEXTVAL(qx67_low.seq)", "", 0, kExplainNotBuiltin},
        {"SELECT SETVAL(seq, 1000)", "", 0, kExplainNotBuiltin},
        {"SELECT NEXT VALUE FOR qx67_low.seq", "", 0, kExplainViewOrSequence},
        {"SELECT v FROM t WHERE id = (SELECT COUNT(*) FROM qx67_priv.secret WHERE s LIKE 'T%')",
         "SELECT v FROM t WHERE id = (SELECT COUNT(*) FROM qx67_priv.secret WHERE s LIKE 'X%')", 0,
         kExplainAccountNotConfirmed},
    };
    QueryExplainOptions options;
    options.account = "qx67_lowuser";
    for (const auto& road : roads) {
        SCOPED_TRACE(road.sql);
        options.allowDataChanging = road.dml;
        ASSERT_EQ(ExplainStatement(m_server, "qx67_low", road.sql.c_str(), options, m_body), QueryExplainResult::Refused)
            << m_body.GetText();
        const std::string body = m_body.GetText();
        EXPECT_EQ(body, std::string("Explain query failed!<br/>Error: 0, ") + road.refusal);
        if (!road.wrongGuess.empty()) {
            ExplainStatement(m_server, "qx67_low", road.wrongGuess.c_str(), options, m_body);
            EXPECT_EQ(std::string(m_body.GetText()), body);
        }
    }
    // A function dropped and created again, over and over, while its call is explained.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        Session other(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
        while (!stop) {
            other.Run("DROP FUNCTION IF EXISTS qx67_low.h2");
            other.Run("CREATE FUNCTION qx67_low.h2() RETURNS INT MODIFIES SQL DATA "
                      "BEGIN INSERT INTO qx67_low.w_log VALUES ('h2'); RETURN 1; END");
        }
    });
    int plans = 0;
    for (int i = 0; i < 40; ++i)
        if (ExplainStatement(m_server, "qx67_low", "SELECT v FROM t WHERE id = h2()", options, m_body) ==
            QueryExplainResult::Json)
            ++plans;
    stop = true;
    churn.join();
    EXPECT_EQ(plans, 0);
    ASSERT_TRUE(admin->Run("CREATE OR REPLACE FUNCTION qx67_low.h2() RETURNS INT MODIFIES SQL DATA "
                           "BEGIN INSERT INTO qx67_low.w_log VALUES ('h2'); RETURN 1; END"));

    // What the account may read still explains: a logged SELECT of its schema, and its UPDATE as
    // the SELECT of the rows it touches.
    for (const char* sql : {"SELECT v FROM t WHERE id = 1", "UPDATE t SET v = 'qa9' WHERE id = 1"}) {
        SCOPED_TRACE(sql);
        options.allowDataChanging = 1;
        ASSERT_EQ(ExplainStatement(m_server, "qx67_low", sql, options, m_body), QueryExplainResult::Json)
            << m_body.GetText();
        EXPECT_NE(std::string(m_body.GetText()).find("\"table\":\"t\""), std::string::npos) << m_body.GetText();
    }

    // The boundary is the server's: as the explain account, the roads' statements sent whole (as
    // a text rule that missed them would send them) read nothing and write nothing.
    Session account(kExplainUser, kExplainPassword);
    ASSERT_EQ(account.Error(), "");
    ASSERT_TRUE(account.Run("SET NAMES utf8mb4"));
    ASSERT_TRUE(account.Run("USE qx67_low"));
    auto answer = [&](const std::string& sql) {
        std::string out;
        if (!account.Run("START TRANSACTION READ ONLY")) return std::string("no transaction");
        if (mysql_query(account.Handle(), ("EXPLAIN " + sql).c_str()) != 0) {
            out = "error " + std::to_string(mysql_errno(account.Handle()));
        } else if (MYSQL_RES* result = mysql_store_result(account.Handle())) {
            while (MYSQL_ROW row = mysql_fetch_row(result))
                for (unsigned i = 0; i < mysql_num_fields(result); ++i) out += std::string(row[i] ? row[i] : "NULL") + "|";
            mysql_free_result(result);
        }
        account.Run("ROLLBACK");
        return out;
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.sql);
        const std::string first = answer(road.sql);
        if (!road.wrongGuess.empty()) {
            EXPECT_EQ(answer(road.wrongGuess), first);
        }
    }
    EXPECT_EQ(answer("SELECT v FROM t WHERE id = h2()").rfind("error ", 0), 0u);
    EXPECT_EQ(admin->Column("SELECT COUNT(*) FROM qx67_low.w_log")[0], "0");
    EXPECT_EQ(admin->Column("SELECT next_not_cached_value FROM qx67_low.seq")[0], seqBefore);
    EXPECT_EQ(admin->Column("SELECT v FROM qx67_low.t WHERE id = 1")[0], "mine");
    EXPECT_EQ(admin->Column("SELECT COUNT(*) FROM mysql.global_priv WHERE User = 'qx67_lowuser' AND Priv LIKE '%\"access\":0,%'")[0],
              "1");
    admin->Run("DROP USER IF EXISTS 'qx67_lowuser'@'%'");
    admin->Run("DROP DATABASE IF EXISTS qx67_low");
    admin->Run("DROP DATABASE IF EXISTS qx67_priv");
}

}  // namespace
