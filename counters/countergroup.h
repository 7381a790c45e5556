// CounterGroup: one group_master row of a counter definition file with its counters, kept in a
// table keyed by the counter id in decimal (text order: "1001" before "2").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "counters/counter.h"
#include "src/qxdictionary.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

class qxEvent;
class qxJSContext;
class qxJSTimeBudget;

// One counter of an alert-only walk as its plan holds it: ids, the sequences "SortCounters();"
// orders by, whether its members pass CounterMgr::NamesOnlyStoredReads's names (which 1), and
// whether they name what other counters left (which 2 fails: no counter of the walk is kept).
struct PlannedCounter {
    int gid = 0;
    int cid = 0;
    int gseq = 0;
    int cseq = 0;
    bool storedReadsOnly = false;
    bool readsOthers = true;
};

class CounterGroup {
public:
    CounterGroup(int groupId, const char* name);
    virtual ~CounterGroup();
    CounterGroup(const CounterGroup&) = delete;
    CounterGroup& operator=(const CounterGroup&) = delete;

    void SetType(int type);
    void SetSequence(int sequence);
    void SetEnabled(int enabled);
    void SetDirty(int dirty);
    int GetId();
    int GetType();
    int GetSequence();
    int IsEnabled();
    int GetDirty();
    void GetName(qxString& out);
    int IsEmpty();

    // Takes ownership; the counter gets the group's id and replaces one with the same id.
    void AddCounter(Counter* counter);
    // Removes and frees the counter: 1, or 0 with a log line when absent.
    int RemoveCounter(int counterId);
    // The counter, owned by the group; valid until the counter or the group is reloaded.
    Counter* FindCounter(int counterId);
    int IsCounterEnabled(int counterId);
    int FindCounterIdByName(const char* name);
    int GetCounterSequence(int counterId);
    void GetCounterName(int counterId, qxString& out);
    void GetCounterMd5(int counterId, qxString& out);
    // Adds "Group", "Name" and every property (SourcePart values; the table frees them with
    // qxDictionary::DeleteEntry).
    void GetCounterProperties(int counterId, qxDictionary& table);

    // Loads every counter of the group from a definition connection; with requireValid only
    // counters neither conflicted nor unmerged, and 0 when there is none. 1/0.
    int LoadCounters(qxSQLite* db, int source, int requireValid);
    int vLoadCountersFromSqlite(qxSQLite* db, int source, int requireValid);
    // Replaces one counter by a fresh copy read from db. A counter whose row is gone (or that
    // is conflicted while skipConflicted is set) is dropped; on an SQLite failure the old copy
    // stays. 1 when the fresh copy was loaded.
    int LoadCounter(qxSQLite* db, int counterId, int source, int skipConflicted);

    // Writes the user's copy of a counter (an existing one by id, else a new one with the next
    // id and sequence) with its properties in one transaction on db, then reloads it. The
    // table maps entry names to qxString values. 1/0.
    int SaveCounter(qxSQLite* db, qxDictionary& table, const char* name, int groupId, int counterId,
                    const char* md5);
    // The counter row (sequence from the "Sequence" entry, else the counter's; enabled from
    // "Enabled") and the content rows of an existing counter, inside the caller's transaction.
    int WriteCounterRows(qxSQLite* db, Counter* counter, qxDictionary& table, const char* name, const char* md5);
    // The id of the new counter, 0 on failure.
    int AddNewCounter(qxSQLite* db, qxDictionary& table, const char* name, int groupId, const char* md5);
    static int InsertCounterDetailsToLocalSQLite(qxSQLite* db, int counterId, int groupId, int sequence,
                                                 const char* name, const char* md5, int enabled);
    // Raises maxId and maxSequence to the group's largest counter id and sequence.
    void GetMaxIdAndSequence(int& maxId, int& maxSequence);

    // The object statement of one counter ("" when absent).
    void GetCounterScript(int counterId, qxString& out);
    // Appends the statement of one counter of this group: "obj = {Group:...,<members>};" and
    // the push statement of the group's type. The caller holds the group's read lock.
    // Returns 0 and appends nothing when the members are empty and skipEmpty is set.
    int AppendCounterStatement(Counter* counter, qxString& out, const char* groupFlags, int requireSeries,
                               int skipEmpty);
    // Appends the push statement of the group's type (nothing for an unknown type).
    void AppendPushStatement(qxString& out);
    // The statements of every counter, as the evaluation of the group builds them (enabled
    // counters; the chart series required for dashboard groups). Appends to out; the number
    // of statements.
    int AppendAllStatements(qxString& out, const char* groupFlags);

    // ---- evaluation (counters/countermgrevaluate.cpp) ---------------------------------------
    // Pushes the selected counters (see CounterMgr::EvaluateAllMonitors; chart groups select
    // by chart kind in modes 0, 1 and 6, and with hasList only the ids of idList). 0 when
    // stopped or a counter failed outside an alert-only walk, else 1. Each counter runs in its
    // share of budget (of the heap's time-out for this group alone when null); one that runs
    // past it is logged and fails alone: outside an alert-only walk its element is pushed with
    // its names and ids and the value "(n/a)".
    int EvaluateCounters(qxJSContext* cx, const char* groupFlags, const char* modeName, int mode, qxEvent* stop,
                         int alertOnly, int hasList, const char* idList, qxJSTimeBudget* budget = nullptr);
    // One counter's statement (an absent counter gives an empty one). 1/0.
    int EvaluateCounter(qxJSContext* cx, int counterId);

    // ---- JSON and chart lists ----------------------------------------------------------------
    // Appends the counters whose enabled flag equals filter (2: every counter) as objects
    // joined by ","; 1 when one was written.
    int GetCountersAsJson(qxString& out, int withCaption, int filter);
    void GetCounterAsJson(int counterId, qxString& out, int enabledOnly, int shortForm);
    void GetCountersJson(qxString& out);
    // Appends the names of the enabled counters whose Value script contains text.
    void NamesOfCountersReading(const char* text, std::vector<std::string>& out);
    // Appends the charts whose ids the comma list holds, in table order (no limit on the list).
    void GetChartsAsJson(const char* idList, qxString& out);
    // Appends the ids of the enabled counters; with kindFilter only Current (current set) or
    // Delta charts.
    void GetCounterIdList(qxString& out, int kindFilter, int current);
    void CollectChartCounterKeys(int delta, qxDictionary& keys);
    // Adds the key "<group>_<counter>" of every listed counter of the asked kind; an id the
    // group does not hold is skipped.
    void CollectListedChartCounterKeys(int delta, const char* idList, qxDictionary& keys);

    DefinitionLock& GetLock() { return m_lock; }
    qxDictionary& GetCountersUnlocked() { return *m_counters; }

private:
    // An alert-only walk's statements (file name, text and bytecode of each selected counter,
    // in walk order) as the definitions of one generation give them, kept by walk (mode,
    // alert-only kind and the server's managed groups): the rounds of every server run them
    // without building or looking up a statement again until a definition changes.
    struct PlannedStatement {
        std::string file;
        std::string text;  // kept only when it did not compile
        std::shared_ptr<const std::string> bytecode;  // null: it did not compile
        // The notifier's mode-0 walk: the counter's Uptime alone, run first; a value the
        // record's Uptime would read as text that is not empty (the round drops the counter
        // then) leaves the statement out. Null: the statement always runs.
        std::shared_ptr<const std::string> uptimeGate;
        // Ids and sequences of the counter, for the notifier's kept results.
        PlannedCounter counter;
    };
    struct AlertPlan {
        uint64_t generation = 0;
        std::vector<PlannedStatement> statements;
    };
    // 0 when stopped, else 1 (a failing counter is reported and the walk goes on).
    int EvaluateAlertCounters(qxJSContext* cx, const char* groupFlags, const char* modeName, int mode, qxEvent* stop,
                              int alertOnly, qxJSTimeBudget& budget);
    // Pushes the element of a counter that ran past its share: its group's and its own names,
    // ids and sequences and the value "(n/a)", defined without running any script. 1/0.
    int PushOutOfTimeElement(qxJSContext* cx, Counter* counter);
    // The counter's statement for the walk (0: the counter is not selected).
    int SelectCounterStatement(Counter* counter, const char* groupFlags, const char* modeName, int mode,
                               int alertOnly, int chartGroup, int hasList, const std::vector<int>& ids,
                               qxString& statement);

    void Init();
    void AppendCounterJsonUnlocked(Counter* counter, qxString& out, int enabledOnly, int shortForm);

    int m_id;
    int m_type = 0;
    qxString m_name;
    qxString m_nameJson;
    int m_sequence = 0;
    int m_dirty = 0;
    int m_enabled = 1;
    qxDictionary* m_counters = nullptr;
    DefinitionLock m_lock{"CounterGroupThreadGuard"};
    std::mutex m_planLock;
    std::map<std::string, std::shared_ptr<const AlertPlan>> m_plans;
};
