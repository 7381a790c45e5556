/*
 * Drives qxJson through its public calls and pins down the exact text, return values and error
 * behaviour that callers see. A case usually parses a literal, reads or changes members through
 * one document object, and then compares the written text, so parsing and writing are checked
 * together. Calls answer 1 or 0 instead of throwing, and the cases check that a refused call
 * leaves both the document and the caller's variable alone. Most cases reuse one document, so each
 * new Parse replaces the root that the checks after it depend on.
 */
#include "src/qxjson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Goes through a C string, so it would stop at a zero byte; that suits document text, where such a
// byte is written as an escape.
std::string Text(const qxJson& doc)
{
    qxString out;
    doc.GetText(out);
    return out.GetText();
}

// Builds from pointer and length, so zero bytes inside a value survive the comparison; Text could
// not show them.
std::string Str(const qxString& s)
{
    return std::string(s.GetText(), s.GetLength());
}

TEST(QxJson, MembersAreWrittenSortedAndCompact)
{
    qxJson doc;
    ASSERT_EQ(doc.Parse("{ \"b\" : 1, \"a\" : \"x\" }"), 1);
    EXPECT_EQ(Text(doc), "{\"a\":\"x\",\"b\":1}\n");
    // The prefix proves that names are appended to the string, not assigned. The answer is 0 even
    // though two names were added, so it is neither a count nor a success flag.
    qxString names("start:");
    EXPECT_EQ(doc.GetMemberNames(names), 0);
    EXPECT_EQ(Str(names), "start:a , b");
    EXPECT_EQ(doc.GetSize(), 2);

    // Byte order, not case-insensitive order; and the parse error text is cleared by success.
    ASSERT_EQ(doc.Parse("{\"b\":1,\"B\":2,\"a\":3,\"\xc3\xa9\":4}"), 1);
    qxString error("stale");
    doc.GetError(error);
    EXPECT_EQ(Str(error), "");
    names.Clear();
    doc.GetMemberNames(names);
    // By first byte the order is B (0x42), a (0x61), b (0x62), then the UTF-8 letter (0xc3). The
    // string was cleared first because the call appends.
    EXPECT_EQ(Str(names), "B , a , b , \xc3\xa9");
}

TEST(QxJson, ReadsNeverChangeTheDocument)
{
    qxJson doc;
    ASSERT_EQ(doc.Parse("{\"b\":1,\"a\":\"x\"}"), 1);
    const std::string before = Text(doc);

    // The odd starting value reveals any write by a failed read; 0 could not be told from a
    // default.
    int32_t i = 77;
    EXPECT_EQ(doc.GetInt("a", i), 0);  // a string
    EXPECT_EQ(doc.GetInt("c", i), 0);  // missing
    EXPECT_EQ(i, 77);
    double d = 0;
    EXPECT_EQ(doc.GetDouble("zz", d), 0);
    qxString s("keep"), t;
    EXPECT_EQ(doc.GetString("missing", s), 0);
    EXPECT_EQ(Str(s), "keep");
    doc.GetTypeName("gone", t);
    EXPECT_EQ(Str(t), "null");
    EXPECT_EQ(doc.GetObjectText("x", s), 0);
    EXPECT_EQ(doc.GetArrayText("y", s), 0);
    EXPECT_EQ(doc.HasMember("c"), 0);
    EXPECT_EQ(doc.GetItemString(0, s), 0);  // item access on an object root

    EXPECT_EQ(Text(doc), before);
    EXPECT_EQ(doc.GetSize(), 2);

    // A new document stays null and empty after reads.
    qxJson fresh;
    EXPECT_EQ(fresh.GetInt("a", i), 0);
    EXPECT_EQ(fresh.GetItemString(3, s), 0);
    EXPECT_EQ(Text(fresh), "null\n");
    EXPECT_EQ(fresh.IsEmpty(), 1);
}

TEST(QxJson, TypeChecksAreExact)
{
    qxJson doc;
    // The integers straddle the limits: 5000000000 is too large for 32 bits but fits int64, while
    // 18446744073709551615 is 2^64 - 1 and fits only an unsigned 64-bit type, so every getter
    // below refuses it.
    ASSERT_EQ(doc.Parse("{\"i\":2,\"r\":2.5,\"neg\":-7,\"big\":5000000000,\"huge\":18446744073709551615,"
                        "\"s\":\"5\",\"t\":true,\"n\":null,\"o\":{\"k\":[1]},\"a\":[1,\"two\"]}"),
              1);
    struct Case {
        const char* name;
        const char* type;
        // The six flags are the expected answers of the six getters, in the order the loop calls
        // them. An integer is not readable as a double, so "i" has 0 under isDouble.
        int isInt, isInt64, isDouble, isString, isObject, isArray;
    } cases[] = {
        {"i", "int", 1, 1, 0, 0, 0, 0},      {"r", "realval", 0, 0, 1, 0, 0, 0},
        {"neg", "int", 1, 1, 0, 0, 0, 0},     {"big", "uint", 0, 1, 0, 0, 0, 0},
        {"huge", "uint", 0, 0, 0, 0, 0, 0},   {"s", "string", 0, 0, 0, 1, 0, 0},
        {"t", "bool", 0, 0, 0, 0, 0, 0},      {"n", "null", 0, 0, 0, 0, 0, 0},
        {"o", "object", 0, 0, 0, 0, 1, 0},    {"a", "array", 0, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxString type, out;
        doc.GetTypeName(c.name, type);
        EXPECT_EQ(Str(type), c.type);
        int32_t i = 0;
        int64_t l = 0;
        double d = 0;
        EXPECT_EQ(doc.GetInt(c.name, i), c.isInt);
        EXPECT_EQ(doc.GetInt64(c.name, l), c.isInt64);
        EXPECT_EQ(doc.GetDouble(c.name, d), c.isDouble);
        EXPECT_EQ(doc.GetString(c.name, out), c.isString);
        EXPECT_EQ(doc.GetObjectText(c.name, out), c.isObject);
        EXPECT_EQ(doc.GetArrayText(c.name, out), c.isArray);
    }

    int32_t i = 0;
    int64_t l = 0;
    double d = 0;
    qxString out;
    EXPECT_EQ(doc.GetInt("neg", i), 1);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(doc.GetInt64("big", l), 1);
    EXPECT_EQ(l, 5000000000LL);
    EXPECT_EQ(doc.GetDouble("i", d), 0);
    EXPECT_EQ(doc.GetDouble("r", d), 1);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(doc.GetObjectText("o", out), 1);
    EXPECT_EQ(Str(out), "{\"k\":[1]}\n");
    EXPECT_EQ(doc.GetArrayText("a", out), 1);
    EXPECT_EQ(Str(out), "[1,\"two\"]\n");
}

TEST(QxJson, StringsKeepEmbeddedZeroBytesAndEscapes)
{
    qxJson doc;
    ASSERT_EQ(doc.Parse("{\"s\":\"a\\u0000b\\n\\\"q\\\"\"}"), 1);
    qxString s;
    ASSERT_EQ(doc.GetString("s", s), 1);
    // The length 7 is needed because a plain literal would end at the zero byte: a, zero, b,
    // newline, quote, q, quote.
    EXPECT_EQ(Str(s), std::string("a\0b\n\"q\"", 7));

    qxJson back;
    // The round trip passes through a C string, which works only because the writer turns the zero
    // byte back into an escape.
    ASSERT_EQ(back.Parse(Text(doc).c_str()), 1);
    qxString again;
    ASSERT_EQ(back.GetString("s", again), 1);
    EXPECT_EQ(Str(again), Str(s));
}

TEST(QxJson, ParseErrors)
{
    qxJson doc;
    EXPECT_EQ(doc.Parse("{"), 0);
    qxString error;
    doc.GetError(error);
    EXPECT_NE(Str(error).find("Line 1"), std::string::npos) << Str(error);

    EXPECT_EQ(doc.Parse("{\"a\":1,\n\"b\":}"), 0);
    doc.GetError(error);
    EXPECT_NE(Str(error).find("Line 2"), std::string::npos) << Str(error);

    EXPECT_EQ(doc.Parse(""), 0);
    EXPECT_EQ(doc.Parse(nullptr), 0);

    // Nesting beyond the reader's limit is a parse error, not an exception.
    std::string deep(5000, '[');
    EXPECT_EQ(doc.Parse(deep.c_str()), 0);
    doc.GetError(error);
    EXPECT_GT(error.GetLength(), 0u);

    // Comments are allowed; the compact text leaves them out.
    ASSERT_EQ(doc.Parse("// settings\n{\"a\" : 1 /* one */}"), 1);
    EXPECT_EQ(Text(doc), "{\"a\":1}\n");
    qxString styled;
    doc.GetStyledText(styled);
    EXPECT_NE(Str(styled).find("// settings"), std::string::npos);

    // A length-limited text is parsed only up to its length.
    ASSERT_EQ(doc.Parse("[1,2]garbage-not-read", 5), 1);
    EXPECT_EQ(doc.GetSize(), 2);
}

TEST(QxJson, IsEmpty)
{
    struct Case {
        const char* text;
        int empty;
    } cases[] = {{"{}", 1}, {"[]", 1}, {"null", 1}, {"[1]", 0}, {"{\"a\":null}", 0}, {"0", 0}, {"\"\"", 0}};
    // A document that was never parsed has a null root, which counts as empty; the scalars 0 and
    // "" do not.
    EXPECT_EQ(qxJson().IsEmpty(), 1);
    for (const Case& c : cases) {
        qxJson doc;
        ASSERT_EQ(doc.Parse(c.text), 1) << c.text;
        EXPECT_EQ(doc.IsEmpty(), c.empty) << c.text;
    }
}

TEST(QxJson, ItemAccessOnArrayRoot)
{
    qxJson doc;
    ASSERT_EQ(doc.Parse("[\"s\", {\"b\":2,\"a\":1}, 3]"), 1);
    qxString out("keep");
    // The four refusals differ in cause: index past the end, negative index, a number read as an
    // object, and an object read as a string.
    EXPECT_EQ(doc.GetItemString(1000000000, out), 0);
    EXPECT_EQ(doc.GetItemString(-1, out), 0);
    EXPECT_EQ(doc.GetItemObjectText(2, out), 0);
    EXPECT_EQ(doc.GetItemString(1, out), 0);
    EXPECT_EQ(Str(out), "keep");
    EXPECT_EQ(doc.GetSize(), 3);

    EXPECT_EQ(doc.GetItemString(0, out), 1);
    EXPECT_EQ(Str(out), "s");
    EXPECT_EQ(doc.GetItemObjectText(1, out), 1);
    EXPECT_EQ(Str(out), "{\"a\":1,\"b\":2}\n");

    // Member access on an array root answers 0 and neither changes nor ends anything.
    int32_t i = 5;
    EXPECT_EQ(doc.GetInt("a", i), 0);
    EXPECT_EQ(doc.HasMember("a"), 0);
    EXPECT_EQ(doc.SetInt("a", 1), 0);
    EXPECT_EQ(doc.SetString("a", "x"), 0);
    qxString names;
    EXPECT_EQ(doc.GetMemberNames(names), 0);
    EXPECT_EQ(Str(names), "");
    EXPECT_EQ(Text(doc), "[\"s\",{\"a\":1,\"b\":2},3]\n");

    // A scalar root answers 0 to both kinds of access.
    ASSERT_EQ(doc.Parse("42"), 1);
    EXPECT_EQ(doc.GetInt("a", i), 0);
    EXPECT_EQ(doc.GetItemString(0, out), 0);
    EXPECT_EQ(doc.GetSize(), 0);
    // Clear empties containers but leaves a scalar root as it is, hence "42" and not "null".
    doc.Clear();
    EXPECT_EQ(Text(doc), "42\n");
}

TEST(QxJson, SettersAndClear)
{
    qxJson doc;
    EXPECT_EQ(doc.SetInt("n", -3), 1);  // null root becomes an object
    EXPECT_EQ(doc.SetString("m", "a\"b"), 1);
    EXPECT_EQ(Text(doc), "{\"m\":\"a\\\"b\",\"n\":-3}\n");
    EXPECT_EQ(doc.SetInt("m", 4), 1);  // replaces the string
    int32_t i = 0;
    EXPECT_EQ(doc.GetInt("m", i), 1);
    EXPECT_EQ(i, 4);
    EXPECT_EQ(doc.HasMember("n"), 1);
    EXPECT_EQ(doc.IsEmpty(), 0);

    doc.Clear();
    EXPECT_EQ(doc.IsEmpty(), 1);
    // Clear keeps the kind of root: an object becomes {} and an array becomes [], never null.
    EXPECT_EQ(Text(doc), "{}\n");

    ASSERT_EQ(doc.Parse("[1,2,3]"), 1);
    doc.Clear();
    EXPECT_EQ(Text(doc), "[]\n");
}

}  // namespace
