// A bound on the short-lived connections one process has open to one store file at a time.
//
// SQLite cannot close a connection's descriptor while another connection of the same process
// holds a lock on the file (closing any descriptor of a file drops all the process's POSIX
// locks on it): the descriptor is parked and handed to the next connection that opens the file,
// and it is closed only when no connection of the process has the file open any more. A store
// the server keeps open (the collection's, the notifier's) therefore keeps, for the life of the
// process, as many descriptors as it ever had short-lived connections at the same moment: a
// crowd of requests about one server left a dozen descriptors per file behind, and at a
// thousand servers the process ran out of them. A reader that takes a slot before it opens the
// file and gives it back after closing it keeps that number at most kLimit per file.
#pragma once

#include <string>

class qxReadSlot {
public:
    // Slots per file.
    static constexpr int kLimit = 4;
    // How long a reader waits for a slot before it opens the file all the same, so a reader
    // that keeps its slot long (one waiting for something else) holds the others up no longer.
    // A slot belongs to the thread that took it: it is given back on that thread.
    static constexpr int kMaxWaitMs = 2000;

    qxReadSlot() = default;
    ~qxReadSlot() { Release(); }
    qxReadSlot(const qxReadSlot&) = delete;
    qxReadSlot& operator=(const qxReadSlot&) = delete;

    // Takes a slot of path, waiting while kLimit readers of other threads hold one (at most
    // kMaxWaitMs). A thread that already holds a slot of path takes another without waiting, so
    // nested readers of one file never wait for each other. Releases a slot held before.
    // 1 when a slot was free in time, 0 when the wait ran out (the reader is counted anyway).
    int Acquire(const std::string& path);
    void Release();

    // Readers holding a slot of path now (tests).
    static int HoldersForTest(const std::string& path);
    // The wait for a slot in ms, kMaxWaitMs again with a negative value (tests).
    static void SetMaxWaitForTest(int ms);

private:
    std::string m_path;
    bool m_held = false;
    bool m_nested = false;
};
