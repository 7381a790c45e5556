// The statements this system sends to every monitored server by itself, round after round: the
// collection's (collect/populatemysql.cpp) and the sniffers' (sniff/performanceschemasniffer.cpp,
// sniff/processlistsniffer.cpp). Performance Schema's statement digests name no account, so
// "Hide Qorval's own statements" tells these statements apart by their digest text instead.
//
// A digest text is the server's rendering of a statement's tokens: literals as "?", a list of
// literals as "?, ...", identifiers quoted or not, keywords in the server's spelling (MariaDB
// writes SECOND as SQL_TSI_SECOND and USER as SYSTEM_USER), executable comments opened, and a
// text longer than the digest's limit cut with "...". Both sides are compared in one form: the
// tokens, upper case, unquoted, literals and literal lists as one token each, the server's
// spellings mapped back. A cut digest matches the statements that start with what it kept.
//
// Another client's statement of the same shape (say a second monitoring tool's SHOW GLOBAL
// STATUS) has the same digest and is hidden with ours: the digest cannot tell them apart.
//
// Use: IsOwnStatementDigest(digest_text) on each digest text before it is listed (the query
// analyzer's Performance Schema source; the overview of heaviest statements may do the same).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The query analyzer's read of the prepared-statement executions a server counted, which
// Performance Schema's digests do not hold on MariaDB (one of the list).
extern const char kPreparedExecutionsSql[];

// Whether a Performance Schema digest text (or a statement text) is one of this system's own
// statements. Thread-safe; the list is built once.
bool IsOwnStatementDigest(const char* text, size_t length);
inline bool IsOwnStatementDigest(const std::string& text) { return IsOwnStatementDigest(text.data(), text.size()); }

// Whether a statement text as sent (one statement, or a batch of them separated by ";") is this
// system's own: each statement of it is one of the list. The check of the statement watch
// (qxMysql::WatchStatements) in tests.
bool IsOwnStatementText(const char* text, size_t length);

// The statement texts of the list as they are sent, with a value in place of each printf field
// (tests run them on a server and compare the digests it makes).
const std::vector<std::string>& OwnStatementTexts();

// The compared form of a text: its tokens separated by single blanks (tests).
std::string OwnStatementShape(const char* text, size_t length, bool* cut = nullptr);
