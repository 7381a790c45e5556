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

    // The service layer over systemd (platform/qxservicecontrol.h).
    // "-c": the service account (created when missing) owns the configuration, data and
    // resource directories; the unit "qorval.service" is written unless one exists, systemd
    // reloads it, enables and starts it. "-d": the service is stopped (one that is not running
    // counts as stopped) and disabled, the unit removed and systemd reloaded. Each step that
    // fails writes its error line and the reason and ends with 0.
    int QRVCreateService();
    int QRVDeleteService();
    // "-s": the run loop under systemd: "READY=1" before the run, "STOPPING=1" when it ended,
    // then the stop routine. Without NOTIFY_SOCKET it is the foreground run. The run's result.
    int QRVStartService();

    // Writes "<message>\n<reason>" (the reason of the last failed service step, when asked for)
    // as an error line with the failure's code. Always 0.
    static int LogLastError(const char* message, int withSystemText);
};
