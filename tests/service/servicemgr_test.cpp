// The run loop inside the test process: the listener on the INI port, connection limits and the
// 503 above the cap, the start-up gate while the server list loads, TLS, a failed run, and the
// stop routine's wait for connection threads. Ports are free high ports on 127.0.0.1.
#include "tests/common/tlscert.h"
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

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/web/web_test_util.h"

namespace {

using namespace std::chrono_literals;
using loopback::HeaderOf;
using loopback::SplitReply;
using webtest::PackFile;
using webtest::WebEnv;

const std::string kToWaiter = "HTTP/1.0 302 Found\r\nLocation: mmigrationwaiter.html\r\n\r\n";
const std::string kToLogin = "HTTP/1.0 302 Found\r\nLocation: mlogin.html\r\n\r\n";
const std::string k503 = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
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

// The server run in a thread of the test process over a test pack, with the INI text given.
class RunningServer {
public:
    enum Wait { kNothing, kGateOpen, kListening };

    RunningServer(const std::string& ini, int port, Wait wait = kListening)
        : m_env({{"mlogin.html", "<html>login</html>", 1700000000},
                 {"img/busy.gif", "GIF89a", 1700000000},
                 {"img/big.png", webtest::Incompressible(kBigFile), 1700000000}},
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

TEST(ServiceRun, PortInUseLeavesTheRestRunning) {
    loopback::Listener taken;
    ASSERT_TRUE(taken.Ok());
    RunningServer server("", taken.Port(), RunningServer::kGateOpen);
    ASSERT_TRUE(WaitFor([&] { return server.Env().ReadLog().find("Failed to start HTTP service") != std::string::npos; },
                        10s));
    EXPECT_EQ(1, ServiceMgr::IsStartupGateOpen());
    std::string log = server.Env().ReadLog();
    EXPECT_TRUE(HasLine(log, "qxsocket", 98, "BindAndListen: Unable to start Qorval service")) << log;
    EXPECT_TRUE(HasLine(log, "servicemgr", -1, "Failed to start HTTP service")) << log;
    EXPECT_LT(log.find("BindAndListen"), log.find("Failed to start HTTP service"));
    EXPECT_EQ(1, server.Stop());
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
        RunningServer server(ini, port, RunningServer::kGateOpen);
        EXPECT_FALSE(server.Listening()) << "never plain HTTP in place of TLS";
        EXPECT_TRUE(HasLine(server.Env().ReadLog(), "servicemgr", -1, "Failed to start HTTP service"));
    }
}

// The stop routine lets a request being answered finish, ends connections still waiting for
// their request, and only then reports that no connection thread is left.
TEST(ServiceRun, StopWaitsForRequestsInProgress) {
    const int port = qvtest::FreeLoopbackPort();
    RunningServer server("", port);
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

// The line that says where to open the web interface: the scheme from the TLS setting, the
// loopback address for a listener on every address, and the password file on a first start.
TEST(ServiceRun, OpenMessageNamesTheAddressToOpen) {
    struct Case {
        const char* address;
        int port;
        const char *cert, *key, *passwordFile, *expected;
    } cases[] = {
        {"", 5555, "", "", "/c/initial-admin-password",
         "Open http://127.0.0.1:5555/ and sign in as admin with the password in /c/initial-admin-password"},
        {"", 5555, "", "", "", "Open http://127.0.0.1:5555/"},
        {"0.0.0.0", 8080, "", "", nullptr, "Open http://127.0.0.1:8080/"},
        {"192.0.2.7", 443, "/t/web.crt", "/t/web.key", "", "Open https://192.0.2.7:443/"},
        {"127.0.0.2", 5555, "/t/web.crt", "/t/web.key", "/c/p", "Open https://127.0.0.2:5555/ and sign in as admin with the password in /c/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ListenerSettings settings;
        settings.address.SetAs(c.address);
        settings.port = c.port;
        settings.certFile.SetAs(c.cert);
        settings.keyFile.SetAs(c.key);
        qxString out;
        ServiceMgr::GetOpenMessage(settings, c.passwordFile, out);
        EXPECT_STREQ(c.expected, out.GetText());
    }
}

}  // namespace
