// SessionMgr: the session table.
#include "web/sessionmgr.h"

#include <openssl/rand.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "platform/qxtrace.h"
#include "src/qxsqlite.h"

// Keeps browser logins in a dictionary from key text to session record, with job progress and two
// shared database handles inside each record. Every operation on the table takes m_lock, looks the
// session up afresh and is done with the record before unlocking; callers get copies or a
// shared_ptr, not a record pointer. A login is stored by AddSession, after which Validate moves
// its expiry forward and drops others that ran out. A job and the request that cancels it meet in
// the task's cancelled flag, which makes UpdateTask return 0.
SessionMgr* g_SessionMgr = nullptr;

namespace {

// Atomic, so a test can swap the clock while other threads read it. Null selects the system time.
std::atomic<int64_t (*)()> g_clock{nullptr};

}  // namespace

WebSession::WebSession() : tasks(new qxDictionary(1, qxDictionary::DeleteEntry)) {}

WebSession::~WebSession() {
    // Tasks first, then the two slots (each database closes with its last holder).
    delete tasks;
    tasks = nullptr;
    // Without these resets the members would go in reverse order of declaration, maintenanceDb
    // first.
    analyzerDb.reset();
    maintenanceDb.reset();
}

SessionMgr::SessionMgr() { qxTrace("SessionMgr::SessionMgr"); }

SessionMgr::~SessionMgr() {
    qxTrace("SessionMgr::~SessionMgr");
    // Waits for an operation still inside the lock. Threads that might start a new one must have
    // ended before.
    m_lock.WriteLock();
    m_sessions.Clear();
    m_lock.Unlock();
}

void SessionMgr::SetClockForTest(int64_t (*clock)()) { g_clock.store(clock); }

int64_t SessionMgr::Now() {
    // Loaded once into a local, so the null test and the call use the same pointer even if
    // SetClockForTest runs in between.
    int64_t (*clock)() = g_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

int SessionMgr::NewSessionId(qxString& id) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char bytes[16];
    // Emptied before drawing, so a failed RAND_bytes leaves no older identifier in id.
    id.Clear();
    if (RAND_bytes(bytes, sizeof bytes) != 1) return 0;
    // Two digits per byte and the terminator: 16 * 2 + 1 = 33 characters.
    char text[sizeof bytes * 2 + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // High half first: byte 0xA7 becomes "a7".
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 15];
    }
    text[sizeof text - 1] = 0;
    id.SetAs(text);
    return 1;
}

// Takes no lock. The pointer may be used only while the caller holds m_lock, because another
// thread can remove the session once it is released.
WebSession* SessionMgr::Find(const qxString& key) const {
    return static_cast<WebSession*>(m_sessions.Find(key.GetText(), 0));
}

SessionTask* SessionMgr::FindTask(WebSession* session, const qxString& taskKey) {
    // A null session is accepted, so callers can write FindTask(Find(key), taskKey) without a test
    // in between.
    if (!session || !session->tasks) return nullptr;
    return static_cast<SessionTask*>(session->tasks->Find(taskKey.GetText(), 0));
}

void SessionMgr::AddSession(const qxString& key, int64_t loginTime, int64_t random, const qxString& userName) {
    // The random number is part of the identifier the caller made; nothing reads it back.
    (void)random;
    // The record is filled before the lock is taken, so other threads never meet a half-built
    // session and wait only for the insert.
    auto* session = new WebSession;
    session->key.SetAs(key);
    session->userName.SetAs(userName);
    // Counted from the caller's login time, not from Now(): a login at 1000 expires at 13000.
    session->expiry = loginTime + kSessionLifetime;
    m_lock.WriteLock();
    m_sessions.Insert<WebSession>(new qxString(key.GetText()), session);
    m_lock.Unlock();
}

namespace {

// Removes every session but keepKey whose expiry is before now. The caller holds the write lock.
void PurgeLocked(qxDictionary& sessions, const qxString& keepKey, int64_t now) {
    // Keys are copied first and removed after the walk, so the dictionary does not change under
    // its iterator.
    std::vector<std::string> expired;
    qxDictionaryIterator it(sessions);
    for (qxDictionaryEntry* entry = it.First(); entry; entry = it.Next()) {
        const char* key = entry->key ? entry->key->GetText() : "";
        if (keepKey.EqualsNoCase(key)) continue;
        auto* session = static_cast<WebSession*>(entry->value);
        // Strictly before: a session whose expiry equals now stays.
        if (session && session->expiry < now) expired.emplace_back(key);
    }
    for (const std::string& key : expired) sessions.Remove(key.c_str());
}

}  // namespace

int SessionMgr::Validate(const qxString& key) {
    // Most refused keys are unknown ones: they never wait for the write lock.
    m_lock.ReadLock();
    bool known = Find(key) != nullptr;
    m_lock.Unlock();
    if (!known) return 0;

    const int64_t now = Now();
    m_lock.WriteLock();
    // Looked up again because the session may have been removed between the two locks; the first
    // result only told that it existed.
    WebSession* session = Find(key);
    int result = 0;
    // With expiry 13000, a call at 13000 still passes and moves it to 25000, while one at 13001
    // removes the session and returns 0.
    if (session && session->expiry < now) {
        m_sessions.Remove(key);
    } else if (session) {
        session->expiry = now + kSessionLifetime;
        // The helper is called directly because PurgeExpired would take m_lock a second time.
        PurgeLocked(m_sessions, key, now);
        result = 1;
    }
    m_lock.Unlock();
    return result;
}

int SessionMgr::Touch(const qxString& key) {
    const int64_t now = Now();
    m_lock.WriteLock();
    WebSession* session = Find(key);
    if (session) session->expiry = now + kSessionLifetime;
    m_lock.Unlock();
    // After the unlock the pointer is only compared with null; the record itself may already be
    // gone.
    return session ? 1 : 0;
}

void SessionMgr::PurgeExpired(const qxString& keepKey) {
    const int64_t now = Now();
    m_lock.WriteLock();
    PurgeLocked(m_sessions, keepKey, now);
    m_lock.Unlock();
}

int SessionMgr::RemoveSession(const qxString& key) {
    m_lock.WriteLock();
    int removed = m_sessions.Remove(key);
    m_lock.Unlock();
    return removed ? 1 : 0;
}

int SessionMgr::RemoveUserSessions(const qxString& userName) { return RemoveUserSessions(userName.GetText()); }

int SessionMgr::RemoveUserSessions(const char* userName, const qxString* keepKey) {
    // A null name becomes the empty text and so matches sessions stored with an empty user name.
    qxString name(userName ? userName : "");
    m_lock.WriteLock();
    std::vector<std::string> keys;
    qxDictionaryIterator it(m_sessions);
    for (qxDictionaryEntry* entry = it.First(); entry; entry = it.Next()) {
        auto* session = static_cast<WebSession*>(entry->value);
        // An empty keepKey counts as none given.
        if (keepKey && keepKey->GetLength() && entry->key && entry->key->EqualsNoCase(keepKey->GetText())) continue;
        if (session && session->userName.EqualsNoCase(name.GetText()))
            keys.emplace_back(entry->key ? entry->key->GetText() : "");
    }
    int result = 1;
    for (const std::string& key : keys) {
        // A failed removal turns the result to 0 but the remaining keys are still tried.
        if (!m_sessions.Remove(key.c_str())) result = 0;
    }
    m_lock.Unlock();
    return result;
}

int SessionMgr::GetUserName(const qxString& key, qxString& out) {
    m_lock.ReadLock();
    WebSession* session = Find(key);
    if (session)
        out.SetAs(session->userName);
    else
        out.Clear();
    m_lock.Unlock();
    return session ? 1 : 0;
}

int SessionMgr::GetSessionCount() {
    m_lock.ReadLock();
    int count = m_sessions.Count();
    m_lock.Unlock();
    return count;
}

int SessionMgr::AddTask(const qxString& key, const qxString& taskKey) {
    m_lock.WriteLock();
    WebSession* session = Find(key);
    if (session) session->tasks->Insert<SessionTask>(new qxString(taskKey.GetText()), new SessionTask);
    m_lock.Unlock();
    return session ? 1 : 0;
}

int SessionMgr::UpdateTask(const qxString& key, const qxString& taskKey, const char* message, int64_t total,
                           int64_t processed) {
    // Takes no lock here; the overload it ends in does that, and it ignores progress.cancelled.
    SessionTask progress;
    progress.message.SetAs(message ? message : "");
    progress.total = total;
    progress.processed = processed;
    return UpdateTask(key, taskKey, progress);
}

int SessionMgr::UpdateTask(const qxString& key, const qxString& taskKey, const SessionTask& progress) {
    m_lock.WriteLock();
    SessionTask* task = FindTask(Find(key), taskKey);
    int result = 0;
    // A cancelled task refuses further progress, so the job learns of the cancellation from the 0
    // and the last figures stay as they were.
    if (task && !task->cancelled) {
        task->message.SetAs(progress.message);
        task->total = progress.total;
        task->processed = progress.processed;
        result = 1;
    }
    m_lock.Unlock();
    return result;
}

int SessionMgr::GetTask(const qxString& key, const qxString& taskKey, SessionTask& out) {
    m_lock.ReadLock();
    SessionTask* task = FindTask(Find(key), taskKey);
    if (task) {
        // out.cancelled is not filled in; IsTaskCancelled reports that flag.
        out.total = task->total;
        out.processed = task->processed;
        out.message.SetAs(task->message);
    }
    m_lock.Unlock();
    return task ? 1 : 0;
}

void SessionMgr::CancelTask(const qxString& key, const qxString& taskKey) {
    m_lock.WriteLock();
    SessionTask* task = FindTask(Find(key), taskKey);
    // Only marks the task. The record stays in place for the job to find at its next UpdateTask.
    if (task) task->cancelled = 1;
    m_lock.Unlock();
}

int SessionMgr::IsTaskCancelled(const qxString& key, const qxString& taskKey) {
    m_lock.ReadLock();
    SessionTask* task = FindTask(Find(key), taskKey);
    // A missing session or task reads as 0, the same as a task that runs on.
    int cancelled = task ? task->cancelled : 0;
    m_lock.Unlock();
    return cancelled;
}

std::shared_ptr<qxSQLiteDB> SessionMgr::GetSessionSlot(const qxString& key, int slot) {
    std::shared_ptr<qxSQLiteDB> db;
    m_lock.ReadLock();
    WebSession* session = Find(key);
    // Copied under the lock, so SetSessionSlot cannot swap the handle in the middle of the copy.
    if (session) db = slot == kAnalyzerSlot ? session->analyzerDb : session->maintenanceDb;
    m_lock.Unlock();
    return db;
}

void SessionMgr::SetSessionSlot(const qxString& key, std::shared_ptr<qxSQLiteDB> db, int slot) {
    std::shared_ptr<qxSQLiteDB> old;
    m_lock.WriteLock();
    WebSession* session = Find(key);
    if (session) {
        std::shared_ptr<qxSQLiteDB>& place = slot == kAnalyzerSlot ? session->analyzerDb : session->maintenanceDb;
        // Moves the previous handle out first; assigning db straight away could close the old
        // database while the lock is held.
        old.swap(place);
        place = std::move(db);
    }
    m_lock.Unlock();
    // A replaced database closes here, outside the lock, unless a request still holds it.
}

void SessionMgr::ClearSessionSlot(const qxString& key) {
    // Declared outside the locked stretch so that the handle outlives the Unlock and a closing
    // database holds up no other request.
    std::shared_ptr<qxSQLiteDB> old;
    m_lock.WriteLock();
    WebSession* session = Find(key);
    if (session) old.swap(session->maintenanceDb);
    m_lock.Unlock();
}
