/*
 * Counts the filtered rows first, turns that count into an offset window, then runs one select per
 * page on the source's connection, handing over each row while it is current.
 */
#include "querylog/logtablepages.h"

int ReadLogTablePages(QueryAnalyzerSource& source, int slowLog, const AnalyzerFilter& filter, LogTablePages& pages,
                      const std::function<int()>& row) {
    qxString where, sql;
    source.BuildTimeFilter(slowLog, filter, where);
    int64_t count = 0;
    if (!source.CountLogTableRows(slowLog, &count, where)) return 0;
    source.GetMysql().FreeResult();
    if (source.IsCancelled()) return 0;
    if (count == 0) return -1;
    int64_t offset = 0;
    const int64_t limit = source.GetRowWindow(filter, count, &offset);
    const int64_t toRead = limit > 0 && limit < count ? limit : count;
    // The caller's pageSize must be above 0: it is also the loop's step, and 0 would never reach
    // stop.
    const int64_t pageSize = toRead < pages.pageSize ? toRead : pages.pageSize;
    const int64_t stop = offset + toRead;
    pages.offsets.clear();
    pages.counted = 0;
    for (; offset < stop; offset += pageSize) {
        if (source.IsCancelled()) return 0;
        // The last page is cut to the window: offset 150000 with 250000 rows to read gives pages
        // of 100000, 100000 and 50000.
        source.BuildLogTableSelect(sql, where, offset, stop - offset < pageSize ? stop - offset : pageSize, slowLog);
        if (!source.ExecuteOnServer(sql)) return 0;
        pages.offsets.push_back(offset);
        qxMysql& mysql = source.GetMysql();
        while (mysql.FetchRow()) {
            // Skipped rows leave counted unchanged, so progress can repeat at the same value.
            if (pages.counted % 100 == 0 && !source.SetProgress("READING ROWS...", toRead, pages.counted)) {
                mysql.FreeResult();
                return 0;
            }
            const int handled = row();
            if (handled < 0) {
                mysql.FreeResult();
                return 0;
            }
            pages.counted += handled;
        }
        mysql.FreeResult();
    }
    return 1;
}
