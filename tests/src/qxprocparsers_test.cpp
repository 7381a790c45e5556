// The /proc parsers on fixture texts of the files they read.
#include "src/qxprocparsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Eight processor lines without a gap give the count 8, and the first line supplies the ten
// fields. The short lines of cpu4 to cpu7 count like the full ones, and the lines from intr onward
// must change nothing.
const char kStat[] =
    "cpu  4705 150 1120 16250 520 0 12 3 2 1\n"
    "cpu0 1393 40 310 4042 130 0 5 1 0 0\n"
    "cpu1 1110 30 270 4067 140 0 2 1 1 0\n"
    "cpu2 1002 45 280 4066 120 0 3 0 1 1\n"
    "cpu3 1200 35 260 4075 130 0 2 1 0 0\n"
    "cpu4 1 0 0 1 0 0 0 0 0 0\n"
    "cpu5 1 0 0 1 0 0 0 0 0 0\n"
    "cpu6 1 0 0 1 0 0 0 0 0 0\n"
    "cpu7 1 0 0 1 0 0 0 0 0 0\n"
    "intr 114930548 113199788 3 0 5 263 0 4 [... 1 more]\n"
    "ctxt 1990473\n"
    "btime 1062191376\n"
    "processes 2915\n";

// Copies the first n results so that a whole row is compared and printed at once. The array must
// hold at least n strings.
std::vector<std::string> Texts(const qxString* out, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(out[i].GetText());
    return v;
}

using V = std::vector<std::string>;

// Slots 0 to 9 take the fields of the cpu line, and slot 10 the number of processors counted from
// cpu0 up to the first missing number. With cpu0, cpu1, cpu2 and cpu4 present the count is
// therefore 3, not 4.
TEST(ProcStatTest, EdgeCases) {
    struct {
        const char* name;
        std::string text;
        int result;
        V expected;  // out[0..10]; "?" is the slot's previous text
    } cases[] = {
        {"eight processors", kStat, 1, {"4705", "150", "1120", "16250", "520", "0", "12", "3", "2", "1", "8"}},
        {"gap at cpu3", "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1\ncpu1 1\ncpu2 1\ncpu4 1\n", 1,
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "3"}},
        {"old kernel: four fields", "cpu  10 20 30 40\ncpu0 10 20 30 40\n", 1,
         {"10", "20", "30", "40", "?", "?", "?", "?", "?", "?", "1"}},
        {"more than ten fields", "cpu 1 2 3 4 5 6 7 8 9 10 11 12\n", 1,
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "0"}},
        {"no cpu line", "cpu0 1 2 3\nintr 5\n", 0, {"?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?"}},
        {"empty", "", 0, {"?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?"}},
        {"keys in any case, the last equal key counts", "CPU  9 9\nCpu  1 2\nCPU0 1\ncpu1 1\n", 1,
         {"1", "2", "?", "?", "?", "?", "?", "?", "?", "?", "2"}},
        {"no final line feed, blanks and tabs", "cpu \t 7  8\t9", 1,
         {"7", "8", "9", "?", "?", "?", "?", "?", "?", "?", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qxString text, out[11];
        text.SetAs(c.text.c_str());
        // The filler shows which slots the parser wrote. A line with four fields leaves slots 4 to
        // 9 at ?, and without a cpu line even the count in slot 10 stays untouched.
        for (qxString& o : out) o.SetAs("?");
        EXPECT_EQ(ParseProcStat(text, out), c.result);
        EXPECT_EQ(Texts(out, 11), c.expected);
        EXPECT_EQ(text.GetLength(), 0u);  // consumed
    }
}

// The slots have a fixed order that differs from the file's: MemAvailable is the third line but
// goes to slot 4, and SwapCached is the sixth but goes to slot 7. A key that is missing, has no
// value or lacks its colon gives -1, and the return is 1 even for empty text, so callers must look
// at the values.
TEST(ProcMeminfoTest, FieldsInOrderAndMissingOnes) {
    struct {
        const char* name;
        const char* text;
        V expected;
    } cases[] = {
        {"current kernel",
         "MemTotal:       16318604 kB\nMemFree:         1032716 kB\nMemAvailable:    9442784 kB\n"
         "Buffers:          674036 kB\nCached:          7440328 kB\nSwapCached:         1236 kB\n"
         "Active:          8456060 kB\nSwapTotal:       2097148 kB\nSwapFree:        2070524 kB\n",
         {"16318604", "1032716", "674036", "7440328", "9442784", "2097148", "2070524", "1236"}},
        {"old kernel without MemAvailable",
         "MemTotal: 1000 kB\nMemFree: 200 kB\nBuffers: 30 kB\nCached: 40 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n"
         "SwapCached: 0 kB\n",
         {"1000", "200", "30", "40", "-1", "0", "0", "0"}},
        {"keys in any case, no value, no colon", "memtotal: 5 kB\nMEMFREE:\nBuffers 7\nHugePages_Total:  0\n",
         {"5", "-1", "-1", "-1", "-1", "-1", "-1", "-1"}},
        {"empty", "", {"-1", "-1", "-1", "-1", "-1", "-1", "-1", "-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qxString text, out[8];
        text.SetAs(c.text);
        EXPECT_EQ(ParseProcMeminfo(text, out), 1);
        EXPECT_EQ(Texts(out, 8), c.expected);
    }
}

TEST(ProcParsersTest, SmallFiles) {
    {
        // The second text reuses out on purpose: the missing pgpgout must become -1 and not keep
        // 654321 from the first call.
        qxString text, out[2];
        text.SetAs("nr_free_pages 1\npgpgin 123456\npgpgout 654321\npswpin 0\n");
        EXPECT_EQ(ParseProcVmstat(text, out), 1);
        EXPECT_EQ(Texts(out, 2), (V{"123456", "654321"}));
        text.SetAs("PGPGIN 5\n");
        ParseProcVmstat(text, out);
        EXPECT_EQ(Texts(out, 2), (V{"5", "-1"}));
    }
    {
        // The version ends before the first hyphen, so 5.15.0-91-generic gives 5.15.0, while 6.6.7
        // is taken whole. With only two words the name is still delivered and the version is -1.
        struct {
            const char* text;
            V expected;
        } cases[] = {
            {"Linux version 5.15.0-91-generic (buildd@lcy02-amd64-045) (gcc (Ubuntu 11.4.0-1ubuntu1~22.04) "
             "11.4.0) #101-Ubuntu SMP Tue Nov 14 13:30:08 UTC 2023\n",
             {"Linux", "5.15.0"}},
            {"Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org)\n", {"Linux", "6.1.0"}},
            {"Linux version 6.6.7 (root@build) (gcc-13 (GCC) 13.2.0) #1 SMP\n", {"Linux", "6.6.7"}},
            {"Linux version", {"Linux", "-1"}},
            {"", {"-1", "-1"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            qxString text, out[2];
            text.SetAs(c.text);
            EXPECT_EQ(ParseNameAndVersion(text, out), 1);
            EXPECT_EQ(Texts(out, 2), c.expected);
        }
    }
    {
        // The fields after the third, here 2/1024 and 31337, are ignored. A short line fills the
        // slots it can and sets the others to -1, replacing the values of the call before.
        qxString text, out[3];
        text.SetAs("0.52 0.58 0.59 2/1024 31337\n");
        EXPECT_EQ(ParseThreeFields(text, out), 1);
        EXPECT_EQ(Texts(out, 3), (V{"0.52", "0.58", "0.59"}));
        text.SetAs("1.00\n");
        ParseThreeFields(text, out);
        EXPECT_EQ(Texts(out, 3), (V{"1.00", "-1", "-1"}));
    }
    {
        // Slot 0 is VmRSS and slot 1 VmSize, the reverse of their order in the file. VmPeak has
        // the same form but must not be picked up, and keys match in any case.
        qxString text, out[2];
        text.SetAs("Name:\tmariadbd\nVmPeak:\t 2500000 kB\nVmSize:\t 2400000 kB\nVmRSS:\t  180000 kB\n");
        EXPECT_EQ(ParseProcStatus(text, out), 1);
        EXPECT_EQ(Texts(out, 2), (V{"180000", "2400000"}));
        text.SetAs("Name:\tkthreadd\nvmrss: 1 kB\n");
        ParseProcStatus(text, out);
        EXPECT_EQ(Texts(out, 2), (V{"1", "-1"}));
    }
    {
        qxString text;
        double out[2] = {-1, -1};
        text.SetAs("350735.47 234388.90\n");
        EXPECT_EQ(ParseTwoDoubles(text, out), 1);
        EXPECT_DOUBLE_EQ(out[0], 350735.47);
        EXPECT_DOUBLE_EQ(out[1], 234388.90);
        text.SetAs("12.5 x\n");
        // A marker value, because this parser differs from the ones that deliver strings: a field
        // that is not a number leaves its slot alone instead of setting -1. Callers need to preset
        // both doubles.
        out[1] = 7;
        ParseTwoDoubles(text, out);
        EXPECT_DOUBLE_EQ(out[0], 12.5);
        EXPECT_DOUBLE_EQ(out[1], 7);  // left as it was
    }
}

}  // namespace
