// ShowProblemSQL: the analysis actions (filter, validation, source, progress, output and the
// failure hints), the sorted, paged and exported reads, the details of one statement and the
// explain plan on the monitored server.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "collect/ownstatements.h"
#include "querylog/generalquerylogfile.h"
#include "querylog/generalquerylogtable.h"
#include "querylog/showproblemsql.h"
#include "querylog/slowquerylogfile.h"
#include "querylog/slowquerylogtable.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/processlistsniffer.h"
#include "sniff/populatefromsniffeddata.h"
#include "sniff/queryexplain.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

bool Is(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }
bool StartsWith(const char* text, const char* prefix) {
    return strncasecmp(text ? text : "", prefix, strlen(prefix)) == 0;
}
bool Contains(const char* text, const char* part) { return strcasestr(text ? text : "", part) != nullptr; }

const char kAnalysisCancelled[] = "The analysis was cancelled.";

int KindOfAction(const char* action) {
    if (Is(action, "ParseSQLog")) return 0;
    if (Is(action, "ParseGQLog")) return 1;
    if (Is(action, "Sniffer")) return 2;
    if (Is(action, "WayBack")) return 3;
    return -1;
}

// A request text for a message shown as HTML.
void HtmlText(const char* text, qxString& out) {
    out.SetAs(text ? text : "");
    out.EscapeHTML(0);
}

// The prepared-statement executions a MariaDB server counted since it started (Com_stmt_execute),
// which its Performance Schema makes no statement digest of (their events are
// statement/com/Execute without a digest): -1 for another server or one that does not answer.
int64_t PreparedExecutionsMissingFromDigests(const ConnectionDetails& server) {
    QueryAnalyzerSource probe;
    if (!probe.ConnectMySQL(server)) return -1;
    qxMysql& mysql = probe.GetMysql();
    if (!mysql.IsMariaDB()) return -1;
    int64_t executions = -1;
    // A statement of its own shape (collect/ownstatements.h lists it among this system's own).
    if (probe.ExecuteOnServer(qxString(kPreparedExecutionsSql))) {
        if (mysql.FetchRow() && mysql.GetValue(0)) executions = strtoll(mysql.GetValue(0), nullptr, 10);
        mysql.FreeResult();
    }
    return executions;
}

}  // namespace

int ShowProblemSQL::GetServerDetails() {
    if (m_server) return 1;
    m_serverName.SetAs(Param("_servername"));
    auto server = std::make_unique<ConnectionDetails>();
    if (!g_ConfigMgr || !m_serverName.GetLength() || !g_ConfigMgr->GetConnectionDetails(m_serverName.GetText(), *server))
        return 0;
    UserMgr users(nullptr, 0);
    if (!users.HasServerAccessByName(m_sessionKey, m_serverName.GetText())) return 0;
    m_server = std::move(server);
    return 1;
}

int ShowProblemSQL::SetProgress(const char* text, int64_t total, int64_t done) {
    return g_SessionMgr ? g_SessionMgr->UpdateTask(m_sessionKey, m_taskKey, text, total, done) : 0;
}

void ShowProblemSQL::ReadFilterSettings() {
    AnalyzerFilter& f = m_filter;
    f.isFilter = Is(Param("_isfilter"), "yes");
    f.replaceLiterals = (m_showLiterals && Is(Param("_isliteralfilter"), "false")) ? 0 : 1;
    f.startTime.SetAs(Param("_starttime"));
    f.endTime.SetAs(Param("_endtime"));
    f.noTimeLimit = Is(Param("_isnotimelimit"), "true") || Is(f.startTime.GetText(), "all");
    f.readLimit.SetAs(Param("_readlimit"));
    f.rowLimit.SetAs(Param("_rowlimit"));
    f.filterHost.SetAs(Param("_filter_host"));
    f.filterUser.SetAs(Param("_filter_user"));
    f.byUser = Is(Param("_isincludeorexcludebyuser"), "true");
    f.byHost = Is(Param("_isincludeorexcludebyhost"), "true");
    // The statements Qorval's own monitoring account ran are left out on request.
    f.hideUser.Clear();
    if (Is(Param("_hidemonitoring"), "true") && m_server) f.hideUser.SetAs(m_server->mysql.GetUser());
}

void ShowProblemSQL::LogFileDetailsOf(const ConnectionDetails& server, int kind, LogFileDetails& out) {
    const int access = server.fileread_directorsftp;
    // 1 a local file, 2 the cloud reader; anything else over SFTP.
    out.accessKind = access == 1 ? 0 : access == 2 ? 2 : 1;
    out.path.SetAs(kind == 0 ? server.slowQueryLog.slowquery_logpath : server.generalQueryLog.generalquery_logpath);
}

void ShowProblemSQL::SetLogFileDetails(int kind) { LogFileDetailsOf(*m_server, kind, m_fileDetails); }

int ShowProblemSQL::ValidateFilterSettings(int kind) {
    const AnalyzerFilter& f = m_filter;
    int64_t start = 0, end = 0;
    const int startAll = Is(f.startTime.GetText(), "all");
    if (!f.noTimeLimit || !startAll) {
        if (!startAll && (!QueryAnalyzerSource::ParseInt64(f.startTime, &start) ||
                          !QueryAnalyzerSource::ParseInt64(f.endTime, &end) || start >= end)) {
            m_errorText.SetAs("Invalid Timeframe specified in \"Filter Settings\". End time must be after start time.");
            return 0;
        }
    }
    if (kind == 2 || kind == 3) return 1;
    const char* destination = kind == 0 ? m_server->slowQueryLog.slowquery_destination.GetText()
                                        : m_server->generalQueryLog.generalquery_logdestination.GetText();
    const int file = StartsWith(destination, "FILE");
    const qxString& limit = file ? f.readLimit : f.rowLimit;
    int64_t value = 0;
    if (!Is(limit.GetText(), "all") && (!QueryAnalyzerSource::ParseInt64(limit, &value) || value < 1)) {
        qxString shown;
        HtmlText(limit.GetText(), shown);
        m_errorText.Sprintf("'%s' is an invalid input. The %s must be specified using a positive number/integer",
                            shown.GetText(), file ? "file size" : "row limit");
        return 0;
    }
    return 1;
}

QueryAnalyzerSource* ShowProblemSQL::CreateSource(int kind) {
    if (kind == 2 || kind == 3) {
        auto* source = new PopulateFromSniffedData();
        source->SetSourceKind(kind);
        return source;
    }
    qxString destination;
    destination.SetAs(kind == 0 ? m_server->slowQueryLog.slowquery_destination
                                : m_server->generalQueryLog.generalquery_logdestination);
    if (!destination.GetLength()) destination.SetAs("FILE");
    QueryAnalyzerSource* source = nullptr;
    if (StartsWith(destination.GetText(), "FILE"))
        source = kind == 0 ? static_cast<QueryAnalyzerSource*>(new SlowQueryLogFile()) : new GeneralQueryLogFile();
    else if (StartsWith(destination.GetText(), "TABLE"))
        source = kind == 0 ? static_cast<QueryAnalyzerSource*>(new SlowQueryLogTable()) : new GeneralQueryLogTable();
    if (source) source->SetSourceKind(kind);
    return source;
}

int ShowProblemSQL::RunAnalysis(int kind, const char* action) {
    if (!g_SessionMgr || !g_SessionMgr->AddTask(m_sessionKey, m_taskKey)) return 0;
    if (!SetProgress("INITIALIZING...", 0, 0)) return 0;
    if (!GetServerDetails()) return 0;
    const int snifferMode = m_server->sniffer.sniffer_is_processlist;
    SetIncludeUserHost(snifferMode);
    if (!DropWorkTables() || !CreateFillTable(qxString(action), snifferMode)) return 0;
    if (!SaveAccountSource(AccountsFromLogText(kind,
                                               kind == 0   ? m_server->slowQueryLog.slowquery_destination.GetText()
                                               : kind == 1 ? m_server->generalQueryLog.generalquery_logdestination.GetText()
                                                           : "",
                                               snifferMode)))
        return 0;
    ReadFilterSettings();
    SetLogFileDetails(kind);
    if (!ValidateFilterSettings(kind)) {
        m_status.SetAs("FAILURE");
        m_body.SetAs(m_errorText);
        return 0;
    }
    int ok = 0;
    m_source.reset(CreateSource(kind));
    if (m_source && !g_SessionMgr->IsTaskCancelled(m_sessionKey, m_taskKey)) {
        m_source->SetTargetRecord(m_workConnection.get());
        m_isExtraInfo = 0;
        m_isRowsAffected = 0;
        if (m_source->Populate(m_filter, m_fileDetails, *m_server, &m_workDb, m_sessionKey, m_taskKey, &m_isExtraInfo,
                               &m_isRowsAffected)) {
            if (kind == 0 || kind == 1) m_gcsReadLimited = m_source->IsReadLimitReached();
            ok = BuildAnalysisOutput(kind);
            if (!ok && m_status.Compare("FAILURE") == 0) return 0;  // the failing statement's reply
        } else {
            // The sources escape the peers' texts (MySQL, SSH, SQLite) where they take them.
            m_errorText.SetAs(m_source->GetErrorText());
            if (m_source->IsAllFilteredOut()) {
                // The log was read and the page's own filters left out every statement: the text
                // says which, and no setting of the server is to blame.
                m_status.SetAs("FAILURE");
                m_bodyKind.Clear();
                m_body.SetAs(m_errorText);
                return 0;
            }
        }
    }
    if (!ok && g_SessionMgr->IsTaskCancelled(m_sessionKey, m_taskKey)) {
        // A cancel is no fault of the server's settings: no hint to review them.
        m_status.SetAs("FAILURE");
        m_bodyKind.Clear();
        m_body.SetAs(kAnalysisCancelled);
        return 0;
    }
    if (!ok) ReportAnalysisError(kind);
    return ok;
}

int ShowProblemSQL::BuildAnalysisOutput(int kind) {
    const int layoutP = (kind == 2 || kind == 3) && m_server->sniffer.sniffer_is_processlist == 2;
    if (!CreateViewTable(kind, m_server->sniffer.sniffer_is_processlist)) return 0;
    ViewTotals totals;
    if (!ComputeViewTotals(layoutP, &totals)) return 0;
    // Kept for the sorted and paged reads; without them those compute the totals again.
    SaveViewTotals(layoutP, totals);
    qxString sql;
    BuildFirstOutputSql(kind, layoutP, totals.total, totals.grand, SpanOf(m_filter.noTimeLimit, totals), sql);
    // The rows are rendered behind the head, straight into the body.
    if (kind == 2) {
        m_body.Sprintf("{\"userdata\":{\"DataAvailableTime\":\"%" PRId64 "\"",
                       PopulateFromSniffedData::GetDataAvailableTime(*m_server));
        // Performance Schema's digests hold no executions of prepared statements on MariaDB: the
        // page says how many the server ran.
        const int64_t prepared = layoutP ? PreparedExecutionsMissingFromDigests(*m_server) : -1;
        if (prepared > 0) m_body.AddSprintf(", \"PreparedExecutions\":\"%" PRId64 "\"", prepared);
        // A process list without TIME_MS (not MariaDB) gives estimated times: the page marks them.
        if (!layoutP && g_ConfigMgr) {
            qxString version, diff;
            g_ConfigMgr->GetLatestMetric(m_server->name.GetText(), "Qorval.MySQL.GlobalVariable.version", 0, version,
                                         diff);
            if (ProcessListSniffer::TimesAreEstimatesForVersion(version.GetText()) == 1)
                m_body.Append(", \"TimesEstimated\":\"1\"");
        }
        m_body.Append("}, ");
    }
    else
        m_body.SetAs("{");
    if (kind == 0)
        m_body.AddSprintf("\"IsExtraInfo\": %d, \"IsRowsAffected\": %d, ", m_isExtraInfo, m_isRowsAffected);
    if (m_gcsReadLimited) m_body.Append("\"GCSReadLimited\": 1, ");
    m_body.Append("\"data\":");
    const std::string head(m_body.GetText(), m_body.GetLength());
    m_expectedRows = totals.records;
    if (!RunResultQuery(sql, kModeFirstOutput, kind)) {
        // A cancel during the output answers the rows rendered so far.
        if (m_status.Compare("FAILURE") == 0 || !g_SessionMgr->IsTaskCancelled(m_sessionKey, m_taskKey))
            return DropBodyHead(head);
    }
    // What the filters left out of the statements a log reader read, for the page to say.
    if (m_source) {
        const QueryAnalyzerSource::FilterCounts& c = m_source->GetFilterCounts();
        if (c.read)
            m_body.AddSprintf(", \"Filtered\": {\"read\": %" PRId64 ", \"outsideFrame\": %" PRId64
                              ", \"ownAccount\": %" PRId64 ", \"userHostLists\": %" PRId64 "}",
                              c.read, c.outsideFrame, c.ownAccount, c.userHostLists);
    }
    m_body.Append("}");
    m_bodyKind.SetAs("JSON");
    return 1;
}

void ShowProblemSQL::ReportAnalysisError(int kind) {
    m_status.SetAs("FAILURE");
    UserMgr users(nullptr, 0);
    if (users.ValidateAction(m_sessionKey, UserMgr::kServerEdit)) {
        qxString name;
        HtmlText(m_serverName.GetText(), name);
        const char* text = m_errorText.GetText();
        if (kind == 2 || kind == 3) {
            if (!Contains(text, "Performance Schema"))
                m_errorText.AddSprintf("  Click <a id='open_edit_server' class='link' data_tab='advancedTab' "
                                       "data_subtab='Sniffer'>here</a> to review %s settings. <br>",
                                       name.GetText());
            else
                m_errorText.Append("<br>");
        } else if (Contains(text, "SshConnect")) {
            m_errorText.Append(".<br> Click <a id='open_edit_server' class='link' data_tab='advancedTab' "
                               "data_subtab='MySQL_Query_Log'>here</a> to review SSH settings. <br>");
        } else if (Contains(text, "Empty Slow Query log filename!") || Contains(text, "Empty General Query log filename!")) {
            m_errorText.Append(" Click <a id='open_edit_server' class='link' data_tab='advancedTab' "
                               "data_subtab='MySQL_Query_Log'>here</a> to enter the correct filename. <br>");
        } else if (Contains(text, "Access denied")) {
            m_errorText.Append(" Click <a id='open_edit_server' class='link' data_tab='' data_subtab=''>here</a> to "
                               "review MySQL settings. <br>");
        } else {
            m_errorText.AddSprintf(" Click <a id='open_edit_server' class='link' data_tab='advancedTab' "
                                   "data_subtab='MySQL_Query_Log'>here</a> to review %s settings. <br>",
                                   name.GetText());
        }
    }
    m_bodyKind.Clear();
    m_body.SetAs(m_errorText);
}

int ShowProblemSQL::ReadResults(int mode) {
    if (!GetServerDetails()) return 0;
    ReadFilterSettings();
    qxString parseMode;
    parseMode.SetAs(Param("_parsemode"));
    const int kind = KindOfAction(parseMode.GetText());
    qxString typeText;
    typeText.SetAs(Param("_sniffertype"));
    int64_t snifferType = m_server->sniffer.sniffer_is_processlist;
    if (typeText.GetLength() && !QueryAnalyzerSource::ParseInt64(typeText, &snifferType)) snifferType = 1;
    const int layoutP = (kind == 2 || kind == 3) && snifferType == 2;
    ViewTotals totals;
    if (kind < 0 || !GetViewTotals(layoutP, &totals)) {
        if (mode == kModeExport) {
            m_status.SetAs("FAILURE");
            m_body.SetAs("The results of this analysis are not available any more.");
        }
        return 0;
    }
    const int64_t records = totals.records;
    qxString text;
    int64_t page = 1, rows = 0;
    text.SetAs(Param("page"));
    QueryAnalyzerSource::ParseInt64(text, &page);
    text.SetAs(Param("rows"));
    QueryAnalyzerSource::ParseInt64(text, &rows);
    if (page < 1) page = 1;
    if (rows < 0 || rows > 100000) rows = 0;
    int64_t offset = 0, onPage = 0, pages = 1;
    GetPageCounts(records, static_cast<int>(rows), static_cast<int>(page), &offset, &onPage, &pages);
    const int tableDestination = StartsWith(m_server->slowQueryLog.slowquery_destination.GetText(), "TABLE");
    qxString sql;
    BuildPageSql(parseMode, static_cast<int>(snifferType), tableDestination, mode, totals.total, totals.grand,
                 SpanOf(m_filter.noTimeLimit, totals), offset, static_cast<int>(rows), sql);
    if ((kind == 2 || kind == 3) && mode != kModeExport && g_ConfigMgr && g_ConfigMgr->GetQALineGraph() == 1) {
        // The occurrence points of the listed rows from the store and the run's [temp_sniff].
        auto* source = new PopulateFromSniffedData();
        m_source.reset(source);
        if (!source->OpenForOccurrences(m_filter, *m_server, &m_workDb)) m_source.reset();
    }
    if (mode == kModeExport) return RunResultQuery(sql, kModeExport, kind);
    m_body.Sprintf("{\"total\":\"%" PRId64 "\", \"page\":\"%" PRId64 "\", \"records\":\"%" PRId64 "\",\"data\":", pages,
                   page, records);
    const std::string head(m_body.GetText(), m_body.GetLength());
    if (!RunResultQuery(sql, mode, kind)) return DropBodyHead(head);
    m_body.Append("}");
    m_bodyKind.SetAs("JSON");
    return 1;
}

int ShowProblemSQL::DropBodyHead(const std::string& head) {
    // A failed statement replaced the body with its message; rows cut short by a failed step
    // are answered without the head.
    if (m_status.Compare("FAILURE") == 0 && m_body.GetLength() >= head.size() &&
        memcmp(m_body.GetText(), head.data(), head.size()) == 0)
        m_body.Replace(0, static_cast<int>(head.size()), "", 0);
    return 0;
}

int ShowProblemSQL::AnswerDetails() {
    double total = 0;
    if (!GetQueryTotal(&total)) return 0;
    qxString sql;
    int64_t crc = 0;
    qxString id;
    id.SetAs(Param("_queryid"));
    if (!BuildDetailsSql(id, total, sql, &crc)) return 0;
    m_body.Clear();
    if (!RunResultQuery(sql, kModeSort, 0, &crc)) return 0;
    m_bodyKind.SetAs("JSON");
    return 1;
}

int ShowProblemSQL::GetStoredStatement(const qxString& crcText, const char* db, qxString& statement,
                                       qxString& database, qxString* account) {
    statement.Clear();
    database.Clear();
    if (account) account->Clear();
    int64_t crc = 0;
    if (!QueryAnalyzerSource::ParseInt64(crcText, &crc)) return 0;
    // The row's account counts only when the view table keeps one row per user and host: a row
    // of an analysis without them merges the statements of every account.
    int byUserHost = 0;
    if (account) {
        qxString name;
        name.Sprintf("temp_%s", m_tableName.GetText());
        sqlite3_stmt* stmt = nullptr;
        if (m_workDb.Prepare(&stmt, "SELECT [sql] FROM [sqlite_temp_master] WHERE [type] = 'table' AND [name] = ?")) {
            m_workDb.BindText(&stmt, 1, name.GetText());
            if (m_workDb.Step(&stmt, 1) && m_workDb.GetLastResult() == SQLITE_ROW) {
                const char* ddl = m_workDb.GetText(&stmt, 0);
                byUserHost = ddl && strstr(ddl, "PRIMARY KEY([CRC], [Db], [User_Host])") != nullptr;
            }
            m_workDb.Finalize(&stmt);
        }
    }
    // The row of that identity, the one of the page's database first (a page that lists no
    // database sends none). With a row per user and host, the row of the page's `_userhost`
    // only: several accounts' rows share the identity, and another account's statement must
    // not be explained (or refused) in its place.
    qxString sql;
    // A log read with its literals kept stores the statement itself as [Query] and no example.
    sql.Sprintf("SELECT %s, [Db], [User_Host] FROM [temp_%s] WHERE [CRC] = ?%s ORDER BY LTRIM([Db]) = ? DESC LIMIT 1",
                account
                    ? "CASE WHEN IFNULL([ExampleQuery], '') = '' THEN [Query] ELSE [ExampleQuery] END"
                    : "[ExampleQuery]",
                m_tableName.GetText(), byUserHost ? " AND IFNULL([User_Host], '') = ?" : "");
    sqlite3_stmt* stmt = nullptr;
    if (!m_workDb.Prepare(&stmt, sql)) {
        LogFailure(m_workDb.GetErrorText());
        return 0;
    }
    m_workDb.BindInt64(&stmt, 1, crc);
    if (byUserHost) m_workDb.BindText(&stmt, 2, Param("_userhost"));
    m_workDb.BindText(&stmt, byUserHost ? 3 : 2, db ? db : "");
    int ok = m_workDb.Step(&stmt, 1);
    if (!ok) {
        LogFailure(m_workDb.GetErrorText());
    } else if (m_workDb.GetLastResult() == SQLITE_ROW) {
        const char* text = m_workDb.GetText(&stmt, 0);
        const char* name = m_workDb.GetText(&stmt, 1);
        statement.SetAs(text ? text : "");
        database.SetAs(name ? name : "");
        database.Trim();
        if (account && byUserHost) AccountUserOf(m_workDb.GetText(&stmt, 2), *account);
    }
    m_workDb.Finalize(&stmt);
    return ok;
}

int ShowProblemSQL::ExplainQuery() {
    ReadFilterSettings();
    QueryExplainOptions options;
    options.allowDataChanging = 1;
    options.logSource = "showproblemsql";
    qxString crc;
    crc.SetAs(Param("_crc"));
    m_status.SetAs("FAILURE");
    // Only a statement of this analysis is explained, by its identity; a statement text of the
    // request never is.
    if (!crc.GetLength()) {
        RefuseExplain(*m_server, options, "Only a statement of this analysis can be explained.", m_body);
        return 0;
    }
    const int exampleFlag = Is(Param("_parsemode"), "Sniffer") && Is(Param("_snifftype"), "2");
    qxString statement, database, account;
    // The stored statement with its literals, read here and never shown, and its account.
    GetStoredStatement(crc, Param("_db"), statement, database, &account);
    if (!statement.GetLength()) {
        m_body.SetAs(exampleFlag ? "Example query is not available. Make sure you have enabled "
                                   "'events_statements_history_long' in Performance Schema. To enable this, execute "
                                   "UPDATE `performance_schema`.`setup_consumers` SET ENABLED='YES' WHERE NAME LIKE "
                                   "'events_statements_history_long'"
                                 : "Query Not Found");
        LogFailure(m_body.GetText());
        return 0;
    }
    // A log file's text names an account but cannot vouch for it: a statement can hold lines that
    // read as another account's entries. Such statements are explained only for users holding
    // every right, who could read the log anyway.
    if (IsAccountFromLogText()) {
        UserMgr users(nullptr, 0);
        if (!users.ValidateAction(m_sessionKey, UserMgr::kAllPermissions)) {
            RefuseExplain(*m_server, options, kExplainLogTextAccount, m_body);
            return 0;
        }
    }
    // Every source of the analysis keeps statements the server refused: the statement is
    // explained only when the server confirms that its account may read what it names.
    options.account = account.GetText();
    qxString body;
    const QueryExplainResult result =
        ExplainStatement(*m_server, database.GetText(), statement.GetText(), options, body);
    if (result == QueryExplainResult::Json || result == QueryExplainResult::Text) {
        m_status.Clear();
        m_body.SetAs(body);
        if (result == QueryExplainResult::Json) m_bodyKind.SetAs("JSON");
        return 1;
    }
    m_body.SetAs(body);
    return 0;
}

int ShowProblemSQL::DispatchAction(const char* action) {
    {
        UserMgr users(nullptr, 0);
        m_showLiterals = users.ValidateAction(m_sessionKey, UserMgr::kShowLiterals);
    }
    const int kind = KindOfAction(action);
    if (kind >= 0) return RunAnalysis(kind, action);
    if (Is(action, "QueryCount") || Is(action, "GetAllQueries")) {
        m_status.SetAs("FAILURE");
        return 1;
    }
    if (Is(action, "QueryDetails")) return AnswerDetails();
    if (!GetServerDetails()) return 0;
    SetIncludeUserHost(m_server->sniffer.sniffer_is_processlist);
    if (Is(action, "SortingColumn")) return ReadResults(kModeSort);
    if (Is(action, "Paging")) return ReadResults(kModePage);
    if (Is(action, "ExportAsCSV")) return ReadResults(kModeExport);
    if (Is(action, "IsFile")) {
        const char* mode = Param("_parsemode");
        if (Is(mode, "ParseSQLog"))
            m_body.SetAs(Is(m_server->slowQueryLog.slowquery_destination.GetText(), "File") ? "1" : "0");
        else if (Is(mode, "ParseGQLog"))
            m_body.SetAs(Is(m_server->generalQueryLog.generalquery_logdestination.GetText(), "File") ? "1" : "0");
        return 1;
    }
    if (Is(action, "IsProcesslistSniffer")) {
        const int mode = m_server->sniffer.sniffer_is_processlist;
        m_body.SetAs(mode == 1 ? "1" : mode == 2 ? "2" : "0");
        return 1;
    }
    if (Is(action, "ExplainQuery")) return ExplainQuery();
    return 1;
}
