// ChartReaders: the chart requests' connections kept open per server (see chartreaders.h).
#include "reports/chartreaders.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collect/cachedbmgr.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"

struct ChartReaderSet {
    ResolveStores stores;
    std::unique_ptr<CacheDbMgr> cache;
    int64_t idleSince = 0;
};

namespace {

// The chart requests' busy time-out (a page's short one, as CacheDbMgr's shortTimeout gives).
constexpr int kBusyMs = 30000;
const char* const kFiles[3] = {"mysql.data", "system.data", "udo.data"};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Server {
    std::vector<std::unique_ptr<ChartReaderSet>> idle;  // the most recently used last
    int leased = 0;
    // Bumped when the server's sets are released: a set leased before goes away when it is
    // given back.
    uint64_t generation = 0;
};

struct Pool {
    std::mutex lock;
    std::unordered_map<std::string, Server> servers;
    int sets = 0;  // idle and leased
    uint64_t generations = 0;
    int perServer = 0;  // 0: the defaults
    int maxSets = 0;
    int64_t lastSweep = 0;
};

Pool& ThePool() {
    static Pool* pool = new Pool;  // never freed: connection workers may give sets back while the process ends
    return *pool;
}

int PerServer(const Pool& pool) { return pool.perServer > 0 ? pool.perServer : ChartReaders::kPerServer; }

// What the rest of the process may hold per monitored server: the steady rounds' 18 descriptors
// and the pages' short-lived readers' parked ones.
constexpr int kDescriptorsPerServer = 32;
// Descriptors left for everything else (sockets, logs, the settings and user files).
constexpr int kDescriptorsSpare = 1024;
// Descriptors of one set at most: file and WAL of mysql.data, cache.data and system.data.
constexpr int kDescriptorsPerSet = 6;

// The pool's limit with servers monitored: what the open-file limit leaves after the servers' own
// descriptors, at most
// kMaxSets; 0 (no set kept: every request opens its own, as without the pool) when the limit
// leaves nothing.
int MaxSets(const Pool& pool, long long servers) {
    if (pool.maxSets > 0) return pool.maxSets;
    static const long long files = [] {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024LL;
        return limit.rlim_cur == RLIM_INFINITY ? 1LL << 30 : static_cast<long long>(limit.rlim_cur);
    }();
    const long long left = (files - servers * kDescriptorsPerServer - kDescriptorsSpare) / kDescriptorsPerSet;
    return static_cast<int>(std::max(0LL, std::min<long long>(left, ChartReaders::kMaxSets)));
}

// Moves the idle sets of entry that pass keep's test out into closing (pool lock held).
template <typename Test>
void TakeIdle(Pool& pool, Server& entry, const Test& close, std::vector<std::unique_ptr<ChartReaderSet>>& closing) {
    auto& idle = entry.idle;
    for (auto it = idle.begin(); it != idle.end();) {
        if (close(**it)) {
            closing.push_back(std::move(*it));
            it = idle.erase(it);
            --pool.sets;
        } else {
            ++it;
        }
    }
}

// Closes the sets idle since before limit (pool lock held); they close when closing goes.
void SweepLocked(Pool& pool, int64_t limit, std::vector<std::unique_ptr<ChartReaderSet>>& closing) {
    for (auto it = pool.servers.begin(); it != pool.servers.end();) {
        TakeIdle(pool, it->second, [limit](const ChartReaderSet& set) { return set.idleSince <= limit; }, closing);
        if (it->second.idle.empty() && it->second.leased == 0)
            it = pool.servers.erase(it);
        else
            ++it;
    }
}

// How often a lease looks for idle sets to close: without the run loop's upkeep (tests, a
// quiet web) the pool still closes what a burst left, at the next request.
constexpr int64_t kSweepEveryMs = 5000;

}  // namespace

ChartReaders::Lease::Lease(const ConnectionDetails& server) : m_server(server) {
    m_directory = server.directoryPath.GetText();
    if (m_directory.empty()) return;
    Pool& pool = ThePool();
    // Read before the pool's lock: the server list has a lock of its own.
    const long long servers = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
    std::vector<std::unique_ptr<ChartReaderSet>> closing;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        const int64_t now = NowMs();
        if (now - pool.lastSweep >= kSweepEveryMs) {
            pool.lastSweep = now;
            SweepLocked(pool, now - kIdleMs, closing);
        }
        Server& entry = pool.servers[m_directory];
        if (!entry.idle.empty()) {
            m_set = std::move(entry.idle.back());
            entry.idle.pop_back();
        } else if (entry.leased < PerServer(pool)) {
            const int most = MaxSets(pool, servers);
            if (pool.sets >= most && most > 0) {
                // The pool is full: the least recently used idle set of another server makes room.
                Server* oldestServer = nullptr;
                size_t oldestAt = 0;
                for (auto& other : pool.servers)
                    for (size_t i = 0; i < other.second.idle.size(); ++i)
                        if (!oldestServer ||
                            other.second.idle[i]->idleSince < oldestServer->idle[oldestAt]->idleSince) {
                            oldestServer = &other.second;
                            oldestAt = i;
                        }
                if (oldestServer) {
                    closing.push_back(std::move(oldestServer->idle[oldestAt]));
                    oldestServer->idle.erase(oldestServer->idle.begin() + static_cast<std::ptrdiff_t>(oldestAt));
                    --pool.sets;
                }
            }
            if (pool.sets < most) {
                m_set = std::make_unique<ChartReaderSet>();
                ++pool.sets;
            }
        }
        if (m_set) {
            ++entry.leased;
            m_generation = entry.generation;
        } else if (entry.idle.empty() && entry.leased == 0) {
            pool.servers.erase(m_directory);
        }
    }
    // closing's sets close here, outside the lock.
}

ChartReaders::Lease::~Lease() {
    m_lent.m_db = nullptr;
    if (!m_set) return;
    m_set->stores.ReleaseMemory();
    if (m_set->cache) m_set->cache->ReleaseMemory();
    m_set->idleSince = NowMs();
    Pool& pool = ThePool();
    std::unique_ptr<ChartReaderSet> closing;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        auto it = pool.servers.find(m_directory);
        if (it == pool.servers.end()) {
            // Cannot happen (a leased set keeps its entry); the set closes.
            --pool.sets;
            closing = std::move(m_set);
        } else {
            Server& entry = it->second;
            --entry.leased;
            if (entry.generation != m_generation) {
                --pool.sets;
                closing = std::move(m_set);
                if (entry.idle.empty() && entry.leased == 0) pool.servers.erase(it);
            } else {
                entry.idle.push_back(std::move(m_set));
            }
        }
    }
}

ResolveStores* ChartReaders::Lease::Stores() { return m_set ? &m_set->stores : nullptr; }

CacheDbMgr* ChartReaders::Lease::Cache() {
    if (!m_set) return nullptr;
    // Checked once per request: the request reads one file from start to end, as one connection
    // of its own did.
    if (m_cacheChecked && m_set->cache) return m_set->cache.get();
    m_cacheChecked = true;
    const std::string path = m_directory + "/cache.data";
    if (m_set->cache && m_set->cache->IsOpen() && m_set->cache->GetFile().IsStill(path.c_str()))
        return m_set->cache.get();
    m_set->cache.reset();
    // No read slot: a kept connection is bounded by the pool, and a slot belongs to the thread
    // that took it.
    auto cache = std::make_unique<CacheDbMgr>(m_server, nullptr, 0);
    if (!cache->IsOpen()) return nullptr;
    cache->KeepOpenBetweenUses();
    qxString timeout;
    timeout.Sprintf("PRAGMA busy_timeout = %d", kBusyMs);
    cache->ExecuteStatement(timeout);
    m_set->cache = std::move(cache);
    return m_set->cache.get();
}

const qxSQLiteDB* ChartReaders::Lease::Samples(int kind) {
    m_lent.m_db = nullptr;
    if (!m_set || kind < 0 || kind > 2) return nullptr;
    const std::string path = m_directory + "/" + kFiles[kind];
    qxSQLite* store = m_set->stores.OpenStore(kind, path.c_str(), m_server.name.GetText(), 0);
    if (!store) return nullptr;
    // An evaluation that used the store last cleared its busy handler.
    sqlite3_busy_timeout(store->GetHandle(), kBusyMs);
    m_lent.m_db = store->GetHandle();
    m_lent.m_ownsConnection = 0;
    m_lent.m_logger = g_MainLog;
    m_lent.m_path.SetAs(path.c_str());
    return &m_lent;
}

size_t ChartReaders::ReleaseIdle(int64_t idleMs) {
    Pool& pool = ThePool();
    std::vector<std::unique_ptr<ChartReaderSet>> closing;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        const int64_t now = NowMs();
        pool.lastSweep = now;
        SweepLocked(pool, now - idleMs, closing);
    }
    return closing.size();
}

size_t ChartReaders::ReleaseServer(const char* directoryPath) {
    if (!directoryPath || !*directoryPath) return 0;
    Pool& pool = ThePool();
    std::vector<std::unique_ptr<ChartReaderSet>> closing;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        auto it = pool.servers.find(directoryPath);
        if (it == pool.servers.end()) return 0;
        TakeIdle(pool, it->second, [](const ChartReaderSet&) { return true; }, closing);
        it->second.generation = ++pool.generations;
        if (it->second.leased == 0) pool.servers.erase(it);
    }
    return closing.size();
}

size_t ChartReaders::ReleaseAll() {
    Pool& pool = ThePool();
    std::vector<std::unique_ptr<ChartReaderSet>> closing;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        for (auto it = pool.servers.begin(); it != pool.servers.end();) {
            TakeIdle(pool, it->second, [](const ChartReaderSet&) { return true; }, closing);
            it->second.generation = ++pool.generations;
            if (it->second.leased == 0)
                it = pool.servers.erase(it);
            else
                ++it;
        }
    }
    return closing.size();
}

int ChartReaders::GetSetsForTest(const char* directoryPath) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    if (!directoryPath) return pool.sets;
    auto it = pool.servers.find(directoryPath);
    return it == pool.servers.end() ? 0 : static_cast<int>(it->second.idle.size()) + it->second.leased;
}

void ChartReaders::SetLimitsForTest(int perServer, int maxSets) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.perServer = perServer;
    pool.maxSets = maxSets;
}
