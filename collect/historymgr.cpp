// HistoryMgr: the collection service's threads and maps, the bounded stop, the daily
// sniffer-cache service and the removal of a server's data files.
#include "collect/historymgr.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "alerts/eventdbmgr.h"
#include "alerts/eventmgr.h"
#include "collect/populatemysql.h"
#include "collect/populatesystem.h"
#include "platform/qxtrace.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/performanceschemasniffer.h"
#include "sniff/populatefromsniffeddata.h"
#include "sniff/processlistsniffer.h"
#include "sniff/proxysniffer.h"
#include "sniff/sniffer.h"
#include "src/qxlogger.h"
#include "src/qxstring.h"
#include "src/qxthread.h"
#include "src/qxutil.h"

HistoryMgr* g_HistoryMgr = nullptr;

// What a map record and its thread share: the events, the hook that cuts the thread's blocking
// calls, and whether the thread still runs.
struct HistoryThreadShared {
    qxEvent stop;
    qxEvent done;
    std::atomic<int> running{1};

    // The thread installs its collector's cut while the collector exists.
    void SetCut(std::function<void()> cut) {
        std::lock_guard<std::mutex> guard(cutLock);
        this->cut = std::move(cut);
    }
    // Stopper side, after stop was signalled.
    void Cut() {
        std::lock_guard<std::mutex> guard(cutLock);
        cut_requested = 1;
        if (this->cut) this->cut();
    }
    int CutRequested() {
        std::lock_guard<std::mutex> guard(cutLock);
        return cut_requested;
    }

private:
    std::mutex cutLock;
    std::function<void()> cut;
    int cut_requested = 0;
};

// What a server's MySQL and host collection threads share, so that the MySQL thread's notifier
// round judges the host figures of its own round: the host thread publishes when each of its
// rounds began once that round's figures are stored (and whether it reached the host), and the
// MySQL thread when its next round begins, so that the host thread starts its rounds with it.
struct HostRoundLink {
    qxEvent stored;  // signalled after each host round and when a host thread ends
    std::mutex lock;
    int hostThreads = 0;  // host threads of the server that have not ended
    uint32_t hostIntervalMs = 0;
    int64_t sampleStartMs = 0;    // when the newest stored host round began (0: none yet)
    int64_t previousStartMs = 0;  // when the host round before it began
    int sampleFoundDown = 0;      // the newest stored host round could not reach the host
    uint32_t mysqlIntervalMs = 0;
    int64_t mysqlNextStartMs = 0;  // when the MySQL thread's next round begins (0: not known)
};

namespace {

const char kSource[] = "historymgr";
const uint32_t kSnifferCacheIntervalMs = 86400000;  // one cache cycle a day
const int kMaxRetriedIndexes = 512;
std::atomic<uint32_t> g_quickRepeatMs{1000};
// How long a stopped thread has to end by itself before its blocking calls are cut. A thread
// that waits between rounds ends at once and closes its MySQL connections with a normal client
// quit; only one blocked in a remote call (a frozen server, a connect in its handshake) is cut,
// since cutting a live connection counts as an aborted client on the monitored server.
constexpr auto kCutGrace = std::chrono::milliseconds(1000);
std::atomic<int> g_liveThreads{0};
std::atomic<int> g_snifferCacheCycles{0};

// A server's data files, in the order they are removed.
const char* const kServerDataFiles[] = {
    "mysql.data", "system.data", "connection.data", "sniffer.data",
    "udo.data",   "cache.data",  "events.data",     "snifferCache.data",
    "record_id",  // the record's identity (alerts/notifycontent.h)
};
const char* const kCompanionSuffixes[] = {"-journal", "-shm", "-wal"};

// The thread's own record: a private copy of the server's settings and the shared part.
struct ThreadArgs {
    ConnectionDetails server;
    std::shared_ptr<HistoryThreadShared> shared;
    std::shared_ptr<HostRoundLink> hostLink;  // MySQL and host threads
    int kind = 0;
};

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Host thread: its round that began at startMs is over (stored, or found the host down).
void PublishHostSample(HostRoundLink& link, int64_t startMs, int foundDown) {
    {
        std::lock_guard<std::mutex> guard(link.lock);
        link.previousStartMs = link.sampleStartMs;
        link.sampleStartMs = startMs;
        link.sampleFoundDown = foundDown;
    }
    link.stored.Signal();
}

// Host thread, after its interval: how much longer to wait so that its next round begins with
// the MySQL thread's (0 when that is not later, or later by half an interval or more).
uint32_t HostWaitForMySQLRound(HostRoundLink& link, uint32_t intervalMs) {
    std::lock_guard<std::mutex> guard(link.lock);
    if (link.mysqlIntervalMs != intervalMs || !link.mysqlNextStartMs) return 0;
    const int64_t later = link.mysqlNextStartMs - SteadyMs();
    return later > 0 && later < intervalMs / 2 ? static_cast<uint32_t>(later) : 0;
}

// MySQL thread, before its round's notifier round: waits, at most until half an interval after
// its round began, for the host figures of that round. 1: judge the System counters; 0: leave
// them out this round (the host sample's deltas span a quick-repeat window); -1: stopped. A
// server without a host thread of the same interval, a host that the newest host round found
// down (no wait at all: its next round takes its connect time-outs again), or a host round that
// is later than the wait, is judged on the host figures stored.
int WaitForHostSample(HostRoundLink& link, int64_t roundStartMs, uint32_t intervalMs, qxEvent* stop) {
    const int64_t deadline = roundStartMs + intervalMs / 2;
    const int fd = link.stored.GetPollFd();
    for (;;) {
        link.stored.Reset();
        int verdict, quickWindow;
        {
            std::lock_guard<std::mutex> guard(link.lock);
            if (!link.hostThreads || link.hostIntervalMs != intervalMs) return 1;
            verdict = HistoryMgr::HostSampleOfRound(roundStartMs, link.sampleStartMs, link.previousStartMs, intervalMs,
                                                    link.sampleFoundDown);
            quickWindow = HistoryMgr::HostSampleOfRound(link.sampleStartMs, link.sampleStartMs, link.previousStartMs,
                                                        intervalMs) == HistoryMgr::kHostWarmUp;
        }
        if (verdict != HistoryMgr::kHostWait) return verdict == HistoryMgr::kHostWarmUp ? 0 : 1;
        const int64_t left = deadline - SteadyMs();
        if (left <= 0) return quickWindow ? 0 : 1;
        // Without the event's descriptor the condition is looked at four times a second.
        const int wait = static_cast<int>(fd < 0 ? std::min<int64_t>(left, 250) : left);
        if (qxWaitSocketOrStop(fd, POLLIN, wait, stop) == -1) return -1;
    }
}

std::string HostLinkKey(const char* name) {
    std::string key = name ? name : "";
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return key;
}

// Counts a live thread for its whole run.
struct LiveThread {
    LiveThread() { g_liveThreads.fetch_add(1); }
    ~LiveThread() { g_liveThreads.fetch_sub(1); }
};

void SignalCacheGates(const ConnectionDetails& server) {
    for (qxEvent* gate : server.cacheGates)
        if (gate) gate->Signal();
}

void ResetCacheGates(const ConnectionDetails& server) {
    for (qxEvent* gate : server.cacheGates)
        if (gate) gate->Reset();
}

// The collection thread's SQLite busy waits end as soon as its stop event is set.
thread_local qxEvent* t_stopEvent = nullptr;

}  // namespace

// Busy handler of a collection thread's files: waits in 100 ms steps, for at most the files'
// busy time-out (300000 ms), and gives up at once when the thread is being stopped.
int HistoryBusyHandler(void*, int count) {
    if (count >= 3000) return 0;
    qxEvent* stop = t_stopEvent;
    if (stop) return stop->Wait(100) ? 0 : 1;
    usleep(100000);
    return 1;
}

namespace {

// Marks the thread's end for the stoppers and the waiters, whichever way it ends.
struct ThreadEnd {
    explicit ThreadEnd(ThreadArgs* a) : args(a) {}
    ~ThreadEnd() {
        if (args->kind == HistoryMgr::kSystem && args->hostLink) {
            {
                std::lock_guard<std::mutex> guard(args->hostLink->lock);
                --args->hostLink->hostThreads;
            }
            // A MySQL thread waiting for this thread's figures goes on.
            args->hostLink->stored.Signal();
        }
        if (args->kind == HistoryMgr::kMySQL || args->kind == HistoryMgr::kSystem) {
            SignalCacheGates(args->server);
            if (g_ConfigMgr) g_ConfigMgr->SignalEventProcessing(args->server);
            args->shared->done.Signal();
        }
        args->shared->SetCut(nullptr);
        t_stopEvent = nullptr;
        std::shared_ptr<HistoryThreadShared> shared = args->shared;
        delete args;
        shared->running.store(0);
    }
    ThreadArgs* args;
};

// Removes the thread's cut hook before its collector or sniffer goes, whichever way the
// thread ends.
template <class Part>
struct PartEnd {
    std::shared_ptr<HistoryThreadShared> shared;
    std::unique_ptr<Part>& part;
    ~PartEnd() {
        shared->SetCut(nullptr);
        part.reset();
    }
};

void HistoryThreadProcSystemOrMySQL(void* arg) {
    LiveThread live;
    ThreadArgs* args = static_cast<ThreadArgs*>(arg);
    ThreadEnd end(args);
    ConnectionDetails& server = args->server;
    qxEvent* stop = &args->shared->stop;
    t_stopEvent = stop;
    const int kind = args->kind;
    qxThread::SetCurrentName(kind == HistoryMgr::kSystem ? "qv-system" : "qv-mysql");
    // A failure met every round is logged once an hour with its count; a round that goes well
    // forgets the failures it did not meet, so they are written at once when they come back.
    qxLogger::FoldScope foldRepeats(kind == HistoryMgr::kSystem ? "system" : "mysql");
    const char* name = server.name.GetText();
    server.capture_interval = HistoryMgr::CollectionInterval(server.capture_interval, server.server_os.GetText(), kind);
    const uint32_t intervalMs = static_cast<uint32_t>(server.capture_interval) * 1000u;

    std::unique_ptr<SnapshotMgr> collector;
    PopulateSystem* hostCollector = nullptr;
    if (kind == HistoryMgr::kSystem) {
        auto* system = new PopulateSystem(server);
        hostCollector = system;
        collector.reset(system);
        args->shared->SetCut([system] { system->CutBlockingCalls(); });
    } else {
        auto* mysql = new PopulateMySQL(server);
        collector.reset(mysql);
        args->shared->SetCut([mysql] { mysql->CutBlockingCalls(); });
    }
    // A stop that came before the hook was installed still cuts.
    if (args->shared->CutRequested()) args->shared->Cut();
    collector->CreateConfigTables(stop);
    PartEnd<SnapshotMgr> collectorEnd{args->shared, collector};

    if (!server.is_capture) return;
    if (stop->Wait(0)) return;

    qxString host(server.mysql.GetHost()), error;
    if (ResolveHostToIPv4(host, error) && g_ConfigMgr) g_ConfigMgr->SetResolvedHost(server, host.GetText());
    if (server.mysql.GetConnectionType() == qxMysqlParams::Tunnel) {
        const char* tunnelHost = server.mysql.GetSshSettings()->GetHost();
        if (tunnelHost && *tunnelHost) {
            qxString tunnel(tunnelHost);
            if (ResolveHostToIPv4(tunnel, error) && g_ConfigMgr)
                g_ConfigMgr->SetResolvedTunnelHost(server, tunnel.GetText());
        }
    }
    // The MySQL collector read its file's figures while it had it open; the host collector's
    // thread reads them from mysql.data.
    int collections = 0, wasConnected = 0;
    if (kind == HistoryMgr::kMySQL) {
        collections = collector->GetStoredCollections();
        wasConnected = collector->GetLastRoundConnected();
    } else if (g_ConfigMgr) {
        collections = g_ConfigMgr->GetNumberOfCollections(server.directoryPath.GetText());
        wasConnected = g_ConfigMgr->GetServerIsConnected(server.directoryPath.GetText());
    }
    int eventCollections = collections;
    int eventCycles = 0;
    if (stop->Wait(0)) return;
    SignalCacheGates(server);

    int successes = 0;
    int roundsStarted = 0;
    HostRoundLink* link = args->hostLink.get();
    for (;;) {
        const uint64_t repeatMark = g_MainLog ? g_MainLog->RepeatMark() : 0;
        const int64_t roundStartMs = SteadyMs();
        const int populated = collector->Populate();
        if (kind == HistoryMgr::kSystem && link)
            PublishHostSample(*link, roundStartMs, populated && hostCollector->RoundReachedHost() ? 0 : 1);
        if (populated) {
            if (g_MainLog) g_MainLog->ForgetRepeats(name, repeatMark);
            ++successes;
            ++collections;
            ++eventCollections;
        } else {
            if (successes == 1) successes = 0;
            if (stop->Wait(0)) return;
            qxLogError(kSource, __LINE__, -1, name, "HistoryThreadProcSystemOrMySQL: Unable to start data collection");
            if (g_ConfigMgr) wasConnected = g_ConfigMgr->GetServerIsConnected(server.directoryPath.GetText());
        }
        if (stop->Wait(0)) return;
        if (successes == 1 && (collections == 1 || wasConnected == 0)) {
            if (stop->Wait(g_quickRepeatMs.load())) return;
            continue;
        }
        args->shared->done.Signal();
        if (successes >= 2 && !collector->PurgeIfDue(server, &collections, kind))
            qxLogError(kSource, __LINE__, -1, name, "CleanDatabase");
        if (stop->Wait(0)) return;
        if (kind == HistoryMgr::kMySQL) {
            // The thread's first round after add, edit or start: the host's figures may not be
            // read yet, so the System counters wait a round. Every later round judges them once
            // the host figures of this round are stored, never those of the round before.
            int systemWarmUp = roundsStarted++ == 0 ? 1 : 0;
            if (!systemWarmUp && link) {
                const int host = WaitForHostSample(*link, roundStartMs, intervalMs, stop);
                if (host < 0) return;
                systemWarmUp = host ? 0 : 1;
            }
            if (server.eventMgr) server.eventMgr->Start(systemWarmUp);
            if (stop->Wait(0)) return;
            if (!EventDBMgr::CleanEventDatabase(server, &eventCollections, &eventCycles))
                qxLogError(kSource, __LINE__, -1, name, "CleanEventDatabase");
            // The next round begins an interval after this one began, whatever this round
            // waited for (a slow host, a slow notifier start): the MySQL cadence, and so the
            // time of every MySQL alert, is kept by the rounds' start times.
            const int64_t nextStartMs = HistoryMgr::NextRoundStart(roundStartMs, SteadyMs(), intervalMs);
            if (link) {
                std::lock_guard<std::mutex> guard(link->lock);
                link->mysqlIntervalMs = intervalMs;
                link->mysqlNextStartMs = nextStartMs;
            }
            const int64_t waitMs = nextStartMs - SteadyMs();
            if (stop->Wait(waitMs > 0 ? static_cast<uint32_t>(waitMs) : 0)) return;
            continue;
        }
        if (stop->Wait(intervalMs)) return;
        // The host thread starts its rounds with the MySQL thread's, so each round's two samples
        // are taken together.
        if (kind == HistoryMgr::kSystem && link) {
            const uint32_t later = HostWaitForMySQLRound(*link, intervalMs);
            if (later && stop->Wait(later)) return;
        }
    }
}

void SnifferThread(void* arg) {
    LiveThread live;
    ThreadArgs* args = static_cast<ThreadArgs*>(arg);
    ThreadEnd end(args);
    ConnectionDetails& server = args->server;
    qxEvent* stop = &args->shared->stop;
    t_stopEvent = stop;
    qxThread::SetCurrentName("qv-sniffer");
    qxLogger::FoldScope foldRepeats;
    std::unique_ptr<Sniffer> sniffer;
    int mode = 1;
    uint32_t unitMs = 1000;
    switch (args->kind) {
    case HistoryMgr::kProcessListSniffer: sniffer.reset(new ProcessListSniffer()); mode = 1; break;
    case HistoryMgr::kProxySniffer: sniffer.reset(new ProxySniffer()); mode = 0; break;
    default: sniffer.reset(new PerformanceSchemaSniffer()); mode = 2; unitMs = 60000; break;
    }
    // The stop cuts the sniffer's MySQL socket, so a round blocked on a frozen server returns.
    Sniffer* cutTarget = sniffer.get();
    args->shared->SetCut([cutTarget] { cutTarget->CutBlockingCalls(); });
    if (args->shared->CutRequested()) args->shared->Cut();
    PartEnd<Sniffer> snifferEnd{args->shared, sniffer};
    sniffer->CreateConfigTables(server, mode, stop);
    // At least one unit between rounds, also for an interval stored as 0.
    const int interval = server.sniffer.sniffer_interval > 0 ? server.sniffer.sniffer_interval : 1;
    while (!stop->Wait(0)) {
        int ran = 0;
        if (args->kind != HistoryMgr::kProxySniffer || sniffer->CheckProxyScriptVersion() == 1) ran = sniffer->Sniff();
        if (ran == 1) sniffer->CleanSnifferDatabase();
        sniffer->ReleaseRoundMemory();
        if (g_ConfigMgr) g_ConfigMgr->SignalCollectedData();
        if (stop->Wait(static_cast<uint32_t>(interval) * unitMs)) break;
    }
}

// A sniffer-cache worker: the cache of every server in its index range, then one more try for
// each index that failed, the last first.
struct CacheWorkerArgs {
    int first = 0;
    int last = -1;
    qxEvent* stop = nullptr;
};

int GenerateCacheFor(int index) {
    if (!g_ConfigMgr) return 0;
    ConnectionDetails record;
    if (!g_ConfigMgr->GetConnectionDetailsByIndex(index, record)) return 0;
    PopulateFromSniffedData cache;
    cache.SetSourceKind(2);
    if (cache.GenerateCache(record)) return 1;
    qxLogError(kSource, __LINE__, -1, record.name.GetText(), "GenerateCache: failed");
    return 0;
}

void GenerateCache(void* arg) {
    LiveThread live;
    qxThread::SetCurrentName("qv-sniffcache");
    CacheWorkerArgs* worker = static_cast<CacheWorkerArgs*>(arg);
    std::vector<int> failed;
    for (int i = worker->first; i <= worker->last && !worker->stop->Wait(0); ++i)
        if (!GenerateCacheFor(i) && static_cast<int>(failed.size()) < kMaxRetriedIndexes) failed.push_back(i);
    for (auto it = failed.rbegin(); it != failed.rend() && !worker->stop->Wait(0); ++it) GenerateCacheFor(*it);
}

void SnifferCacheThread(void* arg) {
    LiveThread live;
    qxThread::SetCurrentName("qv-sniffcache");
    qxEvent* stop = static_cast<qxEvent*>(arg);
    do {
        const int count = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
        std::vector<std::pair<int, int>> ranges = HistoryMgr::SnifferCacheRanges(count);
        std::vector<CacheWorkerArgs> workers(ranges.size());
        std::vector<qxThread> threads(ranges.size());
        std::vector<int> started(ranges.size(), 0);
        for (size_t i = 0; i < ranges.size(); ++i) {
            workers[i].first = ranges[i].first;
            workers[i].last = ranges[i].second;
            workers[i].stop = stop;
            started[i] = threads[i].Create(PR_USER_THREAD, GenerateCache, &workers[i], PR_PRIORITY_NORMAL,
                                           PR_GLOBAL_THREAD, PR_JOINABLE_THREAD, HistoryMgr::kThreadStackBytes);
        }
        for (size_t i = ranges.size(); i-- > 0;)
            if (started[i]) threads[i].Join();
        g_snifferCacheCycles.fetch_add(1);
    } while (!stop->Wait(kSnifferCacheIntervalMs));
}

HistoryThreadRecord* FindRecord(qxDictionary& map, const char* name) {
    return static_cast<HistoryThreadRecord*>(map.Find(name));
}

// Signals every record's stop, gives the threads the grace to end by themselves, then cuts the
// blocking calls of those still running.
void SignalRecords(const std::vector<HistoryThreadRecord*>& records) {
    for (HistoryThreadRecord* record : records)
        if (record && record->shared) record->shared->stop.Signal();
    const auto deadline = std::chrono::steady_clock::now() + kCutGrace;
    for (HistoryThreadRecord* record : records) {
        if (!record || !record->shared) continue;
        while (record->shared->running.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (record->shared->running.load()) record->shared->Cut();
    }
}

// Joins the record's thread and frees the thread object. 0 when the join failed.
int JoinRecord(HistoryThreadRecord* record) {
    if (!record || !record->thread) return 1;
    if (!record->thread->Join()) return 0;
    delete record->thread;
    record->thread = nullptr;
    return 1;
}

}  // namespace

HistoryThreadRecord::HistoryThreadRecord() = default;

HistoryThreadRecord::~HistoryThreadRecord() { delete thread; }

HistoryMgr::HistoryMgr() { qxTrace("HistoryMgr::HistoryMgr"); }

HistoryMgr::~HistoryMgr() {
    qxTrace("HistoryMgr::~HistoryMgr");
    if (!m_stopped.load()) StopAll();
    StopSnifferCacheService();
}

int HistoryMgr::CollectionInterval(int captureInterval, const char* serverOs, int kind) {
    int interval = captureInterval < 1 ? 300 : captureInterval;
    if (kind != kSystem || !serverOs) return interval;
    if (strcasecmp(serverOs, "rds") == 0) return interval < 120 ? 60 : interval / 60 * 60;
    if (strcasecmp(serverOs, "gcs") == 0 || strcasecmp(serverOs, "sky") == 0) return interval < 60 ? 60 : interval;
    return interval;
}

std::vector<std::pair<int, int>> HistoryMgr::SnifferCacheRanges(int count) {
    std::vector<std::pair<int, int>> ranges;
    if (count <= 0) return ranges;
    const int workers = count == 1 ? 1 : count <= 20 ? 2 : count <= 60 ? 3 : 5;
    const int share = count / workers;
    for (int i = 0; i < workers; ++i)
        ranges.emplace_back(i * share, i == workers - 1 ? count - 1 : (i + 1) * share - 1);
    return ranges;
}

int HistoryMgr::LiveThreadCount() { return g_liveThreads.load(); }
int HistoryMgr::SnifferCacheCyclesForTest() { return g_snifferCacheCycles.load(); }
void HistoryMgr::SetQuickRepeatPauseForTest(uint32_t ms) { g_quickRepeatMs.store(ms ? ms : 1000); }

int HistoryMgr::HostSampleOfRound(int64_t roundStartMs, int64_t sampleStartMs, int64_t previousStartMs,
                                  uint32_t intervalMs, int sampleFoundDown) {
    const int64_t half = intervalMs / 2;
    // The host round that began nearest this one: at most half an interval earlier. None yet:
    // wait for it, unless the newest one found the host down.
    if (!sampleStartMs || sampleStartMs + half < roundStartMs)
        return sampleStartMs && sampleFoundDown ? kHostDown : kHostWait;
    // Its deltas are taken against the host round before it.
    if (previousStartMs && sampleStartMs - previousStartMs < half) return kHostWarmUp;
    return kHostJudge;
}

int64_t HistoryMgr::NextRoundStart(int64_t roundStartMs, int64_t nowMs, uint32_t intervalMs) {
    if (!intervalMs) return nowMs;
    int64_t next = roundStartMs + intervalMs;
    // A round that ran past one or more starts leaves them out rather than beginning the next
    // at once.
    if (next <= nowMs) next += ((nowMs - next) / intervalMs + 1) * static_cast<int64_t>(intervalMs);
    return next;
}

qxDictionary& HistoryMgr::MapOfKind(int kind) {
    if (kind == kMySQL) return m_mysqlThreads;
    if (kind == kSystem) return m_systemThreads;
    return m_snifferThreads;
}

void HistoryMgr::Start() {
    qxTrace("HistoryMgr::Start");
    const int count = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
    for (int i = 0; i < count; ++i) {
        ConnectionDetails server;
        const int found = g_ConfigMgr->GetConnectionDetailsByIndex(i, server);
        if (found && server.is_capture && g_ConfigMgr->GetDisableAllDataCollection() != 1) {
            const char* name = server.name.GetText();
            if (!StartCollection(server, kMySQL))
                qxLogError(kSource, __LINE__, -1, name, "Start: Unable to start History service for MySQL");
            const char* os = server.server_os.GetText();
            if (server.is_sshneeded == 1 && os &&
                (strcasecmp(os, "linux") == 0 || strcasecmp(os, "rds") == 0 || strcasecmp(os, "gcs") == 0 ||
                 strcasecmp(os, "sky") == 0) &&
                !StartCollection(server, kSystem))
                qxLogError(kSource, __LINE__, -1, name, "Start: Unable to start History service for system");
            if (server.sniffer.sniffer_status == 1) {
                const int kind = server.sniffer.sniffer_is_processlist == 1   ? kProcessListSniffer
                                 : server.sniffer.sniffer_is_processlist == 0 ? kProxySniffer
                                                                              : kPerformanceSchemaSniffer;
                if (!StartCollection(server, kind))
                    qxLogError(kSource, __LINE__, -1, name, "Start: Unable to start History service for sniffer");
            }
        } else if (found) {
            // Nobody may wait for a server that is not collected.
            SignalCacheGates(server);
            g_ConfigMgr->SignalCollectedData();
        }
    }
    m_stopped.store(0);
}

int HistoryMgr::StartCollection(const ConnectionDetails& server, int kind) {
    const char* name = server.name.GetText();
    if (g_ConfigMgr && g_ConfigMgr->GetDisableAllDataCollection() == 1) {
        qxLogError(kSource, __LINE__, -1, name, "Data collection disabled for all servers!");
        g_ConfigMgr->SignalEventProcessing(server);
        return 0;
    }
    if (kind < kMySQL || kind > kPerformanceSchemaSniffer) return 0;

    ThreadArgs* args = new ThreadArgs();
    ConfigMgr::ReplaceConnectionDetails(args->server, server, 0);
    args->shared = std::make_shared<HistoryThreadShared>();
    args->kind = kind;
    const uint32_t hostIntervalMs =
        static_cast<uint32_t>(CollectionInterval(server.capture_interval, server.server_os.GetText(), kSystem)) * 1000u;
    auto* record = new HistoryThreadRecord();
    record->shared = args->shared;
    record->kind = kind;
    record->thread = new qxThread();

    m_lock.WriteLock();
    qxDictionary& map = MapOfKind(kind);
    if (HistoryThreadRecord* old = FindRecord(map, name)) {
        // A thread that ended by itself gives way; a running one is left alone.
        if (old->shared && old->shared->running.load()) {
            m_lock.Unlock();
            qxLogError(kSource, __LINE__, -1, name, "StartCollection: the collection thread of this server still runs");
            delete record;
            delete args;
            return 0;
        }
        JoinRecord(old);
        map.Remove(name);
    }
    // The evaluations wait for the collection threads' first pass over the files; the sniffer
    // does not pass them.
    if (kind == kMySQL || kind == kSystem) ResetCacheGates(server);
    // The server's MySQL and host threads share one link while either runs.
    if (kind == kMySQL || kind == kSystem) {
        for (auto it = m_hostLinks.begin(); it != m_hostLinks.end();)
            it = it->second.expired() ? m_hostLinks.erase(it) : std::next(it);
        std::weak_ptr<HostRoundLink>& kept = m_hostLinks[HostLinkKey(name)];
        args->hostLink = kept.lock();
        if (!args->hostLink) {
            args->hostLink = std::make_shared<HostRoundLink>();
            kept = args->hostLink;
        }
        if (kind == kSystem) {
            std::lock_guard<std::mutex> guard(args->hostLink->lock);
            ++args->hostLink->hostThreads;
            args->hostLink->hostIntervalMs = hostIntervalMs;
        }
    }
    std::shared_ptr<HostRoundLink> link = args->hostLink;
    void (*proc)(void*) = kind == kMySQL || kind == kSystem ? HistoryThreadProcSystemOrMySQL : SnifferThread;
    if (!record->thread->Create(PR_USER_THREAD, proc, args, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD, PR_JOINABLE_THREAD,
                                kThreadStackBytes)) {
        if (kind == kMySQL || kind == kSystem) SignalCacheGates(server);
        if (kind == kSystem && link) {
            std::lock_guard<std::mutex> guard(link->lock);
            --link->hostThreads;
        }
        m_lock.Unlock();
        delete record;
        delete args;
        return 0;
    }
    map.Insert(name, record);
    m_lock.Unlock();
    return 1;
}

int HistoryMgr::StopServerThreads(const char* name) {
    HistoryThreadRecord* records[] = {FindRecord(m_mysqlThreads, name), FindRecord(m_systemThreads, name),
                                      FindRecord(m_snifferThreads, name)};
    SignalRecords({records[0], records[1], records[2]});
    for (HistoryThreadRecord* record : records)
        if (!JoinRecord(record)) {
            qxLogError(kSource, __LINE__, -1, name, "StopCollection: Unable to join the collection thread");
            return 0;
        }
    m_mysqlThreads.Remove(name);
    m_systemThreads.Remove(name);
    m_snifferThreads.Remove(name);
    return 1;
}

int HistoryMgr::StopCollection(const char* name) {
    qxTrace("HistoryMgr::StopCollection");
    if (!name) return 1;
    m_lock.WriteLock();
    const int result = StopServerThreads(name);
    m_lock.Unlock();
    return result;
}

void HistoryMgr::StopAll() {
    qxTrace("HistoryMgr::StopAll");
    m_lock.WriteLock();
    // Every server that has a thread of any kind.
    qxDictionary names(0, nullptr);
    for (qxDictionary* map : {&m_mysqlThreads, &m_systemThreads, &m_snifferThreads})
        for (qxDictionaryIterator it(*map); !it.IsEnd(); it.Next())
            if (it.GetKey() && !names.Find(it.GetKey()->GetText())) names.Insert(it.GetKey()->GetText(), nullptr);
    std::vector<std::string> list;
    for (qxDictionaryIterator it(names); !it.IsEnd(); it.Next()) list.emplace_back(it.GetKey()->GetText());

    std::vector<HistoryThreadRecord*> records;
    for (const std::string& name : list)
        for (qxDictionary* map : {&m_mysqlThreads, &m_systemThreads, &m_snifferThreads})
            records.push_back(FindRecord(*map, name.c_str()));
    SignalRecords(records);
    for (const std::string& name : list) {
        // A failed join ends this server's joins; its entries are freed with the maps' entries.
        if (!JoinRecord(FindRecord(m_mysqlThreads, name.c_str()))) continue;
        if (!JoinRecord(FindRecord(m_systemThreads, name.c_str()))) continue;
        JoinRecord(FindRecord(m_snifferThreads, name.c_str()));
    }
    for (const std::string& name : list) {
        m_mysqlThreads.Remove(name.c_str());
        m_systemThreads.Remove(name.c_str());
        m_snifferThreads.Remove(name.c_str());
    }
    m_stopped.store(1);
    m_lock.Unlock();
}

int HistoryMgr::WaitForCollection(const char* name, uint32_t timeoutMs) {
    if (!name) return 1;
    std::shared_ptr<HistoryThreadShared> waits[2];
    m_lock.ReadLock();
    if (HistoryThreadRecord* r = FindRecord(m_mysqlThreads, name)) waits[0] = r->shared;
    if (HistoryThreadRecord* r = FindRecord(m_systemThreads, name)) waits[1] = r->shared;
    m_lock.Unlock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto& shared : waits) {
        if (!shared) continue;
        int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left < 0) left = 0;
        if (!shared->done.Wait(static_cast<uint32_t>(left))) return 0;
    }
    return 1;
}

int HistoryMgr::IsThreadRunning(const char* name, int kind) {
    m_lock.ReadLock();
    HistoryThreadRecord* record = FindRecord(MapOfKind(kind), name);
    int running = record && record->shared && record->shared->running.load() &&
                  (kind < kProcessListSniffer || record->kind == kind);
    m_lock.Unlock();
    return running ? 1 : 0;
}

int HistoryMgr::GetThreadCount() {
    m_lock.ReadLock();
    int count = m_mysqlThreads.Count() + m_systemThreads.Count() + m_snifferThreads.Count();
    m_lock.Unlock();
    return count;
}

void HistoryMgr::StartSnifferCacheService() {
    qxTrace("HistoryMgr::StartSnifferCacheService");
    if (m_snifferCacheThread) return;
    qxEvent* stopEvent = new qxEvent();
    qxThread* thread = new qxThread();
    if (!thread->Create(PR_USER_THREAD, SnifferCacheThread, stopEvent, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                        PR_JOINABLE_THREAD, kThreadStackBytes)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Could not start Sniffer Cache service!");
        delete thread;
        delete stopEvent;
        return;
    }
    m_snifferCacheStop = stopEvent;
    m_snifferCacheThread = thread;
}

void HistoryMgr::StopSnifferCacheService() {
    if (!m_snifferCacheThread) return;
    qxTrace("HistoryMgr::StopSnifferCacheService");
    m_snifferCacheStop->Signal();
    m_snifferCacheThread->Join();
    delete m_snifferCacheThread;
    m_snifferCacheThread = nullptr;
    delete m_snifferCacheStop;
    m_snifferCacheStop = nullptr;
}

int HistoryMgr::DeleteServerData(const char* directory, const char* serverName) {
    qxString path;
    for (const char* file : kServerDataFiles) {
        path.Sprintf("%s/%s", directory, file);
        if (unlink(path.GetText()) != 0 && errno != ENOENT) {
            int err = errno;
            qxLogError(kSource, __LINE__, err, serverName, "Unable to remove file: %s", path.GetText());
            return 0;
        }
        for (const char* suffix : kCompanionSuffixes) {
            qxString companion;
            companion.Sprintf("%s%s", path.GetText(), suffix);
            unlink(companion.GetText());
        }
    }
    if (rmdir(directory) != 0) {
        int err = errno;
        qxLogError(kSource, __LINE__, err, serverName, "Unable to remove directory: %s", directory);
        return 0;
    }
    return 1;
}
