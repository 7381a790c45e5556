// The /proc parsers on arbitrary text (a monitored host's files are not trusted): no crash,
// every output slot set to a single word, processor counts that are numbers, the input consumed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/qxprocparsers.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// A field as the parsers give it: non-empty and without blanks or line breaks.
void CheckWord(const qxString& s) {
    Check(s.GetLength() > 0);
    for (const char* p = s.GetText(); *p; ++p) Check(*p != ' ' && *p != '\t' && *p != '\n');
}

void Load(qxString& text, const uint8_t* data, size_t size) {
    text.SetAs(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    qxString text;

    {
        Load(text, data, size);
        qxString out[11];
        for (qxString& o : out) o.SetAs("x");
        const int r = ParseProcStat(text, out);
        Check(r == 0 || r == 1);
        Check(text.GetLength() == 0);
        if (r == 1) {
            for (const char* p = out[10].GetText(); *p; ++p) Check(*p >= '0' && *p <= '9');
            for (int i = 0; i < 10; ++i) CheckWord(out[i]);
        } else {
            for (const qxString& o : out) Check(strcmp(o.GetText(), "x") == 0);
        }
    }
    {
        Load(text, data, size);
        qxString out[8];
        Check(ParseProcMeminfo(text, out) == 1);
        for (const qxString& o : out) CheckWord(o);
    }
    {
        Load(text, data, size);
        qxString out[2];
        Check(ParseProcVmstat(text, out) == 1);
        for (const qxString& o : out) CheckWord(o);
    }
    {
        Load(text, data, size);
        qxString out[2];
        Check(ParseNameAndVersion(text, out) == 1);
        CheckWord(out[0]);
        Check(strchr(out[1].GetText(), '-') == nullptr || strcmp(out[1].GetText(), "-1") == 0);
    }
    {
        Load(text, data, size);
        qxString out[3];
        Check(ParseThreeFields(text, out) == 1);
        for (const qxString& o : out) CheckWord(o);
    }
    {
        Load(text, data, size);
        qxString out[2];
        Check(ParseProcStatus(text, out) == 1);
        for (const qxString& o : out) CheckWord(o);
    }
    {
        Load(text, data, size);
        double out[2] = {0, 0};
        Check(ParseTwoDoubles(text, out) == 1);
        Check(text.GetLength() == 0);
    }
    return 0;
}
