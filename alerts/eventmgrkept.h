// Kept results of a notifier's evaluations: what each counter read from the tree in its last
// evaluation of a mode, and the alert record its element gave, so that a round runs only the
// counters whose inputs changed (alerts/eventmgr.cpp, docs/counters.md "Kept results").
//
// A counter's result is kept only when everything it depends on was recorded: every read
// through the "Qorval" tree (node, name and the value as resolved, a missing one included), the
// script files that ran (their compiled programs), the definitions' generation, the server's
// managed groups and the walk's kind. A counter is always run when its statement or a script
// file names a source outside the stored values (CounterMgr::NamesOnlyStoredReads: time,
// random, enumeration ...), when it read a function or an object that is not a node of the tree
// (custom objects, tag lists), asked whether a node holds a name, or when an error was raised or
// reported while it ran. No result of a walk is kept while one of its counters names what the
// others left (the result arrays, obj). A round whose globals differ after its walk from what
// the script files left (a counter that keeps state between counters) drops every kept result
// of its server and mode and, when it reused some, is evaluated again in full.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "counters/countergroup.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "src/qxjscontext.h"

// Copies every field of an alert record.
void CopyAlertInfo(CounterAlertInfo& to, const CounterAlertInfo& from);

// One mode of one server: the kept results and what they were made under.
class KeptResults {
public:
    struct Read {
        const qxJSClass* node = nullptr;
        std::string key;
        int type = 0;
        const qxJSClass* valueClass = nullptr;
        std::string text;
        double number = 0;
        bool SameValue(const Read& other) const {
            return type == other.type && valueClass == other.valueClass && text == other.text &&
                   (number == other.number || (number != number && other.number != other.number));
        }
    };
    struct Entry {
        PlannedCounter counter;
        std::vector<Read> reads;
        bool element = false;                     // the statement left an element in the array
        std::unique_ptr<CounterAlertInfo> record;  // the element's fields as the round read them
    };

    // An entry as kept between rounds: its reads and its record each in one block of bytes
    // (a server keeps some seventy of them per mode).
    struct Stored {
        PlannedCounter counter;
        std::string reads;
        bool element = false;
        std::string record;
    };
    static void EncodeReads(const std::vector<Read>& reads, std::string& out);
    // The next read of an encoded list from pos; false at its end.
    static bool NextRead(const std::string& in, size_t& pos, Read& read);
    static void EncodeRecord(const CounterAlertInfo& record, std::string& out);
    static void DecodeRecord(const std::string& in, CounterAlertInfo& record);

    // The bytes the entries hold (their blocks and the table's nodes, roughly).
    size_t Bytes() const {
        size_t total = 0;
        for (const auto& item : entries)
            total += sizeof item + 48 + item.second.reads.capacity() + item.second.record.capacity();
        return total;
    }

    void Clear() {
        entries.clear();
        files.clear();
        valid = false;
    }

    // What the results were made under.
    bool valid = false;
    uint64_t generation = 0;
    std::string groupFlags;
    int alertOnly = 0;
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> files;
    std::map<std::pair<int, int>, Stored> entries;
};

// One evaluation's recorder and the keeper of its decisions: the context's read observer and the
// walk's run observer.
class RoundRecorder : public qxJSLazyReadObserver, public CounterRunObserver {
public:
    // kept may be null: nothing is kept or reused (every counter runs, nothing is recorded).
    RoundRecorder(KeptResults* kept, qxJSContext* cx, uint64_t generation, const char* groupFlags, int alertOnly,
                  const int* reports);
    ~RoundRecorder() override;

    // Reads the inputs of every kept result again in the round's context (before the walk) and
    // chooses the results to reuse. false when a read raised an error: the context is no longer
    // as a fresh one and the caller makes another (and reuses nothing).
    bool Probe();

    // qxJSLazyReadObserver
    void OnLazyRead(const qxJSLazyRead& read) override;
    // CounterRunObserver
    void ScriptFile(const char* name, const std::shared_ptr<const std::string>& bytecode,
                    const qxString& text) override;
    void ScriptFilesDone() override;
    bool Keep(const PlannedCounter& counter) override;
    void Begin(const PlannedCounter& counter) override;
    void End() override;
    void Unplanned() override { m_unplanned = true; }
    // A counter that ran out of its time is run again next round, never kept.
    void OutOfTime() override {
        if (m_current) m_current->varying = true;
    }

    // The record read of an element: its reads until its GID and CID are known are held, then
    // they are the counter's. EndElement takes the record read (ok: the read succeeded).
    void BeginElement();
    void IdentifyElement(int gid, int cid);
    void EndElement(const CounterAlertInfo& record, bool ok);
    // The plan's ids and sequences of the element read last (false when it is no planned counter
    // of this walk or was read twice).
    bool LastElementCounter(PlannedCounter& out) const;

    // The kept results this walk reuses, in the array's order ("SortCounters();").
    std::vector<const KeptResults::Stored*> ReusedInOrder() const;
    int ReusedCount() const { return static_cast<int>(m_keep.size()); }
    int RunCount() const { return m_runs; }
    // false when nothing is kept or recorded (keeping is off).
    bool Recording() const { return m_kept != nullptr; }
    // Every counter of the walk with whether its kept result was reused (false: it ran).
    template <class F>
    void ForEachCounter(F&& f) const {
        for (const auto& item : m_keep) f(item.first.first, item.first.second, true);
        for (const auto& item : m_fresh) f(item.first.first, item.first.second, false);
    }

    // The globals after the walk against those after the script files: false when a counter
    // changed one (or made one).
    bool GlobalsUnchanged();
    // Stores what the round ran into the kept results (a successful round); Drop forgets them.
    void Commit();
    void Drop();

private:
    struct Fresh {
        KeptResults::Entry entry;
        bool varying = false;
        bool statementRan = false;
        bool elementRead = false;
    };
    struct Global {
        std::string name;
        int type = 0;
        qxJSObject object = nullptr;
        std::string text;
    };
    // The context's globals; false when one holds state no snapshot compares (an object other
    // than the result arrays and the tree; with functions, a function with properties of its
    // own added, which a counter could leave for the counters after it).
    bool SnapshotGlobals(std::vector<Global>& out, bool functions);
    void NoteErrorsSince(Fresh& fresh);
    Fresh* Current();

    KeptResults* m_kept;
    qxJSContext* m_cx;
    uint64_t m_generation;
    std::string m_groupFlags;
    int m_alertOnly;
    const int* m_reports;  // the evaluation's reported errors so far

    bool m_keyMatches = false;
    bool m_filesStoredOnly = true;
    bool m_unplanned = false;
    bool m_readsOthers = false;
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> m_files;
    std::map<std::pair<int, int>, bool> m_keep;  // the kept results this walk reuses
    std::map<std::pair<int, int>, Fresh> m_fresh;
    int m_runs = 0;

    // The reads go to the counter running, the element being read, or the probe.
    enum Target { kNone, kCounter, kElement, kProbe };
    Target m_target = kNone;
    Fresh* m_current = nullptr;
    std::vector<KeptResults::Read> m_pending;  // an element's reads before its ids are known
    bool m_pendingVarying = false;
    int m_errorCallsAtStart = 0;
    int m_reportsAtStart = 0;
    bool m_lastElementPlanned = false;
    PlannedCounter m_lastElement;
    KeptResults::Read m_probeRead;
    bool m_probeSeen = false;

    std::vector<Global> m_globals;
    bool m_globalsTaken = false;
};
