// ProcessListMgr: the process-list page's actions.
#include "sniff/processlistmgr.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "service/configmgr.h"
#include "sniff/processlistsniffer.h"
#include "sniff/queryexplain.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxnormalize.h"
#include "src/qxredact.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "processlistmgr";
const char kNoConnection[] = "No connection found!";

// The column order must stay in step with the nine placeholders of kInsertRow and the bind numbers
// in FillProcessListTable. Id is the primary key, so a second row with the same thread id cannot
// be inserted. Time has INTEGER affinity: the text "15" bound to it is stored as the number 15,
// which makes ORDER BY time sort by value and not as text.
const char kCreateTable[] =
    "CREATE TEMPORARY TABLE IF NOT EXISTS [processlist]([Id] INTEGER NOT NULL PRIMARY KEY, [User] TEXT, "
    "[Host] TEXT, [Db] TEXT, [Command] TEXT, [Time] INTEGER, [State] TEXT, [Info] TEXT, [Action] TEXT)";
const char kInsertRow[] = "INSERT INTO [processlist] VALUES(?,?,?,?,?,?,?,?,?)";

const char kKillButton[] = "<div title = 'Kill thread' class='killthread'></div>";
const char kKillShowButtons[] =
    "<div title = 'Kill thread' class='killthread'></div><div title = 'Show query' class='showquery'></div>";
// ReadThreadStatement compares RowButtons' answer with this array by address, so RowButtons must
// hand out the array itself and not a copy of its text.
const char kAllButtons[] =
    "<div title = 'Kill thread' class='killthread'></div><div title = 'Show query' class='showquery'></div>"
    "<div title = 'Explain query' class='explainquery'></div>";

// A null counts as "", so a null equals an empty string. AuthorizeSelect relies on this, as SQLite
// may pass null for its name arguments.
bool EqualNoCase(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

// The steady clock keeps a select's deadline in place when the system time is changed.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One "name":"value" member, both JSON-escaped; a comma and a blank before all but the first.
void AddMember(qxString& out, const char* name, const char* value, int first) {
    qxString key(name ? name : "");
    key.EscapeJSON();
    qxString text(value ? value : "");
    text.EscapeJSON();
    if (!first) out.Add(", ", 2);
    out.Add("\"", 1);
    out.Add(key);
    out.Add("\":\"", 3);
    out.Add(text);
    out.Add("\"", 1);
}

// A positive whole number of at most nine digits.
int ParsePositive(const char* text, int* out) {
    // The nine-digit cap keeps the value at 999999999 or less, so atoi cannot overflow an int.
    // "007" gives 7, while "", "0", "+5", "1.5" and a ten-digit number are refused and leave *out
    // untouched.
    if (!text || !*text || strlen(text) > 9) return 0;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    const int value = atoi(text);
    if (value <= 0) return 0;
    *out = value;
    return 1;
}

}  // namespace

// SelectText falls back to this text when the server has no select of its own. Table and column
// names match without regard to case in SQLite, so "time" finds [Time].
const char* const ProcessListMgr::kDefaultSelectQuery = "SELECT * \r\nFROM processlist \r\nORDER BY time DESC";
const char* const ProcessListMgr::kProposedSelectQuery =
    "SELECT * \r\nFROM processlist \r\nWHERE Command = 'Query' OR Command = 'Execute' \r\nAND info <> 'SHOW FULL "
    "PROCESSLIST' \r\nORDER BY time DESC";

ProcessListMgr::ProcessListMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

ProcessListMgr::~ProcessListMgr() { m_db.Close(); }

// A missing parameter, or no request at all, reads as "", so callers can test the first character
// without a null check. The text belongs to the request.
const char* ProcessListMgr::Param(const char* name) {
    qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

// The message is formatted first and then passed on through "%s", so a percent sign in a server
// error or a user's select is not taken as a format. The server name is left out while it is still
// empty.
void ProcessListMgr::LogFailure(int line, int code, const char* format, ...) {
    qxString message;
    va_list args;
    va_start(args, format);
    message.vSprintf(format, args);
    va_end(args);
    qxLogError(kSource, line, code, m_serverName.GetLength() ? m_serverName.GetText() : nullptr, "%s",
               message.GetText());
}

// Clearing the body kind keeps an error text from being labelled JSON. The body is replaced, so a
// half-built reply, such as the rows AppendSelectAsJSON had added before it failed, does not go
// out with the error.
void ProcessListMgr::Fail(const char* text) {
    m_status.SetAs("FAILURE");
    m_bodyKind.Clear();
    m_body.SetAs(text ? text : "");
}

// On refusal the reply is already filled in through Fail, so a caller just returns 0 and must not
// write a body of its own.
int ProcessListMgr::HasRight(int mask) {
    UserMgr users(nullptr, 0);
    if (users.ValidateAction(m_sessionKey, mask)) return 1;
    Fail("Permission denied");
    return 0;
}

int ProcessListMgr::ResolveServer() {
    m_serverName.SetAs(Param("_servername"));
    return GetVisibleServer(m_serverName.GetText(), m_server);
}

// Routes one request: the action name is looked up, the tab right is checked, the server is
// resolved into m_server and the literals right is read, and then the handler runs. Handlers rely
// on m_known and m_showLiterals being set here. An unknown server does not stop the request at
// this point; each handler that needs one tests m_known and words its own error.
void ProcessListMgr::Dispatch(const qxString& action) {
    struct Row {
        const char* name;
        int (ProcessListMgr::*handler)();
    };
    static const Row kActions[] = {
        {"GetProcessList", &ProcessListMgr::GetProcessList},
        {"ValidateSelectQuery", &ProcessListMgr::ValidateSelectQuery},
        {"SaveSelectQuery", &ProcessListMgr::SaveSelectQuery},
        {"GetSelectQuery", &ProcessListMgr::GetSelectQuery},
        {"GetDefaultSelectQuery", &ProcessListMgr::GetDefaultSelectQuery},
        {"GetProposedSelectQuery", &ProcessListMgr::GetProposedSelectQuery},
        {"ExplainQuery", &ProcessListMgr::ExplainQuery},
        {"KillThread", &ProcessListMgr::KillThread},
        {"SetRefreshInterval", &ProcessListMgr::SetRefreshInterval},
        {"GetProcesslistConfigInfo", &ProcessListMgr::GetProcesslistConfigInfo},
    };
    const Row* row = nullptr;
    for (const Row& r : kActions)
        if (action.EqualsNoCase(r.name)) row = &r;
    // An unknown action returns before the content type, the status or the body is touched.
    if (!row) return;
    if (row->handler != &ProcessListMgr::GetProcesslistConfigInfo) SetContentType(kTextPlain);
    if (!RequireTab(kProcessListTab)) return;
    m_known = ResolveServer();
    {
        UserMgr users(nullptr, 0);
        m_showLiterals = users.ValidateAction(m_sessionKey, UserMgr::kShowLiterals);
    }
    (this->*row->handler)();
}

// ---------------------------------------------------------------------------------------------
// The memory table and the user's select

int ProcessListMgr::OpenProcessListTempDb() {
    m_db.Close();
    m_db.SetLoggers(g_MainLog, nullptr);
    m_db.SetServerName(m_serverName.GetText());
    if (!m_db.Open(":memory:", 1, 300000)) {
        LogFailure(__LINE__, -1, "OpenProcessListTempDb: Unable to open SQLite DB -- %s", m_db.GetErrorText());
        m_db.Close();
        return 0;
    }
    // Nothing may be attached to the memory database.
    sqlite3_limit(m_db.GetHandle(), SQLITE_LIMIT_ATTACHED, 0);
    qxString error;
    if (!m_db.Exec(kCreateTable, error)) {
        LogFailure(__LINE__, -1, "CreateProcessListTempTable: Unable to execute SQLite statement -- %s",
                   error.GetText());
        m_db.Close();
        return 0;
    }
    return 1;
}

// SQLite calls this while it compiles a statement, once for each thing the statement would do. For
// a read, a is the table and db the schema; for a function, b is the function's name. A denial
// makes the prepare fail, so a refused statement never reaches a step.
int ProcessListMgr::AuthorizeSelect(void* data, int action, const char* a, const char* b, const char* db,
                                    const char*) {
    SelectGuard* guard = static_cast<SelectGuard*>(data);
    switch (action) {
    // Noted so that PrepareUserSelect can refuse a statement that compiles without selecting
    // anything.
    case SQLITE_SELECT: guard->sawSelect = 1; return SQLITE_OK;
    case SQLITE_READ:
        // The table, or a common table expression of the select itself (no schema).
        if (EqualNoCase(a, "processlist") || !db) return SQLITE_OK;
        break;
    case SQLITE_FUNCTION:
        if (!EqualNoCase(b, "load_extension")) return SQLITE_OK;
        break;
    case SQLITE_RECURSIVE: return SQLITE_OK;
    default: break;
    }
    guard->denied = 1;
    return SQLITE_DENY;
}

// A nonzero answer makes SQLite interrupt the running statement, and the step then returns an
// error that its caller reports. The deadline is set once in PrepareUserSelect, so compiling and
// all the steps of one select share a single time limit.
int ProcessListMgr::CheckSelectTime(void* data) {
    return NowMs() > static_cast<SelectGuard*>(data)->deadlineMs ? 1 : 0;
}

// Compiles a user's select under the guard and hands over a statement the caller must finalize; on
// failure *stmt is null and error holds the text for the page. The table must be created and
// filled before this call, as the authorizer stays on the connection and refuses any later CREATE
// or INSERT.
int ProcessListMgr::PrepareUserSelect(const char* sql, sqlite3_stmt** stmt, qxString& error) {
    *stmt = nullptr;
    sqlite3* db = m_db.GetHandle();
    if (!db) {
        error.SetAs("Invalid query!");
        return 0;
    }
    // The guard is a member because SQLite keeps the pointer to it and uses it during later steps,
    // long after this method has returned.
    m_guard = SelectGuard();
    m_guard.deadlineMs = NowMs() + kSelectTimeLimitMs;
    // The heap budget is reset here and not in StepUserSelect, so it is not renewed from row to
    // row.
    m_heap.Reset();
    sqlite3_set_authorizer(db, &ProcessListMgr::AuthorizeSelect, &m_guard);
    // The deadline is looked at about once every 1000 virtual machine instructions, so even a
    // select that yields no row for a long time is stopped.
    sqlite3_progress_handler(db, 1000, &ProcessListMgr::CheckSelectTime, &m_guard);
    // No text or blob the select makes may grow past this (the table's own values are cut to fit).
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    qxSQLiteHeapBudget::Scope heap(m_heap);
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, stmt, &tail) != SQLITE_OK || !*stmt) {
        // Empty text or a lone comment compiles without an error but gives no statement. SQLite
        // has no message for that case, so a fixed one is used.
        if (*stmt || sqlite3_errcode(db) != SQLITE_OK) UserSelectError(error);
        else error.SetAs("Invalid query!");
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        return 0;
    }
    // Whatever follows the statement may only be blanks and comments.
    while (tail && *tail) {
        sqlite3_stmt* next = nullptr;
        const char* rest = nullptr;
        const int rc = sqlite3_prepare_v2(db, tail, -1, &next, &rest);
        sqlite3_finalize(next);
        // "SELECT 1;;" passes: the second semicolon compiles to no statement and moves rest to the
        // end. "SELECT 1; SELECT 2" is refused because next is set. The test rest == tail ends the
        // loop should SQLite consume nothing.
        if (rc != SQLITE_OK || next || rest == tail) {
            error.SetAs("Only one statement is allowed.");
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
            return 0;
        }
        tail = rest;
    }
    // The authorizer judges single operations; this judges the statement as a whole, which must
    // select something, have had nothing denied and be read-only in SQLite's own view.
    if (!m_guard.sawSelect || m_guard.denied || !sqlite3_stmt_readonly(*stmt)) {
        error.SetAs("Only a SELECT that reads the processlist table is allowed.");
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        return 0;
    }
    // The page keys a row by column name: two columns of one name (in any letter case) would
    // leave one of them unseen.
    const int columns = sqlite3_column_count(*stmt);
    for (int i = 0; i < columns; ++i) {
        for (int j = 0; j < i; ++j) {
            // For "SELECT Id, User AS id" the pair i = 1, j = 0 matches and the select is refused
            // before any row is read.
            if (!EqualNoCase(sqlite3_column_name(*stmt, i), sqlite3_column_name(*stmt, j))) continue;
            error.Sprintf("The column name '%s' is used twice; give each column a name of its own.",
                          sqlite3_column_name(*stmt, i));
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
            return 0;
        }
    }
    return 1;
}

int ProcessListMgr::StepUserSelect(sqlite3_stmt* stmt) {
    qxSQLiteHeapBudget::Scope heap(m_heap);
    return sqlite3_step(stmt);
}

// Must be called before the next SQLite call on this connection, which may replace the message.
// The budget is tested first, since SQLite's own text would not name the limit. The shift turns
// bytes into MB: 67108864 >> 20 is 64.
void ProcessListMgr::UserSelectError(qxString& error) {
    if (m_heap.Exceeded())
        error.Sprintf("The select needs more than %d MB of memory.", static_cast<int>(m_heap.Limit() >> 20));
    else
        error.SetAs(sqlite3_errmsg(m_db.GetHandle()));
}

void ProcessListMgr::SelectText(qxString& out) {
    out.Clear();
    if (!g_ConfigMgr || !g_ConfigMgr->GetProcessListQuery(m_server, out) || !out.GetLength())
        out.SetAs(kDefaultSelectQuery);
}

// Runs the server's select over the filled table and appends one JSON array to out. The first
// element carries the column names with empty values, so the page knows the columns even when no
// row matches: [{"Id":"","User":""}, {"Id":"7","User":"app"}]. On failure out may hold a partial
// array, which the caller has to discard.
int ProcessListMgr::AppendSelectAsJSON(qxString& out, qxString& error) {
    qxString sql;
    SelectText(sql);
    sqlite3_stmt* stmt = nullptr;
    if (!PrepareUserSelect(sql.GetText(), &stmt, error)) {
        LogFailure(__LINE__, -1, "PopulateProcessListinfoAsJSON: Unable to prepare SQLite statement -- %s",
                   error.GetText());
        return 0;
    }
    // The first step runs before anything is written, so a select that fails at once adds nothing
    // to out.
    int rc = StepUserSelect(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        UserSelectError(error);
        LogFailure(__LINE__, -1, "PopulateProcessListinfoAsJSON: Unable to execute SQLite statement -- %s",
                   error.GetText());
        sqlite3_finalize(stmt);
        return 0;
    }
    const int columns = sqlite3_column_count(stmt);
    out.Add("[{", 2);
    for (int i = 0; i < columns; ++i) AddMember(out, sqlite3_column_name(stmt, i), "", i == 0);
    out.Add("}", 1);
    qxString value;
    // Rows past kMaxSelectRows are left out without an error. The loop then ends with rc still
    // SQLITE_ROW, which is why the check after it accepts that value as well as SQLITE_DONE.
    for (int rows = 0; rc == SQLITE_ROW && rows < kMaxSelectRows; ++rows) {
        out.Add(", {", 3);
        for (int i = 0; i < columns; ++i) {
            const unsigned char* text = sqlite3_column_text(stmt, i);
            // The text is fetched before its length because sqlite3_column_bytes then counts the
            // UTF-8 form just produced. A NULL column becomes an empty string.
            value.SetAs(text ? reinterpret_cast<const char*>(text) : "", text ? sqlite3_column_bytes(stmt, i) : 0);
            // Every value is HTML-escaped, whatever its column is called.
            value.EscapeHTML(1);
            AddMember(out, sqlite3_column_name(stmt, i), value.GetText(), i == 0);
        }
        out.Add("}", 1);
        // The size is tested after each whole row, so out can pass the limit by at most the row
        // just added before the select is given up.
        if (out.GetLength() > kMaxReplyBytes) {
            error.Sprintf("The rows of the select are larger than %d MB; choose fewer rows or columns.",
                          kMaxReplyBytes >> 20);
            LogFailure(__LINE__, -1, "PopulateProcessListinfoAsJSON: %s", error.GetText());
            sqlite3_finalize(stmt);
            m_db.Close();
            return 0;
        }
        rc = StepUserSelect(stmt);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        UserSelectError(error);
        LogFailure(__LINE__, -1, "PopulateProcessListinfoAsJSON: Unable to execute SQLite statement");
        sqlite3_finalize(stmt);
        return 0;
    }
    sqlite3_finalize(stmt);
    out.Add("]", 1);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Reading the server's process list

const char* ProcessListMgr::RowButtons(const char* command, qxString& info, int isVersion563) {
    // Info must come in as the server sent it, with "(NULL)" standing for a missing statement;
    // that is how a Connect thread without a statement is told from one that runs something. A
    // "Sleep" thread gets the kill button alone.
    const int statement = EqualNoCase(command, "Query") || EqualNoCase(command, "Execute") ||
                          EqualNoCase(command, "Prepare") ||
                          (EqualNoCase(command, "Connect") && !info.EqualsNoCase("(NULL)"));
    if (!statement) return kKillButton;
    // Servers from 5.6.3 on can explain data-changing statements too, so there the choice rests on
    // IsSelectQuery alone. On older ones a thread in "Execute" with "select 1" gets all three
    // buttons, and the same text in "Prepare" only kill and show.
    if (isVersion563) return IsSelectQuery(info, 1, 1, INT_MAX / 2) ? kAllButtons : kKillShowButtons;
    const int select = strncasecmp(info.GetText(), "select", 6) == 0 || IsSelectQuery(info, 0, 1, INT_MAX / 2);
    return select && !EqualNoCase(command, "Prepare") ? kAllButtons : kKillShowButtons;
}

int ProcessListMgr::Connect(qxMysql& mysql) {
    mysql.SetLogger(g_MainLog, m_serverName.GetText());
    if (!mysql.Connect(m_server.mysql, -1, 0, 0, nullptr, 60)) return 0;
    if (m_server.is_rds == 2 && mysql.Execute("SET SESSION autocommit=1;")) mysql.FreeResult(mysql.StoreResult());
    return 1;
}

// Leaves the whole list stored in mysql for FillProcessListTable to fetch, so no other statement
// may run on the connection between the two calls.
int ProcessListMgr::ReadProcessList(qxMysql& mysql, qxString& error) {
    if (!mysql.Execute("SHOW FULL PROCESSLIST")) {
        error.SetAs(mysql.GetErrorText());
        LogFailure(__LINE__, -1, "GetProcessListInfoFromMySQL: Query execution on server '%s' failed",
                   m_serverName.GetText());
        return 0;
    }
    if (!mysql.StoreResult()) {
        error.SetAs(mysql.GetErrorText());
        LogFailure(__LINE__, -1, "GetProcessListInfoFromMySQL: Query execution on server '%s' failed -- %s",
                   m_serverName.GetText(), error.GetText());
        return 0;
    }
    return 1;
}

// Copies the stored result into the memory table, inside one transaction so the inserts are not
// committed one by one. A row that cannot be stored is logged and left out while the rest still go
// in. It must run before the user's select is prepared, as the authorizer would refuse the insert.
int ProcessListMgr::FillProcessListTable(qxMysql& mysql, int isVersion563, qxString& error) {
    qxString ignored;
    m_db.Exec("BEGIN", ignored);
    sqlite3_stmt* insert = nullptr;
    qxString info, text;
    while (mysql.FetchRow()) {
        if (!insert && !m_db.Prepare(&insert, kInsertRow)) {
            error.SetAs(m_db.GetErrorText());
            LogFailure(__LINE__, -1, "GetProcessListInfoFromMySQL: Unable to populate SQLite table for '%s' -- %s",
                       m_serverName.GetText(), error.GetText());
            continue;
        }
        // The indexes follow the columns of SHOW FULL PROCESSLIST: Id 0, User 1, Host 2, db 3,
        // Command 4, Time 5, State 6, Info 7.
        const char* id = mysql.GetValue(0);
        const char* command = mysql.GetValue(4);
        const char* state = mysql.GetValue(6);
        const char* raw = mysql.GetValue(7);
        // Missing values are stored as the text "(NULL)" because a real NULL makes a comparison
        // such as info <> 'x' neither true nor false, and the row would drop out of the user's
        // select.
        info.SetAs(raw ? raw : "(NULL)");
        // The buttons are chosen from the untouched statement, before redaction, normalization and
        // the cut below change the text they depend on.
        const char* buttons = RowButtons(command, info, isVersion563);
        if (raw) {
            // Secrets are removed for every viewer; literals are replaced only for users without
            // the right to see them. Both happen before the insert, so a user's select cannot
            // reach the original text.
            RedactSecrets(info);
            if (!m_showLiterals) {
                text.Clear();
                NormalizeQuery(info.GetText(), info.GetLength(), text, INT_MAX / 2);
                info.SetAs(text);
            }
            // If the limit falls on the last byte of E2 82 AC, keep moves back over AC and 82 and
            // stops at E2. The stored text then ends before that character and remains valid
            // UTF-8.
            if (info.GetLength() > kMaxStoredInfoBytes) {
                // Cut to what the select may read, on a character's first byte.
                size_t keep = kMaxStoredInfoBytes;
                while (keep > 0 && (static_cast<unsigned char>(info.GetText()[keep]) & 0xC0) == 0x80) --keep;
                text.SetAs(info.GetText(), static_cast<int>(keep));
                info.SetAs(text);
            }
        }
        m_db.Reset(&insert);
        m_db.ClearBindings(&insert);
        m_db.BindInt64(&insert, 1, id ? static_cast<int64_t>(strtoull(id, nullptr, 10)) : 0);
        m_db.BindText(&insert, 2, mysql.GetValue(1));
        m_db.BindText(&insert, 3, mysql.GetValue(2));
        m_db.BindText(&insert, 4, mysql.GetValue(3) ? mysql.GetValue(3) : "(NULL)");
        m_db.BindText(&insert, 5, command);
        m_db.BindText(&insert, 6, mysql.GetValue(5));
        m_db.BindText(&insert, 7, state ? state : "(NULL)");
        m_db.BindText(&insert, 8, info);
        m_db.BindText(&insert, 9, buttons);
        if (!m_db.Step(&insert, 1)) {
            error.SetAs(m_db.GetErrorText());
            LogFailure(__LINE__, -1, "GetProcessListInfoFromMySQL: Unable to populate SQLite table for '%s' -- %s",
                       m_serverName.GetText(), error.GetText());
        }
    }
    m_db.Finalize(&insert);
    m_db.Exec("COMMIT", ignored);
    mysql.FreeResult();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Actions

int ProcessListMgr::GetProcessList() {
    // This text stands when the server is unknown or the memory table cannot be opened; later
    // failures replace it with their own.
    qxString error(kNoConnection);
    int ok = m_known && OpenProcessListTempDb();
    if (ok) {
        qxMysql mysql(g_MainLog, m_serverName.GetText(), 0);
        qxString message;
        if (!Connect(mysql)) {
            error.SetAs(mysql.GetErrorText());
            LogFailure(__LINE__, -1, "GetProcessListInfoFromMySQL: Unable to connect to server '%s'",
                       m_serverName.GetText());
            ok = 0;
        } else if (!mysql.CheckVersionSupported(message)) {
            error.SetAs(message);
            LogFailure(__LINE__, -1, "GetProcessListInfoFromMySQL: %s '", message.GetText());
            ok = 0;
        } else {
            // The statements come back as the server holds them, whatever their characters.
            if (!mysql.SetNames("utf8mb4")) mysql.SetNames("utf8");
            mysql.FreeResult();
            // The table is filled here, before AppendSelectAsJSON installs the authorizer. The
            // MySQL connection goes out of scope with this block, so the user's select works on
            // the copied rows alone.
            ok = ReadProcessList(mysql, error) && FillProcessListTable(mysql, mysql.IsVersion563OrLater(), error);
        }
    }
    if (ok) {
        m_body.Clear();
        ok = AppendSelectAsJSON(m_body, error);
    }
    if (!ok) {
        Fail(error.GetText());
        return 0;
    }
    m_bodyKind.SetAs("JSON");
    return 1;
}

// Tries a select on an empty processlist table, without contacting the MySQL server. It uses the
// same prepare and step as the real run, so the same rules decide. One step is enough to bring up
// errors that show only on execution, but not those that depend on a row's values.
int ProcessListMgr::CheckSelect(const char* sql, qxString& error) {
    if (!m_known || !*sql || !OpenProcessListTempDb()) {
        error.SetAs("Invalid query!");
        LogFailure(__LINE__, -1, "ValidateSelectQuery: Invalid query!");
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    int ok = PrepareUserSelect(sql, &stmt, error);
    if (ok) {
        const int rc = StepUserSelect(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            UserSelectError(error);
            ok = 0;
        }
    }
    // PrepareUserSelect leaves stmt null when it fails, and finalizing null does nothing, so both
    // outcomes can pass through here.
    sqlite3_finalize(stmt);
    if (!ok) LogFailure(__LINE__, -1, "ValidateSelectQuery: %s -- %s", error.GetText(), sql);
    // What the check built goes with it.
    m_db.Close();
    return ok;
}

int ProcessListMgr::ValidateSelectQuery() {
    // With an unknown server the right is not asked for; CheckSelect then refuses the select
    // itself with "Invalid query!".
    if (m_known && !HasRight(UserMgr::kServerEdit)) return 0;
    qxString error;
    if (!CheckSelect(Param("_selectquery"), error)) {
        Fail(error.GetText());
        return 0;
    }
    m_body.SetAs("1");
    return 1;
}

int ProcessListMgr::SaveSelectQuery() {
    if (!m_known) {
        Fail("0");
        return 0;
    }
    if (!HasRight(UserMgr::kServerEdit)) return 0;
    // Only a select that passes the check is kept.
    qxString error;
    const char* sql = Param("_selectquery");
    if (!CheckSelect(sql, error)) {
        Fail(error.GetText());
        return 0;
    }
    m_body.Sprintf("%d", g_ConfigMgr->SetProcessListQuery(m_server, sql));
    return 1;
}

int ProcessListMgr::GetSelectQuery() {
    if (!m_known) {
        LogFailure(__LINE__, -1, "GetSelectQuery: %s", kNoConnection);
        Fail(kNoConnection);
        return 0;
    }
    // The same lookup as in AppendSelectAsJSON, so the page shows the very select that
    // GetProcessList would run, the default included.
    SelectText(m_body);
    return 1;
}

int ProcessListMgr::GetDefaultSelectQuery() {
    m_body.SetAs(kDefaultSelectQuery);
    return 1;
}

int ProcessListMgr::GetProposedSelectQuery() {
    m_body.SetAs(kProposedSelectQuery);
    return 1;
}

// The answer has three forms: null when the process list could not be read, "" when the thread
// runs a statement that can be explained, and otherwise the refusal to show. Only the "" case
// fills statement. The returned text lives in refusal, so it must be used before that string is
// changed.
const char* ProcessListMgr::ReadThreadStatement(qxMysql& mysql, uint64_t threadId, qxString& statement,
                                                qxString& database, qxString& user, qxString& refusal) {
    statement.Clear();
    database.Clear();
    user.Clear();
    refusal.Clear();
    // The statement comes back in the characters it was sent in, and goes back the same way.
    if (!mysql.SetNames("utf8mb4")) mysql.SetNames("utf8");
    mysql.FreeResult();
    if (!mysql.Execute("SHOW FULL PROCESSLIST") || !mysql.StoreResult()) return nullptr;
    const int isVersion563 = mysql.IsVersion563OrLater();
    int found = 0;
    qxString info;
    while (mysql.FetchRow()) {
        const char* id = mysql.GetValue(0);
        if (!id || strtoull(id, nullptr, 10) != threadId) continue;
        found = 1;
        const char* raw = mysql.GetValue(7);
        info.SetAs(raw ? raw : "(NULL)");
        // Whether a statement can be explained is decided by the rule that draws the explain
        // button, so this action and the page agree.
        if (raw && RowButtons(mysql.GetValue(4), info, isVersion563) == kAllButtons) {
            FirstStatement(info.GetText(), statement);
            const char* db = mysql.GetValue(3);
            database.SetAs(db ? db : "");
            const char* name = mysql.GetValue(1);
            user.SetAs(name ? name : "");
        }
        break;
    }
    mysql.FreeResult();
    const unsigned long long shown = static_cast<unsigned long long>(threadId);
    if (!found) refusal.Sprintf("Thread %llu is not on the server any more.", shown);
    else if (!statement.GetLength()) refusal.Sprintf("Thread %llu runs no statement that can be explained.", shown);
    return refusal.GetText();
}

int ProcessListMgr::ExplainQuery() {
    if (!m_known) {
        LogFailure(__LINE__, -1, "ExplainQuery: %s", kNoConnection);
        qxString text;
        text.Sprintf("Error: %s", kNoConnection);
        Fail(text.GetText());
        return 0;
    }
    QueryExplainOptions options;
    options.allowDataChanging = 1;
    options.isMySQL57Always = 1;
    options.logSource = kSource;
    m_body.Clear();
    // Failure is set up front, so the early returns below only need to fill the body; the status
    // turns to SUCCESS on the last path alone.
    m_status.SetAs("FAILURE");
    // Only what a thread of the server runs is explained: a statement text of the request never is.
    uint64_t threadId = 0;
    if (!ProcessListSniffer::ParseThreadId(Param("threadid"), &threadId)) {
        RefuseExplain(m_server, options, "The statement to explain is chosen by its thread id.", m_body);
        return 0;
    }
    qxMysql mysql(m_serverName.GetText(), 0);
    if (!ConnectForExplain(mysql, m_server, options, m_body)) return 0;
    qxString statement, database, user, refusal;
    // Shared by both reads of the process list. The log gets the server's message, while the page
    // gets the error number and a pointer to the log.
    auto unread = [&]() {
        LogFailure(__LINE__, mysql.GetErrorNumber(), "ExplainQuery: Query execution failed -- %s", mysql.GetErrorText());
        m_body.Sprintf("Explain query failed!<br/>Error: %d, %s", mysql.GetErrorNumber(),
                       "The process list could not be read (the Qorval log has its message).");
        return 0;
    };
    const char* refused = ReadThreadStatement(mysql, threadId, statement, database, user, refusal);
    if (!refused) return unread();
    if (*refused) {
        RefuseExplain(m_server, options, refused, m_body);
        return 0;
    }
    // The narrower filter in front: a statement we read as the server does, of the kinds the
    // page explains, naming none of the server's own schemas, whose account (as the server
    // records it) the server confirms may read what it names.
    qxString text;
    // The checks run in order and the first one with a text wins, as each later one runs only
    // while filtered is still empty. ExplainRefusal has to come first because it fills text, which
    // ConfirmAccountMayRead takes.
    const char* filtered = ExplainRefusal(statement.GetText(), options.allowDataChanging, text);
    if (!*filtered) filtered = SystemSchemaRefusal("", database.GetText());
    if (!*filtered && !user.GetLength()) {
        refusal.Sprintf("This statement is not explained: the server names no account for thread %llu.",
                        static_cast<unsigned long long>(threadId));
        filtered = refusal.GetText();
    }
    if (!*filtered) filtered = ConfirmAccountMayRead(mysql, user.GetText(), database.GetText(), text.GetText());
    if (*filtered) {
        RefuseExplain(m_server, options, filtered, m_body);
        return 0;
    }
    // The plan the thread executes, asked of the server: nothing of the statement is sent again.
    const QueryExplainResult result = ExplainRunningThread(mysql, m_server, threadId, options, m_body);
    if (result != QueryExplainResult::Json && result != QueryExplainResult::Text) return 0;
    // The plan is the checked statement's only while the thread still runs that statement.
    qxString plan, again, againDatabase, againUser, againRefusal;
    plan.SetAs(m_body);
    // Suppose thread 42 ran A when it was checked and has moved on to B: again holds B, the
    // comparison fails and the plan is dropped. Database and user are compared too, as the same
    // text can mean other tables or other rights under them.
    refused = ReadThreadStatement(mysql, threadId, again, againDatabase, againUser, againRefusal);
    if (!refused) return unread();
    if (*refused || again.Compare(statement.GetText()) != 0 || againDatabase.Compare(database.GetText()) != 0 ||
        againUser.Compare(user.GetText()) != 0) {
        refusal.Sprintf(kExplainNotRunning, static_cast<unsigned long long>(threadId));
        RefuseExplain(m_server, options, refusal.GetText(), m_body);
        return 0;
    }
    m_body.SetAs(plan);
    m_status.SetAs("SUCCESS");
    if (result == QueryExplainResult::Json) m_bodyKind.SetAs("JSON");
    return 1;
}

int ProcessListMgr::KillThread() {
    const char* idText = Param("threadid");
    qxString user;
    // The name is fetched first because failures, including the unknown server, are logged with
    // the user who asked.
    if (g_SessionMgr) g_SessionMgr->GetUserName(m_sessionKey, user);
    qxString text;
    if (!m_known) {
        LogFailure(__LINE__, -1, "Killing thread (id:%s) failed by Qorval-user '%s'! Error: %s", idText,
                   user.GetText(), kNoConnection);
        text.Sprintf("Killing thread (id:%s) failed!<br/>Error: %s", idText, kNoConnection);
        Fail(text.GetText());
        return 0;
    }
    if (!HasRight(UserMgr::kKillQuery)) return 0;
    uint64_t threadId = 0;
    if (!ProcessListSniffer::ParseThreadId(idText, &threadId)) {
        LogFailure(__LINE__, -1, "Killing thread (id:%s) failed by Qorval-user '%s'! Error: %s", idText,
                   user.GetText(), "not a thread id");
        text.Sprintf("Killing thread (id:%s) failed!<br/>Error: %s", idText, "The thread id must be a whole number.");
        Fail(text.GetText());
        return 0;
    }
    const unsigned long long id = static_cast<unsigned long long>(threadId);
    qxMysql mysql(g_MainLog, m_serverName.GetText(), 0);
    // Kept apart from killed so the log can tell a KILL that could not be run from one that was
    // sent but did not end the thread. A failed connection leaves both at 0 and shares the error
    // reply below.
    int sent = 0;
    int killed = 0;
    if (!Connect(mysql)) {
        LogFailure(__LINE__, -1, "KillThread: Unable to connect to server '%s'. Qorval-user '%s'",
                   m_serverName.GetText(), user.GetText());
    } else {
        killed = ProcessListSniffer::KillThreadOnServer(m_server, mysql, threadId, &sent);
        if (!sent)
            LogFailure(__LINE__, -1, "KillThread: Query execution on server '%s' failed. Qorval-user '%s'",
                       m_serverName.GetText(), user.GetText());
        else if (!killed)
            LogFailure(__LINE__, mysql.GetErrorNumber(), "%s", mysql.GetErrorText());
    }
    if (!killed) {
        qxString error(mysql.GetErrorText());
        text.Sprintf("Killing thread (id:%llu) failed! Qorval-user '%s'<br/>Error: %d, %s", id, user.GetText(),
                     mysql.GetErrorNumber(), error.GetText());
        Fail(text.GetText());
        return 0;
    }
    qxString done;
    done.Sprintf("Thread (id:%llu) killed successfully by Qorval-user '%s'!", id, user.GetText());
    qxLogMsg(done.GetText());
    m_body.Sprintf("Thread (id:%llu) killed successfully!", id);
    return 1;
}

int ProcessListMgr::SetRefreshInterval() {
    if (!m_known) {
        Fail(kNoConnection);
        return 0;
    }
    if (!HasRight(UserMgr::kServerEdit)) return 0;
    const char* unit = Param("_intervalunit");
    int count = 0;
    if (!ParsePositive(Param("_interval"), &count)) {
        Fail("The refresh interval must be a whole number above 0.");
        return 0;
    }
    // The unit is checked before ToSeconds sees it, so only these three spellings, in any letter
    // case, reach the calculation.
    if (!EqualNoCase(unit, "Second(s)") && !EqualNoCase(unit, "Minute(s)") && !EqualNoCase(unit, "Hour(s)")) {
        Fail("The refresh interval's unit must be Second(s), Minute(s) or Hour(s).");
        return 0;
    }
    // The product is formed in 64 bits, because nine digits of hours do not fit an int. At 3600
    // seconds an hour, 596523 hours give 2147482800 and pass, while 596524 give 2147486400 and are
    // refused.
    const long long seconds = static_cast<long long>(count) * ToSeconds(1, unit);
    if (seconds > INT_MAX) {
        Fail("The refresh interval is too long.");
        return 0;
    }
    // This changes the request's own m_server; the new interval lasts only once EditConnection has
    // saved it.
    m_server.query_capture_interval = static_cast<int>(seconds);
    if (!g_ConfigMgr->EditConnection(m_server, m_serverName.GetText(), 1)) {
        Fail("Unable to save the details.<br/>An internal error occurred. Please check the log for details");
        return 0;
    }
    m_body.Sprintf("Refresh interval for the server %s changed successfully!", m_serverName.GetText());
    return 1;
}

// The settings belong to the whole installation, so no known server is needed. They go out as
// envelope members and the body stays empty, and Dispatch does not set the plain text content type
// for this action.
int ProcessListMgr::GetProcesslistConfigInfo() {
    if (!g_ConfigMgr) return 0;
    qxString critical, warning1, warning2, criticalColor, warning1Color, warning2Color;
    g_ConfigMgr->GetProcesslistSettings(critical, warning1, warning2, criticalColor, warning1Color, warning2Color);
    qxString number;
    m_body.Clear();
    AddEnvelopeMember("ProcessListCriticalTime", critical.GetText());
    AddEnvelopeMember("ProcessListWarning1Time", warning1.GetText());
    AddEnvelopeMember("ProcessListWarning2Time", warning2.GetText());
    AddEnvelopeMember("ProcessListCriticalColor", criticalColor.GetText());
    AddEnvelopeMember("ProcessListWarning1Color", warning1Color.GetText());
    AddEnvelopeMember("ProcessListWarning2Color", warning2Color.GetText());
    number.Sprintf("%d", g_ConfigMgr->GetProcesslistAutoadjustHeight());
    AddEnvelopeMember("ProcessListAutoAdjustHeight", number.GetText());
    number.Sprintf("%d", g_ConfigMgr->GetProcesslistTruncatedQuery());
    AddEnvelopeMember("ProcessListTruncatedQuery", number.GetText());
    return 1;
}
