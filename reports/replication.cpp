// Replication: the replication topology of the registered servers.
#include "reports/replication.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cinttypes>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "collect/populatemysql.h"
#include "registry/connectiondetails.h"
#include "reports/webobjects.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxthread.h"
#include "src/qxutil.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "replication";
// Goes out as master_name for a status row whose master matched no server the user may see. The
// layout files the same case under the empty name in m_children.
const char kNotRegistered[] = "Master server not registered with Qorval";
const char kNoData[] = "Either slave is not able to connect to Qorval or no data is available for the Slaver server.";
const int kReplicationTab = 64;
const int kDefaultThreads = 32;
const int kMaxThreads = 2048;

// Zero or less means no override, and the thread count then comes from the Replication_threads
// setting.
std::atomic<int> g_poolSizeForTest{0};
// The timings are atomics because the pool threads read them through CurrentTiming while
// SetTimingForTest may store new ones.
std::atomic<uint32_t> g_watchdogMs{10000};
std::atomic<int> g_connectSeconds{10};
std::atomic<int> g_readSeconds{60};

// Each server's run takes one copy at its start, so its connect, its watchdog and the wait for
// that watchdog work with the same numbers even if the settings change meanwhile.
Replication::Timing CurrentTiming() {
    Replication::Timing t;
    t.watchdogMs = g_watchdogMs.load();
    t.connectSeconds = g_connectSeconds.load();
    t.readSeconds = g_readSeconds.load();
    return t;
}

// Escapes text for use inside a JSON string and adds no quotes, so callers put those around it.
// Null becomes an empty string, which is how an SQL NULL column ends up as "" in the reply.
std::string Json(const char* text) {
    qxString value;
    value.SetAs(text ? text : "");
    value.EscapeJSON();
    return value.GetText();
}

std::string Json(const std::string& text) { return Json(text.c_str()); }

// The search goes on behind the inserted text, so a replacement is not itself replaced. The search
// word must not be empty, since an empty one is found at every position and the loop would not
// end.
void ReplaceAll(std::string& text, const char* from, const char* to) {
    const size_t length = strlen(from);
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + strlen(to)))
        text.replace(at, length, to);
}

// Runs work(0 .. count-1) on at most `threads` request-scoped threads and joins them; work a
// thread could not be started for runs on the threads that did start (or here).
void RunPool(size_t count, int threads, const std::function<void(size_t)>& work) {
    if (count == 0) return;
    // The shared counter hands out each index exactly once, so work(i) can fill element i without
    // a lock as long as it leaves the other elements alone.
    std::atomic<size_t> next{0};
    auto drain = [&]() {
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> workers;
    // No more threads than items: 3 servers with a limit of 32 start 3 threads, and a limit below
    // 1 counts as 1.
    const size_t wanted = std::min(count, static_cast<size_t>(threads < 1 ? 1 : threads));
    for (size_t i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back(drain);
        } catch (const std::system_error&) {
            qxLogError(kSource, __LINE__, -1, nullptr, "Replication: a worker thread could not be started");
            // Trying further would not help here. The threads that did start keep drawing indexes
            // until the counter reaches count, so no item is lost.
            break;
        }
    }
    if (workers.empty()) drain();
    // The join must come before the return, because the threads use next, count and work by
    // reference from this call's frame.
    for (std::thread& worker : workers) worker.join();
}

// What the watchdog of one status statement needs; shared with its thread, which may outlive
// the replica's wait.
struct Watch {
    // The fields are copies and not references into ServerData, because the detached thread can
    // still read them after the request has dropped its own objects.
    std::string server;
    qxMysqlParams params;
    int isAurora = 0;
    // Nonzero selects the RDS form of the kill without asking the server.
    int knownRds = 0;
    // Nonzero means the RDS question is already settled, so with knownRds at 0 the plain kill is
    // used and IsRDS is not called.
    int rdsChecked = 0;
    // The server's id of the replica's connection, which is what the kill is aimed at.
    unsigned long threadId = 0;
    Replication::Timing timing;
    // Signalled by the replica's thread once the status statement has returned, whether it worked
    // or failed.
    qxEvent queryDone;
    // Signalled on every way out of RunWatchdog, and by ReadReplicaStatus itself when the thread
    // could not be started. A path that left it out would make the replica sit through its full
    // wait.
    qxEvent watchdogDone;
    // Copies of the server's record for the RDS check (name only is read).
    std::unique_ptr<ConnectionDetails> record;
};

// A server_id as the server writes it; 0 for none or anything else.
long ReadServerId(const char* text) {
    if (!text || !*text) return 0;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    // The whole text has to be a number from 1 to the 32-bit maximum: "12" gives 12, while "12a",
    // "0" and "4294967296" give 0. Overflow makes strtoll return its largest value, which the
    // range check refuses too.
    return end && *end == '\0' && value > 0 && value <= 4294967295LL ? static_cast<long>(value) : 0;
}

// The result is stored and freed at once so that nothing is pending on the connection when the
// next statement is sent. A failure is not reported, and the caller goes on.
void SetAutocommit(qxMysql& connection) {
    if (connection.Execute("SET SESSION autocommit=1;")) connection.FreeResult(connection.StoreResult());
}

// The watchdog: when the statement has not answered within the wait, kills it on a second
// connection ("CALL mysql.rds_kill(<id>)" on Amazon RDS, else "Kill QUERY <id>").
void RunWatchdog(std::shared_ptr<Watch> watch) {
    // The usual case: the statement answered in time and no second connection is opened.
    if (watch->queryDone.Wait(watch->timing.watchdogMs)) {
        watch->watchdogDone.Signal();
        return;
    }
    qxMysql killer(g_MainLog, watch->server.c_str(), 0);
    if (!killer.Connect(watch->params, watch->timing.connectSeconds, 0, 0, nullptr, watch->timing.readSeconds)) {
        watch->watchdogDone.Signal();
        return;
    }
    if (watch->isAurora) SetAutocommit(killer);
    // Connecting takes time, so the event is polled again without waiting. If the statement has
    // answered by now there is nothing left to kill.
    if (watch->queryDone.Wait(0)) {
        watch->watchdogDone.Signal();
        return;
    }
    int rds = watch->knownRds;
    // Asked only when the record settled nothing beforehand. Just the answer 1 counts as RDS;
    // other results lead to the plain kill.
    if (!rds && !watch->rdsChecked && g_ConfigMgr) rds = g_ConfigMgr->IsRDS(*watch->record, killer) == 1;
    char sql[64];
    // The longer form needs 20 characters, up to 20 digits, a bracket and the terminator, 42 bytes
    // in all, so it fits the buffer.
    snprintf(sql, sizeof sql, rds ? "CALL mysql.rds_kill(%lu)" : "Kill QUERY %lu", watch->threadId);
    // Polled once more right before the kill, because the RDS check may have taken a round trip.
    // The replica's connection goes on to run ReadIdentity and ReadBinaryLogStatus, and a late
    // kill would hit one of those instead.
    if (!watch->queryDone.Wait(0) && killer.Execute(sql, -1, 1)) killer.FreeResult(killer.StoreResult());
    watch->watchdogDone.Signal();
}

}  // namespace

// The work and the results of one server. A single pool thread fills it through RunReplica or
// RunMaster, and the request's thread reads it only after RunPool has joined, which is why it has
// no lock.
struct Replication::ServerData {
    std::string name;
    ConnectionDetails record;
    // Any text here makes WriteReply report the server as not available and leave out its status
    // data.
    std::string error;
    // Binary-log status as "column: value" text, already escaped for JSON. The executed GTID set
    // is kept apart in otherData.
    std::string data;
    std::string otherData;
    // The binary-log status answered without a row: the server writes no binary log, so no
    // replica can read from it (a refused statement leaves this 0: nothing is known).
    int binlogOff = 0;
    // Status rows in the order the server sent them, each as JSON members.
    std::vector<std::string> rows;
    // masterHosts, masterPorts, masterServerIds and rows grow together, so entry i of each belongs
    // to status row i. CollectServerData later fills masterNames in the same order, and WriteReply
    // pairs them by index.
    std::vector<std::string> masterHosts;
    std::vector<int> masterPorts;
    std::vector<std::string> masterNames;
    // Master_Server_Id of each status row (0 when the row has none).
    std::vector<long> masterServerIds;
    // The server's own server_id (0 unknown) and the replicas its master side lists.
    long serverId = 0;
    std::vector<long> listedReplicaIds;

    // Connects; on failure the error is kept. 1 when connected and supported.
    int Open(qxMysql& connection, const Timing& timing, int replica);
    void ReadIdentity(qxMysql& connection);

    void ReadBinaryLogStatus(qxMysql& connection);
    void FormatMasterStatus(qxMysql& connection);
    void ReadReplicaStatus(qxMysql& connection, const Timing& timing, int firstRowOnly);
    void RunReplica(int firstRowOnly);
    // A master's binary-log status; probe 1 also reads its identity (server_id, listed replicas).
    void RunMaster(int probe);
};

// One registered server for the length of the request. Servers the user may not see are kept as
// well, so that ResolveMasterName can stop at them and return no name.
struct Replication::ListEntry {
    ConnectionDetails record;
    int visible = 0;
    int resolved = 0;        // the MySQL host's address was looked for
    std::string address;     // the address the host (or the tunnel's SSH host) resolved to
};

// ---------------------------------------------------------------------------------------------
// Per-server work (request-scoped threads)

int Replication::ServerData::Open(qxMysql& connection, const Timing& timing, int replica) {
    if (!connection.Connect(record.mysql, timing.connectSeconds, 0, 0, nullptr, timing.readSeconds)) {
        // Keeping the text is what marks the server as unavailable; the caller returns without
        // running any statement.
        error = connection.GetErrorText() ? connection.GetErrorText() : "";
        return 0;
    }
    qxString message;
    if (!connection.CheckVersionSupported(message)) {
        error = message.GetText();
        if (replica)
            qxLogError(kSource, __LINE__, -3, name.c_str(), "MySQL version unsupported");
        else
            qxLogError(kSource, __LINE__, -8, name.c_str(), "MySQL version not supported");
        return 0;
    }
    // The same is_rds value sets isAurora in the Watch, so the watchdog's second connection is
    // treated alike.
    if (record.is_rds == 2) SetAutocommit(connection);
    return 1;
}

void Replication::ServerData::FormatMasterStatus(qxMysql& connection) {
    const unsigned fields = connection.GetNumFields();
    for (unsigned i = 0; i < fields; ++i) {
        const char* value = connection.GetValue(static_cast<int>(i));
        if (!value) continue;
        qxString column;
        connection.GetFieldName(static_cast<int>(i), column);
        // Stored even when its value is empty, so otherData is then not empty and WriteReply still
        // sends m_otherdata.
        if (strcasecmp(column.GetText(), "Executed_Gtid_Set") == 0) {
            otherData += " " + Json(column.GetText()) + ": " + Json(value);
        } else if (*value) {
            data += (i == 0 ? "" : " ") + Json(column.GetText()) + ": " + Json(value);
        }
    }
}

// Collects what MasterByServerId compares: the server's own id and the ids of the replicas it
// lists. Each part may fail by itself and then leaves 0 or an empty list, which matches nothing;
// no error is recorded.
void Replication::ServerData::ReadIdentity(qxMysql& connection) {
    if (connection.Execute("SELECT @@server_id")) {
        if (connection.StoreResult() && connection.FetchRow()) serverId = ReadServerId(connection.GetValue(0));
        connection.FreeResult();
    }
    // The replicas that registered with this server (needs the replication privileges; a refusal
    // leaves the list empty).
    qxString versionText;
    const long version = connection.GetServerVersion(versionText);
    // The version is one number, 80022 for 8.0.22, the release that brought SHOW REPLICAS. MariaDB
    // has version numbers of its own and gets the older statement.
    const char* sql = !connection.IsMariaDB() && version >= 80022 ? "SHOW REPLICAS" : "SHOW SLAVE HOSTS";
    if (!connection.Execute(sql)) return;
    if (connection.StoreResult()) {
        const int column = connection.GetColumnIndex("Server_id");
        // A negative column means the result has no Server_id, and then no row is fetched.
        while (column >= 0 && connection.FetchRow()) {
            const long id = ReadServerId(connection.GetValue(column));
            // An unreadable id is dropped, since 0 stands for unknown and must not be matched with
            // another unknown.
            if (id) listedReplicaIds.push_back(id);
        }
    }
    connection.FreeResult();
}

// The statement depends on the version and on whether the server is MariaDB. Only the first row is
// used, and an empty result is told apart from a refused statement through binlogOff.
void Replication::ServerData::ReadBinaryLogStatus(qxMysql& connection) {
    qxString versionText;
    const long version = connection.GetServerVersion(versionText);
    const char* sql = PopulateMySQL::StatementText(PopulateMySQL::kBinaryLogStatus, 0, connection.IsMariaDB(), version);
    if (!connection.Execute(sql)) return;
    if (connection.StoreResult()) {
        if (connection.FetchRow())
            FormatMasterStatus(connection);
        else
            binlogOff = 1;
    }
    connection.FreeResult();
}

// Runs the replica status statement under a watchdog, then keeps each row twice: as JSON members
// for the reply, and as host, port and server id for finding its master. On failure it sets error
// and keeps no rows.
void Replication::ServerData::ReadReplicaStatus(qxMysql& connection, const Timing& timing, int firstRowOnly) {
    qxString versionText;
    const long version = connection.GetServerVersion(versionText);
    const int isMariaDB = connection.IsMariaDB();
    int kind = record.mariadbReplication;
    // Zero means not determined yet. The answer is kept in the record and decides the statement's
    // form, so it has to be known before StatementText is called.
    if (!kind && g_ConfigMgr) kind = record.mariadbReplication = g_ConfigMgr->IsMariaDBReplication(record, connection);
    const char* sql = PopulateMySQL::StatementText(PopulateMySQL::kReplicaStatus, kind, isMariaDB, version);
    // From 8.4.0 on, the column names of servers other than MariaDB are turned back into the
    // Master/Slave spelling, so the reply keeps one set of names for old and new servers.
    const bool rename = !isMariaDB && version >= 80400;

    auto watch = std::make_shared<Watch>();
    watch->server = name;
    record.mysql.CopyTo(watch->params);
    watch->isAurora = record.is_rds == 2;
    watch->knownRds = record.platformFlag == 1;
    // A known RDS platform or a known basedir settles the question, and the watchdog then spends
    // no query on it.
    watch->rdsChecked = record.platformFlag == 1 || record.basedir.GetLength() > 0;
    watch->threadId = connection.GetThreadId();
    watch->timing = timing;
    watch->record.reset(new ConnectionDetails);
    watch->record->name.SetAs(record.name);
    // Both events are cleared before the thread starts; clearing them later could wipe out a
    // signal already given.
    watch->queryDone.Reset();
    watch->watchdogDone.Reset();
    try {
        // Detached, so that a watchdog stuck in its own connect cannot hold up the replica for
        // good. The thread gets its own shared_ptr, which keeps the Watch alive until both sides
        // are done.
        std::thread(RunWatchdog, watch).detach();
    } catch (const std::system_error&) {
        qxLogError(kSource, __LINE__, -1, name.c_str(), "Replication: the watchdog thread could not be started");
        // Without a watchdog nobody else would signal this, and the wait below would run its full
        // length.
        watch->watchdogDone.Signal();
    }
    const int sent = connection.Execute(sql);
    const int stored = sent && connection.StoreResult();
    // Signalled after StoreResult, so the time to fetch the result is guarded too. The wait that
    // follows gives a kill already under way time to finish before this connection runs its next
    // statement: with 10000 ms and 10 s that is at most 20000 ms.
    watch->queryDone.Signal();
    // The watchdog ends within its wait plus one connect; it is not waited for longer.
    watch->watchdogDone.Wait(timing.watchdogMs + static_cast<uint32_t>(timing.connectSeconds) * 1000u);
    // A statement that a kill has ended comes out here like any other failure. No stored result
    // together with error number 0 is not an error and simply leaves the replica without rows.
    if (!sent || (!stored && connection.GetErrorNumber() != 0)) {
        error = connection.GetErrorText() ? connection.GetErrorText() : "";
        connection.FreeResult();
        return;
    }
    if (stored) {
        const unsigned fields = connection.GetNumFields();
        std::vector<std::string> names(fields);
        int hostColumn = -1, portColumn = -1, idColumn = -1;
        for (unsigned i = 0; i < fields; ++i) {
            qxString column;
            connection.GetFieldName(static_cast<int>(i), column);
            names[i] = rename ? OlderColumnName(column.GetText()) : column.GetText();
            // The name as sent is tested as well, so a Source_Host column is found even when
            // renaming is off.
            if (strcasecmp(names[i].c_str(), "Master_Host") == 0 || strcasecmp(column.GetText(), "Source_Host") == 0)
                hostColumn = static_cast<int>(i);
            if (strcasecmp(names[i].c_str(), "Master_Port") == 0 || strcasecmp(column.GetText(), "Source_Port") == 0)
                portColumn = static_cast<int>(i);
            if (strcasecmp(names[i].c_str(), "Master_Server_Id") == 0) idColumn = static_cast<int>(i);
        }
        while (connection.FetchRow()) {
            const char* port = portColumn >= 0 ? connection.GetValue(portColumn) : nullptr;
            // A missing or NULL port becomes 0, which keeps the port list in step with the rows.
            masterPorts.push_back(port ? atoi(port) : 0);
            masterServerIds.push_back(idColumn >= 0 ? ReadServerId(connection.GetValue(idColumn)) : 0);
            const char* hostText = hostColumn >= 0 ? connection.GetValue(hostColumn) : nullptr;
            qxString host(hostText ? hostText : ""), reason;
            host.Trim();
            // The address form lets ResolveMasterName compare the host with a registered server's
            // resolved address, not just with its configured name.
            if (host.GetLength() > 0) ResolveHostToIPv4(host, reason);
            masterHosts.push_back(host.GetText());
            std::string members;
            for (unsigned i = 0; i < fields; ++i) {
                if (i) members += ",";
                // The members go without the surrounding braces because WriteReply puts
                // master_name in front of them within the same object.
                members += "\"" + Json(names[i]) + "\":\"" + Json(connection.GetValue(static_cast<int>(i))) + "\"";
            }
            rows.push_back(std::move(members));
            // Leaves after the row is stored in all the lists, so they stay equally long.
            if (firstRowOnly) break;
        }
    }
    connection.FreeResult();
}

// Runs on a pool thread. The three reads share one connection, and the later two are tried even
// when the status statement failed. The identity is read here for every replica, so the search for
// masters need not ask these servers again.
void Replication::ServerData::RunReplica(int firstRowOnly) {
    const Timing timing = CurrentTiming();
    qxMysql connection(g_MainLog, name.c_str(), 0);
    if (!Open(connection, timing, 1)) return;
    ReadReplicaStatus(connection, timing, firstRowOnly);
    ReadIdentity(connection);
    ReadBinaryLogStatus(connection);
}

// With probe set, the identity is read as well, because such a server is only a candidate and its
// id has yet to link it to a replica. Without it, the server is already known as a master and just
// its binary-log status is wanted.
void Replication::ServerData::RunMaster(int probe) {
    const Timing timing = CurrentTiming();
    qxMysql connection(g_MainLog, name.c_str(), 0);
    if (!Open(connection, timing, 0)) return;
    if (probe) ReadIdentity(connection);
    ReadBinaryLogStatus(connection);
}

// ---------------------------------------------------------------------------------------------
// The web object

bool Replication::CaseLess::operator()(const std::string& a, const std::string& b) const {
    // Names that differ only in case compare as equal, so "DB1" and "db1" are one key wherever
    // this order is used. The empty name comes before all others.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

Replication::Replication(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

Replication::~Replication() = default;

int Replication::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<Replication>(request, passThrough, sessionKey);
}

int ReplicationFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return Replication::Create(request, passThrough, sessionKey);
}

// Null brings back the values of a default-made Timing. The settings hold for the whole process
// and reach a server's run when it calls CurrentTiming.
void Replication::SetTimingForTest(const Timing* timing) {
    const Timing defaults;
    const Timing& t = timing ? *timing : defaults;
    g_watchdogMs.store(t.watchdogMs);
    g_connectSeconds.store(t.connectSeconds);
    g_readSeconds.store(t.readSeconds);
}

// Zero or a negative number hands the choice back to the configuration.
void Replication::SetPoolSizeForTest(int threads) { g_poolSizeForTest.store(threads); }

// Replaces the words wherever they stand and with exact case: Source_Host becomes Master_Host,
// Replica_IO_Running becomes Slave_IO_Running and Seconds_Behind_Source becomes
// Seconds_Behind_Master. Names without these words stay as they are.
std::string Replication::OlderColumnName(const char* name) {
    std::string text(name ? name : "");
    ReplaceAll(text, "Source", "Master");
    ReplaceAll(text, "Replica", "Slave");
    return text;
}

// Both actions build the same reply. GetSlaveData uses every status row of a replica,
// GetSlaveTableData only the first. Any other action ends here with nothing but the content type
// set.
void Replication::Dispatch(const qxString& action) {
    SetContentType(kTextPlain);
    int firstRowOnly;
    if (action.EqualsNoCase("GetSlaveData"))
        firstRowOnly = 0;
    else if (action.EqualsNoCase("GetSlaveTableData"))
        firstRowOnly = 1;
    else
        return;
    // Has to come before BuildTopology, which connects to the servers.
    if (!RequireTab(kReplicationTab)) return;
    BuildTopology(firstRowOnly);
}

// Runs the request in order: CollectServerData asks the servers and fills m_children (master name
// to its replicas, with the empty name for replicas without a known master), the loop turns that
// map into m_rows while using it up, SetLevels computes the final levels, and WriteReply writes
// the rows out.
int Replication::BuildTopology(int firstRowOnly) {
    m_firstRowOnly = firstRowOnly;
    CollectServerData(firstRowOnly);
    m_asChild.clear();
    for (const auto& item : m_children) {
        if (item.first.empty()) continue;
        // Counts how many other masters list a name, leaving out a server that lists itself. With
        // A over B and B over C, B and C count 1 and A has no entry, so A is where a tree starts.
        for (const std::string& child : item.second)
            if (strcasecmp(child.c_str(), item.first.c_str()) != 0) ++m_asChild[child];
    }
    // Every pass takes out at least one master or one orphan, so the loop ends with the map empty.
    while (!m_children.empty()) {
        auto first = m_children.begin();
        if (!first->first.empty()) {
            // A master that replicates from another listed master is reached through that one's
            // tree; it starts a tree only when every master left is such a one (a cycle).
            const std::string root = NextRoot();
            AddTree(root);
            // AddTree has already taken out the masters it walked, the root among them.
            // EraseMaster does nothing for a name that is gone, so the counts are not lowered
            // twice.
            EraseMaster(root);
            continue;
        }
        // The orphans: a name that is itself a master starts a tree of its own.
        const std::string name = first->second.front();
        first->second.erase(first->second.begin());
        // The empty entry has to go along with its last orphan, because the next pass would
        // otherwise call front() on an empty list.
        if (first->second.empty()) m_children.erase(first);
        // For example, B replicates from an unregistered server and has its own replica C: B then
        // starts a tree with C below it instead of standing alone.
        if (m_children.count(name) && !name.empty())
            AddTree(name);
        else
            AddOrphanRow(name);
    }
    SetLevels();
    WriteReply();
    return 1;
}

// Picks the first master that no remaining master lists as a replica. If A and B replicate from
// each other, both count 1, and the second loop takes the first of them. The empty name is passed
// over in both loops.
std::string Replication::NextRoot() const {
    for (const auto& item : m_children) {
        if (item.first.empty()) continue;
        const auto listed = m_asChild.find(item.first);
        if (listed == m_asChild.end() || listed->second <= 0) return item.first;
    }
    for (const auto& item : m_children)
        if (!item.first.empty()) return item.first;
    return std::string();
}

// Replaces the levels set during the walk, which depend on the path by which a row was reached.
// All rows must exist by now, since the parent ids are turned into indexes into m_rows.
void Replication::SetLevels() {
    const size_t count = m_rows.size();
    // Each row's parent rows (indexes), from its parent_id list.
    std::vector<std::vector<int>> parents(count), children(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string& list = m_rows[i].parentId;
        // The bound includes list.size() so that the piece after the last comma is read too. For
        // "null,2" the first piece is skipped and the second gives index 1, as row ids start at 1.
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find(',', start);
            if (end == std::string::npos) end = list.size();
            const std::string id = list.substr(start, end - start);
            start = end + 1;
            if (id.empty() || id == "null") continue;
            const int parent = atoi(id.c_str()) - 1;
            // Ids outside the rows and a row naming itself are no links between two rows and are
            // dropped.
            if (parent < 0 || static_cast<size_t>(parent) >= count || static_cast<size_t>(parent) == i) continue;
            // A parent named twice counts as one link.
            if (std::find(parents[i].begin(), parents[i].end(), parent) != parents[i].end()) continue;
            parents[i].push_back(parent);
            children[parent].push_back(static_cast<int>(i));
        }
    }
    // A depth-first walk from the rows in reply order (the walk above put every tree's first row
    // before its members) marks the links that close a cycle; the others form a graph without
    // cycles, in which a row's level is its longest distance from a row without a parent.
    enum { kNew, kOpen, kDone };
    std::vector<int> state(count, kNew);
    // keep[i][p] tells whether the link from row i to parents[i][p] still counts, so the two must
    // stay equally long.
    std::vector<std::vector<char>> keep(count);
    for (size_t i = 0; i < count; ++i) keep[i].assign(parents[i].size(), 1);
    // Each entry holds a row and the position of its next child. An explicit stack is used in
    // place of recursion, so a long chain of replicas does not deepen the call stack.
    std::vector<std::pair<int, size_t>> stack;
    for (size_t start = 0; start < count; ++start) {
        if (state[start] != kNew) continue;
        state[start] = kOpen;
        stack.emplace_back(static_cast<int>(start), 0);
        while (!stack.empty()) {
            const int row = stack.back().first;
            // The position is advanced and both values are copied before anything is pushed,
            // because a push may move the stack's elements.
            const size_t next = stack.back().second++;
            if (next >= children[row].size()) {
                state[row] = kDone;
                stack.pop_back();
                continue;
            }
            const int child = children[row][next];
            // An open child is on the path now being walked, so this link leads back up and closes
            // a cycle. With A over B and B over A, the walk from A drops the link from B to A,
            // which leaves A at level 0 and B at 1.
            if (state[child] == kOpen) {
                for (size_t p = 0; p < parents[child].size(); ++p)
                    if (parents[child][p] == row) keep[child][p] = 0;
            } else if (state[child] == kNew) {
                state[child] = kOpen;
                stack.emplace_back(child, 0);
            }
        }
    }
    // Levels in an order where every kept parent comes first (Kahn).
    std::vector<int> pending(count, 0), level(count, 0);
    std::vector<int> ready;
    for (size_t i = 0; i < count; ++i) {
        for (size_t p = 0; p < parents[i].size(); ++p) pending[i] += keep[i][p];
        if (!pending[i]) ready.push_back(static_cast<int>(i));
    }
    // Walked by index because ready grows inside the loop, which may move its elements.
    for (size_t at = 0; at < ready.size(); ++at) {
        const int row = ready[at];
        for (int child : children[row]) {
            for (size_t p = 0; p < parents[child].size(); ++p) {
                if (parents[child][p] != row || !keep[child][p]) continue;
                // The longest path wins. With A over B and C, and B over C, C first gets 1 from A
                // and then 2 from B.
                level[child] = std::max(level[child], level[row] + 1);
                // A row is queued only after its last kept parent has been handled, so its level
                // is final when it is passed on to its own children.
                if (--pending[child] == 0) ready.push_back(child);
            }
        }
    }
    for (size_t i = 0; i < count; ++i) m_rows[i].levelId = level[i];
}

// Works in stages, each needing the one before: list the servers, ask the replicas, match status
// rows to masters by host and port, probe further servers for rows still unmatched, build
// m_children, and finally ask the masters not yet asked. Pool threads touch only their own
// ServerData; m_list and the maps are changed between the pool runs.
void Replication::CollectServerData(int firstRowOnly) {
    UserMgr users(m_request, m_passThrough);
    const int count = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<ListEntry> entry(new ListEntry);
        if (!g_ConfigMgr->GetConnectionDetailsByIndex(i, entry->record)) continue;
        entry->visible = users.HasServerAccess(m_sessionKey, &entry->record);
        if (entry->visible && entry->record.is_repl == 1) {
            std::unique_ptr<ServerData> replica(new ServerData);
            replica->name = entry->record.name.GetText();
            ConfigMgr::ReplaceConnectionDetails(replica->record, entry->record, 0);
            m_replicas.push_back(std::move(replica));
        }
        // Added even when not visible, because a status row may point to this server and must then
        // stop at it without revealing its name.
        m_list.push_back(std::move(entry));
    }
    int threads = g_poolSizeForTest.load();
    if (threads <= 0) threads = g_ConfigMgr ? g_ConfigMgr->ReadIniInt("Replication_threads", kDefaultThreads) : 1;
    // A setting below 1 falls back to 32, and one above 2048 is cut to 2048. Without a
    // configuration manager a single thread is used.
    if (threads < 1) threads = kDefaultThreads;
    if (threads > kMaxThreads) threads = kMaxThreads;
    RunPool(m_replicas.size(), threads, [&](size_t i) { m_replicas[i]->RunReplica(firstRowOnly); });

    // A master is found by the host and port a status row names; a row that names none of the
    // registered servers that way is linked by the master's server_id (Master_Server_Id), or by
    // the master that lists the replica among its registered replicas. Those need the identity
    // of every visible server, asked for only when a row is left over.
    std::vector<std::vector<std::string>> resolved(m_replicas.size());
    bool leftOver = false;
    for (size_t r = 0; r < m_replicas.size(); ++r) {
        const ServerData& replica = *m_replicas[r];
        for (size_t i = 0; i < replica.masterHosts.size(); ++i) {
            // An empty name means not matched yet. This runs after the pool has been joined, as
            // ResolveMasterName stores addresses in m_list without a lock.
            resolved[r].push_back(ResolveMasterName(replica.masterHosts[i], replica.masterPorts[i]));
            leftOver = leftOver || resolved[r].back().empty();
        }
    }
    size_t probed = 0;
    if (leftOver) {
        // A server whose collected server_id is none of the left-over rows' ids is not asked,
        // unless a row without an id needs every master's list of replicas.
        std::vector<long> wanted;
        bool needLists = false;
        for (size_t r = 0; r < m_replicas.size(); ++r)
            for (size_t i = 0; i < resolved[r].size(); ++i) {
                if (!resolved[r][i].empty()) continue;
                const long id = m_replicas[r]->masterServerIds[i];
                if (id)
                    wanted.push_back(id);
                else
                    needLists = true;
            }
        for (const auto& entry : m_list) {
            // Servers in m_replicas were asked for their identity in RunReplica already.
            if (!entry->visible || FindData(entry->record.name.GetText())) continue;
            qxString value, diff;
            if (!needLists && g_ConfigMgr &&
                g_ConfigMgr->GetLatestMetric(entry->record.name.GetText(), "Qorval.MySQL.GlobalVariable.server_id", 0,
                                             value, diff)) {
                const long known = ReadServerId(value.GetText());
                // A collected id that no row asks for rules the server out without a connection.
                // If the collected id is missing or unreadable, the server is asked.
                if (known && std::find(wanted.begin(), wanted.end(), known) == wanted.end()) continue;
            }
            std::unique_ptr<ServerData> master(new ServerData);
            master->name = entry->record.name.GetText();
            ConfigMgr::ReplaceConnectionDetails(master->record, entry->record, 0);
            m_masters.push_back(std::move(master));
        }
        // Splits m_masters: entries before this index have been run with their identity, and
        // entries added later still wait for the last pool run.
        probed = m_masters.size();
        RunPool(probed, threads, [&](size_t i) { m_masters[i]->RunMaster(1); });
        for (size_t r = 0; r < m_replicas.size(); ++r)
            for (size_t i = 0; i < resolved[r].size(); ++i)
                if (resolved[r][i].empty()) resolved[r][i] = MasterByServerId(*m_replicas[r], i, resolved[r]);
    }

    for (size_t r = 0; r < m_replicas.size(); ++r) {
        auto& replica = m_replicas[r];
        auto addChild = [&](const std::string& master) {
            std::vector<std::string>& list = m_children[master];
            // A replica with several rows for one master, or with several unmatched rows, is
            // listed only once under that name.
            for (const std::string& known : list)
                if (strcasecmp(known.c_str(), replica->name.c_str()) == 0) return;
            list.push_back(replica->name);
        };
        // No status row at all, because the connection or the statement failed or the server
        // returned none. The replica is filed as an orphan so that it still gets a row.
        if (replica->masterHosts.empty()) {
            replica->masterNames.push_back(kNoData);
            addChild("");
            continue;
        }
        for (const std::string& master : resolved[r]) {
            replica->masterNames.push_back(master.empty() ? kNotRegistered : master);
            addChild(master);
        }
    }

    // Masters that are replicas themselves already have their binary-log status.
    for (const auto& item : m_children) {
        // What remains are masters matched by host and port that no probe has asked, because there
        // was none or because the collected id ruled them out.
        if (item.first.empty() || FindData(item.first)) continue;
        for (const auto& entry : m_list) {
            if (strcasecmp(entry->record.name.GetText(), item.first.c_str()) != 0) continue;
            std::unique_ptr<ServerData> master(new ServerData);
            master->name = entry->record.name.GetText();
            ConfigMgr::ReplaceConnectionDetails(master->record, entry->record, 0);
            m_masters.push_back(std::move(master));
            break;
        }
    }
    // No probing this time: the links are settled and only the binary-log status is still needed.
    // The indexes are shifted by probed so that earlier masters are not run twice.
    RunPool(m_masters.size() - probed, threads, [&](size_t i) { m_masters[probed + i]->RunMaster(0); });
}

// Finds the master of one status row by identity, and returns an empty name rather than guess
// between several candidates. It needs the identities collected by RunReplica and RunMaster, so
// the probe must have finished.
std::string Replication::MasterByServerId(const ServerData& replica, size_t row,
                                          const std::vector<std::string>& others) const {
    std::vector<const ServerData*> servers;
    for (const auto& data : m_replicas) servers.push_back(data.get());
    for (const auto& data : m_masters) servers.push_back(data.get());
    auto lists = [&](const ServerData* master) {
        // An unknown id of its own must not count as listed by anyone.
        if (!replica.serverId) return false;
        for (long id : master->listedReplicaIds)
            if (id == replica.serverId) return true;
        return false;
    };
    auto named = [&](const ServerData* master) {
        for (const std::string& other : others)
            if (strcasecmp(other.c_str(), master->name.c_str()) == 0) return true;
        return false;
    };
    // server_id is unique within one replication topology only: several registered servers with
    // the row's id are told apart by the master's list of its replicas, else none is chosen.
    const ServerData* found = nullptr;
    int matches = 0;
    const long wanted = row < replica.masterServerIds.size() ? replica.masterServerIds[row] : 0;
    if (wanted) {
        for (const ServerData* server : servers) {
            if (server == &replica || server->serverId != wanted) continue;
            // A server that lists the replica takes the place of one that does not. If X and Y
            // both have id 5 and just Y lists the replica, found moves from X to Y, and the check
            // below sees one listing server and keeps Y.
            if (!found || (lists(server) && !lists(found))) found = server;
            ++matches;
        }
        if (matches > 1) {
            int listing = 0;
            for (const ServerData* server : servers)
                if (server != &replica && server->serverId == wanted && lists(server)) ++listing;
            // With none or several of the equal ids listing the replica, the row stays without a
            // master.
            if (listing != 1) found = nullptr;
        }
        return found ? found->name : std::string();
    }
    // A row without the id: the one server that lists the replica and is not the master of
    // another of its rows.
    for (const ServerData* server : servers) {
        // Servers already named for another row of this replica are left out, so with two sources
        // the second row can be settled by what remains.
        if (server == &replica || !lists(server) || named(server)) continue;
        found = server;
        ++matches;
    }
    return matches == 1 ? found->name : std::string();
}

// Matches a status row's host and port against the registered servers in list order. An entry's
// address is looked up when the search first reaches it and is kept in m_list for the rest of the
// request, and what was found is also handed to g_ConfigMgr.
std::string Replication::ResolveMasterName(const std::string& hostText, int port) {
    qxString trimmed(hostText.c_str());
    trimmed.Trim();
    const char* host = trimmed.GetText();
    for (auto& entry : m_list) {
        ConnectionDetails& record = entry->record;
        if (!entry->resolved) {
            // Set before the lookup, so that a host which cannot be resolved is tried and logged
            // only once per request.
            entry->resolved = 1;
            const char* mysqlHost = record.mysql.GetHost();
            // Through a tunnel, a loopback MySQL host means the SSH host itself, so the server's
            // address is that of the SSH host.
            const bool tunnel = record.mysql.GetConnectionType() == qxMysqlParams::Tunnel &&
                                (strcasecmp(mysqlHost, "127.0.0.1") == 0 || strcasecmp(mysqlHost, "localhost") == 0);
            qxString error;
            if (tunnel) {
                const char* kept = record.mysql.GetSshSettings()->GetResolvedHost();
                if (kept && *kept) {
                    entry->address = kept;
                } else {
                    qxString address(record.mysql.GetSshSettings()->GetHost());
                    if (ResolveHostToIPv4(address, error)) {
                        entry->address = address.GetText();
                        if (g_ConfigMgr) g_ConfigMgr->SetResolvedTunnelHost(record, address.GetText());
                    } else {
                        qxLogError(kSource, __LINE__, -1, record.name.GetText(), "%s", error.GetText());
                    }
                }
            } else if (record.resolvedAddress.GetLength() > 0) {
                entry->address = record.resolvedAddress.GetText();
            } else {
                qxString address(mysqlHost);
                if (ResolveHostToIPv4(address, error)) {
                    entry->address = address.GetText();
                    if (g_ConfigMgr) g_ConfigMgr->SetResolvedHost(record, address.GetText());
                } else {
                    qxLogError(kSource, __LINE__, -1, record.name.GetText(), "%s", error.GetText());
                }
            }
        }
        // The port has to be equal, which keeps several servers on one host apart.
        if (record.mysql.GetPort() != port) continue;
        if (strcasecmp(host, record.mysql.GetHost()) != 0 && strcasecmp(host, entry->address.c_str()) != 0) continue;
        // First match wins; a server the user may not see is not named.
        return entry->visible ? record.name.GetText() : std::string();
    }
    return std::string();
}

// ---------------------------------------------------------------------------------------------
// Layout

int Replication::FindRow(const std::string& name) const {
    auto found = m_rowIndex.find(name);
    return found == m_rowIndex.end() ? -1 : found->second;
}

const Replication::ServerData* Replication::FindData(const std::string& name) const {
    for (const auto& replica : m_replicas)
        if (strcasecmp(replica->name.c_str(), name.c_str()) == 0) return replica.get();
    for (const auto& master : m_masters)
        if (strcasecmp(master->name.c_str(), name.c_str()) == 0) return master.get();
    return nullptr;
}

// Tells the walk to skip a link that is already drawn, and this is what ends it on a cycle. With A
// as row 1 and B as row 2 replicating from each other, A is walked again as B's child and gets
// "null,2", but B already has parent 1 and is not entered again.
bool Replication::IsLinked(const std::string& child, int parentRow) const {
    const int index = FindRow(child);
    if (index < 0) return false;
    // In this mode one row per server is enough: a child that has a row gets no second parent.
    if (m_firstRowOnly) return true;
    const std::string wanted = std::to_string(parentRow);
    const std::string& parents = m_rows[index].parentId;
    size_t start = 0;
    while (start <= parents.size()) {
        size_t end = parents.find(',', start);
        if (end == std::string::npos) end = parents.size();
        // Whole list items are compared, so row 1 is not taken for part of "12".
        if (parents.compare(start, end - start, wanted) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The masters are erased only after the walk, which still reads their child lists. Names in
// visited that have no replicas are passed over by EraseMaster.
void Replication::AddTree(const std::string& root) {
    std::vector<std::string> visited;
    WalkChildren(root, 0, 0, visited);
    for (const std::string& name : visited) EraseMaster(name);
}

void Replication::EraseMaster(const std::string& name) {
    const auto found = m_children.find(name);
    if (found == m_children.end()) return;
    if (!found->first.empty()) {
        for (const std::string& child : found->second) {
            // Has to leave out the same entry as the count in BuildTopology, or a server that
            // lists itself would lower a count it never raised. Once a count is down to 0,
            // NextRoot may choose that server.
            if (strcasecmp(child.c_str(), found->first.c_str()) == 0) continue;
            const auto listed = m_asChild.find(child);
            if (listed != m_asChild.end()) --listed->second;
        }
    }
    m_children.erase(found);
}

void Replication::WalkChildren(const std::string& name, int depth, int parentRow, std::vector<std::string>& visited) {
    int index;
    auto children = m_children.find(name);
    if (depth == 0) {
        index = AddRootRow(name);
        // A server whose only replica is itself has nothing to show below it, so it is marked as a
        // leaf.
        if (children != m_children.end() && children->second.size() == 1 &&
            strcasecmp(children->second.front().c_str(), name.c_str()) == 0)
            m_rows[index].isLeaf = 1;
        visited.push_back(name);
    } else {
        index = AddChildRow(name, depth, parentRow, visited);
    }
    if (children == m_children.end()) return;
    // The id is copied here because adding rows during the walk may move the elements of m_rows.
    const int rowId = m_rows[index].rowId;
    // A copy: the walk below adds rows, never children, but keep the list stable.
    const std::vector<std::string> list = children->second;
    for (const std::string& child : list) {
        if (strcasecmp(child.c_str(), name.c_str()) == 0 || IsLinked(child, rowId)) continue;
        WalkChildren(child, depth + 1, rowId, visited);
    }
}

// A server reached earlier as a child keeps its row and gets "null" as a further parent, for
// example "2,null". A new row gets server type 0 when the server is itself a replica and 1 when it
// is purely a master.
int Replication::AddRootRow(const std::string& name) {
    int index = FindRow(name);
    if (index >= 0) {
        Row& row = m_rows[index];
        if (row.levelId < 1) row.levelId = 0;
        row.parentId += ",null";
        return index;
    }
    const ServerData* data = FindData(name);
    return NewRow(name, 0, "null", 0, data && data->record.is_repl == 1 ? 0 : 1);
}

int Replication::AddChildRow(const std::string& name, int depth, int parentRow, std::vector<std::string>& visited) {
    const bool hasChildren = m_children.count(name) > 0;
    int index = FindRow(name);
    if (index >= 0) {
        Row& row = m_rows[index];
        if (depth >= row.levelId) row.levelId = depth;
        // Another path to the same server adds a parent instead of a second row: "1" becomes
        // "1,4".
        row.parentId += "," + std::to_string(parentRow);
        if (row.isLeaf == 0) row.isLeaf = hasChildren ? 0 : 1;
        // Having a parent makes the row a replica, even if it was first added as the top of a
        // tree.
        row.serverType = 0;
    } else {
        index = NewRow(name, depth, std::to_string(parentRow), hasChildren ? 0 : 1, 0);
    }
    if (m_rows[index].serverType == 0) visited.push_back(name);
    return index;
}

void Replication::AddOrphanRow(const std::string& name) {
    const int index = FindRow(name);
    if (index >= 0) {
        Row& row = m_rows[index];
        if (row.levelId < 1) row.levelId = 0;
        row.parentId += ",null";
        return;
    }
    NewRow(name, 0, "null", 1, 0);
}

// Row ids are the index plus 1, and SetLevels turns them back by subtracting 1. Rows must
// therefore not be removed or reordered once added.
int Replication::NewRow(const std::string& name, int level, const std::string& parentId, int isLeaf, int serverType) {
    Row row;
    row.server = name;
    row.levelId = level;
    row.parentId = parentId;
    row.isLeaf = isLeaf;
    row.serverType = serverType;
    const int index = static_cast<int>(m_rows.size());
    row.rowId = index + 1;
    m_rows.push_back(row);
    m_rowIndex[name] = index;
    return index;
}

// ---------------------------------------------------------------------------------------------
// Reply

void Replication::WriteReply() {
    m_bodyKind.SetAs("JSON");
    std::string out = "{\"records\": " + std::to_string(m_rows.size()) + ", \"rows\": [";
    bool first = true;
    for (const Row& row : m_rows) {
        const ServerData* data = FindData(row.server);
        if (!data) continue;
        if (!first) out += ",";
        first = false;
        out += "{\"server\":\"" + Json(row.server) + "\",";
        // An error hides the status members but not alignment_info, so the server keeps its place
        // in the tree.
        if (!data->error.empty()) {
            out += "\"connection\":{\"available\":\"no\", \"error\":\"" + Json(data->error) + "\"}";
        } else {
            // The m_data string is left open on purpose: each optional part closes the string
            // before it and leaves its own open, and the s_data part closes the last one. A new
            // member in between has to follow the same pattern.
            out += "\"connection\":{\"available\":\"yes\", \"error\":\"\"},\"m_data\":\"" + data->data;
            if (!data->otherData.empty()) out += "\", \"m_otherdata\":\"" + data->otherData;
            if (data->binlogOff) out += "\", \"binlog\":\"off";
            out += "\", \"s_data\":[{";
            // Each status row becomes an object of its own. Without rows, the reply holds one
            // empty object, [{}].
            for (size_t i = 0; i < data->rows.size(); ++i) {
                if (i) out += "},{";
                const std::string master = i < data->masterNames.size() ? data->masterNames[i] : std::string();
                out += "\"master_name\":\"" + Json(master) + "\"," + data->rows[i];
            }
            out += "}]";
        }
        out += ", \"alignment_info\":{\"row_id\":\"" + std::to_string(row.rowId) + "\", \"level_id\":\"" +
               std::to_string(row.levelId) + "\", \"parent_id\":\"" + row.parentId + "\",\t\t\"is_leaf\":\"" +
               std::to_string(row.isLeaf) + "\", \"server_type\":\"" + std::to_string(row.serverType) + "\"}}";
    }
    out += "]}";
    m_body.SetAs(out.c_str(), static_cast<int>(out.size()));
}
