// CustomizeCounter: actions of the counter customisation page. Changing actions need all
// permissions (the dashboard actions the Charts tab) and run one at a time under the editors'
// mutex; reading actions are open to every logged-in user.
#include "counters/customizecounter.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "counters/counter.h"
#include "counters/countermgr.h"
#include "counters/counterversionmgr.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/role.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "customizecounter.cpp";
const char kDenied[] = "{\"Code\":\"-1\",\"Error\":\"Permission denied!\"}";
const char kSuccess[] = "{\"Code\":\"0\",\"Error\":\"success\"}";
// Bare text, unlike the two complete replies above: SetInternalError wraps it in JSON so that it
// can append the failed items.
const char kInternal[] = "An internal error occurred. Please check the log for details";

// Request names that are never properties.
int IsReservedName(const char* name) {
    // Matched without regard to case, so "gid" is held back just as "GID" is. SaveCounter reads
    // several of these parameters itself, as ids, type and sequence.
    static const char* const kReserved[] = {"_action", "_object", "isdashboard", "GroupType", "GID", "CID", "CSeq"};
    for (const char* reserved : kReserved)
        if (strcasecmp(reserved, name) == 0) return 1;
    return 0;
}

// The text values of a property table (name to SourcePart) as the save takes them.
void ToTextTable(qxDictionary& parts, qxDictionary& out) {
    // Each text is copied into a new qxString, so the two tables own separate values and each can
    // delete its own. Entries without a key or value are left out.
    for (qxDictionaryIterator it(parts); !it.IsEnd(); it.Next()) {
        auto* part = static_cast<SourcePart*>(it.GetValue());
        if (it.GetKey() && part) out.Insert(it.GetKey()->GetText(), new qxString(part->text.GetText()));
    }
}

// An item "gid:cid" split at its first ":" (no ":": the whole item is the group).
void SplitItem(const std::string& item, std::string& group, std::string& counter) {
    // "3:7" gives group "3" and counter "7"; "12" gives group "12" and an empty counter, because
    // substr with npos takes the whole text. Only the first colon splits, so "3:7:9" leaves "7:9"
    // as the counter.
    size_t colon = item.find(':');
    group = item.substr(0, colon);
    counter = colon == std::string::npos ? "" : item.substr(colon + 1);
}

// Sets a number as a text entry, replacing one that is already there. The old entry is removed
// first, since the table may have been filled from the stored details before.
void SetEntry(qxDictionary& table, const char* name, int value) {
    // Large enough for any 32-bit int: at most 11 characters with the sign, plus the terminator.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    table.Remove(name);
    auto* part = new SourcePart;
    part->text.SetAs(text);
    table.Insert(name, part);
}

}  // namespace

// The one lock shared by all requests, created on first use; the language makes that first
// initialisation thread-safe. It is not recursive, so an action that holds it must not call
// another one that takes it.
std::mutex& CustomizeCounter::EditorMutex() {
    static std::mutex editors;
    return editors;
}

CustomizeCounter::CustomizeCounter(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

int CustomizeCounter::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<CustomizeCounter>(request, passThrough, sessionKey);
}

// Finds the action by name, ignoring case, and runs at most one handler. The handler's return
// value is dropped here: what the client learns is in the status, body kind and body the handler
// has set. An unknown action leaves those untouched.
void CustomizeCounter::Dispatch(const qxString& action) {
    struct Action {
        const char* name;
        int (CustomizeCounter::*run)();
    };
    // The request names are fixed by the page and need not match the methods: "ReorderCounters"
    // runs ActionReorderGroups. A new action must be entered here to be reachable, and its handler
    // has to make its own rights check, since Dispatch makes none.
    static const Action kActions[] = {
        {"GetCounterInfo", &CustomizeCounter::GetCounterInfo},
        {"EditCounter", &CustomizeCounter::EditCounter},
        {"SaveFunctions", &CustomizeCounter::SaveFunctions},
        {"GetFunctionNames", &CustomizeCounter::GetFunctionNames},
        {"GetFunctionDetails", &CustomizeCounter::GetFunctionDetails},
        {"EnableOrDisableCounters", &CustomizeCounter::ActionEnableOrDisableGroups},
        {"ReorderCounters", &CustomizeCounter::ActionReorderGroups},
        {"AddDashBoard", &CustomizeCounter::AddDashBoard},
        {"EditDashBoard", &CustomizeCounter::EditDashBoard},
        {"DeleteDashBoard", &CustomizeCounter::DeleteDashBoard},
        {"StoreDashBoardResizePref", &CustomizeCounter::StoreDashBoardResizePref},
    };
    for (const Action& entry : kActions) {
        if (action.EqualsNoCase(entry.name)) {
            (this->*entry.run)();
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Replies and rights

void CustomizeCounter::SetFailure(const char* json) {
    m_status.SetAs("FAILURE");
    m_bodyKind.SetAs("JSON");
    m_body.SetAs(json);
}

// With failed items "3:7+4:1" the reply gains a member "Failed":"3:7+4:1"; with null or an empty
// text that member is left out.
void CustomizeCounter::SetInternalError(const qxString* failedItems) {
    qxString body("{\"Code\":\"-1\",\"Error\":\"");
    body.Add(kInternal);
    body.Add("\"");
    if (failedItems && failedItems->GetLength()) {
        qxString items(failedItems->GetText());
        // The items come from the request, so a quote in them would otherwise end the JSON string
        // early.
        items.EscapeJSON();
        body.Add(",\"Failed\":\"");
        body.Add(items);
        body.Add("\"");
    }
    body.Add("}");
    SetFailure(body.GetText());
}

int CustomizeCounter::RequireAllPermissions() {
    UserMgr users(nullptr, 0);
    if (users.HasAllPermissions(m_sessionKey)) return 1;
    SetFailure(kDenied);
    return 0;
}

// Checks the tab right first and then, when a dashboard is named, the user's right to that
// dashboard. A null name means the tab right alone decides.
int CustomizeCounter::RequireChartsTab(const char* dashboard) {
    UserMgr users(nullptr, 0);
    int allowed = users.HasTabAccess(m_sessionKey, Role::kChartsTab);
    if (allowed && dashboard) {
        qxString user;
        // Without a session manager or a user name for the session the answer is a refusal.
        // Otherwise only the text "false" refuses; any other text lets the user through.
        allowed = g_SessionMgr && g_SessionMgr->GetUserName(m_sessionKey, user) &&
                  strcmp(users.IsDashboardEnabledForUser(user.GetText(), dashboard), "false") != 0;
    }
    if (allowed) return 1;
    SetFailure(kDenied);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Counters

int CustomizeCounter::GetCounterInfo() {
    // A missing or non-numeric id becomes 0 through atoi and is looked up like any other id.
    int groupId = atoi(m_request->GetParam("groupid")->GetText());
    int counterId = atoi(m_request->GetParam("counterid")->GetText());
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    qxString status, members;
    if (CounterMgr* mgr = CounterMgr::PeekInstance()) mgr->GetCounterDetailsAsJson(groupId, counterId, members);
    // Empty members stand for two cases, an unknown counter and no counter manager; both get the
    // same refusal.
    if (!members.GetLength()) {
        // No such counter: a refusal that says so, not a status of a counter that is not there.
        qxString failure;
        failure.Sprintf("{\"Code\":\"-1\",\"Error\":\"There is no counter with group id %d and counter id %d.\"}",
                        groupId, counterId);
        SetFailure(failure.GetText());
        return 1;
    }
    CounterVersionMgr::GetCounterStatusText(groupId, counterId, status);
    m_body.SetAs("[{\"CounterStatus\":\"");
    m_body.Add(status);  // one of the three fixed texts
    m_body.Add("\",");
    m_body.Add(members);
    m_body.Add("}]");
    return 1;
}

// Fills parts with the request parameters that may become properties of the counter. Parameters
// with an empty value are dropped, so clearing a field on the page means the property is absent
// from the table.
void CustomizeCounter::CollectRequestProperties(qxDictionary& parts) {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    std::unique_ptr<qxDictionaryIterator> it(m_request->NewParamIterator());
    for (; !it->IsEnd(); it->Next()) {
        const char* name = it->GetKey() ? it->GetKey()->GetText() : "";
        auto* value = static_cast<qxString*>(it->GetValue());
        // The reserved names are tested before the catalogue, so they stay out even if the
        // catalogue should know one of them.
        if (!*name || !value || !value->GetLength() || IsReservedName(name)) continue;
        // Only catalogue properties and the detail entries reach the script and the file.
        if (!CounterMgr::IsCounterDetailKey(name) && (!mgr || !mgr->GetPropertyId(name))) continue;
        auto* part = new SourcePart;
        part->text.SetAs(*value);
        part->text.Trim();
        // If a name occurs more than once, the value met last in the iteration wins.
        parts.Remove(name);
        parts.Insert(name, part);
    }
}

// Shared by the page edit, the switch and the reorder. It takes no lock itself, so the caller must
// hold EditorMutex. The steps are: gather the properties, check them for a page edit, revert if
// nothing differs from the pristine counter, else save and drop the cached results that depend on
// it.
int CustomizeCounter::SaveCounter(int groupId, int counterId, int modeOrEnabled, int sequence) {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!mgr) return -1;
    // The table deletes its entries, so each early return below frees the parts.
    qxDictionary parts(0, qxDictionary::DeleteEntry);
    qxString groupName, counterName, actionType;
    int groupType = 0, enabled = modeOrEnabled;
    // In this mode the ids, names, type, sequence and enabled state all come from the request, and
    // the groupId, counterId and sequence arguments are overwritten.
    if (modeOrEnabled == 2) {
        groupName.SetAs(*m_request->GetParam("Group"));
        const qxString* isDashboard = m_request->GetParam("isdashboard");
        groupId = atoi(m_request->GetParam("GID")->GetText());
        counterId = atoi(m_request->GetParam("CID")->GetText());
        groupType = atoi(m_request->GetParam("GroupType")->GetText());
        sequence = atoi(m_request->GetParam("CSeq")->GetText());
        enabled = atoi(m_request->GetParam("Enabled")->GetText());
        int enableDisableOnly = m_request->GetParam("EnableDisableOnly")->EqualsNoCase("Yes");
        actionType.SetAs(*m_request->GetParam("ActionType"));
        // For a dashboard counter the page sends the counter's name as "Caption".
        counterName.SetAs(*m_request->GetParam(isDashboard->EqualsNoCase("true") ? "Caption" : "Name"));
        SetContentType(kTextPlain);
        CollectRequestProperties(parts);
        // A request that only switches the counter skips the script evaluation. On a failed check
        // the reply is complete and 0 is returned, not -1, so that EditCounter does not replace
        // the precise message with the general one.
        if (!enableDisableOnly &&
            !ValidateCounterDefinition(parts, groupName.GetText(), counterName.GetText(), groupType)) {
            m_status.SetAs("FAILURE");
            m_bodyKind.SetAs(m_errorIsList ? "JSON" : "TEXT_PLAIN");
            m_body.SetAs(m_errorText);
            return 0;
        }
    } else {
        // A switch or reorder brings only ids, so names, type and details are read back from the
        // manager. No script check runs on this path, as the definition text itself does not
        // change.
        actionType.SetAs("Customize");
        mgr->GetGroupName(groupId, groupName);
        mgr->GetCounterName(groupId, counterId, counterName);
        groupType = mgr->GetGroupType(groupId);
        // Sequence 0 means "keep the present one". The switch passes 0 for this reason, and a
        // reorder to 0 therefore leaves the stored sequence in place.
        if (!sequence) sequence = mgr->GetCounterSequence(groupId, counterId);
        mgr->GetCounterDetails(groupId, counterId, parts);
        // The details just loaded may hold the old state and sequence, so both are overwritten
        // before the table is compared and saved.
        SetEntry(parts, "Enabled", enabled);
        SetEntry(parts, "Sequence", sequence);
    }
    // The manager takes plain texts, while parts holds SourcePart entries, whose line ranges serve
    // the check only.
    qxDictionary table(0, qxDictionary::DeleteEntry);
    ToTextTable(parts, table);
    // A counter that matches its pristine form again counts as saved; the saving calls below are
    // then skipped.
    if (mgr->RevertIfSameAsPristine(groupId, counterId, sequence, groupName.GetText(), counterName.GetText(), enabled,
                                    table))
        return 1;
    int saved;
    // Both ids must be positive for an edit in place. "Customize" on 3:7 goes to
    // EditCountersDetails; "Copy" of 3:7 goes to SaveCounterToGroup with counter id 0, so the id
    // of the source is not passed on; any other action type passes its counter id along.
    const int customize = groupId >= 1 && counterId >= 1 && strcmp(actionType.GetText(), "Customize") == 0;
    if (customize)
        saved = mgr->EditCountersDetails(table, groupName.GetText(), counterName.GetText(), groupId, counterId,
                                         groupType);
    else
        saved = mgr->SaveCounterToGroup(table, groupName.GetText(), counterName.GetText(),
                                        strcmp(actionType.GetText(), "Copy") == 0 ? 0 : counterId, groupType);
    if (!saved) return -1;
    // Type 0 clears the configuration cache as a whole. Types 1 and 2 purge just this counter's
    // resolved monitors, and only when the request says the definition changed and an existing
    // counter was edited.
    if (groupType == 0) {
        if (g_ConfigMgr) g_ConfigMgr->ClearCache(0, nullptr, 0);
    } else if ((groupType == 1 || groupType == 2) && atoi(m_request->GetParam("DefChanged")->GetText()) && customize) {
        char key[32];
        snprintf(key, sizeof key, "%d:%d", groupId, counterId);
        if (g_ConfigMgr) g_ConfigMgr->PurgeResolvedMonitorsOfCounters(key);
    }
    return 1;
}

int CustomizeCounter::EditCounter() {
    if (!RequireAllPermissions()) return 0;
    // Taken after the rights check, so a refused request never waits for another editor, and held
    // until the save and its cache clean-up are done.
    std::lock_guard<std::mutex> editors(EditorMutex());
    int saved = SaveCounter(0, 0, 2, 0);
    // Only -1 needs a reply here; for 0 SaveCounter has already set one.
    if (saved < 0) SetInternalError(nullptr);
    return saved > 0;
}

int CustomizeCounter::ActionEnableOrDisableGroups() {
    if (!RequireAllPermissions()) return 0;
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    qxString items(m_request->GetParam("_gidscids")->GetText());
    const qxString* state = m_request->GetParam("_state");
    // An empty state is refused because atoi would read it as 0 and switch the counters off.
    if (!items.GetLength() || !state->GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ActionEnableOrDisableGroups: POST request parameters missing");
        SetInternalError(nullptr);
        return 0;
    }
    // Reduced to 0 or 1, because SaveCounter reads 2 as a page edit: "_state" 2 must arrive there
    // as 1.
    const int enabled = atoi(state->GetText()) ? 1 : 0;
    std::lock_guard<std::mutex> editors(EditorMutex());
    qxString failed;
    // Each item is saved by itself and a failure does not stop the rest. For "3:7+4:1" with 4:1
    // failing, 3:7 stays changed and the reply names "4:1". An item without a counter part is
    // passed on with counter id 0.
    for (const std::string& item : CounterMgr::SplitList(items.GetText(), '+')) {
        std::string group, counter;
        SplitItem(item, group, counter);
        if (group.empty()) continue;
        if (SaveCounter(atoi(group.c_str()), atoi(counter.c_str()), enabled, 0) <= 0) {
            if (failed.GetLength()) failed.Add("+");
            failed.Add(item.c_str());
        }
    }
    // Runs after the loop and before the failure reply, so a partly failed switch-off still purges
    // the monitors. Switching on purges nothing here.
    if (!enabled && g_ConfigMgr) g_ConfigMgr->PurgeResolvedMonitorsOfCounters(items.GetText());
    if (failed.GetLength()) {
        SetInternalError(&failed);
        return 0;
    }
    m_body.SetAs(kSuccess);
    return 1;
}

int CustomizeCounter::ActionReorderGroups() {
    if (!RequireAllPermissions()) return 0;
    m_bodyKind.SetAs("JSON");
    const qxString* itemsText = m_request->GetParam("_gidscids");
    const qxString* sequencesText = m_request->GetParam("_cseqs");
    if (!itemsText->GetLength() || !sequencesText->GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ActionReorderGroups: POST request parameters missing");
        SetInternalError(nullptr);
        return 0;
    }
    std::vector<std::string> items = CounterMgr::SplitList(itemsText->GetText(), '+');
    std::vector<std::string> sequences = CounterMgr::SplitList(sequencesText->GetText(), '+');
    std::lock_guard<std::mutex> editors(EditorMutex());
    qxString failed;
    // Items and sequences are paired by position: "1:2+1:3" with "20+10" gives 1:2 the sequence 20
    // and 1:3 the sequence 10. Surplus entries of the longer list are ignored.
    for (size_t i = 0; i < items.size() && i < sequences.size(); ++i) {
        std::string group, counter;
        SplitItem(items[i], group, counter);
        // Unlike the switch, a reorder needs both ids and a sequence; incomplete pairs are skipped
        // without being reported as failed.
        if (group.empty() || counter.empty() || sequences[i].empty()) continue;
        if (SaveCounter(atoi(group.c_str()), atoi(counter.c_str()), 1, atoi(sequences[i].c_str())) <= 0) {
            if (failed.GetLength()) failed.Add("+");
            failed.Add(items[i].c_str());
        }
    }
    if (failed.GetLength()) {
        SetInternalError(&failed);
        return 0;
    }
    m_body.SetAs(kSuccess);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Generic functions

int CustomizeCounter::SaveFunctions() {
    if (!RequireAllPermissions()) return 0;
    CounterMgr* mgr = CounterMgr::PeekInstance();
    // 0, also the result of a missing id, stands for a new function and selects the "created"
    // message below.
    int funId = atoi(m_request->GetParam("funid")->GetText());
    qxString name(m_request->GetParam("funname")->GetText()), params(m_request->GetParam("funparam")->GetText()),
        body(m_request->GetParam("funvalue")->GetText());
    SetContentType(kTextPlain);
    std::lock_guard<std::mutex> editors(EditorMutex());
    // Trimmed before the checks, so that the text checked is exactly the text saved and
    // surrounding blanks do not make a name invalid.
    name.Trim();
    params.Trim();
    body.Trim();
    // The name and the parameters are checked first, so that no text of them reaches a script.
    if (!mgr || !CounterMgr::IsScriptIdentifier(name.GetText()) || !CounterMgr::IsParameterList(params.GetText())) {
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs("TEXT_PLAIN");
        m_body.SetAs("Invalid function name or parameter list");
        return 0;
    }
    // Runs the assembled function in a fresh script context. The reply kind follows the form of
    // the error: a JSON list when it could be tied to the name, parameters or body, otherwise the
    // plain message.
    if (!ValidateGenericFunction(name.GetText(), params.GetText(), body.GetText())) {
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs(m_errorIsList ? "JSON" : "TEXT_PLAIN");
        m_body.SetAs(m_errorText);
        return 0;
    }
    // Returns the function's id, which the page gets back as "FunId"; 0 means the save failed.
    int id = mgr->EditGenericFunctions(funId, name.GetText(), params.GetText(), body.GetText());
    if (!id) {
        m_status.SetAs("FAILURE");
        m_body.Clear();
        return 0;
    }
    // The message is built from the raw name and escaped once as a whole. Adding the escaped name
    // instead would escape it twice.
    qxString escaped(name.GetText()), message("Function '");
    message.Add(name);
    message.Add(funId == 0 ? "' created successfully." : "' edited successfully.");
    escaped.EscapeJSON();
    message.EscapeJSON();
    m_bodyKind.SetAs("JSON");
    m_body.SetAs("[{\"FunId\":\"");
    m_body.AddInt(id);
    m_body.Add("\",\"FunName\":\"");
    m_body.Add(escaped);
    m_body.Add("\",\"Message\":\"");
    m_body.Add(message);
    m_body.Add("\"}]");
    // Reached only after a successful save; a refused or failed one leaves the cache as it was.
    if (g_ConfigMgr) g_ConfigMgr->ClearCache(0, nullptr, 0);
    return 1;
}

// The generic functions' sources are shown where they are edited: to users with every right.
int CustomizeCounter::GetFunctionNames() {
    if (!RequireAllPermissions()) return 0;
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    qxString list;
    // Without a manager the list stays empty and the reply is "[]", still a valid array.
    if (CounterMgr* mgr = CounterMgr::PeekInstance()) mgr->GetGenericFunctionsAsJson(list);
    m_body.SetAs("[");
    m_body.Add(list);
    m_body.Add("]");
    return 1;
}

int CustomizeCounter::GetFunctionDetails() {
    if (!RequireAllPermissions()) return 0;
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    qxString details;
    if (CounterMgr* mgr = CounterMgr::PeekInstance())
        mgr->GetGenericFunctionAsJson(details, atoi(m_request->GetParam("_funid")->GetText()));
    m_body.SetAs(details.GetLength() ? details.GetText() : "[]");
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Dashboards

int CustomizeCounter::ChangeDashboard(const char* dashboard, const char* done, const char* failure,
                                      const std::function<int(CounterMgr&)>& change) {
    // The rights come first and the lock second, as in the counter actions. The refusal reply is
    // JSON; the plain-text kind is set only once the check has passed.
    if (!RequireChartsTab(dashboard)) return 0;
    std::lock_guard<std::mutex> editors(EditorMutex());
    m_bodyKind.SetAs("TEXT_PLAIN");
    CounterMgr* mgr = CounterMgr::PeekInstance();
    // The change runs here, before the method returns, so the lambdas of the callers may capture
    // this and read the request's parameters.
    if (mgr && change(*mgr)) {
        m_body.SetAs(done);
        return 1;
    }
    // A null failure text means the action fails without a log entry.
    if (failure) qxLogError(kSource, __LINE__, -1, nullptr, "%s", failure);
    m_status.SetAs("FAILURE");
    m_body.Clear();
    return 0;
}

int CustomizeCounter::AddDashBoard() {
    // No dashboard is named for the rights check, since the new one does not exist yet; the Charts
    // tab alone decides.
    return ChangeDashboard(nullptr, "Dashboard Added Successfully", "AddDashBoard: Failed to add DashBoard",
                           [this](CounterMgr& mgr) {
                               return mgr.CreateDashboard(Param("_dashboardaname"), Param("_mysqlchartlist"),
                                                          Param("_systemchartlist"));
                           });
}

int CustomizeCounter::EditDashBoard() {
    // The right is checked against the old name, the dashboard as it exists before a rename.
    return ChangeDashboard(Param("_olddashboardname"), "Dashboard Edited SuccessFully",
                           "EditDashBoard: Failed to edit DashBoard", [this](CounterMgr& mgr) {
                               return mgr.EditDashBoard(Param("_olddashboardname"), Param("_newdashboardaname"),
                                                        Param("_mysqlchartlist"), Param("_systemchartlist"),
                                                        Param("_multiview"), Param("_singleviewstring"));
                           });
}

int CustomizeCounter::DeleteDashBoard() {
    return ChangeDashboard(Param("_dashboardaname"), "Dashboard Deleted Successfully",
                           "DeleteDashBoard: Failed to delete DashBoard",
                           [this](CounterMgr& mgr) { return mgr.RemoveDashboard(Param("_dashboardaname")); });
}

int CustomizeCounter::StoreDashBoardResizePref() {
    // Success sends an empty body and failure is not logged, as both texts are left out.
    return ChangeDashboard(Param("_dashboardname"), "", nullptr, [this](CounterMgr& mgr) {
        // The chart id is passed only when the size belongs to a single chart; otherwise null is
        // passed and the request's "_chartid" is ignored.
        const int single = m_request->GetParam("_IsSingleChart")->EqualsNoCase("1");
        return mgr.StoreDashBoardResizePref(Param("_dashboardname"), Param("_height"), Param("_width"), single,
                                            single ? Param("_chartid") : nullptr);
    });
}

const char* CustomizeCounter::Param(const char* name) { return m_request->GetParam(name)->GetText(); }
