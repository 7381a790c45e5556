// A server's data files as the list needs them: creating them for a new or loaded server, its
// earliest sample time, its open events and its last connected state.
#include <cstdint>
#include <string>

#include "registry/configlist.h"
#include "registry/schemamigration.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"

namespace {

const char kSource[] = "configlist";
// How long an open file waits for another connection's lock: 300000 ms is five minutes.
const int kBusyTimeoutMs = 300000;

// A static inside a function exists from its first use, whatever the order of start-up. The empty
// name matches no entry of kFiles, so by default no open is made to fail.
std::string& FailFileForTest() {
    static std::string name;
    return name;
}

// A record without a name gives null rather than an empty text, so log lines carry no server.
const char* ServerName(const ConnectionDetails& record) {
    return record.name.GetLength() ? record.name.GetText() : nullptr;
}

// Leaves logging to the caller, which finds the reason in db.GetText().
int OpenServerFile(qxSQLite& db, const ConnectionDetails& record, const char* file) {
    qxString path;
    path.Sprintf("%s/%s", record.directoryPath.GetText(), file);
    return db.Open(path.GetText(), 1, kBusyTimeoutMs);
}

// The smallest server_timestamp of one metric file into *minimum (0 for a file without
// samples). 1, or 0 after a logged failure; openFailure names the failed open.
int MinimumTimestamp(const ConnectionDetails& record, const char* file, const char* openFailure, int64_t* minimum) {
    qxSQLite db;
    if (!OpenServerFile(db, record, file)) {
        // openFailure is used as the format itself, so it must hold exactly one %s. With null the
        // bare SQLite message is logged.
        if (openFailure) {
            qxLogError(kSource, __LINE__, -1, ServerName(record), openFailure, db.GetText());
        } else {
            qxLogError(kSource, __LINE__, -1, ServerName(record), "%s", db.GetText());
        }
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT MIN(server_timestamp) as minimum FROM timestamp_master")) {
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalGetMinimumCollectionTime: Unable to prepare SQLite statement -- %s", db.GetText());
        return 0;
    }
    if (!db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record),
                   "InternalGetMinimumCollectionTime: Unable to execute SQLite statement -- %s", db.GetText());
        db.Finalize(&stmt);
        return 0;
    }
    // MIN without GROUP BY yields one row even for an empty table, holding a null that reads as 0.
    // No row at all is therefore a failure and not a file without samples.
    if (db.GetLastResult() != SQLITE_ROW) {
        qxLogError(kSource, __LINE__, -1, ServerName(record), "%s", db.GetErrorText());
        db.Finalize(&stmt);
        return 0;
    }
    *minimum = db.GetInt64(&stmt, "minimum");
    db.Finalize(&stmt);
    return 1;
}

}  // namespace

// Null clears the name, after which every open is tried again.
void ConfigList::SetServerDatabaseFailForTest(const char* fileName) { FailFileForTest() = fileName ? fileName : ""; }

// Works through kFiles in order and stops at the first failure, leaving the files already made in
// place. A repeated call is possible because the creators only add what is missing. The directory
// comes from dir; the record supplies just the server name for the log.
int ConfigList::CreateServerDatabases(const char* dir, const ConnectionDetails& record) {
    struct File {
        const char* name;
        int kind;  // 0 metric, 1 custom objects, 2 cache, 3 events
        const char* createFailure;
    };
    // kind picks the creator in the switch below. createFailure is a format with one %s for the
    // SQLite error.
    static const File kFiles[] = {
        {"mysql.data", 0, "Unable to create tables -- %s"},
        {"system.data", 0, "Unable to create tables -- %s"},
        {"udo.data", 1, "Unable to create tables -- %s"},
        {"cache.data", 2, "Unable to create tables -- %s"},
        {"events.data", 3, "Unable to create databases -- %s"},
    };
    for (const File& file : kFiles) {
        qxString path;
        path.Sprintf("%s/%s", dir ? dir : "", file.name);
        qxSQLite db;
        db.SetServerName(ServerName(record));
        // The test name is compared before Open, so a file made to fail this way is not even
        // created on disk.
        int opened = FailFileForTest() != file.name && db.Open(path.GetText(), 1, kBusyTimeoutMs);
        if (!opened) {
            // When db holds no message, the path is logged in its place.
            qxLogError(kSource, __LINE__, -1, ServerName(record), "Unable to open database -- %s",
                       db.GetLength() ? db.GetText() : path.GetText());
            return 0;
        }
        int created = 0;
        switch (file.kind) {
        case 0:
            created = CreateMetricTables(db, 0);
            break;
        case 1:
            created = CreateMetricTables(db, 1);
            break;
        case 2:
            created = CreateCacheTables(db);
            break;
        default:
            created = CreateEventTables(db, 0);
            break;
        }
        if (!created) {
            qxLogError(kSource, __LINE__, -1, ServerName(record), file.createFailure, db.GetErrorText());
            return 0;
        }
    }
    return 1;
}

// The result goes into the record, not the list. The mysql.data minimum is stored before
// system.data is looked at, so it remains in the record even when the second file fails and 0 is
// returned. Minimums of 500 and 300 give 300; 0 and 300 give 300; 500 and 0 give 500.
int InternalGetMinimumCollectionTime(ConnectionDetails& record) {
    int64_t mysqlMin = 0;
    if (!MinimumTimestamp(record, "mysql.data", "InternalGetMinimumCollectionTime: Unable to Open mysql.data -- %s",
                          &mysqlMin))
        return 0;
    record.earliestSampleTime = static_cast<int>(mysqlMin);
    // For servers on other systems, or with no system known, mysql.data alone decides.
    if (!record.server_os.EqualsNoCase("Linux")) return 1;

    int64_t systemMin = 0;
    if (!MinimumTimestamp(record, "system.data", nullptr, &systemMin)) return 0;
    // The earliest over the files that hold samples: an empty file does not count.
    if (systemMin > 0 && (mysqlMin <= 0 || systemMin < mysqlMin)) record.earliestSampleTime = static_cast<int>(systemMin);
    return 1;
}

// Adds to the caller's counters without resetting them, so they must be set beforehand. Type 3
// goes to counterA and type 2 to counterB. The result is 0 on failure and also when no event is
// open.
int UpdateEventTable(const ConnectionDetails& record, int& counterA, int& counterB) {
    qxSQLite db;
    if (!OpenServerFile(db, record, "events.data")) {
        qxLogError(kSource, __LINE__, -1, ServerName(record), "UpdateEventTable: Unable to open SQLite DB - %s",
                   db.GetText());
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    // An ignored event counts again once it is seen anew: with ignored_timestamp 100, a first_seen
    // of 120 counts and one of 80 does not.
    if (!db.Prepare(&stmt,
                    "select type, count(*) as cnt from events where down_count > 0 and (ignored_timestamp = 0 or "
                    "first_seen > ignored_timestamp) and (type = 2 or type=3) group by type")) {
        qxLogError(kSource, __LINE__, -1, ServerName(record), "%s", db.GetText());
        return 0;
    }
    int rows = 0;
    while (db.Step(&stmt, 0) && db.GetLastResult() == SQLITE_ROW) {
        int count = db.GetInt(&stmt, "cnt");
        // The query lets only types 2 and 3 through, so the other branch is type 2.
        if (db.GetInt(&stmt, "type") == 3) {
            counterA += count;
        } else {
            counterB += count;
        }
        ++rows;
    }
    // A completed loop ends with SQLITE_DONE; any other ending is an error, which is logged here
    // while the return value still depends on the rows read.
    if (db.GetLastResult() != SQLITE_DONE && db.GetLastResult() != SQLITE_ROW)
        qxLogError(kSource, __LINE__, -1, ServerName(record), "%s", db.GetText());
    db.Finalize(&stmt);
    return rows > 0;
}

// Takes the state from the sample with the highest timestamp_id. A file without samples is a
// success that leaves connected as the caller set it.
int UpdateServerConnectedState(const ConnectionDetails& record, int& connected) {
    qxSQLite db;
    if (!OpenServerFile(db, record, "mysql.data")) {
        qxLogError(kSource, __LINE__, -1, ServerName(record), "%s", db.GetText());
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    // Step runs only if Prepare succeeded, and both failures share one exit.
    if (!db.Prepare(&stmt,
                    "SELECT server_is_connected FROM timestamp_master                                             "
                    "ORDER BY timestamp_id DESC LIMIT 1") ||
        !db.Step(&stmt, 0)) {
        qxLogError(kSource, __LINE__, -1, ServerName(record), "%s", db.GetText());
        db.Finalize(&stmt);
        return 0;
    }
    if (db.GetLastResult() == SQLITE_ROW) connected = db.GetInt(&stmt, 0);
    db.Finalize(&stmt);
    return 1;
}
