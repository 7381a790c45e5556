// ProcessListMgr: the web object of the live process-list page (route row "ProcessListMgr").
//
// For one monitored server it reads "SHOW FULL PROCESSLIST" over a connection of its own into a
// private in-memory table "processlist", runs the user's saved select over that table and
// answers the rows as JSON ([{header}, {row}, ...], every value a string) with the buttons each
// row allows; it validates, saves and returns that select, explains a statement, kills a
// thread, changes the page's refresh interval (the server's query_capture_interval) and answers
// the page's display settings. Every request has its own handler and its own memory database.
//
// Rights: every action needs the Process list page right ("Permission denied" otherwise) and a
// server the user may see (a hidden server is answered as an unknown one); validating and saving
// the select and the refresh interval need the server-edit right, killing the kill right.
//
// The saved select is the user's SQL: it runs as one read-only statement whose authorizer lets
// it read the processlist table and nothing else (no ATTACH, no PRAGMA, no write), with no
// database to attach, for at most 2 s and at most 10,000 answered rows, with texts of at most
// 1 MB and at most 64 MB of SQLite's memory. Every value of the reply is HTML-escaped, whatever
// its column is called, and a select with two columns of one name is refused (saving checks the
// select as validating does).
//
// EXPLAIN takes a thread id: the plan is the one that thread executes now, asked of the server by
// the id (SHOW EXPLAIN FOR / EXPLAIN FOR CONNECTION); the statement is read again on the server
// only for the filter in front, and neither it nor a statement text of the request is ever sent.
//
// Info: secrets of password clauses are always hidden; users without the show-literals right see
// the normalised statement ("?" for literals). The buttons are decided on the server's own text.
#pragma once

#include <cstdint>

#include "registry/connectiondetails.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class qxHttpRequest;
class qxMysql;

class ProcessListMgr : public ObjectBase {
public:
    enum { kProcessListTab = 8 };
    enum { kMaxSelectRows = 10000, kSelectTimeLimitMs = 2000 };
    // What the user's select may use: the longest text or blob it makes (SQLITE_LIMIT_LENGTH),
    // the memory SQLite may take for it, and the largest reply its rows make. Statements are
    // stored in the table cut to kMaxStoredInfoBytes so that every row stays readable.
    enum {
        kMaxValueBytes = 1 << 20,
        kMaxStoredInfoBytes = 960 << 10,
        kSelectHeapBytes = 64 << 20,
        kMaxReplyBytes = 64 << 20
    };

    ProcessListMgr(qxHttpRequest* request, int passThrough);
    ~ProcessListMgr();

    // Runs the action (any letter case): "GetProcessList", "ValidateSelectQuery",
    // "SaveSelectQuery", "GetSelectQuery", "GetDefaultSelectQuery", "GetProposedSelectQuery",
    // "ExplainQuery", "KillThread", "SetRefreshInterval", "GetProcesslistConfigInfo"; any other
    // answers the empty reply.
    void Dispatch(const qxString& action);

    int GetProcessList();
    int ValidateSelectQuery();
    int SaveSelectQuery();
    int GetSelectQuery();
    int GetDefaultSelectQuery();
    int GetProposedSelectQuery();
    int ExplainQuery();
    int KillThread();
    int SetRefreshInterval();
    int GetProcesslistConfigInfo();

    // The select used when none is saved, and the one the page proposes.
    static const char* const kDefaultSelectQuery;
    static const char* const kProposedSelectQuery;

    // The buttons of a row (the Action column): kill only unless the command runs a statement;
    // then kill and show, and explain too for a statement EXPLAIN takes (SELECT, and on 5.6.3 or
    // later INSERT, UPDATE and DELETE; a prepared statement of an older server is never
    // explained). info is the server's text; a leading comment is cut from it (as stored).
    static const char* RowButtons(const char* command, qxString& info, int isVersion563);

    // The user's select prepared on the memory database under the guards above (the time limit
    // and the memory budget count from here): 1 with *stmt, or 0 with SQLite's (or our) error
    // text. A select with two columns of one name (in any letter case) is refused.
    int PrepareUserSelect(const char* sql, sqlite3_stmt** stmt, qxString& error);
    // One step of that select inside its memory budget.
    int StepUserSelect(sqlite3_stmt* stmt);
    // The select prepared and stepped once on a new empty table (what validating and saving
    // check). 1, or 0 with the error text (logged).
    int CheckSelect(const char* sql, qxString& error);

    // The statement thread threadId runs on the connected server, read with "SHOW FULL
    // PROCESSLIST", its database and its account's user name as the server records it (`User`):
    // "" when it may be explained (the row's explain button), else the refusal text (kept in
    // refusal); null when the process list could not be read.
    static const char* ReadThreadStatement(qxMysql& mysql, uint64_t threadId, qxString& statement,
                                           qxString& database, qxString& user, qxString& refusal);

    // Creates the processlist table in a new in-memory database. 1 or 0 (logged).
    int OpenProcessListTempDb();

    // "SHOW FULL PROCESSLIST" on a connected server, its rows kept as the current result. 1, or
    // 0 with the error text.
    int ReadProcessList(qxMysql& mysql, qxString& error);
    // The rows of that result into the table, in one transaction with the insert prepared once.
    // 1, or 0 with the error text.
    int FillProcessListTable(qxMysql& mysql, int isVersion563, qxString& error);
    // The select over the table as the reply's JSON ("[" ... "]") appended to out. 1, or 0 with
    // the error text.
    int AppendSelectAsJSON(qxString& out, qxString& error);

private:
    const char* Param(const char* name);
    // The server of _servername when it exists and the user may see it.
    int ResolveServer();
    int HasRight(int mask);
    void Fail(const char* text);
    void LogFailure(int line, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // Connects to the server with its parameters (read time-out 60 s); Aurora sessions run with
    // autocommit. 1/0.
    int Connect(qxMysql& mysql);
    // The saved select or the default one.
    void SelectText(qxString& out);

    // What the authorizer and the progress handler of the user's select see.
    struct SelectGuard {
        int64_t deadlineMs = 0;  // steady clock
        int sawSelect = 0;
        int denied = 0;
    };
    static int AuthorizeSelect(void* guard, int action, const char* a, const char* b, const char* db,
                               const char* trigger);
    static int CheckSelectTime(void* guard);
    // The text of the select's last failure: SQLite's, or ours when the memory budget ran out.
    void UserSelectError(qxString& error);

    SelectGuard m_guard;
    qxSQLiteHeapBudget m_heap{kSelectHeapBytes};
    ConnectionDetails m_server;
    qxString m_serverName;
    int m_known = 0;
    int m_showLiterals = 0;
    qxSQLite m_db;
};
