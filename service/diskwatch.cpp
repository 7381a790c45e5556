// The disk-space watch of ConfigMgr: the thread that measures the volumes of the configuration
// and the data directory, the two low flags and measurements, and the mail recipients of every
// server for the low-disk notice.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <strings.h>

#include "alerts/eventmgr.h"
#include "platform/qxdiskspace.h"
#include "platform/qxtrace.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxjson.h"
#include "src/qxlogger.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "configmgr";

// Periods between rounds, the configuration directory's low mark and the repeat of a notice.
constexpr uint32_t kNormalPeriodMs = 300000;
// Used for the next wait as soon as either low flag is set, so a recovery or a failed notice is
// picked up after one minute instead of five.
constexpr uint32_t kLowPeriodMs = 60000;
// The limit is inclusive: 500 MB free counts as low, 501 MB does not.
constexpr uint64_t kConfigDirLowMB = 500;
constexpr int64_t kRepeatSeconds = 21600;

// Guards s_hooks, which a test may replace while a start is copying it.
std::mutex s_hooksLock;
DiskWatchHooks s_hooks;

// What the thread owns: its copies of the paths, the hooks in force when it started and its
// own state (the last notice times and whether the low-space line was written).
struct DiskWatchContext {
    ConfigMgr* cfg = nullptr;
    qxEvent* stopEvent = nullptr;
    std::string configDir;
    std::string dataDir;
    // A copy, so hooks set while the thread runs take effect at the next start and the loop can
    // read them without a lock.
    DiskWatchHooks hooks;
    std::string lastConfigAlert;  // Unix seconds as text; empty: none since the last recovery
    std::string lastDataAlert;
    // Set once the low-space line is written and reset by a delivered notice. While delivery keeps
    // failing, the line is therefore not repeated every minute.
    int lineLogged = 0;
};

// Text without leading digits, including empty text, yields 0, which the comparisons below treat
// as no space left.
uint64_t Megabytes(const qxString& text) { return strtoull(text.GetText(), nullptr, 10); }

// A notice is due when none went out for this shortage yet or the last one is 21600 s old; a
// clock set back sends nothing.
bool NoticeDue(std::string& last, int64_t now) {
    // With last at 1000000, a call at 1021599 is refused (21599 s) and one at 1021600 passes.
    if (!last.empty() && now - strtoll(last.c_str(), nullptr, 10) < kRepeatSeconds) return false;
    // The time is recorded before anything is sent, so the caller has to clear it again when
    // delivery fails.
    last = std::to_string(now);
    return true;
}

}  // namespace

// Null puts back empty hooks, which makes the thread use the real measurement, clock, notice and
// wait.
void ConfigMgr::SetDiskWatchHooksForTest(const DiskWatchHooks* hooks) {
    std::lock_guard<std::mutex> guard(s_hooksLock);
    s_hooks = hooks ? *hooks : DiskWatchHooks();
}

// Returns 1 with out filled, or 0 with out and device untouched. The device number lets the caller
// tell whether two directories share a volume; pass null if it is not needed.
int ConfigMgr::GetWindowsDriveInfo(DiskInfo& out, const char* dir, uint64_t* device) {
    qxDiskSpace::Volume volume;
    if (!qxDiskSpace::Query(dir, volume)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "GetWindowsDriveInfo: Error - (%lu) Failed to get disk info for Qorval root directory |%s|",
                   static_cast<unsigned long>(errno), dir ? dir : "");
        return 0;
    }
    // The shift by 20 turns bytes into whole megabytes, rounding down: 1073741823 bytes become
    // 1023.
    out.total.Sprintf("%" PRIu64, volume.totalBytes >> 20);
    // Free is what this service can still write: the blocks kept for root are not ours.
    out.free.Sprintf("%" PRIu64, volume.availableBytes >> 20);
    out.available.Sprintf("%" PRIu64, volume.availableBytes >> 20);
    if (device) *device = volume.device;
    return 1;
}

int ConfigMgr::IsConfigDirDiskLow() { return m_configDirDiskLow.load(); }

int ConfigMgr::IsDataDirDiskLow() { return m_dataDirDiskLow.load(); }

// The three texts are copied under the lock that the thread holds while storing them, so they come
// from the same round.
void ConfigMgr::GetConfigDirDiskInfo(DiskInfo& out) {
    m_diskInfoLock.Lock();
    out.total.SetAs(m_configDirDiskInfo.total);
    out.free.SetAs(m_configDirDiskInfo.free);
    out.available.SetAs(m_configDirDiskInfo.available);
    m_diskInfoLock.Unlock();
}

void ConfigMgr::GetDataDirDiskInfo(DiskInfo& out) {
    m_diskInfoLock.Lock();
    out.total.SetAs(m_dataDirDiskInfo.total);
    out.free.SetAs(m_dataDirDiskInfo.free);
    out.available.SetAs(m_dataDirDiskInfo.available);
    m_diskInfoLock.Unlock();
}

// Returns 1 if the thread was started or already exists, 0 if it could not be created.
// m_diskWatchLock is held throughout, so two concurrent callers cannot both create a thread.
int ConfigMgr::StartQorvalDiskMonitoringThread() {
    qxTrace("ConfigMgr::StartQorvalDiskMonitoringThread");
    m_diskWatchLock.Lock();
    if (m_diskThread) {
        m_diskWatchLock.Unlock();
        return 1;
    }
    auto* context = new DiskWatchContext;
    context->cfg = this;
    qxString dir;
    // The paths are read once here; a directory changed later is not measured until the thread is
    // stopped and started again.
    GetConfigDir(dir);
    context->configDir = dir.GetText();
    GetDataPath(dir);
    context->dataDir = dir.GetText();
    {
        std::lock_guard<std::mutex> guard(s_hooksLock);
        context->hooks = s_hooks;
    }
    // The event must exist before the thread does, because the context hands it over and the loop
    // waits on it.
    m_diskStopEvent = new qxEvent();
    context->stopEvent = m_diskStopEvent;
    auto* thread = new qxThread();
    if (!thread->Create(PR_USER_THREAD, CollectQorvalDiskInfo, context, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                        PR_JOINABLE_THREAD, 0)) {
        // The thread never ran, so the context is still ours to free. After a successful Create
        // the thread deletes it.
        delete thread;
        delete context;
        delete m_diskStopEvent;
        m_diskStopEvent = nullptr;
        m_diskWatchLock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "StartQorvalDiskMonitoringThread: Failed to start monitoring thread");
        return 0;
    }
    m_diskThread = thread;
    m_diskWatchLock.Unlock();
    return 1;
}

// Takes both pointers out under the lock but joins outside it, so IsDiskMonitoringRunning does not
// block while a round finishes. Without a running thread it does nothing.
void ConfigMgr::StopDiskMonitoring() {
    m_diskWatchLock.Lock();
    qxThread* thread = m_diskThread;
    qxEvent* stopEvent = m_diskStopEvent;
    m_diskThread = nullptr;
    m_diskStopEvent = nullptr;
    m_diskWatchLock.Unlock();
    if (!thread) return;
    stopEvent->Signal();
    // Bounded by the senders' time-outs, and in the stop routine by the exit watchdog.
    thread->Join();
    delete thread;
    // The thread waits on this event and passes it to the notice sender, so it may be freed only
    // after the join.
    delete stopEvent;
}

int ConfigMgr::IsDiskMonitoringRunning() {
    m_diskWatchLock.Lock();
    int running = m_diskThread != nullptr;
    m_diskWatchLock.Unlock();
    return running;
}

// Thread body. Each round measures both directories, publishes the figures, updates the low flags,
// sends a notice if one is due, then waits for the stop event or the next period. The first round
// runs at once, without an initial wait.
void ConfigMgr::CollectQorvalDiskInfo(void* arg) {
    qxThread::SetCurrentName("qv-diskwatch");
    auto* c = static_cast<DiskWatchContext*>(arg);
    ConfigMgr& cfg = *c->cfg;
    const DiskWatchHooks& hooks = c->hooks;
    // A restarted thread must not inherit a low flag from an earlier run; the change time is left
    // alone here.
    cfg.m_configDirDiskLow.store(0);
    cfg.m_dataDirDiskLow.store(0);

    for (;;) {
        DiskInfo config, data;
        uint64_t configDevice = 0, dataDevice = 0;
        int okC = hooks.measure ? hooks.measure(c->configDir.c_str(), config, configDevice)
                                : GetWindowsDriveInfo(config, c->configDir.c_str(), &configDevice);
        int okD = hooks.measure ? hooks.measure(c->dataDir.c_str(), data, dataDevice)
                                : GetWindowsDriveInfo(data, c->dataDir.c_str(), &dataDevice);
        // Measuring is done before the lock is taken, so readers wait only for the copying. A side
        // that failed keeps its previous figures.
        cfg.m_diskInfoLock.Lock();
        if (okC) {
            cfg.m_configDirDiskInfo.total.SetAs(config.total);
            cfg.m_configDirDiskInfo.free.SetAs(config.free);
            cfg.m_configDirDiskInfo.available.SetAs(config.available);
        }
        if (okD) {
            cfg.m_dataDirDiskInfo.total.SetAs(data.total);
            cfg.m_dataDirDiskInfo.free.SetAs(data.free);
            cfg.m_dataDirDiskInfo.available.SetAs(data.available);
        }
        cfg.m_diskInfoLock.Unlock();

        if (!okC && !okD) {
            qxLogError(kSource, __LINE__, -1, nullptr, "CollectQorvalDiskInfo: Unable to get disk info");
            // With no measurement at all neither side is reported low, and the next wait is the
            // normal period. The last notice times stay, so a brief failure does not trigger an
            // early repeat.
            cfg.m_configDirDiskLow.store(0);
            cfg.m_dataDirDiskLow.store(0);
        } else {
            // Read anew each round, so a changed setting applies without a restart. The value is
            // multiplied by 1024 to get megabytes: 2 makes 2048 MB low and 2049 MB not. A negative
            // value turns the data directory check off.
            const int threshold = cfg.GetFreeDiskThreshold();
            const int64_t now = hooks.now ? hooks.now() : static_cast<int64_t>(time(nullptr));
            int send = 0;
            // Sets or clears one side's flag; the change time moves only when the flag changes.
            auto judge = [&](std::atomic<int>& flag, std::string& lastAlert, bool low) {
                if (low) {
                    // exchange returns the old value, so the time is set on the step from 0 to 1
                    // and not on later low rounds.
                    if (flag.exchange(1) == 0) cfg.SetDiskStateChangeTime(now);
                    if (NoticeDue(lastAlert, now)) send = 1;
                } else {
                    if (flag.exchange(0) == 1) cfg.SetDiskStateChangeTime(now);
                    // Forgetting the last notice on recovery makes the next shortage due at once,
                    // even within 21600 s.
                    lastAlert.clear();
                }
            };
            const bool dataLow =
                okD && threshold >= 0 && Megabytes(data.free) <= static_cast<uint64_t>(threshold) * 1024u;
            // The device numbers mean something only if both measurements succeeded; otherwise
            // both could still be 0 and look equal.
            if (okC && okD && configDevice == dataDevice) {
                // One volume: only the data directory's threshold counts.
                if (cfg.m_configDirDiskLow.exchange(0) == 1) cfg.SetDiskStateChangeTime(now);
                judge(cfg.m_dataDirDiskLow, c->lastDataAlert, dataLow);
                // If the directories are later found on separate volumes, a shortage of the
                // configuration directory is then due immediately.
                c->lastConfigAlert.clear();
            } else {
                judge(cfg.m_configDirDiskLow, c->lastConfigAlert, okC && Megabytes(config.free) <= kConfigDirLowMB);
                judge(cfg.m_dataDirDiskLow, c->lastDataAlert, dataLow);
            }

            // One notice covers both sides: it carries both current flags even when only one side
            // was due.
            if (send) {
                const int configLow = cfg.m_configDirDiskLow.load();
                const int dataLowFlag = cfg.m_dataDirDiskLow.load();
                int delivered = hooks.notify
                                    ? hooks.notify(configLow, dataLowFlag, c->stopEvent)
                                    : EventMgr::ProcessDiskSpaceNotifications(configLow, dataLowFlag, c->stopEvent);
                if (!delivered) {
                    // Nobody was told: the next round tries again.
                    c->lastConfigAlert.clear();
                    // NoticeDue has already stored the time of this attempt; left in place, it
                    // would hold back the retry for 21600 s.
                    c->lastDataAlert.clear();
                } else {
                    c->lineLogged = 0;
                }
                // Runs after the reset above, so a delivered notice with the data directory low
                // writes the line again.
                if (cfg.m_dataDirDiskLow.load() == 1 && !c->lineLogged) {
                    qxLogError(kSource, __LINE__, -1, nullptr,
                               "Low Disk Space: You are running low on disk space on Ulmira's data store location.");
                    c->lineLogged = 1;
                }
            }
        }

        const uint32_t period =
            cfg.m_configDirDiskLow.load() || cfg.m_dataDirDiskLow.load() ? kLowPeriodMs : kNormalPeriodMs;
        // A nonzero result means stop; a time-out starts another round.
        int stop = hooks.wait ? hooks.wait(c->stopEvent, period) : c->stopEvent->Wait(period);
        if (stop) break;
    }
    delete c;
}

// ---------------------------------------------------------------------------------------------
// Mail recipients of every server

void ConfigMgr::AddMailRecipients(const char* text, qxDictionary& seen, qxString& list) {
    if (!text) return;
    std::string all = text;
    size_t from = 0;
    // After a trailing comma from equals the size; that pass sees an empty entry and ends at the
    // break below.
    while (from <= all.size()) {
        size_t comma = all.find(',', from);
        std::string entry = all.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        size_t first = entry.find_first_not_of(" \t\r\n");
        size_t last = entry.find_last_not_of(" \t\r\n");
        entry = first == std::string::npos ? std::string() : entry.substr(first, last - first + 1);
        if (!entry.empty() && strcasecmp(entry.c_str(), kPlaceholderMailRecipient) != 0 && !seen.Find(entry.c_str())) {
            seen.Insert(entry.c_str(), new int(1));
            if (list.GetLength()) list.Add(",");
            list.Add(entry.c_str());
        }
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
}

// Returns 1 with the joined list, which may be empty, or 0 with out untouched if the stop event is
// signalled between servers.
int ConfigMgr::GetAllMailRecipients(qxString& out, qxEvent* stopEvent) {
    // The two settings of every server, copied under the server-list lock.
    std::vector<std::pair<int, std::string>> servers;
    // Only copying happens under the lock; parsing and logging below work on the copies and do not
    // hold up users of the server list.
    m_listLock.ReadLock();
    for (int i = 0; i < m_configList.GetCount(); ++i) {
        const ConnectionDetails* entry = m_configList.PeekEntry(i);
        servers.emplace_back(entry->is_sendmail, std::string(entry->to_email.GetText(), entry->to_email.GetLength()));
    }
    m_listLock.Unlock();

    qxDictionary seen(0, qxDictionary::DeleteEntry);
    qxString list;
    static const char* const kGroups[] = {"All", "Critical", "Warning", "Other"};
    for (const auto& server : servers) {
        // A zero time-out only polls the event, so shutdown need not wait for the remaining
        // servers.
        if (stopEvent && stopEvent->Wait(0)) return 0;
        if (server.first != 1 || server.second.empty()) continue;
        // Text without a brace is taken as a plain comma-separated list, anything else as JSON
        // with one such list per group.
        if (server.second.find('{') == std::string::npos) {
            AddMailRecipients(server.second.c_str(), seen, list);
            continue;
        }
        qxJson json;
        // Unreadable JSON is logged and costs only this server's recipients.
        if (!json.Parse(server.second.c_str(), static_cast<int>(server.second.size()))) {
            qxString error;
            json.GetError(error);
            qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
            continue;
        }
        // The groups are merged in this fixed order; a missing one is skipped, and a recipient in
        // several groups is listed once, where first met.
        for (const char* group : kGroups) {
            qxString members;
            if (json.GetString(group, members)) AddMailRecipients(members.GetText(), seen, list);
        }
    }
    out.SetAs(list);
    return 1;
}
