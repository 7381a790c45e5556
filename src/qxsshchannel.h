// qxSshChannel: one channel on an authenticated qxSshSession: either a session channel that
// runs one remote command, or a direct-tcpip channel that forwards a TCP connection.
//
// Running a command: Reopen, ChannelRequestExec, ReadAll, in that order (a session channel runs
// one command only, so reopen before each). Commands are shell text: callers quote every
// argument they put into one (QuoteShellArgument).
//
// Forwarding (the SSH tunnel): SshChannelForward once, then Poll / ReadNonblocking / Read to
// take what the remote end sent and Write to send; IsEof tells that the remote end closed.
// Every blocking call is bounded by the session's time-out (see qxsshsession.h).
#pragma once

#include <libssh/libssh.h>

#include "src/qxstring.h"

class qxEvent;
class qxLogger;
class qxSshSession;

class qxSshChannel {
public:
    // Default overall limit of ReadAll, in seconds.
    enum { DefaultReadTimeout = 60 };
    // Error code of every channel failure in the log.
    enum { ErrorCode = -2 };

    qxSshChannel(qxSshSession* session, qxLogger* logger, const char* serverName);
    ~qxSshChannel();
    qxSshChannel(const qxSshChannel&) = delete;
    qxSshChannel& operator=(const qxSshChannel&) = delete;

    // A session channel; 1 or 0.
    int SshChannelOpen();
    // A direct-tcpip channel to remoteHost:remotePort as seen from the SSH server, announced as
    // coming from sourceHost:sourcePort; 1 or 0 (the channel then stays until Close).
    int SshChannelForward(const char* remoteHost, int remotePort, const char* sourceHost, int sourcePort);
    // Closes the current channel when there is one, then SshChannelOpen.
    int Reopen();
    // Starts the command on the session channel; 1 when the server accepted it.
    int ChannelRequestExec(const char* command);
    // Commands this process has asked any host to run (each starts a shell there): a count for
    // the collectors' tests and benches.
    static uint64_t GetExecRequestCount();

    // Appends the command's standard output to out until the command closes it. Reads in
    // slices of at most one second; gives up when the read time-out has passed or the stop
    // event is set. Returns the bytes appended, or -1 when the read failed, ran out of time or
    // was stopped (out then keeps what arrived; GetErrorText says why). Standard error is read
    // as it comes so that it can never hold the command up: its first errLimit bytes are
    // appended to err when err is given, the rest is dropped.
    int ReadAll(qxString& out, qxString* err = nullptr, int errLimit = 4096);
    // Overall limit of ReadAll in seconds (below 1: DefaultReadTimeout).
    void SetReadTimeout(int seconds) { m_readTimeout = seconds < 1 ? DefaultReadTimeout : seconds; }
    int GetReadTimeout() const { return m_readTimeout; }
    // ReadAll stops when this event is set (null: no stop event). Not owned.
    void SetStopEvent(qxEvent* stop) { m_stop = stop; }

    // One read of at most size bytes of standard output into out (replacing it): the bytes
    // read; 0 when size is below 1 or the channel is at its end; -1 on failure (out empty),
    // also when nothing arrived within the session's time-out.
    int Read(qxString& out, int size);
    // What is waiting, at most size bytes, without waiting: the bytes copied into buffer, 0 when
    // nothing is waiting, SSH_EOF at the end, -1 on failure.
    int ReadNonblocking(char* buffer, int size);
    // Sends all count bytes; count, or -1 on failure.
    int Write(const char* bytes, int count);
    int Write(const qxString& text, int count);
    // Bytes waiting on standard output, 0 when none, SSH_EOF at the end, -1 on error or without
    // a channel. Reads what the session's socket has without waiting.
    int Poll();
    // As Poll, waiting up to timeoutMs for something to arrive.
    int PollTimeout(int timeoutMs);
    // 1 when the remote end sent its end of data and nothing is left to read (also without a channel).
    int IsEof() const;
    int IsOpen() const { return m_channel != nullptr; }
    // Sends end of data, closes and frees the channel.
    void Close();

    ssh_channel GetChannel() const { return m_channel; }
    const char* GetErrorText() const { return m_errorText.GetText(); }
    void SetServerName(const char* name) { m_serverName.SetAs(name ? name : ""); }
    const char* GetServerName() const { return m_serverName.GetLength() ? m_serverName.GetText() : nullptr; }

    // Appends text to out as one shell word in single quotes ("it's" -> 'it'\''s').
    static void QuoteShellArgument(const char* text, qxString& out);

private:
    static void SessionClosing(void* self);
    void Fail(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* Detail(const char* fallback = "");

    ssh_channel m_channel = nullptr;
    qxSshSession* m_session;
    qxLogger* m_logger;
    qxString m_errorText;
    qxString m_detail;
    qxString m_serverName;
    qxEvent* m_stop = nullptr;
    int m_readTimeout = DefaultReadTimeout;
};
