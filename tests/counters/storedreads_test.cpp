// Which script texts the notifier may keep the results of: CounterMgr::NamesOnlyStoredReads over
// a table of texts (names of time, chance, code made at run time and enumeration found outside
// string literals and comments; with others, what other counters left).
#include <cstring>

#include <gtest/gtest.h>

#include "counters/countermgr.h"

namespace {

TEST(StoredReads, NamesOutsideLiteralsAndCommentsDecide) {
    const struct {
        const char* text;
        int which;
        int expected;
    } cases[] = {
        {"QvValue(function () { return Qorval.MySQL.GlobalStatus.Uptime; })", 1, 1},
        {"new Date().getTime()", 1, 0},
        {"Math.random() > 0.5 ? 1 : 0", 1, 0},
        {"eval('1')", 1, 0},
        {"(function () { return Function; })()", 1, 0},
        {"''.constructor.constructor('return 1')()", 1, 0},
        {"Object.keys(Qorval.MySQL.GlobalStatus).length", 1, 0},
        {"JSON.stringify(Qorval.MySQL)", 1, 0},
        {"'x' in Qorval.MySQL.GlobalStatus", 1, 0},
        {"(function () { var n = 0; for (var k in Qorval.MySQL.GlobalStatus) n++; return n; })()", 1, 0},
        {"(function () { return arguments.length; })()", 1, 0},
        {"(function () { return this['Da' + 'te']; })()", 1, 0},
        {"(function () { return this [x]; })()", 1, 0},
        {"(function () { return this.Value; })()", 1, 1},
        {"\"Date is in the text\"", 1, 1},
        {"'it\\'s Date' + \"a \\\" random\"", 1, 1},
        {"// Date\n1", 1, 1},
        {"/* random */ 1", 1, 1},
        {"Updated + DateX + myrandom + index", 1, 1},
        {"_ALL_COUNTERS.length", 3, 0},
        {"_ALL_COUNTERS.length", 1, 1},
        {"_ALL_COUNTERS.length", 2, 0},
        {"new Date()", 2, 1},
        {"obj.Value", 2, 0},
        {"SortCounters()", 3, 0},
        {"_REALTIME_COUNTERS[0]", 2, 0},
        {"'unterminated", 1, 0},
        {"/* unterminated", 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, CounterMgr::NamesOnlyStoredReads(c.text, strlen(c.text), c.which))
            << c.text << " (which " << c.which << ")";
}

}  // namespace
