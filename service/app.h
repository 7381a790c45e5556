// App: the application object. Starts and ends the libraries that are set up once per
// process, carries the application stop event that long-running workers poll and the
// raw request-logging switch of "-l". It lives on main's frame and is reached through
// the process-wide application reference.
#pragma once

#include <atomic>

#include "src/qxstring.h"
#include "src/qxthread.h"

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // NSPR, the MySQL client library, libcurl and SQLite (soft heap limit 1 GiB). Call once,
    // before any thread exists. Always 1.
    int Init();
    // Creates the application stop event. 1, or 0 when the resources cannot be prepared.
    int InitResources();
    // Destroys the application stop event; a second call does nothing. Always 1.
    int ReleaseResources();
    // Process-wide library end, last in main.
    void Cleanup();

    int SignalStop();
    // 1 once the stop was signalled, else 0.
    int IsStopping();

    // Starts the exit watchdog: after 15000 ms it writes
    // "ExitAfterDefaultIntervalProc: Application terminated!" and ends the process with
    // exit code 1, whatever the stop routine is doing then. 1 when the thread started.
    int StartExitWatchdog();
    // Tests that run the stop routine inside the test process call this afterwards so the
    // watchdogs started there never end the test process.
    static void CancelExitWatchdogsForTest();
    // Held by the watchdog from its line to the process's end and by the stop routine while
    // it deletes the loggers, so the watchdog never writes through a logger being deleted.
    static void LockLoggerTeardown();
    static void UnlockLoggerTeardown();

    void SetRequestLogging() { m_requestLogging.store(1); }
    int IsRequestLogging() const { return m_requestLogging.load(); }

    const char* GetExecutablePath() const { return m_exePath.GetText(); }

private:
    qxString m_exePath;
    qxEvent* m_stopEvent = nullptr;
    std::atomic<int> m_requestLogging{0};
};

// The application reference: a heap cell holding the address of the App on main's frame.
// Created by main after App::Init, deleted by the stop routine.
extern App** g_AppRef;

// The application object, or null outside the span of the application reference.
inline App* GetApp() { return g_AppRef ? *g_AppRef : nullptr; }
