// Drives the scanner that decides what may be handed to a server for EXPLAIN over arbitrary
// statements. Input: one flag byte (bit 0 allows INSERT, UPDATE and DELETE), then the
// statement.
// Checks: the first statement is a prefix of the text that ends at a ";" or the text's end;
// a statement that may be explained is a part of the text, one statement as the scanner
// sees it, a SELECT (or allowed data change) by the classifier, and still may be when data
// changes are allowed; a refusal is one of the known texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sniff/queryexplain.h"
#include "src/qxnormalize.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

bool KnownRefusal(const char* text)
{
    static const char* const kTexts[] = {
        "",
        "Only one statement can be explained.",
        "Only SELECT, INSERT, UPDATE and DELETE statements can be explained.",
        "Only SELECT statements can be explained.",
    };
    for (const char* t : kTexts)
        if (strcmp(text, t) == 0)
            return true;
    return strcmp(text, kExplainSystemSchema) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    const int allow = data[0] & 1;
    const char* raw = reinterpret_cast<const char*>(data + 1);
    const std::string text(raw, strnlen(raw, size - 1));  // a zero byte ends the text

    qxString first;
    FirstStatement(text.c_str(), first);
    Check(first.GetLength() <= text.size() && text.compare(0, first.GetLength(), first.GetText()) == 0);
    Check(first.GetLength() == text.size() || text[first.GetLength()] == ';');

    qxString cleaned;
    const char* refusal = ExplainRefusal(text.c_str(), allow, cleaned);
    Check(refusal != nullptr && KnownRefusal(refusal));
    if (!*refusal) {
        // The statement without a leading comment: a part of the text.
        Check(text.find(std::string(cleaned.GetText(), cleaned.GetLength())) != std::string::npos);
        qxString again;
        FirstStatement(cleaned.GetText(), again);
        Check(again.GetLength() == cleaned.GetLength());
        qxString probe;
        probe.SetAs(cleaned);
        Check(IsSelectQuery(probe, allow, 1, static_cast<int>(probe.GetLength()) + 1) == 1);
        if (!allow) {
            qxString wider;
            Check(*ExplainRefusal(text.c_str(), 1, wider) == 0);
            Check(wider.Compare(cleaned.GetText()) == 0);
        }
    }
    return 0;
}
