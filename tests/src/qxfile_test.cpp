#include "src/qxfile.h"
#include "tests/common/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

using qvtest::TempDir;

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(QxFile, CreatedFilesArePrivate)
{
    TempDir dir;
    struct Case {
        const char* name;
        int mode;
    } cases[] = {{"default", -1}, {"asked0644", 0644}, {"asked0666", 0666}, {"asked0600", 0600}};
    mode_t old = umask(0);
    for (const Case& c : cases) {
        std::string path = dir.path + "/" + c.name;
        qxFile f;
        int rc = c.mode < 0 ? f.Open(path.c_str(), O_CREAT | O_WRONLY) : f.Open(path.c_str(), O_CREAT | O_WRONLY, c.mode);
        EXPECT_EQ(rc, 1) << c.name;
        EXPECT_EQ(ModeOf(path), 0600u) << c.name;
    }
    umask(old);
}

TEST(QxFile, DescriptorIsCloseOnExec)
{
    TempDir dir;
    qxFile f;
    ASSERT_EQ(f.Open((dir.path + "/x").c_str(), O_CREAT | O_RDWR), 1);
    int flags = fcntl(f.GetDescriptor(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST(QxFile, ReadWriteSeekTellStat)
{
    TempDir dir;
    std::string path = dir.path + "/data";
    qxFile f;
    ASSERT_EQ(f.Open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC), 1);
    EXPECT_EQ(f.Write("hello\0world", 11), 11);
    EXPECT_EQ(f.Tell(), 11);
    EXPECT_EQ(f.Seek(-5, SEEK_END), 6);
    char buf[16] = {};
    EXPECT_EQ(f.Read(buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(f.Read(buf, sizeof buf), 0);  // at the end
    EXPECT_EQ(f.Seek(0, SEEK_SET), 0);
    EXPECT_EQ(f.Read(buf, 5), 5);
    EXPECT_EQ(f.Seek(1, SEEK_CUR), 6);
    struct stat st;
    EXPECT_EQ(f.Stat(&st), 0);
    EXPECT_EQ(st.st_size, 11);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.Close(), 0);  // nothing open any more
}

TEST(QxFile, FailuresReportedThroughResults)
{
    TempDir dir;
    qxFile f;
    errno = 0;
    EXPECT_EQ(f.Open((dir.path + "/missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(f.GetDescriptor(), -1);
    char buf[4];
    EXPECT_EQ(f.Read(buf, sizeof buf), -1);
    EXPECT_EQ(f.Write(buf, sizeof buf), -1);
    EXPECT_EQ(f.Seek(0, SEEK_SET), -1);
    struct stat st;
    EXPECT_EQ(f.Stat(&st), -1);
    // A read-only handle cannot write.
    std::string path = dir.path + "/ro";
    ASSERT_EQ(f.Open(path.c_str(), O_CREAT | O_WRONLY), 1);
    f.Close();
    ASSERT_EQ(f.Open(path.c_str(), O_RDONLY), 1);
    EXPECT_EQ(f.Write("x", 1), -1);
}

TEST(QxFile, OpenAgainClosesThePreviousFile)
{
    TempDir dir;
    qxFile f;
    ASSERT_EQ(f.Open((dir.path + "/a").c_str(), O_CREAT | O_RDWR), 1);
    int first = f.GetDescriptor();
    ASSERT_EQ(f.Open((dir.path + "/b").c_str(), O_CREAT | O_RDWR), 1);
    // The first descriptor is closed (its number may have been reused for the second file).
    if (f.GetDescriptor() != first) {
        EXPECT_EQ(fcntl(first, F_GETFD), -1);
    }
}

}  // namespace
