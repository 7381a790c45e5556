// EventMgr: the notifier of one monitored server, owned by the server's list entry. For now it
// keeps the server's name only; the notifier rounds come with the alerts subsystem.
#pragma once

#include "src/qxstring.h"

class ConnectionDetails;

class EventMgr {
public:
    explicit EventMgr(const ConnectionDetails& server);
    virtual ~EventMgr();
    EventMgr(const EventMgr&) = delete;
    EventMgr& operator=(const EventMgr&) = delete;

    const char* GetServerName() const { return m_serverName.GetText(); }

private:
    qxString m_serverName;
};
