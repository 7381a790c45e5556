// RoleMgr: the role web object's actions.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "counters/countermgr.h"
#include "src/qxdictionary.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/jsontext.h"
#include "web/readguard.h"
#include "web/rolemgr.h"
#include "web/usermgr.h"

namespace {

// Answers the role requests of the web interface, mostly as JSON text appended to the reply body.
// DispatchAction finds the action by name, checks the session's rights and then calls it through a
// member pointer, so the actions themselves do no permission check. Actions that read hold the
// store lock while they use a role. Those that change one run one at a time under g_roleWrites:
// they test names in the store, write the database and update the store last, so a failed write
// leaves the store as it was. Helpers build the result replies and turn request fields into a
// fresh Role.
const char kSource[] = "rolemgr";
const char kUsersSql[] = "SELECT \tusername  \tFROM user_details where roleid = ?";
// The grouping gives a user name once even if several mapping rows carry it.
const char kMappedUsersSql[] = "SELECT \tusername \tFROM externalrole_map where roleid = ? group by username";

// Role changes one at a time: the name tests and the writes of one change are not interleaved
// with another's.
std::mutex g_roleWrites;

struct ActionRow {
    const char* name;
    void (RoleMgr::*run)();
};

// A missing field or any other text is neither "on" nor "off", so it leaves the role's default in
// force.
bool IsOn(const qxString* value) { return value && value->EqualsNoCase("on"); }
bool IsOff(const qxString* value) { return value && value->EqualsNoCase("off"); }

// The pieces of the dashboard list of the counter manager, repaired.
std::vector<std::string> DashboardNames() {
    qxString list;
    // Without a counter manager the list stays empty, and so does the text that is split below.
    if (CounterMgr* counters = CounterMgr::GetInstance()) counters->GetDashboardList(list, 1);
    return DashboardPieces(list.GetText());
}

}  // namespace

// ---------- helpers ----------

void RoleMgr::Reply(int code) {
    m_body.AddSprintf("[{\"ResponseCode\":\"%d\"}]", code);
}

void RoleMgr::Fail(const char* message) {
    m_status.SetAs("FAILURE");
    // Drops whatever an action had already appended, so the failure is the whole body.
    m_body.Clear();
    m_body.Add("[{\"ResponseCode\":\"-1\", \"ResponseMsg\":\"");
    // The message goes in without escaping, so it must be text that can stand inside a JSON string
    // as it is. The callers pass fixed texts.
    m_body.Add(message);
    m_body.Add("\"}]");
}

void RoleMgr::FillRoleFromRequest(Role& role, qxString* oldName) {
    if (!m_request) return;
    // Expects a fresh role: the tag setters append, the grants below can only set bits and the
    // revokes only clear them. On a role already in use, old rights and tags would remain.
    role.SetName(m_request->GetParam("rolename")->GetText());
    role.SetAllowedTags(m_request->GetParam("allowed_tags")->GetText());
    role.SetDisallowedTags(m_request->GetParam("disallowed_tags")->GetText());
    struct Grant {
        const char* field;
        void (Role::*grant)();
    };
    static const Grant kGrants[] = {
        {"isadmin", &Role::GrantAllPermissions},   {"server_edit", &Role::GrantServerEdit},
        {"kill_query", &Role::GrantKillQuery},     {"flush_status", &Role::GrantFlushStatus},
        {"close_alert", &Role::GrantCloseAlert},   {"show_literals", &Role::GrantShowLiterals},
    };
    // Permissions start at 0 and must be asked for. With "server_edit" and "kill_query" on, the
    // result is 1 | 2 = 3.
    for (const Grant& g : kGrants)
        if (IsOn(m_request->GetParam(g.field))) (role.*g.grant)();
    static const Grant kRevokes[] = {
        {"tab_monitors", &Role::RevokeMonitorsTab},         {"tab_realtime", &Role::RevokeRealtimeTab},
        {"tab_queryanalyzer", &Role::RevokeQueryAnalyzerTab}, {"tab_processlist", &Role::RevokeProcesslistTab},
        {"tab_serverconfig", &Role::RevokeServerConfigTab}, {"tab_charts", &Role::RevokeChartsTab},
        {"tab_replication", &Role::RevokeReplicationTab},   {"tab_auditlog", &Role::RevokeAuditLogTab},
    };
    // Pages work the other way round: a new role has all nine, and an explicit "off" takes one
    // away. With "tab_charts" off, 511 becomes 495; a request that leaves the field out keeps the
    // page.
    for (const Grant& r : kRevokes)
        if (IsOff(m_request->GetParam(r.field))) (role.*r.grant)();
    if (oldName) oldName->SetAs(*m_request->GetParam("old_rolename"));
    role.SetDashboards(m_request->GetParam("customDashboardName")->GetText());
}

const char* RoleMgr::IsDashboardEnabled(const char* roleName, const char* dashboard) {
    if (!roleName || !*roleName) return "false";
    if (Role::IsAdminName(roleName)) return "true";
    qxString dashboards;
    int charts = 0;
    {
        // The role may be used only inside this block, so the two facts needed are taken out and
        // the text search runs without the store lock.
        StoreReader reader;
        Role* role = FindRoleByName(roleName);
        if (!role) return "false";
        role->GetDashboards(dashboards);
        charts = role->HasChartsTab(0);
    }
    // A role without a dashboard list follows its right to the charts page for all dashboards.
    if (dashboards.GetLength() == 0) return charts ? "true" : "false";
    const char* text = dashboards.GetText();
    const char* at = StrStrNoCase(text, dashboard ? dashboard : "");
    if (!at && dashboard && !*dashboard) at = text;  // an empty name is found at the start
    if (!at) return "false";
    // The first ":" after the name leads to the setting, and a "t" right behind it means enabled.
    // In the text "cpu:true,disk:false", the name "disk" leads to ":f" and gives "false", while
    // "cpu" gives "true". A name that is not in the text was already answered "false" above.
    const char* colon = strchr(at + strlen(dashboard ? dashboard : ""), ':');
    return colon && colon[1] == 't' ? "true" : "false";
}

void RoleMgr::AppendDashboards(const char* roleName, qxString& out) {
    std::vector<std::string> names = DashboardNames();
    // Not a dashboard of the counter manager but a right handled like one. Added last, it also
    // makes sure that the reply holds at least one object.
    names.emplace_back("createnewdashboard");
    bool first = true;
    for (const std::string& name : names) {
        if (!first) out.Add(",");
        first = false;
        out.Add("{\"name\":\"");
        AddJsonEscaped(out, name.c_str());
        out.Add("\",\"enabled\":\"");
        // Takes the store lock for each name, so callers must not already hold a StoreReader
        // around this loop.
        out.Add(IsDashboardEnabled(roleName, name.c_str()));
        out.Add("\"}");
    }
}

// ---------- dispatch ----------

int RoleMgr::DispatchAction(const char* action) {
    static const ActionRow kActions[] = {
        {"GetAllRoleNames", &RoleMgr::GetAllRoleNames},
        {"GetRoleDetails", &RoleMgr::GetRoleDetails},
        {"CreateRole", &RoleMgr::CreateRole},
        {"EditRole", &RoleMgr::EditRole},
        {"DeleteRole", &RoleMgr::DeleteRole},
        {"CheckForName", &RoleMgr::CheckForName},
        {"CheckIfRoleAssigned", &RoleMgr::CheckIfRoleAssigned},
        {"GetDashboardsForRole", &RoleMgr::GetDashboardsForRole},
    };
    const ActionRow* row = nullptr;
    for (const ActionRow& r : kActions)
        if (action && strcmp(r.name, action) == 0) row = &r;
    // An unknown action leaves before the content type or body is touched.
    if (!row) return 1;

    SetContentType(kTextPlain);
    // CheckForName answers a bare "1" or "0", so its body is not marked as JSON.
    if (row->run != &RoleMgr::CheckForName) m_bodyKind.SetAs("JSON");
    // Every role action needs all permissions, except reading the caller's own role.
    int allowed = 0;
    {
        UserMgr checker(m_request, m_passThrough);
        allowed = checker.ValidateAction(m_sessionKey, UserMgr::kAllPermissions);
        // A user without all permissions may still read the role the session belongs to, through
        // these two actions alone. The names are compared without regard to case, as the store
        // search does, so "OPS" is accepted for a session whose role is "ops".
        if (!allowed && (row->run == &RoleMgr::GetRoleDetails || row->run == &RoleMgr::GetDashboardsForRole)) {
            qxString own;
            allowed = checker.GetSessionRoleName(m_sessionKey, own) &&
                      own.EqualsNoCase(m_request->GetParam("rolename")->GetText());
        }
    }
    if (!allowed) {
        // Set again because CheckForName skipped it above, while the refusal is JSON for that
        // action too.
        m_bodyKind.SetAs("JSON");
        Fail("Permission denied!");
        return 1;
    }
    (this->*row->run)();
    return 1;
}

// ---------- actions ----------

void RoleMgr::GetAllRoleNames() {
    m_body.Add("[");
    StoreReader reader;
    // The brackets are added outside this test, so the reply is "[]" when there is no store.
    if (qxDictionary* store = Store()) {
        bool first = true;
        qxDictionaryIterator it(*store);
        for (qxDictionaryEntry* e = it.First(); e; e = it.Next()) {
            Role* role = static_cast<Role*>(e->value);
            qxString name;
            role->GetName(name);
            if (!first) m_body.Add(", ");
            first = false;
            m_body.Add("{\"Rolename\":\"");
            AddJsonEscaped(m_body, name);
            m_body.AddSprintf("\", \"RoleId\":\"%d\" }", role->GetId());
        }
    }
    m_body.Add("]");
}

void RoleMgr::GetRoleDetails() {
    const qxString* wanted = m_request->GetParam("rolename");
    // Held to the end of the method, because the role is read right up to the last line.
    StoreReader reader;
    Role* role = FindRoleByName(wanted->GetText());
    if (!role) {
        m_body.Add("[]");
        return;
    }
    qxString allowed, disallowed;
    role->GetAllowedTags(allowed);
    role->GetDisallowedTags(disallowed);
    // The flag comes from the requested name. For "admin" in any letter case it makes all the
    // rights below read 1, whatever bits the role holds.
    const int a = Role::IsAdminName(wanted->GetText());
    m_body.Add("[{\"Rolename\":\"");
    AddJsonEscaped(m_body, *wanted);
    m_body.Add("\", \"AllowedTags\":\"");
    AddJsonEscaped(m_body, allowed);
    m_body.Add("\", \"DisallowedTags\":\"");
    AddJsonEscaped(m_body, disallowed);
    // The arguments must follow the order of the keys, which is not that of the page bits:
    // replication comes before the process list, and the charts after it.
    m_body.AddSprintf(
        "\", \"IsAdmin\":\"%d\", \"HasServerEdit\":\"%d\", \"HasKillQuery\":\"%d\", \"HasFlushStatus\":\"%d\","
        "\"HasCloseAlert\":\"%d\",\"HasShowLiterals\":\"%d\", \"HasMointors\":\"%d\", \"HasRealtime\":\"%d\", "
        "\"HasQueryAnalyzer\":\"%d\", \"HasReplication\":\"%d\", \"HasProcesslist\":\"%d\", \"HasCharts\":\"%d\", "
        "\"HasServerConfig\":\"%d\", \"HasAuditLog\":\"%d\", \"HasServers\":\"%d\" }]",
        role->HasPermission(Role::kAllPermissions, a), role->HasServerEdit(a), role->HasKillQuery(a),
        role->HasFlushStatus(a), role->HasCloseAlert(a), role->HasShowLiterals(a), role->HasMonitorsTab(a),
        role->HasRealtimeTab(a), role->HasQueryAnalyzerTab(a), role->HasReplicationTab(a), role->HasProcesslistTab(a),
        role->HasChartsTab(a), role->HasServerConfigTab(a), role->HasAuditLogTab(a), role->HasServersTab(a));
}

void RoleMgr::CreateRole() {
    std::unique_ptr<Role> role(new Role());
    FillRoleFromRequest(*role, nullptr);
    qxString name;
    role->GetName(name);
    // Held until the method returns, so no other create or edit can take the name between the test
    // and the insertion. It is taken before the store lock, and the other changes keep the same
    // order.
    std::lock_guard<std::mutex> writes(g_roleWrites);
    {
        // The reader's block must end before SwapInStore, which asks for the same lock for
        // writing.
        StoreReader reader;
        if (FindRoleByName(name.GetText())) return Fail("A role with the given name already exists!");
    }
    int id = 0;
    // The database assigns the id, so it is read back by name after the insert. If either step
    // fails, the role is freed here and the store stays unchanged.
    if (!SaveToDB(*role) || !ReadRoleId(name.GetText(), &id)) return Fail("Internal Error!");
    role->m_id = id;
    // The administrator bit reads back as every permission.
    if (role->m_permissions & Role::kAllPermissions) role->m_permissions = 63;
    // Ownership passes to the store, so role is empty afterwards; the reply uses the local id.
    SwapInStore(nullptr, role.release());
    Reply(id);
}

void RoleMgr::EditRole() {
    std::unique_ptr<Role> role(new Role());
    qxString oldName, newName;
    FillRoleFromRequest(*role, &oldName);
    role->GetName(newName);
    std::lock_guard<std::mutex> writes(g_roleWrites);
    qxString storedOld;
    bool found = false;
    {
        StoreReader reader;
        Role* old = FindRoleByName(oldName.GetText());
        // An old name missing from the store is not an error: the edit goes on with the name as
        // sent and may end in an insert.
        if (old) {
            found = true;
            // The stored spelling is kept because the store search ignores case while the row is
            // matched exactly. A request for "OPS" finds the role "ops", and the update must then
            // look for "ops".
            old->GetName(storedOld);
            if (Role::IsAdminName(storedOld.GetText())) return Fail("Cannot edit the 'admin' role!");
        }
        Role* other = FindRoleByName(newName.GetText());
        // A hit on the role being edited is fine. Changing "ops" to "Ops" finds that same role and
        // goes on, while the name of a different role is refused.
        if (other && other != old) return Fail("A role with the given name already exists!");
    }
    // The row first (by the stored name; it keeps its id), the store after it.
    int changed = 0;
    const char* rowName = found ? storedOld.GetText() : oldName.GetText();
    if (!ReplaceInDB(rowName, *role, &changed)) return Fail("Internal Error!");
    // No row had the old name, so the role is inserted as a new one.
    if (changed == 0 && !SaveToDB(*role)) return Fail("Internal Error!");
    int id = 0;
    if (!ReadRoleId(newName.GetText(), &id)) return Fail("Internal Error!");
    role->m_id = id;
    if (role->m_permissions & Role::kAllPermissions) role->m_permissions = 63;
    // Removes the entry under its stored old name and adds the edited role in one step. The old
    // Role object is gone after this, which is why its name was taken out earlier.
    SwapInStore(found ? storedOld.GetText() : nullptr, role.release());
    Reply(id);
}

void RoleMgr::DeleteRole() {
    const qxString* wanted = m_request->GetParam("rolename");
    std::lock_guard<std::mutex> writes(g_roleWrites);
    qxString stored;
    {
        StoreReader reader;
        Role* role = FindRoleByName(wanted->GetText());
        if (!role) return Fail("A role with that name could not be found!");
        // The name is needed after the reader lock is gone, when the role pointer may no longer be
        // used.
        role->GetName(stored);
    }
    if (Role::IsAdminName(stored.GetText())) return Fail("Cannot delete the 'admin' role!");
    // The row goes first. If that fails, the role stays in the store and memory still matches the
    // table.
    if (!DeleteFromDB(stored.GetText())) return Fail("Unable to delete role!");
    {
        WriteGuard guard(Lock());
        if (qxDictionary* store = Store()) store->Remove(stored.GetText());
    }
    // A deleted role has no id to report, so the code is 0.
    Reply(0);
}

void RoleMgr::CheckForName() {
    StoreReader reader;
    // The search ignores case, so "1" also comes back for a name that differs from a stored one in
    // letter case alone.
    m_body.Add(FindRoleByName(m_request->GetParam("rolename")->GetText()) ? "1" : "0");
}

void RoleMgr::AppendHolders(const char* sql, const char* prepareFailure, int roleId, int& count) {
    qxSQLite* db = Db();
    // Names are gathered first, so the statement is finalized and the database lock released
    // before the reply is built.
    std::vector<std::string> names;
    if (db) {
        ReadGuard guard(m_dbLock.get());
        sqlite3_stmt* stmt = nullptr;
        if (!db->Prepare(&stmt, sql)) {
            // A failed prepare is logged and adds no names, so the caller's array remains well
            // formed.
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", prepareFailure);
        } else {
            db->BindInt(&stmt, 1, roleId);
            while (db->Step(&stmt, 1) && db->GetLastResult() == SQLITE_ROW) {
                const char* name = db->GetText(&stmt, "username");
                names.emplace_back(name ? name : "");
            }
            db->Finalize(&stmt);
        }
    }
    for (const std::string& name : names) {
        // The count runs on across the two calls. If the first query gave two users, the first
        // name of the second still gets its comma; if it gave none, no comma leads the list.
        if (count++) m_body.Add(", ");
        m_body.Add("{\"Username\":\"");
        AddJsonEscaped(m_body, name.c_str());
        m_body.Add("\" }");
    }
}

void RoleMgr::CheckIfRoleAssigned() {
    int roleId = 0;
    bool found = false;
    {
        StoreReader reader;
        if (Role* role = FindRoleByName(m_request->GetParam("rolename")->GetText())) {
            found = true;
            // The id is taken out so that the two queries below run without holding the store
            // lock.
            roleId = role->GetId();
        }
    }
    m_body.Add("[");
    // An unknown role gives "[]", the same answer as a role without holders.
    if (found) {
        int count = 0;
        AppendHolders(kUsersSql, "CheckIfRoleAssignedInUserTable:Prepare failed", roleId, count);
        AppendHolders(kMappedUsersSql, "CheckIfRoleAssignedInRoleMapTable:Prepare failed", roleId, count);
    }
    m_body.Add("]");
}

void RoleMgr::GetDashboardsForRole() {
    m_status.SetAs("SUCCESS");
    m_body.Add("[");
    // No StoreReader is held here, because AppendDashboards takes the lock for each dashboard.
    AppendDashboards(m_request->GetParam("rolename")->GetText(), m_body);
    m_body.Add("]");
}
