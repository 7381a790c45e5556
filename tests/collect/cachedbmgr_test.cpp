// CacheDbMgr: the evaluation snapshot and dashboard texts, the resolved-monitor values, clearing
// and purging a server's cache.data.
#include "collect/cachedbmgr.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "src/qxdictionary.h"
#include "src/qxlogger.h"
#include "src/qxreadslot.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "tests/common/tempdir.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Exec;
using regtest::Rows;

// Fixture giving each test its own cache.data in a fresh directory. Tests work through CacheDbMgr
// but arrange and check rows with direct SQL on the path, so the manager's own reads do not vouch
// for its writes. Figures read back are compared as text ("0", "1").
class CacheDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty path, Path() would be "/cache.data" in the root directory, so stop here.
        ASSERT_FALSE(m_dir.path.empty());
        m_server.name.SetAs("cached");
        m_server.directoryPath.SetAs(m_dir.path.c_str());
        qxSQLite db;
        ASSERT_EQ(db.Open(Path().c_str(), 1, 300000), 1);
        ASSERT_EQ(CreateCacheTables(db), 1);
        // The tables exist and this connection is closed before a test opens its first manager.
        db.Close();
        // The global logger is swapped for one writing inside the test's directory. TearDown puts
        // the old pointer back, since m_log dies with the fixture and would leave g_MainLog
        // dangling.
        m_savedLog = g_MainLog;
        m_log.SetPath((m_dir.path + "/Qorval.log").c_str());
        g_MainLog = &m_log;
    }
    void TearDown() override { g_MainLog = m_savedLog; }
    std::string Path() const { return m_dir.path + "/cache.data"; }
    std::string Count(const char* table) {
        return Rows(Path(), std::string("SELECT COUNT(*) FROM ") + table)[0][0];
    }
    void FillDashboards() {
        Exec(Path(), "INSERT INTO dashboard_mysql VALUES (1, 'n', 'd'); INSERT INTO dashboard_system VALUES (1, 'n', 'd')");
    }
    // Each row becomes "ts_id/gid:cid", so (100, 3, 12) reads "100/3:12". A set makes the
    // comparison independent of row order, but would also fold duplicate rows into one.
    std::set<std::string> Resolved() {
        std::set<std::string> ids;
        for (const auto& row : Rows(Path(), "SELECT ts_id, gid, cid FROM resolved_monitors"))
            ids.insert(row[0] + "/" + row[1] + ":" + row[2]);
        return ids;
    }

    // Declared first and so destroyed last, after the logger whose file lies in it.
    qvtest::TempDir m_dir{"qv-cachedb"};
    ConnectionDetails m_server;
    qxLogger m_log{"8.9.7"};
    qxLogger* m_savedLog = nullptr;
};

// Scope 0 clears the snapshot, and the dashboards only when the flag asks for it. Scope 2 clears
// the dashboards even with the flag at 0. Scope 1 without the flag still returns 1 although it
// leaves everything in place, so the result alone does not tell that rows went.
TEST_F(CacheDbTest, ClearAllScopes) {
    struct Case {
        const char* name;
        bool snapshotRow;
        int scope;
        int withDashboards;
        int result;
        const char* snapshotsLeft;
        const char* dashboardsLeft;
    };
    const Case cases[] = {
        // Nothing evaluated yet: nothing is done, the dashboards stay even when asked for.
        {"empty snapshot, dashboards asked", false, 0, 1, 0, "0", "1"},
        {"snapshot only", true, 0, 0, 1, "0", "1"},
        {"snapshot and dashboards", true, 0, 1, 1, "0", "0"},
        {"scope 2: dashboards only", true, 2, 0, 1, "1", "0"},
        {"scope 1 without dashboards: nothing", true, 1, 0, 1, "1", "1"},
    };
    for (const Case& c : cases) {
        // Cases share one file, so each starts by emptying the three tables. The dashboards then
        // get their row every time; the snapshot gets one only where the case asks.
        Exec(Path(), "DELETE FROM snapshot_monitors; DELETE FROM dashboard_mysql; DELETE FROM dashboard_system");
        if (c.snapshotRow) Exec(Path(), "INSERT INTO snapshot_monitors VALUES (0, 'n', 'd', 'b')");
        FillDashboards();
        {
            // The inner block destroys the manager before the counts are read, so they show what
            // stays in the file once its connection is gone.
            CacheDbMgr cache(m_server);
            ASSERT_EQ(cache.IsOpen(), 1);
            EXPECT_EQ(cache.ClearAll(c.scope, c.withDashboards), c.result) << c.name;
        }
        EXPECT_EQ(Count("snapshot_monitors"), c.snapshotsLeft) << c.name;
        EXPECT_EQ(Count("dashboard_mysql"), c.dashboardsLeft) << c.name;
        EXPECT_EQ(Count("dashboard_system"), c.dashboardsLeft) << c.name;
    }
}

TEST_F(CacheDbTest, AStopSignalledWritesNothing) {
    // This row matters: on an empty snapshot ClearAll(0, 1) returns 0 anyway, and the test would
    // pass without the stop having any effect.
    Exec(Path(), "INSERT INTO snapshot_monitors VALUES (0, 'n', 'd', 'b')");
    FillDashboards();
    qxEvent stop;
    stop.Signal();
    CacheDbMgr cache(m_server, &stop, 1);
    EXPECT_EQ(cache.IsStopped(), 1);
    // The same call without a stop returns 1 and empties both kinds of table, as the third case of
    // ClearAllScopes shows.
    EXPECT_EQ(cache.ClearAll(0, 1), 0);
    EXPECT_EQ(Count("snapshot_monitors"), "1");
    EXPECT_EQ(Count("dashboard_mysql"), "1");
}

// In DeleteResolvedMonitor a 0 for group or counter matches any value. The purge goes by time
// alone and spares rows exactly at the limit.
TEST_F(CacheDbTest, DeletingAndPurgingResolvedMonitors) {
    const char* rows =
        "DELETE FROM resolved_monitors; INSERT INTO resolved_monitors (ts_id, gid, cid) VALUES "
        "(100, 3, 12), (100, 3, 13), (200, 3, 12), (100, 7, 12), (300, 7, 1)";
    struct Case {
        int gid;
        int cid;
        std::set<std::string> left;
    };
    // Starting from the five rows above, {3, 12} removes that counter at both of its times, 100
    // and 200, while group 7's counter 12 stays.
    const Case cases[] = {
        {3, 12, {"100/3:13", "100/7:12", "300/7:1"}},
        {3, 0, {"100/7:12", "300/7:1"}},   // a whole group
        {0, 12, {"100/3:13", "300/7:1"}},  // a counter in any group
        {0, 0, {}},                        // every row
    };
    for (const Case& c : cases) {
        Exec(Path(), rows);
        CacheDbMgr cache(m_server);
        EXPECT_EQ(cache.DeleteResolvedMonitor(c.gid, c.cid), 1);
        EXPECT_EQ(Resolved(), c.left) << c.gid << ":" << c.cid;
    }
    Exec(Path(), rows);
    CacheDbMgr cache(m_server);
    // Older than the limit, which may lie beyond 32 bits; the dashboard rows go by the same cut.
    Exec(Path(), "INSERT INTO dashboard_mysql VALUES (100, 'n', 'd'), (200, 'n', 'd'), (4294967296, 'n', 'd');"
                 "INSERT INTO dashboard_system VALUES (150, 'n', 'd'), (300, 'n', 'd')");
    // The cut is exclusive: times 100 and 150 go, 200 stays. The row at 4294967296 is 2^32, which
    // would turn into 0 if cut to 32 bits and be purged wrongly.
    EXPECT_EQ(cache.PurgeResolvedMonitors(200), 1);
    EXPECT_EQ(Resolved(), (std::set<std::string>{"200/3:12", "300/7:1"}));
    EXPECT_EQ(Rows(Path(), "SELECT timestamp FROM dashboard_mysql ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"200"}, {"4294967296"}}));
    EXPECT_EQ(Rows(Path(), "SELECT timestamp FROM dashboard_system"), (std::vector<std::vector<std::string>>{{"300"}}));
    // The limit is 2^32 + 300. Cut to 32 bits it would be 300, and the rows at 300 would survive;
    // empty tables prove the whole number is used.
    EXPECT_EQ(cache.PurgeResolvedMonitors(4294967596LL), 1);
    EXPECT_TRUE(Resolved().empty());
    EXPECT_EQ(Count("dashboard_mysql"), "0");
    EXPECT_EQ(Count("dashboard_system"), "0");
}

// With a time of 0 SaveEvaluation writes the one snapshot row, whose timestamp_id is 0. The mode
// picks the column: 0 metric_now, 1 metric_diff, 6 metric_basetime. Later saves update that row
// and keep the other columns.
TEST_F(CacheDbTest, SnapshotSavesFillTheColumnOfTheirMode) {
    CacheDbMgr cache(m_server);
    ASSERT_EQ(cache.IsOpen(), 1);
    // The first save makes the row with the other two columns empty.
    ASSERT_EQ(cache.SaveEvaluation(qxString("[diff]"), 1, 0, 0), 1);
    EXPECT_EQ(Rows(Path(), "SELECT timestamp_id, metric_now, metric_diff, metric_basetime FROM snapshot_monitors"),
              (std::vector<std::vector<std::string>>{{"0", "", "[diff]", ""}}));
    ASSERT_EQ(cache.SaveEvaluation(qxString("[now]"), 0, 0, 0), 1);
    // Both kinds of quote in the text show that it is stored as given and does not break the
    // statement.
    ASSERT_EQ(cache.SaveEvaluation(qxString("[base 'q' \"d\"]"), 6, 0, 0), 1);
    EXPECT_EQ(Rows(Path(), "SELECT timestamp_id, metric_now, metric_diff, metric_basetime FROM snapshot_monitors"),
              (std::vector<std::vector<std::string>>{{"0", "[now]", "[diff]", "[base 'q' \"d\"]"}}));
    struct Case {
        int mode;
        const char* text;
    } cases[] = {{0, "[now]"}, {1, "[diff]"}, {6, "[base 'q' \"d\"]"}};
    for (const Case& c : cases) {
        // Preset so that a call returning 1 without filling the text is caught.
        qxString out("unchanged");
        EXPECT_EQ(cache.GetMonitorSnapshot(out, c.mode), 1);
        EXPECT_STREQ(out.GetText(), c.text) << c.mode;
    }
    // A mode without a column writes nothing.
    EXPECT_EQ(cache.SaveEvaluation(qxString("x"), 3, 0, 0), 0);
    EXPECT_EQ(Count("snapshot_monitors"), "1");
}

// A time other than 0 sends the text to a dashboard table instead of the snapshot. The third
// argument picks which one: 0 for dashboard_mysql, 1 for dashboard_system. Two saves with the same
// time and different modes share a row.
TEST_F(CacheDbTest, DashboardSavesKeepTheOtherTextAndWholeTimes) {
    CacheDbMgr cache(m_server);
    // In a signed 32-bit integer this would wrap to -1294967296, which the read-back below would
    // show.
    const int64_t kLate = 3000000000LL;  // beyond 31 bits
    ASSERT_EQ(cache.SaveEvaluation(qxString("now m"), 0, 0, kLate), 1);
    ASSERT_EQ(cache.SaveEvaluation(qxString("diff m"), 1, 0, kLate), 1);
    ASSERT_EQ(cache.SaveEvaluation(qxString("diff s"), 1, 1, 1700000000), 1);
    EXPECT_EQ(Rows(Path(), "SELECT timestamp, metric_now_mysql, metric_diff_mysql FROM dashboard_mysql"),
              (std::vector<std::vector<std::string>>{{"3000000000", "now m", "diff m"}}));
    EXPECT_EQ(Rows(Path(), "SELECT timestamp, metric_now_system, metric_diff_system FROM dashboard_system"),
              (std::vector<std::vector<std::string>>{{"1700000000", "", "diff s"}}));
    EXPECT_EQ(Count("snapshot_monitors"), "0");
}

TEST_F(CacheDbTest, SavingWithTheStopSignalledWritesNothing) {
    qxEvent stop;
    stop.Signal();
    CacheDbMgr cache(m_server, &stop);
    EXPECT_EQ(cache.SaveEvaluation(qxString("x"), 0, 0, 0), 0);
    EXPECT_EQ(cache.SaveEvaluation(qxString("x"), 0, 1, 5), 0);
    const ResolvedMonitorRow row{1, 23, 1, "\"a\":1"};
    EXPECT_EQ(cache.InsertResolvedMonitors(0, &row, 1), 0);
    EXPECT_EQ(Count("snapshot_monitors"), "0");
    EXPECT_EQ(Count("dashboard_system"), "0");
    EXPECT_EQ(Count("resolved_monitors"), "0");
}

// 1,200 rows: 400 times of three counters of group 23 (cid 3, 5, 9), their values quoted.
class ResolvedMonitorsTest : public CacheDbTest {
protected:
    // Stores the rows through the manager in mode 0, then adds two rows of group 24 by SQL: time
    // 1000 with only a "now" text, time 1001 with only a "diff" text.
    void Fill() {
        std::vector<std::string> values;
        std::vector<ResolvedMonitorRow> rows;
        for (int t = 0; t < 400; ++t) {
            for (int cid : {3, 5, 9}) values.push_back("\"v\":\"it's \\\"" + std::to_string(t * 10 + cid) + "\\\"\"");
        }
        // The rows are built in a second pass because they hold bare pointers into values. Taken
        // while that vector still grew, the pointers could dangle after a reallocation.
        size_t i = 0;
        for (int t = 0; t < 400; ++t) {
            for (int cid : {3, 5, 9}) rows.push_back({1000 + t, 23, cid, values[i++].c_str()});
        }
        CacheDbMgr cache(m_server);
        ASSERT_EQ(cache.InsertResolvedMonitors(0, rows.data(), rows.size()), 1);
        // A row already stored is kept; the other mode's column is written by its own rows.
        const ResolvedMonitorRow again{1000, 23, 3, "\"v\":0"};
        // Same time, group and counter as the first row. The call reports 1, yet the stored text
        // must keep its "3" and not become 0.
        ASSERT_EQ(cache.InsertResolvedMonitors(0, &again, 1), 1);
        Exec(Path(), "INSERT INTO resolved_monitors VALUES (1000, 24, 3, '\"g\":24', ''),"
                     "(1001, 24, 3, '', '\"d\":1')");
    }
};

TEST_F(ResolvedMonitorsTest, BoundRowsKeepTheirTextsAndReadBackPerTime) {
    Fill();
    // 400 times 3 rows plus the two of group 24; the repeated row adds none.
    EXPECT_EQ(Count("resolved_monitors"), "1202");
    EXPECT_EQ(Rows(Path(), "SELECT value_now, value_diff IS NULL FROM resolved_monitors WHERE ts_id = 1000 AND "
                           "gid = 23 AND cid = 3"),
              (std::vector<std::vector<std::string>>{{"\"v\":\"it's \\\"3\\\"\"", "1"}}));

    // Both ends of the time range count. Each time gives one entry joining its counters' objects,
    // with "TS" only in the first. The quoted figure is (time - 1000) * 10 + counter, so time 1399
    // and counter 9 give 3999.
    struct Case {
        int mode;
        int group24;
        const char* from;
        const char* to;
        const char* ids;
        std::vector<std::pair<std::string, std::string>> expected;  // key -> text
    } cases[] = {
        {0, 0, "1001", "1002", "3,5",
         {{"1001", "{\"C\":\"3\", \"v\":\"it's \\\"13\\\"\",\"TS\":\"1001\"},{\"C\":\"5\", \"v\":\"it's \\\"15\\\"\"}"},
          {"1002", "{\"C\":\"3\", \"v\":\"it's \\\"23\\\"\",\"TS\":\"1002\"},{\"C\":\"5\", \"v\":\"it's \\\"25\\\"\"}"}}},
        {0, 0, "1399", "9999", " 9 ", {{"1399", "{\"C\":\"9\", \"v\":\"it's \\\"3999\\\"\",\"TS\":\"1399\"}"}}},
        {0, 1, "0", "2000", "3", {{"1000", "{\"C\":\"3\", \"g\":24,\"TS\":\"1000\"}"}}},
        {1, 1, "0", "2000", "3", {{"1001", "{\"C\":\"3\", \"d\":1,\"TS\":\"1001\"}"}}},
        {1, 0, "0", "2000", "3,5,9", {}},  // no diff values in group 23
        {0, 0, "1000", "1399", "", {}},
    };
    CacheDbMgr cache(m_server);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + ".." + c.to + " ids " + c.ids);
        qxDictionary out(0, qxDictionary::DeleteEntry);
        ASSERT_EQ(cache.GetResolvedMonitorValues(c.mode, c.group24, out, qxString(c.from), qxString(c.to),
                                                 qxString(c.ids)),
                  1);
        // The equal count, together with finding each expected key below, rules out extra times in
        // the result.
        ASSERT_EQ(out.Count(), static_cast<int>(c.expected.size()));
        for (const auto& e : c.expected) {
            auto* values = static_cast<ResolvedMonitorValues*>(out.Find(e.first.c_str()));
            ASSERT_NE(values, nullptr) << e.first;
            EXPECT_STREQ(values->text.GetText(), e.second.c_str());
        }
    }
    qxDictionary all(0, qxDictionary::DeleteEntry);
    ASSERT_EQ(cache.GetResolvedMonitorValues(0, 0, all, qxString("0"), qxString("5000"), qxString("3,5,9")), 1);
    EXPECT_EQ(all.Count(), 400);
    EXPECT_EQ(static_cast<ResolvedMonitorValues*>(all.Find("1200"))->count, 3);
}

// The list must be whole numbers parted by commas, or the call returns 0 with no values. A
// trailing comma, a blank between figures and a number beyond 32 bits are refused too, whereas an
// empty list or blanks around a figure are accepted in the test above.
TEST_F(ResolvedMonitorsTest, CounterIdListsThatAreNoNumbersAreRefused) {
    Fill();
    CacheDbMgr cache(m_server);
    for (const char* ids : {"3) OR (1=1", "3,", "3;DROP TABLE resolved_monitors", "a", "3 5", "99999999999"}) {
        qxDictionary out(0, qxDictionary::DeleteEntry);
        EXPECT_EQ(cache.GetResolvedMonitorValues(0, 0, out, qxString("0"), qxString("5000"), qxString(ids)), 0) << ids;
        EXPECT_EQ(out.Count(), 0) << ids;
    }
    EXPECT_EQ(Count("resolved_monitors"), "1202");
}

// Keys are "group_counter". 23_7 has no row at all. 24_3 has a "now" text only at 1000, so it is
// missing for {1005, 1001} and found for {1005, 1000}: the empty text at 1001 counts as no value,
// as NULL does for group 23 in mode 1.
TEST_F(ResolvedMonitorsTest, IdsWithoutValuesInTheRangeAreMissing) {
    Fill();
    CacheDbMgr cache(m_server);
    qxDictionary wanted(0, qxDictionary::DeleteEntry);
    for (const char* key : {"23_3", "23_5", "23_7", "24_3"}) wanted.Insert(key, new qxString(key));
    struct Case {
        int mode;
        std::vector<int64_t> times;  // newest first
        std::set<std::string> missing;
    } cases[] = {
        {0, {1005, 1001}, {"23_7", "24_3"}},
        {0, {1005, 1000}, {"23_7"}},
        {0, {999, 900}, {"23_3", "23_5", "23_7", "24_3"}},
        {1, {1001, 1000}, {"23_3", "23_5", "23_7"}},
    };
    for (const Case& c : cases) {
        qxDictionary missing(0, qxDictionary::DeleteEntry);
        ASSERT_EQ(cache.GetResolvedMonitorIds(c.mode, wanted, c.times.data(), static_cast<int>(c.times.size()),
                                              missing, nullptr),
                  1);
        std::set<std::string> got;
        qxDictionaryIterator it(missing);
        for (auto* e = it.First(); e; e = it.Next()) {
            got.insert(it.GetKey()->GetText());
            // Each missing entry carries the wanted text, which here equals its key.
            EXPECT_STREQ(static_cast<qxString*>(missing.Find(it.GetKey()->GetText()))->GetText(), it.GetKey()->GetText());
        }
        EXPECT_EQ(got, c.missing) << c.mode << " " << c.times[0];
    }
    qxEvent stop;
    stop.Signal();
    qxDictionary missing(0, qxDictionary::DeleteEntry);
    const int64_t times[] = {2000, 0};
    // Here the stop is passed to the call itself, not to the manager's constructor, and must turn
    // the result to 0.
    EXPECT_EQ(cache.GetResolvedMonitorIds(0, wanted, times, 2, missing, &stop), 0);
}

// With no directory set the manager stays closed, and its calls return 0 instead of failing
// harder.
TEST_F(CacheDbTest, AServerWithoutDirectoryHasNoCache) {
    ConnectionDetails nowhere;
    nowhere.name.SetAs("nowhere");
    CacheDbMgr cache(nowhere);
    EXPECT_EQ(cache.IsOpen(), 0);
    EXPECT_EQ(cache.ClearAll(0, 1), 0);
    EXPECT_EQ(cache.DeleteResolvedMonitor(0, 0), 0);
}


// The process's descriptors open on a file.
int DescriptorsOn(const std::string& path) {
    int n = 0;
    // Numbers that are not open make readlink fail and are skipped; descriptors from 4096 up would
    // go uncounted.
    for (int fd = 0; fd < 4096; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // One byte is held back because readlink does not write a terminator.
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        // An exact match leaves out the "-wal" and "-shm" files beside the database. The kernel
        // gives resolved paths, so a path through a symbolic link would count 0.
        if (path == target) ++n;
    }
    return n;
}

// While the notifier keeps its connection (which holds a lock on the file, as every idle
// connection of a WAL file does), SQLite parks the descriptor of each short-lived connection
// that closes, for the next one to take: the file keeps as many descriptors as it ever had
// readers at once. A crowd of page requests about one server holds at most a few at a time.
TEST_F(CacheDbTest, ACrowdOfPageReadersLeavesAFewDescriptors) {
    Exec(Path(), "PRAGMA journal_mode = WAL; INSERT INTO snapshot_monitors VALUES (0, 'n', 'd', 'b')");
    CacheDbMgr kept(m_server);
    ASSERT_EQ(kept.IsOpen(), 1);
    qxString text;
    ASSERT_EQ(kept.GetMonitorSnapshot(text, 0), 1);
    // Taken after the kept connection has read, so its own descriptors belong to the baseline and
    // only the growth caused by the readers is measured.
    const int before = DescriptorsOn(Path());

    std::vector<std::thread> readers;
    std::atomic<int> read{0};
    for (int i = 0; i < 16; ++i) {
        readers.emplace_back([&] {
            CacheDbMgr page(m_server, nullptr, 1);
            qxString snapshot;
            if (page.IsOpen() && page.GetMonitorSnapshot(snapshot, 0) && snapshot.GetLength()) ++read;
            // Holds the connection open for a while so that the 16 readers overlap. Run one after
            // another, they would stay under the limit without testing it.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(read.load(), 16);
    EXPECT_LE(DescriptorsOn(Path()) - before, qxReadSlot::kLimit);
    // After the join each reader's manager is destroyed, so a holder still counted here would be a
    // slot that was not given back.
    EXPECT_EQ(qxReadSlot::HoldersForTest(Path()), 0);
}

}  // namespace
