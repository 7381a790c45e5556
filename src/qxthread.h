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
    int Signal();
    int Reset();

    // Test hook: wakes every waiter without setting the flag (an early wake-up).
    void WakeAllForTest();

private:
    PRLock* m_lock;
    PRCondVar* m_cond;
    int32_t m_signalled = 0;
};

// OpenSSL 3 locks by itself: Init keeps its place in start-up and registers nothing.
class qxSSLLocks {
public:
    static void Init();
    static int IsInitialized();
};
