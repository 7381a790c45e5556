// ShowAuditLog: the audit-log analysis of a monitored server. Its plugin test is also used by
// the server form.
#pragma once

#include "src/qxstring.h"

class qxMysql;

class ShowAuditLog {
public:
    enum { kNoAuditPlugin = 0, kAuditLogPlugin = 1, kServerAuditPlugin = 2 };

    // Which audit plugin the connected server has: 2 the MariaDB plugin SERVER_AUDIT, 1
    // "audit_log", 0 none (error, when given, becomes "Audit plugin not installed on server!").
    // An active plugin wins over an inactive one. A user who may not read the plugin table
    // (error 1227) is answered 1; any other failed query 0.
    static int GetAuditPluginType(qxMysql& connection, qxString* error);
};
