// Route-table factories of this folder.
#include "registry/webobjects.h"

#include "registry/connectionmgr.h"
#include "web/objectbase.h"

// Passes the request, pass-through value and session key to ConnectionMgr::Create and returns its
// result.
int ConnectionMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return ConnectionMgr::Create(request, passThrough, sessionKey);
}
