// QueryAnalyzerSource: the common base of the query-analyzer sources (slow and general query
// logs, sniffed data). For now only the source kind is kept (and recorded).
#pragma once

class QueryAnalyzerSource {
public:
    // 0 slow log, 1 general log, 2 sniffed data (the daily sniffer cache), 3 sniffed data for a
    // time frame.
    enum { kSlowLog = 0, kGeneralLog = 1, kSniffedData = 2, kSniffedTimeFrame = 3 };

    virtual ~QueryAnalyzerSource();
    void SetSourceKind(int kind);
    int GetSourceKind() const { return m_sourceKind; }

protected:
    QueryAnalyzerSource() = default;

private:
    int m_sourceKind = kSlowLog;
};
