// The MySQL collector against the shared test MariaDB (read-only use: accounts and settings of
// the peer are never changed here), the replica peer, recorded results of servers Debian does
// not ship (MySQL 8.4), the deadlock text parsing, and the profiler's use on an in-memory file.
#include "collect/populatemysql.h"

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/collect/collect_fixture.h"
#include "tests/common/testenv.h"

namespace {

using collecttest::Exec;
using collecttest::Query;
using collecttest::RowsOf;
using collecttest::Value;
using collecttest::ValueAt;
using namespace std::chrono_literals;

// Skips (fails under CI) when the replica peer and its accounts are not in peers.env.
#define QV_REQUIRE_REPLICA_PEER()                                                                        \
    do {                                                                                                 \
        QV_REQUIRE_PEER("mariadb");                                                                      \
        const bool present = !qvtest::Peer("MARIADB_REPLICA_PORT").empty() &&                            \
                             qvtest::TcpAnswers(qvtest::PeerPort("MARIADB_REPLICA_PORT")) &&             \
                             !qvtest::Peer("MARIADB_NOPROCESS_USER").empty();                            \
        if (!present) {                                                                                  \
            if (qvtest::InCI()) FAIL() << "the replica peer (tools/testenv/mariadb-replica) is required"; \
            GTEST_SKIP() << "the replica peer (tools/testenv/mariadb-replica) is not running";            \
        }                                                                                                \
    } while (0)

std::string Metric(const std::map<std::string, std::pair<std::string, std::string>>& rows, const std::string& name) {
    auto it = rows.find(name);
    return it == rows.end() ? "<none>" : it->second.first;
}

// Statements on the shared MariaDB as the test user (a connection of its own).
std::vector<std::vector<std::string>> Sql(const std::string& statement) {
    qxMysqlParams params;
    params.SetHost("127.0.0.1");
    params.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    params.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    params.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    qxMysql mysql(nullptr, "test", 0);
    std::vector<std::vector<std::string>> rows;
    // Query runs only after a successful Connect. A failure of either is recorded with
    // ADD_FAILURE, which does not stop the test, and the caller gets an empty list; code that
    // indexes into the rows has to allow for that.
    if (!mysql.Connect(params) || !mysql.Query(statement.c_str())) {
        ADD_FAILURE() << "statement failed: " << statement << ": " << mysql.GetErrorText();
        return rows;
    }
    // A statement without a result set leaves nothing to store, so the function returns no rows
    // without reporting a failure.
    if (mysql.StoreResult()) {
        while (mysql.FetchRow()) {
            std::vector<std::string> row;
            for (unsigned i = 0; i < mysql.GetNumFields(); ++i) {
                const char* v = mysql.GetValue(static_cast<int>(i));
                // GetValue gives a null pointer for an SQL NULL, and building a std::string from
                // null is undefined. The text "<NULL>" also keeps NULL distinguishable from an
                // empty value.
                row.emplace_back(v ? v : "<NULL>");
            }
            rows.push_back(row);
        }
        mysql.FreeResult();
    }
    return rows;
}

// Adds the MariaDB peer to the collector fixture. The server has the id "0001", which names its
// directory, and the name "shared", under which the tests look it up in the configuration. A test
// fills a ConnectionDetails through AddShared, builds a PopulateMySQL on it, calls
// CreateConfigTables and then Populate, and reads the stored rounds back from MysqlData().
class MySQLCollectorTest : public collecttest::CollectorFixture {
protected:
    // A listed server "0001" towards the shared MariaDB (or the given port and account).
    void AddShared(ConnectionDetails& out, const std::function<void(ConnectionDetails&)>& more = nullptr,
                   int port = 0, std::string user = "", std::string password = "") {
        // Zero and empty text mean "take the shared peer's value", each argument on its own. An
        // empty password therefore selects MARIADB_PASSWORD even when another user is named, so a
        // test with its own account passes both.
        if (!port) port = qvtest::PeerPort("MARIADB_PORT");
        if (user.empty()) user = qvtest::Peer("MARIADB_USER");
        if (password.empty()) password = qvtest::Peer("MARIADB_PASSWORD");
        AddServer("0001", "shared", [&](ConnectionDetails& r) {
            // Direct fills in the address and account first, so the caller's function can still
            // override what it set or switch on options such as is_repl.
            Direct(r, port, user, password);
            if (more) more(r);
        }, out);
    }
    // Needs at least one stored round: MAX over an empty table is NULL, which is no number for
    // stoll.
    long long LastTimestampId() { return std::stoll(Value(MysqlData(), "SELECT MAX(timestamp_id) FROM timestamp_master")); }
};

// Runs two cycles on one collector. Round 1 has to hold the full set with differences of 0; round
// 2 has to hold the changed values alone, with differences against round 1.
TEST_F(MySQLCollectorTest, FirstCycleStoresEverythingAndLaterCyclesOnlyChanges) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddShared(server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    EXPECT_EQ(collector.GetReplicationKind(), 2);  // MariaDB: named replication connections
    ASSERT_EQ(collector.Populate(), 1) << LogText();

    const std::string path = MysqlData();
    auto first = RowsOf(path, 1);
    // The global status and the global variables together give several hundred names, so a round
    // with a missing part falls below this bound.
    ASSERT_GT(first.size(), 600u);
    // A first round has no earlier value to compare with, so its differences are stored as "0".
    // The server uptime in timestamp_master, checked below, is the exception.
    for (const auto& row : first) ASSERT_EQ(row.second.second, "0") << row.first;
    // The names written ahead of their rows (a batch at a time) are exactly those stored: none
    // without its value.
    EXPECT_EQ(Value(path, "SELECT coalesce(group_concat(metric_desc), '') FROM metric_master WHERE metric_id NOT IN "
                          "(SELECT metric_id FROM snapshot_master WHERE timestamp_id = 1)"),
              "");
    for (const char* name : {"Qorval.MySQL.GlobalStatus.Uptime", "Qorval.MySQL.GlobalVariable.max_connections",
                             "Qorval.MySQL.Security.Is_mysql_db_accessible", "Qorval.MySQL.Security.Root_accounts_count",
                             "Qorval.MySQL.Plugin.InnoDB", "Qorval.MySQL.Plugin.non_stable_plugins"})
        EXPECT_NE(Metric(first, name), "<none>") << name;
    EXPECT_EQ(Metric(first, "Qorval.MySQL.Security.Is_mysql_db_accessible"), "Yes");
    auto stamp = Query(path, "SELECT server_uptime, server_uptime_diff, server_is_connected, server_start_time, "
                             "server_timestamp FROM timestamp_master WHERE timestamp_id = 1");
    ASSERT_EQ(stamp.size(), 1u);
    EXPECT_EQ(stamp[0][1], stamp[0][0]);  // the uptime difference of a first cycle is the uptime
    EXPECT_EQ(stamp[0][2], "1");
    // Start time plus uptime has to land on the round's own timestamp. The 2 seconds of tolerance
    // cover figures that are whole seconds and are not read at the same instant.
    EXPECT_NEAR(std::stoll(stamp[0][3]) + std::stoll(stamp[0][0]), std::stoll(stamp[0][4]), 2);
    EXPECT_EQ(server.connectedState->load(), 1);

    // The session's wait_timeout is the interval plus 300 s.
    const std::string general = collecttest::ReadText(qvtest::Peer("MARIADB_GENERAL_LOG"));
    // The pattern starts with a space so that a longer id does not match by its ending: " 57
    // Query" followed by a tab is not found in a line of thread 157.
    const std::string thread = " " + std::to_string(collector.GetConnection().GetThreadId()) + " Query\t";
    bool found = false;
    // The general log holds the statements of other sessions too, so the search goes on through
    // the matches until one belongs to this collector's thread. The expected 600 is an interval of
    // 300 s plus the 300 s.
    for (size_t at = general.find("Query\tSET SESSION wait_timeout=600\n"); at != std::string::npos && !found;
         at = general.find("Query\tSET SESSION wait_timeout=600\n", at + 1)) {
        // The line reads "<tabs> <thread id> Query<tab>SET SESSION wait_timeout=600".
        found = at + 6 >= thread.size() && general.compare(at + 6 - thread.size(), thread.size(), thread) == 0;
    }
    EXPECT_TRUE(found) << "thread " << collector.GetConnection().GetThreadId();

    const long long questions = std::stoll(Metric(first, "Qorval.MySQL.GlobalStatus.Questions"));
    std::this_thread::sleep_for(1100ms);  // the uptime moves on: only changed values are stored
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    auto second = RowsOf(path, 2);
    // Has to stand before the operator[] reads below: on a missing name operator[] would insert an
    // empty pair, and stoll would throw instead of the test failing with a clear message.
    ASSERT_NE(Metric(second, "Qorval.MySQL.GlobalStatus.Questions"), "<none>");
    const long long now = std::stoll(second["Qorval.MySQL.GlobalStatus.Questions"].first);
    // The stored difference is the new value minus the one of round 1: with 500 questions before
    // and 540 now, the row holds 540 and "40".
    EXPECT_EQ(second["Qorval.MySQL.GlobalStatus.Questions"].second, std::to_string(now - questions));
    EXPECT_GT(now, questions);
    // max_connections did not change between the rounds, so round 2 has no row for it; readers
    // have to go back to an earlier round for its value.
    EXPECT_EQ(Metric(second, "Qorval.MySQL.GlobalVariable.max_connections"), "<none>");
    EXPECT_LT(second.size(), first.size() / 2);
    qxString value, diff;
    // The newest value has to be reachable through the configuration by the server's name as well,
    // and has to be the one of round 2.
    ASSERT_EQ(Cfg().GetLatestMetric("shared", "Qorval.MySQL.GlobalStatus.Questions", 0, value, diff), 1);
    EXPECT_EQ(value.GetText(), std::to_string(now));
}

// The collection thread decides on the quick repeat from the store's collections and its newest
// round; the collector reads both through the file it opens anyway, and they are the figures
// read from outside.
TEST_F(MySQLCollectorTest, OpeningTheStoreReadsItsCollectionsAndWhetherTheNewestWasConnected) {
    ConnectionDetails server;
    AddShared(server);
    struct Case {
        const char* rows;  // added to timestamp_master before the open
        int collections;
        // The rows add up over the cases, since the file stays: 0 collections, then 3, then 3 + 1
        // = 4. The connected flag follows the newest row alone, so the last case expects 0
        // although two of the older rows were connected.
        int connected;
    } cases[] = {{"", 0, 0}, {"(10, 0), (20, 1), (30, 1)", 3, 1}, {"(40, 0)", 4, 0}};
    for (const Case& c : cases) {
        // The first case inserts nothing and runs on a store without rounds. Its
        // CreateConfigTables also creates the table into which the later cases insert.
        if (*c.rows) {
            ASSERT_TRUE(collecttest::Exec(MysqlData(), std::string("INSERT INTO timestamp_master (server_timestamp, "
                                                                   "server_is_connected) VALUES ") + c.rows));
        }
        // A new collector per case, because the figures are read when the store is opened.
        // Populate is not called, so the rows inserted here are the whole content of
        // timestamp_master.
        PopulateMySQL collector(server);
        ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
        EXPECT_EQ(collector.GetStoredCollections(), c.collections) << c.rows;
        EXPECT_EQ(collector.GetLastRoundConnected(), c.connected) << c.rows;
        EXPECT_EQ(Cfg().GetNumberOfCollections(server.directoryPath.GetText()), c.collections) << c.rows;
        EXPECT_EQ(Cfg().GetServerIsConnected(server.directoryPath.GetText()), c.connected) << c.rows;
    }
}

// Makes two cycles fail at different points, first while a value is inserted and then at the END
// of the transaction. After each one the file and the last values in memory still have to be those
// of round 1, and the following good cycle has to continue from there.
TEST_F(MySQLCollectorTest, FailedCyclesAreRolledBackWithoutADownRow) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddShared(server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    const std::string path = MysqlData();
    const std::string questions = "Qorval.MySQL.GlobalStatus.Questions";
    const long long q1 = std::stoll(ValueAt(path, questions, 1));

    // A later step fails: a trigger of the test's own file refuses one value.
    ASSERT_TRUE(Exec(path, "CREATE TRIGGER block BEFORE INSERT ON snapshot_master WHEN NEW.metric_id = (SELECT "
                           "metric_id FROM metric_master WHERE metric_desc = 'Qorval.MySQL.GlobalStatus.Uptime') "
                           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    // Uptime counts whole seconds and unchanged values are not inserted. Without a wait of over a
    // second the value could be the same as before, the trigger would not fire and the cycle would
    // succeed.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(collector.Populate(), 0);
    // The row in timestamp_master belongs to the same transaction as the values, so the rollback
    // removes it too and no empty round is left behind.
    EXPECT_EQ(Value(path, "SELECT COUNT(*) FROM timestamp_master"), "1");
    // The server answered; it was the store that refused. The state therefore stays connected, and
    // no round marked as down is written.
    EXPECT_EQ(server.connectedState->load(), 1);
    EXPECT_TRUE(LogHas("Populate: The collection failed and its rows were rolled back")) << LogText();
    ASSERT_TRUE(Exec(path, "DROP TRIGGER block"));

    // END stays busy through its retries: the cycle fails and the last values stay.
    SnapshotMgr::SetBusyRetryPauseForTest(1);
    SnapshotMgr::SetEndBusyForTest(6);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(collector.Populate(), 0);
    SnapshotMgr::SetEndBusyForTest(0);
    SnapshotMgr::SetBusyRetryPauseForTest(0);
    qxString last;
    // The last value in memory must not run ahead of the file. Had the failed cycle left its own
    // figure here, the next difference would be computed against a value that no stored round
    // contains.
    collector.GetLastValue(questions.c_str(), last);
    EXPECT_EQ(std::stoll(last.GetText()), q1);
    // Read with the next check: one connected row and one row in total, so the failed cycles added
    // neither a normal round nor a down round.
    EXPECT_EQ(Value(path, "SELECT COUNT(*) FROM timestamp_master WHERE server_is_connected = 1"), "1");
    EXPECT_EQ(Value(path, "SELECT COUNT(*) FROM timestamp_master"), "1");

    // The next cycle stores what the failed ones lost, against the last committed values.
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    const long long id = LastTimestampId();
    auto rows = RowsOf(path, id);
    ASSERT_NE(Metric(rows, questions), "<none>");
    // The difference spans the failed cycles. With q1 = 100, an unsaved 130 in between and 160
    // now, the row has to hold "60" and not "30", so that the stored differences still add up to
    // the value.
    EXPECT_EQ(rows[questions].second, std::to_string(std::stoll(rows[questions].first) - q1));
    EXPECT_NE(Metric(rows, "Qorval.MySQL.GlobalStatus.Uptime"), "<none>");
}

// The file the start opened stays open for the first cycle and between cycles that succeed, its
// WAL bounded and its page cache SQLite's default; a failed cycle closes it and the next one
// opens it afresh. New metric ids are the ones the sequence table holds.
TEST_F(MySQLCollectorTest, FileStaysOpenBetweenGoodCyclesAndIsReopenedAfterAFailedOne) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddShared(server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    // The raw SQLite handle serves as the identity of the open file: the same pointer after a
    // cycle means that the collector did not close and reopen it.
    sqlite3* kept = collector.GetHandle().GetHandle();
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(collector.GetHandle().GetHandle(), kept);
    const std::string path = MysqlData();
    // SQLite removes the WAL file when the last connection to a database closes normally, so its
    // presence after the cycle fits a connection that is still open.
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    // These settings are asked on the kept handle itself, since they belong to a connection and
    // another one would report its own. A negative cache_size counts KiB instead of pages, so
    // -2000 is 2000 KiB. The 0LL widens the page count to long long, because the braced list needs
    // pairs of one type.
    for (const auto& pragma : {std::make_pair("PRAGMA journal_size_limit", qxSQLite::kKeptWalLimitBytes),
                              std::make_pair("PRAGMA wal_autocheckpoint", 0LL + qxSQLite::kKeptWalCheckpointPages),
                              std::make_pair("PRAGMA cache_size", -2000LL)}) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(kept, pragma.first, -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(stmt, 0), pragma.second) << pragma.first;
        sqlite3_finalize(stmt);
    }
    // The highest id equals the sequence, and below the number of names equals the highest id: the
    // ids run from 1 to N without a gap. Ids assigned apart from the sequence table would make the
    // two drift apart.
    EXPECT_EQ(Value(path, "SELECT MAX(metric_id) FROM metric_master"),
              Value(path, "SELECT seq FROM sqlite_sequence WHERE name = 'metric_master'"));
    EXPECT_EQ(Value(path, "SELECT COUNT(*) FROM metric_master"), Value(path, "SELECT MAX(metric_id) FROM metric_master"));

    // A metric the file has not seen yet gets the next id in a later cycle.
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(collector.GetHandle().GetHandle(), kept);
    const std::string before = Value(path, "SELECT seq FROM sqlite_sequence WHERE name = 'metric_master'");
    // The metric is inserted by hand into the file the collector still holds open, within a
    // transaction as in a cycle, and becomes visible to the test's own queries with kEnd.
    ASSERT_TRUE(collector.HandleTransaction(SnapshotMgr::kBegin));
    ASSERT_EQ(collector.InsertSnapshot("Qorval.MySQL.GlobalStatus.Test_only_metric", "1", 1), 1);
    ASSERT_TRUE(collector.HandleTransaction(SnapshotMgr::kEnd));
    // If the sequence stood at 700, the new name has to get 701.
    EXPECT_EQ(Value(path, "SELECT metric_id FROM metric_master WHERE metric_desc = 'Qorval.MySQL.GlobalStatus.Test_only_metric'"),
              std::to_string(std::stoll(before) + 1));

    // This trigger refuses whatever row comes first, so the cycle fails as soon as it stores a
    // value.
    ASSERT_TRUE(Exec(path, "CREATE TRIGGER block BEFORE INSERT ON snapshot_master BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(collector.Populate(), 0);
    EXPECT_EQ(collector.GetHandle().GetHandle(), nullptr);
    ASSERT_TRUE(Exec(path, "DROP TRIGGER block"));
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    // Only checked for being open, not compared with the earlier handle: a new connection may be
    // allocated at the address the closed one had.
    EXPECT_NE(collector.GetHandle().GetHandle(), nullptr);
}

// Replication monitoring is switched on for a server without replication connections. The columns
// still get a row, with the text "(n/a)", so a reader can tell "asked, but no replica" from "not
// asked".
TEST_F(MySQLCollectorTest, ServerThatIsNoReplicaStoresNotApplicable) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddShared(server, [](ConnectionDetails& r) { r.is_repl = 1; });
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    auto rows = RowsOf(MysqlData(), 1);
    for (const char* column : {"Connection_name", "Slave_IO_State", "Master_Host", "Seconds_Behind_Master", "Gtid_Slave_Pos"})
        EXPECT_EQ(Metric(rows, std::string("Qorval.MySQL.Slave.") + column), "(n/a)") << column;
    // With no error now and none before, the two change flags are stored as "No" instead of
    // "(n/a)".
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.Last_IO_Error_Changed"), "No");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.Last_Error_Changed"), "No");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.IsMultiSource"), "<none>");
}

TEST_F(MySQLCollectorTest, ReplicaWithASecondNamedConnectionStoresTheMultiSourceTexts) {
    QV_REQUIRE_REPLICA_PEER();
    ConnectionDetails server;
    AddShared(server, [](ConnectionDetails& r) { r.is_repl = 1; }, qvtest::PeerPort("MARIADB_REPLICA_PORT"),
              qvtest::Peer("MARIADB_REPLICA_USER"), qvtest::Peer("MARIADB_REPLICA_PASSWORD"));
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    auto rows = RowsOf(MysqlData(), 1);
    const std::string main = qvtest::Peer("MARIADB_REPLICA_CONNECTION");
    const std::string spare = qvtest::Peer("MARIADB_REPLICA_SPARE_CONNECTION");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.IsMultiSource"), "Yes");
    // The connections are joined by a carriage return and line feed, in the order in which the
    // server lists them.
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.All_Channel_Name"), main + "\r\n" + spare);
    // The spare connection's SQL thread is stopped and the main one's runs, so the list has to
    // name the first and leave out the second. A lag of NULL is written as that word behind the
    // name and "::".
    EXPECT_NE(Metric(rows, "Qorval.MySQL.Slave.All_Slave_SQL_Not_Running").find(spare), std::string::npos);
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.All_Slave_SQL_Not_Running").find(main), std::string::npos);
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.All_Seconds_Behind_Master").find(spare + ":: NULL") != std::string::npos,
              true);
    // Presence is all that is checked here, as the texts depend on the state of the peer. The
    // exact format is covered by the recorded results in a later test.
    for (const char* name : {"All_Slave_IO_Not_Running", "All_Last_IO_Error", "All_Last_Error", "All_Last_Errno",
                             "All_Slave_IO_State", "All_Slave_Not_Running", "All_Last_IO_Error_Changed",
                             "All_Last_Error_Changed"})
        EXPECT_NE(Metric(rows, std::string("Qorval.MySQL.Slave.") + name), "<none>") << name;
    // The per-connection columns are not stored for several connections.
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.Master_Host"), "<none>");
}

// A replica added with the replica switch named off (the user turned off what the connection
// test proposed) stays as the user left it: the first collection does not turn it on.
TEST_F(MySQLCollectorTest, FirstCollectionKeepsAReplicaChoiceTheUserNamed) {
    QV_REQUIRE_REPLICA_PEER();
    ConnectionDetails server;
    AddShared(server, nullptr, qvtest::PeerPort("MARIADB_REPLICA_PORT"), qvtest::Peer("MARIADB_REPLICA_USER"),
              qvtest::Peer("MARIADB_REPLICA_PASSWORD"));
    // is_repl is still 0 at this point; repl_stated marks that 0 as the user's choice rather than
    // a default. It is the one difference from the setup of the next test, where the same server
    // gets switched to a replica.
    server.repl_stated = 1;
    {
        PopulateMySQL collector(server);
        ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
        ASSERT_EQ(collector.Populate(), 1) << LogText();
        EXPECT_EQ(server.is_repl, 0);
    }
    EXPECT_FALSE(LogHas("it is monitored as a replica")) << LogText();
}

// A replica added without the replica switch: its first collection finds the named connections
// (the plain status shows only the default one, which it does not have), monitors it as a
// replica in the list and in connection.data with a log line, and stores the broken
// connection's error in that same first round. A later run keeps the switch as it is.
TEST_F(MySQLCollectorTest, FirstCollectionOfAReplicaMonitorsItAsOne) {
    QV_REQUIRE_REPLICA_PEER();
    ConnectionDetails server;
    AddShared(server, nullptr, qvtest::PeerPort("MARIADB_REPLICA_PORT"), qvtest::Peer("MARIADB_REPLICA_USER"),
              qvtest::Peer("MARIADB_REPLICA_PASSWORD"));
    ASSERT_EQ(server.is_repl, 0);
    {
        PopulateMySQL collector(server);
        ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
        ASSERT_EQ(collector.Populate(), 1) << LogText();
        // The change shows in the record passed to the constructor: the collector works on the
        // caller's ConnectionDetails, which therefore has to outlive it.
        EXPECT_EQ(server.is_repl, 1);
    }
    EXPECT_TRUE(LogHas("Server 'shared' reports 2 replication connection(s) at its first collection: it is monitored "
                       "as a replica"))
        << LogText();
    // The switch has to arrive in three places: the caller's record, the list held by the
    // configuration manager, and connection.data, from which it is read here directly.
    ConnectionDetails listed;
    ASSERT_EQ(g_ConfigMgr->GetConnectionDetails("shared", listed), 1);
    EXPECT_EQ(listed.is_repl, 1);
    EXPECT_EQ(Value(ServerDir("0001") + "/connection.data", "SELECT [value] FROM server_names WHERE [key] = 'is_repl'"), "1");

    auto rows = RowsOf(MysqlData(), 1);
    const std::string main = qvtest::Peer("MARIADB_REPLICA_CONNECTION");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.IsMultiSource"), "Yes");
    EXPECT_NE(Metric(rows, "Qorval.MySQL.Slave.All_Slave_IO_Not_Running").find(main), std::string::npos);
    EXPECT_NE(Metric(rows, "Qorval.MySQL.Slave.All_Last_IO_Error").find(main + ":: Got fatal error 1236"),
              std::string::npos)
        << Metric(rows, "Qorval.MySQL.Slave.All_Last_IO_Error");

    // The user switched it off again: the next run does not switch it back on.
    ConnectionDetails later;
    ASSERT_EQ(g_ConfigMgr->GetConnectionDetails("shared", later), 1);
    later.is_repl = 0;
    // This collector opens the file that already holds round 1, so its cycle is not a first
    // collection and the replica check does not apply, although repl_stated is not set by the
    // test.
    PopulateMySQL again(later);
    ASSERT_EQ(again.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(again.Populate(), 1) << LogText();
    EXPECT_EQ(later.is_repl, 0);
}

// The replication connections of a server: none on the main MariaDB, both named ones on the
// replica, -1 for an account that may not read the status.
TEST_F(MySQLCollectorTest, CountReplicaConnections) {
    QV_REQUIRE_REPLICA_PEER();
    // The fields are names of entries in the peer environment, looked up through PeerPort and Peer
    // below, not the port and account themselves.
    struct Case {
        const char* port;
        const char* user;
        const char* password;
        int expected;
    } cases[] = {
        {"MARIADB_PORT", "MARIADB_USER", "MARIADB_PASSWORD", 0},
        {"MARIADB_REPLICA_PORT", "MARIADB_REPLICA_USER", "MARIADB_REPLICA_PASSWORD", 2},
        {"MARIADB_PORT", "MARIADB_NOREPLCLIENT_USER", "MARIADB_NOREPLCLIENT_PASSWORD", -1},
    };
    for (const Case& c : cases) {
        qxMysqlParams params;
        params.SetHost("127.0.0.1");
        params.SetPort(qvtest::PeerPort(c.port));
        params.SetUser(qvtest::Peer(c.user).c_str());
        params.SetPassword(qvtest::Peer(c.password).c_str());
        qxMysql mysql(nullptr, "count", 0);
        ASSERT_EQ(mysql.Connect(params), 1) << c.user << ": " << mysql.GetErrorText();
        EXPECT_EQ(PopulateMySQL::CountReplicaConnections(mysql), c.expected) << c.user;
        // A refused statement leaves the server's error on the connection, so after a -1 the
        // caller can still read the reason there. A count of 0 means that the server answered and
        // has no connections.
        if (c.expected < 0) {
            EXPECT_NE(mysql.GetErrorNumber(), 0) << c.user;
        }
    }
}

// For an account that lacks a privilege, the explanation is stored as the value of each metric
// concerned, and the cycle still counts as a success. The names are checked one by one, so a
// metric added to such a group should be added here too.
TEST_F(MySQLCollectorTest, AccountsWithoutAPrivilegeGetTheMessageAndTheCycleSucceeds) {
    QV_REQUIRE_REPLICA_PEER();
    struct Case {
        const char* userKey;
        const char* passwordKey;
        std::vector<std::string> prefixes;
        std::vector<std::string> names;
        const char* message;
    };
    const std::vector<std::string> replicationNames = {
        "Slave_IO_State", "Slave_SQL_Running", "Seconds_Behind_Master", "Last_Errno", "Last_Error",
        "Slave_retried_transactions", "Slave_open_temp_tables", "Master_Host", "Master_Port", "Master_Log_File",
        "Master_User", "Read_Master_Log_Pos", "Exec_Master_Log_Pos", "Relay_Master_Log_File", "Relay_Log_File",
        "Relay_Log_Pos", "Last_IO_Errno", "Last_IO_Error"};
    // A case checks each of its prefixes with each of its names, so the second one expects the
    // replication names under both "Slave." and "Master.".
    const Case cases[] = {
        {"MARIADB_NOPROCESS_USER", "MARIADB_NOPROCESS_PASSWORD", {"Qorval.MySQL.InnodbStatus."},
         {"Deadlock_detected", "Latest_deadlock"},
         "MySQL user requires 'super/process' privilege and the InnoDB plugin must be enabled for displaying this data"},
        {"MARIADB_NOREPLCLIENT_USER", "MARIADB_NOREPLCLIENT_PASSWORD", {"Qorval.MySQL.Slave.", "Qorval.MySQL.Master."},
         replicationNames, "MySQL user requires 'replication client' privilege for displaying this data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userKey);
        ConnectionDetails server;
        std::error_code ec;
        // Both cases use the directory "0001". Without the removal the second would append to the
        // first one's file and its rows would not be round 1. The error_code form does not throw
        // when the directory is missing.
        std::filesystem::remove_all(ServerDir("0001"), ec);
        // Both options are on for both accounts, so the statement that needs the missing privilege
        // is really sent. The port 0 selects the shared MariaDB.
        AddShared(server, [](ConnectionDetails& r) {
            r.is_repl = 1;
            r.deadlockmonitor_status = 1;
        }, 0, qvtest::Peer(c.userKey), qvtest::Peer(c.passwordKey));
        PopulateMySQL collector(server);
        ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
        ASSERT_EQ(collector.Populate(), 1) << LogText();
        auto rows = RowsOf(MysqlData(), 1);
        for (const std::string& prefix : c.prefixes)
            for (const std::string& name : c.names) EXPECT_EQ(Metric(rows, prefix + name), c.message) << prefix + name;
        // Takes the entry out of the list again, so that the next case can add a server with the
        // same id and name.
        ASSERT_EQ(Cfg().RemoveConnection("shared"), 1);
    }
}

TEST_F(MySQLCollectorTest, PluginFiguresMatchTheServersOwnList) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddShared(server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    auto rows = RowsOf(MysqlData(), 1);
    // Sets make the comparison independent of the order in which the two queries return the
    // plugins.
    std::set<std::string> expected, stored;
    for (const auto& row : Sql("SELECT PLUGIN_NAME FROM information_schema.plugins WHERE PLUGIN_MATURITY <> 'Stable'"))
        expected.insert(row[0]);
    // The names are stored with a line feed after each; getline yields no empty entry for the last
    // one. When there are no such plugins the stored text is "None", hence the replacement below.
    std::istringstream list(Metric(rows, "Qorval.MySQL.Plugin.non_stable_plugins"));
    for (std::string line; std::getline(list, line);) stored.insert(line);
    if (expected.empty()) expected.insert("None");
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Plugin.SERVER_AUDIT"), "ACTIVE");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Plugin.audit_load_option"), "no");  // loaded with plugin_load_add
}

// Results of servers Debian does not ship, replayed as SELECTs with the same columns.
TEST_F(MySQLCollectorTest, RecordedResultsOfOtherServersAreStoredUnderTheUsualNames) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddShared(server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    qxMysql& connection = collector.GetConnection();
    // The collector is connected to MariaDB but is told that it talks to MySQL 8.4.0 (8 * 10000 +
    // 4 * 100 + 0 = 80400), so that the replayed results are treated as those of that server.
    connection.SetServerInfoForTest(80400, "8.4.0", "MySQL");
    qxString file(MysqlData().c_str());
    // From here to kEnd the test takes the steps of a cycle itself: open the file, begin, add the
    // timestamp row, store the results, end. The timestamp comes before the values, which are
    // stored under its id.
    ASSERT_TRUE(collector.OpenSnapshotDB(file));
    ASSERT_TRUE(collector.HandleTransaction(SnapshotMgr::kBegin));
    // The three figures fit together: 1699990000 + 10000 = 1700000000.
    qxString stamp("1700000000"), start("1699990000"), up("10000");
    ASSERT_TRUE(collector.AddTimestamp(stamp, &start, &up));
    // StoreMetrics gets no result as an argument; it reads the one stored on the collector's own
    // connection, which is why the replay goes through GetConnection(). The result is freed
    // afterwards so that the next statement can run. A failed ASSERT leaves this lambda, not the
    // test.
    auto replay = [&](const char* select, int kind) {
        ASSERT_TRUE(connection.Query(select)) << connection.GetErrorText();
        ASSERT_NE(connection.StoreResult(), nullptr);
        EXPECT_EQ(collector.StoreMetrics(kind), 1) << select;
        connection.FreeResult();
    };
    // MySQL 8.4 names these columns with Replica and Source. The expected names below use Slave
    // and Master, so history and readers see one name for a figure whichever server it came from.
    replay("SELECT 'Waiting for source to send event' AS Replica_IO_State, '10.0.0.1' AS Source_Host, "
           "3306 AS Source_Port, 'Yes' AS Replica_IO_Running, 'Yes' AS Replica_SQL_Running, "
           "NULL AS Seconds_Behind_Source, '' AS Last_IO_Error, 'binlog.000007' AS Relay_Source_Log_File",
           PopulateMySQL::kReplicaStatus);
    replay("SELECT 'binlog.000007' AS File, 157 AS Position, '' AS Binlog_Do_DB, '' AS Binlog_Ignore_DB, "
           "'3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5' AS Executed_Gtid_Set",
           PopulateMySQL::kBinaryLogStatus);
    replay("SELECT 'InnoDB' AS PLUGIN_NAME, 'ACTIVE' AS PLUGIN_STATUS, 'ON' AS LOAD_OPTION, 'Stable' AS "
           "PLUGIN_MATURITY",
           PopulateMySQL::kPlugins);
    ASSERT_TRUE(collector.HandleTransaction(SnapshotMgr::kEnd));
    collector.CloseSnapshotDB();
    auto rows = RowsOf(MysqlData(), 1);
    const std::map<std::string, std::string> expected = {
        {"Qorval.MySQL.Slave.Slave_IO_State", "Waiting for source to send event"},
        {"Qorval.MySQL.Slave.Master_Host", "10.0.0.1"},
        {"Qorval.MySQL.Slave.Master_Port", "3306"},
        {"Qorval.MySQL.Slave.Slave_IO_Running", "Yes"},
        {"Qorval.MySQL.Slave.Slave_SQL_Running", "Yes"},
        {"Qorval.MySQL.Slave.Seconds_Behind_Master", "NULL"},
        {"Qorval.MySQL.Slave.Relay_Master_Log_File", "binlog.000007"},
        {"Qorval.MySQL.Slave.Last_IO_Error", ""},
        {"Qorval.MySQL.Slave.Last_IO_Error_Changed", "No"},  // empty, as the missing earlier value
        {"Qorval.MySQL.Slave.IsMultiSource", "No"},
        {"Qorval.MySQL.Master.File", "binlog.000007"},
        {"Qorval.MySQL.Master.Position", "157"},
        {"Qorval.MySQL.Master.Executed_Gtid_Set", "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5"},
        {"Qorval.MySQL.Plugin.InnoDB", "ACTIVE"},
        {"Qorval.MySQL.Plugin.non_stable_plugins", "None"},
        {"Qorval.MySQL.Plugin.failed_plugins", "None"},
    };
    for (const auto& e : expected) EXPECT_EQ(Metric(rows, e.first), e.second) << e.first;

    // Two connections of one replica, one without a name.
    ASSERT_TRUE(collector.OpenSnapshotDB(file));
    ASSERT_TRUE(collector.HandleTransaction(SnapshotMgr::kBegin));
    // The second round lies 60 seconds after the first with the same start time: 1699990000 +
    // 10060 = 1700000060.
    qxString stamp2("1700000060"), up2("10060");
    ASSERT_TRUE(collector.AddTimestamp(stamp2, &start, &up2));
    // Connection "a" has a running IO thread, a stopped SQL thread and error 1062. The one named
    // by a blank is still connecting and has an IO error. Between them they cover both outcomes of
    // each list below.
    replay("SELECT 'a' AS Connection_name, 'Yes' AS Replica_IO_Running, 'No' AS Replica_SQL_Running, "
           "NULL AS Seconds_Behind_Source, '' AS Last_IO_Error, 'boom' AS Last_Error, '1062' AS Last_Errno, "
           "'Waiting' AS Replica_IO_State UNION ALL SELECT ' ', 'Connecting', 'Yes', 5, 'io failed', '', '0', "
           "'Connecting'",
           PopulateMySQL::kReplicaStatus);
    replay("SELECT 'x' AS PLUGIN_NAME, 'DISABLED' AS PLUGIN_STATUS, 'ON' AS LOAD_OPTION, 'Gamma' AS PLUGIN_MATURITY",
           PopulateMySQL::kPlugins);
    ASSERT_TRUE(collector.HandleTransaction(SnapshotMgr::kEnd));
    collector.CloseSnapshotDB();
    rows = RowsOf(MysqlData(), 2);
    // Entries without content are left out: "a" has no IO error, the blank one has errno 0.
    // "Connecting" counts as not running, and a blank name becomes "[default connection]".
    // All_Slave_Not_Running does not name "a", whose IO thread runs. The change flags are "Yes"
    // because round 1 held no error texts.
    const std::map<std::string, std::string> multi = {
        {"All_Channel_Name", "a\r\n[default connection]"},
        {"All_Slave_IO_Not_Running", "[default connection]"},
        {"All_Slave_SQL_Not_Running", "a"},
        {"All_Seconds_Behind_Master", "a:: NULL\r\n[default connection]:: 5"},
        {"All_Last_IO_Error", "[default connection]:: io failed"},
        {"All_Last_Error", "a:: boom"},
        {"All_Last_Errno", "a:: 1062"},
        {"All_Slave_IO_State", "a:: Waiting\r\n[default connection]:: Connecting"},
        {"All_Slave_Not_Running", "[default connection]"},
        {"All_Last_IO_Error_Changed", "Yes"},
        {"All_Last_Error_Changed", "Yes"},
        {"IsMultiSource", "Yes"},
    };
    for (const auto& e : multi) EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave." + e.first), e.second) << e.first;
    // The plugin appears in both lists for separate reasons: its maturity is Gamma, not Stable,
    // and its status is DISABLED, not ACTIVE.
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Plugin.non_stable_plugins"), "x\n");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Plugin.failed_plugins"), "x\n");
}

// Checks the choice of statement without a server. The versions sit on both sides of a switch,
// such as 100500 and 100501 (MariaDB 10.5.0 and 10.5.1) for the replica status, 100501 and 100502
// for the binary log, and 40101 and 40102 for InnoDB. Replication kind 2 selects the form that
// lists the named connections.
TEST(MySQLCollectorStatements, TextFollowsTheServerKindAndVersion) {
    struct Case {
        int kind;
        int replicationKind;
        int mariadb;
        long version;
        const char* text;
    };
    const Case cases[] = {
        {PopulateMySQL::kReplicaStatus, 2, 1, 101119, "SHOW ALL REPLICAS STATUS"},
        {PopulateMySQL::kReplicaStatus, 2, 1, 100500, "SHOW ALL SLAVES STATUS"},
        {PopulateMySQL::kReplicaStatus, 1, 1, 100501, "SHOW REPLICA STATUS"},
        {PopulateMySQL::kReplicaStatus, 1, 0, 80400, "SHOW REPLICA STATUS"},
        {PopulateMySQL::kReplicaStatus, 1, 0, 80036, "SHOW SLAVE STATUS"},
        {PopulateMySQL::kBinaryLogStatus, 1, 0, 80400, "SHOW BINARY LOG STATUS"},
        {PopulateMySQL::kBinaryLogStatus, 2, 1, 100502, "SHOW BINLOG STATUS"},
        {PopulateMySQL::kBinaryLogStatus, 2, 1, 100501, "SHOW MASTER STATUS"},
        {PopulateMySQL::kBinaryLogStatus, 1, 0, 80036, "SHOW MASTER STATUS"},
        {PopulateMySQL::kInnodbStatus, 1, 0, 40102, "SHOW ENGINE INNODB STATUS"},
        {PopulateMySQL::kInnodbStatus, 1, 0, 40101, "SHOW INNODB STATUS"},
        {PopulateMySQL::kStatus, 1, 0, 50700, "SHOW /*!50002 GLOBAL*/ STATUS"},
        {PopulateMySQL::kVariables, 1, 0, 50700, "SHOW /*!50002 GLOBAL*/ VARIABLES"},
        {PopulateMySQL::kPlugins, 1, 0, 50700, "SELECT * from information_schema.plugins"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(PopulateMySQL::StatementText(c.kind, c.replicationKind, c.mariadb, c.version), c.text)
            << c.kind << " " << c.version;
    // Kinds without a statement of their own give a null pointer, so callers have to test the
    // result before sending it.
    EXPECT_EQ(PopulateMySQL::StatementText(PopulateMySQL::kText, 1, 0, 50700), nullptr);
    EXPECT_EQ(PopulateMySQL::StatementText(5, 1, 0, 50700), nullptr);
}

TEST(MySQLCollectorDeadlocks, TimesOfBothFormsGiveTheSameFields) {
    // Year, month, day, hour, minute, second. The year counts from 1900 as in struct tm (2019 is
    // 119), but the month starts at 1, so February is 2 and not 1.
    const std::vector<int> expected = {119, 2, 3, 10, 24, 59};
    struct Case {
        const char* text;
        int newForm;
        std::vector<int> fields;
    };
    const Case cases[] = {
        {"190203 10:24:59", 0, expected},
        {"2019-02-03 10:24:59", 1, expected},
        {"991231 23:59:58", 0, {99, 12, 31, 23, 59, 58}},    // two-digit years from 70 on are 19xx
        {"690101 0:00:01", 0, {169, 1, 1, 0, 0, 1}},         // below 70: 20xx
        {"2041-06-30 01:02:03", 1, {141, 6, 30, 1, 2, 3}},   // no 2038 limit
    };
    for (const Case& c : cases) {
        // The parser writes six fields, so the array must have room for them.
        int fields[6];
        PopulateMySQL::ParseDeadlockTimeFields(qxString(c.text), fields, c.newForm);
        EXPECT_EQ(std::vector<int>(fields, fields + 6), c.fields) << c.text;
    }
    // The server's wall clock as it printed it, then its zone; this machine's zone (here one
    // whose clocks skip 2019-03-31 02:30) changes nothing.
    const int64_t utc = 0, kolkata = 19800, stJohns = -12600;
    const struct {
        const char* text;
        int newForm;
        const int64_t* offset;
        const char* formatted;
    } formats[] = {
        {"2019-02-03 10:24:59", 1, &utc, "Sun Feb 03 2019 10:24:59 UTC"},
        {"2019-02-03 10:24:59", 1, &kolkata, "Sun Feb 03 2019 10:24:59 UTC+05:30"},
        {"410630 01:02:03", 0, &stJohns, "Sun Jun 30 2041 01:02:03 UTC-03:30"},
        {"2019-03-31 02:30:00", 1, &utc, "Sun Mar 31 2019 02:30:00 UTC"},
        {"2019-02-03 10:24:59", 1, nullptr, "Sun Feb 03 2019 10:24:59 (the server's zone)"},
    };
    for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Kolkata"}) {
        // tzset makes the C library take over the changed variable. A conversion through local
        // time would move 02:30 under Europe/Berlin, where that hour does not exist on the day,
        // and the comparison would fail.
        setenv("TZ", zone, 1);
        tzset();
        for (const auto& c : formats) {
            qxString out;
            ASSERT_EQ(PopulateMySQL::FormatDeadlockTime(qxString(c.text), out, c.newForm, c.offset), 1) << c.text;
            EXPECT_STREQ(out.GetText(), c.formatted) << zone;
        }
    }
    // TZ belongs to the whole process, so the last zone of the loop must not stay in force for the
    // tests that run after this one.
    setenv("TZ", "UTC", 1);
    tzset();
}

// Follows a recorded status text through the three steps in their order: cut out the deadlock
// section, read its time, then turn its transaction blocks into an HTML report. The parsing needs
// no connection, so the server record has just a name.
TEST(MySQLCollectorDeadlocks, ReportHoldsTheTransactionBlocksAndTheRollbackLine) {
    ConnectionDetails server;
    server.name.SetAs("recorded");
    PopulateMySQL collector(server);
    const std::string longQuery(3000, 'q');
    // The text holds two times one second apart: 20:13:40 is when the monitor printed, 20:13:39 is
    // the deadlock. The second has to be found, without the thread handle that follows it.
    const std::string status =
        "=====================================\n2026-12-12 20:13:40 0x7f INNODB MONITOR OUTPUT\n"
        "------------------------\nLATEST DETECTED DEADLOCK\n------------------------\n"
        "2026-12-12 20:13:39 0x7f0a2c1f1640\n"
        "*** (1) TRANSACTION:\nTRANSACTION 28, ACTIVE 1 sec starting index read\nUPDATE t SET v = v + 1 WHERE id = 2 "
        "AND note <> '<b>'\n"
        "*** (1) WAITING FOR THIS LOCK TO BE GRANTED:\nRECORD LOCKS space id 5 page no 3\n"
        "*** (2) TRANSACTION:\nTRANSACTION 29, ACTIVE 1 sec\n" + longQuery + "\n"
        "*** WE ROLL BACK TRANSACTION (2)\n------------\nTRANSACTIONS\n------------\nTrx id counter 31\n";
    qxString section;
    ASSERT_EQ(collector.ExtractDeadlockSection(qxString(status.c_str()), section), 1);
    // rfind with position 0 tests whether the text starts with the pattern. The section begins at
    // the line feed before the dashes above the title.
    EXPECT_EQ(std::string(section.GetText()).rfind("\n------------------------\nLATEST DETECTED DEADLOCK", 0), 0u);
    qxString time;
    int newForm = 0;
    ASSERT_EQ(collector.ParseDeadlockTime(section, time, newForm), 1);
    EXPECT_STREQ(time.GetText(), "2026-12-12 20:13:39");
    EXPECT_EQ(newForm, 1);
    qxString report;
    ASSERT_EQ(collector.AppendDeadlockTransactions(section, report), 1);
    const std::string text = report.GetText();
    // Line feeds are replaced by <br>, so the whole report is a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.rfind("*** (1) TRANSACTION:<br>TRANSACTION 28, ACTIVE 1 sec starting index read<br>", 0), 0u) << text;
    EXPECT_NE(text.find("note &lt;&gt; '&lt;b&gt;'"), std::string::npos);  // the server's text is escaped
    EXPECT_NE(text.find("*** (1) WAITING FOR THIS LOCK TO BE GRANTED:<br>"), std::string::npos);
    const size_t second = text.find("*** (2) TRANSACTION:<br>");
    ASSERT_NE(second, std::string::npos);
    const size_t rollback = text.find("<br>*** WE ROLL BACK TRANSACTION (2)<br>");
    ASSERT_NE(rollback, std::string::npos);
    // The distance runs from the header of block 2 to the break before the rollback line, so the
    // 2048 characters include the header. The 3000 characters of the query are cut to fit, and the
    // rollback line is still added after the cut.
    EXPECT_EQ(rollback - second, 2048u);  // a block over 2048 characters is cut
    qxString none;
    // A status without a deadlock is reported by the return value 0, which callers have to check
    // before using the section.
    EXPECT_EQ(collector.ExtractDeadlockSection(qxString("no deadlock here\n-----\n"), none), 0);
}

TEST_F(MySQLCollectorTest, ProfilerSamplesIntoTheCallersDatabase) {
    QV_REQUIRE_PEER("mariadb");
    qxSQLiteDB database;
    // An in-memory database is reached through its own connection and has no path another one
    // could open, so the collector is given this handle with AttachDatabase instead of opening a
    // file.
    ASSERT_EQ(OpenSQLiteDB(":memory:", database, g_MainLog, 0, nullptr, "rt"), 1);
    qxSQLite handle(database, "rt");
    // The tables have to exist before the first sample; nothing else in this test creates them.
    ASSERT_EQ(ConfigMgr::CreateSnapshotTables(handle, 0), 1);
    ConnectionDetails server;
    server.name.SetAs("rt");
    PopulateMySQL collector(server);
    collector.AttachDatabase(database, 1);

    qxMysqlParams params;
    params.SetHost("127.0.0.1");
    params.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    params.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    params.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    qxMysql mysql(nullptr, "rt", 0);
    ASSERT_EQ(mysql.Connect(params), 1);
    // Returns -1 when the statement cannot be prepared or gives no row, which matches none of the
    // expected counts. Finalize runs in either case, so that the handle can take the next
    // statement.
    auto count = [&handle](const char* sql) {
        int n = -1;
        if (handle.Prepare(nullptr, sql) && handle.Step(nullptr, 1) && handle.GetLastResult() == SQLITE_ROW)
            n = handle.GetInt(nullptr, 0);
        handle.Finalize();
        return n;
    };
    for (int sample = 0; sample < 2; ++sample) {
        ASSERT_TRUE(mysql.Query("SHOW GLOBAL STATUS"));
        MYSQL_RES* status = mysql.StoreResult();
        ASSERT_NE(status, nullptr);
        // The collector has no connection of its own here: the caller runs the query and passes
        // the result in.
        EXPECT_EQ(collector.CollectStatusWithConnection(status, 0), 1);
        // The result still belongs to the caller's connection after the call and is freed there.
        // If the collector freed it, the FreeResult below would release it a second time.
        EXPECT_EQ(mysql.GetResult(), status);  // handed back
        mysql.FreeResult();
        if (sample == 0) {
            // The first sample after the attach only fills the last values.
            EXPECT_EQ(count("SELECT COUNT(*) FROM timestamp_master"), 0);
            // Nothing has been written yet, but the values are remembered, and the second sample
            // takes its differences from them.
            EXPECT_GT(collector.GetLastValueCount(), 300);
        }
    }
    // Two samples give one round. Its start time is 0, as the caller passed nothing but the status
    // rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM timestamp_master WHERE server_start_time = 0"), 1);
    // The one stored round holds several hundred values, far more than the counters that move
    // between two samples taken back to back, so unchanged values are included.
    EXPECT_GT(count("SELECT COUNT(*) FROM snapshot_master"), 300);
}

}  // namespace
