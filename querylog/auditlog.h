// AuditLog: the Amazon RDS side of the audit-log readers. An RDS instance keeps its audit log
// as files "audit/audit.log.N" under one fixed directory, readable only through the RDS
// log-file interface.
#pragma once

#include "src/qxstring.h"

class ConnectionDetails;
class qxDictionary;

class AuditLog {
public:
    // Lists the instance's audit log files with the record's AWS settings. 1 with dir set to
    // GetRdsAuditLogDir() when the first listed name is an RDS audit log; 0 when the listing
    // failed or it is not.
    static int FindRdsAuditLog(const ConnectionDetails& record, qxString& dir);
    // Whether the first name of the list (in key order) begins with "audit/audit.log." (any
    // letter case). An empty list gives 0.
    static int IsRdsAuditLogName(const qxDictionary& files);
    // "/rdsdbdata/log/audit/".
    static const char* GetRdsAuditLogDir();
};
