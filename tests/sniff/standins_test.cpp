// The sniffer stand-ins (sniffer.data made at the current schema version, recorded calls) and the
// per-server registry of real-time profiler sessions with its events.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "sniff/performanceschemasniffer.h"
#include "sniff/populatefromsniffeddata.h"
#include "sniff/processlistsniffer.h"
#include "sniff/proxysniffer.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxsqlite.h"
#include "tests/common/tempdir.h"

namespace {

TEST(SnifferStandIn, MakesSnifferDataAtTheCurrentVersionAndRecordsItsCalls) {
    qvtest::TempDir dir("qv-sniffer");
    ConnectionDetails record;
    record.name.SetAs("s1");
    record.directoryPath.SetAs(dir.path.c_str());
    Sniffer::ClearCallsForTest();
    {
        std::unique_ptr<Sniffer> sniffer(new ProcessListSniffer);
        EXPECT_EQ(sniffer->CreateConfigTables(record, Sniffer::kModeProcessList, nullptr), 1);
        EXPECT_EQ(sniffer->RunCycle(), 0);
        Sniffer::SetCycleResultForTest(1);
        EXPECT_EQ(sniffer->RunCycle(), 1);
        Sniffer::SetCycleResultForTest(0);
        EXPECT_EQ(CleanSnifferDatabase(sniffer.get()), 1);
    }
    PopulateFromSniffedData cache;
    cache.SetSourceKind(QueryAnalyzerSource::kSniffedData);
    EXPECT_EQ(cache.GetSourceKind(), 2);
    EXPECT_NE(cache.BuildSnifferCache(record), 0);
    EXPECT_EQ(Sniffer::GetCallsForTest(),
              (std::vector<std::string>{"CreateConfigTables(s1,1)", "ProcessListSniffer::RunCycle(s1)",
                                        "ProcessListSniffer::RunCycle(s1)", "CleanSnifferDatabase(s1)",
                                        "ProcessListSniffer::~ProcessListSniffer(s1)", "SetSourceKind(2)",
                                        "BuildSnifferCache(s1)"}));

    // A file made again keeps its one version row.
    ProxySniffer proxy;
    EXPECT_EQ(proxy.CreateConfigTables(record, Sniffer::kModeProxy, nullptr), 1);
    EXPECT_EQ(proxy.CheckProxyScriptVersion(), 1);
    qxSQLite db;
    ASSERT_EQ(db.Open((dir.path + "/sniffer.data").c_str(), 1, 300000), 1);
    double version = 0;
    EXPECT_EQ(ConfigList::InternalGetExistingSchemaVersion(db, &version, 1), 1);
    EXPECT_DOUBLE_EQ(version, 8.95);
    qxString error;
    ASSERT_EQ(db.Prepare(nullptr, "SELECT COUNT(*) FROM schema_version"), 1);
    ASSERT_EQ(db.Step(nullptr, 1), 1);
    EXPECT_EQ(db.GetInt(nullptr, 0), 1);
    db.Finalize();

    // A server without a directory cannot get one.
    ConnectionDetails nowhere;
    nowhere.name.SetAs("nowhere");
    PerformanceSchemaSniffer ps;
    EXPECT_EQ(ps.CreateConfigTables(nowhere, Sniffer::kModePerformanceSchema, nullptr), 0);
}

TEST(RealTimeSessionRegistry, SessionEventsAndLabels) {
    RealTimeSessionRegistry registry("db1");
    // Unknown sessions: nothing to wait for, nothing copied.
    EXPECT_EQ(registry.WaitSessionEvent("none", 2, 0), 1);
    qxString text("kept");
    registry.GetSessionFilePath("none", text);
    registry.GetSessionDateLabel("none", text);
    EXPECT_STREQ(text.GetText(), "kept");

    registry.AddSession("new_session_rt", "/tmp/rt.tmp", 1797062400);  // 2026-12-12 08:00 UTC
    registry.GetSessionFilePath("NEW_SESSION_RT", text);
    EXPECT_STREQ(text.GetText(), "/tmp/rt.tmp");
    registry.GetSessionDateLabel("new_session_rt", text);
    EXPECT_STREQ(text.GetText(), "Dec12");
    // Nobody reads a new session; the recording has not ended.
    EXPECT_EQ(registry.WaitSessionEvent("new_session_rt", 5, 0), 1);
    EXPECT_EQ(registry.WaitSessionEvent("new_session_rt", 6, 0), 1);
    EXPECT_EQ(registry.WaitSessionEvent("new_session_rt", 2, 0), 0);
    // Asking the recording to stop ends it.
    registry.SetSessionEvent("new_session_rt", 0, 1);
    EXPECT_EQ(registry.WaitSessionEvent("new_session_rt", 2, 0), 1);
    registry.SetSessionEvent("new_session_rt", 5, 0);
    EXPECT_EQ(registry.WaitSessionEvent("new_session_rt", 5, 10), 0);
    registry.SetSessionEvent("new_session_rt", 9, 1);  // no such kind: nothing happens

    // A waiter keeps the session it waits on; removing it does not pull it away.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = registry.WaitSessionEvent("new_session_rt", 7, 100); });
    registry.RemoveSession("new_session_rt");
    waiter.join();
    EXPECT_NE(result.load(), -1);
    EXPECT_EQ(registry.HasSession("new_session_rt"), 0);
    EXPECT_EQ(registry.GetSessionCount(), 0);
}

}  // namespace
