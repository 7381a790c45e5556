// EventDBMgr::UpdateEventTable on an events.data (WAL) holding 50,000 closed rows, one
// transaction per call.
//   BM_ChangeTen:  100 records of which 10 change state every call (open, then closed), on the
//                  connection a notifier worker keeps open from round to round (arg 1), and
//                  with the file opened and closed by the call (arg 0).
//                  Goal: 2 ms or less per call (the kept connection is the round's form).
//   BM_NoChange:   100 records on the kept connection, none changing: the lookups alone.
//   BM_CountOpen:  the open events counted on the kept connection (100 of the 50,000 open).
//   BM_NewThousand: 1,000 new events per call (three statements kinds, split every 500 rows).
//                  Goal: 50 ms or less per call; items_per_second is rows per second, to read
//                  beside bench_collect_store_rate.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alerts/eventdbmgr.h"
#include "bench/bench_util.h"
#include "counters/countersarray.h"
#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "src/qxsqlite.h"

namespace {

void Fill(CounterAlertInfo& r, int gid, int cid, int alerting) {
    r.GID.SetAs(std::to_string(gid).c_str());
    r.CID.SetAs(std::to_string(cid).c_str());
    r.Group.SetAs("Group");
    r.Name.SetAs("Counter");
    r.samplingTimeframe.SetAs("All Time/Current");
    r.threshold.SetAs("90");
    r.Value.SetAs("95");
    r.MailAlert.SetAs("Yes");
    r.RetryOverride.SetAs("0");
    r.ReminderIntervalOverride.SetAs("0");
    r.Catalog.SetAs("MySQL");
    r.alertType = 3;
    r.alerting = alerting;
}

struct Fixture {
    std::string dir;
    ConnectionDetails server;

    Fixture() {
        char pattern[] = "/var/tmp/bench_alerts_events.XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        server.name.SetAs("bench");
        server.directoryPath.SetAs(dir.c_str());
        server.is_sendmail = 1;
        qxSQLite db;
        if (!db.Open((dir + "/events.data").c_str(), 1, 300000) || !CreateEventTables(db, 0)) return;
        db.Close();
        // 50,000 closed rows over 5,000 counters (ten each).
        Exec(dir + "/events.data",
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
             "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) "
             "SELECT 1000 + i, 1000 + i, -1, i % 5000, 1, 3, '95' FROM n");
    }
    ~Fixture() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

void BM_ChangeTen(benchmark::State& state) {
    Fixture f;
    const bool keep = state.range(0) != 0;
    EventsConnection kept;
    std::vector<CounterAlertInfo> records(100);
    int flip = 1;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) Fill(records[i], i, 1, i < 10 ? flip : 0);
        flip = !flip;
        const bool ok = keep ? EventDBMgr::UpdateEventTable(f.server, records.data(), 100, 1, nullptr, kept)
                             : EventDBMgr::UpdateEventTable(f.server, records.data(), 100);
        if (!ok) state.SkipWithError("update failed");
    }
    state.counters["goal_ms"] = 2;
}
BENCHMARK(BM_ChangeTen)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The usual steady round: 100 records on the kept connection, none of them alerting and each
// counter's last row closed, so the call only looks its counters up and writes nothing.
void BM_NoChange(benchmark::State& state) {
    Fixture f;
    EventsConnection kept;
    std::vector<CounterAlertInfo> records(100);
    for (int i = 0; i < 100; ++i) Fill(records[i], i, 1, 0);
    for (auto _ : state)
        if (!EventDBMgr::UpdateEventTable(f.server, records.data(), 100, 1, nullptr, kept))
            state.SkipWithError("update failed");
}
BENCHMARK(BM_NoChange)->Unit(benchmark::kMicrosecond);

// The open events counted for the server list after each round, on the kept connection, over
// the fixture's 50,000 rows with 100 of them open.
void BM_CountOpen(benchmark::State& state) {
    Fixture f;
    EventsConnection kept;
    std::vector<CounterAlertInfo> records(100);
    for (int i = 0; i < 100; ++i) Fill(records[i], i, 1, 1);
    if (!EventDBMgr::UpdateEventTable(f.server, records.data(), 100, 1, nullptr, kept))
        state.SkipWithError("update failed");
    int critical = 0, warning = 0;
    for (auto _ : state)
        if (!EventDBMgr::CountOpenEvents(f.server, kept, nullptr, critical, warning) || critical != 100)
            state.SkipWithError("count failed");
}
BENCHMARK(BM_CountOpen)->Unit(benchmark::kMicrosecond);

void BM_NewThousand(benchmark::State& state) {
    Fixture f;
    std::vector<CounterAlertInfo> records(1000);
    int base = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i) Fill(records[i], base + i, 1, 1);
        base += 1000;
        state.ResumeTiming();
        if (!EventDBMgr::UpdateEventTable(f.server, records.data(), 1000)) state.SkipWithError("update failed");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_NewThousand)->Unit(benchmark::kMillisecond);

}  // namespace
