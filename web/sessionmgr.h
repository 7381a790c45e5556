// SessionMgr: the table of logged-in sessions. Created at start-up, freed by the stop routine.
#pragma once

class SessionMgr {
public:
    SessionMgr();
    virtual ~SessionMgr();
    SessionMgr(const SessionMgr&) = delete;
    SessionMgr& operator=(const SessionMgr&) = delete;
};

// The process-wide session table; created by main, freed by the stop routine.
extern SessionMgr* g_SessionMgr;
