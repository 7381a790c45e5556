// Random insert, remove, find and count sequences on a duplicate and a unique qxDictionary,
// checked step by step against std::multimap / std::map models ordered by the ASCII fold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "src/qxdictionary.h"
#include "tests/src/qxtavl_walker.h"

namespace {

// The model's own fold: A-Z to a-z, then unsigned bytes, as far as the first NUL.
struct FoldLess {
    // Bytes above 0x7F stay as they are, so '\xC9' and '\xE9' are two different keys. Folding down
    // rather than up matters for order: '_' (0x5F) and '`' (0x60) sort before 'A' read as 'a'
    // (0x61).
    static unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
    bool operator()(const std::string& a, const std::string& b) const {
        for (size_t i = 0;; i++) {
            // Past its end a key reads as 0, so a prefix sorts first: "a" against "aB" compares 0
            // with 'b'.
            unsigned char x = i < a.size() ? Fold(a[i]) : 0;
            unsigned char y = i < b.size() ? Fold(b[i]) : 0;
            if (x != y) return x < y;
            // Both keys ended together: they are equal, and a strict ordering has to answer false.
            if (x == 0) return false;
        }
    }
};

struct Item {
    std::string key;  // as inserted
    int ordinal;
    int id;  // the value's id
};

// Ids of the values the free function released, in order.
std::vector<int> g_freed;

void FreeAndRecord(void* entry, void* param) {
    // The id is read before FreeEntry gets the entry, since the value may not be touched after
    // that.
    g_freed.push_back(*static_cast<int*>(static_cast<qxDictionaryEntry*>(entry)->value));
    qxDictionary::FreeEntry(entry, param);
}

void Fail(const char* what) {
    fprintf(stderr, "dictionary fuzz: %s\n", what);
    abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

// The dictionary takes over the value at Insert, even when it refuses the entry, so callers here
// never free it.
int* NewValue(int id) {
    int* v = static_cast<int*>(malloc(sizeof(int)));
    *v = id;
    return v;
}

std::string ConsumeKey(FuzzedDataProvider& in) {
    // A small alphabet so that keys meet, in both cases, with bytes either side of the letters.
    static const char kAlphabet[] = {'a', 'A', 'b', 'B', 'z', 'Z', '_', '[', '@', '`', '\xC9', '\xE9'};
    // Length 0 is allowed, so the empty key is tested too. Once the input runs out the provider
    // returns the lower bound, which makes late keys empty.
    size_t len = in.ConsumeIntegralInRange<size_t>(0, 3);
    std::string key;
    for (size_t i = 0; i < len; i++) key += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof kAlphabet - 1)];
    return key;
}

typedef std::multimap<std::string, Item, FoldLess> DupModel;
typedef std::map<std::string, Item, FoldLess> UniqueModel;

// The ordinal a new entry gets: 0 without an ordinal-0 entry, else the entries of the key.
int ModelCountKey(const DupModel& m, const std::string& key) {
    // Relies on an ordinal-0 entry standing first among its equals. Inserting a key three times
    // gives ordinals 0, 1, 2; a remove leaves 1, 2 and the count reads 0; the next insert takes 0
    // again, and the one after it 3.
    auto range = m.equal_range(key);
    if (range.first == range.second || range.first->second.ordinal != 0) return 0;
    return static_cast<int>(std::distance(range.first, range.second));
}

// Walks dictionary and model in lockstep, so order is compared as well as content. The key must
// come back in the case it was inserted with, not folded.
template <class Model>
void CheckSame(const qxDictionary& d, const Model& m) {
    Check(d.Count() == static_cast<int>(m.size()), "count differs");
    qxDictionaryIterator it(d);
    for (const auto& kv : m) {
        Check(!it.IsEnd(), "iteration ends early");
        Check(kv.second.key == it.GetKey()->GetText(), "iteration key differs");
        Check(kv.second.ordinal == it.GetOrdinal(), "iteration ordinal differs");
        Check(kv.second.id == *static_cast<int*>(it.GetValue()), "iteration value differs");
        it.Next();
    }
    Check(it.IsEnd() != 0, "iteration goes on past the model");
    // An empty result from the walker means that it found nothing wrong with the tree.
    Check(qxtavl_test::CheckTree(d.GetTreeForTest()).empty(), "tree structure broken");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The list is global and outlives a run, so it must start empty for expectFreed to match its
    // size.
    g_freed.clear();
    // Ids start at 1, which lets the find step use 0 for "no such entry".
    int nextId = 1;
    size_t expectFreed = 0;
    {
        // Both dictionaries live in this inner block so that their destructors have run before the
        // last check on g_freed.
        qxDictionary dup(1, &FreeAndRecord);
        qxDictionary uni(0, &FreeAndRecord);
        DupModel dm;
        UniqueModel um;
        int steps = 0;

        while (in.remaining_bytes() > 0) {
            const int op = in.ConsumeIntegralInRange<int>(0, 9);
            const std::string key = ConsumeKey(in);
            switch (op) {
            case 0:
            case 1:
            case 2: {  // insert, duplicates kept
                int id = nextId++;
                int ordinal = ModelCountKey(dm, key);
                // Differs from ordinal once the ordinal-0 entry is removed: with 1 and 2 left,
                // ordinal is 0 but stored is 2. The limit applies to stored entries. Both are
                // taken before Insert, from the state it will meet.
                size_t stored = dm.count(key);
                dup.Insert(key.c_str(), NewValue(id));
                if (stored >= static_cast<size_t>(qxDictionary::kMaxEqualKeys)) {
                    expectFreed++;
                    Check(g_freed.size() == expectFreed && g_freed.back() == id, "refused entry not freed");
                } else if (ordinal == 0) {
                    // The hint puts the entry before its equals, while the plain emplace below
                    // appends after them. ModelCountKey depends on this order.
                    dm.emplace_hint(dm.lower_bound(key), key, Item{key, 0, id});
                } else {
                    dm.emplace(key, Item{key, ordinal, id});
                }
                break;
            }
            case 3: {  // insert, unique keys
                int id = nextId++;
                uni.Insert(key.c_str(), NewValue(id));
                // The model still holds the old entry here, so its id is the one that must just
                // have been freed.
                auto it = um.find(key);
                if (it != um.end()) {
                    expectFreed++;
                    Check(g_freed.size() == expectFreed && g_freed.back() == it->second.id, "replaced entry not freed");
                    // Erased first because emplace leaves an existing entry alone, and the new
                    // spelling of the key would be lost.
                    um.erase(it);
                }
                um.emplace(key, Item{key, 0, id});
                break;
            }
            case 4: {  // remove from both
                auto range = dm.equal_range(key);
                // Remove takes the ordinal-0 entry alone. With 1 and 2 left behind, a second
                // Remove of the same key must return 0 and free nothing.
                bool has = range.first != range.second && range.first->second.ordinal == 0;
                Check(dup.Remove(key.c_str()) == (has ? 1 : 0), "duplicate Remove result");
                if (has) {
                    expectFreed++;
                    Check(g_freed.size() == expectFreed && g_freed.back() == range.first->second.id, "removed entry not freed");
                    dm.erase(range.first);
                }
                auto it = um.find(key);
                Check(uni.Remove(qxString(key.c_str())) == (it != um.end() ? 1 : 0), "unique Remove result");
                if (it != um.end()) {
                    expectFreed++;
                    Check(g_freed.size() == expectFreed && g_freed.back() == it->second.id, "removed entry not freed");
                    um.erase(it);
                }
                break;
            }
            case 5:
            case 6: {  // find with an ordinal
                // No entry has ordinal -1, so the duplicate dictionary must find nothing for it.
                int ordinal = in.ConsumeIntegralInRange<int>(-1, 5);
                int expect = 0;
                auto range = dm.equal_range(key);
                for (auto it = range.first; it != range.second; ++it)
                    if (it->second.ordinal == ordinal) expect = it->second.id;
                void* got = dup.Find(key.c_str(), ordinal);
                Check(expect ? got && *static_cast<int*>(got) == expect : !got, "duplicate Find");
                auto u = um.find(key);
                got = uni.Get(qxString(key.c_str()), ordinal);
                // The unique dictionary must return its value whatever ordinal is asked for, so
                // the ordinal plays no part in the expectation.
                Check(u != um.end() ? got && *static_cast<int*>(got) == u->second.id : !got, "unique Find");
                break;
            }
            case 7: {  // count
                Check(dup.CountKey(key.c_str()) == ModelCountKey(dm, key), "duplicate CountKey");
                Check(uni.CountKey(qxString(key.c_str())) == static_cast<int>(um.count(key)), "unique CountKey");
                break;
            }
            case 8: {  // walk and check
                CheckSame(dup, dm);
                CheckSame(uni, um);
                break;
            }
            case 9: {  // clear one of them, now and then
                // Seven of the eight values skip the clear, giving the dictionaries time to grow.
                if (in.ConsumeIntegralInRange<int>(0, 7) != 0) break;
                // Key lengths 1 and 3 clear the duplicate dictionary, 0 and 2 the unique one.
                if (key.size() % 2) {
                    expectFreed += dm.size();
                    dup.Clear();
                    dm.clear();
                } else {
                    expectFreed += um.size();
                    uni.Clear();
                    um.clear();
                }
                Check(g_freed.size() == expectFreed, "Clear did not free every entry");
                break;
            }
            }
            // Runs after each step, so a find, a count or a failed remove that frees something is
            // caught at once.
            Check(g_freed.size() == expectFreed, "an entry was freed unexpectedly");
            // A full walk costs time in proportion to the entries, so it is done every 64th step
            // besides the walks the input asks for.
            if (++steps % 64 == 0) {
                CheckSame(dup, dm);
                CheckSame(uni, um);
            }
        }
        CheckSame(dup, dm);
        CheckSame(uni, um);
        // Whatever the models still hold must be freed when the block ends, exactly once each.
        expectFreed += dm.size() + um.size();
    }
    Check(g_freed.size() == expectFreed, "destruction did not free every entry");
    return 0;
}
