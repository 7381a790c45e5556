// The RDS audit-log helpers and the audit plugin test.
#include "querylog/auditlog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxdictionary.h"

namespace {

TEST(AuditLog, RdsAuditLogNameIsJudgedByTheFirstListedFile) {
    const struct {
        std::vector<std::string> names;
        int expected;
    } cases[] = {
        {{}, 0},
        {{"audit/audit.log.0"}, 1},
        {{"AUDIT/Audit.Log.12"}, 1},
        {{"audit/audit.log"}, 0},  // the rotated files only
        // Key order decides, not the order of arrival.
        {{"audit/server_audit.log", "audit/audit.log.1"}, 1},
        {{"audit/audit.log.1", "audit/aaa.log"}, 0},
        {{"error/mysql-error.log"}, 0},
    };
    for (const auto& c : cases) {
        qxDictionary files(0, qxDictionary::DeleteEntry);
        for (const std::string& name : c.names) files.Insert(name.c_str(), new qxString("10"));
        EXPECT_EQ(c.expected, AuditLog::IsRdsAuditLogName(files)) << (c.names.empty() ? "(none)" : c.names[0]);
    }
    EXPECT_STREQ("/rdsdbdata/log/audit/", AuditLog::GetRdsAuditLogDir());
}

}  // namespace
