#include "querylog/generalquerylogtable.h"

#include "querylog/logtablepages.h"
#include "registry/connectiondetails.h"
#include "src/qxnormalize.h"

namespace {

const char kNoneInFrame[] =
    "No queries were found in the selected timeframe! <br> Make sure you have entered valid MySQL details.";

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
    if (IsCancelled() || !ConnectMySQL(server) || IsCancelled()) return 0;
    static const char kUtc[] = "SET time_zone = '+00:00'";
    if (!m_mysql.Execute(kUtc, static_cast<int>(sizeof(kUtc) - 1))) {
        SetError(m_mysql.GetErrorText());
        return 0;
    }
    return ReadRows(filter);
}

int GeneralQueryLogTable::ReadRows(const AnalyzerFilter& filter) {
    LogTablePages pages;
    pages.pageSize = m_pageSize;
    MYSQL_RES* page = nullptr;
    const int read = ReadLogTablePages(*this, 0, filter, pages, [&]() -> int {
        if (m_mysql.GetResult() != page) {
            page = m_mysql.GetResult();
            for (int i = 0; i < 5; ++i) m_columns[i] = m_mysql.GetColumnIndex(kColumns[i]);
        }
        const int parsed = ParseRow(filter);
        if (parsed < 0) return -1;
        if (parsed > 0 && !InsertOrCount(filter)) return -1;
        return 1;
    });
    m_pageOffsets = pages.offsets;
    const bool all = filter.startTime.CompareNoCase("all") == 0;
    if (read < 0) {
        if (!all)
            SetError(kNoneInFrame);
        else
            m_errorText.Sprintf("Empty %s table! <br>* Make sure you have entered valid MySQL details. <br>* Make "
                                "sure logging is enabled.",
                                "General query log");
        return 0;
    }
    if (read == 0) {
        FinalizeStatements();
        return 0;
    }
    if (!FinishFold(filter)) return 0;
    if (pages.counted || all) return SetProgress("FINISHED READING", 0, 0) ? 1 : 0;
    SetError(kNoneInFrame);
    return 0;
}

int GeneralQueryLogTable::ParseRow(const AnalyzerFilter& filter) {
    GeneralLogEntry& e = Entry();
    auto value = [this](int column) -> const char* {
        return m_columns[column] < 0 ? nullptr : m_mysql.GetValue(m_columns[column]);
    };
    const char* v = value(kCommand);
    e.commandType.SetAs(v ? v : "");
    v = value(kThread);
    e.connectionId.SetAs(v ? v : "");
    const char* argument = value(kArgument);
    if (!argument || e.commandType.CompareNoCase("Query") != 0) return 0;
    const int maxLength = m_maxQueryLength;
    e.statement.SetAs(argument);
    if (filter.replaceLiterals) {
        const unsigned cut = maxLength > 0 && e.statement.GetLength() > static_cast<unsigned>(maxLength)
                                 ? static_cast<unsigned>(maxLength)
                                 : e.statement.GetLength();
        e.exampleQuery.SetAs(e.statement, static_cast<int>(cut));
        m_statement.Clear();
        NormalizeQuery(e.statement.GetText(), e.statement.GetLength(), m_statement, maxLength);
        e.statement.SetAs(m_statement);
    } else {
        e.exampleQuery.Clear();
    }
    v = value(kEvent);
    m_text.SetAs(v ? v : "");
    if (!ParseLogTime(m_text, m_out, 0, 1)) return -1;
    e.entryTime.SetAs(m_out);
    v = value(kUserHost);
    e.userHost.SetAs(v ? v : "");
    m_entriesParsed = 1;
    return 1;
}
