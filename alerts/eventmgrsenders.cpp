// EventMgr: the alert senders of a notifier round, in the order mail, SNMP trap, Slack and
// PagerDuty. Each takes from the events store what is due on its channel, adds what it owns
// (closing markup, low-disk lines, the webhook envelopes), delivers it and, only when every
// delivery of the round on that channel succeeded, records once what was sent. A channel that is
// not configured counts as a success.
#include <string.h>
#include <strings.h>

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
#include "src/qxhttpclient.h"
#include "src/qxjson.h"
#include "src/qxlogger.h"
#include "src/qxmail.h"
#include "src/qxsnmptrap.h"
#include "src/qxsocket.h"
#include "src/qxsshparams.h"
#include "src/qxstring.h"
#include "src/qxthread.h"
#include "src/qxutil.h"

namespace {

const char kSource[] = "eventmgr.cpp";
const char kDefaultPagerDutyUrl[] = "https://events.pagerduty.com/generic/2010-04-15/create_event.json";
using notify::kLowDiskHeading;
// The leading space is deliberate: callers put the sentence directly after the heading, so mail,
// trap and Slack text read as heading, space, sentence. The one %s takes the place name chosen in
// LowDiskSentences.
const char kLowDiskSentence[] = " You are running low on disk space on Ulmira's %s location.";
// Longer PagerDuty descriptions are cut to this many bytes, at a word.
constexpr size_t kMaxDescription = 1024;
// The low-disk variable added to every alert trap, after the ten of the event.
const uint32_t kLowDiskTrapOid[] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1, 1, 24, 0};

using notify::Json;
using notify::LowDiskSentences;
using notify::RecipientLists;
using notify::StopRequested;
using notify::Url;

}  // namespace

namespace notify {

const char kLowDiskHeading[] = "Low Disk Space:";

// Escapes text for use inside a JSON string literal. The surrounding quotes are not added, so the
// payload builders write them around each call. The text is passed as a C string and therefore
// ends at its first NUL byte.
std::string Json(const std::string& text) {
    qxString escaped(text.c_str());
    escaped.EscapeJSON();
    return escaped.GetText();
}

// Escapes a whole value for a form-encoded body. The Slack sender runs it over the finished JSON,
// so that an & or = inside the message is not read as form syntax.
std::string Url(const std::string& text) {
    qxString escaped(text.c_str());
    escaped.EscapeURL(0);
    return escaped.GetText();
}

// Polls without blocking, since the wait time is 0. A null event is allowed and leaves just the
// stop state of the current thread to decide. The void pointer lets the function serve as the
// callback of qxHttpClient::StopScope, which hands back the stop event given to it.
bool StopRequested(void* stop) {
    return (stop && static_cast<qxEvent*>(stop)->Wait(0)) || ConfigMgr::IsCurrentThreadStopSignalled();
}

// Returns zero, one or two sentences, the configuration location before the data store. A place
// whose disk is not low stays a null pointer and is skipped, so an empty result means the senders
// add nothing.
std::vector<std::string> LowDiskSentences() {
    std::vector<std::string> out;
    if (!g_ConfigMgr) return out;
    const char* places[2] = {g_ConfigMgr->IsConfigDirDiskLow() ? "configuration files" : nullptr,
                             g_ConfigMgr->IsDataDirDiskLow() ? "data store" : nullptr};
    for (const char* place : places) {
        if (!place) continue;
        qxString sentence;
        sentence.Sprintf(kLowDiskSentence, place);
        out.push_back(sentence.GetText());
    }
    return out;
}

// Reads to_email in one of two forms. Text without a brace is a plain recipient list and goes to
// all alone; otherwise it is parsed as JSON with the members All, Critical, Warning and, if asked
// for, Other. An output is written just when its member is found, so callers pass in empty
// strings.
void RecipientLists(const ConnectionDetails& server, std::string& all, std::string& critical, std::string& warning,
                    std::string* other) {
    const char* text = server.to_email.GetText();
    if (!strchr(text, '{')) {
        all = text;
        return;
    }
    qxJson doc;
    // Text that has a brace but does not parse is logged and leaves the outputs as the caller set
    // them, so the mail sender then works with three empty lists.
    if (!doc.Parse(text)) {
        qxString error;
        doc.GetError(error);
        qxLogError(kSource, __LINE__, -1, server.name.GetText(), "%s", error.GetText());
        return;
    }
    qxString value;
    if (doc.GetString("All", value)) all = value.GetText();
    value.Clear();
    if (doc.GetString("Critical", value)) critical = value.GetText();
    value.Clear();
    if (doc.GetString("Warning", value)) warning = value.GetText();
    value.Clear();
    if (other && doc.GetString("Other", value)) *other = value.GetText();
}

std::string ServerUrl(const std::string& hostAddress) {
    qxString listen, cert, key;
    int port = 5555;
    if (g_ConfigMgr) {
        g_ConfigMgr->ReadIniString("Listen_address", "", listen, 64);
        g_ConfigMgr->ReadIniString("Https_cert_file", "", cert, 1024);
        g_ConfigMgr->ReadIniString("Https_key_file", "", key, 1024);
        port = g_ConfigMgr->GetPort();
    }
    // Trimmed before the tests below, because a setting holding nothing but blanks would otherwise
    // count as a listen address or as a configured certificate.
    listen.Trim();
    cert.Trim();
    key.Trim();
    // Listening on every address, any of them leads here: this machine's own. The port speaks
    // TLS only with both a certificate and its key.
    const bool one = listen.GetLength() && strcmp(listen.GetText(), "0.0.0.0") != 0;
    const bool tls = cert.GetLength() && key.GetLength();
    return std::string(tls ? "https://" : "http://") + (one ? listen.GetText() : hostAddress) + ":" +
           std::to_string(port);
}

// The sentence is inserted as HTML without escaping, so it has to be free of markup characters, as
// the fixed texts of LowDiskSentences are.
std::string LowDiskMailDiv(const std::string& sentence) {
    qxString div;
    div.Sprintf("<div style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:10px;                 "
                "                       color:red;font-style:italic;\"><b>%s</b>%s</div>",
                kLowDiskHeading, sentence.c_str());
    return div.GetText();
}

// Starts from this machine's name, or an empty string if that is null, and replaces it just when
// snmp_from is 1. The SSH host is taken only if the MySQL host is a loopback name and the
// connection type is 1, because a loopback name says nothing to the receiver of the trap.
std::string TrapAgent(const ConnectionDetails& server, const SnmpDetails& snmp, const char* hostName) {
    std::string agent = hostName ? hostName : "";
    if (snmp.snmp_from == 1) {
        agent = server.mysql.GetHost();
        if ((agent == "localhost" || agent == "127.0.0.1") && server.mysql.GetConnectionType() == 1) {
            qxSshParams ssh;
            server.mysql.GetSshParams(ssh);
            agent = ssh.GetHost();
        }
    }
    return agent;
}

}  // namespace notify

namespace {

// Masks every http(s) URL's path ("https://host/xxxxxxxxx") in text.
void MaskUrlPaths(std::string& text) {
    // Everything before this position is done. Each turn of the loop moves it past the "http" just
    // found, so the scan ends even when a replacement changes the length of the text.
    size_t from = 0;
    while (true) {
        size_t http = text.find("http", from);
        if (http == std::string::npos) break;
        size_t scheme = text.find("://", http);
        // The separator has to follow at once: 4 characters after the start for "http", 5 for
        // "https". Further away, the match was only a word that contains "http" and a later URL
        // owns the separator, so the search resumes just behind that word.
        if (scheme == std::string::npos || scheme > http + 5) {
            from = http + 4;
            continue;
        }
        size_t host = scheme + 3;
        size_t slash = host;
        while (slash < text.size() && text[slash] != '/' && text[slash] != '"' && text[slash] != ' ' &&
               text[slash] != '\\')
            ++slash;
        size_t end = slash;
        while (end < text.size() && text[end] != '"' && text[end] != ' ' && text[end] != '\\' && text[end] != '\n')
            ++end;
        if (slash < text.size() && text[slash] == '/' && end > slash + 1) {
            text.replace(slash + 1, end - slash - 1, "xxxxxxxxx");
            // The slash plus the nine mask characters make 10, which puts the end just behind the
            // replacement whatever the length of the old path.
            end = slash + 10;
        }
        from = end;
    }
}

// The rows of a Slack or PagerDuty rule by alert type (1 All, 2 Critical, 3 Warning; others are
// not alerts). The Slack message flags of the lists that got rows.
int SortRules(const NotificationRuleMap& rows, std::vector<const NotificationRuleRow*>& all,
              std::vector<const NotificationRuleRow*>& critical, std::vector<const NotificationRuleRow*>& warning) {
    int flags = 0;
    // The lists receive pointers into the map, not copies, so the map must outlive them and keep
    // its entries. A result of 0 means that no row had an alert type the senders can use.
    for (const auto& item : rows) {
        const NotificationRuleRow& row = item.second;
        if (row.alertType == 1) all.push_back(&row), flags |= kSlackAll;
        else if (row.alertType == 2) critical.push_back(&row), flags |= kSlackCritical;
        else if (row.alertType == 3) warning.push_back(&row), flags |= kSlackWarning;
    }
    return flags;
}

// One POST of a webhook or events call. false, with message set and logged, when the exchange
// failed (failed followed by the client's error) or the answer was empty (empty).
bool PostForAnswer(qxHttpClient& client, const char* url, const char* contentType, const char* body,
                   const std::string& failed, const char* empty, qxString& message, const char* serverName) {
    // The header has to be added before the request goes out. A true result says only that some
    // answer arrived; whether it means success is left to the caller, since Slack and PagerDuty
    // answer in different forms.
    client.AddHeader((std::string("Content-Type: ") + contentType).c_str());
    if (!client.Request(url, "POST", body)) {
        message.SetAs((failed + client.GetErrorText()).c_str());
    } else if (client.GetResponseLength() == 0) {
        message.SetAs(empty);
    } else {
        return true;
    }
    qxLogError(kSource, __LINE__, -1, serverName, "%s", message.GetText());
    return false;
}

// The events.data connection of the thread ending a round: the four senders of a round select
// and write back on one connection, closed when the round ends (EventMgr::CloseSenderConnection).
EventsConnection* RoundConnection() {
    thread_local EventsConnection connection;
    return &connection;
}

}  // namespace

// Closes the connection of the calling thread only, as each thread has its own. It must therefore
// run on the thread that ran the senders, after the last of them has written its status back.
void EventMgr::CloseSenderConnection() { RoundConnection()->Close(); }

namespace notify {

bool IsPagerDutyV2(const char* url) {
    std::string path = url ? url : "";
    // The query or fragment goes first, then trailing slashes, so a path ending in
    // "/v2/enqueue/?x=1" is still recognised. The other order would leave the slash that stood
    // before the question mark.
    const size_t query = path.find_first_of("?#");
    if (query != std::string::npos) path.resize(query);
    while (!path.empty() && path.back() == '/') path.pop_back();
    static const char kEnqueue[] = "/v2/enqueue";
    // The length test comes first because the pointer below steps back 11 characters from the end,
    // which would fall before the start of a shorter path.
    return path.size() >= sizeof kEnqueue - 1 &&
           strcasecmp(path.c_str() + path.size() - (sizeof kEnqueue - 1), kEnqueue) == 0;
}

// Renders one event in the format its URL calls for. The details argument holds ready JSON members
// without their braces, already escaped by SendPagerDutyNotification, and is inserted as it is. An
// event without an incident key goes out as a trigger, whatever its type, because a resolve has to
// name the incident it ends.
std::string PagerDutyPayload(const char* url, const PagerDutyContent& content, const std::string& details,
                             const std::string& serviceKey) {
    // A Stable notice of an alert, or its close by hand, resolves the incident its alert opened;
    // every other event is a trigger, which the incident key folds into the open incident
    // (reminders included).
    const bool resolve = !content.incidentKey.empty() &&
                         (content.resolve || strcasecmp(content.type.c_str(), "Stable") == 0 ||
                          strcasecmp(content.type.c_str(), "Closed") == 0);
    // Cut before escaping, so the limit counts bytes of the plain text and the cut cannot split a
    // JSON escape sequence.
    const std::string description = CutAtWord(content.description, kMaxDescription);
    const std::string clientUrl = content.clientUrl.empty()
                                      ? "http://" + content.host + ":" + std::to_string(content.port)
                                      : content.clientUrl;
    // The older format names its members event_type, service_key and incident_key; the v2 format
    // carries the same values as event_action, routing_key and dedup_key. A change to the content
    // usually has to be made in both branches.
    if (!IsPagerDutyV2(url)) {
        std::string payload = "{\"client\": \"Ulmira\",\"client_url\": \"" + Json(clientUrl) +
                              "\",\"description\": \"" + Json(description) + "\",\"details\": {" + details +
                              "}, \"event_type\": \"" + (resolve ? "resolve" : "trigger") + "\", \"service_key\": \"" +
                              Json(serviceKey) + "\"";
        if (!content.incidentKey.empty()) payload += ", \"incident_key\": \"" + Json(content.incidentKey) + "\"";
        return payload + "}";
    }
    std::string payload = "{\"routing_key\": \"" + Json(serviceKey) + "\", \"event_action\": \"" +
                          (resolve ? "resolve" : "trigger") + "\"";
    if (!content.incidentKey.empty()) payload += ", \"dedup_key\": \"" + Json(content.incidentKey) + "\"";
    const char* type = content.type.c_str();
    // Types other than Critical and Warning, Stable and Closed among them, are sent as "info". The
    // comparison ignores case.
    const char* severity = strcasecmp(type, "Critical") == 0 ? "critical"
                           : strcasecmp(type, "Warning") == 0 ? "warning"
                                                              : "info";
    // An event time of 0 or less means that none is known, and the current time stands in for it.
    const time_t when = content.eventTime > 0 ? static_cast<time_t>(content.eventTime) : time(nullptr);
    payload += ", \"client\": \"Ulmira\", \"client_url\": \"" + Json(clientUrl) + "\", \"payload\": {\"summary\": \"" +
               Json(description) + "\", \"source\": \"" + Json(content.host) + "\", \"severity\": \"" + severity +
               "\", \"timestamp\": \"" + Json(EventTimeIso(when)) + "\", \"custom_details\": {" + details + "}}}";
    return payload;
}

}  // namespace notify

// Works on a copy, so the payload that was sent is unaffected. Key values are masked first, then
// the URL paths of the result.
std::string EventMgr::MaskSecretsForLog(const std::string& text) {
    std::string out = text;
    // "service_key" or "routing_key": "<key>" (any blanks around the colon) -> the key's masked form.
    for (const char* member : {"\"service_key\"", "\"routing_key\""}) {
        size_t from = 0;
        while (true) {
            size_t name = out.find(member, from);
            if (name == std::string::npos) break;
            size_t open = out.find('"', out.find(':', name + strlen(member)) + 1);
            if (open == std::string::npos) break;
            // Finds the closing quote of the value. A backslash skips two characters, so in ab\"c
            // the escaped quote does not end the key early and leave its tail in the log.
            size_t close = open + 1;
            while (close < out.size() && out[close] != '"') close += out[close] == '\\' ? 2 : 1;
            // A backslash as the very last character makes the loop step one past the end, so the
            // position is pulled back before the length is computed from it.
            if (close > out.size()) close = out.size();
            const std::string masked = ConfigMgr::MaskSecret(out.substr(open + 1, close - open - 1));
            out.replace(open + 1, close - open - 1, masked);
            // Resumes behind the closing quote, counted with the masked length because the
            // replacement may be shorter or longer than the key.
            from = open + 1 + masked.size() + 1;
        }
    }
    MaskUrlPaths(out);
    return out;
}

namespace notify {

// Returns 1 when the mail was handed over and 0 otherwise; in both cases status receives a text
// ending in a line break. It touches no EventMgr state, which is why SendMail wraps it to publish
// that text.
int SendSmtpMail(const SmtpDetails& smtp, const char* subjectText, const char* recipients, const char* textBody,
                 const char* htmlBody, const char* serverName, qxString& status) {
    qxMail mail(g_MainLog, serverName);
    if (!recipients || !*recipients) {
        status.SetAs("Invalid 'To Email' address!\r\n");
        return 0;
    }
    // Ports outside 1 to 65535 fall back to 25. Without the check the cast below would wrap,
    // turning 70000 into 4464.
    const int port = smtp.port > 0 && smtp.port < 65536 ? smtp.port : 25;
    mail.SetServer(smtp.host.GetText(), static_cast<uint16_t>(port));
    mail.SetFromName(smtp.from_name.GetText());
    if (smtp.reply_email.GetLength()) mail.SetReplyTo(smtp.reply_email.GetText());
    mail.SetFrom(smtp.from_email.GetText());
    mail.SetTo(recipients);
    mail.SetSecurity(smtp.encryption.GetText());
    mail.SetAuth(smtp.auth);
    mail.SetTextBody(textBody);
    mail.SetHtmlBody(htmlBody);
    // The whole subject goes out on one header line (one past 512 bytes ends at a word).
    if (subjectText && *subjectText) mail.SetSubject(subjectText);
    // Account name and password are handed to the mail object only for auth value 1; other values
    // are still passed on through SetAuth.
    if (smtp.auth == 1) {
        mail.SetUser(smtp.acc_name.GetText());
        mail.SetPassword(smtp.acc_pwd.GetText());
    }
    if (mail.SendMail()) {
        status.SetAs("Mail sent successfully\r\n");
        return 1;
    }
    status.SetAs((std::string(mail.GetErrorText()) + "\r\n").c_str());
    return 0;
}

}  // namespace notify

int EventMgr::SendMail(const SmtpDetails& smtp, const char* subjectText, const char* recipients, const char* textBody,
                       const char* htmlBody, const char* serverName) {
    qxString status;
    const int sent = notify::SendSmtpMail(smtp, subjectText, recipients, textBody, htmlBody, serverName, status);
    // Stores the outcome in the object, from where ProcessMailNotifications reads it back to log a
    // failure.
    SetStatusText(status.GetText());
    return sent;
}

int EventMgr::ProcessMailNotifications() {
    if (IsStopSignalled()) return 1;
    const ConnectionDetails& server = GetServerDetails();
    SmtpDetails smtp;
    if (!g_ConfigMgr || !g_ConfigMgr->GetSmtpDetails(smtp)) return 1;

    std::string all, critical, warning;
    RecipientLists(server, all, critical, warning);
    MailDictionary mails;
    NotifiedEvents notified;
    // Fills mails with one unfinished body per recipient group and notified with the events behind
    // them. Both belong together: notified is what gets recorded after the sending.
    EventDBMgr::GetMailDetails(server, mails, notified, all.c_str(), critical.c_str(), warning.c_str(),
                               GetStopEvent(), RoundConnection());
    if (IsStopSignalled()) return 1;
    if (mails.empty()) {
        // With nothing to mail, the collected events are still written back, under channel number
        // 1, and the round counts as a success.
        EventDBMgr::UpdateNotifyStatusInEventTable(server, notified, 1, GetStopEvent(), RoundConnection());
        return 1;
    }

    const std::vector<std::string> lowDisk = LowDiskSentences();
    int allSent = 1;
    for (auto& entry : mails) {
        const std::string& key = entry.first;
        MailBody& mail = entry.second;
        // A key is either one of the three group names, replaced below by its configured list, or
        // itself the recipient list. A group name whose list is empty is skipped without counting
        // as a failure.
        std::string recipients = key;
        if (strcasecmp(key.c_str(), "All") == 0) recipients = all;
        else if (strcasecmp(key.c_str(), "Critical") == 0) recipients = critical;
        else if (strcasecmp(key.c_str(), "Warning") == 0) recipients = warning;
        if (recipients.empty() && (strcasecmp(key.c_str(), "All") == 0 || strcasecmp(key.c_str(), "Critical") == 0 ||
                                   strcasecmp(key.c_str(), "Warning") == 0))
            continue;
        // The body arrives with its table still open. It has to be closed before the low-disk
        // blocks are added, and the document end must come last.
        mail.html += "</table><br>";
        mail.text += "\r\n";
        for (const std::string& sentence : lowDisk) {
            mail.html += notify::LowDiskMailDiv(sentence);
            mail.html += "<br>";
            mail.text += std::string(kLowDiskHeading) + sentence + "\r\n";
        }
        mail.html += "</body></html>";
        // Leaves before the write-back below, so a stop in the middle of the round records none of
        // its events.
        if (IsStopSignalled()) return allSent;
        if (!SendMail(smtp, mail.subject.c_str(), recipients.c_str(), mail.text.c_str(), mail.html.c_str(), server.name.GetText())) {
            qxString status;
            GetStatusText(status);
            qxLogError(kSource, __LINE__, -1, server.name.GetText(), "%s", status.GetText());
            // One failure does not end the loop, so the remaining recipients still get their mail.
            // It does hold back the record for the whole round: with three mails and one failure,
            // none of the events is marked.
            allSent = 0;
        }
    }
    if (allSent) EventDBMgr::UpdateNotifyStatusInEventTable(server, notified, 1, GetStopEvent(), RoundConnection());
    return allSent;
}

int EventMgr::ProcessTrapNotifications() {
    if (IsStopSignalled()) return 1;
    const ConnectionDetails& server = GetServerDetails();
    qxString hostName, hostAddress;
    GetHostNameAndAddress(hostName, hostAddress);
    SnmpDetails snmp;
    if (!g_ConfigMgr || !g_ConfigMgr->GetSnmpDetails(snmp)) return 1;
    qxSnmpTrapMgr* traps = qxSnmpTrapMgr::GetInstance();
    traps->SetLogger(g_MainLog);

    qxSnmpSession session;
    // The target, community and version are set before GetTrapDetails fills the same session with
    // the traps that are due.
    session.Configure(snmp.snmp_target.GetText(), snmp.snmp_port, snmp.snmp_community.GetText(), snmp.snmp_version);
    NotifiedEvents notified;
    EventDBMgr::GetTrapDetails(server, session, notified, GetStopEvent(), RoundConnection());
    if (IsStopSignalled()) return 1;
    if (session.GetTrapCount() == 0) {
        // Nothing to send, but a recovery no longer due is cleared from what the channel owes.
        if (!notified.empty())
            EventDBMgr::UpdateNotifyStatusInEventTable(server, notified, 2, GetStopEvent(), RoundConnection());
        return 1;
    }

    // The agent address: the monitored server's MySQL host when asked for (its SSH host when
    // MySQL is reached through a tunnel on the far side's loopback), else this machine.
    const std::string agent = notify::TrapAgent(server, snmp, hostName.GetText());
    const std::vector<std::string> lowDisk = LowDiskSentences();
    int allSent = 1;
    // The session keeps a current trap: AddVariable extends the one the loop stands on, and Send
    // goes out before the loop moves on. The low-disk variables therefore have to be added first.
    for (session.FirstTrap(); !session.IsTrapEnd(); session.NextTrap()) {
        for (const std::string& sentence : lowDisk) {
            const std::string text = std::string(kLowDiskHeading) + sentence;
            session.AddVariable(kLowDiskTrapOid, sizeof kLowDiskTrapOid / sizeof kLowDiskTrapOid[0],
                                kSnmpTypeOctetString, text.c_str());
        }
        if (IsStopSignalled()) {
            session.ClearTraps();
            return allSent;
        }
        // A result of -1 is the failure value. The loop goes on to the next trap, but the round is
        // then not recorded.
        if (traps->Send(session, kQorvalTrapEnterprise, kQorvalTrapEnterpriseLength, 1, agent.c_str()) == -1) {
            SetStatusText((std::string(session.GetErrorText()) + "\r\n").c_str());
            allSent = 0;
        } else {
            SetStatusText("SNMP Trap sent successfully\r\n");
        }
    }
    session.ClearTraps();
    if (allSent) EventDBMgr::UpdateNotifyStatusInEventTable(server, notified, 2, GetStopEvent(), RoundConnection());
    return allSent;
}

bool EventMgr::SendSlackMessage(const NotificationRuleRow& rule, const char* payload, qxString& message,
                                const char* ruleName, const char* serverName, const char* routine) {
    qxHttpClient client(g_MainLog);
    const std::string failed = std::string(routine) + ": Sending Message Failed For Rule " +
                               (ruleName ? ruleName : "") + " -- ";
    const std::string empty = std::string(routine) + ": Sending message failed no response from server.";
    if (!PostForAnswer(client, rule.target.c_str(), "application/x-www-form-urlencoded", payload, failed,
                       empty.c_str(), message, serverName))
        return false;
    // A Slack webhook confirms with the plain word "ok". Another answer is an error text and is
    // copied into message, where ProcessSlackNotifications looks for "invalid_payload".
    if (strcasecmp(client.GetResponse(), "ok") == 0) return true;
    message.Sprintf("%s: Sending Message Failed For Rule %s -- %s", routine, ruleName ? ruleName : "",
                    client.GetResponse());
    qxLogError(kSource, __LINE__, -1, serverName, "%s", message.GetText());
    return false;
}

int EventMgr::ProcessSlackNotifications() {
    if (IsStopSignalled()) return 1;
    const ConnectionDetails& server = GetServerDetails();
    if (!g_ConfigMgr) return 1;
    NotificationRuleMap rows;
    g_ConfigMgr->GetSlackRuleRows(server.slack_rulename.GetText(), rows);
    if (rows.empty()) return 1;
    std::vector<const NotificationRuleRow*> allRules, criticalRules, warningRules;
    // The flags tell GetEventsContent which of the three message lists have a rule to receive
    // them. With no flag set there is no receiver and the events store is not read.
    const int flags = SortRules(rows, allRules, criticalRules, warningRules);
    if (!flags) return 1;

    SlackContentDictionary messages;
    NotifiedEvents notified;
    EventDBMgr::GetEventsContent(server, notified, &messages, nullptr, flags, GetStopEvent(), RoundConnection());
    if (IsStopSignalled()) return 1;

    std::string footer;
    // The footer is the same for each message of the round, so it is built once, with one line per
    // low disk, and is empty when none is low.
    for (const std::string& sentence : LowDiskSentences()) footer += std::string(kLowDiskHeading) + sentence + "\n";
    // While this object lives, HTTP requests can be interrupted through StopRequested. It must
    // stay in scope for the whole sending loop.
    qxHttpClient::StopScope stopScope(&StopRequested, GetStopEvent());

    int allSent = 1;
    for (const auto& entry : messages) {
        const SlackContent& content = entry.second;
        if (content.body.empty()) continue;
        if (IsStopSignalled()) return allSent;
        // The worst event in the message decides: one critical event gives red even beside
        // warnings, warnings alone give yellow, and the rest is green.
        const char* colour = content.hasCritical == 1 ? "#C82506" : content.hasWarning == 1 ? "#F0BB2B" : "#00882B";
        const std::vector<const NotificationRuleRow*>& rules = strcasecmp(entry.first.c_str(), "Critical") == 0
                                                                   ? criticalRules
                                                                   : strcasecmp(entry.first.c_str(), "Warning") == 0
                                                                         ? warningRules
                                                                         : allRules;
        for (const NotificationRuleRow* rule : rules) {
            // Values are escaped for JSON here and the finished document for the form body below.
            // The order matters, because the receiver undoes the form encoding first and then
            // parses the JSON.
            const std::string json = "{\"channel\": \"" + Json(rule->channel) + "\" , \"text\": \"*" +
                                     Json(content.title) + "*\", \"attachments\": [{ \"text\": \"" +
                                     Json(content.body) + "\",\"footer\": \"" + Json(footer) +
                                     "\",\"color\": \"" + colour + "\"}], \"mrkdwn\": \"true\"}";
            const std::string payload = "payload=" + Url(json);
            qxString message;
            if (SendSlackMessage(*rule, payload.c_str(), message, rule->rule.c_str(), server.name.GetText())) {
                SetStatusText("Slack message sent successfully\r\n");
            } else {
                SetStatusText(message.GetText());
                allSent = 0;
                // The payload is logged only when Slack rejected its form, since that is the error
                // its content can explain. It goes through MaskSecretsForLog first.
                if (strcasestr(message.GetText(), "invalid_payload")) {
                    qxLogError(kSource, __LINE__, -1, server.name.GetText(), "Payload");
                    qxLogError(kSource, __LINE__, -1, server.name.GetText(), "%s", MaskSecretsForLog(payload).c_str());
                }
            }
        }
    }
    if (!allSent) return 0;
    // The Slack channel is recorded as number 4, after each message has reached each of its rules.
    EventDBMgr::UpdateNotifyStatusInEventTable(server, notified, 4, GetStopEvent(), RoundConnection());
    return 1;
}

bool EventMgr::SendPagerDutyNotification(const PagerDutyContent& content, const char* serviceKey, qxString& message,
                                         const char* serverName, const char* routine, long timeoutMs) {
    // Joins the pairs into JSON members: Value/5 and Alert Type/Critical become "Value":
    // "5","Alert Type": "Critical". The comma is written before each member but the first, and
    // PagerDutyPayload adds the braces.
    std::string details;
    for (const auto& member : content.details) {
        if (!details.empty()) details += ",";
        details += "\"" + Json(member.first) + "\": \"" + Json(member.second) + "\"";
    }
    qxString url;
    if (g_ConfigMgr) g_ConfigMgr->ReadIniString("PagerDuty_events_url", kDefaultPagerDutyUrl, url, 1024);
    // A setting that is present but empty also leads to the default address. The final URL decides
    // the payload format as well as the destination, so it must be settled before the payload is
    // built.
    if (!url.GetLength()) url.SetAs(kDefaultPagerDutyUrl);
    const std::string payload = notify::PagerDutyPayload(url.GetText(), content, details, serviceKey ? serviceKey : "");

    qxHttpClient client(g_MainLog);
    // A timeout of 0 or less leaves the client's own timeouts in force. Callers that compute a
    // remaining time must therefore not pass on a value that has run out.
    if (timeoutMs > 0) client.SetTimeouts(timeoutMs, timeoutMs);
    const std::string empty = std::string(routine) + ": Sending Notification Failed -- no response from server!";
    if (!PostForAnswer(client, url.GetText(), "application/json", payload.c_str(),
                       std::string(routine) + ": Sending notification failed: ", empty.c_str(), message, serverName))
        return false;
    qxJson reply;
    qxString status, replyMessage;
    // Delivery counts only if the answer parses as JSON and its status is "success"; an answer
    // that merely arrived is not enough.
    if (reply.Parse(client.GetResponse()) && reply.GetString("status", status) &&
        strcasecmp(status.GetText(), "success") == 0)
        return true;
    reply.GetString("message", replyMessage);
    message.Sprintf("%s: Sending Notification Failed -- %s!", routine, replyMessage.GetText());
    qxLogError(kSource, __LINE__, -1, serverName, "%s", message.GetText());
    qxLogError(kSource, __LINE__, -1, serverName, "Payload");
    // The payload contains the service key, so the log gets the masked copy.
    qxLogError(kSource, __LINE__, -1, serverName, "%s", MaskSecretsForLog(payload).c_str());
    return false;
}

int EventMgr::ProcessPagerDutyNotifications() {
    if (!g_ConfigMgr) return 1;
    const ConnectionDetails& server = GetServerDetails();
    qxString subject;
    g_ConfigMgr->GetAlertSubject(subject);
    qxString hostName, hostAddress;
    GetHostNameAndAddress(hostName, hostAddress);
    NotificationRuleMap rows;
    g_ConfigMgr->GetPagerDutyRuleRows(server.pager_duty_rulename.GetText(), rows);
    if (rows.empty()) return 1;
    std::vector<const NotificationRuleRow*> allRules, criticalRules, warningRules;
    if (!SortRules(rows, allRules, criticalRules, warningRules)) return 1;
    if (IsStopSignalled()) return 1;

    PagerDutyContentDictionary events;
    NotifiedEvents notified;
    // The same query serves Slack and PagerDuty. A null dictionary leaves the Slack side out, and
    // the Slack message flags are therefore 0.
    EventDBMgr::GetEventsContent(server, notified, nullptr, &events, 0, GetStopEvent(), RoundConnection());
    if (IsStopSignalled()) return 1;

    qxHttpClient::StopScope stopScope(&StopRequested, GetStopEvent());
    const int port = g_ConfigMgr->GetPort();
    int allSent = 1;
    // Sends one event to a list of rules. A failed rule clears allSent for the round, but the
    // other rules are still tried.
    auto send = [&](const std::vector<const NotificationRuleRow*>& rules, const PagerDutyContent& content) {
        for (const NotificationRuleRow* rule : rules) {
            qxString message;
            if (!SendPagerDutyNotification(content, rule->target.c_str(), message, server.name.GetText())) {
                SetStatusText(message.GetText());
                allSent = 0;
            }
        }
    };
    const std::string clientUrl = notify::ServerUrl(hostAddress.GetText());
    for (auto& entry : events) {
        PagerDutyContent& content = entry.second;
        // Replaces the stored description with the alert subject built around it. This must happen
        // once per event and before the first send, as a second pass would wrap the text again.
        content.description = FillAlertTemplate(subject.GetText(), content.type.c_str(), server.name.GetText(),
                                                server.mysql.GetHost(), content.description.c_str());
        content.host = hostAddress.GetText();
        content.port = port;
        content.clientUrl = clientUrl;
        send(allRules, content);
        const char* type = content.type.c_str();
        // A recovery or a close by hand goes to the rules its alert's trigger went to.
        const bool stable = strcasecmp(type, "Stable") == 0 || strcasecmp(type, "Closed") == 0 || content.resolve;
        // At most one of the two severity lists is served, in addition to the rules for all
        // alerts. A Stable event whose alert was both critical and warning goes to the critical
        // rules if there are some, otherwise to the warning rules.
        if (!criticalRules.empty() &&
            (strcasecmp(type, "Critical") == 0 || (stable && content.stableAfterCritical == 1)))
            send(criticalRules, content);
        else if (!warningRules.empty() &&
                 (strcasecmp(type, "Warning") == 0 || (stable && content.stableAfterWarning == 1)))
            send(warningRules, content);
    }
    if (!allSent) return 0;
    // PagerDuty is recorded as channel number 5, and only after a round without a failed send.
    EventDBMgr::UpdateNotifyStatusInEventTable(server, notified, 5, GetStopEvent(), RoundConnection());
    return 1;
}

// Closes the PagerDuty incidents still open for a server that is being deleted and returns how
// many were resolved at each rule they were sent to. Failures are logged and do not stop the work,
// and the total time is bounded.
int EventMgr::ResolveIncidentsOfDeletedServer(const ConnectionDetails& server) {
    if (!g_ConfigMgr) return 0;
    const char* name = server.name.GetText();
    NotificationRuleMap rows;
    g_ConfigMgr->GetPagerDutyRuleRows(server.pager_duty_rulename.GetText(), rows);
    std::vector<const NotificationRuleRow*> allRules, criticalRules, warningRules;
    SortRules(rows, allRules, criticalRules, warningRules);
    std::vector<EventDBMgr::OpenIncident> incidents;
    // Asked before the rules are judged, so the error about a rule without rows is logged only
    // when there really are open incidents.
    if (!EventDBMgr::GetOpenIncidents(server, incidents) || incidents.empty()) return 0;
    if (allRules.empty() && criticalRules.empty() && warningRules.empty()) {
        qxLogError(kSource, __LINE__, -1, name,
                   "Delete: %zu open PagerDuty incident(s) of '%s' not resolved: its PagerDuty rule has no rows",
                   incidents.size(), name);
        return 0;
    }
    qxString subject;
    g_ConfigMgr->GetAlertSubject(subject);
    qxString hostName, hostAddress;
    GetHostNameAndAddress(hostName, hostAddress);
    const std::string clientUrl = notify::ServerUrl(hostAddress.GetText());
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The deadline covers all incidents together. It uses the steady clock, so a change of the
    // system time cannot stretch or shorten it; the wall clock above serves only as the event
    // time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeleteResolveBoundMs);
    int resolved = 0;
    size_t left = 0;
    for (const EventDBMgr::OpenIncident& incident : incidents) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Goes on counting instead of leaving the loop, so the log below can tell how many
            // incidents were not attempted.
            ++left;
            continue;
        }
        PagerDutyContent content;
        content.type = "Closed";
        content.resolve = 1;
        content.eventTime = now;
        // PagerDuty matches a resolve to its incident by this key, so it has to be the same key
        // that the alert's trigger carried.
        content.incidentKey = IncidentKey(server, incident.groupId, incident.counterId);
        // A group or counter whose name is empty is shown by its number, so the description and
        // details still identify it.
        const std::string group = incident.group.empty() ? std::to_string(incident.groupId) : incident.group;
        const std::string counter = incident.name.empty() ? std::to_string(incident.counterId) : incident.name;
        content.description = FillAlertTemplate(subject.GetText(), "Closed", name, server.mysql.GetHost(),
                                                (group + ": " + counter + " - the server was deleted").c_str());
        content.host = hostAddress.GetText();
        content.port = g_ConfigMgr->GetPort();
        content.clientUrl = clientUrl;
        content.details = {{"Server Name", name},       {"Group Name", group},
                           {"Counter Name", counter},   {"Value", incident.value},
                           {"Alert Type", "Closed"},    {"Sampling Time Frame", incident.timeframe},
                           {"Time", EventTimeText(now)}, {"Reason", "The server was deleted"}};
        // A copy, because the rules for the incident's severity are appended. The choice follows
        // ProcessPagerDutyNotifications: critical rules come first, and warning rules are used
        // only when the critical branch does not apply.
        std::vector<const NotificationRuleRow*> targets = allRules;
        if (incident.critical && !criticalRules.empty())
            targets.insert(targets.end(), criticalRules.begin(), criticalRules.end());
        else if (incident.warning && !warningRules.empty())
            targets.insert(targets.end(), warningRules.begin(), warningRules.end());
        // An incident with no matching rule cannot count as resolved, for example a warning when
        // only critical rules exist.
        bool all = !targets.empty();
        for (const NotificationRuleRow* rule : targets) {
            // Measured again for each rule, since the previous send used up part of the time. With
            // 800 ms left, the request gets a timeout of at most 800 ms. A remainder of 0 or less
            // must not reach the send, where it would select the client's default timeouts.
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count();
            qxString message;
            if (remaining <= 0 ||
                !SendPagerDutyNotification(content, rule->target.c_str(), message, name, "Delete",
                                           std::min<long>(kDeleteResolveTimeoutMs, static_cast<long>(remaining)))) {
                all = false;
                qxLogError(kSource, __LINE__, -1, name, "Delete: the PagerDuty incident %s of '%s' was not resolved",
                           content.incidentKey.c_str(), name);
            }
        }
        // Counts the incident only if every target accepted the resolve; one failed rule out of
        // three leaves it out of the total.
        if (all) ++resolved;
    }
    if (left)
        qxLogError(kSource, __LINE__, -1, name,
                   "Delete: %zu open PagerDuty incident(s) of '%s' not resolved within %ld seconds", left, name,
                   kDeleteResolveBoundMs / 1000);
    qxString line;
    line.Sprintf("Delete: resolved %d of %zu open PagerDuty incident(s) of '%s'", resolved, incidents.size(), name);
    qxLogMsg(line.GetText());
    return resolved;
}
