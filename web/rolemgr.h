// RoleMgr: the role web object and the keeper of the role store: the process-wide map of every
// role (web/role.h) by name, loaded from role_details of "preferences.config" by the first
// RoleMgr that initialises, and freed at shut-down.
//
// Built here: the store (creation on first use with the "admin" role, load, save, insertion,
// look-up by id, release) and the web object of the route-table row "RoleMgr" with its actions
// (web/rolemgractions.cpp): list, show, create, edit and delete roles, test a name, list the
// users holding a role and the dashboards a role may see. Every action needs the
// all-permissions right of the caller's session, except showing the caller's own role and its
// dashboards.
//
// Role changes reach role_details first; the store changes only after the database did.
//
// Each RoleMgr opens its own connection to "preferences.config", and only when it needs one:
// the first RoleMgr of the process (to load the store) or an action that writes or reads the
// table. Looking roles up never opens the file.
//
// Locks: the store lock ("RoleMgrThdGuard") guards the map; a role's own lock its fields; the
// store lock comes first. A role found in the store stays valid while the caller holds the
// store lock (RoleMgr::StoreReader).
#pragma once

#include <memory>

#include "web/objectbase.h"
#include "web/role.h"

class qxDictionary;
class qxRWLock;
class qxSQLite;

class RoleMgr final : public ObjectBase {
public:
    RoleMgr(qxHttpRequest* request, int passThrough);
    ~RoleMgr();

    // Creates and loads the role store when it does not exist yet (adding and saving the
    // "admin" role when the table has none). Nothing when it exists.
    void Init();

    // Holds the store lock for reading for one scope; roles found meanwhile stay valid.
    class StoreReader {
    public:
        StoreReader();
        ~StoreReader();
        StoreReader(const StoreReader&) = delete;
        StoreReader& operator=(const StoreReader&) = delete;
    };
    // The first role in name order whose id is id, or null (also when there is no store).
    // The caller holds a StoreReader.
    static Role* FindRoleById(int id);
    // The role of that name (any letter case), or null. The caller holds a StoreReader.
    static Role* FindRoleByName(const char* name);
    // Number of roles in the store (0 without a store).
    static int GetRoleCount();

    // Every row of role_details into the store; the caller holds the store lock for writing.
    // 1, or 0 when the query cannot be prepared.
    int LoadFromDB();
    // Writes the role's row (INSERT OR REPLACE by name). 1 or 0.
    int SaveToDB(Role& role);
    // Reads the role's id back from role_details and puts the role into the store, which owns
    // it from then on (a role of the same name is replaced). Without a row the role is freed.
    // 1 (also without a row), or 0 on a database failure (the role is freed).
    int InsertIntoRoleList(Role* role);

    // Shut-down: frees the store with every role. Later calls do nothing.
    static void FreeRoleStore();

    // --- the web object ---

    // Runs the action of exactly that name after its permission check; any other name does
    // nothing. Always 1.
    int DispatchAction(const char* action);
    // Fills a fresh role from the request's role fields; oldName (when given) receives
    // "old_rolename".
    void FillRoleFromRequest(Role& role, qxString* oldName);
    // "true" or "false": whether the role may see the dashboard (its dashboards text decides,
    // or its charts page when the text is empty; "admin" sees everything).
    static const char* IsDashboardEnabled(const char* roleName, const char* dashboard);
    // Appends the dashboard objects of the role ({"name":...,"enabled":...} for every dashboard
    // and then "createnewdashboard", separated by ","), without the brackets.
    static void AppendDashboards(const char* roleName, qxString& out);
    // Rewrites the row named oldName (exactly) with the role's values. 1 or 0; *changed
    // receives the number of rows changed.
    int ReplaceInDB(const char* oldName, Role& role, int* changed = nullptr);
    // Deletes the row of that exact name. 1 or 0.
    int DeleteFromDB(const char* name);

private:
    // The object's connection, opened on first use; null when it cannot be opened.
    qxSQLite* Db();
    // The store and its lock (web/rolemgr.cpp).
    static qxDictionary* Store();
    static qxRWLock& Lock();
    // The id of the row of that exact name: 1 with *id, 0 when there is none or on a failure.
    int ReadRoleId(const char* name, int* id);
    // Puts the role into the store under its name (replacing one of the same name) after
    // taking out the entry of removeName (null: none). Takes ownership of role.
    static void SwapInStore(const char* removeName, Role* role);

    // The actions.
    void GetAllRoleNames();
    void GetRoleDetails();
    void CreateRole();
    void EditRole();
    void DeleteRole();
    void CheckForName();
    void CheckIfRoleAssigned();
    void GetDashboardsForRole();
    // The result reply: [{"ResponseCode":"<code>"}], or the failure with message.
    void Reply(int code);
    void Fail(const char* message);
    // Appends {"Username":"<name>" } objects of one query with the role id bound.
    void AppendHolders(const char* sql, const char* prepareFailure, int roleId, int& count);

    std::unique_ptr<qxRWLock> m_dbLock;  // "RoleMgrSliteGuard"
    std::unique_ptr<qxSQLite> m_db;
    int m_dbFailed = 0;
};
