// CacheMgr: the dashboard counter cache of one monitored server, owned by the server's list
// entry. For now it keeps the server's name only; the evaluation comes with the cache issue.
#pragma once

#include "src/qxstring.h"

class ConnectionDetails;

class CacheMgr {
public:
    explicit CacheMgr(const ConnectionDetails& server);
    virtual ~CacheMgr();
    CacheMgr(const CacheMgr&) = delete;
    CacheMgr& operator=(const CacheMgr&) = delete;

    const char* GetServerName() const { return m_serverName.GetText(); }

private:
    qxString m_serverName;
};
