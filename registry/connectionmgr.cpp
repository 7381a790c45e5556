// ConnectionMgr: construction, the action dispatch, the form handler and the page-preference
// actions.
#include "registry/connectionmgr.h"

#include <strings.h>

#include <vector>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "web/usermgr.h"

const char ConnectionMgr::kMaskedSecret[] = "xxxxxxxxx";
const char ConnectionMgr::kEmptyUser[] = "The MySQL user (username) must not be empty.";

namespace {

const char kSource[] = "connectionmgr";

// Each handler is a member function without arguments: it takes its input from m_request and
// leaves its answer in the object's reply fields, so a new action needs only a method of this
// shape and a row in the table.
struct ActionEntry {
    const char* name;
    int (ConnectionMgr::*handler)();
};

// Dispatch order; the first name that matches (any letter case) runs.
const ActionEntry kActions[] = {
    {"TestMySQLConnection", &ConnectionMgr::TestMySQLConnection},
    {"TestSystemConnection", &ConnectionMgr::TestSystemConnection},
    {"TestQueryLogPath", &ConnectionMgr::TestQueryLogPath},
    {"TestProxyScript", &ConnectionMgr::TestProxyScript},
    {"FetchLogDetailsFromMySQL", &ConnectionMgr::FetchLogDetailsFromMySQL},
    {"SaveLogDetailsInMySQL", &ConnectionMgr::SaveLogDetailsInMySQL},
    {"ValidateConnectionEntry", &ConnectionMgr::ValidateConnectionEntry},
    {"GetSelectedServerDetails", &ConnectionMgr::GetSelectedServerDetails},
    {"GetConnectionInfo", &ConnectionMgr::GetConnectionInfo},
    {"GetAllConnectionInfo", &ConnectionMgr::GetAllConnectionInfo},
    {"GetDefaultLandingPage", &ConnectionMgr::GetDefaultLandingPage},
    {"ClearSnifferData", &ConnectionMgr::ClearSnifferData},
    {"TestMySQLErrorLogPath", &ConnectionMgr::TestMySQLErrorLogPath},
    {"FetchErrorLogDetailsFromMySQL", &ConnectionMgr::FetchErrorLogDetailsFromMySQL},
    {"TestCloudwatchApiCredentials", &ConnectionMgr::TestCloudwatchApiCredentials},
    {"TestGCSApiCredentials", &ConnectionMgr::TestGCSApiCredentials},
    {"ConnectionAPI", &ConnectionMgr::HandleApiCall},
    {"IsAllDataCollectionDisabled", &ConnectionMgr::IsAllDataCollectionDisabled},
    {"IsAllNotificationDisabled", &ConnectionMgr::IsAllNotificationDisabled},
    {"MaintenanceOptions", &ConnectionMgr::GetMaintenanceOptions},
    {"GetDiagnostics", &ConnectionMgr::GetDiagnostics},
    {"DetectMySQLPlatform", &ConnectionMgr::DetectMySQLPlatform},
    {"CheckPerfSchemaEnabled", &ConnectionMgr::CheckPerfSchemaEnabled},
    {"CheckIsMySQL5614", &ConnectionMgr::CheckIsMySQL5614},
    {"EnablePerfSchema", &ConnectionMgr::EnablePerfSchema},
    {"LongRunningQueryLog", &ConnectionMgr::ExportLongRunningQueryLog},
    {"GetLongRunningQueryCount", &ConnectionMgr::GetLongRunningQueryCount},
    {"GetUserPrefMasterValues", &ConnectionMgr::GetUserPrefMasterValues},
    {"SetServerSelecterType", &ConnectionMgr::SetServerSelecterType},
    {"SetServerSelecterPopupStatus", &ConnectionMgr::SetServerSelecterPopupStatus},
    {"SetOnboardingPopupStatus", &ConnectionMgr::SetOnboardingPopupStatus},
    {"FetchAuditLogPath", &ConnectionMgr::FetchAuditLogPath},
    {"TestAuditLogPath", &ConnectionMgr::TestAuditLogPath},
    {"TestSKYApiCredentials", &ConnectionMgr::TestSKYApiCredentials},
    {"AcceptHostKey", &ConnectionMgr::AcceptHostKey},
};

}  // namespace

// Copies the parameter names before any handler calls GetParam, which would add empty entries for
// names it does not find and so blur what was really sent. Without a request the list stays empty
// and WasSent answers 0 to everything.
ConnectionMgr::ConnectionMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {
    if (!request) return;
    qxDictionaryIterator params(*request->GetParams());
    for (qxDictionaryEntry* e = params.First(); e; e = params.Next())
        m_sentParams.push_back(e->key ? e->key->GetText() : "");
}

// Compares exactly, including letter case, unlike the action lookup. A null name counts as the
// empty one.
int ConnectionMgr::WasSent(const char* name) const {
    for (const std::string& sent : m_sentParams)
        if (sent == (name ? name : "")) return 1;
    return 0;
}

// Defined here rather than in the header because the unique_ptr to qxMysql needs the complete type
// to delete it, and the header only declares that class.
ConnectionMgr::~ConnectionMgr() = default;

int ConnectionMgr::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    ConnectionMgr object(request, passThrough);
    // The key must be in place before the dispatch, since the handlers ask UserMgr about the user
    // through m_sessionKey.
    object.SetSessionId(sessionKey);
    object.Dispatch();
    // A download has already sent its own reply, and a second one would follow it on the same
    // request.
    if (!object.m_replySent) object.SendResponse();
    return 1;
}

int ConnectionMgr::Dispatch() {
    const char* action = m_request->GetParam("_action")->GetText();
    for (const ActionEntry& entry : kActions) {
        if (strcasecmp(action, entry.name) != 0) continue;
        // Create ignores this value, so a handler has to report a failure through m_status and
        // m_body; returning 0 alone does not reach the client.
        return (this->*entry.handler)();
    }
    return HandleForm(action);
}

int ConnectionMgr::HandleForm(const char* action) {
    // Go comes first because it only stores page preferences and adds no text to the reply.
    if (strcasecmp(action, "Go") == 0) return Go();
    const qxString* name = m_request->GetParam("name");
    // A duplicate takes the same path as a new server, so AddFromForm has to serve both.
    if (strcasecmp(action, "Create") == 0 || strcasecmp(action, "Duplicate") == 0) {
        if (AddFromForm()) {
            m_body.Add("Connection ");
            m_body.Add(*name);
            m_body.Add(" creation successful");
        } else {
            m_status.SetAs("FAILURE");
            // m_formProblem holds a reason the user can correct. When it is empty, the failure was
            // of another kind and the reply points to the log instead.
            m_body.Add(m_formProblem.GetLength() ? m_formProblem.GetText()
                                                 : "Failed to register connection. Please check Qorval.log for details.");
        }
        return 1;
    }
    if (strcasecmp(action, "Edit") == 0) {
        if (EditFromForm()) {
            m_body.Add("Connection ");
            m_body.Add(*name);
            m_body.Add(" was successfully edited");
        } else {
            m_status.SetAs("FAILURE");
            m_body.Add(m_formProblem);
        }
        return 1;
    }
    if (strcasecmp(action, "Delete") == 0) {
        qxString deleted;
        if (DeleteServers(deleted)) {
            m_body.Add("Connection ");
            // Servers to delete come from "server_name", not "name". When the form sent no "name",
            // the list DeleteServers collected is shown: deleting a and b answers "Connection a, b
            // deletion successful".
            if (name->GetLength())
                m_body.Add(*name);
            else
                m_body.Add(deleted);
            m_body.Add(" deletion successful");
        } else {
            m_status.SetAs("FAILURE");
            m_body.Add(m_formProblem.GetLength() ? m_formProblem.GetText()
                                                 : "The server was not deleted. Please check Qorval.log for details.");
        }
        return 1;
    }
    SetRedirectPage("mindex.html");
    return 1;
}

// Callers stop when this returns 0, as the refusal is then the complete reply.
int ConnectionMgr::RequireEditRight(const char* logName) {
    UserMgr users(nullptr, 0);
    if (users.ValidateAction(m_sessionKey, UserMgr::kServerEdit)) return 1;
    static const char kRefused[] =
        "You don't have sufficient permission to edit server. Contact administrator to obtain permission.";
    qxLogError(kSource, __LINE__, -1, logName, "%s", kRefused);
    m_status.SetAs("FAILURE");
    // Drops the body kind and any text a handler had already set, so the refusal goes out alone
    // and not labelled as JSON, for example.
    m_bodyKind.Clear();
    m_body.Clear();
    m_body.Add(kRefused);
    return 0;
}

// Escapes a copy, so the caller's text is unchanged; null gives an empty string.
std::string ConnectionMgr::Html(const char* text) {
    qxString out(text ? text : "");
    out.EscapeHTML(0);
    return out.GetText();
}

int ConnectionMgr::MaySee(const ConnectionDetails& record) {
    UserMgr users(nullptr, 0);
    return users.HasServerAccess(m_sessionKey, &record);
}

// The position in the array is the page number handed to UserMgr, so "monitors" gives 2 and
// "Common" gives 5. Reordering the names would change which page a selection belongs to, and the
// loop bound must grow with the array.
int ConnectionMgr::PageTypeIndex(const char* pageType) {
    static const char* const kPages[] = {"Overview", "Dashboard", "Monitors", "Threads", "CompareConfig", "Common"};
    for (int i = 0; i < 6; ++i)
        if (strcasecmp(pageType, kPages[i]) == 0) return i;
    return -1;
}

int ConnectionMgr::Go() {
    const int page = PageTypeIndex(m_request->GetParam("pageType")->GetText());
    if (page < 0) return 1;  // no such page: nothing to store
    // Every value in arrival order; UserMgr keeps only names that are in the server list.
    const int count = m_request->GetParamCount("server_name");
    std::vector<const char*> names;
    // One slot more than the values, for the closing null.
    names.reserve(static_cast<size_t>(count) + 1);
    // The pointers borrow the request's own texts, so these must stay unchanged until
    // AddSelectedServers has returned.
    for (int i = 0; i < count; ++i) names.push_back(m_request->GetParam("server_name", i)->GetText());
    // AddSelectedServers is given no count; the null marks the end of the list.
    names.push_back(nullptr);
    UserMgr users(nullptr, 0);
    // Clearing first makes the request replace the page's selection instead of adding to it. With
    // no "server_name" at all, the selection ends up empty.
    users.ClearSelectedServers(m_sessionKey, page);
    users.AddSelectedServers(m_sessionKey, names.data(), page);
    return 1;
}

int ConnectionMgr::GetUserPrefMasterValues() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    UserMgr users(nullptr, 0);
    int popup = users.GetSelecterPopupShown(m_sessionKey);
    int type = users.GetSelecterType(m_sessionKey);
    int onboarding = users.GetOnboardingPopupShown(m_sessionKey);
    // Values outside 0 and 1 are sent as 1, so the page gets a usable flag even if UserMgr returns
    // -1. The type below has only a lower bound: 0 becomes 1, while a larger number passes as it
    // is.
    if (popup < 0 || popup > 1) popup = 1;
    if (onboarding < 0 || onboarding > 1) onboarding = 1;
    if (type < 1) type = 1;
    AppendFormat("[{ \"selectertypePopup\":\"%d\" ,\"selectertype\":\"%d\" ,\"onboardingPopup\":\"%d\"}]", popup, type,
                 onboarding);
    return 1;
}

int ConnectionMgr::SetServerSelecterType() {
    UserMgr users(nullptr, 0);
    users.SetSelecterType(m_sessionKey, *m_request->GetParam("_type"));
    return 1;
}

int ConnectionMgr::SetServerSelecterPopupStatus() {
    UserMgr users(nullptr, 0);
    // The two cases exclude each other: "1" stores selecter type 2 and does not call
    // SetSelecterPopupShown, while any other value, or none, records the popup as shown and leaves
    // the type alone.
    if (m_request->GetParam("_istypechanged")->Compare("1") == 0)
        users.SetSelecterType(m_sessionKey, qxString("2"));
    else
        users.SetSelecterPopupShown(m_sessionKey);
    return 1;
}

int ConnectionMgr::SetOnboardingPopupStatus() {
    UserMgr users(nullptr, 0);
    users.SetOnboardingPopupShown(m_sessionKey);
    return 1;
}

int ConnectionMgr::GetDefaultLandingPage() {
    SetContentType(kTextPlain);
    qxString page;
    // Before the configuration manager exists, the reply is an empty page name, not a failure.
    if (g_ConfigMgr) g_ConfigMgr->GetDefaultLandingPage(page);
    m_body.Add(page);
    return 1;
}
