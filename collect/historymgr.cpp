// HistoryMgr: the collection service's thread maps, the sniffer-cache thread and the removal
// of a server's data files.
#include "collect/historymgr.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/qxtrace.h"
#include "src/qxlogger.h"
#include "src/qxstring.h"

HistoryMgr* g_HistoryMgr = nullptr;

namespace {

const char kSource[] = "historymgr";
const uint32_t kSnifferCacheIntervalMs = 86400000;  // one cache cycle a day

// A server's data files, in the order they are removed.
const char* const kServerDataFiles[] = {
    "mysql.data", "system.data", "connection.data", "sniffer.data",
    "udo.data",   "cache.data",  "events.data",     "snifferCache.data",
};
const char* const kCompanionSuffixes[] = {"-journal", "-shm", "-wal"};

void SnifferCacheThread(void* arg) {
    qxEvent* stopEvent = static_cast<qxEvent*>(arg);
    for (;;) {
        // A cycle builds the sniffed-query caches of every listed server; the sniffer
        // store does not exist yet, so every cycle is empty.
        if (stopEvent->Wait(kSnifferCacheIntervalMs)) break;
    }
}

HistoryThreadRecord* FindRecord(qxDictionary& map, const char* name) {
    return static_cast<HistoryThreadRecord*>(map.Find(name));
}

void SignalRecord(HistoryThreadRecord* record) {
    if (record && record->stopEvent) record->stopEvent->Signal();
}

// Joins the record's thread and frees its events and thread object. 0 when the join failed.
int JoinRecord(HistoryThreadRecord* record) {
    if (!record || !record->thread) return 1;
    if (!record->thread->Join()) return 0;
    delete record->thread;
    record->thread = nullptr;
    delete record->stopEvent;
    record->stopEvent = nullptr;
    delete record->doneEvent;
    record->doneEvent = nullptr;
    return 1;
}

}  // namespace

HistoryThreadRecord::~HistoryThreadRecord() {
    delete thread;
    delete stopEvent;
    delete doneEvent;
}

HistoryMgr::HistoryMgr() { qxTrace("HistoryMgr::HistoryMgr"); }

HistoryMgr::~HistoryMgr() {
    qxTrace("HistoryMgr::~HistoryMgr");
    if (!m_stopped.load()) StopAll();
    StopSnifferCacheService();
}

void HistoryMgr::Start() {
    qxTrace("HistoryMgr::Start");
    // Each collected server of the list gets its threads here; the list is empty for now.
    m_stopped.store(0);
}

void HistoryMgr::StartSnifferCacheService() {
    qxTrace("HistoryMgr::StartSnifferCacheService");
    if (m_snifferCacheThread) return;
    qxEvent* stopEvent = new qxEvent();
    qxThread* thread = new qxThread();
    if (!thread->Create(PR_USER_THREAD, SnifferCacheThread, stopEvent, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                        PR_JOINABLE_THREAD, 0)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Could not start Sniffer Cache service!");
        delete thread;
        delete stopEvent;
        return;
    }
    m_snifferCacheStop = stopEvent;
    m_snifferCacheThread = thread;
}

void HistoryMgr::StopSnifferCacheService() {
    if (!m_snifferCacheThread) return;
    qxTrace("HistoryMgr::StopSnifferCacheService");
    m_snifferCacheStop->Signal();
    m_snifferCacheThread->Join();
    delete m_snifferCacheThread;
    m_snifferCacheThread = nullptr;
    delete m_snifferCacheStop;
    m_snifferCacheStop = nullptr;
}

void HistoryMgr::StopAll() {
    qxTrace("HistoryMgr::StopAll");
    m_lock.WriteLock();
    std::vector<std::string> names;
    for (qxDictionaryIterator it(m_mysqlThreads); !it.IsEnd(); it.Next())
        names.emplace_back(it.GetKey() ? it.GetKey()->GetText() : "");

    for (const std::string& name : names) {
        SignalRecord(FindRecord(m_mysqlThreads, name.c_str()));
        SignalRecord(FindRecord(m_systemThreads, name.c_str()));
        SignalRecord(FindRecord(m_snifferThreads, name.c_str()));
    }
    for (const std::string& name : names) {
        // A failed join ends this server's joins; its records are freed with the maps' entries.
        if (!JoinRecord(FindRecord(m_mysqlThreads, name.c_str()))) continue;
        if (!JoinRecord(FindRecord(m_systemThreads, name.c_str()))) continue;
        JoinRecord(FindRecord(m_snifferThreads, name.c_str()));
    }
    for (const std::string& name : names) {
        m_mysqlThreads.Remove(name.c_str());
        m_systemThreads.Remove(name.c_str());
        m_snifferThreads.Remove(name.c_str());
    }
    m_stopped.store(1);
    m_lock.Unlock();
}

int HistoryMgr::DeleteServerData(const char* directory, const char* serverName) {
    qxString path;
    for (const char* file : kServerDataFiles) {
        path.Sprintf("%s/%s", directory, file);
        if (unlink(path.GetText()) != 0 && errno != ENOENT) {
            int err = errno;
            qxLogError(kSource, __LINE__, err, serverName, "Unable to remove file: %s", path.GetText());
            return 0;
        }
        for (const char* suffix : kCompanionSuffixes) {
            qxString companion;
            companion.Sprintf("%s%s", path.GetText(), suffix);
            unlink(companion.GetText());
        }
    }
    if (rmdir(directory) != 0) {
        int err = errno;
        qxLogError(kSource, __LINE__, err, serverName, "Unable to remove directory: %s", directory);
        return 0;
    }
    return 1;
}
