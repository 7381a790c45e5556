// The MySQL collector's cycle stores the error-log figures of its server alongside the status
// figures, in the same transaction, also when the log did not change.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "registry/connectiondetails.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/testenv.h"

namespace {

class MySQLErrorLogCycleTest : public collecttest::CollectorFixture {};

TEST_F(MySQLErrorLogCycleTest, EveryCycleStoresTheFourFigures) {
    QV_REQUIRE_PEER("mariadb");
    const std::string logPath = m_root + "/mysqld.err";
    std::ofstream(logPath) << "2026-12-12 10:00:00 0 [Note] ready\n2026-12-12 10:00:01 0 [ERROR] a<b\n";
    ConnectionDetails server;
    AddServer("0001", "errlog", [&](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
        r.errorlog_status = 1;
        r.errfileread_directorsftp = 1;  // the file is read where the collector runs
        r.mysqlerr_logpath.SetAs(logPath.c_str());
    }, server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    ASSERT_NE(nullptr, collector.GetErrorLogCollector());
    ASSERT_EQ(collector.Populate(), 1) << LogText();

    auto first = collecttest::RowsOf(MysqlData(), 1);
    const std::string size = std::to_string(std::filesystem::file_size(logPath));
    EXPECT_EQ(size, first["Qorval.MySQL.ErrorLog.Total_size"].first);
    EXPECT_EQ("Yes", first["Qorval.MySQL.ErrorLog.Is_accessible"].first);
    EXPECT_EQ("Yes", first["Qorval.MySQL.ErrorLog.Size_changed"].first);
    EXPECT_EQ("2026-12-12 10:00:01 0 [ERROR] a&lt;b", first["Qorval.MySQL.ErrorLog.Last_error"].first);

    // Unchanged: Size_changed turns "No"; the other figures keep their stored values.
    ASSERT_EQ(collector.Populate(), 1) << LogText();
    auto second = collecttest::RowsOf(MysqlData(), 2);
    EXPECT_EQ("No", second["Qorval.MySQL.ErrorLog.Size_changed"].first);
    qxString value;
    collector.GetStoredErrorLogValue(qxString("Qorval.MySQL.ErrorLog.Total_size"), value);
    EXPECT_EQ(size, value.GetText());
}

}  // namespace
