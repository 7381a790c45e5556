#include "src/qxresourcemgr.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "src/qxhttprequest.h"
#include "src/qxlogger.h"

namespace {

const char kSource[] = "qxresourcemgr";
const char kContentSql[] = "SELECT res_content FROM resources WHERE lower(res_name) = lower(?)";
const char kTimeSql[] = "SELECT res_lastwritetime FROM resources WHERE lower(res_name) = lower(?)";
const char kWriteSql[] =
    "update resources set res_lastwritetime = ?, res_content = ?, change_flag = ? where res_name = ?";
const char kLoadSql[] = "SELECT res_name, res_content, res_lastwritetime FROM resources";

std::mutex g_sharedLock;
std::shared_ptr<qxResourceCache> g_shared;
int64_t (*g_clock)() = nullptr;

int64_t Now() { return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr)); }

// Lower-case ASCII letters only, as SQLite's lower() does without ICU.
std::string LowerName(const char* name) {
    std::string s = name ? name : "";
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The compressed copy of bytes when it fits into a buffer of the file's own length.
bool MakeCopy(const std::string& bytes, int mode, std::string& out) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
    out.resize(bytes.size());
    int n = qxHttpRequest::Compress(bytes.data(), static_cast<int>(bytes.size()), &out[0],
                                    static_cast<int>(out.size()), mode);
    if (n < 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(n));
    out.shrink_to_fit();
    return true;
}

}  // namespace

std::shared_ptr<const qxResourceEntry> qxMakeResourceEntry(const char* name, const char* bytes, size_t length,
                                                           int64_t mtime) {
    auto entry = std::make_shared<qxResourceEntry>();
    entry->name = name ? name : "";
    if (bytes && length) entry->bytes.assign(bytes, length);
    entry->mtime = mtime;
    entry->hasGzip = MakeCopy(entry->bytes, 1, entry->gzip);
    entry->hasDeflate = MakeCopy(entry->bytes, 2, entry->deflate);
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
    std::unordered_map<std::string, std::shared_ptr<const qxResourceEntry>> files;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const void* bytes = sqlite3_column_blob(st, 1);
        int length = sqlite3_column_bytes(st, 1);
        int64_t mtime = sqlite3_column_int64(st, 2);
        if (!name) continue;
        files[LowerName(name)] =
            qxMakeResourceEntry(name, static_cast<const char*>(bytes), length > 0 ? static_cast<size_t>(length) : 0,
                                mtime);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        message.Sprintf("Load: Unable to step through SQLite statement %s", kLoadSql);
        if (logger) logger->Log(kSource, __LINE__, -2, message.GetText(), nullptr);
        return 0;
    }
    m_lock.WriteLock();
    m_files.swap(files);
    m_lock.Unlock();
    return 1;
}

std::shared_ptr<const qxResourceEntry> qxResourceCache::Find(const char* name) const {
    std::string key = LowerName(name);
    m_lock.ReadLock();
    auto it = m_files.find(key);
    std::shared_ptr<const qxResourceEntry> found = it == m_files.end() ? nullptr : it->second;
    m_lock.Unlock();
    return found;
}

void qxResourceCache::Put(std::shared_ptr<const qxResourceEntry> entry) {
    if (!entry) return;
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
        m_db->Finalize(&m_contentStmt);
        m_db->Finalize(&m_timeStmt);
        delete m_db;
    }
}

void qxResourceMgr::AttachSharedCache() {
    std::lock_guard<std::mutex> guard(g_sharedLock);
    if (g_shared && g_shared->GetPath() == m_path.GetText()) m_cache = g_shared;
}

int qxResourceMgr::LoadSharedCache(const qxSQLiteDB& db, qxLogger* logger) {
    auto cache = std::make_shared<qxResourceCache>();
    cache->SetPath(db.m_path.GetText());
    if (!cache->Load(db.m_db, logger)) return 0;
    std::lock_guard<std::mutex> guard(g_sharedLock);
    g_shared = cache;
    return 1;
}

void qxResourceMgr::FreeSharedCache() {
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
    free(m_buffer);
    m_buffer = nullptr;
    m_lastEntry.reset();
    if (length) *length = 0;
    if (m_cache) {
        m_lastEntry = m_cache->Find(name);
        if (!m_lastEntry) return "";
        if (length) *length = static_cast<int>(m_lastEntry->bytes.size());
        return m_lastEntry->bytes.c_str();
    }
    return ReadFromDatabase(name, length);
}

const char* qxResourceMgr::ReadFromDatabase(const char* name, int* length) {
    free(m_buffer);
    m_buffer = nullptr;
    qxString message;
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
    if (m_db->GetLastResult() == SQLITE_ROW) {
        bytes = m_db->GetBlob(&m_contentStmt, 0);
        n = m_db->GetBytes(&m_contentStmt, 0);
        if (n < 0 || !bytes) n = 0;
    }
    m_buffer = static_cast<char*>(calloc(static_cast<size_t>(n) + 1, 1));
    if (!m_buffer) {
        m_db->Reset(&m_contentStmt);
        return nullptr;
    }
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
        if (found) *found = 1;
    }
    m_db->Reset(&m_timeStmt);
    return t;
}

std::shared_ptr<const qxResourceEntry> qxResourceMgr::GetEntry(const char* name) {
    if (m_cache) return m_cache->Find(name);
    int found = 0;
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
    int changed = m_db->GetChanges();
    m_db->Finalize(&st);
    if (changed != 1) {
        // Rows are never added: the name must exist exactly as given.
        message.Sprintf("WriteFile: Unable to locate resource %s", name ? name : "");
        LogError(__LINE__, -1, message.GetText());
        return 0;
    }
    if (m_cache) m_cache->Put(qxMakeResourceEntry(name, content.GetText(), content.GetLength(), now));
    return 1;
}
