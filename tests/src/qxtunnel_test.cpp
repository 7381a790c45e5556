#include "src/qxtunnel.h"
#include "tests/common/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errmsg.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxsshchannel.h"
#include "src/qxsshsession.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

using qvtest::Peer;

// A TCP connection to 127.0.0.1:port; -1 with errno when refused.
int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// What arrives within timeoutMs: the bytes, "" when the peer closed, "<timeout>" or "<error>".
std::string ReadSome(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "<timeout>";
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return "<error>";
    return std::string(buf, static_cast<size_t>(n));
}

// The first packet of a MySQL server: protocol version 10 after the 4-byte header.
bool IsMysqlGreeting(const std::string& bytes) { return bytes.size() > 5 && bytes[4] == '\x0a'; }
class QxTunnelTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qxtunnel_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_log.SetPath((m_dir + "/test.log").c_str());
        m_server = qvtest::UniqueName("tunnel-srv");
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string LogText() const { return qvtest::ReadFile(m_dir + "/test.log"); }

    // The key user of the SSH peer with its RSA key.
    static void KeyUser(qxSshParams& ssh) {
        ssh.SetKeyAuth();
        ssh.SetHost(qvssh::Host());
        ssh.SetPort(qvssh::Port());
        ssh.SetUser(Peer("SSH_KEY_USER").c_str());
        ssh.SetPrivateKey(qvtest::ReadFile(Peer("SSH_RSA_KEY")).c_str());
        ssh.SetTimeout(20);
    }

    // MariaDB as the SSH server sees it, reached through the tunnel.
    static void TunnelledMaria(qxMysqlParams& p) {
        p.SetTunnel();
        p.SetHost("127.0.0.1");
        p.SetPort(qvtest::PeerPort("MARIADB_PORT"));
        p.SetUser(Peer("MARIADB_USER").c_str());
        p.SetPassword(Peer("MARIADB_PASSWORD").c_str());
        p.SetConnectTimeout(20);
        KeyUser(*p.GetSshSettings());
    }

    std::string m_dir;
    qxLogger m_log{"8.9.7"};
    std::string m_server;
    qvssh::KnownHostsScope m_knownHosts;
};

// Why the SSH peer cannot forward to MariaDB ("" when it can): asked once per process with a
// direct-tcpip channel of the key user. The host key goes to the calling test's known_hosts
// file (a scope of its own here would end the test's override when it closes).
std::string ForwardingProblem() {
    static const std::string problem = [] {
        qxSshSession session;
        if (!qvssh::ConnectKeyUser(session)) return std::string("SSH login failed: ") + session.GetErrorText();
        qxSshChannel channel(&session, nullptr, nullptr);
        if (!channel.SshChannelForward("127.0.0.1", qvtest::PeerPort("MARIADB_PORT"), "localhost", 0))
            return "the SSH peer refuses TCP forwarding (AllowTcpForwarding in tools/testenv/sshd_config.in): " +
                   std::string(channel.GetErrorText());
        return std::string();
    }();
    return problem;
}

// The peers, and forwarding on the SSH peer; like QV_REQUIRE_PEER, a failure under CI.
#define REQUIRE_PEERS()                                                       \
    do {                                                                      \
        QV_REQUIRE_PEER("ssh");                                               \
        QV_REQUIRE_PEER("mariadb");                                           \
        const std::string why_ = ForwardingProblem();                         \
        if (!why_.empty()) {                                                  \
            if (qvtest::InCI()) FAIL() << why_;                               \
            GTEST_SKIP() << why_;                                             \
        }                                                                     \
    } while (0)

TEST_F(QxTunnelTest, MysqlThroughTheTunnelRunsQueries) {
    REQUIRE_PEERS();
    qxMysqlParams p;
    TunnelledMaria(p);
    qxMysql m(&m_log, m_server.c_str(), 0);
    ASSERT_EQ(m.Connect(p, -1, 0, 0, nullptr, 10), 1) << m.GetErrorText() << "\n" << LogText();
    ASSERT_EQ(m.Execute("SELECT @@port, USER()"), 1);
    m.StoreResult();
    ASSERT_EQ(m.FetchRow(), 1);
    EXPECT_STREQ(m.GetValue(0), Peer("MARIADB_PORT").c_str());
    // The server sees the client come from the SSH server's side of the forward.
    EXPECT_EQ(std::string(m.GetValue(1)).find(Peer("MARIADB_USER") + "@"), 0u) << m.GetValue(1);
    m.FreeResult();
    EXPECT_EQ(m.IsMariaDB(), 1);
    EXPECT_EQ(LogText().find("ErrCode:"), std::string::npos) << LogText();  // no error line
}

TEST_F(QxTunnelTest, LargeResultsAndStatementsPassWithoutStalling) {
    REQUIRE_PEERS();
    qxMysqlParams p;
    TunnelledMaria(p);
    qxMysql m(&m_log, m_server.c_str(), 0);
    // A relay that left data waiting would show as error 2013 after the 5 s read time-out.
    ASSERT_EQ(m.Connect(p, -1, 0, 0, nullptr, 5), 1) << m.GetErrorText() << "\n" << LogText();
    const size_t size = 8u << 20;
    std::string expected;
    for (size_t i = 0; expected.size() < size; ++i) expected += "0123456789abcdef";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(m.Execute("SELECT REPEAT('0123456789abcdef', 524288)"), 1) << m.GetErrorNumber();
        ASSERT_NE(m.StoreResult(), nullptr) << m.GetErrorNumber() << " " << m.GetErrorText();
        ASSERT_EQ(m.FetchRow(), 1);
        unsigned long* lengths = mysql_fetch_lengths(m.GetResult());
        ASSERT_NE(lengths, nullptr);
        ASSERT_EQ(lengths[0], size);
        EXPECT_EQ(std::memcmp(m.GetValue(0), expected.data(), size), 0);
        m.FreeResult();
    }
    // The other way: a 4 MiB statement.
    std::string sql = "SELECT LENGTH('" + std::string(4u << 20, 'y') + "')";
    ASSERT_EQ(m.Execute(sql.c_str(), static_cast<int>(sql.size())), 1) << m.GetErrorText();
    m.StoreResult();
    ASSERT_EQ(m.FetchRow(), 1);
    EXPECT_STREQ(m.GetValue(0), std::to_string(4u << 20).c_str());
    m.FreeResult();
}

TEST_F(QxTunnelTest, TwoTunnelsListenOnTwoPorts) {
    REQUIRE_PEERS();
    qxSshParams ssh;
    KeyUser(ssh);
    qxTunnel a(&m_log, m_server.c_str());
    qxTunnel b(&m_log, nullptr);
    ASSERT_EQ(a.Open(ssh, "127.0.0.1", qvtest::PeerPort("MARIADB_PORT")), 1) << LogText();
    ASSERT_EQ(b.Open(ssh, "127.0.0.1", qvtest::PeerPort("MARIADB_PORT")), 1) << LogText();
    EXPECT_NE(a.GetLocalPort(), 0);
    EXPECT_NE(b.GetLocalPort(), 0);
    EXPECT_NE(a.GetLocalPort(), b.GetLocalPort());
    EXPECT_STREQ(a.GetLocalAddress(), "127.0.0.1");
    EXPECT_STREQ(a.GetServerName(), m_server.c_str());
    EXPECT_EQ(b.GetServerName(), nullptr);
    for (qxTunnel* t : {&a, &b}) {
        int fd = ConnectTo(t->GetLocalPort());
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(IsMysqlGreeting(ReadSome(fd, 10000)));
        close(fd);
    }
}

TEST_F(QxTunnelTest, OneConnectionPerTunnel) {
    REQUIRE_PEERS();
    qxSshParams ssh;
    KeyUser(ssh);
    qxTunnel t(&m_log, m_server.c_str());
    ASSERT_EQ(t.Open(ssh, "127.0.0.1", qvtest::PeerPort("MARIADB_PORT")), 1) << LogText();
    EXPECT_EQ(t.Open(ssh, "127.0.0.1", qvtest::PeerPort("MARIADB_PORT")), 0);  // already open
    int fd = ConnectTo(t.GetLocalPort());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(IsMysqlGreeting(ReadSome(fd, 10000)));
    EXPECT_EQ(t.WaitEnded(0), 0);
    close(fd);
    // The relay ends with the client, and the listener goes with it.
    EXPECT_EQ(t.WaitEnded(10000), 1);
    EXPECT_TRUE(qvtest::WaitUntil([&] {
        int again = ConnectTo(t.GetLocalPort());
        if (again >= 0) close(again);
        return again < 0 && errno == ECONNREFUSED;
    }));
}

TEST_F(QxTunnelTest, DeletingAnIdleTunnelReturnsPromptly) {
    REQUIRE_PEERS();
    qxSshParams ssh;
    KeyUser(ssh);
    auto t = std::make_unique<qxTunnel>(&m_log, m_server.c_str());
    ASSERT_EQ(t->Open(ssh, "127.0.0.1", qvtest::PeerPort("MARIADB_PORT")), 1) << LogText();
    const int port = t->GetLocalPort();
    const auto start = std::chrono::steady_clock::now();
    t.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    int fd = ConnectTo(port);
    EXPECT_LT(fd, 0);
    if (fd >= 0) close(fd);

    // The same while a connection is being relayed.
    t = std::make_unique<qxTunnel>(&m_log, m_server.c_str());
    ASSERT_EQ(t->Open(ssh, "127.0.0.1", qvtest::PeerPort("MARIADB_PORT")), 1) << LogText();
    fd = ConnectTo(t->GetLocalPort());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(IsMysqlGreeting(ReadSome(fd, 10000)));
    t.reset();
    EXPECT_EQ(ReadSome(fd, 10000), "");  // closed by the tunnel
    close(fd);
}

TEST_F(QxTunnelTest, ForwardToAClosedPortIsLoggedAndClosesTheConnection) {
    REQUIRE_PEERS();
    qxSshParams ssh;
    KeyUser(ssh);
    qxTunnel t(&m_log, m_server.c_str());
    ASSERT_EQ(t.Open(ssh, "127.0.0.1", qvtest::FreeLoopbackPort()), 1) << LogText();
    int fd = ConnectTo(t.GetLocalPort());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadSome(fd, 20000), "");
    close(fd);
    EXPECT_EQ(t.WaitEnded(10000), 1);
    const std::string log = LogText();
    EXPECT_NE(log.find("[Server: " + m_server + "] src\\qxtunnel("), std::string::npos) << log;
    EXPECT_NE(log.find("ErrCode:-2 ErrMsg:TunnelThreadProc: Error while forwarding channel -- "), std::string::npos)
        << log;
}

// An account on a SHA-2 method whose server wants the password itself (caching_sha2_password
// after a restart or FLUSH PRIVILEGES, sha256_password always) signs in through the tunnel: the
// password travels inside the SSH session. Plain TCP without TLS to the same stub still gets
// nothing, also on a thread whose previous connect went through a tunnel.
TEST_F(QxTunnelTest, Sha2AccountsSignInThroughTheTunnel) {
    REQUIRE_PEERS();
    struct Case {
        const char* plugin;
        bool tunnel;
    } cases[] = {
        {"caching_sha2_password", true},
        {"sha256_password", true},
        {"caching_sha2_password", false},
        {"sha256_password", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + (c.tunnel ? " through the tunnel" : " over plain TCP"));
        const std::string record = m_dir + "/sha2-" + std::to_string(++n) + ".txt";
        qvtest::MysqlStub stub("8.0.36", "3.1", "ok", {"--record", record, "--ask-plugin", c.plugin});
        ASSERT_TRUE(stub.Ready());
        qxMysqlParams p;
        if (c.tunnel) {
            p.SetTunnel();
            KeyUser(*p.GetSshSettings());
        }
        p.SetHost("127.0.0.1");
        p.SetPort(stub.Port());
        p.SetUser("monitor");
        p.SetPassword("sha2-secret");
        p.SetConnectTimeout(20);
        qxMysql m(&m_log, m_server.c_str(), 0);
        const int connected = m.Connect(p, -1, 0, 0, nullptr, 10);
        const std::string seen = qvtest::ReadStubRecord(record);
        if (c.tunnel) {
            EXPECT_EQ(1, connected) << m.GetErrorNumber() << " " << m.GetErrorText() << "\n" << LogText();
            EXPECT_EQ("login monitor\npassword sha2-secret\n", seen);
            if (connected) {
                ASSERT_EQ(1, m.Execute("VERSION"));
                m.StoreResult();
                EXPECT_EQ(1, m.FetchRow());
                m.FreeResult();
            }
        } else {
            EXPECT_EQ(0, connected);
            EXPECT_EQ(CR_AUTH_PLUGIN_ERR, m.GetErrorNumber()) << m.GetErrorText();
            EXPECT_EQ(std::string::npos, seen.find("password")) << seen;
        }
    }
}

TEST_F(QxTunnelTest, RefusedLoginGives5001) {
    QV_REQUIRE_PEER("ssh");
    qxMysqlParams p;
    p.SetTunnel();
    p.SetHost("127.0.0.1");
    p.SetPort(3306);
    p.SetUser("u");
    qxSshParams* ssh = p.GetSshSettings();
    ssh->SetPasswordAuth();
    ssh->SetHost(qvssh::Host());
    ssh->SetPort(qvssh::Port());
    ssh->SetUser(Peer("SSH_PASSWORD_USER").c_str());
    ssh->SetPassword("not-the-password");
    qxMysql m(&m_log, m_server.c_str(), 0);
    EXPECT_EQ(m.Connect(p), 0);
    EXPECT_EQ(m.GetErrorNumber(), 5001);
    EXPECT_STREQ(m.GetErrorText(), "Tunnel to MySQL server was not created successfully.");
    const std::string log = LogText();
    EXPECT_NE(log.find("src\\qxtunnel("), std::string::npos) << log;
    EXPECT_NE(log.find("ErrCode:-2 ErrMsg:Open: SSH2 Connect and Authorize failed -- SshConnectAuthorize: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ErrCode:5001 ErrMsg:Tunnel to MySQL server was not created successfully."), std::string::npos);

    // The tunnel alone: no listener is left behind.
    qxTunnel t(&m_log, nullptr);
    EXPECT_EQ(t.Open(*ssh, "127.0.0.1", 3306), 0);
    EXPECT_EQ(t.GetLocalPort(), 0);
    EXPECT_NE(std::string(t.GetErrorText()).find("Open: SSH2 Connect and Authorize failed -- "), std::string::npos);
    EXPECT_EQ(t.WaitEnded(0), 1);
}

TEST_F(QxTunnelTest, ConnectionFromAnotherProcessIsNotRelayed) {
    REQUIRE_PEERS();
    qxSshParams ssh;
    KeyUser(ssh);
    qxTunnel t(&m_log, m_server.c_str());
    ASSERT_EQ(t.Open(ssh, "127.0.0.1", qvtest::PeerPort("MARIADB_PORT")), 1) << LogText();
    const int port = t.GetLocalPort();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another process: it must see its connection closed without a byte.
        int fd = ConnectTo(port);
        if (fd < 0) _exit(3);
        std::string got = ReadSome(fd, 10000);
        _exit(got.empty() ? 0 : (got == "<timeout>" ? 2 : 1));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: relayed, 2: left open, 3: not accepted";
    EXPECT_NE(LogText().find("TunnelThreadProc: Refused a connection that this process did not make"),
              std::string::npos);

    // The tunnel still waits for its own client.
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(IsMysqlGreeting(ReadSome(fd, 10000)));
    close(fd);
}

// The SSH server's host key is replaced (the second sshd, given new keys by tools/testenv/ssh-rehost):
// the key kept on first use refuses the tunnel, alone and under a MySQL connection; the message
// names host, port and the key the server now presents, and known_hosts keeps the old key.
TEST_F(QxTunnelTest, ReplacedHostKeyRefusesTheTunnel) {
    REQUIRE_PEERS();
    const int port = qvssh::RehostPort();
    if (!port) GTEST_SKIP() << "peers.env has no SSH_REHOST (the second sshd); run tools/testenv/start";
    qvssh::RehostLock lock;
    ASSERT_TRUE(lock.Held()) << "cannot lock " << Peer("SSH_REHOST_LOCK");
    const std::string hostPort = "[127.0.0.1]:" + std::to_string(port);
    const int mariaPort = qvtest::PeerPort("MARIADB_PORT");

    qxMysqlParams p;
    TunnelledMaria(p);
    p.GetSshSettings()->SetPort(port);
    {
        qxMysql m(&m_log, m_server.c_str(), 0);
        ASSERT_EQ(m.Connect(p, -1, 0, 0, nullptr, 10), 1) << m.GetErrorText() << "\n" << LogText();
        ASSERT_EQ(m.Execute("SELECT 1"), 1);
    }
    const std::string kept = qvtest::ReadFile(m_knownHosts.File());
    ASSERT_NE(kept.find(hostPort + " "), std::string::npos) << kept;
    const std::string oldPrints[] = {qvssh::Fingerprint(Peer("SSH_REHOST_HOST_ED25519_PUB")),
                                     qvssh::Fingerprint(Peer("SSH_REHOST_HOST_RSA_PUB"))};

    std::string error;
    ASSERT_TRUE(qvssh::Rehost(&error)) << error;
    const std::string edPrint = qvssh::Fingerprint(Peer("SSH_REHOST_HOST_ED25519_PUB"));
    const std::string rsaPrint = qvssh::Fingerprint(Peer("SSH_REHOST_HOST_RSA_PUB"));
    for (const std::string& old : oldPrints) {
        ASSERT_FALSE(old.empty());
        ASSERT_NE(edPrint, old);
        ASSERT_NE(rsaPrint, old);
    }
    // The message names the new key (whichever type the server showed) and not the old ones.
    auto namesNewKey = [&](const std::string& text) {
        for (const std::string& old : oldPrints)
            if (text.find(old) != std::string::npos) return false;
        return text.find(edPrint) != std::string::npos || text.find(rsaPrint) != std::string::npos;
    };

    // The tunnel alone: refused before a listener is made.
    {
        qxTunnel t(&m_log, m_server.c_str());
        EXPECT_EQ(t.Open(*p.GetSshSettings(), "127.0.0.1", mariaPort), 0);
        EXPECT_EQ(t.GetLocalPort(), 0);
        EXPECT_EQ(t.WaitEnded(0), 1);
        const std::string message = t.GetErrorText();
        EXPECT_EQ(message.rfind("Open: SSH2 Connect and Authorize failed -- SshConnect: Host key verification failed -- ",
                                0),
                  0u)
            << message;
        EXPECT_NE(message.find("host 127.0.0.1, port " + std::to_string(port)), std::string::npos) << message;
        EXPECT_NE(message.find(hostPort), std::string::npos) << message;
        EXPECT_TRUE(namesNewKey(message)) << message;
    }
    // MySQL through the tunnel: the tunnel error, and the refusal in the log.
    {
        qxMysql m(&m_log, m_server.c_str(), 0);
        EXPECT_EQ(m.Connect(p, -1, 0, 0, nullptr, 10), 0);
        EXPECT_EQ(m.GetErrorNumber(), 5001);
        EXPECT_STREQ(m.GetErrorText(), "Tunnel to MySQL server was not created successfully.");
    }
    const std::string log = LogText();
    const size_t refused = log.find("Host key verification failed");
    ASSERT_NE(refused, std::string::npos) << log;
    EXPECT_TRUE(namesNewKey(log.substr(refused))) << log;
    EXPECT_NE(log.find("[Server: " + m_server + "] src\\qxtunnel("), std::string::npos) << log;
    EXPECT_EQ(qvtest::ReadFile(m_knownHosts.File()), kept);
}

}  // namespace
