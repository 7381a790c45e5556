#include "src/qxsshchannel.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <vector>

#include "src/qxlogger.h"
#include "src/qxsshsession.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "src\\qxsshchannel";
const int kReadPiece = 65536;
const int kSliceMs = 1000;
std::atomic<uint64_t> s_execRequests{0};

}  // namespace

uint64_t qxSshChannel::GetExecRequestCount()
{
    return s_execRequests.load(std::memory_order_relaxed);
}

qxSshChannel::qxSshChannel(qxSshSession* session, qxLogger* logger, const char* serverName)
    : m_session(session), m_logger(logger)
{
    if (serverName)
        m_serverName.SetAs(serverName);
}

qxSshChannel::~qxSshChannel()
{
    Close();
}

void qxSshChannel::SessionClosing(void* self)
{
    static_cast<qxSshChannel*>(self)->Close();
}

void qxSshChannel::Fail(int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    qxSshRecordFailure(m_errorText, m_logger, kSource, line, ErrorCode, GetServerName(), format, args);
    va_end(args);
}

const char* qxSshChannel::Detail(const char* fallback)
{
    return qxSshFailureDetail(m_session, m_detail, fallback);
}

int qxSshChannel::SshChannelOpen()
{
    Close();
    if (!m_session || !m_session->GetSession())
        return 0;
    m_channel = ssh_channel_new(m_session->GetSession());
    if (!m_channel)
        return 0;
    m_session->AddDependent(this, &SessionClosing);
    int rc;
    {
        qxSshCallGuard guard(m_session);
        rc = ssh_channel_open_session(m_channel);
    }
    if (rc != SSH_OK) {
        Fail(__LINE__, "SshChannelOpen: Channel start error -- %s", Detail());
        Close();
        return 0;
    }
    return 1;
}

int qxSshChannel::SshChannelForward(const char* remoteHost, int remotePort, const char* sourceHost,
                                    int sourcePort)
{
    Close();
    if (!m_session || !m_session->GetSession())
        return 0;
    m_channel = ssh_channel_new(m_session->GetSession());
    if (!m_channel)
        return 0;
    m_session->AddDependent(this, &SessionClosing);
    int rc;
    {
        qxSshCallGuard guard(m_session);
        rc = ssh_channel_open_forward(m_channel, remoteHost ? remoteHost : "", remotePort,
                                      sourceHost ? sourceHost : "", sourcePort);
    }
    if (rc != SSH_OK) {
        Fail(__LINE__, "SshChannelForward: Error while forwarding channel -- %s", Detail());
        Close();
        return 0;
    }
    return 1;
}

int qxSshChannel::Reopen()
{
    Close();
    return SshChannelOpen();
}

int qxSshChannel::ChannelRequestExec(const char* command)
{
    if (!m_channel) {
        Fail(__LINE__, "ChannelRequestExec: SSH channel not initialized");
        return 0;
    }
    s_execRequests.fetch_add(1, std::memory_order_relaxed);
    int rc;
    {
        qxSshCallGuard guard(m_session);
        rc = ssh_channel_request_exec(m_channel, command ? command : "");
    }
    if (rc != SSH_OK) {
        Fail(__LINE__, "ChannelRequestExec: Execution Error -- %s", Detail());
        return 0;
    }
    return 1;
}

int qxSshChannel::ReadAll(qxString& out, qxString* err, int errLimit)
{
    if (!m_channel) {
        Fail(__LINE__, "ReadAll: SSH channel not initialized");
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(m_readTimeout);
    std::vector<char> buffer(kReadPiece);
    int total = 0;
    for (;;) {
        if (m_stop && m_stop->Wait(0)) {
            Fail(__LINE__, "ReadAll: Stopped before the command ended; %d bytes read", total);
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            Fail(__LINE__, "ReadAll: The command's output did not end within %d seconds; %d bytes read",
                 m_readTimeout, total);
            break;
        }
        const int slice = left < kSliceMs ? static_cast<int>(left) : kSliceMs;
        const int n = ssh_channel_read_timeout(m_channel, buffer.data(), kReadPiece, 0, slice);
        if (n > 0) {
            out.Add(buffer.data(), n);
            total += n;
        } else if (n < 0 && n != SSH_AGAIN) {
            Fail(__LINE__, "ReadAll: Channel read failed -- %s", Detail());
            break;
        }
        // Whatever the command wrote to standard error is taken at once, so that it never fills
        // the channel's window and holds the command up; the caller keeps its beginning.
        int e;
        while ((e = ssh_channel_read_nonblocking(m_channel, buffer.data(), kReadPiece, 1)) > 0) {
            if (err && static_cast<int>(err->GetLength()) < errLimit) {
                const int room = errLimit - static_cast<int>(err->GetLength());
                err->Add(buffer.data(), e < room ? e : room);
            }
        }
        if (n == 0 && (ssh_channel_is_eof(m_channel) || ssh_channel_is_closed(m_channel)))
            return total;
    }
    // The command still runs: ask the server to end it (best effort; the answer is not awaited).
    if (!m_session->TimedOut() && !ssh_channel_is_closed(m_channel))
        ssh_channel_request_send_signal(m_channel, "TERM");
    return -1;
}

int qxSshChannel::Read(qxString& out, int size)
{
    if (size < 1)
        return 0;
    out.Clear();
    if (!m_channel)
        return -1;
    std::vector<char> buffer(static_cast<size_t>(size));
    // Waits at most the session's time-out for the first byte; the session stays usable.
    const int n = ssh_channel_read_timeout(m_channel, buffer.data(), static_cast<uint32_t>(size), 0,
                                           m_session->GetTimeout() * 1000);
    if (n < 0)
        return -1;
    if (n == 0 && !ssh_channel_is_eof(m_channel) && !ssh_channel_is_closed(m_channel)) {
        Fail(__LINE__, "Read: Nothing arrived within %d seconds", m_session->GetTimeout());
        return -1;
    }
    out.SetAs(buffer.data(), n);
    return n;
}

int qxSshChannel::ReadNonblocking(char* buffer, int size)
{
    if (!m_channel || !buffer)
        return -1;
    if (size < 1)
        return 0;
    return ssh_channel_read_nonblocking(m_channel, buffer, static_cast<uint32_t>(size), 0);
}

int qxSshChannel::Write(const char* bytes, int count)
{
    if (!m_channel || count < 0 || (!bytes && count > 0))
        return -1;
    if (count == 0)
        return 0;
    int n;
    {
        qxSshCallGuard guard(m_session);
        n = ssh_channel_write(m_channel, bytes, static_cast<uint32_t>(count));
    }
    return n == count ? n : -1;
}

int qxSshChannel::Write(const qxString& text, int count)
{
    if (count < 0 || static_cast<unsigned>(count) > text.GetLength())
        return -1;
    return Write(text.GetText(), count);
}

int qxSshChannel::Poll()
{
    if (!m_channel)
        return -1;
    return ssh_channel_poll(m_channel, 0);
}

int qxSshChannel::PollTimeout(int timeoutMs)
{
    if (!m_channel)
        return -1;
    return ssh_channel_poll_timeout(m_channel, timeoutMs, 0);
}

int qxSshChannel::IsEof() const
{
    return m_channel ? (ssh_channel_is_eof(m_channel) ? 1 : 0) : 1;
}

void qxSshChannel::Close()
{
    if (!m_channel)
        return;
    if (m_session) {
        m_session->RemoveDependent(this);
        if (!m_session->TimedOut() && ssh_channel_is_open(m_channel)) {
            qxSshCallGuard guard(m_session);
            ssh_channel_send_eof(m_channel);
            ssh_channel_close(m_channel);
        }
    }
    ssh_channel_free(m_channel);
    m_channel = nullptr;
}

void qxSshChannel::QuoteShellArgument(const char* text, qxString& out)
{
    out.Add("'");
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\'')
            out.Add("'\\''");
        else
            out.Add(p, 1);
    }
    out.Add("'");
}
