// RealTimeSessionRegistry: the real-time profiler sessions of one monitored server (recording,
// stopped, or opened from a saved file), owned by the server's list entry and shared by every
// copy of its record; it holds no thread of its own.
//
// A session record carries nine manual-reset events, its memory database (the work tables of
// the pages, with the session file attached as `db`), its file path, its viewers and its state.
// Records are shared-owned: the map, every caller that took a record (FindSession,
// FindSessionByViewer) and every waiter on one of its events keep it alive, so a record that is
// replaced or removed while a thread still waits on it is freed only when that thread lets go.
// Replacing a live record ends it first (StopRecording and EndSession set).
//
// One reader-writer lock guards the map, the records' fields and the three server flags;
// events are signalled and waited on only after the lock is released. The running mode is an
// atomic of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "src/qxstring.h"
#include "src/qxthread.h"

class qxSQLiteDB;

// The nine events of a session.
enum RealTimeSessionEvent {
    StopRecording = 0,    // the record thread tests it between the storing steps of a tick
    TickRecorded = 1,     // new data is there (pages test it without waiting)
    RecorderExited = 2,   // the record thread has ended (or a saved file was loaded)
    FileBusy = 3,         // the file is being saved, renamed or deleted: readers keep off
    WatcherExited = 4,    // the session's watch thread has ended
    ChartReaderIdle = 5,  // no chart request reads the session
    DataReaderIdle = 6,   // no data request reads the session
    EndSession = 7,       // the watch thread ends the session
    SavedElsewhere = 8,   // with EndSession: the service stop saved the recording
    kRealTimeSessionEventCount = 9
};

// The reserved name of a new recording until it is saved under a name of its own.
extern const char kNewRealTimeSessionName[];

// One session. Whoever builds a record fills its fields before AddSession; afterwards they are
// read and changed only through the registry.
struct RealTimeSession {
    // ChartReaderIdle and DataReaderIdle set, the others reset.
    RealTimeSession();
    // Closes the memory database.
    ~RealTimeSession();
    RealTimeSession(const RealTimeSession&) = delete;
    RealTimeSession& operator=(const RealTimeSession&) = delete;

    qxEvent events[kRealTimeSessionEventCount];
    int isNew = 0;                   // the data is only in the temporary file (not yet saved)
    qxSQLiteDB* memoryDb = nullptr;  // owned; opened by the first profiler that needs it
    int64_t lastViewerTime = 0;      // the latest poll of any viewer (Unix seconds)
    int attached = 0;                // the session file is attached as `db` to memoryDb
    int stopped = 0;                 // StopAllSessions ended the session
    int loadedFromFile = 0;
    int hasWatcher = 0;              // a watch thread runs for the session and sets WatcherExited
    int ending = 0;                  // a clear ends the session: no load joins it any more
    qxString filePath;
    qxString tableId;                // names the temporary file and two memory tables
    std::map<std::string, std::string> viewers;  // viewer id -> Unix seconds of its last poll
    int state = 0;  // 0 recording, 1 stopped by the user, 2 opened from a file, 3 start failed,
                    // 4 start failed: performance_schema not usable
    qxString startTime;  // Unix seconds, as text
};

typedef std::shared_ptr<RealTimeSession> RealTimeSessionRef;

class RealTimeSessionRegistry {
public:
    // How long StopAllSessions waits for each running watcher.
    static const uint32_t kWatcherWaitMs = 10000;
    // A viewer whose last poll is older than this many seconds is stale.
    static const int kViewerStaleSeconds = 180;

    explicit RealTimeSessionRegistry(const char* serverName);
    // StopAllSessions, then the map is gone.
    ~RealTimeSessionRegistry();
    RealTimeSessionRegistry(const RealTimeSessionRegistry&) = delete;
    RealTimeSessionRegistry& operator=(const RealTimeSessionRegistry&) = delete;

    const char* GetServerName() const { return m_serverName.GetText(); }

    // Inserts the record under name; a live record of that name is ended (StopRecording and
    // EndSession set) and dropped from the map (its holders keep it). 1, 0 for a null record.
    int AddSession(const char* name, RealTimeSessionRef session);
    // The record or null; the reference keeps it alive.
    RealTimeSessionRef FindSession(const char* name);
    void RemoveSession(const char* name);
    // clearRecording 1 also ends the server's active recording mark.
    void RemoveSessionEx(const char* name, int clearRecording);
    // The new recording's record gets isNew 0 and the path and moves to newName.
    void RenameNewSession(const char* newName, const char* filePath);

    // flag 1 signals, 0 resets; unknown names and kinds above 8 change nothing.
    void SetSessionEvent(const char* name, int kind, int flag);
    // 1 when the event is set within timeoutMs (-1 waits without limit, 0 tests), 0 otherwise;
    // an unknown name or kind answers 1 at once. On kNewRealTimeSessionName with a viewer id,
    // a session that was saved meanwhile is found by its viewer and its name written into name.
    int WaitSessionEvent(qxString& name, int kind, int timeoutMs, const char* viewerId);
    int WaitSessionEvent(const char* name, int kind, int timeoutMs);
    // Resets the session's events for a new recording or load, except ChartReaderIdle,
    // DataReaderIdle and WatcherExited, which stay as the threads they describe left them.
    void ResetSessionEvents(const char* name);
    // Ends every session (stopped 1, EndSession set), waits for the watchers that run (each
    // within waitMs; a time-out is logged), then empties the map. 1.
    int StopAllSessions(uint32_t waitMs = kWatcherWaitMs);

    // The memory database (the record keeps owning it); Set takes ownership and frees one the
    // record held. Set answers 1 when the name is known (else db is freed).
    qxSQLiteDB* GetSessionDb(const char* name);
    int SetSessionDb(const char* name, qxSQLiteDB* db);
    void GetSessionFilePath(const char* name, qxString& out);
    void SetSessionFilePath(const char* name, const char* path);
    void GetSessionTableId(const char* name, qxString& out);
    int GetSessionIsNew(const char* name);
    void SetSessionIsNew(const char* name, int value);
    int GetSessionAttached(const char* name);
    void SetSessionAttached(const char* name, int value);
    int IsSessionStopped(const char* name);
    int GetSessionState(const char* name);  // 1 when unknown
    void SetSessionState(const char* name, int state);
    // The first session in key order whose state is 0: its name and tableId (outputs unchanged
    // when there is none).
    void GetRunningSession(qxString& name, qxString* tableId);
    // The start time as local "%b%d" in the C locale ("Dec12"); unchanged when unknown or empty.
    void GetSessionDateLabel(const char* name, qxString& out);

    // Viewers: 1 when the session is known.
    int TouchViewer(const char* name, const char* viewerId, const char* timeText);
    int64_t GetLastViewerTime(const char* name);
    int GetViewerCount(const char* name);
    // Drops every viewer whose last poll is more than 180 s before now (a future time stays).
    void PurgeStaleViewers(const char* name);
    void RemoveViewer(const char* name, const char* viewerId);
    // The record of the session with the viewer added as TouchViewer adds it; null when the
    // session is unknown or a clear ends it (LeaveSession).
    RealTimeSessionRef JoinSession(const char* name, const char* viewerId, const char* timeText);
    // Takes the viewer off the session. 1 when the session is to end: always with force,
    // otherwise once no viewer is left unless keepUnwatched; the record is then marked as ending
    // in the same step, so that a load either joined it before (and keeps it) or no longer joins
    // it. 0 when the session stays or is unknown.
    int LeaveSession(const char* name, const char* viewerId, int force, int keepUnwatched);
    // out = the name of the last session in key order whose viewers hold the id. 1.
    int FindViewerSession(const char* ignored, const char* viewerId, qxString& out);
    // The first session whose viewers hold the id, its name copied out; null when none.
    RealTimeSessionRef FindSessionByViewer(qxString& name, const char* viewerId);

    // Server flags (any non-zero stores 1, except the recording mark, stored as given).
    int GetInnoDbLockInfo();
    void SetInnoDbLockInfo(int flag);
    int GetServerIs563();
    void SetServerIs563(int flag);
    int GetRecordingActive();
    void SetRecordingActive(int value);
    // Whether the last process-list recording's times are estimates (1), measured (0) or not
    // known yet (-1): the recorder sets it from its connection.
    int GetTimesEstimated() const { return m_timesEstimated.load(); }
    void SetTimesEstimated(int flag) { m_timesEstimated.store(flag); }
    // 0 none yet, 1 process list, 2 performance_schema.
    int GetRunningMode() const { return m_runningMode.load(); }
    void SetRunningMode(int mode) { m_runningMode.store(mode); }

    // Test hook: the clock of the viewer purge (Unix seconds; null: the host's).
    static void SetClockForTest(int64_t (*clock)());

private:
    struct NoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    typedef std::map<std::string, RealTimeSessionRef, NoCaseLess> SessionMap;
    // Under the caller's lock.
    RealTimeSession* Lookup(const char* name);
    RealTimeSessionRef FindByViewerLocked(qxString& name, const char* viewerId, int last);

    qxString m_serverName;
    qxRWLock m_lock{"real-time sessions"};
    SessionMap m_sessions;
    int m_innoDbLockInfo = 0;
    int m_serverIs563 = 0;
    int m_recordingActive = 0;
    std::atomic<int> m_runningMode{0};
    std::atomic<int> m_timesEstimated{-1};
};
