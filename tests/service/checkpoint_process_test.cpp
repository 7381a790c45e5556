// The orderly stop of the real server program checkpoints the servers' stores: a server collecting
// the MariaDB peer every second writes its mysql.data, SIGTERM stops the program, and afterwards no
// store has a "-wal" with frames beside it and a copy of the .data files alone (no -wal, no -shm)
// holds every sample the program committed.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "service/configmgr.h"
#include "src/qxsecret.h"
#include "tests/common/scopedenv.h"
#include "tests/service/qorval_run.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first column of the first row of sql on the file, -1 when it cannot be read.
long long Count(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
}

// Registers one server collecting the MariaDB peer every second in the installation, as the
// program writes it (the installation's own key encrypts its password).
void RegisterServer(const qvtest::AppDataDir& app, const std::string& dir) {
    qvtest::ScopedEnv appData;
    appData.Set("QORVAL_APPDATA", app.Path());
    {
        ConfigMgr cfg;
        ASSERT_EQ(cfg.InitPreferences(), 1);
        fs::create_directories(dir);
        ConnectionDetails record;
        record.name.SetAs("checkpointed");
        record.directoryPath.SetAs(dir.c_str());
        record.is_capture = 1;
        record.capture_interval = 1;
        record.mysql.SetDirect();
        record.mysql.SetHost("127.0.0.1");
        record.mysql.SetPort(std::stoi(qvtest::Peer("MARIADB_PORT")));
        record.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
        record.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
        record.mysql.SetConnectTimeout(5);
        ASSERT_EQ(ConfigList::CreateServerDatabases(dir.c_str(), record), 1);
        ASSERT_EQ(InternalAddNewConnectionSave(record, 0, 1), 1);
        ConfigList::DestroyRecordRuntimeObjects(record);
    }
    qxSecretStore::UnloadKey();
}

TEST(StoreCheckpointProcess, AfterSigtermTheDataFilesAloneHoldTheLastCommits) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::AppDataDir app;
    app.ListenOnFreePort();
    const std::string serverDir = app.ConfigDir() + "/data/0001";
    ASSERT_NO_FATAL_FAILURE(RegisterServer(app, serverDir));

    qvtest::QorvalProcess server(app, {});
    ASSERT_TRUE(server.Started());
    const std::string store = serverDir + "/mysql.data";
    const char* const kSamples = "SELECT COUNT(*) FROM timestamp_master";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Count(store, kSamples) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    const long long seen = Count(store, kSamples);
    ASSERT_GE(seen, 3) << app.ReadMainLog();

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitExit(60s)) << app.ReadMainLog();
    EXPECT_EQ(0, server.ExitCode());
    const std::string log = app.ReadMainLog();
    ASSERT_NE(std::string::npos, log.find("Msg:Qorval Stopped!")) << log;
    EXPECT_EQ(std::string::npos, log.find("was not checkpointed")) << log;

    // Nothing of a store is left in a WAL: the file is gone or holds its header alone (32 bytes).
    // The stores are copied before anything opens them again (an open would apply the WAL).
    const std::string copyDir = app.Path() + "/copy";
    fs::create_directories(copyDir);
    std::vector<std::string> stores;
    for (const auto& entry : fs::directory_iterator(serverDir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".data") continue;
        stores.push_back(name);
        std::error_code ec;
        const auto walSize = fs::file_size(entry.path().string() + "-wal", ec);
        if (!ec) {
            EXPECT_LE(walSize, 32u) << name << "-wal holds frames after an orderly stop";
        }
        fs::copy_file(entry.path(), copyDir + "/" + name);
    }
    EXPECT_NE(stores.end(), std::find(stores.begin(), stores.end(), "mysql.data"));

    // The copy alone holds every sample the program wrote, the last one too.
    const long long copied = Count(copyDir + "/mysql.data", kSamples);
    EXPECT_GE(copied, seen);
    EXPECT_EQ(Count(store, kSamples), copied);
    EXPECT_EQ(Count(store, "SELECT MAX(timestamp_id) FROM timestamp_master"),
              Count(copyDir + "/mysql.data", "SELECT MAX(timestamp_id) FROM timestamp_master"));
    for (const std::string& name : stores)
        EXPECT_EQ(Count(serverDir + "/" + name, "SELECT COUNT(*) FROM sqlite_master"),
                  Count(copyDir + "/" + name, "SELECT COUNT(*) FROM sqlite_master"))
            << name;
}

}  // namespace
