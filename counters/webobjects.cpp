// Route-table factories of this folder; the objects not built yet answer through the
// handler base that they are not available.
#include "counters/webobjects.h"

#include "counters/countersedit.h"
#include "counters/customizecounter.h"
#include "web/objectbase.h"

int CountersEditFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return CountersEdit::Create(request, passThrough, sessionKey);
}

int CustomizeCounterFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return CustomizeCounter::Create(request, passThrough, sessionKey);
}

int CounterVersionMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return SendNotAvailable(request, passThrough, sessionKey);
}
