/*
 * Reads the slow or general query log from the server's own log tables. ConnectInUtc has to
 * succeed first, because ReadPages works on the m_mysql session it opens and on times read in UTC.
 * ReadPages then passes each row to the derived reader's callback and ends by writing the fold or
 * choosing an error text.
 */
#include "querylog/querylogtablereader.h"

#include "querylog/logtablepages.h"
#include "querylog/populatefromgeneralquerylog.h"
#include "querylog/populatefromslowquerylog.h"

namespace {

const char kNoneInFrame[] =
    "No queries were found in the selected timeframe! <br> Make sure you have entered valid MySQL details.";

}  // namespace

template <class Base>
int QueryLogTableReader<Base>::ConnectInUtc(const ConnectionDetails& server) {
    if (this->IsCancelled() || !this->ConnectMySQL(server) || this->IsCancelled()) return 0;
    static const char kUtc[] = "SET time_zone = '+00:00'";
    if (!this->m_mysql.Execute(kUtc, static_cast<int>(sizeof(kUtc) - 1))) {
        this->SetError(this->m_mysql.GetErrorText());
        return 0;
    }
    return 1;
}

template <class Base>
int QueryLogTableReader<Base>::ReadPages(int slowLog, const AnalyzerFilter& filter, const char* const* names,
                                         int* columns, int count, const std::function<int()>& row) {
    LogTablePages pages;
    pages.pageSize = m_pageSize;
    MYSQL_RES* page = nullptr;
    const int read = ReadLogTablePages(*this, slowLog, filter, pages, [&]() -> int {
        // A changed result pointer marks a new page, so the names are not looked up again for each
        // row.
        if (this->m_mysql.GetResult() != page) {
            page = this->m_mysql.GetResult();
            for (int i = 0; i < count; ++i) columns[i] = this->m_mysql.GetColumnIndex(names[i]);
        }
        return row();
    });
    // Copied before the result is judged, so the offsets are there after a failed run too.
    m_pageOffsets = pages.offsets;
    const bool all = filter.startTime.CompareNoCase("all") == 0;
    if (read < 0) {
        if (!all)
            this->SetError(kNoneInFrame);
        else
            this->m_errorText.Sprintf(
                "Empty %s table! <br>* Make sure you have entered valid MySQL details. <br>* Make sure logging is "
                "enabled.",
                slowLog ? "Slow query log" : "General query log");
        return 0;
    }
    // No text is set here; whatever stopped the reading has to have set it.
    if (read == 0) {
        this->FinalizeStatements();
        return 0;
    }
    if (!this->FinishFold(filter)) return 0;
    if (this->DescribeFilteredOut(filter)) return 0;
    // With "all" there is no frame to miss, so even a run that counted no row succeeds.
    if (pages.counted || all) return this->SetProgress("FINISHED READING", 0, 0) ? 1 : 0;
    this->SetError(kNoneInFrame);
    return 0;
}

template class QueryLogTableReader<PopulateFromSlowQueryLog>;
template class QueryLogTableReader<PopulateFromGeneralQueryLog>;
