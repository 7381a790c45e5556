// ShowAuditLog: the audit plugin test.
#include "querylog/showauditlog.h"

#include <strings.h>

#include "src/qxmysql.h"

int ShowAuditLog::GetAuditPluginType(qxMysql& connection, qxString* error) {
    if (!connection.Query("SELECT * from information_schema.plugins WHERE PLUGIN_NAME='SERVER_AUDIT' OR "
                          "PLUGIN_NAME='audit_log'") ||
        !connection.StoreResult())
        return connection.GetErrorNumber() == 1227 ? kAuditLogPlugin : kNoAuditPlugin;
    const int nameColumn = connection.GetColumnIndex("PLUGIN_NAME");
    const int statusColumn = connection.GetColumnIndex("PLUGIN_STATUS");
    int serverAudit = 0, auditLog = 0, found = kNoAuditPlugin;
    while (found == kNoAuditPlugin && connection.FetchRow()) {
        const char* name = nameColumn >= 0 ? connection.GetValue(nameColumn) : nullptr;
        const char* status = statusColumn >= 0 ? connection.GetValue(statusColumn) : nullptr;
        if (!name) continue;
        const int active = status && strcasecmp(status, "ACTIVE") == 0;
        if (strcasecmp(name, "SERVER_AUDIT") == 0) {
            if (active) found = kServerAuditPlugin;
            serverAudit = 1;
        } else if (strcasecmp(name, "audit_log") == 0) {
            if (active) found = kAuditLogPlugin;
            auditLog = 1;
        }
    }
    connection.FreeResult();
    if (found != kNoAuditPlugin) return found;
    if (serverAudit) return kServerAuditPlugin;
    if (auditLog) return kAuditLogPlugin;
    if (error) error->SetAs("Audit plugin not installed on server!");
    return kNoAuditPlugin;
}
