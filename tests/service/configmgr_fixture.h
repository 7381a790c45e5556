// A ConfigMgr in a private QORVAL_APPDATA with its own main log, for the server-list and
// preferences tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "tests/common/scopedenv.h"
#include "tests/common/testenv.h"

namespace cfgtest {

using qvtest::ReadFile;

// Gives each test a fresh temporary root, with the application data and the executable path
// pointed into it and the global main log swapped for the fixture's own. Tests reach the manager
// through Cfg(), which makes it on first use, so a test can lay out files before that. TearDown
// undoes the process-wide changes before it deletes the root.
class ConfigMgrFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-configmgr-list-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // mkdtemp fills in tmpl in place; canonical then resolves symlinks, so paths built from
        // the root are real ones.
        m_root = std::filesystem::canonical(tmpl).string();
        m_appDataEnv.Set("QORVAL_APPDATA", (m_root + "/appdata").c_str());
        std::filesystem::create_directories(ConfigDir());
        std::filesystem::create_directories(m_root + "/app/bin");
        PathMgr::SetExePathForTest((m_root + "/app/bin/qorval").c_str());
        m_savedLog = g_MainLog;
        g_MainLog = &m_log;
    }
    void TearDown() override {
        // The manager goes first, while its log and paths are still in place.
        m_cfg.reset();
        g_MainLog = m_savedLog;
        PathMgr::SetExePathForTest(nullptr);
        qxSecretStore::UnloadKey();
        ConfigMgr::SetPreferencesBusyTimeoutForTest(0);
        m_appDataEnv.Restore();
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    // The configuration manager as the process makes it, with preferences.config migrated.
    ConfigMgr& Cfg() {
        if (!m_cfg) {
            m_cfg = std::make_unique<ConfigMgr>();
            // ASSERT cannot be used in a function that returns a value, so a failed start is
            // recorded and the caller still gets the manager.
            EXPECT_EQ(m_cfg->InitPreferences(), 1) << LogText();
        }
        return *m_cfg;
    }

    std::string ConfigDir() const { return m_root + "/appdata/Drevon/Qorval"; }
    std::string DataDir() const { return ConfigDir() + "/data"; }
    std::string PrefsPath() const { return ConfigDir() + "/preferences.config"; }
    std::string LogText() const { return ReadFile(ConfigDir() + "/Qorval.log"); }
    bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }
    int CountInLog(const std::string& text) const {
        std::string log = LogText();
        int n = 0;
        // The search resumes one character after each match, so overlapping matches count too.
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }

    std::string m_root;
    qvtest::ScopedEnv m_appDataEnv;
    qxLogger m_log{"Qorval"};
    qxLogger* m_savedLog = nullptr;
    std::unique_ptr<ConfigMgr> m_cfg;
};

}  // namespace cfgtest
