// UserMgr: end of the user and role stores, the login redirect and the stand-in factory.
#include "web/usermgr.h"

#include "platform/qxtrace.h"
#include "src/qxhttprequest.h"
#include "web/objectbase.h"

void UserMgr::FreeUserStore() { qxTrace("UserMgr::FreeUserStore"); }

int UserMgr::RedirectToLogin(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    ObjectBase object(request, passThrough);
    object.SetSessionId(sessionKey);
    object.SetRedirectPage("mlogin.html");
    return object.SendResponse();
}

int UserMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    ObjectBase object(request, passThrough);
    object.SetSessionId(sessionKey);
    if (request->GetParam("_action")->Compare("Login") == 0) {
        // No user store yet: every login is refused.
        object.SetContentType(ObjectBase::kTextPlain);
        object.m_bodyKind.SetAs("JSON");
        object.m_status.SetAs("FAILURE");
        object.m_body.Add("[{ \"ErrorMsg\":\"Authentication failed: Invalid username or password!\", ");
        object.m_body.Add("\"AuthSuccess\": \"false\" }]");
    } else {
        object.SetRedirectPage("mlogin.html");
    }
    return object.SendResponse();
}
