// The tables of new per-server files and the steps of mysql.data, system.data and cache.data.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/schemamigration.h"
#include "src/qxsqlite.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::MakeFromFixture;
using regtest::ReadFile;
using regtest::Rows;
using regtest::Value;
using regtest::Version;

class MetricSchemaTest : public regtest::RegistryTest {};

// Gives 1 or 0, since SQLite does not allow two tables or two indexes of one name in a file.
int Objects(const std::string& path, const std::string& type, const std::string& name) {
    return Count(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = '" + type + "' AND name = '" + name + "'");
}

// Joins the names in table order, so a comparison with the result also checks the order of the
// columns. A table that does not exist gives an empty string.
std::string Columns(const std::string& path, const std::string& table) {
    std::string out;
    for (const auto& row : Rows(path, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid"))
        out += (out.empty() ? "" : ",") + row[0];
    return out;
}

// The schema of a file: every object's SQL, in name order.
std::string Schema(const std::string& path) {
    std::string out;
    for (const auto& row : Rows(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name"))
        out += row[0] + " " + row[1] + " " + row[2] + "\n";
    return out;
}

// Creates the file with a creator; a second run on the existing file changes nothing.
template <typename Creator>
void CreateTwice(const std::string& path, Creator create) {
    {
        // The block closes the connection before the file is examined. In WAL mode changes may sit
        // in a side file until the last connection closes, and ReadFile() sees the main file only.
        qxSQLite db;
        // ASSERT in a helper leaves just the helper; the calling test goes on with its own checks.
        ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
        ASSERT_EQ(create(db), 1);
    }
    std::string schema = Schema(path);
    std::string version = Version(path);
    // The bytes are a stricter test than schema and version: they also show a row that was deleted
    // and written again with the same content.
    std::string bytes = ReadFile(path);
    {
        qxSQLite db;
        ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
        ASSERT_EQ(create(db), 1);
    }
    EXPECT_EQ(Schema(path), schema);
    EXPECT_EQ(Version(path), version);
    // A creator that inserted its version row without looking would leave two rows after the
    // second run.
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM schema_version"), 1);
    EXPECT_EQ(ReadFile(path), bytes);
}

// The second argument of CreateMetricTables() picks the variant: 0 gives metric_master, 1 gives
// column_master in its place and adds udo_id to the timestamps. Absent tables are checked too, so
// a mix of both variants would fail.
TEST_F(MetricSchemaTest, NewFilesHaveTheirTablesWalModeAndCurrentVersion) {
    struct Row {
        const char* name;
        // Lambdas without captures convert to this pointer type, which lets creators with
        // different arguments stand in one table.
        int (*create)(qxSQLite&);
        std::vector<std::pair<std::string, std::string>> present;  // (type, name)
        std::vector<std::string> absentTables;
    } rows[] = {
        {"mysql.data", [](qxSQLite& db) { return CreateMetricTables(db, 0); },
         {{"table", "timestamp_master"}, {"table", "snapshot_master"}, {"table", "metric_master"},
          {"index", "server_timestamp_idx"}, {"index", "timestamp_id_index"}, {"index", "metric_id_index"}},
         {"column_master"}},
        {"udo.data", [](qxSQLite& db) { return CreateMetricTables(db, 1); },
         {{"table", "timestamp_master"}, {"table", "snapshot_master"}, {"table", "column_master"},
          {"index", "udoid_keyval_col_index"}, {"index", "udo_id_index"}, {"index", "timestamp_id_index"}},
         {"metric_master"}},
        {"cache.data", [](qxSQLite& db) { return CreateCacheTables(db); },
         {{"table", "snapshot_monitors"}, {"table", "dashboard_mysql"}, {"table", "dashboard_system"},
          {"table", "resolved_monitors"}, {"index", "mysql_timestamp_idx"}, {"index", "system_timestamp_idx"}},
         {}},
        {"events.data", [](qxSQLite& db) { return CreateEventTables(db, 0); },
         {{"table", "group_master"}, {"table", "counter_master"}, {"table", "events"}, {"index", "event_idx"},
          {"index", "event_firstseen_idx"}, {"index", "event_lastseen_idx"}},
         {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = Path(r.name);
        CreateTwice(path, r.create);
        for (const auto& object : r.present) EXPECT_EQ(Objects(path, object.first, object.second), 1) << object.second;
        for (const std::string& table : r.absentTables) EXPECT_EQ(Objects(path, "table", table), 0) << table;
        // WAL mode is recorded in the database file, so this new connection sees it although the
        // creator's connection is closed.
        EXPECT_EQ(Value(path, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(Version(path), "8.95");
        // Major and minor are stored in columns of their own beside the joined version, and the
        // three have to agree.
        EXPECT_EQ(Value(path, "SELECT schema_major_version || '|' || schema_minor_version FROM schema_version"), "8|95");
    }
    // udo.data: rounds of several objects may share one time.
    std::string udo = Path("udo.data");
    // Two rows with the same time and different udo_id are accepted here; in the metric variant
    // the time alone is unique and the second row would be refused.
    Exec(udo, "INSERT INTO timestamp_master (server_timestamp, udo_id) VALUES (100, 1000), (100, 1001);");
    EXPECT_EQ(Count(udo, "SELECT COUNT(*) FROM timestamp_master WHERE server_timestamp = 100"), 2);
    EXPECT_EQ(Columns(udo, "timestamp_master"),
              "timestamp_id,server_timestamp,server_start_time,server_uptime,server_uptime_diff,server_is_connected,udo_id");
    EXPECT_EQ(Columns(udo, "column_master"), "id,timestamp_id,udo_id,key_column_value,column");
    // The thirteen columns of a new server's counter_master.
    EXPECT_EQ(Count(Path("events.data"), "SELECT COUNT(*) FROM pragma_table_info('counter_master')"), 13);
    // Its events: fourteen columns and the recoveries each channel still owes.
    EXPECT_EQ(Count(Path("events.data"), "SELECT COUNT(*) FROM pragma_table_info('events')"), 15);
    EXPECT_EQ(Count(Path("events.data"),
                    "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'recovery_owed'"),
              1);
}

TEST_F(MetricSchemaTest, SampleTimesAreUniqueInMetricFiles) {
    std::string path = Path("system.data");
    {
        qxSQLite db;
        ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
        ASSERT_EQ(CreateMetricTables(db, 0), 1);
    }
    Exec(path, "INSERT INTO timestamp_master (server_timestamp) VALUES (100);");
    // The plain SQLite handle is used because the test needs the result code of a statement that
    // is meant to fail.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO timestamp_master (server_timestamp) VALUES (100)", nullptr, nullptr, nullptr),
              SQLITE_CONSTRAINT);
    // The duplicate is within one statement: the second 'a' breaks the uniqueness of metric_desc,
    // and SQLite then undoes the first one too.
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO metric_master (metric_desc) VALUES ('a'), ('a')", nullptr, nullptr, nullptr),
              SQLITE_CONSTRAINT);
    sqlite3_close(db);
}

// The creator may run on a file that already exists and must then leave its version alone. Raised
// to 8.95 without the steps, an old file would be taken as current and its migration skipped.
TEST_F(MetricSchemaTest, CreatorKeepsTheLowerVersionOfAnOlderFile) {
    std::string dir = ServerDir("0001");
    std::string path = dir + "/mysql.data";
    MakeFromFixture(path, "mysql_2_0.sql");
    {
        qxSQLite db;
        ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
        ASSERT_EQ(CreateMetricTables(db, 0), 1);
    }
    EXPECT_EQ(Version(path), "2.0");
    // The old row must not get a second one beside it either, as the version would then be
    // ambiguous.
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM schema_version"), 1);
}

// mysql.data and system.data go through the same steps, and the last argument just selects the
// file. Both are therefore built from the same fixture, each in its own server directory.
TEST_F(MetricSchemaTest, MetricFileAt2_0GetsItsIndexAndHolds2_5) {
    for (int system : {0, 1}) {
        std::string dir = ServerDir(system ? "0002" : "0001");
        std::string path = dir + (system ? "/system.data" : "/mysql.data");
        MakeFromFixture(path, "mysql_2_0.sql");
        // Makes sure that the index is missing beforehand, so that finding it afterwards is the
        // work of the migration.
        ASSERT_EQ(Objects(path, "index", "timestamp_id_index"), 0);
        EXPECT_EQ(InternalMetricsSchemaMigration(m_list, dir.c_str(), system), 1) << Log();
        EXPECT_EQ(Objects(path, "index", "timestamp_id_index"), 1);
        EXPECT_EQ(Version(path), "2.5");
        // The step adds an index and a version; the samples already in the file have to survive
        // it.
        EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM snapshot_master"), 4);
        // 2.5 is above the last step: nothing runs again.
        EXPECT_EQ(InternalMetricsSchemaMigration(m_list, dir.c_str(), system), 1);
        EXPECT_EQ(Version(path), "2.5");
    }
}

// The three cache tables are emptied but remain as tables, while resolved_monitors keeps its three
// rows. A step that cleared the whole file would lose those.
TEST_F(MetricSchemaTest, CacheAt5_6LosesItsCachesButKeepsResolvedMonitors) {
    std::string dir = ServerDir("0001");
    std::string path = dir + "/cache.data";
    MakeFromFixture(path, "cache_5_6.sql");
    EXPECT_EQ(InternalCacheSchemaMigration(m_list, dir.c_str()), 1) << Log();
    EXPECT_EQ(Version(path), "5.68");
    for (const char* table : {"dashboard_mysql", "dashboard_system", "snapshot_monitors"})
        EXPECT_EQ(Count(path, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM resolved_monitors"), 3);
}

TEST_F(MetricSchemaTest, CacheFileWithoutVersionIsTakenAsCurrent) {
    std::string dir = ServerDir("0001");
    std::string path = dir + "/cache.data";
    MakeFromFixture(path, "cache_5_6.sql");
    // Without this table there is no version to read. The file must then not be treated as an old
    // one, or the step that empties the caches would run.
    Exec(path, "DROP TABLE schema_version;");
    EXPECT_EQ(InternalCacheSchemaMigration(m_list, dir.c_str()), 1);
    // The row from the fixture is still there, which shows that the clearing step did not run.
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM dashboard_mysql"), 1);
    // The run reports success without writing a version of its own into the file.
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM schema_version"), 0);
}

}  // namespace
