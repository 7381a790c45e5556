// Route-table factories of this folder.
#include "alerts/webobjects.h"

#include "alerts/eventlog.h"
#include "alerts/prefmgr.h"

#include "web/objectbase.h"

// Checks no rights here; PrefMgr's own actions must refuse a user without them.
int PrefMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return PrefMgr::Create(request, passThrough, sessionKey);
}

// Create's result is returned unchanged, so the header's promised 1 depends on it.
int EventLogFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return EventLog::Create(request, passThrough, sessionKey);
}
