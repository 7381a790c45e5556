// Drives the string's escaping, decoding, searching and cutting over arbitrary bytes.
// Input: two parameter bytes, then the bytes of a find text and a replacement text
// (lengths from the parameter bytes), then the text itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/qxstring.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

void CheckInvariants(const qxString& s) {
    if (s.GetCapacity() == 0) {
        Check(s.GetLength() == 0 && s.GetText()[0] == 0);
        return;
    }
    Check(s.GetLength() < s.GetCapacity());
    Check(s.GetText()[s.GetLength()] == 0);
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualNoCase(const char* a, const std::string& b) {
    for (size_t i = 0; i < b.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// Replace every occurrence ignoring case, searched up to the first zero byte.
std::string ReplaceAllReference(const std::string& text, const std::string& find, const std::string& repl) {
    if (find.empty() || text.empty()) return text;
    size_t searchable = strnlen(text.c_str(), text.size());
    std::string out;
    size_t i = 0;
    while (i < searchable) {
        if (i + find.size() <= searchable && EqualNoCase(text.c_str() + i, find)) {
            out += repl;
            i += find.size();
        } else {
            out += text[i++];
        }
    }
    out.append(text, searchable, std::string::npos);
    return out;
}

qxString* Make(const std::string& text) {
    qxString* s = new qxString();
    s->Add(text.data(), static_cast<int>(text.size()));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 16) return 0;
    const size_t findLen = data[0] % 8, replLen = data[1] % 8;
    const char* body = reinterpret_cast<const char*>(data + 2);
    size_t bodySize = size - 2;
    if (bodySize < findLen + replLen) return 0;
    // find and replacement are zero-terminated texts: cut them at a zero byte
    std::string find(body, strnlen(body, findLen));
    std::string repl(body + findLen, strnlen(body + findLen, replLen));
    const std::string text(body + findLen + replLen, bodySize - findLen - replLen);
    const std::string upToZero(text.c_str(), strnlen(text.c_str(), text.size()));

    {  // URL escaping round trip: a "%00" ends the decoded text, as a zero byte ends the text
        qxString* s = Make(text);
        s->EscapeURL(0);
        CheckInvariants(*s);
        if (!text.empty()) Check(s->GetCapacity() == s->GetLength() + 1);  // sized exactly
        s->UnescapeURL();
        CheckInvariants(*s);
        Check(std::string(s->GetText(), s->GetLength()) == upToZero);
        s->EscapeURL(1);
        CheckInvariants(*s);
        delete s;
    }
    {  // Decoding raw text never grows it
        qxString* s = Make(text);
        s->UnescapeURL();
        CheckInvariants(*s);
        Check(s->GetLength() <= text.size());
        delete s;
    }
    {  // JSON: no control byte left raw
        qxString* s = Make(text);
        s->EscapeJSON();
        CheckInvariants(*s);
        for (unsigned i = 0; i < s->GetLength(); ++i) {
            unsigned char c = static_cast<unsigned char>(s->GetText()[i]);
            Check(c == 0 || c >= 32);
        }
        delete s;
    }
    {  // HTML against a plain reference
        const bool keep = data[0] & 1;
        std::string expected;
        for (char c : text) {
            switch (c) {
            case '&': expected += "&amp;"; break;
            case '<': expected += "&lt;"; break;
            case '>': expected += "&gt;"; break;
            case '\n': expected += keep ? "\n" : "<br>"; break;
            case '"': expected += keep ? "\"" : "&quot;"; break;
            default: expected += c;
            }
        }
        qxString* s = Make(text);
        s->EscapeHTML(keep);
        CheckInvariants(*s);
        Check(std::string(s->GetText(), s->GetLength()) == expected);
        delete s;
    }
    {  // Backslashes and quotes: one byte more per escaped byte
        size_t backslashes = 0, quotes = 0;
        for (char c : text) {
            backslashes += c == '\\';
            quotes += c == '\'';
        }
        qxString* s = Make(text);
        s->EscapeBackslashes();
        CheckInvariants(*s);
        Check(s->GetLength() == text.size() + backslashes);
        s->SetAs(text.data(), static_cast<int>(text.size()));
        s->EscapeQuotes();
        CheckInvariants(*s);
        Check(s->GetLength() == text.size() + quotes);
        delete s;
    }
    {  // Find against a plain search from the start up to the next zero byte
        qxString* s = Make(text);
        int start = static_cast<int>(data[1]) - 8;
        int pos = s->Find(find.c_str(), start);
        int expected = -1;
        size_t from = start < 0 ? 0 : static_cast<size_t>(start);
        if (!find.empty() && from < text.size()) {
            size_t end = from + strnlen(text.c_str() + from, text.size() - from);
            for (size_t i = from; i + find.size() <= end; ++i) {
                if (EqualNoCase(text.c_str() + i, find)) {
                    expected = static_cast<int>(i);
                    break;
                }
            }
        }
        Check(pos == expected);
        delete s;
    }
    {  // ReplaceAll against a plain reference
        qxString* s = Make(text);
        s->ReplaceAll(find.c_str(), repl.c_str());
        CheckInvariants(*s);
        Check(std::string(s->GetText(), s->GetLength()) == ReplaceAllReference(text, find, repl));
        delete s;
    }
    {  // Tokens: cutting ends, and the tokens with their separators give the text back
        qxString* s = Make(upToZero);
        qxString token;
        std::string rebuilt;
        size_t rounds = 0;
        const char* sep = find.empty() ? "," : find.c_str();
        while (s->GetToken(sep, token)) {
            Check(++rounds <= upToZero.size() + 1);
            CheckInvariants(*s);
            CheckInvariants(token);
            if (!rebuilt.empty() || rounds > 1) rebuilt += sep;
            rebuilt.append(token.GetText(), token.GetLength());
        }
        if (!upToZero.empty()) {
            // a trailing separator leaves nothing to cut, so it is lost
            Check(rebuilt == upToZero || rebuilt + sep == upToZero);
        }
        delete s;
    }
    {  // Substrings
        qxString* s = Make(text);
        int start = static_cast<int>(data[0]) - 16;
        int len = static_cast<int>(data[1]) - 1;
        const char* sub = s->SubStr(start, len);
        size_t n = strlen(sub);
        if (start >= 0 && static_cast<size_t>(start) < text.size()) {
            size_t avail = text.size() - static_cast<size_t>(start);
            size_t want = (len < 0 || static_cast<size_t>(len) > avail) ? avail : static_cast<size_t>(len);
            Check(n == strnlen(text.data() + start, want));
            Check(memcmp(sub, text.data() + start, n) == 0);
        } else {
            Check(n == 0);
        }
        delete s;
    }
    {  // Scanf with the formats the system uses
        qxString* s = Make(text);
        int a = 0, b = 0;
        long long ll = 0;
        unsigned x = 0, y = 0;
        char word[64], rest[64];
        Check(s->Scanf("%d", &a) <= 1);
        Check(s->Scanf("%63s %d", word, &b) <= 2);
        Check(s->Scanf("%x:%x", &x, &y) <= 2);
        Check(s->Scanf("%lld", &ll) <= 1);
        Check(s->Scanf("%63[^,],%63s", word, rest) <= 2);
        Check(s->ToInt() == static_cast<int>(strtol(upToZero.c_str(), nullptr, 10)));
        delete s;
    }
    return 0;
}
