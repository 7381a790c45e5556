// Route-table factories of the web objects of this folder (alerts and notifications).
// Each builds its web object over the request, answers it completely through the handler
// base and returns 1.
#pragma once

#include "src/qxstring.h"

class qxHttpRequest;

// PrefMgr: global and notification preferences.
int PrefMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// EventLog: alerts page.
int EventLogFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
