// A notifier round judges the host figures of its own round. The MySQL collection thread starts
// the round right after its own sample; the host thread's sample of the same round comes a
// moment later over SSH. Run by the collection threads against the MariaDB and OpenSSH peers,
// with two System counters that show which host sample a round read: the host's uptime (the
// sample itself) and the difference of the uptime (the window the sample's deltas span). A host
// whose sshd accepts and never answers (a listener of the test's own) slows no MySQL round.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/historymgr.h"
#include "counters/countergroup.h"
#include "src/qxdictionary.h"
#include "tests/alerts/notifier_fixture.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

using namespace std::chrono_literals;
using notifiertest::Query;
using notifiertest::Value;

// What the test saw of each round: the newest MySQL sample when it started, and the values its
// two counters left in events.data when both modes were written.
struct SeenRound {
    long long mysqlTimestamp = 0;
    long long startedMs = 0;  // wall clock
    std::string uptime;
    std::string window;
};

std::mutex s_lock;
std::vector<SeenRound> s_rounds;
std::string s_mysqlData, s_events;
int s_gid = 0, s_uptime = 0, s_window = 0;

std::string CurrentValue(int cid) {
    return Value(s_events, "SELECT value FROM events WHERE group_id = " + std::to_string(s_gid) +
                               " AND counter_id = " + std::to_string(cid) + " ORDER BY last_seen DESC, id DESC LIMIT 1");
}

void OnRound(const char* server, int step) {
    if (!server || std::string(server) != "db1") return;
    if (step == EventMgr::kRoundStarted) {
        const std::string newest = Value(s_mysqlData, "SELECT MAX(server_timestamp) FROM timestamp_master");
        std::lock_guard<std::mutex> guard(s_lock);
        s_rounds.push_back(SeenRound());
        s_rounds.back().mysqlTimestamp = newest.empty() ? 0 : std::stoll(newest);
        s_rounds.back().startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    } else if (step == EventMgr::kRoundWorkersJoined) {
        const std::string uptime = CurrentValue(s_uptime), window = CurrentValue(s_window);
        std::lock_guard<std::mutex> guard(s_lock);
        if (s_rounds.empty()) return;
        s_rounds.back().uptime = uptime;
        s_rounds.back().window = window;
    }
}

// A loopback TCP listener that accepts every connection and never sends a byte: an sshd that hangs
// in its handshake.
class SilentListener {
public:
    SilentListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_fd, 16) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                std::lock_guard<std::mutex> guard(m_lock);
                m_clients.push_back(client);
            }
        });
    }
    ~SilentListener() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        for (int client : m_clients) close(client);
        if (m_fd >= 0) close(m_fd);
    }
    int Port() const { return m_port; }
    size_t Accepted() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_clients.size();
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<int> m_clients;
};

class HostRoundTest : public notifiertest::NotifierFixture {
protected:
    void SetUp() override {
        NotifierFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(UseDefaultCounters());
        // Both always alert, so every round that judges them writes their value.
        ASSERT_NO_FATAL_FAILURE(AddCounter("host uptime", {{"Value", "Qorval.System.General.uptime"}}));
        ASSERT_NO_FATAL_FAILURE(AddCounter("host window", {{"Value", "Qorval.System.General.uptime"},
                                                          {"Uptime", "Qorval.System.General.uptime"}}));
        CounterGroup* group = CounterMgr::GetInstance()->GetGroupByName("Round");
        ASSERT_NE(nullptr, group);
        s_gid = group->GetId();
        s_uptime = group->FindCounterIdByName("host uptime");
        s_window = group->FindCounterIdByName("host window");
        ASSERT_TRUE(s_uptime > 0 && s_window > 0);
        s_mysqlData = MysqlData();
        s_events = Events();
        std::lock_guard<std::mutex> guard(s_lock);
        s_rounds.clear();
    }
    void TearDown() override {
        m_history.StopAll();
        EventMgr::SetRoundHookForTest(nullptr);
        NotifierFixture::TearDown();
    }
    static void AddCounter(const char* name, std::map<std::string, std::string> properties) {
        properties.emplace("Warning", "\"0\"");
        properties.emplace("AlertCondition", "QvAlertAbove");
        properties.emplace("Catalog", "System");
        qxDictionary table(0, qxDictionary::DeleteEntry);
        for (const auto& p : properties) table.Insert(p.first.c_str(), new qxString(p.second.c_str()));
        table.Insert("Enabled", new qxString("1"));
        table.Insert("MailAlert", new qxString("Yes"));
        ASSERT_EQ(1, CounterMgr::GetInstance()->SaveCounterToGroup(table, "Round", name, 0, 0));
    }
    std::vector<SeenRound> Rounds() {
        std::lock_guard<std::mutex> guard(s_lock);
        return s_rounds;
    }
    // The server time of the host sample whose uptime is uptimeMs (0 when none has it).
    long long HostSampleTime(const std::string& uptimeMs) const {
        const std::string t = Value(ServerDir("0001") + "/system.data",
                                    "SELECT server_timestamp FROM timestamp_master WHERE server_uptime = " + uptimeMs);
        return t.empty() ? 0 : std::stoll(t);
    }

    qvssh::KnownHostsScope m_knownHosts;
    HistoryMgr m_history;
};

// Added with empty files, the threads of db1 run their quick repeats and then one round per
// interval. The first round is the System counters' warm-up; every later one judges the host
// sample taken with its own MySQL sample, never the one an interval older, and never the
// quick repeat's sample, whose deltas span only a second or two.
TEST_F(HostRoundTest, EachRoundJudgesTheHostSampleOfItsOwnRound) {
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_PEER("ssh");
    const int interval = 6;
    ASSERT_NO_FATAL_FAILURE(AddDb1([&](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
        r.server_os.SetAs("linux");
        r.is_sshneeded = 1;
        r.capture_interval = interval;
        r.is_sendmail = 0;
        collecttest::UseSshUser(r, 1);
    }));
    EventMgr::SetRoundHookForTest(&OnRound);
    ASSERT_EQ(1, m_history.StartCollection(m_server, HistoryMgr::kMySQL));
    ASSERT_EQ(1, m_history.StartCollection(m_server, HistoryMgr::kSystem));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto judged = [&] {
        std::vector<SeenRound> rounds = Rounds();
        return std::count_if(rounds.begin(), rounds.end(), [](const SeenRound& r) { return !r.uptime.empty(); });
    };
    while (judged() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    m_history.StopAll();
    Notifier().WaitForRound(60000);

    const std::vector<SeenRound> rounds = Rounds();
    ASSERT_GE(rounds.size(), 4u) << LogText();
    EXPECT_EQ("", rounds[0].uptime) << "the first round is the System counters' warm-up";
    for (size_t i = 1; i < rounds.size(); ++i) {
        const SeenRound& r = rounds[i];
        if (r.uptime.empty()) continue;  // the last round may have been stopped
        const long long host = HostSampleTime(r.uptime);
        ASSERT_GT(host, 0) << "round " << i << " judged an uptime no host sample has: " << r.uptime;
        // The host sample is taken with the round's MySQL sample: not before it (a second of
        // clock rounding aside), and in any case not an interval before it.
        EXPECT_GE(host, r.mysqlTimestamp - 1) << "round " << i << " judged the host sample of an earlier round";
        EXPECT_GE(std::stoll(r.window), interval * 1000 / 2)
            << "round " << i << " judged a delta over a quick-repeat window";
    }
}

// The host's sshd accepts and never answers: every host round waits out its connect time-out
// (3 s, half the interval) once and finds the host down. The MySQL rounds keep their interval all
// the same (their samples an interval apart, not an interval and the half interval each round
// waited for the host), and once a host round found the host down no round waits for the host:
// its notifier round begins with its MySQL sample.
TEST_F(HostRoundTest, AHostThatNeverAnswersSlowsNoMySQLRound) {
    QV_REQUIRE_PEER("mariadb");
    SilentListener silent;
    ASSERT_GT(silent.Port(), 0);
    const int interval = 6;
    ASSERT_NO_FATAL_FAILURE(AddDb1([&](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
        r.server_os.SetAs("linux");
        r.is_sshneeded = 1;
        r.capture_interval = interval;
        r.is_sendmail = 0;
        collecttest::UseSshUser(r, 0, silent.Port());
        r.system_connect_timeout = 3;
    }));
    EventMgr::SetRoundHookForTest(&OnRound);
    ASSERT_EQ(1, m_history.StartCollection(m_server, HistoryMgr::kMySQL));
    ASSERT_EQ(1, m_history.StartCollection(m_server, HistoryMgr::kSystem));
    // The quick repeat's two samples, then six rounds.
    const size_t samples = 8;
    auto stored = [&] { return Query(s_mysqlData, "SELECT server_timestamp FROM timestamp_master ORDER BY timestamp_id"); };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (stored().size() < samples && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    m_history.StopAll();
    Notifier().WaitForRound(60000);

    const auto rows = stored();
    ASSERT_GE(rows.size(), samples) << LogText();
    const long long first = std::stoll(rows[2][0]), last = std::stoll(rows[samples - 1][0]);
    const long long intervals = static_cast<long long>(samples) - 3;
    EXPECT_LE(last - first, intervals * interval + 2) << "the MySQL rounds fell behind their interval";
    EXPECT_GE(last - first, intervals * interval - 2);

    const std::string system = ServerDir("0001") + "/system.data";
    const std::string down =
        Value(system, "SELECT MIN(server_timestamp) FROM timestamp_master WHERE server_is_connected = 0");
    ASSERT_FALSE(down.empty()) << "a host round found the host down";
    // A host round that found the host down asks it nothing more: one connection per round (and
    // one of a round the stop cut short), each waiting out one connect time-out.
    const size_t downRounds = static_cast<size_t>(
        std::stoll(Value(system, "SELECT COUNT(*) FROM timestamp_master WHERE server_is_connected = 0")));
    EXPECT_GE(silent.Accepted(), downRounds);
    EXPECT_LE(silent.Accepted(), downRounds + 1);
    int after = 0;
    for (const SeenRound& r : Rounds()) {
        if (r.mysqlTimestamp <= std::stoll(down) + 1) continue;
        ++after;
        EXPECT_LT(r.startedMs - r.mysqlTimestamp * 1000, interval * 1000 / 2)
            << "the round of the sample at " << r.mysqlTimestamp << " waited for a host found down";
    }
    EXPECT_GE(after, 2);
}

}  // namespace
