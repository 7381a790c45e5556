// RealTimeSessionRegistry: the real-time profiler sessions of one monitored server, owned by the
// server's list entry. For now it holds no session: every lookup finds none.
#pragma once

#include "src/qxstring.h"

class RealTimeSessionRegistry {
public:
    explicit RealTimeSessionRegistry(const char* serverName);
    virtual ~RealTimeSessionRegistry();
    RealTimeSessionRegistry(const RealTimeSessionRegistry&) = delete;
    RealTimeSessionRegistry& operator=(const RealTimeSessionRegistry&) = delete;

    const char* GetServerName() const { return m_serverName.GetText(); }

private:
    qxString m_serverName;
};
