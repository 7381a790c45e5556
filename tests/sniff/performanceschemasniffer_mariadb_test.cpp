// The performance_schema sniffer against real digests: the loopback MariaDB with a schema of the
// test's own, and a MariaDB of the suite's own (digest table of 100 rows, server zone
// Asia/Tokyo while the tests run in UTC) for the truncation of the digest table and for the
// server zone of InnoDB's transaction times.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/innodbtransactionssniffer.h"
#include "sniff/performanceschemasniffer.h"
#include "src/qxdictionary.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/sniff/mysql_session.h"
#include "tests/sniff/sniffer_fixture.h"
#include "tests/sniff/sniffer_peers.h"

namespace {

using sniftest::Rows;
using sniftest::Session;

// Waits until the host clock has passed t (digest times have whole seconds).
void WaitPast(int64_t t) {
    while (static_cast<int64_t>(time(nullptr)) <= t) usleep(20000);
}

// Works against a real server listed in the suite's own configuration. Listed fills m_server and
// has to run before Start, which creates the sniffer's tables for that server.
class DigestMariaDbTest : public sniftest::SnifferFixture {
protected:
    // Lists one server at the given port and seeds its basedir variable as if a collection round
    // had delivered it. A performance_schema round gives 0 while that variable is absent or empty,
    // so without the seed no Sniff here would store anything.
    void Listed(int port, const std::string& user, const std::string& password, int truncate) {
        AddServer("0001", "db1", [&](ConnectionDetails& r) {
            Direct(r, port, user, password);
            r.sniffer.sniffer_is_processlist = 2;
            r.sniffer.sniffer_interval = 1;
            // The limit is in seconds, so 86400 keeps a day of samples and no purge cuts the rows
            // a test has just stored.
            r.sniffer.sniffer_purgelimit = 86400;
            r.sniffer.sniffer_truncate_perfschema = truncate;
        }, m_server);
        qxDictionary table(0, qxDictionary::DeleteEntry);
        table.Insert("Qorval.MySQL.GlobalVariable.basedir", new LastValue("/usr", "", 1));
        ASSERT_EQ(Cfg().SetLatestMetrics(m_server, table, 0), 1);
    }
    std::unique_ptr<PerformanceSchemaSniffer> Start() {
        std::unique_ptr<PerformanceSchemaSniffer> sniffer(new PerformanceSchemaSniffer);
        // EXPECT and not ASSERT, since the fatal form returns without a value and does not compile
        // in a function that returns one.
        EXPECT_EQ(sniffer->CreateConfigTables(m_server, Sniffer::kModePerformanceSchema, &m_stop), 1);
        return sniffer;
    }
    ConnectionDetails m_server;
};

// Compares what the sniffer stores with totals read straight from the server: the first round
// stores a digest's whole totals, later rounds only the growth since the round before, and a round
// without growth adds no row.
TEST_F(DigestMariaDbTest, ADigestOfAFreshSchemaIsStoredIntervalByInterval) {
    QV_REQUIRE_PEER("mariadb");
    // No other test switches the consumers off meanwhile (they are on as the peer starts).
    qvtest::PeerFileLock consumers(qvtest::MariaDbConsumersLockFile(), qvtest::PeerFileLock::kShared);
    ASSERT_TRUE(consumers.Held());
    Session admin(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    ASSERT_EQ(admin.Error(), "");
    // The digest consumer feeds the summary table, while the long history supplies the example
    // statement and is itself filled only while the current-events consumer is on.
    for (const char* consumer : {"events_statements_current", "events_statements_history_long", "statements_digest"})
        ASSERT_TRUE(admin.Run(std::string("UPDATE performance_schema.setup_consumers SET ENABLED = 'YES' WHERE NAME = '") +
                              consumer + "'"));
    // Digests are kept per schema, so a schema named after the process id gives a series whose
    // totals start at zero in this run and does not mix with a parallel run.
    const std::string schema = "qvps" + std::to_string(getpid());
    ASSERT_TRUE(admin.Run("DROP DATABASE IF EXISTS " + schema));
    ASSERT_TRUE(admin.Run("CREATE DATABASE " + schema));
    // The destructor also drops the schema when an ASSERT leaves the test early. It uses admin, so
    // it must be declared after it and is therefore destroyed first.
    struct Drop {
        Session& admin;
        std::string schema;
        ~Drop() { admin.Run("DROP DATABASE IF EXISTS " + schema); }
    } drop{admin, schema};
    ASSERT_TRUE(admin.Run("CREATE TABLE " + schema + ".t (id INT PRIMARY KEY, v INT)"));
    ASSERT_TRUE(admin.Run("INSERT INTO " + schema + ".t VALUES (1, 10), (2, 20)"));
    Listed(qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"), 0);

    auto sniffer = Start();
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    // A round asks for digests seen after the newest second already stored, so statements run
    // within that same second could be missed by the next round.
    WaitPast(sniffer->GetLastCollectedTime());
    Session client(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    ASSERT_TRUE(client.Run("USE " + schema));
    // The id is a literal and is normalised away in the digest, so run(1, 5) and run(2, 3) feed
    // one series with a count of 8.
    auto run = [&](int id, int times) {
        for (int i = 0; i < times; ++i) ASSERT_TRUE(client.Run("SELECT v FROM t WHERE id = " + std::to_string(id)));
    };
    const std::string digestRow = "FROM performance_schema.events_statements_summary_by_digest WHERE schema_name = '" +
                                  schema + "' AND digest_text LIKE 'SELECT `v` FROM `t` WHERE %'";
    // The reference figures. Timers count picoseconds, so the factor turns 2500000000000 into 2.5
    // seconds, the unit in which querytime is stored.
    auto totals = [&]() {
        return admin.Column("SELECT CONCAT_WS(' ', COUNT_STAR, SUM_TIMER_WAIT * 0.000000000001, SUM_ROWS_SENT, "
                            "UNIX_TIMESTAMP(FIRST_SEEN)) " + digestRow);
    };
    const std::string series = "FROM query_snapshot s JOIN query_master m ON m.id = s.id WHERE s.db = '" + schema +
                               "' AND m.query LIKE 'SELECT `v` FROM `t` WHERE %'";

    run(1, 5);
    run(2, 3);
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    std::vector<std::string> first = totals();
    ASSERT_EQ(first.size(), 1u);
    double count1, time1, sent1;
    long long firstSeen;
    ASSERT_EQ(sscanf(first[0].c_str(), "%lf %lf %lf %lld", &count1, &time1, &sent1, &firstSeen), 4);
    // The count is 5 + 3 = 8, and so is rowssent, because each lookup by primary key finds one
    // row. The underscore in the LIKE pattern matches either id, as the example may come from
    // either run.
    EXPECT_EQ(Query("SELECT m.isexplain, m.examplequery LIKE 'SELECT v FROM t WHERE id = _', length(m.digest) > 0, "
                    "s.count, s.firstseen, s.rowssent " + series),
              (Rows{{"1", "1", "1", "8", std::to_string(firstSeen), "8"}}));

    WaitPast(sniffer->GetLastCollectedTime());
    run(1, 4);
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    double count2, time2, sent2;
    ASSERT_EQ(sscanf(totals()[0].c_str(), "%lf %lf %lf %lld", &count2, &time2, &sent2, &firstSeen), 4);
    // Ordered by pkeyid, rows[1] is the second round's interval: 4 executions, not the running
    // total of 12.
    Rows rows = Query("SELECT s.count, s.querytime, s.rowssent, s.rowsexamined " + series + " ORDER BY s.pkeyid");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], "4");
    // Times are written with six decimals. The tolerance leaves room for three roundings of at
    // most 0.0000005 each: the two totals and their difference.
    EXPECT_NEAR(std::stod(rows[1][1]), time2 - time1, 1.5e-6);
    EXPECT_EQ(rows[1][2], "4");
    EXPECT_EQ(rows[1][3], "4");

    // Nothing ran: nothing is stored for the series; the newest sample is what the next round
    // asks after.
    WaitPast(sniffer->GetLastCollectedTime());
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_EQ(Query("SELECT COUNT(*) " + series), (Rows{{"2"}}));
    EXPECT_EQ(std::to_string(sniffer->GetLastCollectedTime()), Value("SELECT MAX(uptime) FROM query_snapshot"));
}

// The suite's own MariaDB: 100 digest rows, server zone Asia/Tokyo (the tests run in UTC).
class OwnMariaDbTest : public DigestMariaDbTest {
protected:
    // One instance serves the whole suite, so digest rows and accounts left by one test are still
    // there for the next. A failed start is kept as text in s_problem, which SetUp turns into a
    // skip of each test.
    static void SetUpTestSuite() {
        s_server = new qvtest::ThrowawayMariaDB;
        s_problem = s_server->Start({"--performance-schema=ON", "--performance-schema-digests-size=100",
                                     "--performance-schema-consumer-events-statements-current=ON",
                                     "--performance-schema-consumer-events-statements-history-long=ON"},
                                    {"TZ=Asia/Tokyo"});
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        DigestMariaDbTest::SetUp();
        if (!s_problem.empty()) GTEST_SKIP() << s_problem;
    }
    // Runs statements as the instance's full account.
    void Run(const std::vector<std::string>& statements) {
        Session s(qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword, "", s_server->Port());
        ASSERT_EQ(s.Error(), "");
        for (const std::string& sql : statements) ASSERT_TRUE(s.Run(sql)) << sql;
    }
    // n statements of distinct digests.
    static std::vector<std::string> Distinct(int from, int n) {
        // The alias stays in the digest text while the literal becomes a placeholder, so c5 and c6
        // are two digests. Callers pass separate ranges, 0 to 89 and 100 to 189, to get digests
        // not used before.
        std::vector<std::string> out;
        for (int i = from; i < from + n; ++i) out.push_back("SELECT 1 AS c" + std::to_string(i));
        return out;
    }
    // The counting statement can itself add a digest row, which is why the tests compare this
    // number with bounds and not with exact values.
    int DigestRows() {
        return std::stoi(s_server->Value("SELECT COUNT(*) FROM performance_schema.events_statements_summary_by_digest"));
    }
    static qvtest::ThrowawayMariaDB* s_server;
    static std::string s_problem;
};

qvtest::ThrowawayMariaDB* OwnMariaDbTest::s_server = nullptr;
std::string OwnMariaDbTest::s_problem;

// With truncation switched on, a round that finds more than 80 of the 100 rows in use first stores
// the digests and then empties the table. The test then checks that a returning digest is not
// measured against its old totals.
TEST_F(OwnMariaDbTest, AFullDigestTableIsEmptiedAfterTheRound) {
    Listed(s_server->Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword, 1);
    ASSERT_EQ(s_server->Value("SELECT @@performance_schema_digests_size"), "100");
    Run({"TRUNCATE TABLE performance_schema.events_statements_summary_by_digest"});
    auto sniffer = Start();
    Run(Distinct(0, 90));
    ASSERT_GT(DigestRows(), 80);
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_EQ(Value("SELECT count FROM query_snapshot s JOIN query_master m ON m.id = s.id WHERE m.query LIKE "
                    "'SELECT ? AS `c5`%'"),
              "1");
    // Not zero, because statements that run after the truncation, this count among them, enter the
    // table again.
    EXPECT_LT(DigestRows(), 10);
    const std::string firstSeen = Value("SELECT firstseen FROM query_snapshot s JOIN query_master m ON m.id = s.id "
                                        "WHERE m.query LIKE 'SELECT ? AS `c5`%'");

    // The digest comes back as a new series with its whole total. A round reads the digests
    // seen after the newest second it stored, which can be later than the series' first sight.
    WaitPast(std::max(std::stoll(firstSeen), std::stoll(Value("SELECT MAX(uptime) FROM query_snapshot"))));
    // Two executions after the truncation must be stored as 2 with a later firstseen. Subtracting
    // the old total would give 2 - 1 = 1.
    Run({"SELECT 1 AS c5", "SELECT 1 AS c5"});
    const int before = DigestRows();
    ASSERT_LE(before, 80);
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_EQ(Query("SELECT count, firstseen > " + firstSeen +
                    " FROM query_snapshot s JOIN query_master m ON m.id = s.id WHERE m.query LIKE 'SELECT ? AS `c5`%' "
                    "ORDER BY pkeyid"),
              (Rows{{"1", "0"}, {"2", "1"}}));
    // 80 rows or fewer: the table stays.
    EXPECT_GE(DigestRows(), before);
    EXPECT_FALSE(LogHas("TruncatePerfSchemaTables")) << LogText();
}

// TRUNCATE needs the DROP privilege, which this account lacks. The failure is only logged: the
// round still returns 1 and the digest rows remain.
TEST_F(OwnMariaDbTest, AnAccountWithoutDropCannotTruncateAndTheRoundStillCompletes) {
    Run({"CREATE USER IF NOT EXISTS 'qv_nodrop'@'127.0.0.1' IDENTIFIED BY 'Qv-nodrop-pw1'",
         "GRANT PROCESS ON *.* TO 'qv_nodrop'@'127.0.0.1'",
         "GRANT SELECT ON performance_schema.* TO 'qv_nodrop'@'127.0.0.1'"});
    Listed(s_server->Port(), "qv_nodrop", "Qv-nodrop-pw1", 1);
    auto sniffer = Start();
    Run(Distinct(100, 90));
    ASSERT_GT(DigestRows(), 80);
    EXPECT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_TRUE(LogHas("TruncatePerfSchemaTables: Failed to truncate Performance Schema Digest table - ")) << LogText();
    EXPECT_GT(DigestRows(), 80);
}

// The profiler's session runs in UTC; InnoDB renders trx_started in the server's system zone,
// which the recorder reads at connect. Both convert to the host's clock.
TEST_F(OwnMariaDbTest, TransactionTimesFollowTheServerZone) {
    Run({"CREATE DATABASE IF NOT EXISTS qv_zone", "CREATE TABLE IF NOT EXISTS qv_zone.t (id INT PRIMARY KEY, v INT)",
         "REPLACE INTO qv_zone.t VALUES (1, 0)"});
    EXPECT_EQ(s_server->Value("SELECT @@system_time_zone"), "JST");
    Session a(qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword, "", s_server->Port());
    ASSERT_EQ(a.Error(), "");
    const unsigned long aId = a.Id();
    // The UPDATE gives InnoDB a transaction with a changed row, and the sleep keeps both it and a
    // running statement visible while they are read.
    a.Start({"BEGIN", "UPDATE qv_zone.t SET v = 1 WHERE id = 1", "SELECT SLEEP(30)"});
    // Kills the sleeping connection on every exit from the test. Being declared after a, it runs
    // before that session is destroyed.
    struct End {
        qvtest::ThrowawayMariaDB& server;
        unsigned long id;
        ~End() { server.Value("KILL " + std::to_string(id)); }
    } end{*s_server, aId};
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        return s_server->Value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(30)'") == "1";
    }, 15));
    sniftest::SessionFiles files(m_root + "/tmp_rt_zone.data", &m_log);
    ASSERT_TRUE(files.ok);
    InnoDBTransactionsSniffer sniffer;
    sniffer.AttachToSession(files.session, &files.memory, &m_record, 1);
    // Measured in the SYSTEM zone, where NOW() is nine hours ahead of UTC: 9 * 3600 = 32400
    // seconds. Row 0 of the result holds the column names, so the value is in row 1.
    sniftest::CallerResult offset(s_server->Port(), "SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())",
                                  qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword,
                                  "SET time_zone = 'SYSTEM'");
    ASSERT_EQ(offset.Rows().size(), 2u) << offset.Error();
    EXPECT_EQ(offset.Rows()[1][0], "32400");
    // Must be set before ProcessTransactions, which needs it to convert trx_started.
    sniffer.SetServerZoneOffset(std::stoi(offset.Rows()[1][0]));
    sniftest::CallerResult trx(s_server->Port(), sniftest::kTransactionsStatement, qvtest::ThrowawayMariaDB::kUser,
                               qvtest::ThrowawayMariaDB::kPassword, "SET time_zone = '+00:00'");
    ASSERT_NE(trx.Get(), nullptr) << trx.Error();
    ASSERT_EQ(sniffer.ProcessTransactions(trx.Get()), 1);
    const int64_t now = time(nullptr);
    Rows rows = files.File("SELECT trx_start_time, trx_query_starttime, trx_query_endtime FROM innodb_transactions");
    ASSERT_EQ(rows.size(), 1u) << LogText();
    // All three times must lie within two seconds of the host clock; a start time left in the
    // server's zone would be 32400 seconds off.
    for (const std::string& value : rows[0]) EXPECT_LE(std::llabs(std::stoll(value) - now), 2) << value;
}

}  // namespace
