// Relative log paths reported by a server are joined to its data directory; absolute ones,
// Unix or with a drive letter, stand as they are.
#include "registry/logpaths.h"

#include <gtest/gtest.h>

namespace {

TEST(LogPaths, JoinsOnlyRelativePathsToTheDataDirectory) {
    struct Case {
        const char* dataDir;
        const char* path;
        const char* expected;
        int relative;
    } cases[] = {
        {"/var/lib/mysql/", "./host.err", "/var/lib/mysql/./host.err", 1},
        {"/var/lib/mysql/", "slow.log", "/var/lib/mysql/slow.log", 1},
        {"/var/lib/mysql/", "host.err", "/var/lib/mysql/host.err", 1},
        {"/var/lib/mysql/", "/var/log/mysql/error.log", "/var/log/mysql/error.log", 0},
        {"/var/lib/mysql/", "C:\\mysql\\err.log", "C:\\mysql\\err.log", 0},
        {"/var/lib/mysql/", "d:/logs/slow.log", "d:/logs/slow.log", 0},
        {"/data", "x.log", "/datax.log", 1},  // no separator is added
        {"/var/lib/mysql/", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.relative, IsRelativeLogPath(c.path));
        EXPECT_EQ(c.expected, JoinLogPath(c.dataDir, c.path));
    }
}

}  // namespace
