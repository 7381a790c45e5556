// Route-table factories of the web objects of this folder (dashboards, reports and the JSON interface).
// Each builds its web object over the request, answers it completely through the handler
// base and returns 1.
#pragma once

#include "src/qxstring.h"

class qxHttpRequest;

// ShowAll: all-monitors view.
int ShowAllFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// DashBoard: dashboards.
int DashBoardFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// DiskUsageInfo: disk usage.
int DiskUsageInfoFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// DbMaintenance: rebuild of data files.
int DbMaintenanceFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// Graph: charts.
int GraphFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// Trend: trend reports.
int TrendFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// CompareConfig: configuration comparison.
int CompareConfigFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// TrackConfigChanges: configuration change tracking.
int TrackConfigChangesFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// Replication: replication topology.
int ReplicationFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// WayBackMachine: historical browser.
int WayBackMachineFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// QorvalAPI: JSON interface; reached without a session cookie, authenticates its callers itself.
int QorvalAPIFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
// OverviewMgr: all-servers overview.
int OverviewMgrFactory(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
