// HistoryMgr: the collection service. For every collected server it runs up to three threads:
// the MySQL collection thread (kind 1), the system collection thread (kind 2) and one sniffer
// thread (kind 3 process list, 4 MySQL Proxy, 5 performance_schema), kept in three maps keyed
// by server name (compared without regard to case). It also runs the daily sniffer-cache
// service. Created at start-up after SessionMgr; the stop routine calls StopAll, then
// StopSnifferCacheService, before anything those threads use is freed.
//
// Stop is bounded: a stopper signals a thread's stop event and then cuts the blocking calls the
// thread may sit in (the MySQL and SSH sockets of its collector are shut down, the SQLite busy
// wait of its files tests the stop event), so a join never waits for a network or lock
// time-out. See docs/collection.md, "Collection threads".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/qxdictionary.h"
#include "src/qxthread.h"

class ConnectionDetails;
struct HistoryThreadShared;
struct HostRoundLink;

// One collection or sniffer thread of one server, as its map keeps it. Owns the thread object;
// the events are shared with the thread's own record and live as long as either holds them.
struct HistoryThreadRecord {
    HistoryThreadRecord();
    ~HistoryThreadRecord();
    HistoryThreadRecord(const HistoryThreadRecord&) = delete;
    HistoryThreadRecord& operator=(const HistoryThreadRecord&) = delete;

    qxThread* thread = nullptr;
    std::shared_ptr<HistoryThreadShared> shared;  // stop and done events, cut hook, running flag
    int kind = 0;
};

class HistoryMgr {
public:
    enum {
        kMySQL = 1,
        kSystem = 2,
        kProcessListSniffer = 3,
        kProxySniffer = 4,
        kPerformanceSchemaSniffer = 5,
    };
    // Stack of every collection, sniffer and sniffer-cache thread.
    static constexpr uint32_t kThreadStackBytes = 1024 * 1024;
    // WaitForCollection's default bound.
    static constexpr uint32_t kDefaultCollectionWaitMs = 60000;

    HistoryMgr();
    // Runs StopAll unless it ran, stops the sniffer-cache thread, frees the maps.
    virtual ~HistoryMgr();
    HistoryMgr(const HistoryMgr&) = delete;
    HistoryMgr& operator=(const HistoryMgr&) = delete;

    // Starts the threads of every collected server (MySQL; system for a Linux or cloud host
    // reached over SSH; the sniffer when it is on); the cache gates of a server that is not
    // collected are signalled. Clears the stopped flag.
    void Start();
    // Starts one thread of a kind for the server. 0 when collection is disabled for all
    // servers, when the server's thread of that kind still runs (the running thread is left
    // alone), or when the thread cannot be created; else 1.
    int StartCollection(const ConnectionDetails& server, int kind);
    // Signals, cuts and joins the server's threads of every kind and removes them. 1 when every
    // thread was joined (also when it had none); 0 when a join failed (entries kept).
    int StopCollection(const char* name);
    // Signals, cuts and joins every thread of the three maps, empties them and sets the stopped
    // flag. Leaves the sniffer-cache service alone.
    void StopAll();
    // Waits, with no lock held, for the server's first regular MySQL and then system cycle (or
    // the thread's end), at most timeoutMs in all. 1 when both came, or the server has no
    // thread; 0 on time-out.
    int WaitForCollection(const char* name, uint32_t timeoutMs = kDefaultCollectionWaitMs);

    // Starts the daily sniffer-cache service (once); it keeps its own stop event.
    void StartSnifferCacheService();
    // Signals and joins the sniffer-cache service and its workers; nothing when it does not run.
    void StopSnifferCacheService();

    int IsStopped() const { return m_stopped.load(); }
    int IsSnifferCacheServiceRunning() const { return m_snifferCacheThread != nullptr; }
    // 1 while the server's thread of that kind is in its map and has not ended.
    int IsThreadRunning(const char* name, int kind);
    // Entries in the three maps together.
    int GetThreadCount();

    // The index ranges [first, last] the sniffer-cache workers take for count servers: one
    // worker for 1 server, 2 up to 20, 3 up to 60, 5 above; none for 0.
    static std::vector<std::pair<int, int>> SnifferCacheRanges(int count);
    // The system thread's interval in seconds for a capture_interval and server_os (kind 1
    // keeps the interval; below 1 it is 300 for every kind).
    static int CollectionInterval(int captureInterval, const char* serverOs, int kind);
    // Collection, sniffer, sniffer-cache and sniffer-cache worker threads alive, process-wide.
    static int LiveThreadCount();
    // The sniffer-cache cycles finished so far, process-wide.
    static int SnifferCacheCyclesForTest();
    // Pause between quick-repeat cycles (0 restores 1000 ms).
    static void SetQuickRepeatPauseForTest(uint32_t ms);

    // Which host sample a MySQL round that began at roundStartMs judges (all times in ms of one
    // steady clock; 0 = none): the newest host round began at sampleStartMs, the one before it
    // at previousStartMs; sampleFoundDown: the newest could not reach the host. kHostWait: none
    // of this round is stored yet; kHostDown: none is, and the newest found the host down (no
    // wait: judge what is stored); kHostJudge: the newest is this round's; kHostWarmUp: it is,
    // but its deltas span a quick-repeat window.
    enum { kHostWait = 0, kHostJudge = 1, kHostWarmUp = 2, kHostDown = 3 };
    static int HostSampleOfRound(int64_t roundStartMs, int64_t sampleStartMs, int64_t previousStartMs,
                                 uint32_t intervalMs, int sampleFoundDown = 0);
    // When the MySQL thread's next round begins (ms of one steady clock): an interval after its
    // round began at roundStartMs, or, when nowMs is already past that, the first such start
    // (whole intervals after it) still ahead.
    static int64_t NextRoundStart(int64_t roundStartMs, int64_t nowMs, uint32_t intervalMs);

    // Deletes a server's data files (each with its "-journal", "-shm" and "-wal" companions)
    // and then its directory. Logs "Unable to remove file: %s" or "Unable to remove
    // directory: %s" with the OS error code and the server's name and returns 0 at the first
    // failure; else 1.
    static int DeleteServerData(const char* directory, const char* serverName);

private:
    qxDictionary& MapOfKind(int kind);
    // Under the write lock.
    int StopServerThreads(const char* name);

    qxDictionary m_mysqlThreads{0, qxDictionary::DeleteEntry};
    qxDictionary m_systemThreads{0, qxDictionary::DeleteEntry};
    qxDictionary m_snifferThreads{0, qxDictionary::DeleteEntry};
    // What each server's MySQL and host threads share, by lower-case name; the threads own it.
    std::map<std::string, std::weak_ptr<HostRoundLink>> m_hostLinks;
    qxRWLock m_lock{"HistoryMgr"};
    std::atomic<int> m_stopped{0};
    qxEvent* m_snifferCacheStop = nullptr;
    qxThread* m_snifferCacheThread = nullptr;
};

// SQLite busy handler for the files a collection thread writes: retries for up to 300 s, and
// gives up at once when that thread's stop event is set.
int HistoryBusyHandler(void* db, int count);

// The process-wide collection service; created by main, freed by the stop routine.
extern HistoryMgr* g_HistoryMgr;
