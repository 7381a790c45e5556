// qxReadSlot: at most a few readers of one file at a time, nested readers never waiting.
#include "src/qxreadslot.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class ReadSlotTest : public ::testing::Test {
protected:
    void TearDown() override { qxReadSlot::SetMaxWaitForTest(-1); }
    // kLimit slots of path held by other threads until release is set.
    void HoldAll(const std::string& path) {
        for (int i = 0; i < qxReadSlot::kLimit; ++i) {
            m_holders.emplace_back([this, path] {
                qxReadSlot slot;
                slot.Acquire(path);
                ++m_held;
                while (!m_release.load()) std::this_thread::sleep_for(1ms);
            });
        }
        while (m_held.load() < qxReadSlot::kLimit) std::this_thread::sleep_for(1ms);
    }
    void ReleaseAll() {
        m_release.store(true);
        for (std::thread& t : m_holders) t.join();
        m_holders.clear();
    }
    std::vector<std::thread> m_holders;
    std::atomic<int> m_held{0};
    std::atomic<bool> m_release{false};
};

TEST_F(ReadSlotTest, AReaderWaitsForAFreeSlotOfItsFileOnly) {
    HoldAll("/a");
    EXPECT_EQ(qxReadSlot::HoldersForTest("/a"), qxReadSlot::kLimit);

    // Another file's readers do not wait.
    {
        qxReadSlot other;
        EXPECT_EQ(other.Acquire("/b"), 1);
        EXPECT_EQ(qxReadSlot::HoldersForTest("/b"), 1);
    }
    EXPECT_EQ(qxReadSlot::HoldersForTest("/b"), 0);

    // A reader of the full file gets its slot when one is given back.
    std::atomic<int> got{-1};
    std::thread waiter([&] {
        qxReadSlot slot;
        got = slot.Acquire("/a");
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(got.load(), -1);
    ReleaseAll();
    waiter.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(qxReadSlot::HoldersForTest("/a"), 0);
}

TEST_F(ReadSlotTest, ANestedReaderNeverWaitsAndAWaitThatRunsOutGoesOn) {
    qxReadSlot::SetMaxWaitForTest(30);
    HoldAll("/a");
    std::atomic<int> outer{-1}, nested{-1};
    std::thread reader([&] {
        qxReadSlot first, second;
        outer = first.Acquire("/a");  // the file is full: the wait runs out
        // This thread holds one already: it takes another at once (a wait would run out after
        // 10 s and return 0, the file still full).
        qxReadSlot::SetMaxWaitForTest(10000);
        nested = second.Acquire("/a");
        EXPECT_EQ(qxReadSlot::HoldersForTest("/a"), qxReadSlot::kLimit + 1);
    });
    reader.join();
    EXPECT_EQ(outer.load(), 0);
    EXPECT_EQ(nested.load(), 1);
    ReleaseAll();
    EXPECT_EQ(qxReadSlot::HoldersForTest("/a"), 0);
}

}  // namespace
