/*
 * Pins down the exact results of the formatting, time, UUID, host lookup and file helpers, mostly
 * by walking tables of inputs and expected texts. The helpers write into a qxString, some
 * appending and some replacing, so several tests start from a string that already has text. Two
 * kinds of process-wide state are involved: environment variables, which ScopedEnv changes for one
 * scope, and the process's temporary directory, which the QxUtilTempFile fixture removes after
 * each of its tests. A test that sets TMPDIR first removes the existing directory, so that a new
 * one has to be made under the new setting.
 */
#include "src/qxutil.h"
#include "tests/common/tempdir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using qvtest::TempDir;

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    // A null value removes the variable for the scope. Nested scopes must end in reverse order, as
    // local objects do, for the first value to come back.
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        const char* old = getenv(name);
        m_had = old != nullptr;
        // Copied before the change below, because setenv may invalidate the pointer that getenv
        // returned.
        if (old)
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        // Makes the C library read TZ again; without it, local time conversions could go on using
        // the previous zone.
        tzset();
    }
    ~ScopedEnv()
    {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
        // Needed again after restoring, or later tests could run in this scope's zone.
        tzset();
    }

private:
    std::string m_name;
    std::string m_old;
    // Tells a variable that was unset from one that was set to an empty string, so each is put
    // back as it was.
    bool m_had = false;
};

// Returns the permission bits with setuid, setgid and sticky but without the file type. 0 also
// stands for a path that stat cannot examine.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Binary mode and the stream copy keep NUL and other non-text bytes. A file that cannot be opened
// gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(QxUtilFormat, Duration)
{
    // 3725.5 is 3600 + 2 * 60 + 5.5, hence 01:02:05.500. Leading units that are not reached are
    // left out, and rounding does not carry into the next one: 59.9999 gives 60.000. Hours may
    // pass 99, as in 360000 / 3600 = 100.
    struct {
        double seconds;
        const char* text;
    } cases[] = {
        {3725.5, "01:02:05.500"}, {65.25, "01:05.250"},   {5.25, "05.250"},    {3600, "01:00:00.000"},
        {9.9996, "010.000"},    {59.9999, "60.000"}, {600, "10:00.000"},
        {0, "0"},                 {360000, "100:00:00.000"}, {10.5, "10.500"},
        // Below half a millisecond: never 0, the digits the figure needs.
        {0.0004, "00.0004"},      {0.000068, "00.000068"}, {0.000175, "00.000175"}, {0.000001, "00.000001"},
        {0.000000015, "00.000000015"}, {1e-12, "00.000000000001"}, {0.0005, "00.001"},
    };
    for (const auto& c : cases) {
        qxString out;
        FormatDuration(c.seconds, out);
        EXPECT_STREQ(out.GetText(), c.text) << c.seconds;
    }
    // FormatDuration appends, so the text already in the string must stay.
    qxString appended("took ");
    FormatDuration(5.25, appended);
    EXPECT_STREQ(appended.GetText(), "took 05.250");
}

TEST(QxUtilFormat, WithUnits)
{
    // A value below the base keeps three decimals and gets no unit; from the base on it is rounded
    // to a whole number: 1499 / 1000 gives 1K and 1500 / 1000 gives 2K. The unit is settled before
    // rounding, so 1048575 / 1024 = 1023.999 reads 1024K and not 1M.
    struct {
        double value;
        int base;
        const char* text;
    } cases[] = {
        {1536, 1024, "2K"},        {1000, 1024, "1000.000"},  {3145728, 1024, "3M"},
        {1610612736, 1024, "2G"},  {1499, 1000, "1K"},        {1500, 1000, "2K"},
        {1048575, 1024, "1024K"},  {0, 1024, "0.000"},        {1024, 1024, "1K"},
        {3.0 * 1024 * 1024 * 1024 * 1024, 1024, "3T"},        {0.5, 1024, "0.500"},
    };
    for (const auto& c : cases) {
        // Starts with text to show that FormatWithUnits replaces the content instead of appending.
        qxString out("old");
        FormatWithUnits(c.value, out, c.base);
        EXPECT_STREQ(out.GetText(), c.text) << c.value << " base " << c.base;
    }
}

TEST(QxUtilFormat, Seconds)
{
    // The largest unit that divides the time evenly is used: 5400 is 90 minutes but not whole
    // hours, and 90000 is 25 hours but not whole days. Zero stays in seconds. The last case has a
    // minute count that does not fit in 32 bits.
    struct {
        int64_t seconds;
        const char* text;
    } cases[] = {{5400, "90 minute(s)"}, {86400, "1 day(s)"},      {7200, "2 hour(s)"},
                 {61, "61 second(s)"},   {0, "0 second(s)"},       {172800, "2 day(s)"},
                 {90000, "25 hour(s)"},  {8589934592LL * 60, "8589934592 minute(s)"}};
    for (const auto& c : cases) {
        qxString out;
        FormatSeconds(c.seconds, out);
        EXPECT_STREQ(out.GetText(), c.text) << c.seconds;
    }
}

TEST(QxUtilFormat, BytesAndRates)
{
    // Amounts arrive as text. 2048 bytes in 2 seconds is 1024 per second, shown as 1K/sec. The
    // rate is left out when the seconds are empty or 0 or when there are no bytes. A total of 0
    // gives no percentage, but the blank before it remains.
    struct {
        const char* bytes;
        const char* seconds;
        const char* total;  // null: FormatBytesWithRate
        const char* text;
    } cases[] = {
        {"2048", "2", nullptr, "2K (1K/sec)"},
        {"2048", "", nullptr, "2K"},
        {"2048", "0", nullptr, "2K"},
        {"0", "2", nullptr, "0.000"},
        {"2048", "2", "0", "2K (1K/sec) "},
        {"512", "", "1024", "512.000 50.000%"},
        {"3145728", "3", "6291456", "3M (1M/sec) 50.000%"},
    };
    for (const auto& c : cases) {
        qxString out;
        if (c.total)
            FormatBytesWithRateAndPercent(c.bytes, c.seconds, c.total, out);
        else
            FormatBytesWithRate(c.bytes, c.seconds, out);
        EXPECT_STREQ(out.GetText(), c.text) << c.bytes << " / " << c.seconds;
    }
    qxString out;
    FormatBytes("1610612736", out);
    EXPECT_STREQ(out.GetText(), "2G");
}

TEST(QxUtilFormat, CutAtWord) {
    // The limit counts bytes and includes the three of the ellipsis. "Connections: Connection" has
    // 23 bytes, so it fits a limit of 26, while 25 falls back to the first word. A limit of 2 has
    // no room for the mark, so the text is simply cut.
    const struct {
        const char* text;
        size_t max;
        const char* cut;
    } cases[] = {
        {"Connections: Connection usage - 9.5%", 36, "Connections: Connection usage - 9.5%"},
        // Ends after the last whole word that leaves room for "…" (3 bytes), never inside one.
        {"Connections: Connection usage - 9.5%", 30, "Connections: Connection\xE2\x80\xA6"},
        {"Connections: Connection usage - 9.5%", 26, "Connections: Connection\xE2\x80\xA6"},
        {"Connections: Connection usage - 9.5%", 25, "Connections:\xE2\x80\xA6"},
        // A blank right at the limit: the word before it is whole.
        {"alpha beta gamma", 13, "alpha beta\xE2\x80\xA6"},
        {"alpha   beta gamma", 11, "alpha\xE2\x80\xA6"},
        // One word longer than the limit: cut within it, not inside a UTF-8 sequence.
        {"abcdefghij", 8, "abcde\xE2\x80\xA6"},
        {"ab\xC3\xA9\xC3\xA9\xC3\xA9", 7, "ab\xC3\xA9\xE2\x80\xA6"},
        {"ab\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 8, "ab\xC3\xA9\xE2\x80\xA6"},
        {"abcdef", 2, "ab"},
    };
    for (const auto& c : cases) {
        const std::string cut = CutAtWord(c.text, c.max);
        EXPECT_EQ(c.cut, cut) << c.text << " / " << c.max;
        EXPECT_LE(cut.size(), c.max) << c.text << " / " << c.max;
    }
}

TEST(QxUtilTime, MakeTimeUtcAndLocal)
{
    // Years count from 1900 while months start at 1, so {120, 1, 1} is 1 January 2020. The last
    // argument selects UTC with 1 and local time with 0.
    EXPECT_EQ(MakeTime(qxDateTime{120, 1, 1, 0, 0, 0}, 1), 1577836800);
    {
        ScopedEnv tz("TZ", "Europe/Berlin");
        // Summer and winter time are chosen by the date, not by the day the test runs.
        EXPECT_EQ(MakeTime(qxDateTime{121, 7, 1, 12, 0, 0}, 0), 1625133600);
        // Noon in Berlin is 11:00 UTC in January but 10:00 UTC in July, so the two dates need
        // different offsets within one run.
        EXPECT_EQ(MakeTime(qxDateTime{121, 1, 15, 12, 0, 0}, 0), 1610708400);
        // The UTC form must ignore the Berlin zone that is in force here.
        EXPECT_EQ(MakeTime(qxDateTime{120, 1, 1, 0, 0, 0}, 1), 1577836800);
    }
    {
        ScopedEnv tz("TZ", "UTC");
        EXPECT_EQ(MakeTime(qxDateTime{121, 7, 1, 12, 0, 0}, 0), 1625140800);
    }
}

TEST(QxUtilTime, ZoneNames)
{
    // 19800 seconds is 5 * 3600 + 1800, hence +05:30. For negative offsets the sign belongs to the
    // whole: -12600 is 3 hours 30 minutes west, not -04:30.
    const struct {
        int64_t offset;
        const char* name;
    } cases[] = {{0, "UTC"}, {19800, "UTC+05:30"}, {-14400, "UTC-04:00"}, {-12600, "UTC-03:30"}, {50400, "UTC+14:00"}};
    for (const auto& c : cases) {
        qxString out("at ");
        AppendZoneName(c.offset, out);
        EXPECT_EQ(std::string("at ") + c.name, out.GetText()) << c.offset;
    }
    const struct {
        const char* zone;
        int64_t when;
        const char* name;
    } local[] = {{"Asia/Kolkata", 1765000000, "UTC+05:30"},
                 {"UTC", 1765000000, "UTC"},
                 {"America/New_York", 1751371200, "UTC-04:00"},  // July: summer time
                 {"America/New_York", 1736942400, "UTC-05:00"}};
    for (const auto& c : local) {
        // Set anew for each case, so the offset comes from this zone at the given moment and not
        // from the machine's own setting.
        ScopedEnv tz("TZ", c.zone);
        qxString out;
        AppendLocalZoneName(c.when, out);
        EXPECT_STREQ(c.name, out.GetText()) << c.zone << " " << c.when;
    }
}

// A file's heading names the zone by its own name where it has one (its rules hold on both sides
// of a daylight-saving change), else by the offset at the moment.
TEST(QxUtilTime, ZoneLabels)
{
    // A leading colon is dropped, and Etc/UTC is shortened to UTC. POSIX rules count westwards, so
    // XYZ-3 lies three hours east and reads +03:00. A value that names no zone gives UTC, never
    // the text itself.
    const struct {
        const char* zone;
        const char* label;
    } cases[] = {{"America/New_York", "America/New_York"},
                 {":Asia/Kolkata", "Asia/Kolkata"},
                 {"UTC", "UTC"},
                 {"Etc/UTC", "UTC"},
                 {"XYZ-3", "UTC+03:00"},  // a POSIX rule without a zone file
                 {"../../../etc/passwd", "UTC"}};
    for (const auto& c : cases) {
        ScopedEnv tz("TZ", c.zone);
        qxString out;
        AppendLocalZoneLabel(1765000000, out);
        EXPECT_STREQ(c.label, out.GetText()) << c.zone;
    }
}

TEST(QxUtilUuid, VersionFourFormAndDistinct)
{
    // The fixed 4 is the version digit, and [89ab] is the variant, whose top two bits are 10. The
    // anchors also reject any text left over from the string's earlier content.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        qxString id("previous");
        GenerateUUID(id);
        EXPECT_TRUE(std::regex_match(id.GetText(), form)) << id.GetText();
        seen.insert(id.GetText());
    }
    // The set drops repeats, so 200 entries mean that no two UUIDs were equal.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(QxUtilUuid, LeavesProcessRandomSequenceAlone)
{
    srand(12345);
    int a = rand();
    int b = rand();
    // The same seed replays the same sequence. If GenerateUUID drew from rand or seeded it again,
    // the next value would no longer be b.
    srand(12345);
    int a2 = rand();
    qxString id;
    GenerateUUID(id);
    EXPECT_EQ(a2, a);
    EXPECT_EQ(rand(), b);
}

TEST(QxUtilResolve, Hosts)
{
    struct {
        const char* host;
        int result;
        const char* after;
    } cases[] = {
        {"localhost", 1, "127.0.0.1"},
        {"127.0.0.1", 1, "127.0.0.1"},
        {"no-such-host.invalid", 0, "no-such-host.invalid"},
        {"0.0.0.0", 0, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        qxString host(c.host);
        qxString error;
        EXPECT_EQ(ResolveHostToIPv4(host, error), c.result) << c.host;
        EXPECT_STREQ(host.GetText(), c.after) << c.host;
        if (c.result)
            EXPECT_EQ(error.GetLength(), 0u) << c.host;
        else
            EXPECT_GT(error.GetLength(), 0u) << c.host;
    }
    qxString host("0.0.0.0");
    qxString error;
    ResolveHostToIPv4(host, error);
    EXPECT_STREQ(error.GetText(), "Unable to convert hostname (0.0.0.0)");
}

TEST(QxUtilFiles, DirectoriesAndFilesReportErrno)
{
    TempDir dir;
    std::string sub = dir.path + "/sub";
    int err = 0;
    EXPECT_EQ(MakeDir(sub.c_str(), &err), 0);
    EXPECT_EQ(ModeOf(sub) & 07, 0u) << std::oct << ModeOf(sub);  // nothing for others
    EXPECT_EQ(MakeDir(sub.c_str(), &err), -1);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(MakeDir(sub.c_str()), -1);  // without the out argument

    std::string file = sub + "/f";
    std::ofstream(file) << "x";
    EXPECT_EQ(FileExists(file.c_str()), 1);
    // A directory does not count as a file, even though the path exists.
    EXPECT_EQ(FileExists(sub.c_str()), 0);
    EXPECT_EQ(FileExists((sub + "/none").c_str()), 0);

    // RemoveDir does not empty a directory, so the file has to go before the second attempt can
    // succeed.
    EXPECT_EQ(RemoveDir(sub.c_str(), &err), -1);
    EXPECT_EQ(err, ENOTEMPTY);
    EXPECT_EQ(RemoveFile(file.c_str(), &err), 0);
    EXPECT_EQ(RemoveFile(file.c_str(), &err), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(RemoveDir(sub.c_str(), &err), 0);
    EXPECT_EQ(FileExists(file.c_str()), 0);
}

class QxUtilTempFile : public ::testing::Test {
protected:
    // The directory belongs to the whole process, so it is removed even after a failed ASSERT;
    // otherwise the next test would inherit it.
    void TearDown() override { RemoveProcessTempDir(); }
};

TEST_F(QxUtilTempFile, WriteTempFileIsPrivateAndExact)
{
    const char bytes[] = "-----BEGIN KEY-----\n\0binary\xff";
    qxString text;
    // The length is passed because the data holds a NUL in the middle. The subtracted byte is the
    // terminator that ends the literal.
    text.SetAs(bytes, sizeof bytes - 1);
    char path[260];
    ASSERT_EQ(WriteTempFile(text, path), 1);
    std::string p(path);
    std::string dir = p.substr(0, p.rfind('/'));
    std::string name = p.substr(p.rfind('/') + 1);
    EXPECT_EQ(name.substr(0, 3), "QRV");
    EXPECT_EQ(dir, GetProcessTempDir());
    // Exactly read and write for the owner: no access for group or others.
    EXPECT_EQ(ModeOf(p), 0600u);
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ReadFile(p), std::string(bytes, sizeof bytes - 1));

    char second[260];
    ASSERT_EQ(MakeTempFileName(second), 1);
    EXPECT_STRNE(second, path);
    EXPECT_EQ(std::string(second).substr(0, dir.size()), dir);  // one directory per process
    EXPECT_EQ(ReadFile(second), "");

    // Removal at exit takes the directory with whatever callers left in it.
    RemoveProcessTempDir();
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    EXPECT_STREQ(GetProcessTempDir(), "");
}

TEST_F(QxUtilTempFile, FailureLeavesNoPath)
{
    // A directory left from earlier would be used again without a look at TMPDIR, and the failure
    // wanted here would not happen.
    RemoveProcessTempDir();
    TempDir base;
    std::string missing = base.path + "/does-not-exist";
    ScopedEnv tmp("TMPDIR", missing.c_str());
    char path[260];
    // The old content shows that a failed call clears the buffer, so a caller cannot go on with a
    // leftover path.
    strcpy(path, "stale");
    qxString text("key");
    EXPECT_EQ(WriteTempFile(text, path), 0);
    EXPECT_STREQ(path, "");
    strcpy(path, "stale");
    EXPECT_EQ(MakeTempFileName(path), 0);
    EXPECT_STREQ(path, "");
}

TEST_F(QxUtilTempFile, DirectoryHonoursTmpdir)
{
    RemoveProcessTempDir();
    TempDir base;
    ScopedEnv tmp("TMPDIR", base.path.c_str());
    ASSERT_EQ(CreateProcessTempDir(), 1);
    std::string dir = GetProcessTempDir();
    // The slash is part of the comparison, so a sibling whose name merely begins with the same
    // characters does not pass.
    EXPECT_EQ(dir.substr(0, base.path.size() + 1), base.path + "/");
    EXPECT_EQ(ModeOf(dir), 0700u);
}

}  // namespace
