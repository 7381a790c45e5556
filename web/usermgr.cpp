// UserMgr: end of the user and role stores.
#include "web/usermgr.h"

#include "platform/qxtrace.h"

void UserMgr::FreeUserStore() { qxTrace("UserMgr::FreeUserStore"); }
