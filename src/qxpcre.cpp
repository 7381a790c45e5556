/*
 * Runs PCRE 8.x patterns over text in two ways. RegexMatch compiles, matches once and frees, and
 * its vector can go straight to ReplaceMatch, which moves the text before the match and a
 * replacement into a second string. qxRegex keeps a compiled pattern together with a study block
 * that carries its backtracking limits, so Compile must succeed before Match can find anything,
 * and IsLimitHit then tells a stopped search from a plain miss. RegexFromGlob writes pattern text
 * that can feed either way.
 */
#include "src/qxpcre.h"

#include <cstdint>
#include <cstring>

int RegexMatch(const qxString& subject, const char* pattern, int* vector, int options, qxString& error)
{
    const char* message = nullptr;
    int offset = 0;
    pcre* code = pcre_compile(pattern ? pattern : "", options, &message, &offset, nullptr);
    if (!code) {
        error.Sprintf("PCRE compilation failed at offset %d: %s", offset, message ? message : "");
        return -1;
    }
    // No extra block is passed, so only PCRE's built-in limits apply here. Of the 30 integers PCRE
    // uses the last third as workspace, which leaves 10 pairs including the whole match; a match
    // that sets more groups returns 0.
    int rc = pcre_exec(code, nullptr, subject.GetText(), static_cast<int>(subject.GetLength()), 0, 0,
                       vector, kRegexVectorSize);
    pcre_free(code);
    return rc;
}

int RegexMatch(const qxString& subject, const qxString& pattern, int* vector, int options,
               qxString& error)
{
    return RegexMatch(subject, pattern.GetText(), vector, options, error);
}

int ReplaceMatch(qxString& subject, qxString& done, const qxString& replacement, const int* vector,
                 int maxLength)
{
    int length = static_cast<int>(subject.GetLength());
    int start = vector[0];
    int end = vector[1];
    // An unset pair holds -1 and -1: start then becomes the length and end follows it, so done
    // receives the whole subject before the replacement.
    if (start < 0 || start > length)
        start = length;
    if (end < start || end > length)
        end = start;
    done.Add(subject.GetText(), start);
    done.Add(replacement);
    if (static_cast<int64_t>(done.GetLength()) < maxLength)
        subject.SetAs(subject.GetText() + end, length - end);
    return static_cast<int>(done.GetLength());
}

pcre* RegexCompile(const char* pattern, int options, const char** error, int* errorOffset,
                   const unsigned char* tables)
{
    return pcre_compile(pattern, options, error, errorOffset, tables);
}

int RegexExec(const pcre* code, const pcre_extra* extra, const char* subject, int length,
              int startOffset, int options, int* vector, int vectorSize)
{
    return pcre_exec(code, extra, subject, length, startOffset, options, vector, vectorSize);
}

int RegexCopySubstring(const char* subject, int* vector, int count, int number, char* buffer, int size)
{
    return pcre_copy_substring(subject, vector, count, number, buffer, size);
}

void RegexFree(pcre* code)
{
    if (code)
        pcre_free(code);
}

const char* RegexVersion()
{
    return pcre_version();
}

qxRegex::~qxRegex()
{
    if (m_extra)
        pcre_free_study(m_extra);
    if (m_code)
        pcre_free(m_code);
}

int qxRegex::Compile(const char* pattern, int options, qxString& error, unsigned long matchLimit,
                     unsigned long recursionLimit)
{
    if (m_extra)
        pcre_free_study(m_extra);
    if (m_code)
        pcre_free(m_code);
    // Cleared before compiling, because a failed compile returns early and the destructor would
    // otherwise free the old study block a second time.
    m_extra = nullptr;
    const char* message = nullptr;
    int offset = 0;
    m_code = pcre_compile(pattern ? pattern : "", options, &message, &offset, nullptr);
    if (!m_code) {
        error.Sprintf("PCRE compilation failed at offset %d: %s", offset, message ? message : "");
        return 0;
    }
    // Studied without JIT (the JIT ignores the recursion limit); the extra block is always made
    // so that it can carry the limits.
    const char* studyError = nullptr;
    // Without PCRE_STUDY_EXTRA_NEEDED a null result could also mean that studying found nothing
    // useful; with it, null means failure.
    m_extra = pcre_study(m_code, PCRE_STUDY_EXTRA_NEEDED, &studyError);
    if (!m_extra) {
        pcre_free(m_code);
        m_code = nullptr;
        error.Sprintf("PCRE compilation failed at offset 0: %s", studyError ? studyError : "");
        return 0;
    }
    // PCRE reads each limit only when its flag bit is set; the bits are added with "or" to keep
    // the one that marks the study data.
    m_extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    m_extra->match_limit = matchLimit;
    m_extra->match_limit_recursion = recursionLimit;
    return 1;
}

int qxRegex::Match(const char* subject, int length, int* vector, int vectorSize) const
{
    if (!m_code)
        return PCRE_ERROR_NULL;
    if (!subject) {
        subject = "";
        length = 0;
    }
    // Without a vector of the caller's, a small one of our own: pcre_exec answers 0 instead of a
    // positive count when it has no room.
    int own[kRegexVectorSize];
    if (!vector || vectorSize < 3) {
        vector = own;
        vectorSize = kRegexVectorSize;
    }
    return pcre_exec(m_code, m_extra, subject, length, 0, 0, vector, vectorSize);
}

int qxRegex::Match(const qxString& subject, int* vector, int vectorSize) const
{
    return Match(subject.GetText(), static_cast<int>(subject.GetLength()), vector, vectorSize);
}

int qxRegex::IsLimitHit(int result)
{
    return result == PCRE_ERROR_MATCHLIMIT || result == PCRE_ERROR_RECURSIONLIMIT ? 1 : 0;
}

void RegexFromGlob(const char* glob, int length, qxString& out)
{
    static const char kSpecial[] = "\\^$.[]|()?+{}-#/ ";
    if (!glob)
        return;
    if (length < 0)
        length = static_cast<int>(strlen(glob));
    // "db+1*" becomes "db\+1.*". The "." stops at a line break unless the pattern is compiled with
    // PCRE_DOTALL.
    for (int i = 0; i < length; ++i) {
        const char c = glob[i];
        if (c == '*') {
            out.Add(".*", 2);
        } else if (c && strchr(kSpecial, c)) {
            out.Add("\\", 1);
            out.Add(&c, 1);
        } else if (c == '\0') {
            // A raw zero byte would end the pattern early, since Compile passes it to PCRE as a C
            // string.
            out.Add("\\x00", 4);
        } else {
            out.Add(&c, 1);
        }
    }
}
