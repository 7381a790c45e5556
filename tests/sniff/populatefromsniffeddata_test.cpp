// The sniffed-data source: the daily cache of a fabricated sniffer.data (UTC days whatever the
// host's zone, one pass per day, all or nothing), the choice among the direct, cache-only and
// combined read paths and their agreement, the bound host and user items, the performance_schema
// averages over several days, the occurrence points and the source's failure texts.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "querylog/showproblemsql.h"
#include "sniff/performanceschemasniffer.h"
#include "sniff/populatefromsniffeddata.h"
#include "sniff/processlistsniffer.h"
#include "src/qxsqlite.h"
#include "tests/common/testenv.h"
#include "tests/sniff/sleep_runs.h"
#include "tests/sniff/sniffer_fixture.h"
#include "web/sessionmgr.h"

namespace {

using sniftest::Rows;

const long long kDay0 = 1767225600;  // 2026-01-01 00:00:00 UTC
long long g_now = 0;
int64_t TestClock() { return g_now; }

class SniffedDataTest : public sniftest::SnifferFixture {
protected:
    void SetUp() override {
        sniftest::SnifferFixture::SetUp();
        Sniffer::SetClockForTest(TestClock);
        g_SessionMgr = new SessionMgr();
        g_SessionMgr->AddSession(qxString("S"), time(nullptr), 1, qxString("alice"));
        m_record.sniffer.sniffer_status = 1;
        m_record.sniffer.sniffer_is_processlist = 1;
        m_record.sniffer.sniffer_timetaken = 0;
        const char* tz = getenv("TZ");
        m_savedTz = tz ? tz : "";
        m_hadTz = tz != nullptr;
    }
    void TearDown() override {
        Sniffer::SetClockForTest(nullptr);
        delete g_SessionMgr;
        g_SessionMgr = nullptr;
        if (m_hadTz)
            setenv("TZ", m_savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        sniftest::SnifferFixture::TearDown();
    }

    // sniffer.data in the schema of the sniffer kind, empty.
    void MakeStore(int kind) {
        std::unique_ptr<Sniffer> sniffer;
        if (kind == 2)
            sniffer.reset(new PerformanceSchemaSniffer());
        else
            sniffer.reset(new ProcessListSniffer());
        ASSERT_EQ(sniffer->CreateConfigTables(m_record, kind, nullptr), 1);
        m_record.sniffer.sniffer_is_processlist = kind;
    }
    // One observation of statement id (query_master row made on first use).
    void Observe(int id, const std::string& query, long long uptime, double querytime, const std::string& db = "app",
                 const std::string& user = "u1", const std::string& host = "web1") {
        ASSERT_TRUE(Exec("INSERT OR IGNORE INTO query_master(id, query) VALUES(" + std::to_string(id) + ", '" + query +
                         "')"));
        ASSERT_TRUE(Exec("INSERT INTO query_snapshot(id, threadid, user, querytime, uptime, host, state, db) VALUES(" +
                         std::to_string(id) + ", 1, '" + user + "', " + std::to_string(querytime) + ", " +
                         std::to_string(uptime) + ", '" + host + "', 'executing', '" + db + "')"));
    }
    std::string Cache(const std::string& sql) const {
        return collecttest::Value(m_dir + "/snifferCache.data", sql);
    }
    int GenerateCache() {
        PopulateFromSniffedData source;
        source.SetSourceKind(2);
        return source.GenerateCache(m_record);
    }

    // Runs Populate over a fresh fill table; the table's rows "query|count|total" by query.
    std::string m_hideUser;  // the monitoring account the runs leave out
    struct Result {
        int ok = 0;
        int path = 0;
        std::string error;
        std::string rows;
        std::string probe;  // the first value of the probe statement over the fill table
    };
    Result Read(const std::string& start, const std::string& end, int grouped = 0, int kind = 2,
                const std::string& probe = "") {
        qxSQLite work;
        EXPECT_EQ(1, work.Open((m_dir + "/work.db").c_str(), 1, 300000));
        qxString sql;
        qxString error;
        work.Exec("DROP TABLE IF EXISTS [job]", error);
        ShowProblemSQL::BuildTableText(sql, m_record.sniffer.sniffer_is_processlist == 2, grouped, 0, qxString("job"));
        EXPECT_EQ(1, work.Exec(sql, error)) << error.GetText();
        g_SessionMgr->AddTask(qxString("S"), qxString("job"));
        AnalyzerFilter filter;
        filter.noTimeLimit = start == "all";
        filter.startTime.SetAs(start.c_str());
        filter.endTime.SetAs(end.c_str());
        filter.includeUserHost = grouped;
        filter.hideUser.SetAs(m_hideUser.c_str());
        LogFileDetails file;
        PopulateFromSniffedData source;
        source.SetSourceKind(kind);
        Result r;
        int extra = 0, affected = 0;
        r.ok = source.Populate(filter, file, m_record, &work, qxString("S"), qxString("job"), &extra, &affected);
        r.path = source.GetReadPath();
        r.error = source.GetErrorText();
        const char* total = m_record.sniffer.sniffer_is_processlist == 2 ? "Total_Time" : "Average_Time";
        sqlite3_stmt* stmt = nullptr;
        const std::string select = std::string("SELECT Query, Count, ") + total + ", User_Host, Db FROM job ORDER BY Query, User_Host, Db";
        if (sqlite3_prepare_v2(work.GetHandle(), select.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                for (int i = 0; i < 5; ++i) {
                    const unsigned char* v = sqlite3_column_text(stmt, i);
                    r.rows += std::string(i ? "|" : "") + (v ? reinterpret_cast<const char*>(v) : "NULL");
                }
                r.rows += "\n";
            }
        sqlite3_finalize(stmt);
        stmt = nullptr;
        if (!probe.empty() && sqlite3_prepare_v2(work.GetHandle(), probe.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            r.probe = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        if (grouped) {
            // The occurrence points of the first row, while the source still holds its store.
            sqlite3_stmt* first = nullptr;
            if (sqlite3_prepare_v2(work.GetHandle(), "SELECT Snapshot_Query_Id, Db, CRC, User_Host FROM job ORDER BY User_Host LIMIT 1", -1, &first, nullptr) == SQLITE_OK &&
                sqlite3_step(first) == SQLITE_ROW) {
                std::string uh = reinterpret_cast<const char*>(sqlite3_column_text(first, 3));
                const size_t at = uh.find('@');
                qxString out;
                source.GetQueryOccurenceInstances(sqlite3_column_int64(first, 0),
                                                  qxString(reinterpret_cast<const char*>(sqlite3_column_text(first, 1))),
                                                  qxString(reinterpret_cast<const char*>(sqlite3_column_text(first, 2))),
                                                  qxString(uh.substr(0, at).c_str()), qxString(uh.substr(at + 1).c_str()), out);
                m_points = out.GetText();
            }
            sqlite3_finalize(first);
        }
        return r;
    }
    // Moves the cache away for a read through the direct path and back.
    Result ReadWithoutCache(const std::string& start, const std::string& end) {
        std::filesystem::rename(m_dir + "/snifferCache.data", m_dir + "/cache.away");
        Result r = Read(start, end);
        std::filesystem::rename(m_dir + "/cache.away", m_dir + "/snifferCache.data");
        return r;
    }

    std::string m_points;
    std::string m_savedTz;
    bool m_hadTz = false;
};

TEST_F(SniffedDataTest, TheCacheHoldsUtcDaysOncePerRunWhateverTheZone) {
    for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        std::filesystem::remove(m_dir + "/sniffer.data");
        std::filesystem::remove(m_dir + "/snifferCache.data");
        MakeStore(1);
        for (int day = 0; day < 4; ++day) {
            const long long d = kDay0 + day * 86400LL;
            Observe(1, "SELECT a", d, 1);                   // exactly at UTC midnight
            Observe(1, "SELECT a", d + 5 * 3600, 2);        // New York's midnight
            Observe(1, "SELECT a", d + 15 * 3600, 3);       // Tokyo's midnight
            Observe(2, "SELECT b", d + 86399, 4, "other");  // the day's last second
        }
        // Day 3 noon: days 0 to 2 are complete.
        g_now = kDay0 + 3 * 86400 + 12 * 3600;
        ASSERT_EQ(1, GenerateCache()) << LogText();
        EXPECT_EQ("6", Cache("SELECT COUNT(*) FROM cache"));  // 2 statements x 3 days
        EXPECT_EQ("12.0", Cache("SELECT TOTAL(Count) FROM cache"));
        EXPECT_EQ("3|3", Cache("SELECT Count || '|' || COUNT(*) FROM cache WHERE Snapshot_Query_Id = 1 GROUP BY Count"));
        EXPECT_EQ(std::to_string(kDay0 + 2 * 86400 + 86399), Cache("SELECT MAX(Last_Seen) FROM cache"));
        // The same day again adds nothing.
        ASSERT_EQ(1, GenerateCache());
        EXPECT_EQ("12.0", Cache("SELECT TOTAL(Count) FROM cache"));
        // The next day starts at the previous bound: the observation at midnight is cached once.
        g_now += 86400;
        ASSERT_EQ(1, GenerateCache());
        EXPECT_EQ("16.0", Cache("SELECT TOTAL(Count) FROM cache"));
        EXPECT_EQ("1", Cache("SELECT COUNT(*) FROM cache WHERE First_Seen = " + std::to_string(kDay0 + 3 * 86400)));
        EXPECT_EQ("1|3|3", Cache("SELECT Min_Time || '|' || Max_Time || '|' || Count FROM cache WHERE "
                                 "Snapshot_Query_Id = 1 AND First_Seen = " + std::to_string(kDay0 + 3 * 86400)));
    }
}

TEST_F(SniffedDataTest, AFailedRunLeavesTheCacheAndTheNextRunTakesTheSameDays) {
    MakeStore(1);
    for (int day = 0; day < 3; ++day) Observe(1, "SELECT a", kDay0 + day * 86400LL + 60, 1);
    g_now = kDay0 + 86400 + 100;
    ASSERT_EQ(1, GenerateCache());
    ASSERT_EQ("1", Cache("SELECT COUNT(*) FROM cache"));
    // The second day's row fails after the first row of the run went in.
    Observe(2, "SELECT b", kDay0 + 86400 + 30, 1);
    ASSERT_TRUE(collecttest::Exec(m_dir + "/snifferCache.data",
                                  "CREATE TRIGGER refuse BEFORE INSERT ON cache WHEN NEW.Snapshot_Query_Id = 2 BEGIN "
                                  "SELECT RAISE(ABORT, 'refused'); END"));
    g_now = kDay0 + 3 * 86400;
    EXPECT_EQ(0, GenerateCache());
    EXPECT_EQ("1", Cache("SELECT COUNT(*) FROM cache"));
    ASSERT_TRUE(collecttest::Exec(m_dir + "/snifferCache.data", "DROP TRIGGER refuse"));
    EXPECT_EQ(1, GenerateCache());
    EXPECT_EQ("4", Cache("SELECT COUNT(*) FROM cache"));
}

TEST_F(SniffedDataTest, TheFrameChoosesThePathAndThePathsAgree) {
    MakeStore(1);
    for (int day = 0; day < 5; ++day) {
        const long long d = kDay0 + day * 86400LL;
        Observe(1, "SELECT a FROM t WHERE x = 1", d, 1.5);
        Observe(1, "SELECT a FROM t WHERE x = 1", d + 3600, 2);
        Observe(2, "SELECT b", d + 7200, 4, "other");
    }
    g_now = kDay0 + 3 * 86400 + 10;
    ASSERT_EQ(1, GenerateCache());  // days 0 to 2 cached, next-day time = day 3
    g_now = kDay0 + 4 * 86400 + 36000;
    const std::string d0 = std::to_string(kDay0);
    struct Case {
        std::string start, end;
        int path;
        bool onDayBounds;  // the paths then agree with the direct one
    } const cases[] = {
        {d0, std::to_string(kDay0 + 86400), 1, false},         // 86400 s: direct
        {d0, std::to_string(kDay0 + 86401), 2, false},         // 86401 s: through the cache
        {d0, std::to_string(kDay0 + 2 * 86400 - 1), 2, true},  // two whole days before the next-day time
        {d0, std::to_string(kDay0 + 5 * 86400 - 1), 3, true},  // ends today: combined
        {"all", "all", 3, true},                               // no limit: cache and every live row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + ".." + c.end);
        Result through = Read(c.start, c.end);
        ASSERT_EQ(1, through.ok) << through.error;
        EXPECT_EQ(c.path, through.path);
        if (!c.onDayBounds) continue;
        Result direct = ReadWithoutCache(c.start, c.end);
        ASSERT_EQ(1, direct.ok) << direct.error;
        EXPECT_EQ(1, direct.path);
        EXPECT_EQ(direct.rows, through.rows);
    }
    EXPECT_EQ("SELECT a FROM t WHERE x = ?|10|17.5|u1@web1|app\nSELECT b|5|20|u1@web1|other\n",
              Read("all", "all").rows);
}

TEST_F(SniffedDataTest, HostAndUserItemsAreBoundAndTheFrameAppliesToEveryItem) {
    // One statement per client: the cache keeps one user and host per statement and day.
    MakeStore(1);
    for (int day = 0; day < 4; ++day) {
        const long long d = kDay0 + day * 86400LL;
        Observe(1, "SELECT a", d + 10, 1, "app", "u1", "web7");
        Observe(2, "SELECT b", d + 20, 1, "app", "u2", "127.0.0.1");
        Observe(3, "SELECT c", d + 30, 1, "app", "u3", "db9");
    }
    g_now = kDay0 + 3 * 86400 + 10;
    ASSERT_EQ(1, GenerateCache());
    m_record.sniffer.sniffer_host.SetAs("web*, 127.0.0.1");
    const std::string day1 = std::to_string(kDay0 + 86400);
    // Days 1 and 2 from the cache, and day 1 alone directly: both items, only inside the frame.
    struct Case {
        std::string end;
        int path;
        std::string rows;
    } const cases[] = {
        {std::to_string(kDay0 + 3 * 86400 - 1), 2, "SELECT a|2|2|u1@web7|app\nSELECT b|2|2|u2@127.0.0.1|app\n"},
        {std::to_string(kDay0 + 2 * 86400 - 1), 1, "SELECT a|1|1|u1@web7|app\nSELECT b|1|1|u2@127.0.0.1|app\n"},
    };
    for (const Case& c : cases) {
        Result r = Read(day1, c.end);
        ASSERT_EQ(1, r.ok) << r.error;
        EXPECT_EQ(c.path, r.path);
        EXPECT_EQ(c.rows, r.rows);
    }
    // An item with a quote is one LIKE value on every path.
    m_record.sniffer.sniffer_host.SetAs("a\" OR 1=1 --");
    for (const Case& c : cases) {
        Result r = Read(day1, c.end);
        EXPECT_EQ(0, r.ok);
        EXPECT_EQ("", r.rows);
    }
    m_record.sniffer.sniffer_host.SetAs("");
    m_record.sniffer.sniffer_user.SetAs("u2,u*3");
    EXPECT_EQ("SELECT b|4|4|u2@127.0.0.1|app\nSELECT c|4|4|u3@db9|app\n", Read("all", "all").rows);

    // The monitoring account's own statements are left out on every path when asked.
    m_hideUser = "u2";
    EXPECT_EQ("SELECT c|4|4|u3@db9|app\n", Read("all", "all").rows);
    m_record.sniffer.sniffer_user.SetAs("");
    const struct {
        std::string end;
        int path;
        std::string rows;
    } hidden[] = {
        {"all", 3, "SELECT a|4|4|u1@web7|app\nSELECT c|4|4|u3@db9|app\n"},
        {std::to_string(kDay0 + 3 * 86400 - 1), 2, "SELECT a|2|2|u1@web7|app\nSELECT c|2|2|u3@db9|app\n"},
        {std::to_string(kDay0 + 2 * 86400 - 1), 1, "SELECT a|1|1|u1@web7|app\nSELECT c|1|1|u3@db9|app\n"},
    };
    for (const auto& c : hidden) {
        SCOPED_TRACE(c.end);
        Result r = c.end == "all" ? Read("all", "all") : Read(day1, c.end);
        ASSERT_EQ(1, r.ok) << r.error;
        EXPECT_EQ(c.path, r.path);
        EXPECT_EQ(c.rows, r.rows);
    }
    m_hideUser.clear();
}

TEST_F(SniffedDataTest, GroupedRowsAndTheirOccurrencePointsFollowUserAndHost) {
    MakeStore(1);
    Observe(1, "SELECT SLEEP(2)", kDay0 + 10, 2, "app", "alice", "h1");
    Observe(1, "SELECT SLEEP(2)", kDay0 + 20, 2, "app", "alice", "h1");
    Observe(1, "SELECT SLEEP(2)", kDay0 + 30, 3, "app", "bob", "h2");
    g_now = kDay0 + 3600;
    Result r = Read(std::to_string(kDay0), std::to_string(kDay0 + 3600), 1);
    ASSERT_EQ(1, r.ok) << r.error;
    EXPECT_EQ("SELECT SLEEP(?)|2|4|alice@h1|app\nSELECT SLEEP(?)|1|3|bob@h2|app\n", r.rows);
    EXPECT_EQ(std::to_string(kDay0 + 10) + ":2.000:1," + std::to_string(kDay0 + 20) + ":2.000:1", m_points);
}

TEST_F(SniffedDataTest, PerformanceSchemaAveragesAreTotalsOverCountsAcrossDays) {
    MakeStore(2);
    // Day 0: 10 executions taking 10 s; day 1: 1 execution taking 9 s.
    ASSERT_TRUE(Exec("INSERT INTO query_master(id, query, digest, examplequery) VALUES(1, 'SELECT ?', 'd1', 'SELECT 5')"));
    ASSERT_TRUE(Exec("INSERT INTO query_snapshot(id, uptime, db, count, querytime, maxtime, mintime) VALUES"
                     "(1, " + std::to_string(kDay0 + 60) + ", 'app', 10, 10, 2, 0.5), (1, " +
                     std::to_string(kDay0 + 86400 + 60) + ", 'app', 1, 9, 9, 9)"));
    g_now = kDay0 + 2 * 86400 + 60;
    ASSERT_EQ(1, GenerateCache());
    for (const char* start : {"all", "0"}) {
        SCOPED_TRACE(start);
        Result r = Read(start, std::string(start) == "all" ? "all" : std::to_string(kDay0 + 2 * 86400 - 1), 0, 2,
                        "SELECT Average_Time || '|' || ExampleQuery FROM job");
        ASSERT_EQ(1, r.ok) << r.error;
        EXPECT_EQ("SELECT ?|11|19||app\n", r.rows);
        EXPECT_EQ("1.72727272727273|SELECT 5", r.probe);
    }
}

// Performance Schema's figures below a millisecond keep their microseconds through the cache and
// the direct read: total, longest, and the average as the total over the count.
TEST_F(SniffedDataTest, PerformanceSchemaTimesKeepTheirMicroseconds) {
    MakeStore(2);
    ASSERT_TRUE(Exec("INSERT INTO query_master(id, query, digest, examplequery) VALUES(1, 'SHOW GRANTS', 'd1', "
                     "'SHOW GRANTS'), (2, 'BEGIN', 'd2', 'BEGIN')"));
    ASSERT_TRUE(Exec("INSERT INTO query_snapshot(id, uptime, db, count, querytime, maxtime, mintime) VALUES"
                     "(1, " + std::to_string(kDay0 + 60) + ", 'app', 1, 0.000068, 0.000068, 0.000068), (2, " +
                     std::to_string(kDay0 + 60) + ", 'app', 2, 0.00035, 0.00019, 0.00016), (2, " +
                     std::to_string(kDay0 + 120) + ", 'app', 1, 0.000175, 0.000175, 0.000175)"));
    g_now = kDay0 + 86400 + 60;
    ASSERT_EQ(1, GenerateCache());
    const std::string probe =
        "SELECT group_concat(Query || ':' || Count || ':' || printf('%.6f', Total_Time) || ':' || printf('%.6f', "
        "Total_Time / Count) || ':' || printf('%.6f', Max_Time), ' ') FROM (SELECT * FROM job ORDER BY Query)";
    for (const char* start : {"all", "day"}) {
        SCOPED_TRACE(start);
        const bool all = std::string(start) == "all";
        Result r = Read(all ? "all" : std::to_string(kDay0), all ? "all" : std::to_string(kDay0 + 86399), 0, 2, probe);
        ASSERT_EQ(1, r.ok) << r.error;
        EXPECT_EQ("BEGIN:3:0.000525:0.000175:0.000190 SHOW GRANTS:1:0.000068:0.000068:0.000068", r.probe);
    }
}

// A process-list store whose statements in the frame are all the monitoring account's: the run
// says so instead of blaming the connection.
TEST_F(SniffedDataTest, AProcessListRunOfOnlyTheMonitoringAccountSaysSo) {
    MakeStore(1);
    Observe(1, "SHOW FULL PROCESSLIST", kDay0 + 10, 0, "", "qv_mon", "localhost");
    Observe(1, "SHOW FULL PROCESSLIST", kDay0 + 20, 0, "", "qv_mon", "localhost");
    Observe(2, "SELECT 1 FROM t", kDay0 - 7200, 1, "app", "u1", "web1");
    g_now = kDay0 + 3600;
    m_hideUser = "qv_mon";
    Result r = Read(std::to_string(kDay0), std::to_string(kDay0 + 3600));
    EXPECT_EQ(0, r.ok);
    EXPECT_EQ("2 statements read; all ran as qv_mon, the account Qorval monitors this server with, and \"Hide "
              "Qorval's own statements\" leaves them out.<br>To see them: untick \"Hide Qorval's own statements\".",
              r.error);
    // Nothing in the frame at all: the old reason stands.
    Result none = Read(std::to_string(kDay0 + 7200), std::to_string(kDay0 + 9000));
    EXPECT_EQ(0, none.ok);
    EXPECT_NE(std::string::npos, none.error.find("No queries were sniffed")) << none.error;
    m_hideUser.clear();
}

// Performance Schema digests name no account: with "Hide Qorval's own statements" the digests of
// the statements this system sends (the collection's, the sniffers') are left out by their text,
// on every read path; a run whose digests were all ours says so.
TEST_F(SniffedDataTest, PerformanceSchemaHidesTheDigestsOfOurOwnStatements) {
    MakeStore(2);
    ASSERT_TRUE(Exec("INSERT INTO query_master(id, query, digest, examplequery) VALUES"
                     "(1, 'SHOW GLOBAL STATUS ', 'd1', 'SHOW GLOBAL STATUS'), "
                     "(2, 'SELECT `UNIX_TIMESTAMP` ( DATE_SUB ( NOW ( ) , INTERVAL ? SQL_TSI_SECOND ) ) AS `starttime` ', "
                     "'d2', ''), (3, 'SELECT `c` FROM `sbtest1` WHERE `id` = ? ', 'd3', 'SELECT c FROM sbtest1 WHERE id = 7')"));
    for (int id = 1; id <= 3; ++id)
        ASSERT_TRUE(Exec("INSERT INTO query_snapshot(id, uptime, db, count, querytime, maxtime, mintime) VALUES(" +
                         std::to_string(id) + ", " + std::to_string(kDay0 + 60) + ", '', 2, 1, 0.5, 0.5), (" +
                         std::to_string(id) + ", " + std::to_string(kDay0 + 86400 + 60) + ", '', 2, 1, 0.5, 0.5)"));
    g_now = kDay0 + 2 * 86400 + 60;
    ASSERT_EQ(1, GenerateCache());
    const std::string all = "SELECT `UNIX_TIMESTAMP` ( DATE_SUB ( NOW ( ) , INTERVAL ? SQL_TSI_SECOND ) ) AS "
                            "`starttime` |4|2||\nSELECT `c` FROM `sbtest1` WHERE `id` = ? |4|2||\nSHOW GLOBAL STATUS |4|2||\n";
    EXPECT_EQ(all, Read("all", "all").rows);
    m_hideUser = "qv_test";
    EXPECT_EQ("SELECT `c` FROM `sbtest1` WHERE `id` = ? |4|2||\n", Read("all", "all").rows);
    const std::string day1 = std::to_string(kDay0 + 86400);
    EXPECT_EQ("SELECT `c` FROM `sbtest1` WHERE `id` = ? |2|1||\n", Read(day1, std::to_string(kDay0 + 2 * 86400 - 1)).rows);
    // Only our own statements in the frame: the text says so, not that Performance Schema is off.
    ASSERT_TRUE(Exec("DELETE FROM query_snapshot WHERE id = 3"));
    Result own = Read(day1, std::to_string(kDay0 + 86400 + 120));
    EXPECT_EQ(0, own.ok);
    EXPECT_EQ("2 statements read; all are this system's own (Qorval sends them to the server itself), and \"Hide "
              "Qorval's own statements\" leaves them out.<br>To see them: untick \"Hide Qorval's own statements\".",
              own.error);
    m_hideUser.clear();
}

// A store whose server changed sniffer kinds holds both kinds of row: a process-list row is one
// execution (no count, its time its maximum and minimum), a performance_schema row a digest's
// interval (count, interval total, the digest's maximum and minimum). Either layout reads both
// on every path with possible figures: the maximum of a statement sniffed from the process list
// is its longest execution, not 0 under an average of minutes, and a digest's maximum is not its
// interval's total.
TEST_F(SniffedDataTest, MaximaAndMinimaComeFromTheMergedRowsOfEitherKind) {
    const std::string probe =
        "SELECT group_concat(Query || ':' || Count || ':' || Max_Time || ':' || Min_Time, ' ') FROM (SELECT * FROM "
        "job ORDER BY Query)";
    struct Case {
        int layout;
        const char* start;  // "all": through the cache, else a frame of one day read directly
        const char* figures;  // statement:count:maximum:minimum (the layout P keeps literals)
    } const cases[] = {
        {2, "all", "SELECT ?:11:9:0.5 SELECT SLEEP(217):2:217:100"},
        {2, "day", "SELECT ?:10:2:0.5 SELECT SLEEP(217):2:217:100"},
        {1, "all", "SELECT ?:11:9:0.5 SELECT SLEEP(?):2:217:100"},
        {1, "day", "SELECT ?:10:2:0.5 SELECT SLEEP(?):2:217:100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.layout) + " " + c.start);
        std::filesystem::remove(m_dir + "/sniffer.data");
        std::filesystem::remove(m_dir + "/snifferCache.data");
        MakeStore(2);
        // Day 0: 10 executions in 10 s (longest 2 s); day 1: one of 9 s.
        ASSERT_TRUE(Exec("INSERT INTO query_master(id, query, digest, examplequery) VALUES(1, 'SELECT ?', 'd1', "
                         "'SELECT 5')"));
        ASSERT_TRUE(Exec("INSERT INTO query_snapshot(id, uptime, db, count, querytime, maxtime, mintime) VALUES"
                         "(1, " + std::to_string(kDay0 + 60) + ", 'app', 10, 10, 2, 0.5), (1, " +
                         std::to_string(kDay0 + 86400 + 60) + ", 'app', 1, 9, 9, 0.5)"));
        // The process list saw one statement twice on day 0, running 217 s and 100 s.
        Observe(2, "SELECT SLEEP(217)", kDay0 + 300, 217);
        Observe(2, "SELECT SLEEP(217)", kDay0 + 900, 100);
        g_now = kDay0 + 2 * 86400 + 60;
        ASSERT_EQ(1, GenerateCache());
        m_record.sniffer.sniffer_is_processlist = c.layout;
        const bool all = std::string(c.start) == "all";
        Result r = Read(all ? "all" : std::to_string(kDay0), all ? "all" : std::to_string(kDay0 + 86399), 0, 2, probe);
        ASSERT_EQ(1, r.ok) << r.error;
        EXPECT_EQ(all ? 3 : 1, r.path);
        EXPECT_EQ(c.figures, r.probe);
    }
}

TEST_F(SniffedDataTest, AnEmptyStoreAnswersWhySniffingFoundNothing) {
    MakeStore(1);
    m_record.sniffer.sniffer_status = 0;
    Result r = Read("all", "all");
    EXPECT_EQ(0, r.ok);
    EXPECT_EQ("Sniffer is not enabled for this server!", r.error);
    m_record.sniffer.sniffer_status = 1;
    r = Read(std::to_string(kDay0), std::to_string(kDay0 + 60), 0, 3);
    EXPECT_EQ("No queries were sniffed in the given timeframe! <br>* Make sure the sniffing interval is small ", r.error);
    // The earliest observation is what the page shows as data available from.
    EXPECT_EQ(0, PopulateFromSniffedData::GetDataAvailableTime(m_record));
    Observe(1, "SELECT 1", kDay0 + 5, 1);
    EXPECT_EQ(kDay0 + 5, PopulateFromSniffedData::GetDataAvailableTime(m_record));
}

// The loopback MariaDB sniffed every 250 ms while five SLEEP(2.5) run at once and then three
// SLEEP(0.6) one after another on one connection: every run is stored once, with its time within
// half a second (TIME_MS, and the end an idle thread's TIME_MS tells), and the source reads them
// so. (Whole seconds read 2 s for most of the long runs; the three short runs on one thread were
// taken for one or two.)
TEST_F(SniffedDataTest, TheProcessListSourceReadsEveryRunOfMariaDbWithItsTime) {
    QV_REQUIRE_PEER("mariadb");
    Sniffer::SetClockForTest(nullptr);
    sniftest::SleepRuns runs("sd");
    Direct(m_record, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    m_record.sniffer.sniffer_user.SetAs(runs.User().c_str());
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    ASSERT_TRUE(runs.Run([&] { EXPECT_EQ(sniffer.Sniff(), 1) << LogText(); }, false));

    // The long runs' connections stay open after them: each end is told by its idle thread, so
    // their times are closer than whole seconds (2 s) come. The short runs follow one another.
    struct Case {
        const char* text;
        double seconds;
        size_t count;
        double tolerance;
    };
    for (const Case& c : {Case{sniftest::SleepRuns::kLong, sniftest::SleepRuns::kLongSeconds, 5, 0.2},
                          Case{sniftest::SleepRuns::kShort, sniftest::SleepRuns::kShortSeconds, 3, 0.5}}) {
        SCOPED_TRACE(c.text);
        const Rows times = Query("SELECT s.querytime FROM query_snapshot s JOIN query_master m ON m.id = s.id WHERE "
                                 "m.query = '" + std::string(c.text) + "'");
        ASSERT_EQ(times.size(), c.count);
        for (const auto& t : times) EXPECT_NEAR(std::stod(t[0]), c.seconds, c.tolerance);
    }
    // The overview's aggregate of the long statement gets the runs' times with their fractions.
    const Rows overview = Query("SELECT r.count, r.time FROM replaced_query_master r JOIN replaced_query_details d ON "
                                "d.crc = r.crc JOIN query_master m ON m.id = d.q_id WHERE m.query = '" +
                                std::string(sniftest::SleepRuns::kLong) + "'");
    ASSERT_EQ(overview.size(), 1u);
    EXPECT_EQ(overview[0][0], "5");
    EXPECT_NEAR(std::stod(overview[0][1]), 5 * sniftest::SleepRuns::kLongSeconds, 5 * 0.2);
    // The source: a row per statement with its count and total.
    const Result r = Read("all", "all");
    ASSERT_EQ(r.ok, 1) << r.error;
    int seen = 0;
    size_t from = 0;
    while (from < r.rows.size()) {
        const size_t end = r.rows.find('\n', from);
        const std::string line = r.rows.substr(from, end - from);
        from = end + 1;
        const size_t bar = line.find('|'), bar2 = line.find('|', bar + 1), bar3 = line.find('|', bar2 + 1);
        const int count = std::stoi(line.substr(bar + 1, bar2 - bar - 1));
        const double total = std::stod(line.substr(bar2 + 1, bar3 - bar2 - 1));
        if (line.find("qv_five") != std::string::npos) {
            ++seen;
            EXPECT_EQ(count, 5) << line;
            EXPECT_NEAR(total, 5 * sniftest::SleepRuns::kLongSeconds, 5 * 0.2) << line;
        } else if (line.find("qv_three") != std::string::npos) {
            ++seen;
            EXPECT_EQ(count, 3) << line;
            EXPECT_NEAR(total, 3 * sniftest::SleepRuns::kShortSeconds, 3 * 0.5) << line;
        }
    }
    EXPECT_EQ(seen, 2) << r.rows;
}

}  // namespace
