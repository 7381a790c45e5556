// Route-table factories of the web objects of this folder (version).
// Each builds its web object over the request, answers it completely through the handler
// base and returns 1.
#pragma once

#include "src/qxstring.h"

class qxHttpRequest;

// VersionMgr: version and update check; the dispatcher lets it through without a session and
// the object checks the session itself (service/versionmgr.h).
int VersionMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
