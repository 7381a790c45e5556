// Access tokens: made, shown once, listed, deleted, accepted by the JSON interface in
// "X-QORVAL-TOKEN", and kept out of the raw request and response logs.
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxdigest.h"
#include "tests/service/qorval_run.h"
#include "tests/web/user_test_util.h"
#include "web/usermgr.h"

namespace {

using namespace std::chrono_literals;
using usertest::AdminEnv;
using usertest::FixtureUser;
using usertest::Form;
using usertest::QuickHash;
using usertest::Response;
using usertest::Rows;
using usertest::Status;
using usertest::UserEnv;

using usertest::Fields;
using usertest::Users;

// The token of an "AddAccessToken" reply, or "".
std::string TokenOf(const std::string& response) {
    std::smatch m;
    return std::regex_match(response, m, std::regex("\\{\"Token\":\"([0-9a-f]{32})\"\\} ")) ? m[1].str() : std::string();
}

std::string Sha256(const std::string& text) {
    qxString out;
    Sha256Hex(text.c_str(), out);
    return out.GetText();
}

const char kApiRefused[] = "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Authentication failed: Invalid Token.\"}";
// An accepted caller of an action the interface does not know, without "_value".
const char kApiAccepted[] = "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Please specify valid _action\"}";

TEST(Tokens, MadeListedCheckedDeleted) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    FixtureUser ops{"op\"s", QuickHash("x")};
    ops.userId = 40;
    t.env.AddUser(ops);
    t.Restart();

    // Two tokens of one user made in the same second with the same description differ; only
    // their digests are kept.
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        const std::string reply = t.Admin(Users("AddAccessToken", {{"username", "OP\"S"}, {"description", "ci \"nightly\""}}));
        EXPECT_EQ("SUCCESS", Status(reply));
        tokens.push_back(TokenOf(Response(reply)));
        ASSERT_EQ(32u, tokens.back().size()) << reply;
    }
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_EQ((std::vector<std::string>{"40|" + Sha256(tokens[0]), "40|" + Sha256(tokens[1])}),
              Rows(t.Prefs(), "SELECT userid, hashedtoken FROM access_tokens ORDER BY id"));

    const std::vector<std::string> created = Rows(t.Prefs(), "SELECT creation_timestamp FROM access_tokens ORDER BY id");
    ASSERT_EQ(2u, created.size());
    EXPECT_EQ("[{\"tokenid\":\"1\",\"username\":\"op\\\"s\",\"description\":\"ci \\\"nightly\\\"\",\"creation_timestamp\":\"" +
                  created[0] + "\"},{\"tokenid\":\"2\",\"username\":\"op\\\"s\",\"description\":\"ci \\\"nightly\\\"\","
                  "\"creation_timestamp\":\"" + created[1] + "\"}]",
              Response(t.Admin(Users("GetAccessTokens", {{"username", "op\"s"}}))));

    struct Case {
        const char* what;
        std::string form;
        std::string status;
        std::string response;
    } cases[] = {
        {"list of an empty name", Users("GetAccessTokens", {{"username", ""}}), "FAILURE", "{ \"Msg\":\"Something went wrong!!\"}"},
        {"list of an unknown user", Users("GetAccessTokens", {{"username", "nobody"}}), "SUCCESS", "[]"},
        {"admin without tokens", Users("GetAccessTokens", {{"username", "admin"}}), "SUCCESS", "[]"},
        {"token of an unknown user", Users("AddAccessToken", {{"username", "nobody"}, {"description", "x"}}), "FAILURE",
         "{ \"Msg\":\"Something went wrong!!\"}"},
        {"no description", Users("AddAccessToken", {{"username", "admin"}, {"description", ""}}), "FAILURE",
         "{ \"Msg\":\"Username or description empty!!\"}"},
        {"no token id", Users("DeleteAccessToken", {{"tokenid", ""}}), "FAILURE", "{ \"Msg\":\"Token id empty!!\"}"},
        {"a token id nobody has", Users("DeleteAccessToken", {{"tokenid", "77"}}), "SUCCESS", "[]"},
    };
    for (const Case& c : cases) {
        const std::string reply = t.Admin(c.form);
        EXPECT_EQ(c.status, Status(reply)) << c.what;
        EXPECT_EQ(c.response, Response(reply)) << c.what;
    }
    EXPECT_EQ(2u, Rows(t.Prefs(), "SELECT * FROM access_tokens").size());

    // The JSON interface: the token alone decides, trimmed; its digest or a wrong one is refused.
    auto api = [&](const std::string& header, const std::string& form = "_object=QorvalAPI&_action=GetServers") {
        return usertest::Body(t.env.Post(form, header.empty() ? "" : "X-QORVAL-TOKEN: " + header + "\r\n"));
    };
    EXPECT_EQ(kApiAccepted, api("  " + tokens[0] + " "));
    EXPECT_EQ(kApiAccepted, api(tokens[1], "_object=QorvalAPI&_action=GetServers&_password=wrong"));
    for (const std::string& wrong : {Sha256(tokens[0]), tokens[0].substr(1) + "0", std::string("  ")})
        EXPECT_EQ(kApiRefused, api(wrong, "_object=QorvalAPI&_action=GetServers&_user=admin&_password=admin%20pw")) << wrong;
    EXPECT_TRUE(t.env.Logged("qorvalapi", "User authentication failed: Invalid Token"));
    EXPECT_TRUE(t.env.Logged("usermgr", "VerifyHashedTokenAndGetUserId: Token invalid"));

    // A deleted token no longer opens anything; the other stays valid.
    EXPECT_EQ("[]", Response(t.Admin(Users("DeleteAccessToken", {{"tokenid", "1"}}))));
    EXPECT_EQ(kApiRefused, api(tokens[0]));
    EXPECT_EQ(kApiAccepted, api(tokens[1]));
    // Tokens need all permissions, whoever owns them.
    const std::string opsSession = UserEnv::SessionOf(t.env.Login("op\"s", "x", "127.0.0.20"));
    ASSERT_FALSE(opsSession.empty());
    EXPECT_EQ(usertest::Refusal("Permission denied!"),
              Response(t.As(opsSession, Users("GetAccessTokens", {{"username", "op\"s"}}))));
}

// The running program with raw request logging: the token header and the "Token" member never
// reach the logs; the token still works after a restart.
TEST(Tokens, RawLogsAndRestart) {
    qvtest::AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    auto post = [port](const std::string& form, const std::string& headers = "") {
        return usertest::ExchangeFrom(port, "127.0.0.1",
                                      "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                          std::to_string(form.size()) + "\r\n\r\n" + form);
    };
    std::string token;
    {
        qvtest::QorvalProcess qorval(appData, {"-l"});
        ASSERT_TRUE(qorval.Started());
        // The listener says so once it has bound its port.
        ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), "Msg:Open http", 30s)) << appData.ReadMainLog();
        const std::string password = qvtest::ReadFile(appData.ConfigDir() + "/initial-admin-password").substr(0, 20);
        const std::string login =
            usertest::AfterStartUp([&] { return post("_object=Login&_action=Login&username=admin&password=" + password); });
        const std::string session = UserEnv::SessionOf(login);
        ASSERT_FALSE(session.empty()) << login;
        const std::string made = usertest::Body(post(Users("AddAccessToken", {{"username", "admin"}, {"description", "ci"}}),
                                                     "Cookie: " + session + "\r\n"));
        token = TokenOf(Response(made));
        ASSERT_EQ(32u, token.size()) << made;
        EXPECT_EQ(kApiAccepted, usertest::Body(post("_object=QorvalAPI&_action=GetServers", "X-QORVAL-TOKEN: " + token + "\r\n")));
        qorval.Signal(SIGTERM);
        ASSERT_TRUE(qorval.WaitExit(30s));
    }
    const std::string in = qvtest::ReadFile(appData.ConfigDir() + "/Qorval_Request.log");
    const std::string out = qvtest::ReadFile(appData.ConfigDir() + "/Qorval_Response.log");
    EXPECT_NE(std::string::npos, in.find("X-QORVAL-TOKEN: ***\r\n")) << in;
    EXPECT_NE(std::string::npos, out.find("{\"Token\":\"***\"}")) << out;
    EXPECT_EQ(std::string::npos, in.find(token));
    EXPECT_EQ(std::string::npos, out.find(token));

    qvtest::QorvalProcess again(appData, {});
    // The log holds the first run's line already: wait for the second listener's.
    auto started = [&] {
        const std::string log = appData.ReadMainLog();
        size_t first = log.find("Msg:Open http");
        return first != std::string::npos && log.find("Msg:Open http", first + 1) != std::string::npos;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !started() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(started()) << appData.ReadMainLog();
    EXPECT_EQ(kApiAccepted, usertest::Body(usertest::AfterStartUp(
                                [&] { return post("_object=QorvalAPI&_action=GetServers", "X-QORVAL-TOKEN: " + token + "\r\n"); })));
    again.Signal(SIGTERM);
    ASSERT_TRUE(again.WaitExit(30s));
}

// Who may send a large body is decided from the head alone: a live session cookie or a valid
// token; a wrong token, an ended session or credentials meant for the body do not count.
TEST(Tokens, TrustedSendersBeforeTheBody) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string token = TokenOf(Response(t.Admin(Users("AddAccessToken", {{"username", "admin"}, {"description", "x"}}))));
    ASSERT_EQ(32u, token.size());
    struct Case {
        std::string headers;
        int trusted;
    } cases[] = {
        {"", 0},
        {"Cookie: " + t.admin + "\r\n", 1},
        {"Cookie: theme=dark; " + t.admin + "\r\n", 1},
        {"Cookie: SessionID=0123456789abcdef0123456789abcdef\r\n", 0},
        {"X-QORVAL-TOKEN: " + token + "\r\n", 1},
        {"X-QORVAL-TOKEN:  " + token + " \r\n", 1},
        {"X-QORVAL-TOKEN: " + token.substr(1) + "0\r\n", 0},
        {"X-QORVAL-TOKEN: \r\n", 0},
        {"Authorization: Basic YWRtaW46eA==\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        const std::string raw = "POST /x?_user=admin&_password=x HTTP/1.1\r\n" + c.headers + "\r\n";
        qxHttpRequest request(kInvalidSocket, nullptr, nullptr, nullptr, 0);
        ASSERT_EQ(1, request.ParseRequest(raw.data(), static_cast<int>(raw.size())));
        EXPECT_EQ(c.trusted, IsTrustedSender(request));
    }
    // A logout ends the trust of its cookie.
    t.Admin(Users("Logout"));
    const std::string raw = "POST /x HTTP/1.1\r\nCookie: " + t.admin + "\r\n\r\n";
    qxHttpRequest request(kInvalidSocket, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(1, request.ParseRequest(raw.data(), static_cast<int>(raw.size())));
    EXPECT_EQ(0, IsTrustedSender(request));
}

}  // namespace
