// The server list under load:
// - BM_CopyOut: ConfigMgr::GetConnectionDetails copy-outs with 100 servers listed, from 1 and from
//   8 threads (items_per_second; goal 200,000 or more per core: every call copies a whole record).
// - BM_PublishLatestValues: ConfigMgr::SetLatestMetrics of 1,100 values; the call holds the
//   server-list write lock for its whole length (counter "lock_held_ms"; goal 1 ms or less, every
//   reader of the process waits meanwhile).
// - BM_LoadConnections: ConfigMgr::LoadConnections of 500 servers at the current version, the
//   time from the start of the run loop to the open gate (counter "ms_per_server").
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxsecret.h"

namespace fs = std::filesystem;

namespace {

// A private application-data folder with one data directory per server count; a ConfigMgr
// per data directory.
class Installation {
public:
    // The environment variable is set before anything else is created, and the secret key exists
    // before the template is saved, since the template's record carries a password. Any failure
    // aborts: without the folder or the key there is nothing to measure.
    Installation() {
        char pattern[] = "/tmp/qv_bench_configlist.XXXXXX";
        if (!mkdtemp(pattern)) abort();
        m_root = pattern;
        setenv("QORVAL_APPDATA", m_root.c_str(), 1);
        m_config = m_root + "/Drevon/Qorval";
        fs::create_directories(m_config);
        if (!qxSecretStore::LoadOrCreateKey(m_config.c_str())) abort();
        MakeTemplate();
    }
    // The error_code form is used so that a file that cannot be removed does not throw out of the
    // destructor.
    ~Installation() {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // A manager whose data directory holds count servers named srv0000, srv0001, ...
    std::unique_ptr<ConfigMgr> Manager(int count) {
        std::string data = m_root + "/data" + std::to_string(count);
        // Each count has its own folder, filled only the first time; a later call with the same
        // count reuses it.
        if (!fs::exists(data)) {
            for (int n = 1; n <= count; ++n) {
                char id[8];
                snprintf(id, sizeof id, "%04d", n);
                std::string dir = data + "/" + id;
                fs::create_directories(dir);
                for (const auto& file : fs::directory_iterator(m_template))
                    fs::copy_file(file.path(), dir + "/" + file.path().filename().string());
                // The copied files all carry the template's name, so each copy gets its own.
                // Directories count from 1 and names from 0: directory 0001 holds srv0000, and
                // with 100 servers directory 0100 holds srv0099.
                Rename(dir + "/connection.data", n - 1);
            }
        }
        { std::ofstream(m_config + "/Qorval.ini") << "[GENERAL]\r\nData_path=" << data << "\r\n"; }
        // The block above has already closed the ini file, so its text is on disk by now. All
        // managers share that one file and each call rewrites it, so the preferences are
        // initialised at once, while Data_path still names this count's folder.
        auto manager = std::make_unique<ConfigMgr>();
        manager->InitPreferences();
        return manager;
    }

    // Zero-based and padded to four digits, so 7 gives srv0007. The benchmarks look servers up by
    // this same function, which keeps their names in step with the folders.
    static std::string Name(int n) {
        char name[16];
        snprintf(name, sizeof name, "srv%04d", n);
        return name;
    }

private:
    // One server is created through the application's own code and then copied file by file, so
    // the 600 servers of the two managers need no database creation of their own.
    void MakeTemplate() {
        m_template = m_root + "/template";
        fs::create_directories(m_template);
        ConnectionDetails record;
        record.name.SetAs("template");
        record.directoryPath.SetAs(m_template.c_str());
        record.mysql.SetHost("db.example.net");
        record.mysql.SetPassword("secret");
        record.tags.SetAs("prod eu");
        if (!ConfigList::CreateServerDatabases(m_template.c_str(), record) || !InternalAddNewConnectionSave(record, 0, 1))
            abort();
        ConfigList::DestroyRecordRuntimeObjects(record);
    }
    // Writes the name straight into the store and closes it before any manager loads the
    // directory. Name yields only letters and digits, so it can stand between the quotes
    // unescaped.
    static void Rename(const std::string& file, int n) {
        sqlite3* db = nullptr;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) abort();
        std::string sql = "UPDATE server_names SET value = '" + Name(n) + "' WHERE id = 1";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
        sqlite3_close(db);
    }

    std::string m_root;
    std::string m_config;
    std::string m_template;
};

Installation& Install() {
    static Installation installation;
    return installation;
}

ConfigMgr& Hundred() {
    // Loaded once, at first use; threads arriving together wait for that one load. Install() is
    // completed inside this initialiser, so at exit the manager is destroyed before the folder its
    // servers live in is removed.
    static std::unique_ptr<ConfigMgr> manager = [] {
        auto m = Install().Manager(100);
        if (!m->LoadConnections() || m->GetConnectionCount() != 100) abort();
        return m;
    }();
    return *manager;
}

void BM_CopyOut(benchmark::State& state) {
    ConfigMgr& cfg = Hundred();
    std::vector<std::string> names;
    for (int n = 0; n < 100; ++n) names.push_back(Installation::Name(n));
    // One record per thread, reused in each pass, so the copy goes into a record that is already
    // filled.
    ConnectionDetails copy;
    // Threads start 13 names apart, thread 0 at srv0000 and thread 7 at srv0091, so they do not
    // all begin on the same server.
    size_t i = static_cast<size_t>(state.thread_index()) * 13;
    for (auto _ : state) {
        if (!cfg.GetConnectionDetails(names[i % names.size()].c_str(), copy)) state.SkipWithError("not found");
        ++i;
    }
    // Each thread reports its own iterations and the library adds them up, so the rate at 8
    // threads is the total of all of them.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyOut)->Threads(1)->Threads(8)->UseRealTime();

void BM_PublishLatestValues(benchmark::State& state) {
    ConfigMgr& cfg = Hundred();
    ConnectionDetails server;
    if (!cfg.GetConnectionDetails(Installation::Name(7).c_str(), server)) abort();
    qxDictionary table(0, qxDictionary::DeleteEntry);
    // The table is filled once, before the timing, with metric_0 = 0 up to metric_1099 = 34069.
    // Each pass publishes these same names and values.
    for (int m = 0; m < 1100; ++m) {
        std::string name = "Qorval.MySQL.GlobalStatus.metric_" + std::to_string(m);
        table.Insert(name.c_str(), new LastValue(std::to_string(m * 31).c_str(), "12"));
    }
    double seconds = 0;
    for (auto _ : state) {
        // Only one benchmark thread runs here, so no other reader of the benchmark delays the lock
        // and the call's duration can stand for the time it is held.
        auto start = std::chrono::steady_clock::now();
        if (!cfg.SetLatestMetrics(server, table, 0)) state.SkipWithError("not published");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (state.iterations() > 0) state.counters["lock_held_ms"] = seconds * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PublishLatestValues)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoadConnections(benchmark::State& state) {
    auto cfg = Install().Manager(500);
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // The same manager loads again in each pass and must list exactly 500 each time, so a
        // repeat that added to the list instead of replacing it would be reported as an error.
        if (!cfg->LoadConnections() || cfg->GetConnectionCount() != 500) state.SkipWithError("a server was not loaded");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The sum covers all passes: 1.5 s over 3 passes of 500 servers gives 1 ms per server.
    if (state.iterations() > 0)
        state.counters["ms_per_server"] = seconds * 1000.0 / (static_cast<double>(state.iterations()) * 500);
}
BENCHMARK(BM_LoadConnections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
