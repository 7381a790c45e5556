// Sniffer: the base of the query sniffers (process list, MySQL Proxy, performance_schema) that a
// server's sniffer thread runs on its interval, and of the profiler's process-list reader.
//
// It owns the sniffer's MySQL session, the connection `db` to the server's sniffer.data with its
// cached statements, the in-memory `current_queries` table, the row filters compiled from the
// server's settings, and the store operations every derived round calls:
//
//   sniffer.data: query_master (one row per exact text, or digest), query_snapshot (one row per
//   observation), replaced_query_details and replaced_query_master (each statement's identity
//   and the per-identity aggregates over the last 10000 observations), long_query_log and
//   schema_version; WAL journal, 300000 ms busy time-out.
//
// A round: BeginRound, rows stored through the cached writers, EndRound (one transaction per
// round; END also after a failed row, so the rows stored before it stay). `db` stays open from
// round to round with its statements prepared and is closed when the sniffer ends or after a
// round whose END failed. No transaction is held between rounds.
//
// Every captured text passes RedactSecrets before it is stored or compared.
//
// Operations answer 1 or 0 and log failures with the source "sniffer", code -1 and the server's
// name. A Sniffer is used by one thread; CutBlockingCalls is the one call for other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "collect/socketcutter.h"
#include "src/qxmysql.h"
#include "src/qxpcre.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxEvent;
class qxSQLite;
class qxSQLiteDB;

// One result row of a sniffing round, filled by the derived round and handed to the store.
struct SniffedQuery {
    // Indexes of values.
    enum {
        kPkeyId = 0, kId, kThreadId, kQueryTime, kTimeDelta, kUser, kHost, kUptime, kState, kDb, kCount,
        kErrCount, kWarningCount, kMaxTime, kAvgTime, kMinTime, kLockTime, kRowsSent, kRowsAffected,
        kRowsExamined, kFirstSeen, kTempDiskTables, kTempMemTables, kSelectFullJoin, kSelectFullRangeJoin,
        kSelectRange, kSelectRangeCheck, kSelectScan, kSortMergePasses, kSortRange, kSortRows, kSortScan,
        kNoIndexUsed, kNoGoodIndexUsed, kValueCount
    };

    qxString query;          // statement text (redacted), or the digest text
    qxString command;        // process-list Command
    int number = -1;
    qxString digest;         // performance_schema digest; empty for the other sniffers
    qxString examplequery;   // performance_schema example statement (redacted)
    qxString replacedquery;  // fingerprint, set with the identity
    int isexplain = 0;
    int64_t crc = 0;         // identity, 0 to 4294967295
    qxString values[kValueCount];  // decimal texts and names, bound as text
};

class Sniffer {
public:
    // Kinds (CreateConfigTables).
    enum { kModeProxy = 0, kModeProcessList = 1, kModePerformanceSchema = 2 };
    // GetId's answer for a text that query_master does not hold.
    enum { kIdNotFound = -1 };
    // Operations of HandleTransaction.
    enum { kBegin = 0, kEnd = 1, kRollback = 2 };
    // The window of the identity tables: the last this many observations.
    static const int kWindowRows = 10000;
    // Rounds × interval (seconds) above which the purge runs.
    static const int kPurgeSeconds = 3600;
    // The profiler's InnoDB transaction statement over performance_schema data locks.
    static const char kProfilerDataLocksStatement[];
    // The process list as MariaDB's information_schema gives it, with TIME_MS and QUERY_ID, under
    // the column names of "SHOW FULL PROCESSLIST" (sniffer rounds and profiler ticks).
    static const char kMariaDbProcessListStatement[];

    virtual ~Sniffer();

    // One round; 1 when it completed.
    virtual int Sniff() = 0;
    virtual int CreateNotifyTable() = 0;
    virtual int CreateLastQueryInfoTable() = 0;
    virtual int PopulateLastQueryInfoTable() = 0;
    // Purge step of the performance_schema sniffer, on the purge connection.
    virtual int DeleteFromLastQueryInfoTable(qxSQLite* db) = 0;
    // Purge step run before the purge deletes the rows at or before cutoff, on the purge
    // connection inside its transaction; 0 stops the purge. The performance_schema sniffer keeps
    // the previous totals of the series it cuts.
    virtual int KeepSeriesBeforePurge(qxSQLite* db, int64_t cutoff) { return 1; }

    // Start of the sniffer: sniffer.data created or opened (schema, WAL, the start-up refresh of
    // the identity tables while the overview is available), the row filters compiled, the
    // `current_queries` table opened (process list with the overview), the own MySQL session
    // connected. record must outlive the sniffer. 1.
    int CreateConfigTables(const ConnectionDetails& record, int kind, qxEvent* stopEvent);

    // The own MySQL session (sql_mode '', names utf8); 1 connected.
    int ConnectToMySQL(int reconnect);
    // Runs sql on the own session; store 1 requires a result set (it becomes mysql's current
    // result). With retry, a lost connection (2006, 2013, 5001) is reconnected once and the
    // statement run again with the same store flag. A set stop event answers 0 silently.
    int ExecuteAndStoreResult(const char* sql, int retry, int store);
    qxMysql& GetMysql() { return m_mysql; }

    // Row filters on the current row of the own session's result.
    int AcceptProcessListRow();
    int AcceptProfilerRow();
    // 1 when the statement passes sniffer_query (prefix of the fingerprint, else the pattern).
    int MatchQueryFilter(const char* statement);

    // The round transaction on `db` (opened when closed). BeginRound 1 or 0; EndRound ends it
    // and answers 0 when END failed or SQLite had already rolled it back (then `db` is closed).
    int BeginRound();
    int EndRound();
    // `db` open on sniffer.data (kept open between rounds); CloseDb finalizes and closes it.
    int OpenRoundDb();
    void CloseDb();
    // The start's connection made the rounds' one (0: it could not be, the caller closes it).
    int KeepStartDbForRounds();
    // Between rounds: the pages the kept connection holds go back to the allocator (the next
    // round reads what it needs again), so a store that grows over the day holds no page cache
    // between rounds.
    void ReleaseRoundMemory();
    // Bytes of page cache the kept connection holds (0 when closed).
    int KeptCacheBytesForTest() const;

    // Store of sniffer.data (see the file comment).
    int OpenDb(const char* path, qxSQLite* db);
    int ExecuteSQLiteQuery(const char* sql, qxSQLite* db);
    int ExecuteStatement(const char* sql);
    int HandleTransaction(int op, qxSQLite* db);
    int CreateTables();
    int WriteSchemaVersion();
    int IsTableEmpty(const char* table);
    int InsertToMaster(SniffedQuery& q, int* inserted);
    // 1 with id set; kIdNotFound (id unchanged) when no row holds the text; 0 on failure.
    int GetId(qxString& id, SniffedQuery& q, const qxString* digest);
    int InsertToReplacedQueryMaster(SniffedQuery& q);
    int64_t GetCRC(const qxString& id);
    int InsertIntoSnapshot(SniffedQuery& q, int isNewQuery);
    int UpdateSnapshot(SniffedQuery& q);
    int InsertIntoCurrentQueriesTempTable(SniffedQuery& q, int isNew);
    int UpdateCurrentQueriesTempTable(SniffedQuery& q);
    int HandleOverviewQueries(SniffedQuery& q, int isNew);
    int HandleInsertOverviewQueries(SniffedQuery& q);
    int HandleUpdateOverviewQueries(SniffedQuery& q, int withCount);
    // One observation of a statement: its query_master row, its id and its query_snapshot row.
    // A text query_master cannot give an id for stores nothing and answers 1.
    int StoreObservation(SniffedQuery& q);
    int FetchPkeyId(qxSQLite* db);
    int InsertReplacedQueries(int P);
    // The aggregate refresh in a transaction of its own (db null: `db`).
    int FetchAggregateQueries(int P, qxSQLite* db);
    // The same inside the caller's open transaction.
    int RefreshAggregates(int P, qxSQLite* db);
    int HasReplacedQueryCounts();
    int DeleteFromReplacedQueryTables(int P, qxSQLite* db);
    // Finalizes the cached statements on `db` (the current_queries ones stay) and forgets the
    // master ids found on it.
    virtual void FinalizeStatements();
    // The query_master id of a statement and digest (InsertToMaster, then GetId), isNew 1 when
    // this call inserted the row; 1 or 0 as those. A pair found before on the round connection
    // is neither inserted nor looked up again while no other connection has changed the file
    // (its data version, read once per round) and the connection stays open (the purge, a
    // failed round and a stop close it).
    int MasterIdOf(SniffedQuery& q, qxString& id, int* isNew);
    // Whether the last MasterIdOf's statement is known to have its example stored (MarkExampleStored
    // since the connection's ids were read); 0 for an id not kept in the table.
    int LastMasterHasExample() const { return m_lastMaster && m_lastMaster->exampleStored; }
    void MarkExampleStored() {
        if (m_lastMaster) m_lastMaster->exampleStored = true;
    }
    // Whether MasterIdOf would find q's statement and digest among the kept ids with its example
    // stored (MarkExampleStored); q's texts are redacted in place, as MasterIdOf does. It reads
    // nothing: the answer is as good as the caller's last MasterIdsValid (one check may serve
    // a walk over many statements).
    int KnownWithExample(SniffedQuery& q) const;
    // Every field back to its empty state.
    static void ClearSniffedQuery(SniffedQuery& q);
    // A sniffed figure's text as a number, as strtod reads it.
    static double ToNumber(const qxString& value);
    // value written as "%lf" writes it (six decimals), without printf's machinery.
    static void SetFixed6(qxString& out, double value);

    // Purge gate and purge (after a completed round).
    int CleanSnifferDatabase();
    int DeleteAllData(qxSQLite* db);
    int DeleteFromSnapshot(int64_t now, qxSQLite* db);
    int DeleteFromMaster(qxSQLite* db);
    int DeleteFromSnifferCache(int64_t now, qxSQLite* db);
    int PurgeLongQueryLog(qxSQLite* db);
    // 1 when roundCount rounds at interval (seconds; minutes for kind 2) reach the purge.
    static int IsPurgeDue(int interval, int kind, int roundCount);

    // 1 when the query proxy answers "VERSION" with the script version this sniffer works with.
    int CheckProxyScriptVersion();
    // 1 for "localhost" and the loopback addresses (127.0.0.0/8, ::1).
    static int IsLoopbackHost(const char* host);
    // A client host without its trailing ":<digits>" (the port).
    static void StripPort(const char* host, qxString& out);

    // Any thread: shuts the own MySQL session's socket down so a blocked call returns.
    void CutBlockingCalls() { m_cutter.Cut(); }

    const char* GetServerName() const;
    int GetKind() const { return m_kind; }
    int GetRoundCount() const { return m_roundCount; }
    void SetOwnConnectionId(int id) { m_ownConnectionId = id; }
    const qxString& GetErrorText() const { return m_errorText; }
    qxSQLite* GetDb() { return m_db; }
    qxSQLite* GetCurrentDb() { return m_currentDb; }

    // Test hooks: the clock of the purge (Unix seconds); an observer of every purge-gate call
    // (server, rounds counted before the call, 1 when the purge ran).
    static void SetClockForTest(int64_t (*clock)());
    // The sniffers' clock (Unix seconds): the host's, or the one a test set.
    static int64_t CurrentTime();
    typedef void (*GateObserver)(const char* server, int roundCount, int purged);
    static void SetGateObserverForTest(GateObserver observer);

protected:
    Sniffer();
    int Stopped() const;
    // Profiler mode: db borrows the session file's connection, currentDb = the session's memory
    // database (not owned), the row filters of details compiled.
    void BindToSession(const qxSQLiteDB& sessionDb, qxSQLite* memoryDb, const ConnectionDetails* details,
                       int profilerKind);
    int IsPerformanceSchemaMode() const;
    int OverviewAvailable() const { return m_overviewAvailable; }
    // Prepares a cached statement once.
    int PrepareCached(sqlite3_stmt** slot, const char* sql, const char* failureFormat);
    // Runs a cached statement that returns no rows (BEGIN and END of the round) on db (null:
    // `db`).
    int RunCached(sqlite3_stmt** slot, const char* sql, const char* failureText, qxSQLite* db = nullptr);
    int RefreshReplacedTables();
    void CompileFilters();
    // Compiles a comma-separated list of wildcard items (only "*" is special; anchored at both
    // ends, at the end only when the item starts with "*") into out.
    void CompileGlobList(const qxString& list, std::vector<std::unique_ptr<qxRegex>>& out);
    int MatchGlobs(const std::vector<std::unique_ptr<qxRegex>>& globs, const char* value, int* limitHit);
    void NoteLimitHit();
    void RefreshSocket();

    const ConnectionDetails* m_details = nullptr;
    qxSQLite* m_db = nullptr;
    qxSQLite* m_currentDb = nullptr;
    qxMysql m_mysql;
    qxMysqlParams m_params;
    qxString m_errorText;
    qxString m_serverName;
    qxString m_dbPath;

    // Cached statements on `db`.
    sqlite3_stmt* m_insertMaster = nullptr;
    sqlite3_stmt* m_insertSnapshot = nullptr;
    sqlite3_stmt* m_updateSnapshot = nullptr;
    sqlite3_stmt* m_getId = nullptr;
    sqlite3_stmt* m_insertDetails = nullptr;
    sqlite3_stmt* m_insertOverview = nullptr;
    sqlite3_stmt* m_updateOverviewCount = nullptr;
    sqlite3_stmt* m_updateOverviewTime = nullptr;
    sqlite3_stmt* m_overviewExists = nullptr;
    sqlite3_stmt* m_getCrc = nullptr;
    sqlite3_stmt* m_beginRound = nullptr;
    sqlite3_stmt* m_endRound = nullptr;
    sqlite3_stmt* m_dataVersion = nullptr;
    // MasterIdOf's ids: by a hash of the statement and digest, with a second hash checked; at
    // most kMaxMasterIds pairs (those found first since the connection opened).
    struct MasterId {
        uint64_t check;
        int64_t id;
        bool exampleStored = false;
    };
    static const size_t kMaxMasterIds = 1024;
    std::unordered_map<uint64_t, MasterId> m_masterIds;
    MasterId* m_lastMaster = nullptr;
    sqlite3* m_masterIdsDb = nullptr;
    int64_t m_masterIdsVersion = -1;
    uint64_t m_roundSerial = 0;
    uint64_t m_masterIdsRound = 0;
    int MasterIdsValid();
    // Cached statements on `currentDb`.
    sqlite3_stmt* m_insertCurrent = nullptr;
    sqlite3_stmt* m_updateCurrent = nullptr;

    int m_roundCount = 0;
    int m_ownConnectionId = 0;
    int m_kind = kModeProcessList;
    int m_profilerMode = 0;
    int m_profilerKind = 0;
    qxEvent* m_stopEvent = nullptr;
    int m_isVersion563OrLater = 0;
    int m_maxQueryLength = 10000;
    int m_overviewAvailable = 0;
    int m_inRound = 0;
    int m_connected = 0;  // the own session's last connect succeeded

    // Filters compiled from the settings.
    std::vector<std::unique_ptr<qxRegex>> m_hostGlobs;
    std::vector<std::unique_ptr<qxRegex>> m_userGlobs;
    qxString m_queryFilter;  // trimmed
    qxRegex m_queryPattern;
    int m_limitLogged = 0;

    SocketCutter m_cutter;
    int m_socket = -1;
};

