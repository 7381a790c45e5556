// The rebuild (VACUUM) of a server's data files, as the rebuild request runs it on its own
// thread.
//   BM_Rebuild: a mysql.data of about 200 MB (QV_BENCH_REBUILD_MB) with a quarter of its rows
//       deleted, rebuilt file by file. Counter "s_per_100mb": seconds per 100 MB of data file
//       (reported; no target).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "reports/dbmaintenance.h"

namespace {

double FileMb(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) / (1024.0 * 1024.0) : 0;
}

void BM_Rebuild(benchmark::State& state) {
    const int mb = EnvInt("QV_BENCH_REBUILD_MB", 200);
    char tmpl[] = "/tmp/qv-bench-rebuild-XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    double seconds = 0, sizeMb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(dir + "/mysql.data");
        const int rows = mb * 256;  // 4 KiB rows
        if (!Exec(dir + "/mysql.data",
                  "PRAGMA journal_mode=WAL; CREATE TABLE snapshot_master (v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 "
                  "UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(rows) +
                      ") INSERT INTO snapshot_master SELECT randomblob(4000) FROM n; DELETE FROM snapshot_master "
                      "WHERE rowid % 4 = 0; PRAGMA wal_checkpoint(TRUNCATE);")) {
            state.SkipWithError("the data file could not be made");
            break;
        }
        sizeMb = FileMb(dir + "/mysql.data");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        DbMaintenance rebuild(nullptr, 0);
        benchmark::DoNotOptimize(rebuild.RebuildServerFiles(dir.c_str()));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::filesystem::remove_all(dir);
    state.counters["s_per_100mb"] = sizeMb > 0 ? seconds * 100.0 / sizeMb : 0;
    printf("rebuild: %.2f s for %.0f MB, %.2f s per 100 MB of data file\n", seconds, sizeMb,
           sizeMb > 0 ? seconds * 100.0 / sizeMb : 0.0);
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
