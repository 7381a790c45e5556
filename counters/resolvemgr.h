// ResolveParams and ResolveMgr: the parameters of one script evaluation and the lazily resolved
// "Qorval" object tree over a server's stored samples that counter, dashboard and chart scripts
// read (Qorval.MySQL.GlobalStatus.Uptime, Qorval.System.Mem.sys_mem_total, Qorval.Server.Config
// .IsRDS, Qorval.UserObject('name').select() ...).
//
// Every node of the tree is a lazy node of the script engine (a Proxy whose traps hand a name
// the node does not hold yet to the node class's resolver, src/qxjscontext.h). A resolver
// defines a child node or a leaf read-only and permanent on the node, so a later read answers
// from there without calling the resolver again. Leaves are strings, except TagName and the
// result of select() (arrays) and isEnabled() (the number 1 or 0).
//
// The readers take values from the server's latest-value maps (ConfigMgr), from its stores
// (mysql.data, system.data, udo.data) with statements prepared once per context, from a
// variable table a history page gathered, or from a profiler session database. The heap is
// released (qxJSUnlockedScope) around every store read and every call that takes another lock,
// so other threads evaluate on the same heap meanwhile; a busy store read gives up once the
// evaluation's deadline has passed.
//
// Calling order: make the qxJSContext, fill a ResolveParams, construct the ResolveMgr, evaluate,
// destroy the ResolveMgr, then the context. The ResolveMgr belongs to the one thread that
// evaluates in its context; any number of contexts may read the same server at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "src/qxfile.h"
#include "src/qxjscontext.h"
#include "src/qxreadslot.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxDictionary;
class qxEvent;
class qxSQLite;
class qxSQLiteDB;
class Udo;

// Evaluation modes.
enum {
    kResolveCurrent = 0,      // newest values
    kResolveDelta = 1,        // difference stored with the newest collection
    kResolveWarmup = 2,       // sum of differences over the warm-up window
    kResolveRange = 3,        // sum of differences over a time range
    kResolvePerSample = 4,    // one sample of a history (variable table or at-time)
    kResolveAtTime = 5,       // value at a time
    kResolveSinceBase = 6,    // sum of differences since the server's base time
};

// Sources of the values.
enum {
    kResolveSourceStores = 0,    // the server's stores
    kResolveSourceGiven = 1,     // a database the caller gives (a profiler session file)
    kResolveSourceVariables = 2, // the variable table
};

// A server's stores (mysql.data, system.data, udo.data) kept open from one evaluation to the next
// with their schemas read and their statements prepared, for the evaluations of the same server
// round after round (a notifier's two modes, one after the other) or request after request (a
// chart request's lease, reports/chartreaders.h). One ResolveMgr uses them at a
// time; a ResolveMgr that finds them in use opens stores of its own. A store is opened again when
// the file at the server's path is another one (replaced, rotated, deleted and made again) or the
// path changed; between evaluations no statement is left open, so a kept store holds no read
// transaction and its page cache is released. Everything is closed with the object (the server's
// notifier going away) or by Close.
class ResolveStores {
public:
    ResolveStores();
    ~ResolveStores();
    ResolveStores(const ResolveStores&) = delete;
    ResolveStores& operator=(const ResolveStores&) = delete;

    // Finalizes the statements and closes the stores (not while a ResolveMgr uses them).
    void Close();
    // Stores opened so far by this object (tests and the benchmark see them kept).
    int GetOpenCount() const { return m_opens; }

    // The store of kind (0 mysql.data, 1 system.data, 2 udo.data) at path, open: the connection
    // kept in the slot while the file at path is still the one it opened, else the slot's
    // connection, statements and metric ids are let go and path is opened afresh (a missing
    // file is made, as every reader's open does). With readSlot the open holds a qxReadSlot of
    // the file until the slot closes (an evaluation's own stores); kept stores take none. opened
    // (when given) is set to 1 when the file was opened now. Null when it cannot be opened
    // (logged). For a holder that reads through the stores outside an evaluation (a chart
    // request's sample list) while no ResolveMgr uses them; no busy handler is set.
    qxSQLite* OpenStore(int kind, const char* path, const char* serverName, int readSlot, int* opened = nullptr);
    // Gives the page cache of every open store back (between uses; not while a ResolveMgr uses
    // them).
    void ReleaseMemory();

private:
    friend class ResolveMgr;
    struct Slot {
        // An evaluation's own store (not a round's kept one) holds a slot of its file while
        // open; declared first, it is given back after the connection closes.
        qxReadSlot read;
        std::unique_ptr<qxSQLite> db;
        qxFileIdentity file;
        std::vector<std::pair<std::string, sqlite3_stmt*>> statements;
        // The metric ids found in this file by name: a name keeps its id for the file's life
        // (rows of metric_master are only ever added), so a round asks the file only for names
        // it has not found before. The views point into idNames.
        std::unordered_map<std::string_view, int> ids;
        std::deque<std::string> idNames;
    };
    // Names kept per file at most; a file read with more names starts its table afresh.
    static constexpr size_t kMaxKeptIds = 8192;
    void CloseSlot(Slot& slot);
    Slot m_slots[3];
    std::atomic<bool> m_inUse{false};
    int m_opens = 0;
};

// The parameters of one evaluation; the caller owns it and everything it points to. Strings are
// empty, numbers 0 and pointers null, except openStores, which is 1.
class ResolveParams {
public:
    ResolveParams() = default;
    // The common case: a context, a server (its record must outlive the ResolveMgr) and a mode.
    ResolveParams(qxJSContext* context, const ConnectionDetails& record, int evaluationMode)
        : cx(context), server(&record), mode(evaluationMode) {}
    ResolveParams(const ResolveParams&) = delete;
    ResolveParams& operator=(const ResolveParams&) = delete;

    qxJSContext* GetContext() const { return cx; }
    const ConnectionDetails* GetServer() const { return server; }
    int GetMode() const { return mode; }

    qxJSContext* cx = nullptr;
    const ConnectionDetails* server = nullptr;  // may be null: no stored values
    int mode = 0;
    int sampleId = 0;            // timestamp_id to evaluate; 0 lets the mode choose
    qxString rangeStart;         // epoch seconds as decimal text
    qxString rangeEnd;
    int64_t atTime = 0;          // epoch seconds; 0 none
    int diffFlag = 0;            // history reads use metric_diff instead of metric_now
    qxDictionary* variables = nullptr;  // metric name -> (sample id text -> value text)
    int source = kResolveSourceStores;
    const qxSQLiteDB* givenDb = nullptr;  // source 1
    int openStores = 1;
    qxEvent* stop = nullptr;     // the evaluating thread's stop event: a busy store gives up
    // The server's stores kept between evaluations (sources 0 and 2: the values read from the
    // stores, or from a variable table the range reader fills from them).
    ResolveStores* keptStores = nullptr;
};

class ResolveMgr {
public:
    // Builds the context: opens the stores, works out availability and defines "Qorval" on the
    // global object of the parameters' context.
    explicit ResolveMgr(const ResolveParams& params);
    // Clears the context's slot (a node touched later raises "Undefined Property"), finalizes
    // the statements and closes the stores.
    ~ResolveMgr();
    ResolveMgr(const ResolveMgr&) = delete;
    ResolveMgr& operator=(const ResolveMgr&) = delete;

    qxDictionary* GetVariableTable() const { return m_variables; }
    qxJSContext* GetContext() const { return m_cx; }
    const ConnectionDetails* GetServer() const { return m_server; }
    int GetMode() const { return m_mode; }
    // 1 when that source (0 MySQL, 1 system, 2 custom objects) was connected at the sample.
    // Called by the resolvers (the heap held): a store not opened yet is opened first, with the
    // heap released.
    int IsAvailable(int kind);

    // Sets the store's sample id or range bounds once per context as the mode asks.
    void EnsureTimestampIds(int kind);
    // The metric id of a full metric name in the MySQL (0) or system (1) store, or -1.
    int GetMetricId(const char* metric, int kind);
    // The MySQL server's start time as ObjectBase::GetServerStartTime gives it (the newest
    // sample's time less its newest Uptime_since_flush_status, the stored start when that cannot
    // be read, never before the server's base time), read from this evaluation's open
    // mysql.data with statements kept by the stores. false when that store is not open.
    bool ReadServerStartTime(int64_t& start);

    // ---- the history range reader (counters/resolvemgrrange.cpp) ------------------------------
    // Fills the entries of the variable table (CounterMgr's extractions made them) with the
    // values of every sample of the context's range from the MySQL (kind 0) or system (1) store:
    // one statement per metric; with the difference flag the stored differences (a setting's
    // value at each sample, as without it); otherwise the values,
    // the value stored before the range starting the series and a sample without a stored change
    // carrying the last value. A sample at which the source was not connected reads "(n/a)"
    // (not for cloud metrics). The availability entries ("Qorval.MySQL.Custom.Available",
    // "Qorval.System.Custom.Available") get server_is_connected per sample. Names under
    // "Qorval.MySQL.GlobalVariables" are renamed to the stored "Qorval.MySQL.GlobalVariable"
    // first. sampleTimes (keys: epoch seconds in decimal) reads only those samples; a key that
    // is not a decimal integer refuses the call (logged) before any statement runs. Source 1 (a
    // profiler session) reads the differences of at most rowLimit samples (0: no limit) after the
    // at-time, from the first sample on with includeFirst. The stop event ends it between
    // metrics and rows. Failures are logged; the entries read so far stay. Always 0.
    int GetMetricValuesForCounterInTimstampRange(qxDictionary* variables, int kind, int rowLimit, qxEvent* stop,
                                                 const qxDictionary* sampleTimes, int includeFirst);
    // Fills table with sample id to server_is_connected from the rows of the availability
    // statement sql (binds: 64-bit integers) on the store of kind. false when it failed (logged).
    bool GetMySQLAvailabilityForTimestampList(qxDictionary* table, const char* sql, int kind, const int64_t* binds,
                                              int bindCount);
    // The range reader's statements (values, availability) as prepared, a list being "1, 2",
    // for the query plans the benchmark checks.
    static std::vector<std::string> GetRangeStatementsForTest();
    // Rewrites every "Qorval.MySQL.GlobalVariables" of a metric name (any letter case) to the
    // stored "Qorval.MySQL.GlobalVariable". 1 when the name changed.
    static int ToStoredMetricName(std::string& name);

    // The readers; each defines its leaf on node (a lazy node's target). 0 after a script error
    // was raised (the read failed).
    int ReadMySQLMetric(qxJSObject node, const char* name, int category);
    int ReadSystemMetric(qxJSObject node, const char* categoryAndName);
    int ReadCpuMetric(qxJSObject node, const char* metric);
    int ReadFactsProperty(qxJSObject node, const char* name, int side);
    // ReadLatestValue: -1 (nothing defined) when the server's latest values of the side do not
    // hold the metric; the caller reads the stores then.
    int ReadLatestValue(qxJSObject node, const char* metric, int side, int asValue = 0);
    int ReadStoredValue(qxJSObject node, const char* metric, int kind);
    int ReadVariableValue(qxJSObject node, const char* metric, int metricId);
    int ReadSettingValue(qxJSObject node, const char* metric);
    // The rows of a custom SQL object into array (a script array); 0 on failure (logged).
    int GetUdoValues(const Udo& object, qxJSObject array);

    // The ResolveMgr of a context, or null (none or already destroyed).
    static ResolveMgr* FromContext(qxJSContext* cx);

    // Counts for tests and benchmarks: reader calls (latest-value, stored, CPU, variable, facts)
    // and store statements stepped for values, process-wide.
    static uint64_t GetReaderCallsForTest() { return s_readerCalls.load(); }
    static uint64_t GetStoreReadsForTest() { return s_storeReads.load(); }
    // Stores opened by every ResolveMgr so far (own and kept ones), process-wide.
    static uint64_t GetStoreOpensForTest() { return s_storeOpens.load(); }

    // Internal: the custom-object holders of UserObject nodes (kept for the context's life).
    std::shared_ptr<Udo>* KeepUdo(std::shared_ptr<Udo> object);
    // Internal: the current unlocked scope (busy handler's deadline).
    void SetScope(qxJSUnlockedScope* scope) { m_scope = scope; }
    qxJSUnlockedScope* GetScope() const { return m_scope; }
    qxEvent* GetStopEvent() const { return m_stop; }
    const qxString& GetServerName() const { return m_serverName; }
    int GetErrorLogAccessible() const { return m_errorLogAccessible; }
    // Internal: a store wait given up at the deadline (the store's busy text), taken once.
    void NoteBusyGiveUp(const char* path);
    int TakeBusyGiveUp(std::string& text);
    // Internal: what the busy handler of one store keeps.
    struct BusyState;

private:
    void OpenStores();
    int IsSourceAvailable(int kind);
    void ComputeErrorLogAccessible();
    // The open store of kind; system.data and udo.data are opened on their first use, with
    // their availability worked out then. The resolvers reach it first with the heap released
    // (EnsureTimestampIds under the node's Released scope, IsAvailable), so the wait of a
    // locked file has the evaluation's deadline and other threads evaluate meanwhile.
    qxSQLite* Store(int kind);
    int QueryInt64(int kind, const char* sql, const int64_t* binds, int bindCount, const char* column,
                   int64_t& out);
    int PrepareValueStatement(int kind, sqlite3_stmt** stmt, int& binds);
    int PrepareSinceBase(qxSQLite* store, int64_t& param2, int& haveParam2);
    int PrepareCpuStatement();
    // The statement of sql on the store of kind, prepared once per store (kept with the stores
    // when they are kept); reset and without bindings. 0 when the prepare failed (logged by the
    // caller through the store's error).
    int PrepareKept(int kind, const char* sql, sqlite3_stmt** stmt);
    // Resets a statement of PrepareKept after its use.
    static void Done(sqlite3_stmt* stmt);
    // The kept stores' slot of kind reused when the file there is still the one open; else opened.
    int UseKeptStore(int kind, const char* path);
    int BindCommon(sqlite3_stmt* stmt, int kind, int64_t metricId);
    int DefineLeaf(qxJSObject node, const char* metric, const char* value, size_t length);
    int64_t RangeStart() const;
    int64_t RangeEnd() const;

    int m_mode = 0;
    int m_diffFlag = 0;
    // The stores in use: the kept ones (m_kept, taken for this object's life) or own ones.
    ResolveStores* m_kept = nullptr;
    std::unique_ptr<ResolveStores> m_own;
    ResolveStores* m_set = nullptr;
    qxSQLite* m_stores[3] = {nullptr, nullptr, nullptr};  // MySQL, system, custom objects
    qxString m_serverName;
    const ConnectionDetails* m_server = nullptr;
    qxJSContext* m_cx = nullptr;
    int m_sampleId = 0;
    int64_t m_atTime = 0;
    int m_warmupSeconds = 0;
    int64_t m_tsid[3] = {0, 0, 0};
    int m_tsidDone[3] = {0, 0, 0};
    int m_available[3] = {0, 0, 0};
    // Stores to open on their first use (system.data, udo.data of the server's stores).
    int m_pending[3] = {0, 0, 0};
    // Since base time.
    int m_flushedAfterBase = 0;
    int m_restarted = 0;
    int64_t m_serverStartTime = 0;
    int64_t m_uptimeSinceFlush = 0;
    int64_t m_newestTsid = 0;
    int m_flushMetricId = -1;
    qxString m_rangeStart;
    qxString m_rangeEnd;
    int64_t m_rangeBounds[3][2] = {{0, 0}, {0, 0}, {0, 0}};
    // Statements prepared at first use: metric id per store, value per store, CPU.
    sqlite3_stmt* m_idStmt[2] = {nullptr, nullptr};
    sqlite3_stmt* m_valueStmt[2] = {nullptr, nullptr};
    // A setting's value in the difference modes: [0] the newest, [1] at the evaluated sample.
    sqlite3_stmt* m_settingStmt[2] = {nullptr, nullptr};
    int m_valueBinds[2] = {0, 0};  // how the kept value statement binds (see PrepareValueStatement)
    int64_t m_valueParam2[2] = {0, 0};
    sqlite3_stmt* m_cpuStmt = nullptr;
    int m_cpuBinds = 0;
    int m_errorLogAccessible = 0;
    qxDictionary* m_variables = nullptr;
    int m_source = 0;
    const qxSQLiteDB* m_givenDb = nullptr;
    std::vector<std::unique_ptr<std::shared_ptr<Udo>>> m_udos;
    qxJSUnlockedScope* m_scope = nullptr;
    qxEvent* m_stop = nullptr;
    std::vector<std::unique_ptr<BusyState>> m_busyStates;
    std::string m_busyText;

    static std::atomic<uint64_t> s_readerCalls;
    static std::atomic<uint64_t> s_storeReads;
    static std::atomic<uint64_t> s_storeOpens;
};
