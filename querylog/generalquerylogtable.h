// GeneralQueryLogTable: the query-analyzer source for a server that writes its general query log
// to `mysql`.`general_log`. It reads the newest `_rowlimit` rows of the time frame (or all) in
// pages of at most 100000 rows in `event_time` order and folds the rows of command type "Query"
// and "Execute" (the argument is the statement alone); Connect, Quit, Prepare and the other rows
// count as read.
//
// As for the slow-log table, the connection runs in UTC (QueryLogTableReader), and every row starts a fresh entry: a row with a NULL `argument` adds
// nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "querylog/populatefromgeneralquerylog.h"
#include "querylog/querylogtablereader.h"

class GeneralQueryLogTable : public QueryLogTableReader<PopulateFromGeneralQueryLog> {
public:
    GeneralQueryLogTable() = default;
    ~GeneralQueryLogTable() override = default;

    int Populate(const AnalyzerFilter& filter, const LogFileDetails& file, const ConnectionDetails& server,
                 qxSQLite* target, const qxString& sessionKey, const qxString& taskKey, int* extraInfo,
                 int* rowsAffected) override;

private:
    int ReadRows(const AnalyzerFilter& filter);
    // 1 a statement row to fold, 0 a row only counted, -1 a time that does not convert.
    int ParseRow(const AnalyzerFilter& filter);

    int m_columns[5] = {-1, -1, -1, -1, -1};
    qxString m_text, m_out, m_statement;
};
