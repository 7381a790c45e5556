// App: the application object. Starts and ends the libraries that are set up once per
// process, owns the script heaps (one main heap and two round-robin pools, one for pages and
// charts and one for alert evaluation), keeps the resource pack open for the whole run,
// carries the application stop event that long-running workers poll and the raw
// request-logging switch of "-l". It lives on main's frame and is reached through the
// process-wide application reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "src/qxstring.h"
#include "src/qxthread.h"

class qxJSRuntime;
class qxSQLiteDB;

class App {
public:
    // Slots of each pool; JSRuntime_count (at most 100) fills at most 49 of them.
    static constexpr int kPoolSlots = 100;

    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // NSPR, the MySQL client library, libcurl, the script heaps and SQLite (soft heap limit
    // 1 GiB). Call once, before any thread exists. The heaps: JSRuntime_count (n) gives the
    // main heap and (n - 1) / 2 heaps per pool, each capped at JSRuntime_size / n MiB, their
    // scripts stopped after JSRuntime_timeout seconds. 1, or 0 when a heap cannot be created
    // (logged, source "app", code -2); Cleanup still ends what was started.
    int Init();
    // Opens the resource pack "../res/Qorval.res" (read-write; a missing pack is not created),
    // sets its page and cache size and creates the application stop event. 1, or 0 when the
    // pack cannot be opened or prepared (logged).
    int InitResources();
    // Closes the resource pack and destroys the application stop event; a second call does
    // nothing. Always 1.
    int ReleaseResources();
    // Process-wide library end, last in main: resources, libcurl, the user store, SQLite, the
    // script heaps, the MySQL client library.
    void Cleanup();

    // An orderly stop's last look at the stores, once every thread that writes them has ended
    // and their connections are closed: every "*.data" file of the directories that has a WAL
    // beside it is checkpointed (TRUNCATE) and closed, so the files alone hold every commit.
    // A file that cannot be opened or is still busy is logged and left as it is (its WAL is
    // applied by the next opener). The number of files checkpointed.
    static int CheckpointStores(const std::vector<std::string>& directories);

    int SignalStop();
    // 1 once the stop was signalled, else 0.
    int IsStopping();

    // Starts the exit watchdog: after 15000 ms it writes
    // "ExitAfterDefaultIntervalProc: Application terminated!" and ends the process with
    // exit code 1, whatever the stop routine is doing then. 1 when the thread started.
    int StartExitWatchdog();
    // Tests that run the stop routine inside the test process call this afterwards so the
    // watchdogs started there never end the test process; it returns once they have ended.
    static void CancelExitWatchdogsForTest();
    // Held by the watchdog from its line to the process's end and by the stop routine while
    // it deletes the loggers, so the watchdog never writes through a logger being deleted.
    static void LockLoggerTeardown();
    static void UnlockLoggerTeardown();

    void SetRequestLogging() { m_requestLogging.store(1); }
    int IsRequestLogging() const { return m_requestLogging.load(); }

    const char* GetExecutablePath() const { return m_exePath.GetText(); }

    // The script heaps; null before Init and after Cleanup. Single-threaded and short
    // evaluations use the main heap; pages and charts take the next heap of the page pool,
    // alert evaluation the next heap of the alert pool (round robin: with 4 heaps per pool the
    // positions 1, 2, 3, 0, 1, ...).
    qxJSRuntime* GetMainJSRuntime() const { return m_mainRuntime; }
    qxJSRuntime* GetNextJSRuntime();
    qxJSRuntime* GetNextAlertJSRuntime();
    qxJSRuntime* GetPageJSRuntime(int slot) const;
    qxJSRuntime* GetAlertJSRuntime(int slot) const;
    int GetJSRuntimesPerPool() const { return m_runtimesPerPool; }
    // The memory cap of every heap in bytes.
    uint64_t GetJSRuntimeLimit() const { return m_runtimeLimit; }
    // Memory upkeep of every heap (qxJSRuntime::ReleaseMemory): the main heap and the page
    // pool's heaps idle for idleMs with no context are released, the others that no thread
    // holds are collected; an alert pool heap is released only when idle for alertIdleMs and
    // otherwise left to the engine's own collection (the notifier's rounds use those heaps every
    // interval: released whenever idle for a few seconds, at scale every round made its heap
    // again). The bytes given back.
    uint64_t ReleaseJSRuntimeMemory(uint32_t idleMs, uint32_t alertIdleMs);

    // The open resource pack, lent to every reader (owns flag 0); null outside
    // InitResources ... ReleaseResources.
    qxSQLiteDB* GetResourceDB() const { return m_resourceDB; }

    // Test hook: the heap created as number index (0 the main heap, then page and alert heaps
    // alternating) cannot be created; -1 turns it off.
    static void FailJSRuntimeForTest(int index);
    // Test hook: the heaps are made for this JSRuntime_count in place of the setting (which is
    // never below 9); 0 turns it off.
    static void SetJSRuntimeCountForTest(int count);

private:
    int CreateJSRuntimes();
    void DestroyJSRuntimes();

    qxString m_exePath;
    qxJSRuntime* m_mainRuntime = nullptr;
    qxJSRuntime* m_pagePool[kPoolSlots] = {};
    qxJSRuntime* m_alertPool[kPoolSlots] = {};
    int m_runtimesPerPool = 0;
    int m_alertPoolPosition = 0;
    int m_pagePoolPosition = 0;
    uint64_t m_runtimeLimit = 0;
    qxSQLiteDB* m_resourceDB = nullptr;
    qxEvent* m_stopEvent = nullptr;
    std::atomic<int> m_requestLogging{0};
    qxRWLock m_alertPoolLock;
    qxRWLock m_pagePoolLock;
};

// The application reference: a heap cell holding the address of the App on main's frame.
// Created by main after App::Init, deleted by the stop routine.
extern App** g_AppRef;

// The application object, or null outside the span of the application reference.
inline App* GetApp() { return g_AppRef ? *g_AppRef : nullptr; }
