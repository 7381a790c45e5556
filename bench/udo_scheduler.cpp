// The custom SQL scheduler.
// (a) 1,000 listed servers and 50 objects, collections replaced by a hook that returns at
//     once: the wall time of an idle pass (goal <= 2 ms on one core) and of a pass that queues
//     every pair, and RSS over 100 passes (goal: flat).
// (b) 200 servers on the loopback MariaDB, 5 objects at 60 s, real collections: CPU of this
//     process per collection (goal <= 5 ms), peak threads and MariaDB connections (goal:
//     bounded by the pool size) and the stop-to-joined time (goal <= 5 s). Skipped without the
//     MariaDB test peer.
// Figures are printed; nothing fails.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/benchservers.h"
#include "collect/udomgr.h"
#include "tests/common/udoschema.h"
#include "src/qxmysql.h"
#include "tests/common/testenv.h"

namespace {

// Simulated time in seconds, read by the scheduler through Clock(). It stands still until the
// benchmark adds to it, so a pair falls due only when the benchmark decides. Atomic because the
// scheduler may read it from another thread while the benchmark moves it.
std::atomic<int64_t> g_now{1000000};
int64_t Clock() { return g_now.load(); }
// Running total over the whole process, never set back to zero. Waiting code therefore compares it
// with a value read earlier, or with the 50,000 calls expected from the very first pass.
std::atomic<long> g_hookCalls{0};
int Hook(const Udo&, const ConnectionDetails&, qxEvent*) {
    ++g_hookCalls;
    return 1;
}

// The key must include its colon, as in "VmRSS:". atol skips the padding after it and stops before
// the unit, so memory values come back in KiB. A key that is not found gives 0.
long ProcStatus(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strlen(key), key) == 0) return atol(line.c_str() + strlen(key));
    return 0;
}

// Writes a shipped definition file with objects numbered from 1 and returns its path. The sql text
// is pasted into a quoted SQL literal, so a caller must double every single quote in it. A failed
// write aborts the process, since no figure would mean anything without the objects.
std::string Shipped(const std::string& dir, int objects, const std::string& sql, int interval) {
    std::string text = std::string(qvtest::UdoShippedSchemaSql()) + "BEGIN;";
    for (int i = 1; i <= objects; ++i) {
        const std::string id = std::to_string(i);
        text += "INSERT INTO udo_master VALUES (" + id + ", 'object " + id + "', 1, 'md5');INSERT INTO content VALUES (" +
                id + ", 1, '1'), (" + id + ", 2, '" + std::to_string(interval) + "'), (" + id + ", 3, '" + sql + "'), (" +
                id + ", 4, 'all');";
    }
    const std::string path = dir + "/shipped.def";
    if (!Exec(path, text + "COMMIT;")) abort();
    return path;
}

// Wakes the scheduler about once a millisecond until done() holds, so passes keep running during
// the wait. done() runs on the calling thread and may take samples as a side effect. There is no
// timeout.
template <class Done>
void WaitFor(UdoMgr& mgr, Done done) {
    while (!done()) {
        mgr.WakeForTest();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BM_SchedulerPasses(benchmark::State& state) {
    const std::string root = qvbench::MakeServerInstallation(
        "bench_udo_scheduler", 1000, "127.0.0.1", "pw", "", [](int) { return "UPDATE server_names SET value = '1' WHERE id = 4;"; });
    UdoMgr::SetClockForTest(Clock);
    UdoMgr::SetCollectHookForTest(Hook);
    UdoMgr::SetPoolSizeForTest(8);
    auto mgr = UdoMgr::CreateForTest((root + "/Udo.def").c_str(), Shipped(root, 50, "SELECT 1", 60).c_str());
    mgr->StartCollection();
    double idleMs = 0, fullMs = 0;
    long rssStart = 0, rssEnd = 0;
    for (auto _ : state) {
        // The first pass starts every pair; later ones are idle until the clock moves on.
        WaitFor(*mgr, [&] { return g_hookCalls.load() >= 50000 && mgr->IsIdleForTest(); });
        double idle = 0, full = 0;
        for (int pass = 0; pass < 100; ++pass) {
            // Pass 9 was the first full one, so memory that a full pass allocates once and keeps
            // is already in this baseline and does not count as growth.
            if (pass == 10) rssStart = ProcStatus("VmRSS:");
            // Passes 9, 19, ... 99 are full, which makes 10 full and 90 idle passes, the divisors
            // used for the averages below.
            const bool due = pass % 10 == 9;
            // The step equals the 60 s interval given to Shipped, so one step makes all 1,000 x 50
            // pairs due again.
            if (due) g_now += 60;
            const long calls = g_hookCalls.load();
            // Both counters are read before the wake-up. Read after it, the pass might already be
            // over, and the loop below would wait for a later one and time that instead.
            const uint64_t before = mgr->GetPassCountForTest();
            mgr->WakeForTest();
            // No further wake-up: the next pass comes a second later, so the time read is this pass's.
            while (mgr->GetPassCountForTest() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
            const double ms = mgr->GetLastPassNsForTest() / 1e6;
            (due ? full : idle) += ms;
            // The pass only queues the pairs. Waiting until all 50,000 calls are made and the pool
            // is idle keeps leftover work out of the next pass's time and out of the final RSS
            // reading.
            if (due)
                while (g_hookCalls.load() < calls + 50000 || !mgr->IsIdleForTest())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        idleMs = idle / 90;
        fullMs = full / 10;
        rssEnd = ProcStatus("VmRSS:");
    }
    mgr->StopCollection();
    state.counters["idle_pass_ms"] = idleMs;
    state.counters["full_pass_ms"] = fullMs;
    state.counters["rss_growth_kib"] = static_cast<double>(rssEnd - rssStart);
    printf("udo scheduler (a): idle pass %.3f ms (goal <= 2 ms), pass queuing 50,000 pairs %.1f ms, RSS %ld -> %ld KiB "
           "from pass 10 to pass 100 (goal flat)\n",
           idleMs, fullMs, rssStart, rssEnd);
    // Cleared only after StopCollection, so that no collection of this run can go past the hook to
    // a real server.
    UdoMgr::SetCollectHookForTest(nullptr);
    UdoMgr::SetClockForTest(nullptr);
}
// One iteration, because the wait at the start of the loop relies on g_hookCalls starting from
// zero.
BENCHMARK(BM_SchedulerPasses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CollectionsOnMariaDb(benchmark::State& state) {
    if (!qvtest::PeerProblem("mariadb").empty()) {
        state.SkipWithError("the MariaDB test peer is not running");
        return;
    }
    const int port = qvtest::PeerPort("MARIADB_PORT");
    const std::string user = qvtest::Peer("MARIADB_USER"), password = qvtest::Peer("MARIADB_PASSWORD");
    const std::string root = qvbench::MakeServerInstallation(
        "bench_udo_maria", 200, "127.0.0.1", password.c_str(), "", [&](int) {
            return "UPDATE server_names SET value = '1' WHERE id = 4;INSERT OR REPLACE INTO server_names VALUES (8, 'port', '" +
                   std::to_string(port) + "');INSERT OR REPLACE INTO server_names VALUES (6, 'username', '" + user + "');";
        });
    const int pool = 8;
    UdoMgr::SetPoolSizeForTest(pool);
    auto mgr = UdoMgr::CreateForTest((root + "/Udo.def").c_str(),
                                     Shipped(root, 5, "SELECT VARIABLE_NAME AS k, VARIABLE_VALUE AS v FROM "
                                                      "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME LIKE ''COM_SELECT%''",
                                             60)
                                         .c_str());
    qxMysqlParams p;
    p.SetHost("127.0.0.1");
    p.SetPort(port);
    p.SetUser(user.c_str());
    p.SetPassword(password.c_str());
    // Opened before the resting count is taken, so this connection is in both the resting and the
    // peak figure and does not look like one of the pool's.
    qxMysql watch(nullptr, nullptr, 0);
    if (!watch.Connect(p)) {
        state.SkipWithError("no MariaDB connection");
        return;
    }
    // Column 1 holds the value, column 0 the variable's name. A failed query gives 0, which cannot
    // raise the peak. The count is server-wide, so other clients of the same MariaDB are in it
    // too.
    auto connections = [&] {
        long n = 0;
        if (watch.Execute("SHOW GLOBAL STATUS LIKE 'Threads_connected'") && watch.StoreResult() && watch.FetchRow())
            n = atol(watch.GetValue(1));
        watch.FreeResult();
        return n;
    };
    const long baseConnections = connections();
    const long baseThreads = ProcStatus("Threads:");
    long peakThreads = 0, peakConnections = 0;
    double cpuMs = 0, stopMs = 0;
    long collections = 0;
    for (auto _ : state) {
        rusage before{}, after{};
        // RUSAGE_SELF adds up all threads of the process, so the workers' CPU time is included,
        // and so is that of the sampling loop below.
        getrusage(RUSAGE_SELF, &before);
        mgr->StartCollection();
        // The first pass starts the 1,000 pairs at once; they are done when the pool is idle.
        WaitFor(*mgr, [&] {
            peakThreads = std::max(peakThreads, ProcStatus("Threads:"));
            peakConnections = std::max(peakConnections, connections());
            // The pass count must be above zero because the pool is also idle before the first
            // pass has queued anything, which would end the wait at once.
            return mgr->GetPassCountForTest() > 0 && mgr->IsIdleForTest();
        });
        getrusage(RUSAGE_SELF, &after);
        auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
        cpuMs = ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
        // Taken from the set-up, 200 servers x 5 objects, not counted during the run.
        collections = 200 * 5;
        const auto stopStart = std::chrono::steady_clock::now();
        mgr->StopCollection();
        stopMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopStart).count();
    }
    state.counters["cpu_ms_per_collection"] = cpuMs / collections;
    printf("udo scheduler (b): %.2f ms CPU per collection (goal <= 5 ms); peak %ld threads over %ld at rest, peak %ld "
           "MariaDB connections over %ld at rest (goal: bounded by the pool of %d); stop to joined %.1f ms (goal <= 5 s)\n",
           cpuMs / collections, peakThreads, baseThreads, peakConnections, baseConnections, pool, stopMs);
}
BENCHMARK(BM_CollectionsOnMariaDb)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
