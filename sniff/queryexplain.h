// The execution plan of one statement on a monitored server, as the profiler's data page and
// the process-list page show it.
//
// A statement is explained only when it is safe to hand to the server:
// - it is a SELECT (or, when the caller allows it, an INSERT, UPDATE or DELETE) by
//   IsSelectQuery, after one leading comment;
// - it is one statement: no ";" outside quotes and comments (one final ";" followed by blanks
//   only is dropped); "/*! ... */" comments count as statement text;
// - it does not start with ANALYZE or FORMAT=, which would change what EXPLAIN does.
// The connection has no multi-statements; the database is selected with mysql_select_db, and
// EXPLAIN and "SHOW WARNINGS" run inside "START TRANSACTION READ ONLY" ... "ROLLBACK", so a
// SELECT that calls a function writing data cannot change anything. MariaDB refuses EXPLAIN
// of INSERT, UPDATE and DELETE inside a read-only transaction (error 1792), so those kinds run
// inside a plain transaction that is always rolled back (EXPLAIN itself writes nothing).
//
// The statement always comes from what this system holds (a stored statement of an analysis or
// a profiler session, or the statement a process-list thread runs, read again on the server),
// never from a request; the database is the one the stored row or the thread names.
//
// The reply is
//   [{"ProcessList":[{"id":"..",...,"Extra":".."}, ...]}, {"Warnings":[{"Message":".."}, ...]}, {"IsMySQL57":"0" }]
// with every value JSON-escaped and then HTML-escaped keeping line breaks, NULL as "(NULL)" and
// a column the result lacks as "". A server older than 4.1 gets only the plan rows, without
// `id` and `select_type`, closed with "]" (not JSON).
//
// Warnings: the server's notes quote the statement with its literals (its rewritten form, note
// 1003, also names generated columns by their text, literals and all). A caller without the
// show-literals right gets an empty list, and so does everyone for a statement with a password
// clause; the plan rows hold no literals.
//
// Failures: the server's own error text never reaches the reply (it can carry data the
// monitoring account may read and the user may not); the reply has the error number and a
// fixed text, and the log has the server's text.
#pragma once

#include "src/qxstring.h"

class ConnectionDetails;
class qxMysql;

struct QueryExplainOptions {
    // 1: INSERT, UPDATE and DELETE are explained as well.
    int allowDataChanging = 0;
    // 1: `IsMySQL57` is written as "1" whatever form ran (the process-list page's reply); 0: "1"
    // only when the plain "EXPLAIN %s" form ran (MySQL 5.7 or later, not MariaDB).
    int isMySQL57Always = 0;
    // 1: the caller holds the show-literals right (the warnings are answered).
    int showLiterals = 0;
    // Source name of the log lines.
    const char* logSource = "queryexplain";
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
