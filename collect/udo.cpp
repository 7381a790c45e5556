// Udo: the custom-object record.
#include "collect/udo.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/qxlockguard.h"

namespace {

// The piece [text, text + length) without surrounding white space equals name ignoring case.
int PieceEquals(const char* text, int length, const char* name) {
    while (length > 0 && isspace(static_cast<unsigned char>(*text))) ++text, --length;
    while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1]))) --length;
    // The piece is not terminated at its end, so the lengths must agree before the texts are
    // compared. Without that test, name "id" would match the piece "id2". Only the piece is
    // trimmed; name is taken as it is.
    size_t n = strlen(name);
    return static_cast<size_t>(length) == n && strncasecmp(text, name, n) == 0;
}

}  // namespace

Udo::Udo() = default;

// The read lock on other is held for the whole copy, so all its members come from one moment. The
// new record's own lock is not needed, because no other thread can know the record yet.
Udo::Udo(const Udo& other) {
    qxReadGuard guard(other.m_lock);
    m_id = other.m_id;
    m_lastStartTime = other.m_lastStartTime;
    m_name.SetAs(other.m_name);
    m_md5.SetAs(other.m_md5);
    for (qxDictionaryIterator it(other.m_properties); !it.IsEnd(); it.Next()) {
        const qxString* value = static_cast<const qxString*>(it.GetValue());
        // Each value is copied into a new qxString because every record's dictionary is set up
        // with DeleteEntry for its own entries. Sharing the pointers would leave two dictionaries
        // responsible for one object.
        m_properties.Insert(it.GetKey()->GetText(), new qxString(value ? value->GetText() : ""));
    }
}

Udo::~Udo() {
    // Waits for a reader that is still inside an accessor.
    m_lock.WriteLock();
    // The lock is itself a member and is destroyed after this body, so it must be released first.
    // Callers must make sure that no thread starts a new accessor once destruction has begun.
    m_lock.Unlock();
}

int32_t Udo::GetId() const {
    qxReadGuard guard(m_lock);
    return m_id;
}

void Udo::SetId(int32_t id) {
    qxWriteGuard guard(m_lock);
    m_id = id;
}

void Udo::GetName(qxString& out) const {
    qxReadGuard guard(m_lock);
    out.SetAs(m_name);
}

void Udo::SetName(const char* name) {
    qxWriteGuard guard(m_lock);
    m_name.SetAs(name ? name : "");
}

void Udo::GetMd5(qxString& out) const {
    qxReadGuard guard(m_lock);
    out.SetAs(m_md5);
}

void Udo::SetMd5(const char* md5) {
    qxWriteGuard guard(m_lock);
    m_md5.SetAs(md5 ? md5 : "");
}

int32_t Udo::GetLastStartTime() const {
    qxReadGuard guard(m_lock);
    return m_lastStartTime;
}

void Udo::SetLastStartTime(int32_t time) {
    qxWriteGuard guard(m_lock);
    m_lastStartTime = time;
}

void Udo::SetProperty(const char* name, const char* value) {
    // The copy is built before the lock is taken, which keeps the allocation out of the locked
    // section. The dictionary holds the pointer from Insert on, so it must not be deleted here.
    qxString* copy = new qxString(value ? value : "");
    qxWriteGuard guard(m_lock);
    m_properties.Insert(name ? name : "", copy);
}

// Takes no lock of its own, because the overload it calls takes the write lock.
void Udo::SetProperty(const qxString& name, const qxString& value) {
    SetProperty(name.GetText(), value.GetText());
}

// The caller must hold m_lock and keep it while it uses *value: the pointer leads into the
// dictionary, and a SetProperty on another thread may replace that entry. This is why the public
// getters copy the text out before their guard ends.
int Udo::FindLocked(const char* name, const qxString** value) const {
    *value = static_cast<const qxString*>(m_properties.Find(name ? name : ""));
    return *value != nullptr;
}

int Udo::FindProperty(const qxString& name, qxString& out) const {
    qxReadGuard guard(m_lock);
    const qxString* value;
    if (!FindLocked(name.GetText(), &value)) return 0;
    out.SetAs(*value);
    return 1;
}

int Udo::GetProperty(const char* name, qxString& out) const {
    out.Clear();
    qxReadGuard guard(m_lock);
    const qxString* value;
    if (FindLocked(name, &value)) out.SetAs(*value);
    return out.GetLength() != 0;
}

// The fallback applies only to a property that does not exist. One that exists but is empty or not
// numeric gives atoi's 0, so a "collectionInterval" of "60" gives 60, an empty one 0 and an absent
// one -1.
int Udo::IntProperty(const char* name, int missing) const {
    qxReadGuard guard(m_lock);
    const qxString* value;
    if (!FindLocked(name, &value)) return missing;
    return atoi(value->GetText());
}

int Udo::IsEnabled() const { return IntProperty("enabled", 0); }

// The flag has no field of its own: it is stored as the text property that IsEnabled reads back.
// SetProperty does the locking.
void Udo::SetEnabled(int enabled) {
    qxString text;
    text.Sprintf("%d", enabled);
    SetProperty("enabled", text.GetText());
}

int Udo::GetCollectionInterval() const { return IntProperty("collectionInterval", -1); }

int Udo::GetPurgingInterval() const { return IntProperty("purgingInterval", -1); }

int Udo::GetKeyColumnCount() const {
    qxReadGuard guard(m_lock);
    const qxString* value;
    if (!FindLocked("keyColumns", &value)) return 0;
    int count = 0;
    // The visitor returns 0 so that the walk reaches the end and count covers the whole list.
    // Empty pieces in the middle count too: "id,,host," gives 3.
    ForEachPiece(value->GetText(), [](const char*, int) { return 0; }, &count);
    return count;
}

int Udo::IsKeyColumn(const char* column) const {
    qxReadGuard guard(m_lock);
    const qxString* value;
    // column is tested first because PieceEquals calls strlen on it.
    if (!column || !FindLocked("keyColumns", &value)) return 0;
    return ForEachPiece(value->GetText(),
                        [column](const char* piece, int length) { return PieceEquals(piece, length, column); });
}

int Udo::AppliesToServer(const qxString& serverName) const {
    qxReadGuard guard(m_lock);
    const qxString* value;
    // A record without the property is not restricted to any server, so absence means yes here,
    // unlike in IsKeyColumn.
    if (!FindLocked("servers", &value)) return 1;
    if (value->GetLength() == 0 || value->EqualsNoCase("all")) return 1;
    const char* name = serverName.GetText();
    return ForEachPiece(value->GetText(),
                        [name](const char* piece, int length) { return PieceEquals(piece, length, name); });
}

namespace {

bool IsWordChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

bool WordIs(const char* word, size_t length, const char* expected) {
    return strlen(expected) == length && strncasecmp(word, expected, length) == 0;
}

// One token of a statement outside comments: a word, a quoted text (quote holds its quote
// character) or any other single character.
struct Token {
    char kind;  // 'w', 'q' or 'p'
    char quote;
    const char* start;
    size_t length;
    // Only bare words can match, so a quoted `select` is never taken for the keyword.
    bool Is(const char* word) const { return kind == 'w' && WordIs(start, length, word); }
    bool IsChar(char c) const { return kind == 'p' && *start == c; }
};

// The index after the parenthesis that closes the one at open, or 0 when it is not closed.
size_t AfterClosing(const std::vector<Token>& tokens, size_t open) {
    // Quoted texts are single tokens, so a parenthesis inside one does not change the depth. A
    // real result is at least open + 2, which leaves 0 free to mean "not closed".
    int depth = 0;
    for (size_t i = open; i < tokens.size(); ++i) {
        if (tokens[i].IsChar('(')) ++depth;
        else if (tokens[i].IsChar(')') && --depth == 0) return i + 1;
    }
    return 0;
}

// A statement that begins with WITH: its common table expressions
//   WITH [RECURSIVE] name [(columns)] AS (body) [, name [(columns)] AS (body)]...
// must be followed by a SELECT (also in parentheses). 1, or 0 with why in problem.
int WithLeadsToSelect(const std::vector<Token>& tokens, const char*& problem) {
    // Token 0 is WITH itself. For "WITH a AS (SELECT 1) SELECT 2" the name is token 1, AS is 2,
    // the body spans 3 to 6, and the SELECT at 7 decides the result.
    size_t i = 1;
    if (i < tokens.size() && tokens[i].Is("RECURSIVE")) ++i;
    for (;;) {
        // A name is a word or a quoted identifier, never a text in single quotes.
        const bool named =
            i < tokens.size() && (tokens[i].kind == 'w' || (tokens[i].kind == 'q' && tokens[i].quote != '\''));
        if (!named) {
            problem = "WITH must name a common table expression";
            return 0;
        }
        ++i;
        if (i < tokens.size() && tokens[i].IsChar('(')) i = AfterClosing(tokens, i);
        // i is 0 here when the column list was not closed, so it must be tested before it is used
        // as an index.
        if (!i || i >= tokens.size() || !tokens[i].Is("AS") || i + 1 >= tokens.size() || !tokens[i + 1].IsChar('(')) {
            problem = "a common table expression is written name AS (SELECT ...)";
            return 0;
        }
        i = AfterClosing(tokens, i + 1);
        if (!i) {
            problem = "a common table expression is not closed";
            return 0;
        }
        if (i < tokens.size() && tokens[i].IsChar(',')) {
            ++i;
            continue;
        }
        break;
    }
    while (i < tokens.size() && tokens[i].IsChar('(')) ++i;
    // Only the first word after the expressions is examined, which turns down forms such as WITH
    // ... DELETE that begin with an accepted word but change data.
    if (i < tokens.size() && tokens[i].Is("SELECT")) return 1;
    problem = "after WITH the main statement must be a SELECT";
    return 0;
}

}  // namespace

int Udo::CheckReadStatement(const char* sql, qxString& message) {
    static const char kRule[] =
        "A custom SQL object runs one read statement (SELECT, WITH, SHOW, DESC or DESCRIBE)";
    const char* p = sql ? sql : "";
    // 0 until the first token, 1 once an accepted first word was seen, -1 when the statement began
    // with something else. The -1 is never raised again, so the check after the loop refuses the
    // statement; "(SELECT 1)" ends that way.
    int words = 0;
    int ended = 0;  // a ";" was seen: only blanks and comments may follow
    std::vector<Token> tokens;
    while (*p) {
        const char c = *p;
        if (isspace(static_cast<unsigned char>(c))) {
            ++p;
            continue;
        }
        // "--" opens a comment only before white space or the end of the text, as in MySQL; "5--3"
        // remains an expression.
        if (c == '#' || (c == '-' && p[1] == '-' && (p[2] == 0 || isspace(static_cast<unsigned char>(p[2]))))) {
            while (*p && *p != '\n') ++p;
            continue;
        }
        if (c == '/' && p[1] == '*') {
            // The server runs the content of these comments, so skipping them like ordinary ones
            // would hide code from the checks below.
            if (p[2] == '!' || ((p[2] == 'M' || p[2] == 'm') && p[3] == '!')) {
                message.Sprintf("%s: executable comments are not accepted.", kRule);
                return 0;
            }
            const char* end = strstr(p + 2, "*/");
            if (!end) {
                message.Sprintf("%s: the statement has an unterminated comment.", kRule);
                return 0;
            }
            p = end + 2;
            continue;
        }
        // This test comes after blanks and comments were skipped and before the ";" test, so
        // "SELECT 1; -- done" passes while "SELECT 1;;" is refused.
        if (ended) {
            message.Sprintf("%s: a second statement after \";\" is not accepted.", kRule);
            return 0;
        }
        if (c == ';') {
            ended = 1;
            ++p;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            const char* q = p + 1;
            while (*q) {
                // A backslash escapes the next character except inside backticks. Testing q[1]
                // keeps the step of two from passing the terminator.
                if (*q == '\\' && c != '`' && q[1]) {
                    q += 2;
                    continue;
                }
                if (*q == c) {
                    if (q[1] == c) {  // a doubled quote stands for itself
                        q += 2;
                        continue;
                    }
                    break;
                }
                ++q;
            }
            if (!*q) {
                message.Sprintf("%s: the statement has an unterminated quoted text.", kRule);
                return 0;
            }
            // The token covers both quote characters and points into sql without copying, so
            // tokens must not outlive that text.
            tokens.push_back({'q', c, p, static_cast<size_t>(q + 1 - p)});
            p = q + 1;
            if (!words) words = -1;  // a statement cannot start with a quoted text
            continue;
        }
        if (IsWordChar(c)) {
            const char* start = p;
            while (IsWordChar(*p)) ++p;
            const size_t length = static_cast<size_t>(p - start);
            tokens.push_back({'w', 0, start, length});
            if (words == 0) {
                if (!WordIs(start, length, "SELECT") && !WordIs(start, length, "WITH") &&
                    !WordIs(start, length, "SHOW") && !WordIs(start, length, "DESC") &&
                    !WordIs(start, length, "DESCRIBE")) {
                    // At most 32 characters of the word are shown, to keep the message short.
                    message.Sprintf("%s: \"%.*s\" is not a read statement.", kRule, static_cast<int>(length > 32 ? 32 : length),
                                    start);
                    return 0;
                }
                // The two words are refused wherever they stand bare, not just after INTO. A
                // quoted `outfile` is a different token and passes.
                words = 1;
            } else if (WordIs(start, length, "OUTFILE") || WordIs(start, length, "DUMPFILE")) {
                message.Sprintf("%s: INTO OUTFILE and INTO DUMPFILE are not accepted.", kRule);
                return 0;
            }
            continue;
        }
        if (words == 0) words = -1;
        tokens.push_back({'p', 0, p, 1});
        ++p;
    }
    if (words <= 0) {
        message.Sprintf("%s: the statement is empty or does not begin with one of these words.", kRule);
        return 0;
    }
    const char* problem = nullptr;
    // words is 1 here, so tokens is not empty and its first entry is the accepted first word.
    if (tokens[0].Is("WITH") && !WithLeadsToSelect(tokens, problem)) {
        message.Sprintf("%s: %s.", kRule, problem);
        return 0;
    }
    return 1;
}
