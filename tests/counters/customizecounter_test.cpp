// The counter customisation page's web object over HTTP: counter edits checked, saved and
// reverted, copies, switches and reorders, generic functions, dashboards, and the rights of
// every changing action.
#include "counters/customizecounter.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "src/qxjscontext.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"
#include "tests/counters/editform.h"
#include "tests/web/user_test_util.h"

namespace {

using namespace usertest;

// Compared with the whole reply body, so key order, wording and the quoted code are all part of
// what the tests hold fixed.
const char kDenied[] = "{\"Code\":\"-1\",\"Error\":\"Permission denied!\"}";
const char kSuccess[] = "{\"Code\":\"0\",\"Error\":\"success\"}";

// The definitions from the build tree. The tests read them as the reference for an unedited
// counter and load them again when the manager is restarted.
std::string Shipped() { return std::string(QV_BINARY_DIR) + "/res/Counters.def"; }

std::string Page(const std::string& action, Fields fields = {}) {
    return ActionForm("CustomizeCounter", action, std::move(fields));
}

// Each test runs on a new instance of this fixture: SetUp prepares the environment and the script
// runtime, the tests post forms through t, and then they look at both the reply and the user's
// file. The member Status hides the helper of the same name in usertest, which is why the tests
// write usertest::Status for a reply's SUCCESS or FAILURE.
class CustomizePage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(t.admin.empty());
        ASSERT_TRUE(t.env.UseDashboards({"Mine"}));
        // 64u << 20 is 67108864.
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 1000));
        // Only the raw pointer is handed over and the fixture stays the owner, so the pointer has
        // to be taken back before m_runtime is destroyed.
        ObjectBase::SetScriptRuntimeForTest(m_runtime.get());
        // The manager gets the text of the source tree's own init.js, so the scripts in these
        // tests run with the page's real helpers and not with a copy that could drift.
        CounterMgr::GetInstance()->SetScriptFileForTest(
            "js/init.js", qvtest::ReadFile(std::string(QV_SOURCE_DIR) + "/ui/js/init.js").c_str());
        const std::string config = t.env.ConfigDir();  // <root>/appdata/Drevon/Qorval
        // The suffix is cut off by its length of 22 characters and its text is not compared, so
        // ConfigDir has to end in exactly this path. A directory "/tmp/x/appdata/Drevon/Qorval"
        // gives "/tmp/x/Counters.def".
        m_user = config.substr(0, config.size() - std::string("/appdata/Drevon/Qorval").size()) + "/Counters.def";
    }
    // Runs before the members are destroyed, so ObjectBase does not keep a pointer to a runtime
    // that is gone.
    void TearDown() override { ObjectBase::SetScriptRuntimeForTest(nullptr); }

    // The edit form of "Connection usage" as the page sends it, with the shipped values.
    Fields EditForm(Fields changes = {}) { return counterstest::ConnectionUsageForm(changes); }
    // Queries the user's file directly, so an expectation on it shows what was stored and not just
    // what the manager holds in memory.
    std::string UserValue(const std::string& sql) { return collecttest::Value(m_user, sql); }
    // Asks the page for the counter's details and cuts out the text between the CounterStatus
    // marker and the next quote followed by a comma. When the marker is absent the whole reply is
    // returned, so the failed comparison prints what came back.
    std::string Status(int gid, int cid) {
        std::string reply = Response(t.Admin(Page("GetCounterInfo", {{"groupid", std::to_string(gid)},
                                                                      {"counterid", std::to_string(cid)}})));
        size_t from = reply.find("\"CounterStatus\":\"");
        if (from == std::string::npos) return reply;
        // 17 is the length of the marker searched for above: 13 letters, three quotes and a colon.
        from += 17;
        return reply.substr(from, reply.find("\",", from) - from);
    }
    // Signs in a user with permissions 15 and tabs 495, that is 511 without 16. The result is the
    // session passed to t.As, and the caller checks that it is not empty.
    std::string Member() {
        FixtureUser user{"member", QuickHash("member pw")};
        user.permissions = 1 | 2 | 4 | 8;  // not all permissions
        user.tabs = 511 & ~16;  // no Charts tab
        return t.SignIn(user, "member pw", "127.0.0.43");
    }

    // Declared first and so destroyed last: the runtime goes away while the environment still
    // exists.
    AdminEnv t;
    std::unique_ptr<qxJSRuntime> m_runtime;
    std::string m_user;
};

TEST_F(CustomizePage, AnEditIsSavedAndASaveOfTheShippedValuesRemovesIt) {
    EXPECT_EQ("is shipped with Qorval.", Status(2, 1));
    // Bogus is no property of a counter. It must not make the save fail, and the query for
    // property_id 0 below shows that it leaves no row behind.
    std::string reply = t.Admin(Page("EditCounter", EditForm({{"Warning", "1"}, {"Bogus", "x"}})));
    EXPECT_EQ("SUCCESS", usertest::Status(reply)) << reply;
    // The user's copy carries the md5 of the shipped counter although its Warning now differs.
    EXPECT_EQ(collecttest::Value(Shipped(), "SELECT md5 FROM counter_master WHERE group_id = 2 AND counter_id = 1"),
              UserValue("SELECT md5 FROM counter_master WHERE group_id = 2 AND counter_id = 1"));
    EXPECT_EQ("1", UserValue("SELECT value FROM content WHERE group_id = 2 AND counter_id = 1 AND property_id = 4"));
    EXPECT_EQ("0", UserValue("SELECT count(*) FROM content WHERE property_id = 0"));
    EXPECT_EQ("is shipped with Qorval <b>(modified by you)</b>.", Status(2, 1));

    // The shipped value again as the page sends it from the user's copy: a text value in other
    // letter case, and without Catalog, which the copy leaves out at its default.
    Fields again = EditForm({{"MailAlert", "YES"}});
    // erase returns the element after the removed one, so the iterator is advanced only when
    // nothing was erased; doing both would skip a field.
    for (auto it = again.begin(); it != again.end();) it = it->first == "Catalog" ? again.erase(it) : it + 1;
    reply = t.Admin(Page("EditCounter", again));
    EXPECT_EQ("SUCCESS", usertest::Status(reply)) << reply;
    // The row itself must be gone: a copy equal to the shipped counter would still mark it as
    // modified.
    EXPECT_EQ("0", UserValue("SELECT count(*) FROM counter_master WHERE group_id = 2 AND counter_id = 1"));
    EXPECT_EQ("is shipped with Qorval.", Status(2, 1));
}

// The details of a counter that is not there are refused with a reason, in the object's own
// failure form, never as the status of a shipped counter.
TEST_F(CustomizePage, InfoOfAnUnknownCounterIsRefused) {
    // In the last case the empty ids are read as 0, and the message names 0 for both.
    struct Case {
        const char* gid;
        const char* cid;
        const char* error;
    } cases[] = {{"2", "999999", "There is no counter with group id 2 and counter id 999999."},
                 {"999999", "1", "There is no counter with group id 999999 and counter id 1."},
                 {"", "", "There is no counter with group id 0 and counter id 0."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gid) + "/" + c.cid);
        const std::string reply = t.Admin(Page("GetCounterInfo", {{"groupid", c.gid}, {"counterid", c.cid}}));
        EXPECT_EQ("FAILURE", usertest::Status(reply)) << reply;
        EXPECT_EQ(std::string("{\"Code\":\"-1\",\"Error\":\"") + c.error + "\"}", Response(reply));
    }
    // A refused lookup leaves nothing behind that changes the answer for a counter that exists.
    EXPECT_EQ("is shipped with Qorval.", Status(2, 1));
}

TEST_F(CustomizePage, AFailedCheckStoresNothing) {
    // The text up to the first line break, kept apart because its length gives the expected
    // position.
    const std::string first = "QvValue(function () {";
    std::string reply = t.Admin(Page("EditCounter", EditForm({{"Value", first + "\n  return 1 +;\n})"}})));
    EXPECT_EQ("FAILURE", usertest::Status(reply)) << reply;
    EXPECT_NE(std::string::npos, Response(reply).find("[{\"Property\":\"Value\"")) << reply;
    // The position is the start of the line with the error, not the error itself. The first line
    // has 21 characters and the break is at offset 21, so the second line starts at 22, while the
    // stray semicolon is at offset 34.
    EXPECT_NE(std::string::npos, Response(reply).find("\"Position\":\"" + std::to_string(first.size() + 1) + "\""));
    EXPECT_EQ("0", UserValue("SELECT count(*) FROM counter_master"));

    // Checks skipped on a switch from the form.
    reply = t.Admin(Page("EditCounter", EditForm({{"Value", "QvValue(("}, {"EnableDisableOnly", "yes"}})));
    EXPECT_EQ("SUCCESS", usertest::Status(reply)) << reply;
    EXPECT_EQ("1", UserValue("SELECT count(*) FROM counter_master WHERE group_id = 2 AND counter_id = 1"));
}

// A Value that tries to change a built-in every counter shares, by assignment or by
// definition on the global object the contexts inherit from, is refused by the check with the
// TypeError; the log names the counter; nothing is saved and later evaluations see the
// built-in unchanged.
TEST_F(CustomizePage, TheCheckRefusesAValueThatChangesABuiltin) {
    // A plain function call returns the context's own global object as this; its prototype is the
    // shared object that holds Math.
    const std::string base = "var g = Object.getPrototypeOf((function () { return this; })()); ";
    const char* const attempts[] = {
        "g.Math = {round: function () { return 42.42; }};",
        "Object.defineProperty(g, 'Math', {value: {round: function () { return 42.42; }}});",
        "Object.defineProperty(g, 'Math', {get: function () { return {round: function () { return 42.42; }}; }});",
    };
    // Uncaught, and caught by QvValue (which answers "(n/a)" for any error).
    std::vector<std::string> values;
    // Three attempts in two forms give six values, the number of log lines expected at the end.
    for (const char* attempt : attempts) {
        values.push_back("(function () { " + base + attempt + " return String(Math.round(2.6)); })()");
        values.push_back("QvValue(function () { " + base + attempt + " return Math.round(2.6); })");
    }
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const std::string reply = t.Admin(Page("EditCounter", EditForm({{"Value", value}})));
        EXPECT_EQ("FAILURE", usertest::Status(reply)) << reply;
        EXPECT_NE(std::string::npos, Response(reply).find("[{\"Property\":\"Value\"")) << reply;
        // In the QvValue form the script swallows the error, so the check has to report it even
        // though the evaluation ends normally.
        EXPECT_NE(std::string::npos, Response(reply).find("TypeError: Math is a built-in and cannot be changed"))
            << reply;
        EXPECT_EQ("0", UserValue("SELECT count(*) FROM counter_master"));
        // Every later context of the heap sees Math as it was.
        qxJSContext later(m_runtime.get(), nullptr, nullptr);
        qxJSValue result;
        // A new context on the same runtime would show a change that got through: 2.6 rounds to 3,
        // while the replaced function would answer 42.42.
        ASSERT_EQ(1, later.EvaluateScript("String(Math.round(2.6))", -1, "later.js", 1, &result));
        EXPECT_EQ("3", std::string(result.GetStringBytes()));
    }
    const std::string log = t.env.Log();
    const std::string line =
        "Javascript Error at: TypeError: Math is a built-in and cannot be changed => Connections -- Connection usage";
    const size_t first = log.find(line);
    EXPECT_NE(std::string::npos, first) << log;
    size_t count = 0;
    // Each search starts one character after the last match. If the line was not found at all,
    // first is npos and the count stays 0.
    for (size_t at = first; at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(values.size(), count) << "every attempt, caught or not: " << log;
}

TEST_F(CustomizePage, CopiesGoToANewGroupAndChartsTakeTheirCaption) {
    std::string reply = t.Admin(Page("EditCounter", EditForm({{"ActionType", "Copy"}, {"Group", "Copied"}})));
    EXPECT_EQ("SUCCESS", usertest::Status(reply)) << reply;
    std::string gid = UserValue("SELECT group_id FROM group_master WHERE group_name = 'Copied'");
    // Stops here because std::stoi throws on an empty string.
    ASSERT_FALSE(gid.empty());
    EXPECT_GE(std::stoi(gid), 1001);
    EXPECT_EQ("1001,Connection usage",
              UserValue("SELECT counter_id || ',' || counter_name FROM counter_master WHERE group_id = " + gid));
    EXPECT_EQ("was added by you.", Status(std::stoi(gid), 1001));

    // The group exists by now, so this copy joins it. With isdashboard set, the new counter is
    // named after Caption and not after the name in the form.
    reply = t.Admin(Page("EditCounter", EditForm({{"ActionType", "Copy"}, {"Group", "Copied"}, {"isdashboard", "TRUE"},
                                                  {"Caption", "My chart"}})));
    EXPECT_EQ("SUCCESS", usertest::Status(reply)) << reply;
    EXPECT_EQ("1", UserValue("SELECT count(*) FROM counter_master WHERE counter_name = 'My chart'"));
}

TEST_F(CustomizePage, SwitchesAndReorders) {
    // The last entry has no group id. It is passed over without failing the request, and the count
    // of two disabled rows below shows that it stored nothing.
    std::string reply = t.Admin(Page("EnableOrDisableCounters", {{"_gidscids", "2:1+2:2+:5"}, {"_state", "0"}}));
    EXPECT_EQ(kSuccess, Response(reply)) << reply;
    CounterMgr* mgr = CounterMgr::GetInstance();
    // The manager's memory is checked first and the file after it, since a switch has to reach
    // both.
    EXPECT_EQ(0, mgr->IsCounterEnabled(2, 1));
    EXPECT_EQ(0, mgr->IsCounterEnabled(2, 2));
    EXPECT_EQ("2", UserValue("SELECT count(*) FROM counter_master WHERE enabled = 0"));

    // Three counters but only two sequences: they are paired by place, so 2:3 has no partner and
    // gets no row in the user's file.
    reply = t.Admin(Page("ReorderCounters", {{"_gidscids", "2:1+2:2+2:3"}, {"_cseqs", "7000+8000"}}));
    EXPECT_EQ(kSuccess, Response(reply)) << reply;
    EXPECT_EQ(7000, mgr->GetCounterSequence(2, 1));
    EXPECT_EQ(8000, mgr->GetCounterSequence(2, 2));
    // The switch above had disabled this counter, so the 1 can only come from the reorder.
    EXPECT_EQ(1, mgr->IsCounterEnabled(2, 1)) << "a reorder saves the counter enabled";
    EXPECT_EQ("0", UserValue("SELECT count(*) FROM counter_master WHERE group_id = 2 AND counter_id = 3"));

    for (const char* action : {"EnableOrDisableCounters", "ReorderCounters"}) {
        reply = t.Admin(Page(action, {{"_gidscids", ""}}));
        EXPECT_EQ("FAILURE", usertest::Status(reply)) << action;
        EXPECT_EQ("{\"Code\":\"-1\",\"Error\":\"An internal error occurred. Please check the log for details\"}",
                  Response(reply));
    }
}

TEST_F(CustomizePage, GenericFunctions) {
    // An funid of 0 asks for a new function, which gets the id 1001.
    std::string reply =
        t.Admin(Page("SaveFunctions", {{"funid", "0"}, {"funname", "ratio"}, {"funparam", "a, b"}, {"funvalue", "return a / b;"}}));
    EXPECT_EQ("[{\"FunId\":\"1001\",\"FunName\":\"ratio\",\"Message\":\"Function 'ratio' created successfully.\"}]",
              Response(reply))
        << reply;
    EXPECT_NE(std::string::npos, Response(t.Admin(Page("GetFunctionNames"))).find("ratio"));
    // An unknown id is answered with an empty array, not with a failure.
    EXPECT_EQ("[]", Response(t.Admin(Page("GetFunctionDetails", {{"_funid", "4242"}}))));

    // A name that starts with a digit, a name that closes one function and begins another piece of
    // code, and a parameter list with a stray bracket.
    struct Case {
        const char* name;
        const char* params;
    } refused[] = {{"1abc", ""}, {"x(){};y", ""}, {"ok", "a,b)"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        reply = t.Admin(Page("SaveFunctions", {{"funid", "0"}, {"funname", c.name}, {"funparam", c.params}, {"funvalue", "return 1;"}}));
        EXPECT_EQ("FAILURE", usertest::Status(reply)) << reply;
    }
    // Only ratio is stored; the refused ones left no row.
    EXPECT_EQ("1", UserValue("SELECT count(*) FROM genericfunctions"));
}

TEST_F(CustomizePage, Dashboards) {
    // The body is a bare JSON string, so the quotes belong to the expected text.
    EXPECT_EQ("\"Dashboard Added Successfully\"",
              Response(t.Admin(Page("AddDashBoard", {{"_dashboardaname", "Extra"}, {"_mysqlchartlist", "1"}, {"_systemchartlist", "1"}}))));
    // Renames the dashboard, so the steps after this one have to use Extra2.
    EXPECT_EQ("\"Dashboard Edited SuccessFully\"",
              Response(t.Admin(Page("EditDashBoard", {{"_olddashboardname", "Extra"}, {"_newdashboardaname", "Extra2"},
                                                      {"_mysqlchartlist", "1,2"}, {"_systemchartlist", "1"},
                                                      {"_multiview", ""}, {"_singleviewstring", ""}}))));
    // With _IsSingleChart at 0 the size is that of the whole dashboard, and the chart id "x" does
    // not get in the way.
    std::string reply = t.Admin(Page("StoreDashBoardResizePref", {{"_dashboardname", "Extra2"}, {"_IsSingleChart", "0"},
                                                                  {"_height", "300"}, {"_width", "400"}, {"_chartid", "x"}}));
    EXPECT_EQ("SUCCESS", usertest::Status(reply)) << reply;
    qxString sizes;
    CounterMgr::GetInstance()->GetDashboardDimensionsJson("Extra2", sizes);
    EXPECT_NE(std::string::npos, std::string(sizes.GetText()).find("300,400")) << sizes.GetText();
    EXPECT_EQ("\"Dashboard Deleted Successfully\"", Response(t.Admin(Page("DeleteDashBoard", {{"_dashboardaname", "Extra2"}}))));
    // Overview is a shipped dashboard and cannot be deleted, unlike the user's own.
    EXPECT_EQ("FAILURE", usertest::Status(t.Admin(Page("DeleteDashBoard", {{"_dashboardaname", "Overview"}}))));

    // One chart of a shipped dashboard resized from the dashboard page keeps its size over a restart.
    reply = t.Admin(Page("StoreDashBoardResizePref", {{"_dashboardname", "Overview"}, {"_IsSingleChart", "1"},
                                                       {"_height", "420"}, {"_width", "640"}, {"_chartid", "23_1"}}));
    EXPECT_EQ("SUCCESS", usertest::Status(reply)) << reply;
    // The new manager knows only what the two files hold, so the size found below was read back
    // from the user's file.
    CounterMgr::DestroyInstance();
    ASSERT_EQ(1, CounterMgr::CreateInstance()->Initialize(Shipped().c_str(), m_user.c_str()));
    // The sizes call leaves its output untouched when it does not find the dashboard, so old text
    // must not remain to be matched.
    sizes.Clear();
    CounterMgr::GetInstance()->GetDashboardDimensionsJson("Overview", sizes);
    // An entry is the chart key, then height, then width.
    EXPECT_NE(std::string::npos, std::string(sizes.GetText()).find("\"23_1,420,640\"")) << sizes.GetText();
}

TEST_F(CustomizePage, ChangingActionsNeedTheirRights) {
    const std::string member = Member();
    ASSERT_FALSE(member.empty());
    const Fields empty;
    // The forms name real targets, such as counter 2:1, so a refusal comes from the missing rights
    // and not from an unknown id.
    struct Case {
        const char* action;
        Fields fields;
    } cases[] = {
        {"EditCounter", EditForm({{"Warning", "1"}})},
        {"SaveFunctions", {{"funid", "0"}, {"funname", "f"}, {"funvalue", "return 1;"}}},
        {"EnableOrDisableCounters", {{"_gidscids", "2:1"}, {"_state", "0"}}},
        {"ReorderCounters", {{"_gidscids", "2:1"}, {"_cseqs", "5"}}},
        {"AddDashBoard", {{"_dashboardaname", "Theirs"}, {"_mysqlchartlist", "1"}, {"_systemchartlist", "1"}}},
        {"DeleteDashBoard", {{"_dashboardaname", "Mine"}}},
        {"StoreDashBoardResizePref", {{"_dashboardname", "Mine"}, {"_height", "1"}, {"_width", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        std::string reply = t.As(member, Page(c.action, c.fields));
        EXPECT_EQ("FAILURE", usertest::Status(reply)) << reply;
        EXPECT_EQ(kDenied, Response(reply));
    }
    EXPECT_EQ("0", UserValue("SELECT count(*) FROM counter_master"));
    // Reading a counter's details stays open to the same member.
    EXPECT_EQ("SUCCESS", usertest::Status(t.As(member, Page("GetCounterInfo", {{"groupid", "2"}, {"counterid", "1"}}))));
    // The generic functions' sources are read where they are edited, with every right.
    const std::string names = t.Admin(Page("GetFunctionNames"));
    const size_t id = names.find("\"FunId\":");
    ASSERT_NE(std::string::npos, id) << names;
    const size_t value = id + strlen("\"FunId\":");
    // The id may come with or without quotes. The comparison adds 1 to step over an opening quote,
    // and atoi stops at the first character that is no digit, so both 1001 and "1001" give 1001.
    const std::string funId = std::to_string(atoi(names.c_str() + value + (names[value] == '"')));
    EXPECT_NE(std::string::npos, Response(t.Admin(Page("GetFunctionDetails", {{"_funid", funId}}))).find("FunValue"));
    // The id is one that the administrator could just read, so only the rights can explain the
    // refusal.
    for (const char* action : {"GetFunctionNames", "GetFunctionDetails"}) {
        SCOPED_TRACE(action);
        const std::string reply = t.As(member, Page(action, {{"_funid", funId}}));
        EXPECT_EQ("FAILURE", usertest::Status(reply)) << reply;
        EXPECT_EQ(kDenied, Response(reply));
    }
}

}  // namespace
