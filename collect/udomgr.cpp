// UdoMgr: custom-object manager singleton and scheduler start and stop.
#include "collect/udomgr.h"

#include <cassert>
#include <mutex>

#include "platform/qxtrace.h"

namespace {
std::atomic<UdoMgr*> s_instance{nullptr};
std::mutex s_createLock;
}  // namespace

UdoMgr::UdoMgr() { qxTrace("UdoMgr::UdoMgr"); }

UdoMgr::~UdoMgr() {
    StopScheduler();
    delete m_stopEvent;
}

UdoMgr* UdoMgr::CreateInstance() {
    std::lock_guard<std::mutex> guard(s_createLock);
    UdoMgr* instance = s_instance.load();
    if (!instance) {
        instance = new UdoMgr();
        s_instance.store(instance);
    }
    return instance;
}

UdoMgr* UdoMgr::GetInstance() {
    UdoMgr* instance = s_instance.load();
    if (instance) return instance;
    assert(!"UdoMgr used before start-up created it, or after the stop routine destroyed it");
    return CreateInstance();
}

UdoMgr* UdoMgr::PeekInstance() { return s_instance.load(); }

int UdoMgr::DestroyInstance() {
    qxTrace("UdoMgr::DestroyInstance");
    std::lock_guard<std::mutex> guard(s_createLock);
    UdoMgr* instance = s_instance.exchange(nullptr);
    delete instance;
    return 1;
}

void UdoMgr::StartCollection() {
    qxTrace("UdoMgr::StartCollection");
    m_lock.WriteLock();
    // The scheduler starts once a server is listed and a custom SQL object is defined.
    m_lock.Unlock();
}

void UdoMgr::StopCollection() {
    qxTrace("UdoMgr::StopCollection");
    StopScheduler();
}

void UdoMgr::StopScheduler() {
    m_lock.WriteLock();
    if (m_running.load()) {
        m_stopEvent->Signal();
        m_scheduler->Join();
        delete m_scheduler;
        m_scheduler = nullptr;
        m_stopEvent->Reset();
        m_running.store(0);
    }
    m_lock.Unlock();
}
