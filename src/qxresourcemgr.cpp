/*
 * Serves the files of an SQLite table by name and rewrites them, from memory when a cache is
 * attached and by query otherwise. Load builds a complete map of entries, and LoadSharedCache then
 * makes that cache the process-wide one under g_sharedLock. A manager looks for the shared cache
 * once, in its constructor, so the load has to come before the managers that should profit from
 * it. Lookups hand out shared pointers to entries, which keeps bytes alive while another thread
 * replaces them. WriteFile changes the row first and publishes a new entry afterwards. Compression
 * waits until a caller asks an entry for it.
 */
#include "src/qxresourcemgr.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <zlib.h>

#include "src/qxhttprequest.h"
#include "src/qxlogger.h"

namespace {

const char kSource[] = "qxresourcemgr";
const char kContentSql[] = "SELECT res_content FROM resources WHERE lower(res_name) = lower(?)";
const char kTimeSql[] = "SELECT res_lastwritetime FROM resources WHERE lower(res_name) = lower(?)";
const char kWriteSql[] =
    "update resources set res_lastwritetime = ?, res_content = ?, change_flag = ? where res_name = ?";
const char kLoadSql[] = "SELECT res_name, res_content, res_lastwritetime FROM resources";

// Guards the pointer g_shared only; the map inside the cache has its own read-write lock.
std::mutex g_sharedLock;
std::shared_ptr<qxResourceCache> g_shared;
int64_t (*g_clock)() = nullptr;

int64_t Now() { return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr)); }

// Lower-case ASCII letters only, as SQLite's lower() does without ICU.
std::string LowerName(const char* name) {
    // A null name is treated as the empty name, so lookups need no check of their own.
    std::string s = name ? name : "";
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The raw deflate stream (zlib level 9) of a file, once: the gzip and the zlib copies differ
// only in their wrappers. One stream per thread is reset between files, since setting up and
// freeing a level-9 stream for every file of the pack cost more than compressing it.
class RawDeflater {
public:
    RawDeflater() {
        // Zeroed allocator fields make zlib use its default allocation functions.
        memset(&m_zs, 0, sizeof m_zs);
        // Negative window bits ask for a bare stream without header or trailer; 15 stands for a
        // 32K window, which the zlib header written in MakeCopies has to match.
        m_ok = deflateInit2(&m_zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~RawDeflater() {
        if (m_ok) deflateEnd(&m_zs);
    }
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    // The stream into out when it is at most limit bytes long.
    bool Deflate(const std::string& bytes, size_t limit, std::string& out) {
        // The reset keeps the allocated state and the settings but drops all history, so one
        // file's stream never refers to the data of the file before it.
        if (!m_ok || deflateReset(&m_zs) != Z_OK) return false;
        // The limit must be at least 1 for &out[0] below to point at writable space; MakeCopies
        // ensures it by turning away files of 6 bytes or fewer.
        out.resize(limit);
        m_zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        m_zs.avail_in = static_cast<uInt>(bytes.size());
        m_zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
        m_zs.avail_out = static_cast<uInt>(limit);
        int rc = deflate(&m_zs, Z_FINISH);
        // With Z_FINISH, any result but Z_STREAM_END means that the output space ran out or the
        // call failed. The partial stream is useless, so it is dropped.
        if (rc != Z_STREAM_END) {
            out.clear();
            return false;
        }
        out.resize(static_cast<size_t>(m_zs.total_out));
        return true;
    }

private:
    z_stream m_zs;
    bool m_ok = false;
};

// Appends the low 32 bits, least significant byte first, as the gzip trailer requires: 0x12345678
// becomes 78 56 34 12.
void PutLE32(std::string& out, uLong v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Both compressed copies of bytes; each is kept only when it is shorter than the file (a copy
// that does not fit into a buffer of the file's own length is not made).
void MakeCopies(const std::string& bytes, qxResourceEntry::Copies& entry) {
    // The upper bound keeps the casts to zlib's 32-bit uInt exact.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return;
    thread_local RawDeflater deflater;
    const size_t kGzipWrap = 18, kZlibWrap = 6;  // header and trailer bytes of each form
    if (bytes.size() <= kZlibWrap) return;
    std::string raw;
    // The room offered is what the smaller wrapper leaves. For a 100-byte file that is 94 bytes: a
    // raw stream of 82 gives a gzip copy of 100 and a zlib copy of 88, while one of 90 gives only
    // the zlib copy, of 96.
    if (!deflater.Deflate(bytes, bytes.size() - kZlibWrap, raw)) return;
    const uLong length = static_cast<uLong>(bytes.size());
    const Bytef* data = reinterpret_cast<const Bytef*>(bytes.data());
    if (raw.size() + kGzipWrap <= bytes.size()) {
        // gzip: magic, method 8, no flags, no time, "maximum compression", Unix; crc32 and size.
        static const char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 2, 3};
        entry.gzip.reserve(raw.size() + kGzipWrap);
        entry.gzip.assign(kHeader, sizeof kHeader);
        entry.gzip += raw;
        // The checksum covers the uncompressed bytes, not the stream; the inner call with Z_NULL
        // yields the start value.
        PutLE32(entry.gzip, crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(length)));
        PutLE32(entry.gzip, length & 0xffffffffUL);
        entry.hasGzip = true;
    }
    // zlib: 32K window with level 9 ("78 DA"), then the big-endian Adler-32 of the data.
    entry.deflate.reserve(raw.size() + kZlibWrap);
    entry.deflate.assign("\x78\xda", 2);
    entry.deflate += raw;
    uLong adler = adler32(adler32(0L, Z_NULL, 0), data, static_cast<uInt>(length));
    // Counts down because this trailer is big-endian, the opposite of the gzip one.
    for (int i = 3; i >= 0; --i) entry.deflate.push_back(static_cast<char>((adler >> (8 * i)) & 0xff));
    entry.hasDeflate = true;
}

}  // namespace

const qxResourceEntry::Copies& qxResourceEntry::Compressed() const {
    // Threads that arrive during the first call wait for it to end. The copies never change after
    // that, so the returned reference can be read without a lock for as long as the entry is held.
    std::call_once(m_copiesOnce, [this] { MakeCopies(bytes, m_copies); });
    return m_copies;
}

// Copies the bytes, so the caller may free or reuse its buffer at once. No compression happens
// here; Compressed does it on first use. Null bytes or length 0 give an empty file.
std::shared_ptr<const qxResourceEntry> qxMakeResourceEntry(const char* name, const char* bytes, size_t length,
                                                           int64_t mtime) {
    auto entry = std::make_shared<qxResourceEntry>();
    entry->name = name ? name : "";
    if (bytes && length) entry->bytes.assign(bytes, length);
    entry->mtime = mtime;
    return entry;
}

// ---------------------------------------------------------------------------------------------
// qxResourceCache

int qxResourceCache::Load(sqlite3* db, qxLogger* logger) {
    if (!db) return 0;
    sqlite3_stmt* st = nullptr;
    qxString message;
    if (sqlite3_prepare_v2(db, kLoadSql, -1, &st, nullptr) != SQLITE_OK) {
        message.Sprintf("Load: Unable to prepare SQLite statement %s", kLoadSql);
        if (logger) logger->Log(kSource, __LINE__, -2, message.GetText(), nullptr);
        return 0;
    }
    // Filled without the lock, so lookups go on against the old map during the whole read.
    std::unordered_map<std::string, std::shared_ptr<const qxResourceEntry>> files;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // The blob is fetched before its length, the order SQLite advises, as a type conversion
        // could change the size. Both pointers hold only until the next step, hence the copy into
        // the entry.
        const void* bytes = sqlite3_column_blob(st, 1);
        int length = sqlite3_column_bytes(st, 1);
        int64_t mtime = sqlite3_column_int64(st, 2);
        if (!name) continue;
        // Names that differ only in ASCII case share one key; the row read last wins.
        files[LowerName(name)] =
            qxMakeResourceEntry(name, static_cast<const char*>(bytes), length > 0 ? static_cast<size_t>(length) : 0,
                                mtime);
    }
    sqlite3_finalize(st);
    // Anything but SQLITE_DONE means the read broke off, and the partial map is discarded instead
    // of published.
    if (rc != SQLITE_DONE) {
        message.Sprintf("Load: Unable to step through SQLite statement %s", kLoadSql);
        if (logger) logger->Log(kSource, __LINE__, -2, message.GetText(), nullptr);
        return 0;
    }
    m_lock.WriteLock();
    // After the swap the local map holds the old entries, which are released on return, outside
    // the lock.
    m_files.swap(files);
    m_lock.Unlock();
    return 1;
}

std::shared_ptr<const qxResourceEntry> qxResourceCache::Find(const char* name) const {
    std::string key = LowerName(name);
    m_lock.ReadLock();
    auto it = m_files.find(key);
    // The pointer is copied while the lock is held; from then on the entry survives a Put or Load
    // that drops it from the map.
    std::shared_ptr<const qxResourceEntry> found = it == m_files.end() ? nullptr : it->second;
    m_lock.Unlock();
    return found;
}

void qxResourceCache::Put(std::shared_ptr<const qxResourceEntry> entry) {
    if (!entry) return;
    // The key has to be taken before entry is moved from below.
    std::string key = LowerName(entry->name.c_str());
    m_lock.WriteLock();
    m_files[key] = std::move(entry);
    m_lock.Unlock();
}

int qxResourceCache::Count() const {
    m_lock.ReadLock();
    int n = static_cast<int>(m_files.size());
    m_lock.Unlock();
    return n;
}

// ---------------------------------------------------------------------------------------------
// qxResourceMgr

qxResourceMgr::qxResourceMgr(const char* path, qxLogger* logger) : m_db(new qxSQLite()), m_logger(logger) {
    // The path must be set before AttachSharedCache, which compares it.
    m_path.SetAs(path ? path : "");
    AttachSharedCache();
}

qxResourceMgr::qxResourceMgr(const qxSQLiteDB& db, qxLogger* logger)
    : m_db(new qxSQLite(db, nullptr)), m_logger(logger) {
    // A borrowed connection stays open whatever the lender's flag says.
    m_db->SetOwnsConnection(0);
    m_path.SetAs(db.m_path);
    AttachSharedCache();
}

qxResourceMgr::~qxResourceMgr() {
    free(m_buffer);
    if (m_db) {
        // SQLite statements belong to their connection, so they are finalized before the database
        // object goes.
        m_db->Finalize(&m_contentStmt);
        m_db->Finalize(&m_timeStmt);
        delete m_db;
    }
}

void qxResourceMgr::AttachSharedCache() {
    std::lock_guard<std::mutex> guard(g_sharedLock);
    // The paths must be equal character for character; a different spelling of the same file
    // leaves the manager without a cache. A manager that has attached keeps its cache even when
    // the shared one is later replaced or freed.
    if (g_shared && g_shared->GetPath() == m_path.GetText()) m_cache = g_shared;
}

int qxResourceMgr::LoadSharedCache(const qxSQLiteDB& db, qxLogger* logger) {
    auto cache = std::make_shared<qxResourceCache>();
    cache->SetPath(db.m_path.GetText());
    // The slow read is done before g_sharedLock is taken, and a failure leaves the current shared
    // cache in place.
    if (!cache->Load(db.m_db, logger)) return 0;
    std::lock_guard<std::mutex> guard(g_sharedLock);
    g_shared = cache;
    return 1;
}

void qxResourceMgr::FreeSharedCache() {
    // Declared before the guard and therefore destroyed after it: if this was the last reference,
    // the cache is torn down with the lock already released.
    std::shared_ptr<qxResourceCache> old;
    std::lock_guard<std::mutex> guard(g_sharedLock);
    old.swap(g_shared);
}

std::shared_ptr<qxResourceCache> qxResourceMgr::GetSharedCache() {
    std::lock_guard<std::mutex> guard(g_sharedLock);
    return g_shared;
}

void qxResourceMgr::SetClockForTest(int64_t (*clock)()) { g_clock = clock; }

void qxResourceMgr::LogError(int line, int code, const char* message) {
    if (m_logger) m_logger->Log(kSource, line, code, message, nullptr);
}

int qxResourceMgr::Open() {
    if (m_db->Open(m_path.GetText(), 1, 300000)) return 1;
    qxString message;
    message.Sprintf("Open: Unable to open database %s", m_path.GetText());
    LogError(__LINE__, -2, message.GetText());
    return 0;
}

const char* qxResourceMgr::ReadFile(const char* name, int* length) {
    // Both possible backings of the previous result are dropped here, which is why an earlier
    // pointer ends with this call.
    free(m_buffer);
    m_buffer = nullptr;
    m_lastEntry.reset();
    if (length) *length = 0;
    if (m_cache) {
        m_lastEntry = m_cache->Find(name);
        // A miss in the cache is final; the database is not asked.
        if (!m_lastEntry) return "";
        if (length) *length = static_cast<int>(m_lastEntry->bytes.size());
        return m_lastEntry->bytes.c_str();
    }
    return ReadFromDatabase(name, length);
}

const char* qxResourceMgr::ReadFromDatabase(const char* name, int* length) {
    // Repeated from ReadFile because GetEntry calls this method directly.
    free(m_buffer);
    m_buffer = nullptr;
    qxString message;
    // The statement is prepared once and kept for later reads, so every path after a step resets
    // it.
    if (!m_contentStmt && !m_db->Prepare(&m_contentStmt, kContentSql)) {
        message.Sprintf("ReadFile: Unable to prepare SQLite statement %s", kContentSql);
        LogError(__LINE__, -2, message.GetText());
        return nullptr;
    }
    m_db->BindText(&m_contentStmt, 1, name ? name : "");
    if (!m_db->Step(&m_contentStmt, 0)) {
        m_db->Reset(&m_contentStmt);
        message.Sprintf("ReadFile: Unable to step through SQLite statement %s", kContentSql);
        LogError(__LINE__, -2, message.GetText());
        return nullptr;
    }
    int n = 0;
    const void* bytes = nullptr;
    // No row is not an error: n stays 0 and the caller gets an empty buffer, not null.
    if (m_db->GetLastResult() == SQLITE_ROW) {
        bytes = m_db->GetBlob(&m_contentStmt, 0);
        n = m_db->GetBytes(&m_contentStmt, 0);
        if (n < 0 || !bytes) n = 0;
    }
    // The extra zeroed byte is the terminator, and it makes the allocation valid for an empty file
    // too.
    m_buffer = static_cast<char*>(calloc(static_cast<size_t>(n) + 1, 1));
    if (!m_buffer) {
        m_db->Reset(&m_contentStmt);
        return nullptr;
    }
    // The copy must come before the reset, which invalidates SQLite's blob pointer.
    if (n) memcpy(m_buffer, bytes, static_cast<size_t>(n));
    if (length) *length = n;
    m_db->Reset(&m_contentStmt);
    return m_buffer;
}

int64_t qxResourceMgr::TimeFromDatabase(const char* name, int* found) {
    if (found) *found = 0;
    qxString message;
    if (!m_timeStmt && !m_db->Prepare(&m_timeStmt, kTimeSql)) {
        message.Sprintf("GetFileModificationTime: Unable to prepare SQLite statement %s", kTimeSql);
        LogError(__LINE__, -2, message.GetText());
        return 0;
    }
    m_db->BindText(&m_timeStmt, 1, name ? name : "");
    if (!m_db->Step(&m_timeStmt, 0)) {
        m_db->Reset(&m_timeStmt);
        message.Sprintf("GetFileModificationTime: Unable to step through SQLite statement %s", kTimeSql);
        LogError(__LINE__, -2, message.GetText());
        return 0;
    }
    int64_t t = 0;
    if (m_db->GetLastResult() == SQLITE_ROW) {
        t = m_db->GetInt64(&m_timeStmt, 0);
        // Lets the caller tell a stored time of 0 from a missing row.
        if (found) *found = 1;
    }
    m_db->Reset(&m_timeStmt);
    return t;
}

std::shared_ptr<const qxResourceEntry> qxResourceMgr::GetEntry(const char* name) {
    if (m_cache) return m_cache->Find(name);
    int found = 0;
    // The time is asked first because ReadFromDatabase gives the same empty buffer for a missing
    // file and an empty one; found separates the two.
    int64_t mtime = TimeFromDatabase(name, &found);
    if (!found) return nullptr;
    int length = 0;
    const char* bytes = ReadFromDatabase(name, &length);
    if (!bytes) return nullptr;
    auto entry = qxMakeResourceEntry(name, bytes, static_cast<size_t>(length), mtime);
    free(m_buffer);
    m_buffer = nullptr;
    return entry;
}

int64_t qxResourceMgr::GetFileModificationTime(const char* name) {
    if (m_cache) {
        auto entry = m_cache->Find(name);
        return entry ? entry->mtime : 0;
    }
    return TimeFromDatabase(name, nullptr);
}

int qxResourceMgr::IsModifiedSince(const char* name, const char* clientTime, int64_t* storedTime) {
    int64_t stored = GetFileModificationTime(name);
    if (storedTime) *storedTime = stored;
    int64_t client = clientTime ? strtoll(clientTime, nullptr, 10) : 0;
    // Equal times count as unmodified: client 1000 against stored 1001 gives 1, and 1001 against
    // 1001 gives 0. A missing file has time 0, so it is never newer than a client time of 0.
    return client < stored ? 1 : 0;
}

int qxResourceMgr::WriteFile(const char* name, const qxString& content) {
    qxString message;
    sqlite3_stmt* st = nullptr;
    if (!m_db->Prepare(&st, kWriteSql)) {
        message.Sprintf("WriteFile: Unable to prepare SQLite statement %s", kWriteSql);
        LogError(__LINE__, -2, message.GetText());
        return 0;
    }
    // Read once, so that the row and the cache entry carry the same time.
    const int64_t now = Now();
    m_db->BindInt64(&st, 1, now);
    m_db->BindText(&st, 2, content);
    m_db->BindInt(&st, 3, 1);
    m_db->BindText(&st, 4, name ? name : "");
    if (!m_db->Step(&st, 0)) {
        m_db->Reset(&st);
        m_db->Finalize(&st);
        message.Sprintf("WriteFile: Unable to step through SQLite statement %s", kWriteSql);
        LogError(__LINE__, -2, message.GetText());
        return 0;
    }
    // Has to be read before another statement on this connection changes rows, since SQLite
    // reports the latest change only.
    int changed = m_db->GetChanges();
    m_db->Finalize(&st);
    if (changed != 1) {
        // Rows are never added: the name must exist exactly as given.
        message.Sprintf("WriteFile: Unable to locate resource %s", name ? name : "");
        LogError(__LINE__, -1, message.GetText());
        return 0;
    }
    // Done only after the row has changed, so a failed write leaves the cached file as it was.
    // Managers that share the cache see the new entry on their next lookup.
    if (m_cache) m_cache->Put(qxMakeResourceEntry(name, content.GetText(), content.GetLength(), now));
    return 1;
}
