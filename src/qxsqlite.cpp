/*
 * Wraps SQLite connections and statements, and caps the heap SQLite may use on a thread. A
 * connection is either opened by the qxSQLite object from its stored path or borrowed from a
 * qxSQLiteDB record. Work then runs prepare, bind, step, read columns, reset or finalize; whole
 * SQL texts go through Exec. Because threads may share a connection, result codes, error text and
 * counts are taken under its mutex and kept in the object, whose own string holds the latest
 * formatted error. Allocator hooks are installed while the program loads, before SQLite
 * initialises, and charge whichever budget a Scope has made current on the thread.
 */
#include "src/qxsqlite.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "src/qxlogger.h"

namespace {

const char kSource[] = "src\\qxsqlite";

// Read-write, created when missing, and serialized whatever the library's default: connections
// lent from a qxSQLiteDB are used from several threads.
const int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

// 300000 ms is five minutes of retrying on a locked database before SQLite gives up with
// SQLITE_BUSY.
const int kDefaultBusyTimeoutMs = 300000;

// The connection's own (recursive) mutex: a statement's result and the error text, change
// count or row id it leaves behind are read while no other thread can run a statement.
class DbLock {
public:
    // A null connection gives a null mutex, so the error paths can take the lock even when the
    // open produced no handle.
    explicit DbLock(sqlite3* db) : m_mutex(db ? sqlite3_db_mutex(db) : nullptr)
    {
        sqlite3_mutex_enter(m_mutex);  // a null mutex (not serialized) is a no-op
    }
    ~DbLock() { Leave(); }
    // Ends the lock early, so that a log call does not run while other threads wait for the
    // connection. Clearing the pointer turns the destructor's second leave into a no-op.
    void Leave()
    {
        sqlite3_mutex_leave(m_mutex);
        m_mutex = nullptr;
    }
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;

private:
    sqlite3_mutex* m_mutex;
};

// Turns an empty text into null, so the logger receives no server name instead of a blank one.
const char* NonEmpty(const char* text)
{
    return text && *text ? text : nullptr;
}

}  // namespace

// Percent-encodes the path so that '?', '#' and '%' in a file name are not read as URI syntax.
// With the query "mode=ro", the path "a b?.db" becomes "file:a%20b%3F.db?mode=ro". The query is
// appended as it is, so its values must already be encoded.
std::string SQLiteFileUri(const char* path, const char* query)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // The bytes are read as unsigned so that those above 127 give table indexes of 0 to 15. Byte
    // 0xC3 gives 12 and 3, hence "%C3".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path ? path : ""); *p; ++p) {
        unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    if (query && *query) {
        uri += '?';
        uri += query;
    }
    return uri;
}

// Opens the record through a file URI. With readOnly set, a missing file is an error, not a new
// database. On failure 0 is returned with a null handle, while the record's path and loggers keep
// their earlier values.
int OpenSQLiteDBUri(const char* path, qxSQLiteDB& record, qxLogger* logger, int readOnly)
{
    if (record.m_db) {
        sqlite3_close_v2(record.m_db);
        record.m_db = nullptr;
    }
    const std::string uri = SQLiteFileUri(path, readOnly ? "mode=ro" : nullptr);
    const int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI |
                      (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    int rc = sqlite3_open_v2(uri.c_str(), &record.m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (logger) {
            qxString message;
            {
                // The error text belongs to the connection, so it is copied into message before
                // the handle is closed below. A null handle means SQLite could not even allocate
                // the connection, and then just the code can be described.
                DbLock lock(record.m_db);
                message.Sprintf("[DB: %s] %s", path ? path : "",
                                record.m_db ? sqlite3_errmsg(record.m_db) : sqlite3_errstr(rc));
            }
            logger->Log(kSource, __LINE__, rc, message.GetText(), nullptr);
        }
        // SQLite hands back a handle even from most failed opens, and it has to be closed to free
        // it. Closing null does nothing.
        sqlite3_close(record.m_db);
        record.m_db = nullptr;
        return 0;
    }
    sqlite3_busy_timeout(record.m_db, kDefaultBusyTimeoutMs);
    sqlite3_exec(record.m_db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    record.m_path.SetAs(path ? path : "");
    record.m_logger = logger;
    record.m_profileLogger = nullptr;
    // With 0, objects that borrow this connection leave it open in Release; the record's
    // destructor closes it.
    record.m_ownsConnection = 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// qxSQLiteDB

qxSQLiteDB::~qxSQLiteDB()
{
    // close_v2: a statement a borrower still holds ends the connection when it is finalized.
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// Reopens the record on a plain path. An earlier handle is closed first, with close_v2, so that
// statements still held by borrowers stay valid until they are finalized. Returns 1, or 0 with a
// null handle.
int OpenSQLiteDB(const char* path, qxSQLiteDB& record, qxLogger* logger, int ownsConnection,
                 qxLogger* profileLogger, const char* serverName, int createIfMissing)
{
    if (record.m_db) {
        sqlite3_close_v2(record.m_db);
        record.m_db = nullptr;
    }
    qxString file(path ? path : "");
    const char* utf8 = file.GetAsUTF8();
    // Without the create flag a missing file makes the open fail instead of leaving an empty
    // database behind.
    int flags = createIfMissing ? kOpenFlags : (kOpenFlags & ~SQLITE_OPEN_CREATE);
    int rc = sqlite3_open_v2(utf8 ? utf8 : "", &record.m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (logger) {
            qxString message;
            {
                DbLock lock(record.m_db);
                message.SetAs(record.m_db ? sqlite3_errmsg(record.m_db) : sqlite3_errstr(rc));
            }
            logger->Log(kSource, __LINE__, rc, message.GetText(), NonEmpty(serverName));
        }
        // A connection that failed to open serves nothing: release it now rather than lend it.
        sqlite3_close(record.m_db);
        record.m_db = nullptr;
        return 0;
    }
    char* error = nullptr;
    rc = sqlite3_exec(record.m_db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, &error);
    if (rc != SQLITE_OK && logger) {
        qxString message;
        message.Sprintf("[DB: %s] %s", file.GetText(), error ? error : sqlite3_errstr(rc));
        logger->Log(kSource, __LINE__, rc, message.GetText(), NonEmpty(serverName));
    }
    // The text came from sqlite3_exec and must go back through sqlite3_free, which accepts the
    // null left by a success.
    sqlite3_free(error);
    sqlite3_busy_timeout(record.m_db, kDefaultBusyTimeoutMs);
    record.m_path.SetAs(file);
    record.m_logger = logger;
    record.m_profileLogger = profileLogger;
    record.m_ownsConnection = ownsConnection;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Construction and connection

qxSQLite::qxSQLite() = default;

qxSQLite::qxSQLite(qxLogger* logger, qxLogger* profileLogger, const char* serverName)
    : m_logger(logger), m_profileLogger(profileLogger)
{
    if (serverName)
        m_serverName.SetAs(serverName);
}

qxSQLite::qxSQLite(const char* path, const char* query, qxLogger* logger, qxLogger* profileLogger,
                   const char* serverName)
    : qxSQLite(logger, profileLogger, serverName)
{
    if (path)
        m_path.SetAs(path);
    if (query)
        m_query.SetAs(query);
}

qxSQLite::qxSQLite(const char* path, const char* query)
    : qxSQLite(path, query, nullptr, nullptr, nullptr)
{
}

// Shares the record's open handle; nothing is opened here. When m_ownsConnection is 0 the record
// has to keep the connection open for as long as this object uses it.
qxSQLite::qxSQLite(const qxSQLiteDB& record, const char* serverName)
    : m_db(record.m_db),
      m_logger(record.m_logger),
      m_profileLogger(record.m_profileLogger),
      m_ownsConnection(record.m_ownsConnection)
{
    m_path.SetAs(record.m_path);
    if (serverName)
        m_serverName.SetAs(serverName);
}

qxSQLite::~qxSQLite()
{
    Release();
}

void qxSQLite::FinalizeKept()
{
    for (auto& kept : m_kept)
        sqlite3_finalize(kept->stmt);
    m_kept.clear();
}

// Statements go before the connection, since sqlite3_close refuses with SQLITE_BUSY while one is
// alive. A borrowed handle is just forgotten. The path, query, loggers and server name stay, which
// lets OpenStoredPath call this first and then open the same path.
void qxSQLite::Release()
{
    FinalizeKept();
    if (m_stmt) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
    if (m_db && m_ownsConnection)
        CloseHandle();
    m_db = nullptr;
    ResetCounts();
}

// Returns the code of the first, strict close attempt. If that is refused, the reason is logged
// and close_v2 takes over, so the handle must not be used again in either case.
int qxSQLite::CloseHandle()
{
    int rc = sqlite3_close(m_db);
    if (rc != SQLITE_OK) {
        // A statement of the connection is still alive: the connection ends with it.
        {
            DbLock lock(m_db);
            FormatError(m_db, nullptr);
        }
        LogError(__LINE__, rc);
        sqlite3_close_v2(m_db);
    }
    m_db = nullptr;
    return rc;
}

void qxSQLite::UseConnection(const qxSQLiteDB& record, const char* serverName)
{
    // When the record holds the handle already in use, the object's own statement is dropped but
    // the connection is not released: Release could close the very handle that is about to be
    // adopted.
    if (record.m_db == m_db && m_stmt) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
    if (record.m_db != m_db)
        Release();
    m_db = record.m_db;
    m_stmt = nullptr;
    m_logger = record.m_logger;
    m_profileLogger = record.m_profileLogger;
    m_ownsConnection = record.m_ownsConnection;
    m_path.SetAs(record.m_path);
    // A null name keeps the previous server name, whereas Init replaces it by an empty one.
    if (serverName)
        m_serverName.SetAs(serverName);
    ResetCounts();
}

// Stores the settings without opening anything; OpenAndPrepare later uses the path and query kept
// here. Any connection held before is released first, while the old ownership flag still applies
// to it.
void qxSQLite::Init(const char* path, const char* query, qxLogger* logger, qxLogger* profileLogger,
                    const char* serverName)
{
    Release();
    m_path.SetAs(path ? path : "");
    m_query.SetAs(query ? query : "");
    m_logger = logger;
    m_profileLogger = profileLogger;
    m_serverName.SetAs(serverName ? serverName : "");
    m_ownsConnection = 1;
    m_lastResult = SQLITE_OK;
}

void qxSQLite::SetLoggers(qxLogger* logger, qxLogger* profileLogger)
{
    m_logger = logger;
    m_profileLogger = profileLogger;
}

void qxSQLite::SetServerName(const char* serverName)
{
    if (serverName)
        m_serverName.SetAs(serverName);
}

const char* qxSQLite::GetServerName() const
{
    return m_serverName.GetLength() ? m_serverName.GetText() : nullptr;
}

// Does not return null, which FormatError relies on when it prints the path with %s.
const char* qxSQLite::GetDBPath() const
{
    const char* text = m_path.GetText();
    return text ? text : "";
}

// Differs from Release in three ways: it closes the handle without looking at m_ownsConnection, it
// forgets the path, query and server name, and it returns the close result. Without a connection
// the result is SQLITE_OK.
int qxSQLite::Close()
{
    FinalizeKept();
    if (m_stmt) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
    int rc = SQLITE_OK;
    if (m_db)
        rc = CloseHandle();
    m_path.Clear();
    m_query.Clear();
    m_serverName.Clear();
    ResetCounts();
    return rc;
}

int qxSQLite::Open(const char* path, int setBusyTimeout, int timeoutMs)
{
    if (!path)
        path = "";
    // Compares addresses, not contents: a caller may pass the pointer from GetDBPath to reopen the
    // same file, and the string is then not assigned from its own buffer.
    if (path != m_path.GetText())
        m_path.SetAs(path);
    return OpenStoredPath(setBusyTimeout, timeoutMs);
}

// Drops the current connection and its statements, then opens m_path as a connection of the
// object's own. timeoutMs counts just when setBusyTimeout is set; otherwise SQLite's default
// applies and a locked database reports SQLITE_BUSY without waiting.
int qxSQLite::OpenStoredPath(int setBusyTimeout, int timeoutMs)
{
    Release();
    m_ownsConnection = 1;
    const char* utf8 = m_path.GetAsUTF8();
    int rc = sqlite3_open_v2(utf8 ? utf8 : "", &m_db, kOpenFlags, nullptr);
    m_lastResult = rc;
    if (rc != SQLITE_OK) {
        {
            DbLock lock(m_db);
            // Without a handle there is no connection to ask, so the text is derived from the
            // code.
            FormatError(m_db, m_db ? nullptr : sqlite3_errstr(rc));
        }
        LogError(__LINE__, rc);
        // Released at once: later calls see no connection instead of a failed one.
        sqlite3_close(m_db);
        m_db = nullptr;
        return 0;
    }
    if (setBusyTimeout)
        sqlite3_busy_timeout(m_db, timeoutMs);
    qxString error;
    Exec("PRAGMA temp_store = MEMORY", error);  // a failure is logged and otherwise ignored
    m_lastResult = SQLITE_OK;
    return 1;
}

// Runs on the path and query stored earlier. If the prepare fails, 0 is returned but the
// connection stays open.
int qxSQLite::OpenAndPrepare(sqlite3_stmt** stmt, int setBusyTimeout)
{
    if (!OpenStoredPath(setBusyTimeout, kDefaultBusyTimeoutMs))
        return 0;
    return PrepareStoredQuery(stmt);
}

// ---------------------------------------------------------------------------------------------
// Statements

int qxSQLite::Prepare(sqlite3_stmt** stmt, const char* sql)
{
    if (!sql)
        sql = "";
    // The same address check as in Open: passing the stored query's own text must not assign the
    // string from itself.
    if (sql != m_query.GetText())
        m_query.SetAs(sql);
    return PrepareStoredQuery(stmt);
}

int qxSQLite::Prepare(sqlite3_stmt** stmt, const qxString& sql)
{
    if (&sql != &m_query)
        m_query.SetAs(sql);
    return PrepareStoredQuery(stmt);
}

// Compiles m_query into the chosen slot after finalizing what the slot held, so a failed prepare
// leaves no old statement to run by mistake. SQL without a statement, such as an empty text or a
// lone comment, succeeds with a null statement, so 1 alone does not prove there is something to
// step.
int qxSQLite::PrepareStoredQuery(sqlite3_stmt** stmt)
{
    sqlite3_stmt** slot = Slot(stmt);
    if (*slot) {
        sqlite3_finalize(*slot);
        *slot = nullptr;
    }
    if (!m_db) {
        m_lastResult = SQLITE_MISUSE;
        FormatError(nullptr, "no database connection");
        LogError(__LINE__, m_lastResult);
        return 0;
    }
    const char* text = m_query.GetText();
    DbLock lock(m_db);
    // The tail pointer is null, so just the first statement of the text is compiled and the rest
    // goes unnoticed. Texts with several statements belong in Exec.
    int rc = sqlite3_prepare_v2(m_db, text ? text : "", static_cast<int>(m_query.GetLength()),
                                slot, nullptr);
    m_lastResult = rc;
    if (rc == SQLITE_OK)
        return 1;
    FormatError(m_db, nullptr);
    lock.Leave();
    LogError(__LINE__, rc);
    return 0;
}

// Returns 1 both for a row and for the end of the statement; m_lastResult tells them apart with
// SQLITE_ROW or SQLITE_DONE. A loop that tests the return value alone would not end at the last
// row. The formatted text is updated on failure even when logErrors is not 1.
int qxSQLite::Step(sqlite3_stmt** stmt, int logErrors)
{
    sqlite3_stmt* s = Stmt(stmt);
    if (!s) {
        m_lastResult = SQLITE_MISUSE;
        FormatError(nullptr, "no statement prepared");
        if (logErrors == 1)
            LogError(__LINE__, m_lastResult);
        return 0;
    }
    sqlite3* db = sqlite3_db_handle(s);
    DbLock lock(db);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        m_lastResult = rc;
        return 1;
    }
    if (rc == SQLITE_DONE) {
        // Taken while the lock is still held, so that another thread's insert on the same
        // connection cannot replace the numbers first.
        m_changes = sqlite3_changes(db);
        m_lastRowId = sqlite3_last_insert_rowid(db);
        m_haveCounts = 1;
        m_lastResult = rc;
        return 1;
    }
    if (rc == SQLITE_ERROR) {
        // The reset leaves the statement ready again and the connection's code specific.
        sqlite3_reset(s);
        // sqlite3_reset can leave the connection without an error code; the fallback keeps a
        // failed step from being reported as SQLITE_OK.
        rc = sqlite3_errcode(db);
        if (rc == SQLITE_OK)
            rc = SQLITE_ERROR;
    }
    m_lastResult = rc;
    FormatError(db, nullptr);
    lock.Leave();
    if (logErrors == 1)
        LogError(__LINE__, rc);
    return 0;
}

// Returns the code of the statement's last step, so a non-zero result may be an earlier failure
// rather than a failed reset. Bound values survive.
int qxSQLite::Reset(sqlite3_stmt** stmt)
{
    return sqlite3_reset(Stmt(stmt));
}

// Clears the slot, so a second call is harmless and returns SQLITE_OK. As with Reset, the code can
// be that of the last failed step.
int qxSQLite::Finalize(sqlite3_stmt** stmt)
{
    sqlite3_stmt** slot = Slot(stmt);
    int rc = SQLITE_OK;
    if (*slot) {
        rc = sqlite3_finalize(*slot);
        *slot = nullptr;
    }
    return rc;
}

// Returns the slot of a statement compiled once per SQL text and finalized by Release or Close, so
// the caller must not finalize it itself. A first request goes through Prepare and therefore
// replaces m_query. Null means null SQL, a borrowed connection or a failed prepare.
sqlite3_stmt** qxSQLite::Kept(const char* sql)
{
    if (!sql)
        return nullptr;
    if (!m_ownsConnection) {
        // The owner of a lent connection may close it while this object lives: a statement
        // kept here would keep the connection from closing.
        m_lastResult = SQLITE_MISUSE;
        FormatError(nullptr, "statements are kept only on a connection of the object's own");
        LogError(__LINE__, m_lastResult);
        return nullptr;
    }
    for (auto& kept : m_kept)
        if (kept->sql == sql || strcmp(kept->sql, sql) == 0)
            return &kept->stmt;
    sqlite3_stmt* stmt = nullptr;
    if (!Prepare(&stmt, sql))
        return nullptr;
    m_kept.push_back(std::unique_ptr<KeptStatement>(new KeptStatement{sql, stmt}));
    return &m_kept.back()->stmt;
}

// Takes a single step and resets before returning, so it suits statements whose rows are not
// needed: columns can no longer be read afterwards. On an owned connection, values bound through
// the slot from Kept are used and stay bound for the next run. On a borrowed one the statement is
// fresh, so its parameters are NULL.
int qxSQLite::RunKept(const char* sql, int logErrors)
{
    if (!m_ownsConnection) {
        // A lent connection: prepared for this one run.
        sqlite3_stmt* once = nullptr;
        if (!Prepare(&once, sql))
            return 0;
        const int ok = Step(&once, logErrors);
        sqlite3_finalize(once);
        return ok;
    }
    sqlite3_stmt** slot = Kept(sql);
    if (!slot)
        return 0;
    const int ok = Step(slot, logErrors);
    // The reset keeps the step's code and text (Step took them): a failed step has already
    // reset the statement, a finished one holds no lock after it.
    sqlite3_reset(*slot);
    return ok;
}

// Needed between runs when some parameters are not bound again, because a reset keeps the old
// values.
int qxSQLite::ClearBindings(sqlite3_stmt** stmt)
{
    sqlite3_stmt* s = Stmt(stmt);
    return s ? sqlite3_clear_bindings(s) : SQLITE_MISUSE;
}

// ---------------------------------------------------------------------------------------------
// Binding

int qxSQLite::BindText(sqlite3_stmt** stmt, int index, const qxString& text)
{
    sqlite3_stmt* s = Stmt(stmt);
    if (!s)
        return SQLITE_MISUSE;
    // An empty string is bound as empty text, not as NULL. SQLITE_TRANSIENT makes SQLite copy the
    // bytes, so the caller's string may change before the step. Parameter indexes start at 1,
    // while column numbers start at 0.
    const char* bytes = text.GetText();
    return sqlite3_bind_text64(s, index, bytes ? bytes : "", text.GetLength(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
}

int qxSQLite::BindText(sqlite3_stmt** stmt, int index, const char* text)
{
    return BindText(stmt, index, text, -1);
}

// Null text binds SQL NULL, unlike an empty string. Any negative length means up to the
// terminating zero; otherwise length counts bytes, not characters.
int qxSQLite::BindText(sqlite3_stmt** stmt, int index, const char* text, int length)
{
    sqlite3_stmt* s = Stmt(stmt);
    if (!s)
        return SQLITE_MISUSE;
    if (!text)
        return sqlite3_bind_null(s, index);
    return sqlite3_bind_text(s, index, text, length < 0 ? -1 : length, SQLITE_TRANSIENT);
}

int qxSQLite::BindInt(sqlite3_stmt** stmt, int index, int value)
{
    sqlite3_stmt* s = Stmt(stmt);
    return s ? sqlite3_bind_int(s, index, value) : SQLITE_MISUSE;
}

int qxSQLite::BindInt64(sqlite3_stmt** stmt, int index, int64_t value)
{
    sqlite3_stmt* s = Stmt(stmt);
    return s ? sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(value)) : SQLITE_MISUSE;
}

int qxSQLite::BindDouble(sqlite3_stmt** stmt, int index, double value)
{
    sqlite3_stmt* s = Stmt(stmt);
    return s ? sqlite3_bind_double(s, index, value) : SQLITE_MISUSE;
}

int qxSQLite::BindBlob(sqlite3_stmt** stmt, int index, const void* bytes, int count)
{
    sqlite3_stmt* s = Stmt(stmt);
    if (!s)
        return SQLITE_MISUSE;
    // The count is tested before the pointer: null with count 0 stores an empty blob, null with
    // count 5 stores NULL.
    if (count <= 0)
        return sqlite3_bind_zeroblob(s, index, 0);  // an empty blob, not NULL
    if (!bytes)
        return sqlite3_bind_null(s, index);
    return sqlite3_bind_blob(s, index, bytes, count, SQLITE_TRANSIENT);
}

int qxSQLite::BindNull(sqlite3_stmt** stmt, int index)
{
    sqlite3_stmt* s = Stmt(stmt);
    return s ? sqlite3_bind_null(s, index) : SQLITE_MISUSE;
}

// ---------------------------------------------------------------------------------------------
// Columns

const char* qxSQLite::GetText(sqlite3_stmt** stmt, int column)
{
    sqlite3_stmt* s = Stmt(stmt);
    if (!s || column < 0)
        return nullptr;
    // SQLite owns the text. It is valid until the statement is stepped, reset or finalized or the
    // column is converted to another type, so copy it to keep it. A NULL value gives a null
    // pointer.
    return reinterpret_cast<const char*>(sqlite3_column_text(s, column));
}

// Searches the column names on each call; in a long row loop, look the index up once. An unknown
// name becomes -1, which the index version answers with null.
const char* qxSQLite::GetText(sqlite3_stmt** stmt, const char* name)
{
    return GetText(stmt, GetColumnIndex(stmt, name));
}

int qxSQLite::GetInt(sqlite3_stmt** stmt, int column)
{
    sqlite3_stmt* s = Stmt(stmt);
    // 0 stands for a missing statement, an unknown column, SQL NULL and a real 0 alike.
    return s && column >= 0 ? sqlite3_column_int(s, column) : 0;
}

int qxSQLite::GetInt(sqlite3_stmt** stmt, const char* name)
{
    return GetInt(stmt, GetColumnIndex(stmt, name));
}

int64_t qxSQLite::GetInt64(sqlite3_stmt** stmt, int column)
{
    sqlite3_stmt* s = Stmt(stmt);
    return s && column >= 0 ? static_cast<int64_t>(sqlite3_column_int64(s, column)) : 0;
}

int64_t qxSQLite::GetInt64(sqlite3_stmt** stmt, const char* name)
{
    return GetInt64(stmt, GetColumnIndex(stmt, name));
}

double qxSQLite::GetDouble(sqlite3_stmt** stmt, int column)
{
    sqlite3_stmt* s = Stmt(stmt);
    return s && column >= 0 ? sqlite3_column_double(s, column) : 0.0;
}

double qxSQLite::GetDouble(sqlite3_stmt** stmt, const char* name)
{
    return GetDouble(stmt, GetColumnIndex(stmt, name));
}

const void* qxSQLite::GetBlob(sqlite3_stmt** stmt, int column)
{
    sqlite3_stmt* s = Stmt(stmt);
    // An empty blob also comes back as a null pointer, so null does not prove that the value is
    // NULL.
    return s && column >= 0 ? sqlite3_column_blob(s, column) : nullptr;
}

const void* qxSQLite::GetBlob(sqlite3_stmt** stmt, const char* name)
{
    return GetBlob(stmt, GetColumnIndex(stmt, name));
}

// Call it after GetText or GetBlob on the same column: the size then belongs to the form just
// returned. For text the terminating zero is not counted.
int qxSQLite::GetBytes(sqlite3_stmt** stmt, int column)
{
    sqlite3_stmt* s = Stmt(stmt);
    return s && column >= 0 ? sqlite3_column_bytes(s, column) : 0;
}

// The match is case-sensitive and the first of several equal names wins. In a join where two
// columns are both called "id", the second is reachable by index or through an AS alias.
int qxSQLite::GetColumnIndex(sqlite3_stmt** stmt, const char* name)
{
    sqlite3_stmt* s = Stmt(stmt);
    if (!s || !name)
        return -1;
    int count = sqlite3_column_count(s);
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(s, i);
        if (column && std::strcmp(column, name) == 0)
            return i;
    }
    return -1;
}

int qxSQLite::GetColumnCount(sqlite3_stmt** stmt)
{
    sqlite3_stmt* s = Stmt(stmt);
    return s ? sqlite3_column_count(s) : 0;
}

const char* qxSQLite::GetColumnName(sqlite3_stmt** stmt, int column)
{
    sqlite3_stmt* s = Stmt(stmt);
    if (!s || column < 0 || column >= sqlite3_column_count(s))
        return nullptr;
    return sqlite3_column_name(s, column);
}

// ---------------------------------------------------------------------------------------------
// Whole statements, errors and the connection

int qxSQLite::Exec(const char* sql, qxString& error)
{
    if (!m_db) {
        m_lastResult = SQLITE_MISUSE;
        FormatError(nullptr, "no database connection");
        error.SetAs("no database connection");
        LogError(__LINE__, m_lastResult);
        return 0;
    }
    char* message = nullptr;
    DbLock lock(m_db);
    // Runs the statements in turn and stops at the first error. Those already finished are not
    // undone unless the SQL had opened a transaction. Rows are discarded, as no callback is given.
    int rc = sqlite3_exec(m_db, sql ? sql : "", nullptr, nullptr, &message);
    m_lastResult = rc;
    if (rc == SQLITE_OK) {
        m_changes = sqlite3_changes(m_db);
        m_lastRowId = sqlite3_last_insert_rowid(m_db);
        m_haveCounts = 1;
        return 1;
    }
    // Both strings are filled from message before it is freed. error is written on failure alone,
    // so a success leaves the caller's old text in it.
    FormatError(m_db, message);
    lock.Leave();
    error.SetAs(message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    LogError(__LINE__, rc);
    return 0;
}

int qxSQLite::Exec(const qxString& sql, qxString& error)
{
    return Exec(sql.GetText(), error);
}

// Overwrites the object's own string. With a live connection and no message it reads
// sqlite3_errmsg, whose buffer the next call on the connection may change, so callers hold the
// DbLock.
void qxSQLite::FormatError(sqlite3* db, const char* message)
{
    if (!message)
        message = db ? sqlite3_errmsg(db) : "no database connection";
    Sprintf("[DB: %s] %s", GetDBPath(), message);
}

// Sends the text that FormatError left, so FormatError must run first. The line is the caller's,
// which makes each failure point distinct in the log.
void qxSQLite::LogError(int line, int code)
{
    if (m_logger)
        m_logger->Log(kSource, line, code, qxString::GetText(), GetServerName());
}

// Asks the connection afresh and replaces the stored text, so it describes the connection's latest
// call, possibly one made by another object that shares it. The pointer is good until the next
// error is formatted.
const char* qxSQLite::GetErrorText()
{
    DbLock lock(m_db);
    FormatError(m_db, nullptr);
    return qxString::GetText();
}

// Prefers the id saved by this object's last finished step or Exec. If this object inserted row 41
// and another thread then inserted row 42 on the same connection, the answer is still 41.
int64_t qxSQLite::GetLastInsertRowId()
{
    if (m_haveCounts)
        return m_lastRowId;
    if (!m_db)
        return 0;
    DbLock lock(m_db);
    return static_cast<int64_t>(sqlite3_last_insert_rowid(m_db));
}

// SQLite's count is that of the latest INSERT, UPDATE or DELETE; a finished SELECT does not set it
// to 0.
int qxSQLite::GetChanges()
{
    if (m_haveCounts)
        return m_changes;
    if (!m_db)
        return 0;
    DbLock lock(m_db);
    return sqlite3_changes(m_db);
}

// Meant to be called while another thread is inside a step, so it takes no DbLock: that step holds
// the mutex and the call would wait for the statement it has to stop. The connection must stay
// open throughout.
void qxSQLite::Interrupt()
{
    sqlite3* db = m_db;
    if (db)
        sqlite3_interrupt(db);
}

int qxSQLite::CreateFunction(const char* name, int argCount, ScalarFunction function)
{
    if (!m_db)
        return 0;
    int rc = sqlite3_create_function(m_db, name, argCount, SQLITE_ANY, nullptr, function, nullptr,
                                     nullptr);
    return rc == SQLITE_OK ? 1 : 0;
}

// The handler receives this object as its first argument, so the object must outlive the handler's
// registration. A connection has one busy handler: setting it cancels the busy time-out, and a
// later time-out replaces it.
int qxSQLite::SetBusyHandler(BusyHandler handler)
{
    if (!m_db)
        return SQLITE_MISUSE;
    return sqlite3_busy_handler(m_db, handler, this);
}

const char* qxSQLite::LibVersion()
{
    return sqlite3_libversion();
}

// Two statements: run through Exec (sqlite3_exec), which runs them in turn.
const char qxSQLite::kKeptWalLimitSql[] = "PRAGMA wal_autocheckpoint = 256; PRAGMA journal_size_limit = 1572864";

int qxSQLite::ReleaseMemory()
{
    return m_db ? sqlite3_db_release_memory(m_db) : SQLITE_OK;
}

// Applies to the connection open now, so it has to be repeated after each open. The last close
// then leaves the WAL file in place instead of checkpointing it. Without a connection nothing is
// set, yet SQLITE_OK is returned.
int qxSQLite::KeepWalOnClose()
{
    return m_db ? sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) : SQLITE_OK;
}

int qxSQLite::IsThreadSafe()
{
    return sqlite3_threadsafe() != 0 ? 1 : 0;
}

namespace {
// The atomics and the once flag are constant-initialised, so they are ready when
// s_configuredAtLoad calls ConfigureLibrary during dynamic initialisation.
std::atomic<int> s_memoryStatusOff{0};
std::atomic<int> s_heapBudgets{0};
std::once_flag s_configureOnce;

// The library's own allocator, wrapped by one that charges the calling thread's budget.
sqlite3_mem_methods s_baseAllocator;
thread_local qxSQLiteHeapBudget* t_heapBudget = nullptr;

// Checks the requested size but charges the size the allocator really gave. With a limit of 1000
// and 900 used, a request for 100 passes; if the block measures 104, the count becomes 1004 and
// further requests are refused. SQLite sees the null as out of memory, and m_exceeded tells that
// the budget was the cause.
void* BudgetMalloc(int size)
{
    qxSQLiteHeapBudget* budget = t_heapBudget;
    if (budget && budget->m_used + size > budget->m_limit) {
        budget->m_exceeded = 1;
        return nullptr;
    }
    void* block = s_baseAllocator.xMalloc(size);
    if (block && budget) budget->m_used += s_baseAllocator.xSize(block);
    return block;
}

void BudgetFree(void* block)
{
    qxSQLiteHeapBudget* budget = t_heapBudget;
    if (block && budget) {
        // A block from before the budget lowers the count no further than 0.
        const int64_t size = s_baseAllocator.xSize(block);
        budget->m_used = budget->m_used > size ? budget->m_used - size : 0;
    }
    // The size was read above because the block cannot be measured once it is freed.
    s_baseAllocator.xFree(block);
}

// Tests the growth alone, so shrinking is not refused. With a limit of 1000 and 900 used, growing
// a block from 200 to 350 would reach 1050 and fails; the old block then stays valid and charged.
void* BudgetRealloc(void* block, int size)
{
    qxSQLiteHeapBudget* budget = t_heapBudget;
    if (!budget) return s_baseAllocator.xRealloc(block, size);
    // Measured before the call, since xRealloc may free the old block when it moves the data.
    const int64_t before = block ? s_baseAllocator.xSize(block) : 0;
    if (size > before && budget->m_used + (size - before) > budget->m_limit) {
        budget->m_exceeded = 1;
        return nullptr;
    }
    void* moved = s_baseAllocator.xRealloc(block, size);
    if (moved) {
        const int64_t used = budget->m_used + s_baseAllocator.xSize(moved) - before;
        budget->m_used = used > 0 ? used : 0;
    }
    return moved;
}

int BudgetSize(void* block) { return s_baseAllocator.xSize(block); }
int BudgetRoundup(int size) { return s_baseAllocator.xRoundup(size); }
// The wrapper is registered with a null pAppData, so the argument is ignored and the base
// allocator gets its own.
int BudgetInit(void*) { return s_baseAllocator.xInit(s_baseAllocator.pAppData); }
void BudgetShutdown(void*) { s_baseAllocator.xShutdown(s_baseAllocator.pAppData); }

// Before main: nothing can have opened a connection yet, so the configuration always applies.
const int s_configuredAtLoad = qxSQLite::ConfigureLibrary();
}  // namespace

// The settings are accepted just before SQLite initialises, so they all precede
// sqlite3_initialize. Later calls change nothing and return the stored outcome: 1 when memory
// statistics were turned off.
int qxSQLite::ConfigureLibrary()
{
    std::call_once(s_configureOnce, [] {
        // Fails (SQLITE_MISUSE) only when the library was initialised before.
        if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK)
            s_memoryStatusOff.store(1);
        // No block of page slots per connection. By default a connection takes one for 20
        // pages (about 85 KiB) at its first read and keeps it while it holds any page, however
        // few: a file kept open between rounds that reads three pages held 85 KiB, and a few of
        // them are kept per server. Pages are now allocated one at a time.
        (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
        // The base methods must be fetched before the wrapper is installed, because the Budget
        // functions forward to them.
        if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &s_baseAllocator) == SQLITE_OK && s_baseAllocator.xMalloc) {
            static const sqlite3_mem_methods counting = {BudgetMalloc,  BudgetFree, BudgetRealloc,  BudgetSize,
                                                         BudgetRoundup, BudgetInit, BudgetShutdown, nullptr};
            if (sqlite3_config(SQLITE_CONFIG_MALLOC, &counting) == SQLITE_OK) s_heapBudgets.store(1);
        }
        sqlite3_initialize();
    });
    (void)s_configuredAtLoad;
    return s_memoryStatusOff.load();
}

int qxSQLite::IsMemoryStatusOff()
{
    return s_memoryStatusOff.load();
}

// With 0 the wrapper is not installed, so a Scope changes nothing and no limit is enforced.
int qxSQLite::HasHeapBudgets()
{
    return s_heapBudgets.load();
}

// Scopes nest: while an inner one lives, memory is charged to its budget alone, and the outer
// budget returns when it ends. Create and destroy a Scope on the same thread, innermost first, and
// keep the budget alive longer than its Scope.
qxSQLiteHeapBudget::Scope::Scope(qxSQLiteHeapBudget& budget) : m_outer(t_heapBudget)
{
    t_heapBudget = &budget;
}

qxSQLiteHeapBudget::Scope::~Scope()
{
    t_heapBudget = m_outer;
}
