// Route-table factories of this folder.
#include "reports/webobjects.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "reports/compareconfig.h"
#include "reports/dbmaintenance.h"
#include "reports/diskusageinfo.h"
#include "reports/qorvalapi.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/objectbase.h"
#include "web/usermgr.h"

// Hands each routed request to the web object that serves it. A function here takes the request,
// the pass-through number and the session key and forwards them unchanged to the static Create of
// its class, whose result it returns. The functions keep no state of their own.
int DiskUsageInfoFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return DiskUsageInfo::Create(request, passThrough, sessionKey);
}

int DbMaintenanceFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return DbMaintenance::Create(request, passThrough, sessionKey);
}

int CompareConfigFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return CompareConfig::Create(request, passThrough, sessionKey);
}

int QorvalAPIFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return QorvalAPI::Create(request, passThrough, sessionKey);
}
