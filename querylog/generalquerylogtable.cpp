/*
 * Reads the general query log from the server's own table and folds its statement rows into the
 * work table. Populate sets the keys, target and source kind first, then connects; a failed
 * connect ends with 0. ReadRows passes each row to ParseRow, which fills the shared entry, and
 * only a result above 0 goes on to InsertOrCount.
 */
#include "querylog/generalquerylogtable.h"

#include "registry/connectiondetails.h"
#include "src/qxnormalize.h"

namespace {

// The order is that of kColumns: ParseRow uses these values as indexes into m_columns, so both
// lists change together.
enum { kEvent, kUserHost, kThread, kCommand, kArgument };
const char* const kColumns[5] = {"event_time", "user_host", "thread_id", "command_type", "argument"};

}  // namespace

int GeneralQueryLogTable::Populate(const AnalyzerFilter& filter, const LogFileDetails&,
                                   const ConnectionDetails& server, qxSQLite* target, const qxString& sessionKey,
                                   const qxString& taskKey, int*, int*) {
    SetWorkTableName(taskKey);
    SetProgressKeys(sessionKey, taskKey);
    SetTargetDb(target);
    SetSourceKind(kGeneralLog);
    if (!ConnectInUtc(server)) return 0;
    return ReadRows(filter);
}

int GeneralQueryLogTable::ReadRows(const AnalyzerFilter& filter) {
    return ReadPages(0, filter, kColumns, m_columns, 5, [&]() -> int {
        const int parsed = ParseRow(filter);
        if (parsed < 0) return -1;
        // A skipped row (0) falls through to 1, as a folded one does.
        if (parsed > 0 && !InsertOrCount(filter)) return -1;
        return 1;
    });
}

int GeneralQueryLogTable::ParseRow(const AnalyzerFilter& filter) {
    GeneralLogEntry& e = Entry();
    auto value = [this](int column) { return Value(m_columns, column); };
    const char* v = value(kCommand);
    e.commandType.SetAs(v ? v : "");
    v = value(kThread);
    e.connectionId.SetAs(v ? v : "");
    const char* argument = value(kArgument);
    // Statements sent as text ("Query") and run through the binary protocol ("Execute"), as the
    // file reader takes them; the argument is the statement alone. "Prepare" runs nothing.
    if (!argument || (e.commandType.CompareNoCase("Query") != 0 && e.commandType.CompareNoCase("Execute") != 0))
        return 0;
    const int maxLength = m_maxQueryLength;
    e.statement.SetAs(argument);
    if (filter.replaceLiterals) {
        const unsigned cut = maxLength > 0 && e.statement.GetLength() > static_cast<unsigned>(maxLength)
                                 ? static_cast<unsigned>(maxLength)
                                 : e.statement.GetLength();
        e.exampleQuery.SetAs(e.statement, static_cast<int>(cut));
        m_statement.Clear();
        // The input is e.statement's own buffer, so the result is built in m_statement and copied
        // back afterwards.
        NormalizeQuery(e.statement.GetText(), e.statement.GetLength(), m_statement, maxLength);
        e.statement.SetAs(m_statement);
    } else {
        e.exampleQuery.Clear();
    }
    v = value(kEvent);
    m_text.SetAs(v ? v : "");
    // Reached by statement rows only, so a bad time in a Connect row does not end in -1.
    if (!ParseLogTime(m_text, m_out, 0, 1)) return -1;
    e.entryTime.SetAs(m_out);
    v = value(kUserHost);
    e.userHost.SetAs(v ? v : "");
    m_entriesParsed = 1;
    return 1;
}
