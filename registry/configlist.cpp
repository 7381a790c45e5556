// ConfigList: schema-version helpers and the old shared events file.
#include "registry/configlist.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <string>

#include "registry/schemasteps.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxutil.h"

namespace {

// Source tag passed with each log line written in this file.
const char kSource[] = "configlist";
// A server's own events file has this same name, so only the directory tells the shared file from
// a server's file; GetServerIdFromEventsPath looks for the same text.
const char kOldEventsFile[] = "events.data";

// Reads a column as text; a null column reads as the empty text.
const char* TextOrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// Landing page until SetIniPreferences replaces it; the other preference values take their
// defaults from the header.
ConfigList::ConfigList() { m_landingPage.SetAs("monitors"); }

ConfigList::~ConfigList() { DestroyRuntimeObjects(); }

void ConfigList::GetConfigFilePath(const char* name, qxString& out) const {
    out.Sprintf("%s/%s", m_configDir.GetText(), name);
}

// A null landing page is stored as the empty text, and a null serverCounts sets all five counts to
// 10. The warm-up time is stored as given, without a range check.
void ConfigList::SetIniPreferences(const char* landingPage, int warmupTime, const int serverCounts[5]) {
    m_landingPage.SetAs(landingPage ? landingPage : "");
    m_warmupTime = warmupTime;
    for (int i = 0; i < 5; ++i) {
        int n = serverCounts ? serverCounts[i] : 10;
        // A count below 1 falls back to the default 10, not to the lower bound, while one above 20
        // is cut to 20: 0 gives 10, 1 stays 1, 35 gives 20.
        m_serverCounts[i] = n < 1 ? 10 : (n > 20 ? 20 : n);
    }
}

int ConfigList::GetIniServerCount(int view) const {
    // A view outside the five slots reads as the default 10, so the array is not indexed out of
    // range.
    if (view < 0 || view > 4) return 10;
    return m_serverCounts[view];
}

// ---------------------------------------------------------------------------------------------
// Schema versions

double SchemaVersionNumber(const char* major, const char* minor) {
    // The parts are joined and read as one decimal number, so the minor digits are decimal places:
    // "8" and "95" give 8.95, and 5.6 ranks above 5.53. Two null parts give ".", which from_chars
    // does not accept, and value stays 0.
    std::string text = std::string(major ? major : "") + "." + (minor ? minor : "");
    double value = 0;
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    // from_chars: the decimal point whatever the process's locale, correctly rounded, so the
    // number equals the literal of the step table.
    std::from_chars(begin, end, value, std::chars_format::fixed);
    return value;
}

int ConfigList::InternalGetExistingSchemaVersion(qxSQLite& db, double* version, int logErrors) {
    sqlite3_stmt* stmt = nullptr;
    // A file without the table fails here, at the prepare, and returns 0 with nothing logged by
    // this method; only a failed step is logged below.
    if (!db.Prepare(&stmt, "SELECT * FROM [schema_version]")) return 0;
    if (!db.Step(&stmt, logErrors)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalGetExistingSchemaVersion: Unable to execute SQLite statement -- %s",
                   db.GetText());
        db.Finalize(&stmt);
        return 0;
    }
    // An empty table also steps without error but delivers no row, so the result code has to be
    // checked before any column is read.
    if (db.GetLastResult() != SQLITE_ROW) {
        db.Finalize(&stmt);
        return 0;
    }
    // Both texts are turned into a number before the Finalize, because SQLite's column text lives
    // no longer than its statement.
    double value = SchemaVersionNumber(TextOrEmpty(db.GetText(&stmt, "schema_major_version")),
                                       TextOrEmpty(db.GetText(&stmt, "schema_minor_version")));
    db.Finalize(&stmt);
    if (version) *version = value;
    return 1;
}

// Deletes every version row and then inserts one. No transaction is opened here, so the two
// statements stand or fall together only inside a transaction of the caller.
int ConfigList::SetSchemaVersion(qxSQLite& db, const char* major, const char* minor) {
    if (!ExecSQLiteQuery(db, "DELETE FROM [schema_version]")) return 0;
    qxString desc;
    desc.Sprintf("%s.%s", major, minor);
    sqlite3_stmt* stmt = nullptr;
    // The chain stops at the first failure, so the step never runs with an unbound parameter.
    // VALUES names no columns: the table must have exactly three, in the order description, major,
    // minor.
    int ok = db.Prepare(&stmt, "INSERT OR IGNORE INTO [schema_version] VALUES(?, ?, ?)") &&
             db.BindText(&stmt, 1, desc) == SQLITE_OK && db.BindText(&stmt, 2, major) == SQLITE_OK &&
             db.BindText(&stmt, 3, minor) == SQLITE_OK && db.Step(&stmt, 0);
    // Logged before the Finalize, since a later SQLite call can replace the error text the
    // connection holds.
    if (!ok) LogSQLiteError(db, __LINE__);
    db.Finalize(&stmt);
    return ok;
}

int ConfigList::WriteCurrentSchemaVersion(qxSQLite& db) {
    // Only into an empty table: a creator run on an older file must not add a second row.
    sqlite3_stmt* stmt = nullptr;
    qxString desc;
    desc.Sprintf("%s.%s", kSchemaMajorVersion, kSchemaMinorVersion);
    // The SELECT yields one row for an empty table and none otherwise. Both cases step without
    // error, so 1 also means that an existing version was kept.
    int ok = db.Prepare(&stmt,
                        "INSERT OR IGNORE INTO [schema_version] SELECT ?, ?, ? "
                        "WHERE NOT EXISTS (SELECT 1 FROM [schema_version])") &&
             db.BindText(&stmt, 1, desc) == SQLITE_OK &&
             db.BindText(&stmt, 2, kSchemaMajorVersion) == SQLITE_OK &&
             db.BindText(&stmt, 3, kSchemaMinorVersion) == SQLITE_OK && db.Step(&stmt, 0);
    if (!ok) LogSQLiteError(db, __LINE__);
    db.Finalize(&stmt);
    return ok;
}

// Views are not counted, and the name is compared with regard to case. A failed query also gives
// 0, so a caller cannot tell it from a missing table except by the log.
int ConfigList::IsTableExists(qxSQLite& db, const char* table) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT COUNT(*) as cnt FROM [sqlite_master] WHERE type = 'table' and name = ?") ||
        db.BindText(&stmt, 1, table) != SQLITE_OK || !db.Step(&stmt, 0)) {
        LogSQLiteError(db, __LINE__);
        db.Finalize(&stmt);
        return 0;
    }
    int found = db.GetLastResult() == SQLITE_ROW && db.GetInt(&stmt, "cnt") == 1;
    db.Finalize(&stmt);
    return found;
}

int ConfigList::IsColumnExists(qxSQLite& db, const char* table, const char* column) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT COUNT(*) AS cnt FROM pragma_table_info(?) WHERE name = ?") ||
        db.BindText(&stmt, 1, table) != SQLITE_OK || db.BindText(&stmt, 2, column) != SQLITE_OK ||
        !db.Step(&stmt, 0)) {
        LogSQLiteError(db, __LINE__);
        db.Finalize(&stmt);
        return 0;
    }
    int found = db.GetLastResult() == SQLITE_ROW && db.GetInt(&stmt, "cnt") > 0;
    db.Finalize(&stmt);
    return found;
}

// With a single step, rows of a query are not read; this suits statements that change data or
// tables and finish in one step.
int ConfigList::ExecSQLiteQuery(qxSQLite& db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int ok = db.Prepare(&stmt, sql) && db.Step(&stmt, 0);
    if (!ok) LogSQLiteError(db, __LINE__);
    db.Finalize(&stmt);
    return ok;
}

// The caller passes its own line number, so the log points at the statement that failed and not at
// this helper.
void ConfigList::LogSQLiteError(qxSQLite& db, int line) {
    qxLogError(kSource, line, -1, nullptr, "%s", db.GetText());
}

// ---------------------------------------------------------------------------------------------
// The old shared events file

int ConfigList::IsEventDbExists() {
    qxString path;
    GetConfigFilePath(kOldEventsFile, path);
    // Tested before the open, so a missing file ends here quietly and is not logged as an open
    // failure.
    if (!FileExists(path.GetText())) return 0;
    qxSQLite old;
    if (!old.Open(path.GetText(), 1, 300000)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "IsEventDbExists: Unable to open SQLite DB %s",
                   path.GetText());
        return 0;
    }
    return IsTableExists(old, "events");
}

int ConfigList::ReadOldEventsSchemaVersion(double* version) {
    qxString path;
    GetConfigFilePath(kOldEventsFile, path);
    // A missing file means there are no old events; it is not created.
    if (!FileExists(path.GetText())) return 0;
    qxSQLite old;
    if (!old.Open(path.GetText(), 1, 300000)) {
        LogSQLiteError(old, __LINE__);
        return 0;
    }
    // A file without the version table is a normal answer of 0; testing first keeps it apart from
    // a read that fails.
    if (!IsTableExists(old, "schema_version")) return 0;
    return InternalGetExistingSchemaVersion(old, version, 1);
}

// Takes the last directory of the path: "/data/srv7/events.data" is cut to "/data/srv7" and gives
// "srv7". A path without "/events.data" clears id and returns 0.
int ConfigList::GetServerIdFromEventsPath(qxSQLite& db, qxString& id) {
    std::string path = db.GetDBPath();
    size_t end = path.rfind("/events.data");
    if (end == std::string::npos) {
        id.Clear();
        return 0;
    }
    path.resize(end);
    size_t slash = path.rfind('/');
    // With no slash left the whole rest is the id, as for "srv7/events.data". An empty rest, from
    // "/events.data", gives an empty id and so 0.
    id.SetAs(slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1);
    return id.GetLength() > 0;
}

// The version is read through a separate connection to the old file, while the copying goes
// through the attached "oldevents". Without a server id or a version nothing is written and 0 is
// returned.
int ConfigList::ImportOldEvents(qxSQLite& db) {
    qxString id;
    double oldVersion = 0;
    if (!GetServerIdFromEventsPath(db, id) || !ReadOldEventsSchemaVersion(&oldVersion)) return 0;

    // The old table repeats the group on each event row; GROUP BY reduces that to one row per
    // group, and OR IGNORE leaves rows that conflict with existing ones out, so existing ones
    // stay.
    static const char kGroups[] =
        "INSERT OR IGNORE INTO [group_master] (group_id, grp) "
        "SELECT group_id, grp FROM oldevents.events WHERE server_id = ? GROUP BY group_id";
    // counter_level_mail_to came with version 5.53 of the old file.
    static const char kCountersBefore553[] =
        "INSERT OR IGNORE INTO [counter_master] (group_id, counter_id, name, sampling_time_frame, "
        "threshold, mail_alert, down_count_override, notify_stable_override) "
        "SELECT group_id, counter_id, name, sampling_time_frame, threshold, mail_alert, "
        "down_count_override, notify_stable_override FROM oldevents.events WHERE server_id = ? "
        "GROUP BY group_id, counter_id";
    static const char kCounters[] =
        "INSERT OR IGNORE INTO [counter_master] (group_id, counter_id, name, sampling_time_frame, "
        "threshold, mail_alert, down_count_override, notify_stable_override, counter_level_mail_to) "
        "SELECT group_id, counter_id, name, sampling_time_frame, threshold, mail_alert, "
        "down_count_override, notify_stable_override, counter_level_mail_to FROM oldevents.events "
        "WHERE server_id = ? GROUP BY group_id, counter_id";
    // Timestamp ids become the Unix seconds of their rows; an event whose rows are gone is left.
    static const char kEvents[] =
        "INSERT OR IGNORE INTO [events] (first_seen, last_seen, down_count, group_id, counter_id, "
        "type, value, smtp_alert_cnt, snmp_alert_cnt, ignored_timestamp) "
        "SELECT a.server_timestamp, b.server_timestamp, e.down_count, e.group_id, e.counter_id, "
        "e.type, e.value, e.smtp_alert_cnt, e.snmp_alert_cnt, e.ignored_timestamp "
        "FROM oldevents.events e, oldevents.timestamp_master a, oldevents.timestamp_master b "
        "WHERE e.server_id = ? AND e.first_seen = a.timestamp_id AND e.last_seen = b.timestamp_id";

    // The column list must fit the old file, as naming a missing column fails the prepare: version
    // 5.52 takes the shorter list, 5.53 the full one.
    const char* statements[3] = {kGroups,
                                 schema::VersionAbove(5.53, oldVersion) ? kCountersBefore553 : kCounters,
                                 kEvents};
    // Each statement has one parameter, the server id, so one loop serves all three. After a
    // failure the rows of earlier statements remain in the caller's transaction, which has to
    // decide about them.
    for (const char* sql : statements) {
        sqlite3_stmt* stmt = nullptr;
        int ok = db.Prepare(&stmt, sql) && db.BindText(&stmt, 1, id) == SQLITE_OK && db.Step(&stmt, 0);
        if (!ok) LogSQLiteError(db, __LINE__);
        db.Finalize(&stmt);
        if (!ok) return 0;
    }
    return 1;
}
