// LoginLockout: failed logins per client address, kept per user name within the address.
#include "web/loginlockout.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The count of the names beyond kMaxNamesPerAddress; no login clears it.
const char kOtherNames[] = "\x01";

struct AddressEntry {
    int failures = 0;  // the sum over names
    int64_t lastFailure = 0;
    std::unordered_map<std::string, int> byName;  // lower-case name -> failures
};

// One user name across addresses.
struct UserEntry {
    std::deque<int64_t> failures;      // times of the last kUserCeiling failures, oldest first
    int64_t nextTurn = 0;              // over the ceiling: when the next unknown address may try
    int turns = 0;                     // logins let through over the ceiling since it was passed
    int pending = 0;                   // logins let through whose check has not ended yet
};

std::mutex g_lock;
std::unordered_map<std::string, AddressEntry>& Table() {
    static std::unordered_map<std::string, AddressEntry> table;
    return table;
}
std::unordered_map<std::string, UserEntry>& Users() {
    static std::unordered_map<std::string, UserEntry> users;
    return users;
}

// Failures of the entry within the window at now.
int RecentFailures(const UserEntry& entry, int64_t now) {
    int n = 0;
    for (int64_t at : entry.failures)
        if (now - at < LoginLockout::kUserWindowSeconds) ++n;
    return n;
}

// The user's entry, made when missing (under the lock). When the table is full the entry with
// the fewest recent failures goes (among equals the one whose last failure is oldest), so a
// flood of made-up names never pushes out the count of a name under attack.
UserEntry& UserOf(const std::string& key, int64_t now) {
    auto& users = Users();
    auto it = users.find(key);
    if (it != users.end()) return it->second;
    if (static_cast<int>(users.size()) >= LoginLockout::kMaxUsers) {
        auto victim = users.end();
        int fewest = 0;
        int64_t latest = 0;
        for (auto e = users.begin(); e != users.end(); ++e) {
            const int recent = RecentFailures(e->second, now) + e->second.pending;
            const int64_t last = e->second.failures.empty() ? 0 : e->second.failures.back();
            if (victim == users.end() || recent < fewest || (recent == fewest && last < latest)) {
                victim = e;
                fewest = recent;
                latest = last;
            }
        }
        users.erase(victim);
    }
    return users[key];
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
    std::lock_guard<std::mutex> guard(g_lock);
    if (userName && *userName) {
        UserEntry& user = UserOf(NameKey(userName), now);
        user.failures.push_back(now);
        while (static_cast<int>(user.failures.size()) > kUserCeiling) user.failures.pop_front();
    }
    if (!address || !*address) return;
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

int LoginLockout::UserTurn(const char* userName, bool fromKnownAddress, int64_t now) {
    if (!userName || !*userName) return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    UserEntry& entry = UserOf(NameKey(userName), now);
    // Checks still running count as failures until they end, so that many logins at once never
    // pass the ceiling by all being let through before any of them failed.
    if (RecentFailures(entry, now) + entry.pending < kUserCeiling) {
        entry.turns = 0;
        entry.nextTurn = 0;
        ++entry.pending;
        return 0;
    }
    if (!fromKnownAddress) {
        if (now < entry.nextTurn) return static_cast<int>(entry.nextTurn - now);
        ++entry.turns;
        entry.nextTurn =
            now + std::min<int64_t>(static_cast<int64_t>(kUserStepSeconds) * entry.turns, kUserMaxWaitSeconds);
    }
    ++entry.pending;
    return 0;
}

void LoginLockout::EndTurn(const char* userName) {
    if (!userName || !*userName) return;
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Users().find(NameKey(userName));
    if (it != Users().end() && it->second.pending > 0) --it->second.pending;
}

int LoginLockout::GetUserFailures(const char* userName, int64_t now) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Users().find(NameKey(userName));
    return it == Users().end() ? 0 : RecentFailures(it->second, now);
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
    Users().clear();
}
