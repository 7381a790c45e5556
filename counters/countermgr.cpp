// CounterMgr: the instance's life, start-up, loading and lookups of groups and counters,
// and script files.
#include "counters/countermgr.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>

#include "platform/qxtrace.h"
#include "service/pathmgr.h"
#include "src/qxlogger.h"
#include "src/qxresourcemgr.h"

namespace {

// Keeps one process-wide table of counter groups, filled from two SQLite definition files: the
// shipped one (source 1) and the user's (source 0). Start-up opens the files, checks tables and
// schema, loads properties and scripts, and then loads resolved counters, falling back to the
// user's plain definitions when that gives nothing. Lookups take m_lock for reading, find a group
// by its id and pass the question on to it. Loads and removals that change the table itself take
// m_lock for writing. Changes to a group's switch or order are made in memory first and written to
// the user's file after the lock is released.
const char kSource[] = "countermgr";

// Readers load this pointer without a mutex; s_createLock only serialises creation and
// destruction, so two threads creating at once end up with the same object.
std::atomic<CounterMgr*> s_instance{nullptr};
std::mutex s_createLock;

const char* SourceWord(int source) { return source == 1 ? "pristine" : "local"; }

// Taking the array by reference keeps sizeof key at 16; as a plain pointer parameter it would be
// the size of a pointer. The longest 32-bit id, "-2147483648", needs 12 bytes with its NUL, so no
// id is cut short.
void IdKey(char (&key)[16], int id) { snprintf(key, sizeof key, "%d", id); }

// The script files the pack ships.
const char* const kScriptFiles[] = {"js/init.js"};

}  // namespace

CounterMgr::CounterMgr() { qxTrace("CounterMgr::CounterMgr"); }

CounterMgr::~CounterMgr() {
    m_lock.WriteLock();
    m_groups.Clear();
    m_scriptFiles.Clear();
    m_properties.Clear();
    m_dashboards.Clear();
    m_functions.Clear();
    m_exceptions.clear();
    // The prepared statements are finalised here, in the destructor body, because the connections
    // they belong to close afterwards as members, and sqlite3_close refuses a connection that
    // still has statements open.
    if (m_groupRowStmt) sqlite3_finalize(m_groupRowStmt);
    m_groupRowStmt = nullptr;
    if (m_functionStmt) sqlite3_finalize(m_functionStmt);
    m_functionStmt = nullptr;
    // The loop variable is a reference to the pointer, so setting it to null clears the array slot
    // itself and not a copy.
    for (sqlite3_stmt*& stmt : m_editStmts) {
        if (stmt) sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    m_lock.Unlock();
    // m_shippedDb and m_userDb close their connections as members.
}

// Repeated calls give the same object, as the pointer is read again under the mutex. The new
// object holds no definitions until Initialize has run on it.
CounterMgr* CounterMgr::CreateInstance() {
    std::lock_guard<std::mutex> guard(s_createLock);
    CounterMgr* instance = s_instance.load();
    if (!instance) {
        instance = new CounterMgr();
        s_instance.store(instance);
    }
    return instance;
}

CounterMgr* CounterMgr::GetInstance() {
    CounterMgr* instance = s_instance.load();
    if (instance) return instance;
    // The negated string literal is false, so a build with asserts stops here. With NDEBUG the
    // line disappears and the caller gets a newly created instance that has not been initialised.
    assert(!"CounterMgr used before start-up created it, or after the stop routine destroyed it");
    return CreateInstance();
}

// Gives null when there is no instance and never creates one, which lets the definition
// transactions below run without a manager.
CounterMgr* CounterMgr::PeekInstance() { return s_instance.load(); }

void CounterMgr::DestroyInstance() {
    qxTrace("CounterMgr::DestroyInstance");
    std::lock_guard<std::mutex> guard(s_createLock);
    // The pointer is swapped out before the delete, so later calls no longer receive the dying
    // object. Pointers handed out earlier become invalid, so their users must have finished. A
    // second call deletes null, which does nothing.
    CounterMgr* instance = s_instance.exchange(nullptr);
    delete instance;
}

// ---------------------------------------------------------------------------------------------
// Start-up

int CounterMgr::Initialize() {
    qxTrace("CounterMgr::Initialize");
    qxString shipped, user;
    PathMgr::GetCountersDefPath(shipped);
    PathMgr::GetConfigCountersDefPath(user);
    return Initialize(shipped.GetText(), user.GetText());
}

int CounterMgr::Initialize(const char* shippedPath, const char* userPath) {
    // The files are opened on the first call only; a later call keeps those connections and
    // ignores the paths it is given.
    if (!m_opened) {
        OpenFiles(shippedPath, userPath);
        m_opened = 1;
    }
    if (!CreateTables()) return 0;
    if (!vIsSchemaVersionSame()) {
        qxSQLite db;
        UseUserDefinitions(db);
        double stored = 0;
        // The version is written when none can be read or the stored one is lower, so a file with
        // a higher version keeps its number. If kSchemaText were "2.0", a stored 1.5 would be
        // updated and a stored 2.5 left alone.
        if (!InternalGetExistingSchemaVersion(db, stored) || stored < atof(kSchemaText)) vUpdateSchemaVersion();
    }
    if (!LoadAllProperties(0)) return 0;
    PopulateFromSqlite();
    LoadScriptFiles();
    // A user file no program of this generation has resolved yet still holds its copy of the
    // old shipped dashboard; the dashboard load removes it.
    m_migrateDashboards = AppVersionRowMissing();
    int loaded = 0;
    // Three ways lead to the counters. With the latest application version recorded, the resolved
    // counters are loaded directly. Otherwise they are resolved and marked first and then loaded.
    // If resolving fails, loaded stays 0 and the fallback further down takes over.
    if (vIsLatestAppVersion()) {
        // The generic functions first: their temporary table is dropped before the counters'
        // resolution makes its own on the same connection.
        if (IsGenericFunctionsModified()) {
            int resolved = LoadResolvedGenFuncs();
            // The ready flag is set whether or not resolving worked; on failure the next line
            // loads the generic functions from source 0 instead.
            SetGenericFunctionsReady(1);
            if (!resolved) LoadGenericFunctions(0);
        } else {
            LoadGenericFunctions(0);
        }
        loaded = vLoadResolvedCounters();
    } else if (vResolveAndMarkCounters()) {
        if (IsGenericFunctionsModified()) {
            // The && matters: the resolved functions are loaded only once marking has succeeded.
            int resolved = vResolveAndMarkGenericFunctions() && LoadResolvedGenFuncs();
            SetGenericFunctionsReady(1);
            if (!resolved) LoadGenericFunctions(0);
        } else {
            LoadGenericFunctions(0);
        }
        // Reached only after vResolveAndMarkCounters succeeded, so a failed resolution does not
        // record the new version. A failure of the generic functions alone does not hold it back,
        // as they have their own fallback.
        vUpdateAppVersion();
        loaded = vLoadResolvedCounters();
    } else {
        LoadGenericFunctions(0);
    }
    // Covers both a resolved load that failed and one that was not tried. requireValid is 0 here,
    // so conflicted and unmerged counters are accepted too.
    if (!loaded) loaded = LoadAllCounters(0, 0);
    LoadDashBoardDetails();
    return loaded;
}

// Only a user file that cannot be opened gives 0. A failed ATTACH is logged and the result is
// still 1.
int CounterMgr::OpenFiles(const char* shippedPath, const char* userPath) {
    m_shippedPath.SetAs(shippedPath ? shippedPath : "");
    m_userPath.SetAs(userPath ? userPath : "");
    // The shipped copy is only ever read.
    OpenSQLiteDBUri(m_shippedPath.GetText(), m_shippedDb, g_MainLog, 1);
    if (!OpenSQLiteDBUri(m_userPath.GetText(), m_userDb, g_MainLog, 0)) return 0;
    // Limits the user's definition file to reading and writing by its owner.
    chmod(m_userPath.GetText(), 0600);
    SetLoggers();
    qxSQLite db;
    UseUserDefinitions(db);
    sqlite3_stmt* stmt = nullptr;
    // Attaching the shipped file to the user's connection lets one statement read both, with the
    // shipped tables under the prefix pristine_db. The mode=ro parameter keeps the attached copy
    // read-only, and binding the URI avoids having to quote the path inside the SQL.
    std::string uri = SQLiteFileUri(m_shippedPath.GetText(), "mode=ro");
    int ok = db.Prepare(&stmt, "ATTACH DATABASE ? AS pristine_db");
    if (ok) {
        db.BindText(&stmt, 1, uri.c_str());
        ok = db.Step(&stmt, 1);
    }
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "CounterMgr: Query execution falied -- %s", db.GetErrorText());
    db.Finalize(&stmt);
    return 1;
}

// Copies the current g_MainLog into both connections. It runs again each time a connection is
// handed out through the two methods below, so a logger set after the files were opened is picked
// up.
void CounterMgr::SetLoggers() {
    m_shippedDb.m_logger = g_MainLog;
    m_userDb.m_logger = g_MainLog;
}

int CounterMgr::UseUserDefinitions(qxSQLite& db) {
    SetLoggers();
    db.UseConnection(m_userDb, nullptr);
    return 1;
}

int CounterMgr::UsePristineDefinitions(qxSQLite& db) {
    SetLoggers();
    db.UseConnection(m_shippedDb, nullptr);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Transactions

int CounterMgr::HandleTransaction(int kind, qxSQLite& db) {
    // kind is the index into this table: 0 begins, 1 commits (END is SQLite's other word for
    // COMMIT) and 2 rolls back. IMMEDIATE asks for the write lock at the start, so a competing
    // writer is met here and not halfway through the changes.
    static const char* const kStatements[] = {"BEGIN IMMEDIATE TRANSACTION", "END TRANSACTION",
                                              "ROLLBACK TRANSACTION"};
    if (kind < 0 || kind > 2) {
        qxLogError(kSource, __LINE__, kind, nullptr, "HandleTransaction: Invalid transaction");
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, kStatements[kind])) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "QorvalAPI::vHandleTransaction: Unable to prepare SQLite statement -- %s", db.GetErrorText());
        return 0;
    }
    int ok = db.Step(&stmt, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "QorvalAPI::vHandleTransaction: Unable to execute SQLite statement -- %s", db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}

// On success the user connection's write lock stays held until EndDefinitionTransaction, so each
// successful call needs exactly one matching end. On failure the lock is already released and the
// end must not be called.
int CounterMgr::BeginDefinitionTransaction(qxSQLite* db) {
    CounterMgr* mgr = PeekInstance();
    // The lock applies only when db runs on the user's connection. Threads sharing one connection
    // also share its transaction, so without the lock one thread's commit would take in another's
    // half-done writes. The m_db test keeps a null handle from matching an unopened connection.
    qxMutex* lock = mgr && mgr->m_userDb.m_db && db->GetHandle() == mgr->m_userDb.m_db ? &mgr->m_userDb.m_writeLock
                                                                                       : nullptr;
    if (lock) lock->Lock();
    qxString error;
    if (db->Exec("BEGIN IMMEDIATE TRANSACTION", error)) return 1;
    if (lock) lock->Unlock();
    return 0;
}

// Finds the lock by the same test as the begin, so db must still be on the same connection. The
// result is 1 only for a completed commit; a requested rollback gives 0 as well.
int CounterMgr::EndDefinitionTransaction(qxSQLite* db, int commit) {
    CounterMgr* mgr = PeekInstance();
    qxMutex* lock = mgr && mgr->m_userDb.m_db && db->GetHandle() == mgr->m_userDb.m_db ? &mgr->m_userDb.m_writeLock
                                                                                       : nullptr;
    qxString error;
    int ok = commit && db->Exec("COMMIT TRANSACTION", error);
    // Runs for a requested rollback and also after a failed COMMIT, since SQLite can leave the
    // transaction open then, for example when the database is busy. The lock is released only
    // afterwards, so the next holder does not start inside this transaction.
    if (!ok) db->Exec("ROLLBACK TRANSACTION", error);
    if (lock) lock->Unlock();
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Loading

int CounterMgr::LoadAllCounters(int source, int requireValid) {
    // The write lock covers the whole load, so readers do not see a half-filled table. Nothing is
    // cleared first: a group already in the table whose row is absent from this source stays.
    m_lock.WriteLock();
    qxSQLite db;
    db.UseConnection(*Source(source), nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT group_id, group_type, group_name, enabled, dirty, sequence_id FROM group_master "
                           "ORDER BY sequence_id")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadAllCounters: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        m_lock.Unlock();
        return 0;
    }
    // Step also succeeds at the end of the rows, so the last result has to be checked to tell a
    // row from the end.
    while (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
        const char* name = db.GetText(&stmt, 2);
        if (!name) continue;
        int groupId = db.GetInt(&stmt, 0);
        auto* group = new CounterGroup(groupId, name);
        if (group->LoadCounters(&db, source, requireValid)) {
            // The column numbers follow the SELECT list: 1 is the type, 5 the sequence and 3 the
            // switch. Changing the order of that list means changing these too. The dirty column,
            // 4, is not copied to the group.
            group->SetType(db.GetInt(&stmt, 1));
            group->SetSequence(db.GetInt(&stmt, 5));
            group->SetEnabled(db.GetInt(&stmt, 3));
            char key[16];
            IdKey(key, groupId);
            m_groups.Insert(key, group);
        } else {
            qxLogError(kSource, __LINE__, -1, nullptr, "LoadAllCounters: No valid counters found group with ID %d",
                       groupId);
            delete group;
        }
    }
    db.Finalize(&stmt);
    m_lock.Unlock();
    return 1;
}

int CounterMgr::LoadAllCountersFromGroup(const char* groupName, int source, int requireValid) {
    m_lock.WriteLock();
    qxSQLite db;
    db.UseConnection(*Source(source), nullptr);
    sqlite3_stmt* stmt = nullptr;
    // Gathers the clean-up that every exit after a successful prepare needs: log, finalise,
    // unlock. The logged line number is that of the lambda, so it is the message text that tells
    // which step failed.
    auto fail = [&](const char* format, const char* arg) {
        qxLogError(kSource, __LINE__, -1, nullptr, format, arg);
        db.Finalize(&stmt);
        m_lock.Unlock();
        return 0;
    };
    if (!db.Prepare(&stmt, "SELECT group_id, group_type, sequence_id, enabled FROM group_master WHERE group_name = ?")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadAllCountersFromGroup: Failed to load counters from %s DB -- %s",
                   SourceWord(source), db.GetErrorText());
        m_lock.Unlock();
        return 0;
    }
    db.BindText(&stmt, 1, groupName ? groupName : "");
    if (!db.Step(&stmt, 1))
        return fail("LoadAllCountersFromGroup: SQLite statement excution failed -- %s", db.GetErrorText());
    if (db.GetLastResult() != SQLITE_ROW)
        return fail("LoadAllCountersFromGroup: Group with name %s not found", groupName ? groupName : "");
    int groupId = db.GetInt(&stmt, 0);
    // An id of 0 or below is treated as an unreadable row, before any group is built.
    if (groupId <= 0)
        return fail("LoadAllCountersFromGroup: Couldn't retrieve values from result-set -- %s", db.GetErrorText());
    auto* group = new CounterGroup(groupId, groupName);
    group->SetType(db.GetInt(&stmt, 1));
    group->SetSequence(db.GetInt(&stmt, 2));
    group->SetEnabled(db.GetInt(&stmt, 3));
    db.Finalize(&stmt);
    if (!group->LoadCounters(&db, source, requireValid)) {
        delete group;
        return fail("LoadAllCountersFromGroup: No valid counters found group with name %s", groupName);
    }
    char key[16];
    IdKey(key, groupId);
    m_groups.Insert(key, group);
    m_lock.Unlock();
    return 1;
}

// Reloads one counter in its group. If the group is not in the table, one is built from the
// source's row and stays private to this call until the counter has loaded; only then is it
// inserted under the write lock. If the counter does not load, the new group is deleted and the
// table stays as it was.
int CounterMgr::LoadCounter(int groupId, int counterId, int source, int skipConflicted) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    CounterGroup* created = nullptr;
    qxSQLite db;
    db.UseConnection(*Source(source), nullptr);
    if (!group) {
        sqlite3_stmt* stmt = nullptr;
        const char* sql = "SELECT group_name, group_type, sequence_id, enabled FROM group_master WHERE group_id = ?";
        int ok = 0;
        if (!db.Prepare(&stmt, sql)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "LoadCounter: Failed to load counter from %s DB -- %s",
                       SourceWord(source), db.GetErrorText());
        } else {
            db.BindInt(&stmt, 1, groupId);
            if (!db.Step(&stmt, 1))
                qxLogError(kSource, __LINE__, -1, nullptr, "LoadCounter: SQLite statement excution failed -- %s",
                           db.GetErrorText());
            else if (db.GetLastResult() != SQLITE_ROW)
                qxLogError(kSource, __LINE__, -1, nullptr, "LoadCounter: Group with ID %d not found", groupId);
            else if (!db.GetText(&stmt, 0))
                qxLogError(kSource, __LINE__, -1, nullptr,
                           "LoadCounter: Couldn't retrieve values from result-set -- %s", db.GetErrorText());
            else
                ok = 1;
        }
        if (!ok) {
            db.Finalize(&stmt);
            m_lock.Unlock();
            return 0;
        }
        // The text column belongs to the statement, so the group is built from it before Finalize.
        created = new CounterGroup(groupId, db.GetText(&stmt, 0));
        created->SetType(db.GetInt(&stmt, 1));
        int sequence = db.GetInt(&stmt, 2), enabled = db.GetInt(&stmt, 3);
        db.Finalize(&stmt);
        // The user's row (when there is one) holds the group's order and switch.
        qxSQLite user;
        user.UseConnection(m_userDb, nullptr);
        if (user.GetHandle() && user.Prepare(&stmt, sql)) {
            user.BindInt(&stmt, 1, groupId);
            if (user.Step(&stmt, 1) && user.GetLastResult() == SQLITE_ROW) {
                // Only order and switch are overridden; name and type stay those of the source.
                // For example, a shipped row with sequence 5 and enabled 1 and a user row with 9
                // and 0 give a group with sequence 9, disabled.
                sequence = user.GetInt(&stmt, 2);
                enabled = user.GetInt(&stmt, 3);
            }
            user.Finalize(&stmt);
        }
        created->SetSequence(sequence);
        created->SetEnabled(enabled);
        group = created;
    }
    // The manager's read lock is still held, which keeps a writer from removing the group while
    // its counter is being replaced.
    int loaded = group->LoadCounter(&db, counterId, source, skipConflicted);
    m_lock.Unlock();
    if (created) {
        if (loaded) {
            char key[16];
            IdKey(key, groupId);
            m_lock.WriteLock();
            m_groups.Insert(key, created);
            m_lock.Unlock();
        } else {
            delete created;
        }
    }
    return loaded;
}

// Without a name, each file in kScriptFiles is loaded. A pack that does not open, or a file that
// is missing or empty, leaves the stored texts unchanged. The pack is opened before the lock is
// taken, so readers do not wait for that.
void CounterMgr::LoadScriptFiles(const char* name) {
    qxString path;
    PathMgr::GetResFilePath(path);
    qxResourceMgr pack(path.GetText(), g_MainLog);
    if (!pack.Open()) return;
    m_lock.WriteLock();
    auto load = [&](const char* file) {
        int length = 0;
        const char* text = pack.ReadFile(file, &length);
        if (!text || length == 0) return;
        m_scriptFiles.Insert(file, new qxString(text));  // the text ends at its first NUL byte
    };
    if (name) {
        load(name);
    } else {
        for (const char* file : kScriptFiles) load(file);
    }
    m_lock.Unlock();
}

int CounterMgr::GetScriptFile(const char* name, qxString& out) {
    m_lock.ReadLock();
    auto* text = static_cast<qxString*>(m_scriptFiles.Find(name ? name : ""));
    // The text is copied out under the lock, because a reload may replace the stored string. When
    // the name is unknown, out keeps its old content.
    if (text) out.SetAs(*text);
    m_lock.Unlock();
    return text ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Lookups and changes

CounterGroup* CounterMgr::FindGroupUnlocked(int groupId) {
    // The caller must hold m_lock, for reading or writing, and keep it for as long as it uses the
    // result. An unknown id gives null.
    char key[16];
    IdKey(key, groupId);
    return static_cast<CounterGroup*>(m_groups.Find(key));
}

// The lock covers only the lookup, so the pointer stays good only while nobody removes or replaces
// the group.
CounterGroup* CounterMgr::GetGroup(int groupId) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    m_lock.Unlock();
    return group;
}

// Compares names without regard to case and returns the first match in table order. A null name
// skips the loop and gives null. As with GetGroup, the pointer is used after the lock is gone.
CounterGroup* CounterMgr::GetGroupByName(const char* name) {
    CounterGroup* found = nullptr;
    m_lock.ReadLock();
    qxString groupName;
    for (qxDictionaryIterator it(m_groups); name && !it.IsEnd(); it.Next()) {
        auto* group = static_cast<CounterGroup*>(it.GetValue());
        group->GetName(groupName);
        if (groupName.EqualsNoCase(name)) {
            found = group;
            break;
        }
    }
    m_lock.Unlock();
    return found;
}

int CounterMgr::IsCounterEnabled(int groupId, int counterId) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    // Both switches must be on: an enabled counter in a disabled group counts as disabled, and so
    // does one whose group is unknown.
    int enabled = group && group->IsEnabled() && group->IsCounterEnabled(counterId) ? 1 : 0;
    m_lock.Unlock();
    return enabled;
}

int CounterMgr::IsGroupInList(const char* list, int groupId) { return Counter::IsGroupInList(list, groupId); }

int CounterMgr::IsCounterEnabledForServer(int groupId, int counterId, const char* disabledGroups) {
    // The server's own list is checked first, so a group named there is off for that server even
    // when it is enabled in the definitions.
    if (IsGroupInList(disabledGroups, groupId)) return 0;
    return IsCounterEnabled(groupId, counterId);
}

int CounterMgr::IsGroupExists(int groupId) { return GetGroup(groupId) ? 1 : 0; }

void CounterMgr::GetCounterDetails(int groupId, int counterId, qxDictionary& table) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    if (group) group->GetCounterProperties(counterId, table);
    m_lock.Unlock();
    // After the unlock the pointer is only tested for null and not followed.
    if (!group) qxLogError(kSource, __LINE__, -1, nullptr, "GetCounterDetails: No Group with ID -- %d", groupId);
}

int CounterMgr::GetGroupType(int groupId) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    // 0 is also the type of a group before SetType has run, so this value alone does not prove
    // that the group is absent.
    int type = group ? group->GetType() : 0;
    m_lock.Unlock();
    return type;
}

int CounterMgr::GetCounterSequence(int groupId, int counterId) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    int sequence = group ? group->GetCounterSequence(counterId) : 0;
    m_lock.Unlock();
    return sequence;
}

// An unknown group leaves out untouched, as in the two methods after this one, so a caller that
// reuses a string should clear it first.
void CounterMgr::GetGroupName(int groupId, qxString& out) {
    m_lock.ReadLock();
    if (CounterGroup* group = FindGroupUnlocked(groupId)) group->GetName(out);
    m_lock.Unlock();
}

void CounterMgr::GetCounterName(int groupId, int counterId, qxString& out) {
    m_lock.ReadLock();
    if (CounterGroup* group = FindGroupUnlocked(groupId)) group->GetCounterName(counterId, out);
    m_lock.Unlock();
}

void CounterMgr::GetCounterMd5(int groupId, int counterId, qxString& out) {
    m_lock.ReadLock();
    if (CounterGroup* group = FindGroupUnlocked(groupId)) group->GetCounterMd5(counterId, out);
    m_lock.Unlock();
}

// The read lock is enough because the group's field changes and the table does not. Type, sequence
// and name are copied out under the lock so that the database write can run without it. The final
// 0 in that write is the dirty flag.
int CounterMgr::SetGroupEnabled(int groupId, int enabled, const char* caller) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    int type = 0, sequence = 0;
    qxString name;
    if (group) {
        group->SetEnabled(enabled);
        type = group->GetType();
        sequence = group->GetSequence();
        group->GetName(name);
    }
    m_lock.Unlock();
    if (!group) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Group with ID %d not found", caller, groupId);
        return 0;
    }
    return InsertGroupDetailsToLocalSQLite(groupId, type, name.GetText(), sequence, enabled, 0);
}

void CounterMgr::EnableGroup(int groupId) { SetGroupEnabled(groupId, 1, "EnableGroup"); }

void CounterMgr::DisableGroup(int groupId) { SetGroupEnabled(groupId, 0, "DisableGroup"); }

void CounterMgr::SetGroupSequence(int groupId, int sequence) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    if (!group) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "DisableGroup: Group with ID %d not found", groupId);
        return;
    }
    int stored = 0;
    // Looks in the user's file first and then in the shipped one, stopping at the first sequence
    // that is not 0, so a stored 0 counts as not found. With 0 in the user's row and 4 in the
    // shipped one, stored becomes 4.
    for (int source = 0; source <= 1 && stored == 0; ++source) {
        qxSQLite db;
        db.UseConnection(*Source(source), nullptr);
        sqlite3_stmt* stmt = nullptr;
        if (db.GetHandle() && db.Prepare(&stmt, "SELECT sequence_id FROM group_master WHERE group_id = ?")) {
            db.BindInt(&stmt, 1, groupId);
            if (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) stored = db.GetInt(&stmt, 0);
            db.Finalize(&stmt);
        }
    }
    group->SetSequence(sequence);
    // Compares with the stored sequence, not with the one the group held in memory. With 4 stored,
    // setting 4 gives 0 and setting 7 gives 1.
    int dirty = sequence != stored ? 1 : 0;
    group->SetDirty(dirty);
    int type = group->GetType(), enabled = group->IsEnabled();
    qxString name;
    group->GetName(name);
    m_lock.Unlock();
    InsertGroupDetailsToLocalSQLite(groupId, type, name.GetText(), sequence, enabled, dirty);
}

void CounterMgr::RemoveEmptyGroups() {
    m_lock.WriteLock();
    // The keys are collected as copies and removed in a second pass, because removing an entry
    // during the walk would pull it from under the iterator.
    std::vector<std::string> empty;
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next())
        if (static_cast<CounterGroup*>(it.GetValue())->IsEmpty()) empty.emplace_back(it.GetKey()->GetText());
    for (const std::string& key : empty) m_groups.Remove(key.c_str());
    m_lock.Unlock();
}

// Writes groups separated by ";" and each group's counter ids after ":". Group 1 with counters
// 1001 and 2, followed by an empty group 3, gives "1:1001,2;3:".
void CounterMgr::DescribeForTest(qxString& out) {
    out.Clear();
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next()) {
        auto* group = static_cast<CounterGroup*>(it.GetValue());
        if (out.GetLength()) out.Add(";");
        out.Add(it.GetKey()->GetText());
        out.Add(":");
        // The manager's lock is taken first and the group's inside it. Code that takes both must
        // keep this order, or two threads could wait for each other.
        group->GetLock().ReadLock();
        int first = 1;
        for (qxDictionaryIterator c(group->GetCountersUnlocked()); !c.IsEnd(); c.Next()) {
            if (!first) out.Add(",");
            first = 0;
            out.Add(c.GetKey()->GetText());
        }
        group->GetLock().Unlock();
    }
    m_lock.Unlock();
}

// Appends to out without clearing it and returns the total over the enabled groups: two groups
// giving 3 and 4 statements return 7, whatever a disabled group holds.
int CounterMgr::AppendAllCounterStatements(qxString& out, const char* groupFlags) {
    int count = 0;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next()) {
        auto* group = static_cast<CounterGroup*>(it.GetValue());
        if (group->IsEnabled()) count += group->AppendAllStatements(out, groupFlags);
    }
    m_lock.Unlock();
    return count;
}

// The comparison ignores case, so the "Group" and "Name" entries that GetCounterProperties adds
// match the lower-case words here. Null is turned away first because strcasecmp must not be given
// it.
int CounterMgr::IsCounterDetailKey(const char* name) {
    static const char* const kKeys[] = {"group", "name", "Enabled", "Sequence", "EnableDisableOnly"};
    if (!name) return 0;
    for (const char* key : kKeys)
        if (strcasecmp(key, name) == 0) return 1;
    return 0;
}

// Matches the whole name without regard to case: "mailalert" gives "No", and "chart" finds Chart
// but not BarChart. A name without a default returns 0 and leaves out as it was.
int CounterMgr::GetDefaultPropertyValue(const char* name, qxString& out) {
    static const char* const kDefaults[][2] = {
        {"MailAlert", "No"},       {"WarmUpRequired", "No"},           {"Chart", "No"},
        {"BarChart", "No"},        {"NotifyStableOverride", "Disable"}, {"NotifyTillStableOverride", "Disable"},
        {"SendStatusInfo", "No"}, {"Catalog", "MySQL"},
    };
    if (!name) return 0;
    for (const auto& entry : kDefaults) {
        if (strcasecmp(entry[0], name) == 0) {
            out.SetAs(entry[1]);
            return 1;
        }
    }
    return 0;
}


