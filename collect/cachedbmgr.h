// CacheDbMgr: a monitored server's cache database (cache.data). For now it opens nothing and
// records every call, so the code that drives it can be tested.
#pragma once

#include <string>
#include <vector>

class ConnectionDetails;

class CacheDbMgr {
public:
    explicit CacheDbMgr(const ConnectionDetails& server);
    ~CacheDbMgr();
    CacheDbMgr(const CacheDbMgr&) = delete;
    CacheDbMgr& operator=(const CacheDbMgr&) = delete;

    // 1 when the database is open.
    int IsOpen();
    // Deletes every row of snapshot_monitors, dashboard_mysql and dashboard_system. 1 or 0.
    int ClearAll(int flag1, int flag2);
    // Deletes the resolved monitors older than the timestamp id. 1 or 0.
    int PurgeResolvedMonitors(int timestampId, int flag);
    // Deletes the resolved monitors of one counter; (0, 0) deletes every row. 1 or 0.
    int DeleteResolvedMonitor(int groupId, int counterId);

    // The calls made so far on every instance, one text each: "IsOpen",
    // "ClearAll(1,0)", "PurgeResolvedMonitors(17,1)", "DeleteResolvedMonitor(3,5)".
    static std::vector<std::string> GetCallsForTest();
    static void ClearCallsForTest();
    // What IsOpen answers (1 unless set).
    static void SetOpenForTest(int open);
};
