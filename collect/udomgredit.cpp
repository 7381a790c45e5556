// UdoMgr editing: adding, editing, enabling, disabling and deleting custom objects, dropping a
// customisation and keeping one over a changed shipped definition. Every change is written to
// the user's Udo.def first, in one transaction with bound values (the udo_master row and all
// content rows of the id, replaced from the new property set), and only then made in memory,
// under the manager's write lock. Ids of the user's objects are never used twice: a one-row
// table of the user's file keeps the highest id ever given.
#include <sqlite3.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "collect/udomgr.h"
#include "src/qxlockguard.h"
#include "src/qxlogger.h"

namespace {

// Changes custom objects in the user's database and then in the maps. The entry points take m_lock
// for writing and open their own connection; the helpers named Locked rely on that lock being
// held. The SQL of a change runs as a lambda inside InTransaction, and its failure ends the work
// on that object before its map entry is touched. Ids below 1000 belong to shipped objects, whose
// shipped definition returns when the user's rows go; objects from 1000 up disappear with their
// rows.
const char kSource[] = "udomgr";
// Both the floor for new ids and the border that decides whether a removed object has a shipped
// definition to fall back to.
const int kFirstUserId = 1000;

// Test switch read by WriteRowsLocked: while it is not 0, a content row is given a NULL id, so
// that a failure in mid-transaction and its rollback can be exercised.
std::atomic<int> s_failContentWrite{0};

// Property id -> name (ids 1 to 10).
const char* const kPropertyNames[] = {nullptr,         "enabled",    "collectionInterval", "sql",       "servers",
                                      "keyColumns",    "purgingInterval", "metricType",   "metricKind", "metricUnit",
                                      "metricValueType"};

const char* KindWord(int type) {
    switch (type) {
        case kUdoSql: return "Custom SQL";
        case kUdoAws: return "Custom AWS Object";
        case kUdoGcs: return "Custom GCS Object";
        case kUdoSky: return "Custom SKY Object";
        default: return "Custom object";
    }
}

bool PositiveInteger(const std::string& text) {
    if (text.empty()) return false;
    // strtoll reports overflow through errno but does not reset it on success, so an old error has
    // to be cleared first.
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    // The whole text must be used up, so "60" passes and "60s" fails. "0" and "2147483648" fail
    // too, the latter because it does not fit a 32-bit int.
    return !errno && end && *end == 0 && value > 0 && value <= 2147483647LL;
}

// Prepares sql into stmt, binds value as its one parameter and steps it; 1 or 0.
int StepWithInt(qxSQLite& db, sqlite3_stmt** stmt, const char* sql, int value) {
    // The statement is left open on success and failure alike, and the caller finalizes it after
    // its last use.
    if (!db.Prepare(stmt, sql)) return 0;
    db.BindInt(stmt, 1, value);
    return db.Step(stmt, 1);
}

}  // namespace

void UdoMgr::SetFailContentWriteForTest(int fail) { s_failContentWrite.store(fail); }

void UdoMgr::DuplicateNameMessage(int type, qxString& message) {
    message.Sprintf("\"%s with this name already exists!\"", KindWord(type));
}

int UdoMgr::PropertiesOf(const UdoParams& params, std::map<int, std::string>& out) const {
    out.clear();
    for (const auto& param : params) {
        qxString id;
        // Names that GetPropertyId does not know are dropped without an error, and the range check
        // below keeps each number usable as an index into kPropertyNames.
        if (!GetPropertyId(param.first.c_str(), id)) continue;
        const int number = atoi(id.GetText());
        if (number >= 1 && number <= kUdoPropMetricValueType) out[number] = param.second;  // the last one wins
    }
    return 1;
}

std::shared_ptr<Udo> UdoMgr::FindByIdLocked(int type, int id) const {
    qxDictionary* map = MapOf(type);
    if (!map) return nullptr;
    // The maps are keyed by name, so finding an id means walking all entries. The returned shared
    // pointer keeps the object alive after its map entry has been removed, which the edit and
    // delete paths rely on.
    for (qxDictionaryIterator it(*map); !it.IsEnd(); it.Next()) {
        auto* held = static_cast<std::shared_ptr<Udo>*>(it.GetValue());
        if ((*held)->GetId() == id) return *held;
    }
    return nullptr;
}

void UdoMgr::RemoveLocked(int type, const Udo& object) {
    // The key comes from the object and not from the request, so a renamed object is still removed
    // under the name it had.
    qxString name;
    object.GetName(name);
    if (qxDictionary* map = MapOf(type)) map->Remove(name.GetText());
}

void UdoMgr::PutLocked(int type, std::shared_ptr<Udo> object) {
    qxDictionary* map = MapOf(type);
    if (!map) return;
    qxString name;
    object->GetName(name);
    // The object's own name is the key, so it must be set before this call. An entry already under
    // that name is replaced.
    map->Remove(name.GetText());
    map->Insert(name.GetText(), new std::shared_ptr<Udo>(std::move(object)));
}

int UdoMgr::ShippedMd5(qxSQLite& db, int id, qxString& md5) {
    md5.Clear();
    // An empty md5 with result 1 is a normal answer: no shipped file is attached, or it does not
    // have this id. Just a failed query gives 0, which makes the callers give up their
    // transaction.
    if (!m_attached) return 1;
    sqlite3_stmt* stmt = nullptr;
    int ok = db.Prepare(&stmt, "SELECT md5 FROM `pristine_db`.[udo_master] WHERE [id] = ?");
    if (ok) {
        db.BindInt(&stmt, 1, id);
        ok = db.Step(&stmt, 1);
        if (ok && db.GetLastResult() == SQLITE_ROW && db.GetText(&stmt, 0)) md5.SetAs(db.GetText(&stmt, 0));
    }
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "AddEditUdo: Unable to get md5 from pristine db -- %s", db.GetText());
    db.Finalize(&stmt);
    return ok;
}

int UdoMgr::NextUserId(qxSQLite& db) {
    sqlite3_stmt* stmt = nullptr;
    // The result is the largest of 1000, the highest stored id plus 1 and the kept mark plus 1. If
    // udo_master ends at 1004 but the mark says 1007, because later objects were deleted, the next
    // id is 1008. If the file holds nothing but a customised shipped object with id 12, it is
    // 1000.
    int64_t next = kFirstUserId;
    int ok = db.Prepare(&stmt, "SELECT max(id) AS id FROM udo_master") && db.Step(&stmt, 1);
    if (ok && db.GetLastResult() == SQLITE_ROW && db.GetInt64(&stmt, 0) + 1 > next) next = db.GetInt64(&stmt, 0) + 1;
    int marked = 0;
    // The mark table is first created when WriteRowsLocked stores a user's object, so a file
    // without it is normal and must not make the query below fail.
    ok = ok && db.Prepare(&stmt, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'udo_id_mark'") &&
         db.Step(&stmt, 1);
    if (ok && db.GetLastResult() == SQLITE_ROW) marked = db.GetInt(&stmt, 0);
    if (ok && marked) {
        ok = db.Prepare(&stmt, "SELECT max([last_id]) FROM [udo_id_mark]") && db.Step(&stmt, 1);
        if (ok && db.GetLastResult() == SQLITE_ROW && db.GetInt64(&stmt, 0) + 1 > next) next = db.GetInt64(&stmt, 0) + 1;
    }
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "GetMaxUdoId: Unable to execute SQLite statement -- %s", db.GetText());
    db.Finalize(&stmt);
    return ok ? static_cast<int>(next) : -1;
}

// Inside the caller's transaction: the object's rows replaced by id, name, type and props.
int UdoMgr::WriteRowsLocked(qxSQLite& db, int id, const char* name, int type, const std::map<int, std::string>& props,
                            qxString& md5) {
    // The md5 of the current shipped definition is stored with the user's row and handed back to
    // the caller, which can put it on the object in memory. For an id the shipped file lacks it is
    // empty.
    if (!ShippedMd5(db, id, md5)) return 0;
    sqlite3_stmt* stmt = nullptr;
    // REPLACE drops the old row and inserts a new one, so a column not listed here, such as
    // conflicted, goes back to its default.
    int ok = db.Prepare(&stmt, "INSERT OR REPLACE INTO [udo_master] ([id], [name], [type], [md5]) VALUES(?,?,?,?)");
    if (ok) {
        db.BindInt(&stmt, 1, id);
        db.BindText(&stmt, 2, name);
        db.BindInt(&stmt, 3, type);
        db.BindText(&stmt, 4, md5);
        ok = db.Step(&stmt, 1);
    }
    // The old rows go first, because a property that is missing from props would otherwise keep
    // its former value.
    ok = ok && StepWithInt(db, &stmt, "DELETE FROM [content] WHERE [udo_id] = ?", id);
    ok = ok && db.Prepare(&stmt, "INSERT INTO [content] ([udo_id], [property_id], [value]) VALUES (?, ?, ?)");
    for (auto it = props.begin(); ok && it != props.end(); ++it) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // round starts with a reset.
        db.Reset(&stmt);
        db.BindInt(&stmt, 1, id);
        if (s_failContentWrite.load())
            db.BindNull(&stmt, 1);  // the NOT NULL column refuses the row
        db.BindInt(&stmt, 2, it->first);
        db.BindText(&stmt, 3, it->second.c_str());
        ok = db.Step(&stmt, 1);
    }
    // Keeps a single row with the highest id. With a mark of 1005, writing id 1006 deletes that
    // row and inserts 1006; writing id 1003 deletes nothing, and the insert finds a row and adds
    // none. Being in the same transaction, the mark is rolled back together with the object.
    if (ok && id >= kFirstUserId) {
        ok = db.Prepare(&stmt, "CREATE TABLE IF NOT EXISTS [udo_id_mark] ([last_id] INTEGER NOT NULL)") &&
             db.Step(&stmt, 1) && StepWithInt(db, &stmt, "DELETE FROM [udo_id_mark] WHERE [last_id] < ?", id) &&
             StepWithInt(db, &stmt, "INSERT INTO [udo_id_mark] SELECT ? WHERE NOT EXISTS (SELECT 1 FROM [udo_id_mark])", id);
    }
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "AddNewUdo: Unable to execute SQLite statement -- %s", db.GetText());
    db.Finalize(&stmt);
    return ok;
}

int UdoMgr::DeleteRowsLocked(qxSQLite& db, int id) {
    sqlite3_stmt* stmt = nullptr;
    // The mark table is left alone, which is what keeps a deleted id from being given out again.
    // Deleting an id without rows also succeeds, so a shipped object the user has not changed
    // passes through here without error.
    const int ok = StepWithInt(db, &stmt, "DELETE FROM [content] WHERE [udo_id] = ?", id) &&
                   StepWithInt(db, &stmt, "DELETE FROM [udo_master] WHERE [id] = ?", id);
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "DeleteUdo: %s", db.GetText());
    db.Finalize(&stmt);
    return ok;
}

// Runs change inside one transaction of the user's file; 1 when it committed.
template <class Change>
int UdoMgr::InTransaction(qxSQLite& db, qxString& message, Change change) {
    qxString error;
    if (m_localNewer || !db.GetHandle()) {
        message.SetAs("The custom-object definitions cannot be changed (Udo.def is missing or from a newer version).");
        return 0;
    }
    // IMMEDIATE takes SQLite's write lock at the start, so a file locked by another writer is
    // reported before change has run.
    if (!db.Exec("BEGIN IMMEDIATE TRANSACTION", error)) {
        message.Sprintf("Udo.def could not be written: %s", error.GetText());
        return 0;
    }
    // A failing change and a failing commit both end in the rollback below. A message already set
    // is kept; the general text fills in when there is none.
    if (change() && db.Exec("END TRANSACTION", error)) return 1;
    db.Exec("ROLLBACK TRANSACTION", error);
    if (!message.GetLength()) message.SetAs("Udo.def could not be written; nothing was changed (see Qorval's log).");
    return 0;
}

// The shipped definition of an id into the type's map (with the shipped md5).
int UdoMgr::LoadShippedLocked(int id, int type) {
    qxSQLite db(m_shippedDb, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::string name, md5;
    if (db.GetHandle() && db.Prepare(&stmt, "SELECT name, md5 FROM udo_master WHERE id = ?")) {
        db.BindInt(&stmt, 1, id);
        if (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
            name = db.GetText(&stmt, 0) ? db.GetText(&stmt, 0) : "";
            md5 = db.GetText(&stmt, 1) ? db.GetText(&stmt, 1) : "";
        }
    }
    db.Finalize(&stmt);
    // Covers an id that the shipped file does not have as well as a failed read. The map is left
    // untouched in both cases.
    if (name.empty()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadPrestineCustomSQLAfterDiscardingCustomization: %s", "");
        return 0;
    }
    // The name used is the shipped one, which may differ from the user's, so callers remove the
    // user's entry themselves.
    if (qxDictionary* map = MapOf(type)) map->Remove(name.c_str());
    return LoadAUdo(id, 0, name.c_str(), md5.c_str(), type);
}

int UdoMgr::AddNewUdo(int type, const UdoParams& params, const char* name, int& id, int adding, qxString& message) {
    message.Clear();
    // When adding is set, id is an output and receives the new number; otherwise it is an input
    // that names the object to edit. The request is checked before the lock is taken, so a bad one
    // does not hold up readers.
    if (!MapOf(type) || !name || !*name) {
        message.SetAs("A custom object needs a name.");
        return 0;
    }
    std::map<int, std::string> props;
    PropertiesOf(params, props);
    if (type == kUdoSql) {
        // A request without the property fails here too, since the map's operator[] then supplies
        // an empty text.
        if (!PositiveInteger(props[kUdoPropCollectionInterval])) {
            message.SetAs("The collection interval must be a whole number of seconds above 0.");
            return 0;
        }
        if (!Udo::CheckReadStatement(props[kUdoPropSql].c_str(), message)) return 0;
    }
    // Empty values are dropped, so they are stored as absent, but sql and servers keep their empty
    // rows. A request with empty servers and empty keyColumns writes the first and leaves out the
    // second.
    for (auto it = props.begin(); it != props.end();)
        it = it->second.empty() && it->first != kUdoPropSql && it->first != kUdoPropServers ? props.erase(it) : ++it;

    qxWriteGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    // The name has to be looked up under the write lock, or another request could take it between
    // this check and PutLocked.
    std::shared_ptr<Udo> same = MapOf(type)->Find(name) ? *static_cast<std::shared_ptr<Udo>*>(MapOf(type)->Find(name))
                                                       : nullptr;
    std::shared_ptr<Udo> old;
    if (adding) {
        if (same) {
            DuplicateNameMessage(type, message);
            return 0;
        }
        if (!db.GetHandle() || (id = NextUserId(db)) < 0) {
            message.SetAs("Udo.def could not be read; nothing was changed (see Qorval's log).");
            return 0;
        }
    } else {
        old = FindByIdLocked(type, id);
        if (!old) {
            message.Sprintf("No %s has the id %d.", KindWord(type), id);
            return 0;
        }
        // An edit that keeps its name finds itself here, so just a match with another id is a
        // duplicate.
        if (same && same->GetId() != id) {
            DuplicateNameMessage(type, message);
            return 0;
        }
        // An edit that brings a shipped object back to its shipped state removes the user's rows
        // instead of storing a copy, so the object no longer counts as customised.
        if (id < kFirstUserId && IsUnchangedFromShippedLocked(id, props, name)) {
            if (!InTransaction(db, message, [&] { return DeleteRowsLocked(db, id); })) return 0;
            RemoveLocked(type, *old);
            LoadShippedLocked(id, type);
            return 1;
        }
    }
    qxString md5;
    if (!InTransaction(db, message, [&] { return WriteRowsLocked(db, id, name, type, props, md5); })) return 0;

    // A new object is built and swapped in instead of changing the old one, so code that still
    // holds the old shared pointer keeps a consistent set of values.
    auto object = std::make_shared<Udo>();
    for (const auto& p : props) object->SetProperty(kPropertyNames[p.first], p.second.c_str());
    object->SetName(name);
    object->SetId(id);
    object->SetMd5(md5.GetText());
    object->MarkChanged();
    // PutLocked clears just the new name. After a rename from "a" to "b" the entry "a" would stay
    // behind without this step.
    if (old) RemoveLocked(type, *old);
    PutLocked(type, std::move(object));
    return 1;
}

int UdoMgr::IsUnchangedFromShippedLocked(int id, const std::map<int, std::string>& props, const char* name) {
    qxSQLite db(m_shippedDb, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::string shippedName;
    std::map<int, std::string> shipped;
    // If the shipped file cannot be read the answer is 0, so the edit is stored as a customisation
    // instead of being thrown away.
    if (!db.GetHandle() || !db.Prepare(&stmt, "SELECT name FROM udo_master WHERE id = ?")) return 0;
    db.BindInt(&stmt, 1, id);
    if (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW && db.GetText(&stmt, 0)) shippedName = db.GetText(&stmt, 0);
    if (db.Prepare(&stmt, "SELECT property_id, value FROM content WHERE udo_id = ?")) {
        db.BindInt(&stmt, 1, id);
        while (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW)
            shipped[db.GetInt(&stmt, 0)] = db.GetText(&stmt, 1) ? db.GetText(&stmt, 1) : "";
    }
    db.Finalize(&stmt);
    // The comparison ignores case for the name and for the values: servers "DB1" and "db1" count
    // as equal, so an edit that changes nothing but case is taken as unchanged.
    if (shippedName.empty() || strcasecmp(shippedName.c_str(), name) != 0) return 0;
    // The whole property set counts: a value the shipped object lacks, or a shipped value the
    // request drops, is a change.
    for (const auto& p : props) {
        // A property the shipped object lacks is compared as "", so an empty servers value in the
        // request matches a shipped object without servers. A shipped keyColumns of "id" that the
        // request leaves out is caught by the second loop.
        auto found = shipped.find(p.first);
        if (strcasecmp(found == shipped.end() ? "" : found->second.c_str(), p.second.c_str()) != 0) return 0;
    }
    for (const auto& p : shipped)
        if (!props.count(p.first) && !p.second.empty()) return 0;
    return 1;
}

int UdoMgr::EnableOrDisableUdo(const char* name, int enable, qxString& message) {
    message.Clear();
    qxWriteGuard guard(m_lock);
    // Looks in the custom SQL map alone, so the name of a cloud object is reported as unknown.
    auto* held = static_cast<std::shared_ptr<Udo>*>(m_sqlUdos.Find(name ? name : ""));
    if (!held) {
        message.Sprintf("No custom SQL object is named %s.", name ? name : "");
        return 0;
    }
    std::shared_ptr<Udo> object = *held;
    // WriteRowsLocked replaces all content rows of the id, so the values that do not change must
    // be collected and written again with the new flag. For a shipped object this write creates
    // the user's copy.
    std::map<int, std::string> props;
    props[kUdoPropEnabled] = enable ? "1" : "0";
    qxString value;
    // The user's copy holds all six properties; a missing one is written empty (an empty
    // purging interval purges nothing, as a missing one).
    for (int property = kUdoPropCollectionInterval; property <= kUdoPropPurgingInterval; ++property) {
        value.Clear();
        object->FindProperty(qxString(kPropertyNames[property]), value);
        props[property] = value.GetText();
    }
    qxString objectName, md5;
    object->GetName(objectName);
    qxSQLite db(m_localDb, nullptr);
    if (!InTransaction(db, message, [&] {
            return WriteRowsLocked(db, object->GetId(), objectName.GetText(), kUdoSql, props, md5);
        }))
        return 0;
    // Reached after the commit, so a failed write leaves the flag as it was. The object is changed
    // in place, so holders of its shared pointer see the new state as well.
    object->SetEnabled(enable ? 1 : 0);
    return 1;
}

int UdoMgr::DeleteUdo(const char* name, int type, qxString& message) {
    message.Clear();
    qxWriteGuard guard(m_lock);
    qxDictionary* map = MapOf(type);
    auto* held = map ? static_cast<std::shared_ptr<Udo>*>(map->Find(name ? name : "")) : nullptr;
    if (!held) {
        message.Sprintf("No %s is named %s.", KindWord(type), name ? name : "");
        return 0;
    }
    std::shared_ptr<Udo> object = *held;
    const int id = object->GetId();
    qxSQLite db(m_localDb, nullptr);
    if (!InTransaction(db, message, [&] { return DeleteRowsLocked(db, id); })) return 0;
    // The entry goes before the shipped definition is loaded, because the user may have renamed
    // the object. Afterwards id 12 is back in its shipped form, while id 1003 is gone.
    RemoveLocked(type, *object);
    if (id < kFirstUserId) LoadShippedLocked(id, type);
    return 1;
}

int UdoMgr::UserIdByName(qxSQLite& db, const char* name, int type) {
    sqlite3_stmt* stmt = nullptr;
    // Three outcomes: a positive id, 0 when no row matches, and -1 when the query fails. Both
    // callers treat 0 and -1 alike and skip the name.
    int id = 0;
    if (!db.Prepare(&stmt, "SELECT id FROM udo_master WHERE name = ? COLLATE NOCASE AND type = ?")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "GetUdoId: Prepared stmt failed");
        return -1;
    }
    db.BindText(&stmt, 1, name);
    db.BindInt(&stmt, 2, type);
    if (!db.Step(&stmt, 1)) id = -1;
    else if (db.GetLastResult() == SQLITE_ROW) id = db.GetInt(&stmt, 0);
    db.Finalize(&stmt);
    return id;
}

int UdoMgr::DiscardUserChanges(const std::vector<std::string>& names, int type, qxString& message) {
    message.Clear();
    if (!MapOf(type)) {
        message.Sprintf("Unknown custom object type %d.", type);
        return 0;
    }
    qxWriteGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    int done = 0;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        auto* held = static_cast<std::shared_ptr<Udo>*>(MapOf(type)->Find(name.c_str()));
        // The map is asked first; the file is the second source, for a row that has no map entry
        // under that name.
        const int id = held ? (*held)->GetId() : UserIdByName(db, name.c_str(), type);
        if (id <= 0) continue;
        // Each name has its own transaction. If the third one fails, the first two stay discarded
        // although the result is 0.
        if (!InTransaction(db, message, [&] { return DeleteRowsLocked(db, id); })) return 0;
        // Removal goes by id, since the map may hold the object under a name other than the
        // requested one.
        if (std::shared_ptr<Udo> object = FindByIdLocked(type, id)) RemoveLocked(type, *object);
        if (id < kFirstUserId) LoadShippedLocked(id, type);
        ++done;
    }
    if (!done) {
        message.SetAs("None of the named objects has changes of the user.");
        return 0;
    }
    return 1;
}

int UdoMgr::AcceptUserChanges(int id, const std::vector<std::string>& names, int type, qxString& message) {
    message.Clear();
    if (!MapOf(type)) {
        message.Sprintf("Unknown custom object type %d.", type);
        return 0;
    }
    qxWriteGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    std::vector<int> ids;
    // An id other than 0 takes precedence and names is then ignored.
    if (id) {
        ids.push_back(id);
    } else {
        for (const std::string& name : names) {
            if (name.empty()) continue;
            auto* held = static_cast<std::shared_ptr<Udo>*>(MapOf(type)->Find(name.c_str()));
            const int found = held ? (*held)->GetId() : UserIdByName(db, name.c_str(), type);
            if (found > 0) ids.push_back(found);
        }
    }
    int done = 0;
    for (int one : ids) {
        qxString md5, userName;
        sqlite3_stmt* stmt = nullptr;
        if (!InTransaction(db, message, [&] {
                // Storing the current shipped md5 together with conflicted = 0 ties the user's
                // version to the shipped definition as it is now.
                int ok = ShippedMd5(db, one, md5) &&
                         db.Prepare(&stmt, "UPDATE `udo_master` SET `conflicted` = 0, `md5` = ? WHERE `id` = ? AND "
                                           "`type` = ?");
                if (ok) {
                    db.BindText(&stmt, 1, md5);
                    db.BindInt(&stmt, 2, one);
                    db.BindInt(&stmt, 3, type);
                    // Exactly one changed row proves that the user's file has this id with this
                    // type. Otherwise the lambda fails and the transaction is rolled back.
                    ok = db.Step(&stmt, 1) && sqlite3_changes(db.GetHandle()) == 1;
                }
                // The name is read back from the user's row, because the map may know the object
                // under a different name and the reload below needs the user's.
                if (ok && db.Prepare(&stmt, "SELECT name FROM udo_master WHERE id = ?")) {
                    db.BindInt(&stmt, 1, one);
                    if (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) userName.SetAs(db.GetText(&stmt, 0));
                }
                db.Finalize(&stmt);
                return ok && userName.GetLength() ? 1 : 0;
            })) {
            // One id that cannot be accepted does not stop the others, so its message is dropped;
            // a text is set again at the end if none succeeded.
            message.Clear();
            continue;
        }
        // Two removals are needed: one for the entry that carries this id, whatever its name, and
        // one for an entry under the user's name. The reload then starts with neither in the map.
        if (std::shared_ptr<Udo> object = FindByIdLocked(type, one)) RemoveLocked(type, *object);
        MapOf(type)->Remove(userName.GetText());
        LoadAUdo(one, 1, userName.GetText(), md5.GetText(), type);
        ++done;
    }
    if (!done) {
        message.SetAs("None of the named objects is a customised object of that type.");
        return 0;
    }
    return 1;
}
