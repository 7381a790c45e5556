// The shipped counters read metrics that the collectors really store: two collections from
// the test MariaDB and from this host over the loopback sshd, then every metric name the
// shipped expressions name is in metric_master of mysql.data or system.data.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "collect/populatesystem.h"
#include "tests/collect/collect_fixture.h"
#include "tests/collect/collect_test_util.h"
#include "tests/counters/counters_fixture.h"
#include "tests/src/qxsshtest.h"

namespace {

class CounterDataTest : public collecttest::CollectorFixture {
protected:
    qvssh::KnownHostsScope m_knownHosts;
};

TEST_F(CounterDataTest, ShippedCountersNameStoredMetrics) {
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_PEER("ssh");
    ConnectionDetails server;
    AddServer("0001", "shared", [](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
        r.server_os.SetAs("linux");
        r.is_sshneeded = 1;
        collecttest::UseSshUser(r, 1);
    }, server);
    PopulateMySQL mysql(server);
    ASSERT_EQ(1, mysql.CreateConfigTables(&m_stop)) << LogText();
    PopulateSystem system(server);
    ASSERT_EQ(1, system.CreateConfigTables(&m_stop)) << LogText();
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(1, mysql.Populate()) << LogText();
        ASSERT_EQ(1, system.Populate()) << LogText();
    }

    std::set<std::string> stored;
    for (const char* file : {"/mysql.data", "/system.data"})
        for (auto& row : collecttest::Query(ServerDir("0001") + file, "SELECT metric_desc FROM metric_master"))
            stored.insert(row[0]);

    // The names as the variable extraction finds them in the script properties.
    const std::regex pattern("Qorval\\.[a-z]*\\.[a-z]*\\.[a-z_0-9]*", std::regex::icase);
    std::set<std::string> named;
    for (auto& row : counterstest::Query(counterstest::ShippedDef(),
                                         "SELECT c.value FROM content c JOIN property_master p "
                                         "ON p.property_id = c.property_id WHERE p.property_is_js = 1")) {
        for (std::sregex_iterator it(row[0].begin(), row[0].end(), pattern), end; it != end; ++it) {
            std::string name = it->str();
            if (name.rfind("Qorval.MySQL.Custom.", 0) == 0 || name.rfind("Qorval.System.Custom.", 0) == 0) continue;
            const std::string plural = "Qorval.MySQL.GlobalVariables.";
            if (name.rfind(plural, 0) == 0) name = "Qorval.MySQL.GlobalVariable." + name.substr(plural.size());
            named.insert(name);
        }
    }
    ASSERT_GE(named.size(), 10u);
    for (const std::string& name : named) EXPECT_EQ(1u, stored.count(name)) << name;
}

}  // namespace
