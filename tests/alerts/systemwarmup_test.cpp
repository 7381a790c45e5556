// The first notifier round after a server with host figures over SSH is added, edited or started
// may come before the host collector's first reading: its System counters are a warm-up and
// record nothing ("Host reachable" would read "No" from an empty system.data). A host that
// really cannot be reached raises at the next round, and holds the host alerts open that it
// cannot read. Against the MariaDB and OpenSSH peers and the SMTP sink.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "collect/populatesystem.h"
#include "registry/channeldetails.h"
#include "tests/alerts/notifier_fixture.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/buildpaths.h"
#include "tests/common/ports.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

using notifiertest::Exec;
using notifiertest::Value;

class SystemWarmUpTest : public notifiertest::NotifierFixture {
protected:
    void SetUp() override {
        NotifierFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(UseDefaultCounters());
    }
    void TearDown() override {
        m_mysql.reset();
        NotifierFixture::TearDown();
    }

    // db1 on the MariaDB peer with host figures read over SSH as the key user (on sshPort when
    // given: a port where nothing listens makes the host unreachable); mailTo, when given, gets
    // its alerts and recoveries at the first bad round.
    void AddHostServer(int sshPort, const std::string& mailTo = "") {
        AddDb1([&](ConnectionDetails& r) {
            Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
            r.server_os.SetAs("linux");
            r.is_sshneeded = 1;
            collecttest::UseSshUser(r, 1, sshPort);
            if (!mailTo.empty()) {
                r.is_sendmail = 1;
                r.to_email.SetAs(mailTo.c_str());
                r.notify_down_count = 1;
                r.notify_back_up = 1;
            }
        });
        m_mysql = std::make_unique<PopulateMySQL>(m_server);
        ASSERT_EQ(1, m_mysql->CreateConfigTables(&m_stop)) << LogText();
        ASSERT_EQ(1, m_mysql->Populate()) << LogText();
    }
    // The server's SSH port (the edit a user makes on the server form).
    void EditSshPort(int port) {
        ConnectionDetails record;
        ASSERT_EQ(1, Cfg().GetConnectionDetails("db1", record));
        record.port_system = port;
        ASSERT_EQ(1, Cfg().EditConnection(record, "db1", 0)) << LogText();
    }
    // One host collection as the system thread runs it.
    void CollectHost() {
        ConnectionDetails copy;
        ASSERT_EQ(1, Cfg().GetConnectionDetails("db1", copy));
        PopulateSystem system(copy);
        ASSERT_EQ(1, system.CreateConfigTables(&m_stop)) << LogText();
        system.Populate();
    }
    // One round as the collection thread starts it; systemWarmUp for its first.
    void RoundOf(int systemWarmUp) {
        EventMgr::ClearCallsForTest();
        ASSERT_EQ(1, Notifier().Start(systemWarmUp));
        ASSERT_EQ(1, Notifier().WaitForRound(60000)) << "the round did not end";
    }
    bool WarmUpRecorded() const {
        const auto calls = EventMgr::GetCallsForTest();
        return std::find(calls.begin(), calls.end(), "SystemWarmUpRound(db1)") != calls.end();
    }
    // "down_count,type" of the Host reachable event, "" without one.
    std::string HostReachable() const {
        const std::string row = "SELECT e.down_count || ',' || e.type FROM events e JOIN counter_master c ON "
                                "c.group_id = e.group_id AND c.counter_id = e.counter_id WHERE c.name = 'Host "
                                "reachable' ORDER BY e.last_seen DESC, e.id DESC LIMIT 1";
        return std::filesystem::exists(Events()) ? Value(Events(), row) : "";
    }

    qvssh::KnownHostsScope m_knownHosts;
    std::unique_ptr<PopulateMySQL> m_mysql;
};

// Right after add, the round comes before the host collector's first reading: no alert. After
// it (the host answers over SSH) the rounds find it reachable.
TEST_F(SystemWarmUpTest, TheFirstRoundAfterAddRaisesNoHostAlert) {
    QV_REQUIRE_PEER("ssh");
    QV_REQUIRE_PEER("mariadb");
    ASSERT_NO_FATAL_FAILURE(AddHostServer(0));
    ASSERT_NO_FATAL_FAILURE(RoundOf(1));
    EXPECT_TRUE(WarmUpRecorded());
    EXPECT_EQ("", HostReachable()) << LogText();

    ASSERT_NO_FATAL_FAILURE(CollectHost());
    ASSERT_NO_FATAL_FAILURE(RoundOf(0));
    EXPECT_FALSE(WarmUpRecorded());
    EXPECT_EQ("", HostReachable()) << LogText();
}

// A host whose sshd cannot be reached: the warm-up round is quiet, the next round raises the
// Critical, and an edit's first round again leaves the open event as it is.
TEST_F(SystemWarmUpTest, AnUnreachableHostRaisesAtTheNextRound) {
    QV_REQUIRE_PEER("mariadb");
    ASSERT_NO_FATAL_FAILURE(AddHostServer(qvtest::FreeLoopbackPort()));
    ASSERT_NO_FATAL_FAILURE(RoundOf(1));
    EXPECT_TRUE(WarmUpRecorded());
    EXPECT_EQ("", HostReachable());

    ASSERT_NO_FATAL_FAILURE(CollectHost());
    ASSERT_NO_FATAL_FAILURE(RoundOf(0));
    EXPECT_EQ("1,3", HostReachable()) << LogText();

    ASSERT_NO_FATAL_FAILURE(CollectHost());
    ASSERT_NO_FATAL_FAILURE(RoundOf(1));
    EXPECT_EQ("1,3", HostReachable()) << "the warm-up round leaves the open event alone";
    ASSERT_NO_FATAL_FAILURE(RoundOf(0));
    EXPECT_EQ("2,3", HostReachable());
}

// A host alert that went out is held open while the host cannot be read (its SSH port edited to
// a closed one): the rounds send nothing about it (only "Host reachable" raises), and its row
// reads "(n/a)". Back with a good value, the alert sends one Stable notice with that value.
TEST_F(SystemWarmUpTest, AHostAlertIsHeldWhileTheHostCannotBeRead) {
    QV_REQUIRE_PEER("ssh");
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_PEER("smtp");
    SmtpDetails smtp;
    smtp.host.SetAs("127.0.0.1");
    smtp.port = qvtest::PeerPort("SMTP_PORT");
    smtp.from_email.SetAs("qorval@example.test");
    smtp.encryption.SetAs("notls");
    smtp.is_email_notification = 1;
    ASSERT_EQ(1, Cfg().SetSmtpDetails(smtp));
    const std::string rcpt = qvtest::UniqueName("hosthold") + "@example.test";
    ASSERT_NO_FATAL_FAILURE(AddHostServer(0, rcpt));
    ASSERT_NO_FATAL_FAILURE(RoundOf(1));
    ASSERT_NO_FATAL_FAILURE(CollectHost());
    ASSERT_NO_FATAL_FAILURE(RoundOf(0));
    ASSERT_EQ("", HostReachable()) << LogText();

    // "Available memory" (4:2) alerted Critical and its mail went out (this machine has memory
    // to spare, so the value read back is good).
    const int64_t earlier = static_cast<int64_t>(time(nullptr)) - 300;
    ASSERT_TRUE(Exec(Events(), "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, "
                               "value, alert_cnt, critical_sent) VALUES (" + std::to_string(earlier - 300) + ", " +
                                   std::to_string(earlier) + ", 2, 4, 2, 3, '3', '{\"SMTP\":1}', '{\"SMTP\":1}')"));
    auto memoryMails = [&]() {
        size_t n = 0;
        for (const std::string& mail : qvtest::SinkMailsTo(rcpt))
            if (mail.find("Available memory") != std::string::npos) ++n;
        return n;
    };

    ASSERT_NO_FATAL_FAILURE(EditSshPort(qvtest::FreeLoopbackPort()));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " without the host");
        ASSERT_NO_FATAL_FAILURE(CollectHost());
        ASSERT_NO_FATAL_FAILURE(RoundOf(0));
        EXPECT_EQ("2,3,(n/a)", Current(4, 2)) << "held open, count and level kept";
        EXPECT_EQ(std::to_string(round) + ",3", HostReachable());
        EXPECT_EQ(0u, memoryMails()) << "no notice while the value cannot be read";
    }

    ASSERT_NO_FATAL_FAILURE(EditSshPort(qvtest::PeerPort("SSH_PORT")));
    ASSERT_NO_FATAL_FAILURE(CollectHost());
    ASSERT_NO_FATAL_FAILURE(RoundOf(0));
    const std::string back = Current(4, 2);
    ASSERT_EQ(0u, back.find("0,1,")) << back;
    const std::string value = back.substr(4);
    EXPECT_GT(atof(value.c_str()), 10.0) << "a real value read back: " << value;
    ASSERT_NO_FATAL_FAILURE(RoundOf(0));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return memoryMails() >= 1; }, 15));
    ASSERT_EQ(1u, memoryMails()) << "one Stable notice";
    for (const std::string& mail : qvtest::SinkMailsTo(rcpt)) {
        if (mail.find("Available memory") == std::string::npos) continue;
        EXPECT_NE(std::string::npos, mail.find("Type: Stable\r\n")) << mail;
        // The value that ended it, with the counter's unit as the alerts page shows it.
        EXPECT_NE(std::string::npos, mail.find("Value: " + value + "%\r\n")) << mail;
    }
}

// Without host figures there is nothing to warm up: the round runs as any other.
TEST_F(SystemWarmUpTest, WithoutHostFiguresNoRoundIsAWarmUp) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1([&](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    });
    m_mysql = std::make_unique<PopulateMySQL>(m_server);
    ASSERT_EQ(1, m_mysql->CreateConfigTables(&m_stop)) << LogText();
    ASSERT_EQ(1, m_mysql->Populate()) << LogText();
    ASSERT_NO_FATAL_FAILURE(RoundOf(1));
    EXPECT_FALSE(WarmUpRecorded());
}

}  // namespace
