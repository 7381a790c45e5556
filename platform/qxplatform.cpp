// Process set-up and the stop-signal thread.
#include "platform/qxplatform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

std::mutex s_threadLock;  // guards start and stop of the signal thread
pthread_t s_thread;
bool s_running = false;
std::atomic<bool> s_quit{false};
std::atomic<void (*)(int)> s_onStop{nullptr};

void StopSignals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
}

void* SignalThreadProc(void*) {
    sigset_t set;
    StopSignals(&set);
    for (;;) {
        int signo = 0;
        int rc = sigwait(&set, &signo);
        if (rc != 0) {
            if (rc == EINTR) continue;
            break;
        }
        // StopStopSignalThread wakes the thread with a signal of its own after setting the flag.
        if (s_quit.load()) break;
        void (*onStop)(int) = s_onStop.load();
        if (onStop) onStop(signo);
    }
    return nullptr;
}

}  // namespace

void qxPlatform::PrepareProcess() {
    umask(077);

    sigset_t set;
    StopSignals(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    // Each monitored server keeps about twenty descriptors open (its stores, their write-ahead
    // logs, its MySQL connections): the usual soft limit of 1,024 would stop the process at
    // about fifty servers. The soft limit goes up to the hard one (the service unit sets both).
    struct rlimit files = {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

int qxPlatform::StartStopSignalThread(void (*onStop)(int signo)) {
    std::lock_guard<std::mutex> guard(s_threadLock);
    s_onStop.store(onStop);
    if (s_running) return 1;
    s_quit.store(false);

    // The thread must never take the signals it is not waiting for: block them in it
    // whatever the caller's mask is (they are already blocked after PrepareProcess).
    sigset_t set, old;
    StopSignals(&set);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int rc = pthread_create(&s_thread, nullptr, SignalThreadProc, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return 0;
    s_running = true;
    return 1;
}

void qxPlatform::StopStopSignalThread() {
    std::lock_guard<std::mutex> guard(s_threadLock);
    if (!s_running) return;
    s_quit.store(true);
    pthread_kill(s_thread, SIGTERM);
    pthread_join(s_thread, nullptr);
    s_running = false;
    s_onStop.store(nullptr);
}

std::vector<std::string> qxPlatform::GetNonLoopbackIPv4Addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &address, text, sizeof text)) continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}
