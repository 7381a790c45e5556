// App: process-wide library start and end, the script heaps, the resource pack, the
// application stop event and the exit watchdog.
#include "service/app.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <mysql.h>
#include <prinit.h>
#include <sqlite3.h>

#include "platform/qxtrace.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "web/usermgr.h"

// Brings up and takes down the libraries used by the whole process and owns what must live as long
// as it does. Init comes first, since it makes the script heaps and sets SQLite up before
// InitResources opens the resource pack and creates the stop event; CheckpointStores and Cleanup
// belong at the end. Workers poll IsStopping, which reads the event that SignalStop sets. Heaps
// are handed out by two round-robin positions, each under its own lock. Watchdog threads share one
// block of state and end the process by themselves when a stop takes too long.
App** g_AppRef = nullptr;

namespace {

const char kSource[] = "app";
constexpr std::chrono::milliseconds kExitInterval{15000};
constexpr sqlite3_int64 kSQLiteSoftHeapLimit = 1073741824;  // 1 GiB
constexpr uint64_t kMiB = 1048576;
const char* const kResourcePragmas[] = {"PRAGMA page_size = 4096", "PRAGMA cache_size = 2000"};

std::atomic<int> g_failRuntimeForTest{-1};
std::atomic<int> g_runtimeCountForTest{0};

// Shared with watchdog threads that may outlive main: allocated once and never freed, so no
// static destructor can pull it away from a thread still waiting in it.
struct WatchdogState {
    std::mutex lock;
    std::condition_variable wake;
    uint64_t started = 0;    // number of the last watchdog started
    uint64_t cancelled = 0;  // every watchdog up to this number gives up
    std::mutex loggerTeardown;
    // The watchdogs started, so that a test that cancels them can wait until they have ended
    // (the process as shipped ends without joining them).
    std::vector<qxThread> threads;
};

WatchdogState& Watchdog() {
    static WatchdogState* state = new WatchdogState;
    return *state;
}

// The argument is the watchdog's number, not a pointer. The wait ends early only when cancelled
// has reached that number: with cancelled at 2, watchdogs 1 and 2 return and number 3 waits on
// until the interval is over.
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
    // _exit skips static destructors and exit handlers, which could block on what the stop routine
    // still holds.
    _exit(1);
}

}  // namespace

App::App() {
    qxTrace("App::App");
    PathMgr::GetModuleFileName(m_exePath);
}

App::~App() {
    qxTrace("App::~App");
    // Paths that return before Cleanup (the version option) still free the heaps.
    DestroyJSRuntimes();
}

int App::Init() {
    qxTrace("App::Init");
    PR_Init(PR_USER_THREAD, PR_PRIORITY_NORMAL, 0);
    mysql_library_init(0, nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!CreateJSRuntimes()) return 0;
    // Memory statistics off (configured before main already); without them the soft heap
    // limit has no effect and each connection's page cache bounds its memory.
    qxSQLite::ConfigureLibrary();
    sqlite3_soft_heap_limit64(kSQLiteSoftHeapLimit);
    return 1;
}

void App::FailJSRuntimeForTest(int index) { g_failRuntimeForTest.store(index); }

void App::SetJSRuntimeCountForTest(int count) { g_runtimeCountForTest.store(count); }

// A second call finds the main heap and returns 1. With the fallback values, 1024 MiB and 9 heaps,
// each pool gets (9 - 1) / 2 = 4 heaps and every heap 1024 / 9 = 113 MiB, the division dropping
// the rest; a count of 10 still gives 4 per pool.
int App::CreateJSRuntimes() {
    if (m_mainRuntime) return 1;
    int size = g_ConfigMgr ? g_ConfigMgr->GetJSRuntimeSize() : 1024;
    int count = g_ConfigMgr ? g_ConfigMgr->GetJSRuntimeCount() : 9;
    if (g_runtimeCountForTest.load() > 0) count = g_runtimeCountForTest.load();
    int timeout = g_ConfigMgr ? g_ConfigMgr->GetJSRuntimeTimeout() : 5;
    if (count < 1) count = 1;
    if (size < 0) size = 0;
    m_runtimesPerPool = (count - 1) / 2;
    if (m_runtimesPerPool > kPoolSlots) m_runtimesPerPool = kPoolSlots;
    m_runtimeLimit = static_cast<uint64_t>(size / count) * kMiB;
    m_pagePoolPosition = 0;
    m_alertPoolPosition = 0;

    const int total = 1 + 2 * m_runtimesPerPool;
    int number = 0;
    auto create = [&](qxJSRuntime*& slot) {
        uint64_t limit = number == g_failRuntimeForTest.load() ? 0 : m_runtimeLimit;
        slot = qxJSRuntime::Create(limit, static_cast<uint32_t>(timeout) * 1000);
        ++number;
        if (slot) return true;
        qxLogError(kSource, __LINE__, -2, nullptr,
                   "Init: Unable to create JavaScript runtime %d of %d (%" PRIu64 " bytes)", number, total,
                   m_runtimeLimit);
        return false;
    };
    // A failure leaves the heaps made so far in their slots; DestroyJSRuntimes frees them.
    if (!create(m_mainRuntime)) return 0;
    for (int i = 0; i < m_runtimesPerPool; ++i) {
        if (!create(m_pagePool[i]) || !create(m_alertPool[i])) return 0;
    }
    return 1;
}

// Walks all slots rather than m_runtimesPerPool, so pools left half built are freed too; deleting
// an empty slot does nothing. The pointers are cleared because the destructor runs this again
// after Cleanup.
void App::DestroyJSRuntimes() {
    delete m_mainRuntime;
    m_mainRuntime = nullptr;
    for (int i = 0; i < kPoolSlots; ++i) {
        delete m_pagePool[i];
        m_pagePool[i] = nullptr;
        delete m_alertPool[i];
        m_alertPool[i] = nullptr;
    }
    m_runtimesPerPool = 0;
}

// A count of 1 or 2 leaves the pools empty, and the main heap serves instead. Otherwise the
// position moves first and is then read, both under the write lock, so that no step of the
// rotation is lost or taken twice.
qxJSRuntime* App::GetNextJSRuntime() {
    if (m_runtimesPerPool <= 0) return m_mainRuntime;
    m_pagePoolLock.WriteLock();
    m_pagePoolPosition = m_pagePoolPosition < m_runtimesPerPool - 1 ? m_pagePoolPosition + 1 : 0;
    qxJSRuntime* runtime = m_pagePool[m_pagePoolPosition];
    m_pagePoolLock.Unlock();
    return runtime;
}

qxJSRuntime* App::GetNextAlertJSRuntime() {
    if (m_runtimesPerPool <= 0) return m_mainRuntime;
    m_alertPoolLock.WriteLock();
    m_alertPoolPosition = m_alertPoolPosition < m_runtimesPerPool - 1 ? m_alertPoolPosition + 1 : 0;
    qxJSRuntime* runtime = m_alertPool[m_alertPoolPosition];
    m_alertPoolLock.Unlock();
    return runtime;
}

uint64_t App::ReleaseJSRuntimeMemory(uint32_t idleMs, uint32_t alertIdleMs) {
    uint64_t released = m_mainRuntime ? m_mainRuntime->ReleaseMemory(idleMs) : 0;
    for (int i = 0; i < m_runtimesPerPool; ++i) {
        if (m_pagePool[i]) released += m_pagePool[i]->ReleaseMemory(idleMs);
        if (m_alertPool[i]) released += m_alertPool[i]->ReleaseMemory(alertIdleMs, false);
    }
    return released;
}

// A slot outside the part of the pool in use gives null, so a caller can count up from 0.
qxJSRuntime* App::GetPageJSRuntime(int slot) const {
    return slot >= 0 && slot < m_runtimesPerPool ? m_pagePool[slot] : nullptr;
}

qxJSRuntime* App::GetAlertJSRuntime(int slot) const {
    return slot >= 0 && slot < m_runtimesPerPool ? m_alertPool[slot] : nullptr;
}

int App::InitResources() {
    qxTrace("App::InitResources");
    if (!m_resourceDB) {
        qxString path;
        PathMgr::GetResFilePath(path);
        auto* db = new qxSQLiteDB;
        // Read-write for the script editor, never created: a missing pack is an installation
        // fault, not an empty pack.
        if (!OpenSQLiteDB(path.GetText(), *db, g_MainLog, 0, g_SQLiteProfileLog, nullptr, 0)) {
            delete db;
            return 0;
        }
        m_resourceDB = db;
        qxSQLite sql(*db, nullptr);
        for (const char* pragma : kResourcePragmas) {
            if (!sql.Prepare(nullptr, pragma)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "InitResources: Failed to prepare SQLite statement %s", pragma);
                return 0;
            }
            if (!sql.Step(nullptr, 1)) {
                sql.Finalize(nullptr);
                qxLogError(kSource, __LINE__, -1, nullptr,
                           "InitResources: Failed to step through SQLite statement %s", pragma);
                return 0;
            }
            sql.Finalize(nullptr);
        }
    }
    if (!m_stopEvent) m_stopEvent = new qxEvent();
    return 1;
}

int App::ReleaseResources() {
    qxTrace("App::ReleaseResources");
    if (m_resourceDB) {
        // The pack is held as a lent connection; owning it from here on makes the delete close it.
        m_resourceDB->m_ownsConnection = 1;
        delete m_resourceDB;
        m_resourceDB = nullptr;
    }
    delete m_stopEvent;
    m_stopEvent = nullptr;
    return 1;
}

// SQLite may only be shut down once its connections are closed, so the resource pack and the user
// store go before sqlite3_shutdown.
void App::Cleanup() {
    qxTrace("App::Cleanup");
    ReleaseResources();
    curl_global_cleanup();
    UserMgr::FreeUserStore();
    sqlite3_shutdown();
    DestroyJSRuntimes();
    mysql_library_end();
}

// The names are gathered first and the directory is closed before any checkpoint, because opening
// and closing a store can add and remove files beside it. A directory that cannot be opened is
// skipped.
int App::CheckpointStores(const std::vector<std::string>& directories) {
    int done = 0;
    for (const std::string& directory : directories) {
        DIR* dir = opendir(directory.c_str());
        if (!dir) continue;
        std::vector<std::string> stores;
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // A bare .data, five characters, is no store; mysql.data with ten passes.
            if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".data") != 0) continue;
            struct stat wal;
            const std::string path = directory + "/" + name;
            if (stat((path + "-wal").c_str(), &wal) == 0 && S_ISREG(wal.st_mode)) stores.push_back(path);
        }
        closedir(dir);
        for (const std::string& path : stores) {
            sqlite3* db = nullptr;
            int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
            if (rc == SQLITE_OK) {
                sqlite3_busy_timeout(db, 2000);
                rc = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
            }
            if (rc == SQLITE_OK) {
                ++done;
            } else {
                qxLogError(kSource, __LINE__, -1, nullptr, "Shutdown: the store %s was not checkpointed: %s",
                           path.c_str(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
            }
            // SQLite can hand out a connection even when the open failed, so it is closed on both
            // paths; closing null does nothing.
            sqlite3_close_v2(db);
        }
    }
    return done;
}

int App::SignalStop() {
    qxTrace("App::SignalStop");
    if (m_stopEvent) m_stopEvent->Signal();
    return 1;
}

// Wait(0) only looks at the event and does not block; before InitResources there is no event and
// the answer is 0.
int App::IsStopping() { return m_stopEvent && m_stopEvent->Wait(0) ? 1 : 0; }

int App::StartExitWatchdog() {
    qxTrace("App::StartExitWatchdog");
    WatchdogState& state = Watchdog();
    // Held while the thread is made and recorded: the new thread needs this lock before it can
    // wait, and CancelExitWatchdogsForTest is sure to find it in the list.
    std::lock_guard<std::mutex> guard(state.lock);
    const uint64_t number = ++state.started;
    qxThread thread;
    if (!thread.Create(PR_USER_THREAD, ExitAfterDefaultIntervalProc,
                       reinterpret_cast<void*>(static_cast<uintptr_t>(number)), PR_PRIORITY_NORMAL,
                       PR_GLOBAL_THREAD, PR_JOINABLE_THREAD, 0))
        return 0;
    state.threads.push_back(thread);
    return 1;
}

void App::CancelExitWatchdogsForTest() {
    WatchdogState& state = Watchdog();
    std::vector<qxThread> threads;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.cancelled = state.started;
        // Taken out under the lock but joined after its release, because a waiting watchdog must
        // get the lock back before it can see the cancellation and end.
        threads.swap(state.threads);
    }
    state.wake.notify_all();
    // Joined, so that none is still ending (its thread record half freed) when the test
    // program exits and the leak check runs.
    for (qxThread& thread : threads) thread.Join();
}

void App::LockLoggerTeardown() { Watchdog().loggerTeardown.lock(); }

void App::UnlockLoggerTeardown() { Watchdog().loggerTeardown.unlock(); }
