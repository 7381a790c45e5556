// CounterDefBuilder: makes the shipped counter definition file from its text sources.
//
// A source directory holds "properties.txt" (the property catalogue, one "<id> <script|text>
// <name>" a line) and one "*.txt" file per counter group of "key: value" lines:
//
//   group: 2              starts the group (id 1..999)
//   type: 0               0 monitors, 1 dashboard MySQL charts, 2 dashboard system charts, 3 realtime
//   name: Connections
//   sequence: 2000        unique among the groups of one type
//   counter: 1            starts a counter of the group (id 1..999)
//   name: Connection usage
//   sequence: 1000        unique within the group
//   enabled: 1            optional, 1 when left out
//   Value: ...            any other key is a property of the catalogue, spelt exactly
//
// A line that starts with white space continues the value above it (joined with a line feed,
// the leading white space dropped); "#" starts a comment line. The file is made with the same
// table texts the user copy gets, each counter's md5 by the digest the conflict marking
// computes; every object statement and the script file must compile in the script engine.
#pragma once

#include <string>
#include <vector>

class CounterDefBuilder {
public:
    // Reads sourceDir, checks it, compiles the statements and initScript (a path; may be
    // null to skip it) and writes output (through "<output>.tmp", renamed at the end). 1, or 0
    // with the reasons in GetErrors() and no output written.
    int Build(const char* sourceDir, const char* initScript, const char* output);
    const std::vector<std::string>& GetErrors() const { return m_errors; }

private:
    std::vector<std::string> m_errors;
};
