// The server as a child process: command line, stop signals, exit codes, the exit
// watchdog and the modes of what it creates.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/qorval_run.h"

using namespace std::chrono_literals;
using qvtest::AppDataDir;
using qvtest::QorvalProcess;

namespace {

const char kStarted[] = "Msg:Qorval Started!\n";
const std::vector<std::string> kStopLines = {"Msg:Qorval Signaled to stop!\n", "Msg:Signaled to stop...\n",
                                             "Msg:Qorval Stopped!\n"};

TEST(QorvalProcess, VersionOptionsPrintTheVersionAndStopNothing) {
    for (const char* option : {"-v", "--version"}) {
        SCOPED_TRACE(option);
        AppDataDir appData;
        appData.ListenOnFreePort();
        QorvalProcess qorval(appData, {option});
        ASSERT_TRUE(qorval.Started());
        ASSERT_TRUE(qorval.WaitExit(10s));
        EXPECT_EQ(0, qorval.ExitCode());
        EXPECT_EQ("Qorval version: 8.9.7\n", qorval.Stdout());
        std::string log = appData.ReadMainLog();
        EXPECT_EQ(std::string::npos, log.find("Signaled to stop"));
        EXPECT_EQ(std::string::npos, log.find("Qorval Started!"));
    }
}

struct StopCase {
    const char* name;
    std::vector<std::string> args;
    int signo;
};

// Runs until started, sends the signal and expects the orderly stop with exit code 0.
TEST(QorvalProcess, StopSignalsRunTheStopRoutine) {
    const StopCase cases[] = {
        {"SIGTERM", {}, SIGTERM},
        {"SIGINT", {}, SIGINT},
        {"unknown option ignored", {"-x"}, SIGTERM},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppDataDir appData;
        appData.ListenOnFreePort();
        QorvalProcess qorval(appData, c.args);
        ASSERT_TRUE(qorval.Started());
        ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), kStarted, 20s)) << appData.ReadMainLog();
        qorval.Signal(c.signo);
        ASSERT_TRUE(qorval.WaitExit(10s)) << "no exit within 10 s of the signal";
        EXPECT_EQ(0, qorval.ExitCode());
        std::string log = appData.ReadMainLog();
        std::vector<std::string> order{kStarted};
        order.insert(order.end(), kStopLines.begin(), kStopLines.end());
        EXPECT_TRUE(qvtest::InOrder(log, order)) << log;
    }
}

TEST(QorvalProcess, SecondActionIsRefusedBeforeAnythingRuns) {
    AppDataDir appData;
    appData.ListenOnFreePort();
    QorvalProcess qorval(appData, {"-c", "-d"});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(qorval.WaitExit(10s));
    EXPECT_EQ(1, qorval.ExitCode());
    std::string log = appData.ReadMainLog();
    EXPECT_TRUE(qvtest::HasErrorLine(log, "servicemgr", -1, "Too many arguments")) << log;
    EXPECT_TRUE(qvtest::HasErrorLine(log, "winstart", -1, "main: Unable to delete service")) << log;
    EXPECT_LT(log.find("Too many arguments"), log.find("main: Unable to delete service"));
    EXPECT_EQ(log.find("Too many arguments"), log.rfind("Too many arguments")) << "logged more than once";
    EXPECT_EQ(std::string::npos, log.find("Signaled to stop")) << log;
    EXPECT_EQ(std::string::npos, log.find("Qorval Started!")) << log;
}

// An action that fails still runs the stop routine, and the exit code says it failed.
TEST(QorvalProcess, FailedActionEndsWithExitCodeOne) {
    AppDataDir appData;
    appData.ListenOnFreePort();
    // No unit in an empty unit directory, and a systemctl that must never be reached: the
    // removal fails without touching the machine's systemd.
    std::filesystem::create_directories(appData.Path() + "/units");
    QorvalProcess qorval(appData, {"-d"},
                         {"QORVAL_SYSTEMD_UNIT_DIR=" + appData.Path() + "/units", "QORVAL_SYSTEMCTL=/bin/false",
                          "QORVAL_USERADD=/bin/false"});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(qorval.WaitExit(10s));
    EXPECT_EQ(1, qorval.ExitCode());
    std::string log = appData.ReadMainLog();
    EXPECT_TRUE(qvtest::InOrder(log, kStopLines)) << log;
    EXPECT_EQ(std::string::npos, log.find("Qorval Started!")) << log;
}

TEST(QorvalProcess, ConfigurationDirectoryAndMainLogModes) {
    AppDataDir appData;
    QorvalProcess qorval(appData, {});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), kStarted, 20s));
    qorval.Signal(SIGTERM);
    ASSERT_TRUE(qorval.WaitExit(10s));
    EXPECT_EQ(0750u, qvtest::Mode(appData.ConfigDir()));
    EXPECT_EQ(0600u, qvtest::Mode(appData.MainLog()));
}

// A stop routine that hangs is ended by the exit watchdog 15 s after the stop began.
TEST(QorvalProcess, ExitWatchdogEndsAHangingStop) {
    AppDataDir appData;
    appData.ListenOnFreePort();
    QorvalProcess qorval(appData, {}, {"QORVAL_TEST_STALL_STOP=1"});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), kStarted, 20s));
    auto stopAsked = std::chrono::steady_clock::now();
    qorval.Signal(SIGTERM);
    ASSERT_TRUE(qorval.WaitExit(60s)) << "the watchdog did not end the process";
    auto elapsed = std::chrono::steady_clock::now() - stopAsked;
    EXPECT_EQ(1, qorval.ExitCode());
    EXPECT_GE(elapsed, 14500ms) << "the watchdog fired early";
    std::string log = appData.ReadMainLog();
    EXPECT_TRUE(qvtest::HasErrorLine(log, "app", -1, "ExitAfterDefaultIntervalProc: Application terminated!")) << log;
    EXPECT_TRUE(qvtest::InOrder(log, {"Msg:Signaled to stop...\n", "ExitAfterDefaultIntervalProc"})) << log;
    EXPECT_EQ(std::string::npos, log.find("Qorval Stopped!")) << log;
}

}  // namespace
