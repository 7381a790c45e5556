// RealTimeSessionRegistry: the real-time profiler sessions of one monitored server, owned by the
// server's list entry and shared by every copy of its record.
//
// Each session has nine events (manual reset) that the profiler's threads and readers hand to
// each other:
//   0 stop the recording thread          5 no chart request is reading the session
//   2 the recording thread has ended     6 no data request is reading the session
//   3 the session is being saved         7 stop the writer thread
//                                        8 the writer keeps the recorded data
// (1 and 4 belong to the profiler itself), the path of its temporary data file and its start
// time.
//
// For now no recording thread runs: AddSession registers a session as a starting recording
// would, with events 5 and 6 set (nobody reads it), and setting event 0 also sets event 2 (there
// is no thread whose end to wait for). Likewise no watcher thread runs, so ending a session also
// sets event 4, the watcher's exit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "src/qxstring.h"
#include "src/qxthread.h"

class RealTimeSessionRegistry {
public:
    enum { kEventCount = 9 };

    explicit RealTimeSessionRegistry(const char* serverName);
    // Sets every event of every session (stops them) and frees the sessions.
    virtual ~RealTimeSessionRegistry();
    RealTimeSessionRegistry(const RealTimeSessionRegistry&) = delete;
    RealTimeSessionRegistry& operator=(const RealTimeSessionRegistry&) = delete;

    const char* GetServerName() const { return m_serverName.GetText(); }

    // Registers a session (replacing one of that name): its temporary data file and its start
    // time in Unix seconds. 1.
    int AddSession(const char* name, const char* tempFilePath, int64_t startTime);
    // flag 1 sets, 0 resets the event kind (0 to 8) of the named session; nothing happens for
    // an unknown session or kind.
    void SetSessionEvent(const char* name, int kind, int flag);
    // 1 when the event is set or the session is unknown, 0 when timeoutMs ran out (-1 waits
    // without limit). The session stays valid while it is waited on, also when it is removed.
    // pendingHint is the profiler's; unused here.
    int WaitSessionEvent(const char* name, int kind, int timeoutMs, int pendingHint = 0);
    // The session's temporary data-file path; out unchanged for an unknown session.
    void GetSessionFilePath(const char* name, qxString& out);
    // The session's start date as the local date "%b%d" in the C locale ("Dec12"); out
    // unchanged when the session or its time is unknown.
    void GetSessionDateLabel(const char* name, qxString& out);
    // Removes and frees the session.
    void RemoveSession(const char* name);
    // Ends every session (EndSession set), waits until each one's watcher has gone and leaves
    // the registry empty. 1.
    int StopAllSessions();
    int HasSession(const char* name);
    int GetSessionCount();

private:
    struct Session {
        qxEvent events[kEventCount];
        std::string tempFilePath;
        int64_t startTime = 0;
    };
    struct NoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::shared_ptr<Session> Find(const char* name);

    qxString m_serverName;
    qxRWLock m_lock{"real-time sessions"};
    std::map<std::string, std::shared_ptr<Session>, NoCaseLess> m_sessions;
};
