// OverviewMgr: the all-servers overview replies.
#include "reports/overviewmgr.h"

#include <strings.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/visibleservers.h"
#include "reports/webobjects.h"
#include "sniff/queryoverviewmgr.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/role.h"
#include "web/usermgr.h"

namespace {

// Answers the overview pages that cover many servers at once: status and event counts, the
// heaviest statements, and a check on prepared executions. Create builds one object per request,
// runs the named action, which fills the body, and sends the reply. The statement overview copies
// rows from each chosen server's sniffer store into an in-memory database, m_memory, and then
// groups them there. m_serverIds is filled during that copy and translates directory ids back to
// names when the result is written, so the copy has to come first.
const char kSource[] = "overviewmgr";
const char kDisabled[] =
    "This feature is currently disabled. To enable, set \"Overview_Available=1\" in Qorval.ini and restart Qorval.";
const char kNoServers[] = "You seem to have no servers selected.";
const char kNoQueries[] =
    "No queries were sniffed! Review your sniffer settings : Servers -> Edit Server -> Advanced Settings ->Sniffer. ";
const char kSnifferDisabled[] =
    "Sniffer might be disabled. Review your sniffer settings : Servers -> Edit Server -> Advanced Settings ->Sniffer.";
// The key allows one row per server and statement, so copying the same server twice replaces its
// rows instead of adding to the totals.
const char kCreateSnapshot[] =
    "CREATE TABLE IF NOT EXISTS [query_snapshot] ( server_id VARCHAR NOT NULL, crc INTEGER NOT NULL, count INTEGER, "
    "time REAL, firstseen INTEGER NOT NULL DEFAULT 0, lastseen INTEGER NOT NULL DEFAULT 0, query VARCHAR DEFAULT '', "
    "PRIMARY KEY (server_id, crc))";
// A statement's text is that of the server where it took the longest. Times are seconds to the
// microsecond and more (never rounded here), so the ten are the ten that took longest.
const char kTopQueries[] =
    "SELECT crc, total(count) as count, total(time) as time, (SELECT t.query FROM query_snapshot t WHERE t.crc = "
    "s.crc ORDER BY t.time DESC, t.server_id LIMIT 1) replacedquery, group_concat(server_id) as server_ids FROM "
    "query_snapshot s GROUP BY crc ORDER BY time DESC, count DESC, crc LIMIT 10;";
// Gives one row for each server that ran the statement; it is run again for every statement
// written to the reply.
const char kQueryServers[] = "SELECT firstseen, lastseen, server_id from query_snapshot s where crc = ? ";
// The overview's entry among the per-page server counts.
const int kOverviewView = 0;
// The heaviest statements taken of each server.
const int kStatementsPerServer = 20;

// Appends seconds to the microsecond ("3.320417"); a figure above 0 that would read 0 there keeps
// three digits in exponent form ("4.00e-07"), so no time that is not 0 is sent as 0.
void AddSeconds(double seconds, qxString& out) {
    // The limit is half of the last printed digit: 0.0000006 still prints as 0.000001, while
    // 0.0000004 would print as 0.000000 and so takes the exponent form.
    if (seconds > 0 && seconds < 0.0000005)
        out.AddSprintf("%.2e", seconds);
    else
        out.AddSprintf("%.6f", seconds);
}

// Appends text JSON-escaped.
void AddEscaped(const char* text, qxString& out) {
    // Works on a copy, so the caller's text is left unescaped. Null is written as an empty text,
    // and the surrounding quotes are the caller's job.
    qxString value;
    value.SetAs(text ? text : "");
    value.EscapeJSON();
    out.Add(value);
}

}  // namespace

// The session has to be set before the action runs, because the handlers check access by session
// key. The handler's result is not used: the response is sent either way.
int OverviewMgr::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    OverviewMgr object(request, passThrough);
    object.SetSessionId(sessionKey);
    const qxString* action = request->GetParam("_action");
    // A missing action becomes an empty name, which matches none of the handlers.
    object.HandleAction(action ? action->GetText() : "");
    object.SendResponse();
    return 1;
}

int OverviewMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return OverviewMgr::Create(request, passThrough, sessionKey);
}

// The names are compared without regard to case, but their spelling, "Detils" included, is what
// requests must send; correcting it here alone would break those callers.
int OverviewMgr::HandleAction(const char* action) {
    if (strcasecmp(action, "GetAllServerStatusDetails") == 0) return GetAllServerStatusDetails();
    if (strcasecmp(action, "GetAllServerEventsDetils") == 0) return GetAllServerEventsDetils();
    if (strcasecmp(action, "GetAllServersQueryDetils") == 0) return GetAllServersQueryDetils();
    if (strcasecmp(action, "GetPreparedExecutionsMissing") == 0) return GetPreparedExecutionsMissing();
    return 0;
}

// Access to any one of the four tabs is enough. On refusal the failure reply is already written,
// so callers only have to return.
int OverviewMgr::MayReadOverview(UserMgr& users) {
    for (int tab : {Role::kMonitorsTab, Role::kProcesslistTab, Role::kChartsTab, Role::kReplicationTab})
        if (users.HasTabAccess(m_sessionKey, tab)) return 1;
    SetFailureText("Permission denied");
    return 0;
}

// Lists the named servers whose version text contains MariaDB, whose sniffer is on in a mode other
// than 0 and 1, and which have counted prepared executions. Servers that do not qualify are left
// out without an error.
int OverviewMgr::GetPreparedExecutionsMissing() {
    if (!g_ConfigMgr) return 0;
    UserMgr users(m_request, m_passThrough);
    if (!MayReadOverview(users)) return 0;
    m_bodyKind.SetAs("JSON");
    m_body.SetAs("[");
    int written = 0;
    const int named = m_request->GetParamCount("server_name");
    for (int i = 0; i < named; ++i) {
        const qxString* name = m_request->GetParam("server_name", i);
        ConnectionDetails record;
        // An unknown server and one the user may not see are skipped alike, so the reply does not
        // reveal that a hidden server exists.
        if (!name || !g_ConfigMgr->GetConnectionDetails(name->GetText(), record) ||
            !users.HasServerAccess(m_sessionKey, &record))
            continue;
        const SnifferSettings& s = record.sniffer;
        if (s.sniffer_status != 1 || s.sniffer_is_processlist == 0 || s.sniffer_is_processlist == 1) continue;
        qxString version, executions, diff;
        if (!g_ConfigMgr->GetLatestMetric(record.name.GetText(), "Qorval.MySQL.GlobalVariable.version", 0, version,
                                          diff) ||
            !strstr(version.GetText(), "MariaDB") ||
            !g_ConfigMgr->GetLatestMetric(record.name.GetText(), "Qorval.MySQL.GlobalStatus.Com_stmt_execute", 0,
                                          executions, diff))
            continue;
        // Text that does not start with a number parses as 0 and drops the server, just like a
        // real count of 0.
        const long long count = strtoll(executions.GetText(), nullptr, 10);
        if (count <= 0) continue;
        qxString text(record.name.GetText());
        text.EscapeJSON();
        // The comma depends on entries written, not on the loop index, since earlier servers may
        // have been skipped.
        if (written++) m_body.Add(",");
        m_body.AddSprintf("{\"server_name\": \"%s\", \"executions\": \"%lld\"}", text.GetText(), count);
    }
    m_body.Add("]");
    return 1;
}

void OverviewMgr::WriteStatusJson(const ConnectionDetails& record, int critical, int warnings, int available,
                                  qxString& out) {
    // Appends one complete object and no separator; the caller places the commas. Numbers and
    // flags are sent as quoted strings, and the capture and availability flags are reduced to 0 or
    // 1.
    out.Add("{\"Dir\": \"");
    AddEscaped(record.directoryId.GetText(), out);
    out.Add("\", \"Name\":\"");
    AddEscaped(record.name.GetText(), out);
    out.Add("\", \"Tags\":\"");
    AddEscaped(record.tags.GetText(), out);
    out.Add("\", \"UserName\":\"");
    AddEscaped(record.mysql.GetUser(), out);
    out.Add("\", \"Host\":\"");
    AddEscaped(record.mysql.GetHost(), out);
    out.AddSprintf("\", \"Port\":\"%d\", \"IsCapture\":\"%d\", \"Critical\":\"%d\", \"Warnings\":\"%d\", "
                   "\"IsAvailable\":\"%d\"}",
                   record.mysql.GetPort(), record.is_capture ? 1 : 0, critical, warnings, available ? 1 : 0);
}

int OverviewMgr::GetAllServerStatusDetails() {
    SetContentType(kApplicationJson);
    m_bodyKind.SetAs("JSON");
    const int count = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
    // Only an estimate to avoid repeated growth: 10 defined servers reserve 2242 more bytes. Fewer
    // may be visible to the user, and longer entries still fit because the body grows.
    m_body.Reserve(m_body.GetLength() + static_cast<size_t>(count) * 224 + 2);
    m_body.Add("[");
    bool first = true;
    VisibleServers::ForEach(m_sessionKey, [&](const ConnectionDetails& record) {
        // The counts are looked up by directory id, not by name, and the connected count serves as
        // the availability flag.
        ConfigMgr::EventCounts counts;
        g_ConfigMgr->GetEventCounts(record.directoryId.GetText(), counts);
        if (!first) m_body.Add(",");
        first = false;
        WriteStatusJson(record, counts.critical, counts.warning, counts.connected, m_body);
    });
    m_body.Add("]");
    return 1;
}

// Adds up the event counts over the servers this user can see and answers them as one object.
int OverviewMgr::GetAllServerEventsDetils() {
    int total = 0, notAvailable = 0, critical = 0, warning = 0;
    VisibleServers::ForEach(m_sessionKey, [&](const ConnectionDetails& record) {
        // Counts of a notifier round in progress are not mixed in: its end is waited for
        // (bounded; a round still running leaves the counts stored before it).
        g_ConfigMgr->WaitForEventProcessing(record);
        ConfigMgr::EventCounts counts;
        g_ConfigMgr->GetEventCounts(record.directoryId.GetText(), counts);
        ++total;
        // This leaves only the callback, so the walk goes on. Of five servers, one without capture
        // and one disconnected with 3 critical events, the total is 5 and one is not available;
        // those 3 events are not added.
        if (!record.is_capture) return;
        if (counts.connected) {
            critical += counts.critical;
            warning += counts.warning;
        } else {
            ++notAvailable;
        }
    });
    // A user who sees no server while servers are defined (all tagged outside the user's rights)
    // is told so by the pages, rather than "no servers yet"; nothing more of them is said.
    const int hidden = total == 0 && g_ConfigMgr && g_ConfigMgr->GetConnectionCount() > 0 ? 1 : 0;
    m_bodyKind.SetAs("JSON");
    m_body.Sprintf("{\"TotCount\": \"%d\", \"ServerNotAvailable\":\"%d\", \"CriticalCount\": \"%d\", "
                   "\"WarningCount\": \"%d\", \"HiddenServers\": \"%d\"}",
                   total, notAvailable, critical, warning, hidden);
    return 1;
}

// Drops whatever was already written, so a half-built JSON array is not sent together with the
// message.
void OverviewMgr::SetFailureText(const char* text) {
    m_body.Clear();
    m_status.SetAs("FAILURE");
    m_bodyKind.SetAs("TEXT_PLAIN");
    m_body.SetAs(text);
}

// For statements that return no rows, such as the table creation and the transaction commands,
// where one step does the whole work. Failures are logged and reported as 0.
int OverviewMgr::ExecuteSQLiteQuery(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (!m_memory.Prepare(&stmt, sql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ExecuteSQLiteQuery: Unable to prepare SQLite query");
        return 0;
    }
    const int done = m_memory.Step(&stmt, 1);
    m_memory.Finalize(&stmt);
    if (!done) qxLogError(kSource, __LINE__, -1, nullptr, "ExecuteSQLiteQuery: Unable to step SQLite query");
    return done;
}

// Copies one server's heaviest statements into query_snapshot as a single transaction, so a
// server's rows arrive complete or not at all.
int OverviewMgr::FetchAggregateQueries(qxSQLite& sniffer, const ConnectionDetails& record) {
    const char* server = record.name.GetText();
    // The monitoring account's own statements are left out; the forms of one statement are one row.
    std::vector<OverviewStatement> rows;
    std::string error;
    // The sniffer store is read before the transaction begins, so a failed read leaves nothing to
    // roll back.
    if (!QueryOverviewMgr::ReadHeaviest(sniffer, record.mysql.GetUser(), kStatementsPerServer, rows, error)) {
        qxLogError(kSource, __LINE__, -1, server, "FetchAggregateQueries: Unable to step SQLite query - %s",
                   error.c_str());
        return 0;
    }
    if (!ExecuteSQLiteQuery("BEGIN IMMEDIATE TRANSACTION")) return 0;
    sqlite3_stmt* insert = nullptr;
    int ok = 1;
    // A server named twice in the request replaces its own rows here, which keeps its counts from
    // being doubled.
    if (!m_memory.Prepare(&insert, "insert or replace into query_snapshot(server_id, crc, count, time, firstseen, "
                                   "lastseen, query) values(?, ?,?,?,?,?,?)")) {
        qxLogError(kSource, __LINE__, -1, server, "FetchAggregateQueries: Unable to prepare SQLite query - %s",
                   m_memory.GetErrorText());
        ok = 0;
    }
    for (size_t i = 0; ok && i < rows.size(); ++i) {
        const OverviewStatement& row = rows[i];
        // The statement is reused for each row and must be reset before it takes new bindings; on
        // the first pass this changes nothing.
        m_memory.Reset(&insert);
        // The directory id is the key, and the same id is entered in m_serverIds by the caller so
        // that the name can be found later.
        m_memory.BindText(&insert, 1, record.directoryId);
        m_memory.BindInt64(&insert, 2, row.key);
        m_memory.BindInt64(&insert, 3, row.count);
        m_memory.BindDouble(&insert, 4, row.time);
        m_memory.BindInt64(&insert, 5, row.firstSeen);
        m_memory.BindInt64(&insert, 6, row.lastSeen);
        m_memory.BindText(&insert, 7, row.text.c_str(), static_cast<int>(row.text.size()));
        if (!m_memory.Step(&insert, 1)) {
            qxLogError(kSource, __LINE__, -1, server, "FetchAggregateQueries: Unable to prepare SQLite query - %s",
                       m_memory.GetErrorText());
            ok = 0;
        }
    }
    // Closed before the transaction ends, so no insert is pending when END or ROLLBACK runs.
    m_memory.Finalize(&insert);
    // A failed commit falls through to the rollback as well. Otherwise the transaction would stay
    // open and the next server's BEGIN would fail.
    if (ok && ExecuteSQLiteQuery("END TRANSACTION")) return 1;
    ExecuteSQLiteQuery("ROLLBACK TRANSACTION");
    return 0;
}

// Gathers statements from the chosen servers and answers the ten that took longest in total. Most
// refusals are a FAILURE text with result 1; missing tab access returns 0.
int OverviewMgr::GetAllServersQueryDetils() {
    if (!g_ConfigMgr) return 0;
    {
        UserMgr users(nullptr, 0);
        if (!MayReadOverview(users)) return 0;
    }
    if (!g_ConfigMgr->GetOverviewAvailable()) {
        SetFailureText(kDisabled);
        return 1;
    }
    const int limit = g_ConfigMgr->GetSelectedServerCount(kOverviewView);
    const int named = m_request->GetParamCount("server_name");
    // A limit of 0 is answered like an empty selection, before the in-memory database is opened.
    if (named == 0 || limit == 0) {
        SetFailureText(kNoServers);
        return 1;
    }
    if (!m_memory.Open(":memory:", 1, 300000) || !ExecuteSQLiteQuery(kCreateSnapshot)) {
        m_memory.Close();
        return 1;
    }
    UserMgr users(m_request, m_passThrough);
    // Names beyond the limit are ignored: with 8 names and a limit of 5 only the first five are
    // read.
    const int count = named < limit ? named : limit;
    for (int i = 0; i < count; ++i) {
        const qxString* name = m_request->GetParam("server_name", i);
        ConnectionDetails record;
        // A server the user may not see is answered like one that is not listed.
        if (!name || !g_ConfigMgr->GetConnectionDetails(name->GetText(), record) ||
            !users.HasServerAccess(m_sessionKey, &record)) {
            // One such name ends the whole request, and what was gathered from earlier servers is
            // discarded with the in-memory database.
            m_memory.Close();
            return 1;
        }
        // The store is only read: a server without one contributes nothing and gets none.
        qxString path;
        path.Sprintf("%s/sniffer.data", record.directoryPath.GetText());
        // A server without a sniffer file is passed over, whereas a file that exists but cannot be
        // opened ends the request.
        if (access(path.GetText(), F_OK) != 0) continue;
        qxSQLiteDB store;
        if (!OpenSQLiteDBUri(path.GetText(), store, g_MainLog, 1)) {
            m_memory.Close();
            return 1;
        }
        qxSQLite sniffer(store, record.name.GetText());
        // A store without this table is skipped, so its statements are not queried.
        if (ConfigList::IsTableExists(sniffer, "schema_version")) {
            m_serverIds[record.directoryId.GetText()] = name->GetText();
            // The result is deliberately of no consequence to the loop: a server whose copy fails
            // adds no rows, and the others still count.
            FetchAggregateQueries(sniffer, record);
        }
    }
    const int read = WriteTopQueries();
    if (!read) {
        // Reached when no row was read or a query could not be prepared. The text replaces the
        // empty array, and the count of servers set up for the query overview decides which hint
        // is given.
        SetFailureText(g_ConfigMgr->GetQueryOverviewServerCount() > 0 ? kNoQueries : kSnifferDisabled);
    }
    m_memory.Close();
    return 1;
}

// Writes the grouped statements as a JSON array, each with its totals and the servers that ran it.
// Returns the rows read, or 0 if a query could not be prepared.
int OverviewMgr::WriteTopQueries() {
    sqlite3_stmt* top = nullptr;
    sqlite3_stmt* servers = nullptr;
    if (!m_memory.Prepare(&top, kTopQueries) || !m_memory.Prepare(&servers, kQueryServers)) {
        // The second prepare is not tried when the first fails, so servers may still be null here;
        // finalizing a null statement does nothing in SQLite.
        m_memory.Finalize(&top);
        m_memory.Finalize(&servers);
        return 0;
    }
    m_bodyKind.SetAs("JSON");
    m_body.SetAs("[");
    int rows = 0, written = 0;
    qxString details, text;
    // One row per statement over the servers copied. If A ran it 3 times in 2 seconds and B once
    // in 4, the row has count 4, time 6 and the query text from B.
    while (m_memory.Step(&top, 1) && m_memory.GetLastResult() == SQLITE_ROW) {
        ++rows;
        const int64_t count = m_memory.GetInt64(&top, 1);
        // Guards the division for the average further down. The row has already been counted, so
        // the result can be above 0 while the array stays empty.
        if (count == 0) continue;
        const double total = m_memory.GetDouble(&top, 2);
        const int64_t crc = m_memory.GetInt64(&top, 0);
        details.SetAs("[");
        // The inner query is prepared once and rerun for each statement, so it is reset before the
        // next crc is bound.
        m_memory.Reset(&servers);
        m_memory.BindInt64(&servers, 1, crc);
        int entries = 0;
        while (m_memory.Step(&servers, 1) && m_memory.GetLastResult() == SQLITE_ROW) {
            const char* dir = m_memory.GetText(&servers, 2);
            auto found = m_serverIds.find(dir ? dir : "");
            // An id missing from the map gives an empty name, and the entry is still written with
            // its id.
            text.SetAs(found == m_serverIds.end() ? "" : found->second.c_str());
            text.EscapeJSON();
            if (entries++) details.Add(",");
            details.AddSprintf("{\"server_name\":\"%s\", \"server_id\":\"%s\", \"firstseen\":\"%" PRId64
                               "\", \"lastseen\":\"%" PRId64 "\"}",
                               text.GetText(), dir ? dir : "", m_memory.GetInt64(&servers, 0),
                               m_memory.GetInt64(&servers, 1));
        }
        details.Add("]");
        const char* query = m_memory.GetText(&top, 3);
        // The buffer that held server names is reused for the query text. That works because
        // details already contains its own formatted copy of the names.
        text.SetAs(query ? query : "");
        text.EscapeJSON();
        // The average comes from the unrounded total.
        if (written++) m_body.Add(",");
        m_body.AddSprintf("{\"count\": \"%" PRId64 "\", \"Total\":\"", count);
        AddSeconds(total, m_body);
        m_body.Add("\", \"Avg\":\"");
        // A total of 1 second over 3 executions is sent as 0.333333. Dividing the printed total
        // instead would lose very short times.
        AddSeconds(total / static_cast<double>(count), m_body);
        m_body.Add("\", \"query_server_det\":");
        m_body.Add(details);
        m_body.Add(", \"query\": \"");
        m_body.Add(text);
        m_body.Add("\"}");
    }
    m_memory.Finalize(&servers);
    m_memory.Finalize(&top);
    m_body.Add("]");
    // Counts rows read rather than entries written, and the caller only tests it against 0 to
    // choose between this body and a failure text.
    return rows;
}
