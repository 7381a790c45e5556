// Values and thresholds in the messages a person reads give the text the alerts page gives for
// the same value, unit and name (ui/js/units.js: valueWithUnit, ruleText). The expected texts
// were read from the page's own functions for each input.
#include <string>

#include <gtest/gtest.h>

#include "alerts/valuetext.h"

namespace {

struct ValueCase {
    const char* value;
    const char* unit;
    const char* name;
    const char* shown;
};

TEST(ValueText, ValueWithUnitAsThePageShowsIt) {
    const ValueCase cases[] = {
        // The evaluation's digits are kept; short units follow the number, others after a blank.
        {"9.5", "%", "", "9.5%"},
        {" 12 ", "per minute", "", "12/min"},
        {"3.25", "per second", "", "3.25/s"},
        {"0.4", "per hour", "", "0.4/h"},
        {"17", "count", "", "17"},
        {"35", "ms", "", "35 ms"},
        {"9.5", "  %  ", "", "9.5%"},
        {"95", "", "", "95"},
        // One counted thing is singular; a unit that is no plural of letters stays as it is.
        {"1", "threads", "", "1 thread"},
        {"2", "threads", "", "2 threads"},
        {"1", "wait", "", "1 wait"},
        {"1", "Threads", "", "1 Threads"},
        {"1", "xs", "", "1 xs"},
        // Bytes in binary multiples: one digit below 100, a tie rounds away from zero.
        {"1", "bytes", "", "1 B"},
        {"1536", "bytes", "", "1.5 KiB"},
        {"1048576", "bytes", "", "1.0 MiB"},
        {"102400", "bytes", "", "100 KiB"},
        {"1280", "bytes", "", "1.3 KiB"},
        {"-1280", "bytes", "", "-1.3 KiB"},
        {"2.5", "bytes", "", "3 B"},
        {"-2.5", "bytes", "", "-3 B"},
        {"1.05", "bytes", "", "1 B"},
        {"-0", "bytes", "", "0 B"},
        {"-0.04", "bytes", "", "-0 B"},
        {"3435973836.8", "bytes", "", "3.2 GiB"},
        {"-2048", "bytes", "", "-2.0 KiB"},
        {"102348.8", "bytes", "", "100.0 KiB"},
        // Number forms the page's scripts read as numbers, and texts they do not.
        {"1e3", "%", "", "1e3%"},
        {".5", "%", "", ".5%"},
        {"5.", "%", "", "5.%"},
        {"+3", "%", "", "+3%"},
        {"0x10", "%", "", "0x10%"},
        {"0b11", "bytes", "", "3 B"},
        {"0o17", "bytes", "", "15 B"},
        {"0X1f", "bytes", "", "31 B"},
        {"1E-2", "bytes", "", "0 B"},
        {"-0x10", "%", "", "-0x10"},
        {"1e400", "%", "", "1e400"},
        {"Infinity", "%", "", "Infinity"},
        {"12abc", "%", "", "12abc"},
        {"1_000", "%", "", "1_000"},
        {"Yes", "%", "", "Yes"},
        {"(n/a)", "%", "", "(n/a)"},
        {"(N/A)", "%", "", "(N/A)"},
        {"", "%", "", ""},
        {"\t", "%", "", ""},
        {"  9.5\n", "bytes", "", "10 B"},
        // NULL: "(n/a)", and why for a replication lag.
        {"NULL", "s", "Replication - Replication lag", "(n/a) \xE2\x80\x94 replication stopped"},
        {"null", "s", "Seconds behind master", "(n/a) \xE2\x80\x94 replication stopped"},
        {"NULL", "%", "Connections - Connection usage", "(n/a)"},
    };
    for (const ValueCase& c : cases)
        EXPECT_EQ(c.shown, valuetext::ValueWithUnit(c.value, c.unit, c.name))
            << "value \"" << c.value << "\" unit \"" << c.unit << "\"";
}

TEST(ValueText, RuleTextAsThePageShowsIt) {
    const ValueCase cases[] = {
        {"\"5\"", "%", "", "5%"},
        {"5", "%", "", "5%"},
        {"\"75\"", "per minute", "", "75/min"},
        {"\"1024\"", "bytes", "", "1.0 KiB"},
        {"\"Yes\"", "", "", "Yes"},
        {"\"No\"", "%", "", "No"},
        {"\"\"", "%", "", ""},
        {"\"NULL\"", "%", "", "(n/a)"},
        {"> 5", "%", "", "> 5"},
        // Not one quoted figure: as it stands.
        {"\"a\\\"b\"", "%", "", "\"a\\\"b\""},
        // A list-valued check's "None": the thing listed, from the counter's first plural word.
        {"\"None\"", "", "Accounts without password", "any account listed"},
        {"None", "", "Broad host accounts", "any account listed"},
        {"\"None\"", "", "Error log lines", "any line listed"},
        {"\"None\"", "", "Queries per class", "any query listed"},
        {"\"None\"", "", "Tables with Policies", "any table listed"},
        {"\"None\"", "", "Slave-threads running", "any slave-thread listed"},
        {"\"None\"", "", "Replication status", "any statu listed"},
        {"\"None\"", "", "TLS available", "anything but \"None\""},
    };
    for (const ValueCase& c : cases)
        EXPECT_EQ(c.shown, valuetext::RuleText(c.value, c.unit, c.name))
            << "rule \"" << c.value << "\" unit \"" << c.unit << "\" counter \"" << c.name << "\"";
}

TEST(ValueText, UnitOfAYAxisUnitText) {
    const struct {
        const char* yAxisUnit;
        const char* unit;
    } cases[] = {
        {"\"%\"", "%"},
        {" \"per minute\"\n", "per minute"},
        {"\" ms \"", "ms"},
        {"%", ""},
        {"QvUnit()", ""},
        {"\"a\" + \"b\"", ""},
        {"\"a\\\\b\"", ""},
        {"\"\"", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.unit, valuetext::UnitOf(c.yAxisUnit)) << c.yAxisUnit;
}

}  // namespace
