// The rebuild web object over a server's real data files: VACUUM leaves no free page, collection
// is stopped and restarted around it (only when it runs), a second request is turned away, a
// stop from the same session ends a long VACUUM, and failed or missing files are told apart.
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "registry/connectionmgr.h"
#include "reports/dbmaintenance.h"
#include "tests/reports/reports_test_util.h"
#include "web/sessionmgr.h"

namespace {

using reporttest::Form;
using reporttest::Text;
using usertest::Response;
using usertest::Status;

std::string Rebuild(const std::string& server) {
    return Form("DbMaintenance", "VacuumByConnectionName", {{"_connname", server}});
}
std::string Stop(const std::string& server) { return Form("DbMaintenance", "StopVacuum", {{"_connname", server}}); }

int64_t FreePages(const std::string& path) {
    const std::vector<std::string> rows = usertest::Rows(path, "PRAGMA freelist_count");
    return rows.empty() ? -1 : std::stoll(rows[0]);
}

// Rows written and deleted again: the file keeps free pages until it is rebuilt.
void Churn(const std::string& path, int rows, int bytes) {
    ASSERT_EQ("", usertest::Exec(path, "CREATE TABLE IF NOT EXISTS churn (v BLOB);"
                                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                           std::to_string(rows) + ") INSERT INTO churn SELECT randomblob(" +
                                           std::to_string(bytes) + ") FROM n;"));
}

class DbMaintenanceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(t.env.Ok()) << t.env.Error();
        ConnectionMgr::SetCollectionObserverForTest([this](const char* what, const char* name, int kind) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_calls.push_back(std::string(what) + " " + name + (kind ? " " + std::to_string(kind) : ""));
        });
    }
    void TearDown() override {
        ConnectionMgr::SetCollectionObserverForTest(nullptr);
        DbMaintenance::SetStopPauseForTest(nullptr);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        out.swap(m_calls);
        return out;
    }
    int State(const char* name) {
        ConnectionDetails record;
        if (!g_ConfigMgr->GetConnectionDetails(name, record)) return -1;
        return g_ConfigMgr->GetDataCollectionState(record);
    }
    usertest::AdminEnv t;
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

TEST_F(DbMaintenanceTest, RebuildOfACollectingServer) {
    const std::string dir = reporttest::AddServer("db1", 3306, "mon", "pw", 1);
    Churn(dir + "/mysql.data", 2000, 2000);
    ASSERT_EQ("", usertest::Exec(dir + "/mysql.data", "DELETE FROM churn"));
    ASSERT_GT(FreePages(dir + "/mysql.data"), 0);

    const std::string reply = t.Admin(Rebuild("db1"));
    EXPECT_EQ("SUCCESS", Status(reply)) << reply;
    EXPECT_EQ("db1 : Rebuilt successfully!", Text(reply));
    EXPECT_EQ(0, FreePages(dir + "/mysql.data"));
    EXPECT_EQ((std::vector<std::string>{"stop db1", "start db1 1"}), Calls());
    EXPECT_EQ(0, State("db1"));
    const std::string log = t.env.Log();
    EXPECT_NE(std::string::npos, log.find("Rebuild/Vacuum Clean Thread for 'db1' has been started successfully.."));
    EXPECT_NE(std::string::npos, log.find("Rebuilt databases for 'db1' successfully!"));
    // Nothing is left in the session.
    EXPECT_EQ(nullptr, g_SessionMgr->GetSessionSlot(qxString(t.admin.c_str()), SessionMgr::kMaintenanceSlot));
}

TEST_F(DbMaintenanceTest, ServerWithoutCollectionAndOddFiles) {
    const std::string dir = reporttest::AddServer("quiet", 3306, "mon", "pw", 0);
    // No sniffer.data; a cache.data that is not a database.
    remove((dir + "/sniffer.data").c_str());
    struct stat info;
    ASSERT_NE(0, stat((dir + "/sniffer.data").c_str(), &info));
    for (const char* suffix : {"", "-wal", "-shm"}) remove((dir + "/cache.data" + suffix).c_str());
    std::ofstream(dir + "/cache.data") << std::string(8192, 'x');
    const std::string reply = t.Admin(Rebuild("quiet"));
    EXPECT_EQ("quiet : Rebuilt successfully!", Text(reply)) << reply;
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(DbMaintenance::kRebuiltWithoutCollection, State("quiet"));

    // A first file that fails makes the rebuild fail with its message.
    for (const char* suffix : {"", "-wal", "-shm"}) remove((dir + "/mysql.data" + suffix).c_str());
    std::ofstream(dir + "/mysql.data") << std::string(8192, 'y');
    const std::string failed = t.Admin(Rebuild("quiet"));
    EXPECT_EQ("FAILURE", Status(failed));
    EXPECT_EQ(0u, Text(failed).find("quiet : Rebuilding failed: ")) << failed;
    EXPECT_NE(std::string::npos, Text(failed).find("file is not a database")) << failed;
    EXPECT_NE(std::string::npos, t.env.Log().find("Failed to rebuild databases for 'quiet'!"));
}

TEST_F(DbMaintenanceTest, RefusalsAndARebuildAlreadyRunning) {
    reporttest::AddServer("db1", 3306, "mon", "pw", 1, "web");
    ASSERT_EQ(1, g_ConfigMgr->StoreDataCollectionState("db1", DbMaintenance::kRebuilding));
    const std::string busy = t.Admin(Rebuild("db1"));
    EXPECT_EQ("WARNING", Status(busy));
    EXPECT_EQ("Ulmira is already rebuilding, please try rebuilding after sometime", Text(busy));
    EXPECT_NE(std::string::npos, busy.find("\"ExtendedResponse\"")) << "the three-member envelope";
    EXPECT_TRUE(Calls().empty());
    ASSERT_EQ(1, g_ConfigMgr->StoreDataCollectionState("db1", 0));

    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Server with 'nosuch' name is not registered. Please select "
              "registered server\"}",
              t.Admin(Rebuild("nosuch")));
    usertest::FixtureUser viewer{"viewer", usertest::QuickHash("viewer pw")};
    viewer.permissions = 2;
    viewer.allowedTags = "web";
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.34");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ("FAILURE", Status(t.As(session, Rebuild("db1"))));
    usertest::FixtureUser editor{"editor", usertest::QuickHash("editor pw")};
    editor.permissions = 1;
    editor.allowedTags = "batch";
    const std::string hidden = t.SignIn(editor, "editor pw", "127.0.0.35");
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Server with 'db1' name is not registered. Please select "
              "registered server\"}",
              t.As(hidden, Rebuild("db1")));
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(0, State("db1"));

    // A stop with no rebuild running answers at once, without text.
    EXPECT_EQ("\"\"", Response(t.Admin(Stop("db1"))));
}

TEST_F(DbMaintenanceTest, StopFromTheSameSessionEndsALongRebuild) {
    const std::string dir = reporttest::AddServer("big", 3306, "mon", "pw", 1);
    Churn(dir + "/mysql.data", 60000, 4000);  // about 250 MB: VACUUM lasts seconds
    DbMaintenance::SetStopPauseForTest([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    std::string reply;
    std::thread rebuild([&] { reply = t.Admin(Rebuild("big")); });
    const qxString key(t.admin.c_str());
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] { return g_SessionMgr->GetSessionSlot(key, SessionMgr::kMaintenanceSlot) != nullptr; }, 30));
    // The test's web server answers one request at a time: the stop goes through a second one.
    webtest::DispatchServer second;
    const std::string stopped = usertest::Body(second.Post("/x", Stop("big"), "Cookie: " + t.admin + "\r\n"));
    rebuild.join();
    EXPECT_EQ("\"\"", Response(stopped)) << stopped;
    EXPECT_EQ("SUCCESS", Status(stopped));
    EXPECT_EQ("Rebuilding stopped", Text(reply)) << reply;
    EXPECT_EQ((std::vector<std::string>{"stop big", "start big 1"}), Calls());
    EXPECT_EQ(0, State("big"));
    EXPECT_EQ(nullptr, g_SessionMgr->GetSessionSlot(key, SessionMgr::kMaintenanceSlot));
    // The file is whole.
    EXPECT_EQ((std::vector<std::string>{"ok"}), usertest::Rows(dir + "/mysql.data", "PRAGMA quick_check"));
}

// A rebuild while the server keeps events.data open (the notifier's round connection), then one
// read by another program: the kept connection still writes, and its -wal file is still there.
// A rebuild that opened and closed the file with plain open() dropped this process's locks,
// and the outside reader then deleted the live -wal and -shm under the server.
TEST_F(DbMaintenanceTest, OutsideReaderAfterARebuildLeavesTheLiveStoreAlone) {
    const std::string dir = reporttest::AddServer("held", 3306, "mon", "pw", 0);
    const std::string events = dir + "/events.data";
    sqlite3* kept = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(events.c_str(), &kept, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
    auto exec = [&](const char* sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(kept, sql, nullptr, nullptr, &error);
        const std::string text = error ? error : "";
        sqlite3_free(error);
        return rc == SQLITE_OK ? std::string() : text + " (" + std::to_string(rc) + ")";
    };
    ASSERT_EQ("", exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS kept (v INTEGER); INSERT INTO kept VALUES (1)"));

    ASSERT_EQ("held : Rebuilt successfully!", Text(t.Admin(Rebuild("held"))));
    ASSERT_EQ("", exec("INSERT INTO kept VALUES (2)"));
    const std::string read = "sqlite3 '" + events + "' 'SELECT count(*) FROM kept' > /dev/null 2>&1";
    ASSERT_EQ(0, system(read.c_str()));

    struct stat info;
    EXPECT_EQ(0, stat((events + "-wal").c_str(), &info)) << "the live -wal was deleted";
    EXPECT_EQ("", exec("INSERT INTO kept VALUES (3)"));
    EXPECT_EQ("", exec("SELECT count(*) FROM kept"));
    sqlite3_close(kept);
    EXPECT_EQ((std::vector<std::string>{"3"}), usertest::Rows(events, "SELECT count(*) FROM kept"));
}

}  // namespace
