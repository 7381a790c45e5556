// The start trap, received by a UDP listener on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "service/starttrap.h"
#include "src/qxsnmptrap.h"
#include "tests/service/configmgr_fixture.h"

namespace {

// Runs SendStartTrap against a real UDP socket on loopback. SetUp binds the socket and records its
// port, Save stores SNMP settings that point at that port, and Receive shows whether a datagram
// came. Save therefore depends on SetUp having filled m_port.
class StartTrapTest : public cfgtest::ConfigMgrFixture {
protected:
    void SetUp() override {
        cfgtest::ConfigMgrFixture::SetUp();
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(m_fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the kernel picks a free one; getsockname below reads it
        // back.
        ASSERT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        ASSERT_EQ(getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        m_port = ntohs(addr.sin_port);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when m_fd may still be -1.
        if (m_fd >= 0) close(m_fd);
        // The trap manager stays for the process: a Net-SNMP restart would leak under ASan.
        cfgtest::ConfigMgrFixture::TearDown();
    }
    void Save(int notification, int statusTraps, int version) {
        SnmpDetails snmp;
        snmp.snmp_target.SetAs("127.0.0.1");
        snmp.snmp_community.SetAs("public");
        snmp.snmp_format.SetAs("[$NAME]: [$VALUE]");
        snmp.snmp_port = m_port;
        snmp.snmp_version = version;
        snmp.is_snmp_notification = notification;
        snmp.is_enable_statustraps = statusTraps;
        ASSERT_EQ(Cfg().SetSnmpDetails(snmp), 1);
    }
    // Datagrams that arrive within waitMs.
    std::string Receive(int waitMs) {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout and a poll error both give an empty string; otherwise one datagram is taken
        // and later ones stay queued.
        if (poll(&p, 1, waitMs) <= 0) return std::string();
        char buffer[4096];
        ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    int m_fd = -1;
    int m_port = 0;
};

TEST_F(StartTrapTest, SentWhenNotificationAndStatusTrapsAreOn) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        Save(1, 1, version);
        EXPECT_EQ(SendStartTrap(Cfg()), 1) << LogText();
        // Reading here also empties the socket, so the version 2 pass cannot match the version 1
        // datagram. The wait ends as soon as one arrives.
        std::string datagram = Receive(10000);
        EXPECT_NE(datagram.find("Ulmira is starting."), std::string::npos);
        EXPECT_NE(datagram.find(" running on "), std::string::npos);
    }
}

TEST_F(StartTrapTest, NoneWithStatusTrapsOrNotificationOff) {
    Save(1, 0, 2);
    EXPECT_EQ(SendStartTrap(Cfg()), 0);
    Save(0, 1, 2);
    EXPECT_EQ(SendStartTrap(Cfg()), 0);
    // One read covers both calls, since a datagram from either would still be queued.
    EXPECT_EQ(Receive(200), "");
}

}  // namespace
