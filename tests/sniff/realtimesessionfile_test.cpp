// Profiler session files: the schema of a new file and of the memory database, the file names,
// the table-id check, and attaching the file to the memory database.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sniff/profilersessionfile.h"
#include "sniff/realtimeprofiler.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxsqlite.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"

namespace {

namespace fs = std::filesystem;
using collecttest::Rows;

// Drives the session file functions and the profiler against real SQLite databases and checks what
// they leave behind: schema text, file names, attachments and registry marks. The session registry
// of the server "db1" is the state all steps share. A test first adds a session record, then Fill
// looks that record up by name for the parameters, so the record has to exist before Fill runs.
// Files are read back by path, while a memory database can only be read through its own handle,
// which is why Schema and Attached take one.
class RealTimeSessionFileTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        collecttest::CollectorFixture::SetUp();
        AddServer("0001", "db1", nullptr, m_server);
        // A fatal failure here makes gtest skip the test body, so the tests use the registry
        // without checking it again.
        ASSERT_NE(m_server.rtSessions, nullptr);
    }
    std::string SessionDir() const { return ServerDir("0001") + "/realtimedata"; }
    // The caller keeps a reference to the record it registered, so a test can look at memoryDb and
    // attached after the profiler has worked on the session by name.
    RealTimeSessionRef AddRecord(const char* name, const char* tableId) {
        auto session = std::make_shared<RealTimeSession>();
        session->tableId.SetAs(tableId);
        session->isNew = 1;
        m_server.rtSessions->AddSession(name, session);
        return session;
    }
    // Parameters of a recording on db1, whose server answers nothing (port 1).
    void Fill(RealTimeSessionParams& p, const char* name, const char* tableId, int isNew, int isContinue,
              const std::string& path = "") {
        // The server details are filled in first and the host and port changed afterwards, in the
        // parameters only; m_server keeps its own values.
        ConfigMgr::ReplaceConnectionDetails(p.server, m_server, 0);
        p.server.mysql.SetHost("127.0.0.1");
        p.server.mysql.SetPort(1);
        p.tableId.SetAs(tableId);
        p.sessionName.SetAs(name);
        p.isNewSession = isNew;
        p.isContinueSession = isContinue;
        p.filePath.SetAs(path.c_str());
        p.session = m_server.rtSessions->FindSession(name);
    }
    // The CREATE statements of a connection's main database, in creation order.
    static std::string Schema(qxSQLiteDB& db) {
        qxSQLite conn(db, "db1");
        std::string out;
        sqlite3_stmt* stmt = nullptr;
        // "main." keeps the tables of an attached session file out of the result. Automatic
        // indexes have a NULL sql and are skipped.
        EXPECT_TRUE(conn.Prepare(&stmt, "SELECT sql FROM main.sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"));
        while (conn.Step(&stmt, 1) && conn.GetLastResult() == SQLITE_ROW) out += std::string(conn.GetText(&stmt, 0)) + "\n";
        conn.Finalize(&stmt);
        return out;
    }
    static Rows Attached(qxSQLiteDB& db) {
        qxSQLite conn(db, "db1");
        Rows rows;
        sqlite3_stmt* stmt = nullptr;
        // The filter drops the main database, so an empty result means that no file is attached
        // under the name "db".
        EXPECT_TRUE(conn.Prepare(&stmt, "SELECT name, file FROM pragma_database_list WHERE name = 'db'"));
        while (conn.Step(&stmt, 1) && conn.GetLastResult() == SQLITE_ROW)
            rows.push_back({conn.GetText(&stmt, 0), conn.GetText(&stmt, 1)});
        conn.Finalize(&stmt);
        return rows;
    }
    ConnectionDetails m_server;
};

// Start fails in both halves because nothing answers at the server's port, so the return value
// says little. The evidence is what exists afterwards: for the fresh recording a file and a filled
// memory database, for the continued one the same file unchanged.
TEST_F(RealTimeSessionFileTest, AFreshRecordingGetsTheWholeSchemaAndAContinuedOneCreatesNothing) {
    RealTimeSessionRef session = AddRecord(kNewRealTimeSessionName, "17");
    RealTimeSessionParams params;
    Fill(params, kNewRealTimeSessionName, "17", 1, 0);
    RealTimeProfiler profiler;
    // The server cannot be reached: everything up to the connect is done.
    EXPECT_EQ(profiler.Start(params), RealTimeProfiler::kFailed);
    const std::string path = SessionDir() + "/tmp_rt_17.data";
    qxString stored;
    m_server.rtSessions->GetSessionFilePath(kNewRealTimeSessionName, stored);
    // The file name comes from the table id, 17, and the path is also kept in the registry under
    // the session's name.
    EXPECT_EQ(stored.GetText(), path);

    std::ifstream golden(std::string(qv_source_dir) + "/tests/sniff/golden/session_schema.sql");
    std::stringstream expected;
    expected << golden.rdbuf();
    std::string actual;
    // Each statement is followed by one newline and the order is that of creation, so reordering
    // the CREATE statements breaks the comparison with the golden file just as a changed column
    // does.
    for (const auto& row : collecttest::Query(path, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"))
        actual += row[0] + "\n";
    EXPECT_EQ(actual, expected.str());
    // WAL mode and page size are stored in the database file itself, so a separate connection
    // opened by path sees them.
    EXPECT_EQ(collecttest::Value(path, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(collecttest::Value(path, "PRAGMA page_size"), "4096");
    EXPECT_EQ(collecttest::Query(path, "SELECT * FROM schema_version"), (Rows{{"8.95", "8", "95"}}));

    // The memory database: the eight work tables, two of them named by the table id, and the
    // file attached as db.
    ASSERT_NE(session->memoryDb, nullptr);
    // This golden file contains the table id 17 in two table names; a different id in the test
    // needs a different golden file.
    std::ifstream memoryGolden(std::string(qv_source_dir) + "/tests/sniff/golden/session_memory_schema.sql");
    std::stringstream memoryExpected;
    memoryExpected << memoryGolden.rdbuf();
    EXPECT_EQ(Schema(*session->memoryDb), memoryExpected.str());
    EXPECT_EQ(Attached(*session->memoryDb), (Rows{{"db", path}}));
    EXPECT_EQ(session->attached, 1);
    profiler.Close();

    // A continued session opens the same file and its own memory database: nothing is created.
    RealTimeSessionRef continued = AddRecord("s1", "18");
    continued->filePath.SetAs(path.c_str());
    RealTimeSessionParams more;
    // Both flags are 1 here: the continue flag decides that nothing is created, even though the
    // session is also marked as new.
    Fill(more, "s1", "18", 1, 1, path);
    RealTimeProfiler again;
    EXPECT_EQ(again.Start(more), RealTimeProfiler::kFailed);
    actual.clear();
    for (const auto& row : collecttest::Query(path, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"))
        actual += row[0] + "\n";
    EXPECT_EQ(actual, expected.str());
    // Still a single version row: creating the schema a second time would show up here or in the
    // statements above.
    EXPECT_EQ(collecttest::Query(path, "SELECT * FROM schema_version"), (Rows{{"8.95", "8", "95"}}));
    ASSERT_NE(continued->memoryDb, nullptr);
    EXPECT_EQ(Schema(*continued->memoryDb), "");
    EXPECT_FALSE(fs::exists(SessionDir() + "/tmp_rt_18.data"));
}

// The file name uses the id as a signed 32-bit number. 4294967297 is 2^32 + 1 and gives 1;
// 2147483648 is 2^31 and wraps to -2147483648; leading zeros vanish. Different ids can therefore
// share a file name.
TEST_F(RealTimeSessionFileTest, NamesTakeTheLow32BitsAndBadTableIdsAreRefusedFirst) {
    struct Case {
        const char* tableId;
        const char* file;
    } names[] = {{"4294967297", "tmp_rt_1.data"},
                 {"2147483648", "tmp_rt_-2147483648.data"},
                 {"17", "tmp_rt_17.data"},
                 {"00000000000000000042", "tmp_rt_42.data"}};
    for (const Case& c : names) {
        qxString out;
        ProfilerSessionFile::TempFilePath("/d", c.tableId, out);
        EXPECT_EQ(std::string(out.GetText()), std::string("/d/") + c.file) << c.tableId;
        EXPECT_EQ(ProfilerSessionFile::IsValidTableId(c.tableId), 1) << c.tableId;
    }
    qxString saved;
    ProfilerSessionFile::SavedFilePath("/d", "Dec12", saved);
    EXPECT_STREQ(saved.GetText(), "/d/rt_Dec12.data");

    // Not 1 to 20 decimal digits: nothing is opened or created, on file or in memory.
    for (const char* bad : {"", "12a", "-1", "1 ", "1]; DROP TABLE x; --", "123456789012345678901"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ProfilerSessionFile::IsValidTableId(bad), 0);
        RealTimeSessionRef session = AddRecord(kNewRealTimeSessionName, bad);
        RealTimeSessionParams params;
        Fill(params, kNewRealTimeSessionName, bad, 1, 0);
        RealTimeProfiler profiler;
        EXPECT_EQ(profiler.Start(params), RealTimeProfiler::kFailed);
        // Start would return kFailed for the unreachable server too, so the missing file and
        // memory database are what prove the earlier refusal. The directory may be absent or
        // present but empty.
        EXPECT_FALSE(fs::exists(SessionDir()) && !fs::is_empty(SessionDir()));
        EXPECT_EQ(session->memoryDb, nullptr);
        qxSQLiteDB memory;
        ASSERT_EQ(ProfilerSessionFile::OpenMemory(memory, "db1"), 1);
        qxSQLite conn(memory, "db1");
        // The id becomes part of table names, so CreateWorkTables checks it itself and does not
        // rely on Start. A refusal leaves no table behind, not even those whose names do not
        // contain the id.
        EXPECT_EQ(ProfilerSessionFile::CreateWorkTables(conn, bad), 0);
        EXPECT_EQ(Schema(memory), "");
    }
}

// Follows one session's attach mark through attach, repeated attach and both kinds of detach. The
// return value alone cannot tell a real ATTACH from a skipped one, so the database list is read as
// well.
TEST_F(RealTimeSessionFileTest, AttachOnceDetachOnlyWhatIsAttachedAndSavedFilesAreNeverCreated) {
    // A data path with a quote and blanks.
    const std::string dir = m_root + "/it's a dir";
    fs::create_directories(dir);
    const std::string path = dir + "/rt_Dec12.data";
    {
        qxSQLiteDB file;
        ASSERT_EQ(ProfilerSessionFile::Open(path.c_str(), 1, file, "db1"), 1);
        qxSQLite conn(file, "db1");
        ASSERT_EQ(ProfilerSessionFile::CreateSchema(conn), 1);
    }
    RealTimeSessionRef session = AddRecord("s1", "7");
    session->filePath.SetAs(path.c_str());
    qxSQLiteDB* memory = new qxSQLiteDB;
    ASSERT_EQ(ProfilerSessionFile::OpenMemory(*memory, "db1"), 1);
    // The record receives the pointer and the test does not delete it; the raw pointer is used
    // further on only to make calls and read back.
    ASSERT_EQ(m_server.rtSessions->SetSessionDb("s1", memory), 1);

    // Detaching what was never attached runs nothing.
    EXPECT_TRUE(RealTimeProfiler::DetachSessionDb("db1", "s1", 0));
    EXPECT_TRUE(RealTimeProfiler::AttachSessionDb("db1", "s1", memory));
    // The path must come back unchanged, with its quote and blanks.
    EXPECT_EQ(Attached(*memory), (Rows{{"db", path}}));
    // With the mark set no second ATTACH runs (it would fail: "db" is in use).
    EXPECT_TRUE(RealTimeProfiler::AttachSessionDb("db1", "s1", memory));
    EXPECT_EQ(Attached(*memory).size(), 1u);
    {
        qxSQLite conn(*memory, "db1");
        sqlite3_stmt* stmt = nullptr;
        // The memory database has no tables of its own here, so the unqualified name resolves to
        // the table in the attached file.
        ASSERT_TRUE(conn.Prepare(&stmt, "SELECT schema_desc FROM schema_version"));
        ASSERT_TRUE(conn.Step(&stmt, 1) && conn.GetLastResult() == SQLITE_ROW);
        EXPECT_STREQ(conn.GetText(&stmt, 0), "8.95");
        // The statement was stepped only once and is still reading the attached file. SQLite
        // refuses to detach a database in that state, so it has to be finalized before the detach
        // below.
        conn.Finalize(&stmt);
    }
    // Keeping the mark detaches the file but a later attach still counts it attached.
    EXPECT_TRUE(RealTimeProfiler::DetachSessionDb("db1", "s1", 1));
    EXPECT_TRUE(Attached(*memory).empty());
    EXPECT_EQ(m_server.rtSessions->GetSessionAttached("s1"), 1);
    // This succeeds without attaching anything, since the mark is still 1. Only after the mark is
    // cleared does the next call run a real ATTACH, which the final detach then undoes, resetting
    // the mark to 0.
    EXPECT_TRUE(RealTimeProfiler::AttachSessionDb("db1", "s1", memory));
    m_server.rtSessions->SetSessionAttached("s1", 0);
    EXPECT_TRUE(RealTimeProfiler::AttachSessionDb("db1", "s1", memory));
    EXPECT_TRUE(RealTimeProfiler::DetachSessionDb("db1", "s1", 0));
    EXPECT_EQ(m_server.rtSessions->GetSessionAttached("s1"), 0);
    EXPECT_TRUE(Attached(*memory).empty());

    // Unknown server, no memory database.
    EXPECT_FALSE(RealTimeProfiler::AttachSessionDb("nobody", "s1", memory));
    EXPECT_FALSE(RealTimeProfiler::DetachSessionDb("nobody", "s1", 0));
    EXPECT_FALSE(RealTimeProfiler::AttachSessionDb("db1", "s1", nullptr));

    // Opening a saved file that is not there fails and leaves no file behind.
    const std::string missing = dir + "/rt_Gone.data";
    AddRecord("Gone", "8");
    RealTimeSessionParams params;
    Fill(params, "Gone", "8", 0, 0, missing);
    RealTimeProfiler profiler;
    // LoadSession takes no arguments and works on the parameters set here, so this call has to
    // come first.
    profiler.SetParameters(params);
    EXPECT_EQ(profiler.LoadSession(), RealTimeProfiler::kFailed);
    EXPECT_FALSE(fs::exists(missing));
}

// Loads a session file built from an old schema script and checks both results: the file itself is
// brought to a newer version, and the memory database receives the aggregates computed from its
// snapshots.
TEST_F(RealTimeSessionFileTest, ASessionSavedByAnOlderVersionOpensAfterItsMigration) {
    const std::string dir = SessionDir();
    fs::create_directories(dir);
    const std::string path = dir + "/rt_Dec01.data";
    std::ofstream{path};  // an empty file is an empty database
    ASSERT_TRUE(collecttest::Exec(path, qvtest::ReadFile(std::string(qv_source_dir) +
                                                         "/tests/registry/fixtures/session_5_57.sql")));
    RealTimeSessionRef session = AddRecord("Dec01", "9");
    session->filePath.SetAs(path.c_str());
    RealTimeSessionParams params;
    Fill(params, "Dec01", "9", 0, 0, path);
    RealTimeProfiler profiler;
    profiler.SetParameters(params);
    ASSERT_EQ(profiler.LoadSession(), RealTimeProfiler::kProcessListMode) << LogText();
    // The version parts are compared as integers because as text "10" would sort below "9"; the
    // highest version row counts.
    EXPECT_EQ(collecttest::Value(path, "SELECT schema_desc FROM schema_version ORDER BY CAST(schema_major_version AS "
                                       "INTEGER) DESC, CAST(schema_minor_version AS INTEGER) DESC LIMIT 1"),
              "6.4");
    // One aggregate row per statement of the old file's snapshots.
    qxSQLite memory(*session->memoryDb, "db1");
    sqlite3_stmt* stmt = nullptr;
    ASSERT_TRUE(memory.Prepare(&stmt, "SELECT q_id, count, totaltime, firstseen, lastseen FROM temp_aggr_queries "
                                      "ORDER BY q_id"));
    Rows rows;
    while (memory.Step(&stmt, 1) && memory.GetLastResult() == SQLITE_ROW)
        rows.push_back({memory.GetText(&stmt, 0), memory.GetText(&stmt, 1), memory.GetText(&stmt, 2),
                        memory.GetText(&stmt, 3), memory.GetText(&stmt, 4)});
    memory.Finalize(&stmt);
    // Each statement was seen once, so count is 1 and firstseen equals lastseen: q_id 4 has a
    // total time of 7 and both times at 505.
    EXPECT_EQ(rows, (Rows{{"1", "1", "2", "500", "500"}, {"4", "1", "7", "505", "505"}}));
    EXPECT_EQ(m_server.rtSessions->GetRunningMode(), 1);
}

}  // namespace
