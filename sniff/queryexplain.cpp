// The execution plan of one statement on a monitored server.
#include "sniff/queryexplain.h"

#include <string.h>
#include <ctype.h>
#include <strings.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <mysql.h>

#include "registry/connectiondetails.h"
#include "service/pathmgr.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxnormalize.h"

namespace {

const char kFailure[] = "Explain query failed!<br/>Error: %d, %s";
// What the reply says in place of the server's own text.
const char kConnectFailed[] = "Unable to connect to the server (the Qorval log has its message).";
// Nothing of the server's own words reaches the reply: its error number and message can carry
// what a function or a failed conversion read while the plan was made.
const char kServerFailed[] = "The server could not explain this statement.";
// Seconds an EXPLAIN may take on the server.
const int kExplainSeconds = 5;
// ER_TARGET_NOT_EXPLAINABLE (MariaDB: the thread runs nothing SHOW EXPLAIN can show),
// ER_EXPLAIN_NOT_SUPPORTED (MySQL: the same for EXPLAIN FOR CONNECTION), ER_NO_SUCH_THREAD.
const int kTargetNotExplainable = 1933;
const int kExplainNotSupported = 3012;
const int kNoSuchThread = 1094;
// Seconds a confirmed explain account stays confirmed before its grants are read again.
const int kAccountCheckSeconds = 60;

// The fixed statements the filter and the explain account's check send (ExplainOwnStatementTexts
// lists them with the role and thread forms). No IN lists: MariaDB's digest writes them "(...)",
// which the own-statement list does not read as a list of values.
const char kSchemataSql[] = "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA";
const char kUserPrivilegesSql[] = "SELECT GRANTEE, PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES";
const char kSchemaSelectGrantsSql[] =
    "SELECT GRANTEE, TABLE_SCHEMA FROM information_schema.SCHEMA_PRIVILEGES WHERE PRIVILEGE_TYPE = 'SELECT'";
const char kStoredFunctionsSql[] = "SELECT name FROM mysql.proc WHERE type = 'FUNCTION'";
const char kOwnRoutineRightsSql[] =
    "SELECT PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES WHERE GRANTEE = CONCAT('''', "
    "SUBSTRING_INDEX(CURRENT_USER(), '@', 1), '''@''', SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''') "
    "AND (PRIVILEGE_TYPE = 'SELECT' OR PRIVILEGE_TYPE = 'SHOW_ROUTINE')";
const char kRoutineFunctionsSql[] = "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION'";
const char kLoadableFunctionsSql[] = "SELECT name FROM mysql.func";
const char kViewsAndSequencesSql[] =
    "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_TYPE = 'VIEW' OR TABLE_TYPE = "
    "'SEQUENCE'";
const char kShowGrantsSql[] = "SHOW GRANTS";
const char kShowGrantsForSql[] = "SHOW GRANTS FOR ";
const char kSetRoleSql[] = "SET ROLE ";
const char kShowGrantsUsingSql[] = "SHOW GRANTS FOR CURRENT_USER() USING ";
const char kShowExplainSql[] = "SHOW EXPLAIN FOR %llu";
const char kExplainForConnectionSql[] = "EXPLAIN FOR CONNECTION %llu";

// The failure's log line, with the server's message when there is one.
void LogServerFailure(qxMysql& mysql, const ConnectionDetails& server, const QueryExplainOptions& options, int line,
                      const char* message) {
    const char* source = options.logSource ? options.logSource : "queryexplain";
    const int number = mysql.GetErrorNumber();
    const char* text = mysql.GetErrorText();
    if (number && text && *text)
        qxLogError(source, line, number, server.name.GetText(), "%s -- %s", message, text);
    else
        qxLogError(source, line, -1, server.name.GetText(), "%s", message);
}

// Offset of the first ";" of text outside quotes and comments, or -1. Executable comments
// ("/*!" and "/*M!") are statement text for the server, so their contents are scanned.
long FindStatementEnd(const char* text) {
    const char* p = text;
    while (*p) {
        const char c = *p;
        if (c == ';') return p - text;
        if (c == '\'' || c == '"' || c == '`') {
            ++p;
            while (*p && *p != c) {
                if (*p == '\\' && c != '`' && p[1]) ++p;
                ++p;
            }
            if (*p) ++p;
            continue;
        }
        if (c == '/' && p[1] == '*') {
            if (p[2] == '!' || (p[2] == 'M' && p[3] == '!')) {
                p += p[2] == '!' ? 3 : 4;
                continue;
            }
            const char* end = strstr(p + 2, "*/");
            if (!end) return -1;
            p = end + 2;
            continue;
        }
        if (c == '#' || (c == '-' && p[1] == '-' && (p[2] == ' ' || p[2] == '\t' || p[2] == '\n' || p[2] == '\r'))) {
            while (*p && *p != '\n') ++p;
            continue;
        }
        ++p;
    }
    return -1;
}

bool StartsWithWordNoCase(const char* text, const char* word) {
    const size_t n = strlen(word);
    return strncasecmp(text, word, n) == 0;
}

// Appends "name":"value" of the current row's column (by name; missing: "", NULL: "(NULL)").
void AppendField(qxMysql& mysql, qxString& body, const char* name, bool first) {
    const int column = mysql.GetColumnIndex(name);
    qxString value;
    if (column >= 0) {
        const char* text = mysql.GetValue(column);
        value.SetAs(text ? text : "(NULL)");
    }
    value.EscapeJSON();
    value.EscapeHTML(1);
    if (!first) body.Append(",");
    body.AddSprintf("\"%s\":\"%s\"", name, value.GetText());
}

bool IsIdentifierByte(unsigned char c) { return isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

const char* const kSystemSchemas[] = {"mysql", "sys", "information_schema", "performance_schema"};

bool IsSystemSchema(const char* name) {
    for (const char* schema : kSystemSchemas)
        if (strcasecmp(name, schema) == 0) return true;
    return false;
}

// "'user'@'host'" of the information_schema privilege tables: the user, false for a role.
bool GranteeUser(const char* grantee, std::string& user) {
    if (!grantee) return false;
    const char* at = strstr(grantee, "'@'");
    if (grantee[0] != '\'' || !at) return false;
    user.assign(grantee + 1, static_cast<size_t>(at - grantee - 1));
    return true;
}

}  // namespace

const char kExplainSystemSchema[] =
    "Statements that name the server's own schemas (mysql, sys, information_schema, performance_schema) are "
    "not explained.";
const char kExplainAccountUnknown[] =
    "This statement is not explained: query logs and Performance Schema also keep statements the server refused, "
    "and the analysis does not tell which account sent it. Analyze with user and host information to explain "
    "statements whose account may read their tables.";
const char kExplainAccountNotConfirmed[] =
    "This statement is not explained: query logs and Performance Schema also keep statements the server refused, "
    "and the server does not confirm that the statement's account holds SELECT on every schema it reads.";

const char kExplainPerformanceSchema[] =
    "This statement is not explained: Performance Schema also keeps statements the server refused, and its "
    "statement digests do not tell which account sent them.";
const char kExplainRoutine[] =
    "This statement is not explained: it calls a function that is not one of the server's own (a stored or "
    "loadable function), which would run while the plan is made.";
const char kExplainViewOrSequence[] =
    "This statement is not explained: it names a view or a sequence, whose definition would run while the plan "
    "is made.";
const char kExplainCatalogueUnread[] =
    "This statement is not explained: the server's list of stored and loadable functions, views and sequences "
    "could not be read, so it is not confirmed that only the plan would run.";
const char kExplainLogTextAccount[] =
    "This statement is not explained: it was read from a log file, whose text names its account but cannot prove "
    "it (a statement can hold lines that look like log entries). Statements of log files are explained only for "
    "users holding every right; read the log from the server's log tables to explain its statements.";
const char kExplainThreadAccountUnknown[] =
    "This statement is not explained: a thread shows its statement before the server checks its privileges, and "
    "the recording does not tell which account sent it.";
const char kExplainUnreadable[] =
    "This statement is not explained: it holds text that Qorval does not read as the server does (an executable "
    "comment, a control character, or a character outside ASCII outside quotes).";
const char kExplainNotBuiltin[] =
    "This statement is not explained: it calls a function that is not on Qorval's list of the server's built-in "
    "functions that only compute a value (stored and loadable functions, LOAD_FILE, SLEEP, BENCHMARK, the lock and "
    "sequence functions are not on it).";
const char kExplainWriteNotConverted[] =
    "This statement is not explained: it changes data, and only the rows of a single-table UPDATE or DELETE are "
    "explained (as the SELECT of those rows); an INSERT, a REPLACE, RETURNING or a DELETE of several tables is not.";
const char kExplainNotRunning[] = "Thread %llu is not running a statement whose plan the server can show.";
const char kExplainThreadGone[] = "Thread %llu is not on the server any more.";

namespace {

// One name of a statement: a bare word or a `quoted` / "quoted" name. qualifier: the name just
// before it across a "." ("" when none); call: "(" follows it (blanks and comments between);
// afterInto: it follows the word INTO (a table, never a function, even with "(" behind it).
struct NameToken {
    std::string name;
    std::string qualifier;
    bool call = false;
    bool afterInto = false;
};

// The names of one reading of the statement: backslashEscapes 1 takes a backslash inside '...'
// and "..." as an escape (the server's default), 0 as a plain character (NO_BACKSLASH_ESCAPES).
void ScanNames(const char* statement, int backslashEscapes, std::vector<NameToken>& out) {
    const char* p = statement ? statement : "";
    // The last name when nothing but blanks, comments and (for the qualifier) one "." followed it.
    long lastName = -1;
    bool dotAfterLast = false;
    bool lastWasInto = false;
    auto addName = [&](std::string name) {
        NameToken token;
        token.name = std::move(name);
        if (dotAfterLast && lastName >= 0) token.qualifier = out[static_cast<size_t>(lastName)].name;
        token.afterInto = lastWasInto || (!token.qualifier.empty() && lastName >= 0 &&
                                          out[static_cast<size_t>(lastName)].afterInto);
        lastWasInto = strcasecmp(token.name.c_str(), "INTO") == 0 && token.qualifier.empty();
        out.push_back(std::move(token));
        lastName = static_cast<long>(out.size()) - 1;
        dotAfterLast = false;
    };
    auto other = [&]() {
        lastName = -1;
        dotAfterLast = false;
        lastWasInto = false;
    };
    while (*p) {
        const char c = *p;
        if (c == '\'') {
            ++p;
            while (*p && *p != '\'') {
                if (backslashEscapes && *p == '\\' && p[1]) ++p;
                ++p;
            }
            if (*p) ++p;
            other();
            continue;
        }
        if (c == '`' || c == '"') {
            // A "quoted" text is a name under ANSI_QUOTES: taken as one.
            std::string name;
            ++p;
            while (*p) {
                if (*p == c && p[1] == c) {
                    name += c;
                    p += 2;
                    continue;
                }
                if (*p == c) break;
                if (backslashEscapes && c == '"' && *p == '\\' && p[1]) ++p;
                name += *p++;
            }
            if (*p) ++p;
            addName(std::move(name));
            continue;
        }
        if (c == '/' && p[1] == '*') {
            if (p[2] == '!' || (p[2] == 'M' && p[3] == '!')) {
                p += p[2] == '!' ? 3 : 4;
                while (isdigit(static_cast<unsigned char>(*p))) ++p;
                continue;
            }
            const char* end = strstr(p + 2, "*/");
            if (!end) break;
            p = end + 2;
            continue;
        }
        if (c == '#' || (c == '-' && p[1] == '-' && (p[2] == ' ' || p[2] == '\t' || p[2] == '\n' || p[2] == '\r'))) {
            while (*p && *p != '\n') ++p;
            continue;
        }
        if (IsIdentifierByte(static_cast<unsigned char>(c))) {
            const char* start = p;
            while (IsIdentifierByte(static_cast<unsigned char>(*p))) ++p;
            addName(std::string(start, static_cast<size_t>(p - start)));
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            ++p;
            continue;
        }
        if (c == '.' && lastName >= 0 && !dotAfterLast) {
            dotAfterLast = true;
            lastWasInto = false;
            ++p;
            continue;
        }
        if (c == '(' && lastName >= 0 && !dotAfterLast) out[static_cast<size_t>(lastName)].call = true;
        other();
        ++p;
    }
}

// Both readings of the statement (the server's sql_mode decides whether a backslash escapes a
// quote, and a statement of a log or a thread ran under a mode this system does not know): the
// names of the reading with escapes, in order, then those of the reading without.
void StatementNames(const char* statement, std::vector<NameToken>& out) {
    out.clear();
    ScanNames(statement, 1, out);
    std::vector<NameToken> plain;
    ScanNames(statement, 0, plain);
    out.insert(out.end(), plain.begin(), plain.end());
}

}  // namespace

void StatementIdentifiers(const char* statement, std::vector<std::string>& out) {
    std::vector<NameToken> names;
    StatementNames(statement, names);
    out.clear();
    out.reserve(names.size());
    for (NameToken& token : names) out.push_back(std::move(token.name));
}

const char* SystemSchemaRefusal(const char* statement, const char* database) {
    if (database && *database && IsSystemSchema(database)) return kExplainSystemSchema;
    std::vector<std::string> names;
    StatementIdentifiers(statement, names);
    for (const std::string& name : names)
        if (IsSystemSchema(name.c_str())) return kExplainSystemSchema;
    return "";
}

void AccountUserOf(const char* userHost, qxString& user) {
    user.Clear();
    const char* text = userHost ? userHost : "";
    while (*text == ' ' || *text == '\t') ++text;
    const char* at = strchr(text, '@');
    if (!at) return;
    const char* end = at;
    if (const char* bracket = static_cast<const char*>(memchr(text, '[', static_cast<size_t>(at - text)))) end = bracket;
    while (end > text && (end[-1] == ' ' || end[-1] == '\t')) --end;
    user.SetAs(text, static_cast<int>(end - text));
}

bool LikeMatches(const char* pattern, const char* text, int caseSensitive) {
    const auto same = [caseSensitive](char a, char b) {
        return caseSensitive ? a == b : tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
    };
    while (*pattern) {
        if (*pattern == '%') {
            while (*pattern == '%') ++pattern;
            if (!*pattern) return true;
            for (const char* t = text; *t; ++t)
                if (LikeMatches(pattern, t, caseSensitive)) return true;
            return LikeMatches(pattern, "", caseSensitive);
        }
        if (!*text) return false;
        if (*pattern == '_') {
            ++pattern;
            ++text;
            continue;
        }
        if (*pattern == '\\' && pattern[1]) ++pattern;
        if (!same(*pattern, *text)) return false;
        ++pattern;
        ++text;
    }
    return !*text;
}

const char* ConfirmAccountMayRead(qxMysql& mysql, const char* user, const char* database, const char* statement) {
    if (!user || !*user) return kExplainAccountUnknown;
    // The schemas the statement may read: its database and every schema of the server it names.
    std::set<std::string> schemas;
    if (database && *database) schemas.insert(database);
    std::vector<std::string> names;
    StatementIdentifiers(statement, names);
    std::vector<std::string> present;
    if (!mysql.Query(kSchemataSql) || !mysql.StoreResult())
        return kExplainAccountNotConfirmed;
    while (mysql.FetchRow())
        if (const char* name = mysql.GetValue(0)) present.emplace_back(name);
    mysql.FreeResult();
    for (const std::string& name : names)
        for (const std::string& schema : present)
            if (strcasecmp(name.c_str(), schema.c_str()) == 0) schemas.insert(schema);

    // The accounts a login of that name may be: every account of the name and every anonymous one.
    std::set<std::string> accounts, globalSelect;
    if (!mysql.Query(kUserPrivilegesSql) || !mysql.StoreResult())
        return kExplainAccountNotConfirmed;
    while (mysql.FetchRow()) {
        const char* grantee = mysql.GetValue(0);
        const char* privilege = mysql.GetValue(1);
        std::string name;
        if (!GranteeUser(grantee, name) || (name != user && !name.empty())) continue;
        accounts.insert(grantee);
        if (privilege && strcmp(privilege, "SELECT") == 0) globalSelect.insert(grantee);
    }
    mysql.FreeResult();
    // Without the right to read other accounts' grants the server lists none of them.
    if (accounts.empty()) return kExplainAccountNotConfirmed;
    std::vector<std::pair<std::string, std::string>> schemaGrants;
    if (!mysql.Query(kSchemaSelectGrantsSql) ||
        !mysql.StoreResult())
        return kExplainAccountNotConfirmed;
    while (mysql.FetchRow()) {
        const char* grantee = mysql.GetValue(0);
        const char* schema = mysql.GetValue(1);
        if (grantee && schema && accounts.count(grantee)) schemaGrants.emplace_back(grantee, schema);
    }
    mysql.FreeResult();
    for (const std::string& account : accounts) {
        if (globalSelect.count(account)) continue;
        if (schemas.empty()) return kExplainAccountNotConfirmed;
        for (const std::string& schema : schemas) {
            bool held = false;
            for (const auto& grant : schemaGrants)
                if (grant.first == account && LikeMatches(grant.second.c_str(), schema.c_str(), 1)) held = true;
            if (!held) return kExplainAccountNotConfirmed;
        }
    }
    return "";
}

void FirstStatement(const char* text, qxString& out) {
    if (!text) text = "";
    const long end = FindStatementEnd(text);
    if (end < 0) out.SetAs(text);
    else out.SetAs(text, static_cast<int>(end));
}

const char* ExplainRefusal(const char* statement, int allowDataChanging, qxString& cleaned) {
    cleaned.SetAs(statement ? statement : "");
    // What we cannot read as the server does is refused before anything else reads it.
    if (const char* unreadable = UnreadableRefusal(cleaned.GetText()); *unreadable) return unreadable;
    const long end = FindStatementEnd(cleaned.GetText());
    if (end >= 0) {
        const char* rest = cleaned.GetText() + end + 1;
        while (*rest == ' ' || *rest == '\t' || *rest == '\r' || *rest == '\n') ++rest;
        if (*rest) return "Only one statement can be explained.";
        cleaned.SetAs(cleaned.GetText(), static_cast<int>(end));
    }
    if (!IsSelectQuery(cleaned, allowDataChanging, 1, static_cast<int>(cleaned.GetLength()) + 1))
        return allowDataChanging ? "Only SELECT, INSERT, UPDATE and DELETE statements can be explained."
                                 : "Only SELECT statements can be explained.";
    // The check takes a leading comment off; a line comment that only a carriage return ends
    // hid the rest of the text from the first scan, so the statement is scanned again.
    if (FindStatementEnd(cleaned.GetText()) >= 0) return "Only one statement can be explained.";
    const char* text = cleaned.GetText();
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
    if (StartsWithWordNoCase(text, "ANALYZE") || StartsWithWordNoCase(text, "FORMAT"))
        return "Only SELECT statements can be explained.";
    return SystemSchemaRefusal(cleaned.GetText(), nullptr);
}

int ConnectForExplain(qxMysql& mysql, const ConnectionDetails& server, const QueryExplainOptions& options,
                      qxString& body) {
    qxString pluginDir;
    PathMgr::GetExeDir(pluginDir);
    if (!mysql.Connect(server.mysql, -1, 0, 0, &pluginDir, 60)) {
        LogServerFailure(mysql, server, options, __LINE__, "ExplainQuery: Connection to MySQL failed");
        body.Sprintf(kFailure, mysql.GetErrorNumber(), kConnectFailed);
        return 0;
    }
    if (server.is_rds == 2 && mysql.Query("SET SESSION autocommit=1;")) mysql.FreeResult(mysql.StoreResult());
    return 1;
}

QueryExplainResult RefuseExplain(const ConnectionDetails& server, const QueryExplainOptions& options,
                                 const char* refusal, qxString& body) {
    qxLogError(options.logSource ? options.logSource : "queryexplain", __LINE__, -1, server.name.GetText(),
               "ExplainQuery: %s", refusal);
    body.Sprintf(kFailure, 0, refusal);
    return QueryExplainResult::Refused;
}

namespace {

std::string Lower(const char* text) {
    std::string out(text ? text : "");
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first column (lower case) of every row of a fixed catalogue statement into out, or with
// pairs the first two as "schema\0name". false when it did not run.
bool ReadNames(qxMysql& mysql, const char* sql, std::set<std::string>& out, bool pairs = false) {
    mysql.FreeResult();
    if (!mysql.Query(sql) || !mysql.StoreResult()) return false;
    while (mysql.FetchRow()) {
        const char* first = mysql.GetValue(0);
        const char* second = pairs ? mysql.GetValue(1) : "";
        if (!first || !second) continue;
        out.insert(pairs ? Lower(first) + '\0' + Lower(second) : Lower(first));
    }
    mysql.FreeResult();
    return true;
}

// The stored functions of every schema by name (lower case). MariaDB and MySQL before 8.0 keep
// them in mysql.proc; MySQL 8.0 lists every routine in information_schema.ROUTINES only to an
// account with global SELECT or SHOW_ROUTINE, so a shorter list is never taken for the whole.
bool ReadStoredFunctions(qxMysql& mysql, std::set<std::string>& out) {
    if (ReadNames(mysql, kStoredFunctionsSql, out)) return true;
    if (mysql.IsMariaDB() || !mysql.IsVersion80OrLater()) return false;
    std::set<std::string> held;
    if (!ReadNames(mysql, kOwnRoutineRightsSql, held) ||
        held.empty())
        return false;
    return ReadNames(mysql, kRoutineFunctionsSql, out);
}

}  // namespace

void StatementCalls(const char* statement, std::vector<std::string>& out) {
    std::vector<NameToken> names;
    StatementNames(statement, names);
    out.clear();
    std::set<std::string> seen;
    for (const NameToken& token : names) {
        if (!token.call || token.afterInto) continue;
        std::string call = token.qualifier.empty() ? token.name : token.qualifier + "." + token.name;
        if (seen.insert(call).second) out.push_back(std::move(call));
    }
}

const char* PlanOnlyRefusal(qxMysql& mysql, const char* database, const char* statement) {
    std::vector<std::string> calls;
    StatementCalls(statement, calls);
    // The server's own functions are never called with a schema: "a.b(" is a stored function, a
    // package's routine or a loadable function's alias.
    for (const std::string& call : calls)
        if (call.find('.') != std::string::npos) return kExplainRoutine;
    if (!calls.empty()) {
        // A name called without a schema is the server's own function unless a stored function
        // (of any schema: the statement's database decides which one runs) or a loadable
        // function has that name.
        std::set<std::string> functions;
        if (!ReadStoredFunctions(mysql, functions) || !ReadNames(mysql, kLoadableFunctionsSql, functions))
            return kExplainCatalogueUnread;
        for (const std::string& call : calls)
            if (functions.count(Lower(call.c_str()))) return kExplainRoutine;
    }
    std::vector<NameToken> names;
    StatementNames(statement, names);
    // Views and sequences: a name in its schema (the statement's database when it names none).
    std::set<std::string> objects;
    if (!ReadNames(mysql, kViewsAndSequencesSql, objects, true))
        return kExplainCatalogueUnread;
    const std::string current = Lower(database);
    for (const NameToken& token : names) {
        const std::string schema = token.qualifier.empty() ? current : Lower(token.qualifier.c_str());
        if (!schema.empty() && objects.count(schema + '\0' + Lower(token.name.c_str()))) return kExplainViewOrSequence;
    }
    return "";
}


// ---------------------------------------------------------------------------------------------
// The filter's reading of the text

namespace {

bool IsControlByte(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f; }

// Whether one reading (backslashEscapes as in ScanNames) finds a byte outside ASCII anywhere but
// inside '...' or "..." (a quote left open holds the rest of the text).
bool NonAsciiOutsideQuotes(const char* p, int backslashEscapes) {
    while (*p) {
        const char c = *p;
        if (c == '\'' || c == '"') {
            ++p;
            while (*p && *p != c) {
                if (backslashEscapes && *p == '\\' && p[1]) ++p;
                ++p;
            }
            if (!*p) return false;
            ++p;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) return true;
        ++p;
    }
    return false;
}

// The server's built-in functions that only compute a value from their arguments and the rows
// they read, and the words its grammar reads in front of "(" (IN, VALUES, USING, ...). Left out
// on purpose: LOAD_FILE (reads a file with the caller's FILE right), SLEEP, BENCHMARK, GET_LOCK,
// RELEASE_LOCK, RELEASE_ALL_LOCKS, IS_FREE_LOCK, IS_USED_LOCK, MASTER_POS_WAIT,
// MASTER_GTID_WAIT, SOURCE_POS_WAIT, WAIT_FOR_EXECUTED_GTID_SET, NEXTVAL, LASTVAL, SETVAL,
// LAST_INSERT_ID (sets the session's value), BINLOG_GTID_POS (reads the binary logs),
// DES_ENCRYPT and DES_DECRYPT (the server's key file), ENCRYPT, PASSWORD, OLD_PASSWORD, the
// spatial functions, and every stored or loadable function.
const char* const kBuiltins[] = {
    // words of the grammar
    "against", "all", "and", "any", "as", "between", "by", "case", "default", "distinct", "else", "exists",
    "from", "having", "in", "index", "interval", "is", "join", "key", "like", "limit", "match", "not", "on", "or",
    "over", "partition", "regexp", "rlike", "row", "select", "some", "then", "union", "intersect", "except",
    "using", "values", "value", "when", "where", "window", "with", "xor", "div",
    // numbers
    "abs", "acos", "asin", "atan", "atan2", "ceil", "ceiling", "conv", "cos", "cot", "crc32", "crc32c", "degrees",
    "exp", "floor", "ln", "log", "log10", "log2", "mod", "pi", "pow", "power", "radians", "rand", "round", "sign",
    "sin", "sqrt", "tan", "truncate", "bit_count",
    // texts
    "ascii", "bin", "bit_length", "char", "char_length", "character_length", "chr", "concat", "concat_ws", "elt",
    "export_set", "field", "find_in_set", "format", "from_base64", "hex", "insert", "instr", "lcase", "left",
    "length", "lengthb", "locate", "lower", "lpad", "ltrim", "make_set", "mid", "oct", "octet_length", "ord",
    "position", "quote", "repeat", "replace", "reverse", "right", "rpad", "rtrim", "soundex", "space", "strcmp",
    "substr", "substring", "substring_index", "to_base64", "trim", "ucase", "unhex", "upper", "weight_string",
    "natural_sort_key", "sformat", "regexp_replace", "regexp_instr", "regexp_substr", "to_char", "collate",
    // times
    "adddate", "addtime", "add_months", "convert_tz", "curdate", "current_date", "current_time",
    "current_timestamp", "curtime", "date", "date_add", "date_format", "date_sub", "datediff", "datetime", "day",
    "dayname", "dayofmonth", "dayofweek", "dayofyear", "extract", "from_days", "from_unixtime", "get_format",
    "hour", "last_day", "localtime", "localtimestamp", "makedate", "maketime", "microsecond", "minute", "month",
    "monthname", "now", "period_add", "period_diff", "quarter", "sec_to_time", "second", "str_to_date", "subdate",
    "subtime", "sysdate", "time", "time_format", "time_to_sec", "timediff", "timestamp", "timestampadd",
    "timestampdiff", "to_days", "to_seconds", "unix_timestamp", "utc_date", "utc_time", "utc_timestamp", "week",
    "weekday", "weekofyear", "year", "yearweek",
    // aggregates and windows
    "avg", "bit_and", "bit_or", "bit_xor", "count", "group_concat", "max", "min", "std", "stddev", "stddev_pop",
    "stddev_samp", "sum", "var_pop", "var_samp", "variance", "json_arrayagg", "json_objectagg", "percentile_cont",
    "percentile_disc", "median", "row_number", "rank", "dense_rank", "percent_rank", "cume_dist", "ntile", "lag",
    "lead", "first_value", "last_value", "nth_value",
    // conditions and conversions
    "if", "ifnull", "isnull", "nullif", "coalesce", "greatest", "least", "nvl", "nvl2", "cast", "convert",
    "binary", "interval",
    // the session's own facts
    "charset", "coercibility", "collation", "connection_id", "current_role", "current_user", "database", "schema",
    "found_rows", "row_count", "user", "session_user", "system_user", "version",
    // other values
    "inet_aton", "inet_ntoa", "inet6_aton", "inet6_ntoa", "is_ipv4", "is_ipv6", "is_ipv4_compat", "is_ipv4_mapped",
    "uuid", "uuid_short", "sys_guid", "name_const", "md5", "sha", "sha1", "sha2", "aes_encrypt", "aes_decrypt",
    "compress", "uncompress", "uncompressed_length", "random_bytes", "extractvalue", "updatexml",
    "json_array", "json_array_append", "json_array_insert", "json_compact", "json_contains", "json_contains_path",
    "json_depth", "json_detailed", "json_equals", "json_exists", "json_extract", "json_insert", "json_keys",
    "json_length", "json_loose", "json_merge", "json_merge_patch", "json_merge_preserve", "json_normalize",
    "json_object", "json_overlaps", "json_query", "json_quote", "json_remove", "json_replace", "json_search",
    "json_set", "json_table", "json_type", "json_unquote", "json_valid", "json_value", "json_pretty",
    "column_add", "column_check", "column_create", "column_delete", "column_exists", "column_get", "column_json",
    "column_list",
};

}  // namespace

const char* UnreadableRefusal(const char* statement) {
    const char* text = statement ? statement : "";
    for (const char* p = text; *p; ++p) {
        if (IsControlByte(static_cast<unsigned char>(*p))) return kExplainUnreadable;
        // An executable comment anywhere, literals included: whether it is one depends on a
        // reading of the quotes before it.
        if (p[0] == '/' && p[1] == '*' && (p[2] == '!' || ((p[2] == 'M' || p[2] == 'm') && p[3] == '!')))
            return kExplainUnreadable;
    }
    if (NonAsciiOutsideQuotes(text, 1) || NonAsciiOutsideQuotes(text, 0)) return kExplainUnreadable;
    return "";
}

bool IsListedBuiltin(const char* name) {
    if (!name) return false;
    for (const char* builtin : kBuiltins)
        if (strcasecmp(name, builtin) == 0) return true;
    return false;
}

const char* BuiltinCallRefusal(const char* statement) {
    std::vector<std::string> calls;
    StatementCalls(statement, calls);
    for (const std::string& call : calls) {
        if (call.find('.') != std::string::npos) return kExplainRoutine;
        if (!IsListedBuiltin(call.c_str())) return kExplainNotBuiltin;
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Writes as the SELECT of the rows they touch

namespace {

struct Word {
    size_t start;
    size_t end;
};

// The bare words of one reading at parenthesis depth 0, outside quotes and comments, leaving out
// parts of qualified names and variables. false when the text ends inside a quote or comment.
bool TopLevelWords(const char* text, int backslashEscapes, std::vector<Word>& out) {
    out.clear();
    const char* p = text;
    int depth = 0;
    while (*p) {
        const char c = *p;
        if (c == '\'' || c == '"' || c == '`') {
            ++p;
            while (*p && *p != c) {
                if (backslashEscapes && c != '`' && *p == '\\' && p[1]) ++p;
                ++p;
            }
            if (!*p) return false;
            ++p;
            continue;
        }
        if (c == '/' && p[1] == '*') {
            const char* end = strstr(p + 2, "*/");
            if (!end) return false;
            p = end + 2;
            continue;
        }
        if (c == '#' || (c == '-' && p[1] == '-' && (p[2] == ' ' || p[2] == '\t' || p[2] == '\n' || p[2] == '\r'))) {
            while (*p && *p != '\n') ++p;
            continue;
        }
        if (c == '(') {
            ++depth;
            ++p;
            continue;
        }
        if (c == ')') {
            --depth;
            ++p;
            continue;
        }
        if (IsIdentifierByte(static_cast<unsigned char>(c))) {
            const char* start = p;
            while (IsIdentifierByte(static_cast<unsigned char>(*p))) ++p;
            const bool part = (start > text && (start[-1] == '.' || start[-1] == '@')) || *p == '.';
            if (depth == 0 && !part)
                out.push_back({static_cast<size_t>(start - text), static_cast<size_t>(p - text)});
            continue;
        }
        ++p;
    }
    return depth == 0;
}

bool WordIs(const char* text, const Word& word, const char* name) {
    const size_t n = strlen(name);
    return word.end - word.start == n && strncasecmp(text + word.start, name, n) == 0;
}

bool BlanksOnly(const char* text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return false;
    return true;
}

// One reading's SELECT, or a refusal.
const char* WriteAsSelectOneReading(const char* text, int backslashEscapes, std::string& out) {
    std::vector<Word> words;
    if (!TopLevelWords(text, backslashEscapes, words) || words.empty() || !BlanksOnly(text, 0, words[0].start))
        return kExplainWriteNotConverted;
    if (WordIs(text, words[0], "SELECT")) {
        out.assign(text);
        return "";
    }
    // The modifiers right after the first word, with nothing but blanks between.
    auto skipModifiers = [&](std::initializer_list<const char*> names) {
        size_t i = 1;
        for (; i < words.size() && BlanksOnly(text, words[i - 1].end, words[i].start); ++i) {
            bool modifier = false;
            for (const char* name : names) modifier = modifier || WordIs(text, words[i], name);
            if (!modifier) break;
        }
        return i;
    };
    if (WordIs(text, words[0], "UPDATE")) {
        const size_t first = skipModifiers({"LOW_PRIORITY", "IGNORE"});
        const size_t tablesFrom = words[first - 1].end;
        size_t set = first;
        while (set < words.size() && !WordIs(text, words[set], "SET")) ++set;
        if (set >= words.size() || BlanksOnly(text, tablesFrom, words[set].start)) return kExplainWriteNotConverted;
        size_t tail = set + 1;
        while (tail < words.size() && !WordIs(text, words[tail], "WHERE") && !WordIs(text, words[tail], "ORDER") &&
               !WordIs(text, words[tail], "LIMIT"))
            ++tail;
        out.assign("SELECT * FROM");
        out.append(text + tablesFrom, words[set].start - tablesFrom);
        if (tail < words.size()) out.append(text + words[tail].start);
        return "";
    }
    if (WordIs(text, words[0], "DELETE")) {
        const size_t from = skipModifiers({"LOW_PRIORITY", "QUICK", "IGNORE"});
        if (from >= words.size() || !WordIs(text, words[from], "FROM") ||
            !BlanksOnly(text, words[from - 1].end, words[from].start))
            return kExplainWriteNotConverted;
        for (size_t i = from + 1; i < words.size(); ++i)
            if (WordIs(text, words[i], "USING") || WordIs(text, words[i], "RETURNING")) return kExplainWriteNotConverted;
        out.assign("SELECT * FROM");
        out.append(text + words[from].end);
        return "";
    }
    return kExplainWriteNotConverted;
}

}  // namespace

const char* WriteAsSelect(const char* statement, qxString& select) {
    select.Clear();
    const char* text = statement ? statement : "";
    std::string escaped, plain;
    const char* refusal = WriteAsSelectOneReading(text, 1, escaped);
    if (*refusal) return refusal;
    refusal = WriteAsSelectOneReading(text, 0, plain);
    // Both readings of the quotes must find the same clauses.
    if (*refusal || plain != escaped) return kExplainWriteNotConverted;
    select.SetAs(escaped.c_str(), static_cast<int>(escaped.size()));
    return "";
}

// ---------------------------------------------------------------------------------------------
// The explain account

namespace {

// Offset of the first occurrence of word in s at or after from, outside `...`, '...', "..." and
// parentheses, or npos.
size_t FindTopLevel(const std::string& s, const char* word, size_t from) {
    const size_t n = strlen(word);
    int depth = 0;
    for (size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '`' || c == '\'' || c == '"') {
            for (++i; i < s.size() && s[i] != c; ++i)
                if (c != '`' && s[i] == '\\' && i + 1 < s.size()) ++i;
            continue;
        }
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (depth == 0 && s.compare(i, n, word) == 0) return i;
    }
    return std::string::npos;
}

std::string TrimBlanks(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
    return s.substr(a, b - a);
}

// s split at its top-level commas, each part trimmed.
std::vector<std::string> SplitTopLevel(const std::string& s) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t comma = FindTopLevel(s, ",", from);
        parts.push_back(TrimBlanks(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return parts;
}

// A name at s[i] as SHOW GRANTS prints it: `quoted` (doubled backticks), 'quoted', or bare up to
// a blank, ".", "@" or ",". false when it is malformed.
bool ReadGrantName(const std::string& s, size_t& i, std::string& name) {
    name.clear();
    if (i >= s.size()) return false;
    const char q = s[i];
    if (q == '`' || q == '\'') {
        for (++i; i < s.size(); ++i) {
            if (s[i] == q) {
                if (i + 1 < s.size() && s[i + 1] == q) {
                    name += q;
                    ++i;
                    continue;
                }
                ++i;
                return true;
            }
            if (q == '\'' && s[i] == '\\' && i + 1 < s.size()) ++i;
            name += s[i];
        }
        return false;
    }
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '.' && s[i] != '@' && s[i] != ',') ++i;
    name.assign(s, start, i - start);
    return !name.empty();
}

std::string Upper(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

// Whether one grant on object (as printed after ON) of privileges is no more than reading.
bool ReadOnlyGrant(const std::string& privileges, const std::string& object) {
    if (object == "*.*") return Upper(TrimBlanks(privileges)) == "USAGE";
    size_t i = 0;
    std::string schema, table;
    if (!ReadGrantName(object, i, schema) || i >= object.size() || object[i] != '.') return false;
    ++i;
    const bool wholeSchema = i < object.size() && object[i] == '*';
    if (wholeSchema) ++i;
    else if (!ReadGrantName(object, i, table)) return false;
    if (i != object.size()) return false;
    // A schema grant's name is a pattern: one that matches a system schema is refused.
    for (const char* system : kSystemSchemas)
        if (wholeSchema ? LikeMatches(schema.c_str(), system, 0) : strcasecmp(schema.c_str(), system) == 0)
            return false;
    for (std::string privilege : SplitTopLevel(privileges)) {
        const size_t columns = privilege.find('(');
        if (columns != std::string::npos) privilege = TrimBlanks(privilege.substr(0, columns));
        privilege = Upper(privilege);
        if (privilege != "SELECT" && privilege != "SHOW VIEW") return false;
    }
    return true;
}

// A role or account as printed, quoted again from its parts for SHOW GRANTS FOR and SET ROLE:
// "'name'" or "'name'@'host'", string literals (the server takes a name either way, and so these
// statements have one text whatever the name: "SHOW GRANTS FOR ?" among this system's own
// statements); "" when it does not read as one, or holds a backslash (which the server reads
// one way or the other by its sql_mode).
std::string QuotedGrantee(const std::string& printed) {
    size_t i = 0;
    std::string name, host;
    if (!ReadGrantName(printed, i, name)) return "";
    bool plain = true;
    auto quote = [&plain](const std::string& text) {
        std::string out("'");
        for (char c : text) {
            if (c == '\\') plain = false;
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    };
    std::string out = quote(name);
    if (i < printed.size() && printed[i] == '@') {
        ++i;
        if (!ReadGrantName(printed, i, host)) return "";
        out += "@" + quote(host);
    }
    return i == printed.size() && plain ? out : "";
}

std::mutex g_checkedLock;
// Server name "\n" account -> when its grants were last confirmed (steady seconds).
std::map<std::string, long long> g_checked;

long long SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string ShownGrantLine(const std::string& line) {
    const size_t identified = FindTopLevel(line, " IDENTIFIED ", 0);
    if (identified == std::string::npos) return line;
    size_t end = line.size();
    for (const char* next : {" REQUIRE ", " WITH ", " PASSWORD EXPIRE", " ACCOUNT "}) {
        const size_t at = FindTopLevel(line, next, identified + 1);
        if (at != std::string::npos && at < end) end = at;
    }
    return line.substr(0, identified) + line.substr(end);
}

void JudgeGrantLines(const std::vector<std::string>& lines, std::vector<std::string>& tooWide,
                     std::vector<std::string>& roles, std::vector<std::string>& grantees) {
    for (const std::string& raw : lines) {
        const std::string line = TrimBlanks(raw);
        if (line.empty() || line.compare(0, 17, "SET DEFAULT ROLE ") == 0) continue;
        auto wide = [&]() { tooWide.push_back(ShownGrantLine(line)); };
        if (line.compare(0, 6, "GRANT ") != 0) {
            wide();
            continue;
        }
        const size_t on = FindTopLevel(line, " ON ", 5);
        const size_t to = FindTopLevel(line, " TO ", on == std::string::npos ? 5 : on + 3);
        if (to == std::string::npos) {
            wide();
            continue;
        }
        // The grantee: `name` or `name`@`host`.
        size_t i = to + 4;
        const size_t granteeStart = i;
        std::string name;
        if (!ReadGrantName(line, i, name)) {
            wide();
            continue;
        }
        if (i < line.size() && line[i] == '@' && !ReadGrantName(line, ++i, name)) {
            wide();
            continue;
        }
        grantees.push_back(line.substr(granteeStart, i - granteeStart));
        const std::string rest = line.substr(i);
        if (FindTopLevel(rest, "GRANT OPTION", 0) != std::string::npos ||
            FindTopLevel(rest, "ADMIN OPTION", 0) != std::string::npos) {
            wide();
            continue;
        }
        if (on == std::string::npos) {
            for (const std::string& role : SplitTopLevel(line.substr(6, to - 6)))
                if (!role.empty()) roles.push_back(role);
            continue;
        }
        if (!ReadOnlyGrant(line.substr(6, on - 6), TrimBlanks(line.substr(on + 4, to - on - 4)))) wide();
    }
}

std::string ExplainAccountRefusal(qxMysql& mysql, const char* account) {
    qxString shownAccount;
    shownAccount.SetAs(account ? account : "");
    shownAccount.EscapeHTML(0);
    auto unread = [&](const char* what) {
        std::string text = "This statement is not explained: the grants of the explain account ";
        text += shownAccount.GetText();
        text += what;
        return text;
    };
    std::vector<std::string> lines;
    auto read = [&](const std::string& sql) {
        mysql.FreeResult();
        if (!mysql.Query(sql.c_str()) || !mysql.StoreResult()) return false;
        while (mysql.FetchRow())
            if (const char* line = mysql.GetValue(0)) lines.emplace_back(line);
        mysql.FreeResult();
        return true;
    };
    if (!read(kShowGrantsSql)) return unread(" could not be read, so it is not confirmed that it may only read.");
    std::vector<std::string> tooWide, roles, grantees;
    std::set<std::string> asked;
    // The grants of every role it holds, nested roles included: MariaDB prints the grants of an
    // active role (and of the roles that role holds) with the account's own; any other is asked.
    for (int round = 0; round < 64; ++round) {
        tooWide.clear();
        roles.clear();
        grantees.clear();
        JudgeGrantLines(lines, tooWide, roles, grantees);
        std::string next;
        for (const std::string& role : roles) {
            bool shown = asked.count(role) > 0;
            for (const std::string& grantee : grantees) shown = shown || grantee == role;
            if (!shown) {
                next = role;
                break;
            }
        }
        if (next.empty()) break;
        asked.insert(next);
        // A role's grants: asked by name where the server answers that (an active role, or MySQL
        // with the right to read them); MariaDB shows a held role's grants once it is the current
        // role (the EXPLAIN may then run with it: every role was judged before); MySQL with USING.
        const std::string quoted = QuotedGrantee(next);
        const bool shown = !quoted.empty() &&
                           (read(kShowGrantsForSql + quoted) ||
                            (mysql.IsMariaDB() ? mysql.Query((kSetRoleSql + quoted).c_str()) && read(kShowGrantsSql)
                                               : read(kShowGrantsUsingSql + quoted)));
        if (!shown)
            return unread(" (a role it holds included) could not be read, so it is not confirmed that it may only read.");
        if (round == 63) return unread(" name more roles than Qorval reads.");
    }
    if (tooWide.empty()) return "";
    std::string text = "This statement is not explained: the explain account ";
    text += shownAccount.GetText();
    text += " may do more than read. It may hold nothing but SELECT (and SHOW VIEW) on named schemas or tables: no "
            "global right but USAGE, no EXECUTE, FILE, PROCESS, SUPER, write or DDL right, no GRANT or ADMIN OPTION, "
            "nothing on mysql, sys or performance_schema. Grants that are too wide:";
    for (const std::string& line : tooWide) {
        qxString shown;
        shown.SetAs(line.c_str(), static_cast<int>(line.size()));
        shown.EscapeHTML(0);
        text += "<br/>";
        text += shown.GetText();
    }
    return text;
}

void ForgetExplainAccountChecks() {
    std::lock_guard<std::mutex> lock(g_checkedLock);
    g_checked.clear();
}

void ExplainAccountMissing(const char* schema, qxString& text) {
    std::string quoted("`");
    for (const char* p = schema && *schema ? schema : "your_schema"; *p; ++p) {
        if (*p == '`') quoted += '`';
        quoted += *p;
    }
    quoted += "`";
    qxString shown;
    shown.SetAs(quoted.c_str(), static_cast<int>(quoted.size()));
    shown.EscapeHTML(0);
    text.Sprintf(
        "This statement is not explained: a statement that is not running is explained only as the server's explain "
        "account, never as the monitoring account, and this server has none. Make an account that may only read the "
        "application's schemas and set it as the server's explain account (host '%%' or the host Qorval connects "
        "from):<br/>CREATE USER 'qorval_explain'@'%%' IDENTIFIED BY 'choose a password';<br/>GRANT SELECT ON %s.* TO "
        "'qorval_explain'@'%%';",
        shown.GetText());
}

// ---------------------------------------------------------------------------------------------
// Running EXPLAIN

namespace {

const char kExplainConnectFailed[] =
    "Unable to connect to the server as the explain account (the Qorval log has its message).";
const char kNoRunningPlan[] =
    "This server cannot show the plan of a running statement (MariaDB 10.0 and MySQL 5.7 and later can).";

// The connection's failure lines stay out of the log while a statement of ours runs on the
// server's side (the caller logs the error number): a function's SIGNAL text or a conversion's
// message can carry data.
struct QuietConnection {
    qxMysql& mysql;
    qxLogger* logger;
    explicit QuietConnection(qxMysql& m) : mysql(m), logger(m.GetLogger()) { mysql.SetLogger(nullptr); }
    ~QuietConnection() { mysql.SetLogger(logger); }
};

QueryExplainResult FailOnServer(qxMysql& mysql, const ConnectionDetails& server, const QueryExplainOptions& options,
                                int line, const char* step, qxString& body) {
    const int number = mysql.GetErrorNumber();
    qxLogError(options.logSource ? options.logSource : "queryexplain", line, number, server.name.GetText(),
               "ExplainQuery: %s failed (error %d)", step, number);
    body.Sprintf(kFailure, 0, kServerFailed);
    return QueryExplainResult::Failed;
}

// The plan rows of the stored result as the reply. plain: the plain "EXPLAIN" form ran (MySQL).
QueryExplainResult FormatPlan(qxMysql& mysql, const QueryExplainOptions& options, bool plain, qxString& body) {
    const bool from41 = mysql.IsVersion41OrLater() != 0;
    body.SetAs("[{\"ProcessList\":[");
    for (bool first = true; mysql.FetchRow(); first = false) {
        body.Append(first ? "{" : ", {");
        if (from41) {
            AppendField(mysql, body, "id", true);
            AppendField(mysql, body, "select_type", false);
            AppendField(mysql, body, "table", false);
        } else {
            AppendField(mysql, body, "table", true);
        }
        for (const char* column : {"type", "possible_keys", "key", "key_len", "ref", "rows", "Extra"})
            AppendField(mysql, body, column, false);
        body.Append("}");
    }
    body.Append("]}");
    mysql.FreeResult();
    if (!from41) {
        body.Append("]");
        return QueryExplainResult::Text;
    }
    // The reply is the plan alone: the server's warnings quote the statement's values and what
    // the optimizer read ("Truncated incorrect INTEGER value: '...'"), so the list stays empty.
    body.AddSprintf(", {\"Warnings\":[]}, {\"IsMySQL57\":\"%d\" }]", options.isMySQL57Always || plain ? 1 : 0);
    return QueryExplainResult::Json;
}

int ConnectAsExplainAccount(qxMysql& mysql, const ConnectionDetails& server, const QueryExplainOptions& options,
                            qxString& body) {
    qxMysqlParams params;
    server.mysql.CopyTo(params);
    params.SetUser(server.username_explain);
    params.SetPassword(server.password_explain);
    qxString pluginDir;
    PathMgr::GetExeDir(pluginDir);
    if (!mysql.Connect(params, -1, 0, 0, &pluginDir, 60)) {
        LogServerFailure(mysql, server, options, __LINE__, "ExplainQuery: Connection as the explain account failed");
        body.Sprintf(kFailure, mysql.GetErrorNumber(), kExplainConnectFailed);
        return 0;
    }
    if (server.is_rds == 2 && mysql.Query("SET SESSION autocommit=1;")) mysql.FreeResult(mysql.StoreResult());
    return 1;
}

// "" when the explain account on mysql may be used: confirmed within the last minute, or its
// grants read now hold nothing but reading.
std::string CheckedExplainAccount(qxMysql& mysql, const ConnectionDetails& server) {
    std::string key = server.name.GetText();
    key += '\n';
    key += server.username_explain.GetText();
    const long long now = SteadySeconds();
    {
        std::lock_guard<std::mutex> lock(g_checkedLock);
        auto it = g_checked.find(key);
        if (it != g_checked.end() && now - it->second < kAccountCheckSeconds) return "";
    }
    std::string refusal;
    {
        // A role whose grants cannot be asked by name is no failure to log with the server's text.
        QuietConnection quiet(mysql);
        refusal = ExplainAccountRefusal(mysql, server.username_explain.GetText());
    }
    std::lock_guard<std::mutex> lock(g_checkedLock);
    if (refusal.empty()) g_checked[key] = now;
    else g_checked.erase(key);
    return refusal;
}

// EXPLAIN of select on mysql (the explain account's connection), in database, read-only.
QueryExplainResult RunExplain(qxMysql& mysql, const ConnectionDetails& server, const char* database,
                              const char* select, const QueryExplainOptions& options, qxString& body) {
    const char* source = options.logSource ? options.logSource : "queryexplain";
    auto run = [&](const char* sql) {
        if (!mysql.Query(sql)) return false;
        mysql.FreeResult(mysql.StoreResult());
        return true;
    };
    QuietConnection quiet(mysql);
    if (database && *database && mysql_select_db(mysql.GetHandle(), database) != 0)
        return FailOnServer(mysql, server, options, __LINE__, "Selecting the database", body);
    // A short limit on the server's side; a server without the setting explains without it.
    const bool maria = mysql.IsMariaDB() != 0;
    qxString limit;
    if (maria) limit.Sprintf("SET SESSION max_statement_time = %d", kExplainSeconds);
    else if (mysql.IsVersion5721OrLater()) limit.Sprintf("SET SESSION max_execution_time = %d", kExplainSeconds * 1000);
    if (limit.GetLength() && !run(limit.GetText()))
        qxLogError(source, __LINE__, mysql.GetErrorNumber(), server.name.GetText(),
                   "ExplainQuery: the statement time limit could not be set (error %d)", mysql.GetErrorNumber());

    const bool plain = !maria && mysql.IsVersion57OrLater();
    qxString sql;
    sql.Sprintf(plain ? "EXPLAIN %s" : "EXPLAIN /*!40100 EXTENDED */%s", select);
    // Always inside a read-only transaction, with no second try outside one; it ends with the
    // connection as well, the ROLLBACK makes that explicit.
    struct Rollback {
        qxMysql& mysql;
        bool open = false;
        ~Rollback() {
            if (open && mysql.Query("ROLLBACK")) mysql.FreeResult(mysql.StoreResult());
        }
    } rollback{mysql};
    if (!run("START TRANSACTION READ ONLY")) return FailOnServer(mysql, server, options, __LINE__, "Starting the transaction", body);
    rollback.open = true;
    // The statement explained is outside text (a log's, a digest's example).
    if (!mysql.ExecuteOutsideText(sql.GetText()) || !mysql.StoreResult())
        return FailOnServer(mysql, server, options, __LINE__, "EXPLAIN", body);
    return FormatPlan(mysql, options, plain, body);
}

// The statement's schema for the lines that make an explain account: its database, or the
// first schema it names.
std::string StatementSchema(const char* database, const char* statement) {
    if (database && *database) return database;
    std::vector<NameToken> names;
    StatementNames(statement, names);
    for (const NameToken& token : names)
        if (!token.qualifier.empty() && !token.call) return token.qualifier;
    return "";
}

}  // namespace

QueryExplainResult ExplainStatement(const ConnectionDetails& server, const char* database, const char* statement,
                                    const QueryExplainOptions& options, qxString& body) {
    // The filter in front, on the text alone.
    qxString text;
    const char* refusal = ExplainRefusal(statement, options.allowDataChanging, text);
    if (!*refusal) refusal = SystemSchemaRefusal("", database);
    if (!*refusal && options.account && !*options.account) refusal = kExplainAccountUnknown;
    if (!*refusal) refusal = BuiltinCallRefusal(text.GetText());
    qxString select;
    if (!*refusal) refusal = WriteAsSelect(text.GetText(), select);
    if (*refusal) return RefuseExplain(server, options, refusal, body);
    // The filter's catalogue reads, on the monitoring connection (fixed statements only: nothing
    // of the statement is sent on it).
    {
        qxMysql monitor(server.name.GetText(), 0);
        if (!ConnectForExplain(monitor, server, options, body)) return QueryExplainResult::Failed;
        if (options.account) refusal = ConfirmAccountMayRead(monitor, options.account, database, text.GetText());
        if (!*refusal) refusal = PlanOnlyRefusal(monitor, database, text.GetText());
        if (*refusal) return RefuseExplain(server, options, refusal, body);
    }
    if (!server.username_explain.GetLength()) {
        qxString missing;
        ExplainAccountMissing(StatementSchema(database, text.GetText()).c_str(), missing);
        return RefuseExplain(server, options, missing.GetText(), body);
    }
    // The explain account, confirmed before anything of the statement is sent.
    qxMysql mysql(server.name.GetText(), 0);
    if (!ConnectAsExplainAccount(mysql, server, options, body)) return QueryExplainResult::Failed;
    const std::string wide = CheckedExplainAccount(mysql, server);
    if (!wide.empty()) return RefuseExplain(server, options, wide.c_str(), body);
    return RunExplain(mysql, server, database, select.GetText(), options, body);
}

QueryExplainResult ExplainRunningThread(qxMysql& mysql, const ConnectionDetails& server, uint64_t threadId,
                                        const QueryExplainOptions& options, qxString& body) {
    const bool maria = mysql.IsMariaDB() != 0;
    if (maria ? !mysql.IsVersionAtLeast(10, 0, 0) : !mysql.IsVersion57OrLater())
        return RefuseExplain(server, options, kNoRunningPlan, body);
    const unsigned long long id = static_cast<unsigned long long>(threadId);
    qxString sql;
    sql.Sprintf(maria ? kShowExplainSql : kExplainForConnectionSql, id);
    QuietConnection quiet(mysql);
    mysql.FreeResult();
    qxString reason;
    if (!mysql.Query(sql.GetText())) {
        const int number = mysql.GetErrorNumber();
        if (number == kTargetNotExplainable || number == kExplainNotSupported) reason.Sprintf(kExplainNotRunning, id);
        else if (number == kNoSuchThread) reason.Sprintf(kExplainThreadGone, id);
        else return FailOnServer(mysql, server, options, __LINE__, "Asking for the running plan", body);
        return RefuseExplain(server, options, reason.GetText(), body);
    }
    if (!mysql.StoreResult()) return FailOnServer(mysql, server, options, __LINE__, "Asking for the running plan", body);
    // MySQL answers no rows for a thread that runs nothing.
    if (mysql.GetNumRows() == 0) {
        mysql.FreeResult();
        reason.Sprintf(kExplainNotRunning, id);
        return RefuseExplain(server, options, reason.GetText(), body);
    }
    return FormatPlan(mysql, options, !maria, body);
}

void ExplainOwnStatementTexts(std::vector<std::string>& out) {
    for (const char* sql : {kSchemataSql, kUserPrivilegesSql, kSchemaSelectGrantsSql, kStoredFunctionsSql,
                            kOwnRoutineRightsSql, kRoutineFunctionsSql, kLoadableFunctionsSql, kViewsAndSequencesSql,
                            kShowGrantsSql})
        out.emplace_back(sql);
    qxString running;
    for (const char* form : {kShowExplainSql, kExplainForConnectionSql}) {
        running.Sprintf(form, 42ULL);
        out.emplace_back(running.GetText());
    }
    // A role as MariaDB prints it and as MySQL does.
    for (const char* role : {"`qorval_role`", "`qorval_role`@`%`"}) {
        const std::string quoted = QuotedGrantee(role);
        out.push_back(kShowGrantsForSql + quoted);
        out.push_back(kSetRoleSql + quoted);
        out.push_back(kShowGrantsUsingSql + quoted);
    }
}
