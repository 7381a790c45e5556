// The server_audit reader and its RDS form: a line is a record only when its first field is a
// time that a stored stamp holds; anything else is passed over, never stored without a time
// or with a wrapped one (which would put it outside every time frame).
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "querylog/logfilechunks.h"
#include "querylog/mariadbauditlog.h"
#include "tests/common/scopedenv.h"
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

// Sets this process's zone for a test and the server's answer about its own, both undone after.
class ZoneScope {
public:
    ZoneScope(const char* hostZone, const char* serverZone, int64_t serverOffset) {
        m_tz.Set("TZ", hostZone);
        tzset();
        SetServerZoneAnswerForTest(serverZone, serverOffset);
    }
    ~ZoneScope() {
        SetServerZoneAnswerForTest(nullptr, 0);
        m_tz.Restore();
        tzset();
    }

private:
    qvtest::ScopedEnv m_tz;
};

// The server's zone is this host's when its offset now, its name (the abbreviation it started
// with, of either season, or the TZ text) and its offsets in both seasons are this host's. One
// season alike is not enough: America/Chicago and America/Regina are both "CST", UTC-6, in winter.
TEST(ServerLogZone, TheServersZoneIsThisHostsByNameAndOffsets) {
    const int64_t july = 1782907200;     // 2026-07-01 12:00 UTC
    const int64_t january = 1767268800;  // 2026-01-01 12:00 UTC
    const int64_t newYork[2] = {-18000, -14400}, berlin[2] = {3600, 7200}, utc[2] = {0, 0},
                  kolkata[2] = {19800, 19800}, chicago[2] = {-21600, -18000}, regina[2] = {-21600, -21600},
                  sydney[2] = {39600, 36000};
    const struct {
        const char* host;
        const char* server;
        int64_t offset;
        int64_t now;
        const int64_t* seasons;  // the server's offsets on 1 January and 1 July
        int same;
    } cases[] = {
        {"America/New_York", "EDT", -14400, july, newYork, 1},
        {"America/New_York", "EST", -14400, july, newYork, 1},  // started in winter
        {"America/New_York", "EST", -18000, january, newYork, 1},
        {"America/New_York", "EST", -18000, july, newYork, 0},  // an offset that is not this host's now
        {"America/New_York", "America/New_York", -14400, july, newYork, 1},
        {"America/New_York", "CDT", -14400, july, newYork, 0},
        {"America/New_York", "", -14400, july, newYork, 0},
        {"America/New_York", "EDT", -14400, july, nullptr, 0},  // the seasons not known
        {"UTC", "UTC", 0, july, utc, 1},
        {"UTC", "UTC", 3600, july, utc, 0},
        {"UTC", "GMT", 0, july, utc, 0},
        {"Asia/Kolkata", "IST", 19800, july, kolkata, 1},
        {"Europe/Berlin", "CEST", 7200, july, berlin, 1},
        {"Europe/Berlin", "CET", 7200, july, berlin, 1},
        {"America/Chicago", "CST", -21600, january, chicago, 1},
        {"America/Chicago", "CST", -21600, january, regina, 0},  // a server without daylight time
        {"America/Regina", "CST", -21600, january, regina, 1},
        {"America/Regina", "CST", -21600, january, chicago, 0},  // a server with daylight time
        {"Australia/Sydney", "AEDT", 39600, january, sydney, 1},
        {"Australia/Sydney", "AEST", 39600, january, sydney, 1},
        {"Australia/Sydney", "AEST", 39600, january, newYork, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " / " + c.server + (c.seasons ? "" : " / no seasons"));
        qvtest::ScopedEnv tz;
        tz.Set("TZ", c.host);
        tzset();
        EXPECT_EQ(c.same, IsHostZone(c.server, c.offset, c.now, c.seasons));
        tz.Restore();
        tzset();
    }
    int64_t moments[2];
    SeasonMoments(july, moments);
    EXPECT_EQ(january, moments[0]);
    EXPECT_EQ(july, moments[1]);
}

// Where the server shares this host's zone, record times are read by the zone's rules record by
// record: the records of summer and of winter are both where they were written, across the
// change back to standard time. Where the zones differ, the server's offset applies.
TEST_F(MariaDBAuditTimes, ShortTimesFollowTheZoneRulesWhereTheServerSharesThisHostsZone) {
    // Moments of summer time, of the days around the change of 2026-10-25 and of winter; none
    // in the hour that the change repeats.
    const std::vector<int64_t> moments = {1782907200, 1792850400, 1792929600, 1792940400, 1796126400};
    const std::string path = m_dir.path + "/server_audit.log";
    struct Case {
        const char* name;
        const char* serverZone;
        int64_t serverOffset;
        int utcStamps;  // the file's stamps in UTC (a server in UTC) rather than in Berlin time
    } cases[] = {
        {"the same zone", "CET", 3600, 0},
        {"another zone", "UTC", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZoneScope zone("Europe/Berlin", c.serverZone, c.serverOffset);
        std::string text;
        int id = 1;
        for (int64_t t : moments)
            text += audittest::Stamp(t, c.utcStamps) + ",db1,u,h," + std::to_string(id++) + ",1,QUERY,test,'SELECT 1',0\n";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
        MariaDBAuditLog reader;
        ASSERT_EQ(1, Read(reader, path, 1)) << m_error.GetText();
        std::vector<std::pair<int64_t, int>> expected;
        for (size_t i = 0; i < moments.size(); ++i) expected.emplace_back(moments[i], static_cast<int>(i) + 1);
        EXPECT_EQ(expected, Rows());
    }
}

// A file whose first record lies after the time frame is read too: the records inside the frame
// that follow it are stored, those after it passed over; the rotation before it is read as well.
TEST_F(MariaDBAuditTimes, AFileStartingAfterTheFrameIsStillRead) {
    const int64_t base = 1733994000;  // 2024-12-12 09:00:00 UTC
    auto line = [](int64_t t, int id) {
        return audittest::Stamp(t) + ",db1,u,h," + std::to_string(id) + ",1,QUERY,test,'SELECT 1',0\n";
    };
    std::ofstream(m_dir.path + "/server_audit.log.1", std::ios::binary)
        << line(base - 600, 1) + line(base - 300, 2) + line(base + 10, 3);
    std::ofstream(m_dir.path + "/server_audit.log", std::ios::binary)
        << line(base + 900, 4) + line(base + 60, 5) + line(base + 1000, 6) + line(base + 120, 7);
    MariaDBAuditLog reader;
    ASSERT_EQ(1, Read(reader, m_dir.path + "/server_audit.log", 0, base, base + 300)) << m_error.GetText();
    EXPECT_EQ((std::vector<std::string>{"server_audit.log", "server_audit.log.1"}), reader.GetSelection());
    EXPECT_EQ((std::vector<std::pair<int64_t, int>>{{base + 10, 3}, {base + 60, 5}, {base + 120, 7}}), Rows());
}

}  // namespace
