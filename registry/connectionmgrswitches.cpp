// ConnectionMgr: switching data collection and alerts for one server or all of them
// ("ConnectionAPI"), and the three read-only questions about the all-server switches.
//
// "ConnectionAPI" is let through the dispatcher without a session: such a caller names itself
// with "username" and "password" in the form body (never in the query string), and the check
// counts toward the login lock-outs. Either way the caller needs the server-edit right and
// access to the server, or every right for "all".
#include <string.h>
#include <strings.h>

#include <cctype>
#include <string>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/usermgr.h"

namespace {

// Turns data collection and alerts on or off, for one server through its record and for all
// servers through global preferences. HandleApiCall settles who is calling, resolves the target,
// checks the right and hands the record to SwitchDataCollection or SwitchAlerts. Those two change
// a single server's record in memory, which then goes to ApplySwitchedRecord, but store the
// all-server switch themselves. An otherwise empty record named "all" is how the global case is
// passed on. A switch that is already in the wanted position is refused with a message.
const char kSource[] = "connectionmgr";

// 1 when the request's query string carries the parameter.
int InQueryString(const qxString& target, const char* name) {
    const char* query = strchr(target.GetText(), '?');
    if (!query) return 0;
    std::string all(query + 1);
    size_t from = 0;
    const size_t length = strlen(name);
    // Each turn takes the text up to the next '&' and compares the part before '=' without regard
    // to case. "/x?a=1&Password=p" yields the keys "a" and "Password", and the second matches
    // "password"; "mypassword=p" does not, as the lengths differ. A trailing '&' leaves one empty
    // piece, after which the loop ends.
    while (from <= all.size()) {
        size_t end = all.find('&', from);
        std::string piece = all.substr(from, end == std::string::npos ? std::string::npos : end - from);
        std::string key = piece.substr(0, piece.find('='));
        if (key.size() == length && strcasecmp(key.c_str(), name) == 0) return 1;
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return 0;
}

// Asks for all five channels, while AnyAlertOn is content with one. With just mail on, enabling is
// therefore not refused as already active, nor disabling as already inactive.
int AlertsOn(const ConnectionDetails& r) {
    return r.is_sendmail && r.is_sendtrap && r.write_to_syslog && r.issend_slack && r.issend_pagerduty;
}
int AnyAlertOn(const ConnectionDetails& r) {
    return r.is_sendmail || r.is_sendtrap || r.write_to_syslog || r.issend_slack || r.issend_pagerduty;
}
// Sets the five channels together, so a mixed selection is lost: after a disable and an enable all
// five are on.
void SetAlerts(ConnectionDetails& r, int on) {
    r.is_sendmail = r.is_sendtrap = r.write_to_syslog = r.issend_slack = r.issend_pagerduty = on;
}

}  // namespace

// Unlike the yes/no questions below, a refusal here returns 0, with the reason in m_body; 1 means
// the switch was carried out.
int ConnectionMgr::HandleApiCall() {
    if (!m_request->GetParam("_val")->EqualsNoCase("ui")) {
        m_status.SetAs("FAILURE");
        m_body.Add("This API call is deprecated. New model has been implemented. Please refer docs/help to know more.");
        return 0;
    }
    static const char kAuthFailed[] = "Authentication failed; check your username/password.";
    qxString userName;
    UserMgr users(m_request, GetPassThrough());
    // With a session, the key identifies the caller. Without one the body's credentials do, and
    // userName receives the name that sees and mayDo check from here on.
    if (!m_sessionKey.GetLength()) {
        SetContentType(kTextPlain);
        // Credentials travel only in the body: a query string ends up in logs and histories.
        if (InQueryString(m_request->GetTarget(), "password") || InQueryString(m_request->GetTarget(), "username") ||
            !users.AuthenticateUser(m_request->GetParam("username")->GetText(),
                                    m_request->GetParam("password")->GetText(), nullptr, &userName)) {
            m_status.SetAs("FAILURE");
            m_body.Add(kAuthFailed);
            return 0;
        }
    }
    auto sees = [&](const ConnectionDetails& server) {
        return m_sessionKey.GetLength() ? users.HasServerAccess(m_sessionKey, &server)
                                        : users.HasServerAccessForUser(userName.GetText(), &server);
    };
    auto mayDo = [&](int mask) {
        return m_sessionKey.GetLength() ? users.ValidateAction(m_sessionKey, mask)
                                        : users.ValidateActionForUser(userName.GetText(), mask);
    };

    static const char kNotFound[] = "Server with specified name/ID not found!";
    qxString* serverName = m_request->GetParam("server_name");
    ConnectionDetails record;
    // The directory ID is tried before the name. The word "all" is considered after both, so a
    // server really named "all" is reached as a server.
    int found = g_ConfigMgr && (g_ConfigMgr->GetConnectionDetailsByDir(serverName->GetText(), record) ||
                                g_ConfigMgr->GetConnectionDetails(serverName->GetText(), record));
    if (!found) serverName->ToLower();
    // Settled before the access check: if a hidden server is called "all", found drops to 0 below
    // while all stays 0, and the request ends as not found instead of turning into the global
    // switch.
    const int all = !found && serverName->Compare("all") == 0;
    // A server the caller may not see is answered as one that does not exist.
    if (found && !sees(record)) found = 0;
    if (!found && !all) {
        m_status.SetAs("FAILURE");
        m_body.Add(kNotFound);
        qxLogError(kSource, __LINE__, -1, serverName->GetText(), "HandleApiCall: API call failed for connection '%s'",
                   serverName->GetText());
        return 0;
    }
    // Without a manager just "all" gets this far, since found needs one; the switch methods use
    // g_ConfigMgr unchecked.
    if (!g_ConfigMgr) return 0;
    if (!mayDo(all ? UserMgr::kAllPermissions : UserMgr::kServerEdit)) {
        m_status.SetAs("FAILURE");
        m_body.Add(all ? "You don't have sufficient permission to change the switches of all servers."
                       : "You don't have sufficient permission to edit server. Contact administrator to obtain "
                         "permission.");
        qxLogError(kSource, __LINE__, -1, serverName->GetText(), "HandleApiCall: the caller may not switch '%s'",
                   serverName->GetText());
        return 0;
    }
    // The record is otherwise empty, and its missing directoryId is what the switch methods
    // recognise as the global case.
    if (all) record.name.SetAs("all");

    qxString* action = m_request->GetParam("_actionvalue");
    action->ToLower();
    qxString text;
    if (action->Compare("start") == 0) {
        if (!SwitchDataCollection(record, 1)) return 0;
        // One server can be switched on even while the global switch is off, so the reply puts
        // that fact first.
        if (g_ConfigMgr->GetDisableAllDataCollection() == 1) text.Add("Data collection is disabled globally!<br/>");
        text.Add("Data collection is started successfully on ");
    } else if (action->Compare("stop") == 0) {
        if (!SwitchDataCollection(record, 0)) return 0;
        text.Add("Data collection is stopped successfully on ");
    } else if (action->Compare("disablealerts") == 0) {
        if (!SwitchAlerts(record, 0)) return 0;
        if (g_ConfigMgr->GetDisableAllNotification() == 1) text.Add("Notification is disabled globally!<br/>");
        text.Add("Notification is successfully disabled on ");
    } else if (action->Compare("enablealerts") == 0) {
        if (!SwitchAlerts(record, 1)) return 0;
        text.Add("Notification is successfully enabled on ");
    } else {
        m_status.SetAs("FAILURE");
        m_body.Add("Invalid action specified!");
        return 0;
    }
    text.Add(*serverName);
    // The switch method has already stored the global switch; there is no server record to apply.
    if (all) {
        m_body.Add(text);
        return 1;
    }
    qxString failure;
    if (!ApplySwitchedRecord(record, failure)) {
        m_status.SetAs("FAILURE");
        m_body.Add(failure);
        return 0;
    }
    m_body.Add(text);
    return 1;
}

// Gives 1 when the switch changed and 0 with the refusal in the reply. A single server's flag
// changes in the record alone, so the caller must still apply it; the global case is complete on
// return.
int ConnectionMgr::SwitchDataCollection(ConnectionDetails& record, int start) {
    // The name alone would not do: a server stored under the name "all" has a directoryId and is
    // treated as one server.
    const int all = record.name.EqualsNoCase("all") && !record.directoryId.GetLength();
    const char* refusal = nullptr;
    qxString unsupported;
    if (start && !all) {
        if (!record.versionSupported) {
            unsupported.SetAs("Start data collection: ");
            unsupported.Add(record.unsupportedMessage);
            refusal = unsupported.GetText();
        } else if (record.is_capture == 1) {
            refusal = "Data collection for this server is already active!";
        } else {
            record.is_capture = 1;
        }
    } else if (start) {
        if (g_ConfigMgr->GetDisableAllDataCollection() == 1) {
            // The preference is stored before SetAllDataCollection runs, so a failed store changes
            // neither. The value means disabled: starting writes "0" and passes 0, stopping writes
            // "1" and passes 1.
            if (!g_ConfigMgr->UpdatePreference("disable_all_datacollection", "0"))
                refusal = "Unable to store the data collection switch of all servers.";
            else
                g_ConfigMgr->SetAllDataCollection(0);
        } else {
            refusal = "Data collection for all servers is already active!";
        }
    } else if (!all) {
        if (record.is_capture)
            record.is_capture = 0;
        else
            refusal = "Data collection for this server is already inactive!";
    } else if (g_ConfigMgr->GetDisableAllDataCollection() == 1) {
        refusal = "Data collection for all servers is already inactive!";
    } else if (!g_ConfigMgr->UpdatePreference("disable_all_datacollection", "1")) {
        refusal = "Unable to store the data collection switch of all servers.";
    } else {
        g_ConfigMgr->SetAllDataCollection(1);
    }
    if (!refusal) return 1;
    m_status.SetAs("FAILURE");
    m_body.Add(refusal);
    return 0;
}

// Keeps to the same contract as SwitchDataCollection. In the global case the five flags of the
// servers are left alone, so each server keeps its own selection.
int ConnectionMgr::SwitchAlerts(ConnectionDetails& record, int enable) {
    const int all = record.name.EqualsNoCase("all") && !record.directoryId.GetLength();
    const char* refusal = nullptr;
    if (!all) {
        if (enable && AlertsOn(record))
            refusal = "Alerts for this server are already active!";
        else if (!enable && !AnyAlertOn(record))
            refusal = "Alerts for this server are already inactive!";
        else
            SetAlerts(record, enable);
    } else if (enable) {
        if (g_ConfigMgr->GetDisableAllNotification() != 1)
            refusal = "Alerts for all servers are already active!";
        else if (!g_ConfigMgr->UpdatePreference("disable_all_notification", "0"))
            refusal = "Unable to store the alert switch of all servers.";
    } else if (g_ConfigMgr->GetDisableAllNotification() == 1) {
        refusal = "Alerts for all servers are already inactive!";
    } else if (!g_ConfigMgr->UpdatePreference("disable_all_notification", "1")) {
        refusal = "Unable to store the alert switch of all servers.";
    }
    if (!refusal) return 1;
    m_status.SetAs("FAILURE");
    m_body.Add(refusal);
    return 0;
}

int ConnectionMgr::IsAllDataCollectionDisabled() {
    SetContentType(kTextPlain);
    // Without a configuration manager the answer is "0", not disabled.
    m_body.Add(g_ConfigMgr && g_ConfigMgr->GetDisableAllDataCollection() == 1 ? "1" : "0");
    return 1;
}

int ConnectionMgr::IsAllNotificationDisabled() {
    SetContentType(kTextPlain);
    m_body.Add(g_ConfigMgr && g_ConfigMgr->GetDisableAllNotification() == 1 ? "1" : "0");
    return 1;
}

int ConnectionMgr::GetMaintenanceOptions() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    const int collection = g_ConfigMgr && g_ConfigMgr->GetDisableAllDataCollection() == 1;
    const int notification = g_ConfigMgr && g_ConfigMgr->GetDisableAllNotification() == 1;
    // The values are quoted, so a reader gets the strings "0" and "1", not numbers or booleans.
    AppendFormat("{\"DataCollectionDisabled\": \"%d\",\"NotificationDisabled\": \"%d\"}", collection, notification);
    return 1;
}
