// The history and configuration-change objects over a store the collector wrote from the
// loopback MariaDB: max_connections changed twice between collections and one collection that
// could not reach the server.
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxmysql.h"
#include "tests/reports/monitors_fixture.h"

namespace {

using monitorstest::MonitorsTest;
using monitorstest::Now;
using usertest::Response;
using usertest::Status;

// Adds nothing to the shared fixture; it only gives the test below its own suite name.
class RealStoreTest : public MonitorsTest {};

// Returns an empty string when the query fails, gives no row or gives NULL, so one empty check in
// the caller covers all three. The name is pasted into the SQL as it stands, so pass only a fixed
// variable name.
std::string ServerVariable(qxMysql& mysql, const char* name) {
    std::string value;
    const std::string sql = std::string("SELECT @@GLOBAL.") + name;
    if (mysql.Query(sql.c_str())) {
        if (MYSQL_RES* result = mysql.StoreResult()) {
            // A NULL column arrives as a null pointer, which std::string must not be built from.
            // The row belongs to the result, so its text is copied before the result is freed.
            if (MYSQL_ROW row = mysql_fetch_row(result)) value = row[0] ? row[0] : "";
            mysql.FreeResult();
        }
    }
    return value;
}

TEST_F(RealStoreTest, VariablesSeriesAndChangesOfACollectedServer) {
    const int port = qvtest::PeerPort("MARIADB_NOTLS_PORT");
    const std::string dir = AddServer("db1", {}, "", [&](ConnectionDetails& r) { r.mysql.SetPort(port); });
    ConnectionDetails server;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", server));

    qxMysql mysql(nullptr, "history test", 0);
    ASSERT_EQ(1, mysql.Connect(server.mysql)) << mysql.GetErrorText();
    const std::string kept = ServerVariable(mysql, "max_connections");
    ASSERT_FALSE(kept.empty());
    // Both values must differ from the server's own setting and from each other, or a SET would
    // change nothing. A server at 151 goes to 200, then 250; one at 200 goes to 190, then 250; one
    // at 250 goes to 200, then 260.
    const std::string first = kept == "200" ? "190" : "200", second = kept == "250" ? "260" : "250";
    // A global setting outlives this connection, and a failed ASSERT returns early, so a
    // destructor puts the old value back. It is declared after mysql and therefore runs while that
    // connection still exists.
    struct Restore {
        qxMysql& mysql;
        std::string value;
        ~Restore() { mysql.Query(("SET GLOBAL max_connections = " + value).c_str()); }
    } restore{mysql, kept};

    qxEvent stop;
    PopulateMySQL collector(server);
    ASSERT_EQ(1, collector.CreateConfigTables(&stop)) << t.env.Log();
    // Sets the test clock before collecting, so that minute n is expected in the store as kPast +
    // 60 * n, the same sum that at() computes for the checks.
    auto collect = [&](PopulateMySQL& c, int minute) {
        Now().store(monitorstest::kPast + 60 * minute);
        c.Populate();
    };
    collect(collector, 0);
    ASSERT_TRUE(mysql.Query(("SET GLOBAL max_connections = " + first).c_str()));
    collect(collector, 1);
    {
        // One collection that finds nothing listening.
        ConnectionDetails away;
        // A separate object, so the dead port and short timeout stay out of server.
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", away));
        away.mysql.SetPort(1);
        away.mysql.SetConnectTimeout(2);
        PopulateMySQL unreachable(away);
        unreachable.CreateConfigTables(&stop);  // fails: the server is not reached
        collect(unreachable, 2);
    }
    // The value is still first, so coming back after the failed collection must not count as a
    // change.
    collect(collector, 3);
    ASSERT_TRUE(mysql.Query(("SET GLOBAL max_connections = " + second).c_str()));
    collect(collector, 4);
    collect(collector, 5);
    auto at = [](int minute) { return std::to_string(monitorstest::kPast + 60 * minute); };

    // Variables at minute 1 beside minute 0; only the changed ones; status values.
    const std::string now = Response(Call("WayBackMachine", "GetVariablesDetails",
                                          {{"_servername", "db1"}, {"_endtime", at(1)}}));
    EXPECT_NE(std::string::npos, now.find("[\"max_connections\", \"" + first + "\"]")) << now;
    // The collection time differs in every sample and would otherwise show up as a changed
    // variable.
    EXPECT_EQ(std::string::npos, now.find("\"timestamp\""));
    const std::string changed =
        Response(Call("WayBackMachine", "GetVariablesDetails",
                      {{"_servername", "db1"}, {"_endtime", at(1)}, {"_starttime", at(0)}, {"_isshowdiff", "true"},
                       {"_isshowonlychanged", "true"}}));
    EXPECT_NE(std::string::npos, changed.find("[\"max_connections\", \"" + kept + "\", \"" + first + "\",\" \"]"))
        << changed;
    // The separator count is the number of rows less one, so fewer separators mean that unchanged
    // rows were dropped.
    EXPECT_LT(monitorstest::CountOf(changed, "],["), monitorstest::CountOf(now, "],[")) << changed;
    const std::string status = Response(Call("WayBackMachine", "GetVariablesDetails",
                                             {{"_servername", "db1"}, {"_endtime", at(1)}, {"_statusvalues", "true"}}));
    EXPECT_NE(std::string::npos, status.find("[\"Questions\", \"")) << status.substr(0, 200);

    // Series: differences and values, null at the unreachable collection.
    const std::string series = Call(
        "WayBackMachine", "GetMetricValues",
        {{"_servername", "db1"}, {"_starttime", "all"}, {"_endtime", "all"},
         {"_metricnames", "Qorval.MySQL.GlobalStatus.Questions-1+Qorval.MySQL.GlobalVariable.max_connections"}});
    ASSERT_EQ("SUCCESS", Status(series)) << series;
    const std::string body = Response(series);
    // Ids follow the order of the requested names, so max_connections is 1. The series opens at
    // minute 1, not 0.
    EXPECT_NE(std::string::npos, body.find("{\"id\":\"1\", \"value\":[{\"TimeStamp\":\"" + at(1) + "\", \"Value\":\"" +
                                           first + "\"},{\"TimeStamp\":\"" + at(2) +
                                           "\", \"Value\":\"null\"},{\"TimeStamp\":\"" + at(3) + "\", \"Value\":\"" +
                                           first + "\"},{\"TimeStamp\":\"" + at(4) + "\", \"Value\":\"" + second + "\"}"))
        << body;
    // Only the start is compared, because the number of questions between two collections is not
    // fixed.
    EXPECT_EQ(0u, body.find("[{\"id\":\"0\", \"value\":[{\"TimeStamp\":\"" + at(1) + "\", \"Value\":\"")) << body;
    // One for each of the two series, both at minute 2.
    EXPECT_EQ(2, monitorstest::CountOf(body, "\"Value\":\"null\""));

    // The changes: the first collection and the two real changes, nothing else.
    const std::string changes = Call("TrackConfigChanges", "GetAllTimestamps",
                                     {{"_servername", "db1"}, {"_starttime", at(0)}, {"_endtime", at(5)}});
    ASSERT_EQ("SUCCESS", Status(changes)) << changes;
    const std::string list = Response(changes);
    std::vector<std::string> times;
    static const std::regex stamp("\\{\"TimeStamp\":\"([0-9]+)\",\"Variables\":\\[");
    for (std::sregex_iterator it(list.begin(), list.end(), stamp), end; it != end; ++it) times.push_back((*it)[1]);
    // Minutes 2, 3 and 5 are absent: an unreachable server, a return to the same value and an idle
    // minute are not changes.
    EXPECT_EQ((std::vector<std::string>{at(0), at(1), at(4)}), times) << list.substr(0, 300);
    EXPECT_EQ(3, monitorstest::CountOf(list, "{\"Name\":\"max_connections\", \"Value\":\""));
    EXPECT_NE(std::string::npos, list.find("{\"Name\":\"max_connections\", \"Value\":\"" + second + "\"}"));
    EXPECT_EQ(0, monitorstest::CountOf(list, "\"Name\":\"timestamp\""));
}

}  // namespace
