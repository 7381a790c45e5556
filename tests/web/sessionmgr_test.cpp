// The session table: expiry and purge, tasks, slot databases and their closing, identifiers,
// and concurrent use (also run under ThreadSanitizer).
#include "web/sessionmgr.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxsqlite.h"
#include "tests/common/tempdir.h"

namespace {

// Drives a session table through expiry, tasks, database slots and threads. Most tests run on a
// clock that reads g_now, so they pass time by adding seconds to it instead of waiting. Databases
// come from OpenDb with a deleter that counts, which turns the moment of closing into a number to
// check. The last test goes back to the real clock and lets readers race with a thread that
// removes and adds sessions.
std::atomic<int64_t> g_now{1000000};
int64_t TestClock() { return g_now.load(); }

class SessionTable : public testing::Test {
protected:
    void SetUp() override {
        // The counter is shared by all tests in the process, so each one starts again from the
        // same second. The clock is set on the class and not on one table, so it also serves
        // tables a test creates itself.
        g_now.store(1000000);
        SessionMgr::SetClockForTest(TestClock);
    }
    // Without the reset, later tests that do not use this fixture would still run on the frozen
    // clock.
    void TearDown() override { SessionMgr::SetClockForTest(nullptr); }

    // A database in the temporary directory whose deletion is counted.
    std::shared_ptr<qxSQLiteDB> OpenDb(const char* name, std::atomic<int>& closed) {
        // The deleter keeps a reference to the caller's counter, while m_table lives longer than
        // the test body. A test must therefore have seen its databases closed before its local
        // counter goes out of scope.
        auto* db = new qxSQLiteDB;
        EXPECT_EQ(1, OpenSQLiteDB((m_dir.path + "/" + name).c_str(), *db, nullptr, 1, nullptr, nullptr));
        return std::shared_ptr<qxSQLiteDB>(db, [&closed](qxSQLiteDB* p) {
            ++closed;
            delete p;
        });
    }

    SessionMgr m_table;
    qvtest::TempDir m_dir{"qv_session"};
};

// The keys have the full form the table works with: the "SessionID=" prefix and 32 characters, as
// many as NewSessionId makes.
const qxString kA("SessionID=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const qxString kB("SessionID=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
const qxString kC("SessionID=cccccccccccccccccccccccccccccccc");

TEST_F(SessionTable, ValidationTouchesItsOwnAndPurgesOtherExpiredSessions) {
    // A session lasts 12000 s from its last use. B was last used at 989000 and ends at 1001000; C
    // was last used at 980000 and ended at 992000. Adding does not purge, so all three are
    // counted.
    m_table.AddSession(kA, g_now.load(), 1, qxString("alice"));
    m_table.AddSession(kB, g_now.load() - 11000, 2, qxString("bob"));   // expires in 1000 s
    m_table.AddSession(kC, g_now.load() - 20000, 3, qxString("carol"));  // already expired
    EXPECT_EQ(3, m_table.GetSessionCount());

    // Keys match without regard to case; validating twice keeps the later expiry.
    EXPECT_EQ(1, m_table.Validate(qxString("sessionid=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")));
    EXPECT_EQ(2, m_table.GetSessionCount()) << "the expired session of another user stays";
    qxString name;
    EXPECT_EQ(0, m_table.GetUserName(kC, name));
    EXPECT_STREQ("", name.GetText());

    g_now += 1500;  // B has expired now, A not (touched at 1000000 + 12000 s)
    // The time is 1001500. Validating A removes B, which ended at 1001000, and moves A's own end
    // to 1013500.
    EXPECT_EQ(1, m_table.Validate(kA));
    EXPECT_EQ(0, m_table.GetUserName(kB, name));
    EXPECT_EQ(1, m_table.GetUserName(kA, name));
    EXPECT_STREQ("alice", name.GetText());

    // Exactly at the expiry a session is still valid; a second later it is refused and removed.
    g_now += SessionMgr::kSessionLifetime;
    // The clock now stands at 1013500, exactly A's end, so the session still passes and is
    // extended to 1025500. The next step goes to 1025501, one second too far.
    EXPECT_EQ(1, m_table.Validate(kA));
    g_now += SessionMgr::kSessionLifetime + 1;
    EXPECT_EQ(0, m_table.Validate(kA));
    EXPECT_EQ(0, m_table.GetSessionCount());
    EXPECT_EQ(0, m_table.Validate(kA));
    // Neither validating nor touching brings a removed session back.
    EXPECT_EQ(0, m_table.Touch(kA));
}

TEST_F(SessionTable, RemovalTouchAndUserSessions) {
    m_table.AddSession(kA, g_now.load(), 1, qxString("Alice"));
    m_table.AddSession(kB, g_now.load(), 2, qxString("alice"));
    m_table.AddSession(kC, g_now.load(), 3, qxString("bob"));

    // Touching C at 1011000 moves its end to 1023000. At 1013000 both A and B are past their end
    // of 1012000, and B survives only because its key is passed to the purge.
    g_now += 11000;
    EXPECT_EQ(1, m_table.Touch(kC));
    g_now += 2000;
    m_table.PurgeExpired(kB);
    EXPECT_EQ(2, m_table.GetSessionCount()) << "A purged, B kept as the key to keep, C touched";

    // User names match without regard to letter case. The result does not say whether anything was
    // removed, as the call for "nobody" returns 1 too; RemoveSession does tell, with 0 the second
    // time.
    EXPECT_EQ(1, m_table.RemoveUserSessions("ALICE"));
    EXPECT_EQ(1, m_table.GetSessionCount());
    EXPECT_EQ(1, m_table.RemoveUserSessions(qxString("nobody")));
    EXPECT_EQ(1, m_table.RemoveSession(kC));
    EXPECT_EQ(0, m_table.RemoveSession(kC));
    EXPECT_EQ(0, m_table.GetSessionCount());
}

TEST_F(SessionTable, TasksPublishProgressUntilCancelled) {
    const qxString task("42"), other("43");
    EXPECT_EQ(0, m_table.AddTask(kA, task)) << "no session";
    m_table.AddSession(kA, g_now.load(), 1, qxString("alice"));
    EXPECT_EQ(1, m_table.AddTask(kA, task));

    SessionTask progress;
    progress.message.SetAs("Reading");
    progress.total = 100;
    progress.processed = 10;
    EXPECT_EQ(1, m_table.UpdateTask(kA, task, progress));

    // The odd starting values show that a failed lookup leaves the caller's structure untouched.
    SessionTask seen;
    seen.message.SetAs("untouched");
    seen.total = -5;
    EXPECT_EQ(0, m_table.GetTask(kA, other, seen));
    EXPECT_STREQ("untouched", seen.message.GetText());
    EXPECT_EQ(-5, seen.total);
    EXPECT_EQ(1, m_table.GetTask(kA, task, seen));
    EXPECT_STREQ("Reading", seen.message.GetText());
    EXPECT_EQ(100, seen.total);
    EXPECT_EQ(10, seen.processed);

    EXPECT_EQ(0, m_table.IsTaskCancelled(kA, task));
    m_table.CancelTask(kA, task);
    m_table.CancelTask(kA, other);  // missing: nothing
    EXPECT_EQ(1, m_table.IsTaskCancelled(kA, task));
    progress.processed = 50;
    // The refused update is not stored either: processed stays at 10 and does not become 50. The
    // cancelled task itself can still be read.
    EXPECT_EQ(0, m_table.UpdateTask(kA, task, progress)) << "a cancelled task tells the reader to stop";
    EXPECT_EQ(1, m_table.GetTask(kA, task, seen));
    EXPECT_EQ(10, seen.processed);

    // The tasks go with their session.
    EXPECT_EQ(1, m_table.RemoveSession(kA));
    EXPECT_EQ(0, m_table.GetTask(kA, task, seen));
    // A missing task counts as not cancelled, so a worker that asks only this would go on after
    // its session ended. The 0 from UpdateTask covers both cases.
    EXPECT_EQ(0, m_table.IsTaskCancelled(kA, task));
    EXPECT_EQ(0, m_table.UpdateTask(kA, task, progress));
}

TEST_F(SessionTable, SlotDatabasesCloseWithTheirLastHolder) {
    std::atomic<int> closed{0};
    EXPECT_EQ(nullptr, m_table.GetSessionSlot(kA, SessionMgr::kAnalyzerSlot));
    m_table.ClearSessionSlot(kA);  // no session: nothing
    m_table.SetSessionSlot(kA, OpenDb("none.db", closed), SessionMgr::kAnalyzerSlot);
    // The temporary pointer was the only holder, so the database closes as soon as the call is
    // over.
    EXPECT_EQ(1, closed.load()) << "no session: the database is not kept";

    m_table.AddSession(kA, g_now.load(), 1, qxString("alice"));
    // B is added already expired, so that the validation of A further down purges it together with
    // its two databases.
    m_table.AddSession(kB, g_now.load() - 20000, 2, qxString("bob"));
    m_table.SetSessionSlot(kA, OpenDb("a1.db", closed), SessionMgr::kAnalyzerSlot);
    m_table.SetSessionSlot(kA, OpenDb("a2.db", closed), SessionMgr::kMaintenanceSlot);
    m_table.SetSessionSlot(kB, OpenDb("b1.db", closed), SessionMgr::kAnalyzerSlot);
    m_table.SetSessionSlot(kB, OpenDb("b2.db", closed), 7);  // any other selector: maintenance
    EXPECT_NE(m_table.GetSessionSlot(kA, 1), m_table.GetSessionSlot(kA, 2));
    EXPECT_EQ(m_table.GetSessionSlot(kB, 2), m_table.GetSessionSlot(kB, 0));

    // The purge of B closes both of its databases.
    EXPECT_EQ(1, m_table.Validate(kA));
    // One from the call without a session and two from B. Both databases of A are still open.
    EXPECT_EQ(3, closed.load());

    // ClearSessionSlot empties the maintenance slot only.
    m_table.ClearSessionSlot(kA);
    EXPECT_EQ(4, closed.load());
    EXPECT_EQ(nullptr, m_table.GetSessionSlot(kA, SessionMgr::kMaintenanceSlot));
    // The pointer is used directly below, so the test has to stop here if the slot is empty.
    ASSERT_NE(nullptr, m_table.GetSessionSlot(kA, SessionMgr::kAnalyzerSlot));

    // A request holding the analyzer database keeps using it after its session was removed.
    std::shared_ptr<qxSQLiteDB> held = m_table.GetSessionSlot(kA, SessionMgr::kAnalyzerSlot);
    EXPECT_EQ(1, m_table.RemoveSession(kA));
    // The count stays at 4 although the session is gone, because held still shares ownership. Only
    // the reset of held closes the database.
    EXPECT_EQ(4, closed.load());
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(held->m_db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr));
    held.reset();
    EXPECT_EQ(5, closed.load());

    // The table's end frees what is left.
    {
        SessionMgr table;
        table.AddSession(kC, g_now.load(), 1, qxString("carol"));
        table.SetSessionSlot(kC, OpenDb("c.db", closed), SessionMgr::kAnalyzerSlot);
    }
    EXPECT_EQ(6, closed.load());
}

TEST(SessionId, RandomLowercaseHex) {
    std::set<std::string> seen;
    // 32 hex digits hold 128 bits, so a repeat among 64 random identifiers is practically
    // impossible. The set drops duplicates, and a smaller size at the end would mean one occurred.
    for (int i = 0; i < 64; ++i) {
        qxString id;
        ASSERT_EQ(1, SessionMgr::NewSessionId(id));
        std::string text = id.GetText();
        ASSERT_EQ(32u, text.size());
        EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789abcdef")) << text;
        seen.insert(text);
    }
    EXPECT_EQ(64u, seen.size());
}

// Validation, task updates and slot use from several threads while another thread removes and
// re-adds the sessions. Run under ThreadSanitizer as well.
TEST_F(SessionTable, ConcurrentUse) {
    // Sessions are added with time(nullptr) here, so the table has to use the real clock as well.
    SessionMgr::SetClockForTest(nullptr);
    const int kSessions = 8;
    std::vector<std::string> keys;
    // The index fills the last of the 32 characters, which works for up to ten sessions.
    for (int i = 0; i < kSessions; ++i) keys.push_back("SessionID=" + std::string(31, 'a') + std::to_string(i));
    std::atomic<int> closed{0};
    for (const std::string& k : keys) {
        m_table.AddSession(qxString(k.c_str()), time(nullptr), 0, qxString("u"));
        m_table.AddTask(qxString(k.c_str()), qxString("t"));
        m_table.SetSessionSlot(qxString(k.c_str()), OpenDb((k.substr(10) + ".db").c_str(), closed), 1);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each reader makes at least 200 rounds even if stop is set early, and the break caps
            // it should stop come late. Starting at n + t spreads the threads over different
            // sessions.
            for (int n = 0; !stop.load() || n < 200; ++n) {
                qxString key(keys[(n + t) % kSessions].c_str());
                // Results are ignored on purpose: the other thread may remove the session between
                // any two calls.
                m_table.Validate(key);
                SessionTask p;
                p.processed = n;
                m_table.UpdateTask(key, qxString("t"), p);
                m_table.GetTask(key, qxString("t"), p);
                // The shared pointer keeps the database open during the query, even if its session
                // is removed meanwhile.
                if (std::shared_ptr<qxSQLiteDB> db = m_table.GetSessionSlot(key, 1)) {
                    if (sqlite3_exec(db->m_db, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK) ++queries;
                }
                if (n > 5000) break;
            }
        });
    }
    threads.emplace_back([&] {
        // The readers hold slot databases before the sessions start to go.
        for (int wait = 0; queries.load() < 4 && wait < 5000; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Re-added sessions get a task but no database. Each of the 8 keys is removed at least 37
        // times, yet only its first removal has a database to let go.
        for (int n = 0; n < 300; ++n) {
            qxString key(keys[n % kSessions].c_str());
            m_table.RemoveSession(key);
            m_table.AddSession(key, time(nullptr), n, qxString("u"));
            m_table.AddTask(key, qxString("t"));
            m_table.CancelTask(key, qxString("t"));
        }
        stop.store(true);
    });
    // The threads use keys, queries and m_table by reference, so they must have ended before the
    // totals are checked and the locals disappear.
    for (std::thread& th : threads) th.join();
    EXPECT_GT(queries.load(), 0);
    EXPECT_EQ(kSessions, m_table.GetSessionCount());
    EXPECT_EQ(kSessions, closed.load()) << "every removed session closed its database once";
}

}  // namespace
