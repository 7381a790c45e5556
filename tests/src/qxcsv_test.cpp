// The CSV field and record writer of every export: quoting, the guard against formulas, and
// records that a spreadsheet reads back as written.
#include "src/qxcsv.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/common/csvtest.h"

namespace {

std::string Field(const std::string& value) {
    qxString out;
    // Passing the length, here and when reading back, keeps NUL bytes inside a value instead of
    // ending the text there.
    AppendCsvField(out, value.data(), static_cast<int>(value.size()));
    return std::string(out.GetText(), out.GetLength());
}

TEST(CsvField, QuotesAndGuardsFormulas) {
    // A leading =, @, tab or carriage return gets the guard. After + or - the rest decides:
    // digits, or digits, a point and more digits, stay as they are, so +3.5 passes while -1., -.5
    // and -1e5 get the quote.
    const struct {
        std::string value, written;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"a,b\r\nc", "\"a,b\r\nc\""},
        // A spreadsheet would evaluate these: each gets a leading quote.
        {"=1+1", "\"'=1+1\""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"+cmd|' /C calc'!A0", "\"'+cmd|' /C calc'!A0\""},
        {"-2+3", "\"'-2+3\""},
        {"-", "\"'-\""},
        {"-5 ms", "\"'-5 ms\""},
        {"--comment", "\"'--comment\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\t=1", "\"'\t=1\""},
        {"\r=1", "\"'\r=1\""},
        // Plain numbers are read as numbers: they stay.
        {"-12", "\"-12\""},
        {"+3.5", "\"+3.5\""},
        {"-0.25", "\"-0.25\""},
        {"-1.", "\"'-1.\""},
        {"-.5", "\"'-.5\""},
        {"-1e5", "\"'-1e5\""},
        // Only the first character counts.
        {" =1", "\" =1\""},
        {"a=1", "\"a=1\""},
        {"\n=1", "\"\n=1\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, Field(c.value)) << c.value;
}

TEST(CsvField, LengthAndNull) {
    qxString out;
    AppendCsvField(out, "=abc", 2);
    AppendCsvField(out, nullptr);
    const char bytes[] = {'a', 0, 'b'};
    AppendCsvField(out, bytes, 3);
    // The fields stand without separators, which AppendCsvField leaves to the writer: 5 bytes for
    // =a with guard and quotes, 2 for null, 5 for a, NUL, b. The explicit 12 keeps the literal
    // from ending at its NUL.
    EXPECT_EQ(std::string("\"'=a\"\"\"\"a\0b\"", 12), std::string(out.GetText(), out.GetLength()));
}

TEST(CsvWriter, RecordsReadBackAsWritten) {
    const struct {
        const char* separator;
        const char* terminator;
    } forms[] = {{",", "\r\n"}, {";", "\n"}, {"\t", "\r\n"}, {"||", "~~"}};
    // The long cell holds quotes, line breaks, ~~ and each separator but the tab, so only correct
    // quoting keeps it in one piece.
    const std::vector<std::vector<std::string>> rows = {
        {"Name", "Value", "Note"},
        {"=cmd", "-12", "a \"quoted\" ; , || ~~ text\r\nover lines"},
        {"", "@x", "+"},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(std::string(f.separator) + " / " + f.terminator);
        qxString out;
        qxCsvWriter writer(out, f.separator, f.terminator);
        // -1 stands for no header yet; once the records are ended it is 3, the width of the first
        // row.
        EXPECT_EQ(-1, writer.HeaderFields());
        for (const auto& row : rows) {
            for (const std::string& cell : row) writer.Field(cell.c_str(), static_cast<int>(cell.size()));
            EXPECT_EQ(3, writer.FieldsInRecord());
            writer.EndRecord();
            EXPECT_EQ(0, writer.FieldsInRecord());
        }
        EXPECT_EQ(3, writer.HeaderFields());
        EXPECT_EQ(3, writer.Records());
        const std::vector<csvtest::Record> read =
            csvtest::ExpectMatchesHeader(std::string(out.GetText(), out.GetLength()), f.separator, f.terminator);
        ASSERT_EQ(3u, read.size());
        EXPECT_EQ(rows[0], read[0]);
        // What a spreadsheet gets: the guarded cells start with the quote, the rest as written.
        EXPECT_EQ((csvtest::Record{"'=cmd", "-12", rows[1][2]}), read[1]);
        // The guard is not undone on reading: a lone + comes back as '+, while the empty cell
        // stays empty.
        EXPECT_EQ((csvtest::Record{"", "'@x", "'+"}), read[2]);
    }
}

TEST(CsvWriter, TextMayBeHandedOnBetweenRecords) {
    qxString out;
    std::string sent;
    qxCsvWriter writer(out, ",", "\n");
    writer.Field("a");
    writer.Field("b");
    writer.EndRecord();
    sent.append(out.GetText(), out.GetLength());
    // Clearing out between records must not disturb the writer: it goes on appending to the same
    // qxString, and the next record starts without a stray separator.
    out.Clear();
    writer.Field("1");
    writer.Field("2");
    writer.EndRecord();
    sent.append(out.GetText(), out.GetLength());
    EXPECT_EQ("\"a\",\"b\"\n\"1\",\"2\"\n", sent);
}

}  // namespace
