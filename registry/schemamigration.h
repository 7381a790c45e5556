// Schema versions and migrations of the system's SQLite files.
//
// Every file carries its version in a one-row [schema_version] table. At start a driver per
// file reads that version and runs, in order, every step of the file's step table whose version
// is above it. Each step runs as one transaction together with the write of its own version, so
// a step either is complete and recorded, or has left nothing behind; an interrupted migration
// resumes at the first step that did not commit. A version above the program's (8.95) is
// refused and the file is not touched.
//
// The creators make the tables of a new per-server file at the current version.
#pragma once

#include "src/qxstring.h"

class ConfigList;
class qxSQLite;
class qxMysqlParams;

// The program's schema version, "8" "." "95".
extern const char kSchemaMajorVersion[];
extern const char kSchemaMinorVersion[];
double CurrentSchemaVersion();
// The number "maj.min" of a version's two texts (2 and 07 give 2.07; 8 and 100 give 8.1).
double SchemaVersionNumber(const char* major, const char* minor);

// One migration step: called with the list and the open file; 1 for success.
typedef int (*SchemaStepFunction)(ConfigList& list, qxSQLite& db);

enum SchemaStepFlags {
    // The driver runs the step inside BEGIN IMMEDIATE ... END together with its version write.
    kStepDefault = 0,
    // "PRAGMA journal_mode = WAL" runs first, outside the transaction (SQLite refuses it inside).
    kStepWalFirst = 1,
    // The step opens and ends its transaction itself (it attaches a file first).
    kStepOwnTransaction = 2,
};

// Step tables end with an entry whose version is 0; versions rise strictly.
struct SchemaStep {
    double version;
    SchemaStepFunction step;
    int flags;
};

extern const SchemaStep ConnectionSchemaSteps[];
extern const SchemaStep MetricsSchemaSteps[];
extern const SchemaStep PreferencesSchemaSteps[];
extern const SchemaStep CacheSchemaSteps[];
extern const SchemaStep SnifferSchemaSteps[];
extern const SchemaStep EventsSchemaSteps[];
// The steps of a saved real-time profiler session file (realtimedata/rt_<session>.data).
extern const SchemaStep RealTimeSchemaSteps[];
// The name the migrations' test hook receives for session files.
extern const char kRealTimeSchemaFile[];

// Drivers: 1 when the file is ready for use, 0 when it is refused (cannot be opened, version
// above the program's, a step failed). Server files are found in serverDir.
int InternalConnectionSchemaMigration(ConfigList& list, const char* serverDir);
// mysql.data (system 0) or system.data (system 1).
int InternalMetricsSchemaMigration(ConfigList& list, const char* serverDir, int system);
// preferences.config in the list's configuration directory.
int InternalPreferencesSchemaMigration(ConfigList& list);
int InternalCacheSchemaMigration(ConfigList& list, const char* serverDir);
int InternalSnifferSchemaMigration(ConfigList& list, const char* serverDir);
int InternalEventsSchemaMigration(ConfigList& list, const char* serverDir);
// A session file at path, when it is opened for viewing; a file without a version is current.
int InternalRealTimeSchemaMigration(ConfigList& list, const char* path);

// The six drivers of one server directory in the fixed order connection.data, mysql.data,
// system.data, sniffer.data, events.data, cache.data, stopping at the first that fails.
// 1 when all succeeded.
int RunServerSchemaMigrations(ConfigList& list, const char* serverDir);

// Creators: every CREATE uses IF NOT EXISTS, so a creator run on an existing file only adds
// what is missing and keeps the version the file holds. 1, or 0 at the first failing
// statement (logged). Not inside a transaction (they set the WAL journal mode).
// mysql.data and system.data (udo 0), udo.data (udo 1).
int CreateMetricTables(qxSQLite& db, int udo);
int CreateCacheTables(qxSQLite& db);
// A new server's events.data (oldLayout 0: counter_master with all thirteen columns).
int CreateEventTables(qxSQLite& db, int oldLayout);

// Master discovery of a replication server (connection.data step 4.51): hosts = the master
// hosts the server reports, joined by ",". 1, or 0 when the server cannot be asked. Until the
// MySQL client is wired in it answers 0 (unreachable), which the step lets pass.
int FindMasterHosts(const qxMysqlParams& params, qxString& hosts);
typedef int (*FindMasterHostsFunction)(const qxMysqlParams& params, qxString& hosts);
// Test hook: the function the 4.51 step calls instead (null: FindMasterHosts).
void SetFindMasterHostsForTest(FindMasterHostsFunction function);

// Test hook: called at the named points of the migrations ("commit" before every step's
// commit; "after drop" in the connection conversion 4.6; "update 1" to "update 12" before each
// update of the connection secrets at 8.8) with the file's name and the step's version text.
// A hook that returns 1 makes the step fail there. Null removes it.
typedef int (*MigrationFailHook)(const char* file, const char* version, const char* point);
void SetMigrationFailHookForTest(MigrationFailHook hook);
