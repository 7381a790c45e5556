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
#include "src/qxredact.h"

namespace {

const char kFailure[] = "Explain query failed!<br/>Error: %d, %s";
// What the reply says in place of the server's own text.
const char kConnectFailed[] = "Unable to connect to the server (the Qorval log has its message).";
const char kServerFailed[] = "The server could not explain the statement (the Qorval log has its message).";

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
const char kExplainThreadAccountUnknown[] =
    "This statement is not explained: a thread shows its statement before the server checks its privileges, and "
    "the recording does not tell which account sent it.";

namespace {

// The identifiers of one reading of the statement: backslashEscapes 1 takes a backslash inside
// '...' and "..." as an escape (the server's default), 0 as a plain character (NO_BACKSLASH_ESCAPES).
void ScanIdentifiers(const char* statement, int backslashEscapes, std::vector<std::string>& out) {
    const char* p = statement ? statement : "";
    while (*p) {
        const char c = *p;
        if (c == '\'') {
            ++p;
            while (*p && *p != '\'') {
                if (backslashEscapes && *p == '\\' && p[1]) ++p;
                ++p;
            }
            if (*p) ++p;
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
            out.push_back(name);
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
            out.emplace_back(start, static_cast<size_t>(p - start));
            continue;
        }
        ++p;
    }
}

}  // namespace

void StatementIdentifiers(const char* statement, std::vector<std::string>& out) {
    // The server's sql_mode decides whether a backslash escapes a quote, and a statement of a log
    // or a thread ran under a mode this system does not know: a name either reading finds counts.
    out.clear();
    ScanIdentifiers(statement, 1, out);
    std::vector<std::string> plain;
    ScanIdentifiers(statement, 0, plain);
    out.insert(out.end(), plain.begin(), plain.end());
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

QueryExplainResult ExplainOnConnection(qxMysql& mysql, const ConnectionDetails& server, const char* database,
                                       const char* statement, const QueryExplainOptions& options, qxString& body) {
    qxString text;
    const char* refusal = ExplainRefusal(statement, options.allowDataChanging, text);
    if (!*refusal) refusal = SystemSchemaRefusal("", database);
    if (!*refusal && options.account) refusal = ConfirmAccountMayRead(mysql, options.account, database, text.GetText());
    if (*refusal) return RefuseExplain(server, options, refusal, body);
    const bool selectOnly = IsSelectQuery(text, 0, 0, 0) != 0;

    auto fail = [&](int line, const char* message) {
        LogServerFailure(mysql, server, options, line, message);
        body.Sprintf(kFailure, mysql.GetErrorNumber(), kServerFailed);
        return QueryExplainResult::Failed;
    };
    auto run = [&](const char* sql) {
        if (!mysql.Query(sql)) return false;
        mysql.FreeResult(mysql.StoreResult());
        return true;
    };
    if (database && *database && mysql_select_db(mysql.GetHandle(), database) != 0)
        return fail(__LINE__, "ExplainQuery: Query execution failed");

    if (!run(selectOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION"))
        return fail(__LINE__, "ExplainQuery: Query execution failed");
    // The transaction ends with the connection as well; the ROLLBACK makes it explicit.
    struct Rollback {
        qxMysql& mysql;
        ~Rollback() {
            if (mysql.Query("ROLLBACK")) mysql.FreeResult(mysql.StoreResult());
        }
    } rollback{mysql};

    const bool plain = !mysql.IsMariaDB() && mysql.IsVersion57OrLater();
    qxString sql;
    sql.Sprintf(plain ? "EXPLAIN %s" : "EXPLAIN /*!40100 EXTENDED */%s", text.GetText());
    if (!mysql.Query(sql.GetText())) return fail(__LINE__, "ExplainQuery: Query execution failed");
    if (!mysql.StoreResult()) return fail(__LINE__, "ExplainQuery: Query execution failed");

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

    if (!mysql.Query("SHOW WARNINGS")) return fail(__LINE__, "ExplainQuery: Query execution failed");
    if (!mysql.StoreResult()) return fail(__LINE__, "ExplainQuery: Query execution failed");
    body.Append(", {\"Warnings\":[");
    // The notes quote the statement, literals and generated column names included: they come
    // only to a user who may see literals, and never for a statement with a password clause.
    qxString probe;
    probe.SetAs(text);
    const bool withNotes = options.showLiterals && RedactSecrets(probe) == 0;
    const int messageColumn = mysql.GetColumnIndex("Message");
    const int codeColumn = mysql.GetColumnIndex("Code");
    qxString message;
    for (bool first = true; withNotes && mysql.FetchRow();) {
        // The rewritten statement: never answered.
        const char* code = codeColumn >= 0 ? mysql.GetValue(codeColumn) : nullptr;
        if (code && strcmp(code, "1003") == 0) continue;
        const char* value = messageColumn >= 0 ? mysql.GetValue(messageColumn) : nullptr;
        message.SetAs(value ? value : (messageColumn >= 0 ? "(NULL)" : ""));
        message.EscapeJSON();
        message.EscapeHTML(1);
        body.AddSprintf("%s{\"Message\":\"%s\"}", first ? "" : ", ", message.GetText());
        first = false;
    }
    mysql.FreeResult();
    body.AddSprintf("]}, {\"IsMySQL57\":\"%d\" }]", options.isMySQL57Always || plain ? 1 : 0);
    return QueryExplainResult::Json;
}
