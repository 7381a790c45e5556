// The handler base's questions about stored samples, on small sample files written by SQL
// scripts: time to the next collection, paged, ranged and newest samples, trend periods in
// local time (TZ fixed), and unit conversion.
#include <sqlite3.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "src/qxthread.h"
#include "web/objectbase.h"

namespace {

namespace fs = std::filesystem;

// The same table serves the three sample files. udo_id tells the custom objects in udo.data apart;
// Samples writes 0 there.
const char kSchema[] =
    "CREATE TABLE timestamp_master (timestamp_id INTEGER PRIMARY KEY, server_timestamp INTEGER, "
    "server_start_time INTEGER, udo_id INTEGER DEFAULT 0);";

class SamplesTest : public testing::Test {
protected:
    void SetUp() override {
        // Trend periods are cut at local midnight, so the expected counts hold only for a fixed
        // zone. tzset makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        std::string tmpl = (fs::temp_directory_path() / "qv_samples_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer, and m_dir
        // may be taken only after the call.
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_dir = tmpl;
        m_server.name.SetAs("db1");
        m_server.directoryPath.SetAs(m_dir.c_str());
        // In seconds; the expected waiting times below are this interval minus the age of the
        // newest sample.
        m_server.capture_interval = 300;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // Creates the database file if it is not there yet. SQLite allocates the error text, so it is
    // freed only after it has been put into the message.
    void Script(const char* file, const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((m_dir + "/" + file).c_str(), &db));
        char* error = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error)) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
    // Samples at the given times with ids from 1.
    void Samples(const char* file, std::initializer_list<int64_t> times) {
        // Ids follow the order of the list, so times should be given in ascending order for the
        // highest id to be the newest sample. Each row gets the server start time 50.
        std::string sql = kSchema;
        int id = 1;
        for (int64_t t : times)
            sql += "INSERT INTO timestamp_master VALUES (" + std::to_string(id++) + ", " + std::to_string(t) + ", 50, 0);";
        Script(file, sql);
    }

    std::string m_dir;
    ConnectionDetails m_server;
};

TEST_F(SamplesTest, TimeToNextCollection) {
    const int64_t now = time(nullptr);
    // The newest sample of mysql.data is 100 s old, which leaves 300 - 100 = 200 s, or 200000 ms.
    // The one of system.data is 10 s old and leaves 290000 ms, but it counts only with ssh and a
    // Linux server. The lower bounds allow 5 s for a slow run.
    Samples("mysql.data", {now - 1000, now - 100});
    Samples("system.data", {now - 10});
    struct Case {
        int ssh;
        const char* os;
        int64_t low, high;  // bounds of the answer in ms (the clock moves on meanwhile)
    } cases[] = {
        {0, "linux", 195000, 200000},  // 100 s old, interval 300
        {1, "Linux", 285000, 290000},  // system.data's newer sample counts
        {1, "windows", 195000, 200000},
    };
    for (const Case& c : cases) {
        m_server.is_sshneeded = c.ssh;
        m_server.server_os.SetAs(c.os);
        int64_t ms = -1, start = 0;
        ObjectBase::GetTimeToNextCollection(&m_server, ms, &start);
        EXPECT_GE(ms, c.low) << c.os << c.ssh;
        EXPECT_LE(ms, c.high) << c.os << c.ssh;
        // The start time of the sample rows, handed out through the optional last argument.
        EXPECT_EQ(50, start);
    }
    // 60 - 100 would be negative; an overdue collection is reported as 0.
    m_server.capture_interval = 60;  // the newest sample is older than the interval
    m_server.is_sshneeded = 0;
    int64_t ms = -1;
    ObjectBase::GetTimeToNextCollection(&m_server, ms, nullptr);
    EXPECT_EQ(0, ms);
    // Without a server the answer is left as the caller set it, hence the 7.
    ms = 7;
    ObjectBase::GetTimeToNextCollection(nullptr, ms, nullptr);
    EXPECT_EQ(7, ms);
}

TEST_F(SamplesTest, ToSeconds) {
    struct Case {
        const char* unit;
        int seconds;
    } cases[] = {{"Hour(s)", 7200}, {"hour(s)", 7200}, {"Day(s)", 172800}, {"MINUTE(S)", 120},
                 {"Hours", 2},      {"", 2},            {nullptr, 2}};
    // Only the exact unit words with "(s)" scale the count, in any letter case. "Hours", an empty
    // unit and null all leave it as seconds.
    for (const Case& c : cases) EXPECT_EQ(c.seconds, ObjectBase::ToSeconds(2, c.unit)) << (c.unit ? c.unit : "null");

    // Counts that pass a record's 32-bit field are computed in full and refused there, never
    // wrapped (50000 days once stored about 290 days, 30000 days a negative value).
    struct Large {
        // fits tells whether the seconds go into a signed 32-bit field. 24855 days are 2147472000
        // s and stay below the limit of 2147483647; one more day gives 2147558400. Products beyond
        // 64 bits stop at the largest or smallest value.
        int64_t count;
        const char* unit;
        int64_t seconds;
        int fits;
    } large[] = {
        {24855, "Day(s)", 2147472000, 1},        {24856, "Day(s)", 2147558400, 0},
        {30000, "Day(s)", 2592000000, 0},        {50000, "Day(s)", 4320000000, 0},
        {-30000, "Day(s)", -2592000000, 0},      {35791394, "Minute(s)", 2147483640, 1},
        {596524, "Hour(s)", 2147486400, 0},      {2147483647, "Second(s)", 2147483647, 1},
        {2147483648LL, "Second(s)", 2147483648LL, 0},
        {INT64_MAX, "Day(s)", INT64_MAX, 0},     {INT64_MIN, "Day(s)", INT64_MIN, 0},
    };
    for (const Large& c : large) {
        SCOPED_TRACE(std::to_string(c.count) + " " + c.unit);
        EXPECT_EQ(c.seconds, ObjectBase::ToSeconds(c.count, c.unit));
        int seconds = -7;
        EXPECT_EQ(c.fits, ObjectBase::ToRecordSeconds(c.count, c.unit, &seconds));
        // A refused count leaves the output alone, so the -7 must still be there.
        EXPECT_EQ(c.fits ? c.seconds : -7, seconds);
    }
}

TEST_F(SamplesTest, SamplingCountDetails) {
    // Ids 1 to 6 have the times 1000 to 6000, so an id can be read off its time.
    Samples("mysql.data", {1000, 2000, 3000, 4000, 5000, 6000});
    ObjectBase::SampleRecord records[3];
    struct Case {
        // last is the index of the last filled record, -1 if there is none. since excludes its own
        // time, so 6000 finds nothing. With a total of 5 the newest five are ids 6 to 2; the first
        // page starts at 6, the last page of three at 4. c and d bound a range, whose ends may
        // come in either order.
        const char* name;
        int64_t since;
        int firstPage, total;
        int64_t c, d;
        int order, newest;
        int last;
        int64_t firstId;
    } cases[] = {
        {"one row", 5500, 1, 0, 0, 0, 0, 0, 0, 6},
        {"none", 6000, 1, 0, 0, 0, 0, 0, -1, 0},
        {"first page", 0, 1, 5, 0, 0, 0, 0, 2, 6},
        {"last page of total", 0, 0, 5, 0, 0, 0, 0, 2, 4},
        {"range larger than the array", 0, 1, 0, 6000, 1000, 0, 0, 2, 6},
        {"range in the other order", 0, 1, 0, 2000, 4000, 1, 0, 2, 4},
        {"newest only", 3000, 1, 0, 0, 0, 0, 1, 0, 6},
    };
    for (const Case& c : cases) {
        // Cleared so that an id left by the case before cannot pass for a result.
        for (auto& r : records) r = ObjectBase::SampleRecord();
        int last = ObjectBase::GetSamplingCountDetails(0, &m_server, c.since, records, 3, 0, nullptr, c.firstPage,
                                                       c.total, nullptr, c.c, c.d, c.order, c.newest);
        EXPECT_EQ(c.last, last) << c.name;
        if (last >= 0) {
            EXPECT_EQ(c.firstId, records[0].timestampId) << c.name;
        }
    }
    EXPECT_EQ(6000, records[0].serverTimestamp);
    qxEvent stop;
    // Signalled before the call, so the query has to give up and return -1 although rows are
    // there.
    stop.Signal();
    EXPECT_EQ(-1, ObjectBase::GetSamplingCountDetails(0, &m_server, 0, records, 3, 0, nullptr, 1, 0, &stop, 0, 0, 0, 0));
}

TEST_F(SamplesTest, TrendSamplesAndCounts) {
    // Two days, three samples on the first (id 1 is skipped as the first collection), one on
    // the second.
    Samples("mysql.data", {86400 + 10, 86400 + 3600, 86400 + 7200, 2 * 86400 + 60});
    // Used as a value, the hostile format turns each of the three times into the same text, 1970')
    // --, which makes one period. The day format gives two, as ids 2 and 3 share a day.
    qxString none, day("%Y-%m-%d"), hostile("%Y') --");
    EXPECT_EQ(3, ObjectBase::GetTrendTimeStampIdCount(0, &m_server, none, 0, 3 * 86400, 0));
    EXPECT_EQ(2, ObjectBase::GetTrendTimeStampIdCount(0, &m_server, day, 0, 3 * 86400, 0));
    // A format holding a quote is a value: it changes no statement.
    EXPECT_EQ(1, ObjectBase::GetTrendTimeStampIdCount(0, &m_server, hostile, 0, 3 * 86400, 0));

    int count = 0;
    ObjectBase::SampleRecord* records = ObjectBase::GetTrendSampleDetails(0, &m_server, 0, 3 * 86400, none, count, 0);
    ASSERT_NE(nullptr, records);
    ASSERT_EQ(3, count);
    // Newest first: ids 4, 3 and 2.
    EXPECT_EQ(4, records[0].timestampId);
    EXPECT_EQ(2, records[2].timestampId);
    // The array belongs to the caller and goes back through FreeValueArray with the count it came
    // with.
    ObjectBase::FreeValueArray(records, count);

    records = ObjectBase::GetTrendSampleDetails(0, &m_server, 0, 3 * 86400, day, count, 0);
    ASSERT_NE(nullptr, records);
    EXPECT_EQ(2, count);
    ObjectBase::FreeValueArray(records, count);

    // An empty period returns null and leaves the count unchanged, so callers must test the
    // pointer before using the count.
    count = 42;
    EXPECT_EQ(nullptr, ObjectBase::GetTrendSampleDetails(0, &m_server, 10 * 86400, 11 * 86400, none, count, 0));
    EXPECT_EQ(42, count);
    EXPECT_EQ(0, ObjectBase::GetTrendTimeStampIdCount(1, &m_server, none, 0, 3 * 86400, 0));  // no system.data
}

TEST_F(SamplesTest, CustomObjectSamples) {
    Script("udo.data", std::string(kSchema) +
                           "INSERT INTO timestamp_master VALUES (1, 100, 0, 7), (2, 200, 0, 7), (3, 300, 0, 8), "
                           "(4, 400, 0, 7);");
    ObjectBase::SampleRecord records[5];
    // Object 7 has the ids 1, 2 and 4, but id 1 is left out as the first collection. Two records
    // remain, so the last index is 1.
    EXPECT_EQ(1, ObjectBase::GetSamplingCountDetails(2, &m_server, 0, records, 5, 7, nullptr, 1, 0, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(4, records[0].timestampId);
    EXPECT_EQ(2, records[1].timestampId);
    qxString none;
    EXPECT_EQ(1, ObjectBase::GetTrendTimeStampIdCount(2, &m_server, none, 0, 1000, 8));
}

}  // namespace
