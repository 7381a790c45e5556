// qxHttpRequest: one accepted connection of the built-in web server. It reads exactly one
// request (head, then the body up to Content-Length), parses the request line, the headers,
// the query string and a form-encoded body into two case-insensitive dictionaries that keep
// duplicate names in arrival order, and writes the reply. There is no keep-alive: the
// connection is closed when the object is destroyed.
//
// Use from a connection thread:
//     qxHttpRequest request(acceptedSocket, g_MainLog, g_RequestLog, g_ResponseLog, rawLogging);
//     request.SetLimits(limits);                       // time-outs and caps from the settings
//     if (tls && !request.StartServerTls(*tls, limits.headTimeoutMs)) return;   // closes
//     if (request.ReadRequest()) request.Dispatch(handler, 0, userData);
//     // leaving the scope flushes the raw logs and closes the socket
//
// Reading is bounded: the silence between two pieces (receive time-out), the whole head and
// the whole body each have a deadline, a head or body is made of at most 6000 pieces of at
// most 4095 bytes, the head of at most 200 header lines and 1 MiB, and a request of at most
// 10,000 parameters; a body may have to keep up a floor rate. A request outside any bound is
// refused: ReadRequest returns 0 and the caller closes the connection without a reply.
//
// Once the head is parsed the limits' admission check may refuse the request with "503 Service
// Unavailable" (the listener keeps a share of its connections for trusted senders).
//
// The body is bounded before any of it is read: once the head is parsed, the limits' trust
// check decides whether the sender may send up to maxBodyBytes (a valid session or token) or
// only maxUntrustedBodyBytes; a larger Content-Length is answered "413 Content Too Large" at
// once (ReadRequest then returns 0 and nothing of the body is kept).
//
// With raw logging on, the complete request is copied into the request log once it is read
// (or given up), and the complete reply into the response log when the object ends, both with
// secrets replaced by "***" (qxRedactHttpText). Of a body only the first kMaxLoggedBody bytes
// are logged; a longer one is followed by a line that gives its length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/qxdictionary.h"
#include "src/qxsocket.h"
#include "src/qxstring.h"

struct qxResourceEntry;
class qxHttpRequest;

// The headers every reply carries (see qxHttpRequest::kSecurityHeaders).
#define QX_SECURITY_HEADERS                                                                       \
    "X-Content-Type-Options: nosniff\r\n"                                                         \
    "Content-Security-Policy: default-src 'self'; object-src 'none'; base-uri 'self'; "          \
    "form-action 'self'; frame-ancestors 'self'\r\n"

struct qxHttpLimits {
    int receiveTimeoutMs = 60000;  // longest wait for the next piece (0: no limit)
    int headTimeoutMs = 60000;     // the whole head, from the start of ReadRequest (0: no limit)
    int bodyTimeoutMs = 60000;     // the whole body, from the end of the head (0: no limit)
    int sendTimeoutMs = 60000;     // longest stall of one send of the reply (0: no limit)
    int maxPieces = 6000;          // receives that make up a head, and a body
    int maxHeadBytes = 1 << 20;
    int maxHeaders = 200;          // header lines
    int maxParams = 10000;         // query and form parameters together
    int maxBodyBytes = 8 << 20;              // Content-Length of a trusted sender
    int maxUntrustedBodyBytes = 64 << 10;    // Content-Length of any other
    // The floor of a body's rate: once bodyGraceMs have passed since the head, a body that has
    // averaged fewer bytes a second than this since then is given up (0: no floor).
    int minBodyBytesPerSecond = 0;
    int bodyGraceMs = 2000;
    // Asked at most once per request, after the head is parsed (see qxHttpRequest::IsTrusted):
    // 1 when the sender is trusted with maxBodyBytes (a valid session or token). Null: every
    // sender is.
    int (*isTrusted)(qxHttpRequest& request) = nullptr;
    // Asked once the head is parsed, before any of the body is read: 0 refuses the request with
    // "503 Service Unavailable" (ReadRequest then returns 0). Null: every request goes on.
    int (*admitHead)(qxHttpRequest& request) = nullptr;
    // Called once, right before the first byte of the request's reply is sent (not for the 413
    // and 503 refusals of ReadRequest). Null: nothing is called.
    void (*replying)(qxHttpRequest& request) = nullptr;
};

class qxHttpRequest : public qxSocket {
public:
    enum { kOther = 0, kGet = 1, kPost = 2 };
    enum { kEncodingNone = 0, kEncodingGzip = 1, kEncodingDeflate = 2 };
    typedef int (*Handler)(qxHttpRequest* request, int argument, void* userData);

    static constexpr int kPieceSize = 4095;
    static constexpr int kSendPieceSize = 8192;
    // Carried by every reply head: browsers take a reply for the type it names, never for what
    // its bytes look like; and a page runs script, loads styles, images and data, and sends
    // forms only from this server's own files (never inline script), and is framed only by
    // pages of its own.
    static constexpr const char kSecurityHeaders[] = QX_SECURITY_HEADERS;
    // The whole reply of a connection refused for want of room (no body).
    static constexpr const char kServiceUnavailable[] = "HTTP/1.0 503 Service Unavailable\r\n" QX_SECURITY_HEADERS "\r\n";
    // The most of one body the request log keeps.
    static constexpr size_t kMaxLoggedBody = 64 << 10;

    qxHttpRequest(qxSocketHandle socket, qxLogger* logger, qxLogger* requestLog,
                  qxLogger* responseLog, int rawLogging);
    // Flushes the response log, closes the connection, frees dictionaries and texts.
    ~qxHttpRequest() override;

    void SetLimits(const qxHttpLimits& limits) { m_limits = limits; }
    const qxHttpLimits& GetLimits() const { return m_limits; }

    // Reads and parses one request. 1 when a request was read; 0 when the peer closed or failed,
    // a time-out or deadline passed, or a bound was exceeded.
    int ReadRequest();
    // Parses a request held in memory as ReadRequest parses what it read: head, blank line, body
    // cut to Content-Length; for tests and fuzzing. 1, or 0 when the head or body is incomplete or
    // a cap was exceeded.
    int ParseRequest(const char* bytes, int length);
    // Parses a complete head (the text before the blank line). 1, or 0 when a cap was exceeded.
    int ParseRequestHead(const char* head, int length);
    // Splits a form-encoded body (when Content-Type says so) into the parameters. 1 or 0 (cap).
    int ParseFormBody();

    int Dispatch(Handler handler, int argument, void* userData) { return handler(this, argument, userData); }

    int GetMethod() const { return m_method; }
    // The method text and the target exactly as sent.
    const qxString& GetMethodText() const { return m_methodText; }
    const qxString& GetTarget() const { return m_target; }
    // The target before the first "?", not percent-decoded.
    const qxString& GetPath() const { return m_path; }
    // The body cut to Content-Length.
    const qxString& GetBody() const { return m_received; }

    // The first value of the header (any letter case), or null.
    const qxString* GetHeader(const char* name) const;
    qxDictionary* GetHeaders() { return &m_headers; }
    // Never null: the value with that ordinal; when there is none, an entry with the name and an
    // empty value is added and its value returned.
    qxString* GetParam(const char* name, int ordinal = 0);
    int GetParamCount(const char* name) const { return m_params.CountKey(name); }
    qxDictionary* GetParams() { return &m_params; }
    // All parameters in key order; the caller deletes the iterator.
    qxDictionaryIterator* NewParamIterator() const { return new qxDictionaryIterator(m_params); }

    // SendBytes of the text's bytes.
    int Send(const qxString& text) { return SendBytes(text.GetText(), static_cast<int>(text.GetLength())); }
    int Send(const char* text);
    using qxSocket::Send;
    // In pieces of at most 8192 bytes, each sent completely. 1 when all were sent (a count of 0
    // sends nothing), 0 at the first failed send.
    int SendBytes(const void* bytes, int count);

    // A reply without body, such as "304 Not Modified" or "404 Not Found".
    void SendStatusResponse(const char* status);
    // A full 200 reply: caching headers (with the ETag "<mtime>_<length>") or no-cache headers,
    // gzip or deflate as the request's Accept-Encoding allows, Content-Length, the extra header
    // text as given (the caller includes its line ends), the content type.
    void SendResponse(const void* body, int length, const char* type, const char* extraHeaders,
                      int cacheable, int64_t mtime);
    // The same (no-cache headers) for a large body held in pieces, sent in their order: when
    // the request accepts gzip or deflate the pieces are compressed one after another at zlib
    // level 1, so a download of many megabytes is neither held twice nor slowed by level 9.
    void SendResponsePieces(const std::vector<std::string>& pieces, const char* type, const char* extraHeaders);
    // The same for a file of the resource pack, sending its ready compressed copy.
    void SendFileResponse(const qxResourceEntry& file, const char* type, const char* extraHeaders,
                          int cacheable);
    // The coding the reply will use: gzip when the Accept-Encoding list offers it, else deflate
    // when offered, else none. Items with parameters (such as q-values) do not count.
    int GetAcceptedEncoding() const;

    // One-shot zlib compression at level 9: mode 1 gzip wrapper, otherwise zlib ("deflate").
    // The compressed length, or -1 when the result does not fit into the output or zlib fails.
    static int Compress(const void* input, int inputLength, void* output, int outputSize, int mode);

    // Writes the reply collected so far to the response log (raw logging only) and forgets it.
    void FlushResponseLog();

    // 1 when ReadRequest answered "413 Content Too Large".
    int WasTooLarge() const { return m_tooLarge; }
    // 1 when ReadRequest answered "503 Service Unavailable" (the admission check refused).
    int WasRefused() const { return m_refused; }

    // The limits' trust check of this request's sender, asked once and kept (1 without a check).
    int IsTrusted();
    // Content-Length read as a decimal integer (0 when missing or not a number); -1 when out of range.
    long long GetContentLength() const;

protected:
    void OnReceived(const char* bytes, int count) override;
    void OnSent(const char* bytes, int count) override;

private:
    int WaitForData(int64_t deadlineMs);
    int AddParameters(const char* text, size_t length, int trimValues);
    int InsertParam(const char* name, size_t nameLength, const char* value, size_t valueLength,
                    int trimValue);
    void SendReply(const void* body, int length, int64_t uncompressedLength, const char* type,
                   const char* extraHeaders, int cacheable, int64_t mtime, const char* encoding);
    void BuildReplyHead(qxString& head, int length, int64_t uncompressedLength, const char* type,
                        const char* extraHeaders, int cacheable, int64_t mtime, const char* encoding);
    void FlushRequestLog();
    // The 413 reply; then what the client still sends is read and dropped for a short while so
    // that it sees the reply rather than a reset.
    void RefuseTooLarge(long long announced);
    // The 503 of the admission check, then the same short drain.
    void RefuseUnavailable(long long announced);
    // After a complete refusal: the write side closed, what the client still sends (at most
    // announced bytes, at most 2 s) read and dropped unlogged.
    void DrainAfterRefusal(long long announced);

    qxString m_received;  // everything received; the body once the head is split off
    qxDictionary m_headers;
    qxDictionary m_params;
    int m_method = kOther;
    qxString m_path;
    qxString m_methodText;
    qxString m_target;
    qxString m_emptyParam;
    qxHttpLimits m_limits;
    int m_paramCount = 0;
    std::string m_rawIn;   // raw logging: the request as received (the body cut)
    std::string m_rawOut;  // raw logging: the reply as sent
    size_t m_rawBodyStart = std::string::npos;  // where the body starts in m_rawIn, once known
    long long m_rawBodySeen = 0;                // body bytes received, logged or not
    int m_rawPaused = 0;                        // bytes dropped after a refusal are not logged
    int m_tooLarge = 0;
    int m_refused = 0;
    int m_trusted = -1;  // -1 not asked yet
    int m_replyStarted = 0;  // the limits' replying hook was called (or must not be)
};

// The MIME type for an extension with its dot (any letter case), or null.
const char* GetMimeType(const char* extension);
// "Content-Disposition: attachment;" for the extensions offered as downloads, else null.
const char* GetContentDisposition(const char* extension);
// "%a, %d %b %Y %H:%M:%S GMT" in English whatever the locale.
void FormatHttpDate(int64_t unixSeconds, qxString& out);
