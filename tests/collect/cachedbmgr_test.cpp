// CacheDbMgr: clearing the evaluation and dashboard caches and deleting resolved-monitor rows of
// a server's cache.data.
#include "collect/cachedbmgr.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "tests/common/tempdir.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Exec;
using regtest::Rows;

class CacheDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path.empty());
        m_server.name.SetAs("cached");
        m_server.directoryPath.SetAs(m_dir.path.c_str());
        qxSQLite db;
        ASSERT_EQ(db.Open(Path().c_str(), 1, 300000), 1);
        ASSERT_EQ(CreateCacheTables(db), 1);
        db.Close();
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
    std::set<std::string> Resolved() {
        std::set<std::string> ids;
        for (const auto& row : Rows(Path(), "SELECT ts_id, gid, cid FROM resolved_monitors"))
            ids.insert(row[0] + "/" + row[1] + ":" + row[2]);
        return ids;
    }

    qvtest::TempDir m_dir{"qv-cachedb"};
    ConnectionDetails m_server;
    qxLogger m_log{"8.9.7"};
    qxLogger* m_savedLog = nullptr;
};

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
        Exec(Path(), "DELETE FROM snapshot_monitors; DELETE FROM dashboard_mysql; DELETE FROM dashboard_system");
        if (c.snapshotRow) Exec(Path(), "INSERT INTO snapshot_monitors VALUES (0, 'n', 'd', 'b')");
        FillDashboards();
        {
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
    Exec(Path(), "INSERT INTO snapshot_monitors VALUES (0, 'n', 'd', 'b')");
    FillDashboards();
    qxEvent stop;
    stop.Signal();
    CacheDbMgr cache(m_server, &stop, 1);
    EXPECT_EQ(cache.IsStopped(), 1);
    EXPECT_EQ(cache.ClearAll(0, 1), 0);
    EXPECT_EQ(Count("snapshot_monitors"), "1");
    EXPECT_EQ(Count("dashboard_mysql"), "1");
}

TEST_F(CacheDbTest, DeletingAndPurgingResolvedMonitors) {
    const char* rows =
        "DELETE FROM resolved_monitors; INSERT INTO resolved_monitors (ts_id, gid, cid) VALUES "
        "(100, 3, 12), (100, 3, 13), (200, 3, 12), (100, 7, 12), (300, 7, 1)";
    struct Case {
        int gid;
        int cid;
        std::set<std::string> left;
    };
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
    // Older than the limit, which may lie beyond 32 bits.
    EXPECT_EQ(cache.PurgeResolvedMonitors(200), 1);
    EXPECT_EQ(Resolved(), (std::set<std::string>{"200/3:12", "300/7:1"}));
    EXPECT_EQ(cache.PurgeResolvedMonitors(4294967596LL), 1);
    EXPECT_TRUE(Resolved().empty());
}

TEST_F(CacheDbTest, AServerWithoutDirectoryHasNoCache) {
    ConnectionDetails nowhere;
    nowhere.name.SetAs("nowhere");
    CacheDbMgr cache(nowhere);
    EXPECT_EQ(cache.IsOpen(), 0);
    EXPECT_EQ(cache.ClearAll(0, 1), 0);
    EXPECT_EQ(cache.DeleteResolvedMonitor(0, 0), 0);
}

}  // namespace
