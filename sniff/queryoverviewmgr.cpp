// QueryOverviewMgr: the query-overview database (records removals).
#include "sniff/queryoverviewmgr.h"

#include <mutex>

namespace {

std::mutex s_lock;
std::vector<std::string>& Removed() {
    static std::vector<std::string>* removed = new std::vector<std::string>;
    return *removed;
}

}  // namespace

QueryOverviewMgr* QueryOverviewMgr::GetInstance() {
    // Never freed: request threads may still use it while the process ends.
    static QueryOverviewMgr* instance = new QueryOverviewMgr;
    return instance;
}

void QueryOverviewMgr::RemoveServer(const char* serverName) {
    std::lock_guard<std::mutex> guard(s_lock);
    Removed().push_back(serverName ? serverName : "");
}

std::vector<std::string> QueryOverviewMgr::GetRemovedForTest() {
    std::lock_guard<std::mutex> guard(s_lock);
    return Removed();
}

void QueryOverviewMgr::ClearRemovedForTest() {
    std::lock_guard<std::mutex> guard(s_lock);
    Removed().clear();
}
