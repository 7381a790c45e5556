// A counter's value and threshold as the pages write them (ui/js/units.js): a number with the
// unit its counter names ("9.5%", "12/min", "35 ms", "1.5 KiB"), its digits as the evaluation
// gave them; other texts ("Yes", "(n/a)") as they are. Messages a person reads (mail, Slack,
// the PagerDuty summary, subjects) show what the alerts page shows.
#pragma once

#include <string>

namespace valuetext {

// The unit of a YAxisUnit text: one quoted text without inner quotes or backslashes, without
// its quotes and blanks ("\"%\"" -> "%"); empty for anything else (a computed unit, none).
std::string UnitOf(const std::string& yAxisUnit);

// The number a value text reads as in the pages' scripts (JavaScript's Number() of the trimmed
// text: decimal with sign and exponent, 0x/0o/0b integers); false for "", "(n/a)", non-finite
// and anything else.
bool ToNumber(const std::string& text, double& out);

// A number of bytes in binary multiples ("512 B", "1.5 KiB", "3.2 GiB").
std::string BytesText(double n);

// A value text with its unit: "45.2" and "%" -> "45.2%", "3" and "threads" -> "3 threads",
// "1" and "threads" -> "1 thread", a byte count in binary multiples; a text that is no number
// as it stands (trimmed); "NULL" as "(n/a)", with why for a counter named as a replication lag
// (name is "<group> - <counter>" or the counter's name).
std::string ValueWithUnit(const std::string& value, const std::string& unit, const std::string& name = "");

// A threshold rule as the pages read it: one quoted figure ("\"75\"") as the figure with the
// unit ("75%"); "None" (the rule of a list-valued check) as words naming the listed thing from
// the counter's name ("any account listed"); any other rule as ValueWithUnit gives it.
std::string RuleText(const std::string& rule, const std::string& unit, const std::string& counterName = "");

}  // namespace valuetext
