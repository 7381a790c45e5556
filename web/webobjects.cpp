// Route-table factories of this folder.
#include "web/webobjects.h"

#include "src/qxhttprequest.h"
#include "web/rolemgr.h"

// Serves one request with its own RoleMgr; the session id must be set before the action runs and
// the response sent.
int RoleMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    RoleMgr object(request, passThrough);
    qxString action;
    action.SetAs(*request->GetParam("_action"));
    object.SetSessionId(sessionKey);
    object.DispatchAction(action.GetText());
    object.SendResponse();
    return 1;
}
