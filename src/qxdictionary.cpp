// qxDictionary: ordered map over the threaded AVL tree.
#include "src/qxdictionary.h"

#include <cstdlib>

#include "src/qxlogger.h"

namespace {

// The first argument of the error log calls here; it names where a message comes from.
const char kSource[] = "src\\qxdictionary";

// Byte values with A-Z mapped to a-z: the key order is the same in every locale.
struct FoldTable {
    unsigned char map[256];
    constexpr FoldTable() : map() {
        for (int i = 0; i < 256; i++) map[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
    }
};
constexpr FoldTable kFold;

// Compares byte by byte and stops at the first pair that still differs after folding. Equal raw
// bytes skip the table lookup. Only the zero byte folds to 0, so a text that ends first sorts
// first: "ab" comes before "abc". For "Ab" and "aC" the first pair folds to 97 on both sides and
// the second gives 98 - 99 = -1.
inline int CompareFolded(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;; x++, y++) {
        if (*x == *y) {
            if (*x == 0) return 0;
            continue;
        }
        int cx = kFold.map[*x];
        int cy = kFold.map[*y];
        if (cx != cy) return cx - cy;
    }
}

inline const char* KeyText(const qxDictionaryEntry* e) { return e->key ? e->key->GetText() : ""; }

// What the searches look for: a key text and an ordinal. The ordinal may be 65536, which sorts
// after every entry of the key.
struct Lookup {
    const char* text;
    unsigned ordinal;
};
// One more than a uint16_t ordinal can hold, so a search with it never equals an entry and lands
// behind the last one of its key.
const unsigned kAfterAllOrdinals = 0x10000;

// Must order entries just as CompareEntries does, or searches would take wrong turns in the tree
// that CompareEntries built. In a unique dictionary the ordinal is ignored and the key text alone
// decides.
int CompareLookup(const void* a, const void* b, void* param) {
    const Lookup* l = static_cast<const Lookup*>(a);
    const qxDictionaryEntry* e = static_cast<const qxDictionaryEntry*>(b);
    int c = CompareFolded(l->text, KeyText(e));
    if (c != 0 || !static_cast<const qxDictionary*>(param)->AllowsDuplicates()) return c;
    return l->ordinal < e->ordinal ? -1 : l->ordinal > e->ordinal ? 1 : 0;
}

// Does not return, so the callers may go on as if the tree exists.
[[noreturn]] void OutOfMemory(int line, const char* what) {
    qxLogError(kSource, line, -2, nullptr, "%s: Unable to allocate dictionary; out of memory", what);
    abort();
}

}  // namespace

// The tree gets this as its comparison parameter; CompareEntries reads m_allowDuplicates through
// it, which is set before any entry is inserted.
qxDictionary::qxDictionary(int allowDuplicates, qxDictionaryFreeFunc* freeFunc)
    : m_tree(qxtavl_create(&qxDictionary::CompareEntries, this, nullptr)),
      m_allowDuplicates(allowDuplicates),
      m_free(freeFunc ? freeFunc : &qxDictionary::FreeEntry) {
    if (!m_tree) OutOfMemory(__LINE__, "qxDictionary");
}

qxDictionary::~qxDictionary() { qxtavl_destroy(m_tree, m_free); }

// The value is recorded without a type, so with DeleteEntry as the free function it would be
// logged and not freed; FreeEntry releases it with free().
void* qxDictionary::Insert(const char* key, void* value) {
    return InsertEntry(new qxString(key ? key : ""), value, nullptr);
}

void* qxDictionary::InsertEntry(qxString* key, void* value, void (*deleteValue)(void*)) {
    qxDictionaryEntry* entry = new qxDictionaryEntry{key, 0, value, deleteValue};
    if (!m_allowDuplicates) {
        // The tree hands back the entry that the new one displaced, which is freed here with its
        // key and value.
        void* old = qxtavl_replace(m_tree, entry);
        if (old) m_free(old, nullptr);
        return nullptr;
    }

    // Ordinals of one key are always 0..n-1, or 1..n-1 after Remove took ordinal 0 away; the
    // last entry of the key tells both the count and the next ordinal.
    const char* text = KeyText(entry);
    Lookup first = {text, 0};
    Lookup after = {text, kAfterAllOrdinals};
    qxtavl_traverser trav;
    // Tells whether ordinal 0 is taken. If it is free, the new entry fills that gap instead of
    // going to the end.
    const bool hasFirst = qxtavl_find_key(m_tree, &first, &CompareLookup) != nullptr;
    const qxDictionaryEntry* last =
        static_cast<const qxDictionaryEntry*>(qxtavl_t_find_floor(&trav, m_tree, &after, &CompareLookup));
    int stored = 0;
    // The floor search may land on an entry of a smaller key, hence the second comparison. With
    // ordinals 0, 1, 2 stored is 3 and the new entry gets 3. After Remove only 1 and 2 are left:
    // stored is 2, their count, and the new entry gets 0.
    if (last && CompareFolded(text, KeyText(last)) == 0) stored = hasFirst ? last->ordinal + 1 : last->ordinal;
    // Keeps the highest ordinal at 65534, which fits uint16_t. The refused entry was never in the
    // tree, so it is freed directly.
    if (stored >= kMaxEqualKeys) {
        m_free(entry, nullptr);
        return nullptr;
    }
    entry->ordinal = static_cast<uint16_t>(hasFirst ? stored : 0);
    if (qxtavl_insert(m_tree, entry)) m_free(entry, nullptr);  // cannot happen: the ordinal is new
    return nullptr;
}

void* qxDictionary::Find(const char* key, int ordinal) const {
    if (!key) key = "";
    // Rejects a negative ordinal before the cast to unsigned would turn it into a huge one. A
    // unique dictionary ignores the ordinal.
    if (m_allowDuplicates && (ordinal < 0 || ordinal >= kMaxEqualKeys)) return nullptr;
    Lookup l = {key, m_allowDuplicates ? static_cast<unsigned>(ordinal) : 0u};
    const qxDictionaryEntry* e = static_cast<const qxDictionaryEntry*>(qxtavl_find_key(m_tree, &l, &CompareLookup));
    return e ? e->value : nullptr;
}

int qxDictionary::CountKey(const char* key) const {
    if (!key) key = "";
    Lookup first = {key, 0};
    if (!qxtavl_find_key(m_tree, &first, &CompareLookup)) return 0;
    if (!m_allowDuplicates) return 1;
    Lookup after = {key, kAfterAllOrdinals};
    qxtavl_traverser trav;
    const qxDictionaryEntry* last =
        static_cast<const qxDictionaryEntry*>(qxtavl_t_find_floor(&trav, m_tree, &after, &CompareLookup));
    // Ordinal 0 was found above, so the floor search ends on an entry of this key and last cannot
    // be null. Ordinals then run without a gap, and the last one plus 1 is the count.
    return last->ordinal + 1;
}

// Other entries of the key keep their ordinals. Until a new insertion fills ordinal 0 again,
// CountKey gives 0 and Find with the default ordinal gives null for that key.
int qxDictionary::Remove(const char* key) {
    if (!key) key = "";
    Lookup first = {key, 0};
    void* entry = qxtavl_find_key(m_tree, &first, &CompareLookup);
    if (!entry) return 0;
    // The entry leaves the tree before it is freed, because finding its place compares its key.
    qxtavl_delete(m_tree, entry);
    m_free(entry, nullptr);
    return 1;
}

void qxDictionary::Clear() {
    // The table itself is replaced, so an iterator made before Clear must not be used after it.
    qxtavl_destroy(m_tree, m_free);
    m_tree = qxtavl_create(&qxDictionary::CompareEntries, this, nullptr);
    if (!m_tree) OutOfMemory(__LINE__, "Clear");
}

// For values that came from malloc, or null; values made with new need DeleteEntry.
void qxDictionary::FreeEntry(void* entry, void* param) {
    qxDictionaryEntry* e = static_cast<qxDictionaryEntry*>(entry);
    delete e->key;
    free(e->value);
    delete e;
}

void qxDictionary::DeleteEntry(void* entry, void* param) {
    qxDictionaryEntry* e = static_cast<qxDictionaryEntry*>(entry);
    if (e->deleteValue) {
        e->deleteValue(e->value);
    } else if (e->value) {
        // Inserted as void*: there is no type to delete it as, and guessing one would be worse
        // than the leak.
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteEntry: value of \"%s\" has no type; not freed",
                   KeyText(e));
    }
    delete e->key;
    delete e;
}

// The order the tree is built on. Without a param, or with a unique dictionary, equal texts
// compare as equal whatever their ordinals. The ordinals are widened to int, so their difference
// cannot wrap.
int qxDictionary::CompareEntries(const void* a, const void* b, void* param) {
    const qxDictionaryEntry* x = static_cast<const qxDictionaryEntry*>(a);
    const qxDictionaryEntry* y = static_cast<const qxDictionaryEntry*>(b);
    int c = CompareFolded(KeyText(x), KeyText(y));
    if (c != 0 || !param || !static_cast<const qxDictionary*>(param)->m_allowDuplicates) return c;
    return static_cast<int>(x->ordinal) - static_cast<int>(y->ordinal);
}

qxDictionaryIterator::qxDictionaryIterator(const qxDictionary& dict) {
    qxtavl_t_first(&m_trav, dict.m_tree);
}

// Starts over on the table the traverser remembers from construction.
qxDictionaryEntry* qxDictionaryIterator::First() {
    return static_cast<qxDictionaryEntry*>(qxtavl_t_first(&m_trav, m_trav.table));
}

qxDictionaryEntry* qxDictionaryIterator::Next() {
    // At the end the iterator stays there: a further Next does not start over.
    if (!m_trav.node) return nullptr;
    return static_cast<qxDictionaryEntry*>(qxtavl_t_next(&m_trav));
}

// Gives the entry's own key, not a copy, so the caller must not delete it; null at the end.
qxString* qxDictionaryIterator::GetKey() const {
    const qxDictionaryEntry* e = GetEntry();
    return e ? e->key : nullptr;
}

void* qxDictionaryIterator::GetValue() const {
    const qxDictionaryEntry* e = GetEntry();
    return e ? e->value : nullptr;
}

// Gives 0 at the end too, so only IsEnd tells that apart from a first entry.
int qxDictionaryIterator::GetOrdinal() const {
    const qxDictionaryEntry* e = GetEntry();
    return e ? e->ordinal : 0;
}
