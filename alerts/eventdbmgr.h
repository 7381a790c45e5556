// EventDBMgr: the events store of a monitored server (events.data). UpdateEventTable turns
// one evaluation's alert records into opened, counted, held, stabilised and closed events in
// one transaction. The events retention is still a stand-in: it keeps its gate (the counts
// below) and records its call, but deletes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ConnectionDetails;
struct CounterAlertInfo;
class qxEvent;
class qxSQLite;
struct sqlite3_stmt;

// One queued statement of an events update: its SQL text and its bound values in order.
struct EventStatement {
    struct Param {
        int isText = 0;
        int64_t number = 0;
        std::string text;
    };
    std::string sql;
    std::vector<Param> params;
    int rows = 0;  // rows gathered so far by a multi-row statement
};

class EventDBMgr {
public:
    // Rows of one multi-row INSERT statement at most.
    static constexpr int kRowsPerStatement = 500;

    // Applies one evaluation result to the server's events.data (opened here, closed before
    // returning) in one transaction. connected is the server's connected state to use when the
    // connection record (group 1, counter 1) is not among the records; stop, when given, is the
    // notifier's stop event, tested during the pass and by the busy handler. true when the
    // changes (if any) were written; false when there were no records, a stop was noticed, the
    // file could not be opened, a lookup failed or writing failed (then nothing is written).
    static bool UpdateEventTable(const ConnectionDetails& server, const CounterAlertInfo* records, int count,
                                 int connected = 1, qxEvent* stop = nullptr);
    // Runs the queued statements in order in one transaction; true when the queue is empty or
    // every statement and the commit succeeded (otherwise rolled back).
    static bool ExecuteUpdateEventQueries(qxSQLite& db, const ConnectionDetails& server,
                                          const std::vector<EventStatement>& queue);
    // Prepares and steps one statement without parameters (BEGIN/END/ROLLBACK). The step's
    // failure is logged only without a server or when stop is set.
    static bool HandleTransaction(qxSQLite& db, const char* sql, const ConnectionDetails* server,
                                  qxEvent* stop = nullptr);
    // Prepares and steps one statement, leaving it open in *stmt on success for the caller to
    // read and finalise; a failed step finalises it.
    static bool vExecuteSQLiteQuery(qxSQLite& db, const char* sql, sqlite3_stmt** stmt);
    // The busy handler of the events connections: user is the notifier's stop event (or null).
    // Gives up (0) when that event or the calling thread's stop event is set, else sleeps 10 ms
    // and retries while attempts is below 18000.
    static int BusyHandler(void* user, int attempts);

    // Events retention behind the gate of the sample purge: nothing when purging_limit is below
    // 1; otherwise one more cycle is counted in *cycles, and the retention is due only when
    // capture_interval times *collections is above 86400 and at least purging_limit, and
    // capture_interval times *cycles is at least 3600; then *cycles becomes 1 and, once the
    // retention is done, *collections 0. 1 when nothing was due or the retention succeeded.
    static int CleanEventDatabase(const ConnectionDetails& server, int* collections, int* cycles);

    // The alert state of a counter (GID, CID) in the server's events database. Answers 1 until
    // the events are kept.
    static int GetCounterAlertState(qxSQLite& events, const char* gid, const char* cid);

    // The calls made so far, one text each: "CleanEventDatabase(db1,0)" (1 when it was due).
    static std::vector<std::string> GetCallsForTest();
    static void ClearCallsForTest();
};
