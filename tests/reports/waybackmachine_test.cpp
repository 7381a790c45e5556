// The history web object over a fabricated sample store: variables at a time beside an earlier
// time, metric series of differences and values with disconnected samples and values above 32
// bits, per local hour and day in two time zones, and its refusals (unknown metric, bad range,
// unknown, hidden and never-collected servers).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/scopedenv.h"
#include "tests/reports/reports_test_util.h"

namespace {

using reporttest::Form;
using reporttest::Text;
using usertest::Response;
using usertest::Status;

// 2023-11-15 00:00:00 UTC (19:00 the day before in New York).
constexpr long long kMidnight = 1700006400;

// Samples every 30 minutes from 23:00 UTC to 06:00 UTC (ids 2 to 16; id 1 two hours before is
// never shown), then one disconnected sample at 06:10 and a connected one at 06:20. Questions
// grows by 10 at every sample; max_connections is 151 until 01:00, then 200; a status value
// above 2^32 changes once.
void Store(const std::string& dir) {
    std::string sql = "INSERT INTO metric_master (metric_id, metric_desc) VALUES "
                      "(1, 'Qorval.MySQL.GlobalStatus.Questions'), (2, 'Qorval.MySQL.GlobalVariable.max_connections'),"
                      "(3, 'Qorval.MySQL.GlobalVariable.timestamp'), (4, 'Qorval.MySQL.GlobalStatus.Bytes_received'),"
                      "(5, 'Qorval.MySQL.GlobalVariable.init_connect'), (6, 'Qorval.MySQL.GlobalVariable.late_one');"
                      "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) VALUES ";
    std::vector<long long> times = {kMidnight - 7200};
    for (int k = -2; k <= 12; ++k) times.push_back(kMidnight + k * 1800);
    times.push_back(kMidnight + 6 * 3600 + 600);
    times.push_back(kMidnight + 6 * 3600 + 1200);
    std::string snapshots;
    for (size_t i = 0; i < times.size(); ++i) {
        const long long id = static_cast<long long>(i) + 1;
        const int connected = times[i] == kMidnight + 6 * 3600 + 600 ? 0 : 1;
        sql += (i ? "," : "") + std::string("(") + std::to_string(id) + "," + std::to_string(times[i]) + "," +
               std::to_string(connected) + ")";
        snapshots += (i ? "," : "") + std::string("(") + std::to_string(id) + ",1,'" + std::to_string(1000 + 10 * i) +
                     "','10')," + "(" + std::to_string(id) + ",3,'" + std::to_string(times[i]) + "','60')";
    }
    sql += ";INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now, metric_diff) VALUES " + snapshots +
           ",(1,2,'151','0'),(6,2,'200','49'),(1,4,'4294967296','0'),(10,4,'9000000000123','9')"
           ",(1,5,'SET @a=\"x\"','0'),(10,6,'on','0');";
    ASSERT_EQ("", usertest::Exec(dir + "/mysql.data", sql));
}

std::string Call(usertest::AdminEnv& t, const std::string& action, usertest::Fields fields) {
    return t.Admin(Form("WayBackMachine", action, std::move(fields)));
}

// The "Value" texts of one series of a reply, in order.
std::vector<std::string> ValuesOf(const std::string& reply, int series) {
    const std::string head = "{\"id\":\"" + std::to_string(series) + "\", \"value\":[";
    size_t from = reply.find(head);
    if (from == std::string::npos) return {};
    const size_t to = reply.find("]}", from);
    const std::string part = reply.substr(from, to - from);
    std::vector<std::string> values;
    static const std::regex value("\"Value\":\"([^\"]*)\"");
    for (std::sregex_iterator it(part.begin(), part.end(), value), end; it != end; ++it) values.push_back((*it)[1]);
    return values;
}

class WayBackMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(t.env.Ok()) << t.env.Error();
        Store(reporttest::AddServer("db1", 3306, "mon", "pw", 0, "web"));
    }
    usertest::AdminEnv t;
};

TEST_F(WayBackMachineTest, VariablesAtATimeAndBesideAnEarlierOne) {
    const std::string at = std::to_string(kMidnight + 4 * 3600), before = std::to_string(kMidnight);
    // Configuration variables at 04:00: the change of 01:00 is in, the time variable never is,
    // a variable first stored at 03:00 is there (not yet at 00:00), the quotes of a value are
    // escaped.
    EXPECT_EQ("[[\"max_connections\", \"200\"],[\"init_connect\", \"SET @a=\\\"x\\\"\"],[\"late_one\", \"on\"]]",
              Response(Call(t, "GetVariablesDetails", {{"_servername", "db1"}, {"_endtime", at}})));
    const std::string diff = Response(Call(
        t, "GetVariablesDetails", {{"_servername", "db1"}, {"_endtime", at}, {"_starttime", before}, {"_isshowdiff", "TRUE"}}));
    EXPECT_EQ("[[\"max_connections\", \"151\", \"200\",\" \"],[\"init_connect\", \"SET @a=\\\"x\\\"\", "
              "\"SET @a=\\\"x\\\"\",\" \"],[\"late_one\", \"(n/a)\", \"on\",\" \"]]",
              diff);
    EXPECT_EQ("[[\"max_connections\", \"151\", \"200\",\" \"],[\"late_one\", \"(n/a)\", \"on\",\" \"]]",
              Response(Call(t, "GetVariablesDetails",
                            {{"_servername", "db1"}, {"_endtime", at}, {"_starttime", before}, {"_isshowdiff", "true"},
                             {"_isshowonlychanged", "true"}})));
    // Only changed rows without the comparison has no effect.
    EXPECT_EQ(Response(Call(t, "GetVariablesDetails", {{"_servername", "db1"}, {"_endtime", at}})),
              Response(Call(t, "GetVariablesDetails",
                            {{"_servername", "db1"}, {"_endtime", at}, {"_isshowonlychanged", "true"}})));
    // Status variables, the value above 32 bits as stored.
    EXPECT_EQ("[[\"Questions\", \"1110\"],[\"Bytes_received\", \"9000000000123\"]]",
              Response(Call(t, "GetVariablesDetails", {{"_servername", "db1"}, {"_endtime", at}, {"_statusvalues", "true"}})));
}

// Asked with _sampletimes, the reply names the samples the values were read by: the newest
// connected one at or before each time asked for (06:15 reads the 06:00 sample, the 06:10 one
// being disconnected), none before the first sample.
TEST_F(WayBackMachineTest, VariablesNameTheSamplesTheyWereReadBy) {
    const std::string at = std::to_string(kMidnight + 6 * 3600 + 900), before = std::to_string(kMidnight + 1200);
    const std::string rows = Response(Call(t, "GetVariablesDetails",
                                           {{"_servername", "db1"}, {"_endtime", at}, {"_starttime", before},
                                            {"_isshowdiff", "true"}, {"_isshowonlychanged", "true"}}));
    EXPECT_EQ("{\"Variables\":" + rows + ",\"At\":\"" + std::to_string(kMidnight + 6 * 3600) + "\",\"Then\":\"" +
                  std::to_string(kMidnight) + "\"}",
              Response(Call(t, "GetVariablesDetails",
                            {{"_servername", "db1"}, {"_endtime", at}, {"_starttime", before}, {"_isshowdiff", "true"},
                             {"_isshowonlychanged", "true"}, {"_sampletimes", "true"}})));
    // Without the comparison there is no earlier sample; before the first sample there is none.
    EXPECT_EQ("{\"Variables\":[],\"At\":\"\",\"Then\":\"\"}",
              Response(Call(t, "GetVariablesDetails",
                            {{"_servername", "db1"}, {"_endtime", std::to_string(kMidnight - 9000)}, {"_sampletimes", "true"}})));
    // A sample exactly at the time asked for is that time's.
    const std::string exact = Response(Call(t, "GetVariablesDetails",
                                            {{"_servername", "db1"}, {"_endtime", std::to_string(kMidnight)}, {"_sampletimes", "TRUE"}}));
    EXPECT_NE(std::string::npos, exact.find(",\"At\":\"" + std::to_string(kMidnight) + "\",\"Then\":\"\"}")) << exact;
}

TEST_F(WayBackMachineTest, MetricSeriesOfDifferencesAndValues) {
    const std::string reply =
        Call(t, "GetMetricValues",
             {{"_servername", "db1"},
              {"_starttime", std::to_string(kMidnight + 5 * 3600)},
              {"_endtime", std::to_string(kMidnight + 7 * 3600)},
              {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions-1+Qorval.MySQL.GlobalStatus.Bytes_received-0"}});
    EXPECT_EQ("SUCCESS", Status(reply)) << reply;
    const std::string body = Response(reply);
    EXPECT_EQ(0u, body.find("[{\"id\":\"0\", \"value\":[{\"TimeStamp\":\"" + std::to_string(kMidnight + 5 * 3600) +
                            "\", \"Value\":\"10\"},"))
        << body;
    // 05:00, 05:30, 06:00, the disconnected 06:10, 06:20.
    EXPECT_EQ((std::vector<std::string>{"10", "10", "10", "null", "10"}), ValuesOf(body, 0));
    EXPECT_EQ((std::vector<std::string>{"9000000000123", "9000000000123", "9000000000123", "null", "9000000000123"}),
              ValuesOf(body, 1));
    EXPECT_NE(std::string::npos, body.find("{\"TimeStamp\":\"" + std::to_string(kMidnight + 6 * 3600 + 600) +
                                           "\", \"Value\":\"null\"}"));

    // "all" reads every sample but the first.
    const std::string all = Response(Call(t, "GetMetricValues",
                                          {{"_servername", "db1"}, {"_starttime", "all"}, {"_endtime", "all"},
                                           {"_metricnames", "Qorval.MySQL.GlobalVariable.max_connections"}}));
    const std::vector<std::string> values = ValuesOf(all, 0);
    ASSERT_EQ(17u, values.size()) << all;
    EXPECT_EQ("151", values[0]);
    EXPECT_EQ("200", values[4]);

    // A range without samples.
    const std::string none = Call(t, "GetMetricValues",
                                  {{"_servername", "db1"}, {"_starttime", "5"}, {"_endtime", "6"},
                                   {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions"}});
    EXPECT_EQ("FAILURE", Status(none));
    EXPECT_EQ("No data available for this period", Text(none));
}

TEST_F(WayBackMachineTest, SumsPerLocalHourAndDay) {
    const char* kept = getenv("TZ");
    const std::string saved = kept ? kept : "";
    // offset: the page's zone (minutes east of UTC) that the periods follow instead of the
    // service's; one that is not a number in -840..840 leaves the service's zone.
    struct Case {
        const char* zone;
        const char* groupBy;
        std::vector<std::string> sums;
        const char* offset;
    } cases[] = {
        {"UTC", "hour", {"20", "20", "20", "20", "20", "20", "20", "10"}, ""},
        {"UTC", "DAY", {"20", "130"}, ""},
        {"America/New_York", "hour", {"20", "20", "20", "20", "20", "20", "20", "10"}, ""},
        {"America/New_York", "day", {"120", "30"}, ""},
        {"UTC", "fortnight", {"150"}, ""},  // an unknown grouping: every sample in one group
        {"UTC", "day", {"120", "30"}, "-300"},
        {"America/New_York", "day", {"20", "130"}, "0"},
        {"UTC", "hour", {"10", "20", "20", "20", "20", "20", "20", "20"}, "+330"},
        {"UTC", "day", {"20", "130"}, "330' minutes"},
        {"UTC", "day", {"20", "130"}, "-900"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        const std::string reply = Call(t, "GetAllMetricDetails",
                                       {{"_servername", "db1"},
                                        {"_starttime", std::to_string(kMidnight - 3600)},
                                        {"_endtime", std::to_string(kMidnight + 6 * 3600)},
                                        {"_groupby", c.groupBy},
                                        {"_tzoffset", c.offset},
                                        {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions-1"}});
        EXPECT_EQ(c.sums, ValuesOf(Response(reply), 0)) << c.zone << " " << c.groupBy << " " << c.offset << ": " << reply;
    }
    if (kept)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // Values per day: one point per day; ungrouped: every sample of the range.
    EXPECT_EQ(2u, ValuesOf(Response(Call(t, "GetAllMetricDetails",
                                         {{"_servername", "db1"},
                                          {"_starttime", std::to_string(kMidnight - 3600)},
                                          {"_endtime", std::to_string(kMidnight + 6 * 3600)},
                                          {"_groupby", "day"},
                                          {"_metricnames", "Qorval.MySQL.GlobalVariable.max_connections"}})),
                          0)
                      .size());
    EXPECT_EQ((std::vector<std::string>{"10", "10", "null", "10"}),
              ValuesOf(Response(Call(t, "GetAllMetricDetails",
                                     {{"_servername", "db1"},
                                      {"_starttime", std::to_string(kMidnight + 5 * 3600 + 1800)},
                                      {"_endtime", std::to_string(kMidnight + 7 * 3600)},
                                      {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions-1"}})),
                       0));
    // "all" skips the timeframe check and binds 0 as the start.
    EXPECT_EQ(17u, ValuesOf(Response(Call(t, "GetAllMetricDetails",
                                          {{"_servername", "db1"},
                                           {"_starttime", "all"},
                                           {"_endtime", std::to_string(kMidnight + 7 * 3600)},
                                           {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions-1"}})),
                           0)
                           .size());
}

// One name the server's samples do not hold leaves the others drawn: its series is empty and
// marked, in its place in the list.
TEST_F(WayBackMachineTest, AnUnknownNameAmongOthers) {
    for (const char* action : {"GetMetricValues", "GetAllMetricDetails"}) {
        SCOPED_TRACE(action);
        const std::string reply =
            Call(t, action,
                 {{"_servername", "db1"},
                  {"_starttime", std::to_string(kMidnight + 5 * 3600)},
                  {"_endtime", std::to_string(kMidnight + 7 * 3600)},
                  {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions-1+Qorval.MySQL.GlobalStatus.Nope-1+"
                                   "Qorval.MySQL.GlobalVariable.max_connections"}});
        ASSERT_EQ("SUCCESS", Status(reply)) << reply;
        const std::string body = Response(reply);
        EXPECT_EQ((std::vector<std::string>{"10", "10", "10", "null", "10"}), ValuesOf(body, 0)) << body;
        EXPECT_NE(std::string::npos, body.find(",{\"id\":\"1\", \"value\":[], \"NotCollected\":\"1\"},")) << body;
        EXPECT_EQ((std::vector<std::string>{"200", "200", "200", "null", "200"}), ValuesOf(body, 2)) << body;
        // Only the unknown name is marked.
        EXPECT_EQ(body.find("NotCollected"), body.rfind("NotCollected")) << body;
    }
}

TEST_F(WayBackMachineTest, Refusals) {
    const std::string noMetric =
        "No data available. <br>Make sure you have entered valid MySQL server. To check MySQL server details go to "
        "'Edit Server' --> 'MySQL settings', verify/correct the details and press 'Test Connection'. Click <a "
        "class='link' href = '#register-server?action=Edit&server=db1'>here</a> to review settings for this "
        "connection.";
    struct Case {
        const char* action;
        usertest::Fields fields;
        std::string text;
    } cases[] = {
        // Names the samples do not hold are named (short names, escaped for the fragment).
        {"GetMetricValues",
         {{"_servername", "db1"}, {"_starttime", "all"}, {"_endtime", "all"}, {"_metricnames", "Qorval.MySQL.GlobalStatus.Nope"}},
         "No values of Nope were collected from db1."},
        {"GetAllMetricDetails",
         {{"_servername", "db1"}, {"_starttime", "0"}, {"_endtime", "99999999999"},
          {"_metricnames", "Qorval.MySQL.GlobalStatus.Nope-1+Qorval.MySQL.GlobalVariable.<b>x"}},
         "No values of Nope, &lt;b&gt;x were collected from db1."},
        {"GetAllMetricDetails",
         {{"_servername", "db1"}, {"_starttime", "200"}, {"_endtime", "200"}, {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions"}},
         "Invalid Timeframe specified in 'Change timeframe'. End time(To) must be after start time(From)"},
        {"GetAllMetricDetails",
         {{"_servername", "db1"}, {"_starttime", "100"}, {"_endtime", "200"}, {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions"}},
         "No data available for this period "},
    };
    for (const Case& c : cases) {
        const std::string reply = Call(t, c.action, c.fields);
        EXPECT_EQ("FAILURE", Status(reply)) << c.action;
        EXPECT_EQ(c.text, Text(reply)) << c.action;
    }

    // A store that holds no metric at all was never filled: the text points at the server's
    // settings, whatever the names.
    const std::string empty = reporttest::AddServer("db3", 3306, "mon", "pw", 0, "web");
    for (const char* action : {"GetMetricValues", "GetAllMetricDetails"}) {
        const std::string reply = Call(t, action, {{"_servername", "db3"}, {"_starttime", "0"}, {"_endtime", "99999999999"},
                                                   {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions"}});
        EXPECT_EQ("FAILURE", Status(reply)) << action;
        EXPECT_EQ(std::regex_replace(noMetric, std::regex("db1"), "db3"), Text(reply)) << action;
    }

    // Unknown and hidden servers get the default reply, whatever the action; a server whose
    // store is gone is an internal error and no store is created by asking.
    usertest::FixtureUser other{"other", usertest::QuickHash("other pw")};
    other.allowedTags = "batch";
    const std::string hidden = t.SignIn(other, "other pw", "127.0.0.34");
    ASSERT_FALSE(hidden.empty());
    const std::string gone = reporttest::AddServer("db2", 3306, "mon", "pw", 0, "web");
    ASSERT_EQ(0, std::remove((gone + "/mysql.data").c_str()));
    for (const char* action : {"GetVariablesDetails", "GetMetricValues", "GetAllMetricDetails"}) {
        const usertest::Fields fields = {{"_servername", "db1"}, {"_starttime", "all"}, {"_endtime", "all"},
                                         {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions"}};
        const std::string seen = t.As(hidden, Form("WayBackMachine", action, fields));
        EXPECT_EQ("SUCCESS", Status(seen)) << action;
        EXPECT_EQ("\"\"", Response(seen)) << action;
        usertest::Fields unknown = fields;
        unknown[0].second = "nosuch";
        EXPECT_EQ("\"\"", Response(Call(t, action, unknown))) << action;
        usertest::Fields missing = fields;
        missing[0].second = "db2";
        EXPECT_EQ("An internal error occurred. Please check the log for details", Text(Call(t, action, missing)));
        EXPECT_NE(0, access((gone + "/mysql.data").c_str(), F_OK));
    }
}

}  // namespace

namespace {

// Hourly samples from 2023-11-04 00:00 EDT (04:00 UTC) to 2023-11-06 00:00 EST (05:00 UTC), across
// New York's change back to standard time on 2023-11-05 at 06:00 UTC; Questions grows by 10 at
// every sample.
void DstStore(const std::string& dir, long long first, int samples) {
    std::string sql = "INSERT INTO metric_master (metric_id, metric_desc) VALUES "
                      "(1, 'Qorval.MySQL.GlobalStatus.Questions');"
                      "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) VALUES "
                      "(1, " + std::to_string(first - 7200) + ", 1)";
    std::string snapshots = "(1,1,'1000','0')";
    for (int i = 0; i < samples; ++i) {
        const int id = i + 2;
        sql += ",(" + std::to_string(id) + "," + std::to_string(first + 3600LL * i) + ",1)";
        snapshots += ",(" + std::to_string(id) + ",1,'" + std::to_string(1010 + 10 * i) + "','10')";
    }
    sql += ";INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now, metric_diff) VALUES " + snapshots + ";";
    ASSERT_EQ("", usertest::Exec(dir + "/mysql.data", sql));
}

// The page's zone by name cuts days by that zone's rules on both sides of a daylight-saving
// change (the 25-hour day holds 25 samples); a name that is no known zone falls back to the
// page's offset, which holds for one side only. The service runs in UTC meanwhile.
TEST(WayBackMachineZones, DaysFollowThePagesZoneAcrossADaylightSavingChange) {
    usertest::AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    constexpr long long kFirst = 1699070400;  // 2023-11-04 04:00:00 UTC, 00:00 in New York
    DstStore(reporttest::AddServer("dst1", 3306, "mon", "pw", 0, "web"), kFirst, 50);
    qvtest::ScopedEnv tz;
    tz.Set("TZ", "UTC");
    tzset();
    const struct {
        const char* name;
        const char* offset;
        std::vector<std::string> sums;
    } cases[] = {
        {"America/New_York", "-300", {"240", "250", "10"}},
        {"America/New_York", "", {"240", "250", "10"}},
        {"Not/A_Zone", "-300", {"10", "240", "240", "10"}},
        {"../../etc/passwd", "-300", {"10", "240", "240", "10"}},
        {"", "-240", {"240", "240", "20"}},
    };
    for (const auto& c : cases) {
        const std::string reply = Call(t, "GetAllMetricDetails",
                                       {{"_servername", "dst1"},
                                        {"_starttime", std::to_string(kFirst)},
                                        {"_endtime", std::to_string(kFirst + 3600LL * 49)},
                                        {"_groupby", "day"},
                                        {"_tzname", c.name},
                                        {"_tzoffset", c.offset},
                                        {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions-1"}});
        EXPECT_EQ(c.sums, ValuesOf(Response(reply), 0)) << c.name << " " << c.offset << ": " << reply;
    }
    tz.Restore();
    tzset();
}

}  // namespace
