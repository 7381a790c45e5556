// RealTimeSessionRegistry: the per-server profiler sessions and their events.
#include "sniff/realtimesessionregistry.h"

#include <locale.h>
#include <strings.h>
#include <time.h>

#include <vector>

namespace {

// strftime in the C locale, whatever the process's locale is.
locale_t CLocale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

bool RealTimeSessionRegistry::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

RealTimeSessionRegistry::RealTimeSessionRegistry(const char* serverName) { m_serverName.SetAs(serverName ? serverName : ""); }

RealTimeSessionRegistry::~RealTimeSessionRegistry() {
    m_lock.WriteLock();
    for (auto& entry : m_sessions) {
        for (qxEvent& event : entry.second->events) event.Signal();
    }
    m_sessions.clear();
    m_lock.Unlock();
}

std::shared_ptr<RealTimeSessionRegistry::Session> RealTimeSessionRegistry::Find(const char* name) {
    m_lock.ReadLock();
    auto it = m_sessions.find(name ? name : "");
    std::shared_ptr<Session> session = it == m_sessions.end() ? nullptr : it->second;
    m_lock.Unlock();
    return session;
}

int RealTimeSessionRegistry::StopAllSessions() {
    std::vector<std::shared_ptr<Session>> ended;
    m_lock.WriteLock();
    for (auto& entry : m_sessions) {
        entry.second->events[7].Signal();
        entry.second->events[4].Signal();  // no watcher thread: it has "exited" at once
        ended.push_back(entry.second);
    }
    m_lock.Unlock();
    for (const std::shared_ptr<Session>& session : ended) session->events[4].Wait(UINT32_MAX);
    m_lock.WriteLock();
    m_sessions.clear();
    m_lock.Unlock();
    return 1;
}

int RealTimeSessionRegistry::AddSession(const char* name, const char* tempFilePath, int64_t startTime) {
    auto session = std::make_shared<Session>();
    session->tempFilePath = tempFilePath ? tempFilePath : "";
    session->startTime = startTime;
    // Nobody reads a new session yet.
    session->events[5].Signal();
    session->events[6].Signal();
    m_lock.WriteLock();
    m_sessions[name ? name : ""] = session;
    m_lock.Unlock();
    return 1;
}

void RealTimeSessionRegistry::SetSessionEvent(const char* name, int kind, int flag) {
    if (kind < 0 || kind >= kEventCount) return;
    std::shared_ptr<Session> session = Find(name);
    if (!session) return;
    if (flag) {
        session->events[kind].Signal();
        // No recording thread runs: once asked to stop, the recording has ended.
        if (kind == 0) session->events[2].Signal();
    } else {
        session->events[kind].Reset();
    }
}

int RealTimeSessionRegistry::WaitSessionEvent(const char* name, int kind, int timeoutMs, int) {
    if (kind < 0 || kind >= kEventCount) return 1;
    std::shared_ptr<Session> session = Find(name);
    if (!session) return 1;
    return session->events[kind].Wait(timeoutMs < 0 ? UINT32_MAX : static_cast<uint32_t>(timeoutMs)) ? 1 : 0;
}

void RealTimeSessionRegistry::GetSessionFilePath(const char* name, qxString& out) {
    std::shared_ptr<Session> session = Find(name);
    if (session) out.SetAs(session->tempFilePath.c_str());
}

void RealTimeSessionRegistry::GetSessionDateLabel(const char* name, qxString& out) {
    std::shared_ptr<Session> session = Find(name);
    if (!session || session->startTime <= 0) return;
    time_t start = static_cast<time_t>(session->startTime);
    struct tm local;
    if (!localtime_r(&start, &local)) return;
    char text[32];
    size_t n = CLocale() ? strftime_l(text, sizeof text, "%b%d", &local, CLocale()) : 0;
    if (n) out.SetAs(text, static_cast<int>(n));
}

void RealTimeSessionRegistry::RemoveSession(const char* name) {
    m_lock.WriteLock();
    m_sessions.erase(name ? name : "");
    m_lock.Unlock();
}

int RealTimeSessionRegistry::HasSession(const char* name) { return Find(name) ? 1 : 0; }

int RealTimeSessionRegistry::GetSessionCount() {
    m_lock.ReadLock();
    int n = static_cast<int>(m_sessions.size());
    m_lock.Unlock();
    return n;
}
