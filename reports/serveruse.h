// ServerUse: how a report request uses one monitored server's stores. It copies the server's
// record, waits for a running collection of the server, refuses while the server's data files
// are being rebuilt, and counts itself into the server's in-use count for as long as the guard
// lives, so that deleting, editing or rebuilding the server waits until the request is done.
//
// Deleting a server sets the server's stop event and waits until the in-use count is 0 (see
// ConnectionMgr): a request that finds the stop event set ends quietly. The count is taken and
// the stop event tested under the server list's read lock, so the list cannot free the server's
// runtime part between the two; the count is given back on every path by the destructor, and
// after that the guard never touches the runtime part again.
#pragma once

#include <atomic>
#include <cstdint>

#include "registry/connectiondetails.h"

class ServerUse {
public:
    enum Outcome {
        kInUse = 1,        // counted in: the request may work with Record()
        kUnknown = 0,      // no server of that name
        kNotReady = -1,    // the wait for the running collection failed
        kRebuilding = -2,  // the server's data files are being rebuilt
        kStopped = -3,     // the server is being deleted, edited or rebuilt
    };

    ServerUse() = default;
    // Gives the count back (when taken).
    ~ServerUse();
    ServerUse(const ServerUse&) = delete;
    ServerUse& operator=(const ServerUse&) = delete;

    // Copies the named server's record and counts the request in; one of Outcome. Call once.
    int Begin(const char* name);
    // Gives the count back now (the destructor does it otherwise). Safe to call twice.
    void End();

    // The copy taken when counted in.
    ConnectionDetails& Record() { return m_record; }
    // The server's stop event (null when not counted in).
    qxEvent* StopEvent() const { return m_held ? m_record.stopEvents[0] : nullptr; }
    // 1 when the stop event is set (0 when not counted in).
    int IsStopping() const;

    // The text of the rebuild refusal.
    static const char kRebuildingText[];
    // Guards that hold a count now, process-wide (tests see every path give its count back).
    static int HeldForTest() { return s_held.load(); }

private:
    ConnectionDetails m_record;
    int m_held = 0;
    static std::atomic<int> s_held;
};
