// Route-table factories of the web objects of this folder (custom objects).
// Each builds its web object over the request, answers it completely through the handler
// base and returns 1.
#pragma once

#include "src/qxstring.h"

class qxHttpRequest;

// UdoMgr: custom objects.
int UdoMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
