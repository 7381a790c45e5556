// Route-table factories of this folder.
#include "collect/webobjects.h"

#include "collect/udocustomizationmgr.h"

int UdoMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return UdoCustomizationMgr::Create(request, passThrough, sessionKey);
}
