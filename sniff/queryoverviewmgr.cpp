// QueryOverviewMgr: forgets a removed server's event counts.
#include "sniff/queryoverviewmgr.h"

#include "registry/connectiondetails.h"
#include "service/configmgr.h"

QueryOverviewMgr* QueryOverviewMgr::GetInstance() {
    // Never freed: request threads may still use it while the process ends.
    static QueryOverviewMgr* instance = new QueryOverviewMgr;
    return instance;
}

void QueryOverviewMgr::RemoveServer(const ConnectionDetails* server) {
    if (!server || !g_ConfigMgr) return;
    g_ConfigMgr->RemoveEventCounts(server->directoryId.GetText());
}
