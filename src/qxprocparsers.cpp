#include "src/qxprocparsers.h"

#include <cstdio>
#include <cstring>

#include "src/qxdictionary.h"

namespace {

const char kMissing[] = "-1";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The next blank-separated word of [p, end): its start and length; p moves past it.
// False when only blanks are left.
bool NextWord(const char*& p, const char* end, const char*& word, size_t& len)
{
    while (p < end && IsBlank(*p))
        ++p;
    if (p == end)
        return false;
    word = p;
    while (p < end && !IsBlank(*p))
        ++p;
    len = static_cast<size_t>(p - word);
    return true;
}

// Sets out to the first word of [p, end), or to "-1" when there is none.
void FirstWordOr(const char* p, const char* end, qxString& out)
{
    const char* word;
    size_t len;
    if (NextWord(p, end, word, len))
        out.SetAs(word, static_cast<int>(len));
    else
        out.SetAs(kMissing);
}

// The lines of a /proc file as key and value: each line is cut at the first separator
// character; a line without one is all key. Later equal keys replace earlier ones; keys are
// compared without regard to case.
class LineTable {
public:
    LineTable(const qxString& text, char separator) : m_dict(0, &qxDictionary::DeleteEntry)
    {
        const char* p = text.GetText();
        const char* end = p + text.GetLength();
        while (p < end) {
            const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!eol)
                eol = end;
            if (eol > p) {
                const char* cut = static_cast<const char*>(memchr(p, separator, static_cast<size_t>(eol - p)));
                qxString* key = new qxString;
                qxString* value = new qxString;
                if (cut) {
                    key->SetAs(p, static_cast<int>(cut - p));
                    value->SetAs(cut + 1, static_cast<int>(eol - cut - 1));
                } else {
                    key->SetAs(p, static_cast<int>(eol - p));
                }
                m_dict.Insert<qxString>(key, value);
            }
            p = eol + 1;
        }
    }

    const qxString* Find(const char* key) const { return static_cast<const qxString*>(m_dict.Find(key)); }

    // The first word of the key's value, or "-1".
    void Value(const char* key, qxString& out) const
    {
        const qxString* value = Find(key);
        if (!value) {
            out.SetAs(kMissing);
            return;
        }
        FirstWordOr(value->GetText(), value->GetText() + value->GetLength(), out);
    }

private:
    qxDictionary m_dict;
};

}  // namespace

int ParseTwoDoubles(qxString& text, double out[2])
{
    text.Scanf("%lf %lf", &out[0], &out[1]);
    text.Clear();
    return 1;
}

int ParseProcStat(qxString& text, qxString out[11])
{
    LineTable lines(text, ' ');
    text.Clear();
    const qxString* cpu = lines.Find("cpu");
    if (!cpu)
        return 0;
    const char* p = cpu->GetText();
    const char* end = p + cpu->GetLength();
    const char* word;
    size_t len;
    for (int i = 0; i < 10 && NextWord(p, end, word, len); ++i)
        out[i].SetAs(word, static_cast<int>(len));
    int processors = 0;
    char key[32];
    for (;;) {
        snprintf(key, sizeof key, "cpu%d", processors);
        if (!lines.Find(key))
            break;
        ++processors;
    }
    out[10].Sprintf("%d", processors);
    return 1;
}

int ParseProcMeminfo(qxString& text, qxString out[8])
{
    static const char* const kKeys[8] = {"MemTotal",     "MemFree",   "Buffers",  "Cached",
                                         "MemAvailable", "SwapTotal", "SwapFree", "SwapCached"};
    LineTable lines(text, ':');
    text.Clear();
    for (int i = 0; i < 8; ++i)
        lines.Value(kKeys[i], out[i]);
    return 1;
}

int ParseProcVmstat(qxString& text, qxString out[2])
{
    LineTable lines(text, ' ');
    text.Clear();
    lines.Value("pgpgin", out[0]);
    lines.Value("pgpgout", out[1]);
    return 1;
}

int ParseNameAndVersion(qxString& text, qxString out[2])
{
    const char* p = text.GetText();
    const char* end = p + text.GetLength();
    const char* word;
    size_t len;
    if (NextWord(p, end, word, len))
        out[0].SetAs(word, static_cast<int>(len));
    else
        out[0].SetAs(kMissing);
    // The second word ("version") is skipped; the third is the release.
    if (NextWord(p, end, word, len) && NextWord(p, end, word, len)) {
        const char* dash = static_cast<const char*>(memchr(word, '-', len));
        out[1].SetAs(word, static_cast<int>(dash ? static_cast<size_t>(dash - word) : len));
    } else {
        out[1].SetAs(kMissing);
    }
    text.Clear();
    return 1;
}

int ParseThreeFields(qxString& text, qxString out[3])
{
    const char* p = text.GetText();
    const char* end = p + text.GetLength();
    for (int i = 0; i < 3; ++i) {
        const char* word;
        size_t len;
        if (NextWord(p, end, word, len))
            out[i].SetAs(word, static_cast<int>(len));
        else
            out[i].SetAs(kMissing);
    }
    text.Clear();
    return 1;
}

int ParseProcStatus(qxString& text, qxString out[2])
{
    LineTable lines(text, ':');
    text.Clear();
    lines.Value("VmRSS", out[0]);
    lines.Value("VmSize", out[1]);
    return 1;
}
