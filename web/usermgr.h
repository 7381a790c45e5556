// UserMgr: the user web object and the user and role stores. For now the stand-in: the end of
// the stores, the login redirect of refused sessions and the route-table factory of the rows
// "Login" and "UserMgr", which refuses every login and sends everything else to the login page.
#pragma once

#include "src/qxstring.h"

class qxHttpRequest;

class UserMgr {
public:
    // Waits until no user-management object is alive, writes the user store back and frees
    // the user and role stores. Nothing is loaded yet, so there is nothing to write or free.
    static void FreeUserStore();

    // Answers a request whose session was refused with the redirect to "mlogin.html" through
    // the handler base: a bare 302 on the path "/", else the "REDIRECT" envelope. Always 1.
    static int RedirectToLogin(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
};

// Route-table factory of the rows "Login" and "UserMgr". Always 1.
int UserMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
