// LoginLockout: failed logins per client address, kept per user name within the address.
#include "web/loginlockout.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// The count of the names beyond kMaxNamesPerAddress; no login clears it.
const char kOtherNames[] = "\x01";

struct AddressEntry {
    int failures = 0;  // the sum over names
    int64_t lastFailure = 0;
    std::unordered_map<std::string, int> byName;  // lower-case name -> failures
};

std::mutex g_lock;
std::unordered_map<std::string, AddressEntry>& Table() {
    static std::unordered_map<std::string, AddressEntry> table;
    return table;
}

std::string NameKey(const char* userName) {
    std::string key;
    for (const char* p = userName ? userName : ""; *p; ++p)
        key += (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
    return key;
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

void LoginLockout::RecordFailure(const char* address, const char* userName, int64_t now) {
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
    AddressEntry& entry = it->second;
    std::string key = NameKey(userName);
    if (!entry.byName.count(key) && static_cast<int>(entry.byName.size()) >= kMaxNamesPerAddress) key = kOtherNames;
    ++entry.byName[key];
    ++entry.failures;
    entry.lastFailure = now;
}

void LoginLockout::Clear(const char* address, const char* userName) {
    if (!address || !*address) return;
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Table().find(address);
    if (it == Table().end()) return;
    AddressEntry& entry = it->second;
    auto name = entry.byName.find(NameKey(userName));
    if (name == entry.byName.end()) return;
    entry.failures -= name->second;
    entry.byName.erase(name);
    if (entry.byName.empty()) Table().erase(it);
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
