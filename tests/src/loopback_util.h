// Loopback helpers for the socket and HTTP tests: a listener on 127.0.0.1 with an ephemeral
// port, plain client sockets, and one exchange of raw bytes with a server-side handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxhttprequest.h"
#include "src/qxsocket.h"

namespace loopback {

// Decompresses a gzip (windowBits 31) or zlib (15) reply body.
inline std::string Inflate(const std::string& data, int windowBits) {
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return "<init failed>";
    std::string out;
    char buf[16384];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "<inflate failed>";
}

inline int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Everything until the peer closes (or 20 s of silence, which fails the caller's checks).
inline std::string ReadAll(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

class Listener {
public:
    Listener() {
        m_socket.Create();
        m_socket.SetReuseOptions();
        m_ok = m_socket.BindAndListen(0, "127.0.0.1") && m_socket.GetLocalAddress(nullptr, &m_port);
    }
    ~Listener() { m_socket.Close(); }
    bool Ok() const { return m_ok; }
    int Port() const { return m_port; }
    qxSocket& Socket() { return m_socket; }
    // The next connection, or kInvalidSocket after 10 s.
    qxSocketHandle AcceptOne() {
        qxSocketHandle s = kInvalidSocket;
        if (!m_socket.WaitReadableMs(10000) || !m_socket.Accept(&s)) return kInvalidSocket;
        return s;
    }

private:
    qxSocket m_socket;
    int m_port = 0;
    bool m_ok = false;
};

// The client side of one exchange, run on its own thread.
using Client = std::function<void(int fd)>;

struct Exchange {
    int readResult = -1;
    std::string reply;  // what the client read until the server closed
};

// Connects a client that runs `client` (default: send request, then read all), accepts the
// connection as a qxHttpRequest, reads the request, calls handle and closes it.
inline Exchange Serve(const std::string& request, const std::function<void(qxHttpRequest&, int)>& handle,
                    const qxHttpLimits& limits = qxHttpLimits(), qxLogger* requestLog = nullptr,
                    qxLogger* responseLog = nullptr, const Client& client = Client()) {
    Exchange ex;
    Listener listener;
    EXPECT_TRUE(listener.Ok());
    if (!listener.Ok()) return ex;
    int fd = Connect(listener.Port());
    EXPECT_GE(fd, 0);
    if (fd < 0) return ex;
    std::thread peer([&] {
        if (client) {
            client(fd);
        } else {
            SendAll(fd, request);
            ex.reply = ReadAll(fd);
        }
    });
    {
        qxHttpRequest req(listener.AcceptOne(), nullptr, requestLog, responseLog,
                          (requestLog || responseLog) ? 1 : 0);
        req.SetLimits(limits);
        ex.readResult = req.ReadRequest();
        if (handle) handle(req, ex.readResult);
    }
    peer.join();
    close(fd);
    return ex;
}

// Splits a reply into its head (without the blank line) and body.
inline void SplitReply(const std::string& reply, std::string& head, std::string& body) {
    size_t blank = reply.find("\r\n\r\n");
    if (blank == std::string::npos) {
        head = reply;
        body.clear();
        return;
    }
    head = reply.substr(0, blank);
    body = reply.substr(blank + 4);
}

// The value of a header line in a reply head ("" when absent).
inline std::string HeaderOf(const std::string& head, const std::string& name) {
    std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = head.find("\r\n", at);
    return head.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace loopback
