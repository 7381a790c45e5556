// Download helpers shared by the web objects.
#include "web/downloads.h"

#include <locale.h>
#include <time.h>

#include <cctype>
#include <cstring>
#include <string>

#include "service/configmgr.h"
#include "src/qxnormalize.h"

// Produces the texts a download needs: header lines, CSV separators and local times. The functions
// do not call one another, and the only state kept here is the C locale that FormatLocalTime
// creates on first use.
void DispositionHeaders(const char* name, const char* suffix, qxString& out) {
    qxString plain;
    int needsExtended = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p == '"' || *p == '\\' || *p == '/' || *p < 0x20 || *p == 0x7f) {
            needsExtended = 1;
            continue;
        }
        // Bytes from 0x80 up stay in the plain name as well; they only cause the encoded form to
        // follow.
        if (*p >= 0x80) needsExtended = 1;
        plain.Add(reinterpret_cast<const char*>(p), 1);
    }
    out.Sprintf("Content-Disposition: attachment; filename=\"%s%s\"", plain.GetText(), suffix);
    if (needsExtended) {
        static const char kHex[] = "0123456789ABCDEF";
        qxString encoded;
        // Encodes the original name, not the filtered one: "Q1/é" with ".csv" gives "Q1é.csv" in
        // the plain form and "Q1%2F%C3%A9.csv" here.
        std::string full = std::string(name) + suffix;
        for (unsigned char c : full) {
            if (isalnum(c) || strchr("!#$&+-.^_`|~", c)) {
                encoded.Add(reinterpret_cast<const char*>(&c), 1);
            } else {
                char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
                encoded.Add(escape, 3);
            }
        }
        out.AddSprintf("; filename*=UTF-8''%s", encoded.GetText());
    }
    out.Add("\r\nConnection: close\r\n");
}

void GetCsvSeparators(qxString& separator, qxString& terminator) {
    separator.Clear();
    terminator.Clear();
    if (g_ConfigMgr) {
        g_ConfigMgr->GetCsvFieldSeparator(separator);
        g_ConfigMgr->GetCsvLineTerminator(terminator);
    }
    // Both texts are still empty when there is no configuration manager, so the defaults cover
    // that case as well as an empty preference.
    if (!separator.GetLength()) separator.SetAs(",");
    if (!terminator.GetLength()) terminator.SetAs("\r\n");
    UnescapeText(&terminator);
}

void FormatLocalTime(int64_t seconds, const char* format, qxString& out) {
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    char text[128] = "";
    if (cLocale && localtime_r(&t, &parts)) strftime_l(text, sizeof text, format, &parts, cLocale);
    out.SetAs(text);
}
