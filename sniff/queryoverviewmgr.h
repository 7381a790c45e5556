// QueryOverviewMgr: the in-memory query-overview database of all servers. For now it keeps no
// rows and records which servers were removed from it.
#pragma once

#include <string>
#include <vector>

class QueryOverviewMgr {
public:
    // The process-wide manager (made on first use).
    static QueryOverviewMgr* GetInstance();
    // Drops the server's rows.
    void RemoveServer(const char* serverName);

    // The names given to RemoveServer so far.
    std::vector<std::string> GetRemovedForTest();
    void ClearRemovedForTest();

private:
    QueryOverviewMgr() = default;
};
