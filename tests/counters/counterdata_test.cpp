// The shipped counters read metrics that the collectors really store: three collections from a
// primary (binary logs, performance_schema, server_audit, error log and deadlock monitoring on,
// host figures over the loopback sshd) and from its replica, then every metric name the shipped
// expressions name is in metric_master of their mysql.data or system.data, but for the few that
// other server versions or setups store (each read guarded in its counter).
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/counters/content_fixture.h"
#include "tests/counters/counters_fixture.h"

namespace {

using CounterDataTest = contenttest::ContentLab;

// Stored only elsewhere: the InnoDB row counters by MySQL and MariaDB before 10.6 (the charts
// fall back to the handler counters), the All_ texts by replicas of several sources, and the
// time of the latest deadlock once InnoDB reported one.
bool StoredElsewhere(const std::string& name) {
    static const std::set<std::string> kOther = {
        "Qorval.MySQL.GlobalStatus.Innodb_rows_read",    "Qorval.MySQL.GlobalStatus.Innodb_rows_inserted",
        "Qorval.MySQL.GlobalStatus.Innodb_rows_updated", "Qorval.MySQL.GlobalStatus.Innodb_rows_deleted",
        "Qorval.MySQL.Slave.All_Slave_IO_Not_Running",   "Qorval.MySQL.Slave.All_Slave_SQL_Not_Running",
        "Qorval.MySQL.Slave.All_Seconds_Behind_Master",  "Qorval.MySQL.Slave.All_Last_IO_Error",
        "Qorval.MySQL.Slave.All_Last_Errno",             "Qorval.MySQL.InnodbStatus.Last_detected_time",
    };
    return kOther.count(name) > 0;
}

TEST_F(CounterDataTest, ShippedCountersNameStoredMetrics) {
    QV_REQUIRE_PEER("ssh");
    StartLab(true);
    Collect(3);

    std::set<std::string> stored;
    for (const char* file : {"0001/mysql.data", "0001/system.data", "0002/mysql.data"})
        for (auto& row : collecttest::Query(DataDir() + "/" + file, "SELECT metric_desc FROM metric_master"))
            stored.insert(row[0]);

    // The names as the variable extraction finds them in the script properties; the facts and
    // the server's settings are not stored metrics.
    const std::regex pattern("Qorval\\.[a-z]*\\.[a-z]*\\.[a-z_0-9]*", std::regex::icase);
    std::set<std::string> named;
    for (auto& row : counterstest::Query(counterstest::ShippedDef(),
                                         "SELECT c.value FROM content c JOIN property_master p "
                                         "ON p.property_id = c.property_id WHERE p.property_is_js = 1")) {
        for (std::sregex_iterator it(row[0].begin(), row[0].end(), pattern), end; it != end; ++it) {
            std::string name = it->str();
            if (name.rfind("Qorval.MySQL.Custom.", 0) == 0 || name.rfind("Qorval.System.Custom.", 0) == 0 ||
                name.rfind("Qorval.Server.", 0) == 0)
                continue;
            const std::string plural = "Qorval.MySQL.GlobalVariables.";
            if (name.rfind(plural, 0) == 0) name = "Qorval.MySQL.GlobalVariable." + name.substr(plural.size());
            named.insert(name);
        }
    }
    ASSERT_GE(named.size(), 100u);
    for (const std::string& name : named) {
        if (StoredElsewhere(name))
            EXPECT_EQ(0u, stored.count(name)) << name << " is stored here: take it off the list";
        else
            EXPECT_EQ(1u, stored.count(name)) << name;
    }
}

}  // namespace
