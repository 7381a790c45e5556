// qxSlabHeap: blocks keep their contents and sizes through any mix of calls, empty slabs give
// their pages back, and a full range or a reset with blocks in use loses nothing.
#include "src/qxslabheap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Held {
    unsigned char* block = nullptr;
    size_t size = 0;
    unsigned char fill = 0;
};

void Fill(Held& h, unsigned char fill) {
    h.fill = fill;
    std::memset(h.block, fill, h.size);
}

::testing::AssertionResult Intact(const Held& h) {
    for (size_t i = 0; i < h.size; ++i)
        if (h.block[i] != h.fill)
            return ::testing::AssertionFailure() << "byte " << i << " of a block of " << h.size << " changed";
    return ::testing::AssertionSuccess();
}

// Resident pages among those of [start, start + bytes).
size_t ResidentPages(const void* start, size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((bytes + page - 1) / page);
    if (mincore(const_cast<void*>(start), bytes, in.data()) != 0) return SIZE_MAX;
    size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}

}  // namespace

TEST(QxSlabHeap, BlocksKeepContentAndSizeThroughAnyMixOfCalls) {
    struct Case {
        const char* name;
        size_t reserve;  // a single slab: most blocks come from malloc once it is full
    };
    for (const Case& c : {Case{"a range with room", 64u << 20}, Case{"a range of one slab", qxSlabHeap::kSlabBytes}}) {
        SCOPED_TRACE(c.name);
        qxSlabHeap heap(c.reserve);
        std::mt19937 random(7);
        std::vector<Held> held;
        size_t owned = 0, notOwned = 0;
        auto sizeOf = [&random]() -> size_t {
            switch (random() % 4) {
                case 0: return random() % 33;  // the smallest classes, 0 among them
                case 1: return random() % (qxSlabHeap::kLargest + 1);
                case 2: return qxSlabHeap::kLargest - 2 + random() % 5;  // either side of the largest class
                default: return random() % 5000;
            }
        };
        for (int step = 0; step < 40000; ++step) {
            const unsigned what = random() % 10;
            if (held.empty() || what < 4) {
                Held h;
                h.size = sizeOf();
                h.block = static_cast<unsigned char*>(heap.Alloc(h.size));
                ASSERT_NE(nullptr, h.block);
                ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(h.block) % 16);
                ASSERT_EQ(qxSlabHeap::Rounded(h.size), heap.SizeOf(h.block));
                ASSERT_GE(heap.SizeOf(h.block), h.size);
                (heap.Owns(h.block) ? owned : notOwned)++;
                Fill(h, static_cast<unsigned char>(step));
                held.push_back(h);
            } else if (what < 7) {
                const size_t i = random() % held.size();
                ASSERT_TRUE(Intact(held[i]));
                heap.Free(held[i].block);
                held[i] = held.back();
                held.pop_back();
            } else {
                Held& h = held[random() % held.size()];
                ASSERT_TRUE(Intact(h));
                const size_t size = sizeOf();
                const bool sameClass = heap.Owns(h.block) && size <= qxSlabHeap::kLargest &&
                                       qxSlabHeap::Rounded(size) == heap.SizeOf(h.block);
                auto* moved = static_cast<unsigned char*>(heap.Realloc(h.block, size));
                ASSERT_NE(nullptr, moved);
                if (sameClass) {
                    ASSERT_EQ(h.block, moved);
                }
                ASSERT_EQ(qxSlabHeap::Rounded(size), heap.SizeOf(moved));
                h.block = moved;
                h.size = std::min(h.size, size);
                ASSERT_TRUE(Intact(h));
                h.size = size;
                Fill(h, static_cast<unsigned char>(step));
            }
        }
        size_t small = 0;
        for (const Held& h : held) {
            EXPECT_TRUE(Intact(h));
            if (heap.Owns(h.block)) small += heap.SizeOf(h.block);
        }
        EXPECT_EQ(small, heap.SmallBytesInUse());
        EXPECT_GT(owned, 0u);
        EXPECT_GT(notOwned, 1000u);
        // A reset while blocks are in use gives back only empty slabs.
        heap.Reset();
        for (const Held& h : held) EXPECT_TRUE(Intact(h));
        for (const Held& h : held) heap.Free(h.block);
        EXPECT_EQ(0u, heap.SmallBytesInUse());
        heap.Trim();
        EXPECT_EQ(0u, heap.SlabBytes());
    }
}

// TrimIdle keeps an empty slab that served since the last trim and gives it back at the next
// one if it stays unused; a slab in use is never given back.
TEST(QxSlabHeap, TrimIdleGivesBackOnlySlabsUnusedSinceTheLastTrim) {
    qxSlabHeap heap(16u << 20);
    std::vector<void*> churn, kept;
    for (int i = 0; i < 3000; ++i) churn.push_back(heap.Alloc(64));
    kept.push_back(heap.Alloc(96));
    for (void* b : churn) std::memset(b, 1, 64);
    const size_t slabs = heap.SlabBytes();
    ASSERT_GE(slabs, 3 * qxSlabHeap::kSlabBytes);
    for (void* b : churn) heap.Free(b);
    EXPECT_EQ(0u, heap.TrimIdle());  // emptied, but used since the heap began
    EXPECT_EQ(slabs, heap.SlabBytes());
    // A round takes some of it again: that slab stays, the others go.
    void* again = heap.Alloc(64);
    ASSERT_TRUE(heap.Owns(again));
    heap.Free(again);
    const size_t given = heap.TrimIdle();
    EXPECT_GT(given, 0u);
    EXPECT_EQ(2 * qxSlabHeap::kSlabBytes, heap.SlabBytes());  // the one used again, the one in use
    EXPECT_GT(heap.TrimIdle(), 0u);                          // unused since: it goes now
    EXPECT_EQ(qxSlabHeap::kSlabBytes, heap.SlabBytes());
    EXPECT_EQ(0u, heap.TrimIdle());
    heap.Free(kept[0]);
    EXPECT_GT(heap.Trim(), 0u);  // Trim takes every empty slab at once
    EXPECT_EQ(0u, heap.SlabBytes());
}

// TrimIdle(n) keeps an empty slab until n trims in a row found it unused; a block handed out
// from it starts the count again.
TEST(QxSlabHeap, TrimIdleWithACountWaitsForThatManyUnusedTrims) {
    qxSlabHeap heap(16u << 20);
    void* block = heap.Alloc(64);
    std::memset(block, 1, 64);
    heap.Free(block);
    EXPECT_EQ(0u, heap.TrimIdle(3));  // used since the heap began
    EXPECT_EQ(0u, heap.TrimIdle(3));  // unused once
    heap.Free(heap.Alloc(64));        // used again: the count starts over
    EXPECT_EQ(0u, heap.TrimIdle(3));
    EXPECT_EQ(0u, heap.TrimIdle(3));
    EXPECT_EQ(0u, heap.TrimIdle(3));
    EXPECT_EQ(qxSlabHeap::kSlabBytes, heap.SlabBytes());
    EXPECT_GT(heap.TrimIdle(3), 0u);  // the third unused trim in a row
    EXPECT_EQ(0u, heap.SlabBytes());
}

// Empty slabs next to each other go back together, also across a slab given back before, and
// never with a neighbour still holding a block.
TEST(QxSlabHeap, NeighbouringEmptySlabsGoBackTogetherButNotTheirNeighbourInUse) {
    qxSlabHeap heap(16u << 20);
    // One block in each of six size classes: six neighbouring slabs, in the order of first use.
    std::vector<Held> held(6);
    for (size_t i = 0; i < held.size(); ++i) {
        held[i].size = 16 * (i + 1) + 200;
        held[i].block = static_cast<unsigned char*>(heap.Alloc(held[i].size));
        ASSERT_TRUE(heap.Owns(held[i].block));
        Fill(held[i], static_cast<unsigned char>(i + 1));
    }
    auto slabOf = [](const Held& h) {
        return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(h.block) & ~(uintptr_t(qxSlabHeap::kSlabBytes) - 1));
    };
    for (size_t i = 1; i < held.size(); ++i) ASSERT_EQ(slabOf(held[i - 1]) + qxSlabHeap::kSlabBytes, slabOf(held[i]));
    heap.Free(held[3].block);  // the fourth goes back first, alone
    EXPECT_GT(heap.Trim(), 0u);
    EXPECT_EQ(0u, ResidentPages(slabOf(held[3]), qxSlabHeap::kSlabBytes));
    // Empty: the first, the third and the fifth; in use: the second and the sixth.
    for (size_t i : {0u, 2u, 4u}) heap.Free(held[i].block);
    EXPECT_GT(heap.Trim(), 0u);
    EXPECT_EQ(2 * qxSlabHeap::kSlabBytes, heap.SlabBytes());
    for (size_t i : {0u, 2u, 3u, 4u}) EXPECT_EQ(0u, ResidentPages(slabOf(held[i]), qxSlabHeap::kSlabBytes)) << i;
    EXPECT_TRUE(Intact(held[1]));
    EXPECT_TRUE(Intact(held[5]));
    heap.Free(held[1].block);
    heap.Free(held[5].block);
}

TEST(QxSlabHeap, FreedBlocksServeAgainAndEmptySlabsGiveTheirPagesBack) {
    {
        // A block freed in a full slab is the next one handed out; no slab is added for it.
        qxSlabHeap heap(16u << 20);
        std::vector<void*> blocks;
        for (size_t i = 0; i < qxSlabHeap::kSlabBytes / 16; ++i) blocks.push_back(heap.Alloc(16));
        EXPECT_EQ(qxSlabHeap::kSlabBytes, heap.SlabBytes());
        heap.Free(blocks[100]);
        EXPECT_EQ(blocks[100], heap.Alloc(9));
        EXPECT_EQ(qxSlabHeap::kSlabBytes, heap.SlabBytes());
        for (void* b : blocks) heap.Free(b);
    }
    qxSlabHeap heap(16u << 20);
    // Two sizes, so two slabs; every block of the first is freed, one of the second stays.
    std::vector<void*> first, second;
    for (int i = 0; i < 2000; ++i) {
        first.push_back(heap.Alloc(32));
        second.push_back(heap.Alloc(48));
    }
    for (void* b : first) std::memset(b, 1, 32);
    for (void* b : second) std::memset(b, 2, 48);
    ASSERT_TRUE(heap.Owns(first[0]) && heap.Owns(second[0]));
    const size_t slabs = heap.SlabBytes();
    EXPECT_GE(slabs, 3 * qxSlabHeap::kSlabBytes);
    auto* firstSlab = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(first[0]) & ~(uintptr_t(qxSlabHeap::kSlabBytes) - 1));
    EXPECT_GT(ResidentPages(firstSlab, qxSlabHeap::kSlabBytes), 10u);

    for (void* b : first) heap.Free(b);
    for (size_t i = 1; i < second.size(); ++i) heap.Free(second[i]);
    EXPECT_EQ(qxSlabHeap::Rounded(48), heap.SmallBytesInUse());
    EXPECT_GT(heap.Trim(), 0u);
    EXPECT_EQ(qxSlabHeap::kSlabBytes, heap.SlabBytes());  // the slab with the block kept
    EXPECT_EQ(0u, ResidentPages(firstSlab, qxSlabHeap::kSlabBytes));
    EXPECT_EQ(2, static_cast<unsigned char*>(second[0])[47]);

    // Slabs given back serve again, zeroed pages and all.
    void* again = heap.Alloc(200);
    ASSERT_TRUE(heap.Owns(again));
    std::memset(again, 3, 200);
    heap.Free(again);
    heap.Free(second[0]);
    heap.Reset();
    EXPECT_EQ(0u, heap.SlabBytes());
    EXPECT_EQ(0u, ResidentPages(firstSlab, 4 * qxSlabHeap::kSlabBytes));
}
