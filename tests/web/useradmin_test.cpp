// The user administration actions over the dispatcher: create, edit (the administrator's
// alias included), delete, the detail replies, the checks of the dispatch, the dashboards of a
// user, the per-user interface preferences and the password change of the JSON interface.
#include <atomic>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "src/qxsecret.h"
#include "tests/web/user_test_util.h"
#include "web/sessionmgr.h"
#include "web/user.h"
#include "web/usermgr.h"

namespace {

using usertest::Accepted;
using usertest::AdminEnv;
using usertest::Call;
using usertest::FixtureUser;
using usertest::Form;
using usertest::QuickHash;
using usertest::Refusal;
using usertest::Refused;
using usertest::Response;
using usertest::Rows;
using usertest::Status;
using usertest::UserEnv;

using usertest::Fields;
using usertest::Users;

// The whole RESPONSE of an action that worked. It is compared as exact text, so a change of
// spacing or quoting in the reply also fails the tests.
const char kDone[] = "[{\"ResponseCode\":\"0\"}]";

// Whether the session was found is not reported. The name starts empty, and for an ended session
// the tests expect it to come back as "". That makes a comparison with "" the check that a session
// is gone.
std::string SessionUser(const std::string& session) {
    qxString name;
    g_SessionMgr->GetUserName(qxString(session.c_str()), name);
    return name.GetText();
}

// One object of "GetAllUserDetails".
struct Listed {
    // Put in the reply as it stands. A name with a quote must be given here already escaped, as
    // the group user's is below.
    std::string name;
    int admin = 0;
    int edit = 0;
    // On by default, while the rights above are off. A user created with no tab field at all, such
    // as "carl", still has the charts; only an explicit "off" takes them away, as for "bob".
    int charts = 1;
    std::string allowed, disallowed, type = "qorvalauth", group, filter;
    // Not derived from the type: "carl" has the type "ldapauth" and is still expected with
    // IsLdapAuth 0.
    int ldap = 0;
};

// Builds the expected text of one user, in the exact order of the reply's keys. An administrator
// gets each right and the charts whatever edit and charts say; for others the server edit right
// and the charts follow those two fields.
std::string ListedText(const Listed& u) {
    const std::string a = u.admin ? "1" : "0";
    // Each piece first closes the value before it and leaves its own open. "carl" followed by
    // flag("IsLdapAuth", "0") reads {"Username":"carl", "IsLdapAuth":"0 and the next piece adds
    // the missing quote. The last value is closed by the text at the end of the return.
    auto flag = [](const char* key, const std::string& v) { return std::string("\", \"") + key + "\":\"" + v; };
    return "{\"Username\":\"" + u.name + flag("IsLdapAuth", std::to_string(u.ldap)) + flag("Password", "") +
           flag("AllowedTags", u.allowed) + flag("DisallowedTags", u.disallowed) + flag("IsAdmin", a) +
           flag("HasServerEdit", u.admin || u.edit ? "1" : "0") + flag("HasKillQuery", a) + flag("HasFlushStatus", a) +
           flag("HasCloseAlert", a) + flag("HasShowLiterals", a) + flag("HasMointors", "1") + flag("HasRealtime", "1") +
           flag("HasQueryAnalyzer", "1") + flag("HasReplication", "1") + flag("HasProcesslist", "1") +
           flag("HasCharts", u.admin || u.charts ? "1" : "0") + flag("HasServerConfig", "1") + flag("HasServers", "1") +
           flag("HasAuditLog", "1") + flag("AuthType", u.type) + flag("LdapGroupName", u.group) +
           flag("LdapSearchFilter", u.filter) + "\" }";
}

// One long story in which later steps rely on the ids handed out earlier: the administrator is 1,
// "bob" gets 2, "carl" 3 and "zed" 4. Another successful creation put in between would shift the
// ids that the queries below name.
TEST(UserAdmin, CreateEditDelete) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const Fields bob = {{"authtype", "qorvalauth"}, {"username", "bob"},           {"_is_notchanged", "off"},
                        {"password", "Bob-pw1"},   {"allowed_tags", "prod"},       {"disallowed_tags", "le\"gacy"},
                        {"server_edit", "on"},     {"tab_charts", "off"},          {"customDashboardName", ""}};
    const std::string created = t.Admin(Users("CreateUser", bob));
    EXPECT_EQ("SUCCESS", Status(created));
    EXPECT_EQ(kDone, Response(created));
    // The password is the last column, so that the check below can compare the start of the joined
    // row and leave the rest of the digest open.
    const std::vector<std::string> row =
        Rows(t.Prefs(), "SELECT user_id, permissions, tabs, allowed_tags, password FROM user_details WHERE username = 'bob'");
    ASSERT_EQ(1u, row.size());
    // find() returning 0 means that the row starts with this text. Permissions 1 comes from
    // "server_edit". Tabs 495 is 511 less 16: nine tab bits with one cleared by "tab_charts" off,
    // which the detail reply below shows as HasCharts 0 beside eight tabs at 1.
    EXPECT_EQ(0u, row[0].find("2|1|495|prod|$pbkdf2-sha256$i=200000$")) << row[0];
    EXPECT_EQ((std::vector<std::string>{"onboarding_popup_shown|1", "selecter_popup_shown|1"}),
              Rows(t.Prefs(), "SELECT pref_key, pref_value FROM pref_master WHERE user_id = 2 ORDER BY pref_key"));
    // This session is kept to show further down that renaming the user ends it.
    const std::string bobSession = UserEnv::SessionOf(t.env.Login("bob", "Bob-pw1", "127.0.0.7"));
    ASSERT_FALSE(bobSession.empty());

    struct Case {
        const char* what;
        Fields fields;
        std::string reply;
    } refused[] = {
        {"existing name in other case", {{"authtype", "qorvalauth"}, {"username", "BOB"}, {"_is_notchanged", "off"}, {"password", "x"}},
         Refusal("A user with the given name already exists!")},
        {"empty password", {{"authtype", "qorvalauth"}, {"username", "carl"}, {"_is_notchanged", "off"}, {"password", ""}},
         Refusal("Password cannot be empty!")},
        {"a digest sent back is not a password",
         {{"authtype", "qorvalauth"}, {"username", "carl"}, {"_is_notchanged", "on"}, {"_old_password", usertest::Md5Hex("x")}},
         Refusal("Password cannot be empty!")},
        {"empty name", {{"authtype", "ldapauth"}, {"username", ""}}, Refusal("Username cannot be empty!")},
    };
    // None of these may leave a user behind. "carl" is refused twice here and is then created
    // right after the loop, which would fail with the name already taken if a refused try had
    // stored him.
    for (const Case& c : refused) {
        const std::string reply = t.Admin(Users("CreateUser", c.fields));
        EXPECT_EQ("FAILURE", Status(reply)) << c.what;
        EXPECT_EQ(c.reply, Response(reply)) << c.what;
    }
    // An LDAP user needs no password field, and the password column stays empty.
    EXPECT_EQ(kDone, Response(t.Admin(Users("CreateUser", {{"authtype", "ldapauth"}, {"username", "carl"}}))));
    EXPECT_EQ(std::vector<std::string>{"|ldapauth"},
              Rows(t.Prefs(), "SELECT password, authtype FROM user_details WHERE username = 'carl'"));

    // The lookup ignores case and the reply carries the stored name, "bob" for "BOB". The password
    // is blank although one is stored, and the quote in the disallowed tag comes back escaped.
    EXPECT_EQ("[{\"Username\":\"bob\", \"Password\":\"\", \"IsLdapAuth\":\"0\", \"AllowedTags\":\"prod\", "
              "\"DisallowedTags\":\"le\\\"gacy\", \"IsAssignRole\":\"0\", \"AssignedRoleId\":\"0\", \"IsAdmin\":\"0\", "
              "\"HasServerEdit\":\"1\", \"HasKillQuery\":\"0\", \"HasFlushStatus\":\"0\",\"HasCloseAlert\":\"0\","
              "\"HasShowLiterals\":\"0\", \"HasMointors\":\"1\", \"HasRealtime\":\"1\", \"HasQueryAnalyzer\":\"1\", "
              "\"HasReplication\":\"1\", \"HasProcesslist\":\"1\", \"HasCharts\":\"0\", \"HasServerConfig\":\"1\", "
              "\"HasServers\":\"1\", \"HasAuditLog\":\"1\", \"IsExternalRole\":\"0\", \"ExternalRoleMap\":\"\", "
              "\"ExternalRoleAttrib\":\"\", \"AuthType\":\"qorvalauth\", \"LdapGroupName\":\"\", "
              "\"LdapSearchFilter\":\"\" }]",
              Response(t.Admin(Users("GetUserDetails", {{"username", "BOB"}}))));
    EXPECT_EQ("[]", Response(t.Admin(Users("GetUserDetails", {{"username", "nobody"}}))));

    // A rename keeps the id, both pop-up flags and, unchanged, the stored password whatever the
    // page sends back; the old name's sessions end.
    const Fields robert = {{"authtype", "qorvalauth"}, {"username", "robert"}, {"_old_username", "bob"},
                           {"_is_notchanged", "on"},   {"_old_password", "forged"}, {"kill_query", "on"}};
    // The rights are replaced, not added to. "bob" had 1 from "server_edit"; this form names only
    // "kill_query", so the row holds 2 and not 3.
    EXPECT_EQ(kDone, Response(t.Admin(Users("EditUser", robert))));
    EXPECT_EQ(std::vector<std::string>{"robert|2|2"},
              Rows(t.Prefs(), "SELECT username, user_id, permissions FROM user_details WHERE user_id = 2"));
    EXPECT_EQ("", SessionUser(bobSession));
    // Both flags go into one number, the selecter flag as the tens and the onboarding flag as the
    // units, so 11 means that both are set.
    int popups = 0;
    EXPECT_EQ(1, UserMgr::WithUserForTest("robert", [&](User& u) {
        popups = u.GetSelecterPopupShown() * 10 + u.GetOnboardingPopupShown();
    }));
    EXPECT_EQ(11, popups);
    // The login with the old password proves that "forged" was ignored and the stored digest kept.
    EXPECT_TRUE(Accepted(t.env.Login("robert", "Bob-pw1", "127.0.0.8")));

    // Taken before the refused renames and compared after them, so that a half-applied edit shows
    // up in any listed field.
    const std::string before = Response(t.Admin(Users("GetAllUserDetails")));
    for (const char* other : {"carl", "ADMIN"}) {
        Fields onto = robert;
        // Set by position: entry 1 of the form is "username" and entry 2 is "_old_username".
        // Reordering the fields of the form above would break this loop.
        onto[1].second = other;
        onto[2].second = "robert";
        EXPECT_EQ(Refusal("A user with the given name already exists!"), Response(t.Admin(Users("EditUser", onto)))) << other;
    }
    EXPECT_EQ(before, Response(t.Admin(Users("GetAllUserDetails"))));
    // An unknown old name adds the user.
    EXPECT_EQ(kDone, Response(t.Admin(Users("EditUser", {{"authtype", "ldapauth"}, {"username", "zed"}, {"_old_username", "ghost"}}))));
    // The id is 4, the next after "carl", so the refused edits above used up none.
    EXPECT_EQ(std::vector<std::string>{"zed|4"}, Rows(t.Prefs(), "SELECT username, user_id FROM user_details WHERE username = 'zed'"));

    // The administrator: only the alias changes.
    const Fields alias = {{"_old_username", "admin"}, {"username", "admin"}};
    // The alias must differ from the name in use now. At first that is "admin" itself; once "root"
    // is set, sending "root" again is refused with the same message.
    EXPECT_EQ(Refusal("Please enter differnt username!"), Response(t.Admin(Users("EditUser", alias))));
    EXPECT_EQ(Refusal("A user with the given name already exists!"),
              Response(t.Admin(Users("EditUser", {{"_old_username", "admin"}, {"username", "Carl"}}))));
    // "isadmin" off has no effect here: the list at the end of the test still expects the
    // administrator with each right.
    EXPECT_EQ(kDone, Response(t.Admin(Users("EditUser", {{"_old_username", "admin"}, {"username", "root"}, {"isadmin", "off"}}))));
    EXPECT_EQ(std::vector<std::string>{"1|admin|root"}, Rows(t.Prefs(), "SELECT * FROM pref_master WHERE pref_key = 'admin'"));
    EXPECT_EQ(Refusal("Please enter differnt username!"),
              Response(t.Admin(Users("EditUser", {{"_old_username", "admin"}, {"username", "root"}}))));
    EXPECT_EQ("[{\"Alias\":\"root\"}]", Response(t.Admin(Users("ActionGetAliasOfAdmin"))));
    // "1" means that the name is taken, and the alias counts as taken in any letter case. "bob" is
    // free again because that user is now "robert".
    EXPECT_EQ("\"1\"", Response(t.Admin(Users("CheckForName", {{"username", "ROOT"}}))));
    EXPECT_EQ("\"0\"", Response(t.Admin(Users("CheckForName", {{"username", "bob"}}))));
    EXPECT_EQ(Refusal("A user with the given name already exists!"),
              Response(t.Admin(Users("CreateUser", {{"authtype", "ldapauth"}, {"username", "Root"}}))));
    // With an alias set, the built-in name no longer signs in, while the alias does with the same
    // password. The session still belongs to "admin", so code that asks a session for its user
    // never meets the alias here.
    EXPECT_TRUE(Refused(t.env.Login("admin", "admin pw", "127.0.0.9")));
    const std::string rootLogin = t.env.Login("ROOT", "admin pw", "127.0.0.10");
    ASSERT_TRUE(Accepted(rootLogin)) << rootLogin;
    EXPECT_EQ("admin", SessionUser(UserEnv::SessionOf(rootLogin)));

    // The protection goes by the built-in name in any letter case and holds while the alias is
    // "root".
    EXPECT_EQ(Refusal("Cannot delete the 'admin' user!"), Response(t.Admin(Users("DeleteUser", {{"username", "ADMIN"}}))));
    EXPECT_EQ(Refusal("A user with that name could not be found!"),
              Response(t.Admin(Users("DeleteUser", {{"username", "nobody"}}))));
    // Deleting a logged-in user ends its sessions and removes its rows and tokens.
    const std::string robertSession = UserEnv::SessionOf(t.env.Login("robert", "Bob-pw1", "127.0.0.11"));
    // The session and the token are checked to exist first. Without that, the checks for their
    // absence after the deletion would pass for a user that never had any.
    ASSERT_EQ("robert", SessionUser(robertSession));
    ASSERT_EQ("SUCCESS", Status(t.Admin(Users("AddAccessToken", {{"username", "robert"}, {"description", "ci"}}))));
    ASSERT_EQ(1u, Rows(t.Prefs(), "SELECT * FROM access_tokens WHERE userid = 2").size());
    EXPECT_EQ(kDone, Response(t.Admin(Users("DeleteUser", {{"username", "Robert"}}))));
    EXPECT_EQ("", SessionUser(robertSession));
    EXPECT_TRUE(Rows(t.Prefs(), "SELECT * FROM access_tokens WHERE userid = 2").empty());
    EXPECT_TRUE(Rows(t.Prefs(), "SELECT * FROM pref_master WHERE user_id = 2").empty());
    EXPECT_TRUE(Rows(t.Prefs(), "SELECT * FROM user_details WHERE user_id = 2").empty());
    // A request that comes with the ended session is sent to the login instead of being answered
    // with a failure.
    EXPECT_EQ("REDIRECT", Status(t.As(robertSession, Users("GetAllUserDetails"))));

    // What the list shows after a restart; texts escaped, no password ever.
    t.env.AddUser([] {
        // Holds a quote in the name and in the filter, to exercise the escaping in two different
        // fields. The restart that follows makes the list come from the stored rows.
        FixtureUser g{"gr\"oup", "", "ldapgroupauth"};
        g.ldapGroup = "ou=x";
        g.ldapFilter = "(cn=a\"b)";
        return g;
    }());
    t.Restart();
    // The expected entries stand in name order. The group user was added last and still comes
    // between "carl" and "zed".
    Listed admin;
    admin.name = "admin";
    admin.admin = 1;
    Listed carl;
    carl.name = "carl";
    carl.type = "ldapauth";
    Listed group;
    group.name = "gr\\\"oup";
    group.type = "ldapgroupauth";
    group.group = "ou=x";
    group.filter = "(cn=a\\\"b)";
    Listed zed;
    zed.name = "zed";
    zed.type = "ldapauth";
    EXPECT_EQ("[" + ListedText(admin) + ", " + ListedText(carl) + ", " + ListedText(group) + ", " + ListedText(zed) + "]",
              Response(t.Admin(Users("GetAllUserDetails"))));
}

// With the file refusing every write, the changes fail and memory stays as the file.
TEST(UserAdmin, FailedWritesChangeNothing) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    t.env.AddUser(FixtureUser{"erin", "", "ldapauth"});
    t.Restart();
    const std::string before = Response(t.Admin(Users("GetAllUserDetails")));
    // Four tables by three statements give twelve triggers, named like ro_user_details_INSERT.
    // RAISE(ABORT) makes SQLite fail the statement and undo it, while reads go on working, so the
    // actions get as far as their first write.
    for (const char* table : {"user_details", "pref_master", "externalrole_map", "access_tokens"})
        for (const char* what : {"INSERT", "UPDATE", "DELETE"})
            t.env.Sql(std::string("CREATE TRIGGER ro_") + table + "_" + what + " BEFORE " + what + " ON " + table +
                      " BEGIN SELECT RAISE(ABORT, 'read only'); END");
    // Each action has its own message for a failed write, so the three replies also tell which
    // path was taken.
    EXPECT_EQ(Refusal("Internal Error!"), Response(t.Admin(Users("CreateUser", {{"authtype", "ldapauth"}, {"username", "fay"}}))));
    EXPECT_EQ(Refusal("Error editing user!"),
              Response(t.Admin(Users("EditUser", {{"authtype", "ldapauth"}, {"username", "erin2"}, {"_old_username", "erin"}}))));
    EXPECT_EQ(Refusal("Unable to delete user!"), Response(t.Admin(Users("DeleteUser", {{"username", "erin"}}))));
    // The first comparison looks at memory, the one after the restart at the file. Both are
    // needed: a user changed in memory alone would pass the second and fail the first.
    EXPECT_EQ(before, Response(t.Admin(Users("GetAllUserDetails"))));
    t.Restart();
    EXPECT_EQ(before, Response(t.Admin(Users("GetAllUserDetails"))));
}

// The dispatch: names in any letter case, unknown names, the mask, and the actions about one
// user that anybody may run for itself only.
TEST(UserAdmin, DispatchChecks) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // Role 7 gives permissions 1 and tabs 495, the same pair that "bob" has in the first test, so
    // its reply below shows HasServerEdit 1 and HasCharts 0.
    t.env.Sql("INSERT INTO role_details (id, rolename, permissions, tabs, dashboards_list) VALUES "
              "(7, 'ops', 1, 495, 'Main:true,Ops:false')");
    FixtureUser gus{"gus", QuickHash("gus pw")};
    // 31 sets the five lowest bits, and the replies list five such rights, from HasServerEdit to
    // HasShowLiterals. He is still refused CreateUser below, so these rights do not include the
    // administration of users.
    gus.permissions = 31;
    t.env.AddUser(gus);
    FixtureUser dana{"dana", QuickHash("dana pw")};
    dana.hasRole = 1;
    // The role must be the one inserted above, since both the permissions and the dashboards of
    // this user are expected to come from it.
    dana.roleId = 7;
    t.env.AddUser(dana);
    FixtureUser lost{"lost", QuickHash("x")};
    lost.hasRole = 1;
    // No role with this id exists. The user is there for the failing dashboard request at the end.
    lost.roleId = 99;
    t.env.AddUser(lost);
    // The opposite of the role's text, so that a mix-up of the two sources shows in the replies.
    t.env.Sql("UPDATE user_details SET dashboards_list = 'Main:false,Ops:true' WHERE username = 'gus'");
    t.Restart();

    EXPECT_EQ(kDone, Response(t.Admin(Users("cReAtEuSeR", {{"authtype", "ldapauth"}, {"username", "hal"}}))));
    // Even the administrator's valid session is sent to the login page for an unknown action.
    const std::string unknown = t.Admin(Users("NoSuchAction"));
    EXPECT_EQ("REDIRECT", Status(unknown));
    EXPECT_EQ("\"mlogin.html\"", Response(unknown));

    const std::string gusSession = UserEnv::SessionOf(t.env.Login("gus", "gus pw", "127.0.0.12"));
    ASSERT_FALSE(gusSession.empty());
    // The whole reply, status included. The refusal is already a JSON array and therefore stands
    // without quotes around it.
    const std::string denied = "{\"STATUS\": \"FAILURE\", \"RESPONSE\": " + Refusal("Permission denied!") + "}";
    EXPECT_EQ(denied, t.As(gusSession, Users("CreateUser", {{"authtype", "ldapauth"}, {"username", "ivy"}})));
    for (const char* action : {"GetUserPermissionsFromRole", "GetDashboardsForUser", "SetAddServerOnboarding",
                               "SetMonitorGroupOnboarding"})
        EXPECT_EQ(denied, t.As(gusSession, Users(action, {{"username", "dana"}}))) << action;
    // A refusal in the reply is not enough: this checks that the two onboarding actions had not
    // already written their flag for "dana" before they refused.
    EXPECT_TRUE(Rows(t.Prefs(), "SELECT * FROM pref_master WHERE pref_key LIKE '%onboarding' AND pref_value = '1' "
                                "AND user_id = (SELECT user_id FROM user_details WHERE username = 'dana')")
                    .empty());

    // The own name passes.
    const std::string own = t.As(gusSession, Users("GetUserPermissionsFromRole", {{"username", "GUS"}}));
    // This failure is the sign that the check was passed. "GUS" is accepted as the session's own
    // user, and the action then stops because he has no role, with a message other than the denial
    // above.
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": [{ \"Msg\":\"Role Not found\"}]}", own);
    EXPECT_EQ("\"Onboarding for add server has been set.\"",
              Response(t.As(gusSession, Users("SetAddServerOnboarding", {{"username", "gus"}}))));
    // The rights are those of the role: the fixture gives "dana" none of her own, and the values
    // follow from the role's 1 and 495.
    EXPECT_EQ("[{\"IsAdmin\":\"0\", \"IsAssignRole\":\"1\", \"AssignedRoleId\":\"7\", \"HasServerEdit\":\"1\", "
              "\"HasKillQuery\":\"0\", \"HasFlushStatus\":\"0\",\"HasCloseAlert\":\"0\",\"HasShowLiterals\":\"0\", "
              "\"HasMointors\":\"1\", \"HasRealtime\":\"1\", \"HasQueryAnalyzer\":\"1\", \"HasReplication\":\"1\", "
              "\"HasProcesslist\":\"1\", \"HasCharts\":\"0\", \"HasServerConfig\":\"1\", \"HasServers\":\"1\" }]",
              Response(t.Admin(Users("GetUserPermissionsFromRole", {{"username", "dana"}}))));

    // Dashboards: the user dashboards of the counter manager; through the role, or the user's own text.
    ASSERT_TRUE(t.env.UseDashboards({"Main", "Ops"}));
    // The reply lists the dashboards in the order given to UseDashboards and ends with an entry
    // for creating a new one, which is a right and not a dashboard.
    auto dashboards = [](const char* main, const char* ops, const char* create) {
        return std::string("[{\"name\":\"Main\",\"enabled\":\"") + main + "\"},{\"name\":\"Ops\",\"enabled\":\"" + ops +
               "\"},{\"name\":\"createnewdashboard\",\"enabled\":\"" + create + "\"}]";
    };
    // Follows the role's text 'Main:true,Ops:false'. That text says nothing of creating
    // dashboards, and the last entry is then "false".
    EXPECT_EQ(dashboards("true", "false", "false"), Response(t.Admin(Users("GetDashboardsForUser", {{"username", "dana"}}))));
    const std::string gusOwn = t.As(gusSession, Users("GetDashboardsForUser", {{"username", "gus"}}));
    EXPECT_EQ("SUCCESS", Status(gusOwn));
    EXPECT_EQ(dashboards("false", "true", "false"), Response(gusOwn));
    // The administrator has no text of this kind in the test and gets "true" throughout, including
    // the right to create.
    EXPECT_EQ(dashboards("true", "true", "true"), Response(t.Admin(Users("GetDashboardsForUser", {{"username", "admin"}}))));
    // A missing role is a failure with an empty list, not a list with everything switched off.
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": []}", t.Admin(Users("GetDashboardsForUser", {{"username", "lost"}})));
}

// The interface preferences of a session's user through a UserMgr.
TEST(UserAdmin, InterfacePreferences) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    FixtureUser pia{"pia", QuickHash("pia pw")};
    // A fixed id, so that the query below can name it without looking it up.
    pia.userId = 50;
    t.env.AddUser(pia);
    t.Restart();
    const std::string session = UserEnv::SessionOf(t.env.Login("pia", "pia pw", "127.0.0.13"));
    ASSERT_FALSE(session.empty());
    const qxString key(session.c_str());
    // Returns one entry for each stored row. Comparing with a list of one value therefore also
    // proves that a repeated call did not add a second row.
    auto rows = [&](const char* prefKey) {
        return Rows(t.Prefs(), std::string("SELECT pref_value FROM pref_master WHERE user_id = 50 AND pref_key = '") +
                                   prefKey + "'");
    };
    {
        // Built directly instead of through the dispatcher; the user is found from the session key
        // passed to each call.
        UserMgr users(nullptr, 0);
        // What a user without stored preferences gets: type 2 and both flags 0. The 2 differs from
        // the 0 returned for a session without a user further down.
        EXPECT_EQ(2, users.GetSelecterType(key));
        EXPECT_EQ(0, users.GetSelecterPopupShown(key));
        EXPECT_EQ(0, users.GetOnboardingPopupShown(key));
        // The second call must replace the row of the first.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(1, users.SetSelecterType(key, qxString("3")));
        EXPECT_EQ(std::vector<std::string>{"3"}, rows("selecter_type"));
        // Nothing here has set this flag directly: choosing a selecter type also records that the
        // pop-up was shown.
        EXPECT_EQ(std::vector<std::string>{"1"}, rows("selecter_popup_shown"));
        EXPECT_EQ(1, users.SetOnboardingPopupShown(key));
        EXPECT_EQ(1, users.SetOnboardingPopupShown(key));
        EXPECT_EQ(std::vector<std::string>{"1"}, rows("onboarding_popup_shown"));
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ("\"Onboarding for monitor groups has been set.\"",
                  Response(t.As(session, Users("SetMonitorGroupOnboarding", {{"username", "pia"}}))));
    // Unlike the selecter type, this setting adds a row with each call, so two calls leave two
    // rows. After the restart the getter still answers 1.
    EXPECT_EQ(2u, rows("monitor_group_onboarding").size());
    t.Restart();
    {
        UserMgr users(nullptr, 0);
        // The same key is used after the restart, so the session has outlived it, and the values
        // now come from the stored rows.
        EXPECT_EQ(3, users.GetSelecterType(key));
        EXPECT_EQ(1, users.GetSelecterPopupShown(key));
        EXPECT_EQ(1, users.GetOnboardingPopupShown(key));
        int done = 0;
        UserMgr::WithUserForTest("pia", [&](User& u) { done = u.GetMonitorGroupOnboarding(); });
        EXPECT_EQ(1, done);
        // Text that is not a number is accepted and stored as 0; the call still reports 1.
        EXPECT_EQ(1, users.SetSelecterType(key, qxString("abc")));
        EXPECT_EQ(std::vector<std::string>{"0"}, rows("selecter_type"));

        // A session whose user is gone, and no session at all.
        const qxString ghost("SessionID=0123456789abcdef0123456789abcdef");
        // Puts a session in place by hand for a name that no user has, a state that a normal login
        // would not produce. The other key below was never added at all.
        g_SessionMgr->AddSession(ghost, time(nullptr), 0, qxString("ghost"));
        const qxString none("SessionID=ffffffffffffffffffffffffffffffff");
        for (const qxString* k : {&ghost, &none}) {
            // The type getter answers 0 for nobody and the two flag getters -1, which keeps them
            // apart from a real flag of 0. The setters report 0.
            EXPECT_EQ(0, users.GetSelecterType(*k));
            EXPECT_EQ(-1, users.GetSelecterPopupShown(*k));
            EXPECT_EQ(-1, users.GetOnboardingPopupShown(*k));
            EXPECT_EQ(0, users.SetSelecterType(*k, qxString("4")));
            EXPECT_EQ(0, users.SetSelecterPopupShown(*k));
        }
        EXPECT_TRUE(Rows(t.Prefs(), "SELECT * FROM pref_master WHERE pref_value = '4'").empty());
    }
    // Deleting the user ends the session: the getters then answer for nobody.
    EXPECT_EQ(kDone, Response(t.Admin(Users("DeleteUser", {{"username", "pia"}}))));
    UserMgr users(nullptr, 0);
    EXPECT_EQ(0, users.GetSelecterType(key));
    EXPECT_EQ(-1, users.GetOnboardingPopupShown(key));
}

// "changepassword" of the JSON interface.
TEST(UserAdmin, PasswordChange) {
    // The extra key is there to see whether it survives when the administrator's password is
    // rewritten. This password holds a space, which the rule refuses for a new one; the rule is
    // not applied to a current password.
    UserEnv env("[GENERAL]\r\nPassword=" + QuickHash("Adm1n pw!") + "\r\nCustom_key=7\r\n");
    ASSERT_TRUE(env.Ok()) << env.Error();
    env.AddUser(FixtureUser{"pia", QuickHash("Pia pw1!")});
    env.AddUser(FixtureUser{"leo", "", "ldapauth"});
    const std::string admin = UserEnv::SessionOf(env.Login("admin", "Adm1n pw!"));
    ASSERT_FALSE(admin.empty());
    const std::string added = Response(Call(env, admin, Users("AddAccessToken", {{"username", "pia"}, {"description", "cli"}})));
    // The reply is 10 characters before the token, 32 of token and 3 after it, 45 in all. The
    // substr(10, 32) that follows relies on this, so the length is checked first.
    ASSERT_EQ(45u, added.size()) << added;
    const std::string token = "X-QORVAL-TOKEN: " + added.substr(10, 32) + "\r\n";
    // With an empty header the request carries neither a token nor a session, and "_user" with
    // "_password" has to identify the user.
    auto change = [&](const std::string& header, const Fields& fields) {
        Fields all = {{"_object", "QorvalAPI"}, {"_action", "changepassword"}};
        all.insert(all.end(), fields.begin(), fields.end());
        return usertest::Body(env.Post(Form(all), header));
    };
    auto failure = [](const std::string& text) { return "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"" + text + "\"}"; };
    const std::string rule =
        "Password should contain a number, a special character and be without spaces with minimum length of 5 characters.";

    const std::string incorrect = "The existing password you entered is incorrect. Please retype your current password!";
    // Without a token "_user" is needed; with one it defaults to the token's user, and no other
    // user's password can be changed with it.
    EXPECT_EQ(failure("Please specify _user"), change("", {{"_password", "x"}, {"_newpassword", "Good1!"}}));
    // The message about a wrong password, instead of the one asking for "_user", shows that the
    // user was taken from the token.
    EXPECT_EQ(failure(incorrect), change(token, {{"_password", "x"}, {"_newpassword", "Good1!"}}));
    // Refused before the password matters: for "admin" the password sent is the right one. An
    // unknown name gets the same answer as an existing one.
    for (const char* other : {"admin", "leo", "nobody"})
        EXPECT_EQ(failure("Authentication failed: _user does not match the authenticated user."),
                  change(token, {{"_user", other}, {"_password", "Adm1n pw!"}, {"_newpassword", "Good1!"}}))
            << other;
    // Each has one defect: four characters, no digit, no special character, no letter, a space.
    // "12345!" shows that a letter is required too, which the message does not mention. The
    // current password is right, so only the rule can refuse.
    for (const char* weak : {"ab1!", "abcd!", "abcd1", "12345!", "ab 1!x"})
        EXPECT_EQ(failure(rule), change(token, {{"_user", "pia"}, {"_password", "Pia pw1!"}, {"_newpassword", weak}})) << weak;
    // "PIA" matches the token's user in another letter case and gets as far as the password check.
    EXPECT_EQ(failure(incorrect), change(token, {{"_user", "PIA"}, {"_password", "wrong"}, {"_newpassword", "Good1!"}}));
    const std::string leoAdded =
        Response(Call(env, admin, Users("AddAccessToken", {{"username", "leo"}, {"description", "cli"}})));
    // Needs its own token, because the token of "pia" would be refused for "leo" before the LDAP
    // check is reached.
    ASSERT_EQ(45u, leoAdded.size()) << leoAdded;
    EXPECT_EQ(failure("The LDAP password cannot be changed!"),
              change("X-QORVAL-TOKEN: " + leoAdded.substr(10, 32) + "\r\n",
                     {{"_user", "leo"}, {"_password", "any"}, {"_newpassword", "Good1!"}}));
    EXPECT_EQ("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"Saved successfully!\"}",
              change("", {{"_user", "pia"}, {"_password", "Pia pw1!"}, {"_newpassword", "Pia-new1"}}));
    EXPECT_TRUE(Refused(env.Login("pia", "Pia pw1!", "127.0.0.14")));
    EXPECT_TRUE(Accepted(env.Login("pia", "Pia-new1", "127.0.0.15")));

    // The administrator's new password goes into "Qorval.ini", the other lines kept.
    EXPECT_EQ("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"Saved successfully!\"}",
              change("", {{"_user", "admin"}, {"_password", "Adm1n pw!"}, {"_newpassword", "Adm1n-new"}}));
    const std::string ini = env.Ini();
    const size_t at = ini.find("Password=");
    ASSERT_NE(std::string::npos, at);
    // "Password=" is 9 characters long, so the value starts at at + 9 and runs to the line end.
    // With at = 11 and the line end at 60, it starts at 20 and has 60 - 11 - 9 = 40 characters.
    const std::string stored = ini.substr(at + 9, ini.find("\r\n", at) - at - 9);
    EXPECT_EQ(0u, stored.find("$pbkdf2-sha256$i=200000$")) << ini;
    // The digest is checked with VerifyPassword, since its text cannot be predicted here.
    EXPECT_EQ(1, VerifyPassword("Adm1n-new", stored.c_str()));
    EXPECT_NE(std::string::npos, ini.find("Custom_key=7\r\n"));
    EXPECT_TRUE(Accepted(env.Login("admin", "Adm1n-new", "127.0.0.16")));

    UserMgr users(nullptr, 0);
    qxString message;
    // Called directly with a user name and no session. An empty new password gives the
    // administrator a general message and other users one of their own.
    EXPECT_EQ(0, users.ChangePassword(nullptr, "Adm1n-new", "", &message, "admin"));
    EXPECT_STREQ("Unable to reset password!", message.GetText());
    EXPECT_EQ(0, users.ChangePassword(nullptr, "Pia-new1", "", &message, "pia"));
    EXPECT_STREQ("Password cannot be empty!", message.GetText());
    // Needed for the next check: an unknown user returns 0 without a message, and the text left
    // from the call before would hide that.
    message.Clear();
    EXPECT_EQ(0, users.ChangePassword(nullptr, "x", "Good1!", &message, "nobody"));
    EXPECT_STREQ("", message.GetText());
    // The change above ended every session of the administrator; a new one changes it again.
    EXPECT_EQ("", SessionUser(admin));
    const std::string again = UserEnv::SessionOf(env.Login("admin", "Adm1n-new", "127.0.0.18"));
    const qxString adminKey(again.c_str());
    // With no name given, the user is taken from the session. Passing the key also tells the call
    // which session to spare.
    EXPECT_EQ(1, users.ChangePassword(&adminKey, "Adm1n-new", "Adm1n-3rd", &message, nullptr)) << "the session's user";
    EXPECT_EQ("admin", SessionUser(again)) << "the session that made the change stays";
    EXPECT_TRUE(Accepted(env.Login("admin", "Adm1n-3rd", "127.0.0.17")));
}

// A new password ends every other session of its user: set by the administrator on the users
// page, or changed by the user through the JSON interface; the session that made the change
// stays, other users' sessions stay.
TEST(UserAdmin, PasswordChangeEndsOtherSessions) {
    UserEnv env("[GENERAL]\r\nPassword=" + QuickHash("admin pw") + "\r\n");
    ASSERT_TRUE(env.Ok()) << env.Error();
    env.AddUser(FixtureUser{"pia", QuickHash("Pia pw1!")});
    env.AddUser(FixtureUser{"ole", QuickHash("Ole pw1!")});
    // Uses EXPECT and not ASSERT, because the fatal checks of GoogleTest return without a value
    // and cannot stand in a lambda that returns one.
    auto login = [&](const char* name, const char* password) {
        const std::string session = UserEnv::SessionOf(env.Login(name, password));
        EXPECT_FALSE(session.empty()) << name;
        return session;
    };
    // Two sessions each for the administrator and "pia", so that the test can tell apart the
    // session that made a change, another one of the same user, and those of others.
    const std::string admin = login("admin", "admin pw"), otherAdmin = login("admin", "admin pw");
    const std::string pia1 = login("pia", "Pia pw1!"), pia2 = login("pia", "Pia pw1!");
    const std::string ole = login("ole", "Ole pw1!");

    // Editing without a new password ends nothing.
    const Fields unchanged = {{"authtype", "qorvalauth"}, {"username", "pia"}, {"_old_username", "pia"},
                              {"_is_notchanged", "on"}};
    // The edit sends the same name and marks the password as unchanged. A rename would end the
    // sessions by itself, as the first test shows.
    EXPECT_EQ(kDone, Response(Call(env, admin, Users("EditUser", unchanged))));
    EXPECT_EQ("pia", SessionUser(pia1));

    const Fields reset = {{"authtype", "qorvalauth"}, {"username", "pia"}, {"_old_username", "pia"},
                          {"_is_notchanged", "off"}, {"password", "Pia-pw2!"}};
    // Here the change comes from the administrator's session, so both sessions of "pia" end;
    // neither of them made it.
    EXPECT_EQ(kDone, Response(Call(env, admin, Users("EditUser", reset))));
    EXPECT_EQ("", SessionUser(pia1));
    EXPECT_EQ("", SessionUser(pia2));
    EXPECT_EQ("admin", SessionUser(admin));
    EXPECT_EQ("admin", SessionUser(otherAdmin));
    EXPECT_EQ("ole", SessionUser(ole));

    // The user's own change: the session it came with stays, the user's other one ends.
    const std::string mine = login("pia", "Pia-pw2!"), elsewhere = login("pia", "Pia-pw2!");
    // The session string already has the form name=value and serves as the whole cookie. It is
    // what marks this session as the one to keep.
    const std::string reply = usertest::Body(
        env.Post(Form({{"_object", "QorvalAPI"}, {"_action", "changepassword"}, {"_user", "pia"},
                         {"_password", "Pia-pw2!"}, {"_newpassword", "Pia-pw3!"}}),
                   "Cookie: " + mine + "\r\n"));
    EXPECT_EQ("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"Saved successfully!\"}", reply);
    EXPECT_EQ("pia", SessionUser(mine));
    EXPECT_EQ("", SessionUser(elsewhere));
    EXPECT_EQ("ole", SessionUser(ole));
    EXPECT_EQ("admin", SessionUser(admin));
}

// One rule for every password a form or the JSON interface sets, with one message: a new user
// and a new password on the users page, the password change of the other web objects (the user
// menu's dialog) and of the JSON interface. The rule counts bytes, classes only ASCII letters
// and digits, and refuses a space; a refused password changes nothing.
TEST(UserAdmin, OnePasswordRuleOnEveryPath) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string rule = UserMgr::kPasswordRule;
    EXPECT_EQ("Password should contain a number, a special character and be without spaces with minimum length of 5 "
              "characters.",
              rule);
    t.env.AddUser(FixtureUser{"pia", QuickHash("Pia pw1!")});
    t.env.AddUser(FixtureUser{"ole", QuickHash("Ole pw1!")});
    t.Restart();
    // Sent without a token or cookie, so the current password must be right each time, or the
    // reply would be about that and not about the rule.
    auto api = [&](const std::string& current, const std::string& fresh) {
        return usertest::Body(t.env.Post(Form({{"_object", "QorvalAPI"}, {"_action", "changepassword"}, {"_user", "ole"},
                                               {"_password", current}, {"_newpassword", fresh}})));
    };
    // The literals with \xc3\xa9 are split before the "1", because a hex escape takes as many hex
    // digits as follow and would swallow it. Counted in bytes, "a", the two bytes and "1" make 4
    // and are too short; with "ab" in front there are 5. The tab in the second last but one group
    // is no space and counts as special.
    struct Case {
        const char* password;
        bool valid;
    } cases[] = {
        {"ab", false},          {"abc", false},         {"ab1!", false} /* four bytes */,
        {"abcd!", false},       {"abcd1", false},       {"12345!", false},
        {"ab 1!x", false},      {"a\xc3\xa9" "1", false} /* four bytes */,
        {"ab1!x", true},        {"ab\xc3\xa9" "1", true} /* a byte past ASCII is special */,
        {"Ab1\tcd", true},      {"Long-enough-9", true},
    };
    // The passwords now in force, updated after each accepted change. The later calls for "ole"
    // must send the current one.
    std::string pia = "Pia pw1!", ole = "Ole pw1!";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(c.valid ? 1 : 0, UserMgr::IsPasswordValid(c.password));
        // A new name for each case, user1 to user12, so that no creation can fail because of a
        // name already in use.
        const std::string name = "user" + std::to_string(++n);
        const Fields create = {{"authtype", "qorvalauth"}, {"username", name}, {"_is_notchanged", "off"},
                               {"password", c.password}};
        EXPECT_EQ(c.valid ? kDone : Refusal(rule), Response(t.Admin(Users("CreateUser", create))));
        // Looks in the table as well, so that a refused creation which still stored a row would be
        // noticed.
        EXPECT_EQ(c.valid ? 1u : 0u, Rows(t.Prefs(), "SELECT 1 FROM user_details WHERE username = '" + name + "'").size());

        const Fields reset = {{"authtype", "qorvalauth"}, {"username", "pia"}, {"_old_username", "pia"},
                              {"_is_notchanged", "off"}, {"password", c.password}};
        EXPECT_EQ(c.valid ? kDone : Refusal(rule), Response(t.Admin(Users("EditUser", reset))));
        if (c.valid) pia = c.password;

        UserMgr users(nullptr, 0);
        qxString message;
        // A fresh message in each round, expected to stay empty on success and to hold the rule on
        // refusal.
        EXPECT_EQ(c.valid ? 1 : 0, users.ChangePassword(nullptr, ole.c_str(), c.password, &message, "ole"));
        EXPECT_STREQ(c.valid ? "" : rule.c_str(), message.GetText());
        // Must come before the request below, which sends this value as the current password. For
        // a valid case that request then changes the password to itself, which is accepted; for a
        // refused one the earlier password is still in force.
        if (c.valid) ole = c.password;

        const std::string answer = api(ole, c.password);
        // The rule is searched for with its quotes, so it must be the complete message. The
        // temporary string lives until the end of the whole expression, which is long enough for
        // find().
        EXPECT_NE(std::string::npos, answer.find(c.valid ? "\"SUCCESS\"" : ("\"" + rule + "\"").c_str())) << answer;
    }
    // The last accepted passwords are the ones that sign in.
    EXPECT_TRUE(Accepted(t.env.Login("pia", pia, "127.0.0.50")));
    EXPECT_TRUE(Accepted(t.env.Login("ole", ole, "127.0.0.51")));
    // The empty password keeps its own message.
    const Fields empty = {{"authtype", "qorvalauth"}, {"username", "nopw"}, {"_is_notchanged", "off"}, {"password", ""}};
    // Although an empty text also breaks the rule, the check for emptiness answers first.
    EXPECT_EQ(Refusal("Password cannot be empty!"), Response(t.Admin(Users("CreateUser", empty))));
}

// Guessing a user's current password through the JSON interface's password change locks the
// user at the guesser's address after five wrong guesses, with a token of that user and with "_user"/"_password" alike:
// the sixth try is refused even with the right password, although the guesser logs in with an
// account of their own from the same address between the guesses.
TEST(UserAdmin, PasswordGuessesThroughTheJsonInterfaceLock) {
    struct Way {
        const char* name;
        bool token;
    };
    for (const Way way : {Way{"token", true}, Way{"name and password", false}}) {
        SCOPED_TRACE(way.name);
        // A new environment for each way, with the users and passwords set up again.
        UserEnv env("[GENERAL]\r\nPassword=" + QuickHash("admin pw") + "\r\n");
        ASSERT_TRUE(env.Ok()) << env.Error();
        env.AddUser(FixtureUser{"pia", QuickHash("Pia pw1!")});
        env.AddUser(FixtureUser{"mal", QuickHash("Mal pw1!")});
        std::string header;
        if (way.token) {
            const std::string admin = UserEnv::SessionOf(env.Login("admin", "admin pw"));
            const std::string added =
                Response(Call(env, admin, Users("AddAccessToken", {{"username", "pia"}, {"description", "cli"}})));
            ASSERT_EQ(45u, added.size()) << added;
            header = "X-QORVAL-TOKEN: " + added.substr(10, 32) + "\r\n";
        }
        // The lock-outs' clock stands still from here.
        static std::atomic<int64_t> now{5000000};
        // The variable is static so that a lambda without captures can read it. It keeps its value
        // over both rounds: the first runs at 5000000, the second starts at 5000031.
        UserMgr::SetClockForTest([] { return now.load(); });
        // The new password satisfies the rule, so a failure can only come from the current
        // password or the lock.
        auto change = [&](const char* current) {
            return usertest::Body(env.Post(Form({{"_object", "QorvalAPI"}, {"_action", "changepassword"},
                                                   {"_user", "pia"}, {"_password", current},
                                                   {"_newpassword", "Owned1!x"}}),
                                             header, "127.0.0.40"));
        };
        for (int guess = 1; guess <= 5; ++guess) {
            // A successful login from the same address must not clear the count held against
            // "pia".
            EXPECT_TRUE(Accepted(env.Login("mal", "Mal pw1!", "127.0.0.40"))) << "the guesser's own login";
            EXPECT_NE(std::string::npos, change(("guess" + std::to_string(guess)).c_str()).find("FAILURE")) << guess;
        }
        const std::string sixth = change("Pia pw1!");
        EXPECT_NE(std::string::npos, sixth.find("\"STATUS\": \"FAILURE\"")) << sixth;
        // The message is checked only for the token; for the other way the test asks for no more
        // than a failure.
        if (way.token) {
            EXPECT_NE(std::string::npos, sixth.find("User Locked: Too many failed login attempts")) << sixth;
        }
        // Still 5 after six tries: the refused sixth one is not counted as a further failure.
        EXPECT_EQ(5, LoginLockout::GetFailures("127.0.0.40"));
        EXPECT_TRUE(usertest::LockedFor(env.Login("pia", "Pia pw1!", "127.0.0.40"), 30)) << "locked where the guesses came from";
        // The lock holds for this user at one address only. The old password working here also
        // shows that the sixth request changed nothing.
        EXPECT_TRUE(Accepted(env.Login("pia", "Pia pw1!", "127.0.0.41"))) << "free elsewhere; the password was not changed";
        // The lock lasts 30 seconds, so 31 is just past its end; moving the clock avoids a real
        // wait.
        now += 31;
        EXPECT_TRUE(Accepted(env.Login("pia", "Pia pw1!", "127.0.0.40")));
        // Takes the test's clock away again, so that the next round's set-up and later tests do
        // not run on the fixed time.
        UserMgr::SetClockForTest(nullptr);
    }
}

}  // namespace
