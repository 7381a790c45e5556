// The regular-expression layer over PCRE (libpcre3, the 8.x interface) that the log parsers,
// filters and the query classifiers use. All functions work on their arguments only and may be
// called on any thread; a compiled pattern may be shared by threads for matching.
#pragma once

#include <pcre.h>

#include "src/qxstring.h"

// Number of integers in the match vector RegexMatch fills: room for 10 captured pairs.
constexpr int kRegexVectorSize = 30;

// Compiles pattern with options, runs it once on subject from offset 0 and frees it. Returns
// pcre_exec's result: the number of captured pairs + 1, or a negative PCRE code (-1 for no
// match). A pattern that does not compile gives -1 and error = "PCRE compilation failed at
// offset %d: %s"; error is left as it was otherwise. vector holds kRegexVectorSize integers.
int RegexMatch(const qxString& subject, const qxString& pattern, int* vector, int options,
               qxString& error);
int RegexMatch(const qxString& subject, const char* pattern, int* vector, int options, qxString& error);

// Cuts out the match that vector describes: appends to done the subject text before the match
// followed by replacement; when done is then still shorter than maxLength the subject becomes
// the text after the match, otherwise it stays as it was. Returns done's length.
int ReplaceMatch(qxString& subject, qxString& done, const qxString& replacement, const int* vector,
                 int maxLength);

// Direct forms of the PCRE calls.
pcre* RegexCompile(const char* pattern, int options, const char** error, int* errorOffset,
                   const unsigned char* tables = nullptr);
int RegexExec(const pcre* code, const pcre_extra* extra, const char* subject, int length,
              int startOffset, int options, int* vector, int vectorSize);
int RegexCopySubstring(const char* subject, int* vector, int count, int number, char* buffer,
                       int size);
// Releases a pattern from RegexCompile through PCRE's free hook; null is ignored.
void RegexFree(pcre* code);
const char* RegexVersion();
