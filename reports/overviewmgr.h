// OverviewMgr: the web object of the all-servers overview. One object per request on the
// connection thread's stack; its factory dispatches "_action" (any letter case) and sends the
// reply through the handler base.
#pragma once

#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class qxHttpRequest;

class OverviewMgr : public ObjectBase {
public:
    OverviewMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

    // The route-table factory: builds the object, keeps the session key, runs the action and
    // answers. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // Runs the named action; an unknown name does nothing. 1 when an action ran.
    int HandleAction(const char* action);

    // One status object per server the session's user may see, in list order: directory,
    // name, tags, MySQL user, host and port, data capture, open critical and warning events
    // and whether the server answered (the stored counts, no wait).
    int GetAllServerStatusDetails();

    // The status object of one server, every value a JSON string (texts JSON-escaped).
    static void WriteStatusJson(const ConnectionDetails& record, int critical, int warnings, int available,
                                qxString& out);
};
