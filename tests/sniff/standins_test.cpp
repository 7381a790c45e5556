// The sniffed-data cache builder's stand-in, and the
// per-server registry of real-time profiler sessions with its events.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "sniff/populatefromsniffeddata.h"
#include "sniff/realtimesessionregistry.h"
#include "sniff/sniffer.h"
#include "src/qxsqlite.h"
#include "tests/common/tempdir.h"

namespace {

TEST(SnifferStandIn, TheCacheBuilderRecordsItsCalls) {
    qvtest::TempDir dir("qv-sniffer");
    ConnectionDetails record;
    record.name.SetAs("s1");
    record.directoryPath.SetAs(dir.path.c_str());
    Sniffer::ClearCallsForTest();
    PopulateFromSniffedData cache;
    cache.SetSourceKind(QueryAnalyzerSource::kSniffedData);
    EXPECT_EQ(cache.GetSourceKind(), 2);
    EXPECT_NE(cache.BuildSnifferCache(record), 0);
    EXPECT_EQ(Sniffer::GetCallsForTest(), (std::vector<std::string>{"BuildSnifferCache(s1, kind 2)"}));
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
