// mysql.data, system.data, udo.data and cache.data: their tables and their migration steps.
#include "registry/configlist.h"
#include "registry/schemamigration.h"
#include "registry/schemasteps.h"
#include "src/qxsqlite.h"

namespace {

// Creates the tables of the sample files and the cache file, and holds the migration steps for
// them. CreateMetricTables and CreateCacheTables choose a fixed list of statements and hand it to
// RunCreator, which records the current version once the whole list went through. The step
// functions work on files that already have tables and pass their statements, with the version to
// record, to StrictStep or TolerantStep. Because kWal is part of the creators' lists, these must
// run outside a transaction.
const char kWal[] = "PRAGMA journal_mode = WAL";

// Runs the creator's statements in order; the first failure ends it (logged by
// ExecSQLiteQuery). Then the current version, unless the file holds one.
int RunCreator(qxSQLite& db, const char* const* statements, int count) {
    // Returning before the version is written keeps a half-made file from being marked as current.
    // Tables made up to then stay, and a later run passes over them through IF NOT EXISTS.
    if (!schema::RunStatements(db, statements, count, 1)) return 0;
    return ConfigList::WriteCurrentSchemaVersion(db);
}

}  // namespace

// The two lists share their snapshot_master but differ in the rest. With udo 0, server_timestamp
// is unique, so there is one sample for a time. With udo set, rows carry a udo_id and several may
// share a time, and column_master takes the place of metric_master.
int CreateMetricTables(qxSQLite& db, int udo) {
    // The key of snapshot_master leads with metric_id, so it cannot serve a lookup by time alone;
    // timestamp_id_index does that. Metric 7 can have one row for timestamp 12 and another for 13,
    // but not two for 12.
    static const char* const kMetric[] = {
        schema::kCreateSchemaVersionSql,
        "CREATE TABLE IF NOT EXISTS [timestamp_master] ([timestamp_id] INTEGER NOT NULL PRIMARY KEY "
        "AUTOINCREMENT UNIQUE, [server_timestamp] INTEGER UNIQUE, [server_start_time] INTEGER, "
        "[server_uptime] INTEGER, [server_uptime_diff] INTEGER, [server_is_connected] INTEGER)",
        "CREATE INDEX IF NOT EXISTS [server_timestamp_idx] ON [timestamp_master]([server_timestamp])",
        "CREATE TABLE IF NOT EXISTS [snapshot_master] ([timestamp_id] INTEGER NOT NULL, "
        "[metric_id] INTEGER NOT NULL, [metric_now] TEXT, [metric_diff] TEXT, "
        "PRIMARY KEY ([metric_id], [timestamp_id]))",
        "CREATE INDEX IF NOT EXISTS [timestamp_id_index] ON [snapshot_master]([timestamp_id])",
        "CREATE INDEX IF NOT EXISTS [metric_id_index] ON [snapshot_master]([metric_id])",
        kWal,
        "CREATE TABLE IF NOT EXISTS [metric_master] ([metric_id] INTEGER NOT NULL PRIMARY KEY "
        "AUTOINCREMENT UNIQUE, [metric_desc] TEXT ASC UNIQUE)",
    };
    // SQLite treats nulls as distinct in a UNIQUE constraint, so rows of column_master with a null
    // key_column_value or column can repeat.
    static const char* const kUdo[] = {
        schema::kCreateSchemaVersionSql,
        "CREATE TABLE IF NOT EXISTS [timestamp_master] ([timestamp_id] INTEGER NOT NULL PRIMARY KEY "
        "AUTOINCREMENT UNIQUE, [server_timestamp] INTEGER, [server_start_time] INTEGER, "
        "[server_uptime] INTEGER, [server_uptime_diff] INTEGER, [server_is_connected] INTEGER, "
        "[udo_id] INTEGER)",
        "CREATE INDEX IF NOT EXISTS [server_timestamp_idx] ON [timestamp_master]([server_timestamp])",
        "CREATE TABLE IF NOT EXISTS [snapshot_master] ([timestamp_id] INTEGER NOT NULL, "
        "[metric_id] INTEGER NOT NULL, [metric_now] TEXT, [metric_diff] TEXT, "
        "PRIMARY KEY ([metric_id], [timestamp_id]))",
        "CREATE INDEX IF NOT EXISTS [timestamp_id_index] ON [snapshot_master]([timestamp_id])",
        "CREATE INDEX IF NOT EXISTS [metric_id_index] ON [snapshot_master]([metric_id])",
        kWal,
        "CREATE TABLE IF NOT EXISTS [column_master] ([id] INTEGER NOT NULL PRIMARY KEY, "
        "[timestamp_id] INTEGER NOT NULL, [udo_id] INTEGER NOT NULL, [key_column_value] VARCHAR(255), "
        "[column] VARCHAR(255), UNIQUE ([udo_id], [key_column_value], [column], [timestamp_id]))",
        "CREATE INDEX IF NOT EXISTS [udoid_keyval_col_index] ON [column_master]([udo_id], "
        "[key_column_value], [column])",
        "CREATE INDEX IF NOT EXISTS [udo_id_index] ON [column_master]([udo_id])",
    };
    if (udo) return RunCreator(db, kUdo, sizeof kUdo / sizeof kUdo[0]);
    return RunCreator(db, kMetric, sizeof kMetric / sizeof kMetric[0]);
}

int CreateCacheTables(qxSQLite& db) {
    // Snapshots and dashboards hold one row for a time, so a plain INSERT for a time already
    // stored fails. resolved_monitors holds one row for each combination of ts_id, gid and cid.
    static const char* const kCache[] = {
        schema::kCreateSchemaVersionSql,
        "CREATE TABLE IF NOT EXISTS [snapshot_monitors] ([timestamp_id] INTEGER NOT NULL, "
        "[metric_now] TEXT, [metric_diff] TEXT, [metric_basetime] TEXT, PRIMARY KEY ([timestamp_id]))",
        "CREATE TABLE IF NOT EXISTS [dashboard_mysql] ([timestamp] INTEGER NOT NULL, "
        "[metric_now_mysql] TEXT, [metric_diff_mysql] TEXT, PRIMARY KEY ([timestamp]))",
        "CREATE TABLE IF NOT EXISTS [dashboard_system] ([timestamp] INTEGER NOT NULL, "
        "[metric_now_system] TEXT, [metric_diff_system] TEXT, PRIMARY KEY ([timestamp]))",
        "CREATE INDEX IF NOT EXISTS [mysql_timestamp_idx] ON [dashboard_mysql]([timestamp])",
        "CREATE INDEX IF NOT EXISTS [system_timestamp_idx] ON [dashboard_system]([timestamp])",
        "CREATE TABLE IF NOT EXISTS [resolved_monitors] ([ts_id] INTEGER NOT NULL, "
        "[gid] INTEGER NOT NULL, [cid] INTEGER NOT NULL, [value_now] TEXT, [value_diff] TEXT, "
        "PRIMARY KEY ([ts_id], [gid], [cid]))",
        kWal,
    };
    return RunCreator(db, kCache, sizeof kCache / sizeof kCache[0]);
}

// ---------------------------------------------------------------------------------------------
// Steps of mysql.data and system.data (strict) and of cache.data (tolerant)

namespace {

int Metrics2_0(ConfigList&, qxSQLite& db) {
    // The same index as in the creators' lists. IF NOT EXISTS lets a file that has it pass this
    // strict step.
    static const char* const k[] = {
        "CREATE INDEX IF NOT EXISTS [server_timestamp_idx] ON [timestamp_master]([server_timestamp])"};
    return schema::StrictStep(db, k, 1, "2", "0");
}

// Writes 2.5, as files of this step have always recorded.
int Metrics2_07(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {
        "CREATE INDEX IF NOT EXISTS [timestamp_id_index] ON [snapshot_master]([timestamp_id])"};
    return schema::StrictStep(db, k, 1, "2", "5");
}

// The dashboard caches and the monitor cache are rebuilt from the sample files.
int Cache5_67(ConfigList&, qxSQLite& db) {
    // Only the rows go; the tables stay for refilling. If one of them does not exist, the error is
    // logged and the step goes on.
    static const char* const k[] = {"DELETE FROM [dashboard_mysql]", "DELETE FROM [dashboard_system]"};
    return schema::TolerantStep(db, k, 2, "5", "67");
}

int Cache5_68(ConfigList&, qxSQLite& db) {
    // Empties a table that 5.67 leaves alone, so a file at 5.67 still needs this step.
    static const char* const k[] = {"DELETE FROM [snapshot_monitors]"};
    return schema::TolerantStep(db, k, 1, "5", "68");
}

}  // namespace

const SchemaStep MetricsSchemaSteps[] = {
    {2.0, Metrics2_0, kStepDefault},
    {2.07, Metrics2_07, kStepDefault},
    {0, nullptr, 0},
};

// Lists the steps for cache.data, in ascending order and closed by the zero entry.
const SchemaStep CacheSchemaSteps[] = {
    {5.67, Cache5_67, kStepDefault},
    {5.68, Cache5_68, kStepDefault},
    {0, nullptr, 0},
};
