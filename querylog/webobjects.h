// Route-table factories of the web objects of this folder (query-log and audit-log analysis).
// Each builds its web object over the request, answers it completely through the handler
// base and returns 1.
#pragma once

#include "src/qxstring.h"

class qxHttpRequest;

// Log: viewer of the system's own log.
int LogFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// ShowProblemSQL: query analyzer.
int ShowProblemSQLFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// ShowAuditLog: audit-log analysis.
int ShowAuditLogFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
