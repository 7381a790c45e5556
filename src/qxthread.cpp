// Threads, locks and events over NSPR.
#include "src/qxthread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>

#include <prinrval.h>

#include "src/qxcrashhandler.h"

// ---------------------------------------------------------------------------
// qxThread

namespace {

struct ThreadStart {
    void (*start)(void*);
    void* arg;
};

// Every thread first gets an alternate signal stack of its own, so that a stack overflow in it
// still writes the crash report; the stack is freed when the thread ends.
void RunThread(void* arg) {
    ThreadStart start = *static_cast<ThreadStart*>(arg);
    delete static_cast<ThreadStart*>(arg);
    qxCrashHandler::AddThreadStack();
    start.start(start.arg);
}

}  // namespace

int qxThread::Create(PRThreadType type, void (*start)(void*), void* arg, PRThreadPriority priority,
                     PRThreadScope scope, PRThreadState state, PRUint32 stackSize) {
    ThreadStart* begin = new ThreadStart{start, arg};
    m_thread = PR_CreateThread(type, RunThread, begin, priority, scope, state, stackSize);
    if (!m_thread) delete begin;
    m_joinable = m_thread != nullptr && state == PR_JOINABLE_THREAD;
    return m_thread ? 1 : 0;
}

void qxThread::SetCurrentName(const char* name) {
    if (!name) return;
    char shortName[16];
    snprintf(shortName, sizeof shortName, "%s", name);
    (void)pthread_setname_np(pthread_self(), shortName);
}

int qxThread::Join() {
    if (!m_thread) return 1;
    // An unjoinable thread may already be gone: its handle must not be touched.
    if (!m_joinable) return 0;
    if (PR_JoinThread(m_thread) != PR_SUCCESS) return 0;
    m_thread = nullptr;
    m_joinable = false;
    return 1;
}

// ---------------------------------------------------------------------------
// qxMutex

qxMutex::qxMutex() : m_lock(PR_NewLock()) {}

qxMutex::~qxMutex() {
    if (m_lock) PR_DestroyLock(m_lock);
}

void qxMutex::Lock() { PR_Lock(m_lock); }

int qxMutex::Unlock() { return PR_Unlock(m_lock) == PR_SUCCESS ? 1 : 0; }

// ---------------------------------------------------------------------------
// qxRWLock

qxRWLock::qxRWLock(const char* name) : m_lock(PR_NewRWLock(0, name ? name : "")) {}

qxRWLock::~qxRWLock() {
    if (m_lock) PR_DestroyRWLock(m_lock);
}

void qxRWLock::ReadLock() { PR_RWLock_Rlock(m_lock); }

void qxRWLock::WriteLock() {
    PR_RWLock_Wlock(m_lock);
    m_writeHeld.store(1);
}

void qxRWLock::Unlock() {
    m_writeHeld.store(0);
    PR_RWLock_Unlock(m_lock);
}

int qxRWLock::TryWriteLock() {
    if (m_writeHeld.load()) return 0;
    WriteLock();
    return 1;
}

int qxRWLock::TryReadLock() {
    if (m_writeHeld.load()) return 0;
    ReadLock();
    return 1;
}

// ---------------------------------------------------------------------------
// qxEvent

namespace {
// NSPR intervals are 32-bit ticks; a single wait stays well inside the range
// NSPR guarantees (at least 6 hours), longer waits go in slices.
constexpr uint32_t kSliceMs = 3600u * 1000u;
}  // namespace

qxEvent::qxEvent() : m_lock(PR_NewLock()), m_cond(m_lock ? PR_NewCondVar(m_lock) : nullptr) {}

qxEvent::~qxEvent() {
    if (m_cond) PR_DestroyCondVar(m_cond);
    if (m_lock) PR_DestroyLock(m_lock);
    if (m_pollFd >= 0) close(m_pollFd);
}

namespace {
void RaisePollFd(int fd) {
    const uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
}
void DrainPollFd(int fd) {
    uint64_t count = 0;
    if (fd >= 0) (void)!read(fd, &count, sizeof count);
}
}  // namespace

int qxEvent::GetPollFd() {
    PR_Lock(m_lock);
    if (m_pollFd < 0) {
        m_pollFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_signalled) RaisePollFd(m_pollFd);
    }
    const int fd = m_pollFd;
    PR_Unlock(m_lock);
    return fd;
}

int qxEvent::Wait(uint32_t timeoutMs) {
    PR_Lock(m_lock);
    int result = WaitLocked(timeoutMs);
    PR_Unlock(m_lock);
    return result;
}

int qxEvent::WaitAndReset(uint32_t timeoutMs) {
    PR_Lock(m_lock);
    int result = WaitLocked(timeoutMs);
    if (result) {
        DrainPollFd(m_pollFd);
        m_signalled = 0;
    }
    PR_Unlock(m_lock);
    return result;
}

int qxEvent::WaitLocked(uint32_t timeoutMs) {
    int result;
    if (timeoutMs == 0) {
        result = m_signalled;
    } else if (timeoutMs == UINT32_MAX) {
        while (!m_signalled) PR_WaitCondVar(m_cond, PR_INTERVAL_NO_TIMEOUT);
        result = 1;
    } else {
        // Wait only for what remains of the whole time-out, also after a wake-up
        // without the flag (spurious, or a signal undone by a reset).
        const uint64_t ticksPerSec = PR_TicksPerSecond();
        const uint64_t total = (static_cast<uint64_t>(timeoutMs) * ticksPerSec + 999) / 1000;
        const uint64_t slice = static_cast<uint64_t>(PR_MillisecondsToInterval(kSliceMs));
        uint64_t elapsed = 0;
        PRIntervalTime last = PR_IntervalNow();
        result = 0;
        for (;;) {
            if (m_signalled) {
                result = 1;
                break;
            }
            if (elapsed >= total) break;
            uint64_t remaining = total - elapsed;
            PRIntervalTime wait = static_cast<PRIntervalTime>(remaining < slice ? remaining : slice);
            PR_WaitCondVar(m_cond, wait);
            PRIntervalTime now = PR_IntervalNow();
            elapsed += static_cast<PRIntervalTime>(now - last);
            last = now;
        }
    }
    return result;
}

int qxEvent::Signal() {
    PR_Lock(m_lock);
    if (!m_signalled) RaisePollFd(m_pollFd);
    m_signalled = 1;
    PR_NotifyAllCondVar(m_cond);
    PR_Unlock(m_lock);
    return 1;
}

int qxEvent::Reset() {
    PR_Lock(m_lock);
    if (m_signalled) DrainPollFd(m_pollFd);
    m_signalled = 0;
    PR_Unlock(m_lock);
    return 1;
}

void qxEvent::WakeAllForTest() {
    PR_Lock(m_lock);
    PR_NotifyAllCondVar(m_cond);
    PR_Unlock(m_lock);
}

int qxWaitSocketOrStop(int fd, short events, int timeoutMs, qxEvent* stop, short* revents) {
    if (revents) *revents = 0;
    if (stop && stop->Wait(0)) return -1;
    struct pollfd fds[2];
    fds[0].fd = fd;
    fds[0].events = events;
    fds[0].revents = 0;
    fds[1].fd = stop ? stop->GetPollFd() : -1;  // poll ignores a negative descriptor
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    int rc;
    do {
        rc = poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
    } while (rc < 0 && errno == EINTR);  // a signal's wake-up restarts the whole wait
    if (stop && stop->Wait(0)) return -1;
    if (rc < 0) return -2;
    if (rc == 0) return 0;
    if (revents) *revents = fds[0].revents;
    return fds[0].revents ? 1 : 0;
}

// ---------------------------------------------------------------------------
// qxSSLLocks

namespace {
std::atomic<int> s_sslLocksReady{0};
}  // namespace

void qxSSLLocks::Init() {
    // OpenSSL 3 locks by itself; nothing to register. Kept so that start-up
    // keeps one place where the TLS library is prepared for threads.
    int expected = 0;
    s_sslLocksReady.compare_exchange_strong(expected, 1);
}

int qxSSLLocks::IsInitialized() { return s_sslLocksReady.load(); }
