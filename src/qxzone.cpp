// qxZoneRules: a named zone's offsets from its compiled zone file.
#include "src/qxzone.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr size_t kMaxZoneFile = 1 << 20;

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           c == '-';
}

// The cast through int32_t keeps the sign: the bytes FF FF B9 B0 read as -18000.
int64_t Big32(const unsigned char* p) {
    return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                (static_cast<uint32_t>(p[2]) << 8) | p[3]);
}

int64_t Big64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, which puts the leap day last, so one formula covers the month
    // lengths. 1970-01-01 falls in year 1969 counted so: era 4, yoe 369, doy 306, doe 135080, and
    // 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, giving only the year. January and February (mp 10 and 11) belong
// to the year after the one counted from March, hence the 1 added at the end.
int64_t YearOfDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return yoe + era * 400 + (m <= 2);
}

// Rounds down where / rounds towards zero: one second before 1970 is day -1, not day 0. b must not
// be 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// "[+-]hh[:mm[:ss]]" at p; seconds in *out.
bool ParseClock(const char*& p, int64_t* out) {
    // The sign covers all parts: "-3:30" gives -12600. On success p stands after the last
    // character taken, which lets ParseFooter read on from there.
    int sign = 1;
    if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
    int64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9') return false;
        int64_t v = 0;
        for (int digits = 0; *p >= '0' && *p <= '9' && digits < 3; ++digits) v = v * 10 + (*p++ - '0');
        parts[i] = v;
        if (i == 2 || *p != ':') break;
        ++p;
    }
    *out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
}

// A zone abbreviation: letters, or anything between "<" and ">".
bool SkipAbbreviation(const char*& p) {
    if (*p == '<') {
        const char* end = strchr(p, '>');
        if (!end) return false;
        p = end + 1;
        return true;
    }
    const char* start = p;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) ++p;
    return p - start >= 3;
}

}  // namespace

// Load appends the name to a directory path, so its form is strict: no dot, hence no "..", and no
// slash at the start, at the end or twice in a row. A hyphen may not start a part, yet "Etc/GMT-5"
// passes.
bool qxZoneRules::IsValidName(const char* name) {
    if (!name || !*name) return false;
    const size_t length = strlen(name);
    if (length > 64) return false;
    bool partStart = true;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (c == '/') {
            if (partStart) return false;
            partStart = true;
            continue;
        }
        if (!IsNameChar(c) || (partStart && c == '-')) return false;
        partStart = false;
    }
    return !partStart;
}

// TZDIR, when set and not empty, replaces the usual directory. A refused name or a file that does
// not open leaves earlier rules as they were. Once Parse runs they are gone, and a failure there
// can leave tables partly filled, so ask for offsets only after true.
bool qxZoneRules::Load(const char* name) {
    if (!IsValidName(name)) return false;
    const char* dir = getenv("TZDIR");
    std::string path = dir && *dir ? dir : "/usr/share/zoneinfo";
    path += "/";
    path += name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string bytes;
    // A file failing this test leaves bytes empty, which Parse refuses at its first header.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<size_t>(st.st_size) <= kMaxZoneFile) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = read(fd, &bytes[done], bytes.size() - done);
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        bytes.resize(done);
    }
    close(fd);
    return Parse(bytes);
}

bool qxZoneRules::Parse(const std::string& bytes) {
    m_times.clear();
    m_types.clear();
    m_offsets.clear();
    m_hasFooter = false;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t size = bytes.size();
    auto header = [&](size_t at, int64_t counts[6]) {
        if (at + 44 > size || memcmp(data + at, "TZif", 4) != 0) return false;
        for (int i = 0; i < 6; ++i) {
            counts[i] = Big32(data + at + 20 + 4 * i);
            // The cap keeps the sums in blockSize far from overflow.
            if (counts[i] < 0 || counts[i] > 100000) return false;
        }
        return true;
    };
    // counts: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    int64_t c[6];
    if (!header(0, c)) return false;
    const char version = static_cast<char>(data[4]);
    size_t at = 44;
    int width = 4;
    auto blockSize = [&](int w) {
        return static_cast<size_t>(c[3] * w + c[3] + c[4] * 6 + c[5] + c[2] * (w + 4) + c[1] + c[0]);
    };
    if (version >= '2') {
        // From version 2 on, a second header and a block with 64-bit times follow the 32-bit
        // block. The step over that block must come before header runs again, because blockSize
        // works on the counts in c, which header overwrites.
        at += blockSize(4);
        if (!header(at, c)) return false;
        at += 44;
        width = 8;
    }
    if (at + blockSize(width) > size || c[4] < 1) return false;
    const unsigned char* times = data + at;
    const unsigned char* indexes = times + c[3] * width;
    const unsigned char* types = indexes + c[3];
    for (int64_t i = 0; i < c[3]; ++i) {
        m_times.push_back(width == 8 ? Big64(times + i * 8) : Big32(times + i * 4));
        // OffsetAt uses these numbers as indexes into m_offsets without a further check.
        if (indexes[i] >= c[4]) return false;
        m_types.push_back(indexes[i]);
        // The binary search in OffsetAt needs this order; equal times pass.
        if (i && m_times[i] < m_times[i - 1]) return false;
    }
    for (int64_t i = 0; i < c[4]; ++i) m_offsets.push_back(Big32(types + i * 6));
    // Before the first transition: the first standard-time type, else type 0.
    m_initialOffset = m_offsets[0];
    for (int64_t i = 0; i < c[4]; ++i)
        if (types[i * 6 + 4] == 0) {
            m_initialOffset = m_offsets[static_cast<size_t>(i)];
            break;
        }
    if (width == 8) {
        const size_t footer = at + blockSize(8);
        if (footer < size && data[footer] == '\n') {
            const size_t end = bytes.find('\n', footer + 1);
            // A footer that cannot be read does not fail the file: m_hasFooter stays false and
            // OffsetAt keeps to the tables.
            if (end != std::string::npos) ParseFooter(bytes.substr(footer + 1, end - footer - 1));
        }
    }
    return true;
}

// Reads "EST5EDT,M3.2.0,M11.1.0" as offsets -18000 and -14400, changing on the second Sunday of
// March and the first Sunday of November. m_hasFooter is set only at the two successful ends, so
// fields half filled by a failure are not used.
bool qxZoneRules::ParseFooter(const std::string& text) {
    const char* p = text.c_str();
    int64_t offset = 0;
    if (!SkipAbbreviation(p) || !ParseClock(p, &offset)) return false;
    m_stdOffset = -offset;  // POSIX counts west of UTC
    m_dstOffset = m_stdOffset;
    m_footerDst = false;
    if (!*p) return m_hasFooter = true;
    if (!SkipAbbreviation(p)) return false;
    m_dstOffset = m_stdOffset + 3600;
    if (*p && *p != ',') {
        if (!ParseClock(p, &offset)) return false;
        m_dstOffset = -offset;
    }
    MonthRule* rules[2] = {&m_start, &m_end};
    for (MonthRule* rule : rules) {
        if (*p++ != ',' || *p++ != 'M') return false;  // only the month-week-day form
        char* end = nullptr;
        rule->month = static_cast<int>(strtol(p, &end, 10));
        if (*end != '.') return false;
        rule->week = static_cast<int>(strtol(end + 1, &end, 10));
        if (*end != '.') return false;
        rule->weekday = static_cast<int>(strtol(end + 1, &end, 10));
        p = end;
        if (rule->month < 1 || rule->month > 12 || rule->week < 1 || rule->week > 5 || rule->weekday < 0 ||
            rule->weekday > 6)
            return false;
        rule->time = 7200;
        if (*p == '/') {
            ++p;
            if (!ParseClock(p, &rule->time)) return false;
        }
    }
    if (*p) return false;
    m_footerDst = true;
    return m_hasFooter = true;
}

int64_t qxZoneRules::RuleDay(int64_t year, const MonthRule& rule) {
    const int64_t first = DaysFromCivil(year, rule.month, 1);
    const int64_t firstWeekday = ((first % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    // For the second Sunday of March 2024, the 1st is a Friday (5): (0 - 5 + 7) % 7 = 2 days to
    // the first Sunday, plus 7, gives the 10th.
    int64_t day = first + (rule.weekday - firstWeekday + 7) % 7 + 7 * (rule.week - 1);
    const int64_t next = rule.month == 12 ? DaysFromCivil(year + 1, 1, 1) : DaysFromCivil(year, rule.month + 1, 1);
    while (day >= next) day -= 7;  // week 5: the last such weekday of the month
    return day;
}

int64_t qxZoneRules::FooterOffset(int64_t utc) const {
    if (!m_footerDst) return m_stdOffset;
    // The rules belong to local years, so the year is taken in standard time; near New Year it can
    // differ from the UTC year.
    const int64_t year = YearOfDays(FloorDiv(utc + m_stdOffset, 86400));
    // The start is given in standard time and the end in daylight time: with the New York rules,
    // 02:00 is 07:00 UTC in March but 06:00 UTC in November.
    const int64_t start = RuleDay(year, m_start) * 86400 + m_start.time - m_stdOffset;
    const int64_t end = RuleDay(year, m_end) * 86400 + m_end.time - m_dstOffset;
    // In southern zones start comes after end in the year, and daylight time runs across New Year.
    const bool dst = start < end ? (utc >= start && utc < end) : (utc >= start || utc < end);
    return dst ? m_dstOffset : m_stdOffset;
}

int64_t qxZoneRules::OffsetAt(int64_t utc) const {
    if (m_offsets.empty()) return 0;
    if (m_times.empty() || utc < m_times.front()) {
        if (m_times.empty() && m_hasFooter) return FooterOffset(utc);
        return m_initialOffset;
    }
    if (utc >= m_times.back() && m_hasFooter) return FooterOffset(utc);
    // The transition before the first one later than utc is in force. With times 100 and 200, 150
    // gives index 0, and 200 itself already has the new offset.
    const size_t i = static_cast<size_t>(std::upper_bound(m_times.begin(), m_times.end(), utc) - m_times.begin()) - 1;
    return m_offsets[m_types[i]];
}
