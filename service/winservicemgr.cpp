// WinServiceMgr: the action of the command line and the stop routine.
#include "service/winservicemgr.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>
#include <libssh/libssh.h>

#include "collect/historymgr.h"
#include "collect/udomgr.h"
#include "counters/countermgr.h"
#include "platform/qxtrace.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxresourcemgr.h"
#include "src/qxsnmptrap.h"
#include "src/qxstring.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "winservicemgr";

// Test-only: QORVAL_TEST_STALL_STOP=1 makes the stop routine hang where saving the running
// profiler sessions can hang, so tests see the exit watchdog end the process.
void StallIfAskedForTest() {
    const char* stall = getenv("QORVAL_TEST_STALL_STOP");
    if (!stall || strcmp(stall, "1") != 0) return;
    qxTrace("stop routine stalls");
    for (;;) pause();
}

template <class T>
void DeleteSlot(T*& slot) {
    T* object = slot;
    slot = nullptr;
    delete object;
}

}  // namespace

WinServiceMgr::WinServiceMgr() { qxTrace("WinServiceMgr::WinServiceMgr"); }

WinServiceMgr::~WinServiceMgr() { qxTrace("WinServiceMgr::~WinServiceMgr"); }

int WinServiceMgr::PerformAction(int action) {
    qxTrace("WinServiceMgr::PerformAction");
    App* app = GetApp();
    if (!app || !app->InitResources()) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "PerformAction: Unable to initialize resources before service startup");
        return 0;
    }
    CounterMgr::GetInstance()->Initialize();
    if (!g_ConfigMgr || !g_ConfigMgr->InitPreferences()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "PerformAction: Unable to initialize preferences");
        return 0;
    }
    switch (action) {
    case 0:
        return Run();
    case 1:
        return QRVCreateService();
    case 2:
        return QRVDeleteService();
    case 3:
        return QRVStartService();
    default:
        return 0;
    }
}

int WinServiceMgr::QRVCreateService() {
    qxTrace("WinServiceMgr::QRVCreateService");
    qxLogError(kSource, __LINE__, -1, nullptr, "QRVCreateService: Service installation is not available yet");
    return 0;
}

int WinServiceMgr::QRVDeleteService() {
    qxTrace("WinServiceMgr::QRVDeleteService");
    qxLogError(kSource, __LINE__, -1, nullptr, "QRVDeleteService: Service removal is not available yet");
    return 0;
}

int WinServiceMgr::QRVStartService() {
    qxTrace("WinServiceMgr::QRVStartService");
    int result = Run();
    Shutdown();
    return result;
}

void WinServiceMgr::Shutdown() {
    qxTrace("WinServiceMgr::Shutdown");
    // Armed before anything that can wait without limit.
    if (App* app = GetApp()) app->StartExitWatchdog();

    qxLogMsg("Signaled to stop...");

    StallIfAskedForTest();
    if (g_ConfigMgr) {
        qxTrace("ConfigMgr::SaveRunningRTSessions");
        g_ConfigMgr->SaveRunningRTSessions();
        qxTrace("ConfigMgr::StopDiskMonitoring");
        g_ConfigMgr->StopDiskMonitoring();
    }

    if (App* app = GetApp()) app->SignalStop();

    // Every thread stops before the objects it uses are freed. Connection threads first: the
    // requests being answered finish (the exit watchdog bounds the wait); then the static files
    // they served from memory can go.
    ServiceMgr::WaitForConnections(UINT32_MAX);
    qxResourceMgr::FreeSharedCache();
    if (g_HistoryMgr) {
        g_HistoryMgr->StopAll();
        g_HistoryMgr->StopSnifferCacheService();
    }
    if (UdoMgr* udo = UdoMgr::PeekInstance()) {
        udo->StopCollection();
        UdoMgr::DestroyInstance();
    }

    DeleteSlot(g_HistoryMgr);
    DeleteSlot(g_SessionMgr);
    if (g_ConfigMgr) {
        DeleteSlot(g_ConfigMgr);
        qxTrace("ConfigMgr deleted");
    }
    CounterMgr::DestroyInstance();
    UserMgr::FreeUserStore();

    if (App* app = GetApp()) app->ReleaseResources();
    if (g_AppRef) {
        DeleteSlot(g_AppRef);
        qxTrace("application reference deleted");
    }

    qxTrace("ssh_finalize");
    ssh_finalize();
    qxTrace("curl_global_cleanup");
    curl_global_cleanup();
    qxSnmpTrapMgr::Shutdown();

    qxLogMsg("Qorval Stopped!");
    qxTrace("Qorval Stopped!");

    App::LockLoggerTeardown();
    qxString_SetLogger(nullptr);
    const struct {
        qxLogger** slot;
        const char* step;
    } loggers[] = {
        {&g_SQLiteProfileLog, "SQLite-profile log deleted"},
        {&g_RequestLog, "request log deleted"},
        {&g_ResponseLog, "response log deleted"},
        {&g_MainLog, "main log deleted"},
    };
    for (const auto& logger : loggers) {
        if (!*logger.slot) continue;
        DeleteSlot(*logger.slot);
        qxTrace(logger.step);
    }
    App::UnlockLoggerTeardown();
}
