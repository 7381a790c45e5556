// qxResourceMgr: reads and rewrites files of the resource pack "Qorval.res", the SQLite
// database that holds the web user interface and the script files as rows of the table
//   resources(res_name, res_content, res_lastwritetime, change_flag).
// Names are matched without regard to ASCII letter case on reads; writes compare the name
// exactly and never add rows.
//
// qxResourceCache holds the whole pack in memory (lower-cased name -> bytes, mtime, and a gzip
// and a deflate copy made once per file), so that static requests touch neither SQLite nor
// zlib. The process loads one shared cache after opening the pack
// (qxResourceMgr::LoadSharedCache); every qxResourceMgr built on a database with the same path
// then reads from it, and qxResourceMgr::WriteFile refreshes its entry after the row changed.
// Without a cache, reads go to SQLite as before.
//
// Errors are written to the object's logger (when set) with the source "qxresourcemgr".
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

class qxLogger;

// One file of the pack. Immutable once published; a rewrite publishes a new entry, so a
// request that holds the old one keeps valid bytes until it lets go.
struct qxResourceEntry {
    std::string name;      // as stored in res_name
    std::string bytes;     // the file's bytes (zero-terminated through std::string)
    int64_t mtime = 0;     // res_lastwritetime, Unix seconds

    // Compressed copies (zlib level 9). A copy is present only when it is shorter than the
    // file itself, as a reply made on the fly would send it; otherwise the file goes out plain.
    struct Copies {
        bool hasGzip = false;
        std::string gzip;
        bool hasDeflate = false;
        std::string deflate;
    };
    // Made when a reply first asks for them (most files of the pack are never asked for
    // compressed, and the start does not wait on compressing all of them); safe from any thread.
    const Copies& Compressed() const;

private:
    mutable std::once_flag m_copiesOnce;
    mutable Copies m_copies;
};

// Builds an entry with its compressed copies.
std::shared_ptr<const qxResourceEntry> qxMakeResourceEntry(const char* name, const char* bytes,
                                                           size_t length, int64_t mtime);

class qxResourceCache {
public:
    qxResourceCache() = default;
    qxResourceCache(const qxResourceCache&) = delete;
    qxResourceCache& operator=(const qxResourceCache&) = delete;

    // Reads every row of the pack over db. 1, or 0 on an SQLite failure (logged with the
    // source "qxresourcemgr", code -2); on failure the cache is left as it was.
    int Load(sqlite3* db, qxLogger* logger);
    // The entry for name (any letter case), or null.
    std::shared_ptr<const qxResourceEntry> Find(const char* name) const;
    // Publishes a new entry under the lower-cased name (replacing the old one).
    void Put(std::shared_ptr<const qxResourceEntry> entry);
    int Count() const;
    const std::string& GetPath() const { return m_path; }
    void SetPath(const char* path) { m_path = path ? path : ""; }

private:
    mutable qxRWLock m_lock;
    std::unordered_map<std::string, std::shared_ptr<const qxResourceEntry>> m_files;
    std::string m_path;
};

class qxResourceMgr {
public:
    // Own database object, not yet open (Open opens it).
    qxResourceMgr(const char* path, qxLogger* logger);
    // Borrows the open database's connection (never closed here); the path is the database's path.
    qxResourceMgr(const qxSQLiteDB& db, qxLogger* logger);
    ~qxResourceMgr();
    qxResourceMgr(const qxResourceMgr&) = delete;
    qxResourceMgr& operator=(const qxResourceMgr&) = delete;

    // Opens the path with a busy time-out of 300000 ms. 1 or 0 (logged).
    int Open();

    // The file's bytes, zero-terminated, valid until the next read on this object or its end;
    // a missing file gives an empty buffer and length 0; null on an SQLite failure (logged).
    const char* ReadFile(const char* name, int* length);
    // The whole entry with its compressed copies, for static replies; null when the file is
    // missing or on failure. Without a cache the copies are made on this call.
    std::shared_ptr<const qxResourceEntry> GetEntry(const char* name);
    // Unix seconds; 0 when the file is missing or on failure.
    int64_t GetFileModificationTime(const char* name);
    // 1 when clientTime (a decimal integer text; empty reads as 0) is below the stored time.
    // The stored time is returned through storedTime (when given).
    int IsModifiedSince(const char* name, const char* clientTime, int64_t* storedTime);
    // Rewrites the row named exactly name with content, the current time and change_flag 1,
    // then refreshes the cache entry. 1 when one row changed; 0 when no row has that name
    // (logged with code -1 and the name) or on an SQLite failure (logged with code -2).
    int WriteFile(const char* name, const qxString& content);

    // Uses cache (may be null) in place of the shared one.
    void SetCache(std::shared_ptr<qxResourceCache> cache) { m_cache = std::move(cache); }

    // The process-wide cache: loaded from the open pack at start-up, released at the end.
    // 1 when loaded (logged on failure).
    static int LoadSharedCache(const qxSQLiteDB& db, qxLogger* logger);
    static void FreeSharedCache();
    static std::shared_ptr<qxResourceCache> GetSharedCache();

    // Current time used by WriteFile (tests may replace it; null: the real clock).
    static void SetClockForTest(int64_t (*clock)());

private:
    void AttachSharedCache();
    void LogError(int line, int code, const char* message);
    const char* ReadFromDatabase(const char* name, int* length);
    int64_t TimeFromDatabase(const char* name, int* found);

    qxString m_path;
    qxSQLite* m_db = nullptr;
    std::shared_ptr<const qxResourceEntry> m_lastEntry;  // backs a cached ReadFile result
    char* m_buffer = nullptr;                            // backs an uncached ReadFile result
    sqlite3_stmt* m_contentStmt = nullptr;
    sqlite3_stmt* m_timeStmt = nullptr;
    qxLogger* m_logger = nullptr;
    std::shared_ptr<qxResourceCache> m_cache;
};
