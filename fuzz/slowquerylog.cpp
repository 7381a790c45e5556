// Drives the slow query log reader over arbitrary text: entry splitting, header fields and
// statements. Input: one byte for the piece size, one of options (time zone, literals,
// grouping by user and host, time frame, user filter), then the log.
// Checks: the text fed in pieces folds exactly the rows the whole text folds; counts are
// positive, seen times lie in the frame, no more entries than lines; the head of a cloud
// portion ends at the start of a line that opens an entry, or at the text's end.
#include <cstdint>
#include <string>

#include "fuzz/logfold.h"
#include "querylog/slowquerylogfile.h"

namespace {

using logfold::Check;

class Reader : public SlowQueryLogFile {
public:
    using SlowQueryLogFile::LookBack;
    using SlowQueryLogFile::PortionHeadLength;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return logfold::Drive<Reader>(data, size, [](Reader& reader, const std::string& text, const logfold::Options& o) {
        const size_t head = reader.PortionHeadLength(text.data(), text.size());
        Check(head <= text.size());
        if (head < text.size()) {
            Check(head == 0 || text[head - 1] == '\n');
            Check(text[head] == '#');
        }
        // The walk back from the end to the last time line stays inside the text.
        reader.LookBack(text.data(), text.size(), o.utc);
    });
}
