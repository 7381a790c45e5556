// Route-table factories of this folder; the objects not built yet answer through the
// handler base that they are not available.
#include "reports/webobjects.h"

#include "web/objectbase.h"

int ShowAllFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int DashBoardFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int DiskUsageInfoFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int DbMaintenanceFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int GraphFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int TrendFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int CompareConfigFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int TrackConfigChangesFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int ReplicationFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int WayBackMachineFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int QorvalAPIFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int OverviewMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}
