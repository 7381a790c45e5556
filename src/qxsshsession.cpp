#include "src/qxsshsession.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "service/pathmgr.h"
#include "src/qxlogger.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "src\\qxsshsession";
const char kKnownHostsName[] = "known_hosts";
const int kMaxKbdIntRounds = 20;

// ------------------------------------------------------------------ call watchdog
//
// One thread for the whole process watches the armed calls; when a call's deadline passes it
// shuts the session's socket down (never closes it: the descriptor stays the session's), so
// the poll inside libssh wakes up and the call fails.

using Clock = std::chrono::steady_clock;

struct Watch {
    int fd;
    Clock::time_point deadline;
    std::atomic<bool>* timedOut;
    bool fired;
};

struct Watchdog {
    std::mutex lock;
    std::condition_variable wake;
    std::list<Watch*> watches;
    Clock::time_point next = Clock::time_point::max();
    pid_t owner = 0;  // the process whose thread runs; a forked child starts its own
};

// Never destroyed: the thread may still wait on it while the process ends.
Watchdog& Dog()
{
    static Watchdog* dog = new Watchdog;
    return *dog;
}

void WatchdogRun(Watchdog* dog)
{
    std::unique_lock<std::mutex> hold(dog->lock);
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (Watch* w : dog->watches) {
            if (w->fired)
                continue;
            if (w->deadline <= now) {
                w->fired = true;
                w->timedOut->store(true);
                ::shutdown(w->fd, SHUT_RDWR);
            } else if (w->deadline < next) {
                next = w->deadline;
            }
        }
        dog->next = next;
        if (next == Clock::time_point::max())
            dog->wake.wait(hold);
        else
            dog->wake.wait_until(hold, next);
    }
}

Watch* Arm(int fd, int seconds, std::atomic<bool>* timedOut)
{
    Watchdog& dog = Dog();
    Watch* w = new Watch{fd, Clock::now() + std::chrono::seconds(seconds), timedOut, false};
    std::lock_guard<std::mutex> hold(dog.lock);
    dog.watches.push_back(w);
    if (dog.owner != getpid()) {
        dog.owner = getpid();
        dog.next = Clock::time_point::max();
        std::thread(WatchdogRun, &dog).detach();
    }
    if (w->deadline < dog.next) {
        dog.next = w->deadline;
        dog.wake.notify_one();
    }
    return w;
}

void Disarm(Watch* w)
{
    Watchdog& dog = Dog();
    {
        std::lock_guard<std::mutex> hold(dog.lock);
        dog.watches.remove(w);
    }
    delete w;
}

// ------------------------------------------------------------------ known_hosts

std::mutex g_knownHostsLock;  // one check-and-add at a time in the process
std::mutex g_testLock;
std::string g_knownHostsOverride;
bool g_knownHostsOverrideSet = false;
std::atomic<int> g_authMask{qxSshSession::AllAuthMethods};

// "host" for port 22, else "[host]:port": the form the file keys its lines by.
std::string HostPortKey(const char* host, int port)
{
    if (port == 22 || port == 0)
        return host;
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Makes sure the file exists with mode 0600 before libssh appends to it.
bool PrepareKnownHostsFile(const char* path)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && (st.st_mode & 07777) != 0600)
        ok = fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

// The passphrase callback of key imports without a passphrase: there is none to give.
int NoPassphrase(const char* /*prompt*/, char* buf, size_t len, int /*echo*/, int /*verify*/, void* /*userdata*/)
{
    if (buf && len)
        buf[0] = 0;
    return -1;
}

}  // namespace

// ------------------------------------------------------------------ qxSshCallGuard

qxSshCallGuard::qxSshCallGuard(qxSshSession* session, int seconds) : m_session(session)
{
    if (!session || !session->m_session)
        return;
    const int fd = ssh_get_fd(session->m_session);
    if (fd < 0)
        return;
    m_watch = Arm(fd, seconds > 0 ? seconds : session->m_timeout, &session->m_timedOut);
}

qxSshCallGuard::~qxSshCallGuard()
{
    if (m_watch)
        Disarm(static_cast<Watch*>(m_watch));
}

int qxSshCallGuard::Expired() const
{
    return m_session ? m_session->TimedOut() : 0;
}

// ------------------------------------------------------------------ qxSshSession

qxSshSession::qxSshSession() = default;

qxSshSession::qxSshSession(qxLogger* logger, const char* serverName) : m_logger(logger)
{
    if (serverName)
        m_serverName.SetAs(serverName);
}

qxSshSession::~qxSshSession()
{
    Disconnect();
}

void qxSshSession::Disconnect()
{
    if (!m_session)
        return;
    // Channels and SFTP made on this session let go of their handles first.
    std::vector<Dependent> dependents;
    dependents.swap(m_dependents);
    for (const Dependent& d : dependents)
        d.closing(d.owner);
    {
        qxSshCallGuard guard(this, 5);
        if (!TimedOut())
            ssh_disconnect(m_session);
    }
    ssh_free(m_session);
    m_session = nullptr;
}

void qxSshSession::CloseAfterFailure()
{
    Disconnect();
}

void qxSshSession::Fail(int line, int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    m_errorText.Clear();
    m_errorText.vSprintf(format, args);
    va_end(args);
    m_errorCode = code;
    if (m_logger)
        m_logger->Log(kSource, line, code, m_errorText.GetText(), GetServerName());
}

const char* qxSshSession::Detail(const char* fallback)
{
    if (TimedOut()) {
        m_detail.Sprintf("Timed out after %d seconds", m_timeout);
        return m_detail.GetText();
    }
    const char* text = m_session ? ssh_get_error(m_session) : nullptr;
    m_detail.SetAs(text && *text ? text : (fallback ? fallback : ""));
    return m_detail.GetText();
}

int qxSshSession::GetSocket() const
{
    return m_session ? static_cast<int>(ssh_get_fd(m_session)) : -1;
}

int qxSshSession::GetErrorCode()
{
    if (m_session)
        m_errorCode = ssh_get_error_code(m_session);
    return m_errorCode;
}

const char* qxSshSession::GetSshError()
{
    if (m_session) {
        const char* text = ssh_get_error(m_session);
        m_sshError.SetAs(text ? text : "");
    }
    return m_sshError.GetText();
}

int qxSshSession::GetKnownHostsPath(qxString& out)
{
    {
        std::lock_guard<std::mutex> hold(g_testLock);
        if (g_knownHostsOverrideSet) {
            out.SetAs(g_knownHostsOverride.c_str());
            return 1;
        }
    }
    qxString dir;
    if (!PathMgr::GetConfigDir(dir) || dir.GetLength() == 0) {
        out.Clear();
        return 0;
    }
    out.SetAs(dir);
    if (out.GetText()[out.GetLength() - 1] != '/')
        out.Add("/");
    out.Add(kKnownHostsName);
    return 1;
}

void qxSshSession::SetKnownHostsPathForTest(const char* path)
{
    std::lock_guard<std::mutex> hold(g_testLock);
    g_knownHostsOverrideSet = path != nullptr;
    g_knownHostsOverride = path ? path : "";
}

void qxSshSession::SetAuthMethodMaskForTest(int mask)
{
    g_authMask.store(mask);
}

int qxSshSession::ConnectWithPassword(const char* host, int port, const char* user, const char* password,
                                      int timeout)
{
    qxSshParams params;
    params.SetPasswordAuth();
    params.SetHost(host);
    params.SetPort(port);
    params.SetUser(user);
    params.SetPassword(password);
    params.SetTimeout(timeout);
    return SshConnectAuthorize(params);
}

int qxSshSession::ConnectWithKey(const char* host, int port, const char* user, const char* /*password*/,
                                 const char* privateKey, const char* passphrase, int timeout)
{
    qxSshParams params;
    params.SetKeyAuth();
    params.SetHost(host);
    params.SetPort(port);
    params.SetUser(user);
    params.SetPrivateKey(privateKey);
    params.SetPassphrase(passphrase);
    params.SetTimeout(timeout);
    return SshConnectAuthorize(params);
}

int qxSshSession::SshConnect(const char* host, int port, const char* user, int timeout)
{
    Disconnect();
    m_timedOut.store(false);
    m_hostKeyRefused = 0;
    m_hostKeyFingerprint.Clear();
    m_errorText.Clear();
    m_errorCode = 0;
    SetTimeout(timeout);
    if (!host)
        host = "";
    if (!user)
        user = "";

    qxString knownHosts;
    if (!GetKnownHostsPath(knownHosts)) {
        Fail(__LINE__, ErrorHostKey,
             "SshConnect: Error while connecting to ssh server -- no configuration directory for the "
             "known_hosts file");
        return 0;
    }

    m_session = ssh_new();
    if (!m_session) {
        Fail(__LINE__, SSH_FATAL, "SshConnect: Error while connecting to ssh server -- %s", "out of memory");
        return 0;
    }
    const unsigned int sshPort = static_cast<unsigned int>(port);
    const long seconds = m_timeout;
    const long usec = 0;
    const int no = 0;
    const int yes = 1;
    // The host first: a host text "user@host" would otherwise replace the user.
    if (ssh_options_set(m_session, SSH_OPTIONS_PORT, &sshPort) < 0 ||
        ssh_options_set(m_session, SSH_OPTIONS_HOST, host) < 0 ||
        ssh_options_set(m_session, SSH_OPTIONS_USER, user) < 0 ||
        ssh_options_set(m_session, SSH_OPTIONS_TIMEOUT, &seconds) < 0 ||
        ssh_options_set(m_session, SSH_OPTIONS_TIMEOUT_USEC, &usec) < 0 ||
        // The process user's ~/.ssh/config has no say in how monitored hosts are reached.
        ssh_options_set(m_session, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
        // Pipelined SFTP requests and relayed queries are small writes that must not wait.
        ssh_options_set(m_session, SSH_OPTIONS_NODELAY, &yes) < 0 ||
        ssh_options_set(m_session, SSH_OPTIONS_KNOWNHOSTS, knownHosts.GetText()) < 0 ||
        ssh_options_set(m_session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0) {
        Fail(__LINE__, ssh_get_error_code(m_session), "SshConnect: Error while connecting to ssh server -- %s",
             Detail("invalid connection settings"));
        CloseAfterFailure();
        return 0;
    }

    if ((m_stopEvent ? ConnectCancellable() : ssh_connect(m_session)) != SSH_OK) {
        Fail(__LINE__, ssh_get_error_code(m_session), "SshConnect: Error while connecting to ssh server -- %s",
             Detail(m_stopEvent && m_stopEvent->Wait(0) ? "the connect was stopped" : nullptr));
        CloseAfterFailure();
        return 0;
    }
    if (!VerifyHostKey(host, port)) {
        CloseAfterFailure();
        return 0;
    }
    ApplyLibraryTimeout();
    return 1;
}

int qxSshSession::ConnectCancellable()
{
    ssh_set_blocking(m_session, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeout);
    int rc = ssh_connect(m_session);
    while (rc == SSH_AGAIN) {
        const int fd = static_cast<int>(ssh_get_fd(m_session));
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now())
                                   .count();
        if (fd < 0)
            break;
        if (left <= 0) {
            m_timedOut.store(true);
            break;
        }
        const int flags = ssh_get_poll_flags(m_session);
        const short events = static_cast<short>(POLLIN | ((flags & SSH_WRITE_PENDING) ? POLLOUT : 0));
        const int waited = qxWaitSocketOrStop(fd, events, static_cast<int>(left), m_stopEvent);
        if (waited < 0)
            break;
        if (waited == 0)
            continue;  // the deadline is checked above
        rc = ssh_connect(m_session);
    }
    if (rc == SSH_AGAIN) {
        // Stopped or out of time: the half-made connection is given up.
        shutdown(static_cast<int>(ssh_get_fd(m_session)), SHUT_RDWR);
        rc = SSH_ERROR;
    }
    ssh_set_blocking(m_session, 1);
    return rc;
}

void qxSshSession::SetTimeout(int seconds)
{
    m_timeout = seconds < 1 ? qxSshParams::DefaultTimeout : seconds;
    if (m_session)
        ApplyLibraryTimeout();
}

// Once connected, the call guards bound the waits: libssh's own limit is set a little longer,
// so that a call that runs out of time always ends the same way (the session is spent and the
// message says so) instead of sometimes coming back half-done from libssh's own timer.
void qxSshSession::ApplyLibraryTimeout()
{
    const long seconds = m_timeout + 2;
    ssh_options_set(m_session, SSH_OPTIONS_TIMEOUT, &seconds);
}

int qxSshSession::VerifyHostKey(const char* host, int port)
{
    qxString file;
    GetKnownHostsPath(file);
    const std::string hostPort = HostPortKey(host, port);

    ssh_key key = nullptr;
    if (ssh_get_server_publickey(m_session, &key) != SSH_OK || !key) {
        Fail(__LINE__, ErrorHostKey, "SshConnect: Host key verification failed -- %s",
             Detail("the server presented no host key"));
        return 0;
    }
    unsigned char* hash = nullptr;
    size_t hashLen = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLen) == 0) {
        char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLen);
        if (fingerprint) {
            m_hostKeyFingerprint.SetAs(fingerprint);
            ssh_string_free_char(fingerprint);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    const char* keyType = ssh_key_type_to_char(ssh_key_type(key));
    if (!keyType)
        keyType = "unknown";
    qxString type;
    type.SetAs(keyType);
    ssh_key_free(key);

    std::lock_guard<std::mutex> hold(g_knownHostsLock);
    switch (ssh_session_is_known_server(m_session)) {
    case SSH_KNOWN_HOSTS_OK:
        return 1;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
        if (!PrepareKnownHostsFile(file.GetText()) || ssh_session_update_known_hosts(m_session) != SSH_OK) {
            Fail(__LINE__, ErrorHostKey, "SshConnect: Could not add the host key of %s to %s -- %s",
                 hostPort.c_str(), file.GetText(), Detail(strerror(errno)));
            return 0;
        }
        if (m_logger) {
            qxString line;
            line.Sprintf("SshConnect: Trusted on first use: host key %s %s of host %s, port %d, added to %s",
                         type.GetText(), m_hostKeyFingerprint.GetText(), host, port, file.GetText());
            m_logger->Msg(line.GetText());
        }
        return 1;
    case SSH_KNOWN_HOSTS_CHANGED:
        m_hostKeyRefused = 1;
        Fail(__LINE__, ErrorHostKey,
             "SshConnect: Host key verification failed -- the host key of host %s, port %d has changed: the "
             "server now presents %s %s, which differs from the key kept for %s in %s. If the change is "
             "expected, remove that line from the file and connect again",
             host, port, type.GetText(), m_hostKeyFingerprint.GetText(), hostPort.c_str(), file.GetText());
        return 0;
    case SSH_KNOWN_HOSTS_OTHER:
        m_hostKeyRefused = 1;
        Fail(__LINE__, ErrorHostKey,
             "SshConnect: Host key verification failed -- the host key of host %s, port %d has changed: the "
             "server now presents %s %s, while %s keeps a key of another type for %s. If the change is "
             "expected, remove that line from the file and connect again",
             host, port, type.GetText(), m_hostKeyFingerprint.GetText(), file.GetText(), hostPort.c_str());
        return 0;
    case SSH_KNOWN_HOSTS_ERROR:
    default:
        Fail(__LINE__, ErrorHostKey, "SshConnect: Host key verification failed -- could not read %s: %s",
             file.GetText(), Detail("unknown error"));
        return 0;
    }
}

int qxSshSession::SshConnectAuthorize(const qxSshParams& params)
{
    if (!SshConnect(params.GetHost(), params.GetPort(), params.GetUser(), params.GetTimeout()))
        return 0;

    int ok = 0;
    {
        qxSshCallGuard guard(this);
        if (ssh_userauth_none(m_session, nullptr) == SSH_AUTH_SUCCESS)
            return 1;
        const int methods = ssh_userauth_list(m_session, nullptr) & g_authMask.load();

        if (params.GetAuthType() == qxSshParams::AuthPassword) {
            if (methods & SSH_AUTH_METHOD_PASSWORD) {
                ok = ssh_userauth_password(m_session, nullptr, params.GetPassword()) == SSH_AUTH_SUCCESS;
                if (!ok)
                    Fail(__LINE__, ssh_get_error_code(m_session),
                         "SshConnectAuthorize: Authentication by password failed -- %s", Detail());
            } else if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
                ok = AuthenticateKbdInt(params.GetPassword());
            } else {
                Fail(__LINE__, ssh_get_error_code(m_session),
                     "SshConnectAuthorize: No supported authentication method found -- %s",
                     Detail("the server accepts neither password nor keyboard-interactive authentication"));
            }
        } else if (params.GetAuthType() == qxSshParams::AuthKey) {
            ok = AuthenticateKey(params);
        }
    }
    if (!ok)
        CloseAfterFailure();
    return ok;
}

// The password is the only answer ever given, and only to prompts that do not echo.
int qxSshSession::AuthenticateKbdInt(const char* password)
{
    const char* reason = "";
    int rc = ssh_userauth_kbdint(m_session, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
        if (round == kMaxKbdIntRounds) {
            reason = "too many prompts";
            break;
        }
        const int prompts = ssh_userauth_kbdint_getnprompts(m_session);
        bool answered = true;
        for (int i = 0; i < prompts && answered; ++i) {
            char echo = 0;
            const char* prompt = ssh_userauth_kbdint_getprompt(m_session, static_cast<unsigned int>(i), &echo);
            if (!prompt) {
                answered = false;
                reason = "the server's prompt could not be read";
            } else if (echo) {
                answered = false;
                reason = "the server asks for an answer that is shown as typed; it is not answered";
            } else if (ssh_userauth_kbdint_setanswer(m_session, static_cast<unsigned int>(i), password) < 0) {
                answered = false;
            }
        }
        if (!answered) {
            rc = SSH_AUTH_DENIED;
            break;
        }
        rc = ssh_userauth_kbdint(m_session, nullptr, nullptr);
    }
    if (rc == SSH_AUTH_SUCCESS)
        return 1;
    Fail(__LINE__, ssh_get_error_code(m_session),
         "SshConnectAuthorize: Authentication by keyboard interactive failed -- %s",
         *reason ? reason : Detail("the server refused the answer"));
    return 0;
}

// The key is read from memory: nothing is written to disk.
int qxSshSession::AuthenticateKey(const qxSshParams& params)
{
    const char* passphrase = params.GetPassphrase();
    ssh_key privateKey = nullptr;
    // Without a passphrase the callback answers "none", so that an encrypted key fails here
    // instead of the crypto library asking for one on the terminal.
    if (ssh_pki_import_privkey_base64(params.GetPrivateKey(), *passphrase ? passphrase : nullptr, &NoPassphrase,
                                      nullptr, &privateKey) != SSH_OK ||
        !privateKey) {
        // The session's error text is not about the key: the reason is told here.
        Fail(__LINE__, ErrorPrivateKey, "SshConnectAuthorize: Could not get private key -- %s",
             *passphrase ? "the passphrase is wrong, or the text is not a private key this system can read"
                         : "the key needs a passphrase, or the text is not a private key this system can read");
        return 0;
    }
    int ok = 0;
    ssh_key publicKey = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(privateKey, &publicKey) != SSH_OK || !publicKey) {
        Fail(__LINE__, ErrorPrivateKey, "SshConnectAuthorize: Could not get public key -- %s",
             "the public key could not be derived from the private key");
    } else if (ssh_userauth_try_publickey(m_session, nullptr, publicKey) != SSH_AUTH_SUCCESS) {
        Fail(__LINE__, ssh_get_error_code(m_session), "SshConnectAuthorize: Offering Public Key Failed -- %s",
             Detail("the server does not accept this key"));
    } else if (ssh_userauth_publickey(m_session, nullptr, privateKey) != SSH_AUTH_SUCCESS) {
        Fail(__LINE__, ssh_get_error_code(m_session), "SshConnectAuthorize: Authentication Failed -- %s",
             Detail("the server refused the signature"));
    } else {
        ok = 1;
    }
    ssh_key_free(publicKey);
    ssh_key_free(privateKey);
    return ok;
}

void qxSshSession::AddDependent(void* owner, void (*closing)(void* owner))
{
    RemoveDependent(owner);
    m_dependents.push_back(Dependent{owner, closing});
}

void qxSshSession::RemoveDependent(void* owner)
{
    for (auto it = m_dependents.begin(); it != m_dependents.end(); ++it) {
        if (it->owner == owner) {
            m_dependents.erase(it);
            return;
        }
    }
}

void qxSshRecordFailure(qxString& errorText, qxLogger* logger, const char* source, int line, int code,
                        const char* serverName, const char* format, va_list args)
{
    errorText.Clear();
    errorText.vSprintf(format, args);
    if (logger)
        logger->Log(source, line, code, errorText.GetText(), serverName);
}

const char* qxSshFailureDetail(qxSshSession* session, qxString& detail, const char* fallback)
{
    if (session && session->TimedOut()) {
        detail.Sprintf("Timed out after %d seconds", session->GetTimeout());
        return detail.GetText();
    }
    const char* text = (session && session->GetSession()) ? ssh_get_error(session->GetSession()) : nullptr;
    detail.SetAs(text && *text ? text : (fallback ? fallback : ""));
    return detail.GetText();
}
