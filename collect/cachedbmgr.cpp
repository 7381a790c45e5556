// CacheDbMgr: a server's cache.data.
#include "collect/cachedbmgr.h"

#include <sqlite3.h>

#include <cerrno>

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "registry/connectiondetails.h"
#include "src/qxdictionary.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

namespace {

// Stores and serves one server's evaluated monitor texts in an SQLite file: snapshot texts,
// dashboard texts by timestamp, and the values of single counters by time, gid and cid. The
// constructor opens the connection that the other methods share; if that fails, m_db stays null
// and reads and writes of the cache return 0. Writes of several steps go through a transaction
// that is committed whole or rolled back, and the stop event is polled between steps so that a
// shutdown need not wait for them. Saves first compare with the stored text and skip the write
// when nothing changed.
const char kSource[] = "cachedbmgr";

// The snapshot column of a mode; null for a mode that has none.
const char* SnapshotColumn(int mode) {
    // Column names cannot be bound as SQL parameters, so callers format this result into their
    // statements. Only these fixed names can get there; for any other mode they give up on the
    // null before building SQL.
    switch (mode) {
        case 0: return "metric_now";
        case 1: return "metric_diff";
        case 6: return "metric_basetime";
        default: return nullptr;
    }
}

// Integers joined by "," (blanks around them allowed) rebuilt as "1,2,3"; 0 for any other text.
int ParseIdList(const char* text, std::string& out) {
    // The output is rebuilt from parsed integers, so the caller can place it inside an SQL
    // statement: " 5, 007 ,-3" becomes "5,7,-3". After a return of 0 it may still hold the ids
    // read before the bad one, so the result has to be checked first.
    out.clear();
    const char* p = text ? text : "";
    while (*p == ' ') ++p;
    // Null, empty or blank text is a valid list of no ids: it returns 1 with out empty.
    if (!*p) return 1;
    for (;;) {
        while (*p == ' ') ++p;
        const char* start = p;
        if (*p == '-') ++p;
        // strtoll would itself skip white space and accept a plus sign, so a digit is demanded
        // here first. This also rejects "1,,2", a trailing comma as in "1," and a lone minus.
        if (!isdigit(static_cast<unsigned char>(*p))) return 0;
        char* end = nullptr;
        errno = 0;
        long long id = strtoll(start, &end, 10);
        // errno catches numbers too large for strtoll; the range check keeps ids to 32 bits, the
        // width in which cids are read back from the rows.
        if (errno || id < INT32_MIN || id > INT32_MAX) return 0;
        p = end;
        if (!out.empty()) out += ',';
        out += std::to_string(id);
        while (*p == ' ') ++p;
        if (!*p) return 1;
        if (*p != ',') return 0;
        ++p;
    }
}

// 1 when column of the statement's row is a text equal to text, byte for byte.
int StoredTextIs(sqlite3_stmt* stmt, int column, const qxString& text) {
    // The type is asked before sqlite3_column_text, which may convert the value. A NULL, number or
    // blob therefore never counts as equal, even if it would read the same as text.
    if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return 0;
    const unsigned char* stored = sqlite3_column_text(stmt, column);
    const int length = sqlite3_column_bytes(stmt, column);
    return stored && length == static_cast<int>(text.GetLength()) && memcmp(stored, text.GetText(), length) == 0;
}

}  // namespace

CacheDbMgr::CacheDbMgr(const ConnectionDetails& server, qxEvent* stop, int shortTimeout) : m_stop(stop) {
    qxString path;
    path.Sprintf("%s/%s", server.directoryPath.GetText(), "cache.data");
    m_db = new qxSQLite(g_MainLog, nullptr, server.name.GetText());
    // The pages' readers are short-lived and many may come at once about one server.
    if (shortTimeout && server.directoryPath.GetLength()) m_slot.Acquire(path.GetText());
    // Without a directory the path would be "/cache.data" in the file system's root, so that case
    // is refused before Open is tried.
    if (!server.directoryPath.GetLength() || !m_db->Open(path.GetText(), 1, shortTimeout ? 30000 : 300000)) {
        delete m_db;
        m_db = nullptr;
        return;
    }
    m_file.Note(path.GetText());
}

void CacheDbMgr::KeepOpenBetweenUses() {
    if (m_db) m_db->KeepWalOnClose();
}

// Asks SQLite to give back the heap memory this connection can spare, such as cached pages. The
// connection stays open and later statements read again what they need.
void CacheDbMgr::ReleaseMemory() {
    if (m_db && m_db->GetHandle()) sqlite3_db_release_memory(m_db->GetHandle());
}

CacheDbMgr::~CacheDbMgr() {
    if (!m_db) return;
    // The object's own statement ends before the close, because SQLite cannot fully close a
    // connection that still has an unfinalized statement.
    m_db->Finalize();
    m_db->Close();
    delete m_db;
}

int CacheDbMgr::IsOpen() { return m_db ? 1 : 0; }

// A wait of 0 only polls the event. Without a stop event the object never counts as stopped.
int CacheDbMgr::IsStopped() { return m_stop && m_stop->Wait(0) ? 1 : 0; }

// Runs on the given connection, or on the object's own when db is null, so it can work for another
// connection even if this cache did not open.
int CacheDbMgr::HandleTransaction(qxSQLite* db, const char* statement) {
    qxSQLite* handle = db ? db : m_db;
    if (!handle) return 0;
    // Kept prepared on the connection (a notifier's kept cache runs one every round). The
    // object's own statement ends first, as a statement prepared in its place ended it.
    handle->Finalize();
    if (!handle->RunKept(statement, 0)) {
        qxLogError(kSource, __LINE__, -1, handle->GetServerName(),
                   "HandleTransaction: Unable to execute SQLite statement %s -- %s", statement, handle->GetText());
        return 0;
    }
    return 1;
}

// One statement with its integers bound in order; failures are logged with the handle's text.
int CacheDbMgr::Run(const char* sql, const int64_t* binds, int count) {
    // Uses m_db unchecked: callers test it first. With a count of 0, binds may be null.
    if (!m_db->Prepare(nullptr, sql)) {
        qxLogError(kSource, __LINE__, -1, m_db->GetServerName(), "%s", m_db->GetText());
        return 0;
    }
    // SQLite numbers its parameters from 1, hence i + 1 for binds[i].
    for (int i = 0; i < count; ++i) m_db->BindInt64(nullptr, i + 1, binds[i]);
    // One step carries out a whole DELETE, INSERT or UPDATE. A query would run only to its first
    // row, which is dropped.
    int ok = m_db->Step(nullptr, 0);
    if (!ok) qxLogError(kSource, __LINE__, -1, m_db->GetServerName(), "%s", m_db->GetText());
    m_db->Finalize();
    return ok;
}

void CacheDbMgr::Rollback() { HandleTransaction(nullptr, "ROLLBACK TRANSACTION"); }

void CacheDbMgr::LogError(int line) { qxLogError(kSource, line, -1, m_db->GetServerName(), "%s", m_db->GetText()); }

// IMMEDIATE takes the write lock at the start, so what a save reads for its comparison cannot be
// changed by another writer before it writes. After a return of 0 the caller has no transaction to
// end.
int CacheDbMgr::Begin() {
    if (IsStopped() || !HandleTransaction(nullptr, "BEGIN IMMEDIATE TRANSACTION")) return 0;
    // Getting the lock can take long when another writer holds it, so the stop event is asked
    // again before any work starts.
    if (IsStopped()) {
        Rollback();
        return 0;
    }
    return 1;
}

// A commit that fails, for example because the database is busy, can leave the transaction open.
// It is rolled back so that the next BEGIN on this connection does not fail.
int CacheDbMgr::End() {
    if (HandleTransaction(nullptr, "END TRANSACTION")) return 1;
    Rollback();
    return 0;
}

// A timestamp of 0 selects the snapshot, where isSystem has no effect; any other value selects the
// dashboard row of that time. The save methods only report failure, and the rollback happens here.
int CacheDbMgr::SaveEvaluation(const qxString& text, int mode, int isSystem, int64_t timestamp) {
    if (!m_db || !Begin()) return 0;
    int ok = timestamp != 0 ? SaveDashboard(text, mode, isSystem, timestamp) : SaveSnapshot(text, mode);
    if (!ok) {
        Rollback();
        return 0;
    }
    return End();
}

// Runs inside the transaction opened by SaveEvaluation. The snapshot is written under timestamp_id
// 0 with one column per mode, so saving mode 1 to an existing row changes metric_diff and leaves
// the other two columns alone.
int CacheDbMgr::SaveSnapshot(const qxString& text, int mode) {
    const char* column = SnapshotColumn(mode);
    if (!column || IsStopped()) return 0;
    sqlite3_stmt* stmt = nullptr;
    qxString sql;
    sql.Sprintf("SELECT timestamp_id, %s FROM snapshot_monitors", column);
    if (!m_db->Prepare(&stmt, sql) || !m_db->Step(&stmt, 0)) {
        LogError(__LINE__);
        m_db->Finalize(&stmt);
        return 0;
    }
    // Step succeeds both with a row and at the end of the result; only the last result tells them
    // apart. It is read before Finalize and the following statements can replace it.
    const int exists = m_db->GetLastResult() == SQLITE_ROW;
    // The same text as stored: nothing is written (the commit then writes and syncs nothing).
    const int same = exists && StoredTextIs(stmt, 1, text);
    m_db->Finalize(&stmt);
    if (IsStopped()) return 0;
    if (same) return 1;
    int ok;
    if (exists) {
        sql.Sprintf("UPDATE [snapshot_monitors] SET %s = ? WHERE timestamp_id = ?", column);
        ok = m_db->Prepare(&stmt, sql) && m_db->BindText(&stmt, 1, text) == SQLITE_OK &&
             m_db->BindInt(&stmt, 2, 0) == SQLITE_OK;
    } else {
        ok = m_db->Prepare(&stmt, "INSERT OR REPLACE INTO [snapshot_monitors] (timestamp_id, metric_now, "
                                  "metric_diff, metric_basetime) VALUES (?, ?, ?, ?)") &&
             m_db->BindInt(&stmt, 1, 0) == SQLITE_OK;
        // The order of kModes must match the column list of the INSERT. For mode 1 the parameters
        // 2, 3 and 4 get "", the text and "", so the columns of the other modes start as empty
        // texts, not NULL.
        for (int i = 0; ok && i < 3; ++i) {
            static const int kModes[] = {0, 1, 6};
            ok = m_db->BindText(&stmt, i + 2, kModes[i] == mode ? text.GetText() : "") == SQLITE_OK;
        }
    }
    if (ok) ok = m_db->Step(&stmt, 0);
    if (!ok) LogError(__LINE__);
    m_db->Finalize(&stmt);
    return ok;
}

// INSERT OR REPLACE replaces the whole row, so the text of the other mode is read first and
// written back. With a row (T, A, B), saving C in mode 1 writes (T, A, C). Any mode but 0 is
// treated as the diff text.
int CacheDbMgr::SaveDashboard(const qxString& text, int mode, int isSystem, int64_t timestamp) {
    const char* side = isSystem ? "system" : "mysql";
    qxString sql;
    sql.Sprintf("SELECT metric_now_%s, metric_diff_%s FROM dashboard_%s WHERE timestamp = ?", side, side, side);
    sqlite3_stmt* stmt = nullptr;
    if (!m_db->Prepare(&stmt, sql) || m_db->BindInt64(&stmt, 1, timestamp) != SQLITE_OK || !m_db->Step(&stmt, 0)) {
        LogError(__LINE__);
        m_db->Finalize(&stmt);
        return 0;
    }
    qxString now, diff;
    int same = 0;
    if (m_db->GetLastResult() == SQLITE_ROW) {
        const char* oldNow = m_db->GetText(&stmt, 0);
        const char* oldDiff = m_db->GetText(&stmt, 1);
        // Copied now because the pointers belong to the statement and end with its Finalize. NULL
        // turns into an empty text.
        now.SetAs(oldNow ? oldNow : "");
        diff.SetAs(oldDiff ? oldDiff : "");
        // The row holds this text already (and both texts are texts): nothing is written.
        same = sqlite3_column_type(stmt, 0) == SQLITE_TEXT && sqlite3_column_type(stmt, 1) == SQLITE_TEXT &&
               StoredTextIs(stmt, mode == 0 ? 0 : 1, text);
    }
    m_db->Finalize(&stmt);
    if (IsStopped()) return 0;
    if (same) return 1;
    (mode == 0 ? now : diff).SetAs(text);
    sql.Sprintf("INSERT OR REPLACE INTO [dashboard_%s] (timestamp, metric_now_%s, metric_diff_%s) VALUES (?, ?, ?)",
                side, side, side);
    int ok = m_db->Prepare(&stmt, sql) && m_db->BindInt64(&stmt, 1, timestamp) == SQLITE_OK &&
             m_db->BindText(&stmt, 2, now) == SQLITE_OK && m_db->BindText(&stmt, 3, diff) == SQLITE_OK &&
             m_db->Step(&stmt, 0);
    if (!ok) LogError(__LINE__);
    m_db->Finalize(&stmt);
    return ok;
}

// Returns 1 also when no snapshot is stored; out then keeps what it held before the call. A stored
// NULL gives an empty text.
int CacheDbMgr::GetMonitorSnapshot(qxString& out, int mode) {
    const char* column = SnapshotColumn(mode);
    if (!m_db || !column) return 0;
    qxString sql;
    sql.Sprintf("SELECT %s AS response FROM snapshot_monitors", column);
    sqlite3_stmt* stmt = nullptr;
    if (!m_db->Prepare(&stmt, sql) || !m_db->Step(&stmt, 0)) {
        LogError(__LINE__);
        m_db->Finalize(&stmt);
        return 0;
    }
    if (m_db->GetLastResult() == SQLITE_ROW) {
        const char* text = m_db->GetText(&stmt, 0);
        out.SetAs(text ? text : "");
    }
    m_db->Finalize(&stmt);
    return 1;
}

// Opens no transaction of its own: outside one, SQLite commits the statement by itself.
int CacheDbMgr::ExecuteStatement(const qxString& sql) {
    if (!m_db) return 0;
    return Run(sql.GetText(), nullptr, 0);
}

// All rows go in under one transaction, so a failure or a stop part way leaves none of them. OR
// IGNORE skips a row that conflicts with a unique key: the existing row stays as it is and the
// call still succeeds.
int CacheDbMgr::InsertResolvedMonitors(int mode, const ResolvedMonitorRow* rows, size_t count) {
    if (!m_db || !Begin()) return 0;
    sqlite3_stmt* stmt = nullptr;
    int ok = m_db->Prepare(&stmt, mode == 0 ? "INSERT OR IGNORE INTO resolved_monitors (ts_id, gid, cid, value_now) "
                                              "VALUES (?, ?, ?, ?)"
                                            : "INSERT OR IGNORE INTO resolved_monitors (ts_id, gid, cid, value_diff) "
                                              "VALUES (?, ?, ?, ?)");
    for (size_t i = 0; ok && i < count; ++i) {
        const ResolvedMonitorRow& row = rows[i];
        ok = !IsStopped() && m_db->BindInt64(&stmt, 1, row.timestamp) == SQLITE_OK &&
             m_db->BindInt(&stmt, 2, row.gid) == SQLITE_OK && m_db->BindInt(&stmt, 3, row.cid) == SQLITE_OK &&
             m_db->BindText(&stmt, 4, row.value ? row.value : "") == SQLITE_OK && m_db->Step(&stmt, 0);
        // SQLite refuses new bindings on a statement that has been stepped until it is reset, so
        // each row ends with this.
        m_db->Reset(&stmt);
    }
    // A stop also clears ok, but it is no database error and is not logged.
    if (!ok && !IsStopped()) LogError(__LINE__);
    m_db->Finalize(&stmt);
    if (!ok) {
        Rollback();
        return 0;
    }
    return End();
}

// Adds one entry per time to out, keyed by the time in decimal, holding JSON objects joined by
// commas without enclosing brackets. With the stored texts "V":1 and "V":2 for cids 5 and 7 at
// time 1700, the entry reads {"C":"5", "V":1,"TS":"1700"},{"C":"7", "V":2}. Stored values go in
// unescaped, so they must be JSON members already. Both ends of the time range are included.
int CacheDbMgr::GetResolvedMonitorValues(int mode, int group24, qxDictionary& out, const qxString& fromTs,
                                         const qxString& toTs, const qxString& counterIds) {
    if (!m_db) return 0;
    std::string ids;
    if (!ParseIdList(counterIds.GetText(), ids)) {
        qxLogError(kSource, __LINE__, -1, m_db->GetServerName(),
                   "GetResolvedMonitorValues: counter ids are not a list of numbers: %s", counterIds.GetText());
        return 0;
    }
    if (ids.empty()) return 1;
    const char* column = mode == 0 ? "value_now" : "value_diff";
    qxString sql;
    // The ids can be formatted in because ParseIdList rebuilt them from integers; the other values
    // are bound. The test against '' also drops rows whose value is NULL.
    sql.Sprintf("SELECT ts_id, cid, %s AS response FROM resolved_monitors WHERE ts_id >= ? AND ts_id <= ? AND "
                "gid = ? AND response != '' AND cid IN (%s) ORDER BY ts_id",
                column, ids.c_str());
    sqlite3_stmt* stmt = nullptr;
    int ok = m_db->Prepare(&stmt, sql) &&
             m_db->BindInt64(&stmt, 1, strtoll(fromTs.GetText(), nullptr, 10)) == SQLITE_OK &&
             m_db->BindInt64(&stmt, 2, strtoll(toTs.GetText(), nullptr, 10)) == SQLITE_OK &&
             m_db->BindInt(&stmt, 3, group24 ? 24 : 23) == SQLITE_OK;
    // Rows come in time order: the entry of the last time seen serves every row of that time.
    ResolvedMonitorValues* current = nullptr;
    int64_t currentTs = 0;
    char key[32];
    // A failed step ends the loop with ok at 0, while the end of the rows ends it with ok still
    // set. Entries added before a failure remain in out.
    while (ok && (ok = m_db->Step(&stmt, 0)) && m_db->GetLastResult() == SQLITE_ROW) {
        int64_t ts = m_db->GetInt64(&stmt, 0);
        int cid = m_db->GetInt(&stmt, 1);
        const char* value = m_db->GetText(&stmt, 2);
        // The dictionary is searched only when the time changes. The test for null covers the
        // first row, whose time could equal the initial 0. An entry already in out from an earlier
        // call is found here and extended.
        if (!current || ts != currentTs) {
            snprintf(key, sizeof key, "%" PRId64, ts);
            current = static_cast<ResolvedMonitorValues*>(out.Find(key));
            currentTs = ts;
            if (!current) {
                current = new ResolvedMonitorValues;
                current->count = 1;
                qxString& text = current->text;
                // Room for a dozen counters of this size: rows of one time add no allocation.
                size_t valueLength = value ? strlen(value) : 0;
                // A value of 40 characters reserves 16 * 64 = 1024 bytes. A further object adds 11
                // fixed characters and at most 11 for the cid, so 62 with such a value.
                text.Reserve(16 * (valueLength + 24));
                // The numbers in these calls are the literals' lengths in bytes and must change
                // together with them.
                text.Add("{\"C\":\"", 6);
                text.Append(static_cast<int32_t>(cid));
                text.Add("\", ", 3);
                text.Add(value ? value : "", static_cast<int>(valueLength));
                text.Add(",\"TS\":\"", 7);
                text.Append(ts);
                text.Add("\"}", 2);
                // The following rows of this time go on appending to the object through current
                // after it has been inserted. Only this first object carries "TS".
                out.Insert(key, current);
                continue;
            }
        }
        ++current->count;
        qxString& text = current->text;
        text.Add(",{\"C\":\"", 7);
        text.Append(static_cast<int32_t>(cid));
        text.Add("\", ", 3);
        text.AddIfNotNull(value);
        text.Add("}", 1);
    }
    if (!ok) LogError(__LINE__);
    m_db->Finalize(&stmt);
    return ok;
}

// Puts into missing the keys of wanted that have no non-empty value in the time range. The
// timestamps must run from newest to oldest: the last is the lower bound and the first the upper
// one, and those between are not looked at. One value anywhere in the range is enough for a key to
// count as present. With no timestamps, every wanted key counts as missing.
int CacheDbMgr::GetResolvedMonitorIds(int mode, qxDictionary& wanted, const int64_t* timestamps, int count,
                                      qxDictionary& missing, qxEvent* stop) {
    if (!m_db) return 0;
    std::unordered_set<std::string> present;
    if (timestamps && count > 0) {
        sqlite3_stmt* stmt = nullptr;
        int ok = m_db->Prepare(&stmt, mode == 0 ? "SELECT DISTINCT gid, cid FROM resolved_monitors WHERE ts_id >= ? "
                                                  "AND ts_id <= ? AND value_now != ''"
                                                : "SELECT DISTINCT gid, cid FROM resolved_monitors WHERE ts_id >= ? "
                                                  "AND ts_id <= ? AND value_diff != ''") &&
                 m_db->BindInt64(&stmt, 1, timestamps[count - 1]) == SQLITE_OK &&
                 m_db->BindInt64(&stmt, 2, timestamps[0]) == SQLITE_OK;
        char key[32];
        while (ok && (ok = m_db->Step(&stmt, 0)) && m_db->GetLastResult() == SQLITE_ROW) {
            // Must have the same form as the keys of wanted: gid 23 and cid 41 give "23_41".
            snprintf(key, sizeof key, "%d_%d", m_db->GetInt(&stmt, 0), m_db->GetInt(&stmt, 1));
            present.insert(key);
            // Polls the event passed by the caller, not the object's own. Leaving here, or after a
            // failed query, does not touch missing.
            if (stop && stop->Wait(0)) {
                m_db->Finalize(&stmt);
                return 0;
            }
        }
        if (!ok) LogError(__LINE__);
        m_db->Finalize(&stmt);
        if (!ok) return 0;
    }
    qxDictionaryIterator it(wanted);
    for (qxDictionaryEntry* entry = it.First(); entry; entry = it.Next()) {
        const char* key = it.GetKey()->GetText();
        // Keys already in missing are passed over, so several calls can collect into the same
        // dictionary without duplicates.
        if (present.count(key) || missing.Find(key)) continue;
        missing.Insert(key, new qxString(key));
    }
    return 1;
}

// Scope 0 deletes the snapshots, scope 2 the dashboards, and withDashboards adds the dashboards to
// any scope. With scope 0 and no snapshot stored it returns 0 before deleting anything, so 0 does
// not always mean an error.
int CacheDbMgr::ClearAll(int scope, int withDashboards) {
    if (!m_db || IsStopped()) return 0;
    if (scope == 0) {
        // Kept prepared: a notifier's kept cache asks every round.
        sqlite3_stmt** count = m_db->Kept("SELECT COUNT(*) FROM snapshot_monitors");
        if (!count || !m_db->Step(count, 0)) {
            qxLogError(kSource, __LINE__, -1, m_db->GetServerName(), "%s", m_db->GetText());
            if (count) m_db->Reset(count);
            return 0;
        }
        int rows = m_db->GetLastResult() == SQLITE_ROW ? m_db->GetInt(count, 0) : 0;
        // The count is read before this reset. A query left unreset would keep its read
        // transaction open on the connection into the deletion that follows.
        m_db->Reset(count);
        // Nothing cached: nothing to do.
        if (rows == 0) return 0;
    }
    if (!HandleTransaction(nullptr, "BEGIN IMMEDIATE TRANSACTION")) return 0;
    if (IsStopped()) {
        Rollback();
        return 0;
    }
    int ok = 1;
    if (scope == 0) ok = Run("DELETE FROM snapshot_monitors", nullptr, 0);
    if (ok && (scope == 2 || withDashboards))
        ok = Run("DELETE FROM dashboard_mysql", nullptr, 0) && Run("DELETE FROM dashboard_system", nullptr, 0);
    if (!ok) {
        Rollback();
        return 0;
    }
    if (!HandleTransaction(nullptr, "END TRANSACTION")) {
        Rollback();
        return 0;
    }
    return 1;
}

// Deletes what is older than limit and keeps limit itself: with 1000, a row of 999 goes and one of
// 1000 stays. The three tables share one transaction, so they are cut at the same time or not at
// all; snapshots are left alone.
int CacheDbMgr::PurgeResolvedMonitors(int64_t limit, int) {
    if (!m_db || !Begin()) return 0;
    const int64_t binds[] = {limit};
    if (!Run("DELETE FROM resolved_monitors WHERE ts_id < ?", binds, 1) ||
        !Run("DELETE FROM dashboard_mysql WHERE timestamp < ?", binds, 1) ||
        !Run("DELETE FROM dashboard_system WHERE timestamp < ?", binds, 1)) {
        Rollback();
        return 0;
    }
    return End();
}

// A 0 stands for any: (23, 41) deletes one counter's values, (23, 0) all of gid 23, and (0, 41)
// that cid under every gid. Each case is a single statement, so no explicit transaction is opened.
int CacheDbMgr::DeleteResolvedMonitor(int gid, int cid) {
    if (!m_db) return 0;
    if (gid && cid) {
        const int64_t binds[] = {gid, cid};
        return Run("DELETE FROM resolved_monitors WHERE gid = ? AND cid = ?", binds, 2);
    }
    if (gid) {
        const int64_t binds[] = {gid};
        return Run("DELETE FROM resolved_monitors WHERE gid = ?", binds, 1);
    }
    if (cid) {
        const int64_t binds[] = {cid};
        return Run("DELETE FROM resolved_monitors WHERE cid = ?", binds, 1);
    }
    // Both ids are 0 here, which empties the whole table.
    return Run("DELETE FROM resolved_monitors", nullptr, 0);
}
