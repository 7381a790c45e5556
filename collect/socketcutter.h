// SocketCutter: the sockets a collector is blocked on, so that the thread that stops it can cut
// them (shutdown(2)) and the blocked call returns at once instead of at its time-out. The
// collector adds a socket after it connected and removes it before the socket is closed; any
// thread may call Cut. A socket added after Cut is cut at once.
#pragma once

#include <mutex>
#include <set>

class SocketCutter {
public:
    void Add(int fd);
    void Remove(int fd);
    // Shuts every registered socket down (read and write); later Adds are cut too.
    void Cut();
    int IsCut();

private:
    std::mutex m_lock;
    std::set<int> m_sockets;
    int m_cut = 0;
};
