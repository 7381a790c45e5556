// The profiler's data page over a long session, through the loopback listener with the
// administrator signed in. The session is recorded from the loopback MariaDB (tools/testenv)
// while 500 client connections of an account of the bench's own run distinct statements:
// QV_BENCH_TICKS ticks (default 3,600) back to back on a clock that moves one second per tick.
//   first "ShowData" "Queries": the identity refresh of the 500 new statements (its two inserts
//       prepared once) and the rows (goal for the refresh: 100 ms);
//   "ShowData" "Queries", whole session (goal 200 ms), and over the last hour (goal 300 ms);
//   "ExportAsCSV" of the queries, whole session (goal 1 s).
// The bench raises max_connections to 600 for its run and restores it.
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/benchmysql.h"
#include "collect/populatemysql.h"
#include "service/configmgr.h"
#include "sniff/realtimeprofiler.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxdictionary.h"
#include "tests/web/user_test_util.h"

namespace {

using benchmysql::Connect;
using benchmysql::First;
using benchmysql::Run;

const char kPassword[] = "Qv-bench-pw1";
// The clock hooks are handed BenchClock, which takes no arguments, so the simulated time has to
// live at namespace scope, where the tick loop moves it on.
std::atomic<int64_t> g_now{0};
int64_t BenchClock() { return g_now.load(); }

double MsSince(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Works in two phases. A recording is first made on this thread with RealTimeProfiler, outside the
// timed loop, so its cost does not enter the benchmark's own time. The session then stays
// registered while the web requests read it and each one is timed with MsSince. The server-side
// clean-up after that runs whether or not the recording could be set up.
void BM_ProfilerViews(benchmark::State& state) {
    std::map<std::string, std::string> peers = ReadPeers();
    // operator[] yields an empty string for a missing key, so this covers both an absent and an
    // empty port. The early returns here come before anything on the MariaDB server is changed.
    if (peers["MARIADB_PORT"].empty()) return state.SkipWithError("test peers not running: tools/testenv/start");
    usertest::AdminEnv web;
    if (!web.env.Ok()) return state.SkipWithError("no listener");
    MYSQL* admin = Connect(peers, peers["MARIADB_USER"], peers["MARIADB_PASSWORD"]);
    if (!admin) return state.SkipWithError("no connection to the loopback MariaDB");
    const std::string user = "qvviews" + std::to_string(getpid());
    const std::string savedMax = First(admin, "SELECT @@GLOBAL.max_connections");
    // Has to precede the client connections: 500 of them plus the admin one and those the profiler
    // opens must fit, and 600 leaves 99 spare after the first 501.
    Run(admin, "SET GLOBAL max_connections = 600");
    Run(admin, "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + kPassword + "'");
    std::vector<MYSQL*> clients;
    for (int i = 0; i < 500; ++i)
        if (MYSQL* c = Connect(peers, user, kPassword)) {
            clients.push_back(c);
            // Distinct statements: the identity keeps the column alias.
            const std::string sql = "SELECT SLEEP(7200) AS s" + std::to_string(i);
            // Only sends the statement and does not wait for its result, which would take 7200
            // seconds. The connection stays busy from here on, so it can only be ended from
            // outside, by the KILL below.
            mysql_send_query(c, sql.c_str(), static_cast<unsigned long>(sql.size()));
        }

    ConnectionDetails record;
    record.name.SetAs("db1");
    record.mysql.SetDirect();
    record.mysql.SetHost("127.0.0.1");
    record.mysql.SetPort(atoi(peers["MARIADB_PORT"].c_str()));
    record.mysql.SetUser(peers["MARIADB_USER"].c_str());
    record.mysql.SetPassword(peers["MARIADB_PASSWORD"].c_str());
    record.realtimemode = 1;
    ConnectionDetails server;
    // Evaluated left to right: with fewer than 500 clients no server is added. The entry is read
    // back under the name "db1", which the requests below pass as _servername.
    const bool listed = clients.size() == 500 && g_ConfigMgr->Add(record) && g_ConfigMgr->GetConnectionDetails("db1", server);
    double refreshMs = 0, wholeMs = 0, rangeMs = 0, csvMs = 0;
    size_t rows = 0, hourRows = 0, csvBytes = 0;
    int ticks = 0;
    if (listed) {
        qxDictionary latest(0, qxDictionary::DeleteEntry);
        latest.Insert("Qorval.MySQL.GlobalVariable.basedir", new LastValue("/usr", "", 1));
        latest.Insert("Qorval.MySQL.GlobalVariable.performance_schema", new LastValue("OFF", "", 1));
        g_ConfigMgr->SetLatestMetrics(server, latest, 0);
        std::string viewer = usertest::Body(web.env.Post(usertest::ActionForm("RealTimeProfilerMgr", "GetViewerId"),
                                                         "Cookie: " + web.admin + "\r\n"));
        // The marker is 13 characters long, so at + 13 is the first character of the value. For
        // "RESPONSE": "42" the closing quote is at at + 15 and the length comes to 2. Without the
        // marker the id is empty.
        const size_t at = viewer.find("\"RESPONSE\": \"");
        viewer = at == std::string::npos ? "" : viewer.substr(at + 13, viewer.find('"', at + 13) - at - 13);
        auto session = std::make_shared<RealTimeSession>();
        // The same viewer id goes into the session, the recording parameters and the _sessionid of
        // the requests, so that all three refer to one session.
        session->tableId.SetAs(viewer.c_str());
        session->isNew = 1;
        // Starting 4000 seconds back keeps the simulated clock in the past: the last of 3600 ticks
        // falls at start + 3599, about 400 seconds before the time read here.
        const int64_t start = static_cast<int64_t>(time(nullptr)) - 4000;
        session->startTime.SetAs(std::to_string(start).c_str());
        server.rtSessions->AddSession(kNewRealTimeSessionName, session);
        RealTimeSessionParams params;
        ConfigMgr::ReplaceConnectionDetails(params.server, server, 0);
        params.tableId.SetAs(viewer.c_str());
        params.sessionName.SetAs(kNewRealTimeSessionName);
        params.isNewSession = 1;
        params.session = session;
        g_now = start;
        // Both hooks read the same g_now, so the profiler and the collection code agree on the
        // time of a tick. They are set before Start and reset once the recording is closed.
        RealTimeProfiler::SetClockForTest(BenchClock);
        PopulateMySQL::SetClockForTest(BenchClock);
        const int wanted = EnvInt("QV_BENCH_TICKS", 3600);
        {
            RealTimeProfiler profiler;
            if (profiler.Start(params) == 1) {
                for (; ticks < wanted; ++ticks) {
                    // Tick 0 runs at start + 1 and tick 1 at the same second; from then on tick n
                    // runs at start + n.
                    g_now += ticks == 1 ? 0 : 1;
                    // A failed tick ends the recording without being counted, so ticks holds the
                    // number that succeeded, and the views are still measured over those.
                    if (!profiler.RecordTick(ticks)) break;
                }
            }
            profiler.Close();
        }
        RealTimeProfiler::SetClockForTest(nullptr);
        PopulateMySQL::SetClockForTest(nullptr);
        // The ticks ran on this thread and no record thread was started, so these events are
        // signalled by hand for whatever waits on them.
        session->events[TickRecorded].Signal();
        session->events[RecorderExited].Signal();
        usertest::Fields base = {{"_servername", "db1"}, {"_sessionid", viewer}, {"_sessionname", "new_session_rt"},
                                 {"_isnewsession", "true"}, {"_type", "Queries"}, {"_sortcolumn", "Total"},
                                 {"_sortorder", "DESC"}};
        // Each call starts from a fresh copy of the base fields, so the time range of one request
        // does not carry over into the next.
        auto call = [&](const char* action, usertest::Fields more) {
            usertest::Fields f = base;
            f.insert(f.end(), more.begin(), more.end());
            return web.env.Post(usertest::ActionForm("RealtimeProfilerData", action, f), "Cookie: " + web.admin + "\r\n");
        };
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            // Times the whole request, the rows as well as the identity refresh. The identical
            // request that follows has no new statements to refresh, so the difference between the
            // two approximates the refresh alone.
            const std::string first = call("ShowData", {});
            refreshMs = MsSince(t0);
            t0 = std::chrono::steady_clock::now();
            const std::string whole = call("ShowData", {});
            wholeMs = MsSince(t0);
            // Counts opening braces in the raw response as a cheap measure of its size; enclosing
            // objects count too, so it is not an exact row count.
            rows = static_cast<size_t>(std::count(whole.begin(), whole.end(), '{'));
            t0 = std::chrono::steady_clock::now();
            // The statements' times are the server's (the profiler's clock only numbers the ticks).
            const int64_t end = static_cast<int64_t>(time(nullptr));
            const std::string hour = call("ShowData", {{"_starttime", std::to_string(end - 3600)}, {"_endtime", std::to_string(end)}});
            hourRows = static_cast<size_t>(std::count(hour.begin(), hour.end(), '{'));
            rangeMs = MsSince(t0);
            t0 = std::chrono::steady_clock::now();
            csvBytes = call("ExportAsCSV", {}).size();
            csvMs = MsSince(t0);
        }
        server.rtSessions->RemoveSession(kNewRealTimeSessionName);
    } else {
        state.SkipWithError("the 500 client connections or the listed server could not be made");
    }
    // Must come before mysql_close, as the thread ids are read from the client handles. It ends
    // the sleeping statements, which would otherwise go on occupying the server.
    for (MYSQL* c : clients) Run(admin, "KILL " + std::to_string(mysql_thread_id(c)));
    for (MYSQL* c : clients) mysql_close(c);
    Run(admin, "DROP USER IF EXISTS '" + user + "'@'%'");
    if (!savedMax.empty()) Run(admin, "SET GLOBAL max_connections = " + savedMax);
    mysql_close(admin);
    if (!listed) return;
    state.counters["ticks"] = ticks;
    state.counters["first_view_ms"] = refreshMs;
    state.counters["whole_ms"] = wholeMs;
    state.counters["hour_ms"] = rangeMs;
    state.counters["csv_ms"] = csvMs;
    std::printf("profiler views over %d ticks, 500 statements: first view with the identity refresh %.1f ms (refresh "
                "goal 100 ms), whole session %.1f ms (goal 200, %zu objects), last hour %.1f ms (goal 300, %zu objects), CSV "
                "%.1f ms (goal 1000, %zu bytes)\n",
                ticks, refreshMs, wholeMs, rows, rangeMs, hourRows, csvMs, csvBytes);
}
// One iteration only: the identity refresh happens on the first view of the recording, so a second
// pass would overwrite refreshMs with the time of an already refreshed view.
BENCHMARK(BM_ProfilerViews)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
