// qxString: the byte string of the whole system: growable, zero-terminated,
// with its length and capacity kept beside the buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class qxLogger;

// The logger that receives the out-of-memory line before the process ends.
void qxString_SetLogger(qxLogger* logger);

// Byte-wise comparison of two plain texts: -1, 0 or 1.
int CompareText(const char* a, const char* b);
// Comparison with ASCII letters folded: below, at or above 0 as a sorts before, with or after b.
int CompareTextNoCase(const char* a, const char* b);
// A hash of a text with ASCII letters folded (FNV-1a), for tables whose names match in any
// letter case.
uint64_t NoCaseHash(const char* text);
// First occurrence of needle in haystack ignoring ASCII case; null for a null or empty needle.
const char* StrStrNoCase(const char* haystack, const char* needle);
// Percent-encoding core of qxString::EscapeURL; dst must hold 3 * strlen(src) + 1 bytes.
// Returns the number of bytes written (without the terminator).
size_t URLEscapeText(const char* src, char* dst, int mode);

class qxString {
public:
    struct Preallocate {};

    qxString();
    qxString(const char* text);
    explicit qxString(Preallocate);  // 65536-byte zero-filled buffer
    qxString(const qxString&) = delete;
    qxString& operator=(const qxString&) = delete;
    virtual ~qxString();

    qxString* Clone() const;
    const char* GetText() const;
    unsigned GetLength() const { return m_length; }
    unsigned GetCapacity() const { return m_capacity; }
    int ToInt() const;
    int64_t ToInt64() const;
    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;
    int EqualsNoCase(const char* text) const;
    int IsHex() const;

    void SetAs(const char* text, int len = -1);
    void SetAs(const qxString& other);
    void SetAs(const qxString& other, int len);
    void Add(const char* text, int len = -1);
    void Add(const qxString& other);
    void AddIfNotNull(const char* text, int len = -1);
    void AddInt(int32_t value);
    void AddInt64(int64_t value);
    int Sprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int AddSprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vSprintf(const char* format, va_list args);
    qxString& Append(int32_t value);
    qxString& Append(int64_t value);
    qxString& Append(const char* text);
    qxString& Append(const qxString& other);
    qxString& AppendTagText(const char* text);
    qxString& AppendAttrValue(const char* text);
    void Fill(const char* text, int count);
    void Clear();
    // Makes room for at least `length` bytes of text without a further allocation; content kept.
    void Reserve(size_t length);
    unsigned RemoveFromEnd(unsigned n);

    int Find(const char* text, int start = 0) const;
    int GetToken(const char* separator, qxString& out);
    const char* SubStr(int start, int len);
    void LTrim(char c);
    void RTrim(char c);
    void LTrim();
    void RTrim();
    void Trim();
    int RemoveFirstWord();
    void ToLower();
    int Scanf(const char* format, ...) const __attribute__((format(scanf, 2, 3)));
    int vScanf(const char* format, va_list args) const;

    unsigned Replace(int position, int n, const char* text, int len = -1);
    unsigned ReplaceAll(const char* find, const char* replacement);
    void EscapeURL(int mode);
    void UnescapeURL();
    // For the inside of a JSON string: quotes, backslashes and control bytes escaped, and "<",
    // ">" and "&" written as \u003c, \u003e and \u0026 so that no reply carries markup.
    void EscapeJSON();
    // Appends the JSON form of length bytes of text (as EscapeJSON writes it) without a copy
    // of its own.
    void AddEscapedJSON(const char* text, size_t length);
    // The same for a text that need not be UTF-8 (a file as it lies on disk): a byte that does
    // not belong to a well-formed UTF-8 sequence (RFC 3629: no overlong form, no surrogate,
    // nothing above U+10FFFF, no cut sequence) is written as \u00XX, the character that byte
    // stands for in Latin-1; well-formed sequences are kept as they are. The result is valid
    // UTF-8 whatever the input, so the JSON text is too.
    void AddEscapedJSONFromBytes(const char* text, size_t length);
    void EscapeHTML(int keepBreaks);
    void EscapeBackslashes();
    // Backslash before every single quote. Not for SQL: SQL values are bound.
    void EscapeQuotes();
    const char* GetAsUTF8();

    // Test hook: when set, the next allocation of this many bytes or more fails.
    static void SetAllocFailAtForTest(size_t bytes);

private:
    char* m_buffer = nullptr;
    char* m_utf8 = nullptr;
    uint32_t m_length = 0;
    uint32_t m_capacity = 0;
    char* m_substr = nullptr;
    uint32_t m_substrCapacity = 0;
};
