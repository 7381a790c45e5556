// sniffer.data of older versions is brought to the current layout at start: both table
// rebuilds keep every row, later steps add only what is missing, and a failing rebuild leaves
// the file as it was and the server unloaded.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/registry/registry_test_util.h"
#include "tests/service/qorval_run.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::HookGuard;
using regtest::MakeFromFixture;
using regtest::Rows;
using regtest::Version;
namespace fs = std::filesystem;

// Runs the sniffer.data migration in two ways and then reads the resulting files back with plain
// SQL. The first test starts a whole server over four prepared directories and judges the outcome
// by the files and the main log after the stop. The SnifferSteps tests call the migration function
// directly, with a hook that lists the steps run or makes one fail. Both ways end in
// ExpectCurrentLayout for a file that came through, which appends this array to the leading
// columns of query_snapshot, so the order of the names here matters.
const char* const kAggregateColumns[] = {
    "count",          "errcount",         "warningcount", "firstseen",       "maxtime",    "avgtime",
    "mintime",        "locktime",         "rowssent",     "rowsaffected",    "rowsexamined", "tempdisktables",
    "tempmemtables",  "selectfulljoin",   "selectfullrangejoin", "selectrange", "selectrangecheck", "selectscan",
    "sortmergepasses", "sortrange",       "sortrows",     "sortscan",        "noindexused", "nogoodindexused"};

std::vector<std::string> Columns(const std::string& path, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& row : Rows(path, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid"))
        out.push_back(row[0]);
    return out;
}

// Looks in sqlite_master, which holds tables and indexes alike, so one check serves both the *_idx
// and the *_bak names. The comparison is case-sensitive.
bool HasObject(const std::string& path, const std::string& name) {
    return Count(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = '" + name + "'") == 1;
}

// Everything a file from the first layout has after all steps.
void ExpectCurrentLayout(const std::string& path) {
    EXPECT_EQ(Version(path), "7.04");
    std::vector<std::string> snapshot = Columns(path, "query_snapshot");
    // Nine leading columns, then the 24 of kAggregateColumns: 33 in all, in exactly this order.
    std::vector<std::string> expected = {"pkeyid", "id", "threadid", "user", "querytime", "uptime", "host", "state", "db"};
    expected.insert(expected.end(), std::begin(kAggregateColumns), std::end(kAggregateColumns));
    EXPECT_EQ(snapshot, expected);
    EXPECT_EQ(Columns(path, "query_master"),
              (std::vector<std::string>{"id", "query", "digest", "examplequery", "isexplain"}));
    EXPECT_EQ(Columns(path, "long_query_log"),
              (std::vector<std::string>{"pkeyid", "id", "action", "timestamp"}));
    EXPECT_EQ(Columns(path, "replaced_query_master"),
              (std::vector<std::string>{"id", "crc", "replacedquery", "count", "time", "firstseen", "lastseen"}));
    EXPECT_EQ(Columns(path, "replaced_query_details"), (std::vector<std::string>{"q_id", "crc"}));
    EXPECT_TRUE(HasObject(path, "replaced_query_master_idx"));
    EXPECT_TRUE(HasObject(path, "snapshot_idx"));
    // The *_bak tables exist only while a rebuild is under way; one left behind would mean a
    // rebuild that did not finish.
    EXPECT_FALSE(HasObject(path, "query_snapshot_bak"));
    EXPECT_FALSE(HasObject(path, "query_master_bak"));
}

// A listed server of its own name: connection.data at the current version and the sniffer file
// of a fixture or of SQL.
void MakeServer(const std::string& dir, const std::string& name) {
    // Makes no sniffer.data: the caller adds one before the start, or leaves it out on purpose as
    // for 0004.
    fs::create_directories(dir);
    MakeFromFixture(dir + "/connection.data", "connection_kv.sql");
    // The fixture's own name is replaced so that servers made from the same fixture do not clash
    // as duplicates. The version row is replaced too, so the start has nothing to migrate in
    // connection.data and only sniffer.data is under test.
    Exec(dir + "/connection.data", "UPDATE server_names SET value = '" + name +
                                       "' WHERE id = 1; DELETE FROM schema_version; "
                                       "INSERT INTO schema_version VALUES ('8.95', '8', '95');");
}

TEST(SnifferMigration, StartBringsOldFilesToTheCurrentLayoutAndSkipsAFailingServer) {
    qvtest::AppDataDir appData;
    std::string data = appData.ConfigDir() + "/data";
    MakeServer(data + "/0001", "old sniffer");
    MakeFromFixture(data + "/0001/sniffer.data", "sniffer_old.sql");
    // The samples cannot be copied (no uptime): the first rebuild fails.
    MakeServer(data + "/0002", "broken sniffer");
    Exec(data + "/0002/sniffer.data",
         "CREATE TABLE query_master (id INTEGER PRIMARY KEY, query TEXT);"
         "CREATE TABLE query_snapshot (id INTEGER, threadid INTEGER, user TEXT, querytime INTEGER);"
         "INSERT INTO query_snapshot VALUES (1, 2, 'u', 3);");
    // No query_master: the sniffer's own business.
    MakeServer(data + "/0003", "no master");
    Exec(data + "/0003/sniffer.data", "CREATE TABLE query_snapshot (id INTEGER, threadid INTEGER);");
    MakeServer(data + "/0004", "no sniffer");

    std::string problem;
    // Stops the test on failure, since the checks below read the files as the stopped server left
    // them.
    ASSERT_TRUE(qvtest::StartThenStop(appData, problem)) << problem;
    std::string log = appData.ReadMainLog();

    std::string path = data + "/0001/sniffer.data";
    ExpectCurrentLayout(path);
    // Sorted by uptime because id 1 has two samples, at 1000 and 1005, and id alone would not fix
    // their order. The row with id 7 has no user, and it must still be NULL after the copy, which
    // Rows shows as "<null>".
    EXPECT_EQ(Rows(path, "SELECT id, threadid, user, querytime, uptime FROM query_snapshot ORDER BY uptime"),
              (std::vector<std::vector<std::string>>{{"1", "10", "app", "3", "1000"},
                                                     {"1", "10", "app", "4", "1005"},
                                                     {"2", "11", "report", "120", "1010"},
                                                     {"7", "12", "<null>", "0", "1020"}}));
    // The digest of a carried-over query is an empty string and not NULL, which would read
    // "<null>". The doubled quote in O''Brien is part of the stored text and must come through
    // unchanged.
    EXPECT_EQ(Rows(path, "SELECT id, query, digest FROM query_master ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "SELECT 1", ""},
                                                     {"2", "SELECT * FROM t WHERE name = 'O''Brien'", ""},
                                                     {"7", "UPDATE t SET a = \"x\"", ""}}));
    EXPECT_TRUE(fs::exists(data + "/0001/cache.data")) << "0001 loaded";

    std::string broken = data + "/0002/sniffer.data";
    // No version row may be written for a rebuild that failed; otherwise the next run would take
    // the step as done and skip it.
    EXPECT_EQ(Count(broken, "SELECT COUNT(*) FROM schema_version"), 0) << log;
    EXPECT_FALSE(HasObject(broken, "query_snapshot_bak"));
    // The original four columns show that the table itself was put back, not just its one row.
    EXPECT_EQ(Columns(broken, "query_snapshot"), (std::vector<std::string>{"id", "threadid", "user", "querytime"}));
    EXPECT_EQ(Count(broken, "SELECT COUNT(*) FROM query_snapshot"), 1);
    EXPECT_FALSE(fs::exists(data + "/0002/cache.data")) << "0002 not loaded";
    EXPECT_NE(log.find("no such column: uptime"), std::string::npos) << log;

    // Without query_master the migration does not even create its version table in the file.
    EXPECT_FALSE(HasObject(data + "/0003/sniffer.data", "schema_version"));
    // A missing file is not created by the migration and does not keep the server from loading, as
    // its cache.data shows.
    EXPECT_FALSE(fs::exists(data + "/0004/sniffer.data"));
    EXPECT_TRUE(fs::exists(data + "/0004/cache.data"));
}

class SnifferSteps : public regtest::RegistryTest {};

TEST_F(SnifferSteps, FileRebuiltAtThreeSixPassesTheDigestColumns) {
    std::string dir = ServerDir("0001");
    MakeFromFixture(dir + "/sniffer.data", "sniffer_3_6.sql");
    // Must be in place before the migration runs, as StepsRun reads what the hook recorded.
    // Without arguments it forces no failure.
    HookGuard hook;
    EXPECT_EQ(InternalSnifferSchemaMigration(m_list, dir.c_str()), 1) << Log();
    // Neither 2.9 nor 3.6, the two rebuilds, is in the list: the file starts after them and only
    // the later steps run.
    EXPECT_EQ(HookGuard::StepsRun("sniffer.data"),
              (std::vector<std::string>{"4.5", "5.68", "6", "6.3", "6.31", "7", "7.04"}));
    ExpectCurrentLayout(dir + "/sniffer.data");
    EXPECT_EQ(Rows(dir + "/sniffer.data", "SELECT id, query, count FROM query_master JOIN query_snapshot USING (id)"),
              (std::vector<std::vector<std::string>>{{"3", "SELECT 3", "0"}}));
}

TEST_F(SnifferSteps, FailedRebuildLeavesTheVersionAndNoCopyThenResumes) {
    struct Case {
        // The step whose copy is made to fail. With 2.9 nothing has been recorded yet; with 3.6
        // the first rebuild is already complete, so its version 2.9 stays.
        const char* version;
        const char* left;  // the version the file keeps
    } cases[] = {{"2.9", "<none>"}, {"3.6", "2.9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Gives each case its own directory: 2.9 uses 0001 and 3.6 uses 0002, so the second does
        // not meet the file the first one migrated.
        std::string dir = ServerDir(std::string("000") + (c.version[0] == '2' ? "1" : "2"));
        std::string path = dir + "/sniffer.data";
        MakeFromFixture(path, "sniffer_old.sql");
        {
            // Lives only in this block, so the forced failure is gone when the migration is called
            // again below.
            HookGuard hook("sniffer.data", c.version, "copy");
            EXPECT_EQ(InternalSnifferSchemaMigration(m_list, dir.c_str()), 0);
        }
        EXPECT_EQ(Version(path), c.left);
        EXPECT_FALSE(HasObject(path, "query_snapshot_bak"));
        EXPECT_FALSE(HasObject(path, "query_master_bak"));
        // The old fixture's 4 samples and 3 queries, the same rows the start test lists one by
        // one.
        EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM query_snapshot"), 4);
        EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM query_master"), 3);

        // The second call picks up at the recorded version: from the beginning in the first case,
        // after 2.9 in the second.
        EXPECT_EQ(InternalSnifferSchemaMigration(m_list, dir.c_str()), 1) << Log();
        ExpectCurrentLayout(path);
        EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM query_snapshot"), 4);
    }
}

}  // namespace
