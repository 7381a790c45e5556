// qxString: growable, zero-terminated byte string.
//
// Sizes are computed in size_t and checked against the 32-bit length and
// capacity fields; a size that cannot be had is treated like a failed
// allocation: the out-of-memory line goes to the string module's logger and
// the process ends at once.
#include "src/qxstring.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/qxlogger.h"

namespace {

const char kSource[] = "src\\qxstring";
const char kEmpty[] = "";
constexpr size_t kMaxCapacity = UINT32_MAX;

// Published with release and read with acquire, so a thread that sees the pointer in OutOfMemory
// also sees the logger's finished set-up.
std::atomic<qxLogger*> s_logger{nullptr};
// Test switch: 0 is off; otherwise the first allocation of at least this many bytes fails and sets
// it back to 0, so one setting causes one failure.
std::atomic<size_t> s_failAt{0};

// Does not return: callers use the pointer they tested straight after the call and need no error
// path. abort() runs no destructors, so the log line is the only trace left.
[[noreturn]] void OutOfMemory(int line, const char* message) {
    qxLogger* logger = s_logger.load(std::memory_order_acquire);
    if (logger) logger->Log(kSource, line, -2, message, nullptr);
    abort();
}

// Zero-filled allocation; null when the size cannot be had.
char* AllocZero(size_t bytes) {
    // The upper limit is what makes the later casts of a size to the 32-bit capacity field
    // lossless. Zero bytes is refused because even an empty string needs room for its terminator.
    if (bytes == 0 || bytes > kMaxCapacity) return nullptr;
    size_t failAt = s_failAt.load(std::memory_order_relaxed);
    if (failAt != 0 && bytes >= failAt) {
        s_failAt.store(0, std::memory_order_relaxed);
        return nullptr;
    }
    return static_cast<char*>(calloc(bytes, 1));
}

// Grows a buffer to `bytes` keeping its content; the new part is zero-filled.
// Null (and the old buffer untouched) when the size cannot be had.
char* GrowZero(char* old, size_t oldBytes, size_t bytes) {
    // A string without a buffer starts here, so Add, Reserve and Replace need no separate
    // first-allocation path.
    if (!old) return AllocZero(bytes);
    if (bytes == 0 || bytes > kMaxCapacity) return nullptr;
    size_t failAt = s_failAt.load(std::memory_order_relaxed);
    if (failAt != 0 && bytes >= failAt) {
        s_failAt.store(0, std::memory_order_relaxed);
        return nullptr;
    }
    // On failure realloc leaves the old block valid and still owned by the caller, which is why
    // the result goes into its own variable. The added part comes back uninitialised and is zeroed
    // next.
    char* grown = static_cast<char*>(realloc(old, bytes));
    if (grown && bytes > oldBytes) memset(grown + oldBytes, 0, bytes - oldBytes);
    return grown;
}

// a + b (+ c) in size_t; SIZE_MAX on overflow, which no allocation can satisfy.
size_t AddSizes(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
// Dividing SIZE_MAX by b tests for overflow without performing the product; b of 0 is excluded
// first because it would divide by zero.
size_t MulSize(size_t a, size_t b) { return (b != 0 && a > SIZE_MAX / b) ? SIZE_MAX : a * b; }
// A doubled capacity that stays inside the 32-bit range once the needed size fits.
size_t Doubled(size_t needed) {
    // For example a needed size of 4 gives 8. Once doubling would pass the 32-bit limit, the limit
    // itself is used as long as the needed size still fits; a larger need is passed on and refused
    // by the allocator.
    size_t twice = MulSize(needed, 2);
    if (twice > kMaxCapacity && needed <= kMaxCapacity) return kMaxCapacity;
    return twice;
}

// ASCII letters only, independent of the locale: bytes of 0x80 and above pass unchanged, so
// multi-byte UTF-8 characters are not damaged by folding.
inline unsigned char FoldLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline unsigned char FoldUpper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
// Space plus the range from tab to carriage return, which covers line feed, vertical tab and form
// feed as well.
inline bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Returns 0 to 15, or -1 for any other byte; callers test for a negative result to recognise a
// non-digit.
inline int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Mode 1 also keeps the characters that separate the parts of a URL, for escaping a whole address:
// "/" stays in mode 1 and becomes "%2F" in any other mode.
inline bool UrlKeeps(unsigned char c, int mode) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The test for zero is needed because strchr finds the terminator of its list, so a zero byte
    // would count as a kept character.
    if (c != 0 && strchr("-_.!~*'()", c)) return true;
    return mode == 1 && c != 0 && strchr(";/?:@&=+$,", c) != nullptr;
}
const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// dst must have room for 3 * n + 1 bytes, the case where every byte is escaped. A space becomes
// "%20", never "+". The returned length leaves out the terminator.
size_t UrlEscapeBytes(const unsigned char* src, size_t n, char* dst, int mode) {
    char* out = dst;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = src[i];
        if (UrlKeeps(c, mode)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = kHexUpper[c >> 4];
            *out++ = kHexUpper[c & 15];
        }
    }
    *out = 0;
    return static_cast<size_t>(out - dst);
}

// The JSON form of one byte, or null when it stays as it is.
const char* JsonEscapeOf(unsigned char c, char (&scratch)[8]) {
    switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    // Never markup in a reply, whatever type a browser takes it for.
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default: break;
    }
    if (c <= 31) {  // a zero byte too: JSON allows no raw control byte
        scratch[0] = '\\';
        scratch[1] = 'u';
        scratch[2] = '0';
        scratch[3] = '0';
        scratch[4] = kHexLower[c >> 4];
        scratch[5] = kHexLower[c & 15];
        scratch[6] = 0;
        return scratch;
    }
    return nullptr;
}

}  // namespace

void qxString_SetLogger(qxLogger* logger) { s_logger.store(logger, std::memory_order_release); }

void qxString::SetAllocFailAtForTest(size_t bytes) { s_failAt.store(bytes, std::memory_order_relaxed); }

// strcmp promises only the sign of its result; this narrows it to exactly -1, 0 or 1.
int CompareText(const char* a, const char* b) {
    int r = strcmp(a, b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Returns the difference of the first folded bytes that differ, so callers may rely on the sign
// only. The bytes are read as unsigned, which sorts 0x80 and above after ASCII. Neither text may
// be null.
int CompareTextNoCase(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        int cx = FoldLower(*x), cy = FoldLower(*y);
        // The zero test comes after the comparison: if one text ends earlier the bytes differ, so
        // a shorter text sorts first; if both end together the result is 0.
        if (cx != cy || cx == 0) return cx - cy;
    }
}

// Each byte is folded before it is mixed in, so texts that CompareTextNoCase calls equal have the
// same hash. The folding here and there must stay the same for that to hold.
uint64_t NoCaseHash(const char* text) {
    uint64_t hash = 1469598103934665603ULL;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        hash = (hash ^ FoldLower(*p)) * 1099511628211ULL;
    return hash;
}

// Unlike strstr, an empty needle finds nothing. The result points into haystack.
const char* StrStrNoCase(const char* haystack, const char* needle) {
    if (!needle || !*needle || !haystack) return nullptr;
    // The first needle byte is folded once, so most positions of the haystack are rejected with a
    // single comparison.
    const unsigned char first = FoldUpper(static_cast<unsigned char>(*needle));
    for (const char* h = haystack; *h; ++h) {
        if (FoldUpper(static_cast<unsigned char>(*h)) != first) continue;
        const char* a = h + 1;
        const char* b = needle + 1;
        while (*b && *a && FoldUpper(static_cast<unsigned char>(*a)) == FoldUpper(static_cast<unsigned char>(*b))) {
            ++a;
            ++b;
        }
        // The end of the needle is tested before the end of the haystack, so a match that finishes
        // exactly at the haystack's end is still reported.
        if (!*b) return h;
        if (!*a) return nullptr;  // the rest of the haystack is shorter than the needle
    }
    return nullptr;
}

// The caller provides dst with at least three times the length of src plus one byte; nothing here
// checks its size.
size_t URLEscapeText(const char* src, char* dst, int mode) {
    return UrlEscapeBytes(reinterpret_cast<const unsigned char*>(src), strlen(src), dst, mode);
}

// ---------------------------------------------------------------------------
// Construction and access

qxString::qxString() = default;

qxString::qxString(const char* text) { SetAs(text, -1); }

// Starts empty with 64 KB of room, so text built up in many small pieces needs no regrowth until
// it passes that size.
qxString::qxString(Preallocate) {
    m_buffer = AllocZero(65536);
    if (!m_buffer) OutOfMemory(__LINE__, "Add: Unable to allocate string; out of memory");
    m_capacity = 65536;
}

// The buffers behind GetAsUTF8 and SubStr belong to the string too, so pointers returned by those
// methods end with it.
qxString::~qxString() {
    free(m_buffer);
    free(m_utf8);
    free(m_substr);
}

// The caller owns the copy and deletes it. The length is passed on, so zero bytes inside the text
// are copied as well.
qxString* qxString::Clone() const {
    qxString* copy = new qxString();
    if (m_buffer) copy->Add(m_buffer, static_cast<int>(m_length));
    return copy;
}

// Never null: a string without a buffer hands out a shared empty text. The pointer may become
// invalid with any call that grows or replaces the buffer.
const char* qxString::GetText() const { return m_buffer ? m_buffer : kEmpty; }

// Reads leading digits and ignores what follows: "12abc" gives 12, while text without a leading
// number gives 0.
int qxString::ToInt() const { return static_cast<int>(strtol(GetText(), nullptr, 10)); }

int64_t qxString::ToInt64() const { return static_cast<int64_t>(strtoll(GetText(), nullptr, 10)); }

int qxString::Compare(const char* text) const { return CompareText(GetText(), text); }

int qxString::CompareNoCase(const char* text) const { return CompareTextNoCase(GetText(), text); }

int qxString::EqualsNoCase(const char* text) const { return CompareNoCase(text) == 0 ? 1 : 0; }

int qxString::IsHex() const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(GetText());
    // Empty text is not hexadecimal; without this test the loop would run zero times and report 1.
    if (!*p) return 0;
    for (; *p; ++p)
        if (HexValue(*p) < 0) return 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Setting and appending

void qxString::SetAs(const char* text, int len) {
    size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    // The caller's pointer may come from GetText of this very string. Clearing first would zero
    // the first byte of the source, so the piece is moved instead: with "hello", setting to the
    // three bytes from offset 2 gives "llo".
    if (m_buffer && text >= m_buffer && text < m_buffer + m_capacity) {
        // A piece of this string's own text: move it to the front.
        memmove(m_buffer, text, n);
        m_length = static_cast<uint32_t>(n);
        m_buffer[n] = 0;
        return;
    }
    Clear();
    Add(text, static_cast<int>(n));
}

void qxString::SetAs(const qxString& other) {
    // Clearing first would wipe the source when a string is set to itself.
    if (&other == this) return;
    Clear();
    if (other.m_buffer) Add(other.m_buffer, static_cast<int>(other.m_length));
}

void qxString::SetAs(const qxString& other, int len) {
    if (&other == this) {
        // Set to its own prefix, the string is only cut; a negative or larger length leaves it
        // unchanged.
        if (len >= 0 && static_cast<unsigned>(len) < m_length) {
            m_length = static_cast<uint32_t>(len);
            m_buffer[m_length] = 0;
        }
        return;
    }
    Clear();
    if (!other.m_buffer) return;
    // A negative length means up to the first zero byte here, which can be less than the kept
    // length. A length beyond the other string's end is clipped on the next line.
    size_t n = len < 0 ? strlen(other.m_buffer) : static_cast<size_t>(len);
    if (n > other.m_length) n = other.m_length;
    Add(other.m_buffer, static_cast<int>(n));
}

void qxString::Add(const char* text, int len) {
    size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    // Without a buffer an empty text goes on, so that after any Add the string has a buffer. The
    // JSON methods below rely on this when they add empty input.
    if (n == 0 && m_buffer) return;
    // The one extra byte is for the terminator. Every method keeps m_length below m_capacity, so
    // writing a zero at m_buffer[m_length] stays inside the buffer.
    size_t needed = AddSizes(AddSizes(m_length, n), 1);
    if (needed > m_capacity) {
        size_t capacity = Doubled(needed);
        // text may lie in this string's own buffer, which may move
        bool own = m_buffer && text >= m_buffer && text < m_buffer + m_capacity;
        // The offset must be taken before growing: realloc may free the old block, after which
        // text itself can no longer be used, only its place in the new buffer.
        size_t offset = own ? static_cast<size_t>(text - m_buffer) : 0;
        char* grown = GrowZero(m_buffer, m_capacity, capacity);
        if (!grown) OutOfMemory(__LINE__, "Add: Unable to allocate string; out of memory");
        m_buffer = grown;
        m_capacity = static_cast<uint32_t>(capacity);
        memcpy(m_buffer + m_length, own ? m_buffer + offset : text, n);
    } else {
        // memmove and not memcpy, because text may be part of this same buffer and reach up to the
        // place written.
        memmove(m_buffer + m_length, text, n);
    }
    m_length = static_cast<uint32_t>(m_length + n);
    // Adding the string's own text overwrites the old terminator, so a new one is set explicitly
    // and not copied from the source.
    m_buffer[m_length] = 0;
}

void qxString::Reserve(size_t length) {
    // The length leaves out the terminator. Unlike Add, this takes exactly the requested size
    // without doubling; a request that already fits changes nothing, so the buffer never shrinks.
    size_t needed = AddSizes(length, 1);
    if (needed <= m_capacity) return;
    char* grown = GrowZero(m_buffer, m_capacity, needed);
    if (!grown) OutOfMemory(__LINE__, "Reserve: Unable to allocate string; out of memory");
    m_buffer = grown;
    m_capacity = static_cast<uint32_t>(needed);
}

void qxString::Add(const qxString& other) {
    if (other.m_buffer) Add(other.m_buffer, static_cast<int>(other.m_length));
}

void qxString::AddIfNotNull(const char* text, int len) {
    if (text) Add(text, len);
}

namespace {
// Decimal text of a value, right-aligned at the end of buf; returns its start.
char* FormatDecimal(int64_t value, char* end) {
    // The sign is removed in unsigned arithmetic because the smallest 64-bit value has no positive
    // counterpart. Digits are then written from the last to the first.
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char* p = end;
    // A do loop, so that 0 still gives one digit.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) *--p = '-';
    return p;
}
}  // namespace

void qxString::AddInt(int32_t value) {
    // The longest 64-bit value takes 20 characters with its sign, so 24 are enough. The digits are
    // not terminated; the length passed to Add marks their end.
    char buf[24];
    char* end = buf + sizeof(buf);
    char* p = FormatDecimal(value, end);
    Add(p, static_cast<int>(end - p));
}

void qxString::AddInt64(int64_t value) {
    char buf[24];
    char* end = buf + sizeof(buf);
    char* p = FormatDecimal(value, end);
    Add(p, static_cast<int>(end - p));
}

int qxString::Sprintf(const char* format, ...) {
    // The text is cleared before the arguments are read, so none of them may point to this
    // string's own text.
    Clear();
    va_list args;
    va_start(args, format);
    int n = vSprintf(format, args);
    va_end(args);
    return n;
}

int qxString::AddSprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Shares vSprintf with Sprintf; only the missing Clear makes this one append.
    int n = vSprintf(format, args);
    va_end(args);
    return n;
}

int qxString::vSprintf(const char* format, va_list args) {
    // The first buffer is sized by the format alone, as a first guess; the retry below handles
    // output that is longer.
    if (!m_buffer) {
        char* fresh = AllocZero(AddSizes(strlen(format), 1));
        if (!fresh) OutOfMemory(__LINE__, "vSprintf: Unable to allocate string; out of memory");
        m_buffer = fresh;
        m_capacity = static_cast<uint32_t>(strlen(format) + 1);
    }
    size_t room = m_capacity - m_length;
    va_list copy;
    // vsnprintf uses up the list it is given. Working on a copy leaves args intact for a second
    // pass when the text did not fit.
    va_copy(copy, args);
    int n = vsnprintf(m_buffer + m_length, room, format, copy);
    va_end(copy);
    // A formatting error adds nothing: the terminator goes back to the old end, in case part of
    // the output was already written.
    if (n < 0) {
        m_buffer[m_length] = 0;
        return 0;
    }
    // Strictly less, because n leaves out the terminator: with room for 8 bytes at most 7
    // characters fit.
    if (static_cast<size_t>(n) < room) {
        m_length += static_cast<uint32_t>(n);
        return n;
    }
    // The text did not fit: the capacity doubles until it does, then the text is formatted again.
    m_buffer[m_length] = 0;
    // For example format "%s" gives a first capacity of 3; ten characters then need 11 bytes, and
    // the capacity goes 3, 6, 12.
    size_t needed = AddSizes(AddSizes(m_length, static_cast<size_t>(n)), 1);
    size_t capacity = m_capacity;
    while (capacity < needed && capacity <= kMaxCapacity) capacity = MulSize(capacity, 2);
    if (capacity > kMaxCapacity && needed <= kMaxCapacity) capacity = kMaxCapacity;
    char* grown = GrowZero(m_buffer, m_capacity, capacity);
    if (!grown) OutOfMemory(__LINE__, "vSprintf: Unable to allocate string; out of memory");
    m_buffer = grown;
    m_capacity = static_cast<uint32_t>(capacity);
    va_copy(copy, args);
    n = vsnprintf(m_buffer + m_length, m_capacity - m_length, format, copy);
    va_end(copy);
    if (n < 0 || static_cast<size_t>(n) >= m_capacity - m_length) {
        m_buffer[m_length] = 0;
        return n < 0 ? 0 : n;
    }
    m_length += static_cast<uint32_t>(n);
    return n;
}

qxString& qxString::Append(int32_t value) {
    AddInt(value);
    return *this;
}

qxString& qxString::Append(int64_t value) {
    AddInt64(value);
    return *this;
}

qxString& qxString::Append(const char* text) {
    // Null adds nothing here, while Add needs a valid pointer when no length is given.
    if (text) Add(text, -1);
    return *this;
}

qxString& qxString::Append(const qxString& other) {
    // Length -1 makes this stop at the first zero byte of the other string, unlike Add with a
    // qxString, which uses the kept length.
    Add(other.GetText(), -1);
    return *this;
}

qxString& qxString::AppendTagText(const char* text) {
    // Ends a start tag whose name and attributes were added before, then adds its content. The
    // text goes in as it stands, so any escaping must be done beforehand.
    Add(">", 1);
    if (text) Add(text, -1);
    return *this;
}

qxString& qxString::AppendAttrValue(const char* text) {
    // The attribute's name must already be at the end of the string. A null text gives an empty
    // value, =\"\", and the value is not escaped here.
    Add("=\"", 2);
    if (text) Add(text, -1);
    Add("\"", 1);
    return *this;
}

void qxString::Fill(const char* text, int count) {
    size_t piece = strlen(text);
    // A count of zero or less gives an empty string; needed is then still 1, so a string without a
    // buffer gets one for its terminator.
    size_t total = count > 0 ? MulSize(piece, static_cast<size_t>(count)) : 0;
    size_t needed = AddSizes(total, 1);
    if (needed > m_capacity) {
        // The old content is not wanted, so a fresh block replaces the buffer without the copy a
        // regrowth would make.
        char* fresh = AllocZero(needed);
        if (!fresh) OutOfMemory(__LINE__, "Fill: Unable to allocate string; out of memory");
        free(m_buffer);
        m_buffer = fresh;
        m_capacity = static_cast<uint32_t>(needed);
    }
    // text may lie in this string's buffer only when it was not replaced above
    if (piece && count > 0) {
        memmove(m_buffer, text, piece);
        // Copies what is already filled, doubling each time: "ab" five times makes 10 bytes, and
        // done goes 2, 4, 8, 10. The chunk is never longer than done, so source and target do not
        // overlap as memcpy requires.
        for (size_t done = piece; done < total;) {
            size_t chunk = done <= total - done ? done : total - done;
            memcpy(m_buffer + done, m_buffer, chunk);
            done += chunk;
        }
    }
    m_length = static_cast<uint32_t>(total);
    m_buffer[m_length] = 0;
}

void qxString::Clear() {
    // The buffer and its capacity are kept, so a string that is refilled again and again does not
    // allocate each time.
    m_length = 0;
    if (m_buffer) m_buffer[0] = 0;
}

unsigned qxString::RemoveFromEnd(unsigned n) {
    if (!m_buffer) return 0;
    // Asking for more than there is empties the string; the subtraction would otherwise wrap round
    // in unsigned arithmetic.
    m_length = n >= m_length ? 0 : m_length - n;
    m_buffer[m_length] = 0;
    return m_length;
}

// ---------------------------------------------------------------------------
// Searching, cutting and trimming

int qxString::Find(const char* text, int start) const {
    if (start < 0) start = 0;
    // A start at or behind the end finds nothing, and neither does an empty text.
    if (!m_buffer || static_cast<unsigned>(start) >= m_length || !text || !*text) return -1;
    const char* hit = StrStrNoCase(m_buffer + start, text);
    // The position counts from the beginning of the string, not from start, so hit plus the length
    // of the text can serve as the next start. Case is ignored.
    return hit ? static_cast<int>(hit - m_buffer) : -1;
}

int qxString::GetToken(const char* separator, qxString& out) {
    // out must be another string, since it is emptied before this one is read.
    out.Clear();
    if (m_length == 0) return 0;
    // The separator is matched as a whole and with its case, unlike Find. A null or empty
    // separator makes the entire rest one token.
    const char* hit = (separator && *separator) ? strstr(m_buffer, separator) : nullptr;
    // The last token empties the string, so the next call returns 0 and a loop over the tokens
    // ends.
    if (!hit) {
        out.SetAs(m_buffer, static_cast<int>(m_length));
        Clear();
        return 1;
    }
    size_t before = static_cast<size_t>(hit - m_buffer);
    // With "a,b" and ",", before is 1 and cut is 2: out gets "a" and "b" remains. With "a,"
    // nothing remains after the first token, so no empty last token is reported.
    size_t cut = before + strlen(separator);
    // The token must be copied out before the memmove below overwrites the front of the buffer.
    out.SetAs(m_buffer, static_cast<int>(before));
    memmove(m_buffer, m_buffer + cut, m_length - cut);
    m_length -= static_cast<uint32_t>(cut);
    m_buffer[m_length] = 0;
    return 1;
}

const char* qxString::SubStr(int start, int len) {
    size_t count = 0;
    // A negative start, a start at or behind the end, or a length of 0 gives an empty text, not a
    // failure.
    if (start >= 0 && static_cast<unsigned>(start) < m_length && len != 0) {
        size_t avail = m_length - static_cast<size_t>(start);
        size_t want = (len < 0 || static_cast<size_t>(len) > avail) ? avail : static_cast<size_t>(len);
        // A zero byte inside the range ends the piece early, so the copied count matches what a
        // reader of the returned text sees.
        count = strnlen(m_buffer + start, want);
    }
    // The buffer is reused while it is large enough, so the pointer from an earlier SubStr shows
    // the new piece or is freed. A caller must copy a result it wants to keep across calls.
    if (!m_substr || count + 1 > m_substrCapacity) {
        char* fresh = AllocZero(count + 1);
        if (!fresh) OutOfMemory(__LINE__, "SubStr: Unable to allocate memory for string");
        free(m_substr);
        m_substr = fresh;
        m_substrCapacity = static_cast<uint32_t>(count + 1);
    }
    if (count) memcpy(m_substr, m_buffer + start, count);
    m_substr[count] = 0;
    return m_substr;
}

void qxString::LTrim(char c) {
    if (!m_length) return;
    size_t i = 0;
    while (i < m_length && m_buffer[i] == c) ++i;
    // With nothing to cut, the move of the whole text is saved.
    if (!i) return;
    memmove(m_buffer, m_buffer + i, m_length - i);
    m_length -= static_cast<uint32_t>(i);
    m_buffer[m_length] = 0;
}

void qxString::RTrim(char c) {
    if (!m_length) return;
    while (m_length > 0 && m_buffer[m_length - 1] == c) --m_length;
    m_buffer[m_length] = 0;
}

void qxString::LTrim() {
    if (!m_length) return;
    size_t i = 0;
    while (i < m_length && IsSpace(static_cast<unsigned char>(m_buffer[i]))) ++i;
    if (!i) return;
    memmove(m_buffer, m_buffer + i, m_length - i);
    m_length -= static_cast<uint32_t>(i);
    m_buffer[m_length] = 0;
}

void qxString::RTrim() {
    if (!m_length) return;
    while (m_length > 0 && IsSpace(static_cast<unsigned char>(m_buffer[m_length - 1]))) --m_length;
    m_buffer[m_length] = 0;
}

void qxString::Trim() {
    LTrim();
    RTrim();
}

int qxString::RemoveFirstWord() {
    // Leading white space goes first, otherwise the scan would stop at once. The space behind the
    // word stays: "  ab cd" becomes " cd", and the next call trims it.
    LTrim();
    size_t i = 0;
    while (i < m_length && !IsSpace(static_cast<unsigned char>(m_buffer[i]))) ++i;
    if (i) {
        memmove(m_buffer, m_buffer + i, m_length - i);
        m_length -= static_cast<uint32_t>(i);
        m_buffer[m_length] = 0;
    }
    return 1;
}

void qxString::ToLower() {
    for (size_t i = 0; i < m_length; ++i)
        m_buffer[i] = static_cast<char>(FoldLower(static_cast<unsigned char>(m_buffer[i])));
}

int qxString::Scanf(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    int n = vScanf(format, args);
    va_end(args);
    return n;
}

int qxString::vScanf(const char* format, va_list args) const {
    int n = vsscanf(GetText(), format, args);
    // vsscanf reports input that ends before the first conversion as a negative value; callers get
    // 0 fields read.
    return n < 0 ? 0 : n;
}

// ---------------------------------------------------------------------------
// Replacing and escaping

unsigned qxString::Replace(int position, int n, const char* text, int len) {
    size_t pos = position < 0 ? 0 : static_cast<size_t>(position);
    // Position and count are clipped to the text, so a position behind the end appends and a count
    // that is too large removes up to the end.
    if (pos > m_length) pos = m_length;
    size_t removed = n < 0 ? 0 : static_cast<size_t>(n);
    if (removed > m_length - pos) removed = m_length - pos;
    size_t inserted = len < 0 ? strlen(text) : static_cast<size_t>(len);

    // The inserted text may be a piece of this string: keep a copy of it.
    char* own = nullptr;
    // Without the copy, growing could free the source and the move of the tail below could
    // overwrite it before it is inserted.
    if (m_buffer && text >= m_buffer && text < m_buffer + m_capacity && inserted) {
        own = static_cast<char*>(malloc(inserted));
        if (!own) OutOfMemory(__LINE__, "Replace: Unable to allocate string; out of memory");
        memcpy(own, text, inserted);
        text = own;
    }

    size_t newLength = AddSizes(m_length - removed, inserted);
    // Equal also grows, since the terminator needs one byte more than the length. It also covers a
    // string without a buffer, where both values are 0.
    if (newLength >= m_capacity) {
        size_t capacity = AddSizes(MulSize(newLength, 2), 2);
        if (capacity > kMaxCapacity && newLength < kMaxCapacity) capacity = kMaxCapacity;
        char* grown = GrowZero(m_buffer, m_capacity, capacity);
        if (!grown) OutOfMemory(__LINE__, "Replace: Unable to allocate string; out of memory");
        m_buffer = grown;
        m_capacity = static_cast<uint32_t>(capacity);
    }
    // The tail moves before the new text is written, or a longer insertion would overwrite it. In
    // "abcdef", replacing 3 bytes at 2 with "XY" moves "f" from 5 to 4 and gives "abXYf".
    memmove(m_buffer + pos + inserted, m_buffer + pos + removed, m_length - pos - removed);
    if (inserted) memcpy(m_buffer + pos, text, inserted);
    m_length = static_cast<uint32_t>(newLength);
    m_buffer[m_length] = 0;
    free(own);
    return m_length;
}

unsigned qxString::ReplaceAll(const char* find, const char* replacement) {
    // An empty search text would match without moving forward, so it is turned away before any
    // work.
    if (!find || !*find || !m_length) return m_length;
    size_t findLen = strlen(find);
    size_t replLen = strlen(replacement);

    // Occurrences in the current text; inserted text is never searched, so the search
    // goes on behind each occurrence. The growth of one replacement after another is
    // followed to get the same capacity.
    size_t count = 0;
    size_t length = m_length;
    size_t capacity = m_capacity;
    for (const char* hit = StrStrNoCase(m_buffer, find); hit;) {
        ++count;
        // Subtracting first keeps the value in range, because each occurrence found lies within
        // the text. Replacing "-" with "::" in "a-b-c" takes the length from 5 to 6 to 7.
        length = AddSizes(length - findLen, replLen);
        if (length >= capacity) capacity = AddSizes(MulSize(length, 2), 2);
        // This stepping must match the building loop below exactly: the size is computed here, and
        // the copies there are not checked against it.
        size_t next = static_cast<size_t>(hit - m_buffer) + findLen;
        if (next >= m_length) break;
        hit = StrStrNoCase(m_buffer + next, find);
    }
    if (!count) return m_length;
    if (capacity > kMaxCapacity && length < kMaxCapacity) capacity = kMaxCapacity;
    if (length >= capacity || capacity > kMaxCapacity)
        OutOfMemory(__LINE__, "ReplaceAll: Unable to allocate string; out of memory");

    char* fresh = AllocZero(capacity);
    if (!fresh) OutOfMemory(__LINE__, "ReplaceAll: Unable to allocate string; out of memory");
    char* out = fresh;
    size_t from = 0;
    for (const char* hit = StrStrNoCase(m_buffer, find); hit;) {
        size_t at = static_cast<size_t>(hit - m_buffer);
        // Copies the stretch between the previous occurrence and this one, in its original case;
        // the part after the last occurrence follows behind the loop.
        memcpy(out, m_buffer + from, at - from);
        out += at - from;
        memcpy(out, replacement, replLen);
        out += replLen;
        from = at + findLen;
        if (from >= m_length) break;
        hit = StrStrNoCase(m_buffer + from, find);
    }
    memcpy(out, m_buffer + from, m_length - from);
    // The old buffer is freed only after the last copy, so find and replacement may point into
    // this string's own text.
    free(m_buffer);
    m_buffer = fresh;
    m_capacity = static_cast<uint32_t>(capacity);
    m_length = static_cast<uint32_t>(length);
    m_buffer[m_length] = 0;
    return m_length;
}

void qxString::EscapeURL(int mode) {
    if (!m_length) return;
    // Room for the worst case, in which each byte becomes three, so the escaping itself needs no
    // size checks.
    size_t workSize = AddSizes(MulSize(m_length, 3), 1);
    char* work = AllocZero(workSize);
    if (!work) OutOfMemory(__LINE__, "EscapeURL: Unable to allocate string; out of memory");
    size_t n = UrlEscapeBytes(reinterpret_cast<const unsigned char*>(m_buffer), m_length, work, mode);
    if (n + 1 > kMaxCapacity) {
        free(work);
        OutOfMemory(__LINE__, "EscapeURL: Unable to allocate string; out of memory");
    }
    // Gives back the unused part of the work buffer. If that fails, the larger block is still
    // valid and is kept with its full size as capacity.
    char* shrunk = static_cast<char*>(realloc(work, n + 1));
    free(m_buffer);
    if (shrunk) {
        m_buffer = shrunk;
        m_capacity = static_cast<uint32_t>(n + 1);
    } else {
        m_buffer = work;
        m_capacity = static_cast<uint32_t>(workSize);
    }
    m_length = static_cast<uint32_t>(n);
}

void qxString::UnescapeURL() {
    if (!m_length) return;
    size_t end = strnlen(m_buffer, m_length);
    // Decoding happens in place: out never passes in, because each step reads at least as many
    // bytes as it writes.
    size_t in = 0, out = 0;
    while (in < end) {
        unsigned char c = static_cast<unsigned char>(m_buffer[in]);
        if (c == '+') {
            m_buffer[out++] = ' ';
            // A plus sign stands for a space in form data. EscapeURL writes a real plus in its
            // general mode as "%2B", so it comes back unchanged.
            ++in;
        } else if (c == '%' && in + 2 < end && HexValue(static_cast<unsigned char>(m_buffer[in + 1])) >= 0 &&
                   HexValue(static_cast<unsigned char>(m_buffer[in + 2])) >= 0) {
            // "%" and two hexadecimal digits; any other "%" is kept as it is
            m_buffer[out++] = static_cast<char>(HexValue(static_cast<unsigned char>(m_buffer[in + 1])) * 16 +
                                                HexValue(static_cast<unsigned char>(m_buffer[in + 2])));
            in += 3;
        } else {
            m_buffer[out++] = static_cast<char>(c);
            ++in;
        }
    }
    m_buffer[out] = 0;
    // The length is measured again because "%00" decodes to a zero byte, at which the text then
    // ends.
    m_length = static_cast<uint32_t>(strlen(m_buffer));
}

void qxString::EscapeJSON() {
    if (!m_length) return;
    // Follow the growth of one replacement after another to get the same capacity,
    // then build the result in one pass.
    char scratch[8];
    size_t length = m_length;
    size_t capacity = m_capacity;
    bool any = false;
    for (size_t i = 0; i < m_length; ++i) {
        // This pass only measures; the second one asks for the same escapes again and must give
        // the same total, since its writes are not checked.
        const char* esc = JsonEscapeOf(static_cast<unsigned char>(m_buffer[i]), scratch);
        if (!esc) continue;
        any = true;
        // The byte itself is already counted, hence the minus one: a line feed adds 1 and "<" adds
        // 5.
        length = AddSizes(length, strlen(esc) - 1);
        if (length >= capacity) capacity = AddSizes(MulSize(length, 2), 2);
    }
    if (!any) return;
    if (capacity > kMaxCapacity && length < kMaxCapacity) capacity = kMaxCapacity;
    if (length >= capacity || capacity > kMaxCapacity)
        OutOfMemory(__LINE__, "EscapeJSON: Unable to allocate string; out of memory");
    char* fresh = AllocZero(capacity);
    if (!fresh) OutOfMemory(__LINE__, "EscapeJSON: Unable to allocate string; out of memory");
    char* out = fresh;
    for (size_t i = 0; i < m_length; ++i) {
        const char* esc = JsonEscapeOf(static_cast<unsigned char>(m_buffer[i]), scratch);
        if (!esc) {
            *out++ = m_buffer[i];
        } else {
            size_t k = strlen(esc);
            memcpy(out, esc, k);
            out += k;
        }
    }
    free(m_buffer);
    m_buffer = fresh;
    m_capacity = static_cast<uint32_t>(capacity);
    m_length = static_cast<uint32_t>(length);
    m_buffer[m_length] = 0;
}

// Appends without measuring first, unlike EscapeJSON. text must lie outside this string's buffer,
// because an Add in the loop may move that buffer while text is still being read.
void qxString::AddEscapedJSON(const char* text, size_t length) {
    // The bytes JsonEscapeOf changes, looked up by value; the runs between them are added whole.
    static const struct Escaped {
        bool byte[256];
        // Built once, at the first call, from JsonEscapeOf itself, so the table cannot disagree
        // with the escapes that are written.
        Escaped() : byte() {
            char scratch[8];
            for (int c = 0; c < 256; ++c) byte[c] = JsonEscapeOf(static_cast<unsigned char>(c), scratch) != nullptr;
        }
    } kEscaped;
    char scratch[8];
    size_t from = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!kEscaped.byte[static_cast<unsigned char>(text[i])]) continue;
        const char* esc = JsonEscapeOf(static_cast<unsigned char>(text[i]), scratch);
        if (i > from) Add(text + from, static_cast<int>(i - from));
        Add(esc, -1);
        from = i + 1;
    }
    // Empty input on a string without a buffer still makes the Add, which gives it one.
    if (length > from || !m_buffer) Add(text + from, static_cast<int>(length - from));
}

namespace {

// The length of the well-formed UTF-8 sequence at p (n bytes left, p[0] 0x80 or above), or 0
// when p[0] does not begin one (the ranges of RFC 3629, table 3-7 of Unicode).
size_t Utf8SequenceAt(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    auto tail = [](unsigned char b) { return b >= 0x80 && b <= 0xbf; };
    // The remaining length is tested before the next byte is read, so a sequence cut off by the
    // end of the text gives 0. C3 A9 gives 2, while C3 41 gives 0.
    if (c >= 0xc2 && c <= 0xdf) return n >= 2 && tail(p[1]) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        const unsigned char low = c == 0xe0 ? 0xa0 : 0x80;   // no overlong form
        const unsigned char high = c == 0xed ? 0x9f : 0xbf;  // no surrogate
        return n >= 3 && p[1] >= low && p[1] <= high && tail(p[2]) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        const unsigned char low = c == 0xf0 ? 0x90 : 0x80;   // no overlong form
        const unsigned char high = c == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
        return n >= 4 && p[1] >= low && p[1] <= high && tail(p[2]) && tail(p[3]) ? 4 : 0;
    }
    return 0;  // a continuation byte, C0, C1 or F5 to FF
}

}  // namespace

void qxString::AddEscapedJSONFromBytes(const char* text, size_t length) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t from = 0;  // the start of the run not added yet
    size_t i = 0;
    while (i < length) {
        // ASCII bytes stay in the run, including those that need escaping; AddEscapedJSON deals
        // with them when the run is added.
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t sequence = Utf8SequenceAt(bytes + i, length - i);
        if (sequence) {
            i += sequence;
            continue;
        }
        // The run before the bad byte goes first to keep the order. The escape itself is added
        // directly, since AddEscapedJSON would double its backslash.
        if (i > from) AddEscapedJSON(text + from, i - from);
        const char latin1[] = {'\\', 'u', '0', '0', kHexLower[bytes[i] >> 4], kHexLower[bytes[i] & 15]};
        Add(latin1, static_cast<int>(sizeof latin1));
        // Only this one byte is skipped, so a valid sequence starting right behind it is still
        // recognised.
        from = ++i;
    }
    if (length > from || !m_buffer) AddEscapedJSON(text + from, length - from);
}

void qxString::EscapeHTML(int keepBreaks) {
    if (!m_length) return;
    qxString result;
    size_t from = 0;
    for (size_t i = 0; i < m_length; ++i) {
        const char* rep = nullptr;
        switch (m_buffer[i]) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        // With keepBreaks set, line feeds and double quotes both stay as they are; "&", "<" and
        // ">" are escaped either way.
        case '\n': rep = keepBreaks ? nullptr : "<br>"; break;
        case '"': rep = keepBreaks ? nullptr : "&quot;"; break;
        default: break;
        }
        if (!rep) continue;
        if (i > from) result.Add(m_buffer + from, static_cast<int>(i - from));
        result.Add(rep, -1);
        from = i + 1;
    }
    // from is at least 1 after any replacement, so 0 means none was made and the string keeps its
    // buffer.
    if (from == 0) return;  // nothing to escape
    if (m_length > from) result.Add(m_buffer + from, static_cast<int>(m_length - from));
    // The two strings trade buffers, which saves a copy. result's destructor then frees the old
    // one, so each block is released exactly once.
    char* oldBuffer = m_buffer;
    m_buffer = result.m_buffer;
    m_length = result.m_length;
    m_capacity = result.m_capacity;
    result.m_buffer = oldBuffer;  // released with result
    result.m_length = 0;
    result.m_capacity = 0;
}

// Shared by EscapeBackslashes and EscapeQuotes: a backslash before every byte c,
// with the capacity that inserting one byte after another would have produced.
static void EscapeWithBackslash(char*& buffer, uint32_t& length, uint32_t& capacity, char c,
                                const char* oomMessage, int line) {
    size_t count = 0;
    size_t len = length;
    size_t cap = capacity;
    for (size_t i = 0; i < length; ++i) {
        if (buffer[i] != c) continue;
        ++count;
        // Follows the insertions one by one: "a'b" with capacity 4 needs 3 + 1 >= 4, so the
        // capacity becomes 3 * 2 + 4 = 10.
        if (len + 1 >= cap) cap = AddSizes(MulSize(len, 2), 4);
        ++len;
    }
    if (!count) return;
    if (cap > kMaxCapacity && len < kMaxCapacity) cap = kMaxCapacity;
    if (len >= cap || cap > kMaxCapacity) OutOfMemory(line, oomMessage);
    // An unchanged capacity means the longer text and its terminator fit in the present buffer, so
    // no allocation is needed.
    if (cap != capacity) {
        char* fresh = AllocZero(cap);
        if (!fresh) OutOfMemory(line, oomMessage);
        char* out = fresh;
        for (size_t i = 0; i < length; ++i) {
            if (buffer[i] == c) *out++ = '\\';
            *out++ = buffer[i];
        }
        free(buffer);
        buffer = fresh;
        capacity = static_cast<uint32_t>(cap);
    } else {
        // Room enough: spread the text from the end.
        size_t out = len;
        // Working backwards, the write position stays at or behind the read position, so no unread
        // byte is lost. "a'b" grows from 3 to 4: "b" goes to 3, the quote to 2, the backslash to
        // 1, and "a" stays.
        for (size_t i = length; i-- > 0;) {
            char b = buffer[i];
            buffer[--out] = b;
            if (b == c) buffer[--out] = '\\';
        }
    }
    length = static_cast<uint32_t>(len);
    buffer[length] = 0;
}

void qxString::EscapeBackslashes() {
    // The buffer, length and capacity are passed by reference and may all be replaced. When both
    // escapes are wanted this one must run before EscapeQuotes, or it would double the backslashes
    // added there.
    EscapeWithBackslash(m_buffer, m_length, m_capacity, '\\',
                        "EscapeBackslashes: Unable to allocate string; out of memory", __LINE__);
}

void qxString::EscapeQuotes() {
    EscapeWithBackslash(m_buffer, m_length, m_capacity, '\'',
                        "EscapeQuotes: Unable to allocate string; out of memory", __LINE__);
}

const char* qxString::GetAsUTF8() {
    // The text is UTF-8 already: the copy is the text itself.
    char* fresh = AllocZero(AddSizes(m_length, 1));
    if (!fresh) OutOfMemory(__LINE__, "GetAsUTF8: Unable to allocate string; out of memory");
    // A string without a buffer has length 0, so the copy is skipped and the zero-filled block
    // already is an empty text.
    if (m_length) memcpy(fresh, m_buffer, m_length);
    // Each call frees the copy returned by the previous one. The pointer stays valid until the
    // next call or the end of the string, and later changes to the text do not show in it.
    free(m_utf8);
    m_utf8 = fresh;
    return m_utf8;
}
