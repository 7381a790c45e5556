// Drives the scanner that decides what may be handed to a server for EXPLAIN over arbitrary
// statements. Input: one flag byte (bit 0 allows INSERT, UPDATE and DELETE), then the
// statement.
// Checks: the first statement is a prefix of the text that ends at a ";" or the text's end;
// a statement that may be explained is a part of the text, one statement as the scanner
// sees it, a SELECT (or allowed data change) by the classifier, readable (no executable
// comment, control byte or non-ASCII byte outside quotes), and still may be when data changes
// are allowed; a refusal is one of the known texts; a write read as a SELECT starts with
// "SELECT", and is itself read as that SELECT again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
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
    return strcmp(text, kExplainSystemSchema) == 0 || strcmp(text, kExplainUnreadable) == 0;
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
        Check(*UnreadableRefusal(cleaned.GetText()) == 0);
        const char* calls = BuiltinCallRefusal(cleaned.GetText());
        Check(*calls == 0 || strcmp(calls, kExplainNotBuiltin) == 0 || strcmp(calls, kExplainRoutine) == 0);
        qxString select;
        const char* write = WriteAsSelect(cleaned.GetText(), select);
        Check(*write == 0 || strcmp(write, kExplainWriteNotConverted) == 0);
        if (!*write) {
            const char* head = select.GetText();
            while (*head == ' ' || *head == '\t' || *head == '\r' || *head == '\n') ++head;
            Check(strncasecmp(head, "SELECT", 6) == 0);
            qxString again;
            Check(*WriteAsSelect(select.GetText(), again) == 0 && again.Compare(select.GetText()) == 0);
        }
    }
    return 0;
}
