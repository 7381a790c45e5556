// The query normaliser and the small text classifiers of query analysis.
//
// NormalizeQuery turns a statement into its fingerprint: string and number literals become "?",
// comments disappear, runs of blanks shrink to one and the result is capped near a length. The
// CRC-32 of the lower-cased fingerprint is a query's identity in every query store, so every
// component that groups statements calls this function, never a copy of it.
//
// All functions work on their arguments only and are safe on any thread.
#pragma once

#include <cstddef>

#include "src/qxstring.h"

// Appends the fingerprint of the query to out (callers pass an empty string). Normalisation
// stops as soon as more than maxLength characters have been written, so the fingerprint can
// exceed maxLength by its last piece (a character, "?" with the character that ended a number,
// or a number glued to a word); characters inside backquotes are counted but never stop it.
// Works on bytes: multi-byte UTF-8 characters pass through as other characters. Returns 0.
int NormalizeQuery(const char* query, qxString& out, int maxLength);
int NormalizeQuery(const char* query, size_t length, qxString& out, int maxLength);

// 1 when the statement starts, ignoring case and leading white space, with SELECT (with
// allowDML: SELECT, INSERT, UPDATE or DELETE); else 0. With strip, one leading comment
// ("/* ... */" without any of ! | ^ ( * / inside, or a "--" or "#" comment up to the end of its
// line, with the line breaks that follow) is removed and query is replaced by the text without
// it; maxLength bounds that cut as for ReplaceMatch (nothing is cut when it is 0 or less).
//
// A classifier, never a safety check: it tests a six-character prefix after one comment, so
// "SELECTED" counts and "SELECT 1; DROP ..." passes. A caller that runs a statement because it
// passed must still connect without CLIENT_MULTI_STATEMENTS and run it in a read-only
// transaction.
int IsSelectQuery(qxString& query, int allowDML, int strip, int maxLength);

// In place: a backslash followed by a backslash, "n", "r" or "t" becomes one backslash, line
// feed, carriage return or tab; other backslashes stay. Returns 1, or 0 for a null pointer.
int UnescapeText(qxString* text);
