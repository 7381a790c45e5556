// RealTimeProfiler: records and replays a server's activity into session databases. For now only
// the operation the profiler-session save at stop uses is here, and it records its calls.
#pragma once

#include <string>
#include <vector>

class ConnectionDetails;

class RealTimeProfiler {
public:
    // When the session's database is attached to its connection: "DETACH DATABASE db", and
    // unless keep is 1 the attached mark is cleared. 1 or 0. (Records the call; 1.)
    static int DetachSessionDb(const ConnectionDetails& server, const char* sessionName, int keep);

    // The calls made so far, one text each: "DetachSessionDb(<server>,<session>,<keep>)".
    static std::vector<std::string> GetCallsForTest();
    static void ClearCallsForTest();
};
