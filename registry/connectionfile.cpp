// connection.data: the key/value table, the whole-record writer and the old-layout reader.
#include "registry/connectionfile.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "alerts/eventmgr.h"
#include "collect/cachemgr.h"
#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "src/qxjson.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

// Goes into a file only through the INSERT OR IGNORE in InternalCreatePreferencesTable, so a
// change here reaches files that have no processlist_select_query row yet; a server that has the
// row keeps its text.
const char kDefaultProcessListQuery[] = "SELECT * \r\nFROM processlist \r\nORDER BY time DESC";

// The id is the primary key, which is what lets the INSERT OR REPLACE statements below overwrite
// one setting and leave its neighbours alone. SQLite does not enforce the 255. The column's text
// affinity turns a bound integer 30 into the text "30", which is why the loader can read int
// settings as text, while a bound BLOB keeps its bytes unchanged.
const char kCreateConnectionTableSql[] =
    "CREATE TABLE IF NOT EXISTS [server_names] (id INTEGER DEFAULT 0 NOT NULL PRIMARY KEY UNIQUE, "
    "key VARCHAR(255) DEFAULT '' NOT NULL, value VARCHAR(255) DEFAULT '' NOT NULL)";

namespace {

const char kSource[] = "configlist";
// Handed to each Open in this file. As milliseconds it is five minutes, so a caller may be held up
// that long when another connection keeps the file locked.
const int kBusyTimeoutMs = 300000;
// The domain of Amazon RDS endpoints: a MySQL host under it is an RDS instance.
const char kRdsEndpointSuffix[] = ".rds.amazonaws.com";
// The first byte of a value in the stored-secret form.
const unsigned char kStoredSecretVersion = 0x01;

// Gives null instead of an empty text while the record has no name, as in a load that has not yet
// read row 1. The pointer comes from the record's own string, so use it before the name changes.
const char* ServerName(const ConnectionDetails& record) {
    return record.name.GetLength() ? record.name.GetText() : nullptr;
}

// The columns of the old layout, in the reader's order; the first is read as server_name.
const char* const kPre4_5Columns[] = {
    "name", "host", "is_repl", "is_capture", "capture_interval", "username", "password", "port",
    "is_tunnel", "host_tunnel", "username_tunnel", "authtype_tunnel", "password_tunnel",
    "publickey_tunnel", "privatekey_tunnel", "passphrase_tunnel", "port_tunnel", "same_as_tunnel",
    "base_time", "host_system", "username_system", "authtype_system", "password_system",
    "publickey_system", "privatekey_system", "passphrase_system", "port_system", "server_os",
    "is_selected", "is_sendmail", "is_sendnoeventmail", "min_sendmail_interval", "to_email",
    "warmup_time", "purging_limit", "query_capture_interval", "fileread_directorsftp",
    "is_sshneeded", "ismysql_516", "slowquery_logpath", "slowquery_destination",
    "slowquery_logstatus", "slowquery_longquerytime", "slowquery_logqueriesnotusingindexes",
    "generalquery_logpath", "generalquery_logdestination", "generalquery_logstatus",
    "sniffer_status", "sniffer_interval", "sniffer_purgelimit", "sniffer_user", "sniffer_host",
    "sniffer_timetaken", "sniffer_query", "sniffer_is_processlist", "sniffer_proxy_port",
    "sniffer_proxy_host", "is_sendtrap", "errorlog_status", "errfileread_directorsftp",
    "mysqlerr_logpath", "notify_down_count", "notify_back_up", "tags",
    "sniffer_ismonitor_longquery", "sniffer_longquery_action", "sniffer_longquery_time",
    "notify_server_restart", "sniffer_ignoreuser", "deadlockmonitor_status",
    "group_configuration", "sniffer_ismonitor_lockedquery", "master_server",
};

// Builds "SELECT a.name AS server_name, a.host, a.is_repl, ... FROM server_names a" once and keeps
// it for the life of the process. Result column i is entry i of kPre4_5Columns, and the reader
// relies on that, so the text must keep coming from the same array.
const std::string& Pre4_5Select() {
    static const std::string sql = [] {
        std::string s = "SELECT ";
        bool first = true;
        for (const char* column : kPre4_5Columns) {
            if (!first) s += ", ";
            s += "a.";
            s += column;
            if (first) s += " AS server_name";
            first = false;
        }
        s += " FROM server_names a";
        return s;
    }();
    return sql;
}

// " INSERT OR REPLACE INTO [server_names] SELECT 1 AS [ID], 'name' AS [key], ? AS [value]
// UNION SELECT 2, 'host', ? ..." over the 116 settings; parameter n carries setting n.
const std::string& WholeRecordInsert() {
    // The question marks are numbered from left to right, so the loop has to run in id order
    // without gaps for parameter n to be setting n. Every branch carries a different id, so UNION
    // merges no rows. Being a single statement, it replaces all 116 rows or none. Row 0
    // (is_selected) is not part of it and survives a whole-record write.
    static const std::string sql = [] {
        std::string s = " INSERT OR REPLACE INTO [server_names] \tSELECT  1 AS [ID], 'name' AS [key], ? AS [value]";
        for (int id = 2; id <= kConnectionSettingCount; ++id) {
            s += "\t\t\t\tUNION SELECT " + std::to_string(id) + ", '" + FindConnectionSetting(id)->key + "', ?";
        }
        return s;
    }();
    return sql;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The old layout

int ReadConnectionDetailsPre4_5(qxSQLite& db, ConnectionDetails& record) {
    // The old layout keeps a server in one wide row, so a single Step is enough and further rows
    // would be ignored. Text goes into the record as read: nothing is decrypted here. No runtime
    // part is made either, unlike in InternalGetConnectionDetailsFromSqlite.
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, Pre4_5Select().c_str())) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalGetConnectionDetailsFromSqlitePre4_5: Unable to open and prepare SQLite statement -- %s",
                   db.GetText());
        return 0;
    }
    if (!db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalGetConnectionDetailsFromSqlitePre4_5: Unable to execute SQLite statement -- %s",
                   db.GetText());
        db.Finalize(&stmt);
        return 0;
    }
    // A Step that succeeds may still have found no row, hence the separate look at the last
    // result. An empty table counts as a failed read, and the record has not been touched at this
    // point.
    if (db.GetLastResult() != SQLITE_ROW) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", db.GetErrorText());
        db.Finalize(&stmt);
        return 0;
    }

    const int count = static_cast<int>(sizeof kPre4_5Columns / sizeof kPre4_5Columns[0]);
    for (int column = 0; column < count; ++column) {
        const char* name = kPre4_5Columns[column];
        // is_selected is not one of the numbered settings (the current layout keeps it as row 0),
        // and warmup_time is set to 0 further down whatever was stored. Both stay in the column
        // list so that the positions still match the SELECT.
        if (strcmp(name, "is_selected") == 0 || strcmp(name, "warmup_time") == 0) continue;
        // This column has no setting of its own name; it becomes setting 9, the connection type.
        // It must be caught before the lookup by key, which would otherwise pass over it.
        if (strcmp(name, "is_tunnel") == 0) {
            // The old layout knows direct and tunnelled connections only.
            record.SetSettingInt(9, db.GetInt(&stmt, column) == 1 ? 1 : 0);
            continue;
        }
        // The remaining columns are matched to settings by name, so renaming a key in
        // kConnectionSettings would silently drop that column from old files.
        const ConnectionSetting* setting = FindConnectionSettingByKey(name);
        if (!setting) continue;
        // An int column is always stored, whereas a text column holding NULL is skipped and leaves
        // the record's present value in place.
        if (setting->type == kSettingInt) {
            record.SetSettingInt(setting->id, db.GetInt(&stmt, column));
        } else if (sqlite3_column_type(stmt, column) != SQLITE_NULL) {
            // Key columns are BLOBs: their bytes up to the first zero are the text.
            record.SetSetting(setting->id, db.GetText(&stmt, column));
        }
    }
    db.Finalize(&stmt);

    // The record's directory is the file's.
    std::string dir = db.GetDBPath();
    // Cuts the file name off: a path ending in "/0001/connection.data" leaves one ending in
    // "/0001". When the name is not found, the whole path is kept.
    size_t cut = dir.find("/connection.data");
    if (cut != std::string::npos) dir.resize(cut);
    record.directoryPath.SetAs(dir.c_str());
    record.warmup_time = 0;
    record.earliestSampleTime = 0;
    // query_capture_interval loads as stored: 0 is "no process-list interval saved" (see below).
    if (record.slowQueryLog.slowquery_destination.GetLength() == 0)
        record.slowQueryLog.slowquery_destination.SetAs("File");
    // An empty destination means "File", the same default that LoadSetting applies to ids 40 and
    // 45 of the current layout.
    if (record.generalQueryLog.generalquery_logdestination.GetLength() == 0)
        record.generalQueryLog.generalquery_logdestination.SetAs("File");
    // Only 0 and 1 keep their value and everything else becomes 2, so 5 and -1 both load as 2.
    // LoadSetting has the same rule for id 54; the two must stay alike.
    int source = record.sniffer.sniffer_is_processlist;
    record.sniffer.sniffer_is_processlist = source == 1 ? 1 : (source == 0 ? 0 : 2);
    return 1;
}

// Opens the file and leaves the rest to ReadConnectionDetailsPre4_5, which can also be called
// directly with a connection that is already open.
int InternalGetConnectionDetailsFromSqlitePre4_5(const char* path, ConnectionDetails& record) {
    qxSQLite db;
    if (!db.Open(path, 1, kBusyTimeoutMs)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalGetConnectionDetailsFromSqlitePre4_5: Unable to open and prepare SQLite statement -- %s",
                   db.GetText());
        return 0;
    }
    return ReadConnectionDetailsPre4_5(db, record);
}

// ---------------------------------------------------------------------------------------------
// The whole-record writer

namespace {

// The log paths are written without white space at either end.
bool IsTrimmedSetting(int id) { return id == 39 || id == 44 || id == 60 || id == 106; }

}  // namespace

// Binds one value per setting and then runs the single insert. Nothing reaches the file before the
// Step at the end, so a failure while binding leaves the stored settings as they were. With
// encrypt 0 the secrets are written exactly as the record holds them.
int WriteConnectionSettings(qxSQLite& db, const ConnectionDetails& record, int encrypt) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, WholeRecordInsert().c_str())) {
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalAddNewConnectionSave: Unable to prepare SQLite statement -- %s", db.GetText());
        return 0;
    }
    // For any other kind of server, rows 86 to 89 are written empty, so credentials left in the
    // record after a change of kind do not stay in the file. The record itself keeps them.
    int awsInUse = record.is_rds == 1 || record.is_rds == 2;
    int ok = 1;
    // The id serves as the parameter number too. The loop stops at the first failure, since the
    // insert will not be run after that.
    for (int id = 1; ok && id <= kConnectionSettingCount; ++id) {
        const ConnectionSetting* setting = FindConnectionSetting(id);
        int rc = SQLITE_OK;
        // Anything but 2 is stored as 1, so a 0 or a 3 becomes 1. The loader applies the same
        // rule, which keeps a saved record and a reloaded one equal.
        if (id == 90) {
            rc = db.BindInt(&stmt, id, record.realtimemode == 2 ? 2 : 1);
        } else if (id >= 86 && id <= 89 && !awsInUse) {
            rc = db.BindText(&stmt, id, "");
        } else if (setting->type == kSettingInt) {
            rc = db.BindInt(&stmt, id, record.GetSettingInt(id));
        } else if (IsStoredSecretSetting(id) && encrypt) {
            // An empty secret skips the encryption, leaving stored empty for the check further
            // down.
            qxString plain(record.GetSettingText(id));
            qxString stored;
            if (plain.GetLength() && !EncryptValue(plain, stored)) {
                qxLogError(kSource, __LINE__, -1, ServerName(record),
                           "InternalAddNewConnectionSave: Unable to encrypt setting %s", setting->key);
                ok = 0;
                // Leaves the loop before the rc check, so the failure is logged once, and the
                // statement is still finalized below.
                break;
            }
            // The encrypted form may hold zero bytes, so it is bound as a BLOB with its length;
            // bound as a text it could end at the first of them.
            if (stored.GetLength()) {
                rc = db.BindBlob(&stmt, id, stored.GetText(), static_cast<int>(stored.GetLength()));
            } else {
                rc = db.BindText(&stmt, id, "");  // an empty secret stays the empty text
            }
        } else if (IsTrimmedSetting(id)) {
            qxString path(record.GetSettingText(id));
            path.Trim();
            rc = db.BindText(&stmt, id, path);
        } else {
            rc = db.BindText(&stmt, id, record.GetSettingText(id));
        }
        if (rc != SQLITE_OK) {
            qxLogError(kSource, __LINE__, -1, ServerName(record),
                       "InternalAddNewConnectionSave: Unable to prepare SQLite statement -- %s", db.GetErrorText());
            ok = 0;
        }
    }
    // This Step does the writing, for all settings together.
    if (ok && !db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalAddNewConnectionSave: Unable to step through SQLite statement -- %s", db.GetText());
        ok = 0;
    }
    db.Finalize(&stmt);
    return ok;
}

// With rewrite set, only the settings rows are replaced in a file whose tables exist already.
// Without it, the file is given its tables, schema version, journal mode, settings and preferences
// in that order, and the record gets its events, cells and locks last. directoryPath must be set
// beforehand, as the file's path is made from it.
int InternalAddNewConnectionSave(ConnectionDetails& record, int rewrite, int encrypt) {
    qxString path;
    path.Sprintf("%s/connection.data", record.directoryPath.GetText());
    qxSQLite db;
    db.SetServerName(ServerName(record));
    if (!db.Open(path.GetText(), 1, kBusyTimeoutMs)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record), "InternalAddNewConnectionSave: Unable to open SQLite DB %s",
                   path.GetText());
        return 0;
    }
    if (!rewrite) {
        static const char kSchemaVersionSql[] =
            "CREATE TABLE IF NOT EXISTS [schema_version] ([schema_desc] TEXT, [schema_major_version] TEXT, "
            "[schema_minor_version] TEXT, PRIMARY KEY ([schema_major_version], [schema_minor_version]))";
        // The settings table has to exist before WriteConnectionSettings prepares its insert. Both
        // CREATE statements use IF NOT EXISTS, so they can run again on a file that an earlier
        // failed attempt left behind.
        if (!ConfigList::ExecSQLiteQuery(db, kCreateConnectionTableSql) ||
            !ConfigList::ExecSQLiteQuery(db, kSchemaVersionSql) || !ConfigList::SetSchemaVersion(db, "8", "95")) {
            qxLogError(kSource, __LINE__, -1, ServerName(record),
                       "InternalAddNewConnectionSave: Multiple SQLite DB operations have failed");
            return 0;
        }
        // SQLite remembers WAL mode in the database file itself, so later opens and rewrites need
        // not ask for it again.
        static const char kWal[] = "PRAGMA journal_mode = WAL";
        if (!ConfigList::ExecSQLiteQuery(db, kWal)) {
            qxLogError(kSource, __LINE__, -1, ServerName(record), "InternalAddNewConnectionSave: %s", kWal);
            return 0;
        }
    }
    if (!WriteConnectionSettings(db, record, encrypt)) return 0;
    if (rewrite) return 1;

    // A new server: its [preferences], then (nothing can fail any more) its runtime part.
    if (!InternalCreatePreferencesTable(db)) return 0;
    // eventMgr and cacheMgr are not set here, unlike in the loader, so code that uses them has to
    // wait until they have been made elsewhere.
    record.CreateRuntimeObjects();
    record.CreateLocks();
    // The gates are null until CreateRuntimeObjects has run, so this loop must stay after it. A
    // new server starts with all three signalled; the loader leaves them as they were created.
    for (qxEvent* gate : record.cacheGates) gate->Signal();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The loader

namespace {

// Stores one row's value by the load rules.
void LoadSetting(ConnectionDetails& record, int id, sqlite3_stmt** stmt, qxSQLite& db) {
    // Secrets are read as bytes with a length, because the encrypted form may contain zeros that a
    // text read would stop at. This branch comes before the switch, so a case added there for a
    // secret id would never be reached.
    if (IsStoredSecretSetting(id)) {
        const char* bytes = static_cast<const char*>(db.GetBlob(stmt, 1));
        int length = db.GetBytes(stmt, 1);
        qxString raw;
        if (bytes && length > 0) raw.SetAs(bytes, length);
        const ConnectionSetting* setting = FindConnectionSetting(id);
        // The cloud secrets of files written before they were stored in this form are plain.
        bool storedForm = setting->encrypted ||
                          (raw.GetLength() && static_cast<unsigned char>(raw.GetText()[0]) == kStoredSecretVersion);
        // Only the three cloud secrets can end up here, as the other secrets have encrypted set to
        // 1. A cloud value starting with 'A' (0x41) is kept as it is, while one starting with 0x01
        // goes on to be decrypted. An empty cloud value also takes this branch and stays empty.
        if (!storedForm) {
            record.SetSetting(id, raw.GetText());
            return;
        }
        qxString plain;
        DecryptValue(raw, plain);
        record.SetSetting(id, plain.GetText());  // up to the first zero byte
        return;
    }

    // Int settings are read as text as well; SetSetting turns "30" into 30 for them.
    const char* text = db.GetText(stmt, 1);
    if (!text) text = "";
    switch (id) {
    case 30:
        // The recipients are either a plain text or a JSON object, and a brace anywhere selects
        // the JSON route. There the text is parsed and written out again by qxJson. If it does not
        // parse, the error is logged and the stored text is kept, so no recipient is lost.
        if (strchr(text, '{')) {
            qxJson json;
            if (json.Parse(text)) {
                qxString compact;
                json.GetText(compact);
                record.to_email.SetAs(compact);
            } else {
                qxString error;
                json.GetError(error);
                qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
                record.to_email.SetAs(text);
            }
        } else {
            record.to_email.SetAs(text);
        }
        return;
    case 40:
    case 45:
        record.SetSetting(id, *text ? text : "File");
        return;
    case 42:
        // long_query_time: written as a whole number by older versions, a decimal text now.
        record.SetSetting(id, *text ? text : "0");
        return;
    case 54: {
        // An empty or non-numeric text counts as 0 here, not as 2.
        int source = atoi(text);
        record.sniffer.sniffer_is_processlist = source == 1 ? 1 : (source == 0 ? 0 : 2);
        return;
    }
    case 90:
        // A file without this row never gets here and keeps the 1 set by the constructor.
        record.realtimemode = atoi(text) == 2 ? 2 : 1;
        return;
    case 92:
        // The stored value is ignored and 0 is loaded instead; id 99 below is treated the same
        // way. Both rows are still written on a save, so a flag switched on lasts only until the
        // record is next loaded.
        record.write_to_syslog = 0;
        return;
    case 99:
        record.sniffer.sniffer_longquery_write_to_syslog = 0;
        return;
    default:
        record.SetSetting(id, text);
        return;
    }
}

}  // namespace

// Reads the rows into the record, then derives the directory, platform flag and other runtime
// values, and creates the runtime part at the very end. Returns 0 on failure, and the record may
// then be partly filled, so the caller should not use its settings. The record is expected to be
// fresh, because settings without a row keep whatever it held.
int InternalGetConnectionDetailsFromSqlite(const char* dir, ConnectionDetails& record) {
    qxString path;
    path.Sprintf("%s/connection.data", dir ? dir : "");
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!db.Open(path.GetText(), 1, kBusyTimeoutMs) || !db.Prepare(&stmt, "SELECT  a.id, a.value \tFROM server_names a")) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalGetConnectionDetailsFromSqlite: Unable to open and prepare SQLite statement -- %s",
                   db.GetText());
        return 0;
    }
    if (!db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalGetConnectionDetailsFromSqlite: Unable to execute SQLite statement -- %s", db.GetText());
        db.Finalize(&stmt);
        return 0;
    }
    // A table without rows is treated as a failed load, not as a server with default settings.
    if (db.GetLastResult() != SQLITE_ROW) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", db.GetErrorText());
        db.Finalize(&stmt);
        return 0;
    }
    // The first row was already fetched by the Step above, so the test comes at the end. A
    // continue in a do-while jumps to that test, so skipped rows still move on to the next one.
    do {
        int id = db.GetInt(&stmt, 0);
        if (sqlite3_column_type(stmt, 1) == SQLITE_NULL) continue;
        // Row 0 is is_selected, which is no part of the record. Id 32 (warmup_time) is left out
        // because it is reset to 0 below. Ids over 116 are passed over.
        if (id < 1 || id > kConnectionSettingCount || id == 32) continue;
        LoadSetting(record, id, &stmt, db);
    } while (db.Step(&stmt, 0) && db.GetLastResult() == SQLITE_ROW);
    db.Finalize(&stmt);

    record.directoryPath.SetAs(dir ? dir : "");
    record.warmup_time = 0;
    // query_capture_interval loads as stored. 0 (a server added through the JSON interface
    // without a process-list group, or a file from before the setting) means that no interval
    // was saved: the process-list page then refreshes at its own chooser's interval, before and
    // after a restart alike. (It used to load as 1, so such a server's list refreshed every
    // second after the next start.)
    if (record.same_as_tunnel && record.is_sshneeded)
        record.password_system.SetAs(record.mysql.GetSshSettings()->GetPassword());
    record.earliestSampleTime = 0;
    // The name is known only now that row 1 has been read, so the earlier messages of this
    // function carry none.
    db.SetServerName(ServerName(record));

    // Needs directoryPath, which was set above. It runs before any runtime object exists, so
    // returning here leaves nothing to free.
    if (!ConfigList::CreateServerDatabases(record.directoryPath.GetText(), record)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record), "Could not open SQLite handle and locks");
        return 0;
    }
    // Not fatal: the failure is logged and the server is still loaded.
    if (!InternalGetMinimumCollectionTime(record))
        qxLogError(kSource, __LINE__, -1, ServerName(record), "Unable to retrieve minimum collection interval");
    // Worked out from the host at every load and never stored. It is independent of is_rds, which
    // comes from row 85.
    record.platformFlag = StrStrNoCase(record.mysql.GetHost(), kRdsEndpointSuffix) ? 1 : 0;

    if (!InternalCreatePreferencesTable(db)) return 0;

    // The runtime part, made last so that a failed load leaves none behind.
    record.CreateRuntimeObjects();
    // Both managers are handed the record, so they come after its settings are loaded and its
    // events and cells exist. Like the rest of the runtime part, they are not freed by the
    // record's destructor.
    record.eventMgr = new EventMgr(record);
    record.cacheMgr = new CacheMgr(record);
    record.CreateLocks();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Partial writers

namespace {

// Logs nothing itself; each caller reports a failure under its own name. The server name is set
// before the open so that the connection already carries it if the open fails.
int OpenConnectionFile(qxSQLite& db, const ConnectionDetails& record) {
    qxString path;
    path.Sprintf("%s/connection.data", record.directoryPath.GetText());
    db.SetServerName(ServerName(record));
    return db.Open(path.GetText(), 1, kBusyTimeoutMs);
}

// Here the parameters go by position and not by id: 1 is row 3, 2 is row 63 and 3 is row 72.
const char kThreeIdsSql[] =
    " INSERT OR REPLACE INTO [server_names] \t\t\t\t\t\t\t\t\t\tSELECT  3 AS [ID], 'is_repl' AS [key], ? AS [value] "
    "\t\t\t\t\t\t\t\t\t\tUNION SELECT 63, 'tags', ? \t\t\t\t\t\t\t\t\t\tUNION SELECT 72, 'master_server', ?";
const char kMasterServerSql[] =
    " INSERT OR REPLACE INTO [server_names] \t\t\t\t\t\t\t\t\t\tSELECT  72 AS [ID], 'master_server' AS [key], ? AS [value]";
// Id 0 lies outside the numbered settings, so the whole-record writer never overwrites this row
// and the loader skips it.
const char kSelectedSql[] = "INSERT OR REPLACE INTO [server_names] ([id], [key], [value]) VALUES (0, 'is_selected', ?)";

}  // namespace

// Saves only is_repl, tags and master_server. Other changes made to the record are not written,
// and their rows keep what the file holds.
int InternalSetConnectionDetailsSave(const ConnectionDetails& record) {
    qxSQLite db;
    if (!OpenConnectionFile(db, record)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record), "InternalSetConnectionDetailsSave: Unable to open SQLite DB -- %s",
                   db.GetText());
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, kThreeIdsSql)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalSetConnectionDetailsSave: Unable to prepare SQLite statement -- %s", db.GetText());
        return 0;
    }
    // The chain stops at the first bind that fails, so the insert runs with all three values or
    // not at all.
    int ok = db.BindInt(&stmt, 1, record.is_repl) == SQLITE_OK && db.BindText(&stmt, 2, record.tags) == SQLITE_OK &&
             db.BindText(&stmt, 3, record.master_server) == SQLITE_OK && db.Step(&stmt, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalSetConnectionDetailsSave: Unable to save connection details -- %s", db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}

// Writes row 72 alone, through a connection the caller already has open and keeps. The value comes
// from masterServer, not from record.master_server; the record only supplies the name for the log.
// A null masterServer stores an empty text.
int InternalSetConnectionDetailsSave(qxSQLite& db, const char* masterServer, const ConnectionDetails& record) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, kMasterServerSql)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalSetConnectionDetailsSave: Unable to prepare SQLite statement -- %s", db.GetText());
        return 0;
    }
    int ok = db.BindText(&stmt, 1, masterServer ? masterServer : "") == SQLITE_OK && db.Step(&stmt, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalSetConnectionDetailsSave: Unable to save connection details -- %s", db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}

int InternalSetSelectedSave(const ConnectionDetails& record, int value) {
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!OpenConnectionFile(db, record) || !db.Prepare(&stmt, kSelectedSql)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalSetSelectedSave: Unable to open and prepare SQLite statement %s", kSelectedSql);
        return 0;
    }
    int ok = db.BindInt(&stmt, 1, value) == SQLITE_OK && db.Step(&stmt, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalSetSelectedSave: Unable to step through SQLite statement %s", kSelectedSql);
    db.Finalize(&stmt);
    return ok;
}

// Writes is_selected = 0 into the file of every listed server. A server that fails is logged and
// the loop goes on, so a result of 0 means that some files may be unchanged while others were
// updated. An empty list gives 1. The entries still belong to the list, so it must not change
// during the loop.
int InternalDeSelectAll(const ConfigList& list) {
    int all = 1;
    for (int i = 0; i < list.GetCount(); ++i) {
        const ConnectionDetails* record = list.PeekEntry(i);
        qxSQLite db;
        if (!OpenConnectionFile(db, *record)) {
            qxLogError(kSource, __LINE__, -1, ServerName(*record),
                       "InternalDeSelectAll: Error opening connection configuration file %s/connection.data",
                       record->directoryPath.GetText());
            all = 0;
            continue;
        }
        sqlite3_stmt* stmt = nullptr;
        if (!db.Prepare(&stmt, kSelectedSql)) {
            qxLogError(kSource, __LINE__, -1, ServerName(*record), "InternalDeSelectAll: Unable to prepare SQLite statement %s",
                       kSelectedSql);
            all = 0;
            continue;
        }
        if (db.BindInt(&stmt, 1, 0) != SQLITE_OK || !db.Step(&stmt, 0)) {
            qxLogError(kSource, __LINE__, -1, ServerName(*record),
                       "InternalDeSelectAll: Unable to step through SQLite statement %s", kSelectedSql);
            all = 0;
        }
        db.Finalize(&stmt);
    }
    return all;
}

// ---------------------------------------------------------------------------------------------
// [preferences] of connection.data

int InternalCreatePreferencesTable(qxSQLite& db) {
    static const char kCreate[] =
        "    CREATE TABLE IF NOT EXISTS [preferences] (    [name] VARCHAR(50) DEFAULT '' NOT NULL PRIMARY KEY UNIQUE,     "
        "[value] TEXT DEFAULT '')";
    // OR IGNORE keeps a query the user has saved. This function runs at each load, so OR REPLACE
    // would bring the default back every time.
    static const char kInsert[] =
        "    INSERT OR IGNORE INTO [preferences]     ([name], [value]) VALUES ('processlist_select_query',     ?)";
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, kCreate) || !db.Step(&stmt, 0)) {
        db.Finalize(&stmt);
        qxLogError(kSource, __LINE__, -1, db.GetServerName(), "InternalCreatePreferencesTable: Unable to execute SQLite statement");
        return 0;
    }
    // The same statement variable is used for the insert next, so the finished CREATE has to be
    // released first.
    db.Finalize(&stmt);
    if (!db.Prepare(&stmt, kInsert)) {
        qxLogError(kSource, __LINE__, -1, db.GetServerName(),
                   "InternalCreatePreferencesTable: Unable to prepare SQLite statement -- %s", db.GetText());
        return 0;
    }
    int ok = db.BindText(&stmt, 1, kDefaultProcessListQuery) == SQLITE_OK && db.Step(&stmt, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, db.GetServerName(),
                   "InternalCreatePreferencesTable: Unable to step through SQLite statement -- %s", db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}

// On failure out is left as it was. A row whose value is NULL gives 1 and also leaves out alone,
// so callers should put a usable text there first.
int InternalGetProcessListQuery(const ConnectionDetails& record, qxString& out) {
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!OpenConnectionFile(db, record) ||
        !db.Prepare(&stmt, "SELECT * FROM [preferences] WHERE [name] = 'processlist_select_query'")) {
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalGetProcessListQuery: Unable to open and prepare SQLite statement -- %s", db.GetText());
        return 0;
    }
    if (!db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalGetProcessListQuery: Unable to execute SQLite statement -- %s", db.GetText());
        db.Finalize(&stmt);
        return 0;
    }
    if (db.GetLastResult() != SQLITE_ROW) {
        qxLogError(kSource, __LINE__, -1, ServerName(record), "%s", db.GetErrorText());
        db.Finalize(&stmt);
        return 0;
    }
    const char* value = db.GetText(&stmt, "value");
    // The length is asked for after GetText, when it refers to the text just returned. The copy
    // must be made before Finalize, because SQLite's column memory is gone after that.
    if (value) out.SetAs(value, db.GetBytes(&stmt, db.GetColumnIndex(&stmt, "value")));
    db.Finalize(&stmt);
    return 1;
}

// Replaces the saved query; a null is stored as an empty text. That empty row still counts as
// present, so the next load does not put the default back. The [preferences] table is not created
// here, so the server must have been added or loaded before.
int InternalSetProcessListQuery(const ConnectionDetails& record, const char* query) {
    static const char kSql[] =
        "    INSERT OR REPLACE INTO [preferences]     ([name], [value]) VALUES ('processlist_select_query', ?)";
    qxSQLite db;
    sqlite3_stmt* stmt = nullptr;
    if (!OpenConnectionFile(db, record) || !db.Prepare(&stmt, kSql)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalSetProcessListQuery: Unable to open and prepare SQLite statement -- %s", db.GetText());
        return 0;
    }
    int ok = db.BindText(&stmt, 1, query ? query : "") == SQLITE_OK && db.Step(&stmt, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalSetProcessListQuery: Unable to execute SQLite statement -- %s", db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}
