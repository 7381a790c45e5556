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
// The reply is
//   [{"ProcessList":[{"id":"..",...,"Extra":".."}, ...]}, {"Warnings":[{"Message":".."}, ...]}, {"IsMySQL57":"0" }]
// with every value JSON-escaped and then HTML-escaped keeping line breaks, NULL as "(NULL)" and
// a column the result lacks as "". A server older than 4.1 gets only the plan rows, without
// `id` and `select_type`, closed with "]" (not JSON).
#pragma once

#include "src/qxstring.h"

class ConnectionDetails;

struct QueryExplainOptions {
    // 1: INSERT, UPDATE and DELETE are explained as well.
    int allowDataChanging = 0;
    // 1: `IsMySQL57` is written as "1" whatever form ran (the process-list page's reply); 0: "1"
    // only when the plain "EXPLAIN %s" form ran (MySQL 5.7 or later, not MariaDB).
    int isMySQL57Always = 0;
    // Source name of the log lines.
    const char* logSource = "queryexplain";
};

enum class QueryExplainResult {
    Json,     // body: the JSON reply
    Text,     // body: the plan of a server older than 4.1 (plain text)
    Failed,   // body: the failure text ("Explain query failed!<br/>Error: %d, %s")
    Refused,  // body: the failure text with the refusal; nothing was sent to the server
};

// Explains statement on the server, in database when it is not empty. Failures are logged
// with the server's name.
QueryExplainResult ExplainStatement(const ConnectionDetails& server, const char* database, const char* statement,
                                    const QueryExplainOptions& options, qxString& body);

// The first statement of text: everything before its first ";" outside quotes and comments
// (the whole text when there is none).
void FirstStatement(const char* text, qxString& out);

// Why the statement may not be explained ("" when it may): the checks above without a server.
const char* ExplainRefusal(const char* statement, int allowDataChanging, qxString& cleaned);
