// qxZoneRules: the rules of one named time zone ("Europe/Berlin"), read from the system's zone
// files, so that a time can be placed in a zone other than this process's without touching TZ
// (which every thread shares).
//
// The file is the compiled form (TZif, versions 1 to 4) under $TZDIR or /usr/share/zoneinfo: its
// transitions, and after the last of them the rule of its footer (a POSIX TZ text such as
// "CET-1CEST,M3.5.0,M10.5.0/3"; rules by month, week and weekday, the form every zone file of
// today's data uses). A footer in another form leaves the zone at its last transition's offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class qxZoneRules {
public:
    // A zone name as the browser gives it (Intl's resolvedOptions().timeZone): parts of letters,
    // digits, "_", "+" and "-", joined by "/", no part starting with "." or "-", at most 64
    // characters. Anything else (a path, "..") is no zone name.
    static bool IsValidName(const char* name);

    // Reads the named zone's file. false for an invalid name, a missing or malformed file.
    bool Load(const char* name);
    // Reads a zone file's bytes (the tests give their own). false when they are no zone file.
    bool Parse(const std::string& bytes);

    // The zone's offset from UTC at a moment, seconds east (New York in July: -14400).
    int64_t OffsetAt(int64_t utc) const;
    // The moment as the zone's wall clock read as if it were UTC (utc plus OffsetAt(utc)): the
    // value whose calendar fields (SQLite's 'unixepoch') are the zone's local date and time.
    int64_t LocalSeconds(int64_t utc) const { return utc + OffsetAt(utc); }

private:
    struct MonthRule {
        int month = 0, week = 0, weekday = 0;
        int64_t time = 7200;  // seconds after local midnight
    };
    bool ParseFooter(const std::string& text);
    int64_t FooterOffset(int64_t utc) const;
    static int64_t RuleDay(int64_t year, const MonthRule& rule);  // days since 1970-01-01

    std::vector<int64_t> m_times;      // transition moments, ascending
    std::vector<uint8_t> m_types;      // the type each transition starts
    std::vector<int64_t> m_offsets;    // per type
    int64_t m_initialOffset = 0;       // before the first transition
    bool m_hasFooter = false;
    bool m_footerDst = false;
    int64_t m_stdOffset = 0, m_dstOffset = 0;
    MonthRule m_start, m_end;
};
