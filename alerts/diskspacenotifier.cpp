// The low-disk notice of the disk-space watch: one mail to the recipients of every server, an
// SNMP trap, a post to every Slack rule row and a trigger event for every PagerDuty rule row,
// each channel only while its global settings say so.
#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "alerts/eventmgr.h"
#include "alerts/notifycontent.h"
#include "alerts/notifyhelpers.h"
#include "registry/channeldetails.h"
#include "service/configmgr.h"
#include "src/qxhttpclient.h"
#include "src/qxlogger.h"
#include "src/qxsnmptrap.h"
#include "src/qxsocket.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

namespace {

// Turns the two low flags into one list of locations and offers it to four channels in a fixed
// order: mail, trap, Slack, PagerDuty. Each channel step reads its own settings from ConfigMgr,
// puts the same list into its own format and returns 1 once something was sent, or 0 when it is
// switched off, stopped or unsuccessful, so a failing channel does not hold back the next. The
// stop event is looked at between the steps and again before sending. No state is kept from one
// call to the next, so how often a notice goes out is up to the caller.
const char kSource[] = "eventmgr.cpp";
const char kDetails[] = "Low Disk Space";
// A printf format with one %s for the label: a literal percent sign added to the style must be
// written as %%.
const char kLabelCell[] =
    "<td style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:11px;text-align:left;padding-bottom:4px;"
    "background-color:#DDDDDD;\"><b>%s</b></td>";
// Appended as plain text, not used as a format, and left open: the row builder adds the closing
// tag after each value.
const char kValueCell[] = "<td style=\"background-color:#EEEEEE;\">";

// One low location: which one, its path and its sizes as shown.
struct Location {
    // False means the data store; each channel picks its wording by this flag.
    bool config = false;
    std::string path;
    std::string total;  // "%.2f GB"
    std::string free;   // "%.2f GB" or "%.2f MB"
};

// Reads sizes and path only for a location whose flag is nonzero; both flags zero give an empty
// list.
std::vector<Location> LowLocations(ConfigMgr& cfg, int configLow, int dataLow) {
    std::vector<Location> out;
    // 1 stands for the configuration directory, so it comes first in every channel. With configLow
    // 0 and dataLow 1 the list has one entry, whose config is false.
    for (int config : {1, 0}) {
        if (config ? !configLow : !dataLow) continue;
        DiskInfo info;
        qxString dir;
        if (config) {
            cfg.GetConfigDirDiskInfo(info);
            cfg.GetConfigDir(dir);
        } else {
            cfg.GetDataDirDiskInfo(info);
            cfg.GetDataPath(dir);
        }
        Location l;
        l.config = config != 0;
        l.path = dir.GetText();
        qxString text;
        // The size arrives as text and is taken as megabytes: "512000" becomes "500.00 GB". Text
        // that atof cannot read counts as 0.
        text.Sprintf("%.2f GB", atof(info.total.GetText()) / 1024);
        l.total = text.GetText();
        const double freeMb = atof(info.free.GetText());
        if (freeMb / 1024 > 0) text.Sprintf("%.2f GB", freeMb / 1024);
        else text.Sprintf("%.2f MB", freeMb);
        l.free = text.GetText();
        out.push_back(l);
    }
    return out;
}

bool Stopped(qxEvent* stop) { return notify::StopRequested(stop); }

// Works on a copy because EscapeHTML changes the string in place; a path may hold characters such
// as & or < that would break the table.
std::string Html(const std::string& text) {
    qxString escaped(text.c_str());
    escaped.EscapeHTML(0);
    return escaped.GetText();
}

int ProcessDiskSpaceMail(ConfigMgr& cfg, const std::vector<Location>& low, qxEvent* stop) {
    if (Stopped(stop)) return 0;
    SmtpDetails smtp;
    if (!cfg.GetSmtpDetails(smtp) || smtp.is_email_notification != 1) return 0;
    qxString recipients;
    if (!cfg.GetAllMailRecipients(recipients, stop)) return 0;
    std::string to = recipients.GetText();
    // The sender gets a copy too. Recipients "A, B" and sender F give "A, B, F"; with no
    // recipients the result is just F, without a leading separator.
    if (smtp.from_email.GetLength()) to += (to.empty() ? "" : ", ") + std::string(smtp.from_email.GetText());

    qxString cell;
    std::string html =
        "<html><head></head>                                        <body><table width=\"100%\" cellspacing=\"0\" "
        "cellpadding=\"3\" style=\"border: 1px solid #000000;\" border=\"1\" rules=\"all\"><tr>";
    for (const char* label : {"Location", "Total Disk Space", "Free Disk Space"}) {
        cell.Sprintf(kLabelCell, label);
        html += cell.GetText();
    }
    html += "</tr>";
    std::string text = "Location\tTotal Disk Space\tFree Disk space\r\n\r\n";
    // Fills both bodies in one pass so that they list the same rows. Only the HTML one needs the
    // path escaped; the sizes are numbers formatted above.
    for (const Location& l : low) {
        html += std::string("<tr>") + kValueCell + (l.config ? "Ulmira's configuration files (" : " Ulmira's data store (") +
                Html(l.path) + ")</td>" + kValueCell + l.total + "</td>" + kValueCell + l.free + "</td></tr>";
        text += (l.config ? "Ulmira Configuration files(" : "Ulmira data store(") + l.path + ")\t" + l.total + "\t" +
                l.free + "\r\n";
    }
    html += "</table><br></body></html>";
    text += "\r\n";

    qxString subjectTemplate;
    cfg.GetAlertSubject(subjectTemplate);
    const std::string subject =
        FillAlertTemplate(subjectTemplate.GetText(), "Critical", "Ulmira-Host", "Ulmira-Host", kDetails);
    // The last point at which a stop still keeps the mail from going out.
    if (Stopped(stop)) return 0;
    qxString status;
    if (!notify::SendSmtpMail(smtp, subject.c_str(), to.c_str(), text.c_str(), html.c_str(), nullptr, status)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ProcessDiskSpaceMail: Sending mail failed");
        return 0;
    }
    return 1;
}

// Only n differs between the variables of a trap: the third one ends in 1, 1, 3, 0. The length
// passed is the number of OID parts, not bytes.
void AddVariable(qxSnmpSession& session, uint32_t n, const std::string& text) {
    const uint32_t oid[] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1, 1, n, 0};
    session.AddVariable(oid, sizeof oid / sizeof oid[0], kSnmpTypeOctetString, text.c_str());
}

int ProcessDiskSpaceTrap(ConfigMgr& cfg, const std::vector<Location>& low, qxEvent* stop) {
    if (Stopped(stop)) return 0;
    SnmpDetails snmp;
    if (!cfg.GetSnmpDetails(snmp) || snmp.is_snmp_notification != 1) return 0;
    qxSnmpSession session;
    session.Configure(snmp.snmp_target.GetText(), snmp.snmp_port, snmp.snmp_community.GetText(), snmp.snmp_version);
    session.NewTrap();
    // Numbers run on without gaps: 1 is the title, then three per location. With both low,
    // configuration takes 2 to 4 and data 5 to 7; with only data low, data takes 2 to 4, so a
    // receiver must tell them apart by the text.
    uint32_t n = 0;
    AddVariable(session, ++n, kDetails);
    for (const Location& l : low) {
        AddVariable(session, ++n, (l.config ? "Ulmira Configuration files(" : "Ulmira data store(") + l.path + ")");
        AddVariable(session, ++n, l.total);
        AddVariable(session, ++n, l.free);
    }
    qxString hostName, hostAddress;
    GetHostNameAndAddress(hostName, hostAddress);
    // The filled trap is dropped here just as it is after a send.
    if (Stopped(stop)) {
        session.ClearTraps();
        return 0;
    }
    qxSnmpTrapMgr* traps = qxSnmpTrapMgr::GetInstance();
    traps->SetLogger(g_MainLog);
    const int rc = traps->Send(session, kQorvalTrapEnterprise, kQorvalTrapEnterpriseLength, 1, hostName.GetText());
    session.ClearTraps();
    // Both 0 and -1 count as not sent; any other result is a success.
    if (rc == 0 || rc == -1) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ProcessDiskSpaceTrap: Sending trap failed");
        return 0;
    }
    return 1;
}

int ProcessDiskSpaceSlackMessage(ConfigMgr& cfg, const std::vector<Location>& low, qxEvent* stop) {
    if (Stopped(stop) || !cfg.IsSendToSlack()) return 0;
    NotificationRuleMap rows;
    cfg.CopySlackRules(rows);
    if (rows.empty()) return 0;
    // Built once, since the fields are the same for every rule row; only the channel differs.
    std::string fields;
    for (const Location& l : low) {
        if (!fields.empty()) fields += ", ";
        fields += std::string("{ \"title\": \"Location\",\"value\" : \"") +
                  (l.config ? "Ulmira's Configuration files(" : "Ulmira's data store(") + notify::Json(l.path) +
                  ")\" , \"short\": false }";
        fields += ",{ \"title\": \"Total Disk Space\",\"value\" : \"" + l.total + "\" , \"short\": true }";
        fields += ",{ \"title\": \"Free Disk space\",\"value\" : \"" + l.free + "\" , \"short\": true }";
    }
    const std::string title = std::string("Qorval | Critical | Ulmira-Host | ") + kDetails;
    // Declared ahead of the loop so that it covers the requests of every row.
    qxHttpClient::StopScope stopScope(&notify::StopRequested, stop);
    int result = 0;
    for (const auto& item : rows) {
        const NotificationRuleRow& rule = item.second;
        // Leaves the loop rather than returning 0, so a post already delivered still counts.
        if (Stopped(stop)) break;
        const std::string json = "{\"channel\": \"" + notify::Json(rule.channel) + "\" , \"text\": \"*" +
                                 notify::Json(title) + "*\", \"attachments\": [{ \"fields\" : [" + fields +
                                 "],\"footer\": \"\",\"color\": \"#C82506\"}], \"mrkdwn\": \"true\"}";
        // The order matters: values are escaped for JSON first, then the whole text is encoded for
        // the form field, where a bare & would end the payload.
        const std::string payload = "payload=" + notify::Url(json);
        qxString message;
        if (EventMgr::SendSlackMessage(rule, payload.c_str(), message, rule.rule.c_str(), nullptr,
                                       "ProcessDiskSpaceSlackMessage"))
            result = 1;
    }
    return result;
}

// Puts one content together and sends it to the target of each rule row; the host lookup is
// reached only when there are rows.
int ProcessDiskPagerDutyMessage(ConfigMgr& cfg, const std::vector<Location>& low, qxEvent* stop) {
    if (!cfg.IsSendToPagerDuty() || Stopped(stop)) return 0;
    NotificationRuleMap rows;
    cfg.CopyPagerDutyRules(rows);
    if (rows.empty()) return 0;
    PagerDutyContent content;
    content.description = kDetails;
    content.type = "Critical";
    for (const Location& l : low) {
        content.details.push_back(
            {"Location", (l.config ? "Ulmira Configuration files(" : "Ulmira data store(") + l.path +
                             (l.config ? ")" : ") ")});
        content.details.push_back({"Total Disk Space", l.total});
        content.details.push_back({"Free Disk Space", l.free});
    }
    qxString hostName, hostAddress;
    GetHostNameAndAddress(hostName, hostAddress);
    // The address, not the host name, identifies the server here and in the link back to it.
    content.host = hostAddress.GetText();
    content.port = cfg.GetPort();
    content.clientUrl = notify::ServerUrl(hostAddress.GetText());
    qxHttpClient::StopScope stopScope(&notify::StopRequested, stop);
    int result = 0;
    for (const auto& item : rows) {
        if (Stopped(stop)) break;
        qxString message;
        if (EventMgr::SendPagerDutyNotification(content, item.second.target.c_str(), message, nullptr,
                                                "ProcessDiskPagerDutyMessage"))
            result = 1;
    }
    return result;
}

}  // namespace

int EventMgr::ProcessDiskSpaceNotifications(int configDirLow, int dataDirLow, qxEvent* stopEvent) {
    ConfigMgr* cfg = g_ConfigMgr;
    if (!cfg || cfg->GetDisableAllNotification()) return 0;
    const std::vector<Location> low = LowLocations(*cfg, configDirLow, dataDirLow);
    int delivered = ProcessDiskSpaceMail(*cfg, low, stopEvent);
    // A stop seen here ends the notice with 0, whatever the mail step returned.
    if (Stopped(stopEvent)) return 0;
    // With |= each remaining channel is called even after an earlier one delivered; a
    // short-circuiting || would skip it.
    delivered |= ProcessDiskSpaceTrap(*cfg, low, stopEvent);
    delivered |= ProcessDiskSpaceSlackMessage(*cfg, low, stopEvent);
    delivered |= ProcessDiskPagerDutyMessage(*cfg, low, stopEvent);
    return delivered ? 1 : 0;
}
