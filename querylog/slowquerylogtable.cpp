/*
 * Reads slow-query entries as rows of a server's log table and folds them into the work table.
 * Populate sets the keys and the target, ConnectAndRead opens the connection, and ReadRows has a
 * callback run for each row: ParseRow fills the shared Entry(), the filter decides,
 * PrepareStatement builds the stored texts, and the entry is written. Nothing is held from one row
 * to the next, as ParseRow resets the entry first.
 */
#include "querylog/slowquerylogtable.h"

#include <cstdlib>

#include "registry/connectiondetails.h"
#include "src/qxnormalize.h"

namespace {

const char kNoneParsed[] = "No queries were found!<br>Make sure you have entered the correct filename.";

// These values index kColumns and the row's values, so both lists must keep the same order.
enum { kStart, kUserHost, kQueryTime, kLockTime, kRowsSent, kRowsExamined, kSqlText, kDb };
const char* const kColumns[8] = {"start_time", "user_host", "query_time", "lock_time",
                                 "rows_sent",  "rows_examined", "sql_text", "db"};

}  // namespace

int SlowQueryLogTable::Populate(const AnalyzerFilter& filter, const LogFileDetails&, const ConnectionDetails& server,
                                qxSQLite* target, const qxString& sessionKey, const qxString& taskKey, int*, int*) {
    SetWorkTableName(taskKey);
    SetProgressKeys(sessionKey, taskKey);
    SetTargetDb(target);
    SetSourceKind(kSlowLog);
    SetServerName(server.name);
    if (IsCancelled()) return 0;
    return ConnectAndRead(filter, server);
}

// Returns 1 once a row has been parsed, even if the filters kept none, and 0 when connecting or
// reading failed or no row could be used.
int SlowQueryLogTable::ConnectAndRead(const AnalyzerFilter& filter, const ConnectionDetails& server) {
    // The page reader says what the filters left out when they left out everything.
    if (!ConnectInUtc(server) || !ReadRows(filter)) return 0;
    if (m_entriesParsed) return 1;
    SetError(kNoneParsed);
    return 0;
}

// The callback answers 1 for a stored row, 0 for a skipped one and -1 for a failed write.
int SlowQueryLogTable::ReadRows(const AnalyzerFilter& filter) {
    return ReadPages(1, filter, kColumns, m_columns, 8, [&]() -> int {
        if (!ParseRow(filter)) return 0;
        // Set ahead of the filter, so that rows which were merely filtered out do not lead to the
        // "no queries" message.
        m_entriesParsed = 1;
        int64_t time = 0;
        ParseInt64(Entry().entryTime, &time);
        if (!AdmitEntry(Entry().userHost, time, filter, true)) return 0;
        PrepareStatement(filter);
        return UpdateOrInsertIntoSQLite(Entry().statement, filter) ? 1 : -1;
    });
}

// A null sql_text rejects the row and a null user becomes empty text. Any other null column leaves
// the value that the reset gave it.
bool SlowQueryLogTable::ParseRow(const AnalyzerFilter& filter) {
    SlowLogEntry& e = Entry();
    e.Reset();
    e.db.Clear();
    auto value = [this](int column) { return Value(m_columns, column); };
    const char* v = value(kUserHost);
    e.userHost.SetAs(v ? v : "");
    v = value(kSqlText);
    if (!v) return false;
    e.statement.SetAs(v);
    if ((v = value(kStart)) != nullptr) {
        m_text.SetAs(v);
        if (ParseLogTime(m_text, m_out, 0, 1)) e.entryTime.SetAs(m_out);
    }
    if ((v = value(kQueryTime)) != nullptr) {
        m_text.SetAs(v);
        // The column holds a clock time. strtod on "00:01:30" itself would stop at the first colon
        // and give 0, so it is converted to seconds first.
        TimeToSeconds(m_text, m_out);
        e.queryTime = strtod(m_out.GetText(), nullptr);
    }
    if ((v = value(kLockTime)) != nullptr) {
        m_text.SetAs(v);
        TimeToSeconds(m_text, m_out);
        e.lockTime = strtod(m_out.GetText(), nullptr);
    }
    if ((v = value(kRowsSent)) != nullptr) e.rowsSent = strtoll(v, nullptr, 10);
    if ((v = value(kRowsExamined)) != nullptr) e.rowsExamined = strtoll(v, nullptr, 10);
    if ((v = value(kDb)) != nullptr) e.db.SetAs(v);
    return true;
}

void SlowQueryLogTable::PrepareStatement(const AnalyzerFilter& filter) {
    SlowLogEntry& e = Entry();
    const int maxLength = m_maxQueryLength;
    if (filter.replaceLiterals) {
        const unsigned cut =
            maxLength > 0 && e.statement.GetLength() > static_cast<unsigned>(maxLength) ? maxLength : e.statement.GetLength();
        // The example must be taken before the normalised text replaces e.statement below, or the
        // literals would be lost.
        e.exampleQuery.SetAs(e.statement, static_cast<int>(cut));
        m_statement.Clear();
        NormalizeQuery(e.statement.GetText(), e.statement.GetLength(), m_statement, maxLength);
        e.statement.SetAs(m_statement);
        // Here the check sees the normalised text, in the other branch the text as logged; the
        // third argument tells the two cases apart.
        e.explainable = IsSelectQuery(e.statement, m_newerServer, 0, maxLength);
    } else {
        e.explainable = IsSelectQuery(e.statement, m_newerServer, 1, maxLength);
        e.exampleQuery.SetAs(e.statement);
    }
}
