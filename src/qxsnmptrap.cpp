// SNMP traps: library end.
#include "src/qxsnmptrap.h"

#include "platform/qxtrace.h"

void qxSnmpTrapMgr::Shutdown() { qxTrace("qxSnmpTrapMgr::Shutdown"); }
