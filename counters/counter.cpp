// Counter: reading a counter from a definition file, writing its properties, and the members
// of its script object.
#include "counters/counter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <vector>

#include "counters/countermgr.h"
#include "src/qxlogger.h"

namespace {

// Loads one counter from a SQLite definition file, keeps its properties in a table it owns, writes
// edited values back and renders the counter as script or JSON text. Read settles the id through
// CheckId, replaces the fields and table, then fills the table row by row; SaveProperties writes
// inside a transaction and reads everything back. The renderers walk the table and reuse text
// escaped when it was set. One lock guards the fields and the table, so helpers that don't lock
// rely on their caller holding it, and code about to call a locking setter releases it first.
const char kSource[] = "counter";

// Handed to each property table as its release function. Key, property and entry are separate heap
// objects, so all three are deleted here, and a property must not be deleted elsewhere once it is
// inserted.
void FreeProperty(void* entry, void* param) {
    auto* e = static_cast<qxDictionaryEntry*>(entry);
    delete e->key;
    delete static_cast<CounterProperty*>(e->value);
    delete e;
}

qxDictionary* NewPropertyTable() { return new qxDictionary(0, FreeProperty); }

// Null text becomes an empty string, so the output functions can add the result without a check.
void SetEscaped(qxString& out, const char* text) {
    out.SetAs(text ? text : "");
    out.EscapeJSON();
}

// A property's value as the counter's statement writes it: a script as it stands, any other
// value as a quoted string.
void AddStatementValue(const CounterProperty& property, qxString& out) {
    if (property.IsJs()) {
        out.Add(property.GetValue());
        return;
    }
    out.Add("\"", 1);
    out.Add(property.GetStatementValue());
    out.Add("\"", 1);
}

// The properties the monitor lists show.
int IsListedProperty(const char* name) {
    static const char* const kListed[] = {"Formula", "DocText", "Format",  "MailAlert", "Chart",
                                          "AlertCondition", "Catalog", "BarChart", "Uptime", "GroupFunction"};
    for (const char* listed : kListed)
        if (strcasecmp(name, listed) == 0) return 1;
    return 0;
}

}  // namespace

// Gives MailAlert one spelling of its two known values: "yes" becomes "Yes", while "maybe" and the
// values of other properties come back unchanged. The result is either a literal or the caller's
// own pointer, so it must not be freed and may live no longer than the value passed in.
const char* NormalisedPropertyValue(const char* name, const char* value) {
    if (!name || !value || strcasecmp(name, "MailAlert") != 0) return value;
    if (strcasecmp(value, "Yes") == 0) return "Yes";
    if (strcasecmp(value, "No") == 0) return "No";
    return value;
}

CounterProperty::CounterProperty(int id, int isJs, const char* name, const char* value)
    : m_id(id), m_isJs(isJs ? 1 : 0), m_name(name ? name : ""),
      m_value(value ? NormalisedPropertyValue(name, value) : "") {
    // Escaping happens once here, so the JSON functions can copy the text each time they run. The
    // normalised value is what gets escaped, which keeps both forms in step.
    SetEscaped(m_escaped, m_value.GetText());
    m_listed = IsListedProperty(m_name.GetText());
}

// Identifies the counter by name within its group; the id is looked up later by CheckId.
Counter::Counter(int groupId, const char* name) : m_groupId(groupId), m_properties(NewPropertyTable()) {
    m_name.SetAs(name ? name : "");
    SetEscaped(m_nameJson, m_name.GetText());
}

// Identifies the counter by id; the name and its escaped form are filled in by Read.
Counter::Counter(int groupId, int counterId)
    : m_id(counterId), m_groupId(groupId), m_properties(NewPropertyTable()) {}

Counter::~Counter() {
    m_lock.WriteLock();
    delete m_properties;
    m_properties = nullptr;
    m_lock.Unlock();
}

void Counter::SetId(int id) {
    m_lock.WriteLock();
    m_id = id;
    m_lock.Unlock();
}

void Counter::SetGroupId(int groupId) {
    m_lock.WriteLock();
    m_groupId = groupId;
    m_lock.Unlock();
}

std::atomic<uint64_t> DefinitionLock::s_generation{0};

// Expands to a whole getter body: the field is copied under the read lock and the copy is returned
// after the unlock. It declares a local variable, so it can be used once per function.
#define QV_READ_FIELD(field) \
    m_lock.ReadLock();       \
    int value = field;       \
    m_lock.Unlock();         \
    return value

int Counter::GetId() { QV_READ_FIELD(m_id); }
int Counter::GetGroupId() { QV_READ_FIELD(m_groupId); }
int Counter::GetSequence() { QV_READ_FIELD(m_sequence); }
int Counter::IsEnabled() { QV_READ_FIELD(m_enabled); }
int Counter::IsConflicted() { QV_READ_FIELD(m_conflicted); }
int Counter::IsUnmerged() { QV_READ_FIELD(m_unmerged); }
#undef QV_READ_FIELD

void Counter::GetName(qxString& out) {
    m_lock.ReadLock();
    out.SetAs(m_name);
    m_lock.Unlock();
}

void Counter::GetMd5(qxString& out) {
    m_lock.ReadLock();
    out.SetAs(m_md5);
    m_lock.Unlock();
}

// Takes ownership of the property. The key is the property id in decimal, at most 11 characters
// for an int, so 16 bytes suffice. The write lock is taken here, so the caller must not hold the
// lock.
void Counter::AddProperty(CounterProperty* property) {
    if (!property) return;
    char key[16];
    snprintf(key, sizeof key, "%d", property->GetId());
    m_lock.WriteLock();
    m_properties->Insert(key, static_cast<void*>(property));
    m_lock.Unlock();
}

// The table is keyed by property id, so a name needs a walk through the entries, ignoring case.
// The caller holds the lock. When nothing matches, the output is left as it was, which is why the
// callers clear it first.
int Counter::FindPropertyUnlocked(const char* name, qxString& out) {
    if (!name || !m_properties) return 0;
    for (qxDictionaryIterator it(*m_properties); !it.IsEnd(); it.Next()) {
        auto* property = static_cast<CounterProperty*>(it.GetValue());
        if (property->GetName().EqualsNoCase(name)) {
            out.SetAs(property->GetValue());
            return 1;
        }
    }
    return 0;
}

int Counter::GetPropertyValue(const char* name, qxString& out) {
    out.Clear();
    m_lock.ReadLock();
    FindPropertyUnlocked(name, out);
    m_lock.Unlock();
    // The result reflects the length, not the presence: a property held with an empty value gives
    // 0 here but 1 from FindPropertyValue.
    return out.GetLength() ? 1 : 0;
}

// Unlike the other lookups this one matches the name with its exact case, and it returns 1 for a
// property that is present even if its value is empty. A value that is not a script arrives with
// its quotes.
int Counter::GetStatementPart(const char* name, qxString& out) {
    out.Clear();
    int found = 0;
    m_lock.ReadLock();
    if (m_properties && name)
        for (qxDictionaryIterator it(*m_properties); !found && !it.IsEnd(); it.Next()) {
            auto* property = static_cast<CounterProperty*>(it.GetValue());
            if (strcmp(property->GetName().GetText(), name) != 0) continue;
            AddStatementValue(*property, out);
            found = 1;
        }
    m_lock.Unlock();
    return found;
}

// For callers already holding the lock, such as IsPropertyToStore during WriteContentRows; it
// takes none itself.
int Counter::FindPropertyValue(const char* name, qxString& out) {
    out.Clear();
    return FindPropertyUnlocked(name, out);
}

// Fills the table with newly allocated parts keyed by property name, plus the counter's own name
// under "Name". The texts are copies, so they stay usable after the unlock, and the counter keeps
// no pointer to the parts.
void Counter::GetProperties(qxDictionary& table) {
    m_lock.ReadLock();
    auto* namePart = new SourcePart;
    namePart->text.SetAs(m_name);
    table.Insert("Name", namePart);
    for (qxDictionaryIterator it(*m_properties); !it.IsEnd(); it.Next()) {
        auto* property = static_cast<CounterProperty*>(it.GetValue());
        auto* part = new SourcePart;
        part->text.SetAs(property->GetValue());
        table.Insert(property->GetName().GetText(), part);
    }
    m_lock.Unlock();
}

int Counter::vCheckForId(qxSQLite* db) { return CheckId(db) > 0 ? 1 : 0; }

// Returns 1 when the lookup is settled, 0 when the counter can't be identified from its fields,
// and -1 when the database fails. Read passes the last two on unchanged, while vCheckForId folds
// both into 0.
int Counter::CheckId(qxSQLite* db) {
    m_lock.ReadLock();
    int groupId = m_groupId, id = m_id;
    qxString name(m_name.GetText());
    // The lock is released before the query because SetId below takes it for writing; the query
    // works on the copies.
    m_lock.Unlock();
    if (groupId == 0) {
        qxLogError(kSource, __LINE__, -1, nullptr, "vCheckForId: Counter not uniquely identified");
        return 0;
    }
    // An id that is already set is accepted without asking the database whether such a row exists.
    if (id) return 1;
    if (!name.GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "vCheckForId: Either name or ID of counter has to be set to identify it uniquely");
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, "SELECT counter_id FROM counter_master WHERE counter_name = ? AND group_id = ?")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "vCheckForId: Unable to prepare SQLite statement");
        return -1;
    }
    db->BindText(&stmt, 1, name);
    db->BindInt(&stmt, 2, groupId);
    if (!db->Step(&stmt, 1)) {
        db->Finalize(&stmt);
        qxLogError(kSource, __LINE__, -1, nullptr, "vCheckForId: SQLite query execution failed");
        return -1;
    }
    // A successful step may also mean that no row matched. The id then becomes 0 and the result is
    // still 1, so Read goes on to look for counter 0.
    int found = db->GetLastResult() == SQLITE_ROW ? db->GetInt(&stmt, 0) : 0;
    db->Finalize(&stmt);
    SetId(found);
    return 1;
}

int Counter::PopulateFromSqlite(qxSQLite* db, int source, int skipConflicted) {
    return Read(db, source, skipConflicted) > 0 ? 1 : 0;
}

// Returns 1 when loaded, 0 when there is nothing to load or a conflicted counter is skipped, and
// -1 on a database failure. Both rows are fetched before a field changes, so a failure up to that
// point leaves the name, flags and properties as they were.
int Counter::Read(qxSQLite* db, int source, int skipConflicted) {
    if (!db || !db->GetHandle()) return -1;
    int checked = CheckId(db);
    if (checked <= 0) return checked;
    m_lock.ReadLock();
    int id = m_id, groupId = m_groupId;
    m_lock.Unlock();

    const char* md5Query = nullptr;
    // Source 0 takes the digest from the main table. Source 1 takes it from pristine_db, and only
    // if both ids are below 1000: group 5 with counter 12 is looked up there, group 5 with counter
    // 1000 is not. Without a query the digest is stored empty.
    if (source == 0)
        md5Query = "SELECT `md5` FROM `counter_master` WHERE group_id = ? AND counter_id = ?";
    else if (source == 1 && groupId < 1000 && id < 1000)
        md5Query = "SELECT `md5` FROM `pristine_db`.`counter_master` WHERE group_id = ? AND counter_id = ?";

    sqlite3_stmt* row = nullptr;
    sqlite3_stmt* md5 = nullptr;
    // Shared exit for the steps below: a message is logged with the database's error text and
    // gives -1, while null means a missing row and gives 0. The error text is read before the
    // statements are finalized.
    auto fail = [&](const char* message) {
        if (message) qxLogError(kSource, __LINE__, -1, nullptr, message, db->GetErrorText());
        db->Finalize(&row);
        db->Finalize(&md5);
        return message ? -1 : 0;
    };
    if (!db->Prepare(&row, "SELECT counter_name, sequence_id, enabled, unmerged, conflicted FROM counter_master "
                           "WHERE counter_id = ? AND group_id = ? ORDER BY sequence_id"))
        return fail("PopulateFromSqlite: Unable to prepare SQLite statement -- %s");
    db->BindInt(&row, 1, id);
    db->BindInt(&row, 2, groupId);
    if (!db->Step(&row, 1)) return fail("PopulateFromSqlite: SQLite query execution failed -- %s");
    if (db->GetLastResult() != SQLITE_ROW || !db->GetText(&row, 0)) return fail(nullptr);
    if (md5Query) {
        if (!db->Prepare(&md5, md5Query)) return fail("PopulateFromSqlite: Unable to prepare SQLite statement -- %s");
        db->BindInt(&md5, 1, groupId);
        db->BindInt(&md5, 2, id);
        if (!db->Step(&md5, 1)) return fail("PopulateFromSqlite: SQLite query execution failed -- %s");
        if (db->GetLastResult() != SQLITE_ROW || !db->GetText(&md5, 0)) return fail(nullptr);
    }

    // The texts still belong to the two open statements, so they are copied before the statements
    // are finalized below.
    m_lock.WriteLock();
    m_name.SetAs(db->GetText(&row, 0));
    SetEscaped(m_nameJson, m_name.GetText());
    m_md5.SetAs(md5Query ? db->GetText(&md5, 0) : "");
    m_conflicted = db->GetInt(&row, 4) ? 1 : 0;
    m_enabled = db->GetInt(&row, 2) ? 1 : 0;
    m_unmerged = db->GetInt(&row, 3) ? 1 : 0;
    m_sequence = db->GetInt(&row, 1);
    // A new table drops properties that the file no longer holds. It is filled after the unlock,
    // since AddProperty takes the write lock for each property.
    delete m_properties;
    m_properties = NewPropertyTable();
    int conflicted = m_conflicted;
    m_lock.Unlock();
    db->Finalize(&row);
    db->Finalize(&md5);
    // A skipped counter has already received its new name, flags and digest, but its property
    // table is empty.
    if (skipConflicted && conflicted) return 0;

    sqlite3_stmt* props = nullptr;
    if (!db->Prepare(&props, "SELECT a.property_id, a.property_name, a.property_is_js, b.value "
                             "FROM property_master a, content b WHERE a.property_id = b.property_id "
                             "AND b.counter_id = ? AND b.group_id = ? ORDER BY a.property_id"))
        return fail("PopulateFromSqlite: Unable to prepare SQLite statement -- %s");
    db->BindInt(&props, 1, id);
    db->BindInt(&props, 2, groupId);
    for (;;) {
        if (!db->Step(&props, 1)) {
            // A busy or locked database gives -1, so that rows read so far are not reported as a
            // complete load. Those properties stay in the table.
            if (db->GetLastResult() == SQLITE_BUSY || db->GetLastResult() == SQLITE_LOCKED) {
                db->Finalize(&props);
                return -1;
            }
            break;
        }
        if (db->GetLastResult() != SQLITE_ROW) break;
        const char* name = db->GetText(&props, 1);
        const char* value = db->GetText(&props, 3);
        if (!name || !value) continue;
        AddProperty(new CounterProperty(db->GetInt(&props, 0), db->GetInt(&props, 2), name, value));
    }
    db->Finalize(&props);
    return 1;
}

// Decides whether a value needs a row; the caller holds the lock. With a default of "300", a new
// "400" is stored. A new "300" is skipped if the counter holds no such property or already holds
// "300", but stored if it holds "600", because the old row would otherwise keep winning over the
// default.
int Counter::IsPropertyToStore(const char* name, const char* value) {
    qxString fallback;
    if (!CounterMgr::GetDefaultPropertyValue(name, fallback) || strcasecmp(fallback.GetText(), value) != 0) return 1;
    qxString held;
    if (!FindPropertyValue(name, held)) return 0;
    return strcasecmp(held.GetText(), value) != 0 ? 1 : 0;
}

int Counter::SaveProperties(qxSQLite* db, qxDictionary& table) {
    if (!db || !db->GetHandle()) return 0;
    if (!CounterMgr::BeginDefinitionTransaction(db)) return 0;
    // A negative count means a failed write and ends the transaction with 0. Zero rows is a
    // success and still ends it with 1.
    int written = WriteContentRows(db, table);
    if (written < 0) {
        CounterMgr::EndDefinitionTransaction(db, 0);
        return 0;
    }
    int ok = CounterMgr::EndDefinitionTransaction(db, 1);
    // Reads the counter back so that memory matches the file. The outcome of this read does not
    // affect the result, which is that of ending the transaction.
    PopulateFromSqlite(db, 1, 0);
    return ok;
}

// Returns the number of rows written, or -1 on failure. Rows are chosen under the read lock,
// against the properties held now, and written after it is released.
int Counter::WriteContentRows(qxSQLite* db, qxDictionary& table) {
    m_lock.ReadLock();
    int groupId = m_groupId, id = m_id;
    struct Row {
        int propertyId;
        // Points into the caller's table or at a literal from NormalisedPropertyValue, so the
        // table must stay unchanged until the writes are done.
        const char* value;
    };
    std::vector<Row> rows;
    for (qxDictionaryIterator it(table); !it.IsEnd(); it.Next()) {
        const char* name = it.GetKey() ? it.GetKey()->GetText() : "";
        auto* value = static_cast<qxString*>(it.GetValue());
        // An empty value is passed over, so it neither clears nor replaces a stored row.
        if (!*name || !value || !value->GetLength()) continue;
        if (CounterMgr::IsCounterDetailKey(name) || !IsPropertyToStore(name, value->GetText())) continue;
        rows.push_back(
            {CounterMgr::GetInstance()->GetPropertyId(name), NormalisedPropertyValue(name, value->GetText())});
    }
    m_lock.Unlock();
    if (rows.empty()) return 0;  // nothing to write: no statement is sent

    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, "INSERT OR REPLACE INTO [content] ([group_id], [counter_id], [property_id], [value]) "
                            "VALUES (?, ?, ?, ?)")) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InsertContentInfoToLocalDB: Unable to prepare SQLite statement -- %s", db->GetErrorText());
        return -1;
    }
    for (const Row& row : rows) {
        db->BindInt(&stmt, 1, groupId);
        db->BindInt(&stmt, 2, id);
        db->BindInt(&stmt, 3, row.propertyId);
        db->BindText(&stmt, 4, row.value);
        if (!db->Step(&stmt, 1)) {
            qxLogError(kSource, __LINE__, -1, nullptr,
                       "InsertContentInfoToLocalDB: Unable to execute SQLite statement -- %s", db->GetErrorText());
            db->Finalize(&stmt);
            return -1;
        }
        // SQLite needs a reset before the statement can take new bindings, so each row ends with
        // one.
        db->Reset(&stmt);
    }
    db->Finalize(&stmt);
    return static_cast<int>(rows.size());
}

// Searches a comma-separated list of numbers. For "3,17,42" and group 17 it reads 3, jumps past
// the comma, reads 17 and returns 1. The number is compared whole, so 1 does not match 17, and an
// entry without digits matches nothing, not even group 0.
int Counter::IsGroupInList(const char* list, int groupId) {
    if (!list) return 0;
    const char* p = list;
    while (*p) {
        char* end = nullptr;
        long long value = strtoll(p, &end, 10);
        if (end != p && value == groupId) return 1;
        const char* comma = strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return 0;
}

void Counter::GetJSText(qxString& out, const char* groupFlags, int requireSeries) {
    out.Clear();
    AppendJSText(out, groupFlags, requireSeries);
}

// Appends the counter's script members without enclosing braces. It returns 0, with the output as
// it was on entry, if the name is missing or a required series property is absent.
int Counter::AppendJSText(qxString& out, const char* groupFlags, int requireSeries) {
    unsigned start = out.GetLength();
    m_lock.ReadLock();
    int managed = groupFlags ? IsGroupInList(groupFlags, m_groupId) : 0;
    if (!m_name.GetLength()) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "Counter name missing");
        return 0;
    }
    // The second argument is the byte count of the literal and has to change along with the text,
    // here and in the calls below.
    out.Add("Name:\"", 6);
    out.Add(m_nameJson);
    out.Add("\",CID:", 6);
    out.AddInt(m_id);
    out.Add(",CSeq:", 6);
    out.AddInt(m_sequence);
    int seenCaption = 0, seenValues = 0;
    for (qxDictionaryIterator it(*m_properties); !it.IsEnd(); it.Next()) {
        auto* property = static_cast<CounterProperty*>(it.GetValue());
        const qxString& name = property->GetName();
        if (requireSeries) {
            if (name.EqualsNoCase("SeriesCaption")) seenCaption = 1;
            if (name.EqualsNoCase("SeriesValues")) seenValues = 1;
        }
        out.Add(",", 1);
        // For a group in the list, script properties are masked: the value becomes "MGD", and the
        // two thresholds and the alert condition are left out. Properties that are not scripts are
        // written as usual.
        if (managed && property->IsJs()) {
            if (name.EqualsNoCase("value")) {
                out.Add(name);
                out.Add(":\"MGD\"", 6);
                continue;
            }
            if (name.EqualsNoCase("Warning") || name.EqualsNoCase("Critical") || name.EqualsNoCase("AlertCondition")) {
                // Takes back the comma added above, as the property it was meant for is not
                // written.
                out.RemoveFromEnd(1);
                continue;
            }
        }
        out.Add(name);
        out.Add(":", 1);
        AddStatementValue(*property, out);
    }
    if (requireSeries && (!seenCaption || !seenValues)) {
        // The name is copied under the lock because the message is logged after the unlock.
        qxString name(m_name.GetText());
        m_lock.Unlock();
        // Cuts back to the starting length: if the text was 100 long on entry and is 340 now, 240
        // characters go and the caller's earlier text remains.
        out.RemoveFromEnd(out.GetLength() - start);
        qxLogError(kSource, __LINE__, -1, nullptr, "Missing counter details for Counter '%s'", name.GetText());
        return 0;
    }
    m_lock.Unlock();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// JSON

namespace {

// Starts with a comma, so it must follow a member that is already written. The value was escaped
// when the property was built.
void AddPropertyJson(qxString& out, const CounterProperty& property) {
    out.Add(",\"");
    out.Add(property.GetName());
    out.Add("\":\"");
    out.Add(property.GetEscapedValue());
    out.Add("\"");
}

}  // namespace

// Appends members without braces, with numbers as strings: id 7 and sequence 3 give
// "CID":"7","CSeq":"3" and then the name. The short form drops the enabled flag and keeps just the
// listed properties.
void Counter::GetJson(qxString& out, int withProperties, int shortForm) {
    m_lock.ReadLock();
    out.AddSprintf("\"CID\":\"%d\",\"CSeq\":\"%d\",\"Name\":\"%s\"", m_id, m_sequence, m_nameJson.GetText());
    if (!shortForm) out.AddSprintf(",\"Enable\":\"%d\"", m_enabled);
    if (withProperties) {
        for (qxDictionaryIterator it(*m_properties); !it.IsEnd(); it.Next()) {
            auto* property = static_cast<CounterProperty*>(it.GetValue());
            if (!shortForm || property->IsListed()) AddPropertyJson(out, *property);
        }
    }
    m_lock.Unlock();
}

// Differs from GetJson in its id key, "C", and in leaving out the enabled flag and SeriesValues;
// the other properties are written whether listed or not.
void Counter::GetChartJson(qxString& out) {
    m_lock.ReadLock();
    out.AddSprintf("\"C\":\"%d\",\"CSeq\":\"%d\",\"Name\":\"%s\"", m_id, m_sequence, m_nameJson.GetText());
    for (qxDictionaryIterator it(*m_properties); !it.IsEnd(); it.Next()) {
        auto* property = static_cast<CounterProperty*>(it.GetValue());
        if (!property->GetName().EqualsNoCase("SeriesValues")) AddPropertyJson(out, *property);
    }
    m_lock.Unlock();
}

// A chart counts as current when it has a ChartValue property that is not empty; the content of
// the value plays no part.
int Counter::IsCurrentChart() {
    qxString value;
    return GetPropertyValue("ChartValue", value);
}
