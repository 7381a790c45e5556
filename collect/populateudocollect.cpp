// PopulateUDO: one collection of a custom SQL object on one server (connection, read-only query,
// uptime, timestamp row, the transaction around the value store, purge) and the kill of a query
// that runs on when collection stops or the client gave up waiting.
#include <errmsg.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <ctime>

#include "collect/populateudo.h"
#include "collect/udo.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "populateudo";
const int kQueryReadTimeout = 300;
const int kKillReadTimeout = 60;
// Five minutes in milliseconds: how long a statement on udo.data, above all BEGIN IMMEDIATE, waits
// for another writer's lock before it fails.
const int kBusyTimeoutMs = 300000;
// A loaded object without a usable interval is collected at this period.
const int kFallbackInterval = 300;

std::atomic<int> s_queryReadTimeout{0};
std::atomic<int64_t (*)()> s_clock{nullptr};

// Polls without waiting. A null event counts as not stopped, so callers may pass none.
bool Stopped(qxEvent* stop) { return stop && stop->Wait(0); }

int64_t Now() {
    // Loaded once into a local, so that a hook reset to null between the test and the call cannot
    // lead to a call through null.
    int64_t (*clock)() = s_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

// A whole signed decimal (blanks around allowed); 0 when the text is anything else.
int ParseInt64(const char* text, int64_t& out) {
    if (!text) return 0;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number. "12 " gives 12; "12a", "" and an overflowing number give 0 and leave
    // the output as it was.
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (end == text || errno) return 0;
    while (*end == ' ') ++end;
    if (*end) return 0;
    out = value;
    return 1;
}

// Runs a statement and frees whatever result it gave; 1 or 0.
int Run(qxMysql& mysql, const char* sql) {
    if (!mysql.Execute(sql)) return 0;
    // The result is taken and freed even for statements that give no rows, because a result left
    // pending on the connection would block the next statement.
    mysql.FreeResult(mysql.StoreResult());
    return 1;
}

}  // namespace

void PopulateUDO::SetQueryReadTimeoutForTest(int seconds) { s_queryReadTimeout.store(seconds); }
void PopulateUDO::SetClockForTest(int64_t (*clock)()) { s_clock.store(clock); }

// The slow server work (query, uptime, start time) comes first and fills only memory; the write
// transaction on udo.data opens afterwards, so the file's lock is not held while waiting for the
// server. Inside it the timestamp row comes first, because the queued series and values are
// written with its id.
int PopulateUDO::Collect(const Udo& object, qxEvent* stop) {
    m_busy.store(1);
    m_object = &object;
    // Cleans up on every return path. It is declared before the store, so the store is destroyed
    // first and EndCollection may only clear m_store, not use it. m_busy drops last, once the
    // connection is gone.
    struct Ender {
        PopulateUDO* self;
        ~Ender() {
            self->EndCollection();
            self->m_busy.store(0);
        }
    } ender{this};

    if (Stopped(stop)) return 1;
    qxSQLite store(g_MainLog, nullptr, m_server.name.GetText());
    if (!OpenStore(store)) return 0;
    m_store = &store;
    if (Stopped(stop)) return 1;
    {
        std::lock_guard<std::mutex> guard(m_mysqlLock);
        m_mysql.reset(new qxMysql(g_MainLog, m_server.name.GetText(), 0));
    }
    // RunQuery returns 0 for a stop as well as for a failure, so the event is asked again to tell
    // them apart.
    if (!RunQuery(stop)) return Stopped(stop) ? 1 : 0;
    if (Stopped(stop) || !m_result) return 1;

    // Only 0 ends the collection here. After -1 it goes on, so the timestamp row is still written
    // although the object's series could not be read.
    if (UpdateMetrics(stop) == 0) return 1;
    if (Stopped(stop)) {
        FreeBatchMaps();
        return 1;
    }
    // The order matters: GetStartTime computes from m_uptime. A failure leaves -1, which does not
    // end the collection but makes AddTimestamp write a row marked as not connected.
    m_uptime = GetUptime();
    m_startTime = GetStartTime();

    qxString error;
    // IMMEDIATE takes the write lock at once, so the previous uptime that AddTimestamp may read
    // cannot change before its own row is inserted.
    if (!store.Exec("BEGIN IMMEDIATE TRANSACTION", error)) {
        qxLogError(kSource, __LINE__, -1, m_server.name.GetText(), "Collect: %s", error.GetText());
        DiscardCollection();
        return 0;
    }
    // AddTimestamp overwrites both members before the commit is known. Without restoring them
    // after a rollback, uptimes of 1000, 1300 (rolled back) and 1600 would store a difference of
    // 300 where 600 passed since the last stored row.
    const int64_t previousUptime = m_previousUptime;
    const int32_t previousDifference = m_uptimeDifference;
    int ok = AddTimestamp(stop) && FlushPending(stop) && store.Exec("END TRANSACTION", error);
    if (!ok) {
        store.Exec("ROLLBACK TRANSACTION", error);
        DiscardCollection();
        m_previousUptime = previousUptime;
        m_uptimeDifference = previousDifference;
        return 0;
    }
    ++m_collectionsSincePurge;
    FreeBatchMaps();
    // The collection is already committed, so a failed purge does not change the result. Its
    // counter is then not reset, and the next stored collection tries again.
    if (!Stopped(stop)) Purge(stop);
    return 1;
}

// Drops what belongs to one collection. The timestamp id, the previous uptime and the purge
// counter stay, because the next collection continues from them.
void PopulateUDO::EndCollection() {
    m_result.reset();
    FreeBatchMaps();
    {
        std::lock_guard<std::mutex> guard(m_mysqlLock);
        m_mysql.reset();
    }
    m_connected = 0;
    // With id 0 KillQuery has nothing to end and returns 1 without connecting.
    m_threadId.store(0);
    m_queryRunning.store(0);
    m_store = nullptr;
    m_object = nullptr;
}

int PopulateUDO::OpenStore(qxSQLite& store) {
    qxString path;
    path.Sprintf("%s/%s", m_server.directoryPath.GetText(), "udo.data");
    if (!store.Open(path.GetText(), 1, kBusyTimeoutMs)) return 0;
    // The tables are created at this object's first open only. The flag is cleared after success,
    // so a failed creation is tried again at the next collection.
    if (m_firstOpen) {
        if (!ConfigMgr::CreateSnapshotTables(store, 1)) {
            store.Close();
            return 0;
        }
        m_firstOpen = 0;
    }
    return 1;
}

int PopulateUDO::Connect(qxEvent* stop) {
    // Makes repeated calls cheap: GetUptime and GetStartTime pass a null stop event, and on a live
    // session they return here and leave the event set for the query in place. A failed statement
    // clears the flag.
    if (m_connected) return 1;
    if (!m_mysql) return 0;
    m_mysql->SetStopEvent(stop);
    const int readTimeout = s_queryReadTimeout.load() > 0 ? s_queryReadTimeout.load() : kQueryReadTimeout;
    if (!m_mysql->Connect(m_server.mysql, -1, 0, 0, nullptr, readTimeout)) {
        qxLogError(kSource, __LINE__, m_mysql->GetErrorNumber(), m_server.name.GetText(), "%s",
                   m_mysql->GetErrorText());
        return 0;
    }
    m_connected = 1;
    // Published before the query starts, so that a KillQuery from another thread can name this
    // session.
    m_threadId.store(m_mysql->GetThreadId());
    int interval = m_object ? m_object->GetCollectionInterval() : -1;
    if (interval <= 0) interval = kFallbackInterval;
    qxString sql;
    // Keeps the idle session alive past one period: an interval of 60 gives 360 seconds, a missing
    // one 300 + 300 = 600. A failure is ignored, as the session then just keeps the server's own
    // limit.
    sql.Sprintf("SET SESSION wait_timeout = %d", interval + 300);
    Run(*m_mysql, sql.GetText());
    if (m_server.is_rds == 2) Run(*m_mysql, "SET SESSION autocommit=1;");
    // Every statement of this session is a read: the server refuses writes whatever the
    // account may do.
    if (!Run(*m_mysql, "SET SESSION TRANSACTION READ ONLY")) {
        qxLogError(kSource, __LINE__, -1, m_server.name.GetText(),
                   "Connect: the session could not be made read only; the custom query is not run");
        m_connected = 0;
        return 0;
    }
    return 1;
}

int PopulateUDO::RunQuery(qxEvent* stop) {
    qxString sql, name, message;
    m_object->GetProperty("sql", sql);
    m_object->GetName(name);
    // Checked before connecting, so a refused text never reaches the server. The read-only session
    // and the read-only transaction apply in addition to this check.
    if (!Udo::CheckReadStatement(sql.GetText(), message)) {
        qxLogError(kSource, __LINE__, -1, m_server.name.GetText(), "RunQuery: %s -- UDO: %s", message.GetText(),
                   name.GetText());
        return 0;
    }
    if (Stopped(stop) || !Connect(stop) || Stopped(stop)) return 0;
    if (!Run(*m_mysql, "START TRANSACTION READ ONLY")) {
        m_connected = 0;
        return 0;
    }
    // Covers execution and the fetching of the result, so IsQueryRunning stays 1 until both are
    // over.
    m_queryRunning.store(1);
    // The counter's SQL is its user's text: ours by its caller, not by the list of own statements.
    int ok = m_mysql->ExecuteOutsideText(sql.GetText(), static_cast<int>(sql.GetLength()));
    MYSQL_RES* result = ok ? m_mysql->StoreResult() : nullptr;
    m_queryRunning.store(0);
    if (!ok) {
        // KillQuery can still find the session here: m_busy is 1 and m_threadId keeps its value
        // until EndCollection, whatever m_connected says.
        const int number = m_mysql->GetErrorNumber();
        // The client gave up waiting (read time-out): the statement would run on in the server.
        if ((number == CR_SERVER_LOST || number == CR_SERVER_GONE_ERROR) && !Stopped(stop)) KillQuery();
        m_connected = 0;
        return 0;
    }
    // The result gets a single owner: m_mysql lets go of it before UdoMysqlResult, which frees it,
    // takes over. This must precede the ROLLBACK, which runs through the same m_mysql and frees
    // its result.
    m_mysql->SetResult(nullptr);
    SetResult(result ? std::unique_ptr<UdoResult>(new UdoMysqlResult(result)) : nullptr);
    // Ends the read-only transaction as soon as the result is held by the client, so the server
    // does not keep it open while the rows are processed.
    Run(*m_mysql, "ROLLBACK");
    return !Stopped(stop);
}

int64_t PopulateUDO::GetUptime() {
    int64_t uptime = -1;
    if (!Connect(nullptr)) return -1;
    if (!m_mysql->Execute("SHOW /*!50002 GLOBAL*/ STATUS LIKE 'Uptime'")) {
        m_connected = 0;
        return -1;
    }
    m_mysql->StoreResult();
    // Column 0 is the variable's name, column 1 its value. No row or an unreadable number leaves
    // -1, meaning unknown.
    if (m_mysql->FetchRow() && !ParseInt64(m_mysql->GetValue(1), uptime)) uptime = -1;
    m_mysql->FreeResult();
    return uptime;
}

int64_t PopulateUDO::GetStartTime() {
    int64_t start = -1;
    if (m_uptime < 0 || !Connect(nullptr)) return -1;
    qxString sql;
    // Uses the server's own clock, so a collector whose clock differs does not shift the result: a
    // server time of 10000 and an uptime of 400 give 9600.
    sql.Sprintf("SELECT UNIX_TIMESTAMP(DATE_SUB(now(),INTERVAL %lld SECOND)) AS starttime",
                static_cast<long long>(m_uptime));
    if (!m_mysql->Execute(sql.GetText())) {
        m_connected = 0;
        return -1;
    }
    m_mysql->StoreResult();
    if (m_mysql->FetchRow() && !ParseInt64(m_mysql->GetValue(0), start)) start = -1;
    m_mysql->FreeResult();
    return start;
}

// Takes the uptime of the newest timestamp row, whichever object wrote it. It must run before this
// collection's row is inserted, or it would read that row. An empty table gives no row and the
// value 0.
int PopulateUDO::LoadLastUptime() {
    sqlite3_stmt* stmt = nullptr;
    int ok = m_store->Prepare(&stmt,
                              "SELECT [server_uptime] FROM [timestamp_master] WHERE [timestamp_id] IN "
                              "(SELECT MAX([timestamp_id]) FROM [timestamp_master])") &&
             m_store->Step(&stmt, 1);
    if (ok) m_previousUptime = m_store->GetLastResult() == SQLITE_ROW ? m_store->GetInt64(&stmt, 0) : 0;
    else qxLogError(kSource, __LINE__, -1, m_server.name.GetText(), "LoadLastUptime: %s", m_store->GetText());
    m_store->Finalize(&stmt);
    return ok;
}

int PopulateUDO::AddTimestamp(qxEvent* stop) {
    const int64_t now = Now();
    if (Stopped(stop)) return 0;
    const char* server = m_server.name.GetText();
    sqlite3_stmt* stmt = nullptr;
    int ok;
    // With either value unknown the row holds NULLs and connected = 0. m_previousUptime is left
    // alone, so the next connected collection's difference spans the gap: 1000, unknown, 1600
    // gives 600.
    if (m_uptime < 0 || m_startTime < 0) {
        ok = m_store->Prepare(&stmt,
                              "INSERT OR IGNORE INTO [timestamp_master] (server_timestamp, server_start_time, "
                              "server_uptime, server_uptime_diff, server_is_connected, udo_id) "
                              "VALUES(?, NULL, NULL, NULL, 0, ?)");
        if (ok) {
            m_store->BindInt64(&stmt, 1, now);
            m_store->BindInt(&stmt, 2, m_object->GetId());
            ok = m_store->Step(&stmt, 1);
        }
    } else {
        if (m_previousUptime == 0 && !LoadLastUptime()) return 0;
        // 0 means that no earlier uptime is known, and the difference is then 0. Otherwise 5000
        // then 5300 gives 300, while 5000 then 40 gives -4960, which is replaced by 40, the time
        // since the restart.
        int64_t difference = m_previousUptime == 0 ? 0 : m_uptime - m_previousUptime;
        if (difference < 0) difference = m_uptime;  // the server restarted
        ok = m_store->Prepare(&stmt,
                              "INSERT INTO [timestamp_master] (server_timestamp, server_start_time, server_uptime, "
                              "server_uptime_diff, server_is_connected, udo_id) VALUES(?, ?, ?, ?, 1, ?)");
        if (ok) {
            m_store->BindInt64(&stmt, 1, now);
            m_store->BindInt64(&stmt, 2, m_startTime);
            m_store->BindInt64(&stmt, 3, m_uptime);
            m_store->BindInt64(&stmt, 4, difference);
            m_store->BindInt(&stmt, 5, m_object->GetId());
            ok = m_store->Step(&stmt, 1);
        }
        if (ok) {
            m_previousUptime = m_uptime;
            m_uptimeDifference = static_cast<int32_t>(difference);
        }
    }
    if (!ok) qxLogError(kSource, __LINE__, -1, server, "AddTimestamp: %s", m_store->GetText());
    m_store->Finalize(&stmt);
    if (!ok) return 0;
    // The transaction holds the file, so the last row of this connection is this collection's.
    SetTimestampId(sqlite3_last_insert_rowid(m_store->GetHandle()));
    return 1;
}

int PopulateUDO::Purge(qxEvent* stop) {
    // A missing or empty purging interval purges nothing.
    qxString purgingText;
    if (!m_object->GetProperty("purgingInterval", purgingText)) return 1;
    const int64_t purging = m_object->GetPurgingInterval();
    int64_t interval = m_object->GetCollectionInterval();
    if (interval <= 0) interval = kFallbackInterval;
    // Due by stored collections times the interval, not by the clock: at an interval of 60 and a
    // purging interval of 86400 the first purge comes after 1440 collections. The cast keeps the
    // product in 64 bits.
    if (purging < 0 || static_cast<int64_t>(m_collectionsSincePurge) * interval < purging) return 1;
    const char* server = m_server.name.GetText();

    sqlite3_stmt* stmt = nullptr;
    int64_t purgeId = 0;
    // Finds the cut: the object's newest row at least the purging interval older than this
    // collection. At time 100000 with 86400 that is the last row at or before 13600. MAX over no
    // rows yields NULL, read as 0, and nothing is purged.
    int ok = m_store->Prepare(&stmt,
                              "SELECT MAX(timestamp_id) AS purge_id, server_timestamp FROM timestamp_master "
                              "WHERE server_timestamp <= (SELECT server_timestamp - ?1 FROM timestamp_master "
                              "WHERE timestamp_id = ?2) AND udo_id = ?3");
    if (ok) {
        m_store->BindInt64(&stmt, 1, purging);
        m_store->BindInt64(&stmt, 2, GetTimestampId());
        m_store->BindInt(&stmt, 3, m_object->GetId());
        ok = m_store->Step(&stmt, 1);
        if (ok && m_store->GetLastResult() == SQLITE_ROW) purgeId = m_store->GetInt64(&stmt, 0);
    }
    if (!ok) qxLogError(kSource, __LINE__, -1, server, "Purge: %s", m_store->GetText());
    m_store->Finalize(&stmt);
    if (!ok) return 0;
    if (purgeId <= 0) return 1;

    qxString error;
    // Set before BEGIN, because SQLite does not let synchronous change inside a transaction.
    for (const char* pragma : {"PRAGMA page_size = 4096", "PRAGMA synchronous = FULL", "PRAGMA cache_size = 2000"}) {
        if (!m_store->Exec(pragma, error)) {
            qxLogError(kSource, __LINE__, -1, server, "Purge: %s", error.GetText());
            return 0;
        }
    }
    if (!m_store->Exec("BEGIN IMMEDIATE TRANSACTION", error)) {
        qxLogError(kSource, __LINE__, -1, server, "Purge: %s", error.GetText());
        return 0;
    }
    // All deletes commit together or not at all, since a partial cut could leave values without
    // their series. The counter restarts only after the commit.
    if (DeleteOldRows(purgeId, stop) && m_store->Exec("END TRANSACTION", error)) {
        m_collectionsSincePurge = 0;
        return 1;
    }
    m_store->Exec("ROLLBACK TRANSACTION", error);
    return 0;
}

// Cuts the object's rows older than the purge id. Series last seen before it go with their
// values; a series still collected keeps its newest value at or before the cut, moved onto the
// cut, so its value at every kept collection reads as before.
int PopulateUDO::DeleteOldRows(int64_t purgeId, qxEvent* stop) {
    // The order is binding: values of ended series go first, while column_master still names them.
    // With a cut at 50 and values at 20, 40 and 60, the 40 moves to 50, the 20 is deleted and a
    // reader at 55 still gets the old value. If a value already sits at 50, it is the maximum, so
    // nothing moves and 20 and 40 go. Each statement uses both ?1 and ?2, as the loop binds both.
    static const char* const kStatements[] = {
        "DELETE FROM [snapshot_master] WHERE [metric_id] IN (SELECT [id] FROM [column_master] "
        "WHERE [timestamp_id] < ?1 AND [udo_id] = ?2)",
        "DELETE FROM [column_master] WHERE [timestamp_id] < ?1 AND [udo_id] = ?2",
        "UPDATE [snapshot_master] SET [timestamp_id] = ?1 WHERE [timestamp_id] < ?1 AND [metric_id] IN "
        "(SELECT [id] FROM [column_master] WHERE [udo_id] = ?2) AND [timestamp_id] = (SELECT MAX(s.[timestamp_id]) "
        "FROM [snapshot_master] s WHERE s.[metric_id] = [snapshot_master].[metric_id] AND s.[timestamp_id] <= ?1)",
        "DELETE FROM [snapshot_master] WHERE [timestamp_id] < ?1 AND [metric_id] IN "
        "(SELECT [id] FROM [column_master] WHERE [udo_id] = ?2)",
        "DELETE FROM [timestamp_master] WHERE [timestamp_id] < ?1 AND [udo_id] = ?2",
    };
    for (const char* sql : kStatements) {
        // A stop between two statements returns 0 like a failure, so that Purge rolls back the
        // statements already run.
        if (Stopped(stop)) return 0;
        sqlite3_stmt* stmt = nullptr;
        int ok = m_store->Prepare(&stmt, sql);
        if (ok) {
            m_store->BindInt64(&stmt, 1, purgeId);
            m_store->BindInt(&stmt, 2, m_object->GetId());
            ok = m_store->Step(&stmt, 1);
        }
        if (!ok) qxLogError(kSource, __LINE__, -1, m_server.name.GetText(), "DeleteOldRows: %s", m_store->GetText());
        m_store->Finalize(&stmt);
        if (!ok) return 0;
    }
    return 1;
}

// Callable from another thread while the collection waits in its query: of the collection's state
// it reads only atomics, and it uses its own connection because the collection's is occupied.
// Returns 1 when there is nothing to kill.
int PopulateUDO::KillQuery() {
    const unsigned long threadId = m_threadId.load();
    if (!m_busy.load() || threadId == 0) return 1;
    qxMysql killer(g_MainLog, nullptr, 0);
    if (!killer.Connect(m_server.mysql, -1, 0, 0, nullptr, kKillReadTimeout)) return 0;
    qxString sql;
    // Plain KILL ends the whole session, not just its statement, so the collection cannot go on
    // using that connection.
    sql.Sprintf("KILL %lu", threadId);
    if (!killer.Execute(sql.GetText())) {
        qxLogError(kSource, __LINE__, -1, m_server.name.GetText(), "Unable to kill the running query");
        return 0;
    }
    killer.FreeResult(killer.StoreResult());
    return 1;
}
