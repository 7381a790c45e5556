// The state of UdoMgr's scheduler: the scheduler thread, the pool of collection workers, the
// queue between them, the pause handshake and the collectors of the (object, server) pairs.
// Private to collect/udomgr.cpp and collect/udoscheduler.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collect/populateudo.h"
#include "collect/udo.h"
#include "src/qxthread.h"

// One (object, server) pair: its collector, the object record and the server settings stamp
// the collector was built from, and whether a collection of it is queued or running.
struct UdoCollectorEntry {
    std::unique_ptr<PopulateUDO> collector;
    std::shared_ptr<Udo> object;
    uint64_t serverStamp = 0;
    int busy = 0;  // under UdoScheduler::lock
};

struct UdoCollectionTask {
    std::shared_ptr<UdoCollectorEntry> entry;
    // The pass's copy of the object, shared by the collections it started on every server; a
    // later edit does not reach it.
    std::shared_ptr<const Udo> object;
};

struct UdoScheduler {
    // Start and stop run one at a time.
    std::mutex startStop;

    // Guards everything below but the collector map, which only the scheduler thread and a stop
    // (after the join) touch.
    std::mutex lock;
    std::condition_variable changed;  // running, stopping, pause, wake-up, passes
    std::condition_variable work;     // the queue and the workers' count
    int running = 0;
    int stopping = 0;
    int pauseRequested = 0;
    int paused = 0;
    int wake = 0;
    uint64_t passes = 0;
    uint64_t lastPassNs = 0;  // the wall time of the last pass
    int active = 0;  // collections running in workers
    std::deque<UdoCollectionTask> queue;

    qxEvent stop;  // tested by the collections between their steps
    std::thread thread;
    std::vector<std::thread> workers;

    std::map<std::pair<int, std::string>, std::shared_ptr<UdoCollectorEntry>> collectors;
    int64_t lastSweep = 0;
};
