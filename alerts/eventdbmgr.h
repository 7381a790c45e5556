// EventDBMgr: the events store of a monitored server (events.data). For now a stand-in: the
// events retention after each MySQL collection keeps its gate (the counts below) and records
// its call, but deletes nothing.
#pragma once

#include <string>
#include <vector>

class ConnectionDetails;

class qxSQLite;

class EventDBMgr {
public:
    // Events retention behind the gate of the sample purge: nothing when purging_limit is below
    // 1; otherwise one more cycle is counted in *cycles, and the retention is due only when
    // capture_interval times *collections is above 86400 and at least purging_limit, and
    // capture_interval times *cycles is at least 3600; then *cycles becomes 1 and, once the
    // retention is done, *collections 0. 1 when nothing was due or the retention succeeded.
    static int CleanEventDatabase(const ConnectionDetails& server, int* collections, int* cycles);

    // The alert state of a counter (GID, CID) in the server's events database. Answers 1 until
    // the events are kept.
    static int GetCounterAlertState(qxSQLite& events, const char* gid, const char* cid);

    // The calls made so far, one text each: "CleanEventDatabase(db1,0)" (1 when it was due).
    static std::vector<std::string> GetCallsForTest();
    static void ClearCallsForTest();
};
