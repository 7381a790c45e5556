/*
 * Masks password literals in SQL text and copies everything else through unchanged. A cheap search
 * for two marker words lets most harmless text skip the work; otherwise one left-to-right scan
 * splits the text into comments, literals, quoted names, words and punctuation. The scan keeps the
 * last few tokens in a History plus flags for the current statement, and a quoted literal is
 * judged by what came before it. A semicolon outside literals and comments resets that context.
 * The in-place overload runs the same scan through a separate buffer.
 */
#include "src/qxredact.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace {

enum TokenKind { kNone = 0, kWord, kLiteral, kPunct };

// A literal is recorded by kind alone, so its text is never kept here.
struct Token {
    TokenKind kind = kNone;
    std::string word;  // upper-cased keyword or identifier
    char punct = 0;
};

// Bytes from 0x80 up count as word characters, so a UTF-8 identifier stays one token. Digits count
// too, so a number is also read as a word.
inline int IsWordChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c >= 0x80;
}

// Quick test: every clause names PASSWORD or IDENTIFIED (MASTER_PASSWORD, OLD_PASSWORD and
// SOURCE_PASSWORD contain PASSWORD).
int MayHoldSecret(const char* text, size_t length) {
    static const char* const kMarks[] = {"password", "identified"};
    for (const char* mark : kMarks) {
        const size_t n = strlen(mark);
        // The bound i + n <= length keeps the comparison inside the text and also covers text
        // shorter than the mark.
        for (size_t i = 0; i + n <= length; ++i)
            if ((text[i] | 0x20) == mark[0] && strncasecmp(text + i, mark, n) == 0) return 1;
    }
    return 0;
}

// End of the literal that starts with the quote at text[start]; *closed says whether it ended
// with its quote before the end of the text.
size_t LiteralEnd(const char* text, size_t length, size_t start, int* closed) {
    const char quote = text[start];
    size_t i = start + 1;
    while (i < length) {
        const char c = text[i];
        if (c == '\\') {
            // The step may pass the end when the text stops at a backslash; the loop then ends and
            // length is returned, so the result stays in range.
            i += 2;
            continue;
        }
        if (c == quote) {
            if (i + 1 < length && text[i + 1] == quote) {
                // A doubled quote is part of the literal: 'it''s' is one literal, not two.
                i += 2;
                continue;
            }
            *closed = 1;
            return i + 1;
        }
        ++i;
    }
    *closed = 0;
    return length;
}

// The last four tokens, newest first. Four is what the longest pattern needs: in IDENTIFIED WITH
// plugin BY, the word IDENTIFIED is at back 4. Callers must pass back from 1 to 4; unfilled slots
// have kind kNone and match nothing.
class History {
public:
    void Push(const Token& t) {
        for (int i = kSize - 1; i > 0; --i) m_tokens[i] = m_tokens[i - 1];
        m_tokens[0] = t;
    }
    // back 1 = the last token.
    const Token& At(int back) const { return m_tokens[back - 1]; }
    int IsWord(int back, const char* word) const {
        const Token& t = At(back);
        return t.kind == kWord && t.word == word;
    }
    int IsPunct(int back, char c) const {
        const Token& t = At(back);
        return t.kind == kPunct && t.punct == c;
    }
    void Clear() {
        for (Token& t : m_tokens) t = Token();
    }

private:
    static const int kSize = 4;
    Token m_tokens[kSize];
};

// The word must match whole and already be upper-cased, so a column named password_hint is not
// taken for the function.
int IsPasswordFunction(const std::string& word) { return word == "PASSWORD" || word == "OLD_PASSWORD"; }
int IsReplicationPassword(const std::string& word) { return word == "MASTER_PASSWORD" || word == "SOURCE_PASSWORD"; }

}  // namespace

int RedactSecrets(const char* text, size_t length, qxString& out) {
    // The output is emptied before the text is read, so text must not point into out.
    out.Clear();
    if (!text) return 0;
    if (!MayHoldSecret(text, length)) {
        out.SetAs(text, static_cast<int>(length));
        return 0;
    }
    std::string result;
    result.reserve(length + 8);
    History history;
    int identified = 0;   // IDENTIFIED seen in this statement
    int setPassword = 0;  // this statement is SET PASSWORD
    int statementWords = 0;
    int inExecutableComment = 0;
    int count = 0;
    size_t i = 0;
    while (i < length) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Comments.
        if (c == '/' && i + 1 < length && text[i + 1] == '*') {
            size_t j = i + 2;
            if (j < length && (text[j] == '!' || (text[j] == 'M' && j + 1 < length && text[j + 1] == '!'))) {
                j += text[j] == '!' ? 1 : 2;
                while (j < length && text[j] >= '0' && text[j] <= '9') ++j;
                result.append(text + i, j - i);
                i = j;
                inExecutableComment = 1;
                continue;
            }
            const char* end = nullptr;
            for (size_t k = j; k + 1 < length; ++k)
                if (text[k] == '*' && text[k + 1] == '/') {
                    end = text + k + 2;
                    break;
                }
            const size_t stop = end ? static_cast<size_t>(end - text) : length;
            result.append(text + i, stop - i);
            i = stop;
            continue;
        }
        if (c == '*' && inExecutableComment && i + 1 < length && text[i + 1] == '/') {
            result.append("*/");
            i += 2;
            inExecutableComment = 0;
            continue;
        }
        // Two dashes open a comment only before a blank, a control character or the end of the
        // text, so 5--1 stays arithmetic.
        if (c == '#' || (c == '-' && i + 1 < length && text[i + 1] == '-' &&
                         (i + 2 >= length || static_cast<unsigned char>(text[i + 2]) <= ' '))) {
            size_t stop = i;
            while (stop < length && text[stop] != '\n') ++stop;
            result.append(text + i, stop - i);
            i = stop;
            continue;
        }
        if (c <= ' ') {
            result.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            int closed = 0;
            const size_t end = LiteralEnd(text, length, i, &closed);
            int secret = 0;
            // This refers to the newest history slot, so it must be used before the Push below
            // overwrites it.
            const Token& last = history.At(1);
            if (last.kind == kWord) {
                // The word before the literal decides. BY needs IDENTIFIED directly before it or
                // the form IDENTIFIED WITH plugin, so GROUP BY 'x' is kept. USING and REPLACE
                // depend on the statement flags instead, because IDENTIFIED may lie further back
                // than the history reaches.
                if (IsPasswordFunction(last.word) || IsReplicationPassword(last.word)) secret = 1;
                else if (last.word == "BY" &&
                         (history.IsWord(2, "IDENTIFIED") || (history.IsWord(4, "IDENTIFIED") && history.IsWord(3, "WITH"))))
                    secret = 1;
                else if (last.word == "AS" && history.IsWord(4, "IDENTIFIED") && history.IsWord(3, "WITH"))
                    secret = 1;
                else if (last.word == "USING" && identified)
                    secret = 1;
                else if (last.word == "REPLACE" && (identified || setPassword))
                    secret = 1;
            } else if (last.kind == kPunct) {
                // Covers PASSWORD('x') and, after an equals sign, MASTER_PASSWORD = 'x'. In SET
                // PASSWORD FOR 'u'@'h' = 'x', the user and host follow FOR and @ and are kept;
                // only the value after the equals sign is masked.
                if (last.punct == '(' && history.At(2).kind == kWord && IsPasswordFunction(history.At(2).word))
                    secret = 1;
                else if (last.punct == '=' &&
                         (setPassword || (history.At(2).kind == kWord && IsReplicationPassword(history.At(2).word))))
                    secret = 1;
            }
            if (secret) {
                // Both quotes are written even if the literal was cut off: IDENTIFIED BY 'abc
                // becomes IDENTIFIED BY '***'. The fixed mask also hides the length.
                result.push_back(static_cast<char>(c));
                result.append("***");
                result.push_back(static_cast<char>(c));
                ++count;
            } else {
                result.append(text + i, end - i);
            }
            (void)closed;
            Token t;
            t.kind = kLiteral;
            history.Push(t);
            i = end;
            continue;
        }
        if (c == '`') {
            size_t j = i + 1;
            while (j < length) {
                if (text[j] == '`') {
                    if (j + 1 < length && text[j + 1] == '`') {
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                ++j;
            }
            result.append(text + i, j - i);
            Token t;
            t.kind = kWord;  // a quoted name never reads as a keyword
            t.word = "`";
            // The name still takes one slot, so IDENTIFIED WITH `plugin` BY finds IDENTIFIED at
            // back 4.
            history.Push(t);
            i = j;
            continue;
        }
        if (IsWordChar(c)) {
            size_t j = i;
            while (j < length && IsWordChar(static_cast<unsigned char>(text[j]))) ++j;
            Token t;
            t.kind = kWord;
            t.word.assign(text + i, j - i);
            for (char& ch : t.word)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            if (t.word == "IDENTIFIED") identified = 1;
            // PASSWORD must be the second word, straight after SET; the count is raised only
            // afterwards, so it is 1 here.
            if (statementWords == 1 && t.word == "PASSWORD" && history.IsWord(1, "SET")) setPassword = 1;
            ++statementWords;
            result.append(text + i, j - i);
            history.Push(t);
            i = j;
            continue;
        }
        // Punctuation.
        result.push_back(static_cast<char>(c));
        ++i;
        if (c == ';') {
            // The flags and history belong to one statement; without the reset, an earlier
            // IDENTIFIED would mask a literal after REPLACE in the next one.
            identified = setPassword = statementWords = 0;
            history.Clear();
            continue;
        }
        Token t;
        t.kind = kPunct;
        t.punct = static_cast<char>(c);
        history.Push(t);
    }
    if (count == 0) {
        out.SetAs(text, static_cast<int>(length));
        return 0;
    }
    out.SetAs(result.data(), static_cast<int>(result.size()));
    return count;
}

int RedactSecrets(qxString& text) {
    // A second buffer is needed because the scan clears its output first; text is replaced only
    // when something was masked.
    qxString out;
    const int count = RedactSecrets(text.GetText(), text.GetLength(), out);
    if (count) text.SetAs(out);
    return count;
}
