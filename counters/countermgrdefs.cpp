// CounterMgr: the counter definition file: its tables, the versioned upgrades of the user copy,
// the schema and program version rows, the conflict marking of user counters against changed
// shipped ones, the resolved load, the property catalogue and the group-row writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "counters/countermgr.h"
#include "service/configmgr.h"
#include "src/qxdigest.h"
#include "src/qxlogger.h"
#include "src/qxprogramversion.h"

namespace {

// Keeps the counter definition file in step with the program and decides which copy of a counter
// is loaded. CreateTables drives the upgrades: a complete file gets the newer steps one
// transaction at a time, any other file gets its tables and steps in a single transaction. Stored
// and computed md5 values then tell which user counters clash with changed shipped ones, and the
// resolved load takes the user copy of an unmarked counter and the shipped copy otherwise. The SQL
// reaches both files over one connection, as `main` and `pristine_db`. The property catalogue has
// a lock of its own, taken after m_lock where both are needed.
const char kSource[] = "countermgr";

// The list is walked up to the null entry, and the enum below indexes into it, so the order
// matters. IF NOT EXISTS lets the whole list run over a partly filled file. The property_master
// entry copies the shipped rows and so needs `pristine_db` attached. CREATE TABLE AS carries over
// no primary key, so SQLite would accept a second row with the same property_id; the upgrade
// inserts therefore test for the id themselves.
const char* const kTables[] = {
    "CREATE TABLE IF NOT EXISTS `schema_version` (`schema_desc` TEXT, `schema_major_version` TEXT, "
    "`schema_minor_version` TEXT, PRIMARY KEY (`schema_major_version`, `schema_minor_version`))",
    "CREATE TABLE IF NOT EXISTS `group_master` (`group_id` INTEGER(10) NOT NULL, `group_type` INTEGER(10) NOT NULL, "
    "`group_name` VARCHAR(255) NOT NULL, `enabled` INTEGER(1) NOT NULL default '1', "
    "`dirty` INTEGER(1) NOT NULL default '0', `sequence_id` INTEGER(10) DEFAULT NULL, PRIMARY KEY (`group_id`), "
    "CONSTRAINT `unique_sequence` UNIQUE(`sequence_id`, `group_type`))",
    "CREATE TABLE IF NOT EXISTS `counter_master` (`counter_id` INTEGER(10) NOT NULL, `group_id` INTEGER(10) NOT NULL, "
    "`sequence_id` DEFAULT(10) DEFAULT NULL, `counter_name` VARCHAR(255) NOT NULL, "
    "`enabled` INTEGER(1) NOT NULL DEFAULT '1', `unmerged` INTEGER(1) NOT NULL DEFAULT '0', "
    "`conflicted` INTEGER(1) NOT NULL DEFAULT '0', `md5` VARCHAR DEFAULT '', PRIMARY KEY (`group_id`, `counter_id`), "
    "CONSTRAINT `unique_sequence` UNIQUE(`sequence_id`, `group_id`))",
    "CREATE TABLE IF NOT EXISTS `main`.`property_master` AS  SELECT * FROM `pristine_db`.`property_master`",
    "CREATE TABLE IF NOT EXISTS `content` (`group_id` INTEGER NOT NULL, `counter_id` INTEGER NOT NULL, "
    "`property_id` INTEGER NOT NULL, `value` VARCHAR, PRIMARY KEY (`group_id`, `counter_id`, `property_id`))",
    "CREATE TABLE IF NOT EXISTS `genericfunctions` (`fun_id` INTEGER NOT NULL, `fun_name` VARCHAR(255) NOT NULL UNIQUE, "
    "`fun_param` VARCHAR(255), `fun_value` VARCHAR, `unmerged` INTEGER(1) NOT NULL DEFAULT '0', "
    "`conflicted` INTEGER(1) NOT NULL DEFAULT '0', PRIMARY KEY (`fun_id`))",
    "CREATE TABLE IF NOT EXISTS `dashboard_master` (`id` INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL, "
    "`dashboard_name` TEXT NOT NULL  UNIQUE, `mysql_charts` TEXT, `system_charts` TEXT, "
    "`multiserver_height_width` TEXT)",
    "CREATE TABLE IF NOT EXISTS `dashboard_singleview` (`id` INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL, "
    "`dashboard_id` INTEGER NOT NULL, `chart_group_id` INTEGER NOT NULL, `chart_id` INTEGER NOT NULL, "
    "`width` INTEGER NOT NULL  DEFAULT 400, `height` INTEGER NOT NULL  DEFAULT 250)",
    "CREATE TABLE IF NOT EXISTS `notification_modified` (`server_dir` TEXT, `tag` TEXT, "
    "`groupid` INTEGER(10) NOT NULL, `counterid` INTEGER(10) NOT NULL, "
    "`created_timestamp` TIMESTAMP DEFAULT (strftime('%s', 'now')))",
    "CREATE TABLE IF NOT EXISTS `app_version` (`major` VARCHAR, `minor` VARCHAR, `update` VARCHAR, "
    "`release` VARCHAR)",
    nullptr,
};
// Zero-based positions in kTables, used by the upgrade steps to reuse the same CREATE statements.
// A table inserted ahead of these entries shifts them, and a step would then create the wrong
// table.
enum { kDashboardMaster = 6, kDashboardSingleView = 7, kNotificationModified = 8, kAppVersion = 9 };

// A property insert that a second run leaves alone.
#define QV_ADD_PROPERTY(id, name, js)                                                                      \
    "INSERT INTO property_master(property_id, property_name, property_is_js) SELECT " #id ", '" name "', " #js \
    " WHERE NOT EXISTS (SELECT 1 FROM property_master WHERE property_id = " #id ")"

// Marks a statement that adds the md5 column when the table lacks it.
const char kAddMd5Column[] = "ALTER TABLE [counter_master] ADD COLUMN [md5] VARCHAR DEFAULT ''";

}  // namespace

// One upgrade step of the user copy: its version and its statements (null-terminated).
struct CounterSchemaStep {
    // Read as a number when it is compared with the stored version, and as text for the
    // schema_desc column and the test hook.
    const char* version;
    const char* major;
    // Keeps its leading zero, because the stored parts are joined again and read as a decimal: "1"
    // and "03" give 1.03, while "3" would give 1.3, and the steps 1.21 and 1.30 would then count
    // as done.
    const char* minor;
    // Room for five statements and the closing null. The 1.52 step fills it, so a longer step
    // needs a larger array.
    const char* statements[6];
};

namespace {

// Must stay in ascending version order: the steps run from top to bottom and each overwrites the
// version row, so the last one run decides the stored version. Their statements also run over
// tables that were just created or copied from the shipped file, and so must tolerate work that is
// already done.
const CounterSchemaStep kSteps[] = {
    {"1.03", "1", "03", {QV_ADD_PROPERTY(27, "SendStatusInfo", 0), nullptr}},
    {"1.21", "1", "21", {QV_ADD_PROPERTY(28, "MailTo", 1), nullptr}},
    {"1.30", "1", "30",
     {QV_ADD_PROPERTY(29, "NotifyTillStableOverride", 0), QV_ADD_PROPERTY(30, "ReminderIntervalOverride", 0), nullptr}},
    {"1.39", "1", "39", {QV_ADD_PROPERTY(31, "YAxisUnit", 1), QV_ADD_PROPERTY(32, "YAxisUnitCustom", 0), nullptr}},
    {"1.44", "1", "44", {kTables[kDashboardMaster], kTables[kDashboardSingleView], nullptr}},
    {"1.52",
     "1",
     "52",
     {QV_ADD_PROPERTY(33, "YAxisUnitFactorCustom", 0),
      // Wrapped while the property is still a text one, so the wrap happens once.
      "UPDATE content SET value = '[\"' || value || '\"]' WHERE property_id IN (SELECT property_id FROM "
      "property_master WHERE property_name = 'YAxisUnitCustom' AND property_is_js = 0)",
      "update property_master set property_is_js=1 where property_name='YAxisUnitCustom'",
      QV_ADD_PROPERTY(34, "MailToWarning", 1), QV_ADD_PROPERTY(35, "MailToCritical", 1), nullptr}},
    {"1.54", "1", "54", {kTables[kNotificationModified], nullptr}},
    {"1.56", "1", "56", {kTables[kAppVersion], kAddMd5Column, nullptr}},
};

// Guards s_failStep, which a test may set while an upgrade reads it.
std::mutex s_hookLock;
// Version text of the step that RunUpgradeStep has to fail, as set by SetFailSchemaStepForTest.
std::string s_failStep;

int HasColumn(qxSQLite& db, const char* table, const char* column) {
    sqlite3_stmt* stmt = nullptr;
    std::string sql = std::string("PRAGMA table_info(") + table + ")";
    if (!db.Prepare(&stmt, sql.c_str())) return 0;
    int found = 0;
    while (!found && db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
        const char* name = db.GetText(&stmt, "name");
        found = name && strcasecmp(name, column) == 0;
    }
    db.Finalize(&stmt);
    return found;
}

// Deletes the rows of a one-row table and inserts the bound values, in the caller's transaction.
int ReplaceRow(qxSQLite& db, const char* table, const char* const* texts, const int* numbers, int count,
               const char* messageFormat) {
    // Table names cannot be bound as parameters, so they are joined into the SQL. The callers pass
    // fixed names.
    std::string del = std::string("DELETE FROM [") + table + "]";
    std::string ins = std::string("INSERT OR IGNORE INTO [") + table + "] VALUES(?";
    // Adds one placeholder per further value: a count of 3 gives VALUES(?,?,?). The insert names
    // no columns, so the values must come in the table's column order and match its column count.
    for (int i = 1; i < count; ++i) ins += ",?";
    ins += ")";
    sqlite3_stmt* stmt = nullptr;
    int ok = db.Prepare(&stmt, del.c_str()) && db.Step(&stmt, 1);
    if (ok) ok = db.Prepare(&stmt, ins.c_str());
    for (int i = 0; ok && i < count; ++i) {
        // The caller passes either texts or numbers and null for the other; numbers is read only
        // when texts is null. SQLite numbers its parameters from 1, hence i + 1.
        if (texts)
            db.BindText(&stmt, i + 1, texts[i]);
        else
            db.BindInt(&stmt, i + 1, numbers[i]);
    }
    // By now the old row is gone, so a failure here must make the caller roll back; otherwise the
    // table would be left without its row.
    if (ok) ok = db.Step(&stmt, 1);
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, messageFormat, db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}

}  // namespace

// Makes RunUpgradeStep fail at the given version, for example "1.52", so that a test can watch the
// rollback. Null switches the hook off.
void CounterMgr::SetFailSchemaStepForTest(const char* version) {
    std::lock_guard<std::mutex> guard(s_hookLock);
    s_failStep = version ? version : "";
}

// Hands out the static list itself, ended by a null entry; the caller must not free it.
const char* const* CounterMgr::TableStatements() { return kTables; }

// ---------------------------------------------------------------------------------------------
// Creation and upgrades

int CounterMgr::TableExists(qxSQLite& db, const char* table) {
    // Existence is tested by preparing a query, which SQLite refuses for an unknown table. The
    // 'main' prefix matters: without it a table of the same name in the attached shipped file
    // would be found instead. COUNT(*) returns a row for an empty table too, so an empty table
    // counts as existing.
    std::string sql = std::string("SELECT COUNT(*) as cnt FROM 'main'.") + table;
    sqlite3_stmt* stmt = nullptr;
    int ok = db.Prepare(&stmt, sql.c_str()) && db.Step(&stmt, 0);
    db.Finalize(&stmt);
    return ok;
}

// Returns 1 when the user file is ready for use and 0 when it could not be opened, created or
// upgraded. A file with all core tables goes through RunSchemaUpgrades; one that lacks a table, or
// whose version cannot be read, falls through to the creation below.
int CounterMgr::CreateTables() {
    m_lock.ReadLock();
    m_shippedDb.m_logger = nullptr;
    m_userDb.m_logger = nullptr;
    qxSQLite db;
    db.UseConnection(m_userDb, nullptr);
    if (!db.GetHandle()) {
        m_lock.Unlock();
        return 0;
    }
    // The dashboard, notification and app_version tables are left out on purpose: a sound file of
    // an older schema lacks them, and the steps 1.44, 1.54 and 1.56 add them. Listing them here
    // would send such a file down the creation path.
    static const char* const kCore[] = {"schema_version", "property_master", "group_master",
                                        "counter_master", "content",         "genericfunctions"};
    int all = 1;
    for (const char* table : {kCore[0], kCore[2], kCore[3], kCore[1], kCore[4], kCore[5]}) {
        if (!TableExists(db, table)) {
            all = 0;
            break;
        }
    }
    if (all) {
        int upgraded = RunSchemaUpgrades();
        // 1 means up to date and -1 a failed step, and both end here. 0 means that the version
        // could not be read, and the code goes on to the creation path.
        if (upgraded != 0) {
            m_lock.Unlock();
            return upgraded > 0 ? 1 : 0;
        }
    }
    // A missing table or an unreadable version: create what is missing, then bring the file to
    // the current schema with the steps, which leave alone what is already there. One
    // transaction: a file is created whole or not at all.
    if (g_ConfigMgr) g_ConfigMgr->SetCacheResetPending(1);
    m_shippedDb.m_logger = nullptr;
    m_userDb.m_logger = nullptr;
    db.UseConnection(m_userDb, nullptr);
    if (!BeginDefinitionTransaction(&db)) {
        m_lock.Unlock();
        return 0;
    }
    qxString error;
    int ok = 1;
    // Stops at the first statement that fails, and ok then tells EndDefinitionTransaction how to
    // close the transaction.
    for (const char* const* sql = kTables; ok && *sql; ++sql) ok = db.Exec(*sql, error);
    if (ok) {
        UseUserDefinitions(db);
        double stored = 0;
        // A new schema_version table has no row, so the version counts as 0 and each step runs.
        if (!InternalGetExistingSchemaVersion(db, stored)) stored = 0;
        // The last argument is 0 because the transaction is already open: the steps must succeed
        // or be undone together with the tables.
        ok = UpgradeFrom(db, stored, 0) > 0;
    }
    // EndDefinitionTransaction has to stand first. With `ok &&` in front, a failure would skip the
    // call and leave the transaction open.
    ok = EndDefinitionTransaction(&db, ok) && ok;
    m_lock.Unlock();
    return ok;
}

// Runs the statements of one step and then writes its version row, both in the same transaction.
// The stored version can therefore not claim a step whose statements were undone, and after a
// failure the step is still due. With ownTransaction 0 the caller has opened the transaction and
// must close it according to the result.
int CounterMgr::RunUpgradeStep(qxSQLite& db, const CounterSchemaStep& step, int ownTransaction) {
    if (ownTransaction && !BeginDefinitionTransaction(&db)) return 0;
    int ok = 1;
    qxString error;
    for (const char* const* sql = step.statements; ok && *sql; ++sql) {
        // Compares pointers, not text: the step holds this very array, and an equal literal
        // written elsewhere would not match. A counter_master created from kTables already has
        // md5, and adding it again would fail as a duplicate column.
        if (*sql == kAddMd5Column && HasColumn(db, "counter_master", "md5")) continue;
        ok = db.Exec(*sql, error);
    }
    {
        std::lock_guard<std::mutex> guard(s_hookLock);
        // Sits after the statements and before the version row, so a forced failure has real
        // changes to undo.
        if (ok && s_failStep == step.version) ok = 0;
    }
    // In the column order of schema_version: description, major, minor. The description holds the
    // whole version text, which vIsSchemaVersionSame compares.
    const char* row[] = {step.version, step.major, step.minor};
    if (ok) ok = ReplaceRow(db, "schema_version", row, nullptr, 3, "RunSchemaUpgrades: Unable to execute query -- %s");
    if (ownTransaction) ok = EndDefinitionTransaction(&db, ok) && ok;
    if (ok) {
        // Upgrades of an existing file are told; the steps of a file being created are not.
        if (ownTransaction) {
            qxString line;
            line.Sprintf("RunSchemaUpgrades: Counter definitions upgraded to %s", step.version);
            qxLogMsg(line.GetText());
        }
    } else
        qxLogError(kSource, __LINE__, -1, nullptr, "RunSchemaUpgrades: Upgrade to %s failed; it runs again at the next start",
                   step.version);
    return ok;
}

// 1: the file is at (or above) the current schema; 0: the stored version cannot be read;
// -1: a step failed.
int CounterMgr::RunSchemaUpgrades() {
    qxSQLite db;
    UseUserDefinitions(db);
    double stored = 0;
    if (!InternalGetExistingSchemaVersion(db, stored)) return 0;
    // Each step gets its own transaction, so the steps already finished stay in the file when a
    // later one fails.
    return UpgradeFrom(db, stored, 1);
}

// Runs the steps above the stored version and stops at the first that fails, because later ones
// may build on it. A stored 1.44, for example, runs 1.52, 1.54 and 1.56. Returns 1 or -1 but never
// 0, which RunSchemaUpgrades keeps for an unreadable version.
int CounterMgr::UpgradeFrom(qxSQLite& db, double stored, int ownTransactions) {
    // A file from a newer program is left as it is and still counts as usable.
    if (stored > atof(kSchemaText)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "RunSchemaUpgrades: Counter definitions of schema %.2f are newer than this program's %s; "
                   "no upgrade is run",
                   stored, kSchemaText);
        return 1;
    }
    for (const CounterSchemaStep& step : kSteps) {
        // Both numbers come from atof on the same kind of text, so a step that has been recorded
        // compares exactly equal and is skipped.
        if (atof(step.version) <= stored) continue;
        if (!RunUpgradeStep(db, step, ownTransactions)) return -1;
    }
    return 1;
}

// Returns 0 when the table is missing, the query fails or there is no row, and leaves version
// untouched in those cases, so the caller needs a value of its own.
int CounterMgr::InternalGetExistingSchemaVersion(qxSQLite& db, double& version) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT * FROM [schema_version]")) return 0;
    if (!db.Step(&stmt, 1)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InternalGetExistingSchemaVersion: SQLite query execution failed -- %s",
                   db.GetErrorText());
        db.Finalize(&stmt);
        return 0;
    }
    if (db.GetLastResult() != SQLITE_ROW) {
        db.Finalize(&stmt);
        return 0;
    }
    const char* major = db.GetText(&stmt, "schema_major_version");
    const char* minor = db.GetText(&stmt, "schema_minor_version");
    qxString text;
    // A null part is joined as empty text, so a row with both parts null reads as "." and gives
    // version 0, which makes all steps due. The text is built before Finalize, because the column
    // pointers belong to the statement.
    text.Sprintf("%s.%s", major ? major : "", minor ? minor : "");
    version = atof(text.GetText());
    db.Finalize(&stmt);
    return 1;
}

namespace {

// Prepares sql and steps it once: 1 with a row in stmt, 0 without one, -1 on a failure (logged
// as "<caller>: Unable to prepare|execute SQLite statement -- <error>"). Finalize stmt after.
int ReadOneRow(qxSQLite& db, sqlite3_stmt** stmt, const char* sql, const char* caller) {
    if (!db.Prepare(stmt, sql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to prepare SQLite statement -- %s", caller,
                   db.GetErrorText());
        return -1;
    }
    if (!db.Step(stmt, 1)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to execute SQLite statement -- %s", caller,
                   db.GetErrorText());
        return -1;
    }
    return db.GetLastResult() == SQLITE_ROW ? 1 : 0;
}

}  // namespace

// Compares the description as text, not as a number. A missing row and a failed read both give 0,
// the same answer as a different version.
int CounterMgr::vIsSchemaVersionSame() {
    m_lock.ReadLock();
    qxSQLite db;
    UseUserDefinitions(db);
    sqlite3_stmt* stmt = nullptr;
    int same = 0;
    if (ReadOneRow(db, &stmt, "SELECT `schema_desc` FROM `schema_version`", "vIsSchemaVersionSame") > 0) {
        const char* desc = db.GetText(&stmt, 0);
        same = desc && strcasecmp(desc, kSchemaText) == 0;
    }
    db.Finalize(&stmt);
    m_lock.Unlock();
    return same;
}

// Records the program's schema version without running any step. UpgradeFrom later skips the steps
// up to that version, so this may be called only on a file whose tables already match it.
int CounterMgr::vUpdateSchemaVersion() {
    m_lock.ReadLock();
    qxSQLite db;
    UseUserDefinitions(db);
    int ok = 0;
    const char* row[] = {kSchemaText, kSchemaMajor, kSchemaMinor};
    if (BeginDefinitionTransaction(&db)) {
        ok = ReplaceRow(db, "schema_version", row, nullptr, 3, "vUpdateSchemaVersion: Unable to execute query -- %s");
        ok = EndDefinitionTransaction(&db, ok) && ok;
    }
    m_lock.Unlock();
    return ok;
}

// Returns 1 when the file was last stamped by this program version or a newer one, and 0 when it
// is older or has no row. A failed read keeps the initial 1, so an error does not pass for an old
// file.
int CounterMgr::vIsLatestAppVersion() {
    m_lock.ReadLock();
    qxSQLite db;
    UseUserDefinitions(db);
    sqlite3_stmt* stmt = nullptr;
    int latest = 1;
    int read = ReadOneRow(db, &stmt, "SELECT `major`, `minor`, `update`, `release` FROM `app_version`",
                          "vIsLatestAppVersion");
    if (read > 0) {
        long long stored = db.GetInt(&stmt, 0) * 1000000LL + db.GetInt(&stmt, 1) * 10000LL + db.GetInt(&stmt, 2) * 100LL +
                           db.GetInt(&stmt, 3);
        long long current = qxProgramVersion::kMajor * 1000000LL + qxProgramVersion::kMinor * 10000LL +
                            qxProgramVersion::kRevision * 100LL + qxProgramVersion::kBuild;
        latest = stored >= current ? 1 : 0;
    } else if (read == 0) {
        latest = 0;  // no row: made before the version was recorded
    }
    db.Finalize(&stmt);
    m_lock.Unlock();
    return latest;
}

// Stamps the file with the running program's version, which vIsLatestAppVersion reads back. The
// result is 1 even when the row could not be written; a failed replacement shows up in the log.
int CounterMgr::vUpdateAppVersion() {
    m_lock.ReadLock();
    qxSQLite db;
    UseUserDefinitions(db);
    // Same order as the columns of app_version: major, minor, update, release.
    const int row[] = {qxProgramVersion::kMajor, qxProgramVersion::kMinor, qxProgramVersion::kRevision,
                       qxProgramVersion::kBuild};
    if (BeginDefinitionTransaction(&db)) {
        int ok = ReplaceRow(db, "app_version", nullptr, row, 4, "vUpdateAppVersion: Unable to execute SQLite statement -- %s");
        EndDefinitionTransaction(&db, ok);
    }
    m_lock.Unlock();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Digests and conflict marking

int CounterMgr::ComputeCounterDigest(qxSQLite& db, sqlite3_stmt** stmt, int groupId, int counterId, qxString& md5) {
    // The values in ascending property id: the sub-select orders them, and an aggregate over an
    // ordered sub-select takes its rows in that order.
    static const char kSeed[] =
        "SELECT s.name || '|' || group_concat(s.value, '|') AS md5seed FROM ("
        "SELECT B.`counter_name` AS name, A.`value` AS value FROM `content` A "
        "JOIN `counter_master` B ON B.`group_id` = A.`group_id` AND B.`counter_id` = A.`counter_id` "
        "JOIN `group_master` D ON D.`group_id` = A.`group_id` "
        "WHERE A.`group_id` = ?1 AND A.`counter_id` = ?2 AND A.`property_id` NOT IN (14, 3, 1, 0) "
        "AND EXISTS (SELECT 1 FROM `property_master` C WHERE C.`property_id` = A.`property_id`) "
        "ORDER BY A.`property_id`) s";
    // Prepared on the first call and kept in the caller's variable, so a loop over many counters
    // compiles it once; the caller finalizes it. The seed is the counter name followed by its
    // values, such as Uptime|a|b for the values a and b. The tables carry no schema prefix, so
    // SQLite finds those of the user file before the attached ones.
    if (!*stmt && !db.Prepare(stmt, kSeed)) return 0;
    // SQLite refuses new bindings on a statement that is still in the middle of a run, hence the
    // reset first.
    db.Reset(stmt);
    db.BindInt(stmt, 1, groupId);
    db.BindInt(stmt, 2, counterId);
    if (!db.Step(stmt, 1)) {
        db.Reset(stmt);
        return 0;
    }
    // An aggregate without GROUP BY returns a row even when nothing matches. For a counter without
    // values that row holds NULL, and the digest is then taken of empty text.
    const char* seed = db.GetLastResult() == SQLITE_ROW ? db.GetText(stmt, 0) : nullptr;
    qxString text(seed ? seed : "");
    db.Reset(stmt);
    return Md5Hex(text, md5);
}

namespace {

// The md5 of one counter through a prepared statement; "" when missing or NULL. 0 on failure.
int ReadDigest(qxSQLite& db, sqlite3_stmt** stmt, int groupId, int counterId, qxString& out) {
    // The caller reuses the same string for each counter, so without this a missing row would
    // leave the md5 of the one before.
    out.Clear();
    db.BindInt(stmt, 1, groupId);
    db.BindInt(stmt, 2, counterId);
    int ok = db.Step(stmt, 1);
    if (ok && db.GetLastResult() == SQLITE_ROW) {
        const char* text = db.GetText(stmt, 0);
        out.SetAs(text ? text : "");
    }
    db.Reset(stmt);
    return ok;
}

}  // namespace

// Walks the counters present in both files and marks the user copies that a changed shipped
// definition has overtaken. If the stored md5 is A and the shipped one is A too, the shipped
// counter has not changed since the edit. If the shipped one is B and the user's content also
// digests to B, the two already agree. Only a third value, C, sets conflicted. The flag is set
// here but not cleared.
int CounterMgr::vResolveAndMarkCounters() {
    m_lock.ReadLock();
    qxSQLite db;
    UseUserDefinitions(db);
    sqlite3_stmt* shared = nullptr;
    sqlite3_stmt* marker = nullptr;
    sqlite3_stmt* userDigest = nullptr;
    sqlite3_stmt* shippedDigest = nullptr;
    sqlite3_stmt* seed = nullptr;
    auto finalize = [&]() {
        db.Finalize(&shared);
        db.Finalize(&marker);
        db.Finalize(&userDigest);
        db.Finalize(&shippedDigest);
        db.Finalize(&seed);
    };
    // Receives a digest for the ids 0 and 0 that nobody reads. The call below serves to prepare
    // the seed statement, so that an SQL error shows before the transaction begins.
    qxString probe;
    // INTERSECT keeps the ids found in both files; a counter the user added has no shipped
    // definition to conflict with.
    if (!db.Prepare(&shared, "    SELECT group_id, counter_id    FROM `pristine_db`.`counter_master`        INTERSECT"
                             "    SELECT group_id, counter_id    FROM `main`.`counter_master` ") ||
        !db.Prepare(&marker, "UPDATE `counter_master` SET `conflicted` = 1 WHERE `group_id` = ? AND `counter_id` = ?") ||
        !db.Prepare(&userDigest, "SELECT md5 FROM `main`.[counter_master] WHERE [group_id] = ? AND [counter_id] = ?") ||
        !db.Prepare(&shippedDigest,
                    "SELECT md5 FROM `pristine_db`.[counter_master] WHERE [group_id] = ? AND [counter_id] = ?") ||
        !ComputeCounterDigest(db, &seed, 0, 0, probe)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "vResolveAndMarkCounters: Unable to prepare SQLite query -- %s",
                   db.GetErrorText());
        finalize();
        m_lock.Unlock();
        return 0;
    }
    qxString user, shipped, computed;
    // The marks are written even if no transaction could be opened; the result only tells whether
    // there is one to end.
    int inTransaction = BeginDefinitionTransaction(&db);
    while (db.Step(&shared, 1) && db.GetLastResult() == SQLITE_ROW) {
        int groupId = db.GetInt(&shared, 0), counterId = db.GetInt(&shared, 1);
        if (!ReadDigest(db, &userDigest, groupId, counterId, user)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "vResolveAndMarkCounters: Unable to fetch md5 from local copy -- %s",
                       db.GetErrorText());
            // Passes over this counter alone: it stays unmarked and the others are still checked.
            continue;
        }
        if (!ReadDigest(db, &shippedDigest, groupId, counterId, shipped)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "vResolveAndMarkCounters: Unable to fetch prestine md5 -- %s",
                       db.GetErrorText());
            continue;
        }
        if (user.EqualsNoCase(shipped.GetText())) continue;
        if (!ComputeCounterDigest(db, &seed, groupId, counterId, computed)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "vResolveAndMarkCounters: Unable to calculate local md5 -- %s",
                       db.GetErrorText());
            continue;
        }
        if (computed.EqualsNoCase(shipped.GetText())) continue;
        db.BindInt(&marker, 1, groupId);
        db.BindInt(&marker, 2, counterId);
        if (!db.Step(&marker, 1))
            qxLogError(kSource, __LINE__, -1, nullptr,
                       "vResolveAndMarkCounters: Unable to mark counter as conflicted -- %s", db.GetErrorText());
        db.Reset(&marker);
    }
    // The statements go first, so that none of them is still open on the file when the transaction
    // ends.
    finalize();
    // Passes 1 even if a single mark failed, so that the marks already made are kept.
    if (inTransaction) EndDefinitionTransaction(&db, 1);
    m_lock.Unlock();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The resolved load

int CounterMgr::vLoadResolvedCounters() {
    // Builds a temporary list with one source per counter and loads the counters from it in
    // sequence order. Returns 0 if the list cannot be built or a counter fails to load; counters
    // loaded before that point are not taken back.
    qxSQLite db;
    UseUserDefinitions(db);
    qxString error;
    int ok = 1;
    const char* failure = nullptr;
    // A temporary table lives in the connection's own temp schema, so the user file is not
    // changed. Its primary key is what lets the second insert skip counters that the first has
    // already taken.
    if (!db.Exec("CREATE TEMPORARY TABLE `temp` (`group_id` INTEGER(10) NOT NULL, `counter_id` INTEGER(10) NOT NULL, "
                 "`gsequence_id` DEFAULT(10) NOT NULL, `csequence_id` DEFAULT(10) NOT NULL, `db_id` DEFAULT (0), "
                 "PRIMARY KEY (`group_id`, `counter_id`))",
                 error)) {
        ok = 0;
        failure = "vLoadResolvedCounters: Unable to create temporary table -- %s";
    }
    // The user rows must go in first. Take counter 12 of group 5, present in both files:
    // unconflicted, it enters with db_id 1 and the shipped row is ignored; conflicted, it is left
    // out here and the shipped row enters with db_id 0. The join also drops a user counter whose
    // group has no row in the user file.
    if (ok && (!db.Exec("    INSERT INTO `temp`    SELECT a.`group_id` AS group_id, a.`counter_id` AS counter_id, "
                        "b.`sequence_id` AS gsequence_id,           a.`sequence_id` AS csequence_id, 1 AS db_id    "
                        "FROM `counter_master` a, `group_master` b    WHERE `a`.`conflicted` = 0 AND "
                        "`a`.`group_id` = `b`.`group_id`",
                        error) ||
               !db.Exec("    INSERT OR IGNORE INTO `temp`    SELECT a.`group_id` AS group_id, a.`counter_id` AS "
                        "counter_id, b.`sequence_id` AS gsequence_id,           a.`sequence_id` AS csequence_id, 0 AS "
                        "db_id    FROM `pristine_db`.`counter_master` a, `pristine_db`.`group_master` AS b    WHERE "
                        "`a`.`group_id` = `b`.`group_id`",
                        error))) {
        ok = 0;
        failure = "vLoadResolvedCounters: Unable to populate temporary table -- %s";
    }
    if (failure) qxLogError(kSource, __LINE__, -1, nullptr, failure, error.GetText());
    if (ok) {
        sqlite3_stmt* stmt = nullptr;
        if (!db.Prepare(&stmt, "SELECT * FROM `temp` ORDER BY gsequence_id, csequence_id")) {
            qxLogError(kSource, __LINE__, -1, nullptr, "vLoadResolvedCounters: Unable to prepare SQLite statement");
            ok = 0;
        }
        while (ok && db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
            int groupId = db.GetInt(&stmt, "group_id"), counterId = db.GetInt(&stmt, "counter_id");
            // The db_id column picks the file to read from: 1 for the user copy, 0 for the shipped
            // one. The first failure ends the loop.
            if (!LoadCounter(groupId, counterId, db.GetInt(&stmt, "db_id") ? 1 : 0, 1)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "vLoadResolvedCounters: Failed to load counter -- GID: %d; CID: %d",
                           groupId, counterId);
                ok = 0;
            }
        }
        // Must come before the DROP below, since SQLite will not drop a table that an open
        // statement is still reading.
        db.Finalize(&stmt);
    }
    // Runs after a failure too; a table left behind would make the CREATE of the next call on this
    // connection fail.
    db.Exec("DROP TABLE `temp`", error);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The property catalogue

int CounterMgr::LoadAllProperties(int source) {
    m_lock.WriteLock();
    qxSQLite db;
    db.UseConnection(*Source(source), nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "Select * from property_master")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadAllProperties: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        m_lock.Unlock();
        return 0;
    }
    // Taken after the prepare, so the early return above has just one lock to release. The order
    // is m_lock first, then m_propertyLock.
    m_propertyLock.WriteLock();
    while (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
        const char* name = db.GetText(&stmt, "property_name");
        int id = db.GetInt(&stmt, "property_id");
        // Id 0 is how GetPropertyId reports an unknown name, so a property with that id could not
        // be told from a missing one.
        if (!name || id == 0) continue;
        m_properties.Insert(name, new PropertyInfo{id, db.GetInt(&stmt, "property_is_js")});
    }
    m_propertyLock.Unlock();
    db.Finalize(&stmt);
    m_lock.Unlock();
    return 1;
}

// Returns 0 for a name that is not in the catalogue. The id is copied out under the lock, so the
// caller holds no pointer into the dictionary.
int CounterMgr::GetPropertyId(const char* name) {
    m_propertyLock.ReadLock();
    auto* info = static_cast<PropertyInfo*>(m_properties.Find(name ? name : ""));
    int id = info ? info->id : 0;
    m_propertyLock.Unlock();
    return id;
}

// An unknown name counts as plain text, not script.
int CounterMgr::IsScriptProperty(const char* name) {
    m_propertyLock.ReadLock();
    auto* info = static_cast<PropertyInfo*>(m_properties.Find(name ? name : ""));
    int isJs = info ? info->isJs : 0;
    m_propertyLock.Unlock();
    return isJs;
}

// ---------------------------------------------------------------------------------------------
// Group rows and saving into a group

int CounterMgr::WriteGroupRow(qxSQLite& db, sqlite3_stmt** stmt, int groupId, int groupType, const char* name,
                              int sequence, int enabled, int dirty) {
    // The caller owns the statement: InsertGroupDetailsToLocalSQLite keeps one between calls,
    // EditCountersDetails finalizes its own. REPLACE also deletes any other row that breaks a
    // unique constraint, so reusing a sequence_id within one group_type would silently remove the
    // group that held it.
    if (!*stmt && !db.Prepare(stmt, "INSERT OR REPLACE INTO `group_master` (`group_id`, `group_type`, `group_name`, "
                                    "`sequence_id`, `enabled`, `dirty`) VALUES (?, ?, ?, ?, ?, ?)")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InsertGroupDetailsToLocalSQLite: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        return 0;
    }
    db.BindInt(stmt, 1, groupId);
    db.BindInt(stmt, 2, groupType);
    db.BindText(stmt, 3, name ? name : "");
    db.BindInt(stmt, 4, sequence);
    db.BindInt(stmt, 5, enabled);
    db.BindInt(stmt, 6, dirty);
    int ok = db.Step(stmt, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, nullptr, "InsertGroupDetailsToLocalSQLite: Unable to execute SQLite statement -- %s",
                   db.GetErrorText());
    db.Reset(stmt);
    return ok;
}

// Takes m_lock for writing because m_groupRowStmt is shared between calls. The order of m_lock
// before m_writeLock is the same as in DeleteUserRowsAlone; reversing it in one place could
// deadlock.
int CounterMgr::InsertGroupDetailsToLocalSQLite(int groupId, int groupType, const char* name, int sequence, int enabled,
                                                int dirty) {
    m_lock.WriteLock();
    qxSQLite db;
    UseUserDefinitions(db);
    m_userDb.m_writeLock.Lock();  // never inside another thread's transaction
    int ok = WriteGroupRow(db, &m_groupRowStmt, groupId, groupType, name, sequence, enabled, dirty);
    m_userDb.m_writeLock.Unlock();
    m_lock.Unlock();
    return ok;
}

// Raises the two values and never lowers them, so the caller's starting values act as a floor. The
// id is compared over all loaded groups, the sequence only within the given type, which matches
// the two keys of group_master.
void CounterMgr::GetMaxGroupIdAndSequence(int& maxId, int& maxSequence, int groupType) {
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next()) {
        auto* group = static_cast<CounterGroup*>(it.GetValue());
        if (group->GetId() > maxId) maxId = group->GetId();
        if (group->GetType() == groupType && group->GetSequence() > maxSequence) maxSequence = group->GetSequence();
    }
    m_lock.Unlock();
}

// Saves a counter under a group name and creates the group first when there is none. Returns 0 if
// the group cannot be created or loaded, or if the counter cannot be saved.
int CounterMgr::SaveCounterToGroup(qxDictionary& table, const char* groupName, const char* counterName, int counterId,
                                   int groupType) {
    CounterGroup* group = GetGroupByName(groupName);
    if (group) {
        // The user file needs its own row even for a shipped group, because the resolved load
        // joins user counters with the user's group_master.
        InsertGroupDetailsToLocalSQLite(group->GetId(), group->GetType(), groupName, group->GetSequence(), 1, 0);
        group->SetEnabled(1);
    } else {
        // Starting values for groups made by the user: with no higher ones loaded, the first gets
        // id 1001 and sequence 101000. If the highest id is already 1003, the next is 1004.
        int maxId = 1000, maxSequence = 100000;
        GetMaxGroupIdAndSequence(maxId, maxSequence, groupType);
        if (InsertGroupDetailsToLocalSQLite(maxId + 1, groupType, groupName, maxSequence + 1000, 1, 0))
            LoadAllCountersFromGroup(groupName, 1, 0);
        // Looked up again because the new group becomes known only through the load above; it is
        // still null when the insert or the load failed.
        group = GetGroupByName(groupName);
        if (!group) return 0;
    }
    // Locked only now, since the calls above take m_lock themselves.
    m_lock.ReadLock();
    qxSQLite db;
    UseUserDefinitions(db);
    int ok = group->SaveCounter(&db, table, counterName, group->GetId(), counterId, nullptr);
    m_lock.Unlock();
    return ok;
}
