// qv_countersdef: builds the shipped counter definition file from its text sources.
//
//   qv_countersdef <source dir> <init script> <output>
//
// Exit status 0 when the file was written; 1 with one line per fault on standard error
// (naming the file, the line, the group and the counter), and no output, otherwise.
#include <cstdio>

#include "counters/counterdefbuilder.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <source dir> <init script> <output>\n", argv[0]);
        return 2;
    }
    CounterDefBuilder builder;
    if (builder.Build(argv[1], argv[2], argv[3])) return 0;
    for (const std::string& error : builder.GetErrors()) fprintf(stderr, "%s\n", error.c_str());
    return 1;
}
