// The process-list page against the loopback MariaDB (tools/testenv) with 500 client
// connections of an account of the bench's own (450 idle, 50 running distinct SELECT SLEEP(n)).
// The bench raises max_connections to 600 for its run and restores it.
//   BM_GetProcessList: "GetProcessList" of db1 through the loopback listener with the default
//       select. Goal: 50 ms per request on one core.
//   BM_ProcessListSplit: the same request's steps one by one: "connect_ms", "show_ms" (SHOW FULL
//       PROCESSLIST and its result), "inserts_ms" (the rows into the memory table, one
//       transaction, the insert prepared once), "select_ms" (the default select stepped alone) and
//       "json_ms" (select and JSON together less the select alone); the iteration time is their
//       total.
//   BM_ShowLogOfOneGiB: "ShowLog" through the listener on a 1 GiB main log (a sparse file whose
//       last lines are real). Goal: 5 ms per request.
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/benchmysql.h"
#include "bench/dashboardbench.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/processlistmgr.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"

namespace {

using benchmysql::Connect;
using benchmysql::First;
using benchmysql::Run;

// Used both to create the account and to log its clients in. It is pasted between single quotes in
// the SQL, so it must not contain one.
const char kPassword[] = "Qv-bench-pw1";

double Ms(const std::chrono::steady_clock::time_point& since) { return dashbench::Seconds(since) * 1000.0; }

// The constructor returns early at the first problem with ok still false, and the destructor
// undoes what was reached. A null admin means that nothing on the server was changed.
struct Setup {
    usertest::AdminEnv web;
    std::map<std::string, std::string> peers = ReadPeers();
    MYSQL* admin = nullptr;
    std::vector<MYSQL*> clients;
    std::string user, savedMax;
    bool ok = false;

    Setup() {
        if (peers.empty()) return;
        admin = Connect(peers, peers["MARIADB_USER"], peers["MARIADB_PASSWORD"]);
        if (!admin) return;
        user = "qvbench_pl" + std::to_string(getpid());
        // Read before the limit is raised, because the destructor restores this value.
        savedMax = First(admin, "SELECT @@GLOBAL.max_connections");
        Run(admin, "SET GLOBAL max_connections = 600");
        Run(admin, "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + kPassword + "'");
        // A failed connection is simply not added; the size check after the loop turns even one
        // missing client into a failed set-up.
        for (int i = 0; i < 500; ++i)
            if (MYSQL* c = Connect(peers, user, kPassword)) clients.push_back(c);
        if (clients.size() < 500) return;
        // mysql_send_query returns without waiting for the result, so 50 sleeps can run at once
        // from this thread; mysql_query would block on the first for two hours. The durations 7200
        // to 7249 make the statements distinct and let them outlast the run.
        for (int i = 0; i < 50; ++i) {
            const std::string sql = "SELECT SLEEP(" + std::to_string(7200 + i) + ")";
            mysql_send_query(clients[i], sql.c_str(), static_cast<unsigned long>(sql.size()));
        }
        ConnectionDetails record;
        record.name.SetAs("db1");
        record.SetSetting(2, "127.0.0.1");
        record.SetSetting(8, peers["MARIADB_PORT"].c_str());
        record.SetSetting(6, peers["MARIADB_USER"].c_str());
        record.SetSetting(7, peers["MARIADB_PASSWORD"].c_str());
        ok = g_ConfigMgr->Add(record) == 1;
    }
    ~Setup() {
        if (!admin) return;
        // The clients are killed through the admin connection because 50 of them are still inside
        // SLEEP. This comes before mysql_close, which frees the handles that mysql_thread_id
        // reads.
        for (MYSQL* c : clients) Run(admin, "KILL " + std::to_string(mysql_thread_id(c)));
        for (MYSQL* c : clients) mysql_close(c);
        Run(admin, "DROP USER IF EXISTS '" + user + "'@'%'");
        if (!savedMax.empty()) Run(admin, "SET GLOBAL max_connections = " + savedMax);
        mysql_close(admin);
    }
    std::string Call(const char* object, const std::string& action, usertest::Fields fields) {
        return usertest::Call(web.env, web.admin, usertest::ActionForm(object, action, std::move(fields)));
    }
};

Setup& Get() {
    // Built on first use and destroyed at normal process exit, which is when the connection limit
    // is restored and the bench's account dropped.
    static Setup setup;
    return setup;
}

void BM_GetProcessList(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("set-up failed (peers running?)");
    size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = s.Call("ProcessListMgr", "GetProcessList", {{"_servername", "db1"}});
        state.SetIterationTime(dashbench::Seconds(start));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It follows SetIterationTime and is not part of the measured time.
        if (reply.rfind("{\"STATUS\": \"SUCCESS\"", 0) != 0) return state.SkipWithError(reply.substr(0, 200).c_str());
        bytes = reply.size();
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["goal_ms"] = 50;
}

// Each step takes its time from a fresh t, and the order is fixed: the rows read by the SHOW step
// are inserted from the same mysql object, and the select needs the filled table.
void BM_ProcessListSplit(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok) return state.SkipWithError("set-up failed (peers running?)");
    ConnectionDetails server;
    g_ConfigMgr->GetConnectionDetails("db1", server);
    double connect = 0, show = 0, inserts = 0, select = 0, json = 0;
    int64_t rows = 0;
    for (auto _ : state) {
        ProcessListMgr page(nullptr, 0);
        qxString error, out;
        auto t = std::chrono::steady_clock::now();
        qxMysql mysql(nullptr, "db1", 0);
        if (!mysql.Connect(server.mysql, -1, 0, 0, nullptr, 60)) return state.SkipWithError("connect failed");
        mysql.SetNames("utf8mb4");
        mysql.FreeResult();
        const double c = Ms(t);
        t = std::chrono::steady_clock::now();
        if (!page.ReadProcessList(mysql, error)) return state.SkipWithError(error.GetText());
        const double sh = Ms(t);
        t = std::chrono::steady_clock::now();
        if (!page.OpenProcessListTempDb() || !page.FillProcessListTable(mysql, 1, error))
            return state.SkipWithError("inserts failed");
        const double in = Ms(t);
        t = std::chrono::steady_clock::now();
        sqlite3_stmt* stmt = nullptr;
        // The select is stepped without using its columns, to learn what running it costs by
        // itself.
        if (!page.PrepareUserSelect(ProcessListMgr::kDefaultSelectQuery, &stmt, error))
            return state.SkipWithError(error.GetText());
        rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
        sqlite3_finalize(stmt);
        const double se = Ms(t);
        t = std::chrono::steady_clock::now();
        // This runs the select again and turns it into JSON, so its time contains a second select.
        // With 9 ms here and 4 ms for the select alone, json_ms gets 5.
        if (!page.AppendSelectAsJSON(out, error)) return state.SkipWithError(error.GetText());
        const double both = Ms(t);
        // The lone select is left out of the total because both already includes one; adding it
        // would count the query twice.
        state.SetIterationTime((c + sh + in + both) / 1000.0);
        connect += c;
        show += sh;
        inserts += in;
        select += se;
        // Timing noise can make the lone select the slower of the two, so a negative difference
        // counts as 0.
        json += both > se ? both - se : 0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["connect_ms"] = connect / n;
    state.counters["show_ms"] = show / n;
    state.counters["inserts_ms"] = inserts / n;
    state.counters["select_ms"] = select / n;
    state.counters["json_ms"] = json / n;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["goal_ms"] = 50;
}

void BM_ShowLogOfOneGiB(benchmark::State& state) {
    Setup& s = Get();
    if (!s.ok || !g_MainLog) return state.SkipWithError("set-up failed (peers running?)");
    const std::string path = g_MainLog->GetPath();
    // Growing a file with truncate leaves a hole that reads as zeros, so the 1 GiB takes almost no
    // disk space. The log is sized first and the 200 lines are written afterwards.
    if (truncate(path.c_str(), int64_t{1} << 30) != 0) return state.SkipWithError("log not sized");
    for (int i = 0; i < 200; ++i) g_MainLog->Msg("a line at the end of a long log");
    size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = s.Call("Log", "ShowLog", {});
        state.SetIterationTime(dashbench::Seconds(start));
        bytes = reply.size();
    }
    // Cuts the log back to nothing, so the huge file does not remain for whatever runs next in
    // this process.
    truncate(path.c_str(), 0);
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["goal_ms"] = 5;
}

// With UseManualTime the reported time is what each iteration passes to SetIterationTime, which
// leaves the reply checks and other bookkeeping out.
BENCHMARK(BM_GetProcessList)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessListSplit)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowLogOfOneGiB)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
