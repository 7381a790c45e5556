// UserMgr: the user administration actions of the users page and the password change.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "counters/countermgr.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxsqlite.h"
#include "web/jsontext.h"
#include "web/readguard.h"
#include "web/role.h"
#include "web/rolemgr.h"
#include "web/sessionmgr.h"
#include "web/user.h"
#include "web/usermgr.h"

namespace {

// Creates, edits, deletes and lists web users and changes passwords, keeping the database rows,
// the in-memory store and the live sessions in step. CreateUser and ActionEditUser build a new
// User from the form through FillUserFromRequest, write its row and then put it into the store;
// DeleteUser follows the same order, database first. These three hold g_userWrites while they test
// and write, and take the store lock for short stretches inside it. The administrator is a special
// case: its alias lives in a pref_master row, and its password hash is saved through the
// configuration manager.
const char kSource[] = "usermgr";
// The alias is the value of the row with the administrator's id and the key "admin". All three
// statements address that row by the same two columns.
const char kAliasSql[] = "SELECT pref_value FROM  [pref_master] WHERE user_id = ? and pref_key = ?";
const char kAliasInsertSql[] = " INSERT INTO [pref_master](user_id,pref_key,pref_value)        VALUES( ?, ?, ?) ";
// The parameter order differs from the other two statements: the new value is bound first, then
// the id, then the key.
const char kAliasUpdateSql[] = "UPDATE [pref_master]        SET pref_value = ?        WHERE user_id = ? AND pref_key = ? ";

// Create and edit give this text both for a clash with a stored user and for a clash with the
// administrator's alias.
const char kNameTaken[] = "A user with the given name already exists!";

// User changes one at a time: the name tests and the writes of one change are not interleaved
// with another's.
std::mutex g_userWrites;

// A null value counts as off, and letter case does not matter.
bool IsOn(const qxString* value) { return value && value->EqualsNoCase("on"); }

// The error text stays here: callers look at the result alone and pick their own message for the
// page.
int Exec(qxSQLite& db, const char* sql) {
    qxString error;
    return db.Exec(sql, error);
}

// Appends "<label>":"<value>" pieces: key with the separator before it.
void AddFlag(qxString& out, const char* separator, const char* key, int value) {
    // The value's closing quote is left out on purpose, because the next separator starts with it.
    // With the separator `", ` and the value 1 this adds `", "IsAdmin":"1`, so whoever writes the
    // last pair must close it, as the `" }` of the callers does.
    out.AddSprintf("%s\"%s\":\"%d", separator, key, value);
}

void AddText(qxString& out, const char* separator, const char* key, const char* value) {
    // Leaves the value open just as AddFlag does. The key and the separator go in as they stand;
    // the value alone is escaped.
    out.AddSprintf("%s\"%s\":\"", separator, key);
    AddJsonEscaped(out, value);
}

// The administrator flag and the rights of user, as the users page reads them. closeSeparator
// goes before "HasCloseAlert" and "HasShowLiterals" (the answer of one user has no space there).
void AddUserRights(qxString& out, User& user, const char* closeSeparator) {
    // Ties a JSON key to the User method that answers it. The close field marks the keys that take
    // the caller's separator instead of the usual one.
    struct Right {
        const char* key;
        int (User::*has)();
        bool close;
    };
    // The table order is the key order of the reply. The keys, up to HasServers, are also written
    // one by one in GetUserPermissionsFromRole, so a key renamed here has to be renamed there too.
    static const Right kRights[] = {
        {"HasServerEdit", &User::HasServerEdit, false},
        {"HasKillQuery", &User::HasKillQuery, false},
        {"HasFlushStatus", &User::HasFlushStatus, false},
        {"HasCloseAlert", &User::HasCloseAlert, true},
        {"HasShowLiterals", &User::HasShowLiterals, true},
        {"HasMointors", &User::HasMonitorsTab, false},
        {"HasRealtime", &User::HasRealtimeTab, false},
        {"HasQueryAnalyzer", &User::HasQueryAnalyzerTab, false},
        {"HasReplication", &User::HasReplicationTab, false},
        {"HasProcesslist", &User::HasProcesslistTab, false},
        {"HasCharts", &User::HasChartsTab, false},
        {"HasServerConfig", &User::HasServerConfigTab, false},
        {"HasServers", &User::HasServersTab, false},
        {"HasAuditLog", &User::HasAuditLogTab, false},
    };
    // The flag comes from a test of the full permission mask, not from the user's name, so a user
    // other than "admin" can have it too.
    AddFlag(out, "\", ", "IsAdmin", user.HasPermissions(UserMgr::kAllPermissions));
    for (const Right& right : kRights) AddFlag(out, right.close ? closeSeparator : "\", ", right.key, (user.*right.has)());
}

// After a password change the user's other sessions end; the one that made the change stays.
void EndOtherSessions(const qxString& userName, const qxString* keepKey) {
    // Without a session manager this does nothing, and the password change still counts as done.
    if (g_SessionMgr) g_SessionMgr->RemoveUserSessions(userName.GetText(), keepKey);
}

std::string InitialPasswordFile() {
    // The configured directory wins. PathMgr supplies the directory when there is no configuration
    // manager or when it leaves the path empty.
    qxString dir;
    if (g_ConfigMgr) g_ConfigMgr->GetConfigDir(dir);
    if (dir.GetLength() == 0) PathMgr::GetConfigDir(dir);
    return std::string(dir.GetText()) + "/initial-admin-password";
}

}  // namespace

// ---------- the password rule ----------

const char UserMgr::kPasswordRule[] =
    "Password should contain a number, a special character and be without spaces with minimum length of 5 characters.";

// Needs five bytes or more, with at least one ASCII letter, one digit and one other character.
// "abc1!" passes, "ab1!" is too short, "abcd1" has no special character and "1234!" has no letter.
int UserMgr::IsPasswordValid(const char* password) {
    if (!password || strlen(password) <= 4) return 0;
    bool letter = false, digit = false, special = false;
    for (const char* p = password; *p; ++p) {
        const char c = *p;
        // One space anywhere refuses the password at once. A tab is not caught here: it falls
        // through to the special characters, as do the bytes of non-ASCII letters.
        if (c == ' ') return 0;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            letter = true;
        else if (c >= '0' && c <= '9')
            digit = true;
        else
            special = true;
    }
    return letter && digit && special ? 1 : 0;
}

// ---------- replies ----------

void UserMgr::ReplyResult() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    // The body is emptied first so that the reply is a single JSON document even if something was
    // added to it before.
    m_body.Clear();
    m_body.Add("[{\"ResponseCode\":\"0\"}]");
}

// Sets the reply but does not end the action, so callers return 0 right after it. The message is
// copied between the quotes as it stands and must therefore need no JSON escaping.
void UserMgr::ReplyFailure(const char* message) {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    m_status.SetAs("FAILURE");
    m_body.Clear();
    m_body.Add("[{\"ResponseCode\":\"-1\", \"ResponseMsg\":\"");
    m_body.Add(message);
    m_body.Add("\"}]");
}

// ---------- the form ----------

int UserMgr::FillUserFromRequest(User& user, qxString* oldName, qxString& problem) {
    // When the return is 0, problem holds the text for the page, except when there is no request:
    // then it stays empty.
    problem.Clear();
    if (!m_request) return 0;
    auto param = [this](const char* name) { return m_request->GetParam(name); };
    // The type is compared exactly, including letter case. It decides together with
    // isldapauthrequired whether a local password is handled at all.
    const qxString* type = param("authtype");
    const bool groupAuth = type->Compare("ldapgroupauth") == 0;
    const bool ldapAuth = type->Compare("ldapauth") == 0;
    user.m_authType.SetAs(*type);
    if (groupAuth) {
        user.m_ldapGroup.SetAs(*param("ldapgroupname"));
        user.m_ldapFilter.SetAs(*param("ldapsearchfilter"));
        // The filter is unescaped in the user's own copy, so the request parameter keeps the text
        // as it was sent.
        user.m_ldapFilter.UnescapeURL();
    }
    user.SetName(param("username")->GetText());
    qxString old;
    old.SetAs(*param("_old_username"));
    if (oldName) oldName->SetAs(old);

    const bool ldapRequired = param("isldapauthrequired")->EqualsNoCase("yes");
    // Stays empty for the LDAP ways of logging in. Otherwise it becomes the hash of a new password
    // or the stored hash of the edited user.
    qxString digest;
    if (ldapRequired) user.SetLdapAuth();
    if (!ldapRequired && !groupAuth && !ldapAuth) {
        // The field says "not changed", so "off" is the value that announces a new password.
        if (param("_is_notchanged")->EqualsNoCase("off")) {
            // A new password; an empty one is refused below.
            const qxString* password = param("password");
            // An empty password skips this test and the hashing, so that the check at the end can
            // answer with its own message instead of the password rule.
            if (password->GetLength() && !IsPasswordValid(password->GetText())) {
                problem.SetAs(kPasswordRule);
                return 0;
            }
            if (password->GetLength() && !HashPassword(password->GetText(), digest)) {
                problem.SetAs("Internal Error!");
                return 0;
            }
        } else {
            // Unchanged: the stored form of the user being edited, whatever the page sent.
            ReadGuard guard(StoreLock());
            // The digest is copied out while the guard holds the record in place. Since this
            // method takes the store lock itself, CreateUser and ActionEditUser call it with their
            // own guards already released. An unknown old name leaves the digest empty.
            if (User* stored = FindUser(old.GetText())) stored->GetPassword(digest);
        }
    }
    user.AddAllowedTags(param("allowed_tags")->GetText());
    user.AddDisallowedTags(param("disallowed_tags")->GetText());
    user.SetDashboardsList(param("customDashboardName")->GetText());
    // Pairs a form field with the User method to run for it. Both tables below use it, but with
    // opposite tests.
    struct Change {
        const char* field;
        void (User::*apply)();
    };
    // Rights are added: the method runs when the field is "on", and any other value leaves the
    // right as the new User had it.
    static const Change kGrants[] = {
        {"isadmin", &User::GrantAdmin},           {"server_edit", &User::GrantServerEdit},
        {"kill_query", &User::GrantKillQuery},    {"flush_status", &User::GrantFlushStatus},
        {"close_alert", &User::GrantCloseAlert},  {"show_literals", &User::GrantShowLiterals},
    };
    for (const Change& c : kGrants)
        if (IsOn(param(c.field))) (user.*c.apply)();
    // Tabs work the other way round: the method takes a tab away when the field is "off". A field
    // with another value, or an empty one, leaves the tab in place.
    static const Change kTabs[] = {
        {"tab_monitors", &User::RemoveMonitorsTab},         {"tab_realtime", &User::RemoveRealtimeTab},
        {"tab_queryanalyzer", &User::RemoveQueryAnalyzerTab}, {"tab_processlist", &User::RemoveProcesslistTab},
        {"tab_serverconfig", &User::RemoveServerConfigTab}, {"tab_charts", &User::RemoveChartsTab},
        {"tab_replication", &User::RemoveReplicationTab},   {"tab_auditlog", &User::RemoveAuditLogTab},
    };
    for (const Change& c : kTabs)
        if (param(c.field)->EqualsNoCase("off")) (user.*c.apply)();
    if (IsOn(param("assignRole"))) {
        user.SetHasRole();
        // atoi gives 0 for text that does not start with a number, and whether a role with this id
        // exists is not tested here. The checks look the role up when they need it.
        user.SetRoleId(atoi(param("roleId")->GetText()));
    }
    if (IsOn(param("externalRole"))) {
        user.SetHasExternalRole();
        user.SetExternalRoleMap(param("qorvalRoleList")->GetText(), param("externalRoleList")->GetText());
    }
    user.m_externalRoleAttribute.SetAs(*param("externalroleattrib"));
    user.SetPassword(digest.GetText());
    // An empty digest at this point means an empty new password, or an unchanged one whose old
    // name was not found. Required LDAP login has no local password and is let through.
    if (type->Compare("qorvalauth") == 0 && !ldapRequired && digest.GetLength() == 0) {
        problem.SetAs("Password cannot be empty!");
        return 0;
    }
    return 1;
}

// ---------- create, edit, delete ----------

int UserMgr::CreateUser() {
    const qxString* name = m_request->GetParam("username");
    if (name->GetLength() == 0) {
        ReplyFailure("Username cannot be empty!");
        return 0;
    }
    // Taken before the store lock and kept until the return, so that a name found free stays free
    // until it is inserted. std::mutex is not recursive: nothing called from here may lock it
    // again.
    std::lock_guard<std::mutex> writes(g_userWrites);
    {
        ReadGuard guard(StoreLock());
        if (FindUser(name->GetText())) {
            ReplyFailure(kNameTaken);
            return 0;
        }
    }
    qxString alias;
    // The alias works as a second name of the administrator, so a new user may not take it: with
    // the alias "root", a request for "Root" is refused. An alias of "admin" needs no test, as the
    // store lookup above covers that name.
    if (GetAliasOfAdmin(alias) && !alias.EqualsNoCase("admin") && alias.EqualsNoCase(name->GetText())) {
        ReplyFailure(kNameTaken);
        return 0;
    }
    // Owns the record until the store takes it, so each early return below frees it.
    std::unique_ptr<User> user(new User());
    qxString problem;
    if (!FillUserFromRequest(*user, nullptr, problem)) {
        ReplyFailure(problem.GetText());
        return 0;
    }
    user->SetSelecterPopupShown(1);
    user->SetOnboardingPopupShown(1);
    // The rows first; the store once they are committed.
    if (!CreateInDB(*user, 1)) {
        ReplyFailure("Internal Error!");
        return 0;
    }
    {
        WriteGuard guard(StoreLock());
        // The dictionary receives a new key string and the record that release() gives up. With no
        // store the release is not reached, and the record is freed at the return.
        if (qxDictionary* store = Store()) store->Insert(new qxString(name->GetText()), user.release());
    }
    ReplyResult();
    return 1;
}

// Takes one of two paths after the lookup. For the administrator just the alias row is changed, in
// a transaction of its own; for others a complete new record is built from the form and replaces
// the old one.
int UserMgr::ActionEditUser() {
    const qxString* newName = m_request->GetParam("username");
    qxString oldName;
    // Identifies the record to edit, while username carries the name it should have afterwards.
    oldName.SetAs(*m_request->GetParam("_old_username"));
    if (newName->GetLength() == 0) {
        ReplyFailure("Username cannot be empty!");
        return 0;
    }
    std::lock_guard<std::mutex> writes(g_userWrites);

    // The user being edited, and whether the new name belongs to somebody else.
    bool found = false, isAdmin = false, taken = false;
    // Copies of what is needed from the old record, because the pointer must not be used after the
    // guard is released.
    qxString storedOld, id, oldDigest;
    int selecterType = 2, selecterPopup = 0, onboardingPopup = 0;
    std::string knownAddresses;
    {
        ReadGuard guard(StoreLock());
        User* old = FindUser(oldName.GetText());
        if (old) {
            found = true;
            old->GetName(storedOld);
            isAdmin = strcasecmp(storedOld.GetText(), "admin") == 0;
            old->GetUserId(id);
            old->GetPassword(oldDigest);
            selecterType = old->GetSelecterType();
            selecterPopup = old->GetSelecterPopupShown();
            onboardingPopup = old->GetOnboardingPopupShown();
            old->GetKnownAddresses(knownAddresses);
        }
        User* other = FindUser(newName->GetText());
        // Finding the very record being edited is no clash, so saving a user under an unchanged
        // name works. If the old name is unknown, old is null and a user with the new name counts
        // as somebody else.
        taken = other && other != old;
    }
    if (found && isAdmin) {
        // Only the administrator's other name (its alias) can change.
        if (taken && !newName->EqualsNoCase("admin")) {
            ReplyFailure(kNameTaken);
            return 0;
        }
        qxSQLite* db = Db();
        if (!db) {
            ReplyFailure("Only name of 'admin' user can be changed!");
            return 0;
        }
        const int adminId = atoi(id.GetText());
        WriteGuard guard(m_dbLock.get());
        // IMMEDIATE makes SQLite take the write lock at the start, so no other connection can
        // write between reading the alias and updating it.
        if (!Exec(*db, "BEGIN IMMEDIATE TRANSACTION")) {
            ReplyFailure("Unable to fetch user details!");
            return 0;
        }
        // Undoes the transaction, sets the failure reply and returns 0, so an error path can end
        // in one return. Statements are finalized before it is called.
        auto rollback = [&](const char* message) {
            Exec(*db, "ROLLBACK");
            ReplyFailure(message);
            return 0;
        };
        qxString current;
        bool haveRow = false;
        {
            sqlite3_stmt* stmt = nullptr;
            if (!db->Prepare(&stmt, kAliasSql)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "ActionEditUser: Unable to prepare SQLite statement -- %s",
                           db->GetErrorText());
                return rollback("Only name of 'admin' user can be changed!");
            }
            db->BindInt(&stmt, 1, adminId);
            db->BindText(&stmt, 2, "admin");
            // A false result is a failure of the query itself. A query that runs but finds no row
            // passes this test and leaves haveRow false.
            if (!db->Step(&stmt, 1)) {
                db->Finalize(&stmt);
                qxLogError(kSource, __LINE__, -1, nullptr, "ActionEditUser: Unable to fetch user details");
                return rollback("Unable to fetch user details!");
            }
            if (db->GetLastResult() == SQLITE_ROW) {
                haveRow = true;
                // Column text belongs to the statement in SQLite, so it is taken over before
                // Finalize. A NULL value is read as "admin", the name that applies when no alias
                // is set.
                const char* value = db->GetText(&stmt, 0);
                current.SetAs(value ? value : "admin");
            }
            db->Finalize(&stmt);
        }
        // The update below changes an existing row and would touch nothing without one. The first
        // rename therefore adds the row with the default "admin" and then goes on as usual.
        if (!haveRow) {
            sqlite3_stmt* stmt = nullptr;
            if (!db->Prepare(&stmt, kAliasInsertSql)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "ActionEditUser: Unable to prepare SQLite statement -- %s",
                           db->GetErrorText());
                return rollback("Unable to change username pease try again!");
            }
            db->BindInt(&stmt, 1, adminId);
            db->BindText(&stmt, 2, "admin");
            db->BindText(&stmt, 3, "admin");
            int ok = db->Step(&stmt, 1);
            db->Finalize(&stmt);
            if (!ok) {
                qxLogError(kSource, __LINE__, -1, nullptr, "ActionEditUser: Unable to save user details");
                return rollback("Unable to change username pease try again!");
            }
            current.SetAs("admin");
        }
        // The comparison is exact, so changing "root" to "Root" is a real change. The rollback
        // also removes the default row if it was added just above.
        if (current.Compare(newName->GetText()) == 0) return rollback("Please enter differnt username!");
        sqlite3_stmt* stmt = nullptr;
        if (!db->Prepare(&stmt, kAliasUpdateSql)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "ActionEditUser: Unable to prepare SQLite statement -- %s",
                       db->GetErrorText());
            return rollback("Unable to change username pease try again!");
        }
        db->BindText(&stmt, 1, *newName);
        db->BindInt(&stmt, 2, adminId);
        db->BindText(&stmt, 3, "admin");
        int ok = db->Step(&stmt, 1);
        db->Finalize(&stmt);
        if (!ok) {
            qxLogError(kSource, __LINE__, -1, nullptr, "ActionEditUser: Unable to update user details");
            return rollback("Unable to update user details!");
        }
        // The reply reports success after the commit has gone through; until then an error can
        // still undo both the insert and the update.
        if (!Exec(*db, "COMMIT")) return rollback("Unable to update user details!");
        ReplyResult();
        return 1;
    }

    qxString alias;
    // A rename to the administrator's alias is refused just like a rename to another user's name.
    // An alias of "admin" is left to the store lookup.
    if (taken || (GetAliasOfAdmin(alias) && !alias.EqualsNoCase("admin") && alias.EqualsNoCase(newName->GetText()))) {
        ReplyFailure(kNameTaken);
        return 0;
    }
    std::unique_ptr<User> user(new User());
    qxString problem;
    if (!FillUserFromRequest(*user, nullptr, problem)) {
        ReplyFailure(problem.GetText());
        return 0;
    }
    // A new password (a fresh hash) or another way of logging in.
    qxString newDigest;
    user->GetPassword(newDigest);
    // An unchanged password comes back from the form step as the stored digest, so the two are
    // equal. A switch from a local password to LDAP leaves the new digest empty, which also counts
    // as a change.
    const bool passwordChanged = found && newDigest.Compare(oldDigest.GetText()) != 0;
    if (found) {
        // These values do not come from the form. Without copying them the new record would lose
        // its id and the state kept for the user.
        user->SetUserId(id.GetText());
        user->SetSelecterType(selecterType);
        user->SetSelecterPopupShown(selecterPopup);
        user->SetOnboardingPopupShown(onboardingPopup);
        // Its row in pref_master stays with the id.
        user->SetKnownAddresses(knownAddresses.c_str());
    }
    // The row first (the row of the old name; a missing row is added); memory after it.
    if (!ReplaceInDB(found ? storedOld : oldName, *user)) {
        ReplyFailure("Error editing user!");
        return 0;
    }
    {
        WriteGuard guard(StoreLock());
        if (qxDictionary* store = Store()) {
            // Remove has to come before Insert: when the name is unchanged, the other order could
            // take out the record just added.
            if (found) store->Remove(storedOld.GetText());
            store->Insert(new qxString(newName->GetText()), user.release());
        }
    }
    // Sessions of a name that no longer exists end; a later user of that name must not
    // inherit them.
    if (found && !storedOld.EqualsNoCase(newName->GetText()) && g_SessionMgr) g_SessionMgr->RemoveUserSessions(storedOld);
    // A new password ends the user's sessions, but for the one that set it.
    else if (passwordChanged)
        EndOtherSessions(storedOld, &m_sessionKey);
    ReplyResult();
    return 1;
}

int UserMgr::DeleteUser() {
    const qxString* name = m_request->GetParam("username");
    std::lock_guard<std::mutex> writes(g_userWrites);
    // Name and id are copied under the read lock, since the steps below run after it is released.
    qxString stored, id;
    {
        ReadGuard guard(StoreLock());
        User* user = FindUser(name->GetText());
        if (!user) {
            ReplyFailure("A user with that name could not be found!");
            return 0;
        }
        user->GetName(stored);
        user->GetUserId(id);
    }
    // The stored name is tested rather than the one in the request, and without regard to case, so
    // no spelling of "admin" gets past it.
    if (strcasecmp(stored.GetText(), "admin") == 0) {
        ReplyFailure("Cannot delete the 'admin' user!");
        return 0;
    }
    // Rows, pref rows, external roles and tokens in one transaction; memory and sessions after.
    if (!DeleteUserRows(stored, id)) {
        ReplyFailure("Unable to delete user!");
        return 0;
    }
    {
        WriteGuard guard(StoreLock());
        // Runs after the rows are gone: if the database step fails, the user stays in the store
        // and the two still agree.
        if (qxDictionary* store = Store()) store->Remove(stored.GetText());
    }
    if (g_SessionMgr) g_SessionMgr->RemoveUserSessions(stored);
    ReplyResult();
    return 1;
}

// ---------- reads ----------

int UserMgr::CheckForName() {
    SetContentType(kTextPlain);
    const qxString* name = m_request->GetParam("username");
    bool known = false;
    {
        ReadGuard guard(StoreLock());
        known = FindUser(name->GetText()) != nullptr;
    }
    qxString alias;
    // GetAliasOfAdmin takes the store lock itself, which is why the guard above ends with its
    // block. The query is skipped when the store already has the name.
    if (!known && GetAliasOfAdmin(alias)) known = alias.EqualsNoCase(name->GetText());
    m_body.Add(known ? "1" : "0");
    return 1;
}

int UserMgr::GetAllUserDetails() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    m_body.Add("[");
    // Held to the end of the method, because the iterator and the records it visits belong to the
    // store.
    ReadGuard guard(StoreLock());
    qxDictionary* store = Store();
    bool first = true;
    if (store) {
        qxDictionaryIterator it(*store);
        for (qxDictionaryEntry* e = it.First(); e; e = it.Next()) {
            User* user = static_cast<User*>(e->value);
            // Transient users are left out before the comma logic runs, so a skipped one leaves no
            // stray separator.
            if (user->IsTransient()) continue;
            UserRow row;
            user->GetRow(row);
            if (!first) m_body.Add(", ");
            first = false;
            AddText(m_body, "{", "Username", row.name.c_str());
            AddFlag(m_body, "\", ", "IsLdapAuth", user->IsLdapAuth());
            // The value is a fixed empty text: the key is there for the page, but the stored hash
            // is not sent.
            AddText(m_body, "\", ", "Password", "");
            AddText(m_body, "\", ", "AllowedTags", row.allowedTags.c_str());
            AddText(m_body, "\", ", "DisallowedTags", row.disallowedTags.c_str());
            AddUserRights(m_body, *user, "\", ");
            AddText(m_body, "\", ", "AuthType", row.authType.c_str());
            AddText(m_body, "\", ", "LdapGroupName", row.ldapGroup.c_str());
            AddText(m_body, "\", ", "LdapSearchFilter", row.ldapFilter.c_str());
            m_body.Add("\" }");
        }
    }
    m_body.Add("]");
    return 1;
}

int UserMgr::GetUserDetails() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    ReadGuard guard(StoreLock());
    User* user = FindUser(m_request->GetParam("username")->GetText());
    // An unknown name is answered with an empty array and still counts as a success.
    if (!user) {
        m_body.Add("[]");
        return 1;
    }
    UserRow row;
    user->GetRow(row);
    qxString map;
    user->GetExternalRoleMap(map);
    AddText(m_body, "[{", "Username", row.name.c_str());
    AddText(m_body, "\", ", "Password", "");
    AddFlag(m_body, "\", ", "IsLdapAuth", user->IsLdapAuth());
    AddText(m_body, "\", ", "AllowedTags", row.allowedTags.c_str());
    AddText(m_body, "\", ", "DisallowedTags", row.disallowedTags.c_str());
    AddFlag(m_body, "\", ", "IsAssignRole", row.hasRole);
    AddFlag(m_body, "\", ", "AssignedRoleId", row.roleId);
    // This separator has no space after the comma, unlike the one in GetAllUserDetails; it goes
    // before HasCloseAlert and HasShowLiterals.
    AddUserRights(m_body, *user, "\",");
    AddFlag(m_body, "\", ", "IsExternalRole", row.hasExternalRole);
    AddText(m_body, "\", ", "ExternalRoleMap", map.GetText());
    AddText(m_body, "\", ", "ExternalRoleAttrib", row.externalRoleAttribute.c_str());
    AddText(m_body, "\", ", "AuthType", row.authType.c_str());
    AddText(m_body, "\", ", "LdapGroupName", row.ldapGroup.c_str());
    AddText(m_body, "\", ", "LdapSearchFilter", row.ldapFilter.c_str());
    m_body.Add("\" }]");
    return 1;
}

int UserMgr::ActionGetAliasOfAdmin() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    qxString alias;
    GetAliasOfAdmin(alias);
    m_body.Add("[{\"Alias\":\"");
    // The result of GetAliasOfAdmin is not needed: whether the lookup fails or no alias is set, an
    // empty text stands for the default name.
    if (alias.GetLength())
        AddJsonEscaped(m_body, alias);
    else
        m_body.Add("admin");
    m_body.Add("\"}]");
    return 1;
}

int UserMgr::GetUserPermissionsFromRole() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    m_body.Add("[");
    ReadGuard guard(StoreLock());
    User* user = FindUser(m_request->GetParam("username")->GetText());
    Role* role = nullptr;
    // Keeps the roles readable for as long as role is used below. The order is the user store
    // first and the roles second, as in the other methods that need both.
    RoleMgr::StoreReader roles;
    if (user && user->GetHasRole()) role = RoleMgr::FindRoleById(user->GetRoleId());
    // An unknown user, a user without a role and a role id that no longer exists all get this
    // reply. Its text closes the bracket opened above.
    if (!role) {
        m_status.SetAs("FAILURE");
        m_body.Add("{ \"Msg\":\"Role Not found\"}]");
        return 0;
    }
    // Asked once and handed to each query below, which takes it as an argument.
    const int a = role->IsAdminRole();
    AddFlag(m_body, "{", "IsAdmin", role->HasPermission(kAllPermissions, a));
    AddFlag(m_body, "\", ", "IsAssignRole", user->GetHasRole());
    AddFlag(m_body, "\", ", "AssignedRoleId", user->GetRoleId());
    AddFlag(m_body, "\", ", "HasServerEdit", role->HasServerEdit(a));
    AddFlag(m_body, "\", ", "HasKillQuery", role->HasKillQuery(a));
    AddFlag(m_body, "\", ", "HasFlushStatus", role->HasFlushStatus(a));
    AddFlag(m_body, "\",", "HasCloseAlert", role->HasCloseAlert(a));
    AddFlag(m_body, "\",", "HasShowLiterals", role->HasShowLiterals(a));
    AddFlag(m_body, "\", ", "HasMointors", role->HasMonitorsTab(a));
    AddFlag(m_body, "\", ", "HasRealtime", role->HasRealtimeTab(a));
    AddFlag(m_body, "\", ", "HasQueryAnalyzer", role->HasQueryAnalyzerTab(a));
    AddFlag(m_body, "\", ", "HasReplication", role->HasReplicationTab(a));
    AddFlag(m_body, "\", ", "HasProcesslist", role->HasProcesslistTab(a));
    AddFlag(m_body, "\", ", "HasCharts", role->HasChartsTab(a));
    AddFlag(m_body, "\", ", "HasServerConfig", role->HasServerConfigTab(a));
    AddFlag(m_body, "\", ", "HasServers", role->HasServersTab(a));
    m_body.Add("\" }]");
    return 1;
}

int UserMgr::GetDashboardsForUser() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    qxString list;
    if (CounterMgr* counters = CounterMgr::GetInstance()) counters->GetDashboardList(list, 1);
    const std::vector<std::string> pieces = DashboardPieces(list.GetText());
    qxString name;
    name.SetAs(*m_request->GetParam("username"));
    // Two flags are needed to tell a user without a role, who is answered from their own list,
    // from one whose role cannot be found, which is an error.
    bool hasRole = false, roleFound = false;
    qxString roleName;
    {
        ReadGuard guard(StoreLock());
        User* user = FindUser(name.GetText());
        if (user && user->GetHasRole()) {
            hasRole = true;
            RoleMgr::StoreReader roles;
            if (Role* role = RoleMgr::FindRoleById(user->GetRoleId())) {
                roleFound = true;
                role->GetName(roleName);
            }
        }
    }
    if (hasRole && !roleFound) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ValidateAction: unable to get role details");
        m_status.SetAs("FAILURE");
        m_body.Add("[]");
        return 0;
    }
    m_body.Add("[");
    if (hasRole) {
        // With a role, its dashboards are the answer and the user's own list is not consulted.
        RoleMgr::AppendDashboards(roleName.GetText(), m_body);
    } else {
        std::vector<std::string> names = pieces;
        // Not a dashboard of the list but an extra entry, so that the right to create one is
        // reported in the same form.
        names.emplace_back("createnewdashboard");
        bool first = true;
        for (const std::string& dashboard : names) {
            if (!first) m_body.Add(",");
            first = false;
            m_body.Add("{\"name\":\"");
            AddJsonEscaped(m_body, dashboard.c_str());
            m_body.Add("\",\"enabled\":\"");
            // This call takes the store lock itself, so the guard above must be released before
            // the loop starts.
            m_body.Add(IsDashboardEnabledForUser(name.GetText(), dashboard.c_str()));
            m_body.Add("\"}");
        }
    }
    m_status.SetAs("SUCCESS");
    m_body.Add("]");
    return 1;
}

// ---------- the password change ----------

int UserMgr::ChangePassword(const qxString* sessionKey, const char* current, const char* fresh, qxString* message,
                            const char* userName) {
    // Sets the message if the caller wants one and returns 0, so that a refusal is a single
    // return.
    auto say = [message](const char* text) {
        if (message) message->SetAs(text);
        return 0;
    };
    qxString name;
    // A given user name takes precedence over the session. With neither a name nor a usable
    // session the method returns 0 and leaves message alone.
    if (userName && *userName)
        name.SetAs(userName);
    else if (!sessionKey || !g_SessionMgr || !g_SessionMgr->GetUserName(*sessionKey, name))
        return 0;
    qxString stored, type, storedName;
    int transient = 0;
    {
        ReadGuard guard(StoreLock());
        User* user = FindUser(name.GetText());
        if (!user) return 0;
        user->GetName(storedName);
        user->GetPassword(stored);
        user->GetAuthType(type);
        transient = user->IsTransient();
    }
    // These passwords are not kept here, so there is nothing to change.
    if (transient || type.Compare("ldapgroupauth") == 0 || type.Compare("ldapauth") == 0)
        return say("The LDAP password cannot be changed!");
    const char kIncorrect[] = "The existing password you entered is incorrect. Please retype your current password!";
    // An empty current password guesses nothing and counts nowhere.
    if (!current || !*current) return say(kIncorrect);
    // Asked before the password is tested: while the lock lasts, an attempt is neither checked nor
    // recorded, and even the right password gets this message.
    if (int remaining = PasswordLockRemaining(storedName.GetText())) {
        if (message)
            message->Sprintf("User Locked: Too many failed login attempts, please try after %d Seconds!", remaining);
        return 0;
    }
    const int passed = User::CheckPassword(storedName.GetText(), stored.GetText(), current, nullptr) == 1;
    // Right and wrong answers are both recorded, under the stored name, so that different
    // spellings of the name count together.
    RecordPasswordCheck(storedName.GetText(), passed);
    if (!passed) return say(kIncorrect);

    const bool isAdmin = strcasecmp(storedName.GetText(), "admin") == 0;
    // The new password is looked at after the current one has been proved, so somebody without the
    // current password learns nothing from these messages.
    if (!fresh || !*fresh) return say(isAdmin ? "Unable to reset password!" : "Password cannot be empty!");
    if (!IsPasswordValid(fresh)) return say(kPasswordRule);
    qxString hash;
    if (!HashPassword(fresh, hash)) return say("Unable to reset password!");

    if (isAdmin) {
        // The administrator's hash goes into the configuration, not into a user row. If saving
        // fails, the initial password file and the other sessions are left as they were.
        if (!g_ConfigMgr || !g_ConfigMgr->SaveIniFile(nullptr, hash.GetText())) return say("Unable to reset password!");
        // The initial password written at the first start no longer applies.
        unlink(InitialPasswordFile().c_str());
        {
            ReadGuard guard(StoreLock());
            if (User* admin = FindUser("admin")) admin->SetPassword(nullptr);
        }
        EndOtherSessions(storedName, sessionKey);
        return 1;
    }
    {
        ReadGuard guard(StoreLock());
        // Looked up again because the guard was released while the passwords were checked and
        // hashed, and the user may have been deleted meanwhile.
        User* user = FindUser(storedName.GetText());
        if (!user) return say("Unable to reset password!");
        qxString old;
        user->GetPassword(old);
        user->SetPassword(hash.GetText());
        // The save works on the record, so the new hash is set before it. If it fails, the old
        // hash is put back and memory matches the row again.
        if (!SaveToDB(*user, -1)) {
            user->SetPassword(old.GetText());
            return say("Unable to reset password!");
        }
    }
    EndOtherSessions(storedName, sessionKey);
    return 1;
}
