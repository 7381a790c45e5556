// OverviewMgr: the all-servers overview replies.
#include "reports/overviewmgr.h"

#include <strings.h>

#include "registry/connectiondetails.h"
#include "registry/visibleservers.h"
#include "reports/webobjects.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"

namespace {

// Appends text JSON-escaped.
void AddEscaped(const char* text, qxString& out) {
    qxString value;
    value.SetAs(text ? text : "");
    value.EscapeJSON();
    out.Add(value);
}

}  // namespace

int OverviewMgr::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    OverviewMgr object(request, passThrough);
    object.SetSessionId(sessionKey);
    const qxString* action = request->GetParam("_action");
    object.HandleAction(action ? action->GetText() : "");
    object.SendResponse();
    return 1;
}

int OverviewMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return OverviewMgr::Create(request, passThrough, sessionKey);
}

int OverviewMgr::HandleAction(const char* action) {
    if (strcasecmp(action, "GetAllServerStatusDetails") == 0) return GetAllServerStatusDetails();
    if (strcasecmp(action, "GetAllServerEventsDetils") == 0 || strcasecmp(action, "GetAllServersQueryDetils") == 0) {
        // The alert totals and the heaviest queries come with the overview page.
        m_status.SetAs("FAILURE");
        m_body.Add("Not available yet.");
        return 1;
    }
    return 0;
}

void OverviewMgr::WriteStatusJson(const ConnectionDetails& record, int critical, int warnings, int available,
                                  qxString& out) {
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
    m_body.Reserve(m_body.GetLength() + static_cast<size_t>(count) * 224 + 2);
    m_body.Add("[");
    bool first = true;
    VisibleServers::ForEach(m_sessionKey, [&](const ConnectionDetails& record) {
        ConfigMgr::EventCounts counts;
        g_ConfigMgr->GetEventCounts(record.directoryId.GetText(), counts);
        if (!first) m_body.Add(",");
        first = false;
        WriteStatusJson(record, counts.critical, counts.warning, counts.connected, m_body);
    });
    m_body.Add("]");
    return 1;
}
