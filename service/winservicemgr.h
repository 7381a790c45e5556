// WinServiceMgr: the service layer over ServiceMgr: performs the action of the command line
// and owns the stop routine that tears the process down in its fixed order.
#pragma once

#include "service/servicemgr.h"

class WinServiceMgr : public ServiceMgr {
public:
    WinServiceMgr();
    ~WinServiceMgr() override;

    // Opens the resources, initialises CounterMgr and the preferences, then performs the
    // action. 1 on success, 0 on failure.
    int PerformAction(int action) override;

    // The stop routine: stops every thread before the objects it uses are freed, frees the
    // process-wide objects and deletes the loggers last. Each step acts only on an object
    // that still exists. The exit watchdog is armed first.
    static void Shutdown();

    // Install and start the service ("-c"), stop and remove it ("-d"), run under the
    // service manager ("-s").
    int QRVCreateService();
    int QRVDeleteService();
    int QRVStartService();
};
