// EventMgr: the notifier of one monitored server, owned by the server's list entry. For now a
// stand-in: the notifier round, the restart notice and the configuration-change notices record
// their call and write one message line each; nothing is evaluated or sent.
#pragma once

#include <string>
#include <vector>

#include "src/qxstring.h"

class ConnectionDetails;
class qxDictionary;

// One changed server setting of a collection: the value before and the value now. The
// collector's change table maps the setting's short name (max_connections) to these.
struct ConfigChange {
    ConfigChange(const char* before, const char* now) : previous(before ? before : ""), current(now ? now : "") {}
    qxString previous;
    qxString current;
};

class EventMgr {
public:
    explicit EventMgr(const ConnectionDetails& server);
    virtual ~EventMgr();
    EventMgr(const EventMgr&) = delete;
    EventMgr& operator=(const EventMgr&) = delete;

    const char* GetServerName() const { return m_serverName.GetText(); }

    // The notifier round after a MySQL collection. 1 while the server is listed, else 0.
    int Start();
    // The restart notice of the server ("%s restarted"): system 0 the MySQL server, 1 the Linux
    // system; startTime is the new start time (Unix seconds as text). 1.
    int ProcessServerRestartNotification(const qxString& startTime, int system);
    // The configuration-change notice (changes: short name -> ConfigChange) as mail, SNMP traps
    // and syslog lines of this server. 1.
    int SendConfigChangeMail(const qxDictionary& changes, const char* serverName);
    int SendConfigChangeTrap(const qxDictionary& changes);
    int SendConfigChangeSysLog(const qxDictionary& changes);
    // The same notice to the Slack channels and PagerDuty services of a rule. 1.
    static int SendConfigChangeSlackMessage(const qxDictionary& changes, const char* serverName, const char* ruleName);
    static int SendConfigChangePagerDutyEvent(const qxDictionary& changes, const char* serverName,
                                              const char* ruleName);
    // The low-disk notice (alerts/diskspacenotifier.cpp): by mail, SNMP trap, Slack and
    // PagerDuty, each channel only while it is switched on; 0 at once while all notification is
    // off, and after the mail when stopEvent is set. 1 when at least one channel delivered it.
    static int ProcessDiskSpaceNotifications(int configDirLow, int dataDirLow, class qxEvent* stopEvent);

    // The four alert senders of a notifier round (alerts/eventmgrsenders.cpp): each takes what is
    // due on its channel from the server's events store, delivers it and records what was sent.
    // 1 when the channel succeeded (or had nothing to send), else 0.
    int ProcessMailNotifications();
    int ProcessTrapNotifications();
    int ProcessSlackNotifications();
    int ProcessPagerDutyNotifications();

    // The calls made so far on every instance, one text each, e.g. "Start(db1)",
    // "ProcessServerRestartNotification(db1,1700000000,0)",
    // "SendConfigChangeTrap(db1;max_connections:151>200)" (changes as name:previous>current,
    // joined by ";").
    static std::vector<std::string> GetCallsForTest();
    static void ClearCallsForTest();
    // Adds one text to the calls above (for the parts of the notifier kept in other files).
    static void RecordCallForTest(const std::string& call);

private:
    qxString m_serverName;
};
