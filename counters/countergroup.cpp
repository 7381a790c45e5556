// CounterGroup: loading and saving the counters of one group, and their object statements.
#include "counters/countergroup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "counters/countermgr.h"
#include "src/qxlogger.h"

namespace {

// Holds the counters of one group in memory, reads and writes them through SQLite, and renders
// them as script statements, JSON and id lists. The table owns its counters and finds them by the
// decimal text of their id. Loading builds a Counter from the database and then puts it in the
// table. Saving writes the master row and the content rows in one transaction and reads the
// counter back, so memory follows the file. The group's lock guards the table and the group
// fields; walkers hold it for reading while they call into counters, so a reload cannot free a
// counter under them.
const char kSource[] = "countergroup";

// Release callback of the counter table: an entry owns its key, its Counter and itself, so
// dropping an entry destroys the counter, and pointers obtained from FindCounter end with it.
void FreeCounter(void* entry, void* param) {
    auto* e = static_cast<qxDictionaryEntry*>(entry);
    delete e->key;
    delete static_cast<Counter*>(e->value);
    delete e;
}

// Lookups must use exactly this text: id 7 is "7", so "07" finds nothing. Sixteen bytes hold the
// longest int, "-2147483648", with its terminator.
void IdKey(char (&key)[16], int id) { snprintf(key, sizeof key, "%d", id); }

}  // namespace

// A null name becomes an empty one. The escaped copy is made once here, because the statements and
// most of the JSON members repeat the group name for each counter.
CounterGroup::CounterGroup(int groupId, const char* name) : m_id(groupId), m_name(name ? name : "") {
    m_nameJson.SetAs(m_name);
    m_nameJson.EscapeJSON();
    Init();
}

void CounterGroup::Init() { m_counters = new qxDictionary(0, FreeCounter); }

CounterGroup::~CounterGroup() {
    // Waits for walkers that still hold the read lock before the table and its counters go.
    m_lock.WriteLock();
    delete m_counters;
    m_counters = nullptr;
    m_lock.Unlock();
}

// The setters take the write lock, which also starts a new definitions generation, even when the
// value stays the same.
void CounterGroup::SetType(int type) {
    m_lock.WriteLock();
    m_type = type;
    m_lock.Unlock();
}
void CounterGroup::SetSequence(int sequence) {
    m_lock.WriteLock();
    m_sequence = sequence;
    m_lock.Unlock();
}
void CounterGroup::SetEnabled(int enabled) {
    m_lock.WriteLock();
    m_enabled = enabled ? 1 : 0;
    m_lock.Unlock();
}
void CounterGroup::SetDirty(int dirty) {
    m_lock.WriteLock();
    m_dirty = dirty ? 1 : 0;
    m_lock.Unlock();
}

// Expands to the whole body of a getter: the value is copied under the read lock and returned
// after the unlock, so expr must be an int expression that takes no lock of the group.
#define QV_READ_FIELD(expr) \
    m_lock.ReadLock();      \
    int value = expr;       \
    m_lock.Unlock();        \
    return value

int CounterGroup::GetId() { QV_READ_FIELD(m_id); }
int CounterGroup::GetType() { QV_READ_FIELD(m_type); }
int CounterGroup::GetSequence() { QV_READ_FIELD(m_sequence); }
int CounterGroup::IsEnabled() { QV_READ_FIELD(m_enabled); }
int CounterGroup::GetDirty() { QV_READ_FIELD(m_dirty); }
// Disabled counters count too: a group that holds nothing but disabled ones is not empty.
int CounterGroup::IsEmpty() { QV_READ_FIELD(m_counters->Count() == 0 ? 1 : 0); }
#undef QV_READ_FIELD

void CounterGroup::GetName(qxString& out) {
    m_lock.ReadLock();
    out.SetAs(m_name);
    m_lock.Unlock();
}

// Takes ownership of counter. Its id must be set before the call, since the key is built from it;
// a counter already held under that id is replaced and freed. The group id is overwritten with
// this group's.
void CounterGroup::AddCounter(Counter* counter) {
    if (!counter) return;
    m_lock.WriteLock();
    counter->SetGroupId(m_id);
    char key[16];
    IdKey(key, counter->GetId());
    m_counters->Insert(key, static_cast<void*>(counter));
    m_lock.Unlock();
}

int CounterGroup::RemoveCounter(int counterId) {
    char key[16];
    IdKey(key, counterId);
    m_lock.WriteLock();
    int removed = m_counters->Remove(key);
    m_lock.Unlock();
    // Logged after the unlock, so the lock is not held while the log is written.
    if (!removed)
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "RemoveCounter: Cannot delete counter with ID %d; counter does not exist", counterId);
    return removed;
}

// Gives null for an unknown id. The counter still belongs to the group, and the lock is released
// on return, so the pointer lasts only until that id is reloaded or removed.
Counter* CounterGroup::FindCounter(int counterId) {
    char key[16];
    IdKey(key, counterId);
    m_lock.ReadLock();
    auto* counter = static_cast<Counter*>(m_counters->Find(key));
    m_lock.Unlock();
    return counter;
}

// An unknown id and a disabled counter both give 0.
int CounterGroup::IsCounterEnabled(int counterId) {
    char key[16];
    IdKey(key, counterId);
    m_lock.ReadLock();
    auto* counter = static_cast<Counter*>(m_counters->Find(key));
    int enabled = counter ? counter->IsEnabled() : 0;
    m_lock.Unlock();
    return enabled;
}

// Ignores letter case and gives the id of the first match in table order, or 0 when nothing
// matches or name is null.
int CounterGroup::FindCounterIdByName(const char* name) {
    int id = 0;
    m_lock.ReadLock();
    qxString counterName;
    for (qxDictionaryIterator it(*m_counters); name && !it.IsEnd(); it.Next()) {
        auto* counter = static_cast<Counter*>(it.GetValue());
        counter->GetName(counterName);
        if (counterName.EqualsNoCase(name)) {
            id = counter->GetId();
            break;
        }
    }
    m_lock.Unlock();
    return id;
}

int CounterGroup::GetCounterSequence(int counterId) {
    char key[16];
    IdKey(key, counterId);
    m_lock.ReadLock();
    auto* counter = static_cast<Counter*>(m_counters->Find(key));
    int sequence = counter ? counter->GetSequence() : 0;
    m_lock.Unlock();
    return sequence;
}

// Leaves out untouched when the id is unknown, so a caller that reuses a string has to clear it
// first.
void CounterGroup::GetCounterName(int counterId, qxString& out) {
    char key[16];
    IdKey(key, counterId);
    m_lock.ReadLock();
    if (auto* counter = static_cast<Counter*>(m_counters->Find(key))) counter->GetName(out);
    m_lock.Unlock();
}

void CounterGroup::GetCounterMd5(int counterId, qxString& out) {
    char key[16];
    IdKey(key, counterId);
    m_lock.ReadLock();
    if (auto* counter = static_cast<Counter*>(m_counters->Find(key))) counter->GetMd5(out);
    m_lock.Unlock();
}

void CounterGroup::GetCounterProperties(int counterId, qxDictionary& table) {
    char key[16];
    IdKey(key, counterId);
    m_lock.ReadLock();
    auto* counter = static_cast<Counter*>(m_counters->Find(key));
    if (counter) {
        // The values of this table are SourcePart objects, while the save methods read their
        // table's entries as qxString; a table filled here cannot be handed to SaveCounter.
        auto* group = new SourcePart;
        group->text.SetAs(m_name);
        table.Insert("Group", group);
        counter->GetProperties(table);
    }
    m_lock.Unlock();
    if (!counter) qxLogError(kSource, __LINE__, -1, nullptr, "GetCounterProperties: No Counter with ID -- %d", counterId);
}

// Fails only when valid counters were required and none was loaded; without requireValid the
// result is 1 whatever was read.
int CounterGroup::LoadCounters(qxSQLite* db, int source, int requireValid) {
    int loaded = vLoadCountersFromSqlite(db, source, requireValid);
    return requireValid && loaded == 0 ? 0 : 1;
}

// Adds to the table without emptying it first: a counter of the same id is replaced, others stay.
// Returns the number of counters added. With requireValid, rows marked conflicted or unmerged are
// left out.
int CounterGroup::vLoadCountersFromSqlite(qxSQLite* db, int source, int requireValid) {
    if (!db || !db->GetHandle()) return 0;
    int groupId = GetId();
    sqlite3_stmt* stmt = nullptr;
    const char* sql = requireValid ? "SELECT counter_name, counter_id FROM counter_master WHERE group_id = ? "
                                     "AND conflicted = 0 AND unmerged = 0"
                                   : "SELECT counter_name, counter_id FROM counter_master WHERE group_id = ?";
    if (!db->Prepare(&stmt, sql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "vLoadCountersFromSqlite: Unable to prepare SQLite query -- %s",
                   db->GetErrorText());
        return 0;
    }
    db->BindInt(&stmt, 1, groupId);
    int added = 0;
    // Step also succeeds when the rows have run out, so the last result must be compared with
    // SQLITE_ROW to end the loop.
    while (db->Step(&stmt, 1) && db->GetLastResult() == SQLITE_ROW) {
        const char* name = db->GetText(&stmt, 0);
        if (!name || !*name) continue;
        auto* counter = new Counter(groupId, name);
        // The id has to be in place before AddCounter, which derives the table key from it.
        counter->SetId(db->GetInt(&stmt, 1));
        counter->PopulateFromSqlite(db, source, 0);
        AddCounter(counter);
        ++added;
    }
    db->Finalize(&stmt);
    return added;
}

// Reads into a new object outside the group's lock and swaps it in only after a complete read, so
// walkers see either the old counter or the new one. On an SQLite failure (-1) the old copy stays;
// an absent row (0) removes it. Both cases return 0.
int CounterGroup::LoadCounter(qxSQLite* db, int counterId, int source, int skipConflicted) {
    int groupId = GetId();
    auto* fresh = new Counter(groupId, counterId);
    int read = fresh->Read(db, source, skipConflicted);
    if (read > 0) {
        AddCounter(fresh);  // replaces and frees the old copy
        return 1;
    }
    delete fresh;
    if (read == 0) {
        // The row is gone (or conflicted): no copy stays.
        char key[16];
        IdKey(key, counterId);
        m_lock.WriteLock();
        // Removed directly and not through RemoveCounter, which would log an error when the group
        // never held the id.
        m_counters->Remove(key);
        m_lock.Unlock();
    }
    return 0;
}

// Writes only the master row and opens no transaction, so callers wrap it together with the
// content rows. INSERT OR REPLACE swaps out the whole row: columns not named here, such as
// conflicted and unmerged, return to their defaults.
int CounterGroup::InsertCounterDetailsToLocalSQLite(qxSQLite* db, int counterId, int groupId, int sequence,
                                                    const char* name, const char* md5, int enabled) {
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, "INSERT OR REPLACE INTO counter_master (counter_id, group_id, sequence_id, "
                            "counter_name, enabled, md5) VALUES (?, ?, ?, ?, ?, ?)")) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InsertCounterDetailsToLocalSQLite: Unable to prepare SQLite statement -- %s", db->GetErrorText());
        return 0;
    }
    db->BindInt(&stmt, 1, counterId);
    db->BindInt(&stmt, 2, groupId);
    db->BindInt(&stmt, 3, sequence);
    db->BindText(&stmt, 4, name ? name : "");
    // The column order differs from the parameter order: enabled is bound fifth and md5 sixth.
    db->BindInt(&stmt, 5, enabled);
    db->BindText(&stmt, 6, md5 ? md5 : "");
    int ok = db->Step(&stmt, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InsertCounterDetailsToLocalSQLite: Unable to execute SQLite statement -- %s", db->GetErrorText());
    db->Finalize(&stmt);
    return ok;
}

namespace {

// Only the text "1" enables. A table without an "Enabled" entry gives 0, so saving with such a
// table disables the counter.
int EnabledEntry(qxDictionary& table) {
    auto* enabled = static_cast<qxString*>(table.Find("Enabled"));
    return enabled && enabled->EqualsNoCase("1") ? 1 : 0;
}

}  // namespace

int CounterGroup::SaveCounter(qxSQLite* db, qxDictionary& table, const char* name, int groupId, int counterId,
                              const char* md5) {
    if (!db || !db->GetHandle()) return 0;
    // Id 0 and an id the group does not hold both lead to a new counter, which gets a fresh id and
    // not the one passed in.
    Counter* counter = counterId ? FindCounter(counterId) : nullptr;
    if (!counter) return AddNewCounter(db, table, name, groupId, md5) ? 1 : 0;

    if (!CounterMgr::BeginDefinitionTransaction(db)) return 0;
    int ok = WriteCounterRows(db, counter, table, name, md5);
    // EndDefinitionTransaction stands first in the expression so that it runs after a failed write
    // too; with ok in front, && would skip it and leave the transaction open.
    ok = CounterMgr::EndDefinitionTransaction(db, ok) && ok;
    // Runs after a failure as well, to bring memory back in line with the file. A successful
    // reload frees the object counter points to, so it must not be used below.
    LoadCounter(db, counterId, 1, 0);
    return ok;
}

// Runs inside the caller's transaction. A "Sequence" entry that is absent, "0" or not a number
// keeps the counter's present sequence.
int CounterGroup::WriteCounterRows(qxSQLite* db, Counter* counter, qxDictionary& table, const char* name,
                                   const char* md5) {
    auto* sequenceEntry = static_cast<qxString*>(table.Find("Sequence"));
    int sequence = sequenceEntry ? atoi(sequenceEntry->GetText()) : 0;
    if (!sequence) sequence = counter->GetSequence();
    // Zero content rows means there was nothing to write and counts as success; only -1 fails.
    // When the master row fails, the content is not attempted.
    return InsertCounterDetailsToLocalSQLite(db, counter->GetId(), GetId(), sequence, name, md5, EnabledEntry(table)) &&
           counter->WriteContentRows(db, table) >= 0;
}

// Returns the new id, or 0 when the transaction cannot begin or the writes fail.
int CounterGroup::AddNewCounter(qxSQLite* db, qxDictionary& table, const char* name, int groupId, const char* md5) {
    int enabled = EnabledEntry(table);
    // These are floors for the search. A group with ids up to 12 and sequences up to 9000 gives
    // the new counter id 1001 and sequence 101000; the next one gets 1002 and 102000. New ids thus
    // stay above the 1..999 range of shipped counters.
    int maxId = 1000, maxSequence = 100000;
    GetMaxIdAndSequence(maxId, maxSequence);
    int id = maxId + 1;
    if (!CounterMgr::BeginDefinitionTransaction(db)) return 0;
    // Serves only to write the content rows. It lives on the stack, so it must not go into the
    // table, which deletes its counters; LoadCounter builds the one that is kept.
    Counter fresh(groupId, id);
    int ok = InsertCounterDetailsToLocalSQLite(db, id, groupId, maxSequence + 1000, name, md5, enabled) &&
             fresh.WriteContentRows(db, table) >= 0;
    ok = CounterMgr::EndDefinitionTransaction(db, ok) && ok;
    if (!ok) return 0;
    LoadCounter(db, id, 1, 0);
    return id;
}

// Both arguments are read as well as written: they are only ever raised, so the caller's starting
// values act as minimums.
void CounterGroup::GetMaxIdAndSequence(int& maxId, int& maxSequence) {
    m_lock.ReadLock();
    for (qxDictionaryIterator it(*m_counters); !it.IsEnd(); it.Next()) {
        auto* counter = static_cast<Counter*>(it.GetValue());
        if (counter->GetId() > maxId) maxId = counter->GetId();
        if (counter->GetSequence() > maxSequence) maxSequence = counter->GetSequence();
    }
    m_lock.Unlock();
}

// Takes no lock, so the caller must hold it. A type outside 0..3 adds nothing: obj is assigned but
// joins no list.
void CounterGroup::AppendPushStatement(qxString& out) {
    switch (m_type) {
    case 0:
        out.Add("_ALL_COUNTERS.push(obj);", 24);
        break;
    case 1:
        out.Add("_DASHBOARD_MYSQL_COUNTERS.push(obj);");
        break;
    case 2:
        out.Add("_DASHBOARD_SYSTEM_COUNTERS.push(obj);");
        break;
    case 3:
        out.Add("_REALTIME_COUNTERS.push(obj);");
        break;
    default:
        break;
    }
}

// The caller holds the group's lock. For group 2 the text begins obj =
// {Group:"Connections",GID:2,GSeq:2000, and then come the counter's members, "};" and the push.
// The explicit lengths passed to Add must match their literals when these are edited.
int CounterGroup::AppendCounterStatement(Counter* counter, qxString& out, const char* groupFlags, int requireSeries,
                                         int skipEmpty) {
    unsigned start = out.GetLength();
    out.Add("obj = {Group:\"", 14);
    out.Add(m_nameJson);
    out.Add("\",GID:", 6);
    out.AddInt(m_id);
    out.Add(",GSeq:", 6);
    out.AddInt(m_sequence);
    out.Add(",", 1);
    // AppendJSText adds nothing when it returns 0, but the head is already in out; if out was 100
    // long and is now 145, the last 45 characters are cut. Without skipEmpty the object is closed
    // with the group members alone and still counts as written.
    if (!counter->AppendJSText(out, groupFlags, requireSeries) && skipEmpty) {
        out.RemoveFromEnd(out.GetLength() - start);
        return 0;
    }
    out.Add("};", 2);
    AppendPushStatement(out);
    return 1;
}

// Does not look at the enabled flag, so a disabled counter gets its statement too. An unknown id
// leaves out empty.
void CounterGroup::GetCounterScript(int counterId, qxString& out) {
    out.Clear();
    char key[16];
    IdKey(key, counterId);
    m_lock.ReadLock();
    if (auto* counter = static_cast<Counter*>(m_counters->Find(key)))
        AppendCounterStatement(counter, out, nullptr, m_type == 1 || m_type == 2, 0);
    m_lock.Unlock();
}

int CounterGroup::AppendAllStatements(qxString& out, const char* groupFlags) {
    int count = 0;
    m_lock.ReadLock();
    int requireSeries = m_type == 1 || m_type == 2;
    for (qxDictionaryIterator it(*m_counters); !it.IsEnd(); it.Next()) {
        auto* counter = static_cast<Counter*>(it.GetValue());
        if (!counter->IsEnabled()) continue;
        // requireSeries is passed twice: dashboard charts without a caption or values are dropped
        // from the script, while for types 0 and 3 a series is not required and nothing is
        // skipped.
        count += AppendCounterStatement(counter, out, groupFlags, requireSeries, requireSeries);
    }
    m_lock.Unlock();
    return count;
}

// ---------------------------------------------------------------------------------------------
// JSON and chart lists

namespace {

// Group 2 and counter 17 give "2_17", stored as both key and value. The new string is handed over
// to the table.
void AddChartKey(qxDictionary& keys, int groupId, int counterId) {
    char key[32];
    snprintf(key, sizeof key, "%d_%d", groupId, counterId);
    keys.Insert(key, new qxString(key));
}

}  // namespace

// filter 0 takes the disabled counters, 1 the enabled ones, and 2 takes both and adds IsEnable.
// Commas are placed only within this group, so a caller joining several groups uses the result, 1
// when something was written, to place its own.
int CounterGroup::GetCountersAsJson(qxString& out, int withCaption, int filter) {
    int written = 0;
    qxString caption, name;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(*m_counters); !it.IsEnd(); it.Next()) {
        auto* counter = static_cast<Counter*>(it.GetValue());
        int enabled = counter->IsEnabled();
        if (filter != 2 && enabled != filter) continue;
        if (written) out.Add(",");
        counter->GetName(name);
        name.EscapeJSON();
        out.AddSprintf("{\"CID\":%d,\"CSeq\":%d,\"Counter\":\"%s\",\"GID\":%d", counter->GetId(),
                       counter->GetSequence(), name.GetText(), m_id);
        if (withCaption) {
            // GetPropertyValue empties caption first, so a counter without the property does not
            // inherit the caption of the one before. Brackets and quotes are then stripped:
            // ["Reads","Writes"] becomes Reads,Writes.
            counter->GetPropertyValue("SeriesCaption", caption);
            caption.ReplaceAll("[", "");
            caption.ReplaceAll("]", "");
            caption.ReplaceAll("\"", "");
            caption.EscapeJSON();
            out.AddSprintf(",\"SeriesCaption\":\"%s\"", caption.GetText());
        }
        if (filter == 2) out.AddSprintf(",\"IsEnable\":%d", enabled);
        out.Add("}");
        written = 1;
    }
    m_lock.Unlock();
    return written;
}

// Appends members without the surrounding braces, which are the caller's job, and nothing at all
// for a null counter or a disabled one under enabledOnly. The trailing comma is needed because
// GetJson starts straight with its first member.
void CounterGroup::AppendCounterJsonUnlocked(Counter* counter, qxString& out, int enabledOnly, int shortForm) {
    if (!counter || (enabledOnly && !counter->IsEnabled())) return;
    if (shortForm)
        out.AddSprintf("\"GID\":%d,\"GSeq\":%d,\"Group\":\"%s\",", m_id, m_sequence, m_nameJson.GetText());
    else
        out.AddSprintf("\"GID\":%d,\"GSeq\":%d,\"Group\":\"%s\",\"Type\":%d,", m_id, m_sequence,
                       m_nameJson.GetText(), m_type);
    counter->GetJson(out, 1, shortForm);
}

void CounterGroup::GetCounterAsJson(int counterId, qxString& out, int enabledOnly, int shortForm) {
    char key[16];
    snprintf(key, sizeof key, "%d", counterId);
    m_lock.ReadLock();
    AppendCounterJsonUnlocked(static_cast<Counter*>(m_counters->Find(key)), out, enabledOnly, shortForm);
    m_lock.Unlock();
}

void CounterGroup::GetCountersJson(qxString& out) {
    int written = 0;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(*m_counters); !it.IsEnd(); it.Next()) {
        auto* counter = static_cast<Counter*>(it.GetValue());
        // Checked before the brace is written; leaving it to AppendCounterJsonUnlocked would put
        // an empty object in the list.
        if (!counter->IsEnabled()) continue;
        out.Add(written ? ",{" : "{");
        AppendCounterJsonUnlocked(counter, out, 1, 1);
        out.Add("}");
        written = 1;
    }
    m_lock.Unlock();
}

// Plain case-sensitive substring search in the "Value" script: "Threads" also finds
// "Threads_running". text must not be null. Names are appended to out.
void CounterGroup::NamesOfCountersReading(const char* text, std::vector<std::string>& out) {
    qxString script, name;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(*m_counters); !it.IsEnd(); it.Next()) {
        auto* counter = static_cast<Counter*>(it.GetValue());
        if (!counter->IsEnabled() || !counter->GetPropertyValue("Value", script)) continue;
        if (!strstr(script.GetText(), text)) continue;
        counter->GetName(name);
        out.emplace_back(name.GetText());
    }
    m_lock.Unlock();
}

// The output follows table order, not the order of idList, and an id listed twice is written once.
// Disabled charts are included when listed.
void CounterGroup::GetChartsAsJson(const char* idList, qxString& out) {
    std::vector<int> ids;
    for (const std::string& piece : CounterMgr::SplitList(idList, ',')) ids.push_back(atoi(piece.c_str()));
    int written = 0;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(*m_counters); !it.IsEnd(); it.Next()) {
        auto* counter = static_cast<Counter*>(it.GetValue());
        int listed = 0;
        for (int id : ids) listed |= id == counter->GetId();
        if (!listed) continue;
        if (written) out.Add(",");
        out.AddSprintf("{\"G\":%d,\"GSeq\":%d,\"Group\":\"%s\",\"Type\":%d,", m_id, m_sequence,
                       m_nameJson.GetText(), m_type);
        counter->GetChartJson(out);
        out.Add("}");
        written = 1;
    }
    m_lock.Unlock();
}

void CounterGroup::GetCounterIdList(qxString& out, int kindFilter, int current) {
    int written = 0;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(*m_counters); !it.IsEnd(); it.Next()) {
        auto* counter = static_cast<Counter*>(it.GetValue());
        if (!counter->IsEnabled()) continue;
        // With kindFilter 0, current is ignored and charts of both kinds are listed.
        if (kindFilter && counter->IsCurrentChart() != (current ? 1 : 0)) continue;
        if (written) out.Add(",");
        out.AddInt(counter->GetId());
        written = 1;
    }
    m_lock.Unlock();
}

void CounterGroup::CollectChartCounterKeys(int delta, qxDictionary& keys) {
    m_lock.ReadLock();
    for (qxDictionaryIterator it(*m_counters); !it.IsEnd(); it.Next()) {
        auto* counter = static_cast<Counter*>(it.GetValue());
        // IsCurrentChart gives 1 or 0, so "not equal" picks the opposite kind: delta 1 takes
        // charts where it is 0 (Delta), and delta 0 takes the Current ones.
        if (counter->IsEnabled() && counter->IsCurrentChart() != (delta ? 1 : 0)) AddChartKey(keys, m_id, counter->GetId());
    }
    m_lock.Unlock();
}

// Unlike CollectChartCounterKeys, this does not check the enabled flag: being listed is enough.
// Pieces serve directly as table keys, so each must be spelt as IdKey writes it.
void CounterGroup::CollectListedChartCounterKeys(int delta, const char* idList, qxDictionary& keys) {
    m_lock.ReadLock();
    for (const std::string& piece : CounterMgr::SplitList(idList, ',')) {
        // A chart the group no longer holds is skipped; the later ones still count.
        auto* counter = static_cast<Counter*>(m_counters->Find(piece.c_str()));
        if (counter && counter->IsCurrentChart() != (delta ? 1 : 0)) AddChartKey(keys, m_id, counter->GetId());
    }
    m_lock.Unlock();
}
