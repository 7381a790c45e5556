// qxReadGuard and qxWriteGuard: hold a qxRWLock for one scope. A null lock is not taken;
// Release lets the lock go before the end of the scope.
#pragma once

#include "src/qxthread.h"

class qxReadGuard {
public:
    explicit qxReadGuard(qxRWLock* lock) : m_lock(lock) {
        if (m_lock) m_lock->ReadLock();
    }
    explicit qxReadGuard(qxRWLock& lock) : qxReadGuard(&lock) {}
    ~qxReadGuard() { Release(); }
    qxReadGuard(const qxReadGuard&) = delete;
    qxReadGuard& operator=(const qxReadGuard&) = delete;
    void Release() {
        if (m_lock) m_lock->Unlock();
        m_lock = nullptr;
    }

private:
    qxRWLock* m_lock;
};

class qxWriteGuard {
public:
    explicit qxWriteGuard(qxRWLock* lock) : m_lock(lock) {
        if (m_lock) m_lock->WriteLock();
    }
    explicit qxWriteGuard(qxRWLock& lock) : qxWriteGuard(&lock) {}
    ~qxWriteGuard() { Release(); }
    qxWriteGuard(const qxWriteGuard&) = delete;
    qxWriteGuard& operator=(const qxWriteGuard&) = delete;
    void Release() {
        if (m_lock) m_lock->Unlock();
        m_lock = nullptr;
    }

private:
    qxRWLock* m_lock;
};
