// ProfilerSessionFile: names, pragmas, schema and attachment of profiler session files.
#include "sniff/profilersessionfile.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "registry/schemasteps.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"

const char ProfilerSessionFile::kSchemaDesc[] = "8.95";
// The description is major and minor joined by a dot ("8" and "95" give "8.95"). CreateSchema
// writes all three into one row, so a version change must touch them together.
const char ProfilerSessionFile::kSchemaMajor[] = "8";
const char ProfilerSessionFile::kSchemaMinor[] = "95";

namespace {

const char kSource[] = "realtimeprofiler";

// Runs one statement that returns no rows; the SQLite error text is logged on failure.
int RunLogged(qxSQLite& db, const char* sql) {
    qxString error;
    if (db.Exec(sql, error)) return 1;
    qxLogError(kSource, __LINE__, -1, db.GetServerName(), "%s", db.GetErrorText());
    return 0;
}

}  // namespace

// CreateWorkTables pastes the id into table names, where no parameter can be bound. Accepting
// digits alone keeps brackets, quotes and spaces out of that SQL. The limit of 20 characters is
// enough for the largest unsigned 64-bit number, 18446744073709551615. Null and empty ids are
// refused.
int ProfilerSessionFile::IsValidTableId(const char* tableId) {
    if (!tableId) return 0;
    const size_t n = strlen(tableId);
    if (n < 1 || n > 20) return 0;
    for (size_t i = 0; i < n; ++i) {
        // The cast matters where char is signed: a byte above 127 would reach isdigit as a
        // negative number, which is undefined.
        if (!isdigit(static_cast<unsigned char>(tableId[i]))) return 0;
    }
    return 1;
}

// Id "5" gives tmp_rt_5.data. Id "3000000000" does not fit a signed 32-bit number, so 4294967296
// is taken off and the name becomes tmp_rt_-1294967296.data. Code that looks for the file must
// build its name in the same way, minus sign included.
void ProfilerSessionFile::TempFilePath(const char* directory, const char* tableId, qxString& out) {
    // The id is not validated here: a null one counts as 0, and parsing stops at the first
    // character that is not a digit.
    const long long value = strtoll(tableId ? tableId : "", nullptr, 10);
    // The file is named after the low 32 bits of the id as a signed number, whatever the width
    // of long on this platform.
    const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    out.Sprintf("%s/tmp_rt_%d.data", directory ? directory : "", static_cast<int>(low));
}

// The directory is given without a trailing slash, since the format adds it: "/data" and "a" give
// /data/rt_a.data. The name goes in as text, with none of the number conversion used for the
// temporary file.
void ProfilerSessionFile::SavedFilePath(const char* directory, const char* name, qxString& out) {
    out.Sprintf("%s/rt_%s.data", directory ? directory : "", name ? name : "");
}

int ProfilerSessionFile::Open(const char* path, int create, qxSQLiteDB& db, const char* serverName) {
    if (!OpenSQLiteDB(path, db, g_MainLog, 0, nullptr, serverName, create ? 1 : 0)) return 0;
    // The page size can only be chosen while the file is still empty and not yet in WAL mode, so
    // it has to be set before CreateSchema runs. The synchronous and cache settings belong to the
    // connection and are not kept in the file, so they are set again at every open. A positive
    // cache_size counts pages: 2000 pages of 4096 bytes are about 8 MB.
    static const char* const kPragmas[] = {"PRAGMA page_size = 4096", "PRAGMA synchronous = FULL",
                                           "PRAGMA cache_size = 2000"};
    for (const char* pragma : kPragmas) {
        if (sqlite3_exec(db.m_db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
            qxLogError(kSource, __LINE__, -1, serverName, "%s", pragma);
            // The connection is closed and its handle cleared, so a caller that gets 0 is not left
            // holding a half-configured database.
            sqlite3_close_v2(db.m_db);
            db.m_db = nullptr;
            return 0;
        }
    }
    return 1;
}

// Runs the statements in order and stops at the first failure, without undoing those already done.
// It needs a file with no chart_data table, because that statement has no IF NOT EXISTS and fails
// where the table exists. The caller must not have a transaction open, since SQLite refuses to
// switch to WAL inside one.
int ProfilerSessionFile::CreateSchema(qxSQLite& file) {
    qxString version;
    // This string must outlive the loop below, because the statement list holds only a pointer to
    // its text. Its place in the list is after the statement that creates schema_version.
    version.Sprintf("INSERT OR IGNORE INTO [schema_version] VALUES('%s', '%s', '%s')", kSchemaDesc, kSchemaMajor,
                    kSchemaMinor);
    const char* const statements[] = {
        schema::kCreateSchemaVersionSql,
        "CREATE TABLE IF NOT EXISTS [timestamp_master] ([timestamp_id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT "
        "UNIQUE, [server_timestamp] INTEGER UNIQUE, [server_start_time] INTEGER, [server_uptime] INTEGER, "
        "[server_uptime_diff] INTEGER, [server_is_connected] INTEGER)",
        "CREATE INDEX IF NOT EXISTS [server_timestamp_idx] ON [timestamp_master]([server_timestamp])",
        "CREATE TABLE IF NOT EXISTS [snapshot_master] ([timestamp_id] INTEGER NOT NULL, [metric_id] INTEGER NOT NULL, "
        "[metric_now] TEXT, [metric_diff] TEXT, PRIMARY KEY ([metric_id], [timestamp_id]))",
        "CREATE INDEX IF NOT EXISTS [timestamp_id_index] ON [snapshot_master]([timestamp_id])",
        "CREATE INDEX IF NOT EXISTS [metric_id_index] ON [snapshot_master]([metric_id])",
        "CREATE TABLE IF NOT EXISTS [metric_master] ([metric_id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE, "
        "[metric_desc] TEXT ASC UNIQUE)",
        version.GetText(),
        "CREATE TABLE IF NOT EXISTS [schema_master] ([schema_id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE, "
        "[schema_name] TEXT UNIQUE)",
        "CREATE TABLE IF NOT EXISTS [table_master] ([table_id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE, "
        "[schema_id] INTEGER, [table_name] TEXT, UNIQUE([schema_id], [table_name]))",
        // Its primary key leads with timestamp_id, which serves the readers' filter by tick.
        "CREATE TABLE IF NOT EXISTS [table_snapshot] ([timestamp_id] INTEGER NOT NULL, [table_id] INTEGER NOT NULL, "
        "[count] INTEGER, PRIMARY KEY([timestamp_id], [table_id]))",
        "CREATE INDEX IF NOT EXISTS [table_id_index] ON [table_snapshot]([table_id])",
        "CREATE TABLE IF NOT EXISTS [query_master] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, [query] TEXT, [digest] "
        "TEXT DEFAULT '', [examplequery] TEXT, [isexplain] INTEGER DEFAULT 0, UNIQUE([query], [digest]))",
        "CREATE TABLE IF NOT EXISTS [query_snapshot] ([pkeyid] INTEGER PRIMARY KEY AUTOINCREMENT, [id] INTEGER, "
        "[threadid] INTEGER, [user] TEXT, [querytime] INTEGER, [uptime] INTEGER, [host] TEXT, [state] TEXT, [db] TEXT "
        "NOT NULL DEFAULT '', [count] INTEGER, [errcount] INTEGER DEFAULT 0, [warningcount] INTEGER DEFAULT 0, "
        "[firstseen] INTEGER, [maxtime] INTEGER DEFAULT 0, [avgtime] INTEGER DEFAULT 0, [mintime] INTEGER DEFAULT 0, "
        "[locktime] INTEGER DEFAULT 0, [rowssent] INTEGER DEFAULT 0, [rowsaffected] INTEGER DEFAULT 0, [rowsexamined] "
        "INTEGER DEFAULT 0, [tempdisktables] INTEGER DEFAULT 0, [tempmemtables] INTEGER DEFAULT 0, [selectfulljoin] "
        "INTEGER DEFAULT 0, [selectfullrangejoin] INTEGER DEFAULT 0, [selectrange] INTEGER DEFAULT 0, "
        "[selectrangecheck] INTEGER DEFAULT 0, [selectscan] INTEGER DEFAULT 0, [sortmergepasses] INTEGER DEFAULT 0, "
        "[sortrange] INTEGER DEFAULT 0, [sortrows] INTEGER DEFAULT 0, [sortscan] INTEGER DEFAULT 0, [noindexused] "
        "INTEGER DEFAULT 0, [nogoodindexused] INTEGER DEFAULT 0)",
        "CREATE TABLE IF NOT EXISTS [rt_starttime] ([firstseen] INTEGER DEFAULT 0)",
        "CREATE INDEX IF NOT EXISTS [snapshot_idx] ON [query_snapshot]([id], [threadid], [uptime])",
        "CREATE TABLE IF NOT EXISTS [innodb_transactions] ([row_id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE, "
        "[trx_id] VARCHAR(18) NOT NULL DEFAULT '', [trx_state] VARCHAR(13) NOT NULL DEFAULT '', [trx_start_time] "
        "INTEGER NOT NULL, [trx_query_id] INTEGER(128) NOT NULL DEFAULT '', [trx_query_starttime] INTEGER NOT NULL, "
        "[trx_query_endtime] INTEGER NOT NULL, [trx_user_host] VARCHAR(20) NOT NULL DEFAULT '', [trx_db] VARCHAR(64) "
        "NOT NULL DEFAULT '', [blocking_trx_id] VARCHAR(18) NOT NULL DEFAULT '', [blocking_query_id] INTEGER NOT NULL "
        "DEFAULT '', [blocking_query_starttime] INTEGER NOT NULL DEFAULT '')",
        "CREATE UNIQUE INDEX IF NOT EXISTS [trans_index] ON [innodb_transactions]([trx_id], [trx_query_id], "
        "[trx_query_starttime], [blocking_trx_id], [blocking_query_id], [blocking_query_starttime])",
        "CREATE TABLE IF NOT EXISTS [innodb_locks] ([row_id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE, "
        "[lock_id] VARCHAR(81) NOT NULL DEFAULT '', [lock_type] VARCHAR(32) NOT NULL DEFAULT '', [lock_table] "
        "VARCHAR(1024) NOT NULL DEFAULT '', [lock_index] VARCHAR(1024) DEFAULT NULL, [lock_data] VARCHAR(8192) DEFAULT "
        "NULL, [lock_mode] VARCHAR(8192) DEFAULT NULL)",
        "CREATE UNIQUE INDEX IF NOT EXISTS [locks_index] ON [innodb_locks]([lock_id])",
        "CREATE TABLE IF NOT EXISTS [profiler_timestamps] ([timestamp_id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT "
        "UNIQUE, [server_timestamp] INTEGER UNIQUE)",
        "CREATE TABLE [chart_data] ([timestamp] INTEGER NOT NULL, [counterid] INTEGER NOT NULL, [value] TEXT, "
        "PRIMARY KEY ([timestamp], [counterid]))",
        "PRAGMA journal_mode = WAL",
    };
    for (const char* sql : statements) {
        if (!RunLogged(file, sql)) return 0;
    }
    return 1;
}

// Each open of ":memory:" makes a separate database that vanishes when its connection closes. The
// work tables and the attached file must therefore use this same connection.
int ProfilerSessionFile::OpenMemory(qxSQLiteDB& db, const char* serverName) {
    return OpenSQLiteDB(":memory:", db, g_MainLog, 0, nullptr, serverName, 1);
}

// Only the last two names depend on the id: "12" gives the tables [12] and [query_12]. As every
// statement has IF NOT EXISTS, a repeated call keeps existing tables and their rows, and a call
// with another id just adds that id's pair.
int ProfilerSessionFile::CreateWorkTables(qxSQLite& memory, const char* tableId) {
    if (!IsValidTableId(tableId)) return 0;
    // Shared by both aggregate tables, which keeps their columns identical. The UNIQUE key allows
    // one row per statement, user_host and schema. SQLite treats nulls as distinct in such a key,
    // so rows with a null db do not conflict with each other.
    static const char kAggregate[] =
        "([id] INTEGER PRIMARY KEY AUTOINCREMENT, [user_host] TEXT DEFAULT '', [count] INTEGER, [totaltime] INTEGER, "
        "[maxtime] INTEGER, [db] TEXT, [firstseen] INTEGER, [lastseen] INTEGER, [q_id] INTEGER, [is_read] "
        "INTEGER[1] DEFAULT 0 NOT NULL, UNIQUE ([q_id], [user_host], [db]))";
    // Unlike the aggregate layout, this one has no UNIQUE key beyond pkid, so several rows may
    // carry the same id.
    static const char kDigest[] =
        "([pkid] INTEGER PRIMARY KEY AUTOINCREMENT, [id] INTEGER, [querytime] INTEGER, [uptime] INTEGER, [db] TEXT, "
        "[count] INTEGER, [errcount] INTEGER, [warningcount] INTEGER, [firstseen] INTEGER, [maxtime] INTEGER, "
        "[avgtime] INTEGER, [mintime] INTEGER, [lastseen] INTEGER, [locktime] INTEGER, [rowssent] INTEGER, "
        "[rowsaffected] INTEGER, [rowsexamined] INTEGER, [tempdisktables] INTEGER, [tempmemtables] INTEGER, "
        "[selectfulljoin] INTEGER, [selectfullrangejoin] INTEGER, [selectrange] INTEGER, [selectrangecheck] INTEGER, "
        "[selectscan] INTEGER, [sortmergepasses] INTEGER, [sortrange] INTEGER, [sortrows] INTEGER, [sortscan] "
        "INTEGER, [noindexused] INTEGER, [nogoodindexused] INTEGER)";
    // The loop at the end runs every slot, so the array size must match the number of statements
    // filled in.
    qxString sql[8];
    sql[0].Sprintf("CREATE TABLE IF NOT EXISTS [temp_aggr_queries] %s", kAggregate);
    sql[1].Sprintf("CREATE TABLE IF NOT EXISTS [temp_aggr_slowqueries] %s", kAggregate);
    sql[2].Sprintf("CREATE TABLE IF NOT EXISTS [temp_queries] %s", kDigest);
    sql[3].Sprintf("CREATE TABLE IF NOT EXISTS [temp_slowqueries] %s", kDigest);
    // With uptime in the key, one thread can have several rows for the same q_id, one for each
    // distinct uptime.
    sql[4].SetAs(
        "CREATE TABLE IF NOT EXISTS [current_queries] ([thread_id] INTEGER, [q_id] INTEGER, [uptime] INTEGER, [time] "
        "INTEGER, [diff] INTEGER, [user_host] TEXT, [db] TEXT, [is_running] INTEGER[1] default 1, [is_addedtoqueries] "
        "INTEGER DEFAULT 1 NOT NULL, [is_addedtoslowqueries] INTEGER DEFAULT 1 NOT NULL, PRIMARY KEY ([thread_id], "
        "[q_id], [uptime]))");
    // The "main." prefix names the memory database itself, as opposed to the session file attached
    // as "db".
    sql[5].Sprintf("CREATE TABLE IF NOT EXISTS main.[%s] ([id] INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, [crc] "
                   "INTEGER DEFAULT 0 NOT NULL, [db] TEXT, [user_host] TEXT DEFAULT '', UNIQUE([crc], [db], "
                   "[user_host]))",
                   tableId);
    // DEFAULT 0 has no effect on an INTEGER PRIMARY KEY: an insert that omits id gets the next
    // number. A new row conflicts if either its crc or its text is already there.
    sql[6].SetAs("CREATE TABLE IF NOT EXISTS [replaced_query_master] ([id] INTEGER PRIMARY KEY AUTOINCREMENT DEFAULT "
                 "0, [crc] INTEGER UNIQUE, [replacedquery] TEXT UNIQUE)");
    sql[7].Sprintf("CREATE TABLE IF NOT EXISTS main.[query_%s] ([q_id] INTEGER PRIMARY KEY AUTOINCREMENT DEFAULT 0, "
                   "[crc] INTEGER)",
                   tableId);
    for (const qxString& statement : sql) {
        if (!RunLogged(memory, statement.GetText())) return 0;
    }
    return 1;
}

// The path is bound as a parameter, so quotes in it need no escaping. The alias is fixed, so a
// connection holds one session file at a time and a second Attach fails until Detach has run.
int ProfilerSessionFile::Attach(qxSQLite& memory, const char* path) {
    sqlite3_stmt* stmt = nullptr;
    if (!memory.Prepare(&stmt, "ATTACH DATABASE ? AS db")) return 0;
    memory.BindText(&stmt, 1, path ? path : "");
    // ATTACH yields no rows, so success is a step that ends in SQLITE_DONE. The result is read
    // before the statement is finalized.
    const int ok = memory.Step(&stmt, 0) && memory.GetLastResult() == SQLITE_DONE;
    memory.Finalize(&stmt);
    return ok;
}

// Fails when nothing is attached as "db", and also while a read or write on that file is still in
// progress. Statements that use its tables must be reset or finalized first.
int ProfilerSessionFile::Detach(qxSQLite& memory) {
    return sqlite3_exec(memory.GetHandle(), "DETACH DATABASE db", nullptr, nullptr, nullptr) == SQLITE_OK;
}
