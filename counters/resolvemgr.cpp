// The "Qorval" object tree of script contexts and its metric readers (see resolvemgr.h).
#include "counters/resolvemgr.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "collect/udo.h"
#include "collect/udomgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

// Builds the Qorval tree that scripts see, one property at a time: a node class's resolver runs
// ResolveNode and ResolveKind, which define either a child node or a string leaf holding a metric.
// Values come from the latest ones held in memory, from a variable table or from the server's
// SQLite files, depending on mode and source. The files sit in slots that keep statements and
// metric ids and can pass from one evaluation to the next. EnsureTimestampIds has to run before
// the stored readers. Readers step their statements with the script heap released and define
// leaves once it is held again.
std::atomic<uint64_t> ResolveMgr::s_readerCalls{0};
std::atomic<uint64_t> ResolveMgr::s_storeReads{0};
std::atomic<uint64_t> ResolveMgr::s_storeOpens{0};

namespace {

const char kSource[] = "resolvemgr";
const char kUndefinedProperty[] = "Undefined Property";
// The leading 0xFF byte makes the name a hidden symbol in Duktape, so ordinary script property
// access cannot reach these entries.
const char kUdoHolderPrefix[] = "\xFF" "qvUdo:";  // hidden names of the UserObject nodes on the root
const unsigned kNodeAttrs = qxJSPROP_READONLY | qxJSPROP_PERMANENT;
// Five minutes for one wait on a writer. The evaluation's deadline or the stop event can end the
// wait sooner (BusyWait).
const int kBusyTimeoutMs = 300000;

// These numbers index the slots, m_stores, m_pending, m_available and m_tsid, and the file names
// in Store follow the same order. Renumbering them means changing all of those together.
enum StoreKind { kMySQL = 0, kSystem = 1, kUdo = 2 };
// BindCommon's kind for the CPU statement (on the system store).
const int kCpuStatement = 9;

// The node classes.
enum NodeKind {
    // The order matters. kClasses is indexed by these values, and ResolveKind and ResolveSystem
    // treat kNodeGlobalStatus to kNodePlugin and kNodeCpu to kNodeSkySQL as unbroken ranges. A new
    // category belongs inside its range, with its class at the same position in the table.
    kNodeRoot,
    kNodeMySQL,
    kNodeGlobalStatus,
    kNodeGlobalVariables,
    kNodeSlave,
    kNodeMaster,
    kNodeSecurity,
    kNodeErrorLog,
    kNodeInnodbStatus,
    kNodePlugin,
    kNodeMySQLCustom,
    kNodeSystem,
    kNodeCpu,
    kNodeMem,
    kNodeSwp,
    kNodeGeneral,
    kNodeIo,
    kNodeLoadAvg,
    kNodeDisk,
    kNodeAws,
    kNodeGcs,
    kNodeSkySQL,
    kNodeSystemCustom,
    kNodeServer,
    kNodeConfig,
    kNodeConnections,
    kNodeUserObject,
    kNodeCount
};

// Declared early because the class table below needs the callbacks, while the body needs the
// readers further down.
int ResolveNode(int kind, qxJSContext* cx, qxJSObject target, const char* name);

// The callback signature has no room for a node kind, so each kind gets its own instance with the
// kind compiled in.
template <int K>
int ResolveOf(qxJSContext* cx, qxJSObject target, const char* name) {
    return ResolveNode(K, cx, target, name);
}

// Class names as the tree names its nodes; the two facts nodes share "Custom".
const qxJSClass kClasses[kNodeCount] = {
    {"Qorval", ResolveOf<kNodeRoot>},
    {"MySQL", ResolveOf<kNodeMySQL>},
    {"GlobalStatus", ResolveOf<kNodeGlobalStatus>},
    {"GlobalVariables", ResolveOf<kNodeGlobalVariables>},
    {"Slave", ResolveOf<kNodeSlave>},
    {"Master", ResolveOf<kNodeMaster>},
    {"Security", ResolveOf<kNodeSecurity>},
    {"ErrorLog", ResolveOf<kNodeErrorLog>},
    {"InnodbStatus", ResolveOf<kNodeInnodbStatus>},
    {"Plugin", ResolveOf<kNodePlugin>},
    {"Custom", ResolveOf<kNodeMySQLCustom>},
    {"System", ResolveOf<kNodeSystem>},
    {"Cpu", ResolveOf<kNodeCpu>},
    {"Mem", ResolveOf<kNodeMem>},
    {"Swp", ResolveOf<kNodeSwp>},
    {"General", ResolveOf<kNodeGeneral>},
    {"Io", ResolveOf<kNodeIo>},
    {"LoadAvg", ResolveOf<kNodeLoadAvg>},
    {"Disk", ResolveOf<kNodeDisk>},
    {"Aws", ResolveOf<kNodeAws>},
    {"Gcs", ResolveOf<kNodeGcs>},
    {"SkySQL", ResolveOf<kNodeSkySQL>},
    {"Custom", ResolveOf<kNodeSystemCustom>},
    {"Server", ResolveOf<kNodeServer>},
    {"Config", ResolveOf<kNodeConfig>},
    {"Connections", ResolveOf<kNodeConnections>},
    {"UserObject", ResolveOf<kNodeUserObject>},
};

// The MySQL categories: node kind, category number of the readers.
struct MySQLCategory {
    int node;
    int number;
};
// The number selects the metric name pattern in MySQLPattern and marks settings (1) in
// ReadMySQLMetric. The node finds its class name and is what ResolveMySQLCategory searches by.
const MySQLCategory kMySQLCategories[] = {
    {kNodeGlobalStatus, 0}, {kNodeGlobalVariables, 1}, {kNodeSlave, 2},        {kNodeMaster, 3},
    {kNodeSecurity, 4},     {kNodeErrorLog, 6},        {kNodeInnodbStatus, 7}, {kNodePlugin, 10},
};

// The stored names are not always the node names: the GlobalVariables node reads metrics stored
// under the singular GlobalVariable. Spelling the pattern like the node would make every such
// lookup miss. A number without a pattern gives null, and the caller then defines nothing.
const char* MySQLPattern(int category) {
    switch (category) {
        case 0: return "Qorval.MySQL.GlobalStatus.%s";
        case 1: return "Qorval.MySQL.GlobalVariable.%s";
        case 2: return "Qorval.MySQL.Slave.%s";
        case 3: return "Qorval.MySQL.Master.%s";
        case 4: return "Qorval.MySQL.Security.%s";
        case 6: return "Qorval.MySQL.ErrorLog.%s";
        case 7: return "Qorval.MySQL.InnodbStatus.%s";
        case 10: return "Qorval.MySQL.Plugin.%s";
        default: return nullptr;
    }
}

bool IEquals(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool IStartsWith(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// A text of blanks alone gives an empty string; without that early return, substr would be handed
// npos as its start.
std::string Trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Holds the heap released for a store read or a call that may wait for another lock; the
// ResolveMgr's busy handler sees the scope's deadline meanwhile.
class Released {
public:
    // While an object of this class lives, the script heap must not be touched: results are copied
    // to C++ variables and turned into properties after the block ends. Scopes may nest, so the
    // earlier one is remembered.
    explicit Released(ResolveMgr* mgr) : m_scope(mgr->GetContext()->GetEngineContext()), m_mgr(mgr) {
        m_previous = mgr->GetScope();
        mgr->SetScope(&m_scope);
    }
    // The body runs before the member m_scope is destroyed, so the busy handler stops seeing this
    // scope before it goes away.
    ~Released() { m_mgr->SetScope(m_previous); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    qxJSUnlockedScope m_scope;
    ResolveMgr* m_mgr;
    qxJSUnlockedScope* m_previous = nullptr;
};

}  // namespace

// Busy handler of the stores: waits out a writer for up to the busy time-out, but gives up once
// the evaluation's deadline has passed.
struct ResolveMgr::BusyState {
    ResolveMgr* mgr;
    std::string path;
    std::chrono::steady_clock::time_point start;
};

namespace {

// Returning 0 makes SQLite give up with a busy error, and 1 makes it try the lock again. The noted
// path is later turned into a script error by ResolveNode.
int BusyWait(void* data, int count) {
    auto* state = static_cast<ResolveMgr::BusyState*>(data);
    auto now = std::chrono::steady_clock::now();
    // SQLite counts the calls for one lock from 0, so a zero marks a new wait and restarts the
    // clock; the state is reused for all waits on that store.
    if (count == 0) state->start = now;
    qxJSUnlockedScope* scope = state->mgr->GetScope();
    qxEvent* stop = state->mgr->GetStopEvent();
    // The scope is null when the heap was not released, for example while the constructor opens
    // the stores; then the stop event and the time-out alone bound the wait. Wait(0) polls without
    // blocking.
    if ((scope && scope->IsPastDeadline()) || (stop && stop->Wait(0)) ||
        now - state->start >= std::chrono::milliseconds(kBusyTimeoutMs)) {
        state->mgr->NoteBusyGiveUp(state->path.c_str());
        return 0;
    }
    // The first ten tries are 1 ms apart, to catch short commits quickly; later ones are 10 ms
    // apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 10));
    return 1;
}

// parseInt(text): the leading signed decimal digits of the text as a 64-bit integer, 0 without.
void SqlParseInt(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (argc != 1) {
        sqlite3_result_int64(context, 0);
        return;
    }
    const unsigned char* text = sqlite3_value_text(argv[0]);
    // An SQL NULL arrives as a null pointer, which strtoll could not take, and gives 0. A text
    // such as 12abc gives 12.
    sqlite3_result_int64(context, text ? strtoll(reinterpret_cast<const char*>(text), nullptr, 10) : 0);
}

// Defines name on object (heap held): a string leaf, enumerable, read-only and permanent.
void PutLeaf(duk_context* ctx, qxJSObject object, const char* name, const char* value, size_t length) {
    duk_push_heapptr(ctx, object);
    duk_push_string(ctx, name);
    duk_push_lstring(ctx, value, length);
    // The HAVE flags for writable and configurable come without their value bits, which defines
    // both as false rather than leaving them to defaults. The call takes the name and value off
    // the stack, so one pop for the object remains.
    duk_def_prop(ctx, -3,
                 DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_HAVE_WRITABLE | DUK_DEFPROP_HAVE_CONFIGURABLE |
                     DUK_DEFPROP_SET_ENUMERABLE);
    duk_pop(ctx);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

ResolveMgr::ResolveMgr(const ResolveParams& params) {
    m_mode = params.mode;
    m_diffFlag = params.diffFlag;
    m_server = params.server;
    m_cx = params.cx;
    m_sampleId = params.sampleId;
    // All three stores start from the requested sample; 0 means that none was given, and
    // EnsureTimestampIds may then choose one per store.
    for (int k = 0; k < 3; ++k) m_tsid[k] = params.sampleId;
    m_atTime = params.atTime;
    m_variables = params.variables;
    m_source = params.source;
    m_givenDb = params.givenDb;
    m_stop = params.stop;
    m_rangeStart.SetAs(params.rangeStart);
    m_rangeEnd.SetAs(params.rangeEnd);
    if (m_server) m_serverName.SetAs(m_server->name);
    m_warmupSeconds = m_server && m_mode == kResolveWarmup ? m_server->warmup_time : 0;

    // The exchange stands last in the condition, so the kept set is marked as in use just when
    // this evaluation really takes it. If another evaluation holds it, this one falls back to a
    // set of its own.
    if (m_server && params.openStores) {
        // Kept stores serve the server's own files, whether the values are read from them or
        // from a variable table the request filled from them.
        if (params.keptStores && m_source != kResolveSourceGiven && !params.keptStores->m_inUse.exchange(true))
            m_kept = params.keptStores;
        // m_kept has to be settled by now, because OpenStores picks the slot set from it.
        OpenStores();
    } else if (!params.openStores) {
        // Without stores, availability comes from the variable table the caller passed in.
        m_available[kMySQL] = IsSourceAvailable(kMySQL);
    }

    if (m_cx && m_cx->IsValid()) {
        // The pointer goes in before the tree's root exists, since the resolvers find their
        // manager through it and report an undefined property without it.
        m_cx->SetPrivate(m_cx->GetGlobalObject(), this);
        m_cx->DefineObject(m_cx->GetGlobalObject(), "Qorval", &kClasses[kNodeRoot], kNodeAttrs);
    }

    if (m_stores[kMySQL]) {
        // Read once here, as PrepareValueStatement compares it with the base time to see whether
        // the server restarted since. It stays 0 when the table has no rows.
        int64_t start = 0;
        QueryInt64(kMySQL,
                   "SELECT server_start_time FROM timestamp_master WHERE timestamp_id = (SELECT MAX(timestamp_id) "
                   "as timestamp_id FROM timestamp_master)",
                   nullptr, 0, "server_start_time", start);
        m_serverStartTime = start;
    }
}

ResolveMgr::~ResolveMgr() {
    // Another manager may have been attached to the same context meanwhile, so the pointer is
    // cleared just when it is still this one.
    if (m_cx && m_cx->IsValid() && ResolveMgr::FromContext(m_cx) == this)
        m_cx->SetPrivate(m_cx->GetGlobalObject(), nullptr);
    // The statements belong to the stores' slots: own stores finalize them when they close,
    // kept ones stay prepared, every one reset so no read transaction outlives the evaluation.
    if (m_kept) {
        for (ResolveStores::Slot& slot : m_kept->m_slots) {
            if (!slot.db) continue;
            for (auto& entry : slot.statements) sqlite3_reset(entry.second);
            sqlite3* handle = slot.db->GetHandle();
            // Autocommit is off while the BEGIN from UseKeptStore is open. The statements were
            // reset above so that no running read stands in the way of the COMMIT; if it fails all
            // the same, the ROLLBACK ends the transaction.
            if (!sqlite3_get_autocommit(handle) && !slot.db->RunKept("COMMIT", 0)) slot.db->RunKept("ROLLBACK", 0);
            // The handler's data is a BusyState owned by this manager, so a kept connection must
            // drop it before the manager is gone.
            sqlite3_busy_handler(handle, nullptr, nullptr);
            sqlite3_db_release_memory(slot.db->GetHandle());
        }
        // Given back last: from here on another evaluation may take the set, so the slots must
        // already be reset and free of handlers.
        m_kept->m_inUse.store(false);
    }
    m_own.reset();
}

// ---------------------------------------------------------------------------------------------
// Kept stores

ResolveStores::ResolveStores() = default;

ResolveStores::~ResolveStores() { Close(); }

// The order matters: statements are finalized before their connection closes, and ids is cleared
// before idNames because its keys are views of those strings. The read slot is released after the
// connection is gone.
void ResolveStores::CloseSlot(Slot& slot) {
    for (auto& entry : slot.statements) sqlite3_finalize(entry.second);
    slot.statements.clear();
    slot.ids.clear();
    slot.idNames.clear();
    slot.db.reset();
    slot.read.Release();
    slot.file = qxFileIdentity();
}

void ResolveStores::Close() {
    for (Slot& slot : m_slots) CloseSlot(slot);
}

// Frees cached pages and keeps the connections, statements and ids, so the next evaluation need
// not prepare anything again.
void ResolveStores::ReleaseMemory() {
    for (Slot& slot : m_slots)
        if (slot.db && slot.db->GetHandle()) sqlite3_db_release_memory(slot.db->GetHandle());
}

int ResolveMgr::PrepareKept(int kind, const char* sql, sqlite3_stmt** stmt) {
    *stmt = nullptr;
    // Store may open the file here on first use, which is why the slot is looked at after this
    // call.
    qxSQLite* store = Store(kind);
    if (!store || !m_set) return 0;
    ResolveStores::Slot& slot = m_set->m_slots[kind];
    // A slot holds one statement per SQL text, so different readers can share one: kSqlNewestNow
    // serves values, settings and the Version fact. Each user therefore has to reset the statement
    // and bind all its parameters anew.
    for (auto& entry : slot.statements)
        if (entry.first == sql) {
            *stmt = entry.second;
            return 1;
        }
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(store->GetHandle(), sql, -1, &prepared, nullptr) != SQLITE_OK) {
        sqlite3_finalize(prepared);
        return 0;
    }
    // From here the slot owns the statement. Callers keep plain pointers and must not finalize
    // them.
    slot.statements.emplace_back(sql, prepared);
    *stmt = prepared;
    return 1;
}

// The reset ends the statement's read and makes it ready for its next user. Clearing the bindings
// keeps an old id or time from leaking into a later run. Null is accepted, so callers may come
// here after a failed prepare.
void ResolveMgr::Done(sqlite3_stmt* stmt) {
    if (!stmt) return;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

// Returns the slot's connection, opening it when the slot is empty or the file at the path has
// been replaced. opened tells the caller whether this call did the opening. Null means a bad kind,
// no path or a failed open, which is logged.
qxSQLite* ResolveStores::OpenStore(int kind, const char* path, const char* serverName, int readSlot, int* opened) {
    if (opened) *opened = 0;
    if (kind < 0 || kind >= 3 || !path) return nullptr;
    Slot& slot = m_slots[kind];
    // Reusing the connection also keeps its statements and metric ids. They belong to one
    // particular file, so a replaced file drops them all through CloseSlot.
    if (slot.db && slot.file.IsStill(path)) return slot.db.get();
    CloseSlot(slot);
    auto store = std::make_unique<qxSQLite>(g_MainLog, nullptr, serverName);
    // Taken before the open and released again if the open fails; on success it stays with the
    // slot until CloseSlot.
    if (readSlot) slot.read.Acquire(path);
    if (!store->Open(path, 1, kBusyTimeoutMs)) {
        slot.read.Release();
        qxLogError(kSource, __LINE__, -1, serverName, "%s", store->GetErrorText());
        return nullptr;
    }
    // A reader closing leaves the checkpoint to the writers' commits; and a file replaced
    // meanwhile never has the new file's WAL taken for its own at the close.
    store->KeepWalOnClose();
    // The name is registered on the custom objects' store alone; SQL run on the other two cannot
    // call it.
    if (kind == kUdo) store->CreateFunction("parseInt", 1, SqlParseInt);
    // The file as it is now (Open makes a missing one).
    slot.file.Note(path);
    // The slot is filled after everything has succeeded, so a failed open leaves it empty and the
    // next call tries again.
    slot.db = std::move(store);
    ++m_opens;
    if (opened) *opened = 1;
    return slot.db.get();
}

// Ties a store to this evaluation: opens or reuses it, installs the busy handler with this
// manager's deadline, starts the snapshot of a kept set and publishes the connection in m_stores.
// 0 leaves m_stores as it was.
int ResolveMgr::UseKeptStore(int kind, const char* path) {
    static const int kStoreKinds = 3;
    if (kind < 0 || kind >= kStoreKinds) return 0;
    ResolveStores::Slot& slot = m_set->m_slots[kind];
    int opened = 0;
    // A round's kept stores live between rounds; an evaluation on request opens its own.
    if (!m_set->OpenStore(kind, path, m_serverName.GetText(), m_kept ? 0 : 1, &opened)) return 0;
    const bool same = !opened;
    if (opened) ++s_storeOpens;
    // SQLite keeps the bare pointer, so the state is stored in m_busyStates and lives as long as
    // the manager. A reused connection needs a new handler too, because the destructor of the last
    // evaluation removed its own.
    auto* busy = new BusyState{this, path, {}};
    m_busyStates.emplace_back(busy);
    sqlite3_busy_handler(slot.db->GetHandle(), BusyWait, busy);
    // A store opened now reads its schema once, under this evaluation's busy handler (a locked
    // file waits only as long as the evaluation may, and a stop ends the wait).
    if (!same) {
        qxString error;
        slot.db->Exec("SELECT rootpage FROM sqlite_master;", error);
    }
    // Kept stores read one snapshot per evaluation: one read transaction from the first read to
    // the evaluation's end (instead of one per statement), so every counter of a round sees the
    // same collection.
    if (m_kept) slot.db->RunKept("BEGIN", 0);
    // Set last, so Store hands out the connection only once the handler and the transaction are in
    // place.
    m_stores[kind] = slot.db.get();
    return 1;
}

// The manager hangs on the global object's private slot, put there by the constructor and cleared
// by the destructor. Null means no usable context or no manager attached.
ResolveMgr* ResolveMgr::FromContext(qxJSContext* cx) {
    if (!cx || !cx->IsValid()) return nullptr;
    return static_cast<ResolveMgr*>(cx->GetPrivate(cx->GetGlobalObject()));
}

// The first text wins: later give-ups before the next TakeBusyGiveUp leave it alone, so the script
// error names the store that was locked first.
void ResolveMgr::NoteBusyGiveUp(const char* path) {
    if (!m_busyText.empty()) return;
    m_busyText = std::string("[DB: ") + path + "] database is locked";
}

int ResolveMgr::TakeBusyGiveUp(std::string& text) {
    if (m_busyText.empty()) return 0;
    text.swap(m_busyText);
    // The swap has moved the caller's old text into the member, so it must be emptied or the next
    // call would report that text as a new give-up.
    m_busyText.clear();
    return 1;
}

// The address of the inner shared_ptr is stored as a node's private pointer. Each one is allocated
// separately, so it stays put while m_udos grows, and it keeps the object alive until the manager
// goes.
std::shared_ptr<Udo>* ResolveMgr::KeepUdo(std::shared_ptr<Udo> object) {
    m_udos.push_back(std::make_unique<std::shared_ptr<Udo>>(std::move(object)));
    return m_udos.back().get();
}

// Opens the file the first time its kind is asked for. A failed open is not tried again in this
// evaluation: the pending mark is gone, and later calls return the null left in m_stores.
qxSQLite* ResolveMgr::Store(int kind) {
    if (kind < 0 || kind >= 3) return nullptr;
    if (m_pending[kind]) {
        // Cleared before the work below, since IsSourceAvailable calls Store for the same kind and
        // would otherwise recurse.
        m_pending[kind] = 0;
        static const char* const kFiles[3] = {"mysql.data", "system.data", "udo.data"};
        qxString path;
        path.Sprintf("%s/%s", m_server->directoryPath.GetText(), kFiles[kind]);
        if (UseKeptStore(kind, path.GetText())) m_available[kind] = IsSourceAvailable(kind);
    }
    return m_stores[kind];
}

// The first call may open the file and wait for a writer, so it releases the script heap when
// there is a context. Later calls return the stored answer.
int ResolveMgr::IsAvailable(int kind) {
    if (kind < 0 || kind >= 3) return 0;
    if (m_pending[kind]) {
        if (m_cx && m_cx->IsValid()) {
            Released released(this);
            Store(kind);
        } else {
            Store(kind);
        }
    }
    return m_available[kind];
}

void ResolveMgr::OpenStores() {
    // m_set points at whichever set is used, so the rest of the code need not know whether it is
    // kept or private.
    if (!m_kept) m_own = std::make_unique<ResolveStores>();
    m_set = m_kept ? m_kept : m_own.get();
    if (m_source == kResolveSourceGiven) {
        if (m_givenDb && m_givenDb->m_db) {
            auto store = std::make_unique<qxSQLite>(*m_givenDb, m_serverName.GetText());
            // The connection belongs to the caller that gave it. The wrapper is marked as not
            // owning it, while the statements prepared on it still belong to the slot.
            store->SetOwnsConnection(0);
            store->SetLoggers(g_MainLog, nullptr);
            // The plain pointer is taken before the move empties the unique_ptr.
            m_stores[kMySQL] = store.get();
            m_set->m_slots[kMySQL].db = std::move(store);
        }
        m_available[kMySQL] = IsSourceAvailable(kMySQL);
        return;
    }
    // mysql.data now; the host's figures and the custom objects' rows when something reads them
    // (most servers' evaluations never do: no host collection, no custom objects).
    m_pending[kMySQL] = 1;
    Store(kMySQL);
    // Marked as pending only; the first Store call for the kind opens the file.
    m_pending[kSystem] = 1;
    m_pending[kUdo] = 1;
    // Needs mysql.data open, so it comes after the Store call above. For other errorlog_status
    // values the flag is left as it is.
    if (m_server->errorlog_status == 1) ComputeErrorLogAccessible();
}

// One integer column (by name, or the first when column is null) of the first row; 0 without a
// row. 0 when the statement fails (logged), 1 otherwise.
int ResolveMgr::QueryInt64(int kind, const char* sql, const int64_t* binds, int bindCount, const char* column,
                           int64_t& out) {
    out = 0;
    qxSQLite* store = Store(kind);
    if (!store) return 0;
    sqlite3_stmt* stmt = nullptr;
    if (!PrepareKept(kind, sql, &stmt)) {
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "[DB: %s] %s", store->GetDBPath(),
                   sqlite3_errmsg(store->GetHandle()));
        return 0;
    }
    for (int i = 0; i < bindCount; ++i) sqlite3_bind_int64(stmt, i + 1, binds[i]);
    int rc = sqlite3_step(stmt);
    int ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (rc == SQLITE_ROW) {
        int index = 0;
        if (column) {
            // With a column name, -1 stands until the name is found, so a misspelt name gives 0
            // rather than the first column's value.
            index = -1;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c)
                if (strcmp(sqlite3_column_name(stmt, c), column) == 0) {
                    index = c;
                    break;
                }
        }
        // SQL NULL reads as 0, so MIN or MAX over no rows cannot be told from a real 0 here.
        // Callers use 0 to mean that no sample was found.
        if (index >= 0) out = sqlite3_column_int64(stmt, index);
    } else if (!ok) {
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "[DB: %s] %s", store->GetDBPath(),
                   sqlite3_errmsg(store->GetHandle()));
    }
    Done(stmt);
    return ok;
}

int ResolveMgr::IsSourceAvailable(int kind) {
    if (!m_server) return 0;
    if (m_stores[kMySQL]) {
        if (!Store(kind)) return 0;
        qxSQLite* store = Store(kind);
        sqlite3_stmt* stmt = nullptr;
        const char* sql;
        int64_t bind = 0;
        int hasBind = 1;
        if (m_sampleId == 0) {
            // In SQLite a plain column beside MAX is taken from the row holding the maximum, so
            // this gives the newest sample's flag. An empty table gives one row of NULLs, which
            // reads as not available.
            sql = "SELECT MAX(timestamp_id), server_is_connected FROM timestamp_master";
            hasBind = 0;
        } else if (kind != kMySQL && m_atTime) {
            // The host and custom object stores find their sample by time: the last one at or
            // before m_atTime. For samples at 100, 160 and 220 and a time of 200, that is the one
            // at 160.
            sql = "SELECT timestamp_id, server_is_connected FROM timestamp_master WHERE timestamp_id IN (SELECT "
                  "MAX(timestamp_id) FROM timestamp_master WHERE server_timestamp<=?)";
            bind = m_atTime;
        } else {
            sql = "SELECT timestamp_id, server_is_connected FROM timestamp_master WHERE timestamp_id = ?";
            bind = m_sampleId;
        }
        if (!PrepareKept(kind, sql, &stmt)) {
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "[DB: %s] %s", store->GetDBPath(),
                       sqlite3_errmsg(store->GetHandle()));
            return 0;
        }
        if (hasBind) sqlite3_bind_int64(stmt, 1, bind);
        int result = 0;
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 1);
            // A NULL flag gives a null text and counts as not connected.
            result = text && atoi(reinterpret_cast<const char*>(text)) == 1;
        } else if (rc != SQLITE_DONE) {
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "[DB: %s] %s", store->GetDBPath(),
                       sqlite3_errmsg(store->GetHandle()));
        }
        Done(stmt);
        return result;
    }
    if (!m_variables) return 0;
    // The table maps a sample id, written as text, to the flag. A missing table or entry means not
    // available.
    auto* table = static_cast<qxDictionary*>(m_variables->Find("Qorval.MySQL.Custom.Available"));
    if (!table) return 0;
    auto* value = static_cast<qxString*>(table->Find(std::to_string(m_sampleId).c_str()));
    return value && atoi(value->GetText()) == 1;
}

// Looks at the metric's own newest row, which may be older than the newest sample. The flag is set
// for Yes in any letter case; ResolveMySQLCategory uses it to hide the error log's other metrics.
void ResolveMgr::ComputeErrorLogAccessible() {
    int id = GetMetricId("Qorval.MySQL.ErrorLog.Is_accessible", kMySQL);
    qxSQLite* store = Store(kMySQL);
    if (!store || id < 0) return;
    sqlite3_stmt* stmt = nullptr;
    if (!PrepareKept(kMySQL,
                     "SELECT metric_now FROM snapshot_master WHERE snapshot_master.metric_id = ? AND "
                     "snapshot_master.timestamp_id = (SELECT MAX(timestamp_id) FROM snapshot_master WHERE "
                     "snapshot_master.metric_id = ?)",
                     &stmt)) {
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "[DB: %s] %s", store->GetDBPath(),
                   sqlite3_errmsg(store->GetHandle()));
        return;
    }
    sqlite3_bind_int64(stmt, 1, id);
    sqlite3_bind_int64(stmt, 2, id);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        m_errorLogAccessible = text && IEquals(reinterpret_cast<const char*>(text), "Yes");
    }
    Done(stmt);
}

// The bounds are kept as text and read as decimal epoch seconds; an empty text gives 0.
int64_t ResolveMgr::RangeStart() const { return strtoll(m_rangeStart.GetText(), nullptr, 10); }
int64_t ResolveMgr::RangeEnd() const { return strtoll(m_rangeEnd.GetText(), nullptr, 10); }

// Turns the mode into the sample ids the statements bind, once per store. The MySQL and System
// resolvers and a custom object's select call it before any stored value is read, because
// PrepareValueStatement picks its SQL by whether the id is 0.
void ResolveMgr::EnsureTimestampIds(int kind) {
    if (kind < 0 || kind > 2 || !Store(kind) || m_tsidDone[kind]) return;
    // Set before the queries, so a failed one is not repeated for every metric; the id then stays
    // 0. A store that is not open returns above and is not marked.
    m_tsidDone[kind] = 1;
    int64_t value = 0;
    switch (m_mode) {
        case kResolveDelta:
            if (m_tsid[kind] == 0) {
                QueryInt64(kind, "SELECT MAX(timestamp_id) as max_tsid FROM timestamp_master", nullptr, 0, "max_tsid",
                           value);
                m_tsid[kind] = value;
            }
            break;
        case kResolveWarmup:
            if (m_tsid[kind] == 0) {
                // The warm-up is taken off the highest uptime seen: with an uptime of 5000 and a
                // warm-up of 300, the first sample with an uptime of at least 4700 is chosen.
                int64_t warmup = m_warmupSeconds;
                QueryInt64(kind,
                           "SELECT MIN(timestamp_id) as min_tsid FROM timestamp_master WHERE "
                           "timestamp_master.server_uptime >= (SELECT MAX(server_uptime) - ? FROM timestamp_master)",
                           &warmup, 1, "min_tsid", value);
                m_tsid[kind] = value;
            }
            break;
        case kResolveRange:
            // The bounds are the first sample at or after the start and the last at or before the
            // end. With samples 1 to 4 at times 100, 200, 300 and 400, a range from 150 to 350
            // gives the ids 2 and 3.
            if (m_rangeBounds[kind][0] == 0 && m_rangeBounds[kind][1] == 0 && m_rangeStart.GetLength() &&
                m_rangeEnd.GetLength()) {
                int64_t start = RangeStart(), end = RangeEnd();
                QueryInt64(kind, "SELECT MIN(timestamp_id) as tsid FROM timestamp_master WHERE server_timestamp >= ?",
                           &start, 1, "tsid", m_rangeBounds[kind][0]);
                QueryInt64(kind, "SELECT MAX(timestamp_id) as tsid FROM timestamp_master WHERE server_timestamp <= ?",
                           &end, 1, "tsid", m_rangeBounds[kind][1]);
            }
            break;
        case kResolveAtTime:
            // An explicit sample id wins over the time. Without either, the id stays 0.
            if (m_tsid[kind] == 0 && m_atTime) {
                QueryInt64(kind, "SELECT MAX(timestamp_id) as tsid FROM timestamp_master WHERE server_timestamp <= ?",
                           &m_atTime, 1, "tsid", value);
                m_tsid[kind] = value;
            }
            break;
        default:
            break;
    }
}

// Gives the id of a metric name in the MySQL or host store, or -1 when the name is unknown, the
// store is missing or the query fails. The custom objects' store is refused.
int ResolveMgr::GetMetricId(const char* metric, int kind) {
    qxSQLite* store = Store(kind);
    if (!store || kind > kSystem) return -1;
    ResolveStores::Slot& slot = m_set->m_slots[kind];
    // Known names are answered from the slot, so a kept set saves this query in later evaluations
    // as well.
    const auto known = slot.ids.find(std::string_view(metric));
    if (known != slot.ids.end()) return known->second;
    sqlite3_stmt*& stmt = m_idStmt[kind];
    if (!stmt && !PrepareKept(kind, "SELECT metric_id FROM metric_master WHERE metric_desc = ?", &stmt)) {
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "[DB: %s] %s", store->GetDBPath(),
                   sqlite3_errmsg(store->GetHandle()));
        stmt = nullptr;
        return -1;
    }
    // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on how long
    // the caller's buffer lives.
    sqlite3_bind_text(stmt, 1, metric, -1, SQLITE_TRANSIENT);
    int id = -1;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        id = sqlite3_column_int(stmt, 0);
    } else if (rc != SQLITE_DONE) {
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "[DB: %s] %s", store->GetDBPath(),
                   sqlite3_errmsg(store->GetHandle()));
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // A name the file does not hold is asked for again next time: collection may add it.
    if (id >= 0) {
        // When the limit is reached the whole cache is dropped and fills again. ids goes first,
        // since its keys point into idNames.
        if (slot.ids.size() >= ResolveStores::kMaxKeptIds) {
            slot.ids.clear();
            slot.idNames.clear();
        }
        // The map's key is a view of the string just stored in idNames, not of the caller's text.
        // That container therefore has to keep its strings in place as it grows.
        slot.ids.emplace(std::string_view(slot.idNames.emplace_back(metric)), id);
    }
    return id;
}

// Works out since when the server's counters have been running: the newest sample's time less the
// uptime since the last status flush, but not before the base time. False means there is no store
// or no server; a failed query is logged and still returns true.
bool ResolveMgr::ReadServerStartTime(int64_t& start) {
    start = 0;
    qxSQLite* store = Store(kMySQL);
    if (!store || !m_server) return false;
    sqlite3_stmt* stmt = nullptr;
    int ok = PrepareKept(kMySQL,
                         "SELECT MAX(timestamp_id), [server_timestamp], [server_start_time] FROM [timestamp_master]",
                         &stmt);
    int newest = 0;
    int64_t newestTime = 0;
    if (ok) {
        const int rc = sqlite3_step(stmt);
        ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
        if (rc == SQLITE_ROW) {
            // MAX over an empty table still returns a row, with NULL in it, so the row alone does
            // not prove that a sample exists.
            newest = sqlite3_column_type(stmt, 0) != SQLITE_NULL;
            newestTime = sqlite3_column_int64(stmt, 1);
            start = sqlite3_column_int64(stmt, 2);
        }
    }
    if (!ok)
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "[DB: %s] %s", store->GetDBPath(),
                   sqlite3_errmsg(store->GetHandle()));
    Done(stmt);
    // The newest uptime since the last flush (none: 0).
    int64_t uptime = 0;
    if (ok)
        ok = QueryInt64(kMySQL,
                        "SELECT metric_now FROM snapshot_master WHERE metric_id = (SELECT metric_id FROM metric_master "
                        "WHERE metric_desc = 'Qorval.MySQL.GlobalStatus.Uptime_since_flush_status') AND timestamp_id = "
                        "(SELECT MAX(timestamp_id) FROM snapshot_master WHERE metric_id = (SELECT metric_id FROM "
                        "metric_master WHERE metric_desc = 'Qorval.MySQL.GlobalStatus.Uptime_since_flush_status'))",
                        nullptr, 0, "metric_now", uptime);
    // A newest sample at 10000 with 1200 seconds since the flush gives 8800. Without a flush
    // figure the uptime is 0 and the start is the sample's own time.
    if (ok && newest) start = newestTime - uptime;
    // Continuing the example, a base time of 9000 raises 8800 to 9000.
    if (start < m_server->base_time) start = m_server->base_time;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The readers

int ResolveMgr::DefineLeaf(qxJSObject node, const char* metric, const char* value, size_t length) {
    // The leaf is named by the metric name after its third dot (dots beyond stay).
    const char* name = metric;
    // Each round moves past one dot: Qorval.System.Disk.sda.reads becomes sda.reads. With fewer
    // than three dots the pointer turns null and the whole metric name is used.
    for (int dots = 0; dots < 3 && name; ++dots) {
        name = strchr(name, '.');
        if (name) ++name;
    }
    if (!name) name = metric;
    PutLeaf(m_cx->GetEngineContext(), node, name, value, length);
    return 1;
}

// Chooses the source in order: the variable table for per-sample mode and sources other than the
// store files, then the latest values in memory, then the store.
int ResolveMgr::ReadMySQLMetric(qxJSObject node, const char* name, int category) {
    const char* pattern = MySQLPattern(category);
    if (!pattern) return 0;
    qxString metric;
    metric.Sprintf(pattern, name);
    if (m_mode == kResolvePerSample || m_source != kResolveSourceStores) {
        int id;
        {
            Released released(this);
            // The id says whether the store knows the metric, which decides between a zero and an
            // undefined property in ReadVariableValue. Without a store it is -1.
            id = Store(kMySQL) ? GetMetricId(metric.GetText(), kMySQL) : -1;
        }
        return ReadVariableValue(node, metric.GetText(), id);
    }
    // A setting has no meaningful difference: in the difference modes of a round (1, 2 and 6) a
    // GlobalVariables leaf reads the setting at the sample, so a rate can depend on it.
    const int setting = category == 1 && (m_mode == kResolveDelta || m_mode == kResolveWarmup ||
                                          m_mode == kResolveSinceBase);
    // With an id of 0 the newest value is wanted, and memory may hold it without touching the
    // file. In delta mode EnsureTimestampIds fills the id whenever the store has samples, so the
    // stored difference is read there instead.
    if ((m_mode == kResolveCurrent || m_mode == kResolveDelta) && m_tsid[kMySQL] == 0) {
        const int read = ReadLatestValue(node, metric.GetText(), 0, setting);
        // -1 means the value is not held in memory, and the store is tried; other results are
        // final.
        if (read >= 0) return read;
    }
    if (setting) return ReadSettingValue(node, metric.GetText());
    return ReadStoredValue(node, metric.GetText(), kMySQL);
}

// Takes the category and the name joined by a dot, such as Mem.total, and puts the common prefix
// in front.
int ResolveMgr::ReadSystemMetric(qxJSObject node, const char* categoryAndName) {
    qxString metric;
    metric.Sprintf("Qorval.System.%s", categoryAndName);
    // The variable table is used for current values alone; other modes go on to the host's own
    // store even when the source is the table.
    if (m_source == kResolveSourceVariables && m_mode == kResolveCurrent) {
        int id;
        {
            Released released(this);
            id = GetMetricId(metric.GetText(), kSystem);
        }
        return ReadVariableValue(node, metric.GetText(), id);
    }
    // This compares mode numbers, so reordering the enum would change which modes skip the latest
    // value in memory.
    if (m_mode >= kResolveWarmup) return ReadStoredValue(node, metric.GetText(), kSystem);
    if (m_tsid[kSystem] == 0 && m_source != kResolveSourceVariables) {
        const int read = ReadLatestValue(node, metric.GetText(), 1);
        if (read >= 0) return read;
    }
    return ReadStoredValue(node, metric.GetText(), kSystem);
}

// Defines the leaf from the values the configuration manager holds for the server. side is 0 for
// MySQL and 1 for the host. Returns -1, with nothing defined, when no value is held.
int ResolveMgr::ReadLatestValue(qxJSObject node, const char* metric, int side, int asValue) {
    if (!m_server || !g_ConfigMgr) return -1;
    // Only the text the mode reads is copied out of the server's entry.
    const bool wantValue = m_mode == kResolveCurrent || asValue;
    // The text is filled in with the heap released and becomes a property after the block, when
    // the heap is held again.
    qxString text;
    int held;
    {
        Released released(this);
        // One of the two text pointers is null, depending on whether the value or the difference
        // is wanted. asValue asks for the value in a difference mode, as settings need.
        held = g_ConfigMgr->HasLatestMetric(*m_server, metric, side, wantValue ? &text : nullptr,
                                            wantValue ? nullptr : &text);
    }
    if (!held) return -1;
    ++s_readerCalls;
    return DefineLeaf(node, metric, text.GetText(), text.GetLength());
}

// Reads a metric from the variable table at m_sampleId. Leaving value null defines no leaf but
// still returns 1, so the script sees undefined and no error.
int ResolveMgr::ReadVariableValue(qxJSObject node, const char* metric, int metricId) {
    ++s_readerCalls;
    // This default holds when the table lacks the metric altogether: a metric known to the store
    // reads 0 in the difference modes and is undefined in current mode.
    const char* value = metricId > 0 && m_mode != kResolveCurrent ? "0" : nullptr;
    std::string sample = std::to_string(m_sampleId);
    if (m_variables) {
        if (auto* table = static_cast<qxDictionary*>(m_variables->Find(metric))) {
            // No entry at the sample: no change there ("0") for a metric the store holds; a metric
            // the store does not hold (no id, no entry at any sample) stays undefined, so a script
            // tells a figure this server lacks from a zero.
            auto* entry = static_cast<qxString*>(table->Find(sample.c_str()));
            if (entry)
                value = entry->GetText();
            else if (metricId > 0 || table->Count() > 0)
                value = "0";
            else
                value = nullptr;
        }
    }
    if (value) DefineLeaf(node, metric, value, strlen(value));
    return 1;
}

namespace {

// How a kept value statement binds its parameters 2 and on (PrepareValueStatement, BindCommon).
enum ValueBinds {
    kBindIdTsid = 1,       // id, store sample id
    kBindIdIdTsid,         // id, id, store sample id
    kBindIdRange,          // id, first, last range bound
    kBindIdAt,             // id, at-time
    kBindIdIdAt,           // id, id, at-time
    kBindIdId,             // id, id
    kBindId,               // id
    kBindIdParam2,         // id, since-base first sample (unbound: the total is absent)
};

// A metric need not have a row at the sample itself, so its last row at or before it is used: with
// rows at samples 3 and 7, sample 5 reads the value of 3.
const char kSqlNowAtOrBefore[] =
    "SELECT metric_now FROM snapshot_master WHERE snapshot_master.metric_id = ? AND snapshot_master.timestamp_id IN "
    "(SELECT MAX(timestamp_id) FROM snapshot_master WHERE metric_id = ? AND timestamp_id <= ?)";
// Asks for the exact sample. Unlike a value, an older difference would be wrong here, so no row
// means no change, and ReadStoredValue writes 0.
const char kSqlDiffAt[] =
    "SELECT metric_diff FROM snapshot_master WHERE snapshot_master.metric_id = ? AND snapshot_master.timestamp_id = ?";
// SQLite's total gives 0.0 rather than NULL when no rows match, and its result is a floating-point
// number even for whole values.
const char kSqlTotalSince[] =
    "SELECT total(metric_diff) FROM snapshot_master WHERE snapshot_master.metric_id = ? AND "
    "snapshot_master.timestamp_id >= ?";
// Both bounds are included. They are sample ids worked out by EnsureTimestampIds, not times.
const char kSqlTotalRange[] =
    "SELECT total(metric_diff) FROM snapshot_master WHERE snapshot_master.metric_id = ? AND "
    "snapshot_master.timestamp_id >= ? AND snapshot_master.timestamp_id <= ?";
// Sample 1 is left out, so a time before sample 2 finds no row.
const char kSqlDiffAtTime[] =
    "SELECT metric_diff FROM snapshot_master WHERE snapshot_master.metric_id = ? AND snapshot_master.timestamp_id IN "
    "(SELECT MAX(timestamp_id) FROM timestamp_master WHERE server_timestamp<=? AND timestamp_id > 1)";
// Goes from the time to a sample and from there to the metric's last row at or before it. The id
// is bound twice, before the time.
const char kSqlNowAtTime[] =
    "SELECT metric_now FROM snapshot_master WHERE snapshot_master.metric_id = ? AND snapshot_master.timestamp_id IN "
    "(SELECT MAX(timestamp_id) FROM snapshot_master WHERE metric_id = ? AND timestamp_id <= (SELECT MAX(timestamp_id) "
    "FROM timestamp_master WHERE server_timestamp<=? AND timestamp_id > 1))";
// The newest row is taken per metric, so one last written some samples ago still gives its value.
const char kSqlNewestNow[] =
    "SELECT metric_now FROM snapshot_master WHERE snapshot_master.metric_id = ? AND snapshot_master.timestamp_id = "
    "(SELECT MAX(timestamp_id) FROM snapshot_master WHERE snapshot_master.metric_id = ?)";
// Here the newest sample is taken over all metrics. A metric without a row at it gives nothing,
// instead of an old difference that would pass for a new one.
const char kSqlNewestDiff[] =
    "SELECT metric_diff FROM snapshot_master WHERE snapshot_master.metric_id = ? AND snapshot_master.timestamp_id = "
    "(SELECT MAX(timestamp_id) FROM snapshot_master)";

}  // namespace

// Finds the first sample to add up from in since-base mode: the first after the base time, or
// after the last status flush if that came later. Returns 0 when one of the flush queries fails;
// haveParam2 tells whether a first sample was asked for with success.
int ResolveMgr::PrepareSinceBase(qxSQLite* store, int64_t& param2, int& haveParam2) {
    int kind = store == Store(kMySQL) ? kMySQL : kSystem;
    int64_t base = m_server ? m_server->base_time : 0;
    haveParam2 = 0;
    param2 = 0;
    // A store without this metric gives -1, and the flush is then left out of the reckoning.
    m_flushMetricId = GetMetricId("Qorval.MySQL.GlobalStatus.Uptime_since_flush_status", kind);
    int64_t flushTime = 0;
    if (m_flushMetricId > 0) {
        int64_t newest = 0, sinceFlush = 0, stamp = 0;
        if (!QueryInt64(kind, "SELECT MAX(timestamp_id) AS timestamp_id FROM timestamp_master", nullptr, 0,
                        "timestamp_id", newest))
            return 0;
        int64_t binds[2] = {m_flushMetricId, newest};
        if (!QueryInt64(kind, "SELECT metric_now FROM snapshot_master WHERE metric_id = ? AND timestamp_id = ?", binds,
                        2, nullptr, sinceFlush))
            return 0;
        // The flush time is the newest sample's time less the uptime since the flush: 50000 less
        // 600 gives 49400. With a base time of 49000 the counters were reset after it, so the sum
        // starts at 49400.
        int64_t binds2[2] = {sinceFlush, newest};
        if (!QueryInt64(kind,
                        "SELECT (server_timestamp - ?) AS server_timestamp FROM timestamp_master WHERE timestamp_id = ?",
                        binds2, 2, "server_timestamp", stamp))
            return 0;
        m_newestTsid = newest;
        m_uptimeSinceFlush = sinceFlush;
        flushTime = stamp;
        if (base < flushTime) m_flushedAfterBase = 1;
    }
    const char* first = "SELECT MIN(timestamp_id) AS timestamp_id FROM timestamp_master WHERE server_timestamp >= ?";
    if (m_flushedAfterBase) {
        // With a base time of 0 and no later flush neither branch runs, haveParam2 stays 0 and the
        // total is treated as absent.
        haveParam2 = QueryInt64(kind, first, &flushTime, 1, "timestamp_id", param2);
    } else if (base != 0) {
        haveParam2 = QueryInt64(kind, first, &base, 1, "timestamp_id", param2);
    }
    return 1;
}

// Prepares the store's value statement at its first read (kept for the context). 0 when the
// prepare (or a since-base query) fails.
int ResolveMgr::PrepareValueStatement(int kind, sqlite3_stmt** stmt, int& binds) {
    qxSQLite* store = Store(kind);
    std::string sql;
    int64_t tsid = m_tsid[kind];
    // Range and per-sample modes carry their own bounds or time, and at-time mode its chosen id,
    // so these take the first switch even when the id is 0. Each case must set SQL and bind code
    // as a pair, because BindCommon relies on the code to fill the placeholders.
    if (tsid != 0 || m_mode == kResolveRange || m_mode == kResolvePerSample || m_mode == kResolveAtTime) {
        switch (m_mode) {
            case kResolveCurrent:
            case kResolveAtTime: sql = kSqlNowAtOrBefore; binds = kBindIdIdTsid; break;
            case kResolveDelta:
            case kResolveSinceBase: sql = kSqlDiffAt; binds = kBindIdTsid; break;
            case kResolveWarmup: sql = kSqlTotalSince; binds = kBindIdTsid; break;
            case kResolveRange: sql = kSqlTotalRange; binds = kBindIdRange; break;
            case kResolvePerSample:
                // Per-sample mode serves both kinds of series: differences at the sample, or the
                // value last known then.
                if (m_diffFlag) {
                    sql = kSqlDiffAtTime;
                    binds = kBindIdAt;
                } else {
                    sql = kSqlNowAtTime;
                    binds = kBindIdIdAt;
                }
                break;
            default: return 0;
        }
    } else {
        // Without a sample id the newest rows are read. The delta and warm-up modes get here when
        // EnsureTimestampIds found no sample to start from.
        switch (m_mode) {
            case kResolveCurrent: sql = kSqlNewestNow; binds = kBindIdId; break;
            case kResolveDelta:
            case kResolveWarmup: sql = kSqlNewestDiff; binds = kBindId; break;
            case kResolveSinceBase: {
                int64_t param2 = 0;
                int have = 0;
                // If the server started at or after the base time, its counters began again from
                // zero since then, so the newest value is already the total. For a base of 1000
                // and a start of 1500 there is no need to add up differences.
                if (m_serverStartTime >= (m_server ? m_server->base_time : 0)) {
                    m_restarted = 1;
                    sql = kSqlNewestNow;
                    binds = kBindIdId;
                } else {
                    if (!PrepareSinceBase(store, param2, have)) return 0;
                    sql = kSqlTotalSince;
                    binds = kBindIdParam2;
                    // -1 tells BindCommon that there is no first sample. The value is kept per
                    // store, since the two files need not share sample ids.
                    m_valueParam2[kind] = have ? param2 : -1;
                }
                break;
            }
            default: return 0;
        }
    }
    (void)store;
    return PrepareKept(kind, sql.c_str(), stmt);
}

// Binds one metric id plus whatever the statement's bind code asks for. A 0 means that the
// statement must not be stepped; it is not an error.
int ResolveMgr::BindCommon(sqlite3_stmt* stmt, int kind, int64_t id) {
    int code = kind == kCpuStatement ? m_cpuBinds : m_valueBinds[kind];
    // The CPU statement has its own bind code but uses the host store's ids and bounds. Its number
    // lies outside the arrays and must be mapped before it is used as an index.
    int store = kind == kCpuStatement ? kSystem : kind;
    int64_t tsid = m_tsid[store];
    sqlite3_bind_int64(stmt, 1, id);
    switch (code) {
        case kBindIdTsid: sqlite3_bind_int64(stmt, 2, tsid); break;
        case kBindIdIdTsid:
            sqlite3_bind_int64(stmt, 2, id);
            sqlite3_bind_int64(stmt, 3, tsid);
            break;
        case kBindIdRange:
            sqlite3_bind_int64(stmt, 2, m_rangeBounds[store][0]);
            sqlite3_bind_int64(stmt, 3, m_rangeBounds[store][1]);
            break;
        case kBindIdAt: sqlite3_bind_int64(stmt, 2, m_atTime); break;
        case kBindIdIdAt:
            sqlite3_bind_int64(stmt, 2, id);
            sqlite3_bind_int64(stmt, 3, m_atTime);
            break;
        case kBindIdId: sqlite3_bind_int64(stmt, 2, id); break;
        case kBindIdParam2:
            if (m_valueParam2[store] < 0) return 0;  // no first sample: the total is absent
            sqlite3_bind_int64(stmt, 2, m_valueParam2[store]);
            break;
        default: break;
    }
    return 1;
}

// Reads one metric with the statement prepared for the mode and defines the leaf. Query failures
// become script errors, while a metric without a row becomes 0, a waiting text or undefined, as
// decided after the block.
int ResolveMgr::ReadStoredValue(qxJSObject node, const char* metric, int kind) {
    ++s_readerCalls;
    qxSQLite* store = Store(kind);
    std::string value;
    int haveValue = 0;
    int failed = 0;
    qxString error;
    int id = -1;
    {
        Released released(this);
        if (store) id = GetMetricId(metric, kind);
        if (store && id >= 0) {
            // A reference to the member, so the statement prepared for the first metric serves all
            // later ones of the store. After a failed prepare it stays null and the next read
            // tries again.
            sqlite3_stmt*& stmt = m_valueStmt[kind];
            if (!stmt && !PrepareValueStatement(kind, &stmt, m_valueBinds[kind])) {
                error.SetAs(store->GetErrorText());
                qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", error.GetText());
                failed = 1;
            }
            if (stmt && !failed && BindCommon(stmt, kind, id)) {
                ++s_storeReads;
                int rc = sqlite3_step(stmt);
                if (rc == SQLITE_ROW) {
                    const unsigned char* text = sqlite3_column_text(stmt, 0);
                    if (text) {
                        // Copied before the reset below, which makes SQLite's text pointer
                        // invalid.
                        value.assign(reinterpret_cast<const char*>(text),
                                     static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
                        haveValue = 1;
                    }
                } else if (rc != SQLITE_DONE) {
                    error.SetAs(store->GetErrorText());
                    qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", error.GetText());
                    failed = 1;
                }
            }
            if (stmt) {
                // Needed after a failure or a refused bind as well; an unreset statement would
                // keep its read open.
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
            }
        }
    }
    // Reported after the block, because raising a script error needs the heap.
    if (failed) return m_cx->ReportError(error.GetText());
    // In the difference modes a known metric without a row did not change, so it reads 0. In
    // current mode it stays undefined, so that a script can tell it from a true zero.
    if (!haveValue && id > 0 && m_mode != kResolveCurrent) {
        value = "0";
        haveValue = 1;
    }
    if (!haveValue && (IStartsWith(metric, "Qorval.System.Aws.") || IStartsWith(metric, "Qorval.System.Gcs.") ||
                       IStartsWith(metric, "Qorval.System.SkySQL.")) &&
        strstr(metric, "_status")) {
        // Cloud status metrics have no row until they are first collected; a script that shows the
        // status gets this text instead of undefined.
        value = "Waiting for next data collection";
        haveValue = 1;
    }
    if (haveValue) DefineLeaf(node, metric, value.data(), value.size());
    return 1;
}

// Reads a setting's value, not its difference, in the modes where other metrics give a difference.
// Without a row the leaf stays undefined; no 0 is put in its place.
int ResolveMgr::ReadSettingValue(qxJSObject node, const char* metric) {
    ++s_readerCalls;
    qxSQLite* store = Store(kMySQL);
    std::string value;
    int haveValue = 0, failed = 0;
    qxString error;
    {
        Released released(this);
        const int id = store ? GetMetricId(metric, kMySQL) : -1;
        const int64_t tsid = m_tsid[kMySQL];
        // Two statements are kept, one for the newest value and one for the value at a sample,
        // because their SQL and number of parameters differ.
        sqlite3_stmt*& stmt = m_settingStmt[tsid != 0 ? 1 : 0];
        if (id >= 0 && !stmt && !PrepareKept(kMySQL, tsid != 0 ? kSqlNowAtOrBefore : kSqlNewestNow, &stmt)) {
            stmt = nullptr;
            failed = 1;
        }
        if (id >= 0 && stmt) {
            sqlite3_bind_int64(stmt, 1, id);
            sqlite3_bind_int64(stmt, 2, id);
            // kSqlNewestNow has no third parameter, so the sample is bound just for the other
            // statement.
            if (tsid != 0) sqlite3_bind_int64(stmt, 3, tsid);
            ++s_storeReads;
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                if (const unsigned char* text = sqlite3_column_text(stmt, 0)) {
                    value.assign(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
                    haveValue = 1;
                }
            } else if (rc != SQLITE_DONE) {
                failed = 1;
            }
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
        if (failed) {
            // The error text is fetched with the store at hand, inside the block; the script error
            // has to wait until the heap is held again.
            error.SetAs(store->GetErrorText());
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", error.GetText());
        }
    }
    if (failed) return m_cx->ReportError(error.GetText());
    if (haveValue) DefineLeaf(node, metric, value.data(), value.size());
    return 1;
}

// CPU figures are read as differences in all modes, current mode included, so this is separate
// from PrepareValueStatement. The range mode adds the differences up.
int ResolveMgr::PrepareCpuStatement() {
    qxSQLite* store = Store(kSystem);
    std::string sql;
    switch (m_mode) {
        case kResolveRange: sql = kSqlTotalRange; m_cpuBinds = kBindIdRange; break;
        case kResolvePerSample:
        case kResolveAtTime: sql = kSqlDiffAtTime; m_cpuBinds = kBindIdAt; break;
        default:
            if (m_tsid[kSystem] != 0) {
                sql = kSqlDiffAt;
                m_cpuBinds = kBindIdTsid;
            } else {
                sql = kSqlNewestDiff;
                m_cpuBinds = kBindId;
            }
            break;
    }
    (void)store;
    return PrepareKept(kSystem, sql.c_str(), &m_cpuStmt);
}

// Defines the leaf for a CPU metric the store knows, with 0 when there is no row at the sample. An
// unknown name stays undefined.
int ResolveMgr::ReadCpuMetric(qxJSObject node, const char* metric) {
    ++s_readerCalls;
    qxSQLite* store = Store(kSystem);
    if (!store) return 1;
    std::string value = "0";
    int failed = 0;
    int id;
    qxString error;
    {
        Released released(this);
        id = GetMetricId(metric, kSystem);
        if (id >= 0) {
            if (!m_cpuStmt && !PrepareCpuStatement()) failed = 1;
            if (!failed) {
                // The result can be ignored: PrepareCpuStatement does not use the one bind code
                // that BindCommon may refuse.
                BindCommon(m_cpuStmt, kCpuStatement, id);
                ++s_storeReads;
                int rc = sqlite3_step(m_cpuStmt);
                if (rc == SQLITE_ROW) {
                    const unsigned char* text = sqlite3_column_text(m_cpuStmt, 0);
                    if (text)
                        value.assign(reinterpret_cast<const char*>(text),
                                     static_cast<size_t>(sqlite3_column_bytes(m_cpuStmt, 0)));
                } else if (rc != SQLITE_DONE) {
                    failed = 1;
                }
                sqlite3_reset(m_cpuStmt);
                sqlite3_clear_bindings(m_cpuStmt);
            }
            if (failed) {
                error.Sprintf("[DB: %s] %s", store->GetDBPath(), sqlite3_errmsg(store->GetHandle()));
                qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", error.GetText());
            }
        }
    }
    if (id < 0) return 1;
    if (failed) return m_cx->ReportError(error.GetText());
    return DefineLeaf(node, metric, value.data(), value.size());
}

// Serves the Custom nodes of both branches: side 0 reads mysql.data and side 1 the host's store.
// The facts come from the server's settings and from timestamp_master; names are compared in any
// letter case.
int ResolveMgr::ReadFactsProperty(qxJSObject node, const char* name, int side) {
    ++s_readerCalls;
    int kind = side == 0 ? kMySQL : kSystem;
    qxSQLite* store = Store(kind);
    // Read after the Store call above, since the first opening of a store is what sets its
    // availability.
    int available = m_available[kind];
    std::string value = "0";
    qxString error;
    int failed = 0;
    {
        Released released(this);
        // Reads one column of the sample in use. The column name goes straight into the SQL, so it
        // must be a fixed name from this code and not come from a script.
        auto sampleColumn = [&](const char* column) -> int64_t {
            int64_t out = 0;
            std::string sql;
            int64_t bind = 0;
            int count = 0;
            // Three ways to the sample: the newest when no id is set, by time for the host store,
            // and otherwise by id.
            if (m_tsid[kind] == 0) {
                sql = std::string("SELECT MAX(timestamp_id), ") + column + " FROM timestamp_master";
            } else if (kind == kSystem && m_atTime) {
                sql = std::string("SELECT timestamp_id, ") + column +
                      " FROM timestamp_master WHERE timestamp_id IN (SELECT MAX(timestamp_id) FROM timestamp_master "
                      "WHERE server_timestamp<=?)";
                bind = m_atTime;
                count = 1;
            } else {
                sql = std::string("SELECT timestamp_id, ") + column + " FROM timestamp_master WHERE timestamp_id = ?";
                bind = m_tsid[kind];
                count = 1;
            }
            QueryInt64(kind, sql.c_str(), &bind, count, column, out);
            return out;
        };
        if (IEquals(name, "ServerStartTime")) {
            if (available && store) value = std::to_string(sampleColumn("server_start_time"));
        } else if (IEquals(name, "Available")) {
            value = available ? "1" : "0";
        } else if (IEquals(name, "FirstCaptureTime")) {
            value = std::to_string(m_server ? m_server->earliestSampleTime : 0);
        } else if (IEquals(name, "Basetime")) {
            value = std::to_string(m_server ? m_server->base_time : 0);
        } else if (IEquals(name, "LastCaptureTime")) {
            if (store) value = std::to_string(sampleColumn("server_timestamp"));
        } else if (IEquals(name, "Version")) {
            // The version is read as the newest stored value whatever the mode is, and stays 0
            // when the store does not have it.
            int id = store ? GetMetricId(side == 0 ? "Qorval.MySQL.GlobalVariable.version" : "Qorval.System.General.version",
                                         kind)
                           : -1;
            if (id >= 0) {
                sqlite3_stmt* stmt = nullptr;
                if (!PrepareKept(kind, kSqlNewestNow, &stmt)) {
                    failed = 1;
                } else {
                    sqlite3_bind_int64(stmt, 1, id);
                    sqlite3_bind_int64(stmt, 2, id);
                    ++s_storeReads;
                    int rc = sqlite3_step(stmt);
                    if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0))
                        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                    else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                        failed = 1;
                }
                if (failed) {
                    error.Sprintf("[DB: %s] %s", store->GetDBPath(), sqlite3_errmsg(store->GetHandle()));
                    qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", error.GetText());
                }
                Done(stmt);
            }
        } else {
            // An unknown name defines nothing and returns 1, so the script reads undefined without
            // an error.
            return 1;
        }
    }
    if (failed) return m_cx->ReportError(error.GetText());
    // The leaf takes the name as the script spelled it.
    PutLeaf(m_cx->GetEngineContext(), node, name, value.data(), value.size());
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Custom SQL objects

namespace {

// One cell of a custom object's result. The stored table is long, with one row per key and column,
// and GetUdoValues folds it into objects.
struct UdoCell {
    std::string key;
    std::string column;
    std::string value;
};

}  // namespace

// Works in two steps: the rows are copied into cells with the heap released, then turned into
// script objects with it held. The array is filled in place, and 0 means that the query failed.
int ResolveMgr::GetUdoValues(const Udo& object, qxJSObject array) {
    qxSQLite* store = Store(kUdo);
    if (!store) return 0;
    std::vector<UdoCell> cells;
    qxString keyColumns;
    int ok = 1;
    {
        Released released(this);
        object.GetProperty("keyColumns", keyColumns);
        sqlite3_stmt* stmt = nullptr;
        // With a sample known, the rows valid at it are wanted: written at or before it, in
        // columns still present then. Otherwise the object's latest columns are used.
        int bySample = (m_mode == kResolveCurrent && m_tsid[kUdo] != 0) || m_mode == kResolvePerSample;
        const char* sql =
            bySample ? "select key_column_value as keyCol, column, metric_now, metric_id from snapshot_master s, "
                       "column_master c where metric_id = id and udo_id = ? and s.timestamp_id <= ? and "
                       "c.timestamp_id >= ?"
                     : "select key_column_value as keyCol, column, metric_now, metric_id, c.timestamp_id from "
                       "snapshot_master s, column_master c where metric_id = id and udo_id = ? and c.timestamp_id IN "
                       "(select max(timestamp_id) from timestamp_master where udo_id = ? )";
        if (!PrepareKept(kUdo, sql, &stmt)) {
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "GetUdoValues: Failed to Prepare");
            return 0;
        }
        sqlite3_bind_int64(stmt, 1, object.GetId());
        if (bySample) {
            // Both placeholders take the same sample: one limits the rows from above, the other
            // the columns from below.
            sqlite3_bind_int64(stmt, 2, m_tsid[kUdo]);
            sqlite3_bind_int64(stmt, 3, m_tsid[kUdo]);
        } else {
            sqlite3_bind_int64(stmt, 2, object.GetId());
        }
        int rc;
        ++s_storeReads;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const unsigned char* key = sqlite3_column_text(stmt, 0);
            const unsigned char* column = sqlite3_column_text(stmt, 1);
            const unsigned char* now = sqlite3_column_text(stmt, 2);
            // A cell missing its key, column or value is left out; an empty value is kept and
            // shown as (NULL) below.
            if (!key || !column || !now) continue;
            cells.push_back({reinterpret_cast<const char*>(key), reinterpret_cast<const char*>(column),
                             reinterpret_cast<const char*>(now)});
        }
        if (rc != SQLITE_DONE) {
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "GetUdoValues: Failed to Step");
            ok = 0;
        }
        Done(stmt);
    }
    if (!ok) return 0;

    std::vector<std::string> names;
    {
        std::string list(keyColumns.GetText());
        size_t start = 0;
        // Splits the names at commas and trims them: 'schema, table' gives schema and table. An
        // empty name keeps its place, so the key parts after it still match their names.
        while (start < list.size()) {
            size_t comma = list.find(',', start);
            names.push_back(Trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    duk_context* ctx = m_cx->GetEngineContext();
    duk_push_heapptr(ctx, array);
    duk_uarridx_t index = 0;
    std::string previous;
    bool open = false;
    for (const UdoCell& cell : cells) {
        // Neighbouring cells with the same key, in any letter case, fill one object. A change of
        // key stores the finished object in the array and starts a new one.
        if (!open || !IEquals(cell.key.c_str(), previous.c_str())) {
            if (open) duk_put_prop_index(ctx, -2, index++);
            duk_push_object(ctx);
            open = true;
            previous = cell.key;
            std::string key = cell.key;
            // A key such as [db1].[t1] loses its outer brackets and becomes db1].[t1, which is
            // then cut at each inner separator into db1 and t1. With the names above the object
            // gets schema db1 and table t1.
            size_t begin = key.find_first_not_of('[');
            key = begin == std::string::npos ? std::string() : key.substr(begin);
            while (!key.empty() && key.back() == ']') key.pop_back();
            size_t at = 0;
            for (const std::string& name : names) {
                if (at > key.size()) break;
                // The three characters of the separator are skipped through cut + 3. Key parts
                // beyond the last name are dropped, and names beyond the last part get no
                // property.
                size_t cut = key.find("].[", at);
                std::string part = key.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
                if (!name.empty()) {
                    std::string v = Trimmed(part);
                    duk_push_lstring(ctx, v.data(), v.size());
                    duk_put_prop_lstring(ctx, -2, name.data(), name.size());
                }
                if (cut == std::string::npos) break;
                at = cut + 3;
            }
        }
        const char* text = cell.value.empty() ? "(NULL)" : cell.value.c_str();
        duk_push_string(ctx, text);
        duk_put_prop_lstring(ctx, -2, cell.column.data(), cell.column.size());
    }
    // The loop stores an object when the next key begins, so the last one is still on the stack.
    // Without cells the array stays empty.
    if (open) duk_put_prop_index(ctx, -2, index++);
    duk_pop(ctx);
    return 1;
}

namespace {

ResolveMgr* MgrOf(qxJSContext* cx) { return ResolveMgr::FromContext(cx); }

// The custom object a UserObject function belongs to.
std::shared_ptr<Udo>* UdoOfCurrentFunction(qxJSContext* cx, duk_context* ctx) {
    // select and isEnabled each carry the object's holder as private data (ResolveUserObject), so
    // they work even when a script calls them detached from their node.
    duk_push_current_function(ctx);
    void* object = duk_get_heapptr(ctx, -1);
    duk_pop(ctx);
    return static_cast<std::shared_ptr<Udo>*>(cx->GetPrivate(object));
}

// The context and ResolveMgr of a native function of the tree. Null after the script was
// stopped: no ResolveMgr ("Undefined Property"), or an argument count other than count (the
// log line logText, the script error errorText).
ResolveMgr* NativeMgr(duk_context* ctx, qxJSContext*& cx, int count, const char* logText, const char* errorText) {
    cx = qxJSContext::FromEngine(ctx);
    // duk_error does not return, so cx is valid from here on.
    if (!cx) duk_error(ctx, DUK_ERR_ERROR, "%s", kUndefinedProperty);
    ResolveMgr* mgr = MgrOf(cx);
    if (!mgr) {
        cx->ReportError(kUndefinedProperty);
        return nullptr;
    }
    // A negative count switches this check off, as select needs.
    if (count >= 0 && duk_get_top(ctx) != count) {
        qxLogError(kSource, __LINE__, -1, mgr->GetServerName().GetText(), "%s", logText);
        cx->ReportError(errorText);
        return nullptr;
    }
    return mgr;
}

// Gives the script the node of a named custom object, or null when there is none. The node is made
// once per context and found again under its hidden name, so a second call returns the same one.
duk_ret_t ConstructUserObject(duk_context* ctx) {
    qxJSContext* cx = nullptr;
    ResolveMgr* mgr = NativeMgr(ctx, cx, 1, "ConstructUserObject: Invalid number of arguments",
                                "Invalid number of arguments");
    if (!mgr) return 0;
    std::string name = duk_safe_to_string(ctx, 0);
    std::string hidden = kUdoHolderPrefix + name;
    duk_push_global_object(ctx);
    if (!duk_get_prop_string(ctx, -1, "Qorval")) {
        duk_pop_2(ctx);
        return cx->ReportError(kUndefinedProperty);
    }
    // The root's target keeps the nodes made so far in this context under hidden names.
    duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("qxTarget"));
    qxJSObject rootTarget = duk_get_heapptr(ctx, -1);
    // The node is on top; the three removals drop the target, the root and the global object
    // beneath it.
    if (duk_get_prop_string(ctx, -1, hidden.c_str()) && duk_is_object(ctx, -1)) {
        duk_remove(ctx, -2);
        duk_remove(ctx, -2);
        duk_remove(ctx, -2);
        return 1;
    }
    // The lookup pushed undefined for the missing node, so four values have to go.
    duk_pop_n(ctx, 4);

    std::shared_ptr<Udo> object;
    {
        Released released(mgr);
        // PeekInstance can return null, which ends as an unknown object. The search runs with the
        // heap released because it may wait for another lock.
        if (UdoMgr* udos = UdoMgr::PeekInstance()) object = udos->FindUdo(kUdoSql, name.c_str());
    }
    if (!object) {
        duk_push_null(ctx);
        return 1;
    }
    // The holder keeps the definition alive while scripts of this evaluation can still call the
    // node's functions.
    std::shared_ptr<Udo>* holder = mgr->KeepUdo(object);
    // Hanging the node on the root's target also keeps it reachable, so the engine does not
    // collect it while plain pointers to it are in use.
    qxJSObject node = cx->DefineObject(rootTarget, hidden.c_str(), &kClasses[kNodeUserObject], kNodeAttrs);
    if (!node) return cx->ReportError("Invalid number of arguments");
    cx->SetPrivate(node, holder);
    // The global of that name, unless the global object already holds one (Math, Qorval ...).
    duk_push_global_object(ctx);
    if (!duk_has_prop_lstring(ctx, -1, name.data(), name.size())) {
        duk_push_lstring(ctx, name.data(), name.size());
        duk_push_heapptr(ctx, node);
        // No value bits are given, so the global is read-only, permanent and does not show up when
        // a script lists the global object.
        duk_def_prop(ctx, -3,
                     DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_HAVE_WRITABLE | DUK_DEFPROP_HAVE_CONFIGURABLE |
                         DUK_DEFPROP_HAVE_ENUMERABLE);
    }
    duk_pop(ctx);
    duk_push_heapptr(ctx, node);
    return 1;
}

// Answers 1 when the object is switched on and applies to this server, otherwise 0. Without a
// holder the answer is 0 too.
duk_ret_t UserObjectEnabled(duk_context* ctx) {
    qxJSContext* cx = nullptr;
    ResolveMgr* mgr = NativeMgr(ctx, cx, 0, "UserObjectEnabled: Invalid number of arguments",
                                "Invalid number of arguments given to 'isEnabled()'");
    if (!mgr) return 0;
    std::shared_ptr<Udo>* holder = UdoOfCurrentFunction(cx, ctx);
    int enabled = 0;
    if (holder && *holder) {
        Released released(mgr);
        enabled = (*holder)->IsEnabled() && (*holder)->AppliesToServer(mgr->GetServerName());
    }
    duk_push_int(ctx, enabled ? 1 : 0);
    return 1;
}

duk_ret_t UserObjectSelect(duk_context* ctx) {
    qxJSContext* cx = nullptr;
    ResolveMgr* mgr = NativeMgr(ctx, cx, -1, nullptr, nullptr);
    if (!mgr) return 0;
    std::shared_ptr<Udo>* holder = UdoOfCurrentFunction(cx, ctx);
    duk_push_array(ctx);
    qxJSObject array = duk_get_heapptr(ctx, -1);
    // The empty array is already on the stack, so a server without custom object data gives an
    // empty list and no error. IsAvailable may open udo.data here and releases the heap by itself.
    if (!mgr->GetServer() || !mgr->IsAvailable(kUdo) || !holder || !*holder) return 1;
    {
        Released released(mgr);
        // The sample has to be known before GetUdoValues, which chooses its SQL by it.
        mgr->EnsureTimestampIds(kUdo);
    }
    if (!mgr->GetUdoValues(**holder, array)) return cx->ReportError("Value not found!");
    return 1;
}

// Accepts decimal digits alone; an empty name, a sign or a point is not an index.
bool IsIndex(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

int DefineChild(qxJSContext* cx, qxJSObject target, const char* name, int kind) {
    return cx->DefineObject(target, name, &kClasses[kind], kNodeAttrs) ? 1 : 0;
}

// Defines the first level below Qorval. UserObject becomes a function, the other names become
// nodes, and an unknown name is a script error.
int ResolveRoot(qxJSContext* cx, ResolveMgr* mgr, qxJSObject target, const char* name) {
    const ConnectionDetails* server = mgr->GetServer();
    if (IEquals(name, "MySQL")) return DefineChild(cx, target, "MySQL", kNodeMySQL);
    if (IEquals(name, "System")) {
        // Without host data System is left undefined rather than made an error, so a script can
        // test for it.
        if (server && (server->is_sshneeded == 0 || IEquals(server->server_os.GetText(), "other"))) return 1;
        return DefineChild(cx, target, "System", kNodeSystem);
    }
    if (IEquals(name, "Server")) return DefineChild(cx, target, "Server", kNodeServer);
    if (IEquals(name, "Connections")) return DefineChild(cx, target, "Connections", kNodeConnections);
    if (IEquals(name, "UserObject"))
        return cx->DefineFunction(target, "UserObject", ConstructUserObject, -1, kNodeAttrs) ? 1 : 0;
    return cx->ReportError(kUndefinedProperty);
}

// The sample ids are settled here, on the way to the categories, because ReadMySQLMetric uses
// m_tsid without asking for them.
int ResolveMySQL(qxJSContext* cx, ResolveMgr* mgr, qxJSObject target, const char* name) {
    {
        Released released(mgr);
        mgr->EnsureTimestampIds(kMySQL);
    }
    for (const auto& category : kMySQLCategories)
        if (IEquals(name, kClasses[category.node].name))
            return DefineChild(cx, target, kClasses[category.node].name, category.node);
    if (IEquals(name, "Custom")) return DefineChild(cx, target, "Custom", kNodeMySQLCustom);
    return cx->ReportError(kUndefinedProperty);
}

// Does the same for the host store, whose sample is chosen apart from that of mysql.data.
int ResolveSystem(qxJSContext* cx, ResolveMgr* mgr, qxJSObject target, const char* name) {
    {
        Released released(mgr);
        mgr->EnsureTimestampIds(kSystem);
    }
    // Walks the enum range, so a category placed inside it is offered without further code.
    for (int kind = kNodeCpu; kind <= kNodeSkySQL; ++kind)
        if (IEquals(name, kClasses[kind].name)) return DefineChild(cx, target, kClasses[kind].name, kind);
    if (IEquals(name, "Custom")) return DefineChild(cx, target, "Custom", kNodeSystemCustom);
    return cx->ReportError(kUndefinedProperty);
}

int ResolveConfig(qxJSContext* cx, ResolveMgr* mgr, qxJSObject target, const char* name) {
    const ConnectionDetails* server = mgr->GetServer();
    if (!server) return 1;
    std::string value;
    // The flags are the strings 1 and 0, like the other leaves. In is_rds, 1 and 2 both count as
    // RDS, 3 as GCS and 4 as SkySQL.
    if (IEquals(name, "IsReplicationSlave")) value = std::to_string(server->is_repl);
    else if (IEquals(name, "InnoDBSupport")) value = server->innodbSupport.GetText();
    else if (IEquals(name, "IsRDS")) value = server->is_rds == 1 || server->is_rds == 2 ? "1" : "0";
    else if (IEquals(name, "IsGCS")) value = server->is_rds == 3 ? "1" : "0";
    else if (IEquals(name, "IsSkySQL")) value = server->is_rds == 4 ? "1" : "0";
    else if (IEquals(name, "IsSystemMetrics")) value = server->is_sshneeded == 1 ? "1" : "0";
    else return 1;
    PutLeaf(cx->GetEngineContext(), target, name, value.data(), value.size());
    return 1;
}

int ResolveConnections(qxJSContext* cx, ResolveMgr* mgr, qxJSObject target, const char* name) {
    const ConnectionDetails* server = mgr->GetServer();
    if (!server) return 1;
    duk_context* ctx = cx->GetEngineContext();
    if (IEquals(name, "TagName")) {
        duk_push_heapptr(ctx, target);
        duk_push_string(ctx, name);
        duk_push_array(ctx);
        std::string tags(server->tags.GetText());
        duk_uarridx_t index = 0;
        // An empty tag list still gives one element, so scripts can read the first entry without a
        // check.
        if (tags.empty()) {
            duk_push_string(ctx, "Not Tagged");
            duk_put_prop_index(ctx, -2, index++);
        } else {
            size_t start = 0;
            while (true) {
                // Cuts at single blanks: 'prod eu' gives prod and eu, and two blanks in a row give
                // an empty element between them.
                size_t blank = tags.find(' ', start);
                std::string piece = tags.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
                duk_push_lstring(ctx, piece.data(), piece.size());
                duk_put_prop_index(ctx, -2, index++);
                if (blank == std::string::npos) break;
                start = blank + 1;
            }
        }
        duk_def_prop(ctx, -3,
                     DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_HAVE_WRITABLE | DUK_DEFPROP_HAVE_CONFIGURABLE |
                         DUK_DEFPROP_SET_ENUMERABLE);
        duk_pop(ctx);
        return 1;
    }
    const qxSshParams* tunnel = server->mysql.GetSshSettings();
    // This is also what an unknown name reads as here, in contrast to the Config node, where it
    // stays undefined.
    std::string value = "0";
    if (IEquals(name, "ConnectionName")) value = server->name.GetText();
    else if (IEquals(name, "MySQLHost")) value = server->mysql.GetHost();
    else if (IEquals(name, "MySQLUser")) value = server->mysql.GetUser();
    else if (IEquals(name, "MySQLPort")) value = std::to_string(server->mysql.GetPort());
    else if (IEquals(name, "SSHHostTunnel")) value = tunnel->GetHost();
    else if (IEquals(name, "SSHUserNameTunnel")) value = tunnel->GetUser();
    else if (IEquals(name, "SSHPortTunnel")) value = std::to_string(tunnel->GetPort());
    else if (IEquals(name, "SSHAuthTypeTunnel")) value = std::to_string(tunnel->GetAuthType());
    else if (IEquals(name, "SSHHostSystem")) value = server->host_system.GetText();
    else if (IEquals(name, "SSHUserNameSystem")) value = server->username_system.GetText();
    else if (IEquals(name, "SSHPortSystem")) value = std::to_string(server->port_system);
    else if (IEquals(name, "SSHAuthTypeSystem")) value = std::to_string(server->authtype_system);
    PutLeaf(ctx, target, name, value.data(), value.size());
    return 1;
}

// Leaves that cannot be read return 1 without a definition and so read as undefined. The checks
// come before the reader, which would otherwise turn missing data into zeros in the difference
// modes.
int ResolveMySQLCategory(qxJSContext* cx, ResolveMgr* mgr, qxJSObject target, const char* name, int node) {
    const ConnectionDetails* server = mgr->GetServer();
    if (!server) return 1;
    // The error log is exempt from this check, so its metrics can be read while the server is
    // down.
    if (!mgr->IsAvailable(kMySQL) && node != kNodeErrorLog) return 1;
    // Is_accessible stays readable when the log is not, so a script can find out why the other
    // metrics are undefined.
    if (node == kNodeErrorLog &&
        (server->errorlog_status == 0 || (!mgr->GetErrorLogAccessible() && !IEquals(name, "Is_accessible"))))
        return 1;
    if (node == kNodeInnodbStatus && server->deadlockmonitor_status == 0) return 1;
    int category = 0;
    for (const auto& c : kMySQLCategories)
        if (c.node == node) category = c.number;
    (void)cx;
    return mgr->ReadMySQLMetric(target, name, category);
}

// Tells whether a cloud metric is set up for the server. For Aws the names come as a
// comma-separated text and match in any letter case; for the others it is enough that the
// dictionary holds the name.
int CloudMetricEnabled(int node, const char* name, const qxString& serverName) {
    UdoMgr* udos = UdoMgr::PeekInstance();
    if (!udos) return 0;
    if (node == kNodeAws) {
        qxString names;
        udos->GetAwsUdoNamesForServer(serverName.GetText(), names);
        std::string list(names.GetText());
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string piece = Trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (IEquals(piece.c_str(), name)) return 1;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return 0;
    }
    qxDictionary metrics(0, qxDictionary::DeleteEntry);
    if (node == kNodeGcs)
        udos->GetGcsUdoMetricsForServer(serverName.GetText(), metrics);
    else
        udos->GetSkyUdoMetricsForServer(serverName.GetText(), metrics);
    return metrics.Find(name) != nullptr;
}

// Decides whether a host metric applies to this server before it is read. Names that do not apply
// stay undefined.
int ResolveSystemCategory(qxJSContext* cx, ResolveMgr* mgr, qxJSObject target, const char* name, int node) {
    (void)cx;
    const ConnectionDetails* server = mgr->GetServer();
    if (!server || server->is_sshneeded != 1) return 1;
    const char* os = server->server_os.GetText();
    bool linux = IEquals(os, "linux");
    // Cpu is offered for linux and rds, the other categories for gcs and sky as well. Availability
    // is asked for linux alone, so the cloud kinds reach the reader even when the last collection
    // failed.
    bool allowed = node == kNodeCpu ? linux || IEquals(os, "rds")
                                    : linux || IEquals(os, "rds") || IEquals(os, "gcs") || IEquals(os, "sky");
    if (!allowed || (linux && !mgr->IsAvailable(kSystem))) return 1;
    if (node == kNodeAws || node == kNodeGcs || node == kNodeSkySQL) {
        // Asked with the heap released, since the lookup may wait for the custom objects' lock.
        int enabled;
        {
            Released released(mgr);
            enabled = CloudMetricEnabled(node, name, mgr->GetServerName());
        }
        if (!enabled) return 1;
    }
    // sys_cpu_count is a number of processors, for which a difference makes no sense, so it takes
    // the general path; the other Cpu names are read as differences.
    if (node == kNodeCpu && strcmp(name, "sys_cpu_count") != 0) {
        qxString metric;
        metric.Sprintf("Qorval.System.Cpu.%s", name);
        return mgr->ReadCpuMetric(target, metric.GetText());
    }
    qxString categoryAndName;
    categoryAndName.Sprintf("%s.%s", kClasses[node].name, name);
    return mgr->ReadSystemMetric(target, categoryAndName.GetText());
}

int ResolveUserObject(qxJSContext* cx, qxJSObject target, const char* name) {
    // A numeric name gets an error of its own, so treating the node itself as the array of rows
    // fails clearly; the rows come from select.
    if (IsIndex(name)) {
        std::string text = std::string("Undefined attribute: ") + name;
        return cx->ReportError(text.c_str());
    }
    // The node's holder is passed on to the new function, where UdoOfCurrentFunction picks it up.
    void* holder = cx->GetPrivate(target);
    qxJSObject function = nullptr;
    if (IEquals(name, "select"))
        function = cx->DefineFunction(target, "select", UserObjectSelect, -1, kNodeAttrs);
    else if (IEquals(name, "isEnabled"))
        function = cx->DefineFunction(target, "isEnabled", UserObjectEnabled, -1, kNodeAttrs);
    else {
        std::string text = std::string("Undefined attribute: ") + name;
        return cx->ReportError(text.c_str());
    }
    if (!function) return 0;
    cx->SetPrivate(function, holder);
    return 1;
}

// Declared ahead so that ResolveNode can stand before the dispatch it wraps.
int ResolveKind(int kind, qxJSContext* cx, ResolveMgr* mgr, qxJSObject target, const char* name);

// A store read that gave up waiting for a writer ends the evaluation with the store's text,
// whatever the reader made of the missing row.
int ResolveNode(int kind, qxJSContext* cx, qxJSObject target, const char* name) {
    ResolveMgr* mgr = MgrOf(cx);
    if (!mgr) return cx->ReportError(kUndefinedProperty);
    // The result is held back until the busy note has been checked: after a give-up the reader may
    // already have defined a 0, and the error must win over it.
    int result = ResolveKind(kind, cx, mgr, target, name);
    std::string busy;
    if (mgr->TakeBusyGiveUp(busy)) return cx->ReportError(busy.c_str());
    return result;
}

// Sends a property access to the resolver of its node kind. The named cases come first and the two
// category ranges are tested after them.
int ResolveKind(int kind, qxJSContext* cx, ResolveMgr* mgr, qxJSObject target, const char* name) {
    switch (kind) {
        case kNodeRoot: return ResolveRoot(cx, mgr, target, name);
        case kNodeMySQL: return ResolveMySQL(cx, mgr, target, name);
        case kNodeSystem: return ResolveSystem(cx, mgr, target, name);
        case kNodeServer:
            if (IEquals(name, "Config")) return DefineChild(cx, target, "Config", kNodeConfig);
            return cx->ReportError(kUndefinedProperty);
        case kNodeConfig: return ResolveConfig(cx, mgr, target, name);
        case kNodeConnections: return ResolveConnections(cx, mgr, target, name);
        case kNodeMySQLCustom:
        case kNodeSystemCustom:
            // Without a server the facts stay undefined, in line with the category nodes.
            if (!mgr->GetServer()) return 1;
            return mgr->ReadFactsProperty(target, name, kind == kNodeMySQLCustom ? 0 : 1);
        case kNodeUserObject: return ResolveUserObject(cx, target, name);
        default:
            if (kind >= kNodeGlobalStatus && kind <= kNodePlugin)
                return ResolveMySQLCategory(cx, mgr, target, name, kind);
            if (kind >= kNodeCpu && kind <= kNodeSkySQL) return ResolveSystemCategory(cx, mgr, target, name, kind);
            return cx->ReportError(kUndefinedProperty);
    }
}

}  // namespace
