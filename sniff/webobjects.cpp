// Route-table factories of this folder; the objects not built yet answer through the
// handler base that they are not available.
#include "sniff/webobjects.h"

#include "sniff/processlistmgr.h"
#include "web/objectbase.h"

int ProcessListMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<ProcessListMgr>(request, passThrough, sessionKey);
}

int RealTimeProfilerMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int RealtimeProfilerDataFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}
