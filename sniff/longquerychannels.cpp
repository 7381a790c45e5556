// The server's notifier as the channels of the process-list sniffer's long-query notices: the
// notifier's long-query builders and its informational senders.
//
// Every channel of a notice names the server, its MySQL host and the time of the notice (this
// machine's local time with its zone, EventTimeText, as configuration-change notices and alert
// messages state theirs), and says one severity: Critical when the statements are killed as well
// as notified (action 3), else Warning, the severity the sniffer gives the mail.
#include <ctime>
#include <string>
#include <vector>

#include "alerts/eventdbmgr.h"
#include "alerts/eventmgr.h"
#include "alerts/notifycontent.h"
#include "alerts/notifyhelpers.h"
#include "registry/channeldetails.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/processlistsniffer.h"
#include "src/qxlogger.h"
#include "src/qxsnmptrap.h"

namespace {

// Trap variables 1.3.6.1.4.1.<enterprise>.1.1.N.0 that the statement's own variables (1 to 7)
// leave free: the MySQL host, tags and time under the numbers alert traps give them; the server
// and the type, whose alert-trap numbers (1, 3) hold the thread id and the client host here,
// under numbers of their own after every number alert and notice traps use.
constexpr uint32_t kHostVariable = 22;
constexpr uint32_t kTagsVariable = 23;
constexpr uint32_t kTimeVariable = 26;
constexpr uint32_t kServerVariable = 30;
constexpr uint32_t kTypeVariable = 31;

const char kLabelCell[] =
    "<td style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:11px;text-align:left;padding-bottom:4px;"
    "background-color:#DDDDDD;white-space:nowrap;\"><b>";
const char kValueCell[] = "<td style=\"background-color:#EEEEEE;\">";

const char* Severity(const ConnectionDetails& server) {
    return server.sniffer.sniffer_longquery_action == 3 ? "Critical" : "Warning";
}

std::string Now() { return EventTimeText(static_cast<int64_t>(time(nullptr))); }

std::string Html(const std::string& text) {
    qxString escaped(text.c_str());
    escaped.EscapeHTML(0);
    return escaped.GetText();
}

// The server's name, MySQL host and the notice's time, as (label, value) rows.
struct Context {
    const char* label;
    std::string value;
};
std::vector<Context> ServerContext(const ConnectionDetails& server, const std::string& when) {
    return {{"Server", server.name.GetText()}, {"MySQL Host", server.mysql.GetHost()}, {"Time", when}};
}

class NotifierChannels : public LongQueryChannels {
public:
    // The first statement opens the mail: the server's rows head its table and its text body.
    int BuildMailBody(const ConnectionDetails& server, const LongQueryNotice& n, qxString& html,
                      qxString& text) override {
        const bool first = html.GetLength() == 0;
        const int result = EventMgr::BuildLongQueryMailBody(n, html, text);
        if (!first) return result;
        std::string rows, lines;
        for (const Context& c : ServerContext(server, Now())) {
            rows += std::string("<tr>") + kLabelCell + c.label + "</b></td>" + kValueCell + Html(c.value) +
                    "</td></tr>";
            lines += std::string(c.label) + ": " + c.value + "\r\n";
        }
        std::string body(html.GetText(), html.GetLength());
        const size_t table = body.find("<table");
        const size_t open = table == std::string::npos ? std::string::npos : body.find('>', table);
        if (open != std::string::npos) body.insert(open + 1, rows);
        html.SetAs(body.c_str(), static_cast<int>(body.size()));
        lines += "\r\n";
        lines.append(text.GetText(), text.GetLength());
        text.SetAs(lines.c_str(), static_cast<int>(lines.size()));
        return result;
    }
    // The statement's variables 1 to 7 as before, then the server's, each in the SNMP message
    // format as alert and configuration-change traps carry them.
    int AddTrapVariables(const ConnectionDetails& server, const LongQueryNotice& n, qxSnmpSession& trap,
                         const char* title) override {
        const int result = EventMgr::AddLongQueryTrapVariables(n, trap, title);
        SnmpDetails snmp;
        if (g_ConfigMgr) g_ConfigMgr->GetSnmpDetails(snmp);
        const std::string format = snmp.snmp_format.GetLength() ? snmp.snmp_format.GetText() : "[$NAME]: [$VALUE]";
        auto add = [&](uint32_t number, const char* label, const std::string& value) {
            std::string text;
            EventDBMgr::FormatTrapVariable(format.c_str(), label, value.c_str(), text);
            const uint32_t oid[] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1, 1, number, 0};
            trap.AddVariable(oid, sizeof oid / sizeof oid[0], kSnmpTypeOctetString, text.c_str());
        };
        add(kServerVariable, "Server", server.name.GetText());
        add(kHostVariable, "MySQL Host", server.mysql.GetHost());
        add(kTagsVariable, "Tag(s)", server.tags.GetLength() ? server.tags.GetText() : "Not Tagged");
        add(kTypeVariable, "Type", Severity(server));
        add(kTimeVariable, "Time", Now());
        return result;
    }
    // The first statement's fields follow the server's: "Server", "MySQL Host", "Time".
    int BuildSlackFields(const ConnectionDetails& server, const LongQueryNotice& n, qxString& fields) override {
        if (fields.GetLength() == 0) {
            std::string head;
            for (const Context& c : ServerContext(server, Now()))
                head += std::string(head.empty() ? "" : ", ") + "{ \"title\": \"" + c.label + "\",\"value\" : \"" +
                        notify::Json(c.value) + "\" , \"short\": false }";
            fields.SetAs(head.c_str(), static_cast<int>(head.size()));
        }
        return EventMgr::BuildLongQuerySlackFields(n, fields);
    }
    // Each statement's event: "Server Name", "MySQL Host" and "Time" before its fields, "Alert
    // Type" after them; the type is the notice's severity (Events API v2: its "severity"), the
    // time also the payload's "timestamp".
    int BuildPagerDutyDetails(const ConnectionDetails& server, const LongQueryNotice& n,
                              PagerDutyContentDictionary& details, const char* title) override {
        const int result = EventMgr::BuildLongQueryPagerDutyDetails(n, details, title);
        auto added = details.find(std::to_string(details.size()));
        if (added == details.end()) return result;
        PagerDutyContent& record = added->second;
        const int64_t now = static_cast<int64_t>(time(nullptr));
        record.type = Severity(server);
        record.eventTime = now;
        record.details.insert(record.details.begin(), {{"Server Name", server.name.GetText()},
                                                       {"MySQL Host", server.mysql.GetHost()},
                                                       {"Time", EventTimeText(now)}});
        record.details.emplace_back("Alert Type", record.type);
        // An incident of its own per statement (its thread and start), resolved right after its
        // trigger: the notice is on record and pages nobody for longer than that.
        const char* started = n.querystarttime.GetLength() ? n.querystarttime.GetText() : nullptr;
        record.incidentKey = NoticeKey(server, std::string("longquery/") + n.threadid.GetText() + "/" +
                                                   (started ? started : std::to_string(now)));
        return result;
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
                                              ruleName, note, 1, Severity(server));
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
