// SessionMgr: the session table (empty for now).
#include "web/sessionmgr.h"

#include "platform/qxtrace.h"

SessionMgr* g_SessionMgr = nullptr;

SessionMgr::SessionMgr() { qxTrace("SessionMgr::SessionMgr"); }

SessionMgr::~SessionMgr() { qxTrace("SessionMgr::~SessionMgr"); }
