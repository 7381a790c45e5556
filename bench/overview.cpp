// The all-servers overview and the replication topology through the web dispatcher with the
// administrator signed in.
//   BM_TopQueries: "GetAllServersQueryDetils" across 20 sniffer stores of 20,000 statement
//       identities each (the overview's server count raised to 20). Goal <= 200 ms.
//   BM_Topology: "GetSlaveData" over 50 registered replicas, 49 answering at once and one whose
//       status statement takes 1,000 ms (MySQL-protocol stubs on loopback), on the default pool
//       of 32 threads. Goal: about the slowest server's time (<= 1,500 ms).
// Counter "ms_per_call" against "goal_ms".
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/reportcalls.h"
#include "service/configmgr.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/tempdir.h"
#include "tests/reports/reports_test_util.h"

namespace {

// Must agree with Overview_Server_Count in Env and with the label that BM_TopQueries passes.
constexpr int kServers = 20;
constexpr int kIdentities = 20000;
constexpr int kReplicas = 50;
constexpr int kSlowMs = 1000;

// Multiples of 7919 do not repeat modulo 40000 within 20,000 rows, but the shift by server can
// make two rows of a store collide; DO NOTHING then keeps the first. Rows with i divisible by 3
// have the same crc in every store (i = 3 gives 23757), while i = 1 gives 7919 in store 0 and 7920
// in store 1. The "WHERE 1" is needed because SQLite would otherwise read ON as a join condition
// of the SELECT.
std::string StoreSql(int server) {
    return "PRAGMA journal_mode=WAL; BEGIN;"
           "CREATE TABLE schema_version ([schema_desc] TEXT, [schema_major_version] TEXT, [schema_minor_version] TEXT);"
           "CREATE TABLE 'replaced_query_master' ('id' INTEGER PRIMARY KEY AUTOINCREMENT DEFAULT 0, 'crc' INTEGER "
           "UNIQUE, 'replacedquery' TEXT ,'count' INT, 'time' INT, 'firstseen' INT, 'lastseen' INT);"
           "CREATE INDEX 'replaced_query_master_idx' on 'replaced_query_master' ('time');"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kIdentities) +
           ") INSERT INTO replaced_query_master (crc, replacedquery, count, time, firstseen, lastseen) SELECT "
           "(i * 7919 + " + std::to_string(server) + " * (i % 3)) % 40000, 'SELECT c' || i || ' FROM t WHERE id = ?', "
           "i % 97 + 1, (i * 31 + " + std::to_string(server) + ") % 100000, 1765000000, 1765000000 + i FROM n "
           "WHERE 1 ON CONFLICT(crc) DO NOTHING; COMMIT;";
}

// The member env is initialised first, with its settings text, so the constructor body can already
// sign in and register servers. An early return leaves ok false, which the benchmarks test before
// they make a call.
struct Env {
    usertest::UserEnv env{"[GENERAL]\r\nPassword=" + usertest::QuickHash("admin pw") +
                          "\r\nOverview_Server_Count=20\r\n"};
    std::string admin;
    usertest::Fields servers;
    bool ok = false;
    Env() {
        if (!env.Ok()) return;
        admin = usertest::UserEnv::SessionOf(env.Login("admin", "admin pw"));
        const auto start = std::chrono::steady_clock::now();
        ok = true;
        // Having ok in the condition ends the loop at the first store that fails. Each name is
        // also kept as a repeated server_name field, which makes up the form of the top-queries
        // call.
        for (int i = 0; i < kServers && ok; ++i) {
            const std::string name = "sniffed" + std::to_string(i);
            const std::string dir = reporttest::AddServer(name, 3306, "mon", "pw");
            const std::string error = usertest::Exec(dir + "/sniffer.data", StoreSql(i));
            if (!error.empty()) fprintf(stderr, "overview bench: %s\n", error.c_str());
            ok = error.empty();
            servers.push_back({"server_name", name});
        }
        printf("overview bench: %d stores made in %.1f s\n", kServers,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::string Call(const char* object, const char* action, usertest::Fields fields) {
        return usertest::Call(env, admin, usertest::ActionForm(object, action, std::move(fields)));
    }
};

// The static is built on the first call and then shared, so the stores are filled once however
// often the library enters a benchmark function.
Env& Get() {
    static Env env;
    return env;
}

void Run(benchmark::State& state, const char* object, const char* action, const usertest::Fields& fields,
         double goalMs, const char* what) {
    Env& env = Get();
    if (!env.ok) return state.SkipWithError("set-up failed");
    // The lambda copies fields on each call because Call takes them by value and moves them into
    // the form; the caller's list stays intact for the next one.
    reportbench::TimeCalls(state, [&] { return env.Call(object, action, fields); }, goalMs, "overview", what);
}

void BM_TopQueries(benchmark::State& state) {
    Run(state, "OverviewMgr", "GetAllServersQueryDetils", Get().servers, 200,
        "top queries across 20 stores of 20,000 identities");
}
BENCHMARK(BM_TopQueries)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Topology(benchmark::State& state) {
    Env& env = Get();
    if (!env.ok) return state.SkipWithError("set-up failed");
    // Declared before the stubs so that it is destroyed after them, which keeps the rule files in
    // place while the stubs live.
    qvtest::TempDir dir{"qv-bench-repl"};
    // A fragment from the middle of a JSON object: each rule file puts its match text, and for the
    // slow stub a delay, in front and closes the object and array behind it.
    const char* rows =
        "\"columns\": [\"Master_Host\", \"Master_Port\", \"Slave_IO_Running\"], \"rows\": [[\"127.0.0.1\", \"1\", "
        "\"Yes\"]]";
    qvtest::MysqlStub fast("5.7.44", "3.1", "ok",
                           {"--rules", dir.Write("fast.json", std::string("[{\"match\": \"SLAVE STATUS\", ") + rows + "}]")});
    qvtest::MysqlStub slow("5.7.44", "3.1", "ok",
                           {"--rules", dir.Write("slow.json", std::string("[{\"match\": \"SLAVE STATUS\", \"delay_ms\": ") +
                                                                  std::to_string(kSlowMs) + ", " + rows + "}]")});
    if (!fast.Ready() || !slow.Ready()) return state.SkipWithError("stubs did not start");
    for (int i = 0; i < kReplicas; ++i) {
        // Only replica0 gets the slow stub's port; the other 49 share the fast one.
        reporttest::AddServer("replica" + std::to_string(i), i == 0 ? slow.Port() : fast.Port(), "mon", "pw", 0, "",
                              [](ConnectionDetails& r) { r.is_repl = 1; });
    }
    Run(state, "Replication", "GetSlaveData", {}, kSlowMs * 1.5,
        "topology of 50 replicas, the slowest answering in 1,000 ms");
    // Env outlives this function, so the replicas are taken out again to leave the shared registry
    // as it was found.
    for (int i = 0; i < kReplicas; ++i) g_ConfigMgr->RemoveConnection(("replica" + std::to_string(i)).c_str());
}
BENCHMARK(BM_Topology)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
