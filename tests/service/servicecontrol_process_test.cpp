// The service layer as the command line drives it: "-c" and "-d" against stand-in systemctl and
// useradd programs and a unit directory of the test (the machine's systemd is never touched),
// and "-s" under a stand-in service manager's notification socket.
#include "tests/common/buildpaths.h"
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/notify_socket.h"
#include "tests/service/qorval_run.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The newline at the end makes a search match the end of the message, so a longer message that
// merely begins this way does not count. The "-s" tests look for this line to tell a run that
// finished starting from one that stopped before that.
const char kStarted[] = "Msg:Qorval Started!\n";
// The order matters, because the tests hand this list to InOrder. The "-c" and "-d" tests expect
// these lines after success and after failure alike. The runs under "-s" are checked for the last
// two only.
const std::vector<std::string> kStopLines = {"Msg:Qorval Signaled to stop!\n", "Msg:Signaled to stop...\n",
                                             "Msg:Qorval Stopped!\n"};

// Splits at newlines and drops them. A final newline adds no empty entry, while a blank line in
// the middle is kept: "a\n\nb\n" gives "a", "", "b". Text without a final newline still yields its
// last line, since end then becomes the text's size and the next from lies past it. Empty text
// gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

bool ServiceAccountExists() { return getpwnam("qorval") != nullptr; }

// A folder with stand-ins for systemctl and useradd that write each call (program name and
// arguments) to calls.txt. A call whose arguments start with the text of QV_STUB_FAIL exits
// with QV_STUB_STATUS (default 1).
class ServiceManagerStandIn {
public:
    // Each script records its call before it decides whether to fail, so a refused call still
    // shows up in Calls(). The match covers the program name too: "systemctl stop" fails
    // "systemctl stop qorval.service" but not "systemctl disable qorval.service". An empty
    // QV_STUB_FAIL would match every call as a prefix, hence the -n test in the script.
    ServiceManagerStandIn() {
        fs::create_directories(UnitDir());
        for (const char* name : {"systemctl", "useradd"}) {
            std::string path = m_dir.Path() + "/" + name;
            // In the script "$*" joins the arguments with spaces, so the recorded text does not
            // show where one argument ends and the next begins.
            const std::string call = std::string(name) + " $*";
            // The stream is a temporary that is closed at the end of this statement, so the script
            // is complete before it is made executable and run.
            std::ofstream(path) << "#!/bin/sh\n"
                                << "echo \"" + call + "\" >> \"" + CallsFile() + "\"\n"
                                << "case \"" + call + "\" in\n"
                                << "  \"$QV_STUB_FAIL\"*) [ -n \"$QV_STUB_FAIL\" ] && exit \"${QV_STUB_STATUS:-1}\" ;;\n"
                                << "esac\nexit 0\n";
            chmod(path.c_str(), 0755);
        }
    }
    std::string UnitDir() const { return m_dir.Path() + "/units"; }
    std::string UnitFile() const { return UnitDir() + "/qorval.service"; }
    std::string CallsFile() const { return m_dir.Path() + "/calls.txt"; }
    std::vector<std::string> Calls() const { return Lines(qvtest::ReadFile(CallsFile())); }
    // Builds the environment that points a run at this folder. NOTIFY_SOCKET is set empty so that
    // a service manager around the test run itself is not notified. The status has an effect only
    // together with a failing call; with failing empty it is ignored.
    std::vector<std::string> Env(const std::string& failing = "", int status = 1) const {
        std::vector<std::string> env = {"QORVAL_SYSTEMD_UNIT_DIR=" + UnitDir(),
                                        "QORVAL_SYSTEMCTL=" + m_dir.Path() + "/systemctl",
                                        "QORVAL_USERADD=" + m_dir.Path() + "/useradd", "NOTIFY_SOCKET="};
        if (!failing.empty()) {
            env.push_back("QV_STUB_FAIL=" + failing);
            env.push_back("QV_STUB_STATUS=" + std::to_string(status));
        }
        return env;
    }

private:
    qvtest::AppDataDir m_dir;
};

// The values stay at -1 and an empty log when the process did not start or did not end in time, so
// such a run also fails the tests' checks for expected log text.
struct Outcome {
    int exitCode = -1;
    std::string log;
};

// Runs the program to its end and reads the log only after the exit, so the lines of the stop
// routine are in it. A run that lasts longer than 30 s is reported like one that never started.
Outcome RunQorval(const qvtest::AppDataDir& appData, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
    qvtest::QorvalProcess qorval(appData, args, env);
    Outcome run;
    if (!qorval.Started() || !qorval.WaitExit(30s)) return run;
    run.exitCode = qorval.ExitCode();
    run.log = appData.ReadMainLog();
    return run;
}

// The calls expected from a "-c" run that gets through, in order: the account has to exist before
// the service that runs under it is started, and systemd has to reread its units before it can
// enable a new one.
std::vector<std::string> InstallCalls() {
    std::vector<std::string> calls;
    if (!ServiceAccountExists())
        calls.push_back(
            "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
            "--comment Qorval monitoring service qorval");
    calls.push_back("systemctl daemon-reload");
    calls.push_back("systemctl enable --now qorval.service");
    return calls;
}

// Checks the exit status, the calls, the log and then the unit file itself, first line by line
// and, where the tool is installed, with systemd's own checker.
TEST(ServiceInstall, WritesTheUnitAndAsksSystemdToEnableAndStartIt) {
    qvtest::AppDataDir appData;
    appData.ListenOnFreePort();
    ServiceManagerStandIn systemd;

    Outcome run = RunQorval(appData, {"-c"}, systemd.Env());
    EXPECT_EQ(0, run.exitCode) << run.log;
    EXPECT_EQ(InstallCalls(), systemd.Calls());
    EXPECT_TRUE(qvtest::InOrder(run.log, {"Msg:Qorval service installed and started\n"}));
    EXPECT_TRUE(qvtest::InOrder(run.log, kStopLines)) << run.log;

    const std::string unit = qvtest::ReadFile(systemd.UnitFile());
    // The unit is expected to hold absolute paths with symbolic links resolved, so the expected
    // ones go through canonical as well. It throws for a path that does not exist.
    const std::string config = fs::canonical(appData.ConfigDir()).string();
    const std::string res = fs::canonical(fs::path(QV_QORVAL_BIN).parent_path() / "../res").string();
    for (const std::string& line :
         {std::string("ExecStart=\"") + fs::canonical(QV_QORVAL_BIN).string() + "\" -s", std::string("Type=notify"),
          std::string("User=qorval"), std::string("TimeoutStopSec=300"), std::string("Restart=on-failure"),
          std::string("RestartSec=10"), std::string("NoNewPrivileges=yes"), std::string("ProtectSystem=strict"),
          std::string("ProtectHome=yes"), std::string("PrivateTmp=yes"),
          "Environment=\"QORVAL_APPDATA=" + fs::canonical(appData.Path()).string() + "\"",
          "ReadWritePaths=\"" + config + "\" \"" + config + "/data\" \"" + res + "\""}) {
        // The added newlines make this a match of whole lines: "Type=notify" is not found in
        // "Type=notify-reload". The one in front of the unit lets its first line match too.
        EXPECT_NE(std::string::npos, ("\n" + unit).find("\n" + line + "\n")) << line << "\n" << unit;
    }
    EXPECT_EQ(0644u, qvtest::Mode(systemd.UnitFile()));
    // ProtectSystem=strict leaves the file system read-only outside the listed paths, and a path
    // in ReadWritePaths without a leading "-" must exist when the service starts. The folder
    // therefore has to be made during the install.
    EXPECT_TRUE(fs::is_directory(appData.ConfigDir() + "/data")) << "the sandboxed service could not make it";

    // GTEST_SKIP returns from the test, so this part must stay last; failures recorded above still
    // count.
    if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    std::string out = appData.Path() + "/verify.txt";
    std::string command = "/usr/bin/systemd-analyze verify '" + systemd.UnitFile() + "' > '" + out + "' 2>&1";
    EXPECT_EQ(0, system(command.c_str())) << qvtest::ReadFile(out) << unit;
}

// The calls are the same as for a fresh install; only the writing of the unit is left out, and the
// log says so.
TEST(ServiceInstall, AnExistingUnitIsKeptAndStillStarted) {
    qvtest::AppDataDir appData;
    appData.ListenOnFreePort();
    ServiceManagerStandIn systemd;
    std::ofstream(systemd.UnitFile()) << "# the administrator's own unit\n";

    Outcome run = RunQorval(appData, {"-c"}, systemd.Env());
    EXPECT_EQ(0, run.exitCode) << run.log;
    EXPECT_EQ("# the administrator's own unit\n", qvtest::ReadFile(systemd.UnitFile()));
    EXPECT_EQ(InstallCalls(), systemd.Calls());
    EXPECT_NE(std::string::npos, run.log.find("qorval.service exists and is kept")) << run.log;
}

struct FailingStep {
    const char* label;
    std::string failing;  // the call that fails ("" : none)
    bool removeUnitDir;
    std::string line;    // the step's error line
    std::string reason;  // the start of the line with the reason
};

// Every step runs in fresh folders, so a unit or call left by one cannot affect the next. Failures
// up to the reload are logged as CreateService and a refused enable as StartService.
TEST(ServiceInstall, AFailingStepIsLoggedAndTheExitStatusSaysSo) {
    std::vector<FailingStep> steps = {
        {"unit directory missing", "", true, "QRVCreateService: CreateService failed",
         "CreateService failed No such file or directory"},
        {"reload refused", "systemctl daemon-reload", false, "QRVCreateService: CreateService failed",
         "CreateService failed "},
        {"start refused", "systemctl enable", false, "QRVCreateService: StartService failed", "StartService failed "},
    };
    // This failure can be provoked only where the account is missing, because useradd is not
    // called otherwise.
    if (!ServiceAccountExists())
        steps.push_back({"account not created", "useradd", false, "QRVCreateService: CreateService failed",
                         "CreateService failed "});
    for (const FailingStep& step : steps) {
        SCOPED_TRACE(step.label);
        qvtest::AppDataDir appData;
        appData.ListenOnFreePort();
        ServiceManagerStandIn systemd;
        if (step.removeUnitDir) fs::remove_all(systemd.UnitDir());

        Outcome run = RunQorval(appData, {"-c"}, systemd.Env(step.failing, 3));
        EXPECT_NE(0, run.exitCode) << run.log;
        EXPECT_TRUE(qvtest::HasErrorLine(run.log, "winservicemgr", -1, step.line)) << run.log;
        EXPECT_NE(std::string::npos, run.log.find("ErrMsg:" + step.reason)) << run.log;
        if (!step.failing.empty()) {
            EXPECT_NE(std::string::npos, run.log.find(": exit status 3")) << run.log;
        }
        EXPECT_TRUE(qvtest::InOrder(run.log, kStopLines)) << run.log;
        EXPECT_EQ(std::string::npos, run.log.find("installed and started")) << run.log;
    }
}

struct RemoveCase {
    const char* label;
    bool unitThere;
    std::string failing;
    int status;
    int exitCode;
    std::vector<std::string> calls;
    bool unitAfter;
    std::string line;
};

TEST(ServiceRemove, StopsDisablesRemovesAndReloads) {
    const std::vector<std::string> all = {"systemctl stop qorval.service", "systemctl disable qorval.service",
                                          "systemctl daemon-reload"};
    // Together the cases fix the order of the steps. A refused stop ends the run after one call,
    // and a refused disable after two, both with the unit still there. A refused reload finds the
    // unit already gone, so the file is deleted between disable and reload. Without a unit file no
    // systemctl call is made at all. Status 5 from stop does not end the run, while status 1 does.
    const RemoveCase cases[] = {
        {"installed", true, "", 0, 0, all, false, ""},
        {"not loaded counts as stopped", true, "systemctl stop", 5, 0, all, false, ""},
        {"stop refused", true, "systemctl stop", 1, 1, {all[0]}, true, "QRVDeleteService: ControlService failed"},
        {"disable refused",
         true,
         "systemctl disable",
         1,
         1,
         {all[0], all[1]},
         true,
         "QRVDeleteService: DeleteService failed"},
        {"reload refused", true, "systemctl daemon-reload", 1, 1, all, false, "QRVDeleteService: DeleteService failed"},
        {"not installed", false, "", 0, 1, {}, false, "QRVDeleteService: OpenService failed"},
    };
    for (const RemoveCase& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::AppDataDir appData;
        appData.ListenOnFreePort();
        ServiceManagerStandIn systemd;
        if (c.unitThere) std::ofstream(systemd.UnitFile()) << "[Service]\n";

        Outcome run = RunQorval(appData, {"-d"}, systemd.Env(c.failing, c.status));
        EXPECT_EQ(c.exitCode, run.exitCode) << run.log;
        EXPECT_EQ(c.calls, systemd.Calls());
        EXPECT_EQ(c.unitAfter, fs::exists(systemd.UnitFile()));
        if (c.line.empty()) {
            EXPECT_NE(std::string::npos, run.log.find("Msg:Qorval service stopped and removed\n")) << run.log;
        } else {
            EXPECT_TRUE(qvtest::HasErrorLine(run.log, "winservicemgr", -1, c.line)) << run.log;
        }
        EXPECT_TRUE(qvtest::InOrder(run.log, kStopLines)) << run.log;
    }
}

using qvtest::NotifySocket;

// The socket is bound before the program starts, so the first notification has a receiver. The
// test then follows one run through ready, started, signalled and stopped.
TEST(ServiceUnderSystemd, TellsTheServiceManagerWhenReadyAndWhenStopping) {
    qvtest::AppDataDir appData;
    appData.ListenOnFreePort();
    NotifySocket manager(appData.Path() + "/notify");
    ASSERT_TRUE(manager.Ok());
    // The run waits 3 s before it loads the servers: READY=1 must come before the run is done
    // starting.
    qvtest::QorvalProcess qorval(appData, {"-s"},
                                 {"NOTIFY_SOCKET=" + manager.Path(), "QORVAL_TEST_STARTUP_DELAY_MS=3000"},
                                 qvtest::QorvalProcess::StderrMode::kInherit, QV_QORVAL_TEST_BIN);
    ASSERT_TRUE(qorval.Started());
    EXPECT_EQ("READY=1", manager.Receive(20s));
    // The log is read as soon as READY=1 arrives, well within the 3 s delay. A start message
    // already present would mean that the notification came too late.
    EXPECT_EQ(std::string::npos, appData.ReadMainLog().find(kStarted)) << "ready only once the run started";
    ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), kStarted, 30s)) << appData.ReadMainLog();
    qorval.Signal(SIGTERM);
    EXPECT_EQ("STOPPING=1", manager.Receive(20s));
    ASSERT_TRUE(qorval.WaitExit(20s));
    EXPECT_EQ(0, qorval.ExitCode());
    std::string log = appData.ReadMainLog();
    EXPECT_TRUE(qvtest::InOrder(
        log, {"Msg:Qorval is Starting ... !\n", kStarted, "Msg:Signaled to stop...\n", "Msg:Qorval Stopped!\n"}))
        << log;
    // The process has ended by now, so a further message would already be waiting in the socket. A
    // short wait is enough to show that there were just the two.
    EXPECT_EQ("", manager.Receive(200ms)) << "nothing more";
}

TEST(ServiceUnderSystemd, AFailedRunStillStopsInOrderAndExitsNonZero) {
    qvtest::AppDataDir appData;
    appData.ListenOnFreePort();
    {
        // A first run lays down preferences.config; then an index takes the name of the SMTP
        // table, so the table cannot be created at the next start.
        qvtest::QorvalProcess first(appData, {});
        // The first run must have started fully, so that its tables exist, and must have ended
        // before the database is changed below.
        ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), kStarted, 30s)) << appData.ReadMainLog();
        first.Signal(SIGTERM);
        ASSERT_TRUE(first.WaitExit(20s));
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((appData.ConfigDir() + "/preferences.config").c_str(), &db));
        char* error = nullptr;
        // SQLite keeps tables and indexes in one set of names, so the table has to be dropped
        // before an index can take its name.
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db,
                                          "DROP TABLE smtp_details; CREATE TABLE qv_taken(x);"
                                          " CREATE INDEX smtp_details ON qv_taken(x);",
                                          nullptr, nullptr, &error))
            << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
    // Both runs write to the same log. Cutting it here keeps the first run's start message out of
    // the checks below, which require that the second run never logs one.
    const size_t before = appData.ReadMainLog().size();
    NotifySocket manager(appData.Path() + "/notify");
    ASSERT_TRUE(manager.Ok());
    qvtest::QorvalProcess qorval(appData, {"-s"}, {"NOTIFY_SOCKET=" + manager.Path()});
    ASSERT_TRUE(qorval.Started());
    // Readiness is reported before the servers are loaded, so a run that fails while loading them
    // still sends READY=1. STOPPING=1 then follows without any signal from the test.
    EXPECT_EQ("READY=1", manager.Receive(20s));
    EXPECT_EQ("STOPPING=1", manager.Receive(20s));
    ASSERT_TRUE(qorval.WaitExit(30s));
    EXPECT_NE(0, qorval.ExitCode());
    std::string log = appData.ReadMainLog().substr(before);
    EXPECT_TRUE(qvtest::HasErrorLine(log, "servicemgr", -1, "Unable to retrieve SMTP settings")) << log;
    EXPECT_TRUE(qvtest::InOrder(log, {"Msg:Signaled to stop...\n", "Msg:Qorval Stopped!\n"})) << log;
    EXPECT_EQ(std::string::npos, log.find(kStarted)) << log;
}

// An empty NOTIFY_SOCKET has to count as no service manager, not as a notification that failed;
// the last check looks for that error. The run is ended with SIGINT, as Ctrl+C would in a
// terminal, and must stop as cleanly as on SIGTERM.
TEST(ServiceUnderSystemd, WithoutANotificationSocketItIsTheForegroundRun) {
    qvtest::AppDataDir appData;
    appData.ListenOnFreePort();
    qvtest::QorvalProcess qorval(appData, {"-s"}, {"NOTIFY_SOCKET="});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), kStarted, 30s)) << appData.ReadMainLog();
    qorval.Signal(SIGINT);
    ASSERT_TRUE(qorval.WaitExit(20s));
    EXPECT_EQ(0, qorval.ExitCode());
    std::string log = appData.ReadMainLog();
    EXPECT_TRUE(qvtest::InOrder(log, {kStarted, "Msg:Signaled to stop...\n", "Msg:Qorval Stopped!\n"})) << log;
    EXPECT_EQ(std::string::npos, log.find("Unable to notify")) << log;
}

}  // namespace
