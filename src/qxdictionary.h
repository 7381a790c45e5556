// qxDictionary: the ordered map of the system. Keys are qxString texts compared without
// regard to ASCII case; values are untyped pointers the dictionary owns and releases through
// the free function chosen at construction.
//
// A unique dictionary replaces (and frees) an entry when a key equal to its own is inserted.
// A duplicate dictionary keeps every entry and tells equal keys apart by an ordinal: the new
// entry gets the number that CountKey gives for its key (0 when no entry with ordinal 0 is
// left), and equal keys come in ordinal order.
#pragma once

#include <cstdint>

#include "src/qxstring.h"
#include "src/qxtavl.h"

// One entry, allocated with new by the dictionary. A free function of a caller's own deletes
// the key, releases the value as it must and deletes the entry.
struct qxDictionaryEntry {
    qxString* key;     // owned; null reads as the empty text
    uint16_t ordinal;  // 0 in a unique dictionary
    void* value;       // owned
    // How qxDictionary::DeleteEntry deletes value: recorded by the typed Insert from the
    // value's static type, null for a value inserted as void*.
    void (*deleteValue)(void* value);
};

// Releases one entry; param is the dictionary when the dictionary is destroyed or cleared and
// null when an entry is replaced or removed.
typedef void qxDictionaryFreeFunc(void* entry, void* param);

class qxDictionary {
public:
    // Most entries with one key in a duplicate dictionary; a further insertion of that key is
    // refused and its key and value are freed.
    static constexpr int kMaxEqualKeys = 65535;

    // allowDuplicates: 0 unique keys, non-zero duplicates kept. freeFunc null: FreeEntry.
    explicit qxDictionary(int allowDuplicates = 0, qxDictionaryFreeFunc* freeFunc = nullptr);
    virtual ~qxDictionary();
    qxDictionary(const qxDictionary&) = delete;
    qxDictionary& operator=(const qxDictionary&) = delete;

    // Takes ownership of key (from new) and value. Returns null.
    void* Insert(qxString* key, void* value) { return InsertEntry(key, value, nullptr); }
    // Copies key into a new qxString.
    void* Insert(const char* key, void* value);
    // Typed values: DeleteEntry deletes them as T (through T's virtual destructor when T is a base).
    template <class T>
    void* Insert(qxString* key, T* value) {
        return InsertEntry(key, const_cast<void*>(static_cast<const void*>(value)), &DeleteAs<T>);
    }
    template <class T>
    void* Insert(const char* key, T* value) {
        return InsertEntry(new qxString(key), const_cast<void*>(static_cast<const void*>(value)),
                           &DeleteAs<T>);
    }

    // The value of the entry with that key (and, with duplicates, that ordinal), or null.
    void* Find(const qxString& key, int ordinal = 0) const { return Find(key.GetText(), ordinal); }
    void* Find(const char* key, int ordinal = 0) const;
    void* Get(const qxString& key, int ordinal = 0) const { return Find(key.GetText(), ordinal); }
    void* Get(const char* key, int ordinal = 0) const { return Find(key, ordinal); }

    // Entries with that key: 0 when there is no entry with ordinal 0, else the number of
    // entries with the key. This is the ordinal the next entry with the key gets.
    int CountKey(const qxString& key) const { return CountKey(key.GetText()); }
    int CountKey(const char* key) const;
    int Count() const { return static_cast<int>(qxtavl_count(m_tree)); }
    int AllowsDuplicates() const { return m_allowDuplicates; }

    // Removes and frees the entry with that key and ordinal 0: 1 when there was one, else 0.
    int Remove(const qxString& key) { return Remove(key.GetText()); }
    int Remove(const char* key);
    // Frees every entry.
    void Clear();

    // Deletes the key, frees the value with free() and deletes the entry.
    static void FreeEntry(void* entry, void* param);
    // Deletes the key, deletes the value as the type it was inserted with, deletes the entry.
    static void DeleteEntry(void* entry, void* param);
    // Entry order: keys ascending without regard to ASCII case, then (duplicate dictionary
    // given as param) ordinals ascending.
    static int CompareEntries(const void* a, const void* b, void* param);

    // The tree itself, for tests that check its structure.
    qxtavl_table* GetTreeForTest() const { return m_tree; }

private:
    friend class qxDictionaryIterator;

    template <class T>
    static void DeleteAs(void* value) {
        static_assert(sizeof(T) > 0, "the value type must be complete");
        delete static_cast<T*>(value);
    }

    void* InsertEntry(qxString* key, void* value, void (*deleteValue)(void*));

    qxtavl_table* m_tree;
    int m_allowDuplicates;
    qxDictionaryFreeFunc* m_free;
};

// Walks a dictionary in entry order. It holds only its current entry, which must stay in the
// dictionary while the iterator is used.
class qxDictionaryIterator {
public:
    // Positioned on the first entry.
    explicit qxDictionaryIterator(const qxDictionary& dict);
    explicit qxDictionaryIterator(const qxDictionary* dict) : qxDictionaryIterator(*dict) {}

    qxDictionaryEntry* First();
    qxDictionaryEntry* Next();
    int IsEnd() const { return m_trav.node == nullptr; }
    qxString* GetKey() const;
    void* GetValue() const;
    int GetOrdinal() const;
    qxDictionaryEntry* GetEntry() const { return static_cast<qxDictionaryEntry*>(qxtavl_t_cur(&m_trav)); }

private:
    qxtavl_traverser m_trav;
};
