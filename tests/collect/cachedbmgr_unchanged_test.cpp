// CacheDbMgr: a save of the text cache.data holds already commits nothing (no WAL frame, no
// sync); a changed text, a missing row or a NULL the write would make a text are written.
#include "collect/cachedbmgr.h"

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "tests/common/tempdir.h"
#include "tests/registry/registry_test_util.h"

namespace {

class CacheUnchangedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path.empty());
        m_server.name.SetAs("unchanged");
        m_server.directoryPath.SetAs(m_dir.path.c_str());
        qxSQLite db;
        ASSERT_EQ(db.Open(Path().c_str(), 1, 300000), 1);
        ASSERT_EQ(CreateCacheTables(db), 1);
        db.Close();
        m_savedLog = g_MainLog;
        m_log.SetPath((m_dir.path + "/Qorval.log").c_str());
        g_MainLog = &m_log;
        // A connection of its own, kept open: PRAGMA data_version moves when another connection
        // committed a change, and the WAL stays beside the file.
        ASSERT_EQ(sqlite3_open(Path().c_str(), &m_watch), SQLITE_OK);
    }
    void TearDown() override {
        sqlite3_close(m_watch);
        g_MainLog = m_savedLog;
    }
    std::string Path() const { return m_dir.path + "/cache.data"; }
    long long DataVersion() {
        sqlite3_stmt* stmt = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(m_watch, "PRAGMA data_version", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            v = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return v;
    }
    // 1 when the save committed a change (another connection sees a new data version).
    int Saves(const char* text, int mode, int64_t timestamp) {
        const long long before = DataVersion();
        CacheDbMgr cache(m_server);
        EXPECT_EQ(cache.IsOpen(), 1);
        EXPECT_EQ(cache.SaveEvaluation(qxString(text), mode, 0, timestamp), 1) << text;
        return DataVersion() != before ? 1 : 0;
    }

    qvtest::TempDir m_dir{"qv-cacheunchanged"};
    ConnectionDetails m_server;
    qxLogger m_log{"8.9.7"};
    qxLogger* m_savedLog = nullptr;
    sqlite3* m_watch = nullptr;
};

TEST_F(CacheUnchangedTest, OnlyChangedTextsAreWritten) {
    struct Case {
        const char* name;
        const char* text;
        int mode;
        int64_t timestamp;  // 0: the snapshot row
        int writes;
    };
    const Case cases[] = {
        {"first snapshot: the row is made", "[{\"a\":1}]", 0, 0, 1},
        {"the same text again", "[{\"a\":1}]", 0, 0, 0},
        {"another text", "[{\"a\":2}]", 0, 0, 1},
        {"the differences' column, empty until now", "[{\"a\":0}]", 1, 0, 1},
        {"the same differences", "[{\"a\":0}]", 1, 0, 0},
        {"the same current values", "[{\"a\":2}]", 0, 0, 0},
        {"an empty text where the row holds one", "", 0, 0, 1},
        {"the base-time column holds an empty text already", "", 6, 0, 0},
        {"a new dashboard row", "now", 0, 100, 1},
        {"its same text", "now", 0, 100, 0},
        {"its differences, empty until now", "diff", 1, 100, 1},
        {"the same differences", "diff", 1, 100, 0},
        {"another collection's row", "now", 0, 160, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(Saves(c.text, c.mode, c.timestamp), c.writes) << c.name;
    // What is stored is what every save asked for.
    const auto snapshot = regtest::Rows(Path(), "SELECT metric_now, metric_diff, metric_basetime FROM snapshot_monitors");
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0][0], "");
    EXPECT_EQ(snapshot[0][1], "[{\"a\":0}]");
    EXPECT_EQ(snapshot[0][2], "");
    const auto dashboards = regtest::Rows(Path(), "SELECT timestamp, metric_now_mysql, metric_diff_mysql FROM "
                                                  "dashboard_mysql ORDER BY timestamp");
    ASSERT_EQ(dashboards.size(), 2u);
    EXPECT_EQ(dashboards[0][1], "now");
    EXPECT_EQ(dashboards[0][2], "diff");
    EXPECT_EQ(dashboards[1][1], "now");
    EXPECT_EQ(dashboards[1][2], "");
}

// A NULL left by an older writer is made the text a write makes (""), never kept by the skip.
TEST_F(CacheUnchangedTest, ANullIsWrittenAsText) {
    regtest::Exec(Path(), "INSERT INTO dashboard_mysql VALUES (5, 'now', NULL)");
    EXPECT_EQ(Saves("now", 0, 5), 1);
    EXPECT_EQ(regtest::Rows(Path(), "SELECT typeof(metric_diff_mysql) FROM dashboard_mysql")[0][0], "text");
    EXPECT_EQ(Saves("now", 0, 5), 0);
}

}  // namespace
