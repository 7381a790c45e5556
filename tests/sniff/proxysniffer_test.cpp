// The query-proxy sniffer: rounds through the proxy stand-in in front of the loopback MariaDB
// (relay mode of the MySQL-protocol stub, which logs every statement it receives), the script
// version check, fetched rows and the row filters over canned FETCH answers, a dropped connection
// before FETCH, a stop between START and FETCH, and STOP once at the end.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sniff/proxysniffer.h"
#include "src/qxthread.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/testenv.h"
#include "tests/registry/connectionmgr_test_util.h"
#include "tests/sniff/mysql_session.h"
#include "tests/sniff/sniffer_fixture.h"
#include "tests/sniff/sniffer_peers.h"

namespace {

using sniftest::Rows;

// A SQLite commit hook is a plain C callback, so the count lives at file scope, and the test that
// reads it must zero it first. Returning 0 lets the commit go through; any other value would turn
// it into a rollback.
int g_commits = 0;
int CountCommit(void*) {
    ++g_commits;
    return 0;
}

// A test first calls Relay or Canned, which create the stub and point m_record at it, and then
// Start, which builds a sniffer from that record. Changes to the record therefore belong between
// the two calls.
class ProxySnifferTest : public sniftest::SnifferFixture {
protected:
    // The stand-in relaying to the loopback MariaDB.
    void Relay() {
        m_proxyLog = m_root + "/proxy.jsonl";
        m_proxyRules = m_root + "/proxy-rules.json";
        std::ofstream(m_proxyRules) << "{}";
        m_stub.reset(new qvtest::MysqlStub("5.7.44", "3.1", "ok",
                                           {"--relay", qvtest::Peer("MARIADB_PORT"), "--log", m_proxyLog, "--proxy-rules",
                                            m_proxyRules}));
        // ASSERT_TRUE returns from the enclosing function, which is why this helper is void; Point
        // is then skipped, as it needs the port of a running stub.
        ASSERT_TRUE(m_stub->Ready());
        Point(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    }
    // The plain stub with canned answers.
    void Canned(const std::string& version, const std::vector<sniftest::Canned>& rules) {
        const std::string path = m_root + "/rules.json";
        sniftest::WriteRules(path, rules);
        // The new stub is constructed before reset destroys the previous one, so in a loop over
        // cases both run for a moment and the port has to be read afresh each time, which Point
        // does.
        m_stub.reset(new qvtest::MysqlStub("5.7.44", version, "ok", {"--rules", path}));
        ASSERT_TRUE(m_stub->Ready());
        Point("qv_test", "pw");
    }
    // The record's own server port is MARIADB_PORT in both modes; only the proxy host and port
    // lead to the stub.
    void Point(const std::string& user, const std::string& password) {
        Direct(m_record, qvtest::PeerPort("MARIADB_PORT"), user, password);
        m_record.sniffer.sniffer_is_processlist = 0;
        m_record.sniffer.sniffer_proxy_host.SetAs("127.0.0.1");
        m_record.sniffer.sniffer_proxy_port = m_stub->Port();
    }
    // The rules are written to a side file and renamed over the real one, so a reader finds either
    // the old or the complete new text. The temporary stream is closed at the end of its
    // statement, before the rename.
    void ProxyRules(const std::string& json) {
        std::ofstream(m_proxyRules + ".new") << json;
        rename((m_proxyRules + ".new").c_str(), m_proxyRules.c_str());
    }
    std::unique_ptr<ProxySniffer> Start(qxEvent* stop = nullptr) {
        std::unique_ptr<ProxySniffer> sniffer(new ProxySniffer);
        // EXPECT_EQ rather than ASSERT_EQ, since this function returns a value.
        EXPECT_EQ(sniffer->CreateConfigTables(m_record, Sniffer::kModeProxy, stop), 1);
        return sniffer;
    }
    // How many statements the stand-in logged with this text and answer.
    int Logged(const std::string& statement, const std::string& answered = "proxy") {
        std::ifstream in(m_proxyLog);
        int n = 0;
        const std::string needle =
            "\"statement\": \"" + statement + "\", \"answered\": \"" + answered + "\"";
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

    std::unique_ptr<qvtest::MysqlStub> m_stub;
    std::string m_proxyLog;
    std::string m_proxyRules;
};

TEST_F(ProxySnifferTest, ARoundStoresTheSlowStatementsClientsSentThroughTheProxy) {
    QV_REQUIRE_PEER("mariadb");
    Relay();
    m_record.sniffer.sniffer_timetaken = 2;
    // Each Sniff sends one START and one FETCH. The first round gets the proxy collecting before
    // the clients connect; the second fetches what they ran in between.
    auto sniffer = Start();
    ASSERT_EQ(sniffer->CheckProxyScriptVersion(), 1) << LogText();
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    const std::string app = qvtest::Peer("MARIADB_APP_USER"), appPassword = qvtest::Peer("MARIADB_APP_PASSWORD");
    // The two clock readings bracket the client statements, so the stored uptime can be checked as
    // a range.
    const int64_t before = time(nullptr);
    {
        sniftest::Session one(app, appPassword, "", m_stub->Port()), two(app, appPassword, "", m_stub->Port());
        ASSERT_EQ(one.Error(), "");
        ASSERT_EQ(two.Error(), "");
        one.Start({"SELECT SLEEP(3)"});
        two.Start({"SELECT SLEEP(3)", "SELECT 1"});
        EXPECT_EQ(one.Join(), 0);
        EXPECT_EQ(two.Join(), 0);
    }
    const int64_t after = time(nullptr);
    // The round database is opened by hand so that the hook sits on its handle before Sniff
    // writes. The single commit counted below shows that Sniff keeps this handle and stores the
    // round in one transaction.
    ASSERT_EQ(sniffer->OpenRoundDb(), 1);
    g_commits = 0;
    sqlite3_commit_hook(sniffer->GetDb()->GetHandle(), CountCommit, nullptr);
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_EQ(g_commits, 1);
    // Both clients' equal statements share one query_master row but have a query_snapshot row
    // each. SELECT 1 stays under the 2 second limit and is missing from both.
    EXPECT_EQ(Query("SELECT query FROM query_master"), (Rows{{"SELECT SLEEP(3)"}}));
    Rows rows = Query("SELECT threadid, user, host, querytime, uptime, state, db FROM query_snapshot");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row[0], "0");
        EXPECT_EQ(row[1], app);
        EXPECT_EQ(row[2], "127.0.0.1");
        EXPECT_EQ(row[3], "3");
        EXPECT_GE(std::stoll(row[4]), before);
        EXPECT_LE(std::stoll(row[4]), after);
        EXPECT_EQ(row[5], "");
        EXPECT_EQ(row[6], "");
    }
    EXPECT_EQ(Logged("START"), 2);
    EXPECT_EQ(Logged("FETCH"), 2);
    EXPECT_EQ(Logged("STOP"), 0);
    // Destroying the sniffer is what sends STOP; the rounds themselves sent none.
    sniffer.reset();
    EXPECT_EQ(Logged("STOP"), 1);
}

TEST_F(ProxySnifferTest, ALostConnectionBeforeFetchIsReconnectedOnceAndAStopBeforeFetchSendsNone) {
    QV_REQUIRE_PEER("mariadb");
    Relay();
    ProxyRules("{\"drop_before_fetch\": 1}");
    {
        auto sniffer = Start();
        EXPECT_EQ(sniffer->Sniff(), 1) << LogText();
        // One FETCH is lost with the connection and one is answered after the reconnect, while
        // START is not repeated.
        EXPECT_EQ(Logged("FETCH", "dropped"), 1);
        EXPECT_EQ(Logged("FETCH"), 1);
        EXPECT_EQ(Logged("START"), 1);
    }
    EXPECT_EQ(Logged("STOP"), 1);

    // The stop comes while the proxy answers START.
    ProxyRules("{\"start_delay_ms\": 1500}");
    // Declared before the sniffer that is given its address, so it is destroyed after it.
    qxEvent stop;
    auto sniffer = Start(&stop);
    std::thread stopper([&] {
        // The log still holds the START of the first half, so a count of 2 means the new one has
        // arrived. The 1500 ms delay leaves time to signal before Sniff can go on to FETCH.
        qvtest::WaitUntil([&] { return Logged("START") == 2; });
        stop.Signal();
    });
    // A non-fatal check, so that the join below is reached even on failure; leaving with a
    // joinable thread would end the process.
    EXPECT_EQ(sniffer->Sniff(), 0);
    stopper.join();
    EXPECT_EQ(Logged("START"), 2);
    // Both belong to the first half, one dropped and one answered, so the stopped round added no
    // FETCH.
    EXPECT_EQ(Logged("FETCH") + Logged("FETCH", "dropped"), 2);
}

TEST_F(ProxySnifferTest, TheScriptVersionMustBeThreePointOne) {
    const std::string message =
        "1) Qorval.lua file version mismatch. Please copy the latest Qorval.lua from installation folder of Qorval "
        "then replace the existing Qorval.lua  and restart the MySQL Proxy    2) MySQL Proxy is not started with "
        "Qorval.lua script present in the  installation folder. Please copy this file to the machine where Proxy is "
        "running and restart the Proxy  with this script";
    // 3.10 is accepted like 3.1, so an exact text comparison would fail here. An answer without
    // any row is refused too, but logs no message.
    struct Case {
        const char* what;
        std::string version;
        std::vector<sniftest::Canned> rules;
        int result;
        int logged;
    } cases[] = {
        {"3.1", "3.1", {}, 1, 0},
        {"3.10", "3.10", {}, 1, 0},
        {"3.0", "3.0", {}, 0, 1},
        {"3.2", "3.2", {}, 0, 1},
        {"empty", "", {}, 0, 1},
        {"no Version column", "3.1", {{"^VERSION$", {"Message"}, {{"ok"}}}}, 0, 1},
        {"no row", "3.1", {{"^VERSION$", {"Version", "Message"}, {}}}, 0, 0},
    };
    // The log is not cleared between cases, so the expected count adds up: 0, 0, 1, 2, 3, 4, 4.
    int logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Canned(c.version, c.rules);
        auto sniffer = Start();
        EXPECT_EQ(sniffer->CheckProxyScriptVersion(), c.result);
        logged += c.logged;
        // The log keeps the text; its line breaks become blanks there.
        const std::string log = LogText();
        int found = 0;
        for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++found;
        EXPECT_EQ(found, logged) << log;
    }
}

TEST_F(ProxySnifferTest, FetchedRowsPassTheFiltersAndLoseTheClientPort) {
    const std::vector<std::string> columns = {"User", "Host", "Query", "Query_time", "Query_occurence_time"};
    // The hosts cover a port after an IPv4 address, no port at all, and "::1:40000", where only
    // the part after the last colon may go. The SELECT 1 row ran 1 second, under the limit of 2,
    // so no case stores it, not even the host case whose pattern it matches.
    const std::vector<std::vector<const char*>> fetched = {
        {"app", "10.0.0.5:51234", "SELECT SLEEP(5)", "5", "1797000000"},
        {"app", "db.example", "SELECT SLEEP(5)", "4", "1797000001"},
        {"batch", "10.0.0.6:40000", "UPDATE t SET v = 1", "7", "1797000002"},
        {"app", "10.0.0.5:51235", "SELECT 1", "1", "1797000003"},
        {"admin", "::1:40000", "SET PASSWORD = PASSWORD('Secret-pw1')", "3", "1797000004"},
    };
    struct Case {
        const char* what;
        const char* user;
        const char* host;
        const char* query;
        // The user and host filters take * as a wildcard, while the statement filter finds
        // "UPDATE" without one. The password literal is expected masked as '***'.
        Rows stored;  // user, host, query, querytime, uptime
    } cases[] = {
        {"no filter", "", "", "",
         {{"app", "10.0.0.5", "SELECT SLEEP(5)", "5", "1797000000"},
          {"app", "db.example", "SELECT SLEEP(5)", "4", "1797000001"},
          {"batch", "10.0.0.6", "UPDATE t SET v = 1", "7", "1797000002"},
          {"admin", "::1", "SET PASSWORD = PASSWORD('***')", "3", "1797000004"}}},
        {"user", "bat*", "", "", {{"batch", "10.0.0.6", "UPDATE t SET v = 1", "7", "1797000002"}}},
        {"host", "", "10.0.0.*", "",
         {{"app", "10.0.0.5", "SELECT SLEEP(5)", "5", "1797000000"},
          {"batch", "10.0.0.6", "UPDATE t SET v = 1", "7", "1797000002"}}},
        {"statement", "", "", "UPDATE", {{"batch", "10.0.0.6", "UPDATE t SET v = 1", "7", "1797000002"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Canned("3.1", {{"^FETCH$", columns, fetched}});
        m_record.sniffer.sniffer_timetaken = 2;
        m_record.sniffer.sniffer_user.SetAs(c.user);
        m_record.sniffer.sniffer_host.SetAs(c.host);
        m_record.sniffer.sniffer_query.SetAs(c.query);
        // Each case gets its own directory, so its sniffer.data holds no rows of earlier cases.
        // The path must be set before Start hands the record to CreateConfigTables.
        std::filesystem::create_directories(m_dir + std::to_string(++n));
        m_record.directoryPath.SetAs((m_dir + std::to_string(n)).c_str());
        auto sniffer = Start();
        ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
        // The join brings back the statement text, which snapshot rows refer to by id; ordering by
        // pkeyid makes the comparison with the expected list stable.
        EXPECT_EQ(collecttest::Query(m_dir + std::to_string(n) + "/sniffer.data",
                                     "SELECT s.user, s.host, m.query, s.querytime, s.uptime FROM query_snapshot s JOIN "
                                     "query_master m ON m.id = s.id ORDER BY s.pkeyid"),
                  c.stored);
    }
}

TEST(ProxyHost, LoopbackAddressesAreRecognised) {
    struct Case {
        const char* host;
        int loopback;
    } cases[] = {{"localhost", 1}, {"LOCALHOST", 1}, {"127.0.0.1", 1}, {"127.3.2.1", 1}, {"::1", 1},
                 {"10.0.0.1", 0},   {"::2", 0},       {"proxy.example", 0}, {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(Sniffer::IsLoopbackHost(c.host), c.loopback) << c.host;
}

// The proxy test of the server form answers through the stand-in as it does through the stub.
TEST(ProxyStandIn, TheServerFormsProxyTestPasses) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::MysqlStub stub("5.7.44", "3.1", "ok", {"--relay", qvtest::Peer("MARIADB_PORT")});
    ASSERT_TRUE(stub.Ready());
    cmtest::AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    cmtest::Fields form = cmtest::MySqlForm("proxied", qvtest::Peer("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"),
                                            qvtest::Peer("MARIADB_PASSWORD"));
    form.push_back({"sniffer_proxy_host", "127.0.0.1"});
    form.push_back({"sniffer_proxy_port", std::to_string(stub.Port())});
    const std::string reply = t.Admin(cmtest::Servers("TestProxyScript", form));
    // Status and response are joined into one string so that a failure shows both; the response
    // keeps its JSON quotes.
    EXPECT_EQ(cmtest::Status(reply) + " " + cmtest::Response(reply), "SUCCESS \"Connected successfully!\"");
}

}  // namespace
