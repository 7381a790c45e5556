/*
 * Checks the INI lookup functions by writing small files into a temporary directory and reading
 * them back. A table of file contents drives the string lookup, with each row giving a key, a
 * default and the expected value. Separate tests cover what the table cannot express: small
 * buffers, a missing file, integer conversion, lookups on an already open file, and the line,
 * token and key-comparison helpers.
 */
#include "src/qxini.h"
#include "tests/common/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using qvtest::TempDir;

struct LookupCase {
    const char* name;
    // A std::string rather than a C string, so that a row can hold a zero byte inside the file
    // content.
    std::string content;
    const char* key;
    const char* def;
    const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// LookupCase.
void PrintTo(const LookupCase& c, std::ostream* os)
{
    *os << c.name;
}

class IniLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(IniLookup, FindsValue)
{
    const LookupCase& c = GetParam();
    TempDir dir;
    std::string file = dir.Write("Qorval.ini", c.content);
    char value[256];
    int n = GetIniString(c.key, c.def, value, sizeof value, file.c_str());
    EXPECT_STREQ(value, c.expected);
    // The result is the length of the value copied, also when the default was used because the key
    // is absent.
    EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
}

// Port=9 starts at offset 511, just where a 512-byte line buffer is full. If the rest of the line
// were read as a new line, the lookup would return 9 instead of 1.
const std::string kLongLine = std::string(511, 'A') + "Port=9" + std::string(83, 'B');

// The first matching key ends the search, even with an empty value: "Port=\nPort=7" gives the
// default, not 7. A blank can itself be the separator, so "Port =5555" yields "=5555". The
// zero-byte row passes the length 10 because a plain literal would end at the zero; \000 takes
// three octal digits, leaving 3 as a separate character. Case names become test names, so they
// must be unique and contain no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniLookup,
    ::testing::Values(
        LookupCase{"FirstLineWins", "Port=5555\nport=6000\n", "PORT", "1", "5555"},
        LookupCase{"BlankAfterEquals", "Port= 5555", "Port", "1", "5555"},
        LookupCase{"BlankIsTheSeparator", "Port =5555", "Port", "1", "=5555"},
        LookupCase{"EmptyValueKeepsDefault", "Port=\nPort=7", "Port", "dflt", "dflt"},
        LookupCase{"LongLineRestSkipped", kLongLine + "\nPort=1\n", "Port", "0", "1"},
        LookupCase{"CommentSkipped", "#Port=1\nPort=2\n", "Port", "0", "2"},
        LookupCase{"OnlyComment", "#Port=1\n", "Port", "0", "0"},
        LookupCase{"IndentedHashIsAKey", "  #Port=1\n", "Port", "0", "0"},
        LookupCase{"SectionsAreOrdinaryLines", "[GENERAL]\r\nPort=5555\r\nData_path=/x\r\n", "Data_path",
                   "", "/x"},
        LookupCase{"TabSeparatorAndIndent", "\t Port\t\t5555\n", "port", "0", "5555"},
        LookupCase{"TrailingBlanksKept", "Name=a b  \n", "Name", "", "a b  "},
        LookupCase{"KeyWithoutSeparator", "Port\n", "Port", "d", "d"},
        LookupCase{"PrefixIsNoMatch", "Ports=1\nPort=2", "Port", "0", "2"},
        LookupCase{"LineWithoutKeySkipped", "=5\nPort=3", "Port", "0", "3"},
        LookupCase{"MissingKey", "Other=1\n", "Port", "5555", "5555"},
        LookupCase{"EmptyFile", "", "Port", "5555", "5555"},
        LookupCase{"CarriageReturnOnly", "A=1\rPort=4\r", "Port", "0", "4"},
        LookupCase{"ValueStopsAtZeroByte", std::string("Port=12\0003\n", 10), "Port", "0", "12"}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST(IniReader, TruncatesToBufferAndKeepsTerminator)
{
    TempDir dir;
    std::string file = dir.Write("a.ini", "Name=abcdef\n");
    // Filled with non-zero bytes so that the terminator can only come from the call.
    char value[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(GetIniString("Name", "", value, sizeof value, file.c_str()), 3);
    EXPECT_STREQ(value, "abc");
    // The default is truncated the same way.
    EXPECT_EQ(GetIniString("Other", "123456", value, sizeof value, file.c_str()), 3);
    EXPECT_STREQ(value, "123");
}

TEST(IniReader, MissingFileGivesDefaultAndZero)
{
    TempDir dir;
    char value[32];
    // The default is still copied, but the result is 0 rather than its length 4, unlike a missing
    // key in an existing file.
    EXPECT_EQ(GetIniString("Port", "5555", value, sizeof value, (dir.path + "/none.ini").c_str()), 0);
    EXPECT_STREQ(value, "5555");
    EXPECT_EQ(GetIniInt("Port", 5555, (dir.path + "/none.ini").c_str()), 5555);
}

TEST(IniReader, GetIniIntCountsEightCharacters)
{
    TempDir dir;
    std::string file = dir.Write("a.ini", "Count=123456789\nNeg=-42\nText=abc\nMixed=12ab\n");
    // Only the first eight characters are converted, so the 9 is dropped.
    EXPECT_EQ(GetIniInt("Count", 0, file.c_str()), 12345678);
    EXPECT_EQ(GetIniInt("Neg", 0, file.c_str()), -42);
    // The default 7 applies only when no value is found; text without digits converts to 0.
    EXPECT_EQ(GetIniInt("Text", 7, file.c_str()), 0);
    EXPECT_EQ(GetIniInt("Mixed", 0, file.c_str()), 12);
    EXPECT_EQ(GetIniInt("Missing", -5, file.c_str()), -5);
}

TEST(IniReader, OpenFileLookupsRewind)
{
    TempDir dir;
    std::string file = dir.Write("a.ini", "B=2\nA=1\n");
    qxFile f;
    ASSERT_EQ(f.Open(file.c_str(), O_RDONLY), 1);
    char value[16];
    EXPECT_EQ(GetIniStringFromFile("A", "", value, sizeof value, f), 1);
    EXPECT_STREQ(value, "1");
    // The lookup leaves the file at its start, although A was found on the second line.
    EXPECT_EQ(f.Tell(), 0);
    // The second lookup finds a line before the first one's.
    EXPECT_EQ(GetIniStringFromFile("B", "", value, sizeof value, f), 1);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(f.Tell(), 0);
}

TEST(IniReader, ReadIniLineSplitsAtCrAndLf)
{
    TempDir dir;
    std::string file = dir.Write("a.ini", "a\r\n#c=1\n" + std::string(600, 'x') + "\nlast");
    qxFile f;
    ASSERT_EQ(f.Open(file.c_str(), O_RDONLY), 1);
    char line[512];
    std::vector<std::string> lines;
    while (ReadIniLine(f, line, sizeof line))
        lines.push_back(line);
    // CR and LF each end a line, so "\r\n" produces an extra empty one, and the comment also comes
    // back empty. The 600 x's are cut to 511 plus the terminator.
    std::vector<std::string> expected = {"a", "", "", std::string(511, 'x'), "last"};
    EXPECT_EQ(lines, expected);
}

TEST(IniReader, GetIniTokenCutsKey)
{
    // Must be a writable array, since the key is terminated in place.
    char text[] = "Port= 5555";
    char* cursor = text;
    char* key = GetIniToken(cursor);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, "Port");
    // The cursor moves just past the separator; the blank before the value is still there.
    EXPECT_STREQ(cursor, " 5555");

    char bare[] = "Port";
    cursor = bare;
    key = GetIniToken(cursor);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, "Port");
    EXPECT_STREQ(cursor, "");

    char empty[] = "=5";
    cursor = empty;
    EXPECT_EQ(GetIniToken(cursor), nullptr);
}

TEST(IniReader, KeyFoldIsAsciiOnly)
{
    EXPECT_TRUE(IniKeyEquals("Data_Path", "DATA_PATH"));
    EXPECT_FALSE(IniKeyEquals("Port", "Ports"));
    EXPECT_FALSE(IniKeyEquals("Port", "Por"));
    // Bytes above 127 are compared as they are.
    EXPECT_FALSE(IniKeyEquals("\xe4", "\xc4"));
    EXPECT_TRUE(IniKeyEquals("", ""));
}

}  // namespace
