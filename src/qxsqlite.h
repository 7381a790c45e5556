// qxSQLite: the one layer through which every data file is opened, read and written.
//
// One object holds one connection (its own or one borrowed from a qxSQLiteDB record), its
// current statement, the last SQLite result code and, in the inherited string, the last error
// text. Failures of open, prepare, step and exec are written to the object's logger (none when
// it has no logger) with the source "src\qxsqlite" and the message "[DB: <path>] <SQLite's text>".
//
// Statement arguments: every statement operation takes a pointer to a statement handle; a null
// pointer means the object's own statement, so one object can drive several statements.
//
// Threads: connections are opened in SQLite's serialized mode, so a connection may be shared.
// A qxSQLite object itself is used by one thread at a time; Interrupt is the one call meant for
// another thread. Error texts, change counts and row ids are read under the connection's own
// mutex together with the step that caused them. A writer that opens a transaction on a lent
// connection holds the record's write lock for the whole transaction, or uses a connection of
// its own: otherwise another thread's statements would run inside its transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "src/qxstring.h"
#include "src/qxthread.h"

class qxLogger;

// A long-lived connection that many short-lived qxSQLite objects borrow. Owners keep
// m_ownsConnection at 0 while lending so that borrowers never close it; the destructor closes
// the connection whatever the flag.
class qxSQLiteDB {
public:
    qxSQLiteDB() = default;
    ~qxSQLiteDB();
    qxSQLiteDB(const qxSQLiteDB&) = delete;
    qxSQLiteDB& operator=(const qxSQLiteDB&) = delete;

    sqlite3* m_db = nullptr;
    qxLogger* m_logger = nullptr;
    qxLogger* m_profileLogger = nullptr;
    int m_ownsConnection = 1;
    qxString m_path;
    // Held by a writer for the whole of a transaction on this shared connection.
    qxMutex m_writeLock;
};

// Opens a long-lived connection into record (closing one it already holds): temp_store MEMORY,
// busy time-out 300000 ms, then path, loggers and owns flag are stored. On failure the logger
// (when given) gets a line with SQLite's message alone and the record is left without a
// connection. With createIfMissing 0 a missing file fails the open instead of being created.
// 1 or 0.
int OpenSQLiteDB(const char* path, qxSQLiteDB& record, qxLogger* logger, int ownsConnection,
                 qxLogger* profileLogger, const char* serverName, int createIfMissing = 1);

// The "file:" URI of a path, for an open with URI names or an ATTACH on such a connection:
// every byte outside the unreserved characters and "/" percent-encoded; query (e.g.
// "mode=ro"), when given, after a "?".
std::string SQLiteFileUri(const char* path, const char* query);

// Opens path through its "file:" URI into record (closing one it already holds): serialized,
// URI names recognised on the connection (so that its ATTACH statements may ask for read-only
// files), busy time-out 300000 ms, temp_store MEMORY. readOnly 1: read only ("mode=ro"), never
// created; 0: read-write, created when missing. The record keeps path and logger and lends the
// connection (owns 0). 1, or 0 with SQLite's message logged and no connection.
int OpenSQLiteDBUri(const char* path, qxSQLiteDB& record, qxLogger* logger, int readOnly);

class qxSQLite : public qxString {
public:
    typedef void (*ScalarFunction)(sqlite3_context* context, int argc, sqlite3_value** argv);
    typedef int (*BusyHandler)(void* self, int count);

    qxSQLite();
    qxSQLite(qxLogger* logger, qxLogger* profileLogger, const char* serverName);
    qxSQLite(const char* path, const char* query, qxLogger* logger, qxLogger* profileLogger,
             const char* serverName);
    qxSQLite(const char* path, const char* query);
    // Borrows the record's connection, loggers, owns flag and path; no statement.
    qxSQLite(const qxSQLiteDB& record, const char* serverName);
    // Finalizes the own statement; closes the connection when the object owns it.
    ~qxSQLite() override;

    using qxString::GetText;  // the last error text

    // Borrows the record's connection on an existing object. The own statement is finalized and
    // a connection the object owned is closed first; a null server name keeps the current one.
    void UseConnection(const qxSQLiteDB& record, const char* serverName);
    // As the five-argument constructor on an existing object; whatever the object held before
    // is released first (own statement finalized, owned connection closed). Owns 1.
    void Init(const char* path, const char* query, qxLogger* logger, qxLogger* profileLogger,
              const char* serverName);
    void SetLoggers(qxLogger* logger, qxLogger* profileLogger);
    void SetServerName(const char* serverName);  // null leaves it
    const char* GetServerName() const;           // null when empty
    const char* GetDBPath() const;               // "" when unset
    void SetOwnsConnection(int owns) { m_ownsConnection = owns; }
    int GetOwnsConnection() const { return m_ownsConnection; }
    sqlite3* GetHandle() const { return m_db; }
    sqlite3_stmt* GetStatement() const { return m_stmt; }

    // Finalizes the own statement and closes the connection whatever the owns flag; clears both
    // handles and empties path, query and server name. Returns the result of sqlite3_close:
    // SQLITE_OK when no statement of the connection was left. When one was left (SQLITE_BUSY,
    // logged), the connection is handed to sqlite3_close_v2, which ends it with its last
    // statement.
    int Close();

    // Opens path read-write (created when missing), stores it, sets the busy time-out when
    // setBusyTimeout is 1 and runs "PRAGMA temp_store = MEMORY". Whatever the object held
    // before is released first; the object owns the new connection. 1 or 0 (logged); on failure
    // the handle SQLite returned is closed at once and the object has no connection.
    int Open(const char* path, int setBusyTimeout, int timeoutMs);
    // Open on the stored path (busy time-out 300000 ms when setBusyTimeout is 1), then Prepare
    // of the stored query into *stmt or the own statement. 1 when both succeed.
    int OpenAndPrepare(sqlite3_stmt** stmt, int setBusyTimeout);

    // Stores sql as the query and prepares it (sqlite3_prepare_v2); a statement already in the
    // target slot is finalized first. 1 on SQLITE_OK, else 0 (logged).
    int Prepare(sqlite3_stmt** stmt, const char* sql);
    int Prepare(sqlite3_stmt** stmt, const qxString& sql);
    // One sqlite3_step: 1 for a row (last result 100) and for the end (101), 0 otherwise with
    // the specific code as the last result, logged when logErrors is 1.
    int Step(sqlite3_stmt** stmt, int logErrors);
    int GetLastResult() const { return m_lastResult; }
    int Reset(sqlite3_stmt** stmt = nullptr);
    // sqlite3_finalize when the handle is not null; the handle is null afterwards.
    int Finalize(sqlite3_stmt** stmt = nullptr);
    int ClearBindings(sqlite3_stmt** stmt = nullptr);

    // Binding by 1-based index; texts and blobs are copied by SQLite. Each returns SQLite's code.
    int BindText(sqlite3_stmt** stmt, int index, const qxString& text);  // the stored length
    int BindText(sqlite3_stmt** stmt, int index, const char* text);      // null binds NULL
    int BindText(sqlite3_stmt** stmt, int index, const char* text, int length);
    int BindInt(sqlite3_stmt** stmt, int index, int value);
    int BindInt64(sqlite3_stmt** stmt, int index, int64_t value);
    int BindDouble(sqlite3_stmt** stmt, int index, double value);
    int BindBlob(sqlite3_stmt** stmt, int index, const void* bytes, int count);
    int BindNull(sqlite3_stmt** stmt, int index);

    // Column values by 0-based index or by name (first result column with exactly that name).
    // An unknown name or index reads as null text, null blob and 0 numbers, with no error line.
    const char* GetText(sqlite3_stmt** stmt, int column);
    const char* GetText(sqlite3_stmt** stmt, const char* name);
    int GetInt(sqlite3_stmt** stmt, int column);
    int GetInt(sqlite3_stmt** stmt, const char* name);
    int64_t GetInt64(sqlite3_stmt** stmt, int column);
    int64_t GetInt64(sqlite3_stmt** stmt, const char* name);
    double GetDouble(sqlite3_stmt** stmt, int column);
    double GetDouble(sqlite3_stmt** stmt, const char* name);
    const void* GetBlob(sqlite3_stmt** stmt, int column);
    const void* GetBlob(sqlite3_stmt** stmt, const char* name);
    int GetBytes(sqlite3_stmt** stmt, int column);
    int GetColumnIndex(sqlite3_stmt** stmt, const char* name);  // -1 when absent
    int GetColumnCount(sqlite3_stmt** stmt = nullptr);
    const char* GetColumnName(sqlite3_stmt** stmt, int column);

    // A statement of fixed text that a caller runs round after round on a connection it keeps
    // (a cycle's BEGIN and END, a count): prepared on first use and kept with this object until
    // its connection is let go (Close, Open, Init, UseConnection of another connection, the
    // destructor), so a round parses nothing. The text is the key (sql: a literal or another
    // text that outlives the object). The slot works with Step, Reset and the readers; the
    // caller resets it after use, so no lock or read snapshot outlives the use. Null when it does
    // not prepare (logged as Prepare is) and on a lent connection (owns 0), whose owner may close
    // it while this object lives.
    sqlite3_stmt** Kept(const char* sql);
    // Kept, one Step and a reset: for statements without rows (on a lent connection the
    // statement is prepared for the one run). 1 or 0 as Step, with the last result and the error
    // text of the step (logged when logErrors is 1).
    int RunKept(const char* sql, int logErrors);

    // sqlite3_exec without callback. On failure logs, puts SQLite's own message into error and
    // returns 0; error is left alone on success.
    int Exec(const char* sql, qxString& error);
    int Exec(const qxString& sql, qxString& error);

    // "[DB: <path>] <sqlite3_errmsg>" of the connection now, kept in the object's own string.
    // After a failed Open, Prepare, Step or Exec the own string already holds the text of that
    // failure (GetText), taken together with it.
    const char* GetErrorText();
    // Of the last statement this object completed (Step reaching the end, Exec), else of the
    // connection now.
    int64_t GetLastInsertRowId();
    int GetChanges();
    void Interrupt();
    // Gives the connection's unused page-cache memory back (sqlite3_db_release_memory); the
    // pages are read again from the file when needed.
    int ReleaseMemory();
    // For a connection kept open between rounds, which never deletes the WAL on a last close:
    // its commits checkpoint automatically once the WAL holds 256 pages (1 MiB of 4 KiB pages,
    // against SQLite's 1,000), and after a checkpoint the next write cuts the WAL back to
    // 1.5 MiB. A kept WAL thus stays near 1 MiB: a store written every round keeps about a
    // megabyte beside it, not four. The limit is above the checkpoint's usual size (256 pages
    // and the commit that passed them), so in the usual cycle the restarted WAL is written over
    // in place: a WAL cut shorter grows again in every cycle, and each commit that grows it
    // makes the kernel zero new pages and its sync write the file's size as well. A WAL a long
    // reader or a large first round let grow past the limit is still cut back. A checkpoint
    // costs three syncs (the WAL before the copy, the file after it, the restarted WAL's
    // header), so the smaller bound is paid for with a checkpoint every 256 pages a store
    // writes; every commit stays synced as before.
    static const char kKeptWalLimitSql[];
    static constexpr int kKeptWalCheckpointPages = 256;
    static constexpr long long kKeptWalLimitBytes = 1572864;
    // The connection's close leaves the WAL as it is (no checkpoint, the file stays): every
    // commit in it is already durable, and the next connection that opens the file reads it and
    // checkpoints in its turn. For closes that must be quick (a thread being stopped).
    int KeepWalOnClose();
    int CreateFunction(const char* name, int argCount, ScalarFunction function);
    // The handler receives this object as its context.
    int SetBusyHandler(BusyHandler handler);

    static const char* LibVersion();
    static int IsThreadSafe();
    // Turns SQLite's memory statistics off (they put one process-wide mutex around every
    // allocation of every thread), gives connections their cache pages one at a time (no
    // initial block of page slots kept per connection) and initialises the library. Only the first call configures;
    // a library some caller initialised earlier keeps its statistics. 1 when they are off.
    // Runs once by itself before main in every program that links this file.
    static int ConfigureLibrary();
    // 1 while SQLite's memory statistics are off.
    static int IsMemoryStatusOff();
    // 1 when ConfigureLibrary placed the counting allocator that qxSQLiteHeapBudget needs.
    static int HasHeapBudgets();

private:
    sqlite3_stmt** Slot(sqlite3_stmt** stmt) { return stmt ? stmt : &m_stmt; }
    sqlite3_stmt* Stmt(sqlite3_stmt** stmt) const { return stmt ? *stmt : m_stmt; }
    void Release();
    void FinalizeKept();
    int CloseHandle();
    int OpenStoredPath(int setBusyTimeout, int timeoutMs);
    int PrepareStoredQuery(sqlite3_stmt** stmt);
    void FormatError(sqlite3* db, const char* message);
    void LogError(int line, int code);
    void ResetCounts() { m_haveCounts = 0; }

    qxString m_path;
    qxString m_query;
    int m_lastResult = SQLITE_OK;
    qxString m_serverName;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    // Kept's statements of the connection now held, by their text (each on its own, so a slot
    // handed out stays where it is while later ones are added).
    struct KeptStatement {
        const char* sql;
        sqlite3_stmt* stmt;
    };
    std::vector<std::unique_ptr<KeptStatement>> m_kept;
    qxLogger* m_logger = nullptr;
    qxLogger* m_profileLogger = nullptr;
    int m_ownsConnection = 1;
    // Change count and row id taken with the last completed statement.
    int m_haveCounts = 0;
    int m_changes = 0;
    int64_t m_lastRowId = 0;
};

// A cap on what SQLite allocates for work that a user's SQL drives, net of what it frees: while
// a Scope of the budget lives, every allocation of SQLite on that thread is charged to it, and
// one over the cap fails (the statement ends with SQLITE_NOMEM). The count carries over from one
// scope to the next, so a statement stepped in several scopes is capped as a whole. Other
// threads are untouched; an inner scope stands in for the outer one until it ends. Without the
// counting allocator (qxSQLite::HasHeapBudgets 0) nothing is capped.
class qxSQLiteHeapBudget {
public:
    explicit qxSQLiteHeapBudget(int64_t limitBytes) : m_limit(limitBytes) {}
    qxSQLiteHeapBudget(const qxSQLiteHeapBudget&) = delete;
    qxSQLiteHeapBudget& operator=(const qxSQLiteHeapBudget&) = delete;
    // 1 once an allocation was refused.
    int Exceeded() const { return m_exceeded; }
    int64_t Limit() const { return m_limit; }
    // Back to nothing charged, for the next statement.
    void Reset() { m_used = 0, m_exceeded = 0; }

    class Scope {
    public:
        explicit Scope(qxSQLiteHeapBudget& budget);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        qxSQLiteHeapBudget* m_outer;
    };

    // The allocator's side (qxsqlite.cpp).
    int64_t m_limit;
    int64_t m_used = 0;
    int m_exceeded = 0;
};
