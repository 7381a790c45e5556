// RealTimeSessionRegistry: the per-server profiler sessions, their events and their viewers.
#include "sniff/realtimesessionregistry.h"

#include <locale.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <vector>

#include "src/qxlogger.h"
#include "src/qxsqlite.h"

// Keeps the profiler sessions of one server in a map keyed by name without regard to case, all
// under one reader/writer lock. Records are shared-owned: methods find or change a record under
// the lock, then signal, wait or free outside it, so a slow wait or a database close does not
// block other callers. A new recording sits under the fixed name below until RenameNewSession
// moves the same record to its saved name. Viewers are joined and dropped under the exclusive
// lock, and LeaveSession tells the caller when the session is to end.
const char kNewRealTimeSessionName[] = "new_session_rt";

namespace {

const char kSource[] = "realtimesessionregistry";

// Replaces the host's clock when set. Atomic because profiler threads may read it while a test
// stores another one.
std::atomic<int64_t (*)()> s_clock{nullptr};

int64_t Now() {
    int64_t (*clock)() = s_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

// strftime in the C locale, whatever the process's locale is.
locale_t CLocale() {
    // Built once, on first use, and kept for the life of the process. newlocale can return 0, so
    // the caller tests the result before formatting with it.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// A null name and an empty one are the same key, so no lookup builds a std::string from a null
// pointer.
const char* Key(const char* name) { return name ? name : ""; }

// Shared or exclusive hold of the registry's lock for one scope.
class Hold {
public:
    Hold(qxRWLock& lock, bool write) : m_lock(lock) { write ? lock.WriteLock() : lock.ReadLock(); }
    ~Hold() { m_lock.Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    qxRWLock& m_lock;
};

// The viewer's entry at timeText (Unix seconds as text), the session's last poll moved up to it.
void AddViewer(RealTimeSession& session, const char* viewerId, const char* timeText) {
    const char* text = timeText ? timeText : "";
    session.viewers[viewerId ? viewerId : ""] = text;
    // Empty or non-numeric text reads as 0. The session's time only moves forward: with
    // lastViewerTime 1000, a poll stamped "990" is stored in the viewer's entry but leaves 1000 in
    // place.
    const int64_t time = strtoll(text, nullptr, 10);
    if (time > session.lastViewerTime) session.lastViewerTime = time;
}

}  // namespace

RealTimeSession::RealTimeSession() {
    // Both readers count as idle from the start, so a wait for idle before any reader has run
    // returns at once instead of using up its timeout.
    events[ChartReaderIdle].Signal();
    events[DataReaderIdle].Signal();
}

// The record owns its memory database, which is closed when the last shared reference goes, not
// when the record leaves the map.
RealTimeSession::~RealTimeSession() { delete memoryDb; }

// Orders the map's keys, so "Load_Test" and "load_test" name one session.
bool RealTimeSessionRegistry::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

void RealTimeSessionRegistry::SetClockForTest(int64_t (*clock)()) { s_clock.store(clock); }

RealTimeSessionRegistry::RealTimeSessionRegistry(const char* serverName) { m_serverName.SetAs(Key(serverName)); }

RealTimeSessionRegistry::~RealTimeSessionRegistry() { StopAllSessions(); }

// The caller must hold m_lock for as long as it uses the returned pointer, since another thread
// may erase the record once the lock is free.
RealTimeSession* RealTimeSessionRegistry::Lookup(const char* name) {
    auto it = m_sessions.find(Key(name));
    return it == m_sessions.end() ? nullptr : it->second.get();
}

int RealTimeSessionRegistry::AddSession(const char* name, RealTimeSessionRef session) {
    if (!session) return 0;
    RealTimeSessionRef replaced;
    {
        Hold hold(m_lock, true);
        RealTimeSessionRef& slot = m_sessions[Key(name)];
        // The old record is moved into a variable declared outside the lock's scope, so its events
        // are signalled, and its database possibly closed, without the lock held.
        replaced.swap(slot);
        slot = std::move(session);
    }
    // The replaced record ends; whoever still waits on it or holds it keeps it alive.
    if (replaced) {
        replaced->events[StopRecording].Signal();
        replaced->events[EndSession].Signal();
    }
    return 1;
}

RealTimeSessionRef RealTimeSessionRegistry::FindSession(const char* name) {
    Hold hold(m_lock, false);
    auto it = m_sessions.find(Key(name));
    return it == m_sessions.end() ? nullptr : it->second;
}

void RealTimeSessionRegistry::RemoveSession(const char* name) { RemoveSessionEx(name, 0); }

void RealTimeSessionRegistry::RemoveSessionEx(const char* name, int clearRecording) {
    RealTimeSessionRef removed;  // freed after the lock is released
    Hold hold(m_lock, true);
    // Runs before the lookup, so the recording flag is cleared even when no session has this name.
    // Removal signals no event; a thread that holds the record goes on until it is told to end.
    if (clearRecording == 1 && m_recordingActive == 1) m_recordingActive = 0;
    auto it = m_sessions.find(Key(name));
    if (it == m_sessions.end()) return;
    removed = std::move(it->second);
    m_sessions.erase(it);
}

void RealTimeSessionRegistry::RenameNewSession(const char* newName, const char* filePath) {
    RealTimeSessionRef replaced;
    {
        Hold hold(m_lock, true);
        auto it = m_sessions.find(kNewRealTimeSessionName);
        if (it == m_sessions.end()) return;
        RealTimeSessionRef session = std::move(it->second);
        // Only the key, file path and isNew change. Threads that hold the record keep working on
        // it, and its viewers stay in it, which is how a caller that still uses the old name can
        // find it through a viewer id.
        m_sessions.erase(it);
        session->isNew = 0;
        session->filePath.SetAs(filePath ? filePath : "");
        RealTimeSessionRef& slot = m_sessions[Key(newName)];
        replaced.swap(slot);
        slot = std::move(session);
    }
    if (replaced) {
        replaced->events[StopRecording].Signal();
        replaced->events[EndSession].Signal();
    }
}

void RealTimeSessionRegistry::SetSessionEvent(const char* name, int kind, int flag) {
    if (kind < 0 || kind >= kRealTimeSessionEventCount) return;
    RealTimeSessionRef session = FindSession(name);
    if (!session) return;
    if (flag) session->events[kind].Signal();
    else session->events[kind].Reset();
}

// Needs m_lock held. With last 0 the first match in map order wins, otherwise the last: a viewer
// of "a" and "c" gets "a" or "c" respectively. name is written only on a match.
RealTimeSessionRef RealTimeSessionRegistry::FindByViewerLocked(qxString& name, const char* viewerId, int last) {
    RealTimeSessionRef found;
    if (!viewerId) return found;
    for (auto& entry : m_sessions) {
        if (!entry.second->viewers.count(viewerId)) continue;
        found = entry.second;
        name.SetAs(entry.first.c_str());
        if (!last) break;
    }
    return found;
}

int RealTimeSessionRegistry::WaitSessionEvent(qxString& name, int kind, int timeoutMs, const char* viewerId) {
    RealTimeSessionRef session;
    {
        Hold hold(m_lock, false);
        auto it = m_sessions.find(name.GetText());
        // A save may have moved the new session to another key, so only that fixed name falls back
        // to the viewer. name then receives the current key for the caller's next calls.
        if (it != m_sessions.end()) session = it->second;
        else if (viewerId && strcasecmp(name.GetText(), kNewRealTimeSessionName) == 0)
            session = FindByViewerLocked(name, viewerId, 0);
    }
    // A missing session or unknown kind answers 1, like a signalled event: there is nothing left
    // to wait for. The wait below runs without the lock, because the thread that will signal may
    // need it.
    if (!session || kind < 0 || kind >= kRealTimeSessionEventCount) return 1;
    return session->events[kind].Wait(timeoutMs < 0 ? UINT32_MAX : static_cast<uint32_t>(timeoutMs)) ? 1 : 0;
}

int RealTimeSessionRegistry::WaitSessionEvent(const char* name, int kind, int timeoutMs) {
    // Waits on a copy, so the caller's name is not rewritten, and without a viewer id, so a
    // re-keyed session is not followed.
    qxString copy(Key(name));
    return WaitSessionEvent(copy, kind, timeoutMs, nullptr);
}

void RealTimeSessionRegistry::ResetSessionEvents(const char* name) {
    Hold hold(m_lock, true);
    RealTimeSession* session = Lookup(name);
    if (!session) return;
    // The two idle events and WatcherExited tell what a thread is doing, not the state of the
    // session: a reader sets its idle event again when it ends, and a watcher that has ended
    // will not set WatcherExited again (so a stop would wait for it in vain).
    for (int kind = 0; kind < kRealTimeSessionEventCount; ++kind)
        if (kind != ChartReaderIdle && kind != DataReaderIdle && kind != WatcherExited) session->events[kind].Reset();
}

int RealTimeSessionRegistry::StopAllSessions(uint32_t waitMs) {
    std::vector<std::pair<std::string, RealTimeSessionRef>> ended;
    {
        Hold hold(m_lock, true);
        if (m_sessions.empty()) return 1;
        for (auto& entry : m_sessions) {
            entry.second->stopped = 1;
            ended.emplace_back(entry.first, entry.second);
        }
    }
    // All are signalled before the first wait, so the watchers wind down side by side. The waits
    // themselves run in turn: three hung watchers with waitMs 5000 can take 15 seconds.
    for (auto& entry : ended) entry.second->events[EndSession].Signal();
    // Only a running watcher sets WatcherExited; each is given a bound so that a hung one
    // cannot hold up the server's removal or the stop.
    for (auto& entry : ended) {
        RealTimeSession& session = *entry.second;
        int watched;
        {
            Hold hold(m_lock, false);
            watched = session.hasWatcher;
        }
        if (watched && !session.events[WatcherExited].Wait(waitMs))
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(),
                       "StopAllSessions: the watcher of session %s did not end within %u ms", entry.first.c_str(),
                       waitMs);
    }
    // Declared outside the lock's scope, so records whose last reference is here are destroyed
    // after the lock is released.
    SessionMap freed;
    {
        Hold hold(m_lock, true);
        // Only the records ended above go; one added meanwhile stays.
        for (auto& entry : ended) {
            auto it = m_sessions.find(entry.first);
            if (it != m_sessions.end() && it->second == entry.second) {
                freed.insert(std::move(*it));
                m_sessions.erase(it);
            }
        }
    }
    return 1;
}

// The session still owns the returned database. The lock covers only the lookup, so the pointer is
// good only until SetSessionDb replaces it or the record is destroyed.
qxSQLiteDB* RealTimeSessionRegistry::GetSessionDb(const char* name) {
    Hold hold(m_lock, false);
    RealTimeSession* session = Lookup(name);
    return session ? session->memoryDb : nullptr;
}

int RealTimeSessionRegistry::SetSessionDb(const char* name, qxSQLiteDB* db) {
    // Takes ownership of db in every case. If the session is unknown, db itself is deleted and 0
    // returned; otherwise the previous database is, unless it is the same pointer. Replacing one
    // clears attached, since that state belonged to the old connection.
    qxSQLiteDB* dropped = db;
    int found = 0;
    {
        Hold hold(m_lock, true);
        if (RealTimeSession* session = Lookup(name)) {
            dropped = session->memoryDb == db ? nullptr : session->memoryDb;
            if (dropped) session->attached = 0;
            session->memoryDb = db;
            found = 1;
        }
    }
    delete dropped;
    return found;
}

void RealTimeSessionRegistry::GetSessionFilePath(const char* name, qxString& out) {
    Hold hold(m_lock, false);
    if (RealTimeSession* session = Lookup(name)) out.SetAs(session->filePath);
}

void RealTimeSessionRegistry::SetSessionFilePath(const char* name, const char* path) {
    Hold hold(m_lock, true);
    if (RealTimeSession* session = Lookup(name)) session->filePath.SetAs(path ? path : "");
}

void RealTimeSessionRegistry::GetSessionTableId(const char* name, qxString& out) {
    Hold hold(m_lock, false);
    if (RealTimeSession* session = Lookup(name)) out.SetAs(session->tableId);
}

int RealTimeSessionRegistry::GetSessionIsNew(const char* name) {
    Hold hold(m_lock, false);
    RealTimeSession* session = Lookup(name);
    return session ? session->isNew : 0;
}

void RealTimeSessionRegistry::SetSessionIsNew(const char* name, int value) {
    Hold hold(m_lock, true);
    if (RealTimeSession* session = Lookup(name)) session->isNew = value;
}

int RealTimeSessionRegistry::GetSessionAttached(const char* name) {
    Hold hold(m_lock, false);
    RealTimeSession* session = Lookup(name);
    return session ? session->attached : 0;
}

void RealTimeSessionRegistry::SetSessionAttached(const char* name, int value) {
    Hold hold(m_lock, true);
    if (RealTimeSession* session = Lookup(name)) session->attached = value;
}

int RealTimeSessionRegistry::IsSessionStopped(const char* name) {
    Hold hold(m_lock, false);
    RealTimeSession* session = Lookup(name);
    return session ? session->stopped : 0;
}

int RealTimeSessionRegistry::GetSessionState(const char* name) {
    Hold hold(m_lock, false);
    RealTimeSession* session = Lookup(name);
    // An unknown session answers 1, so it does not pass for a running one, which has state 0.
    return session ? session->state : 1;
}

void RealTimeSessionRegistry::SetSessionState(const char* name, int state) {
    Hold hold(m_lock, true);
    if (RealTimeSession* session = Lookup(name)) session->state = state;
}

// Gives the first session in map order whose state is 0. Both outputs stay untouched when there is
// none, so the caller should pass them in empty.
void RealTimeSessionRegistry::GetRunningSession(qxString& name, qxString* tableId) {
    Hold hold(m_lock, false);
    for (auto& entry : m_sessions) {
        if (entry.second->state != 0) continue;
        name.SetAs(entry.first.c_str());
        if (tableId) tableId->SetAs(entry.second->tableId);
        return;
    }
}

void RealTimeSessionRegistry::GetSessionDateLabel(const char* name, qxString& out) {
    int64_t start;
    {
        Hold hold(m_lock, false);
        RealTimeSession* session = Lookup(name);
        if (!session || !session->startTime.GetLength()) return;
        start = strtoll(session->startTime.GetText(), nullptr, 10);
    }
    // The label is month and day in the host's time zone, so a start on 7 March gives "Mar07". out
    // is left as it was when the session, its start time or the locale is missing.
    time_t when = static_cast<time_t>(start);
    struct tm local;
    if (!localtime_r(&when, &local)) return;
    char text[50];
    size_t n = CLocale() ? strftime_l(text, sizeof text, "%b%d", &local, CLocale()) : 0;
    if (n) out.SetAs(text, static_cast<int>(n));
}

// Unlike JoinSession, this also records a poll on a session already marked as ending.
int RealTimeSessionRegistry::TouchViewer(const char* name, const char* viewerId, const char* timeText) {
    Hold hold(m_lock, true);
    RealTimeSession* session = Lookup(name);
    if (!session) return 0;
    AddViewer(*session, viewerId, timeText);
    return 1;
}

int64_t RealTimeSessionRegistry::GetLastViewerTime(const char* name) {
    Hold hold(m_lock, false);
    RealTimeSession* session = Lookup(name);
    return session ? session->lastViewerTime : 0;
}

int RealTimeSessionRegistry::GetViewerCount(const char* name) {
    Hold hold(m_lock, false);
    RealTimeSession* session = Lookup(name);
    return session ? static_cast<int>(session->viewers.size()) : 0;
}

void RealTimeSessionRegistry::PurgeStaleViewers(const char* name) {
    const int64_t now = Now();
    Hold hold(m_lock, true);
    RealTimeSession* session = Lookup(name);
    if (!session) return;
    for (auto it = session->viewers.begin(); it != session->viewers.end();) {
        const int64_t polled = strtoll(it->second.c_str(), nullptr, 10);
        // A time ahead of the clock, as after the clock is set back, keeps its viewer, and so does
        // an age exactly at the limit. An entry with empty text counts as polled at 0 and goes.
        if (now >= polled && now - polled > kViewerStaleSeconds) it = session->viewers.erase(it);
        else ++it;
    }
}

void RealTimeSessionRegistry::RemoveViewer(const char* name, const char* viewerId) {
    Hold hold(m_lock, true);
    if (RealTimeSession* session = Lookup(name)) session->viewers.erase(viewerId ? viewerId : "");
}

RealTimeSessionRef RealTimeSessionRegistry::JoinSession(const char* name, const char* viewerId, const char* timeText) {
    Hold hold(m_lock, true);
    auto it = m_sessions.find(Key(name));
    // The ending test and the new viewer entry share one exclusive lock with LeaveSession's
    // decision, so nobody can join a session that its last viewer has just given up.
    if (it == m_sessions.end() || it->second->ending) return nullptr;
    AddViewer(*it->second, viewerId, timeText);
    return it->second;
}

int RealTimeSessionRegistry::LeaveSession(const char* name, const char* viewerId, int force, int keepUnwatched) {
    Hold hold(m_lock, true);
    RealTimeSession* session = Lookup(name);
    if (!session) return 0;
    session->viewers.erase(viewerId ? viewerId : "");
    // 1 tells the caller to end the session. With viewers A and B, A leaving gives 0 and B leaving
    // then gives 1, unless keepUnwatched holds it; force overrides both conditions. The record
    // itself stays in the map.
    if (!force && (!session->viewers.empty() || keepUnwatched)) return 0;
    session->ending = 1;
    return 1;
}

int RealTimeSessionRegistry::FindViewerSession(const char*, const char* viewerId, qxString& out) {
    Hold hold(m_lock, true);
    // The result is 1 whether or not a session matched, so the caller has to judge by out, which
    // changes only on a match.
    FindByViewerLocked(out, viewerId, 1);
    return 1;
}

RealTimeSessionRef RealTimeSessionRegistry::FindSessionByViewer(qxString& name, const char* viewerId) {
    Hold hold(m_lock, false);
    return FindByViewerLocked(name, viewerId, 0);
}

int RealTimeSessionRegistry::GetInnoDbLockInfo() {
    Hold hold(m_lock, false);
    return m_innoDbLockInfo;
}

void RealTimeSessionRegistry::SetInnoDbLockInfo(int flag) {
    Hold hold(m_lock, true);
    m_innoDbLockInfo = flag ? 1 : 0;
}

int RealTimeSessionRegistry::GetServerIs563() {
    Hold hold(m_lock, false);
    return m_serverIs563;
}

void RealTimeSessionRegistry::SetServerIs563(int flag) {
    Hold hold(m_lock, true);
    m_serverIs563 = flag ? 1 : 0;
}

int RealTimeSessionRegistry::GetRecordingActive() {
    Hold hold(m_lock, false);
    return m_recordingActive;
}

void RealTimeSessionRegistry::SetRecordingActive(int value) {
    Hold hold(m_lock, true);
    // Stored as given, not reduced to 0 or 1 as the two flags above are; RemoveSessionEx clears it
    // only when it is exactly 1.
    m_recordingActive = value;
}
