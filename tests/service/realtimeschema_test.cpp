// Saved real-time profiler session files are brought to the current layout when opened for
// viewing: all steps from 5.57, nothing for a current file or one without a version, a newer
// file refused, and a rebuild that fails leaves the old table in place.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/schemamigration.h"
#include "tests/registry/registry_test_util.h"
#include "tests/service/configmgr_fixture.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::HookGuard;
using regtest::MakeFromFixture;
using regtest::Rows;
using regtest::Value;
using regtest::Version;
using Table = std::vector<std::vector<std::string>>;

// Every test here writes a session file, runs MigrateRealTimeDb on its path and then queries the
// same path with the registry helpers, so the checks read what ended up on disk.
class RealTimeMigration : public cfgtest::ConfigMgrFixture {
protected:
    // No server is added in these tests, so the directory is made here. create_directories accepts
    // one that exists, which lets a test call this again just to rebuild a path.
    std::string SessionFile(const char* name) {
        std::string dir = DataDir() + "/0001/realtimedata";
        std::filesystem::create_directories(dir);
        return dir + "/" + name;
    }
    // ORDER BY cid returns the columns in table order, so comparing vectors checks position as
    // well as name. A table that does not exist gives an empty vector. The table name is pasted
    // between single quotes and must not contain one.
    static std::vector<std::string> Columns(const std::string& path, const std::string& table) {
        std::vector<std::string> out;
        for (const auto& row : Rows(path, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid"))
            out.push_back(row[0]);
        return out;
    }
};

TEST_F(RealTimeMigration, FileAtFiveFiftySevenEndsAtSixFour) {
    std::string path = SessionFile("rt_Dec01.data");
    MakeFromFixture(path, "session_5_57.sql");
    HookGuard hook;
    ASSERT_EQ(Cfg().MigrateRealTimeDb(path.c_str()), 1) << LogText();
    // The file's own version, 5.57, is not among the steps: only later ones run, and the vector
    // comparison also fixes their ascending order.
    EXPECT_EQ(HookGuard::StepsRun(kRealTimeSchemaFile), (std::vector<std::string>{"5.58", "5.73", "6.2", "6.4"}));
    EXPECT_EQ(Version(path), "6.4");
    EXPECT_EQ(Value(path, "PRAGMA journal_mode"), "wal");

    // The waiting statement gets the start of the blocker's statement that began before it; a
    // blocker never seen and rows that wait for nobody keep the default.
    EXPECT_EQ(Rows(path, "SELECT row_id, blocking_query_starttime FROM innodb_transactions ORDER BY row_id"),
              (Table{{"1", ""}, {"2", ""}, {"3", "100"}, {"4", ""}}));
    // Ordered by seqno because the column order of an SQLite index decides which lookups it can
    // serve.
    EXPECT_EQ(Rows(path, "SELECT name FROM pragma_index_info('trans_index') ORDER BY seqno"),
              (Table{{"trx_id"}, {"trx_query_id"}, {"trx_query_starttime"}, {"blocking_trx_id"},
                     {"blocking_query_id"}, {"blocking_query_starttime"}}));
    EXPECT_EQ(Value(path, "SELECT \"unique\" FROM pragma_index_list('innodb_transactions') WHERE name = 'trans_index'"),
              "1");

    EXPECT_EQ(Columns(path, "chart_data"), (std::vector<std::string>{"timestamp", "counterid", "value"}));
    EXPECT_EQ(Columns(path, "query_master"),
              (std::vector<std::string>{"id", "query", "digest", "examplequery", "isexplain"}));
    // The ids 1, 4 and 9 have gaps on purpose: a rebuild that renumbered the rows would give 1, 2,
    // 3 and fail here.
    EXPECT_EQ(Rows(path, "SELECT id, query FROM query_master ORDER BY id"),
              (Table{{"1", "SELECT 1"}, {"4", "UPDATE t SET a = 1"}, {"9", "DELETE FROM t"}}));
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'old'"), 0);
    std::vector<std::string> snapshot = Columns(path, "query_snapshot");
    // Asserted, not just expected, because the next lines index the vector. With 9 + 24 = 33
    // columns, position 9 is the first after the leading nine and 32 is the last.
    ASSERT_EQ(snapshot.size(), 9u + 24u);
    EXPECT_EQ(snapshot[9], "count");
    EXPECT_EQ(snapshot[32], "nogoodindexused");
    // In SQL NULL = 0 is not true, so both rows must hold a real zero to be counted.
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM query_snapshot WHERE sortscan = 0"), 2);
    EXPECT_EQ(Columns(path, "rt_starttime"), (std::vector<std::string>{"firstseen"}));
}

TEST_F(RealTimeMigration, CurrentAndUnversionedFilesAreUnchangedAndNewerRefused) {
    struct Case {
        const char* name;
        const char* versionSql;  // empty: the file has no version table
        int result;
    } cases[] = {
        {"rt_current.data", "INSERT INTO schema_version VALUES ('6.4', '6', '4');", 1},
        {"rt_none.data", "", 1},
        {"rt_newer.data", "INSERT INTO schema_version VALUES ('8.96', '8', '96');", 0},
    };
    // Each case has its own file. The two-column query_master and the missing chart_data are the
    // signs that no step touched it, also for the refused file, which differs only in its result
    // of 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = SessionFile(c.name);
        Exec(path, "CREATE TABLE query_master (id INTEGER PRIMARY KEY, query TEXT);"
                   "INSERT INTO query_master VALUES (5, 'SELECT 5');");
        if (*c.versionSql)
            Exec(path, std::string("CREATE TABLE schema_version (schema_desc TEXT, schema_major_version TEXT, "
                             "schema_minor_version TEXT);") + c.versionSql);
        // Made inside the loop, so that the steps read back belong to this case alone.
        HookGuard hook;
        EXPECT_EQ(Cfg().MigrateRealTimeDb(path.c_str()), c.result);
        EXPECT_TRUE(HookGuard::StepsRun(kRealTimeSchemaFile).empty());
        EXPECT_EQ(Columns(path, "query_master"), (std::vector<std::string>{"id", "query"}));
        EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chart_data'"), 0);
    }
    EXPECT_TRUE(LogHas(SessionFile("rt_newer.data") + " -- Version mismatch")) << LogText();
}

TEST_F(RealTimeMigration, FailedRebuildKeepsTheOldQueryTable) {
    std::string path = SessionFile("rt_Dec02.data");
    MakeFromFixture(path, "session_5_57.sql");
    // The tables keep the 5.57 layout and only the recorded version becomes 6.2, which leaves 6.4
    // as the one step due.
    Exec(path, "DELETE FROM schema_version; INSERT INTO schema_version VALUES ('6.2', '6', '2');");
    {
        // Makes the copy part of step 6.4 fail. The inner scope ends the hook before the file is
        // checked.
        HookGuard hook(kRealTimeSchemaFile, "6.4", "copy");
        EXPECT_EQ(Cfg().MigrateRealTimeDb(path.c_str()), 1) << LogText();
    }
    EXPECT_EQ(Columns(path, "query_master"), (std::vector<std::string>{"id", "query"}));
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM query_master"), 3);
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'old'"), 0);
    EXPECT_TRUE(LogHas("step 6.4 rolled back")) << LogText();
    // The rest of the step is tolerant and ran.
    EXPECT_EQ(Columns(path, "rt_starttime"), (std::vector<std::string>{"firstseen"}));
    // The version moves on although the rebuild was rolled back, and the call above still returned
    // 1, so neither tells a caller that query_master kept its two columns.
    EXPECT_EQ(Version(path), "6.4");
}

}  // namespace
