// The configuration-comparison web object over stored samples: the newest value of every global
// variable in byte order, the texts escaped, values as the server gave them (no space added after a
// comma), the time variable left out; servers never collected, unknown or hidden.
#include <string>

#include <gtest/gtest.h>

#include "tests/reports/reports_test_util.h"

namespace {

using reporttest::Form;
using reporttest::Text;
using usertest::Response;
using usertest::Status;

// Sends the comparison request for one server and checks the reply text exactly. Compare builds
// the form that the tests pass to an admin or to a signed-in user. Store fills a server's
// mysql.data with samples chosen so that each rule of the reply has a row that would break it. The
// first test reads those samples back as JSON; the second goes through the failure replies, which
// depend on who asks and which server is named.
std::string Compare(const std::string& server) {
    return Form("CompareConfig", "GetVariableDetails", {{"_servername", server}});
}

// Samples of global variables (and one status value) in the server's mysql.data.
void Store(const std::string& dir) {
    const std::string data = dir + "/mysql.data";
    // Exec answers an empty string on success. Metric 1 has two samples, 151 then 200, so the
    // later must win; metric 5 has one only at the earlier timestamp and must still appear, so the
    // newest value is sought per variable and not at the last timestamp alone. Metric 7 has no
    // sample, 6 is a status value and 3 is the time variable: none of them may show up.
    ASSERT_EQ("", usertest::Exec(data,
                                 "INSERT INTO timestamp_master (timestamp_id, server_timestamp) VALUES (1, 1700000000), "
                                 "(2, 1700000060);"
                                 "INSERT INTO metric_master (metric_id, metric_desc) VALUES "
                                 "(1, 'Qorval.MySQL.GlobalVariable.max_connections'),"
                                 "(2, 'Qorval.MySQL.GlobalVariable.sql_mode'),"
                                 "(3, 'Qorval.MySQL.GlobalVariable.timestamp'),"
                                 "(4, 'Qorval.MySQL.GlobalVariable.Zeta'),"
                                 "(5, 'Qorval.MySQL.GlobalVariable.init_connect'),"
                                 "(6, 'Qorval.MySQL.Status.Uptime'),"
                                 "(7, 'Qorval.MySQL.GlobalVariable.never_sampled'),"
                                 "(8, 'Qorval.MySQL.GlobalVariable.we\"ird');"
                                 "INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now) VALUES "
                                 "(1, 1, '151'), (2, 1, '200'),"
                                 "(2, 2, 'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'),"
                                 "(2, 3, '1700000060'), (2, 4, 'z'), (1, 5, 'SET @a=\"x\\y\"'), (2, 6, '99'),"
                                 "(2, 8, 'v');"));
}

TEST(CompareConfig, NewestValuesInByteOrder) {
    usertest::AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Store(reporttest::AddServer("db1", 3306, "mon", "pw"));
    const std::string reply = t.Admin(Compare("db1"));
    EXPECT_EQ("SUCCESS", Status(reply)) << reply;
    // Byte order puts the capital Z (0x5A) before the small i (0x69); an order ignoring case would
    // put Zeta last. The stored SET @a="x\y" has its quotes and backslash escaped, and so has the
    // quote in the name we"ird.
    EXPECT_EQ("{\"Zeta\":\"z\",\"init_connect\":\"SET @a=\\\"x\\\\y\\\"\",\"max_connections\":\"200\","
              "\"sql_mode\":\"STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION\","
              "\"we\\\"ird\":\"v\"}",
              Response(reply));
    EXPECT_NE(std::string::npos, reply.find("\"ExtendedResponse\""));
    // Other actions answer the empty success reply.
    EXPECT_EQ("\"\"", Response(t.Admin(Form("CompareConfig", "Other", {{"_servername", "db1"}}))));
}

TEST(CompareConfig, NoDataUnknownAndHiddenServers) {
    usertest::AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // Added without any samples, so a user who may see it gets the no-data message. The tag "web"
    // is what the users below are matched against.
    reporttest::AddServer("db9", 3306, "mon", "pw", 0, "web");
    reporttest::AddServer("d<b>", 3306, "mon", "pw", 0, "web");
    const std::string noData = "No data available. <br>Make sure you have entered valid MySQL server details.";
    // The admin may edit servers, so the message ends with a link to this server's settings.
    const std::string admin = t.Admin(Compare("db9"));
    EXPECT_EQ("FAILURE", Status(admin));
    EXPECT_EQ(noData + "<br/>Click <a class='link' href = '#register-server?action=Edit&server=db9'>here</a> to "
                       "review settings.",
              Text(admin));
    // The name inside the link is escaped for the page's HTML.
    EXPECT_NE(std::string::npos, Text(t.Admin(Compare("d<b>"))).find("server=d&lt;b&gt;'>here</a>"));

    usertest::FixtureUser viewer{"viewer", usertest::QuickHash("viewer pw")};
    viewer.permissions = 2;  // may not edit servers
    // Matches the tag of db9, so this user sees the server and gets the message, but without the
    // link.
    viewer.allowedTags = "web";
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.32");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(noData, Text(t.As(session, Compare("db9"))));

    usertest::FixtureUser other{"other", usertest::QuickHash("other pw")};
    // Does not match "web", which hides db9 from this user.
    other.allowedTags = "batch";
    const std::string hidden = t.SignIn(other, "other pw", "127.0.0.33");
    // A hidden server and an unknown one give the same reply, so the answer does not reveal that
    // db9 exists.
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"\"}", t.As(hidden, Compare("db9")));
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"\"}", t.Admin(Compare("nosuch")));
    // An empty name is answered with a message of its own, unlike a name that is not found.
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"No servers selected\"}", t.Admin(Compare("")));
}

}  // namespace
