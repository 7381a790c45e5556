// CounterVersionMgr: the counter versions page's web object. What a counter is to the user:
// shipped, shipped and changed by the user, added by the user, or in conflict after an upgrade
// changed the shipped definition the user's copy was made from. The object compares a
// counter's properties with the shipped ones, keeps the user's copy or goes back to the shipped
// one, and manages groups, chart groups, generic functions and notification exceptions.
//
// Changing actions need all permissions and run under the counter editors' mutex; reading
// actions are open to every logged-in user. Statements run on the counter manager's user
// connection (the shipped file attached as pristine_db) with bound parameters; every write is
// one short transaction, and the manager's own operations take its locks themselves.
#pragma once

#include <string>
#include <vector>

#include "src/qxstring.h"
#include "web/objectbase.h"

class CounterVersionMgr : public ObjectBase {
public:
    static constexpr const char kAddedByYou[] = "was added by you.";
    static constexpr const char kModifiedByYou[] = "is shipped with Qorval <b>(modified by you)</b>.";
    static constexpr const char kShipped[] = "is shipped with Qorval.";

    CounterVersionMgr(qxHttpRequest* request, int passThrough);
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    void Dispatch(const qxString& action);

    // The status text of a counter: added when the user file holds it (with a group row) and
    // the shipped file does not; modified when both hold it and the user's row is not
    // conflicted; shipped otherwise (also when a query fails).
    static void GetCounterStatusText(int groupId, int counterId, qxString& out);
    // 1 when the query (two bound ids) counts more than 0 rows; 0 also on a failure (logged).
    static int CheckCounterStatus(const char* sql, int groupId, int counterId);
    // 1 when the shipped file does not hold exactly one row of the counter (it is not shipped);
    // 0 also on a failure (logged).
    static int CheckCounterStatus(int groupId, int counterId);
    // Deletes the events of a counter that is not shipped on every server. Always 1.
    static int RemoveEventsIfNotShipped(int groupId, int counterId);

private:
    // ---- counter versions ------------------------------------------------------------------
    int ActionGetStats();
    int ActionGetUnresolvedStats();
    int ListCounters(int conflicted);
    int ActionListCustom();
    int ListCounterProps(int conflicting);
    int ActionGetUnmergedCounterDetails();
    int ActionResolveConflicts();
    int ActionDiscardChanges();
    // ---- groups, charts, functions and exceptions --------------------------------------------
    int ListGroups(int filter);
    int ListCharts(int filter);
    int ActionEnableOrDisableGroups();
    int ActionReorderGroups();
    int ListGenFuncs(int conflicted);
    int ActionListCustomGenFuncs();
    int ActionResolveFuncConflicts();
    int ActionFuncDiscard();
    int ActionGetFuncStats();
    int GetNotificationExceptionCount();
    int GetNotificationException();
    int RemoveNotificationException();

    // Runs a single-row count (up to two ids bound) on the user or the shipped connection into
    // count. 1, or 0 with caller's messages logged (prepare or execute).
    static int CountRows(int shipped, const char* sql, const char* caller, int first, int second, int& count);
    // The user file's group rows that no longer serve (no counter in either file, enabled, not
    // dirty) are deleted. 1, or 0 when the selection could not be prepared.
    static int vCleanGroupMaster();
    // The pairs of two "+" lists walked in step until either is used up; pairs with an empty
    // piece are left out.
    static std::vector<std::pair<std::string, std::string>> Pairs(const char* first, const char* second);
    // For a counter of a dashboard chart group, appends "gid:cid" to purge ("+" between items).
    static void AddChartPair(int groupId, int counterId, qxString& purge);
    // One UPDATE or DELETE with the given ids (and text) bound, in a transaction of its own on
    // the user connection. 1, or 0 with SQLite's message in error.
    static int WriteRow(const char* sql, int first, int second, const char* text, qxString& error);

    void SetJsonReply(const char* body);
    void SetFailureJson(const char* body);
    // The error body {"Code":"-1","Error":"<prefix><text><suffix>"} with the text JSON-escaped.
    void SetCodedError(const char* prefix, const char* text, const char* suffix, int failure);
    int RequireAllPermissions();
    const qxString& Param(const char* name);

    int m_unresolvedCounters = 0;  // set while a statistics action runs
};
