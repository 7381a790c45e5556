// Route-table factories of the web objects of this folder (monitored servers).
// Each builds its web object over the request, answers it completely through the handler
// base and returns 1.
#pragma once

#include "src/qxstring.h"

class qxHttpRequest;

// ConnectionMgr: monitored servers; also answers requests without _object.
int ConnectionMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
