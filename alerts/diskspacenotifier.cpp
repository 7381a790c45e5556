// The low-disk notice of the disk-space watch, sent on every channel that is switched on: mail
// to the recipients of all servers, an SNMP trap, a post to every Slack rule's webhook and a
// trigger event for every PagerDuty rule's service.
#include <string>

#include "alerts/eventmgr.h"
#include "registry/channeldetails.h"
#include "service/configmgr.h"
#include "src/qxhttpclient.h"
#include "src/qxlogger.h"
#include "src/qxmail.h"
#include "src/qxsnmptrap.h"
#include "src/qxsocket.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "eventmgr";
const char kDefaultPagerDutyUrl[] = "https://events.pagerduty.com/generic/2010-04-15/create_event.json";
const char kDataLowText[] = "Low Disk Space: You are running low on disk space on Ulmira's data store location.";
const char kConfigLowText[] = "Low Disk Space: the configuration directory is running low on disk space.";
// Longer subjects are cut to this many characters and "..." added.
constexpr unsigned kMaxSubject = 128;

// The variable of the low-disk trap, below the enterprise identifier (.3.3).
const uint32_t kDiskTrapOid[] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1, 3, 3};
const size_t kDiskTrapOidLength = sizeof(kDiskTrapOid) / sizeof(kDiskTrapOid[0]);

// The texts of one notice.
struct Notice {
    std::string host;
    std::string address;
    std::string summary;  // one line
    std::string details;  // one line per low directory
};

std::string JsonText(const std::string& text) {
    qxString escaped(text.c_str());
    escaped.EscapeJSON();
    return std::string("\"") + escaped.GetText() + "\"";
}

std::string HtmlText(const std::string& text) {
    qxString escaped(text.c_str());
    escaped.EscapeHTML(1);
    return escaped.GetText();
}

void Describe(const char* what, const char* dir, const DiskInfo& info, std::string& out) {
    qxString line;
    line.Sprintf("The %s directory %s is low on disk space: %s MB free of %s MB.", what, dir, info.free.GetText(),
                 info.total.GetText());
    out += line.GetText();
    out += "\n";
}

void BuildNotice(ConfigMgr& cfg, int configLow, int dataLow, Notice& notice) {
    qxString name, address;
    GetHostNameAndAddress(name, address);
    notice.host = name.GetText();
    notice.address = address.GetText();
    notice.summary = dataLow ? kDataLowText : kConfigLowText;
    notice.summary += " Host: " + notice.host + " (" + notice.address + ").";
    qxString dir;
    if (configLow) {
        DiskInfo info;
        cfg.GetConfigDirDiskInfo(info);
        cfg.GetConfigDir(dir);
        Describe("configuration", dir.GetText(), info, notice.details);
    }
    if (dataLow) {
        DiskInfo info;
        cfg.GetDataDirDiskInfo(info);
        cfg.GetDataPath(dir);
        Describe("data", dir.GetText(), info, notice.details);
    }
}

int SendNoticeMail(ConfigMgr& cfg, const Notice& notice, const qxString& recipients) {
    SmtpDetails smtp;
    if (!cfg.GetSmtpDetails(smtp) || recipients.GetLength() == 0) return 0;
    std::string subject = "Qorval: " + notice.summary;
    if (subject.size() > kMaxSubject) subject = subject.substr(0, kMaxSubject) + "...";
    std::string text = notice.summary + "\n\n" + notice.details;
    std::string html = "<p>" + HtmlText(notice.summary) + "</p><p>" + HtmlText(notice.details) + "</p>";

    qxMail mail(g_MainLog, nullptr);
    mail.SetServer(smtp.host.GetText(), static_cast<uint16_t>(smtp.port > 0 && smtp.port < 65536 ? smtp.port : 25));
    mail.SetFromName(smtp.from_name.GetText());
    mail.SetFrom(smtp.from_email.GetText());
    mail.SetReplyTo(smtp.reply_email.GetText());
    mail.SetSecurity(smtp.encryption.GetText());
    mail.SetAuth(smtp.auth);
    mail.SetUser(smtp.acc_name.GetText());
    mail.SetPassword(smtp.acc_pwd.GetText());
    mail.SetTo(recipients.GetText());
    mail.SetSubject(subject.c_str());
    mail.SetTextBody(text.c_str());
    mail.SetHtmlBody(html.c_str());
    return mail.SendMail() ? 1 : 0;  // a failure is logged by qxMail
}

int SendTrap(ConfigMgr& cfg, const Notice& notice) {
    SnmpDetails snmp;
    if (!cfg.GetSnmpDetails(snmp)) return 0;
    std::string message = notice.summary + " " + notice.details;
    for (char& c : message) {
        if (c == '\n') c = ' ';
    }
    while (!message.empty() && message.back() == ' ') message.pop_back();
    qxSnmpSession session;
    session.Configure(snmp.snmp_target.GetText(), snmp.snmp_port, snmp.snmp_community.GetText(), snmp.snmp_version);
    session.NewTrap();
    session.AddVariable(kDiskTrapOid, kDiskTrapOidLength, kSnmpTypeOctetString, message.c_str());
    qxSnmpTrapMgr* mgr = qxSnmpTrapMgr::GetInstance();
    mgr->SetLogger(g_MainLog);
    int rc = mgr->SendTrap(session, kQorvalTrapEnterprise, kQorvalTrapEnterpriseLength, 1,
                           mgr->ResolveHostAddr(notice.address.c_str()));
    session.ClearTraps();
    return rc > 0 ? 1 : 0;
}

// One JSON POST; 1 when the endpoint took it (status below 400). Failures are logged with the
// channel's name, never with the URL or key.
int Post(const char* url, const std::string& body, const char* channel) {
    qxHttpClient client(g_MainLog);
    client.AddHeader("Content-Type: application/json");
    if (!client.Request(url, "POST", body.c_str())) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ProcessDiskSpaceNotifications: %s failed -- %s", channel,
                   client.GetErrorText());
        return 0;
    }
    if (client.GetStatus() >= 400) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ProcessDiskSpaceNotifications: %s failed -- HTTP status %ld: %s",
                   channel, client.GetStatus(), client.GetResponse());
        return 0;
    }
    return 1;
}

int SendSlack(ConfigMgr& cfg, const Notice& notice) {
    NotificationRuleMap rules;
    cfg.CopySlackRules(rules);
    std::string text = notice.summary + "\n" + notice.details;
    int delivered = 0;
    for (const auto& item : rules) {
        const NotificationRuleRow& row = item.second;
        std::string body =
            "{\"channel\":" + JsonText(row.channel) + ",\"username\":\"Qorval\",\"text\":" + JsonText(text) + "}";
        std::string channel = "Slack post of rule " + row.rule + " to channel " + row.channel;
        if (Post(row.target.c_str(), body, channel.c_str())) delivered = 1;
    }
    return delivered;
}

int SendPagerDuty(ConfigMgr& cfg, const Notice& notice) {
    NotificationRuleMap rules;
    cfg.CopyPagerDutyRules(rules);
    if (rules.empty()) return 0;
    qxString url;
    cfg.ReadIniString("PagerDuty_events_url", kDefaultPagerDutyUrl, url, 1024);
    int delivered = 0;
    for (const auto& item : rules) {
        const NotificationRuleRow& row = item.second;
        std::string body =
            "{\"service_key\":" + JsonText(row.target) +
            ",\"event_type\":\"trigger\",\"incident_key\":" + JsonText("Qorval low disk space " + notice.host) +
            ",\"description\":" + JsonText(notice.summary) +
            ",\"client\":\"Qorval\",\"details\":{\"host\":" + JsonText(notice.host) +
            ",\"directories\":" + JsonText(notice.details) + "}}";
        std::string channel = "PagerDuty event of rule " + row.rule;
        if (Post(url.GetText(), body, channel.c_str())) delivered = 1;
    }
    return delivered;
}

}  // namespace

int EventMgr::ProcessDiskSpaceNotifications(int configDirLow, int dataDirLow, qxEvent* stopEvent) {
    ConfigMgr* cfg = g_ConfigMgr;
    if (!cfg || cfg->GetDisableAllNotification()) return 0;
    Notice notice;
    BuildNotice(*cfg, configDirLow, dataDirLow, notice);

    int delivered = 0;
    if (cfg->IsSmtpEnabled()) {
        qxString recipients;
        if (!cfg->GetAllMailRecipients(recipients, stopEvent)) return 0;
        delivered |= SendNoticeMail(*cfg, notice, recipients);
    }
    if (stopEvent && stopEvent->Wait(0)) return 0;
    if (cfg->IsSnmpEnabled()) delivered |= SendTrap(*cfg, notice);
    if (cfg->IsSendToSlack()) delivered |= SendSlack(*cfg, notice);
    if (cfg->IsSendToPagerDuty()) delivered |= SendPagerDuty(*cfg, notice);
    return delivered ? 1 : 0;
}
