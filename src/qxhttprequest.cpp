/*
 * Reads one HTTP request from a socket, splits it into method, path, headers and parameters, and
 * writes the reply, compressed where the client accepts that. ReadRequest collects pieces up to
 * the blank line, parses the head, decides from the head alone whether the body may come, reads it
 * under size and time limits and then parses form data. ParseRequest runs the same parsers over
 * bytes already in memory. The reply methods choose an encoding from the parsed headers, so the
 * head must be parsed first. Traffic seen by the receive and send hooks gathers in two raw
 * buffers, which are logged redacted.
 */
#include "src/qxhttprequest.h"

#include <errno.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/qxlogger.h"
#include "src/qxresourcemgr.h"

namespace {

// The monotonic clock keeps deadlines steady when the system time is set. Its zero point is
// arbitrary, so the values only make sense compared with each other: 12 s and 345678901 ns give
// 12345.
int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Works on counted bytes, so a NUL in the data does not end the search. An empty needle finds
// nothing.
const char* FindBytes(const char* hay, size_t n, const char* needle, size_t k) {
    if (k == 0 || n < k) return nullptr;
    // The last position where the needle still fits, which keeps memcmp inside the data. With 10
    // bytes and a 4-byte needle it is offset 6.
    const char* end = hay + n - k;
    for (const char* p = hay; p <= end; ++p) {
        p = static_cast<const char*>(memchr(p, needle[0], static_cast<size_t>(end - p) + 1));
        if (!p) return nullptr;
        if (memcmp(p, needle, k) == 0) return p;
    }
    return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The trimmed item [begin, end) of a comma-separated list.
void TrimItem(const char*& begin, const char*& end) {
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
}

// The range is not NUL-terminated. Comparing the lengths first keeps strncasecmp inside it and
// stops "gzipped" from passing as "gzip".
bool ItemEquals(const char* begin, const char* end, const char* word) {
    size_t n = strlen(word);
    return static_cast<size_t>(end - begin) == n && strncasecmp(begin, word, n) == 0;
}

// An encoding name echoed into a reply header: letters, digits and a few token characters only,
// so that nothing the client sent can start a header line of its own.
bool IsTokenText(const char* begin, const char* end) {
    if (begin >= end) return false;
    for (const char* p = begin; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == '*' || c == '+'))
            return false;
    }
    return true;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One calendar year after now, in local time, as Unix seconds.
int64_t OneYearFromNow() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    local.tm_year += 1;
    // Lets mktime work out whether daylight saving applies on the later date instead of carrying
    // over today's flag. It also normalises a day that does not exist: 29 February 2024 becomes 1
    // March 2025.
    local.tm_isdst = -1;
    time_t later = mktime(&local);
    return later == static_cast<time_t>(-1) ? static_cast<int64_t>(now) + 365 * 86400 : later;
}

struct MimeRow {
    const char* extension;
    const char* type;
};

// Extensions are listed with their dot, and GetMimeType compares them without regard to case.
const MimeRow kMimeTypes[] = {
    {".js", "application/x-javascript"}, {".html", "text/html"},
    {".htm", "text/html"},               {".xml", "text/xml"},
    {".css", "text/css"},                {".png", "image/png"},
    {".jpg", "image/jpeg"},              {".log", "text/plain"},
    {".lua", "text/plain"},              {".gif", "image/gif"},
    {".ico", "image/x-icon"},            {".swf", "application/x-shockwave-flash"},
    {".csv", "text/csv"},                {".mib", "text/plain"},
    {".txt", "text/plain"},              {".woff", "application/x-font-woff"},
    {".svg", "image/svg+xml"},           {".ttf", "application/x-font-ttf"},
    {".eot", "application/vnd.ms-fontobject"},
};

// Extensions that get an attachment header from GetContentDisposition. The list is separate from
// the MIME table: ".log" is text/plain there but is not listed here.
const char* const kDownloads[] = {".lua", ".csv", ".mib", ".txt"};

}  // namespace

// ---------------------------------------------------------------------------------------------

qxHttpRequest::qxHttpRequest(qxSocketHandle socket, qxLogger* logger, qxLogger* requestLog,
                             qxLogger* responseLog, int rawLogging)
    : m_headers(1, qxDictionary::DeleteEntry), m_params(1, qxDictionary::DeleteEntry) {
    SetSocket(socket);
    Init(logger, requestLog, responseLog, rawLogging);
}

qxHttpRequest::~qxHttpRequest() {
    FlushRequestLog();
    FlushResponseLog();
    Close();
}

// Collects received bytes for the raw request log. Until ReadRequest has found the end of the
// head, m_rawBodyStart is npos and everything is kept. After that the body is counted in full but
// stored only up to kMaxLoggedBody.
void qxHttpRequest::OnReceived(const char* bytes, int count) {
    if (!m_rawLogging || !m_requestLog || count <= 0 || m_rawPaused) return;
    size_t n = static_cast<size_t>(count);
    if (m_rawBodyStart != std::string::npos) {
        // The body: counted whole, logged up to its cap.
        m_rawBodySeen += count;
        const size_t end = m_rawBodyStart + kMaxLoggedBody;
        // The comparison guards the unsigned subtraction: once the buffer has reached the cap,
        // room is 0 rather than a huge wrapped value.
        const size_t room = m_rawIn.size() < end ? end - m_rawIn.size() : 0;
        if (n > room) n = room;
    }
    m_rawIn.append(bytes, n);
}

void qxHttpRequest::OnSent(const char* bytes, int count) {
    if (m_rawLogging && m_responseLog && count > 0) m_rawOut.append(bytes, static_cast<size_t>(count));
}

// Writes the collected request and returns the raw state to "head not finished", ready for another
// request. An empty buffer returns at once, so the destructor can call this again after
// ReadRequest has already flushed.
void qxHttpRequest::FlushRequestLog() {
    if (m_rawIn.empty()) return;
    qxAppendRedactedRaw(m_requestLog, m_rawIn.data(), m_rawIn.size());
    if (m_rawBodyStart != std::string::npos && m_rawBodySeen > static_cast<long long>(kMaxLoggedBody) && m_requestLog) {
        char note[128];
        // The fixed text plus two numbers of at most 20 digits stays under 80 characters, so n is
        // the length really written to the buffer.
        int n = snprintf(note, sizeof note, "[body of %lld bytes, the first %zu logged]", m_rawBodySeen,
                         kMaxLoggedBody);
        m_requestLog->AppendRaw(note, static_cast<size_t>(n));
    }
    m_rawIn.clear();
    // clear alone would keep the capacity, and this object would hold on to a large logged body's
    // memory.
    m_rawIn.shrink_to_fit();
    m_rawBodyStart = std::string::npos;
    m_rawBodySeen = 0;
}

void qxHttpRequest::FlushResponseLog() {
    if (m_rawOut.empty()) return;
    qxAppendRedactedRaw(m_responseLog, m_rawOut.data(), m_rawOut.size());
    m_rawOut.clear();
    m_rawOut.shrink_to_fit();
}

// Waits for the next piece: at most the receive time-out, never past the deadline.
int qxHttpRequest::WaitForData(int64_t deadlineMs) {
    // INT32_MAX stands for "no deadline" here. With a deadline 5000 ms away and a receive time-out
    // of 30000 ms, the wait below is 5000 ms; with the two swapped it is again 5000 ms.
    int64_t left = deadlineMs == INT64_MAX ? INT32_MAX : deadlineMs - NowMs();
    if (left <= 0) return 0;
    if (m_limits.receiveTimeoutMs > 0 && left > m_limits.receiveTimeoutMs) left = m_limits.receiveTimeoutMs;
    if (left >= INT32_MAX) return WaitReadableMs(-1);  // neither limit set
    return WaitReadableMs(static_cast<int>(left));
}

// A deadline timeoutMs from now; none (INT64_MAX) for 0 or less.
static int64_t DeadlineAfter(int timeoutMs) { return timeoutMs > 0 ? NowMs() + timeoutMs : INT64_MAX; }

// Returns 1 once head and body are read and parsed, else 0. Most failures send nothing. The two
// refusals, by admitHead and by body size, have already attempted their reply and set
// m_replyStarted, so a caller must look at that before sending an error of its own.
int qxHttpRequest::ReadRequest() {
    // Its destructor writes the raw request log on every way out of this method, including the
    // early returns for a time-out or a malformed request.
    struct Flush {
        qxHttpRequest* r;
        ~Flush() { r->FlushRequestLog(); }
    } flush{this};

    if (m_socket == kInvalidSocket) return 0;
    // A blocking receive or send never outlasts the time-outs either.
    SetReceiveTimeout(m_limits.receiveTimeoutMs);
    SetSendTimeout(m_limits.sendTimeoutMs);

    // One deadline covers the whole head. It is not renewed per piece, so a sender that trickles
    // single bytes cannot stretch it.
    const int64_t headDeadline = DeadlineAfter(m_limits.headTimeoutMs);
    char piece[kPieceSize];
    int pieces = 0;
    size_t searchFrom = 0;
    const char* blank = nullptr;
    m_received.Clear();
    for (;;) {
        if (!WaitForData(headDeadline)) return 0;
        int n = Receive(piece, kPieceSize);
        if (n <= 0) return 0;
        m_received.Add(piece, n);
        ++pieces;
        // Fetched again after each Add, since growing the string may move its buffer.
        const char* text = m_received.GetText();
        blank = FindBytes(text + searchFrom, m_received.GetLength() - searchFrom, "\r\n\r\n", 4);
        // Tested before the blank line is accepted, so a head that is completed by one piece too
        // many is refused as well.
        if (pieces > m_limits.maxPieces) return 0;
        if (blank) break;
        if (m_received.GetLength() > static_cast<unsigned>(m_limits.maxHeadBytes)) return 0;
        // Steps back three bytes so that a blank line split between two pieces is still found. If
        // 100 bytes end in CR LF CR, the next search starts at 97 and matches once the LF arrives.
        // The bytes before that are not scanned again.
        searchFrom = m_received.GetLength() >= 3 ? m_received.GetLength() - 3 : 0;
    }
    // Leaves out the four bytes of the blank line. It must be taken before the Replace below,
    // because blank points into m_received.
    size_t headLength = static_cast<size_t>(blank - m_received.GetText());
    // The raw log: everything so far is head and the start of the body; the body is cut below.
    if (m_rawLogging && m_requestLog && m_rawIn.size() == m_received.GetLength()) {
        m_rawBodyStart = headLength + 4;
        m_rawBodySeen = static_cast<long long>(m_rawIn.size() - m_rawBodyStart);
        if (m_rawIn.size() > m_rawBodyStart + kMaxLoggedBody) m_rawIn.resize(m_rawBodyStart + kMaxLoggedBody);
    }
    // The check in the loop is skipped when the blank line has been found. With a limit of 8192,
    // 8000 bytes pass, and a last piece may then complete a head of 9000, which is refused here.
    if (headLength > static_cast<size_t>(m_limits.maxHeadBytes)) return 0;
    if (!ParseRequestHead(m_received.GetText(), static_cast<int>(headLength))) return 0;
    // Keep only what followed the blank line.
    m_received.Replace(0, static_cast<int>(headLength + 4), "", 0);

    long long wanted = GetContentLength();
    // Negative means the announced length does not fit in a long long. A missing header gives 0,
    // meaning no body.
    if (wanted < 0) return 0;
    // The hook runs once the headers and query parameters are available but before the body is
    // waited for, so a form parameter in the body is not yet visible to it.
    if (m_limits.admitHead && !m_limits.admitHead(*this)) {
        RefuseUnavailable(wanted);
        return 0;
    }
    if (wanted > 0) {
        // The body's size is checked before any more of it is read: a sender without a session
        // or token gets the small allowance.
        const long long allowed = IsTrusted() ? m_limits.maxBodyBytes : m_limits.maxUntrustedBodyBytes;
        if (wanted > allowed) {
            RefuseTooLarge(wanted);
            return 0;
        }
        // A body that cannot arrive within the piece limit is refused before it is read.
        if (wanted > static_cast<long long>(m_limits.maxPieces) * kPieceSize + m_received.GetLength() ||
            wanted > INT32_MAX)
            return 0;
        // wanted is now known to lie within the limit for this sender and within INT32_MAX, which
        // makes the later casts to int valid. Reserving once avoids regrowing the buffer for each
        // piece.
        m_received.Reserve(static_cast<size_t>(wanted));
        const int64_t bodyStart = NowMs();
        const int64_t bodyDeadline = DeadlineAfter(m_limits.bodyTimeoutMs);
        const long long rate = m_limits.minBodyBytesPerSecond;
        int bodyPieces = 0;
        while (static_cast<long long>(m_received.GetLength()) < wanted) {
            long long need = wanted - m_received.GetLength();
            // Past the grace time, the body must have averaged the floor rate: what has arrived
            // buys time until the average would drop below it.
            int64_t until = bodyDeadline;
            if (rate > 0) {
                // Milliseconds the received bytes are worth at the floor rate. At 1000 bytes per
                // second, 30000 bytes earn 30000 ms; with a grace of 10000 ms the sender may go on
                // until 30 s after bodyStart. Bytes that came along with the head count too.
                const int64_t earned = static_cast<int64_t>(m_received.GetLength()) * 1000 / rate;
                until = std::min(until, bodyStart + std::max<int64_t>(m_limits.bodyGraceMs, earned));
            }
            if (!WaitForData(until)) return 0;
            // Asks for no more than the body still lacks, so bytes sent after it stay in the
            // socket.
            int n = Receive(piece, need < kPieceSize ? static_cast<int>(need) : kPieceSize);
            if (n <= 0) return 0;
            m_received.Add(piece, n);
            if (++bodyPieces > m_limits.maxPieces) return 0;
        }
        // Surplus can only have come in with the last piece of the head, since the loop above does
        // not read beyond the body.
        if (static_cast<long long>(m_received.GetLength()) > wanted)
            m_received.RemoveFromEnd(static_cast<unsigned>(m_received.GetLength() - wanted));
    } else {
        // No body was announced, so whatever followed the head is dropped instead of being taken
        // for one.
        m_received.Clear();
    }
    return ParseFormBody();
}

// A negative m_trusted means "not asked yet"; the first answer is kept for later calls. Without an
// isTrusted hook every request counts as trusted. When ReadRequest is the first to ask, the hook
// sees headers and query parameters but no form parameters.
int qxHttpRequest::IsTrusted() {
    if (m_trusted < 0) m_trusted = !m_limits.isTrusted || m_limits.isTrusted(*this) ? 1 : 0;
    return m_trusted;
}

// Answers 413 and then drains the body. m_tooLarge lets the caller tell this refusal from a plain
// read failure.
void qxHttpRequest::RefuseTooLarge(long long announced) {
    qxString reply("HTTP/1.1 413 Content Too Large\r\n");
    reply.Add(kSecurityHeaders);
    reply.Add("Content-Length: 0\r\nConnection: close\r\n\r\n");
    m_tooLarge = 1;
    // Set before Send, so SendBytes takes the reply as started and does not call the replying hook
    // for a refusal.
    m_replyStarted = 1;
    m_received.Clear();
    if (!Send(reply)) return;
    DrainAfterRefusal(announced);
}

void qxHttpRequest::RefuseUnavailable(long long announced) {
    m_refused = 1;
    m_replyStarted = 1;
    m_received.Clear();
    // The minus 1 leaves out the terminating NUL that sizeof counts in the array.
    if (!SendBytes(kServiceUnavailable, static_cast<int>(sizeof kServiceUnavailable - 1))) return;
    DrainAfterRefusal(announced);
}

// Reads and discards what the client still sends after a refusal. It ends when the announced
// number of bytes has been read, when the peer closes or a receive fails, or at the deadline.
void qxHttpRequest::DrainAfterRefusal(long long announced) {
    // The reply is complete: a plain connection says so at once.
    if (!m_ssl) (void)shutdown(m_socket, SHUT_WR);
    // A client that sends its body right after the head would otherwise meet a reset before it
    // reads the reply. Nothing of it is kept or logged; at most kDrainMs, at most the body.
    constexpr int kDrainMs = 2000;
    // Makes OnReceived ignore the discarded bytes, which keeps them out of both the raw log and
    // its byte count.
    m_rawPaused = 1;
    const int64_t deadline = DeadlineAfter(kDrainMs);
    char piece[kPieceSize];
    long long left = announced;
    while (left > 0 && WaitForData(deadline)) {
        int n = Receive(piece, kPieceSize);
        if (n <= 0) break;
        left -= n;
    }
    m_rawPaused = 0;
}

// Gives 0 for a missing header and for one without leading digits, and -1 when the number
// overflows, which both callers treat as a bad request. Digits are read up to the first other
// character.
long long qxHttpRequest::GetContentLength() const {
    const qxString* cl = GetHeader("Content-Length");
    if (!cl) return 0;
    const char* v = cl->GetText();
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(v, &end, 10);
    if (errno == ERANGE) return -1;
    if (end == v || n < 0) return 0;
    return n;
}

// Parses a complete request held in memory. Neither the admitHead hook nor the body-size limits
// are consulted here; the limits on head size, headers and parameters still apply. Fewer body
// bytes than Content-Length announces is a failure, and extra ones are left out.
int qxHttpRequest::ParseRequest(const char* bytes, int length) {
    if (!bytes || length <= 0) return 0;
    const char* blank = FindBytes(bytes, static_cast<size_t>(length), "\r\n\r\n", 4);
    if (!blank) return 0;
    int headLength = static_cast<int>(blank - bytes);
    if (headLength > m_limits.maxHeadBytes || !ParseRequestHead(bytes, headLength)) return 0;
    long long wanted = GetContentLength();
    long long held = length - headLength - 4;
    if (wanted < 0 || held < wanted) return 0;
    m_received.SetAs(blank + 4, static_cast<int>(wanted));
    return ParseFormBody();
}

// Takes the head without its closing blank line. It returns 0 when there are too many header lines
// or query parameters, in which case the entries added so far remain. Unknown methods still parse,
// as kOther.
int qxHttpRequest::ParseRequestHead(const char* head, int length) {
    const char* p = head;
    const char* end = head + (length > 0 ? length : 0);
    const char* lineEnd = FindBytes(p, static_cast<size_t>(end - p), "\r\n", 2);
    if (!lineEnd) lineEnd = end;

    // Request line: method, blank, target, blank, version (ignored).
    const char* sp1 = static_cast<const char*>(memchr(p, ' ', static_cast<size_t>(lineEnd - p)));
    const char* methodEnd = sp1 ? sp1 : lineEnd;
    m_methodText.SetAs(p, static_cast<int>(methodEnd - p));
    m_target.Clear();
    if (sp1) {
        const char* t = sp1 + 1;
        const char* sp2 = static_cast<const char*>(memchr(t, ' ', static_cast<size_t>(lineEnd - t)));
        m_target.SetAs(t, static_cast<int>((sp2 ? sp2 : lineEnd) - t));
    }
    const char* target = m_target.GetText();
    size_t targetLength = m_target.GetLength();
    const char* q = static_cast<const char*>(memchr(target, '?', targetLength));
    // The path stays as sent, without URL decoding; only the parameters after the "?" are decoded.
    // "/a%20b?x=1" gives the path "/a%20b" and x = "1".
    m_path.SetAs(target, static_cast<int>(q ? q - target : static_cast<ptrdiff_t>(targetLength)));
    if (q && !AddParameters(q + 1, static_cast<size_t>(target + targetLength - q - 1), 0)) return 0;

    size_t ml = m_methodText.GetLength();
    const char* mt = m_methodText.GetText();
    if (ml >= 3 && strncasecmp(mt, "GET", 3) == 0)
        m_method = kGet;
    else if (ml >= 4 && strncasecmp(mt, "POST", 4) == 0)
        m_method = kPost;
    else
        m_method = kOther;

    // Header lines: the name before the first ": ", the value after it.
    int headerLines = 0;
    p = lineEnd < end ? lineEnd + 2 : end;
    while (p < end) {
        const char* e = FindBytes(p, static_cast<size_t>(end - p), "\r\n", 2);
        if (!e) e = end;
        if (++headerLines > m_limits.maxHeaders) return 0;
        const char* sep = FindBytes(p, static_cast<size_t>(e - p), ": ", 2);
        // Both strings pass to the dictionary, which was set up with DeleteEntry to free them.
        qxString* name = new qxString();
        qxString* value = new qxString();
        if (sep) {
            name->SetAs(p, static_cast<int>(sep - p));
            value->SetAs(sep + 2, static_cast<int>(e - sep - 2));
        } else {
            // A line without ": " is kept as a name with an empty value, and so still counts
            // towards maxHeaders.
            name->SetAs(p, static_cast<int>(e - p));
        }
        m_headers.Insert<qxString>(name, value);
        p = e < end ? e + 2 : end;
    }
    return 1;
}

// Adds form fields to the same dictionary as the query parameters. Only the start of Content-Type
// is compared, so a "; charset=..." after it is accepted. A body of another type is no error and
// stays unparsed in m_received.
int qxHttpRequest::ParseFormBody() {
    const qxString* type = GetHeader("Content-Type");
    static const char kForm[] = "application/x-www-form-urlencoded";
    if (!type || type->GetLength() < sizeof kForm - 1 || strncasecmp(type->GetText(), kForm, sizeof kForm - 1) != 0)
        return 1;
    return AddParameters(m_received.GetText(), m_received.GetLength(), 1);
}

// Splits text at every "&", each piece at its first "=", decodes both parts and adds them.
int qxHttpRequest::AddParameters(const char* text, size_t length, int trimValues) {
    const char* p = text;
    const char* end = text + length;
    // With p equal to end the piece is empty and the loop stops. "a=1&&b=x=y&c" gives a = "1", b =
    // "x=y" and c = "", with the empty piece skipped and not counted.
    while (p <= end) {
        const char* amp = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char* pieceEnd = amp ? amp : end;
        if (pieceEnd > p) {
            const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(pieceEnd - p)));
            if (eq) {
                if (!InsertParam(p, static_cast<size_t>(eq - p), eq + 1, static_cast<size_t>(pieceEnd - eq - 1), trimValues))
                    return 0;
            } else if (!InsertParam(p, static_cast<size_t>(pieceEnd - p), "", 0, trimValues)) {
                return 0;
            }
        }
        if (!amp) break;
        p = amp + 1;
    }
    return 1;
}

int qxHttpRequest::InsertParam(const char* name, size_t nameLength, const char* value, size_t valueLength,
                               int trimValue) {
    // The cap comes before the dictionary's own limit of equal keys, which refuses silently.
    if (++m_paramCount > m_limits.maxParams) return 0;
    qxString* key = new qxString();
    key->SetAs(name, static_cast<int>(nameLength));
    // Decoding comes after the split at "&" and "=", so an encoded %26 or %3D stays part of the
    // name or value instead of cutting it.
    key->UnescapeURL();
    qxString* val = new qxString();
    val->SetAs(value, static_cast<int>(valueLength));
    val->UnescapeURL();
    // Blanks can be a real part of a password, so that field alone is kept as typed. The name is
    // compared after decoding.
    if (trimValue && key->Compare("password") != 0) val->Trim();
    m_params.Insert<qxString>(key, val);
    return 1;
}

const qxString* qxHttpRequest::GetHeader(const char* name) const {
    return static_cast<const qxString*>(m_headers.Find(name, 0));
}

// Does not return null: a missing parameter is added with an empty value, and the caller gets that
// entry. The addition takes the next free ordinal, not the one asked for; with a single "id"
// present, asking for ordinal 5 adds ordinal 1.
qxString* qxHttpRequest::GetParam(const char* name, int ordinal) {
    if (!name) name = "";
    if (qxString* v = static_cast<qxString*>(m_params.Find(name, ordinal))) return v;
    int next = m_params.CountKey(name);
    qxString* v = new qxString();
    m_params.Insert<qxString>(name, v);
    // next was the count before the insert, so a new entry that was accepted must be found at that
    // ordinal. The pointer is only compared here, because a refused v has already been freed.
    if (m_params.Find(name, next) == v) return v;
    // The dictionary refused the entry (and freed it).
    m_emptyParam.Clear();
    return &m_emptyParam;
}

int qxHttpRequest::Send(const char* text) {
    if (!text) return 1;
    return SendBytes(text, static_cast<int>(strlen(text)));
}

int qxHttpRequest::SendBytes(const void* bytes, int count) {
    if (!m_replyStarted && count > 0) {
        // Set before the hook is called, so a hook that sends something itself does not trigger
        // the hook again.
        m_replyStarted = 1;
        if (m_limits.replying) m_limits.replying(*this);
    }
    const char* p = static_cast<const char*>(bytes);
    int left = count;
    while (left > 0) {
        int chunk = left < kSendPieceSize ? left : kSendPieceSize;
        int done = 0;
        while (done < chunk) {
            // The qualified name reaches the socket's own send, which Send in this class hides. It
            // may take fewer bytes than offered, so the inner loop continues from where it
            // stopped.
            int n = qxSocket::Send(p + done, chunk - done);
            if (n <= 0) return 0;
            done += n;
        }
        p += chunk;
        left -= chunk;
    }
    return 1;
}

// Gzip wins over deflate whatever their order in the header. Items must match exactly apart from
// case and surrounding blanks, so "gzip;q=0.5" is not recognised and the reply goes out
// uncompressed.
int qxHttpRequest::GetAcceptedEncoding() const {
    const qxString* accept = GetHeader("Accept-Encoding");
    if (!accept) return kEncodingNone;
    bool gzip = false, deflate = false;
    const char* p = accept->GetText();
    const char* end = p + accept->GetLength();
    while (p <= end) {
        const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char* b = p;
        const char* e = comma ? comma : end;
        TrimItem(b, e);
        if (ItemEquals(b, e, "gzip")) gzip = true;
        if (ItemEquals(b, e, "deflate")) deflate = true;
        if (!comma) break;
        p = comma + 1;
    }
    return gzip ? kEncodingGzip : deflate ? kEncodingDeflate : kEncodingNone;
}

// Sends a head without a body. status is the code and its text, such as "404 Not Found", and goes
// in as given.
void qxHttpRequest::SendStatusResponse(const char* status) {
    qxString head;
    head.Add("HTTP/1.1 ");
    head.Add(status ? status : "");
    head.Add("\r\n");
    if (const qxString* accept = GetHeader("Accept-Encoding")) {
        const char* b = accept->GetText();
        const char* comma = static_cast<const char*>(memchr(b, ',', accept->GetLength()));
        const char* e = comma ? comma : b + accept->GetLength();
        TrimItem(b, e);
        if (IsTokenText(b, e)) {
            head.Add("Content-Encoding: ");
            head.Add(b, static_cast<int>(e - b));
            head.Add("\r\n");
        }
    }
    head.Add(kSecurityHeaders);
    head.Add("Cache-Control: max-age=3600, must-revalidate\r\n");
    qxString date;
    FormatHttpDate(OneYearFromNow(), date);
    head.Add("Expires: ");
    head.Add(date);
    head.Add("\r\n\r\n");
    Send(head);
}

// length is the number of body bytes really sent, after any compression, while uncompressedLength
// feeds the ETag. mtime is used only when cacheable is set.
void qxHttpRequest::BuildReplyHead(qxString& head, int length, int64_t uncompressedLength, const char* type,
                                   const char* extraHeaders, int cacheable, int64_t mtime, const char* encoding) {
    head.Add("HTTP/1.1 200 OK\r\n");
    head.Add(kSecurityHeaders);
    if (cacheable) {
        qxString date;
        head.Add("Cache-Control: max-age=3600, must-revalidate\r\n");
        FormatHttpDate(mtime, date);
        head.AddSprintf("Last-Modified: %s\r\n", date.GetText());
        head.AddSprintf("ETag: %" PRId64 "_%" PRId64 "\r\n", mtime, uncompressedLength);
        FormatHttpDate(OneYearFromNow(), date);
        head.AddSprintf("Expires: %s\r\n", date.GetText());
    } else {
        head.Add("Cache-Control: no-cache\r\nPragma: no-cache\r\nExpires: 0\r\n");
    }
    if (encoding) head.AddSprintf("Content-Encoding: %s\r\n", encoding);
    head.AddSprintf("%s: %d\r\n", "Content-Length", length);
    // Inserted as given, with "Content-type: " following directly, so every line in extraHeaders
    // must end in CR LF.
    if (extraHeaders && *extraHeaders) head.Add(extraHeaders);
    head.Add("Content-type: ");
    head.Add(type ? type : "");
    if (type) {
        const char* slash = strchr(type, '/');
        // Length of the part before the slash. "text/css" gives 4 and gets the charset, while
        // "application/x-javascript" gives 11 and does not.
        size_t major = slash ? static_cast<size_t>(slash - type) : strlen(type);
        if (major == 4 && strncasecmp(type, "text", 4) == 0) head.Add("; charset=utf-8");
    }
    head.Add("\r\n\r\n");
}

void qxHttpRequest::SendReply(const void* body, int length, int64_t uncompressedLength, const char* type,
                              const char* extraHeaders, int cacheable, int64_t mtime, const char* encoding) {
    qxString head;
    BuildReplyHead(head, length, uncompressedLength, type, extraHeaders, cacheable, mtime, encoding);
    // Small replies leave in one piece with their head.
    if (length > 0 && head.GetLength() + static_cast<unsigned>(length) <= static_cast<unsigned>(kSendPieceSize)) {
        head.Add(static_cast<const char*>(body), length);
        Send(head);
        return;
    }
    if (!Send(head)) return;
    if (length > 0) SendBytes(body, length);
}

void qxHttpRequest::SendResponse(const void* body, int length, const char* type, const char* extraHeaders,
                                 int cacheable, int64_t mtime) {
    if (!body || length < 0) length = 0;
    int encoding = GetAcceptedEncoding();
    if (encoding != kEncodingNone && length > 0) {
        // The output buffer is only as large as the input, so Compress fails when packing would
        // make the body bigger, and the plain body is sent instead. A 10-byte body always goes
        // plain as gzip, because the wrapper alone takes 18 bytes.
        char* packed = static_cast<char*>(malloc(static_cast<size_t>(length)));
        int n = packed ? Compress(body, length, packed, length, encoding == kEncodingGzip ? 1 : 2) : -1;
        if (n >= 0) {
            SendReply(packed, n, length, type, extraHeaders, cacheable, mtime,
                      encoding == kEncodingGzip ? "gzip" : "deflate");
            free(packed);
            return;
        }
        free(packed);
    }
    SendReply(body, length, length, type, extraHeaders, cacheable, mtime, nullptr);
}

// Sends the pieces as one body without first joining them. Above INT32_MAX bytes nothing is sent
// at all, not even a head. If compression fails, the plain pieces follow their head one by one.
void qxHttpRequest::SendResponsePieces(const std::vector<std::string>& pieces, const char* type,
                                       const char* extraHeaders) {
    size_t total = 0;
    for (const std::string& piece : pieces) total += piece.size();
    if (total > static_cast<size_t>(INT32_MAX)) return;  // no Content-Length can say it
    const int encoding = GetAcceptedEncoding();
    if (encoding != kEncodingNone && total > 0) {
        z_stream zs;
        memset(&zs, 0, sizeof zs);
        std::string packed;
        // Level 1 favours speed, where Compress uses level 9. Window bits of 15 give the zlib
        // wrapper that "deflate" stands for in HTTP; adding 16, hence 31, gives the gzip wrapper.
        int rc = deflateInit2(&zs, 1, Z_DEFLATED, encoding == kEncodingGzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
        if (rc == Z_OK) {
            // The packed text grows as it is made; it is the only second copy.
            std::vector<Bytef> out(1 << 18);
            for (size_t i = 0; i < pieces.size() && rc == Z_OK; ++i) {
                // Only the last piece finishes the stream; the earlier ones may leave data
                // buffered inside zlib.
                const int flush = i + 1 == pieces.size() ? Z_FINISH : Z_NO_FLUSH;
                zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pieces[i].data()));
                zs.avail_in = static_cast<uInt>(pieces[i].size());
                do {
                    zs.next_out = out.data();
                    zs.avail_out = static_cast<uInt>(out.size());
                    rc = deflate(&zs, flush);
                    packed.append(reinterpret_cast<const char*>(out.data()), out.size() - zs.avail_out);
                } while (rc == Z_OK && (zs.avail_out == 0 || zs.avail_in > 0 || flush == Z_FINISH));
                // zlib reports Z_BUF_ERROR when it has nothing to do, as with an empty piece or
                // when the previous call filled the output exactly as the input ran out. Between
                // pieces that is harmless, and without this reset the loop would stop early.
                if (rc == Z_BUF_ERROR && flush == Z_NO_FLUSH) rc = Z_OK;  // the piece is taken in whole
            }
            deflateEnd(&zs);
        }
        // Any other result means the stream is incomplete. Nothing has been sent by then, so the
        // plain path below can still start a proper reply.
        if (rc == Z_STREAM_END) {
            SendReply(packed.data(), static_cast<int>(packed.size()), static_cast<int64_t>(total), type,
                      extraHeaders, 0, 0, encoding == kEncodingGzip ? "gzip" : "deflate");
            return;
        }
    }
    qxString head;
    BuildReplyHead(head, static_cast<int>(total), static_cast<int64_t>(total), type, extraHeaders, 0, 0, nullptr);
    if (!Send(head)) return;
    for (const std::string& piece : pieces)
        if (!SendBytes(piece.data(), static_cast<int>(piece.size()))) return;
}

void qxHttpRequest::SendFileResponse(const qxResourceEntry& file, const char* type, const char* extraHeaders,
                                     int cacheable) {
    const int64_t length = static_cast<int64_t>(file.bytes.size());
    int encoding = GetAcceptedEncoding();
    // copies is null unless the client accepts gzip or deflate. The branches below test the
    // encoding before they use the pointer, and that order must stay.
    const qxResourceEntry::Copies* copies =
        encoding == kEncodingGzip || encoding == kEncodingDeflate ? &file.Compressed() : nullptr;
    if (encoding == kEncodingGzip && copies->hasGzip) {
        SendReply(copies->gzip.data(), static_cast<int>(copies->gzip.size()), length, type, extraHeaders, cacheable,
                  file.mtime, "gzip");
    } else if (encoding == kEncodingDeflate && copies->hasDeflate) {
        SendReply(copies->deflate.data(), static_cast<int>(copies->deflate.size()), length, type, extraHeaders,
                  cacheable, file.mtime, "deflate");
    } else {
        SendReply(file.bytes.data(), static_cast<int>(length), length, type, extraHeaders, cacheable, file.mtime,
                  nullptr);
    }
}

// Packs the whole input in one call, with mode 1 for gzip and others for zlib format. Returns the
// packed size, or -1 on bad arguments, a zlib error or an output buffer that is too small.
int qxHttpRequest::Compress(const void* input, int inputLength, void* output, int outputSize, int mode) {
    if (inputLength < 0 || outputSize < 0 || (!input && inputLength) || (!output && outputSize)) return -1;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, 9, Z_DEFLATED, mode == 1 ? 31 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(input));
    zs.avail_in = static_cast<uInt>(inputLength);
    zs.next_out = static_cast<Bytef*>(output);
    zs.avail_out = static_cast<uInt>(outputSize);
    // Z_STREAM_END is the only result that means everything fitted; Z_OK here means the output ran
    // full.
    int rc = deflate(&zs, Z_FINISH);
    int produced = static_cast<int>(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? produced : -1;
}

// ---------------------------------------------------------------------------------------------

const char* GetMimeType(const char* extension) {
    if (!extension) return nullptr;
    for (const MimeRow& row : kMimeTypes)
        if (strcasecmp(extension, row.extension) == 0) return row.type;
    return nullptr;
}

// The text carries no line end, so a caller that passes it on as extraHeaders must add CR LF.
const char* GetContentDisposition(const char* extension) {
    if (!extension) return nullptr;
    for (const char* e : kDownloads)
        if (strcasecmp(extension, e) == 0) return "Content-Disposition: attachment;";
    return nullptr;
}

// Formats in GMT with the English names from the tables, so the process's locale has no influence.
// 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". A time whose year does not fit struct tm leaves out
// empty.
void FormatHttpDate(int64_t unixSeconds, qxString& out) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm g;
    if (!gmtime_r(&t, &g)) {
        out.Clear();
        return;
    }
    out.Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7], g.tm_mday, kMonths[g.tm_mon % 12],
                g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}
