/*
 * Turns SQL text into a fingerprint in which literals become "?" and comments are dropped, tells
 * whether a statement is a SELECT or, on request, DML, and undoes backslash escapes.
 * NormalizeQuery is a one-pass state machine: the mode says what kind of token the current byte
 * lies in, flags track comments, and kept bytes pass through a stack buffer to the caller's
 * string. IsSelectQuery can first cut one leading comment from the caller's own string, using a
 * pattern compiled on first use and then shared. Apart from that pattern, nothing is kept between
 * calls.
 */
#include "src/qxnormalize.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "src/qxpcre.h"

namespace {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Digits are not included, because NormalizeQuery has to decide separately whether they continue a
// name or form a literal.
inline bool IsWordChar(char c) { return IsLetter(c) || c == '_' || c == '$'; }
inline bool IsHexLetter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Collects the fingerprint on the stack and hands it to the output string in as few pieces as
// possible, so a fingerprint of usual length costs the output string at most one growth.
class Output {
public:
    explicit Output(qxString& out) : m_out(out) {}
    // Each return from NormalizeQuery after the buffer exists, the early one at the length limit
    // included, delivers the remaining bytes here. The output string must therefore outlive this
    // object.
    ~Output() { Flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Put(char c)
    {
        if (m_length == sizeof(m_buffer))
            Flush();
        m_buffer[m_length++] = c;
    }
    void Put(const char* text, size_t n)
    {
        // Flushing before the direct Add keeps the pieces in order. A piece that exactly fills the
        // buffer is still copied, and the next Put flushes it.
        if (m_length + n > sizeof(m_buffer)) {
            Flush();
            if (n > sizeof(m_buffer)) {
                m_out.Add(text, static_cast<int>(n));
                return;
            }
        }
        memcpy(m_buffer + m_length, text, n);
        m_length += n;
    }

private:
    void Flush()
    {
        if (m_length) {
            m_out.Add(m_buffer, static_cast<int>(m_length));
            m_length = 0;
        }
    }

    qxString& m_out;
    size_t m_length = 0;
    char m_buffer[8192];
};

enum Mode { kPlain, kSingleQuoted, kDoubleQuoted, kNumber, kBackquoted };

}  // namespace

// A null query is passed on with length 0, which leaves out untouched.
int NormalizeQuery(const char* query, qxString& out, int maxLength)
{
    return NormalizeQuery(query, query ? strlen(query) : 0, out, maxLength);
}

int NormalizeQuery(const char* query, size_t length, qxString& outText, int maxLength)
{
    if (!query || length == 0)
        return 0;
    Output out(outText);
    Mode mode = kPlain;
    bool blockComment = false;
    bool lineComment = false;
    bool versionComment = false;
    bool hex = false;
    // Tells whether digits belong to a name: after a letter, "_" or "$" they are kept, so "t1 "
    // stays "t1 ", while "=1 " becomes "=? ".
    bool word = false;
    size_t numberStart = 0;  // the number buffer is query[numberStart .. i]
    int64_t count = 0;

    // Inside the switch, continue also skips the length check below the switch; only break reaches
    // it.
    for (size_t i = 0; i < length; ++i) {
        const char prev = i ? query[i - 1] : 0;
        const char cur = query[i];
        const char next = i + 1 < length ? query[i + 1] : 0;

        switch (mode) {
        case kPlain:
            // Quotes and digits inside a comment must not change the mode, or an apostrophe in a
            // comment would open a literal.
            if (!blockComment && !lineComment) {
                if (cur == '\'') {
                    mode = kSingleQuoted;
                    continue;
                }
                if (cur == '"') {
                    mode = kDoubleQuoted;
                    continue;
                }
                if (IsDigit(cur)) {
                    mode = kNumber;
                    numberStart = i;
                    hex = false;
                    continue;
                }
                if (cur == '`') {
                    out.Put(cur);
                    ++count;
                    mode = kBackquoted;
                    continue;
                }
            }
            if (cur == ' ' && prev == ' ')
                continue;
            if (cur == '/' && next == '*') {
                blockComment = true;
                continue;
            }
            if (cur == '-' && next == '-' && i + 2 < length && query[i + 2] == ' ') {
                lineComment = true;
                continue;
            }
            if (cur == '!' && prev == '*' && IsDigit(next)) {
                versionComment = true;
                continue;
            }
            if (cur == ' ' && versionComment) {
                // End of the version number: the body of a versioned comment is kept as text.
                versionComment = false;
                blockComment = false;
                continue;
            }
            if (cur == '\n' && lineComment) {
                lineComment = false;
                blockComment = false;
                continue;
            }
            if (cur == '/' && prev == '*') {
                blockComment = false;
                continue;
            }
            if (cur == '*' && next == '/')
                continue;
            if (cur == '/' && prev == '/')
                continue;
            if (blockComment || lineComment)
                continue;
            out.Put(cur);
            ++count;
            word = IsWordChar(cur);
            break;

        case kSingleQuoted:
        case kDoubleQuoted: {
            const char quote = mode == kSingleQuoted ? '\'' : '"';
            if (cur != quote || prev == '\\')
                continue;
            if (next == quote) {  // doubled quote: both stay inside the literal
                ++i;
                continue;
            }
            out.Put('?');
            ++count;
            mode = kPlain;
            break;
        }

        case kNumber:
            if (IsDigit(cur))
                continue;
            // In "0xFF," the x switches hex on, so the letters F are taken as digits and the
            // result is "?,".
            if ((cur == 'x' || cur == 'X') && prev == '0') {
                hex = true;
                continue;
            }
            if (hex && IsHexLetter(cur))
                continue;
            // A letter after the digits turns the run into a name: "2fa " is written unchanged.
            if (IsWordChar(cur)) {
                word = true;
                continue;
            }
            // Any other character ends the number and is written with it.
            if (word) {
                out.Put(query + numberStart, i - numberStart + 1);
                count += static_cast<int64_t>(i - numberStart + 1);
                word = false;
            } else {
                out.Put('?');
                out.Put(cur);
                count += 2;
            }
            hex = false;
            mode = kPlain;
            break;

        case kBackquoted:
            out.Put(cur);
            ++count;
            if (cur != '`')
                continue;
            mode = kPlain;
            break;
        }

        // The test comes after the write, so the output can pass maxLength: with 5, "select" is
        // written whole before the loop stops. A backquoted name is checked only at its closing
        // quote.
        if (count > maxLength)
            return 0;
    }

    // A number at the very end has no following character to end it, so it is written here: "limit
    // 10" gives "limit ?".
    if (mode == kNumber) {
        if (word)
            out.Put(query + numberStart, length - numberStart);
        else
            out.Put('?');
    }
    return 0;
}

namespace {

// One leading block comment without ! | ^ ( * / inside, or one leading "--" or "#" comment up
// to the end of its line, with the line breaks that follow.
const char kLeadingCommentPattern[] = "(^/\\*[^!|^(\\*/)]*\\*/|^--[^\r\n]*|^#[^\r\n]*)[\r\n]*";

// Compiled once per process; matching on a compiled pattern is thread-safe.
struct LeadingComment {
    // Stays null when the pattern does not compile; IsSelectQuery then strips nothing.
    pcre* code = nullptr;
    pcre_extra* extra = nullptr;
    LeadingComment()
    {
        const char* error = nullptr;
        int offset = 0;
        code = RegexCompile(kLeadingCommentPattern, PCRE_UTF8 | PCRE_DOTALL, &error, &offset);
        if (code)
            extra = pcre_study(code, 0, &error);
    }
    ~LeadingComment()
    {
        if (extra)
            pcre_free_study(extra);
        RegexFree(code);
    }
};

const LeadingComment& GetLeadingComment()
{
    static const LeadingComment pattern;
    return pattern;
}

inline bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// 1 when text starts with the six upper-case letters of word, in any case.
bool StartsWithWord(const char* text, const char* word)
{
    // The first mismatch ends the loop, so a text shorter than six letters is not read past its
    // terminator. Nothing checks what follows the word.
    for (int i = 0; i < 6; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i])
            return false;
    }
    return true;
}

}  // namespace

int IsSelectQuery(qxString& query, int allowDML, int strip, int maxLength)
{
    if (strip) {
        const LeadingComment& pattern = GetLeadingComment();
        int vector[kRegexVectorSize];
        int length = static_cast<int>(query.GetLength());
        int rc = pattern.code ? RegexExec(pattern.code, pattern.extra, query.GetText(), length, 0, 0,
                                          vector, kRegexVectorSize)
                              : -1;
        // The cut leaves nothing before the match (the pattern is anchored) and an empty
        // replacement, so it happens whenever maxLength leaves room for it.
        if (rc > 0 && vector[0] == 0 && vector[1] > 0 && maxLength > 0)
            query.SetAs(query.GetText() + vector[1], length - vector[1]);
    }
    const char* text = query.GetText();
    while (IsSpace(*text))
        ++text;
    if (StartsWithWord(text, "SELECT"))
        return 1;
    if (allowDML &&
        (StartsWithWord(text, "INSERT") || StartsWithWord(text, "UPDATE") || StartsWithWord(text, "DELETE")))
        return 1;
    return 0;
}

int UnescapeText(qxString* text)
{
    if (!text)
        return 0;
    const char* in = text->GetText();
    const unsigned length = text->GetLength();
    // Without a backslash the text is left as it is and no copy is made.
    if (!memchr(in, '\\', length))
        return 1;
    std::string result;
    result.reserve(length);
    for (unsigned i = 0; i < length; ++i) {
        char c = in[i];
        if (c == '\\' && i + 1 < length) {
            char e = in[i + 1];
            // Zero means no replacement: any other escape, such as "\q", keeps its backslash.
            char replaced = e == '\\' ? '\\' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : 0;
            if (replaced) {
                result.push_back(replaced);
                // Skipping the second character stops it from starting another escape, so two
                // backslashes and an n give one backslash and an n, not a line break.
                ++i;
                continue;
            }
        }
        result.push_back(c);
    }
    text->SetAs(result.data(), static_cast<int>(result.size()));
    return 1;
}
