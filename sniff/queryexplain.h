// The execution plan of one statement on a monitored server, as the process-list page, the
// profiler's data page and the query analyzer show it.
//
// The boundary of EXPLAIN is one the server enforces; our reading of the statement's text is only
// a narrower filter in front of it:
// - A statement that runs now (a process-list thread) is never sent again: the server is asked
//   for the plan that thread executes (ExplainRunningThread: "SHOW EXPLAIN FOR <id>" on MariaDB,
//   "EXPLAIN FOR CONNECTION <id>" on MySQL 5.7 and later), the thread id an integer of our own
//   reading of the process list. Nothing of the statement runs for the plan.
// - Any other statement (a stored statement of an analysis or of a profiler recording) is
//   explained only as the server's explain account (ConnectionDetails::username_explain), on a
//   connection of its own, never as the monitoring account, and only while that account holds
//   nothing but SELECT (and SHOW VIEW) on named schemas or tables (ExplainAccountRefusal, read
//   from SHOW GRANTS and the grants of its roles before use and again at most once a minute). The
//   server then refuses every stored or loadable function, file, sequence and write. Without an
//   explain account such statements are not explained, and the reason shows the lines that make
//   one (ExplainAccountMissing). An UPDATE or DELETE is explained as the SELECT of the rows it
//   would touch where that is a plain rewrite (WriteAsSelect); an INSERT or REPLACE is not
//   explained. The EXPLAIN runs inside "START TRANSACTION READ ONLY" ... "ROLLBACK" with a short
//   time limit of the server's; there is no second try outside it.
//
// The filter in front (both roads where it applies):
// - one SELECT (or, when the caller allows it, INSERT, UPDATE or DELETE) by IsSelectQuery after
//   one leading comment; no ";" outside quotes and comments (one final ";" followed by blanks
//   only is dropped); not starting with ANALYZE or FORMAT=;
// - text we read as the server does (UnreadableRefusal): no executable comment ("/*!",
//   "/*M!"), no control byte but TAB, LF and CR, no byte outside ASCII outside '...' and "...";
// - none of the server's own schemas (`mysql`, `sys`, `information_schema`,
//   `performance_schema`) named anywhere, nor as the database;
// - a statement from a source that keeps statements the server refused carries options.account:
//   it is explained only after the server confirms that this account holds SELECT on every schema
//   the statement may read (ConfirmAccountMayRead, on the monitoring connection, fixed catalogue
//   statements only);
// - for statements that are not running: every call is one of a fixed list of the server's
//   built-in functions that only compute a value (BuiltinCallRefusal: LOAD_FILE, SLEEP,
//   BENCHMARK, the lock functions, the sequence functions and the like are not on it), and the
//   server's catalogue names no stored or loadable function called and no view or sequence
//   named (PlanOnlyRefusal).
//
// The statement always comes from what this system holds, never from a request; the database is
// the one the stored row or the thread names.
//
// The reply is
//   [{"ProcessList":[{"id":"..",...,"Extra":".."}, ...]}, {"Warnings":[]}, {"IsMySQL57":"0" }]
// with every value JSON-escaped and then HTML-escaped keeping line breaks, NULL as "(NULL)" and
// a column the result lacks as "". A server older than 4.1 gets only the plan rows, without
// `id` and `select_type`, closed with "]" (not JSON).
//
// The reply holds the plan and nothing of the server's words: the warnings list is always empty
// (the notes quote the statement's values and what the optimizer read), and a failure answers
// "Explain query failed!<br/>Error: 0, The server could not explain this statement." The log
// records the server's error number, never its message (a function's SIGNAL text or a failed
// conversion's message can carry data).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/qxstring.h"

class ConnectionDetails;
class qxMysql;

struct QueryExplainOptions {
    // 1: INSERT, UPDATE and DELETE are explained as well.
    int allowDataChanging = 0;
    // 1: `IsMySQL57` is written as "1" whatever form ran (the process-list page's reply); 0: "1"
    // only when the plain "EXPLAIN %s" form ran (MySQL 5.7 or later, not MariaDB).
    int isMySQL57Always = 0;
    // Source name of the log lines.
    const char* logSource = "queryexplain";
    // Not null: the statement came from a source that keeps refused statements, and this is the
    // user name of the account that sent it ("" when it is not known: refused).
    const char* account = nullptr;
};

enum class QueryExplainResult {
    Json,     // body: the JSON reply
    Text,     // body: the plan of a server older than 4.1 (plain text)
    Failed,   // body: the failure text ("Explain query failed!<br/>Error: %d, %s" with a fixed text)
    Refused,  // body: the failure text with the refusal; the statement was not sent to the server
};

// Explains a stored statement (one that is not running) as the server's explain account, in
// database when it is not empty. Failures are logged with the server's name.
QueryExplainResult ExplainStatement(const ConnectionDetails& server, const char* database, const char* statement,
                                    const QueryExplainOptions& options, qxString& body);

// The plan thread threadId executes now, asked of the server on mysql (a connection the caller
// opened with ConnectForExplain). Nothing of the thread's statement is sent. A thread that is
// gone or runs nothing the server can explain gets a fixed reason (Refused).
QueryExplainResult ExplainRunningThread(qxMysql& mysql, const ConnectionDetails& server, uint64_t threadId,
                                        const QueryExplainOptions& options, qxString& body);

// Opens mysql as the monitoring account, for the process list and the catalogue reads of the
// filter (the server's parameters, read time-out 60 s; Aurora with autocommit). 1, or 0 with the
// failure text in body (logged).
int ConnectForExplain(qxMysql& mysql, const ConnectionDetails& server, const QueryExplainOptions& options,
                      qxString& body);

// The failure reply of a refusal (nothing sent), logged: "Explain query failed!<br/>Error: 0, <refusal>".
QueryExplainResult RefuseExplain(const ConnectionDetails& server, const QueryExplainOptions& options,
                                 const char* refusal, qxString& body);

// "" when the account mysql is connected as holds nothing but SELECT (and SHOW VIEW) on named
// schemas or tables, itself and through its roles: no global right but USAGE, no GRANT or ADMIN
// OPTION, nothing on `mysql`, `sys`, `performance_schema` (a schema pattern that matches one of
// them included), no routine or proxy grant. Otherwise the reason, with the grant lines that are
// too wide (HTML-escaped, without password hashes). account names the account in the reason.
std::string ExplainAccountRefusal(qxMysql& mysql, const char* account);
// The same judged on grant lines as SHOW GRANTS prints them: the lines that are too wide (as
// ShownGrantLine gives them) into tooWide, the roles the lines grant into roles and the grantees
// the lines name into grantees (each as printed, `name` or `name`@`host`).
void JudgeGrantLines(const std::vector<std::string>& lines, std::vector<std::string>& tooWide,
                     std::vector<std::string>& roles, std::vector<std::string>& grantees);
// A grant line without its IDENTIFIED clause (no password hash or authentication string).
std::string ShownGrantLine(const std::string& line);
// Forgets which explain accounts were confirmed (the check is kept a minute per server and
// account).
void ForgetExplainAccountChecks();

// The reason a statement that is not running is not explained when the server has no explain
// account, with the lines that make one; schema (the statement's, "" when not known) goes into
// the GRANT line. HTML: lines end with "<br/>", names are escaped.
void ExplainAccountMissing(const char* schema, qxString& text);

// "" when an UPDATE or DELETE reads as a SELECT of the rows it would touch (into select), or a
// SELECT (copied); otherwise why not (INSERT, REPLACE, a DELETE of several tables, RETURNING,
// or a text whose two readings disagree).
const char* WriteAsSelect(const char* statement, qxString& select);

// The first statement of text: everything before its first ";" outside quotes and comments
// (the whole text when there is none).
void FirstStatement(const char* text, qxString& out);

// Why the statement may not be explained ("" when it may): the checks above without a server
// (one statement of the allowed kinds, readable, no system schema).
const char* ExplainRefusal(const char* statement, int allowDataChanging, qxString& cleaned);

// Why the text is not read as the server reads it ("" when it is): an executable comment, a
// control byte other than TAB, LF and CR, a byte outside ASCII outside '...' and "...".
const char* UnreadableRefusal(const char* statement);

// Why the statement calls something that is not a built-in function computing a value ("" when
// every call is one): a qualified call, or a name not on the fixed list.
const char* BuiltinCallRefusal(const char* statement);
// Whether name (any case) is on that list.
bool IsListedBuiltin(const char* name);

// The refusal when the statement or the database names one of the server's own schemas, else "".
const char* SystemSchemaRefusal(const char* statement, const char* database);

// The identifiers of a statement: bare words, `quoted` and "quoted" names, split at dots;
// literals in single quotes and plain comments are left out, comments the server executes
// ("/*!", "/*M!" with their version digits; such a statement is refused before it is read
// for names) are read as statement text. Whether a backslash
// escapes a quote depends on the server's sql_mode (NO_BACKSLASH_ESCAPES), so the statement is
// read both ways: the identifiers of the reading with escapes, in order, then those of the
// reading without.
void StatementIdentifiers(const char* statement, std::vector<std::string>& out);

// The account's user name in a stored "user[user] @ host [ip]" or "user@host" text ("" when
// there is none).
void AccountUserOf(const char* userHost, qxString& user);

// SQL LIKE of text against pattern ("%", "_", "\" escapes); caseSensitive 0 folds ASCII case.
bool LikeMatches(const char* pattern, const char* text, int caseSensitive);

// "" when the server confirms that every account it has for user (and every anonymous account,
// which a login of that name may have used) holds SELECT on *.* or on each schema the statement
// may read: database and every schema of the server the statement names. Otherwise why not.
// Table, column and role grants are not taken: such a statement is refused.
const char* ConfirmAccountMayRead(qxMysql& mysql, const char* user, const char* database, const char* statement);

// "" when nothing but the plan can run: the statement calls no function that is not the
// server's own (no qualified "a.b(", no name called that a stored function of any schema or a
// loadable function has; a name right after INTO is a table) and names no view or sequence (a
// name in its schema, or in database when unqualified). The lists come from the server's
// catalogue (mysql.proc, or information_schema.ROUTINES on MySQL 8.0 for an account that may see
// every routine; mysql.func; information_schema.TABLES); one that cannot be read refuses.
const char* PlanOnlyRefusal(qxMysql& mysql, const char* database, const char* statement);
// The names the statement calls ("schema.name" when qualified; a name right after INTO is a
// table, not a call), each once, in order of both readings as StatementIdentifiers has them.
void StatementCalls(const char* statement, std::vector<std::string>& out);

// The fixed statements the roads above send by themselves, on the monitoring connection (the
// filter's catalogue reads, the running thread's plan) and on the explain account's (its grants
// and roles), with a value in place of each thread id and role name: this system's own
// statements (collect/ownstatements.h).
void ExplainOwnStatementTexts(std::vector<std::string>& out);

// The refusal texts the page shows.
extern const char kExplainSystemSchema[];
extern const char kExplainUnreadable[];
extern const char kExplainNotBuiltin[];
extern const char kExplainWriteNotConverted[];
extern const char kExplainNotRunning[];  // "Thread %llu ..." (printf form)
extern const char kExplainThreadGone[];  // "Thread %llu ..." (printf form)
extern const char kExplainAccountUnknown[];
extern const char kExplainAccountNotConfirmed[];
extern const char kExplainRoutine[];
extern const char kExplainViewOrSequence[];
extern const char kExplainCatalogueUnread[];
// A statement of a log file (or cloud log text) for a user without every right.
extern const char kExplainLogTextAccount[];
// The profiler's: a Performance Schema recording's statement, a recorded thread without its account.
extern const char kExplainPerformanceSchema[];
extern const char kExplainThreadAccountUnknown[];
