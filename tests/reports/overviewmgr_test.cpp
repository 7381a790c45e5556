// The overview web object over the dispatcher: the status line of every server the user may
// see (every text escaped, stored event counts, capture flag) and the silence of unknown names.
#include <string>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "tests/web/user_test_util.h"

namespace {

using usertest::AdminEnv;
using usertest::FixtureUser;
using usertest::QuickHash;
using usertest::Response;
using usertest::Status;

std::string Overview(const std::string& action) {
    return usertest::Form({{"_object", "OverviewMgr"}, {"_action", action}});
}

// Lists a server; its four-digit directory name.
std::string AddServer(const std::string& name, const std::string& tags, const std::string& user,
                      const std::string& host, int port, int capture) {
    ConnectionDetails record;
    record.name.SetAs(name.c_str());
    record.tags.SetAs(tags.c_str());
    record.mysql.SetUser(user.c_str());
    record.mysql.SetHost(host.c_str());
    record.mysql.SetPort(port);
    record.is_capture = capture;
    EXPECT_EQ(1, g_ConfigMgr->Add(record)) << name;
    return record.directoryId.GetText();
}

TEST(OverviewMgr, StatusOfEveryVisibleServer) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    EXPECT_EQ("[]", Response(t.Admin(Overview("GetAllServerStatusDetails"))));

    // Every text value is escaped, the two that the page shows most (name, tags) as well.
    const std::string odd = AddServer("db \"one\"\\</script>", "web \"x\"\tprod", "mon\\itor", "h\"ost\n", 3307, 1);
    const std::string down = AddServer("down", "web", "mon", "127.0.0.1", 3306, 1);
    const std::string quiet = AddServer("quiet", "batch", "mon", "127.0.0.2", 3308, 0);
    // An added server reads as not answering until its first collection; one without counts
    // reads as answering with no alerts.
    int notConnected = 0, connected = 1;
    g_ConfigMgr->StoreEventCounts(odd.c_str(), 0, 0, &connected);
    g_ConfigMgr->StoreEventCounts(down.c_str(), 4, 7, &notConnected);
    g_ConfigMgr->RemoveEventCounts(quiet.c_str());

    const std::string reply = t.Admin(Overview("getallserverstatusdetails"));
    EXPECT_EQ("SUCCESS", Status(reply));
    EXPECT_EQ("[{\"Dir\": \"" + odd +
                  "\", \"Name\":\"db \\\"one\\\"\\\\\\u003c/script\\u003e\", \"Tags\":\"web \\\"x\\\"\\tprod\", "
                  "\"UserName\":\"mon\\\\itor\", \"Host\":\"h\\\"ost\\n\", \"Port\":\"3307\", \"IsCapture\":\"1\", "
                  "\"Critical\":\"0\", \"Warnings\":\"0\", \"IsAvailable\":\"1\"},"
                  "{\"Dir\": \"" + down +
                  "\", \"Name\":\"down\", \"Tags\":\"web\", \"UserName\":\"mon\", \"Host\":\"127.0.0.1\", "
                  "\"Port\":\"3306\", \"IsCapture\":\"1\", \"Critical\":\"4\", \"Warnings\":\"7\", "
                  "\"IsAvailable\":\"0\"},"
                  "{\"Dir\": \"" + quiet +
                  "\", \"Name\":\"quiet\", \"Tags\":\"batch\", \"UserName\":\"mon\", \"Host\":\"127.0.0.2\", "
                  "\"Port\":\"3308\", \"IsCapture\":\"0\", \"Critical\":\"0\", \"Warnings\":\"0\", "
                  "\"IsAvailable\":\"1\"}]",
              Response(reply));

    // A user allowed only the tag "web" sees neither "quiet" nor anything of it.
    FixtureUser viewer{"viewer", QuickHash("viewer pw")};
    viewer.allowedTags = "web";
    viewer.userId = 61;
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.23");
    ASSERT_FALSE(session.empty());
    const std::string seen = Response(t.As(session, Overview("GetAllServerStatusDetails")));
    EXPECT_NE(std::string::npos, seen.find("\"Name\":\"down\"")) << seen;
    EXPECT_EQ(std::string::npos, seen.find("quiet")) << seen;
    EXPECT_EQ(std::string::npos, seen.find("127.0.0.2")) << seen;
}

TEST(OverviewMgr, OtherActions) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    AddServer("db1", "", "mon", "127.0.0.1", 3306, 1);
    // Names that are not stored (a corrected spelling included) do nothing: an empty answer.
    for (const char* action : {"GetAllServerEventsDetails", "GetAllServerStatus", ""}) {
        SCOPED_TRACE(action);
        const std::string reply = t.Admin(Overview(action));
        EXPECT_EQ("\"\"", Response(reply)) << reply;
    }
    // Without a session the caller is sent to the login page.
    EXPECT_EQ("\"mlogin.html\"", Response(t.As("", Overview("GetAllServerStatusDetails"))));
}

}  // namespace
