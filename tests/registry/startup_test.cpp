// The server started on an installation of earlier versions brings every file to the current
// version, and leaves alone what it must not touch.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "tests/registry/registry_test_util.h"
#include "tests/service/qorval_run.h"

namespace {

using namespace std::chrono_literals;
using regtest::Count;
using regtest::Exec;
using regtest::MakeFromFixture;
using regtest::Version;

namespace fs = std::filesystem;

// Every file under dir with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), dir).string()] = qvtest::ReadFile(entry.path().string());
    }
    return files;
}

// An old server: column-layout connection.data, mysql.data at 2.0, cache.data at 5.6.
void MakeOldServer(const std::string& dir) {
    fs::create_directories(dir);
    MakeFromFixture(dir + "/connection.data", "connection_column_1_1.sql");
    MakeFromFixture(dir + "/mysql.data", "mysql_2_0.sql");
    MakeFromFixture(dir + "/cache.data", "cache_5_6.sql");
}

TEST(Startup, OldInstallationIsBroughtToTheCurrentVersion) {
    qvtest::AppDataDir appData;
    std::string config = appData.ConfigDir();
    std::string data = config + "/data";
    fs::create_directories(data);
    MakeFromFixture(config + "/preferences.config", "preferences_5_06.sql");
    MakeFromFixture(config + "/events.data", "events_old_5_5.sql");
    MakeOldServer(data + "/0001");
    // A server of a newer program, and directories that are no servers.
    fs::create_directories(data + "/0002");
    MakeFromFixture(data + "/0002/connection.data", "connection_kv.sql");
    Exec(data + "/0002/connection.data",
         "DELETE FROM schema_version; INSERT INTO schema_version VALUES ('8.96', '8', '96');");
    MakeFromFixture(data + "/0002/mysql.data", "mysql_2_0.sql");
    MakeOldServer(data + "/0000");
    MakeOldServer(data + "/abcd");
    auto untouched0002 = Snapshot(data + "/0002");
    auto untouched0000 = Snapshot(data + "/0000");
    auto untouchedAbcd = Snapshot(data + "/abcd");

    std::string problem;
    ASSERT_TRUE(qvtest::StartThenStop(appData, problem, 30s)) << problem;
    std::string log = appData.ReadMainLog();

    EXPECT_EQ(Version(config + "/preferences.config"), "8.9") << log;
    EXPECT_EQ(Version(data + "/0001/connection.data"), "8.95") << log;
    EXPECT_EQ(Count(data + "/0001/connection.data", "SELECT COUNT(*) FROM server_names"), 116);
    EXPECT_EQ(Version(data + "/0001/mysql.data"), "2.5");
    EXPECT_EQ(Version(data + "/0001/cache.data"), "5.68");
    EXPECT_EQ(Version(data + "/0001/events.data"), "8.4");
    // The server's rows of the old shared file; a notifier round of the started server may
    // have added its own (current times, the availability group) by the time of the stop.
    EXPECT_EQ(Count(data + "/0001/events.data", "SELECT COUNT(*) FROM events WHERE first_seen < 1500000000"), 3);
    // Their two groups came along; a round before the stop names its groups as the counters
    // name them today (the old file's "MySQL" and "System" give way), so the ids are compared.
    EXPECT_EQ(Count(data + "/0001/events.data",
                    "SELECT COUNT(*) FROM group_master WHERE group_id IN "
                    "(SELECT group_id FROM events WHERE first_seen < 1500000000)"),
              2);

    EXPECT_EQ(Snapshot(data + "/0002"), untouched0002);
    EXPECT_EQ(Snapshot(data + "/0000"), untouched0000);
    EXPECT_EQ(Snapshot(data + "/abcd"), untouchedAbcd);
    EXPECT_NE(log.find(data + "/0002/connection.data -- Version mismatch"), std::string::npos) << log;
}

// A server at the current version, as the program writes it.
void MakeCurrentServer(const std::string& dir, const char* name) {
    fs::create_directories(dir);
    ConnectionDetails record;
    record.name.SetAs(name);
    record.directoryPath.SetAs(dir.c_str());
    ASSERT_EQ(ConfigList::CreateServerDatabases(dir.c_str(), record), 1);
    ASSERT_EQ(InternalAddNewConnectionSave(record, 0, 1), 1);
    ConfigList::DestroyRecordRuntimeObjects(record);
}

// The servers of a data directory are loaded at start and their runtime parts freed at the stop
// (a sanitizer build of the server fails its exit code on a leak).
TEST(Startup, ServersAreLoadedAndTheStopFreesThem) {
    qvtest::AppDataDir appData;
    std::string data = appData.ConfigDir() + "/data";
    MakeCurrentServer(data + "/0001", "b");
    fs::create_directories(data + "/0003");
    MakeFromFixture(data + "/0003/connection.data", "connection_column_1_1.sql");
    Exec(data + "/0003/connection.data", "UPDATE server_names SET name = 'AB'");
    MakeCurrentServer(data + "/12ab", "A_B");
    MakeCurrentServer(data + "/0000", "zero");
    MakeCurrentServer(data + "/123", "short");
    MakeCurrentServer(data + "/abcd", "letters");
    { std::ofstream(data + "/0005") << "x"; }
    MakeCurrentServer(data + "/0004", "newer");
    Exec(data + "/0004/connection.data", "DELETE FROM schema_version; INSERT INTO schema_version VALUES ('8.96', '8', '96');");
    MakeCurrentServer(data + "/0006", "B");
    auto untouched0004 = Snapshot(data + "/0004");
    auto untouched0000 = Snapshot(data + "/0000");

    std::string problem;
    ASSERT_TRUE(qvtest::StartThenStop(appData, problem)) << problem;
    std::string log = appData.ReadMainLog();
    EXPECT_EQ(Version(data + "/0003/connection.data"), "8.95") << log;
    EXPECT_EQ(Version(data + "/0003/events.data"), "8.95");  // made by the load
    EXPECT_EQ(Snapshot(data + "/0004"), untouched0004);
    EXPECT_EQ(Snapshot(data + "/0000"), untouched0000);
    EXPECT_NE(log.find("ErrMsg:Duplicate connection: "), std::string::npos) << log;
}

TEST(Startup, DataDirectoryThatCannotBeMadeEndsTheRun) {
    qvtest::AppDataDir appData;
    std::string config = appData.ConfigDir();
    fs::create_directories(config);
    std::string blocker = appData.Path() + "/not-a-directory";
    { std::ofstream(blocker) << "x"; }
    { std::ofstream(config + "/Qorval.ini") << "[GENERAL]\r\nData_path=" << blocker << "/data\r\n"; }
    qvtest::QorvalProcess qorval(appData, {});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(qorval.WaitExit(60s)) << appData.ReadMainLog();
    std::string log = appData.ReadMainLog();
    EXPECT_TRUE(qvtest::HasErrorLine(log, "configmgr", -1, "Data directory " + blocker + "/data does not exist")) << log;
    EXPECT_TRUE(qvtest::HasErrorLine(log, "servicemgr", -1, "Unable to retrieve all connection info")) << log;
    EXPECT_EQ(log.find("Qorval Started!"), std::string::npos);
    // preferences.config was migrated before the run loop.
    EXPECT_EQ(Version(config + "/preferences.config"), "8.9");
}

}  // namespace
