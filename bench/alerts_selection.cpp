// The notification selection of every channel with its builder, on an events.data (WAL)
// holding 50,000 closed rows and 200 open rows that are due, on a connection kept open as the
// round thread keeps it: BM_Mail (GetMailDetails), BM_Trap (GetTrapDetails), BM_Slack and
// BM_PagerDuty (GetEventsContent), and BM_WriteBack (UpdateNotifyStatusInEventTable of the 200).
// Goal: 5 ms or less per channel; the selection has no index on down_count.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alerts/eventdbmgr.h"
#include "bench/bench_util.h"
#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "src/qxlogger.h"
#include "src/qxsnmptrap.h"
#include "src/qxsqlite.h"
#include "tests/common/buildpaths.h"

namespace {

constexpr int kOpenRows = 200;

struct Fixture {
    std::string dir;
    ConnectionDetails server;
    EventsConnection kept;
    int open = 0;  // open rows of counters the manager knows

    Fixture() {
        char pattern[] = "/var/tmp/bench_alerts_selection.XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        server.name.SetAs("bench");
        server.directoryId.SetAs("0001");
        server.directoryPath.SetAs(dir.c_str());
        server.notify_down_count = 3;
        server.notify_back_up = 1;
        server.mysql.SetHost("127.0.0.1");
        CounterMgr::DestroyInstance();
        CounterMgr* counters = CounterMgr::CreateInstance();
        counters->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                             (dir + "/Counters.def").c_str());
        qxSQLite db;
        if (!db.Open((dir + "/events.data").c_str(), 1, 300000) || !CreateEventTables(db, 0)) return;
        db.Close();
        const std::string events = dir + "/events.data";
        // 50,000 closed rows over 5,000 counters (ten each).
        Exec(events,
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
                    "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) "
                    "SELECT 1000 + i, 1000 + i, -1, 1000 + i % 5000, 1, 3, '95' FROM n");
        // 200 open rows, as many as there are on counters of the shipped definitions, the rest on
        // unknown counters (selected, then left out by the manager's checks).
        qxString described;
        counters->DescribeForTest(described);
        std::vector<std::pair<int, int>> ids;
        for (const std::string& group : CounterMgr::SplitList(described.GetText(), ';')) {
            const int gid = atoi(group.c_str());
            const size_t colon = group.find(':');
            if (colon == std::string::npos) continue;
            for (const std::string& cid : CounterMgr::SplitList(group.c_str() + colon + 1, ','))
                if (ids.size() < kOpenRows) ids.emplace_back(gid, atoi(cid.c_str()));
        }
        while (ids.size() < kOpenRows) ids.emplace_back(9000, static_cast<int>(ids.size()));
        std::string sql = "BEGIN;";
        for (const auto& id : ids) {
            const std::string g = std::to_string(id.first), c = std::to_string(id.second);
            sql += "INSERT OR REPLACE INTO group_master (group_id, grp) VALUES (" + g + ", 'Group " + g + "');";
            sql += "INSERT OR REPLACE INTO counter_master (group_id, counter_id, name, sampling_time_frame, threshold, "
                   "mail_alert, counter_level_mail_to) VALUES (" + g + "," + c + ", 'Counter " + c +
                   "', 'All Time/Current', '90', 'Yes', 'team@example.test');";
            sql += "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES "
                   "(90000, 90000, 5, " + g + "," + c + ", 3, '95');";
        }
        sql += "COMMIT;";
        Exec(events, sql);
    }
    ~Fixture() {
        kept.Close();
        CounterMgr::DestroyInstance();
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture();
    return *fixture;
}

void Report(benchmark::State& state, size_t due) {
    state.counters["due_events"] = static_cast<double>(due);
    state.counters["goal_ms"] = 5;
}

// Runs one selection with its builder per iteration; select answers the number of due events,
// or -1 when the selection failed.
template <typename Select>
void RunSelection(benchmark::State& state, Select select) {
    Fixture& f = Shared();
    int due = 0;
    for (auto _ : state) {
        due = select(f.server, &f.kept);
        if (due < 0) state.SkipWithError("selection failed");
    }
    Report(state, due < 0 ? 0 : static_cast<size_t>(due));
}

int Counted(bool ok, const NotifiedEvents& notified) { return ok ? static_cast<int>(notified.size()) : -1; }

void BM_Mail(benchmark::State& state) {
    RunSelection(state, [](const ConnectionDetails& server, EventsConnection* kept) {
        MailDictionary mails;
        NotifiedEvents notified;
        return Counted(
            EventDBMgr::GetMailDetails(server, mails, notified, "dba@example.test", "crit@example.test", "", nullptr,
                                       kept),
            notified);
    });
}
BENCHMARK(BM_Mail)->Unit(benchmark::kMillisecond);

void BM_Trap(benchmark::State& state) {
    RunSelection(state, [](const ConnectionDetails& server, EventsConnection* kept) {
        qxSnmpSession session;
        NotifiedEvents notified;
        return Counted(EventDBMgr::GetTrapDetails(server, session, notified, nullptr, kept), notified);
    });
}
BENCHMARK(BM_Trap)->Unit(benchmark::kMillisecond);

void BM_Slack(benchmark::State& state) {
    RunSelection(state, [](const ConnectionDetails& server, EventsConnection* kept) {
        SlackContentDictionary slack;
        NotifiedEvents notified;
        return Counted(
            EventDBMgr::GetEventsContent(server, notified, &slack, nullptr, kSlackAll | kSlackCritical, nullptr, kept),
            notified);
    });
}
BENCHMARK(BM_Slack)->Unit(benchmark::kMillisecond);

void BM_PagerDuty(benchmark::State& state) {
    RunSelection(state, [](const ConnectionDetails& server, EventsConnection* kept) {
        PagerDutyContentDictionary events;
        NotifiedEvents notified;
        return Counted(EventDBMgr::GetEventsContent(server, notified, nullptr, &events, 0, nullptr, kept), notified);
    });
}
BENCHMARK(BM_PagerDuty)->Unit(benchmark::kMillisecond);

// The write-back of every due event (rows then count more and more notifications; the
// selection above is unaffected, it runs before).
void BM_WriteBack(benchmark::State& state) {
    Fixture& f = Shared();
    NotifiedEvents notified;
    {
        MailDictionary mails;
        EventDBMgr::GetMailDetails(f.server, mails, notified, "dba@example.test", "", "");
    }
    for (auto _ : state)
        if (!EventDBMgr::UpdateNotifyStatusInEventTable(f.server, notified, 3, nullptr, &f.kept))
            state.SkipWithError("write-back failed");
    Report(state, notified.size());
}
BENCHMARK(BM_WriteBack)->Unit(benchmark::kMillisecond);

}  // namespace
