// Monitors evaluated over the stores of a really collected server (a MariaDB of the test's own,
// as its max_connections is changed): the availability counter's record, and the connection
// usage crossing its critical threshold with idle client connections and coming back.
#include <mysql.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "collect/cachemgr.h"
#include "collect/populatemysql.h"
#include "counters/counter.h"
#include "counters/countergroup.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "src/qxjscontext.h"
#include "tests/collect/collect_fixture.h"
#include "tests/counters/content_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/throwaway_mariadb.h"

namespace {

class LiveEvaluateTest : public contenttest::ContentLab {
protected:
    // The monitors of mode 0 over the server's stores (the notifier's alert-only walk, or with
    // alertOnly 0 the walk of every monitor that the pages' cache converts); the record of
    // (gid, cid) and the JSON of the array.
    void Monitor(const ConnectionDetails& server, const char* gid, const char* cid, CounterAlertInfo& found,
                 std::string* json = nullptr, int alertOnly = 1) {
        std::string errors;
        qxJSContext cx(m_runtime.get(), Report, &errors);
        ResolveParams params(&cx, server, 0);
        ResolveMgr resolver(params);
        EXPECT_EQ(1, CounterMgr::GetInstance()->EvaluateAllMonitors(&cx, nullptr, nullptr, 0, alertOnly)) << errors;
        EXPECT_EQ("", errors);
        CountersArray all(&cx, cx.LookupProperty(cx.GetGlobalObject(), "_ALL_COUNTERS"));
        for (int i = 1; i <= all.GetLength(); ++i) {
            CounterAlertInfo record;
            EXPECT_TRUE(all.GetCounterAlertInfo(i, record, nullptr));
            if (strcmp(record.GID.GetText(), gid) == 0 && strcmp(record.CID.GetText(), cid) == 0) {
                EXPECT_TRUE(all.GetCounterAlertInfo(i, found, nullptr));
            }
        }
        if (json) {
            EXPECT_EQ(1, all.ConvertToJSONText(0, server, 0, nullptr)) << all.GetError().GetText();
            *json = all.GetText().GetText();
        }
    }

};

TEST_F(LiveEvaluateTest, AvailabilityAndConnectionUsageOnACollectedServer) {
    qvtest::ThrowawayMariaDB mariadb;
    ASSERT_EQ("", mariadb.Start({}));
    ConnectionDetails server;
    AddServer("0001", "db1", [&](ConnectionDetails& r) {
        Direct(r, mariadb.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
    }, server);
    PopulateMySQL collector(server);
    ASSERT_EQ(1, collector.CreateConfigTables(&m_stop)) << LogText();
    ASSERT_EQ(1, collector.Populate()) << LogText();

    CounterAlertInfo up;
    Monitor(server, "1", "1", up);
    EXPECT_STREQ("Yes", up.Value.GetText());
    EXPECT_STREQ("None", up.AlertCondition.GetText());
    EXPECT_STREQ("MySQL", up.Catalog.GetText());

    // The dashboard counter cache stores the real evaluation; a throwing counter's error is
    // the job's result and the stored text.
    CacheMgr::SetRuntimeForTest(m_runtime.get());
    for (qxEvent* gate : server.cacheGates) gate->Signal();
    struct Case {
        const char* value;  // of a user monitor; null: none
        const char* start;
    } cases[] = {{nullptr, "[{\"Group\":\"Availability\", \"G\":\"1\""}, {"(function () { throw new Error('boom'); })()", "[{\"Error\":"}};
    for (const Case& c : cases) {
        if (c.value) {
            qxDictionary table(0, qxDictionary::DeleteEntry);
            table.Insert("Value", new qxString(c.value));
            table.Insert("Enabled", new qxString("1"));
            ASSERT_EQ(1, CounterMgr::GetInstance()->SaveCounterToGroup(table, "Broken", "throws", 0, 0));
        }
        CacheEvaluationJob job;
        job.cacheMgr = server.cacheMgr;
        server.cacheMgr->EvaluateForRequest(job);
        std::string result = job.result.GetText();
        EXPECT_EQ(0u, result.find(c.start)) << result;
        EXPECT_EQ(result, collecttest::Value(ServerDir("0001") + "/cache.data",
                                             "SELECT metric_now FROM snapshot_monitors"));
    }
    CacheMgr::SetRuntimeForTest(nullptr);

    ASSERT_TRUE(mariadb.Sql("SET GLOBAL max_connections=20"));
    std::vector<MYSQL*> idle;
    for (int i = 0; i < 18; ++i) {
        MYSQL* c = mysql_init(nullptr);
        ASSERT_NE(nullptr, mysql_real_connect(c, "127.0.0.1", qvtest::ThrowawayMariaDB::kUser,
                                              qvtest::ThrowawayMariaDB::kPassword, nullptr, mariadb.Port(), nullptr, 0))
            << mysql_error(c);
        idle.push_back(c);
    }
    ASSERT_EQ(1, collector.Populate()) << LogText();
    std::string json;
    CounterAlertInfo usage;
    Monitor(server, "2", "1", usage, &json);
    EXPECT_STREQ("Connection usage", usage.Name.GetText());
    EXPECT_STREQ("Critical", usage.AlertCondition.GetText());
    EXPECT_STREQ("90", usage.Critical.GetText());
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string problems;
    ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &parsed, &problems)) << problems;
    bool critical = false;
    for (const Json::Value& e : parsed)
        critical |= e["G"].asString() == "2" && e["C"].asString() == "1" && e["AC"].asString() == "Critical" &&
                    e["AS"].asString() == "1";
    EXPECT_TRUE(critical) << json;

    for (MYSQL* c : idle) mysql_close(c);
    // The server counts a closed connection out once its thread has ended.
    for (int i = 0; i < 100; ++i) {
        if (std::stoi(mariadb.Value("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                                    "VARIABLE_NAME = 'THREADS_CONNECTED'")) < 5)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(1, collector.Populate()) << LogText();
    CounterAlertInfo after;
    Monitor(server, "2", "1", after);
    EXPECT_STREQ("Connection usage", after.Name.GetText());
    EXPECT_STREQ("None", after.AlertCondition.GetText());

    // A delta monitor in mode 0: its value and the condition written with it come from the mode-1
    // evaluation (the newest difference), not from the total since the server started.
    qxDictionary probe(0, qxDictionary::DeleteEntry);
    probe.Insert("Value", new qxString("Qorval.MySQL.GlobalStatus.Questions"));
    probe.Insert("Uptime", new qxString("Qorval.MySQL.GlobalStatus.Uptime"));
    probe.Insert("AlertCondition", new qxString("Qorval.MySQL.GlobalStatus.Questions"));
    probe.Insert("Enabled", new qxString("1"));
    ASSERT_EQ(1, CounterMgr::GetInstance()->SaveCounterToGroup(probe, "Probe", "questions", 0, 0));
    const std::string gid = std::to_string(CounterMgr::GetInstance()->GetGroupByName("Probe")->GetId());
    // The pages' walk (every monitor; the notifier's leaves a delta monitor out of mode 0): the
    // throwing monitor of the cache case above is mended first.
    CounterGroup* broken = CounterMgr::GetInstance()->GetGroupByName("Broken");
    ASSERT_NE(nullptr, broken);
    std::vector<int> brokenIds;
    for (qxDictionaryIterator it(broken->GetCountersUnlocked()); !it.IsEnd(); it.Next())
        brokenIds.push_back(static_cast<Counter*>(it.GetValue())->GetId());
    ASSERT_EQ(1u, brokenIds.size());
    qxDictionary mended(0, qxDictionary::DeleteEntry);
    mended.Insert("Value", new qxString("'fine'"));
    mended.Insert("Enabled", new qxString("1"));
    ASSERT_EQ(1, CounterMgr::GetInstance()->SaveCounterToGroup(mended, "Broken", "throws", brokenIds[0], 0));
    CounterAlertInfo unused;
    Monitor(server, gid.c_str(), "1", unused, &json, 0);
    ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &parsed, &problems)) << problems;
    const std::string newest = "FROM snapshot_master WHERE metric_id = (SELECT metric_id FROM metric_master WHERE "
                               "metric_desc = 'Qorval.MySQL.GlobalStatus.Questions') ORDER BY timestamp_id DESC LIMIT 1";
    const std::string total = collecttest::Value(MysqlData(), "SELECT metric_now " + newest);
    const std::string difference = collecttest::Value(MysqlData(), "SELECT metric_diff " + newest);
    ASSERT_NE(total, difference);
    bool seen = false;
    for (const Json::Value& e : parsed) {
        if (e["G"].asString() != gid) continue;
        seen = true;
        EXPECT_EQ(difference, e["V"].asString()) << "not the total " << total;
        EXPECT_EQ(difference, e["AC"].asString());
    }
    EXPECT_TRUE(seen) << json;
}

// The replica peer added without the replica switch: its first collection finds its named
// connections and monitors it as a replica, so the broken connection (IO thread stopped, error
// 1236) raises the replication monitors' Critical at once.
TEST_F(LiveEvaluateTest, ReplicaAddedWithoutTheSwitchRaisesItsReplicationAlerts) {
    QV_REQUIRE_PEER("mariadb");
    if (qvtest::Peer("MARIADB_REPLICA_PORT").empty()) GTEST_SKIP() << "the replica peer is not in peers.env";
    ConnectionDetails server;
    AddServer("0001", "replica", [&](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_REPLICA_PORT"), qvtest::Peer("MARIADB_REPLICA_USER"),
               qvtest::Peer("MARIADB_REPLICA_PASSWORD"));
    }, server);
    ASSERT_EQ(0, server.is_repl);
    PopulateMySQL collector(server);
    ASSERT_EQ(1, collector.CreateConfigTables(&m_stop)) << LogText();
    ASSERT_EQ(1, collector.Populate()) << LogText();
    const std::string main = qvtest::Peer("MARIADB_REPLICA_CONNECTION");
    const struct {
        const char* cid;
        const char* name;
        const char* part;  // of the value
    } cases[] = {{"1", "Replica IO thread", "No: "}, {"4", "Replica IO error", "1236"}};
    for (const auto& c : cases) {
        CounterAlertInfo found;
        Monitor(server, "10", c.cid, found);
        EXPECT_STREQ(c.name, found.Name.GetText());
        EXPECT_STREQ("Critical", found.AlertCondition.GetText()) << c.name << ": " << found.Value.GetText();
        const std::string value = found.Value.GetText();
        EXPECT_NE(std::string::npos, value.find(c.part)) << c.name << ": " << value;
        EXPECT_NE(std::string::npos, value.find(main)) << c.name << ": " << value;
        // The connection is named once, as the pages name it: "qv_main: Got fatal error…".
        EXPECT_EQ(std::string::npos, value.find("::")) << c.name << ": " << value;
    }
    CounterAlertInfo io;
    Monitor(server, "10", "4", io);
    EXPECT_NE(std::string::npos, std::string(io.Value.GetText()).find(main + ": Got fatal error 1236")) << io.Value.GetText();
}

}  // namespace
