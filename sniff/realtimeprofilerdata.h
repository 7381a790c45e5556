// RealtimeProfilerData: the web object (route row "RealtimeProfilerData") through which a page
// reads what a real-time profiler session recorded: the summary views (open tables and
// databases, users, client addresses, thread states, locked tables), the query views (all,
// slow, locked and locking statements, grouped by identity, database and user@host), the lock
// details of one statement, the CSV export of a query view and the EXPLAIN of a recorded
// statement. Every read goes through the session's memory database with the session file
// attached as `db`.
//
// Request values: time ranges are parsed as 64-bit integers and bound (a malformed or one-sided
// range answers an empty body); the sort column must be one of the view's own column names
// (any case; anything else is logged and answers an empty body) and the order "ASC" or "DESC"
// (any case; anything else reads as DESC). `_sessionid` must have been issued to the caller's
// web session (RealTimeProfilerMgr::IssueViewerId).
//
// Rights: the Real-time page right and a server the user may see (a hidden server answers as an
// unknown one) for every action; raw statement texts (`orgquery`) only with the show-literals
// right, else their normalised form.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "registry/connectiondetails.h"
#include "sniff/queryexplain.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class qxCsvWriter;
class qxHttpRequest;
struct sqlite3_stmt;

class RealtimeProfilerData : public ObjectBase {
public:
    enum { kRealtimeTab = 2 };
    // Views of `_type`.
    enum { kQueries = 0, kOpenTables = 1, kOpenDatabases = 2, kUsers = 3, kIPs = 4, kStates = 5, kSlowQueries = 6,
           kLockedQueries = 7, kLockedTables = 8, kLockingQueries = 9 };
    enum { kCsvOutput = 0, kJsonOutput = 2 };

    RealtimeProfilerData(qxHttpRequest* request, int passThrough);
    ~RealtimeProfilerData();

    // Runs the action (any case): "ShowData", "SortingColumn", "GetLockedOrLockingQueryDetails",
    // "ExportAsCSV", "ExplainQuery"; any other leaves the reply empty.
    void Dispatch(const qxString& action);
    // 1 when the action wrote its own complete reply (the CSV file).
    int ReplySent() const { return m_replySent; }

    int ShowData();
    int SortingColumn();
    int GetLockedOrLockingQueryDetails();
    int ExportAsCSV();
    int ExplainQuery();

    // The text of the query view row's statement (empty when there is none). 1 when the lookup
    // ran.
    int GetQueryUsingId(const char* id, const char* db, const char* userHost, qxString& out, const char* tab);
    // The threads the recording saw running the query view row's statements (a process-list
    // recording), the latest first, each with the statement text it ran.
    void RecordedThreadsOfRow(const char* id, const char* db, const char* userHost,
                              std::vector<std::pair<uint64_t, std::string>>& threads);
    // The plan of the row's statement asked of the server by a thread that runs it now (our own
    // process-list read confirms the thread, its statement, database and account, before and
    // after): 1 or 0 with the reply made, -1 when no thread runs it now (or the server shows no
    // plan for it), so the statement is explained as a stored one.
    int ExplainRecordedThread(const std::vector<std::pair<uint64_t, std::string>>& threads, const char* db,
                              const char* account, const QueryExplainOptions& options);

    // One CSV cell of a query view: durations, local dates, counters with K/M/G/T.
    static void FormatCsvValue(const char* column, const char* value, int isNumber, qxString& out);

private:
    const char* Param(const char* name);
    int ResolveServer();
    int PrepareMemoryConnection();
    int AttachSessionFile();
    int IsFileBusy();
    int ReadViewParameters();
    int ViewOfType(const char* type, int unknown);
    int GetDataOfType(int view);
    int ShowQueryView(int view);
    int RefreshIdentities(int view);
    int RegisterNewQueries(sqlite3_stmt** rows);
    int GetAllQueriesDetailsAsJson(int view, int outputMode, qxString* csv, const char* separator,
                                   const char* terminator);
    int BuildQueryViewSql(int view, const char* sortColumn, qxString& out);
    int ResolveSortColumn(int view, qxString& column);
    int WriteQueryRow(sqlite3_stmt** stmt, int view, int outputMode, qxString& out, qxCsvWriter* csv,
                      int& digestFlag, const qxString& example);
    void WriteCsvHeader(sqlite3_stmt** stmt, qxCsvWriter& csv);
    void ResetQueriesStatusFlag(int view);
    void Log(int line, const char* format, const char* sql);
    int ExecuteStatement(sqlite3_stmt** stmt, const char* sql);

    ConnectionDetails m_server;
    RealTimeSessionRegistry* m_sessions = nullptr;
    int m_known = 0;
    qxString m_tableId;
    int m_isNewSession = 0;
    qxString m_sessionName;
    int m_runningMode = 0;
    int m_is563 = 0;
    int m_showLiterals = 0;
    int64_t m_collectionCount = 0;
    // Holds the session record (and its memory database) while the request reads it; declared
    // before m_db so that the statements are finalized first.
    RealTimeSessionRef m_held;
    qxSQLite m_db;
    int m_dbReady = 0;
    // View parameters.
    int m_wholeSession = 1;
    int m_rangeValid = 1;
    int64_t m_startTime = 0;
    int64_t m_endTime = 0;
    int m_retrieveAll = 1;
    qxString m_sortColumn;
    qxString m_sortOrder;
    int64_t m_lastTimestamp = 0;
    int m_replySent = 0;
};
