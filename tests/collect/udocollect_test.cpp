// One collection of a custom SQL object on the loopback MariaDB: what reaches udo.data, the
// uptime differences, the read-only rule (on the text and in the server), the kill of a query
// the client gave up on, the purge that keeps each series' value, and a stop of the scheduler
// during a long query.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/populateudo.h"
#include "collect/udo.h"
#include "collect/udomgr.h"
#include "src/qxmysql.h"
#include "tests/collect/collect_fixture.h"
#include "tests/collect/collect_test_util.h"

namespace {

using collecttest::CollectorFixture;

// A unique name usable as an SQL identifier.
std::string Identifier(const std::string& prefix) {
    // The tests use the name without quotes, where SQL would read a dash as a minus sign.
    std::string name = qvtest::UniqueName(prefix);
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

TEST(UdoReadStatementTest, OnlyOneReadStatementIsAccepted) {
    struct Case {
        const char* sql;
        int accepted;
        const char* because;  // a piece of the message
    };
    const Case cases[] = {
        {"SELECT user, COUNT(*) AS n FROM information_schema.PROCESSLIST GROUP BY user", 1, ""},
        {"  select 1;  -- trailing comment", 1, ""},
        {"/* why */ WITH x AS (SELECT 1) SELECT * FROM x", 1, ""},
        {"SHOW GLOBAL STATUS", 1, ""},
        {"DESC mysql.user", 1, ""},
        {"describe mysql.user", 1, ""},
        {"SELECT 'a; DROP TABLE t', \"INTO OUTFILE\", `outfile` FROM t", 1, ""},
        {"SELECT 'it''s', 'back\\'slash' FROM t", 1, ""},
        {"UPDATE t SET a=1", 0, "\"UPDATE\" is not a read statement"},
        {"DELETE FROM t", 0, "\"DELETE\" is not a read statement"},
        {"DROP TABLE t", 0, "\"DROP\" is not a read statement"},
        {"SELECT 1; DROP TABLE t", 0, "second statement"},
        {"SELECT 1;;", 0, "second statement"},
        {"SELECT a INTO OUTFILE '/tmp/x' FROM t", 0, "INTO OUTFILE"},
        {"SELECT a FROM t INTO DUMPFILE '/tmp/x'", 0, "INTO OUTFILE"},
        {"SELECT 1 /*! ; DROP TABLE t */", 0, "executable comments"},
        {"SELECT 1 /*M!100000 , 2 */", 0, "executable comments"},
        {"SELECT 'open", 0, "unterminated"},
        {"", 0, "empty"},
        {"-- only a comment", 0, "empty"},
        {"(SELECT 1)", 0, "does not begin"},
        {"SELECTED", 0, "is not a read statement"},
        // After WITH and its common table expressions the main statement is a SELECT.
        {"WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3), `m` AS (SELECT 2) "
         "SELECT * FROM n, m",
         1, ""},
        {"with t as (select ')') (select * from t)", 1, ""},
        {"WITH t AS (SELECT 1) DELETE FROM mysql.user", 0, "main statement must be a SELECT"},
        {"WITH t AS (SELECT 1), u AS (SELECT 2) UPDATE mysql.user SET host = '%'", 0, "main statement must be a SELECT"},
        {"WITH t AS (SELECT 'SELECT') INSERT INTO x SELECT * FROM t", 0, "main statement must be a SELECT"},
        {"WITH t AS (SELECT 1)", 0, "main statement must be a SELECT"},
        {"WITH t AS (SELECT 1", 0, "not closed"},
        {"WITH t (SELECT 1) SELECT 1", 0, "name AS (SELECT ...)"},
        {"WITH 'x' AS (SELECT 1) SELECT 1", 0, "name a common table expression"},
    };
    for (const Case& c : cases) {
        qxString message;
        EXPECT_EQ(Udo::CheckReadStatement(c.sql, message), c.accepted) << c.sql;
        if (!c.accepted) {
            EXPECT_NE(std::string(message.GetText()).find(c.because), std::string::npos) << c.sql << ": " << message.GetText();
            // Each refusal carries this common phrase next to its own reason;
            // WritesNeverReachTheServer looks for the same phrase in the log.
            EXPECT_NE(std::string(message.GetText()).find("one read statement"), std::string::npos) << message.GetText();
        }
    }
}

// The database is created when missing and stays afterwards. Only the uniquely named table and
// function inside it are dropped by TearDown.
const char kGuardDb[] = "qv_udo_guard";

// Gives the tests one server entry, "maria", pointing at the MariaDB peer, and one enabled object
// to collect. m_admin is a connection apart from the collector's own: it prepares tables, counts
// rows and watches the process list while a collection runs or after it was cut off.
class UdoCollectTest : public CollectorFixture {
protected:
    void SetUp() override {
        CollectorFixture::SetUp();
        QV_REQUIRE_PEER("mariadb");
        qxMysqlParams p;
        collecttest::UsePeerMariaDb(p);
        ASSERT_EQ(1, m_admin.Connect(p));
        AddServer("0001", "maria", [](ConnectionDetails& r) {
            Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
        }, m_server);
        // No statement is set here; tests that collect this object give it one through Sql.
        // keyColumns and purgingInterval also stay unset until a test needs them.
        m_object.SetId(1000);
        m_object.SetName("conn_by_user");
        m_object.SetProperty("enabled", "1");
        m_object.SetProperty("collectionInterval", "60");
        m_object.SetProperty("servers", "all");
    }
    void TearDown() override {
        // The timeout and the clock are static settings of PopulateUDO and would carry over into
        // the next test. Resetting them here also covers a test that an assertion ended early.
        PopulateUDO::SetQueryReadTimeoutForTest(0);
        PopulateUDO::SetClockForTest(nullptr);
        // The names are filled in before the objects are created, so IF EXISTS is needed for a
        // test that stopped between the two steps.
        if (!m_table.empty()) Admin("DROP TABLE IF EXISTS " + m_table);
        if (!m_function.empty()) Admin("DROP FUNCTION IF EXISTS " + m_function);
        CollectorFixture::TearDown();
    }

    bool Admin(const std::string& sql) {
        if (!m_admin.Execute(sql.c_str())) return false;
        // The result has to be taken and released even when nobody reads it, because the client
        // library refuses the next statement on a connection whose result is still pending.
        m_admin.FreeResult(m_admin.StoreResult());
        return true;
    }
    // Returns the first column of the first row. A failed statement, an empty result and a NULL
    // value all come back as the empty string, which atoi turns into 0. The result is freed on
    // every path.
    std::string AdminValue(const std::string& sql) {
        std::string out;
        if (m_admin.Execute(sql.c_str()) && m_admin.StoreResult() && m_admin.FetchRow() && m_admin.GetValue(0))
            out = m_admin.GetValue(0);
        m_admin.FreeResult();
        return out;
    }
    // The number of statements running on the server whose text holds marker (other than this one).
    int Running(const std::string& marker) {
        // The query's own text contains the marker inside its LIKE pattern, so without the
        // CONNECTION_ID() condition it would count itself. The underscores in a marker are LIKE
        // wildcards for one character and therefore match themselves too.
        return atoi(AdminValue("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + marker +
                               "%' AND ID <> CONNECTION_ID()")
                        .c_str());
    }

    std::string UdoData() const { return ServerDir("0001") + "/udo.data"; }
    // The general log holds the statements of every connection to the server, so a test that
    // searches it for its own statement needs a name that is unique to that test.
    std::string GeneralLog() const { return qvtest::ReadFile(qvtest::Peer("MARIADB_GENERAL_LOG")); }

    void Sql(const std::string& sql) { m_object.SetProperty("sql", sql.c_str()); }

    qxMysql m_admin{nullptr, nullptr, 0};
    ConnectionDetails m_server;
    Udo m_object;
    std::string m_table, m_function;
};

TEST_F(UdoCollectTest, CollectionStoresAConnectedTimestampRowAndTheSeriesOfTheResult) {
    Sql("SELECT user, COUNT(*) AS n FROM information_schema.PROCESSLIST GROUP BY user");
    m_object.SetProperty("keyColumns", "user");
    PopulateUDO collector("maria", m_server);
    ASSERT_EQ(collector.Collect(m_object, &m_stop), 1) << LogText();

    // Uptime and start time differ from run to run, so the query reduces them to a comparison that
    // yields 1.
    collecttest::Rows ts = collecttest::Query(
        UdoData(), "SELECT udo_id, server_is_connected, server_uptime > 0, server_start_time > 0, server_uptime_diff "
                   "FROM timestamp_master");
    ASSERT_EQ(ts.size(), 1u);
    // The last value is 0 because the first collection has no earlier uptime to subtract.
    EXPECT_EQ(ts[0], (std::vector<std::string>{"1000", "1", "1", "1", "0"}));
    // Key values are stored in square brackets, so the series of user x is found under [x].
    const std::string user = "[" + qvtest::Peer("MARIADB_USER") + "]";
    // The count is at least 1 because the collector's own connection is listed in PROCESSLIST
    // under this user while the query runs.
    EXPECT_GE(atoi(collecttest::Value(UdoData(), "SELECT s.metric_now FROM column_master c JOIN snapshot_master s ON "
                                                 "s.metric_id = c.id WHERE c.udo_id = 1000 AND c.key_column_value = '" +
                                                     user + "' AND c.[column] = 'n'")
                       .c_str()),
              1)
        << LogText();
    // The session was read only and each query ran in a read-only transaction.
    std::string log = GeneralLog();
    EXPECT_NE(log.find("SET SESSION TRANSACTION READ ONLY"), std::string::npos);
    EXPECT_NE(log.find("START TRANSACTION READ ONLY"), std::string::npos);
}

TEST_F(UdoCollectTest, UptimeDifferenceFollowsTheNewestRowAndARestart) {
    Sql("SELECT 1 AS v");
    {
        // The inner block ends this collector, so that the loop below works with new ones that
        // have to read the previous uptime from the file.
        PopulateUDO first("maria", m_server);
        ASSERT_EQ(first.Collect(m_object, &m_stop), 1) << LogText();
    }
    const long long uptime = atoll(collecttest::Value(UdoData(), "SELECT server_uptime FROM timestamp_master").c_str());
    ASSERT_GT(uptime, 0);

    struct Case {
        long long previous;  // server_uptime of the newest row before the collection
        bool restart;
    };
    // With an uptime of 500 s, a previous row of 440 gives a difference of 60 plus the seconds
    // passed since. A previous row of 1000500 is greater than the present uptime, which can only
    // mean a restart, so the whole present uptime is the difference.
    for (Case c : {Case{uptime - 60, false}, Case{uptime + 1000000, true}}) {
        // The row belongs to object 7 while object 1000 is collected, so the previous uptime is
        // taken across objects. Its server_timestamp of 1 is the oldest in the table; what makes
        // it the newest row is its timestamp_id.
        collecttest::Exec(UdoData(), "INSERT INTO timestamp_master (server_timestamp, server_uptime, "
                                     "server_is_connected, udo_id) VALUES (1, " + std::to_string(c.previous) + ", 1, 7)");
        PopulateUDO collector("maria", m_server);  // a new collector loads the newest row's uptime
        ASSERT_EQ(collector.Collect(m_object, &m_stop), 1) << LogText();
        collecttest::Rows row = collecttest::Query(
            UdoData(), "SELECT server_uptime, server_uptime_diff FROM timestamp_master ORDER BY timestamp_id DESC LIMIT 1");
        const long long now = atoll(row[0][0].c_str()), diff = atoll(row[0][1].c_str());
        if (c.restart) {
            EXPECT_EQ(diff, now);
        } else {
            EXPECT_GE(diff, 60);
            // The upper bound leaves 30 seconds for a slow run between the two collections.
            EXPECT_LE(diff, 90);
        }
    }
}

TEST_F(UdoCollectTest, WritesNeverReachTheServer) {
    const std::string table = Identifier("t");
    // Stored in the member before anything is created, because TearDown drops what the members
    // name.
    m_table = std::string(kGuardDb) + "." + table;
    m_function = std::string(kGuardDb) + "." + Identifier("f");
    ASSERT_TRUE(Admin(std::string("CREATE DATABASE IF NOT EXISTS ") + kGuardDb));
    ASSERT_TRUE(Admin("CREATE TABLE " + m_table + " (a INT)"));
    ASSERT_TRUE(Admin("INSERT INTO " + m_table + " VALUES (1)"));
    // Calling this function from a SELECT would add a second row to the table, so a row count of 1
    // at the end proves that the write did not happen.
    ASSERT_TRUE(Admin("CREATE FUNCTION " + m_function + "() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO " +
                      m_table + " VALUES (2); RETURN 1; END"));

    // Refused before sending, whatever put it into the definition.
    Sql("DELETE FROM " + m_table);
    PopulateUDO collector("maria", m_server);
    EXPECT_EQ(collector.Collect(m_object, &m_stop), 0);
    EXPECT_TRUE(LogHas("one read statement")) << LogText();
    // The table name is unique to this run, so finding no such text in the server's log shows that
    // the statement was stopped on the client's side.
    EXPECT_EQ(GeneralLog().find("DELETE FROM " + m_table), std::string::npos);

    // A read statement that writes through a function: the server refuses it.
    Sql("SELECT " + m_function + "() AS w");
    EXPECT_EQ(collector.Collect(m_object, &m_stop), 0);
    // This refusal is the server's own message about the read-only transaction; the text check
    // lets the statement through because it is a plain SELECT.
    EXPECT_TRUE(LogHas("READ ONLY")) << LogText();
    EXPECT_EQ(AdminValue("SELECT COUNT(*) FROM " + m_table), "1");
    // A refused collection leaves no timestamp row either, not even one marked as unconnected.
    EXPECT_EQ(collecttest::Value(UdoData(), "SELECT COUNT(*) FROM timestamp_master"), "0");
}

TEST_F(UdoCollectTest, QueryTheClientGaveUpOnIsKilledOnTheServer) {
    // The marker becomes the column's alias, which makes the running statement recognisable in the
    // process list.
    const std::string marker = Identifier("gaveup");
    Sql("SELECT SLEEP(120) AS " + marker);
    // The client stops waiting after one second, while the server would go on sleeping for 120.
    PopulateUDO::SetQueryReadTimeoutForTest(1);
    PopulateUDO collector("maria", m_server);
    EXPECT_EQ(collector.Collect(m_object, &m_stop), 0);
    // The wait of 30 seconds is far shorter than the sleep, so the statement can only have
    // vanished because it was killed.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return Running(marker) == 0; }, 30)) << "the query still runs";
    EXPECT_EQ(collecttest::Value(UdoData(), "SELECT COUNT(*) FROM timestamp_master"), "0");
}

// value of the series (key, column v) at collection tsid: its newest row not above it.
std::string ValueAt(const std::string& path, const std::string& key, long long tsid) {
    // A series has no row for a collection in which its value did not change, so the newest row at
    // or before tsid holds the value valid at that moment. The key is given in its stored form,
    // with the brackets.
    return collecttest::Value(path, "SELECT s.metric_now FROM snapshot_master s JOIN column_master c ON c.id = s.metric_id "
                                    "WHERE c.key_column_value = '" + key + "' AND s.timestamp_id <= " +
                                        std::to_string(tsid) + " ORDER BY s.timestamp_id DESC LIMIT 1");
}

TEST_F(UdoCollectTest, PurgeCutsOldRowsAndCarriesEachLiveSeriesValueOntoTheCut) {
    // Static, so that the lambda passed as the clock can read it without a capture. The value is
    // assigned separately because a static initialiser runs only once per process.
    static int64_t now = 0;
    now = 2000000000;
    PopulateUDO::SetClockForTest([] { return now; });
    m_object.SetProperty("keyColumns", "k");
    PopulateUDO collector("maria", m_server);

    // The order of the two rounds matters: m_object keeps the interval once it is set, so the
    // round without one has to come first.
    for (const char* purging : {"", "60"}) {
        SCOPED_TRACE(purging);
        if (*purging) m_object.SetProperty("purgingInterval", purging);
        // Starting from no file makes the ids begin at 1 again, which the expected id lists rely
        // on.
        std::filesystem::remove(UdoData());
        PopulateUDO fresh("maria", m_server);
        // Collections at -200 s (keys a and b), -100 s (a unchanged), now (a changed).
        Sql("SELECT 'a' AS k, 1 AS v UNION ALL SELECT 'b', 5");
        // The three collections run at -200, -100 and 0 seconds. At the second one, the newest
        // collection at least 60 s old is collection 1, which has nothing before it to cut; at the
        // third one it is collection 2, so collection 1 becomes removable.
        now = 2000000000 - 200;
        ASSERT_EQ(fresh.Collect(m_object, &m_stop), 1) << LogText();
        Sql("SELECT 'a' AS k, 1 AS v");
        now += 100;
        ASSERT_EQ(fresh.Collect(m_object, &m_stop), 1) << LogText();
        Sql("SELECT 'a' AS k, 2 AS v");
        now += 100;
        ASSERT_EQ(fresh.Collect(m_object, &m_stop), 1) << LogText();

        const std::string ids = collecttest::Value(UdoData(), "SELECT group_concat(timestamp_id) FROM timestamp_master");
        if (!*purging) {
            EXPECT_EQ(ids, "1,2,3");  // a missing purging interval never purges
            continue;
        }
        // The cut is collection 2 (the newest at least 60 s old): collection 1 goes, series b
        // (last seen there) with it, and a's value of collection 1 moves onto the cut.
        EXPECT_EQ(ids, "2,3");
        EXPECT_EQ(collecttest::Value(UdoData(), "SELECT COUNT(*) FROM snapshot_master WHERE timestamp_id < 2"), "0");
        EXPECT_EQ(collecttest::Value(UdoData(), "SELECT COUNT(*) FROM column_master WHERE key_column_value = '[b]'"), "0");
        // Collection 2 saw a unchanged at 1, and the row holding that value belonged to collection
        // 1. Without carrying it onto the cut, the series would have no value until collection 3.
        EXPECT_EQ(ValueAt(UdoData(), "[a]", 2), "1");
        EXPECT_EQ(ValueAt(UdoData(), "[a]", 3), "2");
    }
}

TEST_F(UdoCollectTest, StopKillsTheRunningQueryAndStoresNothingOfIt) {
    const std::string marker = Identifier("stopped");
    // This test runs the whole manager instead of a single collector, so its object comes from a
    // definition file rather than from m_object. The statement is the row with property 3.
    const std::string shipped = m_root + "/Udo-shipped.def";
    ASSERT_TRUE(collecttest::ApplySql(
        shipped, std::string(collecttest::UdoShippedSchemaSql()) +
                     "INSERT INTO udo_master VALUES (9, 'long', 1, 'md5');"
                     "INSERT INTO content VALUES (9, 1, '1'), (9, 2, '5'), (9, 3, 'SELECT SLEEP(600) AS " + marker + "');"));
    std::unique_ptr<UdoMgr> mgr = UdoMgr::CreateForTest((m_root + "/Udo.def").c_str(), shipped.c_str());
    mgr->StartCollection();
    ASSERT_EQ(mgr->IsRunning(), 1) << LogText();
    // The stop has to meet a query that is really executing, so the test waits until the server
    // lists it.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Running(marker) == 1; })) << LogText();
    // The id must be read before the stop, since the row disappears with the query. It is needed
    // afterwards to find the matching KILL in the log.
    const std::string id = AdminValue("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + marker +
                                      "%' AND ID <> CONNECTION_ID()");

    mgr->StopCollection();
    // StopCollection returns only after the scheduler has ended, so this is checked without
    // waiting.
    EXPECT_EQ(mgr->IsRunning(), 0);
    // The server ends a killed statement's thread on its own time: the SLEEP(600) leaves the
    // process list within moments, not at its end.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return Running(marker) == 0; }, 5.0));
    EXPECT_NE(GeneralLog().find("KILL " + id), std::string::npos) << id;
    EXPECT_EQ(mgr->GetCollectorCountForTest(), 0);
    EXPECT_EQ(collecttest::Value(UdoData(), "SELECT COUNT(*) FROM timestamp_master"), "0");

    // The next start builds a new collector and runs the query again.
    mgr->StartCollection();
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Running(marker) == 1; })) << LogText();
    EXPECT_EQ(mgr->GetCollectorCountForTest(), 1);
    // Ends the second SLEEP(600) as well; otherwise it would stay on the server after the test.
    mgr->StopCollection();
}

}  // namespace
