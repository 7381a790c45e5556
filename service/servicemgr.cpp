// ServiceMgr: the server's run loop, the HTTP listener and the connection threads.
#include "service/servicemgr.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "collect/historymgr.h"
#include "collect/udomgr.h"
#include "counters/countermgr.h"
#include "platform/qxplatform.h"
#include "platform/qxtrace.h"
#include "reports/chartreaders.h"
#include "reports/showall.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "service/starttrap.h"
#include "service/testhooks.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxresourcemgr.h"
#include "src/qxsocket.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "web/requestdispatch.h"

ServiceMgr* g_ServiceMgr = nullptr;

namespace {

const char kSource[] = "servicemgr";
const char* const kServiceUnavailable = qxHttpRequest::kServiceUnavailable;
// Connections still without their whole request head after this long are closed while the
// server is over three quarters full, so that the quarter kept for signed-in users frees up.
constexpr int64_t kHeadlessCutMs = 2000;
// The listener looks at the stop event at least this often (a stop also wakes it at once, so
// this is only a fallback; each idle wake-up costs CPU).
constexpr int kListenerWaitMs = 60000;
// A refused connection is kept half-closed this long so the client reads the 503 before the
// connection goes; at most this many are kept at once.
constexpr int kRefusedLingerMs = 2000;
constexpr size_t kMaxRefusedLingering = 64;
// A connection worker that found no work for this long ends, unless it is one of the last
// kKeptWorkers (kept for the next requests).
constexpr int kWorkerIdleMs = 30000;
constexpr int kKeptWorkers = 4;
// Blocks of at least this size are mapped on their own and returned to the system when freed,
// so the memory of large requests leaves with them (the allocator's own, adaptive threshold
// would keep up to twice the largest body in every thread arena).
constexpr int kMmapThreshold = 1 << 20;
// Free memory in the allocator's heaps goes back to the system once the web has been quiet for
// kTrimQuietMs after serving connections (at most every kTrimLeastMs), and every kTrimEveryMs
// whatever the web does (what collection and alert rounds freed). The run loop looks every
// kTrimLookMs while web work may make a trim due, and sleeps until the periodic one otherwise.
constexpr int kTrimLookMs = 1000;
constexpr int64_t kTrimQuietMs = 2000;
constexpr int64_t kTrimLeastMs = 10000;
constexpr int64_t kTrimEveryMs = 60000;
// ... the last only when the heaps' free bytes reach both of these.
constexpr size_t kTrimFreeLeast = 16u << 20;
constexpr size_t kTrimFreeShare = 8;
// Before each of those trims the script heaps give back what requests left in them: a heap
// without a request for kScriptHeapIdleMs is released whole (made again on next use); an alert
// heap only after kAlertHeapIdleMs without a round (rounds come every collection interval).
constexpr uint32_t kScriptHeapIdleMs = 2000;
constexpr uint32_t kAlertHeapIdleMs = 2 * 3600 * 1000;
// The JSON interface's kept forms of the servers' evaluations (reports/showall.cpp) that no
// request used for kInterfaceFormIdleMs are forgotten at the next trim: a form only serves until
// the server's next round (every collection interval, a minute by default) rewrites what it
// was made from, and a burst of requests over many servers left one for each of them.
constexpr int64_t kInterfaceFormIdleMs = 2 * 60 * 1000;
// The initial administrator password file made by this start; written before Run starts the
// listener, read by the listener.
std::string g_initialPasswordFile;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZED_STACKS 1
#endif
#ifdef QV_SANITIZED_STACKS
// Sanitizers grow every frame; their builds give connection threads more room.
constexpr unsigned kStackSize = ServiceMgr::kConnectionStackSize * 8;
#else
constexpr unsigned kStackSize = ServiceMgr::kConnectionStackSize;
#endif

// The listener mutex guards every test, signal and destruction of the stop event and of the
// listener's wake-up descriptor. Its slot is read without the mutex by Stop, hence atomic.
std::atomic<qxMutex*> s_listenerMutex{nullptr};
qxEvent* s_stopEvent = nullptr;  // under the listener mutex
int s_wakeFd = -1;               // under the listener mutex; eventfd that wakes the listener
// Set by every Stop. Run honours it when it creates the stop event, so a stop that came
// before the event existed is not lost.
std::atomic<int> s_stopRequested{0};

// The start-up gate: 0 not created (counts as open), 1 closed, 2 open.
enum { kGateAbsent = 0, kGateClosed = 1, kGateOpen = 2 };
std::atomic<int> s_gate{kGateAbsent};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One live connection, by its descriptor.
struct Slot {
    int64_t since = 0;       // accepted (steady milliseconds)
    uint32_t address = 0;    // the peer's IPv4 address
    bool counted = false;    // counted in Connections::perAddress (until its reply goes out)
    bool headIn = false;     // its request head has arrived
    bool trusted = false;    // counted in Connections::trusted (and in perHolder under holder)
    std::string holder;      // the user whose session or token it came with, in lower case
    bool answering = false;  // its request was read; the stop routine lets it finish
    bool signIn = false;     // admitted on a sign-in connection (Connections::signIn)
    bool cut = false;        // shut down by the stop routine or for want of room
};

// Live connections. Allocated once and never freed: detached threads may still leave it while
// the process ends.
struct Connections {
    std::mutex lock;
    std::condition_variable idle;
    int live = 0;
    int trusted = 0;          // of those, requests known to come with a valid session or token
    int maxConnections = ServiceMgr::kDefaultMaxConnections;
    std::unordered_map<uint32_t, int> perAddress;  // live connections of each IPv4 peer not yet replying
    std::unordered_map<std::string, int> perHolder;  // trusted connections of each user
    int signIn = 0;           // connections admitted as sign-ins beyond the open share
    std::unordered_set<uint32_t> signInAddresses;  // the addresses holding one of those
    bool stopping = false;
    std::unordered_map<int, Slot> slots;
};

// The connections any sender may take: three quarters of the cap. The rest is kept for
// requests with a valid session or token.
int OpenShare(int maxConnections) { return maxConnections - maxConnections / 4; }

// The trusted connections one user (all of its sessions and tokens together) may hold at once:
// half the kept quarter, at least one, so that one signed-in account never takes the whole of it.
int HolderCap(int maxConnections) { return std::max(1, maxConnections / 4 / 2); }

// Connections beyond the open share kept for sign-in requests without a session: a few
// (Max_connections / 16, 1 to 8), at most one per address. They come out of the kept quarter.
int SignInSlots(int maxConnections) { return std::max(1, std::min(8, maxConnections / 16)); }
// The largest body a sign-in connection reads: a login form needs far less, and a sender at the
// floor rate gives the connection back within max(2 s, this / Request_body_min_rate).
constexpr long long kSignInBodyBytes = 4096;

std::string LowerCase(const char* text) {
    std::string out(text ? text : "");
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Connections& Live() {
    static Connections* connections = new Connections;
    return *connections;
}

// The peer's IPv4 address in host order (0 when it cannot be told).
uint32_t PeerAddress(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
    return ntohl(sa.sin_addr.s_addr);
}

// Gives back the connection's share of its address (under the lock).
void UncountAddress(Connections& c, Slot& slot) {
    if (!slot.counted) return;
    slot.counted = false;
    auto it = c.perAddress.find(slot.address);
    if (it != c.perAddress.end() && --it->second <= 0) c.perAddress.erase(it);
}

// The client closed or reset the connection and nothing it sent is left to read. Looked at only
// for connections whose request head has not arrived: such a connection will never bring a
// request (no byte can follow the end of its stream), whatever its worker still has to do.
bool PeerGone(int fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// At the address's cap: the connections of the address that the client has already given up
// before sending a request stop counting against it (under the lock). Clients open such
// connections routinely: wrk opens a spare one after every reply that ends with the connection
// and closes it unused, browsers open connections ahead of need and drop them; until their
// worker got round to reading the end of the stream they counted, and under load the next
// request of the same address found the cap taken. (A request whose head a worker has read
// whole but not yet parsed when its client closes its sending side may stop counting a moment
// early; it is answered as before.) The descriptors are valid here: a slot is forgotten under
// the lock before its socket is closed.
void UncountGone(Connections& c, uint32_t address) {
    for (auto& entry : c.slots) {
        Slot& slot = entry.second;
        if (!slot.counted || slot.address != address || slot.headIn || slot.answering) continue;
        if (PeerGone(entry.first)) UncountAddress(c, slot);
    }
}

// Counts a new connection thread unless a cap is reached (all connections, or those of the
// peer's address, not counting the ones its client gave up without a request) or the server is
// stopping.
bool AdmitConnection(int fd, uint32_t address, int maxConnections, int maxPerAddress) {
    Connections& c = Live();
    std::lock_guard<std::mutex> guard(c.lock);
    c.maxConnections = maxConnections;
    if (c.stopping || c.live >= maxConnections) return false;
    auto it = c.perAddress.find(address);
    if (it != c.perAddress.end() && it->second >= maxPerAddress) {
        UncountGone(c, address);
        it = c.perAddress.find(address);
        if (it != c.perAddress.end() && it->second >= maxPerAddress) return false;
    }
    ++c.live;
    ++c.perAddress[address];
    Slot& slot = c.slots[fd];
    slot = Slot();
    slot.since = NowMs();
    slot.address = address;
    slot.counted = true;
    return true;
}

// The reply of a request starts to go out: the connection no longer counts against its
// address, so a client that sends its next request as soon as it has read this reply finds its
// slot free. It still counts against Max_connections until its thread is done with it.
void ReplyStarting(qxHttpRequest& request) {
    Connections& c = Live();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.slots.find(request.GetHandle());
    if (it != c.slots.end()) UncountAddress(c, it->second);
}

// The "_object" and "_action" of a login ("Login" exactly, as the route table has it; the
// action in any case, as the user object looks it up).
bool IsSignIn(qxHttpRequest& request) {
    if (request.GetParamCount("_object") == 0 || request.GetParamCount("_action") == 0) return false;
    return request.GetParam("_object")->Compare("Login") == 0 && request.GetParam("_action")->EqualsNoCase("Login");
}

// Whether a head may be a login's: a body of at most kSignInBodyBytes, and either "_object" in
// the query naming "Login", or a form POST with no "_object" in the query (the sign-in page sends
// the form in the body). What the body names is checked once it is read (SignInConfirmed).
bool MayBeSignIn(qxHttpRequest& request) {
    const long long length = request.GetContentLength();
    if (length < 0 || length > kSignInBodyBytes) return false;
    if (request.GetParamCount("_object") > 0) return request.GetParam("_object")->Compare("Login") == 0;
    const qxString* type = request.GetHeader("Content-Type");
    return request.GetMethod() == qxHttpRequest::kPost && length > 0 && type &&
           strncasecmp(type->GetText(), "application/x-www-form-urlencoded", 33) == 0;
}

// Gives back a sign-in connection's place (under the lock).
void UncountSignIn(Connections& c, Slot& slot) {
    if (!slot.signIn) return;
    slot.signIn = false;
    --c.signIn;
    c.signInAddresses.erase(slot.address);
}

// The request head arrived (the request's admission check). Within the open share every
// request goes on; above it only one whose sender has a valid session or token, so that the
// rest of the connections stay free for signed-in users, and only while that user holds fewer
// than HolderCap of them; or, without one, a sign-in on one of the few connections kept for
// them, one per address.
int AdmitHead(qxHttpRequest& request) {
    Connections& c = Live();
    const int fd = request.GetHandle();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto it = c.slots.find(fd);
        if (it == c.slots.end()) return 1;
        if (it->second.cut) return 0;
        it->second.headIn = true;
        if (c.live - c.trusted - c.signIn <= OpenShare(c.maxConnections)) return 1;
    }
    // The trust check may read the token store: asked without the lock.
    qxString user;
    const int trusted = FindTrustedSender(request, user);
    const bool signIn = !trusted && MayBeSignIn(request);
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.slots.find(fd);
    if (it == c.slots.end()) return trusted;
    if (it->second.cut) return 0;
    if (!trusted) {
        Slot& slot = it->second;
        if (!signIn || c.signIn >= SignInSlots(c.maxConnections) || c.signInAddresses.count(slot.address)) return 0;
        slot.signIn = true;
        ++c.signIn;
        c.signInAddresses.insert(slot.address);
        return 1;
    }
    if (!it->second.trusted) {
        const std::string holder = LowerCase(user.GetText());
        auto held = c.perHolder.find(holder);
        if (held != c.perHolder.end() && held->second >= HolderCap(c.maxConnections)) return 0;
        ++c.perHolder[holder];
        it->second.holder = holder;
        it->second.trusted = true;
        ++c.trusted;
    }
    return 1;
}

// Gives back a trusted connection's count of its user (under the lock).
void UncountHolder(Connections& c, Slot& slot) {
    if (!slot.trusted) return;
    slot.trusted = false;
    --c.trusted;
    auto it = c.perHolder.find(slot.holder);
    if (it != c.perHolder.end() && --it->second <= 0) c.perHolder.erase(it);
}

// While more than the open share is taken, closes the connections whose request head has not
// arrived within kHeadlessCutMs. The next time one would be due (steady ms), or -1.
int64_t CutHeadlessConnections(int64_t now) {
    Connections& c = Live();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.live <= OpenShare(c.maxConnections)) return -1;
    int64_t next = -1;
    for (auto& entry : c.slots) {
        Slot& slot = entry.second;
        if (slot.headIn || slot.answering || slot.cut) continue;
        if (now - slot.since >= kHeadlessCutMs) {
            (void)shutdown(entry.first, SHUT_RDWR);
            slot.cut = true;
        } else if (next < 0 || slot.since + kHeadlessCutMs < next) {
            next = slot.since + kHeadlessCutMs;
        }
    }
    return next;
}

// A request admitted on a sign-in connection is a login now that its body is read; anything
// else gets the 503 there. True for every other request.
bool SignInConfirmed(qxHttpRequest& request) {
    {
        Connections& c = Live();
        std::lock_guard<std::mutex> guard(c.lock);
        auto it = c.slots.find(request.GetHandle());
        if (it == c.slots.end() || !it->second.signIn) return true;
    }
    if (IsSignIn(request)) return true;
    (void)request.Send(kServiceUnavailable);
    return false;
}

// The request was read: from now on the stop routine lets it finish. False when the
// connection was cut already.
bool StartAnswering(int fd) {
    Connections& c = Live();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.slots.find(fd);
    if (it == c.slots.end()) return true;
    if (it->second.cut) return false;
    it->second.answering = true;
    return true;
}

// Forgets the descriptor before its socket is closed, so neither the stop routine nor the cut
// of headless connections ever touches a descriptor number that may already belong to
// something else.
void ForgetDescriptor(int fd) {
    Connections& c = Live();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.slots.find(fd);
    if (it == c.slots.end()) return;
    UncountHolder(c, it->second);
    UncountSignIn(c, it->second);
    UncountAddress(c, it->second);
    c.slots.erase(it);
}

// The memory upkeep of the run loop sleeps until its next periodic trim while the web is idle
// (an idle thread woken every second costs its wake-up each time: on a virtual machine about a
// millisecond of CPU). The end of a connection or of a connection worker, which may make a
// trim due, wakes it; only the first after it fell asleep notifies. A stop wakes it always.
struct UpkeepWake {
    std::mutex lock;
    std::condition_variable changed;
    bool woken = false;
    std::atomic<bool> sleeping{false};
};

UpkeepWake& Upkeep() {
    static UpkeepWake* wake = new UpkeepWake;
    return *wake;
}

void WakeUpkeep(bool always) {
    UpkeepWake& u = Upkeep();
    if (!always && !(u.sleeping.load() && u.sleeping.exchange(false))) return;
    {
        std::lock_guard<std::mutex> guard(u.lock);
        u.woken = true;
    }
    u.changed.notify_all();
}

// Sleeps up to ms, until woken or until due() holds (looked at once the wakes are armed, so an
// end just before the sleep is not missed); false when a stop was asked for.
template <class Due>
bool SleepUpkeep(int64_t ms, Due due) {
    UpkeepWake& u = Upkeep();
    std::unique_lock<std::mutex> guard(u.lock);
    u.woken = false;
    u.sleeping.store(true);
    u.changed.wait_for(guard, std::chrono::milliseconds(ms),
                       [&] { return u.woken || s_stopRequested.load() != 0 || due(); });
    u.sleeping.store(false);
    return s_stopRequested.load() == 0;
}

// The connection's thread is done with it (after ForgetDescriptor).
// Connections ended since the start (the memory upkeep looks for quiet times by it).
std::atomic<uint64_t> s_connectionsEnded{0};
// Looks of the memory upkeep since the start (tests).
std::atomic<uint64_t> s_upkeepLooks{0};

void ReleaseConnection() {
    s_connectionsEnded.fetch_add(1);
    WakeUpkeep(false);
    Connections& c = Live();
    std::lock_guard<std::mutex> guard(c.lock);
    if (--c.live <= 0) {
        c.live = 0;
        c.idle.notify_all();
    }
}

// What the listener and its connection threads share; connection threads keep it alive.
struct ListenerContext {
    ListenerSettings settings;
    std::shared_ptr<qxTlsServerContext> tls;
};

struct ListenerArgs {
    std::shared_ptr<const ListenerContext> context;
    std::unique_ptr<qxSocket> socket;  // bound and listening; closed by the listener thread
    qxMutex* mutex;
    qxEvent* stopEvent;
    int wakeFd;
};

// One admitted connection waiting for (or served by) a worker, which owns and deletes it.
struct ConnectionCell {
    qxSocketHandle socket;
    uint32_t address;
    std::shared_ptr<const ListenerContext> context;
};

// The connection workers: threads that serve one connection after another. A connection the
// listener admits goes to a waiting worker, or to a new one when none waits (so every admitted
// connection is served at once and there are never more workers than Max_connections allows
// connections, plus those finishing). A worker that has waited kWorkerIdleMs for work ends,
// unless it is one of the last kKeptWorkers. Allocated once and never freed: the workers are
// detached and may still use it while the process ends.
struct Workers {
    std::mutex lock;
    std::condition_variable work;
    std::deque<ConnectionCell*> queue;
    int threads = 0;  // workers alive
    int waiting = 0;  // of those, waiting for a connection
    int started = 0;  // workers ever started (tests, benches)
};

Workers& Pool() {
    static Workers* workers = new Workers;
    return *workers;
}

void WorkerThread(void*) {
    qxThread::SetCurrentName("qv-web");
    Workers& w = Pool();
    std::unique_lock<std::mutex> guard(w.lock);
    for (;;) {
        bool timedOut = false;
        while (w.queue.empty() && !timedOut) {
            ++w.waiting;
            // One of the kept workers waits for work without a time-out: it would only wake to
            // find that it stays (each idle wake-up costs CPU).
            if (w.threads > kKeptWorkers)
                timedOut = w.work.wait_for(guard, std::chrono::milliseconds(kWorkerIdleMs)) == std::cv_status::timeout;
            else
                w.work.wait(guard);
            --w.waiting;
        }
        if (w.queue.empty()) {
            if (w.threads > kKeptWorkers) {
                --w.threads;
                guard.unlock();
                WakeUpkeep(false);
                return;
            }
            continue;
        }
        ConnectionCell* cell = w.queue.front();
        w.queue.pop_front();
        guard.unlock();
        ServiceMgr::ConnectionThread(cell);
        guard.lock();
    }
}

// Hands an admitted connection to a worker. false when no worker could be started for it (the
// caller then closes it); the cell is then still the caller's. Workers are at most maxWorkers
// (the connection cap): beyond it the connection waits in the queue for the next worker that
// comes free. (A worker that has sent its reply but not yet come back for the next connection
// is neither waiting nor counted free, so on a loaded machine connections arriving meanwhile
// would otherwise each start a worker.)
bool Submit(ConnectionCell* cell, int maxWorkers) {
    Workers& w = Pool();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.queue.push_back(cell);
        // Each queued connection has a waiting worker of its own: wake one.
        if (w.waiting >= static_cast<int>(w.queue.size()) || w.threads >= maxWorkers) {
            w.work.notify_one();
            return true;
        }
        ++w.threads;
        ++w.started;
    }
    qxThread thread;
    if (thread.Create(PR_USER_THREAD, WorkerThread, nullptr, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD, PR_UNJOINABLE_THREAD,
                      kStackSize))
        return true;
    std::lock_guard<std::mutex> guard(w.lock);
    --w.threads;
    auto it = std::find(w.queue.begin(), w.queue.end(), cell);
    if (it == w.queue.end()) return true;  // a worker that came free meanwhile took it
    w.queue.erase(it);
    return false;
}

struct Refused {
    int fd;
    int64_t deadline;
};

// Above the cap: the 503 at once, then the write side closed. The socket stays open a moment
// (see kRefusedLingerMs) so that the client's request is read and the answer is not lost.
void Refuse(int fd, std::vector<Refused>& lingering) {
    (void)send(fd, kServiceUnavailable, strlen(kServiceUnavailable), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)shutdown(fd, SHUT_WR);
    if (lingering.size() >= kMaxRefusedLingering) {
        close(lingering.front().fd);
        lingering.erase(lingering.begin());
    }
    lingering.push_back({fd, NowMs() + kRefusedLingerMs});
}

// Reads what a refused client sent; true when its connection can be closed now.
bool DrainRefused(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

// Test-only: the server list load waits this many milliseconds first, so tests see the gate
// closed (always 0 in the server as shipped).
int StartupDelayMs() {
    const char* text = GetTestHook(TestHook::kStartupDelayMs);
    if (!text) return 0;
    long value = strtol(text, nullptr, 10);
    return value > 0 && value < 3600000 ? static_cast<int>(value) : 0;
}

}  // namespace

ServiceMgr::ServiceMgr() { s_stopRequested.store(0); }

ServiceMgr::~ServiceMgr() {
    qxMutex* mutex = s_listenerMutex.exchange(nullptr);
    delete mutex;
    delete m_listener;
    m_listener = nullptr;
}

int ServiceMgr::SetAction(int action, int* place) {
    if (m_actionRecorded) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Too many arguments");
        return 0;
    }
    *place = action;
    m_actionRecorded = 1;
    return 1;
}

int ServiceMgr::Stop() {
    s_stopRequested.store(1);
    qxMutex* mutex = s_listenerMutex.load();
    if (!mutex) return 0;
    mutex->Lock();
    if (s_stopEvent) s_stopEvent->Signal();
    WakeUpkeep(true);
    if (s_wakeFd >= 0) {
        uint64_t one = 1;
        (void)!write(s_wakeFd, &one, sizeof one);
    }
    mutex->Unlock();
    return 1;
}

int ServiceMgr::IsStartupGateOpen() { return s_gate.load(std::memory_order_acquire) != kGateClosed ? 1 : 0; }

void ServiceMgr::SetStartupGateForTest(int state) { s_gate.store(state); }

int ServiceMgr::GetConnectionCount() {
    Connections& c = Live();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.live;
}

int ServiceMgr::GetHeadlessCount() {
    Connections& c = Live();
    std::lock_guard<std::mutex> guard(c.lock);
    int headless = 0;
    for (const auto& entry : c.slots)
        if (!entry.second.headIn && !entry.second.answering && !entry.second.cut) ++headless;
    return headless;
}

int ServiceMgr::WaitForConnections(uint32_t timeoutMs) {
    qxTrace("ServiceMgr::WaitForConnections");
    Connections& c = Live();
    std::unique_lock<std::mutex> guard(c.lock);
    c.stopping = true;
    // Connections still waiting for their request end now; requests being answered finish.
    for (auto& entry : c.slots) {
        if (entry.second.answering || entry.second.cut) continue;
        (void)shutdown(entry.first, SHUT_RDWR);
        entry.second.cut = true;
    }
    auto done = [&] { return c.live == 0; };
    if (timeoutMs == UINT32_MAX) {
        c.idle.wait(guard, done);
        return 1;
    }
    return c.idle.wait_for(guard, std::chrono::milliseconds(timeoutMs), done) ? 1 : 0;
}

void ServiceMgr::ReadListenerSettings(ListenerSettings& settings) {
    settings.port = ListenerSettings().port;
    settings.address.Clear();
    settings.certFile.Clear();
    settings.keyFile.Clear();
    settings.maxConnections = kDefaultMaxConnections;
    settings.maxPerAddress = kDefaultMaxPerAddress;
    settings.limits = qxHttpLimits();
    settings.limits.headTimeoutMs = kDefaultRequestHeadTimeout * 1000;
    settings.limits.maxBodyBytes = static_cast<int>(kDefaultMaxRequestBody);
    settings.limits.isTrusted = IsTrustedSender;
    settings.limits.admitHead = AdmitHead;
    settings.limits.replying = ReplyStarting;
    settings.limits.minBodyBytesPerSecond = kDefaultBodyMinRate;
    settings.limits.bodyGraceMs = kBodyGraceMs;
    if (!g_ConfigMgr) return;
    settings.port = g_ConfigMgr->GetPort();
    g_ConfigMgr->ReadIniString("Listen_address", "", settings.address, 64);
    g_ConfigMgr->ReadIniString("Https_cert_file", "", settings.certFile, 1024);
    g_ConfigMgr->ReadIniString("Https_key_file", "", settings.keyFile, 1024);
    int timeout = g_ConfigMgr->ReadIniInt("Request_timeout", kDefaultRequestTimeout);
    if (timeout < 1 || timeout > 86400) timeout = kDefaultRequestTimeout;
    int cap = g_ConfigMgr->ReadIniInt("Max_connections", kDefaultMaxConnections);
    if (cap < 1 || cap > 100000) cap = kDefaultMaxConnections;
    settings.maxConnections = cap;
    int perAddress = g_ConfigMgr->ReadIniInt("Max_connections_per_address", kDefaultMaxPerAddress);
    if (perAddress < 1 || perAddress > 100000) perAddress = kDefaultMaxPerAddress;
    settings.maxPerAddress = perAddress;
    int headTimeout = g_ConfigMgr->ReadIniInt("Request_head_timeout", kDefaultRequestHeadTimeout);
    if (headTimeout < 1 || headTimeout > 86400) headTimeout = kDefaultRequestHeadTimeout;
    // Bytes; read as text, since a size may be longer than the INI's integers.
    qxString bodyText;
    g_ConfigMgr->ReadIniString("Max_request_body", "", bodyText, 32);
    long long body = kDefaultMaxRequestBody;
    if (bodyText.GetLength()) {
        char* end = nullptr;
        errno = 0;
        long long value = strtoll(bodyText.GetText(), &end, 10);
        // At most what the piece limit lets a body be made of.
        const long long most = static_cast<long long>(settings.limits.maxPieces) * qxHttpRequest::kPieceSize;
        if (errno == 0 && end && *end == 0 && value >= settings.limits.maxUntrustedBodyBytes && value <= most)
            body = value;
    }
    settings.limits.maxBodyBytes = static_cast<int>(body);
    int minRate = g_ConfigMgr->ReadIniInt("Request_body_min_rate", kDefaultBodyMinRate);
    if (minRate < 0 || minRate > kMaxBodyMinRate) minRate = kDefaultBodyMinRate;
    settings.limits.minBodyBytesPerSecond = minRate;
    const int ms = timeout * 1000;
    settings.limits.receiveTimeoutMs = ms;
    settings.limits.headTimeoutMs = headTimeout * 1000;
    settings.limits.bodyTimeoutMs = ms;
    settings.limits.sendTimeoutMs = ms;
}

void ServiceMgr::SetInitialPasswordFile(const char* path) { g_initialPasswordFile = path ? path : ""; }

void ServiceMgr::GetOpenMessage(const ListenerSettings& settings, const char* passwordFile, qxString& out) {
    const char* host = settings.address.GetText();
    const bool everyAddress = !*host || strcmp(host, "0.0.0.0") == 0;
    GetOpenMessage(settings, passwordFile,
                   everyAddress ? qxPlatform::GetNonLoopbackIPv4Addresses() : std::vector<std::string>(), out);
}

void ServiceMgr::GetOpenMessage(const ListenerSettings& settings, const char* passwordFile,
                                const std::vector<std::string>& hostAddresses, qxString& out) {
    const bool tls = settings.certFile.GetLength() && settings.keyFile.GetLength();
    const char* scheme = tls ? "https" : "http";
    const char* host = settings.address.GetText();
    const bool everyAddress = !*host || strcmp(host, "0.0.0.0") == 0;
    if (everyAddress) host = "127.0.0.1";
    out.Sprintf("Open %s://%s:%d/", scheme, host, settings.port);
    if (everyAddress) {
        for (const std::string& address : hostAddresses) {
            if (address.empty() || address == "127.0.0.1") continue;
            qxString more;
            more.Sprintf(" or %s://%s:%d/", scheme, address.c_str(), settings.port);
            out.Add(more.GetText());
        }
    }
    if (passwordFile && *passwordFile) {
        out.Add(" and sign in as admin with the password in ");
        out.Add(passwordFile);
    }
}

int ServiceMgr::GetPlainEveryAddressWarning(const ListenerSettings& settings, qxString& out) {
    out.Clear();
    const bool tls = settings.certFile.GetLength() && settings.keyFile.GetLength();
    const char* host = settings.address.GetText();
    if (tls || (*host && strcmp(host, "0.0.0.0") != 0)) return 0;
    out.Sprintf("The web port %d is open on every address of this machine in clear text (plain HTTP): set "
                "Listen_address=127.0.0.1 in Qorval.ini to limit it to this machine, or Https_cert_file and "
                "Https_key_file for TLS (see the security notes in README.md).",
                settings.port);
    return 1;
}

void ServiceMgr::GetListenFailure(const ListenerSettings& settings, int error, const char* iniPath, qxString& out) {
    const char* ini = iniPath && *iniPath ? iniPath : "Qorval.ini";
    const char* address = settings.address.GetText();
    switch (error) {
    case EADDRINUSE:
        out.Sprintf("Qorval cannot open its web port: port %d is already in use by another program (set Port in %s "
                    "to a free port)",
                    settings.port, ini);
        return;
    case EADDRNOTAVAIL:
        out.Sprintf("Qorval cannot open its web port: %s is not an address of this machine (Listen_address in %s)",
                    address, ini);
        return;
    case EACCES:
        out.Sprintf("Qorval cannot open its web port: port %d needs administrator rights (ports below 1024; set Port "
                    "in %s to 1024 or above)",
                    settings.port, ini);
        return;
    case EINVAL:
        if (*address) {
            out.Sprintf("Qorval cannot open its web port: Listen_address %s in %s is not a dotted IPv4 address",
                        address, ini);
            return;
        }
        break;
    default:
        break;
    }
    out.Sprintf("Qorval cannot open its web port: port %d%s%s: %s (Port and Listen_address in %s)", settings.port,
                *address ? " on " : "", address, strerror(error), ini);
}

void ServiceMgr::ListenerThread(void* arg) {
    qxThread::SetCurrentName("qv-listen");
    auto* args = static_cast<ListenerArgs*>(arg);
    const ListenerSettings& settings = args->context->settings;
    qxSocket& listener = *args->socket;
    {
        qxString open;
        GetOpenMessage(settings, g_initialPasswordFile.c_str(), open);
        qxLogMsg(open.GetText());
        printf("%s\n", open.GetText());
        qxString warning;
        if (GetPlainEveryAddressWarning(settings, warning)) {
            qxLogMsg(warning.GetText());
            printf("%s\n", warning.GetText());
        }
        fflush(stdout);
    }

    std::vector<Refused> lingering;
    std::vector<pollfd> fds;
    for (;;) {
        args->mutex->Lock();
        const int stop = args->stopEvent->Wait(0);
        args->mutex->Unlock();
        if (stop) break;

        const int64_t now = NowMs();
        int waitMs = kListenerWaitMs;
        const int64_t nextCut = CutHeadlessConnections(now);
        if (nextCut >= 0) waitMs = static_cast<int>(std::min<int64_t>(waitMs, std::max<int64_t>(0, nextCut - now)));
        fds.assign({{listener.GetHandle(), POLLIN, 0}, {args->wakeFd, POLLIN, 0}});
        for (const Refused& r : lingering) {
            fds.push_back({r.fd, POLLIN, 0});
            waitMs = static_cast<int>(std::min<int64_t>(waitMs, std::max<int64_t>(0, r.deadline - now)));
        }
        int ready = poll(fds.data(), fds.size(), waitMs);
        if (ready < 0 && errno != EINTR) break;

        // Refused connections: closed once the client is done or their time is up.
        const int64_t after = NowMs();
        for (size_t i = lingering.size(); i-- > 0;) {
            const pollfd& p = fds[i + 2];
            bool finished = after >= lingering[i].deadline;
            if (!finished && ready > 0 && p.revents) finished = DrainRefused(lingering[i].fd);
            if (finished) {
                close(lingering[i].fd);
                lingering.erase(lingering.begin() + static_cast<long>(i));
            }
        }
        if (ready <= 0) continue;
        if (fds[1].revents) {
            uint64_t count;
            (void)!read(args->wakeFd, &count, sizeof count);
            continue;  // the stop event is looked at first
        }
        if (!(fds[0].revents & POLLIN)) continue;

        qxSocketHandle accepted = kInvalidSocket;
        if (!listener.Accept(&accepted)) {
            // Out of descriptors: give the connection threads a moment to release some.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) poll(nullptr, 0, 50);
            continue;
        }
        // A client that closed before it was accepted (a spare connection dropped unused) gets
        // neither a slot nor a worker.
        if (PeerGone(accepted)) {
            close(accepted);
            continue;
        }
        const uint32_t address = PeerAddress(accepted);
        if (!AdmitConnection(accepted, address, settings.maxConnections, settings.maxPerAddress)) {
            Refuse(accepted, lingering);
            continue;
        }
        auto* cell = new ConnectionCell{accepted, address, args->context};
        if (!Submit(cell, settings.maxConnections)) {
            delete cell;
            ForgetDescriptor(accepted);
            close(accepted);
            ReleaseConnection();
        }
    }
    for (const Refused& r : lingering) close(r.fd);
    listener.Close();
}

namespace {

// The one line on standard error and in the main log when the web port cannot be opened.
void SayListenerFailure(const qxString& line, int code) {
    qxLogError(kSource, __LINE__, code, nullptr, "%s", line.GetText());
    fprintf(stderr, "%s\n", line.GetText());
    fflush(stderr);
}

std::string IniPathText() {
    qxString ini;
    if (g_ConfigMgr && g_ConfigMgr->GetIniPath(ini)) return ini.GetText();
    return "Qorval.ini";
}

}  // namespace

void ServiceMgr::ConnectionThread(void* arg) {
    auto* cell = static_cast<ConnectionCell*>(arg);
    const ListenerContext& context = *cell->context;
    {
        App* app = GetApp();
        auto request = std::make_unique<qxHttpRequest>(cell->socket, g_MainLog, g_RequestLog, g_ResponseLog,
                                                       app ? app->IsRequestLogging() : 0);
        request->SetLimits(context.settings.limits);
        bool read = (!context.tls || request->StartServerTls(*context.tls, context.settings.limits.headTimeoutMs)) &&
                    request->ReadRequest();
        if (read && SignInConfirmed(*request) && StartAnswering(cell->socket))
            request->Dispatch(DispatchRequest, 0, nullptr);
        ForgetDescriptor(cell->socket);
        // Writes the raw logs and closes the connection: one request per connection.
        request.reset();
    }
    delete cell;
    ReleaseConnection();
}

uint64_t ServiceMgr::GetUpkeepLookCount() { return s_upkeepLooks.load(); }

int ServiceMgr::GetWorkerCount(int* started) {
    Workers& w = Pool();
    std::lock_guard<std::mutex> guard(w.lock);
    if (started) *started = w.started;
    return w.threads;
}

namespace {

// The allocator's limits, set before the listener and the server list start their threads.
// glibc gives every thread that meets a locked heap a heap (arena) of its own, up to eight per
// CPU, and each keeps what was freed in it: with a hundred threads (connection workers,
// collectors, alert rounds) sixty-odd heaps held most of the process's memory. One heap per
// CPU (at least two) is as many as can be busy at once. An arena limit the operator gave
// (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES) is kept.
void SetAllocatorLimits() {
    const char* tunables = getenv("GLIBC_TUNABLES");
    const bool arenaLimitGiven = getenv("MALLOC_ARENA_MAX") || (tunables && strstr(tunables, "glibc.malloc.arena_max"));
    if (!arenaLimitGiven) {
        int cpus = static_cast<int>(std::thread::hardware_concurrency());
        (void)mallopt(M_ARENA_MAX, std::max(2, cpus));
    }
    (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    // Setting the mmap threshold fixes the trim threshold at its 128 KiB default: every request
    // whose temporary memory (SQLite connections, texts) adds up to more would hand it back to
    // the system and fault it in again, with a TLB flush on every CPU each time. Free memory at
    // the top of a heap is kept up to the mmap threshold.
    (void)mallopt(M_TRIM_THRESHOLD, kMmapThreshold);
}

// Hands the free pages of every heap back to the system after a burst of web requests, once
// the connection workers it started have ended (kWorkerIdleMs later: what they held is freed
// then), and every kTrimEveryMs. The trim threshold above only shortens a heap's top; what was
// freed below memory still in use stays resident until malloc_trim gives it back.
class MemoryUpkeep {
public:
    void Look() {
        const int64_t now = NowMs();
        const uint64_t ended = s_connectionsEnded.load(std::memory_order_relaxed);
        if (ended != m_endedSeen) {
            m_endedSeen = ended;
            m_lastEnd = now;
        }
        const int workers = ServiceMgr::GetWorkerCount(nullptr);
        if (workers != m_workersSeen) {
            m_workersSeen = workers;
            m_lastWorkerChange = now;
        }
        const bool mayTrim = now - m_lastTrim >= kTrimLeastMs;
        const bool afterBurst = ended != m_endedAtTrim && now - m_lastEnd >= kTrimQuietMs;
        const bool workersEnded = workers < m_workersAtTrim && now - m_lastWorkerChange >= kTrimQuietMs;
        const bool periodic = !(mayTrim && (afterBurst || workersEnded));
        if (periodic && now - m_lastTrim < kTrimEveryMs) return;
        m_endedAtTrim = ended;
        m_workersAtTrim = workers;
        m_lastTrim = now;
        if (App* app = GetApp()) (void)app->ReleaseJSRuntimeMemory(kScriptHeapIdleMs, kAlertHeapIdleMs);
        const size_t formsForgotten = ShowAll::ReleaseIdleInterfaceForms(kInterfaceFormIdleMs);
        (void)ChartReaders::ReleaseIdle(ChartReaders::kIdleMs);
        // The periodic trim gives back what rounds freed only when there is much of it: in steady
        // rounds the heaps hold a few per cent free, which the next rounds take again, and
        // handing it back costs a TLB flush on every CPU per piece (hundreds of ms of CPU a
        // minute at 200 servers). Forms forgotten just now are the web's, freed for good.
        if (periodic && formsForgotten == 0 && !WorthTrimming(mallinfo2())) return;
        (void)malloc_trim(0);
    }

    // How long the run loop may sleep before the next look: a look a second while web work
    // since the last trim (connections or workers ended) may make one due, else until the
    // periodic trim (a connection's or a worker's end wakes it sooner).
    int64_t SleepMs() const {
        const bool pending = s_connectionsEnded.load() != m_endedAtTrim ||
                             ServiceMgr::GetWorkerCount(nullptr) < m_workersAtTrim;
        if (pending) return kTrimLookMs;
        return std::max<int64_t>(kTrimLookMs, m_lastTrim + kTrimEveryMs - NowMs());
    }

    // Free bytes in the heaps beyond kTrimFreeLeast and an eighth of the bytes in use.
    static bool WorthTrimming(const struct mallinfo2& info) {
        return info.fordblks >= kTrimFreeLeast && info.fordblks >= info.uordblks / kTrimFreeShare;
    }

private:
    uint64_t m_endedSeen = 0;
    uint64_t m_endedAtTrim = 0;
    int64_t m_lastEnd = 0;
    int m_workersSeen = 0;
    int m_workersAtTrim = 0;
    int64_t m_lastWorkerChange = 0;
    int64_t m_lastTrim = NowMs();
};

}  // namespace

int ServiceMgr::Run() {
    qxTrace("ServiceMgr::Run");
    // The listener mutex, the stop event and the listener's wake-up descriptor.
    qxMutex* mutex = s_listenerMutex.load();
    if (!mutex) {
        mutex = new qxMutex();
        s_listenerMutex.store(mutex);
    }
    mutex->Lock();
    s_stopEvent = new qxEvent();
    s_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_stopRequested.load()) s_stopEvent->Signal();
    qxEvent* stopEvent = s_stopEvent;
    const int wakeFd = s_wakeFd;
    mutex->Unlock();
    {
        Connections& c = Live();
        std::lock_guard<std::mutex> guard(c.lock);
        c.stopping = false;
    }

    SetAllocatorLimits();

    // The start-up gate, closed until the server list is loaded.
    int absent = kGateAbsent;
    s_gate.compare_exchange_strong(absent, kGateClosed);

    // The listener. Static files are served from memory: the pack is read once here.
    App* app = GetApp();
    if (qxSQLiteDB* pack = app ? app->GetResourceDB() : nullptr) {
        std::shared_ptr<qxResourceCache> cache = qxResourceMgr::GetSharedCache();
        if (!cache || cache->GetPath() != pack->m_path.GetText()) qxResourceMgr::LoadSharedCache(*pack, g_MainLog);
    }
    auto context = std::make_shared<ListenerContext>();
    ReadListenerSettings(context->settings);
    bool listen = wakeFd >= 0;
    if (!listen) qxLogError(kSource, __LINE__, errno, nullptr, "Run: Unable to create the listener's wake-up event");
    const ListenerSettings& settings = context->settings;
    // A web port that cannot be opened ends the run: the cause and the setting are said on
    // standard error and in the log, and the process ends with a failure status.
    bool cannotListen = false;
    if (listen && (settings.certFile.GetLength() || settings.keyFile.GetLength())) {
        // TLS only: a half or broken configuration never falls back to plain HTTP.
        qxString error;
        auto tls = std::make_shared<qxTlsServerContext>();
        if (!settings.certFile.GetLength() || !settings.keyFile.GetLength()) {
            qxLogError(kSource, __LINE__, -1, nullptr, "Https_cert_file and Https_key_file must both be set");
            qxString line;
            line.Sprintf("Qorval cannot open its web port: Https_cert_file and Https_key_file in %s must both be set",
                         IniPathText().c_str());
            SayListenerFailure(line, -1);
            listen = false;
            cannotListen = true;
        } else if (!tls->Load(settings.certFile.GetText(), settings.keyFile.GetText(), error)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "Unable to load the HTTPS certificate or key: %s", error.GetText());
            qxString line;
            line.Sprintf("Qorval cannot open its web port: the certificate %s or the key %s (Https_cert_file, "
                         "Https_key_file in %s) cannot be used: %s",
                         settings.certFile.GetText(), settings.keyFile.GetText(), IniPathText().c_str(),
                         error.GetText());
            SayListenerFailure(line, -1);
            listen = false;
            cannotListen = true;
        } else {
            context->tls = tls;
        }
    }
    auto* listenerArgs = new ListenerArgs{context, nullptr, mutex, stopEvent, wakeFd};
    if (listen) {
        // Bound here, before anything else starts, so a port that cannot be had stops the start.
        auto socket = std::make_unique<qxSocket>(g_MainLog);
        socket->Create();
        socket->SetReuseOptions();
        errno = 0;
        if (socket->GetHandle() == kInvalidSocket || !socket->BindAndListen(settings.port, settings.address.GetText())) {
            const int code = errno ? errno : EINVAL;
            socket->Close();
            qxString line;
            GetListenFailure(settings, code, IniPathText().c_str(), line);
            SayListenerFailure(line, code);
            listen = false;
            cannotListen = true;
        } else {
            listenerArgs->socket = std::move(socket);
        }
    }
    if (listen) {
        m_listener = new qxThread();
        if (!m_listener->Create(PR_USER_THREAD, ListenerThread, listenerArgs, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                                PR_JOINABLE_THREAD, 0)) {
            delete m_listener;
            m_listener = nullptr;
            listen = false;
        }
    }
    if (!listen) qxLogError(kSource, __LINE__, -1, nullptr, "Failed to start HTTP service");
    // The listener's arguments and the run's stop event and wake-up descriptor, once the
    // listener is gone.
    auto release = [&] {
        delete listenerArgs;
        mutex->Lock();
        delete s_stopEvent;
        s_stopEvent = nullptr;
        if (s_wakeFd >= 0) close(s_wakeFd);
        s_wakeFd = -1;
        mutex->Unlock();
    };
    if (cannotListen) {
        release();
        return 0;
    }

    // Stops the listener and ends the event: every way out of the run goes through here.
    auto finish = [&](int result) {
        mutex->Lock();
        stopEvent->Signal();
        uint64_t one = 1;
        if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
        mutex->Unlock();
        if (m_listener) {
            m_listener->Join();
            delete m_listener;
            m_listener = nullptr;
        }
        release();
        return result;
    };

    // The server list; schema migrations of every server's files may take long.
    if (int delay = StartupDelayMs()) stopEvent->Wait(static_cast<uint32_t>(delay));
    if (g_ConfigMgr && !g_ConfigMgr->LoadConnections()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Unable to retrieve all connection info");
        return finish(0);
    }
    // The old shared events file, once this start's migration has moved its events.
    if (g_ConfigMgr && !g_ConfigMgr->RemoveOldEventsFile())
        qxLogError(kSource, __LINE__, -1, nullptr, "Unable to remove old events.data");

    // From now on the dispatcher serves everything.
    s_gate.store(kGateOpen, std::memory_order_release);

    // The notification-channel settings; any that cannot be read ends the run.
    if (g_ConfigMgr) {
        struct ChannelLoad {
            int (ConfigMgr::*load)();
            const char* failure;
        };
        static const ChannelLoad kChannels[] = {
            {&ConfigMgr::LoadSmtpSettings, "Unable to retrieve SMTP settings"},
            {&ConfigMgr::RetrieveSlackInfo, "Unable to retrieve SLACK settings"},
            {&ConfigMgr::RetrievePagerDutyInfo, "Unable to retrieve Pager Duty settings"},
            {&ConfigMgr::LoadSnmpSettings, "Unable to retrieve SNMP settings"},
            {&ConfigMgr::LoadLdapSettings, "Unable to retrieve LDAP settings"},
        };
        for (const ChannelLoad& channel : kChannels) {
            if (!(g_ConfigMgr->*channel.load)()) {
                qxLogError(kSource, __LINE__, -1, nullptr, "%s", channel.failure);
                return finish(0);
            }
        }
    }
    // The start trap, when SNMP notification and status traps are on.
    if (g_ConfigMgr) SendStartTrap(*g_ConfigMgr);
    // The cache databases: emptied after a counter-schema migration, else cleared of the
    // counters that no longer resolve.
    if (g_ConfigMgr) {
        qxTrace("cache upkeep");
        if (g_ConfigMgr->IsCacheResetPending()) {
            if (g_ConfigMgr->ClearCache(0, nullptr, 1)) g_ConfigMgr->SetCacheResetPending(0);
            g_ConfigMgr->PurgeAllResolvedMonitors();
        } else {
            qxString unresolved;
            CounterMgr::GetInstance()->GetUnResolvedCounters(unresolved);
            if (unresolved.GetLength()) g_ConfigMgr->PurgeResolvedMonitorsOfCounters(unresolved.GetText());
        }
    }
    if (g_HistoryMgr) g_HistoryMgr->Start();
    UdoMgr::GetInstance()->StartCollection();
    // The disk-space watch; without it the rest runs on (the failure is logged).
    if (g_ConfigMgr) g_ConfigMgr->StartQorvalDiskMonitoringThread();
    if (g_HistoryMgr) g_HistoryMgr->StartSnifferCacheService();

    qxLogMsg("Qorval Started!");
    qxTrace("Qorval Started!");

    // Only Run destroys the event, so it can be waited on outside the mutex. Meanwhile the
    // allocator's free memory goes back to the system after bursts.
    MemoryUpkeep memory;
    for (;;) {
        const int64_t sleepMs = memory.SleepMs();
        const bool stop = sleepMs <= kTrimLookMs
                              ? stopEvent->Wait(static_cast<uint32_t>(sleepMs)) != 0
                              : !SleepUpkeep(sleepMs, [&] { return memory.SleepMs() <= kTrimLookMs; });
        if (stop) break;
        ++s_upkeepLooks;
        memory.Look();
    }
    finish(1);
    qxTrace("ServiceMgr::Run returns");
    return 1;
}
