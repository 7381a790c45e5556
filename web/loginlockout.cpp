// LoginLockout: failed logins per client address.
#include "web/loginlockout.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

struct AddressEntry {
    int failures = 0;
    int64_t lastFailure = 0;
};

std::mutex g_lock;
std::unordered_map<std::string, AddressEntry>& Table() {
    static std::unordered_map<std::string, AddressEntry> table;
    return table;
}

}  // namespace

int LoginLockout::RemainingSeconds(int failures, int64_t lastFailure, int64_t now) {
    if (failures <= kFreeFailures) return 0;
    const int64_t wait = static_cast<int64_t>(kSecondsPerStep) * (failures - kFreeFailures);
    const int64_t elapsed = now - lastFailure;
    if (elapsed >= wait) return 0;
    return static_cast<int>(wait - elapsed);
}

int LoginLockout::RemainingLock(const char* address, int64_t now) {
    if (!address || !*address) return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Table().find(address);
    if (it == Table().end()) return 0;
    return RemainingSeconds(it->second.failures, it->second.lastFailure, now);
}

void LoginLockout::RecordFailure(const char* address, int64_t now) {
    if (!address || !*address) return;
    std::lock_guard<std::mutex> guard(g_lock);
    auto& table = Table();
    auto it = table.find(address);
    if (it == table.end()) {
        if (static_cast<int>(table.size()) >= kMaxEntries) {
            auto oldest = table.begin();
            for (auto e = table.begin(); e != table.end(); ++e)
                if (e->second.lastFailure < oldest->second.lastFailure) oldest = e;
            table.erase(oldest);
        }
        it = table.emplace(address, AddressEntry()).first;
    }
    ++it->second.failures;
    it->second.lastFailure = now;
}

void LoginLockout::Clear(const char* address) {
    if (!address || !*address) return;
    std::lock_guard<std::mutex> guard(g_lock);
    Table().erase(address);
}

int LoginLockout::GetFailures(const char* address) {
    if (!address) return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Table().find(address);
    return it == Table().end() ? 0 : it->second.failures;
}

void LoginLockout::Reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    Table().clear();
}
