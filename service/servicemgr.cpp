// ServiceMgr: the server's run loop and its stop event.
#include "service/servicemgr.h"

#include <atomic>
#include <cstdint>

#include "collect/historymgr.h"
#include "collect/udomgr.h"
#include "platform/qxtrace.h"
#include "src/qxlogger.h"

ServiceMgr* g_ServiceMgr = nullptr;

namespace {

const char kSource[] = "servicemgr";

// The listener mutex guards every test, signal and destruction of the stop event. Its slot
// is read without the mutex by Stop, hence atomic.
std::atomic<qxMutex*> s_listenerMutex{nullptr};
qxEvent* s_stopEvent = nullptr;  // under the listener mutex
// Set by every Stop. Run honours it when it creates the stop event, so a stop that came
// before the event existed is not lost.
std::atomic<int> s_stopRequested{0};

}  // namespace

ServiceMgr::ServiceMgr() { s_stopRequested.store(0); }

ServiceMgr::~ServiceMgr() {
    qxMutex* mutex = s_listenerMutex.exchange(nullptr);
    delete mutex;
    delete m_listener;
    m_listener = nullptr;
}

int ServiceMgr::SetAction(int action, int* place) {
    if (m_actionRecorded) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Too many arguments");
        return 0;
    }
    *place = action;
    m_actionRecorded = 1;
    return 1;
}

int ServiceMgr::Stop() {
    s_stopRequested.store(1);
    qxMutex* mutex = s_listenerMutex.load();
    if (!mutex) return 0;
    mutex->Lock();
    if (s_stopEvent) s_stopEvent->Signal();
    mutex->Unlock();
    return 1;
}

int ServiceMgr::Run() {
    qxTrace("ServiceMgr::Run");
    qxMutex* mutex = s_listenerMutex.load();
    if (!mutex) {
        mutex = new qxMutex();
        s_listenerMutex.store(mutex);
    }
    mutex->Lock();
    s_stopEvent = new qxEvent();
    if (s_stopRequested.load()) s_stopEvent->Signal();
    qxEvent* stopEvent = s_stopEvent;
    mutex->Unlock();

    // The listener, the server list and the notification settings join here.
    if (g_HistoryMgr) g_HistoryMgr->Start();
    UdoMgr::GetInstance()->StartCollection();
    if (g_HistoryMgr) g_HistoryMgr->StartSnifferCacheService();

    qxLogMsg("Qorval Started!");
    qxTrace("Qorval Started!");

    // Only Run destroys the event, so it can be waited on outside the mutex.
    if (!stopEvent->Wait(UINT32_MAX)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Socket Server -- Wait abandoned");
        return 0;
    }
    if (m_listener) {
        m_listener->Join();
        delete m_listener;
        m_listener = nullptr;
    }
    mutex->Lock();
    delete s_stopEvent;
    s_stopEvent = nullptr;
    mutex->Unlock();
    qxTrace("ServiceMgr::Run returns");
    return 1;
}
