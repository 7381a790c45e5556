// HistoryMgr's collection threads against the loopback MariaDB and sshd: which servers get
// which threads, the quick repeat after a first success, the notifier round, the refusal to
// start a second thread, stopping from SetAllDataCollection, the sniffer-cache workers, and a
// stop that stays bounded while the monitored server is frozen in the middle of a cycle.
#include "collect/historymgr.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/eventmgr.h"
#include "registry/connectiondetails.h"
#include "sniff/sniffer.h"
#include "tests/collect/collect_fixture.h"
#include "tests/collect/collect_test_util.h"
#include "tests/collect/throwaway_mariadb.h"
#include "tests/common/ports.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

using namespace std::chrono_literals;

// The sniffer-cache service's first cycle after its start. A cycle over many servers on a loaded
// two-core machine under the sanitizers can take several seconds; the wait ends with the cycle.
void WaitForSnifferCacheCycle(int cycles) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (HistoryMgr::SnifferCacheCyclesForTest() == cycles && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
}

TEST(HistoryMgrRules, CollectionInterval) {
    struct Case {
        int interval;
        const char* os;
        int kind;
        int expected;
    } cases[] = {
        {0, "linux", HistoryMgr::kMySQL, 300},   {-5, "linux", HistoryMgr::kSystem, 300},
        {0, "rds", HistoryMgr::kSystem, 300},    {45, "rds", HistoryMgr::kSystem, 60},
        {45, "RDS", HistoryMgr::kSystem, 60},    {150, "rds", HistoryMgr::kSystem, 120},
        {45, "rds", HistoryMgr::kMySQL, 45},     {30, "gcs", HistoryMgr::kSystem, 60},
        {30, "Sky", HistoryMgr::kSystem, 60},    {90, "gcs", HistoryMgr::kSystem, 90},
        {30, "gcs", HistoryMgr::kMySQL, 30},     {30, "sky", HistoryMgr::kMySQL, 30},
        {7, "linux", HistoryMgr::kSystem, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, HistoryMgr::CollectionInterval(c.interval, c.os, c.kind))
            << c.interval << " " << c.os << " kind " << c.kind;
}

// Which host sample a MySQL round judges, for a 60 s interval: the host round that began at most
// half an interval before it, unless that one's deltas span a quick-repeat window; while the
// round's own host sample is not there, it waits for it, except when the newest host round found
// the host down (down 1): a host that did not answer then takes its connect time-outs again, and
// the round judges what is stored at once.
TEST(HistoryMgrRules, HostSampleOfRound) {
    struct Case {
        int64_t round, sample, previous;
        int down;
        int expected;
    } cases[] = {
        {100000, 0, 0, 0, HistoryMgr::kHostWait},             // no host round stored yet
        {100000, 0, 0, 1, HistoryMgr::kHostWait},             // (nothing stored found anything)
        {100000, 40000, 0, 0, HistoryMgr::kHostWait},         // the round before's (an interval earlier)
        {100000, 40000, 0, 1, HistoryMgr::kHostDown},         // ... which found the host down
        {100000, 69999, 9999, 0, HistoryMgr::kHostWait},      // just over half an interval earlier
        {100000, 69999, 9999, 1, HistoryMgr::kHostDown},
        {100000, 70000, 10000, 0, HistoryMgr::kHostJudge},    // half an interval earlier
        {100000, 70000, 10000, 1, HistoryMgr::kHostJudge},    // this round's, down or not
        {100000, 99990, 39900, 0, HistoryMgr::kHostJudge},    // began with the round
        {100000, 101000, 41000, 0, HistoryMgr::kHostJudge},   // a second after it
        {100000, 101000, 41000, 1, HistoryMgr::kHostJudge},
        {100000, 101000, 0, 0, HistoryMgr::kHostJudge},       // the thread's first host round
        {100000, 101000, 99500, 0, HistoryMgr::kHostWarmUp},  // the quick repeat's second sample
        {100000, 101000, 71001, 0, HistoryMgr::kHostWarmUp},  // under half an interval after the one before
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, HistoryMgr::HostSampleOfRound(c.round, c.sample, c.previous, 60000, c.down))
            << c.round << " " << c.sample << " " << c.previous << " down " << c.down;
}

// When the MySQL thread's next round begins, for a 60 s interval: an interval after this round
// began, however long the round waited within it; a round that ran past the next start leaves
// the starts it missed out, so two rounds never follow each other at once.
TEST(HistoryMgrRules, NextRoundStart) {
    struct Case {
        int64_t started, now, expected;
    } cases[] = {
        {100000, 100200, 160000},  // a quick round
        {100000, 130000, 160000},  // waited half an interval for the host
        {100000, 159999, 160000},
        {100000, 160000, 220000},  // ran exactly one interval
        {100000, 161000, 220000},  // ran past the next start
        {100000, 285000, 340000},  // past two
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, HistoryMgr::NextRoundStart(c.started, c.now, 60000)) << c.started << " " << c.now;
}

TEST(HistoryMgrRules, SnifferCacheWorkerRanges) {
    using Ranges = std::vector<std::pair<int, int>>;
    EXPECT_EQ(Ranges{}, HistoryMgr::SnifferCacheRanges(0));
    EXPECT_EQ((Ranges{{0, 0}}), HistoryMgr::SnifferCacheRanges(1));
    EXPECT_EQ((Ranges{{0, 9}, {10, 19}}), HistoryMgr::SnifferCacheRanges(20));
    EXPECT_EQ((Ranges{{0, 0}, {1, 2}}), HistoryMgr::SnifferCacheRanges(3));
    EXPECT_EQ((Ranges{{0, 6}, {7, 13}, {14, 20}}), HistoryMgr::SnifferCacheRanges(21));
    EXPECT_EQ((Ranges{{0, 11}, {12, 23}, {24, 35}, {36, 47}, {48, 60}}), HistoryMgr::SnifferCacheRanges(61));
}

int CountCalls(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

class HistoryThreadsTest : public collecttest::CollectorFixture {
protected:
    void TearDown() override {
        m_history.StopAll();
        m_history.StopSnifferCacheService();
        EXPECT_EQ(0, HistoryMgr::LiveThreadCount());
        collecttest::CollectorFixture::TearDown();
    }
    void AddPeerServer(const std::string& id, const std::string& name,
                       const std::function<void(ConnectionDetails&)>& more = nullptr) {
        ConnectionDetails out;
        AddServer(id, name, [&](ConnectionDetails& r) {
            Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
            if (more) more(r);
        }, out);
    }
    std::vector<long long> Timestamps(const std::string& id, const char* file = "mysql.data") {
        std::vector<long long> out;
        for (const auto& row : collecttest::Query(ServerDir(id) + "/" + file,
                                                 "SELECT server_timestamp FROM timestamp_master ORDER BY timestamp_id"))
            out.push_back(std::stoll(row[0]));
        return out;
    }

    qvssh::KnownHostsScope m_knownHosts;
    HistoryMgr m_history;
};

TEST_F(HistoryThreadsTest, EachCollectedServerGetsItsThreadsAndTheFirstSuccessIsRepeated) {
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_PEER("ssh");
    AddPeerServer("0001", "A");
    AddPeerServer("0002", "B", [](ConnectionDetails& r) {
        r.is_sshneeded = 1;
        r.server_os.SetAs("linux");
        collecttest::UseSshUser(r, 1);
    });
    AddPeerServer("0003", "C", [](ConnectionDetails& r) { r.is_capture = 0; });

    m_history.Start();
    EXPECT_EQ(0, m_history.IsStopped());
    EXPECT_EQ(1, m_history.IsThreadRunning("A", HistoryMgr::kMySQL));
    EXPECT_EQ(0, m_history.IsThreadRunning("A", HistoryMgr::kSystem));
    EXPECT_EQ(1, m_history.IsThreadRunning("b", HistoryMgr::kMySQL));
    EXPECT_EQ(1, m_history.IsThreadRunning("B", HistoryMgr::kSystem));
    EXPECT_EQ(0, m_history.IsThreadRunning("C", HistoryMgr::kMySQL));
    EXPECT_EQ(3, m_history.GetThreadCount());
    // Nobody waits for C: its cache gates are open.
    ConnectionDetails c;
    ASSERT_EQ(1, Cfg().GetConnectionDetails("C", c));
    for (qxEvent* gate : c.cacheGates) EXPECT_EQ(1, gate->Wait(0));

    ASSERT_EQ(1, m_history.WaitForCollection("A", 30000)) << LogText();
    ASSERT_EQ(1, m_history.WaitForCollection("B", 30000)) << LogText();
    EXPECT_EQ(1, m_history.WaitForCollection("C", 0));

    // An empty mysql.data: the first success is followed by a second cycle about a second
    // later, and only that one is followed by the notifier round. The gap also holds the
    // first cycle's own duration, seconds on a loaded two-core machine under the
    // sanitizers; it is bounded far below the 300 s interval.
    std::vector<long long> a = Timestamps("0001");
    ASSERT_EQ(2u, a.size()) << LogText();
    EXPECT_GE(a[1] - a[0], 1);
    EXPECT_LE(a[1] - a[0], 30);
    EXPECT_EQ(2u, Timestamps("0002", "system.data").size());
    EXPECT_TRUE(Timestamps("0003").empty());
    for (int i = 0; i < 50 && (CountCalls(EventMgr::GetCallsForTest(), "Start(A)") < 1 ||
                               CountCalls(EventMgr::GetCallsForTest(), "Start(B)") < 1);
         ++i)
        std::this_thread::sleep_for(100ms);
    std::vector<std::string> calls = EventMgr::GetCallsForTest();
    EXPECT_EQ(1, CountCalls(calls, "Start(A)"));
    // B's system thread does not start a round of its own.
    EXPECT_EQ(1, CountCalls(calls, "Start(B)"));
    EXPECT_EQ(0, CountCalls(calls, "Start(C)"));

    m_history.StopAll();
    EXPECT_EQ(1, m_history.IsStopped());
    EXPECT_EQ(0, m_history.GetThreadCount());
    EXPECT_EQ(0, HistoryMgr::LiveThreadCount());
    for (qxEvent* gate : c.cacheGates) EXPECT_EQ(1, gate->Wait(0));
}

TEST_F(HistoryThreadsTest, ARunningThreadIsNeverReplacedAndStopAllTakesEveryMap) {
    QV_REQUIRE_PEER("mariadb");
    AddPeerServer("0001", "A");
    ConnectionDetails a;
    ASSERT_EQ(1, Cfg().GetConnectionDetails("A", a));
    ASSERT_EQ(1, m_history.StartCollection(a, HistoryMgr::kMySQL));
    ASSERT_EQ(1, m_history.WaitForCollection("A", 30000)) << LogText();

    EXPECT_EQ(0, m_history.StartCollection(a, HistoryMgr::kMySQL));
    EXPECT_TRUE(LogHas("StartCollection: the collection thread of this server still runs")) << LogText();
    EXPECT_EQ(1, m_history.IsThreadRunning("A", HistoryMgr::kMySQL));
    // The refused start reset nothing: the first cycle still counts as done.
    EXPECT_EQ(1, m_history.WaitForCollection("A", 0));

    EXPECT_EQ(1, m_history.StopCollection("A"));
    EXPECT_EQ(0, m_history.IsThreadRunning("A", HistoryMgr::kMySQL));
    EXPECT_EQ(0, HistoryMgr::LiveThreadCount());
    EXPECT_EQ(1, m_history.StopCollection("A"));

    // A server with only a sniffer thread is stopped by StopAll too. The thread has started
    // once the Performance Schema sniffer made its sniffer.data.
    ASSERT_EQ(1, m_history.StartCollection(a, HistoryMgr::kPerformanceSchemaSniffer));
    for (int i = 0; i < 500 && !std::filesystem::exists(ServerDir("0001") + "/sniffer.data"); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::filesystem::exists(ServerDir("0001") + "/sniffer.data"));
    EXPECT_EQ(1, m_history.GetThreadCount());
    m_history.StopAll();
    EXPECT_EQ(0, m_history.GetThreadCount());
    EXPECT_EQ(0, HistoryMgr::LiveThreadCount());
}

TEST_F(HistoryThreadsTest, SetAllDataCollectionStopsAndRestartsTheThreads) {
    QV_REQUIRE_PEER("mariadb");
    AddPeerServer("0001", "A");
    AddPeerServer("0002", "B");
    HistoryMgr* saved = g_HistoryMgr;
    g_HistoryMgr = &m_history;
    m_history.Start();
    ASSERT_EQ(1, m_history.WaitForCollection("A", 30000)) << LogText();
    const int cycles = HistoryMgr::SnifferCacheCyclesForTest();
    m_history.StartSnifferCacheService();
    WaitForSnifferCacheCycle(cycles);

    EXPECT_EQ(1, Cfg().SetAllDataCollection(1));
    std::string log = LogText();
    const std::string stopped = "Data collection stopped for all servers!";
    ASSERT_NE(std::string::npos, log.find(stopped));
    EXPECT_EQ(std::string::npos, log.find(stopped, log.find(stopped) + 1));
    EXPECT_EQ(0, m_history.GetThreadCount());
    // Only the sniffer-cache service (and none of its workers, long done) is left.
    EXPECT_EQ(1, m_history.IsSnifferCacheServiceRunning());
    EXPECT_EQ(1, HistoryMgr::LiveThreadCount());

    EXPECT_EQ(1, Cfg().SetAllDataCollection(0));
    EXPECT_TRUE(LogHas("Data collection started for all servers!"));
    EXPECT_EQ(1, m_history.IsThreadRunning("A", HistoryMgr::kMySQL));
    EXPECT_EQ(1, m_history.IsThreadRunning("B", HistoryMgr::kMySQL));
    EXPECT_EQ(1, m_history.WaitForCollection("B", 30000)) << LogText();
    g_HistoryMgr = saved;
}

TEST_F(HistoryThreadsTest, SnifferCacheWorkersCoverEveryServerOnce) {
    // Every server sniffed one statement two days ago; s5's sniffer.data is not a database.
    const std::string twoDaysAgo = std::to_string(time(nullptr) - 2 * 86400);
    for (int i = 0; i < 21; ++i) {
        const std::string name = "s" + std::to_string(i);
        ConnectionDetails r;
        r.name.SetAs(name.c_str());
        r.is_capture = 0;
        r.mysql.SetHost("127.0.0.1");
        ASSERT_EQ(1, Cfg().Add(r)) << LogText();
        ConnectionDetails added;
        ASSERT_EQ(1, Cfg().GetConnectionDetails(name.c_str(), added));
        const std::string store = std::string(added.directoryPath.GetText()) + "/sniffer.data";
        if (i == 5) {
            std::ofstream(store) << "not a database, not at all: the sniffer's file was damaged";
            continue;
        }
        std::ofstream(store).close();
        ASSERT_TRUE(collecttest::Exec(store, "CREATE TABLE query_master(id INTEGER PRIMARY KEY, query TEXT, digest "
                                             "TEXT, examplequery TEXT, isexplain INTEGER); CREATE TABLE "
                                             "query_snapshot(id INTEGER, user TEXT, host TEXT, db TEXT, querytime "
                                             "INTEGER, uptime INTEGER, count INTEGER, maxtime INTEGER DEFAULT 0, "
                                             "mintime INTEGER DEFAULT 0); INSERT INTO query_master VALUES(1, "
                                             "'SELECT 1', '', NULL, 0); INSERT INTO query_snapshot(id, user, host, db, "
                                             "querytime, uptime) VALUES(1, 'u', 'h', 'app', 1, " +
                                                 twoDaysAgo + ")"));
    }
    const int cycles = HistoryMgr::SnifferCacheCyclesForTest();
    m_history.StartSnifferCacheService();
    WaitForSnifferCacheCycle(cycles);
    ASSERT_EQ(cycles + 1, HistoryMgr::SnifferCacheCyclesForTest());
    for (int i = 0; i < 21; ++i) {
        if (i == 5) continue;
        ConnectionDetails r;
        ASSERT_EQ(1, Cfg().GetConnectionDetails(("s" + std::to_string(i)).c_str(), r));
        EXPECT_EQ("1", collecttest::Value(std::string(r.directoryPath.GetText()) + "/snifferCache.data",
                                          "SELECT COUNT(*) FROM cache"))
            << i;
    }
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("GenerateCache: failed")) << log;
    EXPECT_NE(std::string::npos, log.find("s5")) << log;

    // A server's sniffer stopping leaves the service running; the shut-down ends it.
    ConnectionDetails s0;
    ASSERT_EQ(1, Cfg().GetConnectionDetails("s0", s0));
    ASSERT_EQ(1, m_history.StartCollection(s0, HistoryMgr::kPerformanceSchemaSniffer));
    EXPECT_EQ(1, m_history.StopCollection("s0"));
    EXPECT_EQ(1, m_history.IsSnifferCacheServiceRunning());
    EXPECT_EQ(1, HistoryMgr::LiveThreadCount());
    m_history.StopSnifferCacheService();
    EXPECT_EQ(0, HistoryMgr::LiveThreadCount());
}

// The monitored server stops answering in the middle of a cycle (SIGSTOP): the stop still
// returns at once, because the thread's MySQL socket is cut.
TEST_F(HistoryThreadsTest, StopIsBoundedWhileTheServerIsFrozenMidCycle) {
    collecttest::ThrowawayMariaDB server;
    const std::string problem = server.Start();
    if (!problem.empty()) GTEST_SKIP() << problem;
    ConnectionDetails out;
    AddServer("0001", "frozen", [&](ConnectionDetails& r) {
        Direct(r, server.Port(), collecttest::ThrowawayMariaDB::kUser, collecttest::ThrowawayMariaDB::kPassword);
        r.capture_interval = 1;
        r.mysql.SetConnectTimeout(5);
    }, out);
    m_history.Start();
    ASSERT_EQ(1, m_history.WaitForCollection("frozen", 30000)) << LogText();
    ASSERT_EQ(0, kill(server.Pid(), SIGSTOP));
    // A cycle runs into the frozen server within the next interval.
    std::this_thread::sleep_for(2500ms);
    const auto start = std::chrono::steady_clock::now();
    m_history.StopAll();
    const long long tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    kill(server.Pid(), SIGCONT);
    EXPECT_LT(tookMs, 10000);
    EXPECT_EQ(0, HistoryMgr::LiveThreadCount());
}

// A stop, a restart of collection (what an edit does) and a shutdown close the collector's
// connections with a normal client quit: the monitored server counts no aborted client and logs
// no aborted connection.
TEST_F(HistoryThreadsTest, StoppingCollectionAbortsNoConnection) {
    collecttest::ThrowawayMariaDB server;
    const std::string problem = server.Start();
    if (!problem.empty()) GTEST_SKIP() << problem;
    ConnectionDetails out;
    AddServer("0001", "quiet", [&](ConnectionDetails& r) {
        Direct(r, server.Port(), collecttest::ThrowawayMariaDB::kUser, collecttest::ThrowawayMariaDB::kPassword);
        r.capture_interval = 60;
    }, out);
    auto aborted = [&] {
        std::this_thread::sleep_for(300ms);  // the server counts a cut connection when it reads it
        return server.Value("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
                            "'ABORTED_CLIENTS'");
    };
    ASSERT_EQ("0", aborted());

    ConnectionDetails record;
    ASSERT_EQ(1, Cfg().GetConnectionDetails("quiet", record));
    ASSERT_EQ(1, m_history.StartCollection(record, HistoryMgr::kMySQL));
    ASSERT_EQ(1, m_history.WaitForCollection("quiet", 30000)) << LogText();
    ASSERT_EQ(1, m_history.StopCollection("quiet"));
    EXPECT_EQ("0", aborted()) << "stop";

    ASSERT_EQ(1, m_history.StartCollection(record, HistoryMgr::kMySQL));
    ASSERT_EQ(1, m_history.WaitForCollection("quiet", 30000)) << LogText();
    const auto start = std::chrono::steady_clock::now();
    m_history.StopAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "an idle thread ends without waiting for the cut";
    EXPECT_EQ("0", aborted()) << "shutdown";
    EXPECT_EQ(std::string::npos, qvtest::ReadFile(server.Dir() + "/error.log").find("Aborted connection"));
}

// An sshd of the test's own on a free port, in a process group of its own so that the whole
// group (listener and sessions) can be frozen. Serves the shared peer's users and host keys.
class ThrowawaySshd {
public:
    ~ThrowawaySshd() {
        if (m_pid > 0) {
            kill(-m_pid, SIGCONT);
            kill(-m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    // Empty on success, else the reason.
    std::string Start() {
        std::ifstream in(qvtest::TestEnvDir() + "/ssh/sshd_config");
        if (!in) return "no sshd_config of the shared peer";
        char tmpl[] = "/tmp/qv-sshd-XXXXXX";
        if (!mkdtemp(tmpl)) return "mkdtemp failed";
        m_dir = tmpl;
        m_port = qvtest::FreeLoopbackPort();
        std::ostringstream config;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("ListenAddress", 0) == 0)
                line = "ListenAddress 127.0.0.1:" + std::to_string(m_port);
            else if (line.rfind("PidFile", 0) == 0)
                line = "PidFile " + m_dir + "/sshd.pid";
            config << line << "\n";
        }
        std::ofstream(m_dir + "/sshd_config") << config.str();
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const std::string cfg = m_dir + "/sshd_config", log = m_dir + "/sshd.log";
        const char* argv[] = {"/usr/sbin/sshd", "-D", "-f", cfg.c_str(), "-E", log.c_str(), nullptr};
        const int rc = posix_spawn(&m_pid, argv[0], nullptr, &attr, const_cast<char**>(argv), environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            m_pid = 0;
            return "posix_spawn sshd failed";
        }
        for (int i = 0; i < 100; ++i) {
            if (qvtest::TcpAnswers(m_port)) return "";
            std::this_thread::sleep_for(50ms);
        }
        return "the throwaway sshd does not answer";
    }
    void Freeze() { kill(-m_pid, SIGSTOP); }
    void Thaw() { kill(-m_pid, SIGCONT); }
    int Port() const { return m_port; }

private:
    std::string m_dir;
    pid_t m_pid = 0;
    int m_port = 0;
};

// A throwaway MariaDB and sshd, and the listed server "frozen" towards both (MySQL and Linux
// system threads) with the given interval and connect time-outs.
class HistoryFrozenPeersTest : public HistoryThreadsTest {
protected:
    // Empty on success, else the reason to skip.
    std::string StartPeers(int intervalSeconds, int connectTimeoutSeconds) {
        std::string problem = server.Start();
        if (problem.empty()) problem = sshd.Start();
        if (!problem.empty()) return problem;
        ConnectionDetails out;
        AddServer("0001", "frozen", [&](ConnectionDetails& r) {
            Direct(r, server.Port(), collecttest::ThrowawayMariaDB::kUser, collecttest::ThrowawayMariaDB::kPassword);
            r.capture_interval = intervalSeconds;
            r.mysql.SetConnectTimeout(connectTimeoutSeconds);
            r.is_sshneeded = 1;
            r.server_os.SetAs("linux");
            collecttest::UseSshUser(r, 1, sshd.Port());
            r.system_connect_timeout = connectTimeoutSeconds;
        }, out);
        return "";
    }
    // StopAll's duration in ms; both peers run again afterwards.
    long long StopAllAndThaw() {
        const auto start = std::chrono::steady_clock::now();
        m_history.StopAll();
        const long long tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        kill(server.Pid(), SIGCONT);
        sshd.Thaw();
        return tookMs;
    }
    collecttest::ThrowawayMariaDB server;
    ThrowawaySshd sshd;
};

// The same with the system thread's sshd frozen too: its SSH socket is cut as well.
TEST_F(HistoryFrozenPeersTest, StopIsBoundedWhileTheServerAndItsSshdAreFrozenMidCycle) {
    QV_REQUIRE_PEER("ssh");
    const std::string problem = StartPeers(1, 5);
    if (!problem.empty()) GTEST_SKIP() << problem;
    m_history.Start();
    ASSERT_EQ(1, m_history.IsThreadRunning("frozen", HistoryMgr::kSystem));
    ASSERT_EQ(1, m_history.WaitForCollection("frozen", 30000)) << LogText();
    ASSERT_EQ(0, kill(server.Pid(), SIGSTOP));
    sshd.Freeze();
    std::this_thread::sleep_for(2500ms);
    const long long tookMs = StopAllAndThaw();
    EXPECT_LT(tookMs, 10000);
    EXPECT_EQ(0, HistoryMgr::LiveThreadCount());
}

// 1 when a TCP connection from this host to the loopback port is established (the kernel has
// accepted it for a listener that may be frozen).
bool HasEstablishedConnectionTo(int port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = remote.rfind(':');
            if (state == "01" && colon != std::string::npos &&
                std::stoi(remote.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

// A MariaDB and an sshd frozen before the threads connect: both connects sit in their
// handshakes (long time-outs), and the stop still joins every thread at once.
TEST_F(HistoryFrozenPeersTest, StopCutsConnectsStillInTheirHandshakes) {
    QV_REQUIRE_PEER("ssh");
    const std::string problem = StartPeers(60, 60);
    if (!problem.empty()) GTEST_SKIP() << problem;
    ASSERT_EQ(0, kill(server.Pid(), SIGSTOP));
    sshd.Freeze();
    m_history.Start();
    ASSERT_EQ(1, m_history.IsThreadRunning("frozen", HistoryMgr::kMySQL));
    ASSERT_EQ(1, m_history.IsThreadRunning("frozen", HistoryMgr::kSystem));
    // Both threads are in their handshakes once the kernel has taken their connections.
    for (int i = 0; i < 600 && !(HasEstablishedConnectionTo(server.Port()) && HasEstablishedConnectionTo(sshd.Port()));
         ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(HasEstablishedConnectionTo(server.Port()));
    ASSERT_TRUE(HasEstablishedConnectionTo(sshd.Port()));
    const long long tookMs = StopAllAndThaw();
    EXPECT_LT(tookMs, 2000);
    EXPECT_EQ(0, HistoryMgr::LiveThreadCount());
}

}  // namespace
