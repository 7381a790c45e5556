// Shared pieces of the audit-log reader tests: record stamps, the reader settings of a frame and
// one run of a reader into the "t1" table of the session "A".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "querylog/auditlog.h"
#include "registry/connectiondetails.h"
#include "src/qxsqlite.h"
#include "tests/common/testenv.h"
#include "tests/querylog/querylog_test_util.h"
#include "tests/src/qxsshtest.h"
#include "web/sessionmgr.h"

namespace audittest {

// t as "YYYYMMDD hh:mm:ss" (or format) in the local zone, or in UTC with utc set.
inline std::string Stamp(int64_t t, int utc = 0, const char* format = "%Y%m%d %H:%M:%S") {
    const time_t value = static_cast<time_t>(t);
    struct tm parts {};
    if (utc)
        gmtime_r(&value, &parts);
    else
        localtime_r(&value, &parts);
    char text[48];
    strftime(text, sizeof(text), format, &parts);
    return text;
}

// The loopback OpenSSH peer's key user as the server's SSH settings.
inline void UseSshKeyUser(ConnectionDetails& server) {
    server.host_system.SetAs("127.0.0.1");
    server.port_system = qvssh::Port();
    server.system_connect_timeout = 20;
    server.authtype_system = 1;
    server.username_system.SetAs(qvtest::Peer("SSH_KEY_USER").c_str());
    server.privatekey_system.SetAs(qvtest::ReadFile(qvtest::Peer("SSH_RSA_KEY")).c_str());
}

// Reads path (empty for the cloud sources) with the frame [from, to] or all of it.
inline int RunReader(AuditLog& reader, const ConnectionDetails& server, qxSQLite& db, const std::string& path,
                     int isAll, int64_t from, int64_t to, qxString& error) {
    AuditReadSettings settings;
    settings.path.SetAs(path.c_str());
    settings.isAll = isAll;
    settings.from.SetAs(std::to_string(from).c_str());
    settings.to.SetAs(std::to_string(to).c_str());
    return reader.Read(settings, server, &db, qxString("A"), qxString("t1"), error);
}

// A work table "t1" in memory, its task in the session "A" and the server "db1".
class ReaderFixture : public qltest::WorkDbFixture {
protected:
    void SetUp() override {
        WorkDbFixture::SetUp();
        ASSERT_EQ(1, m_db.Open(":memory:", 0, 0));
        ASSERT_EQ(1, AuditLog::CreateWorkTable(m_db, qxString("t1"), nullptr));
        ASSERT_EQ(1, g_SessionMgr->AddTask(qxString("A"), qxString("t1")));
        m_server.name.SetAs("db1");
    }
    int Read(AuditLog& reader, const std::string& path, int isAll, int64_t from = 0, int64_t to = 0) {
        return RunReader(reader, m_server, m_db, path, isAll, from, to, m_error);
    }

    qxSQLite m_db;
    ConnectionDetails m_server;
    qxString m_error;
};

}  // namespace audittest
