// CounterMgr: notification exceptions. A row of notification_modified in the user file silences
// one counter for one server directory or for one tag; the table m_exceptions mirrors the rows
// for the notifier threads, which ask IsNotificationEnabled before they send anything.
#include <sqlite3.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "countermgr";

// Turns null into "", so the callers can build a std::string from the result or bind it as text.
// The row statements below rely on this: they compare with ifnull(column,'')=?, where a bound NULL
// would match no row.
const char* Safe(const char* text) { return text ? text : ""; }

// Builds the table key from all four parts. Group 3, counter 7 and directory "web1" give
// "3_7_web1_"; the same counter with tag "prod" gives "3_7__prod". The position of the empty part
// keeps a directory and a tag with the same text apart.
std::string Key(int groupId, int counterId, const char* serverDir, const char* tag) {
    // Two ints of at most 11 characters, two underscores and the end mark need 25 bytes, so head
    // is never cut short.
    char head[32];
    snprintf(head, sizeof head, "%d_%d_", groupId, counterId);
    return std::string(head) + Safe(serverDir) + "_" + Safe(tag);
}

// Escapes a copy and leaves the argument as it was. The text passes through c_str(), so it ends at
// the first zero byte.
std::string JsonText(const std::string& text) {
    qxString escaped(text.c_str());
    escaped.EscapeJSON();
    return escaped.GetText();
}

// A removal key: "<gid>_<cid>_<rest>". For a server key the directory ends at the next "_";
// for a tag key the tag is the whole rest (tags may hold "_").
void ParseRemovalKey(const char* key, int isTag, int& groupId, int& counterId, std::string& third) {
    // As a server key "3_7_web1_" gives 3, 7 and "web1"; as a tag key "3_7_eu_west" gives 3, 7 and
    // "eu_west". A tag key has one underscore before the tag where Key() writes two, so callers
    // rebuild the table key from the parts instead of using this text.
    std::string text = Safe(key);
    groupId = atoi(text.c_str());
    size_t first = text.find('_');
    size_t second = first == std::string::npos ? std::string::npos : text.find('_', first + 1);
    // atoi stops at the next underscore, so no cutting is needed. A key with missing parts still
    // parses: "12" gives group 12, counter 0 and an empty third part.
    counterId = first == std::string::npos ? 0 : atoi(text.c_str() + first + 1);
    third = second == std::string::npos ? "" : text.substr(second + 1);
    if (!isTag) {
        size_t end = third.find('_');
        if (end != std::string::npos) third.resize(end);
    }
}

// Holds the write lock of the user connection around one statement of a caller-made
// connection, as the definition transactions do, so the statement never lands inside another
// thread's open transaction on the shared connection.
class ConnectionWriteGuard {
public:
    // Locks only when db runs on the user connection itself. For any other connection, or when no
    // user file is open, m_lock stays null and the guard does nothing. The const_cast is needed
    // because the user connection is passed as const while locking changes the mutex.
    ConnectionWriteGuard(qxSQLite& db, const qxSQLiteDB& user)
        : m_lock(user.m_db && db.GetHandle() == user.m_db ? const_cast<qxMutex*>(&user.m_writeLock) : nullptr) {
        if (m_lock) m_lock->Lock();
    }
    ~ConnectionWriteGuard() {
        if (m_lock) m_lock->Unlock();
    }
    // A copy would unlock the same mutex a second time.
    ConnectionWriteGuard(const ConnectionWriteGuard&) = delete;
    ConnectionWriteGuard& operator=(const ConnectionWriteGuard&) = delete;

private:
    // Null when the guard holds nothing; otherwise the mutex that the destructor releases.
    qxMutex* m_lock;
};

// Runs one DELETE of notification_modified (its parameters bound by bind) under the user
// connection's write lock; when it is done, drops the table entries that covered says the
// DELETE removed. 1/0 (failure logged with failure, a format taking the error text).
template <typename Table, typename Bind, typename Covered>
int DeleteAndForget(qxSQLite& db, const qxSQLiteDB& user, Table& table, const char* sql, const char* failure,
                    Bind bind, Covered covered) {
    int ok = 0;
    {
        // The guard lives only in this inner block. The error text is read inside it, before
        // another writer can use the shared connection and replace the error; the table is changed
        // after the release.
        ConnectionWriteGuard guard(db, user);
        sqlite3_stmt* stmt = nullptr;
        if (db.Prepare(&stmt, sql)) {
            bind(&stmt);
            // A DELETE yields no rows, so SQLITE_DONE is its success, also when no row matched.
            ok = db.Step(&stmt, 0) && db.GetLastResult() == SQLITE_DONE;
        }
        if (!ok) qxLogError(kSource, __LINE__, -1, nullptr, failure, db.GetErrorText());
        db.Finalize(&stmt);
    }
    // After a failed DELETE the rows are still in the file, so the table keeps its entries too.
    if (!ok) return 0;
    // Nothing here locks the table: the caller must hold m_lock for writing during the whole call.
    // The erase returns the next valid iterator, which is why only the other branch advances.
    for (auto it = table.begin(); it != table.end();) {
        if (covered(it->second))
            it = table.erase(it);
        else
            ++it;
    }
    return 1;
}

}  // namespace

// Orders keys without regard to letter case, so two keys that differ only in case, such as
// "3_7_Web1_" and "3_7_web1_", count as the same key.
bool CounterMgr::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Reloads the table from the user file. The write lock is held from the clear to the last row, so
// a notifier thread waits instead of finding a half-filled table and sending for a silenced
// counter. The old content is gone before the first query, so a return of 0 leaves only what was
// read up to then.
int CounterMgr::PopulateFromSqlite() {
    m_lock.WriteLock();
    m_exceptions.clear();
    qxSQLite db;
    UseUserDefinitions(db);
    // Indexed by isTag: the first query reads rows without a tag, the second rows without a
    // directory. A row that has both is picked by neither, and a row that has neither is picked by
    // both and skipped in the loop.
    static const char* const kQueries[] = {
        "SELECT [groupid],[counterid],[server_dir] FROM [notification_modified] WHERE ifnull(length(tag), 0) = 0 ",
        "SELECT [groupid],[counterid],[tag] FROM [notification_modified] WHERE ifnull(length(server_dir), 0) = 0 ",
    };
    int ok = 1;
    for (int isTag = 0; isTag < 2 && ok; ++isTag) {
        sqlite3_stmt* stmt = nullptr;
        if (!db.Prepare(&stmt, kQueries[isTag])) {
            qxLogError(kSource, __LINE__, -1, nullptr, "PopulateFromSqlite: Unable to prepare SQLite statement -- %s",
                       db.GetErrorText());
            ok = 0;
            break;
        }
        while (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
            // A new entry for each row, so the field that this query does not read stays empty.
            NotificationException entry;
            entry.groupId = db.GetInt(&stmt, 0);
            entry.counterId = db.GetInt(&stmt, 1);
            (isTag ? entry.tag : entry.serverDir) = Safe(db.GetText(&stmt, 2));
            // A row with neither a directory nor a tag covers nothing.
            if (entry.serverDir.empty() && entry.tag.empty()) continue;
            // Repeated rows of the file fall on one key and leave a single entry.
            m_exceptions[Key(entry.groupId, entry.counterId, entry.serverDir.c_str(), entry.tag.c_str())] = entry;
        }
        db.Finalize(&stmt);
    }
    m_lock.Unlock();
    return ok;
}

// Answers 0 when an exception exists for the server's directory or for one of its tags. With tags
// "prod eu", group 3 and counter 7, it looks up the directory key, then "3_7__prod", then
// "3_7__eu", and stops at the first hit.
int CounterMgr::IsNotificationEnabled(int groupId, int counterId, const ConnectionDetails& server) {
    int enabled = 1;
    m_lock.ReadLock();
    // With no exceptions at all, no key needs to be built.
    if (!m_exceptions.empty()) {
        if (m_exceptions.count(Key(groupId, counterId, server.directoryId.GetText(), ""))) enabled = 0;
        const char* tags = server.tags.GetText();
        // Tags are separated by single spaces. Two spaces in a row give an empty piece, which must
        // not be looked up, since its key "3_7__" would name neither a directory nor a tag.
        for (const char* p = tags; enabled && p && *p;) {
            const char* end = strchr(p, ' ');
            std::string tag = end ? std::string(p, end - p) : std::string(p);
            if (!tag.empty() && m_exceptions.count(Key(groupId, counterId, "", tag.c_str()))) enabled = 0;
            if (!end) break;
            p = end + 1;
        }
    }
    m_lock.Unlock();
    return enabled;
}

// Looks for one exact exception: a given directory wins and the tag is then ignored. Unlike
// IsNotificationEnabled it does not go through a server's tags. The key is built before the lock
// is taken, which keeps the locked part short.
int CounterMgr::HasNotificationException(int groupId, int counterId, const char* serverDir, const char* tag) {
    const std::string key = serverDir && *serverDir ? Key(groupId, counterId, serverDir, "")
                                                    : Key(groupId, counterId, "", Safe(tag));
    m_lock.ReadLock();
    int found = m_exceptions.count(key) ? 1 : 0;
    m_lock.Unlock();
    return found;
}

int CounterMgr::GetNotificationExceptionCount() {
    m_lock.ReadLock();
    int count = static_cast<int>(m_exceptions.size());
    m_lock.Unlock();
    return count;
}

// Writes only the file; the callers update m_exceptions and must already hold the user
// connection's write lock, through the guard or a definition transaction. The numbered parameters
// are used twice in the statement but bound once, and ifnull makes a stored NULL equal to the
// bound "".
int CounterMgr::InsertExceptionRow(qxSQLite& db, int groupId, int counterId, const char* serverDir, const char* tag) {
    // The file has no key on the table: a second add of the same exception writes nothing.
    static const char kInsert[] =
        "INSERT INTO [notification_modified] ([groupid],[counterid],[server_dir],[tag]) SELECT ?1, ?2, ?3, ?4 "
        "WHERE NOT EXISTS (SELECT 1 FROM [notification_modified] WHERE [groupid]=?1 AND [counterid]=?2 AND "
        "ifnull([server_dir],'')=?3 AND ifnull([tag],'')=?4)";
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, kInsert)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "CounterMgr::AddNotificationExceptions Insert into notification_mod -- %s",
                   db.GetErrorText());
        return 0;
    }
    db.BindInt(&stmt, 1, groupId);
    db.BindInt(&stmt, 2, counterId);
    db.BindText(&stmt, 3, Safe(serverDir));
    db.BindText(&stmt, 4, Safe(tag));
    // SQLITE_DONE comes back both when a row was written and when the exception was already there,
    // so adding a duplicate is a success.
    int ok = db.Step(&stmt, 0) && db.GetLastResult() == SQLITE_DONE;
    if (!ok)
        qxLogError(kSource, __LINE__, -1, Safe(serverDir),
                   "CounterMgr::AddNotificationExceptions: Unable to execute SQLite statement -- %s", db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}

int CounterMgr::AddNotificationExceptions(qxSQLite* db, int groupId, int counterId, const char* serverDir,
                                          const char* tag) {
    return ChangeOneException(1, db, groupId, counterId, serverDir, tag);
}

// Shared path of the single add and remove. The manager's lock is taken first and the connection's
// lock inside it; the row changes before the table, so a failed statement leaves the table as it
// was. Holding m_lock across both steps keeps readers from seeing one without the other.
int CounterMgr::ChangeOneException(int add, qxSQLite* db, int groupId, int counterId, const char* serverDir,
                                   const char* tag) {
    if (!db) return 0;
    m_lock.WriteLock();
    int ok;
    {
        ConnectionWriteGuard guard(*db, m_userDb);
        ok = add ? InsertExceptionRow(*db, groupId, counterId, serverDir, tag)
                 : DeleteExceptionRow(*db, groupId, counterId, serverDir, tag);
    }
    if (ok && add)
        RememberException(groupId, counterId, serverDir, tag);
    else if (ok)
        m_exceptions.erase(Key(groupId, counterId, serverDir, tag));
    m_lock.Unlock();
    return ok;
}

// Does not lock: the caller must hold m_lock for writing. An entry with the same key is
// overwritten, so repeating an add changes nothing.
void CounterMgr::RememberException(int groupId, int counterId, const char* serverDir, const char* tag) {
    NotificationException entry;
    entry.groupId = groupId;
    entry.counterId = counterId;
    entry.serverDir = Safe(serverDir);
    entry.tag = Safe(tag);
    m_exceptions[Key(groupId, counterId, serverDir, tag)] = entry;
}

// Applies one change to a list of (directory, tag) pairs, all or none. It returns 1 when
// committed, 0 when a target failed and -1 when the transaction could not begin or commit. Only
// with 0 does failedAt point at a target: if the second of three fails it is 1. In the other cases
// it equals targets.size().
int CounterMgr::ChangeNotificationExceptionsList(int add, int groupId, int counterId,
                                                 const std::vector<std::pair<std::string, std::string>>& targets,
                                                 size_t& failedAt) {
    failedAt = targets.size();
    m_lock.WriteLock();
    qxSQLite db;
    UseUserDefinitions(db);
    if (!BeginDefinitionTransaction(&db)) {
        m_lock.Unlock();
        return -1;
    }
    int ok = 1;
    for (size_t i = 0; i < targets.size() && ok; ++i) {
        const char* dir = targets[i].first.c_str();
        const char* tag = targets[i].second.c_str();
        ok = add ? InsertExceptionRow(db, groupId, counterId, dir, tag)
                 : DeleteExceptionRow(db, groupId, counterId, dir, tag);
        if (!ok) failedAt = i;
    }
    if (!ok) {
        EndDefinitionTransaction(&db, 0);
        m_lock.Unlock();
        return 0;
    }
    if (!EndDefinitionTransaction(&db, 1)) {
        m_lock.Unlock();
        return -1;
    }
    // The table follows the file only once the rows are committed.
    for (const auto& target : targets) {
        if (add)
            RememberException(groupId, counterId, target.first.c_str(), target.second.c_str());
        else
            m_exceptions.erase(Key(groupId, counterId, target.first.c_str(), target.second.c_str()));
    }
    m_lock.Unlock();
    return 1;
}

// Counterpart of InsertExceptionRow, with the same locking duty for the caller and no change to
// m_exceptions. Deleting an exception that is not in the file still returns 1.
int CounterMgr::DeleteExceptionRow(qxSQLite& db, int groupId, int counterId, const char* serverDir, const char* tag) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "DELETE FROM [notification_modified] WHERE [groupid]=? AND [counterid]=? AND "
                           "ifnull([server_dir],'')=? AND ifnull([tag],'')=?")) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "CounterMgr::RemoveNotificationExceptions: delete from notification_mod -- %s", db.GetErrorText());
        return 0;
    }
    db.BindInt(&stmt, 1, groupId);
    db.BindInt(&stmt, 2, counterId);
    db.BindText(&stmt, 3, Safe(serverDir));
    db.BindText(&stmt, 4, Safe(tag));
    int ok = db.Step(&stmt, 0) && db.GetLastResult() == SQLITE_DONE;
    if (!ok)
        qxLogError(kSource, __LINE__, -1, Safe(serverDir),
                   "CounterMgr::RemoveNotificationExceptions: Unable to execute SQLite statement -- %s",
                   db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}

int CounterMgr::RemoveNotificationExceptions(qxSQLite* db, int groupId, int counterId, const char* serverDir,
                                             const char* tag) {
    return ChangeOneException(0, db, groupId, counterId, serverDir, tag);
}

// Deletes the server keys, then the tag keys, in one transaction, so a single failure keeps all
// the rows. Only the dictionary keys are read, not their values.
int CounterMgr::RemoveNotificationExceptionsList(const qxDictionary& serverKeys, const qxDictionary& tagKeys,
                                                 qxString& message) {
    static const char kFailed[] = "CounterMgr::RemoveNotificationExceptionsList: HandleTransaction failed";
    m_lock.WriteLock();
    qxSQLite db;
    UseUserDefinitions(db);
    if (!BeginDefinitionTransaction(&db)) {
        qxLogError(kSource, __LINE__, -1, nullptr, kFailed);
        m_lock.Unlock();
        return 0;
    }
    // Table keys of the rows deleted so far. They wait here until the commit, because a failed
    // transaction must leave m_exceptions untouched.
    std::vector<std::string> removed;
    int ok = 1;
    for (int isTag = 0; isTag < 2 && ok; ++isTag) {
        for (qxDictionaryIterator it(isTag ? tagKeys : serverKeys); !it.IsEnd() && ok; it.Next()) {
            int groupId = 0, counterId = 0;
            std::string third;
            ParseRemovalKey(it.GetKey() ? it.GetKey()->GetText() : "", isTag, groupId, counterId, third);
            const char* dir = isTag ? "" : third.c_str();
            const char* tag = isTag ? third.c_str() : "";
            ok = DeleteExceptionRow(db, groupId, counterId, dir, tag);
            // Rebuilt with Key() because the forms differ: the tag key "3_7_prod" has to erase the
            // entry "3_7__prod".
            if (ok) removed.push_back(Key(groupId, counterId, dir, tag));
        }
    }
    if (!ok) {
        message.SetAs("CounterMgr::RemoveNotificationExceptionsList: Please check Qorval.log for details");
        EndDefinitionTransaction(&db, 0);
        m_lock.Unlock();
        return 0;
    }
    if (!EndDefinitionTransaction(&db, 1)) {
        qxLogError(kSource, __LINE__, -1, nullptr, kFailed);
        message.SetAs("CounterMgr::RemoveNotificationExceptionsList: Please check Qorval.log for details");
        m_lock.Unlock();
        return 0;
    }
    // Erasing a key that the table does not hold does nothing, so keys of absent exceptions need
    // no check.
    for (const std::string& key : removed) m_exceptions.erase(key);
    m_lock.Unlock();
    return 1;
}

// Drops every exception of one counter, for directories and tags alike. The lambda repeats the
// WHERE clause in memory; a change to one needs the same change in the other.
int CounterMgr::RemoveCounterNotificationExceptions(int groupId, int counterId) {
    m_lock.WriteLock();
    qxSQLite db;
    UseUserDefinitions(db);
    int ok = DeleteAndForget(
        db, m_userDb, m_exceptions, "DELETE FROM [notification_modified] WHERE [groupid]=? AND [counterid]=?",
        "CounterMgr::RemoveNotificationExceptions: delete from notification_mod -- %s",
        [&](sqlite3_stmt** stmt) {
            db.BindInt(stmt, 1, groupId);
            db.BindInt(stmt, 2, counterId);
        },
        [&](const NotificationException& e) { return e.groupId == groupId && e.counterId == counterId; });
    m_lock.Unlock();
    return ok;
}

int CounterMgr::RemoveNotificationExceptionsOnServerDelete(const char* directoryId) {
    m_lock.WriteLock();
    qxSQLite db;
    UseUserDefinitions(db);
    // Without a user definition file no exception can have been stored or loaded.
    int ok = !m_userDb.m_db ? 1
                            : DeleteAndForget(
                                  db, m_userDb, m_exceptions, "DELETE FROM [notification_modified] WHERE [server_dir]=?",
                                  "CounterMgr::RemoveNotificationExceptionsOnServerDelete: delete from "
                                  "notification_mod -- %s",
                                  [&](sqlite3_stmt** stmt) { db.BindText(stmt, 1, Safe(directoryId)); },
                                  [&](const NotificationException& e) {
                                      // Entries for tags have an empty directory, so without the
                                      // tag test an empty directoryId would match them all.
                                      return e.tag.empty() && strcasecmp(e.serverDir.c_str(), Safe(directoryId)) == 0;
                                  });
    m_lock.Unlock();
    return ok;
}

// A tag is decided by the session's right to edit servers with that tag, a directory by access to
// the server's name. When the directory cannot be resolved to a server, the exception counts as
// visible and serverName is left as it was.
int CounterMgr::IsExceptionVisible(UserMgr& users, const qxString& sessionKey, const char* serverDir, const char* tag,
                                   std::string* serverName) {
    if (tag && *tag) return users.CanEditServersWithTag(sessionKey, tag);
    ConnectionDetails server;
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetailsByDir(Safe(serverDir), server)) return 1;
    if (serverName) *serverName = server.name.GetText();
    return users.HasServerAccessByName(sessionKey, server.name.GetText());
}

// Filters keys in place, down to the exceptions this session may see. It parses them with
// ParseRemovalKey, as the removal does, so the check and the later delete concern the same server
// or tag.
void CounterMgr::KeepVisibleExceptionKeys(const qxString& sessionKey, qxDictionary& keys, int isTag) {
    UserMgr users(nullptr, 0);
    // Hidden keys are collected first and removed after the walk, so the dictionary does not
    // change under its iterator.
    std::vector<std::string> hidden;
    for (qxDictionaryIterator it(keys); !it.IsEnd(); it.Next()) {
        int groupId = 0, counterId = 0;
        std::string third;
        const char* key = it.GetKey() ? it.GetKey()->GetText() : "";
        ParseRemovalKey(key, isTag, groupId, counterId, third);
        if (!IsExceptionVisible(users, sessionKey, isTag ? "" : third.c_str(), isTag ? third.c_str() : "", nullptr))
            hidden.push_back(key);
    }
    for (const std::string& key : hidden) keys.Remove(key.c_str());
}

void CounterMgr::GetNotificationExceptionsAsJson(const qxString& sessionKey, qxString& out) {
    struct Listed {
        NotificationException entry;
        std::string group;
        std::string counter;
    };
    // Copied under the manager's lock; the server and rights lookups take other locks.
    std::vector<Listed> entries;
    m_lock.ReadLock();
    entries.reserve(m_exceptions.size());
    for (const auto& item : m_exceptions) {
        Listed listed;
        listed.entry = item.second;
        // The lock is already held here, hence the unlocked lookup. If the group is unknown, both
        // names stay empty and the entry is still listed.
        if (CounterGroup* group = FindGroupUnlocked(item.second.groupId)) {
            qxString name;
            group->GetName(name);
            listed.group = name.GetText();
            name.Clear();
            group->GetCounterName(item.second.counterId, name);
            listed.counter = name.GetText();
        }
        entries.push_back(std::move(listed));
    }
    m_lock.Unlock();

    UserMgr users(nullptr, 0);
    std::string json = "[";
    int first = 1;
    for (const Listed& listed : entries) {
        const NotificationException& e = listed.entry;
        std::string serverName;
        if (!IsExceptionVisible(users, sessionKey, e.serverDir.c_str(), e.tag.c_str(), &serverName)) continue;
        // The longest int, "-2147483648", takes 12 bytes with its end mark.
        char gid[16], cid[16];
        snprintf(gid, sizeof gid, "%d", e.groupId);
        snprintf(cid, sizeof cid, "%d", e.counterId);
        // A flag instead of the loop position, because hidden entries are skipped and the first
        // one written need not be the first in the list.
        if (!first) json += ",";
        first = 0;
        json += "{\"Server\":\"" + JsonText(serverName) + "\",\"ServerDir\":\"" + JsonText(e.serverDir) +
                "\",\"TagName\":\"" + JsonText(e.tag) + "\",\"MonitorGroup\":\"" + JsonText(listed.group) +
                "\",\"GID\":\"" + gid + "\",\"Monitor\":\"" + JsonText(listed.counter) + "\",\"CID\":\"" +
                cid + "\"}";
    }
    json += "]";
    out.SetAs(json.c_str(), static_cast<int>(json.size()));
}
