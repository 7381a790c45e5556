// The running server with an RDS instance whose host figures come from the cloud stand-in's
// CloudWatch: one not-connected row per system cycle with every name's value, unit and status,
// and SIGTERM while a CloudWatch call hangs ends the process within the stop time.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "service/configmgr.h"
#include "src/qxsecret.h"
#include "tests/common/scopedenv.h"
#include "tests/registry/registry_test_util.h"
#include "tests/service/qorval_run.h"
#include "tests/src/cloud_test_util.h"

namespace {

using namespace std::chrono_literals;
using regtest::Rows;

class CloudWiredTest : public ::testing::Test {
protected:
    void SetUp() override {
        name = qvtest::UniqueName("rdswired");
        m_app.ListenOnFreePort();
        // Opened for appending, so the settings already in the ini stay. The stream is a temporary
        // and closes at the end of the statement, which puts the text on disk before the server
        // starts.
        std::ofstream(m_app.ConfigDir() + "/Qorval.ini", std::ios::app)
            << "Outbound_ca_file=" << qvtest::Peer("CA_CERT") << "\r\nAws_monitoring_host=" << cloudtest::Origin()
            << "\r\n";
        objects = m_app.Path() + "/cloud-objects.json";
        std::ofstream(objects) << R"({"aws": [{"name": "CPUUtilization"}, {"name": "FreeableMemory"}]})";
    }

    // The fixture server "rds-1": cloud kind 1, OS monitoring from CloudWatch, its MySQL side on
    // the loopback MariaDB.
    void RegisterRdsServer() {
        // Points the registry code of this process at the directory the server will use. The
        // variable has its former value again when the function returns.
        qvtest::ScopedEnv appData;
        appData.Set("QORVAL_APPDATA", m_app.Path());
        {
            // The manager lives only in this block, so it is gone before the key is unloaded and
            // before the server process opens the same files.
            ConfigMgr cfg;
            ASSERT_EQ(cfg.InitPreferences(), 1);
            // The directory has to exist before the databases are created in it, as SQLite makes
            // files but not directories.
            std::filesystem::create_directories(ServerDir());
            ConnectionDetails record;
            record.name.SetAs("rds-1");
            record.directoryPath.SetAs(ServerDir().c_str());
            record.is_capture = 1;
            record.capture_interval = 60;
            record.is_rds = 1;
            record.server_os.SetAs("rds");
            record.is_sshneeded = 1;
            record.aws.aws_dbidentifier.SetAs(name.c_str());
            record.aws.aws_region.SetAs("us-east-1");
            record.aws.aws_access_key.SetAs(qvtest::Peer("CLOUD_AWS_ACCESS_KEY").c_str());
            record.aws.aws_secret_key.SetAs(qvtest::Peer("CLOUD_AWS_SECRET").c_str());
            record.mysql.SetDirect();
            record.mysql.SetHost("127.0.0.1");
            record.mysql.SetPort(std::stoi(qvtest::Peer("MARIADB_PORT")));
            record.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
            record.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
            // The databases are created before the record is saved, so the server never finds a
            // listed server without its files.
            ASSERT_EQ(ConfigList::CreateServerDatabases(ServerDir().c_str(), record), 1);
            ASSERT_EQ(InternalAddNewConnectionSave(record, 0, 1), 1);
            // The record is a local variable, and its runtime objects are released by this
            // explicit call.
            ConfigList::DestroyRecordRuntimeObjects(record);
        }
        // The key was loaded into this process for saving the record. Dropping it keeps it from
        // being carried over to a test with another application directory.
        qxSecretStore::UnloadKey();
    }
    // The path is fixed because the record is saved with this very directory. The tests read their
    // databases through it.
    std::string ServerDir() const { return m_app.ConfigDir() + "/data/0001"; }
    std::string SystemData() const { return ServerDir() + "/system.data"; }
    // The cloud objects file; the server with the test hooks reads it.
    std::vector<std::string> Env() const { return {"QORVAL_TEST_CLOUD_OBJECTS=" + objects}; }

    qvtest::AppDataDir m_app;
    std::string name, objects;
};

TEST_F(CloudWiredTest, EverySystemCycleStoresEveryName) {
    QV_REQUIRE_CLOUD();
    QV_REQUIRE_PEER("mariadb");
    Json::Value rules(Json::arrayValue);
    rules.append(cloudtest::CloudWatchRule("CPUUtilization", "12.5", "Percent"));
    rules.append(cloudtest::CloudWatchRule("FreeableMemory", "1048576", "Bytes"));
    cloudtest::SetRules(name, rules);
    ASSERT_NO_FATAL_FAILURE(RegisterRdsServer());

    qvtest::QorvalProcess server(m_app, {}, Env(), qvtest::QorvalProcess::StderrMode::kInherit, QV_QORVAL_TEST_BIN);
    ASSERT_TRUE(server.Started());
    // The first cycle of an empty file is repeated after a second.
    auto rows = [&] { return Rows(SystemData(), "SELECT timestamp_id FROM timestamp_master").size(); };
    // The capture interval is 60, so two rows within 40 seconds depend on the early repeat of the
    // first cycle.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return rows() >= 2; }, 40)) << m_app.ReadMainLog();
    server.Signal(SIGTERM);
    // The server is stopped before the rows are read, so no cycle can add to them during the
    // checks.
    ASSERT_TRUE(server.WaitExit(15s));
    EXPECT_EQ(server.ExitCode(), 0);

    const auto stamps = Rows(SystemData(), "SELECT timestamp_id, server_start_time, server_uptime, server_is_connected "
                                           "FROM timestamp_master ORDER BY timestamp_id");
    ASSERT_GE(stamps.size(), 2u);
    // The checks hold for each stored row and not just for the last. The id is copied from the row
    // itself because its value cannot be known beforehand.
    for (const auto& row : stamps) {
        SCOPED_TRACE(row[0]);
        EXPECT_EQ((std::vector<std::string>{row[0], "<null>", "<null>", "0"}), row);
        std::vector<std::string> values;
        for (const auto& v : Rows(SystemData(), "SELECT m.metric_desc, s.metric_now, s.metric_diff FROM snapshot_master s "
                                                "JOIN metric_master m USING (metric_id) WHERE s.timestamp_id = " +
                                                    row[0] + " ORDER BY m.metric_desc"))
            values.push_back(v[0] + "=" + v[1] + "|" + v[2]);
        EXPECT_EQ((std::vector<std::string>{
                      "Qorval.System.Aws.CPUUtilization=12.5|0", "Qorval.System.Aws.CPUUtilization_status=SUCCESS|0",
                      "Qorval.System.Aws.CPUUtilization_unit=Percent|0", "Qorval.System.Aws.FreeableMemory=1048576|0",
                      "Qorval.System.Aws.FreeableMemory_status=SUCCESS|0",
                      "Qorval.System.Aws.FreeableMemory_unit=Bytes|0"}),
                  values);
    }
    // The MySQL side of the same server collects as usual.
    EXPECT_GE(Rows(ServerDir() + "/mysql.data", "SELECT 1 FROM timestamp_master WHERE server_is_connected = 1").size(), 1u)
        << m_app.ReadMainLog();
}

TEST_F(CloudWiredTest, SigtermEndsAHangingCloudWatchCall) {
    QV_REQUIRE_CLOUD();
    QV_REQUIRE_PEER("mariadb");
    Json::Value rules(Json::arrayValue);
    rules.append(cloudtest::CloudWatchRule("CPUUtilization", "12.5", "Percent"));
    Json::Value stall = cloudtest::CloudWatchRule("FreeableMemory", "1", "Bytes");
    // The delay keeps the FreeableMemory answer away while the signal arrives. CPUUtilization is
    // answered at once and is already stored by then.
    stall["delay"] = 300;
    rules.append(stall);
    cloudtest::SetRules(name, rules);
    ASSERT_NO_FATAL_FAILURE(RegisterRdsServer());

    qvtest::QorvalProcess server(m_app, {}, Env(), qvtest::QorvalProcess::StderrMode::kInherit, QV_QORVAL_TEST_BIN);
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] {
            // The wait looks for the stalled metric by name. A mere count of requests would not
            // tell which call the server is in.
            for (const Json::Value& r : cloudtest::Records(name, "cloudwatch"))
                if (r["params"]["MetricName"].asString() == "FreeableMemory") return true;
            return false;
        },
        40))
        << m_app.ReadMainLog();
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitExit(15s)) << m_app.ReadMainLog();
    EXPECT_EQ(server.ExitCode(), 0);
    const std::string log = m_app.ReadMainLog();
    // An exit code of 0 alone is not enough: the log must hold the line of a completed stop and
    // must not mention ExitAfterDefaultIntervalProc.
    EXPECT_NE(log.find("Msg:Qorval Stopped!"), std::string::npos) << log;
    EXPECT_EQ(log.find("ExitAfterDefaultIntervalProc"), std::string::npos) << log;
    // What the stopped cycle stored before the hanging call stays.
    EXPECT_EQ(1u, Rows(SystemData(), "SELECT 1 FROM snapshot_master s JOIN metric_master m USING (metric_id) "
                                     "WHERE m.metric_desc = 'Qorval.System.Aws.CPUUtilization'")
                      .size());
}

}  // namespace
