// The MySQL collector against MariaDB servers of the tests' own (tests/collect/throwaway_mariadb.h)
// for everything that restarts, stops or changes a server: restart notices, down rows and the
// reconnect, configuration changes, InnoDB deadlocks, the security figures of risky accounts,
// a permanently loaded audit plugin, and a replica with a single named connection.
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mysql.h>

#include "collect/populatemysql.h"
#include "registry/channeldetails.h"
#include "service/configmgr.h"
#include "tests/collect/collect_fixture.h"
#include "tests/collect/throwaway_mariadb.h"
#include "tests/common/testenv.h"

namespace {

using collecttest::Query;
using collecttest::RowsOf;
using collecttest::ThrowawayMariaDB;
using collecttest::Value;
using namespace std::chrono_literals;

std::string Metric(const std::map<std::string, std::pair<std::string, std::string>>& rows, const std::string& name) {
    auto it = rows.find(name);
    return it == rows.end() ? "<none>" : it->second.first;
}

class OwnServerTest : public collecttest::CollectorFixture {
protected:
    void StartServer(const std::vector<std::string>& options = {}) {
        const std::string problem = m_server.Start(options);
        ASSERT_EQ(problem, "");
    }
    void AddOwn(ConnectionDetails& out, const std::function<void(ConnectionDetails&)>& more = nullptr) {
        AddServer("0001", "own", [&](ConnectionDetails& r) {
            Direct(r, m_server.Port(), ThrowawayMariaDB::kUser, ThrowawayMariaDB::kPassword);
            if (more) more(r);
        }, out);
    }
    long long Uptime() {
        std::string out;
        m_server.Sql("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME'", &out);
        return out.empty() ? 0 : std::stoll(out);
    }
    void WaitForUptime(long long seconds) {
        for (int i = 0; i < 200 && Uptime() < seconds; ++i) std::this_thread::sleep_for(100ms);
    }
    long long LastId() { return std::stoll(Value(MysqlData(), "SELECT MAX(timestamp_id) FROM timestamp_master")); }
    // How often the server's general log holds text.
    size_t GeneralLogCount(const char* text) {
        const std::string general = collecttest::ReadText(m_server.GeneralLog());
        size_t count = 0;
        for (size_t at = general.find(text); at != std::string::npos; at = general.find(text, at + 1)) ++count;
        return count;
    }

    ThrowawayMariaDB m_server;
};

TEST_F(OwnServerTest, RestartIsNoticedAndAStoppedServerGetsADownRowUntilItIsBack) {
    QV_REQUIRE_PEER("smtp");
    StartServer();
    SmtpDetails smtp;
    smtp.host.SetAs("127.0.0.1");
    smtp.port = qvtest::PeerPort("SMTP_PORT");
    smtp.from_email.SetAs("qorval@example.test");
    smtp.encryption.SetAs("notls");
    smtp.is_email_notification = 1;
    ASSERT_EQ(1, g_ConfigMgr->SetSmtpDetails(smtp));
    const std::string rcpt = qvtest::UniqueName("restart") + "@example.test";
    ConnectionDetails server;
    AddOwn(server, [&](ConnectionDetails& r) {
        r.notify_server_restart = 1;
        r.is_sendmail = 1;
        r.to_email.SetAs(rcpt.c_str());
    });
    WaitForUptime(8);  // the next start must come more than 3 s after this one
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    const std::string path = MysqlData();
    const size_t firstCount = RowsOf(path, 1).size();

    ASSERT_EQ(m_server.Restart(), "");
    ASSERT_EQ(collector.Populate(), 1) << LogText();  // reconnects after the lost connection
    auto restarted = RowsOf(path, 2);
    EXPECT_GE(restarted.size(), firstCount - 5);
    for (const auto& row : restarted) EXPECT_EQ(row.second.second, "0") << row.first;
    auto stamp = Query(path, "SELECT server_uptime, server_uptime_diff FROM timestamp_master WHERE timestamp_id = 2");
    ASSERT_EQ(stamp.size(), 1u);
    // An uptime below the last one is a restart: the whole uptime is the difference. On a slow
    // machine the new server can be up longer than the old one was; then it is the plain step.
    const long long before = std::stoll(Value(path, "SELECT server_uptime FROM timestamp_master WHERE timestamp_id = 1"));
    const long long after = std::stoll(stamp[0][0]);
    EXPECT_EQ(std::stoll(stamp[0][1]), after < before ? after : after - before) << before << " then " << after;
    // One restart notice, by mail (the collector's thread sends it before Populate returns).
    const std::vector<std::string> mails = qvtest::SinkMailsTo(rcpt);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("MySQL server restarted on "), std::string::npos) << mails[0];

    m_server.Stop();
    EXPECT_EQ(collector.Populate(), 0);
    EXPECT_EQ(Query(path, "SELECT server_start_time, server_uptime, server_uptime_diff, server_is_connected FROM "
                          "timestamp_master WHERE timestamp_id = 3"),
              (collecttest::Rows{{"<NULL>", "<NULL>", "<NULL>", "0"}}));
    EXPECT_TRUE(RowsOf(path, 3).empty());
    EXPECT_EQ(server.connectedState->load(), 0);
    EXPECT_EQ(Value(path, "SELECT COUNT(*) FROM timestamp_master"), "3");

    ASSERT_EQ(m_server.Restart(), "");
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(Value(path, "SELECT server_is_connected FROM timestamp_master WHERE timestamp_id = 4"), "1");
    EXPECT_EQ(server.connectedState->load(), 1);
    EXPECT_GE(RowsOf(path, 4).size(), firstCount - 5);
}

TEST_F(OwnServerTest, ChangedVariablesAreReportedButGtidPositionsAreOnlyStored) {
    StartServer({"--log-bin=" + std::string("binlog"), "--server-id=1"});
    ConnectionDetails server;
    AddOwn(server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    const std::string before = Value(MysqlData(), "SELECT s.metric_now FROM snapshot_master s JOIN metric_master m "
                                                  "USING (metric_id) WHERE m.metric_desc = "
                                                  "'Qorval.MySQL.GlobalVariable.max_connections'");
    ASSERT_TRUE(m_server.Sql("SET GLOBAL max_connections = 77; CREATE DATABASE gtid_move;"));
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    const qxDictionary* changes = collector.GetConfigChanges();
    ASSERT_NE(changes, nullptr);
    const ConfigChange* change = static_cast<const ConfigChange*>(changes->Find("max_connections"));
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->previous.GetText(), before);
    EXPECT_STREQ(change->current.GetText(), "77");
    for (const char* unreported : {"gtid_binlog_pos", "gtid_binlog_state", "gtid_current_pos", "timestamp"})
        EXPECT_EQ(changes->Find(unreported), nullptr) << unreported;
    auto rows = RowsOf(MysqlData(), 2);
    EXPECT_NE(Metric(rows, "Qorval.MySQL.GlobalVariable.gtid_binlog_pos"), "<none>");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.GlobalVariable.max_connections"), "77");
}

TEST_F(OwnServerTest, DeadlockIsReportedOnceWithItsTransactions) {
    // The server runs in another zone than this process (UTC): the report names the server's.
    ASSERT_EQ(m_server.Start({}, {"TZ=Asia/Kolkata"}), "");
    ASSERT_TRUE(m_server.Sql("CREATE DATABASE dl; CREATE TABLE dl.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB; "
                             "INSERT INTO dl.t VALUES (1, 0), (2, 0);"));
    ConnectionDetails server;
    AddOwn(server, [](ConnectionDetails& r) { r.deadlockmonitor_status = 1; });
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    const std::string path = MysqlData();
    auto first = RowsOf(path, 1);
    EXPECT_EQ(Metric(first, "Qorval.MySQL.InnodbStatus.Deadlock_detected"), "No");
    EXPECT_EQ(Metric(first, "Qorval.MySQL.InnodbStatus.Latest_deadlock"), "");

    // Two sessions lock the two rows in opposite orders.
    qxMysqlParams params;
    params.SetHost("127.0.0.1");
    params.SetPort(m_server.Port());
    params.SetUser(ThrowawayMariaDB::kUser);
    params.SetPassword(ThrowawayMariaDB::kPassword);
    qxMysql a(nullptr, "a", 0), b(nullptr, "b", 0);
    ASSERT_EQ(a.Connect(params), 1);
    ASSERT_EQ(b.Connect(params), 1);
    ASSERT_TRUE(a.Query("BEGIN") && a.Query("UPDATE dl.t SET v = v + 1 WHERE id = 1"));
    ASSERT_TRUE(b.Query("BEGIN") && b.Query("UPDATE dl.t SET v = v + 1 WHERE id = 2"));
    std::thread waiting([&a] { a.Query("UPDATE dl.t SET v = v + 1 WHERE id = 2"); });
    for (int i = 0; i < 100 && m_server.Value("SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_state = "
                                               "'LOCK WAIT'") != "1";
         ++i)
        std::this_thread::sleep_for(50ms);
    b.Query("UPDATE dl.t SET v = v + 1 WHERE id = 1");
    waiting.join();
    a.Query("ROLLBACK");
    b.Query("ROLLBACK");

    // The time as the server printed it.
    ASSERT_TRUE(a.Query("SHOW ENGINE INNODB STATUS"));
    ASSERT_NE(a.StoreResult(), nullptr);
    ASSERT_TRUE(a.FetchRow());
    const std::string status = a.GetValue(a.GetColumnIndex("Status"));
    a.FreeResult();
    std::smatch printed;
    ASSERT_TRUE(std::regex_search(status, printed,
                                  std::regex("LATEST DETECTED DEADLOCK\\n-+\\n(\\d{4}-\\d\\d-\\d\\d\\s+\\d+:\\d+:\\d+)")));

    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    auto second = RowsOf(path, 2);
    EXPECT_EQ(Metric(second, "Qorval.MySQL.InnodbStatus.Deadlock_detected"), "Yes");
    EXPECT_EQ(Metric(second, "Qorval.MySQL.InnodbStatus.Last_detected_time"), printed[1].str());
    const std::string report = Metric(second, "Qorval.MySQL.InnodbStatus.Latest_deadlock");
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(report, shown,
                                  std::regex("^[A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d{4} (\\d\\d:\\d\\d:\\d\\d) UTC\\+05:30<br>")))
        << report;
    EXPECT_EQ(printed[1].str().substr(printed[1].str().size() - 8), shown[1].str()) << "the server's wall clock";
    EXPECT_NE(report.find("*** (1) TRANSACTION:<br>"), std::string::npos) << report;
    EXPECT_NE(report.find("*** (2) TRANSACTION:<br>"), std::string::npos) << report;
    EXPECT_NE(report.find("*** WE ROLL BACK TRANSACTION ("), std::string::npos) << report;
    EXPECT_EQ(report.find('\n'), std::string::npos);

    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    auto third = RowsOf(path, 3);
    EXPECT_EQ(Metric(third, "Qorval.MySQL.InnodbStatus.Deadlock_detected"), "No");
    EXPECT_EQ(Metric(third, "Qorval.MySQL.InnodbStatus.Last_detected_time"), "<none>");
    EXPECT_EQ(Metric(third, "Qorval.MySQL.InnodbStatus.Latest_deadlock"), "<none>");
}

TEST_F(OwnServerTest, RiskyAccountsAndAPermanentAuditPluginAreReportedWithoutReadingPasswords) {
    StartServer({"--plugin-load-add=server_audit", "--server-audit=FORCE_PLUS_PERMANENT"});
    ASSERT_TRUE(m_server.Sql("CREATE USER ''@'localhost'; CREATE USER 'root'@'%';"));
    ConnectionDetails server;
    AddOwn(server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    auto rows = RowsOf(MysqlData(), 1);
    const std::map<std::string, std::string> expected = {
        {"Anonymous_accounts_count", "1"},
        {"Root_accounts_count", "1"},
        {"Is_root_without_password", "1"},
        {"Is_root_remote_login_enabled", "1"},
        {"Is_mysql_db_accessible", "Yes"},
        {"Is_test_db_exists", "No"},
    };
    for (const auto& e : expected) EXPECT_EQ(Metric(rows, "Qorval.MySQL.Security." + e.first), e.second) << e.first;
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Security.Accounts_with_broad_host_specifier"), "root@%");
    const std::string without = Metric(rows, "Qorval.MySQL.Security.Accounts_without_password");
    EXPECT_NE(without.find("root@%"), std::string::npos) << without;
    EXPECT_NE(without.find("@localhost"), std::string::npos) << without;  // the anonymous account
    EXPECT_EQ(without.find(ThrowawayMariaDB::kUser), std::string::npos) << without;
    EXPECT_NE(Metric(rows, "Qorval.MySQL.Security.Super_account_count"), "0");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Plugin.audit_load_option"), "yes");

    // The account table was read without its password columns.
    const std::string general = collecttest::ReadText(m_server.GeneralLog());
    const std::regex statement("Query\\t(SELECT[^\\n]*FROM mysql\\.user)\\n");
    int reads = 0;
    for (std::sregex_iterator it(general.begin(), general.end(), statement), end; it != end; ++it) {
        const std::string sql = (*it)[1].str();
        ++reads;
        EXPECT_EQ(sql.find("SELECT *"), std::string::npos) << sql;
        const std::string bare = std::regex_replace(sql, std::regex("IFNULL\\(`(Password|authentication_string)`"), "");
        EXPECT_EQ(bare.find("Password`"), std::string::npos) << sql;
        EXPECT_EQ(bare.find("authentication_string`"), std::string::npos) << sql;
    }
    EXPECT_EQ(reads, 1);
}

// The account checks read mysql.user's columns once per connection; a column gone since (an
// upgrade under the running server) makes the next round read them again, not give up.
TEST_F(OwnServerTest, TheAccountTablesColumnsAreReadOnceAndAgainWhenOneIsGone) {
    StartServer();
    ConnectionDetails server;
    AddOwn(server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    auto columnReads = [&] { return GeneralLogCount("SHOW COLUMNS FROM mysql.user"); };
    for (int round = 1; round <= 2; ++round) {
        std::this_thread::sleep_for(1100ms);
        ASSERT_EQ(collector.Populate(), 1) << LogText();
    }
    EXPECT_EQ(columnReads(), 1u);
    EXPECT_EQ(Metric(RowsOf(MysqlData(), 1), "Qorval.MySQL.Security.Is_mysql_db_accessible"), "Yes");
    EXPECT_NE(Metric(RowsOf(MysqlData(), 1), "Qorval.MySQL.Security.Super_account_count"), "0");

    // The account table loses every column but the account's name and host.
    ASSERT_TRUE(m_server.Sql("CREATE TABLE mysql.user_narrow AS SELECT User, Host FROM mysql.user; "
                             "DROP VIEW mysql.user; CREATE VIEW mysql.user AS SELECT * FROM mysql.user_narrow"));
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(columnReads(), 2u);
    auto third = RowsOf(MysqlData(), 3);
    EXPECT_EQ(Metric(third, "Qorval.MySQL.Security.Is_mysql_db_accessible"), "<none>") << "unchanged: still Yes";
    EXPECT_EQ(Metric(third, "Qorval.MySQL.Security.Super_account_count"), "0");
}

// The security figures set the connection's character set once; a new connection (the old one
// killed under the collector) sets it again.
TEST_F(OwnServerTest, TheCharacterSetIsSetOncePerConnection) {
    StartServer();
    ConnectionDetails server;
    AddOwn(server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    auto sets = [&] { return GeneralLogCount("Set names 'utf8'"); };
    for (int round = 1; round <= 2; ++round) {
        std::this_thread::sleep_for(1100ms);
        ASSERT_EQ(collector.Populate(), 1) << LogText();
    }
    EXPECT_EQ(sets(), 1u);

    std::string id;
    ASSERT_TRUE(m_server.Sql(std::string("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '") +
                                 ThrowawayMariaDB::kUser + "' ORDER BY ID LIMIT 1",
                             &id));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(m_server.Sql("KILL " + id));
    for (int round = 3; round <= 4 && sets() < 2; ++round) {
        std::this_thread::sleep_for(1100ms);
        collector.Populate();
    }
    EXPECT_EQ(sets(), 2u);
    EXPECT_EQ(collecttest::ValueAt(MysqlData(), "Qorval.MySQL.Security.Is_mysql_db_accessible", LastId()), "Yes");
}

TEST_F(OwnServerTest, ReplicaWithOneNamedConnectionStoresItsColumns) {
    QV_REQUIRE_PEER("mariadb");
    StartServer({"--server-id=3"});
    ASSERT_TRUE(m_server.Sql("CHANGE MASTER 'solo' TO MASTER_HOST='127.0.0.1', MASTER_PORT=" +
                             qvtest::Peer("MARIADB_PORT") +
                             ", MASTER_USER='qv_repl', MASTER_PASSWORD='Qv-repl-pw1', MASTER_USE_GTID=slave_pos; "
                             "START SLAVE 'solo';"));
    ConnectionDetails server;
    AddOwn(server, [](ConnectionDetails& r) { r.is_repl = 1; });
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    auto rows = RowsOf(MysqlData(), 1);
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.IsMultiSource"), "No");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.Connection_name"), "solo");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.Master_Port"), qvtest::Peer("MARIADB_PORT"));
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.Master_Host"), "127.0.0.1");
    EXPECT_NE(Metric(rows, "Qorval.MySQL.Slave.Last_IO_Error_Changed"), "<none>");
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.Slave.All_Channel_Name"), "<none>");
}


// The figures of our own stored beside the status: the most connections in use since the previous
// collection (the server's high-water mark when it moved, else the connections open now; never an
// old mark) and the monitoring account's own full joins as performance_schema counts them.
TEST_F(OwnServerTest, PeakConnectionsAndOwnFullJoinsAreStoredBesideTheStatus) {
    StartServer({"--performance-schema=ON"});
    ASSERT_TRUE(m_server.Sql("CREATE DATABASE fj; CREATE TABLE fj.t (v INT); INSERT INTO fj.t VALUES (1), (2), (3);"));
    ConnectionDetails server;
    AddOwn(server);
    // Sessions of the monitoring account, opened together and closed again.
    auto burst = [this](int n) {
        std::vector<MYSQL*> sessions;
        for (int i = 0; i < n; ++i) {
            MYSQL* c = mysql_init(nullptr);
            EXPECT_NE(nullptr, mysql_real_connect(c, "127.0.0.1", ThrowawayMariaDB::kUser, ThrowawayMariaDB::kPassword,
                                                  nullptr, m_server.Port(), nullptr, 0))
                << mysql_error(c);
            sessions.push_back(c);
        }
        for (MYSQL* c : sessions) mysql_close(c);
    };
    burst(8);  // a high-water mark from before the server was monitored
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    auto last = [&collector](const char* name) {
        qxString value;
        collector.GetLastValue((std::string("Qorval.MySQL.GlobalStatus.") + name).c_str(), value);
        return std::string(value.GetText());
    };
    auto number = [&last](const char* name) { return std::stoll("0" + last(name)); };
    struct Step {
        const char* name;
        std::function<void()> before;
        bool mark;  // the peak is the high-water mark (else the connections open now)
    } steps[] = {
        {"first collection", nullptr, false},
        // More sessions than the mark from before: a session that closed a moment before that
        // mark was taken may still have counted in it.
        {"a burst between two collections", [&] { burst(12); }, true},
        {"quiet", nullptr, false},
        // FLUSH STATUS sets the mark to the connections open then (root's and the collector's).
        {"FLUSH STATUS", [this] { ASSERT_TRUE(m_server.Sql("FLUSH STATUS")); }, true},
        {"quiet after the flush", nullptr, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.before) step.before();
        std::this_thread::sleep_for(1100ms);
        ASSERT_EQ(collector.Populate(), 1) << LogText();
        const std::string peak = last("Qorval_peak_connections");
        ASSERT_NE(peak, "");
        EXPECT_EQ(peak, last(step.mark ? "Max_used_connections" : "Threads_connected"));
        if (step.mark) {
            EXPECT_GT(number("Max_used_connections"), number("Threads_connected"));
        }
    }
    EXPECT_EQ(number("Qorval_peak_connections"), number("Threads_connected"));

    // Three full joins of the monitoring account (on the collector's own connection), two of root.
    const char* join = "SELECT COUNT(*) FROM fj.t a JOIN fj.t b ON a.v = b.v";
    ASSERT_NE(last("Qorval_own_select_full_join"), "");
    const long long own = number("Qorval_own_select_full_join"), all = number("Select_full_join");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(collector.GetConnection().Execute(join));
        collector.GetConnection().FreeResult(collector.GetConnection().StoreResult());
    }
    ASSERT_TRUE(m_server.Sql(std::string(join) + ";" + join + ";"));
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(number("Qorval_own_select_full_join"), own + 3);
    EXPECT_EQ(number("Select_full_join"), all + 5);
    auto rows = RowsOf(MysqlData(), LastId());
    EXPECT_EQ(Metric(rows, "Qorval.MySQL.GlobalStatus.Qorval_own_select_full_join"), std::to_string(own + 3));
}

// Without performance_schema the full joins our own connections noted (the real-time profiler
// notes its session's figure after every tick) are ours: the figure grows by them, and an
// application's full joins stay the server's.
TEST_F(OwnServerTest, WithoutPerformanceSchemaTheNotedFullJoinsAreOurs) {
    StartServer({"--performance-schema=OFF"});
    ASSERT_TRUE(m_server.Sql("CREATE DATABASE fj; CREATE TABLE fj.t (v INT); INSERT INTO fj.t VALUES (1), (2), (3);"));
    ConnectionDetails server;
    AddOwn(server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    PopulateMySQL::TakeSessionFullJoins(server);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();  // performance_schema is known to be off now
    auto number = [&collector](const char* name) {
        qxString value;
        collector.GetLastValue((std::string("Qorval.MySQL.GlobalStatus.") + name).c_str(), value);
        return std::stoll(std::string("0") + value.GetText());
    };
    const long long own = number("Qorval_own_select_full_join"), all = number("Select_full_join");

    // A connection of ours: four full joins, then its session's figure, noted as the profiler does
    // (twice: a repeated report adds nothing).
    const char* join = "SELECT COUNT(*) FROM fj.t a JOIN fj.t b ON a.v = b.v";
    MYSQL* ours = mysql_init(nullptr);
    ASSERT_NE(nullptr, mysql_real_connect(ours, "127.0.0.1", ThrowawayMariaDB::kUser, ThrowawayMariaDB::kPassword,
                                          nullptr, m_server.Port(), nullptr, 0))
        << mysql_error(ours);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(0, mysql_query(ours, join)) << mysql_error(ours);
        mysql_free_result(mysql_store_result(ours));
    }
    ASSERT_EQ(0, mysql_query(ours, "SHOW SESSION STATUS LIKE 'Select_full_join'"));
    MYSQL_RES* result = mysql_store_result(ours);
    MYSQL_ROW row = result ? mysql_fetch_row(result) : nullptr;
    ASSERT_NE(nullptr, row);
    const long long session = std::stoll(row[1]);
    mysql_free_result(result);
    EXPECT_EQ(4, session);
    PopulateMySQL::NoteSessionFullJoins(server, mysql_thread_id(ours), session);
    PopulateMySQL::NoteSessionFullJoins(server, mysql_thread_id(ours), session);
    mysql_close(ours);
    // Two of an application.
    ASSERT_TRUE(m_server.Sql(std::string(join) + ";" + join + ";"));
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(number("Select_full_join"), all + 6);
    EXPECT_EQ(number("Qorval_own_select_full_join"), own + 4);
    // Nothing noted since: the figure keeps its value.
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(number("Qorval_own_select_full_join"), own + 4);
}

}  // namespace
