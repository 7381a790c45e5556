// AuditLog: the RDS audit-log helpers.
#include "querylog/auditlog.h"

#include <strings.h>

#include "registry/connectiondetails.h"
#include "src/qxdictionary.h"
#include "src/qxrdsclient.h"

namespace {

const char kRdsAuditLogPrefix[] = "audit/audit.log.";

}  // namespace

int AuditLog::FindRdsAuditLog(const ConnectionDetails& record, qxString& dir) {
    qxDictionary files(0, qxDictionary::DeleteEntry);
    if (!CallRdsApi(record.aws, kRdsListLogFiles, &files, nullptr, nullptr, 0, kRdsFilterAudit)) return 0;
    if (!IsRdsAuditLogName(files)) return 0;
    dir.SetAs(GetRdsAuditLogDir());
    return 1;
}

int AuditLog::IsRdsAuditLogName(const qxDictionary& files) {
    qxDictionaryIterator it(files);
    const qxDictionaryEntry* first = it.First();
    if (!first || !first->key) return 0;
    return strncasecmp(first->key->GetText(), kRdsAuditLogPrefix, sizeof(kRdsAuditLogPrefix) - 1) == 0;
}

const char* AuditLog::GetRdsAuditLogDir() { return "/rdsdbdata/log/audit/"; }
