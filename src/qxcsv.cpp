/*
 * Builds CSV text in which each field is quoted, and text a spreadsheet could take for a formula
 * gets a leading apostrophe. The writer puts separators between fields and a terminator after each
 * record, while counting both.
 */
#include "src/qxcsv.h"

#include <cstring>

namespace {

// An optional sign, digits, and an optional fraction of digits: nothing a spreadsheet evaluates.
bool IsPlainNumber(const char* value, size_t length) {
    // "-12.5" passes; "-1+2" stops at the second sign, and "-.5" or "5." lacks digits on one side
    // of the point.
    size_t i = 0;
    if (i < length && (value[i] == '-' || value[i] == '+')) ++i;
    size_t digits = 0;
    while (i < length && value[i] >= '0' && value[i] <= '9') ++i, ++digits;
    if (!digits) return false;
    if (i < length && value[i] == '.') {
        ++i;
        size_t fraction = 0;
        while (i < length && value[i] >= '0' && value[i] <= '9') ++i, ++fraction;
        if (!fraction) return false;
    }
    return i == length;
}

}  // namespace

int CsvFieldNeedsGuard(const char* value, size_t length) {
    if (!value || !length) return 0;
    switch (value[0]) {
    case '=':
    case '@':
    case '\t':
    case '\r':
        return 1;
    case '+':
    case '-':
        // Signed numbers such as "-5" stay unchanged, while "-5+A1" is guarded.
        return IsPlainNumber(value, length) ? 0 : 1;
    default:
        return 0;
    }
}

void AppendCsvField(qxString& out, const char* value, int length) {
    if (!value) value = "";
    size_t n = length < 0 ? strlen(value) : static_cast<size_t>(length);
    out.Add(CsvFieldNeedsGuard(value, n) ? "\"'" : "\"", -1);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        // Copies runs rather than single bytes: a"b goes out as a", then an extra quote, then b.
        if (value[i] != '"') continue;
        out.Add(value + start, static_cast<int>(i + 1 - start));  // through the quote
        out.Add("\"", 1);
        start = i + 1;
    }
    out.Add(value + start, static_cast<int>(n - start));
    out.Add("\"", 1);
}

qxCsvWriter::qxCsvWriter(qxString& out, const char* separator, const char* terminator) : m_out(out) {
    m_separator.SetAs(separator ? separator : ",");
    m_terminator.SetAs(terminator ? terminator : "\r\n");
}

void qxCsvWriter::Field(const char* value, int length) {
    // The count before the increment is 0 for a record's first field, so no separator leads the
    // line.
    if (m_fields++) m_out.Add(m_separator);
    AppendCsvField(m_out, value, length);
}

void qxCsvWriter::EndRecord() {
    m_out.Add(m_terminator);
    // Only a negative value is replaced, so later records keep the width set here.
    if (m_headerFields < 0) m_headerFields = m_fields;
    m_fields = 0;
    ++m_records;
}
