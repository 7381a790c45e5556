// EventLog: the alerts page's web object (see eventlog.h).
#include "alerts/eventlog.h"

#include <strings.h>

#include <cstdlib>

#include "alerts/eventdbmgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "eventlog.cpp";
// Sent to the browser in place of the cause when a handler has no more specific text.
const char kInternalError[] = "An internal error occurred. Please check the log for details";
const char kPermissionDenied[] = "Permission denied!!";

// "%.2f GB" of the free megabytes when a gigabyte's share is above 0, else "%.2f MB".
void SizeText(const DiskInfo& info, qxString& out) {
    const double mb = atof(info.free.GetText());
    // The division is in floating point, so 512 MB prints as "0.50 GB". The MB form is left for
    // zero, which is also what atof makes of text that is not a number.
    if (mb / 1024 > 0) out.Sprintf("%.2f GB", mb / 1024);
    else out.Sprintf("%.2f MB", mb);
}

}  // namespace

// The session key must be set before the action runs, because the handlers' access checks depend
// on it. The result is 1 whatever the action did; a failure reaches the client through the
// response's status and body.
int EventLog::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    EventLog page(request, passThrough);
    page.SetSessionId(sessionKey);
    page.ProcessAction(page.Param("_action"));
    page.SendResponse();
    return 1;
}

// Never returns null: a missing parameter, or no request at all, reads as empty text, which atoi
// turns into 0. Handlers therefore use the result without a test. The pointer borrows the
// request's own text.
const char* EventLog::Param(const char* name) const {
    qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

// Only fills in the response; it does not end the handler, so each caller returns right after it.
// Clearing the body kind keeps the plain message from being labelled as JSON.
void EventLog::Fail(const char* text) {
    m_status.SetAs("FAILURE");
    m_body.SetAs(text);
    m_bodyKind.Clear();
}

// Leaves m_status alone, so success is whatever status the page already had.
void EventLog::AnswerJson(const qxString& json) {
    m_bodyKind.SetAs("JSON");
    m_body.SetAs(json);
}

// When this returns 0 the failure response is already filled in, and the caller has only to
// return. An empty name gets the same answer as a refused one.
int EventLog::RequireServer(const char* serverName) {
    UserMgr users(nullptr, 0);
    if (serverName && *serverName && users.HasServerAccessByName(m_sessionKey, serverName)) return 1;
    Fail(kPermissionDenied);
    return 0;
}

// Turns the directory id into a name, then applies the same access check as for a name. serverId
// must not be null, which Param guarantees. An id that does not resolve gives the internal error,
// not the permission text. serverName is filled even when access is then refused.
int EventLog::RequireServerByDir(const char* serverId, qxString& serverName) {
    ConnectionDetails server;
    if (!g_ConfigMgr || !*serverId || !g_ConfigMgr->GetConnectionDetailsByDir(serverId, server)) {
        Fail(kInternalError);
        return 0;
    }
    serverName.SetAs(server.name);
    return RequireServer(server.name.GetText());
}

// Names match without regard to case. An unknown or empty action runs no handler and leaves the
// status and body as they were.
void EventLog::ProcessAction(const char* action) {
    SetContentType(kTextPlain);
    struct Entry {
        const char* name;
        void (EventLog::*handler)();
    };
    // Handlers take no arguments and read their own parameters, so a new action needs just its
    // handler and a row here.
    static const Entry kActions[] = {
        {"GetEventData", &EventLog::GetEventData},
        {"EventDetails", &EventLog::EventDetails},
        {"EnableOrIgnoreAlert", &EventLog::HandleEnableOrIgnoreAlert},
        {"OpenOrCloseAllAlerts", &EventLog::OpenOrCloseAllAlerts},
        {"GetQorvalDiskUsage", &EventLog::GetQorvalDiskUsage},
        {"GetNotificationFailure", &EventLog::GetNotificationFailure},
    };
    for (const Entry& entry : kActions) {
        if (strcasecmp(action ? action : "", entry.name) == 0) {
            (this->*entry.handler)();
            return;
        }
    }
}

void EventLog::GetEventData() {
    EventFilter filter;
    filter.page = atoi(Param("page"));
    filter.rows = atoi(Param("rows"));
    filter.sortOrder = Param("_sortorder");
    filter.sortColumn = Param("_sortcolumn");
    filter.serverName = Param("_servername");
    filter.serverId = Param("_serverid");
    filter.startTime = Param("_starttime");
    filter.endTime = Param("_endtime");
    filter.alertType = Param("_alerttype");
    filter.subAlertType = Param("_subalerttype");
    // Access comes before the other checks, so a caller without it learns nothing about the
    // remaining parameters.
    if (!RequireServer(filter.serverName.c_str())) return;
    // The id is optional. When given, its server must be accessible too, in addition to the one
    // named by _servername.
    if (!filter.serverId.empty()) {
        // A directory id is digits only: anything else can name no server.
        if (filter.serverId.size() > 9 ||
            filter.serverId.find_first_not_of("0123456789") != std::string::npos) {
            Fail("The _serverid is malformed: it must be a server's directory id (digits only, such as 0001).");
            return;
        }
        qxString byDir;
        if (!RequireServerByDir(filter.serverId.c_str(), byDir)) return;
    }
    // The start time "all" skips the comparison. Otherwise the start must be strictly earlier:
    // equal times are refused, and so are two missing ones, since both read as 0.
    if (strcasecmp(filter.startTime.c_str(), "all") != 0 &&
        atoi(filter.startTime.c_str()) >= atoi(filter.endTime.c_str())) {
        Fail("Invalid Timeframe specified in 'Change timeframe'. End time(To) must be after start time(From)");
        return;
    }
    qxString json, problem;
    if (!EventDBMgr::GetAllEventDetails(filter, json, &problem)) {
        // A reason supplied by the query is shown to the user; without one, the general text is
        // used.
        Fail(problem.GetLength() ? problem.GetText() : kInternalError);
        return;
    }
    AnswerJson(json);
}

void EventLog::EventDetails() {
    const char* serverId = Param("_serverid");
    qxString serverName;
    if (!RequireServerByDir(serverId, serverName)) return;
    qxString json;
    // Empty JSON counts as a failure even when the call succeeds, so the page never gets an empty
    // JSON body from here. The timestamp is parsed as 64 bits, unlike the ids.
    if (!EventDBMgr::GetEventDetails(serverId, atoi(Param("_groupid")), atoi(Param("_counterid")),
                                     strtoll(Param("_timestamp"), nullptr, 10), json) ||
        json.GetLength() == 0) {
        Fail(kInternalError);
        return;
    }
    AnswerJson(json);
}

void EventLog::HandleEnableOrIgnoreAlert() {
    const char* serverId = Param("_serverid");
    qxString serverName;
    if (!RequireServerByDir(serverId, serverName)) return;
    UserMgr users(nullptr, 0);
    // A second, separate gate: access to the server allows viewing, while changing an alert's
    // state also needs the kCloseAlert right.
    if (!users.ValidateAction(m_sessionKey, UserMgr::kCloseAlert)) {
        qxString message;
        message.Sprintf("Open/Close alert %s failed <br />%s", serverName.GetText(), kPermissionDenied);
        Fail(message.GetText());
        qxLogError(kSource, __LINE__, -1, serverName.GetText(), "OpenOrCloseAllAlerts: Permission denied!");
        return;
    }
    qxString timeText;
    if (!EventDBMgr::EnableOrIgnoreAlert(serverId, atoi(Param("_groupid")), atoi(Param("_counterid")),
                                         Param("_ignoredval"), timeText)) {
        Fail(kInternalError);
        return;
    }
    ConnectionDetails server;
    // g_ConfigMgr needs no test, as RequireServerByDir has already refused a null one. The refresh
    // must follow the change, or cached data and event counts would still show the old state. If
    // the id no longer resolves, the refresh is skipped and the answer still reports the change.
    if (g_ConfigMgr->GetConnectionDetailsByDir(serverId, server)) {
        g_ConfigMgr->ClearCache(0, &server, 0);
        g_ConfigMgr->RefreshEventCounts(serverId);
    }
    // Must come before the text is placed between quotes, where a raw quote or backslash would
    // break the JSON.
    timeText.EscapeJSON();
    qxString json;
    json.Sprintf("{\"Value\":\"%s\"}", timeText.GetText());
    AnswerJson(json);
}

void EventLog::OpenOrCloseAllAlerts() {
    const char* serverName = Param("_servername");
    if (!RequireServer(serverName)) return;
    UserMgr users(nullptr, 0);
    if (!users.ValidateAction(m_sessionKey, UserMgr::kCloseAlert)) {
        qxString message;
        message.Sprintf("Open/Close alert %s failed <br />%s", serverName, kPermissionDenied);
        Fail(message.GetText());
        qxLogError(kSource, __LINE__, -1, serverName, "OpenOrCloseAllAlerts: Permission denied!");
        return;
    }
    ConnectionDetails server;
    // RequireServer works without the configuration, so it is tested here, before the calls
    // further down use it unchecked.
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(serverName, server)) {
        Fail(kInternalError);
        return;
    }
    qxString message;
    if (!EventDBMgr::OpenOrCloseAlerts(server, atoi(Param("_groupid")), atoi(Param("_counterid")),
                                       atoi(Param("_value")), message)) {
        Fail(kInternalError);
        return;
    }
    // The call can succeed and still return a message. That text is then shown as the failure, and
    // the cache and counts are not refreshed.
    if (message.GetLength()) {
        Fail(message.GetText());
        return;
    }
    g_ConfigMgr->ClearCache(0, &server, 0);
    g_ConfigMgr->RefreshEventCounts(server.directoryId.GetText());
}

// The answer is an array holding one object. Each half writes its flag in either branch, so the
// second can always start with a comma. The free space is added only for a disk that is low, and
// without a configuration both flags are "0".
void EventLog::GetQorvalDiskUsage() {
    qxString json("[{");
    if (g_ConfigMgr && g_ConfigMgr->IsConfigDirDiskLow()) {
        DiskInfo info;
        g_ConfigMgr->GetConfigDirDiskInfo(info);
        qxString size;
        SizeText(info, size);
        json.AddSprintf("\"IsRootDirCritical\":\"1\", \"RootDirFreeSpace\":\"%s\"", size.GetText());
    } else {
        json.Add("\"IsRootDirCritical\":\"0\"");
    }
    if (g_ConfigMgr && g_ConfigMgr->IsDataDirDiskLow()) {
        DiskInfo info;
        g_ConfigMgr->GetDataDirDiskInfo(info);
        qxString size;
        SizeText(info, size);
        json.AddSprintf(", \"IsDataDirCritical\":\"1\", \"DataDirFreeSpace\":\"%s\"", size.GetText());
    } else {
        json.Add(", \"IsDataDirCritical\":\"0\"");
    }
    json.Add("}]");
    AnswerJson(json);
}

void EventLog::GetNotificationFailure() {
    // Both flags are sent as the texts "0" or "1", and both are "0" when there is no
    // configuration.
    qxString json;
    // isNoticeGivenUp: a notice (a recovery, a configuration change) was not delivered within its
    // retry time and is no longer sent.
    json.Sprintf("[{\"isNotificationFailed\":\"%d\",\"isNoticeGivenUp\":\"%d\"}]",
                 g_ConfigMgr && g_ConfigMgr->IsNotificationFailed() ? 1 : 0,
                 g_ConfigMgr && g_ConfigMgr->IsNoticeGivenUp() ? 1 : 0);
    AnswerJson(json);
}
