// App: process-wide library start and end, the application stop event and the exit watchdog.
#include "service/app.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <curl/curl.h>
#include <mysql.h>
#include <prinit.h>
#include <sqlite3.h>

#include "platform/qxtrace.h"
#include "service/pathmgr.h"
#include "src/qxlogger.h"
#include "web/usermgr.h"

App** g_AppRef = nullptr;

namespace {

const char kSource[] = "app";
constexpr std::chrono::milliseconds kExitInterval{15000};
constexpr sqlite3_int64 kSQLiteSoftHeapLimit = 1073741824;  // 1 GiB

// Shared with watchdog threads that may outlive main: allocated once and never freed, so no
// static destructor can pull it away from a thread still waiting in it.
struct WatchdogState {
    std::mutex lock;
    std::condition_variable wake;
    uint64_t started = 0;    // number of the last watchdog started
    uint64_t cancelled = 0;  // every watchdog up to this number gives up
    std::mutex loggerTeardown;
};

WatchdogState& Watchdog() {
    static WatchdogState* state = new WatchdogState;
    return *state;
}

void ExitAfterDefaultIntervalProc(void* arg) {
    const uint64_t number = reinterpret_cast<uintptr_t>(arg);
    WatchdogState& state = Watchdog();
    {
        std::unique_lock<std::mutex> guard(state.lock);
        if (state.wake.wait_for(guard, kExitInterval, [&] { return state.cancelled >= number; }))
            return;
    }
    // Never released: the process ends below, and the stop routine must not delete the
    // loggers under this line.
    state.loggerTeardown.lock();
    qxLogError(kSource, __LINE__, -1, nullptr, "ExitAfterDefaultIntervalProc: Application terminated!");
    _exit(1);
}

}  // namespace

App::App() {
    qxTrace("App::App");
    PathMgr::GetModuleFileName(m_exePath);
}

App::~App() { qxTrace("App::~App"); }

int App::Init() {
    qxTrace("App::Init");
    PR_Init(PR_USER_THREAD, PR_PRIORITY_NORMAL, 0);
    mysql_library_init(0, nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sqlite3_initialize();
    sqlite3_soft_heap_limit64(kSQLiteSoftHeapLimit);
    return 1;
}

int App::InitResources() {
    qxTrace("App::InitResources");
    if (!m_stopEvent) m_stopEvent = new qxEvent();
    return 1;
}

int App::ReleaseResources() {
    qxTrace("App::ReleaseResources");
    delete m_stopEvent;
    m_stopEvent = nullptr;
    return 1;
}

void App::Cleanup() {
    qxTrace("App::Cleanup");
    ReleaseResources();
    curl_global_cleanup();
    UserMgr::FreeUserStore();
    sqlite3_shutdown();
    mysql_library_end();
}

int App::SignalStop() {
    qxTrace("App::SignalStop");
    if (m_stopEvent) m_stopEvent->Signal();
    return 1;
}

int App::IsStopping() { return m_stopEvent && m_stopEvent->Wait(0) ? 1 : 0; }

int App::StartExitWatchdog() {
    qxTrace("App::StartExitWatchdog");
    WatchdogState& state = Watchdog();
    uint64_t number;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        number = ++state.started;
    }
    qxThread thread;  // unjoinable; the object is not kept
    return thread.Create(PR_USER_THREAD, ExitAfterDefaultIntervalProc,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(number)), PR_PRIORITY_NORMAL,
                         PR_GLOBAL_THREAD, PR_UNJOINABLE_THREAD, 0);
}

void App::CancelExitWatchdogsForTest() {
    WatchdogState& state = Watchdog();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.cancelled = state.started;
    }
    state.wake.notify_all();
}

void App::LockLoggerTeardown() { Watchdog().loggerTeardown.lock(); }

void App::UnlockLoggerTeardown() { Watchdog().loggerTeardown.unlock(); }
