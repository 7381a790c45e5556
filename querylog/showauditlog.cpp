// ShowAuditLog: the audit-log page's actions, its plugin test and the CSV export.
#include "querylog/showauditlog.h"

#include <time.h>

#include <strings.h>

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "querylog/mariadbauditlog.h"
#include "querylog/mysqlauditlog.h"
#include "querylog/showproblemsql.h"
#include "service/configmgr.h"
#include "src/qxcsv.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxnormalize.h"
#include "src/qxutil.h"
#include "web/downloads.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "showauditlog";

// Null compares as an empty text, so two nulls are equal.
bool EqualNoCase(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

const char kDisabled[] =
    "Audit log is disabled for the server! Click <a id='open_edit_server' class='link' data_tab='advancedTab' "
    "data_subtab='Audit_Log'>here</a> to enable audit log.";
const char kEmptyPath[] =
    "Empty Audit log filename! Click <a id='open_edit_server' class='link' data_tab='advancedTab' "
    "data_subtab='Audit_Log'>here</a> to enter filename.";

// The export's columns: the work table's column and the name it has in the file.
struct ExportColumn {
    const char* column;
    const char* name;
};
// One table drives three things: the export's select list, its headings, and the sort names
// accepted from the page. The order of the entries is the order of the cells.
const ExportColumn kExportColumns[] = {
    {"timestamp", "Timestamp"}, {"serverhost", "Server Host"}, {"username", "Username"},
    {"host", "User Host"},      {"connectionid", "Connection Id"}, {"queryid", "Query Id"},
    {"operation", "Operation"}, {"database", "DB"},           {"object", "Table / Query"},
    {"retcode", "Retcode"},
};
// These index both kExportColumns and the columns of the export's SELECT, so moving an entry above
// means changing them too.
const int kTimestampColumn = 0;
const int kOperationColumn = 6;
const int kDatabaseColumn = 7;
const int kObjectColumn = 8;

// One member of a row object: "name": "value", the value JSON-escaped.
void AddMember(qxString& out, const char* name, const char* value, int first) {
    // The value is copied because the escaping changes the string in place; a null becomes an
    // empty text, so the member is present in each row.
    qxString escaped;
    escaped.SetAs(value ? value : "");
    escaped.EscapeJSON();
    out.AddSprintf("%s\"%s\": \"%s\"", first ? "" : ", ", name, escaped.GetText());
}

}  // namespace

ShowAuditLog::ShowAuditLog(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

// The reader was handed a pointer to m_workDb, so it goes before the database's statement is
// finalized.
ShowAuditLog::~ShowAuditLog() {
    m_reader.reset();
    m_workDb.Finalize();
}

// A missing parameter, or no request at all, gives an empty string rather than null, so callers
// can compare or dereference the result directly.
const char* ShowAuditLog::Param(const char* name) {
    qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

void ShowAuditLog::LogFailure(const char* message) {
    // The server name is passed as null until ResolveServer has filled it.
    qxLogError(kSource, __LINE__, -1, m_serverName.GetLength() ? m_serverName.GetText() : nullptr, "%s", message);
}

int ShowAuditLog::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    ShowAuditLog page(request, passThrough);
    page.SetSessionId(sessionKey);
    page.HandleAction();
    // ExportAsCSV sends its own reply and sets m_replySent; a second one must not follow it. The
    // result of HandleAction is not used, since the outcome is already in the status and body.
    if (!page.m_replySent) page.SendResponse();
    return 1;
}

// The steps build on each other: the tab right, then the task key, then the server, then the work
// database, and only then the action. Each failure ends the request before the next step is tried.
int ShowAuditLog::HandleAction() {
    SetContentType(kTextPlain);
    if (!RequireTab(kAuditLogTab)) return 0;
    const char* action = Param("_action");
    m_taskKey.SetAs(Param("_sessionid"));
    // The key becomes the table name, which later goes into SQL text between brackets and not as a
    // bound value, so its form is checked before it is used.
    if (!ShowProblemSQL::IsValidTaskKey(m_taskKey)) {
        m_status.SetAs("FAILURE");
        m_body.SetAs(ShowProblemSQL::kInvalidTaskKey);
        return 0;
    }
    m_tableName.SetAs(m_taskKey);
    if (!ResolveServer()) return 0;
    // Actions on the task itself are answered here, before the work database is opened, because
    // they do not need it.
    if (ShowProblemSQL::AnswerTaskAction(*this, action, m_taskKey)) return 1;
    if (!OpenWorkDb()) {
        m_status.SetAs("FAILURE");
        m_body.Clear();
        return 0;
    }
    {
        UserMgr users(nullptr, 0);
        // Settled once per request; VisibleObject reads it for each row, on the page and in the
        // export alike.
        m_showLiterals = users.ValidateAction(m_sessionKey, UserMgr::kShowLiterals);
    }
    if (EqualNoCase(action, "ParseAuditLog")) return ParseAuditLog();
    if (EqualNoCase(action, "Paging")) return Paging();
    if (EqualNoCase(action, "ExportAsCSV")) return ExportAsCSV();
    return 1;
}

int ShowAuditLog::ResolveServer() {
    m_serverName.SetAs(Param("_servername"));
    // Answers 0 when the session may not see the server, which stops HandleAction before any table
    // is touched.
    return GetVisibleServer(m_serverName.GetText(), m_server);
}

// --- Work database ---

int ShowAuditLog::OpenWorkDb() {
    // The connection is found by session and server, so a later Paging or export request reaches
    // the tables an earlier reading left. The run table is a TEMP table, which SQLite ties to one
    // connection, so a different connection would not see it.
    m_workConnection = ShowProblemSQL::SessionWorkDb(m_sessionKey, m_serverName.GetText());
    if (!m_workConnection) return 0;
    m_workDb.UseConnection(*m_workConnection, m_serverName.GetText());
    return 1;
}

// For statements without rows. The statement is finalized on both paths, and the error text is
// logged before that.
int ShowAuditLog::ExecuteSql(const qxString& sql) {
    if (!m_workDb.Prepare(nullptr, sql) || !m_workDb.Step(nullptr, 1)) {
        LogFailure(m_workDb.GetErrorText());
        m_workDb.Finalize();
        return 0;
    }
    m_workDb.Finalize();
    return 1;
}

// All three go together, because a task key can be used for a second reading. SaveRun creates its
// table without IF NOT EXISTS and would fail if the old one were still there.
int ShowAuditLog::DropWorkTables() {
    qxString sql;
    sql.Sprintf("DROP TABLE IF EXISTS [temp_%s]", m_tableName.GetText());
    if (!ExecuteSql(sql)) return 0;
    sql.Sprintf("DROP TABLE IF EXISTS [%s run]", m_tableName.GetText());
    if (!ExecuteSql(sql)) return 0;
    sql.Sprintf("DROP TABLE IF EXISTS [%s]", m_tableName.GetText());
    return ExecuteSql(sql);
}

// --- Reading ---

int ShowAuditLog::ParseAuditLog() {
    // The task is registered under the same keys that ReadAuditLog later uses to ask for a cancel.
    if (!g_SessionMgr || !g_SessionMgr->AddTask(m_sessionKey, m_taskKey)) return 0;
    // The server's settings are checked before anything is dropped, so a refused request leaves
    // the tables of an earlier reading alone.
    if (m_server.auditlog_status != 1) {
        m_status.SetAs("FAILURE");
        m_body.SetAs(kDisabled);
        return 0;
    }
    if (!m_server.audit_logpath.GetLength()) {
        m_status.SetAs("FAILURE");
        m_body.SetAs(kEmptyPath);
        return 0;
    }
    if (!DropWorkTables() || !AuditLog::CreateWorkTable(m_workDb, m_tableName, nullptr)) return 0;
    qxString error;
    if (!ReadAuditLog(error)) {
        m_status.SetAs("FAILURE");
        // The reading can fail without a text, for example after a cancel, and then the general
        // one is shown.
        m_body.SetAs(error.GetLength() ? error.GetText() : "Something went wrong");
        return 0;
    }
    // Must come before the output: ReadRun takes the page's totals from the table made here.
    SaveRun();
    qxString json;
    const int64_t own = m_reader ? m_reader->GetOwnCount() : 0;
    // A read that found nothing for other reasons does not enter this branch; it ends at the "No
    // data found" reply below.
    if (own > 0 && m_reader->GetRecordCount() == 0) {
        // No record is shown and this system's own statements are among what was left out.
        const int64_t read = m_reader->GetReadCount();
        auto grouped = [](int64_t n) {
            std::string digits = std::to_string(n), out;
            for (size_t i = 0; i < digits.size(); ++i) {
                // A comma goes in where the digits still to come are a multiple of three: 1234567
                // has 6 left at index 1 and 3 left at index 4, giving 1,234,567.
                if (i && (digits.size() - i) % 3 == 0) out += ',';
                out += digits[i];
            }
            return out;
        };
        qxString text;
        // When the two counts are equal, nothing else was read. Otherwise the remaining records
        // were dropped by the lists, and the text says so.
        if (own == read)
            text.Sprintf("%s record%s read; all are this system's own statements (Qorval sends them to the server "
                         "itself), and \"Hide Qorval's own statements\" leaves them out.",
                         grouped(read).c_str(), read == 1 ? "" : "s");
        else
            text.Sprintf("%s records read; none is shown: %s are this system's own statements (Qorval sends them to "
                         "the server itself), which \"Hide Qorval's own statements\" leaves out, the others were left "
                         "out by the user, host and operation lists.",
                         grouped(read).c_str(), grouped(own).c_str());
        text.Add("<br>To see them: untick \"Hide Qorval's own statements\".");
        m_status.SetAs("FAILURE");
        m_body.SetAs(text);
        return 0;
    }
    // A page that asks for rows a page at a time gets the first; a caller that does not, all.
    if (*Param("rows")) {
        RunFacts facts;
        // With no records json stays empty, which ReplyJson turns into the failure text.
        if (ReadRun(facts) && facts.records > 0) ShowPage(facts, json);
    } else {
        ShowData(json);
    }
    return ReplyJson(json, "No data found in timerange");
}

// An empty json is the sign for "nothing to show" that ShowPage and ShowData share: they write
// nothing on failure, and the caller chooses the text. The content type changes to JSON only for a
// real answer.
int ShowAuditLog::ReplyJson(const qxString& json, const char* emptyText) {
    if (!json.GetLength()) {
        m_status.SetAs("FAILURE");
        m_body.SetAs(emptyText);
        return 0;
    }
    SetContentType(kApplicationJson);
    m_bodyKind.SetAs("JSON");
    m_body.SetAs(json);
    return 1;
}

// --- The run's facts and its pages ---

void ShowAuditLog::SaveRun() {
    qxString sql;
    // The aggregates always give exactly one row, so the run is recorded even when the work table
    // is empty; records is then 0 and first and last are NULL. The four marks are bound from left
    // to right: kind, read count, capped, own count.
    sql.Sprintf("CREATE TEMP TABLE [%s run] AS SELECT ? AS [ismariadb], COUNT(*) AS [records], ? AS [readcount], "
                "? AS [capped], MIN([timestamp]) AS [first], MAX([timestamp]) AS [last], ? AS [owncount] FROM [%s]",
                m_tableName.GetText(), m_tableName.GetText());
    sqlite3_stmt* stmt = nullptr;
    // Reaching the maximum is taken as capped, so a log with exactly that many records is reported
    // as capped too.
    const int capped = m_reader && m_reader->GetRecordCount() >= AuditLog::kMaxRecords;
    if (!m_workDb.Prepare(&stmt, sql) || m_workDb.BindInt64(&stmt, 1, m_isMariaDB || m_isRds ? 1 : 0) != SQLITE_OK ||
        m_workDb.BindInt64(&stmt, 2, m_reader ? m_reader->GetReadCount() : 0) != SQLITE_OK ||
        m_workDb.BindInt64(&stmt, 3, capped) != SQLITE_OK ||
        m_workDb.BindInt64(&stmt, 4, m_reader ? m_reader->GetOwnCount() : 0) != SQLITE_OK || !m_workDb.Step(&stmt, 1))
        LogFailure(m_workDb.GetErrorText());
    m_workDb.Finalize(&stmt);
}

// Answers 0 and leaves facts as they were when the table is gone or has no row. The columns are
// read by position, so the SELECT and the indexes below have to stay in step.
int ShowAuditLog::ReadRun(RunFacts& facts) {
    qxString sql;
    sql.Sprintf("SELECT [ismariadb], [records], [readcount], [capped], [first], [last], [owncount] FROM [%s run]",
                m_tableName.GetText());
    sqlite3_stmt* stmt = nullptr;
    int ok = 0;
    if (m_workDb.Prepare(&stmt, sql) && m_workDb.Step(&stmt, 1) && m_workDb.GetLastResult() == SQLITE_ROW) {
        facts.withQueryId = m_workDb.GetInt(&stmt, 0);
        facts.records = m_workDb.GetInt64(&stmt, 1);
        facts.read = m_workDb.GetInt64(&stmt, 2);
        facts.capped = m_workDb.GetInt(&stmt, 3);
        facts.first = m_workDb.GetInt64(&stmt, 4);
        facts.last = m_workDb.GetInt64(&stmt, 5);
        facts.own = m_workDb.GetInt64(&stmt, 6);
        ok = 1;
    }
    m_workDb.Finalize(&stmt);
    return ok;
}

// The page sends a heading, such as "User Host", and only the matching column name from the table
// goes into the SQL: with DESC this gives ORDER BY [host] DESC, [id] DESC. The id settles equal
// values; without it their order could differ between two queries, and pages cut by LIMIT and
// OFFSET could repeat or lose rows. An unknown name or direction falls back to time order.
void ShowAuditLog::BuildPageOrder(const char* column, const char* order, qxString& out) {
    const char* name = nullptr;
    for (const ExportColumn& c : kExportColumns)
        if (EqualNoCase(column, c.name)) name = c.column;
    const int ascending = EqualNoCase(order, "ASC"), descending = EqualNoCase(order, "DESC");
    if (name && (ascending || descending))
        out.Sprintf("ORDER BY [%s] %s, [id] %s", name, ascending ? "ASC" : "DESC", ascending ? "ASC" : "DESC");
    else
        out.SetAs("ORDER BY [timestamp], [id]");
}

void ShowAuditLog::ShowPage(const RunFacts& facts, qxString& out) {
    // A missing or non-numeric value parses as 0 and so becomes 100; large values are cut to
    // kMaxPageRows.
    int64_t rows = strtoll(Param("rows"), nullptr, 10);
    if (rows < 1) rows = 100;
    if (rows > kMaxPageRows) rows = kMaxPageRows;
    // Rounds up: 250 records at 100 rows give (250 + 99) / 100 = 3 pages. A request for page 7 is
    // then moved to page 3, which starts at offset 200. An empty run still counts as one page, so
    // the page number never falls below 1.
    const int64_t pages = facts.records > 0 ? (facts.records + rows - 1) / rows : 1;
    int64_t page = strtoll(Param("page"), nullptr, 10);
    if (page < 1) page = 1;
    if (page > pages) page = pages;
    qxString order, data;
    BuildPageOrder(Param("_sortcolumn"), Param("_sortorder"), order);
    const int count = WriteRows(order.GetText(), rows, (page - 1) * rows, facts.withQueryId, data);
    // out is left empty so that ReplyJson reports the failure.
    if (count < 0) return;
    // The figures are written as quoted strings, not as JSON numbers, and the rows are added
    // separately because they are already finished JSON.
    out.Sprintf("{\"ismariadb\":\"%d\", \"records\":\"%" PRId64 "\", \"read\":\"%" PRId64
                "\", \"capped\":\"%d\", \"first\":\"%" PRId64 "\", \"last\":\"%" PRId64 "\", \"cap\":\"%d\", "
                "\"page\":\"%" PRId64 "\", \"total\":\"%" PRId64 "\", \"data\":[",
                facts.withQueryId ? 1 : 0, facts.records, facts.read, facts.capped, facts.first, facts.last,
                static_cast<int>(AuditLog::kMaxRecords), page, pages);
    out.Add(data);
    out.AddSprintf("], \"own\":\"%" PRId64 "\"}", facts.own);
}

int ShowAuditLog::Paging() {
    RunFacts facts;
    // This request reads no log; it depends entirely on the tables that ParseAuditLog left under
    // the same task key.
    if (!ReadRun(facts)) {
        m_status.SetAs("FAILURE");
        m_body.SetAs("The records of this reading are not available any more: read the audit log again.");
        return 0;
    }
    qxString json;
    ShowPage(facts, json);
    return ReplyJson(json, "The records of this reading could not be read.");
}

int ShowAuditLog::ConnectToMySQL(const ConnectionDetails& server, int reinit) {
    if (!m_mysql.Connect(server.mysql, -1, reinit, 0, nullptr, 60)) {
        LogFailure("ConnectToMySQL: Unable to connect to server");
        return 0;
    }
    qxString message;
    if (!m_mysql.CheckVersionSupported(message)) {
        // The finding is also stored with the configuration manager, and the connection is refused
        // although the login worked.
        if (g_ConfigMgr) g_ConfigMgr->SetMySQLVersionUnsupported(server, 0, message.GetText());
        LogFailure(message.GetText());
        return 0;
    }
    qxString sql;
    // The server closes a session that stays idle longer than this, so it is set 300 seconds above
    // the capture interval: 60 gives 360. If the statement fails, the session simply keeps its own
    // value.
    sql.Sprintf("SET SESSION wait_timeout=%d", server.capture_interval + 300);
    if (m_mysql.Execute(sql.GetText())) m_mysql.FreeResult(m_mysql.StoreResult());
    if (server.is_rds == 2 && m_mysql.Execute("SET SESSION autocommit=1;"))
        m_mysql.FreeResult(m_mysql.StoreResult());
    return 1;
}

// The connection is needed only to learn which plugin, and so which format, the log has. The
// choice of reader, its filter and its version flag must all be in place before Read, which fills
// the work table.
int ShowAuditLog::ReadAuditLog(qxString& error) {
    m_mysql.SetLogger(g_MainLog, m_serverName.GetText());
    if (!ConnectToMySQL(m_server, 0)) {
        error.SetAs("Can't connect to MySQL server!");
        LogFailure("ConnectToMySQL");
        return 0;
    }
    const int plugin = GetAuditPluginType(m_mysql, &error);
    if (plugin == kServerAuditPlugin) {
        m_isMariaDB = 1;
    } else if (plugin == kNoAuditPlugin) {
        // Only an RDS or Aurora instance has audit files of the cloud service to look for.
        qxString dir;
        // The error text from the plugin check is kept when no cloud audit log is found, and
        // cleared when one is.
        if ((m_server.is_rds != 1 && m_server.is_rds != 2) || !AuditLog::FindRdsAuditLog(m_server, dir)) return 0;
        error.Clear();
        m_isRds = 1;
    }
    // Asked after the slow steps of connecting and searching, before the log itself is opened. The
    // error stays empty here.
    if (g_SessionMgr && g_SessionMgr->IsTaskCancelled(m_sessionKey, m_taskKey)) return 0;
    m_settings.from.SetAs(Param("_from"));
    m_settings.to.SetAs(Param("_to"));
    m_settings.isAll = strcmp(Param("_isAll"), "1") == 0 ? 1 : 0;
    m_settings.path.SetAs(m_server.audit_logpath);
    // Mode 1 is a file of this machine, which only an administrator can choose for a server.
    m_settings.access = m_server.auditfileread_directorsftp == 1 ? 0 : 1;
    // What is left for the last branch is an audit_log plugin, whose files have a format of their
    // own.
    if (m_isMariaDB)
        m_reader.reset(new MariaDBAuditLog());
    else if (m_isRds)
        m_reader.reset(new RdsAuditLog());
    else
        m_reader.reset(new MySQLAuditLog());
    m_settings.filterUser.SetAs(Param("_filter_user"));
    m_settings.filterHost.SetAs(Param("_filter_host"));
    m_settings.filterOperation.SetAs(Param("_filter_operation"));
    // "Hide Qorval's own statements" (the page's box, on at first).
    if (strcmp(Param("_hideown"), "true") == 0) m_settings.hideUser.SetAs(m_server.mysql.GetUser());
    m_reader->SetFilter(m_settings);
    m_reader->SetVersionFlag(m_mysql.IsVersion5721OrLater());
    return m_reader->Read(m_settings, m_server, &m_workDb, m_sessionKey, m_taskKey, error);
}

// An active plugin wins at once. One that is installed but not active is only remembered and used
// when no active one turns up, with SERVER_AUDIT preferred. So a disabled SERVER_AUDIT beside an
// active audit_log gives kAuditLogPlugin.
int ShowAuditLog::GetAuditPluginType(qxMysql& connection, qxString* error) {
    if (!connection.Query("SELECT * from information_schema.plugins WHERE PLUGIN_NAME='SERVER_AUDIT' OR "
                          "PLUGIN_NAME='audit_log'") ||
        !connection.StoreResult())
        return connection.GetErrorNumber() == 1227 ? kAuditLogPlugin : kNoAuditPlugin;
    const int nameColumn = connection.GetColumnIndex("PLUGIN_NAME");
    const int statusColumn = connection.GetColumnIndex("PLUGIN_STATUS");
    int serverAudit = 0, auditLog = 0, found = kNoAuditPlugin;
    while (found == kNoAuditPlugin && connection.FetchRow()) {
        const char* name = nameColumn >= 0 ? connection.GetValue(nameColumn) : nullptr;
        const char* status = statusColumn >= 0 ? connection.GetValue(statusColumn) : nullptr;
        if (!name) continue;
        const int active = status && strcasecmp(status, "ACTIVE") == 0;
        if (strcasecmp(name, "SERVER_AUDIT") == 0) {
            if (active) found = kServerAuditPlugin;
            serverAudit = 1;
        } else if (strcasecmp(name, "audit_log") == 0) {
            if (active) found = kAuditLogPlugin;
            auditLog = 1;
        }
    }
    // Freed only after the loop, since name and status point into the current row.
    connection.FreeResult();
    if (found != kNoAuditPlugin) return found;
    if (serverAudit) return kServerAuditPlugin;
    if (auditLog) return kAuditLogPlugin;
    if (error) error->SetAs("Audit plugin not installed on server!");
    return kNoAuditPlugin;
}

// --- Output ---

const char* ShowAuditLog::VisibleObject(const char* operation, const char* object, qxString& scratch) {
    // Only the text of a QUERY can hold literals to hide; for other operations the object is
    // passed through. The result points either to object or into scratch, so it is valid only
    // until scratch is next changed.
    if (!object || m_showLiterals || !EqualNoCase(operation, "QUERY")) return object;
    scratch.Clear();
    NormalizeQuery(object, scratch, INT_MAX / 2);
    return scratch.GetText();
}

int ShowAuditLog::WriteRows(const char* order, int64_t limit, int64_t offset, int withQueryId, qxString& rows) {
    rows.Clear();
    qxString sql;
    sql.Sprintf("SELECT [timestamp], [serverhost], [username], [host], [connectionid], [queryid], [operation], "
                "[database], [object], [retcode] FROM [%s] %s",
                m_tableName.GetText(), order);
    // A limit of 0 means all rows, which is how ShowData calls this.
    if (limit > 0) sql.AddSprintf(" LIMIT %" PRId64 " OFFSET %" PRId64, limit, offset);
    sqlite3_stmt* stmt = nullptr;
    if (!m_workDb.Prepare(&stmt, sql)) {
        qxString message;
        message.Sprintf("ShowData: Unable to prepare SQLite statement -- %s", m_workDb.GetErrorText());
        LogFailure(message.GetText());
        // Distinct from 0, so callers can tell a failed statement from an empty result.
        return -1;
    }
    qxString scratch, number;
    int count = 0;
    while (m_workDb.Step(&stmt, 1) && m_workDb.GetLastResult() == SQLITE_ROW) {
        rows.Add(count++ ? ",{" : "{");
        AddMember(rows, "TS", m_workDb.GetText(&stmt, 0), 1);
        AddMember(rows, "shost", m_workDb.GetText(&stmt, 1), 0);
        AddMember(rows, "uname", m_workDb.GetText(&stmt, 2), 0);
        AddMember(rows, "host", m_workDb.GetText(&stmt, 3), 0);
        const int connectionId = m_workDb.GetInt(&stmt, 4);
        // An id of -1 leaves the cell blank. Otherwise the query id follows after a comma when the
        // log has one: connection 12 with query 345 gives "12,345".
        if (connectionId == -1)
            number.Clear();
        else if (withQueryId)
            number.Sprintf("%d,%d", connectionId, m_workDb.GetInt(&stmt, 5));
        else
            number.Sprintf("%d", connectionId);
        AddMember(rows, "conndet", number.GetText(), 0);
        const char* operation = m_workDb.GetText(&stmt, 6);
        AddMember(rows, "operation", operation, 0);
        AddMember(rows, "schema_name", m_workDb.GetText(&stmt, 7), 0);
        qxString operationCopy;
        operationCopy.SetAs(operation ? operation : "");
        AddMember(rows, "object", VisibleObject(operationCopy.GetText(), m_workDb.GetText(&stmt, 8), scratch), 0);
        const int retcode = m_workDb.GetInt(&stmt, 9);
        // A negative code means there is none to show, and the cell stays blank.
        if (retcode < 0)
            number.Clear();
        else
            number.Sprintf("%d", retcode);
        AddMember(rows, "retcode", number.GetText(), 0);
        rows.Add("}");
    }
    m_workDb.Finalize(&stmt);
    return count;
}

// The form for callers that do not page: all rows in time order, without the run's totals. It
// relies on the reader kind that ReadAuditLog set earlier in the same request.
void ShowAuditLog::ShowData(qxString& out) {
    out.Clear();
    const int withQueryId = m_isMariaDB || m_isRds;
    qxString rows;
    if (WriteRows("ORDER BY timestamp, id", 0, 0, withQueryId, rows) <= 0) return;
    out.Sprintf("{\"ismariadb\":\"%s\", \"data\":[", withQueryId ? "1" : "0");
    out.Add(rows);
    out.Add("]}");
}

// Here the heading itself goes into the SQL, because the export's SELECT names its columns that
// way; the text still comes from the table and not from the request. No id is added, as the export
// is read in one pass and not cut into pages.
void ShowAuditLog::BuildExportOrder(const char* column, const char* order, qxString& out) {
    const char* name = nullptr;
    for (const ExportColumn& c : kExportColumns)
        if (EqualNoCase(column, c.name)) name = c.name;
    const int ascending = EqualNoCase(order, "ASC"), descending = EqualNoCase(order, "DESC");
    if (name && (ascending || descending))
        out.Sprintf("ORDER BY [%s] %s", name, ascending ? "ASC" : "DESC");
    else
        out.SetAs("ORDER BY [timestamp]");
}

int ShowAuditLog::ExportAsCSV() {
    qxString sql("SELECT ");
    // The select list follows kExportColumns, so column i of a row belongs to heading i.
    for (size_t i = 0; i < sizeof(kExportColumns) / sizeof(kExportColumns[0]); ++i)
        sql.AddSprintf("%s[%s] AS [%s]", i ? ", " : "", kExportColumns[i].column, kExportColumns[i].name);
    qxString order;
    BuildExportOrder(Param("_sortcolumn"), Param("_sortorder"), order);
    sql.AddSprintf(" FROM [%s] %s", m_tableName.GetText(), order.GetText());
    sqlite3_stmt* stmt = nullptr;
    int ok = m_workDb.Prepare(&stmt, sql);
    qxString csv, separator, terminator, value, scratch, operation;
    if (ok) {
        GetCsvSeparators(separator, terminator);
        const int columns = sizeof(kExportColumns) / sizeof(kExportColumns[0]);
        qxCsvWriter writer(csv, separator.GetText(), terminator.GetText());
        // The time cells are this machine's local time; their heading names its zone once, so
        // the cells stay plain times a spreadsheet reads ("Timestamp (Asia/Kolkata)").
        qxString zone, heading;
        AppendLocalZoneLabel(static_cast<int64_t>(time(nullptr)), zone);
        for (int i = 0; i < columns; ++i) {
            if (i == kTimestampColumn) {
                heading.Sprintf("%s (%s)", kExportColumns[i].name, zone.GetText());
                writer.Field(heading);
            } else {
                writer.Field(kExportColumns[i].name);
            }
        }
        writer.EndRecord();
        // ok tells the two ends of the loop apart: it is 0 when a step failed and set when the
        // rows simply ran out. The CSV is collected in memory, so a failure halfway sends an error
        // and not a shortened file.
        while ((ok = m_workDb.Step(&stmt, 1)) && m_workDb.GetLastResult() == SQLITE_ROW) {
            const char* op = m_workDb.GetText(&stmt, kOperationColumn);
            // The operation is kept for the whole row because the object cell needs it to decide
            // whether literals are hidden.
            operation.SetAs(op ? op : "");
            for (int i = 0; i < columns; ++i) {
                const char* text = m_workDb.GetText(&stmt, i);
                // A database NULL is marked in the file, while an empty text stays an empty cell.
                if (!text) {
                    value.SetAs("(n/a)");
                } else if (i == kTimestampColumn) {
                    // Local time of this machine, whose zone the heading names.
                    const int64_t seconds = strtoll(text, nullptr, 10);
                    FormatLocalTime(seconds, " %b  %d, %y %X", value);
                } else if (i == kObjectColumn || i == kDatabaseColumn) {
                    if (i == kObjectColumn) text = VisibleObject(operation.GetText(), text, scratch);
                    // Leading spaces are dropped from the database and object cells only.
                    value.SetAs(text + strspn(text, " "));
                } else {
                    // The byte count is passed along, so the value does not end at an embedded
                    // zero byte.
                    value.SetAs(text, m_workDb.GetBytes(&stmt, i));
                }
                writer.Field(value);
            }
            writer.EndRecord();
        }
    }
    if (!ok) {
        // The page gets SQLite's own words; the log also names the database.
        qxString message;
        // Both texts are fetched before Finalize, because a later call on the connection can
        // replace SQLite's error message.
        message.SetAs(m_workDb.GetHandle() ? sqlite3_errmsg(m_workDb.GetHandle()) : "");
        qxString logged;
        logged.Sprintf("ExportAsCSV: Unable to read the audit rows -- %s", m_workDb.GetErrorText());
        LogFailure(logged.GetText());
        m_workDb.Finalize(&stmt);
        SetContentType(kApplicationJson);
        m_status.SetAs("FAILURE");
        m_body.SetAs(message);
        return 0;
    }
    m_workDb.Finalize(&stmt);
    qxString headers;
    DispositionHeaders(m_serverName.GetText(), "_audit_log.csv", headers);
    m_request->SendResponse(csv.GetText(), static_cast<int>(csv.GetLength()), "text/csv", headers.GetText(), 0, 0);
    // Set after the direct send so that Create does not send the page's normal reply as well.
    m_replySent = 1;
    return 1;
}
