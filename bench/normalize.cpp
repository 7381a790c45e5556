// NormalizeQuery over a fixed corpus of 100-2,000-byte statements (literals, comments,
// identifiers, backquotes) with the usual maximum of 1024 and with no practical maximum.
// Goal: 50 MB/s or more on one core, with at most one growth of the output string per call
// (counter "allocs_per_call", every heap call of the process during the timed loop).
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/qxnormalize.h"

#include "bench/heapcount.h"

namespace {

const std::vector<std::string>& Corpus()
{
    static const std::vector<std::string> corpus = [] {
        std::mt19937 rng(42);
        const char* pieces[] = {
            "SELECT ", "a.col1, ", "b.`order id`, ", "COUNT(*) ", "FROM t1 a ", "JOIN `db 2`.t2 b ON a.id = b.id ",
            "WHERE x = 'some text value' ", "AND y IN (1, 22, 333, 4444) ", "AND z = 0x1F2E ", "OR w = 1.5e3 ",
            "/* planner hint */ ", "-- trailing note\n", "/*!40101 SQL_NO_CACHE */ ", "AND name = \"it\"\"s\" ",
            "AND note = 'it\\'s escaped' ", "GROUP BY a.col1 ", "ORDER BY 2 DESC ", "LIMIT 10, 20 ",
            "AND t3.c$4 = -17 ", "AND  \t  spaced   =   9 ",
        };
        std::vector<std::string> out;
        for (int i = 0; i < 256; ++i) {
            size_t target = 100 + rng() % 1901;
            std::string q;
            while (q.size() < target)
                q += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
            q.resize(target);
            out.push_back(q);
        }
        return out;
    }();
    return corpus;
}

void BM_NormalizeQuery(benchmark::State& state)
{
    const int maxLength = static_cast<int>(state.range(0));
    const auto& corpus = Corpus();
    size_t bytes = 0;
    size_t calls = 0;
    size_t i = 0;
    long before = g_allocations.load();
    for (auto _ : state) {
        const std::string& q = corpus[i++ % corpus.size()];
        qxString out;
        NormalizeQuery(q.data(), q.size(), out, maxLength);
        benchmark::DoNotOptimize(out.GetText());
        bytes += q.size();
        ++calls;
    }
    long allocations = g_allocations.load() - before;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
}
BENCHMARK(BM_NormalizeQuery)->Arg(1024)->Arg(1 << 20);

}  // namespace
