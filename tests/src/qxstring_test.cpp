/*
 * Checks qxString and its free text helpers in two ways: by comparing results with expected text,
 * and by making allocations fail in child processes that have to die. The entries of the large
 * table pack contents, return values and often lengths and capacities into one string, so a
 * changed growth rule breaks them just as a wrong character does. A second test drives one string
 * through a chain of edits and checks its terminator and length after each. The out-of-memory
 * fixture hands a log path to a forked child, waits for its death and then reads in the parent
 * what the child's logger wrote.
 */
#include "src/qxstring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxlogger.h"

namespace {

// Takes the length from the string rather than from the first zero byte, so embedded zero bytes
// reach the comparison.
std::string Bytes(const qxString& s) { return std::string(s.GetText(), s.GetLength()); }

// One table row: run builds its own strings and returns everything it observed as a single text,
// which has to equal expected exactly.
struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
};

// Appends the length to the text, which shows trailing blanks and zero bytes that the text alone
// could hide in a failure message.
std::string Result(const qxString& s) { return Bytes(s) + "|len=" + std::to_string(s.GetLength()); }
std::string Cap(const qxString& s) { return std::to_string(s.GetCapacity()); }

// Every operation on the cases' strings keeps the invariants: text terminated at the
// length, length below the capacity.
void CheckInvariants(const qxString& s) {
    // Capacity 0 means the string has no buffer yet. GetText must still give a readable empty
    // text, and the strict comparison below would fail for 0 < 0, hence the early return.
    if (s.GetCapacity() == 0) {
        EXPECT_EQ(s.GetLength(), 0u);
        EXPECT_STREQ(s.GetText(), "");
        return;
    }
    // Strictly below, because one byte of the capacity belongs to the terminator; this also keeps
    // the index in the next check inside the buffer.
    EXPECT_LT(s.GetLength(), s.GetCapacity());
    EXPECT_EQ(s.GetText()[s.GetLength()], '\0');
}

}  // namespace

TEST(QxString, EdgeCases) {
    const std::string hundred(100, 'x');
    const std::vector<Case> cases = {
        {"empty string reads as empty text",
         [] {
             // No operation here may allocate: after all the escapes and conversions on a string
             // without a buffer, the capacity printed last is still 0.
             qxString s;
             std::ostringstream o;
             o << "[" << s.GetText() << "]" << s.GetLength() << "," << s.ToInt() << ",[" << s.SubStr(0, 5) << "],"
               << s.IsHex();
             s.EscapeURL(0);
             s.ToLower();
             s.UnescapeURL();
             s.EscapeJSON();
             s.EscapeHTML(0);
             o << ",[" << s.GetText() << "]" << s.GetLength() << "," << s.GetCapacity();
             return o.str();
         },
         "[]0,0,[],0,[]0,0"},
        {"append grows to twice the needed size",
         [] {
             // "abc" needs 4 bytes with its terminator, so the capacity becomes 8. "abcde" needs
             // 6, which fits, and the capacity stays at 8.
             qxString s;
             s.Add("abc", -1);
             std::string first = Cap(s);
             s.Add("de", -1);
             return first + "," + Cap(s) + "," + Bytes(s);
         },
         "8,8,abcde"},
        {"append past the capacity doubles the needed size",
         [] {
             qxString s;
             s.Add("abc", -1);       // 8
             s.Add("defghij", -1);   // needed 11 -> 22
             return Cap(s) + "," + Bytes(s);
         },
         "22,abcdefghij"},
        {"formatting 100 bytes doubles from strlen(format)+1 to 192",
         [&] {
             qxString s;
             // The first size is strlen("%s") + 1 = 3, doubled until the result fits: 3, 6, 12,
             // 24, 48, 96, 192. The 100 bytes and their terminator need 101, so 96 is still too
             // small.
             int n = s.Sprintf("%s", hundred.c_str());
             return std::to_string(n) + "," + Cap(s) + "," + std::to_string(Bytes(s) == hundred);
         },
         "100,192,1"},
        {"formatting sizes follow the doubling 3, 6, 12",
         [] {
             std::string out;
             // Lengths on both sides of each step: "ab" needs exactly 3 and stays at 3, "abc"
             // needs 4 and moves to 6, "abcde" needs exactly 6, and "abcdef" needs 7 and moves to
             // 12.
             for (const char* text : {"", "ab", "abc", "abcde", "abcdef"}) {
                 qxString s;
                 s.Sprintf("%s", text);
                 out += Cap(s) + ";";
             }
             return out;
         },
         "3;3;6;6;12;"},
        {"formatting appends at the tail and returns the bytes written",
         [] {
             qxString s("id=");
             // The return value counts the appended bytes alone: 2 for -7, 1 for x, 20 for the
             // smallest 64-bit number and 2 slashes make 25, although the string is then 28 bytes
             // long with its "id=".
             int n = s.AddSprintf("%d/%s/%" PRId64, -7, "x", INT64_MIN);
             return std::to_string(n) + "," + Bytes(s);
         },
         "25,id=-7/x/-9223372036854775808"},
        {"Sprintf empties first",
         [] {
             qxString s("old text");
             s.Sprintf("%s", "new");
             return Result(s);
         },
         "new|len=3"},
        {"integers and chained appends",
         [] {
             qxString s;
             s.AddInt(INT32_MIN);
             s.Add(" ", -1);
             s.AddInt64(INT64_MAX);
             // The explicit types choose the overload. No separator is added, so the 1 follows
             // INT64_MAX directly and reads as its last digit in the expected text. A null pointer
             // appends nothing.
             s.Append(int32_t{1}).Append(int64_t{-5}).Append("x").Append(static_cast<const char*>(nullptr));
             s.AddIfNotNull(nullptr, -1);
             // With an explicit length only that many bytes are taken, here the y of "yz".
             s.AddIfNotNull("yz", 1);
             return Bytes(s);
         },
         "-2147483648 92233720368547758071-5xy"},
        {"tag text and attribute value",
         [] {
             qxString s("<td");
             // AppendAttrValue writes the equals sign and the quoted value, and AppendTagText
             // writes the closing > and then its text. A null argument keeps the punctuation and
             // drops the content, which gives ="" and a bare >.
             s.AppendAttrValue("v").AppendTagText("cell").AppendAttrValue(nullptr).AppendTagText(nullptr);
             return Bytes(s);
         },
         "<td=\"v\">cell=\"\">"},
        {"explicit length keeps embedded zero bytes; Clone copies them",
         [] {
             qxString s;
             s.Add("a\0b", 3);
             // Clone returns a heap object that the caller owns, so it is deleted below once its
             // length and bytes have been recorded.
             qxString* c = s.Clone();
             std::string r = std::to_string(c->GetLength()) + "," + std::to_string(Bytes(*c) == std::string("a\0b", 3));
             delete c;
             qxString other;
             other.Append(s);  // up to its first zero byte
             return r + "," + Result(other);
         },
         "3,1,a|len=1"},
        {"SetAs from another string and a prefix of it",
         [] {
             qxString a("hello"), b("zzz"), c;
             b.SetAs(a);
             // The second argument is an upper limit: 3 gives "hel", while 99 goes past the end
             // and gives the whole text, as -1 does.
             c.SetAs(a, 3);
             qxString d("q");
             d.SetAs(a, 99);
             qxString e;
             e.SetAs(a, -1);
             return Bytes(b) + "," + Bytes(c) + "," + Bytes(d) + "," + Bytes(e);
         },
         "hello,hel,hello,hello"},
        {"SetAs with a piece of its own text",
         [] {
             qxString s("prefix:value");
             // The source points into the string's own buffer, 7 bytes in, just behind "prefix:".
             // SetAs must therefore not release or overwrite that buffer before it has taken the
             // source bytes.
             s.SetAs(s.GetText() + 7, -1);
             return Result(s);
         },
         "value|len=5"},
        {"Fill sizes exactly",
         [] {
             qxString s;
             // Unlike appending, Fill leaves no spare room: 2 * 3 bytes and the terminator give
             // capacity 7. The out-of-memory tests rely on this to get a buffer that is exactly
             // full.
             s.Fill("ab", 3);
             std::string r = Result(s) + "," + Cap(s);
             s.Fill("x", 2);  // fits: buffer kept
             r += ";" + Result(s) + "," + Cap(s);
             s.Fill("x", 0);
             return r + ";" + Result(s);
         },
         "ababab|len=6,7;xx|len=2,7;|len=0"},
        {"tokens at a comma",
         [] {
             qxString s("a,b"), tok;
             std::ostringstream o;
             // GetToken moves the text before the separator into tok and leaves the rest in the
             // string. The last piece has no separator and still counts as a token; only the call
             // on an emptied string returns 0, and it clears tok.
             int r = s.GetToken(",", tok);
             o << r << "[" << tok.GetText() << "][" << s.GetText() << "] ";
             r = s.GetToken(",", tok);
             o << r << "[" << tok.GetText() << "][" << s.GetText() << "] ";
             r = s.GetToken(",", tok);
             o << r << "[" << tok.GetText() << "][" << s.GetText() << "]";
             return o.str();
         },
         "1[a][b] 1[b][] 0[][]"},
        {"tokens with a longer separator are case-sensitive",
         [] {
             qxString s("xANDyandz"), tok;
             // The upper-case AND is passed over and the split happens at offset 5, unlike in Find
             // and ReplaceAll, which ignore case.
             s.GetToken("and", tok);
             return Bytes(tok) + "|" + Bytes(s);
         },
         "xANDy|z"},
        {"remove from the end",
         [] {
             qxString a("abc"), b("abcdef"), c;
             // The result is the length that remains, not the number of bytes removed: 5 off
             // "abcdef" leaves 1. Asking for more than there is stops at 0 instead of wrapping
             // round.
             unsigned ra = a.RemoveFromEnd(5), rb = b.RemoveFromEnd(5), rc = c.RemoveFromEnd(1);
             return std::to_string(ra) + Bytes(a) + "," + std::to_string(rb) + Bytes(b) + "," + std::to_string(rc);
         },
         "0,1a,0"},
        {"find ignores case and honours the start",
         [] {
             qxString s("abc");
             std::ostringstream o;
             // Positions count from the beginning of the text, not from the start argument, so
             // searching for c from 2 gives 2. An empty needle, a start at the end and a needle
             // longer than the text all give -1.
             o << s.Find("B", 0) << "," << s.Find("b", 3) << "," << s.Find("", 0) << "," << s.Find("c", 2) << ","
               << s.Find("abcd", 0) << "," << s.Find("a", 1) << "," << qxString().Find("a", 0);
             return o.str();
         },
         "1,-1,-1,2,-1,-1,-1"},
        {"free helpers",
         [] {
             std::ostringstream o;
             const char* hay = "Hello World";
             // An empty or null needle counts as not found, which differs from strstr, where an
             // empty needle matches at once.
             o << StrStrNoCase(hay, "WORLD") - hay << "," << (StrStrNoCase(hay, "") == nullptr) << ","
               << (StrStrNoCase(hay, nullptr) == nullptr) << "," << (StrStrNoCase(hay, "worlds") == nullptr) << ","
               << CompareText("a", "b") << CompareText("b", "a") << CompareText("x", "x") << ","
               << CompareText("\xe9", "a");
             return o.str();
         },
         "6,1,1,1,-110,1"},
        {"comparisons",
         [] {
             qxString s("Hello"), empty;
             std::ostringstream o;
             // The three results print without separators, so 0, -1 and 1 read as "0-11".
             // CompareNoCase is checked for its sign only, while Compare is pinned to exactly -1,
             // 0 and 1.
             o << s.Compare("Hello") << s.Compare("Hellp") << s.Compare("Hell") << ","
               << (s.CompareNoCase("hELLO") == 0) << (s.CompareNoCase("hellp") < 0) << (s.CompareNoCase("HELL") > 0)
               << "," << s.EqualsNoCase("HELLO") << s.EqualsNoCase("HELLO!") << "," << empty.Compare("")
               << empty.Compare("a");
             return o.str();
         },
         "0-11,111,10,0-1"},
        {"numbers",
         [] {
             std::ostringstream o;
             // Leading blanks and a sign are accepted and reading stops at the first other
             // character, so "  -42abc" gives -42. Text without leading digits gives 0, which
             // cannot be told from a real zero.
             o << qxString("  -42abc").ToInt() << "," << qxString("+7").ToInt() << "," << qxString("x1").ToInt() << ","
               << qxString("-9223372036854775808").ToInt64() << "," << qxString("\t12 3").ToInt64();
             return o.str();
         },
         "-42,7,0,-9223372036854775808,12"},
        {"hex test",
         [] {
             std::ostringstream o;
             // An empty string is not hexadecimal, and a leading blank is not skipped as it is in
             // ToInt.
             o << qxString("09afAF").IsHex() << qxString("12g4").IsHex() << qxString("").IsHex()
               << qxString(" 1").IsHex();
             return o.str();
         },
         "1000"},
        {"replace every occurrence; inserted text is not searched again",
         [] {
             // The search resumes behind each insertion, otherwise replacing a with aa would never
             // end. Matches do not overlap: in "aaa" the first two letters become X and the third
             // stays.
             qxString a("aXa"), b("AxA"), c("aaa"), d("abc"), e;
             a.ReplaceAll("a", "aa");
             b.ReplaceAll("a", "b");
             c.ReplaceAll("aa", "X");
             // An empty needle changes nothing, and the call returns the length of the text, 3.
             unsigned rd = d.ReplaceAll("", "z");
             e.ReplaceAll("a", "b");
             qxString f("one two one");
             f.ReplaceAll("ONE", "");
             return Bytes(a) + "," + Bytes(b) + "," + Bytes(c) + "," + std::to_string(rd) + Bytes(d) + "," +
                    Result(e) + "," + Result(f);
         },
         "aaXaa,bxb,Xa,3abc,|len=0, two |len=5"},
        {"replace grows to twice the new length plus 2",
         [] {
             qxString s("abc");  // capacity 8
             // The new length is 3 + 5 = 8, which with the terminator no longer fits capacity 8,
             // so the buffer grows to 2 * 8 + 2 = 18. The return value is the new length.
             unsigned n = s.Replace(0, 0, "12345", -1);
             std::string r = std::to_string(n) + Bytes(s) + "," + Cap(s);
             s.Replace(1, 3, "-", -1);
             r += ";" + Result(s);
             s.Replace(100, 5, "!", -1);  // positions past the end append
             return r + ";" + Result(s);
         },
         "812345abc,18;1-5abc|len=6;1-5abc!|len=7"},
        {"replace with a piece of its own text",
         [] {
             qxString s("abcdef");
             // The inserted bytes "cde" lie in the buffer being edited. Replace has to keep them
             // from being moved or overwritten before they are copied.
             s.Replace(0, 1, s.GetText() + 2, 3);
             return Bytes(s);
         },
         "cdebcdef"},
        {"URL escaping, modes 0 and 1",
         [] {
             // Mode 0 also escapes the slash, mode 1 leaves it alone. The escaped text gets a
             // buffer of exactly its size, 9 + 1 = 10 bytes. The third string shows which
             // punctuation stays as it is.
             qxString a("a b/c"), b("a b/c"), c("\xff-_.!~*'()");
             a.EscapeURL(0);
             b.EscapeURL(1);
             c.EscapeURL(0);
             return Result(a) + "," + Cap(a) + "," + Bytes(b) + "," + Bytes(c);
         },
         "a%20b%2Fc|len=9,10,a%20b/c,%FF-_.!~*'()"},
        {"URL escaping core",
         [] {
             // The core function writes into the caller's buffer without being told its size, so
             // the caller must provide room: up to 3 bytes for each input byte, plus the
             // terminator. The returned 8 leaves the terminator out.
             char out[64];
             size_t n = URLEscapeText("x;y?", out, 0);
             return std::to_string(n) + out;
         },
         "8x%3By%3F"},
        {"URL decoding",
         [] {
             std::string out;
             // A plus becomes a blank, and hex digits of either case are accepted. Incomplete or
             // non-hex escapes stay as written, so "%%41" keeps its first percent sign and decodes
             // the rest to A. A decoded zero byte ends the text: "x%00y" is left with length 1.
             for (const char* text : {"a+b%2fc%41", "x%00y", "%", "a%4", "%zz", "%4g1", "100%", "%%41", "%e9"}) {
                 qxString s(text);
                 s.UnescapeURL();
                 out += Result(s) + ";";
             }
             return out;
         },
         "a b/cA|len=6;x|len=1;%|len=1;a%4|len=3;%zz|len=3;%4g1|len=4;100%|len=4;%A|len=2;\xe9|len=1;"},
        {"JSON escaping",
         [] {
             // The literal is split after \x01 because b is a hex digit and would otherwise become
             // part of the escape. Bytes 0x7f and 0x80 pass through unchanged.
             qxString s("q\"n\nc\x01"
                        "b\bt\tf\fr\r\\\x7f\x80");
             s.EscapeJSON();
             return Bytes(s);
         },
         "q\\\"n\\nc\\u0001b\\bt\\tf\\fr\\r\\\\\x7f\x80"},
        {"JSON escaping of a control byte above 15",
         [] {
             qxString s("\x1f");
             s.EscapeJSON();
             return Bytes(s);
         },
         "\\u001f"},
        {"JSON escaping of a zero byte inside the text (JSON allows no raw control byte)",
         [] {
             qxString s("a");
             s.Add("\0b\0", 3);
             s.EscapeJSON();
             qxString added;
             added.AddEscapedJSON("\0c", 2);
             return Bytes(s) + "|" + Bytes(added);
         },
         "a\\u0000b\\u0000|\\u0000c"},
        {"JSON escaping writes markup characters as escapes",
         [] {
             qxString s("<img src=q onerror=alert(1)>&amp;");
             s.EscapeJSON();
             return Bytes(s);
         },
         "\\u003cimg src=q onerror=alert(1)\\u003e\\u0026amp;"},
        {"HTML escaping with and without kept breaks",
         [] {
             // Mode 1 keeps the double quote as well as the newline, whereas mode 0 writes them as
             // &quot; and <br>. The angle brackets and the ampersand are escaped in both.
             qxString a("<a>\n&\""), b("<a>\n&\""), c("plain");
             a.EscapeHTML(0);
             b.EscapeHTML(1);
             c.EscapeHTML(0);
             return Bytes(a) + "," + Bytes(b) + "," + Bytes(c);
         },
         "&lt;a&gt;<br>&amp;&quot;,&lt;a&gt;\n&amp;\",plain"},
        {"backslashes and quotes get a backslash",
         [] {
             qxString a("a\\b"), b("it's 'x'");
             a.EscapeBackslashes();
             b.EscapeQuotes();
             return Bytes(a) + "," + Bytes(b);
         },
         "a\\\\b,it\\'s \\'x\\'"},
        {"escaping grows to twice the length plus 4 when full",
         [] {
             qxString s;
             // Length 3 in capacity 4 leaves no spare byte, so the first added backslash forces
             // growth to 2 * 3 + 4 = 10. The finished 6 bytes and the terminator then fit without
             // growing again.
             s.Fill("\\", 3);  // capacity 4
             s.EscapeBackslashes();
             return Result(s) + "," + Cap(s);
         },
         "\\\\\\\\\\\\|len=6,10"},
        {"substrings share one buffer",
         [] {
             qxString s("hello world");
             const char* first = s.SubStr(0, 5);
             // Copied before the next SubStr call, which reuses the same buffer; afterwards first
             // reads "world" too. A caller that needs two pieces at once has to copy one of them.
             std::string one = first;
             const char* second = s.SubStr(6, 5);
             std::ostringstream o;
             // Each piece is printed before the next SubStr call overwrites it, which relies on
             // the left-to-right evaluation of << since C++17. A count that is negative or too
             // large runs to the end of the text; a start that is negative or at the end gives an
             // empty piece.
             o << one << "," << second << "," << (first == second) << "," << first << "," << s.SubStr(6, 100) << ",["
               << s.SubStr(11, 1) << "],[" << s.SubStr(-1, 3) << "]," << s.SubStr(3, -1);
             return o.str();
         },
         "hello,world,1,world,world,[],[],lo world"},
        {"substring stops at a zero byte",
         [] {
             qxString s;
             s.Add("ab\0cd", 5);
             return std::string(s.SubStr(0, 5));
         },
         "ab"},
        {"trimming",
         [] {
             qxString a(" \t\r\n x y \v\f"), b("--x--"), c("   "), d("  first  second");
             a.Trim();
             b.LTrim('-');
             std::string r = Result(a) + "," + Bytes(b);
             b.RTrim('-');
             c.Trim();
             // Skips the blanks in front, removes the word and keeps the blanks that follow it, so
             // "  first  second" becomes "  second".
             int rw = d.RemoveFirstWord();
             return r + "," + Bytes(b) + "," + Result(c) + "," + std::to_string(rw) + "[" + Bytes(d) + "]";
         },
         "x y|len=3,x--,x,|len=0,1[  second]"},
        {"lower case touches ASCII letters only",
         [] {
             // Byte 0xc9 must come through unchanged, so the conversion may not depend on a locale
             // in which that byte is a capital letter.
             qxString s("AbC-\xc9Z");
             s.ToLower();
             return Bytes(s);
         },
         "abc-\xc9z"},
        {"scanf with fixed formats",
         [] {
             qxString s("12 abc 3.5");
             int i = 0;
             char word[8] = {};
             double d = 0;
             // The width 7 leaves room for the terminator in the 8 bytes of word.
             int n = s.Scanf("%d %7s %lf", &i, word, &d);
             // An empty text gives 0 here, where the C library's sscanf would return EOF, which is
             // negative.
             int none = qxString("").Scanf("%d", &i);
             std::ostringstream o;
             o << n << "," << i << "," << word << "," << d << "," << none;
             return o.str();
         },
         "3,12,abc,3.5,0"},
        {"UTF-8 copy is the text itself and stays in the string",
         [] {
             qxString s("gr\xc3\xbc\xc3\x9f");
             // The result sits in a buffer of the string's own, separate from its text, so the
             // pointers differ and the caller frees nothing. For the temporary below, the text is
             // joined to the result before the temporary is destroyed.
             const char* u = s.GetAsUTF8();
             std::string r = u;
             return r + "," + std::to_string(u == s.GetText()) + "," + qxString().GetAsUTF8() + ".";
         },
         "gr\xc3\xbc\xc3\x9f,0,."},
        {"preallocated string",
         [] {
             // The buffer of 65536 bytes exists from the start while the length is 0, so a small
             // append leaves the capacity as it was.
             qxString s{qxString::Preallocate{}};
             std::string r = Cap(s) + "," + std::to_string(s.GetLength()) + ",";
             s.Add("x", -1);
             return r + Cap(s);
         },
         "65536,0,65536"},
    };
    for (const Case& c : cases) {
        // Puts the row's name into the failure message; the rows share one assertion, whose line
        // number would not tell them apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

TEST(QxString, OperationsKeepTheTerminatorAndLength) {
    qxString s;
    CheckInvariants(s);
    s.Add("Hello, \"World\" & <you>\n", -1);
    CheckInvariants(s);
    s.EscapeHTML(0);
    CheckInvariants(s);
    s.EscapeJSON();
    CheckInvariants(s);
    s.EscapeURL(1);
    CheckInvariants(s);
    s.UnescapeURL();
    CheckInvariants(s);
    s.ReplaceAll("&", "&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&");
    CheckInvariants(s);
    s.EscapeQuotes();
    CheckInvariants(s);
    // The count reaches far past the end and is cut to what is there, so just the first 3 bytes
    // remain.
    s.Replace(3, 1000, "", -1);
    CheckInvariants(s);
    EXPECT_EQ(s.GetLength(), 3u);
    s.Clear();
    CheckInvariants(s);
    EXPECT_GT(s.GetCapacity(), 0u);  // Clear keeps the buffer
}

// Out-of-memory exits: the line goes to the string module's logger before the process ends.
class QxStringOutOfMemory : public testing::Test {
protected:
    void SetUp() override {
        // The child is a fork of this process: it writes to this test's log path.
        GTEST_FLAG_SET(death_test_style, "fast");
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qxstring_oom_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/Qorval.log";
    }
    void TearDown() override {
        // The log has to go first, since rmdir removes only an empty directory.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // A log that was never written reads as empty text, so the searches in ExpectDeathWithLine
    // fail with a plain message.
    std::string ReadLog() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs `op` in a child whose allocations from `failAt` bytes up fail (0: no injected failure).
    void ExpectDeathWithLine(const std::function<void(qxString&)>& prepare, const std::function<void(qxString&)>& op,
                             size_t failAt, const std::string& message) {
        // Tests call this helper repeatedly with the same path, and a line left by an earlier
        // child would upset the count of one at the end.
        unlink(path_.c_str());
        const std::string path = path_;
        // The block runs in the forked child, so the logger and the allocation limit set there do
        // not reach the parent. The limit is set after prepare, which still needs working
        // allocations. The empty pattern accepts any error output; a child that gets through op
        // exits with 0, and that fails the assertion.
        EXPECT_DEATH(
            {
                qxLogger log("8.9.7");
                log.SetPath(path.c_str());
                qxString_SetLogger(&log);
                qxString s;
                prepare(s);
                qxString::SetAllocFailAtForTest(failAt);
                op(s);
                qxString_SetLogger(nullptr);
                exit(0);  // survived: not a death
            },
            "");
        std::string log = ReadLog();
        // The text between the opening bracket here and the closing one in the next check is not
        // compared, so edits that shift it do not break the tests.
        EXPECT_NE(log.find(" src\\qxstring("), std::string::npos) << log;
        EXPECT_NE(log.find(") ErrCode:-2 ErrMsg:" + message + "\n"), std::string::npos) << log;
        // Exactly one line: the failure must be reported once, with nothing else logged on the way
        // out.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    std::string dir_;
    std::string path_;
};

TEST_F(QxStringOutOfMemory, InjectedFailureOfAddWritesItsLineAndAborts) {
    ExpectDeathWithLine([](qxString&) {}, [](qxString& s) { s.Add("abc", -1); }, 1,
                        "Add: Unable to allocate string; out of memory");
}

TEST_F(QxStringOutOfMemory, EveryAllocatingOperationWritesItsLine) {
    auto none = [](qxString&) {};
    // The 4 characters three times make 12 bytes in a capacity of 13, so the first inserted
    // backslash already has to allocate. The set holds something to escape for each of the three
    // operations that use it.
    auto quotes = [](qxString& s) { s.Fill("'\\\"\n", 3); };  // capacity exactly full
    // The message doubles as the trace label. prepare runs with working allocations and has to
    // leave the string so that op cannot do without a new one.
    struct OomCase {
        const char* message;
        std::function<void(qxString&)> prepare;
        std::function<void(qxString&)> op;
    };
    // The two vSprintf rows cover the first allocation and the growth of an existing buffer. The
    // Replace and ReplaceAll rows insert more than the 8 bytes that "abc" gets. EscapeURL, by
    // contrast, allocates although its 5-byte result would fit.
    const std::vector<OomCase> cases = {
        {"vSprintf: Unable to allocate string; out of memory", none, [](qxString& s) { s.Sprintf("%d", 5); }},
        {"vSprintf: Unable to allocate string; out of memory", [](qxString& s) { s.Sprintf("x"); },
         [](qxString& s) { s.AddSprintf("%s", "long enough to grow"); }},
        {"Fill: Unable to allocate string; out of memory", none, [](qxString& s) { s.Fill("ab", 4); }},
        {"EscapeURL: Unable to allocate string; out of memory", [](qxString& s) { s.Add("a b", -1); },
         [](qxString& s) { s.EscapeURL(0); }},
        {"GetAsUTF8: Unable to allocate string; out of memory", none, [](qxString& s) { s.GetAsUTF8(); }},
        {"SubStr: Unable to allocate memory for string", [](qxString& s) { s.Add("abc", -1); },
         [](qxString& s) { s.SubStr(0, 2); }},
        {"Replace: Unable to allocate string; out of memory", [](qxString& s) { s.Add("abc", -1); },
         [](qxString& s) { s.Replace(0, 0, "0123456789", -1); }},
        {"EscapeBackslashes: Unable to allocate string; out of memory", quotes,
         [](qxString& s) { s.EscapeBackslashes(); }},
        {"EscapeQuotes: Unable to allocate string; out of memory", quotes, [](qxString& s) { s.EscapeQuotes(); }},
        {"EscapeJSON: Unable to allocate string; out of memory", quotes, [](qxString& s) { s.EscapeJSON(); }},
        {"ReplaceAll: Unable to allocate string; out of memory", [](qxString& s) { s.Add("abc", -1); },
         [](qxString& s) { s.ReplaceAll("b", "bbbbbbbbbbbb"); }},
    };
    for (const OomCase& c : cases) {
        SCOPED_TRACE(c.message);
        // The limit of 1 makes each allocation of the string fail, whatever its size, and every
        // row dies in a child of its own.
        ExpectDeathWithLine(c.prepare, c.op, 1, c.message);
    }
}

// In 32 bits the product 6442450941 would wrap to 2147483645, which looks like a usable size, so
// the check has to come before any such narrowing. No failure is injected: the limit is 0.
TEST_F(QxStringOutOfMemory, SizesBeyondTheLengthRangeTakeTheSamePath) {
    // 3 * INT_MAX bytes cannot be a 32-bit length: no allocation is even tried.
    ExpectDeathWithLine([](qxString&) {}, [](qxString& s) { s.Fill("abc", INT_MAX); }, 0,
                        "Fill: Unable to allocate string; out of memory");
}
