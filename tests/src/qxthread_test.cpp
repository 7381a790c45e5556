/*
 * Runs real threads against the thread, mutex, event and read-write lock wrappers and judges them
 * by return codes, elapsed time and shared counters. Threads come from Start, which goes through
 * qxThread::Create, or from std::thread where only a lock or an event matters. Waiters report
 * through atomics that begin at -1, a value apart from the 0 and 1 that Wait returns, so "not
 * finished" differs from "timed out". Tests hand over between threads with events or short sleeps,
 * and the 60000 ms limits only bound a failing run. Thread bodies capture locals by reference, so
 * joins must come before those locals leave scope.
 */
#include "src/qxthread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// Cuts to whole milliseconds, so 119.9 ms reads as 119. The lower bounds in the timing tests are
// therefore one less than the requested wait.
long MsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Starts fn on a joinable NSPR thread the way the system's threads are started.
template <typename Fn>
struct Started {
    // The new thread gets this as its argument and may run before Create returns. fn must be
    // initialised by then, and the object must keep its address until the thread ends.
    explicit Started(Fn f) : fn(std::move(f)) {
        ok = thread.Create(PR_USER_THREAD, &Started::Run, this, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                           PR_JOINABLE_THREAD, 0);
    }
    // NSPR calls a plain function with one void pointer; this turns the pointer back into the
    // object and calls its functor.
    static void Run(void* self) { static_cast<Started*>(self)->fn(); }
    Fn fn;
    qxThread thread;
    int ok = 0;
};

// Keeps the object on the heap so that its address survives the return. The caller must hold the
// pointer until it has joined the thread. The check is an EXPECT because a gtest ASSERT needs a
// function returning void.
template <typename Fn>
std::unique_ptr<Started<Fn>> Start(Fn fn) {
    auto s = std::make_unique<Started<Fn>>(std::move(fn));
    EXPECT_EQ(s->ok, 1);
    return s;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(QxThread, CreateAndJoin) {
    qxThread never;
    EXPECT_EQ(never.IsValid(), 0);
    EXPECT_EQ(never.Join(), 1);  // no thread: nothing to wait for

    std::atomic<int> ran{0};
    auto t = Start([&] { ran = 1; });
    EXPECT_EQ(t->thread.IsValid(), 1);
    EXPECT_NE(t->thread.GetHandle(), nullptr);
    EXPECT_EQ(t->thread.Join(), 1);
    // This holds only if Join really waited for the body to end.
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(t->thread.Join(), 1);  // joined once: the handle is gone
}

TEST(QxThread, UnjoinableThreadIsNotJoined) {
    qxEvent done;
    qxThread t;
    ASSERT_EQ(t.Create(PR_USER_THREAD, [](void* e) { static_cast<qxEvent*>(e)->Signal(); }, &done,
                       PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD, PR_UNJOINABLE_THREAD, 0),
              1);
    // The event takes the place of the join here: it is the test's proof that the thread ran.
    EXPECT_EQ(done.Wait(60000), 1);
    // 0 marks a thread that cannot be joined, unlike the 1 given above when there is no thread at
    // all.
    EXPECT_EQ(t.Join(), 0);
}

TEST(QxMutex, SerialisesIncrements) {
    qxMutex lock;
    // A plain long on purpose: if two threads were inside the lock together, lost updates would
    // leave the total below 160000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                lock.Lock();
                ++counter;
                EXPECT_EQ(lock.Unlock(), 1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(QxEvent, ZeroWaitTestsTheFlagOnly) {
    qxEvent e;
    EXPECT_EQ(e.Wait(0), 0);
    EXPECT_EQ(e.Signal(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.Wait(0), 1);  // manual reset: stays signalled
    EXPECT_EQ(e.Wait(10), 1);
    EXPECT_EQ(e.Reset(), 1);
    EXPECT_EQ(e.Wait(0), 0);
}

TEST(QxEvent, TimedWaitEndsWithTheSignal) {
    qxEvent e;
    std::atomic<int> result{-1};
    auto waiter = Start([&] { result = e.Wait(60000); });
    // Lets the waiter block first, so the signal has to wake it. If the waiter is late, it finds
    // the flag set and the result is still 1.
    SleepMs(20);
    e.Signal();
    EXPECT_EQ(waiter->thread.Join(), 1);  // a missed signal would take the whole minute and give 0
    EXPECT_EQ(result.load(), 1);
}

TEST(QxEvent, TimedWaitRunsItsFullTimeOnAClearEvent) {
    qxEvent e;
    auto start = Clock::now();
    EXPECT_EQ(e.Wait(120), 0);
    // Only a lower bound, since a busy machine may return from the wait late.
    EXPECT_GE(MsSince(start), 119);
}

TEST(QxEvent, EarlyWakeUpsWaitOnlyForTheRest) {
    qxEvent e;
    std::atomic<int> result{-1};
    std::atomic<long> waited{0};
    std::atomic<bool> done{false};
    auto waiter = Start([&] {
        auto start = Clock::now();
        result = e.Wait(300);
        waited = MsSince(start);
        done = true;
    });
    // Wake the waiter again and again without setting the flag.
    int wakes = 0;
    // Wake-ups come about every 5 ms, so a wait that began its 300 ms afresh after each one would
    // never let this loop end.
    while (!done) {
        e.WakeAllForTest();
        ++wakes;
        SleepMs(5);
    }
    waiter->thread.Join();
    EXPECT_EQ(result.load(), 0);
    // Fails if a wake-up without the flag were taken for the end of the wait.
    EXPECT_GE(waited.load(), 299);
    EXPECT_LT(waited.load(), 30000);  // remaining time, not the whole time-out again after each wake-up
    // About 60 wake-ups fit into 300 ms; asking for more than 10 leaves room for a slow machine
    // while proving that the wait was disturbed.
    EXPECT_GT(wakes, 10);
}

TEST(QxEvent, OneSignalWakesEveryWaiter) {
    qxEvent e;
    constexpr int kWaiters = 8;
    std::atomic<int> ready{0};
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<Started<std::function<void()>>>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // Wrapped in std::function because the vector's element type must be written out, and a
        // lambda's type has no name.
        waiters.push_back(Start(std::function<void()>([&] {
            // Counted before the wait starts, so a full count means that the threads run, not yet
            // that they are blocked. The sleep below covers that gap.
            ++ready;
            if (e.Wait(60000) == 1) ++woken;
        })));
    }
    while (ready < kWaiters) SleepMs(1);
    SleepMs(20);  // let them reach the condition
    EXPECT_EQ(woken.load(), 0);
    e.Signal();
    for (auto& w : waiters) EXPECT_EQ(w->thread.Join(), 1);
    EXPECT_EQ(woken.load(), kWaiters);
}

TEST(QxEvent, UnlimitedAndVeryLongWaits) {
    // All bits set waits without limit; a time-out beyond one NSPR interval is waited in slices.
    for (uint32_t timeout : {UINT32_MAX, UINT32_MAX - 1, 24u * 3600u * 1000u}) {
        SCOPED_TRACE(timeout);
        qxEvent e;
        std::atomic<int> result{-1};
        auto waiter = Start([&] { result = e.Wait(timeout); });
        SleepMs(50);
        // A time-out that overflowed on conversion, even for the 86400000 ms of one day, could end
        // the wait early and put 0 here.
        EXPECT_EQ(result.load(), -1);  // still waiting
        e.Signal();
        waiter->thread.Join();
        EXPECT_EQ(result.load(), 1);
    }
}

TEST(QxRWLock, TryOperationsSkipWhileAWriterHoldsTheLock) {
    qxRWLock lock("UserMgrThdGuard");
    qxEvent held, release;
    auto writer = Start([&] {
        lock.WriteLock();
        held.Signal();
        release.Wait(60000);
        lock.Unlock();
    });
    // From here on the writer surely owns the lock, so the refusals below do not depend on timing.
    ASSERT_EQ(held.Wait(60000), 1);
    EXPECT_EQ(lock.TryReadLock(), 0);  // at once: a waiting call would never return here
    EXPECT_EQ(lock.TryWriteLock(), 0);
    release.Signal();
    writer->thread.Join();

    EXPECT_EQ(lock.TryReadLock(), 1);
    // A successful try owns the lock like a normal call and has to be paired with Unlock; a read
    // lock still held would keep the writer below out.
    lock.Unlock();
    EXPECT_EQ(lock.TryWriteLock(), 1);
    std::atomic<int> fromOther{-1};
    // The question comes from a second thread because this one holds the write lock itself.
    auto other = Start([&] { fromOther = lock.TryReadLock(); });
    other->thread.Join();
    EXPECT_EQ(fromOther.load(), 0);
    lock.Unlock();
}

TEST(QxRWLock, ReadersShareTheLock) {
    qxRWLock lock;
    qxEvent held, release;
    auto reader = Start([&] {
        lock.ReadLock();
        held.Signal();
        release.Wait(60000);
        lock.Unlock();
    });
    ASSERT_EQ(held.Wait(60000), 1);
    // The reader keeps its lock until release is signalled, so success here means two holders at
    // once.
    EXPECT_EQ(lock.TryReadLock(), 1);
    lock.Unlock();
    release.Signal();
    reader->thread.Join();
}

TEST(QxRWLock, WritersExcludeEachOtherAndReaders) {
    qxRWLock lock;
    // Plain longs that are equal whenever no writer is inside. A reader let in between the two
    // increments would see a one ahead of b.
    long a = 0, b = 0;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 5000; ++k) {
                lock.WriteLock();
                ++a;
                ++b;
                lock.Unlock();
            }
        });
        threads.emplace_back([&] {
            for (int k = 0; k < 5000; ++k) {
                lock.ReadLock();
                if (a != b) ++mismatches;
                lock.Unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(a, 4 * 5000);
    EXPECT_EQ(b, a);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(QxSSLLocks, InitTwiceIsHarmless) {
    qxSSLLocks::Init();
    EXPECT_EQ(qxSSLLocks::IsInitialized(), 1);
    qxSSLLocks::Init();
    EXPECT_EQ(qxSSLLocks::IsInitialized(), 1);
}

// The event's descriptor follows the flag, so a wait on a socket can take the event along.
TEST(QxEvent, PollDescriptorIsReadableExactlyWhileSignalled) {
    qxEvent before;
    before.Signal();
    // The descriptor is first asked for after Signal, so it must take over a flag that was already
    // set.
    const int early = before.GetPollFd();  // made after the signal: readable at once
    ASSERT_GE(early, 0);
    struct pollfd p = {early, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);

    qxEvent event;
    const int fd = event.GetPollFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, event.GetPollFd());
    p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    event.Signal();
    event.Signal();  // a second signal changes nothing
    EXPECT_EQ(poll(&p, 1, 0), 1);
    // One Reset has to undo both signals; a descriptor that counted them would stay readable.
    event.Reset();
    EXPECT_EQ(poll(&p, 1, 0), 0);
    event.Signal();
    EXPECT_EQ(poll(&p, 1, 0), 1);
}

TEST(QxEvent, SocketWaitEndsOnTheSocketTheTimeOutOrTheStop) {
    struct Case {
        const char* label;
        bool dataWaiting;
        bool stopSignalled;
        bool noStopEvent;
        int expected;
    };
    const Case cases[] = {
        {"data on the socket", true, false, false, 1},
        {"nothing within the time-out", false, false, false, 0},
        {"stopped", false, true, false, -1},
        {"a stop wins over data", true, true, false, -1},
        {"no stop event given", true, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        if (c.dataWaiting) {
            ASSERT_EQ(write(pair[1], "x", 1), 1);
        }
        qxEvent stop;
        if (c.stopSignalled) stop.Signal();
        short revents = 0;
        // With a time-out of 0 the result depends only on what was prepared above: 1 for data, 0
        // for nothing, -1 for the stop.
        EXPECT_EQ(qxWaitSocketOrStop(pair[0], POLLIN, 0, c.noStopEvent ? nullptr : &stop, &revents), c.expected);
        // POLLIN is reported only when the socket decides the result, so it stays clear when the
        // stop wins although a byte is waiting.
        EXPECT_EQ((revents & POLLIN) != 0, c.expected == 1);
        close(pair[0]);
        close(pair[1]);
    }

    // A wait without limit ends when another thread signals the stop.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    qxEvent stop;
    // The signal may come before or during the wait below; both orders must give -1.
    std::thread stopper([&] { stop.Signal(); });
    EXPECT_EQ(qxWaitSocketOrStop(pair[0], POLLIN, -1, &stop), -1);
    stopper.join();
    close(pair[0]);
    close(pair[1]);
}
