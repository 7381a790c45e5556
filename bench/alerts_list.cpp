// The alerts page's list and the events retention on 100,000 events: five servers whose
// events.data each hold 20,000 rows of 200 counters, written through the events store
// (UpdateEventTable, one call per round: every counter alerts, then every counter is quiet), with
// the rows' times then spread 30 s apart over about a week and all but each counter's newest row
// closed.
//   BM_List:      "GetEventData" through the loopback listener and the dispatcher, signed in as
//                 the administrator: rows 50, page 1 and the last page, every allowed sort
//                 column. Goal: 50 ms or less per request.
//   BM_Count:     the count query of a time-framed list on an open connection.
//   BM_Retention: one retention pass (purging_limit three days) over a fresh copy of a server's
//                 file. Goal: 2 s or less per pass on one core.
// The first run also prints the query plans of the time-framed count and list: the time
// filters should use event_firstseen_idx or event_lastseen_idx.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alerts/eventdbmgr.h"
#include "bench/bench_util.h"
#include "counters/countersarray.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxsqlite.h"
#include "tests/alerts/notify_fixture.h"
#include "tests/web/user_test_util.h"

namespace {

constexpr int kServers = 5;
constexpr int kCounters = 200;
constexpr int kRowsPerServer = 20000;
constexpr int kRows = 50;
constexpr int64_t kBase = 1765000000;
const char* const kColumns[] = {"first_seen", "last_seen", "grp", "name", "type", "down_count"};

int64_t FixedNow() { return kBase + static_cast<int64_t>(kRowsPerServer) * 30 + 600; }

struct Env {
    usertest::AdminEnv web;
    std::vector<std::string> dirs;
    bool ok = false;

    Env() {
        EventDBMgr::SetClockForTest(&FixedNow);
        std::vector<CounterAlertInfo> records(kCounters);
        for (int s = 0; s < kServers; ++s) {
            ConnectionDetails record;
            record.name.SetAs(("db" + std::to_string(s + 1)).c_str());
            record.mysql.SetHost("127.0.0.1");
            record.mysql.SetPort(9);
            record.capture_interval = 300;
            record.is_sendmail = 1;
            record.notify_back_up = 1;
            record.notify_down_count = 1;
            if (!g_ConfigMgr->Add(record)) return;
            dirs.push_back(record.directoryPath.GetText());
            const std::string events = dirs.back() + "/events.data";
            Exec(events, "PRAGMA synchronous = OFF");
            for (int round = 0; round < 2 * kRowsPerServer / kCounters; ++round) {
                for (int c = 0; c < kCounters; ++c) {
                    const int gid = 2 + c / 20;
                    notifytest::FillAlertRecord(records[c], gid, 1 + c % 20, ("Group " + std::to_string(gid)).c_str(),
                                                ("Counter " + std::to_string(c)).c_str(), round % 2 == 0,
                                                c % 2 ? 3 : 2);
                }
                if (!EventDBMgr::UpdateEventTable(record, records.data(), kCounters, 1)) return;
            }
            // The store writes the current time: spread the rows over the week before FixedNow,
            // and leave the newest row of every tenth counter open.
            Exec(events, "UPDATE events SET first_seen = " + std::to_string(kBase) +
                             " + id * 30, last_seen = " + std::to_string(kBase) + " + id * 30 + 20");
            // History is mostly closed: every row but each counter's newest is closed, and the newest
            // of every tenth counter stays open.
            Exec(events, "UPDATE events SET down_count = -1 WHERE id NOT IN (SELECT MAX(id) FROM events GROUP BY "
                         "group_id, counter_id)");
            Exec(events, "UPDATE events SET down_count = 2 WHERE id IN (SELECT MAX(id) FROM events GROUP BY "
                         "group_id, counter_id) AND counter_id % 10 = 1");
            // Everything into the main file: the retention bench copies it.
            Exec(events, "PRAGMA wal_checkpoint(TRUNCATE)");
        }
        ok = true;
    }
};

Env& Get() {
    static Env env;
    return env;
}

int LastPage(Env& env) {
    const std::string reply = env.web.Admin(usertest::ActionForm(
        "EventLog", "GetEventData",
        {{"rows", std::to_string(kRows)}, {"page", "1"}, {"_sortorder", "ASC"}, {"_sortcolumn", "first_seen"},
         {"_servername", "db1"}, {"_starttime", "all"}, {"_endtime", "all"}}));
    const size_t at = reply.find("\"total\":\"");
    return at == std::string::npos ? 1 : std::stoi(reply.substr(at + 9));
}

void PrintPlans(const std::string& events) {
    sqlite3* db = nullptr;
    if (sqlite3_open(events.c_str(), &db) != SQLITE_OK) return;
    const char* statements[] = {
        "EXPLAIN QUERY PLAN SELECT COUNT(*) AS cnt FROM events WHERE (last_seen <= 1765300000 AND first_seen >= "
        "1765200000)",
        "EXPLAIN QUERY PLAN SELECT first_seen, last_seen, c.group_id as group_id, c.counter_id as counter_id, "
        "down_count, type, grp, name, ignored_timestamp FROM events e, group_master g, counter_master c WHERE "
        "e.group_id = g.group_id AND e.group_id = c.group_id AND e.counter_id = c.counter_id AND (last_seen <= "
        "1765300000 AND first_seen >= 1765200000) ORDER BY first_seen DESC LIMIT 0, 50",
    };
    for (const char* sql : statements) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) continue;
        std::string plan;
        while (sqlite3_step(stmt) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3))) + "; ";
        sqlite3_finalize(stmt);
        const bool indexed = plan.find("event_firstseen_idx") != std::string::npos ||
                             plan.find("event_lastseen_idx") != std::string::npos;
        std::fprintf(stderr, "plan (%s): %s\n", indexed ? "time index used" : "NO TIME INDEX", plan.c_str());
    }
    sqlite3_close(db);
}

void BM_List(benchmark::State& state) {
    Env& env = Get();
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    static bool planned = false;
    if (!planned) {
        planned = true;
        PrintPlans(env.dirs[0] + "/events.data");
    }
    const char* column = kColumns[state.range(0)];
    const int page = state.range(1) ? LastPage(env) : 1;
    const std::string form = usertest::ActionForm(
        "EventLog", "GetEventData",
        {{"rows", std::to_string(kRows)}, {"page", std::to_string(page)}, {"_sortorder", "DESC"},
         {"_sortcolumn", column}, {"_servername", "db1"}, {"_starttime", "all"}, {"_endtime", "all"}});
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string reply = env.web.Admin(form);
        bytes = reply.size();
        if (reply.find("\"STATUS\": \"SUCCESS\"") == std::string::npos) {
            std::fprintf(stderr, "%s\n", reply.substr(0, 300).c_str());
            state.SkipWithError("the list failed");
            break;
        }
    }
    state.SetLabel(std::string(column) + (state.range(1) ? " last page" : " page 1") + ", goal <= 50 ms");
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_List)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_Count(benchmark::State& state) {
    Env& env = Get();
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    qxSQLite db;
    db.Open((env.dirs[0] + "/events.data").c_str(), 1, 300000);
    EventFilter filter;
    filter.startTime = std::to_string(kBase + 200000);
    filter.endTime = std::to_string(kBase + 400000);
    filter.alertType = "";
    int count = 0;
    for (auto _ : state) benchmark::DoNotOptimize(count = EventDBMgr::GetEventCount(filter, db));
    state.counters["events"] = count;
}
BENCHMARK(BM_Count)->Unit(benchmark::kMicrosecond);

int64_t RowCount(const std::string& path) {
    sqlite3* db = nullptr;
    int64_t rows = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            rows = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

void BM_Retention(benchmark::State& state) {
    Env& env = Get();
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string copyDir = env.dirs[0] + "-retention";
    ConnectionDetails server;
    server.name.SetAs("retention");
    server.directoryPath.SetAs(copyDir.c_str());
    server.purging_limit = 3 * 86400;
    server.capture_interval = 300;
    int64_t deleted = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(copyDir);
        std::filesystem::create_directories(copyDir);
        std::filesystem::copy_file(env.dirs[0] + "/events.data", copyDir + "/events.data");
        int collections = 100000, cycles = 100;
        const double cpuBefore = ThreadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (!EventDBMgr::CleanEventDatabase(server, &collections, &cycles) || collections != 0)
            state.SkipWithError("the retention failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["cpu_s"] = ThreadCpuSeconds() - cpuBefore;
        deleted = RowCount(env.dirs[0] + "/events.data") - RowCount(copyDir + "/events.data");
    }
    std::filesystem::remove_all(copyDir);
    state.counters["rows"] = static_cast<double>(RowCount(env.dirs[0] + "/events.data"));
    state.counters["rows_deleted"] = static_cast<double>(deleted);
    state.SetLabel("goal <= 2 s per pass");
}
BENCHMARK(BM_Retention)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
