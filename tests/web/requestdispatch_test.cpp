// The dispatcher over real loopback connections: the start-up gate, static files from the
// resource pack, the session rule and the route table.
#include "web/requestdispatch.h"

#include <cctype>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxhttprequest.h"
#include "tests/web/web_test_util.h"
#include "web/usermgr.h"

namespace {

// The headers every reply carries (their text is checked in the request tests).
const std::string kSecurity = qxHttpRequest::kSecurityHeaders;

using loopback::HeaderOf;
using loopback::SplitReply;
using webtest::DispatchServer;
using webtest::PackFile;
using webtest::WebEnv;

// Modification time of all packed files, and the first half of their ETags.
const int64_t kMtime = 1700000000;
// Only replies of web objects start this way. Static files answer with HTTP/1.1 and headers of
// their own, which the tests below use to tell the two apart.
const std::string kHead =
    "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nExpires: 0\r\ncharset: UTF8\r\n";
const std::string kGuards =
    "X-Frame-Options: DENY\r\nX-XSS-Protection: 1; mode=block\r\n" + kSecurity;
// A bare redirect has no body and none of the envelope's headers. The three constants differ only
// in the target page.
const std::string kToWaiter = "HTTP/1.0 302 Found\r\n" + kSecurity + "Location: mmigrationwaiter.html\r\n\r\n";
const std::string kToLogin = "HTTP/1.0 302 Found\r\n" + kSecurity + "Location: mlogin.html\r\n\r\n";
const std::string kToIndex = "HTTP/1.0 302 Found\r\n" + kSecurity + "Location: mindex.html\r\n\r\n";
// The two-member form of the JSON interface, without the notification time.
const std::string kApiRefused =
    "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Authentication failed; check your username/password.\"}";

// Repeats 50 rule names over 400 lines so that compression clearly pays off. Each call gives the
// same bytes, which lets a test compare a reply with a fresh copy.
std::string StyleSheet() {
    std::string css;
    for (int i = 0; i < 400; ++i) css += ".rule" + std::to_string(i % 50) + " { color: #333; margin: 0 4px; }\n";
    return css;
}

std::vector<PackFile> PackFiles() {
    // Contents with zero bytes are given with their length: the icon starts with a zero, so a
    // plain C string would be empty. The GIF has 9 bytes, six of signature and three more.
    return {
        {"mmigrationwaiter.html", "<html>waiting</html>", kMtime},
        {"mlogin.html", "<html>login</html>", kMtime},
        {"mindex.html", "<html>index</html>", kMtime},
        {"img/busy.gif", std::string("GIF89a\0\1\2", 9), kMtime},
        {"favicon.ico", std::string("\0\0\1\0icon", 8), kMtime},
        {"css/qorval_new.css", StyleSheet(), kMtime},
        {"js/api.js", "export const api = 1;\n", kMtime},
        {"js/helperfunctions.js", "// helper functions\n", kMtime},
        {"img/photo.png", webtest::Incompressible(20000), kMtime},
        {"scripts/sample.lua", "return 1\n", kMtime},
    };
}

// The rows the route table reached, with the session key each factory was given.
std::mutex g_routesLock;
// Global because the observer is a plain function without a context pointer. Access goes through
// g_routesLock, as requests need not be handled on the test's own thread.
std::vector<std::pair<int, std::string>> g_routes;
void RecordRoute(int row, const char* key) {
    std::lock_guard<std::mutex> guard(g_routesLock);
    g_routes.emplace_back(row, key);
}
// Hands over the rows and empties the list in one locked step, so each check sees only what was
// reached since the last call.
std::vector<std::pair<int, std::string>> TakeRoutes() {
    std::lock_guard<std::mutex> guard(g_routesLock);
    return std::exchange(g_routes, {});
}

class Dispatch : public testing::Test {
protected:
    void SetUp() override {
        // Stops the setup at once if the environment failed, since the lines below already use
        // g_ConfigMgr.
        ASSERT_TRUE(m_env.Ok()) << m_env.Error() << "\n" << m_env.ReadLog();
        qxString ts;
        g_ConfigMgr->GetLastNotificationChangeTs(ts);
        const std::string envelope = "{\"STATUS\": \"REDIRECT\", \"RESPONSE\": \"mlogin.html\", \"ExtendedResponse\": "
                                     "[{\"last_notification_change_ts\" : \"" + std::string(ts.GetText()) + "\"}]}";
        // Both forms hold the same envelope. A POST reply carries no Content-Length, a GET reply
        // does, so each expected text fits one method only.
        kRedirectEnvelope = kHead + kGuards + "Content-Type: application/json; charset=utf-8\r\n\r\n" + envelope;
        kRedirectEnvelopeGet = kHead + kGuards + "Content-Length: " + std::to_string(envelope.size()) +
                               "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + envelope;
        // The list outlives the fixture; rows left by an earlier test would count as this test's.
        TakeRoutes();
        SetRouteObserverForTest(RecordRoute);
    }

    // The line break after the message makes the search match its end, so "nothere.html" is not
    // found in a longer name that merely starts with it.
    bool Logged(const std::string& message) const {
        return m_env.ReadLog().find("requestdispatch(") != std::string::npos &&
               m_env.ReadLog().find(" ErrCode:-1 ErrMsg:" + message + "\n") != std::string::npos;
    }

    // A session in the table; returns its cookie piece "SessionID=<id>".
    std::string AddSession(const char* user = "alice") {
        // The table's key is the whole cookie piece with its "SessionID=" prefix, not the id
        // alone. The session starts now, so it is valid during the test.
        qxString id;
        EXPECT_EQ(1, SessionMgr::NewSessionId(id));
        std::string key = std::string("SessionID=") + id.GetText();
        g_SessionMgr->AddSession(qxString(key.c_str()), time(nullptr), 1, qxString(user));
        return key;
    }

    // Must stay above m_server: members are built in this order and destroyed in reverse, so the
    // environment is there before the server starts and until it has stopped.
    WebEnv m_env{PackFiles()};
    DispatchServer m_server;
    // The login redirect of a refused session on a path other than "/" (POST, GET).
    std::string kRedirectEnvelope, kRedirectEnvelopeGet;
};

TEST_F(Dispatch, GateServesOnlyTheStartupAssetsUntilItOpens) {
    // State 1 is the closed gate and 2 the open one. While it is closed, pages, the login and POST
    // requests all end at the waiting page.
    ServiceMgr::SetStartupGateForTest(1);
    EXPECT_EQ(kToWaiter, m_server.Get("/"));
    EXPECT_EQ(kToWaiter, m_server.Get("/mindex.html"));
    EXPECT_EQ(kToWaiter, m_server.Get("/mlogin.html"));
    EXPECT_EQ(kToWaiter, m_server.Post("/x", "_object=Login&_action=Login&username=a&password=b"));
    EXPECT_EQ(kToWaiter, m_server.Post("/img/busy.gif", "a=1")) << "assets are files of GET requests";
    // The third path shows that asset names are compared without regard to letter case.
    for (const char* asset : {"/img/busy.gif", "/favicon.ico", "/IMG/Busy.GIF", "/mmigrationwaiter.html"}) {
        SCOPED_TRACE(asset);
        std::string head, body;
        SplitReply(m_server.Get(asset), head, body);
        EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK")) << head;
        EXPECT_EQ(std::string::npos, head.find("Content-Encoding"));
    }
    std::string head, body;
    SplitReply(m_server.Get("/favicon.ico"), head, body);
    // Compared with its length, because the content has zero bytes at its start.
    EXPECT_EQ(std::string("\0\0\1\0icon", 8), body);
    EXPECT_TRUE(TakeRoutes().empty()) << "no web object runs behind the closed gate";

    ServiceMgr::SetStartupGateForTest(2);
    // Once the gate is open the waiting page has no more use, so asking for it leads to the login,
    // although the file is in the pack.
    EXPECT_EQ(kToLogin, m_server.Get("/mmigrationwaiter.html"));
    EXPECT_EQ(kToLogin, m_server.Get("/MMigrationWaiter.HTML"));
    SplitReply(m_server.Get("/mindex.html"), head, body);
    EXPECT_EQ("<html>index</html>", body) << "static files need no session";
    ServiceMgr::SetStartupGateForTest(0);  // before the run creates the gate it counts as open
    EXPECT_EQ(kToLogin, m_server.Get("/mmigrationwaiter.html"));
}

TEST_F(Dispatch, StaticFilesFromThePack) {
    const std::string css = StyleSheet();
    // The tag is the modification time and the plain size joined by an underscore. The size is the
    // one before compression, so both codings below share one tag.
    const std::string etag = std::to_string(kMtime) + "_" + std::to_string(css.size());
    struct Coding {
        const char* accept;
        const char* encoding;
        // The zlib parameter for unpacking: 15 expects the zlib format, and 16 more, 31, the gzip
        // format. With "deflate" the server therefore has to send the zlib wrapper, not a raw
        // stream.
        int windowBits;
    };
    for (const Coding& c : {Coding{"gzip, deflate", "gzip", 31}, Coding{"deflate", "deflate", 15}}) {
        SCOPED_TRACE(c.accept);
        std::string head, body;
        SplitReply(m_server.Get("/css/qorval_new.css", std::string("Accept-Encoding: ") + c.accept + "\r\n"), head, body);
        EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_EQ(c.encoding, HeaderOf(head, "Content-Encoding"));
        EXPECT_EQ(etag, HeaderOf(head, "ETag"));
        EXPECT_EQ("max-age=3600, must-revalidate", HeaderOf(head, "Cache-Control"));
        EXPECT_EQ("text/css; charset=utf-8", HeaderOf(head, "Content-type"));
        // A smaller body shows that it was really compressed, the unpacked text that nothing was
        // lost.
        EXPECT_LT(body.size(), css.size());
        EXPECT_EQ(css, webtest::Inflate(body, c.windowBits));
    }

    // The ETag comes back: 304; an older one: the file again. The helper script never gets 304.
    std::string reply = m_server.Get("/css/qorval_new.css", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(0u, reply.find("HTTP/1.1 304 Not Modified\r\n")) << reply;
    std::string head, body;
    // The time in this tag lies before the file's, so the browser's copy counts as outdated.
    SplitReply(m_server.Get("/css/qorval_new.css", "If-None-Match: 1600000000_5\r\n"), head, body);
    EXPECT_EQ(css, body);
    // The tag names a time 10 s after the file's and its true size of 20 bytes, so any other file
    // would answer 304. This script is sent in full regardless.
    SplitReply(m_server.Get("/js/helperfunctions.js", "If-None-Match: " + std::to_string(kMtime + 10) + "_20\r\n"),
               head, body);
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK")) << head;
    EXPECT_EQ("// helper functions\n", body);
    EXPECT_EQ("no-cache", HeaderOf(head, "Cache-Control"));

    SplitReply(m_server.Get("/mlogin.html"), head, body);
    EXPECT_EQ("no-cache", HeaderOf(head, "Cache-Control"));
    EXPECT_EQ("<html>login</html>", body);
    SplitReply(m_server.Get("/img/photo.png", "Accept-Encoding: gzip\r\n"), head, body);
    EXPECT_EQ("", HeaderOf(head, "Content-Encoding")) << "incompressible bytes go out plain";
    EXPECT_EQ(webtest::Incompressible(20000), body);
    SplitReply(m_server.Get("/scripts/sample.lua"), head, body);
    // A Lua script is offered as a download, with its path in the pack as the file name.
    EXPECT_EQ("attachment; filename=\"scripts/sample.lua\"", HeaderOf(head, "Content-Disposition"));

    // Missing files: a page goes to the main page, anything else is not found; both logged.
    EXPECT_EQ(kToIndex, m_server.Get("/nothere.html"));
    // Logged without the leading slash, the way names are stored in the pack.
    EXPECT_TRUE(Logged("nothere.html")) << m_env.ReadLog();
    reply = m_server.Get("/nothere.png");
    EXPECT_EQ(0u, reply.find("HTTP/1.1 404 Not Found\r\n")) << reply;
    EXPECT_TRUE(Logged("nothere.png")) << m_env.ReadLog();
    // Very long names and extensions follow the same rule: the ending .html leads to the main
    // page, anything else to 404.
    EXPECT_EQ(kToIndex, m_server.Get("/" + std::string(300, 'a') + ".html"));
    reply = m_server.Get("/x." + std::string(300, 'b'));
    EXPECT_EQ(0u, reply.find("HTTP/1.1 404 Not Found\r\n")) << reply.substr(0, 100);
    // A name the pack lost, asked for with an ETag: its time reads as 0, so 304.
    reply = m_server.Get("/gone.css", "If-None-Match: 5_5\r\n");
    // The comparison is by time: 5 in the tag is not older than 0, so the copy counts as current.
    EXPECT_EQ(0u, reply.find("HTTP/1.1 304 Not Modified\r\n")) << reply;

    // A query string, a POST or the root path never serve a file.
    EXPECT_EQ(kRedirectEnvelopeGet, m_server.Get("/mlogin.html?v=2"));
    // Such requests count as calls of a web object. Without a session they get the login redirect,
    // as an envelope on this path and as a bare 302 on the root path below.
    EXPECT_EQ(kRedirectEnvelope, m_server.Post("/mlogin.html", "a=1"));
    EXPECT_EQ(kToLogin, m_server.Get("/"));
    EXPECT_TRUE(TakeRoutes().empty());
}

TEST_F(Dispatch, RewrittenFileGetsANewETag) {
    std::string head, body;
    SplitReply(m_server.Get("/js/api.js"), head, body);
    const std::string oldTag = HeaderOf(head, "ETag");
    // 22 is the length of the packed text with its line feed.
    EXPECT_EQ(std::to_string(kMtime) + "_22", oldTag);

    // A fixed clock makes the new modification time predictable, 100 s after the packed one.
    qxResourceMgr::SetClockForTest([]() -> int64_t { return kMtime + 100; });
    // Writes to the same resource database the server reads from, so the next request has to see
    // the new content without a restart.
    qxResourceMgr writer(*m_env.GetApp().GetResourceDB(), g_MainLog);
    EXPECT_EQ(1, writer.WriteFile("js/api.js", qxString("export const api = 2; // new\n")));
    // Only files already in the pack can be written; an unknown name gives 0.
    EXPECT_EQ(0, writer.WriteFile("js/none.js", qxString("x")));
    // The clock is a static hook shared by later tests, so the real one has to be put back.
    qxResourceMgr::SetClockForTest(nullptr);

    SplitReply(m_server.Get("/js/api.js", "If-None-Match: " + oldTag + "\r\n"), head, body);
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK")) << head;
    // Both halves of the tag change: the time by 100 and the size from 22 to 29 bytes.
    EXPECT_EQ(std::to_string(kMtime + 100) + "_29", HeaderOf(head, "ETag"));
    EXPECT_EQ("export const api = 2; // new\n", body);
}

TEST_F(Dispatch, ServerLoggingSwitchIsNotOpenToAnyClient) {
    // Starts from a known empty name, so that the check after the refused calls means something.
    g_ConfigMgr->SetDebugServer("");
    // Without a session, or with the session of a user who lacks all permissions (alice is not
    // in the user store), the switch answers as a missing file and changes nothing.
    for (const std::string& cookie : {std::string(), "Cookie: " + AddSession() + "\r\n"}) {
        // With a name, without one and in other letter case: the refusal must not depend on how
        // the path is written.
        for (const char* target : {"/logforserver?name=db1", "/logforserver", "/LogForServer?name=db1"}) {
            SCOPED_TRACE(std::string(target) + " " + cookie);
            std::string reply = m_server.Get(target, cookie);
            EXPECT_EQ(0u, reply.find("HTTP/1.1 404 Not Found\r\n")) << reply;
        }
    }
    EXPECT_TRUE(Logged("logforserver"));
    qxString debug;
    g_ConfigMgr->GetDebugServer(debug);
    EXPECT_STREQ("", debug.GetText());

    // The session of the administrator may use it.
    const std::string admin = "Cookie: " + AddSession("admin") + "\r\n";
    // %20 in the name is decoded before it is stored. The reply has the word Success where other
    // replies have a status code.
    EXPECT_EQ(0u, m_server.Get("/logforserver?name=db%201", admin).find("HTTP/1.1 Success\r\n"));
    g_ConfigMgr->GetDebugServer(debug);
    EXPECT_STREQ("db 1", debug.GetText());
    // Without a name parameter the switch turns logging off by storing an empty name.
    EXPECT_EQ(0u, m_server.Get("/logforserver", admin).find("HTTP/1.1 Success\r\n"));
    g_ConfigMgr->GetDebugServer(debug);
    EXPECT_STREQ("", debug.GetText());
    EXPECT_TRUE(TakeRoutes().empty());

    // The switch itself, for the caller that may use it.
    loopback::Serve("GET /logforserver?name=db%201 HTTP/1.1\r\n\r\n", [](qxHttpRequest& req, int) { ToggleServerLogging(&req); });
    // These direct calls carry no cookie and still take effect: the function itself asks for no
    // right. Whoever calls it has to check the session and the permissions first, as the
    // dispatcher does.
    g_ConfigMgr->GetDebugServer(debug);
    EXPECT_STREQ("db 1", debug.GetText());
    EXPECT_TRUE(Logged("Server level logging is turned on for db 1"));
    loopback::Serve("GET /logforserver HTTP/1.1\r\n\r\n", [](qxHttpRequest& req, int) { ToggleServerLogging(&req); });
    g_ConfigMgr->GetDebugServer(debug);
    EXPECT_STREQ("", debug.GetText());
    EXPECT_TRUE(Logged("Server level logging is turned off."));
}

TEST_F(Dispatch, RouteTableShape) {
    // The position in this list is the row number. Other tests use these numbers directly, such as
    // 8 for Graph, 10 for VersionMgr and 23 for QorvalAPI, so an insertion in the middle means
    // changing them too.
    const char* const names[] = {
        "ConnectionMgr", "Login", "UserMgr", "ShowAll", "CountersEdit", "DashBoard", "DiskUsageInfo", "DbMaintenance",
        "Graph", "PrefMgr", "VersionMgr", "ProcessListMgr", "Trend", "Log", "ShowProblemSQL", "CustomizeCounter",
        "CounterVersionMgr", "CompareConfig", "TrackConfigChanges", "EventLog", "Replication", "UdoMgr",
        "WayBackMachine", "QorvalAPI", "RealTimeProfilerMgr", "RealtimeProfilerData", "RoleMgr", "OverviewMgr",
        "ShowAuditLog",
    };
    // Has to stop the test on a mismatch, because the loop below reads names up to the table's own
    // count.
    ASSERT_EQ(static_cast<size_t>(kObjectFactoryRows), sizeof names / sizeof names[0]);
    for (int i = 0; i < kObjectFactoryRows; ++i) {
        EXPECT_STREQ(names[i], ObjectFactoryTable[i].name) << i;
        EXPECT_NE(nullptr, ObjectFactoryTable[i].factory) << i;
    }
    // The row after the last one has a null name and ends the table; it is not part of
    // kObjectFactoryRows.
    EXPECT_EQ(nullptr, ObjectFactoryTable[kObjectFactoryRows].name);
    // Login and UserMgr are two names of one object, so they share a factory.
    EXPECT_EQ(ObjectFactoryTable[1].factory, ObjectFactoryTable[2].factory);
}

TEST_F(Dispatch, EveryNameReachesItsRowWithASession) {
    const std::string key = AddSession();
    // The session sits between two other cookies, which shows that it is looked up in the list and
    // not expected at the front.
    const std::string cookie = "Cookie: theme=dark; " + key + "; lang=en\r\n";
    for (int row = 0; row < kObjectFactoryRows; ++row) {
        const std::string name = ObjectFactoryTable[row].name;
        SCOPED_TRACE(name);
        std::string reply = m_server.Post("/x", "_object=" + name + "&_action=Nothing", cookie);
        // Taken after each reply, so the list holds only this row's call.
        auto routes = TakeRoutes();
        ASSERT_EQ(1u, routes.size());
        EXPECT_EQ(row, routes[0].first);
        // These two are free of the session rule, and their factory gets an empty key even when
        // the request brings a valid session.
        const bool free = name == "Login" || name == "VersionMgr";
        EXPECT_EQ(free ? "" : key, routes[0].second);
        // The user object answers an unknown action with the login redirect, under both of its
        // names.
        if (row == 1 || row == 2)
            EXPECT_EQ(kRedirectEnvelope, reply);
        else if (name == "VersionMgr" || name == "ConnectionMgr" || name == "UdoMgr" || name == "ShowProblemSQL" ||
                 name == "ShowAuditLog")
            continue;  // real objects: their own tests check their answers
        else if (name == "DashBoard" || name == "Graph" || name == "ShowAll" || name == "Trend")
            continue;  // real objects: tests/reports checks their answers
        else if (name == "PrefMgr" || name == "DiskUsageInfo" || name == "DbMaintenance" || name == "CompareConfig" ||
                 name == "CustomizeCounter" || name == "CountersEdit" || name == "TrackConfigChanges" ||
                 name == "WayBackMachine")
            EXPECT_NE(std::string::npos, reply.find("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"\""))
                << "a real object: an unknown action does nothing";
        else if (name == "RoleMgr" || name == "OverviewMgr" || name == "EventLog" || name == "ProcessListMgr" ||
                 name == "Log" || name == "RealTimeProfilerMgr" || name == "RealtimeProfilerData" ||
                 name == "Replication")
            EXPECT_NE(std::string::npos, reply.find("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"\", "))
                << "a real object: an unknown action does nothing";
        else if (name == "CounterVersionMgr")
            EXPECT_NE(std::string::npos, reply.find("{\"STATUS\": \"REDIRECT\", \"RESPONSE\": \"mindex.html\""))
                << "a real object: an unknown action sends the browser to the main page";
        else if (name == "QorvalAPI")
            EXPECT_EQ(kHead + kGuards + "Content-Type: application/json; charset=utf-8\r\n\r\n" +
                          "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Please specify valid _action\"}",
                      reply)
                << "the JSON interface takes a browser session as its user";
        else
            ADD_FAILURE() << "a row this test does not know: say what its object answers to an unknown action";
    }

    // An empty _object is row 0; a name in other letter case is no row; an export name that
    // looks like a file goes to its object.
    m_server.Get("/?_action=List", cookie);
    // at() throws if no route was recorded, where [] would read past the end of an empty list.
    EXPECT_EQ(0, TakeRoutes().at(0).first);
    EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + kSecurity + "\r\nUnable to locate Object Factory",
              m_server.Post("/x", "_object=connectionmgr", cookie));
    EXPECT_TRUE(TakeRoutes().empty());
    m_server.Get("/ExportAsCSV_Monitors", cookie);
    EXPECT_EQ(0, TakeRoutes().at(0).first);

    // The session cookie's name in any case and its id in capitals find the session.
    std::string upper = key.substr(10);
    // The prefix "SessionID=" has 10 characters, so substr leaves the bare id. The cast is needed
    // because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    m_server.Post("/x", "_object=Graph", "Cookie: sessionid=" + upper + "\r\n");
    EXPECT_EQ(8, TakeRoutes().at(0).first);
}

TEST_F(Dispatch, RequestsWithoutAValidSession) {
    const std::string stale = "Cookie: a=1; SessionID=00000000000000000000000000000000\r\n";
    // The same refusal takes two forms: an envelope on this path, a bare 302 on the root path
    // below.
    EXPECT_EQ(kRedirectEnvelope, m_server.Post("/x", "_object=Graph&_action=Draw", stale));
    EXPECT_EQ(kToLogin, m_server.Get("/?_object=Graph&_action=Draw", stale));
    EXPECT_EQ(kHead + kGuards + "Content-Type: application/json; charset=utf-8\r\n\r\n" +
                  "{\"STATUS\": \"REDIRECT\", \"RESPONSE\": \"mlogin.html\"}",
              m_server.Post("/x", "_object=QorvalAPI", stale))
        << "a cookie without a valid session is refused also for the JSON interface (its two-member envelope)";
    EXPECT_EQ(kRedirectEnvelope, m_server.Post("/x", "_object=Graph"));
    EXPECT_TRUE(TakeRoutes().empty());

    // Free of the rule: the JSON interface and the connection interface without a cookie, the
    // login and the version object always.
    EXPECT_EQ(kHead + kGuards + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + kApiRefused,
              m_server.Post("/api", "_object=QorvalAPI&_action=GetServers"));
    // No object is named, so this is row 0, the connection object. The next call names it, writes
    // the action in small letters and sends an empty cookie; both must pass.
    m_server.Post("/x", "_action=ConnectionAPI");
    m_server.Post("/x", "_object=ConnectionMgr&_action=connectionapi", "Cookie: \r\n");
    m_server.Get("/?_object=VersionMgr&_action=Version", stale);
    m_server.Post("/x", "_object=Login&_action=Logout", stale);
    auto routes = TakeRoutes();
    // In the order of the five requests above. The keys are all empty, even for the two that sent
    // a stale cookie.
    const std::vector<std::pair<int, std::string>> expected = {{23, ""}, {0, ""}, {0, ""}, {10, ""}, {1, ""}};
    EXPECT_EQ(expected, routes);

    // The connection interface does not open other objects.
    EXPECT_EQ(kRedirectEnvelope, m_server.Post("/x", "_object=UserMgr&_action=ConnectionAPI"));
    // The exemption needs both the action and the connection object; the action's name alone must
    // not open another row.
    EXPECT_EQ(kRedirectEnvelope, m_server.Post("/x", "_object=RoleMgr&_action=ConnectionAPI"));
    EXPECT_TRUE(TakeRoutes().empty());

    // A separator without its blank leaves the rest of the header in the piece: refused.
    const std::string key = AddSession();
    // The list is split at "; ", so the piece here is the id with ";lang=en" attached, which
    // matches no session although the id itself is valid.
    EXPECT_EQ(kRedirectEnvelope, m_server.Post("/x", "_object=Graph", "Cookie: " + key + ";lang=en\r\n"));
    EXPECT_TRUE(TakeRoutes().empty());

    // An expired session is refused at its own validation and removed.
    g_SessionMgr->AddSession(qxString("SessionID=11111111111111111111111111111111"), time(nullptr) - 20000, 1,
                             qxString("old"));
    // The session was entered with a time 20000 s in the past, which is beyond the allowed age.
    EXPECT_EQ(kRedirectEnvelope,
              m_server.Post("/x", "_object=Graph", "Cookie: SessionID=11111111111111111111111111111111\r\n"));
    qxString user;
    // 0 means that the table no longer knows the key: the refused request has also removed the
    // session.
    EXPECT_EQ(0, g_SessionMgr->GetUserName(qxString("SessionID=11111111111111111111111111111111"), user));
}

// Rows 1 and 2 reach the user object: a login the store refuses, the logout.
TEST_F(Dispatch, LoginAndLogoutRows) {
    // The value of RESPONSE is an array here, not a quoted string, because the login answers with
    // a JSON body even when it fails.
    const std::string refused =
        "{\"STATUS\": \"FAILURE\", \"RESPONSE\": [{ \"ErrorMsg\":\"Authentication failed: Invalid username or "
        "password!\", \"AuthSuccess\": \"false\" }]}";
    EXPECT_EQ(kHead + kGuards + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + refused,
              m_server.Post("/x", "_object=Login&_action=Login&username=admin&password=secret"));
    qxString ts;
    g_ConfigMgr->GetLastNotificationChangeTs(ts);
    // A successful logout has the usual three members; its Content-Length below is counted from
    // this text because the request is a GET.
    const std::string loggedOut = "{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"Redirecting to login page\", "
                                  "\"ExtendedResponse\": [{\"last_notification_change_ts\" : \"" +
                                  std::string(ts.GetText()) + "\"}]}";
    const std::string key = AddSession();
    EXPECT_EQ(kHead + kGuards + "Content-Length: " + std::to_string(loggedOut.size()) +
                  "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + loggedOut,
              m_server.Get("/x?_object=UserMgr&_action=Logout", "Cookie: " + key + "\r\n"));
    qxString user;
    // Logging out must remove the session on the server too, so that the old cookie is of no more
    // use.
    EXPECT_EQ(0, g_SessionMgr->GetUserName(qxString(key.c_str()), user));
}

}  // namespace
