// The program's entry driven inside the test process: the creation order and the stop order
// of the process-wide objects, the options "-l" and "-s", and a stop asked for before the
// server's stop event exists.
#include "service/winstart.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/historymgr.h"
#include "collect/udomgr.h"
#include "platform/qxtrace.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "service/servicemgr.h"
#include "src/qxlogger.h"
#include "tests/common/scopedenv.h"
#include "tests/service/qorval_run.h"
#include "web/sessionmgr.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records every traced step; calls the test's action for each step in the thread of the step.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> steps;
    std::function<void(const std::string&)> onStep;
};
Recorder* g_recorder = nullptr;

void RecordStep(const char* step) {
    {
        std::lock_guard<std::mutex> guard(g_recorder->lock);
        g_recorder->steps.emplace_back(step);
    }
    if (g_recorder->onStep) g_recorder->onStep(step);
}

class QorvalMainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_appData.Path().empty());
        m_appDataEnv.Set("QORVAL_APPDATA", m_appData.Path().c_str());
        m_appData.ListenOnFreePort();
        g_recorder = &m_recorder;
        qxSetTraceHook(RecordStep);
    }

    void TearDown() override {
        qxSetTraceHook(nullptr);
        g_recorder = nullptr;
        // The stop routine armed the exit watchdog inside this process.
        App::CancelExitWatchdogsForTest();
        m_appDataEnv.Restore();
    }

    // Runs the entry with these arguments. A run that does not end within 30 s is stopped
    // from outside and reported as a failure.
    int RunMain(const std::vector<std::string>& args) {
        std::vector<std::string> argText{"qorval"};
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool rescued = false;
        std::thread rescuer([&] {
            std::unique_lock<std::mutex> guard(lock);
            if (!done.wait_for(guard, 30s, [&] { return finished; })) {
                rescued = true;
                ServiceMgr::Stop();
            }
        });
        int code = QorvalMain(static_cast<int>(argText.size()), argv.data());
        {
            std::lock_guard<std::mutex> guard(lock);
            finished = true;
        }
        done.notify_all();
        rescuer.join();
        EXPECT_FALSE(rescued) << "the run did not stop by itself";
        return code;
    }

    std::vector<std::string> Steps() {
        std::lock_guard<std::mutex> guard(m_recorder.lock);
        return m_recorder.steps;
    }

    qvtest::AppDataDir m_appData;
    Recorder m_recorder;
    qvtest::ScopedEnv m_appDataEnv;
};

TEST_F(QorvalMainTest, ForegroundRunCreatesAndStopsInTheFixedOrders) {
    struct Seen {
        int requestLogging = -1;
        std::string requestLog, responseLog, profileLog, workingDir;
        int stoppingWhileRunning = -1;
        int stoppingAtStopAll = -1;
        int snifferCacheAtStopAll = -1;
        int snifferCacheAfterStopAll = -1;
        int diskWatchWhileRunning = -1;
        int diskWatchAtSignalStop = -1;
    } seen;
    m_recorder.onStep = [&](const std::string& step) {
        if (step == "Qorval Started!") {
            seen.requestLogging = GetApp()->IsRequestLogging();
            seen.requestLog = g_RequestLog->GetPath();
            seen.responseLog = g_ResponseLog->GetPath();
            seen.profileLog = g_SQLiteProfileLog->GetPath();
            seen.workingDir = fs::current_path().string();
            seen.stoppingWhileRunning = GetApp()->IsStopping();
            seen.diskWatchWhileRunning = g_ConfigMgr->IsDiskMonitoringRunning();
            ServiceMgr::Stop();
        } else if (step == "HistoryMgr::StopAll" && g_HistoryMgr) {
            seen.stoppingAtStopAll = GetApp()->IsStopping();
            seen.snifferCacheAtStopAll = g_HistoryMgr->IsSnifferCacheServiceRunning();
        } else if (step == "App::SignalStop" && g_ConfigMgr) {
            seen.diskWatchAtSignalStop = g_ConfigMgr->IsDiskMonitoringRunning();
        } else if (step == "UdoMgr::StopCollection") {
            seen.snifferCacheAfterStopAll = g_HistoryMgr->IsSnifferCacheServiceRunning();
        }
    };

    EXPECT_EQ(0, RunMain({}));

    const std::vector<std::string> expected = {
        // start-up
        "App::App",
        "qxCrashHandler::qxCrashHandler",
        "qxCrashHandler::Install",
        "main log created",
        "response log created",
        "request log created",
        "SQLite-profile log created",
        "ConfigMgr created",
        "App::Init",
        "application reference created",
        "SessionMgr::SessionMgr",
        "HistoryMgr::HistoryMgr",
        "WinServiceMgr::WinServiceMgr",
        "qxSSLLocks::Init",
        "ssh_init",
        "working directory set",
        "UdoMgr::UdoMgr",
        "CounterMgr::CounterMgr",
        "stop-signal thread started",
        // the action
        "WinServiceMgr::PerformAction",
        "App::InitResources",
        "CounterMgr::Initialize",
        "ConfigMgr::InitPreferences",
        "ServiceMgr::Run",
        "ConfigMgr::LoadConnections",
        "ConfigMgr::RemoveOldEventsFile",
        "cache upkeep",
        "HistoryMgr::Start",
        "UdoMgr::StartCollection",
        "ConfigMgr::StartQorvalDiskMonitoringThread",
        "HistoryMgr::StartSnifferCacheService",
        "Qorval Started!",
        "ServiceMgr::Run returns",
        // the stop routine
        "WinServiceMgr::Shutdown",
        "App::StartExitWatchdog",
        "ConfigMgr::SaveRunningRTSessions",
        "ConfigMgr::StopDiskMonitoring",
        "App::SignalStop",
        "ServiceMgr::WaitForConnections",
        "RealTimeSessionRegistry::StopAllSessions",
        "HistoryMgr::StopAll",
        "HistoryMgr::StopSnifferCacheService",
        "UdoMgr::StopCollection",
        "UdoMgr::DestroyInstance",
        "HistoryMgr::~HistoryMgr",
        "SessionMgr::~SessionMgr",
        "ConfigMgr deleted",
        "CounterMgr::DestroyInstance",
        "UserMgr::FreeUserStore",
        "App::CheckpointStores",
        "App::ReleaseResources",
        "application reference deleted",
        "ssh_finalize",
        "curl_global_cleanup",
        "qxSnmpTrapMgr::Shutdown",
        "Qorval Stopped!",
        "SQLite-profile log deleted",
        "request log deleted",
        "response log deleted",
        "main log deleted",
        // end of main
        "stop-signal thread stopped",
        "WinServiceMgr::~WinServiceMgr",
        "App::Cleanup",
        "App::ReleaseResources",
        "UserMgr::FreeUserStore",
        "qxCrashHandler::~qxCrashHandler",
        "App::~App",
    };
    EXPECT_EQ(expected, Steps());

    // Every slot is empty again.
    EXPECT_EQ(nullptr, g_MainLog);
    EXPECT_EQ(nullptr, g_ResponseLog);
    EXPECT_EQ(nullptr, g_RequestLog);
    EXPECT_EQ(nullptr, g_SQLiteProfileLog);
    EXPECT_EQ(nullptr, g_ConfigMgr);
    EXPECT_EQ(nullptr, g_AppRef);
    EXPECT_EQ(nullptr, g_SessionMgr);
    EXPECT_EQ(nullptr, g_HistoryMgr);
    EXPECT_EQ(nullptr, g_ServiceMgr);
    EXPECT_EQ(nullptr, UdoMgr::PeekInstance());

    // Without "-l" the raw logs have no path; the profile log is set; the executable's
    // directory is the working directory.
    EXPECT_EQ(0, seen.requestLogging);
    EXPECT_EQ("", seen.requestLog);
    EXPECT_EQ("", seen.responseLog);
    EXPECT_EQ(m_appData.ConfigDir() + "/Qorval_SQLite_Profile.log", seen.profileLog);
    EXPECT_TRUE(fs::equivalent(seen.workingDir, fs::read_symlink("/proc/self/exe").parent_path()))
        << seen.workingDir;
    // The application stop event is set before the collection threads are stopped; the
    // sniffer-cache thread outlives StopAll and is gone before anything else is stopped.
    EXPECT_EQ(0, seen.stoppingWhileRunning);
    EXPECT_EQ(1, seen.stoppingAtStopAll);
    EXPECT_EQ(1, seen.snifferCacheAtStopAll);
    EXPECT_EQ(0, seen.snifferCacheAfterStopAll);
    // The disk watch runs once started and has ended (joined) before the application stops.
    EXPECT_EQ(1, seen.diskWatchWhileRunning);
    EXPECT_EQ(0, seen.diskWatchAtSignalStop);

    std::string log = m_appData.ReadMainLog();
    EXPECT_TRUE(qvtest::InOrder(log, {"Msg:Qorval Started!\n", "Msg:Qorval Signaled to stop!\n",
                                      "Msg:Signaled to stop...\n", "Msg:Qorval Stopped!\n"}))
        << log;
    // The first start made the user's custom-object definitions beside the INI file, 0600,
    // from the shipped copy of this build.
    struct stat udoDef {};
    EXPECT_EQ(0, stat((m_appData.ConfigDir() + "/Udo.def").c_str(), &udoDef));
    EXPECT_EQ(0600u, udoDef.st_mode & 0777);
    EXPECT_EQ(std::string::npos, log.find("Shipped custom-object definitions not found")) << log;
}

// "-l" and "-s" in either order: request logging with both raw-log paths, and the service
// run, which runs the stop routine itself (main does not log "Qorval Signaled to stop!").
TEST_F(QorvalMainTest, RequestLoggingWithServiceRunInEitherOrder) {
    const std::vector<std::vector<std::string>> orders = {{"-l", "-s"}, {"-s", "-l"}};
    for (const auto& args : orders) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        qvtest::AppDataDir appData;
        setenv("QORVAL_APPDATA", appData.Path().c_str(), 1);
        appData.ListenOnFreePort();
        {
            std::lock_guard<std::mutex> guard(m_recorder.lock);
            m_recorder.steps.clear();
        }
        int requestLogging = -1;
        std::string requestLog, responseLog;
        m_recorder.onStep = [&](const std::string& step) {
            if (step != "Qorval Started!") return;
            requestLogging = GetApp()->IsRequestLogging();
            requestLog = g_RequestLog->GetPath();
            responseLog = g_ResponseLog->GetPath();
            ServiceMgr::Stop();
        };

        EXPECT_EQ(0, RunMain(args));

        EXPECT_EQ(1, requestLogging);
        EXPECT_EQ(appData.ConfigDir() + "/Qorval_Request.log", requestLog);
        EXPECT_EQ(appData.ConfigDir() + "/Qorval_Response.log", responseLog);
        std::vector<std::string> steps = Steps();
        auto at = [&](const char* step) { return std::find(steps.begin(), steps.end(), step) - steps.begin(); };
        EXPECT_LT(at("WinServiceMgr::QRVStartService"), at("ServiceMgr::Run"));
        EXPECT_LT(at("ServiceMgr::Run returns"), at("WinServiceMgr::Shutdown"));
        EXPECT_EQ(1, std::count(steps.begin(), steps.end(), "WinServiceMgr::Shutdown"));
        std::string log = appData.ReadMainLog();
        EXPECT_TRUE(qvtest::InOrder(log, {"Msg:Qorval is Starting ... !\n", "Msg:Qorval Started!\n",
                                          "Msg:Signaled to stop...\n", "Msg:Qorval Stopped!\n"}))
            << log;
        EXPECT_EQ(std::string::npos, log.find("Qorval Signaled to stop!")) << log;
    }
}

// A stop asked for before the server's stop event exists is remembered: the run starts and
// returns at once instead of waiting.
TEST_F(QorvalMainTest, StopBeforeTheRunIsHonouredOnceItRuns) {
    int stopResult = -1;
    m_recorder.onStep = [&](const std::string& step) {
        if (step == "stop-signal thread started") stopResult = ServiceMgr::Stop();
    };

    EXPECT_EQ(0, RunMain({}));

    EXPECT_EQ(0, stopResult) << "the stop found a listener mutex before the run";
    std::vector<std::string> steps = Steps();
    auto at = [&](const char* step) { return std::find(steps.begin(), steps.end(), step) - steps.begin(); };
    EXPECT_LT(at("Qorval Started!"), at("ServiceMgr::Run returns"));
    EXPECT_LT(at("ServiceMgr::Run returns"), static_cast<long>(steps.size()));
}

}  // namespace
