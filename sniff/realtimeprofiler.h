// RealTimeProfiler: records one profiler session of one server, and opens saved sessions.
//
// Recording: Start opens (or creates) the session file, takes the session's memory database
// from the registry (creating it when the session has none), connects to the server on a
// connection of its own (multiple statements; it carries only the fixed texts below) and
// binds the collector and the sniffers to the file. Each RecordTick sends one multi-statement
// query (open tables; the process list or the statement digests; global status every fifth
// tick; the InnoDB transactions when the lock tables are readable) and stores every answer in
// one transaction of the file, together with the tick's profiler_timestamps row: a tick is
// stored whole or not at all. A stop request (the session's StopRecording event) between the
// storing steps rolls the tick back.
//
// Viewing: SetParameters + LoadSession opens a saved file, brings it to the current layout and
// rebuilds the memory aggregates from it.
//
// One profiler object belongs to one thread. The memory database belongs to the session record
// and is shared with the page threads statement by statement (never in a transaction).
#pragma once

#include <mysql.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "registry/connectiondetails.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxmysql.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"

// The "user@host" of a process-list row of query_snapshot, as the recorder's aggregates key it
// while it records: empty without a user, the user alone without a host. Every statement that
// groups snapshot rows (the rebuild of a loaded session, the ranged views) uses this one form.
#define QV_RT_USER_HOST \
    "(CASE WHEN IFNULL(user, '') = '' THEN '' WHEN IFNULL(host, '') = '' THEN user ELSE user || '@' || host END)"

class InnoDBTransactionsSniffer;
class PerformanceSchemaSniffer;
class PopulateMySQL;

// The parameters of one recording or load, built by the control page.
struct RealTimeSessionParams {
    ConnectionDetails server;  // its registry pointer is the server's registry
    qxString pageText;         // the control page's own; not read here
    qxString tableId;          // the `_sessionid` that started or opened the session
    qxString sessionName;
    int isNewSession = 0;
    int isContinueSession = 0;
    qxString filePath;         // the file of a continued session or of a saved one
    RealTimeSessionRef session;
};

class RealTimeProfiler {
public:
    // Results of Start and LoadSession.
    enum { kFailed = 0, kProcessListMode = 1, kPerformanceSchemaMode = 2 };

    RealTimeProfiler();
    ~RealTimeProfiler();
    RealTimeProfiler(const RealTimeProfiler&) = delete;
    RealTimeProfiler& operator=(const RealTimeProfiler&) = delete;

    // Copies the parameters (the server entry, table id, session name, flags and file path).
    void SetParameters(const RealTimeSessionParams& params);
    // 1 ready to record, 0 failure (logged), 2 performance_schema asked for but not usable.
    int Start(const RealTimeSessionParams& params);
    // One tick (0, 1, 2, ...): true when stored or stopped on request, false on failure.
    bool RecordTick(int tick);
    // After the last tick of a performance_schema recording (its stop asked for): the digests
    // read once more, so the recording holds what ran from its first read to its stop. The tick
    // number follows the last tick's. True when there was nothing to read or it was stored.
    bool RecordFinalDigests(int tick);
    // After SetParameters with the saved file: 0 failure, 1 process-list session, 2
    // performance_schema session.
    int LoadSession();
    // Finalizes the statements, frees the collector and sniffers, closes the file. The memory
    // database stays with the session record.
    void Close();

    // Session file (see ProfilerSessionFile).
    int GetSessionDirectory(qxString& out);
    int GetTempSessionPath(qxString& out);
    bool OpenSessionDb();
    bool CreateSessionSchema();
    bool OpenMemoryDb();
    bool CreateWorkTables();
    // Attach the session's file to db as `db` once per memory database / detach it (the mark is
    // kept when keepMark is non-zero). Usable without a profiler object.
    static bool AttachSessionDb(const char* serverName, const char* sessionName, qxSQLiteDB* db);
    static bool DetachSessionDb(const char* serverName, const char* sessionName, int keepMark);

    // Aggregations on the memory connection (kind 0 all, 1 slow). 1 or 0.
    int AggregateProcessListQueries(int kind);
    int AggregateDigestQueries(int kind);
    int CopyDigestToAggregate(int kind);
    int CopyAggregateToDigest(int kind);
    int MergeStartTime(const char* select);
    int64_t GetStartTime();
    int ResetReadFlags();

    // Connection checks.
    bool IsInnoDbLockInfoAvailable();
    bool CheckPerformanceSchema();
    bool IsDigestConsumerEnabled();

    // The server's offset from UTC in seconds, read at the last connect (the connection itself
    // runs in UTC).
    int64_t GetServerUtcOffset() const { return m_utcOffset; }
    int GetLockInfo() const { return m_lockInfo; }
    unsigned long GetConnectionThreadId() { return m_connection.GetThreadId(); }

    // Test hooks. The profiler's clock (Unix seconds; null: the host's); an observer of every
    // tick's query text; a hook run before each storing step of a tick (1 process list or
    // digests, 2 open tables, 3 status, 4 transactions, 5 END); the file's connection.
    static void SetClockForTest(int64_t (*clock)());
    static void SetTickTextObserverForTest(std::function<void(int tick, const char* sql)> observer);
    static void SetStoringStepHookForTest(std::function<void(int step)> hook);
    sqlite3* GetFileHandleForTest() const { return m_fileDb ? m_fileDb->m_db : nullptr; }

private:
    struct TickAnswers;
    bool ConnectToMySQL(int reinit);
    int ExecuteMySQLQuery(const char* sql, int retry);
    int ExecuteSQLite(qxSQLite& db, const char* sql);
    // A statement of every tick on the file, prepared once. 1 or 0 (logged).
    int RunCached(sqlite3_stmt** slot, const char* sql);
    bool StopRequested();
    bool InsertProfilerTimestamp(int64_t now);
    void StoreOpenTables(MYSQL_RES* result);
    bool StoreTick(TickAnswers& answers, int tick, int64_t now);
    bool RollbackTick();
    // The memory database's work tables emptied (a fresh recording).
    bool ClearWorkTables();
    int InsertStartTime(const char* select);
    int UpdateStartTime(const char* select);
    int IsPerformanceSchemaMode() const { return m_server.realtimemode == 2; }

    qxMysql m_connection;
    std::unique_ptr<qxSQLiteDB> m_fileDb;
    qxSQLite m_fileConn;
    qxSQLite m_memConn;
    ConnectionDetails m_server;
    qxString m_sessionId;
    qxString m_sessionName;
    qxString m_serverName;
    int m_isNewSession = 0;
    int m_isContinueSession = 0;
    qxString m_filePath;
    // Cached statements on the file.
    sqlite3_stmt* m_insertSchema = nullptr;
    sqlite3_stmt* m_insertTable = nullptr;
    sqlite3_stmt* m_insertTableSnapshot = nullptr;
    sqlite3_stmt* m_insertTimestamp = nullptr;
    sqlite3_stmt* m_selectSchemaId = nullptr;
    sqlite3_stmt* m_selectTableId = nullptr;
    sqlite3_stmt* m_selectTimestampId = nullptr;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_end = nullptr;
    std::unique_ptr<PopulateMySQL> m_collector;
    std::unique_ptr<InnoDBTransactionsSniffer> m_trxSniffer;
    std::unique_ptr<PerformanceSchemaSniffer> m_digestSniffer;  // performance_schema mode only
    int32_t m_timestampId = 0;
    int m_lockInfo = 1;
    RealTimeSessionRegistry* m_registry = nullptr;
    RealTimeSessionRef m_session;  // kept alive while the profiler uses its events and database
    int m_reachable = 1;
    int m_connected = 0;
    int64_t m_utcOffset = 0;
};
