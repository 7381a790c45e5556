// sniffer.data: the steps that bring an older file of the sniffer to the current layout, and
// the query tables that the real-time session files share with it.
#include "registry/configlist.h"
#include "registry/schemamigration.h"
#include "registry/schemasteps.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"

namespace schema {

// Brings an older sniffer database forward one version at a time, each step changing tables and
// then recording the version it reached. Steps that must keep rows under a new table definition go
// through RebuildTable, while later ones mostly add columns or tables. The order matters, because
// later steps alter tables that earlier ones create or rebuild. The column list and the
// query_master definition have external linkage, so the steps here and other users work from one
// text.
const char* const kQueryAggregateColumns[kQueryAggregateColumnCount] = {
    "count",          "errcount",        "warningcount",   "firstseen",         "maxtime",
    "avgtime",        "mintime",         "locktime",       "rowssent",          "rowsaffected",
    "rowsexamined",   "tempdisktables",  "tempmemtables",  "selectfulljoin",    "selectfullrangejoin",
    "selectrange",    "selectrangecheck", "selectscan",    "sortmergepasses",   "sortrange",
    "sortrows",       "sortscan",        "noindexused",    "nogoodindexused",
};

// The same query text may occur once per digest, since uniqueness covers the pair. IF NOT EXISTS
// makes this a no-op while a table of that name is present.
const char kCreateQueryMasterSql[] =
    "CREATE TABLE IF NOT EXISTS 'query_master'('id' INTEGER PRIMARY KEY AUTOINCREMENT,'query' TEXT,"
    "'digest' TEXT DEFAULT '','examplequery' TEXT,'isexplain' INTEGER DEFAULT 0,UNIQUE(query, digest))";

// Returns 1 without touching the table when the column is present, so a repeated call does no
// harm; SQLite rejects adding a column twice. The type goes into the statement as written and may
// carry a default, as in INTEGER DEFAULT 0.
int AddMissingColumn(qxSQLite& db, const char* table, const char* column, const char* type) {
    if (ConfigList::IsColumnExists(db, table, column)) return 1;
    qxString sql;
    sql.Sprintf("ALTER TABLE [%s] ADD [%s] %s", table, column, type);
    return ConfigList::ExecSQLiteQuery(db, sql.GetText());
}

}  // namespace schema

namespace {

const char kFile[] = "sniffer.data";

// Renames the table to <table>_bak, creates it anew, copies the kept columns and drops the
// copy; every statement must succeed. The caller's transaction undoes a partial rebuild.
int RebuildTable(qxSQLite& db, const char* table, const char* const* create, int createCount,
                 const char* copy, const char* version) {
    qxString sql;
    // The rename has to come first: the CREATE statements say IF NOT EXISTS and would do nothing
    // while the old table held the name. For query_snapshot it yields query_snapshot_bak, the name
    // the copy statement selects from.
    sql.Sprintf("ALTER TABLE %s RENAME TO %s_bak", table, table);
    if (!ConfigList::ExecSQLiteQuery(db, sql.GetText())) return 0;
    if (!schema::RunStatements(db, create, createCount, 1)) return 0;
    if (!ConfigList::ExecSQLiteQuery(db, copy)) return 0;
    // A nonzero result ends the rebuild after the copy but before the drop, with both tables
    // present.
    if (schema::FailPoint(kFile, version, "copy")) return 0;
    sql.Sprintf("DROP TABLE IF EXISTS %s_bak", table);
    return ConfigList::ExecSQLiteQuery(db, sql.GetText());
}

int Sniffer2_9(ConfigList&, qxSQLite& db) {
    // Without the table the step succeeds early and does not record 2.9 itself.
    if (!ConfigList::IsTableExists(db, "query_snapshot")) return 1;
    static const char* const kCreate[] = {
        "CREATE TABLE IF NOT EXISTS 'query_snapshot'('pkeyid' INTEGER PRIMARY KEY AUTOINCREMENT,'id' INTEGER,"
        "'threadid' INTEGER,'user' TEXT,'querytime' INTEGER,'uptime' INTEGER)",
        "CREATE INDEX IF NOT EXISTS 'snapshot_idx' ON 'query_snapshot'('id', 'threadid', 'uptime')",
    };
    // pkeyid is left out of the copy, so SQLite numbers the rows anew; id is carried over as an
    // ordinary column.
    return RebuildTable(db, "query_snapshot", kCreate, 2,
                        "INSERT INTO query_snapshot (id, threadid, user, querytime, uptime) "
                        "SELECT id, threadid, user, querytime, uptime FROM query_snapshot_bak",
                        "2.9") &&
           ConfigList::SetSchemaVersion(db, "2", "9");
}

int Sniffer3_6(ConfigList&, qxSQLite& db) {
    // The result is ignored, so a failed ALTER does not stop the step.
    ConfigList::ExecSQLiteQuery(db, "ALTER TABLE [query_snapshot] ADD [host] TEXT");
    if (ConfigList::IsTableExists(db, "query_master")) {
        static const char* const kCreate[] = {schema::kCreateQueryMasterSql};
        // The ids are copied along with the texts, so a query keeps its number; the other columns
        // take their defaults.
        if (!RebuildTable(db, "query_master", kCreate, 1,
                          "INSERT INTO query_master (id, query) SELECT id, query FROM query_master_bak", "3.6"))
            return 0;
    }
    return ConfigList::SetSchemaVersion(db, "3", "6");
}

int Sniffer4_5(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {"ALTER TABLE [query_snapshot] ADD [state] TEXT"};
    return schema::TolerantStep(db, k, 1, "4", "5");
}

// This must follow 2.9, whose copy list has no db column and would lose its values.
int Sniffer5_68(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {"ALTER TABLE [query_snapshot] ADD [db] TEXT"};
    return schema::TolerantStep(db, k, 1, "5", "68");
}

// The columns of the digests. A query_master rebuilt at 3.6 has its three already; only the
// missing ones are added.
int Sniffer6_0(ConfigList&, qxSQLite& db) {
    if (!schema::AddMissingColumn(db, "query_master", "digest", "TEXT") ||
        !schema::AddMissingColumn(db, "query_master", "examplequery", "TEXT") ||
        !schema::AddMissingColumn(db, "query_master", "isexplain", "INTEGER DEFAULT 0"))
        return 0;
    // Columns are tested one by one, so a table holding only some of them gets just the rest;
    // existing rows then read 0.
    for (const char* column : schema::kQueryAggregateColumns) {
        if (!schema::AddMissingColumn(db, "query_snapshot", column, "INTEGER DEFAULT 0")) return 0;
    }
    return ConfigList::SetSchemaVersion(db, "6", "0");
}

int Sniffer6_3(ConfigList&, qxSQLite& db) {
    // UNIQUE allows one row per id; 6.31 adds the remaining columns to this table.
    static const char* const k[] = {
        "CREATE TABLE IF NOT EXISTS 'long_query_log'('pkeyid' INTEGER PRIMARY KEY AUTOINCREMENT,'id' INTEGER UNIQUE)",
    };
    return schema::TolerantStep(db, k, 1, "6", "3");
}

int Sniffer6_31(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {
        "ALTER TABLE [long_query_log] ADD [action] TEXT",
        "ALTER TABLE [long_query_log] ADD [timestamp] INTEGER",
    };
    return schema::TolerantStep(db, k, 2, "6", "31");
}

int Sniffer7_0(ConfigList&, qxSQLite& db) {
    // An omitted id is assigned by SQLite despite DEFAULT 0, as it aliases the rowid. A crc is
    // unique in the master table but may repeat in the details.
    static const char* const k[] = {
        "CREATE TABLE IF NOT EXISTS 'replaced_query_master'('id' INTEGER PRIMARY KEY AUTOINCREMENT DEFAULT 0,"
        "'crc' INTEGER UNIQUE,'replacedquery' TEXT)",
        "CREATE TABLE IF NOT EXISTS 'replaced_query_details'('q_id' INTEGER PRIMARY KEY AUTOINCREMENT DEFAULT 0,"
        "'crc' INTEGER)",
    };
    return schema::TolerantStep(db, k, 2, "7", "0");
}

int Sniffer7_04(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {
        "ALTER TABLE [replaced_query_master] ADD [count] INTEGER DEFAULT 0",
        "ALTER TABLE [replaced_query_master] ADD [time] INTEGER DEFAULT 0",
        "ALTER TABLE [replaced_query_master] ADD [firstseen] INTEGER DEFAULT 0",
        "ALTER TABLE [replaced_query_master] ADD [lastseen] INTEGER DEFAULT 0",
        "CREATE INDEX IF NOT EXISTS 'replaced_query_master_idx' ON 'replaced_query_master'('time')",
    };
    // The index comes last because it needs the time column added above. The minor version is the
    // text 04, matching 7.04 in the table below.
    return schema::TolerantStep(db, k, 5, "7", "04");
}

}  // namespace

// Entries ascend by version, with 6.3 before 6.31 and 7.0 before 7.04; the row with a null
// function closes the list.
const SchemaStep SnifferSchemaSteps[] = {
    {2.9, Sniffer2_9, kStepDefault},   {3.6, Sniffer3_6, kStepDefault},   {4.5, Sniffer4_5, kStepDefault},
    {5.68, Sniffer5_68, kStepDefault}, {6.0, Sniffer6_0, kStepDefault},   {6.3, Sniffer6_3, kStepDefault},
    {6.31, Sniffer6_31, kStepDefault}, {7.0, Sniffer7_0, kStepDefault},   {7.04, Sniffer7_04, kStepDefault},
    {0, nullptr, 0},
};
