// CounterMgr: singleton, dashboards and the helper-functions script.
#include "counters/countermgr.h"

#include <atomic>
#include <cassert>
#include <mutex>

#include "platform/qxtrace.h"
#include "src/qxlogger.h"

namespace {

const char kSource[] = "countermgr";

std::atomic<CounterMgr*> s_instance{nullptr};
std::mutex s_createLock;

}  // namespace

CounterMgr::CounterMgr() { qxTrace("CounterMgr::CounterMgr"); }

CounterMgr::~CounterMgr() = default;

CounterMgr* CounterMgr::CreateInstance() {
    std::lock_guard<std::mutex> guard(s_createLock);
    CounterMgr* instance = s_instance.load();
    if (!instance) {
        instance = new CounterMgr();
        s_instance.store(instance);
    }
    return instance;
}

CounterMgr* CounterMgr::GetInstance() {
    CounterMgr* instance = s_instance.load();
    if (instance) return instance;
    assert(!"CounterMgr used before start-up created it, or after the stop routine destroyed it");
    return CreateInstance();
}

void CounterMgr::DestroyInstance() {
    qxTrace("CounterMgr::DestroyInstance");
    std::lock_guard<std::mutex> guard(s_createLock);
    CounterMgr* instance = s_instance.exchange(nullptr);
    delete instance;
}

int CounterMgr::Initialize() {
    qxTrace("CounterMgr::Initialize");
    return 1;
}

void CounterMgr::GetUnResolvedCounters(qxString& out) { out.Clear(); }

int CounterMgr::IsGenericFunctionsReady() {
    m_lock.ReadLock();
    int ready = m_helperFunctions ? 1 : 0;
    m_lock.Unlock();
    return ready;
}

std::shared_ptr<const std::string> CounterMgr::GetHelperFunctionsScript() {
    m_lock.ReadLock();
    std::shared_ptr<const std::string> script = m_helperFunctions;
    m_lock.Unlock();
    return script;
}

int CounterMgr::GetDashboardList(qxString& out, int namesOnly) {
    m_lock.ReadLock();
    bool first = true;
    for (qxDictionaryIterator it(m_dashboards); !it.IsEnd(); it.Next()) {
        if (!first) out.Add(",");
        first = false;
        const char* name = it.GetKey() ? it.GetKey()->GetText() : "";
        int number = *static_cast<const int*>(it.GetValue());
        if (!namesOnly)
            out.AddSprintf("\"%s:%d\"", name, number);
        else if (number != 0)
            out.Add(name);
    }
    m_lock.Unlock();
    return 1;
}

int CounterMgr::IsDashboardExists(const char* name) {
    m_lock.ReadLock();
    int found = name && m_dashboards.Find(name) ? 1 : 0;
    m_lock.Unlock();
    if (!found) qxLogError(kSource, __LINE__, -1, nullptr, "Dashboard not found");
    return found;
}

int CounterMgr::IsCounterEnabled(int, int) { return 0; }

int CounterMgr::RemoveNotificationExceptionsOnServerDelete(const char* directoryId) {
    m_lock.WriteLock();
    m_removedExceptionServers.emplace_back(directoryId ? directoryId : "");
    m_lock.Unlock();
    return 1;
}

std::vector<std::string> CounterMgr::TakeRemovedExceptionServersForTest() {
    m_lock.WriteLock();
    std::vector<std::string> out = std::move(m_removedExceptionServers);
    m_removedExceptionServers.clear();
    m_lock.Unlock();
    return out;
}

void CounterMgr::SetDashboardsForTest(const std::vector<std::pair<std::string, int>>& dashboards) {
    m_lock.WriteLock();
    m_dashboards.Clear();
    for (const auto& dashboard : dashboards) m_dashboards.Insert(dashboard.first.c_str(), new int(dashboard.second));
    m_lock.Unlock();
}
