// RealTimeProfilerMgr: the real-time profiler's handling of a server's sessions and session
// files. For now only what the server registry needs when a server is deleted is here.
#pragma once

class RealTimeProfilerMgr {
public:
    // Ends every profiler session of the server and removes its realtimedata directory with
    // every file in it. Nothing happens for a server that is not in the list. 1, or 0 when
    // the directory could not be removed (logged).
    static int RemoveServerSessions(const char* serverName);
    // mode 0: removes the server's temporary recording files ("tmp_rt_*.data" and their SQLite
    // companions); mode 1: every file of the directory and the directory itself. A missing
    // directory is not an error. 1 or 0 (logged).
    static int RemoveServerRealTimeData(const char* serverName, int mode);
};
