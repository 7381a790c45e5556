// The user and role stores in "preferences.config": first use, loading, saving, the shut-down
// rewrite, and the checker that never opens the file.
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/web/user_test_util.h"
#include "web/role.h"
#include "web/rolemgr.h"
#include "web/user.h"
#include "web/usermgr.h"

namespace {

using usertest::FixtureUser;
using usertest::Rows;
using usertest::UserEnv;

TEST(UserStore, FirstUseCreatesTheAdministratorAndTheAdminRoleOnce) {
    UserEnv env;
    ASSERT_TRUE(env.Ok()) << env.Error();
    {
        UserMgr first(nullptr, 0);
        // Created while the first handler is alive, so both count as live, but the process-wide
        // store is already loaded.
        UserMgr second(nullptr, 0);
        EXPECT_EQ(2, UserMgr::GetLiveHandlerCount());
        EXPECT_EQ(1, first.HasOpenDatabaseForTest()) << "the first one loads the store";
        EXPECT_EQ(0, second.HasOpenDatabaseForTest()) << "later ones answer from memory";
    }
    EXPECT_EQ(0, UserMgr::GetLiveHandlerCount());
    // The handlers are gone and the user is still there: the store belongs to the process, not to
    // a handler, until FreeUserStore releases it.
    EXPECT_EQ(1, UserMgr::GetUserCountForTest());
    // The permissions and isadmin columns are both 0 for the administrator. Its rights come from
    // the AdminUser class, not from the row.
    EXPECT_EQ(std::vector<std::string>{"admin||0|0|1|qorvalauth"},
              Rows(env.Prefs(), "SELECT username, password, permissions, isadmin, user_id, authtype FROM user_details"));
    EXPECT_EQ(std::vector<std::string>{"1|onboarding_popup_shown|1"},
              Rows(env.Prefs(), "SELECT user_id, pref_key, pref_value FROM pref_master"));
    // 511 is the sum of the nine tab bits, 1 to 256.
    EXPECT_EQ(std::vector<std::string>{"admin|0|0|511"},
              Rows(env.Prefs(), "SELECT rolename, permissions, isadmin, tabs FROM role_details"));
    EXPECT_EQ(1, RoleMgr::GetRoleCount());
    {
        // The find calls return pointers to roles inside the shared store, the same one by name
        // and by id, so they are used only while the reader is in scope.
        RoleMgr::StoreReader reader;
        Role* admin = RoleMgr::FindRoleByName("ADMIN");
        ASSERT_NE(nullptr, admin);
        EXPECT_EQ(admin, RoleMgr::FindRoleById(admin->GetId()));
        EXPECT_EQ(nullptr, RoleMgr::FindRoleById(admin->GetId() + 1));
    }

    // Released at shut-down; a second release does nothing.
    UserMgr::FreeUserStore();
    EXPECT_EQ(0, UserMgr::GetUserCountForTest());
    EXPECT_EQ(0, RoleMgr::GetRoleCount());
    UserMgr::FreeUserStore();
    // Releasing the store rewrites its rows, so this also checks that the rewrite does not leave a
    // second copy of the popup row.
    EXPECT_EQ(1u, Rows(env.Prefs(), "SELECT * FROM pref_master WHERE pref_key = 'onboarding_popup_shown'").size());
}

TEST(UserStore, FixturesLoadAsStored) {
    const std::string iniPassword = usertest::QuickHash("ini secret");
    // The server count of 3 limits the monitors list checked below; the password here must win
    // over the one in the administrator's row.
    UserEnv env("[GENERAL]\r\nPassword=" + iniPassword + "\r\nMonitors_Server_Count=3\r\n");
    ASSERT_TRUE(env.Ok()) << env.Error();
    // Stored in mixed case on purpose: it must be recognised as the built-in administrator and
    // come back as "admin".
    FixtureUser admin{"Admin", "5eb65d433a752f20d1da4eb86c784c8a"};
    admin.userId = 1;
    env.AddUser(admin);
    FixtureUser chief{"chief", "x"};
    chief.isAdmin = 1;
    env.AddUser(chief);
    // The third field is the authentication type; "<null>" must load as the default "qorvalauth".
    FixtureUser old{"old", "x", "<null>"};
    old.permissions = 5;
    old.tabs = 3;
    old.allowedTags = "eu  us";
    old.userId = 7;
    env.AddUser(old);
    FixtureUser group{"admins", "", "ldapgroupauth"};
    group.ldapGroup = "ou=groups";
    group.ldapFilter = "(cn=admins)";
    env.AddUser(group);
    // Each name has 61 characters with its digit, so five of them and four blanks make 309. The
    // limit must drop whole names and never cut one short.
    const std::string longName(60, 'n');
    std::string list;
    for (int i = 0; i < 5; ++i) list += (i ? " " : "") + longName + std::to_string(i);
    env.Sql("INSERT INTO pref_master VALUES (7, 'monitors_selected', '" + list + "')");
    env.Sql("INSERT INTO pref_master VALUES (7, 'selecter_type', '3')");
    env.Sql("INSERT INTO pref_master VALUES (7, 'add_server_onboarding', '1')");
    // This column feeds the common page, while the pref_master keys feed separate pages. Page 5 is
    // answered from it below, page 2 from monitors_selected.
    env.Sql("UPDATE user_details SET selected_servers = 'c1 c2' WHERE username = 'old'");
    // Permissions 2 with isadmin 1 must load as 63, since the flag brings all six bits. The tabs
    // are not widened and stay 7.
    env.Sql("INSERT INTO role_details (rolename, permissions, isadmin, tabs) VALUES ('ops', 2, 1, 7)");

    // Built after the fixture rows, because the first handler loads the store and later answers
    // come from memory; a row inserted by SQL after this point would not be seen.
    UserMgr checker(nullptr, 0);
    EXPECT_EQ(4, UserMgr::GetUserCountForTest()) << "the rows and no new administrator";
    ASSERT_TRUE(UserMgr::WithUserForTest("admin", [&](User& u) {
        qxString name, password;
        u.GetName(name);
        u.GetPassword(password);
        EXPECT_STREQ("admin", name.GetText());
        EXPECT_EQ(iniPassword, password.GetText()) << "the INI password, not the column";
        EXPECT_EQ(1, u.HasPermissions(63));
        EXPECT_NE(nullptr, dynamic_cast<AdminUser*>(&u));
    }));
    // Same rule as for roles: the isadmin column turns into the full mask, 1 + 2 + 4 + 8 + 16 +
    // 32.
    UserMgr::WithUserForTest("chief", [](User& u) { EXPECT_EQ(63, u.m_permissions); });
    UserMgr::WithUserForTest("old", [&](User& u) {
        qxString type, tags, monitors, common;
        u.GetAuthType(type);
        u.GetAllowedTags(tags);
        u.GetSelectedServers(monitors, 2);
        u.GetSelectedServers(common, 5);
        EXPECT_STREQ("qorvalauth", type.GetText());
        EXPECT_STREQ("eu us", tags.GetText());
        EXPECT_EQ(5, u.m_permissions);
        EXPECT_EQ(3, u.m_tabs);
        EXPECT_EQ(longName + "0 " + longName + "1 " + longName + "2", monitors.GetText())
            << "whole names, at most the page's server count";
        EXPECT_STREQ("c1 c2", common.GetText());
        EXPECT_EQ(3, u.GetSelecterType());
        EXPECT_EQ(1, u.GetAddServerOnboarding());
        // No row was stored for this preference, so it reads as 0, unlike the one above that has a
        // row.
        EXPECT_EQ(0, u.GetMonitorGroupOnboarding());
    });
    UserMgr::WithUserForTest("admins", [](User& u) {
        UserRow row;
        u.GetRow(row);
        EXPECT_EQ("ou=groups", row.ldapGroup);
        EXPECT_EQ("(cn=admins)", row.ldapFilter);
    });
    {
        RoleMgr::StoreReader reader;
        Role* ops = RoleMgr::FindRoleByName("ops");
        ASSERT_NE(nullptr, ops);
        EXPECT_EQ(63, ops->GetPermissions());
        EXPECT_EQ(7, ops->GetTabs());
    }
}

TEST(UserStore, SavesGiveIdsPageRowsAndRoleMaps) {
    UserEnv env;
    ASSERT_TRUE(env.Ok()) << env.Error();
    UserMgr users(nullptr, 0);  // makes "admin" with id 1

    User a;
    a.SetName("ann");
    a.SetPassword("digest-a");
    // The save writes the new id back into the object: 2, because the administrator took 1. Later
    // saves rely on that id to stay with the same user.
    ASSERT_EQ(1, users.SaveToDB(a, -1));
    qxString id;
    a.GetUserId(id);
    EXPECT_STREQ("2", id.GetText());
    EXPECT_EQ(1, users.SaveToDB(a, -1));
    a.GetUserId(id);
    EXPECT_STREQ("2", id.GetText()) << "saving again keeps the id";
    EXPECT_TRUE(Rows(env.Prefs(), "SELECT * FROM pref_master WHERE user_id = 2").empty()) << "page type -1: no row";

    a.AddSelectedServer("0001", 1);
    ASSERT_EQ(1, users.SaveToDB(a, 1));
    // The second save of the page must replace the value in its row; a plain insert would leave
    // two dashboard_selected rows.
    a.AddSelectedServer("0002", 1);
    ASSERT_EQ(1, users.SaveToDB(a, 1));
    EXPECT_EQ(std::vector<std::string>{"dashboard_selected|0001 0002"},
              Rows(env.Prefs(), "SELECT pref_key, pref_value FROM pref_master WHERE user_id = 2"));

    // An edit keeps the list it has (also under a new name).
    qxString oldName("ann");
    a.SetName("anna");
    // The old name finds the row and the object supplies the new contents, so a rename updates the
    // row and id 2 stays. The selected_servers value comes from page 1, which also fills the
    // common page.
    ASSERT_EQ(1, users.ReplaceInDB(oldName, a));
    EXPECT_EQ(std::vector<std::string>{"anna|0001 0002|digest-a|2"},
              Rows(env.Prefs(), "SELECT username, selected_servers, password, user_id FROM user_details WHERE user_id = 2"));

    // The external roles are replaced, not added again, at every save.
    User group;
    group.SetName("dir-group");
    group.m_authType.SetAs("ldapgroupauth");
    group.SetHasExternalRole();
    group.SetExternalRoleMap("3;5", "dba;audit");
    ASSERT_EQ(1, users.SaveToDB(group, -1));
    ASSERT_EQ(1, users.SaveToDB(group, -1));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces. Descending order puts "dba" before "audit".
    EXPECT_EQ((std::vector<std::string>{"dir-group|3|dba", "dir-group|5|audit"}),
              Rows(env.Prefs(), "SELECT username, roleid, externalrole FROM externalrole_map ORDER BY externalrole DESC"));
    qxString renamed("dir-group");
    group.SetName("dir-group2");
    ASSERT_EQ(1, users.ReplaceInDB(renamed, group));
    // The query has no WHERE clause, so a map row left under the old name would show up here as an
    // extra entry.
    EXPECT_EQ((std::vector<std::string>{"dir-group2|3", "dir-group2|5"}),
              Rows(env.Prefs(), "SELECT username, roleid FROM externalrole_map ORDER BY roleid"));

    // Transient users are never written.
    User member;
    member.SetName("member");
    member.m_transient = 1;
    EXPECT_EQ(0, users.SaveToDB(member, -1));
    EXPECT_TRUE(Rows(env.Prefs(), "SELECT * FROM user_details WHERE username = 'member'").empty());

    // Deleting a user removes its row and every pref_master row of its id.
    ASSERT_EQ(1, users.DeleteFromDB(qxString("anna"), a));
    EXPECT_TRUE(Rows(env.Prefs(), "SELECT * FROM user_details WHERE username = 'anna'").empty());
    EXPECT_TRUE(Rows(env.Prefs(), "SELECT * FROM pref_master WHERE user_id = 2").empty());
}

TEST(UserStore, UsersSavedAtOnceGetDifferentIds) {
    UserEnv env;
    ASSERT_TRUE(env.Ok()) << env.Error();
    { UserMgr first(nullptr, 0); }
    // Six threads with five users each make 30 saves; with the administrator the table must end up
    // with 31 distinct ids.
    constexpr int kThreads = 6, kEach = 5;
    // Sized before the threads start and never resized, so each thread can append to its own inner
    // list without a lock. The lists are read only after the join.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ids] {
            UserMgr users(nullptr, 0);
            for (int i = 0; i < kEach; ++i) {
                User u;
                u.SetName(("t" + std::to_string(t) + "u" + std::to_string(i)).c_str());
                // The result is not looked at here; a save that gave no id appears after the join
                // as an empty string, and a shared id as fewer than 30 distinct ones.
                users.SaveToDB(u, -1);
                qxString id;
                u.GetUserId(id);
                ids[t].push_back(id.GetText());
            }
        });
    }
    for (std::thread& th : threads) th.join();
    std::set<std::string> distinct;
    for (const auto& list : ids)
        for (const std::string& id : list) {
            EXPECT_FALSE(id.empty());
            distinct.insert(id);
        }
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), distinct.size());
    EXPECT_EQ(std::vector<std::string>{std::to_string(kThreads * kEach + 1)},
              Rows(env.Prefs(), "SELECT COUNT(DISTINCT user_id) FROM user_details"));
}

// The shut-down rewrite leaves the rows equal to memory; transient users stay out.
TEST(UserStore, RebuildWritesMemoryBack) {
    UserEnv env("[GENERAL]\r\nPassword=5eb65d433a752f20d1da4eb86c784c8a\r\n");
    ASSERT_TRUE(env.Ok()) << env.Error();
    FixtureUser bob{"bob", "digest-b"};
    bob.userId = 5;
    env.AddUser(bob);
    {
        UserMgr users(nullptr, 0);
        // These changes touch only the user in memory and nothing here saves them, so whatever the
        // tables show afterwards was written by FreeUserStore.
        UserMgr::WithUserForTest("bob", [](User& u) {
            u.AddSelectedServer("0003", 0);
            u.AddSelectedServer("0004", 1);
            u.SetSelecterType(4);
            u.GrantKillQuery();
            u.AddAllowedTags("eu");
        });
        UserMgr::WithUserForTest("admin", [](User& u) { u.AddSelectedServer("0009", 2); });
    }
    UserMgr::FreeUserStore();
    // The column holds "0004" from page 1 but not "0003" from page 0, since page 0 does not fill
    // the common page. Permissions 2 is the kill-query bit.
    EXPECT_EQ(std::vector<std::string>{"bob|digest-b|0004|eu|2|0|5"},
              Rows(env.Prefs(), "SELECT username, password, selected_servers, allowed_tags, permissions, isadmin, "
                                "user_id FROM user_details WHERE username = 'bob'"));
    // A page with nothing selected still gets a row with an empty value, as compareconfig_selected
    // shows. Page 0 is stored as overview_selected and page 1 as dashboard_selected.
    EXPECT_EQ((std::vector<std::string>{"compareconfig_selected|", "dashboard_selected|0004", "monitors_selected|",
                                        "overview_selected|0003", "selecter_type|4", "threads_selected|"}),
              Rows(env.Prefs(), "SELECT pref_key, pref_value FROM pref_master WHERE user_id = 5 ORDER BY pref_key"));
    // The INI password lives in memory for this user, so the rewrite must leave it out of the
    // table while still saving the page list.
    EXPECT_EQ(std::vector<std::string>{"|0009"},
              Rows(env.Prefs(), "SELECT u.password, p.pref_value FROM user_details u JOIN pref_master p ON "
                                "p.user_id = u.user_id WHERE u.username = 'admin' AND p.pref_key = 'monitors_selected'"))
        << "the administrator's password column stays empty";
}

// A checker built for one request answers from memory: no file is opened for its checks.
TEST(UserStore, CheckerOpensNoFile) {
    UserEnv env;
    ASSERT_TRUE(env.Ok()) << env.Error();
    { UserMgr first(nullptr, 0); }
    // The key is the whole text including "SessionID=", and the same string must be given to
    // AddSession and to the checks.
    qxString key("SessionID=0123456789abcdef0123456789abcdef");
    g_SessionMgr->AddSession(key, time(nullptr), 0, qxString("admin"));
    // The store was loaded by the handler that has just gone, so this one finds it in memory.
    UserMgr checker(nullptr, 0);
    EXPECT_EQ(1, checker.ValidateAction(key, 32));
    EXPECT_EQ(1, checker.HasServerAccessByName(key, "db1"));
    EXPECT_EQ(1, checker.HasAllPermissions(key));
    // Asked after the three checks, so a file opened late by one of them would be noticed too.
    EXPECT_EQ(0, checker.HasOpenDatabaseForTest());
}

}  // namespace
