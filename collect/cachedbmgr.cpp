// CacheDbMgr: records its calls.
#include "collect/cachedbmgr.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

std::mutex s_callsLock;
std::vector<std::string>& Calls() {
    static std::vector<std::string>* calls = new std::vector<std::string>;
    return *calls;
}
std::atomic<int> s_open{1};

void Record(const char* format, int a = 0, int b = 0) {
    char text[96];
    snprintf(text, sizeof(text), format, a, b);
    std::lock_guard<std::mutex> guard(s_callsLock);
    Calls().emplace_back(text);
}

}  // namespace

CacheDbMgr::CacheDbMgr(const ConnectionDetails&) {}

CacheDbMgr::~CacheDbMgr() = default;

int CacheDbMgr::IsOpen() {
    Record("IsOpen");
    return s_open.load();
}

int CacheDbMgr::ClearAll(int flag1, int flag2) {
    Record("ClearAll(%d,%d)", flag1, flag2);
    return 1;
}

int CacheDbMgr::PurgeResolvedMonitors(int timestampId, int flag) {
    Record("PurgeResolvedMonitors(%d,%d)", timestampId, flag);
    return 1;
}

int CacheDbMgr::DeleteResolvedMonitor(int groupId, int counterId) {
    Record("DeleteResolvedMonitor(%d,%d)", groupId, counterId);
    return 1;
}

std::vector<std::string> CacheDbMgr::GetCallsForTest() {
    std::lock_guard<std::mutex> guard(s_callsLock);
    return Calls();
}

void CacheDbMgr::ClearCallsForTest() {
    std::lock_guard<std::mutex> guard(s_callsLock);
    Calls().clear();
}

void CacheDbMgr::SetOpenForTest(int open) { s_open.store(open); }
