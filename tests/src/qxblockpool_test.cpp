// qxBlockPool: objects keep their places, and a block left part-used is not walked past its use.
#include "src/qxblockpool.h"

#include <vector>

#include <gtest/gtest.h>

TEST(QxBlockPool, ObjectsStayPutAndOnlyThoseTakenAreWalked) {
    qxBlockPool<int, 4> pool;
    std::vector<int*> taken;
    pool.Reserve(3);
    for (int i = 0; i < 2; ++i) taken.push_back(pool.New());
    pool.Reserve(5);  // the first block's last place is left unused
    for (int i = 0; i < 11; ++i) taken.push_back(pool.New());  // five reserved, then small blocks
    for (size_t i = 0; i < taken.size(); ++i) *taken[i] = static_cast<int>(i) + 1;
    EXPECT_EQ(pool.Count(), taken.size());
    std::vector<int> walked;
    pool.ForEach([&walked](const int& v) { walked.push_back(v); });
    std::vector<int> expected;
    for (size_t i = 0; i < taken.size(); ++i) expected.push_back(static_cast<int>(i) + 1);
    EXPECT_EQ(walked, expected);
    // A reservation the current block already has room for makes no new block.
    int* before = pool.New();
    pool.Reserve(1);
    EXPECT_EQ(pool.New(), before + 1);
}
