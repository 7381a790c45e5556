// The purge of sniffer.data and of the sniffer's daily cache: the gate over completed rounds and
// what one purge removes, in one transaction.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sniff/performanceschemasniffer.h"
#include "sniff/processlistsniffer.h"
#include "tests/common/descriptors.h"
#include "tests/sniff/sniffer_fixture.h"

namespace {

using sniftest::Rows;

int64_t FixedNow() { return 100000; }

std::vector<int> g_purgedAt;
void RecordGate(const char*, int roundCount, int purged) {
    if (purged) g_purgedAt.push_back(roundCount);
}

TEST(SnifferPurgeGate, RoundsTimesIntervalMustPassAnHour) {
    struct Case {
        int interval;
        int kind;
        int firstPurge;  // the round at which the purge runs first
    } cases[] = {
        {2, Sniffer::kModeProcessList, 1801},
        {3600, Sniffer::kModeProcessList, 2},
        {3601, Sniffer::kModeProxy, 1},
        {1, Sniffer::kModePerformanceSchema, 61},  // minutes
        {0, Sniffer::kModeProcessList, 3601},      // read as 1
        {-3, Sniffer::kModePerformanceSchema, 61},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sniffer::IsPurgeDue(c.interval, c.kind, c.firstPurge - 1), 0) << c.interval << "/" << c.kind;
        EXPECT_EQ(Sniffer::IsPurgeDue(c.interval, c.kind, c.firstPurge), 1) << c.interval << "/" << c.kind;
    }
}

class SnifferPurgeTest : public sniftest::SnifferFixture {
protected:
    void SetUp() override {
        sniftest::SnifferFixture::SetUp();
        Sniffer::SetClockForTest(FixedNow);
        g_purgedAt.clear();
        Sniffer::SetGateObserverForTest(RecordGate);
    }
    void TearDown() override {
        Sniffer::SetClockForTest(nullptr);
        Sniffer::SetGateObserverForTest(nullptr);
        sniftest::SnifferFixture::TearDown();
    }
    // A data directory whose path holds a quote and blanks.
    void UseAwkwardDirectory() {
        m_dir = DataDir() + "/it's a dir/0001";
        std::filesystem::create_directories(m_dir);
        m_record.directoryPath.SetAs(m_dir.c_str());
    }
    std::string Cache() const { return m_dir + "/snifferCache.data"; }
    void MakeCache() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Cache().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE IF NOT EXISTS [cache]([User] TEXT, [Host] TEXT, [Snapshot_Query_Id] INTEGER, "
                               "[Count] INTEGER, [Query] TEXT, [ExampleQuery] TEXT, [IsExplain] INTEGER, [Db] TEXT,[Error_Count] "
                               "INTEGER, [Warning_Count] INTEGER, [Total_Time] INTEGER, [Average_Time] INTEGER, [Max_Time] "
                               "INTEGER, [Min_Time] INTEGER, [Lock_Time] INTEGER, [First_Seen] INTEGER, [Last_Seen] INTEGER, "
                               "[Rows_Sent] INTEGER, [Rows_Affected] INTEGER, [Rows_Examined] INTEGER, [Disk_Tables] INTEGER, "
                               "[Mem_Tables] INTEGER, [Full_Join] INTEGER, [Full_Range_Join] INTEGER, [Range] INTEGER, "
                               "[Range_Check] INTEGER, [Scan] INTEGER, [Merge_Passes] INTEGER, [Sort_Range] INTEGER, "
                               "[Sort_Rows] INTEGER, [Sort_Scan] INTEGER, [No_Index_Used] INTEGER, [No_Good_Index_Used] "
                               "INTEGER, [Digest] TEXT);"
                               "INSERT INTO cache(Query, Last_Seen) VALUES('old', 13600), ('young', 13601);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // now 100000, limit 86400: observations at or before 13600 are old.
    void MakeStore(std::unique_ptr<Sniffer>& sniffer, int kind) {
        sniffer.reset(kind == Sniffer::kModePerformanceSchema ? static_cast<Sniffer*>(new PerformanceSchemaSniffer)
                                                              : new ProcessListSniffer);
        ASSERT_EQ(sniffer->CreateConfigTables(m_record, kind, nullptr), 1);
        MakeCache();
        ASSERT_TRUE(Exec(
            "INSERT INTO query_master(id, query) VALUES(1, 'q1'), (2, 'q2'), (3, 'q3'), (4, 'q4');"
            "INSERT INTO query_snapshot(pkeyid, id, threadid, querytime, uptime) VALUES"
            "(1, 1, 1, 5, 13600), (2, 2, 1, 6, 13000), (3, 2, 2, 7, 50000), (4, 3, 3, 8, 60000);"
            "INSERT INTO replaced_query_details(q_id, crc) VALUES(1, 11), (2, 22), (3, 33);"
            "INSERT INTO replaced_query_master(crc, replacedquery, count, time) VALUES(11, 'a', 0, 0), (22, 'b', 0, 0),"
            "(33, 'c', 0, 0), (44, 'd', 0, 0);"
            "INSERT INTO long_query_log(id, action, timestamp) VALUES(1, 'kill', 1), (2, 'kill', 2), (3, 'mail', 3), (4, 'mail', 4);"
            "CREATE TABLE last_query_info(digest TEXT, total INTEGER); INSERT INTO last_query_info VALUES('d', 9);"));
    }
    std::vector<std::string> Counts() {
        std::vector<std::string> out;
        for (const char* table : {"query_snapshot", "query_master", "replaced_query_details", "replaced_query_master",
                                  "long_query_log", "last_query_info"})
            out.push_back(Value(std::string("SELECT COUNT(*) FROM ") + table));
        out.push_back(collecttest::Value(Cache(), "SELECT COUNT(*) FROM cache"));
        return out;
    }
    // 1 when another connection can take the write lock at once (no transaction left open).
    bool WriteLockFree() {
        sqlite3* other = nullptr;
        if (sqlite3_open(Data().c_str(), &other) != SQLITE_OK) return false;
        sqlite3_busy_timeout(other, 0);
        const bool ok = sqlite3_exec(other, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(other);
        return ok;
    }
};

TEST_F(SnifferPurgeTest, TheGateCountsCompletedRoundsAndRestartsAfterAPurge) {
    m_record.sniffer.sniffer_interval = 2;
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    for (int i = 0; i < 3602; ++i) EXPECT_EQ(sniffer.CleanSnifferDatabase(), 1);
    EXPECT_EQ(g_purgedAt, (std::vector<int>{1801, 1801}));
    EXPECT_EQ(sniffer.GetRoundCount(), 0);
}

TEST_F(SnifferPurgeTest, OldObservationsAndEverythingOnlyTheyNeededGoInOneTransaction) {
    UseAwkwardDirectory();
    m_record.sniffer.sniffer_interval = 61;  // minutes: every round passes the gate
    std::unique_ptr<Sniffer> sniffer;
    MakeStore(sniffer, Sniffer::kModePerformanceSchema);
    EXPECT_EQ(sniffer->CleanSnifferDatabase(), 1) << LogText();
    EXPECT_EQ(g_purgedAt, std::vector<int>{1});
    EXPECT_EQ(Query("SELECT pkeyid FROM query_snapshot ORDER BY pkeyid"), (Rows{{"3"}, {"4"}}));
    EXPECT_EQ(Query("SELECT id FROM query_master ORDER BY id"), (Rows{{"2"}, {"3"}}));
    EXPECT_EQ(collecttest::Query(Cache(), "SELECT Query FROM cache"), (Rows{{"young"}}));
    EXPECT_EQ(Query("SELECT id FROM long_query_log ORDER BY id"), (Rows{{"3"}, {"4"}}));
    EXPECT_EQ(Query("SELECT q_id, crc FROM replaced_query_details ORDER BY q_id"), (Rows{{"2", "22"}, {"3", "33"}}));
    // The identities left are counted over the window.
    EXPECT_EQ(Query("SELECT crc, count, time, firstseen, lastseen FROM replaced_query_master ORDER BY crc"),
              (Rows{{"22", "1", "7", "50000", "50000"}, {"33", "1", "8", "60000", "60000"}}));
    EXPECT_EQ(Value("SELECT total FROM last_query_info"), "9");
    EXPECT_TRUE(WriteLockFree());
}

TEST_F(SnifferPurgeTest, YoungOrEmptyStoresCommitWithNothingDeleted) {
    m_record.sniffer.sniffer_interval = 3601;
    m_record.sniffer.sniffer_purgelimit = 90000;  // everything is young
    std::unique_ptr<Sniffer> sniffer;
    MakeStore(sniffer, Sniffer::kModeProcessList);
    const std::vector<std::string> before = Counts();
    EXPECT_EQ(sniffer->CleanSnifferDatabase(), 1) << LogText();
    EXPECT_EQ(Counts(), before);
    EXPECT_TRUE(WriteLockFree());

    ASSERT_TRUE(Exec("DELETE FROM query_snapshot"));
    EXPECT_EQ(sniffer->CleanSnifferDatabase(), 1) << LogText();
    EXPECT_EQ(Count("query_master"), 4);  // the steps did not run
    EXPECT_TRUE(WriteLockFree());
}

TEST_F(SnifferPurgeTest, AFailedStepRollsTheWholePurgeBack) {
    m_record.sniffer.sniffer_interval = 3601;
    std::unique_ptr<Sniffer> sniffer;
    MakeStore(sniffer, Sniffer::kModeProcessList);
    ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE DELETE ON query_master BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const std::vector<std::string> before = Counts();
    EXPECT_EQ(sniffer->CleanSnifferDatabase(), 0);
    EXPECT_TRUE(LogHas("DeleteFromMaster: Unable to execute SQLite query-")) << LogText();
    EXPECT_TRUE(LogHas("CleanSnifferDatabase: DeleteAllData failed"));
    EXPECT_EQ(Counts(), before);
    EXPECT_TRUE(WriteLockFree());
    // The failed attempt restarted the count too.
    EXPECT_EQ(sniffer->GetRoundCount(), 0);
}

}  // namespace

// Between rounds the sniffer keeps sniffer.data open. SQLite cannot close a second connection's
// descriptor on a file this process still holds locks on (closing it would drop those locks), so
// a purge through its own connection beside the kept one left a descriptor behind for good.
TEST_F(SnifferPurgeTest, APurgeBesideTheRoundsKeptStoreLeavesNoDescriptorBehind) {
    m_record.sniffer.sniffer_interval = 3601;
    std::unique_ptr<Sniffer> sniffer;
    MakeStore(sniffer, Sniffer::kModeProcessList);
    const std::string data = std::filesystem::canonical(Data()).string();
    ASSERT_EQ(Value("PRAGMA journal_mode"), "wal");
    // A round's transaction on the kept connection, as before every purge.
    auto round = [&] { return sniffer->BeginRound() == 1 && sniffer->EndRound() == 1; };
    ASSERT_TRUE(round());
    // The kept connection is the start's, open since before the test's own writes above: their
    // connections' descriptors wait in SQLite for the kept one's locks to go, which the purge
    // closes it for (and the next round opens it again).
    for (int purge = 0; purge < 3; ++purge) {
        EXPECT_EQ(sniffer->CleanSnifferDatabase(), 1) << LogText();
        ASSERT_TRUE(round());
        EXPECT_EQ(qvtest::OpenHandlesTo(data), 1) << "after purge " << purge + 1;
    }
    EXPECT_EQ(Count("query_snapshot"), 2);
    EXPECT_EQ(collecttest::Query(Cache(), "SELECT Query FROM cache"), (Rows{{"young"}}));
    EXPECT_TRUE(WriteLockFree());
}
