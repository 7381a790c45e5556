// A notifier round judges the host figures of its own round. The MySQL collection thread starts
// the round right after its own sample; the host thread's sample of the same round comes a
// moment later over SSH. Run by the collection threads against the MariaDB and OpenSSH peers,
// with two System counters that show which host sample a round read: the host's uptime (the
// sample itself) and the difference of the uptime (the window the sample's deltas span).
#include <algorithm>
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
    } else if (step == EventMgr::kRoundWorkersJoined) {
        const std::string uptime = CurrentValue(s_uptime), window = CurrentValue(s_window);
        std::lock_guard<std::mutex> guard(s_lock);
        if (s_rounds.empty()) return;
        s_rounds.back().uptime = uptime;
        s_rounds.back().window = window;
    }
}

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

}  // namespace
