// HistoryMgr: the collection service. Keeps the MySQL, system and sniffer collection threads
// of every monitored server in three maps keyed by server name, and the daily sniffer-cache
// thread. Created at start-up after SessionMgr; the stop routine stops every thread
// (StopAll, then StopSnifferCacheService) before anything those threads use is freed.
#pragma once

#include <atomic>

#include "src/qxdictionary.h"
#include "src/qxthread.h"

// One collection or sniffer thread of one server, with its events. Owned by its map entry.
struct HistoryThreadRecord {
    HistoryThreadRecord() = default;
    ~HistoryThreadRecord();
    HistoryThreadRecord(const HistoryThreadRecord&) = delete;
    HistoryThreadRecord& operator=(const HistoryThreadRecord&) = delete;

    qxThread* thread = nullptr;
    qxEvent* stopEvent = nullptr;
    qxEvent* doneEvent = nullptr;  // signalled after the first regular cycle
};

class HistoryMgr {
public:
    HistoryMgr();
    // Runs StopAll unless it ran, stops the sniffer-cache thread, frees the maps.
    virtual ~HistoryMgr();
    HistoryMgr(const HistoryMgr&) = delete;
    HistoryMgr& operator=(const HistoryMgr&) = delete;

    // Starts the collection threads of every collected server and clears the stopped flag.
    void Start();
    // Starts the daily sniffer-cache thread (once).
    void StartSnifferCacheService();
    // Signals and joins the sniffer-cache thread; nothing when it does not run.
    void StopSnifferCacheService();
    // Under the write lock: stops and joins every collection and sniffer thread, empties the
    // maps and sets the stopped flag. Leaves the sniffer-cache thread alone.
    void StopAll();

    int IsStopped() const { return m_stopped.load(); }
    int IsSnifferCacheServiceRunning() const { return m_snifferCacheThread != nullptr; }

    // Deletes a server's data files (each with its "-journal", "-shm" and "-wal" companions)
    // and then its directory. Logs "Unable to remove file: %s" or "Unable to remove
    // directory: %s" with the OS error code and the server's name and returns 0 at the first
    // failure; else 1.
    static int DeleteServerData(const char* directory, const char* serverName);

private:
    qxDictionary m_mysqlThreads{0, qxDictionary::DeleteEntry};
    qxDictionary m_systemThreads{0, qxDictionary::DeleteEntry};
    qxDictionary m_snifferThreads{0, qxDictionary::DeleteEntry};
    qxRWLock m_lock{"HistoryMgr"};
    std::atomic<int> m_stopped{0};
    qxEvent* m_snifferCacheStop = nullptr;
    qxThread* m_snifferCacheThread = nullptr;
};

// The process-wide collection service; created by main, freed by the stop routine.
extern HistoryMgr* g_HistoryMgr;
