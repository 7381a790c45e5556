// The system collector of cloud-hosted servers against the cloud stand-in: Amazon CloudWatch,
// Google Cloud Monitoring and the MariaDB cloud service's metrics into system.data, with the
// metrics the cloud objects name; the rows of a cycle, its single commit and its stop.
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "collect/populatesystem.h"
#include "collect/udomgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxgcsclient.h"
#include "src/qxthread.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/testenv.h"
#include "tests/registry/registry_test_util.h"
#include "tests/src/cloud_test_util.h"

namespace {

using regtest::Rows;

const char kSkySource[] = "dbpgf-qv1/dbpgf-qv1-mdb-ms-0";

class CloudSystemTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        collecttest::CollectorFixture::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so it has to be asked for
        // here before the directory it prepares is written to.
        if (HasFatalFailure()) return;
        name = qvtest::UniqueName("cloudsys");
        const std::string base = cloudtest::BaseUrl(name);
        ASSERT_TRUE(qvtest::WriteFileAtomic(
            ConfigDir() + "/Qorval.ini",
            "[GENERAL]\r\nOutbound_ca_file=" + qvtest::Peer("CA_CERT") + "\r\nAws_monitoring_host=" + cloudtest::Origin() +
                "\r\nGcp_token_url=" + base + "/token\r\nGcp_monitoring_url=" + base + "\r\nSky_identity_url=" + base +
                "\r\nSky_api_url=" + base + "\r\n"));
        UdoMgr::CreateInstance();
        // The token cache is not part of the fixture, so it is emptied before and after each test.
        // A token left from an earlier test would make GoogleCycle record no token request instead
        // of one.
        ClearGCSTokenCache();
    }
    void TearDown() override {
        // The object list is held by UdoMgr and not by the fixture, so it is replaced here before
        // the next test can see this one's metrics.
        UdoMgr::SetCloudObjectsForTest("");
        ClearGCSTokenCache();
        collecttest::CollectorFixture::TearDown();
    }

    // Lists the server "rds-1" of the cloud kind (1 RDS, 3 Google, 4 MariaDB cloud); CloudWatch
    // finds the test name in its instance identifier.
    void AddCloudServer(int kind) {
        // Indexed by kind: 1 and 2 both give "rds", 3 gives "gcs" and 4 gives "sky". A kind
        // outside 0 to 4 would read beyond the array.
        static const char* const kOs[] = {"", "rds", "rds", "gcs", "sky"};
        // The record gets the credentials of all three clouds whatever the kind, so is_rds and
        // server_os are what differ between the tests. The listed record comes back in the member
        // server, from which each test builds its collector.
        AddServer("0001", "rds-1",
                  [&](ConnectionDetails& r) {
                      r.is_rds = kind;
                      r.server_os.SetAs(kOs[kind]);
                      r.is_sshneeded = 1;
                      r.capture_interval = 60;
                      r.aws.aws_dbidentifier.SetAs(name.c_str());
                      r.aws.aws_region.SetAs("us-east-1");
                      r.aws.aws_access_key.SetAs(qvtest::Peer("CLOUD_AWS_ACCESS_KEY").c_str());
                      r.aws.aws_secret_key.SetAs(qvtest::Peer("CLOUD_AWS_SECRET").c_str());
                      r.gcs_instance_name.SetAs("qv-instance");
                      // The key file names the token address under this test's base URL, which is
                      // why the token requests can be counted by the test name.
                      r.gcs_private_key_file_content.SetAs(
                          cloudtest::GcsKeyFile(cloudtest::BaseUrl(name) + "/token").c_str());
                      r.sky_server_datasource_id.SetAs(kSkySource);
                      r.sky_api_key.SetAs("sky-key-1");
                  },
                  server);
    }
    void Rules(const std::vector<Json::Value>& list) {
        Json::Value rules(Json::arrayValue);
        for (const Json::Value& r : list) rules.append(r);
        cloudtest::SetRules(name, rules);
    }
    std::string SystemData() const { return ServerDir("0001") + "/system.data"; }
    // Every stored value of the cycle with the timestamp row id: "name=value|diff".
    std::vector<std::string> Values(int64_t timestampId) const {
        // The join turns metric ids into names, and the ordering by name lets a test compare with
        // a fixed list. A value of 12.5 with a difference of 0 for the metric X reads "X=12.5|0".
        std::vector<std::string> out;
        for (const auto& row : Rows(SystemData(), "SELECT m.metric_desc, s.metric_now, s.metric_diff FROM snapshot_master s "
                                                  "JOIN metric_master m USING (metric_id) WHERE s.timestamp_id = " +
                                                      std::to_string(timestampId) + " ORDER BY m.metric_desc"))
            out.push_back(row[0] + "=" + row[1] + "|" + row[2]);
        return out;
    }
    // Oldest first, so back() is the row of the latest cycle. SQL NULL arrives as the text
    // "<null>".
    std::vector<std::vector<std::string>> Timestamps() const {
        return Rows(SystemData(), "SELECT timestamp_id, server_start_time, server_uptime, server_is_connected "
                                  "FROM timestamp_master ORDER BY timestamp_id");
    }

    std::string name;
    ConnectionDetails server;
};

// SQLite calls the hook at each commit of the connection it is set on. It must return 0, since any
// other result turns the commit into a rollback.
int CountCommit(void* count) {
    ++*static_cast<int*>(count);
    return 0;
}

TEST_F(CloudSystemTest, RdsCycleStoresEveryNameEveryCycleInOneCommit) {
    QV_REQUIRE_CLOUD();
    AddCloudServer(1);
    // Two of the four names apply to rds-1: one is meant for all servers, and one names no servers
    // at all. A missing "enabled" counts as enabled. ReadIOPS is switched off, and WriteIOPS lists
    // only other servers.
    ASSERT_TRUE(UdoMgr::SetCloudObjectsForTest(
        R"({"aws": [{"name": "FreeableMemory", "servers": "all"}, {"name": "CPUUtilization", "enabled": 1},
                    {"name": "ReadIOPS", "enabled": 0}, {"name": "WriteIOPS", "servers": "other, rds-2"}]})"));
    Rules({cloudtest::CloudWatchRule("CPUUtilization", "12.5", "Percent"),
           cloudtest::CloudWatchRule("FreeableMemory", "1048576", "Bytes")});
    PopulateSystem collector(server);
    qxEvent stop;
    ASSERT_EQ(1, collector.CreateConfigTables(&stop)) << LogText();
    // Each name gives three rows: its value, its status and its unit. The text differences are
    // stored as 0 like the numeric ones.
    const std::vector<std::string> expected = {
        "Qorval.System.Aws.CPUUtilization=12.5|0",        "Qorval.System.Aws.CPUUtilization_status=SUCCESS|0",
        "Qorval.System.Aws.CPUUtilization_unit=Percent|0", "Qorval.System.Aws.FreeableMemory=1048576|0",
        "Qorval.System.Aws.FreeableMemory_status=SUCCESS|0", "Qorval.System.Aws.FreeableMemory_unit=Bytes|0",
    };
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(1, collector.PopulatingStart()) << LogText();
        const auto rows = Timestamps();
        ASSERT_EQ(static_cast<size_t>(cycle), rows.size());
        // A not-connected row without start time and uptime; unchanged values stored again.
        EXPECT_EQ((std::vector<std::string>{rows.back()[0], "<null>", "<null>", "0"}), rows.back());
        // The row id is taken from the newest timestamp, so the second pass checks the second
        // cycle's own six values and not those of the first.
        EXPECT_EQ(expected, Values(std::stoll(rows.back()[0])));
    }
    const std::vector<Json::Value> asked = cloudtest::Records(name, "cloudwatch");
    // Two names in two cycles make four requests, so the disabled metric and the one for other
    // servers were not even asked for.
    ASSERT_EQ(4u, asked.size());
    // CPUUtilization is asked for first although FreeableMemory stands first in the object list,
    // so the requests do not follow the order of that text.
    EXPECT_EQ("CPUUtilization", asked[0]["params"]["MetricName"].asString());
    EXPECT_EQ("60", asked[0]["params"]["Period"].asString());
    qxString value, diff;
    // The value must also be available from the configuration manager under the server's name, not
    // only from system.data.
    ASSERT_EQ(1, Cfg().GetLatestMetric("rds-1", "Qorval.System.Aws.CPUUtilization", 1, value, diff));
    EXPECT_STREQ("12.5", value.GetText());

    // Twenty names: one commit for the cycle, every value in it.
    std::string objects = R"({"aws": [)";
    std::vector<Json::Value> rules;
    for (int i = 0; i < 20; ++i) {
        // The names run from Metric100 to Metric119, each with its index as value. The comma goes
        // before every entry but the first, which keeps the JSON valid.
        const std::string metric = "Metric" + std::to_string(100 + i);
        objects += (i ? "," : "") + std::string(R"({"name": ")") + metric + "\"}";
        rules.push_back(cloudtest::CloudWatchRule(metric, std::to_string(i), "Count"));
    }
    // The same collector goes on with the new list: a cycle takes the objects as they are when it
    // runs, with no need to build the collector again.
    ASSERT_TRUE(UdoMgr::SetCloudObjectsForTest((objects + "]}").c_str()));
    Rules(rules);
    int commits = 0;
    // A commit hook belongs to one connection, so it is set on the collector's own handle. Setting
    // it after table creation and the first two cycles leaves just the third cycle to be counted.
    sqlite3_commit_hook(collector.GetHandle().GetHandle(), &CountCommit, &commits);
    ASSERT_EQ(1, collector.PopulatingStart()) << LogText();
    EXPECT_EQ(1, commits);
    // Twenty names with value, status and unit each make 60 rows.
    EXPECT_EQ(60u, Values(std::stoll(Timestamps().back()[0])).size());
}

TEST_F(CloudSystemTest, RdsFailuresStoreTheStatusAlone) {
    QV_REQUIRE_CLOUD();
    AddCloudServer(1);
    PopulateSystem collector(server);
    qxEvent stop;
    ASSERT_EQ(1, collector.CreateConfigTables(&stop));
    // No enabled name: no row, and the cycle succeeds.
    ASSERT_TRUE(UdoMgr::SetCloudObjectsForTest(R"({"aws": [{"name": "CPUUtilization", "enabled": 0}]})"));
    EXPECT_EQ(1, collector.PopulatingStart());
    EXPECT_TRUE(Timestamps().empty());
    // No kind of request is named here, so this covers every request recorded for the test.
    EXPECT_TRUE(cloudtest::Records(name).empty());

    // The first name fails: its status alone, and the row is written all the same.
    ASSERT_TRUE(UdoMgr::SetCloudObjectsForTest(R"({"aws": [{"name": "CPUUtilization"}, {"name": "FreeableMemory"}]})"));
    // The failing metric is the one asked for first, so the rows of FreeableMemory show that the
    // cycle goes on after a failure.
    Rules({cloudtest::CloudWatchErrorRule("CPUUtilization", "Throttling", "Rate exceeded"),
           cloudtest::CloudWatchRule("FreeableMemory", "2048", "Bytes")});
    EXPECT_EQ(1, collector.PopulatingStart()) << LogText();
    ASSERT_EQ(1u, Timestamps().size());
    // A failed name has neither value nor unit. Its status joins the error code and message,
    // "Throttling" and "Rate exceeded", and keeps the blank and line end that follow them.
    EXPECT_EQ((std::vector<std::string>{"Qorval.System.Aws.CPUUtilization_status=Code: Throttling, Error: Rate exceeded \n|0",
                                        "Qorval.System.Aws.FreeableMemory=2048|0",
                                        "Qorval.System.Aws.FreeableMemory_status=SUCCESS|0",
                                        "Qorval.System.Aws.FreeableMemory_unit=Bytes|0"}),
              Values(std::stoll(Timestamps().back()[0])));
    // One refused metric is not an error of the cycle, so the line for a failed cycle must be
    // absent.
    EXPECT_EQ(std::string::npos, LogText().find("PopulatingStart -aws metrics error"));
}

TEST_F(CloudSystemTest, GoogleCycle) {
    QV_REQUIRE_CLOUD();
    AddCloudServer(3);
    PopulateSystem collector(server);
    qxEvent stop;
    ASSERT_EQ(1, collector.CreateConfigTables(&stop));
    // No object: no row, no request, no error line.
    EXPECT_EQ(1, collector.PopulatingStart());
    EXPECT_TRUE(Timestamps().empty());
    EXPECT_TRUE(cloudtest::Records(name).empty());
    EXPECT_EQ(std::string::npos, LogText().find("gcs metrics error"));

    ASSERT_TRUE(UdoMgr::SetCloudObjectsForTest(
        R"({"gcs": [{"name": "cpu", "metricType": "cloudsql.googleapis.com/database/cpu/utilization",
                     "metricKind": "GAUGE", "metricValueType": "DOUBLE", "metricUnit": "1"},
                    {"name": "memory", "metricType": "cloudsql.googleapis.com/database/memory/usage",
                     "metricKind": "GAUGE", "servers": "rds-1"}]})"));
    Json::Value denied;
    // The expression is matched against the encoded form, in which the slash of "memory/usage" is
    // %2F. It therefore hits the memory metric and leaves the cpu one to its own rule.
    denied["regex"] = "memory%2Fusage";
    denied["status"] = 403;
    denied["body"]["error"]["message"] = "Permission denied";
    Rules({cloudtest::GcsSeriesRule("cloudsql.googleapis.com/database/cpu/utilization", 0.25), denied});
    for (int cycle = 1; cycle <= 2; ++cycle) {
        ASSERT_EQ(1, collector.PopulatingStart()) << LogText();
        ASSERT_EQ(static_cast<size_t>(cycle), Timestamps().size());
        // The number 0.25 is stored with six decimals. No unit row appears, even though the cpu
        // object gives a metricUnit, and the refused metric leaves only the message of its error
        // body as status.
        EXPECT_EQ((std::vector<std::string>{"Qorval.System.Gcs.cpu=0.250000|0", "Qorval.System.Gcs.cpu_status=SUCCESS|0",
                                            "Qorval.System.Gcs.memory_status=Permission denied|0"}),
                  Values(std::stoll(Timestamps().back()[0])));
    }
    // One token serves every cycle; each series read names the instance.
    EXPECT_EQ(1u, cloudtest::Records(name, "gcp-token").size());
    const std::vector<Json::Value> reads = cloudtest::Records(name, "gcp-monitoring");
    // Two metrics in two cycles: the one refused in the first cycle is asked for again in the
    // second.
    ASSERT_EQ(4u, reads.size());
    EXPECT_EQ("metric.type=\"cloudsql.googleapis.com/database/cpu/utilization\" AND "
              "resource.label.database_id=\"qv-proj:qv-instance\"",
              reads[0]["params"]["filter"].asString());
    EXPECT_EQ("60s", reads[0]["params"]["aggregation.alignmentPeriod"].asString());
}

TEST_F(CloudSystemTest, MariaDbCloudCycle) {
    QV_REQUIRE_CLOUD();
    AddCloudServer(4);
    PopulateSystem collector(server);
    qxEvent stop;
    ASSERT_EQ(1, collector.CreateConfigTables(&stop));
    // No object: no row.
    EXPECT_EQ(1, collector.PopulatingStart());
    EXPECT_TRUE(Timestamps().empty());

    ASSERT_TRUE(UdoMgr::SetCloudObjectsForTest(
        R"({"sky": [{"name": "rss", "metricType": "mariadb_server_memory_rss", "metricKind": "Gauge"},
                    {"name": "conns", "metricType": "mariadb_server_connections"}]})"));
    // Samples of two data sources: only the server's own counts.
    Rules({cloudtest::SkyMetricsRule({{"other/other-mdb-ms-0", "mariadb_server_memory_rss", "7"},
                                      {kSkySource, "mariadb_server_memory_rss", "150000000"},
                                      {"other/other-mdb-ms-0", "mariadb_server_connections", "3"}})});
    ASSERT_EQ(1, collector.PopulatingStart()) << LogText();
    ASSERT_EQ(1u, Timestamps().size());
    // A sample from another data source is no data for this server, so conns gets a status and no
    // value, not the 3 of the other source. The status of a metric that was read is empty here,
    // where the other two clouds store SUCCESS.
    EXPECT_EQ((std::vector<std::string>{"Qorval.System.SkySQL.conns_status=No data available|0",
                                        "Qorval.System.SkySQL.rss=150000000.000000|0",
                                        "Qorval.System.SkySQL.rss_status=|0"}),
              Values(std::stoll(Timestamps().back()[0])));

    // A refused key: logged, nothing stored.
    Rules({cloudtest::SkyTokenRefusedRule()});
    // Unlike a single metric without data, a refused token fails the whole cycle before a
    // timestamp row is written, so the count stays at the one row from before.
    EXPECT_EQ(0, collector.PopulatingStart());
    EXPECT_EQ(1u, Timestamps().size());
    EXPECT_TRUE(LogHas("Authentication failure")) << LogText();
    EXPECT_TRUE(LogHas("PopulatingStart - sky metrics error")) << LogText();
}

// A stop while CloudWatch hangs ends the cycle; what was stored before stays.
TEST_F(CloudSystemTest, StopEndsAHangingCall) {
    QV_REQUIRE_CLOUD();
    AddCloudServer(1);
    ASSERT_TRUE(UdoMgr::SetCloudObjectsForTest(R"({"aws": [{"name": "CPUUtilization"}, {"name": "FreeableMemory"}]})"));
    Json::Value stall = cloudtest::CloudWatchRule("FreeableMemory", "1", "Bytes");
    // The second answer is held back, so the cycle is inside that call when the stop arrives, with
    // the first metric already answered.
    stall["delay"] = 300;
    Rules({cloudtest::CloudWatchRule("CPUUtilization", "12.5", "Percent"), stall});
    PopulateSystem collector(server);
    qxEvent stop;
    ASSERT_EQ(1, collector.CreateConfigTables(&stop));
    // Written by the cycle's thread and read after the join. The start value -1 cannot be mistaken
    // for either result, 0 or 1.
    std::atomic<int> result{-1};
    std::thread cycle([&] { result = collector.PopulatingStart(); });
    // The second recorded request means that the first call has returned and the second is waiting
    // for its answer.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return cloudtest::Records(name, "cloudwatch").size() == 2; }, 30));
    // The stop is signalled before the call is cut, so that when the call comes back the collector
    // already finds the stop set.
    stop.Signal();
    collector.CutBlockingCalls();
    cycle.join();
    // The stopped cycle reports 0, yet its timestamp row and the first metric's three values
    // remain: a stop does not roll them back.
    EXPECT_EQ(0, result.load());
    ASSERT_EQ(1u, Timestamps().size());
    EXPECT_EQ((std::vector<std::string>{"Qorval.System.Aws.CPUUtilization=12.5|0",
                                        "Qorval.System.Aws.CPUUtilization_status=SUCCESS|0",
                                        "Qorval.System.Aws.CPUUtilization_unit=Percent|0"}),
              Values(std::stoll(Timestamps().back()[0])));
}

}  // namespace
