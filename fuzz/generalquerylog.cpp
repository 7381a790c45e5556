// Drives the general query log reader over arbitrary text: stamps, connection ids, command
// words and Connect users. Input: one byte for the piece size, one of options (time zone,
// literals, grouping by user and host, time frame, user filter), then the log.
// Checks: the text fed in pieces folds exactly the rows the whole text folds; counts are
// positive, seen times lie in the frame, no more entries than lines; the head of a cloud
// portion is its first line.
#include <cstdint>
#include <string>

#include "fuzz/logfold.h"
#include "querylog/generalquerylogfile.h"

namespace {

using logfold::Check;

class Reader : public GeneralQueryLogFile {
public:
    using GeneralQueryLogFile::LookBack;
    using GeneralQueryLogFile::PortionHeadLength;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return logfold::Drive<Reader>(data, size, [](Reader& reader, const std::string& text, const logfold::Options& o) {
        const size_t head = reader.PortionHeadLength(text.data(), text.size());
        const size_t nl = text.find('\n');
        Check(head == (nl == std::string::npos ? text.size() : nl + 1));
        reader.LookBack(text.data(), text.size(), o.utc);
        // What the look-back learnt goes into a following text.
        Check(reader.ProcessText(text.data(), text.size(), o.filter, o.utc));
        Check(reader.EndOfText(o.filter, o.utc));
    });
}
