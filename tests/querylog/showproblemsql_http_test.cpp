// The query analyzer's progress and stop actions over HTTP: a session added in-process, a
// source publishing progress from another thread, the dispatcher on a loopback port.
#include "querylog/showproblemsql.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sniff/queryanalyzersource.h"
#include "tests/web/web_test_util.h"

namespace {

using webtest::DispatchServer;
using webtest::WebEnv;

class Source : public QueryAnalyzerSource {};

std::string Body(const std::string& reply) {
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? reply : reply.substr(at + 4);
}

TEST(ShowProblemSQLHttp, ProgressAndStop) {
    WebEnv env({{"mlogin.html", "<html>login</html>", 1700000000}});
    ASSERT_TRUE(env.Ok()) << env.Error();
    DispatchServer server;
    qxString id;
    ASSERT_EQ(1, SessionMgr::NewSessionId(id));
    const std::string key = std::string("SessionID=") + id.GetText();
    g_SessionMgr->AddSession(qxString(key.c_str()), time(nullptr), 1, qxString("alice"));
    const std::string cookie = "Cookie: " + key + "\r\n";
    ASSERT_EQ(1, g_SessionMgr->AddTask(qxString(key.c_str()), qxString("job_1")));

    Source source;
    source.SetProgressKeys(qxString(key.c_str()), qxString("job_1"));
    int published = 0;
    std::thread reader([&] { published = source.SetProgress("READING FILE...", 10, 5); });
    reader.join();
    ASSERT_EQ(1, published);

    std::string reply = server.Post("/x", "_object=ShowProblemSQL&_action=showstatus&_sessionid=job_1", cookie);
    EXPECT_NE(std::string::npos, reply.find("Content-Type: text/plain; charset=utf-8\r\n")) << reply;
    EXPECT_EQ("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": [{\"Processed\":\"5\",\"ProgressMsg\":\"READING FILE...\","
              "\"Total\":\"10\"}]",
              Body(reply).substr(0, Body(reply).find(", \"ExtendedResponse\"")));

    // A task key that never ran: an empty body, still SUCCESS.
    reply = server.Post("/x", "_object=ShowProblemSQL&_action=ShowStatus&_sessionid=never", cookie);
    EXPECT_EQ(0u, Body(reply).find("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"\"")) << reply;

    reply = server.Post("/x", "_object=ShowProblemSQL&_action=StopAnalyzing&_sessionid=job_1", cookie);
    EXPECT_NE(std::string::npos, reply.find("Content-Type: text/plain; charset=utf-8\r\n")) << reply;
    EXPECT_EQ(0u, Body(reply).find("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"1\"")) << reply;
    EXPECT_EQ(0, source.SetProgress("READING FILE...", 10, 6));
    EXPECT_EQ(1, g_SessionMgr->IsTaskCancelled(qxString(key.c_str()), qxString("job_1")));
    EXPECT_EQ(1, source.IsCancelled());

    // Every other action answers the empty reply for now.
    reply = server.Post("/x", "_object=ShowProblemSQL&_action=ParseSQLog&_sessionid=job_2&_servername=x", cookie);
    EXPECT_EQ(0u, Body(reply).find("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"\"")) << reply;
}

}  // namespace
