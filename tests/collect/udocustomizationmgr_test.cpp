// The "UdoMgr" web object over the dispatcher: replies of the lists and actions, the rights
// needed for every change, the servers a user may name, and the unknown action.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "collect/udomgr.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/buildpaths.h"
#include "tests/web/user_test_util.h"

namespace {

using usertest::AdminEnv;
using usertest::FixtureUser;
using usertest::QuickHash;
using usertest::Response;
using usertest::Status;

// Posts forms for the "UdoMgr" web object to a test web environment and compares the replies with
// two other views: the user's definition file, read by SQL, and the live manager, reached through
// UdoMgr::PeekInstance. This helper builds the form of one action, which is then sent as the
// administrator or under the session of another user. The fixture puts the shipped definitions in
// place and creates the one manager instance that web actions and direct checks share, so it has
// to exist before the first post.
std::string Udo(const std::string& action, usertest::Fields fields = {}) {
    return usertest::ActionForm("UdoMgr", action, std::move(fields));
}

class UdoWebTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shipped definitions beside the test's executable, the user's file in its
        // configuration folder.
        const std::string root = env.env.ConfigDir().substr(0, env.env.ConfigDir().find("/appdata/"));
        std::filesystem::copy_file(std::string(QV_BINARY_DIR) + "/res/Udo.def", root + "/res/Udo.def",
                                   std::filesystem::copy_options::overwrite_existing);
        // An instance that already exists must go first, so that the new one is built after the
        // definition file has been copied.
        UdoMgr::DestroyInstance();
        ASSERT_NE(UdoMgr::CreateInstance(), nullptr);
    }
    void TearDown() override { UdoMgr::DestroyInstance(); }

    std::string UserDef() const { return env.env.ConfigDir() + "/Udo.def"; }

    AdminEnv env;
};

// The order of the fields is relied on: tests overwrite the name at index 0, the statement at
// index 1 and the servers through back(). A new field must not shift these.
const usertest::Fields kConnByUser = {
    {"name", "conn_by_user"},
    {"sql", "SELECT user, COUNT(*) AS n FROM information_schema.PROCESSLIST GROUP BY user"},
    {"keyColumns", "user"},
    {"collectionInterval", "5"},
    {"enabled", "1"},
    {"servers", ""}};

TEST_F(UdoWebTest, AdministratorAddsListsDisablesAndDeletes) {
    std::string reply = env.Admin(Udo("Add", kConnByUser));
    EXPECT_EQ(Status(reply), "SUCCESS") << reply;
    // The first object a user adds gets id 1000. The two refused additions that follow use up no
    // id, so the next accepted object is 1001.
    EXPECT_EQ(Response(reply), "[{\"id\":1000, \"name\":\"conn_by_user\"}]");

    reply = env.Admin(Udo("Add", kConnByUser));
    EXPECT_EQ(Status(reply), "FAILURE");
    EXPECT_EQ(Response(reply), "\"Custom SQL with this name already exists!\"");

    usertest::Fields bad = kConnByUser;
    // A new name is needed here, or the addition would already fail as a duplicate and the
    // statement would not be what is tested.
    bad[0].second = "other";
    bad[1].second = "SELECT 1; DROP TABLE t";
    reply = env.Admin(Udo("Add", bad));
    EXPECT_EQ(Status(reply), "FAILURE");
    EXPECT_NE(Response(reply).find("one read statement"), std::string::npos) << reply;

    usertest::Fields quoted = kConnByUser;
    // The name is q"b\s, with one quote and one backslash; in the reply each of them must be
    // escaped once for JSON.
    quoted[0].second = "q\"b\\s";
    quoted[1].second = "SELECT \"a\\\\b\" AS x";
    EXPECT_EQ(Status(env.Admin(Udo("Add", quoted))), "SUCCESS");
    // The action is written in lower case here and as ListSQLObjects elsewhere; both spellings
    // must reach the same list.
    reply = env.Admin(Udo("listsqlobjects"));
    // The form sent no purgingInterval, so the list shows -1, the value of a missing interval.
    EXPECT_NE(Response(reply).find("{\"id\": 1001, \"name\": \"q\\\"b\\\\s\", \"enabled\": 1, \"collectionInterval\": 5, "
                                   "\"sql\": \"SELECT \\\"a\\\\\\\\b\\\" AS x\", \"keyColumns\": \"user\", \"servers\": \"\" , "
                                   "\"purgingInterval\": -1}"),
              std::string::npos)
        << reply;
    // An unknown name is no error for LoadUdo: the reply is the text [] as a JSON string.
    EXPECT_EQ(Response(env.Admin(Udo("LoadUdo", {{"name", "nothing"}}))), "\"[]\"");
    EXPECT_EQ(Response(env.Admin(Udo("GetUnResolvedUdoCount"))), "{\"Code\": 0,\"UnresolvedUDO\": 0}");

    reply = env.Admin(Udo("Disable", {{"UdoName", "conn_by_user"}}));
    EXPECT_EQ(Response(reply), "{\"code\": 0, \"msg\":\"success\"}");
    // The switch must show in the live object at once, without a reload of the file.
    EXPECT_EQ(UdoMgr::PeekInstance()->FindSqlUdo("conn_by_user")->IsEnabled(), 0);
    EXPECT_EQ(Status(env.Admin(Udo("Enable", {{"UdoName", "nothing"}}))), "FAILURE");

    EXPECT_EQ(Status(env.Admin(Udo("Delete", {{"UdoName", "conn_by_user"}}))), "SUCCESS");
    // Delete has to remove the object in both places, the manager's memory and the user's file.
    // The repeated Delete then fails because the name is no longer known.
    EXPECT_FALSE(UdoMgr::PeekInstance()->FindSqlUdo("conn_by_user"));
    EXPECT_EQ(usertest::Rows(UserDef(), "SELECT count(*) FROM udo_master WHERE id = 1000")[0], "0");
    EXPECT_EQ(Status(env.Admin(Udo("Delete", {{"UdoName", "conn_by_user"}}))), "FAILURE");
}

TEST_F(UdoWebTest, ChangesNeedEveryRightWhileListsNeedTheServerEditRight) {
    FixtureUser viewer("viewer", QuickHash("viewer pw"));
    // 31 is 1+2+4+8+16. It includes the server-edit right, bit 1, which is enough to read the
    // definitions but not to change them.
    viewer.permissions = 31;
    const std::string session = env.SignIn(viewer, "viewer pw", "127.0.0.2");
    ASSERT_FALSE(session.empty());
    ASSERT_EQ(Status(env.Admin(Udo("Add", kConnByUser))), "SUCCESS");
    // Joins the stored property values into one string, so that a single comparison after the loop
    // reveals a change made by one of the refused actions.
    const std::string before = usertest::Rows(UserDef(), "SELECT group_concat(udo_id || ':' || property_id || '=' || value) "
                                                         "FROM content")[0];

    usertest::Fields edit = kConnByUser;
    edit.push_back({"id", "1000"});
    struct Case {
        const char* action;
        usertest::Fields fields;
    };
    for (const Case& c : {Case{"Add", {{"name", "x"}, {"sql", "SELECT 1"}, {"collectionInterval", "5"}}},
                          Case{"Edit", edit}, Case{"Enable", {{"UdoName", "conn_by_user"}}},
                          Case{"Disable", {{"UdoName", "conn_by_user"}}}, Case{"Delete", {{"UdoName", "conn_by_user"}}},
                          Case{"AddAWSUdo", {{"name", "CPUUtilization2"}, {"servers", ""}}},
                          Case{"EditGCSUdo", {{"id", "1"}, {"name", "x"}}},
                          Case{"DiscardAllUserChanges", {{"name", "conn_by_user"}, {"type", "1"}}},
                          Case{"UseYourChanges", {{"UdoId", "1000"}, {"UdoName", "conn_by_user"}, {"type", "1"}}},
                          Case{"UseYourChangesAll", {{"name", "conn_by_user"}, {"type", "1"}}}}) {
        const std::string reply = env.As(session, Udo(c.action, c.fields));
        EXPECT_EQ(Status(reply), "FAILURE") << c.action;
        // The text is checked as well as the status, because FAILURE alone could also come from a
        // wrong field or an unknown object.
        EXPECT_NE(reply.find("sufficient permission"), std::string::npos) << c.action << ": " << reply;
    }
    EXPECT_EQ(usertest::Rows(UserDef(), "SELECT group_concat(udo_id || ':' || property_id || '=' || value) FROM content")[0],
              before);
    EXPECT_EQ(UdoMgr::PeekInstance()->FindSqlUdo("conn_by_user")->IsEnabled(), 1);

    EXPECT_NE(Response(env.As(session, Udo("ListSQLObjects"))).find("conn_by_user"), std::string::npos);
    EXPECT_EQ(Status(env.As(session, Udo("LoadUdo", {{"name", "conn_by_user"}}))), "SUCCESS");
    EXPECT_EQ(Response(env.As(session, Udo("GetUnResolvedUdoCount"))), "{\"Code\": 0,\"UnresolvedUDO\": 0}");

    // Without the server-edit right nothing of the definitions is shown, whatever pages and other
    // rights the user holds (every user holds the Servers tab); with it, a user who holds no page
    // sees them.
    struct Reader {
        const char* name;
        // The rows differ in bit 1: the first two readers hold 2+4+8+16 = 30, all of the viewer's
        // rights except server editing, and the third holds bit 1 alone.
        int permissions;
        int tabs;
        bool shown;
    } readers[] = {{"outsider", 2 | 4 | 8 | 16, 511, false},
                   {"nopage", 2 | 4 | 8 | 16, 0, false},
                   {"nopageeditor", 1, 0, true}};
    const char* const reads[] = {"ListSQLObjects", "listsqlobjects", "ListAWSObjects", "ListGCSObjects",
                                 "ListSKYObjects", "LoadUdo", "LoadUnresolvedUdos", "LoadResolvedUdos",
                                 "LoadCustomUdos", "GetUnResolvedUdoCount"};
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        FixtureUser reader(r.name, QuickHash(std::string(r.name) + " pw"));
        reader.permissions = r.permissions;
        reader.tabs = r.tabs;
        const std::string other = env.SignIn(reader, std::string(r.name) + " pw", "127.0.0.3");
        ASSERT_FALSE(other.empty());
        for (const char* action : reads) {
            // One form serves all the actions; those that need no name are sent it as well.
            const std::string reply = env.As(other, Udo(action, {{"name", "conn_by_user"}}));
            if (r.shown) {
                // Only the refusal for missing rights is ruled out here, since the shared form is
                // not complete for each of these actions.
                EXPECT_EQ(reply.find("sufficient permission"), std::string::npos) << action << ": " << reply;
                continue;
            }
            EXPECT_EQ(Status(reply), "FAILURE") << action << ": " << reply;
            EXPECT_NE(reply.find("may edit servers"), std::string::npos) << action << ": " << reply;
            // PROCESSLIST occurs in the stored statement, so its absence shows that the refusal
            // does not carry the definition along.
            EXPECT_EQ(reply.find("PROCESSLIST"), std::string::npos) << action << ": " << reply;
        }
        if (r.shown) {
            EXPECT_NE(Response(env.As(other, Udo("ListSQLObjects"))).find("PROCESSLIST"), std::string::npos);
        }
    }

    // Servers the user cannot see are refused, also to an administrator.
    usertest::Fields elsewhere = kConnByUser;
    // The name is new, so that the addition cannot fail as a duplicate of conn_by_user.
    elsewhere[0].second = "elsewhere";
    elsewhere.back().second = "no-such-server";
    EXPECT_EQ(Status(env.Admin(Udo("Add", elsewhere))), "FAILURE");
}

TEST_F(UdoWebTest, CloudObjectsTakeDefaultDescriptorsWithoutAGoogleServer) {
    // The form gives a metric type but no kind, value type or unit; these three must be filled
    // with the defaults compared below.
    std::string reply = env.Admin(Udo("AddGCSUdo", {{"name", "my_metric"}, {"servers", ""}, {"enabled", "1"},
                                                     {"metrictype", "cloudsql.googleapis.com/database/x"},
                                                     {"samemetrictype", "0"}}));
    ASSERT_EQ(Status(reply), "SUCCESS") << reply;
    // The leading colons select the class, because plain Udo in this namespace is the helper that
    // builds forms.
    std::shared_ptr<::Udo> added = UdoMgr::PeekInstance()->FindUdo(kUdoGcs, "my_metric");
    ASSERT_TRUE(added);
    qxString kind, type, unit, metric;
    added->GetProperty("metricKind", kind);
    added->GetProperty("metricValueType", type);
    added->GetProperty("metricUnit", unit);
    added->GetProperty("metricType", metric);
    EXPECT_EQ(std::string(kind.GetText()) + "|" + type.GetText() + "|" + unit.GetText() + "|" + metric.GetText(),
              "GAUGE|Double|1|cloudsql.googleapis.com/database/x");
    // The object is called my_metric, yet the question about my_metric_status is answered with 1
    // as well. The empty server list makes it apply to any server.
    EXPECT_EQ(UdoMgr::PeekInstance()->IsGcsMetricEnabled("my_metric_status", "any"), 1);

    // Switched off through its edit action.
    const std::string id = std::to_string(added->GetId());
    reply = env.Admin(Udo("EditGCSUdo", {{"id", id}, {"name", "my_metric"}, {"servers", ""}, {"enabled", "0"},
                                         {"metrictype", "cloudsql.googleapis.com/database/x"}, {"samemetrictype", "1"}}));
    ASSERT_EQ(Status(reply), "SUCCESS") << reply;
    EXPECT_EQ(UdoMgr::PeekInstance()->IsGcsMetricEnabled("my_metric", "any"), 0);
    // The object is switched off but still exists, so its name remains taken.
    reply = env.Admin(Udo("AddGCSUdo", {{"name", "my_metric"}, {"servers", ""}, {"metrictype", "m"}}));
    EXPECT_EQ(Response(reply), "\"Custom GCS Object with this name already exists!\"");
}

TEST_F(UdoWebTest, ConflictActionsTakeRepeatedNamesOrOneListSplitAtDashes) {
    // The user's versions of shipped objects 1, 2 and 3, in conflict.
    UdoMgr::DestroyInstance();
    // Written while no manager exists, so that the instance created next loads these rows from the
    // file.
    ASSERT_TRUE(collecttest::ApplySql(UserDef(),
                                      "INSERT INTO udo_master (id, name, type, md5, conflicted) VALUES "
                                      "(1, 'sizes-mine', 1, 'old', 1), (2, 'users-mine', 1, 'old', 1), (3, 'trx', 1, 'old', 1);"
                                      "INSERT INTO content VALUES (1, 1, '1'), (2, 1, '1'), (3, 1, '1');"));
    ASSERT_NE(UdoMgr::CreateInstance(), nullptr);
    EXPECT_EQ(Response(env.Admin(Udo("GetUnResolvedUdoCount"))), "{\"Code\": 0,\"UnresolvedUDO\": 3}");

    // With the field repeated, each name is taken whole, so the dash in "sizes-mine" does not
    // split it. Discarding deletes the user's version from the file, which leaves object 3.
    std::string reply = env.Admin(Udo("DiscardAllUserChanges", {{"name", "sizes-mine"}, {"name", "users-mine"}, {"type", "1"}}));
    EXPECT_EQ(Response(reply), "{\"code\": 0, \"msg\":\"success\"}") << reply;
    EXPECT_EQ(usertest::Rows(UserDef(), "SELECT group_concat(id) FROM udo_master")[0], "3");
    // A single name field is split at its dashes into "nothing" and "trx". The unknown piece is
    // passed over and does not turn the reply into a failure.
    reply = env.Admin(Udo("UseYourChangesAll", {{"name", "nothing-trx"}, {"type", "1"}}));
    EXPECT_EQ(Status(reply), "SUCCESS") << reply;
    // Keeping the user's version only clears the conflict mark; the row itself stays.
    EXPECT_EQ(usertest::Rows(UserDef(), "SELECT conflicted FROM udo_master WHERE id = 3")[0], "0");
    // The id and the name are valid here, so the type of 0 is what makes the action fail.
    EXPECT_EQ(Status(env.Admin(Udo("UseYourChanges", {{"UdoId", "3"}, {"UdoName", "trx"}, {"type", "0"}}))), "FAILURE");
}

TEST_F(UdoWebTest, UnknownActionSendsTheBrowserHome) {
    // The envelope is never sent as HTML: a page request gets it as JSON, an ajax one as text.
    const std::string page = env.env.Post(Udo("Nothing"), "Cookie: " + env.admin + "\r\n");
    EXPECT_NE(page.find("Content-Type: application/json"), std::string::npos) << page;
    EXPECT_EQ(Response(usertest::Body(page)),
              "\"\\u003cscript\\u003ewindow.location = \\\"mindex.html\\\";\\u003c/script\\u003e\"");
    // The Req-Type header is the only difference from the first request, and it changes the
    // content type to plain text.
    const std::string ajax = env.env.Post(Udo("Nothing"), "Cookie: " + env.admin + "\r\nReq-Type: ajax\r\n");
    EXPECT_NE(ajax.find("Content-Type: text/plain"), std::string::npos) << ajax;
}

}  // namespace
