// CSV text of every export (RFC 4180): every field in double quotes, a double quote inside
// written twice. A field that a spreadsheet would take for a formula (its text starts with "=",
// "+", "-", "@", a tab or a carriage return) is written with a leading "'", so that opening an
// export never runs what a monitored server, a client or a log put into it. Plain decimal
// numbers ("-12", "+3.5") stay as they are: a spreadsheet reads them as numbers.
#pragma once

#include "src/qxstring.h"

// 1 when the field (length bytes) gets the leading "'" on export.
int CsvFieldNeedsGuard(const char* value, size_t length);

// Appends the field (length bytes, -1 for up to the terminating zero) in double quotes, guarded
// as above.
void AppendCsvField(qxString& out, const char* value, int length = -1);

// Writes records into a text: the separator before every field of a record but its first, the
// terminator after each record. The header is a record like any other; the writer counts the
// fields of the first record so that a caller can tell a row that does not match it.
class qxCsvWriter {
public:
    // out is kept by reference: the caller may hand its text on in pieces (and clear it) between
    // records.
    qxCsvWriter(qxString& out, const char* separator, const char* terminator);
    qxCsvWriter(const qxCsvWriter&) = delete;
    qxCsvWriter& operator=(const qxCsvWriter&) = delete;

    void Field(const char* value, int length = -1);
    void Field(const qxString& value) { Field(value.GetText(), static_cast<int>(value.GetLength())); }
    // Ends the record.
    void EndRecord();

    // Fields written to the record under way.
    int FieldsInRecord() const { return m_fields; }
    // Fields of the first record ended (the header), -1 before it.
    int HeaderFields() const { return m_headerFields; }
    // Records ended so far, the header included.
    long Records() const { return m_records; }

private:
    qxString& m_out;
    qxString m_separator;
    qxString m_terminator;
    int m_fields = 0;
    int m_headerFields = -1;
    long m_records = 0;
};
