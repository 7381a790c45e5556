// QueryLogTableReader: what the slow and the general query log table readers share: the
// connection in UTC ("SET time_zone = '+00:00'", so the TIMESTAMP columns read as UTC text and
// agree with the server's UNIX_TIMESTAMP frame whatever the zones of the server and of this
// host), the page loop of ReadLogTablePages with the columns looked up by name on every page,
// and the texts of a read that found nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sniff/queryanalyzersource.h"

template <class Base>
class QueryLogTableReader : public Base {
public:
    // Rows per page (100000 unless a test sets a smaller one).
    void SetPageSizeForTest(int64_t rows) { m_pageSize = rows; }
    // The offsets of the pages read by the last run.
    const std::vector<int64_t>& GetPageOffsets() const { return m_pageOffsets; }

protected:
    // Connects to the server in UTC. 1, or 0 with the error text (also when cancelled).
    int ConnectInUtc(const ConnectionDetails& server);
    // Reads the pages of `mysql`.`slow_log` (slowLog 1) or `mysql`.`general_log`: columns[i] gets
    // the result index of names[i] (-1 when missing), then row() handles the current row: 1
    // counts it, 0 skips it, -1 ends the reading. 1 when every page was read and the fold
    // written, else 0 with the error text (none after a cancel).
    int ReadPages(int slowLog, const AnalyzerFilter& filter, const char* const* names, int* columns, int count,
                  const std::function<int()>& row);
    // The value of a looked-up column of the current row, null for NULL or a missing column.
    const char* Value(const int* columns, int column) {
        return columns[column] < 0 ? nullptr : this->m_mysql.GetValue(columns[column]);
    }

private:
    int64_t m_pageSize = 100000;
    std::vector<int64_t> m_pageOffsets;
};
