// Udo: one custom object (a custom SQL query or a cloud metric) as a name, an id, a kind's
// digest and a set of text properties. Every accessor takes the record's own lock; a caller
// that needs several members consistent works on a copy.
#pragma once

#include <cstdint>

#include "src/qxdictionary.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

// Object kinds (udo_master.type).
enum UdoObjectType { kUdoSql = 1, kUdoAws = 2, kUdoGcs = 3, kUdoSky = 4 };

// Property ids of property_master.
enum UdoProperty {
    kUdoPropEnabled = 1,
    kUdoPropCollectionInterval = 2,
    kUdoPropSql = 3,
    kUdoPropServers = 4,
    kUdoPropKeyColumns = 5,
    kUdoPropPurgingInterval = 6,
    kUdoPropMetricType = 7,
    kUdoPropMetricKind = 8,
    kUdoPropMetricUnit = 9,
    kUdoPropMetricValueType = 10,
};

class Udo {
public:
    Udo();
    // Copies id, name, md5, last-start time and every property under other's read lock; the copy
    // has its own lock and a changed mark that is not set.
    Udo(const Udo& other);
    Udo& operator=(const Udo&) = delete;
    virtual ~Udo();

    int32_t GetId() const;
    void SetId(int32_t id);
    void GetName(qxString& out) const;
    void SetName(const char* name);
    void GetMd5(qxString& out) const;
    void SetMd5(const char* md5);
    int32_t GetLastStartTime() const;
    void SetLastStartTime(int32_t time);

    // Inserts or replaces one property.
    void SetProperty(const char* name, const char* value);
    void SetProperty(const qxString& name, const qxString& value);
    // 1 and the value in out when the property exists (also when empty); 0 and out untouched.
    int FindProperty(const qxString& name, qxString& out) const;
    // out emptied, then the value when the property exists; 1 only when out is not empty.
    int GetProperty(const char* name, qxString& out) const;

    // atoi of "enabled"; 0 when missing.
    int IsEnabled() const;
    void SetEnabled(int enabled);
    // atoi of "collectionInterval" / "purgingInterval"; -1 when missing.
    int GetCollectionInterval() const;
    int GetPurgingInterval() const;
    // Pieces of "keyColumns" (a trailing comma adds none); 0 when missing or empty.
    int GetKeyColumnCount() const;
    // 1 when a trimmed piece of "keyColumns" equals column ignoring case.
    int IsKeyColumn(const char* column) const;
    // "servers" missing, empty or "all": 1; else 1 when a trimmed piece names the server.
    int AppliesToServer(const qxString& serverName) const;

    // 1 when sql is one read statement: its first word SELECT, WITH, SHOW, DESC or DESCRIBE
    // (after WITH and its common table expressions the main statement is a SELECT), no INTO
    // OUTFILE or DUMPFILE, no second statement after a ";" and no executable comment ("/*!" or
    // "/*M!"). Quoted texts and comments are skipped. Else 0 and why in message.
    static int CheckReadStatement(const char* sql, qxString& message);

    void MarkChanged() { m_changed.Signal(); }
    void ClearChanged() { m_changed.Reset(); }
    int IsChanged() { return m_changed.Wait(0); }

    // The pieces of a comma list: cut at each ","; a piece may be empty; the cut stops when the
    // rest is empty, so a trailing comma adds none. Calls visit(piece, length) until it returns
    // non-zero and gives that result; 0 when every piece was visited. Returns the piece count
    // through count when given.
    template <class Visit>
    static int ForEachPiece(const char* text, Visit visit, int* count = nullptr);

private:
    int FindLocked(const char* name, const qxString** value) const;
    int IntProperty(const char* name, int missing) const;

    int32_t m_id = 0;
    int32_t m_lastStartTime = 0;
    qxString m_name;
    qxDictionary m_properties{0, qxDictionary::DeleteEntry};
    mutable qxRWLock m_lock{"Udo"};
    qxEvent m_changed;
    qxString m_md5;
};

template <class Visit>
int Udo::ForEachPiece(const char* text, Visit visit, int* count) {
    int pieces = 0;
    const char* rest = text ? text : "";
    while (*rest) {
        const char* comma = rest;
        while (*comma && *comma != ',') ++comma;
        ++pieces;
        int result = visit(rest, static_cast<int>(comma - rest));
        if (result) {
            if (count) *count = pieces;
            return result;
        }
        rest = *comma ? comma + 1 : comma;
    }
    if (count) *count = pieces;
    return 0;
}
