// ConfigMgr: what the collectors, notifier rounds, sniffers and pages share about each server
// while it runs: resolved hosts, latest-value look-ups, the description fragment of the server
// list, the cache upkeep, the start-up housekeeping, event counts, event-processing and
// one-shot signals, and the real-time profiler recordings saved at stop.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "collect/cachedbmgr.h"
#include "collect/snapshotmgr.h"
#include "platform/qxtrace.h"
#include "registry/configlist.h"
#include "service/configmgr.h"
#include "src/qxlockguard.h"
#include "sniff/queryoverviewmgr.h"
#include "sniff/realtimeprofiler.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxdictionary.h"
#include "src/qxdirectory.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "configmgr";
// The registry entry of the recording the stop routine saves.
const char* const kRunningSessionName = kNewRealTimeSessionName;

using ReadGuard = qxReadGuard;
using WriteGuard = qxWriteGuard;

// Keys compared as the dictionaries of the system compare them: without regard to ASCII case.
struct NoCaseLess {
    // "DB1" and "db1" are one key; the map keeps the spelling that was inserted first.
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// A std::string must not be built from a null pointer, so null shares the entry of the empty key.
std::string Key(const char* text) { return text ? text : ""; }

// Appends "name":"value", with the value JSON-escaped.
void AddTextMember(qxString& out, const char* name, const char* value) {
    // Escapes a copy, so the caller's text stays as it is. The member ends in a comma, so the last
    // member of an object has to be written another way.
    qxString escaped;
    escaped.SetAs(value ? value : "");
    escaped.EscapeJSON();
    out.AddSprintf("\"%s\":\"%s\",", name, escaped.GetText());
}

// Numbers are written as quoted strings, for example "RTMode":"1", and readers must expect text.
void AddIntMember(qxString& out, const char* name, int value) { out.AddSprintf("\"%s\":\"%d\",", name, value); }

// One integer of the first row of sql on "<serverDirectory>/mysql.data"; 0 on any failure.
int ReadMysqlDataInt(const char* serverDirectory, const char* sql, const char* column) {
    // A stored 0 and a failed read look the same to the caller.
    if (!serverDirectory || !*serverDirectory || !ConfigMgr::EnsureDirectory(serverDirectory)) return 0;
    qxString path;
    path.Sprintf("%s/%s", serverDirectory, "mysql.data");
    qxSQLite db(g_MainLog, nullptr, nullptr);
    if (!db.Open(path.GetText(), 1, 300000)) return 0;
    sqlite3_stmt* stmt = nullptr;
    int value = 0;
    // The column is read only when the step produced a row; an empty result leaves value at 0.
    if (db.Prepare(&stmt, sql) && db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW)
        value = db.GetInt(&stmt, column);
    // Reached after a failed Prepare or Step as well, which is why stmt starts as null.
    db.Finalize(&stmt);
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The state the manager keeps beside the server list

struct ConfigMgr::ServerState {
    // Each reader-writer lock here guards the one container declared after it. The methods below
    // release one such lock before taking another.
    qxRWLock countsLock{"event counts"};
    std::map<std::string, EventCounts, NoCaseLess> counts;  // by directory id

    // Shared ownership keeps an event alive for the callers still waiting on it when the
    // server is removed.
    qxRWLock processingLock{"event processing"};
    // Keyed by name, unlike counts and descriptions, so signalling, waiting and removal find the
    // event only under the name it was added with.
    std::map<std::string, std::shared_ptr<qxEvent>, NoCaseLess> processing;  // by server name

    qxRWLock snifferReadyLock{"sniffer ready"};
    std::map<std::string, std::shared_ptr<qxEvent>, NoCaseLess> snifferReady;  // by sniffer key

    qxRWLock sessionsLock{"running sessions"};
    std::set<std::string, NoCaseLess> runningSessions;  // server names

    qxRWLock descriptionLock{"descriptions"};
    std::map<std::string, std::string, NoCaseLess> descriptions;  // by directory id

    // Mirrors collectedData, so that the state can be polled without waiting on the event.
    std::atomic<int> collectedDataFlag{0};
    qxEvent collectedData;
    std::atomic<int> queryOverviewReadyFlag{0};
    qxEvent queryOverviewReady;
    // One of three sources of the overall failure state; IsNotificationFailed combines it with
    // failedServers and noticeGivenUp.
    std::atomic<int> notificationFailed{0};
    // The servers (by directory id or name) whose last notification round failed, and whether a
    // notice was given up (not delivered within its retry time).
    std::mutex failedServersLock;
    std::set<std::string, NoCaseLess> failedServers;
    std::atomic<int> noticeGivenUp{0};
    std::atomic<int> cacheResetPending{0};
};

// ServerState is a complete type only in this file, so both its creation and its deletion have to
// be done here.
ConfigMgr::ServerState* ConfigMgr::NewServerState() { return new ServerState; }

void ConfigMgr::ServerStateDeleter::operator()(ServerState* state) const { delete state; }

// ---------------------------------------------------------------------------------------------
// Per-server runtime state

int ConfigMgr::IsRDS(const ConnectionDetails& record, qxMysql& mysql) {
    // Reads the server's installation directory and leaves the decision to SetRDSInfo, whose
    // result is returned. A failed query returns 0 without calling it; a missing row passes an
    // empty path on.
    if (!mysql.Query("SHOW GLOBAL VARIABLES LIKE 'basedir';")) {
        qxLogError(kSource, __LINE__, -1, record.name.GetText(), "IsRDS: Query execution on server '%s' failed",
                   record.name.GetText());
        return 0;
    }
    qxString basedir;
    if (mysql.StoreResult()) {
        int column = mysql.GetColumnIndex("Value");
        if (mysql.FetchRow()) {
            // SHOW VARIABLES returns the name and then the value, so index 1 is used when the
            // column is not found by name.
            const char* value = mysql.GetValue(column < 0 ? 1 : column);
            basedir.SetAs(value ? value : "");
        }
    }
    mysql.FreeResult();
    return SetRDSInfo(record, basedir.GetText());
}

int ConfigMgr::HasLatestMetric(const ConnectionDetails& record, const char* metric, int side, qxString* value,
                               qxString* diff) {
    // Held until the values are copied, because pair points into the shared list entry and not
    // into the caller's record.
    ReadGuard guard(m_listLock);
    const ConnectionDetails* entry = m_configList.PeekEntry(m_configList.FindIndexByName(record));
    if (!entry) return 0;
    // A nonzero side selects the system values, zero the MySQL values.
    const LatestValueMap* map = side ? entry->latestSystemValues : entry->latestMysqlValues;
    const StringPair* pair = map ? map->Find(metric) : nullptr;
    if (!pair) return 0;
    // Both outputs are optional, so a caller may pass null to ask only whether the metric exists.
    // On a return of 0 neither is touched.
    if (value) value->SetAs(pair->value.c_str(), static_cast<int>(pair->value.size()));
    if (diff) diff->SetAs(pair->diff.c_str(), static_cast<int>(pair->diff.size()));
    return 1;
}

int ConfigMgr::SetResolvedHost(const ConnectionDetails& record, const char* address) {
    WriteGuard guard(m_listLock);
    return m_configList.SetResolvedHost(record, address);
}

int ConfigMgr::SetResolvedTunnelHost(const ConnectionDetails& record, const char* address) {
    WriteGuard guard(m_listLock);
    return m_configList.SetResolvedTunnelHost(record, address);
}

// Writes the members without the enclosing braces, so the caller has to add them. Each member but
// the last brings its own trailing comma, so a new one belongs before "IsCloud".
void ConfigMgr::BuildConnectionDescription(const ConnectionDetails& record, qxString& out) {
    out.Clear();
    AddIntMember(out, "CaptureInterval", record.capture_interval);
    AddIntMember(out, "IsCapture", record.is_capture);
    AddTextMember(out, "Dir", record.directoryId.GetText());
    AddTextMember(out, "Name", record.name.GetText());
    AddTextMember(out, "Host", record.mysql.GetHost());
    out.Add(" ");
    AddTextMember(out, "UserName", record.mysql.GetUser());
    // The narrowing keeps the printed port between 0 and 65535; a stored -1 would appear as 65535.
    out.AddSprintf("\"%s\":\"%u\",", "Port", static_cast<unsigned>(static_cast<uint16_t>(record.mysql.GetPort())));
    AddTextMember(out, "ServerOs", record.server_os.GetText());
    AddIntMember(out, "IsSSH", record.is_sshneeded);
    AddIntMember(out, "IsMySQL516", record.ismysql_516);
    AddTextMember(out, "SlowQueryLogDestination", record.slowQueryLog.slowquery_destination.GetText());
    AddTextMember(out, "GeneralQueryLogDestination", record.generalQueryLog.generalquery_logdestination.GetText());
    AddIntMember(out, "SnifferStatus", record.sniffer.sniffer_status);
    AddIntMember(out, "IsSniffingProcesslist", record.sniffer.sniffer_is_processlist);
    AddIntMember(out, "SniffingInterval", record.sniffer.sniffer_interval);
    AddTextMember(out, "Tags", record.tags.GetText());
    AddIntMember(out, "IsMySQLVersionSupported", record.versionSupported);
    AddTextMember(out, "MySQLUnSupportedMsg", record.unsupportedMessage.GetText());
    AddIntMember(out, "RTMode", record.realtimemode);
    AddIntMember(out, "IsRDS", record.platformFlag);
    out.AddSprintf("\"%s\":\"%d\"", "IsCloud", record.is_rds);
}

void ConfigMgr::UpdateConnectionDescription(const ConnectionDetails& record) {
    // The text is built before the lock is taken, so readers of other descriptions wait only for
    // the map assignment.
    qxString text;
    BuildConnectionDescription(record, text);
    WriteGuard guard(m_serverState->descriptionLock);
    m_serverState->descriptions[Key(record.directoryId.GetText())] = text.GetText();
}

int ConfigMgr::GetConnectionDescription(const char* directoryId, qxString& out) {
    ReadGuard guard(m_serverState->descriptionLock);
    auto it = m_serverState->descriptions.find(Key(directoryId));
    // out keeps its former content when no description is stored, so callers must check the
    // result.
    if (it == m_serverState->descriptions.end()) return 0;
    out.SetAs(it->second.c_str(), static_cast<int>(it->second.size()));
    return 1;
}

int ConfigMgr::RemoveConnectionDescription(const char* directoryId) {
    WriteGuard guard(m_serverState->descriptionLock);
    // Erasing an unknown key does nothing, and the call still returns 1.
    m_serverState->descriptions.erase(Key(directoryId));
    return 1;
}

int ConfigMgr::GetNumberOfCollections(const char* serverDirectory) {
    // A result of 0 can mean no collections or a database that could not be read.
    return ReadMysqlDataInt(serverDirectory, SnapshotMgr::kCollectionCountSql, "number_of_collections");
}

int ConfigMgr::GetServerIsConnected(const char* serverDirectory) {
    return ReadMysqlDataInt(serverDirectory, SnapshotMgr::kLastRoundConnectedSql, "server_is_connected");
}

// ---------------------------------------------------------------------------------------------
// The cache databases

int ConfigMgr::ClearCache(int flagA, const ConnectionDetails* record, int flagB) {
    if (record) {
        {
            // The inner block destroys the cache object before cacheReady is set to 0 below.
            CacheDbMgr cache(*record);
            if (cache.IsOpen()) cache.ClearAll(flagA, 0);
        }
        // Reset even when the cache could not be opened. The pointer may be null, hence the test.
        if (record->cacheReady) record->cacheReady->store(0);
        return 1;
    }
    // No list lock is held across this loop, so the list may change between calls. Each round
    // works on its own copy, and an index that no longer resolves is skipped.
    int count = GetConnectionCount();
    for (int i = 0; i < count; ++i) {
        ConnectionDetails copy;
        if (!GetConnectionDetailsByIndex(i, copy)) continue;
        CacheDbMgr cache(copy);
        if (cache.IsOpen()) cache.ClearAll(flagA, flagB);
    }
    return 1;
}

// For "12:3+7++x:1" the list becomes (12,3) and (7,0): the empty item is skipped, and "x" converts
// to 0 and is dropped. The whole list is then applied to each server whose cache opens.
int ConfigMgr::PurgeResolvedMonitorsOfCounters(const char* counters) {
    // Parsed once: items "gid:cid" joined by "+"; empty items are skipped, an item without ":"
    // stands for its whole group. Only positive groups count, so no text can empty a cache.
    std::vector<std::pair<int, int>> ids;
    const std::string text = counters ? counters : "";
    size_t start = 0;
    // The comparison includes the text's size so that an empty last item is still handled; after
    // the last item start is size + 1 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('+', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        const size_t colon = item.find(':');
        // Without a colon the length is npos, so the whole item is taken as the group.
        const std::string group = item.substr(0, colon);
        const std::string counter = colon == std::string::npos ? std::string() : item.substr(colon + 1);
        if (group.empty()) continue;
        const int gid = atoi(group.c_str());
        // atoi returns 0 for text that is not a number. Group 0 with counter 0 is what
        // PurgeAllResolvedMonitors passes to delete everything, so such an item must not get
        // through.
        if (gid <= 0) continue;
        // A missing counter becomes 0, which stands for the whole group.
        ids.emplace_back(gid, atoi(counter.c_str()));
    }
    // Returns before any cache database is opened when nothing usable was given.
    if (ids.empty()) return 1;
    int count = GetConnectionCount();
    for (int i = 0; i < count; ++i) {
        ConnectionDetails copy;
        if (!GetConnectionDetailsByIndex(i, copy)) continue;
        CacheDbMgr cache(copy);
        if (!cache.IsOpen()) continue;
        for (const auto& id : ids) cache.DeleteResolvedMonitor(id.first, id.second);
    }
    return 1;
}

int ConfigMgr::PurgeAllResolvedMonitors() {
    int count = GetConnectionCount();
    for (int i = 0; i < count; ++i) {
        ConnectionDetails copy;
        if (!GetConnectionDetailsByIndex(i, copy)) continue;
        CacheDbMgr cache(copy);
        // Group 0 and counter 0 together select all resolved monitors of the cache.
        if (cache.IsOpen()) cache.DeleteResolvedMonitor(0, 0);
    }
    return 1;
}

int ConfigMgr::SetCacheResetPending(int pending) {
    // Any nonzero value is stored as 1, so IsCacheResetPending returns only 0 or 1.
    m_serverState->cacheResetPending.store(pending ? 1 : 0);
    return 1;
}

int ConfigMgr::IsCacheResetPending() { return m_serverState->cacheResetPending.load(); }

// ---------------------------------------------------------------------------------------------
// Start-up housekeeping

int ConfigMgr::RemoveOldEventsFile() {
    qxTrace("ConfigMgr::RemoveOldEventsFile");
    qxString path;
    {
        ReadGuard guard(m_listLock);
        // Until the old events are migrated the file is still needed, so it is left alone and the
        // call counts as a success.
        if (!m_configList.IsOldEventsMigrated()) return 1;
        // Only the path needs the list lock; the files are deleted after it is released.
        m_configList.GetConfigFilePath("events.data", path);
    }
    // A file that is already gone is a success, so this can run again at each start.
    if (unlink(path.GetText()) != 0 && errno != ENOENT) {
        int err = errno;
        qxLogError(kSource, __LINE__, err, nullptr, "Unable to remove file: %s", path.GetText());
        return 0;
    }
    // The files SQLite may keep beside a database. They go only after the database itself is
    // removed, because a journal left beside a surviving database can still be needed for
    // recovery. Usually they do not exist, so the results are ignored.
    static const char* const kCompanions[] = {"-journal", "-wal", "-shm"};
    for (const char* suffix : kCompanions) {
        qxString companion;
        companion.Sprintf("%s%s", path.GetText(), suffix);
        (void)unlink(companion.GetText());
    }
    return 1;
}

int ConfigMgr::RemoveQueryOverview(const ConnectionDetails& record) {
    QueryOverviewMgr::GetInstance()->RemoveServer(&record);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Event counts and event processing

void ConfigMgr::StoreEventCounts(const char* key, int critical, int warning, const int* connected) {
    // The old entry is read and replaced under one write lock, so no other update can slip in
    // between and be lost.
    WriteGuard guard(m_serverState->countsLock);
    auto it = m_serverState->counts.find(Key(key));
    EventCounts counts;
    counts.critical = critical;
    counts.warning = warning;
    // A null connected keeps the stored state: with connected 1 stored, a call with 2 critical and
    // 5 warning leaves 2, 5 and 1. A key without an entry starts at 0.
    counts.connected = connected ? *connected : (it == m_serverState->counts.end() ? 0 : it->second.connected);
    m_serverState->counts[Key(key)] = counts;
}

void ConfigMgr::GetEventCounts(const char* key, EventCounts& out) {
    ReadGuard guard(m_serverState->countsLock);
    auto it = m_serverState->counts.find(Key(key));
    // An unknown server gives a default EventCounts rather than an error.
    out = it == m_serverState->counts.end() ? EventCounts() : it->second;
}

void ConfigMgr::RemoveEventCounts(const char* key) {
    WriteGuard guard(m_serverState->countsLock);
    m_serverState->counts.erase(Key(key));
}

// Recounts the events and keeps the stored connected state, whereas UpdateEventCounts sets that
// state as well. The counting runs before the lock on the counts is taken.
int ConfigMgr::RefreshEventCounts(const char* directoryId) {
    ConnectionDetails copy;
    if (!GetConnectionDetailsByDir(directoryId, copy)) return 0;
    int critical = 0;
    int warning = 0;
    // A count that cannot be read counts 0 and 0.
    if (!UpdateEventTable(copy, critical, warning)) critical = warning = 0;
    StoreEventCounts(copy.directoryId.GetText(), critical, warning);
    return 1;
}

int ConfigMgr::UpdateEventCounts(const ConnectionDetails& record, int connected) {
    int critical = 0;
    int warning = 0;
    if (!UpdateEventTable(record, critical, warning)) critical = warning = 0;
    StoreEventCounts(record.directoryId.GetText(), critical, warning, &connected);
    return 1;
}

// The order matters: the event is added first, because WaitForEventProcessing returns at once when
// there is none, and it is signalled last, so a waiter that wakes finds the counts already stored.
void ConfigMgr::InitServerEventState(ConnectionDetails& record, int isNew) {
    AddEventProcessingEvent(record);
    int critical = 0;
    int warning = 0;
    int connected = 0;
    // A new server skips the database reads and starts with 0 events and not connected.
    if (!isNew) {
        if (!UpdateEventTable(record, critical, warning)) critical = warning = 0;
        UpdateServerConnectedState(record, connected);
    }
    if (record.connectedState) record.connectedState->store(connected);
    StoreEventCounts(record.directoryId.GetText(), critical, warning, &connected);
    // A newly added server's event stays reset until its collection starts.
    if (!isNew) SignalEventProcessing(record);
}

// Looks under the read lock first, so the usual case of an existing event needs no write lock.
// Between the two locks another thread may add the same name; emplace then leaves that event in
// place, so threads already waiting on it still get its signal.
int ConfigMgr::AddEventProcessingEvent(const ConnectionDetails& record) {
    const std::string name = Key(record.name.GetText());
    {
        ReadGuard guard(m_serverState->processingLock);
        if (m_serverState->processing.count(name)) return 1;
    }
    auto event = std::make_shared<qxEvent>();
    WriteGuard guard(m_serverState->processingLock);
    m_serverState->processing.emplace(name, event);  // keeps one made meanwhile
    return 1;
}

int ConfigMgr::SignalEventProcessing(const ConnectionDetails& record) {
    // The lock is held during Signal, so the entry cannot be erased while it is in use. Without an
    // entry nothing is signalled, and the result is still 1.
    ReadGuard guard(m_serverState->processingLock);
    auto it = m_serverState->processing.find(Key(record.name.GetText()));
    if (it != m_serverState->processing.end()) it->second->Signal();
    return 1;
}

// Returns 1 when the event was signalled or the server has none, and 0 when the time ran out.
int ConfigMgr::WaitForEventProcessing(const ConnectionDetails& record, uint32_t timeoutMs) {
    std::shared_ptr<qxEvent> event;
    {
        ReadGuard guard(m_serverState->processingLock);
        auto it = m_serverState->processing.find(Key(record.name.GetText()));
        if (it == m_serverState->processing.end()) return 1;
        // The copied pointer keeps the event alive after the lock is released, even if
        // RemoveEventProcessing erases the entry during the wait.
        event = it->second;
    }
    // No lock is held while waiting; after the bound the caller reads the stored counts.
    return event->Wait(timeoutMs) ? 1 : 0;
}

// Takes the event out of the map first and signals it after releasing the lock, so no new waiter
// can find it and the present ones are let go.
int ConfigMgr::RemoveEventProcessing(const ConnectionDetails& record) {
    std::shared_ptr<qxEvent> event;
    {
        WriteGuard guard(m_serverState->processingLock);
        auto it = m_serverState->processing.find(Key(record.name.GetText()));
        if (it == m_serverState->processing.end()) return 1;
        event = it->second;
        m_serverState->processing.erase(it);
    }
    // Waiters still holding it return now instead of at their bound.
    event->Signal();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Signals and counters

int ConfigMgr::SignalCollectedData() {
    // Only the first call after a reset signals the event; later ones return at once.
    if (m_serverState->collectedDataFlag.load() == 0) {
        m_serverState->collectedData.Signal();
        m_serverState->collectedDataFlag.store(1);
    }
    return 1;
}

void ConfigMgr::ResetCollectedDataSignal() {
    // The event is reset before the flag. In the other order a SignalCollectedData in between
    // would set the flag to 1 and then lose its event to Reset, and later calls would see the flag
    // and not signal again.
    m_serverState->collectedData.Reset();
    m_serverState->collectedDataFlag.store(0);
}

int ConfigMgr::IsCollectedDataSignalled() { return m_serverState->collectedDataFlag.load(); }

void ConfigMgr::ResetQueryOverviewReady() {
    // Event first and flag second, as in ResetCollectedDataSignal.
    m_serverState->queryOverviewReady.Reset();
    m_serverState->queryOverviewReadyFlag.store(0);
}

int ConfigMgr::GetQueryOverviewServerCount() {
    ReadGuard guard(m_listLock);
    int count = 0;
    for (int i = 0; i < m_configList.GetCount(); ++i) {
        const ConnectionDetails* entry = m_configList.PeekEntry(i);
        // Counts a server only when both its capture and its sniffer are switched on.
        if (entry && entry->is_capture && entry->sniffer.sniffer_status) ++count;
    }
    return count;
}

// Works like AddEventProcessingEvent: a cheap look-up first, then an emplace that does not replace
// an event added meanwhile.
int ConfigMgr::AddSnifferReadyEvent(const char* key) {
    {
        ReadGuard guard(m_serverState->snifferReadyLock);
        if (m_serverState->snifferReady.count(Key(key))) return 1;
    }
    auto event = std::make_shared<qxEvent>();
    WriteGuard guard(m_serverState->snifferReadyLock);
    m_serverState->snifferReady.emplace(Key(key), event);
    return 1;
}

int ConfigMgr::SignalSnifferReady(const char* key) {
    ReadGuard guard(m_serverState->snifferReadyLock);
    auto it = m_serverState->snifferReady.find(Key(key));
    // A signal for a key without an event is not remembered, so AddSnifferReadyEvent has to come
    // first.
    if (it != m_serverState->snifferReady.end()) it->second->Signal();
    return 1;
}

// Sets the state that belongs to no single server. A value of 0 also clears the failures of all
// servers and the given-up notice, so the overall state becomes 0.
void ConfigMgr::SetNotificationFailed(int failed) {
    failed = failed ? 1 : 0;
    // The overall state is taken before and after, so the change time moves only on a real change:
    // repeating a failure leaves it alone.
    int before = IsNotificationFailed();
    m_serverState->notificationFailed.store(failed);
    if (!failed) {
        // All notification off: nothing fails any more.
        {
            std::lock_guard<std::mutex> guard(m_serverState->failedServersLock);
            m_serverState->failedServers.clear();
        }
        m_serverState->noticeGivenUp.store(0);
    }
    if (IsNotificationFailed() != before) SetLastNotificationChangeTime(static_cast<int64_t>(time(nullptr)));
}

// Records the result of one server. The time is noted only when the overall state flips: if a
// fails, b fails, a recovers and b recovers, with no other failure set, only the first and the
// last step change it.
void ConfigMgr::SetNotificationFailed(int failed, const std::string& server) {
    const int before = IsNotificationFailed();
    {
        // The block ends before IsNotificationFailed is called, since that takes the same mutex
        // and a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> guard(m_serverState->failedServersLock);
        if (failed)
            m_serverState->failedServers.insert(server);
        else
            m_serverState->failedServers.erase(server);
    }
    if (IsNotificationFailed() != before) SetLastNotificationChangeTime(static_cast<int64_t>(time(nullptr)));
}

// Once set, this stays until SetNotificationFailed(0) is called without a server; the recovery of
// a single server does not clear it.
void ConfigMgr::NoteNoticeGivenUp() {
    const int before = IsNotificationFailed();
    m_serverState->noticeGivenUp.store(1);
    if (IsNotificationFailed() != before) SetLastNotificationChangeTime(static_cast<int64_t>(time(nullptr)));
}

int ConfigMgr::IsNoticeGivenUp() { return m_serverState->noticeGivenUp.load(); }

int ConfigMgr::IsNotificationFailed() {
    // The two atomics are checked first, so the mutex is needed only when both are 0.
    if (m_serverState->notificationFailed.load() || m_serverState->noticeGivenUp.load()) return 1;
    std::lock_guard<std::mutex> guard(m_serverState->failedServersLock);
    return m_serverState->failedServers.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Real-time profiler recordings

int ConfigMgr::AddRealtimeSession(const char* serverName) {
    {
        // The read lock serves the usual case of a name that is already present. Two threads may
        // both get past it, which does no harm because the set ignores a second insert.
        ReadGuard guard(m_serverState->sessionsLock);
        if (m_serverState->runningSessions.count(Key(serverName))) return 1;
    }
    WriteGuard guard(m_serverState->sessionsLock);
    m_serverState->runningSessions.insert(Key(serverName));
    return 1;
}

int ConfigMgr::RemoveRealtimeSession(const char* serverName) {
    WriteGuard guard(m_serverState->sessionsLock);
    m_serverState->runningSessions.erase(Key(serverName));
    return 1;
}

int ConfigMgr::IsRealtimeSessionRunning(const char* serverName) {
    ReadGuard guard(m_serverState->sessionsLock);
    return m_serverState->runningSessions.count(Key(serverName)) ? 1 : 0;
}

// Copies the names first, because a successful save calls RemoveRealtimeSession, which takes the
// write lock and erases from this very set. Servers no longer in the list are skipped, and a
// failed save does not keep the others from being tried.
void ConfigMgr::SaveRunningRTSessions() {
    std::vector<std::string> names;
    {
        ReadGuard guard(m_serverState->sessionsLock);
        names.assign(m_serverState->runningSessions.begin(), m_serverState->runningSessions.end());
    }
    for (const std::string& name : names) {
        ConnectionDetails record;
        if (GetConnectionDetails(name.c_str(), record)) SaveRunningRTSession(record);
    }
}

// Only builds the path; SaveRunningRTSession creates the directory when it is needed.
int ConfigMgr::SessionDirectory(const ConnectionDetails& record, qxString& out) {
    qxString dataPath;
    GetDataPath(dataPath);
    out.Sprintf("%s/%s/%s", dataPath.GetText(), record.directoryId.GetText(), "realtimedata");
    return 1;
}

// Stops the recording, waits until nobody uses it, and moves its temporary file into the server's
// directory under a unique name. Returns 1 only after the move. After a return of 0 for a running
// recording, the session is still registered and its data is still in the temporary file.
int ConfigMgr::SaveRunningRTSession(const ConnectionDetails& record, uint32_t waitMs) {
    RealTimeSessionRegistry* sessions = record.rtSessions;
    const char* server = record.name.GetText();
    // The reference keeps the recording's record (and its events) alive through the save.
    RealTimeSessionRef running = sessions ? sessions->FindSession(kRunningSessionName) : nullptr;
    if (!running) return 0;

    // Stop the recording (the watcher keeps what it recorded), then tell readers it is saved.
    sessions->SetSessionEvent(kRunningSessionName, StopRecording, 1);
    sessions->SetSessionEvent(kRunningSessionName, SavedElsewhere, 1);
    sessions->SetSessionEvent(kRunningSessionName, EndSession, 1);
    qxString tempPath;
    // Fetched before the waits, because both their error message and the final rename need it.
    sessions->GetSessionFilePath(kRunningSessionName, tempPath);
    sessions->SetSessionEvent(kRunningSessionName, FileBusy, 1);

    // The recording thread has ended and no chart or data request reads the session. Each wait
    // is bounded, so a hung reader cannot hold the stop up; the temporary file then stays.
    static const int kWaitedEvents[] = {RecorderExited, ChartReaderIdle, DataReaderIdle};
    // The bound applies to each wait separately, so with waitMs at 5000 the three together can
    // take up to 15000 milliseconds.
    for (int kind : kWaitedEvents) {
        if (!sessions->WaitSessionEvent(kRunningSessionName, kind, static_cast<int>(waitMs))) {
            qxLogError(kSource, __LINE__, -1, server,
                       "SaveRunningRTSession: the session is still in use; its data stays in %s", tempPath.GetText());
            return 0;
        }
    }
    // Comes after the waits, when no request reads the session any more, and before the file is
    // renamed.
    RealTimeProfiler::DetachSessionDb(server, kRunningSessionName, 0);

    qxString name;
    sessions->GetSessionDateLabel(kRunningSessionName, name);
    // rename silently replaces an existing target, so a name already used by a saved recording
    // would destroy that recording.
    MakeUniqueSessionName(record, name);

    qxRWLock* entryLock = record.entryLock;
    // Held from here through the rename; each way out below has to release it. The lock pointer
    // may be null, in which case no lock is taken.
    if (entryLock) entryLock->ReadLock();
    qxString dir;
    SessionDirectory(record, dir);
    // The directory usually exists from an earlier save, so EEXIST is accepted. mkdir creates only
    // this last level, so the server's own directory must already be there.
    if (mkdir(dir.GetText(), 0750) != 0 && errno != EEXIST) {
        int err = errno;
        qxLogError(kSource, __LINE__, err, server, "SaveRunningRTSession: could not create directory: %s",
                   dir.GetText());
        if (entryLock) entryLock->Unlock();
        return 0;
    }
    qxString target;
    // ListSavedSessionNames recognises recordings by this "rt_" prefix and "data" extension, so
    // the two methods must change together.
    target.Sprintf("%s/rt_%s.data", dir.GetText(), name.GetText());
    // rename works only within one file system. If the temporary file lies on another, the call
    // fails and the file stays where it is.
    int moved = rename(tempPath.GetText(), target.GetText()) == 0;
    // Saved before Unlock, which may change errno; the value matters only when the move failed.
    int err = errno;
    if (entryLock) entryLock->Unlock();
    if (!moved) {
        qxLogError(kSource, __LINE__, -1, server, "Failed to save this session: %d", err);
        return 0;
    }
    // The registry entry and the running mark go only after the file has been moved, so a failed
    // save leaves both in place.
    sessions->RemoveSession(kRunningSessionName);
    RemoveRealtimeSession(server);
    return 1;
}

// Builds a comma-separated list of names without prefix and extension: rt_night.data gives
// "night". A directory that cannot be read gives an empty list, the same as one without
// recordings.
void ConfigMgr::ListSavedSessionNames(const ConnectionDetails& record, qxString& out) {
    out.Clear();
    qxString dir;
    SessionDirectory(record, dir);
    if (!EnsureDirectory(dir.GetText())) return;
    qxDirectory listing;
    if (!listing.Open(dir)) {
        qxLogError(kSource, __LINE__, -1, record.name.GetText(), "Unable to read directory %s", dir.GetText());
        return;
    }
    // Leaves out the entries "." and "..".
    listing.SetFlags(PR_SKIP_BOTH);
    qxString entry;
    while (listing.ReadNext(entry)) {
        const char* text = entry.GetText();
        if (strncmp(text, "rt_", 3) != 0) continue;
        // The first dot must begin the extension, so rt_night.data-journal and rt_a.b.data are
        // both passed over. The prefix is compared with regard to case, the extension without.
        const char* dot = strchr(text + 3, '.');
        if (!dot || strcasecmp(dot + 1, "data") != 0) continue;
        if (out.GetLength()) out.Add(",");
        out.Add(text + 3, static_cast<int>(dot - (text + 3)));
    }
}

// Appends the first free number: with "x" and "x_1" saved, "x" becomes "x_2". An unused name is
// kept as it is.
void ConfigMgr::MakeUniqueSessionName(const ConnectionDetails& record, qxString& name) {
    qxString list;
    ListSavedSessionNames(record, list);
    if (!list.GetLength()) return;
    // Names that differ only in case count as taken, so "Night" is not saved beside "night".
    std::set<std::string, NoCaseLess> saved;
    const std::string text = list.GetText();
    size_t start = 0;
    for (;;) {
        size_t end = text.find(',', start);
        // For "a,b" the first round takes "a" and moves start to 2; the second finds no comma,
        // takes the rest, "b", and ends the loop.
        saved.insert(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const std::string base = name.GetText();
    std::string candidate = base;
    // Each candidate is built from base and not from the previous one, so the numbers do not pile
    // up as in x_1_2. The loop ends because the set of saved names is finite.
    for (int n = 1; saved.count(candidate); ++n) candidate = base + "_" + std::to_string(n);
    name.SetAs(candidate.c_str());
}

// ---------------------------------------------------------------------------------------------
// What the collectors stored

int ConfigMgr::GetMySQLPidFile(const char* serverName, qxString& out) {
    // The lock stays held through the copy, since path points at the dictionary's own entry.
    ReadGuard guard(m_listLock);
    // The cast is correct only as long as m_pidFiles holds qxString objects. A null name is looked
    // up as the empty one.
    const qxString* path = static_cast<const qxString*>(m_pidFiles.Find(serverName ? serverName : ""));
    if (!path) return 0;
    out.SetAs(*path);
    return 1;
}

// Works like GetMySQLPidFile, but the types have a lock of their own, so this does not wait for
// changes to the server list. out is left alone when no type is stored.
int ConfigMgr::GetServerType(const char* serverName, qxString& out) {
    ReadGuard guard(m_serverTypeLock);
    const qxString* type = static_cast<const qxString*>(m_serverTypes.Find(serverName ? serverName : ""));
    if (!type) return 0;
    out.SetAs(*type);
    return 1;
}
