// RedactSecrets: hides the secrets of password clauses in a captured SQL statement before it is
// stored, compared, logged or sent anywhere.
//
// The string literal of each of these clauses becomes '***' (in the literal's own quote):
//   IDENTIFIED BY '...', IDENTIFIED WITH <plugin> BY|AS '...', IDENTIFIED VIA ... USING '...',
//   IDENTIFIED BY PASSWORD '...', PASSWORD('...') and OLD_PASSWORD('...'),
//   SET PASSWORD [FOR <user>] = '...', REPLACE '...' (ALTER USER, SET PASSWORD),
//   MASTER_PASSWORD = '...' and SOURCE_PASSWORD = '...', PASSWORD '...' (CREATE SERVER OPTIONS).
// Keywords match in any letter case; literals may hold backslash-escaped or doubled quotes;
// comments and backquoted names are skipped, the contents of executable comments ("/*!...*/")
// are read as statement text. A literal cut off by the end of the text is hidden to the end.
// A text without such a clause is left byte for byte as it was.
//
// Works on its arguments only; safe on any thread.
#pragma once

#include <cstddef>

#include "src/qxstring.h"

// Replaces the secrets in text; returns how many literals were replaced (0: text untouched).
int RedactSecrets(qxString& text);
// The same from a buffer: out receives the redacted copy (the text itself when nothing was
// replaced). Returns the count.
int RedactSecrets(const char* text, size_t length, qxString& out);
