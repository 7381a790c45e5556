// QorvalAPI: authentication, dispatch, the switch actions, notification exceptions, the server
// definition actions and the password actions. The readers of server parameters are in
// reports/qorvalapiparams.cpp.
#include "reports/qorvalapi.h"

#include <openssl/crypto.h>
#include <stdarg.h>
#include <string.h>
#include <strings.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alerts/prefmgr.h"
#include "counters/countermgr.h"
#include "registry/channeldetails.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "reports/dashboard.h"
#include "reports/showall.h"
#include "reports/trend.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

// Serves one API request from authentication to reply. Create builds the object on the stack,
// Dispatch refuses secrets in the URL, authenticates the caller, checks the parameters and rights,
// and hands over to one handler per action. Handlers report through the shared m_status and
// m_body, mostly by way of Fail, and Create sends these unless another object has already replied,
// which m_replySent records. Rights checks rest on m_users and m_user, so both must be set before
// a handler runs. Changes to the server list go through ConnectionMgr, and adding, editing and
// removing hold its change lock while they store.
const char kSource[] = "qorvalapi";

// Orders names without regard to letter case, so a map keyed with it holds "DB1" and "db1" as one
// entry. ChangeNotificationExceptions uses it to take each server once.
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// Splits at every ","; pieces are kept as they are (an empty piece between two commas is an
// empty name), a trailing comma adds nothing.
std::vector<std::string> SplitList(const char* text) {
    // Worked example: "a,,b," gives "a", "" and "b". The text after the last comma is added only
    // when there is some, which is why a trailing comma leaves no empty name behind. A null text
    // is read as an empty one and gives no pieces.
    std::vector<std::string> pieces;
    std::string all = text ? text : "";
    if (all.empty()) return pieces;
    size_t from = 0;
    for (;;) {
        size_t comma = all.find(',', from);
        if (comma == std::string::npos) {
            if (from < all.size()) pieces.push_back(all.substr(from));
            break;
        }
        pieces.push_back(all.substr(from, comma - from));
        from = comma + 1;
    }
    return pieces;
}

// Builds the list of server names that the switch and notification replies append to their message
// prefix: "db1" and "db2" become "db1, db2".
std::string Join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// Turns a comma list of tags into the blank-separated form that is handed to GetServersByTags:
// "prod,web" becomes "prod web". A null text gives an empty string.
std::string CommasToBlanks(const char* text) {
    std::string out = text ? text : "";
    for (char& c : out)
        if (c == ',') c = ' ';
    return out;
}

// The actions that need no "_value".
const char* const kNoValueActions[] = {
    "GetAllMonitorsValues", "GetMonitorValue", "GetMonitorTrendValues", "GetAllChartsValues", "GetChartValues",
    "addserver",            "editserver",      "removeserver",          "enableNotification", "disableNotification",
    "changepassword",       "changeldapbindpassword",
};

// The count is passed separately so that a caller can test against just the first part of a table;
// Dispatch does this with the first five entries of kNoValueActions.
int IsOneOf(const qxString& action, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (action.EqualsNoCase(names[i])) return 1;
    return 0;
}

// The six server switches: their action names and message prefixes (enable, then disable).
struct SwitchText {
    const char* action;
    // Both halves of each pair are picked by the same index, 0 for enable and 1 for disable. The
    // names of the servers are appended to the prefix, so these texts end in a blank.
    const char* changed[2];
    const char* unchanged[2];
    // A complete message without server names: it is the whole reply when the global preference
    // rules the switch out before a server is looked at.
    const char* globallyOff[2];
};

// These values index kSwitches, so both must keep the same order: kSniffer is 2 and the third
// table entry holds the sniffer texts. A new switch needs its value and its entry at the same
// position, and a case in RunServerSwitch.
enum { kAlerts, kDataCollection, kSniffer, kLongRunning, kLocked, kLongRunningAction };

const SwitchText kSwitches[] = {
    {"alerts",
     {"Enabled notifications for: ", "Disabled notifications for: "},
     {"Notifications already enabled for: ", "Notifications already disabled on: "},
     {"Cannot enable notifications since notifications are globally disabled",
      "Cannot disable notifications since notifications are globally disabled"}},
    {"datacollection",
     {"Enabled data collection for: ", "Disabled data collection for: "},
     {"Data collection already enabled for: ", "Data collection already disabled on: "},
     {"Cannot enable data collection since data collection is globally disabled",
      "Cannot disable data collection since data collection is globally disabled"}},
    {"sniffer",
     {"Enabled query sniffing for: ", "Disabled query sniffing for: "},
     {"Query sniffing already enabled for: ", "Query sniffing already disabled on: "},
     {"Cannot enable query sniffing since data collection is globally disabled",
      "Cannot disable query sniffing since data collection is gloabally disabled"}},
    {"longrunningqueries",
     {"Enabled Long running query sniffing for: ", "Disabled long running query sniffing for: "},
     {"Long running query sniffing already enabled for: ", "Long running query sniffing already disabled on: "},
     {"Cannot enable long running query sniffing since data collection is globally disabled",
      "Cannot disable long running query sniffing since data collection is gloabally disabled"}},
    {"lockedqueries",
     {"Enabled locked query monitoring for: ", "Disabled locked query monitoring for: "},
     {"Locked query monitoring already enabled for: ", "Locked query monitoring already disabled on: "},
     {"Cannot enable locked query monitoring since data collection is globally disabled",
      "Cannot disable locked query monitoring since data collection is gloabally disabled"}},
    {"longrunningqueryaction",
     {"Changed Long running query action for: ", "Changed Long running query action for: "},
     {"Enable sniffer and long running query to change the action: ",
      "Enable sniffer and long running query to change the action: "},
     {"Cannot modify long running query action since data collection is globally disabled",
      "Cannot modify long running query action since data collection is globally disabled"}},
};

// All five channels must be exactly 1. One channel off is enough for an enable request to count as
// a change, which then turns the other four on as well.
int AllAlertsOn(const ConnectionDetails& r) {
    return r.is_sendmail == 1 && r.is_sendtrap == 1 && r.write_to_syslog == 1 && r.issend_slack == 1 &&
           r.issend_pagerduty == 1;
}

// Holds a server's collection lock for writing.
class WriteGuard {
public:
    // A null lock is accepted and makes the guard do nothing, here and in the destructor.
    explicit WriteGuard(qxRWLock* lock) : m_lock(lock) {
        if (m_lock) m_lock->WriteLock();
    }
    // Unlocking in the destructor covers the early returns inside the switch loop, which leave
    // while the lock is held.
    ~WriteGuard() {
        if (m_lock) m_lock->Unlock();
    }
    // A copy would unlock the same lock a second time when it is destroyed, so copying is ruled
    // out.
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    qxRWLock* m_lock;
};

}  // namespace

// Parameter names that SecretInQueryString refuses in the URL. A parameter that carries a new
// secret has to be added here, or it will be accepted from the query string too.
const char* const QorvalAPI::kSecretParams[] = {
    "_password",           "_newpassword",        "_currentpassword", "_mysqlpassword",
    "_sshpassword",        "_sshpassphrase",      "_sshprivatekey",   "_sshsystempassword",
    "_sshsystempassphrase", "_sshsystemprivatekey", "_secretkey",      "_clientkey",
    "_explainpassword",
};

QorvalAPI::QorvalAPI(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

QorvalAPI::~QorvalAPI() = default;

// The session key must be set before Dispatch, because Authenticate decides by it and Connections
// passes it on. The result of Dispatch is not needed here: success and failure are already in the
// status and body, and m_replySent tells whether a helper object has sent its own reply.
int QorvalAPI::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    QorvalAPI object(request, passThrough);
    object.SetSessionId(sessionKey);
    qxString action;
    action.SetAs(*request->GetParam("_action"));
    object.Dispatch(action);
    if (!object.m_replySent) object.SendResponse();
    return 1;
}

// Gives a pointer into the request's own parameter rather than a copy, so it should not be kept
// across a change of that parameter. The result is dereferenced unchecked throughout, and an empty
// text is treated as "not given".
const char* QorvalAPI::Param(const char* name) { return m_request->GetParam(name)->GetText(); }

// Returns 0 so that a handler can refuse with "return Fail(...)". The text is added to the body,
// not put in its place: lines written earlier, such as those of servers already deleted by
// RemoveServer, stay in front of it.
int QorvalAPI::Fail(const char* text) {
    m_status.SetAs("FAILURE");
    m_body.Add(text);
    return 0;
}

// Creates the manager at first use and keeps it for the rest of the request. The session key and
// the local file right are fixed at that moment, so the first call must come after Authenticate
// has filled m_user; an earlier one would settle the right without the real user.
ConnectionMgr& QorvalAPI::Connections() {
    if (!m_connections) {
        m_connections.reset(new ConnectionMgr(m_request, GetPassThrough()));
        m_connections->SetSessionId(m_sessionKey);
        // Discovery on the caller's behalf chooses local log files only for an administrator.
        m_connections->SetLocalFileRight(MayChooseLocalFiles());
    }
    return *m_connections;
}

// Answers 0 while m_users has not been created, so the right is denied by default. The user judged
// is the authenticated m_user, not a name from the request.
int QorvalAPI::MayChooseLocalFiles() {
    return m_users && m_users->ValidateActionForUser(m_user.GetText(), UserMgr::kAllPermissions) ? 1 : 0;
}

// Walks the pieces between "&" signs after the first "?", cuts each at its "=" and compares the
// decoded name. On a match, which receives the table's spelling of the name and never the value,
// so the caller can log it.
int QorvalAPI::SecretInQueryString(const qxString& target, std::string& which) {
    const char* query = strchr(target.GetText(), '?');
    if (!query) return 0;
    std::string all(query + 1);
    size_t from = 0;
    // Equality is allowed for a query that ends in "&": from is then the length of the text,
    // substr gives an empty piece, and the loop ends at the missing separator.
    while (from <= all.size()) {
        size_t end = all.find('&', from);
        qxString key;
        key.SetAs(all.substr(from, (end == std::string::npos ? all.size() : end) - from).c_str());
        const char* eq = strchr(key.GetText(), '=');
        std::string name(key.GetText(), eq ? static_cast<size_t>(eq - key.GetText()) : key.GetLength());
        qxString decoded(name.c_str());
        // Decoding comes before the comparison, since "%5Fpassword" reaches the handlers as
        // "_password" and must be recognised as such. Cutting at "=" comes earlier still, so an
        // encoded equals sign stays part of the name.
        decoded.UnescapeURL();
        for (const char* secret : kSecretParams) {
            if (decoded.EqualsNoCase(secret)) {
                which = secret;
                return 1;
            }
        }
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return 0;
}

// Looks the token up by its hash; the token itself is not passed to the lookup. The user is
// cleared first, and an empty token, an empty digest, an id below 1 or an id without a name each
// give 0, so 1 means that user holds a name.
int QorvalAPI::VerifyToken(const char* token, qxString& user) {
    user.Clear();
    qxString digest;
    UserMgr::HashToken(token, digest);
    if (!*token || digest.GetLength() == 0) return 0;
    const int id = m_users->VerifyHashedTokenAndGetUserId(digest.GetText());
    if (id < 1) return 0;
    m_users->GetUserNameById(id, user);
    return user.GetLength() ? 1 : 0;
}

// Tries one way of authentication, chosen in a fixed order: the token header, then the session,
// then user and password. There is no falling back: a request with an invalid or empty token
// header fails even if it also has a valid session. On success user holds the authenticated name.
int QorvalAPI::Authenticate(qxString& user) {
    static const char kMismatch[] = "Authentication failed: _user does not match the authenticated user.";
    const qxString given(Param("_user"));
    if (const qxString* header = m_request->GetHeader("X-QORVAL-TOKEN")) {
        // The token alone decides; "_user" and "_password" play no part in it.
        qxString token;
        token.SetAs(*header);
        token.Trim();
        if (!VerifyToken(token.GetText(), user)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "User authentication failed: Invalid Token");
            return Fail("Authentication failed: Invalid Token.");
        }
    } else if (m_sessionKey.GetLength()) {
        // A browser session is its user; the password is not asked again.
        if (!g_SessionMgr || !g_SessionMgr->GetUserName(m_sessionKey, user))
            return Fail("Authentication failed; check your username/password.");
    } else {
        // Set before the check, so that a refused login is answered as plain text as well. The
        // other two ways leave the content type as it is.
        SetContentType(kTextPlain);
        // A request that names no user is tried as "admin". This is why Dispatch insists on
        // "_user" for a password change that has neither token nor session.
        if (!m_users->AuthenticateUser(given.GetLength() ? given.GetText() : "admin", Param("_password"), nullptr,
                                       &user))
            return Fail("Authentication failed; check your username/password.");
        // Returns past the comparison below, because here the given name is itself what was
        // authenticated.
        return 1;
    }
    // With a token or session "_user" is optional, but when present it must name the same user, in
    // any letter case. A session of "anna" that sends "_user=bob" is refused instead of silently
    // acting as "anna".
    if (given.GetLength() && !given.EqualsNoCase(user.GetText())) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QorvalAPI: %s", kMismatch);
        return Fail(kMismatch);
    }
    return 1;
}

// The steps build on each other: the user manager is needed to authenticate, the authenticated
// user is needed for the rights check, and the handlers rely on both having passed. A new action
// needs a branch at the end, and an entry in kNoValueActions if it takes no "_value".
int QorvalAPI::Dispatch(const qxString& requested) {
    m_users.reset(new UserMgr(m_request, GetPassThrough()));
    qxString action;
    action.SetAs(requested);
    const bool changePassword = action.EqualsNoCase("changepassword");
    std::string secret;
    // Runs before authentication, so a password in the URL is refused without being tried,
    // whatever the action.
    if (SecretInQueryString(m_request->GetTarget(), secret)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QorvalAPI: refused a request with %s in its query string",
                   secret.c_str());
        return Fail("Secret parameters are accepted only in the body of a POST request.");
    }
    // Without a token or a session the password change must name its user.
    if (changePassword && !*Param("_user") && !m_request->GetHeader("X-QORVAL-TOKEN") && !m_sessionKey.GetLength())
        return Fail("Please specify _user");
    if (!Authenticate(m_user)) return 0;

    const qxString tag(Param("_tag"));
    qxString server(Param("_server"));
    const qxString value(Param("_value"));
    if (action.GetLength() == 0) return Fail("Please specify _action");
    action.ToLower();
    const size_t noValueCount = sizeof kNoValueActions / sizeof kNoValueActions[0];
    // An action missing from the table, including an unknown one, must have a "_value" to get
    // further. With a value an unknown action still passes the rights check before it is answered
    // as invalid at the end.
    if (!IsOneOf(action, kNoValueActions, noValueCount)) {
        if (value.GetLength() == 0) return Fail("Please specify valid _action");
        if (server.GetLength() && tag.GetLength()) return Fail("Please specify _server and _tag in separate requests");
    }
    // The checks below judge the authenticated user, whatever "_user" said.
    m_request->GetParam("_user")->SetAs(m_user);
    // The count 5 stands for the reading actions, which must stay the first five entries of
    // kNoValueActions. Another entry put among them would be sent to HandleValueAction and miss
    // the rights check below.
    if (IsOneOf(action, kNoValueActions, 5)) return HandleValueAction(action);

    // A password change skips the server and tag check, since it concerns the authenticated user's
    // own account and not a server.
    if (!changePassword) {
        // A directory id in the list names its server for the rights check.
        std::string names;
        if (!action.EqualsNoCase("addserver")) {
            for (const std::string& piece : SplitList(server.GetText())) {
                ConnectionDetails record;
                if (!names.empty()) names += ",";
                // A piece that matches no server is passed on unchanged, so the rights check
                // judges the text as given and the handler later reports the unknown name. For
                // addserver the names are not looked up at all, as the server is yet to be
                // created.
                names += FindServer(piece.c_str(), record) ? record.name.GetText() : piece;
            }
        } else {
            names = server.GetText();
        }
        int allowed = m_users->HasTagAccessForList(m_user.GetText(), names.c_str(), tag.GetText());
        // On add and edit the caller must also be allowed to edit every tag the server gets.
        if (allowed && (action.EqualsNoCase("addserver") || action.EqualsNoCase("editserver")) && *Param("_tags")) {
            // "_tags" may be separated by blanks, while the check gets a comma list: "prod web" is
            // checked as "prod,web". This second check runs only after the first has passed and
            // replaces its result, so both must allow the request.
            std::string tags = Param("_tags");
            for (char& c : tags)
                if (c == ' ') c = ',';
            allowed = m_users->HasTagAccessForList(m_user.GetText(), "", tags.c_str());
        }
        if (!allowed) {
            // With no server, tag or tags in the request the action concerns the whole
            // installation, as with a global switch or the LDAP password, and the refusal speaks
            // of admin privileges instead.
            const char* text = server.GetLength() || tag.GetLength() || *Param("_tags")
                                   ? "Permission denied. User does not have privileges to edit server(s) and/or tag(s)"
                                   : "Permission denied. User does not have admin privileges";
            qxLogError(kSource, __LINE__, -1, nullptr, "QorvalAPI: %s (%s)", text, m_user.GetText());
            return Fail(text);
        }
    }

    if (action.EqualsNoCase("alerts")) return SwitchAlerts();
    if (action.EqualsNoCase("datacollection")) return SwitchDataCollection();
    if (action.EqualsNoCase("sniffer")) return SwitchSniffer();
    if (action.EqualsNoCase("longrunningqueries")) return SwitchLongRunningQueries();
    if (action.EqualsNoCase("lockedqueries")) return SwitchLockedQueries();
    if (action.EqualsNoCase("longrunningqueryaction")) return SetLongRunningQueryAction();
    if (action.EqualsNoCase("addserver")) return AddServer();
    if (action.EqualsNoCase("editserver")) return EditServer();
    if (action.EqualsNoCase("removeserver")) return RemoveServer();
    if (action.EqualsNoCase("enableNotification") || action.EqualsNoCase("disableNotification"))
        return ChangeNotificationExceptions(action);
    if (changePassword) return ChangePassword();
    if (action.EqualsNoCase("changeldapbindpassword")) return ChangeLdapBindPassword();
    return Fail("Invalid action specified");
}

// Handles the five reading actions. Each path here has another object send the reply and then sets
// m_replySent; without it Create would send a second, empty one over the same request.
int QorvalAPI::HandleValueAction(const qxString& action) {
    // The value check answers its own refusal.
    if (!m_users->GetChartValuesForUser()) {
        m_replySent = 1;
        return 0;
    }
    if (action.EqualsNoCase("GetChartValues") || action.EqualsNoCase("GetAllChartsValues")) {
        // The dashboard object computes the chart values and writes the reply.
        AnswerChartValues(action);
        m_replySent = 1;
        return 1;
    }
    // The monitors and trend objects compute the values; the reply is sent here.
    if (action.EqualsNoCase("GetMonitorTrendValues")) {
        Trend trend(m_request, GetPassThrough());
        trend.SetInterfaceUser(m_user.GetText());
        trend.Show(1);
        trend.SendResponse();
    } else {
        ShowAll monitors(m_request, GetPassThrough());
        monitors.SetContentType(kTextPlain);
        if (action.EqualsNoCase("GetAllMonitorsValues"))
            monitors.GetAllMonitorsValues(ShowAll::kJson);
        else
            monitors.GetMonitorValue(ShowAll::kJson);
        monitors.SendResponse();
    }
    m_replySent = 1;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Switches

int QorvalAPI::FindServer(const char* nameOrDir, ConnectionDetails& record) {
    if (!g_ConfigMgr || !nameOrDir || !*nameOrDir) return 0;
    return g_ConfigMgr->GetConnectionDetails(nameOrDir, record) || g_ConfigMgr->GetConnectionDetailsByDir(nameOrDir, record);
}

// Collects the servers a switch applies to. A tag list is resolved to server names and must find
// at least one; the names from "_server" are returned unchecked, and RunServerSwitch looks each of
// them up. On 0 the failure is already in the reply.
int QorvalAPI::BuildTargets(std::vector<std::string>& names) {
    const char* tag = Param("_tag");
    if (*tag) {
        Connections().GetServersByTags(CommasToBlanks(tag).c_str(), names, 0);
        if (names.empty()) {
            qxLogError(kSource, __LINE__, -1, nullptr, "QorvalAPI: No server(s) found under this tag (%s)", tag);
            return Fail("No server(s) found under this tag");
        }
        return 1;
    }
    names = SplitList(Param("_server"));
    return 1;
}

// Changes the record in memory only and returns 1 when there is something to store. Both ways act
// on the five channels together: with only mail on, enabling turns on the other four and disabling
// turns mail off.
int QorvalAPI::SetServerNotifications(ConnectionDetails& r, int enable) {
    if (enable) {
        if (AllAlertsOn(r)) return 0;
        r.is_sendmail = r.is_sendtrap = r.write_to_syslog = r.issend_slack = r.issend_pagerduty = 1;
        return 1;
    }
    if (!r.is_sendmail && !r.is_sendtrap && !r.write_to_syslog && !r.issend_slack && !r.issend_pagerduty) return 0;
    r.is_sendmail = r.is_sendtrap = r.write_to_syslog = r.issend_slack = r.issend_pagerduty = 0;
    // The rule names go with their channels. Enabling does not bring them back, so after a disable
    // and an enable both are empty.
    r.slack_rulename.Clear();
    r.pager_duty_rulename.Clear();
    return 1;
}

// Stores one switched record. A failure is logged under the server's name and returned as 0,
// without touching the reply, so the switch loop can go on with the next server and list this one
// as failed.
int QorvalAPI::ApplyServerSettings(ConnectionDetails& record) {
    qxString failure;
    if (ConnectionMgr::StoreSwitchedRecord(record, failure)) return 1;
    qxLogError(kSource, __LINE__, -1, record.name.GetText(), "QorvalAPI: %s", failure.GetText());
    return 0;
}

// The common path of the six switches: read the value, settle the global cases, then change and
// store each target in turn under its collection lock. The names are gathered in three lists, from
// which the reply is written at the end.
int QorvalAPI::RunServerSwitch(int kind) {
    const SwitchText& text = kSwitches[kind];
    qxString value(Param("_value"));
    value.ToLower();
    int enable = 0, queryAction = 0;
    if (kind == kLongRunningAction) {
        if (value.Compare("notify") == 0)
            queryAction = 1;
        else if (value.Compare("kill") == 0)
            queryAction = 2;
        else if (value.Compare("notifyandkill") == 0 || value.Compare("killandnotify") == 0)
            queryAction = 3;
        else
            return Fail("Specify a valid action value (Notify/Kill/NotifyAndKill)");
    } else if (value.Compare("enable") == 0) {
        enable = 1;
    } else if (value.Compare("disable") != 0) {
        return Fail("Specify a valid action value (enable/disable)");
    }
    // Index into the text pairs. For the long running query action enable stays 0, so the second
    // text is used; that entry of kSwitches therefore holds the same text in both places.
    const int way = enable ? 0 : 1;
    // Without a target, notifications and data collection are switched for the whole installation
    // through a preference. The other switches have no global form and are refused.
    if (!*Param("_server") && !*Param("_tag")) {
        if (kind == kAlerts) return SwitchAllNotifications(enable);
        if (kind == kDataCollection) return SwitchAllDataCollection(enable);
        return Fail("Specify a server/tag to enable/disable sniffing");
    }
    if (!g_ConfigMgr) return Fail("");
    // Notifications depend on their own global preference, the other five switches on that of data
    // collection. While it is off, disabling a single server is refused just like enabling.
    const int globallyOff = kind == kAlerts ? g_ConfigMgr->GetDisableAllNotification() == 1
                                            : g_ConfigMgr->GetDisableAllDataCollection() == 1;
    if (globallyOff) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", text.globallyOff[way]);
        return Fail(text.globallyOff[way]);
    }
    std::vector<std::string> targets;
    if (!BuildTargets(targets)) return 0;

    std::vector<std::string> changed, unchanged, failed;
    // Servers are stored one by one, not as a group. A refusal inside the loop ends the request at
    // once, and servers handled before it keep their new setting.
    for (const std::string& target : targets) {
        ConnectionDetails found;
        if (!FindServer(target.c_str(), found)) {
            std::string message = "No server registered with the specified name: " + target;
            return Fail(message.c_str());
        }
        WriteGuard guard(found.collectionLock);
        // Read again under the lock: the first copy was taken before waiting, and storing it could
        // undo a change made meanwhile. The name comes from the first copy, as the target may have
        // been a directory id.
        ConnectionDetails record;
        // Gone meanwhile: nothing more to say.
        if (!g_ConfigMgr->GetConnectionDetails(found.name.GetText(), record)) return 0;
        int change = 0;
        switch (kind) {
        case kAlerts:
            change = SetServerNotifications(record, enable);
            break;
        case kDataCollection:
            if (enable && !record.versionSupported) return Fail(record.unsupportedMessage.GetText());
            // Compared with the wanted value and not with its opposite, so a stored value other
            // than 0 and 1 counts as a change in both directions. The sniffer case does the same.
            if (enable ? record.is_capture != 1 : record.is_capture != 0) {
                record.is_capture = enable;
                change = 1;
            }
            break;
        case kSniffer:
            if (enable ? record.sniffer.sniffer_status != 1 : record.sniffer.sniffer_status != 0) {
                record.sniffer.sniffer_status = enable;
                change = 1;
            }
            break;
        case kLongRunning:
        case kLocked:
            // The watch runs in the process-list sniffer only: a server sniffing another way is
            // refused with the reason rather than stored as watching.
            if (enable && record.sniffer.sniffer_is_processlist != 1) {
                const std::string message =
                    std::string(record.name.GetText()) + ": " + ConnectionMgr::kLongQueryWatchRefused;
                qxLogError(kSource, __LINE__, -1, record.name.GetText(), "%s", message.c_str());
                return Fail(message.c_str());
            }
            if (kind == kLocked) {
                // Locked query monitoring needs the sniffer and the long running query watch, so
                // enabling it turns on whichever is missing. Disabling clears only its own flag
                // and leaves the other two running.
                if (enable && (record.sniffer.sniffer_status != 1 || record.sniffer.sniffer_ismonitor_longquery != 1 ||
                               record.sniffer.sniffer_ismonitor_lockedquery != 1)) {
                    record.sniffer.sniffer_status = record.sniffer.sniffer_ismonitor_longquery = 1;
                    record.sniffer.sniffer_ismonitor_lockedquery = 1;
                    change = 1;
                } else if (!enable && record.sniffer.sniffer_ismonitor_lockedquery) {
                    record.sniffer.sniffer_ismonitor_lockedquery = 0;
                    change = 1;
                }
                break;
            }
            // Enabling the watch also starts the sniffer it runs in. Disabling stops the watch
            // alone, and the sniffer goes on.
            if (enable && (record.sniffer.sniffer_status != 1 || record.sniffer.sniffer_ismonitor_longquery != 1)) {
                record.sniffer.sniffer_status = record.sniffer.sniffer_ismonitor_longquery = 1;
                change = 1;
            } else if (!enable && record.sniffer.sniffer_ismonitor_longquery) {
                record.sniffer.sniffer_ismonitor_longquery = 0;
                change = 1;
            }
            break;
        case kLongRunningAction:
            // Stored even when it already was the chosen action.
            if (record.sniffer.sniffer_status && record.sniffer.sniffer_ismonitor_longquery) {
                record.sniffer.sniffer_longquery_action = queryAction;
                change = 1;
            }
            break;
        }
        if (!change) {
            unchanged.push_back(record.name.GetText());
        } else if (ApplyServerSettings(record)) {
            changed.push_back(record.name.GetText());
        } else {
            // What the list holds now is logged by the store; the reply says it did not take.
            failed.push_back(record.name.GetText());
        }
    }
    std::string body;
    // One line for each list that is not empty. If "db1" was switched and "db2" was on already,
    // the reply to an alerts request is "Enabled notifications for: db1" and, on the next line,
    // "Notifications already enabled for: db2".
    if (!changed.empty()) body = text.changed[way] + Join(changed);
    if (!unchanged.empty()) body += (body.empty() ? "" : "\n") + std::string(text.unchanged[way]) + Join(unchanged);
    if (!failed.empty()) body += (body.empty() ? "" : "\n") + std::string("Failed to change: ") + Join(failed);
    m_body.Add(body.c_str());
    // Success needs at least one changed server and no failed one. A request that finds every
    // server already in the wanted state is therefore a FAILURE, while a mix of changed and
    // unchanged servers is not.
    if (changed.empty() || !failed.empty()) m_status.SetAs("FAILURE");
    return 1;
}

int QorvalAPI::SwitchAlerts() { return RunServerSwitch(kAlerts); }
int QorvalAPI::SwitchDataCollection() { return RunServerSwitch(kDataCollection); }
int QorvalAPI::SwitchSniffer() { return RunServerSwitch(kSniffer); }
int QorvalAPI::SwitchLongRunningQueries() { return RunServerSwitch(kLongRunning); }
int QorvalAPI::SwitchLockedQueries() { return RunServerSwitch(kLocked); }
int QorvalAPI::SetLongRunningQueryAction() { return RunServerSwitch(kLongRunningAction); }

namespace {

// One global switch: the preference, its texts and what follows a stored change.
int GlobalSwitch(ObjectBase& reply, const char* preference, int isOff, int enable, const char* const texts[6],
                 int (*after)(int enable)) {
    // texts: enabled, enable failed, already active, already inactive, disabled, disable failed.
    const char* message;
    int ok = 0;
    if (enable && !isOff) {
        message = texts[2];
    } else if (!enable && isOff) {
        // The follow-up runs only once the preference is stored, and both must succeed for the
        // success text. A null after means that the preference is all there is to change.
        message = texts[3];
    } else if (g_ConfigMgr->UpdatePreference(preference, enable ? "0" : "1") && (!after || after(enable))) {
        message = enable ? texts[0] : texts[4];
        ok = 1;
    } else {
        message = enable ? texts[1] : texts[5];
    }
    qxLogError(kSource, __LINE__, -1, nullptr, "%s", message);
    if (!ok) reply.m_status.SetAs("FAILURE");
    reply.m_body.Add(message);
    return ok;
}

// Reverses the flag, since SetAllDataCollection is given 1 to disable, like the preference.
int StartOrStopAll(int enable) { return g_ConfigMgr->SetAllDataCollection(enable ? 0 : 1); }

}  // namespace

int QorvalAPI::SwitchAllNotifications(int enable) {
    static const char* const kTexts[6] = {
        "Enabled notifications for all servers",          "Failed to enable notifications for all servers",
        "Notifications for all servers are already active", "Notifications for all servers are already inactive",
        "Disabled notifications for all servers",         "Failed to disable notifications for all servers"};
    // Fails with the same text as a change that could not be stored: index 1 for enable, index 5
    // for disable.
    if (!g_ConfigMgr) return Fail(kTexts[enable ? 1 : 5]);
    return GlobalSwitch(*this, "disable_all_notification", g_ConfigMgr->GetDisableAllNotification() == 1, enable,
                        kTexts, nullptr);
}

int QorvalAPI::SwitchAllDataCollection(int enable) {
    static const char* const kTexts[6] = {
        "Enabled data collection globally",                    "Failed to enable data collection globally",
        "Data Collection for all servers are already active",  "Data collection for all servers are already inactive",
        "Disabled data collection globally",                   "Failed to disable data collection globally"};
    if (!g_ConfigMgr) return Fail(kTexts[enable ? 1 : 5]);
    // Unlike the notification switch, this one passes a follow-up, so that collection is started
    // or stopped as part of the request.
    return GlobalSwitch(*this, "disable_all_datacollection", g_ConfigMgr->GetDisableAllDataCollection() == 1, enable,
                        kTexts, StartOrStopAll);
}

// ---------------------------------------------------------------------------------------------
// Notification exceptions

int QorvalAPI::ChangeNotificationExceptions(const qxString& action) {
    const int disable = action.EqualsNoCase("disableNotification");
    const char* groupText = Param("_groupid");
    const char* counterText = Param("_counterid");
    const char* serverText = Param("_server");
    const char* tagText = Param("_tag");
    if (!*groupText) return Fail("Please specify _groupid");
    if (!*counterText) return Fail("Please specify _counterid");
    if (*serverText && *tagText) return Fail("Please specify _server and _tag in separate requests");
    if (!*serverText && !*tagText) return Fail("Please specify _server or _tag");
    CounterMgr* counters = CounterMgr::GetInstance();
    // Text that is not a number becomes 0 with atoi. The name lookups that follow decide whether
    // the ids exist, an empty name meaning that they do not.
    const int groupId = atoi(groupText), counterId = atoi(counterText);
    qxString groupName, counterName;
    counters->GetGroupName(groupId, groupName);
    if (!groupName.GetLength()) return Fail((std::string("Group Id: ") + groupText + " does not exist").c_str());
    counters->GetCounterName(groupId, counterId, counterName);
    if (!counterName.GetLength())
        return Fail((std::string("Counter Id: ") + counterText + " does not exist in group " + groupName.GetText())
                        .c_str());
    {
        // The dictionary is created with DeleteEntry and owns what it holds, so mail may be used
        // only inside this block.
        qxDictionary properties(0, qxDictionary::DeleteEntry);
        counters->GetCounterDetails(groupId, counterId, properties);
        const qxString* mail = static_cast<const qxString*>(properties.Find("MailAlert"));
        if (!mail || !mail->EqualsNoCase("Yes"))
            return Fail(disable ? "You cannot add notification exceptions to this counter. Notifications for this "
                                  "counter has been disabled"
                                : "You cannot remove notification exceptions from this counter. Notifications for "
                                  "this counter has been disabled");
    }
    // Servers by name (each once, in name order), then tags (each once).
    std::map<std::string, std::string, NoCaseLess> servers;
    for (const std::string& piece : SplitList(serverText)) {
        if (piece.empty()) continue;
        ConnectionDetails record;
        if (!FindServer(piece.c_str(), record)) {
            qxString message;
            message.Sprintf("No server registered with the specified name/directory: %s", piece.c_str());
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", message.GetText());
            return Fail(message.GetText());
        }
        servers[record.name.GetText()] = record.directoryId.GetText();
    }
    std::vector<std::string> tags;
    for (const std::string& piece : SplitList(tagText)) {
        if (piece.empty()) continue;
        bool seen = false;
        for (const std::string& tag : tags)
            if (strcasecmp(tag.c_str(), piece.c_str()) == 0) seen = true;
        if (seen) continue;
        std::vector<std::string> carrying;
        Connections().GetServersByTags(piece.c_str(), carrying, 0);
        // A tag exists here only if some server carries it. The first unknown tag ends the request
        // before anything is changed.
        if (carrying.empty()) return Fail(("Tag with name " + piece + " does not exist").c_str());
        tags.push_back(piece);
    }
    std::vector<std::pair<std::string, std::string>> targets;
    std::vector<std::string> labels;
    std::vector<std::string> names;
    for (const auto& server : servers) {
        // Each target fills one half of the pair, the directory for a server or the tag for a tag,
        // and leaves the other empty. Labels are added in step with the targets, so one index fits
        // both.
        targets.push_back({server.second, ""});
        labels.push_back(server.first);
        names.push_back(server.first);
    }
    for (const std::string& tag : tags) {
        targets.push_back({"", tag});
        labels.push_back(tag);
    }
    size_t failedAt = 0;
    const int result = counters->ChangeNotificationExceptionsList(disable, groupId, counterId, targets, failedAt);
    const char* logText =
        disable ? "QorvalAPI::DisableNotification: HandleTransaction failed" : "QorvalAPI::EnableNotification: HandleTransaction failed";
    // Three outcomes are told apart: below 0 the failure is only logged and the status set, at 0 a
    // single target failed and failedAt gives its position, and otherwise the change was made.
    if (result < 0) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", logText);
        m_status.SetAs("FAILURE");
        return 0;
    }
    if (result == 0) {
        // The bound check keeps a position outside the list from being read; the message then has
        // an empty label.
        std::string label = failedAt < labels.size() ? labels[failedAt] : "";
        return Fail(("API error for " + label + ". Please check Qorval.log for details").c_str());
    }
    std::string body = (disable ? "Disable notification for " : "Enable notification for ") + Join(names) +
                       tagText + " added successfully";
    m_body.Add(body.c_str());
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Server definitions

void QorvalAPI::RegisterTopology(const ConnectionDetails& record) {
    if (IsYesValue(Param("_autoregisterslaves"))) Connections().RegisterReplicationSlaves(record);
    if (IsYesValue(Param("_autoregistergaleranodes"))) {
        qxMysqlParams params;
        record.mysql.CopyTo(params);
        Connections().RegisterAllGaleraNodes(record, params);
    }
}

// Builds the record in layers, later ones overriding earlier ones: built-in defaults, the stored
// defaults for new servers, then the request. The checks follow on the finished record, and only
// then is it added.
int QorvalAPI::AddServer() {
    ConnectionDetails record;
    SetServerDefaults(record);
    // A new server starts from the alert settings kept for new servers (Settings page), as the
    // form's does; the request changes only what it carries.
    PrefMgr::ApplyServerDefaults(record);
    const int localFiles = MayChooseLocalFiles();
    // Logs are read as files of this machine by default only for an administrator; for others
    // the default is SFTP, and naming a local file is refused below.
    if (!localFiles) record.fileread_directorsftp = record.errfileread_directorsftp = record.auditfileread_directorsftp = 0;
    int ok = ReadNewServerParams(record);
    // Each check runs only while the earlier ones have passed, so m_error holds the first refusal
    // and that one is reported.
    if (ok && !localFiles) {
        if (const char* log = ConnectionMgr::AddsLocalFileReading(record, nullptr))
            ok = Refuse("%s The %s would be read as a file of the Qorval host.", ConnectionMgr::kLocalFilesRefused, log);
    }
    if (ok) {
        if (const char* refused = ConnectionMgr::RefusedLongQueryWatch(record, nullptr)) ok = Refuse("%s", refused);
    }
    if (!ok) {
        std::string text = "Failed to add server. " + std::string(m_error.GetText());
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", text.c_str());
        return Fail(text.c_str());
    }
    // Let go before the change lock is waited for, so that what was opened while reading the
    // parameters is not held during the wait and the add.
    m_mysql.reset();
    m_connected = 0;
    {
        // Held for the add alone. The lock is a plain std::mutex, which a thread must not take
        // twice, so the registration of related servers happens after this block has released it.
        std::lock_guard<std::mutex> serialised(ConnectionMgr::ChangeLock());
        // The common add step: notifier, cache evaluator, list entry, files, collection.
        if (!Connections().Add(record)) {
            qxString text;
            text.Sprintf("Unable to add new server via API -- %s", record.name.GetText());
            qxLogError(kSource, __LINE__, -1, record.name.GetText(), "%s", text.GetText());
            return Fail(text.GetText());
        }
    }
    qxString line;
    line.Sprintf("'%s' was registered successfully!", record.name.GetText());
    qxLogMsg(line.GetText());
    m_body.Add(line);
    RegisterTopology(record);
    return 1;
}

// Works with two records: stored is the server as it is now, record is the copy that takes the
// request's changes. The checks are given both, so they can judge the edit against the present
// settings.
int QorvalAPI::EditServer() {
    qxString name(Param("_server"));
    auto refuse = [this](const qxString& text) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", text.GetText());
        return Fail(text.GetText());
    };
    if (!name.GetLength()) return refuse(qxString("_server cannot be empty."));
    if (!g_ConfigMgr) return 0;
    ConnectionDetails stored;
    qxString text;
    if (!g_ConfigMgr->GetConnectionDetails(name.GetText(), stored)) {
        if (!g_ConfigMgr->GetConnectionDetailsByDir(name.GetText(), stored)) {
            text.Sprintf("No server registered with the specified name/directory: %s", name.GetText());
            return refuse(text);
        }
        // From here on name is the real server name even if the request gave a directory id. The
        // lookups, the messages and ApplyEdit all use it.
        name.SetAs(stored.name);
    }
    ConnectionDetails record;
    if (!g_ConfigMgr->GetConnectionDetails(name.GetText(), record)) {
        text.Sprintf("Server '%s' does not exists!", name.GetText());
        return refuse(text);
    }
    const char* newName = Param("_newservername");
    if (*newName) {
        // A new name that differs only in letter case is not searched for, as it could find the
        // server itself. So "db1" may be renamed to "DB1", but not to the name of another server.
        if (strcasecmp(newName, name.GetText()) != 0 && g_ConfigMgr->FindConnectionIndex(newName) >= 0) {
            text.Sprintf("Failed to edit server '%s'. _server \"%s\" already exists.", name.GetText(), newName);
            return refuse(text);
        }
        record.name.SetAs(newName);
    }
    int ok = ReadEditServerParams(record, strcasecmp(Param("_connectiontype"), "ssh") == 0, &stored);
    if (ok && !MayChooseLocalFiles()) {
        if (const char* log = ConnectionMgr::AddsLocalFileReading(record, &stored))
            ok = Refuse("%s The %s would be read as a file of the Qorval host.", ConnectionMgr::kLocalFilesRefused, log);
    }
    if (ok) {
        if (const char* refused = ConnectionMgr::RefusedLongQueryWatch(record, &stored)) ok = Refuse("%s", refused);
    }
    if (!ok) {
        text.Sprintf("Failed to edit server '%s'. %s", name.GetText(), m_error.GetText());
        return refuse(text);
    }
    m_mysql.reset();
    m_connected = 0;
    {
        std::lock_guard<std::mutex> serialised(ConnectionMgr::ChangeLock());
        // Must run before ApplyEdit: record was read before the lock was taken, and the state that
        // is not part of the edit has to be in it when it is stored.
        ConnectionMgr::CarryOverRuntimeState(record, stored);
        if (!ConnectionMgr::ApplyEdit(name.GetText(), record, stored)) {
            text.Sprintf("Failed to edit server '%s'. The server is busy or its settings could not be stored.",
                         name.GetText());
            return refuse(text);
        }
    }
    RegisterTopology(stored);
    text.Sprintf("Server '%s' was edited successfully!", record.name.GetText());
    qxLogMsg(text.GetText());
    m_body.Add(text);
    return 1;
}

// Deletes the servers one after the other. If both parameters are given, the tag decides and the
// list is not read. The first failure ends the request; servers deleted before it stay deleted,
// and their lines remain in the body ahead of the failure text.
int QorvalAPI::RemoveServer() {
    const char* serverText = Param("_server");
    const char* tagText = Param("_tag");
    auto refuse = [this](const char* text) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", text);
        return Fail(text);
    };
    if (!*serverText && !*tagText) return refuse("_server or _tag cannot be empty.");
    if (!g_ConfigMgr) return 0;
    std::vector<std::string> names;
    if (*tagText) {
        Connections().GetServersByTags(CommasToBlanks(tagText).c_str(), names, 0);
        if (names.empty()) return refuse("No server(s) found under this tag");
    } else {
        names = SplitList(serverText);
    }
    // One lock for the whole list, so no other change made under it can come between two
    // deletions.
    std::lock_guard<std::mutex> serialised(ConnectionMgr::ChangeLock());
    for (const std::string& name : names) {
        ConnectionDetails record;
        qxString text;
        if (!g_ConfigMgr->GetConnectionDetails(name.c_str(), record)) {
            text.Sprintf("Server '%s' does not exists!", name.c_str());
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", text.GetText());
            return Fail(text.GetText());
        }
        // The shared delete: a bounded wait for the server's users, its notification
        // exceptions, threads, profiler sessions, entry and files.
        if (!ConnectionMgr::DeleteServerLocked(record)) {
            text.Sprintf("Unable to delete '%s'; the server is kept.", name.c_str());
            qxLogError(kSource, __LINE__, -1, name.c_str(), "%s", text.GetText());
            return Fail(text.GetText());
        }
        text.Sprintf("Deleted '%s' successfully!", name.c_str());
        qxLogError(kSource, __LINE__, -1, name.c_str(), "%s", text.GetText());
        m_body.Add(text);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Passwords

// The users' one password rule, also that of the users page and the password change dialog.
int QorvalAPI::IsPasswordValid(const char* password) { return UserMgr::IsPasswordValid(password); }

int QorvalAPI::ChangePassword() {
    SetContentType(kTextPlain);
    // Starts as a failure and is turned to SUCCESS on the single path that stores the password, so
    // the other paths need not set it.
    m_status.SetAs("FAILURE");
    qxString message;
    if (!IsPasswordValid(Param("_newpassword"))) {
        message.SetAs(UserMgr::kPasswordRule);
    } else if (m_users->ChangePassword(m_sessionKey.GetLength() ? &m_sessionKey : nullptr, Param("_password"), Param("_newpassword"), &message, m_user.GetText())) {
        // (A wrong current password counts as a failed login of that user and address.)
        m_status.SetAs("SUCCESS");
        message.SetAs("Saved successfully!");
    } else if (!message.GetLength()) {
        message.SetAs("Unable to reset password!");
    }
    qxLogError(kSource, __LINE__, -1, nullptr, "%s", message.GetText());
    m_body.Add(message);
    return 1;
}

int QorvalAPI::ChangeLdapBindPassword() {
    // Logs the text, puts it in the reply and hands ok back, so that each outcome below is a
    // single return.
    auto say = [this](const char* text, int ok) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", text);
        if (!ok) m_status.SetAs("FAILURE");
        m_body.Add(text);
        return ok;
    };
    LdapDetails ldap;
    if (!g_ConfigMgr || !g_ConfigMgr->GetLdapDetails(ldap)) return say("Ldap details not present", 0);
    // Exact and in constant time: a bind password is a secret, not a name.
    const char* current = Param("_currentpassword");
    const size_t length = strlen(current);
    // The lengths are compared first because CRYPTO_memcmp reads the given number of bytes from
    // both sides; with a shorter stored password it would read past its end.
    const int same = length == ldap.user_dn_password.GetLength() &&
                     CRYPTO_memcmp(current, ldap.user_dn_password.GetText(), length) == 0;
    if (!same) return say("Password does not match", 0);
    // Only the password is replaced in the details just read, so the other LDAP settings are
    // stored back as they were.
    ldap.user_dn_password.SetAs(Param("_newpassword"));
    if (!g_ConfigMgr->SetLdapDetails(ldap)) return say("Unable to change Ldap password!", 0);
    return say("Saved successfully!", 1);
}

// Sends the reply itself, so the caller has to set m_replySent afterwards, as HandleValueAction
// does.
int QorvalAPI::AnswerChartValues(const qxString& action) {
    // The dashboard object computes the values over this request and writes the reply.
    DashBoard dashboard(m_request, GetPassThrough());
    if (action.EqualsNoCase("GetChartValues"))
        dashboard.GetDashboardGraph(0, 1, 0, nullptr);
    else
        dashboard.GetAllChartsValues();
    dashboard.SendResponse();
    return 1;
}
