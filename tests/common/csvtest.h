// Reading the CSV files the exports write, as a spreadsheet reads them: records split at the
// terminator outside double quotes, fields at the separator outside double quotes, a doubled
// quote inside quotes is one quote, and text that follows a closing quote belongs to the same
// field.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace csvtest {

typedef std::vector<std::string> Record;

inline std::vector<Record> Parse(const std::string& text, const std::string& separator = ",",
                                 const std::string& terminator = "\r\n") {
    std::vector<Record> records;
    Record record;
    std::string field;
    bool quoted = false, fieldStarted = false;
    size_t i = 0;
    auto endField = [&] {
        record.push_back(field);
        field.clear();
        fieldStarted = false;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                i += 2;
            } else if (c == '"') {
                quoted = false;
                ++i;
            } else {
                field += c;
                ++i;
            }
            continue;
        }
        if (c == '"' && !fieldStarted) {
            quoted = fieldStarted = true;
            ++i;
        } else if (text.compare(i, separator.size(), separator) == 0) {
            endField();
            i += separator.size();
        } else if (text.compare(i, terminator.size(), terminator) == 0) {
            endField();
            records.push_back(record);
            record.clear();
            i += terminator.size();
        } else {
            field += c;
            fieldStarted = true;
            ++i;
        }
    }
    if (fieldStarted || !record.empty()) {
        endField();
        records.push_back(record);
    }
    return records;
}

// Every record of the text has as many fields as its first one (the header). Returns the records.
inline std::vector<Record> ExpectMatchesHeader(const std::string& text, const std::string& separator = ",",
                                               const std::string& terminator = "\r\n") {
    std::vector<Record> records = Parse(text, separator, terminator);
    EXPECT_FALSE(records.empty()) << text;
    for (size_t r = 1; r < records.size(); ++r)
        EXPECT_EQ(records[0].size(), records[r].size()) << "record " << r << " of\n" << text;
    return records;
}

// The field of the record under the header name ("" and a failure when the header lacks it).
inline std::string Field(const std::vector<Record>& records, size_t row, const std::string& header) {
    if (records.empty() || row >= records.size()) {
        ADD_FAILURE() << "no record " << row;
        return "";
    }
    for (size_t c = 0; c < records[0].size(); ++c)
        if (records[0][c] == header) return c < records[row].size() ? records[row][c] : "";
    ADD_FAILURE() << "no column " << header;
    return "";
}

}  // namespace csvtest
