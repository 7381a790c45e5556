// ShowProblemSQL: the work database, its tables and result statements, and the page's actions.
#include "querylog/showproblemsql.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "registry/connectiondetails.h"
#include "service/pathmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/role.h"
#include "web/sessionmgr.h"

namespace {

const char kSource[] = "showproblemsql";

// A null pointer counts as the empty text, so a missing value can be compared without a test of
// its own; two nulls compare equal.
bool EqualNoCase(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

// Columns of layout Q: name, declared type of the fill table, of the view table.
struct Column {
    const char* name;
    const char* fillType;
    // Null means the view table declares the column as the fill table does; BuildTableText makes
    // that choice.
    const char* viewType;
};

// In this layout [Average_Time], [Average_Rows_Sent] and [Average_Rows_Examined] hold sums over a
// row's executions, whatever their names say: the result lists below divide them by [Count].
// [CRC], [Db] and [User_Host] must stay in the list, because the primary key in BuildTableText
// names them.
const Column kLayoutQ[] = {
    {"CRC", "INTEGER DEFAULT 0 NOT NULL", nullptr},
    {"Snapshot_Query_Id", "INTEGER", nullptr},
    {"User_Host", "TEXT", nullptr},
    {"Count", "INTEGER", nullptr},
    {"First_Seen", "INTEGER", nullptr},
    {"Last_Seen", "INTEGER", nullptr},
    {"Max_Time", "INTEGER", nullptr},
    {"Min_Time", "INTEGER", nullptr},
    {"Connection_Id", "INTEGER DEFAULT 0", nullptr},
    {"Average_Time", "INTEGER", nullptr},
    {"Query", "TEXT", nullptr},
    {"ExampleQuery", "TEXT", nullptr},
    {"IsExplain", "INTEGER DEFAULT 0", nullptr},
    {"Average_Rows_Sent", "INTEGER", nullptr},
    {"Average_Rows_Examined", "INTEGER", nullptr},
    {"Lock_time", "INTEGER", nullptr},
    {"Percent_query_occurance", "INTEGER", nullptr},
    {"Command", "TEXT", nullptr},
    {"Db", "TEXT NOT NULL DEFAULT ''", "TEXT DEFAULT '' NOT NULL"},
    {"is_file_sort", "INTEGER", nullptr},
    {"is_file_sort_disk", "INTEGER", nullptr},
    {"is_full_join", "INTEGER", nullptr},
    {"is_full_scan", "INTEGER", nullptr},
    {"is_priority_queue", "INTEGER", nullptr},
    {"is_temp_table", "INTEGER", nullptr},
    {"is_temp_table_disk", "INTEGER", nullptr},
    {"merge_passes", "INTEGER", nullptr},
    {"rows_affected", "INTEGER", nullptr},
    // How many accounts a merged row's statements came from (the log folds without a row per
    // user and host); NULL elsewhere.
    {"Users", "INTEGER", nullptr},
};

// Layout P, taken for sniffer mode 2, keeps the sum in [Total_Time]. It has no [Users] column, so
// a list that reads this layout must take [User_Host] directly and not QV_MERGED_USER_HOST.
const Column kLayoutP[] = {
    {"CRC", "INTEGER", nullptr},
    {"Snapshot_Query_Id", "INTEGER", nullptr},
    {"User_Host", "TEXT", nullptr},
    {"Count", "INTEGER", nullptr},
    {"Error_Count", "INTEGER", nullptr},
    {"Warning_Count", "INTEGER", nullptr},
    {"First_Seen", "INTEGER", nullptr},
    {"Last_Seen", "INTEGER", nullptr},
    {"Connection_Id", "INTEGER DEFAULT 0", nullptr},
    {"Total_Time", "INTEGER", nullptr},
    {"Average_Time", "INTEGER", nullptr},
    {"Max_Time", "INTEGER", nullptr},
    {"Min_Time", "INTEGER", nullptr},
    {"Lock_Time", "INTEGER", nullptr},
    {"Query", "TEXT", nullptr},
    {"Db", "Text", nullptr},
    {"IsExplain", "INTEGER", nullptr},
    {"ExampleQuery", "TEXT", nullptr},
    {"Rows_Sent", "INTEGER", nullptr},
    {"Rows_Affected", "INTEGER", nullptr},
    {"Rows_Examined", "INTEGER", nullptr},
    {"Percent_query_occurance", "INTEGER", nullptr},
    {"Disk_Tables", "INTEGER", nullptr},
    {"Mem_Tables", "INTEGER", nullptr},
    {"Full_Join", "INTEGER", nullptr},
    {"Full_Range_Join", "INTEGER", nullptr},
    {"Range", "INTEGER", nullptr},
    {"Range_Check", "INTEGER", nullptr},
    {"Scan", "INTEGER", nullptr},
    {"Merge_Passes", "INTEGER", nullptr},
    {"Sort_Range", "INTEGER", nullptr},
    {"Sort_Rows", "INTEGER", nullptr},
    {"Sort_Scan", "INTEGER", nullptr},
    {"No_Index_Used", "INTEGER", nullptr},
    {"No_Good_Index_Used", "INTEGER", nullptr},
};

// Result column lists. "@OCC", "@GTT" and "@QPS" stand for the computed percentage columns. A
// log row merged over several accounts names how many ("3 users") in place of its first account.
#define QV_MERGED_USER_HOST "CASE WHEN [Users] > 1 THEN [Users] || ' users' ELSE [User_Host] END "
// The rows sent and examined are divided without a factor of 1.0, so integer values divide as
// whole numbers in SQLite: 7 rows over 2 executions show as 3. A zero count gives NULL, not an
// error.
const char* const kOutSlow[] = {
    "[Average_Time] AS [Total]", "@AVGQ", "@MAXQ",
    "[Average_Rows_Sent]/[Count] AS [rowssent]", "[Average_Rows_Examined]/[Count] AS [rowsexamined]",
    "[Lock_time] AS [locktime]", "[First_Seen] AS [firstseen]", "[Last_Seen] AS [lastseen]",
    "[rows_affected] as rowsaffected", "[is_file_sort]", "[is_file_sort_disk]", "[is_full_join]", "[is_full_scan]",
    "[is_priority_queue]", "[is_temp_table]", "[is_temp_table_disk]", "[merge_passes]", "[Count] as [count]", "@OCC",
    QV_MERGED_USER_HOST "AS [user_host]", "[Query] as [query]", "[ExampleQuery] as [orgquery]", "[IsExplain] as [Explain]",
    "[Db] as [db]", "[CRC]"};
// There is no time column here, so a request to sort by Avg or Max finds no match in AppendOrder
// and the rows come by count.
const char* const kOutGeneral[] = {"[Count] as [count]", "@OCC", QV_MERGED_USER_HOST "AS [user_host]", "[Query] as [query]",
                                   "[ExampleQuery] as [orgquery]", "[CRC]"};
// These entries are SQL text and also the source of the sortable names. An alias written tight, as
// in "as[query]", still works because ResultName looks for " as" without a blank after it.
const char* const kOutSniffQ[] = {
    "[Average_Time] AS [Total]", "[Snapshot_Query_Id]", "@AVGQ", "@MAXQ",
    "[Min_Time] AS [Min]", "[Count] as [count]", "@OCC", "[First_Seen] AS [firstseen]", "@GTT", "@QPS",
    "[Last_Seen] AS [lastseen]", "[User_Host] as [user_host]", "[Query] as[query]", "[Db] as [db]",
    "[ExampleQuery] as [orgquery]", "[IsExplain] as [Explain]", "[CRC]"};
// Serves both the first output and the pages of sniffer mode 2, so a change here shows in both.
// Successful executions are derived: a [Count] of 10 with an [Error_Count] of 3 gives 7.
const char* const kOutSniffP[] = {
    "[Query] as [query]", "[ExampleQuery] as [orgquery]", "[Total_Time] AS [Total]", "@AVGP",
    "@MAXP", "[Min_Time] AS [Min]", "[Lock_Time] AS [locktime]", "[Count] AS [count]",
    "[Count] - [Error_Count] AS [success]", "@OCC", "@GTT", "@QPS", "[Error_Count] AS [errcount]",
    "[Warning_Count] AS [warningcount]", "[First_Seen] AS [firstseen]", "[Last_Seen] AS [lastseen]",
    "[User_Host] as [user_host]", "[Db] as [db]", "[IsExplain] as [Explain]", "[Rows_Sent] AS [rowssent]",
    "[Rows_Affected] AS [rowsaffected]", "[Rows_Examined] AS [rowsexamined]", "[Disk_Tables] AS [tempdisktables]",
    "[Mem_Tables] AS [tempmemtables]", "[Full_Join] AS [selectfulljoin]", "[Full_Range_Join] As [selectfullrangejoin]",
    "[Range] AS [selectrange]", "[Range_Check] as [selectrangecheck]", "[Scan] as [selectscan]",
    "[Merge_Passes] AS [sortmergepasses]", "[Sort_Range] AS [sortrange]", "[Sort_Rows] AS [sortrows]",
    "[Sort_Scan] AS [sortscan]", "[No_Index_Used] AS [fulltablescans]", "[No_Good_Index_Used] as [nogoodindexused]",
    "[CRC]", "[Snapshot_Query_Id]"};

const char* const kPageGeneral[] = {"[Query]", "[Count]", "@OCC", QV_MERGED_USER_HOST "AS [User_Host]", "[CRC]"};
// The slow-log page list.
const char* const kPageSlow[] = {
    "[Query]", "[ExampleQuery]", "[Average_Time] AS [Total]", "@AVGQ", "@MAXQ",
    "[Average_Rows_Sent]/[Count] AS [rowssent]", "[Average_Rows_Examined]/[Count] AS [rowsexamined]",
    "[Lock_time] AS [locktime]", "[Count]", "@OCC", "[First_Seen] AS [firstseen]", "[Last_Seen] AS [lastseen]",
    QV_MERGED_USER_HOST "AS [User_Host]", "[Db]", "[rows_affected] AS [rows affected]", "[is_file_sort] as [File sort]",
    "[is_file_sort_disk] as [File sort on disk]", "[is_full_join] as [Full join]", "[is_full_scan] as [Full scan]",
    "[is_priority_queue] as [Priority queue]", "[is_temp_table] as [Temp table]",
    "[is_temp_table_disk] as [Temp table on disk]", "[merge_passes] as [Merge passes]", "[CRC]"};
// BuildPageSql leaves out the [Db] entry for sniffer type 0 and finds it by its exact text, so an
// alias added to that entry would stop it from being dropped.
const char* const kPageSniff[] = {"[Query]",
                                  "[ExampleQuery]",
                                  "[Average_Time] AS [Total]",
                                  "@AVGQ",
                                  "@MAXQ",
                                  "[Count]",
                                  "@OCC",
                                  "[First_Seen] AS [firstseen]",
                                  "[Last_Seen] AS [lastseen]",
                                  "[User_Host]",
                                  "[Db]",
                                  "[CRC]"};
// Reads layout Q names such as [Command] and [Users], so it cannot run against a layout P table.
// BuildDetailsSql passes 0 for the grand time and the span, so "@GTT" and "@QPS" would come out
// NULL in this list.
const char* const kDetails[] = {"[Count]",
                                "[Average_Time] AS Total_Time",
                                "CASE WHEN [Count] > 0 THEN [Average_Time] * 1.0 / [Count] END AS [Average_Time]",
                                "[Query]",
                                "[ExampleQuery]",
                                "[Average_Rows_Sent]/[Count] AS [Average_Rows_Sent]",
                                "[Average_Rows_Examined]/[Count] AS [Average_Rows_Examined]",
                                "@OCCD",
                                "[First_Seen]",
                                "[Last_Seen]",
                                "[Max_Time] AS [Max]",
                                "[Lock_time]",
                                QV_MERGED_USER_HOST "AS [User_Host]",
                                "[Command]"};

// Taking the array by reference lets the compiler deduce its length, and a plain pointer does not
// compile. The counts therefore follow the lists when an entry is added or removed.
template <size_t N>
constexpr int Count(const char* const (&)[N]) {
    return static_cast<int>(N);
}

// The name a result column gets: the alias after AS (any case), else the expression; brackets
// and blanks dropped.
std::string ResultName(const char* expression) {
    // The computed average and maximum have no alias in their token, so their names are fixed
    // here. They must stay equal to the aliases AppendColumns writes, or ORDER BY would name a
    // column the statement does not have.
    if (strncmp(expression, "@AVG", 4) == 0) return "Avg";
    if (strncmp(expression, "@MAX", 4) == 0) return "Max";
    std::string e(expression);
    std::string lower(e);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The last " as" counts, so the CASE expression of the merged account still ends in its alias.
    // The lower-case copy has the same length, so the position fits the original: "[Average_Time]
    // AS [Total]" gives " [Total]" here and "Total" after the trimming below.
    size_t at = lower.rfind(" as");
    std::string name = at == std::string::npos ? e : e.substr(at + 3);
    std::string out;
    // Blanks are trimmed at the ends but kept inside, so "[rows_affected] AS [rows affected]"
    // gives "rows affected", the name the request must send to sort by it.
    for (char c : name)
        if (c != '[' && c != ']') out.push_back(c);
    while (!out.empty() && out.front() == ' ') out.erase(out.begin());
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

ShowProblemSQL::ShowProblemSQL(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

// The page finalizes its statement but does not close the connection: the session's slot shares
// it, and the TEMP tables on it must still be there for the next request.
ShowProblemSQL::~ShowProblemSQL() {
    m_workDb.Finalize();
}

// A missing request or parameter gives the empty text, never a null from that lookup, so callers
// can hand the result straight to strcmp.
const char* ShowProblemSQL::Param(const char* name) {
    qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

// The message goes through "%s" because it may be an SQL error text, and a percent sign in it must
// not be read as a format.
void ShowProblemSQL::LogFailure(const char* message) {
    qxLogError(kSource, __LINE__, -1, m_serverName.GetLength() ? m_serverName.GetText() : nullptr, "%s", message);
}

// The session key has to be set before HandleAction, since the task look-up and the work
// connection both go by it. The result is 1 even when the action failed; the failure shows in the
// reply.
int ShowProblemSQL::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    ShowProblemSQL page(request, passThrough);
    page.SetSessionId(sessionKey);
    page.HandleAction();
    // The export answers by itself.
    if (!page.IsReplySent()) page.SendResponse();
    return 1;
}

// The content type is set before the right is tested, so it also holds for a refused request.
// Without the right, neither the action nor the task key is looked at here.
int ShowProblemSQL::HandleAction() {
    SetContentType(kTextPlain);
    if (!RequireTab(Role::kQueryAnalyzerTab)) return 0;
    return HandlePermittedAction();
}

// The order matters: the key is checked first, task actions are answered next, then the work
// connection and table name are set up, and the server is resolved before any action that works on
// its data.
int ShowProblemSQL::HandlePermittedAction() {
    m_taskKey.SetAs(Param("_sessionid"));
    const char* action = Param("_action");
    // The key becomes part of table names written into SQL text, where it cannot be bound as a
    // parameter, so a bad one has to end the request here.
    if (!IsValidTaskKey(m_taskKey)) {
        m_status.SetAs("FAILURE");
        m_body.SetAs(kInvalidTaskKey);
        return 0;
    }
    // Progress and stop requests need the session and the key alone. Answering them here keeps a
    // poll from opening the work database or looking up the server.
    if (AnswerTaskAction(*this, action, m_taskKey)) return 1;
    m_serverName.SetAs(Param("_servername"));
    if (!AttachWorkDb()) return 0;
    // The result need not be tested: the same parameter passed IsValidTaskKey above.
    SetWorkTableName();
    // A server the user may not see is answered like an unknown one.
    if (m_serverName.GetLength() && !GetServerDetails()) return 0;
    return DispatchAction(action);
}

// Returns 1 when the action was one of its two, even if no body was written, and 0 to let the
// caller go on. It works on the page passed in and not on a ShowProblemSQL object.
int ShowProblemSQL::AnswerTaskAction(ObjectBase& page, const char* action, const qxString& taskKey) {
    const qxString& sessionKey = page.GetSessionId();
    if (EqualNoCase(action, "ShowStatus")) {
        SessionTask task;
        // An unknown task, for instance one that has not been registered, leaves the reply as it
        // is but still counts as answered.
        if (!g_SessionMgr || !g_SessionMgr->GetTask(sessionKey, taskKey, task)) return 1;
        qxString message;
        message.SetAs(task.message);
        // The message is placed inside a JSON string, so a quote or backslash in it would
        // otherwise break the reply.
        message.EscapeJSON();
        page.m_bodyKind.SetAs("JSON");
        // The numbers are sent as strings: 50 of 200 gives "Processed":"50" and "Total":"200".
        page.m_body.Sprintf("[{\"Processed\":\"%" PRId64 "\",\"ProgressMsg\":\"%s\",\"Total\":\"%" PRId64 "\"}]",
                            task.processed, message.GetText(), task.total);
        return 1;
    }
    if (EqualNoCase(action, "StopAnalyzing")) {
        // The answer is "1" whether or not there was a task to cancel, so it does not confirm that
        // a reading stopped.
        if (g_SessionMgr) g_SessionMgr->CancelTask(sessionKey, taskKey);
        page.m_body.SetAs("1");
        return 1;
    }
    return 0;
}

// --- Work database ---

int ShowProblemSQL::IsValidTaskKey(const qxString& key) {
    const size_t n = key.GetLength();
    // A key of 64 characters is accepted, one of 65 or an empty one is refused.
    if (n < 1 || n > 64) return 0;
    const char* s = key.GetText();
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        // Brackets, quotes and blanks are excluded, so a key cannot end the [..] name it is put
        // into. Plain ranges also keep the test independent of the locale, unlike isalnum.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return 0;
    }
    return 1;
}

int ShowProblemSQL::OpenWorkDb(qxSQLiteDB& record, const char* serverName) {
    qxString path;
    PathMgr::GetConfigDir(path);
    path.AddSprintf("/%s", "loganalyzer");
    if (!OpenSQLiteDB(path.GetText(), record, g_MainLog, 0, nullptr, serverName)) return 0;
    // Leaves the file readable and writable by its owner alone; this is applied again at each
    // opening.
    chmod(path.GetText(), 0600);
    char* error = nullptr;
    // SQLite then does not wait for the disk on writes. The work tables are TEMPORARY and end with
    // the connection, so durability would gain nothing here.
    if (sqlite3_exec(record.m_db, "PRAGMA synchronous = OFF", nullptr, nullptr, &error) != SQLITE_OK) {
        qxLogError(kSource, __LINE__, -1, serverName, "SQLiteDBOpen");
        // The error text was allocated by sqlite3_exec and has to be released with sqlite3_free.
        sqlite3_free(error);
        return 0;
    }
    return 1;
}

// Gives the session's one analyzer connection, opening it on first use. TEMP tables are visible
// only on the connection that made them, so a page reading an earlier request's tables must get
// the same connection. Null means no session manager, a failed opening or a session that is gone.
std::shared_ptr<qxSQLiteDB> ShowProblemSQL::SessionWorkDb(const qxString& sessionKey, const char* serverName) {
    if (!g_SessionMgr) return nullptr;
    std::shared_ptr<qxSQLiteDB> db = g_SessionMgr->GetSessionSlot(sessionKey, SessionMgr::kAnalyzerSlot);
    if (db) return db;
    auto fresh = std::make_shared<qxSQLiteDB>();
    if (!OpenWorkDb(*fresh, serverName)) return nullptr;
    g_SessionMgr->SetSessionSlot(sessionKey, fresh, SessionMgr::kAnalyzerSlot);
    // What the slot holds now: a session removed meanwhile keeps none (the page then uses no
    // connection that nobody would close).
    return g_SessionMgr->GetSessionSlot(sessionKey, SessionMgr::kAnalyzerSlot);
}

int ShowProblemSQL::AttachWorkDb() {
    std::shared_ptr<qxSQLiteDB> db =
        SessionWorkDb(m_sessionKey, m_serverName.GetLength() ? m_serverName.GetText() : nullptr);
    if (!db) return 0;
    // This shared reference keeps the connection open for as long as the page uses it, even if the
    // session drops its slot in the meantime.
    m_workConnection = db;
    m_workDb.UseConnection(*db, m_serverName.GetLength() ? m_serverName.GetText() : nullptr);
    return 1;
}

// On an invalid key the table name keeps its previous value, so the result matters wherever the
// key was not checked before.
int ShowProblemSQL::SetWorkTableName() {
    m_taskKey.SetAs(Param("_sessionid"));
    if (!IsValidTaskKey(m_taskKey)) return 0;
    m_tableName.SetAs(m_taskKey);
    return 1;
}

void ShowProblemSQL::SetIncludeUserHost(int snifferMode) {
    // The flag decides whether the account joins the primary key. When the box is ticked,
    // "Sniffer" honours it in mode 1 only and other parse modes always do. When it is not,
    // "WayBack" in mode 1 still groups by account and the rest do not. "true" matches in any
    // letter case, the parse mode exactly.
    const bool grouped = EqualNoCase(Param("_includeuserhostinfo"), "true");
    const char* mode = Param("_parsemode");
    if (grouped)
        m_filter.includeUserHost = strcmp(mode, "Sniffer") == 0 ? (snifferMode == 1) : 1;
    else
        m_filter.includeUserHost = strcmp(mode, "WayBack") == 0 ? (snifferMode == 1) : 0;
}

// Runs a statement whose rows nobody reads, using the work database's own statement slot, which is
// finalized on both paths so the next call can use it. The error text is also kept in m_errorText
// for the reply.
int ShowProblemSQL::ExecWorkSql(const qxString& sql) {
    if (!m_workDb.Prepare(nullptr, sql) || !m_workDb.Step(nullptr, 1)) {
        m_errorText.SetAs(m_workDb.GetErrorText());
        LogFailure(m_workDb.GetErrorText());
        m_workDb.Finalize();
        return 0;
    }
    m_workDb.Finalize();
    return 1;
}

// Clears what a task left behind. For the key "abc" these are [temp_abc totals], [temp_abc
// source], [temp_abc] and [abc]. IF EXISTS makes a first run succeed, and the first failing
// statement ends the sequence with 0.
int ShowProblemSQL::DropWorkTables() {
    qxString sql;
    sql.Sprintf("DROP TABLE IF EXISTS [temp_%s totals]", m_tableName.GetText());
    if (!ExecWorkSql(sql)) return 0;
    sql.Sprintf("DROP TABLE IF EXISTS [temp_%s source]", m_tableName.GetText());
    if (!ExecWorkSql(sql)) return 0;
    sql.Sprintf("DROP TABLE IF EXISTS [temp_%s]", m_tableName.GetText());
    if (!ExecWorkSql(sql)) return 0;
    sql.Sprintf("DROP TABLE IF EXISTS [%s]", m_tableName.GetText());
    return ExecWorkSql(sql);
}

// Builds the fill table [key] or, with view set, the view table [temp_key] from the same column
// list, so both have the same columns in the same order. CreateViewTable relies on that when it
// copies with SELECT *.
void ShowProblemSQL::BuildTableText(qxString& out, int layoutP, int includeUserHost, int view, const qxString& name) {
    out.Sprintf("CREATE TEMPORARY TABLE IF NOT EXISTS [%s%s] (", view ? "temp_" : "", name.GetText());
    const Column* columns = layoutP ? kLayoutP : kLayoutQ;
    const size_t count = layoutP ? sizeof(kLayoutP) / sizeof(kLayoutP[0]) : sizeof(kLayoutQ) / sizeof(kLayoutQ[0]);
    for (size_t i = 0; i < count; ++i)
        out.AddSprintf("%s[%s] %s", i ? ", " : "", columns[i].name,
                       view && columns[i].viewType ? columns[i].viewType : columns[i].fillType);
    // Without the account, a statement has one row per CRC and database. With it, the same
    // statement run by two accounts has two rows.
    out.AddSprintf(", PRIMARY KEY([CRC], [Db]%s))", includeUserHost ? ", [User_Host]" : "");
}

int ShowProblemSQL::CreateFillTable(const qxString& action, int snifferMode) {
    // Layout P applies to the sniffer actions in mode 2 only. CreateViewTable makes the same
    // choice from its kind number, and the two must agree for the same task.
    const int layoutP =
        (EqualNoCase(action.GetText(), "Sniffer") || EqualNoCase(action.GetText(), "WayBack")) && snifferMode == 2;
    qxString sql;
    BuildTableText(sql, layoutP, m_filter.includeUserHost, 0, m_tableName);
    if (!ExecWorkSql(sql)) return 0;
    sql.Sprintf("CREATE INDEX IF NOT EXISTS temp.[count_idx] ON [%s]([Count])", m_tableName.GetText());
    if (!ExecWorkSql(sql)) return 0;
    sql.Sprintf("CREATE INDEX IF NOT EXISTS temp.[average_time_idx] ON [%s]([Average_Time])", m_tableName.GetText());
    return ExecWorkSql(sql);
}

// Copies the fill table into the view table, which the totals, pages and details read. It expects
// no filled view table under this name: IF NOT EXISTS would keep the old rows, and the copy could
// then clash with their primary key.
int ShowProblemSQL::CreateViewTable(int kind, int snifferMode) {
    const int layoutP = (kind == 2 || kind == 3) && snifferMode == 2;
    qxString sql;
    // Totals kept from an earlier view of this task are not this view's.
    sql.Sprintf("DROP TABLE IF EXISTS [temp_%s totals]", m_tableName.GetText());
    if (!ExecWorkSql(sql)) return 0;
    BuildTableText(sql, layoutP, m_filter.includeUserHost, 1, m_tableName);
    if (!ExecWorkSql(sql)) return 0;
    // The copy goes by position, not by name. Layout Q has 29 columns and layout P has 35, so
    // SQLite refuses the statement if the two tables were made with different layouts.
    sql.Sprintf("INSERT INTO [temp_%s] SELECT * FROM [%s]", m_tableName.GetText(), m_tableName.GetText());
    return ExecWorkSql(sql);
}

// --- Totals ---

int ShowProblemSQL::GetQueryTotal(double* out) {
    qxString sql;
    // TOTAL gives 0.0 for an empty table where SUM would give NULL, so the result can be used as a
    // number directly.
    sql.Sprintf("SELECT TOTAL([Count]) FROM (select [Count] FROM [temp_%s])", m_tableName.GetText());
    sqlite3_stmt* stmt = nullptr;
    int ok = m_workDb.Prepare(&stmt, sql) && m_workDb.Step(&stmt, 1);
    if (ok) *out = m_workDb.GetLastResult() == SQLITE_ROW ? m_workDb.GetDouble(&stmt, 0) : 0.0;
    m_workDb.Finalize(&stmt);
    if (!ok) LogFailure("Error in Executing GET_QUERY_TOTAL SQL statement ");
    return ok;
}

int ShowProblemSQL::GetGrandTotalTime(const char* column, double* out) {
    qxString sql;
    // The column is chosen between two fixed names, so the argument never reaches the SQL text.
    // Anything but "Total_Time" means [Average_Time], which holds the summed time in layout Q.
    sql.Sprintf("SELECT TOTAL([%s]) FROM [temp_%s]", strcmp(column, "Total_Time") == 0 ? "Total_Time" : "Average_Time",
                m_tableName.GetText());
    sqlite3_stmt* stmt = nullptr;
    int ok = m_workDb.Prepare(&stmt, sql) && m_workDb.Step(&stmt, 1);
    if (ok) *out = m_workDb.GetLastResult() == SQLITE_ROW ? m_workDb.GetDouble(&stmt, 0) : 0.0;
    m_workDb.Finalize(&stmt);
    if (!ok) LogFailure("Error in Executing GET_GRANT_TOTAL_TIME SQL statement ");
    return ok;
}

int ShowProblemSQL::GetDataTimeframe(int64_t* first, int64_t* last) {
    qxString sql;
    sql.Sprintf("SELECT MIN([First_Seen]) as fs,MAX([Last_Seen]) as ls FROM [temp_%s]", m_tableName.GetText());
    sqlite3_stmt* stmt = nullptr;
    int ok = m_workDb.Prepare(&stmt, sql) && m_workDb.Step(&stmt, 1);
    // An aggregate without GROUP BY returns a row even for an empty table. On a failed statement
    // the caller's values stay as they were.
    if (ok && m_workDb.GetLastResult() == SQLITE_ROW) {
        *first = m_workDb.GetInt64(&stmt, 0);
        *last = m_workDb.GetInt64(&stmt, 1);
    }
    m_workDb.Finalize(&stmt);
    if (!ok) LogFailure("Error in Executing GET_DATA_TIMEFRAME SQL statement ");
    return ok;
}

// The span comes from the data's own first and last times when no limit was set, otherwise from
// the requested frame. On failure *span is not written.
int ShowProblemSQL::GetTimeSpan(int noTimeLimit, int64_t* span) {
    ViewTotals totals;
    if (noTimeLimit && !GetDataTimeframe(&totals.first, &totals.last)) return 0;
    *span = SpanOf(noTimeLimit, totals);
    return 1;
}

// Reads nothing from the table: totals must already hold the first and last times when there is no
// limit. A frame from 1000 to 4600 gives 3600, and "@QPS" then shows 7200 executions as 2.0. A
// span of 0 makes that column NULL.
int64_t ShowProblemSQL::SpanOf(int noTimeLimit, const ViewTotals& totals) {
    if (noTimeLimit) return totals.last - totals.first;
    int64_t start = 0, end = 0;
    qxString text;
    text.SetAs(Param("_starttime"));
    QueryAnalyzerSource::ParseInt64(text, &start);
    text.SetAs(Param("_endtime"));
    QueryAnalyzerSource::ParseInt64(text, &end);
    return end - start;
}

int ShowProblemSQL::ComputeViewTotals(int layoutP, ViewTotals* out) {
    qxString sql;
    // One pass over the view table gathers all five figures. The reads below go by position, so
    // the order of this list and the indexes 0 to 4 must change together.
    sql.Sprintf("SELECT TOTAL([Count]), TOTAL([%s]), MIN([First_Seen]), MAX([Last_Seen]), COUNT(*) FROM [temp_%s]",
                layoutP ? "Total_Time" : "Average_Time", m_tableName.GetText());
    sqlite3_stmt* stmt = nullptr;
    const int ok = m_workDb.Prepare(&stmt, sql) && m_workDb.Step(&stmt, 1);
    if (ok && m_workDb.GetLastResult() == SQLITE_ROW) {
        out->total = m_workDb.GetDouble(&stmt, 0);
        out->grand = m_workDb.GetDouble(&stmt, 1);
        out->first = m_workDb.GetInt64(&stmt, 2);
        out->last = m_workDb.GetInt64(&stmt, 3);
        out->records = m_workDb.GetInt64(&stmt, 4);
    }
    m_workDb.Finalize(&stmt);
    if (!ok) LogFailure("Error in Executing GET_QUERY_TOTAL SQL statement ");
    return ok;
}

// Keeps the figures beside the view table so that later pages need not scan it again. The layout
// is stored with them, because the grand total is summed from a different column in each layout.
int ShowProblemSQL::SaveViewTotals(int layoutP, const ViewTotals& totals) {
    qxString sql;
    sql.Sprintf("CREATE TEMPORARY TABLE IF NOT EXISTS [temp_%s totals] ([Layout] INTEGER, [Total] REAL, [Grand] REAL, "
                "[First_Seen] INTEGER, [Last_Seen] INTEGER, [Records] INTEGER)",
                m_tableName.GetText());
    if (!ExecWorkSql(sql)) return 0;
    sql.Sprintf("INSERT INTO [temp_%s totals] VALUES (?, ?, ?, ?, ?, ?)", m_tableName.GetText());
    sqlite3_stmt* stmt = nullptr;
    int ok = m_workDb.Prepare(&stmt, sql);
    if (ok) {
        // Parameters count from 1 while result columns count from 0, so the layout is parameter 1
        // and the record count parameter 6, in the order of the table's columns.
        sqlite3_bind_int(stmt, 1, layoutP);
        sqlite3_bind_double(stmt, 2, totals.total);
        sqlite3_bind_double(stmt, 3, totals.grand);
        sqlite3_bind_int64(stmt, 4, totals.first);
        sqlite3_bind_int64(stmt, 5, totals.last);
        sqlite3_bind_int64(stmt, 6, totals.records);
        ok = m_workDb.Step(&stmt, 1);
    }
    if (!ok) LogFailure(m_workDb.GetErrorText());
    m_workDb.Finalize(&stmt);
    return ok;
}

// For kinds 2 and 3 the answer is yes in sniffer mode 0 alone. For other kinds a destination
// starting with "TABLE", in any letter case, gives 0, and anything else, null included, gives 1.
int ShowProblemSQL::AccountsFromLogText(int kind, const char* destination, int snifferMode) {
    if (kind == 2 || kind == 3) return snifferMode == 0 ? 1 : 0;
    // The log tables are read over the server's own connection; everything else is a file's text
    // (a local file, one read over SFTP, or the cloud's log text).
    return destination && strncasecmp(destination, "TABLE", 5) == 0 ? 0 : 1;
}

// Adds a row without clearing earlier ones. IsAccountFromLogText takes the maximum, so once a 1 is
// stored it holds until DropWorkTables removes the table.
int ShowProblemSQL::SaveAccountSource(int fromLogText) {
    qxString sql;
    sql.Sprintf("CREATE TEMPORARY TABLE IF NOT EXISTS [temp_%s source] ([FromLogText] INTEGER)", m_tableName.GetText());
    if (!ExecWorkSql(sql)) return 0;
    sql.Sprintf("INSERT INTO [temp_%s source] VALUES (%d)", m_tableName.GetText(), fromLogText ? 1 : 0);
    return ExecWorkSql(sql);
}

int ShowProblemSQL::IsAccountFromLogText() {
    qxString sql;
    sql.Sprintf("SELECT MAX([FromLogText]) FROM [temp_%s source]", m_tableName.GetText());
    sqlite3_stmt* stmt = nullptr;
    // The answer is 1 unless a stored value says otherwise, so a missing table, an empty one and a
    // failed statement are all treated as log text.
    int fromText = 1;
    // MAX over an empty table still returns a row, holding NULL, and reading that as an integer
    // would give 0. The type test keeps the default in that case.
    if (sqlite3_prepare_v2(m_workDb.GetHandle(), sql.GetText(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
        fromText = sqlite3_column_int(stmt, 0) != 0;
    sqlite3_finalize(stmt);
    return fromText;
}

// Prefers the kept figures and scans the view table only when there are none for this layout.
// Figures computed here are not saved; that is left to SaveViewTotals.
int ShowProblemSQL::GetViewTotals(int layoutP, ViewTotals* out) {
    qxString sql;
    sql.Sprintf("SELECT [Total], [Grand], [First_Seen], [Last_Seen], [Records] FROM [temp_%s totals] WHERE [Layout] = ?",
                m_tableName.GetText());
    sqlite3_stmt* stmt = nullptr;
    // No kept totals (no such table, or another layout): computed.
    int found = 0;
    // This goes straight to sqlite3 because a missing totals table is an ordinary case here: the
    // prepare fails, found stays 0 and the figures are computed.
    if (sqlite3_prepare_v2(m_workDb.GetHandle(), sql.GetText(), -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_int(stmt, 1, layoutP);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            out->total = sqlite3_column_double(stmt, 0);
            out->grand = sqlite3_column_double(stmt, 1);
            out->first = sqlite3_column_int64(stmt, 2);
            out->last = sqlite3_column_int64(stmt, 3);
            out->records = sqlite3_column_int64(stmt, 4);
            found = 1;
        }
    }
    // Finalizing a null statement does nothing in SQLite, so the failed prepare needs no branch of
    // its own.
    sqlite3_finalize(stmt);
    return found || ComputeViewTotals(layoutP, out);
}

// Works out the page arithmetic, with pages counted from 1. For 95 records, 20 rows and page 5 the
// offset is 80, 15 rows are on the page, and there are (95 + 19) / 20 = 5 pages.
void ShowProblemSQL::GetPageCounts(int64_t records, int rows, int page, int64_t* offset, int64_t* onPage,
                                   int64_t* pages) {
    *offset = static_cast<int64_t>(rows) * (page - 1);
    // Page 0 or below is treated as the first page; the count of earlier rows on the next line is
    // limited in the same way.
    if (*offset < 0) *offset = 0;
    const int64_t before = static_cast<int64_t>(page - 1 > 0 ? page - 1 : 0) * rows;
    const int64_t left = records - before;
    *onPage = left >= rows ? rows : left;
    // With no rows on the page the answer is one page. The test on rows also keeps a row count of
    // 0 out of the division below.
    if (*onPage < 1 || rows <= 0)
        *pages = 1;
    else
        *pages = (records + rows - 1) / rows;
}

// --- Result statements ---

void ShowProblemSQL::AppendOrder(qxString& out, const char* const* columns, int count) {
    // The requested name is only compared and never written into the SQL. What goes into ORDER BY
    // is the matching name from the column list, in brackets.
    const char* wanted = Param("_sortcolumn");
    const char* order = Param("_sortorder");
    std::string column;
    for (int i = 0; i < count && *wanted; ++i) {
        // The percentage and rate tokens cannot be sorted by: they carry no alias that ResultName
        // could find. A request for one of them falls back to the count order.
        if (columns[i][0] == '@' && strncmp(columns[i], "@AVG", 4) != 0 && strncmp(columns[i], "@MAX", 4) != 0) continue;
        std::string name = ResultName(columns[i]);
        if (strcasecmp(name.c_str(), wanted) == 0) {
            column = name;
            break;
        }
    }
    // Both a known column and a valid direction are needed; otherwise the most frequent statements
    // come first. The direction is written from fixed words, not from the request.
    if (!column.empty() && (EqualNoCase(order, "ASC") || EqualNoCase(order, "DESC")))
        out.AddSprintf(" ORDER BY [%s] %s", column.c_str(), EqualNoCase(order, "ASC") ? "ASC" : "DESC");
    else
        out.Append(" ORDER BY [Count] DESC");
}

namespace {

// The average of a row: the total time (layout Q keeps it in [Average_Time]) over the count, as
// a real number (NULL without executions).
const char* AverageOf(const char* column) {
    // The fifth character of the token tells the layout, 'P' in "@AVGP" and "@MAXP", 'Q' in the
    // others, so a new token must keep that shape. The factor 1.0 forces a real division: a total
    // of 7 over 2 executions gives 3.5, not 3.
    return column[4] == 'P' ? "CASE WHEN [Count] > 0 THEN [Total_Time] * 1.0 / [Count] END"
                            : "CASE WHEN [Count] > 0 THEN [Average_Time] * 1.0 / [Count] END";
}

// Writes the select list, replacing the "@" tokens and copying other entries as they are. Totals
// are printed with decimals, so the division is real: 30 of 200 becomes (30/200.000000) * 100 =
// 15.0. A total of 0 makes SQLite return NULL for the column instead of failing.
void AppendColumns(qxString& out, const char* const* columns, int count, double total, double grandTime,
                   int64_t span, int layoutP) {
    for (int i = 0; i < count; ++i) {
        if (i) out.Append(", ");
        const char* c = columns[i];
        // The tokens are compared whole, since "@OCC" is also the beginning of "@OCCD", which
        // needs a different alias.
        if (strcmp(c, "@OCC") == 0)
            out.AddSprintf("ROUND(([Count]/%lf) * 100, 3) AS [Query Occurrence]", total);
        else if (strcmp(c, "@OCCD") == 0)
            out.AddSprintf("ROUND(([Count]/%lf) * 100, 3) AS [Query_Occurence_Percent]", total);
        else if (strcmp(c, "@GTT") == 0)
            out.AddSprintf("ROUND(([%s]/%lf) * 100, 2) AS [GTT]", layoutP ? "Total_Time" : "Average_Time", grandTime);
        else if (strcmp(c, "@QPS") == 0)
            out.AddSprintf("ROUND([Count] * 1.0 / %" PRId64 ", 2) AS [QPS]", span);
        else if (strcmp(c, "@AVGQ") == 0 || strcmp(c, "@AVGP") == 0)
            out.AddSprintf("(%s) AS [Avg]", AverageOf(c));
        else if (strcmp(c, "@MAXQ") == 0 || strcmp(c, "@MAXP") == 0)
            // A merged maximum is never below the average (a Performance Schema round whose
            // maximum did not move counts 0 for it).
            out.AddSprintf("MAX(IFNULL([Max_Time], 0), IFNULL(%s, 0)) AS [Max]", AverageOf(c));
        else
            out.Append(c);
    }
}

}  // namespace

// Selects the full view table without a LIMIT. Kind 0 is the slow log and 1 the general log; for
// other kinds the layout decides the list, and it must be the one the view table was created with.
void ShowProblemSQL::BuildFirstOutputSql(int kind, int layoutP, double total, double grandTime, int64_t span,
                                         qxString& out) {
    const char* const* columns;
    int count;
    if (kind == 0) {
        columns = kOutSlow;
        count = Count(kOutSlow);
    } else if (kind == 1) {
        columns = kOutGeneral;
        count = Count(kOutGeneral);
    } else if (layoutP) {
        columns = kOutSniffP;
        count = Count(kOutSniffP);
    } else {
        columns = kOutSniffQ;
        count = Count(kOutSniffQ);
    }
    out.SetAs("SELECT ");
    AppendColumns(out, columns, count, total, grandTime, span, layoutP);
    out.AddSprintf(" FROM [temp_%s]", m_tableName.GetText());
    // Gets the same list as AppendColumns, so the name in ORDER BY is a column the statement
    // really returns.
    AppendOrder(out, columns, count);
}

int ShowProblemSQL::BuildPageSql(const qxString& parseMode, int snifferType, int tableDestination, int mode,
                                 double total, double grandTime, int64_t span, int64_t offset, int rows,
                                 qxString& out) {
    std::vector<const char*> columns;
    int layoutP = 0;
    const char* m = parseMode.GetText();
    // Parse modes are matched with their exact letter case. An unknown one returns 0 before out is
    // touched.
    if (strcmp(m, "ParseGQLog") == 0) {
        columns.assign(kPageGeneral, kPageGeneral + Count(kPageGeneral));
    } else if (strcmp(m, "ParseSQLog") == 0) {
        for (int i = 0; i < Count(kPageSlow); ++i)
            columns.push_back(kPageSlow[i]);
        (void)tableDestination;
    } else if (strcmp(m, "Sniffer") == 0 || strcmp(m, "WayBack") == 0) {
        if (snifferType == 2) {
            // Type 2 reads the layout P table. layoutP must be set along with the list, as it
            // makes "@GTT" divide [Total_Time] and not [Average_Time].
            columns.assign(kOutSniffP, kOutSniffP + Count(kOutSniffP));
            layoutP = 1;
        } else {
            for (int i = 0; i < Count(kPageSniff); ++i)
                if (snifferType != 0 || strcmp(kPageSniff[i], "[Db]") != 0) columns.push_back(kPageSniff[i]);
        }
    } else {
        return 0;
    }
    out.SetAs("SELECT ");
    AppendColumns(out, columns.data(), static_cast<int>(columns.size()), total, grandTime, span, layoutP);
    out.AddSprintf(" FROM [temp_%s]", m_tableName.GetText());
    AppendOrder(out, columns.data(), static_cast<int>(columns.size()));
    // SQLite's two-number form takes the offset first: page 3 of 20 rows is LIMIT 40, 20. In other
    // modes the statement returns all rows and ignores both numbers.
    if (mode == kModeSort || mode == kModePage) out.AddSprintf(" LIMIT %" PRId64 ", %d", offset, rows);
    return 1;
}

// Turns the id text into a number in *crc and leaves a placeholder for it, so the caller has to
// bind *crc as parameter 1 before stepping. A text that is not a number gives 0 and no statement.
int ShowProblemSQL::BuildDetailsSql(const qxString& queryId, double total, qxString& out, int64_t* crc) {
    if (!QueryAnalyzerSource::ParseInt64(queryId, crc)) return 0;
    out.SetAs("SELECT ");
    AppendColumns(out, kDetails, Count(kDetails), total, 0.0, 0, 0);
    out.AddSprintf(" FROM [temp_%s] WHERE [CRC] = ?", m_tableName.GetText());
    return 1;
}

int ShowProblemSQL::GetQueryUsingId(const qxString& crcText, int exampleFlag, qxString& out) {
    // Cleared first, so the caller finds an empty text and no leftover after any failure below.
    out.Clear();
    int64_t crc = 0;
    if (!QueryAnalyzerSource::ParseInt64(crcText, &crc)) return 0;
    qxString sql;
    sql.Sprintf("select [Query], [ExampleQuery] from [temp_%s] b where b.CRC = ? ", m_tableName.GetText());
    sqlite3_stmt* stmt = nullptr;
    if (!m_workDb.Prepare(&stmt, sql)) {
        LogFailure(m_workDb.GetErrorText());
        return 0;
    }
    m_workDb.BindInt64(&stmt, 1, crc);
    if (!m_workDb.Step(&stmt, 1)) {
        LogFailure(m_workDb.GetErrorText());
        m_workDb.Finalize(&stmt);
        return 0;
    }
    // An unknown CRC is not an error: the result is 1 with an empty text. When several rows share
    // the CRC, through different databases or accounts, the first one returned is used.
    if (m_workDb.GetLastResult() == SQLITE_ROW) {
        // Column 1 is the example statement, taken when literals were replaced in [Query] or the
        // caller asks for the example; otherwise column 0, the query itself, is returned. A NULL
        // column becomes the empty text.
        const char* text = m_workDb.GetText(&stmt, (m_filter.replaceLiterals == 1 || exampleFlag) ? 1 : 0);
        out.SetAs(text ? text : "");
    }
    m_workDb.Finalize(&stmt);
    return 1;
}
