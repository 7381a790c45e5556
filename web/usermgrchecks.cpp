// UserMgr: the permission checks other web objects ask, by session key or by user name.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/readguard.h"
#include "web/role.h"
#include "web/rolemgr.h"
#include "web/sessionmgr.h"
#include "web/taglist.h"
#include "web/user.h"
#include "web/usermgr.h"

namespace {

// Answers whether a user may do something, starting from a session key or a user name.
// CheckSession turns the key into a name and passes it to CheckUserName, which finds the user and
// any assigned role under the locks and lets a small function of the caller decide. If a role is
// assigned, it is handed to that function along with the user. Also here are the selected servers,
// the lookups between names, ids and the alias, and GetChartValuesForUser, which checks a whole
// chart request before it is served.
const char kSource[] = "usermgr";

// Keeps empty pieces: "a,,b" gives "a", "" and "b". Null or empty text gives one empty piece, not
// an empty list, so HasTagAccessForList tests for empty text before it calls this.
std::vector<std::string> SplitCommas(const char* text) {
    std::vector<std::string> out;
    std::string all = text ? text : "";
    size_t from = 0;
    for (;;) {
        size_t comma = all.find(',', from);
        out.push_back(all.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

}  // namespace

// Returns 0 for an unknown user, -1 when the assigned role cannot be found, and otherwise what
// decide returns. A decide function must not return a negative number, since CheckSession would
// take it for a missing role.
int UserMgr::CheckUserName(const char* userName, const char* missingRoleLog,
                           const std::function<int(User&, Role*, int)>& decide) {
    ReadGuard guard(StoreLock());
    User* user = FindUser(userName);
    if (!user) return 0;
    if (user->GetHasRole()) {
        // Locks the roles after the user store, and keeps them locked while decide runs. The user
        // and role pointers are good for that call alone and must not be kept.
        RoleMgr::StoreReader roles;
        Role* role = RoleMgr::FindRoleById(user->GetRoleId());
        // A missing role does not fall back to the user's own rights. Callers that expect this
        // case pass no log text and nothing is logged.
        if (!role) {
            if (missingRoleLog) qxLogError(kSource, __LINE__, -1, nullptr, "%s", missingRoleLog);
            return -1;
        }
        return decide(*user, role, role->IsAdminRole());
    }
    // The null role tells decide to ask the user's own record.
    return decide(*user, nullptr, 0);
}

// Folds the missing role into a plain refusal of 0. A caller that has to tell the two apart passes
// roleMissing, which is reset first so that it is valid on every return.
int UserMgr::CheckSession(const qxString& sessionKey, const char* missingRoleLog,
                          const std::function<int(User&, Role*, int)>& decide, int* roleMissing) {
    if (roleMissing) *roleMissing = 0;
    qxString name;
    // No session manager or an unknown key is a refusal, with no lookup in the store.
    if (!g_SessionMgr || !g_SessionMgr->GetUserName(sessionKey, name)) return 0;
    int result = CheckUserName(name.GetText(), missingRoleLog, decide);
    if (result < 0) {
        if (roleMissing) *roleMissing = 1;
        return 0;
    }
    return result;
}

// ---------- checks by session key ----------

int UserMgr::ValidateAction(const qxString& sessionKey, int mask) {
    return CheckSession(sessionKey, "ValidateAction: unable to get role details",
                        [mask](User& user, Role* role, int adminRole) {
                            return role ? role->HasPermission(mask, adminRole) : user.HasPermissions(mask);
                        });
}

int UserMgr::HasServerAccessByName(const qxString& sessionKey, const char* server) {
    return CheckSession(sessionKey, nullptr, [server](User& user, Role* role, int adminRole) {
        return role ? role->HasServerAccessByName(server, adminRole) : user.HasServerAccessByName(server);
    });
}

int UserMgr::CanEditServersWithTag(const qxString& sessionKey, const char* tag) {
    return CheckSession(sessionKey, "CanEditServersWithTag: unable to get role details",
                        [tag](User& user, Role* role, int adminRole) {
                            return role ? role->CanEditServersWithTag(tag, adminRole) : user.CanEditServersWithTag(tag);
                        });
}

int UserMgr::HasServerAccess(const qxString& sessionKey, const ConnectionDetails* server) {
    return CheckSession(sessionKey, nullptr, [server](User& user, Role* role, int adminRole) {
        return role ? role->HasServerAccess(server, adminRole) : user.HasServerAccess(server);
    });
}

// Either of the two masks is enough, and the result is brought down to 1 or 0.
int UserMgr::HasAllPermissions(const qxString& sessionKey) {
    return CheckSession(sessionKey, "ValidateAction: unable to get role details",
                        [](User& user, Role* role, int adminRole) {
                            if (role)
                                return (role->HasPermission(kAllPermissions, adminRole) || role->HasPermission(31, adminRole))
                                           ? 1 : 0;
                            return (user.HasPermissions(kAllPermissions) || user.HasPermissions(31)) ? 1 : 0;
                        });
}

namespace {

// The named tab queries of users and roles by tab bit (the administrator's record answers its
// own through the virtual ones).
struct TabQuery {
    // One tab bit with the two methods that answer it. The role's version takes the administrator
    // flag as an argument, so the two pointer types differ.
    int bit;
    int (User::*user)();
    int (Role::*role)(int);
};

// A new tab has to be added here, or HasTabAccess will refuse it for everybody.
const TabQuery kTabQueries[] = {
    {0x001, &User::HasMonitorsTab, &Role::HasMonitorsTab},
    {0x002, &User::HasRealtimeTab, &Role::HasRealtimeTab},
    {0x004, &User::HasQueryAnalyzerTab, &Role::HasQueryAnalyzerTab},
    {0x008, &User::HasProcesslistTab, &Role::HasProcesslistTab},
    {0x010, &User::HasChartsTab, &Role::HasChartsTab},
    {0x020, &User::HasServerConfigTab, &Role::HasServerConfigTab},
    {0x040, &User::HasReplicationTab, &Role::HasReplicationTab},
    {0x080, &User::HasServersTab, &Role::HasServersTab},
    {0x100, &User::HasAuditLogTab, &Role::HasAuditLogTab},
};

}  // namespace

int UserMgr::HasTabAccess(const qxString& sessionKey, int tabBit) {
    const TabQuery* query = nullptr;
    // The bit must match a row exactly. A combination such as 0x003 equals neither 0x001 nor
    // 0x002, so query stays null and access is refused.
    for (const TabQuery& q : kTabQueries)
        if (q.bit == tabBit) query = &q;
    if (!query) return 0;
    return CheckSession(sessionKey, "HasTabAccess: unable to get role details",
                        [query](User& user, Role* role, int adminRole) {
                            return role ? (role->*(query->role))(adminRole) : (user.*(query->user))();
                        });
}

// ---------- checks by user name ----------

int UserMgr::ValidateActionForUser(const char* userName, int mask) {
    const int result = CheckUserName(userName, "ValidateAction: unable to get role details",
                                     [mask](User& user, Role* role, int adminRole) {
                                         return role ? role->HasPermission(mask, adminRole) : user.HasPermissions(mask);
                                     });
    // CheckUserName can return -1 for a missing role, which would be true in a plain test, so
    // anything not above 0 becomes 0.
    return result > 0 ? 1 : 0;
}

int UserMgr::HasServerAccessForUser(const char* userName, const ConnectionDetails* server) {
    const int result = CheckUserName(userName, nullptr, [server](User& user, Role* role, int adminRole) {
        return role ? role->HasServerAccess(server, adminRole) : user.HasServerAccess(server);
    });
    return result > 0 ? 1 : 0;
}

// ---------- selected servers ----------

int UserMgr::IsServerSelected(const qxString& sessionKey, const char* directoryId, int pageType) {
    qxString name;
    if (!g_SessionMgr || !g_SessionMgr->GetUserName(sessionKey, name)) return 0;
    ReadGuard guard(StoreLock());
    User* user = FindUser(name.GetText());
    // The selection belongs to the user and not to the role, so no role is looked up.
    return user ? user->IsServerSelected(directoryId, pageType) : 0;
}

int UserMgr::ClearSelectedServers(const qxString& sessionKey, int pageType) {
    qxString name;
    if (!g_SessionMgr || !g_SessionMgr->GetUserName(sessionKey, name)) return 0;
    ReadGuard guard(StoreLock());
    User* user = FindUser(name.GetText());
    if (!user) return 0;
    user->ClearSelectedServers(pageType);
    return 1;
}

int UserMgr::AddSelectedServers(const qxString& sessionKey, const char* const* names, int pageType) {
    qxString name;
    if (!g_SessionMgr || !g_SessionMgr->GetUserName(sessionKey, name)) return 0;
    // The directory ids first: the server list is not read under the store lock.
    std::vector<std::string> ids;
    // The array ends with a null pointer, and a null array counts as empty. Names without a
    // connection directory are dropped without an error.
    for (const char* const* n = names; n && *n; ++n) {
        qxString dir;
        if (g_ConfigMgr && g_ConfigMgr->GetConnectionDir(*n, dir)) ids.emplace_back(dir.GetText());
    }
    ReadGuard guard(StoreLock());
    // The user is looked up after the ids are collected, so the pointer is used entirely under
    // this guard.
    User* user = FindUser(name.GetText());
    if (!user) return 0;
    for (const std::string& id : ids) user->AddSelectedServer(id.c_str(), pageType);
    SaveToDB(*user, pageType);
    return 1;
}

// ---------- checks by user name ----------

int UserMgr::HasTagAccessForList(const char* userName, const char* serverList, const char* tagList) {
    // Null lists are treated like empty ones.
    const std::string tags = tagList ? tagList : "";
    const std::string servers = serverList ? serverList : "";
    int result = CheckUserName(userName, "ValidateAction: unable to get role details",
                               [&](User& user, Role* role, int adminRole) {
                                   // A tag list takes precedence: when there is one, the server
                                   // list is not looked at. The first tag that is refused ends the
                                   // test with 0.
                                   if (!tags.empty()) {
                                       for (const std::string& tag : SplitCommas(tags.c_str())) {
                                           int ok = role ? role->CanEditServersWithTag(tag.c_str(), adminRole)
                                                         : user.CanEditServersWithTag(tag.c_str());
                                           if (!ok) return 0;
                                       }
                                       return 1;
                                   }
                                   if (!servers.empty()) {
                                       for (const std::string& server : SplitCommas(servers.c_str())) {
                                           int ok = role ? role->HasServerAccessByName(server.c_str(), adminRole)
                                                         : (user.HasServerAccessByName(server.c_str()) &&
                                                            user.HasServerEdit()) ? 1 : 0;
                                           if (!ok) return 0;
                                       }
                                       return 1;
                                   }
                                   // With neither tags nor servers there is nothing to narrow the
                                   // question, so the caller needs the full permissions, by the
                                   // same two masks as in HasAllPermissions.
                                   if (role)
                                       return (role->HasPermission(kAllPermissions, adminRole) ||
                                               role->HasPermission(31, adminRole)) ? 1 : 0;
                                   return (user.HasPermissions(kAllPermissions) || user.HasPermissions(31)) ? 1 : 0;
                               });
    return result > 0 ? 1 : 0;
}

int UserMgr::CheckUserTabPermission(const char* userName, const char* server, int dashboard) {
    (void)server;
    int result = CheckUserName(userName, nullptr, [dashboard](User& user, Role* role, int adminRole) {
        // A nonzero dashboard asks for the charts tab, zero for the monitors tab.
        if (dashboard) return role ? role->HasChartsTab(adminRole) : user.HasChartsTab();
        return role ? role->HasMonitorsTab(adminRole) : user.HasMonitorsTab();
    });
    if (result > 0) return 1;
    // An unknown user is refused without a message.
    if (result == 0) {
        ReadGuard guard(StoreLock());
        if (!FindUser(userName)) return 0;
    }
    // RESPONSE "-1" and the reason as the envelope's member "ResponseMsg": one JSON document.
    m_status.SetAs("FAILURE");
    m_bodyKind.SetAs("JSON");
    // SetAs replaces what the body held, so the reply has just this one value.
    m_body.SetAs("\"-1\"");
    AddEnvelopeMember("ResponseMsg", dashboard ? "Permission denied. User does not have dashboard permission."
                                               : "Permission denied. User does not have Monitor permission.");
    return 0;
}

int UserMgr::GetAliasOfAdmin(qxString& out) {
    int adminId = 0;
    {
        ReadGuard guard(StoreLock());
        User* admin = FindUser("admin");
        // Without an "admin" record there is no id to query with; out is left untouched and the
        // result is 0.
        if (!admin) return 0;
        qxString id;
        admin->GetUserId(id);
        adminId = atoi(id.GetText());
    }
    // The query runs outside the store lock.
    return ReadAlias(adminId, out, "GetAliasOfAdmin");
}

int UserMgr::GetUserIdByName(const char* userName) {
    ReadGuard guard(StoreLock());
    User* user = FindUser(userName);
    // -1 marks an unknown name, because atoi below can itself give 0.
    if (!user) return -1;
    qxString id;
    user->GetUserId(id);
    return atoi(id.GetText());
}

// The return value does not tell whether the id was found: out is left as it was when no user
// matches. A caller should pass an empty string and look at it afterwards.
int UserMgr::GetUserNameById(int userId, qxString& out) {
    ReadGuard guard(StoreLock());
    qxDictionary* store = Store();
    if (!store) return 1;
    qxDictionaryIterator it(*store);
    for (qxDictionaryEntry* e = it.First(); e; e = it.Next()) {
        User* user = static_cast<User*>(e->value);
        // The store is keyed by name, so finding an id means walking through the records until one
        // matches.
        if (user->GetIdNumber() == userId) {
            user->GetName(out);
            break;
        }
    }
    return 1;
}

// Empty and null text pass, so callers that need a value test the length as well. A sign or a
// space fails: "-5" gives 0. The size of the number is not tested.
int UserMgr::IsDigits(const char* text) {
    for (const char* p = text ? text : ""; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

const char* UserMgr::IsDashboardEnabledForUser(const char* userName, const char* dashboard) {
    // The answer is the text "true" or "false", not a number: GetDashboardsForUser puts it
    // straight into JSON, and GetChartValuesForUser compares it with strcmp.
    if (!userName || !*userName) return "false";
    qxString list;
    int charts = 0;
    {
        ReadGuard guard(StoreLock());
        User* user = FindUser(userName);
        if (!user) return "false";
        user->GetDashboardsList(list);
        // Read under the guard together with the list, because the alias lookup below takes the
        // store lock again.
        charts = user->HasChartsTab();
    }
    // With no list of their own, users see each dashboard if they have the charts tab and none if
    // they do not.
    if (list.GetLength() == 0) return charts ? "true" : "false";
    // Starts as "admin" so that the comparison still has a sensible name when no alias can be
    // read.
    qxString alias("admin");
    GetAliasOfAdmin(alias);
    if (strcasecmp(userName, "admin") == 0 || alias.EqualsNoCase(userName)) return "true";
    std::string text(list.GetText()), lower, wanted(dashboard ? dashboard : "");
    // The cast matters: tolower is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (char& c : wanted) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // In a list such as "sales:true,ops:false" the name "ops" is found at 11 and the colon after
    // it at 14; the character at 15 is 'f', so the answer is "false".
    size_t at = text.find(wanted);
    if (at == std::string::npos) return "false";
    size_t colon = text.find(':', at + wanted.size());
    if (colon == std::string::npos || colon + 1 >= text.size()) return "false";
    return text[colon + 1] == 't' ? "true" : "false";
}

// Checks the request from the cheapest test to the rights: the required fields, the times, the
// ids, the dashboard, the tab and last the server. Returns 1 when the request may be served, with
// nothing sent yet. If there is a request, a return of 0 means the refusal has been sent, so the
// caller must not send another.
int UserMgr::GetChartValuesForUser() {
    if (!m_request) return 0;
    qxString user, server, type, action;
    user.SetAs(*m_request->GetParam("_user"));
    server.SetAs(*m_request->GetParam("_server"));
    type.SetAs(*m_request->GetParam("_type"));
    action.SetAs(*m_request->GetParam("_action"));
    // Sends a failure at once. The json flag says that the body is a quoted JSON text, which is
    // why those messages carry their own quotes.
    auto fail = [this](const char* body, int json) {
        m_status.SetAs("FAILURE");
        if (json) m_bodyKind.SetAs("JSON");
        m_body.Add(body);
        SendResponse();
        return 0;
    };
    // A refusal of the user's rights: RESPONSE "-1" and the reason as the envelope's member
    // "ResponseMsg", so that the reply is one JSON document.
    auto refuse = [this](const char* message) {
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs("JSON");
        m_body.SetAs("\"-1\"");
        AddEnvelopeMember("ResponseMsg", message);
        SendResponse();
        return 0;
    };
    const bool charts = action.EqualsNoCase("GetAllChartsValues") || action.EqualsNoCase("GetChartValues");
    const bool trend = action.EqualsNoCase("GetMonitorTrendValues");
    const bool monitor = action.EqualsNoCase("GetMonitorValue");

    if (user.GetLength() == 0) return fail("_user cannot be empty.", 0);
    if (server.GetLength() == 0) return fail("_server name cannot be empty.", 0);
    if (!g_ConfigMgr || g_ConfigMgr->FindConnectionIndex(server.GetText()) == -1)
        return fail("Please specify valid _server name..", 0);
    // Chart actions do not use the type, so it is tested for the others only, and with exact case.
    if (!charts && type.Compare("history") != 0 && type.Compare("delta") != 0 && type.Compare("current") != 0)
        return fail("Please specify valid _type..", 0);
    if (type.EqualsNoCase("history") || trend || charts) {
        qxString start, end;
        start.SetAs(*m_request->GetParam("_starttime"));
        end.SetAs(*m_request->GetParam("_endtime"));
        // Chart actions may leave the times out: empty text reads as 0, passes IsDigits, and 0 is
        // not greater than 0. Other actions need both.
        if (!charts && (start.GetLength() == 0 || end.GetLength() == 0))
            return fail("\"_starttime or _endtime cannot be empty.!!!!\"", 1);
        const long long s = atoll(start.GetText()), e = atoll(end.GetText());
        if (!charts && (s <= 0 || e <= 0)) return fail("\"Invalid _starttime or _endtime.!!!!\"", 1);
        // Needed besides the number test, because atoll stops at the first character that is no
        // digit: "12a" reads as 12 but is refused here.
        if (!IsDigits(start.GetText()) || !IsDigits(end.GetText())) return fail("\"Invalid _starttime or _endtime.!!!!\"", 1);
        if (s > e) return fail("\"_starttime cannot be greater than _endtime.!!!!\"", 1);
    }
    // GetAllChartsValues is not in this list, as it asks for no single counter and needs no ids.
    if (trend || monitor || action.EqualsNoCase("GetChartValues")) {
        qxString group, counter;
        group.SetAs(*m_request->GetParam("_group_id"));
        counter.SetAs(*m_request->GetParam("_counter_id"));
        if (group.GetLength() == 0 || counter.GetLength() == 0)
            return fail("\"_group_id or _counter_id cannot be empty!!!!\"", 1);
        if (!IsDigits(group.GetText()) || !IsDigits(counter.GetText()))
            return fail("\"Invalid _group_id or _counter_id.!!!!\"", 1);
        // For GetChartValues the ids must merely be numbers; the test for an enabled counter
        // applies to the monitor actions.
        if (trend || monitor) {
            CounterMgr* counters = CounterMgr::GetInstance();
            if (!counters || !counters->IsCounterEnabled(atoi(group.GetText()), atoi(counter.GetText())))
                return fail("\"Invalid _group_id or _counter_id.!!!!\"", 1);
        }
    }
    if (charts) {
        qxString dashboard;
        dashboard.SetAs(*m_request->GetParam("_dashboard"));
        if (dashboard.GetLength() == 0) return fail("\"_dashboard name cannot be empty!\"", 1);
        // This name is accepted without asking the counter manager. The access test below applies
        // to it all the same.
        if (!dashboard.EqualsNoCase("Performance Metrics")) {
            CounterMgr* counters = CounterMgr::GetInstance();
            if (!counters || !counters->IsDashboardExists(dashboard.GetText()))
                return fail("\"The given _dashboard name is invalid.\"", 1);
        }
        if (strcmp(IsDashboardEnabledForUser(user.GetText(), dashboard.GetText()), "false") == 0) {
            qxString message;
            message.Sprintf("Permission denied. User does not have access to the custom dashboard '%s'.",
                            dashboard.GetText());
            return refuse(message.GetText());
        }
    }
    // The refusal has already been put into the status and body there, so what remains is to send
    // it.
    if (!CheckUserTabPermission(user.GetText(), server.GetText(), charts ? 1 : 0)) {
        SendResponse();
        return 0;
    }
    // Last: the user must see the server (its tags).
    const std::string serverName = server.GetText();
    int access = CheckUserName(user.GetText(), nullptr, [&serverName](User& u, Role* role, int adminRole) {
        return role ? role->HasServerAccessByName(serverName.c_str(), adminRole) : u.HasServerAccessByName(serverName.c_str());
    });
    // Covers a plain refusal, an unknown user and a missing role alike, since CheckUserName gives
    // 0 or -1 for them.
    if (access <= 0)
        return refuse("Permission denied. User does not have access to the server.");
    return 1;
}

int UserMgr::GetSessionRoleName(const qxString& sessionKey, qxString& out) {
    // Emptied first, so that out never keeps an old name when the session, the user or the role is
    // not found.
    out.Clear();
    int found = CheckSession(sessionKey, nullptr, [&out](User&, Role* role, int) {
        // A user without a role has no role name, which is reported as 0 with an empty text.
        if (!role) return 0;
        role->GetName(out);
        return 1;
    });
    return found > 0 ? 1 : 0;
}
