// ConfigMgr and "Qorval.ini": loading, bounds, the rewrite that keeps foreign lines, the log
// file's place and the password forms. Every case runs in its own QORVAL_APPDATA.
#include "service/configmgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/pathmgr.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "tests/common/scopedenv.h"
#include "tests/common/testenv.h"

namespace fs = std::filesystem;

namespace {

// Drives ConfigMgr through real INI files in a temporary directory and compares what its getters
// return with the bytes left on disk and the text in the log. Most cases write the file first and
// then construct a ConfigMgr, because construction loads the settings, picks the log file and may
// rewrite the INI text. The fixture redirects the configuration directory, the executable path and
// the global logger before a case and puts them back afterwards. The Debug_log_for_server name
// outlives a ConfigMgr, so cases that set it clear it before they end.
const char kId36[] = "0123abcd-0123-4abc-8abc-0123456789ab";
const char kMd5[] = "5eb65d433a752f20d1da4eb86c784c8a";  // MD5 of "secret"

using qvtest::ReadFile;

// The text goes out byte for byte, so CRLF pairs and a missing final line break reach ConfigMgr
// exactly as the case spelled them. Earlier content is dropped, which lets a loop reuse the same
// path.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned Mode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A
    // path that cannot be read gives 0 instead, so a missing file fails a comparison with 0600.
    return st.st_mode & 07777;
}

int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    // The search resumes one character after the start of a match, so overlapping matches count
    // too: "aa" occurs twice in "aaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

bool IsPbkdf2(const std::string& value) {
    // The lengths follow from unpadded base64: 22 characters carry a 16-byte salt and 43 carry a
    // 32-byte SHA-256 result. The iteration count is part of the form, so a different count does
    // not match.
    static const std::regex form(R"(^\$pbkdf2-sha256\$i=200000\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
    return std::regex_match(value, form);
}

// The value of the first "key=" line of an INI text.
std::string IniValue(const std::string& text, const std::string& key) {
    // With "=" in the prefix and the comparison made at the line start, "#Password=old" and
    // "Password =x" are not taken for "Password". Unlike ConfigMgr's own reading, this match is
    // case-sensitive.
    std::string prefix = key + "=";
    size_t start = 0;
    // Equality is allowed for text that ends in CRLF: start then equals the size, substr still
    // accepts it and yields an empty last line, and the missing next CRLF ends the loop.
    while (start <= text.size()) {
        size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
        if (end == std::string::npos) break;
        start = end + 2;
    }
    // A marker instead of an empty string keeps a missing key apart from a line such as
    // "Password=" with no value.
    return "<absent>";
}

class ConfigMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qv-configmgr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        // This has to be set before a case constructs a ConfigMgr; Dir() spells out the path
        // expected below this root.
        m_appDataEnv.Set("QORVAL_APPDATA", (m_root + "/appdata").c_str());
        fs::create_directories(m_root + "/appdata");
        fs::create_directories(m_root + "/app/bin");
        PathMgr::SetExePathForTest((m_root + "/app/bin/qorval").c_str());
        // The global logger is swapped for the fixture's own, so that GetPath() and LogText() show
        // what this case's ConfigMgr did.
        m_savedLog = g_MainLog;
        g_MainLog = &m_log;
    }
    void TearDown() override {
        // The global must let go of m_log here, because m_log is destroyed together with the
        // fixture.
        g_MainLog = m_savedLog;
        PathMgr::SetExePathForTest(nullptr);
        m_appDataEnv.Restore();
        // With an error_code, remove_all reports a failed cleanup through it and does not throw
        // out of TearDown.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    std::string Dir() const { return m_root + "/appdata/Drevon/Qorval"; }
    std::string Ini() const { return Dir() + "/Qorval.ini"; }
    std::string IniText() const { return ReadFile(Ini()); }
    std::string LogText() const { return ReadFile(Dir() + "/Qorval.log"); }
    void WriteIni(const std::string& text) {
        fs::create_directories(Dir());
        WriteFile(Ini(), text);
    }
    // Names in the configuration directory that a rewrite must not leave behind.
    std::vector<std::string> StrayFiles() const {
        std::vector<std::string> stray;
        for (const auto& e : fs::directory_iterator(Dir())) {
            std::string name = e.path().filename().string();
            // rfind with position 0 is a prefix test. The trailing dot leaves out "Qorval.ini"
            // itself and catches names such as "Qorval.ini.tmp".
            if (name.rfind("Qorval.ini.", 0) == 0) stray.push_back(name);
        }
        return stray;
    }

    std::string m_root;
    qvtest::ScopedEnv m_appDataEnv;
    qxLogger m_log{"Qorval"};
    qxLogger* m_savedLog = nullptr;
};

TEST_F(ConfigMgrTest, FirstStartWritesDefaultsAndKeepsInstallId) {
    std::string id;
    {
        ConfigMgr cm;
        qxString dir, idText, data;
        cm.GetConfigDir(dir);
        EXPECT_STREQ(dir.GetText(), Dir().c_str());
        cm.GetInstallId(idText);
        id = idText.GetText();
        // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
        // fourth with 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(
            id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
            << id;
        cm.GetDataPath(data);
        EXPECT_STREQ(data.GetText(), (Dir() + "/data").c_str());
        EXPECT_EQ(cm.GetPort(), 5555);
        EXPECT_EQ(cm.GetJSRuntimeSize(), 1024);
        EXPECT_EQ(cm.GetJSRuntimeCount(), 9);
        EXPECT_EQ(cm.GetOverviewAvailable(), 1);
        EXPECT_EQ(cm.GetIntercomAvailable(), 1);
        EXPECT_EQ(cm.GetQALineGraph(), 1);
        qxString logPath;
        cm.GetLogFilePath(logPath);
        EXPECT_STREQ(logPath.GetText(), (Dir() + "/Qorval.log").c_str());
        EXPECT_STREQ(m_log.GetPath(), (Dir() + "/Qorval.log").c_str());
    }
    // The id differs from run to run, so the expected text is built around the one just read.
    // JSRuntime_count reads as 9 above but is not written, and the last line has no line break.
    const std::string expected = "[GENERAL]\r\nPort=5555\r\nPassword=\r\nData_path=" + Dir() +
                                 "/data\r\nInstall_id=" + id +
                                 "\r\nJSRuntime_size=1024\r\nOverview_Available=1\r\n"
                                 "Intercom_Available=1\r\nQA_Line_Graph=1";
    EXPECT_EQ(IniText(), expected);
    EXPECT_EQ(Mode(Ini()), 0600u);
    EXPECT_EQ(Mode(Dir() + "/Qorval.key"), 0600u);
    EXPECT_TRUE(StrayFiles().empty());

    // The log is read before the second ConfigMgr exists, so an unchanged text afterwards proves
    // that the second start added nothing.
    const std::string firstLog = LogText();
    EXPECT_NE(firstLog.find("Created secret key file"), std::string::npos) << firstLog;
    ConfigMgr again;
    EXPECT_EQ(LogText(), firstLog) << "a clean start logs nothing";
    qxString idAgain;
    again.GetInstallId(idAgain);
    EXPECT_EQ(id, idAgain.GetText());
    EXPECT_EQ(IniText(), expected);
}

TEST_F(ConfigMgrTest, InstallIdLength) {
    struct Case {
        std::string stored;
        bool replaced;
    } cases[] = {
        {std::string(kId36).substr(0, 35), true},
        {std::string(kId36) + "ffff", false},  // read as its first 36
        {kId36, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Most keys are missing from this text. Since the 36 and 40 character ids leave the file
        // unchanged, missing defaults alone do not cause a rewrite; an id that is too short does.
        const std::string text = "[GENERAL]\r\nInstall_id=" + c.stored;
        WriteIni(text);
        ConfigMgr cm;
        qxString id;
        cm.GetInstallId(id);
        EXPECT_EQ(id.GetLength(), 36u);
        if (c.replaced) {
            EXPECT_NE(std::string(id.GetText()), c.stored.substr(0, 36));
            EXPECT_EQ(IniValue(IniText(), "Install_id"), id.GetText());
        } else {
            // For the 40-character id the extra "ffff" is ignored in memory, yet it stays in the
            // file.
            EXPECT_EQ(std::string(id.GetText()), c.stored.substr(0, 36));
            EXPECT_EQ(IniText(), text) << "the file is not rewritten";
        }
    }
}

TEST_F(ConfigMgrTest, IntegerBounds) {
    using Getter = std::function<int(ConfigMgr&)>;
    const Getter size = [](ConfigMgr& c) { return c.GetJSRuntimeSize(); };
    const Getter count = [](ConfigMgr& c) { return c.GetJSRuntimeCount(); };
    // View 1 is the one that reads Dashboard_Server_Count; SelectedServerCountPerView checks the
    // whole mapping.
    const Getter dashboard = [](ConfigMgr& c) { return c.GetSelectedServerCount(1); };
    // Runtime values outside the range move to the nearer bound: size 100 becomes 1024 and 9000
    // becomes 8192, count 8 becomes 9 and 101 becomes 100. A server count of 25 is also cut to 20,
    // but 0 and -3 give the default 10 and not a lower bound.
    struct Case {
        const char* line;
        Getter get;
        int want;
    } cases[] = {
        {"JSRuntime_size=100", size, 1024},        {"JSRuntime_size=9000", size, 8192},
        {"JSRuntime_size=2048", size, 2048},       {"JSRuntime_count=8", count, 9},
        {"JSRuntime_count=101", count, 100},       {"JSRuntime_count=20", count, 20},
        {"Dashboard_Server_Count=25", dashboard, 20}, {"Dashboard_Server_Count=0", dashboard, 10},
        {"Dashboard_Server_Count=-3", dashboard, 10}, {"Dashboard_Server_Count=7", dashboard, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // There is no "[GENERAL]" line here, so these values also show that the keys are read
        // without a section header.
        WriteIni(std::string("Install_id=") + kId36 + "\r\n" + c.line + "\r\n");
        ConfigMgr cm;
        EXPECT_EQ(c.get(cm), c.want);
    }
}

TEST_F(ConfigMgrTest, SelectedServerCountPerView) {
    // Each key holds a different number, one more than its view index, so two views reading each
    // other's key would show up.
    WriteIni(std::string("Install_id=") + kId36 +
             "\r\nOverview_Server_Count=1\r\nDashboard_Server_Count=2\r\nMonitors_Server_Count=3\r\n"
             "Threads_Server_Count=4\r\nCompareConfig_Server_Count=5\r\n");
    ConfigMgr cm;
    for (int view = 0; view < 5; ++view) EXPECT_EQ(cm.GetSelectedServerCount(view), view + 1);
    for (int view : {-1, 5, 7}) EXPECT_EQ(cm.GetSelectedServerCount(view), 10) << view;
}

TEST_F(ConfigMgrTest, PortLines) {
    // Key names are matched without regard to case, and the first matching line wins. "Port =5555"
    // is rejected with "=5555" as its value; because the default is 5555 as well, the logged line
    // is what tells the two apart. An empty value takes the default silently.
    struct Case {
        const char* lines;
        int want;
        const char* logged;  // the value named in the one error line, or null for none
    } cases[] = {
        {"port=6000", 6000, nullptr},
        {"Port=6001\r\nPort=6002", 6001, nullptr},
        {"Port=6003\r\nport=6004", 6003, nullptr},
        {"Port =5555", 5555, "\"=5555\""},
        {"Port=70000", 5555, "\"70000\""},
        {"Port=-1", 5555, "\"-1\""},
        {"Port=", 5555, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        WriteIni(std::string("[GENERAL]\r\nInstall_id=") + kId36 + "\r\n" + c.lines);
        // The log would otherwise collect the errors of earlier rounds and spoil the count of one.
        // On the first round there is nothing to remove, which is not an error for fs::remove.
        fs::remove(Dir() + "/Qorval.log");
        ConfigMgr cm;
        EXPECT_EQ(cm.GetPort(), c.want);
        std::string log = LogText();
        if (c.logged) {
            EXPECT_EQ(CountOf(log, "Port value"), 1) << log;
            EXPECT_NE(log.find(std::string("Port value ") + c.logged), std::string::npos) << log;
            EXPECT_NE(log.find("configmgr("), std::string::npos) << log;
        } else {
            EXPECT_EQ(CountOf(log, "Port"), 0) << log;
        }
    }
}

TEST_F(ConfigMgrTest, RewriteKeepsForeignLinesAndReplacesOwnInPlace) {
    // Password appears three times: the active line, a commented one and a later duplicate. A
    // rewrite may change the first and must leave the other two alone.
    const std::string before = std::string("# kept by hand\r\n[GENERAL]\r\nPort=6000\r\nPassword=") + kMd5 +
                               "\r\nJSRuntime_count=20\r\nDebug_log_for_server=db1\r\n#Password=old\r\n"
                               "Install_id=" + kId36 + "\r\nServer_warmup_time=600\r\nPassword=second\r\n";
    WriteIni(before);
    const std::string newHash = "$pbkdf2-sha256$i=200000$c2FsdHNhbHRzYWx0c2FsdA$"
                                "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
    {
        ConfigMgr cm;
        ASSERT_EQ(IniText(), before) << "nothing to rewrite at start";
        // A null port means "keep the current one", so 6000 must survive in memory and in the
        // file.
        ASSERT_EQ(cm.SaveIniFile(nullptr, newHash.c_str()), 1);
        qxString pw;
        cm.GetPassword(pw);
        EXPECT_EQ(newHash, pw.GetText());
        EXPECT_EQ(cm.GetPort(), 6000);
    }
    // Known keys keep their position and foreign lines keep their text. Keys that were missing are
    // appended at the end, starting with Data_path, and the final CRLF of the old text now
    // separates them from the line before.
    const std::string after = std::string("# kept by hand\r\n[GENERAL]\r\nPort=6000\r\nPassword=") + newHash +
                              "\r\nJSRuntime_count=20\r\nDebug_log_for_server=db1\r\n#Password=old\r\n"
                              "Install_id=" + kId36 + "\r\nServer_warmup_time=600\r\nPassword=second\r\n"
                              "Data_path=" + Dir() + "/data\r\nJSRuntime_size=1024\r\nOverview_Available=1\r\n"
                              "Intercom_Available=1\r\nQA_Line_Graph=1";
    EXPECT_EQ(IniText(), after);
    EXPECT_EQ(Mode(Ini()), 0600u);
    EXPECT_TRUE(StrayFiles().empty());

    ConfigMgr next;
    EXPECT_EQ(next.GetJSRuntimeCount(), 20);
    EXPECT_EQ(next.GetIniServerWarmupTime(), 600);
    qxString debug;
    next.GetDebugServer(debug);
    EXPECT_STREQ(debug.GetText(), "db1");
    // The name loaded from this file is shared by the whole process, so it is cleared for the
    // tests that follow.
    next.SetDebugServer("");
}

TEST_F(ConfigMgrTest, RewriteOfPortAndDataPath) {
    WriteIni(std::string("Install_id=") + kId36);
    ConfigMgr cm;
    int port = 8080;
    ASSERT_EQ(cm.SaveIniFile(&port, nullptr, "/srv/qorval-data"), 1);
    EXPECT_EQ(cm.GetPort(), 8080);
    qxString data;
    cm.GetDataPath(data);
    EXPECT_STREQ(data.GetText(), "/srv/qorval-data");
    std::string text = IniText();
    // The file had no section header; the rewrite puts one in front of the line that was already
    // there.
    EXPECT_EQ(text.rfind("[GENERAL]\r\nInstall_id=", 0), 0u) << text;
    EXPECT_EQ(IniValue(text, "Port"), "8080");
    EXPECT_EQ(IniValue(text, "Data_path"), "/srv/qorval-data");
    EXPECT_NE(text.back(), '\n');
}

TEST_F(ConfigMgrTest, RewriteRefusesBadValues) {
    const std::string text = std::string("[GENERAL]\r\nInstall_id=") + kId36 + "\r\nPort=6000";
    WriteIni(text);
    ConfigMgr cm;
    // 0 and 65536 lie just outside the valid port range of 1 to 65535.
    for (int port : {0, 65536, -5}) EXPECT_EQ(cm.SaveIniFile(&port), 0) << port;
    // Written as it stands, a value with a line break would add a "Port=1" line of its own. CRLF
    // and a lone line feed are both refused, and a refusal changes neither the file nor the port
    // held in memory.
    EXPECT_EQ(cm.SaveIniFile(nullptr, "abc\r\nPort=1"), 0);
    EXPECT_EQ(cm.SaveIniFile(nullptr, nullptr, "/data\nPort=1"), 0);
    EXPECT_EQ(IniText(), text);
    EXPECT_EQ(cm.GetPort(), 6000);
}

TEST_F(ConfigMgrTest, LogPathDirectoryIsCreatedAndKept) {
    const std::string logDir = m_root + "/logs";
    WriteIni(std::string("Install_id=") + kId36 + "\r\nQorvalLogPath=" + logDir);
    ConfigMgr cm;
    EXPECT_EQ(Mode(logDir), 0750u);
    EXPECT_STREQ(m_log.GetPath(), (logDir + "/Qorval.log").c_str());
    // Saving a password rewrites the whole file, which is the moment the log path line could get
    // lost.
    ASSERT_EQ(cm.SaveIniFile(nullptr, kMd5), 1);
    EXPECT_EQ(IniValue(IniText(), "QorvalLogPath"), logDir);
}

TEST_F(ConfigMgrTest, UncreatableLogPathFallsBackToConfigDir) {
    const std::string file = m_root + "/plainfile";
    WriteFile(file, "x");
    // A directory cannot be created below a regular file, whoever runs the test, so this path
    // fails even for root.
    const std::string bad = file + "/logs";
    WriteIni(std::string("Install_id=") + kId36 + "\r\nQorvalLogPath=" + bad);
    ConfigMgr cm;
    const std::string logFile = Dir() + "/Qorval.log";
    EXPECT_STREQ(m_log.GetPath(), logFile.c_str());
    std::string log = LogText();
    // The message is looked for in the fallback file itself, so the log path must have been
    // switched before the line was written.
    EXPECT_EQ(CountOf(log, "does not exist"), 1) << log;
    EXPECT_NE(log.find("Directory " + bad + " does not exist. Setting Log file path to " + logFile),
              std::string::npos)
        << log;
}

TEST_F(ConfigMgrTest, PasswordForms) {
    qxString hashed;
    ASSERT_EQ(HashPassword("other", hashed), 1);
    const std::string pbkdf2 = hashed.GetText();
    ASSERT_TRUE(IsPbkdf2(pbkdf2)) << pbkdf2;
    // A stored value counts as hashed when it is exactly 32 hex digits or has the PBKDF2 form;
    // anything else that is not empty is hashed at start. An empty password stays empty.
    struct Case {
        std::string stored;
        bool hashed;
    } cases[] = {
        {"secret", true},
        {"5EBE2294ECD0E0F08EAB7690D2A6EE6", true},  // 31 digits: plain text
        {"5ebe2294ecd0e0f08eab7690d2a6ee6z", true},  // 32 characters, not all hex
        {kMd5, false},
        {pbkdf2, false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string text = std::string("# comment\r\n[GENERAL]\r\nPassword=") + c.stored +
                                 "\r\nJSRuntime_count=20\r\nInstall_id=" + kId36;
        WriteIni(text);
        ConfigMgr cm;
        qxString held;
        cm.GetPassword(held);
        std::string now = IniText();
        if (c.hashed) {
            std::string value = IniValue(now, "Password");
            EXPECT_TRUE(IsPbkdf2(value)) << value;
            EXPECT_EQ(value, held.GetText());
            // The test does not know the resulting text in advance, so it checks the form, the
            // match with the value in memory and that the original password still verifies.
            EXPECT_TRUE(VerifyPassword(c.stored.c_str(), value.c_str()));
            EXPECT_EQ(now.rfind("# comment\r\n[GENERAL]\r\nPassword=", 0), 0u) << now;
            EXPECT_EQ(IniValue(now, "JSRuntime_count"), "20");
        } else {
            EXPECT_EQ(now, text);
            EXPECT_EQ(c.stored, held.GetText());
        }
    }
}

TEST_F(ConfigMgrTest, NormalizeAfterReloadHashesPlainPassword) {
    WriteIni(std::string("Install_id=") + kId36 + "\r\nPassword=" + kMd5);
    ConfigMgr cm;
    // The call reports success although an MD5 value gives it nothing to do.
    EXPECT_EQ(cm.NormalizeIniPassword(), 1);
    EXPECT_EQ(IniValue(IniText(), "Password"), kMd5);

    // Another component writes a plain password; "-c" hashes it.
    WriteIni(std::string("Install_id=") + kId36 + "\r\nPassword=letmein");
    // Reloading takes the value from the file as it is, so the plain text is held until
    // NormalizeIniPassword replaces it in memory and in the file.
    cm.ReloadPassword();
    qxString held;
    cm.GetPassword(held);
    EXPECT_STREQ(held.GetText(), "letmein");
    EXPECT_EQ(cm.NormalizeIniPassword(), 1);
    cm.GetPassword(held);
    EXPECT_TRUE(IsPbkdf2(held.GetText()));
    EXPECT_EQ(IniValue(IniText(), "Password"), held.GetText());
    EXPECT_TRUE(VerifyPassword("letmein", held.GetText()));
}

TEST_F(ConfigMgrTest, OnDemandKeysAreReadFromTheFileNow) {
    WriteIni(std::string("Install_id=") + kId36);
    ConfigMgr cm;
    qxString page;
    EXPECT_EQ(cm.GetIniServerWarmupTime(), 10800);
    // The return value is the length of the text, here the 8 characters of "monitors", the default
    // for a missing key.
    EXPECT_EQ(cm.GetIniDefaultLandingPage(page), 8u);
    EXPECT_STREQ(page.GetText(), "monitors");

    WriteIni(std::string("Install_id=") + kId36 +
             "\r\nServer_warmup_time=3600\r\nDefault_landing_page=dashboard\r\nListen_address=::1");
    // The same object sees the new file without a reload, unlike the password, which needs
    // ReloadPassword.
    EXPECT_EQ(cm.GetIniServerWarmupTime(), 3600);
    cm.GetIniDefaultLandingPage(page);
    EXPECT_STREQ(page.GetText(), "dashboard");
    qxString addr;
    EXPECT_EQ(cm.ReadIniString("Listen_address", "", addr, 64), 3u);
    EXPECT_EQ(cm.ReadIniInt("Request_timeout", 30), 30);
}

TEST_F(ConfigMgrTest, DebugServerIsProcessWide) {
    WriteIni(std::string("Install_id=") + kId36 + "\r\nDebug_log_for_server=db7");
    ConfigMgr cm;
    qxString name;
    cm.GetDebugServer(name);
    EXPECT_STREQ(name.GetText(), "db7");
    cm.SetDebugServer("db8");

    // A later start without the key leaves the name that is set.
    WriteIni(std::string("Install_id=") + kId36);
    ConfigMgr other;
    other.GetDebugServer(name);
    EXPECT_STREQ(name.GetText(), "db8");
    // Clearing the name through one object is visible through the other, and it also leaves
    // nothing behind for later tests.
    other.SetDebugServer("");
    cm.GetDebugServer(name);
    EXPECT_STREQ(name.GetText(), "");
}

}  // namespace
