// Drives the query normaliser over arbitrary bytes at the usual maximum (1024) and a small one
// (10). Checks: the fingerprint never grows past the input, a capped fingerprint is a prefix of
// the uncapped one, and the output string keeps its terminator.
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

void Normalize(const uint8_t* data, size_t size, int maxLength, qxString& out)
{
    Check(NormalizeQuery(reinterpret_cast<const char*>(data), size, out, maxLength) == 0);
    Check(out.GetLength() <= size);
    Check(out.GetText()[out.GetLength()] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxString full, large, small;
    Normalize(data, size, 1 << 30, full);
    Normalize(data, size, 1024, large);
    Normalize(data, size, 10, small);
    Check(memcmp(full.GetText(), large.GetText(), large.GetLength()) == 0);
    Check(memcmp(large.GetText(), small.GetText(), small.GetLength()) == 0);
    Check(small.GetLength() <= large.GetLength());
    if (size <= 1024)
        Check(large.GetLength() == full.GetLength());

    // The zero-terminated form stops at the first zero byte.
    qxString text;
    text.SetAs(reinterpret_cast<const char*>(data), static_cast<int>(size));
    qxString viaText;
    Check(NormalizeQuery(text.GetText(), viaText, 1024) == 0);
    size_t upToZero = strnlen(reinterpret_cast<const char*>(data), size);
    Check(viaText.GetLength() <= upToZero);
    return 0;
}
