// TagList: ordered tag and server lists of users and roles.
#include "web/taglist.h"

#include <strings.h>

#include <algorithm>
#include <string>

// Trims and splits text into words and keeps them in lists that answer caseless lookups and are
// read back in the text order of their insertion numbers. AddWords feeds SplitWords results into
// the list, and Join builds on InKeyOrder, so joined text follows that order too.
std::string TrimText(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::vector<std::string> SplitWords(const char* text) {
    std::vector<std::string> out;
    std::string all = TrimText(text ? text : "");
    size_t from = 0;
    while (from <= all.size()) {
        size_t blank = all.find(' ', from);
        std::string word = TrimText(all.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
        // Two blanks in a row give an empty piece, dropped here. A tab inside a word does not
        // split it.
        if (!word.empty()) out.push_back(word);
        if (blank == std::string::npos) break;
        from = blank + 1;
    }
    return out;
}

void TagList::AddWords(const char* text) {
    for (std::string& word : SplitWords(text)) m_items.push_back(std::move(word));
}

int TagList::ContainsNoCase(const char* text) const {
    if (!text) return 0;
    for (const std::string& item : m_items)
        if (strcasecmp(item.c_str(), text) == 0) return 1;
    return 0;
}

std::vector<std::string> TagList::InKeyOrder() const {
    std::vector<size_t> order(m_items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions, not entries, by their number as text: twelve entries come out as 1, 10, 11,
    // 12, 2, 3 and so on to 9.
    std::sort(order.begin(), order.end(),
              [](size_t a, size_t b) { return std::to_string(a + 1) < std::to_string(b + 1); });
    std::vector<std::string> out;
    out.reserve(order.size());
    for (size_t i : order) out.push_back(m_items[i]);
    return out;
}

void TagList::Join(qxString& out) const {
    std::string text;
    for (const std::string& item : InKeyOrder()) {
        if (!text.empty()) text += ' ';
        text += item;
    }
    // Entries from Add are not trimmed, so the joined text can still begin or end with blanks.
    text = TrimText(text);
    out.SetAs(text.c_str(), static_cast<int>(text.size()));
}
