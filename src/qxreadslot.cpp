// qxReadSlot: at most a few short-lived connections per store file at a time.
#include "src/qxreadslot.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace {

struct File {
    int holders = 0;
    int waiters = 0;  // the entry stays while a reader waits on freed
    std::condition_variable freed;
};

std::mutex s_lock;
std::unordered_map<std::string, File> s_files;  // files with at least one holder
std::atomic<int> s_maxWaitMs{qxReadSlot::kMaxWaitMs};

// The files this thread holds a slot of, with how many it holds.
thread_local std::unordered_map<std::string, int> t_held;

}  // namespace

int qxReadSlot::Acquire(const std::string& path) {
    Release();
    m_path = path;
    m_held = true;
    int& mine = t_held[path];
    m_nested = mine > 0;
    ++mine;
    if (m_nested) return 1;
    std::unique_lock<std::mutex> guard(s_lock);
    File& file = s_files[path];
    ++file.waiters;
    const bool inTime = file.freed.wait_for(guard, std::chrono::milliseconds(s_maxWaitMs.load()),
                                            [&file] { return file.holders < kLimit; });
    --file.waiters;
    ++file.holders;
    return inTime ? 1 : 0;
}

void qxReadSlot::Release() {
    if (!m_held) return;
    m_held = false;
    auto mine = t_held.find(m_path);
    if (mine != t_held.end() && --mine->second <= 0) t_held.erase(mine);
    if (m_nested) return;
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_files.find(m_path);
    if (it == s_files.end()) return;
    if (--it->second.holders <= 0 && it->second.waiters == 0) {
        s_files.erase(it);
        return;
    }
    it->second.freed.notify_one();
}

int qxReadSlot::HoldersForTest(const std::string& path) {
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_files.find(path);
    return it == s_files.end() ? 0 : it->second.holders;
}

void qxReadSlot::SetMaxWaitForTest(int ms) { s_maxWaitMs.store(ms < 0 ? kMaxWaitMs : ms); }
