// EventDBMgr: the retention of a server's events file, the deletion of one counter's events on
// every server and the closed-by-user state of a counter's open alert.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>

#include "alerts/eventdbmgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"

namespace {

const char kSource[] = "eventdbmgr.cpp";

// Null stands for a server without a name. Otherwise the pointer borrows the text inside server,
// so it must not be used once that record is gone or its name has changed.
const char* NameOf(const ConnectionDetails& server) {
    return server.name.GetLength() ? server.name.GetText() : nullptr;
}

// Prepares sql, binds the numbers in order and steps it to its end; false with the routine's
// prepare or execute failure logged.
bool RunBound(qxSQLite& db, const char* sql, const int64_t* values, int count, const char* routine,
              const char* serverName) {
    // Starts as null because sqlite3_finalize accepts null, so the failed-prepare path can
    // finalize without a test.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.GetHandle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
        qxLogError(kSource, __LINE__, -1, serverName, "%s: Unable to prepare SQLite statement -- %s", routine,
                   db.GetErrorText());
        sqlite3_finalize(stmt);
        return false;
    }
    // SQLite numbers parameters from 1, so values[0] fills the first question mark. values must
    // hold at least count numbers.
    for (int i = 0; i < count; ++i) sqlite3_bind_int64(stmt, i + 1, values[i]);
    // One step is enough: a DELETE or UPDATE runs to completion in it. A statement that yields a
    // row also counts as success, and its rows are dropped.
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        qxLogError(kSource, __LINE__, -1, serverName, "%s: Unable to execute SQLite statement -- %s", routine,
                   db.GetErrorText());
        return false;
    }
    return true;
}

// Returns 0 when the counter's open row was closed by the user, else 1. The 1 also covers a
// counter with no open row and a query that cannot be prepared or run, so an error reads as an
// alert that is not closed.
int AlertStateOn(qxSQLite& db, int64_t groupId, int64_t counterId, const char* serverName) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.GetHandle(),
                           "SELECT first_seen, ignored_timestamp FROM events WHERE group_id=? AND counter_id=? AND "
                           "down_count > 0",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        qxLogError(kSource, __LINE__, -1, serverName, "GetCounterAlertState: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        sqlite3_finalize(stmt);
        return 1;
    }
    sqlite3_bind_int64(stmt, 1, groupId);
    sqlite3_bind_int64(stmt, 2, counterId);
    int state = 1;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const int64_t firstSeen = sqlite3_column_int64(stmt, 0);
        const int64_t ignored = sqlite3_column_int64(stmt, 1);
        // A closure counts only if it is not older than the alert. With first_seen 1000, an
        // ignored_timestamp of 1000 or 1500 gives 0, while 900 or 0 leaves the state at 1.
        if (ignored != 0 && ignored >= firstSeen) state = 0;
    } else if (rc != SQLITE_DONE) {
        qxLogError(kSource, __LINE__, -1, serverName, "GetCounterAlertState: Unable to execute SQLite statement -- %s",
                   db.GetErrorText());
    }
    sqlite3_finalize(stmt);
    return state;
}

}  // namespace

// Logs the failure under the calling routine's name, so callers just return or go on to the next
// server. On success the connection stays with the caller's db object.
bool EventDBMgr::OpenEventsFile(const ConnectionDetails& server, qxSQLite& db, const char* routine) {
    qxString path;
    path.Sprintf("%s/%s", server.directoryPath.GetText(), "events.data");
    if (db.Open(path.GetText(), 1, 300000)) return true;
    qxLogError(kSource, __LINE__, -1, NameOf(server), "%s: Unable to open SQLite DB - %s", routine, db.GetErrorText());
    return false;
}

// The caller keeps both counters between calls. True also means that no purge was due; false means
// one was tried and failed. In that case *collections keeps its value and *cycles is 1, so the
// next try comes about an hour later, not at the next call.
bool EventDBMgr::CleanEventDatabase(const ConnectionDetails& server, int* collections, int* cycles) {
    if (server.purging_limit < 1 || !collections || !cycles) return true;
    ++*cycles;
    // Held in 64 bits so that the products below are not computed in int.
    const int64_t interval = server.capture_interval;
    const int64_t covered = interval * *collections;
    // All three conditions must hold: more than a day covered, at least the retention period
    // covered, and an hour since the last try. With an interval of 60 and a limit of 604800, that
    // takes 10080 collections (10080 * 60 = 604800) and 60 cycles.
    if (!(covered > 86400 && covered >= server.purging_limit && interval * *cycles >= 3600)) return true;
    *cycles = 1;

    qxSQLite db(g_MainLog, nullptr, server.name.GetText());
    if (!OpenEventsFile(server, db, "CleanEventDatabase")) return false;
    const int64_t cutoff = Now() - server.purging_limit;
    const char* name = NameOf(server);

    sqlite3_stmt* stmt = nullptr;
    // The count is read below without a step here, so this relies on the helper handing back stmt
    // already placed on its row.
    if (!vExecuteSQLiteQuery(db, "SELECT COUNT(*) AS cnt FROM events", &stmt)) {
        qxLogError(kSource, __LINE__, -1, name, "CleanEventDatabase: %s", db.GetErrorText());
        return false;
    }
    const int64_t count = sqlite3_column_int64(stmt, 0);
    // The read statement is released before the write transaction begins.
    sqlite3_finalize(stmt);
    // An empty table needs no write lock. *collections is not reset here, so the check comes round
    // again after an hour's worth of cycles.
    if (count < 1) return true;

    // IMMEDIATE takes the write lock at once, so a busy file fails here and not halfway through
    // the steps.
    if (!HandleTransaction(db, "BEGIN IMMEDIATE TRANSACTION", &server)) return false;
    struct Step {
        const char* sql;
        const char* failure;
    };
    // The deletion spares rows with down_count above 0 however old they are. The updates then
    // raise older times to the cutoff; an ignored_timestamp of 0 is left out because any other
    // value could read as a closure.
    const Step steps[] = {
        {"DELETE FROM [events] WHERE last_seen < ? AND down_count <= 0", "CleanEventDatabase: Delete failed %s"},
        {"UPDATE [events] SET first_seen = ? WHERE first_seen < ?", "CleanEventDatabase: %s"},
        {"UPDATE [events] SET ignored_timestamp = ? WHERE ignored_timestamp > 0 AND ignored_timestamp < ?",
         "CleanEventDatabase: %s"},
    };
    const int64_t values[2] = {cutoff, cutoff};
    for (const Step& step : steps) {
        stmt = nullptr;
        int rc = sqlite3_prepare_v2(db.GetHandle(), step.sql, -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            // The deletion has one parameter and the updates have two. Asking the statement lets
            // one loop serve them all, as both values are the cutoff.
            const int params = sqlite3_bind_parameter_count(stmt);
            for (int i = 0; i < params; ++i) sqlite3_bind_int64(stmt, i + 1, values[i]);
            rc = sqlite3_step(stmt);
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE && rc != SQLITE_OK) {
            // Logged before the rollback, which can replace the connection's error text.
            qxLogError(kSource, __LINE__, -1, name, step.failure, db.GetErrorText());
            HandleTransaction(db, "ROLLBACK", &server);
            return false;
        }
    }
    if (!HandleTransaction(db, "END TRANSACTION", &server)) {
        // A commit that fails, for instance on a busy file, can leave the transaction open, so it
        // is ended explicitly.
        HandleTransaction(db, "ROLLBACK", &server);
        return false;
    }
    *collections = 0;
    return true;
}

// One server's failure does not stop the others: each file has its own transaction, and the result
// is false if any of them failed. Files already handled stay changed.
bool EventDBMgr::CleanEventDatabase(int groupId, int counterId) {
    if (!g_ConfigMgr) return true;
    bool allDone = true;
    const int servers = g_ConfigMgr->GetConnectionCount();
    for (int i = 0; i < servers; ++i) {
        ConnectionDetails server;
        // The count was taken before the loop, so an index that no longer resolves is passed over
        // without affecting the result.
        if (!g_ConfigMgr->GetConnectionDetailsByIndex(i, server)) continue;
        const char* name = NameOf(server);
        qxSQLite db(g_MainLog, nullptr, server.name.GetText());
        if (!OpenEventsFile(server, db, "CleanEventDatabase")) {
            allDone = false;
            continue;
        }
        if (!HandleTransaction(db, "BEGIN IMMEDIATE TRANSACTION", &server)) {
            qxLogError(kSource, __LINE__, -1, name, "CleanEventDatabase: Unable to begin a transaction -- %s",
                       db.GetErrorText());
            allDone = false;
            continue;
        }
        const int64_t ids[2] = {groupId, counterId};
        // The order of the operands matters: the commit is tried only after a successful deletion,
        // and a failure of either one leads to the same rollback.
        if (!RunBound(db, "DELETE FROM events WHERE [group_id] = ? AND [counter_id] = ?", ids, 2,
                      "CleanEventDatabase", name) ||
            !HandleTransaction(db, "END TRANSACTION", &server)) {
            HandleTransaction(db, "ROLLBACK", &server);
            allDone = false;
        }
    }
    return allDone;
}

// Ids arrive as text; null or text without leading digits becomes 0.
int EventDBMgr::GetCounterAlertState(qxSQLite& events, const char* gid, const char* cid) {
    return AlertStateOn(events, atoll(gid ? gid : "0"), atoll(cid ? cid : "0"), events.GetServerName());
}

// A connection passed in events is used as it is and stays open for the caller; otherwise one is
// opened for this call. A file that cannot be opened gives 0, the same answer as a closed alert.
int EventDBMgr::GetCounterAlertState(const ConnectionDetails& server, int groupId, int counterId, qxSQLite* events) {
    if (events) return AlertStateOn(*events, groupId, counterId, NameOf(server));
    qxSQLite db(g_MainLog, nullptr, server.name.GetText());
    if (!OpenEventsFile(server, db, "GetCounterAlertState")) return 0;
    return AlertStateOn(db, groupId, counterId, NameOf(server));
}

// Gives code outside this file access to the file-local RunBound, under the same rules for values
// and count.
bool EventDBMgr::RunBoundStatement(qxSQLite& db, const char* sql, const int64_t* values, int count,
                                   const char* routine, const char* serverName) {
    return RunBound(db, sql, values, count, routine, serverName);
}
