// Route-table factories of this folder.
#include "counters/webobjects.h"

#include "counters/countersedit.h"
#include "counters/counterversionmgr.h"
#include "counters/customizecounter.h"

// Each function hands its request, pass-through value and session key unchanged to the static
// Create of one class and returns that result as is, so behaviour and return values are decided
// there, not here.
int CountersEditFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return CountersEdit::Create(request, passThrough, sessionKey);
}

int CustomizeCounterFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return CustomizeCounter::Create(request, passThrough, sessionKey);
}

int CounterVersionMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return CounterVersionMgr::Create(request, passThrough, sessionKey);
}
