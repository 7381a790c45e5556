// PopulateFromSniffedData: the query-analyzer source over a server's sniffer.data with its
// per-day cache snifferCache.data. The daily sniffer-cache service makes one per server, sets
// its source kind to 2 and builds the server's cache. For now the build is recorded with the
// source kind.
#pragma once

#include "sniff/queryanalyzersource.h"

class ConnectionDetails;

class PopulateFromSniffedData : public QueryAnalyzerSource {
public:
    PopulateFromSniffedData() = default;
    ~PopulateFromSniffedData() override;
    // Builds the server's daily cache; non-zero on success.
    virtual int BuildSnifferCache(const ConnectionDetails& record);

    // What BuildSnifferCache answers (1 unless set).
    static void SetBuildResultForTest(int result);
};
