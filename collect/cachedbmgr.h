// CacheDbMgr: the one access object of a monitored server's cache database (cache.data): the
// last evaluation of its counters, the dashboard texts per collection and the per-counter values
// per collection (resolved_monitors). Short-lived: built for one operation, used, deleted.
//
// Writers serialize through "BEGIN IMMEDIATE TRANSACTION" and the busy time-out; a write that
// fails is rolled back as a whole. The stop event (optional, not owned) is tested before each
// step of a write.
#pragma once

#include <cstdint>

class ConnectionDetails;
class qxEvent;
class qxSQLite;

class CacheDbMgr {
public:
    // Opens "<server directory>/cache.data" with a busy time-out of 30000 ms when shortTimeout
    // is non-zero (the dashboard pages), else 300000 ms. A file that cannot be opened leaves
    // the object closed (IsOpen 0).
    explicit CacheDbMgr(const ConnectionDetails& server, qxEvent* stop = nullptr, int shortTimeout = 0);
    ~CacheDbMgr();
    CacheDbMgr(const CacheDbMgr&) = delete;
    CacheDbMgr& operator=(const CacheDbMgr&) = delete;

    // 1 when the database is open; every user skips the cache otherwise.
    int IsOpen();
    // 1 when the stop event is set and signalled.
    int IsStopped();
    // Prepares, steps and finalizes one statement on db (the object's own when null). 1 or 0.
    int HandleTransaction(qxSQLite* db, const char* statement);
    // In one transaction: scope 0 deletes snapshot_monitors (returning 0 at once, with nothing
    // done, when it holds no row); scope 2 or withDashboards non-zero empties dashboard_mysql
    // and dashboard_system. resolved_monitors is not touched. 1 or 0.
    int ClearAll(int scope, int withDashboards);
    // Deletes the resolved-monitor rows older than limit (a collection time, Unix seconds).
    // flag is the caller's and not used here. 1 or 0.
    int PurgeResolvedMonitors(int64_t limit, int flag = 0);
    // Deletes the resolved-monitor rows of counter (gid, cid); cid 0: of every counter of group
    // gid; gid 0: of counter cid in any group; (0, 0): every row. 1 or 0.
    int DeleteResolvedMonitor(int gid, int cid);

private:
    int Run(const char* sql, const int64_t* binds, int count);
    void Rollback();

    qxEvent* m_stop;
    qxSQLite* m_db = nullptr;
};
