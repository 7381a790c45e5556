// Helpers shared by the migration steps and drivers of the registry; not for other folders.
#pragma once

#include "registry/schemamigration.h"

class ConfigList;
class qxSQLite;

namespace schema {

// Log source of every line of the migrations.
extern const char kSource[];

// The [schema_version] table of every file.
extern const char kCreateSchemaVersionSql[];

// Runs statements in order through ConfigList::ExecSQLiteQuery. strict 1 stops at the first
// failure and returns 0; strict 0 runs all, ignoring failures (each is logged), and returns 1.
int RunStatements(qxSQLite& db, const char* const* statements, int count, int strict);

// "BEGIN IMMEDIATE TRANSACTION"; 1 or 0 (logged).
int BeginTransaction(qxSQLite& db);
// "END TRANSACTION", retried while the file is busy; 1 or 0 (logged; the transaction is then
// rolled back).
int EndTransaction(qxSQLite& db);
// "ROLLBACK TRANSACTION", retried while the file is busy; failures are logged.
void RollbackTransaction(qxSQLite& db);

// 1 when the test hook asks the step to fail at this point.
int FailPoint(const char* file, const char* version, const char* point);

// The common driver rule from step 5 on: every step above stored, in table order. Steps run in
// their transaction (see SchemaStepFlags). 1 when all succeeded, 0 at the first failure.
int RunSchemaSteps(ConfigList& list, qxSQLite& db, const SchemaStep* steps, double stored,
                   const char* fileName);

// a > b as versions (a margin for the rounding of decimal fractions).
inline bool VersionAbove(double a, double b) { return a - b > 1e-9; }

// Steps whose statements are fixed texts: one statement list and the version to write.
int TolerantStep(qxSQLite& db, const char* const* statements, int count, const char* major,
                 const char* minor);
int StrictStep(qxSQLite& db, const char* const* statements, int count, const char* major,
               const char* minor);

// The 24 counting columns of query_snapshot, in their order (sniffer.data and session files).
const int kQueryAggregateColumnCount = 24;
extern const char* const kQueryAggregateColumns[kQueryAggregateColumnCount];
// query_master with the digest columns (sniffer.data and session files).
extern const char kCreateQueryMasterSql[];
// "ALTER TABLE [table] ADD [column] type" unless the column exists; 1 or 0 (logged).
int AddMissingColumn(qxSQLite& db, const char* table, const char* column, const char* type);

}  // namespace schema
