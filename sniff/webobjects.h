// Route-table factories of the web objects of this folder (query sniffing and profiling).
// Each builds its web object over the request, answers it completely through the handler
// base and returns 1.
#pragma once

#include "src/qxstring.h"

class qxHttpRequest;

// ProcessListMgr: process list.
int ProcessListMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// RealTimeProfilerMgr: real-time profiler sessions.
int RealTimeProfilerMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// RealtimeProfilerData: real-time profiler data.
int RealtimeProfilerDataFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
