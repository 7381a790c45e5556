// CacheMgr: the per-server dashboard counter cache (the server's name only, for now).
#include "collect/cachemgr.h"

#include "registry/connectiondetails.h"

CacheMgr::CacheMgr(const ConnectionDetails& server) { m_serverName.SetAs(server.name); }

CacheMgr::~CacheMgr() {}
