// Route-table factories of the web objects of this folder (counters and scripts).
// Each builds its web object over the request, answers it completely through the handler
// base and returns 1.
#pragma once

#include "src/qxstring.h"

class qxHttpRequest;

// CountersEdit: editor of script files.
int CountersEditFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// CustomizeCounter: counter customisation.
int CustomizeCounterFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// CounterVersionMgr: counter versions.
int CounterVersionMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
