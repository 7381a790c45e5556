// UdoMgr: the custom-object manager and its scheduler thread. One instance, created on the
// start-up path while main is the only thread; destroyed by the stop routine.
#pragma once

#include <atomic>

#include "src/qxthread.h"

class UdoMgr {
public:
    // Start-up: creates the instance (once). Call while no other thread exists.
    static UdoMgr* CreateInstance();
    // The instance. Created at start-up; a first use later is a fault (asserted in debug
    // builds, and the instance is then created under a lock).
    static UdoMgr* GetInstance();
    // The instance or null; never creates it.
    static UdoMgr* PeekInstance();
    // Deletes the instance and empties its slot. Always 1.
    static int DestroyInstance();

    virtual ~UdoMgr();
    UdoMgr(const UdoMgr&) = delete;
    UdoMgr& operator=(const UdoMgr&) = delete;

    // Starts the scheduler thread when it does not run, a server is listed and a custom
    // object is defined. Neither exists yet, so it never starts.
    void StartCollection();
    // Stops and joins the scheduler thread when it runs.
    void StopCollection();
    int IsRunning() const { return m_running.load(); }

protected:
    UdoMgr();

private:
    void StopScheduler();

    qxRWLock m_lock{"UdoMgr"};
    std::atomic<int> m_running{0};
    qxThread* m_scheduler = nullptr;
    qxEvent* m_stopEvent = nullptr;
};
