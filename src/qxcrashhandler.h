// qxCrashHandler: leaves a readable crash report when the process dies of a fault.
//
// Install chooses "<dir>/<app name> Dump_NNN.dmp", the first free number; only a crash creates
// it (open(2) is async-signal-safe), so a running or normally ended process leaves none. SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT are then
// taken on an alternate stack; the handler writes the signal, the fault address and a
// backtrace into that file with async-signal-safe calls, says where the file is on stderr and
// in the main log, restores the default action and raises the signal again, so the process
// still ends by that signal (and systemd-coredump still sees it). The state is process-wide: the signal handler has no object.
#pragma once

class qxCrashHandler {
public:
    qxCrashHandler();
    // When this object installed the handler: the previous signal actions and alternate stack
    // come back.
    ~qxCrashHandler();
    qxCrashHandler(const qxCrashHandler&) = delete;
    qxCrashHandler& operator=(const qxCrashHandler&) = delete;

    // Removes empty dumps of earlier runs from dumpDir, chooses the dump file's name there and
    // installs the handler for the calling thread's alternate stack and the five signals.
    // Failures are silent: without a dump file a crash still reports "Failed to save %s dump
    // file!". The main log is taken as "<dumpDir>/Qorval.log" until SetLogPath names another.
    // 1 when the signal handler is installed. A second Install replaces the first.
    int Install(const char* dumpDir, const char* appName);

    // The main log file the crash message is appended to (null or "": none).
    static void SetLogPath(const char* path);

    // Deletes every empty regular "*.dmp" file (any letter case) in dir; names beginning with
    // "." are kept.
    static void DeleteEmptyDumps(const char* dir);

    // Gives the calling thread an alternate signal stack of its own, so a stack overflow in it
    // is reported too (the installing thread has one already). Freed when the thread ends.
    // 1 on success or when the thread has one already.
    static int AddThreadStack();

    // The path a crash report would be written to (chosen at install, created only by a
    // crash); "" when there is none.
    static const char* GetDumpPath();
    static const char* GetAppName();

private:
    static void ChooseDumpFile(const char* dumpDir);
    static void Uninstall();
};
