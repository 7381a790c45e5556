// The InnoDB transactions sniffer: a lock wait between two sessions on the loopback MariaDB seen
// three times, the same sightings answered by a MySQL 8.0 stub through the data_locks variant
// of the statement, rows that must not inherit the previous row's fields, and server date-times
// converted without the host's zone.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sniff/innodbtransactionssniffer.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/testenv.h"
#include "tests/sniff/mysql_session.h"
#include "tests/sniff/sniffer_fixture.h"
#include "tests/sniff/sniffer_peers.h"

namespace {

using sniftest::Rows;
using sniftest::Session;

const char kStored[] =
    "SELECT t.trx_id, t.trx_state, t.trx_start_time, q.query, t.trx_query_starttime, t.trx_query_endtime, "
    "t.trx_user_host, t.trx_db, t.blocking_trx_id, b.query, t.blocking_query_starttime FROM innodb_transactions t "
    "LEFT JOIN query_master q ON q.id = t.trx_query_id LEFT JOIN query_master b ON b.id = t.blocking_query_id ORDER BY "
    "t.trx_state DESC, t.row_id";
const char kLocks[] = "SELECT lock_id, lock_type, lock_table, lock_index, lock_data, lock_mode FROM innodb_locks";

// The columns of the MariaDB transactions statement, as a stand-in answers them.
const std::vector<std::string> kTrxColumns = {"trx_id", "trx_state", "trx_start_time", "trx_query", "trx_user",
                                              "trx_host", "trx_db", "blocking_trx_id", "blocking_trx_query",
                                              "lock_id", "lock_type", "lock_table", "lock_index", "lock_data",
                                              "lock_mode", "currenttime", "querytime", "blockingquerytime"};

class InnoDBTransactionsTest : public sniftest::SnifferFixture {
protected:
    std::unique_ptr<InnoDBTransactionsSniffer> Attach(sniftest::SessionFiles& files) {
        std::unique_ptr<InnoDBTransactionsSniffer> sniffer(new InnoDBTransactionsSniffer);
        sniffer->AttachToSession(files.session, &files.memory, &m_record, 1);
        return sniffer;
    }
};

TEST_F(InnoDBTransactionsTest, ALockWaitSeenThreeTimesGivesOneRowPerStatementAndOneLock) {
    QV_REQUIRE_PEER("mariadb");
    const std::string user = qvtest::Peer("MARIADB_USER"), password = qvtest::Peer("MARIADB_PASSWORD");
    const int port = qvtest::PeerPort("MARIADB_PORT");
    Session admin(user, password);
    ASSERT_EQ(admin.Error(), "");
    const std::string schema = "qv_lock" + std::to_string(getpid());
    ASSERT_TRUE(admin.Run("CREATE DATABASE IF NOT EXISTS " + schema));
    ASSERT_TRUE(admin.Run("CREATE TABLE IF NOT EXISTS " + schema + ".t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"));
    ASSERT_TRUE(admin.Run("REPLACE INTO " + schema + ".t VALUES (1, 0), (2, 0)"));
    Session a(user, password), b(user, password), c(user, password);
    struct End {
        Session& admin;
        std::vector<unsigned long> ids;
        std::string schema;
        ~End() {
            for (unsigned long id : ids) admin.Run("KILL " + std::to_string(id));
            admin.Run("DROP DATABASE IF EXISTS " + schema);
        }
    } end{admin, {a.Id(), b.Id(), c.Id()}, schema};
    // C holds a transaction without a current statement.
    ASSERT_TRUE(c.Run("BEGIN"));
    ASSERT_TRUE(c.Run("UPDATE " + schema + ".t SET v = 3 WHERE id = 2"));
    a.Start({"BEGIN", "UPDATE " + schema + ".t SET v = 1 WHERE id = 1", "SELECT SLEEP(30)"});
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        return admin.Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(a.Id()) +
                            " AND INFO = 'SELECT SLEEP(30)'")[0] == "1";
    }));
    b.Start({"UPDATE " + schema + ".t SET v = 2 WHERE id = 1"});

    sniftest::SessionFiles files(m_root + "/tmp_rt_1.data", &m_log);
    ASSERT_TRUE(files.ok);
    auto sniffer = Attach(files);
    // A sighting that shows both statements. MariaDB refreshes its INNODB_TRX view only when
    // nobody read it for 100 ms, so a sighting that comes too early is taken again later.
    auto sight = [&](std::unique_ptr<sniftest::CallerResult>& out) {
        return qvtest::WaitUntil([&] {
            usleep(150000);
            out.reset(new sniftest::CallerResult(port, sniftest::kTransactionsStatement, user, password,
                                                 "SET time_zone = '+00:00'"));
            int seen = 0;
            for (const auto& row : out->Rows())
                seen += (row[1] == "RUNNING" && row[4] == "SELECT SLEEP(30)") || row[1] == "LOCK WAIT";
            return seen == 2;
        }, 30);
    };
    std::vector<Rows> sightings;
    int64_t third = 0;
    for (int i = 0; i < 3; ++i) {
        // Each sighting in a second of its own.
        const int64_t second = time(nullptr);
        while (time(nullptr) == second) usleep(20000);
        std::unique_ptr<sniftest::CallerResult> result;
        ASSERT_TRUE(sight(result)) << ::testing::PrintToString(result ? result->Rows() : Rows{});
        sightings.push_back(result->Rows());
        ASSERT_EQ(sniffer->ProcessTransactions(result->Get()), 1);
        ASSERT_EQ(result->Rows(), sightings.back());
        third = time(nullptr);
    }
    // The transactions by thread, from the last sighting.
    std::string aTrx, bTrx;
    for (const auto& row : sightings.back()) {
        if (row[3] == std::to_string(a.Id())) aTrx = row[0];
        if (row[3] == std::to_string(b.Id())) bTrx = row[0];
    }
    // Other tests' transactions on the shared server are stored too; only A's and B's are checked.
    auto ours = [&](const Rows& rows) {
        Rows out;
        for (const auto& row : rows)
            if (!row.empty() && (row[0] == aTrx || row[0] == bTrx)) out.push_back(row);
        return out;
    };
    Rows stored = ours(files.File(kStored));
    ASSERT_EQ(stored.size(), 2u) << LogText();
    const std::string update = "UPDATE " + schema + ".t SET v = 2 WHERE id = 1";
    EXPECT_EQ(stored[0][0], aTrx);
    EXPECT_EQ(stored[0][1], "RUNNING");
    EXPECT_EQ(stored[0][3], "SELECT SLEEP(30)");
    EXPECT_EQ(stored[0][6], user + "@127.0.0.1");
    EXPECT_EQ(stored[1][0], bTrx);
    EXPECT_EQ(stored[1][1], "LOCK WAIT");
    EXPECT_EQ(stored[1][3], update);
    EXPECT_EQ(stored[1][8], aTrx);
    EXPECT_EQ(stored[1][9], "SELECT SLEEP(30)");
    // The blocker's start is A's statement start.
    EXPECT_EQ(stored[1][10], stored[0][4]);
    for (const auto& row : stored) {
        // The end time is the third sighting's server time.
        EXPECT_LE(std::llabs(std::stoll(row[5]) - third), 1) << row[5];
        EXPECT_LE(std::stoll(row[4]), std::stoll(row[5]));
    }
    Rows locks = ours(files.File(kLocks));
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0][0], bTrx);
    EXPECT_NE(locks[0][2].find(schema), std::string::npos) << locks[0][2];

    // A MySQL 8.0 server answering the data_locks variant with the same rows stores the same.
    const std::string rules = m_root + "/rules.json";
    sniftest::WriteRules(rules, {});
    qvtest::MysqlStub stub("8.0.36", "3.1", "ok", {"--rules", rules});
    ASSERT_TRUE(stub.Ready());
    sniftest::SessionFiles eight(m_root + "/tmp_rt_2.data", &m_log);
    ASSERT_TRUE(eight.ok);
    auto sniffer8 = Attach(eight);
    for (const Rows& sighting : sightings) {
        std::vector<std::vector<const char*>> rows;
        for (size_t n = 1; n < sighting.size(); ++n) {
            rows.emplace_back();
            for (const std::string& value : sighting[n]) rows.back().push_back(value == "<null>" ? nullptr : value.c_str());
        }
        sniftest::WriteRules(rules, {{"performance_schema.`data_locks`", sighting[0], rows}});
        sniftest::CallerResult result(stub.Port(), Sniffer::kProfilerDataLocksStatement);
        ASSERT_NE(result.Get(), nullptr) << result.Error();
        ASSERT_EQ(sniffer8->ProcessTransactions(result.Get()), 1);
    }
    EXPECT_EQ(ours(eight.File(kStored)), stored);
    EXPECT_EQ(ours(eight.File(kLocks)), locks);
}

// Every field of a row is its own: a missing value is never the previous row's.
TEST_F(InnoDBTransactionsTest, ARowTakesNothingFromThePreviousRow) {
    const std::string rules = m_root + "/rules.json";
    const std::vector<std::string>& columns = kTrxColumns;
    const char* start = "2026-12-13 09:59:00";
    sniftest::WriteRules(
        rules,
        {{"INNODB_TRX", columns,
          {{"100", "LOCK WAIT", start, "UPDATE t SET v = 2", "app", "10.0.0.5:5000", "app", "99", "SELECT SLEEP(30)",
            "100:1:3:2", "RECORD", "`app`.`t`", "PRIMARY", "1", "X", "2026-12-13 10:00:20", "7", "9"},
           // The blocker has no process-list row; no statement time either.
           {"101", "LOCK WAIT", start, "UPDATE t SET v = 3", "app", "10.0.0.6", "app", "99", "SELECT SLEEP(30)",
            "101:1:3:2", "RECORD", "`app`.`t`", "PRIMARY", "1", "X", "2026-12-13 10:00:21", nullptr, nullptr},
           // No server time at all.
           {"102", "RUNNING", start, "ALTER USER 'u' IDENTIFIED BY 'Secret-pw1'", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
           // No current statement; a start that is not a date-time: neither is stored.
           {"103", "RUNNING", start, nullptr, "app", "h", "app", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, "2026-12-13 10:00:21", "1", nullptr},
           {"104", "RUNNING", "never", "UPDATE t SET v = 5", "app", "h", "app", nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, "2026-12-13 10:00:21", "1", nullptr}}}});
    qvtest::MysqlStub stub("10.11.6-MariaDB", "3.1", "ok", {"--rules", rules});
    ASSERT_TRUE(stub.Ready());
    sniftest::SessionFiles files(m_root + "/tmp_rt_1.data", &m_log);
    ASSERT_TRUE(files.ok);
    auto sniffer = Attach(files);
    sniftest::CallerResult result(stub.Port(), sniftest::kTransactionsStatement);
    ASSERT_NE(result.Get(), nullptr) << result.Error();
    ASSERT_EQ(sniffer->ProcessTransactions(result.Get()), 1);
    const std::string s = "1797155940";  // 09:59:00 UTC
    EXPECT_EQ(files.File(kStored),
              (Rows{{"102", "RUNNING", s, "ALTER USER 'u' IDENTIFIED BY '***'", "0", "0", "", "", "", "<NULL>", ""},
                    {"100", "LOCK WAIT", s, "UPDATE t SET v = 2", "1797156013", "1797156020", "app@10.0.0.5", "app",
                     "99", "SELECT SLEEP(30)", "1797156011"},
                    {"101", "LOCK WAIT", s, "UPDATE t SET v = 3", "1797156021", "1797156021", "app@10.0.0.6", "app",
                     "99", "SELECT SLEEP(30)", "1797156021"}}));
    EXPECT_EQ(files.File("SELECT lock_id FROM innodb_locks ORDER BY row_id"), (Rows{{"100:1:3:2"}, {"101:1:3:2"}}));
}

// One execution seen at three ticks is one row, also when a tick reads its start a second later
// (the server's time and the statement's time are whole seconds read at different instants).
TEST_F(InnoDBTransactionsTest, AStartReadASecondLaterIsTheSameExecution) {
    const std::string rules = m_root + "/rules.json";
    const std::vector<std::string>& columns = kTrxColumns;
    const char* start = "2026-12-13 09:59:00";
    sniftest::SessionFiles files(m_root + "/tmp_rt_1.data", &m_log);
    ASSERT_TRUE(files.ok);
    std::unique_ptr<qvtest::MysqlStub> stub;  // started on the first sighting's rules
    std::unique_ptr<InnoDBTransactionsSniffer> sniffer;
    // (server time, the statement's time, the blocker's time): starts 10:00:15, :16, :15.
    const std::vector<std::vector<const char*>> sightings = {
        {"2026-12-13 10:00:20", "5", "5"}, {"2026-12-13 10:00:21", "5", "5"}, {"2026-12-13 10:00:22", "7", "7"}};
    for (const auto& t : sightings) {
        sniftest::WriteRules(
            rules, {{"INNODB_TRX", columns,
                     {{"200", "RUNNING", start, "UPDATE t SET v = 9", "app", "h", "app", nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, t[0], t[1], nullptr},
                      {"201", "LOCK WAIT", start, "UPDATE t SET v = 8", "app", "h", "app", "200", "UPDATE t SET v = 9",
                       "201:1:3:2", "RECORD", "`app`.`t`", "PRIMARY", "1", "X", t[0], t[2], t[2]}}}});
        if (!stub) {
            stub.reset(new qvtest::MysqlStub("10.11.6-MariaDB", "3.1", "ok", {"--rules", rules}));
            ASSERT_TRUE(stub->Ready());
            sniffer = Attach(files);
        }
        sniftest::CallerResult result(stub->Port(), sniftest::kTransactionsStatement);
        ASSERT_NE(result.Get(), nullptr) << result.Error();
        ASSERT_EQ(sniffer->ProcessTransactions(result.Get()), 1);
    }
    // Started 10:00:15 (1797156015), last seen 10:00:22.
    EXPECT_EQ(files.File("SELECT trx_id, trx_query_starttime, trx_query_endtime, blocking_query_starttime FROM "
                         "innodb_transactions ORDER BY row_id"),
              (Rows{{"200", "1797156015", "1797156022", ""}, {"201", "1797156015", "1797156022", "1797156015"}}));
}

TEST(InnoDBTransactionTimes, ServerTextsConvertWithoutTheHostZone) {
    const char* saved = getenv("TZ");
    const std::string keep = saved ? saved : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct Case {
        const char* text;
        int offset;
        const char* expected;  // nullptr: no conversion
    } cases[] = {
        // Both sides of the spring and autumn changes in Berlin, in a UTC session.
        {"2026-03-29 01:59:59", 0, "1774749599"},
        {"2026-03-29 02:30:00", 0, "1774751400"},
        {"2026-10-25 02:30:00", 0, "1792895400"},
        // InnoDB's text in a server zone 9 h ahead; fractions are ignored.
        {"2026-12-13 19:00:00", 32400, "1797156000"},
        {"2026-12-13 10:00:00.123456", 0, "1797156000"},
        {"2026-12-13", 0, nullptr},
        {"", 0, nullptr},
        {"1969-12-31 23:59:59", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qxString out("kept");
        EXPECT_EQ(InnoDBTransactionsSniffer::ToUnixTime(c.text, c.offset, out), c.expected ? 1 : 0);
        EXPECT_STREQ(out.GetText(), c.expected ? c.expected : "kept");
    }
    if (saved) setenv("TZ", keep.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace
