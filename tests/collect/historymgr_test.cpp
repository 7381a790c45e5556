// HistoryMgr: removal of a server's data files, the sniffer-cache thread's stop, and what
// the destructor stops.
#include "collect/historymgr.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/udomgr.h"
#include "platform/qxtrace.h"
#include "src/qxlogger.h"
#include "tests/common/testenv.h"

namespace fs = std::filesystem;

namespace {

// Checks HistoryMgr's file removal and thread stopping, and UdoMgr's creation and destruction,
// without a database server. CollectTest gives each of its tests a temporary directory and puts
// its own logger in g_MainLog, so a test can read back what was logged. The removal test walks a
// table of prepared directories, while the destructor test records trace steps through a hook and
// compares their order. The order of the names below matters: the removal test takes it as the
// order in which files are deleted.
const std::vector<std::string> kDataFiles = {"mysql.data", "system.data", "connection.data", "sniffer.data",
                                             "udo.data",   "cache.data",  "events.data",     "snifferCache.data"};

using qvtest::ReadFile;

void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A temporary directory with a main log in it.
class CollectTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qv_collect_XXXXXX").string();
        // mkdtemp writes the final name into the buffer itself, so m_root is set from tmpl only
        // after this call.
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_root = tmpl;
        m_log = new qxLogger("8.9.7");
        m_log->SetPath((m_root / "Qorval.log").c_str());
        m_savedLog = g_MainLog;
        g_MainLog = m_log;
    }
    void TearDown() override {
        // The global goes back first, so it never points at a deleted logger.
        g_MainLog = m_savedLog;
        delete m_log;
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    std::string Log() const { return ReadFile((m_root / "Qorval.log").string()); }

    fs::path m_root;
    qxLogger* m_log = nullptr;
    qxLogger* m_savedLog = nullptr;
};

// An empty logged also selects the success checks: no new log text and the directory gone.
// firstKept is read only for the failing cases.
struct DeleteCase {
    const char* name;
    void (*prepare)(const fs::path& dir);  // on a directory holding every data file and companion
    int result;
    const char* logged;        // message expected in the log ("" for no line), %s = the directory
    int code;                  // its error code
    const char* firstKept;     // the first data file expected to remain ("" when none)
};

TEST_F(CollectTest, DeleteServerDataRemovesFilesThenDirectory) {
    const DeleteCase cases[] = {
        {"everything present", [](const fs::path&) {}, 1, "", 0, ""},
        {"only some files", [](const fs::path& d) { fs::remove(d / "mysql.data"); fs::remove(d / "events.data-wal"); },
         1, "", 0, ""},
        {"foreign file keeps the directory", [](const fs::path& d) { Touch(d / "notes.txt"); }, 0,
         "Unable to remove directory: %s", ENOTEMPTY, ""},
        {"file that cannot be removed stops the removal",
         [](const fs::path& d) {
             // A directory under the file's name makes the unlink fail with EISDIR on Linux, even
             // for root, whom file permissions would not stop. Its -wal companion stays a plain
             // file, so the test also sees that companions of the failed file are kept.
             fs::remove(d / "udo.data");
             fs::create_directory(d / "udo.data");
             Touch(d / "udo.data" / "inner");
         },
         0, "Unable to remove file: %s/udo.data", EISDIR, "udo.data"},
        {"missing directory", [](const fs::path& d) { fs::remove_all(d); }, 0, "Unable to remove directory: %s",
         ENOENT, ""},
    };
    int n = 0;
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = m_root / ("000" + std::to_string(++n));
        fs::create_directory(dir);
        for (const std::string& file : kDataFiles) {
            Touch(dir / file);
            for (const char* suffix : {"-journal", "-shm", "-wal"}) Touch(dir / (file + suffix));
        }
        c.prepare(dir);
        // The cases share one log, so only the text added after this point is judged.
        std::string before = Log();

        EXPECT_EQ(c.result, HistoryMgr::DeleteServerData(dir.c_str(), "db1"));

        std::string added = Log().substr(before.size());
        if (!*c.logged) {
            EXPECT_EQ("", added);
            EXPECT_FALSE(fs::exists(dir));
            continue;
        }
        char message[512];
        snprintf(message, sizeof(message), c.logged, dir.c_str());
        // The source line number that follows the bracket is left open, which is why the entry is
        // matched in two pieces.
        std::string expected = "[Server: db1] historymgr(";
        EXPECT_NE(std::string::npos, added.find(expected)) << added;
        EXPECT_NE(std::string::npos,
                  added.find(") ErrCode:" + std::to_string(c.code) + " ErrMsg:" + message + "\n"))
            << added;
        // Files before the one that failed are gone with their companions; it and the
        // files after it stay.
        bool kept = false;
        // For firstKept udo.data, the four names from mysql.data to sniffer.data must be gone, and
        // udo.data, cache.data, events.data and snifferCache.data must remain. With an empty
        // firstKept and the directory still there, as with notes.txt, kept stays false and all
        // eight must be gone. A missing directory ends the loop at once.
        for (const std::string& file : kDataFiles) {
            if (*c.firstKept && file == c.firstKept) kept = true;
            if (!fs::exists(dir) && !*c.firstKept) break;
            EXPECT_EQ(kept, fs::exists(dir / file)) << file;
            EXPECT_EQ(kept, fs::exists(dir / (file + "-wal"))) << file;
        }
    }
}

TEST_F(CollectTest, SnifferCacheThreadOutlivesStopAllAndStopsAtOnce) {
    HistoryMgr history;
    history.Start();
    EXPECT_EQ(0, history.IsStopped());
    history.StartSnifferCacheService();
    ASSERT_EQ(1, history.IsSnifferCacheServiceRunning());

    history.StopAll();
    EXPECT_EQ(1, history.IsStopped());
    EXPECT_EQ(1, history.IsSnifferCacheServiceRunning());

    // Its wait is a day long; the stop must not wait for it.
    history.StopSnifferCacheService();
    EXPECT_EQ(0, history.IsSnifferCacheServiceRunning());
    // A second stop, with no thread left, must simply return.
    history.StopSnifferCacheService();
}

// The hook receives only the step's text, so this pointer tells RecordStep which vector to fill;
// it must be set before the hook is installed.
std::vector<std::string>* g_steps = nullptr;
void RecordStep(const char* step) { g_steps->emplace_back(step); }

// The destructor stops what is still running, and does not stop twice.
TEST_F(CollectTest, DestructorStopsWhatStillRuns) {
    // In the first case the destructor calls StopAll itself, so that step follows its own. In the
    // second StopAll has already run and must not appear again, but the sniffer-cache stop still
    // does, because StopAll leaves that thread running.
    struct Case {
        const char* name;
        bool stopAllFirst;
        std::vector<std::string> steps;
    } cases[] = {
        {"running", false,
         {"HistoryMgr::~HistoryMgr", "HistoryMgr::StopAll", "HistoryMgr::StopSnifferCacheService"}},
        {"after StopAll", true,
         {"HistoryMgr::StopAll", "HistoryMgr::~HistoryMgr", "HistoryMgr::StopSnifferCacheService"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* history = new HistoryMgr();
        history->Start();
        history->StartSnifferCacheService();
        std::vector<std::string> steps;
        g_steps = &steps;
        // Installed after both starts, so that only the steps of stopping are recorded.
        qxSetTraceHook(RecordStep);
        if (c.stopAllFirst) history->StopAll();
        delete history;
        // Removed after the delete, whose steps are wanted, and before steps goes out of scope,
        // since g_steps would then dangle.
        qxSetTraceHook(nullptr);
        EXPECT_EQ(c.steps, steps);
    }
}

// Created on the start-up path; a first use afterwards is a fault in debug builds.
TEST(UdoMgrTest, InstanceComesFromStartUp) {
    ASSERT_EQ(nullptr, UdoMgr::PeekInstance());
    EXPECT_DEBUG_DEATH(UdoMgr::GetInstance(), "UdoMgr used before start-up created it");
    // With debug checks the call above dies in a child process and leaves this one untouched; in a
    // build with NDEBUG it runs here, so whatever instance it made is cleared before the creation
    // test.
    UdoMgr::DestroyInstance();

    UdoMgr* created = UdoMgr::CreateInstance();
    // Creating again hands back the existing instance, not a second one.
    EXPECT_EQ(created, UdoMgr::CreateInstance());
    EXPECT_EQ(created, UdoMgr::GetInstance());
    created->StartCollection();
    EXPECT_EQ(0, created->IsRunning());
    created->StopCollection();
    EXPECT_EQ(1, UdoMgr::DestroyInstance());
    EXPECT_EQ(nullptr, UdoMgr::PeekInstance());
}

}  // namespace
