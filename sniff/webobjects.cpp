// Route-table factories of this folder.
#include "sniff/webobjects.h"

#include "sniff/processlistmgr.h"
#include "sniff/realtimeprofilerdata.h"
#include "sniff/realtimeprofilermgr.h"
#include "web/objectbase.h"

// Each factory serves one request with one web object: two leave the whole run to RunWebObject,
// while the profiler data factory creates, dispatches and answers by hand, since an action there
// may already have sent the reply.
int ProcessListMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<ProcessListMgr>(request, passThrough, sessionKey);
}

int RealTimeProfilerMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<RealTimeProfilerMgr>(request, passThrough, sessionKey);
}

int RealtimeProfilerDataFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    RealtimeProfilerData object(request, passThrough);
    // Set before Dispatch, so that the action runs with the session key in place.
    object.SetSessionId(sessionKey);
    object.Dispatch(*request->GetParam("_action"));
    // The CSV export writes its own reply.
    if (!object.ReplySent()) object.SendResponse();
    return 1;
}
