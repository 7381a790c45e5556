// The slow-log file reader through qorval-analyze (the work database opened as the page opens
// it, no HTTP) on the slow log of tools/testenv/make-querylogs (sysbench oltp_read_write on
// MariaDB, every statement logged with the plan fields): the whole file, a 64 MB `_readlimit`
// window and a one-hour frame; literals replaced and kept; grouped by user and host or not;
// three runs each, the median reported. Counters: MB and MB_per_s (CPU time, one core),
// entries_per_s, identities, cpu_s, peak_rss_MB; the label carries the MariaDB and sysbench
// versions and the rate against the target.
//
// Targets: >= 150 MB/s on one core for the whole file with literals replaced; the 4x file's
// peak RSS within 10 % of the 1x file's (BM_WholeFile4x: rss_ratio_to_1x <= 1.10). Without the logs every case notes
// "run tools/testenv/make-querylogs". Never fails.
#include "bench/querylogbench.h"

namespace {

double g_rate1x = 0, g_rss1x = 0;

void BM_WholeFile(benchmark::State& state, const char* args, int first) {
    const qlbench::Figures f = qlbench::LogCase(state, false, "slow.log", args, first ? 150 : 0);
    if (first && f.exit == 0) {
        g_rate1x = f.Get("cpu_seconds") > 0 ? f.Get("progress_done") / 1048576.0 / f.Get("cpu_seconds") : 0;
        g_rss1x = f.Get("peak_rss_kb");
    }
}
BENCHMARK_CAPTURE(BM_WholeFile, replaced, "", 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WholeFile, replaced_userhost, "--userhost", 0)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WholeFile, kept, "--literals", 0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WholeFile, kept_userhost, "--literals --userhost", 0)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WholeFile, window_64MB, "--readlimit 67108864", 0)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WholeFile, one_hour_frame, "%HOUR%", 0)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_WholeFile4x(benchmark::State& state) {
    const qlbench::Figures f = qlbench::LogCase(state, false, "slow-4x.log", "", 150);
    if (f.exit == 0 && g_rss1x > 0) {
        const double ratio = f.Get("peak_rss_kb") / g_rss1x;
        state.counters["rss_ratio_to_1x"] = ratio;
        state.SetLabel(qlbench::Versions() + (ratio <= 1.10 ? " RSS ratio <= 1.10: met" : " RSS ratio <= 1.10: NOT met"));
    }
}
BENCHMARK(BM_WholeFile4x)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);


}  // namespace
