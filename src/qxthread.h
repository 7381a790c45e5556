// Threads, locks and events over NSPR.
#pragma once

#include <atomic>
#include <cstdint>

#include <prcvar.h>
#include <prlock.h>
#include <prrwlock.h>
#include <prthread.h>

class qxThread {
public:
    qxThread() = default;
    ~qxThread() {}  // neither joins nor detaches
    int Create(PRThreadType type, void (*start)(void*), void* arg, PRThreadPriority priority,
               PRThreadScope scope, PRThreadState state, PRUint32 stackSize);
    int Join();
    int IsValid() const { return m_thread != nullptr; }
    // Names the calling thread as ps, top -H, perf and gdb show it (at most 15 characters are
    // kept), so that a thread's CPU and stacks can be told apart by the part it serves.
    static void SetCurrentName(const char* name);
    PRThread* GetHandle() const { return m_thread; }

private:
    PRThread* m_thread = nullptr;
    bool m_joinable = false;
};

class qxMutex {
public:
    qxMutex();
    ~qxMutex();
    qxMutex(const qxMutex&) = delete;
    qxMutex& operator=(const qxMutex&) = delete;
    void Lock();
    int Unlock();

private:
    PRLock* m_lock;
};

class qxRWLock {
public:
    qxRWLock() : qxRWLock("") {}
    explicit qxRWLock(const char* name);
    ~qxRWLock();
    qxRWLock(const qxRWLock&) = delete;
    qxRWLock& operator=(const qxRWLock&) = delete;
    void ReadLock();
    void WriteLock();
    void Unlock();
    // Not non-blocking: 0 at once only while a writer is known to hold the lock.
    int TryWriteLock();
    int TryReadLock();

private:
    PRRWLock* m_lock;
    std::atomic<int32_t> m_writeHeld{0};
};

// Manual-reset event with a timed wait in milliseconds; (uint32_t)-1 waits without limit.
class qxEvent {
public:
    qxEvent();
    ~qxEvent();
    qxEvent(const qxEvent&) = delete;
    qxEvent& operator=(const qxEvent&) = delete;
    int Wait(uint32_t timeoutMs);
    // As Wait, and a waiter that sees the event signalled resets it in the same step: of
    // several waiters exactly one passes per Signal. 1 when passed, 0 after timeoutMs.
    int WaitAndReset(uint32_t timeoutMs);
    int Signal();
    int Reset();
    // A descriptor that poll(2) sees readable while the event is signalled, so that a wait on
    // a socket can wake on the event too. Made at the first call and owned by the event; -1
    // when it cannot be made.
    int GetPollFd();

    // Test hook: wakes every waiter without setting the flag (an early wake-up).
    void WakeAllForTest();

private:
    // Wait with the lock held.
    int WaitLocked(uint32_t timeoutMs);

    PRLock* m_lock;
    PRCondVar* m_cond;
    int32_t m_signalled = 0;
    int m_pollFd = -1;
};

// Waits until fd shows one of events (poll(2) flags), the time-out passes (timeoutMs < 0: no
// limit) or stop is signalled (null: no stop event). 1 ready (revents, when given, gets what
// poll reported), 0 timed out, -1 stopped, -2 poll failed. A stop wins over a ready socket.
int qxWaitSocketOrStop(int fd, short events, int timeoutMs, qxEvent* stop, short* revents = nullptr);

// OpenSSL 3 locks by itself: Init keeps its place in start-up and registers nothing.
class qxSSLLocks {
public:
    static void Init();
    static int IsInitialized();
};
