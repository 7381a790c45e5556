// The "Qorval" script tree over a server's stores: stores filled by real collections from the
// test MariaDB, hand-made samples for the history modes, the nodes' errors, the server record's
// nodes, custom objects' script errors, many threads over shared heaps and a store held by a
// competing writer.
#include "counters/resolvemgr.h"
#include "counters/periodvalues.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "collect/populatesystem.h"
#include "collect/udomgr.h"
#include "tests/common/buildpaths.h"
#include "src/qxdictionary.h"
#include "src/qxjscontext.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "src/qxmysql.h"
#include "tests/collect/collect_fixture.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/ports.h"
#include "tests/common/scopedenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

using collecttest::Exec;
using collecttest::Value;
using collecttest::ValueAt;

// One evaluation: a context on the heap, a ResolveMgr over the parameters, a script.
struct Evaluation {
    std::string error;
    std::string result;
    bool ok = false;
};

void Reporter(qxJSContext* cx, const char* message, const qxJSErrorReport*) {
    auto* evaluation = static_cast<Evaluation*>(cx->GetOwner());
    if (evaluation && evaluation->error.empty()) evaluation->error = message ? message : "";
}

// The script's completion value as text (undefined as "<undefined>", null as "<null>").
Evaluation Evaluate(qxJSRuntime* runtime, const ConnectionDetails* server, const std::string& script,
                    const std::function<void(ResolveParams&)>& configure = nullptr) {
    Evaluation evaluation;
    qxJSContext cx(runtime, Reporter, &evaluation);
    ResolveParams params;
    params.cx = &cx;
    params.server = server;
    if (configure) configure(params);
    ResolveMgr mgr(params);
    qxJSValue value;
    evaluation.ok = cx.EvaluateScript(script.c_str(), -1, "test.js", 1, &value);
    if (evaluation.ok) {
        if (value.IsVoid())
            evaluation.result = "<undefined>";
        else if (value.IsNull())
            evaluation.result = "<null>";
        else if (value.GetType() == qxJSTYPE_NUMBER)
            evaluation.result = std::to_string(static_cast<long long>(value.GetNumber()));
        else
            evaluation.result.assign(value.GetStringBytes(), static_cast<size_t>(value.GetStringLength()));
    }
    return evaluation;
}

// The test account on the shared MariaDB.
void SharedParams(qxMysqlParams& params) {
    params.SetHost("127.0.0.1");
    params.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    params.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    params.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
}

std::string Sql(const std::string& statement) {
    qxMysqlParams params;
    SharedParams(params);
    qxMysql mysql(nullptr, "test", 0);
    std::string out;
    if (!mysql.Connect(params) || !mysql.Query(statement.c_str())) {
        ADD_FAILURE() << "statement failed: " << statement << ": " << mysql.GetErrorText();
        return out;
    }
    if (mysql.StoreResult()) {
        if (mysql.FetchRow() && mysql.GetValue(0)) out = mysql.GetValue(0);
        mysql.FreeResult();
    }
    return out;
}

class ResolveTreeTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        CollectorFixture::SetUp();
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 5000));
        ASSERT_NE(m_runtime, nullptr);
    }
    void TearDown() override {
        m_runtime.reset();
        CollectorFixture::TearDown();
    }

    // Server "0001" towards the shared MariaDB; collections cycles of the MySQL collector.
    void AddCollected(ConnectionDetails& server, int cycles, const std::function<void(ConnectionDetails&)>& more = nullptr) {
        AddServer("0001", "shared", [&](ConnectionDetails& r) {
            Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
            if (more) more(r);
        }, server);
        m_collector = std::make_unique<PopulateMySQL>(server);
        ASSERT_EQ(m_collector->CreateConfigTables(&m_stop), 1) << LogText();
        for (int i = 0; i < cycles; ++i) ASSERT_EQ(m_collector->Populate(), 1) << LogText();
    }

    // A listed server without collections (its stores empty but for the samples a test writes).
    void AddPlain(ConnectionDetails& server, const std::function<void(ConnectionDetails&)>& more = nullptr) {
        AddServer("0002", "plain", [&](ConnectionDetails& r) {
            if (more) more(r);
        }, server);
    }

    std::string Run(const ConnectionDetails* server, const std::string& script,
                    const std::function<void(ResolveParams&)>& configure = nullptr) {
        Evaluation evaluation = Evaluate(m_runtime.get(), server, script, configure);
        if (!evaluation.ok) return "<error: " + evaluation.error + ">";
        return evaluation.result;
    }

    std::unique_ptr<qxJSRuntime> m_runtime;
    std::unique_ptr<PopulateMySQL> m_collector;
};

std::function<void(ResolveParams&)> Mode(int mode) {
    return [mode](ResolveParams& p) { p.mode = mode; };
}

TEST_F(ResolveTreeTest, CurrentValuesComeFromTheLatestMapOnceAndFromTheStoreOtherwise) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddCollected(server, 2);
    qxString value, diff;
    ASSERT_EQ(Cfg().GetLatestMetric("shared", "Qorval.MySQL.GlobalStatus.Uptime", 0, value, diff), 1);

    Evaluation evaluation;
    qxJSContext cx(m_runtime.get(), Reporter, &evaluation);
    ResolveParams params(&cx, server, kResolveCurrent);
    ResolveMgr mgr(params);
    const uint64_t storeReads = ResolveMgr::GetStoreReadsForTest();
    qxJSValue result;
    ASSERT_EQ(1, cx.EvaluateScript("Qorval.MySQL.GlobalStatus.Uptime", -1, "a.js", 1, &result)) << evaluation.error;
    EXPECT_EQ(std::string(result.GetStringBytes()), value.GetText());
    EXPECT_EQ(ResolveMgr::GetStoreReadsForTest(), storeReads);

    // A second read in the context answers from the node without a reader.
    const uint64_t readers = ResolveMgr::GetReaderCallsForTest();
    ASSERT_EQ(1, cx.EvaluateScript("Qorval.MySQL.GlobalStatus.Uptime + '|' + ('Uptime' in Qorval.MySQL.GlobalStatus)",
                                   -1, "b.js", 1, &result));
    EXPECT_EQ(std::string(result.GetStringBytes()), std::string(value.GetText()) + "|true");
    EXPECT_EQ(ResolveMgr::GetReaderCallsForTest(), readers);

    // Leaves are fixed: assignment and deletion leave them.
    ASSERT_EQ(1, cx.EvaluateScript("var u = Qorval.MySQL.GlobalStatus; u.Uptime = 'x'; delete u.Uptime; u.Uptime", -1,
                                   "c.js", 1, &result));
    EXPECT_EQ(std::string(result.GetStringBytes()), value.GetText());

    EXPECT_EQ(Run(&server, "Qorval.MySQL.GlobalVariables.max_connections"),
              collecttest::ValueAt(MysqlData(), "Qorval.MySQL.GlobalVariable.max_connections", 2));
    EXPECT_EQ(Run(&server, "Qorval.MySQL.Custom.Version"), Sql("SELECT VERSION()"));
    EXPECT_EQ(Run(&server, "Qorval.MySQL.Custom.Available"), "1");
    EXPECT_EQ(Run(&server, "Qorval.MySQL.Custom.ServerStartTime"),
              Value(MysqlData(), "SELECT server_start_time FROM timestamp_master WHERE timestamp_id = 2"));
    // Inherited names answer as on any object.
    EXPECT_EQ(Run(&server, "typeof Qorval.MySQL.GlobalStatus.toString"), "function");
}

TEST_F(ResolveTreeTest, AMetricMissingFromTheStoreIsUndefinedInEveryMode) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddCollected(server, 2);
    for (int mode = 0; mode <= 6; ++mode)
        EXPECT_EQ(Run(&server, "typeof Qorval.MySQL.GlobalStatus.No_such_status", Mode(mode)), "undefined")
            << "mode " << mode;
}

TEST_F(ResolveTreeTest, DeltaModeReadsTheNewestDifference) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddCollected(server, 1);
    for (int i = 0; i < 50; ++i) Sql("SELECT 1");
    // Differences are taken once the server's uptime moved on.
    const std::string uptime = collecttest::ValueAt(MysqlData(), "Qorval.MySQL.GlobalStatus.Uptime", 1);
    while (Sql("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME'") == uptime)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(m_collector->Populate(), 1) << LogText();
    const std::string questions = Run(&server, "Qorval.MySQL.GlobalStatus.Questions", Mode(kResolveDelta));
    EXPECT_EQ(questions, collecttest::RowsOf(MysqlData(), 2)["Qorval.MySQL.GlobalStatus.Questions"].second);
    EXPECT_GE(std::stoll(questions), 50);
    // A setting has no difference: the difference walks of a round read the setting itself.
    const std::string setting = Sql("SELECT @@GLOBAL.max_connections");
    for (int mode : {kResolveDelta, kResolveWarmup, kResolveSinceBase})
        EXPECT_EQ(Run(&server, "Qorval.MySQL.GlobalVariables.max_connections", Mode(mode)), setting) << mode;
}

TEST_F(ResolveTreeTest, HistoryModesGiveWhatTheirStatementsGiveOnTheSameFile) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddCollected(server, 3);
    // The warm-up time is the listed entry's own (a stored one is never loaded): a window that
    // reaches back past the first sample, however many seconds the three rounds took.
    server.warmup_time = 100000;
    const std::string path = MysqlData();
    const std::string id =
        Value(path, "SELECT metric_id FROM metric_master WHERE metric_desc = 'Qorval.MySQL.GlobalStatus.Questions'");
    const std::string second = Value(path, "SELECT server_timestamp FROM timestamp_master WHERE timestamp_id = 2");
    const std::string third = Value(path, "SELECT server_timestamp FROM timestamp_master WHERE timestamp_id = 3");
    struct Case {
        int mode;
        std::function<void(ResolveParams&)> configure;
        std::string sql;
    } cases[] = {
        {kResolveWarmup, Mode(kResolveWarmup),
         "SELECT total(metric_diff) FROM snapshot_master WHERE metric_id = " + id +
             " AND timestamp_id >= (SELECT MIN(timestamp_id) FROM timestamp_master WHERE server_uptime >= "
             "(SELECT MAX(server_uptime) - 100000 FROM timestamp_master))"},
        {kResolveRange,
         [&](ResolveParams& p) {
             p.mode = kResolveRange;
             p.rangeStart.SetAs(second.c_str());
             p.rangeEnd.SetAs(third.c_str());
         },
         "SELECT total(metric_diff) FROM snapshot_master WHERE metric_id = " + id +
             " AND timestamp_id >= (SELECT MIN(timestamp_id) FROM timestamp_master WHERE server_timestamp >= " +
             second + ") AND timestamp_id <= (SELECT MAX(timestamp_id) FROM timestamp_master WHERE server_timestamp <= " +
             third + ")"},
        {kResolveAtTime,
         [&](ResolveParams& p) {
             p.mode = kResolveAtTime;
             p.atTime = std::stoll(second);
         },
         "SELECT metric_now FROM snapshot_master WHERE metric_id = " + id +
             " AND timestamp_id = (SELECT MAX(timestamp_id) FROM snapshot_master WHERE metric_id = " + id +
             " AND timestamp_id <= (SELECT MAX(timestamp_id) FROM timestamp_master WHERE server_timestamp <= " +
             second + "))"},
    };
    for (const auto& c : cases) {
        const std::string expected = Value(path, c.sql);
        ASSERT_FALSE(expected.empty()) << c.mode;
        EXPECT_EQ(Run(&server, "Qorval.MySQL.GlobalStatus.Questions", c.configure), expected) << "mode " << c.mode;
    }
}

// This machine's figures collected through the loopback sshd; then a cycle without sshd.
TEST_F(ResolveTreeTest, SystemFiguresFollowTheSystemCollection) {
    QV_REQUIRE_PEER("ssh");
    qvssh::KnownHostsScope knownHosts;
    ConnectionDetails server;
    AddServer("0007", "host", [](ConnectionDetails& r) {
        r.server_os.SetAs("linux");
        r.is_sshneeded = 1;
        collecttest::UseSshUser(r, 1);
    }, server);
    {
        PopulateSystem collector(server);
        ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
        ASSERT_EQ(collector.Populate(), 1) << LogText();
        ASSERT_EQ(collector.Populate(), 1) << LogText();
    }
    const std::string path = ServerDir("0007") + "/system.data";
    EXPECT_EQ(Run(&server, "Qorval.System.Mem.sys_mem_total"),
              collecttest::ValueAt(path, "Qorval.System.Mem.sys_mem_total", 2));
    EXPECT_EQ(Run(&server, "Qorval.System.Cpu.sys_cpu_count"),
              collecttest::ValueAt(path, "Qorval.System.Cpu.sys_cpu_count", 2));
    auto newest = collecttest::RowsOf(path, 2);
    ASSERT_TRUE(newest.count("Qorval.System.Cpu.sys_cpu_user"));
    EXPECT_EQ(Run(&server, "Qorval.System.Cpu.sys_cpu_user"), newest["Qorval.System.Cpu.sys_cpu_user"].second);
    EXPECT_EQ(Run(&server, "Qorval.System.Custom.Available"), "1");

    // sshd unreachable for a cycle: nothing is defined at that sample.
    {
        ConnectionDetails down;
        ASSERT_EQ(Cfg().GetConnectionDetails("host", down), 1);
        down.port_system = qvtest::FreeLoopbackPort();
        PopulateSystem collector(down);
        ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
        ASSERT_EQ(collector.Populate(), 1) << LogText();
    }
    EXPECT_EQ(Run(&server, "typeof Qorval.System.Mem.sys_mem_total + '/' + typeof Qorval.System.Cpu.sys_cpu_user"),
              "undefined/undefined");
    EXPECT_EQ(Run(&server, "Qorval.System.Custom.Available"), "0");
}

// Since base time on a MariaDB of the test's own: a FLUSH STATUS after the base time, then a
// restart after it.
TEST_F(ResolveTreeTest, SinceBaseTimeOnARealServer) {
    qvtest::ThrowawayMariaDB mariadb;
    ASSERT_EQ(mariadb.Start({}), "");
    auto uptime = [&] { return mariadb.Value("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                                             "VARIABLE_NAME = 'UPTIME'"); };
    auto waitForNextSecond = [&] {
        const std::string now = uptime();
        while (uptime() == now) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    // The server's start time is worked out from a sample (its time less the uptime) and may come
    // out a second late when the two straddle a second: two of the server's seconds keep the base
    // time after it, so the server does not read as restarted since the base.
    waitForNextSecond();
    waitForNextSecond();
    const int64_t base = time(nullptr);
    ConnectionDetails server;
    AddServer("0001", "own", [&](ConnectionDetails& r) {
        Direct(r, mariadb.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
        r.base_time = static_cast<int>(base);
    }, server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    for (int i = 0; i < 20; ++i) mariadb.Sql("SELECT 1");
    waitForNextSecond();
    ASSERT_EQ(collector.Populate(), 1) << LogText();  // a difference before the flush
    // The flush time is known to the second (newest time less the uptime since the flush), and
    // may come out a second early when the sample's time and the server's query time straddle a
    // second: more than two seconds keep it after the second sample.
    waitForNextSecond();
    waitForNextSecond();
    waitForNextSecond();
    while (time(nullptr) <= base + 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(mariadb.Sql("FLUSH STATUS"));
    waitForNextSecond();
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    for (int i = 0; i < 20; ++i) mariadb.Sql("SELECT 1");
    waitForNextSecond();
    ASSERT_EQ(collector.Populate(), 1) << LogText();

    const std::string path = MysqlData();
    const std::string id =
        Value(path, "SELECT metric_id FROM metric_master WHERE metric_desc = 'Qorval.MySQL.GlobalStatus.Questions'");
    // The first sample after the flush is the third one.
    const std::string sinceFlush = Value(path, "SELECT total(metric_diff) FROM snapshot_master WHERE metric_id = " + id +
                                                   " AND timestamp_id >= 3");
    EXPECT_EQ(Run(&server, "Qorval.MySQL.GlobalStatus.Questions", Mode(kResolveSinceBase)), sinceFlush);
    EXPECT_NE(sinceFlush, Value(path, "SELECT total(metric_diff) FROM snapshot_master WHERE metric_id = " + id));

    ASSERT_EQ(mariadb.Restart(), "");
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(Run(&server, "Qorval.MySQL.GlobalStatus.Questions", Mode(kResolveSinceBase)),
              collecttest::ValueAt(path, "Qorval.MySQL.GlobalStatus.Questions", 5));
}

// A profiler session database given by the caller: availability from its samples, values from
// the variable table, no store of the server opened.
TEST_F(ResolveTreeTest, GivenSessionDatabase) {
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddServer("0008", "rt", nullptr, server);
    for (const char* file : {"mysql.data", "system.data", "udo.data"})
        std::filesystem::remove(ServerDir("0008") + "/" + file);
    const std::string session = m_root + "/session.data";
    qxSQLiteDB database;
    ASSERT_EQ(OpenSQLiteDB(session.c_str(), database, g_MainLog, 0, nullptr, "rt"), 1);
    {
        qxSQLite handle(database, "rt");
        ASSERT_EQ(ConfigMgr::CreateSnapshotTables(handle, 0), 1);
    }
    {
        PopulateMySQL collector(server);
        collector.AttachDatabase(database, 1);
        qxMysqlParams params;
        SharedParams(params);
        qxMysql mysql(nullptr, "rt", 0);
        ASSERT_EQ(mysql.Connect(params), 1);
        for (int sample = 0; sample < 2; ++sample) {
            ASSERT_TRUE(mysql.Query("SHOW GLOBAL STATUS"));
            MYSQL_RES* status = mysql.StoreResult();
            ASSERT_NE(status, nullptr);
            ASSERT_EQ(collector.CollectStatusWithConnection(status, 0), 1);
            mysql.FreeResult();
        }
    }
    const std::string sample = Value(session, "SELECT MAX(timestamp_id) FROM timestamp_master");
    ASSERT_FALSE(sample.empty());
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    auto* questions = new qxDictionary(0, qxDictionary::DeleteEntry);
    questions->Insert(sample.c_str(), new qxString("4242"));
    variables.Insert("Qorval.MySQL.GlobalStatus.Questions", questions);
    auto given = [&](int id) {
        return [&, id](ResolveParams& p) {
            p.sampleId = id;
            p.variables = &variables;
            p.source = kResolveSourceGiven;
            p.givenDb = &database;
        };
    };
    const int id = std::stoi(sample);
    EXPECT_EQ(Run(&server, "Qorval.MySQL.GlobalStatus.Questions + '/' + Qorval.MySQL.Custom.Available", given(id)),
              "4242/1");
    // A metric of the session without an entry in the table reads "0"; one it does not know is undefined.
    EXPECT_EQ(Run(&server, "Qorval.MySQL.GlobalStatus.Uptime + '/' + typeof Qorval.MySQL.GlobalStatus.Nothing",
                  [&](ResolveParams& p) {
                      given(id)(p);
                      p.mode = kResolveDelta;
                  }),
              "0/undefined");
    EXPECT_EQ(Run(&server, "Qorval.MySQL.Custom.Available", given(id + 1)), "0");
    for (const char* file : {"mysql.data", "system.data", "udo.data"})
        EXPECT_FALSE(std::filesystem::exists(ServerDir("0008") + "/" + file)) << file;
}

TEST_F(ResolveTreeTest, UnknownNamesStopTheScriptWhereTheTreeIsFixed) {
    ConnectionDetails server;
    AddPlain(server, [](ConnectionDetails& r) {
        r.is_sshneeded = 1;
        r.server_os.SetAs("linux");
    });
    for (const char* script : {"Qorval.Foo", "Qorval.MySQL.Foo", "Qorval.System.Foo", "Qorval.Server.Foo",
                               "Qorval.UserObject()", "Qorval.UserObject('a', 'b')"}) {
        Evaluation evaluation = Evaluate(m_runtime.get(), &server, script);
        EXPECT_FALSE(evaluation.ok) << script;
        const char* expected = strstr(script, "UserObject") ? "Invalid number of arguments" : "Undefined Property";
        EXPECT_EQ(evaluation.error, expected) << script;
    }
    EXPECT_TRUE(LogHas("ConstructUserObject: Invalid number of arguments"));
    EXPECT_EQ(Run(&server, "Qorval.UserObject('nosuch')"), "<null>");
    // The same context keeps working after a caught error.
    EXPECT_EQ(Run(&server, "try { Qorval.Foo } catch (e) {} typeof Qorval.Server.Config"), "object");
}

TEST_F(ResolveTreeTest, WithoutAServerTheTreeExistsButHoldsNoValues) {
    EXPECT_EQ(Run(nullptr, "typeof Qorval.System"), "object");
    EXPECT_EQ(Run(nullptr, "typeof Qorval.MySQL.GlobalStatus.Uptime"), "undefined");
    EXPECT_EQ(Run(nullptr, "typeof Qorval.MySQL.Custom.Available"), "undefined");
    EXPECT_EQ(Run(nullptr, "typeof Qorval.Server.Config.IsRDS"), "undefined");
    EXPECT_EQ(Run(nullptr, "typeof Qorval.System.Mem.sys_mem_total"), "undefined");
}

TEST_F(ResolveTreeTest, ServerRecordNodes) {
    ConnectionDetails tagged, untagged, other, nossh;
    AddServer("0003", "tagged", [](ConnectionDetails& r) {
        r.tags.SetAs("db prod");
        r.is_sshneeded = 1;
        r.server_os.SetAs("linux");
        r.is_repl = 1;
        r.mysql.SetHost("127.0.0.1");
        r.mysql.SetPort(3307);
    }, tagged);
    AddServer("0004", "untagged", [](ConnectionDetails& r) {
        r.is_rds = 2;
        r.is_sshneeded = 1;
        r.server_os.SetAs("other");
    }, untagged);
    AddServer("0005", "nossh", [](ConnectionDetails& r) { r.server_os.SetAs("linux"); }, nossh);
    struct Case {
        const ConnectionDetails* server;
        const char* script;
        const char* expected;
    } cases[] = {
        {&tagged, "JSON.stringify(Qorval.Connections.TagName)", "[\"db\",\"prod\"]"},
        {&untagged, "JSON.stringify(Qorval.Connections.TagName)", "[\"Not Tagged\"]"},
        {&tagged, "Qorval.Connections.ConnectionName", "tagged"},
        {&tagged, "Qorval.Connections.MySQLPort", "3307"},
        {&tagged, "Qorval.Connections.NoSuchName", "0"},
        // Nothing can be planted on a node.
        {&tagged, "var c = Qorval.Connections; c.Planted = 'x'; c.Planted", "0"},
        {&tagged, "Qorval.Server.Config.IsRDS", "0"},
        {&untagged, "Qorval.Server.Config.IsRDS", "1"},
        {&tagged, "Qorval.Server.Config.IsSystemMetrics", "1"},
        {&nossh, "Qorval.Server.Config.IsSystemMetrics", "0"},
        {&tagged, "Qorval.Server.Config.IsReplicationSlave", "1"},
        {&tagged, "typeof Qorval.Server.Config.NoSuchName", "undefined"},
        {&tagged, "typeof Qorval.System", "object"},
        {&untagged, "typeof Qorval.System", "undefined"},
        {&nossh, "typeof Qorval.System", "undefined"},
        // Nothing collected: the system source was not available.
        {&tagged, "typeof Qorval.System.Mem.sys_mem_total", "undefined"},
        {&tagged, "Qorval.System.Custom.Available", "0"},
        {&tagged, "Qorval.MySQL.Custom.Available", "0"},
        {&tagged, "Qorval.MySQL.Custom.ServerStartTime", "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(Run(c.server, c.script), c.expected) << c.script;
}

// A server whose stores hold hand-made samples.
class ResolveSamplesTest : public ResolveTreeTest {
protected:
    // Samples (timestamp id, time, uptime, start time, connected) and rows (metric, id, now, diff).
    void Fill(const std::string& file, const std::vector<std::vector<long long>>& samples,
              const std::vector<std::tuple<std::string, long long, std::string, std::string>>& rows) {
        const std::string path = ServerDir("0002") + "/" + file;
        std::string sql = "BEGIN;";
        for (const auto& s : samples)
            sql += "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_uptime, server_start_time, "
                   "server_is_connected) VALUES (" + std::to_string(s[0]) + "," + std::to_string(s[1]) + "," +
                   std::to_string(s[2]) + "," + std::to_string(s[3]) + "," + std::to_string(s[4]) + ");";
        for (const auto& r : rows) {
            sql += "INSERT OR IGNORE INTO metric_master (metric_desc) VALUES ('" + std::get<0>(r) + "');";
            sql += "INSERT INTO snapshot_master (metric_id, timestamp_id, metric_now, metric_diff) VALUES ((SELECT "
                   "metric_id FROM metric_master WHERE metric_desc = '" + std::get<0>(r) + "')," +
                   std::to_string(std::get<1>(r)) + ",'" + std::get<2>(r) + "','" + std::get<3>(r) + "');";
        }
        sql += "COMMIT;";
        ASSERT_TRUE(Exec(path, sql));
    }
};

TEST_F(ResolveSamplesTest, SinceBaseTimeFollowsFlushAndRestart) {
    ConnectionDetails server;
    // Started at 1000; FLUSH STATUS at 1250 (uptime since flush 150 at 1400).
    AddPlain(server, [](ConnectionDetails& r) { r.base_time = 1100; });
    Fill("mysql.data", {{1, 1100, 100, 1000, 1}, {2, 1200, 200, 1000, 1}, {3, 1300, 300, 1000, 1}, {4, 1400, 400, 1000, 1}},
         {{"Qorval.MySQL.GlobalStatus.Questions", 1, "10", "0"},
          {"Qorval.MySQL.GlobalStatus.Questions", 2, "30", "20"},
          {"Qorval.MySQL.GlobalStatus.Questions", 3, "5", "5"},
          {"Qorval.MySQL.GlobalStatus.Questions", 4, "12", "7"},
          {"Qorval.MySQL.GlobalStatus.Uptime_since_flush_status", 4, "150", "100"}});
    // The first sample after the flush time (1250) is 3: 5 + 7.
    EXPECT_EQ(Run(&server, "Number(Qorval.MySQL.GlobalStatus.Questions)", Mode(kResolveSinceBase)), "12");

    // No flush after the base time: everything since the first sample at or after it.
    ConnectionDetails before;
    before.name.SetAs(server.name);
    before.directoryPath.SetAs(server.directoryPath);
    before.base_time = 1390;
    EXPECT_EQ(Run(&before, "Number(Qorval.MySQL.GlobalStatus.Questions)", Mode(kResolveSinceBase)), "7");

    // Restarted after the base time: the newest value.
    ConnectionDetails restarted;
    restarted.name.SetAs(server.name);
    restarted.directoryPath.SetAs(server.directoryPath);
    restarted.base_time = 900;
    EXPECT_EQ(Run(&restarted, "Qorval.MySQL.GlobalStatus.Questions", Mode(kResolveSinceBase)), "12");
}

TEST_F(ResolveSamplesTest, PerSampleAndSystemReads) {
    ConnectionDetails server;
    AddPlain(server, [](ConnectionDetails& r) {
        r.is_sshneeded = 1;
        r.server_os.SetAs("linux");
        r.errorlog_status = 1;
        r.deadlockmonitor_status = 0;
    });
    Fill("mysql.data", {{1, 1000, 10, 990, 1}, {2, 1100, 110, 990, 1}, {3, 1200, 0, 0, 0}},
         {{"Qorval.MySQL.GlobalStatus.Questions", 1, "10", "0"},
          {"Qorval.MySQL.GlobalStatus.Questions", 2, "40", "30"},
          {"Qorval.MySQL.ErrorLog.Is_accessible", 1, "No", "0"},
          {"Qorval.MySQL.ErrorLog.Error_count", 1, "3", "0"},
          {"Qorval.MySQL.InnodbStatus.Deadlocks", 1, "1", "0"}});
    Fill("system.data", {{1, 1000, 10, 990, 1}, {2, 1100, 110, 990, 1}},
         {{"Qorval.System.Mem.sys_mem_total", 1, "2048", "0"},
          {"Qorval.System.Cpu.sys_cpu_user", 1, "50", "0"},
          {"Qorval.System.Cpu.sys_cpu_user", 2, "80", "30"},
          {"Qorval.System.Cpu.sys_cpu_count", 1, "4", "0"}});
    auto sample = [](int id, int64_t at, int diff) {
        return [=](ResolveParams& p) {
            p.mode = kResolvePerSample;
            p.sampleId = id;
            p.atTime = at;
            p.diffFlag = diff;
        };
    };
    struct Case {
        const char* script;
        std::function<void(ResolveParams&)> configure;
        const char* expected;
    } cases[] = {
        // Sample 3 was stored while MariaDB was down.
        {"Qorval.MySQL.Custom.Available", Mode(kResolveCurrent), "0"},
        {"Qorval.MySQL.Custom.ServerStartTime", Mode(kResolveCurrent), "0"},
        {"typeof Qorval.MySQL.GlobalStatus.Questions", Mode(kResolveCurrent), "undefined"},
        {"Qorval.MySQL.Custom.Available", [](ResolveParams& p) { p.sampleId = 2; }, "1"},
        {"Qorval.MySQL.GlobalStatus.Questions", [](ResolveParams& p) { p.sampleId = 2; }, "40"},
        {"Qorval.MySQL.GlobalStatus.Questions", [](ResolveParams& p) { p.sampleId = 1; }, "10"},
        // The error log is not accessible: only Is_accessible is defined.
        {"Qorval.MySQL.ErrorLog.Is_accessible", [](ResolveParams& p) { p.sampleId = 1; }, "No"},
        {"typeof Qorval.MySQL.ErrorLog.Error_count", [](ResolveParams& p) { p.sampleId = 1; }, "undefined"},
        {"typeof Qorval.MySQL.InnodbStatus.Deadlocks", [](ResolveParams& p) { p.sampleId = 1; }, "undefined"},
        {"Qorval.System.Mem.sys_mem_total", Mode(kResolveCurrent), "2048"},
        {"Qorval.System.Cpu.sys_cpu_count", Mode(kResolveCurrent), "4"},
        // CPU figures are differences, also with the difference flag clear.
        {"Qorval.System.Cpu.sys_cpu_user", Mode(kResolveCurrent), "30"},
        {"Qorval.System.Cpu.sys_cpu_user", sample(2, 1150, 0), "30"},
        {"Qorval.System.Mem.sys_mem_total", sample(2, 1150, 0), "2048"},
        {"Qorval.System.Mem.sys_mem_total", sample(2, 1150, 1), "0"},
        // Per-sample MySQL figures come from the variable table: without an entry, the default.
        {"Qorval.MySQL.GlobalStatus.Questions", sample(2, 1150, 0), "0"},
        {"typeof Qorval.System.Cpu.sys_cpu_nosuch", Mode(kResolveCurrent), "undefined"},
    };
    for (const auto& c : cases) EXPECT_EQ(Run(&server, c.script, c.configure), c.expected) << c.script;
}

TEST_F(ResolveSamplesTest, VariableTableAndGivenDatabase) {
    ConnectionDetails server;
    AddPlain(server, [](ConnectionDetails& r) {
        r.is_sshneeded = 1;
        r.server_os.SetAs("linux");
    });
    Fill("mysql.data", {{1, 1000, 10, 990, 1}, {2, 1100, 110, 990, 1}},
         {{"Qorval.MySQL.GlobalStatus.Questions", 1, "10", "0"}});
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    auto* table = new qxDictionary(0, qxDictionary::DeleteEntry);
    table->Insert("2", new qxString("77"));
    variables.Insert("Qorval.MySQL.GlobalStatus.Questions", table);
    auto* available = new qxDictionary(0, qxDictionary::DeleteEntry);
    available->Insert("2", new qxString("1"));
    variables.Insert("Qorval.MySQL.Custom.Available", available);
    // From the variable table alone, no store opened.
    EXPECT_EQ(Run(&server, "Qorval.MySQL.GlobalStatus.Questions + '/' + Qorval.MySQL.Custom.Available",
                  [&](ResolveParams& p) {
                      p.mode = kResolvePerSample;
                      p.sampleId = 2;
                      p.variables = &variables;
                      p.source = kResolveSourceVariables;
                      p.openStores = 0;
                  }),
              "77/1");
    // A sample the table has no entry for reads "0" where the metric exists.
    EXPECT_EQ(Run(&server, "Qorval.MySQL.GlobalStatus.Questions", [&](ResolveParams& p) {
        p.mode = kResolvePerSample;
        p.sampleId = 1;
        p.variables = &variables;
    }), "0");
    // A metric the store does not hold is undefined through the variable table too, whether its
    // table is empty or absent (the range reader leaves an unstored metric's table empty), so a
    // script falls back or shows "(n/a)" instead of drawing 0; a stored metric without an entry
    // stays "0" with or without an opened store.
    variables.Insert("Qorval.MySQL.GlobalStatus.Innodb_rows_read", new qxDictionary(0, qxDictionary::DeleteEntry));
    // (Sample 2 is the one the availability table marks connected.)
    struct Missing {
        const char* expression;
        int mode;
        int openStores;
        const char* expected;
    } missing[] = {
        {"typeof Qorval.MySQL.GlobalStatus.Innodb_rows_read", kResolvePerSample, 1, "undefined"},
        {"typeof Qorval.MySQL.GlobalStatus.Innodb_rows_read", kResolveDelta, 1, "undefined"},
        {"typeof Qorval.MySQL.GlobalStatus.Innodb_rows_read", kResolveCurrent, 1, "undefined"},
        {"typeof Qorval.MySQL.GlobalStatus.Innodb_rows_read", kResolvePerSample, 0, "undefined"},
        {"typeof Qorval.MySQL.GlobalStatus.Not_in_the_table", kResolvePerSample, 1, "undefined"},
        {"Qorval.MySQL.GlobalStatus.Questions", kResolveDelta, 1, "77"},
    };
    for (const Missing& c : missing)
        EXPECT_EQ(Run(&server, c.expression,
                      [&](ResolveParams& p) {
                          p.mode = c.mode;
                          p.sampleId = 2;
                          p.variables = &variables;
                          p.source = kResolveSourceVariables;
                          p.openStores = c.openStores;
                      }),
                  c.expected)
            << c.expression << " mode " << c.mode << " stores " << c.openStores;

    // A given database: its samples decide availability, the table its values; no other store.
    qxSQLiteDB given;
    ASSERT_EQ(1, OpenSQLiteDB(MysqlData("0002").c_str(), given, nullptr, 0, nullptr, "plain"));
    EXPECT_EQ(Run(&server, "Qorval.MySQL.GlobalStatus.Questions + '/' + Qorval.MySQL.Custom.Available + '/' + typeof "
                           "Qorval.System.Mem.sys_mem_total",
                  [&](ResolveParams& p) {
                      p.mode = kResolveCurrent;
                      p.sampleId = 2;
                      p.variables = &variables;
                      p.source = kResolveSourceGiven;
                      p.givenDb = &given;
                  }),
              "77/1/undefined");
}

// A period's figure from the texts its collections' values read as: the function's name in any
// letter case (an unknown one is Sum), only numbers counted, at most two decimals.
TEST(PeriodValuesTest, FunctionsOverTheNumbersOfAPeriod) {
    struct Case {
        const char* function;
        std::vector<const char*> values;
        const char* expected;
    } cases[] = {
        {"Sum", {"47.51", "23.47"}, "70.98"},
        {"TOTAL", {"47.51", "23.47"}, "70.98"},
        {"avg", {"47.51", "23.47"}, "35.49"},
        {"Avg", {"10", "25", "7.5"}, "14.17"},
        {"Max", {"47.51", "23.47", "(n/a)"}, "47.51"},
        {"min", {"(n/a)", "-3", " 12 ", "1e2"}, "-3"},
        {"Count", {"1", "(n/a)", "", "2", "Yes"}, "2"},
        {"Count", {"(n/a)"}, "0"},
        // No number: the period reads as its last value.
        {"Max", {"(n/a)", "Yes"}, "Yes"},
        {"Avg", {}, "(n/a)"},
        // Texts that are no decimal number count nowhere.
        {"Sum", {"0x10", "Infinity", "1,5", "NaN", "-", "4"}, "4"},
        {"sum(1));--", {"1.25", "2"}, "3.25"},
        {"", {"0.004", "-0.003"}, "0"},
        {"Sum", {"100000000", "0.25"}, "100000000.25"},
    };
    for (const auto& c : cases) {
        PeriodValues period(PeriodValues::FunctionOf(c.function));
        for (const char* value : c.values) period.Add(value);
        EXPECT_EQ(c.expected, period.Result()) << c.function << " over " << c.values.size() << " values";
        EXPECT_EQ(static_cast<int64_t>(c.values.size()), period.Collections());
        period.Clear();
        EXPECT_EQ(0, period.Collections());
    }
    int known = -1;
    PeriodValues::FunctionOf("sum(1));--", &known);
    EXPECT_EQ(0, known);
    PeriodValues::FunctionOf("", &known);
    EXPECT_EQ(1, known);
    PeriodValues::FunctionOf("mAx", &known);
    EXPECT_EQ(1, known);
}

// Custom SQL objects: the user's definitions hold "q" (two key columns) and "other"; udo.data
// holds two rows of "q".
class ResolveUserObjectTest : public ResolveSamplesTest {
protected:
    void SetUp() override {
        ResolveSamplesTest::SetUp();
        const std::string shipped = m_root + "/app/res/Udo.def";
        std::filesystem::create_directories(m_root + "/app/res");
        std::filesystem::copy_file(std::string(QV_BINARY_DIR) + "/res/Udo.def", shipped);
        UdoMgr::CreateInstance();
        UdoMgr::DestroyInstance();
        ASSERT_TRUE(Exec(ConfigDir() + "/Udo.def",
                         "INSERT INTO udo_master (id, name, type, md5) VALUES (1001, 'q', 1, ''), (1002, 'other', 1, '');"
                         "INSERT INTO content VALUES (1001, 1, '1'), (1001, 3, 'SELECT 1'), (1001, 4, 'all'), "
                         "(1001, 5, 'h, k'), (1002, 1, '0'), (1002, 3, 'SELECT 2'), (1002, 5, 'h');"));
        ASSERT_NE(UdoMgr::CreateInstance(), nullptr);
        ASSERT_NE(UdoMgr::GetInstance()->FindUdo(kUdoSql, "q"), nullptr) << LogText();
        AddPlain(m_server);
        ASSERT_TRUE(Exec(ServerDir("0002") + "/udo.data",
                         "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected, udo_id) "
                         "VALUES (1, 1000, 1, 1001);"
                         "INSERT INTO column_master VALUES (1, 1, 1001, '[a].[1]', 'v'), (2, 1, 1001, '[a].[1]', 'w'), "
                         "(3, 1, 1001, '[b].[2]', 'v'), (4, 1, 1001, '[b].[2]', 'w');"
                         "INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now, metric_diff) VALUES "
                         "(1, 1, 'x', '0'), (1, 2, '', '0'), (1, 3, 'y', '0'), (1, 4, 'z', '0');"));
    }
    void TearDown() override {
        UdoMgr::DestroyInstance();
        ResolveSamplesTest::TearDown();
    }
    ConnectionDetails m_server;
};

TEST_F(ResolveUserObjectTest, SelectGivesOneObjectPerKey) {
    const std::string rows = "[{\"h\":\"a\",\"k\":\"1\",\"v\":\"x\",\"w\":\"(NULL)\"},"
                             "{\"h\":\"b\",\"k\":\"2\",\"v\":\"y\",\"w\":\"z\"}]";
    EXPECT_EQ(Run(&m_server, "JSON.stringify(Qorval.UserObject('q').select())"), rows);
    EXPECT_EQ(Run(&m_server, "Qorval.UserObject('q').isEnabled() + '/' + Qorval.UserObject('other').isEnabled()"), "1/0");
    EXPECT_EQ(Run(&m_server, "Qorval.UserObject('nosuch')"), "<null>");
    // Each object keeps its own custom object; a second call returns the same object.
    EXPECT_EQ(Run(&m_server, "var a = Qorval.UserObject('q'); var b = Qorval.UserObject('other'); "
                             "a.select().length + '/' + b.select().length + '/' + (Qorval.UserObject('q') === a) + '/' + "
                             "(q === a) + '/' + JSON.stringify(q.select()[1])"),
              "2/0/true/true/{\"h\":\"b\",\"k\":\"2\",\"v\":\"y\",\"w\":\"z\"}");

    // Two counters of one context use the same object.
    Evaluation evaluation;
    qxJSContext cx(m_runtime.get(), Reporter, &evaluation);
    ResolveParams params(&cx, m_server, kResolveCurrent);
    ResolveMgr mgr(params);
    qxJSValue first, second;
    ASSERT_EQ(1, cx.EvaluateScript("JSON.stringify(Qorval.UserObject('q').select())", -1, "one.js", 1, &first));
    ASSERT_EQ(1, cx.EvaluateScript("JSON.stringify(Qorval.UserObject('q').select())", -1, "two.js", 1, &second))
        << evaluation.error;
    EXPECT_EQ(std::string(second.GetStringBytes()), rows);
    EXPECT_EQ(std::string(first.GetStringBytes()), rows);
}

// The rows of a real collection of the custom object from the test MariaDB.
TEST_F(ResolveUserObjectTest, SelectReadsARealCollection) {
    QV_REQUIRE_PEER("mariadb");
    UdoMgr::DestroyInstance();
    ASSERT_TRUE(Exec(ConfigDir() + "/Udo.def",
                     "INSERT INTO content VALUES (1003, 1, '1'), (1003, 2, '60'), (1003, 4, 'all'), (1003, 5, 'h,k'), "
                     "(1003, 3, 'SELECT ''a'' AS h, 1 AS k, ''x'' AS v, '''' AS w UNION ALL SELECT ''b'', 2, ''y'', ''z''');"
                     "INSERT INTO udo_master (id, name, type, md5) VALUES (1003, 'real', 1, '');"
                     "UPDATE content SET value = '0' WHERE udo_id = 1001 AND property_id = 1;"));
    ASSERT_NE(UdoMgr::CreateInstance(), nullptr);
    ConnectionDetails server;
    AddServer("0009", "collected", [](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    }, server);
    UdoMgr::GetInstance()->StartCollection();
    const std::string store = ServerDir("0009") + "/udo.data";
    EXPECT_TRUE(qvtest::WaitUntil([&] {
        return Value(store, "SELECT COUNT(*) FROM timestamp_master WHERE udo_id = 1003 AND server_is_connected = 1") == "1";
    }, 60)) << LogText();
    UdoMgr::GetInstance()->StopCollection();
    EXPECT_EQ(Run(&server, "JSON.stringify(Qorval.UserObject('real').select())"),
              "[{\"h\":\"a\",\"k\":\"1\",\"v\":\"x\",\"w\":\"(NULL)\"},"
              "{\"h\":\"b\",\"k\":\"2\",\"v\":\"y\",\"w\":\"z\"}]");
}

TEST_F(ResolveUserObjectTest, ScriptErrors) {
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"Qorval.UserObject('q').isEnabled(1)", "Invalid number of arguments given to 'isEnabled()'"},
        {"Qorval.UserObject('q').rows", "Undefined attribute: rows"},
        {"Qorval.UserObject('q')[0]", "Undefined attribute: 0"},
    };
    for (const auto& c : cases) {
        Evaluation evaluation = Evaluate(m_runtime.get(), &m_server, c.script);
        EXPECT_FALSE(evaluation.ok) << c.script;
        EXPECT_EQ(evaluation.error, c.error) << c.script;
    }
    EXPECT_TRUE(LogHas("UserObjectEnabled: Invalid number of arguments"));
    // A global of another kind is never replaced.
    EXPECT_EQ(Run(&m_server, "var Math2 = Math; typeof Qorval.UserObject('q') + '/' + (Math === Math2)"), "object/true");
}

TEST_F(ResolveUserObjectTest, CloudLeavesFollowTheServersCloudObjects) {
    ConnectionDetails rds;
    AddServer("0006", "rds", [](ConnectionDetails& r) {
        r.is_sshneeded = 1;
        r.server_os.SetAs("rds");
        r.is_rds = 1;
    }, rds);
    ASSERT_EQ(1, UdoMgr::SetCloudObjectsForTest(
                     "{\"aws\": [{\"name\": \"Replica_status\", \"enabled\": 1, \"servers\": \"all\"},"
                     " {\"name\": \"CPUUtilization\", \"enabled\": 1, \"servers\": \"rds\"},"
                     " {\"name\": \"ReadIOPS\", \"enabled\": 1, \"servers\": \"elsewhere\"}]}"));
    ASSERT_TRUE(Exec(ServerDir("0006") + "/system.data",
                     "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) VALUES (1, 1000, 1);"
                     "INSERT INTO metric_master (metric_desc) VALUES ('Qorval.System.Aws.CPUUtilization');"
                     "INSERT INTO snapshot_master VALUES (1, 1, '12.5', '0');"));
    EXPECT_EQ(Run(&rds, "Qorval.System.Aws.Replica_status"), "Waiting for next data collection");
    EXPECT_EQ(Run(&rds, "Qorval.System.Aws.CPUUtilization"), "12.5");
    EXPECT_EQ(Run(&rds, "typeof Qorval.System.Aws.ReadIOPS"), "undefined");
    UdoMgr::SetCloudObjectsForTest(nullptr);
}

// A tree read by many threads over two heaps gives the values of a single-threaded run.
TEST_F(ResolveSamplesTest, ManyThreadsOverSharedHeapsReadTheSameValues) {
    ConnectionDetails server;
    AddPlain(server, [](ConnectionDetails& r) {
        r.is_sshneeded = 1;
        r.server_os.SetAs("linux");
        r.tags.SetAs("a b");
    });
    Fill("mysql.data", {{1, 1000, 10, 990, 1}, {2, 1100, 110, 990, 1}},
         {{"Qorval.MySQL.GlobalStatus.Questions", 1, "10", "0"}, {"Qorval.MySQL.GlobalStatus.Questions", 2, "40", "30"}});
    Fill("system.data", {{1, 1000, 10, 990, 1}}, {{"Qorval.System.Mem.sys_mem_total", 1, "2048", "0"}});
    const std::string script =
        "[Qorval.MySQL.GlobalStatus.Questions, Qorval.MySQL.Custom.Available, Qorval.System.Mem.sys_mem_total, "
        "Qorval.Connections.TagName.join(','), typeof Qorval.MySQL.GlobalStatus.Nothing].join('|')";
    const std::string expected = Run(&server, script, Mode(kResolveCurrent));
    ASSERT_EQ(expected, "40|1|2048|a,b|undefined");
    std::unique_ptr<qxJSRuntime> second(qxJSRuntime::Create(64u << 20, 5000));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            qxJSRuntime* runtime = t % 2 ? second.get() : m_runtime.get();
            for (int i = 0; i < 500; ++i) {
                Evaluation evaluation = Evaluate(runtime, &server, script, Mode(kResolveCurrent));
                if (!evaluation.ok || evaluation.result != expected) ++mismatches;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// An evaluation that holds the counter manager's lock for reading while an editor waits to
// write and a second evaluation waits for the heap: the tree takes no lock while it holds the
// heap and releases the heap around its store reads, so all three finish.
TEST_F(ResolveSamplesTest, AnEvaluationUnderTheManagersReadLockBesideAWaitingEditor) {
    ConnectionDetails server;
    AddPlain(server);
    Fill("mysql.data", {{1, 1000, 10, 990, 1}}, {{"Qorval.MySQL.GlobalStatus.Questions", 1, "10", "0"}});
    qxRWLock managerLock("CntrGrpMgr");
    std::atomic<int> reading{0}, done{0};
    std::thread walker([&] {
        managerLock.ReadLock();
        reading = 1;
        for (int i = 0; i < 50; ++i)
            if (Evaluate(m_runtime.get(), &server, "Qorval.MySQL.GlobalStatus.Questions").result == "10") ++done;
        managerLock.Unlock();
    });
    while (!reading.load()) std::this_thread::yield();
    std::thread editor([&] {
        managerLock.WriteLock();
        managerLock.Unlock();
        ++done;
    });
    std::thread other([&] {
        for (int i = 0; i < 50; ++i)
            if (Evaluate(m_runtime.get(), &server, "Qorval.MySQL.Custom.Available").result == "1") ++done;
    });
    const bool finished = qvtest::WaitUntil([&] { return done.load() == 101; }, 60.0);
    EXPECT_TRUE(finished) << done.load();
    if (!finished) {  // a deadlock: fail rather than hang
        walker.detach();
        editor.detach();
        other.detach();
        return;
    }
    walker.join();
    editor.join();
    other.join();
}

// Stores kept from one evaluation to the next: opened once, their statements shared by every
// mode and sample, each evaluation reading what fresh stores read; a store nothing reads (udo.data
// here) is not opened; a later sample is seen, no read transaction is left between evaluations,
// an evaluation finding them in use opens its own, and a file replaced under them is opened anew
// without the old connection taking the new file's WAL away.
TEST_F(ResolveSamplesTest, KeptStoresReadWhatFreshStoresReadAndFollowTheirFiles) {
    ConnectionDetails server;
    AddPlain(server, [](ConnectionDetails& r) {
        r.base_time = 1050;
        r.is_sshneeded = 1;
        r.server_os.SetAs("linux");
    });
    Fill("mysql.data", {{1, 1000, 10, 990, 1}, {2, 1100, 110, 990, 1}},
         {{"Qorval.MySQL.GlobalStatus.Questions", 1, "10", "0"},
          {"Qorval.MySQL.GlobalStatus.Questions", 2, "40", "30"},
          {"Qorval.MySQL.GlobalVariable.max_connections", 1, "151", "0"}});
    Fill("system.data", {{1, 1000, 10, 990, 1}, {2, 1100, 110, 990, 1}},
         {{"Qorval.System.Mem.sys_mem_total", 1, "2048", "0"},
          {"Qorval.System.Cpu.sys_cpu_user", 1, "50", "0"},
          {"Qorval.System.Cpu.sys_cpu_user", 2, "80", "30"}});
    const char* scripts[] = {"Qorval.MySQL.GlobalStatus.Questions", "Qorval.MySQL.GlobalVariables.max_connections",
                             "Qorval.System.Mem.sys_mem_total",     "Qorval.System.Cpu.sys_cpu_user",
                             "Qorval.MySQL.Custom.Available",       "Qorval.MySQL.Custom.LastCaptureTime",
                             "Qorval.MySQL.Custom.ServerStartTime", "typeof Qorval.MySQL.GlobalStatus.Nosuch"};
    const std::function<void(ResolveParams&)> modes[] = {
        Mode(kResolveCurrent), Mode(kResolveDelta), Mode(kResolveWarmup), Mode(kResolveSinceBase),
        [](ResolveParams& p) { p.sampleId = 1; },
        [](ResolveParams& p) {
            p.mode = kResolveAtTime;
            p.atTime = 1050;
        },
    };
    ResolveStores kept;
    auto keptRun = [&](const std::string& script, const std::function<void(ResolveParams&)>& mode) {
        return Run(&server, script, [&](ResolveParams& p) {
            mode(p);
            p.keptStores = &kept;
        });
    };
    for (int round = 0; round < 2; ++round)
        for (size_t m = 0; m < sizeof modes / sizeof modes[0]; ++m)
            for (const char* script : scripts)
                EXPECT_EQ(keptRun(script, modes[m]), Run(&server, script, modes[m])) << script << ", mode " << m;
    EXPECT_EQ(kept.GetOpenCount(), 2);
    EXPECT_EQ(keptRun("Qorval.System.Mem.sys_mem_total", Mode(kResolveCurrent)), "2048");

    // A sample stored meanwhile is read by the next evaluation on the kept stores.
    Fill("mysql.data", {{3, 1200, 210, 990, 1}}, {{"Qorval.MySQL.GlobalStatus.Questions", 3, "55", "15"}});
    EXPECT_EQ(keptRun("Qorval.MySQL.GlobalStatus.Questions", Mode(kResolveCurrent)), "55");
    EXPECT_EQ(keptRun("Qorval.MySQL.GlobalStatus.Questions", Mode(kResolveDelta)), "15");
    // Nothing holds a read transaction between evaluations: a writer empties the WAL.
    EXPECT_EQ(Value(MysqlData("0002"), "PRAGMA wal_checkpoint(TRUNCATE)"), "0");

    // While one evaluation uses the kept stores another one opens stores of its own.
    {
        Evaluation holder;
        qxJSContext cx(m_runtime.get(), Reporter, &holder);
        ResolveParams params(&cx, server, kResolveCurrent);
        params.keptStores = &kept;
        ResolveMgr first(params);
        EXPECT_EQ(keptRun("Qorval.MySQL.GlobalStatus.Questions", Mode(kResolveCurrent)), "55");
        qxJSValue value;
        ASSERT_TRUE(cx.EvaluateScript("Qorval.MySQL.GlobalStatus.Questions", -1, "first.js", 1, &value));
        EXPECT_EQ(std::string(value.GetStringBytes(), static_cast<size_t>(value.GetStringLength())), "55");
    }
    EXPECT_EQ(kept.GetOpenCount(), 2);

    // A file put in the store's place (a copy changed, then renamed over it) is opened anew;
    // a writer keeps a new sample in the new file's WAL meanwhile, which must stay.
    const std::string copy = ServerDir("0002") + "/mysql.copy";
    std::filesystem::copy_file(MysqlData("0002"), copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(Exec(copy, "UPDATE snapshot_master SET metric_now = '99' WHERE timestamp_id = 3"));
    ASSERT_EQ(0, rename(copy.c_str(), MysqlData("0002").c_str()));
    sqlite3* writer = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(MysqlData("0002").c_str(), &writer));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer,
                                      "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_uptime, "
                                      "server_start_time, server_is_connected) VALUES (4, 1300, 310, 990, 1);"
                                      "INSERT INTO snapshot_master (metric_id, timestamp_id, metric_now, metric_diff) "
                                      "SELECT metric_id, 4, '120', '21' FROM metric_master WHERE metric_desc = "
                                      "'Qorval.MySQL.GlobalStatus.Questions'",
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(keptRun("Qorval.MySQL.GlobalStatus.Questions", Mode(kResolveCurrent)), "120");
    EXPECT_EQ(keptRun("Qorval.MySQL.GlobalStatus.Questions", [](ResolveParams& p) { p.sampleId = 3; }), "99");
    EXPECT_EQ(kept.GetOpenCount(), 3);
    sqlite3_close(writer);
    EXPECT_EQ(ValueAt(MysqlData("0002"), "Qorval.MySQL.GlobalStatus.Questions", 4), "120");
    kept.Close();
    EXPECT_EQ(ValueAt(MysqlData("0002"), "Qorval.MySQL.GlobalStatus.Questions", 4), "120");
}

// Kept stores remember the metric ids they found, by name: a name the file lacked is looked for
// again (collection adds it later), and a file put in the store's place, whose ids differ, is
// read by its own ids.
TEST_F(ResolveSamplesTest, KeptStoresFindNamesAddedLaterAndReadAReplacedFilesOwnIds) {
    ConnectionDetails server;
    AddPlain(server);
    Fill("mysql.data", {{1, 1000, 10, 990, 1}, {2, 1100, 110, 990, 1}},
         {{"Qorval.MySQL.GlobalStatus.Questions", 1, "10", "0"}, {"Qorval.MySQL.GlobalStatus.Questions", 2, "40", "30"}});
    ResolveStores kept;
    auto keptRun = [&](const std::string& script, int mode) {
        return Run(&server, script, [&](ResolveParams& p) {
            p.mode = mode;
            p.keptStores = &kept;
        });
    };
    const std::string questions = "Qorval.MySQL.GlobalStatus.Questions";
    const std::string added = "Qorval.MySQL.GlobalStatus.Added_later";
    // Each read on the kept stores against the same read on stores of its own, and its value.
    auto expect = [&](const std::string& script, int mode, const char* value) {
        EXPECT_EQ(keptRun(script, mode), value) << script << ", mode " << mode;
        EXPECT_EQ(Run(&server, script, Mode(mode)), value) << script << ", mode " << mode << ", own stores";
    };
    expect("typeof " + added, kResolveCurrent, "undefined");
    expect("typeof " + added, kResolveWarmup, "undefined");
    expect(questions, kResolveWarmup, "30.0");
    Fill("mysql.data", {{3, 1200, 210, 990, 1}}, {{added, 3, "7", "7"}, {questions, 3, "45", "5"}});
    expect(added, kResolveCurrent, "7");
    expect(added, kResolveWarmup, "7.0");
    expect(questions, kResolveWarmup, "5.0");

    // A copy that numbers the names apart (another name takes the old number), put in the
    // store's place.
    EXPECT_EQ(Value(MysqlData("0002"), "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    const std::string copy = ServerDir("0002") + "/mysql.copy";
    std::filesystem::copy_file(MysqlData("0002"), copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(Exec(copy, "UPDATE metric_master SET metric_id = metric_id + 100; "
                           "UPDATE snapshot_master SET metric_id = metric_id + 100; "
                           "UPDATE snapshot_master SET metric_diff = '8' WHERE timestamp_id = 3 AND metric_id = "
                           "(SELECT metric_id FROM metric_master WHERE metric_desc = '" + questions + "'); "
                           "INSERT INTO metric_master (metric_id, metric_desc) VALUES (1, 'Qorval.MySQL.GlobalStatus.Decoy'), "
                           "(2, 'Qorval.MySQL.GlobalStatus.Decoy2'); "
                           "INSERT INTO snapshot_master (metric_id, timestamp_id, metric_now, metric_diff) VALUES "
                           "(1, 3, '99', '99'), (2, 3, '98', '98')"));
    ASSERT_EQ(0, rename(copy.c_str(), MysqlData("0002").c_str()));
    expect(questions, kResolveWarmup, "8.0");
    expect(added, kResolveWarmup, "7.0");
    EXPECT_EQ(kept.GetOpenCount(), 2);
}

// The server's start time read on the evaluation's own stores: the newest sample's time less the
// newest stored Uptime_since_flush_status, never before the base time, as the samples arrive.
TEST_F(ResolveSamplesTest, TheServerStartTimeComesFromTheEvaluationsOwnStore) {
    ConnectionDetails server;
    AddPlain(server);
    ResolveStores kept;
    auto startTime = [&](int64_t base, int64_t& start) {
        server.base_time = base;
        Evaluation holder;
        qxJSContext cx(m_runtime.get(), Reporter, &holder);
        ResolveParams params(&cx, server, kResolveCurrent);
        params.keptStores = &kept;
        ResolveMgr resolver(params);
        return resolver.ReadServerStartTime(start);
    };
    const char* uptime = "Qorval.MySQL.GlobalStatus.Uptime_since_flush_status";
    struct Step {
        const char* label;
        std::vector<std::vector<long long>> samples;
        std::vector<std::tuple<std::string, long long, std::string, std::string>> rows;
        int64_t withoutBase, withBase1050;
    } steps[] = {
        {"no sample: the base time", {}, {}, 0, 1050},
        {"samples without the uptime: the newest time", {{1, 1000, 10, 990, 1}, {2, 1100, 110, 990, 1}},
         {{"Qorval.MySQL.GlobalStatus.Questions", 2, "40", "30"}}, 1100, 1100},
        {"uptime of an older sample", {}, {{uptime, 1, "900", "0"}}, 200, 1050},
        {"uptime of the newest sample", {}, {{uptime, 2, "60", "0"}}, 1040, 1050},
        {"a newer sample without uptime", {{3, 1500, 510, 990, 1}}, {}, 1440, 1440},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        if (!step.samples.empty() || !step.rows.empty()) {
            ASSERT_NO_FATAL_FAILURE(Fill("mysql.data", step.samples, step.rows));
        }
        int64_t start = -1;
        ASSERT_TRUE(startTime(0, start));
        EXPECT_EQ(step.withoutBase, start);
        ASSERT_TRUE(startTime(1050, start));
        EXPECT_EQ(step.withBase1050, start);
    }
    EXPECT_EQ(1, kept.GetOpenCount()) << "the kept mysql.data is read, no store opened for it";

    // Without a server there is no store to read.
    Evaluation holder;
    qxJSContext cx(m_runtime.get(), Reporter, &holder);
    ResolveParams params;
    params.cx = &cx;
    ResolveMgr resolver(params);
    int64_t start = -1;
    EXPECT_FALSE(resolver.ReadServerStartTime(start));
}

// A store held by a competing writer: the reading evaluation ends at its deadline with a script
// error, while another thread evaluates on the same heap meanwhile; for mysql.data, open from the
// evaluation's start, and for system.data, which its first read opens (that wait has the same
// deadline, with the heap released).
TEST_F(ResolveSamplesTest, AStoreHeldPastTheDeadlineEndsTheEvaluation) {
    ConnectionDetails server;
    AddPlain(server, [](ConnectionDetails& r) {
        r.is_sshneeded = 1;
        r.server_os.SetAs("linux");
    });
    Fill("mysql.data", {{1, 1000, 10, 990, 1}}, {{"Qorval.MySQL.GlobalStatus.Questions", 1, "10", "0"}});
    Fill("system.data", {{1, 1000, 10, 990, 1}}, {{"Qorval.System.Mem.sys_mem_total", 1, "2048", "0"}});
    m_runtime->SetTimeoutMs(1000);
    struct Case {
        const char* file;
        const char* script;
    } cases[] = {
        {"mysql.data", "Qorval.MySQL.GlobalStatus.Questions"},
        {"system.data", "Qorval.System.Mem.sys_mem_total"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = ServerDir("0002") + "/" + c.file;
        // A rollback journal, so that a writer's exclusive lock holds readers up.
        ASSERT_TRUE(Exec(path, "PRAGMA journal_mode = DELETE"));
        ASSERT_EQ(Value(path, "PRAGMA journal_mode"), "delete");
        sqlite3* writer = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &writer));

        std::atomic<int> started{0};
        Evaluation held;
        std::chrono::steady_clock::duration took{};
        // The context is made before the lock so that only the leaf read waits.
        std::thread reader([&] {
            qxJSContext cx(m_runtime.get(), Reporter, &held);
            ResolveParams params(&cx, server, kResolveCurrent);
            ResolveMgr mgr(params);
            started = 1;
            while (started.load() != 2) std::this_thread::yield();
            auto begin = std::chrono::steady_clock::now();
            held.ok = cx.EvaluateScript(c.script, -1, "held.js", 1, nullptr);
            took = std::chrono::steady_clock::now() - begin;
            // The heap stays usable.
            qxJSValue value;
            held.result = cx.EvaluateScript("1 + 1", -1, "after.js", 1, &value) ? "ok" : "failed";
        });
        while (started.load() != 1) std::this_thread::yield();
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
        started = 2;
        // Another evaluation on the same heap finishes while the reader waits for the store.
        EXPECT_EQ(Run(nullptr, "typeof Qorval.Server"), "object");
        reader.join();
        // A set stop event ends the wait as well, long before a far deadline.
        std::unique_ptr<qxJSRuntime> patient(qxJSRuntime::Create(64u << 20, 600000));
        qxEvent stop;
        stop.Signal();
        Evaluation stopped = Evaluate(patient.get(), &server, c.script, [&](ResolveParams& p) { p.stop = &stop; });
        EXPECT_FALSE(stopped.ok);
        EXPECT_NE(stopped.error.find("database is locked"), std::string::npos) << stopped.error;
        EXPECT_FALSE(held.ok);
        EXPECT_NE(held.error.find("database is locked"), std::string::npos) << held.error;
        EXPECT_EQ(held.result, "ok");
        sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(writer);
        EXPECT_LT(took, std::chrono::seconds(30));  // not the store's five-minute busy time-out
    }
}

}  // namespace
