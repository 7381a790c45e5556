// ReadGuard and WriteGuard: hold a qxRWLock for one scope. A null lock is not taken.
#pragma once

#include "src/qxthread.h"

class ReadGuard {
public:
    explicit ReadGuard(qxRWLock* lock) : m_lock(lock) {
        if (m_lock) m_lock->ReadLock();
    }
    explicit ReadGuard(qxRWLock& lock) : ReadGuard(&lock) {}
    ~ReadGuard() { Release(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    // Releases the lock before the end of the scope.
    void Release() {
        if (m_lock) m_lock->Unlock();
        m_lock = nullptr;
    }

private:
    qxRWLock* m_lock;
};

class WriteGuard {
public:
    explicit WriteGuard(qxRWLock* lock) : m_lock(lock) {
        if (m_lock) m_lock->WriteLock();
    }
    explicit WriteGuard(qxRWLock& lock) : WriteGuard(&lock) {}
    ~WriteGuard() { Release(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    void Release() {
        if (m_lock) m_lock->Unlock();
        m_lock = nullptr;
    }

private:
    qxRWLock* m_lock;
};
