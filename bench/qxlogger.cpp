// Error lines per second into one log file: every line opens, appends and closes
// the file under the logger's lock. Shows what debug tracing costs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "src/qxlogger.h"

namespace {

qxLogger* Logger() {
    static qxLogger* log = [] {
        static char path[] = "/tmp/bench_qxlogger_XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0) close(fd);
        auto* l = new qxLogger("8.9.7");
        l->SetPath(path);
        atexit([] { unlink(path); });
        return l;
    }();
    return log;
}

}  // namespace

static void BM_ErrorLine(benchmark::State& state) {
    qxLogger* log = Logger();
    if (state.thread_index() == 0) log->Truncate();
    int i = 0;
    for (auto _ : state) {
        log->Log("src\\qxsqlite", 42, 19, "Unable to step through SQLite statement -- constraint failed", "db1");
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) log->Truncate();
}
BENCHMARK(BM_ErrorLine)->Threads(1)->Threads(8)->UseRealTime();

static void BM_MessageLine(benchmark::State& state) {
    qxLogger* log = Logger();
    if (state.thread_index() == 0) log->Truncate();
    for (auto _ : state) log->Msg("Qorval Started!");
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) log->Truncate();
}
BENCHMARK(BM_MessageLine)->Threads(1)->UseRealTime();
