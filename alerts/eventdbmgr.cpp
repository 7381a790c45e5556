// EventDBMgr: the events store (stand-in: the retention gate only).
#include "alerts/eventdbmgr.h"

#include <cstdint>
#include <mutex>

#include "registry/connectiondetails.h"
#include "src/qxlogger.h"
#include "src/qxstring.h"

namespace {

std::mutex s_callsLock;
std::vector<std::string>& Calls() {
    static std::vector<std::string>* calls = new std::vector<std::string>;
    return *calls;
}

}  // namespace

int EventDBMgr::CleanEventDatabase(const ConnectionDetails& server, int* collections, int* cycles) {
    int due = 0;
    if (server.purging_limit >= 1 && collections && cycles) {
        ++*cycles;
        const int64_t interval = server.capture_interval;
        const int64_t covered = interval * *collections;
        due = covered > 86400 && covered >= server.purging_limit && interval * *cycles >= 3600 ? 1 : 0;
        if (due) {
            *cycles = 1;
            *collections = 0;
        }
    }
    {
        std::lock_guard<std::mutex> guard(s_callsLock);
        Calls().push_back(std::string("CleanEventDatabase(") + server.name.GetText() + "," + std::to_string(due) + ")");
    }
    qxString line;
    line.Sprintf("CleanEventDatabase: events retention of %s %s (the events store is not built yet)",
                 server.name.GetText(), due ? "due" : "not due");
    qxLogMsg(line.GetText());
    return 1;
}

std::vector<std::string> EventDBMgr::GetCallsForTest() {
    std::lock_guard<std::mutex> guard(s_callsLock);
    return Calls();
}

void EventDBMgr::ClearCallsForTest() {
    std::lock_guard<std::mutex> guard(s_callsLock);
    Calls().clear();
}

int EventDBMgr::GetCounterAlertState(qxSQLite&, const char*, const char*) { return 1; }
