// App: the script heaps sized from the INI file and handed out round robin, the resource pack
// (opened, never created), the stop event, and the start-up that ends when either fails.
#include "service/app.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/qxtrace.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "service/servicemgr.h"
#include "service/winstart.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "tests/common/scopedenv.h"
#include "tests/common/tempdir.h"
#include "tests/service/qorval_run.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1048576;

// A pack as the builder writes it: the resources table, one file in it.
bool WritePack(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    int rc = sqlite3_exec(db,
                          "CREATE TABLE resources (res_name TEXT PRIMARY KEY, res_content BLOB, "
                          "res_lastwritetime INTEGER, change_flag INTEGER);"
                          "INSERT INTO resources VALUES ('index.html', 'hello', 0, 0);",
                          nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

// A fresh application-data folder and a fake executable place (bin/qorval beside res/).
class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_appData.Path().empty());
        m_appDataEnv.Set("QORVAL_APPDATA", m_appData.Path().c_str());
        m_install = m_appData.Path() + "/install";
        fs::create_directories(m_install + "/bin");
        fs::create_directories(m_install + "/res");
        PathMgr::SetExePathForTest((m_install + "/bin/qorval").c_str());
        m_cwd = fs::current_path();
        fs::create_directories(m_appData.ConfigDir());
    }

    void TearDown() override {
        delete g_ConfigMgr;
        g_ConfigMgr = nullptr;
        App::FailJSRuntimeForTest(-1);
        App::SetJSRuntimeCountForTest(0);
        App::CancelExitWatchdogsForTest();
        qxSetTraceHook(nullptr);
        PathMgr::SetExePathForTest(nullptr);
        std::error_code ec;
        fs::current_path(m_cwd, ec);
        m_appDataEnv.Restore();
    }

    std::string PackPath() const { return m_install + "/res/Qorval.res"; }

    void WriteIni(const std::string& lines) {
        std::ofstream out(m_appData.ConfigDir() + "/Qorval.ini", std::ios::binary | std::ios::trunc);
        out << "[GENERAL]\r\n" << lines;
    }

    // The settings as App::Init reads them.
    void LoadSettings(const std::string& lines) {
        WriteIni(lines);
        delete g_ConfigMgr;
        g_ConfigMgr = new ConfigMgr();
    }

    qvtest::AppDataDir m_appData;
    std::string m_install;
    fs::path m_cwd;
    qvtest::ScopedEnv m_appDataEnv;
};

// ---------------------------------------------------------------------------------------------
// Script heaps

TEST_F(AppTest, HeapsAreSizedFromTheIniSettings) {
    struct Case {
        const char* ini;
        int perPool;
        uint64_t limit;
        uint32_t timeoutMs;
    } cases[] = {
        {"", 4, 113 * kMiB, 5000},  // the defaults: 9 heaps of 1024 / 9 MiB
        {"JSRuntime_count=9\r\nJSRuntime_size=1024\r\nJSRuntime_timeout=1\r\n", 4, 118489088, 1000},
        // an even count makes one heap fewer than it names
        {"JSRuntime_count=10\r\nJSRuntime_size=1024\r\nJSRuntime_timeout=0\r\n", 4, 102 * kMiB, 1000},
        {"JSRuntime_count=100\r\nJSRuntime_size=8192\r\nJSRuntime_timeout=999\r\n", 49, 81 * kMiB, 300000},
        {"JSRuntime_count=15\r\nJSRuntime_size=2000\r\nJSRuntime_timeout=30\r\n", 7, 133 * kMiB, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        LoadSettings(c.ini);
        App app;
        ASSERT_EQ(1, app.Init());
        EXPECT_EQ(c.perPool, app.GetJSRuntimesPerPool());
        EXPECT_EQ(c.limit, app.GetJSRuntimeLimit());

        std::set<qxJSRuntime*> heaps{app.GetMainJSRuntime()};
        for (int i = 0; i < c.perPool; ++i) {
            heaps.insert(app.GetPageJSRuntime(i));
            heaps.insert(app.GetAlertJSRuntime(i));
        }
        heaps.erase(nullptr);
        EXPECT_EQ(static_cast<size_t>(1 + 2 * c.perPool), heaps.size());
        EXPECT_EQ(nullptr, app.GetPageJSRuntime(c.perPool));
        EXPECT_EQ(nullptr, app.GetAlertJSRuntime(-1));
        for (qxJSRuntime* heap : heaps) {
            EXPECT_EQ(c.limit, heap->GetLimit());
            EXPECT_EQ(c.timeoutMs, heap->GetTimeoutMs());
        }
        app.Cleanup();
        EXPECT_EQ(nullptr, app.GetMainJSRuntime());
        EXPECT_EQ(nullptr, app.GetPageJSRuntime(0));
    }
}

TEST_F(AppTest, PoolsHandOutHeapsRoundRobinEachWithItsOwnPosition) {
    LoadSettings("JSRuntime_count=9\r\n");
    App app;
    ASSERT_EQ(1, app.Init());
    ASSERT_EQ(4, app.GetJSRuntimesPerPool());
    auto pageSlot = [&](qxJSRuntime* heap) {
        for (int i = 0; i < 4; ++i)
            if (app.GetPageJSRuntime(i) == heap) return i;
        return -1;
    };
    auto alertSlot = [&](qxJSRuntime* heap) {
        for (int i = 0; i < 4; ++i)
            if (app.GetAlertJSRuntime(i) == heap) return i;
        return -1;
    };
    std::vector<int> pages, alerts;
    for (int i = 0; i < 3; ++i) pages.push_back(pageSlot(app.GetNextJSRuntime()));
    alerts.push_back(alertSlot(app.GetNextAlertJSRuntime()));
    for (int i = 0; i < 2; ++i) pages.push_back(pageSlot(app.GetNextJSRuntime()));
    for (int i = 0; i < 4; ++i) alerts.push_back(alertSlot(app.GetNextAlertJSRuntime()));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 0, 1}), pages);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 0, 1}), alerts);
    app.Cleanup();
}

// The general pool in turn from slot 1; a pool of one gives slot 0 every time; without a pool
// (a JSRuntime_count of 1 or 2, below what the INI file allows) the main heap serves.
TEST_F(AppTest, GeneralPoolHandsOutEverySlotInTurnOrTheMainHeap) {
    struct Case {
        int count;
        std::vector<int> slots;  // -1: the main heap
    } cases[] = {
        {9, {1, 2, 3, 0, 1, 2, 3, 0}},
        {3, {0, 0, 0}},
        {2, {-1, -1}},
        {1, {-1, -1}},
    };
    LoadSettings("");
    for (const Case& c : cases) {
        App::SetJSRuntimeCountForTest(c.count);
        App app;
        ASSERT_EQ(1, app.Init()) << c.count;
        App::SetJSRuntimeCountForTest(0);
        std::vector<int> slots;
        for (size_t i = 0; i < c.slots.size(); ++i) {
            qxJSRuntime* heap = app.GetNextJSRuntime();
            int slot = heap == app.GetMainJSRuntime() && heap ? -1 : -2;
            for (int s = 0; s < app.GetJSRuntimesPerPool(); ++s)
                if (app.GetPageJSRuntime(s) == heap) slot = s;
            slots.push_back(slot);
        }
        EXPECT_EQ(c.slots, slots) << "JSRuntime_count " << c.count;
        app.Cleanup();
    }
}

TEST_F(AppTest, HeapOfThePoolStopsRunawayScriptAtTheIniTimeout) {
    LoadSettings("JSRuntime_timeout=1\r\n");
    App app;
    ASSERT_EQ(1, app.Init());
    {
        qxJSContext cx(app.GetNextJSRuntime(), nullptr, nullptr);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, cx.EvaluateScript("while(true){}", -1, "loop.js", 1, nullptr));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        qxJSValue value;
        ASSERT_EQ(1, cx.EvaluateScript("'still ' + 'working'", -1, "next.js", 1, &value));
        EXPECT_STREQ("still working", value.GetStringBytes());
    }
    app.Cleanup();
}

// The memory upkeep releases every idle heap of the main heap and both pools (the alert pool's
// after an idle time of its own), leaves the one a context lives on, and each heap released is
// made again by its next use with the pool's cap and time-out.
TEST_F(AppTest, IdleHeapsAreReleasedAndMadeAgainWithThePoolLimits) {
    LoadSettings("JSRuntime_count=100\r\nJSRuntime_size=1024\r\nJSRuntime_timeout=1\r\n");
    App app;
    ASSERT_EQ(1, app.Init());
    ASSERT_EQ(49, app.GetJSRuntimesPerPool());
    const uint64_t limit = 10 * kMiB;
    ASSERT_EQ(limit, app.GetJSRuntimeLimit());
    std::vector<qxJSRuntime*> heaps{app.GetMainJSRuntime()};
    for (int i = 0; i < 49; ++i) {
        heaps.push_back(app.GetPageJSRuntime(i));
        heaps.push_back(app.GetAlertJSRuntime(i));
    }
    qxJSRuntime* busy = app.GetAlertJSRuntime(20);
    {
        qxJSContext kept(busy, nullptr, nullptr);
        ASSERT_TRUE(kept.IsValid());
        ASSERT_EQ(1, kept.EvaluateScript("var kept = 'kept';", -1, "kept.js", 1, nullptr));
        // Heaps used within the idle time are only collected; an alert heap used within its
        // idle time is left to the engine (the rounds come back to it every interval).
        for (qxJSRuntime* heap : heaps) {
            qxJSContext cx(heap, nullptr, nullptr);
            ASSERT_EQ(1, cx.EvaluateScript("var o = {}; o.self = o;", -1, "use.js", 1, nullptr));
        }
        qxJSRuntime* page = app.GetPageJSRuntime(3);
        qxJSRuntime* alert = app.GetAlertJSRuntime(3);
        const uint64_t pageBefore = page->GetBytesInUse(), alertBefore = alert->GetBytesInUse();
        (void)app.ReleaseJSRuntimeMemory(60000, 60000);
        for (qxJSRuntime* heap : heaps) EXPECT_EQ(0, heap->IsReleased());
        EXPECT_LT(page->GetBytesInUse(), pageBefore);
        EXPECT_EQ(alert->GetBytesInUse(), alertBefore);
        (void)app.ReleaseJSRuntimeMemory(0, 60000);
        EXPECT_EQ(0, alert->IsReleased());
        EXPECT_EQ(1, page->IsReleased());
        EXPECT_GT(app.ReleaseJSRuntimeMemory(0, 0), 0u);
        for (qxJSRuntime* heap : heaps) EXPECT_EQ(heap == busy ? 0 : 1, heap->IsReleased());
        qxJSValue value;
        ASSERT_EQ(1, kept.EvaluateScript("kept", -1, "kept.js", 1, &value));
        EXPECT_STREQ("kept", value.GetStringBytes());
    }
    // Made again on next use with the pool's cap; the first and last ones show it holds, and the
    // time-out.
    for (qxJSRuntime* heap : heaps) {
        SCOPED_TRACE(heap == app.GetMainJSRuntime() ? "main heap" : "pool heap");
        qxJSContext cx(heap, nullptr, nullptr);
        ASSERT_TRUE(cx.IsValid());
        EXPECT_EQ(0, heap->IsReleased());
        EXPECT_EQ(limit, heap->GetLimit());
        ASSERT_EQ(1, cx.EvaluateScript("1", -1, "one.js", 1, nullptr));
        if (heap != heaps.front() && heap != heaps.back()) continue;
        EXPECT_EQ(0, cx.EvaluateScript("var a = []; while (true) a.push(new Uint8Array(1 << 20));", -1, "big.js", 1,
                                       nullptr));
        EXPECT_LE(heap->GetBytesInUse(), limit);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, cx.EvaluateScript("while(true){}", -1, "loop.js", 1, nullptr));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    app.Cleanup();
}

TEST_F(AppTest, HeapThatCannotBeCreatedFailsInitWithErrorLine) {
    qxLogger log("8.9.7");
    std::string logPath = m_appData.Path() + "/app.log";
    log.SetPath(logPath.c_str());
    qxLogger* saved = g_MainLog;
    g_MainLog = &log;
    LoadSettings("");
    log.SetPath(logPath.c_str());  // the settings moved it to the configuration directory
    App::FailJSRuntimeForTest(4);
    {
        App app;
        EXPECT_EQ(0, app.Init());
        app.Cleanup();  // frees the four heaps made before
    }
    g_MainLog = saved;
    std::string text = qvtest::ReadFile(logPath);
    EXPECT_TRUE(qvtest::HasErrorLine(text, "app", -2,
                                     "Init: Unable to create JavaScript runtime 5 of 9 (118489088 bytes)"))
        << text;
}

// ---------------------------------------------------------------------------------------------
// Resource pack and stop event

TEST_F(AppTest, ResourcePackStaysOpenAndReleaseRunsOnce) {
    ASSERT_TRUE(WritePack(PackPath()));
    App app;
    ASSERT_EQ(1, app.InitResources());
    qxSQLiteDB* db = app.GetResourceDB();
    ASSERT_NE(nullptr, db);
    EXPECT_EQ(0, db->m_ownsConnection);  // lent, never closed by a borrower
    {
        qxSQLite sql(*db, nullptr);
        ASSERT_EQ(1, sql.Prepare(nullptr, "SELECT res_content FROM resources WHERE res_name = 'index.html'"));
        ASSERT_EQ(1, sql.Step(nullptr, 1));
        EXPECT_STREQ("hello", sql.GetText(nullptr, 0));
        sql.Finalize(nullptr);
        ASSERT_EQ(1, sql.Prepare(nullptr, "PRAGMA cache_size"));
        ASSERT_EQ(1, sql.Step(nullptr, 1));
        EXPECT_EQ(2000, sql.GetInt(nullptr, 0));
        sql.Finalize(nullptr);
    }
    EXPECT_EQ(0, app.IsStopping());
    EXPECT_EQ(1, app.SignalStop());
    EXPECT_EQ(1, app.IsStopping());

    EXPECT_EQ(1, app.ReleaseResources());
    EXPECT_EQ(nullptr, app.GetResourceDB());
    EXPECT_EQ(0, app.IsStopping());
    EXPECT_EQ(1, app.ReleaseResources());
    EXPECT_EQ(nullptr, app.GetResourceDB());
    // Nothing keeps the file: it can go at once.
    EXPECT_TRUE(fs::remove(PackPath()));
}

TEST_F(AppTest, PackThatCannotBeOpenedOrPreparedFailsInitResources) {
    qxLogger log("8.9.7");
    std::string logPath = m_appData.Path() + "/app.log";
    log.SetPath(logPath.c_str());
    qxLogger* saved = g_MainLog;
    g_MainLog = &log;

    // Missing: nothing is created in its place.
    {
        App app;
        EXPECT_EQ(0, app.InitResources());
        EXPECT_EQ(nullptr, app.GetResourceDB());
        EXPECT_EQ(0, app.IsStopping());
        app.ReleaseResources();
    }
    EXPECT_FALSE(fs::exists(PackPath()));
    std::string text = qvtest::ReadFile(logPath);
    EXPECT_NE(std::string::npos, text.find("src\\qxsqlite(")) << text;

    // Not a database: a PRAGMA fails.
    {
        std::ofstream out(PackPath(), std::ios::binary);
        out << std::string(8192, 'x');
    }
    {
        App app;
        EXPECT_EQ(0, app.InitResources());
        app.ReleaseResources();
    }
    text = qvtest::ReadFile(logPath);
    g_MainLog = saved;
    EXPECT_TRUE(qvtest::HasErrorLine(text, "app", -1, "InitResources: Failed to prepare SQLite statement PRAGMA cache_size = 2000"))
        << text;
}

// ---------------------------------------------------------------------------------------------
// The start-up as main runs it

class AppStartTest : public AppTest {
protected:
    static void RecordStep(const char* step) {
        s_steps->emplace_back(step);
        if (std::string(step) == "Qorval Started!") ServiceMgr::Stop();
    }

    int RunMain() {
        s_steps = &m_steps;
        qxSetTraceHook(RecordStep);
        char arg0[] = "qorval";
        char* argv[] = {arg0, nullptr};
        int code = QorvalMain(1, argv);
        qxSetTraceHook(nullptr);
        s_steps = nullptr;
        return code;
    }

    bool Ran(const char* step) const {
        for (const std::string& s : m_steps)
            if (s == step) return true;
        return false;
    }

    static std::vector<std::string>* s_steps;
    std::vector<std::string> m_steps;
};
std::vector<std::string>* AppStartTest::s_steps = nullptr;

TEST_F(AppStartTest, StartRunsWithThePackAndEndsWithoutIt) {
    ASSERT_TRUE(WritePack(PackPath()));
    ASSERT_TRUE(qvtest::CopyShippedDefinitions(m_install + "/res"));
    m_appData.ListenOnFreePort();
    EXPECT_EQ(0, RunMain());
    EXPECT_TRUE(Ran("ServiceMgr::Run"));

    m_steps.clear();
    ASSERT_TRUE(fs::remove(PackPath()));
    EXPECT_EQ(1, RunMain());
    EXPECT_FALSE(fs::exists(PackPath())) << "the missing pack was created";
    EXPECT_TRUE(Ran("App::InitResources"));
    EXPECT_FALSE(Ran("CounterMgr::Initialize"));
    EXPECT_FALSE(Ran("ServiceMgr::Run"));
    EXPECT_TRUE(Ran("main log deleted"));
    EXPECT_EQ(nullptr, g_MainLog);
    std::string log = m_appData.ReadMainLog();
    EXPECT_TRUE(qvtest::HasErrorLine(log, "winservicemgr", -1,
                                     "PerformAction: Unable to initialize resources before service startup"))
        << log;
}

TEST_F(AppStartTest, HeapThatCannotBeCreatedEndsStartWithExitCodeOne) {
    ASSERT_TRUE(WritePack(PackPath()));
    App::FailJSRuntimeForTest(0);
    EXPECT_EQ(1, RunMain());
    EXPECT_TRUE(Ran("App::Init"));
    EXPECT_FALSE(Ran("application reference created"));
    EXPECT_FALSE(Ran("WinServiceMgr::PerformAction"));
    EXPECT_TRUE(Ran("App::Cleanup"));
    EXPECT_EQ(nullptr, g_MainLog);
    EXPECT_EQ(nullptr, g_ConfigMgr);
    EXPECT_EQ(nullptr, g_AppRef);
    std::string log = m_appData.ReadMainLog();
    EXPECT_TRUE(qvtest::HasErrorLine(log, "app", -2, "Init: Unable to create JavaScript runtime 1 of 9 (118489088 bytes)"))
        << log;
}

}  // namespace

namespace {

// The stores as an orderly stop leaves them: the collector's commits in the WAL (its connection
// and a kept reader closed without a checkpoint). The checkpoint pass puts them into the .data
// file, so a copy of the file alone holds them; a store without a WAL and other files are left.
TEST(AppCheckpoint, TheDataFilesAloneHoldTheLastCommitsAfterAnOrderlyStop) {
    qvtest::TempDir dir("qv-checkpoint");
    const std::string server = dir.path + "/0001";
    fs::create_directories(server);
    const std::string store = server + "/mysql.data";
    auto exec = [](sqlite3* db, const std::string& sql) {
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql << ": " << sqlite3_errmsg(db);
    };
    {
        sqlite3 *writer = nullptr, *reader = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(store.c_str(), &writer));
        exec(writer, "PRAGMA journal_mode = WAL");
        exec(writer, "PRAGMA wal_autocheckpoint = 0");
        exec(writer, "CREATE TABLE timestamp_master (timestamp_id INTEGER PRIMARY KEY, server_timestamp INTEGER)");
        ASSERT_EQ(SQLITE_OK, sqlite3_open(store.c_str(), &reader));
        exec(reader, "SELECT COUNT(*) FROM timestamp_master");
        for (int i = 1; i <= 50; ++i)
            exec(writer, "INSERT INTO timestamp_master VALUES (" + std::to_string(i) + ", " +
                             std::to_string(1700000000 + 60 * i) + ")");
        // As the collector and a kept store close: without a checkpoint.
        for (sqlite3* db : {writer, reader}) {
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            sqlite3_close(db);
        }
    }
    ASSERT_TRUE(fs::exists(store + "-wal"));
    ASSERT_GT(fs::file_size(store + "-wal"), 0u);
    std::ofstream(server + "/notes.txt") << "not a store";
    auto copyCount = [&](const std::string& copy) {
        fs::copy_file(store, copy, fs::copy_options::overwrite_existing);
        sqlite3* db = nullptr;
        std::string count = "<none>";
        if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM timestamp_master", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                count = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return count;
    };
    // Before the pass the file alone misses the commits (the fault); after it, it holds them all.
    EXPECT_NE("50", copyCount(dir.path + "/before.data"));
    EXPECT_EQ(1, App::CheckpointStores({server, dir.path + "/missing"}));
    EXPECT_EQ("50", copyCount(dir.path + "/after.data"));
    EXPECT_FALSE(fs::exists(store + "-wal") && fs::file_size(store + "-wal") > 0);
    EXPECT_TRUE(fs::exists(server + "/notes.txt"));
}

}  // namespace
