// Counter: one monitor or chart definition of a counter group, read from a counter definition
// file: its row of counter_master and its property values (content joined with
// property_master), kept in a table keyed by the property id in decimal (text order).
#pragma once

#include "src/qxdictionary.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

#include <atomic>
#include <cstdint>

// The lock of a counter definition (a counter, a group, the manager's table). Taking it for
// writing starts a new definitions generation, so what was derived from the definitions before
// (the alert rounds' statement lists) is derived again; readers note the generation before
// they read the definitions.
class DefinitionLock : public qxRWLock {
public:
    using qxRWLock::qxRWLock;
    void WriteLock() {
        qxRWLock::WriteLock();
        s_generation.fetch_add(1);
    }
    static uint64_t Generation() { return s_generation.load(); }

private:
    static std::atomic<uint64_t> s_generation;
};

// A property value as counters keep and store it: "Send notifications" (MailAlert) "yes" or "no"
// in any letter case is "Yes" or "No", so every reader (the rounds, the events store, the
// notification selection) agrees; any other value as it is.
const char* NormalisedPropertyValue(const char* name, const char* value);

// One property value of a counter (its MailAlert normalised). The JSON-escaped copy of a text
// value is made once, so the object statements cost no escaping.
class CounterProperty {
public:
    CounterProperty(int id, int isJs, const char* name, const char* value);
    virtual ~CounterProperty() = default;
    CounterProperty(const CounterProperty&) = delete;
    CounterProperty& operator=(const CounterProperty&) = delete;

    int GetId() const { return m_id; }
    int IsJs() const { return m_isJs; }
    const qxString& GetName() const { return m_name; }
    const qxString& GetValue() const { return m_value; }
    // The value as it goes into an object statement: as it is for a script value, JSON-escaped
    // for a text.
    const qxString& GetStatementValue() const { return m_isJs ? m_value : m_escaped; }
    // The value JSON-escaped, whatever its kind (made once).
    const qxString& GetEscapedValue() const { return m_escaped; }
    // 1 for the properties the monitor lists show (their short JSON form).
    int IsListed() const { return m_listed; }

private:
    int m_id;
    int m_isJs;
    qxString m_name;
    qxString m_value;
    qxString m_escaped;
    int m_listed;
};

// A piece of a property text as the definition checks read it; line and character fields are 0
// for values taken from memory.
struct SourcePart {
    qxString text;
    int startLine = 0;
    int endLine = 0;
    int lineLength = 0;
    int startChar = 0;
    int endChar = 0;
};

class Counter {
public:
    Counter(int groupId, const char* name);
    Counter(int groupId, int counterId);
    virtual ~Counter();
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    void SetId(int id);
    void SetGroupId(int groupId);
    int GetId();
    int GetGroupId();
    int GetSequence();
    int IsEnabled();
    int IsConflicted();
    int IsUnmerged();
    void GetName(qxString& out);
    void GetMd5(qxString& out);

    // Takes ownership; replaces a property of the same id.
    void AddProperty(CounterProperty* property);
    // 1 when a property of that name (any letter case; first in table order) has a non-empty
    // value; out holds the value (emptied first).
    int GetPropertyValue(const char* name, qxString& out);
    // The same lookup without the lock, for callers that hold it: 1 when found.
    int FindPropertyValue(const char* name, qxString& out);
    // The value of the property named exactly name as the counter's statement writes it (a
    // script as it stands, any other value as a quoted string); 0 when there is none.
    int GetStatementPart(const char* name, qxString& out);
    // Adds "Name" and one entry per property (name to a SourcePart holding the value).
    void GetProperties(qxDictionary& table);

    // Reads the counter from a definition connection. source 0: the shipped file on its own;
    // 1: the user file with the shipped one attached as pristine_db. 1/0.
    int PopulateFromSqlite(qxSQLite* db, int source, int skipConflicted);
    // The same read: 1 read, 0 the row is absent (or conflicted while skipConflicted is set),
    // -1 an SQLite failure (logged).
    int Read(qxSQLite* db, int source, int skipConflicted);
    // Makes sure the counter has a group id and a counter id (looked up by name). 1/0.
    int vCheckForId(qxSQLite* db);
    // Writes the entries of table (name to value text) that are properties to store into
    // content in one transaction, then reloads the counter from the user file. 1/0.
    int SaveProperties(qxSQLite* db, qxDictionary& table);
    // 1 when the entry is written: a value equal to the property's default is written only
    // when the counter holds another value for it.
    int IsPropertyToStore(const char* name, const char* value);
    // Writes the content rows of SaveProperties inside the caller's transaction: the number of
    // rows written (0: nothing to write, no statement sent), -1 on a failure (logged).
    int WriteContentRows(qxSQLite* db, qxDictionary& table);

    // The members of the counter's object literal into out (emptied first); groupFlags null
    // for none. With requireSeries, a counter without SeriesCaption or SeriesValues gives "".
    void GetJSText(qxString& out, const char* groupFlags, int requireSeries);
    // Appends the members to out; 0 (nothing appended, the line logged) when the counter has
    // no name or lacks a required series. The caller holds no lock of the counter.
    int AppendJSText(qxString& out, const char* groupFlags, int requireSeries);
    // ---- JSON --------------------------------------------------------------------------------
    // Appends "\"CID\":\"<id>\",\"CSeq\":\"<seq>\",\"Name\":\"<name>\"" (and ",\"Enable\":\"<0|1>\""
    // without the short flag), then with withProperties ",\"<property>\":\"<value>\"" per property
    // (the short flag writes only the properties of the monitor lists). Names and values
    // JSON-escaped.
    void GetJson(qxString& out, int withProperties, int shortForm);
    // Appends "\"C\":<id>..." members for chart lists: every property but SeriesValues.
    void GetChartJson(qxString& out);
    // 1 for a chart of kind "Current" (a non-empty ChartValue), 0 for "Delta".
    int IsCurrentChart();

    // 1 when the comma-separated list holds groupId.
    static int IsGroupInList(const char* list, int groupId);

    // The lock of the fields, for walkers that read several of them at once.
    DefinitionLock& GetLock() { return m_lock; }

private:
    int CheckId(qxSQLite* db);  // 1, 0 not identified, -1 SQLite failure
    int FindPropertyUnlocked(const char* name, qxString& out);

    int m_id = 0;
    int m_sequence = 0;
    int m_groupId = 0;
    qxString m_name;
    qxString m_nameJson;  // m_name JSON-escaped
    qxString m_md5;
    qxDictionary* m_properties;
    int m_unmerged = 0;
    int m_conflicted = 0;
    int m_enabled = 1;
    DefinitionLock m_lock{"CounterThreadGuard"};
};
