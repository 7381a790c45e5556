// The query analyzer's folds and per-entry helpers.
//   BM_FoldSlow/normalised: 5,000,000 slow-log entries from 2,000 statement shapes (2,000
//       identities) folded into the in-memory map, then flushed into a layout-Q fill table keyed
//       by ([CRC], [Db], [User_Host]). Goals: >= 2,000,000 entries/s folded, >= 300,000 rows/s
//       flushed.
//   BM_FoldSlow/literals: the same entries with their literals kept (about 5,000,000
//       identities); the map is flushed whenever it passes 100,000 keys, as in a run.
//   BM_FoldGeneral/normalised: the general-log fold of the same entries.
//   BM_PerEntrySql: the plain insert, then on conflict a select of the maximum and an update,
//       per entry (the way that folds nothing in memory), for comparison.
//   BM_MapBytesPerIdentity: heap growth per folded identity less its texts. Goal <= 300 bytes.
//   BM_UserHostFilter/0 and /3: MatchUserHostFilter with empty lists (goal >= 20,000,000/s)
//       and with three items (goal >= 2,000,000/s).
//   BM_ParseLogTime: the ISO form of the slow log. Goal >= 5,000,000/s.
// Counters: "entries_per_second" (fold), "rows_per_second" (flush), "per_second",
// "bytes_per_identity". Entry texts are made on the fly; the time that takes is measured apart
// and taken off the fold time.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "querylog/populatefromgeneralquerylog.h"
#include "querylog/populatefromslowquerylog.h"
#include "querylog/showproblemsql.h"
#include "sniff/queryidentity.h"
#include "src/qxsqlite.h"

namespace {

constexpr int kShapes = 2000;
constexpr int64_t kEntries = 5000000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Bytes the heap has handed out (RSS does not shrink after the other benchmarks free, so a
// delta of it would count reused memory as nothing).
double HeapBytes() { return static_cast<double>(mallinfo2().uordblks); }

// A cheap pseudo-random sequence.
struct Rng {
    uint64_t s = 88172645463325252ULL;
    uint64_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// Entry i: shape i % kShapes; literals kept: the shape with a random number in it.
void MakeText(int64_t i, bool literals, Rng& rng, qxString& out) {
    const int shape = static_cast<int>(i % kShapes);
    if (literals)
        out.Sprintf("SELECT c1, c2 FROM t%d WHERE id = %llu AND k = 'x'", shape,
                    static_cast<unsigned long long>(rng.Next() % 1000000000ULL));
    else
        out.Sprintf("SELECT c1, c2 FROM t%d WHERE id = ? AND k = ?", shape);
}

struct WorkDb {
    qxSQLite db;
    std::string path;
    WorkDb() {
        char tmpl[] = "/tmp/qv-bench-fold-XXXXXX";
        path = std::string(mkdtemp(tmpl) ? tmpl : "/tmp") + "/loganalyzer";
        db.Open(path.c_str(), 1, 300000);
        qxString error;
        db.Exec("PRAGMA synchronous = OFF", error);
        qxString sql;
        ShowProblemSQL::BuildTableText(sql, 0, 1, 0, qxString("f1"));
        db.Exec(sql, error);
    }
    ~WorkDb() {
        db.Close();
        unlink(path.c_str());
    }
};

// A source writing into work's fill table, with no time limit and grouped by user and host.
template <typename Source>
void Prepare(Source& source, WorkDb& work, size_t flushKeys, AnalyzerFilter& filter) {
    source.SetTargetDb(&work.db);
    source.SetWorkTableName(qxString("f1"));
    source.SetFlushKeys(flushKeys);
    filter.noTimeLimit = 1;
    filter.includeUserHost = 1;
    source.Entry().userHost.SetAs("app[app] @ web1 [10.0.0.5]");
    source.Entry().entryTime.SetAs("1700000000");
}

double GenerationSeconds(bool literals) {
    Rng rng;
    qxString text;
    const auto a = Clock::now();
    for (int64_t i = 0; i < kEntries; ++i) {
        MakeText(i, literals, rng, text);
        benchmark::DoNotOptimize(text.GetText());
    }
    return Seconds(a, Clock::now());
}

void BM_FoldSlow(benchmark::State& state) {
    const bool literals = state.range(0) == 1;
    const double generation = GenerationSeconds(literals);
    for (auto _ : state) {
        WorkDb work;
        PopulateFromSlowQueryLog source;
        AnalyzerFilter filter;
        Prepare(source, work, literals ? 100000 : static_cast<size_t>(kEntries), filter);
        Rng rng;
        qxString text;
        SlowLogEntry& entry = source.Entry();
        entry.db.SetAs("shop");
        const auto a = Clock::now();
        for (int64_t i = 0; i < kEntries; ++i) {
            MakeText(i, literals, rng, text);
            entry.entryTime.Sprintf("%lld", 1700000000LL + i / 1000);
            entry.queryTime = 0.001 * static_cast<double>(i % 97);
            entry.lockTime = 0.0001;
            entry.rowsSent = i % 10;
            entry.rowsExamined = i % 100;
            entry.exampleQuery.SetAs(text);
            if (!source.UpdateOrInsertIntoSQLite(text, filter)) state.SkipWithError(source.GetErrorText());
        }
        const auto b = Clock::now();
        const size_t keys = source.GetFoldedKeys();
        if (!source.FinishFold(filter)) state.SkipWithError(source.GetErrorText());
        const auto c = Clock::now();
        const double fold = Seconds(a, b) - generation;
        state.counters["entries_per_second"] = kEntries / (literals ? Seconds(a, c) - generation : fold);
        if (!literals) state.counters["rows_per_second"] = keys / Seconds(b, c);
        state.counters["rows"] = static_cast<double>(source.GetRowsWritten());
    }
}
BENCHMARK(BM_FoldSlow)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->ArgName("literals");

void BM_FlushRows(benchmark::State& state) {
    // The flush alone: 1,000,000 distinct keys folded, then written in one transaction.
    const int64_t n = 1000000;
    for (auto _ : state) {
        WorkDb work;
        PopulateFromSlowQueryLog source;
        AnalyzerFilter filter;
        Prepare(source, work, static_cast<size_t>(n), filter);
        Rng rng;
        qxString text;
        for (int64_t i = 0; i < n; ++i) {
            MakeText(i, true, rng, text);
            source.Entry().exampleQuery.SetAs(text);
            source.UpdateOrInsertIntoSQLite(text, filter);
        }
        const auto a = Clock::now();
        if (!source.FinishFold(filter)) state.SkipWithError(source.GetErrorText());
        state.counters["rows_per_second"] = n / Seconds(a, Clock::now());
    }
}
BENCHMARK(BM_FlushRows)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FoldGeneral(benchmark::State& state) {
    const double generation = GenerationSeconds(false);
    for (auto _ : state) {
        WorkDb work;
        PopulateFromGeneralQueryLog source;
        AnalyzerFilter filter;
        Prepare(source, work, static_cast<size_t>(kEntries), filter);
        Rng rng;
        const auto a = Clock::now();
        for (int64_t i = 0; i < kEntries; ++i) {
            MakeText(i, false, rng, source.Entry().statement);
            source.Entry().exampleQuery.SetAs(source.Entry().statement);
            source.InsertOrCount(filter);
        }
        const auto b = Clock::now();
        source.FinishFold(filter);
        state.counters["entries_per_second"] = kEntries / (Seconds(a, b) - generation);
    }
}
BENCHMARK(BM_FoldGeneral)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PerEntrySql(benchmark::State& state) {
    // Insert; on failure select the stored maximum and update, per entry.
    const int64_t n = 200000;
    for (auto _ : state) {
        WorkDb work;
        sqlite3* db = work.db.GetHandle();
        sqlite3_stmt *ins = nullptr, *sel = nullptr, *upd = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO f1([CRC], [User_Host], [Count], [First_Seen], [Last_Seen], [Average_Time], "
                           "[Max_Time], [Lock_time], [Query], [Average_Rows_Sent], [Average_Rows_Examined], [Db], "
                           "[ExampleQuery], [IsExplain], [rows_affected]) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &ins, nullptr);
        sqlite3_prepare_v2(db, "SELECT [Max_Time] FROM f1 WHERE [CRC] = ?", -1, &sel, nullptr);
        sqlite3_prepare_v2(db,
                           "UPDATE f1 SET [Average_Time] = [Average_Time] + ?, [Max_Time] = ?, [Lock_time] = "
                           "[Lock_time] + ?, [Count] = [Count] + 1, [Last_Seen] = ? WHERE [CRC] = ?",
                           -1, &upd, nullptr);
        Rng rng;
        qxString text, fp;
        const auto a = Clock::now();
        for (int64_t i = 0; i < n; ++i) {
            MakeText(i, false, rng, text);
            const int64_t crc = ComputeQueryIdentity(text, 1, 10000, fp);
            sqlite3_bind_int64(ins, 1, crc);
            sqlite3_bind_text(ins, 2, "app[app] @ web1 [10.0.0.5]", -1, SQLITE_STATIC);
            sqlite3_bind_int(ins, 3, 1);
            sqlite3_bind_int64(ins, 4, 1700000000 + i);
            sqlite3_bind_int64(ins, 5, 1700000000 + i);
            sqlite3_bind_double(ins, 6, 0.01);
            sqlite3_bind_double(ins, 7, 0.01);
            sqlite3_bind_double(ins, 8, 0.0001);
            sqlite3_bind_text(ins, 9, fp.GetText(), -1, SQLITE_STATIC);
            for (int p = 10; p <= 11; ++p) sqlite3_bind_int(ins, p, 1);
            sqlite3_bind_text(ins, 12, "", -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 13, text.GetText(), -1, SQLITE_STATIC);
            sqlite3_bind_int(ins, 14, 1);
            sqlite3_bind_int(ins, 15, -1);
            if (sqlite3_step(ins) != SQLITE_DONE) {
                sqlite3_reset(ins);
                sqlite3_bind_int64(sel, 1, crc);
                double max = 0;
                if (sqlite3_step(sel) == SQLITE_ROW) max = sqlite3_column_double(sel, 0);
                sqlite3_reset(sel);
                sqlite3_bind_double(upd, 1, 0.01);
                sqlite3_bind_double(upd, 2, max > 0.01 ? max : 0.01);
                sqlite3_bind_double(upd, 3, 0.0001);
                sqlite3_bind_int64(upd, 4, 1700000000 + i);
                sqlite3_bind_int64(upd, 5, crc);
                sqlite3_step(upd);
                sqlite3_reset(upd);
            }
            sqlite3_reset(ins);
        }
        state.counters["entries_per_second"] = n / Seconds(a, Clock::now());
        sqlite3_finalize(ins);
        sqlite3_finalize(sel);
        sqlite3_finalize(upd);
    }
}
BENCHMARK(BM_PerEntrySql)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MapBytesPerIdentity(benchmark::State& state) {
    const int64_t n = 1000000;
    for (auto _ : state) {
        PopulateFromSlowQueryLog source;
        source.SetFlushKeys(static_cast<size_t>(n) + 1);
        AnalyzerFilter filter;
        filter.noTimeLimit = 1;
        Rng rng;
        qxString text;
        source.Entry().entryTime.SetAs("1700000000");
        source.Entry().userHost.SetAs("u[u] @ h [1.1.1.1]");
        double textBytes = 0;
        const double before = HeapBytes();
        for (int64_t i = 0; i < n; ++i) {
            MakeText(i, true, rng, text);
            source.Entry().exampleQuery.SetAs(text);
            source.UpdateOrInsertIntoSQLite(text, filter);
            // Query, example and user-host texts kept per identity.
            textBytes += 2.0 * static_cast<double>(text.GetLength()) + 18;
        }
        const double after = HeapBytes();
        state.counters["bytes_per_identity"] = (after - before - textBytes) / n;
    }
}
BENCHMARK(BM_MapBytesPerIdentity)->Iterations(1)->Unit(benchmark::kMillisecond);

class Source : public QueryAnalyzerSource {};

void BM_UserHostFilter(benchmark::State& state) {
    Source source;
    AnalyzerFilter filter;
    if (state.range(0) == 3) {
        filter.filterUser.SetAs("app*, report, web_*");
        filter.byUser = 1;
    }
    const qxString text("app_rw[app_rw] @ web1.example [10.0.0.5]");
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.MatchUserHostFilter(text, filter));
        ++n;
    }
    state.counters["per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UserHostFilter)->Arg(0)->Arg(3);

void BM_ParseLogTime(benchmark::State& state) {
    Source source;
    const qxString text("2024-12-12T10:00:00.123456Z");
    qxString out;
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.ParseLogTime(text, out, 1, 1));
        ++n;
    }
    state.counters["per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseLogTime);

}  // namespace
