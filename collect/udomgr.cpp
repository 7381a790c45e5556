// UdoMgr: custom-object manager singleton, its definition files and scheduler start and stop.
//
// Start-up opens the user's Udo.def (configuration directory, created 0600 when missing) and the
// shipped Udo.def (read only), attaches the shipped file read only as "pristine_db", prepares
// and upgrades the user's file, marks user versions whose shipped definition changed since the
// last program version as conflicted, and loads the object maps and the property map. Every
// failure is logged and the manager is built with what could be loaded.
#include "collect/udomgr.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "collect/udoscheduler.h"
#include "platform/qxtrace.h"
#include "service/pathmgr.h"
#include "src/qxlockguard.h"
#include "src/qxlogger.h"
#include "src/qxprogramversion.h"

namespace {

// Passed as the source tag with each error this code logs.
const char kSource[] = "udomgr";

// Written under s_createLock but read without it, so GetInstance and PeekInstance cost one atomic
// load. The pointer is stored after construction has finished.
std::atomic<UdoMgr*> s_instance{nullptr};
// Serialises creation and destruction of the instance. It does not protect the object maps, which
// m_lock does.
std::mutex s_createLock;
// Guards s_failingStep, which a test may set while another thread runs schema steps.
std::mutex s_hookLock;
std::string s_failingStep;

// The statements that create the user's tables, in order.
const char* const kPrepareStatements[] = {
    "CREATE TABLE IF NOT EXISTS [schema_version] ([schema_desc] TEXT, [schema_major_version] TEXT, "
    "[schema_minor_version] TEXT, PRIMARY KEY ([schema_major_version], [schema_minor_version]))",
    "CREATE TABLE IF NOT EXISTS [udo_master] ([id] INTEGER NOT NULL PRIMARY KEY, "
    "[name] VARCHAR(255) NOT NULL, [type] INTEGER NOT NULL DEFAULT 1, [md5] VARCHAR DEFAULT '', "
    "[conflicted] INTEGER DEFAULT 0, [unmerged] INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS `main`.`property_master` AS SELECT * FROM `pristine_db`.`property_master`",
    "CREATE TABLE IF NOT EXISTS [content] ([udo_id] INTEGER NOT NULL, [property_id] INTEGER NOT NULL, "
    "[value] VARCHAR(255) NOT NULL, PRIMARY KEY ([udo_id], [property_id]), "
    "FOREIGN KEY ([udo_id]) REFERENCES [udo_master]([id]), "
    "FOREIGN KEY ([property_id]) REFERENCES [property_master]([property_id]))",
    "CREATE UNIQUE INDEX IF NOT EXISTS [unique_property] ON [property_master]([property_name])",
    "CREATE TABLE IF NOT EXISTS [app_version] ([major] VARCHAR, [minor] VARCHAR, [update] VARCHAR, "
    "[release] VARCHAR)",
};
// Runs parallel to kPrepareStatements: vPrepareSchema uses one index for both, so a statement
// added there needs its name at the same position here.
const char* const kPrepareNames[] = {"schema_version", "udo_master", "property_master",
                                     "content", "unique_property", "app_version"};

// One upgrade of the user's file. The minor part keeps its leading zero because the stored version
// is read back as major "." minor: "1" and "05" give 1.05, while "1" and "5" would give 1.5, which
// counts as newer than 1.07.
struct SchemaStep {
    const char* version;  // "1.05"
    const char* major;
    const char* minor;
    const char* const* statements;
    // Must equal the length of the statement array, because the pointer above no longer carries
    // it.
    int count;
};

// SQLite accepts a NOT NULL column in ALTER TABLE only with a non-null default, which existing
// rows then take. The statement fails if the column exists, so it must not run on a file whose
// udo_master was just made by vPrepareSchema.
const char* const kStep1_05[] = {"ALTER TABLE [udo_master] ADD COLUMN [type] INTEGER NOT NULL  DEFAULT 1"};
// The table may already be there from vPrepareSchema, hence IF NOT EXISTS. Rows that get the empty
// md5 differ from any shipped object with a non-empty digest, so vResolveAndMarkUdos marks such
// customised objects as conflicted.
const char* const kStep1_06[] = {
    "CREATE TABLE IF NOT EXISTS [app_version] ([major] VARCHAR, [minor] VARCHAR, [update] VARCHAR, "
    "[release] VARCHAR)",
    "ALTER TABLE [udo_master] ADD COLUMN [md5] VARCHAR DEFAULT ''",
};
// A new file does not need these rows, because its property_master is copied whole from the
// shipped file.
const char* const kStep1_07[] = {
    "insert into property_master(property_id, property_name) VALUES (7, 'metricType')",
    "insert into property_master(property_id, property_name) VALUES (8, 'metricKind')",
    "insert into property_master(property_id, property_name) VALUES (9, 'metricUnit')",
    "insert into property_master(property_id, property_name) VALUES (10, 'metricValueType')",
};
// Must stay in ascending order, since RunSchemaSteps walks it once from the top. The last entry
// has to match kUdoSchemaVersion, otherwise an upgraded file does not count as current in
// InitDefinitions.
const SchemaStep kUdoSchemaSteps[] = {
    {"1.05", "1", "05", kStep1_05, 1},
    {"1.06", "1", "06", kStep1_06, 2},
    {"1.07", "1", "07", kStep1_07, 4},
};

// The table names carry no schema, and SQLite searches main before an attached database. The same
// text therefore reads the user's rows on the user's connection and the shipped rows on the
// shipped one. A content row whose property_id has no name in property_master drops out of the
// join.
const char kContentSql[] =
    "SELECT [property_name], [value] FROM [content], [property_master] WHERE [udo_id] = ? AND "
    "[content].[property_id] = [property_master].[property_id]";

int ProgramVersionNumber() {
    return qxProgramVersion::kMajor * 1000000 + qxProgramVersion::kMinor * 10000 +
           qxProgramVersion::kRevision * 100 + qxProgramVersion::kBuild;
}

// The schema step of that version is made to fail (test hook).
int StepShouldFail(const char* version) {
    std::lock_guard<std::mutex> guard(s_hookLock);
    return !s_failingStep.empty() && s_failingStep == version;
}

}  // namespace

// Only loads definitions; the scheduler object is made here but its threads are started by
// StartCollection.
UdoMgr::UdoMgr() : m_scheduler(new UdoScheduler) {
    qxTrace("UdoMgr::UdoMgr");
    qxString local, shipped;
    PathMgr::GetConfigUdoDefPath(local);
    PathMgr::GetUdoDefPath(shipped);
    Construct(local.GetText(), shipped.GetText());
    // Comes after Construct because it works on the cloud object maps that Construct has just
    // filled.
    LoadCloudObjectsFileForTest();
}

// Works on the given files and, unlike the default constructor, leaves out the cloud object test
// file.
UdoMgr::UdoMgr(const char* localPath, const char* shippedPath) : m_scheduler(new UdoScheduler) {
    Construct(localPath, shippedPath);
}

UdoMgr::~UdoMgr() {
    // Must come before the write lock. A collection thread waiting in FindUdo or GetUdos for the
    // read lock could not finish, and joining it while holding the write lock would hang.
    StopScheduler();
    qxWriteGuard guard(m_lock);
    m_sqlUdos.Clear();
    m_awsUdos.Clear();
    m_gcsUdos.Clear();
    m_skyUdos.Clear();
    m_properties.Clear();
    // The qxSQLiteDB records close both connections.
}

std::unique_ptr<UdoMgr> UdoMgr::CreateForTest(const char* localPath, const char* shippedPath) {
    return std::unique_ptr<UdoMgr>(new UdoMgr(localPath, shippedPath));
}

void UdoMgr::SetFailingSchemaStepForTest(const char* version) {
    std::lock_guard<std::mutex> guard(s_hookLock);
    // Null clears the hook, since StepShouldFail treats an empty string as no failing step.
    s_failingStep = version ? version : "";
}

// Runs the start-up steps in their required order: open and attach, create tables, upgrade and
// mark, then load. The tables must exist before the version steps alter them, and marking must
// precede loading because the load reads the conflicted flags.
void UdoMgr::Construct(const char* localPath, const char* shippedPath) {
    OpenDefinitionFiles(localPath, shippedPath);
    // Without the user's connection nothing is loaded, not even the shipped objects.
    if (!m_localDb.m_db) return;
    double stored = 0;
    int present = 0;
    if (!m_attached) {
        // Without the shipped file nothing of the user's file is changed; its own objects load.
        InitDefinitions();
        return;
    }
    // A file of a newer program is left as it is and only read.
    InternalGetExistingSchemaVersion(stored, present);
    // The margin of 1e-9 keeps two equal versions from differing through floating-point rounding.
    // A stored 1.08 is above 1.07 and makes the file read-only for this program; a stored 1.07 is
    // not.
    if (present && stored > atof(kUdoSchemaVersion) + 1e-9) {
        m_localNewer = 1;
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "Udo.def holds schema version %.2f, newer than %s: the file is only read", stored,
                   kUdoSchemaVersion);
    } else {
        // A failure here is logged or ignored, and loading goes on with whatever tables the file
        // has.
        vPrepareSchema();
    }
    InitDefinitions();
    // Reached only with the shipped file attached. Without it m_properties stays empty and
    // GetPropertyId returns 0 for every name.
    LoadUdoProperties();
}

// Returns 1 only when the shipped file is attached. On 0 the user's file may still be open, so
// Construct checks m_localDb.m_db separately.
int UdoMgr::OpenDefinitionFiles(const char* localPath, const char* shippedPath) {
    if (!localPath || !*localPath || !shippedPath || !*shippedPath) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Udo.def: the configuration or the program directory is not known");
        return 0;
    }
    // The user's file is created 0600 before SQLite opens it.
    struct stat st;
    if (stat(localPath, &st) != 0) {
        // O_EXCL makes the call fail if the file has appeared since the stat, so an existing file
        // is not touched. An empty file is a valid empty database to SQLite. A failure is not
        // reported here; the open that follows meets the same path.
        int fd = open(localPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    OpenSQLiteDBUri(localPath, m_localDb, g_MainLog, 0);

    if (stat(shippedPath, &st) != 0) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Shipped custom-object definitions not found: %s", shippedPath);
        return 0;
    }
    // Two connections to the shipped file are in use: m_shippedDb reads shipped content and
    // properties directly, while the attachment lets one statement on the user's connection
    // compare both files.
    if (!OpenSQLiteDBUri(shippedPath, m_shippedDb, g_MainLog, 1) || !m_localDb.m_db) return 0;

    qxSQLite db(m_localDb, nullptr);
    // The user's connection is writable, so mode=ro is what keeps statements on it from changing
    // the attached file.
    std::string uri = SQLiteFileUri(shippedPath, "mode=ro");
    // ATTACH takes an expression for the file name, so the URI can be bound and quotes in the path
    // need no escaping. The schema name must stay pristine_db because the statements above and
    // below spell it out.
    if (db.Prepare(nullptr, "ATTACH DATABASE ? AS 'pristine_db'") && db.BindText(nullptr, 1, uri.c_str()) == SQLITE_OK &&
        db.Step(nullptr, 1)) {
        m_attached = 1;
    } else {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", db.GetText());
    }
    db.Finalize();
    return m_attached;
}

// Every statement has IF NOT EXISTS, so this runs at each start and leaves existing tables as they
// are, even with an older layout; RunSchemaSteps brings those up to date. Needs pristine_db
// attached, from which a missing property_master is copied.
int UdoMgr::vPrepareSchema() {
    qxReadGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    qxString error;
    // IMMEDIATE takes the write lock at once, so another process writing the file is met here and
    // not halfway through the statements.
    if (!db.Exec("BEGIN IMMEDIATE TRANSACTION", error)) return 0;
    for (size_t i = 0; i < sizeof kPrepareStatements / sizeof kPrepareStatements[0]; ++i) {
        if (!db.Exec(kPrepareStatements[i], error)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "vPrepareSchema(): Failed to create %s table",
                       kPrepareNames[i]);
            db.Exec("ROLLBACK TRANSACTION", error);
            return 0;
        }
    }
    return db.Exec("END TRANSACTION", error);
}

// Yields 0 for both outputs when the table is missing, empty or unreadable. Only the first row is
// read, which is enough because each writer deletes all rows before inserting one.
int UdoMgr::InternalGetExistingSchemaVersion(double& version, int& present) {
    version = 0;
    present = 0;
    qxSQLite db(m_localDb, nullptr);
    sqlite3* handle = m_localDb.m_db;
    sqlite3_stmt* stmt = nullptr;
    // Quietly absent in a new file.
    if (sqlite3_prepare_v2(handle, "SELECT * FROM [main].[schema_version]", -1, &stmt, nullptr) != SQLITE_OK) return 0;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        // Column 0 is the descriptive text and is not used; columns 1 and 2 hold major and minor.
        const char* major = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        const char* minor = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
        std::string text = std::string(major ? major : "") + "." + (minor ? minor : "");
        version = atof(text.c_str());
        present = 1;
    } else if (rc != SQLITE_DONE) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InternalGetExistingSchemaVersion: SQLite query execution failed -- %s",
                   sqlite3_errmsg(handle));
    }
    sqlite3_finalize(stmt);
    return present;
}

// Each step runs with the write of its own version in one transaction, so a failing step
// leaves the file at the version before it and the next start resumes with it.
int UdoMgr::RunSchemaSteps(double stored) {
    qxSQLite db(m_localDb, nullptr);
    qxString error;
    for (const SchemaStep& step : kUdoSchemaSteps) {
        // From a stored 1.05 the first step is skipped, 1.06 runs and sets stored to 1.06, then
        // 1.07 runs. The margin keeps a step from running twice on an equal version.
        if (!(stored < atof(step.version) - 1e-9)) continue;
        if (!db.Exec("BEGIN IMMEDIATE TRANSACTION", error)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
            return 0;
        }
        int ok = 1;
        for (int i = 0; ok && i < step.count; ++i) ok = db.Exec(step.statements[i], error);
        // The hook fails through a real SQL error after the step's own statements have run, so a
        // test exercises the same rollback as a genuine failure.
        if (ok && StepShouldFail(step.version)) {
            ok = db.Exec("SELECT * FROM [no such table of a failing step]", error);
        }
        ok = ok && db.Exec("DELETE FROM [schema_version]", error);
        if (ok) {
            ok = db.Prepare(nullptr, "INSERT OR IGNORE INTO [schema_version] VALUES(?, ?, ?)") &&
                 db.BindText(nullptr, 1, step.version) == SQLITE_OK && db.BindText(nullptr, 2, step.major) == SQLITE_OK &&
                 db.BindText(nullptr, 3, step.minor) == SQLITE_OK && db.Step(nullptr, 1);
            // Exec fills error itself, but the prepared statement reports through db, so its text
            // is copied for the common log line below.
            if (!ok) error.SetAs(db.GetText());
            db.Finalize();
        }
        if (ok && !db.Exec("END TRANSACTION", error)) ok = 0;
        if (!ok) {
            qxLogError(kSource, __LINE__, -1, nullptr, "Udo.def schema step %s failed -- %s", step.version,
                       error.GetText());
            qxString ignored;
            db.Exec("ROLLBACK TRANSACTION", ignored);
            return 0;
        }
        stored = atof(step.version);
    }
    return 1;
}

// Stamps a file whose tables were just created at the current layout, so no upgrade step runs on
// it. Takes m_lock itself, so the caller must not hold it.
int UdoMgr::vUpdateSchemaVersion(const char* version) {
    qxReadGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    qxString error;
    int ok = db.Exec("DELETE FROM [schema_version]", error);
    if (ok) {
        // "1.07" is split at the dot into "1" and "07"; the leading zero must survive for the
        // version to read back as 1.07.
        std::string text = version;
        size_t dot = text.find('.');
        ok = db.Prepare(nullptr, "INSERT OR IGNORE INTO [schema_version] VALUES(?, ?, ?)") &&
             db.BindText(nullptr, 1, version) == SQLITE_OK &&
             db.BindText(nullptr, 2, text.substr(0, dot).c_str()) == SQLITE_OK &&
             db.BindText(nullptr, 3, text.substr(dot + 1).c_str()) == SQLITE_OK && db.Step(nullptr, 1);
        if (!ok) error.SetAs(db.GetText());
        db.Finalize();
    }
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "vUpdateSchemaVersion: Unable to execute query -- %s", error.GetText());
    return ok;
}

// Tells whether the user's file was already compared with the shipped definitions of this program
// version. A read failure also gives 0, so the comparison is then attempted again.
int UdoMgr::vIsLatestAppVersion() {
    qxReadGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    if (!db.Prepare(nullptr, "SELECT `major`, `minor`, `update`, `release` FROM `app_version`")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "vIsLatestAppVersion: Unable to prepare SQLite statement -- %s",
                   db.GetText());
        return 0;
    }
    if (!db.Step(nullptr, 1)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "vIsLatestAppVersion: Unable to execute SQLite statement -- %s",
                   db.GetText());
        return 0;
    }
    // Stays 0 when app_version has no row, as in a new file, which counts as older than the
    // running program.
    int64_t v = 0;
    if (db.GetLastResult() == SQLITE_ROW) {
        v = static_cast<int64_t>(db.GetInt(nullptr, 0)) * 1000000 + db.GetInt(nullptr, 1) * 10000 +
            db.GetInt(nullptr, 2) * 100 + db.GetInt(nullptr, 3);
    }
    // Greater also counts as latest, so an older program opening the file does not repeat the
    // marking or lower the recorded version.
    return v >= ProgramVersionNumber();
}

// Marks the user's versions of shipped objects whose shipped digest differs from the one the
// user's version was reconciled with, and records this program's version, in one transaction.
int UdoMgr::vResolveAndMarkUdos() {
    qxReadGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    qxString error;
    if (!db.Exec("BEGIN IMMEDIATE TRANSACTION", error)) return 0;
    // Only ids present in both files are compared. Case is ignored and NULL equals the empty
    // string, so 'AB12' matches 'ab12', while a user's '' against a shipped 'ab12' marks the row.
    // Rows that match keep the flag they had.
    int ok = db.Exec(
        "UPDATE `main`.`udo_master` SET `conflicted` = 1 WHERE `id` IN (SELECT l.`id` FROM `main`.`udo_master` l, "
        "`pristine_db`.`udo_master` p WHERE l.`id` = p.`id` AND LOWER(IFNULL(l.`md5`, '')) <> LOWER(IFNULL(p.`md5`, '')))",
        error);
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "vResolveAndMarkUdos: Unable to mark counter as conflicted -- %s",
                        error.GetText());
    // Belongs in the same transaction as the marking: if the version were recorded without the
    // marks, vIsLatestAppVersion would skip the comparison at the next start and the conflicts
    // would go unnoticed.
    if (ok) ok = db.Exec("DELETE FROM [app_version]", error);
    if (ok) {
        ok = db.Prepare(nullptr, "INSERT OR IGNORE INTO [app_version] VALUES(?,?,?,?)") &&
             db.BindInt(nullptr, 1, qxProgramVersion::kMajor) == SQLITE_OK &&
             db.BindInt(nullptr, 2, qxProgramVersion::kMinor) == SQLITE_OK &&
             db.BindInt(nullptr, 3, qxProgramVersion::kRevision) == SQLITE_OK &&
             db.BindInt(nullptr, 4, qxProgramVersion::kBuild) == SQLITE_OK && db.Step(nullptr, 1);
        if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "vUpdateAppVersion: Unable to execute SQLite statement -- %s",
                            db.GetText());
        db.Finalize();
    }
    if (ok && db.Exec("END TRANSACTION", error)) return 1;
    db.Exec("ROLLBACK TRANSACTION", error);
    return 0;
}

// A user's version marked conflicted whose shipped definition is gone has nothing to be in
// conflict with: its mark is cleared, so it loads.
int UdoMgr::ClearConflictsOfDroppedObjects() {
    qxReadGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    qxString error;
    if (db.Exec("UPDATE `main`.`udo_master` SET `conflicted` = 0 WHERE `conflicted` = 1 AND `id` NOT IN "
                "(SELECT `id` FROM `pristine_db`.`udo_master`)",
                error)) {
        int changed = db.GetChanges();
        if (changed > 0)
            qxLogError(kSource, __LINE__, -1, nullptr,
                       "Udo.def: %d changed object(s) whose shipped definition was removed are no longer conflicted",
                       changed);
        return 1;
    }
    qxLogError(kSource, __LINE__, -1, nullptr, "vResolveAndMarkUdos: Unable to mark counter as conflicted -- %s",
               error.GetText());
    return 0;
}

// Brings the file's version up to date when writing is allowed, then loads the four kinds. A file
// that is newer or has no shipped file beside it skips the first part and is only read.
int UdoMgr::InitDefinitions() {
    if (m_attached && !m_localNewer) {
        double stored = 0;
        int present = 0;
        InternalGetExistingSchemaVersion(stored, present);
        if (!present) {
            // A new file: its tables were made at the current layout.
            vUpdateSchemaVersion(kUdoSchemaVersion);
        } else if (stored < atof(kUdoSchemaVersion) - 1e-9) {
            // RunSchemaSteps takes no lock itself, unlike vUpdateSchemaVersion above.
            qxReadGuard guard(m_lock);
            RunSchemaSteps(stored);
        }
        // Read again to see what was really reached. If a step failed, current becomes 0 and the
        // marking is skipped, because it relies on the md5 column that step 1.06 adds.
        InternalGetExistingSchemaVersion(stored, present);
        int current = present && std::fabs(stored - atof(kUdoSchemaVersion)) < 1e-9;
        if (current && !vIsLatestAppVersion()) vResolveAndMarkUdos();
        // Runs at each start with a current file, not only after a program change, and before
        // loading so that the cleared flags take effect at once.
        if (current) ClearConflictsOfDroppedObjects();
    }
    if (!m_attached) {
        // Without the shipped file only a user's file that has its tables has objects to load.
        sqlite3_stmt* stmt = nullptr;
        int tables = 0;
        if (sqlite3_prepare_v2(m_localDb.m_db,
                               "SELECT COUNT(*) FROM [main].[sqlite_master] WHERE [type] = 'table' AND "
                               "[name] IN ('udo_master', 'content', 'property_master')",
                               -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            tables = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        // Table names are unique in a database, so 3 means that each of the three exists. A new
        // empty file gives 0 and leaves the maps empty.
        if (tables != 3) return 0;
    }
    int ok = 1;
    // Relies on the kinds having consecutive values from kUdoSql to kUdoSky. A failing kind makes
    // the result 0 but does not keep the others from loading.
    for (int type = kUdoSql; type <= kUdoSky; ++type) ok &= vLoadUserObjects(type);
    return ok;
}

// Hands out a non-const map from a const method, which works because the maps are mutable. The
// caller must hold m_lock while using the pointer: shared for lookups, exclusive for inserts. An
// unknown kind gives null.
qxDictionary* UdoMgr::MapOf(int type) const {
    switch (type) {
        case kUdoSql: return &m_sqlUdos;
        case kUdoAws: return &m_awsUdos;
        case kUdoGcs: return &m_gcsUdos;
        case kUdoSky: return &m_skyUdos;
        default: return nullptr;
    }
}

// Merge-load of one kind: an unconflicted user version wins (and a conflicted one whose shipped
// definition is gone), the shipped definition fills in every other id. Ids load in ascending
// order, so of two names equal without regard to case the higher id stays.
int UdoMgr::vLoadUserObjects(int type) {
    struct Row {
        std::string name;
        int source;  // 0 shipped, 1 user's file
    };
    // Ordered by id, which gives the ascending load order. The user's pass overwrites entries that
    // the shipped pass made under the same id.
    std::map<int, Row> rows;
    std::map<int, std::string> digests;  // shipped id -> md5, every kind
    qxSQLite db(m_localDb, nullptr);
    sqlite3_stmt* stmt = nullptr;
    const char* failure = nullptr;

    if (m_attached) {
        if (!db.Prepare(&stmt, "SELECT [id], [md5], [type], [name] FROM `pristine_db`.`udo_master`")) {
            failure = "vLoadUserObjects: Unable to prepare SQLite statement";
        } else {
            while (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
                int id = db.GetInt(&stmt, 0);
                const char* md5 = db.GetText(&stmt, 1);
                digests[id] = md5 ? md5 : "";
                const char* name = db.GetText(&stmt, 3);
                // The query reads every kind because digests needs them all; only rows of the
                // wanted kind become candidates for loading.
                if (db.GetInt(&stmt, 2) == type) rows[id] = Row{name ? name : "", 0};
            }
            if (db.GetLastResult() != SQLITE_DONE) failure = "vLoadUserObjects: Unable to populate temporary table -- %s";
        }
        db.Finalize(&stmt);
    }
    if (!failure) {
        if (!db.Prepare(&stmt, "SELECT [id], [name], [conflicted] FROM `main`.`udo_master` WHERE [type] = ?")) {
            failure = "vLoadUserObjects: Unable to prepare SQLite statement";
        } else {
            db.BindInt(&stmt, 1, type);
            while (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
                int id = db.GetInt(&stmt, 0);
                const char* name = db.GetText(&stmt, 1);
                int conflicted = db.GetInt(&stmt, 2);
                // A conflicted version whose shipped row is gone loads from the user's file.
                if (conflicted && digests.count(id)) continue;
                rows[id] = Row{name ? name : "", 1};
            }
            if (db.GetLastResult() != SQLITE_DONE) failure = "vLoadUserObjects: Unable to populate temporary table -- %s";
        }
        db.Finalize(&stmt);
    }
    if (failure) {
        qxLogError(kSource, __LINE__, -1, nullptr, failure, db.GetText());
        return 0;
    }
    // Taken once the id lists are complete and held over all inserts, so a reader does not see a
    // kind half loaded.
    qxWriteGuard guard(m_lock);
    for (const auto& row : rows) {
        auto digest = digests.find(row.first);
        // The digest is the shipped one even when the user's version loads; it is empty for an
        // object the shipped file does not have.
        const char* md5 = digest == digests.end() ? "" : digest->second.c_str();
        if (!LoadAUdo(row.first, row.second.source, row.second.name.c_str(), md5, type)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "vLoadUserObjects: Failed to load UDO - %s", row.second.name.c_str());
            // Objects inserted before the failure stay in the map; the rest of this kind are not
            // loaded.
            return 0;
        }
    }
    return 1;
}

// Reads one object's properties from the file that source selects and puts the finished record
// into the map. The caller must hold the write lock.
int UdoMgr::LoadAUdo(int id, int source, const char* name, const char* md5, int type) {
    qxDictionary* map = MapOf(type);
    if (!map) return 0;
    qxSQLite db(source ? m_localDb : m_shippedDb, nullptr);
    if (!db.GetHandle() || !db.Prepare(nullptr, kContentSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadUserObjects: Failed to load UDOs from Udo.def");
        return 0;
    }
    auto udo = std::make_shared<Udo>();
    db.BindInt(nullptr, 1, id);
    while (db.Step(nullptr, 1) && db.GetLastResult() == SQLITE_ROW) {
        const char* property = db.GetText(nullptr, 0);
        const char* value = db.GetText(nullptr, 1);
        udo->SetProperty(property ? property : "", value ? value : "");
    }
    // An object without content rows also ends in SQLITE_DONE and is inserted without properties.
    // Any other end is a read error, and the partly filled record is dropped before it reaches the
    // map.
    if (db.GetLastResult() != SQLITE_DONE) {
        qxLogError(kSource, __LINE__, db.GetLastResult(), nullptr, "LoadAUdoSQL: no props are written for the SQL udo");
        return 0;
    }
    udo->SetName(name);
    udo->SetId(id);
    udo->SetMd5(md5);
    // The map stores untyped pointers, so it holds a heap-allocated shared_ptr that FindUdo and
    // GetUdos cast back to exactly this type.
    map->Insert(name, new std::shared_ptr<Udo>(std::move(udo)));
    return 1;
}

// Fills m_properties from the shipped file, so known property names do not depend on the user's
// copy of property_master. Ids are kept as text, the form GetPropertyId returns.
int UdoMgr::LoadUdoProperties() {
    qxWriteGuard guard(m_lock);
    qxSQLite db(m_shippedDb, nullptr);
    if (!db.GetHandle() || !db.Prepare(nullptr, "SELECT * FROM property_master")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadUdoProperties: Failed to load UDO properties");
        return 0;
    }
    while (db.Step(nullptr, 1) && db.GetLastResult() == SQLITE_ROW) {
        qxString* id = new qxString();
        id->Sprintf("%d", db.GetInt(nullptr, "property_id"));
        const char* name = db.GetText(nullptr, "property_name");
        m_properties.Insert(name ? name : "", id);
    }
    if (db.GetLastResult() != SQLITE_DONE) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadUdoProperties: Failed to load UDO properties");
        return 0;
    }
    return 1;
}

std::shared_ptr<Udo> UdoMgr::FindUdo(int type, const char* name) const {
    qxReadGuard guard(m_lock);
    qxDictionary* map = MapOf(type);
    if (!map) return nullptr;
    auto* held = static_cast<std::shared_ptr<Udo>*>(map->Find(name ? name : ""));
    // The shared_ptr is copied while the read lock is still held; after its release an edit may
    // remove the map's entry, but the caller's copy keeps the record alive.
    return held ? *held : nullptr;
}

void UdoMgr::GetUdos(int type, std::vector<std::shared_ptr<Udo>>& out) const {
    // Emptied first, so an unknown kind yields an empty list and not the caller's old contents.
    out.clear();
    qxReadGuard guard(m_lock);
    qxDictionary* map = MapOf(type);
    if (!map) return;
    for (qxDictionaryIterator it(*map); !it.IsEnd(); it.Next())
        out.push_back(*static_cast<std::shared_ptr<Udo>*>(it.GetValue()));
}

int UdoMgr::GetUdoCount(int type) const {
    qxReadGuard guard(m_lock);
    qxDictionary* map = MapOf(type);
    return map ? map->Count() : 0;
}

// Copies the text out under the lock, so the caller holds no pointer into the map. A null name is
// looked up as an empty one.
int UdoMgr::GetPropertyId(const char* name, qxString& out) const {
    out.Clear();
    qxReadGuard guard(m_lock);
    const qxString* id = static_cast<const qxString*>(m_properties.Find(name ? name : ""));
    if (!id) return 0;
    out.SetAs(*id);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Instance and scheduler

UdoMgr* UdoMgr::CreateInstance() {
    // Held over the whole construction, so a second caller waits and gets the same instance. The
    // mutex is not recursive, so nothing the constructor runs may call CreateInstance on the same
    // thread.
    std::lock_guard<std::mutex> guard(s_createLock);
    UdoMgr* instance = s_instance.load();
    if (!instance) {
        instance = new UdoMgr();
        s_instance.store(instance);
    }
    return instance;
}

UdoMgr* UdoMgr::GetInstance() {
    UdoMgr* instance = s_instance.load();
    if (instance) return instance;
    // With NDEBUG defined the assert vanishes and the call falls through to creation.
    assert(!"UdoMgr used before start-up created it, or after the stop routine destroyed it");
    return CreateInstance();
}

// Hands over no ownership: the pointer must not be used after DestroyInstance.
UdoMgr* UdoMgr::PeekInstance() { return s_instance.load(); }

int UdoMgr::DestroyInstance() {
    qxTrace("UdoMgr::DestroyInstance");
    std::lock_guard<std::mutex> guard(s_createLock);
    // The slot is emptied before the delete, so PeekInstance gives null while the destructor stops
    // the scheduler. The lock makes a concurrent CreateInstance wait until the old instance is
    // gone. A second call deletes null, which does nothing.
    UdoMgr* instance = s_instance.exchange(nullptr);
    delete instance;
    return 1;
}
