// Saved real-time profiler session files: the steps that bring an older file to the current
// layout when it is opened for viewing. Every step is tolerant (a failing statement is logged
// and the step goes on), except that a table or index that is dropped or renamed is re-created
// and refilled in one unit: when any statement of the unit fails, the unit is rolled back and
// the file keeps what it had.
#include "registry/configlist.h"
#include "registry/schemamigration.h"
#include "registry/schemasteps.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"

const char kRealTimeSchemaFile[] = "session file";

namespace {

// The statements as one unit inside the step's transaction. 1 when all succeeded.
int RunUnit(qxSQLite& db, const char* const* statements, int count, const char* version) {
    if (!ConfigList::ExecSQLiteQuery(db, "SAVEPOINT rebuild")) return 0;
    int ok = schema::RunStatements(db, statements, count, 1) &&
             !schema::FailPoint(kRealTimeSchemaFile, version, "copy");
    if (!ok) {
        ConfigList::ExecSQLiteQuery(db, "ROLLBACK TO rebuild");
        qxLogError(schema::kSource, __LINE__, -1, nullptr, "%s: step %s rolled back, the file keeps its tables",
                   db.GetDBPath(), version);
    }
    ConfigList::ExecSQLiteQuery(db, "RELEASE rebuild");
    return ok;
}

// The journal mode is set by the driver before the transaction.
int RealTime5_58(ConfigList&, qxSQLite& db) { return ConfigList::SetSchemaVersion(db, "5", "58"); }

int RealTime5_73(ConfigList&, qxSQLite& db) {
    static const char* const kColumn[] = {
        "ALTER TABLE [innodb_transactions] ADD [blocking_query_starttime] INTEGER NOT NULL DEFAULT ''",
        // The start of the blocking statement: the blocking transaction's row of that statement
        // that began no later than the waiting one. The column takes no NULL, so a row without a
        // match keeps its value.
        "UPDATE [innodb_transactions] SET blocking_query_starttime = COALESCE((SELECT a.trx_query_starttime "
        "FROM [innodb_transactions] a WHERE a.trx_id = innodb_transactions.blocking_trx_id AND "
        "a.trx_query_id = innodb_transactions.blocking_query_id AND "
        "a.trx_query_starttime <= innodb_transactions.trx_query_starttime), blocking_query_starttime) "
        "WHERE blocking_query_starttime > 0 AND blocking_trx_id != 0 AND blocking_query_id != 0",
    };
    schema::RunStatements(db, kColumn, 2, 0);
    static const char* const kIndex[] = {
        "DROP INDEX IF EXISTS trans_index",
        "CREATE UNIQUE INDEX IF NOT EXISTS trans_index ON [innodb_transactions] (trx_id, trx_query_id, "
        "trx_query_starttime, blocking_trx_id, blocking_query_id, blocking_query_starttime)",
    };
    RunUnit(db, kIndex, 2, "5.73");
    return ConfigList::SetSchemaVersion(db, "5", "73");
}

int RealTime6_2(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {
        "CREATE TABLE IF NOT EXISTS [chart_data] ('timestamp' TEXT, 'counterid' TEXT, 'value' TEXT, "
        "PRIMARY KEY ('timestamp', 'counterid'))",
    };
    return schema::TolerantStep(db, k, 1, "6", "2");
}

int RealTime6_4(ConfigList&, qxSQLite& db) {
    static const char* const kRebuild[] = {
        "Alter table [query_master] RENAME TO old",
        schema::kCreateQueryMasterSql,
        "INSERT INTO [query_master] (id,query) SELECT id,query from old",
        "drop table old",
    };
    RunUnit(db, kRebuild, 4, "6.4");
    qxString sql;
    for (const char* column : schema::kQueryAggregateColumns) {
        sql.Sprintf("ALTER TABLE [query_snapshot] ADD [%s] INTEGER DEFAULT 0", column);
        ConfigList::ExecSQLiteQuery(db, sql.GetText());
    }
    ConfigList::ExecSQLiteQuery(db, "CREATE TABLE IF NOT EXISTS [rt_starttime] ('firstseen' INTEGER DEFAULT 0)");
    return ConfigList::SetSchemaVersion(db, "6", "4");
}

}  // namespace

const SchemaStep RealTimeSchemaSteps[] = {
    {5.58, RealTime5_58, kStepWalFirst},
    {5.73, RealTime5_73, kStepDefault},
    {6.2, RealTime6_2, kStepDefault},
    {6.4, RealTime6_4, kStepDefault},
    {0, nullptr, 0},
};
