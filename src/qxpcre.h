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

// A pattern compiled and studied once and then matched many times. Every match runs under
// PCRE's match and recursion limits (through pcre_extra), so a pattern that backtracks
// catastrophically on some subject gives up with PCRE_ERROR_MATCHLIMIT or
// PCRE_ERROR_RECURSIONLIMIT instead of holding its thread. Matching is const and may run on
// several threads at once; Compile may not run while another thread matches.
class qxRegex {
public:
    enum : unsigned long { kDefaultMatchLimit = 200000, kDefaultRecursionLimit = 5000 };

    qxRegex() = default;
    ~qxRegex();
    qxRegex(const qxRegex&) = delete;
    qxRegex& operator=(const qxRegex&) = delete;

    // Compiles (and studies) pattern with the PCRE options; a pattern held before is freed.
    // 1, or 0 with error = "PCRE compilation failed at offset %d: %s".
    int Compile(const char* pattern, int options, qxString& error,
                unsigned long matchLimit = kDefaultMatchLimit,
                unsigned long recursionLimit = kDefaultRecursionLimit);
    int IsCompiled() const { return m_code != nullptr; }

    // pcre_exec's result from offset 0: above 0 a match, PCRE_ERROR_NOMATCH (-1) none,
    // another negative code when a limit stopped the match (IsLimitHit). Without a compiled
    // pattern PCRE_ERROR_NULL. vector may be null (or shorter than 3 integers): one of kRegexVectorSize integers is used then.
    int Match(const char* subject, int length, int* vector = nullptr, int vectorSize = 0) const;
    int Match(const qxString& subject, int* vector = nullptr, int vectorSize = 0) const;

    // 1 when a match result says a limit ended the search (not a plain "no match").
    static int IsLimitHit(int result);

private:
    pcre* m_code = nullptr;
    pcre_extra* m_extra = nullptr;
};

// Appends to out the pattern text of a wildcard text in which only "*" is special (any run of
// characters): every other character that PCRE reads as special is escaped, so "db+1" or
// "a(b" match only themselves. No anchors are added.
void RegexFromGlob(const char* glob, int length, qxString& out);
