// The sniffer wired into the collection service: the purge gate behind completed rounds, a
// foreground server that makes sniffer.data and its own MariaDB session by itself and stops
// within its bound while that server is frozen, and server deletion dropping the server's
// event counts.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/historymgr.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "sniff/sniffer.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/common/testenv.h"
#include "tests/registry/connectionmgr_test_util.h"
#include "tests/service/qorval_run.h"
#include "tests/sniff/sniffer_fixture.h"
#include "tests/sniff/mysql_session.h"

namespace {

using namespace std::chrono_literals;

// The gate is called from the sniffer's thread while the test polls the list, so both sides take
// this lock.
std::mutex g_gateLock;
std::vector<std::pair<int, int>> g_gate;  // (rounds counted, purged) of every gate call
// Installed as the sniffer's gate observer. It ignores the server name, which works because the
// test runs one sniffer at a time.
void RecordGate(const char*, int roundCount, int purged) {
    std::lock_guard<std::mutex> guard(g_gateLock);
    g_gate.emplace_back(roundCount, purged);
}
// Returns a copy, so the test can examine the calls without holding the lock while more arrive.
std::vector<std::pair<int, int>> GateCalls() {
    std::lock_guard<std::mutex> guard(g_gateLock);
    return g_gate;
}

class SnifferWiredTest : public sniftest::SnifferFixture {
protected:
    // The collection threads stop first, since they may still call the observer and use what the
    // fixture tears down. This also covers a test that an ASSERT ended before its own
    // StopCollection.
    void TearDown() override {
        m_history.StopAll();
        Sniffer::SetGateObserverForTest(nullptr);
        sniftest::SnifferFixture::TearDown();
    }
    HistoryMgr m_history;
};

TEST_F(SnifferWiredTest, TheThreadCountsCompletedRoundsAndPurgesPastTheHour) {
    QV_REQUIRE_PEER("mariadb");
    // Interval 1 gives two rounds that stay far below an hour, so neither purges. Interval 3601 is
    // one past the 3600 seconds of an hour, so the first completed round already does.
    struct Case {
        int interval;
        std::vector<std::pair<int, int>> firstCalls;
    } cases[] = {{1, {{1, 0}, {2, 0}}}, {3601, {{1, 1}}}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        // Name and directory id differ between the cases, so each has its own server and its own
        // sniffer.data.
        const std::string name = "s" + std::to_string(c.interval);
        ConnectionDetails server;
        AddServer("000" + std::to_string(++n), name, [&](ConnectionDetails& r) {
            Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
            r.sniffer.sniffer_status = 1;
            r.sniffer.sniffer_is_processlist = 1;
            r.sniffer.sniffer_interval = c.interval;
        }, server);
        {
            // The list is cleared after the previous case's sniffer was stopped and before this
            // one starts, so no call from one case is counted in the other.
            std::lock_guard<std::mutex> guard(g_gateLock);
            g_gate.clear();
        }
        Sniffer::SetGateObserverForTest(RecordGate);
        ASSERT_EQ(m_history.StartCollection(server, HistoryMgr::kProcessListSniffer), 1);
        // Waits up to 1000 times 10 ms, about 10 seconds, and stops early once enough calls have
        // arrived.
        for (int i = 0; i < 1000 && GateCalls().size() < c.firstCalls.size(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(m_history.StopCollection(name.c_str()), 1);
        std::vector<std::pair<int, int>> calls = GateCalls();
        ASSERT_GE(calls.size(), c.firstCalls.size()) << LogText();
        // More rounds may finish before the stop takes effect, so just the leading calls are
        // compared. The size check has to come first, because resize would pad a short list with
        // {0, 0}.
        calls.resize(c.firstCalls.size());
        EXPECT_EQ(calls, c.firstCalls);
        EXPECT_FALSE(LogHas("CleanSnifferDatabase:")) << LogText();
        EXPECT_TRUE(std::filesystem::exists(ServerDir("000" + std::to_string(n)) + "/sniffer.data"));
    }
}

// The connection id of the session that set the sniffer's sql_mode, from the general log.
std::string SnifferSessionId(const std::string& generalLog) {
    // The log is read from the start on each call and the first match wins. A line such as "  7
    // Query  SET sql_mode=''" gives "7". With no match, or no log yet, the result is empty and the
    // caller tries again.
    std::ifstream in(generalLog);
    std::string line;
    std::regex pattern("\\s(\\d+) Query\\s+SET sql_mode=''");
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_search(line, match, pattern)) return match[1];
    return "";
}

TEST_F(SnifferWiredTest, AForegroundServerSniffsAndStopsWithinItsBoundWhileTheServerIsFrozen) {
    qvtest::ThrowawayMariaDB mariadb;
    const std::string problem = mariadb.Start();
    if (!problem.empty()) GTEST_SKIP() << problem;
    ConnectionDetails server;
    AddServer("0002", "db1", [&](ConnectionDetails& r) {
        Direct(r, mariadb.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
        r.mysql.SetConnectTimeout(5);
        r.sniffer.sniffer_status = 1;
        r.sniffer.sniffer_is_processlist = 1;
        r.sniffer.sniffer_interval = 1;
        r.sniffer.sniffer_timetaken = 1;
    }, server);
    const std::string dir = ServerDir("0002");
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(dir + "/sniffer.data" + suffix);
    const int port = qvtest::FreeLoopbackPort();
    std::ofstream(ConfigDir() + "/Qorval.ini", std::ios::binary)
        << "[GENERAL]\r\nPort=" << port << "\r\nListen_address=127.0.0.1\r\n";
    const std::string out = m_root + "/stdout.txt";
    const pid_t pid = qvtest::SpawnChild({QV_QORVAL_BIN}, {"QORVAL_APPDATA=" + m_root + "/appdata"}, {"", out, "", true});
    ASSERT_GT(pid, 0);
    // The server is woken first, because a stopped process doesn't act on SIGTERM until it
    // continues. This object is declared after mariadb, so its destructor runs before the server's
    // own. The done flag keeps it from signalling a child that was already reaped, whose pid may
    // belong to another process by then.
    struct Reap {
        pid_t pid;
        qvtest::ThrowawayMariaDB& mariadb;
        bool done = false;
        ~Reap() {
            kill(mariadb.Pid(), SIGCONT);
            if (!done) {
                kill(pid, SIGKILL);
                int status;
                waitpid(pid, &status, 0);
            }
        }
    } reap{pid, mariadb};
    ASSERT_TRUE(qvtest::WaitForText(ConfigDir() + "/Qorval.log", "Msg:Qorval Started!\n", 30s)) << LogText();

    std::string session;
    // The session and the store file are both waited for, since either may appear first.
    for (int i = 0; i < 1500 && (session.empty() || !std::filesystem::exists(dir + "/sniffer.data")); ++i) {
        session = SnifferSessionId(mariadb.GeneralLog());
        if (session.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(session.empty()) << LogText();
    EXPECT_TRUE(std::filesystem::exists(dir + "/sniffer.data"));
    // The id came from a log of the past, so this asks the server whether that connection is still
    // open and whose it is.
    EXPECT_EQ(mariadb.Value("SELECT USER FROM information_schema.PROCESSLIST WHERE ID = " + session),
              qvtest::ThrowawayMariaDB::kUser);

    // A client's statement reaches sniffer.data through the server's own rounds.
    {
        sniftest::Session client(qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword, "",
                                 mariadb.Port());
        ASSERT_EQ(client.Error(), "");
        // The id is taken before the statement starts, because it is needed for the KILL while
        // this connection is busy.
        const unsigned long id = client.Id();
        // The statement stays in the process list for up to 10 seconds, so rounds at interval 1
        // get several chances to see it.
        client.Start({"SELECT SLEEP(10)"});
        EXPECT_TRUE(qvtest::WaitUntil([&]() {
            return collecttest::Value(dir + "/sniffer.data",
                                      "SELECT COUNT(*) FROM query_master WHERE query = 'SELECT SLEEP(10)'") == "1";
        }, 15)) << LogText();
        // Ends the sleeping connection from another session, so the statement doesn't have to run
        // its full 10 seconds. This has to happen before the freeze, after which the server
        // answers nothing.
        mariadb.Value("KILL " + std::to_string(id));
    }

    // A stopped process keeps its sockets open but doesn't answer. The service thus meets silence
    // and not a closed connection, which is the harder case for a timely stop.
    ASSERT_EQ(kill(mariadb.Pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int exitCode = -1;
    // The wait is longer than the 10 seconds demanded below, so a stop that is slightly late is
    // reported as late and not as missing.
    ASSERT_TRUE(qvtest::WaitChild(pid, 14s, &exitCode)) << "no exit within 14 s of SIGTERM";
    // Set as soon as the child has been reaped, before the checks on its exit.
    reap.done = true;
    EXPECT_EQ(exitCode, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SnifferServerDelete, DeletingAServerDropsItsEventCounts) {
    cmtest::AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    ASSERT_EQ("\"Connection gone creation successful\"",
              cmtest::Response(t.Admin(cmtest::Servers("Create", {{"name", "gone"},
                                                                   {"host", "127.0.0.1"},
                                                                   {"port", "3306"},
                                                                   {"username", "monitor"},
                                                                   {"password", "Pw-1"},
                                                                   {"sql_password_unmasked", "1"},
                                                                   {"connection_type", "0"},
                                                                   {"captureenabled", "0"},
                                                                   {"tags", "web"}}))));
    ConnectionDetails record;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("gone", record));
    // The event counts are kept under the directory id and not the name. It is copied now, because
    // the record is gone once the server is deleted.
    const std::string key = record.directoryId.GetText();
    // The stored state is 0, the opposite of the default 1, so the last check can tell a dropped
    // entry from one that was kept.
    const int disconnected = 0;
    g_ConfigMgr->StoreEventCounts(key.c_str(), 3, 4, &disconnected);
    ConfigMgr::EventCounts counts;
    g_ConfigMgr->GetEventCounts(key.c_str(), counts);
    // Makes sure that the counts were stored under this key. Without it the zeros after the
    // deletion would prove nothing.
    ASSERT_EQ(counts.critical, 3);
    EXPECT_EQ("\"Connection gone deletion successful\"",
              cmtest::Response(t.Admin(cmtest::Servers("Delete", {{"name", "gone"}, {"server_name", "gone"}}))));
    g_ConfigMgr->GetEventCounts(key.c_str(), counts);
    EXPECT_EQ(counts.critical, 0);
    EXPECT_EQ(counts.warning, 0);
    EXPECT_EQ(counts.connected, 1);  // no entry: the defaults
}

}  // namespace
