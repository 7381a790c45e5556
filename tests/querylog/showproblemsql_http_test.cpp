// The query analyzer's progress and stop actions over HTTP: a session added in-process, a
// source publishing progress from another thread, the dispatcher on a loopback port, the
// administrator signed in.
#include "querylog/showproblemsql.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sniff/queryanalyzersource.h"
#include "tests/web/user_test_util.h"

namespace {


class Source : public QueryAnalyzerSource {};

std::string Body(const std::string& reply) {
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? reply : reply.substr(at + 4);
}

TEST(ShowProblemSQLHttp, ProgressAndStop) {
    // The administrator's session (the Query analyzer tab).
    usertest::AdminEnv t;
    ASSERT_FALSE(t.admin.empty());
    const std::string key = t.admin;
    const std::string cookie = "Cookie: " + key + "\r\n";
    ASSERT_EQ(1, g_SessionMgr->AddTask(qxString(key.c_str()), qxString("job_1")));

    Source source;
    source.SetProgressKeys(qxString(key.c_str()), qxString("job_1"));
    int published = 0;
    std::thread reader([&] { published = source.SetProgress("READING FILE...", 10, 5); });
    reader.join();
    ASSERT_EQ(1, published);

    std::string reply = t.env.Post("_object=ShowProblemSQL&_action=showstatus&_sessionid=job_1", cookie);
    EXPECT_NE(std::string::npos, reply.find("Content-Type: text/plain; charset=utf-8\r\n")) << reply;
    EXPECT_EQ("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": [{\"Processed\":\"5\",\"ProgressMsg\":\"READING FILE...\","
              "\"Total\":\"10\"}]",
              Body(reply).substr(0, Body(reply).find(", \"ExtendedResponse\"")));

    // A task key that never ran: an empty body, still SUCCESS.
    reply = t.env.Post("_object=ShowProblemSQL&_action=ShowStatus&_sessionid=never", cookie);
    EXPECT_EQ(0u, Body(reply).find("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"\"")) << reply;

    reply = t.env.Post("_object=ShowProblemSQL&_action=StopAnalyzing&_sessionid=job_1", cookie);
    EXPECT_NE(std::string::npos, reply.find("Content-Type: text/plain; charset=utf-8\r\n")) << reply;
    EXPECT_EQ(0u, Body(reply).find("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"1\"")) << reply;
    EXPECT_EQ(0, source.SetProgress("READING FILE...", 10, 6));
    EXPECT_EQ(1, g_SessionMgr->IsTaskCancelled(qxString(key.c_str()), qxString("job_1")));
    EXPECT_EQ(1, source.IsCancelled());

    // An unknown server ends any other action with the empty reply.
    reply = t.env.Post("_object=ShowProblemSQL&_action=ParseSQLog&_sessionid=job_2&_servername=x", cookie);
    EXPECT_EQ(0u, Body(reply).find("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"\"")) << reply;
}

}  // namespace
