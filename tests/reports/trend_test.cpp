// The trend object over the dispatcher and behind the JSON interface, on samples collected from
// the loopback MariaDB at chosen times: the series of several servers in reverse order with the
// values of direct evaluations, grouping by local periods in three time zones, empty ranges and
// missing data, the point count, the limits and the rights.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/udomgr.h"
#include "counters/counter.h"
#include "counters/countergroup.h"
#include "counters/countermgr.h"
#include "counters/resolvemgr.h"
#include "reports/serveruse.h"
#include "reports/trend.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "tests/common/buildpaths.h"
#include "tests/reports/monitors_fixture.h"

namespace {

using monitorstest::CountOf;
using monitorstest::kPast;
using usertest::Fields;
using usertest::Response;
using usertest::Status;

// The values ("V") of the points of a series text, in order.
std::vector<std::string> Values(const std::string& series) {
    std::vector<std::string> out;
    for (size_t at = series.find("\"V\":\""); at != std::string::npos; at = series.find("\"V\":\"", at + 1)) {
        const size_t from = at + 5;
        out.push_back(series.substr(from, series.find('"', from) - from));
    }
    return out;
}

class TrendTest : public monitorstest::MonitorsTest {
protected:
    void TearDown() override {
        setenv("TZ", "UTC", 1);
        tzset();
        EXPECT_EQ(0, Trend::LiveWorkersForTest()) << "no worker is left";
        EXPECT_EQ(0, ServerUse::HeldForTest());
        MonitorsTest::TearDown();
    }
    void SetUp() override {
        MonitorsTest::SetUp();
        m_usage = CounterOf("Connections", "Connection usage");
    }
    // A page request over servers with the counter and range.
    std::string Trends(const char* action, const std::vector<std::string>& servers, Fields more = {},
                       std::pair<int, int> counter = {0, 0}) {
        if (!counter.first) counter = m_usage;
        Fields fields = {{"_gid", std::to_string(counter.first)},
                         {"_cid", std::to_string(counter.second)},
                         {"_catalog", "MySQL"},
                         {"_from", std::to_string(kPast - 7200)},
                         {"_to", std::to_string(kPast + 3600)}};
        for (const std::string& s : servers) fields.push_back({"_server", s});
        for (const auto& f : more) {
            bool replaced = false;
            for (auto& g : fields)
                if (g.first == f.first) g.second = f.second, replaced = true;
            if (!replaced) fields.push_back(f);
        }
        return Call("Trend", action, fields);
    }
    std::pair<int, int> m_usage;
};

TEST_F(TrendTest, SeriesOfTwoServersInReverseOrderWithTheValuesOfDirectEvaluations) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir1 = AddServer("db1", Minutes(9, kPast));
    AddServer("db2", Minutes(5, kPast));
    // All-time queries per second: a value that moves from one collection to the next.
    const auto queries = CounterOf("Queries", "Queries per second");
    const std::string reply = Trends("Show", {"db1", "db2"}, {{"_alltime", "1"}}, queries);
    ASSERT_EQ("SUCCESS", Status(reply)) << reply.substr(0, 300);
    const std::string body = Response(reply);
    EXPECT_EQ(0u, body.find("[{\"db2\":[{")) << body.substr(0, 200);
    const size_t db1At = body.find("},{\"db1\":[{");
    ASSERT_NE(std::string::npos, db1At);
    EXPECT_EQ(8 + 4, CountOf(body, "\"TS\":\""));
    const std::string series = body.substr(db1At);
    EXPECT_LT(series.find("\"TS\":\"" + std::to_string(kPast - 7 * 60) + "\""),
              series.find("\"TS\":\"" + std::to_string(kPast) + "\""))
        << "oldest first";

    // Five points against evaluations of one sample each, straight from the stores.
    ConnectionDetails server;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", server));
    int count = 0;
    std::unique_ptr<ObjectBase::SampleRecord[]> samples(
        ObjectBase::GetTrendSampleDetails(0, &server, kPast - 7200, kPast + 3600, qxString(""), count, 0));
    ASSERT_EQ(8, count);
    const std::vector<std::string> values = Values(series);
    ASSERT_EQ(8u, values.size());
    for (int point : {0, 2, 4, 6, 7}) {
        const ObjectBase::SampleRecord& sample = samples[static_cast<size_t>(count - 1 - point)];
        ObjectBase direct(nullptr, 0);
        CounterEvalRequest request;
        qxString out;
        int sampleId = static_cast<int>(sample.timestampId);
        request.server = &server;
        request.groupId = queries.first;
        request.counterId = queries.second;
        request.mode = kResolveAtTime;  // read from the stores as they stood at the sample
        request.atTime = sample.serverTimestamp;
        request.samplePosition = &sampleId;
        request.output = &out;
        ASSERT_EQ(1, direct.EvaluateCountersForSamples(request));
        const std::vector<std::string> one = Values(out.GetText());
        ASSERT_EQ(1u, one.size()) << out.GetText();
        EXPECT_EQ(one[0], values[static_cast<size_t>(point)]) << "point " << point;
        EXPECT_GT(atof(one[0].c_str()), 0) << "a number: " << one[0];
    }
}

TEST_F(TrendTest, GroupingByLocalPeriodsInThreeTimeZones) {
    QV_REQUIRE_PEER("mariadb");
    // Clusters of collections 20 minutes apart, four days apart, one across New York's change
    // to summer time (2026-03-08 07:00 UTC).
    std::vector<int64_t> times;
    const int64_t dst = 1772953200;
    for (int day = -12; day <= 8; day += 4)
        for (int k = -3; k <= 2; ++k) times.push_back(dst + day * 86400 + k * 1200);
    AddServer("db1", times);
    const std::vector<int64_t> kept(times.begin() + 1, times.end());  // the first collection is no sample
    const Fields range = {{"_from", std::to_string(times.front())}, {"_to", std::to_string(times.back())}};
    for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const auto& group : std::vector<std::pair<const char*, const char*>>{{"HOUR", "%Y-%m-%d %H"},
                                                                                   {"WEEK", "%Y-%W"}}) {
            SCOPED_TRACE(std::string(zone) + " " + group.first);
            std::set<std::string> periods;
            for (int64_t at : kept) {
                time_t t = static_cast<time_t>(at);
                struct tm parts;
                char text[32];
                localtime_r(&t, &parts);
                strftime(text, sizeof text, group.second, &parts);
                periods.insert(text);
            }
            Fields fields = range;
            fields.push_back({"_groupby", group.first});
            const std::string reply = Trends("Show", {"db1"}, fields);
            ASSERT_EQ("SUCCESS", Status(reply)) << reply.substr(0, 300);
            EXPECT_EQ(static_cast<int>(periods.size()), CountOf(Response(reply), "\"TS\":\""));
            EXPECT_EQ("\"" + std::to_string(periods.size()) + "\"", Response(Trends("GetCount", {"db1"}, fields)));
        }
    }
    // An unknown grouping gives every sample.
    Fields every = range;
    every.push_back({"_groupby", "fortnight"});
    EXPECT_EQ(static_cast<int>(kept.size()), CountOf(Response(Trends("Show", {"db1"}, every)), "\"TS\":\""));
}

// Hand-written samples of a server with host figures, three minutes of them (UTC). The figures
// per collection are worked out by hand from the stored rows; a grouped series must give, per
// minute, the function over those figures, for a plain value (values view, a setting read at
// each sample), two rates (one with a setting leaf) and a host rate. Collection 6 is a quick
// repeat (two seconds after 5), left out of the rates but kept in the values view; collection 8
// was not connected.
class GroupedTrendTest : public TrendTest {
protected:
    static constexpr int64_t kMinute = 1765000560;  // a whole minute
    void SetUp() override {
        TrendTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        // Collected every 30 s: a change over less than 15 s is a quick repeat.
        const std::string dir = AddServer("db1", {}, "", [](ConnectionDetails& r) {
            r.capture_interval = 30;
            r.is_sshneeded = 1;
            r.server_os.SetAs("linux");
        });
        const int64_t at[] = {kMinute - 30, kMinute,      kMinute + 30, kMinute + 60,
                              kMinute + 90, kMinute + 92, kMinute + 120, kMinute + 150};
        // sample -> {metric, now, difference}
        struct Row {
            int sample;
            std::string metric, now, diff;
        };
        const std::vector<Row> mysql = {
            {1, "GlobalStatus.Uptime", "1000", "0"},        {2, "GlobalStatus.Uptime", "1020", "20"},
            {3, "GlobalStatus.Uptime", "1050", "30"},       {4, "GlobalStatus.Uptime", "1080", "30"},
            {5, "GlobalStatus.Uptime", "1110", "30"},       {6, "GlobalStatus.Uptime", "1112", "2"},
            {7, "GlobalStatus.Uptime", "1140", "28"},       {2, "GlobalStatus.Questions", "1300", "300"},
            {3, "GlobalStatus.Questions", "1900", "600"},   {4, "GlobalStatus.Questions", "2800", "900"},
            {5, "GlobalStatus.Questions", "3250", "450"},   {6, "GlobalStatus.Questions", "3350", "100"},
            {7, "GlobalStatus.Questions", "3910", "560"},   {2, "GlobalStatus.Slow_queries", "2", "2"},
            {3, "GlobalStatus.Slow_queries", "7", "5"},     {4, "GlobalStatus.Slow_queries", "8", "1"},
            {5, "GlobalStatus.Slow_queries", "12", "4"},    {6, "GlobalStatus.Slow_queries", "13", "1"},
            {7, "GlobalStatus.Slow_queries", "20", "7"},    {1, "GlobalVariable.long_query_time", "10", "0"},
            {5, "GlobalVariable.long_query_time", "0", "0"}, {7, "GlobalVariable.long_query_time", "2.5", "0"},
            {1, "GlobalVariable.max_connections", "200", "0"}, {4, "GlobalVariable.max_connections", "400", "0"},
            {1, "GlobalStatus.Threads_connected", "10", "0"}, {2, "GlobalStatus.Threads_connected", "20", "10"},
            {3, "GlobalStatus.Threads_connected", "60", "40"}, {4, "GlobalStatus.Threads_connected", "100", "40"},
            {5, "GlobalStatus.Threads_connected", "40", "-60"}, {6, "GlobalStatus.Threads_connected", "30", "-10"},
            {7, "GlobalStatus.Threads_connected", "7", "-23"},
        };
        // CPU ticks (user, idle) per collection: busy 47.51, 23.47, 87.65, 51.11 and 25 per cent.
        const int cpu[][2] = {{0, 0}, {4751, 5249}, {2347, 7653}, {8765, 1235}, {5111, 4889}, {1000, 3000}};
        std::vector<Row> system;
        for (int sample = 1; sample <= 6; ++sample) {
            const std::string user = std::to_string(cpu[sample - 1][0]), idle = std::to_string(cpu[sample - 1][1]);
            system.push_back({sample, "Cpu.sys_cpu_user", user, user});
            system.push_back({sample, "Cpu.sys_cpu_idle", idle, idle});
            for (const char* zero : {"Cpu.sys_cpu_nice", "Cpu.sys_cpu_system", "Cpu.sys_cpu_iowait", "Cpu.sys_cpu_hi",
                                     "Cpu.sys_cpu_si"})
                system.push_back({sample, zero, "0", "0"});
            system.push_back({sample, "General.uptime", "0", sample == 1 ? "0" : "30000"});
        }
        auto write = [&](const std::string& file, const char* prefix, const std::vector<Row>& rows,
                         const std::vector<int64_t>& times, int disconnected) {
            std::string sql = "BEGIN;";
            for (size_t i = 0; i < times.size(); ++i)
                sql += "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_start_time, "
                       "server_uptime, server_is_connected) VALUES (" + std::to_string(i + 1) + ", " +
                       std::to_string(times[i]) + ", 1, 1, " + (static_cast<int>(i + 1) == disconnected ? "0" : "1") +
                       ");";
            for (const Row& row : rows) {
                const std::string name = std::string(prefix) + row.metric;
                sql += "INSERT OR IGNORE INTO metric_master (metric_desc) VALUES ('" + name + "');"
                       "INSERT INTO snapshot_master (metric_id, timestamp_id, metric_now, metric_diff) VALUES ((SELECT "
                       "metric_id FROM metric_master WHERE metric_desc = '" + name + "'), " +
                       std::to_string(row.sample) + ", '" + row.now + "', '" + row.diff + "');";
            }
            ASSERT_EQ("", usertest::Exec(dir + "/" + file, sql + "COMMIT;"));
        };
        write("mysql.data", "Qorval.MySQL.", mysql, std::vector<int64_t>(at, at + 8), 8);
        write("system.data", "Qorval.System.", system,
              {at[0], at[1], at[2], at[3], at[4], at[6]}, 0);
    }
    std::vector<std::string> Series(const char* group, const char* counter, const char* catalog, const char* allTime,
                                    const char* groupBy, const char* function, std::vector<std::string>* times) {
        Fields fields = {{"_catalog", catalog},
                         {"_alltime", allTime},
                         {"_from", std::to_string(kMinute - 60)},
                         {"_to", std::to_string(kMinute + 180)}};
        if (*groupBy) fields.push_back({"_groupby", groupBy});
        if (*function) fields.push_back({"_groupfunction", function});
        const std::string reply = Trends("Show", {"db1"}, fields, CounterOf(group, counter));
        EXPECT_EQ("SUCCESS", Status(reply)) << reply.substr(0, 300);
        const std::string body = Response(reply);
        if (times) {
            times->clear();
            for (size_t at = body.find("\"TS\":\""); at != std::string::npos; at = body.find("\"TS\":\"", at + 1))
                times->push_back(body.substr(at + 6, body.find('"', at + 6) - at - 6));
        }
        return Values(body);
    }
};

TEST_F(GroupedTrendTest, EachPeriodGetsItsFunctionOverThePerCollectionValues) {
    QV_REQUIRE_PEER("mariadb");
    using V = std::vector<std::string>;
    const std::string m = std::to_string(kMinute);
    const std::string m60 = std::to_string(kMinute + 60), m120 = std::to_string(kMinute + 120);
    struct Case {
        const char* group;
        const char* counter;
        const char* catalog;
        const char* allTime;
        V perCollection;  // the ungrouped series, worked out by hand
        V sum, avg, max, min, count;
        V periodTimes;    // each minute's point stands at its first collection
    } cases[] = {
        // Threads_connected * 100 / max_connections (200, then 400 from collection 4).
        {"Connections", "Connection usage", "MySQL", "1",
         V{"10", "30", "25", "10", "7.5", "1.75", "(n/a)"},
         V{"40", "42.5", "1.75"}, V{"20", "14.17", "1.75"}, V{"30", "25", "1.75"}, V{"10", "7.5", "1.75"},
         V{"2", "3", "1"}, V{m, m60, m120}},
        // Questions / Uptime per collection; the quick repeat (50/s) counts nowhere.
        {"Queries", "Queries per second", "MySQL", "0",
         V{"15", "20", "30", "15", "20", "(n/a)"},
         V{"35", "45", "20"}, V{"17.5", "22.5", "20"}, V{"20", "30", "20"}, V{"15", "15", "20"},
         V{"2", "2", "1"}, V{m, m60, m120}},
        // Slow_queries per minute: at long_query_time 0 the monitor does not apply and says so
        // (collection 4); the quick repeat reads "(n/a)" (collection 6).
        {"Queries", "Slow queries per minute", "MySQL", "0",
         V{"6", "10", "2", "(n/a) \xE2\x80\x94 long_query_time is 0: every statement counts as slow", "15", "(n/a)"},
         V{"16", "2", "15"}, V{"8", "2", "15"}, V{"10", "2", "15"}, V{"6", "2", "15"},
         V{"2", "1", "1"}, V{m, m60, m120}},
        // Busy CPU ticks in per cent of all ticks of each collection.
        {"Host", "CPU usage", "System", "0",
         V{"47.51", "23.47", "87.65", "51.11", "25"},
         V{"70.98", "138.76", "25"}, V{"35.49", "69.38", "25"}, V{"47.51", "87.65", "25"},
         V{"23.47", "51.11", "25"}, V{"2", "2", "1"}, V{m, m60, m120}},
    };
    // The metrics of a range are read in windows of samples: windows of two split the minutes
    // and start after a setting's last change, and must give the same figures.
    for (int window : {0, 2}) {
        Trend::SetWindowSamplesForTest(window);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.counter) + ", window " + std::to_string(window));
            EXPECT_EQ(c.perCollection, Series(c.group, c.counter, c.catalog, c.allTime, "", "", nullptr));
            const std::pair<const char*, const V*> functions[] = {
                {"Sum", &c.sum}, {"", &c.sum}, {"avg", &c.avg}, {"Max", &c.max}, {"MIN", &c.min}, {"Count", &c.count}};
            for (const auto& f : functions) {
                std::vector<std::string> times;
                EXPECT_EQ(*f.second, Series(c.group, c.counter, c.catalog, c.allTime, "minute", f.first, &times))
                    << "function '" << f.first << "'";
                EXPECT_EQ(c.periodTimes, times) << "function '" << f.first << "'";
            }
        }
    }
    Trend::SetWindowSamplesForTest(0);
    // An unknown function is Sum, and is logged.
    EXPECT_EQ((V{"35", "45", "20"}),
              Series("Queries", "Queries per second", "MySQL", "0", "minute", "sum(1));--", nullptr));
    EXPECT_TRUE(t.env.Logged("trend", "Unknown group function 'sum(1));--'; Sum is used"));
}

TEST_F(TrendTest, EmptyRangesMissingDataAndCounts) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", Minutes(6, kPast));
    const std::string dir2 = AddServer("db2", Minutes(4, kPast));
    // A range without samples is an empty series of that server.
    const std::string empty = Trends("Show", {"db1"}, {{"_from", "1000"}, {"_to", "2000"}});
    EXPECT_EQ("[{\"db1\":[]}]", Response(empty));
    // A worker that produces nothing (a custom-object catalog for a counter that reads none).
    const std::string none = Trends("Show", {"db1", "db2"}, {{"_catalog", "UDO"}});
    EXPECT_EQ("FAILURE", Status(none));
    EXPECT_EQ("\"No data found in this range, try changing the time range!\"", Response(none));

    EXPECT_EQ("\"8\"", Response(Trends("GetCount", {"db1", "db2"})));
    // A server whose count fails adds nothing.
    std::ofstream(dir2 + "/mysql.data", std::ios::binary | std::ios::trunc) << "this is no database file at all";
    EXPECT_EQ("\"5\"", Response(Trends("GetCount", {"db1", "db2"})));
    EXPECT_TRUE(t.env.Logged("trend", "GetCount: the points of db2 could not be counted"));
}

// The quick repeat a second after the first collection compares two samples a second apart: the
// delta series leaves that point out (as the alerts take that round as a warm-up); the next
// points, over a whole interval, stay, and the current-value series keeps every point.
TEST_F(TrendTest, TheDeltaSeriesLeavesOutTheQuickRepeatAfterAdd) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", {}, "", [](ConnectionDetails& r) { r.capture_interval = 6; });
    ConnectionDetails listed;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", listed));
    qxEvent stop;
    PopulateMySQL collector(listed);
    ASSERT_EQ(1, collector.CreateConfigTables(&stop)) << t.env.Log();
    // The server's own seconds between two samples are the delta's "U": 0 to 2 for the quick
    // repeat (two collections that straddle a second or two on a busy machine), 3 or more after a
    // pause of 3.1 seconds (the interval of 6 s makes 3 s the bound).
    const int64_t at[] = {kPast - 180, kPast - 179, kPast - 120, kPast - 60};
    for (size_t i = 0; i < 4; ++i) {
        if (i >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(3100));
        monitorstest::Now().store(at[i]);
        ASSERT_EQ(1, collector.Populate()) << t.env.Log();
    }
    const auto queries = CounterOf("Queries", "Queries per second");
    const std::string delta = Response(Trends("Show", {"db1"}, {{"_alltime", "0"}}, queries));
    EXPECT_EQ(std::string::npos, delta.find("\"TS\":\"" + std::to_string(at[1]) + "\"")) << delta.substr(0, 400);
    EXPECT_NE(std::string::npos, delta.find("\"TS\":\"" + std::to_string(at[2]) + "\"")) << delta.substr(0, 400);
    EXPECT_NE(std::string::npos, delta.find("\"TS\":\"" + std::to_string(at[3]) + "\"")) << delta.substr(0, 400);
    EXPECT_EQ(2, CountOf(delta, "\"TS\":\""));
    EXPECT_EQ(0u, delta.find("[{\"db1\":[{")) << "well-formed without the left-out point: " << delta.substr(0, 100);
    const std::string current = Response(Trends("Show", {"db1"}, {{"_alltime", "1"}}, queries));
    EXPECT_EQ(3, CountOf(current, "\"TS\":\""));
    (void)dir;
}

// A counter of the custom-object catalog reads the custom SQL object its script names from
// udo.data, at each of that object's samples.
TEST_F(TrendTest, ACustomObjectCounterReadsItsObjectsRows) {
    QV_REQUIRE_PEER("mariadb");
    const std::string config = t.env.ConfigDir();
    const std::string root = config.substr(0, config.size() - std::string("/appdata/Drevon/Qorval").size());
    std::filesystem::create_directories(root + "/res");
    std::filesystem::copy_file(std::string(QV_BINARY_DIR) + "/res/Udo.def", root + "/res/Udo.def",
                               std::filesystem::copy_options::overwrite_existing);
    UdoMgr::DestroyInstance();
    ASSERT_NE(nullptr, UdoMgr::CreateInstance());
    UdoMgr::DestroyInstance();
    ASSERT_EQ("", usertest::Exec(config + "/Udo.def",
                                 "INSERT INTO udo_master (id, name, type, md5) VALUES (1001, 'sessions', 1, '');"
                                 "INSERT INTO content VALUES (1001, 1, '1'), (1001, 3, 'SELECT 1'), (1001, 4, 'all'), "
                                 "(1001, 5, 'h');"));
    ASSERT_NE(nullptr, UdoMgr::CreateInstance());
    ASSERT_NE(nullptr, UdoMgr::GetInstance()->FindSqlUdo("sessions"));
    const std::string dir = AddServer("db1", {});
    // Four samples of the object (the first keeps no trend point), one row each.
    std::string rows;
    for (int i = 1; i <= 4; ++i) {
        const std::string id = std::to_string(i), at = std::to_string(kPast - 600 + 60 * i);
        rows += "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected, udo_id) VALUES (" +
                id + ", " + at + ", 1, 1001);"
                "INSERT INTO column_master VALUES (" + id + ", " + id + ", 1001, '[a]', 'v');"
                "INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now, metric_diff) VALUES (" + id + ", " +
                id + ", '" + std::to_string(10 * i) + "', '0');";
    }
    ASSERT_EQ("", usertest::Exec(dir + "/udo.data", rows));
    // The counter, as a user's counter of the group would read it.
    CounterGroup* group = CounterMgr::GetInstance()->GetGroupByName("Connections");
    ASSERT_NE(nullptr, group);
    auto* counter = new Counter(group->GetId(), "Sessions of the custom object");
    counter->SetId(900);
    counter->AddProperty(new CounterProperty(1, 1, "Value",
                                             "QvValue(function () { var r = Qorval.UserObject('sessions').select(); "
                                             "return r.length ? r[0].v : ''; })"));
    counter->AddProperty(new CounterProperty(2, 0, "Catalog", "UDO"));
    group->AddCounter(counter);

    const std::string reply = Trends("Show", {"db1"}, {{"_catalog", "UDO"}, {"_alltime", "1"}}, {group->GetId(), 900});
    group->RemoveCounter(900);
    ASSERT_EQ("SUCCESS", Status(reply)) << reply.substr(0, 400) << t.env.Log();
    EXPECT_EQ((std::vector<std::string>{"20", "30", "40"}), Values(Response(reply))) << Response(reply).substr(0, 400);
}

TEST_F(TrendTest, LimitsAndUnknownServers) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", Minutes(3, kPast));
    AddServer("db2", Minutes(3, kPast));
    std::vector<std::string> many(21, "db1");
    for (const char* action : {"Show", "GetCount"}) {
        const std::string refused = Trends(action, many);
        EXPECT_EQ("FAILURE", Status(refused)) << action;
        EXPECT_EQ("\"At most 20 servers can be charted at once.\"", Response(refused)) << action;
    }
    const std::string twenty = Trends("GetCount", std::vector<std::string>(20, "db1"));
    EXPECT_EQ("\"40\"", Response(twenty));
    for (const char* action : {"Show", "GetCount"}) {
        const std::string unknown = Trends(action, {"db1", "db\"9", "db2"});
        EXPECT_EQ("FAILURE", Status(unknown)) << action;
        EXPECT_EQ("\"Server 'db\\\"9' not found.\"", Response(unknown)) << action;
    }
}

TEST_F(TrendTest, JsonInterfaceSeries) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", Minutes(5, kPast));
    const std::string added = Response(
        t.Admin(usertest::ActionForm("UserMgr", "AddAccessToken", {{"username", "admin"}, {"description", "cli"}})));
    ASSERT_EQ(45u, added.size()) << added;
    const std::string token = "X-QORVAL-TOKEN: " + added.substr(10, 32) + "\r\n";
    auto api = [&](std::pair<int, int> counter, const char* type) {
        const Fields fields = {{"_object", "QorvalAPI"},
                               {"_action", "GetMonitorTrendValues"},
                               {"_server", "db1"},
                               {"_type", type},
                               {"_group_id", std::to_string(counter.first)},
                               {"_counter_id", std::to_string(counter.second)},
                               {"_starttime", std::to_string(kPast - 3600)},
                               {"_endtime", std::to_string(kPast + 60)}};
        return usertest::Body(t.env.Post(usertest::Form(fields), token));
    };
    const std::string delta = api(m_usage, "delta");
    ASSERT_EQ("SUCCESS", Status(delta)) << delta.substr(0, 300);
    EXPECT_EQ(4, CountOf(delta, "\"Timestamp\":\""));
    EXPECT_EQ(4, CountOf(delta, "\"CounterName\":\"Connection usage\""));
    EXPECT_EQ(0, CountOf(delta, "\"TS\":"));

    // A counter without an Uptime reads all-time values for "history".
    std::pair<int, int> plain{0, 0};
    CounterMgr* mgr = CounterMgr::GetInstance();
    for (int cid = 1; cid < 100 && !plain.first; ++cid) {
        qxDictionary properties(0, qxDictionary::DeleteEntry);
        mgr->GetCounterDetails(m_usage.first, cid, properties);
        const qxString* catalog = static_cast<const qxString*>(properties.Find("Catalog"));
        if (mgr->IsCounterEnabled(m_usage.first, cid) && properties.Count() && !properties.Find("Uptime") &&
            (!catalog || catalog->EqualsNoCase("MySQL")))
            plain = {m_usage.first, cid};
    }
    ASSERT_NE(0, plain.first) << "a counter without an Uptime in the group";
    const std::string history = api(plain, "history");
    EXPECT_EQ("SUCCESS", Status(history)) << history.substr(0, 300);
    EXPECT_EQ(Response(api(plain, "current")), Response(history));
}

TEST_F(TrendTest, RightsOfEveryAction) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", Minutes(3, kPast), "secret");
    AddServer("web1", Minutes(3, kPast), "web");
    usertest::FixtureUser viewer{"viewer", usertest::QuickHash("viewer pw")};
    viewer.allowedTags = "web";
    viewer.userId = 91;
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.51");
    ASSERT_FALSE(session.empty());
    const std::string gid = std::to_string(m_usage.first), cid = std::to_string(m_usage.second);
    for (const char* action : {"Show", "GetCount"}) {
        const std::string reply =
            t.As(session, usertest::ActionForm("Trend", action,
                                               {{"_gid", gid}, {"_cid", cid}, {"_server", "web1"}, {"_server", "db1"}}));
        EXPECT_EQ("FAILURE", Status(reply)) << action;
        EXPECT_EQ("\"Server 'db1' not found.\"", Response(reply)) << action;
    }
    // Through the JSON interface the list is checked for the token's user too.
    const std::string added = Response(
        t.Admin(usertest::ActionForm("UserMgr", "AddAccessToken", {{"username", "viewer"}, {"description", "cli"}})));
    ASSERT_EQ(45u, added.size()) << added;
    const Fields api = {{"_object", "QorvalAPI"},   {"_action", "GetMonitorTrendValues"}, {"_type", "current"},
                        {"_group_id", gid},         {"_counter_id", cid},                 {"_starttime", "1"},
                        {"_endtime", "2000000000"}, {"_server", "web1"},                  {"_server", "db1"}};
    const std::string viaApi =
        usertest::Body(t.env.Post(usertest::Form(api), "X-QORVAL-TOKEN: " + added.substr(10, 32) + "\r\n"));
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Server 'db1' not found.\"}", viaApi);

    usertest::FixtureUser noTab{"notab", usertest::QuickHash("nt pw")};
    noTab.tabs = 511 & ~1;
    noTab.userId = 92;
    const std::string other = t.SignIn(noTab, "nt pw", "127.0.0.52");
    const std::string refused = t.As(other, usertest::ActionForm("Trend", "Show", {{"_server", "db1"}}));
    EXPECT_EQ("\"Permission denied\"", Response(refused));
}

}  // namespace
