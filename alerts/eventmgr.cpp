// EventMgr: the per-server notifier (the server's name only, for now).
#include "alerts/eventmgr.h"

#include "registry/connectiondetails.h"

EventMgr::EventMgr(const ConnectionDetails& server) { m_serverName.SetAs(server.name); }

EventMgr::~EventMgr() {}
