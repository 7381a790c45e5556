// A datagram socket that stands in for the service manager's notification socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace qvtest {

// Binds a Unix datagram socket to a path so that a test can read what a service sends there. A
// test checks Ok first, gives Path to the sender and then calls Receive once per expected message.
// The object owns the descriptor and cannot be copied, as two owners would close it twice.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : m_path(path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) m_fd = -1;
    }
    ~NotifySocket() {
        if (m_fd >= 0) close(m_fd);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool Ok() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    // The next message within the time; "" when none came.
    std::string Receive(std::chrono::milliseconds limit) {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout (0) and an error (-1) both give "".
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
        char buffer[512];
        // One recv takes one whole datagram; anything beyond 512 bytes is dropped.
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

private:
    std::string m_path;
    int m_fd = -1;
};

}  // namespace qvtest
