// Shared set-up of the dashboard and graph benchmarks: the dispatcher on a loopback listener
// with the administrator signed in, the shipped counters (with the build's script files), and
// servers whose mysql.data and system.data hold 3,600 samples 10 s apart written through the
// sample store, with every metric the "Overview" charts and "Connection usage" read.
#pragma once

#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "collect/snapshotmgr.h"
#include "counters/countergroup.h"
#include "counters/countermgr.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxjscontext.h"
#include "tests/common/buildpaths.h"
#include "tests/web/user_test_util.h"
#include "web/objectbase.h"

namespace dashbench {

// At 10 s apart the samples span ten hours: the last one lies 35,990 s after the first.
constexpr int kSamples = 3600;
// Unix time in seconds of sample 0; sample i is stamped kFirstTime + 10 * i, so the last is
// 1765035990.
constexpr int64_t kFirstTime = 1765000000;

// A sample store without a collector: both overrides only report success, and Fill drives the
// inherited write methods itself.
class Store : public SnapshotMgr {
public:
    Store() { m_serverName.SetAs("bench"); }
    int CreateConfigTables(qxEvent*) override { return 1; }
    int Populate() override { return 1; }
};

// A file that cannot be opened gives an empty text, not an error. Binary mode keeps the bytes
// unchanged.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The metric names (as stored) of a chart table, starting with prefix.
inline std::vector<std::string> StoredNames(const qxDictionary& charts, const char* prefix) {
    qxDictionary variables(0, qxDictionary::DeleteEntry);
    CounterMgr::GetInstance()->ExtractVariablesOfCounters(charts, variables, 1, nullptr);
    std::vector<std::string> out;
    for (qxDictionaryIterator it(variables); !it.IsEnd(); it.Next()) {
        std::string name = it.GetKey()->GetText();
        // Converts the name in place. It has to come before the test below, since the prefix is
        // that of stored names.
        ResolveMgr::ToStoredMetricName(name);
        // rfind with position 0 matches only at the start, so with "Qorval.MySQL." a name
        // beginning "Qorval.System." is dropped. Names containing ".Custom." are dropped too.
        if (name.rfind(prefix, 0) == 0 && name.find(".Custom.") == std::string::npos) out.push_back(name);
    }
    return out;
}

// 3,600 samples of the names into a store file, one transaction each as the collector writes.
inline bool Fill(const std::string& path, const std::vector<std::string>& names) {
    Store store;
    if (!store.OpenSnapshotDB(qxString(path.c_str())) || !store.CreateTables()) return false;
    // Without this SQLite would wait for the disk at the 3,600 commits. A crash could damage the
    // file, which matters little for data that can be generated again.
    sqlite3_exec(store.GetHandle().GetHandle(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    // The fixed seed makes each call write the same values for the same names; unsigned overflow
    // in the step below wraps by definition.
    unsigned seed = 11;
    qxString stamp, start("1764990000"), uptime, value;
    for (int i = 0; i < kSamples; ++i) {
        if (!store.HandleTransaction(SnapshotMgr::kBegin)) return false;
        stamp.Sprintf("%lld", static_cast<long long>(kFirstTime + 10 * i));
        uptime.Sprintf("%d", 10000 + 10 * i);
        if (!store.AddTimestamp(stamp, &start, &uptime)) return false;
        for (size_t m = 0; m < names.size(); ++m) {
            seed = seed * 1103515245 + 12345;
            // Three kinds of value: the uptime metric repeats the sample's own uptime, server
            // variables stay at 151, and the rest grow by 40 a sample plus a noise of 0 to 96.
            // Sample 1 lies in 40 to 136 and sample 2 in 80 to 176, so a single step may also
            // fall, by at most 56.
            if (names[m] == "Qorval.MySQL.GlobalStatus.Uptime") value.SetAs(uptime);
            else if (names[m].find(".GlobalVariable.") != std::string::npos) value.SetAs("151");
            else value.Sprintf("%lld", static_cast<long long>(i) * 40 + static_cast<long long>(seed % 97));
            if (!store.InsertSnapshot(names[m].c_str(), value, 1)) return false;
        }
        if (!store.HandleTransaction(SnapshotMgr::kEnd)) return false;
    }
    return true;
}

// The environment: listener, administrator, counters, one script heap, `servers` servers with
// the same samples (the first one's files copied).
struct Env {
    usertest::AdminEnv web;
    std::unique_ptr<qxJSRuntime> runtime;
    std::vector<std::string> dirs;
    bool ok = false;

    // servers must be at least 1, because dirs[0] is filled without a check. Any failed step
    // returns with ok false.
    explicit Env(int servers) {
        if (!web.env.UseDashboards({})) return;
        CounterMgr* mgr = CounterMgr::GetInstance();
        mgr->SetScriptFileForTest("js/helperfunctions.js",
                                  ReadText(std::string(QV_BINARY_DIR) + "/res/generated-ui/js/helperfunctions.js").c_str());
        mgr->SetScriptFileForTest("js/init.js", ReadText(std::string(QV_SOURCE_DIR) + "/ui/js/init.js").c_str());
        runtime.reset(qxJSRuntime::Create(256u << 20, 60000));
        ObjectBase::SetScriptRuntimeForTest(runtime.get());
        qxDictionary mysqlCharts(0, qxDictionary::DeleteEntry), systemCharts(0, qxDictionary::DeleteEntry);
        qxString list;
        // Both modes add to the same two tables, so one fill of the stores serves the Current and
        // the Delta drawings.
        for (int mode = 0; mode < 2; ++mode) {
            mgr->GetDashboardMySQLCharts(mode, "Overview", mysqlCharts, list);
            mgr->GetDashboardSystemCharts(mode, "Overview", systemCharts, list);
        }
        CounterGroup* group = mgr->GetGroupByName("Connections");
        if (!group) return;
        // The key is group id, underscore, counter id, for example "2_1" for group 2 and counter
        // 1. The dictionary owns the new string and deletes it.
        mysqlCharts.Insert((std::to_string(group->GetId()) + "_" +
                            std::to_string(group->FindCounterIdByName("Connection usage"))).c_str(),
                           new qxString(""));
        for (int i = 0; i < servers; ++i) {
            ConnectionDetails record;
            record.name.SetAs(("db" + std::to_string(i + 1)).c_str());
            record.mysql.SetHost("127.0.0.1");
            record.mysql.SetPort(9);
            record.capture_interval = 10;
            if (!g_ConfigMgr->Add(record)) return;
            // Read only after Add, since nothing here sets the directory before that call.
            dirs.push_back(record.directoryPath.GetText());
        }
        if (!Fill(dirs[0] + "/mysql.data", StoredNames(mysqlCharts, "Qorval.MySQL.")) ||
            !Fill(dirs[0] + "/system.data", StoredNames(systemCharts, "Qorval.System.")))
            return;
        // Only the first server's samples are generated. The copies start after Fill has returned
        // and its store object is gone, and they replace files that are already there.
        for (size_t i = 1; i < dirs.size(); ++i)
            for (const char* file : {"/mysql.data", "/system.data"})
                std::filesystem::copy_file(dirs[0] + file, dirs[i] + file,
                                           std::filesystem::copy_options::overwrite_existing);
        ok = true;
    }
    // The body runs before the members are destroyed, so the shared pointer is cleared while the
    // heap still exists.
    ~Env() { ObjectBase::SetScriptRuntimeForTest(nullptr); }

    // One call through the listener, read until the server closes (no silence limit: a cold
    // drawing of 3,600 samples takes longer than the tests' exchange waits).
    std::string Call(const char* object, const std::string& action, usertest::Fields fields) {
        const std::string form = usertest::ActionForm(object, action, std::move(fields));
        const int fd = usertest::ConnectFrom(web.env.Port(), "127.0.0.1");
        // An empty reply holds no success status, so a caller that looks for one sees a failure.
        if (fd < 0) return "";
        loopback::SendAll(fd, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + web.admin +
                                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                  std::to_string(form.size()) + "\r\n\r\n" + form);
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Waits up to ten minutes for each piece, not for the whole reply. On a timeout or an
            // error the part received so far is returned.
            if (poll(&p, 1, 600000) <= 0) break;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            // 0 means that the server closed the connection, the normal end; a negative result is
            // an error and ends the reading as well.
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return out;
    }
};

// Returns seconds, the unit SetIterationTime expects. The steady clock does not jump when the
// system time is set.
inline double Seconds(const std::chrono::steady_clock::time_point& since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace dashbench
