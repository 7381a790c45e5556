// The running server stops while a notifier round waits for a locked events file: the waiting
// workers give up on the stop, the stop routine ends every round and the process says
// "Qorval Stopped!" within the stop time, without the exit watchdog.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

TEST(NotifierStop, SigtermWhileARoundWaitsForALockedEventsFile) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::AppDataDir app;
    app.ListenOnFreePort();
    std::ofstream(app.ConfigDir() + "/Qorval.ini", std::ios::app | std::ios::binary) << "Debug_log_for_server=db1\r\n";
    const std::string dir = app.ConfigDir() + "/data/0001";
    {
        qvtest::ScopedEnv appData;
        appData.Set("QORVAL_APPDATA", app.Path());
        ConfigMgr cfg;
        ASSERT_EQ(cfg.InitPreferences(), 1);
        std::filesystem::create_directories(dir);
        ConnectionDetails record;
        record.name.SetAs("db1");
        record.directoryPath.SetAs(dir.c_str());
        record.is_capture = 1;
        record.capture_interval = 2;
        record.mysql.SetDirect();
        record.mysql.SetHost("127.0.0.1");
        record.mysql.SetPort(std::stoi(qvtest::Peer("MARIADB_PORT")));
        record.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
        record.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
        ASSERT_EQ(ConfigList::CreateServerDatabases(dir.c_str(), record), 1);
        ASSERT_EQ(InternalAddNewConnectionSave(record, 0, 1), 1);
        ConfigList::DestroyRecordRuntimeObjects(record);
    }
    qxSecretStore::UnloadKey();

    qvtest::QorvalProcess server(app, {});
    ASSERT_TRUE(server.Started());
    auto evaluations = [&] {
        const std::string log = app.ReadMainLog();
        int n = 0;
        for (size_t at = log.find("end EvaluateMonitorsAdvisorsJS"); at != std::string::npos;
             at = log.find("end EvaluateMonitorsAdvisorsJS", at + 1))
            ++n;
        return n;
    };
    auto waitFor = [&](int n, std::chrono::seconds bound = 60s) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (evaluations() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        return evaluations() >= n;
    };
    // After the first round: an open availability event, which the next round wants to close,
    // and a writer that holds the file meanwhile.
    ASSERT_TRUE(waitFor(2)) << app.ReadMainLog();
    sqlite3* holder = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir + "/events.data").c_str(), &holder));
    sqlite3_busy_timeout(holder, 10000);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder,
                                      "BEGIN IMMEDIATE; INSERT INTO events (first_seen, last_seen, down_count, "
                                      "group_id, counter_id, type, value) VALUES (4000000000, 4000000000, 1, 1, 1, 3, "
                                      "'No'); COMMIT; BEGIN IMMEDIATE",
                                      nullptr, nullptr, nullptr));
    // Wait for a round that evaluated after the lock was taken: it now waits to write. When the
    // round running at the lock had already evaluated, that round is the one waiting and no
    // other starts behind it, so the count stays; the bounded wait then ends all the same.
    const int before = evaluations();
    waitFor(before + 2, 20s);

    const auto stopAt = std::chrono::steady_clock::now();
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitExit(15s)) << app.ReadMainLog();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
    EXPECT_EQ(server.ExitCode(), 0);
    const std::string log = app.ReadMainLog();
    EXPECT_NE(log.find("Msg:Qorval Stopped!"), std::string::npos) << log;
    EXPECT_EQ(log.find("ExitAfterDefaultIntervalProc"), std::string::npos) << log;
    EXPECT_EQ(log.find("notifier rounds still running"), std::string::npos) << log;

    // Nothing was written behind the lock.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(holder, "SELECT down_count FROM events WHERE last_seen = 4000000000",
                                            -1, &stmt, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_EQ(1, sqlite3_column_int(stmt, 0));  // the newest row, still open
    sqlite3_finalize(stmt);
    sqlite3_close(holder);
}

}  // namespace
