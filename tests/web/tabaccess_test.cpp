// Page ("tab") rights by session key: the user's own tab bits, or its role's when it has one
// (a role named "admin" holds them all), and the refusal the handler base answers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
