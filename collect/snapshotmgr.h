// SnapshotMgr: the sample store under the two per-server collectors (PopulateMySQL for
// mysql.data, the system collector for system.data). It turns one collection cycle into rows:
// the cycle's timestamp row, the metric ids, the values that changed (with their differences),
// the table of each metric's last stored value, transactions with a busy retry, the purge of old
// samples behind its gate, and the detection of configuration changes.
//
// Readers of the files rely on one rule, which the writer and the purge keep true: the value of
// a metric at collection T is its snapshot_master row with the greatest timestamp_id not above T.
//
// A cycle runs between HandleTransaction(0) and HandleTransaction(1) on the object's own handle.
// Everything the cycle changes in memory (the last values, the uptimes, the last timestamp, the
// metric ids it learnt) is staged and applied only when "END TRANSACTION" succeeded; a rolled
// back cycle leaves the memory as it was before the cycle, so the next cycle stores what the
// failed one lost. PublishLastValues then hands the cycle's values to the server's entry.
//
// An object belongs to one collection thread; nothing here takes a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "src/qxblockpool.h"
#include "src/qxdictionary.h"
#include "src/qxinternedname.h"
#include "src/qxnocaseindex.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"

// Global variables the server changes by itself (the clock, and the GTID positions and sets that
// move with every binlogged write or replicated transaction), as stored: never a configuration
// change, neither for the notice nor for the change history.
extern const char* const kSelfChangingVariables[];
extern const int kSelfChangingVariableCount;

class qxEvent;

class SnapshotMgr {
public:
    // Transaction kinds of HandleTransaction.
    enum { kBegin = 0, kEnd = 1, kRollback = 2 };
    // Sides of the server's latest-value maps.
    enum { kMySQLSide = 0, kSystemSide = 1 };

    SnapshotMgr();
    // Finalizes the cached statements; closes the file unless it is the caller's.
    virtual ~SnapshotMgr();
    SnapshotMgr(const SnapshotMgr&) = delete;
    SnapshotMgr& operator=(const SnapshotMgr&) = delete;

    // Opens or creates the side's file, loads the last values, prepares the collector.
    virtual int CreateConfigTables(qxEvent* stopEvent) = 0;
    // One collection cycle.
    virtual int Populate() = 0;

    // Opens the metric file (busy time-out 300000 ms) and sets page_size 4096, synchronous FULL
    // and cache_size 2000. 1, or 0 at the first failure (logged).
    int OpenSnapshotDB(const qxString& path);
    // Finalizes the cached statements and closes the file (not a file the caller lent).
    void CloseSnapshotDB();
    // After a cycle: a cycle that succeeded leaves the file open with its statements prepared
    // for the next one; a failed one closes it, so the next cycle opens it afresh.
    void EndCycleFile(int keepOpen);
    // The kept WAL's checkpoint and size limit (qxSQLite::kKeptWalLimitSql) on the open file, so
    // that the WAL of a file kept open stays small. 1 or 0 (logged).
    int LimitJournal();
    // The file's tables (ConfigMgr::CreateSnapshotTables). 1 or 0.
    int CreateTables();
    // Fills the last-values table from the file (each metric's newest row). 1 when the query ran.
    int LoadLastValues();
    // server_start_time of the newest connected row; 0 when none or on error.
    int64_t GetLastConnectedStartTime();
    // The number of collections (rows of timestamp_master) and whether the newest one was a
    // connected round, read through the open file for the collection thread's start (0 where a
    // figure cannot be read). ConfigMgr reads the same figures from outside with the same SQL.
    static const char kCollectionCountSql[];
    static const char kLastRoundConnectedSql[];
    void ReadCollectionState();
    int GetStoredCollections() const { return m_storedCollections; }
    int GetLastRoundConnected() const { return m_lastRoundConnected; }

    // The cycle's timestamp row; startTime null stores a down row. Times are Unix seconds; a
    // timestamp not later than the last one stored is moved to the last one + 1, so every cycle
    // gets a row of its own. 1, or 0 (logged).
    int AddTimestamp(const qxString& timestamp, const qxString* startTime, const qxString* uptime);
    // Stores one value when it changed (see the difference rules in docs/collection.md).
    // 0 when nothing was stored because of an error or a stop, 1 when stored or unchanged, 2 when
    // stored and a configuration change to report.
    int InsertSnapshot(const qxString& name, const qxString& value, int wantDiff);
    int InsertSnapshot(const char* name, const qxString& value, int wantDiff);
    int InsertSnapshot(const char* name, const char* value, int wantDiff);
    // The value text of the name's last value into out; out is left alone when there is none.
    void GetLastValue(const qxString& name, qxString& out) const;
    void GetLastValue(const char* name, qxString& out) const;
    // Sets the name's last value (diff "0") without storing a row.
    void UpdateLastValue(const qxString& name, const qxString& value);
    // 0 for the variables whose changes are not reported (gtid positions, timestamp, and
    // innodb_thread_sleep_delay from 5.6.3 on), else 1.
    int IsReportedConfigChange(const qxString& name) const;
    // 1 when the latest InsertSnapshot found no last value for its name.
    int IsNewMetric() const { return m_newMetric; }

    // kind 0 "BEGIN IMMEDIATE TRANSACTION", 1 "END TRANSACTION", 2 "ROLLBACK TRANSACTION" on db
    // (null: the object's own handle). END and ROLLBACK that find the file busy are retried 5
    // times 1000 ms apart; still busy, or any other failure: logged, 0.
    int HandleTransaction(int kind, qxSQLite* db = nullptr);
    // Prepares sql into the handle's own statement and steps it once; 1 with the statement left
    // open for the caller (who finalizes it).
    int vExecuteSQLiteQuery(qxSQLite* db, const char* sql, int logErrors);

    // Hands the values of the last committed cycle (or, after LoadLastValues, every last value)
    // to the server's latest-value map of that side, then passes the pid_file and basedir
    // variables on. 1 when the server is listed.
    int PublishLastValues(const ConnectionDetails& server, int side);

    // The purge gate after a regular cycle; kind 1 is mysql.data, any other system.data.
    int PurgeIfDue(const ConnectionDetails& server, int* collections, int kind);
    // Moves each metric's last value before the cut onto the cut row and deletes the older rows.
    int Purge(const ConnectionDetails& server, int* collections, int kind);
    // The second call hands the collection time to ConfigMgr::SetMinimumCollectionTime.
    void RecordMinimumCollectionTime(const ConnectionDetails& server, int64_t time);
    void FinalizeStatements();

    // Metric ids: the cached statement's metric_id or 0 (none or error); the new id or -1.
    int MetricMasterSelect(const qxString& name);
    int MetricMasterInsert(const qxString& name);
    // Learns every stored metric's id in one statement (the first unknown name of a file);
    // afterwards an unknown name is a new metric, inserted without a lookup.
    int LoadAllMetricIds();
    void CacheMetricId(const qxString& name, int id);

    // The names still to come in the rows being stored, for a collector that stores many at once
    // (the status and the variables). The first stored name without an id asks for them once;
    // the new ones among them are written kNameBatches[0] per statement (the rest in the smaller
    // statements below), and the ids the file gave them are read back in one statement after the
    // batches (a name the batches could not write is looked up or written alone, as without a
    // source). Set before the rows, cleared after them (NameSourceScope).
    // The names a source gives, end to end in one buffer (a first round's 1,300 names in a few
    // allocations, not one each).
    class NameList {
    public:
        void Add(const char* prefix, const char* name);  // the name prefix + name (null: "")
        // Room for about this many names of this many bytes each, in one allocation.
        void Reserve(size_t names, size_t bytesEach);
        size_t Count() const { return m_starts.size(); }
        const char* At(size_t i) const { return m_text.c_str() + m_starts[i]; }

    private:
        std::string m_text;
        std::vector<uint32_t> m_starts;
    };
    using NameSource = std::function<void(NameList& names)>;
    // Rows per statement of the new names' inserts, largest first (each statement prepared once
    // per file and kept: a first round's remainders of every source would otherwise each prepare
    // a statement of their own size, and a long statement's parse costs more than its rows save).
    static constexpr size_t kNameBatches[3] = {32, 4, 1};
    // A source whose rows come in the same order every cycle (the status, the variables, the
    // plugins) names its order: the entries its rows found are kept in that order, and the next
    // cycle's rows are looked for at their place first (a name spelt as at its place needs no
    // hash and no probe of the index). A row out of place is looked up as without an order.
    enum RowOrder { kNoOrder = -1, kOrderStatus, kOrderVariables, kOrderPlugins, kOrderCount };
    class NameSourceScope {
    public:
        NameSourceScope(SnapshotMgr& store, NameSource source, RowOrder order = kNoOrder) : m_store(store) {
            m_store.m_nameSource = std::move(source);
            m_store.BeginRowOrder(order);
        }
        ~NameSourceScope() {
            m_store.m_nameSource = nullptr;
            m_store.m_upcoming.clear();
            m_store.m_recordedOrder = nullptr;
        }
        NameSourceScope(const NameSourceScope&) = delete;
        NameSourceScope& operator=(const NameSourceScope&) = delete;

    private:
        SnapshotMgr& m_store;
    };

    const char* GetServerName() const { return m_serverName.GetText(); }
    int64_t GetCurrentTimestampId() const { return m_currentTimestampId; }
    // server_timestamp of the newest row this object stored (0 before the first).
    int64_t GetLastServerTimestamp() const { return m_lastServerTimestamp; }
    int64_t GetUptimeDifference() const { return m_uptimeDiff; }
    // The number of metrics with a committed last value.
    int GetLastValueCount() const;
    qxSQLite& GetHandle() { return m_db; }

    // Test hooks: the next n END attempts find the file busy; the pause between busy retries
    // (0 restores 1000 ms).
    static void SetEndBusyForTest(int attempts);
    static void SetBusyRetryPauseForTest(int ms);

protected:
    // The difference text D of value against the current last-value entry (emptied first).
    void ComputeDiff(const qxString& value, qxString& diff) const;
    // The PID-file rule: a relative path is the server's datadir followed by the value. At load
    // (atLoad 1) the own datadir value, when given, stands in for an empty one of the server's
    // entry, and a server without an entry is not worth a log line.
    void ResolvePidFile(const char* value, int atLoad, const LastValue* ownDatadir, qxString& path);

    // --- State of the object ---
    int64_t m_currentTimestampId = 0;
    qxString m_serverName;
    qxSQLite m_db;
    int m_newMetric = 0;
    int m_externalDatabase = 0;
    qxEvent* m_stopEvent = nullptr;
    int m_replicationKind = 0;
    int64_t m_uptimeDiff = 0;
    sqlite3_stmt* m_insertSnapshot = nullptr;
    sqlite3_stmt* m_insertConnected = nullptr;
    sqlite3_stmt* m_insertDown = nullptr;
    sqlite3_stmt* m_selectMetricId = nullptr;
    sqlite3_stmt* m_insertMetric = nullptr;
    sqlite3_stmt* m_insertMetricBatch[3] = {nullptr, nullptr, nullptr};  // kNameBatches rows
    sqlite3_stmt* m_insertSnapshotRows[2] = {nullptr, nullptr};  // kValueBatch and kValueBatchSmall rows
    int m_allIdsKnown = 0;
    int m_purgeCycles = 0;
    int m_minimumTimeState = 0;
    const LastValue* m_current = nullptr;
    LastValue m_replacedValue;  // what m_current shows once a changed value is stored
    int64_t m_prevUptime = 0;
    int64_t m_beforeUptime = 0;
    int m_innodbSleepDelayFlag = 0;
    int64_t m_lastServerTimestamp = 0;

private:
    // One metric name's state: its metric_id (0 not known yet, -1 its insert failed) and its
    // last value (once hasCommitted is set; its flag is 1 while it waits to be handed to the
    // server's entry by PublishLastValues, 0 once it was). The open cycle writes its values
    // here at once; what they replaced waits in the cycle's undo list until the cycle ends
    // (staged is set meanwhile), so a rolled-back cycle leaves the values as they were.
    struct MetricEntry {
        qxInternedName name;  // shared with every other holder of the same name
        uint64_t hash = 0;
        int id = 0;
        int batchSlot = 0;  // 1 + its place among the names being written, 0 when not queued
        bool idLearntInCycle = false;
        bool hasCommitted = false;
        bool staged = false;
        LastValue committedValue;
        const LastValue* Committed() const { return hasCommitted ? &committedValue : nullptr; }
    };
    // A value the open cycle replaced: given back to its entry if the cycle is rolled back.
    struct Replaced {
        MetricEntry* entry;
        LastValue value;
    };
    MetricEntry* FindEntry(const char* name, uint64_t hash) const;
    MetricEntry* GetEntry(const qxString& name);
    MetricEntry* GetEntry(const char* name, uint64_t hash);
    // GetEntry for a stored name, trying the source's next name first.
    MetricEntry* GetStoredEntry(const qxString& name);
    struct CycleState {
        int64_t currentTimestampId;
        int64_t uptimeDiff;
        int64_t prevUptime;
        int64_t beforeUptime;
        int64_t lastServerTimestamp;
    };
    const LastValue* FindLastValue(const qxString& name) const;
    void StageLastValue(MetricEntry* entry, const qxString& value, const char* diff);
    void SetCommitted(MetricEntry* entry, const char* value, size_t length, const char* diff);
    int FindMetricId(MetricEntry* entry);
    void LearnMetricId(MetricEntry* entry, int id);
    // Writes the names of the source's rows that have no id (entry first) in batches and learns
    // their ids; 1 when every statement ran.
    int InsertNewMetricNames(MetricEntry* entry);
    int InsertMetricBatch(sqlite3_stmt** stmt, const std::vector<MetricEntry*>& batch, size_t from, size_t count);
    // Learns the ids of the rows above the given id whose names are exactly those of entries
    // without an id (the batch's entries found in its order, others by name). 1 when the query ran.
    int LearnNewMetricIds(const std::vector<MetricEntry*>& batch, int64_t above);
    void BeginCycle();
    void CommitCycle();
    void DiscardCycle();
    // Gives the values the open cycle replaced back to their entries and drops its new ones.
    void RestoreCycleValues();
    // The open cycle's value rows not written yet. In the cycle's own transaction the rows are
    // written kValueBatch at a time (one statement costs about a third of as many single
    // inserts), the rest before its END; a write that fails makes every later store and the END
    // fail, so the cycle is rolled back with the values it staged.
    struct PendingRow {
        int64_t timestampId = 0;
        int id = 0;
        std::string value;
        std::string diff;
    };
    static const size_t kValueBatch = 32;
    static const size_t kValueBatchSmall = 8;
    int WritePendingRows();
    int WriteRows(sqlite3_stmt** stmt, size_t from, size_t count);
    std::vector<PendingRow> m_pendingRows;
    size_t m_pendingCount = 0;
    int m_pendingFailed = 0;
    int ReadLastServerTimestamp();
    int StepInsert(sqlite3_stmt** stmt, const char* what);

    NameSource m_nameSource;
    // The entries of the names the source gave, in its order, and the one the next stored name
    // is expected to be: a name spelt as expected is found without hashing it again.
    std::vector<MetricEntry*> m_upcoming;
    size_t m_upcomingNext = 0;
    // The entries each ordered source's rows found in the last cycle, and the list the rows of
    // the source now being stored go to (null outside an ordered source).
    std::vector<MetricEntry*> m_rowOrders[kOrderCount];
    std::vector<MetricEntry*>* m_recordedOrder = nullptr;
    void BeginRowOrder(RowOrder order);
    int m_cycleOpen = 0;
    CycleState m_saved{};
    // The entries, freed with the store; a first round's new names' entries in one block.
    qxBlockPool<MetricEntry> m_entries;
    // Names to entries, so that a value's lookup is one probe and one compare.
    qxNoCaseIndex<MetricEntry> m_index{2048};
    // The entries the open cycle gave a first value, the values it replaced (each entry once),
    // and the entries whose id it learnt.
    std::vector<MetricEntry*> m_stagedNew;
    std::vector<Replaced> m_replaced;
    size_t m_toPublishAtBegin = 0;  // m_toPublish's length when the open cycle began (the
                                    // queue only grows while a cycle is open)
    std::vector<MetricEntry*> m_cycleIds;
    // Entries whose committed value waits to be published; every entry after a load.
    std::vector<MetricEntry*> m_toPublish;
    int m_publishAll = 0;
    LatestValueList m_publishItems;  // reused by PublishLastValues
    qxString m_diff;
    int m_timestampKnown = 0;
    int m_storedCollections = 0;
    int m_lastRoundConnected = 0;
};
