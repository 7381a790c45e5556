// qxTunnel: carries one MySQL client connection through SSH local port forwarding.
//
// Open authenticates an SSH session, binds a listener on 127.0.0.1 at a port the system
// chooses and starts the relay thread; the listener accepts connections before Open returns.
// The thread accepts one connection, and only one made by this process: a connection whose
// peer socket is not among this process's open files (another local process) is closed and the
// wait goes on. It then opens a direct-tcpip channel to the remote host and port and relays
// bytes both ways until either side ends, an error occurs or the tunnel is deleted; then it
// closes the channel and the listener. One tunnel carries one connection in its life.
//
// Threads: Open runs on the owner's thread and uses the session only before the relay thread
// starts; from then on only the relay thread touches the session, the channels and the
// listener, until the destructor has joined it. The stop event is the one object both use.
#pragma once

#include <cstdint>

#include "src/qxsshparams.h"
#include "src/qxstring.h"

class qxEvent;
class qxLogger;
class qxSocket;
class qxSshChannel;
class qxSshSession;
class qxThread;

class qxTunnel {
public:
    // A null or empty server name means log lines name no server.
    qxTunnel(qxLogger* logger, const char* serverName);
    // Ends the relay (it sees the stop within a second), joins the thread and frees everything.
    ~qxTunnel();
    qxTunnel(const qxTunnel&) = delete;
    qxTunnel& operator=(const qxTunnel&) = delete;

    // 1 when the session is authenticated, the listener accepts connections and the relay
    // thread runs; 0 otherwise (logged; a listener already made is closed again).
    int Open(const qxSshParams& settings, const char* remoteHost, int remotePort);
    uint16_t GetLocalPort() const { return m_localPort; }
    const char* GetLocalAddress() const { return m_localAddress.GetText(); }
    const char* GetServerName() const;  // null when empty
    // The last failure Open or the relay met ("" when none). Read it after the relay ended.
    const char* GetErrorText() const { return m_errorMessage.GetText(); }
    // Waits up to timeoutMs for the relay to end; 1 when it has ended (or never started).
    int WaitEnded(uint32_t timeoutMs);

    // Bytes moved per read from either side.
    enum { RelayBufferSize = 65536 };
    // Longest wait of the relay before it looks at the stop event again, in milliseconds.
    enum { StopCheckMs = 250 };

private:
    void InitMembers();
    int LocalPortOpen();
    int TunnelerStart();
    static void TunnelThreadProc(void* arg);
    void Relay();
    int IsOwnConnection(int fd);
    void DoIOOnChannelAndSocket(int fd);
    int SendAll(int fd, const char* bytes, int count);
    int StopRequested();
    void Fail(int line, int code, const char* message);

    qxSshParams* m_settings = nullptr;
    qxSshSession* m_session = nullptr;
    qxSshChannel* m_channel = nullptr;
    qxSocket* m_listener = nullptr;
    uint16_t m_localPort = 0;
    qxString m_localAddress;
    qxThread* m_thread = nullptr;
    int m_threadStarted = 0;
    qxString m_remoteHost;
    int m_remotePort = 0;
    qxEvent* m_stop = nullptr;
    qxLogger* m_logger = nullptr;
    qxString m_errorMessage;
    qxString m_serverName;
    char* m_buffer = nullptr;  // RelayBufferSize bytes, used by the relay thread only
};
