// UserMgr: the action "Login", the name-and-password check of the JSON interface and the
// lock-outs they share.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxsqlite.h"
#include "web/loginlockout.h"
#include "web/readguard.h"
#include "web/role.h"
#include "web/rolemgr.h"
#include "web/sessionmgr.h"
#include "web/user.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "usermgr";
const char kRefusedMessage[] = "Authentication failed: Invalid username or password!";
const char kInternalErrorMessage[] = "Authentication failed: Internal Error!";

bool IsType(const std::string& type, const char* name) { return strcasecmp(type.c_str(), name) == 0; }

}  // namespace

// What a login found out.
struct UserMgr::Outcome {
    enum Kind { kRefused, kLocked, kAccepted };
    Kind kind = kRefused;
    int remaining = 0;       // seconds, for kLocked
    int addressLocked = 0;   // the address, not the user, is locked
    std::string name;        // the user name after the alias mapping
    std::string address;
    int viaGroup = 0;
    int groupAddServerOnboarding = 0;
    int groupMonitorGroupOnboarding = 0;
    int ownPassword = 0;     // checked against the stored password
    int needsUpgrade = 0;    // that password is stored in an older form
};

// A directory-group entry of the store, copied so that the directory is asked without a lock.
struct UserMgr::GroupCopy {
    std::string name;
    std::string ldapGroup;
    std::string ldapFilter;
    int hasExternalRole = 0;
    std::string externalRoleAttribute;
    std::vector<std::pair<std::string, std::string>> externalRoles;  // (external role, role id)
    std::string allowedTags;
    std::string disallowedTags;
    int permissions = 0;
    int tabs = 511;
    int hasRole = 0;
    int roleId = 0;
    int addServerOnboarding = 0;
    int monitorGroupOnboarding = 0;
};

namespace {

// The fields of a store entry the login needs, copied under the store lock.
struct Found {
    int found = 0;
    int transient = 0;
    std::string authType;
    std::string digest;
    int knownAddress = 0;  // the user has signed in from the client's address
};

// Known addresses are written one user at a time, each write with the record's list as it is
// then, so two sign-ins from new addresses at once never leave the older list stored.
std::mutex g_knownAddressWrites;

}  // namespace

int UserMgr::ReadAlias(int adminId, qxString& out, const char* operation) {
    qxSQLite* db = Db();
    if (!db) return 0;
    ReadGuard guard(m_dbLock.get());
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, "SELECT pref_value FROM  [pref_master] WHERE user_id = ? and pref_key = ?")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to prepare SQLite statement -- %s", operation,
                   db->GetErrorText());
        return 0;
    }
    db->BindInt(&stmt, 1, adminId);
    db->BindText(&stmt, 2, "admin");
    int ok = db->Step(&stmt, 1);
    if (!ok) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to step through SQLite statement -- %s", operation,
                   db->GetErrorText());
    } else if (db->GetLastResult() == SQLITE_ROW) {
        const char* value = db->GetText(&stmt, 0);
        out.SetAs(value ? value : "admin");
    } else {
        out.SetAs("admin");
    }
    db->Finalize(&stmt);
    return ok ? 1 : 0;
}

int UserMgr::RunGroupChecks(const char* name, const char* password, GroupCopy& winner, qxString& roleId) {
    std::vector<GroupCopy> groups;
    {
        ReadGuard guard(StoreLock());
        qxDictionary* store = Store();
        if (!store) return 0;
        qxDictionaryIterator it(*store);
        for (qxDictionaryEntry* e = it.First(); e; e = it.Next()) {
            User* entry = static_cast<User*>(e->value);
            qxString type;
            entry->GetAuthType(type);
            if (!type.EqualsNoCase("ldapgroupauth")) continue;
            UserRow row;
            entry->GetRow(row);
            GroupCopy copy;
            copy.name = row.name;
            copy.ldapGroup = row.ldapGroup;
            copy.ldapFilter = row.ldapFilter;
            copy.hasExternalRole = row.hasExternalRole;
            copy.externalRoleAttribute = row.externalRoleAttribute;
            copy.externalRoles = entry->GetExternalRoles();
            copy.allowedTags = row.allowedTags;
            copy.disallowedTags = row.disallowedTags;
            copy.permissions = row.permissions;
            copy.tabs = row.tabs;
            copy.hasRole = row.hasRole;
            copy.roleId = row.roleId;
            copy.addServerOnboarding = entry->GetAddServerOnboarding();
            copy.monitorGroupOnboarding = entry->GetMonitorGroupOnboarding();
            groups.push_back(std::move(copy));
        }
    }
    // An empty password proves nothing and never reaches the directory.
    if (!password || !*password) return 0;
    for (GroupCopy& group : groups) {
        int confirmed = group.hasExternalRole
                            ? User::ExternalRoleLogin(name, password, group.externalRoleAttribute.c_str(),
                                                      group.externalRoles, roleId)
                            : User::LdapLogin(name, password, 1, group.ldapGroup.c_str(), group.ldapFilter.c_str());
        if (confirmed) {
            winner = std::move(group);
            return 1;
        }
    }
    return 0;
}

void UserMgr::CheckCredentials(const char* typedName, const char* password, int useAlias, Outcome& out) {
    const int64_t now = Now();
    qxString address;
    ClientAddress(address);
    out = Outcome();
    out.address = address.GetText();
    std::string name = typedName && *typedName ? typedName : "admin";
    out.name = name;

    // A request without a password proves nothing and guesses nothing: refused, counted nowhere.
    if (!password || !*password) return;

    // The address first: a locked address reaches neither the store nor the directory. A user's
    // own failures count at the addresses they came from, so they lock that user (and the
    // address) there and nowhere else: guesses from one place never lock the owner out of
    // another.
    if (int remaining = LoginLockout::RemainingLock(out.address.c_str(), now)) {
        out.kind = Outcome::kLocked;
        out.remaining = remaining;
        out.addressLocked = 1;
        return;
    }

    int adminId = 0;
    auto lookup = [&](const std::string& userName, Found& found) {
        found = Found();
        ReadGuard guard(StoreLock());
        if (User* admin = FindUser("admin")) {
            qxString id;
            admin->GetUserId(id);
            adminId = atoi(id.GetText());
        }
        User* user = FindUser(userName.c_str());
        if (!user) return;
        UserRow row;
        user->GetRow(row);
        found.found = 1;
        found.transient = row.transient;
        found.authType = row.authType;
        found.digest = row.password;
        found.knownAddress = user->IsKnownAddress(out.address.c_str());
    };
    // Failures count per address (kept per name there) always; the user record's count grows for a
    // check of a known user.
    auto refuse = [&](int countUser) {
        CountFailure(out.address.c_str(), out.name.c_str(), countUser, now);
        out.kind = Outcome::kRefused;
    };

    Found found;
    lookup(name, found);
    if (useAlias) {
        const bool adminName = strcasecmp(name.c_str(), "admin") == 0;
        if (adminName || !found.found) {
            qxString alias;
            if (!ReadAlias(adminId, alias, "ActionLogin")) return refuse(0);
            if (adminName) {
                // Once the administrator has another name, "admin" no longer logs in.
                if (!alias.EqualsNoCase("admin")) return refuse(0);
            } else if (alias.EqualsNoCase(name.c_str())) {
                name = "admin";
                out.name = name;
                lookup(name, found);
            }
        }
    }

    // Guesses at one user spread over many addresses: above the user's ceiling, addresses it has
    // never signed in from take turns with a growing wait; its own addresses (kept in its record,
    // stored with it) go on at once.
    if (int wait = LoginLockout::UserTurn(out.name.c_str(), found.knownAddress != 0, now)) {
        out.kind = Outcome::kLocked;
        out.remaining = wait;
        return;
    }
    // The turn ends when this check does, after its outcome was recorded.
    struct TurnEnd {
        std::string name;
        ~TurnEnd() { LoginLockout::EndTurn(name.c_str()); }
    } turnEnd{out.name};

    const bool groupWay = !found.found || found.transient || IsType(found.authType, "ldapgroupauth");
    if (!groupWay) {
        int ok = 0;
        if (IsType(found.authType, "qorvalauth")) {
            ok = User::CheckPassword(name.c_str(), found.digest.c_str(), password, &out.needsUpgrade) == 1;
            out.ownPassword = 1;
        } else if (IsType(found.authType, "ldapauth")) {
            {
                ReadGuard guard(StoreLock());
                if (User* user = FindUser(name.c_str())) user->SetLdapAuth();
            }
            ok = User::LdapLogin(name.c_str(), password, 0, nullptr, nullptr);
        } else {
            return refuse(0);
        }
        if (!ok) return refuse(1);
    } else {
        GroupCopy winner;
        qxString roleId;
        if (!RunGroupChecks(name.c_str(), password, winner, roleId)) return refuse(found.found && found.transient);
        WriteGuard guard(StoreLock());
        qxDictionary* store = Store();
        if (!store) return refuse(0);
        User* user = FindUser(name.c_str());
        // A name held by an entry of its own (a group definition, or a user made meanwhile) is
        // never replaced by a group member.
        if (user && !user->IsTransient()) {
            guard.Release();
            return refuse(0);
        }
        if (!user) {
            user = new User();
            user->SetName(name.c_str());
            user->m_transient = 1;
            user->m_ldapAuth = 1;
            user->m_authType.SetAs("ldapgroupuser");
            user->m_selecterPopupShown = 1;
            user->m_onboardingPopupShown = 1;
            store->Insert(new qxString(name.c_str()), user);
        }
        int hasRole = 0, roleNumber = 0;
        if (winner.hasExternalRole) {
            hasRole = 1;
            roleNumber = atoi(roleId.GetText());
        } else if (winner.hasRole) {
            hasRole = 1;
            roleNumber = winner.roleId;
        }
        // The winning group's rights replace what the member had from an earlier login.
        user->TakeGroupRights(winner.allowedTags.c_str(), winner.disallowedTags.c_str(), winner.permissions,
                              winner.tabs, hasRole, roleNumber);
        out.viaGroup = 1;
        out.groupAddServerOnboarding = winner.addServerOnboarding;
        out.groupMonitorGroupOnboarding = winner.monitorGroupOnboarding;
    }

    out.kind = Outcome::kAccepted;
    ClearFailures(out.address.c_str(), name.c_str());
}

void UserMgr::CountFailure(const char* address, const char* name, int countUser, int64_t now) {
    if (countUser) {
        ReadGuard guard(StoreLock());
        if (User* user = FindUser(name)) {
            user->IncrementFailedLogins();
            user->SetLastFailedLoginTime(now);
        }
    }
    LoginLockout::RecordFailure(address, name, now);
}

void UserMgr::ClearFailures(const char* address, const char* name) {
    int newAddress = 0;
    {
        ReadGuard guard(StoreLock());
        if (User* user = FindUser(name)) {
            user->ResetFailedLogins();
            newAddress = user->NoteSignInAddress(address) && !user->IsTransient();
        }
    }
    LoginLockout::Clear(address, name);
    if (newAddress) SaveKnownAddresses(name);
}

void UserMgr::SaveKnownAddresses(const char* name) {
    std::lock_guard<std::mutex> writes(g_knownAddressWrites);
    int userId = 0;
    std::string addresses;
    {
        ReadGuard guard(StoreLock());
        User* user = FindUser(name);
        if (!user) return;
        qxString id;
        user->GetUserId(id);
        userId = atoi(id.GetText());
        user->GetKnownAddresses(addresses);
    }
    // A user not yet stored (no id) keeps them in memory until it is.
    if (userId > 0) ReplacePrefMasterRow(userId, kKnownAddressesKey, addresses.c_str());
}

void UserMgr::UpgradePassword(const Outcome& outcome, const char* password) {
    if (!outcome.needsUpgrade || !outcome.ownPassword) return;
    qxString hash;
    if (!HashPassword(password, hash)) return;
    if (strcasecmp(outcome.name.c_str(), "admin") == 0) {
        if (!g_ConfigMgr || !g_ConfigMgr->SaveIniFile(nullptr, hash.GetText())) return;
        ReadGuard guard(StoreLock());
        if (User* admin = FindUser("admin")) admin->SetPassword(nullptr);
        return;
    }
    ReadGuard guard(StoreLock());
    User* user = FindUser(outcome.name.c_str());
    if (!user) return;
    qxString old;
    user->GetPassword(old);
    user->SetPassword(hash.GetText());
    if (!SaveToDB(*user, -1)) user->SetPassword(old.GetText());
}

void UserMgr::AnswerRefused(const char* message) {
    m_status.SetAs("FAILURE");
    m_body.Clear();
    m_body.Add("[{ \"ErrorMsg\":\"");
    m_body.Add(message);
    m_body.Add("\", ");
    m_body.Add("\"AuthSuccess\": \"false\" }]");
}

void UserMgr::AnswerLocked(int remaining, const char* name) {
    qxString text;
    text.Sprintf("User Locked: Too many failed login attempts, please try after %d Seconds!", remaining);
    m_status.SetAs("FAILURE");
    m_body.Clear();
    m_body.Add("[{ \"ErrorMsg\":\"");
    m_body.Add(text);
    m_body.Add("\", ");
    m_body.Add("\"AuthSuccess\": \"false\" }]");
    qxLogError(kSource, __LINE__, -1, nullptr, "user %s locked due to too many failed login attempts", name);
}

int UserMgr::AnswerAccepted(Outcome& outcome) {
    // The rights as the pages read them; a role decides for a user that has one.
    struct Flag {
        const char* key;
        int value;
    };
    std::vector<Flag> flags;
    int hasRole = 0, roleId = 0;
    {
        ReadGuard guard(StoreLock());
        User* user = FindUser(outcome.name.c_str());
        if (!user) {
            AnswerRefused(kRefusedMessage);
            return 1;
        }
        hasRole = user->GetHasRole();
        roleId = user->GetRoleId();
        RoleMgr::StoreReader roles;
        Role* role = hasRole ? RoleMgr::FindRoleById(roleId) : nullptr;
        if (hasRole && !role) {
            AnswerRefused(kInternalErrorMessage);
            return 0;
        }
        const int adminRole = role ? role->IsAdminRole() : 0;
        auto permission = [&](int bit) { return role ? role->HasPermission(bit, adminRole) : user->HasPermissions(bit); };
        const Flag permissions[] = {
            {"HasServerEdit", role ? role->HasServerEdit(adminRole) : user->HasServerEdit()},
            {"HasKillQuery", role ? role->HasKillQuery(adminRole) : user->HasKillQuery()},
            {"HasFlushStatus", role ? role->HasFlushStatus(adminRole) : user->HasFlushStatus()},
            {"HasCloseAlert", role ? role->HasCloseAlert(adminRole) : user->HasCloseAlert()},
            {"HasShowLiterals", role ? role->HasShowLiterals(adminRole) : user->HasShowLiterals()},
        };
        const Flag tabs[] = {
            {"HasMointors", role ? role->HasMonitorsTab(adminRole) : user->HasMonitorsTab()},
            {"HasRealtime", role ? role->HasRealtimeTab(adminRole) : user->HasRealtimeTab()},
            {"HasQueryAnalyzer", role ? role->HasQueryAnalyzerTab(adminRole) : user->HasQueryAnalyzerTab()},
            {"HasReplication", role ? role->HasReplicationTab(adminRole) : user->HasReplicationTab()},
            {"HasProcesslist", role ? role->HasProcesslistTab(adminRole) : user->HasProcesslistTab()},
            {"HasCharts", role ? role->HasChartsTab(adminRole) : user->HasChartsTab()},
            {"HasServerConfig", role ? role->HasServerConfigTab(adminRole) : user->HasServerConfigTab()},
            {"HasServers", role ? role->HasServersTab(adminRole) : user->HasServersTab()},
            {"HasAuditLog", role ? role->HasAuditLogTab(adminRole) : user->HasAuditLogTab()},
        };
        const Flag isAdmin = {"IsAdmin", permission(UserMgr::kAllPermissions)};
        const Flag ldap = {"IsLdapAuth", user->IsLdapAuth()};
        const Flag onboarding[] = {
            {"AddServerOnboarding", outcome.viaGroup ? outcome.groupAddServerOnboarding : user->GetAddServerOnboarding()},
            {"MonitorGroupOnboarding",
             outcome.viaGroup ? outcome.groupMonitorGroupOnboarding : user->GetMonitorGroupOnboarding()},
        };
        const Flag roleFlags[] = {{"HasRole", hasRole}, {"AssignedRoleId", roleId}};

        flags.assign(std::begin(permissions), std::end(permissions));
        if (outcome.viaGroup) {
            flags.push_back(isAdmin);
            flags.insert(flags.end(), std::begin(tabs), std::end(tabs));
            flags.push_back(ldap);
            flags.insert(flags.end(), std::begin(onboarding), std::end(onboarding));
        } else if (outcome.ownPassword && role) {
            flags.insert(flags.end(), std::begin(tabs), std::end(tabs));
            flags.push_back(isAdmin);
            flags.insert(flags.end(), std::begin(onboarding), std::end(onboarding));
            flags.push_back(ldap);
        } else {
            flags.insert(flags.end(), std::begin(tabs), std::end(tabs));
            flags.push_back(isAdmin);
            flags.push_back(ldap);
            flags.insert(flags.end(), std::begin(onboarding), std::end(onboarding));
        }
        flags.insert(flags.end(), std::begin(roleFlags), std::end(roleFlags));
    }

    qxString id;
    if (!g_SessionMgr || !SessionMgr::NewSessionId(id)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ActionLogin: Unable to create a session");
        AnswerRefused(kInternalErrorMessage);
        return 0;
    }
    qxString key;
    key.Sprintf("SessionID=%s", id.GetText());
    g_SessionMgr->AddSession(key, Now(), 0, qxString(outcome.name.c_str()));
    m_cookie.Sprintf("SessionID=%s; Max-Age=%d;path=/;httponly; SameSite=Strict", id.GetText(), kCookieMaxAge);
    if (m_request && m_request->IsTls()) m_cookie.Add("; Secure");
    {
        ReadGuard guard(StoreLock());
        if (User* user = FindUser(outcome.name.c_str())) user->SetLoggedIn(1);
    }

    m_body.Clear();
    m_body.Add("[{ ");
    for (const Flag& flag : flags) m_body.AddSprintf("\"%s\":\"%d\", ", flag.key, flag.value);
    m_body.Add("\"AuthSuccess\": \"true\" }]");
    return 1;
}

int UserMgr::ActionLogin() {
    SetContentType(kTextPlain);
    // Every answer of the login is a JSON record, the refusals included.
    m_bodyKind.SetAs("JSON");
    qxString name, password;
    if (m_request) {
        name.SetAs(*m_request->GetParam("username"));
        password.SetAs(*m_request->GetParam("password"));
    }
    Outcome outcome;
    CheckCredentials(name.GetText(), password.GetText(), 1, outcome);
    switch (outcome.kind) {
    case Outcome::kLocked:
        AnswerLocked(outcome.remaining, outcome.name.c_str());
        if (outcome.addressLocked)
            qxLogError(kSource, __LINE__, -1, nullptr, "client %s locked due to too many failed login attempts",
                       outcome.address.c_str());
        return 1;
    case Outcome::kRefused:
        AnswerRefused(kRefusedMessage);
        return 1;
    case Outcome::kAccepted: break;
    }
    int result = AnswerAccepted(outcome);
    if (result) UpgradePassword(outcome, password.GetText());
    return result;
}

int UserMgr::AuthenticateUser(const char* userName, const char* password, int* isAdministrator,
                              qxString* acceptedName) {
    if (isAdministrator) *isAdministrator = 0;
    Outcome outcome;
    CheckCredentials(userName, password, 0, outcome);
    if (outcome.kind != Outcome::kAccepted) return 0;
    if (acceptedName) acceptedName->SetAs(outcome.name.c_str());
    if (isAdministrator) {
        ReadGuard guard(StoreLock());
        if (User* user = FindUser(outcome.name.c_str())) *isAdministrator = user->HasPermissions(kAllPermissions);
    }
    UpgradePassword(outcome, password);
    return 1;
}

int UserMgr::PasswordLockRemaining(const char* userName) {
    // The user's failures are kept per address within the address's count, and against the
    // user's ceiling across addresses (see CheckCredentials).
    qxString address;
    ClientAddress(address);
    const int64_t now = Now();
    if (int remaining = LoginLockout::RemainingLock(address.GetText(), now)) return remaining;
    int known = 0;
    {
        ReadGuard guard(StoreLock());
        if (User* user = FindUser(userName)) known = user->IsKnownAddress(address.GetText());
    }
    return LoginLockout::UserTurn(userName, known != 0, now);
}

void UserMgr::RecordPasswordCheck(const char* userName, int passed) {
    qxString address;
    ClientAddress(address);
    if (passed)
        ClearFailures(address.GetText(), userName);
    else
        CountFailure(address.GetText(), userName, 1, Now());
    // PasswordLockRemaining let this check through.
    LoginLockout::EndTurn(userName);
}
