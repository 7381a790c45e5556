// The server as a child process: command line, stop signals, exit codes, the exit
// watchdog and the modes of what it creates.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/tlscert.h"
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

// The options the program has; the usage names every one of them.
const char* const kOptions[] = {"-c", "-d", "-s", "-l", "-v", "--version", "--set-admin-password", "-h", "--help"};

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    bool usageOnStdout;  // else on standard error
};

// Help and bad command lines end before anything is created: no configuration directory, no
// log, no unit file even when the bad argument comes after an action.
TEST(QorvalProcess, HelpAndBadCommandLinesStartNothing) {
    const CommandLineCase cases[] = {
        {"-h", {"-h"}, 0, true},
        {"--help", {"--help"}, 0, true},
        {"unknown option", {"-x"}, 2, false},
        {"misspelt long option", {"--verison"}, 2, false},
        {"word without a dash", {"help"}, 2, false},
        {"empty argument", {""}, 2, false},
        {"unknown option after an action", {"-c", "-x"}, 2, false},
        {"unknown option after a good one", {"-l", "-q"}, 2, false},
        {"help with an unknown option", {"-h", "-x"}, 2, false},
        {"help after the version", {"-v", "--help"}, 0, true},
    };
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppDataDir appData;
        const std::string units = appData.Path() + "/units";
        std::filesystem::create_directories(units);
        QorvalProcess qorval(appData, c.args,
                             {"QORVAL_SYSTEMD_UNIT_DIR=" + units, "QORVAL_SYSTEMCTL=/bin/false", "QORVAL_USERADD=/bin/false"},
                             QorvalProcess::StderrMode::kCapture);
        ASSERT_TRUE(qorval.Started());
        ASSERT_TRUE(qorval.WaitExit(10s));
        EXPECT_EQ(c.exitCode, qorval.ExitCode());
        const std::string usage = c.usageOnStdout ? qorval.Stdout() : qorval.Stderr();
        const std::string other = c.usageOnStdout ? qorval.Stderr() : qorval.Stdout();
        // A refusal names the argument on its first line, then the usage follows.
        const std::string first = c.usageOnStdout ? "" : "qorval: unknown option '" + c.args.back() + "'\n";
        EXPECT_EQ(first, usage.substr(0, first.size()));
        EXPECT_EQ(first.size(), usage.find("Usage: qorval")) << usage;
        for (const char* option : kOptions) EXPECT_NE(std::string::npos, usage.find(std::string(" ") + option)) << option;
        EXPECT_EQ("", other);
        EXPECT_FALSE(std::filesystem::exists(appData.Path() + "/Drevon")) << "the configuration directory was made";
        EXPECT_TRUE(std::filesystem::is_empty(units)) << "a unit was written";
    }
}

// The line to open the web interface follows the TLS setting: a first start over TLS names
// the https address and the initial password file, on standard output and in the log.
TEST(QorvalProcess, FirstStartOverTlsNamesTheHttpsAddress) {
    AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    const std::string cert = appData.Path() + "/web.crt", key = appData.Path() + "/web.key";
    ASSERT_TRUE(qvtest::MakeSelfSignedCertificate(cert, key));
    std::ofstream(appData.ConfigDir() + "/Qorval.ini", std::ios::app | std::ios::binary)
        << "Https_cert_file=" << cert << "\r\nHttps_key_file=" << key << "\r\n";
    QorvalProcess qorval(appData, {});
    ASSERT_TRUE(qorval.Started());
    const std::string line = "Open https://127.0.0.1:" + std::to_string(port) +
                             "/ and sign in as admin with the password in " + appData.ConfigDir() +
                             "/initial-admin-password";
    EXPECT_TRUE(qvtest::WaitForText(qorval.StdoutPath(), line + "\n", 20s)) << qorval.Stdout();
    EXPECT_TRUE(qvtest::WaitForText(appData.MainLog(), "Msg:" + line + "\n", 20s)) << appData.ReadMainLog();
    qorval.Signal(SIGTERM);
    ASSERT_TRUE(qorval.WaitExit(10s));
}

struct StopCase {
    const char* name;
    std::vector<std::string> args;
    int signo;
};

// Runs until started, sends the signal and expects the orderly stop with exit code 0.
// A start without its shipped definition files, or with one that cannot be read, stops before
// anything runs: one line naming the file on standard error and in the log, a failure status, and
// no definition file made in the configuration directory. "-c" refuses the same way.
TEST(QorvalProcess, MissingOrUnreadableDefinitionFilesStopTheStart) {
    namespace fs = std::filesystem;
    enum class Break { kMissing, kDirectory, kEmpty, kNotSQLite };
    struct Case {
        const char* name;
        std::string file;
        Break how;
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"counters missing", "Counters.def", Break::kMissing, {}, " is missing (install it beside Qorval.res)"},
        {"custom objects missing", "Udo.def", Break::kMissing, {}, " is missing (install it beside Qorval.res)"},
        {"counters missing, as the service", "Counters.def", Break::kMissing, {"-s"}, " is missing"},
        {"custom objects a directory", "Udo.def", Break::kDirectory, {}, " is not a definition file"},
        {"counters empty", "Counters.def", Break::kEmpty, {}, " is not a definition file"},
        {"custom objects not a database", "Udo.def", Break::kNotSQLite, {}, " is not a definition file"},
        {"install refused", "Counters.def", Break::kMissing, {"-c"}, " is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppDataDir appData;
        appData.ListenOnFreePort();
        // A copy of the server with its pack and the definition files, one of them broken.
        const std::string install = appData.Path() + "/install";
        fs::create_directories(install + "/bin");
        const std::string program = install + "/bin/qorval";
        fs::copy_file(QV_QORVAL_BIN, program);
        ASSERT_TRUE(qvtest::CopyShippedDefinitions(install + "/res"));
        fs::copy_file(fs::path(QV_QORVAL_BIN).parent_path() / ".." / "res" / "Qorval.res", install + "/res/Qorval.res");
        const std::string broken = install + "/res/" + c.file;
        fs::remove(broken);
        if (c.how == Break::kDirectory) fs::create_directory(broken);
        if (c.how == Break::kEmpty) std::ofstream(broken, std::ios::binary);
        if (c.how == Break::kNotSQLite) std::ofstream(broken, std::ios::binary) << "[GENERAL]\nnot a database at all\n";

        // systemctl and useradd stand in as /bin/true, so "-c" could never touch the machine.
        QorvalProcess qorval(appData, c.args,
                             {"NOTIFY_SOCKET=", "QORVAL_SYSTEMD_UNIT_DIR=" + appData.Path(), "QORVAL_SYSTEMCTL=/bin/true",
                              "QORVAL_USERADD=/bin/true"},
                             QorvalProcess::StderrMode::kCapture, program);
        ASSERT_TRUE(qorval.Started());
        ASSERT_TRUE(qorval.WaitExit(60s)) << appData.ReadMainLog();
        EXPECT_EQ(1, qorval.ExitCode());
        const std::string line = "Qorval cannot start: the definition file " + broken;
        const std::string err = qorval.Stderr();
        EXPECT_NE(std::string::npos, err.find(line + c.said)) << err;
        const std::string log = appData.ReadMainLog();
        EXPECT_NE(std::string::npos, log.find(" ErrMsg:" + line + c.said)) << log;
        EXPECT_EQ(std::string::npos, log.find(kStarted)) << log;
        EXPECT_EQ(std::string::npos, log.find("Open http")) << log;
        for (const std::string& name : qvtest::ShippedDefinitionNames())
            EXPECT_FALSE(fs::exists(appData.ConfigDir() + "/" + name)) << name << " was made in its place";
        EXPECT_FALSE(fs::exists(appData.Path() + "/qorval.service")) << "nothing installed";
        EXPECT_FALSE(fs::exists(appData.ConfigDir() + "/initial-admin-password"));
    }
}

TEST(QorvalProcess, StopSignalsRunTheStopRoutine) {
    const StopCase cases[] = {
        {"SIGTERM", {}, SIGTERM},
        {"SIGINT", {}, SIGINT},
        {"raw request logs", {"-l"}, SIGTERM},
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
    ASSERT_TRUE(qorval.WaitExit(30s));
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
    ASSERT_TRUE(qorval.WaitExit(30s));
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
    QorvalProcess qorval(appData, {}, {"QORVAL_TEST_STALL_STOP=1"}, QorvalProcess::StderrMode::kInherit, QV_QORVAL_TEST_BIN);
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

// The server as shipped holds none of the test hooks' variable names, so nothing in it reads
// them (the test server holds every one, so the names looked for are the ones in use); started
// with every hook set it ignores them: no delayed start, no stalled stop.
TEST(QorvalProcess, ShippedServerIgnoresTheTestHooks) {
    const std::string shipped = qvtest::ReadFile(QV_QORVAL_BIN);
    const std::string withHooks = qvtest::ReadFile(QV_QORVAL_TEST_BIN);
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(std::string::npos, shipped.find("QORVAL_TEST_"));
    const std::vector<std::string> hooks = {"QORVAL_TEST_STALL_STOP", "QORVAL_TEST_STARTUP_DELAY_MS",
                                            "QORVAL_TEST_CLOUD_OBJECTS"};
    for (const std::string& name : hooks) EXPECT_NE(std::string::npos, withHooks.find(name)) << name;

    AppDataDir appData;
    appData.ListenOnFreePort();
    const std::string objects = appData.Path() + "/cloud-objects.json";
    std::ofstream(objects) << "not JSON";
    QorvalProcess qorval(appData, {},
                         {"QORVAL_TEST_STALL_STOP=1", "QORVAL_TEST_STARTUP_DELAY_MS=120000",
                          "QORVAL_TEST_CLOUD_OBJECTS=" + objects});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), kStarted, 30s)) << appData.ReadMainLog();
    qorval.Signal(SIGTERM);
    // A stalled stop would never get here; the exit watchdog would end it with 1 after 15 s.
    ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), "Msg:Qorval Stopped!\n", 12s)) << appData.ReadMainLog();
    ASSERT_TRUE(qorval.WaitExit(60s));
    EXPECT_EQ(0, qorval.ExitCode());
    const std::string log = appData.ReadMainLog();
    EXPECT_TRUE(qvtest::InOrder(log, kStopLines)) << log;
    EXPECT_EQ(std::string::npos, log.find("Cloud objects file")) << log;
}

}  // namespace
