// The server_audit reader and its RDS form: a line is a record only when its first field is a
// time that a stored stamp holds; anything else is passed over, never stored without a time
// or with a wrapped one (which would put it outside every time frame).
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "querylog/mariadbauditlog.h"
#include "tests/querylog/audittest_util.h"

namespace {

class MariaDBAuditTimes : public audittest::ReaderFixture {
protected:
    // Stamp and connection id of every row, in row order.
    std::vector<std::pair<int64_t, int>> Rows() {
        std::vector<std::pair<int64_t, int>> rows;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(m_db.GetHandle(), "SELECT timestamp, connectionid FROM t1 ORDER BY id", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            rows.emplace_back(sqlite3_column_int64(stmt, 0), sqlite3_column_int(stmt, 1));
        sqlite3_finalize(stmt);
        return rows;
    }
};

TEST_F(MariaDBAuditTimes, OnlyALineOpeningWithAStoredTimeIsARecord) {
    const std::string rest = ",db1,u,h,12,345,QUERY,test,'SELECT 1',0";
    const struct {
        const char* name;
        bool rds;
        std::string line;
        int64_t stored;  // the row's stamp, or -1 for no row
    } cases[] = {
        {"a time", false, "20241212 09:00:07" + rest, 1733994007},
        {"the last second a stamp holds", false, "20380119 03:14:07" + rest, 2147483647},
        {"a second past it, in the same minute", false, "20380119 03:14:08" + rest, -1},
        {"the minute's last second past it", false, "20380119 03:14:59" + rest, -1},
        {"a quoted first field", false, "'SELECT 1'" + rest, -1},
        {"a quoted first field running over the line", false, "'x" + rest, -1},
        {"RDS microseconds", true, "1733994007000000" + rest, 1733994007},
        {"RDS, the last second a stamp holds", true, "2147483647999999" + rest, 2147483647},
        {"RDS, a second past it", true, "2147483648000000" + rest, -1},
        {"RDS, more than any figure holds", true, "9999999999999999999" + rest, -1},
        {"RDS, a quoted first field", true, "'1733994007000000'" + rest, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
        std::unique_ptr<MariaDBAuditLog> reader(c.rds ? new RdsAuditLog : new MariaDBAuditLog);
        reader->SetTargetDb(&m_db);
        reader->SetWorkTableName(qxString("t1"));
        reader->SetProgressKeys(qxString("A"), qxString("t1"));
        AuditReadSettings settings;
        settings.isAll = 1;
        EXPECT_EQ(1, reader->ParseRecord(c.line.data(), c.line.size(), 1, settings));
        const auto rows = Rows();
        if (c.stored < 0) {
            EXPECT_TRUE(rows.empty()) << rows[0].first;
        } else {
            ASSERT_EQ(1u, rows.size());
            EXPECT_EQ(c.stored, rows[0].first);
        }
    }
}

// In a file read for a time frame, a line that opens with a quote (a statement's continuation
// line, say) is passed over rather than stored at time 0.
TEST_F(MariaDBAuditTimes, AQuotedLineInAFramedReadIsPassedOver) {
    const std::string path = m_dir.path + "/server_audit.log";
    std::ofstream(path, std::ios::binary) << "20241212 09:00:00,db1,u,h,1,10,QUERY,test,'SELECT 1',0\n"
                                             "'2,db1,u,h,2,20,QUERY,test,'SELECT 2',0\n"
                                             "20241212 09:00:02,db1,u,h,3,30,QUERY,test,'SELECT 3',0\n";
    MariaDBAuditLog reader;
    ASSERT_EQ(1, Read(reader, path, 0, 1733994000, 1733994010)) << m_error.GetText();
    EXPECT_EQ((std::vector<std::pair<int64_t, int>>{{1733994000, 1}, {1733994002, 3}}), Rows());
}

}  // namespace
