// The statements this system sends to monitored servers by itself, and the comparison of a
// Performance Schema digest text with them.
#include "collect/ownstatements.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include "collect/populatemysql.h"
#include "src/qxmysql.h"
#include "sniff/performanceschemasniffer.h"
#include "sniff/queryexplain.h"
#include "sniff/sniffer.h"

const char kPreparedExecutionsSql[] =
    "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_STMT_EXECUTE'";

namespace {

// Texts sent as they stand by their owners beside the collection's and the Performance Schema
// sniffer's, which each lists its own (PopulateMySQL::StatementText and OwnStatementTexts,
// PerformanceSchemaSniffer::OwnStatementTexts), so the list cannot drift from what is sent.
const char* const kOwnTexts[] = {
    // sniff/processlistsniffer.cpp (MariaDB's with TIME_MS) and the real-time profiler's open tables.
    "SHOW FULL PROCESSLIST",
    Sniffer::kMariaDbProcessListStatement,
    "SHOW OPEN TABLES",
};

// A digest text at least this long may have been cut at the server's digest limit (1024 bytes by
// default; the rendered text is a little shorter than the limit's tokens).
const size_t kCutDigestBytes = 256;

bool IsWordChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// The server's own spellings of a keyword, mapped back to the one the statements use.
std::string Unalias(std::string word) {
    if (word.compare(0, 8, "SQL_TSI_") == 0) return word.substr(8);
    if (word == "SYSTEM_USER" || word == "SESSION_USER") return "USER";
    if (word == "SCHEMAS") return "DATABASES";
    if (word == "FIELDS") return "COLUMNS";
    return word;
}

std::vector<std::string> Tokens(const char* s, size_t n) {
    std::vector<std::string> out;
    size_t i = 0;
    bool inExecutable = false;
    while (i < n) {
        const char c = s[i];
        if (isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '/' && i + 2 < n && s[i + 1] == '*' && (s[i + 2] == '!' || (s[i + 2] == 'M' && i + 3 < n && s[i + 3] == '!'))) {
            // An executable comment: its text counts, its version does not.
            i += s[i + 2] == '!' ? 3 : 4;
            while (i < n && isdigit(static_cast<unsigned char>(s[i]))) ++i;
            inExecutable = true;
        } else if (c == '*' && inExecutable && i + 1 < n && s[i + 1] == '/') {
            i += 2;
            inExecutable = false;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            const char* end = static_cast<const char*>(memmem(s + i + 2, n - i - 2, "*/", 2));
            i = end ? static_cast<size_t>(end - s) + 2 : n;
        } else if (c == '#' || (c == '-' && i + 2 < n && s[i + 1] == '-' && isspace(static_cast<unsigned char>(s[i + 2])))) {
            while (i < n && s[i] != '\n') ++i;
        } else if (c == '`') {
            std::string word;
            for (++i; i < n; ++i) {
                if (s[i] == '`') {
                    if (i + 1 < n && s[i + 1] == '`') {
                        word.push_back('`');
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                word.push_back(static_cast<char>(toupper(static_cast<unsigned char>(s[i]))));
            }
            out.push_back(word);
        } else if (c == '\'' || c == '"') {
            for (++i; i < n; ++i) {
                if (s[i] == '\\') {
                    ++i;
                } else if (s[i] == c) {
                    if (i + 1 < n && s[i + 1] == c) {
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
            }
            out.push_back("?");
        } else if (isdigit(static_cast<unsigned char>(c)) || (c == '.' && i + 1 < n && isdigit(static_cast<unsigned char>(s[i + 1]))) ||
                   ((c == '-' || c == '+') && i + 1 < n && isdigit(static_cast<unsigned char>(s[i + 1])) &&
                    (out.empty() || out.back() == "(" || out.back() == ","))) {
            // A number, with its sign where it starts an argument (the server takes "-1" there
            // as one literal).
            ++i;
            while (i < n && (IsWordChar(s[i]) || s[i] == '.' ||
                             ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E'))))
                ++i;
            out.push_back("?");
        } else if (c == '%' && i + 1 < n && (s[i + 1] == 'd' || s[i + 1] == 'l' || s[i + 1] == 's')) {
            i += 1;
            while (i < n && isalpha(static_cast<unsigned char>(s[i]))) ++i;
            out.push_back("?");
        } else if (IsWordChar(c)) {
            std::string word;
            while (i < n && IsWordChar(s[i])) word.push_back(static_cast<char>(toupper(static_cast<unsigned char>(s[i++]))));
            out.push_back(Unalias(word));
        } else if (c == '.' && i + 2 < n && s[i + 1] == '.' && s[i + 2] == '.') {
            out.push_back("...");
            i += 3;
        } else if (c == ';') {
            ++i;
        } else {
            static const char* const kPairs[] = {"<=>", "<=", ">=", "<>", "!=", "||", "&&", ":="};
            size_t taken = 1;
            for (const char* p : kPairs) {
                const size_t len = strlen(p);
                if (i + len <= n && memcmp(s + i, p, len) == 0) {
                    taken = len;
                    break;
                }
            }
            out.emplace_back(s + i, taken);
            i += taken;
        }
    }
    return out;
}

struct OwnList {
    std::set<std::string> shapes;
    std::vector<std::string> texts;
};

void AddText(OwnList& list, const char* text) {
    if (!text) return;
    for (const std::string& t : list.texts)
        if (t == text) return;
    list.texts.emplace_back(text);
    list.shapes.insert(OwnStatementShape(text, strlen(text)));
}

const OwnList& List() {
    static const OwnList list = [] {
        OwnList l;
        // The collector's statements of every kind, for every server kind and version it tells
        // apart.
        const int kinds[] = {PopulateMySQL::kStatus,        PopulateMySQL::kVariables,    PopulateMySQL::kReplicaStatus,
                             PopulateMySQL::kBinaryLogStatus, PopulateMySQL::kInnodbStatus, PopulateMySQL::kInnodbSupport,
                             PopulateMySQL::kPlugins};
        const long versions[] = {40000, 50700, 80000, 80400, 100400, 100501, 100502};
        for (int kind : kinds)
            for (int replication : {0, 2})
                for (int maria : {0, 1})
                    for (long version : versions) AddText(l, PopulateMySQL::StatementText(kind, replication, maria, version));
        std::vector<std::string> owned;
        PopulateMySQL::OwnStatementTexts(owned);
        PerformanceSchemaSniffer::OwnStatementTexts(owned);
        for (const std::string& text : owned) AddText(l, text.c_str());
        for (const char* text : kOwnTexts) AddText(l, text);
        // EXPLAIN's own statements (sniff/queryexplain.cpp): a running thread's plan, the
        // explain account's grants and roles, the filter's catalogue reads.
        std::vector<std::string> explainTexts;
        ExplainOwnStatementTexts(explainTexts);
        for (const std::string& text : explainTexts) AddText(l, text.c_str());
        // Every connection's follow-up of the server's long_query_time (src/qxmysql.h).
        AddText(l, (std::string(qxMysql::kFollowLongQueryTimeSql) + "0").c_str());
        AddText(l, kPreparedExecutionsSql);
        return l;
    }();
    return list;
}

}  // namespace

std::string OwnStatementShape(const char* text, size_t length, bool* cut) {
    std::vector<std::string> tokens = Tokens(text ? text : "", text ? length : 0);
    // A digest cut at its limit ends in "..." that follows no literal list.
    bool truncated = false;
    if (!tokens.empty() && tokens.back() == "..." &&
        !(tokens.size() >= 3 && tokens[tokens.size() - 2] == "," && tokens[tokens.size() - 3] == "?")) {
        tokens.pop_back();
        // The last token kept may itself be cut short.
        if (!tokens.empty()) tokens.pop_back();
        truncated = true;
    }
    if (cut) *cut = truncated;
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string token = tokens[i];
        // A list of literals, "?, ?, ?" or the server's "?, ...", is one token.
        if (token == "?" && i + 2 < tokens.size() && tokens[i + 1] == "," &&
            (tokens[i + 2] == "?" || tokens[i + 2] == "...")) {
            while (i + 2 < tokens.size() && tokens[i + 1] == "," && (tokens[i + 2] == "?" || tokens[i + 2] == "..."))
                i += 2;
            token = "?,...";
        }
        if (!out.empty()) out.push_back(' ');
        out += token;
    }
    return out;
}

bool IsOwnStatementDigest(const char* text, size_t length) {
    if (!text || !length) return false;
    bool cut = false;
    const std::string shape = OwnStatementShape(text, length, &cut);
    if (shape.empty()) return false;
    const OwnList& list = List();
    if (list.shapes.count(shape)) return true;
    // A digest longer than the server keeps is cut, at a token ("..." after it on some
    // servers, nothing on MariaDB): a long digest matches the statement of the list that starts
    // with the tokens it kept, the last one left out as it may be cut short. A start this short
    // could be anyone's.
    if (!cut && length < kCutDigestBytes) return false;
    std::string kept = shape;
    if (!cut) {
        const size_t blank = kept.rfind(' ');
        kept.erase(blank == std::string::npos ? 0 : blank);
    }
    if (kept.size() < 64) return false;
    const std::string prefix = kept + " ";
    auto it = list.shapes.lower_bound(prefix);
    return it != list.shapes.end() && it->compare(0, prefix.size(), prefix) == 0;
}

const std::vector<std::string>& OwnStatementTexts() { return List().texts; }
