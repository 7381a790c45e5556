/*
 * Runs the socket class against real loopback connections: binding, waiting, sending and
 * receiving, timeouts, raw traffic logs and TLS. A typical test opens a loopback listener,
 * connects a plain descriptor as the client, and hands the accepted handle to a qxSocket whose
 * results are checked from both ends. The fixture gives each test a temporary directory, where the
 * loggers write and the TLS tests put their certificate. The TLS exchange runs its server in a
 * second thread, joined before the shared results are read.
 */
#include "src/qxsocket.h"
#include "tests/common/tlscert.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "tests/src/loopback_util.h"

namespace {

class SocketTest : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the created name in place of the X characters.
        char pattern[] = "/tmp/qxsocket_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_log.SetPath((m_dir + "/Qorval.log").c_str());
        m_request.SetPath((m_dir + "/Qorval_Request.log").c_str());
        m_response.SetPath((m_dir + "/Qorval_Response.log").c_str());
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // A missing file and an empty one both give "".
    std::string Read(const char* leaf) const {
        std::ifstream in(m_dir + "/" + leaf, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string m_dir;
    qxLogger m_log{"Qorval"};
    qxLogger m_request{"Request"};
    qxLogger m_response{"Response"};
};

TEST_F(SocketTest, BindOnAHeldPortFailsAndLogs) {
    loopback::Listener holder;
    ASSERT_TRUE(holder.Ok());
    qxSocket s(&m_log);
    ASSERT_NE(s.Create(), kInvalidSocket);
    // The reuse options are set on purpose: the bind must still fail while another socket listens
    // on the port. ErrCode 98 below is Linux's EADDRINUSE.
    s.SetReuseOptions();
    EXPECT_EQ(s.BindAndListen(holder.Port(), "127.0.0.1"), 0);
    s.Close();
    std::string log = Read("Qorval.log");
    EXPECT_NE(log.find("qxsocket("), std::string::npos) << log;
    EXPECT_NE(log.find("ErrCode:98 ErrMsg:BindAndListen: Unable to start Qorval service"), std::string::npos) << log;
}

TEST_F(SocketTest, BindAnyAddressAndLocalAddress) {
    qxSocket s;
    s.Create();
    s.SetReuseOptions();
    // Port 0 lets the kernel choose, and the null address binds all interfaces, reported as
    // 0.0.0.0.
    ASSERT_EQ(s.BindAndListen(0, nullptr), 1);
    qxString address;
    int port = 0;
    ASSERT_EQ(s.GetLocalAddress(&address, &port), 1);
    EXPECT_STREQ(address.GetText(), "0.0.0.0");
    EXPECT_GT(port, 0);
    // Either output may be null when the caller does not want it.
    EXPECT_EQ(s.GetLocalAddress(nullptr, nullptr), 1);
    // A client reaches it over loopback.
    int fd = loopback::Connect(port);
    EXPECT_GE(fd, 0);
    close(fd);
    s.Close();
    EXPECT_EQ(s.GetHandle(), kInvalidSocket);
}

TEST_F(SocketTest, WaitReadableAndAccept) {
    loopback::Listener l;
    ASSERT_TRUE(l.Ok());
    // Nothing waiting: 99 hundredths only polls, 0 as well.
    EXPECT_EQ(l.Socket().WaitReadable(99), 0);
    EXPECT_EQ(l.Socket().WaitReadable(0), 0);
    int fd = loopback::Connect(l.Port());
    ASSERT_GE(fd, 0);
    // The unit is hundredths of a second, so this waits up to five seconds.
    EXPECT_EQ(l.Socket().WaitReadable(500), 1);
    qxSocketHandle accepted = kInvalidSocket;
    ASSERT_EQ(l.Socket().Accept(&accepted), 1);
    qxSocket conn;
    conn.SetSocket(accepted);
    qxString peer;
    EXPECT_EQ(conn.GetPeerAddress(peer), 1);
    EXPECT_STREQ(peer.GetText(), "127.0.0.1");
    // Data is counted, readable and received.
    loopback::SendAll(fd, "hello");
    EXPECT_EQ(conn.WaitReadableMs(5000), 1);
    // The five bytes were sent in one call and the wait has succeeded, so the whole count is there
    // before Receive takes it.
    EXPECT_EQ(conn.GetAvailable(), 5);
    char buf[16];
    EXPECT_EQ(conn.Receive(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(conn.Send("world", 5), 5);
    char back[8] = {0};
    EXPECT_EQ(recv(fd, back, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(back, "world");
    close(fd);
    EXPECT_EQ(conn.Receive(buf, sizeof buf), 0);  // peer closed
    EXPECT_EQ(conn.Close(), 1);
    // Closing a socket that is already closed succeeds as well.
    EXPECT_EQ(conn.Close(), 1);
}

// Without a handle, waits and queries answer 0 while Receive and Send give -1, keeping them apart
// from the 0 of a closed peer.
TEST_F(SocketTest, UnsetSocket) {
    qxSocket s;
    EXPECT_EQ(s.GetHandle(), kInvalidSocket);
    EXPECT_EQ(s.WaitReadable(100), 0);
    EXPECT_EQ(s.WaitReadableMs(10), 0);
    EXPECT_EQ(s.GetAvailable(), 0);
    // Starts with text, to show that a failed call empties the output; the 12345 given to Accept
    // below does the same for the handle.
    qxString peer("junk");
    EXPECT_EQ(s.GetPeerAddress(peer), 0);
    EXPECT_STREQ(peer.GetText(), "");
    char buf[4];
    EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
    EXPECT_EQ(s.Send("x", 1), -1);
    qxSocketHandle h = 12345;
    EXPECT_EQ(s.Accept(&h), 0);
    EXPECT_EQ(h, kInvalidSocket);
}

TEST_F(SocketTest, ReceiveTimeout) {
    loopback::Listener l;
    ASSERT_TRUE(l.Ok());
    int fd = loopback::Connect(l.Port());
    qxSocket conn;
    conn.SetSocket(l.AcceptOne());
    ASSERT_EQ(conn.SetReceiveTimeout(100), 1);
    char buf[4];
    // Cleared so that a value left by an earlier call cannot pass for the timeout.
    errno = 0;
    EXPECT_EQ(conn.Receive(buf, sizeof buf), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    EXPECT_EQ(conn.SetSendTimeout(100), 1);
    conn.Close();
    close(fd);
}

TEST_F(SocketTest, RawLoggingPerPiece) {
    loopback::Listener l;
    ASSERT_TRUE(l.Ok());
    int fd = loopback::Connect(l.Port());
    qxSocket conn;
    conn.SetSocket(l.AcceptOne());
    // The last argument switches raw logging on; the next test passes 0 with the same loggers.
    conn.Init(nullptr, &m_request, &m_response, 1);
    loopback::SendAll(fd, "GET /?password=pw HTTP/1.1\r\n\r\n");
    char buf[256];
    ASSERT_TRUE(conn.WaitReadableMs(5000));
    int n = conn.Receive(buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(conn.Send("reply", 5), 5);
    char back[8];
    EXPECT_EQ(recv(fd, back, 5, MSG_WAITALL), 5);
    close(fd);
    EXPECT_EQ(conn.Receive(buf, sizeof buf), 0);
    conn.Close();
    // The password is masked in the log only. The comparison is exact, down to the line ends the
    // logger adds after the traffic.
    EXPECT_EQ(Read("Qorval_Request.log"), "GET /?password=*** HTTP/1.1\r\n\r\n\n\n");
    EXPECT_EQ(Read("Qorval_Response.log"), "reply\n");
}

TEST_F(SocketTest, RawLoggingOffWritesNothing) {
    loopback::Listener l;
    ASSERT_TRUE(l.Ok());
    int fd = loopback::Connect(l.Port());
    qxSocket conn;
    conn.SetSocket(l.AcceptOne());
    conn.Init(nullptr, &m_request, &m_response, 0);
    loopback::SendAll(fd, "abc");
    char buf[8];
    ASSERT_TRUE(conn.WaitReadableMs(5000));
    EXPECT_EQ(conn.Receive(buf, sizeof buf), 3);
    EXPECT_EQ(conn.Send("x", 1), 1);
    close(fd);
    conn.Close();
    // Checks existence instead of reading, since Read could not tell an absent file from an empty
    // one.
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/Qorval_Request.log"));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/Qorval_Response.log"));
}

TEST(HostAddress, NameAndIPv4) {
    qxString name, address;
    GetHostNameAndAddress(name, address);
    EXPECT_GT(name.GetLength(), 0u);
    in_addr a;
    // inet_pton accepts only dotted IPv4, so a host name or an IPv6 address in this place fails.
    EXPECT_EQ(inet_pton(AF_INET, address.GetText(), &a), 1) << address.GetText();
    qxString only;
    GetLocalIPv4Address(only);
    EXPECT_STREQ(only.GetText(), address.GetText());
}

// Curl may deliver a body in several pieces, hence the append. Returning less than size * n would
// make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

TEST_F(SocketTest, TlsServer) {
    const std::string cert = m_dir + "/cert.pem", key = m_dir + "/key.pem";
    ASSERT_TRUE(qvtest::MakeSelfSignedCertificate(cert, key));
    qxTlsServerContext tls;
    qxString error;
    ASSERT_EQ(tls.Load(cert.c_str(), key.c_str(), error), 1) << error.GetText();

    loopback::Listener l;
    ASSERT_TRUE(l.Ok());
    std::string path, reply;
    std::thread server([&] {
        // Connections are served in order: curl's first, then the plain client's, whose failed
        // handshake goes straight to the end of the loop.
        for (int i = 0; i < 2; ++i) {
            qxHttpRequest req(l.AcceptOne(), nullptr, nullptr, nullptr, 0);
            // The bound only has to outlast a handshake on a loaded machine (the client waits 20 s).
            if (!req.StartServerTls(tls, 20000)) continue;  // the plain client of round two
            EXPECT_TRUE(req.IsTls());
            if (!req.ReadRequest()) continue;
            path = req.GetPath().GetText();
            req.SendResponse("secure", 6, "text/plain", nullptr, 0, 0);
        }
    });
    CURL* curl = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(l.Port()) + "/tls.html";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The certificate is self-signed, so it serves as its own authority and curl's verification
    // can stay on.
    curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // Bypasses any proxy named in the environment, which could not reach this loopback port.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(reply, "secure");

    // Plain HTTP on the TLS port is refused: the handshake fails and the connection closes.
    int fd = loopback::Connect(l.Port());
    loopback::SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    std::string plain = loopback::ReadAll(fd);
    close(fd);
    // Joined before path is read, because the server thread writes it.
    server.join();
    EXPECT_EQ(path, "/tls.html");
    // The refusal may still send a few bytes, such as a TLS alert, so only the page's text is
    // ruled out.
    EXPECT_EQ(plain.find("secure"), std::string::npos);
}

TEST_F(SocketTest, TlsContextErrors) {
    qxTlsServerContext tls;
    qxString error;
    EXPECT_EQ(tls.Load("", "", error), 0);
    EXPECT_GT(error.GetLength(), 0u);
    EXPECT_EQ(tls.Load((m_dir + "/none.pem").c_str(), (m_dir + "/none.key").c_str(), error), 0);
    EXPECT_NE(std::string(error.GetText()).find("certificate"), std::string::npos) << error.GetText();
    // Failed loads leave no context behind.
    EXPECT_EQ(tls.GetHandle(), nullptr);
}

TEST_F(SocketTest, TlsHandshakeTimesOut) {
    const std::string cert = m_dir + "/cert.pem", key = m_dir + "/key.pem";
    ASSERT_TRUE(qvtest::MakeSelfSignedCertificate(cert, key));
    qxTlsServerContext tls;
    qxString error;
    ASSERT_EQ(tls.Load(cert.c_str(), key.c_str(), error), 1);
    loopback::Listener l;
    int fd = loopback::Connect(l.Port());
    qxSocket conn;
    conn.SetSocket(l.AcceptOne());
    // The TCP connection stands, but no handshake bytes come, so the call must give up by itself
    // after 200 ms and leave the socket marked as plain.
    EXPECT_EQ(conn.StartServerTls(tls, 200), 0);  // the client never speaks
    EXPECT_FALSE(conn.IsTls());
    conn.Close();
    close(fd);
}

}  // namespace
