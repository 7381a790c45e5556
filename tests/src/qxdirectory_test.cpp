#include "src/qxdirectory.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class QxDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvdir-XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    void Populate()
    {
        std::ofstream(m_path + "/0001.data") << "12345";
        std::ofstream(m_path + "/.hidden") << "x";
        mkdir((m_path + "/0002").c_str(), 0750);
    }
    std::vector<std::string> List(int flags)
    {
        qxDirectory dir;
        dir.SetFlags(flags);
        EXPECT_EQ(dir.Open(m_path.c_str()), 1);
        std::vector<std::string> names;
        qxString name;
        while (dir.ReadNext(name))
            names.push_back(name.GetText());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string m_path;
};

TEST_F(QxDirectoryTest, EmptyDirectoryWithSkipBothEndsAtOnce)
{
    qxDirectory dir;
    dir.SetFlags(PR_SKIP_BOTH);
    EXPECT_EQ(dir.GetFlags(), PR_SKIP_BOTH);
    ASSERT_EQ(dir.Open(m_path.c_str()), 1);
    char name[260];
    EXPECT_EQ(dir.ReadNext(name), 0);
}

TEST_F(QxDirectoryTest, FlagsSelectEntries)
{
    Populate();
    using V = std::vector<std::string>;
    EXPECT_EQ(List(PR_SKIP_NONE), (V{".", "..", ".hidden", "0001.data", "0002"}));
    EXPECT_EQ(List(PR_SKIP_DOT), (V{"..", ".hidden", "0001.data", "0002"}));
    EXPECT_EQ(List(PR_SKIP_BOTH), (V{".hidden", "0001.data", "0002"}));
    EXPECT_EQ(List(PR_SKIP_BOTH | PR_SKIP_HIDDEN), (V{"0001.data", "0002"}));
}

TEST_F(QxDirectoryTest, FileInfoOfCurrentEntry)
{
    Populate();
    qxDirectory dir;
    dir.SetFlags(PR_SKIP_BOTH | PR_SKIP_HIDDEN);
    ASSERT_EQ(dir.Open(qxString(m_path.c_str())), 1);
    EXPECT_STREQ(dir.GetPath(), m_path.c_str());
    char name[260];
    int seen = 0;
    while (dir.ReadNext(name)) {
        EXPECT_STREQ(dir.GetCurrentName(), name);
        PRFileInfo64 info;
        ASSERT_EQ(dir.GetFileInfo(&info), 1) << name;
        PRFileInfo small;
        ASSERT_EQ(dir.GetFileInfo(&small), 1) << name;
        if (std::string(name) == "0001.data") {
            EXPECT_EQ(info.type, PR_FILE_FILE);
            EXPECT_EQ(info.size, 5);
            EXPECT_EQ(small.size, 5);
        } else {
            EXPECT_EQ(info.type, PR_FILE_DIRECTORY);
        }
        ++seen;
    }
    EXPECT_EQ(seen, 2);
}

TEST_F(QxDirectoryTest, FailuresGiveZero)
{
    qxDirectory dir;
    EXPECT_EQ(dir.Open((m_path + "/none").c_str()), 0);
    char name[260];
    EXPECT_EQ(dir.ReadNext(name), 0);
    PRFileInfo64 info;
    EXPECT_EQ(dir.GetFileInfo(&info), 0);

    // An entry removed after it was listed has no information.
    std::ofstream(m_path + "/gone") << "x";
    ASSERT_EQ(dir.Open(m_path.c_str()), 1);
    dir.SetFlags(PR_SKIP_BOTH);
    ASSERT_EQ(dir.ReadNext(name), 1);
    std::filesystem::remove(m_path + "/gone");
    EXPECT_EQ(dir.GetFileInfo(&info), 0);
}

}  // namespace
