// EventMgr: the per-server notifier and its rounds (the notices are in eventmgrnotices.cpp).
#include "alerts/eventmgr.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "alerts/eventdbmgr.h"
#include "alerts/eventmgrkept.h"
#include "collect/cachedbmgr.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "web/objectbase.h"

// What a notifier shares with its round thread and workers. Whoever lets go last frees it.
struct EventMgr::State {
    State();
    ~State();

    // Guards detached, status and name, and every use of the entry's ready events.
    std::mutex lock;
    // The server copy. Start writes it only while no round runs; the round reads it.
    ConnectionDetails server;
    // The server's name for the notices (which come from other threads than Start's).
    qxString name;
    qxEvent stop;
    qxEvent roundDone;
    std::atomic<int> connected{1};
    // The notifier that owns the state; null (and detached set) once it is gone, and the
    // entry's runtime part is not used any more.
    EventMgr* owner = nullptr;
    bool detached = false;
    qxString status;
    // The server's events file, kept open from round to round. The two modes of a round run one
    // after the other and share it, as they share the stores.
    EventsConnection events;
    // The server's stores the evaluations read, kept open with their statements.
    ResolveStores stores;
    // The server's cache.data the round's start empties, kept open from round to round.
    std::unique_ptr<CacheDbMgr> cache;
    std::atomic<int> cacheOpens{0};
    // Per mode: without host collection, the System counters are left out once a round has
    // found none of them open or stable in the events store (see EvaluateMonitorsAdvisorsJS).
    int systemQuiet[2] = {0, 0};
    // The next round is the first after the collection (re)started: with host collection its
    // System counters are a warm-up (Start's systemWarmUp; cleared by the round that used it).
    std::atomic<int> systemWarmUp{0};
    // Per mode: the results of the counters whose inputs did not change are kept from the last
    // evaluation (alerts/eventmgrkept.h); used by the rounds only, one at a time.
    KeptResults kept[2];
};

namespace {

const char kSource[] = "eventmgr.cpp";
constexpr uint32_t kDefaultDestroyWaitMs = 5000;
constexpr size_t kMaxRecordedCalls = 4096;

std::mutex s_callsLock;
std::vector<std::string>& Calls() {
    static std::vector<std::string>* calls = new std::vector<std::string>;
    return *calls;
}

// The record is a test aid: it keeps only the newest calls, so a long run stays bounded.
void Record(const std::string& call) {
    std::lock_guard<std::mutex> guard(s_callsLock);
    std::vector<std::string>& calls = Calls();
    if (calls.size() >= kMaxRecordedCalls) calls.erase(calls.begin(), calls.begin() + kMaxRecordedCalls / 2);
    calls.push_back(call);
}

// Every notifier state alive, so the stop routine reaches the running rounds.
std::mutex s_statesLock;
std::set<EventMgr::State*>& States() {
    static std::set<EventMgr::State*>* states = new std::set<EventMgr::State*>;
    return *states;
}
std::atomic<int> s_liveStates{0};
// Rounds in flight: counted by Start, let go when the round's last job is gone.
std::atomic<int> s_liveRounds{0};
std::atomic<int> s_poolThreads{0};

std::atomic<void (*)(const char*, int)> s_roundHook{nullptr};
std::atomic<void (*)(const char*, const char*)> s_senderObserver{nullptr};
std::atomic<int> s_stopPoint{0};
std::atomic<int> s_stopPointMode{-1};
std::atomic<uint32_t> s_destroyWaitMs{kDefaultDestroyWaitMs};
std::atomic<bool> s_keepResults{true};
std::atomic<void (*)(const char*, int, int, int, bool)> s_counterRunObserver{nullptr};
std::atomic<uint64_t> s_countersRun{0};
std::atomic<uint64_t> s_countersKept{0};

// A fixed set of threads running the jobs posted to it in order. Threads are made when a job
// finds none idle, up to the limit, and then wait for the next job for the process's life.
class RoundPool {
public:
    explicit RoundPool(int limit) : m_limit(limit < 1 ? 1 : limit) {}
    RoundPool(const RoundPool&) = delete;
    RoundPool& operator=(const RoundPool&) = delete;

    // false when the pool has no thread and none could be made (the job is not kept).
    bool Post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_jobs.push_back(std::move(job));
            if (m_idle <= m_waking && m_threads < m_limit) {
                qxThread thread;
                if (thread.Create(PR_USER_THREAD, &RoundPool::Worker, this, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                                  PR_UNJOINABLE_THREAD, 0)) {
                    ++m_threads;
                    s_poolThreads.fetch_add(1);
                } else if (m_threads == 0) {
                    m_jobs.pop_back();
                    return false;
                }
            }
            ++m_waking;
        }
        // Woken after the lock is given back: a worker woken while it is held would only block on
        // it again, a sleep and a wake-up more for every job.
        m_ready.notify_one();
        return true;
    }

private:
    static void Worker(void* arg) {
        qxThread::SetCurrentName("qv-alerts");
        static_cast<RoundPool*>(arg)->Loop();
    }
    void Loop() {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            ++m_idle;
            m_ready.wait(guard, [&] { return !m_jobs.empty(); });
            --m_idle;
            if (m_waking > 0) --m_waking;
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            guard.unlock();
            job();
            job = nullptr;  // what the job held goes before the thread looks for the next one
            guard.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    const int m_limit;
    int m_threads = 0;
    int m_idle = 0;
    int m_waking = 0;  // jobs posted that no idle thread has taken yet
};

// The threads of each set: the CPUs, at most twice the alert pool's heaps, at least 2.
int RoundPoolLimit() {
    static const int limit = [] {
        int cpus = static_cast<int>(std::thread::hardware_concurrency());
        if (cpus < 1) cpus = 1;
        App* app = GetApp();
        int heaps = app ? app->GetJSRuntimesPerPool() : 1;
        if (heaps < 1) heaps = 1;
        int threads = cpus < 2 * heaps ? cpus : 2 * heaps;
        return threads < 2 ? 2 : threads;
    }();
    return limit;
}

// Leaked on purpose: their threads wait on them until the process ends.
RoundPool& EvaluationPool() {
    static RoundPool* pool = new RoundPool(RoundPoolLimit());
    return *pool;
}

RoundPool& SenderPool() {
    static RoundPool* pool = new RoundPool(RoundPoolLimit());
    return *pool;
}

bool EqualsNoCase(const qxString& text, const char* other) { return strcasecmp(text.GetText(), other) == 0; }

// One evaluation: the notifier it runs for and its mode. The context's owner, so the error
// reporter stores under the mode of the evaluation that failed.
// The error snapshot of the evaluation's latest script error waits here until the evaluation
// ends (or fails): each error replaces the mode's snapshot, so one write of the last one leaves
// the cache as a write per error would, with one commit instead of one per failing counter.
struct Evaluation {
    EventMgr* notifier = nullptr;
    int mode = 0;
    qxString pendingError;
    bool hasPendingError = false;
    // Errors that reached the reporter, and whether it passes them over (the reads of the kept
    // results' inputs, whose errors are not a counter's).
    int reports = 0;
    bool muted = false;
};

void RoundHook(const char* server, int step) {
    if (void (*hook)(const char*, int) = s_roundHook.load()) hook(server, step);
}

}  // namespace

EventMgr::State::State() {
    s_liveStates.fetch_add(1);
    std::lock_guard<std::mutex> guard(s_statesLock);
    States().insert(this);
}

EventMgr::State::~State() {
    {
        std::lock_guard<std::mutex> guard(s_statesLock);
        States().erase(this);
    }
    // The copy's runtime part belongs to the list entry.
    server.eventMgr = nullptr;
    s_liveStates.fetch_sub(1);
}

EventMgr::EventMgr(const ConnectionDetails& server) : m_state(std::make_shared<State>()) {
    ConfigMgr::ReplaceConnectionDetails(m_state->server, server, 0);
    m_state->server.eventMgr = this;
    m_state->owner = this;
    m_state->name.SetAs(server.name);
    m_state->roundDone.Signal();
}

EventMgr::EventMgr(const std::shared_ptr<State>& state) : m_state(state), m_roundSide(1) {}

EventMgr::~EventMgr() {
    if (m_roundSide) return;
    State& s = *m_state;
    s.stop.Signal();
    // A round left running after the wait keeps the state alive and stays off the entry.
    s.roundDone.Wait(s_destroyWaitMs.load());
    std::lock_guard<std::mutex> guard(s.lock);
    s.detached = true;
    s.owner = nullptr;
    if (s.server.eventMgr == this) s.server.eventMgr = nullptr;
}

const ConnectionDetails& EventMgr::GetServerDetails() const { return m_state->server; }

const char* EventMgr::GetServerName() const { return m_state->server.name.GetText(); }

int EventMgr::IsStopSignalled() const { return m_state->stop.Wait(0) ? 1 : 0; }

int EventMgr::WaitForRound(uint32_t timeoutMs) const { return m_state->roundDone.Wait(timeoutMs) ? 1 : 0; }

qxEvent* EventMgr::GetStopEvent() const { return &m_state->stop; }

void EventMgr::SetStatusText(const char* text) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->status.SetAs(text ? text : "");
}

void EventMgr::GetStatusText(qxString& out) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    out.SetAs(m_state->status);
}

void EventMgr::AppendToBodies(qxString& htmlBody, qxString& textBody, const char* htmlPiece, const char* textPiece) {
    if (htmlPiece) htmlBody.Append(htmlPiece);
    if (textPiece) textBody.Append(textPiece);
}

int EventMgr::IsWarmUpOver(int64_t serverStartTime) {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const int64_t warmUp = g_ConfigMgr ? g_ConfigMgr->GetServerWarmupTime() : 10800;
    return now - serverStartTime >= warmUp ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Start and the round

namespace {

// The listed entry of a notifier: by the copy's name, else (after a rename) the entry that owns
// the notifier. 1 with the entry copied into out.
int FindEntry(const EventMgr* notifier, const char* name, ConnectionDetails& out) {
    if (!g_ConfigMgr) return 0;
    if (g_ConfigMgr->GetConnectionDetails(name, out) && out.eventMgr == notifier) return 1;
    int found = 0;
    g_ConfigMgr->VisitConnections([&](const ConnectionDetails& entry) {
        if (entry.eventMgr != notifier) return 0;
        ConfigMgr::ReplaceConnectionDetails(out, entry, 0);
        found = 1;
        return 1;
    });
    return found;
}

}  // namespace

// One round in flight: the round-side notifier over the state and the evaluations still
// running. Let go by its last job; the state goes first, then the round stops counting.
struct EventMgr::RoundRun {
    std::shared_ptr<State> state;
    std::unique_ptr<EventMgr> round;
    std::string name;
    ~RoundRun() {
        round.reset();
        state.reset();
        s_liveRounds.fetch_sub(1);
    }
};

int EventMgr::Start(int systemWarmUp) {
    State& s = *m_state;
    // Kept for the next round that runs, also when this call starts none.
    if (systemWarmUp) s.systemWarmUp.store(1);
    ConnectionDetails entry;
    if (!FindEntry(this, s.server.name.GetText(), entry)) return 0;
    Record(std::string("Start(") + entry.name.GetText() + ")");
    // The previous round still runs: rounds never overlap and are never queued.
    if (!s.roundDone.Wait(0)) return 1;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        ConfigMgr::ReplaceConnectionDetails(s.server, entry, 0);
        s.server.eventMgr = this;
        s.name.SetAs(entry.name);
    }
    s.stop.Reset();
    s.roundDone.Reset();
    s.connected.store(entry.connectedState ? entry.connectedState->load() : 1);
    s_liveRounds.fetch_add(1);
    auto run = std::make_shared<RoundRun>();
    run->state = m_state;
    run->round.reset(new EventMgr(m_state));
    run->name = entry.name.GetText();
    if (!EvaluationPool().Post([run] { BeginRound(run); })) {
        qxLogError(kSource, __LINE__, -1, entry.name.GetText(), "Start: Unable to create the notifier thread");
        s.roundDone.Signal();
        return 0;
    }
    return 1;
}

int EventMgr::CacheOpensForTest() const { return m_state->cacheOpens.load(); }

CacheDbMgr* EventMgr::KeptCache(State& s) {
    // Opened again when the file at the server's path is another one (replaced, removed) or the
    // path changed.
    qxString path;
    path.Sprintf("%s/%s", s.server.directoryPath.GetText(), "cache.data");
    if (s.cache && !s.cache->GetFile().IsStill(path.GetText())) s.cache.reset();
    if (!s.cache) {
        auto cache = std::make_unique<CacheDbMgr>(s.server, &s.stop, 0);
        if (!cache->IsOpen()) return nullptr;
        cache->KeepOpenBetweenUses();
        s.cache = std::move(cache);
        ++s.cacheOpens;
    }
    return s.cache.get();
}

void EventMgr::BeginRound(const std::shared_ptr<RoundRun>& run) {
    State& s = *run->state;
    ConnectionDetails& server = s.server;
    const char* name = run->name.c_str();
    // Registered by the job's thread, so the entry never outlives the job.
    ConfigMgr::RegisterThreadStopEvent(name, PR_GetCurrentThread(), &s.stop);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        server.eventMgr = run->round.get();
    }
    RoundHook(name, kRoundStarted);

    // The server's cache emptied as ConfigMgr::ClearCache does, with a wait that ends on the
    // stop; the cache-ready flag is the entry's, so it is cleared only while the entry is there.
    if (!s.stop.Wait(0)) {
        if (CacheDbMgr* cache = KeptCache(s)) {
            cache->ClearAll(0, 0);
            cache->ReleaseMemory();
        }
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.detached && server.cacheReady) server.cacheReady->store(0);
    }
    ConfigMgr::UnregisterThreadStopEvent(name);

    // The two modes one after the other on this thread, on the server's one set of kept stores
    // and events connection (a server's round holds a handful of descriptors, not one set per
    // mode; the pool's other threads evaluate other servers meanwhile).
    // Both modes' records go to events.data in one transaction after both evaluations (one
    // commit and one sync a round); a mode whose evaluation failed writes nothing, as before.
    const int systemWarmUp = s.systemWarmUp.load();
    ModeResult results[2];
    int written = 0;
    for (int mode = 0; mode < 2; ++mode)
        if (run->round->EvaluateMode(mode, results[written]) && results[written].write) ++written;
    run->round->WriteModes(results, written);
    if (systemWarmUp && !s.stop.Wait(0)) s.systemWarmUp.store(0);
    // The senders' pool only when a sender may have something to deliver (a slow channel then
    // holds up no other server's evaluation); otherwise the round ends here, without a hand-off.
    if (!SendersMayDeliver(s) || !SenderPool().Post([run] { FinishRound(run); })) FinishRound(run);
}

bool EventMgr::SendersMayDeliver(State& s) {
    ConfigMgr* cfg = g_ConfigMgr;
    if (!cfg || s.stop.Wait(0) || cfg->GetDisableAllNotification()) return false;
    const ConnectionDetails& server = s.server;
    if (!(server.is_sendmail && cfg->IsSmtpEnabled()) && !(server.is_sendtrap && cfg->IsSnmpEnabled()) &&
        !(server.issend_slack && cfg->IsSendToSlack()) && !(server.issend_pagerduty && cfg->IsSendToPagerDuty()))
        return false;
    // Every channel's selection takes only open or stable events (down_count 0 or more) that no
    // user closed after they opened, and PagerDuty's the open ones closed by hand that it had
    // notified (to resolve their incidents); without one no channel has anything to send.
    return EventDBMgr::HasNotifiableEvents(server, s.events, &s.stop);
}

void EventMgr::FinishRound(const std::shared_ptr<RoundRun>& run) {
    State& s = *run->state;
    ConnectionDetails& server = s.server;
    const char* name = run->name.c_str();
    ConfigMgr::RegisterThreadStopEvent(name, PR_GetCurrentThread(), &s.stop);
    RoundHook(name, kRoundWorkersJoined);

    ConfigMgr* cfg = g_ConfigMgr;
    if (cfg && !s.stop.Wait(0)) {
        // The open events counted for the server list on the round's kept connection.
        int critical = 0;
        int warning = 0;
        EventDBMgr::CountOpenEvents(server, s.events, &s.stop, critical, warning);
        const int connected = s.connected.load();
        cfg->StoreEventCounts(server.directoryId.GetText(), critical, warning, &connected);
        if (!s.stop.Wait(0)) cfg->SignalEventProcessing(server);
        if (!s.stop.Wait(0)) {
            if (cfg->GetDisableAllNotification()) {
                cfg->SetNotificationFailed(0);
            } else {
                void (*observer)(const char*, const char*) = s_senderObserver.load();
                struct Sender {
                    const char* what;
                    int on;
                    int (EventMgr::*send)();
                } senders[] = {
                    {"mail", server.is_sendmail && cfg->IsSmtpEnabled(), &EventMgr::ProcessMailNotifications},
                    {"snmp", server.is_sendtrap && cfg->IsSnmpEnabled(), &EventMgr::ProcessTrapNotifications},
                    {"slack", server.issend_slack && cfg->IsSendToSlack(), &EventMgr::ProcessSlackNotifications},
                    {"pagerduty", server.issend_pagerduty && cfg->IsSendToPagerDuty(),
                     &EventMgr::ProcessPagerDutyNotifications},
                };
                // Syslog delivery does not exist: its switch is only asked.
                if (server.write_to_syslog) cfg->IsWriteToSyslog();
                int allSent = 1;
                EventMgr& round = *run->round;
                for (const Sender& sender : senders) {
                    if (!sender.on || s.stop.Wait(0)) continue;
                    if (observer) observer(name, sender.what);
                    if (!(round.*sender.send)()) allSent = 0;
                }
                // This server's outcome: another server's round that delivered everything does
                // not clear it.
                if (!s.stop.Wait(0))
                    cfg->SetNotificationFailed(allSent ? 0 : 1, server.directoryId.GetLength()
                                                                    ? server.directoryId.GetText()
                                                                    : server.name.GetText());
            }
        }
    }
    // The senders' connection belongs to this round, not to the thread that ran it.
    CloseSenderConnection();
    // A stopped round (the server stopping or going away) lets its stores go.
    if (s.stop.Wait(0)) {
        s.stores.Close();
        s.cache.reset();
    }

    ConfigMgr::UnregisterThreadStopEvent(name);
    RoundHook(name, kRoundFinished);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        server.eventMgr = s.owner;
    }
    s.roundDone.Signal();
}

// ---------------------------------------------------------------------------------------------
// One evaluation

namespace {

bool StopPointHit(int point, int mode) {
    const int at = s_stopPoint.load();
    if (!at || at != point) return false;
    const int onMode = s_stopPointMode.load();
    return onMode < 0 || onMode == mode;
}

}  // namespace

int EventMgr::SignalModeReady(int mode) {
    if (mode != 0 && mode != 1) return 1;
    State& s = *m_state;
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.detached && s.server.cacheGates[mode]) s.server.cacheGates[mode]->Signal();
    return 1;
}

namespace {

// The slots an evaluation reads its counters into, kept by the thread between its evaluations:
// the array is made once for the largest count seen and each slot's texts keep their buffers,
// so an evaluation does not make and free a thousand small blocks and a block of about a
// hundred KiB. The caller empties a slot before it reads into it. (An evaluation never runs
// inside another on the same thread.)
// Each mode has its own, as a round writes both modes' records together after both ran.
CounterAlertInfo* ThreadSlots(int count, int mode) {
    thread_local std::unique_ptr<CounterAlertInfo[]> slots[2];
    thread_local int capacity[2] = {0, 0};
    const int m = mode == 1 ? 1 : 0;
    if (count < 1) count = 1;
    if (!slots[m] || capacity[m] < count) {
        slots[m].reset();
        slots[m].reset(new CounterAlertInfo[count]);
        capacity[m] = count;
    }
    return slots[m].get();
}

}  // namespace

void EventMgr::ClearAlertSlot(CounterAlertInfo& slot) {
    for (qxString* text : {&slot.GID, &slot.CID, &slot.samplingTimeframe, &slot.Group, &slot.Name, &slot.threshold,
                           &slot.Value, &slot.advice, &slot.MailAlert, &slot.RetryOverride, &slot.NotifyStableOverride,
                           &slot.Catalog, &slot.MailTo, &slot.MailToCritical, &slot.MailToWarning, &slot.AlertCondition,
                           &slot.Critical, &slot.Warning, &slot.Uptime, &slot.WarmUpRequired,
                           &slot.NotifyTillStableOverride, &slot.ReminderIntervalOverride})
        text->Clear();
    slot.alertType = 0;
    slot.SendStatusInfo = 0;
    slot.alerting = 0;
}

int EventMgr::IsWarmUpInterval(const ConnectionDetails& server, const CounterAlertInfo* slots, int count) {
    // The collection interval of a MySQL server as its collection thread uses it.
    const int interval = server.capture_interval < 1 ? 300 : server.capture_interval;
    for (int i = 0; i < count; ++i) {
        // A delta counter's Uptime is the seconds between the two samples it compares.
        const char* text = slots[i].Uptime.GetText();
        char* end = nullptr;
        const double elapsed = strtod(text, &end);
        if (end == text || *end) continue;
        if (elapsed >= 0 && elapsed * 2 < interval) return 1;
    }
    return 0;
}

bool EventMgr::EvaluateMonitorsAdvisorsJS(int mode) {
    ModeResult result;
    if (!EvaluateMode(mode, result)) return false;
    return WriteModes(&result, 1) != 0;
}

int EventMgr::WriteModes(ModeResult* results, int count) {
    State& s = *m_state;
    EventDBMgr::EventRecords parts[2];
    ModeResult* writing[2];
    int n = 0;
    for (int i = 0; i < count && i < 2; ++i) {
        if (!results[i].write) continue;
        parts[n].records = results[i].slots;
        parts[n].count = results[i].kept;
        parts[n].connected = s.connected.load();
        parts[n].now = results[i].now;
        writing[n++] = &results[i];
    }
    if (n == 0) return 1;
    bool ok[2] = {false, false};
    EventDBMgr::UpdateEventTables(s.server, parts, n, &s.stop, s.events, ok);
    int all = 1;
    for (int i = 0; i < n; ++i) {
        ModeResult& r = *writing[i];
        if (!ok[i]) {
            // Every failure opens the mode's ready event, so nobody waits for this evaluation in vain.
            SignalModeReady(r.mode);
            all = 0;
            continue;
        }
        if (!r.hostCollected && !r.leaveOutSystem) s.systemQuiet[r.mode] = SystemEventsSettled(r.slots, r.kept, r.mode);
    }
    return all;
}

bool EventMgr::EvaluateMode(int mode, ModeResult& result) {
    bool again = false;
    const bool ok = EvaluateModeWith(mode, result, s_keepResults.load(), again);
    // A round that reused results and then found a counter keeping state between counters (or
    // an element it could not place) is evaluated again in full.
    if (again) return EvaluateModeWith(mode, result, false, again);
    return ok;
}

bool EventMgr::EvaluateModeWith(int mode, ModeResult& result, bool useKept, bool& again) {
    State& s = *m_state;
    again = false;
    result = ModeResult();
    result.mode = mode;
    const ConnectionDetails& server = s.server;
    qxEvent* stop = &s.stop;
    auto stopped = [&](int point) { return stop->Wait(0) || StopPointHit(point, mode); };
    App* app = GetApp();
    CounterMgr* counters = CounterMgr::PeekInstance();
    qxJSRuntime* runtime = app ? app->GetNextAlertJSRuntime() : nullptr;
    KeptResults& keptResults = s.kept[mode == 1 ? 1 : 0];
    // Without keeping, nothing is recorded either.
    const bool keeping = s_keepResults.load();
    if (!keeping) keptResults.Clear();
    if (!runtime || !counters) {
        keptResults.Clear();
        // Every failure opens the mode's ready event, so nobody waits for this evaluation in vain.
        SignalModeReady(mode);
        return false;
    }

    qxString debugServer;
    if (g_ConfigMgr) g_ConfigMgr->GetDebugServer(debugServer);
    auto debugLine = [&](const char* text) {
        if (debugServer.GetLength() && g_MainLog)
            g_MainLog->LogIfServer(&debugServer, kSource, __LINE__, text, server.name.GetText());
    };

    Evaluation evaluation;
    evaluation.notifier = this;
    evaluation.mode = mode;
    // The pending error snapshot is stored before the mode's ready event is signalled and on
    // every way out.
    struct ErrorFlush {
        EventMgr* notifier;
        Evaluation& evaluation;
        void Flush() {
            if (!evaluation.hasPendingError) return;
            evaluation.hasPendingError = false;
            notifier->SaveErrorSnapshot(evaluation.pendingError, evaluation.mode);
        }
        ~ErrorFlush() { Flush(); }
    } errorFlush{this, evaluation};
    // Every failure opens the mode's ready event (after the error snapshot is stored), so nobody
    // waits for this evaluation in vain; what was kept is forgotten.
    auto fail = [&]() {
        keptResults.Clear();
        errorFlush.Flush();
        SignalModeReady(mode);
        return false;
    };
    CounterAlertInfo* slots = nullptr;
    int kept = 0;
    // System counters read the host's figures: without host collection they can only say
    // "None". They still run until a round has seen none of them open or stable in the events
    // store (so an alert open when host collection went off is closed, and recovered, by those
    // rounds), and are left out after that while host collection stays off.
    const int hostCollected = server.is_sshneeded == 1 && strcasecmp(server.server_os.GetText(), "other") != 0;
    if (hostCollected) s.systemQuiet[mode] = 0;
    // The first round after the collection (re)started may come before the host collector's
    // first reading (an SSH login and a dozen remote reads): its System counters would say
    // "Host reachable: No". That round is a warm-up for them, as the quick repeat is for the
    // delta counters; a host that really cannot be reached raises at the next round.
    const int systemWarmUp = hostCollected && s.systemWarmUp.load();
    if (systemWarmUp) Record(std::string("SystemWarmUpRound(") + server.name.GetText() + ")");
    const int leaveOutSystem = (!hostCollected && s.systemQuiet[mode]) || systemWarmUp;
    const int alertOnly = leaveOutSystem ? 2 : 1;
    // Read before the walk: a definition changed meanwhile leaves the results under an older
    // generation, which the next round does not reuse.
    const uint64_t generation = DefinitionLock::Generation();
    if (!useKept) keptResults.Clear();
    {
        // The round runs only the stored definitions: its contexts share the heap's built-ins.
        // The recorder goes before the context, the resolver before its parameters.
        std::optional<qxJSContext> cx;
        std::optional<ResolveParams> params;
        std::optional<ResolveMgr> resolver;
        std::optional<RoundRecorder> recorder;
        auto make = [&]() {
            cx.emplace(runtime, &EventMgr::ReportScriptError, &evaluation, qxJSContext::kSharedBuiltins);
            params.emplace(&*cx, server, mode);
            params->stop = stop;
            params->keptStores = &s.stores;
            resolver.emplace(*params);
            recorder.emplace(keeping ? &keptResults : nullptr, &*cx, generation, server.group_configuration.GetText(), alertOnly,
                             &evaluation.reports);
        };
        make();
        if (!cx->IsValid() || stopped(kStopAtStart)) return fail();
        // The inputs of the kept results are read again first; an error among them (a value gone)
        // leaves this context marked, so the walk gets a fresh one and reuses nothing.
        evaluation.muted = true;
        const bool probed = recorder->Probe();
        evaluation.muted = false;
        if (!probed) {
            recorder.reset();
            resolver.reset();
            params.reset();
            cx.reset();
            keptResults.Clear();
            make();
            if (!cx->IsValid() || stopped(kStopAtStart)) return fail();
        }
        debugLine("start EvaluateMonitorsAdvisorsJS");
        const int evaluated = counters->EvaluateAllMonitors(&*cx, server.group_configuration.GetText(), stop, mode,
                                                            alertOnly, &*recorder);
        debugLine("end EvaluateMonitorsAdvisorsJS");
        if (!evaluated || stopped(kStopAfterEvaluate)) return fail();
        qxJSValue all = cx->LookupProperty(cx->GetGlobalObject(), "_ALL_COUNTERS");
        if (all.IsVoid()) return fail();
        CountersArray array(&*cx, all);

        // The server's start time is read once, when the first warm-up counter needs it, from
        // the evaluation's own mysql.data.
        int64_t serverStart = -1;
        if (stopped(kStopAfterStartTime)) return fail();
        const int length = array.GetLength();
        if (length < 0 || stopped(kStopAfterLength)) return fail();
        const char* timeframe = mode == 0 ? "All Time/Current" : "Delta - Last two collections";
        if (stopped(kStopAfterTimeframe)) return fail();

        // The kept results this round reuses, in the array's order: each goes in before the first
        // element of the walk that sorts after it.
        const std::vector<const KeptResults::Stored*> reused = recorder->ReusedInOrder();
        const int reusing = recorder->ReusedCount();
        size_t nextReused = 0;
        bool misplaced = false;
        long long lastKey = LLONG_MIN;
        auto place = [&](const PlannedCounter& c) {
            const long long key = (static_cast<long long>(c.gseq) << 32) + static_cast<unsigned>(c.cseq + 0x80000000u);
            if (key <= lastKey) misplaced = true;
            lastKey = key;
        };

        // The record of slots[kept] as the round keeps it; 0 when it is dropped, -1 on a stop.
        auto finish = [&](CounterAlertInfo& slot) -> int {
            const bool hasUptime = slot.Uptime.GetLength() > 0;
            if ((mode == 0) == hasUptime || EqualsNoCase(slot.Value, "MGD")) return 0;
            slot.samplingTimeframe.SetAs(timeframe);
            slot.alerting = 0;
            int type = 0;
            if (EqualsNoCase(slot.AlertCondition, "Critical"))
                type = 3;
            else if (EqualsNoCase(slot.AlertCondition, "Warning"))
                type = 2;
            else if (EqualsNoCase(slot.AlertCondition, "None"))
                type = 1;
            slot.alertType = type;
            if (!EqualsNoCase(slot.MailAlert, "Yes") && type == 0) return 0;
            if (type == 1)
                slot.alerting = 0;
            else if (EqualsNoCase(slot.WarmUpRequired, "Yes")) {
                if (serverStart == -1 && !resolver->ReadServerStartTime(serverStart))
                    serverStart = ObjectBase::GetServerStartTime(&server);
                slot.alerting = IsWarmUpOver(serverStart);
            }
            else
                slot.alerting = 1;
            if (!slot.RetryOverride.GetLength()) slot.RetryOverride.SetAs("0");
            if (!slot.Catalog.GetLength()) slot.Catalog.SetAs("MySQL");
            if (type == 3)
                slot.threshold.SetAs(slot.Critical);
            else if (type == 2)
                slot.threshold.SetAs(slot.Warning);
            if (stopped(kStopInCounter)) return -1;
            ++kept;
            return 1;
        };
        // The kept results that sort before key (all of them with none).
        auto reuseBefore = [&](const PlannedCounter* before) -> int {
            while (nextReused < reused.size()) {
                const KeptResults::Stored* entry = reused[nextReused];
                if (before && (entry->counter.gseq > before->gseq ||
                               (entry->counter.gseq == before->gseq && entry->counter.cseq >= before->cseq)))
                    break;
                ++nextReused;
                place(entry->counter);
                CounterAlertInfo& slot = slots[kept];
                KeptResults::DecodeRecord(entry->record, slot);
                if (finish(slot) < 0) return -1;
            }
            return 0;
        };

        // One slot per element (and kept result) at most, the thread's own; a dropped element's
        // slot is taken by the next one (each is emptied before it is read). With kept results an
        // element is read into the last slot first, to learn where it goes.
        const int total = length + static_cast<int>(reused.size());
        slots = ThreadSlots(total + 1, mode);
        CounterAlertInfo& scratch = slots[total];
        // Each element is read in its share of one time-out of the heap: one that runs past it
        // fails alone (its Value "(n/a)"), the others are read.
        qxJSTimeBudget budget(runtime->GetTimeoutMs());
        for (int i = 1; i <= length; ++i) {
            if (stopped(kStopAtCounterHead)) return fail();
            CounterAlertInfo& slot = reused.empty() ? slots[kept] : scratch;
            ClearAlertSlot(slot);
            // A counter the mode drops by its Uptime is read no further (its value functions are
            // not run): mode 0 keeps the counters without one, mode 1 those with one.
            recorder->BeginElement();
            bool read = false, late = false;
            {
                qxJSDeadlineScope share(budget.Share());
                read = array.GetCounterAlertInfo(i, slot, stop, mode == 1 ? 1 : 0,
                                                 [&](int gid, int cid) { recorder->IdentifyElement(gid, cid); });
                late = !read && array.RanOutOfTime();
            }
            PlannedCounter planned;
            if ((read || late) && recorder->Recording() && !recorder->LastElementCounter(planned)) {
                int gid = 0, cid = 0;
                if (array.GetElementIds(i, gid, cid)) recorder->IdentifyElement(gid, cid);
            }
            recorder->EndElement(slot, read);
            if (late)
                CounterMgr::LogCounterOutOfTime(server.name.GetText(),
                                                (std::string(slot.Group.GetText()) + " -- " + slot.Name.GetText()).c_str());
            if ((!read && !late) || stopped(kStopInCounter)) return fail();
            if (recorder->LastElementCounter(planned)) {
                if (reuseBefore(&planned) < 0) return fail();
                place(planned);
            } else if (reusing) {
                misplaced = true;
            }
            if (&slot == &scratch) CopyAlertInfo(slots[kept], scratch);
            // One whose condition was not read before its time ran out is not judged this round:
            // its events stay as they are.
            if (late && (!slots[kept].AlertCondition.GetLength() ||
                         EqualsNoCase(slots[kept].AlertCondition, CounterMgr::kOutOfTimeValue)))
                continue;
            if (finish(slots[kept]) < 0) return fail();
        }
        if (reuseBefore(nullptr) < 0) return fail();
        if (stopped(kStopAfterLast)) return fail();
        // A counter that left state for other counters (a global it made or changed) makes the
        // results of the counters after it depend on more than their reads: nothing is kept, and a
        // round that reused results is run again in full; so is one whose order could not be
        // told.
        if (!recorder->GlobalsUnchanged() || misplaced) {
            recorder->Drop();
            if (reusing) {
                Record(std::string("KeptResultsDropped(") + server.name.GetText() + ")");
                again = true;
                return false;
            }
        } else {
            recorder->Commit();
        }
        if (auto* observer = s_counterRunObserver.load())
            recorder->ForEachCounter(
                [&](int gid, int cid, bool reused) { observer(server.name.GetText(), mode, gid, cid, reused); });
        s_countersRun.fetch_add(static_cast<uint64_t>(recorder->RunCount()));
        s_countersKept.fetch_add(static_cast<uint64_t>(reusing));
    }
    // Nothing kept: events.data is left as it is.
    if (kept == 0) return true;
    // A delta round over a sample interval below half the configured one (the quick repeat
    // after a server is added, edited or started) is only a warm-up: it records nothing.
    if (mode == 1 && IsWarmUpInterval(server, slots, kept)) {
        Record(std::string("WarmUpRound(") + server.name.GetText() + ")");
        return true;
    }
    // The records are stamped with the time the evaluation ended, whenever they are written.
    result.write = true;
    result.slots = slots;
    result.kept = kept;
    result.now = static_cast<int64_t>(time(nullptr));
    result.hostCollected = hostCollected;
    result.leaveOutSystem = leaveOutSystem;
    return true;
}

int EventMgr::SystemEventsSettled(const CounterAlertInfo* slots, int count, int mode) {
    State& s = *m_state;
    std::set<std::pair<int, int>> system;
    for (int i = 0; i < count; ++i)
        if (EqualsNoCase(slots[i].Catalog, "System"))
            system.emplace(atoi(slots[i].GID.GetText()), atoi(slots[i].CID.GetText()));
    qxSQLite* db = s.events.Get(s.server, &s.stop);
    if (!db) return 0;
    // Open (down_count above 0) or stable (0, its notice still due) events of those counters.
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, "SELECT group_id, counter_id FROM events WHERE down_count >= 0")) return 0;
    int settled = 1;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (system.count({sqlite3_column_int(stmt, 0), sqlite3_column_int(stmt, 1)})) settled = 0;
    if (rc != SQLITE_DONE) settled = 0;
    db->Finalize(&stmt);
    return settled;
}

void EventMgr::ReportScriptError(qxJSContext* cx, const char* message, const qxJSErrorReport* report) {
    Evaluation* evaluation = cx ? static_cast<Evaluation*>(cx->GetOwner()) : nullptr;
    if (!evaluation || !evaluation->notifier) return;
    if (evaluation->muted) return;
    ++evaluation->reports;
    // A counter that tries to change a built-in the alert heaps share is named in the log, once
    // per server, counter and message while the service runs (it fails so in every round).
    if (message && strstr(message, "is a built-in and cannot be changed")) {
        static std::mutex lock;
        static std::set<std::string> logged;
        const char* name = evaluation->notifier->GetServerDetails().name.GetText();
        const char* counter = report && report->filename ? report->filename : "";
        const std::string key = std::string(name) + '\n' + counter + '\n' + message;
        bool first;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (logged.size() >= 1000) logged.clear();
            first = logged.insert(key).second;
        }
        if (first)
            qxLogError(kSource, __LINE__, -1, name,
                       "Counter \"%s\" changes a built-in that every counter shares; the change is refused and the "
                       "counter fails: %s",
                       counter, message);
    }
    qxString text(message ? message : ""), counter(report && report->filename ? report->filename : "");
    text.EscapeJSON();
    counter.EscapeJSON();
    Evaluation* pending = static_cast<Evaluation*>(cx->GetOwner());
    pending->pendingError.Sprintf("[{\"Error\":\"%s, Counter:%s\"}]", text.GetText(), counter.GetText());
    pending->hasPendingError = true;
}

void EventMgr::SaveErrorSnapshot(const qxString& snapshot, int mode) {
    // On the round's kept cache.data when this is the round-side notifier, else on one opened
    // for the write.
    if (m_roundSide) {
        if (CacheDbMgr* cache = KeptCache(*m_state)) cache->SaveEvaluation(snapshot, mode, 0, 0);
        return;
    }
    CacheDbMgr cache(GetServerDetails(), GetStopEvent(), 0);
    if (cache.IsOpen()) cache.SaveEvaluation(snapshot, mode, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// The stop routine and test hooks

int EventMgr::StopAllRounds(uint32_t waitMs) {
    {
        std::lock_guard<std::mutex> guard(s_statesLock);
        for (State* state : States()) state->stop.Signal();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (s_liveRounds.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 1;
}

void EventMgr::SetRoundHookForTest(void (*hook)(const char*, int)) { s_roundHook.store(hook); }

void EventMgr::SetSenderObserverForTest(void (*observer)(const char*, const char*)) {
    s_senderObserver.store(observer);
}

void EventMgr::SetStopPointForTest(int point, int mode) {
    s_stopPointMode.store(mode);
    s_stopPoint.store(point);
}

void EventMgr::SetDestroyWaitForTest(uint32_t ms) { s_destroyWaitMs.store(ms ? ms : kDefaultDestroyWaitMs); }

void EventMgr::SetKeepResults(bool keep) { s_keepResults.store(keep); }

bool EventMgr::GetKeepResults() { return s_keepResults.load(); }

void EventMgr::SetCounterRunObserverForTest(void (*observer)(const char*, int, int, int, bool)) {
    s_counterRunObserver.store(observer);
}

size_t EventMgr::KeptResultsBytesForTest() const { return m_state->kept[0].Bytes() + m_state->kept[1].Bytes(); }

void EventMgr::GetCounterRunsForTest(uint64_t& run, uint64_t& kept) {
    run = s_countersRun.load();
    kept = s_countersKept.load();
}

int EventMgr::LiveRoundThreadsForTest() { return s_liveRounds.load(); }

int EventMgr::RoundPoolThreadsForTest() { return s_poolThreads.load(); }

int EventMgr::RoundPoolLimitForTest() { return RoundPoolLimit(); }

int EventMgr::LiveStatesForTest() { return s_liveStates.load(); }

void EventMgr::GetCurrentName(qxString& out) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    out.SetAs(m_state->name);
}

std::vector<std::string> EventMgr::GetCallsForTest() {
    std::lock_guard<std::mutex> guard(s_callsLock);
    return Calls();
}

void EventMgr::RecordCallForTest(const std::string& call) { Record(call); }

void EventMgr::ClearCallsForTest() {
    std::lock_guard<std::mutex> guard(s_callsLock);
    Calls().clear();
}
