// Helpers of the collector tests: a main log in a private directory, a server record that reaches
// the loopback sshd as one of its test users, and read access for those users to the MariaDB
// peer's files.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/common/udoschema.h"

namespace collecttest {

// Direct connection settings of the MariaDB test peer's account.
inline void UsePeerMariaDb(qxMysqlParams& p) {
    p.SetDirect();
    p.SetHost("127.0.0.1");
    p.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    p.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    p.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    p.SetConnectTimeout(10);
}

// Runs SQL on an SQLite file (created when missing); a failure is a test failure.
inline bool ApplySql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    char* error = nullptr;
    if (ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << path << ": " << (error ? error : "?") << "\n" << sql;
        ok = false;
    }
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

using qvtest::UdoShippedSchemaSql;

// The main log goes to a file of the test's own while the object lives.
class MainLogScope {
public:
    explicit MainLogScope(const std::string& dir) : m_path(dir + "/Qorval.log") {
        m_log.SetPath(m_path.c_str());
        m_saved = g_MainLog;
        g_MainLog = &m_log;
    }
    ~MainLogScope() { g_MainLog = m_saved; }
    std::string Text() const { return qvtest::ReadFile(m_path); }
    bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    std::string m_path;
    qxLogger m_log{"8.9.7"};
    qxLogger* m_saved = nullptr;
};

// The SSH settings of the password test user (authtype 2) or the key user (authtype 1).
inline void UseSshUser(ConnectionDetails& server, int key, int port = 0) {
    server.host_system.SetAs("127.0.0.1");
    server.port_system = port ? port : qvtest::PeerPort("SSH_PORT");
    server.system_connect_timeout = 10;
    if (key) {
        server.authtype_system = 1;
        server.username_system.SetAs(qvtest::Peer("SSH_KEY_USER").c_str());
        server.privatekey_system.SetAs(qvtest::ReadFile(qvtest::Peer("SSH_RSA_KEY")).c_str());
    } else {
        server.authtype_system = 2;
        server.username_system.SetAs(qvtest::Peer("SSH_PASSWORD_USER").c_str());
        server.password_system.SetAs(qvtest::Peer("SSH_PASSWORD").c_str());
    }
}

// The SSH test users read the MariaDB peer's error log and pid file as any local user would on
// a monitored host. The peer writes them 0660; a test running as root lets others read them.
// True when others may read the file.
inline bool LetOthersRead(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (st.st_mode & S_IROTH) return true;
    if (geteuid() != 0) return false;
    return chmod(path.c_str(), (st.st_mode & 07777) | S_IROTH) == 0;
}

}  // namespace collecttest
