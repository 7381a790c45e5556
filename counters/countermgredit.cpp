// CounterMgr: saving an edited counter. A save equal to the shipped definition removes the
// user's copy; otherwise the copy is written in one transaction. The comparisons read the
// shipped file through statements kept between calls, used only under the write lock.
#include <string.h>

#include "counters/countermgr.h"
#include "src/qxlogger.h"

namespace {

// Works out whether an edited counter still differs from the shipped one, and removes or writes
// the user's copy to match. The revert path compares the group row, the counter row and the
// properties in turn, and deletes the copy only when all three agree. A comparison that cannot be
// read counts as a difference, so a failed read does not cost the user an edit. The edit path
// replaces the copy in the file first and refreshes the loaded counter after that.
const char kSource[] = "countermgr.cpp";

// Indexed by EditStatement, so the order must match that enum. The two deletes stand last because
// EditStatementSlot picks the file by comparing the slot with kDeleteCounterStmt.
const char* const kEditSql[] = {
    "SELECT 1 FROM group_master WHERE group_id = ? AND group_name = ?",
    "SELECT 1 FROM counter_master WHERE group_id = ? AND counter_id = ? AND sequence_id = ? AND counter_name = ? "
    "AND enabled = ?",
    "SELECT b.property_name, a.value FROM content a, property_master b WHERE a.group_id = ? AND a.counter_id = ? "
    "AND a.property_id = b.property_id",
    "DELETE FROM counter_master WHERE group_id = ? AND counter_id = ?",
    "DELETE FROM content WHERE group_id = ? AND counter_id = ?",
};

}  // namespace

// Points db at the file the slot belongs to and returns the slot's statement, preparing it on
// first use. Returns null, after logging, when it cannot be prepared. The caller steps the
// statement and must reset it and clear its bindings, since the next call gets the same one.
sqlite3_stmt** CounterMgr::EditStatementSlot(EditStatement slot, qxSQLite& db, const char* caller) {
    // The shipped file answers the comparisons, the user file takes the deletes.
    if (slot < kDeleteCounterStmt)
        UsePristineDefinitions(db);
    else
        UseUserDefinitions(db);
    sqlite3_stmt** stmt = &m_editStmts[slot];
    if (!*stmt && !db.Prepare(stmt, kEditSql[slot])) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to prepare SQLite statement -- %s", caller,
                   db.GetErrorText());
        return nullptr;
    }
    return stmt;
}

// Returns 1 when the shipped file has a matching row, 0 when it has none and -1 on an error. The
// bind callback fills in the parameters, so the locking and clean-up are written once for both row
// comparisons.
int CounterMgr::FindShippedRow(EditStatement slot, const char* caller,
                               const std::function<void(qxSQLite&, sqlite3_stmt**)>& bind) {
    m_lock.WriteLock();
    qxSQLite db;
    int found = -1;
    if (sqlite3_stmt** stmt = EditStatementSlot(slot, db, caller)) {
        bind(db, stmt);
        if (!db.Step(stmt, 1))
            qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to execute SQLite statement -- %s", caller,
                       db.GetErrorText());
        else
            found = db.GetLastResult() == SQLITE_ROW ? 1 : 0;
        db.Reset(stmt);
        // A reset keeps the bound values in SQLite, so they are cleared as well and cannot leak
        // into the next use.
        db.ClearBindings(stmt);
    }
    m_lock.Unlock();
    return found;
}

// Any result but 1 counts as changed, which covers both a missing row and a failed query.
int CounterMgr::IsCounterGroupChanged(int groupId, const char* groupName) {
    return FindShippedRow(kGroupRowStmt, "IsCounterGroupChanged", [&](qxSQLite& db, sqlite3_stmt** stmt) {
               db.BindInt(stmt, 1, groupId);
               db.BindText(stmt, 2, groupName ? groupName : "");
           }) != 1;
}

// The query itself does the comparing: it finds a row only if sequence, name and enabled flag all
// match for these ids.
int CounterMgr::IsCounterDetailsChanged(int groupId, int counterId, int sequence, const char* counterName, int enabled) {
    return FindShippedRow(kCounterRowStmt, "IsCounterDetailsChanged", [&](qxSQLite& db, sqlite3_stmt** stmt) {
               db.BindInt(stmt, 1, groupId);
               db.BindInt(stmt, 2, counterId);
               db.BindInt(stmt, 3, sequence);
               db.BindText(stmt, 4, counterName ? counterName : "");
               db.BindInt(stmt, 5, enabled);
           }) != 1;
}

// Looks for shipped properties that the edited list lacks; despite the name, no numbers are
// compared. Values present on both sides are left to IsPropertyListChanged. Returns 1 as soon as
// one missing property matters, and also when the statement cannot be prepared.
int CounterMgr::IsNoOfCounterPropertyChanged(qxDictionary& properties, int groupId, int counterId) {
    m_lock.WriteLock();
    qxSQLite db;
    int changed = 1;
    if (sqlite3_stmt** stmt = EditStatementSlot(kPropertyValuesStmt, db, "IsNoOfCounterPropertyChanged")) {
        db.BindInt(stmt, 1, groupId);
        db.BindInt(stmt, 2, counterId);
        changed = 0;
        for (;;) {
            if (!db.Step(stmt, 1)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "IsNoOfCounterPropertyChanged: Query Execution failed");
                changed = 1;  // an unread list never counts as equal
                break;
            }
            if (db.GetLastResult() != SQLITE_ROW) break;
            const char* name = db.GetText(stmt, 0);
            if (!name || properties.Find(name)) continue;
            // A saved copy leaves out a property at its default; a shipped one holding the
            // default is therefore no difference.
            qxString fallback;
            const char* value = db.GetText(stmt, 1);
            // A property without a known default, or shipped with another value, is a real
            // difference. Case is ignored, so a shipped "Yes" equals a default of "yes".
            if (!GetDefaultPropertyValue(name, fallback) || strcasecmp(fallback.GetText(), value ? value : "") != 0) {
                changed = 1;
                break;
            }
        }
        db.Reset(stmt);
        db.ClearBindings(stmt);
    }
    m_lock.Unlock();
    return changed;
}

// Adds the shipped values to out as newly allocated strings, so out must be a dictionary that
// deletes its entries. On 0 it may hold part of the list and should not be used.
int CounterMgr::GetPristineCounterProperty(int groupId, int counterId, qxDictionary& out) {
    m_lock.WriteLock();
    qxSQLite db;
    int ok = 0;
    if (sqlite3_stmt** stmt = EditStatementSlot(kPropertyValuesStmt, db, "IsCounterPropertyChanged")) {
        db.BindInt(stmt, 1, groupId);
        db.BindInt(stmt, 2, counterId);
        ok = 1;
        for (;;) {
            if (!db.Step(stmt, 1)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "GetPristineCounterProperty: Query Execution failed");
                ok = 0;
                break;
            }
            if (db.GetLastResult() != SQLITE_ROW) break;
            const char* name = db.GetText(stmt, 0);
            const char* value = db.GetText(stmt, 1);
            if (name) out.Insert(name, new qxString(value ? value : ""));
        }
        db.Reset(stmt);
        db.ClearBindings(stmt);
    }
    m_lock.Unlock();
    return ok;
}

// Checks both directions: first for shipped properties missing from the edit, then for edited
// values that differ from the shipped ones. Returns 1 for a difference or a failed read.
int CounterMgr::IsPropertyListChanged(qxDictionary& properties, int groupId, int counterId) {
    if (IsNoOfCounterPropertyChanged(properties, groupId, counterId)) return 1;
    qxDictionary shipped(0, qxDictionary::DeleteEntry);
    if (!GetPristineCounterProperty(groupId, counterId, shipped)) return 1;
    // With nothing edited there is nothing more to compare; the first check has already shown that
    // the shipped properties hold their defaults.
    if (properties.Count() == 0) return 0;
    qxString fallback;
    for (qxDictionaryIterator it(properties); !it.IsEnd(); it.Next()) {
        const char* name = it.GetKey() ? it.GetKey()->GetText() : "";
        auto* value = static_cast<qxString*>(it.GetValue());
        if (!*name || !value || !value->GetLength() || IsCounterDetailKey(name)) continue;
        const char* reference = nullptr;
        if (auto* held = static_cast<qxString*>(shipped.Find(name)))
            reference = held->GetText();
        else if (GetDefaultPropertyValue(name, fallback))
            reference = fallback.GetText();
        // The reference is the shipped value, or the default when the shipped counter lacks the
        // property. With a default of 5, an edited 5 is no difference while 10 is one. Having
        // neither reference counts as changed.
        if (!reference || strcasecmp(reference, value->GetText()) != 0) return 1;
    }
    return 0;
}

// Opens no transaction of its own: DeleteCounterAndProperties and EditCountersDetails call it
// inside theirs, DeleteUserRowsAlone holds m_writeLock around it. Deleting no rows is a success
// too.
int CounterMgr::DeleteUserRows(qxSQLite& db, EditStatement slot, int groupId, int counterId) {
    const int counterRow = slot == kDeleteCounterStmt;
    const char* caller = counterRow ? "DeleteCounterFromLocalDB" : "DeleteAllPropertiesFromLocalDB";
    sqlite3_stmt** stmt = EditStatementSlot(slot, db, caller);
    if (!stmt) return 0;
    db.BindInt(stmt, 1, groupId);
    db.BindInt(stmt, 2, counterId);
    int ok = db.Step(stmt, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, nullptr,
                   counterRow ? "DeleteCounterFromLocalDB: Unable to execute SQLite statement -- %s"
                              : "DeleteAllPropertiesFromLocalDB: Unable to excute SQLite statement -- %s",
                   db.GetErrorText());
    db.Reset(stmt);
    db.ClearBindings(stmt);
    return ok;
}

// A single DELETE is atomic in SQLite without an explicit transaction. The write lock keeps it
// from slipping into one that another thread has open on the same connection.
int CounterMgr::DeleteUserRowsAlone(EditStatement slot, int groupId, int counterId) {
    m_lock.WriteLock();
    qxSQLite db;
    UseUserDefinitions(db);
    m_userDb.m_writeLock.Lock();
    int ok = DeleteUserRows(db, slot, groupId, counterId);
    m_userDb.m_writeLock.Unlock();
    m_lock.Unlock();
    return ok;
}

// Removes the counter row only; its values in content stay.
int CounterMgr::DeleteCounterFromLocalDB(int groupId, int counterId) {
    return DeleteUserRowsAlone(kDeleteCounterStmt, groupId, counterId);
}

// Removes the values only; the counter row stays.
int CounterMgr::DeleteAllPropertiesFromLocalDB(int groupId, int counterId) {
    return DeleteUserRowsAlone(kDeletePropertiesStmt, groupId, counterId);
}

// Both deletes share a transaction, so a failure cannot leave a counter without its values or
// values without their counter.
int CounterMgr::DeleteCounterAndProperties(int groupId, int counterId) {
    m_lock.WriteLock();
    qxSQLite db;
    UseUserDefinitions(db);
    int ok = BeginDefinitionTransaction(&db);
    if (ok) {
        ok = DeleteUserRows(db, kDeleteCounterStmt, groupId, counterId) &&
             DeleteUserRows(db, kDeletePropertiesStmt, groupId, counterId);
        ok = EndDefinitionTransaction(&db, ok) && ok;
    }
    m_lock.Unlock();
    return ok;
}

// Returns 1 when the copy was removed and the shipped counter loaded again. On 0 the user's rows
// are left as they were, either because something differs or because the delete failed.
int CounterMgr::RevertIfSameAsPristine(int groupId, int counterId, int sequence, const char* groupName,
                                       const char* counterName, int enabled, qxDictionary& properties) {
    if (IsCounterGroupChanged(groupId, groupName)) return 0;
    if (IsCounterDetailsChanged(groupId, counterId, sequence, counterName, enabled)) return 0;
    if (IsPropertyListChanged(properties, groupId, counterId)) return 0;
    if (!DeleteCounterAndProperties(groupId, counterId)) return 0;
    // Source 0 is the shipped file, as with db_id in the resolved load; this replaces the edited
    // definition still held in memory.
    LoadCounter(groupId, counterId, 0, 0);
    return 1;
}

// Writes the group row, drops the old values and writes the new rows in one transaction, so a
// failure at any point leaves the earlier copy in place. The old values must go first, or a
// property that the new list leaves out would survive from the last save.
bool CounterMgr::EditCountersDetails(qxDictionary& properties, const char* groupName, const char* counterName,
                                     int groupId, int counterId, int /*groupType*/) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    Counter* counter = group ? group->FindCounter(counterId) : nullptr;
    if (!counter) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr,
                   group ? "EditCountersDetails: counter doesn't exist" : "EditCountersDetails: group doesn't exist");
        return false;
    }
    // The md5 of the shipped definition the user edited travels with the copy.
    qxString md5;
    // vResolveAndMarkCounters later compares this value with the shipped md5 to see whether the
    // shipped counter has changed since the edit.
    group->GetCounterMd5(counterId, md5);
    qxSQLite db;
    UseUserDefinitions(db);
    sqlite3_stmt* groupRow = nullptr;
    int ok = BeginDefinitionTransaction(&db);
    if (ok) {
        ok = WriteGroupRow(db, &groupRow, groupId, group->GetType(), groupName, group->GetSequence(), 1, 0) &&
             DeleteUserRows(db, kDeletePropertiesStmt, groupId, counterId) &&
             group->WriteCounterRows(&db, counter, properties, counterName, md5.GetText());
        ok = EndDefinitionTransaction(&db, ok) && ok;
    }
    // Runs whether or not the save succeeded, since the statement belongs to this call.
    db.Finalize(&groupRow);
    // Memory follows the file only after a successful commit; until then the loaded counter keeps
    // its old definition.
    if (ok) {
        group->SetEnabled(1);
        group->LoadCounter(&db, counterId, 1, 0);
    }
    m_lock.Unlock();
    return ok != 0;
}

// Appends the conflicted counters as group:counter pairs joined by a plus sign, such as 3:7+4:12.
// Text already in out is kept and the pairs follow it. If a read fails, the pairs found so far
// remain.
void CounterMgr::GetUnResolvedCounters(qxString& out) {
    m_lock.ReadLock();
    qxSQLite db;
    UseUserDefinitions(db);
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT group_id, counter_id FROM counter_master WHERE conflicted = 1")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "GetUnResolvedCounters: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        m_lock.Unlock();
        return;
    }
    for (;;) {
        if (!db.Step(&stmt, 1)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "GetUnResolvedCounters: Unable to execute SQLite statement -- %s",
                       db.GetErrorText());
            break;
        }
        if (db.GetLastResult() != SQLITE_ROW) break;
        int groupId = db.GetInt(&stmt, 0), counterId = db.GetInt(&stmt, 1);
        CounterGroup* group = FindGroupUnlocked(groupId);
        int type = group ? group->GetType() : 0;
        // A group that is not loaded gets type 0 and is passed over along with the other types.
        if (type != 1 && type != 2) continue;
        if (out.GetLength()) out.Add("+");
        out.AddInt(groupId);
        out.Add(":");
        out.AddInt(counterId);
    }
    db.Finalize(&stmt);
    m_lock.Unlock();
}
