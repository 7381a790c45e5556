// The program version: its four numbers and its text. "-v" prints the text, the version
// record reports it and the definition files record the numbers of the program that last
// opened them.
#pragma once

struct qxProgramVersion {
    static constexpr int kMajor = 8;
    static constexpr int kMinor = 9;
    static constexpr int kRevision = 7;
    static constexpr int kBuild = 0;
    // Major.minor.revision; the build number is not shown.
    static constexpr const char kText[] = "8.9.7";
};
