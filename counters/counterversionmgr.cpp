// CounterVersionMgr: counters, generic functions and groups between the user's and the shipped
// definitions, and the notification exceptions.
#include "counters/counterversionmgr.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "alerts/eventdbmgr.h"
#include "collect/udomgr.h"
#include "counters/countergroup.h"
#include "counters/countermgr.h"
#include "counters/customizecounter.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "counterversionmgr.cpp";
const char kDenied[] = "{\"Code\":\"-1\",\"Error\":\"Permission denied!\"}";
const char kSuccess[] = "{\"Code\":\"0\",\"Error\":\"success\"}";
// "_using" other than 0 (discard the user's changes) or 1 (keep them).
const char kBadUsing[] = "{\"Code\":\"-1\",\"Error\":\"_using must be 0 (use the shipped definition) or 1 (keep your changes).\"}";
const char kInternal[] = "{\"Code\":\"-1\",\"Error\":\"An internal error occurred. Please check the log for details\"}";
// The statistics actions answer with this text, which has a numeric Code and puts its message
// under "ErrorMsg". The other fixed replies quote the Code and use "Error", so the two shapes
// cannot be swapped without changing what the browser reads.
const char kStatsError[] =
    "{\"Code\": -1,\"ErrorMsg\": \"An internal error occurred. Please check Qorval's log for details\"}";

// Gives 1 when the user's definitions hold the counter and the shipped ones do not, otherwise 0.
// For group 7, counter 3 the inner SELECT yields (7,3), and EXCEPT removes it again if the shipped
// table has the same pair. The conflicted flag plays no part, but the counter's group must have a
// row in group_master.
const char kAddedSql[] =
    "SELECT count(*) FROM (SELECT a.group_id, a.counter_id FROM counter_master a, group_master b WHERE "
    "a.group_id = b.group_id AND a.group_id = ?1 AND a.counter_id = ?2 EXCEPT SELECT group_id, counter_id FROM "
    "pristine_db.counter_master)";
// The counterpart of the query above: INTERSECT keeps the pair only when both tables have it. A
// user row that is still conflicted is left out, so it counts as neither added nor modified.
const char kModifiedSql[] =
    "SELECT count(*) FROM (SELECT a.group_id, a.counter_id FROM counter_master a, group_master b WHERE "
    "a.group_id = b.group_id AND a.conflicted = 0 AND a.group_id = ?1 AND a.counter_id = ?2 INTERSECT SELECT "
    "group_id, counter_id FROM pristine_db.counter_master)";

// The user's rows of one conflicted value with their shipped counterparts.
const char kCounterListSql[] =
    "SELECT a.group_id, b.group_name, a.counter_id, a.sequence_id, c.sequence_id, a.counter_name, c.counter_name, "
    "d.group_name, d.group_type, a.enabled, c.enabled FROM counter_master a "
    "JOIN group_master b ON b.group_id = a.group_id "
    "JOIN pristine_db.counter_master c ON c.group_id = a.group_id AND c.counter_id = a.counter_id "
    "JOIN pristine_db.group_master d ON d.group_id = a.group_id "
    "WHERE a.conflicted = ?1 ORDER BY a.group_id, a.sequence_id, a.counter_id";
// The same EXCEPT as in kAddedSql over the whole table instead of one pair, limited to rows that
// are not conflicted.
const char kCustomSql[] =
    "SELECT a.group_id, a.counter_id FROM counter_master a JOIN group_master b ON b.group_id = a.group_id "
    "WHERE a.conflicted = 0 EXCEPT SELECT group_id, counter_id FROM pristine_db.counter_master";

// Values are compared trimmed of blanks and without regard to ASCII letter case (no wildcard
// matching), so a value differing only in case or surrounding blanks is in neither list.
#define QV_TRIM(x) "trim(" x ", ' ' || char(9, 10, 13))"
// The inner query joins three disjoint sets: properties both sides have with different values,
// those only the user's counter has (shipped value '') and those only the shipped counter has
// (user's value ''). With "10" against "20" the row shows both; with " 10 " against "10" the
// trimmed texts are equal and no row results. Rows come in property id order.
const char kConflictingPropsSql[] =
    "SELECT p.property_name, x.value, x.org_value, p.property_is_js FROM ("
    "SELECT a.property_id AS pid, " QV_TRIM("a.value") " AS value, " QV_TRIM("b.value") " AS org_value "
    "FROM content a JOIN pristine_db.content b ON b.group_id = a.group_id AND b.counter_id = a.counter_id "
    "AND b.property_id = a.property_id WHERE a.group_id = ?1 AND a.counter_id = ?2 "
    "AND " QV_TRIM("a.value") " <> " QV_TRIM("b.value") " COLLATE NOCASE "
    "UNION ALL SELECT a.property_id, " QV_TRIM("a.value") ", '' FROM content a WHERE a.group_id = ?1 "
    "AND a.counter_id = ?2 AND a.property_id NOT IN (SELECT property_id FROM pristine_db.content "
    "WHERE group_id = ?1 AND counter_id = ?2) "
    "UNION ALL SELECT b.property_id, '', " QV_TRIM("b.value") " FROM pristine_db.content b WHERE b.group_id = ?1 "
    "AND b.counter_id = ?2 AND b.property_id NOT IN (SELECT property_id FROM content "
    "WHERE group_id = ?1 AND counter_id = ?2)) x "
    "JOIN property_master p ON p.property_id = x.pid ORDER BY x.pid";
const char kNonConflictingPropsSql[] =
    "SELECT p.property_name, " QV_TRIM("a.value") ", " QV_TRIM("b.value") ", p.property_is_js FROM content a "
    "JOIN pristine_db.content b ON b.group_id = a.group_id AND b.counter_id = a.counter_id "
    "AND b.property_id = a.property_id JOIN property_master p ON p.property_id = a.property_id "
    "WHERE a.group_id = ?1 AND a.counter_id = ?2 AND a.value == b.value ORDER BY a.property_id";

// Column 0 is the id, 1 to 3 are the user's name, parameters and source, and 4 to 6 are the
// shipped ones in the same order; ListGenFuncs relies on these positions. The inner join leaves
// out functions that have no shipped counterpart, which kCustomGenFuncSql covers.
const char kGenFuncListSql[] =
    "SELECT a.fun_id, " QV_TRIM("a.fun_name") ", " QV_TRIM("a.fun_param") ", " QV_TRIM("a.fun_value") ", "
    QV_TRIM("b.fun_name") ", " QV_TRIM("b.fun_param") ", " QV_TRIM("b.fun_value") " FROM genericfunctions a "
    "JOIN pristine_db.genericfunctions b ON b.fun_id = a.fun_id WHERE a.conflicted = ?1 ORDER BY a.fun_id";
const char kCustomGenFuncSql[] =
    "SELECT fun_id, " QV_TRIM("fun_name") ", " QV_TRIM("fun_param") ", " QV_TRIM("fun_value") " FROM "
    "genericfunctions WHERE conflicted = 0 AND fun_id NOT IN (SELECT fun_id FROM pristine_db.genericfunctions) "
    "ORDER BY fun_id";
#undef QV_TRIM

// A column's text JSON-escaped; NULL gives the empty text.
std::string JsonColumn(qxSQLite& db, sqlite3_stmt** stmt, int column) {
    const char* text = db.GetText(stmt, column);
    qxString value(text ? text : "");
    // Callers put the result straight between literal quotes, so a quote or backslash in a
    // definition would break the reply without this.
    value.EscapeJSON();
    return value.GetText();
}

// Runs a statement prepared on the user connection with two bound ids, calling row for each
// result row. 1, or 0 when it did not prepare (caller's message logged).
int EachRow(const char* sql, int first, int second, const char* caller,
            const std::function<void(qxSQLite&, sqlite3_stmt**)>& row) {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxSQLite db;
    if (mgr) mgr->UseUserDefinitions(db);
    sqlite3_stmt* stmt = nullptr;
    // Each query passed here names pristine_db, so preparing succeeds only when the shipped
    // definitions are attached to this connection under that name.
    if (!mgr || !db.Prepare(&stmt, sql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to prepare SQLite statement -- %s", caller,
                   mgr ? db.GetErrorText() : "");
        return 0;
    }
    // The count is the highest parameter number, so a query that repeats ?1 and ?2 many times
    // still reports 2. Binding by it lets one helper serve queries with no, one or two ids, and
    // ids a query has no place for are ignored.
    const int count = sqlite3_bind_parameter_count(stmt);
    if (count >= 1) db.BindInt(&stmt, 1, first);
    if (count >= 2) db.BindInt(&stmt, 2, second);
    while (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) row(db, &stmt);
    // The result is 1 even when no row came back, which is how the list actions end up answering
    // "[]" for an empty list.
    db.Finalize(&stmt);
    return 1;
}

}  // namespace

CounterVersionMgr::CounterVersionMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

int CounterVersionMgr::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<CounterVersionMgr>(request, passThrough, sessionKey);
}

// Looks the action up in a fixed table, ignoring letter case, and runs the first match. The
// handlers leave their outcome in the body, body kind and status of this object, so the integer
// they return is not needed here.
void CounterVersionMgr::Dispatch(const qxString& action) {
    struct Action {
        const char* name;
        std::function<int(CounterVersionMgr&)> run;
    };
    // Built once, on the first request. Several actions share one method and differ only in its
    // argument: for counters and functions 1 means conflicted and 0 resolved, for groups 1, 0 and
    // 2 mean enabled, disabled and all.
    static const Action kActions[] = {
        {"GetStats", [](CounterVersionMgr& o) { return o.ActionGetStats(); }},
        {"LstUnresolved", [](CounterVersionMgr& o) { return o.ListCounters(1); }},
        {"LstResolved", [](CounterVersionMgr& o) { return o.ListCounters(0); }},
        {"LstCustom", [](CounterVersionMgr& o) { return o.ActionListCustom(); }},
        {"LstConflictingProps", [](CounterVersionMgr& o) { return o.ListCounterProps(1); }},
        {"LstNonConflictingProps", [](CounterVersionMgr& o) { return o.ListCounterProps(0); }},
        {"Discard", [](CounterVersionMgr& o) { return o.ActionDiscardChanges(); }},
        {"ReadInactiveCounter", [](CounterVersionMgr& o) { return o.ActionGetUnmergedCounterDetails(); }},
        {"ResolveConflicts", [](CounterVersionMgr& o) { return o.ActionResolveConflicts(); }},
        {"LstEnabledGroups", [](CounterVersionMgr& o) { return o.ListGroups(1); }},
        {"LstDisabledGroups", [](CounterVersionMgr& o) { return o.ListGroups(0); }},
        {"LstAllGroups", [](CounterVersionMgr& o) { return o.ListGroups(2); }},
        {"EnableOrDisableGroups", [](CounterVersionMgr& o) { return o.ActionEnableOrDisableGroups(); }},
        {"ReorderGroups", [](CounterVersionMgr& o) { return o.ActionReorderGroups(); }},
        {"LstEnabledCharts", [](CounterVersionMgr& o) { return o.ListCharts(1); }},
        {"LstDisabledCharts", [](CounterVersionMgr& o) { return o.ListCharts(0); }},
        {"LstUnresolvedGenFuncs", [](CounterVersionMgr& o) { return o.ListGenFuncs(1); }},
        {"LstResolvedGenFuncs", [](CounterVersionMgr& o) { return o.ListGenFuncs(0); }},
        {"LstCustomGenFuncs", [](CounterVersionMgr& o) { return o.ActionListCustomGenFuncs(); }},
        {"ResolveFuncConflicts", [](CounterVersionMgr& o) { return o.ActionResolveFuncConflicts(); }},
        {"GetFuncStats", [](CounterVersionMgr& o) { return o.ActionGetFuncStats(); }},
        {"DiscardFunc", [](CounterVersionMgr& o) { return o.ActionFuncDiscard(); }},
        {"GetUnresolvedStats", [](CounterVersionMgr& o) { return o.ActionGetUnresolvedStats(); }},
        {"GetNotificationExceptionCount", [](CounterVersionMgr& o) { return o.GetNotificationExceptionCount(); }},
        {"GetNotificationException", [](CounterVersionMgr& o) { return o.GetNotificationException(); }},
        {"RemoveNotificationException", [](CounterVersionMgr& o) { return o.RemoveNotificationException(); }},
    };
    for (const Action& entry : kActions) {
        if (action.EqualsNoCase(entry.name)) {
            entry.run(*this);
            return;
        }
    }
    // Reached only when no entry matched.
    SetRedirectPage("mindex.html");
}

// ---------------------------------------------------------------------------------------------
// Replies, rights and shared steps

const qxString& CounterVersionMgr::Param(const char* name) { return *m_request->GetParam(name); }

// Leaves m_status alone, so a caller that reports a failure has to set it as well, as
// SetFailureJson does. Many actions call this first with an empty body to fix the content type and
// body kind before their checks begin.
void CounterVersionMgr::SetJsonReply(const char* body) {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    m_body.SetAs(body);
}

void CounterVersionMgr::SetFailureJson(const char* body) {
    SetJsonReply(body);
    m_status.SetAs("FAILURE");
}

// Builds the error object around text. With "3" as text and " counters not resolved" as suffix the
// reply is {"Code":"-1","Error":"3 counters not resolved"}. A failure of 0 leaves the status as it
// was.
void CounterVersionMgr::SetCodedError(const char* prefix, const char* text, const char* suffix, int failure) {
    qxString escaped(text ? text : "");
    // Only text is escaped. The prefix and suffix go into the JSON string as they are, so they
    // must be literals without quotes or backslashes.
    escaped.EscapeJSON();
    qxString body("{\"Code\":\"-1\",\"Error\":\"");
    body.Add(prefix);
    body.Add(escaped);
    body.Add(suffix);
    body.Add("\"}");
    SetJsonReply(body.GetText());
    if (failure) m_status.SetAs("FAILURE");
}

// On refusal the denied reply is already set, so a caller just returns 0. Actions call this before
// reading their parameters and before taking the editor mutex.
int CounterVersionMgr::RequireAllPermissions() {
    UserMgr users(nullptr, 0);
    if (users.HasAllPermissions(m_sessionKey)) return 1;
    SetFailureJson(kDenied);
    return 0;
}

// Joins two parallel lists by position. First parts 10, 20, 30 with second parts 1, empty, 3 give
// (10,1) and (30,3): a position with an empty side is skipped without shifting the ones after it.
// Parts beyond the end of the shorter list are ignored.
std::vector<std::pair<std::string, std::string>> CounterVersionMgr::Pairs(const char* first, const char* second) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> a = CounterMgr::SplitList(first, '+'), b = CounterMgr::SplitList(second, '+');
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (!a[i].empty() && !b[i].empty()) pairs.emplace_back(a[i], b[i]);
    return pairs;
}

// Collects the counters whose resolved monitors have to be purged, as "group:counter" joined by
// "+"; counters 3 and 7 of group 12 give "12:3+12:7". Groups of a type other than 1 or 2 add
// nothing, and neither does a group the manager no longer knows, so this must run before empty
// groups are removed.
void CounterVersionMgr::AddChartPair(int groupId, int counterId, qxString& purge) {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!mgr || !mgr->IsGroupExists(groupId)) return;
    int type = mgr->GetGroupType(groupId);
    if (type != 1 && type != 2) return;
    if (purge.GetLength()) purge.Add("+");
    purge.AddInt(groupId);
    purge.Add(":");
    purge.AddInt(counterId);
}

// Runs one changing statement in a transaction of its own. Callers looping over several ids
// therefore keep the rows already written when a later one fails, and count the failures
// themselves. The result is 1 only when both the statement and the end of the transaction
// succeeded.
int CounterVersionMgr::WriteRow(const char* sql, int first, int second, const char* text, qxString& error) {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxSQLite db;
    if (!mgr || !mgr->UseUserDefinitions(db)) {
        error.SetAs("no counter definition file");
        return 0;
    }
    if (!CounterMgr::BeginDefinitionTransaction(&db)) {
        error.SetAs(db.GetErrorText());
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    int ok = db.Prepare(&stmt, sql);
    if (ok) {
        // The text comes first when there is one, then the ids. The md5 update has three places:
        // text 1, group 2, counter 3. A DELETE by one id has a single place, so index is already 2
        // after the first id, which is past the count, and second is not bound.
        const int count = sqlite3_bind_parameter_count(stmt);
        int index = 1;
        if (text) db.BindText(&stmt, index++, text);
        db.BindInt(&stmt, index++, first);
        if (index <= count) db.BindInt(&stmt, index, second);
        // A changing statement returns no rows and must end with SQLITE_DONE. One that matches no
        // row ends the same way and counts as success.
        ok = db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_DONE;
    }
    // Taken before the statement is finalized and the transaction ended, since later calls on the
    // connection can replace its error text.
    if (!ok) error.SetAs(db.GetErrorText());
    db.Finalize(&stmt);
    // Called with ok on both paths, so the transaction begun above is closed after a failure too.
    // The statement is finalized first so that it is not pending at that moment.
    return CounterMgr::EndDefinitionTransaction(&db, ok) && ok;
}

// Runs a counting query on the shipped or the user's definitions. Count is written only on
// success, so the value a caller presets is what remains after a failure; both CheckCounterStatus
// methods build on that.
int CounterVersionMgr::CountRows(int shipped, const char* sql, const char* caller, int first, int second,
                                 int& count) {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxSQLite db;
    if (mgr) shipped ? mgr->UsePristineDefinitions(db) : mgr->UseUserDefinitions(db);
    sqlite3_stmt* stmt = nullptr;
    if (!mgr || !db.Prepare(&stmt, sql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to prepare SQLite statement -- %s", caller,
                   mgr ? db.GetErrorText() : "");
        return 0;
    }
    const int parameters = sqlite3_bind_parameter_count(stmt);
    if (parameters >= 1) db.BindInt(&stmt, 1, first);
    if (parameters >= 2) db.BindInt(&stmt, 2, second);
    // A count(*) query always yields one row, so anything but SQLITE_ROW here is an error and not
    // a count of zero.
    int ok = db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW;
    if (ok)
        count = db.GetInt(&stmt, 0);
    else  // the statistics actions' message has its own wording
        qxLogError(kSource, __LINE__, -1, nullptr,
                   strcmp(caller, "ActionGetStats") == 0 ? "%s: Unable execute SQLite statement -- %s"
                                                         : "%s: Unable to execute SQLite statement -- %s",
                   caller, db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}

// Deletes the group rows that no counter refers to, neither in the user's definitions nor in the
// shipped ones. Disabled groups and groups marked dirty are kept, because their rows hold a state
// of their own even without counters. The actions that change counters or groups call this near
// their end.
int CounterVersionMgr::vCleanGroupMaster() {
    std::vector<int> unused;
    if (!EachRow("SELECT group_id FROM group_master g WHERE enabled = 1 AND dirty = 0 "
                 "AND NOT EXISTS (SELECT 1 FROM counter_master WHERE group_id = g.group_id) "
                 "AND NOT EXISTS (SELECT 1 FROM pristine_db.counter_master WHERE group_id = g.group_id)",
                 0, 0, "vCleanGroupMaster",
                 [&](qxSQLite& db, sqlite3_stmt** stmt) { unused.push_back(db.GetInt(stmt, 0)); }))
        return 0;
    // The ids were gathered first and are deleted only now, when the reading statement and its
    // connection are gone; WriteRow opens a connection and a transaction for each delete.
    for (int groupId : unused) {
        qxString error;
        // The 0 for the second id is not used, as the statement has one place. A delete that fails
        // is logged and the loop goes on with the next group.
        if (groupId > 0 && !WriteRow("DELETE FROM `group_master` WHERE `group_id` = ?", groupId, 0, nullptr, error))
            qxLogError(kSource, __LINE__, -1, nullptr, "vCleanGroupMaster: Unable to delete group from local DB");
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Counter status

int CounterVersionMgr::CheckCounterStatus(const char* sql, int groupId, int counterId) {
    // A query that fails counts as "no", the same as a count of 0.
    int count = 0;
    return CountRows(0, sql, "CheckCounterStatus", groupId, counterId, count) && count > 0;
}

int CounterVersionMgr::CheckCounterStatus(int groupId, int counterId) {
    // Starts at 1, the value for a shipped counter. If the shipped definitions cannot be read, the
    // result is therefore 0, and RemoveEventsIfNotShipped keeps the counter's events instead of
    // deleting them on a guess.
    int count = 1;
    return CountRows(1, "SELECT count(*) AS cnt FROM counter_master WHERE group_id = ? AND counter_id = ?",
                     "CheckCounterStatus", groupId, counterId, count) &&
           count != 1;
}

// The two queries exclude each other, since one needs the counter to be missing from the shipped
// table and the other needs it there. The last text also covers a counter that is still conflicted
// and the case where the queries could not be run.
void CounterVersionMgr::GetCounterStatusText(int groupId, int counterId, qxString& out) {
    if (CheckCounterStatus(kAddedSql, groupId, counterId))
        out.SetAs(kAddedByYou);
    else if (CheckCounterStatus(kModifiedSql, groupId, counterId))
        out.SetAs(kModifiedByYou);
    else
        out.SetAs(kShipped);
}

// Looks at the shipped definitions only, so the answer is the same before and after the user's
// copy is deleted.
int CounterVersionMgr::RemoveEventsIfNotShipped(int groupId, int counterId) {
    if (CheckCounterStatus(groupId, counterId)) EventDBMgr::CleanEventDatabase(groupId, counterId);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Counter versions

int CounterVersionMgr::ActionGetStats() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    if (!CountRows(0, "SELECT count(*) FROM counter_master WHERE conflicted = 1", "ActionGetStats", 0, 0,
                   m_unresolvedCounters)) {
        SetFailureJson(kStatsError);
        return 0;
    }
    m_body.SetAs("{\"Code\": 0,\"UnresolvedCounters\": ");
    m_body.AddInt(m_unresolvedCounters);
    m_body.Add("}");
    return 1;
}

// Counts conflicted counters, functions and user-defined objects in one reply. The first query
// that fails ends the chain, and the reply is then the statistics error without partial numbers.
int CounterVersionMgr::ActionGetUnresolvedStats() {
    int functions = 0;
    // "ActionGetStats" is passed as the caller for the log; CountRows also compares this name to
    // choose the wording of its message.
    if (!CountRows(0, "SELECT count(*) FROM counter_master WHERE conflicted = 1", "ActionGetStats", 0, 0,
                   m_unresolvedCounters) ||
        !CountRows(0, "SELECT count(*) FROM genericfunctions WHERE conflicted = 1", "ActionGetStats", 0, 0,
                   functions)) {
        SetFailureJson(kStatsError);
        return 0;
    }
    int objects = 0;
    // Without a manager for these objects the count stays 0 and the reply is still a success.
    if (UdoMgr* udo = UdoMgr::PeekInstance()) {
        qxString error;
        objects = udo->GetUnResolvedUdoCount(error);
        // Failure shows in the error text; the returned count alone does not tell it from a real
        // 0.
        if (error.GetLength()) {
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
            SetFailureJson(kStatsError);
            return 0;
        }
    }
    qxString body("{\"Code\": \"0\",\"UnresolvedCounters\": ");
    body.AddInt(m_unresolvedCounters);
    body.Add(",\"UnresolvedFuncs\": ");
    body.AddInt(functions);
    body.Add(",\"UnresolvedUDO\": ");
    body.AddInt(objects);
    body.Add("}");
    SetJsonReply(body.GetText());
    return 1;
}

// Lists the counters both definitions have, each with the user's and the shipped name, group,
// sequence and enabled flag side by side. Conflicted is 1 for the unresolved list and 0 for the
// resolved one. Counters the user added have no shipped row to join and appear in ActionListCustom
// instead.
int CounterVersionMgr::ListCounters(int conflicted) {
    std::string list = "[";
    if (!EachRow(kCounterListSql, conflicted, 0, "vListCounters", [&](qxSQLite& db, sqlite3_stmt** stmt) {
            // Takes only fixed text and up to three integers at a time, which stay well below 200
            // characters. Names can be of any length and go through the string instead.
            char numbers[200];
            // The list starts as "[", so a size above 1 means an element is already there and a
            // comma is due.
            if (list.size() > 1) list += ",";
            snprintf(numbers, sizeof numbers, "{\"GID\":%d,\"Group\":\"", db.GetInt(stmt, 0));
            list += numbers;
            list += JsonColumn(db, stmt, 1);
            snprintf(numbers, sizeof numbers, "\",\"CID\":%d,\"CSeq\":%d,\"OrgCSeq\":%d,\"Name\":\"",
                     db.GetInt(stmt, 2), db.GetInt(stmt, 3), db.GetInt(stmt, 4));
            list += numbers;
            list += JsonColumn(db, stmt, 5) + "\",\"OrgName\":\"" + JsonColumn(db, stmt, 6) + "\",\"OrgGroup\":\"" +
                    JsonColumn(db, stmt, 7);
            snprintf(numbers, sizeof numbers, "\",\"Type\":\"%d\",\"Enable\":\"%d\",\"OrgEnable\":\"%d\"}",
                     db.GetInt(stmt, 8), db.GetInt(stmt, 9), db.GetInt(stmt, 10));
            list += numbers;
        })) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    SetJsonReply((list + "]").c_str());
    return 1;
}

// The query gives only the ids; the contents come from the manager's definitions. EachRow fails
// before its first row when there is no manager, so the callback can use mgr without a check.
int CounterVersionMgr::ActionListCustom() {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    std::string list = "[";
    if (!EachRow(kCustomSql, 0, 0, "LstCustom", [&](qxSQLite& db, sqlite3_stmt** stmt) {
            qxString members;
            mgr->GetCounterDetailsAsJson(db.GetInt(stmt, 0), db.GetInt(stmt, 1), members);
            // A counter the manager gives no details for is left out before the comma is added,
            // which keeps the array well formed.
            if (!members.GetLength()) return;
            if (list.size() > 1) list += ",";
            list += std::string("{") + members.GetText() + "}";
        })) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    SetJsonReply((list + "]").c_str());
    return 1;
}

// Compares the properties of one counter with the shipped ones: conflicting 1 lists those that
// differ or exist on one side only, 0 those that are equal. If the query cannot be prepared the
// body is still an empty array, with the status telling the failure.
int CounterVersionMgr::ListCounterProps(int conflicting) {
    // An id that is missing or not a number becomes 0.
    const int groupId = atoi(Param("_gid").GetText()), counterId = atoi(Param("_cid").GetText());
    std::string list = "[";
    if (!EachRow(conflicting ? kConflictingPropsSql : kNonConflictingPropsSql, groupId, counterId, "vGetCounterProps",
                 [&](qxSQLite& db, sqlite3_stmt** stmt) {
                     if (list.size() > 1) list += ",";
                     list += "{\"PropName\":\"" + JsonColumn(db, stmt, 0) + "\",\"Value\":\"" +
                             JsonColumn(db, stmt, 1) + "\",\"OrgValue\":\"" + JsonColumn(db, stmt, 2) +
                             "\",\"IsJs\":" + std::to_string(db.GetInt(stmt, 3)) + "}";
                 })) {
        SetContentType(kTextPlain);
        m_status.SetAs("FAILURE");
        m_body.SetAs("[]");
        return 0;
    }
    SetJsonReply((list + "]").c_str());
    return 1;
}

// Shows the user's stored version of one counter together with its status text. The group's name
// is read first, since the temporary group that loads the counter needs it; any error on the way
// leaves its text in element and ends the action with a failure reply.
int CounterVersionMgr::ActionGetUnmergedCounterDetails() {
    SetJsonReply("");
    if (!Param("_gid").GetLength() || !Param("_cid").GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ActionGetUnmergedCounterDetails: POST request parameters missing");
        SetFailureJson("{\"Code\":\"-1\",\"Error\":\"An internal error occurred. Please check the log\"}");
        return 0;
    }
    const int groupId = atoi(Param("_gid").GetText()), counterId = atoi(Param("_cid").GetText());
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxSQLite db;
    if (mgr) mgr->UseUserDefinitions(db);
    sqlite3_stmt* stmt = nullptr;
    const char* element = nullptr;
    qxString groupName;
    if (!mgr || !db.Prepare(&stmt, "SELECT group_name FROM group_master WHERE group_id = ?")) {
        element = "{\"Error\":\"SQLite failure\"}";
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "ActionGetUnmergedCounterDetails: Unable to prepare SQLite statement -- %s",
                   mgr ? db.GetErrorText() : "");
    } else {
        db.BindInt(&stmt, 1, groupId);
        // The step failing and the step finding nothing are different cases: the first is a
        // database error, the second means that the user's definitions have no such group.
        if (!db.Step(&stmt, 1)) {
            element = "{\"Error\":\"SQLite failure\"}";
            qxLogError(kSource, __LINE__, -1, nullptr,
                       "ActionGetUnmergedCounterDetails: Unable to execute SQLite statement -- %s", db.GetErrorText());
        } else if (db.GetLastResult() != SQLITE_ROW) {
            element = "{\"Error\":\"Group not found\"}";
            qxLogError(kSource, __LINE__, -1, nullptr, "ActionGetUnmergedCounterDetails: Group with ID %d not found",
                       groupId);
        } else {
            const char* name = db.GetText(&stmt, 0);
            groupName.SetAs(name ? name : "");
        }
        db.Finalize(&stmt);
    }
    if (element) {
        qxString body("[");
        body.Add(element);
        body.Add("]");
        SetFailureJson(body.GetText());
        return 0;
    }
    // The user's stored copy, which is not the one in memory while it is conflicted.
    qxString members, status;
    {
        // A temporary group, filled from the user's database for this one counter and dropped at
        // the end of the block, so the definitions the manager evaluates are not touched.
        CounterGroup stored(groupId, groupName.GetText());
        stored.LoadCounter(&db, counterId, 1, 0);
        stored.GetCounterAsJson(counterId, members, 0, 0);
    }
    GetCounterStatusText(groupId, counterId, status);
    qxString body("[{\"CounterStatus\":\"");
    body.Add(status);  // one of the three fixed texts
    body.Add("\",");
    // Added as bare members, because the braces are written here around the status and the
    // counter's own properties together.
    body.Add(members);
    body.Add("}]");
    SetJsonReply(body.GetText());
    return 1;
}

// Keeps the user's version of conflicted counters: for each pair the conflicted flag is cleared,
// the manager loads the counter again and the row gets a new md5. With "_using" 0 the same request
// discards the changes instead. Every id pair is handled even when an earlier one failed, and the
// reply gives the number of failures.
int CounterVersionMgr::ActionResolveConflicts() {
    if (!RequireAllPermissions()) return 0;
    const int64_t now = time(nullptr);
    SetJsonReply("");
    if (!Param("_gids").GetLength() || !Param("_cids").GetLength() || !Param("_using").GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ActionResolveConflicts: POST request parameters missing");
        SetFailureJson(kInternal);
        return 0;
    }
    const int use = atoi(Param("_using").GetText());
    // Must come before the editor mutex is taken: ActionDiscardChanges locks it itself, and a
    // std::mutex cannot be locked twice by one thread.
    if (use == 0) return ActionDiscardChanges();
    if (use != 1) {
        SetFailureJson(kBadUsing);
        return 0;
    }
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!mgr) {
        SetFailureJson(kInternal);
        return 0;
    }
    const auto pairs = Pairs(Param("_gids").GetText(), Param("_cids").GetText());
    std::lock_guard<std::mutex> editors(CustomizeCounter::EditorMutex());
    int failed = 0;
    for (const auto& pair : pairs) {
        const int groupId = atoi(pair.first.c_str()), counterId = atoi(pair.second.c_str());
        qxString error;
        // The flag is cleared in the database before the manager loads the counter, so the load
        // sees it as resolved.
        if (WriteRow("UPDATE `counter_master` SET `conflicted` = 0 WHERE `group_id` = ? AND `counter_id` = ?",
                     groupId, counterId, nullptr, error)) {
            mgr->LoadCounter(groupId, counterId, 1, 1);
        } else {
            ++failed;
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
        }
        // The copy is kept against the shipped definition now in memory.
        qxString md5;
        mgr->GetCounterMd5(groupId, counterId, md5);
        if (!WriteRow("UPDATE `counter_master` SET `md5` = ? WHERE `group_id` = ? AND `counter_id` = ?", groupId,
                      counterId, md5.GetText(), error))
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
    }
    if (failed) {
        SetCodedError("", std::to_string(failed).c_str(), " counters not resolved. Please check the log for details",
                      1);
        return 0;
    }
    SetJsonReply(kSuccess);
    if (g_ConfigMgr) g_ConfigMgr->SetLastNotificationChangeTime(now);
    qxString purge;
    // Built before RemoveEmptyGroups, because AddChartPair skips groups the manager no longer has.
    for (const auto& pair : pairs) AddChartPair(atoi(pair.first.c_str()), atoi(pair.second.c_str()), purge);
    mgr->RemoveEmptyGroups();
    vCleanGroupMaster();
    if (g_ConfigMgr) {
        g_ConfigMgr->ClearCache(0, nullptr, 0);
        if (purge.GetLength()) g_ConfigMgr->PurgeResolvedMonitorsOfCounters(purge.GetText());
    }
    return 1;
}

// Drops the user's version of the given counters. What remains is the shipped definition, or
// nothing for a counter the user added. The order inside the loop matters: whatever depends on the
// user's row is read before that row is deleted.
int CounterVersionMgr::ActionDiscardChanges() {
    if (!RequireAllPermissions()) return 0;
    const int64_t now = time(nullptr);
    SetJsonReply("");
    if (!Param("_gids").GetLength() || !Param("_cids").GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ActionDiscardChanges: POST request parameters missing");
        SetFailureJson(kInternal);
        return 0;
    }
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!mgr) {
        SetFailureJson(kInternal);
        return 0;
    }
    std::lock_guard<std::mutex> editors(CustomizeCounter::EditorMutex());
    int failed = 0;
    qxString purge;
    for (const auto& pair : Pairs(Param("_gids").GetText(), Param("_cids").GetText())) {
        const int groupId = atoi(pair.first.c_str()), counterId = atoi(pair.second.c_str());
        // Asked while the group still exists; deleting its last counter could take the group type
        // away with it.
        AddChartPair(groupId, counterId, purge);
        qxString status;
        // Read before the delete. Afterwards the user's row is gone, and the same query would
        // report even an added counter as shipped.
        GetCounterStatusText(groupId, counterId, status);
        // Only an added counter vanishes completely, so only its notification exceptions go; a
        // modified one lives on as shipped and keeps them.
        if (status.EqualsNoCase(kAddedByYou)) mgr->RemoveCounterNotificationExceptions(groupId, counterId);
        if (!mgr->DeleteCounterAndProperties(groupId, counterId)) ++failed;
        // Follows the delete so that the manager's copy matches what the definitions now hold.
        mgr->LoadCounter(groupId, counterId, 0, 0);
        RemoveEventsIfNotShipped(groupId, counterId);
    }
    if (failed)
        SetCodedError("", std::to_string(failed).c_str(), " counters not deleted. Please check the log for details", 1);
    else {
        SetJsonReply(kSuccess);
        if (g_ConfigMgr) g_ConfigMgr->SetLastNotificationChangeTime(now);
    }
    // Done after failures as well, since some of the pairs may have been deleted and the caches
    // would still show them.
    mgr->RemoveEmptyGroups();
    vCleanGroupMaster();
    if (g_ConfigMgr) {
        g_ConfigMgr->ClearCache(0, nullptr, 0);
        if (purge.GetLength()) g_ConfigMgr->PurgeResolvedMonitorsOfCounters(purge.GetText());
    }
    return !failed;
}

// ---------------------------------------------------------------------------------------------
// Groups and charts

int CounterVersionMgr::ListGroups(int filter) {
    // Stays empty when there is no manager, and the reply then has an empty body.
    qxString groups;
    if (CounterMgr* mgr = CounterMgr::PeekInstance()) mgr->GetGroupsAsJson(groups, filter);
    SetJsonReply(groups.GetText());
    return 1;
}

int CounterVersionMgr::ListCharts(int filter) {
    qxString charts;
    if (CounterMgr* mgr = CounterMgr::PeekInstance()) mgr->GetChartsAsJson(charts, 1, filter);
    SetJsonReply(charts.GetText());
    return 1;
}

// Sets the state of every listed group: 0 disables, 1 enables, and other numbers leave the groups
// as they are. A list such as "3+5" covers groups 3 and 5, and empty parts are skipped.
int CounterVersionMgr::ActionEnableOrDisableGroups() {
    if (!RequireAllPermissions()) return 0;
    SetJsonReply("");
    if (!Param("_gids").GetLength() || !Param("_state").GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ActionEnableOrDisableGroups: POST request parameters missing");
        SetFailureJson(kInternal);
        return 0;
    }
    CounterMgr* mgr = CounterMgr::PeekInstance();
    const int state = atoi(Param("_state").GetText());
    // Stays locked until the action returns, so the cleanup of group rows and the clearing of the
    // cache also finish before another editor can start.
    std::lock_guard<std::mutex> editors(CustomizeCounter::EditorMutex());
    for (const std::string& id : CounterMgr::SplitList(Param("_gids").GetText(), '+')) {
        if (!mgr || id.empty()) continue;
        if (state == 0)
            mgr->DisableGroup(atoi(id.c_str()));
        else if (state == 1)
            mgr->EnableGroup(atoi(id.c_str()));
    }
    SetJsonReply(kSuccess);
    // Runs after the loop because the cleanup looks at the enabled flag that the loop has just
    // changed. It only logs its errors, so the success reply set above stands.
    vCleanGroupMaster();
    if (g_ConfigMgr) g_ConfigMgr->ClearCache(0, nullptr, 0);
    return 1;
}

int CounterVersionMgr::ActionReorderGroups() {
    if (!RequireAllPermissions()) return 0;
    m_bodyKind.SetAs("JSON");
    if (!Param("_gids").GetLength() || !Param("_gseqs").GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ActionReorderGroups: POST request parameters missing");
        SetFailureJson(kInternal);
        return 0;
    }
    CounterMgr* mgr = CounterMgr::PeekInstance();
    std::lock_guard<std::mutex> editors(CustomizeCounter::EditorMutex());
    // Each group gets the sequence number at the same position: groups 4 and 9 with numbers 2 and
    // 1 set group 4 to 2 and group 9 to 1. Groups that are not listed are not touched.
    for (const auto& pair : Pairs(Param("_gids").GetText(), Param("_gseqs").GetText()))
        if (mgr) mgr->SetGroupSequence(atoi(pair.first.c_str()), atoi(pair.second.c_str()));
    m_body.SetAs(kSuccess);
    vCleanGroupMaster();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Generic functions

// The generic functions' sources are shown where they are edited: to users with every right.
int CounterVersionMgr::ListGenFuncs(int conflicted) {
    if (!RequireAllPermissions()) return 0;
    std::string list = "[";
    // The output puts each user value next to its shipped one, so the columns are read as 1 and 4,
    // 2 and 5, 3 and 6.
    if (!EachRow(kGenFuncListSql, conflicted, 0, "vListGenFuncs", [&](qxSQLite& db, sqlite3_stmt** stmt) {
            if (list.size() > 1) list += ",";
            list += "{\"FunID\":" + std::to_string(db.GetInt(stmt, 0)) + ",\"FunName\":\"" + JsonColumn(db, stmt, 1) +
                    "\",\"OrgName\":\"" + JsonColumn(db, stmt, 4) + "\",\"FunParam\":\"" + JsonColumn(db, stmt, 2) +
                    "\",\"OrgParam\":\"" + JsonColumn(db, stmt, 5) + "\",\"FunValue\":\"" + JsonColumn(db, stmt, 3) +
                    "\",\"OrgValue\":\"" + JsonColumn(db, stmt, 6) + "\"}";
        })) {
        SetFailureJson("[]");
        return 0;
    }
    SetJsonReply((list + "]").c_str());
    return 1;
}

// Lists the functions that exist only in the user's definitions and are not conflicted. There is
// no shipped side, so the elements lack the "Org" members that ListGenFuncs writes. A failed query
// answers "[]" with a failure status.
int CounterVersionMgr::ActionListCustomGenFuncs() {
    if (!RequireAllPermissions()) return 0;
    std::string list = "[";
    if (!EachRow(kCustomGenFuncSql, 0, 0, "ActionListCustomGenFuncs", [&](qxSQLite& db, sqlite3_stmt** stmt) {
            if (list.size() > 1) list += ",";
            list += "{\"FunID\":" + std::to_string(db.GetInt(stmt, 0)) + ",\"FunName\":\"" + JsonColumn(db, stmt, 1) +
                    "\",\"FunParam\":\"" + JsonColumn(db, stmt, 2) + "\",\"FunValue\":\"" + JsonColumn(db, stmt, 3) +
                    "\"}";
        })) {
        SetFailureJson("[]");
        return 0;
    }
    SetJsonReply((list + "]").c_str());
    return 1;
}

// The counterpart of ActionResolveConflicts for generic functions, which are known by a single id.
// "_using" 1 clears the conflicted flag and keeps the user's source, 0 hands over to
// ActionFuncDiscard, and any other number is refused before anything is written.
int CounterVersionMgr::ActionResolveFuncConflicts() {
    if (!RequireAllPermissions()) return 0;
    SetJsonReply("");
    if (!Param("_fids").GetLength() || !Param("_using").GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ActionResolveFuncConflicts: POST request parameters missing");
        SetFailureJson(kInternal);
        return 0;
    }
    const int use = atoi(Param("_using").GetText());
    // Handed over before the lock below, since ActionFuncDiscard takes the same mutex.
    if (use == 0) return ActionFuncDiscard();
    if (use != 1) {
        SetFailureJson(kBadUsing);
        return 0;
    }
    CounterMgr* mgr = CounterMgr::PeekInstance();
    std::lock_guard<std::mutex> editors(CustomizeCounter::EditorMutex());
    int failed = 0;
    for (const std::string& id : CounterMgr::SplitList(Param("_fids").GetText(), '+')) {
        if (id.empty() || !mgr) continue;
        qxString error;
        if (!WriteRow("UPDATE `genericfunctions` SET `conflicted` = 0 WHERE `fun_id` = ?", atoi(id.c_str()), 0,
                      nullptr, error)) {
            ++failed;
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
        }
        // Runs for each id after its row was written, so the function in memory follows the
        // database.
        mgr->ReloadFuncFromSqlite(1, atoi(id.c_str()));
    }
    if (failed) {
        SetCodedError("", std::to_string(failed).c_str(), " counters not resolved. Please check the log for details",
                      1);
        return 0;
    }
    SetJsonReply(kSuccess);
    return 1;
}

// Deletes the user's copies of the given functions and has the manager load each one again.
// Failures are counted and logged without ending the loop, so one bad id does not hold up the
// others.
int CounterVersionMgr::ActionFuncDiscard() {
    if (!RequireAllPermissions()) return 0;
    SetJsonReply("");
    if (!Param("_fids").GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ActionFuncDiscard: POST request parameters missing");
        SetFailureJson(kInternal);
        return 0;
    }
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!mgr) {
        SetFailureJson(kInternal);
        return 0;
    }
    std::lock_guard<std::mutex> editors(CustomizeCounter::EditorMutex());
    int failed = 0;
    for (const std::string& id : CounterMgr::SplitList(Param("_fids").GetText(), '+')) {
        if (id.empty()) continue;
        qxString error;
        if (!WriteRow("DELETE FROM `genericfunctions` WHERE `fun_id` = ?", atoi(id.c_str()), 0, nullptr, error)) {
            ++failed;
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
        }
        // Must follow the delete; loading earlier would still find the user's row.
        mgr->ReloadFuncFromSqlite(0, atoi(id.c_str()));
    }
    if (failed)
        SetCodedError("", std::to_string(failed).c_str(),
                      " An internal error occured. Please check the log for details", 1);
    else
        SetJsonReply(kSuccess);
    // With no user function left the browser gets the pack's own helper script again.
    if (!mgr->IsGenericFunctionsModified()) mgr->SetGenericFunctionsReady(0);
    // Cleared whether or not a delete failed, because other functions of the list may have changed
    // and cached results may have been computed with their old source.
    if (g_ConfigMgr) g_ConfigMgr->ClearCache(0, nullptr, 1);
    return !failed;
}

int CounterVersionMgr::ActionGetFuncStats() {
    int count = 0;
    // The caller name is that of the statistics action, which selects the log wording in
    // CountRows.
    if (!CountRows(0, "SELECT count(*) FROM genericfunctions WHERE conflicted = 1", "ActionGetStats", 0, 0, count)) {
        SetFailureJson(kStatsError);
        return 0;
    }
    qxString body("{\"Code\": 0,\"UnresolvedFuncs\": ");
    body.AddInt(count);
    body.Add("}");
    SetJsonReply(body.GetText());
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Notification exceptions

int CounterVersionMgr::GetNotificationExceptionCount() {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    qxString body("{\"NotificationExceptionCount\": ");
    // Without a manager the count is given as 0 and the reply remains a success.
    body.AddInt(mgr ? mgr->GetNotificationExceptionCount() : 0);
    body.Add("}");
    SetJsonReply(body.GetText());
    return 1;
}

int CounterVersionMgr::GetNotificationException() {
    qxString list("[]");
    if (CounterMgr* mgr = CounterMgr::PeekInstance()) {
        // The preset "[]" is only the answer for a missing manager. It is cleared before this call
        // so that nothing of it can end up in the manager's own list, which depends on what the
        // session may see.
        list.Clear();
        mgr->GetNotificationExceptionsAsJson(m_sessionKey, list);
    }
    SetJsonReply(list.GetText());
    return 1;
}

// Removes the exceptions for the servers and tags named in the request. The names are first
// collected as dictionary keys, then cut down to those visible to the session, and only the
// remainder reaches the manager. The reply is plain text, unlike the JSON of the other actions.
int CounterVersionMgr::RemoveNotificationException() {
    if (!RequireAllPermissions()) return 0;
    CounterMgr* mgr = CounterMgr::PeekInstance();
    // Used as sets of names: the keys matter and the values are empty strings. DeleteEntry lets
    // each dictionary free the strings allocated for it below.
    qxDictionary servers(0, qxDictionary::DeleteEntry), tags(0, qxDictionary::DeleteEntry);
    for (int isTag = 0; isTag < 2; ++isTag) {
        const char* name = isTag ? "_tag" : "_server";
        // Both parameters may be repeated, one value each time, so they are read by index. The
        // first pass fills servers from "_server", the second tags from "_tag", and empty values
        // are skipped.
        for (int i = 0, count = m_request->GetParamCount(name); i < count; ++i) {
            const qxString* value = m_request->GetParam(name, i);
            if (value && value->GetLength()) (isTag ? tags : servers).Insert(value->GetText(), new qxString(""));
        }
    }
    // Taken only after the request has been read. The visibility filter and the removal then run
    // under one lock, so the exceptions cannot be changed by another editor between the two.
    std::lock_guard<std::mutex> editors(CustomizeCounter::EditorMutex());
    qxString error;
    if (mgr) {
        // Only the exceptions this user is shown can be removed.
        mgr->KeepVisibleExceptionKeys(m_sessionKey, servers, 0);
        mgr->KeepVisibleExceptionKeys(m_sessionKey, tags, 1);
        mgr->RemoveNotificationExceptionsList(servers, tags, error);
    }
    // The error text is the only sign of failure used here, and it is sent to the browser as the
    // body.
    if (error.GetLength()) {
        m_status.SetAs("FAILURE");
        m_body.SetAs(error);
        return 0;
    }
    m_body.SetAs("All exceptions have been enabled successfully");
    return 1;
}
