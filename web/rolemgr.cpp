// RoleMgr: the role store and its persistence.
#include "web/rolemgr.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/preferencesdb.h"
#include "web/readguard.h"

namespace {

// Keeps roles in two places: as rows of role_details and as objects in one process-wide dictionary
// keyed by name. The first RoleMgr whose database opens creates the dictionary, fills it from the
// table and adds "admin" if it is absent; later ones find it ready. Writes share one helper that
// prepares, binds, steps and finalizes, and the id the database gave a row is read back by name
// before the role enters the dictionary. The dictionary has one lock for the process, while the
// connection and its lock belong to a single RoleMgr.
const char kSource[] = "rolemgr";

const char kLoadSql[] =
    "SELECT         a.id,       \ta.rolename, \ta.allowed_tags, \ta.disallowed_tags, \ta.permissions,         isadmin,  "
    "       a.tabs, \t\ta.dashboards_list \tFROM role_details a";
// A plain INSERT: a name that is stored already fails instead of replacing that row (and its id).
const char kInsertSql[] =
    "INSERT INTO role_details (\trolename, \tallowed_tags, \tdisallowed_tags, \tpermissions, \tisadmin,     "
    "tabs, \tdashboards_list ) \tVALUES \t( ?, ?, ?, ?, ?, ?, ?)";
const char kIdSql[] = "SELECT \tid \tFROM role_details where rolename = ?";
// The first placeholder is the new name and the eighth the old one, so a role can be renamed while
// its row keeps its id.
const char kUpdateSql[] =
    "UPDATE [role_details] SET \trolename = ?, \tallowed_tags = ?, \tdisallowed_tags = ?, \tpermissions = ?, \tisadmin "
    "= ?,     tabs = ?, \tdashboards_list = ?\tWHERE rolename = ?";
const char kDeleteSql[] = "DELETE FROM role_details WHERE rolename=?";

// The store and its lock, created together by the first Init and freed together.
std::mutex g_createLock;
// Atomic because Init looks at it without a lock. A non-null pointer does not mean the map is
// filled: its content may be touched under the store lock alone.
std::atomic<qxDictionary*> g_roleStore{nullptr};

// Made at its first use and kept for the life of the process, so a reader never sees it change.
qxRWLock& StoreLock() {
    static qxRWLock* lock = new qxRWLock("RoleMgrThdGuard");
    return *lock;
}

}  // namespace

qxDictionary* RoleMgr::Store() { return g_roleStore.load(std::memory_order_acquire); }

qxRWLock& RoleMgr::Lock() { return StoreLock(); }

RoleMgr::StoreReader::StoreReader() { StoreLock().ReadLock(); }

RoleMgr::StoreReader::~StoreReader() { StoreLock().Unlock(); }

RoleMgr::RoleMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) { Init(); }

RoleMgr::~RoleMgr() {
    // The lock pointer is still null when this object never needed the database, hence the tests.
    // Closing happens under the exclusive lock, which is released before the member that owns it
    // is destroyed.
    if (m_dbLock) m_dbLock->WriteLock();
    if (m_db) m_db->Close();
    m_db.reset();
    if (m_dbLock) m_dbLock->Unlock();
}

qxSQLite* RoleMgr::Db() {
    return OpenPreferencesDb(m_db, m_dbLock, m_dbFailed, "RoleMgrSliteGuard", kSource, __LINE__);
}

void RoleMgr::Init() {
    if (g_roleStore.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> create(g_createLock);
    // Tested a second time because another thread may have created the store while this one waited
    // for g_createLock. Without it two stores could be made and the first would be lost.
    if (g_roleStore.load(std::memory_order_acquire)) return;
    if (!Db()) return;  // a later RoleMgr whose file opens creates the store
    qxDictionary* store = new qxDictionary(0, qxDictionary::DeleteEntry);
    Role* admin = nullptr;
    {
        WriteGuard guard(StoreLock());
        // The pointer is published before loading because LoadFromDB fetches the store through it
        // and gives up on null. Readers that see it this early wait on the store lock, held for
        // writing here until the rows are in.
        g_roleStore.store(store, std::memory_order_release);
        LoadFromDB();
        if (!store->Find("admin")) {
            admin = new Role();
            admin->SetName("admin");
        }
    }
    // Done after the block above has released the store lock, since InsertIntoRoleList takes that
    // lock itself. The role is saved first because InsertIntoRoleList puts it in the store only
    // when its row can be found.
    if (admin) {
        SaveToDB(*admin);
        InsertIntoRoleList(admin);
    }
}

Role* RoleMgr::FindRoleById(int id) {
    qxDictionary* store = g_roleStore.load(std::memory_order_acquire);
    if (!store) return nullptr;
    qxDictionaryIterator it(*store);
    for (qxDictionaryEntry* e = it.First(); e; e = it.Next()) {
        Role* role = static_cast<Role*>(e->value);
        // GetId takes the role's own lock while the caller holds the store lock, which is the
        // required order.
        if (role->GetId() == id) return role;
    }
    return nullptr;
}

Role* RoleMgr::FindRoleByName(const char* name) {
    qxDictionary* store = g_roleStore.load(std::memory_order_acquire);
    if (!store || !name) return nullptr;
    return static_cast<Role*>(store->Find(name));
}

int RoleMgr::GetRoleCount() {
    // Takes the store lock itself, unlike the two searches above, so the caller need not hold it.
    StoreReader reader;
    qxDictionary* store = g_roleStore.load(std::memory_order_acquire);
    return store ? store->Count() : 0;
}

namespace {

// The seven values of a role's row in the order of the insert and the update.
void BindRoleValues(qxSQLite& db, sqlite3_stmt** stmt, Role& role) {
    qxString name, allowed, disallowed, dashboards;
    role.GetName(name);
    role.GetAllowedTags(allowed);
    role.GetDisallowedTags(disallowed);
    role.GetDashboards(dashboards);
    const int permissions = role.GetPermissions();
    db.BindText(stmt, 1, name);
    db.BindText(stmt, 2, allowed);
    db.BindText(stmt, 3, disallowed);
    // The permissions are split over two columns: the five action bits here and the
    // all-permissions bit in the next. A value of 63 is stored as 31 and 1, a value of 3 as 3 and
    // 0.
    db.BindInt(stmt, 4, permissions & 31);
    db.BindInt(stmt, 5, (permissions >> 5) & 1);
    db.BindInt(stmt, 6, role.GetTabs() & 511);
    db.BindText(stmt, 7, dashboards);
}

// Prepares sql; a failure is logged for operation (the caller's line) and leaves nothing to finalize.
bool PrepareOrLog(qxSQLite& db, sqlite3_stmt** stmt, const char* sql, const char* operation, int line) {
    if (db.Prepare(stmt, sql)) return true;
    qxLogError(kSource, line, -1, nullptr, "%s: Unable to prepare SQLite statement -- %s", operation, db.GetErrorText());
    return false;
}

// Runs one write statement: bind fills its values, stepFailure (with the error text) is logged
// when the step fails, changed gets the rows changed. 1, or 0 on a failure.
int WriteOnce(qxSQLite& db, const char* sql, const char* operation, int line, const std::function<void(sqlite3_stmt**)>& bind,
              const char* stepFailure, int* changed) {
    sqlite3_stmt* stmt = nullptr;
    if (!PrepareOrLog(db, &stmt, sql, operation, line)) return 0;
    bind(&stmt);
    int ok = db.Step(&stmt, 1);
    // The error text and the row count are fetched before Finalize, while they still belong to
    // this step.
    if (!ok)
        qxLogError(kSource, line, -1, nullptr, stepFailure, db.GetErrorText());
    else if (changed)
        *changed = db.GetChanges();
    db.Finalize(&stmt);
    return ok ? 1 : 0;
}

// The stored id of a role name: 1 and id when there is a row, 0 when there is none, -1 on a failure.
int LookupRoleId(qxSQLite& db, const qxString& name, int* id) {
    sqlite3_stmt* stmt = nullptr;
    if (!PrepareOrLog(db, &stmt, kIdSql, "InsertIntoRoleList", __LINE__)) return -1;
    db.BindText(&stmt, 1, name);
    int found = 0;
    if (!db.Step(&stmt, 1)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InsertIntoRoleList: Unable to fetch count from DB");
        // A failed step must stay distinct from a missing row (0): InsertIntoRoleList reports a
        // failure for the first and success for the second.
        found = -1;
    } else if (db.GetLastResult() == SQLITE_ROW) {
        *id = db.GetInt(&stmt, "id");
        found = 1;
    }
    db.Finalize(&stmt);
    return found;
}

}  // namespace

int RoleMgr::LoadFromDB() {
    qxDictionary* store = g_roleStore.load(std::memory_order_acquire);
    // Db() has to come before the guard in each method that uses the table, because m_dbLock is
    // null until the connection is first asked for.
    qxSQLite* db = Db();
    if (!store || !db) return 0;
    ReadGuard guard(m_dbLock.get());
    sqlite3_stmt* stmt = nullptr;
    if (!PrepareOrLog(*db, &stmt, kLoadSql, "LoadFromDB", __LINE__)) return 0;
    while (db->Step(&stmt, 1) && db->GetLastResult() == SQLITE_ROW) {
        Role* role = new Role();
        role->SetName(db->GetText(&stmt, "rolename"));
        role->SetAllowedTags(db->GetText(&stmt, "allowed_tags"));
        role->SetDisallowedTags(db->GetText(&stmt, "disallowed_tags"));
        // Written without the role's lock, as no other thread can reach the role before it is
        // inserted below.
        role->m_permissions = db->GetInt(&stmt, "permissions");
        role->m_tabs = db->GetInt(&stmt, "tabs");
        if (const char* dashboards = db->GetText(&stmt, "dashboards_list")) role->SetDashboards(dashboards);
        role->m_id = db->GetInt(&stmt, "id");
        // All six bits are set, not just the all-permissions bit, because single tests such as
        // HasKillQuery look at their own bit alone and would otherwise answer 0.
        if (db->GetInt(&stmt, "isadmin") == 1) role->m_permissions = 63;
        qxString name;
        role->GetName(name);
        store->Insert(new qxString(name.GetText()), role);
    }
    db->Finalize(&stmt);
    return 1;
}

int RoleMgr::SaveToDB(Role& role) {
    qxSQLite* db = Db();
    if (!db) return 0;
    ReadGuard guard(m_dbLock.get());
    // The lambda runs inside WriteOnce, between prepare and step, so what it captures by reference
    // is still alive.
    return WriteOnce(*db, kInsertSql, "SaveToDB", __LINE__, [&](sqlite3_stmt** stmt) { BindRoleValues(*db, stmt, role); },
                     "SaveToDB: Unable to save role details -- %s", nullptr);
}

int RoleMgr::InsertIntoRoleList(Role* role) {
    // Owns the role from the first line, so each return before the release below frees it. The
    // caller must not use its pointer afterwards.
    std::unique_ptr<Role> owned(role);
    qxSQLite* db = Db();
    if (!role || !db) return 0;
    qxString name;
    role->GetName(name);
    int id = 0;
    int found;
    {
        // The database lock is dropped at the end of this block, before the store lock is taken.
        // Init nests them with the store lock outside, and holding them here in the opposite order
        // could deadlock.
        ReadGuard guard(m_dbLock.get());
        found = LookupRoleId(*db, name, &id);
    }
    if (found < 0) return 0;
    if (found) {
        role->m_id = id;
        qxDictionary* store = g_roleStore.load(std::memory_order_acquire);
        if (store) {
            WriteGuard guard(StoreLock());
            store->Insert(new qxString(name.GetText()), owned.release());
        }
    }
    return 1;
}

int RoleMgr::ReplaceInDB(const char* oldName, Role& role, int* changed) {
    // Set before anything can fail, so the caller never reads a stale count. A return of 1 with a
    // count of 0 means the update ran but no row had the old name, which EditRole answers with an
    // insert.
    if (changed) *changed = 0;
    qxSQLite* db = Db();
    if (!db) return 0;
    ReadGuard guard(m_dbLock.get());
    return WriteOnce(
        *db, kUpdateSql, "ReplaceInDB", __LINE__,
        [&](sqlite3_stmt** stmt) {
            BindRoleValues(*db, stmt, role);
            db->BindText(stmt, 8, oldName ? oldName : "");
        },
        "ReplaceInDB: Failed to update role details -- %s", changed);
}

int RoleMgr::DeleteFromDB(const char* name) {
    qxSQLite* db = Db();
    if (!db) return 0;
    ReadGuard guard(m_dbLock.get());
    // Success means that the statement ran: a name without a row also gives 1.
    return WriteOnce(*db, kDeleteSql, "DeleteFromDB", __LINE__,
                     [&](sqlite3_stmt** stmt) { db->BindText(stmt, 1, name ? name : ""); },
                     "DeleteFromDB: Step Failed -- %s", nullptr);
}

int RoleMgr::ReadRoleId(const char* name, int* id) {
    qxSQLite* db = Db();
    if (!db) return 0;
    ReadGuard guard(m_dbLock.get());
    // Folds "no row" and "failure" into 0, since callers need an id to go on and treat both as an
    // error.
    return LookupRoleId(*db, qxString(name ? name : ""), id) > 0 ? 1 : 0;
}

void RoleMgr::SwapInStore(const char* removeName, Role* role) {
    std::unique_ptr<Role> owned(role);
    // Removal and insertion share one exclusive lock, so a reader sees either the old role or the
    // new one, not a gap between them. Role pointers found earlier may dangle after this.
    WriteGuard guard(StoreLock());
    qxDictionary* store = g_roleStore.load(std::memory_order_acquire);
    if (!store) return;
    // The removal must precede the insertion. When an edit keeps the name, the opposite order
    // would take out the role just put in.
    if (removeName) store->Remove(removeName);
    qxString name;
    role->GetName(name);
    store->Insert(new qxString(name.GetText()), owned.release());
}

void RoleMgr::FreeRoleStore() {
    std::lock_guard<std::mutex> create(g_createLock);
    qxDictionary* store;
    {
        WriteGuard guard(StoreLock());
        store = g_roleStore.load();
        // The pointer is cleared under the exclusive lock, so readers already inside have finished
        // and later ones find null. The map can then be deleted outside the store lock.
        // g_createLock keeps Init from creating a store in the meantime.
        g_roleStore.store(nullptr, std::memory_order_release);
    }
    delete store;
}
