// IsSelectQuery with comment stripping on short statements, with and without a leading comment.
// Goal: 1,000,000 calls per second or more on one core; the comment pattern is compiled once
// per process. RegexMatch, which compiles its pattern per call, is measured beside it.
#include <string>

#include <benchmark/benchmark.h>

#include "src/qxnormalize.h"
#include "src/qxpcre.h"

namespace {

void BM_IsSelectQuery(benchmark::State& state)
{
    const char* statements[] = {
        "-- dashboard panel 4\nSELECT id, name FROM servers WHERE tag = ?",
        "/* report */ select count(*) from events",
        "SHOW GLOBAL STATUS",
        "  UPDATE t SET a = 1 WHERE id = 7",
        "# note\r\nDELETE FROM sessions WHERE expires < NOW()",
    };
    size_t i = 0;
    int found = 0;
    for (auto _ : state) {
        qxString query(statements[i++ % 5]);
        found += IsSelectQuery(query, static_cast<int>(state.range(0)), 1, 1024);
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsSelectQuery)->Arg(0)->Arg(1);

void BM_RegexMatchAdHoc(benchmark::State& state)
{
    qxString subject("# Time: 2024-01-02T03:04:05.123456Z");
    qxString pattern("^# Time: (\\d{4})-(\\d{2})-(\\d{2})");
    qxString error;
    int vector[kRegexVectorSize];
    for (auto _ : state)
        benchmark::DoNotOptimize(RegexMatch(subject, pattern, vector, PCRE_UTF8, error));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexMatchAdHoc);

}  // namespace
