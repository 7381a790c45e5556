// Route-table factories of this folder; the objects not built yet answer through the
// handler base that they are not available.
#include "querylog/webobjects.h"

#include "querylog/showauditlog.h"
#include "querylog/showproblemsql.h"
#include "web/objectbase.h"

int LogFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}

int ShowProblemSQLFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return ShowProblemSQL::Create(request, passThrough, sessionKey);
}

int ShowAuditLogFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return ShowAuditLog::Create(request, passThrough, sessionKey);
}
