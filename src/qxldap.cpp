/*
 * Proves a user's name and password against an LDAP directory and tests whether the directory can
 * be searched. A login runs Init, Connect, Bind, SearchUser and AuthenticateUser in that order on
 * the handle m_ld, and the first step that fails ends it. SearchUser leaves its entries in
 * m_result and, for a group, the membership values beside it; AuthenticateUser walks these or
 * replaces m_result by further calls of Search. The password itself is proved by a bind on a
 * second, short-lived handle or by a compare on m_ld. Failing steps go through Fail, which keeps
 * the last error text and logs it.
 */
#include "src/qxldap.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/qxdigest.h"
#include "src/qxlogger.h"
#include "src/qxutil.h"

namespace {

const char kSource[] = "src\\qxldap";

// The CA bundle of the system, used when no CA certificate is configured.
const char kSystemCABundle[] = "/etc/ssl/certs/ca-certificates.crt";

// SearchUser reports the text without the full stop, AuthenticateUser the one with it, so the stop
// tells which step came up empty.
const char kNoEntries[] = "LDAP: No search entries found";
const char kNoEntriesDot[] = "LDAP: No search entries found.";

// When not null it takes the place of WriteTempFile in CreateCACertFile. It is one pointer for all
// objects and has to be set before an object is built, since the constructors write the file.
qxLdap::TempFileWriter g_tempFileWriter = nullptr;

// ldap_set_option gives LDAP_OPT_ERROR (-1, the same number as "Can't contact LDAP server")
// for every failure; report it as the local error it is.
int OptionCode(int rc)
{
    return rc == LDAP_OPT_SUCCESS ? LDAP_SUCCESS : LDAP_LOCAL_ERROR;
}

int SetIntOption(LDAP* handle, int option, int value)
{
    return OptionCode(ldap_set_option(handle, option, &value));
}

// Characters a configured host may hold: names, IPv4 and IPv6 addresses (with or without
// brackets). Anything else (blanks, "/", "?", "%") could change the URL's meaning.
int IsHostText(const char* host)
{
    if (!host || !*host)
        return 0;
    for (const char* p = host; *p; ++p) {
        // isalnum is defined only for values of unsigned char and EOF, so a plain char with a
        // negative value must be converted first.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']')
            return 0;
    }
    return 1;
}

// Equal texts ignoring ASCII case, the value counted by length (a value holding a zero byte
// never equals a text).
int ValueEqualsNoCase(const berval* value, const char* text)
{
    const size_t n = strlen(text);
    // The length test comes first: "Smith" equals "smith" with 5 bytes each, while "smith" plus a
    // zero byte counts 6 and is refused.
    if (!value || value->bv_len != n)
        return 0;
    // An empty value may come with a null bv_val, so it is settled before the pointer is used.
    if (n == 0)
        return 1;
    return value->bv_val && memchr(value->bv_val, 0, n) == nullptr && strncasecmp(value->bv_val, text, n) == 0;
}

// Unbinds and frees a handle. The unbind request is written to a socket that may already be
// shut down (by the peer or by the handshake watchdog): SIGPIPE is blocked in this thread
// meanwhile, and one raised here is taken off again.
void Unbind(LDAP* handle)
{
    // Null is accepted, so the destructor, Init and HandleGuard can call this without a test of
    // their own.
    if (!handle)
        return;
    sigset_t pipeSet;
    sigset_t oldMask;
    sigset_t pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    sigemptyset(&pending);
    // A SIGPIPE that was pending before the unbind belongs to someone else and must still be there
    // afterwards.
    const int wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ldap_unbind_ext_s(handle, nullptr, nullptr);
    // The signal is taken off only when none was pending before and the caller had SIGPIPE
    // unblocked. In that case restoring the mask would deliver it at once, and its default action
    // ends the process. The zero time-out makes sigtimedwait a poll, so the loop ends as soon as
    // nothing is pending.
    if (!wasPending && !sigismember(&oldMask, SIGPIPE)) {
        const struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

// Unbinds a handle of a scope on every path.
struct HandleGuard {
    LDAP* handle = nullptr;
    ~HandleGuard() { Unbind(handle); }
};

}  // namespace

// The socket of one LDAP handle, learnt through the handle's connection callbacks, and a
// watchdog for the TLS set-up on it. libldap gives the TLS handshake no time limit of its own
// (with a network time-out set, this version even retries on the non-blocking socket without
// waiting), so the watchdog shuts the socket down once it has been connected for longer than
// the network time-out; the handshake then fails at once.
class qxLdap::SocketWatch {
public:
    // libldap keeps the address of m_callbacks, and lc_arg leads back to this object. It must
    // therefore stay at one address, which is why copying is deleted, and outlive the handle it is
    // set on.
    SocketWatch()
    {
        m_callbacks.lc_add = Added;
        m_callbacks.lc_del = Removed;
        m_callbacks.lc_arg = this;
    }
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    ldap_conncb* Callbacks() { return &m_callbacks; }

    // Runs step with the watchdog armed and gives its result. The time counts from the moment
    // the socket is connected (or from now when it already is). Without a watchdog thread the
    // step is not run: LDAP_LOCAL_ERROR.
    template <typename Step>
    int Guard(int seconds, Step step)
    {
        {
            // Armed before the thread starts; otherwise Watch could still see the m_stop of an
            // earlier run and leave at once.
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = false;
            m_since = std::chrono::steady_clock::now();
        }
        std::thread watchdog;
        try {
            watchdog = std::thread([this, seconds] { Watch(seconds); });
        } catch (const std::system_error&) {
            return LDAP_LOCAL_ERROR;
        }
        // The step runs in the calling thread with m_lock free, because libldap can call Added and
        // Removed from inside it and both take the lock.
        const int rc = step();
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        // Joined before the result is given, so the watchdog cannot shut the socket down after
        // Guard has returned.
        watchdog.join();
        return rc;
    }

private:
    // Runs in the watchdog thread and holds m_lock except while it waits. It ends when Guard sets
    // m_stop or when the deadline has passed.
    void Watch(int seconds)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        while (!m_stop) {
            if (m_fd < 0) {
                // No socket is known yet, so there is nothing to time; Added or the end of the
                // step wakes the thread.
                m_changed.wait(hold);
                continue;
            }
            // Worked out anew on each turn, because Added moves m_since. With 10 seconds, a Guard
            // begun at 0 and a connection made at second 3, the deadline is second 13.
            const auto deadline = m_since + std::chrono::seconds(seconds);
            if (std::chrono::steady_clock::now() >= deadline) {
                // Only the socket the handle reported: a descriptor number can be reused.
                struct stat st;
                // shutdown ends the traffic but leaves the descriptor open, so libldap remains the
                // one that closes it.
                if (fstat(m_fd, &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
                    shutdown(m_fd, SHUT_RDWR);
                return;
            }
            // A notification, the deadline or a spurious wake-up all lead back to the top of the
            // loop, where stop flag, socket and time are tested again.
            m_changed.wait_until(hold, deadline);
        }
    }

    // libldap calls this when it has opened a connection; the watchdog's time starts here.
    static int Added(LDAP*, Sockbuf* sb, LDAPURLDesc*, struct sockaddr*, ldap_conncb* ctx)
    {
        SocketWatch* self = static_cast<SocketWatch*>(ctx->lc_arg);
        ber_socket_t fd = -1;
        struct stat st;
        // A descriptor that cannot be read or examined counts as no socket: without its device and
        // inode numbers Watch could not tell it from a reused one.
        if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0 || fstat(fd, &st) != 0)
            fd = -1;
        {
            std::lock_guard<std::mutex> hold(self->m_lock);
            self->m_fd = fd;
            if (fd >= 0) {
                self->m_dev = st.st_dev;
                self->m_ino = st.st_ino;
            }
            self->m_since = std::chrono::steady_clock::now();
        }
        self->m_changed.notify_all();
        // Zero lets libldap go on; another value would make it give up the connection.
        return 0;
    }

    static void Removed(LDAP*, Sockbuf*, ldap_conncb* ctx)
    {
        SocketWatch* self = static_cast<SocketWatch*>(ctx->lc_arg);
        {
            std::lock_guard<std::mutex> hold(self->m_lock);
            self->m_fd = -1;
        }
        self->m_changed.notify_all();
    }

    ldap_conncb m_callbacks{};
    std::mutex m_lock;
    std::condition_variable m_changed;
    // The fields from here on are shared by the calling thread and the watchdog and are used under
    // m_lock. -1 means that no socket is known; m_dev and m_ino have a meaning only while m_fd is
    // 0 or more.
    int m_fd = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    std::chrono::steady_clock::time_point m_since;
    bool m_stop = true;
};

// Copies field by field, so a setting added to the type is carried over only if it gets a line
// here. The logger is copied as a pointer: both settings then log to the same object.
void qxLdapSettings::CopyTo(qxLdapSettings& target) const
{
    target.host.SetAs(host);
    target.port = port;
    target.mode = mode;
    target.anonymousBinds = anonymousBinds;
    target.bindDn.SetAs(bindDn);
    target.bindPassword.SetAs(bindPassword);
    target.compareMode = compareMode;
    target.passwordAttribute.SetAs(passwordAttribute);
    target.digestMechanism = digestMechanism;
    target.userSearchBase.SetAs(userSearchBase);
    target.userSearchAttribute.SetAs(userSearchAttribute);
    target.searchEntireSubtree = searchEntireSubtree;
    target.caCertificate.SetAs(caCertificate);
    target.logger = logger;
    target.networkTimeout = networkTimeout;
    target.operationTimeout = operationTimeout;
}

qxLdap::qxLdap(const qxLdapSettings& settings)
{
    CopySettings(settings);
    m_searchBase.SetAs(settings.userSearchBase);
    // A constructor returns no result, so a failed write shows only in the last error and the log.
    // It takes effect later, when SetTlsOptions finds CA text without a file and refuses.
    if (m_caCert.GetLength() > 0)
        CreateCACertFile();
}

qxLdap::qxLdap(const qxLdapSettings& settings, const qxString& groupBase, const qxString& groupFilter)
{
    CopySettings(settings);
    m_searchBase.SetAs(groupBase);
    m_groupFilter.SetAs(groupFilter);
    // Two bases are kept for group logins: m_searchBase is where groups are looked for,
    // m_memberSearchBase is where a memberUid name is turned into a user entry.
    m_memberSearchBase.SetAs(settings.userSearchBase);
    if (m_caCert.GetLength() > 0)
        CreateCACertFile();
}

qxLdap::~qxLdap()
{
    if (m_caFile.GetLength() > 0)
        RemoveFile(m_caFile.GetText());
    FreeResult();
    // Done in the body, while m_watch still exists: the unbind can call Removed on it, and members
    // are destroyed only after the body.
    Unbind(m_ld);
}

void qxLdap::CopySettings(const qxLdapSettings& settings)
{
    // Both callers are constructors, so no handle of this object holds the callbacks of an earlier
    // watch yet.
    m_watch.reset(new SocketWatch);
    m_host.SetAs(settings.host);
    m_port = settings.port;
    m_mode = settings.mode;
    m_anonymous = settings.anonymousBinds;
    m_bindDn.SetAs(settings.bindDn);
    m_bindPassword.SetAs(settings.bindPassword);
    m_caCert.SetAs(settings.caCertificate);
    m_compareMode = settings.compareMode;
    m_passwordAttribute.SetAs(settings.passwordAttribute);
    m_digestMechanism = settings.digestMechanism;
    m_userAttribute.SetAs(settings.userSearchAttribute);
    m_logger = settings.logger;
    // Zero and negative values count as not set and give way to the default. The same number
    // serves libldap's network time-out and the TLS watchdog.
    m_networkTimeout = settings.networkTimeout > 0 ? settings.networkTimeout : qxLdapSettings::DefaultNetworkTimeout;
    m_operationTimeout =
        settings.operationTimeout > 0 ? settings.operationTimeout : qxLdapSettings::DefaultOperationTimeout;
}

void qxLdap::SetTempFileWriterForTest(TempFileWriter writer)
{
    g_tempFileWriter = writer;
}

// Callers pass __LINE__, so the log entry names the place of the failure. Each call replaces the
// text of the one before: after several failed members or entries, the last failure is the one
// kept.
void qxLdap::Fail(int line, int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The old text goes before the new one is formatted, so no argument may point into
    // m_lastError.
    m_lastError.Clear();
    m_lastError.vSprintf(format, args);
    va_end(args);
    if (m_logger)
        m_logger->Log(kSource, line, code, m_lastError.GetText(), nullptr);
}

// Entries taken from m_result are parts of it and end with it, so an LDAPMessage pointer must not
// be used after this call. Calling it again does no harm, as the pointer is reset.
void qxLdap::FreeResult()
{
    if (m_result) {
        ldap_msgfree(m_result);
        m_result = nullptr;
    }
}

int qxLdap::CreateCACertFile()
{
    // An earlier file is removed first, so the object has at most one file to clean up.
    if (m_caFile.GetLength() > 0) {
        RemoveFile(m_caFile.GetText());
        m_caFile.Clear();
    }
    char path[260] = {0};
    TempFileWriter writer = g_tempFileWriter ? g_tempFileWriter : WriteTempFile;
    // Success takes both a non-zero answer and a filled path. m_caFile is set only then, so its
    // length tells SetTlsOptions and the destructor whether a file exists.
    if (!writer(m_caCert, path) || !path[0]) {
        Fail(__LINE__, -1, "Unable to create CA Certificate file from buffer");
        return 0;
    }
    m_caFile.SetAs(path);
    return 1;
}

// ---------------------------------------------------------------- filters and assertions

void qxLdap::ApplyBackslashRule(const char* name, qxString& out)
{
    out.Clear();
    if (!name)
        return;
    if (strstr(name, "\\\\")) {
        for (const char* p = name; *p; ++p) {
            out.Add(p, 1);
            if (p[0] == '\\' && p[1] == '\\')
                ++p;
        }
    } else {
        for (const char* p = name; *p; ++p)
            if (*p != '\\')
                out.Add(p, 1);
    }
}

void qxLdap::EscapeFilterValue(const char* value, qxString& out)
{
    // Appends to out without clearing it; MakeUserFilter relies on this, having already written
    // the opening part of the filter.
    if (!value)
        return;
    static const char kHex[] = "0123456789abcdef";
    for (const char* p = value; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // These characters have a meaning in a filter or are control bytes, and are written as a
        // backslash and two hex digits: * is 0x2a, so a*b becomes a\2ab and no longer works as a
        // wildcard. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names whole.
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c < 0x20 || c == 0x7f) {
            const char escaped[3] = {'\\', kHex[c >> 4], kHex[c & 15]};
            out.Add(escaped, 3);
        } else {
            out.Add(p, 1);
        }
    }
}

void qxLdap::MakeUserFilter(const char* attribute, const char* name, int backslashRule, qxString& out)
{
    qxString value;
    // The backslash rule has to run before the escaping, or it would strip the backslashes the
    // escaping adds. Callers that have applied it already pass 0, because a second run would
    // change the name again.
    if (backslashRule)
        ApplyBackslashRule(name, value);
    else
        value.SetAs(name ? name : "");
    out.SetAs("(");
    // The attribute goes in unescaped, unlike the value. With cn and the name j(d) the result is
    // (cn=j\28d\29).
    out.Add(attribute ? attribute : "");
    out.Add("=");
    EscapeFilterValue(value.GetText(), out);
    out.Add(")");
}

void qxLdap::EncloseFilter(const char* filter, qxString& out)
{
    out.SetAs(filter ? filter : "");
    out.Trim();
    // An empty filter stays empty, which the callers treat as no filter. objectClass=group becomes
    // (objectClass=group), while text that already starts with a bracket is kept.
    if (out.GetLength() == 0 || out.GetText()[0] == '(')
        return;
    out.Replace(0, 0, "(");
    out.Add(")");
}

int qxLdap::MakeAssertion(int mechanism, const char* password, qxString& out)
{
    out.Clear();
    if (!password)
        password = "";
    qxString digest;
    // The scheme name in braces belongs to the compared text, as directories commonly store hashed
    // passwords in that form. An unknown mechanism gives 0 and an empty out, and ComparePassword
    // then refuses.
    switch (mechanism) {
    case qxLdapSettings::DigestMD5:
        GetPasswordDigest(password, digest, 1);
        out.SetAs("{MD5}");
        out.Add(digest);
        return 1;
    case qxLdapSettings::DigestSHA:
        GetPasswordDigest(password, digest, 2);
        out.SetAs("{SHA}");
        out.Add(digest);
        return 1;
    case qxLdapSettings::DigestPlain:
        out.SetAs(password);
        return 1;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------- connections

int qxLdap::CreateHandle(LDAP** handle)
{
    *handle = nullptr;
    // An unknown mode is refused here rather than treated as a plain connection.
    if (m_mode != qxLdapSettings::Plain && m_mode != qxLdapSettings::LDAPS && m_mode != qxLdapSettings::StartTLS)
        return 0;
    // Port 0 is accepted and leaves the port out of the URL, so libldap uses the default of the
    // scheme: 389 for ldap, 636 for ldaps.
    if (!IsHostText(m_host.GetText()) || m_port < 0 || m_port > 65535)
        return 0;
    // StartTLS begins with an ldap URL too; StartTls raises the open connection to TLS later.
    qxString url(m_mode == qxLdapSettings::LDAPS ? "ldaps://" : "ldap://");
    const char* host = m_host.GetText();
    if (strchr(host, ':') && host[0] != '[') {
        url.Add("[");
        url.Add(host);
        url.Add("]");
    } else {
        url.Add(host);
    }
    if (m_port > 0)
        url.AddSprintf(":%d", m_port);
    // This only builds the handle and opens no connection, so an unreachable server shows up in
    // Connect and not here.
    if (ldap_initialize(handle, url.GetText()) != LDAP_SUCCESS || !*handle) {
        *handle = nullptr;
        return 0;
    }
    return 1;
}

int qxLdap::SetTimeouts(LDAP* handle)
{
    // The network limit covers connecting, the operation limit covers waiting for the answers of
    // synchronous calls. libldap copies both values, so locals are enough.
    struct timeval network = {m_networkTimeout, 0};
    struct timeval operation = {m_operationTimeout, 0};
    int rc = OptionCode(ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &network));
    if (rc == LDAP_SUCCESS)
        rc = OptionCode(ldap_set_option(handle, LDAP_OPT_TIMEOUT, &operation));
    return rc;
}

// The server certificate must be valid, name the host and chain to the configured CA (the
// system bundle when none is configured). The handle gets a TLS context of its own, built from
// these options alone.
int qxLdap::SetTlsOptions(LDAP* handle)
{
    const char* caFile = kSystemCABundle;
    if (m_caCert.GetLength() > 0) {
        if (m_caFile.GetLength() == 0)
            return LDAP_LOCAL_ERROR;  // the CA text could not be written: no fallback
        caFile = m_caFile.GetText();
    }
    int rc = SetIntOption(handle, LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS_DEMAND);
    // A handle inherits libldap's global settings; clearing the directory leaves the CA file set
    // next as the source of trusted authorities.
    if (rc == LDAP_SUCCESS)
        rc = OptionCode(ldap_set_option(handle, LDAP_OPT_X_TLS_CACERTDIR, nullptr));
    if (rc == LDAP_SUCCESS)
        rc = OptionCode(ldap_set_option(handle, LDAP_OPT_X_TLS_CACERTFILE, caFile));
    // Has to stay last: it builds the context from the options set so far, and options set later
    // would not enter it. The 0 asks for a client context.
    if (rc == LDAP_SUCCESS)
        rc = SetIntOption(handle, LDAP_OPT_X_TLS_NEWCTX, 0);
    return rc;
}

int qxLdap::Init(qxString& error)
{
    (void)error;
    // Result and handle of an earlier run are dropped, so one object can serve several logins. The
    // result goes before the handle it came from.
    FreeResult();
    Unbind(m_ld);
    m_ld = nullptr;
    if (!CreateHandle(&m_ld)) {
        Fail(__LINE__, -2, "Failed to init LDAP connection");
        return 0;
    }
    return 1;
}

// StartTLS on a handle whose options are set: the extended operation (bounded by the
// operation time-out), then the handshake under the watchdog.
int qxLdap::StartTls(LDAP* handle, SocketWatch& watch)
{
    char* oid = nullptr;
    struct berval* data = nullptr;
    const int rc = ldap_extended_operation_s(handle, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &oid, &data);
    // Both outputs are released before the result code is looked at, so a refused request does not
    // leak them.
    if (oid)
        ldap_memfree(oid);
    if (data)
        ber_bvfree(data);
    if (rc != LDAP_SUCCESS)
        return rc;
    // The extended operation has already opened the connection, so the socket is known and the
    // time counts from the start of Guard.
    return watch.Guard(m_networkTimeout, [handle] { return ldap_install_tls(handle); });
}

// Opens the handle's connection (a no-op after StartTLS); LDAPS handshakes under the watchdog.
int qxLdap::ConnectHandle(LDAP* handle, SocketWatch& watch)
{
    if (m_mode == qxLdapSettings::LDAPS)
        return watch.Guard(m_networkTimeout, [handle] { return ldap_connect(handle); });
    return ldap_connect(handle);
}

int qxLdap::Connect(qxString& error)
{
    (void)error;
    if (!m_ld) {
        Fail(__LINE__, -2, "LDAP: Could not establish connection");
        return 0;
    }
    // All options are set before StartTls or ConnectHandle opens the connection, which then works
    // with them from its first byte.
    int rc = SetIntOption(m_ld, LDAP_OPT_PROTOCOL_VERSION, m_version);
    if (rc != LDAP_SUCCESS) {
        Fail(__LINE__, -2, "LDAP: Could not set options Error: %d %s", rc, ldap_err2string(rc));
        return 0;
    }
    // libldap would otherwise follow referrals to other servers by itself; switched off, a
    // referral comes back as a result code, which AuthenticateUser handles.
    rc = OptionCode(ldap_set_option(m_ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF));
    if (rc == LDAP_SUCCESS)
        rc = SetTimeouts(m_ld);
    // Must be set before the connection opens, or Added would not be called and the watchdog would
    // have no socket to act on.
    if (rc == LDAP_SUCCESS)
        rc = OptionCode(ldap_set_option(m_ld, LDAP_OPT_CONNECT_CB, m_watch->Callbacks()));
    if (rc != LDAP_SUCCESS) {
        Fail(__LINE__, -2, "LDAP: Could not set options Error: %d %s", rc, ldap_err2string(rc));
        return 0;
    }
    if (m_mode == qxLdapSettings::LDAPS || m_mode == qxLdapSettings::StartTLS) {
        rc = SetTlsOptions(m_ld);
        if (rc != LDAP_SUCCESS) {
            Fail(__LINE__, -2, "LDAP: LDAP: Could not set options. Error: %d %s", rc, ldap_err2string(rc));
            return 0;
        }
    }
    if (m_mode == qxLdapSettings::StartTLS) {
        // TLS has to stand before Bind sends a password. A failure ends the connect; there is no
        // return to plain traffic.
        rc = StartTls(m_ld, *m_watch);
        if (rc != LDAP_SUCCESS) {
            Fail(__LINE__, -2, "LDAP: Could not StartTLS. Error: %d %s", rc, ldap_err2string(rc));
            return 0;
        }
    }
    if (ConnectHandle(m_ld, *m_watch) != LDAP_SUCCESS) {
        Fail(__LINE__, -2, "LDAP: Could not establish connection");
        return 0;
    }
    return 1;
}

int qxLdap::Bind(qxString& error)
{
    (void)error;
    if (!m_ld) {
        Fail(__LINE__, -2, "LDAP: Failed to bind to the server. Error: %d %s", LDAP_SERVER_DOWN,
             ldap_err2string(LDAP_SERVER_DOWN));
        return 0;
    }
    // An anonymous bind is a simple bind with no DN and an empty credential, which is what these
    // initial values give.
    struct berval credentials = {0, nullptr};
    const char* dn = nullptr;
    if (!m_anonymous) {
        dn = m_bindDn.GetText();
        // berval has no const form; the cast is there for the type, as the bind only reads the
        // password.
        credentials.bv_val = const_cast<char*>(m_bindPassword.GetText());
        credentials.bv_len = m_bindPassword.GetLength();
    }
    const int rc = ldap_sasl_bind_s(m_ld, dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        Fail(__LINE__, -2, "LDAP: Failed to bind to the server. Error: %d %s", rc, ldap_err2string(rc));
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- searches

int qxLdap::Search(const char* base, int scope, const char* filter)
{
    FreeResult();
    if (!m_ld)
        return LDAP_SERVER_DOWN;
    struct timeval limit = {m_operationTimeout, 0};
    const int rc = ldap_search_ext_s(m_ld, base, scope, filter, nullptr, 0, nullptr, nullptr, &limit,
                                     LDAP_NO_LIMIT, &m_result);
    // libldap can hand over a partial result together with an error code. Dropping it keeps the
    // rule that m_result is set only after a successful search.
    if (rc != LDAP_SUCCESS)
        FreeResult();
    return rc;
}

void qxLdap::ReadMembers(LDAPMessage* entry)
{
    static const char* const kAttributes[] = {"member", "uniqueMember", "memberUid"};
    // Cleared first, so a group without members does not inherit those of the previous one.
    m_memberValues.clear();
    m_memberAttribute.Clear();
    if (!entry)
        return;
    // The first attribute that has values wins and the others are not mixed in. Its name is kept
    // because AuthenticateUser reads member and uniqueMember values as DNs but memberUid values as
    // plain names.
    for (const char* attribute : kAttributes) {
        berval** values = ldap_get_values_len(m_ld, entry, attribute);
        if (!values)
            continue;
        // Copied with their length, because the next Search frees the message they come from.
        for (berval** v = values; *v; ++v)
            m_memberValues.emplace_back((*v)->bv_val ? (*v)->bv_val : "", (*v)->bv_len);
        ldap_value_free_len(values);
        if (!m_memberValues.empty()) {
            m_memberAttribute.SetAs(attribute);
            return;
        }
    }
}

int qxLdap::SearchUser(const qxString& user, qxString& error, int groupMode)
{
    qxString filter;
    // In group mode the search looks for the group and the user name plays no part yet;
    // AuthenticateUser ties the user to the group.
    if (groupMode)
        EncloseFilter(m_groupFilter.GetText(), filter);
    else
        MakeUserFilter(m_userAttribute.GetText(), user.GetText(), 1, filter);
    // With a null filter libldap uses its default, which matches every entry under the base.
    const int rc = Search(m_searchBase.GetText(), LDAP_SCOPE_SUBTREE, filter.GetLength() > 0 ? filter.GetText() : nullptr);
    if (rc != LDAP_SUCCESS) {
        Fail(__LINE__, -2, "LDAP: Failed to search. Error: %d %s", rc, ldap_err2string(rc));
        return 0;
    }
    // A search that finds nothing is a success for the server but a failure here. The test below 1
    // also covers the -1 that the count gives on an error.
    if (ldap_count_entries(m_ld, m_result) < 1) {
        error.SetAs(kNoEntries);
        Fail(__LINE__, -2, "%s", kNoEntries);
        return 0;
    }
    // When the filter finds several groups, the members of the first entry are the ones read.
    if (groupMode)
        ReadMembers(ldap_first_entry(m_ld, m_result));
    return 1;
}

int qxLdap::testsearch(const qxString& base, qxString& error)
{
    if (!m_ld) {
        Fail(__LINE__, -2, "testsearch: Failed to search. Error: %d %s", LDAP_SERVER_DOWN,
             ldap_err2string(LDAP_SERVER_DOWN));
        error.SetAs(ldap_err2string(LDAP_SERVER_DOWN));
        return 0;
    }
    // One entry is enough to show that the base can be read.
    char noAttributes[] = LDAP_NO_ATTRS;
    char* attributes[] = {noAttributes, nullptr};
    struct timeval limit = {m_operationTimeout, 0};
    LDAPMessage* result = nullptr;
    const int rc = ldap_search_ext_s(m_ld, base.GetText(), LDAP_SCOPE_ONELEVEL, nullptr, attributes, 0, nullptr,
                                     nullptr, &limit, 1, &result);
    if (result)
        ldap_msgfree(result);
    // The size limit is 1, so a base with two or more children answers with the size limit code;
    // that shows the base is readable just as well as plain success does.
    if (rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED)
        return 1;
    Fail(__LINE__, -2, "testsearch: Failed to search. Error: %d %s", rc, ldap_err2string(rc));
    error.SetAs(ldap_err2string(rc));
    return 0;
}

// ---------------------------------------------------------------- proving the password

int qxLdap::Prove(LDAPMessage* entry, const qxString& dn, const qxString& password)
{
    // Mode 0 binds as the user, any other value asks the server to compare the password attribute.
    return m_compareMode == 0 ? BindAsUser(dn, password) : ComparePassword(entry, dn, password);
}

int qxLdap::AuthenticateUser(const qxString& user, const qxString& password, qxString& error, int groupMode)
{
    // Login tests this as well; the test here covers a call that does not come through Login.
    if (password.GetLength() == 0) {
        Fail(__LINE__, -2, "LDAP: Empty password refused");
        return 0;
    }
    const char* attribute = m_userAttribute.GetLength() > 0 ? m_userAttribute.GetText() : "cn";
    // At most one of the two flags is set. With neither, a group login takes the combined filter
    // further down, and a user login goes straight to the last loop over SearchUser's entries.
    const int byDn = groupMode && !m_memberValues.empty() &&
                     (m_memberAttribute.EqualsNoCase("member") || m_memberAttribute.EqualsNoCase("uniqueMember"));
    const int byName = groupMode && !m_memberValues.empty() && m_memberAttribute.EqualsNoCase("memberUid");

    if (byDn) {
        // Each member DN is read with (attribute=name): only the member entry that carries the
        // typed name is proved, and only as itself.
        qxString name;
        qxString filter;
        ApplyBackslashRule(user.GetText(), name);
        MakeUserFilter(attribute, name.GetText(), 0, filter);
        const std::vector<std::string> members(m_memberValues);
        for (const std::string& member : members) {
            // A base search reads just the member entry itself. Success without an entry means
            // that the member exists but does not match the name.
            const int rc = Search(member.c_str(), LDAP_SCOPE_BASE, filter.GetText());
            if (rc != LDAP_SUCCESS) {
                Fail(__LINE__, -2, "LDAP: Failed to search. Error: %d %s", rc, ldap_err2string(rc));
                // A referral, or a member DN that no longer exists, says nothing about the others.
                if (rc == LDAP_REFERRAL || rc == LDAP_NO_SUCH_OBJECT)
                    continue;
                return 0;
            }
            LDAPMessage* entry = ldap_first_entry(m_ld, m_result);
            if (!entry)
                continue;
            // The server's match is checked again byte by byte, ignoring case, because its
            // matching rules can be looser, for example about repeated blanks.
            int named = 0;
            if (berval** values = ldap_get_values_len(m_ld, entry, attribute)) {
                for (berval** v = values; *v && !named; ++v)
                    named = ValueEqualsNoCase(*v, name.GetText());
                ldap_value_free_len(values);
            }
            if (named) {
                qxString dn(member.c_str());
                // A failed proof does not end the search; the next member may carry the same name.
                if (Prove(entry, dn, password))
                    return 1;
            }
        }
        error.SetAs(kNoEntriesDot);
        Fail(__LINE__, -2, "%s", kNoEntriesDot);
        return 0;
    }

    if (byName) {
        int listed = 0;
        for (const std::string& member : m_memberValues) {
            // The sizes are compared too because strcasecmp stops at a zero byte: a 5-byte value
            // of bob, a zero byte and x would otherwise equal bob.
            if (member.size() == user.GetLength() && strcasecmp(member.c_str(), user.GetText()) == 0) {
                listed = 1;
                break;
            }
        }
        if (!listed) {
            error.SetAs(kNoEntriesDot);
            Fail(__LINE__, -2, "%s", kNoEntriesDot);
            return 0;
        }
        qxString filter;
        // No backslash rule here: the list was compared with the name as typed, so the search uses
        // that same name.
        MakeUserFilter(attribute, user.GetText(), 0, filter);
        const int rc = Search(m_memberSearchBase.GetText(), LDAP_SCOPE_SUBTREE, filter.GetText());
        if (rc != LDAP_SUCCESS) {
            Fail(__LINE__, -2, "LDAP: Failed to search. Error: %d %s", rc, ldap_err2string(rc));
            return 0;
        }
        // If several entries match the name, only the first is tried.
        LDAPMessage* entry = ldap_first_entry(m_ld, m_result);
        char* dn = entry ? ldap_get_dn(m_ld, entry) : nullptr;
        int proved = 0;
        if (dn) {
            qxString dnText(dn);
            ldap_memfree(dn);
            proved = Prove(entry, dnText, password);
        }
        if (proved)
            return 1;
        error.SetAs(kNoEntriesDot);
        Fail(__LINE__, -2, "%s", kNoEntriesDot);
        return 0;
    }

    if (groupMode) {
        // A group entry without membership values: the group filter must find the typed user's
        // own entry.
        qxString group;
        qxString own;
        qxString name;
        qxString filter;
        EncloseFilter(m_groupFilter.GetText(), group);
        ApplyBackslashRule(user.GetText(), name);
        MakeUserFilter(attribute, name.GetText(), 0, own);
        // Both conditions must hold for one entry: the group filter (objectClass=person) and the
        // name jo under cn give (&(objectClass=person)(cn=jo)).
        if (group.GetLength() > 0) {
            filter.SetAs("(&");
            filter.Add(group);
            filter.Add(own);
            filter.Add(")");
        } else {
            filter.SetAs(own);
        }
        // This replaces the group entry left by SearchUser, so the loop below walks user entries
        // and not the group.
        const int rc = Search(m_searchBase.GetText(), LDAP_SCOPE_SUBTREE, filter.GetText());
        if (rc != LDAP_SUCCESS) {
            Fail(__LINE__, -2, "LDAP: Failed to search. Error: %d %s", rc, ldap_err2string(rc));
            return 0;
        }
    }

    // Each entry with a DN is tried until one is proved. The loop may keep reading m_result
    // because neither way of proving runs Search: one uses a handle of its own, the other only
    // compares.
    for (LDAPMessage* entry = m_result ? ldap_first_entry(m_ld, m_result) : nullptr; entry;
         entry = ldap_next_entry(m_ld, entry)) {
        char* dn = ldap_get_dn(m_ld, entry);
        if (!dn)
            continue;
        qxString dnText(dn);
        ldap_memfree(dn);
        if (Prove(entry, dnText, password))
            return 1;
    }
    error.SetAs(kNoEntriesDot);
    Fail(__LINE__, -2, "%s", kNoEntriesDot);
    return 0;
}

// Proves the password by logging in as dn on a connection of its own. m_ld keeps the identity
// given by Bind, so the searches for further members still run with its rights. The connection is
// closed on every return by HandleGuard.
int qxLdap::BindAsUser(const qxString& dn, const qxString& password)
{
    if (password.GetLength() == 0) {
        // An empty simple credential is an unauthenticated bind: it proves nothing.
        Fail(__LINE__, -2, "LDAP: Failed to bind to the server. Error: %d %s", LDAP_INAPPROPRIATE_AUTH,
             ldap_err2string(LDAP_INAPPROPRIATE_AUTH));
        return 0;
    }
    SocketWatch watch;  // declared first: the handle calls back into it until it is unbound
    HandleGuard guard;
    if (!CreateHandle(&guard.handle)) {
        Fail(__LINE__, -2, "Failed to init LDAP connection");
        return 0;
    }
    LDAP* ld = guard.handle;
    // The set-up follows the order used in Connect: options, callbacks, TLS options, StartTLS,
    // then the connection. A change to one usually has to be made in the other.
    int rc = SetIntOption(ld, LDAP_OPT_PROTOCOL_VERSION, m_version);
    if (rc == LDAP_SUCCESS)
        rc = SetTimeouts(ld);
    if (rc != LDAP_SUCCESS) {
        Fail(__LINE__, -2, "LDAP: Could not set options. Error: %d %s", rc, ldap_err2string(rc));
        return 0;
    }
    rc = OptionCode(ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF));
    if (rc == LDAP_SUCCESS)
        rc = OptionCode(ldap_set_option(ld, LDAP_OPT_CONNECT_CB, watch.Callbacks()));
    if (rc != LDAP_SUCCESS) {
        Fail(__LINE__, -2, "LDAP: Could not set options Error: %d %s", rc, ldap_err2string(rc));
        return 0;
    }
    if (m_mode == qxLdapSettings::LDAPS || m_mode == qxLdapSettings::StartTLS) {
        rc = SetTlsOptions(ld);
        if (rc != LDAP_SUCCESS) {
            Fail(__LINE__, -2, "LDAP: Could not set options. Error: %d %s", rc, ldap_err2string(rc));
            return 0;
        }
    }
    if (m_mode == qxLdapSettings::StartTLS) {
        rc = StartTls(ld, watch);
        if (rc != LDAP_SUCCESS) {
            Fail(__LINE__, -2, "LDAP: Could not StartTLS. Error: %d %s", rc, ldap_err2string(rc));
            return 0;
        }
    }
    rc = ConnectHandle(ld, watch);
    if (rc != LDAP_SUCCESS) {
        Fail(__LINE__, -2, "LDAP: Could not establish connection. Error: %d %s", rc, ldap_err2string(rc));
        return 0;
    }
    struct berval credentials;
    credentials.bv_val = const_cast<char*>(password.GetText());
    credentials.bv_len = password.GetLength();
    rc = ldap_sasl_bind_s(ld, dn.GetText(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
        // The bound identity must be able to read its own entry.
        char noAttributes[] = LDAP_NO_ATTRS;
        char* attributes[] = {noAttributes, nullptr};
        struct timeval limit = {m_operationTimeout, 0};
        LDAPMessage* result = nullptr;
        // The bind's result code is replaced by that of the read, so an accepted bind followed by
        // a refused read ends as a failure and is reported with the read's code.
        rc = ldap_search_ext_s(ld, dn.GetText(), LDAP_SCOPE_BASE, nullptr, attributes, 0, nullptr, nullptr, &limit,
                               LDAP_NO_LIMIT, &result);
        if (result)
            ldap_msgfree(result);
        if (rc == LDAP_SUCCESS)
            return 1;
    }
    Fail(__LINE__, -2, "LDAP: Failed to bind to the server. Error: %d %s", rc, ldap_err2string(rc));
    return 0;
}

// The server does the comparing, so the stored password is not fetched. It runs on m_ld, whose
// bound identity therefore needs the right to compare this attribute.
int qxLdap::ComparePassword(LDAPMessage* entry, const qxString& dn, const qxString& password)
{
    (void)entry;
    if (m_passwordAttribute.GetLength() == 0) {
        Fail(__LINE__, -1, "The Password attribute name in LDAP Settings is incorrect");
        return 0;
    }
    qxString assertion;
    if (!m_ld || password.GetLength() == 0 || !MakeAssertion(m_digestMechanism, password.GetText(), assertion)) {
        Fail(__LINE__, -2, "LDAP: ldap compare was unsuccessful");
        return 0;
    }
    struct berval value;
    value.bv_val = const_cast<char*>(assertion.GetText());
    value.bv_len = assertion.GetLength();
    const int rc = ldap_compare_ext_s(m_ld, dn.GetText(), m_passwordAttribute.GetText(), &value, nullptr, nullptr);
    // A compare answers with its own codes for true and false instead of the plain success code,
    // so LDAP_COMPARE_TRUE alone proves the password.
    switch (rc) {
    case LDAP_COMPARE_TRUE:
        return 1;
    case LDAP_COMPARE_FALSE:
        Fail(__LINE__, -2, "LDAP: ldap compare was unsuccessful");
        return 0;
    // The entry lacks the attribute or the server does not know it, so the message points to the
    // settings and not to the password.
    case LDAP_NO_SUCH_ATTRIBUTE:
    case LDAP_UNDEFINED_TYPE:
        Fail(__LINE__, -1, "The Password attribute name in LDAP Settings is incorrect");
        return 0;
    default:
        Fail(__LINE__, -2, "LDAP: ldap compare was unsuccessful. Error: %d %s", rc, ldap_err2string(rc));
        return 0;
    }
}

// ---------------------------------------------------------------- whole operations

int qxLdap::Login(const qxString& user, const qxString& password, int groupMode)
{
    m_lastError.Clear();
    if (password.GetLength() == 0) {
        Fail(__LINE__, -2, "LDAP: Empty password refused");
        return 0;
    }
    qxString error;
    // The chain runs from left to right and stops at the first 0, so each step can count on the
    // ones before it. The local error text is dropped; the reason for a failure stays in
    // m_lastError. The connection remains open until the next Init or the destructor.
    return Init(error) && Connect(error) && Bind(error) && SearchUser(user, error, groupMode) &&
                   AuthenticateUser(user, password, error, groupMode)
               ? 1
               : 0;
}

int qxLdap::TestConnection(const qxString& base, qxString& error)
{
    m_lastError.Clear();
    // Uses the first three steps of a login and then reads below base. Only testsearch fills
    // error; when an earlier step fails, the reason is in m_lastError.
    return Init(error) && Connect(error) && Bind(error) && testsearch(base, error) ? 1 : 0;
}
