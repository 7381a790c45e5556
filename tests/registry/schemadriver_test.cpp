// The rules every migration driver follows: the stored version decides which steps run, a
// newer file is refused untouched, a missing or unversioned file is handled per file, and a
// step that fails leaves the version of the step before it and nothing of its own.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/schemamigration.h"
#include "src/qxsqlite.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::HookGuard;
using regtest::MakeFromFixture;
using regtest::ReadFile;
using regtest::Value;
using regtest::Version;

// The base fixture's directory, log, key and m_list are enough here. Tests put server files under
// ServerDir() and hand that directory to a driver.
class SchemaDriverTest : public regtest::RegistryTest {};

// Deleting first keeps the table at one row: "8" and "96" leave ('8.96', '8', '96'). The
// schema_version table must exist already, otherwise Exec reports a failure.
void SetVersion(const std::string& path, const char* major, const char* minor) {
    Exec(path, std::string("DELETE FROM schema_version; INSERT INTO schema_version VALUES ('") + major + "." + minor +
                   "', '" + major + "', '" + minor + "');");
}

// One file kind per row: how to make it at a version, how to run its driver, its mismatch text.
struct DriverCase {
    // The name also decides where the file goes: preferences.config lies in the configuration
    // directory, the others in the server's directory.
    const char* file;
    // Must leave a file that has a schema_version table, because SetVersion rewrites its row right
    // afterwards.
    std::function<void(const std::string& path)> make;
    // The preferences row ignores serverDir, as its driver finds the file through the list.
    std::function<int(ConfigList& list, const std::string& serverDir)> run;
    // Lines the mismatch leaves, {path} standing for the file's path.
    std::vector<std::string> mismatchLines;
};

std::vector<DriverCase> Cases() {
    // Shared by mysql.data and system.data, whose rows differ in the last argument of the driver:
    // 0 for the first, 1 for the second. A failed ASSERT leaves only this lambda, not the test
    // that called it.
    auto metric = [](const std::string& path) {
        qxSQLite db;
        ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
        ASSERT_EQ(CreateMetricTables(db, 0), 1);
    };
    return {
        {"connection.data", [](const std::string& path) { MakeFromFixture(path, "connection_kv.sql"); },
         [](ConfigList& list, const std::string& dir) { return InternalConnectionSchemaMigration(list, dir.c_str()); },
         {"{path} -- Version mismatch"}},
        {"mysql.data", metric,
         [](ConfigList& list, const std::string& dir) { return InternalMetricsSchemaMigration(list, dir.c_str(), 0); },
         {"ErrMsg:Version mismatch!"}},
        {"system.data", metric,
         [](ConfigList& list, const std::string& dir) { return InternalMetricsSchemaMigration(list, dir.c_str(), 1); },
         {"ErrMsg:Version mismatch!"}},
        {"cache.data",
         [](const std::string& path) {
             // These tables come from the program's own creation function instead of a fixture
             // script, so the file follows the current layout without a script to maintain.
             qxSQLite db;
             ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
             ASSERT_EQ(CreateCacheTables(db), 1);
         },
         [](ConfigList& list, const std::string& dir) { return InternalCacheSchemaMigration(list, dir.c_str()); },
         {"{path} -- Version mismatch"}},
        {"events.data",
         [](const std::string& path) {
             qxSQLite db;
             ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
             ASSERT_EQ(CreateEventTables(db, 0), 1);
         },
         [](ConfigList& list, const std::string& dir) { return InternalEventsSchemaMigration(list, dir.c_str()); },
         {"{path} -- Version mismatch"}},
        {"preferences.config", [](const std::string& path) { MakeFromFixture(path, "preferences_8_3.sql"); },
         [](ConfigList& list, const std::string&) { return InternalPreferencesSchemaMigration(list); },
         {"ErrMsg:{path}\n", "ErrMsg:Version mismatch!"}},
    };
}

// Replaces the first placeholder only, which is enough as no expected line has two; 6 is the
// length of "{path}". Text without it comes back unchanged.
std::string Replace(std::string text, const std::string& path) {
    size_t at = text.find("{path}");
    if (at != std::string::npos) text.replace(at, 6, path);
    return text;
}

TEST_F(SchemaDriverTest, CurrentVersionRunsNoStepAndNewerIsRefusedUntouched) {
    std::vector<DriverCase> cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const DriverCase& c = cases[i];
        SCOPED_TRACE(c.file);
        // Every case gets a directory of its own, 1000 to 1005, so no driver meets a file left by
        // another.
        std::string dir = ServerDir(std::to_string(1000 + i));
        bool prefs = std::string(c.file) == "preferences.config";
        std::string path = prefs ? Path(c.file) : dir + "/" + c.file;
        std::filesystem::remove(path);
        c.make(path);

        // 8.95 is the current version, so no driver has anything to do, not even the preferences
        // one, whose last step is 8.9.
        SetVersion(path, "8", "95");
        {
            HookGuard hook;
            EXPECT_EQ(c.run(m_list, dir), 1);
            // The message is evaluated only when the check fails, so Calls()[0] is not read from
            // an empty list.
            EXPECT_TRUE(HookGuard::Calls().empty()) << HookGuard::Calls()[0];
        }
        EXPECT_EQ(Version(path), "8.95");

        // The smallest step above the current version, which is enough to be refused.
        SetVersion(path, "8", "96");
        // Read after SetVersion has closed its connection, so any difference later comes from the
        // driver.
        std::string before = ReadFile(path);
        {
            HookGuard hook;
            EXPECT_EQ(c.run(m_list, dir), 0);
            EXPECT_TRUE(HookGuard::Calls().empty());
        }
        EXPECT_EQ(ReadFile(path), before) << "a refused file is changed";
        // The log gathers the lines of all cases so far; a line with {path} is tied to this case's
        // file.
        std::string log = Log();
        for (const std::string& line : c.mismatchLines) EXPECT_NE(log.find(Replace(line, path)), std::string::npos) << log;
    }
}

TEST_F(SchemaDriverTest, ConnectionFileWithoutVersionGetsEmptyTableAndNoStep) {
    std::string dir = ServerDir("0001");
    std::string path = dir + "/connection.data";
    MakeFromFixture(path, "connection_kv.sql");
    Exec(path, "DROP TABLE schema_version;");
    HookGuard hook;
    EXPECT_EQ(InternalConnectionSchemaMigration(m_list, dir.c_str()), 1);
    EXPECT_TRUE(HookGuard::Calls().empty());
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_version'"), 1);
    // The table is created but left empty: no row claims a version that no step has produced.
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM schema_version"), 0);
    EXPECT_EQ(regtest::Setting(path, 84), "");  // 8.3 did not run
}

TEST_F(SchemaDriverTest, MetricFileWithoutSamplesIsAcceptedAndWithoutVersionRefused) {
    std::string dir = ServerDir("0001");
    std::string path = dir + "/mysql.data";
    // This makes a valid SQLite file without timestamp_master, which the driver takes as one with
    // no samples: it returns 1 and leaves the bytes as they were.
    Exec(path, "CREATE TABLE unrelated (x);");
    std::string before = ReadFile(path);
    EXPECT_EQ(InternalMetricsSchemaMigration(m_list, dir.c_str(), 0), 1);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_version'"), 0);

    // The table alone is enough, even with no rows: the file now counts as holding metrics, and
    // metrics of unknown version are refused.
    Exec(path, "CREATE TABLE timestamp_master (timestamp_id INTEGER PRIMARY KEY, server_timestamp INTEGER);");
    EXPECT_EQ(InternalMetricsSchemaMigration(m_list, dir.c_str(), 0), 0);
    Exec(path, "CREATE TABLE schema_version (schema_desc TEXT, schema_major_version TEXT, schema_minor_version TEXT);");
    EXPECT_EQ(InternalMetricsSchemaMigration(m_list, dir.c_str(), 0), 0) << "an empty version table is no version";
}

TEST_F(SchemaDriverTest, MissingSnifferFileIsNotCreated) {
    std::string dir = ServerDir("0001");
    // A missing file counts as success, and the driver must check for it before opening, since an
    // open that may create would leave an empty database behind.
    EXPECT_EQ(InternalSnifferSchemaMigration(m_list, dir.c_str()), 1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/sniffer.data"));
    // A sniffer file without the sniffer's tables is left to the sniffer.
    Exec(dir + "/sniffer.data", "CREATE TABLE query_master (id INTEGER);");
    EXPECT_EQ(InternalSnifferSchemaMigration(m_list, dir.c_str()), 1);
    EXPECT_EQ(Count(dir + "/sniffer.data", "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_version'"), 0);
}

TEST_F(SchemaDriverTest, StoredVersionIsSkippedAndLaterStepsRun) {
    std::string dir = ServerDir("0001");
    std::string path = dir + "/connection.data";
    MakeFromFixture(path, "connection_column_3_61.sql");
    HookGuard hook;
    // 3.61's columns exist: running it again would fail.
    EXPECT_EQ(InternalConnectionSchemaMigration(m_list, dir.c_str()), 1) << Log();
    std::vector<std::string> steps = HookGuard::StepsRun("connection.data");
    ASSERT_FALSE(steps.empty());
    // The fixture is stored as 3.61, so the first step to run is the next one, not 3.61 itself.
    EXPECT_EQ(steps.front(), "3.65");
    EXPECT_EQ(steps.back(), "8.95");
    EXPECT_EQ(steps.size(), 21u);  // 3.65 ... 8.95, 4.51 and 4.6 included
    EXPECT_EQ(Version(path), "8.95");
}

TEST_F(SchemaDriverTest, FailedStepLeavesPreviousVersionAndNothingOfItsOwnThenResumes) {
    std::string dir = ServerDir("0001");
    std::string path = dir + "/connection.data";
    MakeFromFixture(path, "connection_column_3_61.sql");
    {
        // The failure is set at the commit point, when the step's changes have been made but are
        // not yet permanent, so the checks below test the rollback.
        HookGuard hook("connection.data", "3.71", "commit");
        EXPECT_EQ(InternalConnectionSchemaMigration(m_list, dir.c_str()), 0);
        // 3.71 is listed although it failed: the hook records the call before it returns the
        // failure.
        EXPECT_EQ(HookGuard::StepsRun("connection.data"), (std::vector<std::string>{"3.65", "3.71"}));
    }
    EXPECT_EQ(Version(path), "3.65");
    // Steps commit one by one, so the earlier column survives while deadlockmonitor_status, added
    // within 3.71, disappears with the rollback.
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM pragma_table_info('server_names') WHERE name = 'sniffer_ignoreuser'"), 1);
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM pragma_table_info('server_names') WHERE name = 'deadlockmonitor_status'"),
              0);

    // The first guard had to go out of scope before this one, as its destructor removes whatever
    // hook is set. The new guard starts with an empty list and no step to fail.
    HookGuard hook;
    EXPECT_EQ(InternalConnectionSchemaMigration(m_list, dir.c_str()), 1) << Log();
    std::vector<std::string> steps = HookGuard::StepsRun("connection.data");
    ASSERT_FALSE(steps.empty());
    // The resumed run starts at the failed step; 3.65 is not repeated, which would fail on its
    // existing columns.
    EXPECT_EQ(steps.front(), "3.71");
    EXPECT_EQ(Version(path), "8.95");
}

TEST_F(SchemaDriverTest, StrictStepStopsAtFailingStatementAndTolerantStepGoesOn) {
    // Strict: a column a step adds exists already, so its ALTER fails and nothing of it stays.
    std::string dir = ServerDir("0001");
    std::string path = dir + "/connection.data";
    MakeFromFixture(path, "connection_column_3_61.sql");
    Exec(path, "ALTER TABLE server_names ADD [group_configuration] VARCHAR(10) DEFAULT '' NOT NULL;");
    EXPECT_EQ(InternalConnectionSchemaMigration(m_list, dir.c_str()), 0);
    // The steps up to 3.71 were committed before the failing one began, so the file keeps their
    // version.
    EXPECT_EQ(Version(path), "3.71");
    // master_server belongs to the same failing step, so it must be missing whether its ALTER
    // comes before or after the duplicate.
    EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM pragma_table_info('server_names') WHERE name = 'master_server'"), 0);
    EXPECT_TRUE(LogHas("duplicate column name: group_configuration")) << Log();

    // Tolerant: 1.1 adds a column the old file may already have; the failure is only logged.
    std::string dir2 = ServerDir("0002");
    std::string path2 = dir2 + "/connection.data";
    MakeFromFixture(path2, "connection_column_1_1.sql");
    // The fixture already has the 1.1 columns; marking it 1.0 makes step 1.1 run over its own
    // result.
    SetVersion(path2, "1", "0");
    EXPECT_EQ(InternalConnectionSchemaMigration(m_list, dir2.c_str()), 1) << Log();
    EXPECT_TRUE(LogHas("duplicate column name: query_capture_interval"));
    // The same kind of error that stopped the strict step does not keep this file from reaching
    // the current version.
    EXPECT_EQ(Version(path2), "8.95");
}

TEST_F(SchemaDriverTest, ServerDriversRunInOrderAndStopAtTheFirstRefusal) {
    std::string dir = ServerDir("0001");
    MakeFromFixture(dir + "/connection.data", "connection_kv.sql");
    // A version that is too new makes the first driver refuse, so whatever exists afterwards shows
    // how far the run went.
    SetVersion(dir + "/connection.data", "8", "96");
    EXPECT_EQ(RunServerSchemaMigrations(m_list, dir.c_str()), 0);
    // Nothing after connection.data was opened (opening would have created the files).
    for (const char* name : {"mysql.data", "system.data", "events.data", "cache.data"})
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + name)) << name;

    // The same directory with an acceptable version now goes through every driver.
    SetVersion(dir + "/connection.data", "8", "95");
    EXPECT_EQ(RunServerSchemaMigrations(m_list, dir.c_str()), 1) << Log();
    // Even a full run leaves sniffer.data uncreated, as its driver accepts a missing file.
    EXPECT_FALSE(std::filesystem::exists(dir + "/sniffer.data"));
}

TEST(SchemaVersionNumber, ReadsMajorAndMinorAsOneDecimal) {
    // The minor part is read as digits after the decimal point, not as a whole number: "07" gives
    // 2.07, "60" gives 5.6 and "100" gives 8.1, which ranks below 8.95. An empty minor leaves the
    // major alone, and two empty parts give 0.
    struct Row {
        const char* major;
        const char* minor;
        double value;
    } rows[] = {{"2", "07", 2.07}, {"4", "5", 4.5}, {"8", "95", 8.95}, {"8", "9", 8.9},
                {"5", "60", 5.6},  {"8", "100", 8.1}, {"", "", 0},    {"3", "", 3}};
    // The comparison is exact, so the result has to be the very double the literal gives; adding a
    // separately computed fraction could differ in the last bit.
    for (const Row& r : rows) EXPECT_EQ(SchemaVersionNumber(r.major, r.minor), r.value) << r.major << "." << r.minor;
    EXPECT_GT(SchemaVersionNumber("8", "95"), SchemaVersionNumber("8", "9"));
    // The tests above use 8.95 as accepted and 8.96 as refused, so they have to move along when
    // this value is raised.
    EXPECT_EQ(CurrentSchemaVersion(), 8.95);
}

}  // namespace
