// Plain client sessions of the benchmarks on the loopback MariaDB of the test peers, and the
// process's resident size.
#pragma once

#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace benchmysql {

// A session of user on the peers' MARIADB_PORT; null (reason printed) when it fails.
inline MYSQL* Connect(const std::map<std::string, std::string>& peers, const std::string& user,
                      const std::string& password) {
    MYSQL* mysql = mysql_init(nullptr);
    my_bool noVerify = 0;
    mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &noVerify);
    if (!mysql_real_connect(mysql, "127.0.0.1", user.c_str(), password.c_str(), nullptr,
                            std::atoi(peers.at("MARIADB_PORT").c_str()), nullptr, 0)) {
        std::fprintf(stderr, "connect %s: %s\n", user.c_str(), mysql_error(mysql));
        mysql_close(mysql);
        return nullptr;
    }
    return mysql;
}

// Runs a statement and drops its result; false (printed) when it fails.
inline bool Run(MYSQL* mysql, const std::string& sql) {
    if (mysql_query(mysql, sql.c_str()) != 0) {
        std::fprintf(stderr, "%s: %s\n", sql.substr(0, 120).c_str(), mysql_error(mysql));
        return false;
    }
    if (MYSQL_RES* r = mysql_store_result(mysql)) mysql_free_result(r);
    return true;
}

// The first column of the first row ("" when none).
inline std::string First(MYSQL* mysql, const std::string& sql) {
    std::string value;
    if (mysql_query(mysql, sql.c_str()) != 0) return value;
    if (MYSQL_RES* r = mysql_store_result(mysql)) {
        if (MYSQL_ROW row = mysql_fetch_row(r)) value = row[0] ? row[0] : "";
        mysql_free_result(r);
    }
    return value;
}

inline long RssKib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

}  // namespace benchmysql
