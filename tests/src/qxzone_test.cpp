// qxZoneRules against the C library's own reading of the same zone files: every zone gives the
// offsets localtime_r gives under TZ=<zone>, around every transition of a century and beyond the
// files' last transition (the footer's rule), southern zones and odd offsets included.
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "src/qxzone.h"
#include "tests/common/scopedenv.h"

namespace {

TEST(QxZoneRules, NamesAreZoneNamesOnly) {
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"Europe/Berlin", true},       {"America/Argentina/Buenos_Aires", true},
        {"Etc/GMT+5", true},           {"UTC", true},
        {"", false},                   {"../etc/passwd", false},
        {"/etc/passwd", false},        {"Europe//Berlin", false},
        {"Europe/Berlin/", false},     {"Europe/.hidden", false},
        {"-x", false},                 {"Europe/Ber lin", false},
        {"Europe\\Berlin", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, qxZoneRules::IsValidName(c.name)) << c.name;
    EXPECT_FALSE(qxZoneRules::IsValidName(std::string(65, 'a').c_str()));
    qxZoneRules rules;
    EXPECT_FALSE(rules.Load("No/Such_Zone"));
    EXPECT_FALSE(rules.Load("../zoneinfo/UTC"));
    EXPECT_FALSE(rules.Parse("not a zone file"));
}

TEST(QxZoneRules, OffsetsAreTheCLibrarysOwn) {
    const char* const zones[] = {"America/New_York", "Europe/Berlin", "Australia/Sydney", "Asia/Kolkata",
                                 "America/Sao_Paulo", "Pacific/Chatham", "Europe/Dublin", "UTC"};
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        qxZoneRules rules;
        ASSERT_TRUE(rules.Load(zone));
        qvtest::ScopedEnv tz;
        tz.Set("TZ", zone);
        tzset();
        int checked = 0;
        // Every 6 hours from 1975 to 2060 (past the files' last transition in 2037), and every
        // minute of the days around each change seen.
        int64_t previous = -1;
        for (int64_t t = 157766400; t < 2840140800; t += 6 * 3600) {
            const time_t when = static_cast<time_t>(t);
            struct tm parts {};
            localtime_r(&when, &parts);
            if (previous != -1 && previous != parts.tm_gmtoff) {
                for (int64_t m = t - 6 * 3600; m <= t; m += 60) {
                    const time_t at = static_cast<time_t>(m);
                    struct tm p {};
                    localtime_r(&at, &p);
                    ASSERT_EQ(static_cast<int64_t>(p.tm_gmtoff), rules.OffsetAt(m)) << m;
                }
            }
            ASSERT_EQ(static_cast<int64_t>(parts.tm_gmtoff), rules.OffsetAt(t)) << t;
            EXPECT_EQ(t + parts.tm_gmtoff, rules.LocalSeconds(t));
            previous = parts.tm_gmtoff;
            ++checked;
        }
        tz.Restore();
        tzset();
        EXPECT_GT(checked, 100000);
    }
}

}  // namespace
