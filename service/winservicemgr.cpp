// WinServiceMgr: the action of the command line, the service layer over systemd and the stop
// routine.
#include "service/winservicemgr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <libssh/libssh.h>

#include "alerts/eventmgr.h"
#include "collect/historymgr.h"
#include "collect/udomgr.h"
#include "counters/countermgr.h"
#include "platform/qxservicecontrol.h"
#include "platform/qxtrace.h"
#include "reports/chartreaders.h"
#include "service/app.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "service/testhooks.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxlogger.h"
#include "src/qxresourcemgr.h"
#include "src/qxsnmptrap.h"
#include "src/qxstring.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "winservicemgr";

// Test-only: the stall hook makes the stop routine hang where saving the running profiler
// sessions can hang, so tests see the exit watchdog end the process (never in the server as
// shipped).
void StallIfAskedForTest() {
    const char* stall = GetTestHook(TestHook::kStallStop);
    if (!stall || strcmp(stall, "1") != 0) return;
    qxTrace("stop routine stalls");
    for (;;) pause();
}

// systemctl's status for a unit that is not loaded.
constexpr int kUnitNotLoaded = 5;

// What the service writes: the configuration, data and resource directories, and the main
// log's directory when the INI key QorvalLogPath moved it elsewhere.
struct ServiceDirectories {
    std::vector<std::string> writable;  // the unit's ReadWritePaths, resolved, each once
    std::vector<std::string> trees;     // given to the service account with everything below
    std::string companyDir;             // "<common folder>/Drevon" when it holds the configuration
    std::string logFile;                // the main log, when it lies outside those trees
};

std::string Resolved(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string out = real;
    free(real);
    return out;
}

bool IsBelow(const std::string& path, const std::string& dir) {
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

void AddOnce(std::vector<std::string>& list, const std::string& path) {
    if (path.empty()) return;
    for (const std::string& have : list) {
        if (have == path) return;
    }
    list.push_back(path);
}

void CollectServiceDirectories(ServiceDirectories& dirs) {
    qxString text;
    std::string config;
    if (g_ConfigMgr && g_ConfigMgr->GetConfigDir(text)) config = Resolved(text.GetText());
    if (config.empty() && PathMgr::GetConfigDir(text)) config = Resolved(text.GetText());
    std::string data;
    if (g_ConfigMgr && g_ConfigMgr->GetDataPath(text)) {
        // The service creates it at its first run; under the sandbox it could not.
        ConfigMgr::EnsureDirectory(text.GetText());
        data = Resolved(text.GetText());
    }
    std::string res;
    if (PathMgr::GetExeDir(text)) res = Resolved(std::string(text.GetText()) + "../res");

    for (const std::string& dir : {config, data, res}) {
        AddOnce(dirs.writable, dir);
        AddOnce(dirs.trees, dir);
    }
    if (!config.empty() && PathMgr::GetCommonAppDataDir(text)) {
        std::string company = Resolved(std::string(text.GetText()) + "/Drevon");
        if (!company.empty() && config == company + "/Qorval") dirs.companyDir = company;
    }
    if (g_ConfigMgr && g_ConfigMgr->GetLogFilePath(text)) {
        std::string log = text.GetText();
        size_t slash = log.rfind('/');
        std::string logDir = slash == std::string::npos ? std::string() : Resolved(log.substr(0, slash));
        if (!logDir.empty() && !(!config.empty() && IsBelow(logDir, config))) {
            AddOnce(dirs.writable, logDir);
            dirs.logFile = logDir + log.substr(slash);
        }
    }
}

// Run as root: the service account gets the directories it writes. The main log is created
// first when missing, so no line of this run leaves it to root.
int GiveDirectoriesToAccount(const ServiceDirectories& dirs, const char* user) {
    if (geteuid() != 0) return 1;
    uid_t uid;
    gid_t gid;
    if (!qxServiceControl::UserExists(user, &uid, &gid)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "QRVCreateService: account %s not found; the directories keep their owners", user);
        return 1;
    }
    qxString log;
    if (g_ConfigMgr && g_ConfigMgr->GetLogFilePath(log)) {
        int fd = open(log.GetText(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    for (const std::string& tree : dirs.trees) {
        if (!qxServiceControl::ChownTree(tree.c_str(), uid, gid)) return 0;
    }
    for (const std::string& one : {dirs.companyDir, dirs.logFile}) {
        if (!one.empty() && lchown(one.c_str(), uid, gid) != 0) {
            qxServiceControl::SetLastError(errno, one + ": " + strerror(errno));
            return 0;
        }
    }
    return 1;
}

template <class T>
void DeleteSlot(T*& slot) {
    T* object = slot;
    slot = nullptr;
    delete object;
}

}  // namespace

WinServiceMgr::WinServiceMgr() { qxTrace("WinServiceMgr::WinServiceMgr"); }

WinServiceMgr::~WinServiceMgr() { qxTrace("WinServiceMgr::~WinServiceMgr"); }

int WinServiceMgr::PerformAction(int action) {
    qxTrace("WinServiceMgr::PerformAction");
    App* app = GetApp();
    if (!app || !app->InitResources()) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "PerformAction: Unable to initialize resources before service startup");
        return 0;
    }
    CounterMgr::GetInstance()->Initialize();
    if (!g_ConfigMgr || !g_ConfigMgr->InitPreferences()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "PerformAction: Unable to initialize preferences");
        return 0;
    }
    switch (action) {
    case 0:
        return Run();
    case 1:
        return QRVCreateService();
    case 2:
        return QRVDeleteService();
    case 3:
        return QRVStartService();
    default:
        return 0;
    }
}

int WinServiceMgr::LogLastError(const char* message, int withSystemText) {
    const char* reason = withSystemText ? qxServiceControl::GetLastErrorText() : "";
    qxLogError(kSource, __LINE__, qxServiceControl::GetLastErrorCode(), nullptr, "%s\n%s", message, reason);
    return 0;
}

int WinServiceMgr::QRVCreateService() {
    qxTrace("WinServiceMgr::QRVCreateService");
    qxString exe;
    if (!PathMgr::GetModuleFileName(exe)) {
        qxServiceControl::SetLastError(ENOENT, "the program's path cannot be read from /proc/self/exe");
        qxLogError(kSource, __LINE__, -1, nullptr, "QRVCreateService: GetModuleFileNameEx failed");
        return LogLastError("GetModuleFileNameEx failed", 1);
    }
    ServiceDirectories dirs;
    CollectServiceDirectories(dirs);

    // The account first: the unit names it, and it owns what the service writes.
    const char* user = qxServiceControl::kServiceUser;
    if (!qxServiceControl::UserExists(user) && !qxServiceControl::CreateUser(user)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QRVCreateService: CreateService failed");
        return LogLastError("CreateService failed", 1);
    }
    if (!GiveDirectoriesToAccount(dirs, user)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QRVCreateService: CreateService failed");
        return LogLastError("CreateService failed", 1);
    }

    qxServiceControl::UnitSpec spec;
    spec.exe = exe.GetText();
    spec.user = user;
    qxString appData;
    if (const char* env = getenv("QORVAL_APPDATA")) {
        if (*env) {
            PathMgr::GetCommonAppDataDir(appData);
            spec.appData = Resolved(appData.GetText());
        }
    }
    spec.writablePaths = dirs.writable;
    std::string unit;
    int written = qxServiceControl::BuildUnitText(spec, unit) ? qxServiceControl::WriteUnit(unit) : 0;
    if (!written) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QRVCreateService: CreateService failed");
        return LogLastError("CreateService failed", 1);
    }
    if (written == 2) {
        qxString line;
        line.Sprintf("QRVCreateService: %s exists and is kept", qxServiceControl::GetUnitPath().c_str());
        qxLogMsg(line.GetText());
    }
    int status;
    if (!qxServiceControl::Systemctl({"daemon-reload"}, &status)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QRVCreateService: CreateService failed");
        return LogLastError("CreateService failed", 1);
    }
    // A service that runs already stays as it is and counts as started.
    if (!qxServiceControl::Systemctl({"enable", "--now", qxServiceControl::kUnitName}, &status)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QRVCreateService: StartService failed");
        return LogLastError("StartService failed", 1);
    }
    qxLogMsg("Qorval service installed and started");
    return 1;
}

int WinServiceMgr::QRVDeleteService() {
    qxTrace("WinServiceMgr::QRVDeleteService");
    if (!qxServiceControl::UnitExists()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QRVDeleteService: OpenService failed");
        return LogLastError("OpenService failed", 1);
    }
    int status;
    // Stopping a service that does not run succeeds; 5 means the unit is not loaded, which
    // is not running either.
    if (!qxServiceControl::Systemctl({"stop", qxServiceControl::kUnitName}, &status) && status != kUnitNotLoaded) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QRVDeleteService: ControlService failed");
        return LogLastError("ControlService failed while stopping", 1);
    }
    if (!qxServiceControl::Systemctl({"disable", qxServiceControl::kUnitName}, &status) ||
        !qxServiceControl::RemoveUnit() || !qxServiceControl::Systemctl({"daemon-reload"}, &status)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QRVDeleteService: DeleteService failed");
        return LogLastError("DeleteService failed", 1);
    }
    qxLogMsg("Qorval service stopped and removed");
    return 1;
}

int WinServiceMgr::QRVStartService() {
    qxTrace("WinServiceMgr::QRVStartService");
    // Ready as soon as the run begins: loading the servers may run long migrations, and the
    // listener answers with the waiting page meanwhile.
    if (qxServiceControl::Notify("READY=1") < 0) {
        qxLogError(kSource, __LINE__, -1, nullptr, "QRVStartService: Unable to notify the service manager");
        LogLastError("sd_notify READY=1 failed", 1);
    }
    qxTrace("service ready");
    int result = Run();
    qxServiceControl::Notify("STOPPING=1");
    qxTrace("service stopping");
    Shutdown();
    return result;
}

void WinServiceMgr::Shutdown() {
    qxTrace("WinServiceMgr::Shutdown");
    // Armed before anything that can wait without limit.
    if (App* app = GetApp()) app->StartExitWatchdog();

    qxLogMsg("Signaled to stop...");

    StallIfAskedForTest();
    if (g_ConfigMgr) {
        qxTrace("ConfigMgr::SaveRunningRTSessions");
        g_ConfigMgr->SaveRunningRTSessions();
        qxTrace("ConfigMgr::StopDiskMonitoring");
        g_ConfigMgr->StopDiskMonitoring();
    }

    if (App* app = GetApp()) app->SignalStop();

    // Every thread stops before the objects it uses are freed. Connection threads first: the
    // requests being answered finish (the exit watchdog bounds the wait); then the static files
    // they served from memory can go.
    ServiceMgr::WaitForConnections(UINT32_MAX);
    // The chart requests' kept connections to the servers' files close with them.
    ChartReaders::ReleaseAll();
    // No request runs any more: the profiler sessions of every server end now, while the
    // server list is whole, so that each session's watcher wakes at once and cleans up with the
    // list at hand (not later, while the list is being taken apart).
    if (g_ConfigMgr) {
        qxTrace("RealTimeSessionRegistry::StopAllSessions");
        std::vector<RealTimeSessionRegistry*> registries;
        g_ConfigMgr->VisitConnections([&](const ConnectionDetails& record) {
            if (record.rtSessions) registries.push_back(record.rtSessions);
            return 0;
        });
        for (RealTimeSessionRegistry* registry : registries) registry->StopAllSessions();
    }
    qxResourceMgr::FreeSharedCache();
    if (g_HistoryMgr) {
        g_HistoryMgr->StopAll();
        g_HistoryMgr->StopSnifferCacheService();
    }
    // No collection starts a notifier round any more: the running rounds end before the
    // objects they use (the server list, the counters, the script heaps) are freed.
    if (!EventMgr::StopAllRounds(8000)) qxLogMsg("Shutdown: notifier rounds still running");
    if (UdoMgr* udo = UdoMgr::PeekInstance()) {
        udo->StopCollection();
        UdoMgr::DestroyInstance();
    }

    // The servers' directories, for the checkpoint once their stores are closed.
    std::vector<std::string> storeDirectories;
    if (g_ConfigMgr) {
        g_ConfigMgr->VisitConnections([&](const ConnectionDetails& record) {
            if (record.directoryPath.GetLength()) storeDirectories.emplace_back(record.directoryPath.GetText());
            return 0;
        });
    }
    DeleteSlot(g_HistoryMgr);
    DeleteSlot(g_SessionMgr);
    if (g_ConfigMgr) {
        DeleteSlot(g_ConfigMgr);
        qxTrace("ConfigMgr deleted");
    }
    CounterMgr::DestroyInstance();
    UserMgr::FreeUserStore();
    // Every thread has ended and the stores are closed (without a checkpoint, to keep the
    // rounds quick): one pass now, so that the .data files alone hold the last commits.
    qxTrace("App::CheckpointStores");
    App::CheckpointStores(storeDirectories);

    if (App* app = GetApp()) app->ReleaseResources();
    if (g_AppRef) {
        DeleteSlot(g_AppRef);
        qxTrace("application reference deleted");
    }

    qxTrace("ssh_finalize");
    ssh_finalize();
    qxTrace("curl_global_cleanup");
    curl_global_cleanup();
    qxSnmpTrapMgr::Shutdown();

    qxLogMsg("Qorval Stopped!");
    qxTrace("Qorval Stopped!");

    App::LockLoggerTeardown();
    qxString_SetLogger(nullptr);
    const struct {
        qxLogger** slot;
        const char* step;
    } loggers[] = {
        {&g_SQLiteProfileLog, "SQLite-profile log deleted"},
        {&g_RequestLog, "request log deleted"},
        {&g_ResponseLog, "response log deleted"},
        {&g_MainLog, "main log deleted"},
    };
    for (const auto& logger : loggers) {
        if (!*logger.slot) continue;
        DeleteSlot(*logger.slot);
        qxTrace(logger.step);
    }
    App::UnlockLoggerTeardown();
}
