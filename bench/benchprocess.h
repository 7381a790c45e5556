// The process as the server sets it up before it lists servers: a scratch configuration
// directory under /var/tmp, the main log, the preferences, the script heaps and the default
// counters; torn down in the server's order. A bench adds its servers on top; problem says
// what could not be set up.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "alerts/eventmgr.h"
#include "counters/countermgr.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "tests/common/buildpaths.h"

namespace benchprocess {

struct Process {
    std::string root;
    std::string problem;
    std::unique_ptr<App> app;

    // name: the scratch directory's prefix (the bench's name).
    explicit Process(const std::string& name) {
        std::string pattern = "/var/tmp/" + name + ".XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) {
            problem = "mkdtemp failed";
            return;
        }
        root = buffer.data();
        namespace fs = std::filesystem;
        setenv("QORVAL_APPDATA", (root + "/appdata").c_str(), 1);
        fs::create_directories(ConfigDir());
        fs::create_directories(root + "/app/bin");
        fs::create_directory_symlink(std::string(QV_BINARY_DIR) + "/res", root + "/app/res");
        PathMgr::SetExePathForTest((root + "/app/bin/qorval").c_str());
        g_MainLog = new qxLogger("8.9.7");
        g_MainLog->SetPath((ConfigDir() + "/Qorval.log").c_str());
        g_ConfigMgr = new ConfigMgr();
        if (!g_ConfigMgr->InitPreferences()) {
            problem = "InitPreferences failed";
            return;
        }
        app = std::make_unique<App>();
        if (!app->Init()) {
            problem = "App::Init failed";
            return;
        }
        g_AppRef = new App*(app.get());
        if (!CounterMgr::CreateInstance()->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                                                      (ConfigDir() + "/Counters.def").c_str()))
            problem = "the default counters did not load";
    }
    ~Process() {
        EventMgr::StopAllRounds(60000);
        ConfigMgr* cfg = g_ConfigMgr;
        g_ConfigMgr = nullptr;
        delete cfg;
        CounterMgr::DestroyInstance();
        delete g_AppRef;
        g_AppRef = nullptr;
        app.reset();
        qxSecretStore::UnloadKey();
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::string ConfigDir() const { return root + "/appdata/Drevon/Qorval"; }
};

}  // namespace benchprocess
