// qxNoCaseIndex: entries found by name with ASCII letter case folded, in one probe and one
// compare without allocation (open addressing over NoCaseHash, names compared with
// CompareTextNoCase: both fold the same letters).
//
// The index holds pointers to entries it does not own. An entry has `uint64_t hash` (its
// name's NoCaseHash) and `name` with `c_str()`; neither changes while it is indexed. Entries are
// only added, never removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/qxstring.h"

template <class Entry>
class qxNoCaseIndex {
public:
    // firstSlots: the slot count at the first addition, a power of two.
    explicit qxNoCaseIndex(size_t firstSlots) : m_firstSlots(firstSlots) {}

    Entry* Find(const char* name, uint64_t hash) const {
        if (m_slots.empty()) return nullptr;
        const size_t mask = m_slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Entry* e = m_slots[i];
            if (!e) return nullptr;
            if (e->hash == hash && CompareTextNoCase(e->name.c_str(), name) == 0) return e;
        }
    }

    // Adds an entry whose name is not indexed yet. The slots stay at most half full.
    void Add(Entry* entry) {
        if ((m_count + 1) * 2 > m_slots.size()) {
            std::vector<Entry*> slots(m_slots.empty() ? m_firstSlots : m_slots.size() * 2, nullptr);
            for (Entry* e : m_slots)
                if (e) Place(slots, e);
            m_slots.swap(slots);
        }
        Place(m_slots, entry);
        ++m_count;
    }

    size_t Count() const { return m_count; }

private:
    static void Place(std::vector<Entry*>& slots, Entry* entry) {
        const size_t mask = slots.size() - 1;
        size_t i = entry->hash & mask;
        while (slots[i]) i = (i + 1) & mask;
        slots[i] = entry;
    }

    size_t m_firstSlots;
    size_t m_count = 0;
    std::vector<Entry*> m_slots;  // power-of-two size, null for free
};
