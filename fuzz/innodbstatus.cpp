// Drives the InnoDB status readers over arbitrary text: the latest-deadlock section, its time
// in both forms, the transaction blocks and the rollback line of the report, and the date-time
// texts of the transaction rows.
// Checks: the section is a part of the status, the time a part of the section; a formatted
// time is short and non-empty; the report is safe HTML (every "<" and ">" of a "<br>", no
// double quote); a converted date-time is a
// non-negative decimal.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collect/populatemysql.h"
#include "registry/connectiondetails.h"
#include "sniff/innodbtransactionssniffer.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

bool IsPartOf(const qxString& part, const qxString& whole)
{
    if (!part.GetLength())
        return true;
    return memmem(whole.GetText(), whole.GetLength(), part.GetText(), part.GetLength()) != nullptr;
}

void CheckReport(const qxString& report)
{
    const char* s = report.GetText();
    const size_t n = report.GetLength();
    for (size_t i = 0; i < n; ++i) {
        Check(s[i] != '"');
        if (s[i] == '<') {
            Check(i + 4 <= n && memcmp(s + i, "<br>", 4) == 0);
            i += 3;
            continue;
        }
        Check(s[i] != '>');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    static ConnectionDetails server;
    static PopulateMySQL* collector = [] {
        server.name.SetAs("db1");
        return new PopulateMySQL(server);
    }();

    qxString status;
    status.SetAs(reinterpret_cast<const char*>(data), static_cast<int>(size));
    qxString section;
    if (collector->ExtractDeadlockSection(status, section)) {
        Check(IsPartOf(section, status));
        Check(strncmp(section.GetText(), "\n-", 2) == 0);
    } else {
        // A status without the section: its text is looked at as a whole.
        section.SetAs(status);
    }
    qxString time, formatted;
    int newForm = -1;
    if (collector->ParseDeadlockTime(section, time, newForm)) {
        Check(time.GetLength() > 0 && IsPartOf(time, section));
        Check(newForm == 0 || newForm == 1);
        if (PopulateMySQL::FormatDeadlockTime(time, formatted, newForm))
            Check(formatted.GetLength() > 0 && formatted.GetLength() <= 50);
        else
            Check(formatted.GetLength() == 0);
    } else {
        Check(time.GetLength() == 0 && newForm == 0);
    }
    qxString report;
    Check(collector->AppendDeadlockTransactions(section, report) == 1);
    CheckReport(report);

    // The date-time texts of a transaction row, as the server renders them.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int offset = size ? (static_cast<int>(data[0]) - 128) * 900 : 0;
    qxString out;
    if (InnoDBTransactionsSniffer::ToUnixTime(text.c_str(), offset, out)) {
        Check(out.GetLength() > 0);
        for (const char* p = out.GetText(); *p; ++p)
            Check(*p >= '0' && *p <= '9');
    }
    int parts[6];
    InnoDBTransactionsSniffer::SplitDateTime(text.c_str(), parts);
    return 0;
}
