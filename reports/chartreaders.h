// ChartReaders: the chart requests' connections to a server's files, kept open from one request
// to the next. A chart request of the dashboard ("MySQLGraph", "SystemGraph") reads the server's
// sample list from mysql.data (system.data), its cached chart pieces from cache.data and, for the
// samples nothing has asked for yet, the metrics of the range; opening those files afresh for
// every request (the schema read, the WAL and shared-memory set-up, the path walked on each open)
// was most of a cached request's cost. A reader set holds one connection per file: the
// ResolveStores of the evaluations (mysql.data, system.data, udo.data, with their prepared
// statements and metric ids) and one CacheDbMgr of cache.data.
//
// A set is leased to one request at a time. A server has at most kPerServer sets; a request that
// finds none idle and the server's sets all leased (or the whole pool full of leased sets) opens
// its own connections as before. Every use checks that the file at the server's path is still
// the one the connection opened (qxFileIdentity, as the alert round's kept stores do): a file
// replaced or removed (a rebuilt store, a deleted server whose directory number is used again)
// is opened afresh. Idle sets are closed after kIdleMs without a request, the least recently
// used idle set first when the pool is full, every set of a server when the server is deleted,
// and all of them at the stop. Between requests a set holds no read transaction and its page
// caches are given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "src/qxsqlite.h"

class CacheDbMgr;
class ConnectionDetails;
class ResolveStores;
struct ChartReaderSet;

class ChartReaders {
public:
    // Sets per server at most (two requests about one server at once, as a page's two series
    // or two clients ask).
    static constexpr int kPerServer = 2;
    // An idle set is closed after this long without a request.
    static constexpr int64_t kIdleMs = 60000;
    // Sets in the whole pool at most; fewer when the process's open-file limit leaves less after
    // 32 descriptors per monitored server and 1,024 spare (each set holds 4 to 6 descriptors).
    static constexpr int kMaxSets = 512;

    // A request's set: taken at construction (none when the pool has none to give), given back
    // at destruction. Not shared between threads.
    class Lease {
    public:
        // server must outlive the lease.
        explicit Lease(const ConnectionDetails& server);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        bool Has() const { return m_set != nullptr; }
        // The set's evaluation stores (ResolveParams::keptStores); null without a set.
        ResolveStores* Stores();
        // The set's cache.data connection, opened again when the file at the path is another
        // one (looked at on the lease's first call); null without a set or when it cannot be
        // opened.
        CacheDbMgr* Cache();
        // The sample file of kind (0 mysql.data, 1 system.data, 2 udo.data) as a lent record
        // for ObjectBase's sample helpers (their openDb), opened again when the file at the path
        // is another one; null without a set or when it cannot be opened.
        const qxSQLiteDB* Samples(int kind);

    private:
        const ConnectionDetails& m_server;
        std::string m_directory;
        std::unique_ptr<ChartReaderSet> m_set;
        uint64_t m_generation = 0;
        qxSQLiteDB m_lent;  // never owns: its handle is cleared before it is destroyed
        bool m_cacheChecked = false;
    };

    // Closes the sets idle for idleMs or longer. The number closed.
    static size_t ReleaseIdle(int64_t idleMs);
    // Closes the sets of the server at directoryPath: the idle ones now, the leased ones when
    // their request gives them back. The number closed now.
    static size_t ReleaseServer(const char* directoryPath);
    // Closes every idle set, and every leased one when it is given back (the stop). The number
    // closed now.
    static size_t ReleaseAll();

    // Sets open (idle and leased) for one server, or in the whole pool with null (tests).
    static int GetSetsForTest(const char* directoryPath);
    // The pool's limits for a test (0 each: the defaults).
    static void SetLimitsForTest(int perServer, int maxSets);
};
