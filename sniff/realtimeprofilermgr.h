// RealTimeProfilerMgr: the web object (route row "RealTimeProfilerMgr") through which a page
// records one server with the real-time profiler and stops, polls, saves, loads, lists, clears
// and deletes its sessions; and the two detached threads of a session.
//
// - The record thread drives the recorder: tick 0, tick 1 right after it, then one tick every
//   1000 ms counted from the start of the previous tick (after an overrun the next follows at
//   once, never a burst), the chart step after every tick but tick 0 of a new recording.
// - The watcher thread ends a session nobody polls (more than 180 s; a recording after three
//   days, saved first under its date name through ConfigMgr::SaveRunningRTSession, the same
//   routine as the service stop) and cleans up after a session another party ended.
// Both hold their session record through its shared ownership.
//
// Viewer ids: "GetViewerId" answers a random 63-bit positive decimal kept with the caller's web
// session; every other action refuses a `_sessionid` that was not issued to the caller. The
// viewer id names the page's viewer entry, the session's memory tables and its temporary file.
//
// Rights: every action needs the Real-time page right and a server the user may see (a hidden
// server answers as an unknown one). Stopping, saving and clearing with delete need the user who
// started (or loaded) the session or the server-edit right; deleting a saved file needs the
// server-edit right.
//
// Session names given by the page (`_filename`, and `_sessionname` where it names a file) match
// ^[A-Za-z0-9_-]{1,64}$ and are checked before anything changes. A save renames with
// renameat2(RENAME_NOREPLACE), so an existing file is never overwritten. Every wait on a session
// event is bounded (kWaitMs).
#pragma once

#include <cstdint>

#include "registry/connectiondetails.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class qxHttpRequest;
struct RealTimeSessionParams;

class RealTimeProfilerMgr : public ObjectBase {
public:
    enum { kRealtimeTab = 2 };
    // Bound of every wait on a session's events.
    static const int kWaitMs = 30000;
    // A viewer that has not polled for this long no longer holds a stopped session; a recording
    // is kept this long.
    static const int64_t kAbandonSeconds = 180;
    static const int64_t kRecordingAbandonSeconds = 259200;

    RealTimeProfilerMgr(qxHttpRequest* request, int passThrough);
    ~RealTimeProfilerMgr();

    // Runs the action (exact case): "GetViewerId", "RecordData", "StopRecording",
    // "SetSessionActiveMsg", "SaveToFile", "LoadDataFromFile", "GetAllSavedSessions",
    // "DeleteSession", "ClearSession", "CheckActiveSession"; any other leaves the reply empty.
    void Dispatch(const qxString& action);

    int GetViewerId();
    int RecordData();
    int StopRecording();
    int SetSessionActiveMsg();
    int SaveToFile();
    int LoadDataFromFile();
    int GetAllSavedSessions();
    int DeleteSession();
    int ClearSession();
    int CheckActiveSession();

    // 1 when the name may name a session file: ^[A-Za-z0-9_-]{1,64}$.
    static int IsValidSessionName(const char* name);
    // A new viewer id for the web session (kept with it); 1.
    static int IssueViewerId(const qxString& webSession, qxString& out);
    // 1 when the id was issued to the web session.
    static int IsViewerIdOf(const qxString& webSession, const char* id);

    // Ends every profiler session of the server and removes its realtimedata directory with
    // every file in it. Nothing happens for a server that is not in the list. 1, or 0 when
    // the directory could not be removed (logged).
    static int RemoveServerSessions(const char* serverName);
    // mode 0: removes the server's temporary recording files ("tmp_rt_*.data" and their SQLite
    // companions); mode 1: every file of the directory and the directory itself. A missing
    // directory is not an error. 1 or 0 (logged).
    static int RemoveServerRealTimeData(const char* serverName, int mode);

    // The watcher's test: 1 when the session (name, followed through the viewer when a save
    // re-keyed it) is to be ended. name receives the session's current name.
    static int IsSessionAbandoned(const ConnectionDetails& record, qxString& name, const char* viewerId);
    // Stops readers and the recorder of the session and detaches its file; a still-new
    // session's temporary file and its companions are removed.
    static void DeleteSessionFiles(const char* sessionName, const ConnectionDetails& record);
    static int StartWatcherThread(const ConnectionDetails& record, const char* sessionName, const char* viewerId);
    // Starts the detached record thread of a registered session (params.session set); 1 when
    // the thread exists.
    static int StartRecordThread(const RealTimeSessionParams& params);

    // Test hooks: the clock (Unix seconds; null: the host's), profiler threads alive now, and
    // the ticks the record threads ran.
    static void SetClockForTest(int64_t (*clock)());
    static int LiveThreadsForTest();
    static int64_t TicksForTest();

private:
    const char* Param(const char* name);
    int ResolveServer();
    int IsOwnerOrEditor(const char* sessionName);
    void Fail(const char* text, const char* kind = nullptr);
    int SaveSession(const char* fileName);

    ConnectionDetails m_server;
    int m_known = 0;
    qxString m_viewerId;
};
