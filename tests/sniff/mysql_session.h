// A plain client session of a sniffer test on the loopback MariaDB (TCP, or the Unix socket when
// a socket is given), with a statement that runs on a thread of its own.
#pragma once

#include <mysql.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/testenv.h"

namespace sniftest {

class Session {
public:
    // port 0: the loopback MariaDB of the test peers.
    Session(const std::string& user, const std::string& password, const std::string& socket = "", int port = 0) {
        m_mysql = mysql_init(nullptr);
        unsigned int timeout = 10;
        mysql_optionsv(m_mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        my_bool noTls = 0;
        mysql_optionsv(m_mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &noTls);
        const bool ok = socket.empty()
                            ? mysql_real_connect(m_mysql, "127.0.0.1", user.c_str(), password.c_str(), nullptr,
                                                 port ? port : qvtest::PeerPort("MARIADB_PORT"), nullptr, 0) != nullptr
                            : mysql_real_connect(m_mysql, "localhost", user.c_str(), password.c_str(), nullptr, 0,
                                                 socket.c_str(), 0) != nullptr;
        if (!ok) m_error = mysql_error(m_mysql);
    }
    ~Session() {
        if (m_thread.joinable()) m_thread.join();
        mysql_close(m_mysql);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    const std::string& Error() const { return m_error; }
    unsigned long Id() { return mysql_thread_id(m_mysql); }
    MYSQL* Handle() { return m_mysql; }
    // The first column of every row; empty when the statement failed.
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> out;
        if (mysql_query(m_mysql, sql.c_str()) != 0) {
            ADD_FAILURE() << sql << ": " << mysql_error(m_mysql);
            return out;
        }
        MYSQL_RES* result = mysql_store_result(m_mysql);
        if (!result) return out;
        while (MYSQL_ROW row = mysql_fetch_row(result)) out.push_back(row[0] ? row[0] : "<null>");
        mysql_free_result(result);
        return out;
    }
    bool Run(const std::string& sql) {
        if (mysql_query(m_mysql, sql.c_str()) != 0) return false;
        if (MYSQL_RES* r = mysql_store_result(m_mysql)) mysql_free_result(r);
        return true;
    }
    // Runs the statements one after the other on a thread of their own; Join gives the error
    // number of the first that failed (0 when all ran).
    void Start(const std::vector<std::string>& statements) {
        m_thread = std::thread([this, statements]() {
            for (const std::string& sql : statements) {
                if (!Run(sql)) {
                    m_asyncError = static_cast<int>(mysql_errno(m_mysql));
                    return;
                }
            }
        });
    }
    int Join() {
        if (m_thread.joinable()) m_thread.join();
        return m_asyncError;
    }

private:
    MYSQL* m_mysql = nullptr;
    std::string m_error;
    std::thread m_thread;
    int m_asyncError = 0;
};

}  // namespace sniftest
