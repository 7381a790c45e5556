// Route-table factories of this folder; the objects not built yet answer through the
// handler base that they are not available.
#include "registry/webobjects.h"

#include "registry/connectionmgr.h"
#include "web/objectbase.h"

int ConnectionMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return ConnectionMgr::Create(request, passThrough, sessionKey);
}
