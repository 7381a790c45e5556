// qxRegex (a pattern compiled once, matched under PCRE's limits) and RegexFromGlob.
#include <string>

#include <gtest/gtest.h>

#include "src/qxpcre.h"

namespace {

TEST(qxRegex, GlobsMatchOnlyLiterallyExceptTheStar) {
    struct Case {
        const char* glob;
        const char* subject;
        int matches;
    } cases[] = {
        {"db+1", "db+1", 1},       {"db+1", "dbb1", 0},         {"a(b", "a(b", 1},
        {"10.0.*", "10.0.3.4:51234", 1}, {"10.0.*", "10x0.3.4", 0}, {"*.example.com", "db.example.com", 1},
        {"a|b", "a", 0},           {"a|b", "a|b", 1},           {"[x]", "x", 0},
        {"[x]", "[x]", 1},         {"a\\d", "a\\d", 1},         {"a?", "ab", 0},
        {"{1}", "{1}", 1},         {"^a$", "^a$", 1},           {"x*y", "x-anything-y", 1},
    };
    for (const Case& c : cases) {
        qxString pattern("^");
        RegexFromGlob(c.glob, -1, pattern);
        pattern.Add("$");
        qxRegex regex;
        qxString error;
        // A failed compile must stop the test: Match would then be negative, which counts as no
        // match and would satisfy the rows expecting 0.
        ASSERT_EQ(regex.Compile(pattern.GetText(), 0x801, error), 1) << c.glob << " " << error.GetText();
        EXPECT_EQ(regex.Match(qxString(c.subject)) > 0 ? 1 : 0, c.matches) << c.glob << " on " << c.subject;
    }
}

// The final ! keeps $ from matching, so the nested plus tries the ways to split 40 letters, about
// 2^39 from the first one alone.
TEST(qxRegex, CatastrophicPatternsGiveUpAtTheLimit) {
    qxRegex regex;
    qxString error;
    ASSERT_EQ(regex.Compile("(a+)+$", 0x801, error), 1);
    const std::string subject = std::string(40, 'a') + "!";
    const int rc = regex.Match(subject.c_str(), static_cast<int>(subject.size()));
    EXPECT_EQ(qxRegex::IsLimitHit(rc), 1) << rc;
    // An ordinary mismatch must not look like a limit hit, and the same object still matches
    // afterwards.
    EXPECT_EQ(qxRegex::IsLimitHit(regex.Match(qxString("b"))), 0);
    EXPECT_GT(regex.Match(qxString("aaa")), 0);

    // A pattern that does not compile says where; the object holds no pattern afterwards.
    EXPECT_EQ(regex.Compile("a(b", 0, error), 0);
    EXPECT_EQ(std::string(error.GetText()).rfind("PCRE compilation failed at offset 3: ", 0), 0u) << error.GetText();
    EXPECT_EQ(regex.IsCompiled(), 0);
    // The earlier pattern is gone too, so matching reports an error.
    EXPECT_LT(regex.Match(qxString("a(b")), 0);
}

}  // namespace
