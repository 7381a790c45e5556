#include "src/qxpcre.h"

#include <cstdint>

int RegexMatch(const qxString& subject, const char* pattern, int* vector, int options, qxString& error)
{
    const char* message = nullptr;
    int offset = 0;
    pcre* code = pcre_compile(pattern ? pattern : "", options, &message, &offset, nullptr);
    if (!code) {
        error.Sprintf("PCRE compilation failed at offset %d: %s", offset, message ? message : "");
        return -1;
    }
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
