// CompareConfig: the latest stored global variables of one server as one JSON object.
#include "reports/compareconfig.h"

#include <cstring>
#include <string>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/role.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "compareconfig";
const char kPrefix[] = "Qorval.MySQL.GlobalVariable.";
const char kInternalError[] = "An internal error occurred. Please check the log for details";
const char kNoData[] = "No data available. <br>Make sure you have entered valid MySQL server details.";

// The UNIQUE name is what lets the insert replace a row instead of adding a second one. The
// '(n/a)' default would apply only to an insert that leaves the value out, and the insert below
// binds both columns.
const char kCreateSql[] =
    "CREATE TEMPORARY TABLE IF NOT EXISTS [variable_list] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, "
    "[variable_name] TEXT UNIQUE, [variable_value] TEXT NOT NULL DEFAULT '(n/a)')";
// The newest value of every global variable: one seek of the (metric_id, timestamp_id) key per
// variable.
const char kFetchSql[] =
    "SELECT m.[metric_desc], (SELECT s.[metric_now] FROM [snapshot_master] s WHERE s.[metric_id] = m.[metric_id] "
    "ORDER BY s.[timestamp_id] DESC LIMIT 1) AS [metric_now] FROM [metric_master] m "
    "WHERE instr(m.[metric_desc], 'Qorval.MySQL.GlobalVariable.') > 0 "
    "AND m.[metric_desc] <> 'Qorval.MySQL.GlobalVariable.timestamp'";
const char kInsertSql[] = "INSERT OR REPLACE INTO [variable_list] ([variable_name], [variable_value]) VALUES (?, ?)";
const char kListSql[] = "SELECT [variable_name], [variable_value] FROM [variable_list] ORDER BY variable_name";

}  // namespace

CompareConfig::CompareConfig(qxHttpRequest* request, int passThrough)
    : ObjectBase(request, passThrough), m_memoryDb(g_MainLog, nullptr, nullptr) {}

// Runs on every path, so the early returns of GetVariableDetails need no cleanup of their own for
// the in-memory database.
CompareConfig::~CompareConfig() { Close(); }

// The kept insert statement belongs to m_memoryDb and has to go first: SQLite's plain close
// refuses a connection that still has prepared statements.
void CompareConfig::Close() {
    m_memoryDb.Finalize(&m_insert);
    m_memoryDb.Close();
}

int CompareConfig::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<CompareConfig>(request, passThrough, sessionKey);
}

void CompareConfig::Dispatch(const qxString& action) {
    if (!action.EqualsNoCase("GetVariableDetails")) return;
    // The comparison is the Server config page's.
    SetContentType(kTextPlain);
    // Nothing about the server is read before this check has passed.
    if (!RequireTab(Role::kServerConfigTab)) return;
    GetVariableDetails();
}

// The caller passes its own __LINE__, so the log points at the failing step and not at this
// helper. The format needs exactly one %s, which takes the connection's error text.
void CompareConfig::LogSQLite(int line, const char* format, qxSQLite& db) {
    qxLogError(kSource, line, -1, m_serverName.GetText(), format, db.GetText());
}

// Runs the steps in a fixed order: create the table, fill it from the server's file, then write it
// out as JSON. Each failing step ends the request with FAILURE and 0; only a complete object
// returns 1.
int CompareConfig::GetVariableDetails() {
    m_serverName.SetAs(*m_request->GetParam("_servername"));
    SetContentType(kTextPlain);
    if (!CreateTempTableForVariables()) {
        m_status.SetAs("FAILURE");
        m_body.Clear();
        return 0;
    }
    if (m_serverName.GetLength() == 0) {
        m_status.SetAs("FAILURE");
        m_body.SetAs("No servers selected");
        return 0;
    }
    // The body may be empty here: LoadServerVariables clears m_error for an unknown or forbidden
    // server and sets a text only for a database failure.
    if (!LoadServerVariables()) {
        m_status.SetAs("FAILURE");
        m_body.SetAs(m_error);
        return 0;
    }
    // The load itself succeeded, but no description came with both a name and a value. This gets
    // its own reply, with a hint about the server's settings.
    if (m_inserted == 0) {
        SetNoDataReply();
        return 0;
    }
    if (!AppendVariableNames()) {
        m_status.SetAs("FAILURE");
        m_bodyKind.Clear();
        m_body.SetAs(m_error);
        return 0;
    }
    return 1;
}

int CompareConfig::CreateTempTableForVariables() {
    // The constructor had no server name to give the database; it is known only from the request.
    m_memoryDb.SetServerName(m_serverName.GetText());
    if (!m_memoryDb.Open(":memory:", 0, 0) || !m_memoryDb.Prepare(nullptr, kCreateSql)) {
        LogSQLite(__LINE__, "CreateTempTableForVariables: Unable to open and prepare SQLite statement -- %s",
                  m_memoryDb);
        return 0;
    }
    const int ok = m_memoryDb.Step(nullptr, 1);
    if (!ok) LogSQLite(__LINE__, "CreateTempTableForVariables: Unable to execute SQLite statement -- %s", m_memoryDb);
    // The step's result is kept in ok and its error logged before the statement is released.
    m_memoryDb.Finalize(nullptr);
    return ok;
}

int CompareConfig::LoadServerVariables() {
    ConnectionDetails server;
    UserMgr users(m_request, m_passThrough);
    // The tests short-circuit: access is asked only for a server the configuration knows. Both
    // refusals share one branch, so the reply does not tell them apart.
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(m_serverName.GetText(), server) ||
        !users.HasServerAccessByName(m_sessionKey, m_serverName.GetText())) {
        m_error.Clear();
        return 0;
    }
    return AddVariableNamesToTempTable(server);
}

int CompareConfig::AddVariableNamesToTempTable(const ConnectionDetails& server) {
    qxString path;
    // A directoryPath of /data/s1 gives /data/s1/mysql.data.
    path.Sprintf("%s/%s", server.directoryPath.GetText(), "mysql.data");
    return LoadVariablesFromFile(path.GetText());
}

int CompareConfig::LoadVariablesFromFile(const char* path) {
    qxSQLite serverDb(g_MainLog, nullptr, m_serverName.GetText());
    if (!serverDb.Open(path, 1, 300000)) {
        LogSQLite(__LINE__, "AddVariableNamesToTempTable: Unable to open the SQLite DB -- %s", serverDb);
        m_error.SetAs(kInternalError);
        return 0;
    }
    const int ok = FetchVariableValues(serverDb);
    serverDb.Close();
    return ok;
}

// Copies each usable row into the temporary table. A failed insert stops the copy and returns 0
// with m_error set; the statement is finalized either way, before the caller closes the database.
int CompareConfig::FetchVariableValues(qxSQLite& serverDb) {
    sqlite3_stmt* stmt = nullptr;
    if (!serverDb.Prepare(&stmt, kFetchSql)) {
        LogSQLite(__LINE__, "FetchVariableValues: Unable to prepare SQLite statement -- %s", serverDb);
        m_error.SetAs(kInternalError);
        return 0;
    }
    const size_t prefixLength = sizeof kPrefix - 1;
    int ok = 1;
    while (serverDb.Step(&stmt, 1) && serverDb.GetLastResult() == SQLITE_ROW) {
        const char* desc = serverDb.GetText(&stmt, 0);
        const char* value = serverDb.GetText(&stmt, 1);
        // The subquery yields NULL for a metric that has no snapshot row. Such a variable is left
        // out of the answer altogether.
        if (!desc || !value) continue;
        // The query accepts the prefix anywhere in the description, so its position is searched
        // for and the name starts right behind it: a description ending in
        // GlobalVariable.max_connections gives max_connections.
        const char* at = strstr(desc, kPrefix);
        if (!at) continue;
        if (!InsertValueIntoTempTable(at + prefixLength, value)) {
            ok = 0;
            break;
        }
    }
    serverDb.Finalize(&stmt);
    return ok;
}

int CompareConfig::InsertValueIntoTempTable(const char* name, const char* value) {
    // Prepared on the first row and reused for all later ones; Close releases it.
    if (!m_insert && !m_memoryDb.Prepare(&m_insert, kInsertSql)) {
        LogSQLite(__LINE__, "InsertValueIntoTempTable: Unable to prepare SQLite statement -- %s", m_memoryDb);
        m_error.SetAs(kInternalError);
        return 0;
    }
    m_memoryDb.BindText(&m_insert, 1, name);
    m_memoryDb.BindText(&m_insert, 2, value);
    const int ok = m_memoryDb.Step(&m_insert, 1);
    // SQLite rejects new bindings on a statement that was stepped and not reset, so the reset must
    // come before the next row, also after a failed step.
    m_memoryDb.Reset(&m_insert);
    if (!ok) {
        LogSQLite(__LINE__, "InsertValueIntoTempTable: Unable to execute SQLite statement -- %s", m_memoryDb);
        m_error.SetAs(kInternalError);
        return 0;
    }
    // Counts successful inserts, not distinct names: a name that replaces its earlier row is
    // counted again.
    ++m_inserted;
    return 1;
}

void CompareConfig::SetNoDataReply() {
    m_error.SetAs(kNoData);
    UserMgr users(m_request, m_passThrough);
    // Only a session that passes this check gets the link to the edit page; others see the plain
    // text.
    if (users.ValidateAction(m_sessionKey, 1)) {
        // An HTML fragment the page shows as such: the name is escaped for it.
        qxString name(m_serverName.GetText());
        name.EscapeHTML(1);
        m_error.AddSprintf("<br/>Click <a class='link' href = '#register-server?action=Edit&server=%s'>here</a> to "
                           "review settings.",
                           name.GetText());
    }
    m_status.SetAs("FAILURE");
    m_body.SetAs(m_error);
}

int CompareConfig::AppendVariableNames() {
    sqlite3_stmt* stmt = nullptr;
    if (!m_memoryDb.Prepare(&stmt, kListSql)) {
        LogSQLite(__LINE__, "AppendVariableNames: Unable to prepare SQLite statement -- %s", m_memoryDb);
        m_error.SetAs(kInternalError);
        return 0;
    }
    std::string out;
    int rows = 0;
    while (m_memoryDb.Step(&stmt, 1) && m_memoryDb.GetLastResult() == SQLITE_ROW) {
        qxString name(m_memoryDb.GetText(&stmt, 0));
        name.EscapeJSON();
        // The value as the server gave it ("A,B" stays "A,B").
        qxString value(m_memoryDb.GetText(&stmt, 1));
        value.EscapeJSON();
        // The first row opens the object and later ones add a comma: a=1 and b=2 become
        // {"a":"1","b":"2"}. Every value is written as a string, numbers too.
        out += rows++ ? "," : "{";
        out += "\"";
        out += name.GetText();
        out += "\":\"";
        out += value.GetText();
        out += "\"";
    }
    m_memoryDb.Finalize(&stmt);
    // Without a row the opening brace was never written, so the function leaves before adding the
    // closing one.
    if (rows == 0) {
        m_error.SetAs(kNoData);
        return 0;
    }
    out += "}";
    m_body.SetAs(out.c_str(), static_cast<int>(out.size()));
    m_bodyKind.SetAs("JSON");
    return 1;
}
