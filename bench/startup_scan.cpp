// The start-up migration pass over 500 server directories whose files are already at the current
// version: the six drivers per server as ConfigMgr::LoadConnections runs them. Reported: time per
// server (counter "ms_per_server"; goal 5 ms or less, so that 2,048 servers pass in about 10 s).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "registry/schemamigration.h"
#include "src/qxsqlite.h"

namespace fs = std::filesystem;

namespace {

const int kServers = 500;

// One server's files made by the program's own writers, copied into 500 directories.
class ServerTree {
public:
    ServerTree() {
        char pattern[] = "/tmp/qv_startup_scan.XXXXXX";
        if (!mkdtemp(pattern)) abort();
        m_root = pattern;
        std::string first = m_root + "/0001";
        fs::create_directories(first);
        ConnectionDetails record;
        record.name.SetAs("server");
        record.directoryPath.SetAs(first.c_str());
        if (!InternalAddNewConnectionSave(record, 0, 0)) abort();
        // The writer gives a new file's record its runtime part; this record is not listed.
        ConfigList::DestroyRecordRuntimeObjects(record);
        struct Creator {
            const char* name;
            int (*create)(qxSQLite&);
        } creators[] = {
            {"mysql.data", [](qxSQLite& db) { return CreateMetricTables(db, 0); }},
            {"system.data", [](qxSQLite& db) { return CreateMetricTables(db, 0); }},
            {"udo.data", [](qxSQLite& db) { return CreateMetricTables(db, 1); }},
            {"cache.data", [](qxSQLite& db) { return CreateCacheTables(db); }},
            {"events.data", [](qxSQLite& db) { return CreateEventTables(db, 0); }},
        };
        for (const Creator& c : creators) {
            qxSQLite db;
            if (!db.Open((first + "/" + c.name).c_str(), 1, 300000) || !c.create(db)) abort();
        }
        for (int n = 2; n <= kServers; ++n) {
            char id[8];
            snprintf(id, sizeof id, "%04d", n);
            fs::copy(first, m_root + "/" + id, fs::copy_options::recursive);
        }
        for (int n = 1; n <= kServers; ++n) {
            char id[8];
            snprintf(id, sizeof id, "%04d", n);
            m_dirs.push_back(m_root + "/" + id);
        }
    }
    ~ServerTree() {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    const std::vector<std::string>& Dirs() const { return m_dirs; }
    const std::string& Root() const { return m_root; }

private:
    std::string m_root;
    std::vector<std::string> m_dirs;
};

void BM_StartupScan(benchmark::State& state) {
    static ServerTree tree;
    ConfigList list;
    list.SetConfigDir(tree.Root().c_str());
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int ready = 0;
        for (const std::string& dir : tree.Dirs()) ready += RunServerSchemaMigrations(list, dir.c_str());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (ready != kServers) state.SkipWithError("a server was refused");
    }
    if (state.iterations() > 0)
        state.counters["ms_per_server"] = seconds * 1000.0 / (static_cast<double>(state.iterations()) * kServers);
}
BENCHMARK(BM_StartupScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
