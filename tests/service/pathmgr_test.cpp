// PathMgr on temporary directories: the executable's place is faked through the test hook and
// the common folder through QORVAL_APPDATA.
#include "service/pathmgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "src/qxlogger.h"
#include "tests/common/testenv.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps "\r\n" as given. The parent directory has to exist already, because opening
// the stream creates only the file itself. An empty text still leaves a zero-length file.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

using qvtest::ReadFile;

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular file
// with st_mode 0100600 gives 0600. A failed stat gives 0, which can't pass for the 0600 or 0750
// the tests expect.
unsigned Mode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Saves and restores one environment variable.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : m_name(name) {
        const char* v = getenv(name);
        // Unset and set-but-empty are different states, so the flag records which one to restore.
        // The value is copied because a later setenv may invalidate the pointer from getenv.
        m_had = v != nullptr;
        if (v) m_value = v;
    }
    ~EnvGuard() {
        if (m_had)
            setenv(m_name.c_str(), m_value.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_value;
    bool m_had = false;
};

// Gives each test its own root, with app/bin/ for the executable and appdata for the common
// folder, and a main logger that writes to test.log there.
class PathMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/qv-pathmgr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        // The trailing slash is part of the value: tests append file names to it directly and
        // compare it with returned directories.
        m_exeDir = m_root + "/app/bin/";
        m_appData = m_root + "/appdata";
        fs::create_directories(m_exeDir);
        fs::create_directories(m_appData);
        PathMgr::SetExePathForTest((m_exeDir + "qorval").c_str());
        setenv("QORVAL_APPDATA", m_appData.c_str(), 1);

        m_savedLog = g_MainLog;
        m_log = new qxLogger("Qorval");
        m_log->SetPath((m_root + "/test.log").c_str());
        g_MainLog = m_log;
    }
    void TearDown() override {
        // The global goes back to the earlier logger before this one is deleted, so it never
        // points at a freed object.
        g_MainLog = m_savedLog;
        delete m_log;
        PathMgr::SetExePathForTest(nullptr);
        // The error_code overload reports a failed removal without throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    std::string ConfigDir() const { return m_appData + "/Drevon/Qorval"; }
    std::string Log() const { return ReadFile(m_root + "/test.log"); }

    // Constructed with the fixture, before SetUp changes the variable, and destroyed after
    // TearDown, so tests may set or unset it freely.
    EnvGuard m_env{"QORVAL_APPDATA"};
    std::string m_root, m_exeDir, m_appData;
    qxLogger* m_log = nullptr;
    qxLogger* m_savedLog = nullptr;
};

TEST_F(PathMgrTest, ConfigDirPrefersCommonFolderOverExecutableDir) {
    fs::create_directories(ConfigDir());
    WriteFile(ConfigDir() + "/Qorval.ini", "Port=1\r\n");
    WriteFile(m_exeDir + "Qorval.ini", "Port=2\r\n");

    qxString dir;
    // The common folder's path comes back without a trailing slash, unlike the directory beside
    // the executable.
    EXPECT_EQ(PathMgr::GetConfigDir(dir), ConfigDir().size());
    EXPECT_STREQ(dir.GetText(), ConfigDir().c_str());
}

TEST_F(PathMgrTest, ConfigDirBesideExecutableKeepsTrailingSlash) {
    // An empty INI is enough: its presence selects the directory, not its content.
    WriteFile(m_exeDir + "Qorval.ini", "");

    qxString dir;
    EXPECT_EQ(PathMgr::GetConfigDir(dir), m_exeDir.size());
    EXPECT_STREQ(dir.GetText(), m_exeDir.c_str());
    EXPECT_FALSE(fs::exists(m_appData + "/Drevon")) << "nothing is created when an INI is found";
}

TEST_F(PathMgrTest, FirstStartCreatesPrivateConfigDirAndEmptyIni) {
    qxString dir;
    ASSERT_EQ(PathMgr::GetConfigDir(dir), ConfigDir().size());
    EXPECT_STREQ(dir.GetText(), ConfigDir().c_str());

    std::string ini = ConfigDir() + "/Qorval.ini";
    ASSERT_TRUE(fs::is_regular_file(ini));
    EXPECT_EQ(fs::file_size(ini), 0u);
    EXPECT_EQ(Mode(ini), 0600u);
    EXPECT_EQ(Mode(ConfigDir()), 0750u);
    // Both new levels get 0750, the parent as well as the leaf.
    EXPECT_EQ(Mode(m_appData + "/Drevon"), 0750u);

    // The next call finds the common folder's INI first, even with one beside the executable.
    WriteFile(m_exeDir + "Qorval.ini", "");
    qxString again;
    PathMgr::GetConfigDir(again);
    EXPECT_STREQ(again.GetText(), ConfigDir().c_str());
    EXPECT_EQ(fs::file_size(ini), 0u);
}

TEST_F(PathMgrTest, ExistingDrevonDirectoryIsAccepted) {
    // Only the parent exists here, so creation has to go on past it and still make the leaf and
    // the INI.
    fs::create_directories(m_appData + "/Drevon");
    qxString dir;
    EXPECT_EQ(PathMgr::GetConfigDir(dir), ConfigDir().size());
    EXPECT_TRUE(fs::is_regular_file(ConfigDir() + "/Qorval.ini"));
}

TEST_F(PathMgrTest, UncreatableConfigDirFailsWithOneLine) {
    // The common folder is a file, so nothing can be created under it.
    std::string file = m_root + "/plainfile";
    WriteFile(file, "x");
    setenv("QORVAL_APPDATA", file.c_str(), 1);

    // Starts non-empty so that the length check below proves a failure clears the output.
    qxString dir("stale");
    EXPECT_EQ(PathMgr::GetConfigDir(dir), 0u);
    EXPECT_EQ(dir.GetLength(), 0u);
    std::string log = Log();
    EXPECT_NE(log.find("pathmgr"), std::string::npos) << log;
    EXPECT_NE(log.find("ErrMsg:CreateDirectory"), std::string::npos) << log;
}

TEST_F(PathMgrTest, FilesBesideTheExecutable) {
    struct Case {
        unsigned (*fn)(qxString&);
        const char* tail;
    };
    const Case cases[] = {
        {PathMgr::GetResFilePath, "../res/Qorval.res"},
        {PathMgr::GetCountersDefPath, "../res/Counters.def"},
        {PathMgr::GetUdoDefPath, "../res/Udo.def"},
    };
    for (const Case& c : cases) {
        qxString out;
        // The ".." stays in the result unresolved, as in <root>/app/bin/../res/Udo.def.
        std::string want = m_exeDir + c.tail;
        EXPECT_EQ(c.fn(out), want.size());
        EXPECT_STREQ(out.GetText(), want.c_str());
    }

    qxString exe;
    PathMgr::GetModuleFileName(exe);
    EXPECT_STREQ(exe.GetText(), (m_exeDir + "qorval").c_str());
}

TEST_F(PathMgrTest, FilesInTheConfigDir) {
    fs::create_directories(ConfigDir());
    WriteFile(ConfigDir() + "/Qorval.ini", "");
    qxString out;
    PathMgr::GetConfigCountersDefPath(out);
    EXPECT_STREQ(out.GetText(), (ConfigDir() + "/Counters.def").c_str());
    PathMgr::GetConfigUdoDefPath(out);
    EXPECT_STREQ(out.GetText(), (ConfigDir() + "/Udo.def").c_str());
}

TEST_F(PathMgrTest, ExecutablePathWithoutDirectoryFails) {
    // An empty string is still an override, one with no slash to cut at; nullptr would bring back
    // the real executable's path.
    PathMgr::SetExePathForTest("");
    qxString out;
    EXPECT_EQ(PathMgr::GetExeDir(out), 0u);
    EXPECT_EQ(PathMgr::GetResFilePath(out), 0u);
    EXPECT_NE(Log().find("ErrMsg:PathMgr::GetExeDir"), std::string::npos);
}

TEST_F(PathMgrTest, CommonFolderFallsBackToVarLib) {
    qxString out;
    unsetenv("QORVAL_APPDATA");
    PathMgr::GetCommonAppDataDir(out);
    EXPECT_STREQ(out.GetText(), "/var/lib");
    // A variable set to an empty string counts the same as an unset one.
    setenv("QORVAL_APPDATA", "", 1);
    PathMgr::GetCommonAppDataDir(out);
    EXPECT_STREQ(out.GetText(), "/var/lib");
    setenv("QORVAL_APPDATA", m_appData.c_str(), 1);
    PathMgr::GetCommonAppDataDir(out);
    EXPECT_STREQ(out.GetText(), m_appData.c_str());
}

TEST(PathMgrRealExe, ExecutableDirectoryFromProc) {
    // This test has no fixture, so it clears the override itself and doesn't depend on what ran
    // before.
    PathMgr::SetExePathForTest(nullptr);
    qxString exe, dir;
    ASSERT_GT(PathMgr::GetModuleFileName(exe), 0u);
    ASSERT_GT(PathMgr::GetExeDir(dir), 0u);
    std::string e = exe.GetText(), d = dir.GetText();
    // Compares the files themselves, following the /proc link, rather than the path text.
    EXPECT_TRUE(fs::equivalent(e, "/proc/self/exe")) << e;
    EXPECT_EQ(d.back(), '/');
    // The directory, slash included, must be a literal prefix of the executable's path.
    EXPECT_EQ(e.compare(0, d.size(), d), 0);
}

}  // namespace
