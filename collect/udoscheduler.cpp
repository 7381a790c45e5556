// UdoMgr's scheduler of the custom SQL objects. A scheduler thread wakes when the next object is
// due (at least every minute), finds the enabled objects whose interval has passed since their
// last start and queues one collection per applicable server whose pair is idle; a bounded pool
// of workers runs the queued collections. A pair never runs twice at once. Each pair's collector
// is rebuilt, while idle, when its object was replaced by an edit or its server's connection
// settings changed, and dropped when its object or server is gone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>

#include "collect/udomgr.h"
#include "collect/udoscheduler.h"
#include "platform/qxtrace.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "udoscheduler";
const int kTickMs = 1000;
const int kFallbackInterval = 300;
const int kDefaultPoolSize = 8;
const int kMaxPoolSize = 64;
const int kSweepSeconds = 60;
// How long a stop kills and waits before it joins the workers whatever they do.
const int kStopKillRounds = 50;
const int kStopKillWaitMs = 100;

std::atomic<int64_t (*)()> s_clock{nullptr};
std::atomic<UdoMgr::CollectHook> s_hook{nullptr};
std::atomic<int> s_poolSize{0};

int64_t Now() {
    int64_t (*clock)() = s_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

void Mix(uint64_t& hash, const void* bytes, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        hash ^= p[i];
        hash *= 1099511628211ULL;
    }
    hash ^= 0xff;  // ends the piece, so "ab"+"c" and "a"+"bc" differ
    hash *= 1099511628211ULL;
}
void MixText(uint64_t& hash, const char* text) { Mix(hash, text ? text : "", text ? strlen(text) : 0); }
void MixInt(uint64_t& hash, int64_t value) { Mix(hash, &value, sizeof value); }

// A digest of what a collector copies from its server and uses: where the server is, how it
// is reached, as whom, and the server's directory.
uint64_t ServerStamp(const ConnectionDetails& s) {
    uint64_t hash = 14695981039346656037ULL;
    MixText(hash, s.name.GetText());
    MixText(hash, s.directoryPath.GetText());
    MixInt(hash, s.is_rds);
    const qxMysqlParams& m = s.mysql;
    MixInt(hash, m.GetConnectionType());
    MixText(hash, m.GetHost());
    MixInt(hash, m.GetPort());
    MixText(hash, m.GetUser());
    MixText(hash, m.GetPassword());
    MixInt(hash, m.GetConnectTimeout());
    const qxSshParams* ssh = m.GetSshSettings();
    MixInt(hash, ssh->GetAuthType());
    MixText(hash, ssh->GetHost());
    MixInt(hash, ssh->GetPort());
    MixText(hash, ssh->GetUser());
    MixText(hash, ssh->GetPassword());
    MixText(hash, ssh->GetPrivateKey());
    MixText(hash, ssh->GetPassphrase());
    const qxMysqlSslParams* ssl = m.GetSslSettings();
    MixText(hash, ssl->GetCACert());
    MixText(hash, ssl->GetCipher());
    MixInt(hash, ssl->GetUseClientCert());
    MixText(hash, ssl->GetClientCert());
    MixText(hash, ssl->GetClientKey());
    return hash;
}

int Interval(const Udo& object) {
    int interval = object.GetCollectionInterval();
    return interval > 0 ? interval : kFallbackInterval;
}

}  // namespace

void UdoMgr::SetClockForTest(int64_t (*clock)()) { s_clock.store(clock); }
void UdoMgr::SetCollectHookForTest(CollectHook hook) { s_hook.store(hook); }
void UdoMgr::SetPoolSizeForTest(int size) { s_poolSize.store(size); }

int UdoMgr::IsRunning() const {
    std::lock_guard<std::mutex> guard(m_scheduler->lock);
    return m_scheduler->running;
}

uint64_t UdoMgr::GetPassCountForTest() const {
    std::lock_guard<std::mutex> guard(m_scheduler->lock);
    return m_scheduler->passes;
}

uint64_t UdoMgr::GetLastPassNsForTest() const {
    std::lock_guard<std::mutex> guard(m_scheduler->lock);
    return m_scheduler->lastPassNs;
}

void UdoMgr::WakeForTest() {
    std::lock_guard<std::mutex> guard(m_scheduler->lock);
    m_scheduler->wake = 1;
    m_scheduler->changed.notify_all();
}

int UdoMgr::GetCollectorCountForTest() const {
    std::lock_guard<std::mutex> guard(m_scheduler->lock);
    return static_cast<int>(m_scheduler->collectors.size());
}

int UdoMgr::IsIdleForTest() const {
    std::lock_guard<std::mutex> guard(m_scheduler->lock);
    return m_scheduler->queue.empty() && m_scheduler->active == 0;
}

void UdoMgr::StartCollection() {
    qxTrace("UdoMgr::StartCollection");
    UdoScheduler& s = *m_scheduler;
    std::lock_guard<std::mutex> startStop(s.startStop);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.running) return;
    }
    if (!g_ConfigMgr || g_ConfigMgr->GetConnectionCount() == 0 || GetUdoCount(kUdoSql) == 0) return;

    int size = s_poolSize.load();
    if (size <= 0) size = g_ConfigMgr->ReadIniInt("Custom_sql_workers", kDefaultPoolSize);
    size = std::max(1, std::min(size, kMaxPoolSize));
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.running = 1;
        s.stopping = 0;
        s.stop.Reset();
    }
    for (int i = 0; i < size; ++i) s.workers.emplace_back([this] { WorkerThread(); });
    s.thread = std::thread([this] { SchedulerThread(); });
}

void UdoMgr::StopCollection() {
    qxTrace("UdoMgr::StopCollection");
    StopScheduler();
}

void UdoMgr::StopScheduler() {
    UdoScheduler& s = *m_scheduler;
    std::lock_guard<std::mutex> startStop(s.startStop);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.running) return;
        s.stopping = 1;
        s.changed.notify_all();
        s.work.notify_all();
    }
    s.stop.Signal();
    if (s.thread.joinable()) s.thread.join();

    // Queued collections never start; running ones see the stop event between their steps,
    // and a query still running on a server is killed from a second connection.
    std::vector<std::shared_ptr<UdoCollectorEntry>> running;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (UdoCollectionTask& task : s.queue) task.entry->busy = 0;
        s.queue.clear();
        for (auto& pair : s.collectors)
            if (pair.second->busy) running.push_back(pair.second);
    }
    for (int round = 0; round < kStopKillRounds; ++round) {
        for (auto& entry : running)
            if (entry->collector->IsQueryRunning()) entry->collector->KillQuery();
        std::unique_lock<std::mutex> guard(s.lock);
        if (s.work.wait_for(guard, std::chrono::milliseconds(kStopKillWaitMs), [&] { return s.active == 0; })) break;
    }
    for (std::thread& worker : s.workers)
        if (worker.joinable()) worker.join();
    s.workers.clear();
    running.clear();

    std::lock_guard<std::mutex> guard(s.lock);
    s.collectors.clear();
    s.running = 0;
    s.stopping = 0;
    s.pauseRequested = 0;
    s.paused = 0;
    s.stop.Reset();
    s.changed.notify_all();
}

void UdoMgr::RequestPause() {
    std::lock_guard<std::mutex> guard(m_scheduler->lock);
    m_scheduler->pauseRequested = 1;
    m_scheduler->changed.notify_all();
}

int UdoMgr::WaitPaused(int timeoutMs) {
    UdoScheduler& s = *m_scheduler;
    std::unique_lock<std::mutex> guard(s.lock);
    return s.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                              [&] { return s.paused || !s.running || s.stopping; })
               ? 1
               : 0;
}

void UdoMgr::Resume() {
    std::lock_guard<std::mutex> guard(m_scheduler->lock);
    m_scheduler->pauseRequested = 0;
    m_scheduler->changed.notify_all();
}

// Holds while a pause is requested (the maps are being changed); 1 when it held.
int UdoMgr::HoldIfPauseRequested() {
    UdoScheduler& s = *m_scheduler;
    std::unique_lock<std::mutex> guard(s.lock);
    if (!s.pauseRequested || s.stopping) return 0;
    s.paused = 1;
    s.changed.notify_all();
    s.changed.wait(guard, [&] { return !s.pauseRequested || s.stopping; });
    s.paused = 0;
    return 1;
}

void UdoMgr::SchedulerThread() {
    qxThread::SetCurrentName("qv-udo");
    UdoScheduler& s = *m_scheduler;
    for (;;) {
        HoldIfPauseRequested();
        {
            std::lock_guard<std::mutex> guard(s.lock);
            if (s.stopping) break;
        }
        const auto started = std::chrono::steady_clock::now();
        const int sleepMs = RunPass();
        const auto took = std::chrono::steady_clock::now() - started;
        std::unique_lock<std::mutex> guard(s.lock);
        s.lastPassNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        ++s.passes;
        s.changed.notify_all();
        s.changed.wait_for(guard, std::chrono::milliseconds(sleepMs),
                           [&] { return s.stopping || s.pauseRequested || s.wake; });
        s.wake = 0;
        if (s.stopping) break;
    }
}

// The scheduler sleeps until the next object is due (at most until the next sweep), not a tick
// at a time: an idle thread woken every second costs its wake-up each time (on a virtual
// machine about a millisecond of CPU). An object that was due but started on no server (all
// collection switched off, every pair it applies to still busy) is looked at again a tick
// later, as are the objects after a pass cut short by a stop or a pause; one that started
// somewhere counts its interval from then, a busy pair waiting for the next one as before.
int UdoMgr::RunPass() {
    UdoScheduler& s = *m_scheduler;
    std::vector<std::shared_ptr<Udo>> objects;
    GetUdos(kUdoSql, objects);
    const int64_t now = Now();
    int64_t nextSeconds = kSweepSeconds;
    for (const std::shared_ptr<Udo>& object : objects) {
        {
            std::lock_guard<std::mutex> guard(s.lock);
            if (s.stopping || s.pauseRequested) return kTickMs;
        }
        if (!object->IsEnabled()) continue;
        const int64_t interval = Interval(*object);
        const int64_t since = now - object->GetLastStartTime();
        if (since < interval) {
            nextSeconds = std::min(nextSeconds, interval - since);
            continue;
        }
        if (!StartDueCollections(object, now)) return kTickMs;
        nextSeconds = std::min<int64_t>(nextSeconds, object->GetLastStartTime() == now ? interval : 1);
    }
    if (now - s.lastSweep >= kSweepSeconds || now < s.lastSweep) {
        s.lastSweep = now;
        SweepCollectors();
    }
    nextSeconds = std::min<int64_t>(nextSeconds, kSweepSeconds - (now - s.lastSweep));
    return static_cast<int>(std::max<int64_t>(nextSeconds, 1) * 1000);
}

// Queues a collection of the object on every applicable server whose pair is idle; 0 when it
// left for a stop or a pause.
int UdoMgr::StartDueCollections(const std::shared_ptr<Udo>& object, int64_t now) {
    UdoScheduler& s = *m_scheduler;
    if (!g_ConfigMgr || g_ConfigMgr->GetDisableAllDataCollection()) return 1;
    const int id = object->GetId();
    int started = 0;
    int left = 0;
    std::shared_ptr<const Udo> copy;
    g_ConfigMgr->VisitConnections([&](const ConnectionDetails& server) {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.stopping || s.pauseRequested) {
            left = 1;
            return 1;
        }
        if (!server.is_capture || server.collectionState == 1 || !object->AppliesToServer(server.name)) return 0;
        std::shared_ptr<UdoCollectorEntry>& entry = s.collectors[std::make_pair(id, std::string(server.name.GetText()))];
        if (entry && entry->busy) return 0;  // its previous collection still runs
        const uint64_t stamp = ServerStamp(server);
        if (!entry || entry->object != object || entry->serverStamp != stamp) {
            auto built = std::make_shared<UdoCollectorEntry>();
            built->collector.reset(new PopulateUDO(server.name.GetText(), server));
            built->object = object;
            built->serverStamp = stamp;
            entry = built;
        }
        if (!copy) copy = std::make_shared<const Udo>(*object);
        entry->busy = 1;
        s.queue.push_back(UdoCollectionTask{entry, copy});
        s.work.notify_one();
        ++started;
        return 0;
    });
    if (started) object->SetLastStartTime(static_cast<int32_t>(now));
    return left ? 0 : 1;
}

// Drops the idle collectors of servers no longer listed and of objects no longer defined.
void UdoMgr::SweepCollectors() {
    UdoScheduler& s = *m_scheduler;
    std::set<std::string> servers;
    if (!g_ConfigMgr) return;
    g_ConfigMgr->VisitConnections([&](const ConnectionDetails& server) {
        servers.insert(server.name.GetText());
        return 0;
    });
    std::vector<std::shared_ptr<Udo>> objects;
    GetUdos(kUdoSql, objects);
    std::set<const Udo*> current;
    for (auto& object : objects) current.insert(object.get());
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto it = s.collectors.begin(); it != s.collectors.end();) {
        const UdoCollectorEntry& entry = *it->second;
        if (!entry.busy && (!servers.count(it->first.second) || !current.count(entry.object.get())))
            it = s.collectors.erase(it);
        else
            ++it;
    }
}

void UdoMgr::WorkerThread() {
    qxThread::SetCurrentName("qv-udo");
    UdoScheduler& s = *m_scheduler;
    for (;;) {
        UdoCollectionTask task;
        {
            std::unique_lock<std::mutex> guard(s.lock);
            s.work.wait(guard, [&] { return s.stopping || !s.queue.empty(); });
            if (s.stopping) return;
            task = std::move(s.queue.front());
            s.queue.pop_front();
            ++s.active;
        }
        CollectHook hook = s_hook.load();
        PopulateUDO& collector = *task.entry->collector;
        const int done = hook ? hook(*task.object, collector.GetServer(), &s.stop)
                              : collector.Collect(*task.object, &s.stop);
        if (!done) {
            qxString name;
            task.object->GetName(name);
            qxLogError(kSource, __LINE__, -1, collector.GetServer().name.GetText(),
                       "CollectionThread: Unable to collect data for UDO '%s'!", name.GetText());
        }
        std::lock_guard<std::mutex> guard(s.lock);
        task.entry->busy = 0;
        --s.active;
        s.work.notify_all();
    }
}
