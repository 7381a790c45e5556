/*
 * Exercises qxDictionary, a map from text keys, compared without regard to ASCII case, to untyped
 * values, kept in a balanced threaded tree ordered by folded key and then by ordinal. Table-driven
 * steps and iteration check what lookups see, while recording free functions check when and how
 * often entries are released. Further tests cover locale changes, values deleted by type, the
 * limit on equal keys and a tree of 200,000 entries. The last test works on the tree directly,
 * copying, replacing and deleting entries, and lets a copy fail half way.
 */
#include "src/qxdictionary.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/src/qxtavl_walker.h"

using qxtavl_test::CheckTree;

namespace {

// Key and value texts of the entries a free function was handed, in order.
std::vector<std::string> g_freed;

// The texts are copied out before FreeEntry, which leaves the entry unusable. The value has to be
// non-null C text, so this function suits only dictionaries filled with strings.
void RecordAndFree(void* entry, void* param) {
    qxDictionaryEntry* e = static_cast<qxDictionaryEntry*>(entry);
    g_freed.push_back(std::string(e->key->GetText()) + "=" + static_cast<const char*>(e->value));
    qxDictionary::FreeEntry(entry, param);
}

typedef std::tuple<std::string, int, std::string> Row;  // key, ordinal, value

std::vector<Row> Rows(const qxDictionary& d) {
    std::vector<Row> rows;
    qxDictionaryIterator it(d);
    while (!it.IsEnd()) {
        rows.emplace_back(it.GetKey()->GetText(), it.GetOrdinal(), static_cast<const char*>(it.GetValue()));
        it.Next();
    }
    return rows;
}

// One step of a case: insert key=value, remove key (expect: the result), CountKey of key
// (expect), Find of key with ordinal expect (value: the text expected, or null).
struct Step {
    char op;  // 'i', 'r', 'c', 'f'
    const char* key;
    const char* value;
    int expect;
};

struct Case {
    const char* name;
    // With 0 an equal key replaces the earlier entry, key text included; with 1 each equal key is
    // kept under an ordinal of its own.
    int duplicates;
    std::vector<Step> steps;
    std::vector<Row> rows;              // the entries in iteration order at the end
    std::vector<std::string> freedEarly;  // handed to the free function before destruction
};

TEST(QxDictionary, EdgeCases) {
    // In the removal case a=1, A=2, a=3 hold ordinals 0, 1, 2. Removing A drops a=1, as letter
    // case is ignored and ordinal 0 is the one taken; the others are not renumbered. CountKey then
    // gives 0 although two entries remain, until a=4 fills ordinal 0 and the count is 3 again,
    // which is also the ordinal a=5 gets. The sort cases show that letters fold to lower case: _
    // is 0x5F, below a at 0x61 but above Z at 0x5A.
    const Case cases[] = {
        {"unique: Port then PORT keeps the second key and value",
         0,
         {{'i', "Port", "5555", 0}, {'i', "PORT", "6000", 0}, {'f', "port", "6000", 0}, {'c', "pORt", nullptr, 1}},
         {Row("PORT", 0, "6000")},
         {"Port=5555"}},
        {"duplicates: a, A, a get ordinals 0, 1, 2 in arrival order",
         1,
         {{'i', "a", "1", 0},
          {'i', "A", "2", 0},
          {'i', "a", "3", 0},
          {'f', "a", "3", 2},
          {'f', "A", "2", 1},
          {'f', "a", nullptr, 3},
          {'c', "a", nullptr, 3},
          {'c', "A", nullptr, 3}},
         {Row("a", 0, "1"), Row("A", 1, "2"), Row("a", 2, "3")},
         {}},
        {"underscore sorts before letters",
         0,
         {{'i', "b", "1", 0}, {'i', "_x", "2", 0}, {'i', "A", "3", 0}},
         {Row("_x", 0, "2"), Row("A", 0, "3"), Row("b", 0, "1")},
         {}},
        {"remove takes ordinal 0 only; the next arrival is ordinal 0 and comes first",
         1,
         {{'i', "a", "1", 0},
          {'i', "A", "2", 0},
          {'i', "a", "3", 0},
          {'r', "A", nullptr, 1},
          {'c', "a", nullptr, 0},
          {'f', "a", nullptr, 0},
          {'f', "a", "2", 1},
          {'r', "a", nullptr, 0},  // no ordinal 0 left to remove
          {'i', "a", "4", 0},
          {'c', "a", nullptr, 3},
          {'i', "a", "5", 0},
          {'f', "a", "5", 3}},
         {Row("a", 0, "4"), Row("A", 1, "2"), Row("a", 2, "3"), Row("a", 3, "5")},
         {"a=1"}},
        {"other keys keep their own ordinals",
         1,
         {{'i', "b", "1", 0},
          {'i', "a", "2", 0},
          {'i', "c", "3", 0},
          {'i', "B", "4", 0},
          {'i', "ab", "5", 0},
          {'c', "b", nullptr, 2},
          {'c', "ab", nullptr, 1},
          {'c', "abc", nullptr, 0}},
         {Row("a", 0, "2"), Row("ab", 0, "5"), Row("b", 0, "1"), Row("B", 1, "4"), Row("c", 0, "3")},
         {}},
        {"unique remove and missing keys",
         0,
         {{'i', "x", "1", 0},
          {'i', "y", "2", 0},
          {'r', "X", nullptr, 1},
          {'r', "x", nullptr, 0},
          {'r', "z", nullptr, 0},
          {'f', "x", nullptr, 0},
          {'c', "x", nullptr, 0},
          {'f', "Y", "2", 7}},  // the ordinal does not matter without duplicates
         {Row("y", 0, "2")},
         {"x=1"}},
        {"the fold is ASCII only and compares unsigned bytes",
         0,
         {{'i', "Z", "1", 0},
          {'i', "[", "2", 0},
          {'i', "a", "3", 0},
          {'i', "_", "4", 0},
          {'i', "\xE9", "5", 0},
          {'i', "\xC9", "6", 0},
          {'i', "", "7", 0},
          {'f', "\xC9", "6", 0},
          {'f', "", "7", 0}},
         {Row("", 0, "7"), Row("[", 0, "2"), Row("_", 0, "4"), Row("a", 0, "3"), Row("Z", 0, "1"),
          Row("\xC9", 0, "6"), Row("\xE9", 0, "5")},
         {}},
        {"empty", 1, {{'r', "a", nullptr, 0}, {'c', "a", nullptr, 0}, {'f', "a", nullptr, 0}}, {}, {}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_freed.clear();
        {
            // The inner scope ends the dictionary's life before the last check, so that entries
            // released by the destructor are counted as well.
            qxDictionary d(c.duplicates, &RecordAndFree);
            for (const Step& s : c.steps) {
                switch (s.op) {
                case 'i':
                    d.Insert(s.key, strdup(s.value));
                    break;
                case 'r':
                    EXPECT_EQ(d.Remove(s.key), s.expect) << "Remove " << s.key;
                    break;
                case 'c':
                    EXPECT_EQ(d.CountKey(qxString(s.key)), s.expect) << "CountKey " << s.key;
                    break;
                case 'f': {
                    // A miss is written as a null value in the step: EXPECT_STREQ takes two null
                    // pointers as equal, and a null and a text as different.
                    const char* got = static_cast<const char*>(d.Find(s.key, s.expect));
                    EXPECT_STREQ(got, s.value) << "Find " << s.key << ", " << s.expect;
                    EXPECT_EQ(d.Get(qxString(s.key), s.expect), got);
                    break;
                }
                }
            }
            EXPECT_EQ(Rows(d), c.rows);
            EXPECT_EQ(d.Count(), static_cast<int>(c.rows.size()));
            EXPECT_EQ(g_freed, c.freedEarly);
            EXPECT_EQ(CheckTree(d.GetTreeForTest()), "");
        }
        // Each entry is released once: the early ones plus those still held at destruction.
        EXPECT_EQ(g_freed.size(), c.freedEarly.size() + c.rows.size());
    }
}

// A Latin-1 locale in which tolower() folds 0xC9 to 0xE9: an installed one, or one compiled
// into a temporary directory. Empty when neither is possible.
std::string SetLatin1Locale(std::string& madeDir) {
    if (setlocale(LC_ALL, "de_DE.ISO-8859-1")) return "de_DE.ISO-8859-1";
    char dir[] = "/tmp/qxdict_locale_XXXXXX";
    if (!mkdtemp(dir)) return "";
    // Handed to the caller before any later step can fail, so that the directory is removed in
    // each case.
    madeDir = dir;
    std::string cmd = "localedef -c -f ISO-8859-1 -i de_DE " + madeDir + "/de_DE.ISO-8859-1 >/dev/null 2>&1";
    // Only a child that could not be run is caught here; if localedef itself fails, setlocale
    // below finds no locale and returns null.
    if (system(cmd.c_str()) == -1) return "";
    setenv("LOCPATH", dir, 1);
    return setlocale(LC_ALL, "de_DE.ISO-8859-1") ? "de_DE.ISO-8859-1" : "";
}

// The order must not move with the locale.
TEST(QxDictionary, KeyOrderIgnoresTheLocale) {
    std::string madeDir;
    const std::string locale = SetLatin1Locale(madeDir);
    volatile int upper = 0xC9;  // not folded at compile time in the C locale's terms
    const bool folds = !locale.empty() && tolower(upper) == 0xE9;
    {
        qxDictionary d;
        d.Insert("\xC9", strdup("upper"));
        d.Insert("\xE9", strdup("lower"));
        d.Insert("I", strdup("i"));
        // With tolower() as the fold, 0xC9 and 0xE9 would be one key in a Latin-1 locale, the
        // second insert would replace the first, and the count would be 2.
        EXPECT_EQ(d.Count(), 3);
        EXPECT_STREQ(static_cast<const char*>(d.Find("\xE9")), "lower");
        EXPECT_STREQ(static_cast<const char*>(d.Find("\xC9")), "upper");
        EXPECT_STREQ(static_cast<const char*>(d.Find("i")), "i");
    }
    // The locale and the environment belong to the whole process; left in place they would reach
    // the tests that run later.
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    if (!madeDir.empty()) {
        EXPECT_EQ(system(("rm -rf '" + madeDir + "'").c_str()), 0);
    }
    if (!folds) GTEST_SKIP() << "no Latin-1 locale could be set; checked in the C locale only";
}

TEST(QxDictionary, IteratorAtTheEnd) {
    qxDictionary empty;
    qxDictionaryIterator e(empty);
    EXPECT_EQ(e.IsEnd(), 1);
    EXPECT_EQ(e.GetKey(), nullptr);
    EXPECT_EQ(e.GetValue(), nullptr);
    // At the end 0 is returned, which is also a valid ordinal; IsEnd tells the two apart.
    EXPECT_EQ(e.GetOrdinal(), 0);
    EXPECT_EQ(e.GetEntry(), nullptr);
    EXPECT_EQ(e.Next(), nullptr);
    EXPECT_EQ(e.First(), nullptr);
    EXPECT_EQ(empty.Count(), 0);

    qxDictionary d;
    d.Insert("b", strdup("2"));
    d.Insert("a", strdup("1"));
    qxDictionaryIterator it(&d);
    ASSERT_EQ(it.IsEnd(), 0);
    EXPECT_STREQ(it.GetKey()->GetText(), "a");
    EXPECT_EQ(it.GetEntry()->value, it.GetValue());
    qxDictionaryEntry* second = it.Next();
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->key->GetText(), "b");
    EXPECT_EQ(it.Next(), nullptr);
    EXPECT_EQ(it.IsEnd(), 1);
    EXPECT_EQ(it.Next(), nullptr);  // stays at the end, does not start over
    EXPECT_EQ(it.IsEnd(), 1);
    qxDictionaryEntry* first = it.First();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->key->GetText(), "a");
}

// Where the free function is handed each entry, and with what parameter.
TEST(QxDictionary, FreeFunctionGetsTheDictionaryOnlyWhenAllEntriesGo) {
    // Static, because a lambda that becomes a plain function pointer cannot capture; the clear
    // below drops what an earlier run left.
    static std::vector<std::pair<std::string, void*>> calls;
    auto record = [](void* entry, void* param) {
        calls.emplace_back(static_cast<qxDictionaryEntry*>(entry)->key->GetText(), param);
        qxDictionary::FreeEntry(entry, param);
    };
    calls.clear();
    auto* d = new qxDictionary(0, record);
    d->Insert("k1", strdup("a"));
    d->Insert("K1", strdup("b"));  // replaced
    d->Insert("k2", strdup("c"));
    d->Insert("k3", strdup("d"));
    d->Remove("k2");
    // Replacing and removing pass null as the parameter. The replaced entry still carries its old
    // key text, k1, not K1.
    std::vector<std::pair<std::string, void*>> expect = {{"k1", nullptr}, {"k2", nullptr}};
    EXPECT_EQ(calls, expect);
    d->Clear();
    // Clear passes the dictionary itself and goes through the entries in key order.
    expect.push_back({"K1", d});
    expect.push_back({"k3", d});
    EXPECT_EQ(calls, expect);
    EXPECT_EQ(d->Count(), 0);
    d->Insert("k4", strdup("e"));
    EXPECT_STREQ(static_cast<const char*>(d->Find("K4")), "e");
    delete d;
    expect.push_back({"k4", d});
    EXPECT_EQ(calls, expect);
}

// live counts the objects in existence. The virtual destructor makes a delete through Counted* run
// the Derived part too.
struct Counted {
    static int live;
    Counted() { live++; }
    virtual ~Counted() { live--; }
};
int Counted::live = 0;

struct Derived : Counted {
    std::string payload = std::string(100, 'x');  // leaks unless deleted as Derived
};

TEST(QxDictionary, DeleteEntryDeletesValuesAsTheirType) {
    Counted::live = 0;
    {
        qxDictionary d(1, &qxDictionary::DeleteEntry);
        d.Insert("derived", new Derived);
        d.Insert(new qxString("base"), static_cast<Counted*>(new Derived));
        d.Insert("text", new qxString("value"));
        d.Insert("derived", new Derived);
        // Three Derived are alive; the qxString value is not counted. Removing derived then takes
        // only the entry with ordinal 0 and leaves two.
        EXPECT_EQ(Counted::live, 3);
        EXPECT_EQ(d.Remove("derived"), 1);
        EXPECT_EQ(Counted::live, 2);
        EXPECT_STREQ(static_cast<qxString*>(d.Find("TEXT"))->GetText(), "value");
    }
    EXPECT_EQ(Counted::live, 0);

    qxDictionary u(0, &qxDictionary::DeleteEntry);
    u.Insert("k", new Derived);
    u.Insert("K", new Derived);  // the first is deleted
    EXPECT_EQ(Counted::live, 1);
    u.Clear();
    EXPECT_EQ(Counted::live, 0);

    // A value inserted without its type is left to its owner.
    char* raw = strdup("raw");
    u.Insert("raw", static_cast<void*>(raw));
    u.Clear();
    free(raw);
}

TEST(QxDictionary, KeysWithoutTextReadAsEmpty) {
    qxDictionary d;
    // A key object without text compares equal to "", so the next insert replaces this entry
    // instead of adding one.
    d.Insert(new qxString(), strdup("1"));
    d.Insert("", strdup("2"));  // replaces
    EXPECT_EQ(d.Count(), 1);
    EXPECT_STREQ(static_cast<const char*>(d.Find(qxString())), "2");
    EXPECT_EQ(d.CountKey(""), 1);
    EXPECT_EQ(d.Remove(qxString()), 1);
    EXPECT_EQ(d.Count(), 0);
}

// 100,000 insertions of one key: the first 65,535 go in with ordinals 0..65534, the rest are
// refused and freed at once.
TEST(QxDictionary, EqualKeysStopAtTheLimit) {
    static int freed;
    freed = 0;
    auto countFree = [](void* entry, void* param) {
        freed++;
        qxDictionary::FreeEntry(entry, param);
    };
    {
        qxDictionary d(1, countFree);
        for (int i = 0; i < 100000; i++) {
            int* v = static_cast<int*>(malloc(sizeof(int)));
            *v = i;
            // KEY and key fold together, and i runs in step with the ordinals, so an accepted
            // entry holds its own ordinal as its value.
            d.Insert(i % 2 ? "key" : "KEY", v);
        }
        EXPECT_EQ(d.Count(), qxDictionary::kMaxEqualKeys);
        EXPECT_EQ(d.CountKey("Key"), qxDictionary::kMaxEqualKeys);
        // 100000 - 65535 = 34465 entries are refused; each is released within its Insert, so the
        // caller must not touch the value afterwards.
        EXPECT_EQ(freed, 100000 - qxDictionary::kMaxEqualKeys);
        EXPECT_EQ(*static_cast<int*>(d.Find("key", 0)), 0);
        EXPECT_EQ(*static_cast<int*>(d.Find("key", 65534)), 65534);
        EXPECT_EQ(d.Find("key", 65535), nullptr);
        EXPECT_EQ(d.Find("key", -1), nullptr);

        // Other keys are not limited by this one.
        d.Insert("other", strdup("x"));
        EXPECT_EQ(d.CountKey("other"), 1);

        // With ordinal 0 gone there is room for exactly one more, which becomes ordinal 0.
        EXPECT_EQ(d.Remove("key"), 1);
        EXPECT_EQ(d.CountKey("key"), 0);
        // Taken after Remove, which has itself released one entry. The count reads 0 at this point
        // while 65,534 entries remain, with ordinals 1 to 65534.
        int before = freed;
        d.Insert("key", strdup("new"));
        EXPECT_EQ(freed, before);
        EXPECT_STREQ(static_cast<const char*>(d.Find("key", 0)), "new");
        d.Insert("key", strdup("refused"));
        EXPECT_EQ(freed, before + 1);
        EXPECT_EQ(d.CountKey("key"), qxDictionary::kMaxEqualKeys);
        EXPECT_EQ(CheckTree(d.GetTreeForTest()), "");
    }
}

// Two hundred thousand keys make a tree eighteen levels deep: every rotation case many times over.
TEST(QxDictionary, ManyAscendingKeysKeepTheTreeBalancedAndThreaded) {
    const int n = 200000;
    qxDictionary d;
    char key[16];
    for (int i = 0; i < n; i++) {
        // Zero padding makes text order the same as numeric order, which the walk below relies on.
        // The buffer is reused, so the dictionary has to keep its own copy of the key.
        snprintf(key, sizeof key, "K%07d", i);
        d.Insert(key, nullptr);
    }
    ASSERT_EQ(d.Count(), n);
    ASSERT_EQ(CheckTree(d.GetTreeForTest()), "");
    int i = 0;
    for (qxDictionaryIterator it(d); !it.IsEnd(); it.Next(), i++) {
        snprintf(key, sizeof key, "K%07d", i);
        ASSERT_STREQ(it.GetKey()->GetText(), key);
    }
    EXPECT_EQ(i, n);

    // Taking every other key out, from the top down, rebalances the other way.
    for (int j = n - 1; j >= 0; j -= 2) {
        // j starts at 199999 and steps by 2, so the odd numbers go and the 100,000 even ones stay.
        // The lower-case k finds keys stored with K.
        snprintf(key, sizeof key, "k%07d", j);
        ASSERT_EQ(d.Remove(key), 1);
    }
    EXPECT_EQ(d.Count(), n / 2);
    EXPECT_EQ(CheckTree(d.GetTreeForTest()), "");
    EXPECT_EQ(d.Find("k0000001"), nullptr);
    EXPECT_EQ(d.CountKey("k0199998"), 1);
}

// qxtavl operations on a dictionary's entries, released with each free function in turn.
struct EntryKind {
    const char* name;
    qxDictionaryFreeFunc* release;
    void (*insert)(qxDictionary& d, const char* key, const char* value);
    qxtavl_copy_func* copy;
    std::string (*valueText)(const void* value);
};

// Takes over value and clones the key, so both entries can be released on their own. The ordinal
// must match, being part of the sort order, and deleteValue goes along so that DeleteEntry
// disposes of the copy as it would of the original.
qxDictionaryEntry* NewEntry(const qxDictionaryEntry* from, void* value) {
    return new qxDictionaryEntry{from->key->Clone(), from->ordinal, value, from->deleteValue};
}

const EntryKind kEntryKinds[] = {
    {"FreeEntry", &qxDictionary::FreeEntry,
     [](qxDictionary& d, const char* key, const char* value) { d.Insert(key, strdup(value)); },
     [](void* item, void*) -> void* {
         const qxDictionaryEntry* e = static_cast<const qxDictionaryEntry*>(item);
         return NewEntry(e, strdup(static_cast<const char*>(e->value)));
     },
     [](const void* v) { return std::string(static_cast<const char*>(v)); }},
    {"DeleteEntry", &qxDictionary::DeleteEntry,
     [](qxDictionary& d, const char* key, const char* value) { d.Insert(key, new qxString(value)); },
     [](void* item, void*) -> void* {
         const qxDictionaryEntry* e = static_cast<const qxDictionaryEntry*>(item);
         return NewEntry(e, static_cast<const qxString*>(e->value)->Clone());
     },
     [](const void* v) { return std::string(static_cast<const qxString*>(v)->GetText()); }},
};

TEST(QxDictionary, TreeCopyReplaceDeleteAndDestroyWithEachFreeFunction) {
    for (const EntryKind& kind : kEntryKinds) {
        SCOPED_TRACE(kind.name);
        qxDictionary d(1, kind.release);
        for (int i = 0; i < 300; i++) {
            // 300 = 8 * 37 + 4, so key0 to key3 get nine entries each and the others eight.
            std::string key = "key" + std::to_string(i % 37);
            kind.insert(d, key.c_str(), std::to_string(i).c_str());
        }
        qxtavl_table* source = d.GetTreeForTest();

        // The copy owns entries of its own and is destroyed below, while source stays with d. The
        // null allocator selects the default one.
        qxtavl_table* copy = qxtavl_copy(source, kind.copy, kind.release, nullptr);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(CheckTree(copy), "");
        qxtavl_traverser a, b;
        qxtavl_t_init(&a, source);
        qxtavl_t_init(&b, copy);
        for (void* p = qxtavl_t_next(&a); p; p = qxtavl_t_next(&a)) {
            const qxDictionaryEntry* x = static_cast<const qxDictionaryEntry*>(p);
            const qxDictionaryEntry* y = static_cast<const qxDictionaryEntry*>(qxtavl_t_next(&b));
            ASSERT_NE(y, nullptr);
            EXPECT_STREQ(x->key->GetText(), y->key->GetText());
            EXPECT_EQ(x->ordinal, y->ordinal);
            EXPECT_EQ(kind.valueText(x->value), kind.valueText(y->value));
        }

        // Replace an entry of the copy with a fresh one and delete another.
        void* first = qxtavl_t_first(&b, copy);
        // The same key and ordinal make fresh compare equal to first, so qxtavl_replace swaps it
        // in and hands back the old entry, which the test must then release.
        void* fresh = kind.copy(first, nullptr);
        EXPECT_EQ(qxtavl_replace(copy, fresh), first);
        kind.release(first, nullptr);
        void* last = qxtavl_t_last(&b, copy);
        // qxtavl_delete unlinks the entry but does not release it. Replacing left the count alone,
        // so this one removal makes the difference of 1.
        EXPECT_EQ(qxtavl_delete(copy, last), last);
        kind.release(last, nullptr);
        EXPECT_EQ(copy->count, source->count - 1);
        EXPECT_EQ(CheckTree(copy), "");
        qxtavl_destroy(copy, kind.release);

        // A copy that runs out of memory half way releases the entries it had copied.
        struct Failing {
            // Must be the first member: the allocation function gets a pointer to base and casts
            // it back to Failing to reach left.
            qxtavl_allocator base;
            // Allocations still allowed; the 151st returns null, before the 300 nodes are there.
            int left;
        } failing = {{[](qxtavl_allocator* a, size_t size) -> void* {
                          return reinterpret_cast<Failing*>(a)->left-- > 0 ? malloc(size) : nullptr;
                      },
                      [](qxtavl_allocator*, void* block) { free(block); }},
                     150};
        // The entries themselves come from strdup and new, outside this allocator, so the failed
        // copy has to hand those it made to kind.release. d still owns the source.
        EXPECT_EQ(qxtavl_copy(source, kind.copy, kind.release, &failing.base), nullptr);
    }
}

}  // namespace
