// The per-server registry of profiler sessions: defaults of unknown names, the waits of the
// pages and watchers, viewers, ending every session, and records kept alive by their holders.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sniff/realtimesessionregistry.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "tests/collect/collect_fixture.h"

namespace {

std::atomic<int64_t> g_now{0};
int64_t TestClock() { return g_now.load(); }

RealTimeSessionRef Record(const char* startTime = "") {
    auto session = std::make_shared<RealTimeSession>();
    session->startTime.SetAs(startTime);
    return session;
}

TEST(RealTimeSessionRegistry, UnknownNamesGiveTheirDefaultsAndWaitsOnThemEndAtOnce) {
    RealTimeSessionRegistry registry("db1");
    // Whatever the time-out, no wait happens: a vanished session counts as ended.
    for (int timeout : {-1, 0, 60000}) EXPECT_EQ(registry.WaitSessionEvent("none", EndSession, timeout), 1) << timeout;
    qxString name("new_session_rt");
    EXPECT_EQ(registry.WaitSessionEvent(name, WatcherExited, -1, "viewer-nobody-has"), 1);
    EXPECT_STREQ(name.GetText(), "new_session_rt");
    EXPECT_EQ(registry.GetSessionState("none"), 1);
    EXPECT_EQ(registry.GetSessionIsNew("none"), 0);
    EXPECT_EQ(registry.GetSessionAttached("none"), 0);
    EXPECT_EQ(registry.IsSessionStopped("none"), 0);
    EXPECT_EQ(registry.GetViewerCount("none"), 0);
    EXPECT_EQ(registry.GetLastViewerTime("none"), 0);
    EXPECT_EQ(registry.GetSessionDb("none"), nullptr);
    EXPECT_EQ(registry.FindSession("none"), nullptr);
    EXPECT_EQ(registry.TouchViewer("none", "v", "1"), 0);
    qxString text("kept");
    registry.GetSessionFilePath("none", text);
    registry.GetSessionTableId("none", text);
    registry.GetSessionDateLabel("none", text);
    registry.GetRunningSession(text, &text);
    EXPECT_STREQ(text.GetText(), "kept");
    registry.RenameNewSession("s1", "/x");  // no new recording: nothing
    EXPECT_EQ(registry.FindSession("s1"), nullptr);

    // Names are case-insensitive; the date label is the C locale's "%b%d" of the start.
    registry.AddSession("S1", Record("1797062400"));  // 2026-12-12 08:00 UTC
    registry.GetSessionDateLabel("s1", text);
    EXPECT_STREQ(text.GetText(), "Dec12");
    registry.AddSession("s2", Record());
    registry.GetSessionDateLabel("s2", text);
    EXPECT_STREQ(text.GetText(), "Dec12");
    // A kind above 8 is neither set nor waited on.
    registry.SetSessionEvent("s1", 9, 1);
    EXPECT_EQ(registry.WaitSessionEvent("s1", 9, -1), 1);
}

TEST(RealTimeSessionRegistry, ANewRecordingSavedMeanwhileIsFoundByItsViewer) {
    RealTimeSessionRegistry registry("db1");
    RealTimeSessionRef recording = Record();
    recording->isNew = 1;
    registry.AddSession(kNewRealTimeSessionName, recording);
    EXPECT_EQ(registry.TouchViewer(kNewRealTimeSessionName, "v1", "100"), 1);
    registry.RenameNewSession("s1", "/data/rt_s1.data");
    EXPECT_EQ(registry.FindSession(kNewRealTimeSessionName), nullptr);
    EXPECT_EQ(registry.FindSession("s1"), recording);
    EXPECT_EQ(registry.GetSessionIsNew("s1"), 0);
    qxString path;
    registry.GetSessionFilePath("s1", path);
    EXPECT_STREQ(path.GetText(), "/data/rt_s1.data");

    struct Case {
        const char* viewer;
        int tickSet;
        int expected;
        const char* nameAfter;
    } cases[] = {
        {"v1", 0, 0, "s1"},                 // s1's event is waited on, and it is not set
        {"v1", 1, 1, "s1"},                 // set: passes, the caller goes on under s1
        {"v2", 0, 1, "new_session_rt"},     // not s1's viewer: unknown, ended
        {nullptr, 0, 1, "new_session_rt"},  // no viewer id given
    };
    for (const Case& c : cases) {
        registry.SetSessionEvent("s1", TickRecorded, c.tickSet);
        qxString name(kNewRealTimeSessionName);
        EXPECT_EQ(registry.WaitSessionEvent(name, TickRecorded, 0, c.viewer), c.expected) << c.viewer;
        EXPECT_STREQ(name.GetText(), c.nameAfter);
    }
}

TEST(RealTimeSessionRegistry, ViewersPolledMoreThan180SecondsAgoGo) {
    RealTimeSessionRegistry registry("db1");
    RealTimeSessionRegistry::SetClockForTest(TestClock);
    g_now = 100000;
    registry.AddSession("s1", Record());
    registry.AddSession("s2", Record());
    struct Viewer {
        const char* id;
        int64_t polled;
        bool stays;
    } viewers[] = {{"exact", 100000 - 180, true}, {"stale", 100000 - 181, false}, {"now", 100000, true},
                   {"future", 100500, true}};
    for (const Viewer& v : viewers) registry.TouchViewer("s1", v.id, std::to_string(v.polled).c_str());
    registry.TouchViewer("s2", "exact", "1");
    EXPECT_EQ(registry.GetLastViewerTime("s1"), 100500);
    registry.PurgeStaleViewers("s1");
    RealTimeSessionRegistry::SetClockForTest(nullptr);
    EXPECT_EQ(registry.GetViewerCount("s1"), 3);
    qxString name;
    for (const Viewer& v : viewers) {
        name.SetAs("");
        RealTimeSessionRef found = registry.FindSessionByViewer(name, v.id);
        EXPECT_EQ(found != nullptr, v.stays || std::string(v.id) == "exact") << v.id;
    }
    // "exact" is a viewer of both: the first in key order, or the last.
    registry.FindSessionByViewer(name, "exact");
    EXPECT_STREQ(name.GetText(), "s1");
    registry.FindViewerSession(nullptr, "exact", name);
    EXPECT_STREQ(name.GetText(), "s2");
    registry.RemoveViewer("s2", "exact");
    registry.FindViewerSession(nullptr, "exact", name);
    EXPECT_STREQ(name.GetText(), "s1");

    // The running session: the first whose state is 0.
    registry.SetSessionState("s1", 2);
    registry.GetSessionTableId("s2", name);
    qxString running, table;
    registry.GetRunningSession(running, &table);
    EXPECT_STREQ(running.GetText(), "s2");
}

// A page leaving a session decides in the same step whether the session ends: with its last
// viewer (a recording only when forced). An ending record takes no viewer any more, so that a
// load never shares a session that is about to go.
TEST(RealTimeSessionRegistry, ASessionEndsWithItsLastViewerAndIsJoinedNoMoreThen) {
    RealTimeSessionRegistry registry("db1");
    EXPECT_EQ(registry.JoinSession("s1", "a", "100"), nullptr);
    EXPECT_EQ(registry.LeaveSession("s1", "a", 1, 0), 0);
    registry.AddSession("s1", Record());
    const RealTimeSessionRef first = registry.JoinSession("s1", "a", "100");
    EXPECT_TRUE(first && first == registry.FindSession("s1"));
    EXPECT_EQ(registry.JoinSession("s1", "b", "200"), first);
    EXPECT_EQ(registry.GetLastViewerTime("s1"), 200);

    EXPECT_EQ(registry.LeaveSession("s1", "a", 0, 0), 0) << "b still shows it";
    EXPECT_EQ(registry.LeaveSession("s1", "b", 0, 1), 0) << "it records";
    EXPECT_EQ(registry.GetViewerCount("s1"), 0);
    EXPECT_EQ(registry.JoinSession("s1", "a", "300"), first);
    EXPECT_EQ(registry.LeaveSession("s1", "a", 0, 0), 1);
    EXPECT_EQ(registry.JoinSession("s1", "b", "400"), nullptr);
    EXPECT_EQ(registry.GetViewerCount("s1"), 0);
    EXPECT_EQ(registry.LeaveSession("s1", "b", 0, 0), 1);

    // A new record under the name is joined again; forced, a watched one ends too.
    registry.AddSession("s1", Record());
    const RealTimeSessionRef second = registry.JoinSession("s1", "b", "500");
    EXPECT_TRUE(second && second != first);
    registry.JoinSession("s1", "c", "500");
    EXPECT_EQ(registry.LeaveSession("s1", "b", 1, 1), 1);
    EXPECT_EQ(registry.JoinSession("s1", "d", "600"), nullptr);
    EXPECT_EQ(registry.GetViewerCount("s1"), 1);
}

// A watcher as the control page runs one: it waits for EndSession, then reports its exit.
class Watcher {
public:
    explicit Watcher(RealTimeSessionRef session) : m_session(std::move(session)) {
        m_session->hasWatcher = 1;
        m_thread = std::thread([this] {
            m_session->events[EndSession].Wait(UINT32_MAX);
            m_done = 1;
            m_session->events[WatcherExited].Signal();
        });
    }
    ~Watcher() { m_thread.join(); }
    int Done() const { return m_done.load(); }

private:
    RealTimeSessionRef m_session;
    std::atomic<int> m_done{0};
    std::thread m_thread;
};

class RealTimeRegistryLogTest : public collecttest::CollectorFixture {};

TEST_F(RealTimeRegistryLogTest, StopAllSessionsWaitsOnlyForRunningWatchersEachWithinItsBound) {
    RealTimeSessionRegistry registry("db1");
    EXPECT_EQ(registry.StopAllSessions(), 1);  // nothing to end

    RealTimeSessionRef a = Record(), b = Record(), lone = Record();
    registry.AddSession("a", a);
    registry.AddSession("b", b);
    registry.AddSession("lone", lone);  // no watcher: nothing to wait for
    {
        Watcher wa(a), wb(b);
        EXPECT_EQ(registry.StopAllSessions(), 1);
        EXPECT_EQ(wa.Done() + wb.Done(), 2);
    }
    for (const RealTimeSessionRef& s : {a, b, lone}) {
        EXPECT_EQ(s->stopped, 1);
        EXPECT_EQ(s->events[EndSession].Wait(0), 1);
    }
    EXPECT_EQ(registry.FindSession("a"), nullptr);
    EXPECT_EQ(registry.FindSession("lone"), nullptr);

    // A watcher that never ends is given up after its bound, logged, and the map is emptied.
    RealTimeSessionRef hung = Record();
    hung->hasWatcher = 1;
    registry.AddSession("hung", hung);
    EXPECT_EQ(registry.StopAllSessions(20), 1);
    EXPECT_EQ(registry.FindSession("hung"), nullptr);
    EXPECT_TRUE(LogHas("StopAllSessions: the watcher of session hung did not end within 20 ms")) << LogText();
}

// A session recorded or opened again starts with its own events reset, but what its threads
// reported stays: the readers are idle and a watcher that has ended stays ended, so the stop
// waits for neither.
TEST_F(RealTimeRegistryLogTest, ResettingASessionKeepsWhatItsThreadsReported) {
    RealTimeSessionRegistry registry("db1");
    RealTimeSessionRef s = Record();
    s->hasWatcher = 1;
    const int reset[] = {StopRecording, TickRecorded, RecorderExited, FileBusy, EndSession, SavedElsewhere};
    for (qxEvent& event : s->events) event.Signal();
    registry.AddSession("s1", s);
    registry.ResetSessionEvents("s1");
    for (int kind : reset) EXPECT_EQ(s->events[kind].Wait(0), 0) << kind;
    for (int kind : {ChartReaderIdle, DataReaderIdle, WatcherExited}) EXPECT_EQ(s->events[kind].Wait(0), 1) << kind;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(registry.StopAllSessions(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(LogHas("did not end within")) << LogText();
}

TEST(RealTimeSessionRegistry, ReplacingARecordEndsItAndItsWaiterKeepsItAlive) {
    RealTimeSessionRegistry registry("db1");
    RealTimeSessionRef old = Record();
    old->memoryDb = new qxSQLiteDB;
    ASSERT_EQ(OpenSQLiteDB(":memory:", *old->memoryDb, nullptr, 0, nullptr, "db1"), 1);
    registry.AddSession("s1", old);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = registry.WaitSessionEvent("s1", EndSession, -1); });
    // The waiter holds the record once it has looked it up (map, test and waiter).
    while (old.use_count() < 3) std::this_thread::yield();
    registry.AddSession("s1", Record());
    old.reset();  // the waiter's reference is the last: the record is freed on its thread
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    RealTimeSessionRef current = registry.FindSession("s1");
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->events[EndSession].Wait(0), 0);
    EXPECT_EQ(current->events[ChartReaderIdle].Wait(0), 1);
    EXPECT_EQ(current->events[DataReaderIdle].Wait(0), 1);

    // A removed record stays usable for its holder.
    registry.RemoveSessionEx("s1", 1);
    EXPECT_EQ(registry.FindSession("s1"), nullptr);
    current->events[TickRecorded].Signal();
    EXPECT_EQ(current->events[TickRecorded].Wait(0), 1);
}

// Every operation from eight threads at once over two names that come and go.
TEST(RealTimeSessionRegistry, EveryOperationFromEightThreads) {
    RealTimeSessionRegistry registry("db1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&registry, t] {
            const char* names[] = {"new_session_rt", "s1"};
            qxString out;
            for (int i = 0; i < 400; ++i) {
                const char* name = names[(i + t) % 2];
                const std::string viewer = "v" + std::to_string(t);
                switch ((i * 7 + t) % 12) {
                case 0: registry.AddSession(name, Record("1797062400")); break;
                case 1: registry.RemoveSessionEx(name, i % 2); break;
                case 2: registry.RenameNewSession("s1", "/f"); break;
                case 3: registry.SetSessionEvent(name, i % 9, i % 2); break;
                case 4: {
                    qxString n(name);
                    registry.WaitSessionEvent(n, i % 9, 0, viewer.c_str());
                    break;
                }
                case 5:
                    registry.TouchViewer(name, viewer.c_str(), std::to_string(i).c_str());
                    registry.JoinSession(name, viewer.c_str(), std::to_string(i).c_str());
                    break;
                case 6:
                    registry.PurgeStaleViewers(name);
                    registry.RemoveViewer(name, viewer.c_str());
                    registry.LeaveSession(name, viewer.c_str(), i % 2, (i / 2) % 2);
                    break;
                case 7:
                    registry.FindViewerSession(nullptr, viewer.c_str(), out);
                    registry.FindSessionByViewer(out, viewer.c_str());
                    break;
                case 8:
                    registry.SetSessionState(name, i % 3);
                    registry.GetRunningSession(out, &out);
                    registry.GetSessionDateLabel(name, out);
                    break;
                case 9:
                    registry.SetSessionFilePath(name, "/p");
                    registry.GetSessionFilePath(name, out);
                    registry.SetSessionAttached(name, registry.GetSessionAttached(name) ^ 1);
                    registry.SetSessionIsNew(name, 1);
                    break;
                case 10:
                    registry.SetInnoDbLockInfo(i);
                    registry.SetServerIs563(registry.GetInnoDbLockInfo());
                    registry.SetRecordingActive(registry.GetServerIs563());
                    registry.SetRunningMode(registry.GetRunningMode() % 2 + 1);
                    registry.ResetSessionEvents(name);
                    break;
                default:
                    if (i % 50 == 11) registry.StopAllSessions(0);
                    if (RealTimeSessionRef s = registry.FindSession(name)) s->events[FileBusy].Wait(0);
                    break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    registry.StopAllSessions(0);
    EXPECT_EQ(registry.FindSession("s1"), nullptr);
}

}  // namespace
