// TrackConfigChanges: the replay of a server's configuration-variable changes.
#include "reports/trackconfigchanges.h"

#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collect/snapshotmgr.h"
#include "reports/serveruse.h"
#include "reports/webobjects.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/readguard.h"
#include "web/role.h"
#include "web/usermgr.h"

// The base text when the replay finds no stored change at all; SetNoDataMessage may append a link
// to it.
const char TrackConfigChanges::kNoDataText[] =
    "No data available. <br>Make sure you have entered valid MySQL server details.";
// A format text: its single %s takes the server name, already escaped for HTML, so a literal
// percent sign added here would have to be doubled.
const char TrackConfigChanges::kNoPeriodText[] =
    "No data is available for the selected period.<br>Try selecting a different period. The data retention "
    "timeframe set for the selected server also affects data availablity. To change the selected period click <a "
    "class='link' onClick=\"$('#change_filter').trigger('click');\">here</a>.<br>To change the data retention "
    "timeframe for the selected server click <a class='link' href = "
    "'#register-server?action=Edit&server=%s'>here</a>. Alternatively you can navigate to 'Edit Server' --> "
    "'Advanced settings' --> 'Data collection options' to change the data retention timeframe.";

namespace {

const char kSource[] = "trackconfigchanges";
const char kInternalError[] = "An internal error occurred. Please check the log for details";
// GetVariablesAsJsonText cuts this prefix off the shown names. TrackedVariables spells the same
// prefix inside its LIKE pattern, so the two must change together.
const char kPrefix[] = "Qorval.MySQL.GlobalVariable.";

// The tracked variables: every global variable but those the server changes by itself.
const std::string& TrackedVariables() {
    // Built once, on the first call, and shared by all requests; C++ makes the initialization of a
    // local static thread-safe.
    static const std::string clause = [] {
        std::string sql = "`metric_master`.`metric_desc` LIKE 'Qorval.MySQL.GlobalVariable.%' AND "
                          "`metric_master`.`metric_desc` NOT IN (";
        // The first name gets only an opening quote, later ones a comma too: names a and b give
        // 'a', 'b'. The names go in unescaped, so none may contain a single quote.
        for (int i = 0; i < kSelfChangingVariableCount; ++i)
            sql += std::string(i ? ", '" : "'") + kSelfChangingVariables[i] + "'";
        return sql + ")";
    }();
    return clause;
}

// The memory database has no tables of these names, so the unqualified names resolve to the
// attached store. The result is a temporary table on the memory connection, which is why the rows
// outlive the detach.
const std::string& ChangedVariablesSql() {
    static const std::string sql =
        "CREATE TEMPORARY TABLE [changed_variables] AS SELECT `timestamp_master`.`server_timestamp` AS "
        "server_timestamp, `metric_master`.`metric_id` AS id, `metric_desc`, `metric_now` FROM `metric_master` INNER "
        "JOIN `snapshot_master` ON (`snapshot_master`.`metric_id` = `metric_master`.`metric_id` AND " +
        TrackedVariables() +
        ") INNER JOIN `timestamp_master` ON (`timestamp_master`.`timestamp_id` = `snapshot_master`.`timestamp_id`)";
    return sql;
}
// Serves both the time order of the replay and the lookup by time that IsVariableValueChanged
// makes for each later group.
const char kChangedIndexSql[] =
    "CREATE INDEX IF NOT EXISTS [server_timestamp_idx] ON [changed_variables] (`server_timestamp`)";
// The running state of the replay, one row per variable. The default '(n/a)' matters to the
// comparison in kChangeCountSql: against a NULL, != would yield NULL and a first value would not
// count as a change.
const char kVariableListSql[] =
    "CREATE TEMPORARY TABLE IF NOT EXISTS [variable_list] ( [id] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT "
    "UNIQUE, [variable_name] TEXT ASC UNIQUE, [variable_value] TEXT DEFAULT '(n/a)' NOT NULL)";
// Only id and name are given, so each variable starts at '(n/a)' and is listed even before its
// first stored value. The id is the store's metric_id, on which the later comparison joins.
const std::string& VariableNamesSql() {
    static const std::string sql =
        "INSERT INTO [variable_list] ([id], [variable_name]) SELECT `metric_id` as id, `metric_desc` as variable_name "
        "FROM [metric_master] WHERE " + TrackedVariables();
    return sql;
}
// The replay detects a new group by a change of time between neighbouring rows, so this order is
// required. The order within one time is left open.
const char kReplaySql[] =
    "SELECT `server_timestamp`, `id`, `metric_desc`, `metric_now` FROM [changed_variables] ORDER BY "
    "`server_timestamp`";
// Counts the rows of one time whose value differs from the running state; a variable without a row
// at that time has no influence.
const char kChangeCountSql[] =
    "SELECT COUNT(*) AS cnt FROM [changed_variables], [variable_list] WHERE `changed_variables`.`server_timestamp` "
    "= ? AND `changed_variables`.`id` = `variable_list`.`id` AND `changed_variables`.`metric_now` != "
    "`variable_list`.`variable_value`";
// The primary key makes this overwrite the variable's earlier value. With OR REPLACE, SQLite turns
// a NULL for the NOT NULL value column into its default, '(n/a)'.
const char kInsertSql[] =
    "INSERT OR REPLACE INTO [variable_list]([id], [variable_name], [variable_value]) VALUES (?, ?, ?)";
const char kListSql[] = "SELECT [variable_name], [variable_value] FROM [variable_list] ORDER BY variable_name";
// The attached store's schema name.
const char kStoreSchema[] = "mysql.data";

}  // namespace

TrackConfigChanges::TrackConfigChanges(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

// The three statements are prepared on first use and kept for the whole replay, so they are
// released here and not by their methods. This body runs before m_memory, through which they are
// finalized, is destroyed. Some are still null when the request ended early.
TrackConfigChanges::~TrackConfigChanges() {
    m_memory.Finalize(&m_insert);
    m_memory.Finalize(&m_count);
    m_memory.Finalize(&m_list);
}

int TrackConfigChanges::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    TrackConfigChanges object(request, passThrough);
    object.SetSessionId(sessionKey);
    const qxString* action = request->GetParam("_action");
    if (action) object.Dispatch(*action);
    // Sent in every case, also when the action is missing or unknown and nothing has filled the
    // body.
    object.SendResponse();
    return 1;
}

int TrackConfigChangesFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return TrackConfigChanges::Create(request, passThrough, sessionKey);
}

void TrackConfigChanges::Dispatch(const qxString& action) {
    if (!action.EqualsNoCase("GetAllTimestamps")) return;
    // The changes are the Server config page's.
    SetContentType(kTextPlain);
    if (!RequireTab(Role::kServerConfigTab)) return;
    GetAllTimestamps();
}

// Gives an empty text for a missing parameter or request, never null, so callers can hand the
// result straight to strtoll or strcasecmp.
const char* TrackConfigChanges::Param(const char* name) {
    const qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

// The format must hold exactly one %s, which receives the connection's error text. Call it right
// after the failing call, before another one on the connection replaces that text.
void TrackConfigChanges::LogSQLite(int line, const char* format) {
    qxLogError(kSource, line, -1, m_serverName.GetText(), format, m_memory.GetErrorText());
}

// Clearing the body kind makes the answer plain text and not JSON. Any reply built so far is
// dropped, since it reaches m_body only at the very end of a successful replay.
void TrackConfigChanges::Fail(const char* text) {
    m_status.SetAs("FAILURE");
    m_bodyKind.Clear();
    m_body.SetAs(text);
}

// For statements that return no rows: success means that the first step ends in SQLITE_DONE, so a
// statement that yields a row counts as failed.
int TrackConfigChanges::Run(const char* sql, const char* logText) {
    sqlite3_stmt* stmt = nullptr;
    if (!m_memory.Prepare(&stmt, sql)) {
        qxString text;
        // The doubled percent sign survives this formatting as %s, which LogSQLite then fills with
        // the error. For that reason logText itself must not contain a percent sign.
        text.Sprintf("%s: Unable to prepare SQLite statement -- %%s", logText);
        LogSQLite(__LINE__, text.GetText());
        return 0;
    }
    const int ok = m_memory.Step(&stmt, 1) && m_memory.GetLastResult() == SQLITE_DONE;
    if (!ok) {
        qxString text;
        text.Sprintf("%s: Unable to execute SQLite statement -- %%s", logText);
        LogSQLite(__LINE__, text.GetText());
    }
    // Done after the logging, and on both paths: a statement left open on the attached store could
    // make the later DETACH fail.
    m_memory.Finalize(&stmt);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// GetAllTimestamps

int TrackConfigChanges::GetAllTimestamps() {
    SetContentType(kTextPlain);
    m_startTime.SetAs(Param("_starttime"));
    m_endTime.SetAs(Param("_endtime"));
    m_timestampType.SetAs(Param("_timestamptype"));
    m_serverName.SetAs(Param("_servername"));

    // An unknown or hidden server stops here, before anything is opened or attached.
    ServerUse use;
    UserMgr users(nullptr, 0);
    // Begin is called only for a caller with access; without it the outcome is set to kUnknown,
    // which gives the same answer as a server that does not exist.
    const int outcome = users.HasServerAccessByName(m_sessionKey, m_serverName.GetText())
                            ? use.Begin(m_serverName.GetText())
                            : static_cast<int>(ServerUse::kUnknown);
    if (outcome == ServerUse::kRebuilding) {
        Fail(ServerUse::kRebuildingText);
        return 0;
    }
    if (outcome != ServerUse::kInUse) {
        Fail(kInternalError);
        return 0;
    }
    // From here on logs and messages carry the name as the server's record has it, not as the
    // request spelled it.
    m_serverName.SetAs(use.Record().name);
    qxString path;
    path.Sprintf("%s/mysql.data", use.Record().directoryPath.GetText());
    int ok;
    {
        // The lock covers only the copying. The block ends before the server use is given up and
        // before the replay, which works on the memory database alone.
        ReadGuard guard(use.Record().entryLock);
        ok = OpenMemoryDb() && AttachStore(path.GetText());
        if (ok) {
            // The index needs the copied table, and filling the variable list still reads the
            // store's metric_master, so all three steps must come before the detach.
            ok = CreateChangedVariablesTempTable() && CreateIndexForVariables() && CreateTempTableForVariables();
            // DetachStore stands first so that it runs even when a copy step failed; with the
            // operands swapped, the short circuit would skip it.
            ok = DetachStore() && ok;
        }
    }
    // The store is not needed for the replay.
    use.End();
    if (!ok) {
        Fail(kInternalError);
        return 0;
    }
    return GetAllTimeStampsAndVariables();
}

int TrackConfigChanges::OpenMemoryDb() {
    // URI names on the memory connection let the attach ask for a store that is never created.
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2("file::memory:", &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may leave the handle null when it runs out of memory; the text then comes from
        // the result code.
        qxLogError(kSource, __LINE__, rc, m_serverName.GetText(), "OpenMemoryDb: %s",
                   db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // A failed open can still return a handle that has to be closed; for null the call does
        // nothing.
        sqlite3_close(db);
        return 0;
    }
    // Waits up to 300000 ms, five minutes, for a lock held by another connection before a
    // statement fails as busy.
    sqlite3_busy_timeout(db, 300000);
    m_memoryRecord.m_db = db;
    m_memoryRecord.m_logger = g_MainLog;
    m_memoryRecord.m_ownsConnection = 0;
    // The record is a member declared before m_memory, so it is destroyed after it and outlives
    // its use there.
    m_memory.UseConnection(m_memoryRecord, m_serverName.GetText());
    return 1;
}

int TrackConfigChanges::AttachStore(const char* path) {
    sqlite3_stmt* stmt = nullptr;
    if (!m_memory.Prepare(&stmt, "ATTACH DATABASE ? AS \"mysql.data\"")) {
        LogSQLite(__LINE__, "AttachStore: %s");
        return 0;
    }
    // The path is bound as a parameter and needs no SQL quoting. With mode=ro SQLite does not
    // create a missing file; the attach fails instead.
    const std::string uri = SQLiteFileUri(path, "mode=ro");
    m_memory.BindText(&stmt, 1, uri.c_str());
    const int ok = m_memory.Step(&stmt, 1) && m_memory.GetLastResult() == SQLITE_DONE;
    if (!ok) LogSQLite(__LINE__, "AttachStore: %s");
    m_memory.Finalize(&stmt);
    return ok;
}

int TrackConfigChanges::DetachStore() {
    qxString sql;
    sql.Sprintf("DETACH DATABASE \"%s\"", kStoreSchema);
    qxString error;
    if (m_memory.Exec(sql, error)) return 1;
    qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "DetachStore: %s", error.GetText());
    return 0;
}

int TrackConfigChanges::CreateChangedVariablesTempTable() {
    return Run(ChangedVariablesSql().c_str(), "CreateChangedVariablesTempTable");
}

int TrackConfigChanges::CreateIndexForVariables() { return Run(kChangedIndexSql, "CreateIndexForVariables"); }

int TrackConfigChanges::CreateTempTableForVariables() {
    return Run(kVariableListSql, "CreateTempTableForVariables") && AddVariableNames();
}

int TrackConfigChanges::AddVariableNames() { return Run(VariableNamesSql().c_str(), "AddVariableNames"); }

// Must run before any row of time t is inserted, or the group would be compared with itself. If
// the running value is 151, a row with 151 gives 0 and a row with 200 gives 1.
int TrackConfigChanges::IsVariableValueChanged(int64_t t) {
    if (!m_count && !m_memory.Prepare(&m_count, kChangeCountSql)) {
        LogSQLite(__LINE__, "IsVariableValueChanged: Unable to prepare SQLite statement -- %s");
        m_failed = 1;
        return 0;
    }
    m_memory.BindInt64(&m_count, 1, t);
    int changed = 0;
    // COUNT(*) yields exactly one row, so anything else is a failure. The return value 0 also
    // means unchanged, so m_failed tells the caller the difference.
    if (m_memory.Step(&m_count, 1) && m_memory.GetLastResult() == SQLITE_ROW) {
        changed = m_memory.GetInt64(&m_count, 0) > 0;
    } else {
        LogSQLite(__LINE__, "IsVariableValueChanged: Unable to execute SQLite statement -- %s");
        m_failed = 1;
    }
    // Ends the read of variable_list before the inserts that follow, and lets the statement be
    // bound again for the next time.
    m_memory.Reset(&m_count);
    return changed;
}

int TrackConfigChanges::InsertValueIntoTempTable(int64_t id, const char* name, const char* value) {
    if (!m_insert && !m_memory.Prepare(&m_insert, kInsertSql)) {
        LogSQLite(__LINE__, "InsertValueIntoTempTable: Unable to prepare SQLite statement -- %s");
        return 0;
    }
    m_memory.BindInt64(&m_insert, 1, id);
    m_memory.BindText(&m_insert, 2, name);
    m_memory.BindText(&m_insert, 3, value);
    const int ok = m_memory.Step(&m_insert, 1) && m_memory.GetLastResult() == SQLITE_DONE;
    if (!ok) LogSQLite(__LINE__, "InsertValueIntoTempTable: Unable to prepare SQLite statement -- %s");
    m_memory.Reset(&m_insert);
    return ok;
}

int TrackConfigChanges::GetVariablesAsJsonText(qxString& out) {
    if (!m_list && !m_memory.Prepare(&m_list, kListSql)) {
        LogSQLite(__LINE__, "GetVariablesAsJsonText: Unable to prepare SQLite statement -- %s");
        return 0;
    }
    // Less one for the terminating null that sizeof counts.
    const size_t prefixLength = sizeof kPrefix - 1;
    int rows = 0;
    while (m_memory.Step(&m_list, 1) && m_memory.GetLastResult() == SQLITE_ROW) {
        out.Add(rows++ ? "," : "[");
        const char* name = m_memory.GetText(&m_list, 0);
        const char* value = m_memory.GetText(&m_list, 1);
        if (!name || !value) continue;
        // Qorval.MySQL.GlobalVariable.max_connections is shown as max_connections; a name without
        // the prefix stays whole.
        qxString shown(strncmp(name, kPrefix, prefixLength) == 0 ? name + prefixLength : name);
        shown.EscapeJSON();
        qxString text(value);
        // Changes the shown text only, a,b becoming a, b; changes are detected on the stored
        // value.
        text.ReplaceAll(",", ", ");
        text.EscapeJSON();
        out.AddSprintf("{\"Name\":\"%s\", \"Value\":\"%s\"}", shown.GetText(), text.GetText());
    }
    m_memory.Reset(&m_list);
    if (rows) out.Add("]");
    // An empty list counts as failure, because the caller has already written the "Variables": key
    // and needs a value after it.
    return rows > 0;
}

void TrackConfigChanges::SetNoDataMessage() {
    m_message.SetAs(kNoDataText);
    UserMgr users(nullptr, 0);
    // Only a session that passes this check gets the link to the server's settings; others see the
    // base text alone.
    if (users.ValidateAction(m_sessionKey, 1)) {
        // An HTML fragment the page shows as such: the name is escaped for it.
        qxString name(m_serverName.GetText());
        name.EscapeHTML(1);
        m_message.AddSprintf(
            " Click <a class='link' href = '#register-server?action=Edit&server=%s'>here</a> to review settings.",
            name.GetText());
    }
}

// Walks the rows in time order, one group per time. A changed group opens its object at its first
// row, and its list is written when the next group begins, once all its rows are in the running
// state. With a=1 at 100, a=1 at 200 and a=5 at 300, the reply has objects for 100 and 300 only.
int TrackConfigChanges::GetAllTimeStampsAndVariables() {
    sqlite3_stmt* stmt = nullptr;
    if (!m_memory.Prepare(&stmt, kReplaySql)) {
        LogSQLite(__LINE__, "GetAllTimeStampsAndVariables: Unable to prepare SQLite statement -- %s");
        Fail(kInternalError);
        return 0;
    }
    const int all = strcasecmp(m_timestampType.GetText(), "all") == 0;
    const int64_t start = strtoll(m_startTime.GetText(), nullptr, 10), end = strtoll(m_endTime.GetText(), nullptr, 10);
    // Zero stands for no group seen yet.
    int64_t previous = 0;
    int first = 1, changed = 1, inRange = 0, anyInRange = 0, anyRow = 0, ok = 1, stepped;
    qxString reply;
    reply.Add("[");
    while ((stepped = m_memory.Step(&stmt, 1)) && m_memory.GetLastResult() == SQLITE_ROW) {
        anyRow = 1;
        const int64_t t = m_memory.GetInt64(&stmt, 0);
        if (t != previous) {
            // Runs before this row touches the running state, which therefore still shows the
            // previous group's time.
            if (!first && changed && inRange && !GetVariablesAsJsonText(reply)) {
                ok = 0;
                break;
            }
            // The first group is not compared: changed starts as 1, so it counts as a change.
            if (previous != 0) {
                changed = IsVariableValueChanged(t);
                if (m_failed) {
                    ok = 0;
                    break;
                }
            }
            if (changed) {
                // Both bounds are inclusive. An unchanged group leaves the old value in place,
                // which does no harm because inRange is read only together with changed.
                inRange = all || (start <= t && t <= end);
                anyInRange |= inRange;
                if (inRange) {
                    // Closes the previous object, whose list was written when its group ended; the
                    // last object is closed after the loop.
                    if (!first) reply.Add("},");
                    reply.AddSprintf("{\"TimeStamp\":\"%" PRId64 "\",\"Variables\":", t);
                    first = 0;
                }
            }
        }
        // An unchanged group is skipped whole; the running state moves on also outside the range.
        if (changed &&
            !InsertValueIntoTempTable(m_memory.GetInt64(&stmt, 1), m_memory.GetText(&stmt, 2), m_memory.GetText(&stmt, 3))) {
            ok = 0;
            break;
        }
        previous = t;
    }
    m_memory.Finalize(&stmt);
    // Tells a failed step from the normal end of the rows; after a break ok is already 0 and the
    // cause has been logged.
    if (!stepped && ok) {
        LogSQLite(__LINE__, "GetAllTimeStampsAndVariables: Unable to step SQLite statement -- %s");
        ok = 0;
    }
    if (!ok) {
        Fail(kInternalError);
        return 0;
    }
    // No stored change at all points to the server's settings, while changes only outside the
    // range lead to the advice about the period below.
    if (!anyRow) {
        SetNoDataMessage();
        Fail(m_message.GetText());
        return 0;
    }
    if (!anyInRange || first) {
        qxString name(m_serverName.GetText());
        name.EscapeHTML(1);
        m_message.Sprintf(kNoPeriodText, name.GetText());
        Fail(m_message.GetText());
        return 0;
    }
    // No later row triggers the list of the last group, so it is written here. If that group was
    // unchanged or out of range, the last opened object already has its list.
    if (changed && inRange && !GetVariablesAsJsonText(reply)) {
        Fail(kInternalError);
        return 0;
    }
    reply.Add("}]");
    m_bodyKind.SetAs("JSON");
    m_body.SetAs(reply);
    return 1;
}
