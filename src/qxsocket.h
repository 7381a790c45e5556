// qxSocket: a thin object over one IPv4 TCP socket: create, bind and listen, wait for a
// connection, accept, send, receive and close, optionally through TLS (OpenSSL) once
// StartServerTls has run. The object never closes its socket on destruction; Close does.
//
// Raw logging: with the flag on, the bytes of every send and receive are appended to the
// response and request logs (each copy followed by a line feed), after passwords, tokens,
// cookies and keys in them were replaced by "***" (qxRedactHttpText). qxHttpRequest overrides
// the two hooks and logs whole requests and replies instead of pieces, so that a secret split
// over two pieces is still found.
//
// One thread uses an object at a time. Only BindAndListen writes an error line itself (source
// "qxsocket"); every other operation reports through its result and errno.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/qxstring.h"

class qxLogger;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

typedef int qxSocketHandle;
constexpr qxSocketHandle kInvalidSocket = -1;

// A server-side TLS context made from a PEM certificate (chain) file and a PEM key file.
class qxTlsServerContext {
public:
    qxTlsServerContext() = default;
    ~qxTlsServerContext();
    qxTlsServerContext(const qxTlsServerContext&) = delete;
    qxTlsServerContext& operator=(const qxTlsServerContext&) = delete;

    // TLS 1.2 or later. 1, or 0 with OpenSSL's reason in error.
    int Load(const char* certFile, const char* keyFile, qxString& error);
    SSL_CTX* GetHandle() const { return m_ctx; }

private:
    SSL_CTX* m_ctx = nullptr;
};

class qxSocket {
public:
    qxSocket();
    explicit qxSocket(qxLogger* logger);
    virtual ~qxSocket();
    qxSocket(const qxSocket&) = delete;
    qxSocket& operator=(const qxSocket&) = delete;

    void SetLogger(qxLogger* logger) { m_logger = logger; }
    void Init(qxLogger* logger, qxLogger* requestLog, qxLogger* responseLog, int rawLogging);

    // socket(AF_INET, SOCK_STREAM) with close-on-exec, kept in the object.
    qxSocketHandle Create();
    void SetSocket(qxSocketHandle socket) { m_socket = socket; }
    qxSocketHandle GetHandle() const { return m_socket; }

    // SO_REUSEADDR on; the result is not checked. (No address sharing between live
    // listeners: SO_REUSEPORT is never set.)
    void SetReuseOptions();
    // Binds to port on the dotted IPv4 address (any address when null or empty), sets
    // TCP_NODELAY and listens with a backlog of 1000. 1, or 0 with the error line
    // "BindAndListen: Unable to start Qorval service" (code errno) through the logger.
    int BindAndListen(int port, const char* address);

    // Waits until the socket is readable (a listening socket: a connection is waiting).
    // The time-out is in hundredths of a second but whole seconds only (150 waits 1 s, 99
    // only polls). 1 readable, 0 on time-out, error or an unset socket.
    int WaitReadable(int hundredths);
    // The same with a time-out in milliseconds (negative: no limit). Data a TLS layer already
    // holds counts as readable. A signal does not end the wait early.
    int WaitReadableMs(int milliseconds);
    // accept; the new handle is stored in *accepted even when invalid. 1 unless accept failed.
    int Accept(qxSocketHandle* accepted);

    // One send (MSG_NOSIGNAL) or one TLS write: the count sent, or -1.
    int Send(const void* bytes, int count);
    // One recv or TLS read of up to size bytes: the count, 0 when the peer closed, or -1
    // (errno EAGAIN/EWOULDBLOCK after the receive time-out).
    int Receive(void* buffer, int size);
    // Shuts both directions down (a failure is ignored), closes the socket. Always 1.
    int Close();

    // SO_RCVTIMEO / SO_SNDTIMEO in milliseconds (0: none). 1 or 0.
    int SetReceiveTimeout(int milliseconds);
    int SetSendTimeout(int milliseconds);

    // Server side of a TLS handshake on the accepted socket, bounded by timeoutMs. Afterwards
    // Send and Receive speak TLS. 1, or 0 (the caller closes the connection).
    int StartServerTls(const qxTlsServerContext& context, int timeoutMs);
    int IsTls() const { return m_ssl != nullptr; }

    // The peer's dotted IPv4 address; the output is emptied first. 1, or 0 when getpeername fails.
    int GetPeerAddress(qxString& address);
    // Bytes waiting to be read (FIONREAD, plus what TLS holds), 0 when the query fails.
    int GetAvailable();
    // The local dotted address and port in host order, each only when its output is given.
    int GetLocalAddress(qxString* address, int* port);

protected:
    // Called with the bytes one receive or send moved (n may be 0 for a closed peer).
    virtual void OnReceived(const char* bytes, int count);
    virtual void OnSent(const char* bytes, int count);

    qxSocketHandle m_socket = kInvalidSocket;
    qxLogger* m_logger = nullptr;
    qxLogger* m_requestLog = nullptr;
    qxLogger* m_responseLog = nullptr;
    int m_rawLogging = 0;
    SSL* m_ssl = nullptr;
};

// The host name (gethostname; "Unknown" when it fails) and the first non-loopback IPv4
// address of an interface that is up ("127.0.0.1" when there is none).
void GetHostNameAndAddress(qxString& name, qxString& address);
void GetLocalIPv4Address(qxString& address);

// Replaces secrets in an HTTP message (request or reply, head and body) by "***" for the raw
// logs: the values of the Cookie, Set-Cookie, Authorization, Proxy-Authorization and
// X-QORVAL-TOKEN headers and of any header whose name holds "token", "password", "secret",
// "key", "cookie" or "passphrase"; in the query string and in form-encoded text, and in JSON
// "name" : "value" pairs, the values of names holding "password", "passwd", "pwd", "token",
// "secret", "key" (so also "private_key"), "cookie", "sessionid", "auth", "credential" or
// "passphrase" (without regard to case). Other bytes are kept.
void qxRedactHttpText(const char* bytes, size_t count, qxString& out);
// Redacts one piece (or a whole message) and appends it to the log; null log: nothing.
void qxAppendRedactedRaw(qxLogger* log, const char* bytes, size_t count);
