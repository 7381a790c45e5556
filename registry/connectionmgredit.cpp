// ConnectionMgr: adding, editing and deleting servers, and the start and stop of a server's
// collection threads (through HistoryMgr when the service runs one).
//
// Changes of one server never overlap: add, edit and delete take the process-wide change lock
// for their whole run, and edit and delete hold the server's collection lock for writing while
// its threads are stopped and its entry is replaced or removed. An edit checks the new name and
// the rights before anything is stopped.
#include <string.h>
#include <strings.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alerts/eventmgr.h"
#include "alerts/notifycontent.h"
#include "collect/cachemgr.h"
#include "collect/historymgr.h"
#include "collect/udomgr.h"
#include "counters/countermgr.h"
#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "reports/chartreaders.h"
#include "service/configmgr.h"
#include "sniff/realtimeprofilermgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxthread.h"
#include "web/taglist.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "connectionmgr";

std::mutex g_changeLock;
std::function<void(const char*, const char*, int)> g_collectionObserver;
int g_idleWaitSeconds = 60;
int g_switchStoreFails = 0;

void Notify(const char* what, const char* name, int kind) {
    if (g_collectionObserver) g_collectionObserver(what, name, kind);
}

// Holds a server's collection lock for writing (when the record has one).
class CollectionWriteGuard {
public:
    explicit CollectionWriteGuard(qxRWLock* lock) : m_lock(lock) {
        if (m_lock) m_lock->WriteLock();
    }
    ~CollectionWriteGuard() { Release(); }
    void Release() {
        if (m_lock) m_lock->Unlock();
        m_lock = nullptr;
    }
    CollectionWriteGuard(const CollectionWriteGuard&) = delete;
    CollectionWriteGuard& operator=(const CollectionWriteGuard&) = delete;

private:
    qxRWLock* m_lock;
};

// Asks the users of the record to let go and waits, bounded, until none is left. 1 when idle.
int WaitUntilIdle(const ConnectionDetails& record) {
    if (record.stopEvents[0]) record.stopEvents[0]->Signal();
    if (!record.inUseCount) return 1;
    for (int waited = 0; record.inUseCount->load() != 0; waited += 100) {
        if (waited >= g_idleWaitSeconds * 1000) {
            qxLogError(kSource, __LINE__, -1, record.name.GetText(),
                       "The server is still in use after %d seconds; nothing was changed", g_idleWaitSeconds);
            if (record.stopEvents[0]) record.stopEvents[0]->Reset();
            return 0;
        }
        if (record.stopEvents[1])
            record.stopEvents[1]->Wait(100);
        else
            PR_Sleep(PR_MillisecondsToInterval(100));
    }
    return 1;
}

void ResetStopEvents(const ConnectionDetails& record) {
    for (qxEvent* event : record.stopEvents)
        if (event) event->Reset();
}

// Server changes need the configuration manager.
int HaveList() { return g_ConfigMgr != nullptr; }

}  // namespace

void ConnectionMgr::SetCollectionObserverForTest(std::function<void(const char*, const char*, int)> observer) {
    g_collectionObserver = std::move(observer);
}

void ConnectionMgr::SetIdleWaitForTest(int seconds) { g_idleWaitSeconds = seconds; }

int ConnectionMgr::StartServerCollection(const ConnectionDetails& record) {
    const char* name = record.name.GetText();
    auto start = [&](int kind) {
        Notify("start", name, kind);
        if (g_HistoryMgr) g_HistoryMgr->StartCollection(record, kind);
    };
    start(HistoryMgr::kMySQL);
    const char* os = record.server_os.GetText();
    if (record.is_sshneeded == 1 && (strcasecmp(os, "linux") == 0 || strcasecmp(os, "rds") == 0 ||
                                     strcasecmp(os, "gcs") == 0 || strcasecmp(os, "sky") == 0))
        start(HistoryMgr::kSystem);
    if (record.sniffer.sniffer_status == 1) {
        const int mode = record.sniffer.sniffer_is_processlist;
        start(mode == 1 ? HistoryMgr::kProcessListSniffer
                        : mode == 0 ? HistoryMgr::kProxySniffer : HistoryMgr::kPerformanceSchemaSniffer);
    }
    return 1;
}

int ConnectionMgr::StopServerCollection(const ConnectionDetails& record) {
    Notify("stop", record.name.GetText(), 0);
    const int stopped = g_HistoryMgr ? g_HistoryMgr->StopCollection(record.name.GetText()) : 1;
    // The pages' kept readers of the server's files close with the rounds' (an edit, a switch, a
    // rebuild, a delete); the next request opens them again.
    ChartReaders::ReleaseServer(record.directoryPath.GetText());
    return stopped;
}

int ConnectionMgr::Add(ConnectionDetails& record) {
    const int allStopped = g_ConfigMgr->GetDisableAllDataCollection();
    // Every added server, from the form or found by discovery, gets its notifier and cache
    // evaluator here.
    record.eventMgr = new EventMgr(record);
    record.cacheMgr = new CacheMgr(record);
    if (!g_ConfigMgr->Add(record)) {
        qxLogError(kSource, __LINE__, -1, record.name.GetText(), "Add: Unable to create new connection -- %s",
                   record.name.GetText());
        delete record.eventMgr;
        delete record.cacheMgr;
        record.eventMgr = nullptr;
        record.cacheMgr = nullptr;
        return 0;
    }
    qxString line;
    line.Sprintf("Added '%s' successfully!", record.name.GetText());
    qxLogMsg(line.GetText());
    if (record.is_capture != 1 || allStopped)
        g_ConfigMgr->SignalEventProcessing(record);
    else
        StartServerCollection(record);
    return 1;
}

int ConnectionMgr::AddFromForm() {
    if (!HaveList()) return 0;
    std::lock_guard<std::mutex> serialised(g_changeLock);
    UserMgr users(nullptr, 0);
    const char* name = m_request->GetParam("name")->GetText();
    if (!users.ValidateAction(m_sessionKey, UserMgr::kAllPermissions)) {
        qxLogError(kSource, __LINE__, -1, name,
                   "You don't have sufficient permission to add a server. Contact administrator to obtain permission.");
        return 0;
    }
    if (!IsValidServerName(name)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Add: the server name is empty or holds control characters");
        return 0;
    }
    if (!CheckFormPorts(m_formProblem)) {
        qxLogError(kSource, __LINE__, -1, name, "Add: %s", m_formProblem.GetText());
        return 0;
    }
    // "Duplicate" starts from the server named name_old: its secrets are kept on the same terms
    // as in an edit.
    ConnectionDetails stored;
    const char* oldName = m_request->GetParam("name_old")->GetText();
    const int haveStored = *oldName && g_ConfigMgr->GetConnectionDetails(oldName, stored);
    const int mayEdit = haveStored && users.ValidateAction(m_sessionKey, UserMgr::kServerEdit) &&
                        users.HasServerAccess(m_sessionKey, &stored);
    ConnectionDetails record;
    if (!ReadServerForm(record, haveStored ? &stored : nullptr, mayEdit, 0, m_formProblem) ||
        !RefuseLocalFiles(record, nullptr) || !CheckApplyToAllLocalFiles(name) ||
        !CheckPerfSchemaSniffer(record, nullptr, m_formProblem)) {
        qxLogError(kSource, __LINE__, -1, name, "Add: %s", m_formProblem.GetText());
        return 0;
    }
    if (const char* refused = RefusedLongQueryWatch(record, nullptr)) {
        m_formProblem.SetAs(refused);
        qxLogError(kSource, __LINE__, -1, name, "Add: %s", refused);
        return 0;
    }
    // A server that is itself a replica lists the servers it replicates from.
    if (atoi(m_request->GetParam("replenabled")->GetText()) != 0) {
        qxString masters;
        if (GetMasterHosts(record.mysql, masters)) record.master_server.SetAs(masters);
    }
    if (!Add(record)) return 0;
    if (IsApplyToAllRequested() && !ActionEdit()) return 0;
    RegisterTopology(record);
    // The scheduler reads the server list at every pass; it only needs starting when it did not
    // run for want of a server. Running custom queries are left alone.
    if (UdoMgr* udo = UdoMgr::PeekInstance()) udo->StartCollection();
    return 1;
}

void ConnectionMgr::RegisterTopology(const ConnectionDetails& record) {
    if (m_request->GetParam("register_all_slaves")->EqualsNoCase("on")) RegisterReplicationSlaves(record);
    if (m_request->GetParam("register_all_galera_nodes")->EqualsNoCase("on"))
        RegisterAllGaleraNodes(record, record.mysql);
}

int ConnectionMgr::EditFromForm() {
    if (!HaveList()) return 0;
    std::lock_guard<std::mutex> serialised(g_changeLock);
    UserMgr users(nullptr, 0);
    const char* oldName = m_request->GetParam("name_old")->GetText();
    const char* newName = m_request->GetParam("name")->GetText();
    ConnectionDetails stored;
    const int listed = g_ConfigMgr->GetConnectionDetails(oldName, stored);
    if (!users.ValidateAction(m_sessionKey, UserMgr::kServerEdit) || (listed && !users.HasServerAccess(m_sessionKey, &stored)) ||
        !CheckTagRights()) {
        m_formProblem.SetAs(
            "You don't have sufficient permission to edit server. Contact administrator to obtain permission.");
        qxLogError(kSource, __LINE__, -1, oldName, "%s", m_formProblem.GetText());
        return 0;
    }
    if (!listed) {
        m_formProblem.Sprintf("Server '%s' was not found; it may have been deleted meanwhile.", oldName);
        qxLogError(kSource, __LINE__, -1, oldName, "Edit: Connection with name '%s' not found", oldName);
        return 0;
    }
    if (!IsValidServerName(newName)) {
        m_formProblem.SetAs("The server name is empty or holds control characters.");
        qxLogError(kSource, __LINE__, -1, oldName, "Edit: the server name is empty or holds control characters");
        return 0;
    }
    if (!CheckFormPorts(m_formProblem)) {
        qxLogError(kSource, __LINE__, -1, oldName, "Edit: %s", m_formProblem.GetText());
        return 0;
    }
    // A rename onto another server is refused before anything of either server is touched.
    if (strcasecmp(newName, oldName) != 0 && g_ConfigMgr->FindConnectionIndex(newName) >= 0) {
        m_formProblem.Sprintf("A server named '%s' already exists; choose another name.", newName);
        qxLogError(kSource, __LINE__, -1, oldName, "Edit: Duplicate connection: %s", newName);
        return 0;
    }
    ConnectionDetails record;
    if (!ReadServerForm(record, &stored, 1, 1, m_formProblem)) {
        qxLogError(kSource, __LINE__, -1, oldName, "Edit: %s", m_formProblem.GetText());
        return 0;
    }
    // Local files are read by the collectors: only an administrator may point them there (a
    // local file the server already reads from the same path stays).
    if (!RefuseLocalFiles(record, &stored) || !CheckApplyToAllLocalFiles(newName) ||
        !CheckPerfSchemaSniffer(record, &stored, m_formProblem)) {
        qxLogError(kSource, __LINE__, -1, oldName, "Edit: %s", m_formProblem.GetText());
        return 0;
    }
    if (const char* refused = RefusedLongQueryWatch(record, &stored)) {
        m_formProblem.SetAs(refused);
        qxLogError(kSource, __LINE__, -1, oldName, "Edit: %s", refused);
        return 0;
    }
    CarryOverRuntimeState(record, stored);
    // A replica's masters are read again from the server itself.
    if (record.is_repl) {
        qxString masters;
        if (GetMasterHosts(record.mysql, masters)) record.master_server.SetAs(masters);
    }
    // The alert settings of a server with every channel off are what the form sent: a field the
    // form left out kept its stored value already (ReadServerForm).

    if (!ApplyEdit(oldName, record, stored)) {
        // Between the checks and the store another request may have deleted the server or
        // taken the new name; otherwise the server stayed busy or its store failed (logged).
        ConnectionDetails now;
        if (!g_ConfigMgr->GetConnectionDetails(oldName, now))
            m_formProblem.Sprintf("Server '%s' was not found; it may have been deleted meanwhile.", oldName);
        else if (strcasecmp(newName, oldName) != 0 && g_ConfigMgr->FindConnectionIndex(newName) >= 0)
            m_formProblem.Sprintf("A server named '%s' already exists; choose another name.", newName);
        else
            m_formProblem.Sprintf("Server '%s' could not be changed (it was still in use, or its settings could not "
                                  "be stored); nothing was changed. Please check Qorval.log for details.",
                                  oldName);
        return 0;
    }
    qxString line;
    line.Sprintf("'%s' edited successfully!", record.name.GetText());
    qxLogMsg(line.GetText());
    if (IsApplyToAllRequested() && !ActionEdit()) {
        if (!m_formProblem.GetLength())
            m_formProblem.Sprintf("'%s' was saved, but the settings could not be applied to every server with its "
                                  "tags. Please check Qorval.log for details.",
                                  record.name.GetText());
        return 0;
    }
    RegisterTopology(record);
    return 1;
}

void ConnectionMgr::CarryOverRuntimeState(ConnectionDetails& record, const ConnectionDetails& stored) {
    // The runtime part stays the server's own (the list keeps it for the listed entry).
    record.directoryPath.SetAs(stored.directoryPath);
    record.directoryId.SetAs(stored.directoryId);
    record.earliestSampleTime = stored.earliestSampleTime;
    record.ShareRuntimePart(stored);
    record.innodbSupport.SetAs(stored.innodbSupport);
}

int ConnectionMgr::ApplyEdit(const char* oldName, ConnectionDetails& record, const ConnectionDetails& stored) {
    // Stop, replace, restart.
    const int allStopped = g_ConfigMgr->GetDisableAllDataCollection();
    CollectionWriteGuard guard(record.collectionLock);
    if (!WaitUntilIdle(stored)) return 0;
    const int noted = g_ConfigMgr->GetDataCollectionState(stored);
    g_ConfigMgr->StoreDataCollectionState(oldName, 2);
    if (!StopServerCollection(stored)) {
        g_ConfigMgr->StoreDataCollectionState(oldName, noted);
        ResetStopEvents(stored);
        return 0;
    }
    record.collectionState = noted;
    if (!g_ConfigMgr->EditConnection(record, oldName, 1)) {
        // The stored server goes on as it was.
        qxLogError(kSource, __LINE__, -1, oldName, "Edit: Unable to edit connection -- %s", oldName);
        g_ConfigMgr->StoreDataCollectionState(oldName, noted);
        ResetStopEvents(stored);
        if (stored.is_capture == 1 && !allStopped && noted != 1) StartServerCollection(stored);
        return 0;
    }
    g_ConfigMgr->StoreDataCollectionState(record.name.GetText(), noted);
    ResetStopEvents(record);
    if (record.is_capture == 1 && !allStopped && noted != 1) {
        g_ConfigMgr->ClearCache(0, &record, 0);
        StartServerCollection(record);
    }
    return 1;
}

int ConnectionMgr::ApplySwitchedRecord(ConnectionDetails& record, qxString& failure) {
    CollectionWriteGuard guard(record.collectionLock);
    return StoreSwitchedRecord(record, failure);
}

int ConnectionMgr::StoreSwitchedRecord(ConnectionDetails& record, qxString& failure) {
    const std::string name = record.name.GetText();
    const int allStopped = g_ConfigMgr->GetDisableAllDataCollection();
    const int noted = g_ConfigMgr->GetDataCollectionState(record);
    g_ConfigMgr->StoreDataCollectionState(name.c_str(), 2);
    if (!g_ConfigMgr->EditConnection(record, name.c_str(), 0)) {
        qxLogError(kSource, __LINE__, -1, name.c_str(), "EditConnection");
        g_ConfigMgr->StoreDataCollectionState(name.c_str(), noted);
        failure.Sprintf("The change was not applied: the server list did not take the new settings of %s.",
                        name.c_str());
        return 0;
    }
    if (!StopServerCollection(record)) {
        qxLogError(kSource, __LINE__, -1, name.c_str(), "(n/a)");
        qxLogError(kSource, __LINE__, -1, name.c_str(),
                   "The switch of '%s' is in the server list but not stored: its collection did not stop",
                   name.c_str());
        failure.Sprintf("The collection of %s did not stop; the new switch holds until the next restart but is not "
                        "stored.",
                        name.c_str());
        return 0;
    }
    if (g_switchStoreFails || !g_ConfigMgr->EditConnection(record, name.c_str(), 1)) {
        qxLogError(kSource, __LINE__, -1, name.c_str(), "(n/a)");
        qxLogError(kSource, __LINE__, -1, name.c_str(),
                   "The switch of '%s' is in the server list but its settings file could not be written",
                   name.c_str());
        g_ConfigMgr->StoreDataCollectionState(name.c_str(), noted);
        failure.Sprintf("The settings file of %s could not be written; the new switch holds until the next restart "
                        "and its collection is stopped.",
                        name.c_str());
        return 0;
    }
    qxString line;
    line.Sprintf("Data collection for '%s' has been stopped!", name.c_str());
    qxLogMsg(line.GetText());
    if (record.is_capture == 1 && noted != 1 && !allStopped) {
        g_ConfigMgr->ClearCache(0, &record, 0);
        StartServerCollection(record);
        g_ConfigMgr->StoreDataCollectionState(name.c_str(), 0);
        line.Sprintf("Data collection for '%s' has been started!", name.c_str());
        qxLogMsg(line.GetText());
    } else {
        g_ConfigMgr->StoreDataCollectionState(name.c_str(), noted == 2 ? 0 : noted);
    }
    return 1;
}

void ConnectionMgr::SetSwitchStoreFailureForTest(int fail) { g_switchStoreFails = fail; }

int ConnectionMgr::DeleteServerLocked(ConnectionDetails& record) {
    const std::string nameText = record.name.GetText();
    const char* name = nameText.c_str();
    CollectionWriteGuard guard(record.collectionLock);
    if (!WaitUntilIdle(record)) {
        return 0;
    }
    if (!CounterMgr::GetInstance()->RemoveNotificationExceptionsOnServerDelete(record.directoryId.GetText())) {
        qxLogError(kSource, __LINE__, -1, name, "Delete: Unable to remove the notification exceptions of '%s'",
                   name);
        return 0;
    }
    g_ConfigMgr->StoreDataCollectionState(name, 2);
    if (!StopServerCollection(record)) {
        qxLogError(kSource, __LINE__, -1, name, "Delete: Unable to stop the collection of '%s'", name);
        g_ConfigMgr->StoreDataCollectionState(name, 0);
        ResetStopEvents(record);
        return 0;
    }
    // Its rounds are stopped and its events file is still there: the incidents its alerts
    // opened on PagerDuty are resolved now (bounded; one that does not go is logged), since no
    // recovery will ever come for them.
    EventMgr::ResolveIncidentsOfDeletedServer(record);
    // A directory left behind is logged; the server's own delete below then reports it.
    RealTimeProfilerMgr::RemoveServerSessions(name);
    g_ConfigMgr->RemoveConnectionDescription(record.directoryId.GetText());
    g_ConfigMgr->RemoveQueryOverview(record);
    g_ConfigMgr->RemoveEventProcessing(record);
    qxString directory, serverName, directoryId;
    directory.SetAs(record.directoryPath);
    serverName.SetAs(record.name);
    directoryId.SetAs(record.directoryId);
    // The list frees the entry's runtime part, the collection lock included: release it first.
    guard.Release();
    g_ConfigMgr->RemoveConnection(serverName.GetText());
    // Its notifier is gone (a round still running no longer reports): a failure of its last
    // round is no longer shown.
    g_ConfigMgr->SetNotificationFailed(0, directoryId.GetText());
    // No request finds the server any more: the chart requests' kept connections close now.
    ChartReaders::ReleaseServer(directory.GetText());
    HistoryMgr::DeleteServerData(directory.GetText(), serverName.GetText());
    ForgetServerRecordToken(directory.GetText());
    qxString line;
    line.Sprintf("Deleted '%s' successfully!", serverName.GetText());
    qxLogMsg(line.GetText());
    if (g_ConfigMgr->GetConnectionCount() == 0) {
        g_ConfigMgr->ResetCollectedDataSignal();
        g_ConfigMgr->ResetQueryOverviewReady();
    }
    return 1;
}

std::mutex& ConnectionMgr::ChangeLock() { return g_changeLock; }

int ConnectionMgr::DeleteServers(qxString& deleted) {
    if (!HaveList()) return 0;
    std::lock_guard<std::mutex> serialised(g_changeLock);
    UserMgr users(nullptr, 0);
    if (!users.ValidateAction(m_sessionKey, UserMgr::kAllPermissions)) {
        m_formProblem.SetAs(
            "You don't have sufficient permission to delete a server. Contact administrator to obtain permission.");
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", m_formProblem.GetText());
        return 0;
    }
    const int count = m_request->GetParamCount("server_name");
    if (count == 0 || (count == 1 && !m_request->GetParam("server_name")->GetLength())) {
        m_formProblem.SetAs("No server was named to delete (server_name).");
        qxLogError(kSource, __LINE__, -1, nullptr, "Delete: %s", m_formProblem.GetText());
        return 0;
    }
    int ok = 1;
    for (int i = 0; i < count && ok; ++i) {
        const char* name = m_request->GetParam("server_name", i)->GetText();
        ConnectionDetails record;
        if (!g_ConfigMgr->GetConnectionDetails(name, record) || !users.HasServerAccess(m_sessionKey, &record)) {
            qxLogError(kSource, __LINE__, -1, name, "Delete: Connection with name '%s' not found", name);
            m_formProblem.Sprintf("Connection with name '%s' not found", name);
            ok = 0;
            break;
        }
        ok = DeleteServerLocked(record);
        if (!ok) {
            m_formProblem.Sprintf("Unable to delete '%s': it is still in use or its collection did not stop. Please "
                                  "check Qorval.log for details.",
                                  name);
            break;
        }
        if (deleted.GetLength()) deleted.Add(", ");
        deleted.Add(name);
    }
    // What went before a failure stays deleted; the reply says so.
    if (!ok && deleted.GetLength()) {
        m_formProblem.Add(" Deleted before it: ");
        m_formProblem.Add(deleted);
        m_formProblem.Add(".");
    }
    if (g_ConfigMgr->GetConnectionCount() == 0) {
        g_ConfigMgr->ResetCollectedDataSignal();
        g_ConfigMgr->ResetQueryOverviewReady();
    }
    return ok;
}

namespace {

const char* const kApplyFlags[] = {
    "apply_all_servers_data_colln", "apply_all_servers_processlist", "apply_all_servers_log_viewer",
    "apply_all_servers_sniffer",    "apply_all_servers_error_log",   "apply_all_servers_audit_log",
    "apply_all_servers_deadlock",   "apply_all_servers_notification", "apply_all_servers_groupsettings",
};

}  // namespace

int ConnectionMgr::IsApplyToAllRequested() {
    for (const char* flag : kApplyFlags)
        if (m_request->GetParam(flag)->EqualsNoCase("on")) return 1;
    return 0;
}

int ConnectionMgr::GetServersByTags(const char* tags, std::vector<std::string>& names, int checkRights) {
    std::vector<std::string> wanted = SplitWords(tags);
    if (wanted.empty()) wanted.push_back("NotTagged");
    UserMgr users(nullptr, 0);
    const int count = g_ConfigMgr->GetConnectionCount();
    std::vector<std::pair<std::string, std::vector<std::string>>> servers;
    for (int i = 0; i < count; ++i) {
        ConnectionDetails record;
        if (!g_ConfigMgr->GetConnectionDetailsByIndex(i, record)) continue;
        if (checkRights && !users.HasServerAccess(m_sessionKey, &record)) continue;
        std::vector<std::string> have = SplitWords(record.tags.GetText());
        if (have.empty()) have.push_back("NotTagged");
        servers.push_back({record.name.GetText(), have});
    }
    for (const std::string& tag : wanted) {
        for (const auto& server : servers) {
            bool carries = false;
            for (const std::string& have : server.second)
                if (strcasecmp(have.c_str(), tag.c_str()) == 0) carries = true;
            if (!carries) continue;
            bool listed = false;
            for (const std::string& name : names)
                if (strcasecmp(name.c_str(), server.first.c_str()) == 0) listed = true;
            if (!listed) names.push_back(server.first);
        }
    }
    return 1;
}

int ConnectionMgr::ApplySettingsToServer(const char* name, ConnectionDetails& record) {
    g_ConfigMgr->GetConnectionDetails(name, record);
    // The AWS instance, region and keys name one server's own instance: never applied to others.
    const std::string ownAws[4] = {record.aws.aws_dbidentifier.GetText(), record.aws.aws_region.GetText(),
                                   record.aws.aws_access_key.GetText(), record.aws.aws_secret_key.GetText()};
    const std::string ownProxyHost = record.GetSettingText(56);
    const int ownProxyPort = record.GetSettingInt(55);
    auto on = [this](const char* flag) { return m_request->GetParam(flag)->Compare("on") == 0; };
    if (on("apply_all_servers_data_colln")) ReadCollectionSettings(record);
    if (on("apply_all_servers_processlist")) ReadProcessListSettings(record);
    if (on("apply_all_servers_log_viewer")) ReadLogViewerSettings(record);
    if (on("apply_all_servers_sniffer")) ReadSnifferSettings(record);
    if (on("apply_all_servers_error_log")) ReadErrorLogSettings(record);
    if (on("apply_all_servers_audit_log")) ReadAuditLogSettings(record);
    if (on("apply_all_servers_deadlock"))
        record.deadlockmonitor_status = atoi(m_request->GetParam("deadlockmontior_status")->GetText());
    if (on("apply_all_servers_notification")) ReadNotificationSettings(record);
    if (on("apply_all_servers_groupsettings"))
        record.group_configuration.SetAs(*m_request->GetParam("server_level_group_config_data"));
    // The server's own secrets stay its own: its AWS instance and keys, and a stored MySQL
    // password never follows a MySQL Proxy endpoint that was not entered with it.
    record.aws.aws_dbidentifier.SetAs(ownAws[0].c_str());
    record.aws.aws_region.SetAs(ownAws[1].c_str());
    record.aws.aws_access_key.SetAs(ownAws[2].c_str());
    record.aws.aws_secret_key.SetAs(ownAws[3].c_str());
    if (*record.GetSettingText(7) &&
        (strcasecmp(record.GetSettingText(56), ownProxyHost.c_str()) != 0 || record.GetSettingInt(55) != ownProxyPort)) {
        record.SetSetting(56, ownProxyHost.c_str());
        record.SetSettingInt(55, ownProxyPort);
    }
    return 1;
}

int ConnectionMgr::ActionEdit() {
    const char* edited = m_request->GetParam("name")->GetText();
    std::vector<std::string> names;
    GetServersByTags(m_request->GetParam("tags")->GetText(), names, 1);
    for (const std::string& name : names) {
        if (strcasecmp(name.c_str(), edited) == 0) continue;
        ConnectionDetails record;
        ApplySettingsToServer(name.c_str(), record);
        if (!record.name.GetLength()) continue;  // deleted meanwhile
        const int noted = g_ConfigMgr->GetDataCollectionState(record);
        const int allStopped = g_ConfigMgr->GetDisableAllDataCollection();
        CollectionWriteGuard guard(record.collectionLock);
        g_ConfigMgr->StoreDataCollectionState(name.c_str(), 2);
        if (!StopServerCollection(record) || !g_ConfigMgr->EditConnection(record, name.c_str(), 1)) {
            qxLogError(kSource, __LINE__, -1, name.c_str(), "ActionEdit: Unable to edit connection -- %s", name.c_str());
            g_ConfigMgr->StoreDataCollectionState(name.c_str(), noted);
            return 0;
        }
        g_ConfigMgr->StoreDataCollectionState(name.c_str(), noted);
        if (record.is_capture == 1 && noted != 1 && !allStopped) {
            g_ConfigMgr->ClearCache(0, &record, 0);
            StartServerCollection(record);
        }
    }
    return 1;
}
