// Route-table factories of this folder.
#include "querylog/webobjects.h"

#include "querylog/log.h"
#include "querylog/showauditlog.h"
#include "querylog/showproblemsql.h"
#include "web/objectbase.h"

// Forwards a request, its pass-through number and session key to the web object that answers it:
// Log runs through the RunWebObject template, the other two through their class's own static
// Create.
int LogFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<Log>(request, passThrough, sessionKey);
}

int ShowProblemSQLFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return ShowProblemSQL::Create(request, passThrough, sessionKey);
}

int ShowAuditLogFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return ShowAuditLog::Create(request, passThrough, sessionKey);
}
