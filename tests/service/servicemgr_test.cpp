// The run loop inside the test process: the listener on the INI port, connection limits and the
// 503 above the cap, the start-up gate while the server list loads, TLS, a failed run, and the
// stop routine's wait for connection threads. Ports are free high ports on 127.0.0.1.
#include "tests/common/tlscert.h"
#include "platform/qxplatform.h"
#include "service/servicemgr.h"
#include "tests/service/qorval_run.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxhttprequest.h"
#include "tests/web/user_test_util.h"
#include "tests/web/web_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace {

// The headers every reply carries (their text is checked in the request tests).
const std::string kSecurity = qxHttpRequest::kSecurityHeaders;

using namespace std::chrono_literals;
using loopback::HeaderOf;
using loopback::SplitReply;
using webtest::PackFile;
using webtest::WebEnv;

const std::string kToWaiter = "HTTP/1.0 302 Found\r\n" + kSecurity + "Location: mmigrationwaiter.html\r\n\r\n";
const std::string kToLogin = "HTTP/1.0 302 Found\r\n" + kSecurity + "Location: mlogin.html\r\n\r\n";
const std::string k503 = "HTTP/1.0 503 Service Unavailable\r\n" + kSecurity + "\r\n";
const size_t kBigFile = 16u << 20;

// Waits up to the limit for the condition.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Reads until the peer closes or the limit passes; sets *closed when the peer closed.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed) {
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + limit;
    *closed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}
size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

class TestService : public ServiceMgr {
public:
    int PerformAction(int) override { return 0; }
};

// The pack's files; with big, also img/big.png (kBigFile bytes that do not compress), which
// takes most of a case's CPU to make under the sanitizers, so only the case that sends it has it.
std::vector<PackFile> TestPack(bool big) {
    std::vector<PackFile> files{{"mlogin.html", "<html>login</html>", 1700000000}, {"img/busy.gif", "GIF89a", 1700000000}};
    if (big) files.push_back({"img/big.png", webtest::Incompressible(kBigFile), 1700000000});
    return files;
}

// The server run in a thread of the test process over a test pack, with the INI text given.
class RunningServer {
public:
    enum Wait { kNothing, kGateOpen, kListening };
    enum Pack { kSmallPack, kWithBigFile };

    RunningServer(const std::string& ini, int port, Wait wait = kListening, Pack pack = kSmallPack)
        : m_env(TestPack(pack == kWithBigFile),
                "[GENERAL]\r\nPort=" + std::to_string(port) + "\r\nListen_address=127.0.0.1\r\n" + ini),
          m_port(port) {
        ServiceMgr::SetStartupGateForTest(0);
        m_thread = std::thread([this] { m_result = m_service.Run(); });
        if (wait != kNothing) {
            EXPECT_TRUE(WaitFor([this] { return m_env.ReadLog().find("Msg:Qorval Started!") != std::string::npos; }, 20s));
        }
        if (wait == kListening) {
            EXPECT_TRUE(WaitFor([this] { return Listening(); }, 20s)) << m_env.ReadLog();
            // A whole exchange, so the probes were accepted; their threads then end at once.
            Get("/");
            EXPECT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 0; }, 10s));
        }
    }
    ~RunningServer() {
        Stop();
        ServiceMgr::WaitForConnections(30000);
    }

    int Stop() {
        if (m_thread.joinable()) {
            ServiceMgr::Stop();
            m_thread.join();
        }
        return m_result;
    }
    bool Listening() const {
        int fd = loopback::Connect(m_port);
        if (fd < 0) return false;
        close(fd);
        return true;
    }
    int Connect() const { return loopback::Connect(m_port); }
    std::string Exchange(const std::string& raw) const {
        int fd = Connect();
        if (fd < 0) return "<connect failed>";
        loopback::SendAll(fd, raw);
        std::string reply = loopback::ReadAll(fd);
        close(fd);
        return reply;
    }
    std::string Get(const std::string& target) const {
        return Exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    WebEnv& Env() { return m_env; }
    int Port() const { return m_port; }

private:
    WebEnv m_env;
    int m_port;
    TestService m_service;
    std::thread m_thread;
    int m_result = -1;
};

// The user store read again from the running server's configuration and every lock-out
// forgotten, so each case signs in from a clean state.
void FreshSignIns() {
    UserMgr::FreeUserStore();
    { UserMgr load(nullptr, 0); }
    LoginLockout::Reset();
}

// The server's settings: extra followed by the administrator's password "admin pw".
std::string AdminIni(const std::string& extra = "") {
    return extra + "Password=" + usertest::QuickHash("admin pw") + "\r\n";
}

// The resident memory of this process in KiB.
long ResidentKiB() {
    std::string status = webtest::ReadFile("/proc/self/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

bool HasLine(const std::string& log, const std::string& source, int code, const std::string& message) {
    std::string needle = source + "(";
    for (size_t at = log.find(" ErrCode:" + std::to_string(code) + " ErrMsg:" + message + "\n"); at != std::string::npos;
         at = log.find(" ErrCode:" + std::to_string(code) + " ErrMsg:" + message + "\n", at + 1)) {
        size_t start = log.rfind('\n', at);
        std::string line = log.substr(start == std::string::npos ? 0 : start + 1, at - start);
        if (line.find("] " + needle) != std::string::npos) return true;
    }
    return false;
}

TEST(ServiceRun, ServesOnTheIniPortAndStops) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("", port);
    std::string head, body;
    SplitReply(server.Get("/mlogin.html"), head, body);
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK")) << head;
    EXPECT_EQ("<html>login</html>", body);
    EXPECT_EQ(kToLogin, server.Get("/mmigrationwaiter.html"));
    EXPECT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 0; }, 10s));

    EXPECT_EQ(1, server.Stop());
    EXPECT_FALSE(server.Listening()) << "the listener was joined and its socket closed";
    EXPECT_EQ(1, ServiceMgr::WaitForConnections(0));
    EXPECT_NE(std::string::npos, server.Env().ReadLog().find("Msg:Qorval Started!\n"));
}

// The run loop's memory upkeep sleeps while the web is idle, once the trim after the last
// connections is done, and a connection's end wakes it at once.
TEST(ServiceRun, TheMemoryUpkeepSleepsWhileIdleAndAConnectionWakesIt) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("", port);
    // The start's own connections make a trim due (at the soonest 10 s after the start);
    // afterwards two seconds pass without a look.
    uint64_t looks = ServiceMgr::GetUpkeepLookCount();
    auto quiet = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            const uint64_t now = ServiceMgr::GetUpkeepLookCount();
            if (now != looks) {
                looks = now;
                quiet = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quiet >= 2500ms;
        },
        30s));
    EXPECT_EQ(0u, server.Get("/mlogin.html").find("HTTP/1.1 200 OK"));
    EXPECT_TRUE(WaitFor([&] { return ServiceMgr::GetUpkeepLookCount() > looks; }, 900ms))
        << "the connection's end wakes the upkeep";
    EXPECT_EQ(1, server.Stop());
}

// Silent clients are dropped after Request_timeout; above Max_connections the next client gets
// the 503 at once (also when it sent its request already); service resumes afterwards.
TEST(ServiceRun, ReceiveTimeoutAndConnectionCap) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("Request_timeout=2\r\nMax_connections=4\r\n", port);
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(server.Connect());
    ASSERT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 4; }, 10s))
        << ServiceMgr::GetConnectionCount();

    bool closed = false;
    int extra = server.Connect();
    EXPECT_EQ(k503, ReadUntilClosed(extra, 10s, &closed));
    EXPECT_TRUE(closed);
    close(extra);
    extra = server.Connect();
    loopback::SendAll(extra, "GET /mlogin.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(k503, ReadUntilClosed(extra, 10s, &closed));
    close(extra);

    // The held connections end without a reply once their time-out passed; their threads end.
    for (int fd : held) {
        EXPECT_EQ("", ReadUntilClosed(fd, 20s, &closed));
        EXPECT_TRUE(closed);
        close(fd);
    }
    EXPECT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 0; }, 10s));
    std::string head, body;
    SplitReply(server.Get("/mlogin.html"), head, body);
    EXPECT_EQ("<html>login</html>", body);
}

TEST(ServiceRun, RequestsOverTheCapsAreClosedWithoutReply) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("", port);
    std::string headers;
    for (int i = 0; i < 201; ++i) headers += "X-H" + std::to_string(i) + ": v\r\n";
    std::string params = "a=1";
    for (int i = 0; i < 10000; ++i) params += "&a=1";
    EXPECT_EQ("", server.Exchange("GET /mlogin.html HTTP/1.1\r\n" + headers + "\r\n"));
    EXPECT_EQ("", server.Exchange("POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                  "Content-Length: " + std::to_string(params.size()) + "\r\n\r\n" + params));
    EXPECT_EQ("", server.Exchange("GET /?" + params + " HTTP/1.1\r\n\r\n"));
    std::string head, body;
    SplitReply(server.Get("/mlogin.html"), head, body);
    EXPECT_EQ("<html>login</html>", body) << "the server goes on";
}

// While the server list loads (held here by the test-only start-up delay), only the start-up
// assets are served; afterwards the waiting page sends the browser to the login page.
TEST(ServiceRun, GateHoldsRequestsWhileTheServerListLoads) {
    struct DelayedStart {
        DelayedStart() { setenv("QORVAL_TEST_STARTUP_DELAY_MS", "4000", 1); }
        ~DelayedStart() { unsetenv("QORVAL_TEST_STARTUP_DELAY_MS"); }
    } delayed;
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("", port, RunningServer::kNothing);
    ASSERT_TRUE(WaitFor([&] { return server.Listening(); }, 20s));
    ASSERT_EQ(0, ServiceMgr::IsStartupGateOpen());
    std::string root = server.Get("/");
    std::string index = server.Get("/mindex.html");
    std::string head, body;
    SplitReply(server.Get("/img/busy.gif"), head, body);
    ASSERT_EQ(0, ServiceMgr::IsStartupGateOpen()) << "the gate opened while the test was looking";
    EXPECT_EQ(kToWaiter, root);
    EXPECT_EQ(kToWaiter, index);
    EXPECT_EQ("GIF89a", body);

    ASSERT_TRUE(WaitFor([&] { return server.Env().ReadLog().find("Msg:Qorval Started!") != std::string::npos; }, 30s));
    EXPECT_EQ(kToLogin, server.Get("/mmigrationwaiter.html"));
}

// A failed server-list load ends the run with 0 after the listener was stopped and joined.
TEST(ServiceRun, FailedLoadStopsTheListener) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("Data_path=/dev/null/data\r\n", port, RunningServer::kNothing);
    ASSERT_TRUE(WaitFor([&] { return server.Env().ReadLog().find("Unable to retrieve") != std::string::npos; }, 20s));
    EXPECT_EQ(0, server.Stop());
    EXPECT_FALSE(server.Listening());
    EXPECT_TRUE(HasLine(server.Env().ReadLog(), "servicemgr", -1, "Unable to retrieve all connection info"))
        << server.Env().ReadLog();
    EXPECT_EQ(0, ServiceMgr::IsStartupGateOpen()) << "the gate stays closed";
}

// A port that cannot be had ends the run before anything else starts: Run returns 0.
TEST(ServiceRun, PortInUseEndsTheRun) {
    loopback::Listener taken;
    ASSERT_TRUE(taken.Ok());
    RunningServer server("", taken.Port(), RunningServer::kNothing);
    ASSERT_TRUE(WaitFor([&] { return server.Env().ReadLog().find("Failed to start HTTP service") != std::string::npos; },
                        10s));
    EXPECT_EQ(0, server.Stop());
    std::string log = server.Env().ReadLog();
    EXPECT_TRUE(HasLine(log, "qxsocket", 98, "BindAndListen: Unable to start Qorval service")) << log;
    const std::string said = "Qorval cannot open its web port: port " + std::to_string(taken.Port()) +
                             " is already in use by another program (set Port in ";
    EXPECT_NE(std::string::npos, log.find("ErrCode:98 ErrMsg:" + said)) << log;
    EXPECT_TRUE(HasLine(log, "servicemgr", -1, "Failed to start HTTP service")) << log;
    EXPECT_LT(log.find("BindAndListen"), log.find(said));
    EXPECT_LT(log.find(said), log.find("Failed to start HTTP service"));
    EXPECT_EQ(std::string::npos, log.find("Qorval Started!")) << log;
}

TEST(ServiceRun, TlsOnlyWithBothFiles) {
    qvtest::TempDir dir("qv_tls");
    const std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
    ASSERT_TRUE(qvtest::MakeSelfSignedCertificate(cert, key));
    {
        const int port = qvtest::FreeLoopbackPort();
        RunningServer server("Https_cert_file=" + cert + "\r\nHttps_key_file=" + key + "\r\n", port);
        std::string reply;
        CURL* curl = curl_easy_init();
        std::string url = "https://127.0.0.1:" + std::to_string(port) + "/mlogin.html";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        CURLcode rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        EXPECT_EQ(CURLE_OK, rc) << curl_easy_strerror(rc);
        EXPECT_EQ("<html>login</html>", reply);
        EXPECT_EQ("", server.Get("/mlogin.html")) << "plain HTTP gets no answer on a TLS port";
    }
    for (const std::string& ini : {"Https_cert_file=" + cert + "\r\n", "Https_cert_file=" + cert +
                                                                            "\r\nHttps_key_file=" + dir.path +
                                                                            "/none.pem\r\n"}) {
        SCOPED_TRACE(ini);
        const int port = qvtest::FreeLoopbackPort();
        RunningServer server(ini, port, RunningServer::kNothing);
        EXPECT_TRUE(WaitFor([&] { return HasLine(server.Env().ReadLog(), "servicemgr", -1, "Failed to start HTTP service"); },
                            10s));
        EXPECT_FALSE(server.Listening()) << "never plain HTTP in place of TLS";
        EXPECT_EQ(0, server.Stop()) << "the run ends";
    }
}

// The stop routine lets a request being answered finish, ends connections still waiting for
// their request, and only then reports that no connection thread is left.
TEST(ServiceRun, StopWaitsForRequestsInProgress) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("", port, RunningServer::kListening, RunningServer::kWithBigFile);
    int reader = server.Connect();
    loopback::SendAll(reader, "GET /img/big.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    int silent = server.Connect();
    ASSERT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 2; }, 10s));
    // The big reply fills the socket buffers: its thread waits in a send.
    char first[4096];
    ssize_t got = recv(reader, first, sizeof first, 0);
    ASSERT_GT(got, 0);

    EXPECT_EQ(1, server.Stop());
    EXPECT_EQ(0, ServiceMgr::WaitForConnections(300)) << "the reply is still being sent";
    bool closed = false;
    EXPECT_EQ("", ReadUntilClosed(silent, 10s, &closed));
    EXPECT_TRUE(closed) << "a connection without its request ends at the stop";
    close(silent);

    std::string rest = ReadUntilClosed(reader, 60s, &closed);
    close(reader);
    std::string all = std::string(first, static_cast<size_t>(got)) + rest;
    std::string head, body;
    SplitReply(all, head, body);
    EXPECT_EQ(std::to_string(kBigFile), HeaderOf(head, "Content-Length"));
    EXPECT_EQ(kBigFile, body.size());
    EXPECT_EQ(1, ServiceMgr::WaitForConnections(30000));
    EXPECT_EQ(0, ServiceMgr::GetConnectionCount());
}

// The line that says where to open the web interface: the scheme from the TLS setting, for a
// listener on every address the loopback address and each of the machine's other addresses
// (here two given ones), only the set address otherwise, and the password file on a first start;
// and the line after it when plain HTTP is open on every address.
TEST(ServiceRun, OpenMessageNamesTheAddressToOpen) {
    const std::string plainEverywhere =
        " is open on every address of this machine in clear text (plain HTTP): set Listen_address=127.0.0.1 in "
        "Qorval.ini to limit it to this machine, or Https_cert_file and Https_key_file for TLS (see the security "
        "notes in README.md).";
    struct Case {
        const char* address;
        int port;
        const char *cert, *key, *passwordFile, *expected;
        bool warned;
    } cases[] = {
        {"", 5555, "", "", "/c/initial-admin-password",
         "Open http://127.0.0.1:5555/ or http://192.0.2.5:5555/ or http://10.1.2.3:5555/ and sign in as admin with "
         "the password in /c/initial-admin-password",
         true},
        {"", 5555, "", "", "", "Open http://127.0.0.1:5555/ or http://192.0.2.5:5555/ or http://10.1.2.3:5555/", true},
        {"0.0.0.0", 8080, "", "", nullptr,
         "Open http://127.0.0.1:8080/ or http://192.0.2.5:8080/ or http://10.1.2.3:8080/", true},
        {"127.0.0.1", 5555, "", "", "", "Open http://127.0.0.1:5555/", false},
        {"", 443, "/t/web.crt", "/t/web.key", "",
         "Open https://127.0.0.1:443/ or https://192.0.2.5:443/ or https://10.1.2.3:443/", false},
        {"192.0.2.7", 443, "/t/web.crt", "/t/web.key", "", "Open https://192.0.2.7:443/", false},
        {"127.0.0.2", 5555, "/t/web.crt", "/t/web.key", "/c/p", "Open https://127.0.0.2:5555/ and sign in as admin with the password in /c/p", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ListenerSettings settings;
        settings.address.SetAs(c.address);
        settings.port = c.port;
        settings.certFile.SetAs(c.cert);
        settings.keyFile.SetAs(c.key);
        qxString out;
        ServiceMgr::GetOpenMessage(settings, c.passwordFile, {"192.0.2.5", "10.1.2.3"}, out);
        EXPECT_STREQ(c.expected, out.GetText());
        qxString warning;
        EXPECT_EQ(c.warned ? 1 : 0, ServiceMgr::GetPlainEveryAddressWarning(settings, warning));
        EXPECT_EQ(c.warned ? "The web port " + std::to_string(c.port) + plainEverywhere : "", warning.GetText());
    }
    // Without given addresses the line names this machine's own.
    ListenerSettings every;
    every.port = 5555;
    std::string expected = "Open http://127.0.0.1:5555/";
    for (const std::string& address : qxPlatform::GetNonLoopbackIPv4Addresses())
        expected += " or http://" + address + ":5555/";
    qxString out;
    ServiceMgr::GetOpenMessage(every, "", out);
    EXPECT_EQ(expected, out.GetText());
}

// A quarter of the connections is kept for signed-in users. With three quarters held by requests
// whose body does not come, a request without a session gets the 503 once its head is in, one
// with a session is answered. Once more than three quarters are taken, connections without their
// request head are closed after 2 s (the held requests, whose heads are in, stay); below that
// they wait for the head deadline.
TEST(ServiceRun, AQuarterOfTheConnectionsIsKeptForSignedInUsers) {
    const int port = qvtest::FreeLoopbackPort();
    // The held bodies never come: the floor rate (tested below) is off.
    RunningServer server("Request_timeout=30\r\nRequest_head_timeout=30\r\nMax_connections=8\r\n"
                         "Request_body_min_rate=0\r\n",
                         port);
    const std::string key = "SessionID=00112233445566778899aabbccddeeff";
    g_SessionMgr->AddSession(qxString(key.c_str()), time(nullptr), 0, qxString("admin"));
    const std::string page = "GET /mlogin.html HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    auto count = [](int n) { return WaitFor([n] { return ServiceMgr::GetConnectionCount() == n; }, 10s); };

    std::vector<int> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(server.Connect());
        loopback::SendAll(held.back(), "POST /x?_object=VersionMgr&_action=GetVersion HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
    }
    ASSERT_TRUE(count(6)) << ServiceMgr::GetConnectionCount();
    // The held heads are read (a busy machine may take its time to start their workers).
    ASSERT_TRUE(WaitFor([] { return ServiceMgr::GetHeadlessCount() == 0; }, 10s)) << ServiceMgr::GetHeadlessCount();
    EXPECT_EQ(k503, server.Exchange(page + "\r\n")) << "the open share is taken";
    std::string head, body;
    SplitReply(server.Exchange(page + "Cookie: " + key + "\r\n\r\n"), head, body);
    EXPECT_EQ("<html>login</html>", body) << "the kept quarter";
    ASSERT_TRUE(count(6));

    // Over three quarters: the connections without a head go after 2 s, the held ones stay.
    // Timed from before the connects: the server counts from its accept, which the wait for the
    // count sees some time later on a busy machine.
    const auto opened = std::chrono::steady_clock::now();
    int silent[] = {server.Connect(), server.Connect()};
    ASSERT_TRUE(count(8));
    for (int fd : silent) {
        bool closed = false;
        EXPECT_EQ("", ReadUntilClosed(fd, 10s, &closed));
        EXPECT_TRUE(closed);
        close(fd);
    }
    const auto took = std::chrono::steady_clock::now() - opened;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 8s) << "not the head deadline";
    for (int fd : held) {
        loopback::SendAll(fd, "a=b&");
        bool closed = false;
        EXPECT_EQ(0u, ReadUntilClosed(fd, 20s, &closed).find("HTTP/1.0 200 OK")) << "a held request was cut";
        close(fd);
    }
    ASSERT_TRUE(count(0));

    // Not over three quarters: a connection without its head waits for it.
    int waiting[] = {server.Connect(), server.Connect(), server.Connect()};
    ASSERT_TRUE(count(3));
    for (int fd : waiting) {
        bool closed = false;
        EXPECT_EQ("", ReadUntilClosed(fd, fd == waiting[0] ? 3s : 10ms, &closed));
        EXPECT_FALSE(closed);
    }
    loopback::SendAll(waiting[0], page + "\r\n");
    SplitReply(loopback::ReadAll(waiting[0]), head, body);
    EXPECT_EQ("<html>login</html>", body);
    for (int fd : waiting) close(fd);
}

// One address cannot hold every connection: with two connections per address, four addresses
// that each hold theirs with half a head get the 503 at once for a third, and a fifth address
// still gets its page. A half head ends at the head deadline, well before Request_timeout.
TEST(ServiceRun, ConnectionsPerAddressAndHeadDeadline) {
    const int port = qvtest::FreeLoopbackPort();
    // The floor rate of bodies (tested below) is off: the last body waits longer than its 2 s.
    RunningServer server("Request_timeout=60\r\nRequest_head_timeout=2\r\nMax_connections=12\r\n"
                         "Max_connections_per_address=2\r\nRequest_body_min_rate=0\r\n",
                         port);
    std::vector<int> held;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 2; ++i) {
            int fd = usertest::ConnectFrom(port, source);
            ASSERT_GE(fd, 0) << source;
            loopback::SendAll(fd, "GET /mlogin.html HTTP/1.1\r\nHo");
            held.push_back(fd);
        }
        ASSERT_TRUE(WaitFor([&] { return ServiceMgr::GetConnectionCount() == static_cast<int>(held.size()); }, 10s));
        int third = usertest::ConnectFrom(port, source);
        bool closed = false;
        EXPECT_EQ(0u, ReadUntilClosed(third, 10s, &closed).find("HTTP/1.0 503 Service Unavailable\r\n")) << source;
        close(third);
    }
    const std::string reply = usertest::ExchangeFrom(port, "127.0.0.6", "GET /mlogin.html HTTP/1.1\r\n\r\n");
    std::string head, body;
    SplitReply(reply, head, body);
    EXPECT_EQ("<html>login</html>", body) << reply;

    for (int fd : held) {
        bool closed = false;
        EXPECT_EQ("", ReadUntilClosed(fd, 30s, &closed));
        EXPECT_TRUE(closed) << "the head deadline, not the 60 s of Request_timeout";
        close(fd);
    }
    // The deadline is the head's only: a body may take longer than it.
    int slow = usertest::ConnectFrom(port, "127.0.0.2");
    loopback::SendAll(slow, "POST /x?_object=VersionMgr&_action=GetVersion HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
    bool closed = false;
    EXPECT_EQ("", ReadUntilClosed(slow, 3s, &closed));
    EXPECT_FALSE(closed) << "the body is not held to the head deadline";
    loopback::SendAll(slow, "a=b&");
    EXPECT_NE("", ReadUntilClosed(slow, 20s, &closed));
    close(slow);
}

// Bodies: 64 KiB without a valid session, Max_request_body with one; above, the 413 comes before
// the client sent any of the body. Many large bodies leave no lasting growth of the memory (not
// measured under the sanitizers, whose allocators keep freed memory on purpose).
TEST(ServiceRun, BodyCapsAndMemory) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("Max_request_body=9000000\r\n", port);
    const std::string k413 =
        "HTTP/1.1 413 Content Too Large\r\n" + kSecurity + "Content-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    const std::string key = "SessionID=0123456789abcdef0123456789abcdef";
    g_SessionMgr->AddSession(qxString(key.c_str()), time(nullptr), 0, qxString("admin"));
    // The clients send from one buffer made before the memory is first measured.
    const std::string bodies(24000000, 'x');
    auto post = [&](bool session, size_t length, bool sendBody) {
        int fd = server.Connect();
        loopback::SendAll(fd, "POST /x?_object=VersionMgr&_action=GetVersion HTTP/1.1\r\n" +
                                  (session ? "Cookie: " + key + "\r\n" : std::string()) +
                                  "Content-Length: " + std::to_string(length) + "\r\n\r\n");
        for (size_t sent = 0; sendBody && sent < length;) {
            const ssize_t n = send(fd, bodies.data() + sent, std::min<size_t>(length - sent, 1 << 20), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        std::string reply = loopback::ReadAll(fd);
        close(fd);
        return reply;
    };
    struct Case {
        bool session;
        size_t length;
        bool refused;
    } cases[] = {{false, 65536, false}, {false, 65537, true},   {false, 24000000, true},
                 {true, 9000000, false}, {true, 9000001, true}, {true, 24000000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.session) + " " + std::to_string(c.length));
        const std::string reply = post(c.session, c.length, !c.refused);
        if (c.refused)
            EXPECT_EQ(k413, reply);
        else
            EXPECT_EQ(0u, reply.find("HTTP/1.")) << reply.substr(0, 200);
    }

#ifdef QV_SANITIZED_ALLOCATOR
    return;
#endif
    // Eight connections at once with 8 MB bodies, three times over: afterwards the process holds
    // (loosely) no more than one round's worth.
    ASSERT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 0; }, 10s));
    const long before = ResidentKiB();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < 8; ++i) clients.emplace_back([&] { post(true, 8000000, true); });
        for (std::thread& t : clients) t.join();
    }
    ASSERT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 0; }, 10s));
    const long after = ResidentKiB();
    EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
}

// The new listener settings as read from the INI file: defaults, bounds and values out of range.
// Reads one reply: up to its Content-Length when it has one (as a browser does, which sends its
// next request on a new connection at once), else until the server closes.
std::string ReadOneReply(int fd) {
    std::string out;
    char buf[16384];
    size_t want = std::string::npos;
    for (;;) {
        if (want == std::string::npos) {
            const size_t end = out.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = out.substr(0, end + 2);
                const std::string length = HeaderOf(head, "Content-Length");
                if (!length.empty()) want = end + 4 + strtoul(length.c_str(), nullptr, 10);
            }
        }
        if (want != std::string::npos && out.size() >= want) return out;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return out;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Thirty signed-in clients of one address each send one request after another, the next as soon
// as the last reply is read: none is refused, not even with Max_connections_per_address at 30
// (the default is 32), since a connection stops counting for its address once its reply goes
// out. The connections are served by workers that serve one connection after another, not by a
// thread per request.
TEST(ServiceRun, ThirtyClientsOfOneAddressAreNeverRefused) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("Max_connections_per_address=30\r\n", port);
    const std::string key = "SessionID=77112233445566778899aabbccddeeff";
    g_SessionMgr->AddSession(qxString(key.c_str()), time(nullptr), 0, qxString("admin"));
    const std::string requests[] = {
        "GET /mlogin.html HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + key + "\r\n\r\n",
        "GET /x?_object=VersionMgr&_action=Version HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + key + "\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + key +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 34\r\n\r\n"
            "_object=VersionMgr&_action=Version",
    };
    int startedBefore = 0;
    ServiceMgr::GetWorkerCount(&startedBefore);
    constexpr int kClients = 30, kRounds = 60;
    std::atomic<int> refused{0}, failed{0}, answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRounds; ++i) {
                int fd = server.Connect();
                if (fd < 0) {
                    ++failed;
                    continue;
                }
                loopback::SendAll(fd, requests[(c + i) % 3]);
                const std::string reply = ReadOneReply(fd);
                close(fd);
                if (reply.rfind("HTTP/1.0 503", 0) == 0)
                    ++refused;
                else if (reply.rfind("HTTP/1.0 200 OK", 0) == 0 || reply.rfind("HTTP/1.1 200 OK", 0) == 0)
                    ++answered;
                else
                    ++failed;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(0, refused.load());
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(kClients * kRounds, answered.load());
    int started = 0;
    const int workers = ServiceMgr::GetWorkerCount(&started);
    EXPECT_LE(workers, ServiceMgr::kDefaultMaxConnections);
    EXPECT_LT(started - startedBefore, kClients * kRounds / 4) << "workers serve many connections each";
    EXPECT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 0; }, 10s));
}

// One signed-in user cannot take the quarter kept for signed-in users: of its 4 connections at
// Max_connections=16, one user (all of its sessions together, whatever the letter case of its
// name) holds at most 2 once the open share is taken; its third gets the 503 while another user
// is still served. The open share is filled with bodies that never come (the floor rate off).
TEST(ServiceRun, OneUserHoldsAtMostHalfOfTheKeptQuarter) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("Request_timeout=30\r\nMax_connections=16\r\nMax_connections_per_address=4\r\n"
                         "Request_body_min_rate=0\r\n",
                         port);
    const std::string viewer[] = {"SessionID=5a112233445566778899aabbccddeeff", "SessionID=5b112233445566778899aabbccddeeff"};
    const std::string admin = "SessionID=5c112233445566778899aabbccddeeff";
    g_SessionMgr->AddSession(qxString(viewer[0].c_str()), time(nullptr), 0, qxString("viewer"));
    g_SessionMgr->AddSession(qxString(viewer[1].c_str()), time(nullptr), 0, qxString("Viewer"));
    g_SessionMgr->AddSession(qxString(admin.c_str()), time(nullptr), 0, qxString("admin"));
    auto post = [](const std::string& cookie) {
        return "POST /x?_object=VersionMgr&_action=GetVersion HTTP/1.1\r\n" +
               (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") + "Content-Length: 4\r\n\r\n";
    };
    // Each held connection's head is in before the next is opened, so each is judged in turn.
    std::vector<int> held;
    auto hold = [&](const std::string& source, const std::string& cookie) {
        int fd = usertest::ConnectFrom(port, source);
        EXPECT_GE(fd, 0) << source;
        loopback::SendAll(fd, post(cookie));
        held.push_back(fd);
        return WaitFor([&] { return ServiceMgr::GetConnectionCount() == static_cast<int>(held.size()) &&
                                    ServiceMgr::GetHeadlessCount() == 0; },
                       10s);
    };
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(hold("127.0.0." + std::to_string(20 + i / 4), ""));
    ASSERT_TRUE(hold("127.0.0.30", viewer[0]));
    ASSERT_TRUE(hold("127.0.0.31", viewer[1]));
    bool closed = false;
    for (const std::string& key : viewer) {
        int third = usertest::ConnectFrom(port, "127.0.0.32");
        loopback::SendAll(third, post(key));
        EXPECT_EQ(0u, ReadUntilClosed(third, 10s, &closed).find("HTTP/1.0 503 Service Unavailable\r\n")) << key;
        close(third);
    }
    ASSERT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 14; }, 10s));
    std::string head, body;
    SplitReply(usertest::ExchangeFrom(port, "127.0.0.33", "GET /mlogin.html HTTP/1.1\r\nCookie: " + admin + "\r\n\r\n"),
               head, body);
    EXPECT_EQ("<html>login</html>", body) << "another user still has the rest of the kept quarter";
    for (int fd : held) {
        loopback::SendAll(fd, "a=b&");
        EXPECT_EQ(0u, ReadUntilClosed(fd, 20s, &closed).find("HTTP/1.0 200 OK")) << "a held request was cut";
        close(fd);
    }
    ASSERT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 0; }, 10s));
    // Its connections given back, the user is served again.
    int again = usertest::ConnectFrom(port, "127.0.0.30");
    loopback::SendAll(again, post(viewer[0]) + "a=b&");
    EXPECT_EQ(0u, ReadUntilClosed(again, 20s, &closed).find("HTTP/1.0 200 OK"));
    close(again);
}

// Slow bodies from many addresses, with the lowest-rights user's session and without any: 4
// connections from each of 30 addresses at Max_connections=16, each sending a byte every 250 ms,
// are closed without a reply a little after their first 2 s (the floor rate, 1 KiB/s by
// default), so the administrator's requests and a new login are answered within seconds while
// the senders go on. A body that keeps up the floor is read whole however long it takes.
TEST(ServiceRun, SlowBodiesAreClosedWhoeverSendsThem) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server(AdminIni("Request_timeout=60\r\nMax_connections=16\r\nMax_connections_per_address=4\r\n"), port);
    FreshSignIns();
    const std::string viewer = "SessionID=6a112233445566778899aabbccddeeff";
    const std::string admin = "SessionID=6b112233445566778899aabbccddeeff";
    g_SessionMgr->AddSession(qxString(viewer.c_str()), time(nullptr), 0, qxString("viewer"));
    g_SessionMgr->AddSession(qxString(admin.c_str()), time(nullptr), 0, qxString("admin"));

    struct Sender {
        int fd;
        bool closed;
        std::string reply;
    };
    std::vector<Sender> senders;
    const auto start = std::chrono::steady_clock::now();
    for (int a = 0; a < 30; ++a) {
        for (int i = 0; i < 4; ++i) {
            int fd = usertest::ConnectFrom(port, "127.0.1." + std::to_string(10 + a));
            ASSERT_GE(fd, 0);
            loopback::SendAll(fd, "POST /x?_object=VersionMgr&_action=GetVersion HTTP/1.1\r\n" +
                                      (a % 2 ? "Cookie: " + viewer + "\r\n" : std::string()) +
                                      "Content-Length: 60000\r\n\r\n");
            senders.push_back({fd, false, ""});
        }
    }
    // The senders go on with one byte each every 250 ms; meanwhile the administrator asks.
    bool answered = false, signedIn = false;
    std::chrono::steady_clock::duration answeredAfter{}, signedInAfter{};
    while (std::chrono::steady_clock::now() - start < 8s) {
        for (Sender& s : senders) {
            if (s.closed) continue;
            char buf[4096];
            for (;;) {
                ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    s.reply.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) s.closed = true;
                break;
            }
            if (!s.closed) (void)send(s.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (!answered) {
            std::string head, body;
            SplitReply(usertest::ExchangeFrom(port, "127.0.0.2", "GET /mlogin.html HTTP/1.1\r\nCookie: " + admin + "\r\n\r\n"),
                       head, body);
            answered = body == "<html>login</html>";
            answeredAfter = std::chrono::steady_clock::now() - start;
        }
        if (!signedIn) {
            const std::string form = "_object=Login&_action=Login&username=admin&password=admin%20pw";
            signedIn = usertest::Accepted(usertest::ExchangeFrom(
                port, "127.0.0.3",
                "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(form.size()) + "\r\n\r\n" + form));
            signedInAfter = std::chrono::steady_clock::now() - start;
        }
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(answered);
    EXPECT_LT(answeredAfter, 6s);
    EXPECT_TRUE(signedIn) << "a new login";
    EXPECT_LT(signedInAfter, 6s);
    for (Sender& s : senders) {
        EXPECT_TRUE(s.closed) << "every slow body is given up";
        // Those that found every slot taken got the 503; the others nothing.
        if (!s.reply.empty()) {
            EXPECT_EQ(0u, s.reply.find("HTTP/1.0 503 Service Unavailable\r\n")) << s.reply;
        }
        close(s.fd);
    }

    // 256 bytes every 100 ms for 3 s keep well above the floor: the request is answered.
    int steady = usertest::ConnectFrom(port, "127.0.0.4");
    loopback::SendAll(steady, "POST /x?_object=VersionMgr&_action=GetVersion HTTP/1.1\r\nContent-Length: 7680\r\n\r\n");
    for (int i = 0; i < 30; ++i) {
        loopback::SendAll(steady, std::string(256, 'x'));
        std::this_thread::sleep_for(100ms);
    }
    bool closed = false;
    EXPECT_EQ(0u, ReadUntilClosed(steady, 20s, &closed).find("HTTP/1.0 200 OK"));
    close(steady);
}

// Bodies sent just above the floor rate hold the open share for as long as they last (12 of the
// 16 connections from 3 addresses, 4 each, 1.6 KiB/s every one): sessions are served from the
// kept quarter and, through the few connections kept for sign-ins, so is a new login, again and
// again while they last. Nothing else without a session gets through there: a page, another
// action (refused once its body shows it), a sign-in body above 4 KiB.
TEST(ServiceRun, NewLoginsGetThroughBodiesJustAboveTheFloor) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server(AdminIni("Request_timeout=60\r\nMax_connections=16\r\nMax_connections_per_address=4\r\n"), port);
    FreshSignIns();
    const std::string admin = "SessionID=8b112233445566778899aabbccddeeff";
    g_SessionMgr->AddSession(qxString(admin.c_str()), time(nullptr), 0, qxString("admin"));
    auto form = [](const std::string& text) {
        return "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\n\r\n" + text;
    };
    const std::string login = "_object=Login&_action=Login&username=admin&password=admin%20pw";

    std::vector<int> held;
    for (int i = 0; i < 12; ++i) {
        held.push_back(usertest::ConnectFrom(port, "127.0.6." + std::to_string(10 + i / 4)));
        ASSERT_GE(held.back(), 0);
        loopback::SendAll(held.back(), "POST /x?_object=VersionMgr&_action=GetVersion HTTP/1.1\r\nContent-Length: 60000\r\n\r\n");
        ASSERT_TRUE(WaitFor([&] { return ServiceMgr::GetConnectionCount() == static_cast<int>(held.size()) &&
                                         ServiceMgr::GetHeadlessCount() == 0; },
                            10s));
    }
    // 400 bytes every 250 ms each: above the floor of 1 KiB/s, so none is given up.
    std::atomic<bool> pumping{true};
    std::atomic<int> dropped{0};
    std::thread pump([&] {
        const std::string piece(400, 'a');
        while (pumping.load()) {
            for (int fd : held)
                if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) ++dropped;
            std::this_thread::sleep_for(250ms);
        }
    });
    std::this_thread::sleep_for(2500ms);  // past the floor's grace
    ASSERT_EQ(12, ServiceMgr::GetConnectionCount());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string head, body;
        SplitReply(usertest::ExchangeFrom(port, "127.0.0.2", "GET /mlogin.html HTTP/1.1\r\nCookie: " + admin + "\r\n\r\n"),
                   head, body);
        EXPECT_EQ("<html>login</html>", body) << "a session";
        const std::string signedIn = usertest::ExchangeFrom(port, "127.0.0.3", form(login));
        EXPECT_TRUE(usertest::Accepted(signedIn)) << signedIn.substr(0, 200);
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(k503, usertest::ExchangeFrom(port, "127.0.0.5", "GET /mlogin.html HTTP/1.1\r\n\r\n")) << "a page";
    EXPECT_EQ(k503, usertest::ExchangeFrom(port, "127.0.0.5", form("_object=VersionMgr&_action=GetVersion")))
        << "another action";
    EXPECT_EQ(k503, usertest::ExchangeFrom(port, "127.0.0.5", form("_object=Login&_action=Logout"))) << "another action";
    EXPECT_EQ(k503, usertest::ExchangeFrom(port, "127.0.0.5", form(login + "&filler=" + std::string(4096, 'x'))))
        << "a sign-in body above 4 KiB";
    EXPECT_TRUE(usertest::Accepted(usertest::ExchangeFrom(port, "127.0.0.5", form(login)))) << "and then a login";

    pumping.store(false);
    pump.join();
    EXPECT_EQ(0, dropped.load()) << "no held body was given up";
    for (int fd : held) close(fd);
    EXPECT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 0; }, 10s));
}

// The sign-in connections beyond the open share: Max_connections / 16 of them (2 of 32), one
// per address. Held here by sign-ins whose bodies stop half-way (the floor rate off, so they stay
// until their bodies come): a second from the same address and a third from anywhere get the
// 503; both are answered once their bodies come, and then another address signs in.
TEST(ServiceRun, SignInConnectionsAreFewAndOnePerAddress) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server(AdminIni("Request_timeout=30\r\nMax_connections=32\r\nMax_connections_per_address=4\r\n"
                                  "Request_body_min_rate=0\r\n"),
                         port);
    FreshSignIns();
    const std::string login = "_object=Login&_action=Login&username=admin&password=admin%20pw";
    const std::string head = "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(login.size()) + "\r\n\r\n";
    std::vector<int> held;
    auto hold = [&](const std::string& source, const std::string& bytes) {
        int fd = usertest::ConnectFrom(port, source);
        EXPECT_GE(fd, 0) << source;
        loopback::SendAll(fd, bytes);
        held.push_back(fd);
        return WaitFor([&] { return ServiceMgr::GetConnectionCount() == static_cast<int>(held.size()) &&
                                    ServiceMgr::GetHeadlessCount() == 0; },
                       10s);
    };
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE(hold("127.0.7." + std::to_string(10 + i / 4),
                         "POST /x?_object=VersionMgr&_action=GetVersion HTTP/1.1\r\nContent-Length: 4\r\n\r\n"));
    ASSERT_TRUE(hold("127.0.0.7", head + login.substr(0, 10)));
    ASSERT_TRUE(hold("127.0.0.8", head + login.substr(0, 10)));
    const int first = held[24], second = held[25];
    auto exchange = [&](const std::string& source) { return usertest::ExchangeFrom(port, source, head + login); };
    EXPECT_EQ(k503, exchange("127.0.0.7")) << "one per address";
    EXPECT_EQ(k503, exchange("127.0.0.9")) << "both taken";
    for (int fd : {first, second}) {
        loopback::SendAll(fd, login.substr(10));
        bool closed = false;
        EXPECT_TRUE(usertest::Accepted(ReadUntilClosed(fd, 20s, &closed)));
    }
    ASSERT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 24; }, 10s));
    EXPECT_TRUE(usertest::Accepted(exchange("127.0.0.9"))) << "given back";
    for (int fd : held) close(fd);
    EXPECT_TRUE(WaitFor([] { return ServiceMgr::GetConnectionCount() == 0; }, 10s));
}

// Guessing one account's password from many addresses: 40 addresses, 4 wrong administrator
// passwords each (under the lock of an address), at once. Beyond 50 failures the addresses the
// administrator never signed in from take turns with a growing wait, so about 50 passwords are
// tried, not 160; the administrator still signs in at once from an address it used before,
// while the next unknown address waits.
TEST(ServiceRun, GuessesAtOneUserFromManyAddressesAreBounded) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server(AdminIni(), port);
    FreshSignIns();
    auto login = [&](const std::string& source, const std::string& password) {
        const std::string form = "_object=Login&_action=Login&username=admin&password=" + usertest::FormEscape(password);
        return usertest::ExchangeFrom(port, source,
                                      "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                      "Content-Length: " +
                                          std::to_string(form.size()) + "\r\n\r\n" + form);
    };
    ASSERT_TRUE(usertest::Accepted(login("127.0.0.4", "admin pw")));

    std::atomic<int> tried{0}, slowed{0}, other{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> guessers;
    for (int a = 0; a < 40; ++a) {
        guessers.emplace_back([&, a] {
            for (int i = 0; i < 4; ++i) {
                const std::string reply = login("127.0.2." + std::to_string(10 + a), "guess" + std::to_string(i));
                if (usertest::Refused(reply))
                    ++tried;
                else if (reply.find("User Locked: Too many failed login attempts") != std::string::npos)
                    ++slowed;
                else
                    ++other;
            }
        });
    }
    for (std::thread& t : guessers) t.join();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, other.load());
    EXPECT_EQ(160, tried + slowed);
    // One turn at once above the ceiling, then waits of 1, 2, 3 ... s.
    EXPECT_LE(tried.load(), LoginLockout::kUserCeiling + 2 + seconds) << seconds << " s";
    EXPECT_GE(tried.load(), LoginLockout::kUserCeiling);

    EXPECT_TRUE(usertest::Accepted(login("127.0.0.4", "admin pw"))) << "the owner's own address";
    int locked = 0;
    for (int i = 0; i < 3; ++i)
        locked += login("127.0.3." + std::to_string(10 + i), "admin pw").find("User Locked:") != std::string::npos;
    EXPECT_GE(locked, 2) << "unknown addresses take turns";
}

TEST(ServiceRun, ListenerSettingsOfTheCaps) {
    struct Case {
        const char* ini;
        long long body;
        int perAddress;
        int headMs;
        int minRate = 1024;
    } cases[] = {
        {"", 8388608, 32, 10000},
        {"Max_request_body=65536\r\nMax_connections_per_address=1\r\nRequest_head_timeout=1\r\n"
         "Request_body_min_rate=0\r\n",
         65536, 1, 1000, 0},
        {"Max_request_body=24570000\r\nMax_connections_per_address=100000\r\nRequest_head_timeout=86400\r\n"
         "Request_body_min_rate=1048576\r\n",
         24570000, 100000, 86400000, 1048576},
        {"Max_request_body=65535\r\nMax_connections_per_address=0\r\nRequest_head_timeout=0\r\n"
         "Request_body_min_rate=-1\r\n",
         8388608, 32, 10000},
        {"Max_request_body=24570001\r\nMax_connections_per_address=-2\r\nRequest_head_timeout=86401\r\n"
         "Request_body_min_rate=1048577\r\n",
         8388608, 32, 10000},
        {"Max_request_body=8MB\r\n", 8388608, 32, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        webtest::WebEnv env({}, std::string("[GENERAL]\r\nRequest_timeout=30\r\n") + c.ini);
        ListenerSettings settings;
        ServiceMgr::ReadListenerSettings(settings);
        EXPECT_EQ(c.body, settings.limits.maxBodyBytes);
        EXPECT_EQ(65536, settings.limits.maxUntrustedBodyBytes);
        EXPECT_EQ(c.perAddress, settings.maxPerAddress);
        EXPECT_EQ(c.headMs, settings.limits.headTimeoutMs);
        EXPECT_EQ(30000, settings.limits.bodyTimeoutMs) << "the body keeps Request_timeout";
        EXPECT_EQ(30000, settings.limits.receiveTimeoutMs);
        EXPECT_TRUE(settings.limits.isTrusted == IsTrustedSender);
        EXPECT_EQ(c.minRate, settings.limits.minBodyBytesPerSecond);
        EXPECT_EQ(2000, settings.limits.bodyGraceMs);
    }
}

}  // namespace
