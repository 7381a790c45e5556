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
// A printf field ("%d", "%s") and a literal compare as one value, so one line stands for every
// value sent in its place ("SHOW VARIABLES LIKE 'log_output'" for every variable read so).
const char* const kOwnTexts[] = {
    // Every session's set-up (src/qxmysql.cpp, the collector, the sniffers, the pages' own
    // connections) and the long_query_time follow-up's read of the session value.
    "Set names 'utf8'",
    "SET sql_mode=''",
    "SET SESSION wait_timeout=%d",
    "SET SESSION autocommit=1;",
    "SET time_zone = 'SYSTEM'",
    "SET time_zone = '+00:00'",
    "SELECT @@SESSION.long_query_time",
    "SET SESSION TRANSACTION READ ONLY",
    "START TRANSACTION READ ONLY",
    "ROLLBACK",
    // sniff/processlistsniffer.cpp (MariaDB's with TIME_MS), sniff/processlistmgr.cpp and the
    // real-time profiler's open tables; a kill and its check that the thread still runs the statement.
    "SHOW FULL PROCESSLIST",
    Sniffer::kMariaDbProcessListStatement,
    "SHOW OPEN TABLES",
    "SELECT INFO, TIME FROM information_schema.PROCESSLIST WHERE ID = %llu",
    "Kill %llu",
    "Kill QUERY %lu",
    "CALL mysql.rds_kill(%llu)",
    "SHOW SESSION STATUS LIKE 'Select_full_join';",
    "VERSION",
    // The Performance Schema sniffer's probes (sniff/performanceschemasniffer.cpp).
    "SELECT COUNT(*) AS count from performance_schema.events_statements_summary_by_digest",
    "SELECT COUNT(*) AS count from (SELECT 1 FROM performance_schema.events_statements_summary_by_digest LIMIT 1) AS "
    "any_digest",
    "TRUNCATE TABLE `performance_schema`.`events_statements_summary_by_digest`",
    // The server form, the add test and the platform questions (registry/connectionmgr*.cpp,
    // registry/logpaths.cpp, service/configmgr.cpp, service/serverstate.cpp).
    "SHOW VARIABLES LIKE 'log_output';",
    "SHOW GLOBAL VARIABLES LIKE 'basedir';",
    "SHOW GLOBAL VARIABLES WHERE VARIABLE_NAME LIKE 'basedir' OR VARIABLE_NAME LIKE 'version_comment';",
    "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size';",
    "SHOW GRANTS",
    "SHOW GRANTS FOR '%s'@'%s'",
    "SELECT CURRENT_USER()",
    "SELECT * FROM `performance_schema`.`setup_consumers` WHERE NAME IN('statements_digest')",
    "UPDATE `performance_schema`.`setup_consumers` SET ENABLED='YES' WHERE NAME LIKE 'statements_digest'",
    "SET GLOBAL log_output = 'FILE';",
    "SET GLOBAL slow_query_log = 'ON';",
    "SET GLOBAL general_log = 'ON';",
    "SET GLOBAL long_query_time = 10;",
    "SET GLOBAL log_queries_not_using_indexes = 'ON';",
    "SET GLOBAL slow_query_log_file = '%s';",
    "SET GLOBAL general_log_file = '%s';",
    "SHOW SLAVE STATUS",
    "SHOW REPLICA STATUS",
    "SHOW ALL SLAVES STATUS",
    "SHOW ALL REPLICAS STATUS",
    // The query analyzer's log tables (sniff/queryanalyzersource.cpp) and the logs' zone read
    // (querylog/logfilechunks.cpp, the audit log's readers).
    "SELECT COUNT(*) AS rowcount FROM `mysql`.`slow_log`",
    "SELECT COUNT(*) AS rowcount FROM `mysql`.`general_log`",
    "SELECT COUNT(*) AS rowcount FROM `mysql`.`slow_log` WHERE UNIX_TIMESTAMP(`start_time`) > 1 AND "
    "UNIX_TIMESTAMP(`start_time`) < 2",
    "SELECT COUNT(*) AS rowcount FROM `mysql`.`general_log` WHERE UNIX_TIMESTAMP(`event_time`) > 1 AND "
    "UNIX_TIMESTAMP(`event_time`) < 2",
    "SELECT `start_time`, `user_host`, `query_time`, `lock_time`, `rows_sent`, `rows_examined`, `db`, `sql_text` FROM "
    "`mysql`.`slow_log`  ORDER BY `start_time`, `thread_id` LIMIT 0, 100",
    "SELECT `start_time`, `user_host`, `query_time`, `lock_time`, `rows_sent`, `rows_examined`, `db`, `sql_text` FROM "
    "`mysql`.`slow_log`  WHERE UNIX_TIMESTAMP(`start_time`) > 1 AND UNIX_TIMESTAMP(`start_time`) < 2 ORDER BY "
    "`start_time`, `thread_id` LIMIT 0, 100",
    "SELECT `event_time`, `user_host`, `thread_id`, `server_id`, `command_type`, `argument` FROM `mysql`.`general_log` "
    "ORDER BY `event_time`, `thread_id` LIMIT 0, 100",
    "SELECT `event_time`, `user_host`, `thread_id`, `server_id`, `command_type`, `argument` FROM `mysql`.`general_log` "
    "WHERE UNIX_TIMESTAMP(`event_time`) > 1 AND UNIX_TIMESTAMP(`event_time`) < 2 ORDER BY `event_time`, `thread_id` "
    "LIMIT 0, 100",
    "SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW()), @@system_time_zone, TIMESTAMPDIFF(SECOND, '1970-01-01 "
    "00:00:00', FROM_UNIXTIME(%lld)) - %lld, TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', FROM_UNIXTIME(%lld)) - %lld",
    "SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())",
    // The audit log page (querylog/showauditlog.cpp).
    "SELECT * from information_schema.plugins WHERE PLUGIN_NAME='SERVER_AUDIT' OR PLUGIN_NAME='audit_log'",
    // EXPLAIN (sniff/queryexplain.cpp): the statement's time limit and older forms of the
    // catalogue reads; the rest of its texts come from ExplainOwnStatementTexts below. The
    // EXPLAIN of a statement itself carries outside text and is sent with ExecuteOutsideText.
    "SHOW EXPLAIN FOR %llu",
    "EXPLAIN FOR CONNECTION %llu",
    "SET SESSION max_statement_time = %d",
    "SET SESSION max_execution_time = %d",
    "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA",
    "SELECT GRANTEE, PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES",
    "SELECT GRANTEE, TABLE_SCHEMA FROM information_schema.SCHEMA_PRIVILEGES WHERE PRIVILEGE_TYPE = 'SELECT'",
    "SELECT name FROM mysql.proc WHERE type = 'FUNCTION'",
    "SELECT PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES WHERE GRANTEE = CONCAT('''', "
    "SUBSTRING_INDEX(CURRENT_USER(), '@', 1), '''@''', SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''') AND "
    "PRIVILEGE_TYPE IN ('SELECT', 'SHOW_ROUTINE')",
    "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION'",
    "SELECT name FROM mysql.func",
    "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_TYPE IN ('VIEW', 'SEQUENCE')",
    // Reports (reports/*.cpp): replication, disk use, the status flush.
    "SELECT @@server_id",
    "SHOW SLAVE HOSTS",
    "SHOW REPLICAS",
    "SHOW DATABASES",
    "show table status from `%s` WHERE ENGINE IS NOT NULL",
    "show table status from `%s` ",
    "SELECT SUM(DATA_LENGTH) `Data_length`, SUM(INDEX_LENGTH)`Index_length` FROM information_schema.TABLES",
    "SELECT SCHEMATA.SCHEMA_NAME `database`, SUM(DATA_LENGTH) `Data_length`, SUM(INDEX_LENGTH) `Index_length`FROM "
    "INFORMATION_SCHEMA.SCHEMATA LEFT JOIN INFORMATION_SCHEMA.TABLES ON SCHEMATA.SCHEMA_NAME = TABLES.TABLE_SCHEMA "
    "GROUP BY SCHEMATA.SCHEMA_NAME",
    "FLUSH LOCAL STATUS",
    // User-defined counters' round frame (collect/populateudocollect.cpp); their own SQL is the
    // user's and is sent as outside text.
    "SHOW /*!50002 GLOBAL*/ STATUS LIKE 'Uptime'",
    "SELECT UNIX_TIMESTAMP(DATE_SUB(now(),INTERVAL %lld SECOND)) AS starttime",
    "KILL %lu",
};

// The token of a list text's "`%s`": any one name.
const char kAnyName[] = "\x01";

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
            // "`%s`" in a text of the list: any one name (a schema, a role).
            out.push_back(word == "%S" ? kAnyName : word);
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

std::vector<std::string> SplitShape(const std::string& shape) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < shape.size()) {
        size_t blank = shape.find(' ', at);
        if (blank == std::string::npos) blank = shape.size();
        out.push_back(shape.substr(at, blank - at));
        at = blank + 1;
    }
    return out;
}

// The items of a column list (its shape) at the commas outside parentheses.
std::vector<std::string> SplitItems(const std::string& shape) {
    std::vector<std::string> items(1);
    int depth = 0;
    for (const std::string& token : SplitShape(shape)) {
        if (token == "(") ++depth;
        if (token == ")") --depth;
        if (token == "," && depth == 0) {
            items.emplace_back();
            continue;
        }
        if (!items.back().empty()) items.back() += ' ';
        items.back() += token;
    }
    return items;
}

struct OwnList {
    std::set<std::string> shapes;
    // Shapes with a name that varies ("SHOW GRANTS FOR `%s`"), token by token.
    std::vector<std::vector<std::string>> patterns;
    // The security round's accounts read: "SELECT", then only items of its column list, then
    // "FROM MYSQL . USER" (its columns are those mysql.user has).
    std::set<std::string> accountsItems;
    std::vector<std::string> texts;
};

void AddText(OwnList& list, const char* text) {
    if (!text) return;
    for (const std::string& t : list.texts)
        if (t == text) return;
    list.texts.emplace_back(text);
    const std::string shape = OwnStatementShape(text, strlen(text));
    if (shape.find(kAnyName) != std::string::npos)
        list.patterns.push_back(SplitShape(shape));
    else
        list.shapes.insert(shape);
}

const char kAccountsHead[] = "SELECT";
const char kAccountsTail[] = " FROM MYSQL . USER";

bool IsAccountsRead(const OwnList& list, const std::string& shape, bool cut) {
    const size_t head = sizeof kAccountsHead - 1, tail = sizeof kAccountsTail - 1;
    if (shape.compare(0, head + 1, std::string(kAccountsHead) + " ") != 0) return false;
    std::string middle;
    if (shape.size() > head + tail && shape.compare(shape.size() - tail, tail, kAccountsTail) == 0)
        middle = shape.substr(head + 1, shape.size() - tail - head - 1);
    else if (cut && shape.size() >= 64)
        middle = shape.substr(head + 1);
    else
        return false;
    std::vector<std::string> items = SplitItems(middle);
    // A cut digest's last item may be cut short.
    if (middle.size() + head + 1 == shape.size() && !items.empty()) items.pop_back();
    for (const std::string& item : items)
        if (!list.accountsItems.count(item)) return false;
    return !items.empty();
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
        // The accounts read with every column it may name; any subset of them matches.
        std::vector<std::string> columns;
        PopulateMySQL::AccountsReadColumns(columns);
        qxString accounts;
        PopulateMySQL::AccountsReadText(columns, accounts);
        l.texts.emplace_back(accounts.GetText());
        const std::string shape = OwnStatementShape(accounts.GetText(), accounts.GetLength());
        const size_t tail = sizeof kAccountsTail - 1;
        for (const std::string& item : SplitItems(shape.substr(sizeof kAccountsHead, shape.size() - tail - sizeof kAccountsHead)))
            l.accountsItems.insert(item);
        l.accountsItems.insert("?");  // "SELECT 1 FROM mysql.user" when it has none of them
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
        // MariaDB writes a list of literals after IN as "(...)", also a list of one.
        if (token == "(" && i + 2 < tokens.size() && tokens[i + 1] == "..." && tokens[i + 2] == ")") {
            token = "( ?,... )";
            i += 2;
        } else if (token == "(" && i > 0 && tokens[i - 1] == "IN" && i + 2 < tokens.size() && tokens[i + 1] == "?" &&
                   tokens[i + 2] == ")") {
            token = "( ?,... )";
            i += 2;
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
    if (IsAccountsRead(list, shape, cut || length >= kCutDigestBytes)) return true;
    if (!cut) {
        const std::vector<std::string> tokens = SplitShape(shape);
        for (const std::vector<std::string>& pattern : list.patterns) {
            if (pattern.size() != tokens.size()) continue;
            size_t i = 0;
            while (i < tokens.size() && (tokens[i] == pattern[i] || (pattern[i] == kAnyName && tokens[i] != "?"))) ++i;
            if (i == tokens.size()) return true;
        }
    }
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

bool IsOwnStatementText(const char* text, size_t length) {
    if (!text) return false;
    // A batch (the profiler's tick) is ours when each of its statements is: split at every ";"
    // outside quotes and comments.
    size_t start = 0, parts = 0;
    char quote = 0;
    for (size_t i = 0; i <= length; ++i) {
        const char c = i < length ? text[i] : ';';
        if (quote) {
            if (c == '\\' && quote != '`' && i + 1 < length) ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            quote = c;
        } else if (c == '/' && i + 1 < length && text[i + 1] == '*') {
            const char* end = static_cast<const char*>(memmem(text + i + 2, length - i - 2, "*/", 2));
            i = end ? static_cast<size_t>(end - text) + 1 : length - 1;
        } else if (c == ';') {
            size_t from = start;
            while (from < i && isspace(static_cast<unsigned char>(text[from]))) ++from;
            if (from < i) {
                if (!IsOwnStatementDigest(text + from, i - from)) return false;
                ++parts;
            }
            start = i + 1;
        }
    }
    return parts > 0;
}
