// The role web object over the dispatcher: its replies byte for byte, role changes that reach
// role_details before the store, the all-permissions check, the users holding a role and the
// dashboards a role may see.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "tests/web/user_test_util.h"
#include "web/usermgr.h"

namespace {

using usertest::AdminEnv;
using usertest::Form;
using usertest::Call;
using usertest::FixtureUser;
using usertest::FormEscape;
using usertest::QuickHash;
using usertest::Refusal;
using usertest::Response;
using usertest::Rows;
using usertest::Status;
using usertest::UserEnv;

// Sends role forms through the dispatcher and compares the replies with exact JSON text, then
// reads role_details directly to see that table and reply agree. Role builds the form for an
// action, AdminEnv's Admin or As posts it, and Status and Response take the reply apart. Details
// spells out the long GetRoleDetails answer from a few flags. Ids matter throughout: the admin
// role takes id 1 and created roles take 2, 3 and so on, which the SQL checks rely on. Tests that
// insert roles by SQL restart the environment before asking about them.
std::string Role(const std::string& action, usertest::Fields fields = {}) {
    return usertest::ActionForm("RoleMgr", action, std::move(fields));
}

// Only server edit, charts and the tag lists vary between the roles checked here. The other four
// permissions follow admin, and the eight remaining tabs are expected to be 1. The uneven spacing,
// such as the missing blank before HasCloseAlert, is part of the expected reply, so tidying it
// breaks the comparison. Names go in as given, so a caller must pass them already escaped for
// JSON.
std::string Details(const std::string& name, int admin, int edit, int charts, const std::string& allowed = "",
                    const std::string& disallowed = "") {
    const std::string a = std::to_string(admin), e = std::to_string(edit), c = std::to_string(charts);
    const std::string p = admin ? "1" : "0";
    return "[{\"Rolename\":\"" + name + "\", \"AllowedTags\":\"" + allowed + "\", \"DisallowedTags\":\"" + disallowed +
           "\", \"IsAdmin\":\"" + a + "\", \"HasServerEdit\":\"" + e + "\", \"HasKillQuery\":\"" + p +
           "\", \"HasFlushStatus\":\"" + p + "\",\"HasCloseAlert\":\"" + p + "\",\"HasShowLiterals\":\"" + p +
           "\", \"HasMointors\":\"1\", \"HasRealtime\":\"1\", \"HasQueryAnalyzer\":\"1\", \"HasReplication\":\"1\", "
           "\"HasProcesslist\":\"1\", \"HasCharts\":\"" + c + "\", \"HasServerConfig\":\"1\", \"HasAuditLog\":\"1\", "
           "\"HasServers\":\"1\" }]";
}

TEST(RoleAdmin, RepliesByteForByte) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // The first RoleMgr on an empty table stored the admin role.
    EXPECT_EQ(std::vector<std::string>{"1|admin||0|0|511"},
              Rows(t.Prefs(), "SELECT id, rolename, allowed_tags, permissions, isadmin, tabs FROM role_details"));
    EXPECT_EQ("[{\"Rolename\":\"admin\", \"RoleId\":\"1\" }]", Response(t.Admin(Role("GetAllRoleNames"))));

    // Switches are accepted in any letter case used here ("ON", "off", "on"). The form names one
    // tab only and the others stay on: 511 has nine bits set, one for each tab, and charts off
    // clears the bit worth 16, which gives 495. Server edit alone gives permissions 1. The tag
    // list loses its outer blanks and inner runs, so "  prod   web " is stored as "prod web".
    std::string created = t.Admin(Role("CreateRole", {{"rolename", "ops"}, {"server_edit", "ON"}, {"tab_charts", "off"},
                                                      {"allowed_tags", "  prod   web "}, {"disallowed_tags", "legacy"},
                                                      {"customDashboardName", "Main:true"}}));
    EXPECT_EQ("SUCCESS", Status(created));
    // A successful create answers with the id of the new row, here 2, as the admin role already
    // holds 1.
    EXPECT_EQ("[{\"ResponseCode\":\"2\"}]", Response(created));
    EXPECT_EQ(std::vector<std::string>{"ops|prod web|legacy|1|0|495|Main:true"},
              Rows(t.Prefs(), "SELECT rolename, allowed_tags, disallowed_tags, permissions, isadmin, tabs, dashboards_list "
                              "FROM role_details WHERE id = 2"));
    EXPECT_EQ(Details("ops", 0, 1, 0, "prod web", "legacy"), Response(t.Admin(Role("GetRoleDetails", {{"rolename", "ops"}}))));
    // The admin role answers 1 everywhere, under the name as asked.
    EXPECT_EQ(Details("ADMIN", 1, 1, 1), Response(t.Admin(Role("GetRoleDetails", {{"rolename", "ADMIN"}}))));
    // An unknown role is an empty list and not a refusal, so a client has to test for it.
    EXPECT_EQ("[]", Response(t.Admin(Role("GetRoleDetails", {{"rolename", "nobody"}}))));
    EXPECT_EQ("\"1\"", Response(t.Admin(Role("CheckForName", {{"rolename", "OPS"}}))));
    // The whole name has to match: "op" is a prefix of "ops" and still counts as free.
    EXPECT_EQ("\"0\"", Response(t.Admin(Role("CheckForName", {{"rolename", "op"}}))));

    // Names that differ only in letter case are the same role, so "Ops" collides with "ops". The
    // refused create takes no id either, as the next role gets 3.
    const std::string taken = t.Admin(Role("CreateRole", {{"rolename", "Ops"}}));
    EXPECT_EQ("FAILURE", Status(taken));
    EXPECT_EQ(Refusal("A role with the given name already exists!"), Response(taken));

    // The administrator bit is stored as isadmin with no permission bits, and reads back as all.
    EXPECT_EQ("[{\"ResponseCode\":\"3\"}]", Response(t.Admin(Role("CreateRole", {{"rolename", "bo\"ss"}, {"isadmin", "on"}}))));
    EXPECT_EQ(std::vector<std::string>{"0|1|511"},
              Rows(t.Prefs(), "SELECT permissions, isadmin, tabs FROM role_details WHERE id = 3"));
    // After the restart both created roles must still be known, so neither may live only in
    // memory.
    t.Restart();
    EXPECT_EQ(Details("bo\\\"ss", 1, 1, 1), Response(t.Admin(Role("GetRoleDetails", {{"rolename", "bo\"ss"}}))));
    // The list is ordered by name and not by id, which shows in the ids 1, 3, 2. The quote is
    // stored plain in the table and escaped only in the reply.
    EXPECT_EQ("[{\"Rolename\":\"admin\", \"RoleId\":\"1\" }, {\"Rolename\":\"bo\\\"ss\", \"RoleId\":\"3\" }, "
              "{\"Rolename\":\"ops\", \"RoleId\":\"2\" }]",
              Response(t.Admin(Role("GetAllRoleNames"))));
    // Names are compared exactly: another letter case does nothing.
    EXPECT_EQ("\"\"", Response(t.Admin(Role("getallrolenames"))));
}

// Edits and deletions reach the table first and keep store and table alike.
TEST(RoleAdmin, ChangesReachTheTableFirst) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // The replies pin ops to id 2 and dev to id 3. These are assertions that end the test, because
    // the later queries look the rows up by those ids.
    ASSERT_EQ("[{\"ResponseCode\":\"2\"}]", Response(t.Admin(Role("CreateRole", {{"rolename", "ops"}}))));
    ASSERT_EQ("[{\"ResponseCode\":\"3\"}]", Response(t.Admin(Role("CreateRole", {{"rolename", "dev"}}))));

    // Each case is an edit that must be turned down before it changes anything. The admin role
    // cannot be renamed, and no role can take the name of another one, whatever the letter case.
    // The ops role has to come through all three unchanged, since the next edit still finds it
    // under its old name.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string reply;
    } refused[] = {
        {"admin", {{"old_rolename", "Admin"}, {"rolename", "boss"}}, Refusal("Cannot edit the 'admin' role!")},
        {"onto another role", {{"old_rolename", "ops"}, {"rolename", "DEV"}}, Refusal("A role with the given name already exists!")},
        {"onto admin", {{"old_rolename", "ops"}, {"rolename", "admin"}}, Refusal("A role with the given name already exists!")},
    };
    for (const Case& c : refused) EXPECT_EQ(c.reply, Response(t.Admin(Role("EditRole", c.fields)))) << c.what;

    // The old name in other letter case: the row (and its id) follows.
    EXPECT_EQ("[{\"ResponseCode\":\"2\"}]",
              Response(t.Admin(Role("EditRole", {{"old_rolename", "OPS"}, {"rolename", "ops2"}, {"kill_query", "on"}}))));
    // The rename updates the row in place, so users pointing at role id 2 keep their role.
    // Permissions 2 is the bit for kill_query alone.
    EXPECT_EQ(std::vector<std::string>{"2|ops2|2"}, Rows(t.Prefs(), "SELECT id, rolename, permissions FROM role_details WHERE id = 2"));
    EXPECT_EQ("[]", Response(t.Admin(Role("GetRoleDetails", {{"rolename", "ops"}}))));
    // An unknown old name adds the role.
    EXPECT_EQ("[{\"ResponseCode\":\"4\"}]", Response(t.Admin(Role("EditRole", {{"old_rolename", "ghost"}, {"rolename", "new"}}))));

    // A failed update leaves the role in store and table.
    t.env.Sql("CREATE TRIGGER no_update BEFORE UPDATE ON role_details BEGIN SELECT RAISE(ABORT, 'read only'); END");
    // RAISE(ABORT) makes SQLite fail the statement and undo its changes, which stands in for a
    // table that cannot be written. The edit must then leave the old name in use and the new one
    // free, both in the answers and in the row.
    EXPECT_EQ(Refusal("Internal Error!"), Response(t.Admin(Role("EditRole", {{"old_rolename", "dev"}, {"rolename", "dev2"}}))));
    EXPECT_EQ("\"1\"", Response(t.Admin(Role("CheckForName", {{"rolename", "dev"}}))));
    EXPECT_EQ("\"0\"", Response(t.Admin(Role("CheckForName", {{"rolename", "dev2"}}))));
    EXPECT_EQ(std::vector<std::string>{"dev"}, Rows(t.Prefs(), "SELECT rolename FROM role_details WHERE id = 3"));
    // A role that cannot be saved is not added.
    t.env.Sql("CREATE TRIGGER no_insert BEFORE INSERT ON role_details BEGIN SELECT RAISE(ABORT, 'read only'); END");
    EXPECT_EQ(Refusal("Internal Error!"), Response(t.Admin(Role("CreateRole", {{"rolename", "qa"}}))));
    // Had the role been put into the store before the insert failed, this name would now be
    // reported as taken.
    EXPECT_EQ("\"0\"", Response(t.Admin(Role("CheckForName", {{"rolename", "qa"}}))));
    // A failed deletion keeps the role.
    t.env.Sql("CREATE TRIGGER no_delete BEFORE DELETE ON role_details BEGIN SELECT RAISE(ABORT, 'read only'); END");
    EXPECT_EQ(Refusal("Unable to delete role!"), Response(t.Admin(Role("DeleteRole", {{"rolename", "dev"}}))));
    EXPECT_EQ("\"1\"", Response(t.Admin(Role("CheckForName", {{"rolename", "dev"}}))));
    // The deletion of OPS2 below needs a writable table again, so the triggers have to go first.
    t.env.Sql("DROP TRIGGER no_update; DROP TRIGGER no_insert; DROP TRIGGER no_delete");

    EXPECT_EQ(Refusal("Cannot delete the 'admin' role!"), Response(t.Admin(Role("DeleteRole", {{"rolename", "ADMIN"}}))));
    EXPECT_EQ(Refusal("A role with that name could not be found!"),
              Response(t.Admin(Role("DeleteRole", {{"rolename", "nobody"}}))));
    // Another letter case deletes the stored row too.
    EXPECT_EQ("[{\"ResponseCode\":\"0\"}]", Response(t.Admin(Role("DeleteRole", {{"rolename", "OPS2"}}))));
    t.Restart();
    // Row 2 is gone, dev kept its name through the failed edit and the failed deletion, and qa
    // never arrived. The edit with the unknown old name left "new" as row 4.
    EXPECT_EQ((std::vector<std::string>{"admin", "dev", "new"}), Rows(t.Prefs(), "SELECT rolename FROM role_details ORDER BY id"));
    EXPECT_EQ("[{\"Rolename\":\"admin\", \"RoleId\":\"1\" }, {\"Rolename\":\"dev\", \"RoleId\":\"3\" }, "
              "{\"Rolename\":\"new\", \"RoleId\":\"4\" }]",
              Response(t.Admin(Role("GetAllRoleNames"))));
}

// Without all permissions only the caller's own role can be read.
TEST(RoleAdmin, ActionsNeedAllPermissions) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // Permissions 31 sets all five permission bits, but isadmin is left to the column's default.
    // The refusals below show that holding every single permission is not the same as being an
    // administrator.
    t.env.Sql("INSERT INTO role_details (id, rolename, permissions, tabs) VALUES (7, 'ops', 31, 511)");
    FixtureUser dana{"dana", QuickHash("dana pw")};
    dana.hasRole = 1;
    dana.roleId = 7;
    FixtureUser root{"root", QuickHash("root pw")};
    root.hasRole = 1;
    root.roleId = 1;  // the role "admin": no bits of its own
    t.env.AddUser(dana);
    t.env.AddUser(root);
    t.Restart();
    const std::string session = UserEnv::SessionOf(t.env.Login("dana", "dana pw", "127.0.0.5"));
    // An empty session would be answered with REDIRECT instead of the refusal, so the checks below
    // would fail for the wrong reason.
    ASSERT_FALSE(session.empty());
    const std::string denied = Refusal("Permission denied!");
    // Some of these forms name dana's own role. Owning a role gives no right to edit or delete it,
    // to list its holders or to check its name. The two read actions are refused here because they
    // ask for another role.
    const std::vector<std::string> refused = {
        Role("GetAllRoleNames"),
        Role("CreateRole", {{"rolename", "x"}}),
        Role("EditRole", {{"old_rolename", "ops"}, {"rolename", "x"}}),
        Role("DeleteRole", {{"rolename", "ops"}}),
        Role("CheckIfRoleAssigned", {{"rolename", "ops"}}),
        Role("CheckForName", {{"rolename", "ops"}}),
        Role("GetRoleDetails", {{"rolename", "admin"}}),
        Role("GetDashboardsForRole", {{"rolename", "admin"}}),
    };
    for (const std::string& form : refused) {
        const std::string reply = t.As(session, form);
        EXPECT_EQ("FAILURE", Status(reply)) << form;
        EXPECT_EQ(denied, Response(reply)) << form;
    }
    // The refusal must come before the work: a rename would have left "x" in this row, and a
    // deletion no row at all.
    EXPECT_EQ(std::vector<std::string>{"ops"}, Rows(t.Prefs(), "SELECT rolename FROM role_details WHERE id = 7"));
    // The caller's own role is recognised without regard to letter case.
    EXPECT_EQ("SUCCESS", Status(t.As(session, Role("GetRoleDetails", {{"rolename", "OPS"}}))));
    EXPECT_EQ("SUCCESS", Status(t.As(session, Role("GetDashboardsForRole", {{"rolename", "ops"}}))));
    // The role named admin allows everything.
    const std::string rootSession = UserEnv::SessionOf(t.env.Login("root", "root pw", "127.0.0.6"));
    // The row of this role has permissions 0 and isadmin 0, so the right comes from the name
    // alone.
    EXPECT_EQ("SUCCESS", Status(t.As(rootSession, Role("GetAllRoleNames"))));
    // Without a session the dispatcher sends the caller to the login page.
    EXPECT_EQ("REDIRECT", Status(t.As("", Role("GetAllRoleNames"))));
}

TEST(RoleAdmin, HoldersAndDashboards) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // The three roles cover the ways a dashboard right is decided: ops has an explicit list of
    // name:true or name:false pairs, viewer an empty list, and blind an empty list with the charts
    // tab off (511 - 16 = 495).
    t.env.Sql("INSERT INTO role_details (id, rolename, permissions, tabs, dashboards_list) VALUES "
              "(7, 'ops', 0, 511, 'Main:true,Ops:false'), (8, 'viewer', 0, 511, ''), (9, 'blind', 0, 495, '')");
    for (const char* name : {"ann", "b\"ob"}) {
        FixtureUser u{name, QuickHash("x")};
        u.hasRole = 1;
        u.roleId = 7;
        t.env.AddUser(u);
    }
    // Two external roles map the same group to role 7, and the reply must still name the group
    // once.
    t.env.Sql("INSERT INTO externalrole_map (roleid, username, externalrole) VALUES (7, 'dir-group', 'dba'), "
              "(7, 'dir-group', 'ops')");
    t.Restart();
    EXPECT_EQ("[{\"Username\":\"ann\" }, {\"Username\":\"b\\\"ob\" }, {\"Username\":\"dir-group\" }]",
              Response(t.Admin(Role("CheckIfRoleAssigned", {{"rolename", "OPS"}}))));
    EXPECT_EQ("[]", Response(t.Admin(Role("CheckIfRoleAssigned", {{"rolename", "nobody"}}))));

    // The user dashboards of the counter manager (the shipped ones are not listed).
    ASSERT_TRUE(t.env.UseDashboards({"Main", "Ops"}));
    // An empty list shows every dashboard and allows creating one, as for viewer. With a list each
    // dashboard follows its own entry, so ops gets Main but not Ops, and no right to create.
    // Without the charts tab everything is false, even though blind's list is empty too. An
    // unknown role gets the same answer as blind instead of an error.
    struct Case {
        const char* role;
        const char* main;
        const char* ops;
        const char* create;
    } cases[] = {{"ops", "true", "false", "false"}, {"viewer", "true", "true", "true"},
                 {"blind", "false", "false", "false"}, {"ADMIN", "true", "true", "true"},
                 {"nobody", "false", "false", "false"}};
    for (const Case& c : cases) {
        const std::string reply = t.Admin(Role("GetDashboardsForRole", {{"rolename", c.role}}));
        EXPECT_EQ("SUCCESS", Status(reply));
        // The right to create travels as one more entry, createnewdashboard, after the real
        // dashboards.
        EXPECT_EQ(std::string("[{\"name\":\"Main\",\"enabled\":\"") + c.main + "\"},{\"name\":\"Ops\",\"enabled\":\"" +
                      c.ops + "\"},{\"name\":\"createnewdashboard\",\"enabled\":\"" + c.create + "\"}]",
                  Response(reply))
            << c.role;
    }
    // Names are escaped; an empty list gives only the right to create.
    CounterMgr* counters = CounterMgr::GetInstance();
    // Both must be gone before the new one is made, because the expected replies list whatever
    // user dashboards exist.
    ASSERT_EQ(1, counters->RemoveDashboard("Main"));
    ASSERT_EQ(1, counters->RemoveDashboard("Ops"));
    ASSERT_EQ(1, counters->CreateDashboard("Sa\"les", "1", ""));
    EXPECT_EQ("[{\"name\":\"Sa\\\"les\",\"enabled\":\"true\"},{\"name\":\"createnewdashboard\",\"enabled\":\"true\"}]",
              Response(t.Admin(Role("GetDashboardsForRole", {{"rolename", "viewer"}}))));
    ASSERT_EQ(1, counters->RemoveDashboard("Sa\"les"));
    // The closing entry is sent even with no dashboards left, and it still follows the role: ops
    // has a list, so it stays false.
    EXPECT_EQ("[{\"name\":\"createnewdashboard\",\"enabled\":\"false\"}]",
              Response(t.Admin(Role("GetDashboardsForRole", {{"rolename", "ops"}}))));
}

}  // namespace
