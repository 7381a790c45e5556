// PeriodValues: a group function over the per-collection values of a period.
#include "counters/periodvalues.h"

#include <strings.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Collects the value texts of one period and turns them into a single figure. Add takes one text
// per collection, reads a number from it if it can and keeps a running sum, minimum, maximum and
// count; Result then applies the function chosen at construction and writes it with FormatNumber.
// Clear must run between periods, since nothing else resets the running state. The static helpers
// touch none of that state.
PeriodValues::Function PeriodValues::FunctionOf(const char* name, int* known) {
    static const struct {
        const char* name;
        Function function;
    } kNames[] = {{"Sum", kSum}, {"Total", kSum}, {"Avg", kAvg}, {"Min", kMin}, {"Max", kMax}, {"Count", kCount}};
    if (known) *known = 1;
    if (!name || !*name) return kSum;
    for (const auto& entry : kNames)
        if (strcasecmp(name, entry.name) == 0) return entry.function;
    if (known) *known = 0;
    return kSum;
}

std::string PeriodValues::PeriodOf(int64_t time, const char* format) {
    if (!format || !*format) return std::string();
    const time_t at = static_cast<time_t>(time);
    struct tm local;
    if (!localtime_r(&at, &local)) return std::string();
    char text[64];
    const size_t length = strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

bool PeriodValues::ReadNumber(const char* text, double& out) {
    if (!text) return false;
    const char* from = text;
    while (*from == ' ' || *from == '\t' || *from == '\r' || *from == '\n') ++from;
    const char* to = from + strlen(from);
    while (to > from && (to[-1] == ' ' || to[-1] == '\t' || to[-1] == '\r' || to[-1] == '\n')) --to;
    if (from == to) return false;
    int digits = 0;
    // Forms that strtod would accept, such as hex, inf and nan, are refused here. A bad order like
    // 1-2 passes this loop but fails below, where strtod stops at the minus.
    for (const char* p = from; p < to; ++p) {
        if (*p >= '0' && *p <= '9')
            ++digits;
        else if (!strchr("+-.eE", *p))
            return false;
    }
    if (!digits) return false;
    const std::string number(from, static_cast<size_t>(to - from));
    char* end = nullptr;
    const double value = strtod(number.c_str(), &end);
    // A text like 1e999 overflows to infinity and is refused; out keeps its earlier value whenever
    // false is returned.
    if (!end || *end || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// Ties go towards plus infinity: 0.125 gives floor(13.0) and so 0.13, while -0.125 gives
// floor(-12.0) and so -0.12.
std::string PeriodValues::FormatNumber(double value) {
    if (!std::isfinite(value)) return "(n/a)";
    // Half a hundredth rounds up, as the scripts' Math.round does.
    double rounded = std::floor(value * 100 + 0.5) / 100;
    if (rounded == 0) rounded = 0;  // no "-0"
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, rounded, std::chars_format::fixed);
    if (result.ec != std::errc()) return "(n/a)";
    return std::string(text, result.ptr);
}

void PeriodValues::Add(const char* value) {
    ++m_collections;
    m_last = value ? value : "";
    double number = 0;
    if (!ReadNumber(value, number)) return;
    // The first number sets both bounds whatever zeros Clear left, so 5 and 7 have the minimum 5,
    // not 0.
    if (!m_numbers || number < m_min) m_min = number;
    if (!m_numbers || number > m_max) m_max = number;
    m_sum += number;
    ++m_numbers;
}

void PeriodValues::Clear() {
    m_collections = m_numbers = 0;
    m_sum = m_min = m_max = 0;
    m_last.clear();
}

std::string PeriodValues::Result() const {
    // Count comes before the check for numbers, so a period of plain texts gives 0 rather than its
    // last text.
    if (m_function == kCount) return std::to_string(m_numbers);
    if (!m_numbers) return m_collections ? m_last : std::string("(n/a)");
    switch (m_function) {
        case kAvg: return FormatNumber(m_sum / static_cast<double>(m_numbers));
        case kMin: return FormatNumber(m_min);
        case kMax: return FormatNumber(m_max);
        default: return FormatNumber(m_sum);
    }
}
