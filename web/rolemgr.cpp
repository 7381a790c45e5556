// RoleMgr: the role store and its persistence.
#include "web/rolemgr.h"

#include <atomic>
#include <mutex>

#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxdictionary.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/readguard.h"

namespace {

const char kSource[] = "rolemgr";

const char kLoadSql[] =
    "SELECT         a.id,       \ta.rolename, \ta.allowed_tags, \ta.disallowed_tags, \ta.permissions,         isadmin,  "
    "       a.tabs, \t\ta.dashboards_list \tFROM role_details a";
// A plain INSERT: a name that is stored already fails instead of replacing that row (and its id).
const char kInsertSql[] =
    "INSERT INTO role_details (\trolename, \tallowed_tags, \tdisallowed_tags, \tpermissions, \tisadmin,     "
    "tabs, \tdashboards_list ) \tVALUES \t( ?, ?, ?, ?, ?, ?, ?)";
const char kIdSql[] = "SELECT \tid \tFROM role_details where rolename = ?";
const char kUpdateSql[] =
    "UPDATE [role_details] SET \trolename = ?, \tallowed_tags = ?, \tdisallowed_tags = ?, \tpermissions = ?, \tisadmin "
    "= ?,     tabs = ?, \tdashboards_list = ?\tWHERE rolename = ?";
const char kDeleteSql[] = "DELETE FROM role_details WHERE rolename=?";

// The store and its lock, created together by the first Init and freed together.
std::mutex g_createLock;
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
    if (m_dbLock) m_dbLock->WriteLock();
    if (m_db) m_db->Close();
    m_db.reset();
    if (m_dbLock) m_dbLock->Unlock();
}

qxSQLite* RoleMgr::Db() {
    if (m_db) return m_db.get();
    if (m_dbFailed) return nullptr;
    if (!m_dbLock) m_dbLock.reset(new qxRWLock("RoleMgrSliteGuard"));
    qxString dir, path;
    PathMgr::GetConfigDir(dir);
    path.Sprintf("%s/%s", dir.GetText(), "preferences.config");
    std::unique_ptr<qxSQLite> db(new qxSQLite(g_MainLog, g_SQLiteProfileLog, nullptr));
    WriteGuard guard(m_dbLock.get());
    if (!db->Open(path.GetText(), 1, 300000)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Init: Unable to initialize SQLite DB");
        m_dbFailed = 1;
        return nullptr;
    }
    m_db = std::move(db);
    return m_db.get();
}

void RoleMgr::Init() {
    if (g_roleStore.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> create(g_createLock);
    if (g_roleStore.load(std::memory_order_acquire)) return;
    if (!Db()) return;  // a later RoleMgr whose file opens creates the store
    qxDictionary* store = new qxDictionary(0, qxDictionary::DeleteEntry);
    Role* admin = nullptr;
    {
        WriteGuard guard(StoreLock());
        g_roleStore.store(store, std::memory_order_release);
        LoadFromDB();
        if (!store->Find("admin")) {
            admin = new Role();
            admin->SetName("admin");
        }
    }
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
    StoreReader reader;
    qxDictionary* store = g_roleStore.load(std::memory_order_acquire);
    return store ? store->Count() : 0;
}

int RoleMgr::LoadFromDB() {
    qxDictionary* store = g_roleStore.load(std::memory_order_acquire);
    qxSQLite* db = Db();
    if (!store || !db) return 0;
    ReadGuard guard(m_dbLock.get());
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, kLoadSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadFromDB: Unable to prepare SQLite statement -- %s",
                   db->GetErrorText());
        return 0;
    }
    while (db->Step(&stmt, 1) && db->GetLastResult() == SQLITE_ROW) {
        Role* role = new Role();
        role->SetName(db->GetText(&stmt, "rolename"));
        role->SetAllowedTags(db->GetText(&stmt, "allowed_tags"));
        role->SetDisallowedTags(db->GetText(&stmt, "disallowed_tags"));
        role->m_permissions = db->GetInt(&stmt, "permissions");
        role->m_tabs = db->GetInt(&stmt, "tabs");
        if (const char* dashboards = db->GetText(&stmt, "dashboards_list")) role->SetDashboards(dashboards);
        role->m_id = db->GetInt(&stmt, "id");
        if (db->GetInt(&stmt, "isadmin") == 1) role->m_permissions = 63;
        qxString name;
        role->GetName(name);
        store->Insert(new qxString(name.GetText()), role);
    }
    db->Finalize(&stmt);
    return 1;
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
    db.BindInt(stmt, 4, permissions & 31);
    db.BindInt(stmt, 5, (permissions >> 5) & 1);
    db.BindInt(stmt, 6, role.GetTabs() & 511);
    db.BindText(stmt, 7, dashboards);
}

}  // namespace

int RoleMgr::SaveToDB(Role& role) {
    qxSQLite* db = Db();
    if (!db) return 0;
    ReadGuard guard(m_dbLock.get());
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, kInsertSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "SaveToDB: Unable to prepare SQLite statement -- %s",
                   db->GetErrorText());
        return 0;
    }
    BindRoleValues(*db, &stmt, role);
    int ok = db->Step(&stmt, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, nullptr, "SaveToDB: Unable to save role details -- %s", db->GetErrorText());
    db->Finalize(&stmt);
    return ok ? 1 : 0;
}

int RoleMgr::InsertIntoRoleList(Role* role) {
    std::unique_ptr<Role> owned(role);
    qxSQLite* db = Db();
    if (!role || !db) return 0;
    qxString name;
    role->GetName(name);
    int id = 0;
    bool found = false;
    {
        ReadGuard guard(m_dbLock.get());
        sqlite3_stmt* stmt = nullptr;
        if (!db->Prepare(&stmt, kIdSql)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "InsertIntoRoleList: Unable to prepare SQLite statement -- %s",
                       db->GetErrorText());
            return 0;
        }
        db->BindText(&stmt, 1, name);
        if (!db->Step(&stmt, 1)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "InsertIntoRoleList: Unable to fetch count from DB");
            db->Finalize(&stmt);
            return 0;
        }
        if (db->GetLastResult() == SQLITE_ROW) {
            found = true;
            id = db->GetInt(&stmt, "id");
        }
        db->Finalize(&stmt);
    }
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
    if (changed) *changed = 0;
    qxSQLite* db = Db();
    if (!db) return 0;
    ReadGuard guard(m_dbLock.get());
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, kUpdateSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ReplaceInDB: Unable to prepare SQLite statement -- %s",
                   db->GetErrorText());
        return 0;
    }
    BindRoleValues(*db, &stmt, role);
    db->BindText(&stmt, 8, oldName ? oldName : "");
    int ok = db->Step(&stmt, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, nullptr, "ReplaceInDB: Failed to update role details -- %s",
                   db->GetErrorText());
    else if (changed)
        *changed = db->GetChanges();
    db->Finalize(&stmt);
    return ok ? 1 : 0;
}

int RoleMgr::DeleteFromDB(const char* name) {
    qxSQLite* db = Db();
    if (!db) return 0;
    ReadGuard guard(m_dbLock.get());
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, kDeleteSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteFromDB: Unable to prepare SQLite statement -- %s",
                   db->GetErrorText());
        return 0;
    }
    db->BindText(&stmt, 1, name ? name : "");
    int ok = db->Step(&stmt, 1);
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "DeleteFromDB: Step Failed -- %s", db->GetErrorText());
    db->Finalize(&stmt);
    return ok ? 1 : 0;
}

int RoleMgr::ReadRoleId(const char* name, int* id) {
    qxSQLite* db = Db();
    if (!db) return 0;
    ReadGuard guard(m_dbLock.get());
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, kIdSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InsertIntoRoleList: Unable to prepare SQLite statement -- %s",
                   db->GetErrorText());
        return 0;
    }
    db->BindText(&stmt, 1, name ? name : "");
    int found = 0;
    if (!db->Step(&stmt, 1)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InsertIntoRoleList: Unable to fetch count from DB");
    } else if (db->GetLastResult() == SQLITE_ROW) {
        *id = db->GetInt(&stmt, "id");
        found = 1;
    }
    db->Finalize(&stmt);
    return found;
}

void RoleMgr::SwapInStore(const char* removeName, Role* role) {
    std::unique_ptr<Role> owned(role);
    WriteGuard guard(StoreLock());
    qxDictionary* store = g_roleStore.load(std::memory_order_acquire);
    if (!store) return;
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
        g_roleStore.store(nullptr, std::memory_order_release);
    }
    delete store;
}
