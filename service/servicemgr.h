// ServiceMgr: the running server. Run blocks until the server's stop event is signalled;
// Stop signals it from any thread (stop signals, the service manager).
#pragma once

#include "src/qxthread.h"

class ServiceMgr {
public:
    ServiceMgr();
    // Destroys the listener mutex. No thread may call Stop any more.
    virtual ~ServiceMgr();
    ServiceMgr(const ServiceMgr&) = delete;
    ServiceMgr& operator=(const ServiceMgr&) = delete;

    // 0 run in the foreground, 1 install, 2 remove, 3 run under the service manager.
    virtual int PerformAction(int action) = 0;

    // Records the one action of the command line into *place. 1, or 0 (and the error line
    // "Too many arguments") when an action was recorded before.
    int SetAction(int action, int* place);

    // Starts the server and blocks until the stop event is signalled. 1 after an orderly
    // stop, 0 on failure.
    int Run();

    // Signals the stop event under the listener mutex. A stop asked for before Run has
    // created the event is remembered and honoured as soon as the event exists.
    // 0 when no listener mutex exists yet, else 1.
    static int Stop();

private:
    qxThread* m_listener = nullptr;
    int m_actionRecorded = 0;
};

// The process-wide service object (a WinServiceMgr); created and deleted by main.
extern ServiceMgr* g_ServiceMgr;
