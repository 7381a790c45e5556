// The sample store: change-only rows and differences, restarts and down rows, reported
// configuration changes, strictly increasing timestamps, rolled-back cycles, the busy END, the
// purge and its gate, the pid-file rule, and the collector calls of ConfigMgr it relies on.
#include "collect/snapshotmgr.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/collect/collect_fixture.h"

namespace {

using collecttest::Exec;
using collecttest::Query;
using collecttest::RowsOf;
using collecttest::Value;
using collecttest::ValueAt;

// The store with the two collector operations left empty, and the file handled by the test.
class Store : public SnapshotMgr {
public:
    explicit Store(const char* name) { m_serverName.SetAs(name); }
    int CreateConfigTables(qxEvent* stop) override {
        m_stopEvent = stop;
        return 1;
    }
    int Populate() override { return 1; }
    void SetSleepDelayFlag(int flag) { m_innodbSleepDelayFlag = flag; }
    using SnapshotMgr::ResolvePidFile;
};

using Values = std::vector<std::pair<std::string, std::string>>;

// How a cycle hands its names to the store: one at a time, or as the collector of the status
// does (the names still to come on request), counting the statements that write names; and
// whether a failed store rolls the cycle back, as the collector does.
struct Names {
    bool batched = false;
    int* inserts = nullptr;
    bool rollBackFailed = false;
    SnapshotMgr::RowOrder order = SnapshotMgr::kNoOrder;  // with batched: the rows' order kept
};

int CountNameInserts(unsigned, void* counter, void*, void* sql) {
    const char* text = static_cast<const char*>(sql);
    if (strncmp(text, "INSERT", 6) == 0 && strstr(text, "metric_master")) ++*static_cast<int*>(counter);
    return 0;
}

// Opens the file (creating its tables), runs one cycle and closes it. uptime < 0 stores a down
// row. results gets each InsertSnapshot's result. The END's result is returned.
int Cycle(Store& store, const std::string& path, long long ts, long long uptime, const Values& values,
          std::vector<int>* results = nullptr, Names names = {}) {
    qxString file(path.c_str());
    if (!store.OpenSnapshotDB(file) || !store.CreateTables()) return -1;
    if (names.inserts)
        sqlite3_trace_v2(store.GetHandle().GetHandle(), SQLITE_TRACE_STMT, CountNameInserts, names.inserts);
    size_t next = 0;  // the value being stored
    std::unique_ptr<SnapshotMgr::NameSourceScope> source;
    if (names.batched)
        source.reset(new SnapshotMgr::NameSourceScope(
            store,
            [&](SnapshotMgr::NameList& out) {
                for (size_t i = next + 1; i < values.size(); ++i) out.Add("", values[i].first.c_str());
            },
            names.order));
    if (!store.HandleTransaction(SnapshotMgr::kBegin)) return -1;
    qxString stamp, start, up;
    stamp.Sprintf("%lld", ts);
    start.Sprintf("%lld", ts - (uptime < 0 ? 0 : uptime));
    up.Sprintf("%lld", uptime);
    if (!store.AddTimestamp(stamp, uptime < 0 ? nullptr : &start, uptime < 0 ? nullptr : &up)) {
        store.HandleTransaction(SnapshotMgr::kRollback);
        store.CloseSnapshotDB();
        return -1;
    }
    int stored = 1;
    for (next = 0; next < values.size(); ++next) {
        int r = store.InsertSnapshot(values[next].first.c_str(), values[next].second.c_str(), 1);
        if (results) results->push_back(r);
        if (!r) stored = 0;
    }
    source.reset();
    int ok = stored || !names.rollBackFailed ? store.HandleTransaction(SnapshotMgr::kEnd) : 0;
    if (!ok) store.HandleTransaction(SnapshotMgr::kRollback);
    if (names.inserts) sqlite3_trace_v2(store.GetHandle().GetHandle(), 0, nullptr, nullptr);
    store.CloseSnapshotDB();
    return ok;
}

std::string LastOf(const Store& store, const char* name) {
    qxString out("<none>");
    store.GetLastValue(name, out);
    return out.GetText();
}

class SnapshotStoreTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        CollectorFixture::SetUp();
        m_path = m_root + "/mysql.data";
    }
    std::string m_path;
};

const char kQuestions[] = "Qorval.MySQL.GlobalStatus.Questions";
const char kBytes[] = "Qorval.MySQL.GlobalStatus.Bytes_sent";
const char kState[] = "Qorval.MySQL.GlobalVariable.read_only";
const char kConnections[] = "Qorval.MySQL.GlobalVariable.max_connections";
const char kMixed[] = "Qorval.MySQL.GlobalVariable.log_output";

TEST_F(SnapshotStoreTest, FirstCycleStoresEverythingThenOnlyChangesWithDifferences) {
    Store store("s1");
    ASSERT_EQ(Cycle(store, m_path, 1000, 500,
                    {{kQuestions, "100"}, {kBytes, "50"}, {kState, "ON"}, {kConnections, "151"}, {kMixed, "File"}}),
              1)
        << LogText();
    auto first = RowsOf(m_path, 1);
    ASSERT_EQ(first.size(), 5u);
    for (const auto& row : first) EXPECT_EQ(row.second.second, "0") << row.first;
    EXPECT_EQ(Value(m_path, "SELECT server_uptime_diff FROM timestamp_master WHERE timestamp_id = 1"), "500");

    ASSERT_EQ(Cycle(store, m_path, 1060, 560,
                    {{kQuestions, "130"},
                     {kBytes, "40"},
                     {kState, "OFF"},
                     {kConnections, "151"},
                     {kMixed, "FILE"},
                     {"Qorval.MySQL.GlobalStatus.Fresh", "42"},
                     {"Qorval.MySQL.GlobalStatus.Fresh_text", "x"}}),
              1)
        << LogText();
    EXPECT_EQ(Value(m_path, "SELECT server_uptime_diff FROM timestamp_master WHERE timestamp_id = 2"), "60");
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {kQuestions, {"130", "30"}},                          // a grown counter: its difference
        {kBytes, {"40", "0"}},                                 // a counter that fell: never negative
        {kState, {"OFF", ""}},                                 // no digit first: no difference
        {"Qorval.MySQL.GlobalStatus.Fresh", {"42", "42"}},     // new between connected cycles
        {"Qorval.MySQL.GlobalStatus.Fresh_text", {"x", ""}},
    };  // max_connections unchanged and log_output changed in letter case only: no row
    EXPECT_EQ(RowsOf(m_path, 2), expected);
    EXPECT_EQ(LastOf(store, kMixed), "FILE");
    EXPECT_EQ(ValueAt(m_path, kConnections, 2), "151");
}

// A first collection's names are written a batch at a time, and the file ends as it does when
// they are written one by one: the same ids, names, rows and differences, also for a name given
// twice, one in other letter case, a failed cycle and new names among known ones later.
TEST_F(SnapshotStoreTest, NewNamesAreWrittenABatchAtATimeAsOneByOneWould) {
    Values first;
    for (int i = 0; i < 450; ++i)
        first.push_back({"Qorval.MySQL.GlobalStatus.Figure_" + std::to_string(i), std::to_string(i * 7)});
    first.insert(first.begin() + 10, {"Qorval.MySQL.GlobalStatus.FIGURE_3", "21"});  // letter case of a later one
    first.push_back({"Qorval.MySQL.GlobalStatus.Figure_5", "35"});                   // given twice
    first.push_back({kState, "ON"});
    Values later = {{kState, "OFF"}, {"Qorval.MySQL.GlobalStatus.New_a", "1"}, {"Qorval.MySQL.GlobalStatus.Figure_1", "8"},
                    {"Qorval.MySQL.GlobalStatus.New_b", "x"}};

    const std::string oneByOne = m_root + "/one.data";
    Store plain("s1"), batched("s2");
    ASSERT_EQ(Cycle(plain, oneByOne, 1000, 500, first), 1);
    int inserts = 0;
    ASSERT_EQ(Cycle(batched, m_path, 1000, 500, first, nullptr, {true, &inserts}), 1) << LogText();
    // 451 names in seventeen statements (fourteen of 32 rows, three of one).
    EXPECT_EQ(inserts, 17);

    // A failed cycle with new names: the ids it learnt are forgotten with it.
    const std::string block = "CREATE TRIGGER block BEFORE INSERT ON snapshot_master WHEN NEW.metric_now = 'x' "
                              "BEGIN SELECT RAISE(ABORT, 'blocked by the test'); END";
    for (const std::string& path : {oneByOne, m_path}) ASSERT_TRUE(Exec(path, block));
    EXPECT_EQ(Cycle(plain, oneByOne, 1060, 560, later, nullptr, {false, nullptr, true}), 0);
    EXPECT_EQ(Cycle(batched, m_path, 1060, 560, later, nullptr, {true, nullptr, true}), 0);
    for (const std::string& path : {oneByOne, m_path}) ASSERT_TRUE(Exec(path, "DROP TRIGGER block"));
    later.push_back({"Qorval.MySQL.GlobalStatus.New_c", "3"});
    ASSERT_EQ(Cycle(plain, oneByOne, 1120, 620, later), 1);
    inserts = 0;
    ASSERT_EQ(Cycle(batched, m_path, 1120, 620, later, nullptr, {true, &inserts}), 1) << LogText();
    EXPECT_EQ(inserts, 3);  // New_a, New_b and New_c, one row each

    const char* metrics = "SELECT metric_id, metric_desc FROM metric_master ORDER BY metric_id";
    EXPECT_EQ(Query(m_path, metrics), Query(oneByOne, metrics));
    EXPECT_EQ(Query(m_path, metrics).size(), 454u);  // 450 figures, read_only, New_a, New_b, New_c
    for (long long tsid : {1, 2}) EXPECT_EQ(RowsOf(m_path, tsid), RowsOf(oneByOne, tsid)) << tsid;
    EXPECT_EQ(RowsOf(m_path, 2).size(), 5u);
    for (const char* name : {kState, "Qorval.MySQL.GlobalStatus.FIGURE_3", "Qorval.MySQL.GlobalStatus.New_c"})
        EXPECT_EQ(LastOf(batched, name), LastOf(plain, name)) << name;
}

// New names the file got from another writer after the store learnt its ids (the first name
// of the batch, one in its middle, its last): they keep the ids the file gave them, and every
// other new name gets the id the file assigned it, also past the names that were not written.
TEST_F(SnapshotStoreTest, NewNamesTheFileAlreadyHoldsKeepTheirIdsAndTheOthersTheirOwn) {
    Store store("s1");
    ASSERT_EQ(Cycle(store, m_path, 1000, 500, {{kState, "ON"}}), 1) << LogText();
    const std::vector<std::string> held = {"Qorval.MySQL.GlobalStatus.Held_first", "Qorval.MySQL.GlobalStatus.Held_mid",
                                           "Qorval.MySQL.GlobalStatus.Held_last"};
    for (const std::string& name : held)
        ASSERT_TRUE(Exec(m_path, "INSERT INTO metric_master (metric_desc) VALUES ('" + name + "')"));

    Values values = {{held[0], "h0"}};
    for (int i = 0; i < 420; ++i) {
        if (i == 250) values.push_back({held[1], "h1"});
        values.push_back({"Qorval.MySQL.GlobalStatus.Figure_" + std::to_string(i), std::to_string(i * 3)});
    }
    values.push_back({held[2], "h2"});
    ASSERT_EQ(Cycle(store, m_path, 1060, 560, values, nullptr, {true}), 1) << LogText();

    // Each value is stored under the id of its own name, and no name twice.
    std::map<std::string, std::pair<std::string, std::string>> expected;
    for (const auto& v : values) expected[v.first] = {v.second, v.second[0] == 'h' ? "" : v.second};
    EXPECT_EQ(RowsOf(m_path, 2), expected);
    EXPECT_EQ(Value(m_path, "SELECT COUNT(*) FROM metric_master"), std::to_string(1 + values.size()));
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(Value(m_path, "SELECT metric_id FROM metric_master WHERE metric_desc = '" + held[i] + "'"),
                  std::to_string(2 + i));
    // The store keeps the ids it learnt: the next cycle's values go under the same names.
    for (auto& v : values) v.second = "next " + v.second;
    ASSERT_EQ(Cycle(store, m_path, 1120, 620, values, nullptr, {true}), 1) << LogText();
    std::map<std::string, std::string> next, stored;
    for (const auto& v : values) next[v.first] = v.second;
    for (const auto& row : RowsOf(m_path, 3)) stored[row.first] = row.second.first;
    EXPECT_EQ(stored, next);
    EXPECT_EQ(Value(m_path, "SELECT COUNT(*) FROM metric_master"), std::to_string(1 + values.size()));
}

TEST_F(SnapshotStoreTest, RestartAndDownRowsStoreEveryValueWithZeroDifference) {
    Store store("s1");
    const Values values = {{kQuestions, "100"}, {kConnections, "151"}};
    ASSERT_EQ(Cycle(store, m_path, 1000, 500, values), 1);
    // Restart: a lower uptime.
    ASSERT_EQ(Cycle(store, m_path, 1060, 20, {{kQuestions, "7"}, {kConnections, "151"}}), 1);
    EXPECT_EQ(RowsOf(m_path, 2), (std::map<std::string, std::pair<std::string, std::string>>{
                                     {kQuestions, {"7", "0"}}, {kConnections, {"151", "0"}}}));
    EXPECT_EQ(Value(m_path, "SELECT server_uptime_diff FROM timestamp_master WHERE timestamp_id = 2"), "20");
    // Down: one row of NULLs.
    ASSERT_EQ(Cycle(store, m_path, 1120, -1, {}), 1);
    EXPECT_EQ(Query(m_path, "SELECT server_start_time, server_uptime, server_uptime_diff, server_is_connected "
                            "FROM timestamp_master WHERE timestamp_id = 3"),
              (collecttest::Rows{{"<NULL>", "<NULL>", "<NULL>", "0"}}));
    // Back after the down row: everything again, with "0".
    ASSERT_EQ(Cycle(store, m_path, 1180, 80, {{kQuestions, "9"}, {kConnections, "151"}}), 1);
    EXPECT_EQ(RowsOf(m_path, 4), (std::map<std::string, std::pair<std::string, std::string>>{
                                     {kQuestions, {"9", "0"}}, {kConnections, {"151", "0"}}}));
    EXPECT_EQ(Value(m_path, "SELECT server_uptime_diff FROM timestamp_master WHERE timestamp_id = 4"), "80");
}

TEST_F(SnapshotStoreTest, OnlyChangedSettingsOfARunningServerAreReported) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
        int sleepDelayFlag;
        int result;
    };
    const Case cases[] = {
        {"Qorval.MySQL.GlobalVariable.max_connections", "151", "200", 0, 2},
        {"Qorval.MySQL.GlobalVariable.gtid_binlog_pos", "0-1-5", "0-1-6", 0, 1},
        {"Qorval.MySQL.GlobalVariable.gtid_executed", "a:1-5", "a:1-6", 0, 1},
        {"Qorval.MySQL.GlobalVariable.timestamp", "1000", "1060", 0, 1},
        {"Qorval.MySQL.GlobalStatus.Questions", "1", "2", 0, 1},
        {"Qorval.MySQL.Slave.Master_Host", "db1", "db2", 0, 2},
        {"Qorval.MySQL.GlobalVariable.innodb_thread_sleep_delay", "10000", "5000", 0, 2},
        {"Qorval.MySQL.GlobalVariable.innodb_thread_sleep_delay", "10000", "5000", 1, 1},
        {"Qorval.MySQL.GlobalVariable.sql_mode", "STRICT", "STRICT", 0, 1},  // unchanged
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flag " + std::to_string(c.sleepDelayFlag));
        std::string path = m_root + "/change" + std::to_string(n++) + ".data";
        Store store("s1");
        store.SetSleepDelayFlag(c.sleepDelayFlag);
        std::vector<int> results;
        ASSERT_EQ(Cycle(store, path, 1000, 100, {{c.name, c.before}}, &results), 1);
        EXPECT_EQ(results, std::vector<int>{1});  // a first cycle reports nothing
        results.clear();
        ASSERT_EQ(Cycle(store, path, 1060, 160, {{c.name, c.after}}, &results), 1);
        EXPECT_EQ(results, std::vector<int>{c.result});
        EXPECT_EQ(ValueAt(path, c.name, 2), c.after);
    }
    // Across a restart nothing is a reported change (the collector reports variables itself).
    Store store("s1");
    std::vector<int> results;
    ASSERT_EQ(Cycle(store, m_root + "/restart.data", 1000, 100, {{kConnections, "151"}}), 1);
    ASSERT_EQ(Cycle(store, m_root + "/restart.data", 1060, 5, {{kConnections, "200"}}, &results), 1);
    EXPECT_EQ(results, std::vector<int>{1});
}

TEST_F(SnapshotStoreTest, CyclesInTheSameSecondGetRowsOfTheirOwn) {
    Store store("s1");
    ASSERT_EQ(Cycle(store, m_path, 5000, 100, {{kQuestions, "10"}, {kConnections, "151"}}), 1);
    ASSERT_EQ(Cycle(store, m_path, 5000, 100, {{kQuestions, "12"}, {kConnections, "151"}}), 1);
    // A new object on the file, with a clock behind the stored rows.
    Store later("s1");
    ASSERT_EQ(Cycle(later, m_path, 4000, 100, {{kQuestions, "13"}}), 1);
    EXPECT_EQ(Query(m_path, "SELECT timestamp_id, server_timestamp FROM timestamp_master ORDER BY timestamp_id"),
              (collecttest::Rows{{"1", "5000"}, {"2", "5001"}, {"3", "5002"}}));
    EXPECT_EQ(ValueAt(m_path, kQuestions, 1), "10");
    EXPECT_EQ(ValueAt(m_path, kQuestions, 2), "12");
    EXPECT_EQ(ValueAt(m_path, kQuestions, 3), "13");
    EXPECT_EQ(RowsOf(m_path, 2).size(), 2u);  // the uptime did not move: every value is stored
}

// A trigger ("block") that makes the file refuse every row of the metric.
std::string RefuseRowsOf(const char* metric) {
    return "CREATE TRIGGER block BEFORE INSERT ON snapshot_master WHEN NEW.metric_id = (SELECT metric_id FROM "
           "metric_master WHERE metric_desc = '" + std::string(metric) +
           "') BEGIN SELECT RAISE(ABORT, 'blocked by the test'); END";
}

TEST_F(SnapshotStoreTest, RolledBackCycleLeavesMemoryAsBeforeSoTheNextCycleStoresWhatWasLost) {
    const char* other = "Qorval.MySQL.GlobalVariable.max_connections";
    const char* late = "Qorval.MySQL.GlobalStatus.Late";
    // The refused row alone among the last rows of the cycle, and the refused row followed by
    // enough others that it is written (and refused) before the END.
    for (const int after : {0, 40}) {
        SCOPED_TRACE(after);
        const std::string path = m_root + "/refused" + std::to_string(after) + ".data";
        Store store("s1");
        ASSERT_EQ(Cycle(store, path, 1000, 100, {{kQuestions, "100"}, {other, "151"}}), 1);
        ASSERT_TRUE(Exec(path, RefuseRowsOf(other)));
        // The failing cycle, as the collector runs it: the refusal fails a store or the END,
        // and the cycle is rolled back.
        qxString file(path.c_str());
        ASSERT_TRUE(store.OpenSnapshotDB(file));
        ASSERT_TRUE(store.HandleTransaction(SnapshotMgr::kBegin));
        qxString stamp("1060"), start("900"), up("160");
        ASSERT_TRUE(store.AddTimestamp(stamp, &start, &up));
        EXPECT_EQ(store.InsertSnapshot(kQuestions, "150", 1), 1);
        EXPECT_EQ(store.InsertSnapshot(late, "5", 1), 1);
        int refused = store.InsertSnapshot(other, "200", 1) == 0;
        for (int i = 0; i < after; ++i)
            refused += store.InsertSnapshot(("Qorval.MySQL.GlobalStatus.Extra" + std::to_string(i)).c_str(), "1", 1) == 0;
        EXPECT_EQ(refused > 0, after > 0);
        EXPECT_FALSE(store.HandleTransaction(SnapshotMgr::kEnd));
        ASSERT_TRUE(store.HandleTransaction(SnapshotMgr::kRollback));
        store.CloseSnapshotDB();
        EXPECT_EQ(LastOf(store, kQuestions), "100");
        EXPECT_EQ(LastOf(store, late), "<none>");
        EXPECT_EQ(LastOf(store, other), "151");
        if (after) {
            EXPECT_EQ(LastOf(store, "Qorval.MySQL.GlobalStatus.Extra39"), "<none>");
        }
        EXPECT_EQ(Value(path, "SELECT COUNT(*) FROM timestamp_master"), "1");
        EXPECT_EQ(Value(path, "SELECT COUNT(*) FROM snapshot_master"), "2");

        ASSERT_TRUE(Exec(path, "DROP TRIGGER block"));
        // A metric never seen before comes first and takes the id the rolled-back one had.
        ASSERT_EQ(Cycle(store, path, 1120, 220,
                        {{"Qorval.MySQL.GlobalStatus.First", "1"}, {kQuestions, "170"}, {late, "6"}, {other, "200"}}),
                  1);
        const std::map<std::string, std::pair<std::string, std::string>> expected = {
            {"Qorval.MySQL.GlobalStatus.First", {"1", "1"}},
            {kQuestions, {"170", "70"}},
            {late, {"6", "6"}},
            {other, {"200", "49"}},
        };
        EXPECT_EQ(RowsOf(path, 2), expected);
    }
}

// A rolled-back cycle publishes nothing of its own: the server's entry gets the values of the
// cycles that were committed, whether they were handed over before the failed cycle (a value it
// replaced is not handed over again) or are still waiting to be (they are handed over after it).
TEST_F(SnapshotStoreTest, RolledBackCyclePublishesOnlyCommittedValues) {
    const char* other = "Qorval.MySQL.GlobalVariable.max_connections";
    const char* late = "Qorval.MySQL.GlobalStatus.Late";
    for (const bool publishedBefore : {true, false}) {
        SCOPED_TRACE(publishedBefore);
        const std::string path = m_root + (publishedBefore ? "/published.data" : "/waiting.data");
        const char* name = publishedBefore ? "published" : "waiting";
        ConnectionDetails server;
        AddServer(publishedBefore ? "0001" : "0002", name, nullptr, server);
        Store store(name);
        ASSERT_EQ(Cycle(store, path, 1000, 100, {{kQuestions, "100"}, {other, "151"}}), 1);
        if (publishedBefore) {
            ASSERT_EQ(store.PublishLastValues(server, SnapshotMgr::kMySQLSide), 1);
        }
        ASSERT_TRUE(Exec(path, RefuseRowsOf(other)));
        EXPECT_EQ(Cycle(store, path, 1060, 160, {{kQuestions, "150"}, {late, "5"}, {other, "200"}}), 0);
        EXPECT_EQ(LastOf(store, kQuestions), "100");
        EXPECT_EQ(LastOf(store, late), "<none>");
        ASSERT_EQ(store.PublishLastValues(server, SnapshotMgr::kMySQLSide), 1);
        qxString value, diff;
        ASSERT_EQ(Cfg().GetLatestMetric(name, kQuestions, 0, value, diff), 1);
        EXPECT_STREQ(value.GetText(), "100");
        ASSERT_EQ(Cfg().GetLatestMetric(name, other, 0, value, diff), 1);
        EXPECT_STREQ(value.GetText(), "151");
        value.SetAs("<none>");
        ASSERT_EQ(Cfg().GetLatestMetric(name, late, 0, value, diff), 1);
        EXPECT_STREQ(value.GetText(), "<none>");  // never handed over

        // The next committed cycle hands over what changed against the committed values.
        ASSERT_TRUE(Exec(path, "DROP TRIGGER block"));
        ASSERT_EQ(Cycle(store, path, 1120, 220, {{kQuestions, "170"}, {late, "6"}, {other, "151"}}), 1);
        ASSERT_EQ(store.PublishLastValues(server, SnapshotMgr::kMySQLSide), 1);
        ASSERT_EQ(Cfg().GetLatestMetric(name, kQuestions, 0, value, diff), 1);
        EXPECT_STREQ(value.GetText(), "170");
        EXPECT_STREQ(diff.GetText(), "70");
        ASSERT_EQ(Cfg().GetLatestMetric(name, late, 0, value, diff), 1);
        EXPECT_STREQ(value.GetText(), "6");
    }
}

// Outside a transaction each row is written at once: a refused one fails alone and the next one
// is stored.
TEST_F(SnapshotStoreTest, RowOutsideACycleIsWrittenAtOnceAndFailsAlone) {
    const char* other = "Qorval.MySQL.GlobalVariable.max_connections";
    Store store("s1");
    ASSERT_EQ(Cycle(store, m_path, 1000, 100, {{kQuestions, "100"}, {other, "151"}}), 1);
    ASSERT_TRUE(Exec(m_path, RefuseRowsOf(other)));
    qxString file(m_path.c_str());
    ASSERT_TRUE(store.OpenSnapshotDB(file));
    qxString stamp("1060"), start("900"), up("160");
    ASSERT_TRUE(store.AddTimestamp(stamp, &start, &up));
    EXPECT_EQ(store.InsertSnapshot(other, "200", 1), 0);
    EXPECT_EQ(store.InsertSnapshot(kQuestions, "150", 1), 1);
    EXPECT_EQ(Value(m_path, "SELECT COUNT(*) FROM snapshot_master WHERE timestamp_id = 2"), "1");
    store.CloseSnapshotDB();
    EXPECT_EQ(LastOf(store, kQuestions), "150");
    EXPECT_EQ(LastOf(store, other), "151");
}

TEST_F(SnapshotStoreTest, EndStillBusyAfterFiveRetriesFailsTheCycle) {
    SnapshotMgr::SetBusyRetryPauseForTest(1);
    struct Case {
        int busyAttempts;
        int committed;
    };
    for (const Case c : {Case{5, 1}, Case{6, 0}}) {
        SCOPED_TRACE(c.busyAttempts);
        std::string path = m_root + "/busy" + std::to_string(c.busyAttempts) + ".data";
        Store store("s1");
        ASSERT_EQ(Cycle(store, path, 1000, 100, {{kQuestions, "100"}}), 1);
        SnapshotMgr::SetEndBusyForTest(c.busyAttempts);
        EXPECT_EQ(Cycle(store, path, 1060, 160, {{kQuestions, "150"}}), c.committed);
        SnapshotMgr::SetEndBusyForTest(0);
        EXPECT_EQ(LastOf(store, kQuestions), c.committed ? "150" : "100");
        EXPECT_EQ(Value(path, "SELECT COUNT(*) FROM timestamp_master"), c.committed ? "2" : "1");
    }
    SnapshotMgr::SetBusyRetryPauseForTest(0);
    EXPECT_TRUE(LogHas("HandleTransaction: Execution of SQLite statment failed END TRANSACTION -- ")) << LogText();
}

TEST_F(SnapshotStoreTest, PurgeMovesTheValueAtTheCutAndDropsOlderRows) {
    ConnectionDetails server;
    AddServer("0001", "purged", [](ConnectionDetails& r) {
        r.capture_interval = 3600;
        r.purging_limit = 86400;
    }, server);
    const std::string path = MysqlData();
    const char* a = "Qorval.MySQL.GlobalStatus.A";  // changes every hour
    const char* b = "Qorval.MySQL.GlobalStatus.B";  // changes twice
    const char* c = "Qorval.MySQL.GlobalStatus.C";  // never changes
    const long long base = 1700000000;
    Store store("purged");
    for (int i = 0; i < 73; ++i) {
        Values values = {{a, std::to_string(1000 + i)}, {c, "same"}};
        if (i == 0 || i == 40) values.push_back({b, std::to_string(i)});
        ASSERT_EQ(Cycle(store, path, base + i * 3600LL, 100 + i * 3600LL, values), 1);
    }
    const std::string purgeId = Value(path, "SELECT MAX(timestamp_id) FROM timestamp_master WHERE server_timestamp <= " +
                                                 std::to_string(base + 72 * 3600LL - 86400));
    const std::string cut = Value(path, "SELECT server_timestamp FROM timestamp_master WHERE timestamp_id = " + purgeId);
    std::map<std::string, std::vector<std::string>> before;
    for (const char* m : {a, b, c})
        for (int id = std::stoi(purgeId); id <= 73; ++id) before[m].push_back(ValueAt(path, m, id));

    // No retention: nothing happens.
    int collections = 73;
    ConnectionDetails keep;
    ConfigList::CopyDetails(keep, server, 0);
    keep.purging_limit = 0;
    ASSERT_EQ(store.PurgeIfDue(keep, &collections, 1), 1);
    EXPECT_EQ(Value(path, "SELECT COUNT(*) FROM timestamp_master"), "73");

    ASSERT_EQ(store.PurgeIfDue(server, &collections, 1), 1) << LogText();
    EXPECT_EQ(collections, 0);
    EXPECT_EQ(Value(path, "SELECT MIN(timestamp_id) FROM timestamp_master"), purgeId);
    EXPECT_EQ(Value(path, "SELECT COUNT(*) FROM snapshot_master WHERE timestamp_id < " + purgeId), "0");
    for (const char* m : {a, b, c}) {
        SCOPED_TRACE(m);
        EXPECT_NE(Value(path, "SELECT COUNT(*) FROM snapshot_master s JOIN metric_master m USING (metric_id) WHERE "
                              "m.metric_desc = '" + std::string(m) + "'"),
                  "0");
        std::vector<std::string> after;
        for (int id = std::stoi(purgeId); id <= 73; ++id) after.push_back(ValueAt(path, m, id));
        EXPECT_EQ(after, before[m]);
    }
    ConnectionDetails listed;
    ASSERT_EQ(Cfg().GetConnectionDetails("purged", listed), 1);
    EXPECT_EQ(std::to_string(listed.earliestSampleTime), cut);
}

TEST_F(SnapshotStoreTest, PurgeSlotsAllowFourAtOnceOnEachSide) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Cfg().UpdatePurgeSlots(1, 1), 1) << i;
    EXPECT_EQ(Cfg().UpdatePurgeSlots(1, 1), 0);  // the fifth of one side
    EXPECT_EQ(Cfg().UpdatePurgeSlots(2, 1), 1);  // the other side has its own four
    EXPECT_EQ(Cfg().UpdatePurgeSlots(1, 0), 1);
    EXPECT_EQ(Cfg().UpdatePurgeSlots(1, 1), 1);
}

TEST_F(SnapshotStoreTest, PidFileRuleAndPublishedValues) {
    ConnectionDetails server;
    AddServer("0001", "pid", nullptr, server);
    Store store("pid");
    // Nothing published yet: at load the own table's datadir is the fallback.
    const LastValue own("/srv/db/", "", 1);
    qxString path;
    store.ResolvePidFile("mysqld.pid", 1, &own, path);
    EXPECT_STREQ(path.GetText(), "/srv/db/mysqld.pid");

    ASSERT_EQ(Cycle(store, MysqlData(), 1000, 100,
                    {{"Qorval.MySQL.GlobalVariable.datadir", "/var/lib/mysql/"}, {kQuestions, "10"}}),
              1);
    ASSERT_EQ(store.PublishLastValues(server, SnapshotMgr::kMySQLSide), 1);
    qxString value, diff;
    ASSERT_EQ(Cfg().GetLatestMetric("pid", kQuestions, 0, value, diff), 1);
    EXPECT_STREQ(value.GetText(), "10");
    EXPECT_STREQ(diff.GetText(), "0");

    const std::pair<const char*, const char*> cases[] = {
        {"mysqld.pid", "/var/lib/mysql/mysqld.pid"},
        {"C:\\data\\x.pid", "C:\\data\\x.pid"},
        {"/run/x.pid", "/run/x.pid"},
        {"", ""},
    };
    for (const auto& c : cases) {
        store.ResolvePidFile(c.first, 0, nullptr, path);
        EXPECT_STREQ(path.GetText(), c.second) << c.first;
    }
    // A server without an entry keeps the value and says why.
    Store unlisted("nobody");
    unlisted.ResolvePidFile("mysqld.pid", 0, nullptr, path);
    EXPECT_STREQ(path.GetText(), "mysqld.pid");
    EXPECT_TRUE(LogHas("Failed to get metricValue"));

    // A new object rebuilds its table from the file.
    Store reloaded("pid");
    qxString file(MysqlData().c_str());
    ASSERT_TRUE(reloaded.OpenSnapshotDB(file));
    ASSERT_EQ(reloaded.LoadLastValues(), 1);
    EXPECT_EQ(reloaded.GetLastConnectedStartTime(), 900);
    reloaded.CloseSnapshotDB();
    EXPECT_EQ(LastOf(reloaded, kQuestions), "10");
    EXPECT_EQ(reloaded.GetLastValueCount(), 2);
}

TEST_F(SnapshotStoreTest, RdsPlatformFromTheBaseDirectory) {
    ConnectionDetails server;
    AddServer("0001", "rds", nullptr, server);
    const std::pair<const char*, int> cases[] = {
        {"/rdsdbbin/mysql-8.0.35.R2/", 1}, {"/home/x/rdsdbbin/mysql", 1}, {"/RDSDBBIN/OSCAR", 1},
        {"/rdsdbbin/oscar/", 0},           {"/usr/", 0},                  {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Cfg().SetRDSInfo(server, c.first), c.second) << c.first;
}

}  // namespace

// A source whose rows came in one order last cycle is looked for in that order first: rows
// missing this time, rows in another order, a new row and a name in other letter case each
// still store their own value under their own name.
TEST_F(SnapshotStoreTest, RowsOutOfLastCyclesOrderStoreTheirOwnValues) {
    Store store("s1");
    Names ordered;
    ordered.batched = true;
    ordered.order = SnapshotMgr::kOrderStatus;
    const std::string p = "Qorval.MySQL.GlobalStatus.";
    auto cycle = [&](long long ts, const Values& values) {
        ASSERT_EQ(Cycle(store, m_path, ts, ts - 500, values, nullptr, ordered), 1) << LogText();
    };
    cycle(1000, {{p + "A", "1"}, {p + "B", "1"}, {p + "C", "1"}, {p + "D", "1"}});
    cycle(1060, {{p + "A", "2"}, {p + "C", "2"}, {p + "D", "2"}});  // B missing
    auto rows = RowsOf(m_path, 2);
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[p + "C"].first, "2");
    EXPECT_EQ(rows.count(p + "B"), 0u);
    cycle(1120, {{p + "D", "3"}, {p + "C", "3"}, {p + "B", "3"}, {p + "A", "3"}, {p + "E", "3"}});  // reversed, E new
    cycle(1180, {{p + "D", "4"}, {p + "X", "4"}, {p + "b", "4"}, {p + "A", "4"}, {p + "E", "4"}});  // C missing, X new
    cycle(1240, {{p + "D", "5"}, {p + "X", "5"}, {p + "B", "5"}, {p + "A", "5"}, {p + "E", "5"}, {p + "C", "5"}});
    for (const char* name : {"A", "B", "C", "D", "E", "X"}) EXPECT_EQ(LastOf(store, (p + name).c_str()), "5") << name;
    const std::map<long long, std::map<std::string, std::string>> expected = {
        {3, {{"A", "3"}, {"B", "3"}, {"C", "3"}, {"D", "3"}, {"E", "3"}}},
        {4, {{"A", "4"}, {"B", "4"}, {"D", "4"}, {"E", "4"}, {"X", "4"}}},
    };
    for (const auto& [tsid, values] : expected) {
        rows = RowsOf(m_path, tsid);
        ASSERT_EQ(rows.size(), values.size()) << tsid;
        for (const auto& [name, value] : values) EXPECT_EQ(rows[p + name].first, value) << tsid << " " << name;
    }
}

namespace {

// A store kept open for hours never closes, so nothing but its own checkpoints bounds its WAL.
// Many cycles through the kept connection (every value changed, a few dozen pages a commit, well
// past SQLite's default checkpoint of 1,000 pages in all): the -wal file (its size from stat,
// never opened by us) stays within the kept limit after every commit and is written over again
// after each checkpoint; a reader on a connection of its own sees every committed cycle and the
// last values while the store stays open.
TEST_F(SnapshotStoreTest, AKeptStoresWalStaysWithinItsLimitAcrossManyCycles) {
    const int kMetrics = 200;
    const int kCycles = 120;
    Store store("s1");
    qxString file(m_path.c_str());
    ASSERT_EQ(store.OpenSnapshotDB(file), 1) << LogText();
    ASSERT_EQ(store.CreateTables(), 1) << LogText();
    const std::string wal = m_path + "-wal";
    uintmax_t largest = 0, shrunk = 0, last = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(store.HandleTransaction(SnapshotMgr::kBegin), 1) << LogText();
        qxString stamp, start, up;
        stamp.Sprintf("%d", 1000 + cycle * 60);
        start.Sprintf("%d", 500);
        up.Sprintf("%d", 500 + cycle * 60);
        ASSERT_EQ(store.AddTimestamp(stamp, &start, &up), 1) << LogText();
        for (int m = 0; m < kMetrics; ++m)
            ASSERT_EQ(store.InsertSnapshot(("Qorval.MySQL.GlobalStatus.Counter_" + std::to_string(m)).c_str(),
                                           std::to_string(cycle * 1000003LL + m).c_str(), 1),
                      1);
        ASSERT_EQ(store.HandleTransaction(SnapshotMgr::kEnd), 1) << LogText();
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(wal, ec);
        ASSERT_FALSE(ec) << "the kept connection's WAL is there between cycles";
        largest = std::max(largest, size);
        if (size < last) ++shrunk;
        last = size;
        EXPECT_LE(size, static_cast<uintmax_t>(qxSQLite::kKeptWalLimitBytes));
        if (cycle % 40 == 0) {
            EXPECT_EQ(Value(m_path, "SELECT COUNT(*) FROM timestamp_master"), std::to_string(cycle));
            EXPECT_EQ(ValueAt(m_path, "Qorval.MySQL.GlobalStatus.Counter_7", cycle),
                      std::to_string(cycle * 1000003LL + 7));
        }
    }
    // The pages reached the file itself while it stayed open: only checkpoints put them there.
    // The WAL reached the checkpoint's size and never shrank: restarted at that size it is
    // written over from its start, never cut and grown again.
    EXPECT_GT(std::filesystem::file_size(m_path), uintmax_t(1) << 20);
    EXPECT_GT(largest, uintmax_t(qxSQLite::kKeptWalCheckpointPages) * 4096);
    EXPECT_EQ(shrunk, 0u);
    store.CloseSnapshotDB();
}

}  // namespace
