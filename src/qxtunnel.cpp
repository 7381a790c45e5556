#include "src/qxtunnel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/qxlogger.h"
#include "src/qxsocket.h"
#include "src/qxsshchannel.h"
#include "src/qxsshsession.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "src\\qxtunnel";

// The inode of the TCP socket whose local end is local (IPv4, as /proc/net/tcp writes it:
// "%08X:%04X" of the raw address and the port) and whose remote end is remote; 0 when none.
unsigned long FindSocketInode(const char* local, const char* remote) {
    FILE* f = fopen("/proc/net/tcp", "re");
    if (!f) return 0;
    char line[512];
    unsigned long inode = 0;
    if (!fgets(line, sizeof line, f)) {  // heading
        fclose(f);
        return 0;
    }
    while (fgets(line, sizeof line, f)) {
        char loc[64], rem[64];
        unsigned long node = 0;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        if (sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", loc, rem, &node) != 3) continue;
        if (strcmp(loc, local) == 0 && strcmp(rem, remote) == 0) {
            inode = node;
            break;
        }
    }
    fclose(f);
    return inode;
}

// 1 when one of this process's open files is the socket with this inode.
int ProcessHoldsSocket(unsigned long inode) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    char want[64];
    snprintf(want, sizeof want, "socket:[%lu]", inode);
    int found = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char path[300], target[128];
        snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (strcmp(target, want) == 0) {
            found = 1;
            break;
        }
    }
    closedir(dir);
    return found;
}

void FormatProcAddress(const sockaddr_in& a, char* out, size_t size) {
    snprintf(out, size, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr), static_cast<unsigned>(ntohs(a.sin_port)));
}

}  // namespace

qxTunnel::qxTunnel(qxLogger* logger, const char* serverName) : m_logger(logger) {
    m_serverName.SetAs(serverName ? serverName : "");
    InitMembers();
}

void qxTunnel::InitMembers() {
    m_settings = new qxSshParams();
    m_session = new qxSshSession(m_logger, GetServerName());
    m_listener = new qxSocket(m_logger);
    m_stop = new qxEvent();
    m_thread = new qxThread();
    m_localPort = 0;
}

qxTunnel::~qxTunnel() {
    if (m_thread) {
        if (m_threadStarted) {
            m_stop->Signal();
            m_thread->Join();
        }
        delete m_thread;
        m_thread = nullptr;
    }
    delete m_stop;
    m_stop = nullptr;
    if (m_listener) {
        m_listener->Close();
        delete m_listener;
        m_listener = nullptr;
    }
    delete m_channel;  // channels before their session
    m_channel = nullptr;
    delete m_session;
    m_session = nullptr;
    delete m_settings;
    m_settings = nullptr;
    delete[] m_buffer;
    m_buffer = nullptr;
}

const char* qxTunnel::GetServerName() const { return m_serverName.GetLength() ? m_serverName.GetText() : nullptr; }

void qxTunnel::Fail(int line, int code, const char* message) {
    m_errorMessage.SetAs(message);
    if (m_logger) m_logger->Log(kSource, line, code, message, GetServerName());
}

int qxTunnel::StopRequested() { return m_stop->Wait(0); }

int qxTunnel::WaitEnded(uint32_t timeoutMs) {
    if (!m_threadStarted) return 1;
    return m_stop->Wait(timeoutMs);
}

int qxTunnel::Open(const qxSshParams& settings, const char* remoteHost, int remotePort) {
    if (m_threadStarted) return 0;  // one tunnel, one connection
    settings.CopyTo(*m_settings);

    if (!m_session->SshConnectAuthorize(*m_settings)) {
        qxString message;
        message.Sprintf("Open: SSH2 Connect and Authorize failed -- %s", m_session->GetErrorText());
        Fail(__LINE__, -2, message.GetText());
        return 0;
    }

    if (!LocalPortOpen()) return 0;

    int port = 0;
    m_listener->GetLocalAddress(&m_localAddress, &port);
    m_localPort = static_cast<uint16_t>(port);
    m_remoteHost.SetAs(remoteHost ? remoteHost : "");
    m_remotePort = remotePort;

    if (!TunnelerStart()) {
        m_listener->Close();
        m_localPort = 0;
        return 0;
    }
    return 1;
}

int qxTunnel::LocalPortOpen() {
    if (m_listener->Create() == kInvalidSocket) {
        Fail(__LINE__, -2, "LocalPortOpen: Failed to bind to local port");
        return 0;
    }
    m_listener->SetReuseOptions();
    if (!m_listener->BindAndListen(0, "127.0.0.1")) {
        Fail(__LINE__, -2, "LocalPortOpen: Failed to bind to local port");
        m_listener->Close();
        return 0;
    }
    return 1;
}

int qxTunnel::TunnelerStart() {
    if (!m_buffer) m_buffer = new char[RelayBufferSize];
    if (!m_thread->Create(PR_SYSTEM_THREAD, &qxTunnel::TunnelThreadProc, this, PR_PRIORITY_NORMAL,
                          PR_GLOBAL_BOUND_THREAD, PR_JOINABLE_THREAD, 0)) {
        Fail(__LINE__, -2, "TunnelerStart: Error creating thread");
        return 0;
    }
    m_threadStarted = 1;
    return 1;
}

void qxTunnel::TunnelThreadProc(void* arg) { static_cast<qxTunnel*>(arg)->Relay(); }

void qxTunnel::Relay() {
    // One session channel stays open for the relay's whole life; its result does not matter.
    qxSshChannel* keep = new qxSshChannel(m_session, m_logger, GetServerName());
    keep->Reopen();

    while (!StopRequested()) {
        if (!m_listener->WaitReadableMs(StopCheckMs)) continue;
        qxSocketHandle fd = kInvalidSocket;
        if (!m_listener->Accept(&fd) || fd == kInvalidSocket) continue;

        if (!IsOwnConnection(fd)) {
            // Another local process found the port: it gets nothing, the wait goes on.
            Fail(__LINE__, -1, "TunnelThreadProc: Refused a connection that this process did not make");
            shutdown(fd, SHUT_RDWR);
            close(fd);
            continue;
        }

        m_channel = new qxSshChannel(m_session, m_logger, GetServerName());
        if (m_channel->SshChannelForward(m_remoteHost.GetText(), m_remotePort, "localhost", 0)) {
            DoIOOnChannelAndSocket(fd);
        } else {
            qxString message;
            message.Sprintf("TunnelThreadProc: Error while forwarding channel -- %s", m_channel->GetErrorText());
            Fail(__LINE__, -2, message.GetText());
            m_stop->Signal();
        }
        delete m_channel;  // sends end of data and closes the channel
        m_channel = nullptr;
        qxSocket accepted;
        accepted.SetSocket(fd);
        accepted.Close();
    }

    keep->Close();
    delete keep;
    m_listener->Close();
}

int qxTunnel::IsOwnConnection(int fd) {
    sockaddr_in peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || peer.sin_family != AF_INET) return 0;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET) return 0;
    // The client's socket: its local end is our peer, its remote end is our local end.
    char clientLocal[32], clientRemote[32];
    FormatProcAddress(peer, clientLocal, sizeof clientLocal);
    FormatProcAddress(local, clientRemote, sizeof clientRemote);
    unsigned long inode = FindSocketInode(clientLocal, clientRemote);
    return inode != 0 && ProcessHoldsSocket(inode);
}

int qxTunnel::SendAll(int fd, const char* bytes, int count) {
    int done = 0;
    while (done < count) {
        ssize_t n = send(fd, bytes + done, static_cast<size_t>(count - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The client reads slowly: wait for room, looking at the stop event between waits.
            if (StopRequested()) return -1;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, StopCheckMs);
            continue;
        }
        return -1;
    }
    return done;
}

void qxTunnel::DoIOOnChannelAndSocket(int fd) {
    // The socket is non-blocking so that a client that stops reading cannot hold a send past
    // the stop event.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int sshFd = m_session->GetSocket();
    qxString message;

    while (!StopRequested()) {
        // Whatever libssh already holds for the channel is taken on every pass, also when its
        // socket has nothing new: a write may have read it in while waiting for window space.
        int moved = 0;
        for (;;) {
            int n = m_channel->ReadNonblocking(m_buffer, RelayBufferSize);
            if (n == SSH_EOF) goto done;  // the remote side ended
            if (n < 0) {
                Fail(__LINE__, -1, "DoIOOnChannelAndSocket: Error reading from channel");
                goto done;
            }
            if (n == 0) {
                if (m_channel->IsEof()) goto done;
                break;
            }
            if (SendAll(fd, m_buffer, n) != n) {
                Fail(__LINE__, -1, "DoIOOnChannelAndSocket: Error writing to socket");
                goto done;
            }
            moved = 1;
        }

        pollfd fds[2];
        fds[0] = {fd, POLLIN, 0};
        int count = 1;
        if (sshFd >= 0 && sshFd != fd) {
            fds[1] = {sshFd, POLLIN, 0};
            count = 2;
        }
        int ready = poll(fds, static_cast<nfds_t>(count), moved ? 0 : StopCheckMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            message.Sprintf("DoIOOnChannelAndSocket: Error occurred in 'select' -- %d\n", error);
            Fail(__LINE__, error, message.GetText());
            goto done;
        }
        if (ready == 0) continue;

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, m_buffer, RelayBufferSize, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                int error = errno;
                message.Sprintf("DoIOOnChannelAndSocket: Error reading socket -- %d\n", error);
                Fail(__LINE__, -1, message.GetText());
                goto done;
            }
            if (n == 0) goto done;  // the MySQL client closed
            if (m_channel->Write(m_buffer, static_cast<int>(n)) < 0) {
                Fail(__LINE__, -1, "DoIOOnChannelAndSocket: Error writing to channel");
                goto done;
            }
        }
        if (count == 2 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            // The session's socket broke or was closed: take what is left, then end.
            int n = m_channel->Poll();
            if (n == SSH_EOF) goto done;
            if (n <= 0) {
                Fail(__LINE__, -1, "DoIOOnChannelAndSocket: Error polling channel");
                goto done;
            }
        }
    }

done:
    m_stop->Signal();
}
