// ServerUse: the in-use count of report requests on one server.
#include "reports/serveruse.h"

#include <cstring>

#include "collect/historymgr.h"
#include "reports/dbmaintenance.h"
#include "service/configmgr.h"
#include "src/qxthread.h"

std::atomic<int> ServerUse::s_held{0};

const char ServerUse::kRebuildingText[] = "Qorval database is rebuilding, Please wait for some time.";

namespace {

int IsSet(qxEvent* event) { return event && event->Wait(0); }

}  // namespace

ServerUse::~ServerUse() { End(); }

int ServerUse::IsStopping() const { return m_held && IsSet(m_record.stopEvents[0]); }

int ServerUse::Begin(const char* name) {
    if (!g_ConfigMgr || !name || !*name) return kUnknown;
    ConnectionDetails first;
    if (!g_ConfigMgr->GetConnectionDetails(name, first)) return kUnknown;
    if (g_HistoryMgr && !g_HistoryMgr->WaitForCollection(first.name.GetText())) return kNotReady;
    const int state = g_ConfigMgr->GetDataCollectionState(first);
    if (state == DbMaintenance::kRebuilding || state == DbMaintenance::kStoppingForRebuild) return kRebuilding;
    if (IsSet(first.stopEvents[0])) return kStopped;

    // The fresh copy, the count and the second look at the stop event in one visit under the
    // list's read lock: the entry (and its runtime part) cannot be removed meanwhile, and a
    // delete that saw the count at 0 has set the stop event before, so the count is given back
    // here at once.
    const std::string directory = first.directoryId.GetText();
    int found = 0, stopped = 0;
    g_ConfigMgr->VisitConnections([&](const ConnectionDetails& entry) {
        if (strcmp(entry.directoryId.GetText(), directory.c_str()) != 0) return 0;
        found = 1;
        ConfigMgr::ReplaceConnectionDetails(m_record, entry, 0);
        if (!entry.inUseCount) return 1;
        entry.inUseCount->fetch_add(1);
        if (IsSet(entry.stopEvents[0])) {
            entry.inUseCount->fetch_sub(1);
            stopped = 1;
            return 1;
        }
        m_held = 1;
        ++s_held;
        return 1;
    });
    if (!found) return kUnknown;
    if (stopped) return kStopped;
    return kInUse;
}

void ServerUse::End() {
    if (!m_held) return;
    m_held = 0;
    // The idle event is signalled before the count drops: once it is 0 the server may be freed
    // at once. A waiter that wakes on the event and still sees the count polls again.
    if (IsSet(m_record.stopEvents[0]) && m_record.inUseCount->load() == 1 && m_record.stopEvents[1])
        m_record.stopEvents[1]->Signal();
    m_record.inUseCount->fetch_sub(1);
    --s_held;
}
