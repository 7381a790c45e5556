// Drives the statement classifier with and without comment stripping over arbitrary bytes.
// Input: one flag byte (bit 0 allow DML, bit 1 strip, bit 2 a maximum of 0), then the statement.
// Checks: without stripping the query is never changed; with it the query becomes a suffix of
// the input that starts after a leading "/*", "--" or "#" comment; allowing DML never turns a
// SELECT into a non-SELECT.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/qxnormalize.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int allowDML = data[0] & 1;
    const int strip = (data[0] >> 1) & 1;
    const int maxLength = (data[0] & 4) ? 0 : 1024;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const unsigned length = static_cast<unsigned>(size - 1);

    qxString query;
    query.SetAs(text, static_cast<int>(length));
    int result = IsSelectQuery(query, allowDML, strip, maxLength);
    Check(result == 0 || result == 1);
    Check(query.GetLength() <= length);
    const unsigned cut = length - query.GetLength();
    Check(memcmp(query.GetText(), text + cut, query.GetLength()) == 0);
    if (cut) {
        Check(strip && maxLength > 0);
        Check((length >= 2 && (memcmp(text, "/*", 2) == 0 || memcmp(text, "--", 2) == 0)) || text[0] == '#');
    }

    // Same statement (as left by the strip), classified again without stripping.
    qxString again;
    again.SetAs(query);
    Check(IsSelectQuery(again, allowDML, 0, maxLength) == result);
    Check(again.GetLength() == query.GetLength());
    if (result && !allowDML) {
        qxString dml;
        dml.SetAs(query);
        Check(IsSelectQuery(dml, 1, 0, maxLength) == 1);
    }
    return 0;
}
