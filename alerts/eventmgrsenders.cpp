// EventMgr: the alert senders of a notifier round. For now stand-ins: each records its call
// ("ProcessMailNotifications(db1)") and succeeds without sending anything.
#include "alerts/eventmgr.h"

namespace {

int RecordSender(const char* what, const char* serverName) {
    EventMgr::RecordCallForTest(std::string(what) + "(" + (serverName ? serverName : "") + ")");
    return 1;
}

}  // namespace

int EventMgr::ProcessMailNotifications() { return RecordSender("ProcessMailNotifications", GetServerName()); }

int EventMgr::ProcessTrapNotifications() { return RecordSender("ProcessTrapNotifications", GetServerName()); }

int EventMgr::ProcessSlackNotifications() { return RecordSender("ProcessSlackNotifications", GetServerName()); }

int EventMgr::ProcessPagerDutyNotifications() {
    return RecordSender("ProcessPagerDutyNotifications", GetServerName());
}
