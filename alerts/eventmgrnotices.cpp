// EventMgr: the informational notices of a server: its MySQL server or Linux host restarted, its
// configuration variables changed, and the long-running statements the process-list watcher
// reports. They go out on the alert channels (mail, SNMP trap, Slack, PagerDuty) but are not
// events. Every value is kept raw until it lands: HTML-escaped in HTML bodies, JSON-escaped in
// JSON, and a Slack form body is URL-encoded as a whole.
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alerts/eventdbmgr.h"
#include "alerts/eventmgr.h"
#include "alerts/notifycontent.h"
#include "alerts/notifyhelpers.h"
#include "registry/channeldetails.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/longquerynotice.h"
#include "src/qxdictionary.h"
#include "src/qxhttpclient.h"
#include "src/qxlogger.h"
#include "src/qxsnmptrap.h"
#include "src/qxsocket.h"
#include "src/qxstring.h"
#include "src/qxthread.h"
#include "src/qxutil.h"

namespace {

using notify::Json;

const char kSource[] = "eventmgr.cpp";
// Goes out as the subject details of the mail, the title details of the Slack message and the
// description of the PagerDuty event. SendInfoMail picks its recipients by this kind of text: as
// it differs from "Long Running Query", the notice goes to the All and Other lists.
const char kConfigChangeDetails[] = "Server configuration change detected";
// Opens html, body and table and leaves all three open. Builders append rows, and SendInfoMail
// writes the closing tags for the table, body and html once the note and low-disk lines are
// placed.
const char kTableHead[] =
    "<html><head></head>                                        <body><table width=\"100%\" cellspacing=\"0\" "
    "cellpadding=\"3\" style=\"border: 1px solid #000000;\" border=\"1\" rules=\"all\">";
const char kTableOpen[] =
    "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"3\" style=\"border: 1px solid #000000;\" border=\"1\" "
    "rules=\"all\">";
// Ends in a semicolon so that LabelCell can append a further style property directly behind it.
const char kLabelStyle[] =
    "font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:11px;text-align:left;padding-bottom:4px;"
    "background-color:#DDDDDD;";
// An opening tag with no partner: whoever appends it must also write the closing td after the
// value.
const char kValueCell[] = "<td style=\"background-color:#EEEEEE;\">";

// Notice variables: 1.3.6.1.4.1.<enterprise>.1.1.N.0, numbered in the order each notice adds
// them; the low-disk line keeps the number it has in alert traps, the note the next one.
constexpr uint32_t kLowDiskVariable = 24;
constexpr uint32_t kNoteVariable = 25;
// The configuration-change trap uses the numbers alert traps give the server, its host, its
// tags, the type and the time, and numbers of its own, after every number alert traps use, for
// each changed variable's name, previous and current value (repeated once per change).
constexpr uint32_t kServerVariable = 1;
constexpr uint32_t kTypeVariable = 3;
constexpr uint32_t kHostVariable = 22;
constexpr uint32_t kTagsVariable = 23;
constexpr uint32_t kTimeVariable = 26;
// Because these three numbers repeat, just their order ties them together: two changes give 27,
// 28, 29, 27, 28, 29. A receiver pairs a value with the name that comes before it.
constexpr uint32_t kChangedNameVariable = 27;
constexpr uint32_t kPreviousValueVariable = 28;
constexpr uint32_t kCurrentValueVariable = 29;

// Escapes a copy, leaving the caller's text raw for the plain-text body. The text passes as a C
// string, so anything behind an embedded NUL is dropped.
std::string Html(const std::string& text) {
    qxString escaped(text.c_str());
    escaped.EscapeHTML(0);
    return escaped.GetText();
}


// The session must already have a trap begun with NewTrap. All values go out as octet strings,
// numeric ones such as a thread id included, and the closing 0 of the OID is the instance number
// of a scalar object.
void AddVariable(qxSnmpSession& session, uint32_t n, const std::string& text) {
    const uint32_t oid[] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1, 1, n, 0};
    session.AddVariable(oid, sizeof oid / sizeof oid[0], kSnmpTypeOctetString, text.c_str());
}

// The label cell of the notice tables.
std::string LabelCell(const char* label, bool nowrap) {
    // The label is inserted without escaping, so pass fixed literals here and run data through
    // Html into a value cell.
    return std::string("<td style=\"") + kLabelStyle + (nowrap ? "white-space:nowrap;" : "") + "\"><b>" + label +
           "</b></td>";
}

// The server's list entry by name (the fresh record, with its channel settings) read into
// holder; the record given when it is not listed (any more).
const ConnectionDetails& Lookup(const char* name, ConnectionDetails& holder, const ConnectionDetails* fallback) {
    // The reference returned points into holder or to the fallback, so both must live as long as
    // the caller uses it. That is why callers declare their holder as a local next to the
    // reference.
    if (g_ConfigMgr && name && *name && g_ConfigMgr->GetConnectionDetails(name, holder)) return holder;
    if (fallback) return *fallback;
    // With no list entry and no fallback the record carries the name alone, which still lets
    // subjects and log lines name the server. The channel settings then stay as ConnectionDetails
    // constructs them.
    holder.name.SetAs(name ? name : "");
    return holder;
}

// Asked before each slow step, so that a thread told to stop does not begin another network send.
bool Stopped() { return ConfigMgr::IsCurrentThreadStopSignalled() != 0; }

// A restart's time in this machine's local time, "Nov 14, 2023 22:13:20 UTC": month, day
// without padding, year, time and the zone as the pages name it ("UTC", "UTC+05:30").
std::string RestartTimeText(time_t when) {
    struct tm local {};
    // localtime_r gives null when the year does not fit struct tm; the notice then goes out with
    // an empty time.
    if (!localtime_r(&when, &local)) return std::string();
    char month[16], rest[32];
    // The day is left out of both formats, since %d would pad it: the 5th must read "5", not "05".
    // strftime answers 0 when the buffer is too small, and its contents are then not usable.
    if (!strftime(month, sizeof month, "%b", &local) || !strftime(rest, sizeof rest, "%Y %H:%M:%S", &local))
        return std::string();
    qxString zone(" ");
    // tm_gmtoff counts seconds east of UTC, so 19800 stands for the zone "UTC+05:30". The string
    // already holds a space that separates the zone from the time.
    AppendZoneName(local.tm_gmtoff, zone);
    return std::string(month) + " " + std::to_string(local.tm_mday) + ", " + rest + zone.GetText();
}

// The rows of a rule that notices use: All (1) and Other (4), All first.
std::vector<NotificationRuleRow> NoticeRows(const NotificationRuleMap& rows) {
    // One pass per type gives the order, and rows of the same type keep the map's order. Types 4,
    // 2, 1 in the map come out as 1, 4; the row of type 2 is dropped. The rows are copied, so the
    // result does not depend on the map.
    std::vector<NotificationRuleRow> out;
    for (int type : {1, 4})
        for (const auto& item : rows)
            if (item.second.alertType == type) out.push_back(item.second);
    return out;
}

// Builds one Slack field object without any separator; callers put the commas between fields. The
// value is escaped here but the title is not, so titles must be literals that need no escaping.
std::string Field(const char* title, const std::string& value, bool isShort) {
    return std::string("{ \"title\": \"") + title + "\",\"value\" : \"" + Json(value) + "\" , \"short\": " +
           (isShort ? "true" : "false") + " }";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared senders

int EventMgr::SendInfoMail(const char* details, const std::string& htmlBody, const std::string& textBody,
                           const char* alertType, const char* note) {
    // Mails one notice to each list it concerns. The HTML body must arrive with its last table
    // still open, and the text body raw. The answer is 1 only if at least one list was mailed and
    // none failed, so a partial delivery counts as undelivered and SendConfigChangeNotices will
    // send to all the lists again.
    SmtpDetails smtp;
    if (!g_ConfigMgr || !g_ConfigMgr->GetSmtpDetails(smtp)) return 0;
    qxString name;
    // The current name is looked up again to get the recipients and switches as they are
    // configured now; the manager's own details serve when the server is no longer listed.
    GetCurrentName(name);
    ConnectionDetails holder;
    const ConnectionDetails& server = Lookup(name.GetText(), holder, &GetServerDetails());
    qxString subjectTemplate;
    g_ConfigMgr->GetAlertSubject(subjectTemplate);
    const std::string subject =
        FillAlertTemplate(subjectTemplate.GetText(), alertType, server.name.GetText(), server.mysql.GetHost(), details);
    if (htmlBody.empty()) return 0;

    // Closes the table the builder left open; the note and the low-disk lines belong below it.
    std::string html = htmlBody + "</table>";
    std::string text = textBody;
    if (note && *note) {
        // The same note is escaped for the HTML body and appended raw to the text body, so callers
        // pass it unescaped.
        html += "<div style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:12px;\">" + Html(note) + "</div>";
        text += note;
    }
    html += "<br>";
    text += "\r\n";
    for (const std::string& sentence : notify::LowDiskSentences()) {
        html += notify::LowDiskMailDiv(sentence) + "<br>";
        text += std::string(notify::kLowDiskHeading) + sentence + "\r\n";
    }
    html += "</body></html>";
    for (std::string* body : {&html, &text}) {
        std::string normal;
        normal.reserve(body->size() + 64);
        for (size_t i = 0; i < body->size(); ++i) {
            const char c = (*body)[i];
            // Brings both bodies to CRLF line ends, as mail requires: the CR of a CRLF pair is
            // skipped and each LF then writes CRLF. "a\r\nb\nc" becomes "a\r\nb\r\nc", so existing
            // pairs are not doubled while bare line feeds, as in a statement's text, are
            // completed. A CR with no LF behind it is kept.
            if (c == '\r' && i + 1 < body->size() && (*body)[i + 1] == '\n') continue;
            if (c == '\n') normal += "\r\n";
            else normal += c;
        }
        body->swap(normal);
    }

    std::vector<std::pair<std::string, std::string>> lists;  // list name, recipients
    // strcasecmp answers nonzero for a different text, so this branch takes all notices but the
    // long-query one. Those go to the All and Other lists; the critical and warning lists are
    // filled by the helper but not mailed. Long-query notices go to the server's own list, and
    // only while its mail switch is 1.
    if (strcasecmp(details ? details : "", "Long Running Query") != 0) {
        std::string all, critical, warning, other;
        notify::RecipientLists(server, all, critical, warning, &other);
        lists.push_back({"All", all});
        lists.push_back({"Other", other});
    } else if (server.sniffer.sniffer_longquery_mail == 1) {
        lists.push_back({"Long-query", std::string(server.sniffer.sniffer_longquery_mailids.GetText())});
    }
    int sent = 0;
    int failed = 0;
    for (const auto& list : lists) {
        // An empty list counts neither as sent nor as failed: with All filled and Other empty, one
        // successful mail is a full delivery.
        if (list.second.empty()) continue;
        // A stop between two lists answers 0 even if the first was mailed, so the caller treats
        // the notice as undelivered.
        if (Stopped() || IsStopSignalled()) return 0;
        if (SendMail(smtp, subject.c_str(), list.second.c_str(), text.c_str(), html.c_str(), server.name.GetText())) {
            ++sent;
        } else {
            ++failed;
            qxString status;
            GetStatusText(status);
            qxLogError(kSource, __LINE__, -1, server.name.GetText(), "SendInfoMail: %s list: %s", list.first.c_str(),
                       status.GetText());
        }
    }
    // Reached when all lists were empty, or when a long-query notice has its mail switch off. The
    // result is 0, as for a failed mail.
    if (sent == 0 && failed == 0) {
        SetStatusText("No mail sent: no recipients\r\n");
        qxString status;
        GetStatusText(status);
        qxLogError(kSource, __LINE__, -1, server.name.GetText(), "%s", status.GetText());
    }
    return sent > 0 && failed == 0 ? 1 : 0;
}

int EventMgr::SendInfoSlackMessage(const ConnectionDetails& server, const char* details, const std::string& body,
                                   const char* ruleName, const char* note, int fields, const char* alertType) {
    // The body comes in one of two forms. With fields set it is a ready run of JSON field objects,
    // escaped by its builder; with fields 0 it is plain text that gets escaped here. The answer is
    // 1 as soon as one rule row has delivered, whereas SendInfoMail lets a single failure spoil
    // the result.
    if (!g_ConfigMgr) return 0;
    qxString subjectTemplate;
    g_ConfigMgr->GetAlertSubject(subjectTemplate);
    const std::string title = FillAlertTemplate(subjectTemplate.GetText(), alertType ? alertType : "Info",
                                                server.name.GetText(), server.mysql.GetHost(), details);
    NotificationRuleMap rows;
    g_ConfigMgr->GetSlackRuleRows(ruleName ? ruleName : "", rows);
    const std::vector<NotificationRuleRow> rules = NoticeRows(rows);
    // A rule without rows of type All or Other has no destination for notices, which counts as not
    // delivered.
    if (rules.empty() || body.empty()) return 0;

    std::string footer = note ? note : "";
    if (!footer.empty()) footer += "\n";
    for (const std::string& sentence : notify::LowDiskSentences())
        footer += std::string(notify::kLowDiskHeading) + sentence +
                  (sentence.find("configuration files") != std::string::npos ? " \n" : "\n");

    // A named object, so the scope lasts until the function returns and spans all sends of the
    // loop; an unnamed temporary would end on this line.
    qxHttpClient::StopScope stopScope(&notify::StopRequested, nullptr);
    int result = 0;
    for (const NotificationRuleRow& rule : rules) {
        if (Stopped()) break;
        // Escaping ready field objects would turn their quotes into text, and splicing in plain
        // text unescaped would let a quote or line break spoil the JSON. The fields flag must
        // therefore match what the builder made.
        const std::string attachment = fields ? "{ \"fields\" : [" + body + "]" : "{ \"text\": \"" + Json(body) + "\"";
        const std::string json = "{\"channel\": \"" + Json(rule.channel) + "\" , \"text\": \"*" + Json(title) +
                                 "*\", \"attachments\": [" + attachment + ",\"footer\": \"" + Json(footer) +
                                 "\",\"color\": \"#333333\"}], \"mrkdwn\": \"true\"}";
        // The encoding comes last and covers the whole JSON. An ampersand in a value is legal JSON
        // but would end the form field, so it has to become %26 after the JSON is assembled.
        const std::string payload = "payload=" + notify::Url(json);
        qxString message;
        if (SendSlackMessage(rule, payload.c_str(), message, rule.rule.c_str(), server.name.GetText())) {
            result = 1;
        } else if (strcasestr(message.GetText(), "invalid_payload")) {
            // This answer means the JSON itself was refused, so the payload is logged to show what
            // was wrong with it. It passes through MaskSecretsForLog first because it carries
            // server data.
            qxLogError(kSource, __LINE__, -1, server.name.GetText(), "Payload");
            qxLogError(kSource, __LINE__, -1, server.name.GetText(), "%s", MaskSecretsForLog(payload).c_str());
        }
    }
    return result;
}

// Finishes and sends a trap the caller has begun and filled. The trap manager's answer is handed
// back unchanged and can be negative, so callers must test for more than 0. The session is not
// cleared here; both callers in this file do that afterwards.
int EventMgr::SendInfoTrap(const ConnectionDetails& server, qxSnmpSession& session, const char* note) {
    qxString hostName, hostAddress;
    GetHostNameAndAddress(hostName, hostAddress);
    SnmpDetails snmp;
    if (!g_ConfigMgr || !g_ConfigMgr->GetSnmpDetails(snmp)) return 0;
    session.Configure(snmp.snmp_target.GetText(), snmp.snmp_port, snmp.snmp_community.GetText(), snmp.snmp_version);
    // Tested before the note and the low-disk lines go in, so those alone do not make a trap.
    if (!session.CurrentTrapHasVariables()) return 0;
    if (note && *note) AddVariable(session, kNoteVariable, note);
    for (const std::string& sentence : notify::LowDiskSentences())
        AddVariable(session, kLowDiskVariable, std::string(notify::kLowDiskHeading) + sentence);
    if (Stopped()) return 0;
    qxSnmpTrapMgr* traps = qxSnmpTrapMgr::GetInstance();
    traps->SetLogger(g_MainLog);
    const std::string agent = notify::TrapAgent(server, snmp, hostName.GetText());
    return traps->Send(session, kQorvalTrapEnterprise, kQorvalTrapEnterpriseLength, 1, agent.c_str());
}

// Sends each record to each All and Other row of the rule. The records are completed in place, and
// the description is replaced by the filled template, so a dictionary that went through here
// should not be sent a second time: the template would be applied to its own output.
int EventMgr::SendInfoPagerDutyEvent(const ConnectionDetails& server, PagerDutyContentDictionary& content,
                                     const char* ruleName) {
    if (!g_ConfigMgr) return 0;
    NotificationRuleMap rows;
    g_ConfigMgr->GetPagerDutyRuleRows(ruleName ? ruleName : "", rows);
    const std::vector<NotificationRuleRow> rules = NoticeRows(rows);
    if (rules.empty()) return 0;
    qxString subjectTemplate;
    g_ConfigMgr->GetAlertSubject(subjectTemplate);
    qxString hostName, hostAddress;
    GetHostNameAndAddress(hostName, hostAddress);
    const int port = g_ConfigMgr->GetPort();
    qxHttpClient::StopScope stopScope(&notify::StopRequested, nullptr);
    const std::string clientUrl = notify::ServerUrl(hostAddress.GetText());
    // Starts at 1 and drops to 0 on the first failure, while the remaining rows are still tried.
    // One failed row out of three thus makes the whole notice undelivered, although two have
    // received it.
    int delivered = 1;
    for (auto& entry : content) {
        PagerDutyContent& record = entry.second;
        const char* type = record.type.empty() ? "Info" : record.type.c_str();
        // The description goes in as the template's details and comes back as the finished text.
        record.description = FillAlertTemplate(subjectTemplate.GetText(), type, server.name.GetText(),
                                               server.mysql.GetHost(), record.description.c_str());
        record.host = hostAddress.GetText();
        record.port = port;
        record.clientUrl = clientUrl;
        for (const NotificationRuleRow& rule : rules) {
            if (Stopped()) return 0;
            qxString message;
            if (!SendPagerDutyNotification(record, rule.target.c_str(), message, server.name.GetText())) {
                delivered = 0;
                continue;
            }
            // A notice with an incident of its own closes it at once: it tells, nobody acts on it.
            if (record.incidentKey.empty() || Stopped()) continue;
            // The copy keeps the incident key, which is how PagerDuty matches the resolve to its
            // trigger. After a failed trigger this point is not reached, as there is nothing to
            // close; a failed resolve also makes the result 0.
            PagerDutyContent resolve = record;
            resolve.resolve = 1;
            if (!SendPagerDutyNotification(resolve, rule.target.c_str(), message, server.name.GetText()))
                delivered = 0;
        }
    }
    return delivered;
}

// ---------------------------------------------------------------------------------------------
// Restart

int EventMgr::ProcessServerRestartNotification(const qxString& startTime, int which) {
    // Tells of one restart on each channel that is switched on both for the server and globally.
    // which is 0 for the MySQL server and anything else for the Linux host. The channels' answers
    // are not kept: the result is 1 in any case and an undelivered restart notice is not retried.
    qxString name;
    GetCurrentName(name);
    ConnectionDetails holder;
    const ConnectionDetails& server = Lookup(name.GetText(), holder, &GetServerDetails());
    // The start time arrives as Unix seconds in text: "1700000000" reads "Nov 14, 2023 22:13:20
    // UTC" on a machine set to UTC. Text that does not start with a number gives 0, a time in 1970
    // UTC.
    const time_t start = static_cast<time_t>(strtoll(startTime.GetText(), nullptr, 10));
    const std::string when = RestartTimeText(start);
    const std::string what = which ? "Linux system" : "MySQL server";
    const std::string event = what + " restarted";
    const std::string details = what + " restarted on " + when;
    const std::string serverName = server.name.GetText();

    if (server.is_sendtrap == 1 && g_ConfigMgr && g_ConfigMgr->IsSnmpEnabled() && !Stopped()) {
        // The alert trap's variables under its numbers: a receiver reads server, host, tags,
        // type and time where alert traps carry them.
        qxSnmpSession session;
        // The trap has to be begun before variables are added. Since the alert helper fills it,
        // SendInfoTrap finds variables and goes on to send.
        session.NewTrap();
        EventDBMgr::AlertTrapFields fields;
        fields.type = "Info";
        fields.group = "Server";
        fields.monitor = event;
        fields.value = details;
        fields.when = static_cast<int64_t>(start);
        EventDBMgr::AddAlertTrapVariables(server, fields, session);
        SendInfoTrap(server, session, nullptr);
        session.ClearTraps();
    }
    if (server.is_sendmail == 1 && g_ConfigMgr && g_ConfigMgr->IsSmtpEnabled() && !Stopped()) {
        std::string html = kTableHead;
        // labels and values are matched by position and the loop counts to 4, so a new row needs
        // an entry in both arrays and a higher bound.
        const char* labels[] = {"Event", "Type", "Server name", "Occurred on"};
        const std::string values[] = {event, "Info", serverName, when};
        std::string text;
        for (int i = 0; i < 4; ++i) {
            html += (i ? "</td></tr><tr>" : "<tr>") + LabelCell(labels[i], true) + kValueCell + Html(values[i]) +
                    "</b></td></tr>";
            text += std::string(labels[i]) + ": " + values[i] + "\r\n";
        }
        SendInfoMail(details.c_str(), html, text, "Info");
    }
    if (server.issend_slack == 1 && g_ConfigMgr && g_ConfigMgr->IsSendToSlack() && !Stopped()) {
        // Raw text with line breaks, sent with fields 0 so that SendInfoSlackMessage escapes it.
        const std::string body = "Event: " + event + "\nType: Info\nServer: " + serverName + "\nOccurred on: " +
                                 when + "\n";
        SendInfoSlackMessage(server, details.c_str(), body, server.slack_rulename.GetText(), nullptr, 0);
    }
    if (server.issend_pagerduty == 1 && g_ConfigMgr && g_ConfigMgr->IsSendToPagerDuty() && !Stopped()) {
        // An incident of its own, resolved right after its trigger: a restart is on record and
        // pages nobody for longer than that.
        PagerDutyContentDictionary content;
        PagerDutyContent& record = content["1"];
        record.description = details;
        record.type = "Info";
        record.eventTime = static_cast<int64_t>(start);
        // The start time is part of the key: the same restart reported twice gives
        // "restart-mysql/1700000000" both times, while a later restart gets a key, and so an
        // incident, of its own. The prefix keeps a host restart apart from a server restart at the
        // same second.
        record.incidentKey =
            NoticeKey(server, std::string(which ? "restart-linux/" : "restart-mysql/") + std::to_string(start));
        record.details = {{"Event", event}, {"Type", "Info"}, {"Server name", serverName}, {"Occurred on", when}};
        SendInfoPagerDutyEvent(server, content, server.pager_duty_rulename.GetText());
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Configuration change

namespace {

// Holds copies of the texts, so a change set can wait in the owed list after the dictionary it
// came from is gone.
struct Change {
    std::string name, previous, current;
};

// The time a change set was found: found, or now when it is 0.
int64_t FoundTime(int64_t found) { return found ? found : static_cast<int64_t>(time(nullptr)); }

// Turns the dictionary into plain copies in the iterator's order. A missing key or value becomes
// an empty text, so the senders need not test for null.
std::vector<Change> Changes(const qxDictionary& changes) {
    std::vector<Change> out;
    for (qxDictionaryIterator it(changes); !it.IsEnd(); it.Next()) {
        // The cast is unchecked: the dictionary must hold ConfigChange objects and nothing else.
        const ConfigChange* change = static_cast<const ConfigChange*>(it.GetValue());
        out.push_back({it.GetKey() ? it.GetKey()->GetText() : "", change ? change->previous.GetText() : "",
                       change ? change->current.GetText() : ""});
    }
    return out;
}

}  // namespace

int EventMgr::SendConfigChangeMail(const qxDictionary& changes, const char* serverName, int64_t found) {
    const std::vector<Change> list = Changes(changes);
    // An empty set answers 0 here and for Slack, but 1 for the trap and PagerDuty.
    // SendConfigChangeNotices turns away empty sets before calling any of them.
    if (list.empty()) return 0;
    // When the change was found, as alert mails state their event's time.
    const std::string when = EventTimeText(FoundTime(found));
    std::string html;
    html.reserve(65536);
    html = kTableHead;
    html += "<tr style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:11px;text-align:left;"
            "padding-bottom:4px;background-color:#CCCCCD;\"><td colspan=\"2\"><center>Server:&nbsp;<b>";
    html += Html(serverName ? serverName : "");
    html += "</b></center></td></tr>";
    html += "<tr style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:11px;text-align:left;"
            "padding-bottom:4px;background-color:#CCCDDD;\"><td colspan=2>Time: <b>";
    html += Html(when);
    html += "</b></td></tr></table><br>";
    // The heading table was closed just above; this second one stays open for SendInfoMail to
    // close.
    html += kTableOpen;
    html += "<tr>" + LabelCell("Variable Name", false) + LabelCell("Previous Value", false) +
            LabelCell("Current Value", false) + "</tr>";
    for (const Change& c : list) {
        html += std::string("<tr>") + kValueCell + Html(c.name) + "</td>" + kValueCell + Html(c.previous) + "</td>" +
                kValueCell + Html(c.current) + "</td></tr>";
    }
    // The text body holds the same table: the server, then the changes in aligned columns.
    std::string text = std::string("Server: ") + (serverName ? serverName : "") + "\r\nTime: " + when + "\r\n\r\n";
    const char* heads[3] = {"Variable Name", "Previous Value", "Current Value"};
    // Columns start at the width of their headings, 13 and 14, and grow to the longest entry. For
    // max_connections (15) with previous value 151, the name takes 15 plus 2 spaces, and the value
    // is followed by 14 - 3 + 2 = 13 spaces. The last column needs no width.
    size_t width[2] = {strlen(heads[0]), strlen(heads[1])};
    for (const Change& c : list) {
        width[0] = std::max(width[0], c.name.size());
        width[1] = std::max(width[1], c.previous.size());
    }
    // The subtractions are unsigned, so the widths must cover each text passed in. A longer one
    // would wrap to a huge count and make the string constructor throw. Widths are in bytes, so
    // multi-byte characters shift the columns.
    auto row = [&](const std::string& a, const std::string& b, const std::string& c) {
        text += a + std::string(width[0] - a.size() + 2, ' ') + b + std::string(width[1] - b.size() + 2, ' ') + c +
                "\r\n";
    };
    row(heads[0], heads[1], heads[2]);
    for (const Change& c : list) row(c.name, c.previous, c.current);
    return SendInfoMail(kConfigChangeDetails, html, text, "Info");
}

int EventMgr::SendConfigChangeTrap(const qxDictionary& changes, int64_t found) {
    const std::vector<Change> list = Changes(changes);
    // Nothing to tell counts as delivered.
    if (list.empty()) return 1;
    qxString name;
    GetCurrentName(name);
    ConnectionDetails holder;
    const ConnectionDetails& server = Lookup(name.GetText(), holder, &GetServerDetails());
    SnmpDetails snmp;
    if (g_ConfigMgr) g_ConfigMgr->GetSnmpDetails(snmp);
    // An empty format in the SNMP settings falls back to the name and the value, each in brackets.
    const std::string format = snmp.snmp_format.GetLength() ? snmp.snmp_format.GetText() : "[$NAME]: [$VALUE]";
    // Each variable in the SNMP message format, as the variables of alert traps.
    auto add = [&](qxSnmpSession& trap, uint32_t n, const char* label, const std::string& value) {
        std::string text;
        EventDBMgr::FormatTrapVariable(format.c_str(), label, value.c_str(), text);
        AddVariable(trap, n, text);
    };
    qxSnmpSession session;
    session.NewTrap();
    add(session, kServerVariable, "Server", server.name.GetText());
    add(session, kHostVariable, "MySQL Host", server.mysql.GetHost());
    add(session, kTagsVariable, "Tag(s)", server.tags.GetLength() ? server.tags.GetText() : "Not Tagged");
    add(session, kTypeVariable, "Type", "Info");
    add(session, kTimeVariable, "Time", EventTimeText(FoundTime(found)));
    // The three adds for one change must stay together and in this order, because the numbers
    // repeat and do not say which change a value belongs to.
    for (const Change& c : list) {
        add(session, kChangedNameVariable, "Variable Name", c.name);
        add(session, kPreviousValueVariable, "Previous Value", c.previous);
        add(session, kCurrentValueVariable, "Current Value", c.current);
    }
    // The trap manager answers -1 for a trap it could not send, 0 for one it could not build.
    const int sent = SendInfoTrap(server, session, nullptr);
    session.ClearTraps();
    // A plain truth test would take -1 for success, and SendConfigChangeNotices would then drop a
    // notice that was not sent.
    return sent > 0 ? 1 : 0;
}

int EventMgr::SendConfigChangeSysLog(const qxDictionary&) { return 1; }

int EventMgr::SendConfigChangeSlackMessage(const qxDictionary& changes, const char* serverName, const char* ruleName,
                                           int64_t found) {
    const std::vector<Change> list = Changes(changes);
    if (list.empty()) return 0;
    // Server and Time come first, followed by three fields per change. The previous and current
    // values are marked short, which lets Slack show them side by side under the variable's name.
    std::string fields = Field("Server", serverName ? serverName : "", false);
    fields += ", " + Field("Time", EventTimeText(FoundTime(found)), false);
    for (const Change& c : list) {
        fields += ", " + Field("Variable Name", c.name, false) + " ";
        fields += ", " + Field("Previous Value", c.previous, true);
        fields += ", " + Field("Current Value", c.current, true);
    }
    ConnectionDetails server;
    // The last argument 1 marks the body as ready field objects. With no fallback given, an
    // unlisted server is represented by its name alone.
    return SendInfoSlackMessage(Lookup(serverName, server, nullptr), kConfigChangeDetails, fields, ruleName, nullptr, 1);
}

int EventMgr::SendConfigChangePagerDutyEvent(const qxDictionary& changes, const char* serverName,
                                             const char* ruleName, int64_t found) {
    const std::vector<Change> list = Changes(changes);
    if (list.empty()) return 1;
    // One event for the change set, each changed variable a member of its details; its incident
    // (a key of its own) is resolved right after the trigger, so changes never pile up open
    // incidents.
    ConnectionDetails holder;
    const ConnectionDetails& server = Lookup(serverName, holder, nullptr);
    PagerDutyContentDictionary content;
    // Despite its name this is the time the change was found. A retry passes the same time again,
    // so the event carries the original time and the same input for its incident key as the first
    // attempt.
    const int64_t now = FoundTime(found);
    PagerDutyContent& record = content["1"];
    record.description = kConfigChangeDetails;
    record.type = "Info";
    record.eventTime = now;
    record.incidentKey = ConfigChangeKey(server, now);
    record.details = {{"Server Name", serverName ? serverName : ""}, {"Time", EventTimeText(now)}};
    for (const Change& c : list)
        record.details.emplace_back(c.name, "Previous Value: " + c.previous + ", New Value: " + c.current);
    record.details.emplace_back("Alert Type", "Info");
    return SendInfoPagerDutyEvent(server, content, ruleName);
}

// ---------------------------------------------------------------------------------------------
// Long-running statements

int EventMgr::BuildLongQueryMailBody(const LongQueryNotice& query, qxString& htmlBody, qxString& textBody) {
    // Called once per statement, with both bodies carried from call to call. The table is left
    // open, so further statements can follow and SendInfoMail can close it.
    std::string html;
    std::string text;
    // An empty HTML body marks the first statement, which gets the page head. Later ones get a
    // white spacer row, and a blank line in the text body.
    if (htmlBody.GetLength() == 0) {
        html = kTableHead;
    } else {
        html = "<tr><td colspan=\"2\" style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:11px;"
               "text-align:left;padding-bottom:4px;background-color:#FFFFFF;\"></td></tr>";
        text = "\r\n";
    }
    // The rows refer to the notice's own strings without copying them, which works because the
    // notice outlives this local array. The array order is the order in both bodies.
    const struct {
        const char* label;
        const qxString& value;
    } rows[] = {{"Thread ID", query.threadid}, {"User", query.user},     {"Host", query.host},
                {"Db", query.db},              {"Action", query.action}, {"Query", query.query},
                {"State", query.state}};
    for (const auto& row : rows) {
        const bool plainClose = strcmp(row.label, "Thread ID") == 0 || strcmp(row.label, "State") == 0;
        html += plainClose ? "</td></tr><tr>" : "</td></tr></td></tr><tr>";
        html += LabelCell(row.label, false) + kValueCell + Html(row.value.GetText());
        text += std::string(row.label) + ": " + row.value.GetText() + "\r\n";
    }
    html += "</td></tr>";
    htmlBody.Add(html.c_str(), static_cast<int>(html.size()));
    textBody.Add(text.c_str(), static_cast<int>(text.size()));
    return 1;
}

// Appends one statement's fields, led by a comma when earlier ones are present. The result is a
// run of field objects, so it must be sent with the fields flag set. The query goes in a Slack
// code block, marked by triple backquotes, so that its characters are not read as formatting.
int EventMgr::BuildLongQuerySlackFields(const LongQueryNotice& query, qxString& fields) {
    std::string out = fields.GetLength() ? "," : "";
    out += "{ \"title\": \"Query\",\"value\" : \"```" + Json(query.query.GetText()) + "```\" , \"short\": false }";
    const struct {
        const char* title;
        const qxString& value;
    } members[] = {{"User", query.user}, {"Host", query.host},     {"Thread Id", query.threadid},
                   {"Db", query.db},     {"Action", query.action}, {"State", query.state}};
    for (const auto& m : members) out += "," + Field(m.title, m.value.GetText(), true);
    fields.Add(out.c_str(), static_cast<int>(out.size()));
    return 1;
}

int EventMgr::AddLongQueryTrapVariables(const LongQueryNotice& query, qxSnmpSession& session, const char* alertType) {
    // Tested before this statement's own variables go in, so the alert type is added only to a
    // trap that already holds some. Two statements put into one fresh trap give 1 to 7, then 8,
    // then 1 to 7 again.
    if (session.CurrentTrapHasVariables()) AddVariable(session, 8, alertType ? alertType : "");
    const qxString* values[] = {&query.threadid, &query.user,  &query.host, &query.db,
                                &query.action,   &query.query, &query.state};
    // The numbers 1 to 7 come from the position in the array, so reordering or inserting a value
    // changes what receivers read under each number.
    uint32_t n = 0;
    for (const qxString* value : values) AddVariable(session, ++n, value->GetText());
    return 1;
}

int EventMgr::BuildLongQueryPagerDutyDetails(const LongQueryNotice& query, PagerDutyContentDictionary& content,
                                             const char* alertType) {
    // Records are keyed by count: the first gets "1", the next "2". This stays unique as long as
    // no record is removed in between. No incident key is set here, and without one
    // SendInfoPagerDutyEvent sends no resolve.
    PagerDutyContent& record = content[std::to_string(content.size() + 1)];
    record.description = alertType ? alertType : "";
    record.type = "Info";
    record.details = {{"Thread Id", query.threadid.GetText()}, {"User", query.user.GetText()},
                      {"Host", query.host.GetText()},          {"Db", query.db.GetText()},
                      {"Action", query.action.GetText()},      {"Query", query.query.GetText()},
                      {"State", query.state.GetText()}};
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Configuration-change notices a channel still owes

struct EventMgr::OwedNotices {
    // One change set a channel did not deliver: the channel (1 mail, 2 trap, 4 Slack, 5
    // PagerDuty), when it was found and the changes (name, previous, current) in key order.
    struct Owed {
        int channel = 0;
        // Stays the time of the first attempt through all retries; both the time shown in the
        // notice and the age limit are measured from it.
        int64_t found = 0;
        std::vector<Change> changes;
    };
    // Guards owed, and is held while notices are being sent, not just while the list is changed.
    std::mutex lock;
    // New entries are appended and delivered ones erased in place, which keeps the oldest first.
    std::vector<Owed> owed;
};

namespace {

// One mutex for all managers, guarding just the creation and copying of their m_owedNotices
// pointers. It is released before a list's own lock is taken, so a slow send does not hold it up.
std::mutex& OwedNoticesCreation() {
    static std::mutex lock;
    return lock;
}

const char* NoticeChannelName(int channel) {
    switch (channel) {
    case 1: return "Mail";
    case 2: return "SNMP trap";
    case 4: return "Slack";
    default: return "PagerDuty";
    }
}

}  // namespace

size_t EventMgr::OwedConfigChangeCount() const {
    // Copies the pointer under the creation lock and then counts under the list's lock, so the
    // call waits while notices are being sent. The count is per channel: one change set that
    // failed on mail and on Slack counts as two.
    std::shared_ptr<OwedNotices> owed;
    {
        std::lock_guard<std::mutex> guard(OwedNoticesCreation());
        owed = m_owedNotices;
    }
    // The list is created by the first SendConfigChangeNotices call that finds a configuration
    // manager; until then nothing is owed.
    if (!owed) return 0;
    std::lock_guard<std::mutex> guard(owed->lock);
    return owed->owed.size();
}

// Retries what is owed first and then sends the new set, keeping an entry for each channel that
// fails. Calling it with null or empty changes does the retries alone.
void EventMgr::SendConfigChangeNotices(const ConnectionDetails& server, const qxDictionary* changes, int64_t found) {
    ConfigMgr* cfg = g_ConfigMgr;
    if (!cfg) return;
    // This copy keeps the list and its mutex alive until the function ends. It is declared before
    // the guard, so the mutex is unlocked before the copy lets go of it.
    std::shared_ptr<OwedNotices> keep;
    {
        std::lock_guard<std::mutex> guard(OwedNoticesCreation());
        if (!m_owedNotices) m_owedNotices = std::make_shared<OwedNotices>();
        keep = m_owedNotices;
    }
    OwedNotices& notices = *keep;
    // Held over all the sends below, so two threads cannot deliver the same owed entry twice. The
    // price is that a second caller waits for the network.
    std::lock_guard<std::mutex> guard(notices.lock);
    const bool on = !cfg->GetDisableAllNotification() && server.notify_server_configuration_change == 1;
    // A channel is on only if notification is enabled, the server wants configuration-change
    // notices, the server's switch for the channel is 1 and the channel is enabled globally. It is
    // asked anew for owed entries, so settings changed since the failure count.
    auto channelOn = [&](int channel) {
        if (!on) return false;
        switch (channel) {
        case 1: return server.is_sendmail == 1 && cfg->IsSmtpEnabled();
        case 2: return server.is_sendtrap == 1 && cfg->IsSnmpEnabled();
        case 4: return server.issend_slack == 1 && cfg->IsSendToSlack();
        default: return server.issend_pagerduty == 1 && cfg->IsSendToPagerDuty();
        }
    };
    const char* name = server.name.GetText();
    auto send = [&](int channel, const std::vector<Change>& list, int64_t when) {
        // The senders take a dictionary, so the plain list is turned back into one. Nothing here
        // deletes the ConfigChange objects; the DeleteEntry mode leaves that to the dictionary.
        qxDictionary set(1, qxDictionary::DeleteEntry);
        for (const Change& c : list) set.Insert(c.name.c_str(), new ConfigChange(c.previous.c_str(), c.current.c_str()));
        switch (channel) {
        case 1: return SendConfigChangeMail(set, name, when);
        case 2: return SendConfigChangeTrap(set, when);
        case 4: return SendConfigChangeSlackMessage(set, name, server.slack_rulename.GetText(), when);
        default: return SendConfigChangePagerDutyEvent(set, name, server.pager_duty_rulename.GetText(), when);
        }
    };

    // What earlier collections' sets still owe, oldest first.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The loop header does not advance: erase already gives the next entry, and only an entry that
    // is kept moves the iterator on.
    for (auto it = notices.owed.begin(); it != notices.owed.end();) {
        if (Stopped()) return;
        if (!channelOn(it->channel)) {
            // Switched off (or notification off): nothing to deliver to any more.
            it = notices.owed.erase(it);
            continue;
        }
        // The age is checked before sending, so an entry that has reached the limit is logged and
        // counted as given up without another attempt.
        if (now - it->found >= kNoticeRetrySeconds) {
            qxLogError(kSource, __LINE__, -1, name,
                       "The configuration change notice of %s was not delivered on %s within %lld hours: no longer "
                       "sent",
                       EventTimeText(it->found).c_str(), NoticeChannelName(it->channel),
                       static_cast<long long>(kNoticeRetrySeconds / 3600));
            cfg->NoteNoticeGivenUp();
            it = notices.owed.erase(it);
            continue;
        }
        // The original time goes along, so a late notice still states when the change was found.
        // An entry that fails again keeps its place and its age.
        if (send(it->channel, it->changes, it->found))
            it = notices.owed.erase(it);
        else
            ++it;
    }

    if (!changes || !changes->Count()) return;
    const std::vector<Change> list = Changes(*changes);
    // Settled once for all channels, so they state the same time even if a slow send lies between
    // them, and a later retry repeats it.
    const int64_t when = found ? found : now;
    for (int channel : {1, 2, 4, 5}) {
        if (Stopped()) return;
        // A channel that is off owes nothing, and one that delivered is done. If mail fails and
        // Slack succeeds, only mail gets an entry, and the retry does not repeat the Slack
        // message.
        if (!channelOn(channel) || send(channel, list, when)) continue;
        OwedNotices::Owed owed;
        owed.channel = channel;
        owed.found = when;
        // Copied rather than moved, since the channels still to come in this loop need the same
        // list.
        owed.changes = list;
        notices.owed.push_back(std::move(owed));
    }
    // The syslog form delivers nothing (there is no syslog delivery); its switch is only asked.
    if (on && server.write_to_syslog == 1 && cfg->IsWriteToSyslog()) SendConfigChangeSysLog(*changes);
}
