// QueryOverviewMgr: the query overview's hook into server removal. The overview's own tables are
// built from each server's replaced_query_master; this manager only forgets a removed server's
// per-server event counts.
#pragma once

class ConnectionDetails;

class QueryOverviewMgr {
public:
    // The process-wide manager (made on first use, thread-safely; never freed).
    static QueryOverviewMgr* GetInstance();
    // Removes the server's entry, keyed by its four-digit directory name, from the configuration
    // manager's event-count map.
    void RemoveServer(const ConnectionDetails* server);

private:
    QueryOverviewMgr() = default;
};
