// The sniffed-data cache builder's stand-in.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "sniff/populatefromsniffeddata.h"
#include "sniff/sniffer.h"
#include "src/qxsqlite.h"
#include "tests/common/tempdir.h"

namespace {

// Covers the contract other tests lean on: a build reports success as non-zero, and each call
// leaves one line naming the record and the source kind.
TEST(SnifferStandIn, TheCacheBuilderRecordsItsCalls) {
    qvtest::TempDir dir("qv-sniffer");
    ConnectionDetails record;
    record.name.SetAs("s1");
    record.directoryPath.SetAs(dir.path.c_str());
    // The call list is static, so entries left by an earlier test would break the exact comparison
    // at the end.
    Sniffer::ClearCallsForTest();
    PopulateFromSniffedData cache;
    cache.SetSourceKind(QueryAnalyzerSource::kSniffedData);
    EXPECT_EQ(cache.GetSourceKind(), 2);
    EXPECT_NE(cache.BuildSnifferCache(record), 0);
    EXPECT_EQ(Sniffer::GetCallsForTest(), (std::vector<std::string>{"BuildSnifferCache(s1, kind 2)"}));
}

}  // namespace
