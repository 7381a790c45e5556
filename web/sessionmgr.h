// SessionMgr: the process-wide table of browser login sessions. The login action adds a
// session under the key it sends to the browser as the cookie ("SessionID=" followed by 32
// lowercase hex digits); the dispatcher validates that key on every request that needs a
// session. Keys are compared without regard to letter case; every operation works on the first
// session stored under a key.
//
// Each session also carries working state of long jobs: background tasks (progress published by
// one request, read and cancelled by others of the same session) and two slots that keep an open
// SQLite database from one request to the next. Slot databases are shared: a request that holds
// one keeps it usable even when another thread removes the session meanwhile; the last holder
// closes it.
//
// One reader-writer lock guards the table and every record; no other lock is taken while it is
// held. Created at start-up, freed by the stop routine after the connection threads ended.
#pragma once

#include <cstdint>
#include <memory>

#include "src/qxdictionary.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

class qxSQLiteDB;

// Progress of one background job; also the record callers exchange with the table.
struct SessionTask {
    int32_t cancelled = 0;
    qxString message;
    int64_t total = 0;
    int64_t processed = 0;
};

// One login.
struct WebSession {
    WebSession();
    ~WebSession();
    WebSession(const WebSession&) = delete;
    WebSession& operator=(const WebSession&) = delete;

    qxString key;
    qxString userName;
    int64_t expiry = 0;  // Unix seconds
    std::shared_ptr<qxSQLiteDB> analyzerDb;     // slot 1
    std::shared_ptr<qxSQLiteDB> maintenanceDb;  // slot 2
    qxDictionary* tasks;                        // task key -> SessionTask, duplicates kept
};

class SessionMgr {
public:
    // Seconds a session lives after its creation or its last validation.
    static constexpr int64_t kSessionLifetime = 12000;
    enum { kAnalyzerSlot = 1, kMaintenanceSlot = 2 };

    SessionMgr();
    virtual ~SessionMgr();
    SessionMgr(const SessionMgr&) = delete;
    SessionMgr& operator=(const SessionMgr&) = delete;

    // A new session identifier: 32 lowercase hex digits from 16 random bytes (OpenSSL
    // RAND_bytes). 1, or 0 (out empty) when no randomness is available.
    static int NewSessionId(qxString& id);

    // A new session expiring at loginTime + kSessionLifetime, with empty slots and no task.
    void AddSession(const qxString& key, int64_t loginTime, int64_t random, const qxString& userName);
    // 1 when a live session has that key: its expiry moves to now + kSessionLifetime and every
    // other expired session is removed. 0 when there is none; a session whose expiry passed is
    // removed and refused.
    int Validate(const qxString& key);
    // Expiry = now + kSessionLifetime. 0 when there is no session.
    int Touch(const qxString& key);
    // Removes every session whose expiry is before now, except the one under keepKey.
    void PurgeExpired(const qxString& keepKey);
    // 1 when a session was removed.
    int RemoveSession(const qxString& key);
    // Removes every session of the user (name compared without regard to case), except the one
    // under keepKey when given. 1 when every removal succeeded, also when there was none.
    int RemoveUserSessions(const qxString& userName);
    int RemoveUserSessions(const char* userName, const qxString* keepKey = nullptr);
    // out = the session's user name and 1; out empty and 0 when there is no session.
    int GetUserName(const qxString& key, qxString& out);
    int GetSessionCount();

    // Background tasks. AddTask: 0 without a session, else a fresh task under taskKey.
    int AddTask(const qxString& key, const qxString& taskKey);
    // Copies message, total and processed into the task. 0 when the task is missing or was
    // cancelled (the caller stops).
    int UpdateTask(const qxString& key, const qxString& taskKey, const SessionTask& progress);
    int UpdateTask(const qxString& key, const qxString& taskKey, const char* message, int64_t total,
                   int64_t processed);
    // Copies total, processed and message out. 0 (out untouched) when the task is missing.
    int GetTask(const qxString& key, const qxString& taskKey, SessionTask& out);
    void CancelTask(const qxString& key, const qxString& taskKey);
    int IsTaskCancelled(const qxString& key, const qxString& taskKey);

    // Slot 1 is the analyzer database, any other selector the maintenance database. Get: the
    // database (shared with the session), null when the slot is empty or there is no session.
    std::shared_ptr<qxSQLiteDB> GetSessionSlot(const qxString& key, int slot);
    // Stores the database in the slot; a database already there is released by the session.
    // Nothing happens when there is no session.
    void SetSessionSlot(const qxString& key, std::shared_ptr<qxSQLiteDB> db, int slot);
    // Empties the maintenance slot (its database closes when no request holds it any more).
    void ClearSessionSlot(const qxString& key);

    // The clock in Unix seconds used for expiry (null: the real clock).
    static void SetClockForTest(int64_t (*clock)());

private:
    static int64_t Now();
    WebSession* Find(const qxString& key) const;
    static SessionTask* FindTask(WebSession* session, const qxString& taskKey);

    qxRWLock m_lock{"SessionMgr"};
    qxDictionary m_sessions{1, qxDictionary::DeleteEntry};  // key -> WebSession
};

// The process-wide session table; created by main, freed by the stop routine.
extern SessionMgr* g_SessionMgr;
