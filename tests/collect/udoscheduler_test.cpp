// The custom SQL objects' scheduler: which (object, server) pairs start when, that a pair never
// runs twice at once, the switches that skip a server, start and stop, and collectors rebuilt
// after a server's settings change. Collections are replaced by a recording hook; the due
// decisions run on a test clock.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/udomgr.h"
#include "tests/collect/collect_fixture.h"
#include "tests/collect/collect_test_util.h"

namespace {

using collecttest::CollectorFixture;

// Atomic because the scheduler reads it through TestClock while the test thread moves it forward.
// It counts in the same seconds as the objects' intervals.
std::atomic<int64_t> g_now{1000000};
int64_t TestClock() { return g_now.load(); }

struct Call {
    int id;
    std::string server;
    int port;
    std::string directory;
};

// Guards every global below it; g_changed is notified when a collection starts and when Release is
// called.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Call> g_calls;
std::map<std::string, int> g_running;  // "id:server" -> collections running now
// Counts starts that found the same pair still running, so any value above 0 means a pair ran
// twice at once.
int g_overlap = 0;
std::string g_blockServer;  // collections on this server wait until released
// Stays set until the next SetUp, so after a release later collections on the blocked server pass
// straight through.
bool g_release = false;

// Stands in for a real collection. The call is recorded before any blocking, so a held collection
// already shows up in Started().
int RecordingHook(const Udo& object, const ConnectionDetails& server, qxEvent* stop) {
    std::string key = std::to_string(object.GetId()) + ":" + server.name.GetText();
    std::unique_lock<std::mutex> guard(g_lock);
    // The count goes up before the wait below: a second start of "10:s2" while the first is held
    // raises it to 2 and is noted as an overlap.
    if (++g_running[key] > 1) ++g_overlap;
    g_calls.push_back({object.GetId(), server.name.GetText(), server.mysql.GetPort(), server.directoryPath.GetText()});
    g_changed.notify_all();
    // Waiting gives up g_lock, so collections on other servers can still record. The condition is
    // tested only when g_changed is notified, so setting the stop event alone does not wake it.
    if (g_blockServer == server.name.GetText())
        g_changed.wait(guard, [&] { return g_release || stop->Wait(0); });
    --g_running[key];
    return 1;
}

// A shipped definition file holding only the given custom SQL objects (id, name, properties).
struct Object {
    int id;
    std::string name;
    std::map<int, std::string> properties;  // property id -> value
};

// Names and values are pasted into the SQL unescaped, so they must not contain a single quote. A
// failed assertion returns only from this function, and the caller carries on.
void WriteShipped(const std::string& path, const std::vector<Object>& objects) {
    std::string sql = collecttest::UdoShippedSchemaSql();
    for (const Object& o : objects) {
        sql += "INSERT INTO udo_master VALUES (" + std::to_string(o.id) + ", '" + o.name + "', 1, 'md5');";
        for (const auto& p : o.properties)
            sql += "INSERT INTO content VALUES (" + std::to_string(o.id) + ", " + std::to_string(p.first) + ", '" +
                   p.second + "');";
    }
    ASSERT_TRUE(collecttest::ApplySql(path, sql));
}

// A test calls Servers first, then Start, then alternates clock changes with Settle and reads the
// result through Started.
class UdoSchedulerTest : public CollectorFixture {
protected:
    void SetUp() override {
        CollectorFixture::SetUp();
        g_now = 1000000;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_calls.clear();
            g_running.clear();
            g_overlap = 0;
            g_blockServer.clear();
            g_release = false;
        }
        // The test settings are static on UdoMgr, so they are in place before a test creates its
        // manager.
        UdoMgr::SetClockForTest(TestClock);
        UdoMgr::SetCollectHookForTest(RecordingHook);
        UdoMgr::SetPoolSizeForTest(4);
    }
    void TearDown() override {
        // Must come before StopCollection: a collection held in the hook needs the notification
        // sent here to end.
        Release();
        if (m_mgr) m_mgr->StopCollection();
        // The manager goes before the hook and clock are removed, so it never runs with them
        // missing.
        m_mgr.reset();
        UdoMgr::SetClockForTest(nullptr);
        UdoMgr::SetCollectHookForTest(nullptr);
        UdoMgr::SetPoolSizeForTest(0);
        CollectorFixture::TearDown();
    }

    void Servers(int count) {
        for (int i = 1; i <= count; ++i) {
            ConnectionDetails out;
            char id[16];
            // The id doubles as the directory name the tests look up: 1 gives "0001".
            snprintf(id, sizeof id, "%04d", i);
            AddServer(id, "s" + std::to_string(i), [](ConnectionDetails& r) { Direct(r, 3306, "u", "p"); }, out);
        }
    }

    // Needs at least one server and one object, because otherwise StartCollection leaves the
    // manager not running and the assertion fails.
    void Start(const std::vector<Object>& objects) {
        std::string shipped = m_root + "/Udo-shipped.def";
        WriteShipped(shipped, objects);
        m_mgr = UdoMgr::CreateForTest((m_root + "/Udo.def").c_str(), shipped.c_str());
        m_mgr->StartCollection();
        ASSERT_EQ(m_mgr->IsRunning(), 1) << LogText();
    }

    // Two more passes after now, and everything they queued has run.
    void Settle() {
        // Two passes are needed because one may already be under way with the old clock value; the
        // second begins after the caller's change.
        uint64_t passes = m_mgr->GetPassCountForTest();
        m_mgr->WakeForTest();
        ASSERT_TRUE(qvtest::WaitUntil([&] {
            m_mgr->WakeForTest();
            return m_mgr->GetPassCountForTest() >= passes + 2 && m_mgr->IsIdleForTest();
        })) << LogText();
    }

    static void Release() {
        std::lock_guard<std::mutex> guard(g_lock);
        g_release = true;
        g_changed.notify_all();
    }

    // Sorted because pool threads record in no fixed order. Repeats are kept, so callers can count
    // the starts of a pair.
    static std::vector<std::string> Started() {
        std::lock_guard<std::mutex> guard(g_lock);
        std::vector<std::string> out;
        for (const Call& c : g_calls) out.push_back(std::to_string(c.id) + ":" + c.server);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Clears only the calls; the running counts must survive for overlaps to be noticed.
    static void Forget() {
        std::lock_guard<std::mutex> guard(g_lock);
        g_calls.clear();
    }

    std::unique_ptr<UdoMgr> m_mgr;
};

// The interval is text, so that tests can pass an empty or zero one.
Object Sql(int id, const std::string& name, const std::string& interval, const std::string& enabled = "1",
           const std::string& servers = "all") {
    return Object{id, name, {{1, enabled}, {2, interval}, {3, "SELECT 1"}, {4, servers}}};
}

TEST_F(UdoSchedulerTest, DueObjectStartsOnEveryServerAtTheFirstPassAndAgainAfterItsInterval) {
    Servers(3);
    Start({Sql(10, "every minute", "60")});
    Settle();
    EXPECT_EQ(Started(), (std::vector<std::string>{"10:s1", "10:s2", "10:s3"}));
    // Until it is due again the scheduler sleeps (a wake-up Settle left may make one pass).
    const uint64_t passes = m_mgr->GetPassCountForTest();
    // Real time passes while the test clock stands still; a scheduler waking every second would
    // make at least two passes here and exceed the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_LE(m_mgr->GetPassCountForTest(), passes + 1) << "no pass a second while nothing is due";

    Forget();
    g_now += 59;
    Settle();
    EXPECT_TRUE(Started().empty());

    // Now exactly 60 seconds after the first start, which shows that an object is due at its
    // interval, not only after it.
    g_now += 1;
    Settle();
    EXPECT_EQ(Started(), (std::vector<std::string>{"10:s1", "10:s2", "10:s3"}));
}

TEST_F(UdoSchedulerTest, APlantedObjectWithoutAUsableIntervalRunsEveryFiveMinutes) {
    Servers(1);
    Start({Sql(10, "missing", ""), Sql(11, "zero", "0")});
    Settle();
    EXPECT_EQ(Started(), (std::vector<std::string>{"10:s1", "11:s1"}));
    Forget();
    // Both objects fall back to 300 seconds: not due at 299, due at 300.
    g_now += 299;
    Settle();
    EXPECT_TRUE(Started().empty());
    g_now += 1;
    Settle();
    EXPECT_EQ(Started(), (std::vector<std::string>{"10:s1", "11:s1"}));
}

TEST_F(UdoSchedulerTest, EnabledFlagServersListAndServerSwitchesDecideWhereItRuns) {
    Servers(4);
    ConnectionDetails s3, s4;
    ASSERT_EQ(Cfg().GetConnectionDetails("s3", s3), 1);
    s3.is_capture = 0;
    ASSERT_EQ(Cfg().UpdateConnectionDetails(s3, "s3"), 1);
    ASSERT_EQ(Cfg().GetConnectionDetails("s4", s4), 1);
    ASSERT_EQ(Cfg().StoreDataCollectionState("s4", 1), 1);

    // The " S2 " entry has to match server s2, so the list is compared without regard to case or
    // surrounding spaces.
    Start({Sql(10, "all servers", "60"), Sql(11, "one server", "60", "1", " S2 "),
           Sql(12, "disabled", "60", "0")});
    Settle();
    EXPECT_EQ(Started(), (std::vector<std::string>{"10:s1", "10:s2", "11:s2"}));

    // Enabled in place: it starts at the next pass, being due since it never started.
    Forget();
    // The clock does not move, so objects 10 and 11 stay quiet and only 12 starts, still not on s3
    // or s4.
    m_mgr->FindUdo(kUdoSql, "disabled")->SetEnabled(1);
    Settle();
    EXPECT_EQ(Started(), (std::vector<std::string>{"12:s1", "12:s2"}));
}

TEST_F(UdoSchedulerTest, ABusyPairIsSkippedWhileOtherServersStart) {
    Servers(3);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_blockServer = "s2";
    }
    Start({Sql(10, "every second", "1")});
    // Settle cannot be used while s2 is held, since it waits for the manager to be idle.
    ASSERT_TRUE(qvtest::WaitUntil([] { return Started().size() >= 3; }));
    for (int i = 0; i < 3; ++i) {
        g_now += 1;
        uint64_t passes = m_mgr->GetPassCountForTest();
        ASSERT_TRUE(qvtest::WaitUntil([&] {
            m_mgr->WakeForTest();
            return m_mgr->GetPassCountForTest() >= passes + 2;
        }));
    }
    // Passes only queue work, so wait for the collections themselves: the first start plus one for
    // each of the three clock steps makes 4.
    ASSERT_TRUE(qvtest::WaitUntil([] {
        std::vector<std::string> started = Started();
        return std::count(started.begin(), started.end(), "10:s1") >= 4;
    }));
    std::vector<std::string> started = Started();
    EXPECT_EQ(std::count(started.begin(), started.end(), "10:s2"), 1);
    Release();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(g_overlap, 0);
    }
}

TEST_F(UdoSchedulerTest, StartAndStopAreIdempotentAndAStopDropsTheCollectors) {
    Servers(1);
    Start({Sql(10, "every minute", "60")});
    Settle();
    // One object on one server makes one collector.
    EXPECT_EQ(m_mgr->GetCollectorCountForTest(), 1);
    m_mgr->StartCollection();
    EXPECT_EQ(m_mgr->IsRunning(), 1);
    m_mgr->StopCollection();
    EXPECT_EQ(m_mgr->IsRunning(), 0);
    EXPECT_EQ(m_mgr->GetCollectorCountForTest(), 0);
    m_mgr->StopCollection();
    EXPECT_EQ(m_mgr->IsRunning(), 0);
    EXPECT_EQ(m_mgr->WaitPaused(0), 1);  // nothing runs: the maps are free

    m_mgr->StartCollection();
    EXPECT_EQ(m_mgr->IsRunning(), 1);
}

TEST_F(UdoSchedulerTest, NothingStartsWithoutAServerOrAnObject) {
    // Does not use the Start helper, which asserts that the manager is running.
    std::string shipped = m_root + "/Udo-shipped.def";
    WriteShipped(shipped, {Sql(10, "every minute", "60")});
    m_mgr = UdoMgr::CreateForTest((m_root + "/Udo.def").c_str(), shipped.c_str());
    m_mgr->StartCollection();  // no server
    EXPECT_EQ(m_mgr->IsRunning(), 0);
    m_mgr.reset();
    Servers(1);
    WriteShipped(m_root + "/empty.def", {});
    m_mgr = UdoMgr::CreateForTest((m_root + "/Udo2.def").c_str(), (m_root + "/empty.def").c_str());
    m_mgr->StartCollection();  // no object
    EXPECT_EQ(m_mgr->IsRunning(), 0);
}

TEST_F(UdoSchedulerTest, PauseHoldsTheSchedulerUntilResumed) {
    Servers(1);
    Start({Sql(10, "every second", "1")});
    Settle();
    m_mgr->RequestPause();
    // Only once the pause is confirmed can the calls be cleared and the pass count read without a
    // pass slipping in between.
    ASSERT_EQ(m_mgr->WaitPaused(10000), 1);
    Forget();
    uint64_t passes = m_mgr->GetPassCountForTest();
    g_now += 5;
    m_mgr->WakeForTest();
    EXPECT_EQ(m_mgr->GetPassCountForTest(), passes);
    m_mgr->Resume();
    Settle();
    // Five intervals went by during the pause, yet one start is expected: missed runs are not made
    // up.
    EXPECT_EQ(Started(), (std::vector<std::string>{"10:s1"}));
}

TEST_F(UdoSchedulerTest, EditedPortAndReAddedServerReachTheNextCollection) {
    Servers(1);
    Start({Sql(10, "every minute", "60")});
    Settle();
    ConnectionDetails s1;
    ASSERT_EQ(Cfg().GetConnectionDetails("s1", s1), 1);
    s1.mysql.SetPort(3307);
    ASSERT_EQ(Cfg().UpdateConnectionDetails(s1, "s1"), 1);
    g_now += 60;
    Settle();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The calls are not cleared in this test, so the sizes are running totals, and asserting
        // them protects the indexing that follows.
        ASSERT_EQ(g_calls.size(), 2u);
        EXPECT_EQ(g_calls[0].port, 3306);
        EXPECT_EQ(g_calls[1].port, 3307);
    }

    // Deleted and added again under its name, in a new directory.
    ASSERT_EQ(Cfg().RemoveConnection("s1"), 1);
    std::filesystem::remove_all(ServerDir("0001"));
    ConnectionDetails again;
    AddServer("0002", "s1", [](ConnectionDetails& r) { Direct(r, 3306, "u", "p"); }, again);
    g_now += 60;
    Settle();
    std::lock_guard<std::mutex> guard(g_lock);
    ASSERT_EQ(g_calls.size(), 3u);
    // The name and port match the first server's, so only the directory shows whether a collector
    // for the removed server was reused.
    EXPECT_EQ(g_calls[2].directory, ServerDir("0002"));
}

}  // namespace
