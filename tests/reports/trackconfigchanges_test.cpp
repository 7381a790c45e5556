// The configuration-change web object over a fabricated sample store: one entry for the first
// collection and one per real change, every variable in every entry ("(n/a)" before a variable
// is first stored), repeated values, excluded variables and the gtid sets ignored, commas spaced,
// ranges; the no-data and period texts; unknown and hidden servers refused before any file is
// touched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reports/reports_test_util.h"

namespace {

using reporttest::Form;
using reporttest::Text;
using usertest::Response;
using usertest::Status;

constexpr long long kT0 = 1700000000;

std::string At(int minute) { return std::to_string(kT0 + 60LL * minute); }

// Collections at minutes 0..5. Minute 0: first collection. Minute 1: only the excluded
// variables move. Minute 2: max_connections 151 -> 200. Minute 3: a row repeating 200. Minute
// 4: sql_mode first stored (with commas). Minute 5: a gtid set and the timestamp only. MariaDB's
// binlog and replication positions move at every minute, as they do under binlogged writes.
void Store(const std::string& dir) {
    std::string sql =
        "INSERT INTO metric_master (metric_id, metric_desc) VALUES "
        "(1, 'Qorval.MySQL.GlobalVariable.max_connections'), (2, 'Qorval.MySQL.GlobalVariable.timestamp'),"
        "(3, 'Qorval.MySQL.GlobalVariable.gtid_executed'), (4, 'Qorval.MySQL.GlobalVariable.sql_mode'),"
        "(5, 'Qorval.MySQL.GlobalStatus.Questions'), (6, 'Qorval.MySQL.GlobalVariable.we\"ird'),"
        "(7, 'Qorval.MySQL.GlobalVariable.gtid_purged'), (8, 'Qorval.MySQL.GlobalVariable.gtid_binlog_pos'),"
        "(9, 'Qorval.MySQL.GlobalVariable.gtid_binlog_state'), (10, 'Qorval.MySQL.GlobalVariable.gtid_current_pos'),"
        "(11, 'Qorval.MySQL.GlobalVariable.gtid_slave_pos');"
        "INSERT INTO timestamp_master (timestamp_id, server_timestamp, server_is_connected) VALUES ";
    for (int m = 0; m <= 5; ++m) sql += (m ? "," : "") + std::string("(") + std::to_string(m + 1) + "," + At(m) + ",1)";
    sql += ";INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now) VALUES "
           "(1,1,'151'),(1,2,'" + At(0) + "'),(1,3,'0-1-1'),(1,6,'a\\b'),(1,7,''),"
           "(2,2,'" + At(1) + "'),(2,3,'0-1-2'),(2,5,'99'),"
           "(3,1,'200'),(3,2,'" + At(2) + "'),"
           "(4,1,'200'),"
           "(5,4,'STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION'),"
           "(6,3,'0-1-9'),(6,2,'" + At(5) + "');";
    sql += "INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now) VALUES ";
    for (int m = 0; m <= 5; ++m)
        for (int id = 8; id <= 11; ++id)
            sql += std::string(m || id > 8 ? "," : "") + "(" + std::to_string(m + 1) + "," + std::to_string(id) +
                   ",'0-21-" + std::to_string(100 + m) + "')";
    sql += ";";
    ASSERT_EQ("", usertest::Exec(dir + "/mysql.data", sql));
}

std::string Changes(const std::string& server, const std::string& from, const std::string& to,
                    const std::string& type = "") {
    return Form("TrackConfigChanges", "GetAllTimestamps",
                {{"_servername", server}, {"_starttime", from}, {"_endtime", to}, {"_timestamptype", type}});
}

std::string Entry(int minute, const std::string& maxConnections, const std::string& sqlMode) {
    return "{\"TimeStamp\":\"" + At(minute) + "\",\"Variables\":[{\"Name\":\"max_connections\", \"Value\":\"" +
           maxConnections + "\"},{\"Name\":\"sql_mode\", \"Value\":\"" + sqlMode +
           "\"},{\"Name\":\"we\\\"ird\", \"Value\":\"a\\\\b\"}]}";
}

class TrackConfigChangesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(t.env.Ok()) << t.env.Error();
        dir = reporttest::AddServer("db1", 3306, "mon", "pw", 0, "web");
        Store(dir);
    }
    usertest::AdminEnv t;
    std::string dir;
};

TEST_F(TrackConfigChangesTest, OneEntryPerRealChange) {
    const std::string first = Entry(0, "151", "(n/a)"), second = Entry(2, "200", "(n/a)"),
                      third = Entry(4, "200", "STRICT_TRANS_TABLES, NO_ENGINE_SUBSTITUTION");
    struct Case {
        const char* name;
        std::string from, to, type, body;
    } cases[] = {
        {"whole range", At(0), At(5), "", "[" + first + "," + second + "," + third + "]"},
        {"all ignores the range", At(3), At(3), "ALL", "[" + first + "," + second + "," + third + "]"},
        {"range ends before the newest change", At(0), At(3), "", "[" + first + "," + second + "]"},
        {"range starts after the first entry", At(1), At(4), "", "[" + second + "," + third + "]"},
    };
    for (const Case& c : cases) {
        const std::string reply = t.Admin(Changes("db1", c.from, c.to, c.type));
        EXPECT_EQ("SUCCESS", Status(reply)) << c.name;
        EXPECT_EQ(c.body, Response(reply)) << c.name;
    }
}

TEST_F(TrackConfigChangesTest, NoDataAndPeriodTexts) {
    const std::string period =
        "No data is available for the selected period.<br>Try selecting a different period. The data retention "
        "timeframe set for the selected server also affects data availablity. To change the selected period click "
        "<a class='link' onClick=\"$('#change_filter').trigger('click');\">here</a>.<br>To change the data "
        "retention timeframe for the selected server click <a class='link' href = "
        "'#register-server?action=Edit&server=db1'>here</a>. Alternatively you can navigate to 'Edit Server' --> "
        "'Advanced settings' --> 'Data collection options' to change the data retention timeframe.";
    // A range holding only a collection without a real change.
    const std::string outside = t.Admin(Changes("db1", At(3), At(3)));
    EXPECT_EQ("FAILURE", Status(outside));
    EXPECT_EQ(period, Text(outside));

    // A server never collected: the link for a user who may edit servers only.
    reporttest::AddServer("db9", 3306, "mon", "pw", 0, "web");
    const std::string noData = "No data available. <br>Make sure you have entered valid MySQL server details.";
    EXPECT_EQ(noData + " Click <a class='link' href = '#register-server?action=Edit&server=db9'>here</a> to review "
                       "settings.",
              Text(t.Admin(Changes("db9", "all", "all", "all"))));
    usertest::FixtureUser viewer{"viewer", usertest::QuickHash("viewer pw")};
    viewer.permissions = 2;
    viewer.allowedTags = "web";
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.35");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(noData, Text(t.As(session, Changes("db9", "all", "all", "all"))));
}

TEST_F(TrackConfigChangesTest, UnknownHiddenAndMissingStores) {
    const std::string internal = "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"An internal error occurred. Please check "
                                 "the log for details\"}";
    // Nothing is attached for an unknown server: no store appears (or changes) where an empty
    // server directory would put it, nor in the working directory. Other programs may have left
    // one at the root: it must stay as it was.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    auto state = [](const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return std::string("absent");
        return std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    };
    const std::string rootBefore = state("/mysql.data"), hereBefore = state(std::string(cwd) + "/mysql.data");
    EXPECT_EQ(internal, t.Admin(Changes("nosuch", "all", "all", "all")));
    EXPECT_EQ(internal, t.Admin(Changes("", "all", "all", "all")));
    EXPECT_EQ(rootBefore, state("/mysql.data"));
    EXPECT_EQ(hereBefore, state(std::string(cwd) + "/mysql.data"));

    usertest::FixtureUser other{"other", usertest::QuickHash("other pw")};
    other.allowedTags = "batch";
    const std::string hidden = t.SignIn(other, "other pw", "127.0.0.36");
    ASSERT_FALSE(hidden.empty());
    EXPECT_EQ(internal, t.As(hidden, Changes("db1", "all", "all", "all")));

    // A listed server whose store is gone: refused, and the store is not created by the attach.
    ASSERT_EQ(0, std::remove((dir + "/mysql.data").c_str()));
    EXPECT_EQ(internal, t.Admin(Changes("db1", "all", "all", "all")));
    EXPECT_NE(0, access((dir + "/mysql.data").c_str(), F_OK));
}

}  // namespace
