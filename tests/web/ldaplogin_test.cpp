// Logins through the LDAP directory (the slapd peer): own directory users in bind and compare
// mode over every transport, the certificate checks, directory groups of each membership kind
// with transient members and external roles, and names or passwords meant to trick the filter.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/channeldetails.h"
#include "tests/common/ports.h"
#include "tests/common/testenv.h"
#include "tests/web/user_test_util.h"
#include "web/user.h"
#include "web/usermgr.h"

namespace {

using qvtest::Peer;
using qvtest::PeerPort;
using usertest::Accepted;
using usertest::FixtureUser;
using usertest::Refused;
using usertest::Rows;
using usertest::UserEnv;

// Anonymous service bind, bind mode, users by uid under base, the test CA.
void Settings(LdapDetails& d, int mode, const std::string& base) {
    d.ldap_host.SetAs("127.0.0.1");
    d.ldap_port = PeerPort(mode == 1 ? "LDAPS_PORT" : "LDAP_PORT");
    d.ldap_encryption = mode;
    d.anonymous_binds = 1;
    d.user_search_base.SetAs(base.c_str());
    d.user_search_attribute.SetAs("uid");
    d.ldap_cacertificate.SetAs(qvtest::ReadFile(Peer("CA_CERT")).c_str());
}

void UseSettings(const LdapDetails& d) {
    ASSERT_EQ(1, g_ConfigMgr->LoadLdapSettings());
    ASSERT_EQ(1, g_ConfigMgr->SetLdapDetails(d));
}

void UseDefaultSettings(int mode, const std::string& base) {
    LdapDetails d;
    Settings(d, mode, base);
    UseSettings(d);
}

int Failures(const char* name) {
    int n = -1;
    UserMgr::WithUserForTest(name, [&](User& u) { n = u.GetFailedLogins(); });
    return n;
}

class LdapLogin : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PEER("ldap");
        ASSERT_TRUE(m_env.Ok()) << m_env.Error();
    }
    // Every attempt from its own address, so the address lock-out never interferes.
    std::string Login(const std::string& user, const std::string& password) {
        return m_env.Login(user, password, "127.0.1." + std::to_string(++m_host));
    }
    UserEnv m_env{"[GENERAL]\r\nLdap_network_timeout=3\r\nLdap_operation_timeout=5\r\n"};
    int m_host = 0;
};

TEST_F(LdapLogin, OwnDirectoryUsersOverEveryTransport) {
    const std::string ssha = Peer("LDAP_SSHA_PASSWORD");
    for (const char* name : {"qv-ssha", "qv-sha", "qv-md5", "qv-plain", "*"}) {
        FixtureUser u{name, usertest::Md5Hex("not the directory password"), "ldapauth"};
        m_env.AddUser(u);
    }
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        UseDefaultSettings(mode, Peer("LDAP_PEOPLE_DN"));
        std::string reply = Login("qv-ssha", ssha);
        EXPECT_TRUE(Accepted(reply)) << reply << m_env.Log();
        EXPECT_NE(std::string::npos, reply.find("\"IsLdapAuth\":\"1\", \"AddServerOnboarding\""));
        EXPECT_TRUE(Refused(Login("qv-ssha", ssha + "x")));
        EXPECT_TRUE(Refused(Login("qv-ssha", "not the directory password"))) << "the stored digest plays no part";
        EXPECT_EQ(2, Failures("qv-ssha"));
        EXPECT_TRUE(Accepted(Login("qv-ssha", ssha)));
    }

    // Compare mode with the service account that may compare userPassword.
    struct Case {
        const char* user;
        const char* passwordKey;
        int mechanism;
    } cases[] = {{"qv-md5", "LDAP_MD5_PASSWORD", 1}, {"qv-sha", "LDAP_SHA_PASSWORD", 2}, {"qv-plain", "LDAP_PLAIN_PASSWORD", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        LdapDetails d;
        Settings(d, 0, Peer("LDAP_PEOPLE_DN"));
        d.anonymous_binds = 0;
        d.user_dn.SetAs(Peer("LDAP_COMPARE_DN").c_str());
        d.user_dn_password.SetAs(Peer("LDAP_COMPARE_PASSWORD").c_str());
        d.authentication_mode = 1;
        d.password_attribute_name.SetAs("userPassword");
        d.password_digest_mechanism = c.mechanism;
        UseSettings(d);
        EXPECT_TRUE(Accepted(Login(c.user, Peer(c.passwordKey)))) << m_env.Log();
        EXPECT_TRUE(Refused(Login(c.user, Peer(c.passwordKey) + "x")));
    }

    // Names made to widen the filter find nobody.
    UseDefaultSettings(0, Peer("LDAP_PEOPLE_DN"));
    EXPECT_TRUE(Refused(Login("*", Peer("LDAP_PLAIN_PASSWORD"))));
}

TEST_F(LdapLogin, CertificatesModesAndUnreachableDirectories) {
    m_env.AddUser(FixtureUser{"qv-plain", "", "ldapauth"});
    const std::string plain = Peer("LDAP_PLAIN_PASSWORD");
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        LdapDetails d;
        Settings(d, mode, Peer("LDAP_PEOPLE_DN"));
        d.ldap_cacertificate.SetAs(qvtest::ReadFile(Peer("OTHER_CA_CERT")).c_str());
        UseSettings(d);
        EXPECT_TRUE(Refused(Login("qv-plain", plain)));
    }
    EXPECT_TRUE(m_env.Logged("src\\qxldap", "LDAP: Could not establish connection"));
    EXPECT_TRUE(m_env.Logged("src\\qxldap", "LDAP: Could not StartTLS. Error: -11 Connect error"));

    LdapDetails seven;
    Settings(seven, 0, Peer("LDAP_PEOPLE_DN"));
    seven.ldap_encryption = 7;
    UseSettings(seven);
    EXPECT_TRUE(Refused(Login("qv-plain", plain)));
    EXPECT_TRUE(m_env.Logged("src\\qxldap", "Failed to init LDAP connection"));

    // A directory that is down: refused, and the refusal counts.
    LdapDetails down;
    Settings(down, 0, Peer("LDAP_PEOPLE_DN"));
    down.ldap_port = qvtest::FreeLoopbackPort();
    UseSettings(down);
    const int before = Failures("qv-plain");
    EXPECT_TRUE(Refused(Login("qv-plain", plain)));
    EXPECT_EQ(before + 1, Failures("qv-plain"));
}

// Empty passwords are refused before the directory is asked: a listener standing in for the
// directory sees no connection.
TEST_F(LdapLogin, EmptyPasswordNeverReachesTheDirectory) {
    loopback::Listener directory;
    ASSERT_TRUE(directory.Ok());
    m_env.AddUser(FixtureUser{"qv-plain", "", "ldapauth"});
    FixtureUser group{"grp", "", "ldapgroupauth"};
    group.ldapGroup = Peer("LDAP_GROUPS_DN");
    group.ldapFilter = "(cn=qv-admins)";
    m_env.AddUser(group);
    LdapDetails d;
    Settings(d, 0, Peer("LDAP_PEOPLE_DN"));
    d.ldap_port = directory.Port();
    UseSettings(d);
    EXPECT_TRUE(Refused(Login("qv-plain", "")));
    EXPECT_TRUE(Refused(Login("qv-ssha", "")));
    EXPECT_FALSE(directory.Socket().WaitReadableMs(200)) << "no connection reached the directory";
}

TEST_F(LdapLogin, DirectoryGroupsOfEachKind) {
    const std::string groups = Peer("LDAP_GROUPS_DN");
    struct Group {
        const char* name;
        const char* filter;
        int permissions;
        int tabs;
        const char* tags;
    } entries[] = {{"grp-names", "(cn=qv-admins)", 2, 3, "web"},
                   {"grp-posix", "(cn=qv-posix)", 4, 5, "db"},
                   {"grp-unique", "cn=qv-operators", 8, 9, "ops"}};
    for (const Group& g : entries) {
        FixtureUser u{g.name, "", "ldapgroupauth"};
        u.ldapGroup = groups;
        u.ldapFilter = g.filter;
        u.permissions = g.permissions;
        u.tabs = g.tabs;
        u.allowedTags = g.tags;
        m_env.AddUser(u);
    }
    UseDefaultSettings(0, Peer("LDAP_PEOPLE_DN"));

    // member (qv-ssha), memberUid (qv-plain: the posix group comes before the operators in
    // name order), uniqueMember (qv-md5).
    struct Case {
        const char* user;
        const char* passwordKey;
        const char* tags;
        int permissions;
    } cases[] = {{"qv-ssha", "LDAP_SSHA_PASSWORD", "web", 2},
                 {"qv-plain", "LDAP_PLAIN_PASSWORD", "db", 4},
                 {"qv-md5", "LDAP_MD5_PASSWORD", "ops", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const std::string reply = Login(c.user, Peer(c.passwordKey));
        ASSERT_TRUE(Accepted(reply)) << reply << m_env.Log();
        // A group login writes IsAdmin right after the permission bits.
        EXPECT_NE(std::string::npos, reply.find("\"HasShowLiterals\":\"0\", \"IsAdmin\":\"0\", \"HasMointors\":"));
        EXPECT_TRUE(UserMgr::WithUserForTest(c.user, [&](User& u) {
            UserRow row;
            u.GetRow(row);
            EXPECT_EQ("ldapgroupuser", row.authType);
            EXPECT_EQ(1, row.transient);
            EXPECT_EQ(c.tags, row.allowedTags);
            EXPECT_EQ(c.permissions, row.permissions);
        }));
    }
    // A member name typed with another member's password; the group entry's own name; names
    // made to widen the filter.
    EXPECT_TRUE(Refused(Login("qv-ssha", Peer("LDAP_SHA_PASSWORD"))));
    EXPECT_TRUE(Refused(Login("grp-names", Peer("LDAP_SSHA_PASSWORD"))));
    for (const char* name : {"*", "a)(uid=*", "x\\2a"}) EXPECT_TRUE(Refused(Login(name, Peer("LDAP_SSHA_PASSWORD")))) << name;

    // A returning member gets the group's rights again, not added to the old ones.
    UserMgr::WithUserForTest("grp-names", [](User& u) { u.TakeGroupRights("api", "", 16, 1, 0, 0); });
    ASSERT_TRUE(Accepted(Login("qv-ssha", Peer("LDAP_SSHA_PASSWORD"))));
    UserMgr::WithUserForTest("qv-ssha", [](User& u) {
        UserRow row;
        u.GetRow(row);
        EXPECT_EQ("api", row.allowedTags);
        EXPECT_EQ(16, row.permissions);
    });

    // Members never reach user_details.
    UserMgr::FreeUserStore();
    EXPECT_EQ(std::vector<std::string>{"0"},
              Rows(m_env.Prefs(), "SELECT COUNT(*) FROM user_details WHERE username LIKE 'qv-%'"));
}

TEST_F(LdapLogin, ExternalRolesAndOutsiders) {
    m_env.Sql("INSERT INTO role_details (id, rolename, permissions, isadmin, tabs) VALUES (30, 'operators', 4, 0, 511)");
    FixtureUser ext{"grp-ext", "", "ldapgroupauth"};
    ext.hasExternalRole = 1;
    ext.externalRoleAttribute = "cn";
    m_env.AddUser(ext);
    m_env.Sql("INSERT INTO externalrole_map (roleid, username, externalrole) VALUES (30, 'grp-ext', 'qv-operators')");
    UseDefaultSettings(0, Peer("LDAP_BASE_DN"));

    const std::string reply = Login("qv-md5", Peer("LDAP_MD5_PASSWORD"));
    ASSERT_TRUE(Accepted(reply)) << reply << m_env.Log();
    EXPECT_NE(std::string::npos, reply.find("\"HasFlushStatus\":\"1\""));
    EXPECT_NE(std::string::npos, reply.find("\"HasRole\":\"1\", \"AssignedRoleId\":\"30\""));
    // qv-sha belongs to no group the map names.
    EXPECT_TRUE(Refused(Login("qv-sha", Peer("LDAP_SHA_PASSWORD"))));
    EXPECT_FALSE(UserMgr::WithUserForTest("qv-sha", [](User&) {}));
}

}  // namespace
