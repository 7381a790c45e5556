// The server's notifier as the channels of the process-list sniffer's long-query notices: the
// notifier's long-query builders and its informational senders.
#include <string>

#include "alerts/eventmgr.h"
#include "registry/connectiondetails.h"
#include "sniff/processlistsniffer.h"
#include "src/qxlogger.h"
#include "src/qxsnmptrap.h"

namespace {

class NotifierChannels : public LongQueryChannels {
public:
    int BuildMailBody(const ConnectionDetails&, const LongQueryNotice& n, qxString& html, qxString& text) override {
        return EventMgr::BuildLongQueryMailBody(n, html, text);
    }
    int AddTrapVariables(const ConnectionDetails&, const LongQueryNotice& n, qxSnmpSession& trap,
                         const char* title) override {
        return EventMgr::AddLongQueryTrapVariables(n, trap, title);
    }
    int BuildSlackFields(const ConnectionDetails&, const LongQueryNotice& n, qxString& fields) override {
        return EventMgr::BuildLongQuerySlackFields(n, fields);
    }
    int BuildPagerDutyDetails(const ConnectionDetails&, const LongQueryNotice& n, PagerDutyContentDictionary& details,
                              const char* title) override {
        return EventMgr::BuildLongQueryPagerDutyDetails(n, details, title);
    }
    int SendMail(const ConnectionDetails& server, const char* title, const qxString& html, const qxString& text,
                 const char* severity, const char* note) override {
        // Mail goes through the server's own notifier (its recipients and mail state).
        if (!server.eventMgr) {
            qxLogError("processlistsniffer", __LINE__, -1, server.name.GetText(),
                       "SendLongQueryNotices: the server has no notifier; no mail sent");
            return 0;
        }
        return server.eventMgr->SendInfoMail(title, std::string(html.GetText(), html.GetLength()),
                                             std::string(text.GetText(), text.GetLength()), severity, note);
    }
    // One trap per statement, each with the note; 1 when every trap went out.
    int SendTrap(const ConnectionDetails& server, qxSnmpSession& trap, const char* note) override {
        int ok = 1;
        for (trap.FirstTrap(); !trap.IsTrapEnd(); trap.NextTrap())
            if (EventMgr::SendInfoTrap(server, trap, note) <= 0) ok = 0;
        return ok;
    }
    int SendSlack(const ConnectionDetails& server, const char* title, const qxString& fields, const char* ruleName,
                  const char* note) override {
        return EventMgr::SendInfoSlackMessage(server, title, std::string(fields.GetText(), fields.GetLength()),
                                              ruleName, note, 1);
    }
    void SendPagerDuty(const ConnectionDetails& server, PagerDutyContentDictionary& details,
                       const char* ruleName) override {
        EventMgr::SendInfoPagerDutyEvent(server, details, ruleName);
    }
};

}  // namespace

LongQueryChannels& NotifierLongQueryChannels() {
    static NotifierChannels* channels = new NotifierChannels;
    return *channels;
}
