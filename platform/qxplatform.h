// The process's ties to the operating system that do not belong to one class:
// file-mode mask, stop signals and the thread that turns them into a stop request.
#pragma once

#include <string>
#include <vector>

class qxPlatform {
public:
    // First thing in main: files and directories are created without group or other
    // rights (umask 077); SIGTERM and SIGINT are blocked in the calling thread, so every
    // thread created afterwards has them blocked too and only the signal thread takes them;
    // SIGPIPE is ignored, so a write to a closed socket fails with EPIPE instead; the soft
    // open-file limit is raised to the hard one.
    static void PrepareProcess();

    // Starts the thread that waits for SIGTERM and SIGINT and calls onStop for each one.
    // 1 when the thread runs (or already ran), 0 when it could not be started.
    static int StartStopSignalThread(void (*onStop)(int signo));
    // Ends and joins the signal thread; later stop signals stay pending. Safe to call
    // when the thread was never started.
    static void StopStopSignalThread();

    // The IPv4 addresses of this machine's interfaces that are up, loopback ones left out,
    // dotted, each once, in the order the system lists them (none when they cannot be read).
    static std::vector<std::string> GetNonLoopbackIPv4Addresses();
};
