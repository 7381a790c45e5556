// The list of this system's own statements and the comparison of Performance Schema digest texts
// with it: digests as MariaDB renders them (recorded from the test MariaDB), other clients'
// statements of like shape, cut digests; and, on the test MariaDB, every statement of the list
// run once and its digest, as the server made it, recognised.
#include "collect/ownstatements.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "src/qxmysql.h"
#include "tests/common/testenv.h"

namespace {

TEST(OwnStatements, DigestTextsAsTheServerWritesThem) {
    struct Case {
        const char* digest;
        bool own;
    } const cases[] = {
        // MariaDB 10.11's digests of the collector's statements (trailing blank included).
        {"SHOW GLOBAL STATUS ", true},
        {"SHOW GLOBAL VARIABLES ", true},
        {"SHOW BINLOG STATUS ", true},
        {"SHOW ALL SLAVES STATUS ", true},
        {"SHOW FULL PROCESSLIST ", true},
        {"SELECT ID AS `Id` , SYSTEM_USER AS `User` , HOST AS `Host` , `DB` AS `db` , `COMMAND` AS `Command` , TIME AS "
         "`Time` , `STATE` AS `State` , `INFO` AS `Info` , `TIME_MS` AS `Time_ms` , `QUERY_ID` AS `Query_id` FROM "
         "`information_schema` . `PROCESSLIST` ",
         true},
        {"SELECT ID , `COMMAND` , TIME , `TIME_MS` , `QUERY_ID` , `INFO` FROM `information_schema` . `PROCESSLIST` WHERE "
         "`INFO` LIKE ? ",
         false},
        {"SHOW SCHEMAS LIKE ? ", true},
        {"SHOW FIELDS FROM `mysql` . `user` ", true},
        {"SELECT `UNIX_TIMESTAMP` ( DATE_SUB ( NOW ( ) , INTERVAL ? SQL_TSI_SECOND ) ) AS `starttime` ", true},
        {"SELECT SUM ( `SUM_SELECT_FULL_JOIN` ) AS `full_joins` FROM `performance_schema` . "
         "`events_statements_summary_by_user_by_event_name` WHERE SYSTEM_USER = LEFT ( SYSTEM_USER ( ) , "
         "`CHAR_LENGTH` ( SYSTEM_USER ( ) ) - `CHAR_LENGTH` ( `SUBSTRING_INDEX` ( SYSTEM_USER ( ) , ?, ... ) ) - ? ) ",
         true},
        // MariaDB 10.11's digests of EXPLAIN's statements: a running thread's plan, the explain
        // account's grants and roles (names sent as strings), the filter's catalogue reads.
        {"SHOW EXPLAIN FOR ? ", true},
        {"EXPLAIN FOR CONNECTION ? ", true},
        {"SHOW GRANTS ", true},
        {"SHOW GRANTS FOR ? ", true},
        {"SHOW GRANTS FOR ? @? ", true},
        {"SET ROLE ? ", true},
        {"SELECT SCHEMA_NAME FROM `information_schema` . `SCHEMATA` ", true},
        {"SELECT `GRANTEE` , `TABLE_SCHEMA` FROM `information_schema` . `SCHEMA_PRIVILEGES` WHERE `PRIVILEGE_TYPE` = ? ",
         true},
        {"SELECT `TABLE_SCHEMA` , TABLE_NAME FROM `information_schema` . `TABLES` WHERE `TABLE_TYPE` = ? OR "
         "`TABLE_TYPE` = ? ",
         true},
        {"SELECT NAME FROM `mysql` . `proc` WHERE TYPE = ? ", true},
        // Others' of like shape: a role by its name, no role, the tables of one schema.
        {"SHOW GRANTS FOR `app_role` ", false},
        {"SET ROLE NONE ", false},
        {"SELECT `TABLE_SCHEMA` , TABLE_NAME FROM `information_schema` . `TABLES` WHERE `TABLE_SCHEMA` = ? ", false},
        // The cluster discovery's read, the catalogue reads of EXPLAIN (a list of literals after IN
        // is "(...)" also with one literal) and the security round's accounts read of the
        // columns a server has.
        {"SHOW GLOBAL STATUS LIKE ? ", true},
        {"SELECT `TABLE_SCHEMA` , TABLE_NAME FROM `information_schema` . `TABLES` WHERE `TABLE_TYPE` IN (...) ", true},
        {"SELECT * FROM `performance_schema` . `setup_consumers` WHERE NAME IN (...) ", true},
        {"SELECT `User` , `Host` , `plugin` , ( `IFNULL` ( `Password` , ? ) = ? ) AS `Password_is_empty` , "
         "`Super_priv` FROM `mysql` . USER ", true},
        {"SET NAMES ? ", true},
        {"SET SESSION `wait_timeout` = ? ", true},
        {"SHOW VARIABLES LIKE ? ", true},
        // Other clients' statements, also of like shape.
        {"SHOW GLOBAL STATUS WHERE `VARIABLE_NAME` = ? ", false},
        {"SELECT `User` , `Host` , `authentication_string` FROM `mysql` . USER ", false},
        {"SELECT `User` , `Host` FROM `mysql` . USER WHERE `User` = ? ", false},
        {"SET SESSION `sql_log_bin` = ? ", false},
        {"SHOW SESSION STATUS ", false},
        {"SELECT `c` FROM `sbtest3` WHERE `id` = ? ", false},
        {"SELECT `UNIX_TIMESTAMP` ( NOW ( ) ) ", false},
        {"SELECT SUM ( `SUM_SELECT_FULL_JOIN` ) FROM `performance_schema` . `events_statements_summary_by_digest` ", false},
        {"COMMIT ", false},
        {"", false},
        // Digests cut at the server's limit (MariaDB ends them where the limit fell): the start of the
        // sniffer's digest statement, and a start of someone else's.
        {"SELECT `digest` AS `Digest` , SCHEMA_NAME AS `Db` , `digest_text` AS `Query` , `count_star` AS `Count` , "
         "`IFNULL` ( `sum_timer_wait` * ?, ... ) AS `TotalTime` , `IFNULL` ( `min_timer_wait` * ?, ... ) AS `MinTime` "
         ", `IFNULL` ( `max_timer_wait` * ?, ... ) AS `MaxTime` , `IFNULL` ( `Avg_timer_wait` * ?, ... ) AS `AvgTime` "
         ", `IFNULL` ( `sum_lock_time` * ?, ... ) AS `LockTime` , `sum_errors` AS `ErrCount` , `sum_warnings` AS `Wa",
         true},
        {"SELECT `digest` AS `Digest` , SCHEMA_NAME AS `Db` , `digest_text` AS `Query` , `count_star` AS `Count` , "
         "`IFNULL` ( `sum_timer_wait` * ?, ... ) AS `TotalTime` FROM `my_copy_of_the_digests` WHERE `x` = ? AND `y` "
         "= ? AND `z` = ? AND `w` = ? AND `v` = ? AND `u` = ? AND `t` = ? AND `s` = ? AND `r` = ? AND `q` = ? AND `p",
         false},
        // A short digest that starts one of ours is someone else's whole statement.
        {"SELECT `thread_id` , `processlist_user` FROM `performance_schema` . `threads` ", false},
        {"SHOW GLOBAL STATUS ...", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsOwnStatementDigest(std::string(c.digest)), c.own) << c.digest;
}

TEST(OwnStatements, ShapeIgnoresQuotingCaseCommentsAndLiteralLists) {
    const std::string a = "SHOW /*!50002 GLOBAL*/ STATUS;";
    EXPECT_EQ(OwnStatementShape(a.data(), a.size()), "SHOW GLOBAL STATUS");
    const std::string b = "select `x`, 'it''s', 1.5e-3 from t where y in (1, 2, 3) -- note\n";
    const std::string c = "SELECT X , ? , ? FROM `T` WHERE Y IN ( ?, ... )";
    EXPECT_EQ(OwnStatementShape(b.data(), b.size()), OwnStatementShape(c.data(), c.size()));
}

// Every statement of the list, run on the test MariaDB, and the digest the server made of it.
TEST(OwnStatements, TheServersDigestsOfTheListAreRecognised) {
    QV_REQUIRE_PEER("mariadb");
    qxMysqlParams params;
    params.SetHost("127.0.0.1");
    params.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    params.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    params.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    qxMysql mysql(nullptr, "own", 0);
    ASSERT_EQ(mysql.Connect(params), 1) << mysql.GetErrorText();
    const char kOwnDigest[] =
        "SELECT h.DIGEST_TEXT FROM performance_schema.events_statements_history_long h JOIN "
        "performance_schema.threads t ON t.THREAD_ID = h.THREAD_ID WHERE t.PROCESSLIST_ID = CONNECTION_ID() AND "
        "h.DIGEST_TEXT IS NOT NULL ORDER BY h.EVENT_ID DESC LIMIT 1";
    int checked = 0;
    // Only what reads or sets this session's own values is run: the list also holds statements
    // that change the shared server (SET GLOBAL, TRUNCATE, UPDATE of the consumers, KILL).
    auto readsOnly = [](const std::string& text) {
        const std::string shape = OwnStatementShape(text.data(), text.size());
        for (const char* start : {"SELECT ", "SHOW ", "SET SESSION WAIT_TIMEOUT ", "SET SESSION AUTOCOMMIT ",
                                  "SET NAMES ", "SET SQL_MODE ", "SET TIME_ZONE "})
            if (shape.compare(0, strlen(start), start) == 0) return true;
        return false;
    };
    for (const std::string& text : OwnStatementTexts()) {
        if (!readsOnly(text)) continue;
        if (!mysql.Query(text.c_str())) {
            // Statements of other servers and versions (SHOW BINARY LOG STATUS, SHOW INNODB
            // STATUS) are not MariaDB 10.11's: the parser refuses them and makes no digest.
            if (mysql.GetErrorNumber() == 1064) continue;
        } else {
            mysql.FreeResult(mysql.StoreResult());
        }
        ASSERT_TRUE(mysql.Query(kOwnDigest)) << mysql.GetErrorText();
        ASSERT_TRUE(mysql.StoreResult());
        std::string digest;
        if (mysql.FetchRow() && mysql.GetValue(0)) digest = mysql.GetValue(0);
        mysql.FreeResult();
        EXPECT_TRUE(IsOwnStatementDigest(digest)) << text << "\n  digest: " << digest;
        ++checked;
    }
    EXPECT_GE(checked, 15);
}

}  // namespace
