// UserMgr: the per-user interface preferences (selector type, the two pop-up flags, the two
// onboarding flags) in the user records and in pref_master.
#include <cstdlib>
#include <string>

#include "src/qxdictionary.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/readguard.h"
#include "web/sessionmgr.h"
#include "web/user.h"
#include "web/usermgr.h"

namespace {

// Keeps a user's interface preferences in two places, rows in pref_master and values on the
// in-memory user record. The session-based getters resolve a session key to a user name and read
// the record only. The session-based setters funnel into WriteSessionPrefs, which writes the rows
// first and then updates the record. The writers that take a user id touch the table alone and
// leave the record as it is. Row access runs under m_dbLock and record access under StoreLock(),
// and neither is taken here while the other is held.
const char kSource[] = "usermgr";
const char kDeletePrefSql[] = "DELETE FROM [pref_master]        WHERE user_id = ? AND pref_key = ? ";
const char kInsertPrefSql[] = "INSERT INTO [pref_master] (user_id, pref_key,pref_value )        VALUES (?,?,?)";
const char kOnboardingSql[] = "INSERT INTO [pref_master](user_id, pref_key, pref_value)     VALUES(?, ?, '1')";

// What the setters write.
enum { kSelecterType = 0, kSelecterPopup = 1, kOnboardingPopup = 2 };

// Takes no lock and opens no transaction: the caller must hold m_dbLock for writing, and must open
// a transaction if the delete has to stand or fall with an insert. A key without a row is no error
// in SQL, so a first save passes through here too.
int DeleteRow(qxSQLite& db, int userId, const char* key) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, kDeletePrefSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteFromPrefMasterDB: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        return 0;
    }
    db.BindInt(&stmt, 1, userId);
    db.BindText(&stmt, 2, key);
    int ok = db.Step(&stmt, 1);
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "DeleteFromPrefMasterDB: Unable to delete selecter type");
    db.Finalize(&stmt);
    return ok ? 1 : 0;
}

// Adds without looking for an existing row, so callers that replace a value run DeleteRow first.
// The locking rule is the same as for DeleteRow.
int InsertRow(qxSQLite& db, int userId, const char* key, const char* value) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, kInsertPrefSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InsertIntoPrefMaster: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        return 0;
    }
    db.BindInt(&stmt, 1, userId);
    db.BindText(&stmt, 2, key);
    db.BindText(&stmt, 3, value);
    int ok = db.Step(&stmt, 1);
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "InsertIntoPrefMaster: Unable to insert selecter type");
    db.Finalize(&stmt);
    return ok ? 1 : 0;
}

int Exec(qxSQLite& db, const char* sql) {
    qxString error;
    return db.Exec(sql, error);
}

// Commits, or rolls back when ok is 0; 1 when the commit succeeded.
int Finish(qxSQLite& db, int ok) {
    // A failed COMMIT falls through to the ROLLBACK as well, so the connection is not left inside
    // an open transaction that would make the next BEGIN fail.
    if (ok && Exec(db, "COMMIT")) return 1;
    Exec(db, "ROLLBACK");
    return 0;
}

}  // namespace

// ---------- pref_master writers ----------

int UserMgr::DeleteFromPrefMasterDB(int userId, const char* key) {
    qxSQLite* db = Db();
    if (!db) return 0;
    WriteGuard guard(m_dbLock.get());
    // A single statement needs no explicit transaction, since SQLite commits it by itself.
    return DeleteRow(*db, userId, key);
}

// Replaces a value by delete and insert in one transaction. If the delete fails, the insert is
// skipped and Finish rolls back; if the insert fails, the rollback brings the old row back.
int UserMgr::ReplacePrefMasterRow(int userId, const char* key, const char* value) {
    qxSQLite* db = Db();
    if (!db) return 0;
    WriteGuard guard(m_dbLock.get());
    // IMMEDIATE takes SQLite's write lock at the start, so a database held by another writer is
    // reported here, before a row has been touched.
    if (!Exec(*db, "BEGIN IMMEDIATE TRANSACTION")) return 0;
    return Finish(*db, DeleteRow(*db, userId, key) && InsertRow(*db, userId, key, value));
}

// Stores the number as decimal text, for example 2 as "2". The popup flag is not set on this path,
// unlike in WriteSessionPrefs.
int UserMgr::SaveSelecterType(int userId, int type) {
    qxString value;
    value.Sprintf("%d", type);
    return ReplacePrefMasterRow(userId, "selecter_type", value.GetText());
}

namespace {

// Shared insert for the two onboarding flags. The statement carries the value '1' itself, so only
// user id and key are bound, and the id is bound as the text it arrives in. No earlier row is
// removed first.
int SaveOnboardingRow(qxSQLite* db, qxRWLock* lock, const qxString& userIdText, const char* key,
                      const char* prepareFailure) {
    if (!db) return 0;
    WriteGuard guard(lock);
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, kOnboardingSql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", prepareFailure);
        return 0;
    }
    db->BindText(&stmt, 1, userIdText);
    db->BindText(&stmt, 2, key);
    int ok = db->Step(&stmt, 1);
    if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, "Set onboarding status failed");
    db->Finalize(&stmt);
    return ok ? 1 : 0;
}

}  // namespace

int UserMgr::SaveAddServerOnboarding(const qxString& userIdText) {
    qxSQLite* db = Db();
    return SaveOnboardingRow(db, m_dbLock.get(), userIdText, "add_server_onboarding",
                             "Set add server onboarding status failed");
}

int UserMgr::SaveMonitorGroupOnboarding(const qxString& userIdText) {
    qxSQLite* db = Db();
    return SaveOnboardingRow(db, m_dbLock.get(), userIdText, "monitor_group_onboarding",
                             "Setting monitor group onboarding failed");
}

// ---------- the session user's values ----------

int UserMgr::GetSelecterType(const qxString& sessionKey) {
    qxString name;
    // Without a session user or a record the result is 0, while the two flag getters below answer
    // -1 in that case.
    if (!g_SessionMgr || !g_SessionMgr->GetUserName(sessionKey, name)) return 0;
    ReadGuard guard(StoreLock());
    User* user = FindUser(name.GetText());
    return user ? user->GetSelecterType() : 0;
}

int UserMgr::GetSelecterPopupShown(const qxString& sessionKey) {
    qxString name;
    if (!g_SessionMgr || !g_SessionMgr->GetUserName(sessionKey, name)) return -1;
    // The lock must cover both the lookup and the read, because the pointer from FindUser refers
    // to a record in the shared store.
    ReadGuard guard(StoreLock());
    User* user = FindUser(name.GetText());
    return user ? user->GetSelecterPopupShown() : -1;
}

int UserMgr::GetOnboardingPopupShown(const qxString& sessionKey) {
    qxString name;
    if (!g_SessionMgr || !g_SessionMgr->GetUserName(sessionKey, name)) return -1;
    ReadGuard guard(StoreLock());
    User* user = FindUser(name.GetText());
    return user ? user->GetOnboardingPopupShown() : -1;
}

// Writes one preference for the session's user. The type argument matters only for kSelecterType,
// which also marks the selector popup as shown: with type 2 the rows become selecter_type = "2"
// and selecter_popup_shown = "1".
int UserMgr::WriteSessionPrefs(const qxString& sessionKey, int kind, int type) {
    qxString name;
    if (!g_SessionMgr || !g_SessionMgr->GetUserName(sessionKey, name)) return 0;
    qxString idText;
    int transient = 0;
    {
        // Id and transient flag are copied out in this short scope, so that the store lock is free
        // again before the database work starts.
        ReadGuard guard(StoreLock());
        User* user = FindUser(name.GetText());
        if (!user) return 0;
        user->GetUserId(idText);
        transient = user->IsTransient();
    }
    // The rows first, in one transaction; the record once they are written. Members of a
    // directory group are never stored: their values live in memory only.
    int written = 1;
    if (!transient) {
        const int userId = atoi(idText.GetText());
        qxSQLite* db = Db();
        // Stays 0 when there is no connection or BEGIN fails, which keeps the record from getting
        // ahead of the table.
        written = 0;
        if (db) {
            WriteGuard guard(m_dbLock.get());
            if (Exec(*db, "BEGIN IMMEDIATE TRANSACTION")) {
                int ok = 1;
                if (kind == kSelecterType) {
                    qxString value;
                    value.Sprintf("%d", type);
                    ok = DeleteRow(*db, userId, "selecter_type") && InsertRow(*db, userId, "selecter_type", value.GetText());
                }
                // Both kSelecterType and kSelecterPopup end up with the selector key here.
                const char* key = kind == kOnboardingPopup ? "onboarding_popup_shown" : "selecter_popup_shown";
                ok = ok && DeleteRow(*db, userId, key) && InsertRow(*db, userId, key, "1");
                written = Finish(*db, ok);
            }
        }
    }
    ReadGuard guard(StoreLock());
    // The record is looked up anew, since the store was unlocked during the database work and the
    // earlier pointer may no longer be valid.
    User* user = FindUser(name.GetText());
    if (!user) return 0;
    if (written) {
        if (kind == kSelecterType) user->SetSelecterType(type);
        // The else belongs to this test alone, so kSelecterType sets the popup flag in addition to
        // the type, matching the two rows written above.
        if (kind == kOnboardingPopup)
            user->SetOnboardingPopupShown(1);
        else
            user->SetSelecterPopupShown(1);
    }
    return 1;
}

int UserMgr::SetSelecterType(const qxString& sessionKey, const qxString& type) {
    // atoi turns text without leading digits into 0, so "abc" is saved as type 0.
    return WriteSessionPrefs(sessionKey, kSelecterType, atoi(type.GetText()));
}

int UserMgr::SetSelecterPopupShown(const qxString& sessionKey) {
    return WriteSessionPrefs(sessionKey, kSelecterPopup, 0);
}

int UserMgr::SetOnboardingPopupShown(const qxString& sessionKey) {
    return WriteSessionPrefs(sessionKey, kOnboardingPopup, 0);
}
