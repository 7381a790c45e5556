// SocketCutter: sockets a stopping collector is blocked on.
#include "collect/socketcutter.h"

#include <sys/socket.h>

void SocketCutter::Add(int fd) {
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_sockets.insert(fd);
    // A socket added after Cut missed its loop, so it is shut down here.
    if (m_cut) (void)shutdown(fd, SHUT_RDWR);
}

// Call before closing fd, or Cut could shut down an unrelated socket that reused the number.
void SocketCutter::Remove(int fd) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_sockets.erase(fd);
}

void SocketCutter::Cut() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_cut = 1;
    // Shutdown wakes blocked reads but leaves each descriptor open for its owner to close.
    for (int fd : m_sockets) (void)shutdown(fd, SHUT_RDWR);
}

int SocketCutter::IsCut() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cut;
}
