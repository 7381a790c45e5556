/*
 * Exercises a threaded AVL tree through its public calls and compares the answers with plain
 * containers or known sequences. Most tests follow one path: create a table, fill it with tagged
 * numbers or malloc'ed ints, act on it, have CheckTree walk the nodes, then destroy it. The
 * helpers at the top supply comparators, item makers, a counting allocator that can be told to run
 * dry, and full traversals in both directions. Item ownership stays with the test unless a free
 * callback goes to destroy, so what a call returns decides who frees. The last tests run failing
 * calls in forked children.
 */
#include "src/qxtavl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/qxlogger.h"
#include "tests/src/qxtavl_walker.h"

using qxtavl_test::CheckTree;

namespace {

// Items are plain numbers carried in the pointer (never 0, so never null).
void* Tag(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t Untag(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Compares instead of subtracting, since the difference of two intptr_t values may not fit the int
// that is returned.
int CompareTagged(const void* a, const void* b, void*) {
    intptr_t x = Untag(a), y = Untag(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// The same numbers, where n * 2 and n * 2 + 1 are two different items that compare equal.
int CompareHalved(const void* a, const void* b, void*) {
    // The shift drops the low bit, so 6 and 7 both compare as 3 while remaining two distinct
    // pointers.
    intptr_t x = Untag(a) >> 1, y = Untag(b) >> 1;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Items that are allocated numbers, for the tests that copy and free them.
int* Box(int v) {
    int* p = static_cast<int*>(malloc(sizeof(int)));
    *p = v;
    return p;
}

int CompareBoxed(const void* a, const void* b, void*) {
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Counts its blocks and fails every allocation from number failFrom (0-based) on.
struct TestAllocator {
    // Must stay the first member: Allocate and Free get a pointer to this field and cast it back
    // to the whole TestAllocator.
    qxtavl_allocator base;
    // Counts granted blocks and is not lowered by Free, so setting failFrom to the current value
    // makes the very next request fail.
    long made = 0;
    long live = 0;
    // Negative means no request is refused.
    long failFrom = -1;

    TestAllocator() : base{&Allocate, &Free} {}
    qxtavl_allocator* get() { return &base; }

    static void* Allocate(qxtavl_allocator* a, size_t size) {
        TestAllocator* self = reinterpret_cast<TestAllocator*>(a);
        // Tested before the counters move, so a refused request leaves them alone and later ones
        // are refused too. With failFrom 2, requests 0 and 1 succeed, made stays at 2 and the rest
        // get null.
        if (self->failFrom >= 0 && self->made >= self->failFrom) return nullptr;
        self->made++;
        self->live++;
        return malloc(size);
    }
    static void Free(qxtavl_allocator* a, void* block) {
        reinterpret_cast<TestAllocator*>(a)->live--;
        free(block);
    }
};

// Starts at the null position, from which the first next gives the smallest item, and ends on
// coming back to it. An item of value 0 would end the loop early.
std::vector<intptr_t> Forward(qxtavl_table* t) {
    std::vector<intptr_t> out;
    qxtavl_traverser tr;
    qxtavl_t_init(&tr, t);
    for (void* p = qxtavl_t_next(&tr); p; p = qxtavl_t_next(&tr)) out.push_back(Untag(p));
    return out;
}

std::vector<intptr_t> Backward(qxtavl_table* t) {
    std::vector<intptr_t> out;
    qxtavl_traverser tr;
    qxtavl_t_init(&tr, t);
    for (void* p = qxtavl_t_prev(&tr); p; p = qxtavl_t_prev(&tr)) out.push_back(Untag(p));
    return out;
}

// Applies the same random operations to the tree and to a std::map and compares each return value.
// Small key ranges cause many hits on equal items; large ones grow bigger trees.
TEST(QxTavl, RandomOperationsMatchASetAndKeepTheTreeSound) {
    struct Case {
        unsigned seed;
        int keyRange;
        int ops;
        // A full walk costs time proportional to the tree's size, so the larger cases check the
        // structure only now and then.
        int checkEvery;
    };
    const Case cases[] = {{1, 8, 4000, 1}, {2, 64, 20000, 1}, {3, 1000, 40000, 50}, {4, 100000, 40000, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", keys 1.." + std::to_string(c.keyRange));
        std::mt19937 rng(c.seed);
        std::uniform_int_distribution<int> key(1, c.keyRange);
        std::uniform_int_distribution<int> kind(0, 99);
        qxtavl_table* t = qxtavl_create(&CompareHalved, nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        std::map<intptr_t, intptr_t> model;  // key -> the item stored for it
        for (int i = 0; i < c.ops; i++) {
            intptr_t k = key(rng);
            intptr_t item = k * 2 + static_cast<intptr_t>(rng() & 1);  // equal items, two pointers
            int op = kind(rng);
            auto it = model.find(k);
            // 0 can stand for "absent" because keys start at 1, which makes the smallest item 2.
            intptr_t stored = it == model.end() ? 0 : it->second;
            // Out of 100: 40 insert, 10 replace, 35 delete and 15 find.
            if (op < 40) {
                void* r = qxtavl_insert(t, Tag(item));
                if (!stored) model[k] = item;
                // Null comes back both for a new item and for the very pointer already stored.
                // With 6 stored, inserting 7 gives 6, while inserting 6 again gives null.
                ASSERT_EQ(Untag(r), stored == item ? 0 : stored) << "insert " << item;
            } else if (op < 50) {
                void* r = qxtavl_replace(t, Tag(item));
                // Unlike insert, replace changes the stored item even when an equal one is
                // present.
                model[k] = item;
                ASSERT_EQ(Untag(r), stored == item ? 0 : stored) << "replace " << item;
            } else if (op < 85) {
                void* r = qxtavl_delete(t, Tag(item));
                model.erase(k);
                // The expected value was read before the erase, so it is still the removed item,
                // or 0 if there was none.
                ASSERT_EQ(Untag(r), stored) << "delete " << item;
            } else {
                ASSERT_EQ(Untag(qxtavl_find(t, Tag(item))), stored) << "find " << item;
            }
            ASSERT_EQ(qxtavl_count(t), model.size());
            if (i % c.checkEvery == 0) {
                ASSERT_EQ(CheckTree(t), "") << "after operation " << i;
            }
        }
        ASSERT_EQ(CheckTree(t), "");
        std::vector<intptr_t> expect;
        // The map holds one item per key in ascending key order, which is the order the tree must
        // give.
        for (const auto& kv : model) expect.push_back(kv.second);
        EXPECT_EQ(Forward(t), expect);
        std::reverse(expect.begin(), expect.end());
        EXPECT_EQ(Backward(t), expect);
        qxtavl_destroy(t, nullptr);
    }
}

// Sorted input drives the rotations one way only; each direction of insertion and deletion
// is checked node by node.
TEST(QxTavl, InsertionAndDeletionOrdersKeepTheTreeSound) {
    const int n = 600;
    std::vector<intptr_t> ascending(n);
    for (int i = 0; i < n; i++) ascending[i] = i + 1;
    std::vector<intptr_t> descending(ascending.rbegin(), ascending.rend());
    std::vector<intptr_t> zigzag;
    // Takes from both ends in turn: 1, 600, 2, 599 and so on to 300, 301. An even n makes each key
    // appear exactly once.
    for (int i = 0; i < n / 2; i++) {
        zigzag.push_back(i + 1);
        zigzag.push_back(n - i);
    }
    std::vector<intptr_t> shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const struct {
        const char* name;
        const std::vector<intptr_t>* keys;
    } orders[] = {{"ascending", &ascending}, {"descending", &descending}, {"zigzag", &zigzag}, {"shuffled", &shuffled}};

    // Pairs each of the four insertion orders with each deletion order, 16 runs in all, with a
    // full check after every single change.
    for (const auto& in : orders) {
        for (const auto& out : orders) {
            SCOPED_TRACE(std::string("insert ") + in.name + ", delete " + out.name);
            qxtavl_table* t = qxtavl_create(&CompareTagged, nullptr, nullptr);
            for (intptr_t k : *in.keys) {
                ASSERT_EQ(qxtavl_insert(t, Tag(k)), nullptr);
                ASSERT_EQ(CheckTree(t), "") << "after inserting " << k;
            }
            for (intptr_t k : *out.keys) {
                ASSERT_EQ(qxtavl_delete(t, Tag(k)), Tag(k));
                ASSERT_EQ(CheckTree(t), "") << "after deleting " << k;
            }
            EXPECT_EQ(t->root, nullptr);
            qxtavl_destroy(t, nullptr);
        }
    }
}

TEST(QxTavl, TraverserMovesAndWrapsThroughTheNullPosition) {
    qxtavl_table* t = qxtavl_create(&CompareTagged, nullptr, nullptr);
    qxtavl_traverser tr;

    // Empty tree: every move stays at the null position.
    qxtavl_t_init(&tr, t);
    EXPECT_EQ(qxtavl_t_cur(&tr), nullptr);
    EXPECT_EQ(qxtavl_t_next(&tr), nullptr);
    EXPECT_EQ(qxtavl_t_prev(&tr), nullptr);
    EXPECT_EQ(qxtavl_t_first(&tr, t), nullptr);
    EXPECT_EQ(qxtavl_t_last(&tr, t), nullptr);
    EXPECT_EQ(qxtavl_t_find(&tr, t, Tag(1)), nullptr);

    for (intptr_t k : {20, 10, 30, 40}) qxtavl_insert(t, Tag(k));

    qxtavl_t_init(&tr, t);
    EXPECT_EQ(qxtavl_t_next(&tr), Tag(10));  // from the null position to the first
    qxtavl_t_init(&tr, t);
    EXPECT_EQ(qxtavl_t_prev(&tr), Tag(40));  // and to the last
    EXPECT_EQ(qxtavl_t_next(&tr), nullptr);  // past the end: null position
    EXPECT_EQ(qxtavl_t_cur(&tr), nullptr);
    EXPECT_EQ(qxtavl_t_next(&tr), Tag(10));  // and round again
    // Moving back from the first item gives the null position, and one more step back wraps to the
    // last.
    EXPECT_EQ(qxtavl_t_prev(&tr), nullptr);
    EXPECT_EQ(qxtavl_t_prev(&tr), Tag(40));

    EXPECT_EQ(qxtavl_t_find(&tr, t, Tag(30)), Tag(30));
    qxtavl_traverser other;
    EXPECT_EQ(qxtavl_t_copy(&other, &tr), Tag(30));
    EXPECT_EQ(qxtavl_t_next(&other), Tag(40));
    EXPECT_EQ(qxtavl_t_cur(&tr), Tag(30));  // the copy moves on its own
    EXPECT_EQ(qxtavl_t_prev(&tr), Tag(20));

    // A failed search also drops the earlier position, here 20, and leaves the traverser at the
    // null position.
    EXPECT_EQ(qxtavl_t_find(&tr, t, Tag(25)), nullptr);
    EXPECT_EQ(qxtavl_t_cur(&tr), nullptr);

    // Insert through a traverser: a new item, then an existing one.
    EXPECT_EQ(qxtavl_t_insert(&tr, t, Tag(25)), Tag(25));
    // The insertion left the traverser on 25, so the next item is 30.
    EXPECT_EQ(qxtavl_t_next(&tr), Tag(30));
    // 10 is already stored: the traverser moves to it and nothing is added. As it is the smallest
    // item, the step back gives null.
    EXPECT_EQ(qxtavl_t_insert(&tr, t, Tag(10)), Tag(10));
    EXPECT_EQ(qxtavl_t_prev(&tr), nullptr);
    // The four original items plus 25; the second 10 did not count.
    EXPECT_EQ(qxtavl_count(t), 5u);

    EXPECT_EQ(qxtavl_t_find(&tr, t, Tag(40)), Tag(40));
    EXPECT_EQ(qxtavl_t_replace(&tr, Tag(40)), Tag(40));
    EXPECT_EQ(qxtavl_t_last(&tr, t), Tag(40));
    EXPECT_EQ(qxtavl_t_first(&tr, t), Tag(10));
    EXPECT_EQ(CheckTree(t), "");
    qxtavl_destroy(t, nullptr);
}

TEST(QxTavl, FindFloorGivesTheGreatestItemNotAfterTheKey) {
    qxtavl_table* t = qxtavl_create(&CompareTagged, nullptr, nullptr);
    for (intptr_t k = 10; k <= 100; k += 10) qxtavl_insert(t, Tag(k));
    const struct {
        intptr_t key;
        intptr_t expect;  // 0: the null position
    } cases[] = {{5, 0}, {10, 10}, {11, 10}, {55, 50}, {99, 90}, {100, 100}, {1000, 100}};
    for (const auto& c : cases) {
        qxtavl_traverser tr;
        void* got = qxtavl_t_find_floor(&tr, t, Tag(c.key), &CompareTagged);
        EXPECT_EQ(Untag(got), c.expect) << "key " << c.key;
        // The search must also leave the traverser on the item it returned, so that iteration can
        // go on from there.
        EXPECT_EQ(qxtavl_t_cur(&tr), got);
        if (c.expect) {
            void* next = qxtavl_t_next(&tr);
            // Stored items are 10 apart: key 55 finds 50, and the next is 60. After 100 comes the
            // null position.
            EXPECT_EQ(Untag(next), c.expect == 100 ? 0 : c.expect + 10);
        }
    }
    qxtavl_destroy(t, nullptr);
}

// The tree hands back the item it holds, not the equal one it was given.
TEST(QxTavl, InsertReplaceAndDeleteHandBackTheStoredItem) {
    // The three boxes hold equal numbers at different addresses, so comparing pointers shows which
    // one the tree really holds.
    qxtavl_table* t = qxtavl_create(&CompareBoxed, nullptr, nullptr);
    int* first = Box(7);
    int* second = Box(7);
    int* third = Box(7);
    EXPECT_EQ(qxtavl_insert(t, first), nullptr);
    EXPECT_EQ(qxtavl_insert(t, second), first);  // refused: first stays
    EXPECT_EQ(qxtavl_find(t, second), first);
    EXPECT_EQ(qxtavl_replace(t, second), first);  // second takes the slot
    EXPECT_EQ(qxtavl_find(t, third), second);
    // Probe gives the address of the slot holding the item, hence the dereference. An equal item
    // exists, so third is not inserted and the count stays 1.
    EXPECT_EQ(*qxtavl_probe(t, third), second);
    EXPECT_EQ(qxtavl_count(t), 1u);
    EXPECT_EQ(qxtavl_delete(t, third), second);
    EXPECT_EQ(qxtavl_delete(t, third), nullptr);
    EXPECT_EQ(qxtavl_replace(t, third), nullptr);  // nothing equal: plain insertion
    EXPECT_EQ(qxtavl_count(t), 1u);
    // Only third is in the tree by now, so destroy frees that one; first and second are out of it
    // and are freed by hand.
    qxtavl_destroy(t, [](void* item, void*) { free(item); });
    free(first);
    free(second);
}

TEST(QxTavl, DestroyHandsEveryItemInOrderWithTheCompareParameter) {
    struct Seen {
        std::vector<intptr_t> items;
        std::vector<void*> params;
    } seen;
    TestAllocator alloc;
    qxtavl_table* t = qxtavl_create(&CompareTagged, &seen, alloc.get());
    std::vector<intptr_t> keys = {5, 3, 8, 1, 4, 7, 9, 2, 6};
    for (intptr_t k : keys) qxtavl_insert(t, Tag(k));
    EXPECT_EQ(alloc.live, 10);  // the table and nine nodes
    // The callback captures nothing, so that it converts to a plain function pointer; it reaches
    // seen through the parameter given to create.
    qxtavl_destroy(t, [](void* item, void* param) {
        Seen* s = static_cast<Seen*>(param);
        s->items.push_back(Untag(item));
        s->params.push_back(param);
    });
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(seen.items, keys);
    EXPECT_EQ(seen.params, std::vector<void*>(keys.size(), &seen));
    EXPECT_EQ(alloc.live, 0);
}

void* CopyBox(void* item, void*) { return Box(*static_cast<int*>(item)); }
void FreeBox(void* item, void*) { free(item); }

// Same shape node for node: links that are children, tags and balances.
void ExpectSameShape(const qxtavl_node* a, const qxtavl_node* b) {
    // The assertions return before the descent when tags differ, so b's link is followed only
    // where b has a child as well. Thread targets are not compared here; CheckTree covers those.
    ASSERT_EQ(a->tag[0], b->tag[0]);
    ASSERT_EQ(a->tag[1], b->tag[1]);
    ASSERT_EQ(a->balance, b->balance);
    for (int d = 0; d < 2; d++)
        if (a->tag[d] == QXTAVL_CHILD) ExpectSameShape(a->link[d], b->link[d]);
}

TEST(QxTavl, CopyKeepsShapeBalancesAndThreads) {
    qxtavl_table* source = qxtavl_create(&CompareBoxed, nullptr, nullptr);
    std::mt19937 rng(11);
    for (int i = 0; i < 500; i++) {
        int* b = Box(static_cast<int>(rng() % 2000));
        // A non-null result is the equal item already stored; the new box was not taken and must
        // be freed here.
        if (qxtavl_insert(source, b)) free(b);
    }
    for (int i = 0; i < 200; i++) {
        int k = static_cast<int>(rng() % 2000);
        // The key may live on the stack because it is only compared. What comes back is the stored
        // box, or null, which free ignores.
        free(qxtavl_delete(source, &k));
    }
    ASSERT_EQ(CheckTree(source), "");

    // Shared items.
    qxtavl_table* shared = qxtavl_copy(source, nullptr, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->count, source->count);
    EXPECT_EQ(CheckTree(shared), "");
    ExpectSameShape(source->root, shared->root);
    qxtavl_traverser a, b;
    qxtavl_t_init(&a, source);
    qxtavl_t_init(&b, shared);
    for (void* p = qxtavl_t_next(&a); p; p = qxtavl_t_next(&a)) ASSERT_EQ(qxtavl_t_next(&b), p);
    // No item callback: the items still belong to source.
    qxtavl_destroy(shared, nullptr);

    // Copied items, in another allocator.
    TestAllocator alloc;
    qxtavl_table* copied = qxtavl_copy(source, &CopyBox, &FreeBox, alloc.get());
    ASSERT_NE(copied, nullptr);
    // One block per node and one for the table. The copied items come from malloc through Box and
    // are not counted.
    EXPECT_EQ(alloc.live, static_cast<long>(source->count) + 1);
    EXPECT_EQ(CheckTree(copied), "");
    ExpectSameShape(source->root, copied->root);
    qxtavl_t_init(&a, source);
    qxtavl_t_init(&b, copied);
    for (void* p = qxtavl_t_next(&a); p; p = qxtavl_t_next(&a)) {
        void* q = qxtavl_t_next(&b);
        ASSERT_NE(q, p);
        ASSERT_EQ(*static_cast<int*>(q), *static_cast<int*>(p));
    }
    // The copy is a tree of its own: changing it leaves the source alone.
    int k = *static_cast<int*>(qxtavl_t_first(&a, source));
    free(qxtavl_delete(copied, &k));
    EXPECT_NE(qxtavl_find(source, &k), nullptr);
    EXPECT_EQ(CheckTree(copied), "");
    qxtavl_destroy(copied, &FreeBox);
    EXPECT_EQ(alloc.live, 0);

    // An empty tree copies to an empty tree.
    qxtavl_table* empty = qxtavl_create(&CompareBoxed, nullptr, nullptr);
    qxtavl_table* emptyCopy = qxtavl_copy(empty, &CopyBox, &FreeBox, nullptr);
    ASSERT_NE(emptyCopy, nullptr);
    EXPECT_EQ(emptyCopy->root, nullptr);
    EXPECT_EQ(emptyCopy->count, 0u);
    qxtavl_destroy(emptyCopy, &FreeBox);
    qxtavl_destroy(empty, nullptr);

    qxtavl_destroy(source, &FreeBox);
}

// Every allocation and every item copy of a copy fails once in turn: the copy gives null and
// leaves nothing behind (ASan reports what would be left).
TEST(QxTavl, FailedCopyReleasesItsNodesAndCopiedItems) {
    qxtavl_table* source = qxtavl_create(&CompareBoxed, nullptr, nullptr);
    // Multiples of 3 are all different, so no insertion is refused and the tree takes over all 40
    // boxes.
    for (int i = 0; i < 40; i++) qxtavl_insert(source, Box(i * 3));

    // A copy needs 41 blocks, the table and 40 nodes, numbered 0 to 40. At 41 the limit is not
    // reached, so the copy must succeed.
    for (long failAt = 0; failAt <= 41; failAt++) {
        TestAllocator alloc;
        alloc.failFrom = failAt;
        qxtavl_table* copy = qxtavl_copy(source, &CopyBox, &FreeBox, alloc.get());
        if (failAt <= 40) {
            EXPECT_EQ(copy, nullptr) << "allocation " << failAt;
        } else {
            ASSERT_NE(copy, nullptr);
            qxtavl_destroy(copy, &FreeBox);
        }
        EXPECT_EQ(alloc.live, 0) << "allocation " << failAt;
    }

    // Static, so that the lambdas below can use them without a capture and still convert to
    // function pointers.
    static int copiesLeft;
    static int live;
    auto copyOrFail = [](void* item, void*) -> void* {
        // The old value is tested: 0 fails the first copy, 3 lets three through and fails the
        // fourth. The counter then goes negative, so only one copy fails per round.
        if (copiesLeft-- == 0) return nullptr;
        live++;
        return Box(*static_cast<int*>(item));
    };
    auto release = [](void* item, void*) {
        live--;
        free(item);
    };
    for (int failAt = 0; failAt < 40; failAt++) {
        copiesLeft = failAt;
        live = 0;
        TestAllocator alloc;
        EXPECT_EQ(qxtavl_copy(source, copyOrFail, release, alloc.get()), nullptr);
        EXPECT_EQ(live, 0) << "item copy " << failAt;
        EXPECT_EQ(alloc.live, 0) << "item copy " << failAt;
    }

    // Shared items are the source's: a failed copy must not hand them to destroy.
    TestAllocator alloc;
    // Grants 20 of the 41 blocks, so the copy stops when part of the nodes already exist.
    alloc.failFrom = 20;
    EXPECT_EQ(qxtavl_copy(source, nullptr, &FreeBox, alloc.get()), nullptr);
    EXPECT_EQ(alloc.live, 0);
    // The walk compares neighbouring items and so reads each number; a box freed by the failed
    // copy would be touched here.
    EXPECT_EQ(CheckTree(source), "");
    qxtavl_destroy(source, &FreeBox);
}

TEST(QxTavl, CreateGivesNullWithoutMemory) {
    TestAllocator alloc;
    alloc.failFrom = 0;
    EXPECT_EQ(qxtavl_create(&CompareTagged, nullptr, alloc.get()), nullptr);
}

// A file that cannot be opened yields an empty string, which then fails the caller's first search.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a failing insertion in a child process and reads from the log what it left behind.
TEST(QxTavlDeathTest, NodeAllocationFailureLogsAndEndsTheProcess) {
    // Forked at the statement: the child writes to the log this test reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qxtavl_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/main.log";
    // Covers the failure both for the first node of an empty tree and for a node added below an
    // existing one.
    for (bool empty : {true, false}) {
        // The logger, table and g_MainLog change exist in the child only. Setting failFrom to made
        // refuses the next node; if insertion returned anyway, exit(0) would make the expectation
        // fail, as a death needs a non-zero status. The empty pattern accepts any stderr output.
        EXPECT_DEATH(
            {
                qxLogger logger("Qorval");
                logger.SetPath(log.c_str());
                g_MainLog = &logger;
                TestAllocator alloc;
                qxtavl_table* t = qxtavl_create(&CompareTagged, nullptr, alloc.get());
                if (!empty) qxtavl_insert(t, Tag(1));
                alloc.failFrom = alloc.made;
                qxtavl_insert(t, Tag(2));
                fprintf(stderr, "insertion went on\n");
                exit(0);
            },
            "");
    }
    const std::string text = ReadAll(log);
    size_t first = text.find("src\\qxtavl(");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("ErrCode:-2", first), std::string::npos) << text;
    // Searching from one past the first match finds a second entry, so the second child must have
    // added to the log, not overwritten it.
    EXPECT_NE(text.find("src\\qxtavl(", first + 1), std::string::npos) << "one line per death: " << text;
    // The log goes first because rmdir removes only an empty directory.
    unlink(log.c_str());
    rmdir(dir);
}

TEST(QxTavlDeathTest, AssertingInsertAndDeleteStopOnFailure) {
    GTEST_FLAG_SET(death_test_style, "fast");
    qxtavl_table* t = qxtavl_create(&CompareBoxed, nullptr, nullptr);
    int* one = Box(1);
    qxtavl_assert_insert(t, one);
    // Delete gives the box back without freeing it, so the same one can be inserted again.
    EXPECT_EQ(qxtavl_assert_delete(t, one), one);
    qxtavl_assert_insert(t, one);
    int* other = Box(1);
    int missing = 3;
    // The dot in "src.qxtavl" matches either kind of path separator.
    EXPECT_DEATH(qxtavl_assert_insert(t, other), "p != NULL && \\*p == item.*src.qxtavl");
    EXPECT_DEATH(qxtavl_assert_delete(t, &missing), "p != NULL.*src.qxtavl");
    // The failing calls ran in children, so this process's tree still holds one and frees it here;
    // other was not taken in and is freed separately.
    qxtavl_destroy(t, &FreeBox);
    free(other);
}

}  // namespace
