// UserMgr: the user store in "preferences.config" (user_details, pref_master, externalrole_map).
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxdictionary.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/readguard.h"
#include "web/taglist.h"
#include "web/user.h"
#include "web/usermgr.h"

namespace {

// Moves users between memory and the SQLite tables. Loading walks the user rows, builds one User
// from each, and adds its preferences, page lists and external roles through further statements.
// Saving goes the other way: GetRow copies a User into a UserRow, BindUserValues binds it, and
// helpers write the rows between a BEGIN IMMEDIATE and Finish. The methods share the connection
// from Db() and hold m_dbLock while they use it, while the helpers take no lock and rely on their
// caller. RebuildDB differs in that it opens a connection of its own.
const char kSource[] = "usermgr";

// LoadFromDB reads these columns by name, so renaming one here means changing the matching GetText
// or GetInt there.
const char kLoadSql[] =
    "SELECT     a.user_id,\ta.username, \ta.password, \ta.selected_servers, \ta.allowed_tags, \ta.disallowed_tags, "
    "\ta.permissions, \ta.isadmin, \ta.ldap_authentication,     a.authtype,     a.ldapgroup,     a.ldapsearchfilter,  "
    "   a.tabs,     a.has_role,     a.roleid,     a.has_externalrole,     a.externalroleattrib,     a.dashboards_list "
    "\tFROM user_details a";
// Finds a preference by user id, while the two joins below start from the user name.
const char kPrefValueSql[] = "SELECT pref_value FROM  [pref_master] WHERE user_id = ? and pref_key = ?";
// The whole stored list; the load keeps at most the page's server count of names.
const char kPageListSql[] =
    "SELECT \tb.pref_value AS pref_value \tFROM user_details a INNER JOIN pref_master b     WHERE a.user_id = "
    "b.user_id AND a.username= ? AND b.pref_key = ?";
const char kOnboardingSql[] =
    "SELECT \tb.pref_value \tFROM user_details a INNER JOIN pref_master b     WHERE a.user_id = b.user_id AND "
    "a.username= ? AND b.pref_key = ?";
// Role rows are keyed by user name, not id, so a rename has to move them; ReplaceInDB does this.
const char kRoleMapSql[] = "SELECT \ta.roleid, \ta.externalrole \tFROM externalrole_map a where username = ?";
// On an empty table MAX gives NULL and so does NULL + 1; NextUserId turns that into "1".
const char kNextIdSql[] = "SELECT MAX(rowid) + 1 AS rowid FROM [user_details]";
// The order of the columns is the order of the numbers in BindUserValues: user_id is 17 and
// dashboards_list is 18. A new column must be added in both places and in kUpdateSql.
const char kUpsertSql[] =
    "INSERT OR REPLACE INTO user_details (\tusername, \tpassword, \tldap_authentication, \tselected_servers, "
    "\tallowed_tags, \tdisallowed_tags, \tpermissions, \tisadmin,         authtype,         ldapgroup,         "
    "ldapsearchfilter,         tabs,         has_role,         roleid,         has_externalrole,         "
    "externalroleattrib,         user_id,         dashboards_list) \tVALUES \t( ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
    ",?,?,?,?,?, ?, ?, ?)";
// Parameters 1 to 18 have the same order as in kUpsertSql, so BindUserValues serves both.
// Parameter 19 is the name the row has now, which differs from parameter 1 on a rename.
const char kUpdateSql[] =
    "UPDATE [user_details] SET \tusername = ?, \tpassword = ?, \tldap_authentication = ?, \tselected_servers = ?, "
    "\tallowed_tags = ?, \tdisallowed_tags = ?, \tpermissions = ?, \tisadmin = ?,     authtype = ?,     ldapgroup = "
    "?,     ldapsearchfilter = ?,         tabs = ?,         has_role = ?,         roleid = ?,         "
    "has_externalrole = ?,         externalroleattrib = ?,         user_id = ?,         dashboards_list = ? \tWHERE "
    "username = ?";
const char kPageRowSql[] = "SELECT * FROM [pref_master]        WHERE user_id = ? AND pref_key = ? ";
// The value comes first here but last in kPageInsertSql, which is why WritePageRow binds the two
// separately.
const char kPageUpdateSql[] = "UPDATE [pref_master]        SET pref_value = ?        WHERE user_id = ? AND pref_key = ? ";
const char kPageInsertSql[] = " INSERT INTO [pref_master](user_id,pref_key,pref_value)        VALUES( ?, ?, ?) ";
const char kDeleteUserSql[] = "DELETE FROM [user_details] WHERE username=?";
const char kDeletePrefsSql[] = "DELETE FROM [pref_master] WHERE user_id=?";
const char kDeleteRoleMapSql[] = "DELETE FROM externalrole_map WHERE username=?";
const char kInsertRoleMapSql[] =
    "INSERT OR REPLACE INTO externalrole_map (\tusername,         roleid,         externalrole ) \tVALUES \t( ?, "
    "?, ?)";
const char kDeletePrefKeySql[] = "DELETE FROM [pref_master]        WHERE user_id = ? AND pref_key = ? ";
const char kInsertPrefSql[] = "INSERT INTO [pref_master] (user_id, pref_key,pref_value )        VALUES (?,?,?)";

// The index is the page type, shared with the server counts in LoadFromDB and with
// UserRow::pageLists. The common page has no key here, as its list lives in
// user_details.selected_servers.
const char* const kPageKeys[5] = {"overview_selected", "dashboard_selected", "monitors_selected", "threads_selected",
                                  "compareconfig_selected"};

// A prepared statement finalized at the end of its scope.
class Statement {
public:
    explicit Statement(qxSQLite& db) : m_db(db) {}
    // Runs on early returns too, also when Prepare was not called or failed and the handle may
    // still be null.
    ~Statement() { m_db.Finalize(&m_stmt); }
    // A copy would hold the same handle and finalize it a second time.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Nonzero means success, as with the other calls on the connection.
    int Prepare(const char* sql) { return m_db.Prepare(&m_stmt, sql); }
    // Lets callers write &stmt where the connection wants a sqlite3_stmt**. The usual way to take
    // the address of a Statement itself is therefore gone.
    sqlite3_stmt** operator&() { return &m_stmt; }

private:
    // A reference, so the connection must outlive the statement; in RebuildDB db is declared first
    // for that reason.
    qxSQLite& m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// Drops the error text and passes on just the result; nonzero is success.
int Exec(qxSQLite& db, const char* sql) {
    qxString error;
    return db.Exec(sql, error);
}

// The caller passes its own __LINE__, so the log points at the failed prepare and not at this
// helper.
void LogPrepare(qxSQLite& db, int line, const char* operation) {
    qxLogError(kSource, line, -1, nullptr, "%s: Unable to prepare SQLite statement -- %s", operation, db.GetErrorText());
}

// Ignores case, unlike the comparison of types in SavedPassword.
bool IsGroupAuth(const std::string& authType) { return strcasecmp(authType.c_str(), "ldapgroupauth") == 0; }

// The 18 values of the user_details upsert and update, as 3.108 binds them. nullGroup leaves
// the LDAP group and filter NULL for other types (the shut-down rewrite).
void BindUserValues(qxSQLite& db, sqlite3_stmt** stmt, const UserRow& row, const std::string& password,
                    const std::string& id, int nullGroup) {
    db.BindText(stmt, 1, row.name.c_str());
    db.BindText(stmt, 2, password.c_str());
    db.BindInt(stmt, 3, row.ldapAuth ? 1 : 0);
    // The common page's list goes into the user row itself; the five other lists are rows of
    // pref_master.
    db.BindText(stmt, 4, row.pageLists[User::kCommonPage].c_str());
    db.BindText(stmt, 5, row.allowedTags.c_str());
    db.BindText(stmt, 6, row.disallowedTags.c_str());
    db.BindInt(stmt, 7, row.permissions & User::kPermissionBits);
    // The admin bit gets a column of its own besides the masked permissions. On load, a 1 here
    // sets the permissions to 63 whatever the permissions column holds.
    db.BindInt(stmt, 8, (row.permissions & User::kAdminBit) ? 1 : 0);
    db.BindText(stmt, 9, row.authType.c_str());
    // SQLite treats a parameter that was not bound as NULL, so skipping both branches is what
    // stores NULL in 10 and 11. This relies on a freshly prepared statement with no older
    // bindings.
    if (IsGroupAuth(row.authType)) {
        db.BindText(stmt, 10, row.ldapGroup.c_str());
        db.BindText(stmt, 11, row.ldapFilter.c_str());
    } else if (!nullGroup) {
        db.BindText(stmt, 10, "");
        db.BindText(stmt, 11, "");
    }
    db.BindInt(stmt, 12, row.tabs & User::kAllTabs);
    db.BindInt(stmt, 13, row.hasRole);
    db.BindInt(stmt, 14, row.roleId);
    db.BindInt(stmt, 15, row.hasExternalRole);
    db.BindText(stmt, 16, row.externalRoleAttribute.c_str());
    // Taken from id and not from row.userId, because UpsertRow or RebuildDB may have just assigned
    // it while the row still holds the empty one.
    db.BindText(stmt, 17, id.c_str());
    db.BindText(stmt, 18, row.dashboards.c_str());
}

// The id a new user gets; empty on a failure (logged with operation).
std::string NextUserId(qxSQLite& db, const char* operation) {
    Statement stmt(db);
    if (!stmt.Prepare(kNextIdSql)) {
        LogPrepare(db, __LINE__, operation);
        return std::string();
    }
    if (!db.Step(&stmt, 1)) return std::string();
    const char* id = db.GetText(&stmt, "rowid");
    // With a highest rowid of 41 the query gives "42"; with no rows the text is null or empty and
    // the first user gets "1". The string is copied before stmt is finalized.
    return id && *id ? id : "1";
}

// Writes the page's pref_master row (update when there is one, else insert). 1, 0 on a failed
// step, -1 on a failed prepare.
int WritePageRow(qxSQLite& db, const std::string& id, const char* key, const std::string& list,
                 const char* operation, const char* stepFailure) {
    int exists = 0;
    {
        // The inner scope finalizes the lookup before the write starts.
        Statement find(db);
        if (!find.Prepare(kPageRowSql)) {
            LogPrepare(db, __LINE__, operation);
            return -1;
        }
        db.BindText(&find, 1, id.c_str());
        db.BindText(&find, 2, key);
        // Step also succeeds when a statement ends without a row, as the writes below show, so
        // just SQLITE_ROW proves that the row exists.
        exists = db.Step(&find, 1) && db.GetLastResult() == SQLITE_ROW;
    }
    Statement write(db);
    if (!write.Prepare(exists ? kPageUpdateSql : kPageInsertSql)) {
        LogPrepare(db, __LINE__, operation);
        return -1;
    }
    if (exists) {
        db.BindText(&write, 1, list.c_str());
        db.BindText(&write, 2, id.c_str());
        db.BindText(&write, 3, key);
    } else {
        db.BindText(&write, 1, id.c_str());
        db.BindText(&write, 2, key);
        db.BindText(&write, 3, list.c_str());
    }
    if (db.Step(&write, 1)) return 1;
    qxLogError(kSource, __LINE__, -1, nullptr, "%s", stepFailure);
    return 0;
}

// Gives a user without an id the next one (a failure logged for operation) and upserts its row
// with password. 1; 0 when the step failed (stepFailure logged); -1 when the row cannot be written.
int UpsertRow(qxSQLite& db, const UserRow& row, const std::string& password, std::string& id, const char* operation,
              const char* stepFailure) {
    if (id.empty()) {
        id = NextUserId(db, operation);
        if (id.empty()) return -1;
    }
    Statement upsert(db);
    if (!upsert.Prepare(kUpsertSql)) {
        LogPrepare(db, __LINE__, operation);
        return -1;
    }
    BindUserValues(db, &upsert, row, password, id, 0);
    if (db.Step(&upsert, 1)) return 1;
    qxLogError(kSource, __LINE__, -1, nullptr, "%s", stepFailure);
    return 0;
}

// The password a saved row keeps: the digest of the types that store one, never the admin's.
std::string SavedPassword(const UserRow& row) {
    // The type must match exactly, while "Admin" and "ADMIN" count as the admin. A user of type
    // "ldapgroupauth" is saved with an empty password.
    const bool keepsDigest =
        (row.authType == "qorvalauth" || row.authType == "ldapauth") && strcasecmp(row.name.c_str(), "admin") != 0;
    return keepsDigest ? row.password : std::string();
}

// Deletes the user's external role rows. 1, or 0 on a failure (logged).
int DeleteRoleMapRows(qxSQLite& db, const char* userName) {
    Statement del(db);
    if (!del.Prepare(kDeleteRoleMapSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteFromRoleMapTable: Prepare Failed");
        return 0;
    }
    db.BindText(&del, 1, userName);
    if (!db.Step(&del, 1)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteFromRoleMapTable: Unable to delete user from rolemap");
        return 0;
    }
    return 1;
}

// Adds the external roles stored for name to user through the prepared map statement.
void ReadRoleMapRows(qxSQLite& db, Statement& map, const char* name, User& user) {
    db.BindText(&map, 1, name);
    // A failed step ends the loop just as the last row does, so the caller can't tell the two
    // apart.
    while (db.Step(&map, 1) && db.GetLastResult() == SQLITE_ROW) {
        qxString roleId;
        roleId.Sprintf("%d", db.GetInt(&map, "roleid"));
        user.AddExternalRole(roleId.GetText(), db.GetText(&map, "externalrole"));
    }
}

// Deletes the user's external role rows and inserts the pairs; the caller runs the transaction.
// 1, 0 when the insert cannot be prepared or a step fails.
int ReplaceRoleMapRows(qxSQLite& db, const char* userName, const UserRow& row) {
    if (!DeleteRoleMapRows(db, userName)) return 0;
    Statement insert(db);
    if (!insert.Prepare(kInsertRoleMapSql)) {
        LogPrepare(db, __LINE__, "SaveExternalRoleMapToDB");
        return 0;
    }
    for (const auto& pair : row.externalRoles) {
        std::string id = TrimText(pair.first), role = TrimText(pair.second);
        // A pair with an empty side is skipped without failing the save; so ("3", "") writes
        // nothing and the next pair is still handled.
        if (id.empty() || role.empty()) continue;
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
        // must come before the binds.
        db.Reset(&insert);
        db.ClearBindings(&insert);
        db.BindText(&insert, 1, row.name.c_str());
        // Text that does not start with a number becomes role id 0.
        db.BindInt(&insert, 2, atoi(id.c_str()));
        db.BindText(&insert, 3, role.c_str());
        if (!db.Step(&insert, 1)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "SaveExternalRoleMapToDB: Unable to save user details");
            return 0;
        }
    }
    return 1;
}

// Opens a write transaction; 1, or 0 with failure logged (at the caller's line) when it cannot.
int Begin(qxSQLite& db, int line, const char* failure) {
    if (Exec(db, "BEGIN IMMEDIATE TRANSACTION")) return 1;
    qxLogError(kSource, line, -1, nullptr, "%s", failure);
    return 0;
}

// Commits, or rolls back when ok is 0; 1 when the commit succeeded.
int Finish(qxSQLite& db, int ok) {
    if (ok && Exec(db, "COMMIT")) return 1;
    Exec(db, "ROLLBACK");
    return 0;
}

}  // namespace

// ---------- load ----------

int UserMgr::LoadFromDB() {
    qxDictionary* store = Store();
    qxSQLite* db = Db();
    if (!store || !db) return 0;
    // Declared before the statements, so they are finalized first, while the lock is still held.
    ReadGuard dbGuard(m_dbLock.get());
    // Prepared once and reused for all users. The rows cursor stays open while the other three run
    // on the same connection.
    Statement rows(*db), prefs(*db), pages(*db), onboarding(*db);
    if (!rows.Prepare(kLoadSql)) {
        LogPrepare(*db, __LINE__, "LoadFromDB");
        return 0;
    }
    if (!prefs.Prepare(kPrefValueSql) || !pages.Prepare(kPageListSql)) {
        LogPrepare(*db, __LINE__, "LoadFromDB");
        return 0;
    }
    if (!onboarding.Prepare(kOnboardingSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadFromDB:Prepare failed");
        return 0;
    }
    int counts[5];
    // Ten names for each page when there is no configuration manager.
    for (int i = 0; i < 5; ++i) counts[i] = g_ConfigMgr ? g_ConfigMgr->GetSelectedServerCount(i) : 10;

    while (db->Step(&rows, 1) && db->GetLastResult() == SQLITE_ROW) {
        const char* nameText = db->GetText(&rows, "username");
        std::string name = nameText ? nameText : "";
        // The name alone picks the class, in whatever case; the isadmin column affects just the
        // permissions further down.
        User* user = strcasecmp(name.c_str(), "admin") == 0 ? new AdminUser() : new User();
        user->SetName(name.c_str());
        const char* idText = db->GetText(&rows, "user_id");
        user->SetUserId(idText ? idText : "");
        user->SetPassword(db->GetText(&rows, "password"));
        user->AddAllowedTags(db->GetText(&rows, "allowed_tags"));
        user->AddDisallowedTags(db->GetText(&rows, "disallowed_tags"));
        user->SetRoleId(db->GetInt(&rows, "roleid"));
        user->m_permissions = db->GetInt(&rows, "permissions");
        user->m_tabs = db->GetInt(&rows, "tabs");
        user->m_hasRole = db->GetInt(&rows, "has_role");
        user->m_hasExternalRole = db->GetInt(&rows, "has_externalrole");
        const char* attribute = db->GetText(&rows, "externalroleattrib");
        user->m_externalRoleAttribute.SetAs(attribute ? attribute : "");
        user->m_ldapAuth = db->GetInt(&rows, "ldap_authentication");
        user->SetDashboardsList(db->GetText(&rows, "dashboards_list"));
        // 63 has the six lowest bits set and replaces the value read from the permissions column.
        if (db->GetInt(&rows, "isadmin") == 1) user->m_permissions = 63;
        // With a NULL type the user keeps what its constructor set, and the group and filter
        // columns are not looked at.
        if (const char* type = db->GetText(&rows, "authtype")) {
            user->m_authType.SetAs(type);
            if (strcasecmp(type, "ldapgroupauth") == 0) {
                const char* group = db->GetText(&rows, "ldapgroup");
                const char* filter = db->GetText(&rows, "ldapsearchfilter");
                user->m_ldapGroup.SetAs(group ? group : "");
                user->m_ldapFilter.SetAs(filter ? filter : "");
            }
        }
        // The flag query binds the id as an integer, and a missing id becomes 0.
        const int userId = atoi(idText ? idText : "");
        const std::string selectedServers = db->GetText(&rows, "selected_servers") ? db->GetText(&rows, "selected_servers") : "";

        if (user->m_hasExternalRole) {
            // The lock of the database is held already; the map query runs on the same connection.
            Statement map(*db);
            // A failed prepare is logged and costs the user its external roles, but the load goes
            // on.
            if (map.Prepare(kRoleMapSql)) {
                ReadRoleMapRows(*db, map, name.c_str(), *user);
            } else {
                qxLogError(kSource, __LINE__, -1, nullptr, "LoadFromDB:Prepare failed");
            }
        }
        // The user enters the store before its preferences are read; the rest of the loop body
        // keeps filling it through the same pointer.
        store->Insert(new qxString(name.c_str()), user);

        // The flags, and the addresses the user signed in from (so a restart keeps its own
        // places free of the ceiling on guesses at its name).
        static const char* const kPrefKeys[4] = {"selecter_type", "selecter_popup_shown", "onboarding_popup_shown",
                                                 kKnownAddressesKey};
        for (int k = 0; k < 4; ++k) {
            // Reset and cleared before each use, because the statement still stands on the row
            // found for the previous key.
            db->Reset(&prefs);
            db->ClearBindings(&prefs);
            db->BindInt(&prefs, 1, userId);
            db->BindText(&prefs, 2, kPrefKeys[k]);
            // A key without a row leaves the user's default in place.
            if (!db->Step(&prefs, 1) || db->GetLastResult() != SQLITE_ROW) continue;
            const char* value = db->GetText(&prefs, "pref_value");
            if (!value) continue;
            if (k == 0) user->SetSelecterType(atoi(value));
            if (k == 1) user->SetSelecterPopupShown(atoi(value));
            if (k == 2) user->SetOnboardingPopupShown(atoi(value));
            if (k == 3) user->SetKnownAddresses(value);
        }
        for (int page = 0; page < 5; ++page) {
            db->Reset(&pages);
            db->ClearBindings(&pages);
            db->BindText(&pages, 1, name.c_str());
            db->BindText(&pages, 2, kPageKeys[page]);
            if (!db->Step(&pages, 1) || db->GetLastResult() != SQLITE_ROW) continue;
            int kept = 0;
            for (const std::string& server : SplitWords(db->GetText(&pages, "pref_value"))) {
                // The count is compared before it is raised: with a limit of 2 and three names, 0
                // and 1 pass and the third name, at 2, ends the loop.
                if (kept++ >= counts[page]) break;
                user->AddSelectedServer(server.c_str(), page);
            }
        }
        // The common list has no limit, unlike the page lists above.
        for (const std::string& server : SplitWords(selectedServers.c_str()))
            user->AddSelectedServer(server.c_str(), User::kCommonPage);
        static const char* const kOnboardingKeys[2] = {"add_server_onboarding", "monitor_group_onboarding"};
        for (int k = 0; k < 2; ++k) {
            db->Reset(&onboarding);
            db->ClearBindings(&onboarding);
            db->BindText(&onboarding, 1, name.c_str());
            db->BindText(&onboarding, 2, kOnboardingKeys[k]);
            if (!db->Step(&onboarding, 1) || db->GetLastResult() != SQLITE_ROW) continue;
            // Any value that is not NULL marks the step as done, even "0"; the text itself is not
            // read.
            if (!db->GetText(&onboarding, 0)) continue;
            if (k == 0)
                user->SetAddServerOnboardingDone();
            else
                user->SetMonitorGroupOnboardingDone();
        }
    }
    return 1;
}

// Takes the lock itself, for callers that don't hold it. LoadFromDB, which does, goes to
// ReadRoleMapRows directly.
int UserMgr::LoadExternalRoleMap(User& user) {
    qxSQLite* db = Db();
    if (!db) return 0;
    qxString name;
    user.GetName(name);
    ReadGuard guard(m_dbLock.get());
    Statement map(*db);
    if (!map.Prepare(kRoleMapSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadFromDB:Prepare failed");
        return 0;
    }
    ReadRoleMapRows(*db, map, name.GetText(), user);
    return 1;
}

// ---------- save ----------

int UserMgr::SaveToDB(User& user, int pageType) {
    UserRow row;
    user.GetRow(row);
    // Transient users exist in memory alone, so the save stops before it touches the database.
    if (row.transient) return 0;
    qxSQLite* db = Db();
    if (!db) return 0;

    std::string id = row.userId;
    int result = 1;
    {
        WriteGuard guard(m_dbLock.get());
        // The id and the row in one transaction, so two users saved at once get two ids.
        if (!Begin(*db, __LINE__, "SaveToDB: Unable to save user details")) return 0;
        const int written = UpsertRow(*db, row, SavedPassword(row), id, "SaveToDB", "SaveToDB: Unable to save user details");
        if (written < 0) return Finish(*db, 0);
        if (written == 0) result = 0;
        if (pageType != -1) {
            const char* key = pageType >= 0 && pageType < 5 ? kPageKeys[pageType] : "";
            const std::string list = pageType >= 0 && pageType < User::kPageTypes ? row.pageLists[pageType] : "";
            int page = WritePageRow(*db, id, key, list, "SaveToDB", "SaveToDB: Unable to save user details");
            if (page < 0) return Finish(*db, 0);
            if (page == 0) result = 0;
        }
        // Without the flag the stored role rows are left as they are, not deleted.
        if (row.hasExternalRole && !ReplaceRoleMapRows(*db, row.name.c_str(), row)) result = 0;
        if (!Finish(*db, 1)) return 0;
    }
    // Set after the commit, so the user gets an id just when the transaction that used it
    // succeeded.
    if (row.userId.empty()) user.SetUserId(id.c_str());
    return result;
}

// Updates the row under oldName, falls back to an insert, then rebuilds the role rows, all in one
// transaction. Unlike SaveToDB, a failed step here undoes everything.
int UserMgr::ReplaceInDB(const qxString& oldName, User& user) {
    UserRow row;
    user.GetRow(row);
    qxSQLite* db = Db();
    if (!db) return 0;
    std::string id = row.userId;
    {
        WriteGuard guard(m_dbLock.get());
        if (!Exec(*db, "BEGIN IMMEDIATE TRANSACTION")) return 0;
        // Only the admin's password is blanked here; SavedPassword would also drop it for types
        // that keep no digest.
        const bool isAdmin = strcasecmp(row.name.c_str(), "admin") == 0;
        int changed = 0;
        {
            Statement update(*db);
            if (!update.Prepare(kUpdateSql)) {
                LogPrepare(*db, __LINE__, "ReplaceInDB");
                return Finish(*db, 0);
            }
            BindUserValues(*db, &update, row, isAdmin ? std::string() : row.password, id, 0);
            db->BindText(&update, 19, oldName);
            if (!db->Step(&update, 1)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "ReplaceInDB: Failed to update user details");
                return Finish(*db, 0);
            }
            // Read right after the update, before another write on the connection changes the
            // count.
            changed = db->GetChanges();
        }
        if (changed == 0) {
            // No row of that name: the user is written as a new row.
            if (UpsertRow(*db, row, isAdmin ? std::string() : row.password, id, "ReplaceInDB",
                          "ReplaceInDB: Failed to update user details") <= 0)
                return Finish(*db, 0);
        }
        // The old name's external roles go, the user's current ones come.
        UserRow none = row;
        // With an empty role list ReplaceRoleMapRows does nothing but delete.
        none.externalRoles.clear();
        int ok = ReplaceRoleMapRows(*db, oldName.GetText(), none);
        // For a rename from "ann" to "bea", ann's rows go first, then rows already stored for bea,
        // and last the user's current roles are inserted under bea. Without the flag the user ends
        // up with no role rows.
        if (ok && strcasecmp(oldName.GetText(), row.name.c_str()) != 0)
            ok = ReplaceRoleMapRows(*db, row.name.c_str(), none);
        if (ok && row.hasExternalRole) ok = ReplaceRoleMapRows(*db, row.name.c_str(), row);
        if (!Finish(*db, ok)) return 0;
    }
    if (row.userId.empty()) user.SetUserId(id.c_str());
    return 1;
}

// Stricter than SaveToDB: a failure at any step rolls back the whole user, so no account is left
// half made.
int UserMgr::CreateInDB(User& user, int popupRows) {
    UserRow row;
    user.GetRow(row);
    if (row.transient) return 0;
    qxSQLite* db = Db();
    if (!db) return 0;
    std::string id = row.userId;
    {
        WriteGuard guard(m_dbLock.get());
        if (!Begin(*db, __LINE__, "SaveToDB: Unable to save user details")) return 0;
        if (UpsertRow(*db, row, SavedPassword(row), id, "SaveToDB", "SaveToDB: Unable to save user details") <= 0)
            return Finish(*db, 0);
        if (popupRows) {
            Statement insert(*db);
            if (!insert.Prepare(kInsertPrefSql)) {
                LogPrepare(*db, __LINE__, "InsertIntoPrefMaster");
                return Finish(*db, 0);
            }
            // Stored as the text "1", which LoadFromDB turns back into a number with atoi.
            for (const char* key : {"selecter_popup_shown", "onboarding_popup_shown"}) {
                db->Reset(&insert);
                db->ClearBindings(&insert);
                db->BindInt(&insert, 1, atoi(id.c_str()));
                db->BindText(&insert, 2, key);
                db->BindText(&insert, 3, "1");
                if (!db->Step(&insert, 1)) {
                    qxLogError(kSource, __LINE__, -1, nullptr, "InsertIntoPrefMaster: Unable to insert selecter type");
                    return Finish(*db, 0);
                }
            }
        }
        // Runs even when the user has no external roles, to clear rows left under the same name.
        // DeleteFromDB, for one, does not remove them.
        if (!ReplaceRoleMapRows(*db, row.name.c_str(), row)) return Finish(*db, 0);
        if (!Finish(*db, 1)) return 0;
    }
    user.SetUserId(id.c_str());
    return 1;
}

// Clears the user, its preferences, its role rows and its access tokens in one transaction; the
// first failure brings all of them back. Tables without a matching row don't count as a failure.
int UserMgr::DeleteUserRows(const qxString& name, const qxString& userId) {
    qxSQLite* db = Db();
    if (!db) return 0;
    WriteGuard guard(m_dbLock.get());
    if (!Exec(*db, "BEGIN IMMEDIATE TRANSACTION")) return 0;
    struct Step {
        const char* sql;
        // Says how the single parameter is bound: 0 is the name, 1 the id as text, 2 the id as an
        // integer.
        int byId;
        const char* prepareFailure;
        const char* stepFailure;
    };
    static const Step kSteps[] = {
        {kDeleteUserSql, 0, "Prepare Failed", "DeleteFromDB: Unable to delete user from DB"},
        {kDeletePrefsSql, 1, "Prepare Failed", "DeleteFromDB: Unable to delete user's selected servers from DB"},
        {kDeleteRoleMapSql, 0, "DeleteFromRoleMapTable: Prepare Failed",
         "DeleteFromRoleMapTable: Unable to delete user from rolemap"},
        {"DELETE FROM access_tokens where userid = ? ", 2,
         "DeleteTokenBasedOnUserId: Unable to prepare SQLite statement -- %s",
         "DeleteTokenBasedOnUserId: Unable to delete from DB -- %s"},
    };
    for (const Step& step : kSteps) {
        Statement stmt(*db);
        if (!stmt.Prepare(step.sql)) {
            // The error text is passed for all steps; a format without %s ignores the extra
            // argument.
            qxLogError(kSource, __LINE__, -1, nullptr, step.prepareFailure, db->GetErrorText());
            return Finish(*db, 0);
        }
        if (step.byId == 0)
            db->BindText(&stmt, 1, name);
        else if (step.byId == 1)
            db->BindText(&stmt, 1, userId);
        else
            db->BindInt(&stmt, 1, atoi(userId.GetText()));
        if (!db->Step(&stmt, 1)) {
            qxLogError(kSource, __LINE__, -1, nullptr, step.stepFailure, db->GetErrorText());
            return Finish(*db, 0);
        }
    }
    return Finish(*db, 1);
}

// Removes just the user row and its preferences. Role rows and access tokens stay, so use
// DeleteUserRows to clear those as well.
int UserMgr::DeleteFromDB(const qxString& name, User& user) {
    qxString id;
    user.GetUserId(id);
    qxSQLite* db = Db();
    if (!db) return 0;
    WriteGuard guard(m_dbLock.get());
    if (!Exec(*db, "BEGIN IMMEDIATE TRANSACTION")) return 0;
    Statement delUser(*db), delPrefs(*db);
    // Both are prepared before the first delete, so a bad statement is found while nothing has
    // changed.
    if (!delUser.Prepare(kDeleteUserSql) || !delPrefs.Prepare(kDeletePrefsSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Prepare Failed");
        return Finish(*db, 0);
    }
    int ok = 1;
    db->BindText(&delUser, 1, name);
    if (!db->Step(&delUser, 1)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteFromDB: Unable to delete user from DB");
        ok = 0;
    }
    db->BindText(&delPrefs, 1, id);
    // Skipped after a failed first delete, since Finish is going to roll back anyway.
    if (ok && !db->Step(&delPrefs, 1)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteFromDB: Unable to delete user's selected servers from DB");
        ok = 0;
    }
    return Finish(*db, ok);
}

// Opens no transaction, as SQLite commits a single DELETE by itself.
int UserMgr::DeleteFromRoleMapTable(const qxString& name) {
    qxSQLite* db = Db();
    if (!db) return 0;
    WriteGuard guard(m_dbLock.get());
    return DeleteRoleMapRows(*db, name.GetText());
}

// Stores the current pairs whatever hasExternalRole says; with none, the user's rows are simply
// deleted.
int UserMgr::SaveExternalRoleMapToDB(User& user) {
    UserRow row;
    user.GetRow(row);
    qxSQLite* db = Db();
    if (!db) return 0;
    WriteGuard guard(m_dbLock.get());
    if (!Exec(*db, "BEGIN IMMEDIATE TRANSACTION")) return 0;
    return Finish(*db, ReplaceRoleMapRows(*db, row.name.c_str(), row));
}

// A plain insert that does not look for an existing row of the same key, unlike WritePageRow.
int UserMgr::InsertIntoPrefMaster(int userId, const char* key, const qxString& value) {
    qxSQLite* db = Db();
    if (!db) return 0;
    WriteGuard guard(m_dbLock.get());
    Statement insert(*db);
    if (!insert.Prepare(kInsertPrefSql)) {
        LogPrepare(*db, __LINE__, "InsertIntoPrefMaster");
        return 0;
    }
    db->BindInt(&insert, 1, userId);
    db->BindText(&insert, 2, key);
    db->BindText(&insert, 3, value);
    if (!db->Step(&insert, 1)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InsertIntoPrefMaster: Unable to insert selecter type");
        return 0;
    }
    return 1;
}

// ---------- shut-down rewrite ----------

int UserMgr::RebuildDB(qxDictionary& store) {
    // Writes the users of the store over the existing rows; it drops no table and deletes no user
    // that is absent from the store. It takes no lock, so the store must not change during the
    // walk.
    qxString dir, path;
    PathMgr::GetConfigDir(dir);
    path.Sprintf("%s/%s", dir.GetText(), "preferences.config");
    qxSQLite db(g_MainLog, g_SQLiteProfileLog, nullptr);
    if (!db.Open(path.GetText(), 1, 300000)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "RebuildDB: Unable to open SQLite DB");
        return 0;
    }
    if (!Begin(db, __LINE__, "RebuildDB: Unable to open SQLite DB")) return 0;
    int result = 1;
    qxDictionaryIterator it(store);
    for (qxDictionaryEntry* e = it.First(); e; e = it.Next()) {
        User* user = static_cast<User*>(e->value);
        UserRow row;
        user->GetRow(row);
        if (row.transient) continue;
        std::string id = row.userId;
        if (id.empty()) {
            // Sees the rows upserted earlier in this transaction, so with a highest rowid of 7 two
            // new users get 8 and 9.
            id = NextUserId(db, "RebuildDB");
            if (id.empty()) return Finish(db, 0);
            user->SetUserId(id.c_str());
        }
        {
            Statement upsert(db);
            if (!upsert.Prepare(kUpsertSql)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "RebuildDB: Unable to open SQLite DB");
                return Finish(db, 0);
            }
            const bool isAdmin = strcasecmp(row.name.c_str(), "admin") == 0;
            // The last argument leaves group and filter NULL for types other than LDAP group,
            // where the normal save writes empty strings.
            BindUserValues(db, &upsert, row, isAdmin ? std::string() : row.password, id, 1);
            if (!db.Step(&upsert, 1)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "RebuildDB: Unable to save user details");
                return Finish(db, 0);
            }
        }
        const int userId = atoi(id.c_str());
        {
            // Deleting first leaves a single row for the key, as the insert does not replace an
            // existing one.
            Statement del(db);
            if (!del.Prepare(kDeletePrefKeySql)) {
                LogPrepare(db, __LINE__, "RebuildDB");
                return Finish(db, 0);
            }
            db.BindInt(&del, 1, userId);
            db.BindText(&del, 2, "selecter_type");
            if (!db.Step(&del, 1)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "RebuildDB: Unable to delete selecter type");
                return Finish(db, 0);
            }
            Statement insert(db);
            if (!insert.Prepare(kInsertPrefSql)) {
                LogPrepare(db, __LINE__, "RebuildDB");
                return Finish(db, 0);
            }
            db.BindInt(&insert, 1, userId);
            db.BindText(&insert, 2, "selecter_type");
            db.BindInt(&insert, 3, row.selecterType);
            if (!db.Step(&insert, 1)) {
                LogPrepare(db, __LINE__, "RebuildDB");
                return Finish(db, 0);
            }
        }
        for (int page = 0; page < 5; ++page) {
            int written = WritePageRow(db, id, kPageKeys[page], row.pageLists[page], "RebuildDB",
                                       "RebuildDB: Unable to save user details");
            if (written < 0) return Finish(db, 0);
            // A page that fails at the step lowers the result, but the remaining pages and users
            // are still written and committed. A result of 0 can therefore follow a successful
            // commit.
            if (written == 0) result = 0;
        }
    }
    if (!Finish(db, 1)) return 0;
    return result;
}
