// UdoMgr's start-up with 500 shipped and 500 user objects (a user's file already at the current
// schema and program version, so the start reads and merges only). Goal: well under 200 ms.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "collect/udomgr.h"
#include "tests/common/udoschema.h"

namespace {

const int kObjects = 500;

// Rows of kObjects objects from firstId, kinds in turn, five properties each.
std::string Objects(int firstId, const char* md5) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < kObjects; ++i) {
        int id = firstId + i;
        int type = 1 + i % 4;
        sql += "INSERT INTO udo_master (id, name, type, md5) VALUES (" + std::to_string(id) + ", 'object " +
               std::to_string(id) + "', " + std::to_string(type) + ", '" + md5 + "');";
        for (int p = 1; p <= 5; ++p)
            sql += "INSERT INTO content VALUES (" + std::to_string(id) + ", " + std::to_string(p) + ", 'value " +
                   std::to_string(p) + " of " + std::to_string(id) + "');";
    }
    return sql + "COMMIT;";
}

void BM_UdoMgrStart(benchmark::State& state) {
    char pattern[] = "/var/tmp/bench_udo_load.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no directory");
        return;
    }
    std::string dir = pattern, shipped = dir + "/shipped.def", local = dir + "/Udo.def";
    const std::string schema = qvtest::UdoShippedSchemaSql();
    bool ok = Exec(shipped, schema + Objects(1, "0123456789abcdef0123456789abcdef"));
    UdoMgr::CreateForTest(local.c_str(), shipped.c_str());  // prepares the user's file
    ok = ok && Exec(local, Objects(1000, ""));
    if (!ok) state.SkipWithError("set-up failed");
    size_t loaded = 0;
    for (auto _ : state) {
        auto mgr = UdoMgr::CreateForTest(local.c_str(), shipped.c_str());
        loaded = 0;
        for (int type = 1; type <= 4; ++type) loaded += mgr->GetUdoCount(type);
    }
    state.counters["objects_loaded"] = static_cast<double>(loaded);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_UdoMgrStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
