// The action "Login" and the checks by session over the dispatcher: the administrator's
// password, the cookie, legacy password forms, both lock-outs, the alias, roles, logout, the
// JSON interface's name-and-password check and its chart request validation.
#include <curl/curl.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "src/qxjson.h"
#include "src/qxsecret.h"
#include "tests/common/tlscert.h"
#include "tests/web/user_test_util.h"
#include "web/role.h"
#include "web/rolemgr.h"
#include "web/user.h"
#include "web/usermgr.h"

namespace {

using usertest::Accepted;
using usertest::Body;
using usertest::FixtureUser;
using usertest::LockedFor;
using usertest::QuickHash;
using usertest::Refused;
using usertest::Rows;
using usertest::UserEnv;

std::atomic<int64_t> g_now{1000000};
int64_t TestClock() { return g_now.load(); }

const char kAllFlags[] =
    "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": [{ \"HasServerEdit\":\"1\", \"HasKillQuery\":\"1\", "
    "\"HasFlushStatus\":\"1\", \"HasCloseAlert\":\"1\", \"HasShowLiterals\":\"1\", \"HasMointors\":\"1\", "
    "\"HasRealtime\":\"1\", \"HasQueryAnalyzer\":\"1\", \"HasReplication\":\"1\", \"HasProcesslist\":\"1\", "
    "\"HasCharts\":\"1\", \"HasServerConfig\":\"1\", \"HasServers\":\"1\", \"HasAuditLog\":\"1\", \"IsAdmin\":\"1\", "
    "\"IsLdapAuth\":\"0\", \"AddServerOnboarding\":\"0\", \"MonitorGroupOnboarding\":\"0\", \"HasRole\":\"0\", "
    "\"AssignedRoleId\":\"0\", \"AuthSuccess\": \"true\" }], \"ExtendedResponse\": [{\"last_notification_change_ts\" : ";

std::string User(const std::string& session) {
    qxString name;
    g_SessionMgr->GetUserName(qxString(session.c_str()), name);
    return name.GetText();
}

int Failures(const char* name) {
    int n = -1;
    UserMgr::WithUserForTest(name, [&](::User& u) { n = u.GetFailedLogins(); });
    return n;
}

// The administrator logs in with the INI password in each stored form; a form older than
// today's is replaced at that login, other INI lines kept. Empty names mean "admin".
TEST(Login, AdministratorCookieAndFlags) {
    struct Case {
        const char* what;
        std::string stored;
    } cases[] = {{"pbkdf2 with few iterations", QuickHash("Adm1n pass")},
                 {"legacy md5", usertest::Md5Hex("Adm1n pass")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserEnv env("[GENERAL]\r\nPassword=" + c.stored + "\r\nCustom_key=7\r\n");
        ASSERT_TRUE(env.Ok()) << env.Error();
        EXPECT_TRUE(Refused(env.Login("admin", "wrong")));
        const std::string reply = env.Login("admin", "Adm1n pass");
        EXPECT_EQ(0u, Body(reply).find(kAllFlags)) << reply;
        const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
        EXPECT_TRUE(std::regex_search(head, std::regex("\r\nSet-Cookie: SessionID=[0-9a-f]{32}; Max-Age=2592000;path=/;"
                                                       "httponly; SameSite=Strict\r\n")))
            << head;
        EXPECT_NE(std::string::npos, head.find("Content-Type: text/plain"));
        EXPECT_EQ("admin", User(UserEnv::SessionOf(reply)));

        const std::string ini = env.Ini();
        EXPECT_NE(std::string::npos, ini.find("Password=$pbkdf2-sha256$i=200000$")) << ini;
        EXPECT_NE(std::string::npos, ini.find("Custom_key=7")) << ini;
        // The new form logs in, from an empty name too.
        const std::string again = env.Login("", "Adm1n pass");
        EXPECT_TRUE(Accepted(again)) << again;
        EXPECT_EQ("admin", User(UserEnv::SessionOf(again)));
        EXPECT_NE(UserEnv::SessionOf(reply), UserEnv::SessionOf(again));
    }
}

// An empty typed password never logs anyone in, also against a stored empty form.
TEST(Login, EmptyPasswordsNeverLogIn) {
    UserEnv env;  // no INI Password
    ASSERT_TRUE(env.Ok()) << env.Error();
    env.AddUser(FixtureUser{"nopass", ""});
    int host = 20;  // one address per attempt: the address lock-out stays out of the way
    for (const char* name : {"admin", "", "nopass", "unknown"}) {
        EXPECT_TRUE(Refused(env.Login(name, "", "127.0.0." + std::to_string(host++)))) << name;
        EXPECT_TRUE(Refused(env.Login(name, "x", "127.0.0." + std::to_string(host++)))) << name;
    }
}

TEST(Login, LegacyUserPasswordIsUpgraded) {
    UserEnv env;
    ASSERT_TRUE(env.Ok()) << env.Error();
    env.AddUser(FixtureUser{"legacy", usertest::Md5Hex("secret")});
    EXPECT_TRUE(Refused(env.Login("legacy", "Secret")));
    EXPECT_TRUE(Accepted(env.Login("LEGACY", "secret")));
    std::vector<std::string> stored = Rows(env.Prefs(), "SELECT password FROM user_details WHERE username = 'legacy'");
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ(0u, stored[0].find("$pbkdf2-sha256$i=200000$")) << stored[0];
    EXPECT_EQ(1, VerifyPassword("secret", stored[0].c_str()));
    EXPECT_TRUE(Accepted(env.Login("legacy", "secret")));
}

// A user's own failures lock that user at the address they came from: four pass, the fifth
// locks for 30 s and the sixth for 60 s there, while the right password from another address
// logs in at once (the administrator included, so guesses from one place never keep the owner
// out of another). Only a login from the failing address clears its count.
TEST(Login, UserLockOutStaysWithTheAddress) {
    struct Case {
        const char* name;
        bool administrator;
    } cases[] = {{"carol", false}, {"admin", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserEnv env(c.administrator ? "[GENERAL]\r\nPassword=" + QuickHash("right") + "\r\n" : std::string());
        ASSERT_TRUE(env.Ok()) << env.Error();
        if (!c.administrator) env.AddUser(FixtureUser{c.name, QuickHash("right")});
        g_now = 1000000;
        UserMgr::SetClockForTest(TestClock);
        const std::string guesser = "127.0.0.3", owner = "127.0.0.4";

        for (int i = 1; i <= 5; ++i) {
            EXPECT_TRUE(Refused(env.Login(c.name, "wrong", guesser))) << i;
            EXPECT_EQ(i, Failures(c.name));
        }
        g_now += 10;
        const std::string locked = env.Login(c.name, "right", guesser);
        EXPECT_TRUE(LockedFor(locked, 20)) << locked;
        EXPECT_TRUE(env.Logged("usermgr", std::string("user ") + c.name + " locked due to too many failed login attempts"));
        EXPECT_EQ(5, LoginLockout::GetFailures(guesser.c_str())) << "nothing counts while locked";

        const std::string elsewhere = env.Login(c.name, "right", owner);
        EXPECT_TRUE(Accepted(elsewhere)) << elsewhere;
        EXPECT_TRUE(LockedFor(env.Login(c.name, "right", guesser), 20)) << "a login elsewhere clears nothing here";

        g_now += 21;  // 31 s after the fifth failure
        EXPECT_TRUE(Refused(env.Login(c.name, "wrong", guesser)));
        g_now += 1;
        EXPECT_TRUE(LockedFor(env.Login(c.name, "right", guesser), 59));
        EXPECT_TRUE(Accepted(env.Login(c.name, "right", owner))) << "still free elsewhere";
        g_now += 60;
        EXPECT_TRUE(Accepted(env.Login(c.name, "right", guesser)));
        EXPECT_EQ(0, LoginLockout::GetFailures(guesser.c_str()));
        EXPECT_EQ(0, Failures(c.name));
        UserMgr::SetClockForTest(nullptr);
    }
}

// Per address: failures over many names, unknown ones included, lock the address while another
// address still logs in; the JSON interface's checks count and are refused there as well.
TEST(Login, AddressLockOut) {
    UserEnv env;
    ASSERT_TRUE(env.Ok()) << env.Error();
    env.AddUser(FixtureUser{"dave", QuickHash("dave pw")});
    g_now = 2000000;
    UserMgr::SetClockForTest(TestClock);

    const char* names[] = {"nobody1", "dave", "nobody2", "nobody3", "nobody4"};
    for (const char* name : names) EXPECT_TRUE(Refused(env.Login(name, "guess", "127.0.0.2"))) << name;
    EXPECT_EQ(5, LoginLockout::GetFailures("127.0.0.2"));
    EXPECT_EQ(1, Failures("dave"));
    EXPECT_TRUE(LockedFor(env.Login("dave", "dave pw", "127.0.0.2"), 30));
    EXPECT_TRUE(env.Logged("usermgr", "client 127.0.0.2 locked due to too many failed login attempts"));
    EXPECT_TRUE(Accepted(env.Login("dave", "dave pw", "127.0.0.3")));

    const std::string apiRefused = "\"RESPONSE\": \"Authentication failed; check your username/password.\"}";
    const std::string apiAccepted = "\"RESPONSE\": \"Please specify valid _action\"}";
    const std::string apiForm = "_object=QorvalAPI&_action=GetServers&_user=dave&_password=dave%20pw";
    EXPECT_NE(std::string::npos, env.Post(apiForm, "", "127.0.0.2").find(apiRefused)) << "refused while locked";
    EXPECT_NE(std::string::npos, env.Post(apiForm, "", "127.0.0.3").find(apiAccepted));
    // The password only counts from the form body: in the query it is refused before anything runs.
    const std::string query = usertest::ExchangeFrom(
        env.Port(), "127.0.0.3", "GET /x?_object=QorvalAPI&_action=GetServers&_user=dave&_password=dave%20pw HTTP/1.1\r\n\r\n");
    EXPECT_NE(std::string::npos,
              query.find("\"RESPONSE\": \"Secret parameters are accepted only in the body of a POST request.\"}"))
        << query;

    for (int i = 0; i < 5; ++i)
        EXPECT_NE(std::string::npos,
                  env.Post("_object=QorvalAPI&_action=GetServers&_user=ghost&_password=x", "", "127.0.0.4").find(apiRefused));
    EXPECT_TRUE(LockedFor(env.Login("dave", "dave pw", "127.0.0.4"), 30)) << "the JSON interface's failures count";

    g_now += 30;
    EXPECT_TRUE(Accepted(env.Login("dave", "dave pw", "127.0.0.2")));
    EXPECT_EQ(4, LoginLockout::GetFailures("127.0.0.2")) << "a login clears only its own name's failures";
    EXPECT_TRUE(Refused(env.Login("nobody1", "guess", "127.0.0.2")));
    EXPECT_TRUE(LockedFor(env.Login("dave", "dave pw", "127.0.0.2"), 30)) << "the other names still count";
}

// One user's ceiling across addresses (injected clock): 160 wrong passwords from 40 addresses, 4
// each, are checked 51 times (50, then one turn); later logins from addresses the user never
// signed in from wait their turn (1, 2, 3 s ...), uncounted, with the right password too, while
// the user's own address signs in at once; once the failures leave the 10-minute window every
// address goes on at once again. The JSON interface's checks take the same turns.
TEST(Login, GuessesAtOneUserFromManyAddressesTakeTurns) {
    UserEnv env("[GENERAL]\r\nPassword=" + QuickHash("right") + "\r\n");
    ASSERT_TRUE(env.Ok()) << env.Error();
    g_now = 3000000;
    UserMgr::SetClockForTest(TestClock);
    const std::string owner = "127.0.0.4";
    ASSERT_TRUE(Accepted(env.Login("admin", "right", owner)));

    int tried = 0, slowed = 0;
    for (int a = 0; a < 40; ++a) {
        for (int i = 0; i < 4; ++i) {
            const std::string reply = env.Login("admin", "wrong", "127.0.4." + std::to_string(a + 1));
            if (Refused(reply))
                ++tried;
            else if (LockedFor(reply, 1))
                ++slowed;
        }
    }
    EXPECT_EQ(LoginLockout::kUserCeiling + 1, tried);
    EXPECT_EQ(160 - LoginLockout::kUserCeiling - 1, slowed);
    EXPECT_EQ(LoginLockout::kUserCeiling, LoginLockout::GetUserFailures("ADMIN", g_now)) << "the last 50 are kept";
    EXPECT_TRUE(env.Logged("usermgr", "user admin locked due to too many failed login attempts"));

    EXPECT_TRUE(Accepted(env.Login("admin", "right", owner))) << "the owner's address at once";
    EXPECT_TRUE(Refused(env.Login("admin", "wrong", owner))) << "and checked there";
    const std::string unknown = "127.0.5.1";
    EXPECT_TRUE(LockedFor(env.Login("admin", "right", unknown), 1)) << "the right password waits its turn too";
    g_now += 1;
    EXPECT_TRUE(Accepted(env.Login("admin", "right", unknown)));
    EXPECT_TRUE(LockedFor(env.Login("admin", "wrong", "127.0.5.2"), 2)) << "the wait grows";
    const std::string api = "_object=QorvalAPI&_action=GetServers&_user=admin&_password=right";
    const std::string apiRefused = "\"RESPONSE\": \"Authentication failed; check your username/password.\"}";
    EXPECT_NE(std::string::npos, env.Post(api, "", "127.0.5.3").find(apiRefused)) << "the JSON interface waits too";
    g_now += 2;
    EXPECT_TRUE(Refused(env.Login("admin", "wrong", "127.0.5.2")));
    EXPECT_TRUE(LockedFor(env.Login("admin", "wrong", "127.0.5.4"), 3));
    // 127.0.5.1 signed in: now one of the user's own addresses.
    EXPECT_TRUE(Accepted(env.Login("admin", "right", unknown)));

    g_now += LoginLockout::kUserWindowSeconds;
    EXPECT_EQ(0, LoginLockout::GetUserFailures("admin", g_now));
    EXPECT_TRUE(Refused(env.Login("admin", "wrong", "127.0.5.5"))) << "below the ceiling: checked at once";
    EXPECT_TRUE(Accepted(env.Login("admin", "right", "127.0.5.6")));
    UserMgr::SetClockForTest(nullptr);
}

// The addresses a user signed in from are its own for good: neither a flood of failed logins
// under more made-up names than the lock-out keeps (4,200, recorded as refused logins record
// them) nor a restart (the stores freed and loaded again, every lock-out forgotten) takes them
// away, so while 52 guesses from 13 addresses hold the user's ceiling its own address signs in
// at once and a fresh one still waits its turn. They are stored with the user, at most 32, the
// latest last, and follow a rename.
TEST(Login, KnownAddressesOutlastFloodsAndRestarts) {
    struct Case {
        const char* name;
        bool administrator;
    } cases[] = {{"admin", true}, {"carol", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserEnv env(c.administrator ? "[GENERAL]\r\nPassword=" + QuickHash("right") + "\r\n" : std::string());
        ASSERT_TRUE(env.Ok()) << env.Error();
        if (!c.administrator) env.AddUser(FixtureUser{c.name, QuickHash("right")});
        g_now = 4000000;
        UserMgr::SetClockForTest(TestClock);
        const std::string owner = "127.0.0.4";
        auto locked = [](const std::string& reply) {
            return reply.find("User Locked: Too many failed login attempts") != std::string::npos;
        };
        // 52 wrong passwords from 13 addresses (4 each, under the address lock), then a fresh
        // address and the owner's.
        auto guessThenSignIn = [&](int round) {
            for (int a = 1; a <= 13; ++a)
                for (int i = 0; i < 4; ++i) env.Login(c.name, "wrong", "127.0." + std::to_string(round) + "." + std::to_string(a));
            EXPECT_TRUE(locked(env.Login(c.name, "right", "127.0." + std::to_string(round) + ".99")))
                << "the ceiling holds for a fresh address";
            const std::string own = env.Login(c.name, "right", owner);
            EXPECT_TRUE(Accepted(own)) << "the owner's address at once\n" << own;
        };
        ASSERT_TRUE(Accepted(env.Login(c.name, "right", owner)));

        for (int n = 0; n < 4200; ++n) {
            const std::string address = "127.1." + std::to_string(n / 4 / 250) + "." + std::to_string(n / 4 % 250 + 1);
            LoginLockout::RecordFailure(address.c_str(), ("junk" + std::to_string(n)).c_str(), g_now);
        }
        guessThenSignIn(10);

        UserMgr::FreeUserStore();
        LoginLockout::Reset();
        { UserMgr load(nullptr, 0); }
        g_now += LoginLockout::kUserWindowSeconds;
        guessThenSignIn(11);
        const std::string stored = "SELECT pref_value FROM pref_master WHERE pref_key = 'login_addresses'";
        EXPECT_EQ(std::vector<std::string>{owner}, Rows(env.Prefs(), stored));
        UserMgr::SetClockForTest(nullptr);
    }
}

// At most 32 addresses per user are kept, the oldest going first; a rename keeps them.
TEST(Login, KnownAddressesAreBoundedAndFollowARename) {
    UserEnv env;
    ASSERT_TRUE(env.Ok()) << env.Error();
    env.AddUser(FixtureUser{"dora", QuickHash("right")});
    std::string expected;
    for (int a = 1; a <= 40; ++a) {
        const std::string address = "127.0.8." + std::to_string(a);
        ASSERT_TRUE(Accepted(env.Login("dora", "right", address))) << address;
        if (a > 40 - ::User::kKnownAddresses) expected += (expected.empty() ? "" : " ") + address;
    }
    // Signing in again from a known address stores nothing new.
    ASSERT_TRUE(Accepted(env.Login("dora", "right", "127.0.8.20")));
    const std::string stored = "SELECT pref_value FROM pref_master WHERE pref_key = 'login_addresses'";
    EXPECT_EQ(std::vector<std::string>{expected}, Rows(env.Prefs(), stored));
    auto known = [](const char* name, const char* address) {
        int yes = -1;
        UserMgr::WithUserForTest(name, [&](::User& u) { yes = u.IsKnownAddress(address); });
        return yes;
    };
    EXPECT_EQ(0, known("dora", "127.0.8.8"));
    EXPECT_EQ(1, known("dora", "127.0.8.9"));
    EXPECT_EQ(1, known("dora", "127.0.8.40"));

    const std::string admin = "SessionID=7d112233445566778899aabbccddeeff";
    g_SessionMgr->AddSession(qxString(admin.c_str()), time(nullptr), 0, qxString("admin"));
    const std::string edit = env.Post(
        "_object=UserMgr&_action=EditUser&_old_username=dora&username=dorothy&authtype=qorvalauth&_is_notchanged=on",
        "Cookie: " + admin + "\r\n");
    ASSERT_NE(std::string::npos, edit.find("\"ResponseCode\":\"0\"")) << edit;
    EXPECT_EQ(1, known("dorothy", "127.0.8.40"));
    UserMgr::FreeUserStore();
    { UserMgr load(nullptr, 0); }
    EXPECT_EQ(1, known("dorothy", "127.0.8.40")) << "stored under the user's id";
    EXPECT_EQ(0, known("dorothy", "127.0.8.8"));
}

// Requests without a password count toward no lock-out: twenty anonymous logins and JSON
// interface calls from one address leave the administrator free to log in, from another address
// and from that one.
TEST(Login, AnonymousRequestsLockNobodyOut) {
    UserEnv env("[GENERAL]\r\nPassword=" + QuickHash("admin pw") + "\r\n");
    ASSERT_TRUE(env.Ok()) << env.Error();
    const std::string apiRefused = "\"RESPONSE\": \"Authentication failed; check your username/password.\"}";
    const char* forms[] = {
        "_object=Login&_action=Login&username=&password=",
        "_object=Login&_action=Login",
        "_object=Login&_action=Login&username=admin&password=",
        "_object=QorvalAPI&_action=GetServers",
        "_object=QorvalAPI&_action=GetServers&_user=admin&_password=",
    };
    for (const char* form : forms) {
        for (int i = 0; i < 20; ++i) {
            const std::string reply = env.Post(form, "", "127.0.0.50");
            ASSERT_TRUE(Refused(reply) || reply.find(apiRefused) != std::string::npos) << form << "\n" << reply;
        }
    }
    EXPECT_EQ(0, LoginLockout::GetFailures("127.0.0.50"));
    EXPECT_EQ(0, Failures("admin"));
    EXPECT_TRUE(Accepted(env.Login("admin", "admin pw", "127.0.0.51")));
    EXPECT_TRUE(Accepted(env.Login("admin", "admin pw", "127.0.0.50")));
}

TEST(Login, AdministratorAlias) {
    UserEnv env("[GENERAL]\r\nPassword=" + QuickHash("alias pw") + "\r\n");
    ASSERT_TRUE(env.Ok()) << env.Error();
    { UserMgr first(nullptr, 0); }  // the administrator gets id 1
    env.Sql("INSERT INTO pref_master VALUES (1, 'admin', 'dba')");
    EXPECT_TRUE(Refused(env.Login("admin", "alias pw")));
    EXPECT_TRUE(Refused(env.Login("", "alias pw")));
    const std::string reply = env.Login("DBA", "alias pw");
    ASSERT_TRUE(Accepted(reply)) << reply;
    EXPECT_EQ("admin", User(UserEnv::SessionOf(reply)));
    UserMgr checker(nullptr, 0);
    qxString alias;
    EXPECT_EQ(1, checker.GetAliasOfAdmin(alias));
    EXPECT_STREQ("dba", alias.GetText());
}

// Roles decide for users that have one: masks, a role named "ADMIN", tags and tabs; a deleted
// role refuses the login and every check without blocking later store writes.
TEST(Login, RolesAndPermissionChecks) {
    UserEnv env;
    ASSERT_TRUE(env.Ok()) << env.Error();
    env.Sql("INSERT INTO role_details (id, rolename, permissions, isadmin, tabs, allowed_tags) VALUES "
            "(20, 'ADMIN', 0, 0, 0, ''), (21, 'viewer', 4, 0, 1, 'web'), (22, 'gone-soon', 1, 0, 511, '')");
    FixtureUser ops{"ops", QuickHash("pw")};
    ops.permissions = 1 | 8;
    env.AddUser(ops);
    FixtureUser boss{"boss", QuickHash("pw")};
    boss.hasRole = 1;
    boss.roleId = 20;
    env.AddUser(boss);
    FixtureUser viewer{"viewer", QuickHash("pw")};
    viewer.hasRole = 1;
    viewer.roleId = 21;
    viewer.permissions = 31;  // the user's own bits do not count while it has a role
    env.AddUser(viewer);
    FixtureUser orphan{"orphan", QuickHash("pw")};
    orphan.hasRole = 1;
    orphan.roleId = 99;
    env.AddUser(orphan);
    FixtureUser fivebits{"fivebits", QuickHash("pw")};
    fivebits.permissions = 31;
    env.AddUser(fivebits);

    ConnectionDetails web, legacy;
    web.name.SetAs("web1");
    web.tags.SetAs("web");
    legacy.name.SetAs("legacy1");
    legacy.tags.SetAs("legacy");
    ASSERT_EQ(1, g_ConfigMgr->Add(web)) << env.Log();
    ASSERT_EQ(1, g_ConfigMgr->Add(legacy)) << env.Log();

    std::map<std::string, std::string> sessions;
    for (const char* name : {"ops", "boss", "viewer", "fivebits"}) {
        std::string reply = env.Login(name, "pw");
        ASSERT_TRUE(Accepted(reply)) << name << reply;
        sessions[name] = UserEnv::SessionOf(reply);
    }
    // A role-bound own-password user: IsAdmin before the onboarding flags, IsLdapAuth after them.
    EXPECT_NE(std::string::npos,
              env.Login("viewer", "pw").find("\"HasServerEdit\":\"0\", \"HasKillQuery\":\"0\", \"HasFlushStatus\":\"1\", "
                                             "\"HasCloseAlert\":\"0\", \"HasShowLiterals\":\"0\", \"HasMointors\":\"1\", "
                                             "\"HasRealtime\":\"0\", \"HasQueryAnalyzer\":\"0\", \"HasReplication\":\"0\", "
                                             "\"HasProcesslist\":\"0\", \"HasCharts\":\"0\", \"HasServerConfig\":\"0\", "
                                             "\"HasServers\":\"0\", \"HasAuditLog\":\"0\", \"IsAdmin\":\"0\", "
                                             "\"AddServerOnboarding\":\"0\", \"MonitorGroupOnboarding\":\"0\", "
                                             "\"IsLdapAuth\":\"0\", \"HasRole\":\"1\", \"AssignedRoleId\":\"21\", "
                                             "\"AuthSuccess\": \"true\""));

    UserMgr checker(nullptr, 0);
    struct Case {
        const char* user;
        int mask;
        int allowed;
    } cases[] = {{"ops", 1, 1},    {"ops", 8, 1},     {"ops", 9, 1},    {"ops", 2, 0},     {"ops", 32, 0},
                 {"boss", 63, 1},  {"boss", 32, 1},   {"viewer", 4, 1}, {"viewer", 1, 0},  {"viewer", 5, 0},
                 {"fivebits", 31, 1}, {"fivebits", 32, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.allowed, checker.ValidateAction(qxString(sessions[c.user].c_str()), c.mask)) << c.user << " " << c.mask;
    EXPECT_EQ(1, checker.HasAllPermissions(qxString(sessions["fivebits"].c_str())));
    EXPECT_EQ(0, checker.HasAllPermissions(qxString(sessions["ops"].c_str())));
    EXPECT_EQ(0, checker.ValidateAction(qxString("SessionID=ffffffffffffffffffffffffffffffff"), 0));

    // Tags: the viewer's role sees web and untagged servers; unknown names give an empty record.
    const qxString viewerKey(sessions["viewer"].c_str());
    EXPECT_EQ(1, checker.HasServerAccessByName(viewerKey, "web1"));
    EXPECT_EQ(0, checker.HasServerAccessByName(viewerKey, "legacy1"));
    EXPECT_EQ(1, checker.HasServerAccessByName(viewerKey, "not-listed"));
    EXPECT_EQ(1, checker.HasServerAccessByName(qxString(sessions["boss"].c_str()), "legacy1"));
    EXPECT_EQ(0, checker.CanEditServersWithTag(viewerKey, "web")) << "no edit bit in the role";
    EXPECT_EQ(1, checker.HasTagAccessForList("boss", "legacy1", ""));
    EXPECT_EQ(0, checker.HasTagAccessForList("viewer", "legacy1", ""));
    EXPECT_EQ(0, checker.HasTagAccessForList("viewer", "", "web,,web")) << "an empty tag is tested like any other";

    // Tabs by user name follow the role: the viewer has Monitors only.
    EXPECT_EQ(1, checker.CheckUserTabPermission("viewer", "web1", 0));
    EXPECT_EQ(0, checker.CheckUserTabPermission("viewer", "web1", 1));
    EXPECT_STREQ("\"-1\"", checker.m_body.GetText());
    EXPECT_STREQ(", \"ResponseMsg\": \"Permission denied. User does not have dashboard permission.\"",
                 checker.GetEnvelopeMembers().GetText());
    EXPECT_EQ(0, checker.CheckUserTabPermission("nobody", "web1", 1));

    // A deleted role: the login is refused without a cookie, checks refuse, and the store is
    // not left locked.
    const std::string orphanReply = env.Login("orphan", "pw");
    EXPECT_NE(std::string::npos,
              orphanReply.find("{\"STATUS\": \"FAILURE\", \"RESPONSE\": [{ \"ErrorMsg\":\"Authentication failed: Internal "
                               "Error!\", \"AuthSuccess\": \"false\" }]}"))
        << orphanReply;
    EXPECT_EQ(std::string::npos, orphanReply.find("Set-Cookie"));
    qxString orphanKey("SessionID=0000000000000000000000000000aaaa");
    g_SessionMgr->AddSession(orphanKey, time(nullptr), 0, qxString("orphan"));
    EXPECT_EQ(0, checker.ValidateAction(orphanKey, 0));
    EXPECT_TRUE(env.Logged("usermgr", "ValidateAction: unable to get role details"));
    EXPECT_EQ(0, checker.CanEditServersWithTag(orphanKey, ""));
    EXPECT_TRUE(env.Logged("usermgr", "CanEditServersWithTag: unable to get role details"));
    {
        UserMgr action(nullptr, 0);
        action.SetSessionId(orphanKey);
        const UserMgr::UserActionEntry probe = {"Probe", 32, &UserMgr::Logout};
        EXPECT_EQ(0, action.RunAction(probe));
        EXPECT_STREQ("[{\"ResponseCode\":\"-1\", \"ResponseMsg\":\"Internal Error!\"}]", action.m_body.GetText());
        UserMgr denied(nullptr, 0);
        denied.SetSessionId(qxString(sessions["ops"].c_str()));
        EXPECT_EQ(0, denied.RunAction(probe));
        EXPECT_STREQ("[{\"ResponseCode\":\"-1\", \"ResponseMsg\":\"Permission denied!\"}]", denied.m_body.GetText());
    }
    ::User extra;
    extra.SetName("after");
    EXPECT_EQ(1, checker.SaveToDB(extra, -1));
    EXPECT_TRUE(Accepted(env.Login("ops", "pw"))) << "nothing stays locked";
}

// Logout ends every session the Cookie header names; a call without a session is sent to the
// login page; an unknown action too.
TEST(Login, LogoutAndRedirects) {
    UserEnv env("[GENERAL]\r\nPassword=" + QuickHash("pw") + "\r\n");
    ASSERT_TRUE(env.Ok()) << env.Error();
    const std::string first = UserEnv::SessionOf(env.Login("admin", "pw"));
    const std::string second = UserEnv::SessionOf(env.Login("admin", "pw"));
    ASSERT_FALSE(first.empty());
    std::string reply = env.Post("_object=UserMgr&_action=Logout", "Cookie: " + first + "; theme=dark; " + second + "\r\n");
    EXPECT_NE(std::string::npos, Body(reply).find("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"Redirecting to login page\""))
        << reply;
    EXPECT_EQ("", User(first));
    EXPECT_EQ("", User(second));

    const std::string redirect = "{\"STATUS\": \"REDIRECT\", \"RESPONSE\": \"mlogin.html\"";
    EXPECT_EQ(0u, Body(env.Post("_object=Login&_action=Logout")).find(redirect)) << "no session";
    const std::string third = UserEnv::SessionOf(env.Login("admin", "pw"));
    EXPECT_EQ(0u, Body(env.Post("_object=UserMgr&_action=CreateUsers", "Cookie: " + third + "\r\n")).find(redirect))
        << "an unknown action";
    EXPECT_EQ(0u, Body(env.Post("_object=UserMgr&_action=lOGOUT", "Cookie: " + third + "\r\n"))
                      .find("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"Redirecting to login page\""))
        << "action names in any letter case";
}

// Over TLS the cookie is marked Secure.
TEST(Login, SecureCookieOverTls) {
    UserEnv env("[GENERAL]\r\nPassword=" + QuickHash("pw") + "\r\n");
    ASSERT_TRUE(env.Ok()) << env.Error();
    qvtest::TempDir dir("qv_login_tls");
    const std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
    ASSERT_TRUE(qvtest::MakeSelfSignedCertificate(cert, key));
    qxTlsServerContext context;
    qxString error;
    ASSERT_TRUE(context.Load(cert.c_str(), key.c_str(), error)) << error.GetText();

    loopback::Listener listener;
    ASSERT_TRUE(listener.Ok());
    std::thread server([&] {
        qxHttpRequest request(listener.AcceptOne(), g_MainLog, nullptr, nullptr, 0);
        if (request.StartServerTls(context, 10000) && request.ReadRequest()) DispatchRequest(&request, 0, nullptr);
    });
    std::string reply;
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(listener.Port()) + "/x";
    const std::string form = "_object=Login&_action=Login&username=admin&password=pw";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADER, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    server.join();
    ASSERT_EQ(CURLE_OK, rc) << curl_easy_strerror(rc);
    EXPECT_TRUE(std::regex_search(reply, std::regex("Set-Cookie: SessionID=[0-9a-f]{32}; Max-Age=2592000;path=/;"
                                                    "httponly; SameSite=Strict; Secure\r\n")))
        << reply;
}

// The validation of the JSON interface's chart and monitor requests, test by test.
TEST(Login, ChartRequestValidation) {
    UserEnv env;
    ASSERT_TRUE(env.Ok()) << env.Error();
    ConnectionDetails db1, hidden;
    db1.name.SetAs("db1");
    hidden.name.SetAs("hidden");
    hidden.tags.SetAs("secret");
    ASSERT_EQ(1, g_ConfigMgr->Add(db1));
    ASSERT_EQ(1, g_ConfigMgr->Add(hidden));
    ASSERT_TRUE(env.UseDashboards({"Sales \"Q\"", "Ops"}));
    FixtureUser analyst{"analyst", "x"};
    env.AddUser(analyst);
    env.Sql("UPDATE user_details SET dashboards_list = 'Sales \"Q\":false,Ops:true' WHERE username = 'analyst'");
    FixtureUser blind{"blind", "x"};
    blind.tabs = 0;
    env.AddUser(blind);
    { UserMgr load(nullptr, 0); }

    struct Case {
        const char* query;
        const char* body;  // the envelope's RESPONSE, "" when the request passes
    } cases[] = {
        {"_action=GetMonitorValue", "\"_user cannot be empty.\""},
        {"_action=GetMonitorValue&_user=analyst", "\"_server name cannot be empty.\""},
        {"_action=GetMonitorValue&_user=analyst&_server=nope", "\"Please specify valid _server name..\""},
        {"_action=GetMonitorValue&_user=analyst&_server=db1&_type=History", "\"Please specify valid _type..\""},
        {"_action=GetMonitorTrendValues&_user=analyst&_server=db1&_type=delta&_starttime=5",
         "\"_starttime or _endtime cannot be empty.!!!!\""},
        {"_action=GetMonitorTrendValues&_user=analyst&_server=db1&_type=delta&_starttime=9&_endtime=5",
         "\"_starttime cannot be greater than _endtime.!!!!\""},
        {"_action=GetMonitorValue&_user=analyst&_server=db1&_type=current&_group_id=1&_counter_id=x",
         "\"Invalid _group_id or _counter_id.!!!!\""},
        {"_action=GetChartValues&_user=analyst&_server=db1&_type=HISTORY&_group_id=1&_counter_id=2",
         "\"_dashboard name cannot be empty!\""},
        {"_action=GetAllChartsValues&_user=analyst&_server=db1&_dashboard=Nope", "\"The given _dashboard name is invalid.\""},
        {"_action=GetAllChartsValues&_user=analyst&_server=db1&_dashboard=Sales%20%22Q%22",
         "\"-1\", \"ResponseMsg\": \"Permission denied. User does not have access to the custom dashboard 'Sales \\\"Q\\\"'.\""},
        {"_action=GetAllChartsValues&_user=blind&_server=db1&_dashboard=Performance%20Metrics",
         "\"-1\", \"ResponseMsg\": \"Permission denied. User does not have access to the custom dashboard "
         "'Performance Metrics'.\""},
        {"_action=GetAllChartsValues&_user=analyst&_server=hidden&_dashboard=ops",
         "\"-1\", \"ResponseMsg\": \"Permission denied. User does not have access to the server.\""},
        {"_action=GetAllChartsValues&_user=analyst&_server=db1&_dashboard=ops&_starttime=&_endtime=", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        int passed = -1;
        loopback::Exchange ex = loopback::Serve(std::string("GET /api?_object=QorvalAPI&") + c.query + " HTTP/1.1\r\n\r\n",
                                                [&](qxHttpRequest& request, int) {
                                                    UserMgr users(&request, 0);
                                                    passed = users.GetChartValuesForUser();
                                                });
        if (*c.body == 0) {
            EXPECT_EQ(1, passed);
            EXPECT_EQ("", ex.reply);
        } else {
            EXPECT_EQ(0, passed);
            EXPECT_EQ(std::string("{\"STATUS\": \"FAILURE\", \"RESPONSE\": ") + c.body + "}", Body(ex.reply));
            // Each refusal is one JSON document.
            qxJson parsed;
            EXPECT_EQ(1, parsed.Parse(Body(ex.reply).c_str())) << Body(ex.reply);
        }
    }
}

}  // namespace
