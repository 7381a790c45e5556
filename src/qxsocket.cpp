/*
 * Wraps an IPv4 TCP socket, optionally under TLS, and writes the raw traffic to logs with
 * sensitive values masked. A listener goes through Create, SetReuseOptions, BindAndListen and
 * Accept; on a connection StartServerTls may set m_ssl, and from then on Send and Receive go
 * through OpenSSL instead of the plain calls. Both report failures through errno in the same way
 * for either path. Bytes that were moved pass through OnReceived or OnSent to the redaction
 * functions at the end, which treat every chunk by itself.
 */
#include "src/qxsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "src/qxlogger.h"

namespace {

const char kSource[] = "qxsocket";

// The monotonic clock keeps deadlines right when the system time is changed.
int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll for one event, restarted after a signal with the time left.
int PollOne(int fd, short events, int timeoutMs) {
    // A negative timeout waits without limit. Otherwise the end is fixed once, so repeated signals
    // cannot stretch the wait.
    int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    for (;;) {
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int wait = timeoutMs < 0 ? -1 : static_cast<int>(deadline - NowMs());
        // A negative value would make poll wait forever, so a deadline already passed becomes a
        // single immediate check.
        if (timeoutMs >= 0 && wait < 0) wait = 0;
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r;
        // A hang-up or error also counts as ready, so that the caller's next read or write meets
        // the condition and reports it.
        return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
    }
}

// 1500 ms becomes 1 s and 500000 µs. Zero or less gives a zero timeval, which for these socket
// options means no timeout.
void SetTimeout(int fd, int option, int milliseconds, int* ok) {
    struct timeval tv;
    tv.tv_sec = milliseconds > 0 ? milliseconds / 1000 : 0;
    tv.tv_usec = milliseconds > 0 ? (milliseconds % 1000) * 1000 : 0;
    *ok = setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TLS context

qxTlsServerContext::~qxTlsServerContext() {
    // OpenSSL counts references, so connections made from this context keep it alive until their
    // own SSL objects are freed.
    if (m_ctx) SSL_CTX_free(m_ctx);
}

// The previous context is dropped first, so a failed load leaves no handle and StartServerTls then
// returns 0 until a later load succeeds.
int qxTlsServerContext::Load(const char* certFile, const char* keyFile, qxString& error) {
    error.Clear();
    if (m_ctx) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
    // Reports the earliest error in OpenSSL's queue and empties the rest, so that it is not taken
    // for the result of a later call. It returns 0 so that each step can end with it.
    auto fail = [&](const char* what) {
        unsigned long e = ERR_get_error();
        char reason[256];
        ERR_error_string_n(e, reason, sizeof reason);
        error.Sprintf("%s: %s", what, e ? reason : "unknown error");
        ERR_clear_error();
        if (m_ctx) SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
        return 0;
    };
    if (!certFile || !*certFile || !keyFile || !*keyFile) {
        error.SetAs("Both a certificate file and a key file are needed");
        return 0;
    }
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx) return fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Partial writes let SSL_write accept fewer bytes than given, as send does; the second mode
    // lets a retry pass the same bytes from another address, for instance after the caller's
    // buffer has moved.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(m_ctx, certFile) != 1)
        return fail("Unable to read the certificate file");
    if (SSL_CTX_use_PrivateKey_file(m_ctx, keyFile, SSL_FILETYPE_PEM) != 1)
        return fail("Unable to read the key file");
    if (SSL_CTX_check_private_key(m_ctx) != 1)
        return fail("The key does not match the certificate");
    return 1;
}

// ---------------------------------------------------------------------------------------------
// qxSocket

qxSocket::qxSocket() = default;

qxSocket::qxSocket(qxLogger* logger) : m_logger(logger) {}

// Releases the TLS object but leaves the descriptor open; closing the socket is the work of Close.
qxSocket::~qxSocket() {
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
}

// The loggers are borrowed pointers. Raw traffic is written only when rawLogging is set and the
// log of that direction is present.
void qxSocket::Init(qxLogger* logger, qxLogger* requestLog, qxLogger* responseLog, int rawLogging) {
    m_logger = logger;
    m_requestLog = requestLog;
    m_responseLog = responseLog;
    m_rawLogging = rawLogging;
}

qxSocketHandle qxSocket::Create() {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return m_socket;
}

void qxSocket::SetReuseOptions() {
    // Has to be set between Create and BindAndListen, as bind is where it counts: it lets a
    // restarted service take its port while old connections are still in TIME_WAIT.
    int on = 1;
    (void)setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// A null or empty address listens on all interfaces. On failure errno holds the reason for the
// caller.
int qxSocket::BindAndListen(int port, const char* address) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (address && *address) {
        if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
            // not a dotted IPv4 address: nothing to bind to
            errno = EINVAL;
            if (m_logger) m_logger->Log(kSource, __LINE__, EINVAL, "BindAndListen: Unable to start Qorval service", nullptr);
            return 0;
        }
    } else {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (bind(m_socket, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        // Saved because logging may change errno before the caller reads it.
        int code = errno;
        if (m_logger) m_logger->Log(kSource, __LINE__, code, "BindAndListen: Unable to start Qorval service", nullptr);
        errno = code;
        return 0;
    }
    int on = 1;
    (void)setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)listen(m_socket, 1000);
    return 1;
}

// Only whole seconds count: 250 hundredths wait 2 seconds, and 99 become 0, an immediate check.
int qxSocket::WaitReadable(int hundredths) {
    if (m_socket == kInvalidSocket) return 0;
    int seconds = hundredths > 0 ? hundredths / 100 : 0;
    return WaitReadableMs(seconds * 1000);
}

// A negative time waits without limit.
int qxSocket::WaitReadableMs(int milliseconds) {
    if (m_socket == kInvalidSocket) return 0;
    // OpenSSL may already hold decrypted bytes from an earlier record. The descriptor shows
    // nothing for them, so poll alone could wait while data is at hand.
    if (m_ssl && SSL_pending(m_ssl) > 0) return 1;
    return PollOne(m_socket, POLLIN, milliseconds) > 0 ? 1 : 0;
}

// The new handle goes to the caller and is not kept in this object; on failure it is the negative
// result of accept4.
int qxSocket::Accept(qxSocketHandle* accepted) {
    qxSocketHandle s;
    do {
        s = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (accepted) *accepted = s;
    return s < 0 ? 0 : 1;
}

// May take fewer bytes than count, so the caller has to send the rest. -1 comes with errno set,
// EAGAIN meaning that the call can be repeated.
int qxSocket::Send(const void* bytes, int count) {
    if (count < 0) return -1;
    int n;
    if (m_ssl) {
        // OpenSSL leaves a write of zero bytes undefined.
        if (count == 0) return 0;
        // SSL_get_error also looks at this thread's error queue, so an old entry would make it
        // misjudge the result of this call.
        ERR_clear_error();
        n = SSL_write(m_ssl, bytes, count);
        if (n <= 0) {
            int e = SSL_get_error(m_ssl, n);
            // Translates OpenSSL's results into errno values a plain socket would give; after
            // SSL_ERROR_SYSCALL the value set by the system call is kept.
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) errno = EAGAIN;
            else if (e != SSL_ERROR_SYSCALL) errno = EPROTO;
            n = -1;
        }
    } else {
        ssize_t r;
        do {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE, which ends the process by default; now it fails with EPIPE.
            r = send(m_socket, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
        } while (r < 0 && errno == EINTR);
        n = static_cast<int>(r);
    }
    // Logs only the n bytes accepted, so what the caller sends again is not logged twice.
    if (n > 0) OnSent(static_cast<const char*>(bytes), n);
    return n;
}

// Returns the bytes read, 0 when the peer has ended the connection, and -1 with errno set on
// failure.
int qxSocket::Receive(void* buffer, int size) {
    if (size <= 0) return -1;
    int n;
    if (m_ssl) {
        ERR_clear_error();
        // Reset so that the test for a silent end of the connection below sees only an errno set
        // by this read.
        errno = 0;
        n = SSL_read(m_ssl, buffer, size);
        if (n <= 0) {
            int e = SSL_get_error(m_ssl, n);
            if (e == SSL_ERROR_ZERO_RETURN) {
                n = 0;
            } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) {
                n = 0;  // the peer went away without close_notify
            } else {
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) errno = EAGAIN;
                else if (e != SSL_ERROR_SYSCALL) errno = EPROTO;
                n = -1;
            }
        }
    } else {
        ssize_t r;
        do {
            r = recv(m_socket, buffer, static_cast<size_t>(size), 0);
        } while (r < 0 && errno == EINTR);
        n = static_cast<int>(r);
    }
    // A result of 0 is passed on as well and reaches the request log as an empty entry.
    if (n >= 0) OnReceived(static_cast<const char*>(buffer), n);
    return n;
}

// What the peer sends belongs to the request log and what Send writes to the response log, as seen
// from the server.
void qxSocket::OnReceived(const char* bytes, int count) {
    if (m_rawLogging && m_requestLog) qxAppendRedactedRaw(m_requestLog, bytes, static_cast<size_t>(count));
}

void qxSocket::OnSent(const char* bytes, int count) {
    if (m_rawLogging && m_responseLog) qxAppendRedactedRaw(m_responseLog, bytes, static_cast<size_t>(count));
}

int qxSocket::Close() {
    // Has to come before the descriptor is closed, because SSL_shutdown sends its closing message
    // through it.
    if (m_ssl) {
        // Best effort; never wait for the peer's answer.
        SSL_set_quiet_shutdown(m_ssl, 0);
        if (m_socket != kInvalidSocket) (void)SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_socket != kInvalidSocket) {
        (void)shutdown(m_socket, SHUT_RDWR);
        (void)close(m_socket);
        // Makes a second Close harmless and lets methods that test the handle return at once.
        m_socket = kInvalidSocket;
    }
    return 1;
}

int qxSocket::SetReceiveTimeout(int milliseconds) {
    if (m_socket == kInvalidSocket) return 0;
    int ok = 0;
    SetTimeout(m_socket, SO_RCVTIMEO, milliseconds, &ok);
    return ok;
}

int qxSocket::SetSendTimeout(int milliseconds) {
    if (m_socket == kInvalidSocket) return 0;
    int ok = 0;
    SetTimeout(m_socket, SO_SNDTIMEO, milliseconds, &ok);
    return ok;
}

// Runs the handshake on a connected socket; a second call after success returns 1 at once. On
// failure the socket stays open, and closing it is up to the caller.
int qxSocket::StartServerTls(const qxTlsServerContext& context, int timeoutMs) {
    if (m_socket == kInvalidSocket || !context.GetHandle()) return 0;
    if (m_ssl) return 1;
    SSL* ssl = SSL_new(context.GetHandle());
    if (!ssl) return 0;
    // The handshake runs on a non-blocking socket so that the deadline holds.
    int flags = fcntl(m_socket, F_GETFL, 0);
    if (flags < 0 || fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != 0 || SSL_set_fd(ssl, m_socket) != 1) {
        SSL_free(ssl);
        return 0;
    }
    // With a timeout of 0 or less the deadline is now, so SSL_accept gets one try and any need to
    // wait ends the handshake.
    int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    int ok = 0;
    for (;;) {
        ERR_clear_error();
        int r = SSL_accept(ssl);
        if (r == 1) {
            ok = 1;
            break;
        }
        int e = SSL_get_error(ssl, r);
        // OpenSSL says which direction it waits for, and a handshake can need either one. Any
        // other result leaves events at 0 and ends the loop.
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!events) break;
        // Recomputed on each round, so the limit covers the whole handshake and not each wait.
        int64_t left = deadline - NowMs();
        if (left <= 0 || PollOne(m_socket, events, static_cast<int>(left)) <= 0) break;
    }
    // Runs for success and failure alike: the error queue is emptied and the socket gets its
    // earlier flags back, so that later reads and writes block, or not, as they did before.
    ERR_clear_error();
    (void)fcntl(m_socket, F_SETFL, flags);
    if (!ok) {
        SSL_free(ssl);
        return 0;
    }
    // Set only after a complete handshake, as this pointer is what switches Send and Receive to
    // TLS.
    m_ssl = ssl;
    return 1;
}

int qxSocket::GetPeerAddress(qxString& address) {
    address.Clear();
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getpeername(m_socket, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return 0;
    char text[INET_ADDRSTRLEN] = {0};
    // Another address family leaves the text empty, and the call still returns 1.
    if (sa.sin_family == AF_INET) inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    address.SetAs(text);
    return 1;
}

int qxSocket::GetAvailable() {
    int n = 0;
    // Under TLS this counts encrypted bytes still in the kernel, while SSL_pending adds those
    // already decrypted. The sum shows that data is waiting, not exactly how much Receive will
    // return.
    if (m_socket == kInvalidSocket || ioctl(m_socket, FIONREAD, &n) != 0) n = 0;
    if (m_ssl) n += SSL_pending(m_ssl);
    return n;
}

// Either pointer may be null. After binding to port 0 this is how to learn the port the system
// chose.
int qxSocket::GetLocalAddress(qxString* address, int* port) {
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(m_socket, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return 0;
    if (address) {
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        address->SetAs(text);
    }
    if (port) *port = ntohs(sa.sin_port);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Host name and address

void GetHostNameAndAddress(qxString& name, qxString& address) {
    // One byte larger than the size passed on, so that a name cut at 255 bytes is still
    // terminated.
    char host[256] = {0};
    if (gethostname(host, 255) == 0) {
        host[255] = 0;
        name.SetAs(host);
    } else {
        name.SetAs("Unknown");
    }
    GetLocalIPv4Address(address);
}

void GetLocalIPv4Address(qxString& address) {
    // Set first, so that a failed query or a machine with no other suitable interface still gives
    // the loopback address.
    address.SetAs("127.0.0.1");
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (struct ifaddrs* it = list; it; it = it->ifa_next) {
        // Entries without any address have a null pointer here, so this test must come before the
        // family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (it->ifa_flags & IFF_LOOPBACK) continue;
        if (!(it->ifa_flags & IFF_UP)) continue;
        const struct sockaddr_in* sa = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text) && *text) {
            // The first match in the system's order wins; with several active interfaces the
            // others are not considered.
            address.SetAs(text);
            break;
        }
    }
    freeifaddrs(list);
}

// ---------------------------------------------------------------------------------------------
// Redaction of the raw logs

namespace {

// The same text for values of any length, so the log does not show how long the value was.
const char kMask[] = "***";

// Folds only A to Z, so the result does not depend on the locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded, so word must be given in lower case.
bool ContainsNoCase(const std::string& text, const char* word) {
    size_t n = strlen(word);
    if (n > text.size()) return false;
    for (size_t i = 0; i + n <= text.size(); ++i) {
        size_t k = 0;
        while (k < n && LowerAscii(text[i + k]) == word[k]) ++k;
        if (k == n) return true;
    }
    return false;
}

bool IsSensitiveName(const std::string& name) {
    // "key" also covers "private_key"; "passphrase" the SSH key passphrases of the server forms
    // ("passphrase_tunnel", "passphrase_system"); "webhook", "community" and "details" the
    // channel settings (Slack webhook URLs in "slack_webhookurl" and the rule text
    // "slackDetails", SNMP communities, PagerDuty keys in the rule text "Details").
    static const char* const kWords[] = {"password", "passwd", "pwd", "token", "secret", "key", "cookie", "sessionid",
                                         "auth", "credential", "passphrase", "webhook", "community"};
    // Matching anywhere in the name prefers masking too much: "monkey" is masked because it
    // contains "key".
    for (const char* w : kWords)
        if (ContainsNoCase(name, w)) return true;
    std::string lower;
    for (char c : name) lower += LowerAscii(c);
    // These two must match the whole name, so that a field such as "orderDetails" stays readable.
    return lower == "details" || lower == "slackdetails";
}

bool IsSensitiveHeader(const std::string& name) {
    static const char* const kExact[] = {"cookie", "set-cookie", "authorization",
                                         "proxy-authorization", "x-qorval-token"};
    std::string lower;
    // Blanks before the colon are removed because "Authorization " would otherwise miss the exact
    // match.
    for (char c : name) lower += LowerAscii(c);
    while (!lower.empty() && (lower.back() == ' ' || lower.back() == '\t')) lower.pop_back();
    for (const char* e : kExact)
        if (lower == e) return true;
    return ContainsNoCase(lower, "token") || ContainsNoCase(lower, "password") ||
           ContainsNoCase(lower, "secret") || ContainsNoCase(lower, "key") ||
           ContainsNoCase(lower, "cookie") || ContainsNoCase(lower, "passphrase");
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes form encoding so that an escaped name is still recognised: in "pass%77ord" the digits
// give 7 * 16 + 7 = 119, the letter w. An incomplete escape is kept as it stands. The decoded name
// serves only for the test; the log gets the original spelling.
std::string DecodeName(const char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '+') {
            out += ' ';
        } else if (p[i] == '%' && i + 2 < n && HexDigit(p[i + 1]) >= 0 && HexDigit(p[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(p[i + 1]) * 16 + HexDigit(p[i + 2]));
            i += 2;
        } else {
            out += p[i];
        }
    }
    return out;
}

// name=value&name=value: values of sensitive names become "***".
void RedactForm(const char* p, size_t n, std::string& out) {
    size_t i = 0;
    // The <= gives an empty field after a final '&' one last pass, which adds nothing.
    // "user=a&pwd=b" becomes "user=a&pwd=***".
    while (i <= n) {
        size_t amp = i;
        while (amp < n && p[amp] != '&') ++amp;
        size_t eq = i;
        while (eq < amp && p[eq] != '=') ++eq;
        // A field without '=' has no value to mask and is copied whole.
        if (eq < amp && IsSensitiveName(DecodeName(p + i, eq - i))) {
            out.append(p + i, eq - i + 1);
            out += kMask;
        } else {
            out.append(p + i, amp - i);
        }
        if (amp < n) out += '&';
        i = amp + 1;
    }
}

// "name" : "value" (or a bare value): values of sensitive names become "***".
void RedactJson(const char* p, size_t n, std::string& out) {
    // A scanner rather than a parser: text outside strings is copied as it is, so input that is
    // not JSON passes through as well.
    size_t i = 0;
    while (i < n) {
        if (p[i] != '"') {
            out += p[i++];
            continue;
        }
        // a string: find its end
        size_t j = i + 1;
        while (j < n && p[j] != '"') j += (p[j] == '\\' && j + 1 < n) ? 2 : 1;
        if (j >= n) {
            out.append(p + i, n - i);
            return;
        }
        std::string name(p + i + 1, j - i - 1);
        out.append(p + i, j - i + 1);
        i = j + 1;
        // Looks ahead without copying. If no colon follows, the string was a value, or its name is
        // harmless, and the main loop goes on from i, copying the blanks itself.
        size_t k = i;
        while (k < n && (p[k] == ' ' || p[k] == '\t' || p[k] == '\r' || p[k] == '\n')) ++k;
        if (k >= n || p[k] != ':' || !IsSensitiveName(name)) continue;
        ++k;
        while (k < n && (p[k] == ' ' || p[k] == '\t' || p[k] == '\r' || p[k] == '\n')) ++k;
        // Copies the colon and blanks unchanged, so the layout of the logged text is kept.
        out.append(p + i, k - i);
        i = k;
        if (i < n && p[i] == '"') {
            // Finds the closing quote, stepping over escaped characters, so a quote inside the
            // value does not end the mask early. When the closing quote is missing, everything to
            // the end is masked.
            size_t e = i + 1;
            while (e < n && p[e] != '"') e += (p[e] == '\\' && e + 1 < n) ? 2 : 1;
            out += '"';
            out += kMask;
            if (e < n) out += '"';
            // An object or array after a sensitive name is not masked as a whole; the main loop
            // enters it and tests the names inside.
            i = e < n ? e + 1 : n;
        } else if (i < n && p[i] != '{' && p[i] != '[') {
            // A bare value ends at a comma, bracket, brace or line end: {"token": 42} becomes
            // {"token": ***}.
            size_t e = i;
            while (e < n && p[e] != ',' && p[e] != '}' && p[e] != ']' && p[e] != '\r' && p[e] != '\n') ++e;
            out += kMask;
            i = e;
        }
    }
}

// The text need not be terminated, as n limits the comparison.
bool StartsWithNoCase(const char* p, size_t n, const char* prefix) {
    size_t k = strlen(prefix);
    if (n < k) return false;
    for (size_t i = 0; i < k; ++i)
        if (LowerAscii(p[i]) != LowerAscii(prefix[i])) return false;
    return true;
}

}  // namespace

// Splits the bytes into head and body. The first line has its query masked, each header is judged
// by its name, and the body goes through the JSON and, where it applies, the form masking.
void qxRedactHttpText(const char* bytes, size_t count, qxString& out) {
    out.Clear();
    if (!bytes || count == 0) return;
    std::string r;
    r.reserve(count + 16);
    // A message begins with a request or status line holding "HTTP/" before its line end.
    size_t firstEnd = 0;
    while (firstEnd < count && bytes[firstEnd] != '\n') ++firstEnd;
    bool isMessage = false;
    for (size_t i = 0; i + 5 <= firstEnd; ++i)
        if (memcmp(bytes + i, "HTTP/", 5) == 0) {
            isMessage = true;
            break;
        }
    size_t bodyStart = 0;
    // Bytes without a head, such as a later piece of a body, do not tell their type, so both
    // maskings are applied. With a head, the form masking waits for a matching Content-Type.
    bool formBody = !isMessage, jsonBody = true, encodedBody = false;
    if (isMessage) {
        // Stays at count when the blank line has not arrived yet: everything is then treated as
        // header lines and there is no body.
        size_t headEnd = count;
        for (size_t i = 0; i + 4 <= count; ++i)
            if (memcmp(bytes + i, "\r\n\r\n", 4) == 0) {
                headEnd = i + 4;
                break;
            }
        size_t pos = 0;
        bool first = true;
        while (pos < headEnd) {
            size_t eol = pos;
            while (eol < headEnd && bytes[eol] != '\n') ++eol;
            size_t lineEnd = eol < headEnd ? eol + 1 : eol;
            const char* line = bytes + pos;
            size_t len = lineEnd - pos;
            // The length without the line end, which is copied separately so that CR and LF
            // survive the masking. For "Cookie: a\r\n" len is 11 and textLen 9; the first 8 bytes,
            // the mask and the last 2 are written.
            size_t textLen = len;
            while (textLen && (line[textLen - 1] == '\n' || line[textLen - 1] == '\r')) --textLen;
            if (first) {
                first = false;
                // request line: redact the query of the target
                size_t q = 0;
                while (q < textLen && line[q] != '?') ++q;
                if (q < textLen) {
                    // The query ends at the space before the protocol: in "GET /x?pwd=a HTTP/1.1"
                    // q is 6 and e is 12, so the five bytes between them are masked as a form.
                    size_t e = q + 1;
                    while (e < textLen && line[e] != ' ') ++e;
                    r.append(line, q + 1);
                    RedactForm(line + q + 1, e - q - 1, r);
                    r.append(line + e, len - e);
                } else {
                    r.append(line, len);
                }
            } else {
                size_t colon = 0;
                while (colon < textLen && line[colon] != ':') ++colon;
                if (colon < textLen) {
                    std::string name(line, colon);
                    if (IsSensitiveHeader(name)) {
                        size_t v = colon + 1;
                        while (v < textLen && line[v] == ' ') ++v;
                        r.append(line, v);
                        r += kMask;
                        r.append(line + textLen, len - textLen);
                    } else {
                        r.append(line, len);
                    }
                    // The value is read here only to learn how the body is to be handled; the line
                    // itself has already been written.
                    const char* value = line + colon + 1;
                    size_t vlen = textLen - colon - 1;
                    while (vlen && *value == ' ') {
                        ++value;
                        --vlen;
                    }
                    if (StartsWithNoCase(name.c_str(), name.size(), "Content-Type")) {
                        // Comparing just the beginning also accepts a type followed by parameters
                        // such as a charset.
                        if (StartsWithNoCase(value, vlen, "application/x-www-form-urlencoded")) formBody = true;
                    } else if (StartsWithNoCase(name.c_str(), name.size(), "Content-Encoding") && vlen) {
                        encodedBody = true;
                    }
                } else {
                    r.append(line, len);
                }
            }
            pos = lineEnd;
        }
        bodyStart = headEnd;
    }
    if (bodyStart < count) {
        const char* body = bytes + bodyStart;
        size_t n = count - bodyStart;
        // Names cannot be looked up in encoded bytes, so such a body is appended unchanged.
        if (encodedBody) {
            r.append(body, n);
        } else {
            std::string step;
            if (jsonBody) {
                RedactJson(body, n, step);
            } else {
                step.assign(body, n);
            }
            // Works on the output of the JSON pass, so its masks are already in place when the
            // fields are split at '&'.
            if (formBody) {
                std::string formed;
                RedactForm(step.data(), step.size(), formed);
                step.swap(formed);
            }
            r += step;
        }
    }
    // The length is given explicitly because a body may contain zero bytes.
    out.SetAs(r.data(), static_cast<int>(r.size()));
}

void qxAppendRedactedRaw(qxLogger* log, const char* bytes, size_t count) {
    if (!log) return;
    // An empty chunk still makes an entry; Receive gets here this way when the peer has closed the
    // connection.
    if (!bytes || count == 0) {
        log->AppendRaw("", 0);
        return;
    }
    qxString redacted;
    qxRedactHttpText(bytes, count, redacted);
    log->AppendRaw(redacted.GetText(), redacted.GetLength());
}
