// Process entry, start-up and shut-down.
#include "service/winstart.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libssh/libssh.h>

#include "collect/historymgr.h"
#include "collect/udomgr.h"
#include "counters/countermgr.h"
#include "platform/qxplatform.h"
#include "platform/qxtrace.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "service/winservicemgr.h"
#include "src/qxcrashhandler.h"
#include "src/qxlogger.h"
#include "src/qxprogramversion.h"
#include "src/qxstring.h"
#include "src/qxthread.h"
#include "src/qxutil.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "winstart";
const char* const kVersion = qxProgramVersion::kText;

enum Action { kRun = 0, kCreateService = 1, kDeleteService = 2, kStartService = 3 };

// Stop signals end the run through the server's stop event in every mode.
void OnStopSignal(int) { ServiceMgr::Stop(); }

qxLogger* NewLogger(const char* step) {
    qxLogger* logger = new qxLogger(kVersion);
    qxTrace(step);
    return logger;
}

// The options the program has, in the order of the usage text. An argument that is none of
// them is a bad command line.
const char* const kOptions[] = {"-c", "-d", "-s", "-l", "-v", "--version", "--set-admin-password", "-h", "--help"};

const char kUsage[] =
    "Usage: qorval [option...]\n"
    "Without an option the server runs in the foreground until Ctrl-C or SIGTERM.\n"
    "\n"
    "  -c                    install the systemd service qorval.service and start it (as root)\n"
    "  -d                    stop and remove the systemd service (as root)\n"
    "  -s                    run under systemd (the service's own command line)\n"
    "  -l                    also write the raw request and response logs (for debugging only)\n"
    "  -v, --version         print the version and exit\n"
    "  --set-admin-password  read a new administrator password from standard input and exit\n"
    "  -h, --help            print this help and exit\n";

bool IsOption(const char* arg) {
    for (const char* option : kOptions)
        if (strcmp(arg, option) == 0) return true;
    return false;
}

// Before anything is created: a bad command line gets the usage on standard error and exit
// code 2, "-h"/"--help" the usage on standard output and 0. -1 when the command line is good.
int CheckCommandLine(int argc, char** argv) {
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        if (!IsOption(argv[i])) {
            fprintf(stderr, "qorval: unknown option '%s'\n%s", argv[i], kUsage);
            return 2;
        }
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) help = true;
    }
    if (!help) return -1;
    fputs(kUsage, stdout);
    fflush(stdout);
    return 0;
}

// A running server holds an exclusive lock on its configuration directory for its whole run, so
// that the command-line password change can tell that one is running there. The descriptor
// (never inherited by child processes), or -1 when the lock is held elsewhere or the directory
// cannot be opened; *heldElsewhere tells which.
int LockConfigDirectory(const char* dir, bool* heldElsewhere) {
    *heldElsewhere = false;
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    *heldElsewhere = errno == EWOULDBLOCK;
    close(fd);
    return -1;
}

// The administrator password from standard input, refused while a server runs with this
// configuration directory: it reads the password at its start only, so a change written behind
// it would not apply, and the old password and sessions would go on working.
int SetAdminPassword(const char* configDir) {
    bool running = false;
    const int lock = LockConfigDirectory(configDir, &running);
    if (running) {
        fprintf(stderr,
                "A Qorval server is running with the configuration directory %s; nothing was changed.\n"
                "Stop it first (Ctrl-C, or \"systemctl stop qorval\" for the service) and run this again, or "
                "change the password in the web interface (\"Change password\" in the user menu).\n",
                configDir);
        fflush(stderr);
        qxLogMsg("The administrator password was not changed from the command line: a server is running.");
        return 1;
    }
    const int result = UserMgr::SetAdminPasswordFromInput(stdin);
    if (lock >= 0) close(lock);
    return result;
}

// The shipped definition files beside the resource pack must be there and be SQLite files the
// service can read: without them it would run without counters or custom objects and make
// empty files of its own in their place. 1 when both are; else one line naming the file, on
// standard error and in the main log, and 0.
int ShippedDefinitionsReadable() {
    static unsigned (*const kPaths[])(qxString&) = {PathMgr::GetCountersDefPath, PathMgr::GetUdoDefPath};
    for (auto pathOf : kPaths) {
        qxString path;
        pathOf(path);
        {
            // Named without the "bin/.." the program's place gives it, when its folder exists.
            std::string text = path.GetText();
            const size_t slash = text.rfind('/');
            if (slash != std::string::npos && slash > 0) {
                if (char* dir = realpath(text.substr(0, slash).c_str(), nullptr)) {
                    path.SetAs((std::string(dir) + text.substr(slash)).c_str());
                    free(dir);
                }
            }
        }
        qxString line;
        int code = 0;
        const int fd = open(path.GetText(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            code = errno;
            if (code == ENOENT)
                line.Sprintf("Qorval cannot start: the definition file %s is missing (install it beside Qorval.res)",
                             path.GetText());
            else
                line.Sprintf("Qorval cannot start: the definition file %s cannot be read: %s", path.GetText(),
                             strerror(code));
        } else {
            static const char kHeader[] = "SQLite format 3";  // with its terminating zero: 16 bytes
            char head[sizeof kHeader] = {};
            struct stat st;
            ssize_t got = 0;
            if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && (got = pread(fd, head, sizeof head, 0)) < 0)) {
                code = errno;
                line.Sprintf("Qorval cannot start: the definition file %s cannot be read: %s", path.GetText(),
                             strerror(code));
            } else if (!S_ISREG(st.st_mode) || got != static_cast<ssize_t>(sizeof head) ||
                       memcmp(head, kHeader, sizeof head) != 0) {
                code = -1;
                line.Sprintf("Qorval cannot start: the definition file %s is not a definition file (no SQLite "
                             "database; install the one built with Qorval.res)",
                             path.GetText());
            }
            close(fd);
        }
        if (code != 0) {
            qxLogError(kSource, __LINE__, code, nullptr, "%s", line.GetText());
            fprintf(stderr, "%s\n", line.GetText());
            fflush(stderr);
            return 0;
        }
    }
    return 1;
}

// Undoes the start-up when App::Init failed: the libraries it started, the configuration
// manager and the loggers.
void EndFailedStart(App& app) {
    app.Cleanup();
    delete g_ConfigMgr;
    g_ConfigMgr = nullptr;
    qxString_SetLogger(nullptr);
    qxLogger** slots[] = {&g_SQLiteProfileLog, &g_RequestLog, &g_ResponseLog, &g_MainLog};
    for (qxLogger** slot : slots) {
        qxLogger* logger = *slot;
        *slot = nullptr;
        delete logger;
    }
}

}  // namespace

int QorvalMain(int argc, char** argv) {
    const int refused = CheckCommandLine(argc, argv);
    if (refused >= 0) return refused;

    qxPlatform::PrepareProcess();

    App app;

    qxCrashHandler crashHandler;
    qxString configDir;
    PathMgr::GetConfigDir(configDir);
    qxString appName;
    appName.Sprintf("Qorval %s", kVersion);
    crashHandler.Install(configDir.GetText(), appName.GetText());

    g_MainLog = NewLogger("main log created");
    g_ResponseLog = NewLogger("response log created");
    g_RequestLog = NewLogger("request log created");
    g_SQLiteProfileLog = NewLogger("SQLite-profile log created");
    qxString_SetLogger(g_MainLog);

    g_ConfigMgr = new ConfigMgr();
    qxTrace("ConfigMgr created");
    // The INI may have moved the main log; a crash message goes where the log now is.
    qxCrashHandler::SetLogPath(g_MainLog->GetPath());

    if (!app.Init()) {
        // A script heap could not be created (logged): nothing else starts.
        EndFailedStart(app);
        return 1;
    }
    g_AppRef = new App*(&app);
    qxTrace("application reference created");

    g_SessionMgr = new SessionMgr();
    g_HistoryMgr = new HistoryMgr();
    WinServiceMgr* serviceMgr = new WinServiceMgr();
    g_ServiceMgr = serviceMgr;

    qxSSLLocks::Init();
    qxTrace("qxSSLLocks::Init");
    ssh_init();
    qxTrace("ssh_init");

    qxString exeDir;
    PathMgr::GetExeDir(exeDir);
    qxString profileLog;
    profileLog.Sprintf("%s/Qorval_SQLite_Profile.log", configDir.GetText());
    g_SQLiteProfileLog->SetPath(profileLog);
    if (exeDir.GetLength() && chdir(exeDir.GetText()) != 0)
        qxLogError(kSource, __LINE__, errno, nullptr, "main: Unable to change to directory %s", exeDir.GetText());
    qxTrace("working directory set");

    int action = kRun;
    bool serviceMode = false;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "-c") == 0) {
            if (!serviceMgr->SetAction(kCreateService, &action)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "main: Unable to create service");
                return 1;
            }
            g_ConfigMgr->NormalizeIniPassword();
        } else if (strcmp(arg, "-d") == 0) {
            if (!serviceMgr->SetAction(kDeleteService, &action)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "main: Unable to delete service");
                return 1;
            }
        } else if (strcmp(arg, "-s") == 0) {
            qxLogMsg("Qorval is Starting ... !");
            serviceMode = true;
            if (!serviceMgr->SetAction(kStartService, &action)) {
                qxLogError(kSource, __LINE__, -1, nullptr, "main: Unable to start service");
                return 1;
            }
        } else if (strcmp(arg, "-l") == 0) {
            app.SetRequestLogging();
            qxString path;
            path.Sprintf("%s/Qorval_Request.log", configDir.GetText());
            g_RequestLog->SetPath(path);
            path.Sprintf("%s/Qorval_Response.log", configDir.GetText());
            g_ResponseLog->SetPath(path);
        } else if (strcmp(arg, "--set-admin-password") == 0) {
            // The password comes from standard input, never from the command line.
            return SetAdminPassword(configDir.GetText());
        } else if (strcmp(arg, "-v") == 0 || strcmp(arg, "--version") == 0) {
            printf("Qorval version: %s\n", kVersion);
            fflush(stdout);
            return 0;
        }
    }

    // A start (or the install of one) needs the shipped definition files; without them nothing
    // is started and nothing is created in their place.
    const bool definitionsReady =
        !(action == kRun || action == kStartService || action == kCreateService) || ShippedDefinitionsReadable();

    // Created here, while main is the only thread, so no thread ever creates them.
    if (definitionsReady) {
        UdoMgr::CreateInstance();
        CounterMgr::CreateInstance();
    }

    if (!qxPlatform::StartStopSignalThread(OnStopSignal))
        qxLogError(kSource, __LINE__, -1, nullptr, "main: Unable to start the stop-signal thread");
    qxTrace("stop-signal thread started");

    // A first start without an administrator password makes one (initial-admin-password); the
    // listener names its file with the address to open.
    int directoryLock = -1;
    if (definitionsReady && (action == kRun || action == kStartService)) {
        bool heldElsewhere = false;
        directoryLock = LockConfigDirectory(configDir.GetText(), &heldElsewhere);
        if (heldElsewhere)
            qxLogError(kSource, __LINE__, -1, nullptr, "main: Another Qorval process holds the configuration directory %s",
                       configDir.GetText());
        std::string passwordFile;
        UserMgr::EnsureInitialAdminPassword(&passwordFile);
        ServiceMgr::SetInitialPasswordFile(passwordFile.c_str());
    }

    int performed = definitionsReady ? serviceMgr->PerformAction(action) : 0;

    // Under systemd the service's run ends with the stop routine itself; a start refused here
    // never got there.
    if (!serviceMode || !definitionsReady) {
        qxLogMsg("Qorval Signaled to stop!");
        WinServiceMgr::Shutdown();
    }

    // Stop has to be out of reach before the service object goes.
    qxPlatform::StopStopSignalThread();
    qxTrace("stop-signal thread stopped");
    g_ServiceMgr = nullptr;
    delete serviceMgr;
    app.Cleanup();
    // Key material written for libraries lives in the process's own temporary directory.
    RemoveProcessTempDir();
    if (directoryLock >= 0) close(directoryLock);
    return performed ? 0 : 1;
}
