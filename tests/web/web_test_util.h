// Helpers of the web tests: a resource pack written from a list of files, the process-wide
// objects the dispatcher uses (made for one test and removed afterwards), a loopback server
// that hands every request to DispatchRequest, and raw HTTP exchanges.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/udomgr.h"
#include "counters/countermgr.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "service/servicemgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxresourcemgr.h"
#include "tests/common/buildpaths.h"
#include "tests/common/scopedenv.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/src/loopback_util.h"
#include "web/requestdispatch.h"
#include "web/loginlockout.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace webtest {

struct PackFile {
    std::string name;
    std::string bytes;
    int64_t mtime;
};

using qvtest::ReadFile;

// A resource pack with the builder's table and index.
inline bool WritePack(const std::string& path, const std::vector<PackFile>& files) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    bool ok = sqlite3_exec(db,
                           "CREATE TABLE resources (res_name TEXT NOT NULL, res_content BLOB, "
                           "res_lastwritetime INTEGER NOT NULL DEFAULT 0, change_flag INTEGER NOT NULL DEFAULT 0);"
                           "CREATE UNIQUE INDEX resources_lower_name ON resources (lower(res_name));",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO resources VALUES (?, ?, ?, 0)", -1, &stmt, nullptr) == SQLITE_OK;
    for (const PackFile& f : files) {
        if (!ok) break;
        sqlite3_bind_text(stmt, 1, f.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 2, f.bytes.data(), static_cast<int>(f.bytes.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 3, f.mtime);
        ok = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ok;
}

// Bytes that do not compress (a fixed pseudo-random sequence).
inline std::string Incompressible(size_t size) {
    std::string out(size, 0);
    uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

using loopback::Inflate;

// The objects a running server gives the dispatcher: the main log, ConfigMgr over a fresh
// application-data folder (with the INI text given), the App with the resource pack open and
// its files cached, the session table, the counter and custom-object managers.
class WebEnv {
public:
    explicit WebEnv(const std::vector<PackFile>& files, const std::string& iniText = "") : m_root("qv_web") {
        namespace fs = std::filesystem;
        m_appDataEnv.Set("QORVAL_APPDATA", (m_root.path + "/appdata").c_str());
        fs::create_directories(m_root.path + "/appdata");
        fs::create_directories(m_root.path + "/bin");
        fs::create_directories(m_root.path + "/res");
        if (!iniText.empty()) {
            fs::create_directories(ConfigDir());
            chmod((m_root.path + "/appdata/Drevon").c_str(), 0750);
            chmod(ConfigDir().c_str(), 0750);
            std::ofstream(ConfigDir() + "/Qorval.ini", std::ios::binary) << iniText;
            chmod((ConfigDir() + "/Qorval.ini").c_str(), 0600);
        }
        m_ok = WritePack(m_root.path + "/res/Qorval.res", files);
        if (!m_ok) m_error = "the pack could not be written";

        g_MainLog = new qxLogger("8.9.7");
        g_ConfigMgr = new ConfigMgr();
        if (m_ok && !g_ConfigMgr->InitPreferences()) {
            m_ok = false;
            m_error = "ConfigMgr::InitPreferences failed";
        }
        PathMgr::SetExePathForTest((m_root.path + "/bin/qorval").c_str());
        m_app = std::make_unique<App>();
        if (m_ok && !m_app->InitResources()) {
            m_ok = false;
            m_error = "App::InitResources failed";
        }
        g_AppRef = new App*(m_app.get());
        if (m_ok && !qxResourceMgr::LoadSharedCache(*m_app->GetResourceDB(), g_MainLog)) {
            m_ok = false;
            m_error = "the pack could not be cached";
        }
        g_SessionMgr = new SessionMgr();
        if (!UdoMgr::PeekInstance()) UdoMgr::CreateInstance();
        CounterMgr::CreateInstance();
    }

    ~WebEnv() {
        SetRouteObserverForTest(nullptr);
        // The user and role stores are process-wide: written back to this folder and freed, so
        // the next test loads its own.
        UserMgr::FreeUserStore();
        LoginLockout::Reset();
        UserMgr::SetClockForTest(nullptr);
        ServiceMgr::SetStartupGateForTest(0);
        SessionMgr* sessions = g_SessionMgr;
        g_SessionMgr = nullptr;
        delete sessions;
        qxResourceMgr::FreeSharedCache();
        m_app->ReleaseResources();
        delete g_AppRef;
        g_AppRef = nullptr;
        m_app.reset();
        PathMgr::SetExePathForTest(nullptr);
        CounterMgr::DestroyInstance();
        if (UdoMgr::PeekInstance()) UdoMgr::DestroyInstance();
        delete g_ConfigMgr;
        g_ConfigMgr = nullptr;
        qxLogger* log = g_MainLog;
        g_MainLog = nullptr;
        delete log;
        m_appDataEnv.Restore();
    }
    WebEnv(const WebEnv&) = delete;
    WebEnv& operator=(const WebEnv&) = delete;

    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    const std::string& Root() const { return m_root.path; }
    // Starts the counter manager on the build's shipped definition file and a user file of its
    // own that holds these user dashboards (each with chart 1 of both sides): the shipped
    // dashboards and these are what the pages list. An empty list leaves only the shipped ones.
    // Call once per environment.
    bool UseDashboards(const std::vector<std::string>& names) {
        CounterMgr* counters = CounterMgr::GetInstance();
        const std::string user = m_root.path + "/Counters.def";
        if (!counters->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(), user.c_str())) return false;
        for (const std::string& name : names)
            if (!counters->CreateDashboard(name.c_str(), "1", "1")) return false;
        return true;
    }
    std::string ConfigDir() const { return m_root.path + "/appdata/Drevon/Qorval"; }
    std::string ReadLog() const { return ReadFile(ConfigDir() + "/Qorval.log"); }
    App& GetApp() { return *m_app; }

private:
    qvtest::TempDir m_root;
    qvtest::ScopedEnv m_appDataEnv;
    std::unique_ptr<App> m_app;
    bool m_ok = false;
    std::string m_error;
};

// Accepts loopback connections and answers each as a connection thread of the server does
// (read one request, DispatchRequest, close), one at a time.
class DispatchServer {
public:
    DispatchServer() {
        if (!m_listener.Ok()) return;
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                if (!m_listener.Socket().WaitReadableMs(50)) continue;
                qxSocketHandle s = kInvalidSocket;
                if (!m_listener.Socket().Accept(&s)) continue;
                qxHttpRequest request(s, g_MainLog, nullptr, nullptr, 0);
                if (request.ReadRequest()) request.Dispatch(DispatchRequest, 0, nullptr);
            }
        });
    }
    ~DispatchServer() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    DispatchServer(const DispatchServer&) = delete;
    DispatchServer& operator=(const DispatchServer&) = delete;

    int Port() const { return m_listener.Port(); }

    // Sends the raw request and returns everything until the server closed.
    std::string Exchange(const std::string& raw) const {
        int fd = loopback::Connect(m_listener.Port());
        if (fd < 0) return "<connect failed>";
        loopback::SendAll(fd, raw);
        std::string reply = loopback::ReadAll(fd);
        close(fd);
        return reply;
    }
    std::string Get(const std::string& target, const std::string& headers = "") const {
        return Exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    }
    std::string Post(const std::string& target, const std::string& form, const std::string& headers = "") const {
        return Exchange("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form);
    }

private:
    loopback::Listener m_listener;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

}  // namespace webtest
