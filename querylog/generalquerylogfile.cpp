#include "querylog/generalquerylogfile.h"

#include <json/json.h>

#include "registry/connectiondetails.h"
#include "src/qxnormalize.h"
#include "src/qxrdsclient.h"

namespace {

const char kSource[] = "generalquerylogfile";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Caseless word at p followed by a blank or the end.
bool IsWord(const char* p, const char* stop, const char* word) {
    const size_t n = strlen(word);
    if (static_cast<size_t>(stop - p) < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return p + n == stop || IsBlank(p[n]);
}

// The time stamp at the start of a line: "YYMMDD HH:MM:SS" (the hour may be blank-padded) or
// ISO "YYYY-MM-DDTHH:MM:SS...". Its end, or null without one.
const char* StampEnd(const char* p, const char* stop) {
    if (stop - p >= 19 && IsDigit(p[0]) && IsDigit(p[3]) && p[4] == '-' && p[7] == '-' && p[10] == 'T') {
        while (p < stop && !IsBlank(*p)) ++p;
        return p;
    }
    const char* q = p;
    while (q < stop && IsDigit(*q)) ++q;
    if (q - p != 6) return nullptr;
    while (q < stop && IsBlank(*q)) ++q;
    int colons = 0;
    const char* t = q;
    while (t < stop && (IsDigit(*t) || *t == ':')) colons += *t++ == ':';
    return colons == 2 && t > q ? t : nullptr;
}

}  // namespace

int GeneralQueryLogFile::Populate(const AnalyzerFilter& filter, const LogFileDetails& file,
                                  const ConnectionDetails& server, qxSQLite* target, const qxString& sessionKey,
                                  const qxString& taskKey, int*, int*) {
    SetWorkTableName(taskKey);
    SetProgressKeys(sessionKey, taskKey);
    SetTargetDb(target);
    SetSourceKind(kGeneralLog);
    m_readLimitReached = 0;
    m_lexer.Reset();
    m_inText = false;
    if (IsCancelled()) return 0;
    static const LogKind kGeneral = {"General query log", kSource, kRdsFilterGeneral, "general/mysql-general.log", 2,
                                     nullptr};
    return ReadLog(kGeneral, filter, file, server);
}

bool GeneralQueryLogFile::ProcessText(const char* text, size_t length, const AnalyzerFilter& filter, int utc) {
    return m_lines.Feed(text, length, [&](const char* line, size_t n) { return ParseLine(line, n, filter, utc); });
}

bool GeneralQueryLogFile::ParseLine(const char* line, size_t length, const AnalyzerFilter& filter, int utc) {
    const char* p = line;
    const char* stop = line + length;
    while (stop > p && (stop[-1] == '\r' || stop[-1] == '\n')) --stop;
    if (m_inText && m_lexer.Open()) {
        // Inside a quoted text or block comment of the last statement: a line of that text.
        m_lexer.Line(p, static_cast<size_t>(stop - p));
        return true;
    }
    if (IsServerStartBanner(p, stop)) {
        // The server started again: its thread ids start again from 1.
        m_connections.clear();
        m_inText = false;
        return true;
    }
    int64_t time = 0;
    if (const char* stampEnd = ReadStamp(p, stop, utc, &time)) {
        if (time) m_lastTimestamp = time;
        p = stampEnd;
    }
    while (p < stop && IsBlank(*p)) ++p;
    const char* id = p;
    while (p < stop && IsDigit(*p)) ++p;
    if (p == id || p == stop || !IsBlank(*p)) {
        // No command line: a line of the last statement's text, or nothing.
        if (m_inText) m_lexer.Line(line, static_cast<size_t>(stop - line));
        return true;
    }
    const std::string connection(id, static_cast<size_t>(p - id));
    while (p < stop && IsBlank(*p)) ++p;
    // A command line: the statement text it carries (Query, Execute, Prepare) is lexed afresh.
    m_lexer.Reset();
    m_inText = false;
    size_t word = 0;
    if (IsWord(p, stop, "query")) word = 5;
    else if (IsWord(p, stop, "execute")) word = 7;
    else if (IsWord(p, stop, "prepare")) word = 7;
    if (word) {
        m_inText = true;
        m_lexer.Line(p + word, static_cast<size_t>(stop - (p + word)));
    }
    if (IsWord(p, stop, "connect")) {
        // "user@host on db using TCP/IP": the text before " on". A failed login ("Access denied
        // for user ...") or a proxied one ("user@host as other on db") leaves the account unknown.
        const char* a = p + 7;
        while (a < stop && IsBlank(*a)) ++a;
        const char* e = a;
        while (e < stop && !IsBlank(*e)) ++e;
        const char* next = e;
        while (next < stop && IsBlank(*next)) ++next;
        if (e > a && memchr(a, '@', static_cast<size_t>(e - a)) && !IsWord(next, stop, "as"))
            m_connections[connection].assign(a, static_cast<size_t>(e - a));
        else
            m_connections.erase(connection);
        return true;
    }
    if (IsWord(p, stop, "quit")) {
        m_connections.erase(connection);
        return true;
    }
    if (IsWord(p, stop, "change")) {
        // "Change user" names the new account before the server checks it; after a refusal the
        // connection goes on as the account it had. Which one it is cannot be told from the log.
        const char* u = p + 6;
        while (u < stop && IsBlank(*u)) ++u;
        if (IsWord(u, stop, "user")) m_connections.erase(connection);
        return true;
    }
    if (m_lookingBack) return true;
    // A statement sent as text ("Query") and one run through the binary protocol ("Execute", with
    // its values) is the text after the command word: both forms fold into one row. A "Prepare"
    // line runs nothing (its text holds "?" for the values), so it adds nothing.
    if (!word || IsWord(p, stop, "prepare")) return true;
    const char* s = p + word;
    while (s < stop && (IsBlank(*s) || *s == '(' || *s == ')')) ++s;
    if (s == stop) return true;
    if (!time) time = m_lastTimestamp;
    if (!time) return true;

    GeneralLogEntry& e = Entry();
    e.connectionId.SetAs(connection.c_str());
    auto user = m_connections.find(connection);
    e.userHost.SetAs(user == m_connections.end() ? "" : user->second.c_str());
    e.entryTime.Sprintf("%lld", static_cast<long long>(time));
    const int maxLength = m_maxQueryLength;
    const size_t n = static_cast<size_t>(stop - s);
    const size_t cut = maxLength > 0 && n > static_cast<size_t>(maxLength) ? static_cast<size_t>(maxLength) : n;
    if (filter.replaceLiterals) {
        e.exampleQuery.SetAs(s, static_cast<int>(cut));
        m_statement.Clear();
        NormalizeQuery(s, n, m_statement, maxLength);
        e.statement.SetAs(m_statement);
    } else {
        e.statement.SetAs(s, static_cast<int>(cut));
        e.exampleQuery.Clear();
    }
    m_entriesParsed = 1;
    return InsertOrCount(filter);
}

const char* GeneralQueryLogFile::ReadStamp(const char* p, const char* stop, int utc, int64_t* time) {
    const char* stampEnd = StampEnd(p, stop);
    if (!stampEnd) return nullptr;
    m_text.SetAs(p, static_cast<int>(stampEnd - p));
    const int64_t stamp = LogStamp(m_text, m_out, utc);
    if (stamp >= 0) *time = stamp;
    return stampEnd;
}

void GeneralQueryLogFile::SetLastStamp(int64_t stamp) {
    // A text parsed on its own (a cloud portion, read newest first): the connections are those
    // its look-back found, none without one.
    m_lastTimestamp = stamp;
    m_lexer.Reset();
    m_inText = false;
    m_connections.swap(m_lookBackConnections);
    m_lookBackConnections.clear();
}

bool GeneralQueryLogFile::EndOfText(const AnalyzerFilter&, int) {
    m_lines.TakeCarry();
    return true;
}

size_t GeneralQueryLogFile::PortionHeadLength(const char* text, size_t length) {
    const char* nl = static_cast<const char*>(memchr(text, '\n', length));
    return nl ? static_cast<size_t>(nl - text) + 1 : length;
}

int64_t GeneralQueryLogFile::LookBack(const char* text, size_t length, int utc) {
    const int64_t saved = m_lastTimestamp;
    m_lastTimestamp = 0;
    m_lookingBack = 1;
    // The connections known at the end of this text serve the text that follows it (SetLastStamp
    // takes them); what the reader learnt elsewhere does not.
    std::unordered_map<std::string, std::string> current;
    current.swap(m_connections);
    const StatementLexer lexer = m_lexer;
    const bool inText = m_inText;
    m_lexer.Reset();
    m_inText = false;
    const AnalyzerFilter none;
    const char* stop = text + length;
    for (const char* p = text; p < stop;) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(stop - p)));
        ParseLine(p, static_cast<size_t>((nl ? nl : stop) - p), none, utc);
        p = nl ? nl + 1 : stop;
    }
    m_lookingBack = 0;
    m_lexer = lexer;
    m_inText = inText;
    m_lookBackConnections.swap(m_connections);
    m_connections.swap(current);
    const int64_t last = m_lastTimestamp;
    m_lastTimestamp = saved;
    return last;
}

void GeneralQueryLogFile::AppendGcsPage(const Json::Value& entries, std::string& text, bool) {
    int taken = 0;
    for (const Json::Value& entry : entries) {
        if (taken >= kGcsPageLines || static_cast<int64_t>(text.size()) > kGcsAnswerCap) break;
        if (!entry.isObject()) continue;
        const Json::Value& payload = entry["textPayload"];
        ++taken;
        if (!payload.isString()) continue;
        text += payload.asString();
        text += '\n';
    }
}
