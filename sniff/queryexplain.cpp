// The execution plan of one statement on a monitored server.
#include "sniff/queryexplain.h"

#include <string.h>
#include <ctype.h>
#include <strings.h>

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
// ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION: MariaDB explains INSERT, UPDATE and DELETE only in a
// transaction that may write.
const int kReadOnlyRefused = 1792;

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
    if (!mysql.Query("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA") || !mysql.StoreResult())
        return kExplainAccountNotConfirmed;
    while (mysql.FetchRow())
        if (const char* name = mysql.GetValue(0)) present.emplace_back(name);
    mysql.FreeResult();
    for (const std::string& name : names)
        for (const std::string& schema : present)
            if (strcasecmp(name.c_str(), schema.c_str()) == 0) schemas.insert(schema);

    // The accounts a login of that name may be: every account of the name and every anonymous one.
    std::set<std::string> accounts, globalSelect;
    if (!mysql.Query("SELECT GRANTEE, PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES") || !mysql.StoreResult())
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
    if (!mysql.Query("SELECT GRANTEE, TABLE_SCHEMA FROM information_schema.SCHEMA_PRIVILEGES WHERE PRIVILEGE_TYPE = "
                     "'SELECT'") ||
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

QueryExplainResult ExplainStatement(const ConnectionDetails& server, const char* database, const char* statement,
                                    const QueryExplainOptions& options, qxString& body) {
    qxString text;
    const char* refusal = ExplainRefusal(statement, options.allowDataChanging, text);
    if (!*refusal) refusal = SystemSchemaRefusal("", database);
    if (!*refusal && options.account && !*options.account) refusal = kExplainAccountUnknown;
    if (*refusal) return RefuseExplain(server, options, refusal, body);
    qxMysql mysql(server.name.GetText(), 0);
    if (!ConnectForExplain(mysql, server, options, body)) return QueryExplainResult::Failed;
    return ExplainOnConnection(mysql, server, database, statement, options, body);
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
    if (ReadNames(mysql, "SELECT name FROM mysql.proc WHERE type = 'FUNCTION'", out)) return true;
    if (mysql.IsMariaDB() || !mysql.IsVersion80OrLater()) return false;
    std::set<std::string> held;
    if (!ReadNames(mysql,
                   "SELECT PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES WHERE GRANTEE = CONCAT('''', "
                   "SUBSTRING_INDEX(CURRENT_USER(), '@', 1), '''@''', SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''') "
                   "AND PRIVILEGE_TYPE IN ('SELECT', 'SHOW_ROUTINE')",
                   held) ||
        held.empty())
        return false;
    return ReadNames(mysql, "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION'",
                     out);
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
        if (!ReadStoredFunctions(mysql, functions) || !ReadNames(mysql, "SELECT name FROM mysql.func", functions))
            return kExplainCatalogueUnread;
        for (const std::string& call : calls)
            if (functions.count(Lower(call.c_str()))) return kExplainRoutine;
    }
    std::vector<NameToken> names;
    StatementNames(statement, names);
    // Views and sequences: a name in its schema (the statement's database when it names none).
    std::set<std::string> objects;
    if (!ReadNames(mysql,
                   "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_TYPE IN ('VIEW', "
                   "'SEQUENCE')",
                   objects, true))
        return kExplainCatalogueUnread;
    const std::string current = Lower(database);
    for (const NameToken& token : names) {
        const std::string schema = token.qualifier.empty() ? current : Lower(token.qualifier.c_str());
        if (!schema.empty() && objects.count(schema + '\0' + Lower(token.name.c_str()))) return kExplainViewOrSequence;
    }
    return "";
}

QueryExplainResult ExplainOnConnection(qxMysql& mysql, const ConnectionDetails& server, const char* database,
                                       const char* statement, const QueryExplainOptions& options, qxString& body) {
    qxString text;
    const char* refusal = ExplainRefusal(statement, options.allowDataChanging, text);
    if (!*refusal) refusal = SystemSchemaRefusal("", database);
    if (!*refusal && options.account) refusal = ConfirmAccountMayRead(mysql, options.account, database, text.GetText());
    if (!*refusal) refusal = PlanOnlyRefusal(mysql, database, text.GetText());
    if (*refusal) return RefuseExplain(server, options, refusal, body);

    // The log keeps the server's error number, never its text: a function's SIGNAL or a
    // conversion's message can carry what was read while the plan was made.
    const char* source = options.logSource ? options.logSource : "queryexplain";
    auto fail = [&](int line, const char* step) {
        const int number = mysql.GetErrorNumber();
        qxLogError(source, line, number, server.name.GetText(), "ExplainQuery: %s failed (error %d)", step, number);
        body.Sprintf(kFailure, 0, kServerFailed);
        return QueryExplainResult::Failed;
    };
    auto run = [&](const char* sql) {
        if (!mysql.Query(sql)) return false;
        mysql.FreeResult(mysql.StoreResult());
        return true;
    };
    // From here on the server's messages stay out of the log (the connection logs each failure
    // with the server's text otherwise): fail() logs the number.
    struct Quiet {
        qxMysql& mysql;
        qxLogger* logger;
        ~Quiet() { mysql.SetLogger(logger); }
    } quiet{mysql, mysql.GetLogger()};
    mysql.SetLogger(nullptr);
    if (database && *database && mysql_select_db(mysql.GetHandle(), database) != 0)
        return fail(__LINE__, "Selecting the database");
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
    sql.Sprintf(plain ? "EXPLAIN %s" : "EXPLAIN /*!40100 EXTENDED */%s", text.GetText());
    // Inside a read-only transaction wherever the server takes the statement there; MariaDB
    // refuses EXPLAIN of INSERT, UPDATE and DELETE in one (1792), and those run in a transaction
    // that is always rolled back (EXPLAIN itself writes nothing). The transaction ends with the
    // connection as well; the ROLLBACK makes it explicit.
    struct Rollback {
        qxMysql& mysql;
        bool open;
        void End() {
            if (open && mysql.Query("ROLLBACK")) mysql.FreeResult(mysql.StoreResult());
            open = false;
        }
        ~Rollback() { End(); }
    } rollback{mysql, false};
    bool explained = false;
    for (const char* begin : {"START TRANSACTION READ ONLY", "START TRANSACTION"}) {
        if (!run(begin)) return fail(__LINE__, "Starting the transaction");
        rollback.open = true;
        if (mysql.Query(sql.GetText())) {
            explained = true;
            break;
        }
        if (mysql.GetErrorNumber() != kReadOnlyRefused) break;
        rollback.End();
    }
    if (!explained || !mysql.StoreResult()) return fail(__LINE__, "EXPLAIN");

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
