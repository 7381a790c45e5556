// ShowProblemSQL: result rows as JSON objects (first output, sorted and paged reads, details)
// and as the CSV download.
//
// Every JSON value is escaped; the statement and database values are HTML-escaped as well, as
// the page shows them as markup. The statement with its literals ("orgquery", "ExampleQuery")
// is rendered and exported only for users with the show-literals right.
#include <cstdlib>
#include <cstring>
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

bool Is(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

bool IsAnyOf(const char* name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (Is(name, n)) return true;
    return false;
}

void Units(const char* value, qxString& out) { FormatWithUnits(strtod(value, nullptr), out, 1000); }

void LeftTrimmed(const char* value, qxString& out) { out.SetAs(value + strspn(value, " \t\r\n")); }

// A value divided by the row's count ("%d" of the integer result).
void PerCount(const char* value, double count, qxString& out) {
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

int ShowProblemSQL::SkipColumn(const char* name, int mode) const {
    if (mode == kModeExport && (Is(name, "CRC") || Is(name, "Snapshot_Query_Id"))) return 1;
    if (!m_filter.includeUserHost && Is(name, "User_Host")) return 1;
    if (!m_showLiterals && (Is(name, "orgquery") || Is(name, "ExampleQuery"))) return 1;
    return 0;
}

void ShowProblemSQL::FormatCsvCell(int kind, const char* name, const char* value, double count, qxString& out) {
    if (kind == 1) {
        if (Is(name, "Count"))
            Units(value, out);
        else if (IsAnyOf(name, {"Query", "ExampleQuery"}))
            LeftTrimmed(value, out);
        else
            out.SetAs(value);
        return;
    }
    if (kind == 0) {
        if (IsAnyOf(name, {"rows affected", "merge passes"})) {
            if (strcmp(value, "-1") == 0) {
                out.SetAs("(n/a)");
            } else {
                const double v = strtod(value, nullptr);
                FormatWithUnits(count > 0 ? static_cast<double>(static_cast<long long>(v / count)) : v, out, 1000);
            }
        } else if (IsAnyOf(name, {"Total", "Avg", "Max", "locktime"})) {
            FormatDuration(strtod(value, nullptr), out);
        } else if (IsAnyOf(name, {"firstseen", "lastseen"})) {
            FormatLocalTime(strtoll(value, nullptr, 10), " %b  %d, %y %X", out);
        } else if (IsAnyOf(name, {"Query", "ExampleQuery", "Db"})) {
            LeftTrimmed(value, out);
        } else if (IsAnyOf(name, {"Count", "rowssent", "rowsexamined"})) {
            Units(value, out);
        } else if (IsAnyOf(name, {"File sort", "File sort on disk", "Full join", "Full scan", "Priority queue",
                                  "Temp table", "Temp table on disk"})) {
            out.SetAs(strcmp(value, "1") == 0 ? "Yes" : strcmp(value, "0") == 0 ? "No" : "(n/a)");
        } else {
            out.SetAs(value);
        }
        return;
    }
    if (IsAnyOf(name, {"Total", "Avg", "Max"})) {
        FormatDuration(strtod(value, nullptr), out);
    } else if (IsAnyOf(name, {"firstseen", "lastseen"})) {
        FormatLocalTime(strtoll(value, nullptr, 10), " %b  %d, %y %X", out);
    } else if (IsAnyOf(name, {"query", "orgquery", "db"})) {
        LeftTrimmed(value, out);
    } else if (IsAnyOf(name, {"count", "rowssent", "rowsexamined", "rowsaffected", "errcount", "success", "warningcount",
                              "tempdisktables", "tempmemtables", "selectfulljoin", "selectrange", "selectrangecheck",
                              "selectscan", "sortmergepasses", "sortrange", "sortrows", "sortscan", "fulltablescans",
                              "noindexused", "nogoodindexused"})) {
        Units(value, out);
    } else {
        out.SetAs(value);
    }
}

void ShowProblemSQL::WriteCsvHeader(sqlite3_stmt* stmt, qxString& out, int kind, const qxString& separator,
                                    const qxString& terminator) {
    const int columns = sqlite3_column_count(stmt);
    int written = 0;
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        if (SkipColumn(name, kModeExport)) continue;
        if (written++) out.Add(separator);
        AppendCsvField(out, CsvHeaderName(kind, name));
        if (Is(name, "Query Occurrence")) out.Append("( % )");
    }
    out.Add(terminator);
}

int ShowProblemSQL::RenderRows(sqlite3_stmt* stmt, qxString& out, int kind, int mode, const qxString& separator,
                               const qxString& terminator) {
    const int columns = sqlite3_column_count(stmt);
    int countColumn = -1, idColumn = -1, dbColumn = -1, crcColumn = -1, userHostColumn = -1;
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        if (Is(name, "count")) countColumn = i;
        if (Is(name, "Snapshot_Query_Id")) idColumn = i;
        if (Is(name, "db")) dbColumn = i;
        if (Is(name, "CRC")) crcColumn = i;
        if (Is(name, "User_Host")) userHostColumn = i;
    }
    const int json = mode != kModeExport;
    const int sparkline = json && (kind == 2 || kind == 3) && m_source && g_ConfigMgr && g_ConfigMgr->GetQALineGraph() == 1;
    qxString cell, name, points, user, host;
    int rowCount = 0;
    while (m_workDb.GetLastResult() == SQLITE_ROW) {
        if (json) out.Append(rowCount ? ", {" : " {");
        ++rowCount;
        const double count = countColumn >= 0 ? sqlite3_column_double(stmt, countColumn) : 0;
        int written = 0;
        for (int i = 0; i < columns; ++i) {
            const char* column = sqlite3_column_name(stmt, i);
            if (SkipColumn(column, mode)) continue;
            const unsigned char* raw = sqlite3_column_text(stmt, i);
            const char* value = raw ? reinterpret_cast<const char*>(raw) : "(n/a)";
            if (!json) {
                if (written++) out.Add(separator);
                FormatCsvCell(kind, column, value, count, cell);
                AppendCsvField(out, cell.GetText(), static_cast<int>(cell.GetLength()));
                continue;
            }
            if (Is(column, "Snapshot_Query_Id")) continue;
            if (kind == 0 && Is(column, "rowsaffected")) {
                if (!m_isRowsAffected) continue;
                if (strcmp(value, "-1") == 0)
                    cell.SetAs("(n/a)");
                else
                    PerCount(value, count, cell);
            } else if (kind == 0 && IsAnyOf(column, {"is_file_sort", "is_file_sort_disk", "is_full_join", "is_full_scan",
                                                     "is_priority_queue", "is_temp_table", "is_temp_table_disk"})) {
                if (!m_isExtraInfo) continue;
                cell.SetAs(strcmp(value, "1") == 0 ? "Yes" : strcmp(value, "0") == 0 ? "No" : "(n/a)");
            } else if (kind == 0 && Is(column, "merge_passes")) {
                if (!m_isExtraInfo) continue;
                if (strcmp(value, "-1") == 0)
                    cell.SetAs("(n/a)");
                else
                    PerCount(value, count, cell);
            } else if (IsAnyOf(column, {"query", "orgquery", "db"})) {
                LeftTrimmed(value, cell);
            } else {
                cell.SetAs(value);
            }
            cell.EscapeJSON();
            if (IsAnyOf(column, {"query", "orgquery", "db"})) cell.EscapeHTML(1);
            name.SetAs(column);
            name.EscapeJSON();
            out.AddSprintf("%s\"%s\":\"", written++ ? ", " : "", name.GetText());
            out.Append(cell);
            out.Append("\"");
        }
        if (sparkline) {
            user.Clear();
            host.Clear();
            if (m_filter.includeUserHost && userHostColumn >= 0) {
                const char* uh = reinterpret_cast<const char*>(sqlite3_column_text(stmt, userHostColumn));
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
            points.EscapeJSON();
            out.AddSprintf("%s\"SPARKLINEVAL\":\"", written ? ", " : "");
            out.Append(points);
            out.Append("\"");
        }
        if (mode == kModeFirstOutput && g_SessionMgr && g_SessionMgr->IsTaskCancelled(m_sessionKey, m_taskKey)) {
            out.Append("}");
            return 0;
        }
        if (!m_workDb.Step(&stmt, 1)) {
            if (json) out.Append("}");
            m_status.SetAs("FAILURE");
            LogFailure(m_workDb.GetErrorText());
            return 0;
        }
        out.Append(json ? "}" : terminator.GetText());
    }
    return 1;
}

int ShowProblemSQL::RunResultQuery(const qxString& sql, int mode, int kind, const int64_t* crc) {
    if (mode == kModeFirstOutput && !SetProgress("PREPARING OUTPUT...", 0, 0)) return 0;
    sqlite3_stmt* stmt = nullptr;
    int ok = m_workDb.Prepare(&stmt, sql);
    if (ok && crc) m_workDb.BindInt64(&stmt, 1, *crc);
    if (ok) ok = m_workDb.Step(&stmt, 1);
    if (!ok) {
        qxString message;
        message.SetAs(m_workDb.GetHandle() ? sqlite3_errmsg(m_workDb.GetHandle()) : "");
        LogFailure(m_workDb.GetErrorText());
        m_workDb.Finalize(&stmt);
        m_status.SetAs("FAILURE");
        SetContentType(kApplicationJson);
        m_bodyKind.Clear();
        m_body.SetAs(message);
        return 0;
    }
    qxString separator, terminator;
    if (mode != kModeExport) {
        m_body.Append("[");
        ok = RenderRows(stmt, m_body, kind, mode, separator, terminator);
        m_body.Append("]");
        m_workDb.Finalize(&stmt);
        return ok;
    }
    GetCsvSeparators(separator, terminator);
    qxString csv;
    WriteCsvHeader(stmt, csv, kind, separator, terminator);
    ok = RenderRows(stmt, csv, kind, mode, separator, terminator);
    m_workDb.Finalize(&stmt);
    if (!ok) {
        m_status.SetAs("FAILURE");
        m_bodyKind.Clear();
        m_body.SetAs("The export could not be made.");
        return 0;
    }
    qxString headers, suffix;
    suffix.Sprintf("_%s.csv", ExportName(Param("_parsemode")));
    DispositionHeaders(m_serverName.GetText(), suffix.GetText(), headers);
    m_request->SendResponse(csv.GetText(), static_cast<int>(csv.GetLength()), "text/csv", headers.GetText(), 0, 0);
    m_replySent = 1;
    return 1;
}
