// Values and thresholds with their units, written as the pages write them (ui/js/units.js).
#include "alerts/valuetext.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace valuetext {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

bool ContainsNoCase(const std::string& text, const char* word) {
    return Lower(text).find(word) != std::string::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal literal: [+-] then digits with an optional point and fraction, or a point and
// digits, then an optional exponent; or [+-]Infinity.
bool IsDecimalLiteral(const std::string& t) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (t.compare(i, std::string::npos, "Infinity") == 0) return true;
    size_t digits = 0;
    while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
    }
    if (!digits) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exponent = 0;
        while (i < t.size() && IsDigit(t[i])) ++i, ++exponent;
        if (!exponent) return false;
    }
    return i == t.size();
}

// 0x.., 0o.., 0b.. (no sign); false when t is none of them.
bool NonDecimalInteger(const std::string& t, double& out) {
    if (t.size() < 3 || t[0] != '0') return false;
    const char kind = static_cast<char>(tolower(static_cast<unsigned char>(t[1])));
    const int base = kind == 'x' ? 16 : kind == 'o' ? 8 : kind == 'b' ? 2 : 0;
    if (!base) return false;
    double value = 0;
    for (size_t i = 2; i < t.size(); ++i) {
        const char c = static_cast<char>(tolower(static_cast<unsigned char>(t[i])));
        const int digit = IsDigit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
        if (digit >= base) return false;
        value = value * base + digit;
    }
    out = value;
    return true;
}

// Units written right after the number; every other unit follows a blank. A count is a bare
// number.
const char* ShortSuffix(const std::string& unit) {
    static const struct {
        const char* unit;
        const char* suffix;
    } kShort[] = {{"%", "%"}, {"per second", "/s"}, {"per minute", "/min"}, {"per hour", "/h"}, {"count", ""}};
    for (const auto& s : kShort)
        if (unit == s.unit) return s.suffix;
    return nullptr;
}

// /^[a-z]{3,}s$/: a unit naming counted things ("threads"), singular for one.
bool IsCountedThings(const std::string& unit) {
    if (unit.size() < 4 || unit.back() != 's') return false;
    for (size_t i = 0; i + 1 < unit.size(); ++i)
        if (unit[i] < 'a' || unit[i] > 'z') return false;
    return true;
}

std::string WithUnit(const std::string& text, const std::string& unitText) {
    const std::string unit = Trim(unitText);
    if (unit.empty()) return text;
    if (const char* suffix = ShortSuffix(unit)) return text + suffix;
    const bool one = Trim(text) == "1" && IsCountedThings(unit);
    return text + " " + (one ? unit.substr(0, unit.size() - 1) : unit);
}

// x rounded to digits (0 or 1) places as the pages' toFixed does: the nearest, a tie away from
// zero.
std::string Fixed(double x, int digits) {
    if (x == 0) x = 0;  // no "-0"
    const double magnitude = std::fabs(x);
    // A tie is exactly representable: x.5 for no digits, an odd number of quarters for one.
    const double scaled = magnitude * (digits ? 4 : 2);
    const bool tie = scaled == std::floor(scaled) && std::fmod(scaled, 2) == 1 &&
                     (digits == 0 || std::fmod(magnitude * 2, 1) != 0);
    char text[64];
    if (tie) {
        const double up = digits ? (std::floor(magnitude * 10) + 1) / 10 : std::floor(magnitude) + 1;
        snprintf(text, sizeof text, "%s%.*f", x < 0 ? "-" : "", digits, up);
    } else {
        snprintf(text, sizeof text, "%.*f", digits, x);
    }
    return text;
}

// The thing a list-valued check lists, from its counter's name: its first plural word in the
// singular ("Accounts without password" -> "any account listed").
std::string ListedWords(const std::string& counterName) {
    const std::string lower = Lower(counterName);
    size_t i = 0;
    while (i < lower.size()) {
        while (i < lower.size() && IsBlank(lower[i])) ++i;
        size_t end = i;
        while (end < lower.size() && !IsBlank(lower[end])) ++end;
        const std::string w = lower.substr(i, end - i);
        i = end;
        // /^[a-z][a-z-]{2,}s$/, not ending in "ss".
        bool plural = w.size() >= 4 && w[0] >= 'a' && w[0] <= 'z' && w.back() == 's' && w[w.size() - 2] != 's';
        for (size_t k = 1; plural && k + 1 < w.size(); ++k)
            if (!((w[k] >= 'a' && w[k] <= 'z') || w[k] == '-')) plural = false;
        if (!plural) continue;
        const bool ies = w.size() >= 3 && w.compare(w.size() - 3, 3, "ies") == 0;
        return "any " + (ies ? w.substr(0, w.size() - 3) + "y" : w.substr(0, w.size() - 1)) + " listed";
    }
    return "anything but \"None\"";
}

}  // namespace

std::string UnitOf(const std::string& yAxisUnit) {
    const std::string text = Trim(yAxisUnit);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
        text.find_first_of("\"\\", 1) == text.size() - 1)
        return Trim(text.substr(1, text.size() - 2));
    return std::string();
}

bool ToNumber(const std::string& value, double& out) {
    const std::string text = Trim(value);
    if (text.empty() || text == "(n/a)") return false;
    double n = 0;
    if (NonDecimalInteger(text, n)) {
        // read above
    } else if (IsDecimalLiteral(text)) {
        if (text.find("Infinity") != std::string::npos) return false;
        n = strtod(text.c_str(), nullptr);
    } else {
        return false;
    }
    if (!std::isfinite(n)) return false;
    out = n;
    return true;
}

std::string BytesText(double n) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    const int last = sizeof kUnits / sizeof kUnits[0] - 1;
    double value = n;
    int i = 0;
    while (std::fabs(value) >= 1024 && i < last) {
        value /= 1024;
        ++i;
    }
    const int digits = i == 0 || std::fabs(value) >= 100 ? 0 : 1;
    return Fixed(value, digits) + " " + kUnits[i];
}

std::string ValueWithUnit(const std::string& value, const std::string& unit, const std::string& name) {
    const std::string text = Trim(value);
    if (strcasecmp(text.c_str(), "NULL") == 0)
        return ContainsNoCase(name, "lag") || ContainsNoCase(name, "behind") ? "(n/a) \xE2\x80\x94 replication stopped"
                                                                            : "(n/a)";
    double n = 0;
    if (!ToNumber(text, n)) return text;
    return Trim(unit) == "bytes" ? BytesText(n) : WithUnit(text, unit);
}

std::string RuleText(const std::string& rule, const std::string& unit, const std::string& counterName) {
    const std::string text = Trim(rule);
    std::string figure = text;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
        text.find_first_of("\"\\", 1) == text.size() - 1)
        figure = text.substr(1, text.size() - 2);
    if (figure == "None") return ListedWords(counterName);
    return ValueWithUnit(figure, unit);
}

}  // namespace valuetext
