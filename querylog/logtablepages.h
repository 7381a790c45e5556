// The page loop of the log-table readers (`mysql`.`slow_log` and `mysql`.`general_log`): counts
// the rows of the time frame, then reads the newest `_rowlimit` rows (or all) in pages, in time
// order, publishing "READING ROWS..." every 100 counted rows.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sniff/queryanalyzersource.h"

struct LogTablePages {
    int64_t pageSize = 100000;     // rows per page at most
    std::vector<int64_t> offsets;  // of the pages read
    int64_t counted = 0;           // rows the row handler counted
};

// row() handles the current row of source.GetMysql(): 1 counts it, 0 skips it, -1 ends the
// reading. Answers 1 when every page was read, 0 when the reading ended (a failed statement
// leaves the server's text in the source's error text; a refused progress update or a cancel
// leaves none), -1 when the time frame holds no row.
int ReadLogTablePages(QueryAnalyzerSource& source, int slowLog, const AnalyzerFilter& filter, LogTablePages& pages,
                      const std::function<int()>& row);
