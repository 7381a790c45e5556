#include "src/qxcsv.h"

#include <cstring>

void AppendCsvField(qxString& out, const char* value, int length) {
    if (!value) value = "";
    size_t n = length < 0 ? strlen(value) : static_cast<size_t>(length);
    out.Add("\"", 1);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (value[i] != '"') continue;
        out.Add(value + start, static_cast<int>(i + 1 - start));  // through the quote
        out.Add("\"", 1);
        start = i + 1;
    }
    out.Add(value + start, static_cast<int>(n - start));
    out.Add("\"", 1);
}
