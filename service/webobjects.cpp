// Route-table factories of this folder.
#include "service/webobjects.h"

#include "service/versionmgr.h"

int VersionMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    VersionMgr object(request, passThrough);
    // Set first, so PerformAction can replace it with the key from a cookie that validates.
    object.SetSessionId(sessionKey);
    object.PerformAction();
    object.SendResponse();
    return 1;
}
