// The stop test of tight loops (a zero wait) and how fast a signal wakes a waiting thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "src/qxthread.h"

static void BM_WaitZero(benchmark::State& state) {
    qxEvent e;
    for (auto _ : state) benchmark::DoNotOptimize(e.Wait(0));
}
BENCHMARK(BM_WaitZero);

static void BM_WaitZeroSignalled(benchmark::State& state) {
    qxEvent e;
    e.Signal();
    for (auto _ : state) benchmark::DoNotOptimize(e.Wait(0));
}
BENCHMARK(BM_WaitZeroSignalled);

namespace {
using Clock = std::chrono::steady_clock;

struct PingPong {
    qxEvent go, back;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> wokeAt{0};

    static void Waiter(void* arg) {
        auto* p = static_cast<PingPong*>(arg);
        for (;;) {
            p->go.Wait(UINT32_MAX);
            p->wokeAt.store(Clock::now().time_since_epoch().count());
            p->go.Reset();
            if (p->stop) break;
            p->back.Signal();
        }
    }
};
}  // namespace

// Time from Signal on one thread until a thread blocked in Wait runs again.
static void BM_SignalToWake(benchmark::State& state) {
    PingPong p;
    qxThread waiter;
    if (!waiter.Create(PR_USER_THREAD, &PingPong::Waiter, &p, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                       PR_JOINABLE_THREAD, 0)) {
        state.SkipWithError("thread not created");
        return;
    }
    for (auto _ : state) {
        // Give the waiter time to block (not measured).
        auto until = Clock::now() + std::chrono::microseconds(50);
        while (Clock::now() < until) {
        }
        auto start = Clock::now();
        p.go.Signal();
        p.back.Wait(UINT32_MAX);
        p.back.Reset();
        auto woke = Clock::time_point(Clock::duration(p.wokeAt.load()));
        state.SetIterationTime(std::chrono::duration<double>(woke - start).count());
    }
    p.stop = true;
    p.go.Signal();
    waiter.Join();
}
BENCHMARK(BM_SignalToWake)->UseManualTime()->MinTime(0.5);
