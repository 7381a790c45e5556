// The web object VersionMgr through the dispatcher: the version record, the session rules, and
// the update check against the HTTPS stand-in (trusted through Outbound_ca_file) with a clock
// the test sets.
#include "service/versionmgr.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxjson.h"
#include "src/qxsocket.h"
#include "tests/common/ports.h"
#include "tests/common/testenv.h"
#include "tests/web/web_test_util.h"

namespace {

const char kNoUpgrade[] = "[{\"Upgrade\":\"0\"}]";

// Atomic because the test thread moves the time while server threads may read it through
// TestClock.
std::atomic<int64_t> g_now{1700000000};
int64_t TestClock() { return g_now.load(); }

// The body of a raw HTTP reply.
std::string Body(const std::string& reply) {
    // Without a blank line the whole reply comes back, so a failed comparison shows what arrived
    // instead of an empty string.
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? reply : reply.substr(at + 4);
}

// A server of the test's own with VersionMgr behind the dispatcher, Qorval.ini holding the
// given keys.
class VersionMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The update state is static and outlives a fixture. A check or dismissal left by an
        // earlier test in this process would otherwise change the first reply here.
        VersionMgr::ResetUpdateStateForTest();
        g_now = 1700000000;
        VersionMgr::SetClockForTest(TestClock);
    }
    void TearDown() override {
        // The servers go before the environment, because their handlers use globals such as
        // g_ConfigMgr and g_SessionMgr while they run. The clock and state are reset last, when no
        // server is left to read them.
        m_servers.clear();
        m_env.reset();
        VersionMgr::SetClockForTest(nullptr);
        VersionMgr::ResetUpdateStateForTest();
    }

    // Each line in iniKeys must end with CRLF, since the text is appended to the section header as
    // it stands. Servers are added to m_servers, so a test that starts twice must first clear
    // m_servers and m_env, or index 0 would still be the old server.
    void StartServer(const std::string& iniKeys, int servers = 1) {
        m_env = std::make_unique<webtest::WebEnv>(std::vector<webtest::PackFile>{},
                                                  iniKeys.empty() ? "" : "[GENERAL]\r\n" + iniKeys);
        ASSERT_TRUE(m_env->Ok()) << m_env->Error();
        for (int i = 0; i < servers; ++i) m_servers.push_back(std::make_unique<webtest::DispatchServer>());
    }
    // Points the update check at the stand-in under the test's own name.
    void StartWithEndpoint(const std::string& test, const std::string& rules) {
        // The rules are in place before the server starts, so the first check already finds its
        // answer.
        ASSERT_TRUE(qvtest::SetHttpRules(test, rules));
        StartServer("Update_check_url=" + qvtest::HttpUrl(test, true, "") +
                    "\r\nOutbound_ca_file=" + qvtest::Peer("CA_CERT") + "\r\n");
    }

    // Needs a started server, because it writes to g_SessionMgr. The table key is the whole cookie
    // text, "SessionID=" plus the id, and the returned header line carries exactly that text.
    std::string Session() {
        qxString id;
        EXPECT_EQ(1, SessionMgr::NewSessionId(id));
        std::string key = std::string("SessionID=") + id.GetText();
        g_SessionMgr->AddSession(qxString(key.c_str()), time(nullptr), 1, qxString("admin"));
        return "Cookie: " + key + "\r\n";
    }
    // The action and extra go into the form body unencoded, so extra has to begin with "&", as in
    // "&IsAutoCheck=1". The server index picks which dispatcher handles the call.
    std::string Call(const std::string& action, const std::string& cookie, const std::string& extra = "",
                     size_t server = 0) {
        return Body(m_servers[server]->Post("/api", "_object=VersionMgr&_action=" + action + extra, cookie));
    }
    // The closing brace is left off on purpose: callers test that a reply starts with this text,
    // so further members may follow RESPONSE. Failure closes the object because it is compared
    // with the whole reply.
    static std::string Success(const std::string& response) {
        return "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": " + response;
    }
    static std::string Failure(const std::string& response) {
        return "{\"STATUS\": \"FAILURE\", \"RESPONSE\": " + response + "}";
    }

    // The query of one check as the endpoint must see it.
    std::string CheckPath() {
        // The install id and local address differ between machines, so they are read at run time.
        // The running version 8.9.7 appears split into its three parts, 8, 9 and 7.
        qxString id, ip;
        g_ConfigMgr->GetInstallId(id);
        GetLocalIPv4Address(ip);
        return std::string(
                   "/check_qorvalupdate.php?product_id=Qorval&major_version=8&minor_version=9&update_version=7"
                   "&extra=&uuid=") +
               id.GetText() + "&os=Linux&regname=&ip=" + ip.GetText() + "&servercount=0&rdscount=0&auroracount=0&email=";
    }
    static std::vector<std::string> Requests(const std::string& test) {
        std::vector<std::string> out;
        // Keeps the order of the record and gives entries such as "GET /path?query". A line that
        // does not parse, or lacks the method or path, is left out and so does not count as a
        // request.
        for (const std::string& line : qvtest::HttpRecord(test)) {
            qxJson json;
            qxString method, path;
            if (json.Parse(line.c_str()) && json.GetString("method", method) && json.GetString("path", path))
                out.push_back(std::string(method.GetText()) + " " + path.GetText());
        }
        return out;
    }

    std::unique_ptr<webtest::WebEnv> m_env;
    std::vector<std::unique_ptr<webtest::DispatchServer>> m_servers;
};

TEST_F(VersionMgrTest, VersionRecordWithoutBlanksAndInstallIdAndCountsOnlyForASession) {
    StartServer("");  // no INI keys at all: the defaults
    qxString id;
    g_ConfigMgr->GetInstallId(id);
    ASSERT_GT(id.GetLength(), 0u);
    const std::string record =
        "[{\"Version\":\"8.9.7\",\"OverviewAvailable\":\"1\",\"IntercomAvailable\":\"1\",\"ShowSparkline\":\"1\","
        "\"Install_Id\":\"%s\",\"OS\":\"Linux\",\"Overview_Selected_Servers_Count\":\"%n\","
        "\"Dashboard_Selected_Servers_Count\":\"%n\",\"Monitors_Selected_Servers_Count\":\"%n\","
        "\"Threads_Selected_Servers_Count\":\"%n\",\"CompareConfig_Selected_Servers_Count\":\"%n\"}]";
    // Fills the template: the one %s takes the install id and the five %n take the count. Empty
    // arguments give the record expected for a caller without a session.
    auto with = [&](const std::string& installId, const std::string& count) {
        std::string text = record;
        text.replace(text.find("%s"), 2, installId);
        // Each pass removes one %n, even when the count is empty, so the loop ends once none is
        // left.
        for (size_t at; (at = text.find("%n")) != std::string::npos;) text.replace(at, 2, count);
        return Success(text);
    };
    std::string anonymous = Call("Version", "");
    EXPECT_EQ(0u, anonymous.find(with("", ""))) << anonymous;
    std::string signedIn = Call("Version", Session());
    EXPECT_EQ(0u, signedIn.find(with(id.GetText(), "10"))) << signedIn;
    EXPECT_EQ(0u, Call("version", "").find(Success("[{\"Version\":\"8.9.7\""))) << "actions ignore letter case";
    EXPECT_EQ(0u, Call("Version", "Cookie: SessionID=00000000000000000000000000000000\r\n").find(with("", "")))
        << "a session the table does not know is no session";
}

TEST_F(VersionMgrTest, UnknownActionsAnswerFailureInJson) {
    StartServer("");
    // The reply is the same with and without a session: an unknown action is not redirected to the
    // login page. "Versions" makes sure that a name merely beginning with a known action does not
    // match.
    for (const std::string& cookie : {std::string(), Session()}) {
        for (const char* action : {"NoSuchAction", "", "Versions"}) {
            SCOPED_TRACE(std::string(action) + (cookie.empty() ? " without a session" : " with a session"));
            const std::string reply = Call(action, cookie);
            EXPECT_EQ(Failure("\"Unknown action.\""), reply);
            qxJson json;
            EXPECT_TRUE(json.Parse(reply.c_str())) << reply;
        }
    }
}

TEST_F(VersionMgrTest, ActionsThatNeedASessionSendTheCallerToTheLoginPage) {
    QV_REQUIRE_PEER("http");
    const std::string test = qvtest::UniqueName("version-nosession");
    StartWithEndpoint(test, R"([{"status":200,"body":"upgrade=1&version=8.9.8"}])");
    for (const char* action : {"CheckForUpdates", "DismissUpdate", "ConfirmUpgradeCheck"}) {
        SCOPED_TRACE(action);
        std::string reply = Call(action, "");
        EXPECT_EQ(0u, reply.find("{\"STATUS\": \"REDIRECT\", \"RESPONSE\": \"mlogin.html\"")) << reply;
    }
    // The redirect must come before any outgoing traffic, so a caller without a session cannot
    // cause a request to the endpoint.
    EXPECT_TRUE(Requests(test).empty());
}

TEST_F(VersionMgrTest, DailyCheckConfirmationAndDismissal) {
    QV_REQUIRE_PEER("http");
    const std::string test = qvtest::UniqueName("version-check");
    StartWithEndpoint(test, R"([{"method":"GET","regex":"shown=1$","status":200,"body":"ok"},
                               {"method":"GET","path":"/check_qorvalupdate.php?","status":200,"body":"upgrade=1&version=8.9.8\r\n"}])");
    const std::string cookie = Session();
    const std::string newer = "[{\"Upgrade\":\"1\",\"Version\":\"8.9.8\",\"OS\":\"Linux\"}]";

    EXPECT_EQ(0u, Call("CheckForUpdates", cookie).find(Success(newer)));
    const std::string path = CheckPath();
    // One successful check makes two requests: the query itself, then the same query with
    // "&shown=1" as the confirmation.
    EXPECT_EQ(std::vector<std::string>({"GET " + path, "GET " + path + "&shown=1"}), Requests(test));

    // The clock is now 1700086399, one second short of a day after the first check. The reply must
    // still name 8.9.8 while the request count stays at 2.
    g_now += 86399;
    EXPECT_EQ(0u, Call("CheckForUpdates", cookie).find(Success(newer)));
    EXPECT_EQ(2u, Requests(test).size()) << "asked again within a day";

    EXPECT_EQ(0u, Call("DismissUpdate", cookie).find(Success(kNoUpgrade)));
    EXPECT_EQ(0u, Call("CheckForUpdates", cookie).find(Success(kNoUpgrade)));
    g_now += 1;  // a day after the first check: asked again, the same version stays dismissed
    EXPECT_EQ(0u, Call("CheckForUpdates", cookie).find(Success(kNoUpgrade)));
    // At 1700086400 the day is over, so a second query and confirmation bring the count from 2 to
    // 4, although the reply hides the dismissed version.
    EXPECT_EQ(4u, Requests(test).size());

    ASSERT_TRUE(qvtest::WriteFileAtomic(
        qvtest::HttpRulesFile(test),
        R"([{"method":"GET","path":"/check_qorvalupdate.php?","status":200,"body":"upgrade=1&version=8.10.0"}])"));
    g_now += 86400;
    EXPECT_EQ(
        0u,
        Call("CheckForUpdates", cookie).find(Success("[{\"Upgrade\":\"1\",\"Version\":\"8.10.0\",\"OS\":\"Linux\"}]")));

    EXPECT_EQ(0u, Call("ConfirmUpgradeCheck", cookie).find(Success("[{}]")));
    EXPECT_EQ("GET " + path + "&shown=1", Requests(test).back());
}

TEST_F(VersionMgrTest, AutomaticCheckHonoursThePreference) {
    QV_REQUIRE_PEER("http");
    const std::string test = qvtest::UniqueName("version-auto");
    StartWithEndpoint(test, R"([{"status":200,"body":"upgrade=0&version=8.9.7"}])");
    // Needs the started server's g_ConfigMgr. With the preference at 0, a call marked
    // IsAutoCheck=1 answers without contacting the endpoint.
    ASSERT_EQ(1, g_ConfigMgr->UpdatePreference("auto_update_check", "0"));
    const std::string cookie = Session();
    EXPECT_EQ(0u, Call("CheckForUpdates", cookie, "&IsAutoCheck=1").find(Success(kNoUpgrade)));
    EXPECT_TRUE(Requests(test).empty());
    // Asked by the user it goes out; flag 0 reports the running version.
    EXPECT_EQ(0u, Call("CheckForUpdates", cookie, "&IsAutoCheck=0")
                      .find(Success("[{\"Upgrade\":\"0\",\"Version\":\"8.9.7\",\"OS\":\"Linux\"}]")));
    // A check that finds no upgrade is confirmed too, hence two requests. Both belong to the
    // second call, as the record was empty after the automatic one.
    EXPECT_EQ(2u, Requests(test).size());
}

struct FailureCase {
    const char* label;
    std::string rules;  // empty: an endpoint nobody listens on
    // Text expected in the main log right after "ErrMsg:". It is searched for as a substring, so
    // it may stop early where the rest varies, as with a connection error.
    std::string line;
};

TEST_F(VersionMgrTest, FailedChecksAnswerFailureAndShowNoNewerVersion) {
    QV_REQUIRE_PEER("http");
    const FailureCase cases[] = {
        {"status 500", R"([{"status":500,"body":"upgrade=1&version=8.9.8"}])",
         "CheckForUpdates: Unable to retrieve info from host -- HTTP status 500"},
        {"nobody listens", "", "CheckForUpdates: Unable to retrieve info from host -- "},
        {"markup in the version", R"([{"status":200,"body":"upgrade=1&version=8.9.8<b>"}])",
         "CheckForUpdates: The update host answered a version that is not digits and dots"},
        {"version too long", R"([{"status":200,"body":"upgrade=1&version=1.2.3.4.5.6.7.8.9.10.11.12.13.14.15"}])",
         "CheckForUpdates: The update host answered a version that is not digits and dots"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one test and one clock value, so what an earlier case left behind must
        // not stand in for this case's check.
        VersionMgr::ResetUpdateStateForTest();
        const std::string test = qvtest::UniqueName("version-fail");
        if (c.rules.empty()) {
            // The port was free when asked for, so the connection finds no listener and the check
            // fails before any HTTP status exists.
            StartServer("Update_check_url=https://127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort()) + "\r\n");
        } else {
            StartWithEndpoint(test, c.rules);
        }
        const std::string cookie = Session();
        std::string reply = Call("CheckForUpdates", cookie);
        // Compared in full: a failed check still carries a usable record, with flag 0 and the
        // running version 8.9.7, never the version the host sent.
        EXPECT_EQ(Failure("[{\"Upgrade\":\"0\",\"Version\":\"8.9.7\",\"OS\":\"Linux\"}]"), reply);
        std::string log = m_env->ReadLog();
        EXPECT_NE(std::string::npos, log.find("versionmgr(")) << log;
        EXPECT_NE(std::string::npos, log.find("ErrMsg:" + c.line)) << log;
        if (!c.rules.empty()) {
            EXPECT_EQ(1u, Requests(test).size()) << "no confirmation after a failed check";
        }
        // The next case starts its own environment and calls server 0, so this case's server has
        // to be gone first.
        m_servers.clear();
        m_env.reset();
    }
}

TEST_F(VersionMgrTest, SimultaneousChecksAskTheEndpointOnce) {
    QV_REQUIRE_PEER("http");
    const std::string test = qvtest::UniqueName("version-together");
    ASSERT_TRUE(qvtest::SetHttpRules(test, R"([{"status":200,"body":"upgrade=1&version=8.9.8"}])"));
    StartServer("Update_check_url=" + qvtest::HttpUrl(test, true, "") +
                    "\r\nOutbound_ca_file=" + qvtest::Peer("CA_CERT") + "\r\n",
                2);
    // Both checks read the clock before either may go on, so they are inside the check at once.
    static std::mutex lock;
    static std::condition_variable arrived;
    // Static, like the mutex and condition variable, because the clock lambda captures nothing and
    // can still reach static locals.
    static int count;
    // A static keeps its value if the test is repeated in one process. A leftover 2 would let the
    // first check pass without waiting for the second.
    count = 0;
    VersionMgr::SetClockForTest([]() -> int64_t {
        std::unique_lock<std::mutex> guard(lock);
        ++count;
        arrived.notify_all();
        // Waiting releases the mutex, so the other check can enter and raise the count to 2. The
        // five-second limit keeps the test from hanging if a second check never reads the clock.
        arrived.wait_for(guard, std::chrono::seconds(5), [] { return count >= 2; });
        return 1700000000;
    });
    const std::string cookie = Session();
    std::string replies[2];
    std::thread first([&] { replies[0] = Call("CheckForUpdates", cookie, "", 0); });
    std::thread second([&] { replies[1] = Call("CheckForUpdates", cookie, "", 1); });
    first.join();
    second.join();
    // Each check reads the clock exactly once. A further read in the check would raise this count
    // and break the test.
    EXPECT_EQ(2, count);
    // One check and its confirmation.
    EXPECT_EQ(2u, Requests(test).size());
    for (const std::string& reply : replies) EXPECT_EQ(0u, reply.find("{\"STATUS\": \"SUCCESS\"")) << reply;
}

TEST_F(VersionMgrTest, WithoutAnHttpsEndpointNothingIsSent) {
    QV_REQUIRE_PEER("http");
    {
        const std::string test = qvtest::UniqueName("version-empty");
        StartServer("Update_check_url=\r\n");
        // An empty URL turns the check off: the reply is a success without an upgrade, whereas the
        // plain http URL further down is a failure with a log entry.
        EXPECT_EQ(0u, Call("CheckForUpdates", Session()).find(Success(kNoUpgrade)));
        EXPECT_EQ(0u, Call("ConfirmUpgradeCheck", Session()).find(Success("[{}]")));
        m_servers.clear();
        m_env.reset();
    }
    const std::string test = qvtest::UniqueName("version-plain");
    ASSERT_TRUE(qvtest::SetHttpRules(test, R"([{"status":200,"body":"upgrade=1&version=8.9.8"}])"));
    StartServer("Update_check_url=" + qvtest::HttpUrl(test, false, "") + "\r\n");
    std::string reply = Call("CheckForUpdates", Session());
    EXPECT_EQ(Failure(kNoUpgrade), reply);
    EXPECT_TRUE(Requests(test).empty()) << "plain http is never used";
    EXPECT_NE(std::string::npos, m_env->ReadLog().find("Update_check_url must be an https:// URL")) << m_env->ReadLog();
}

TEST(VersionAnswer, ReadsFlagAndVersion) {
    struct Case {
        const char* answer;
        int ok, flag;
        const char* version;
    };
    // The limit for a version is 32 characters: the 32-digit text passes and the 33-digit one
    // fails. Trailing blanks and line ends are dropped, and an answer without a flag counts as
    // flag 0 and succeeds. With flag 0 the version stays empty, even when one was sent.
    const Case cases[] = {
        {"upgrade=1&version=8.9.8", 1, 1, "8.9.8"},
        {"upgrade=1&version=8.9.8 \r\n", 1, 1, "8.9.8"},
        {"upgrade=0&version=9.0", 1, 0, ""},
        {"", 1, 0, ""},
        {"no answer", 1, 0, ""},
        {"upgrade=1", 0, 1, ""},
        {"upgrade=2&version=10.0.1", 1, 2, "10.0.1"},
        {"upgrade=1&version=8.9.8<script>", 0, 1, ""},
        {"upgrade=1&version=012345678901234567890123456789012", 0, 1, ""},
        {"upgrade=1&version=01234567890123456789012345678901", 1, 1, "01234567890123456789012345678901"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Starts at a value that no case expects, so the comparison proves the parser sets the
        // flag even when it returns 0.
        int flag = -1;
        qxString version;
        EXPECT_EQ(c.ok, VersionMgr::ParseAnswer(c.answer, flag, version));
        EXPECT_EQ(c.flag, flag);
        EXPECT_STREQ(c.version, version.GetText());
    }
}

}  // namespace
