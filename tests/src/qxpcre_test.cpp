#include "src/qxpcre.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(RegexMatch, CapturesNoMatchAndBadPattern)
{
    int vector[kRegexVectorSize];
    qxString error("untouched");
    qxString subject("# Time: 2024-01-02T03:04:05 user@host");
    qxString pattern("Time: (\\d+)-(\\d+)");
    ASSERT_EQ(RegexMatch(subject, pattern, vector, 0, error), 3);
    EXPECT_EQ(vector[0], 2);
    EXPECT_EQ(std::string(subject.GetText() + vector[2], vector[3] - vector[2]), "2024");
    EXPECT_EQ(std::string(subject.GetText() + vector[4], vector[5] - vector[4]), "01");

    EXPECT_EQ(RegexMatch(subject, "^nothing", vector, 0, error), PCRE_ERROR_NOMATCH);
    EXPECT_STREQ(error.GetText(), "untouched");

    // Options are passed through.
    EXPECT_EQ(RegexMatch(subject, "USER@", vector, 0, error), -1);
    EXPECT_EQ(RegexMatch(subject, "USER@", vector, PCRE_CASELESS, error), 1);

    // A bad pattern answers -1, like no match, and says why in the error text.
    EXPECT_EQ(RegexMatch(subject, "a(b", vector, 0, error), -1);
    EXPECT_STREQ(error.GetText(), "PCRE compilation failed at offset 3: missing )");
}

TEST(ReplaceMatch, CutsMatchesUntilTheMaximum)
{
    // Replacing every number with "?", the way a caller loops over a subject.
    qxString subject("a=1, b=22, c=333");
    qxString done;
    qxString replacement("?");
    qxString error;
    int vector[kRegexVectorSize];
    while (RegexMatch(subject, "\\d+", vector, 0, error) > 0)
        ReplaceMatch(subject, done, replacement, vector, 1024);
    done.Add(subject);
    EXPECT_STREQ(done.GetText(), "a=?, b=?, c=?");

    // Once done reaches the maximum the subject is left as it was.
    qxString subject2("xx11yy22");
    qxString done2;
    ASSERT_GT(RegexMatch(subject2, "\\d+", vector, 0, error), 0);
    EXPECT_EQ(ReplaceMatch(subject2, done2, replacement, vector, 3), 3);
    EXPECT_STREQ(done2.GetText(), "xx?");
    EXPECT_STREQ(subject2.GetText(), "xx11yy22");
    ASSERT_GT(RegexMatch(subject2, "\\d+", vector, 0, error), 0);
    qxString done3;
    EXPECT_EQ(ReplaceMatch(subject2, done3, replacement, vector, 4), 3);
    EXPECT_STREQ(subject2.GetText(), "yy22");
}

TEST(RegexDirect, CompileExecCopyFree)
{
    const char* message = nullptr;
    int offset = -1;
    EXPECT_EQ(RegexCompile("[", 0, &message, &offset), nullptr);
    EXPECT_NE(message, nullptr);

    pcre* code = RegexCompile("(\\w+)=(\\w+)", PCRE_UTF8, &message, &offset);
    ASSERT_NE(code, nullptr);
    const char* subject = "key=value; k2=v2";
    int vector[kRegexVectorSize];
    int rc = RegexExec(code, nullptr, subject, static_cast<int>(strlen(subject)), 10, 0, vector,
                       kRegexVectorSize);
    ASSERT_EQ(rc, 3);
    char buffer[8];
    EXPECT_EQ(RegexCopySubstring(subject, vector, rc, 1, buffer, sizeof(buffer)), 2);
    EXPECT_STREQ(buffer, "k2");
    // A buffer too small for the substring is an error, not an overflow.
    char tiny[2];
    EXPECT_EQ(RegexCopySubstring(subject, vector, rc, 2, tiny, sizeof(tiny)), PCRE_ERROR_NOMEMORY);
    RegexFree(code);
    RegexFree(nullptr);

    EXPECT_EQ(std::string(RegexVersion()).substr(0, 2), "8.");
}

}  // namespace
