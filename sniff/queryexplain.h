// The execution plan of one statement on a monitored server, as the profiler's data page and
// the process-list page show it.
//
// A statement is explained only when it is safe to hand to the server:
// - it is a SELECT (or, when the caller allows it, an INSERT, UPDATE or DELETE) by
//   IsSelectQuery, after one leading comment;
// - it is one statement: no ";" outside quotes and comments (one final ";" followed by blanks
//   only is dropped); "/*! ... */" comments count as statement text;
// - it does not start with ANALYZE or FORMAT=, which would change what EXPLAIN does;
// - it names none of the server's own schemas (`mysql`, `sys`, `information_schema`,
//   `performance_schema`) as an identifier anywhere (comments the server executes included), and
//   the database it runs in is none of them.
// A statement from a source that keeps statements the server refused (every query-analyzer
// source: the general and slow logs, file or table, and Performance Schema's history keep them,
// as the audit logs do; a process-list thread shows its statement before the server checks it)
// carries options.account: it is explained only after the server confirms that this account
// holds SELECT on every schema the statement may read (ConfirmAccountMayRead). The account is one
// the server recorded (a thread's User, a log table's user_host); the callers decide that.
// Nothing but the plan may run: a statement that calls a function that is not the server's own
// (a stored function of any schema, a qualified "a.b(", a loadable function) or names a view or a
// sequence is refused, by the server's own catalogue (PlanOnlyRefusal), before it is sent.
// The connection has no multi-statements; the database is selected with mysql_select_db; the
// EXPLAIN runs with a short time limit of the server's (max_statement_time on MariaDB,
// max_execution_time on MySQL) inside "START TRANSACTION READ ONLY" ... "ROLLBACK". MariaDB
// refuses EXPLAIN of INSERT, UPDATE and DELETE inside a read-only transaction (error 1792), so
// those run again inside a plain transaction that is always rolled back (EXPLAIN itself writes
// nothing).
//
// The statement always comes from what this system holds (a stored statement of an analysis or
// a profiler session, or the statement a process-list thread runs, read again on the server),
// never from a request; the database is the one the stored row or the thread names.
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

// Explains a stored statement on the server, in database when it is not empty. Failures are
// logged with the server's name.
QueryExplainResult ExplainStatement(const ConnectionDetails& server, const char* database, const char* statement,
                                    const QueryExplainOptions& options, qxString& body);

// The same on a connection the caller opened with ConnectForExplain.
QueryExplainResult ExplainOnConnection(qxMysql& mysql, const ConnectionDetails& server, const char* database,
                                       const char* statement, const QueryExplainOptions& options, qxString& body);

// Opens mysql for an EXPLAIN (the server's parameters, read time-out 60 s; Aurora with
// autocommit). 1, or 0 with the failure text in body (logged).
int ConnectForExplain(qxMysql& mysql, const ConnectionDetails& server, const QueryExplainOptions& options,
                      qxString& body);

// The failure reply of a refusal (nothing sent), logged: "Explain query failed!<br/>Error: 0, <refusal>".
QueryExplainResult RefuseExplain(const ConnectionDetails& server, const QueryExplainOptions& options,
                                 const char* refusal, qxString& body);

// The first statement of text: everything before its first ";" outside quotes and comments
// (the whole text when there is none).
void FirstStatement(const char* text, qxString& out);

// Why the statement may not be explained ("" when it may): the checks above without a server.
const char* ExplainRefusal(const char* statement, int allowDataChanging, qxString& cleaned);

// The refusal when the statement or the database names one of the server's own schemas, else "".
const char* SystemSchemaRefusal(const char* statement, const char* database);

// The identifiers of a statement: bare words, `quoted` and "quoted" names, split at dots;
// literals in single quotes and plain comments are left out, comments the server executes
// ("/*!", "/*M!" with their version digits) are read as statement text. Whether a backslash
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

// The refusal texts the page shows.
extern const char kExplainSystemSchema[];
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
