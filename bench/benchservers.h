// A private installation for the benchmarks: count servers copied from one template server's
// directory, loaded as at start-up into a new g_ConfigMgr (with g_MainLog). Aborts on failure.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "tests/common/testenv.h"

namespace qvbench {

// prefix: the temporary folder's name; the template's host, password and tags; more: further
// SQL for server n's connection.data (its name "srvNNNN" is set already). The root folder.
inline std::string MakeServerInstallation(const char* prefix, int count, const char* host, const char* password,
                                          const char* tags, const std::function<std::string(int)>& more = nullptr) {
    namespace fs = std::filesystem;
    std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    const std::string root = pattern;
    setenv("QORVAL_APPDATA", root.c_str(), 1);
    const std::string config = root + "/Drevon/Qorval";
    fs::create_directories(config);
    if (!qxSecretStore::LoadOrCreateKey(config.c_str())) abort();
    const std::string data = root + "/data";
    const std::string templ = root + "/template";
    fs::create_directories(templ);
    {
        ConnectionDetails record;
        record.name.SetAs("template");
        record.directoryPath.SetAs(templ.c_str());
        record.mysql.SetHost(host);
        record.mysql.SetPassword(password);
        record.tags.SetAs(tags);
        if (!ConfigList::CreateServerDatabases(templ.c_str(), record) || !InternalAddNewConnectionSave(record, 0, 1))
            abort();
        ConfigList::DestroyRecordRuntimeObjects(record);
    }
    for (int n = 1; n <= count; ++n) {
        char id[16], name[24];
        snprintf(id, sizeof id, "%04d", n);
        snprintf(name, sizeof name, "srv%04d", n);
        const std::string dir = data + "/" + id;
        fs::create_directories(dir);
        for (const auto& file : fs::directory_iterator(templ))
            fs::copy_file(file.path(), dir + "/" + file.path().filename().string());
        sqlite3* db = nullptr;
        if (sqlite3_open((dir + "/connection.data").c_str(), &db) != SQLITE_OK) abort();
        const std::string sql = std::string("UPDATE server_names SET value = '") + name + "' WHERE id = 1;" +
                                (more ? more(n) : std::string());
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
        sqlite3_close(db);
    }
    { std::ofstream(config + "/Qorval.ini") << "[GENERAL]\r\nData_path=" << data << "\r\n"; }
    g_MainLog = new qxLogger("8.9.7");
    g_ConfigMgr = new ConfigMgr();
    if (!g_ConfigMgr->InitPreferences() || !g_ConfigMgr->LoadConnections() || g_ConfigMgr->GetConnectionCount() != count)
        abort();
    return root;
}

// The listed server "srv0001" of an installation, its MySQL connection pointed at the test
// MariaDB peer (direct, the peer's test account). false when it is not listed.
inline bool UseTestMariaDb(ConnectionDetails& server) {
    if (!g_ConfigMgr->GetConnectionDetails("srv0001", server)) return false;
    server.mysql.SetDirect();
    server.mysql.SetHost("127.0.0.1");
    server.mysql.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    server.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    server.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    return true;
}

}  // namespace qvbench
