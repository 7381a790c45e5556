// SlowQueryLogTable: the query-analyzer source for a server that writes its slow query log to
// `mysql`.`slow_log`. It counts the rows of the time frame, reads the newest `_rowlimit` rows (or
// all) in pages of at most 100000 rows in `start_time` order, and folds every row that passes the
// user/host filter.
//
// The reader's connection runs in UTC (QueryLogTableReader). Every row starts a fresh entry: a NULL number is absent, a NULL statement
// skips the row (still counted as read). Query and lock times keep their fractions.
#pragma once

#include <cstdint>
#include <vector>

#include "querylog/populatefromslowquerylog.h"
#include "querylog/querylogtablereader.h"

class SlowQueryLogTable : public QueryLogTableReader<PopulateFromSlowQueryLog> {
public:
    SlowQueryLogTable() = default;
    ~SlowQueryLogTable() override = default;

    int Populate(const AnalyzerFilter& filter, const LogFileDetails& file, const ConnectionDetails& server,
                 qxSQLite* target, const qxString& sessionKey, const qxString& taskKey, int* extraInfo,
                 int* rowsAffected) override;

private:
    int ConnectAndRead(const AnalyzerFilter& filter, const ConnectionDetails& server);
    int ReadRows(const AnalyzerFilter& filter);
    // false when the row is skipped (user/host filter, no statement).
    bool ParseRow(const AnalyzerFilter& filter);
    void PrepareStatement(const AnalyzerFilter& filter);

    int m_columns[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    qxString m_text, m_out, m_statement;
};
