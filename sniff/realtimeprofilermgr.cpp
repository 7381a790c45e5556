// RealTimeProfilerMgr: the real-time profiler's control page, its record and watcher threads,
// and the session files of a server's realtimedata directory.
#include "sniff/realtimeprofilermgr.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reports/graph.h"
#include "service/configmgr.h"
#include "sniff/processlistsniffer.h"
#include "sniff/realtimeprofiler.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxlogger.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

// Runs real-time recordings of a server from the control page and looks after their files.
// Dispatch checks rights, viewer id and server, then calls one handler; RecordData and
// LoadDataFromFile put a session record in the server's registry and start detached threads on it.
// The recorder samples about once a second, while the watcher waits for the session to end or be
// abandoned. Requests and threads meet through the record's events: StopRecording and EndSession
// ask, RecorderExited and WatcherExited answer. Before a session file is moved or unlinked,
// FileBusy is signalled, the readers are waited for and the database is detached, in that order.
const char kSource[] = "realtimeprofilermgr";
const char kNewSession[] = "new_session_rt";

// Null means the system clock. It is atomic because watcher threads read the time through Now()
// while a test may be setting its own clock.
std::atomic<int64_t (*)()> g_clock{nullptr};
std::atomic<int> g_liveThreads{0};
std::atomic<int64_t> g_ticks{0};

// The pointer is loaded once, so the null test and the call see the same clock even if it is
// replaced in between. The result is in seconds, the unit that viewer times and the abandon limits
// are compared in.
int64_t Now() {
    int64_t (*clock)() = g_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

// Viewer ids issued per web session (the newest kMaxViewers of each).
const size_t kMaxViewers = 64;
std::mutex g_viewersLock;
// Keyed by web session, oldest id first, and guarded by g_viewersLock. An id dropped from the
// front is no longer accepted by Dispatch, so a page still using it has to reload.
std::map<std::string, std::deque<std::string>> g_viewers;

// Who started or loaded a session (by record; a new record always sets its own).
std::mutex g_ownersLock;
std::map<const RealTimeSession*, std::string> g_owners;

// The user name is looked up before the lock is taken, so g_ownersLock covers just the map write.
// The owner is stored as a user name, not a web session: the same user in a second login still
// owns the session. With no session manager the name stays empty, and IsOwnerOrEditor matches
// nobody to it.
void SetOwner(const RealTimeSession* session, const qxString& webSession) {
    qxString user;
    if (g_SessionMgr) g_SessionMgr->GetUserName(webSession, user);
    std::lock_guard<std::mutex> guard(g_ownersLock);
    g_owners[session] = user.GetText();
}

// Counts a thread for as long as its function runs. Both thread functions return from several
// places, and the destructor covers each of them.
struct LiveThread {
    LiveThread() { ++g_liveThreads; }
    ~LiveThread() { --g_liveThreads; }
};

// A temporary recording file or one of its SQLite companions ("-wal", "-shm", "-journal").
bool IsTemporaryFile(const char* name) {
    // The text after the first ".data" decides. "tmp_rt_5.data" and "tmp_rt_5.data-wal" match;
    // "tmp_rt_5.data.bak" does not, and neither does a saved "rt_monday.data", which lacks the
    // prefix. This is what keeps saved sessions out of a temporary cleanup.
    if (strncmp(name, "tmp_rt_", 7) != 0) return false;
    const char* dot = strstr(name, ".data");
    if (!dot) return false;
    const char* rest = dot + 5;
    return *rest == '\0' || strcmp(rest, "-wal") == 0 || strcmp(rest, "-shm") == 0 || strcmp(rest, "-journal") == 0;
}

// Takes the path of the main database file, by which SQLite names these two. Results are ignored
// because either file may well not exist. Callers run it after the main file has been renamed or
// unlinked, so a failed move leaves the companions beside their database.
void RemoveCompanions(const char* path) {
    std::string base = path;
    unlink((base + "-wal").c_str());
    unlink((base + "-shm").c_str());
}

// Waits for each event of the session within the bound; 0 when one did not come.
int WaitEvents(RealTimeSession& session, std::initializer_list<int> kinds) {
    // The bound applies to each event separately, so three events can take up to three times
    // kWaitMs. The first one that times out ends the wait and the later ones are not looked at.
    for (int kind : kinds)
        if (!session.events[kind].Wait(RealTimeProfilerMgr::kWaitMs)) return 0;
    return 1;
}

// Clears the server's recording mark if the named session is the one that holds it. Without the
// name check, closing an old session would mark another session's recording as stopped. A second
// call does nothing because the mark is already down, so ClearSession and the watcher can both
// make it.
void StopRunningMark(RealTimeSessionRegistry* sessions, const char* server, const char* name) {
    qxString running;
    sessions->GetRunningSession(running, nullptr);
    if (sessions->GetRecordingActive() && strcasecmp(running.GetText(), name) == 0) {
        sessions->SetRecordingActive(0);
        if (strcasecmp(running.GetText(), kNewSession) == 0 && g_ConfigMgr) g_ConfigMgr->RemoveRealtimeSession(server);
    }
}

// Escapes a copy, so the caller's text is untouched, and adds the surrounding quotes. A null text
// becomes "", which keeps the JSON well formed.
void AppendJsonString(qxString& out, const char* text) {
    qxString value(text ? text : "");
    value.EscapeJSON();
    out.Append("\"").Append(value).Append("\"");
}

// The saved session names of the server's directory, in directory order.
std::vector<std::string> SavedNames(const ConnectionDetails& record) {
    qxString list;
    if (g_ConfigMgr) g_ConfigMgr->ListSavedSessionNames(record, list);
    std::vector<std::string> names;
    // The list is comma separated: "a,b" gives the two names "a" and "b". The empty list needs its
    // own return, since the loop would turn it into one empty name. IsValidSessionName allows no
    // comma, so a name accepted by a save cannot split in two.
    const std::string text = list.GetText();
    if (text.empty()) return names;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(',', start);
        names.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// The record thread

struct RecordParams {
    RealTimeSessionParams params;
};

// Body of the detached record thread, which owns its parameters. It starts the profiler, records
// one tick about every second until StopRecording is signalled, reads the final digests and then
// reports its exit. The session reference keeps the record alive even if the registry drops it
// meanwhile.
void RecordThread(std::unique_ptr<RecordParams> p) {
    LiveThread live;
    RealTimeSessionParams& params = p->params;
    RealTimeSessionRef session = params.session;
    RealTimeSessionRegistry* sessions = params.server.rtSessions;
    const char* server = params.server.name.GetText();
    std::unique_ptr<RealTimeProfiler> profiler(new RealTimeProfiler());
    const int started = profiler->Start(params);
    if (started != 1) {
        // A failed start signals the events that others may be waiting on, so that no request sits
        // out its timeout for a recorder that is not there. State 4 tells the page that
        // performance_schema was refused (start result 2); other failures become state 3.
        session->events[StopRecording].Signal();
        if (sessions) {
            sessions->SetSessionState(params.sessionName.GetText(), started == 2 ? 4 : 3);
            sessions->SetRecordingActive(0);
        }
        if (g_ConfigMgr && strcmp(params.sessionName.GetText(), kNewSession) == 0)
            g_ConfigMgr->RemoveRealtimeSession(server);
        session->events[TickRecorded].Signal();
        // The profiler is destroyed before RecorderExited is signalled. Whoever waits for that
        // event goes on to detach, move or unlink the session file, so the recorder has to be done
        // with it by then.
        profiler.reset();
        session->events[RecorderExited].Signal();
        session->events[DataReaderIdle].Signal();
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point tickStart = Clock::now();
    int tick = 0;
    for (;; ++tick) {
        tickStart = Clock::now();
        profiler->RecordTick(tick);
        ++g_ticks;
        // The first tick of a new recording runs straight into the second, without a wait, a chart
        // step or a TickRecorded signal. A continued session does the full round from tick 0.
        if (tick == 0 && !params.isContinueSession) continue;
        // The chart step names the session by its current name (a save may have re-keyed it).
        qxString name;
        name.SetAs(params.sessionName);
        if (sessions) {
            // The lookup writes the session's present name into `name`. If the viewer is not
            // found, or is found on a different record, the name the thread was started with is
            // used instead, so the chart step is not pointed at somebody else's session.
            RealTimeSessionRef found = sessions->FindSessionByViewer(name, params.tableId.GetText());
            if (!found || found != session) name.SetAs(params.sessionName);
        }
        Graph::GenerateRealTimeChartData(params.server, name.GetText());
        session->events[TickRecorded].Signal();
        // The second is measured from the start of the tick, so recording time does not add up to
        // drift. A tick of 300 ms waits 700 ms; one of 1200 ms waits 0 ms, which still checks for
        // a stop before the next tick begins.
        const Clock::time_point next = tickStart + std::chrono::milliseconds(1000);
        const Clock::time_point now = Clock::now();
        const uint32_t waitMs =
            next > now ? static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count())
                       : 0;
        if (session->events[StopRecording].Wait(waitMs)) break;
    }
    // A performance_schema recording reads its digests once more at its stop: what ran since its
    // last digest tick is in it.
    profiler->RecordFinalDigests(tick + 1);
    profiler.reset();
    session->events[RecorderExited].Signal();
}

// ---------------------------------------------------------------------------------------------
// The watcher thread

struct WatchParams {
    qxString sessionName;
    qxString viewerId;
    ConnectionDetails server;
    RealTimeSessionRef session;
};

// Body of the detached watcher thread. It ends on EndSession or when the session counts as
// abandoned, and on most paths it stops the recorder and deletes the session's files.
// WatcherExited is signalled on every return, since requests wait for it before they remove the
// record.
void WatchSessionThread(std::unique_ptr<WatchParams> p) {
    LiveThread live;
    RealTimeSessionRegistry* sessions = p->server.rtSessions;
    RealTimeSessionRef session = p->session;
    const char* server = p->server.name.GetText();
    bool abandoned = false;
    for (;;) {
        // The wait doubles as the one-second pause between two abandon checks, so an EndSession
        // signal is acted on at once instead of at the next check.
        if (session->events[EndSession].Wait(1000)) break;
        if (RealTimeProfilerMgr::IsSessionAbandoned(p->server, p->sessionName, p->viewerId.GetText())) {
            abandoned = true;
            break;
        }
    }
    // Read after the loop on purpose: the abandon check may have replaced the name, and a pointer
    // taken earlier could refer to the old text.
    const char* name = p->sessionName.GetText();
    if (abandoned) {
        qxString running;
        sessions->GetRunningSession(running, nullptr);
        const bool isRunning = sessions->GetRecordingActive() && strcasecmp(running.GetText(), name) == 0;
        if (isRunning && sessions->GetSessionIsNew(name) && strcasecmp(name, kNewSession) == 0 && g_ConfigMgr) {
            // A recording nobody looked at for days is kept under its date name; the save
            // ends the session and takes it out of the registry.
            if (g_ConfigMgr->SaveRunningRTSession(p->server, RealTimeProfilerMgr::kWaitMs)) {
                sessions->SetRecordingActive(0);
                session->events[WatcherExited].Signal();
                return;
            }
        }
        // StopRecording comes before the file deletion, because DeleteSessionFiles waits for the
        // recorder to exit and would otherwise run into its timeout. EndSession is signalled too,
        // so that a page polling now is told "0" and a load does not join a session that is going
        // away.
        session->events[StopRecording].Signal();
        session->events[EndSession].Signal();
        if (isRunning) StopRunningMark(sessions, server, name);
        RealTimeProfilerMgr::DeleteSessionFiles(name, p->server);
        session->events[WatcherExited].Signal();
        // Nobody asked for this end, so the watcher removes the record itself, after checking that
        // the name still leads to the same record. When a request signalled EndSession, the
        // removal is left to that request.
        if (sessions->FindSession(name) == session) sessions->RemoveSessionEx(name, isRunning ? 1 : 0);
        return;
    }
    // The session was saved by someone else, so its files are left alone and the recording mark is
    // not touched. The exit is still signalled for those who wait.
    if (session->events[SavedElsewhere].Wait(0)) {
        session->events[WatcherExited].Signal();
        return;
    }
    session->events[StopRecording].Signal();
    RealTimeProfilerMgr::DeleteSessionFiles(name, p->server);
    StopRunningMark(sessions, server, name);
    session->events[WatcherExited].Signal();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Thread starters, watcher helpers, test hooks

void RealTimeProfilerMgr::SetClockForTest(int64_t (*clock)()) { g_clock.store(clock); }
int RealTimeProfilerMgr::LiveThreadsForTest() { return g_liveThreads.load(); }
int64_t RealTimeProfilerMgr::TicksForTest() { return g_ticks.load(); }

// The session must already be in the registry under this name, as the watcher takes its reference
// from there; otherwise the result is 0. `hasWatcher` is set before the thread starts, because it
// tells ClearSession and DeleteSession that WatcherExited is worth waiting for.
int RealTimeProfilerMgr::StartWatcherThread(const ConnectionDetails& record, const char* sessionName,
                                            const char* viewerId) {
    if (!record.rtSessions) return 0;
    std::unique_ptr<WatchParams> p(new WatchParams());
    p->session = record.rtSessions->FindSession(sessionName);
    if (!p->session) return 0;
    p->sessionName.SetAs(sessionName);
    p->viewerId.SetAs(viewerId ? viewerId : "");
    ConfigMgr::ReplaceConnectionDetails(p->server, record, 0);
    p->session->hasWatcher = 1;
    try {
        std::thread(WatchSessionThread, std::move(p)).detach();
    } catch (const std::exception&) {
        qxLogError(kSource, __LINE__, -1, record.name.GetText(), "Unable to start the session watcher");
        return 0;
    }
    return 1;
}

// Copies the parameters one by one into an object that the thread then owns, because the caller's
// are gone once the request returns. A result of 0 means that no thread runs, and the caller has
// to take back the recording mark it set.
int RealTimeProfilerMgr::StartRecordThread(const RealTimeSessionParams& params) {
    if (!params.session) return 0;
    std::unique_ptr<RecordParams> p(new RecordParams());
    ConfigMgr::ReplaceConnectionDetails(p->params.server, params.server, 0);
    p->params.pageText.SetAs(params.pageText);
    p->params.tableId.SetAs(params.tableId);
    p->params.sessionName.SetAs(params.sessionName);
    p->params.isNewSession = params.isNewSession;
    p->params.isContinueSession = params.isContinueSession;
    p->params.filePath.SetAs(params.filePath);
    p->params.session = params.session;
    try {
        std::thread(RecordThread, std::move(p)).detach();
    } catch (const std::exception&) {
        qxLogError(kSource, __LINE__, -1, params.server.name.GetText(), "Unable to start the recording");
        return 0;
    }
    return 1;
}

// Decides by the time of the last page poll, with separate limits for a session that records
// (state 0) and for one that does not. `name` is also an output: when the viewer is found, it
// receives the session's current name, which is how a watcher follows a rename.
int RealTimeProfilerMgr::IsSessionAbandoned(const ConnectionDetails& record, qxString& name, const char* viewerId) {
    RealTimeSessionRegistry* sessions = record.rtSessions;
    if (!sessions) return 0;
    qxString found;
    RealTimeSessionRef session = sessions->FindSessionByViewer(found, viewerId);
    if (session) name.SetAs(found);
    // A viewer dropped as stale still leaves its session to be judged by its last poll.
    else if (!sessions->FindSession(name.GetText())) return 0;
    // The last poll time is read before stale viewers are purged, so the purge cannot affect the
    // value judged below. Zero means that no viewer time is known, and such a session does not
    // count as abandoned.
    const int64_t last = sessions->GetLastViewerTime(name.GetText());
    if (sessions->GetViewerCount(name.GetText()) > 0) sessions->PurgeStaleViewers(name.GetText());
    if (last == 0) return 0;
    const int64_t idle = Now() - last;
    if (sessions->GetSessionState(name.GetText()) == 0) return idle > kRecordingAbandonSeconds;
    return idle > kAbandonSeconds;
}

// Closes the session's database and, for a session that was not saved, removes its file.
// StopRecording should be signalled beforehand, since RecorderExited is waited for here. A timeout
// is logged and the work goes on. An unknown name does nothing.
void RealTimeProfilerMgr::DeleteSessionFiles(const char* sessionName, const ConnectionDetails& record) {
    RealTimeSessionRegistry* sessions = record.rtSessions;
    RealTimeSessionRef session = sessions ? sessions->FindSession(sessionName) : nullptr;
    if (!session) return;
    session->events[FileBusy].Signal();
    if (!WaitEvents(*session, {RecorderExited, DataReaderIdle, ChartReaderIdle}))
        qxLogError(kSource, __LINE__, ETIMEDOUT, record.name.GetText(), "The session %s is still in use",
                   sessionName);
    RealTimeProfiler::DetachSessionDb(record.name.GetText(), sessionName, sessions->IsSessionStopped(sessionName));
    // A saved or loaded session has its new flag cleared, so closing it ends here and its file
    // stays on disk. That is why ClearSession can run through this path without losing a saved
    // recording.
    if (!sessions->GetSessionIsNew(sessionName)) return;
    qxString path;
    sessions->GetSessionFilePath(sessionName, path);
    if (!path.GetLength()) return;
    // A file that is already gone counts as removed, and its companions are still cleaned up.
    // After another error the companions stay, because the database they belong to is still there.
    if (unlink(path.GetText()) != 0 && errno != ENOENT) {
        qxLogError(kSource, __LINE__, errno, record.name.GetText(), "Unable to remove session: %s", path.GetText());
        return;
    }
    RemoveCompanions(path.GetText());
}

// ---------------------------------------------------------------------------------------------
// Viewer ids and names

int RealTimeProfilerMgr::IsValidSessionName(const char* name) {
    if (!name) return 0;
    size_t n = 0;
    for (const char* p = name; *p; ++p, ++n) {
        const char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return 0;
    }
    return n >= 1 && n <= 64;
}

// Draws a random positive 63-bit number and returns it as decimal text. Clearing the top bit keeps
// it within a signed 64-bit integer, and the loop draws again if the rest is zero. The 65th id of
// a web session pushes out its first. If the random source fails, nothing is registered and the
// result is 0.
int RealTimeProfilerMgr::IssueViewerId(const qxString& webSession, qxString& out) {
    uint64_t value = 0;
    while (value == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) return 0;
        value &= 0x7fffffffffffffffULL;
    }
    out.Sprintf("%llu", static_cast<unsigned long long>(value));
    std::lock_guard<std::mutex> guard(g_viewersLock);
    std::deque<std::string>& ids = g_viewers[webSession.GetText()];
    ids.push_back(out.GetText());
    if (ids.size() > kMaxViewers) ids.pop_front();
    return 1;
}

int RealTimeProfilerMgr::IsViewerIdOf(const qxString& webSession, const char* id) {
    if (!id || !*id) return 0;
    std::lock_guard<std::mutex> guard(g_viewersLock);
    // Uses find rather than the index operator, which would add an empty entry for each unknown
    // web session that asks.
    auto it = g_viewers.find(webSession.GetText());
    if (it == g_viewers.end()) return 0;
    for (const std::string& issued : it->second)
        if (issued == id) return 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The web object

RealTimeProfilerMgr::RealTimeProfilerMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

RealTimeProfilerMgr::~RealTimeProfilerMgr() = default;

// A missing value reads as "", so handlers can compare and dereference the result without a null
// check. The pointer leads into the request's own parameter and is not the caller's to free.
const char* RealTimeProfilerMgr::Param(const char* name) {
    qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

// Replaces the reply with a failure. Leaving out `kind` clears a body kind that the handler set
// earlier, so it does not stay attached to the error text.
void RealTimeProfilerMgr::Fail(const char* text, const char* kind) {
    m_status.SetAs("FAILURE");
    m_body.SetAs(text ? text : "");
    if (kind) m_bodyKind.SetAs(kind);
    else m_bodyKind.Clear();
}

// Fills m_server and gives 1 if the user may see the server and it has a session registry. The
// other handlers use m_server.rtSessions without a check and depend on this result. An unknown
// server and a hidden one both give 0, so the caller cannot tell them apart.
int RealTimeProfilerMgr::ResolveServer() {
    const char* name = Param("_servername");
    if (!g_ConfigMgr || !*name || !g_ConfigMgr->GetConnectionDetails(name, m_server)) return 0;
    UserMgr users(nullptr, 0);
    return users.HasServerAccessByName(m_sessionKey, name) && m_server.rtSessions != nullptr;
}

// The server-edit right is enough by itself; otherwise the user must be the one recorded by
// SetOwner for this record. An empty user name matches nothing. On refusal the reply is already
// written, so callers just return.
int RealTimeProfilerMgr::IsOwnerOrEditor(const char* sessionName) {
    UserMgr users(nullptr, 0);
    if (users.ValidateAction(m_sessionKey, UserMgr::kServerEdit)) return 1;
    RealTimeSessionRef session = m_server.rtSessions->FindSession(sessionName);
    if (session) {
        qxString user;
        if (g_SessionMgr) g_SessionMgr->GetUserName(m_sessionKey, user);
        std::lock_guard<std::mutex> guard(g_ownersLock);
        auto it = g_owners.find(session.get());
        if (it != g_owners.end() && user.GetLength() && it->second == user.GetText()) return 1;
    }
    Fail("Permission denied");
    return 0;
}

// Action names match with exact case, and an unknown one leaves the reply empty. The checks run in
// a fixed order: page right, viewer id, then server. GetViewerId skips the last two, because it
// hands out the id that the other actions require.
void RealTimeProfilerMgr::Dispatch(const qxString& action) {
    struct Row {
        const char* name;
        int (RealTimeProfilerMgr::*handler)();
    };
    static const Row kActions[] = {
        {"GetViewerId", &RealTimeProfilerMgr::GetViewerId},
        {"RecordData", &RealTimeProfilerMgr::RecordData},
        {"StopRecording", &RealTimeProfilerMgr::StopRecording},
        {"SetSessionActiveMsg", &RealTimeProfilerMgr::SetSessionActiveMsg},
        {"SaveToFile", &RealTimeProfilerMgr::SaveToFile},
        {"LoadDataFromFile", &RealTimeProfilerMgr::LoadDataFromFile},
        {"GetAllSavedSessions", &RealTimeProfilerMgr::GetAllSavedSessions},
        {"DeleteSession", &RealTimeProfilerMgr::DeleteSession},
        {"ClearSession", &RealTimeProfilerMgr::ClearSession},
        {"CheckActiveSession", &RealTimeProfilerMgr::CheckActiveSession},
    };
    const Row* row = nullptr;
    for (const Row& r : kActions)
        if (strcmp(action.GetText(), r.name) == 0) row = &r;
    if (!row) return;
    if (!RequireTab(kRealtimeTab)) return;
    m_viewerId.SetAs(Param("_sessionid"));
    if (row->handler != &RealTimeProfilerMgr::GetViewerId && !IsViewerIdOf(m_sessionKey, m_viewerId.GetText())) {
        Fail("Unknown viewer id. Reload the page.");
        return;
    }
    if (row->handler == &RealTimeProfilerMgr::GetAllSavedSessions && !*Param("_servername")) {
        SetContentType(kTextPlain);
        m_bodyKind.SetAs("JSON");
        m_body.SetAs("[]");
        return;
    }
    m_known = ResolveServer();
    if (!m_known && row->handler != &RealTimeProfilerMgr::GetViewerId) {
        if (row->handler == &RealTimeProfilerMgr::SetSessionActiveMsg) {
            SetContentType(kTextPlain);
            Fail("Connection not found", "TYPE_PLAIN_TEXT");
        }
        return;
    }
    (this->*row->handler)();
}

int RealTimeProfilerMgr::GetViewerId() {
    SetContentType(kTextPlain);
    qxString id;
    if (!IssueViewerId(m_sessionKey, id)) {
        Fail("Unable to create a viewer id");
        return 0;
    }
    m_body.SetAs(id);
    return 1;
}

// Starts a recording, either new or on an existing record. Both flags are true unless the request
// says "false", so a brand-new session needs _iscontinuesession=false. If a recording is active
// nothing starts: the body names the running session if it is another one and stays empty if it is
// the requested one.
int RealTimeProfilerMgr::RecordData() {
    RealTimeSessionRegistry* sessions = m_server.rtSessions;
    const char* server = m_server.name.GetText();
    const int isNew = strcasecmp(Param("_isnewsession"), "false") != 0;
    const int isContinue = strcasecmp(Param("_iscontinuesession"), "false") != 0;
    const char* requested = Param("_sessionname");

    if (sessions->GetRecordingActive()) {
        qxString running;
        sessions->GetRunningSession(running, nullptr);
        if (strcmp(running.GetText(), requested) != 0) {
            if (strcmp(running.GetText(), kNewSession) == 0) m_body.SetAs("New Session is already running");
            else m_body.Sprintf("Session '%s' is already running", running.GetText());
        }
        return 1;
    }

    RealTimeSessionParams params;
    qxString name;
    if (isNew && !isContinue) {
        name.SetAs(kNewSession);
        // The page's hold on the session it showed before goes, as a clear without delete.
        RealTimeSessionRef old = *requested ? sessions->FindSession(requested) : nullptr;
        const bool recording = strcasecmp(requested, kNewSession) == 0;
        // LeaveSession tells whether the old session should end now that this page is leaving it.
        // If so, its watcher is given time to finish with the files before the record is removed.
        // The record is compared again because the watcher may have removed it and the name may
        // have been reused.
        if (old && sessions->LeaveSession(requested, m_viewerId.GetText(), 0, recording ? 1 : 0)) {
            old->events[EndSession].Signal();
            old->events[WatcherExited].Wait(kWaitMs);
            if (sessions->FindSession(requested) == old) sessions->RemoveSessionEx(requested, 0);
        }
        // A new-session record without viewers is replaced by a fresh one, and temporary files
        // from earlier recordings are cleared first. The record is added before the watcher
        // starts, since StartWatcherThread looks it up by name.
        if (!sessions->FindSession(kNewSession) || sessions->GetViewerCount(kNewSession) == 0) {
            RemoveServerRealTimeData(server, 0);
            auto session = std::make_shared<RealTimeSession>();
            session->isNew = isNew;
            session->loadedFromFile = 0;
            session->tableId.SetAs(m_viewerId);
            // A start time that is not a decimal number becomes now, so the date name of an
            // automatic save is never empty.
            const char* stamp = Param("_timestamp");
            char* end = nullptr;
            const long long value = strtoll(stamp, &end, 10);
            if (!*stamp || *end || value <= 0) session->startTime.Sprintf("%lld", static_cast<long long>(Now()));
            else session->startTime.Sprintf("%lld", value);
            session->state = 0;
            sessions->AddSession(kNewSession, session);
            SetOwner(session.get(), m_sessionKey);
            StartWatcherThread(m_server, kNewSession, m_viewerId.GetText());
        } else {
            // Other pages still show the new session: it records again under the same record.
            sessions->ResetSessionEvents(kNewSession);
            sessions->SetSessionState(kNewSession, 0);
        }
    } else {
        if (!IsValidSessionName(requested) && strcmp(requested, kNewSession) != 0) return 1;
        if (!sessions->FindSession(requested)) return 1;
        name.SetAs(requested);
        // Clears the signals of the earlier run. A StopRecording left over from it would end the
        // new record thread at its first wait. The existing file path is passed on with the
        // parameters.
        sessions->ResetSessionEvents(requested);
        sessions->GetSessionFilePath(requested, params.filePath);
        sessions->SetSessionIsNew(requested, isNew);
        sessions->SetSessionState(requested, 0);
    }
    params.session = sessions->FindSession(name.GetText());
    if (!params.session) return 1;
    ConfigMgr::ReplaceConnectionDetails(params.server, m_server, 0);
    params.pageText.SetAs(m_sessionKey);
    params.tableId.SetAs(m_viewerId);
    params.sessionName.SetAs(name);
    params.isNewSession = isNew;
    params.isContinueSession = isContinue;
    // The mark is set before the thread starts, because a recorder whose start fails clears it
    // from its own thread. Set afterwards, it could overwrite that and leave the server marked as
    // recording with no recorder. The entry in the configuration manager follows the same order.
    sessions->SetRecordingActive(1);
    if (strcmp(name.GetText(), kNewSession) == 0 && g_ConfigMgr) g_ConfigMgr->AddRealtimeSession(server);
    if (!StartRecordThread(params)) {
        sessions->SetRecordingActive(0);
        sessions->SetSessionState(name.GetText(), 3);
        return 0;
    }
    return 1;
}

// Asks the recorder to stop and returns without waiting for it, so the final digests may still be
// being read when the page gets its "1". Code that needs the file free waits for RecorderExited.
// The event is written with "::" because this method hides its name.
int RealTimeProfilerMgr::StopRecording() {
    RealTimeSessionRegistry* sessions = m_server.rtSessions;
    const char* name = Param("_sessionname");
    if (sessions->FindSession(name) && !IsOwnerOrEditor(name)) return 0;
    sessions->SetSessionEvent(name, ::StopRecording, 1);
    sessions->SetSessionState(name, 1);
    sessions->SetRecordingActive(0);
    if (strcasecmp(name, kNewSession) == 0 && g_ConfigMgr) g_ConfigMgr->RemoveRealtimeSession(m_server.name.GetText());
    m_body.SetAs("1");
    return 1;
}

// The page's regular poll. It renews the viewer's time, which IsSessionAbandoned later judges, and
// returns the session's state and viewer count with the running session. The plain body "0" means
// that the session is ending. An unknown session is reported with state 1 and no viewers.
int RealTimeProfilerMgr::SetSessionActiveMsg() {
    RealTimeSessionRegistry* sessions = m_server.rtSessions;
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    const char* type = sessions->GetRunningMode() == 2 ? "PS" : "PL";
    qxString running, runningId;
    if (sessions->GetRecordingActive()) sessions->GetRunningSession(running, &runningId);
    qxString name(Param("_sessionname"));
    int count = 0, state = 1;
    if (RealTimeSessionRef session = sessions->FindSession(name.GetText())) {
        if (session->events[EndSession].Wait(0)) {
            m_body.SetAs("0");
            return 1;
        }
        qxString now;
        now.Sprintf("%lld", static_cast<long long>(Now()));
        sessions->TouchViewer(name.GetText(), m_viewerId.GetText(), now.GetText());
        count = sessions->GetViewerCount(name.GetText());
        state = sessions->GetSessionState(name.GetText());
    } else if (strcasecmp(name.GetText(), kNewSession) == 0) {
        // A page may still ask for the new session after a save has renamed it. The lookup by
        // viewer id puts the current name into `name`, and the reply carries it back to the page.
        sessions->FindViewerSession(nullptr, m_viewerId.GetText(), name);
        if (sessions->FindSession(name.GetText())) {
            count = sessions->GetViewerCount(name.GetText());
            state = sessions->GetSessionState(name.GetText());
        }
    }
    m_body.SetAs("{\"SessionName\":");
    AppendJsonString(m_body, name.GetText());
    m_body.AddSprintf(", \"SessionStatus\":\"%d\",\"ActiveSessionCount\":\"%d\",\"RunningSessionName\":", state, count);
    AppendJsonString(m_body, running.GetText());
    m_body.Append(",\"RunningSessionId\":");
    AppendJsonString(m_body, runningId.GetText());
    m_body.AddSprintf(",\"RealTimeType\":\"%s\"", type);
    // Whether the process list's times are estimates (no TIME_MS on the server): the recorder's
    // finding, else the server's collected version.
    int estimated = sessions->GetTimesEstimated();
    if (estimated < 0 && g_ConfigMgr) {
        qxString version, diff;
        g_ConfigMgr->GetLatestMetric(m_server.name.GetText(), "Qorval.MySQL.GlobalVariable.version", 0, version, diff);
        estimated = ProcessListSniffer::TimesAreEstimatesForVersion(version.GetText());
    }
    m_body.AddSprintf(",\"TimesEstimated\":\"%d\"}", estimated > 0 ? 1 : 0);
    // A start refused for performance_schema (state 4) is reported once.
    if (state == 4 && sessions->GetSessionState(kNewSession) == 4) sessions->SetSessionState(name.GetText(), 3);
    return 1;
}

// Turns a session's file into a named one: it stops the recording, waits for the recorder and
// readers, detaches the database and renames the file. The record survives, so pages can go on
// showing it. Checks that can refuse the request come before the recording is stopped, so a bad or
// taken name does not interrupt it.
int RealTimeProfilerMgr::SaveToFile() {
    SetContentType(kTextPlain);
    const char* fileName = Param("_filename");
    const char* name = Param("_sessionname");
    if (!IsValidSessionName(fileName)) {
        Fail("The name may hold only letters, digits, \"_\" and \"-\" (at most 64).", "TEXT_PLAIN");
        return 0;
    }
    RealTimeSessionRegistry* sessions = m_server.rtSessions;
    RealTimeSessionRef session = sessions->FindSession(name);
    if (!session) {
        Fail("Session not found", "TEXT_PLAIN");
        return 0;
    }
    if (!IsOwnerOrEditor(name)) return 0;
    for (const std::string& saved : SavedNames(m_server)) {
        if (strcasecmp(saved.c_str(), fileName) == 0) {
            Fail("File already exists. Enter a new file name.", "TEXT_PLAIN");
            return 0;
        }
    }
    // A recording is stopped first.
    if (sessions->GetSessionState(name) == 0) {
        session->events[::StopRecording].Signal();
        sessions->SetSessionState(name, 1);
        sessions->SetRecordingActive(0);
        if (strcasecmp(name, kNewSession) == 0 && g_ConfigMgr) g_ConfigMgr->RemoveRealtimeSession(m_server.name.GetText());
    }
    qxString path;
    sessions->GetSessionFilePath(name, path);
    session->events[FileBusy].Signal();
    // Shared way out once FileBusy is signalled. Resetting the event matters most: without it the
    // session would stay marked as busy although its file has not moved.
    auto failed = [&](int code) {
        qxString text;
        text.Sprintf("Failed to save this session: %d", code);
        qxLogError(kSource, __LINE__, -1, m_server.name.GetText(), "%s", text.GetText());
        session->events[FileBusy].Reset();
        Fail(text.GetText(), "TEXT_PLAIN");
        return 0;
    };
    if (!WaitEvents(*session, {RecorderExited, ChartReaderIdle, DataReaderIdle})) return failed(ETIMEDOUT);
    RealTimeProfiler::DetachSessionDb(m_server.name.GetText(), name, 0);

    qxString dir, target;
    g_ConfigMgr->SessionDirectory(m_server, dir);
    target.Sprintf("%s/rt_%s.data", dir.GetText(), fileName);
    qxRWLock* entryLock = m_server.entryLock;
    if (entryLock) entryLock->ReadLock();
    if (mkdir(dir.GetText(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        if (entryLock) entryLock->Unlock();
        qxLogError(kSource, __LINE__, err, m_server.name.GetText(), "SaveRealTimeData: could not create directory: %s",
                   dir.GetText());
        return failed(err);
    }
    // RENAME_NOREPLACE makes the existence check and the move one step, so a file created since
    // the name check above gives EEXIST instead of being overwritten. `errno` is saved before the
    // unlock, which might change it, and means something only if the move failed.
    const int moved = renameat2(AT_FDCWD, path.GetText(), AT_FDCWD, target.GetText(), RENAME_NOREPLACE) == 0;
    const int err = errno;
    if (entryLock) entryLock->Unlock();
    if (!moved) {
        if (err == EEXIST) {
            session->events[FileBusy].Reset();
            Fail("File already exists. Enter a new file name.", "TEXT_PLAIN");
            return 0;
        }
        return failed(err);
    }
    RemoveCompanions(path.GetText());
    m_bodyKind.SetAs("TEXT_PLAIN");
    m_body.SetAs("Saved successfully!");
    // A new session saved as "monday" is re-keyed, so from here the registry knows it as "monday"
    // with the file rt_monday.data. A session that already had a name keeps it and just gets the
    // new path. FileBusy must therefore be reset under whichever name now applies.
    if (strcmp(name, kNewSession) == 0) {
        sessions->RenameNewSession(fileName, target.GetText());
    } else {
        sessions->SetSessionFilePath(name, target.GetText());
        sessions->SetSessionIsNew(name, 0);
    }
    sessions->SetSessionEvent(strcmp(name, kNewSession) == 0 ? fileName : name, FileBusy, 0);
    return 1;
}

// Joins a session that is already in the registry, or else opens rt_<name>.data under a new record
// with a watcher. It tries the registry first, so that two pages showing the same recording share
// one record.
int RealTimeProfilerMgr::LoadDataFromFile() {
    RealTimeSessionRegistry* sessions = m_server.rtSessions;
    const char* name = Param("_sessionname");
    if (!IsValidSessionName(name)) {
        Fail("Session not found");
        return 0;
    }
    const int64_t seconds = Now();
    qxString now;
    now.Sprintf("%lld", static_cast<long long>(seconds));
    // A session another page shows (or a saved recording that kept its record) is shared, the
    // loader one of its viewers from now on: a clear by the other page leaves it standing. One
    // that a clear or a delete is ending is not taken over; its record keeps the name until
    // its watcher is done with the session, and then the file is opened afresh.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (sessions->FindSession(name)) {
        RealTimeSessionRef shared = sessions->JoinSession(name, m_viewerId.GetText(), now.GetText());
        if (shared && !shared->events[EndSession].Wait(0)) {
            // No recorder runs for a session that is merely shown, so RecorderExited is set again
            // after the reset. Otherwise a later save or close would wait for it until the
            // timeout.
            sessions->ResetSessionEvents(name);
            sessions->SetSessionEvent(name, RecorderExited, 1);
            return 1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            qxLogError(kSource, __LINE__, ETIMEDOUT, m_server.name.GetText(), "The session %s is still being closed",
                       name);
            Fail("The session is still being closed. Try again.");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    qxString dir, path;
    g_ConfigMgr->SessionDirectory(m_server, dir);
    path.Sprintf("%s/rt_%s.data", dir.GetText(), name);
    struct stat info;
    if (stat(path.GetText(), &info) != 0 || !S_ISREG(info.st_mode)) {
        Fail("Session not found");
        return 0;
    }
    auto session = std::make_shared<RealTimeSession>();
    session->isNew = 0;
    session->loadedFromFile = 1;
    session->filePath.SetAs(path);
    session->tableId.SetAs(m_viewerId);
    session->state = 2;
    // The loading page is entered as a viewer with the current time, so the idle time counts from
    // the load and not from an unset value.
    session->viewers[m_viewerId.GetText()] = now.GetText();
    session->lastViewerTime = seconds;
    sessions->AddSession(name, session);
    SetOwner(session.get(), m_sessionKey);

    RealTimeSessionParams params;
    ConfigMgr::ReplaceConnectionDetails(params.server, m_server, 0);
    params.pageText.SetAs(m_sessionKey);
    params.tableId.SetAs(m_viewerId);
    params.isNewSession = 0;
    params.sessionName.SetAs(name);
    params.filePath.SetAs(path);
    params.session = session;
    int loaded = 0;
    {
        // The inner block destroys the profiler before the result is acted on. The watcher is
        // started after a successful load, so the failure path can remove the record without a
        // thread to wait for.
        RealTimeProfiler profiler;
        profiler.SetParameters(params);
        loaded = profiler.LoadSession();
    }
    if (loaded == 0) {
        sessions->RemoveSession(name);
        Fail("Unable to open the session file");
        return 0;
    }
    if (loaded == 2) m_body.Append("PS");
    StartWatcherThread(m_server, name, m_viewerId.GetText());
    session->events[RecorderExited].Signal();
    return 1;
}

// The reply looks like [{"Server":"db1", "Sessions":["a","b"]}], and the running session's name
// and id are added while a recording is active. Without saved names, "Sessions" is an empty list.
int RealTimeProfilerMgr::GetAllSavedSessions() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    RealTimeSessionRegistry* sessions = m_server.rtSessions;
    m_body.SetAs("[{\"Server\":");
    AppendJsonString(m_body, m_server.name.GetText());
    m_body.Append(", \"Sessions\":[");
    bool first = true;
    for (const std::string& name : SavedNames(m_server)) {
        if (!first) m_body.Append(",");
        first = false;
        AppendJsonString(m_body, name.c_str());
    }
    m_body.Append("]");
    if (sessions->GetRecordingActive()) {
        qxString running, runningId;
        sessions->GetRunningSession(running, &runningId);
        m_body.Append(",\"RunningSession\":");
        AppendJsonString(m_body, running.GetText());
        m_body.Append(",\"RunningSessionId\":");
        AppendJsonString(m_body, runningId.GetText());
    }
    m_body.Append("}]");
    return 1;
}

// Removes a saved session and its file. Owning the session is not enough here: the server-edit
// right is required. A name that is not in the registry returns 1 with an empty body and leaves
// the disk untouched.
int RealTimeProfilerMgr::DeleteSession() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("TEXT_PLAIN");
    const char* name = Param("_sessionname");
    const char* server = m_server.name.GetText();
    qxLogError(kSource, __LINE__, -1, server, "delete: %s", name);
    RealTimeSessionRegistry* sessions = m_server.rtSessions;
    if (!IsValidSessionName(name)) {
        Fail("Session not found", "TEXT_PLAIN");
        return 0;
    }
    RealTimeSessionRef session = sessions->FindSession(name);
    if (!session) return 1;
    {
        UserMgr users(nullptr, 0);
        if (!users.ValidateAction(m_sessionKey, UserMgr::kServerEdit)) {
            Fail("Permission denied");
            return 0;
        }
    }
    // The watcher ends first, because it works on the same database and stops a recorder that
    // still runs. For a saved session it leaves the file in place, so the unlink below is what
    // removes it. Timeouts are logged and do not stop the deletion.
    session->events[EndSession].Signal();
    if (session->hasWatcher && !session->events[WatcherExited].Wait(kWaitMs))
        qxLogError(kSource, __LINE__, ETIMEDOUT, server, "The watcher of session %s has not ended", name);
    session->events[FileBusy].Signal();
    if (!WaitEvents(*session, {ChartReaderIdle, DataReaderIdle}))
        qxLogError(kSource, __LINE__, ETIMEDOUT, server, "The session %s is still read", name);
    RealTimeProfiler::DetachSessionDb(server, name, 0);
    qxString dir, path;
    g_ConfigMgr->SessionDirectory(m_server, dir);
    path.Sprintf("%s/rt_%s.data", dir.GetText(), name);
    // If the file cannot be removed, the record stays in the registry and the page gets the error
    // number, so the delete can be tried again.
    if (unlink(path.GetText()) != 0) {
        const int err = errno;
        qxString text;
        text.Sprintf("Unable to remove session: %s - %d", name, err);
        qxLogError(kSource, __LINE__, err, server, "%s", text.GetText());
        Fail(text.GetText(), "TEXT_PLAIN");
        return 0;
    }
    RemoveCompanions(path.GetText());
    qxString running;
    sessions->GetRunningSession(running, nullptr);
    sessions->RemoveSessionEx(name, strcasecmp(running.GetText(), name) == 0 ? 1 : 0);
    m_body.SetAs("Session deleted successfully");
    return 1;
}

// Takes this page off the session and ends the session if LeaveSession says so. Simply leaving
// needs no special right, but _deletesession=true requires the owner or an editor. The file goes
// if the session is still flagged as new; a saved one remains on disk.
int RealTimeProfilerMgr::ClearSession() {
    RealTimeSessionRegistry* sessions = m_server.rtSessions;
    const char* name = Param("_sessionname");
    const bool remove = strcasecmp(Param("_deletesession"), "true") == 0;
    RealTimeSessionRef session = sessions->FindSession(name);
    if (!session) return 1;
    if (remove && !IsOwnerOrEditor(name)) return 0;
    qxString running;
    sessions->GetRunningSession(running, nullptr);
    const bool isRunning = strcasecmp(running.GetText(), name) == 0;
    // Without delete the session stays while another page shows it or it records.
    if (!sessions->LeaveSession(name, m_viewerId.GetText(), remove ? 1 : 0, isRunning ? 1 : 0)) return 1;
    session->events[EndSession].Signal();
    if (isRunning) StopRunningMark(sessions, m_server.name.GetText(), name);
    if (session->hasWatcher && !session->events[WatcherExited].Wait(kWaitMs))
        qxLogError(kSource, __LINE__, ETIMEDOUT, m_server.name.GetText(), "The watcher of session %s has not ended",
                   name);
    sessions->SetRunningMode(0);
    // The abandon path of the watcher may already have removed the record. Comparing it with the
    // held reference avoids removing a newer session that took the same name.
    if (sessions->FindSession(name) == session) sessions->RemoveSessionEx(name, isRunning ? 1 : 0);
    return 1;
}

int RealTimeProfilerMgr::CheckActiveSession() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("TEXT_PLAIN");
    m_body.Sprintf("%d", m_server.rtSessions->GetViewerCount(Param("_sessionname")));
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Server deletion

int RealTimeProfilerMgr::RemoveServerSessions(const char* serverName) {
    if (!g_ConfigMgr) return 1;
    ConnectionDetails record;
    if (!g_ConfigMgr->GetConnectionDetails(serverName, record)) return 1;
    // Sessions are told to stop before the directory is emptied, so that recorders do not go on
    // writing to files that are being removed. An unknown server gives 1, as there is nothing to
    // clean up.
    if (record.rtSessions) record.rtSessions->StopAllSessions();
    return RemoveServerRealTimeData(serverName, 1);
}

// Mode 0 removes temporary recording files and their companions; mode 1 removes the saved sessions
// as well, and then the directory. A missing directory is a success. One file that cannot be
// removed makes the result 0, but the rest are still tried.
int RealTimeProfilerMgr::RemoveServerRealTimeData(const char* serverName, int mode) {
    if (!g_ConfigMgr) return 1;
    ConnectionDetails record;
    if (!g_ConfigMgr->GetConnectionDetails(serverName, record)) return 1;
    qxString directory;
    g_ConfigMgr->SessionDirectory(record, directory);

    DIR* dir = opendir(directory.GetText());
    if (!dir) {
        if (errno == ENOENT) return 1;
        qxLogError(kSource, __LINE__, errno, serverName, "Unable to open directory: %s", directory.GetText());
        return 0;
    }
    // The names are collected before anything is unlinked, so the directory does not change while
    // readdir walks through it.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (mode == 0 && !IsTemporaryFile(entry->d_name)) continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);

    int ok = 1;
    for (const std::string& name : names) {
        const std::string path = std::string(directory.GetText()) + "/" + name;
        struct stat info;
        // Only files (or links, which unlink removes without following) are ours to remove.
        if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            qxLogError(kSource, __LINE__, errno, serverName, "Unable to remove file: %s", path.c_str());
            ok = 0;
        }
    }
    // rmdir needs an empty directory. Subdirectories are skipped above, so if one exists this
    // fails, is logged and makes the result 0.
    if (mode == 1 && rmdir(directory.GetText()) != 0 && errno != ENOENT) {
        qxLogError(kSource, __LINE__, errno, serverName, "Unable to remove directory: %s", directory.GetText());
        ok = 0;
    }
    return ok;
}
