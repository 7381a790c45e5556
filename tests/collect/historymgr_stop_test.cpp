// The running server with twenty collected servers on a one-second interval: SIGTERM stops and
// joins every collection thread within the stop time, without the stop watchdog's exit.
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
#include "tests/service/qorval_run.h"

namespace {

using namespace std::chrono_literals;

// Runs the real server process against twenty configured servers and checks how it ends on
// SIGTERM. The test first writes the records into a temporary application directory, pointing them
// at one loopback MariaDB, and only then starts the process on that directory. Rows reads the last
// server's mysql.data from outside to tell when collection is under way; it gives 0 while the file
// or its table cannot be read, so polling may begin early. The verdict comes from the exit code
// and the main log.
long long Rows(const std::string& path) {
    sqlite3* db = nullptr;
    long long n = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The collecting process writes this database at the same time, so a lock is waited for up
        // to 5 s instead of being counted as 0 rows.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM timestamp_master", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
}

TEST(CollectionServiceStop, TwentyServersOnAOneSecondIntervalStopInBoundedTime) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::AppDataDir app;
    app.ListenOnFreePort();
    const int kServers = 20;
    {
        const char* old = getenv("QORVAL_APPDATA");
        // setenv may invalidate the text getenv returned, so the value is copied first; old is
        // later only tested for null.
        std::string saved = old ? old : "";
        setenv("QORVAL_APPDATA", app.Path().c_str(), 1);
        {
            ConfigMgr cfg;
            ASSERT_EQ(cfg.InitPreferences(), 1);
            for (int i = 1; i <= kServers; ++i) {
                char id[8];
                // Zero-padded to four digits: i = 20 gives 0020, the directory polled below.
                snprintf(id, sizeof(id), "%04d", i);
                const std::string dir = app.ConfigDir() + "/data/" + id;
                std::filesystem::create_directories(dir);
                ConnectionDetails record;
                record.name.SetAs(("stop " + std::to_string(i)).c_str());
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
        }
        qxSecretStore::UnloadKey();
        if (old)
            setenv("QORVAL_APPDATA", saved.c_str(), 1);
        else
            unsetenv("QORVAL_APPDATA");
    }

    qvtest::QorvalProcess server(app, {});
    ASSERT_TRUE(server.Started());
    // Every server collects a few times first.
    const std::string last = app.ConfigDir() + "/data/0020/mysql.data";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto rows = [&] { return Rows(last); };
    while (rows() < 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_GE(rows(), 3) << app.ReadMainLog();
    // Longer than the one-second interval, so the signal arrives in the middle of ongoing
    // collection.
    std::this_thread::sleep_for(1500ms);

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitExit(10s)) << app.ReadMainLog();
    EXPECT_EQ(server.ExitCode(), 0);
    const std::string log = app.ReadMainLog();
    EXPECT_NE(log.find("Msg:Qorval Stopped!"), std::string::npos) << log;
    // An exit forced by the watchdog would end the process too, so its line must be absent.
    EXPECT_EQ(log.find("ExitAfterDefaultIntervalProc: Application terminated!"), std::string::npos) << log;
}

}  // namespace
