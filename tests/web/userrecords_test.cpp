// The rights of roles and users: permission masks, the admin flag and the built-in
// administrator, tab bits, tag visibility and tag edits, the lists and their key order.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "src/qxlogger.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "web/role.h"
#include "web/user.h"

namespace {

// A server record carrying the tags.
struct Server {
    // Held by value, and Get() returns a pointer into it. In calls like Server("web").Get() the
    // temporary lives until the end of the full expression, which covers the check it is passed
    // to; the pointer must not be kept beyond that statement.
    ConnectionDetails record;
    explicit Server(const char* tags) { record.tags.SetAs(tags); }
    const ConnectionDetails* Get() const { return &record; }
};

std::string ReadText(const char* path) {
    return qvtest::ReadFile(path);
}

TEST(RoleRights, NewRoleAndMasks) {
    Role role;
    // The six bits add up to 63, the mask used further down to ask for all permissions at once.
    for (int bit : {1, 2, 4, 8, 16, 32}) EXPECT_EQ(0, role.HasPermission(bit, 0)) << bit;
    EXPECT_EQ(1, role.HasPermission(0, 0)) << "mask 0 is always held";
    // Doubling from 1 to 256 walks nine tab bits, together 511. The masked value is the bit
    // itself, such as 256, so it is reduced to 0 or 1 before comparing.
    for (int tab = 1; tab <= 256; tab <<= 1) EXPECT_EQ(1, (role.GetTabs() & tab) ? 1 : 0) << tab;
    // The last argument is the caller's admin flag. With 0 the answer has to come from the role's
    // own bits.
    EXPECT_EQ(1, role.HasMonitorsTab(0));
    EXPECT_EQ(1, role.HasAuditLogTab(0));

    role.GrantKillQuery();
    // One grant so far, and mask 3 is 1 + 2, so a check that accepted any matching bit would
    // wrongly pass here.
    EXPECT_EQ(0, role.HasPermission(3, 0)) << "mask 3 needs both bits";
    role.GrantServerEdit();
    EXPECT_EQ(1, role.HasPermission(3, 0));
    EXPECT_EQ(0, role.HasPermission(32, 0));
    role.RevokeChartsTab();
    EXPECT_EQ(0, role.HasChartsTab(0));

    // The admin flag answers 1 for everything, whatever the bits.
    Role empty;
    // A new role holds this tab, so it is taken away first; otherwise the yes two lines down would
    // not prove that the flag decides.
    empty.RevokeMonitorsTab();
    EXPECT_EQ(1, empty.HasPermission(63, 1));
    EXPECT_EQ(1, empty.HasMonitorsTab(1));
    EXPECT_EQ(1, empty.HasServerAccess(Server("hidden").Get(), 1));
    EXPECT_EQ(1, empty.CanEditServersWithTag("any", 1));
    // The whole name is compared without regard to case, so a longer name that merely begins with
    // "admin" does not match.
    EXPECT_EQ(1, Role::IsAdminName("ADMIN"));
    EXPECT_EQ(0, Role::IsAdminName("administrator"));
}

TEST(RoleRights, TagVisibilityAndTagEdits) {
    Role role;
    role.SetAllowedTags("  prod   web ");
    role.SetDisallowedTags("legacy");
    qxString text;
    role.GetAllowedTags(text);
    EXPECT_STREQ("prod web", text.GetText()) << "runs of blanks give exactly the two tags";

    // With "prod web" allowed and "legacy" disallowed, one allowed tag is enough ("prod  eu"), but
    // a disallowed one outweighs it ("web legacy" gives 0). "test" matches neither list and is
    // hidden, while an untagged server is visible.
    struct Case {
        const char* tags;
        int visible;
    } cases[] = {{"web", 1}, {"", 1}, {"web legacy", 0}, {"test", 0}, {"WEB", 1}, {"prod  eu", 1}};
    for (const Case& c : cases) EXPECT_EQ(c.visible, role.HasServerAccess(Server(c.tags).Get(), 0)) << c.tags;
    // A missing record counts as visible, so a caller that must refuse unknown servers has to test
    // for null itself.
    EXPECT_EQ(1, role.HasServerAccess(nullptr, 0));

    Role noTags;
    EXPECT_EQ(1, noTags.HasServerAccess(Server("").Get(), 0));
    EXPECT_EQ(0, noTags.HasServerAccess(Server("web").Get(), 0)) << "an empty allowed list sees untagged servers only";

    // Edits: an empty tag asks the edit bit; an allowed tag (any case) the edit bit; a tag both
    // allowed and disallowed never.
    role.SetDisallowedTags("web");
    // The same two questions are asked again after the grant and then pass, which shows that the
    // edit bit alone was lacking. A tag made of blanks counts as empty there.
    EXPECT_EQ(0, role.CanEditServersWithTag("", 0));
    EXPECT_EQ(0, role.CanEditServersWithTag("PROD", 0));
    role.GrantServerEdit();
    EXPECT_EQ(1, role.CanEditServersWithTag("  ", 0));
    EXPECT_EQ(1, role.CanEditServersWithTag("PROD", 0));
    EXPECT_EQ(0, role.CanEditServersWithTag("web", 0));
    EXPECT_EQ(0, role.CanEditServersWithTag("other", 0));
    // The all-permissions bit sees and edits everything.
    role.GrantAllPermissions();
    EXPECT_EQ(1, role.HasServerAccess(Server("web legacy").Get(), 0));
    EXPECT_EQ(1, role.CanEditServersWithTag("other", 0));
}

TEST(UserRights, DefaultsMasksAndTabs) {
    User user;
    qxString type;
    user.GetAuthType(type);
    EXPECT_STREQ("qorvalauth", type.GetText());
    EXPECT_EQ(2, user.GetSelecterType());
    EXPECT_EQ(0, user.GetRoleId());
    EXPECT_EQ(0, user.HasServerEdit());
    EXPECT_EQ(1, user.HasPermissions(0));
    // Pointers to members let one loop put the same question to the nine tab checks; a new user
    // holds every one of them.
    for (auto tab : {&User::HasMonitorsTab, &User::HasRealtimeTab, &User::HasQueryAnalyzerTab, &User::HasReplicationTab,
                     &User::HasProcesslistTab, &User::HasChartsTab, &User::HasServerConfigTab, &User::HasServersTab,
                     &User::HasAuditLogTab})
        EXPECT_EQ(1, (user.*tab)());

    // The permission masks of the checks: bits 1 and 8 pass 1, 8 and 9, not 2 or 32.
    user.GrantServerEdit();
    user.GrantCloseAlert();
    // A mask passes only if all its bits are held. The user has 1 + 8 = 9, so 9 passes, while 0x21
    // (32 + 1) fails for want of 32 although bit 1 is there.
    struct Case {
        int mask;
        int held;
    } cases[] = {{1, 1}, {8, 1}, {9, 1}, {2, 0}, {32, 0}, {0x21, 0}};
    for (const Case& c : cases) EXPECT_EQ(c.held, user.HasPermissions(c.mask)) << c.mask;

    // With the admin bit every tab is held even without tab bits.
    User admin;
    // The field is cleared directly because a new user starts with the tabs held, which would hide
    // the effect of the admin bit.
    admin.m_tabs = 0;
    EXPECT_EQ(0, admin.HasMonitorsTab());
    admin.GrantAdmin();
    EXPECT_EQ(1, admin.HasMonitorsTab());
    EXPECT_EQ(1, admin.HasAuditLogTab());
    // The comparison is inverted: 1 means the mask was refused. The admin bit of a User opens the
    // tabs but does not stand in for other permission bits, unlike the admin flag passed to a
    // Role.
    EXPECT_EQ(1, admin.HasPermissions(0x21) == 0 ? 1 : 0) << "0x21 needs bit 1 as well";
}

TEST(UserRights, TagRules) {
    User user;
    user.AddAllowedTags("EU");
    EXPECT_EQ(1, user.HasServerAccess(Server("prod  eu").Get()));
    // The server still carries the allowed "eu", yet the answer flips to 0, because a disallowed
    // tag wins. Both lists ignore case.
    user.AddDisallowedTags("Prod");
    EXPECT_EQ(0, user.HasServerAccess(Server("prod  eu").Get()));
    User none;
    EXPECT_EQ(1, none.HasServerAccess(Server("").Get()));
    EXPECT_EQ(0, none.HasServerAccess(Server("eu").Get()));
    // Without tags the empty record is treated like the untagged server two lines up, so the
    // answer is 1.
    EXPECT_EQ(1, none.HasServerAccessByName("no-such-server")) << "an unconfigured name gives an empty record";

    User editor;
    editor.AddAllowedTags("eu us");
    editor.AddDisallowedTags("us");
    EXPECT_EQ(0, editor.CanEditServersWithTag(""));
    editor.GrantServerEdit();
    EXPECT_EQ(1, editor.CanEditServersWithTag(""));
    EXPECT_EQ(1, editor.CanEditServersWithTag(" EU "));
    EXPECT_EQ(0, editor.CanEditServersWithTag("asia")) << "not allowed, even with the edit bit";
    EXPECT_EQ(0, editor.CanEditServersWithTag("us")) << "allowed and disallowed";
}

TEST(UserRights, ListsInKeyOrder) {
    User user;
    // Eleven names tell key order from insertion order: compared as text, "s10" and "s11" come
    // before "s2".
    for (int i = 1; i <= 11; ++i) user.AddSelectedServer(("s" + std::to_string(i)).c_str(), 2);
    qxString list;
    user.GetSelectedServers(list, 2);
    EXPECT_STREQ("s1 s10 s11 s2 s3 s4 s5 s6 s7 s8 s9", list.GetText());

    user.AddSelectedServer("a", 1);
    EXPECT_EQ(1, user.IsServerSelected("A", 5)) << "page 1 also fills the common page";
    // Page -1 is a valid question though not a valid place to add: it finds "s3", which was added
    // to page 2.
    EXPECT_EQ(1, user.IsServerSelected("s3", -1));
    user.AddSelectedServer("ignored", -1);
    user.AddSelectedServer("", 3);
    EXPECT_EQ(0, user.IsServerSelected("ignored", -1));
    // Clearing page 1 also empties the common page that page 5 was answered from.
    user.ClearSelectedServers(1);
    EXPECT_EQ(0, user.IsServerSelected("a", 5));

    // The two lists are paired by position between semicolons, so 3 goes with "dba, ops" and 5
    // with "audit". The result is ordered by external role name, one entry per name, with the
    // blank after the comma dropped.
    user.SetExternalRoleMap("3;5", "dba, ops;audit");
    qxString map;
    user.GetExternalRoleMap(map);
    EXPECT_STREQ("5:audit;3:dba;3:ops;", map.GetText());
}

// The built-in administrator answers yes to everything and keeps its name and rights.
TEST(UserRights, AdministratorIsFixed) {
    qvtest::TempDir dir("qv_user_admin");
    qxLogger log("8.9.7");
    qxString path;
    path.Sprintf("%s/Qorval.log", dir.path.c_str());
    log.SetPath(path);
    // The refused calls below report to the global log, so it must point to this one first. It is
    // put back before the local logger goes out of scope.
    qxLogger* saved = g_MainLog;
    g_MainLog = &log;
    {
        AdminUser admin;
        admin.SetName("root");
        qxString name;
        admin.GetName(name);
        EXPECT_STREQ("admin", name.GetText());
        // Neither call may change the rights; the checks that follow still answer 1, and the log
        // must hold the "Illegal operation" line.
        admin.RevokeKillQuery();
        admin.RemoveMonitorsTab();
        EXPECT_EQ(1, admin.HasKillQuery());
        EXPECT_EQ(1, admin.HasPermissions(63));
        EXPECT_EQ(1, admin.HasMonitorsTab());
        EXPECT_EQ(1, admin.HasServerAccess(Server("secret").Get()));
        admin.SetPassword("5eb65d433a752f20d1da4eb86c784c8a");
        qxString password;
        admin.GetPassword(password);
        EXPECT_STREQ("", password.GetText()) << "the administrator's password is the INI one (none here)";
        // An empty password never logs in, also against an empty stored form.
        EXPECT_EQ(-2, admin.Authenticate(""));
    }
    g_MainLog = saved;
    // The logger is still alive here, so its lines must reach the file without waiting for it to
    // be destroyed.
    std::string text = ReadText(path.GetText());
    EXPECT_NE(std::string::npos,
              text.find("ErrMsg:GrantAllPermissions: Illegal operation -- Can't grant or revoke permissions for "
                        "'admin' user\n"));
    EXPECT_NE(std::string::npos, text.find("ErrMsg:Authenticate: User -- admin -- Authentication failed; wrong password!"));
}

}  // namespace
