// The collection service in the running server: a registered server pointing at the test
// MariaDB gains one timestamp row per interval in its mysql.data, and SIGTERM stops and joins
// its collection thread within the stop time; twenty servers on a one-second interval stop and
// join within the stop time too, without the stop watchdog's exit.
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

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

// Registers servers 0001, 0002, ... in the installation as the program writes them (the
// installation's own key encrypts the passwords), each collecting the test MariaDB.
void RegisterServers(const qvtest::AppDataDir& app, int count, const std::string& namePrefix, int interval,
                     int connectTimeout) {
    qvtest::ScopedEnv appData;
    appData.Set("QORVAL_APPDATA", app.Path());
    {
        ConfigMgr cfg;
        ASSERT_EQ(cfg.InitPreferences(), 1);
        for (int i = 1; i <= count; ++i) {
            char id[16];
            snprintf(id, sizeof(id), "%04d", i);
            const std::string dir = app.ConfigDir() + "/data/" + id;
            std::filesystem::create_directories(dir);
            ConnectionDetails record;
            record.name.SetAs((namePrefix + std::to_string(i)).c_str());
            record.directoryPath.SetAs(dir.c_str());
            record.is_capture = 1;
            record.capture_interval = interval;
            record.mysql.SetDirect();
            record.mysql.SetHost("127.0.0.1");
            record.mysql.SetPort(std::stoi(qvtest::Peer("MARIADB_PORT")));
            record.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
            record.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
            if (connectTimeout) record.mysql.SetConnectTimeout(connectTimeout);
            ASSERT_EQ(ConfigList::CreateServerDatabases(dir.c_str(), record), 1);
            ASSERT_EQ(InternalAddNewConnectionSave(record, 0, 1), 1);
            ConfigList::DestroyRecordRuntimeObjects(record);
        }
    }
    qxSecretStore::UnloadKey();
}

TEST(CollectionService, RegisteredServerFillsItsMysqlDataEveryInterval) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::AppDataDir app;
    app.ListenOnFreePort();
    const std::string serverDir = app.ConfigDir() + "/data/0001";
    ASSERT_NO_FATAL_FAILURE(RegisterServers(app, 1, "wired ", 5, 0));

    qvtest::QorvalProcess server(app, {});
    ASSERT_TRUE(server.Started());
    const std::string path = serverDir + "/mysql.data";
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (Count(path, "SELECT COUNT(*) FROM timestamp_master WHERE server_is_connected = 1") < 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_GE(Count(path, "SELECT COUNT(*) FROM timestamp_master WHERE server_is_connected = 1"), 3)
        << app.ReadMainLog();
    // The first success on an empty file is repeated after a second; then one row per interval.
    const long long span = Count(path, "SELECT MAX(server_timestamp) - MIN(server_timestamp) FROM timestamp_master");
    const long long rows = Count(path, "SELECT COUNT(*) FROM timestamp_master");
    EXPECT_GE(span, 1 + (rows - 2) * 5 - 1);
    EXPECT_LE(span, 1 + (rows - 2) * 5 + 6);  // a round on a loaded machine may start a few seconds late
    for (const char* name : {"Qorval.MySQL.GlobalStatus.Uptime", "Qorval.MySQL.GlobalVariable.max_connections"}) {
        const std::string sql = std::string("SELECT COUNT(*) FROM metric_master WHERE metric_desc = '") + name + "'";
        EXPECT_EQ(Count(path, sql.c_str()), 1) << name;
    }

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitExit(15s));
    EXPECT_EQ(server.ExitCode(), 0);
    const std::string log = app.ReadMainLog();
    EXPECT_NE(log.find("Msg:Qorval Stopped!"), std::string::npos) << log;
    EXPECT_EQ(log.find("ExitAfterDefaultIntervalProc"), std::string::npos) << log;
}

TEST(CollectionServiceStop, TwentyServersOnAOneSecondIntervalStopInBoundedTime) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::AppDataDir app;
    app.ListenOnFreePort();
    ASSERT_NO_FATAL_FAILURE(RegisterServers(app, 20, "stop ", 1, 5));

    qvtest::QorvalProcess server(app, {});
    ASSERT_TRUE(server.Started());
    // Every server collects a few times first (on a loaded machine the first rounds of twenty
    // servers can take a while; the bound this test is about is the stop's).
    const std::string last = app.ConfigDir() + "/data/0020/mysql.data";
    auto deadline = std::chrono::steady_clock::now() + 90s;
    auto rows = [&] { return Count(last, "SELECT COUNT(*) FROM timestamp_master"); };
    while (rows() < 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_GE(rows(), 3) << app.ReadMainLog();
    std::this_thread::sleep_for(1500ms);

    const auto signalled = std::chrono::steady_clock::now();
    server.Signal(SIGTERM);
    // The stop itself is bounded: "Qorval Stopped!" within 10 s. The exit after it (the leak
    // check of a sanitized build over twenty servers' memory) may take longer on a loaded machine.
    ASSERT_TRUE(qvtest::WaitForText(app.MainLog(), "Msg:Qorval Stopped!\n", 10s)) << app.ReadMainLog();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 11s);
    ASSERT_TRUE(server.WaitExit(60s)) << app.ReadMainLog();
    EXPECT_EQ(server.ExitCode(), 0);
    const std::string log = app.ReadMainLog();
    EXPECT_EQ(log.find("ExitAfterDefaultIntervalProc: Application terminated!"), std::string::npos) << log;
}

}  // namespace
