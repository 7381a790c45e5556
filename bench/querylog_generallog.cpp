// The general-log file reader through qorval-analyze on the general log of the same
// tools/testenv/make-querylogs run as the slow-log benchmark: the whole file, a 64 MB
// `_readlimit` window and a one-hour frame, literals replaced and kept, three runs each (the
// median). Counters as there. Target: >= 100 MB/s on one core for the whole file with literals
// replaced. Never fails.
#include "bench/querylogbench.h"

namespace {

double g_rate = 0;

void BM_GeneralLog(benchmark::State& state, const char* args, int first) {
    const qlbench::Figures f = qlbench::LogCase(state, true, "general.log", args, first ? 100 : 0);
    if (first && f.exit == 0 && f.Get("cpu_seconds") > 0)
        g_rate = f.Get("progress_done") / 1048576.0 / f.Get("cpu_seconds");
}
BENCHMARK_CAPTURE(BM_GeneralLog, replaced, "", 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_GeneralLog, kept, "--literals", 0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_GeneralLog, window_64MB, "--readlimit 67108864", 0)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_GeneralLog, one_hour_frame, "%HOUR%", 0)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);


}  // namespace
