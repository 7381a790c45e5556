// Threads, locks and events over NSPR.
#include "src/qxthread.h"

#include <prinrval.h>

// ---------------------------------------------------------------------------
// qxThread

int qxThread::Create(PRThreadType type, void (*start)(void*), void* arg, PRThreadPriority priority,
                     PRThreadScope scope, PRThreadState state, PRUint32 stackSize) {
    m_thread = PR_CreateThread(type, start, arg, priority, scope, state, stackSize);
    m_joinable = m_thread != nullptr && state == PR_JOINABLE_THREAD;
    return m_thread ? 1 : 0;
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
}

int qxEvent::Wait(uint32_t timeoutMs) {
    PR_Lock(m_lock);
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
    PR_Unlock(m_lock);
    return result;
}

int qxEvent::Signal() {
    PR_Lock(m_lock);
    m_signalled = 1;
    PR_NotifyAllCondVar(m_cond);
    PR_Unlock(m_lock);
    return 1;
}

int qxEvent::Reset() {
    PR_Lock(m_lock);
    m_signalled = 0;
    PR_Unlock(m_lock);
    return 1;
}

void qxEvent::WakeAllForTest() {
    PR_Lock(m_lock);
    PR_NotifyAllCondVar(m_cond);
    PR_Unlock(m_lock);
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
