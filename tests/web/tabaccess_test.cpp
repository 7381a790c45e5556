// Page ("tab") rights by session key: the user's own tab bits, or its role's when it has one
// (a role named "admin" holds them all), and the refusal the handler base answers; then every
// read and download of a page's data through the dispatcher, refused to a user who holds no page
// and answered past the check to one who holds that page alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "tests/web/user_test_util.h"
#include "web/objectbase.h"
#include "web/usermgr.h"

namespace {

using namespace usertest;

const int kBits[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};

TEST(TabAccess, EachBitIsItsOwnTabForUsersAndRoles) {
    UserEnv env;
    ASSERT_TRUE(env.Ok()) << env.Error();
    env.Sql("INSERT INTO role_details (id, rolename, permissions, isadmin, tabs) VALUES "
            "(40, 'auditors', 0, 0, 256), (41, 'Admin', 0, 0, 0)");
    std::vector<std::string> sessions;
    // One user per tab bit holding only that tab, then the role users.
    for (int bit : kBits) {
        FixtureUser u{"tab" + std::to_string(bit), QuickHash("pw")};
        u.tabs = bit;
        env.AddUser(u);
    }
    FixtureUser auditor{"auditor", QuickHash("pw")};
    auditor.hasRole = 1;
    auditor.roleId = 40;
    auditor.tabs = 511;  // the role's tabs decide
    env.AddUser(auditor);
    FixtureUser chief{"chief", QuickHash("pw")};
    chief.hasRole = 1;
    chief.roleId = 41;
    chief.tabs = 0;
    env.AddUser(chief);

    UserMgr checker(nullptr, 0);
    for (int bit : kBits) {
        const std::string session = UserEnv::SessionOf(env.Login("tab" + std::to_string(bit), "pw"));
        ASSERT_FALSE(session.empty()) << bit;
        for (int asked : kBits)
            EXPECT_EQ(asked == bit ? 1 : 0, checker.HasTabAccess(qxString(session.c_str()), asked))
                << "user with tab " << bit << " asked for " << asked;
        EXPECT_EQ(0, checker.HasTabAccess(qxString(session.c_str()), 512)) << "no such tab";
    }
    const std::string auditorSession = UserEnv::SessionOf(env.Login("auditor", "pw"));
    const std::string chiefSession = UserEnv::SessionOf(env.Login("chief", "pw"));
    for (int asked : kBits) {
        EXPECT_EQ(asked == 256 ? 1 : 0, checker.HasTabAccess(qxString(auditorSession.c_str()), asked)) << asked;
        EXPECT_EQ(1, checker.HasTabAccess(qxString(chiefSession.c_str()), asked)) << asked;
    }
    EXPECT_EQ(0, checker.HasTabAccess(qxString("SessionID=unknown"), 256));

    // The handler base's refusal.
    ObjectBase page(nullptr, 0);
    page.SetSessionId(qxString(auditorSession.c_str()));
    EXPECT_EQ(1, page.RequireTab(256));
    EXPECT_EQ("", std::string(page.m_status.GetText()));
    EXPECT_EQ(0, page.RequireTab(2));
    EXPECT_EQ("FAILURE", std::string(page.m_status.GetText()));
    EXPECT_EQ("Permission denied", std::string(page.m_body.GetText()));
}

// Every action that reads or downloads what a page shows, asked by a user who holds no page
// (every user keeps the Servers tab) and no right, about a server every user may see: each is
// refused with its object's refusal and nothing of the server. The same request of a user who
// holds that page alone gets past the check (what it answers then is the object's own tests').
TEST(TabAccess, EveryPageReadIsRefusedToAUserWhoHoldsNoPage) {
    AdminEnv t;
    ConnectionDetails db1;
    db1.name.SetAs("db1");
    ASSERT_EQ(1, g_ConfigMgr->Add(db1));
    const std::string denied = "\"Permission denied\"";
    struct Case {
        const char* object;
        const char* action;
        int tab;  // the page that answers it; 0: a right instead
        std::string refusal;
        int permissions = 0;  // the right that answers it when no page does
    } const cases[] = {
        {"ConnectionMgr", "LongRunningQueryLog", 8, denied},
        {"ConnectionMgr", "GetLongRunningQueryCount", 8, denied},
        {"ProcessListMgr", "GetProcessList", 8, denied},
        {"CompareConfig", "GetVariableDetails", 32, denied},
        {"TrackConfigChanges", "GetAllTimestamps", 32, denied},
        {"WayBackMachine", "GetVariablesDetails", 32, denied},
        {"WayBackMachine", "GetMetricValues", 32, denied},
        {"WayBackMachine", "GetAllMetricDetails", 32, denied},
        {"Graph", "GetProfilerChartData", 2, denied},
        {"Graph", "GetProfilerChartDataForRange", 2, denied},
        {"Graph", "GetCount", 2, denied},
        {"Graph", "GetSamplingCountInRange", 2, denied},
        {"Graph", "GetGraph", 1, denied},
        {"Graph", "GetGraphForServer", 1, denied},
        {"DiskUsageInfo", "GetTableLevelDiskInfo", 0, denied, 1},
        {"RealTimeProfilerMgr", "GetViewerId", 2, denied},
        {"RealtimeProfilerData", "ExportAsCSV", 2, denied},
        {"OverviewMgr", "GetAllServersQueryDetils", 1, denied},
        {"ShowAll", "InnerHtmlForServer", 1, denied},
        {"ShowAll", "ExportAsCSV", 1, denied},
        {"Trend", "Show", 1, denied},
        {"DashBoard", "MySQLGraph", 16, "\"Permission denied. User does not have dashboard permission.\""},
        {"ShowProblemSQL", "ExportAsCSV", 4, denied},
        {"ShowAuditLog", "ExportAsCSV", 256, denied},
        {"Replication", "GetSlaveData", 64, denied},
        {"Log", "ShowLog", 0, denied, 32},
        {"Log", "DownloadLog", 0, denied, 32},
    };
    FixtureUser none{"nopage", QuickHash("pw")};
    none.tabs = 0;
    const std::string noPage = t.SignIn(none, "pw", "127.0.0.61");
    ASSERT_FALSE(noPage.empty());
    int address = 62;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + c.action);
        const std::string form =
            ActionForm(c.object, c.action, {{"_servername", "db1"}, {"_server", "db1"}, {"server_name", "db1"},
                                            {"_sessionid", "1"}, {"_dbname", "mysql"}, {"_gid", "2"}, {"_cid", "1"}});
        const std::string refused = t.As(noPage, form);
        EXPECT_EQ("FAILURE", Status(refused)) << refused;
        EXPECT_EQ(c.refusal, Response(refused)) << refused;
        // The page alone (or, where no page answers it, the right alone) is enough to get past it.
        FixtureUser holder{std::string("holder") + std::to_string(address), QuickHash("pw")};
        holder.tabs = c.tab;
        holder.permissions = c.permissions;
        const std::string session = t.SignIn(holder, "pw", ("127.0.0." + std::to_string(address++)).c_str());
        ASSERT_FALSE(session.empty());
        const std::string answered = t.As(session, form);
        EXPECT_NE(c.refusal, Response(answered)) << answered;
    }
}

}  // namespace
