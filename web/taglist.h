// TagList: the tag lists of users and roles and the servers a user selected on a page.
//
// Entries are kept in insertion order and may repeat. Each entry stands under the key "%d" of
// its insertion number (1, 2, ...), and lists are read back in the text order of those keys:
// after ten insertions the order is 1, 10, 2, 3, ... 9. Lists only grow, or are emptied whole.
// Not locked: the owner's lock guards it.
#pragma once

#include <string>
#include <vector>

#include "src/qxstring.h"

class TagList {
public:
    // Appends one entry (empty texts are kept; callers skip them).
    void Add(const char* text) { m_items.emplace_back(text ? text : ""); }
    // Appends every non-empty word of text, split at single blanks and trimmed (the whole text
    // is trimmed first, so runs of blanks give no entries).
    void AddWords(const char* text);
    void Clear() { m_items.clear(); }
    int Count() const { return static_cast<int>(m_items.size()); }
    bool Empty() const { return m_items.empty(); }
    // 1 when an entry equals text without regard to ASCII case.
    int ContainsNoCase(const char* text) const;
    // The entries in key order joined by single blanks, trimmed.
    void Join(qxString& out) const;
    // The entries in key order.
    std::vector<std::string> InKeyOrder() const;

private:
    std::vector<std::string> m_items;
};

// Splits text at single blanks into trimmed, non-empty words (in order).
std::vector<std::string> SplitWords(const char* text);
// Trims blanks, tabs and line ends at both ends.
std::string TrimText(const std::string& text);
