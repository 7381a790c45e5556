// The counter versions page's web object over HTTP, with two shipped files built from two
// source trees and a user file saved through the customisation page against the first: the
// conflict after the upgrade, its comparison, keeping and discarding user copies, added
// counters with their events and exceptions, groups, chart groups, generic functions,
// notification exceptions and the rights of every changing action.
#include "counters/counterversionmgr.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "alerts/eventdbmgr.h"
#include "collect/udomgr.h"
#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "service/configmgr.h"
#include "src/qxjscontext.h"
#include "tests/counters/counters_fixture.h"
#include "tests/counters/editform.h"
#include "tests/web/user_test_util.h"

namespace {

using namespace usertest;
namespace fs = std::filesystem;

// Replies are compared as whole strings, so spacing and quoting count: here Code is a quoted "0"
// with no space after the colon, while the GetStats reply has a bare 0 after a space.
const char kSuccess[] = "{\"Code\":\"0\",\"Error\":\"success\"}";
const char kDenied[] = "{\"Code\":\"-1\",\"Error\":\"Permission denied!\"}";
// Expected for a _using other than 0 or 1; the tests send 2 for counters and 5 for functions.
const char kBadUsing[] =
    "{\"Code\":\"-1\",\"Error\":\"_using must be 0 (use the shipped definition) or 1 (keep your changes).\"}";

std::string Versions(const std::string& action, Fields fields = {}) {
    return ActionForm("CounterVersionMgr", action, std::move(fields));
}
// Edits go through this page's own object, so the copies, added counters and functions that the
// versions page lists are stored the way a user's save stores them.
std::string Customize(const std::string& action, Fields fields = {}) {
    return ActionForm("CustomizeCounter", action, std::move(fields));
}

// The second shipped version: "Connection usage" warns at 70 and the per-minute rate function
// has a new body. Built once for the suite.
class CounterVersions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the six X characters in place, so it needs this
        // writable string and not a literal.
        std::string dir = (fs::temp_directory_path() / "qv_versions_XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(dir.data()));
        // Set before the build steps, so the directory is removed at the end of the suite even if
        // one of them fails.
        s_dir = dir;
        counterstest::CopyTree(s_dir + "/tree");
        // This edit and the next one give the upgrade its conflicts: one counter (2:1) and one
        // generic function (3). The function's edit only adds parentheses and computes the same
        // number, so a changed text is enough to mark the function.
        counterstest::Edit(s_dir + "/tree/02-connections.txt", "Warning: \"75\"", "Warning: \"70\"");
        counterstest::Edit(s_dir + "/tree/functions.txt", "return d * 60 / s;", "return (d * 60) / s;");
        counterstest::ToolResult built =
            counterstest::RunBuilder(s_dir + "/tree", counterstest::InitScript(), s_dir + "/v2.def");
        ASSERT_EQ(0, built.exitCode) << built.errors;
    }
    static void TearDownTestSuite() {
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }

    void SetUp() override {
        ASSERT_FALSE(t.admin.empty());
        // The second argument is the script deadline in milliseconds. The runtime has to be
        // registered with ObjectBase before Start loads the definitions and the script file.
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 1000));
        ObjectBase::SetScriptRuntimeForTest(m_runtime.get());
        // Three levels above the configuration directory, the same root under which
        // GoingBackToTheShippedVersion puts res/Udo.def.
        m_user = t.env.ConfigDir() + "/../../../Counters.def";
        Start(counterstest::ShippedDef());
    }
    // ObjectBase holds a plain pointer to the runtime. It is cleared here because m_runtime is
    // destroyed with the fixture, after TearDown, and the pointer would otherwise dangle.
    void TearDown() override { ObjectBase::SetScriptRuntimeForTest(nullptr); }

    // One start of the program on a shipped file and the user file.
    CounterMgr* Start(const std::string& shipped) {
        // The manager is rebuilt from the two files, so what a test sees afterwards was really
        // stored. Pointers taken from the previous instance are invalid from here on; callers use
        // the returned one.
        CounterMgr::DestroyInstance();
        CounterMgr* mgr = CounterMgr::CreateInstance();
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a pointer.
        EXPECT_EQ(1, mgr->Initialize(shipped.c_str(), m_user.c_str()));
        mgr->SetScriptFileForTest("js/init.js", counterstest::ReadText(counterstest::InitScript()).c_str());
        return mgr;
    }
    // The first start of a newer program on the second shipped version.
    CounterMgr* Upgrade() {
        // The manager goes before its user file is changed from outside, so no live instance works
        // on the file meanwhile. Start destroys the instance again, which must therefore be
        // harmless when there is none.
        CounterMgr::DestroyInstance();
        // The stored version row is replaced on each call, so a second Upgrade in the same test is
        // again treated as the first start of a newer program.
        counterstest::Exec(m_user, "DELETE FROM app_version; INSERT INTO app_version VALUES (8, 9, 6, 9);");
        return Start(s_dir + "/v2.def");
    }

    // The edit form of "Connection usage" with the first version's values and the changes.
    Fields EditForm(Fields changes = {}) { return counterstest::ConnectionUsageForm(changes); }
    // The user's copy of "Connection usage" warning at 1 (MailAlert written in other letter case),
    // saved through the customisation page against the first version.
    void SaveUserCopy() {
        // Must run before Upgrade: the copy is then based on the first shipped definition, and the
        // changed second one puts it in conflict. A failing ASSERT leaves only this helper, and
        // the calling test goes on.
        std::string reply = t.Admin(Customize("EditCounter", EditForm({{"Warning", "1"}, {"MailAlert", "YES"}, {"Chart", "YES"}})));
        ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    }
    // Reads the definition the running manager holds, while UserValue reads the file; the tests
    // use both to see that memory and storage agree. "(none)" stands for an absent group or
    // counter and can't be mistaken for an empty value.
    std::string Property(int gid, int cid, const char* name) {
        CounterGroup* group = CounterMgr::GetInstance()->GetGroup(gid);
        Counter* counter = group ? group->FindCounter(cid) : nullptr;
        qxString value("(none)");
        if (counter) counter->GetPropertyValue(name, value);
        return value.GetText();
    }
    std::string UserValue(const std::string& sql) { return counterstest::Value(m_user, sql); }
    // A listed server with an events file holding rows of these counters ("gid,cid").
    std::string AddServer(const char* dir, const char* name, const char* tags,
                          const std::vector<std::pair<int, int>>& events) {
        // The directory, the events file and its tables are made first and the server is listed
        // last, so the manager finds a usable events database behind the entry.
        ConnectionDetails server;
        server.name.SetAs(name);
        server.directoryId.SetAs(dir);
        server.tags.SetAs(tags);
        const std::string path = t.env.ConfigDir() + "/" + dir;
        fs::create_directories(path);
        server.directoryPath.SetAs(path.c_str());
        qxSQLite db;
        EXPECT_EQ(1, db.Open((path + "/events.data").c_str(), 1, 10000));
        EXPECT_EQ(1, CreateEventTables(db, 0));
        // Closed before the rows are added, since Exec works on the file by its path.
        db.Close();
        for (const auto& e : events)
            counterstest::Exec(path + "/events.data",
                               "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type) "
                               "VALUES (1, 2, 1, " + std::to_string(e.first) + ", " + std::to_string(e.second) + ", 3)");
        EXPECT_EQ(1, g_ConfigMgr->GetConfigListForTest().AddEntry(server));
        // The path is returned so that a test can count the rows left in this server's file.
        return path + "/events.data";
    }
    // The permissions are a bit set: 1 | 2 | 4 | 8 = 15 is refused by the changing actions, 31 is
    // enough for them. The tags limit the servers the user is shown. Callers check that the
    // returned sign-in is not empty before using it.
    std::string Member(const char* tags, int permissions) {
        FixtureUser user{"member", QuickHash("member pw")};
        user.permissions = permissions;
        user.allowedTags = tags;
        return t.SignIn(user, "member pw", "127.0.0.44");
    }

    // Static because the suite's setup and teardown run without a fixture object; the tests share
    // the built file and only read it.
    static std::string s_dir;
    AdminEnv t;
    std::unique_ptr<qxJSRuntime> m_runtime;
    std::string m_user;
};

std::string CounterVersions::s_dir;

TEST_F(CounterVersions, AConflictIsComparedAndKeptAndTheNextStartMarksNothing) {
    SaveUserCopy();
    Upgrade();
    EXPECT_EQ("{\"Code\": 0,\"UnresolvedCounters\": 1}", Response(t.Admin(Versions("GetStats"))));
    // Action names are matched without regard to letter case.
    EXPECT_EQ("{\"Code\": 0,\"UnresolvedCounters\": 1}", Response(t.Admin(Versions("getstats"))));
    EXPECT_EQ("\"70\"", Property(2, 1, "Warning")) << "the shipped counter runs while the copy is conflicted";

    std::string list = Response(t.Admin(Versions("LstUnresolved")));
    // The fields starting with "Org" describe the shipped counter, the others the user's copy.
    // Only the start of the entry is compared, which leaves later fields free to change.
    EXPECT_NE(std::string::npos, list.find("{\"GID\":2,\"Group\":\"Connections\",\"CID\":1,\"CSeq\":1000,\"OrgCSeq\":1000,"
                                           "\"Name\":\"Connection usage\",\"OrgName\":\"Connection usage\","
                                           "\"OrgGroup\":\"Connections\",\"Type\":\"0\""))
        << list;
    EXPECT_EQ("[]", Response(t.Admin(Versions("LstResolved"))));

    const Fields counter = {{"_gid", "2"}, {"_cid", "1"}};
    // Catalog is left out of the user's copy, where it has its default value.
    std::string conflicting = Response(t.Admin(Versions("LstConflictingProps", counter)));
    // Warning differs because the copy has 1 and the second version "70", whose quotes belong to
    // the stored script text. Properties equal on both sides must not show up, so the whole reply
    // is compared.
    EXPECT_EQ("[{\"PropName\":\"Warning\",\"Value\":\"1\",\"OrgValue\":\"\\\"70\\\"\",\"IsJs\":1},"
              "{\"PropName\":\"Catalog\",\"Value\":\"\",\"OrgValue\":\"MySQL\",\"IsJs\":0}]",
              conflicting);
    std::string equal = Response(t.Admin(Versions("LstNonConflictingProps", counter)));
    EXPECT_NE(std::string::npos, equal.find("{\"PropName\":\"Critical\",\"Value\":\"\\\"90\\\"\"")) << equal;
    EXPECT_EQ(std::string::npos, equal.find("Chart")) << "a value differing in case only is in neither list";
    EXPECT_NE(std::string::npos, equal.find("{\"PropName\":\"MailAlert\",\"Value\":\"Yes\",\"OrgValue\":\"Yes\""))
        << "\"Send notifications\" saved as \"YES\" is stored as \"Yes\": " << equal;
    // With no counter named, the list is simply empty, whereas ReadInactiveCounter below fails
    // when _cid is left out.
    EXPECT_EQ("[]", Response(t.Admin(Versions("LstConflictingProps"))));

    // While the conflict lasts, the inactive definition is the user's: 1 is read here although 70
    // is running.
    std::string stored = Response(t.Admin(Versions("ReadInactiveCounter", counter)));
    EXPECT_EQ(0u, stored.find("[{\"CounterStatus\":\"is shipped with Qorval.\",")) << stored;
    EXPECT_NE(std::string::npos, stored.find("\"Warning\":\"1\"")) << stored;
    EXPECT_EQ("FAILURE", Status(t.Admin(Versions("ReadInactiveCounter", {{"_gid", "2"}}))));

    // The value is refused before anything is changed, so the conflict is still there for the next
    // request to resolve.
    std::string reply = t.Admin(Versions("ResolveConflicts", {{"_gids", "2"}, {"_cids", "1"}, {"_using", "2"}}));
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ(kBadUsing, Response(reply));

    // Keeping the copy: memory and md5 follow, and one pair of "2+7" with "1" is handled.
    reply = t.Admin(Versions("ResolveConflicts", {{"_gids", "2+7"}, {"_cids", "1"}, {"_using", "1"}}));
    EXPECT_EQ(kSuccess, Response(reply)) << reply;
    EXPECT_EQ("1", Property(2, 1, "Warning"));
    // Keeping the copy gives it the md5 of the second shipped definition. The next start compares
    // against that value, which is why it finds no new conflict below.
    EXPECT_EQ(counterstest::Value(s_dir + "/v2.def", "SELECT md5 FROM counter_master WHERE group_id = 2 AND counter_id = 1"),
              UserValue("SELECT md5 FROM counter_master WHERE group_id = 2 AND counter_id = 1"));
    // The status text comes back through an output parameter, so a lambda called on the spot turns
    // it into a value for the comparison.
    EXPECT_EQ("is shipped with Qorval <b>(modified by you)</b>.",
              [] { qxString s; CounterVersionMgr::GetCounterStatusText(2, 1, s); return std::string(s.GetText()); }());
    EXPECT_NE(std::string::npos, Response(t.Admin(Versions("LstResolved"))).find("\"CID\":1"));

    // A second upgrade onto the same shipped file: the md5 values now match, so nothing is marked
    // and the user's 1 keeps running.
    Upgrade();
    EXPECT_EQ("0", UserValue("SELECT count(*) FROM counter_master WHERE conflicted = 1"));
    EXPECT_EQ("1", Property(2, 1, "Warning"));
}

TEST_F(CounterVersions, GoingBackToTheShippedVersion) {
    SaveUserCopy();
    Upgrade();
    std::string reply = t.Admin(Versions("ResolveConflicts", {{"_gids", "2"}, {"_cids", "1"}, {"_using", "0"}}));
    EXPECT_EQ(kSuccess, Response(reply)) << reply;
    // The counter's row and its property values in content must both go, or values would be left
    // behind without a counter.
    EXPECT_EQ("0", UserValue("SELECT count(*) FROM counter_master WHERE group_id = 2"));
    EXPECT_EQ("0", UserValue("SELECT count(*) FROM content WHERE group_id = 2"));
    EXPECT_EQ("\"70\"", Property(2, 1, "Warning"));
    // The custom objects' manager on its shipped file, as at a start.
    const std::string root = t.env.ConfigDir() + "/../../..";
    fs::copy_file(std::string(QV_BINARY_DIR) + "/res/Udo.def", root + "/res/Udo.def");
    // GetUnresolvedStats also counts custom objects, so their manager has to be created anew after
    // its shipped file is in place.
    UdoMgr::DestroyInstance();
    UdoMgr::CreateInstance();
    EXPECT_EQ("{\"Code\": \"0\",\"UnresolvedCounters\": 0,\"UnresolvedFuncs\": 0,\"UnresolvedUDO\": 0}",
              Response(t.Admin(Versions("GetUnresolvedStats"))));

    // Group ids without counter ids form no pair, and both actions report an error instead of
    // succeeding with nothing done.
    for (const char* action : {"ResolveConflicts", "Discard"}) {
        reply = t.Admin(Versions(action, {{"_gids", "2"}}));
        EXPECT_EQ("FAILURE", Status(reply)) << action;
        EXPECT_EQ("{\"Code\":\"-1\",\"Error\":\"An internal error occurred. Please check the log for details\"}",
                  Response(reply));
    }
}

TEST_F(CounterVersions, ADiscardedAddedCounterTakesItsEventsAndExceptions) {
    // Copying into a group name that doesn't exist yet creates the group too. Its id is given on
    // saving and is therefore read back from the user file.
    std::string reply = t.Admin(Customize("EditCounter", EditForm({{"ActionType", "Copy"}, {"Group", "Mine"}})));
    ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    const int gid = std::stoi(UserValue("SELECT group_id FROM group_master WHERE group_name = 'Mine'"));
    std::string custom = Response(t.Admin(Versions("LstCustom")));
    EXPECT_NE(std::string::npos, custom.find("\"Connection usage\"")) << custom;
    EXPECT_EQ(0u, custom.find("[{")) << custom;

    // 1001 is the id of the added counter. The row of the shipped counter 2:1 is the control: it
    // must survive in both servers' files.
    const std::vector<std::pair<int, int>> events = {{gid, 1001}, {2, 1}};
    const std::string first = AddServer("0001", "db1", "", events), second = AddServer("0002", "db2", "", events);
    CounterMgr* mgr = CounterMgr::GetInstance();
    size_t failedAt = 0;
    // One exception names a server by its directory, the other a tag; discarding the counter has
    // to remove both kinds.
    ASSERT_EQ(1, mgr->ChangeNotificationExceptionsList(1, gid, 1001, {{"0001", ""}, {"", "prod"}}, failedAt));

    reply = t.Admin(Versions("Discard", {{"_gids", std::to_string(gid)}, {"_cids", "1001"}}));
    EXPECT_EQ(kSuccess, Response(reply)) << reply;
    for (const std::string& path : {first, second})
        EXPECT_EQ("2:1", counterstest::Value(path, "SELECT group_concat(group_id || ':' || counter_id) FROM events"))
            << path;
    EXPECT_EQ(0, mgr->GetNotificationExceptionCount());
    // The discarded counter was the group's only one, so the empty group goes from memory and from
    // the user file as well.
    EXPECT_EQ(nullptr, mgr->GetGroup(gid));
    EXPECT_EQ("0", UserValue("SELECT count(*) FROM group_master WHERE group_name = 'Mine'"));
    EXPECT_EQ("[]", Response(t.Admin(Versions("LstCustom"))));
}

TEST_F(CounterVersions, GroupsAndCharts) {
    CounterMgr* mgr = CounterMgr::GetInstance();
    // A state other than 0 or 1 is answered with success but writes nothing: the user file still
    // has no group row.
    std::string reply = t.Admin(Versions("EnableOrDisableGroups", {{"_gids", "2+3"}, {"_state", "2"}}));
    EXPECT_EQ(kSuccess, Response(reply));
    EXPECT_EQ("0", UserValue("SELECT count(*) FROM group_master"));

    reply = t.Admin(Versions("EnableOrDisableGroups", {{"_gids", "2"}, {"_state", "0"}}));
    EXPECT_EQ(kSuccess, Response(reply));
    EXPECT_NE(std::string::npos, Response(t.Admin(Versions("LstDisabledGroups"))).find("Connections"));
    // The quotes make this match the whole name, so a group whose name merely contains the word
    // doesn't count.
    EXPECT_EQ(std::string::npos, Response(t.Admin(Versions("LstEnabledGroups"))).find("\"Connections\""));
    mgr = Start(counterstest::ShippedDef());
    EXPECT_EQ(0, mgr->GetGroup(2)->IsEnabled()) << "a disabled group stays disabled after a restart";

    // Ids and sequence numbers are paired by position: 3 gets 91000, 4 gets 92000, and 6 has no
    // partner and keeps its own number instead of reusing the last one.
    reply = t.Admin(Versions("ReorderGroups", {{"_gids", "3+4+6"}, {"_gseqs", "91000+92000"}}));
    EXPECT_EQ(kSuccess, Response(reply));
    EXPECT_EQ(91000, mgr->GetGroup(3)->GetSequence());
    EXPECT_EQ(92000, mgr->GetGroup(4)->GetSequence());
    EXPECT_NE(92000, mgr->GetGroup(6)->GetSequence());

    const std::string enabled = Response(t.Admin(Versions("LstEnabledCharts")));
    EXPECT_EQ(0u, enabled.find("[{")) << enabled;
    // Disabling group 2 above puts nothing into the list of disabled charts.
    EXPECT_EQ("[]", Response(t.Admin(Versions("LstDisabledCharts"))));
}

TEST_F(CounterVersions, FunctionConflicts) {
    const Fields changed = {{"funid", "3"}, {"funname", "QvRatePerMinute"}, {"funparam", "delta, seconds"},
                            {"funvalue", "return 42;"}};
    ASSERT_EQ("SUCCESS", Status(t.Admin(Customize("SaveFunctions", changed))));
    // The id 0 asks for a new function; it is stored as 1001, the id used for discarding it below.
    ASSERT_EQ("SUCCESS", Status(t.Admin(Customize("SaveFunctions", {{"funid", "0"}, {"funname", "mine"},
                                                                     {"funvalue", "return 1;"}}))));
    CounterMgr* mgr = Upgrade();
    EXPECT_EQ("{\"Code\": 0,\"UnresolvedFuncs\": 1}", Response(t.Admin(Versions("GetFuncStats"))));
    std::string list = Response(t.Admin(Versions("LstUnresolvedGenFuncs")));
    // The reply is compared up to and including the key "OrgValue": the key with quotes and colon
    // is 11 characters, hence the + 11. The shipped body after it is left out.
    EXPECT_EQ("[{\"FunID\":3,\"FunName\":\"QvRatePerMinute\",\"OrgName\":\"QvRatePerMinute\",\"FunParam\":\"delta, "
              "seconds\",\"OrgParam\":\"delta, seconds\",\"FunValue\":\"return 42;\",\"OrgValue\":",
              list.substr(0, list.find("\"OrgValue\":") + 11));
    EXPECT_NE(std::string::npos, Response(t.Admin(Versions("LstCustomGenFuncs"))).find("\"FunName\":\"mine\""));

    std::string reply = t.Admin(Versions("ResolveFuncConflicts", {{"_fids", "3"}, {"_using", "1"}}));
    EXPECT_EQ(kSuccess, Response(reply)) << reply;
    EXPECT_EQ("{\"Code\": 0,\"UnresolvedFuncs\": 0}", Response(t.Admin(Versions("GetFuncStats"))));
    EXPECT_NE(std::string::npos, Response(t.Admin(Versions("LstResolvedGenFuncs"))).find("return 42;"));
    // Without every right the functions' sources are not listed.
    const std::string member = Member("", 1 | 2 | 4 | 8);
    ASSERT_FALSE(member.empty());
    for (const char* action : {"LstUnresolvedGenFuncs", "LstResolvedGenFuncs", "LstCustomGenFuncs"}) {
        SCOPED_TRACE(action);
        const std::string refused = t.As(member, Versions(action));
        EXPECT_EQ("FAILURE", Status(refused)) << refused;
        // Both user bodies contain "return", so this catches a source that slips into the refusal.
        EXPECT_EQ(std::string::npos, refused.find("return")) << refused;
    }
    // The script may be null, which reads as an empty text here. It is fetched anew on each call,
    // so the checks see the effect of the latest action.
    auto script = [mgr] {
        auto text = mgr->GetHelperFunctionsScript();
        return text ? *text : std::string();
    };
    EXPECT_NE(std::string::npos, script().find("return 42;"));

    // Discarding both: the shipped body returns, the added function goes and, with no user
    // function left, the pack's own script is served again.
    reply = t.Admin(Versions("DiscardFunc", {{"_fids", "3+1001"}}));
    EXPECT_EQ(kSuccess, Response(reply)) << reply;
    EXPECT_EQ(std::string::npos, script().find("function mine("));
    EXPECT_NE(std::string::npos, script().find("return (d * 60) / s;"));
    EXPECT_EQ(0, mgr->IsGenericFunctionsReady());
    // Function 3 has no conflict any more, yet the bad _using is still reported: the value is
    // checked regardless of what there is to resolve.
    reply = t.Admin(Versions("ResolveFuncConflicts", {{"_fids", "3"}, {"_using", "5"}}));
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ(kBadUsing, Response(reply));
}

TEST_F(CounterVersions, NotificationExceptionsFollowTheUsersRights) {
    AddServer("0001", "db1", "prod", {});
    AddServer("0002", "db2", "test", {});
    CounterMgr* mgr = CounterMgr::GetInstance();
    size_t failedAt = 0;
    ASSERT_EQ(1, mgr->ChangeNotificationExceptionsList(1, 2, 1, {{"0001", ""}, {"0002", ""}}, failedAt));
    EXPECT_EQ("{\"NotificationExceptionCount\": 2}", Response(t.Admin(Versions("GetNotificationExceptionCount"))));

    // The rights are sufficient here; only the tag "prod" keeps server 0002 out of this user's
    // sight.
    const std::string member = Member("prod", 31);
    ASSERT_FALSE(member.empty());
    std::string listed = Response(t.As(member, Versions("GetNotificationException")));
    EXPECT_NE(std::string::npos, listed.find("\"ServerDir\":\"0001\"")) << listed;
    EXPECT_EQ(std::string::npos, listed.find("\"ServerDir\":\"0002\"")) << listed;

    // The member cannot remove what it is not shown; the administrator removes a server given twice once.
    std::string reply = t.As(member, Versions("RemoveNotificationException", {{"_server", "2_1_0002"}}));
    EXPECT_EQ("\"All exceptions have been enabled successfully\"", Response(reply));
    EXPECT_EQ(2, mgr->GetNotificationExceptionCount());
    reply = t.Admin(Versions("RemoveNotificationException", {{"_server", "2_1_0002"}, {"_server", "2_1_0002"}}));
    EXPECT_EQ("\"All exceptions have been enabled successfully\"", Response(reply)) << reply;
    EXPECT_EQ(1, mgr->GetNotificationExceptionCount());
}

// Cached chart values of every server: a chart edit with "DefChanged" purges that chart's, a
// disabled counter its own, and nothing else goes.
TEST_F(CounterVersions, ChartEditsAndSwitchesPurgeCachedValuesOnEveryServer) {
    std::vector<std::string> caches;
    for (const char* name : {"db1", "db2"}) {
        // The server is added through the regular Add and then read back, because its directory
        // path is known only from the listed record. The insert below relies on cache.data already
        // having its table.
        ConnectionDetails record, listed;
        record.name.SetAs(name);
        ASSERT_EQ(1, g_ConfigMgr->Add(record));
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails(name, listed));
        caches.push_back(std::string(listed.directoryPath.GetText()) + "/cache.data");
        // Each cache gets the chart to be edited (23:1), the counter to be disabled (2:1) and a
        // neighbour from each group that must stay.
        counterstest::Exec(caches.back(), "INSERT INTO resolved_monitors (ts_id, gid, cid) VALUES "
                                          "(1, 23, 1), (1, 23, 2), (1, 2, 1), (1, 2, 2)");
    }
    auto left = [&](const std::string& cache) {
        // The inner select sorts the rows so that the joined text can be compared as a whole.
        return counterstest::Value(cache, "SELECT group_concat(gid || ':' || cid) FROM (SELECT gid, cid FROM "
                                          "resolved_monitors ORDER BY gid, cid)");
    };
    Fields chart = {{"Group", "Dashboard MySQL"}, {"GID", "23"}, {"CID", "1"}, {"GroupType", "1"}, {"CSeq", "1000"},
                    {"Enabled", "1"}, {"ActionType", "Customize"}, {"isdashboard", "true"}, {"DefChanged", "1"}};
    // The form is filled with the chart's shipped values, with only SeriesCaption replaced, so the
    // edit is a valid chart with a single change.
    for (auto& row : counterstest::Query(counterstest::ShippedDef(),
                                         "SELECT b.property_name, a.value FROM content a JOIN property_master b "
                                         "USING (property_id) WHERE group_id = 23 AND counter_id = 1"))
        chart.push_back({row[0], row[0] == "SeriesCaption" ? "[\"Connected\", \"Active\"]" : row[1]});
    std::string reply = t.Admin(Customize("EditCounter", chart));
    ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    for (const std::string& cache : caches) EXPECT_EQ("2:1,2:2,23:2", left(cache)) << cache;

    reply = t.Admin(Customize("EnableOrDisableCounters", {{"_gidscids", "2:1"}, {"_state", "0"}}));
    EXPECT_EQ(kSuccess, Response(reply)) << reply;
    for (const std::string& cache : caches) EXPECT_EQ("2:2,23:2", left(cache)) << cache;
}

TEST_F(CounterVersions, ChangingActionsNeedAllPermissions) {
    SaveUserCopy();
    // Leaves a real conflict in place, so that a Discard or ResolveConflicts wrongly let through
    // would show in the count after the loop.
    Upgrade();
    const std::string member = Member("", 1 | 2 | 4 | 8);
    ASSERT_FALSE(member.empty());
    const Fields pair = {{"_gids", "2"}, {"_cids", "1"}};
    struct Case {
        const char* action;
        Fields fields;
    } cases[] = {
        {"Discard", pair},
        {"ResolveConflicts", {{"_gids", "2"}, {"_cids", "1"}, {"_using", "1"}}},
        {"EnableOrDisableGroups", {{"_gids", "2"}, {"_state", "0"}}},
        {"ReorderGroups", {{"_gids", "2"}, {"_gseqs", "5"}}},
        {"ResolveFuncConflicts", {{"_fids", "3"}, {"_using", "1"}}},
        {"DiscardFunc", {{"_fids", "3"}}},
        {"RemoveNotificationException", {{"_server", "2_1_0001"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        std::string reply = t.As(member, Versions(c.action, c.fields));
        EXPECT_EQ("FAILURE", Status(reply)) << reply;
        EXPECT_EQ(kDenied, Response(reply));
    }
    // The refusals came before any change: the conflict is still marked and group 2 is still
    // enabled.
    EXPECT_EQ("1", UserValue("SELECT count(*) FROM counter_master WHERE conflicted = 1"));
    EXPECT_EQ(1, CounterMgr::GetInstance()->GetGroup(2)->IsEnabled());
    // Reading stays open to the same user, except for the function sources, which
    // FunctionConflicts shows to be refused.
    for (const char* action : {"GetStats", "LstUnresolved", "LstAllGroups", "GetNotificationException"})
        EXPECT_EQ("SUCCESS", Status(t.As(member, Versions(action)))) << action;
    // An unknown action is answered with a redirect and not with a failure, even for the
    // administrator.
    EXPECT_EQ("REDIRECT", Status(t.Admin(Versions("NoSuchAction"))));
}

}  // namespace
