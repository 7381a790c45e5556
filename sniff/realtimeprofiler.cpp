// RealTimeProfiler: the session-database detach (recorded).
#include "sniff/realtimeprofiler.h"

#include <mutex>

#include "registry/connectiondetails.h"

namespace {

std::mutex s_lock;
std::vector<std::string>& Calls() {
    static std::vector<std::string>* calls = new std::vector<std::string>;
    return *calls;
}

}  // namespace

int RealTimeProfiler::DetachSessionDb(const ConnectionDetails& server, const char* sessionName, int keep) {
    std::string call = "DetachSessionDb(";
    call += server.name.GetText();
    call += ",";
    call += sessionName ? sessionName : "";
    call += ",";
    call += std::to_string(keep);
    call += ")";
    std::lock_guard<std::mutex> guard(s_lock);
    Calls().push_back(call);
    return 1;
}

std::vector<std::string> RealTimeProfiler::GetCallsForTest() {
    std::lock_guard<std::mutex> guard(s_lock);
    return Calls();
}

void RealTimeProfiler::ClearCallsForTest() {
    std::lock_guard<std::mutex> guard(s_lock);
    Calls().clear();
}
