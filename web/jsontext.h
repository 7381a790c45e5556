// Small helpers of the user and role replies: texts placed into JSON are always escaped.
#pragma once

#include <string>
#include <vector>

#include "src/qxstring.h"

// Appends text JSON-escaped (without quotes); null appends nothing.
inline void AddJsonEscaped(qxString& out, const char* text) {
    if (!text || !*text) return;
    qxString escaped;
    escaped.SetAs(text);
    escaped.EscapeJSON();
    out.Add(escaped);
}

inline void AddJsonEscaped(qxString& out, const qxString& text) { AddJsonEscaped(out, text.GetText()); }

// The dashboard names of a list in the names form ("a,,b,": names joined by ",", an empty
// place for a dashboard without a number): "," stripped from both ends, the first ",," made
// one ",", then split at every "," (empty pieces kept). An empty text gives no pieces.
inline std::vector<std::string> DashboardPieces(const char* list) {
    std::string text = list ? list : "";
    size_t begin = text.find_first_not_of(',');
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(',');
    text = text.substr(begin, end - begin + 1);
    size_t twice = text.find(",,");
    if (twice != std::string::npos) text.erase(twice, 1);
    std::vector<std::string> pieces;
    size_t from = 0;
    for (;;) {
        size_t comma = text.find(',', from);
        pieces.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return pieces;
}
