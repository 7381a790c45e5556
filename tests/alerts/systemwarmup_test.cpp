// The first notifier round after a server with host figures over SSH is added, edited or started
// may come before the host collector's first reading: its System counters are a warm-up and
// record nothing ("Host reachable" would read "No" from an empty system.data). A host that
// really cannot be reached raises at the next round. Against the MariaDB and OpenSSH peers.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "collect/populatesystem.h"
#include "tests/alerts/notifier_fixture.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/buildpaths.h"
#include "tests/common/ports.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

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
    // given: a port where nothing listens makes the host unreachable).
    void AddHostServer(int sshPort) {
        AddDb1([&](ConnectionDetails& r) {
            Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
            r.server_os.SetAs("linux");
            r.is_sshneeded = 1;
            collecttest::UseSshUser(r, 1, sshPort);
        });
        m_mysql = std::make_unique<PopulateMySQL>(m_server);
        ASSERT_EQ(1, m_mysql->CreateConfigTables(&m_stop)) << LogText();
        ASSERT_EQ(1, m_mysql->Populate()) << LogText();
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
