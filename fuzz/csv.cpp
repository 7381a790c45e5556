// Drives the CSV writer of the exports over arbitrary cells and reads every text back with a
// strict RFC 4180 reader of our own. Input: one byte choosing the separator, the terminator
// and how the cells are handed over, then the records (FuzzedDataProvider).
// Checks: the text reads back as exactly the records written, each cell as written with a
// leading "'" when the writer guards it; a cell that a spreadsheet would run as a formula is
// guarded (first "=", "@", tab or CR; first "+" or "-" followed by anything but digits and
// dots) and a cell starting otherwise is not; the writer's counts match.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/qxcsv.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

using Records = std::vector<std::vector<std::string>>;

// RFC 4180 with every field quoted: a field is '"', its text with '"' doubled, '"'; fields are
// parted by the separator and records ended by the terminator. Anything else fails the read.
bool ReadStrict(const std::string& text, const std::string& sep, const std::string& term, Records& out)
{
    size_t i = 0;
    std::vector<std::string> record;
    while (i < text.size()) {
        if (text[i] != '"')
            return false;
        ++i;
        std::string field;
        for (;;) {
            if (i >= text.size())
                return false;
            if (text[i] == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    i += 2;
                    continue;
                }
                ++i;
                break;
            }
            field += text[i++];
        }
        record.push_back(field);
        if (text.compare(i, sep.size(), sep) == 0) {
            i += sep.size();
            if (i >= text.size())
                return false;  // a separator must be followed by a field
        } else if (text.compare(i, term.size(), term) == 0) {
            i += term.size();
            out.push_back(record);
            record.clear();
        } else {
            return false;
        }
    }
    return record.empty();
}

bool OnlyDigitsAndDots(const std::string& s, size_t from)
{
    for (size_t i = from; i < s.size(); ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '.'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    static const char* const kSeparators[] = {",", ";", "\t", "|"};
    static const char* const kTerminators[] = {"\r\n", "\n"};
    const std::string sep = kSeparators[data[0] & 3];
    const std::string term = kTerminators[(data[0] >> 2) & 1];
    const bool zeroEnded = (data[0] >> 3) & 1;  // cells handed over as zero-terminated texts
    FuzzedDataProvider in(data + 1, size - 1);

    Records written;
    qxString text;
    qxCsvWriter writer(text, sep.c_str(), term.c_str());
    const size_t records = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t r = 0; r < records; ++r) {
        const size_t fields = in.ConsumeIntegralInRange<size_t>(1, 6);
        std::vector<std::string> record;
        for (size_t f = 0; f < fields; ++f) {
            std::string cell = in.ConsumeRandomLengthString(64);
            if (zeroEnded) {
                cell.resize(strlen(cell.c_str()));
                writer.Field(cell.c_str());
            } else {
                writer.Field(cell.data(), static_cast<int>(cell.size()));
            }
            Check(writer.FieldsInRecord() == static_cast<int>(f + 1));

            const int guard = CsvFieldNeedsGuard(cell.data(), cell.size());
            Check(guard == 0 || guard == 1);
            if (!cell.empty()) {
                const char c = cell[0];
                if (c == '=' || c == '@' || c == '\t' || c == '\r')
                    Check(guard == 1);
                else if (c == '+' || c == '-')
                    Check(guard == 1 || OnlyDigitsAndDots(cell, 1));
                else
                    Check(guard == 0);
            } else {
                Check(guard == 0);
            }
            record.push_back(guard ? "'" + cell : cell);
        }
        writer.EndRecord();
        Check(writer.HeaderFields() == static_cast<int>(written.empty() ? fields : written[0].size()));
        written.push_back(record);
    }
    Check(writer.Records() == static_cast<long>(records));

    Records read;
    Check(ReadStrict(std::string(text.GetText(), text.GetLength()), sep, term, read));
    Check(read == written);

    // One field alone, as the exports write single cells.
    const std::string rest = in.ConsumeRemainingBytesAsString();
    qxString one;
    AppendCsvField(one, rest.data(), static_cast<int>(rest.size()));
    Records single;
    Check(ReadStrict(std::string(one.GetText(), one.GetLength()) + term, sep, term, single));
    Check(single.size() == 1 && single[0].size() == 1);
    Check(single[0][0] == (CsvFieldNeedsGuard(rest.data(), rest.size()) ? "'" + rest : rest));
    return 0;
}
