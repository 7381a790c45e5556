// The migration drivers and what all steps share: transactions, statement lists, the runner.
#include "registry/schemamigration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "registry/configlist.h"
#include "registry/schemasteps.h"
#include "src/qxfile.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxutil.h"

// Major and minor text go through SchemaVersionNumber to become one number, the form the step
// tables use: the 6.4 entry there records itself as "6" and "4". The drivers below refuse a file
// whose stored number is above this one.
const char kSchemaMajorVersion[] = "8";
const char kSchemaMinorVersion[] = "95";

double CurrentSchemaVersion() { return SchemaVersionNumber(kSchemaMajorVersion, kSchemaMinorVersion); }

namespace schema {

const char kSource[] = "configlist";

const char kCreateSchemaVersionSql[] =
    "CREATE TABLE IF NOT EXISTS [schema_version] ([schema_desc] TEXT, [schema_major_version] TEXT, "
    "[schema_minor_version] TEXT, PRIMARY KEY ([schema_major_version], [schema_minor_version]))";

namespace {

// Shared by the whole process and null until SetMigrationFailHookForTest stores something. While
// it is null every FailPoint answers 0 and migrations run normally.
std::atomic<MigrationFailHook> s_failHook{nullptr};

// Counts the repeats, not the tries: with 5 there are six tries and up to five one-second pauses
// between them, on top of any waiting the connection's own busy time-out does.
const int kBusyRetries = 5;
const unsigned kBusyPauseUs = 1000 * 1000;

// Runs an end-of-transaction statement, retrying while another connection keeps the file busy.
int RunEndStatement(qxSQLite& db, const char* sql) {
    // The loop has no end condition because each round either returns or pauses. Attempts run from
    // 0 to 5, and a busy file at attempt 5 ends in the failure branch.
    for (int attempt = 0;; ++attempt) {
        sqlite3_stmt* stmt = nullptr;
        int ok = db.Prepare(&stmt, sql) && db.Step(&stmt, 0);
        // The low byte is the primary SQLite code, so extended forms count as busy too:
        // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF gives 5, SQLITE_BUSY. It is read before
        // Finalize so that the clean-up cannot replace it.
        int code = db.GetLastResult() & 0xFF;
        db.Finalize(&stmt);
        if (ok) return 1;
        // Only busy and locked can pass by waiting; another error would come back the same, so it
        // is logged and returned at once.
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || attempt >= kBusyRetries) {
            ConfigList::LogSQLiteError(db, __LINE__);
            return 0;
        }
        usleep(kBusyPauseUs);
    }
}

}  // namespace

// With strict set, the first failure stops the list and gives 0, but the statements before it stay
// in effect until the caller rolls back. Without strict, the whole list is run and the result is 1
// whatever failed, so the return value tells nothing there.
int RunStatements(qxSQLite& db, const char* const* statements, int count, int strict) {
    for (int i = 0; i < count; ++i) {
        if (!ConfigList::ExecSQLiteQuery(db, statements[i]) && strict) return 0;
    }
    return 1;
}

// IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first write, and
// a step could then meet a busy file halfway through its work.
int BeginTransaction(qxSQLite& db) { return ConfigList::ExecSQLiteQuery(db, "BEGIN IMMEDIATE TRANSACTION"); }

// A commit that fails as busy leaves the transaction open, and the next BEGIN on this connection
// would fail. So when autocommit is still off, the work is rolled back here. After a 0 from this
// function the caller has nothing left to undo.
int EndTransaction(qxSQLite& db) {
    if (RunEndStatement(db, "END TRANSACTION")) return 1;
    if (!sqlite3_get_autocommit(db.GetHandle())) RollbackTransaction(db);
    return 0;
}

void RollbackTransaction(qxSQLite& db) {
    // A statement that failed badly may already have ended the transaction.
    if (sqlite3_get_autocommit(db.GetHandle())) return;
    RunEndStatement(db, "ROLLBACK TRANSACTION");
}

int FailPoint(const char* file, const char* version, const char* point) {
    // The hook is loaded once into a local, so that a change from another thread between the null
    // test and the call cannot lead to a call through null.
    MigrationFailHook hook = s_failHook.load();
    return hook && hook(file, version, point) ? 1 : 0;
}

// The version is recorded even when statements failed, so those statements are not tried again at
// the next opening. The step fails only when the version itself cannot be written.
int TolerantStep(qxSQLite& db, const char* const* statements, int count, const char* major,
                 const char* minor) {
    RunStatements(db, statements, count, 0);
    return ConfigList::SetSchemaVersion(db, major, minor);
}

// The version is written only after every statement succeeded. On 0 the earlier statements are
// still in place; for a step without kStepOwnTransaction, RunSchemaSteps rolls them back, and the
// step is tried again next time.
int StrictStep(qxSQLite& db, const char* const* statements, int count, const char* major,
               const char* minor) {
    if (!RunStatements(db, statements, count, 1)) return 0;
    return ConfigList::SetSchemaVersion(db, major, minor);
}

// Runs the steps above the stored version in table order, each committed on its own. With the
// real-time table and a stored 5.73, the steps 5.58 and 5.73 are skipped, then 6.2 and 6.4 run; if
// 6.4 fails, 6.2 stays committed and the result is 0. Steps belong in ascending order, since a
// later run picks up from the recorded version.
int RunSchemaSteps(ConfigList& list, qxSQLite& db, const SchemaStep* steps, double stored,
                   const char* fileName) {
    // An entry with version 0 closes each table; without it the loop would read past the end of
    // the array.
    for (const SchemaStep* s = steps; s->version != 0; ++s) {
        if (!VersionAbove(s->version, stored)) continue;
        char versionText[32];
        // Used only for the fail hook. %g drops trailing zeros, so 6.4 becomes "6.4", the same
        // text the real-time steps pass for their own fail point.
        snprintf(versionText, sizeof versionText, "%g", s->version);
        // SQLite cannot switch to or from WAL inside a transaction, so this has to come before
        // BeginTransaction.
        if (s->flags & kStepWalFirst) ConfigList::ExecSQLiteQuery(db, "PRAGMA journal_mode = WAL");
        // Such a step begins, commits and rolls back by itself. The runner neither cleans up after
        // it nor asks the "commit" fail point for it.
        if (s->flags & kStepOwnTransaction) {
            if (!s->step(list, db)) return 0;
            continue;
        }
        if (!BeginTransaction(db)) return 0;
        int ok = s->step(list, db);
        // Asked after the step has done all its work but before the commit, so a test can check
        // that a complete step is undone in full.
        if (ok && FailPoint(fileName, versionText, "commit")) ok = 0;
        if (ok) {
            // No rollback is needed when this fails, because EndTransaction has already dealt with
            // an open transaction.
            ok = EndTransaction(db);
        } else {
            RollbackTransaction(db);
        }
        if (!ok) return 0;
    }
    return 1;
}

}  // namespace schema

// Passing null switches the hook off again. It applies to the migrations of all files, not to one
// connection.
void SetMigrationFailHookForTest(MigrationFailHook hook) { schema::s_failHook.store(hook); }

namespace {

using schema::kSource;

// Five minutes, in milliseconds.
const int kBusyTimeoutMs = 300000;

// "<dir>/<name>"
void FilePath(const char* dir, const char* name, qxString& out) { out.Sprintf("%s/%s", dir ? dir : "", name); }

void LogMismatch(const qxString& path) {
    qxLogError(kSource, __LINE__, -1, nullptr, "%s -- Version mismatch", path.GetText());
}

// Opens the file of a driver: busy time-out on, created when missing. Without an open-failure
// text the failure is not logged. Content the steps replace or delete is overwritten, so that
// no earlier form of a stored secret stays behind in free space of the file.
int OpenForMigration(qxSQLite& db, const qxString& path, const char* openFailureText) {
    if (!db.Open(path.GetText(), 1, kBusyTimeoutMs)) {
        // The text serves as the format string, so a caller's text needs exactly one %s, which
        // receives the database error.
        if (openFailureText) qxLogError(kSource, __LINE__, -1, nullptr, openFailureText, db.GetText());
        return 0;
    }
    // The setting belongs to the connection, not to the file, so it is made at each opening and
    // before any step can delete or replace a row.
    ConfigList::ExecSQLiteQuery(db, "PRAGMA secure_delete = ON");
    return 1;
}

// Creating first and looking afterwards leaves no gap in which another process could make the
// directory between check and creation. Only the last part of the path is created; a missing
// parent is a failure.
int EnsureDirectory(const char* path) {
    if (mkdir(path, 0750) == 0) return 1;
    struct stat st;
    // An existing path counts only if it is a directory, or a link to one, since stat follows
    // links. A plain file of that name is refused.
    if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
    qxLogError(kSource, __LINE__, errno, nullptr, "Directory %s does not exist", path);
    return 0;
}

// The tables preferences.config gets before its first step, in this order.
struct BaseTable {
    // The name asked for in the existence check, so it has to be the table that sql creates.
    const char* name;
    const char* sql;
};

const BaseTable kPreferencesBaseTables[] = {
    {"user_details",
     "CREATE TABLE IF NOT EXISTS [user_details] ([username] VARCHAR(255) NOT NULL PRIMARY KEY, "
     "[password] VARCHAR(255) DEFAULT '', [selected_servers] VARCHAR(255) DEFAULT '', "
     "[allowed_tags] VARCHAR(255) DEFAULT '', [disallowed_tags] VARCHAR(255) DEFAULT '', "
     "[permissions] INTEGER(1) DEFAULT 0 NOT NULL)"},
    {"role_details",
     "CREATE TABLE IF NOT EXISTS [role_details] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, "
     "[rolename] VARCHAR(255) NOT NULL UNIQUE, [allowed_tags] VARCHAR(255) DEFAULT '', "
     "[disallowed_tags] VARCHAR(255) DEFAULT '', [permissions] INTEGER(1) DEFAULT 0 NOT NULL, "
     "[tabs] INTEGER(5) DEFAULT 0 NOT NULL, [isadmin] INTEGER(1) DEFAULT 0 NOT NULL)"},
    {"smtp_details",
     "CREATE TABLE IF NOT EXISTS [smtp_details] ([smtp_id] INTEGER NOT NULL PRIMARY KEY, "
     "[from_name] VARCHAR(255) DEFAULT '' NOT NULL, [from_email] VARCHAR(255) DEFAULT '' NOT NULL, "
     "[reply_email] VARCHAR(255) DEFAULT '' NOT NULL, [host] VARCHAR(255) DEFAULT '' NOT NULL, "
     "[acc_name] VARCHAR(255) DEFAULT '' NULL, [acc_pwd] VARCHAR(255) DEFAULT '' NULL, "
     "[auth] INTEGER(1) DEFAULT 0 NOT NULL, [port] INTEGER(8) DEFAULT 0 NOT NULL)"},
    {"snmp_details",
     "CREATE TABLE IF NOT EXISTS [snmp_details] ([snmp_id] INTEGER NOT NULL PRIMARY KEY, "
     "[snmp_target] VARCHAR(255) DEFAULT '' NOT NULL, [snmp_port] INTEGER(8) DEFAULT 162 NOT NULL, "
     "[snmp_community] VARCHAR(255) DEFAULT 'public' NOT NULL, "
     "[is_enable_statustraps] INTEGER(1) DEFAULT 0 NOT NULL, [snmp_from] INTEGER(1) DEFAULT 0 NOT NULL)"},
    {"ldap_details",
     "CREATE TABLE IF NOT EXISTS [ldap_details] ('ldap_id' INTEGER PRIMARY KEY NOT NULL, "
     "'ldap_host' VARCHAR NOT NULL DEFAULT '', 'ldap_port' INTEGER NOT NULL DEFAULT 0, "
     "'ldap_encryption' INTEGER NOT NULL DEFAULT 0, 'anonymous_binds' INTEGER NOT NULL DEFAULT 0, "
     "'user_dn' VARCHAR NOT NULL DEFAULT '', 'user_dn_password' VARCHAR NOT NULL DEFAULT '', "
     "'authentication_mode' INTEGER NOT NULL DEFAULT 0, 'password_attribute_name' VARCHAR NOT NULL DEFAULT '', "
     "'password_digest_mechanism' INTEGER NOT NULL DEFAULT 1, 'user_search_base' VARCHAR NOT NULL DEFAULT '', "
     "'user_search_attribute' VARCHAR NOT NULL DEFAULT '', 'search_entire_subtree' INTEGER NOT NULL DEFAULT 1)"},
    {"externalrole_map",
     "CREATE TABLE IF NOT EXISTS [externalrole_map] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, "
     "[roleid] INTEGER DEFAULT 0, [username] VARCHAR(255) NOT NULL, [externalrole] VARCHAR(255) DEFAULT '')"},
    {"access_tokens",
     "CREATE TABLE IF NOT EXISTS [access_tokens] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, "
     "[userid] INTEGER NOT NULL, [description] VARCHAR(255), [hashedtoken] VARCHAR(255), "
     "[creation_timestamp] INTEGER)"},
    {"slack_details",
     "CREATE TABLE IF NOT EXISTS [slack_details] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, "
     "[rulename] INTEGER NOT NULL, [channelname] VARCHAR(255), [webhookurl] VARCHAR(500), [alerttype] INTEGER)"},
    {"pager_duty_details",
     "CREATE TABLE IF NOT EXISTS [pager_duty_details] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, "
     "[rulename] INTEGER NOT NULL, [key] VARCHAR(500), [alerttype] INTEGER)"},
};

}  // namespace

// Returns 1 when the file is at the current version or was brought there, 0 when it cannot be
// opened, is newer than the program, or a step fails.
int InternalConnectionSchemaMigration(ConfigList& list, const char* serverDir) {
    double current = CurrentSchemaVersion();
    double stored = current;
    qxString path;
    FilePath(serverDir, "connection.data", path);
    qxSQLite db;
    if (!OpenForMigration(db, path, "InternalConnectionSchemaMigration: Unable to open SQLite DB -- %s"))
        return 0;
    if (!ConfigList::InternalGetExistingSchemaVersion(db, &stored, 1)) {
        // A file written by this program holds its version; nothing to migrate.
        ConfigList::ExecSQLiteQuery(db, schema::kCreateSchemaVersionSql);
        stored = current;
    }
    // A file from a newer program may have a layout these steps do not know, so it is refused
    // before any step touches it.
    if (schema::VersionAbove(stored, current)) {
        LogMismatch(path);
        return 0;
    }
    return schema::RunSchemaSteps(list, db, ConnectionSchemaSteps, stored, "connection.data");
}

// Both metrics files share one step table; system only chooses the file. Unlike the other drivers,
// this one never creates the version table itself.
int InternalMetricsSchemaMigration(ConfigList& list, const char* serverDir, int system) {
    double current = CurrentSchemaVersion();
    double stored = current;
    qxString path;
    const char* name = system ? "system.data" : "mysql.data";
    FilePath(serverDir, name, path);
    qxSQLite db;
    if (!OpenForMigration(db, path, nullptr)) return 0;
    // Opening creates a missing file, so an empty one is normal here and gives 1. When
    // timestamp_master exists without a version, nothing tells which steps the data needs, so the
    // result is 0.
    if (!ConfigList::InternalGetExistingSchemaVersion(db, &stored, 1)) {
        // No samples table: nothing to migrate. Samples without a version: refused.
        return ConfigList::IsTableExists(db, "timestamp_master") ? 0 : 1;
    }
    if (schema::VersionAbove(stored, current)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Version mismatch!");
        return 0;
    }
    return schema::RunSchemaSteps(list, db, MetricsSchemaSteps, stored, name);
}

int InternalPreferencesSchemaMigration(ConfigList& list) {
    double current = CurrentSchemaVersion();
    double stored = current;
    if (!EnsureDirectory(list.GetConfigDir())) return 0;
    qxString path;
    list.GetConfigFilePath("preferences.config", path);
    struct stat st;
    // Has to be asked before OpenForMigration, which creates the file; afterwards stat would find
    // it in every case.
    int existed = stat(path.GetText(), &st) == 0;
    qxSQLite db;
    if (!OpenForMigration(db, path, nullptr)) return 0;
    if (!ConfigList::IsTableExists(db, "schema_version") ||
        !ConfigList::InternalGetExistingSchemaVersion(db, &stored, 1)) {
        // Starting at 1.0 makes each later step run, so a new file passes through the same history
        // as an old one, on top of the base tables created below.
        stored = 1.0;
        // Only a file made now is new: an older file without a version still has passwords
        // to convert at 5.3.
        if (!existed) list.m_newPreferences = 1;
        if (!ConfigList::ExecSQLiteQuery(db, schema::kCreateSchemaVersionSql)) return 0;
    }
    if (schema::VersionAbove(stored, current)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", path.GetText());
        qxLogError(kSource, __LINE__, -1, nullptr, "Version mismatch!");
        return 0;
    }
    // Done before the steps, which may alter these tables. The check is made per table and at any
    // stored version, so a file that lacks only some of them gets just those. A failed creation
    // ends the migration before the first step.
    for (const BaseTable& table : kPreferencesBaseTables) {
        if (ConfigList::IsTableExists(db, table.name)) continue;
        if (!ConfigList::ExecSQLiteQuery(db, table.sql)) return 0;
    }
    return schema::RunSchemaSteps(list, db, PreferencesSchemaSteps, stored, "preferences.config");
}

int InternalCacheSchemaMigration(ConfigList& list, const char* serverDir) {
    double current = CurrentSchemaVersion();
    double stored = current;
    qxString path;
    FilePath(serverDir, "cache.data", path);
    qxSQLite db;
    if (!OpenForMigration(db, path, "InternalCacheSchemaMigration: Unable to open SQLite DB -- %s")) return 0;
    // The table is looked for first, so the version is read only where there is a table to read it
    // from. A file without a version is taken as current, as in the connection driver.
    if (!ConfigList::IsTableExists(db, "schema_version") ||
        !ConfigList::InternalGetExistingSchemaVersion(db, &stored, 1)) {
        ConfigList::ExecSQLiteQuery(db, schema::kCreateSchemaVersionSql);
        stored = current;
    }
    if (schema::VersionAbove(stored, current)) {
        LogMismatch(path);
        return 0;
    }
    return schema::RunSchemaSteps(list, db, CacheSchemaSteps, stored, "cache.data");
}

int InternalSnifferSchemaMigration(ConfigList& list, const char* serverDir) {
    double current = CurrentSchemaVersion();
    double stored = current;
    qxString path;
    FilePath(serverDir, "sniffer.data", path);
    {
        // The sniffer makes its file itself; a missing one is not created here.
        // stat(), not open(): the sniffer may hold the file, and closing a descriptor of it
        // would drop the sniffer's locks.
        if (!FileExists(path.GetText())) return 1;
    }
    qxSQLite db;
    if (!OpenForMigration(db, path, nullptr)) return 0;
    // Without both query tables there is nothing to migrate, which counts as success; no version
    // table is added to the file in that case.
    if (!ConfigList::IsTableExists(db, "query_master") || !ConfigList::IsTableExists(db, "query_snapshot"))
        return 1;
    if (!ConfigList::IsTableExists(db, "schema_version") ||
        !ConfigList::InternalGetExistingSchemaVersion(db, &stored, 1)) {
        // Here a missing version means an old file, not a current one: both query tables exist, so
        // the steps above 2.8 are run on them.
        stored = 2.8;
        if (!ConfigList::ExecSQLiteQuery(db, schema::kCreateSchemaVersionSql)) return 0;
    }
    if (schema::VersionAbove(stored, current)) {
        LogMismatch(path);
        return 0;
    }
    return schema::RunSchemaSteps(list, db, SnifferSchemaSteps, stored, "sniffer.data");
}

// Takes the full path of one session file instead of a server directory. Because that name differs
// from file to file, the runner gets the fixed label kRealTimeSchemaFile, the same one RunUnit
// gives the fail hook.
int InternalRealTimeSchemaMigration(ConfigList& list, const char* path) {
    double current = CurrentSchemaVersion();
    double stored = current;
    qxString file(path ? path : "");
    qxSQLite db;
    if (!OpenForMigration(db, file, "InternalRealTimeSchemaMigration: Unable to open SQLite DB -- %s")) return 0;
    if (!ConfigList::IsTableExists(db, "schema_version") ||
        !ConfigList::InternalGetExistingSchemaVersion(db, &stored, 1)) {
        // A session file without a version is taken as current.
        ConfigList::ExecSQLiteQuery(db, schema::kCreateSchemaVersionSql);
        stored = current;
    }
    if (schema::VersionAbove(stored, current)) {
        LogMismatch(file);
        return 0;
    }
    return schema::RunSchemaSteps(list, db, RealTimeSchemaSteps, stored, kRealTimeSchemaFile);
}

int InternalEventsSchemaMigration(ConfigList& list, const char* serverDir) {
    double current = CurrentSchemaVersion();
    double stored = current;
    qxString path;
    FilePath(serverDir, "events.data", path);
    qxSQLite db;
    if (!OpenForMigration(db, path, "InternalEventsSchemaMigration: Unable to open SQLite DB -- %s")) return 0;
    if (!ConfigList::IsTableExists(db, "schema_version") ||
        !ConfigList::InternalGetExistingSchemaVersion(db, &stored, 1)) {
        // A server from before the per-server files: its events are still in the old shared
        // file, whose version says which steps this file needs.
        stored = current;
        // The current version set just before is the fallback: if this call leaves the value
        // alone, no step above the current version remains to be run.
        list.ReadOldEventsSchemaVersion(&stored);
        if (!ConfigList::ExecSQLiteQuery(db, schema::kCreateSchemaVersionSql)) return 0;
    }
    if (schema::VersionAbove(stored, current)) {
        LogMismatch(path);
        return 0;
    }
    return schema::RunSchemaSteps(list, db, EventsSchemaSteps, stored, "events.data");
}

// Stops at the first file that fails, so the files after it are not opened, while those before it
// keep their finished migration. Calling it again is fine: steps already recorded in a file are
// skipped. Preferences and session files are not part of a server directory and have their own
// drivers.
int RunServerSchemaMigrations(ConfigList& list, const char* serverDir) {
    return InternalConnectionSchemaMigration(list, serverDir) == 1 &&
           InternalMetricsSchemaMigration(list, serverDir, 0) == 1 &&
           InternalMetricsSchemaMigration(list, serverDir, 1) == 1 &&
           InternalSnifferSchemaMigration(list, serverDir) != 0 &&
           InternalEventsSchemaMigration(list, serverDir) != 0 &&
           InternalCacheSchemaMigration(list, serverDir) != 0;
}
