// Loopback ports for tests: a free number, bound once and released so nothing listens on it
// until a test (or the server under test) binds it; or a socket listening on one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>

namespace qvtest {

// Whether nothing holds the loopback port now (a bind without SO_REUSEADDR succeeds).
inline bool LoopbackPortFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return free;
}

// A free number below the kernel's range of ephemeral ports: a number from that range (what
// binding port 0 gives) can be taken as the local port of any test's outgoing connection
// between this check and the bind of whoever uses it. Chosen at random among the 12,000
// numbers below the range, so that parallel tests rarely pick the same one; the kernel's pick
// when the range starts too low for that.
inline int FreeLoopbackPort() {
    int low = 32768;
    if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(range, "%d", &low) != 1) low = 32768;
        fclose(range);
    }
    static std::atomic<unsigned> picks{0};
    std::minstd_rand random(static_cast<unsigned>(getpid()) * 7919u +
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) +
                            picks.fetch_add(1) * 104729u);
    if (low > 13024)
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int port = low - 12000 + static_cast<int>(random() % 12000u);
            if (LoopbackPortFree(port)) return port;
        }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// A socket listening on a free loopback port: returns the descriptor (or -1) and sets port
// (0 when it failed).
inline int ListenOnLoopback(int backlog, int& port) {
    port = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, backlog) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    return fd;
}

}  // namespace qvtest
