// EventMgr: the per-server notifier (stand-in: records calls, sends nothing).
#include "alerts/eventmgr.h"

#include <mutex>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxlogger.h"

namespace {

std::mutex s_callsLock;
std::vector<std::string>& Calls() {
    static std::vector<std::string>* calls = new std::vector<std::string>;
    return *calls;
}

void Record(const std::string& call) {
    std::lock_guard<std::mutex> guard(s_callsLock);
    Calls().push_back(call);
}

// "name:previous>current" of every change, joined by ";".
std::string ChangesText(const qxDictionary& changes) {
    std::string text;
    for (qxDictionaryIterator it(changes); !it.IsEnd(); it.Next()) {
        const ConfigChange* change = static_cast<const ConfigChange*>(it.GetValue());
        if (!text.empty()) text += ";";
        text += it.GetKey() ? it.GetKey()->GetText() : "";
        text += ":";
        text += change ? change->previous.GetText() : "";
        text += ">";
        text += change ? change->current.GetText() : "";
    }
    return text;
}

void Message(const char* what, const char* serverName, int changeCount) {
    qxString line;
    if (changeCount >= 0)
        line.Sprintf("%s: %d configuration change(s) of %s (notifications are not built yet)", what, changeCount,
                     serverName ? serverName : "");
    else
        line.Sprintf("%s: %s (notifications are not built yet)", what, serverName ? serverName : "");
    qxLogMsg(line.GetText());
}

int RecordChanges(const char* what, const qxDictionary& changes, const char* serverName) {
    Record(std::string(what) + "(" + (serverName ? serverName : "") + ";" + ChangesText(changes) + ")");
    Message(what, serverName, changes.Count());
    return 1;
}

}  // namespace

EventMgr::EventMgr(const ConnectionDetails& server) { m_serverName.SetAs(server.name); }

EventMgr::~EventMgr() {}

int EventMgr::Start() {
    if (g_ConfigMgr && g_ConfigMgr->FindConnectionIndex(m_serverName.GetText()) < 0) return 0;
    Record(std::string("Start(") + m_serverName.GetText() + ")");
    Message("EventMgr::Start", m_serverName.GetText(), -1);
    return 1;
}

int EventMgr::ProcessServerRestartNotification(const qxString& startTime, int system) {
    Record(std::string("ProcessServerRestartNotification(") + m_serverName.GetText() + "," + startTime.GetText() +
           "," + std::to_string(system) + ")");
    qxString line;
    line.Sprintf("ProcessServerRestartNotification: %s restarted: %s (notifications are not built yet)",
                 system ? "Linux system" : "MySQL server", m_serverName.GetText());
    qxLogMsg(line.GetText());
    return 1;
}

int EventMgr::SendConfigChangeMail(const qxDictionary& changes, const char* serverName) {
    return RecordChanges("SendConfigChangeMail", changes, serverName);
}

int EventMgr::SendConfigChangeTrap(const qxDictionary& changes) {
    return RecordChanges("SendConfigChangeTrap", changes, m_serverName.GetText());
}

int EventMgr::SendConfigChangeSysLog(const qxDictionary& changes) {
    return RecordChanges("SendConfigChangeSysLog", changes, m_serverName.GetText());
}

int EventMgr::SendConfigChangeSlackMessage(const qxDictionary& changes, const char* serverName, const char*) {
    return RecordChanges("SendConfigChangeSlackMessage", changes, serverName);
}

int EventMgr::SendConfigChangePagerDutyEvent(const qxDictionary& changes, const char* serverName, const char*) {
    return RecordChanges("SendConfigChangePagerDutyEvent", changes, serverName);
}

std::vector<std::string> EventMgr::GetCallsForTest() {
    std::lock_guard<std::mutex> guard(s_callsLock);
    return Calls();
}

void EventMgr::RecordCallForTest(const std::string& call) { Record(call); }

void EventMgr::ClearCallsForTest() {
    std::lock_guard<std::mutex> guard(s_callsLock);
    Calls().clear();
}
