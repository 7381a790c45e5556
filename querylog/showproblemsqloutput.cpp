// ShowProblemSQL: result rows as JSON objects (first output, sorted and paged reads, details)
// and as the CSV download.
//
// Every JSON value is escaped; the statement and database values are HTML-escaped as well, as
// the page shows them as markup. The statement with its literals ("orgquery", "ExampleQuery")
// is rendered and exported only for users with the show-literals right.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <strings.h>

#include "querylog/showproblemsql.h"
#include "service/configmgr.h"
#include "src/qxcsv.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxutil.h"
#include "web/downloads.h"
#include "web/sessionmgr.h"

namespace {

// A null pointer counts as an empty string, and case is ignored. The column tests below rely on
// this: "Count" and "count" name the same column.
bool Is(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

bool IsAnyOf(const char* name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (Is(name, n)) return true;
    return false;
}

// Scales by steps of 1000, not 1024, since the cells hold counts rather than byte sizes.
void Units(const char* value, qxString& out) { FormatWithUnits(strtod(value, nullptr), out, 1000); }

// A value divided by the row's count ("%d" of the integer result).
void PerCount(const char* value, double count, qxString& out) {
    // The division runs in floating point and the cast drops the fraction: a value of 7 over a
    // count of 2 gives 3.5 and is written as 3. With a count of zero the value stays undivided.
    const long long v = strtoll(value, nullptr, 10);
    out.Sprintf("%lld", count > 0 ? static_cast<long long>(v / count) : v);
}

}  // namespace

const char* ShowProblemSQL::ExportName(const char* parseMode) {
    if (Is(parseMode, "ParseSQLog")) return "SlowQueryLog";
    if (Is(parseMode, "ParseGQLog")) return "GeneralQueryLog";
    if (Is(parseMode, "WayBack")) return "Queries";
    return "Sniffer";
}

// User_Host is renamed for every kind. Kinds 1 and 3 keep their other names as the SQL gives them,
// so the table below serves kinds 0 and 2; a name that is not listed passes through unchanged.
const char* ShowProblemSQL::CsvHeaderName(int kind, const char* name) {
    if (Is(name, "User_Host")) return "User@Host";
    if (kind == 1 || kind == 3) return name;
    struct Rename {
        const char* from;
        const char* to;
    } static const kNames[] = {{"firstseen", "First Seen"},   {"lastseen", "Last Seen"},
                               {"rowssent", "Rows Sent"},     {"rowsexamined", "Rows Examined"},
                               {"locktime", "Lock Time"},     {"ExampleQuery", "Example Query"},
                               {"orgquery", "Example Query"}};
    for (const Rename& r : kNames)
        if (Is(name, r.from)) return r.to;
    return name;
}

// The CSV header, the CSV rows and, through JsonCellForm, the JSON rows all ask this one function.
// Header and rows must keep getting the same answer, or the headings would no longer stand above
// their cells.
int ShowProblemSQL::SkipColumn(const char* name, int mode) const {
    if (mode == kModeExport && (Is(name, "CRC") || Is(name, "Snapshot_Query_Id"))) return 1;
    if (!m_filter.includeUserHost && Is(name, "User_Host")) return 1;
    // Withholds the statement with its literals in every mode. DispatchAction sets m_showLiterals
    // from the user's rights before any action runs.
    if (!m_showLiterals && (Is(name, "orgquery") || Is(name, "ExampleQuery"))) return 1;
    return 0;
}

// Picks the form by result column name, so renaming a column in the SQL changes its formatting
// here. The names differ from the JSON ones: the slow log export has "rows affected" and "merge
// passes" where JsonCellForm looks for "rowsaffected" and "merge_passes". The last group serves
// the sniffer kinds 2 and 3.
int ShowProblemSQL::CsvCellForm(int kind, const char* name) {
    if (kind == 1) {
        if (Is(name, "Count")) return kCellUnits;
        if (IsAnyOf(name, {"Query", "ExampleQuery"})) return kCellTrimmed;
        return kCellPlain;
    }
    if (kind == 0) {
        if (IsAnyOf(name, {"rows affected", "merge passes"})) return kCellUnitsPerCount;
        if (IsAnyOf(name, {"Total", "Avg", "Max", "locktime"})) return kCellDuration;
        if (IsAnyOf(name, {"firstseen", "lastseen"})) return kCellDate;
        if (IsAnyOf(name, {"Query", "ExampleQuery", "Db"})) return kCellTrimmed;
        if (IsAnyOf(name, {"Count", "rowssent", "rowsexamined"})) return kCellUnits;
        if (IsAnyOf(name, {"File sort", "File sort on disk", "Full join", "Full scan", "Priority queue", "Temp table",
                           "Temp table on disk"}))
            return kCellFlag;
        return kCellPlain;
    }
    if (IsAnyOf(name, {"Total", "Avg", "Max"})) return kCellDuration;
    if (IsAnyOf(name, {"firstseen", "lastseen"})) return kCellDate;
    if (IsAnyOf(name, {"query", "orgquery", "db"})) return kCellTrimmed;
    if (IsAnyOf(name, {"count", "rowssent", "rowsexamined", "rowsaffected", "errcount", "success", "warningcount",
                       "tempdisktables", "tempmemtables", "selectfulljoin", "selectrange", "selectrangecheck",
                       "selectscan", "sortmergepasses", "sortrange", "sortrows", "sortscan", "fulltablescans",
                       "noindexused", "nogoodindexused"}))
        return kCellUnits;
    return kCellPlain;
}

int ShowProblemSQL::JsonCellForm(int kind, const char* name, int mode) const {
    // A log row merged over accounts names its account, or how many it has ("3 users").
    if ((kind == 0 || kind == 1) && Is(name, "User_Host")) return kCellPlain;
    // Snapshot_Query_Id is not written, but RenderRows still reads it from the row to look up the
    // occurrence points, so the SQL has to keep selecting it.
    if (SkipColumn(name, mode) || Is(name, "Snapshot_Query_Id")) return kCellSkip;
    if (kind == 0 && Is(name, "rowsaffected")) return m_isRowsAffected ? kCellPerCount : kCellSkip;
    if (kind == 0 && IsAnyOf(name, {"is_file_sort", "is_file_sort_disk", "is_full_join", "is_full_scan",
                                    "is_priority_queue", "is_temp_table", "is_temp_table_disk"}))
        return m_isExtraInfo ? kCellFlag : kCellSkip;
    if (kind == 0 && Is(name, "merge_passes")) return m_isExtraInfo ? kCellPerCount : kCellSkip;
    if (IsAnyOf(name, {"query", "orgquery", "db"})) return kCellTrimmed;
    return kCellPlain;
}

// Returns a pointer into value, a constant text or the buffer of out, depending on the form. The
// result must be used before out is reused or the statement is stepped. The count matters only for
// the two per-count forms.
const char* ShowProblemSQL::FormatCell(int form, const char* value, double count, qxString& out) {
    switch (form) {
    case kCellTrimmed:
        // Skips leading blanks and line breaks without copying; trailing ones stay.
        return value + strspn(value, " \t\r\n");
    case kCellFlag:
        return strcmp(value, "1") == 0 ? "Yes" : strcmp(value, "0") == 0 ? "No" : "(n/a)";
    case kCellPerCount:
        // The value -1 stands for a figure that is not available. It is tested before the
        // division, which would turn it into an ordinary number: -1 over a count of 5 truncates to
        // 0.
        if (strcmp(value, "-1") == 0) return "(n/a)";
        PerCount(value, count, out);
        return out.GetText();
    case kCellUnitsPerCount: {
        if (strcmp(value, "-1") == 0) return "(n/a)";
        const double v = strtod(value, nullptr);
        // The quotient is cut to a whole number before the units are applied: 5001 over a count of
        // 2 is passed on as 2500, not 2500.5.
        FormatWithUnits(count > 0 ? static_cast<double>(static_cast<long long>(v / count)) : v, out, 1000);
        return out.GetText();
    }
    case kCellUnits:
        Units(value, out);
        return out.GetText();
    case kCellDuration:
        // FormatDuration appends: the cell starts empty.
        out.Clear();
        FormatDuration(strtod(value, nullptr), out);
        return out.GetText();
    case kCellDate: {
        // Local time of this machine, whose zone the column's heading names.
        FormatLocalTime(strtoll(value, nullptr, 10), " %b  %d, %y %X", out);
        return out.GetText();
    }
    default:
        return value;
    }
}

void ShowProblemSQL::FormatCsvCell(int kind, const char* name, const char* value, double count, qxString& out) {
    const char* text = FormatCell(CsvCellForm(kind, name), value, count, out);
    // FormatCell may already have written into out and returned its buffer. Copying only when the
    // pointers differ avoids assigning the string to itself.
    if (text != out.GetText()) out.SetAs(text);
}

void ShowProblemSQL::WriteCsvHeader(sqlite3_stmt* stmt, qxString& out, int kind, const qxString& separator,
                                    const qxString& terminator) {
    // Needs only the prepared statement's column metadata, so an export without rows still gets
    // its header record.
    const int columns = sqlite3_column_count(stmt);
    qxCsvWriter writer(out, separator.GetText(), terminator.GetText());
    // Time cells are plain local times; their headings name this machine's zone once.
    qxString zone, heading;
    AppendLocalZoneLabel(static_cast<int64_t>(time(nullptr)), zone);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        if (SkipColumn(name, kModeExport)) continue;
        heading.Sprintf("%s (%s)", CsvHeaderName(kind, name), zone.GetText());
        writer.Field(CsvCellForm(kind, name) == kCellDate ? heading.GetText() : CsvHeaderName(kind, name));
        // The unit follows the closing quote (spreadsheets read it as part of the same field).
        if (Is(name, "Query Occurrence")) out.Append("( % )");
    }
    writer.EndRecord();
}

namespace {

// A written result column: its index, how its cells are formed and, for JSON, its name ready
// to be written (`"name":"`).
struct PlannedColumn {
    // Position in the SQL result, not in the output: skipped columns leave gaps between the
    // planned indexes.
    int index;
    int form;
    // Includes the comma before every column but the first written one, so the row loop needs no
    // separator logic. It stays empty for CSV, where the writer handles separators.
    std::string head;
};

// Rows between two looks at the task's cancel flag while the first output is written.
const int kCancelCheckRows = 64;
// Rows rendered before a long JSON reply is sized for the rest.
const int kSizingRows = 256;
// 1 GiB, held as a double to compare with the estimate. A larger estimate reserves nothing and the
// reply grows as it is written.
const double kMaxReservedBytes = 1024.0 * 1048576.0;

}  // namespace

// Expects stmt to have been stepped once already: the loop starts from that step's result and
// steps again at the end of each row. Returns 0 on a cancel or a failed step, otherwise 1. The
// caller finalizes stmt and writes the brackets around the JSON rows.
int ShowProblemSQL::RenderRows(sqlite3_stmt* stmt, qxString& out, int kind, int mode, const qxString& separator,
                               const qxString& terminator, std::vector<std::string>* pieces) {
    const int columns = sqlite3_column_count(stmt);
    const int json = mode != kModeExport;
    // These are looked up among all result columns, including those the plan skips, because the
    // per-count cells and the occurrence points need them even when they are not shown. -1 means
    // the result has no such column.
    int countColumn = -1, idColumn = -1, dbColumn = -1, crcColumn = -1, userHostColumn = -1;
    // The column names and forms are the same for every row: decided once.
    std::vector<PlannedColumn> plan;
    qxString name;
    for (int i = 0; i < columns; ++i) {
        const char* column = sqlite3_column_name(stmt, i);
        if (Is(column, "count")) countColumn = i;
        if (Is(column, "Snapshot_Query_Id")) idColumn = i;
        if (Is(column, "db")) dbColumn = i;
        if (Is(column, "CRC")) crcColumn = i;
        if (Is(column, "User_Host")) userHostColumn = i;
        if (!json) {
            if (!SkipColumn(column, mode)) plan.push_back({i, CsvCellForm(kind, column), std::string()});
            continue;
        }
        const int form = JsonCellForm(kind, column, mode);
        if (form == kCellSkip) continue;
        name.Clear();
        name.AddEscapedJSON(column, strlen(column));
        // Tests for an empty plan rather than for column 0, since the first columns may be
        // skipped. If Snapshot_Query_Id comes first and CRC second, CRC opens the object without a
        // comma.
        std::string head = plan.empty() ? "\"" : ", \"";
        head.append(name.GetText(), name.GetLength());
        head.append("\":\"");
        plan.push_back({i, form, std::move(head)});
    }
    // ReadResults resets m_source when the occurrence data cannot be opened; the rows are then
    // written without the SPARKLINEVAL member.
    const int sparkline = json && (kind == 2 || kind == 3) && m_source && g_ConfigMgr && g_ConfigMgr->GetQALineGraph() == 1;
    qxString cell, points, user, host;
    // The same rule as the header (SkipColumn) chose the written columns above.
    qxCsvWriter csv(out, separator.GetText(), terminator.GetText());
    int rowCount = 0;
    // For JSON, out already holds the reply's head and the opening bracket. Subtracting this
    // length keeps them out of the average row size.
    const unsigned startLength = out.GetLength();
    // An empty result never enters the loop, which leaves an empty JSON array or a CSV with just
    // its header.
    while (m_workDb.GetLastResult() == SQLITE_ROW) {
        if (json) out.Add(rowCount ? ", {" : " {", -1);
        ++rowCount;
        const double count = countColumn >= 0 ? sqlite3_column_double(stmt, countColumn) : 0;
        for (size_t k = 0; k < plan.size(); ++k) {
            const PlannedColumn& c = plan[k];
            // SQLite owns this text and it is valid only until the next step, so each cell is
            // written out before the statement moves on. An SQL NULL is shown as "(n/a)".
            const unsigned char* raw = sqlite3_column_text(stmt, c.index);
            const char* value = raw ? reinterpret_cast<const char*>(raw) : "(n/a)";
            const char* text = c.form == kCellPlain ? value : FormatCell(c.form, value, count, cell);
            if (!json) {
                csv.Field(text, -1);
                continue;
            }
            out.Add(c.head.data(), static_cast<int>(c.head.size()));
            // The JSON form carries "<", ">" and "&" as escapes and keeps line breaks and quotes
            // escaped, so the statement and database texts need no HTML escape on top.
            out.AddEscapedJSON(text, strlen(text));
            // Closes the quote opened in the column's head: every value, numbers included, goes
            // out as a JSON string.
            out.Add("\"", 1);
        }
        if (sparkline) {
            user.Clear();
            host.Clear();
            if (m_filter.includeUserHost && userHostColumn >= 0) {
                const char* uh = reinterpret_cast<const char*>(sqlite3_column_text(stmt, userHostColumn));
                // Splits at the first "@" and trims both sides, so "app @ db1" gives user "app"
                // and host "db1". Without an "@", or when the analysis does not separate accounts,
                // both stay empty.
                const char* at = uh ? strchr(uh, '@') : nullptr;
                if (at) {
                    user.SetAs(uh, static_cast<int>(at - uh));
                    host.SetAs(at + 1);
                    user.Trim();
                    host.Trim();
                }
            }
            const char* db = dbColumn >= 0 ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, dbColumn)) : "";
            const char* crc = crcColumn >= 0 ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, crcColumn)) : "";
            m_source->GetQueryOccurenceInstances(idColumn >= 0 ? sqlite3_column_int64(stmt, idColumn) : 0,
                                                 qxString(db ? db : ""), qxString(crc ? crc : ""), user, host, points);
            out.AddSprintf("%s\"SPARKLINEVAL\":\"", plan.empty() ? "" : ", ");
            out.AddEscapedJSON(points.GetText(), points.GetLength());
            out.Add("\"", 1);
        }
        if (json && rowCount == kSizingRows && m_expectedRows > rowCount) {
            // A long reply is sized once from its first rows rather than doubled as it grows.
            const double perRow = static_cast<double>(out.GetLength() - startLength) / rowCount;
            // Adds five percent to the average. If the first 256 rows took 256000 bytes and 10256
            // rows are expected, 1000 * 1.05 * 10000 reserves 10500000 bytes more.
            const double rest = perRow * 1.05 * static_cast<double>(m_expectedRows - rowCount);
            if (rest < kMaxReservedBytes) out.Reserve(out.GetLength() + static_cast<size_t>(rest));
        }
        // The remainder 1 makes the check fall on rows 1, 65, 129 and so on, so a cancel is
        // noticed from the first row without asking the session manager for each one.
        if (mode == kModeFirstOutput && rowCount % kCancelCheckRows == 1 && g_SessionMgr &&
            g_SessionMgr->IsTaskCancelled(m_sessionKey, m_taskKey)) {
            // Closes the open row so that the array stays valid JSON. The status is deliberately
            // not set to FAILURE here: BuildAnalysisOutput tells a cancel from an error by that
            // and answers with the rows written so far.
            out.Append("}");
            return 0;
        }
        if (!m_workDb.Step(&stmt, 1)) {
            // The current row's object is still open at this point. The FAILURE status then makes
            // the JSON callers that wrote a head strip it through DropBodyHead.
            if (json) out.Append("}");
            m_status.SetAs("FAILURE");
            LogFailure(m_workDb.GetErrorText());
            return 0;
        }
        if (json) {
            out.Add("}", 1);
        } else {
            csv.EndRecord();
            // A long download is kept in pieces: no copy of the whole text while it grows.
            if (pieces && out.GetLength() >= kCsvPieceBytes) {
                // Cut only after a finished record, so no record is split between pieces. What
                // remains in out at the end is added by the caller as the last piece.
                pieces->emplace_back(out.GetText(), out.GetLength());
                out.Clear();
            }
        }
    }
    return 1;
}

// Runs one result statement and renders it. JSON is appended to m_body, so callers put their head
// there, or clear it, beforehand; an export sends its own reply instead. A crc, given only for the
// details of one statement, is bound to the first parameter.
int ShowProblemSQL::RunResultQuery(const qxString& sql, int mode, int kind, const int64_t* crc) {
    if (mode == kModeFirstOutput && !SetProgress("PREPARING OUTPUT...", 0, 0)) return 0;
    sqlite3_stmt* stmt = nullptr;
    int ok = m_workDb.Prepare(&stmt, sql);
    if (ok && crc) m_workDb.BindInt64(&stmt, 1, *crc);
    // The first step happens before any output is written, so a statement that fails at once can
    // still be answered with a plain message. A result without rows counts as success.
    if (ok) ok = m_workDb.Step(&stmt, 1);
    if (!ok) {
        qxString message;
        // Taken before the logging and the finalize, because later calls on the same SQLite handle
        // may replace its message.
        message.SetAs(m_workDb.GetHandle() ? sqlite3_errmsg(m_workDb.GetHandle()) : "");
        LogFailure(m_workDb.GetErrorText());
        m_workDb.Finalize(&stmt);
        m_status.SetAs("FAILURE");
        SetContentType(kApplicationJson);
        m_bodyKind.Clear();
        // Overwrites any head the caller wrote. DropBodyHead compares the start of the body with
        // that head, so it leaves this message untouched.
        m_body.SetAs(message);
        return 0;
    }
    qxString separator, terminator;
    if (mode != kModeExport) {
        m_body.Append("[");
        ok = RenderRows(stmt, m_body, kind, mode, separator, terminator);
        // Written after a cancel or a failed step too, so the rows rendered up to then form a
        // closed array.
        m_body.Append("]");
        m_workDb.Finalize(&stmt);
        return ok;
    }
    GetCsvSeparators(separator, terminator);
    qxString csv;
    std::vector<std::string> pieces;
    WriteCsvHeader(stmt, csv, kind, separator, terminator);
    ok = RenderRows(stmt, csv, kind, mode, separator, terminator, &pieces);
    m_workDb.Finalize(&stmt);
    // Nothing has been sent yet, so the pieces gathered so far are dropped and the user gets a
    // message instead of a truncated file.
    if (!ok) {
        m_status.SetAs("FAILURE");
        m_bodyKind.Clear();
        m_body.SetAs("The export could not be made.");
        return 0;
    }
    qxString headers, suffix;
    // The analysis type ends the download's name: ParseSQLog gives "_SlowQueryLog.csv".
    suffix.Sprintf("_%s.csv", ExportName(Param("_parsemode")));
    DispositionHeaders(m_serverName.GetText(), suffix.GetText(), headers);
    // The tail goes last to keep the record order. For a short export it is the only piece and
    // holds the header as well.
    pieces.emplace_back(csv.GetText(), csv.GetLength());
    csv.Clear();
    m_request->SendResponsePieces(pieces, "text/csv", headers.GetText());
    // Set once the response has gone out through m_request; unlike the JSON modes, an export
    // leaves no result in m_body.
    m_replySent = 1;
    return 1;
}
