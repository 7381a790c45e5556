// PrefMgr: global preferences, channel tests and the signed-in user's password.
#include "alerts/prefmgr.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alerts/notifyhelpers.h"
#include "registry/channeldetails.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "service/versionmgr.h"
#include "src/qxhttpclient.h"
#include "src/qxhttprequest.h"
#include "src/qxjson.h"
#include "src/qxldap.h"
#include "src/qxlogger.h"
#include "src/qxmail.h"
#include "src/qxsnmptrap.h"
#include "src/qxsocket.h"
#include "src/qxutil.h"
#include "web/usermgr.h"

namespace {

// Goes to qxLogError together with __LINE__, so a log entry can be traced back to the statement
// that wrote it.
const char kSource[] = "prefmgr.cpp";
// PagerDutyTest uses this twice: as the default when the ini file has no PagerDuty_events_url, and
// again when the entry is there but empty.
const char kDefaultPagerDutyUrl[] = "https://events.pagerduty.com/generic/2010-04-15/create_event.json";
const char kNoRightToChange[] =
    "You don't have sufficient permission to change these settings. Contact administrator to obtain permission.";
const char kNoRightToView[] =
    "You don't have sufficient permission to view this page. Contact administrator to obtain permission.";
const char kSaved[] = "Saved successfully!";
// Differs from kSaved only by the blank at its end. Both texts reach the client as they stand, so
// exchanging one for the other changes a reply.
const char kSavedBlank[] = "Saved successfully! ";
// RefusedTestText starts with this text and appends the HTTP status and the first line of the
// answer.
const char kCheckLog[] = "Test Message Failed: Please check log file for more details!";
// The variable of the test trap, below the enterprise identifier (.3.2).
const uint32_t kTestTrapOid[] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1, 3, 2};

// A whole decimal number (optional sign) within int; 0 for anything else.
bool ParseNumber(const char* text, int& value) {
    // strtol stops at the first character it cannot use, so the test of *end is what refuses "12x"
    // and "12 ", while leading blanks and a sign pass. On failure value is left as it was.
    if (!text || !*text) return false;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    long number = strtol(text, &end, 10);
    // Where long is wider than int, 3000000000 parses without an error; the INT_MIN and INT_MAX
    // tests keep the cast from cutting it to another number.
    if (errno != 0 || *end != '\0' || number < INT_MIN || number > INT_MAX) return false;
    value = static_cast<int>(number);
    return true;
}

// Accepts exactly "0" or "1"; an empty text, "01" or null fails. Callers store the tested text
// itself as the preference, so nothing looser may pass.
bool IsSwitch(const char* text) { return text && (strcmp(text, "0") == 0 || strcmp(text, "1") == 0); }

// Looks at the scheme alone, in any letter case, and leaves the rest of the address to the HTTP
// client. url must not be null.
bool IsWebUrl(const char* url) {
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// Takes null as empty text. It adds no quotes of its own, so each caller puts them around the
// result. Unqualified calls here reach this function and not notify::Json, which takes a
// std::string.
std::string Json(const char* text) {
    qxString escaped(text ? text : "");
    escaped.EscapeJSON();
    return escaped.GetText();
}

// One member of the preferences object: "name":"value", CR LF.
void Member(qxString& out, const char* name, const char* value, bool escape = true) {
    // The comma is written after each member, so the object must end with something added by hand;
    // GetPrefDetails closes it with MaxQueryLength. The name is not escaped and has to be a plain
    // literal.
    out.Add("\"");
    out.Add(name);
    out.Add("\":\"");
    // The temporary string from Json lives until the end of this statement, long enough for Add.
    // Pass escape as false only for a value that is already escaped, or it would be escaped twice.
    out.Add(escape ? Json(value).c_str() : value);
    out.Add("\",\r\n");
}

// Numbers go out as JSON strings, "Port":"25" and not "Port":25, so the page receives text for
// them too. Digits and a sign need no escaping.
void Member(qxString& out, const char* name, int value) {
    Member(out, name, std::to_string(value).c_str(), false);
}

// A stored mode that is none of the three shows as no choice, so that a save must pick one.
const char* LdapEncryptionText(int mode) {
    return mode == 0 ? "noencryption" : mode == 1 ? "ldaps" : mode == 2 ? "starttls" : "";
}

// The LDAP encryption of the form: 0 none, 1 LDAPS, 2 StartTLS, -1 any other text.
int LdapEncryptionMode(const char* text) {
    // The reverse of LdapEncryptionText, with letter case respected. The empty text that function
    // gives for an unknown stored mode comes back here as -1, which ReadLdapForm refuses.
    if (strcmp(text, "noencryption") == 0) return 0;
    if (strcmp(text, "ldaps") == 0) return 1;
    return strcmp(text, "starttls") == 0 ? 2 : -1;
}

// For hosts, targets and encryption words, where a change of letter case is no change of endpoint
// and the stored secret may stay.
int SameText(const qxString& a, const qxString& b) { return strcasecmp(a.GetText(), b.GetText()) == 0; }
// For account names and bind DNs: a difference in letter case counts as another account, and the
// secret has to be typed again.
int SameExact(const qxString& a, const qxString& b) { return strcmp(a.GetText(), b.GetText()) == 0; }

// The refusal when a masked secret is posted for an endpoint it was not stored for.
void AskAgain(qxString& problem, const char* what) {
    // Only words the problem. The caller must still return 0 itself, which makes ReadForm log the
    // text and send it as the reply.
    problem.Sprintf("Please enter the %s again: a stored secret is kept only for the endpoint it was stored for.",
                    what);
}

// A rule name is a line of text: not empty, no control characters.
const char* RuleNameProblem(const char* name) {
    // Returns null for a usable name, else the fixed text to show.
    if (!*name) return "Rule name cannot be empty!";
    // The bytes are read as unsigned because with a signed char the bytes of a UTF-8 letter are
    // negative, would fall below 0x20 and be refused as control characters.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return "Rule name cannot contain control characters!";
    return nullptr;
}

// ReadLdapForm stores 3 for "plain" and 0 for a text it does not know; both are shown as "plain"
// here.
const char* LdapDigestText(int digest) { return digest == 1 ? "md5" : digest == 2 ? "sha1" : "plain"; }

}  // namespace

// GetPrefDetails sends this in place of the password, whether or not one is stored. The form tells
// a typed password from the mask by the separate parameter smtp_password_unmasked, not by
// comparing texts.
const char PrefMgr::kSmtpPasswordMask[] = "**********";
const char PrefMgr::kLdapPasswordMask[] = "*********";
// Unlike the SMTP and LDAP masks, this one is also compared: ReadSnmpForm takes a posted community
// equal to it as "keep the stored one". The value shown and the value tested must therefore stay
// the same constant.
const char PrefMgr::kSnmpCommunityMask[] = "**********";

PrefMgr::PrefMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

int PrefMgr::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<PrefMgr>(request, passThrough, sessionKey);
}

// Callers use the text without a null test, many by looking at its first character, so an absent
// parameter has to arrive as empty text. The text belongs to the request; do not free it or keep
// it beyond the request.
const char* PrefMgr::Param(const char* name) const { return m_request->GetParam(name)->GetText(); }

// atoi reports no error: an absent or non-numeric value gives 0 and "12x" gives 12. Actions that
// must refuse such input use ParseNumber instead.
int PrefMgr::ParamInt(const char* name) const { return atoi(Param(name)); }

// Fills in the reply but does not end the action, so callers return right after it.
void PrefMgr::Fail(const char* text) {
    m_status.SetAs("FAILURE");
    m_body.SetAs(text);
}

void PrefMgr::Succeed(const char* text) {
    m_status.SetAs("SUCCESS");
    m_body.SetAs(text);
}

// The form reader runs as this call's argument, so by now it has filled m_problem if it failed. A
// failed read is logged and its text becomes the reply; the caller only has to return on 0.
int PrefMgr::ReadForm(int ok) {
    if (ok) return 1;
    qxLogError(kSource, __LINE__, -1, nullptr, "%s", m_problem.GetText());
    Fail(m_problem.GetText());
    return 0;
}

// Replies of the actions that answer JSON: application/json. Their texts stay texts (the
// envelope carries them as JSON strings), their objects are marked JSON where they are built.
void PrefMgr::SetJsonReply() { SetContentType(kApplicationJson); }

// The refusal sets the content type itself because the action that would have set it does not run.
int PrefMgr::RequireAdministrator() {
    UserMgr users(m_request, m_passThrough);
    if (users.HasAllPermissions(m_sessionKey)) return 1;
    SetContentType(kTextPlain);
    Fail(kNoRightToChange);
    return 0;
}

// Finds the action by name, ignoring letter case, checks the right its row asks for and runs it.
// An unknown name leaves the reply untouched. A row with 0 is open as far as this method goes, so
// such an action must do its own check if it needs one, as GetPrefDetails does.
void PrefMgr::Dispatch(const qxString& action) {
    struct Row {
        const char* name;
        int adminOnly;  // 1: every right; 2: the server-edit right or every right
        void (*run)(PrefMgr&);
    };
    // The lambdas capture nothing and take the object as a parameter, so one static table serves
    // all requests. Slack and PagerDuty share methods: 0 selects Slack and 1 PagerDuty.
    static const Row kActions[] = {
        {"SaveSmtp", 1, [](PrefMgr& p) { p.SaveSmtp(); }},
        {"SmtpTest", 1, [](PrefMgr& p) { p.SmtpTest(); }},
        {"GetPrefDetails", 0, [](PrefMgr& p) { p.GetPrefDetails(); }},
        {"SavePassword", 0, [](PrefMgr& p) { p.SavePassword(); }},
        {"SavePort", 1, [](PrefMgr& p) { p.SavePort(); }},
        {"SaveDefaultLandingPage", 1, [](PrefMgr& p) { p.SaveDefaultLandingPage(); }},
        {"SaveServerWarmUpTime", 1, [](PrefMgr& p) { p.SaveServerWarmUpTime(); }},
        {"SaveProcessListOptions", 1, [](PrefMgr& p) { p.SaveProcessListOptions(); }},
        {"SaveCSVOptions", 1, [](PrefMgr& p) { p.SaveCSVOptions(); }},
        {"SaveSnmp", 1, [](PrefMgr& p) { p.SaveSnmp(); }},
        {"SnmpTest", 1, [](PrefMgr& p) { p.SnmpTest(); }},
        {"SaveUpdateOptions", 1, [](PrefMgr& p) { p.SaveUpdateOptions(); }},
        {"ForcedUpdateCheck", 1, [](PrefMgr& p) { p.ForcedUpdateCheck(); }},
        {"SaveGraphOptions", 1, [](PrefMgr& p) { p.SaveGraphOptions(); }},
        {"SaveMaintenanceOptions", 1, [](PrefMgr& p) { p.SaveMaintenanceOptions(); }},
        {"SaveRTOPtions", 1, [](PrefMgr& p) { p.SaveRTOptions(); }},
        {"SaveQueryLengthOptions", 1, [](PrefMgr& p) { p.SaveQueryLengthOptions(); }},
        {"SaveLdap", 1, [](PrefMgr& p) { p.SaveLdap(); }},
        {"LdapTest", 1, [](PrefMgr& p) { p.LdapTest(); }},
        {"SaveGeneralSettings", 1, [](PrefMgr& p) { p.SaveGeneralSettings(); }},
        {"SlackTest", 1, [](PrefMgr& p) { p.SlackTest(); }},
        {"SaveSlack", 1, [](PrefMgr& p) { p.SaveSlack(); }},
        {"PagerDutyTest", 1, [](PrefMgr& p) { p.PagerDutyTest(); }},
        {"SavePagerDuty", 1, [](PrefMgr& p) { p.SavePagerDuty(); }},
        {"SaveAlertFormat", 1, [](PrefMgr& p) { p.SaveAlertFormat(); }},
        {"SaveSysLog", 1, [](PrefMgr& p) { p.SaveSysLog(); }},
        {"GetAllSlackDetails", 1, [](PrefMgr& p) { p.GetAllRuleDetails(0); }},
        {"GetAllPagerDutyDetails", 1, [](PrefMgr& p) { p.GetAllRuleDetails(1); }},
        {"GetNotificationChannelStatus", 0, [](PrefMgr& p) { p.GetNotificationChannelStatus(); }},
        {"GetSlackRuleList", 0, [](PrefMgr& p) { p.GetRuleList(0); }},
        {"GetPagerDutyRuleList", 0, [](PrefMgr& p) { p.GetRuleList(1); }},
        {"CheckIfSlackRuleAssigned", 0, [](PrefMgr& p) { p.CheckIfRuleAssigned(0); }},
        {"CheckIfPagerDutyRuleAssigned", 0, [](PrefMgr& p) { p.CheckIfRuleAssigned(1); }},
        {"DeleteSlackRule", 1, [](PrefMgr& p) { p.DeleteRule(0); }},
        {"DeletePagerDutyRule", 1, [](PrefMgr& p) { p.DeleteRule(1); }},
        {"GetRTSlowQueryTime", 0, [](PrefMgr& p) { p.GetRTSlowQueryTime(); }},
        // The alerts of new servers fill the form of a new server: for those who may add one.
        {"GetServerDefaults", 2, [](PrefMgr& p) { p.GetServerDefaults(); }},
        {"SaveServerDefaults", 1, [](PrefMgr& p) { p.SaveServerDefaults(); }},
    };
    // The actions use g_ConfigMgr without testing it, relying on this line. ApplyServerDefaults is
    // static and can be called without passing here, so it has a test of its own.
    if (!g_ConfigMgr) return;
    for (const Row& row : kActions) {
        if (!action.EqualsNoCase(row.name)) continue;
        if (row.adminOnly == 1 && !RequireAdministrator()) return;
        // Here either right is enough, and the refusal speaks of viewing, not changing, since the
        // row using this level only reads.
        if (row.adminOnly == 2) {
            UserMgr users(m_request, m_passThrough);
            if (!users.ValidateAction(m_sessionKey, UserMgr::kServerEdit) && !users.HasAllPermissions(m_sessionKey)) {
                SetContentType(kTextPlain);
                Fail(kNoRightToView);
                return;
            }
        }
        row.run(*this);
        return;
    }
}

// ---- mail ---------------------------------------------------------------------------------

int PrefMgr::ReadSmtpForm(SmtpDetails& out, qxString& problem) {
    // The stored settings are loaded only to decide about the password; the other fields come from
    // the form. Returns 0 in one case, when the password must be typed again, with the request for
    // it in problem.
    SmtpDetails stored;
    g_ConfigMgr->GetSmtpDetails(stored);
    out.is_email_notification = strcmp(Param("IsMailNotification"), "1") == 0 ? 1 : 0;
    out.acc_name.SetAs(Param("acc_name"));
    out.from_email.SetAs(Param("from_email"));
    out.host.SetAs(Param("host"));
    out.encryption.SetAs(Param("encryption"));
    out.from_name.SetAs(Param("from_name"));
    out.reply_email.SetAs(Param("reply_email"));
    out.auth = ParamInt("auth");
    out.port = ParamInt("port");
    // A typed password is taken as it is, even when empty, which is how a stored password can be
    // cleared.
    if (strcmp(Param("smtp_password_unmasked"), "1") == 0) {
        out.acc_pwd.SetAs(Param("acc_pwd"));
        return 1;
    }
    // The stored password goes only to the server, port, security and account it was entered
    // for. A changed endpoint that does not authenticate keeps no password; one that does must
    // be given it again.
    const int sameEndpoint = SameText(out.host, stored.host) && out.port == stored.port &&
                             SameText(out.encryption, stored.encryption) && SameExact(out.acc_name, stored.acc_name);
    // With no password stored there is nothing to hold back, so a changed endpoint passes as well
    // and the empty text is copied.
    if (sameEndpoint || stored.acc_pwd.GetLength() == 0) {
        out.acc_pwd.SetAs(stored.acc_pwd);
        return 1;
    }
    if (out.auth != 1) return 1;
    AskAgain(problem, "SMTP password");
    return 0;
}

void PrefMgr::SaveSmtp() {
    SetContentType(kTextPlain);
    SmtpDetails smtp;
    if (!ReadForm(ReadSmtpForm(smtp, m_problem))) return;
    if (g_ConfigMgr->SetSmtpDetails(smtp))
        Succeed(kSaved);
    else
        Fail("Unable to save SMTP details!");
}

namespace {

// The test mail's recipients: addresses separated by commas, blanks around them dropped. 0 for
// a list with an entry that is no address (no "@" with text on both sides, or a blank, control
// character, quote or angle bracket in it).
int TestRecipients(const char* list, std::string& out) {
    out.clear();
    std::string entry;
    auto take = [&]() {
        size_t b = 0, e = entry.size();
        while (b < e && (entry[b] == ' ' || entry[b] == '\t')) ++b;
        while (e > b && (entry[e - 1] == ' ' || entry[e - 1] == '\t')) --e;
        const std::string address = entry.substr(b, e - b);
        entry.clear();
        // An entry of blanks is skipped and not refused, so a comma at the end does no harm and an
        // empty list succeeds with out empty. Callers that need an address must test out.
        if (address.empty()) return 1;
        const size_t at = address.find('@');
        // Refuses "@x.com" (at is 0), a text without "@", and "anna@" (nothing follows the "@").
        if (at == 0 || at == std::string::npos || at + 1 == address.size()) return 0;
        // Reading the bytes as unsigned lets UTF-8 letters through; as signed values they would be
        // below the blank. Line breaks are refused here too, so the joined list stays on one line.
        for (unsigned char c : address)
            if (c <= ' ' || c == 127 || c == '"' || c == '<' || c == '>' || c == ',' || c == ';') return 0;
        if (!out.empty()) out += ", ";
        out += address;
        return 1;
    };
    for (const char* p = list ? list : ""; *p; ++p) {
        if (*p == ',') {
            if (!take()) return 0;
        } else {
            entry += *p;
        }
    }
    // No comma follows the last entry, so it is still waiting in entry when the loop ends.
    return take();
}

// Each character is looked at once, so the "&" of an entity just written is not escaped again.
// Bytes of UTF-8 letters pass unchanged.
std::string HtmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Every address of the recipients saved for new servers (all, Critical and Warning lists), once.
std::string SavedDefaultRecipients();

// What the test mail says: that it is a test, and which Qorval sent it from where and when.
void TestMailBodies(const std::string& to, std::string& text, std::string& html) {
    // Builds both bodies from one list of lines, so the plain and the HTML part of the mail cannot
    // differ in what they say.
    qxString host, address;
    GetHostNameAndAddress(host, address);
    char when[64] = "";
    const time_t now = time(nullptr);
    struct tm local;
    std::string zone;
    // The format ends in a blank so that the zone name can follow directly: "2026-12-13 21:05:09 "
    // and "UTC+01:00". If the time cannot be converted, zone stays empty and the mail is still
    // sent.
    if (localtime_r(&now, &local) && strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S ", &local)) {
        // The zone as in the alert mails and on the pages: "UTC", "UTC+01:00".
        qxString name;
        AppendZoneName(local.tm_gmtoff, name);
        zone = std::string(when) + name.GetText();
    }
    const std::string origin = notify::ServerUrl(address.GetText());
    const std::string lines[] = {
        "This is a test mail from Qorval.",
        "It was sent with the \"Send test mail\" button of the Settings page, to check the mail settings.",
        "Sent by: Qorval on " + std::string(host.GetText()) + " (" + origin + ")",
        "Sent at: " + zone,
        "Sent to: " + to,
        "If this mail reached you, alert mails of Qorval reach these addresses too.",
    };
    text.clear();
    html = "<html><head></head><body style=\"font-family:Tahoma,Arial,Helvetica,sans-serif;font-size:12px;\">";
    for (const std::string& line : lines) {
        text += line + "\r\n";
        // The host name and the addresses land in HTML here and need escaping; the plain text
        // above takes the same line raw.
        html += "<p>" + HtmlText(line) + "</p>";
    }
    html += "</body></html>";
}

}  // namespace

void PrefMgr::SmtpTest() {
    SetContentType(kTextPlain);
    SmtpDetails smtp;
    // The test works with the values in the form, not the saved ones, so settings can be tried
    // before they are saved. Nothing is stored by it.
    if (!ReadForm(ReadSmtpForm(smtp, m_problem))) return;
    qxMail mail(g_MainLog, nullptr);
    // A port outside 1 to 65535 becomes 25. Without this the cast to uint16_t would wrap, turning
    // 70000 into 4464.
    const int port = smtp.port > 0 && smtp.port < 65536 ? smtp.port : 25;
    mail.SetServer(smtp.host.GetText(), static_cast<uint16_t>(port));
    mail.SetFromName(smtp.from_name.GetText());
    // An empty reply address is left unset, so no empty Reply-To is asked for.
    if (smtp.reply_email.GetLength()) mail.SetReplyTo(smtp.reply_email.GetText());
    mail.SetFrom(smtp.from_email.GetText());
    // The recipients being edited on the page, else the sender's own address.
    std::string to;
    if (!TestRecipients(Param("test_to"), to)) {
        Fail("Enter the test mail's recipients as mail addresses separated by commas.");
        return;
    }
    // The second choice, between the list being edited and the sender's address: the recipients
    // saved for new servers.
    if (to.empty()) to = SavedDefaultRecipients();
    if (to.empty()) to = smtp.from_email.GetText();
    mail.SetTo(to.c_str());
    mail.SetSecurity(smtp.encryption.GetText());
    mail.SetAuth(smtp.auth);
    mail.SetSubject("Ulmira test mail!");
    std::string text, html;
    // Comes after the choice of recipients because the body names them.
    TestMailBodies(to, text, html);
    mail.SetTextBody(text.c_str());
    mail.SetHtmlBody(html.c_str());
    // The account and password are handed to the mail object only when the form asks for
    // authentication.
    if (smtp.auth == 1) {
        mail.SetUser(smtp.acc_name.GetText());
        mail.SetPassword(smtp.acc_pwd.GetText());
    }
    if (mail.SendMail()) {
        // Only the body is set on success; m_status keeps the value it had before the action.
        m_body.Sprintf("Test mail sent successfully to %s!", to.c_str());
        return;
    }
    qxLogError(kSource, __LINE__, -1, nullptr, "%s", mail.GetErrorText());
    Fail(mail.GetErrorText());
}

// ---- preferences --------------------------------------------------------------------------

void PrefMgr::GetPrefDetails() {
    // The right is tested in here because the row in Dispatch does not ask for one. The object is
    // then put together as text, section by section; settings that cannot be read give only an
    // "exists" member of "0" and, for mail and SNMP, the notification switch.
    SetContentType(kTextPlain);
    UserMgr users(m_request, m_passThrough);
    if (!users.HasAllPermissions(m_sessionKey)) {
        Fail(kNoRightToView);
        return;
    }
    ConfigMgr& cfg = *g_ConfigMgr;
    qxString out;
    out.Add("{");

    SmtpDetails smtp;
    if (cfg.GetSmtpDetails(smtp)) {
        Member(out, "IsExists", "1");
        Member(out, "AccName", smtp.acc_name.GetText());
        Member(out, "AccPwd", kSmtpPasswordMask);
        Member(out, "Auth", smtp.auth);
        Member(out, "FromEmail", smtp.from_email.GetText());
        Member(out, "Host", smtp.host.GetText());
        Member(out, "Encryption", smtp.encryption.GetText());
        Member(out, "Name", smtp.from_name.GetText());
        Member(out, "Port", smtp.port);
        Member(out, "IsMailNotification", smtp.is_email_notification);
        Member(out, "ReplyEmail", smtp.reply_email.GetText());
    } else {
        Member(out, "IsMailNotification", smtp.is_email_notification);
        Member(out, "IsExists", "0");
    }

    SnmpDetails snmp;
    if (cfg.GetSnmpDetails(snmp)) {
        Member(out, "IsSnmpExists", "1");
        Member(out, "snmp_target", snmp.snmp_target.GetText());
        // The mask is sent only when a community is stored, so an empty field on the page means
        // that there is none.
        Member(out, "snmp_community", snmp.snmp_community.GetLength() ? kSnmpCommunityMask : "");
        Member(out, "snmp_from", snmp.snmp_from);
        Member(out, "snmp_port", snmp.snmp_port);
        Member(out, "is_enable_statustraps", snmp.is_enable_statustraps);
        Member(out, "IsTrapNotification", snmp.is_snmp_notification);
        Member(out, "snmp_version", snmp.snmp_version);
        Member(out, "snmp_format", snmp.snmp_format.GetText());
    } else {
        Member(out, "IsTrapNotification", snmp.is_snmp_notification);
        Member(out, "IsSnmpExists", "0");
    }

    out.Add(("\"IsSendToSlack\" :\"" + std::to_string(cfg.IsSendToSlack()) + "\",\r\n").c_str());
    out.Add(("\"IsSendToPagerDuty\" :\"" + std::to_string(cfg.IsSendToPagerDuty()) + "\",\r\n").c_str());

    LdapDetails ldap;
    if (cfg.GetLdapDetails(ldap)) {
        Member(out, "IsLdapExists", "1");
        Member(out, "LdapHost", ldap.ldap_host.GetText());
        Member(out, "LdapPort", ldap.ldap_port);
        Member(out, "LdapEncryption", LdapEncryptionText(ldap.ldap_encryption));
        Member(out, "LdapAnonymousBinds", ldap.anonymous_binds);
        Member(out, "LdapUserDn", ldap.user_dn.GetText());
        Member(out, "LdapUserDnPassword", kLdapPasswordMask);
        Member(out, "LdapAuthentication", ldap.authentication_mode == 0 ? "bindasuser" : "comparison");
        Member(out, "LdapPasswordAttribute", ldap.password_attribute_name.GetText());
        Member(out, "LdapPasswordDigest", LdapDigestText(ldap.password_digest_mechanism));
        Member(out, "LdapUserSearchBase", ldap.user_search_base.GetText());
        Member(out, "LdapUserSearchAttribute", ldap.user_search_attribute.GetText());
        Member(out, "LdapSearchEntireSubtree", ldap.search_entire_subtree);
        Member(out, "LdapCACertificate", ldap.ldap_cacertificate.GetText());
    } else {
        Member(out, "IsLdapExists", "0");
    }

    // One buffer serves all the texts below, so each getter must be followed by its Member call
    // before the next getter overwrites it.
    qxString text;
    Member(out, "QorvalPort", cfg.GetPort());
    cfg.GetDefaultLandingPage(text);
    Member(out, "DefaultViewPage", text.GetText());
    Member(out, "WarmUpTime", cfg.GetServerWarmupTime());
    cfg.GetDataPath(text);
    Member(out, "DataPath", text.GetText());
    Member(out, "ProcessListCriticalTime", cfg.GetProcesslistCriticalTime());
    Member(out, "ProcessListWarning1Time", cfg.GetProcesslistWarning1Time());
    Member(out, "ProcessListWarning2Time", cfg.GetProcesslistWarning2Time());
    Member(out, "ProcessListAutoHeight", cfg.GetProcesslistAutoadjustHeight());
    cfg.GetProcesslistCriticalColor(text);
    Member(out, "ProcessListCriticalColor", text.GetText());
    cfg.GetProcesslistWarning1Color(text);
    Member(out, "ProcessListWarning1Color", text.GetText());
    cfg.GetProcesslistWarning2Color(text);
    Member(out, "ProcessListWarning2Color", text.GetText());
    GraphColorPreferences colors;
    cfg.GetGraphColors(colors);
    // The order of these names is the order of the colors array. SaveGraphOptions fills the same
    // indexes from its own form names, so bgcolor1 there comes back as GraphBackgroundColor1 here;
    // change both lists together.
    const char* const kColorNames[8] = {"GraphBackgroundColor1",       "GraphBackgroundColor2",
                                        "GraphCanvasBackgroundColor1", "GraphCanvasBackgroundColor2",
                                        "GraphLineColor1",             "GraphLineColor2",
                                        "GraphLineColor3",             "GraphLineColor4"};
    for (int i = 0; i < 8; ++i) Member(out, kColorNames[i], colors.colors[i].GetText());
    cfg.GetCsvFieldSeparator(text);  // already escaped for a JSON string
    // The separator is the one text passed with escape off. Escaping it again would double its
    // backslashes, and the page would show something other than what is stored.
    Member(out, "CSVFieldSeparator", text.GetText(), false);
    cfg.GetCsvLineTerminator(text);
    Member(out, "CSVLineTerminator", text.GetText());
    Member(out, "AutoUpdate", cfg.GetAutoUpdateCheck());
    Member(out, "DisableAllDataCollection", cfg.GetDisableAllDataCollection());
    Member(out, "DisableAllNotification", cfg.GetDisableAllNotification());
    Member(out, "RTSlowQueryTime", cfg.GetRtSlowQueryTime());
    Member(out, "FreeDiskThreashold", cfg.GetFreeDiskThreshold());
    cfg.GetAlertSubject(text);
    Member(out, "AlertSubject", text.GetText());
    Member(out, "IncludePidInSyslog", cfg.GetIncludePidInSyslog());
    Member(out, "IsWriteToSysLog", cfg.IsWriteToSyslog());
    // The last member, written by hand because Member would leave a comma before the closing
    // brace. New members must be added above it.
    out.Add(("\"MaxQueryLength\":\"" + std::to_string(cfg.GetQueryTruncationLimit()) + "\"}").c_str());
    m_body.SetAs(out);
    // Marks the body as an object, so that the reply does not carry it as one long string. The
    // refusal above returns before this and stays a text.
    m_bodyKind.SetAs("JSON");
}

void PrefMgr::SavePassword() {
    SetContentType(kTextPlain);
    // Failure is assumed first, so each way out below only has to set the message; Succeed
    // replaces both.
    m_status.SetAs("FAILURE");
    const char* fresh = Param("newpwd");
    if (strcmp(fresh, Param("renewpwd")) != 0) {
        m_body.SetAs("New password entered do not match.");
        return;
    }
    UserMgr users(m_request, m_passThrough);
    qxString message;
    // The user is identified by the session key and not by a form field, so the form cannot name
    // another account.
    if (users.ChangePassword(&m_sessionKey, Param("existingpwd"), fresh, &message, nullptr)) {
        Succeed(kSavedBlank);
        // Runs only after the change went through, so that the configuration manager picks up the
        // new password.
        g_ConfigMgr->ReloadPassword();
        return;
    }
    m_body.SetAs(message.GetLength() ? message.GetText() : "Unable to reset password!");
}

void PrefMgr::SavePort() {
    SetContentType(kTextPlain);
    int port = 0;
    // The tests run from left to right, so the ini file is written only for a number from 1 to
    // 65535. A bad number and a failed write give the same reply.
    if (!ParseNumber(Param("qorvalport"), port) || port < 1 || port > 65535 || !g_ConfigMgr->SaveIniFile(&port)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Unable to reset Port!");
        Fail("Unable to reset Port!");
        return;
    }
    qxLogMsg("Port changed succesfully!");
    m_body.SetAs("Saved successfully. <br />Note that the changes would take effect only after you restart Qorval! ");
}

void PrefMgr::SaveDefaultLandingPage() {
    SetContentType(kTextPlain);
    if (g_ConfigMgr->UpdatePreference("default_landing_page", Param("defaultpage")))
        Succeed(kSavedBlank);
    else
        Fail("Unable to reset default landing page!");
}

void PrefMgr::SaveServerWarmUpTime() {
    SetContentType(kTextPlain);
    int interval = 0;
    if (!ParseNumber(Param("interval"), interval) || interval < 0) {
        Fail("Unable to reset server warm-up time!");
        return;
    }
    // ToSeconds gives the length of one unit, so 5 with a unit of 60 seconds makes 300.
    // Multiplying as long long keeps the product of two int-sized numbers from overflowing before
    // the next test sees it.
    const long long seconds = static_cast<long long>(ToSeconds(1, Param("unit"))) * interval;
    // Keeps the stored number within int; anything larger is refused, not shortened.
    if (seconds > INT_MAX) {
        Fail("Unable to reset server warm-up time!");
        return;
    }
    const std::string value = std::to_string(seconds);
    if (g_ConfigMgr->UpdatePreference("server_warmup_time", value.c_str()))
        Succeed(kSavedBlank);
    else
        Fail("Unable to reset server warm-up time!");
}

void PrefMgr::SaveProcessListOptions() {
    SetContentType(kTextPlain);
    ProcesslistPreferences values;
    const char* const kNumbers[5] = {"criticaltime", "warning1time", "warning2time", "processlist_fixed_height",
                                     "processlist_trucated_query"};
    // Each target belongs to the form name at the same index above, so the two lists must be kept
    // in step. All five numbers are checked before anything is stored, so one bad field leaves the
    // saved options as they were.
    int* const targets[5] = {&values.criticalTime, &values.warning1Time, &values.warning2Time,
                             &values.autoadjustHeight, &values.truncatedQuery};
    for (int i = 0; i < 5; ++i) {
        if (!ParseNumber(Param(kNumbers[i]), *targets[i]) || *targets[i] < 0) {
            Fail("Unable to reset processlist options!");
            return;
        }
    }
    values.criticalColor.SetAs(Param("criticalcolor"));
    values.warning1Color.SetAs(Param("warning1color"));
    values.warning2Color.SetAs(Param("warning2color"));
    if (g_ConfigMgr->UpdateProcesslistPreferences(values))
        Succeed(kSavedBlank);
    else
        Fail("Unable to reset processlist options!");
}

void PrefMgr::SaveCSVOptions() {
    SetContentType(kTextPlain);
    // Two separate updates: the terminator is tried only after the separator was stored, and if
    // the second fails the first one stays.
    if (g_ConfigMgr->UpdatePreference("csv_field_separator", Param("fieldseparator")) &&
        g_ConfigMgr->UpdatePreference("csv_line_terminator", Param("lineterminator")))
        Succeed(kSavedBlank);
    else
        Fail("Unable to reset default csv options!");
}

// ---- SNMP ---------------------------------------------------------------------------------

int PrefMgr::ReadSnmpForm(SnmpDetails& out, qxString& problem) {
    out.snmp_target.SetAs(Param("snmp_target"));
    out.snmp_format.SetAs(Param("snmp_format"));
    out.snmp_from = ParamInt("snmp_from");
    out.is_enable_statustraps = ParamInt("is_enable_statustraps");
    out.snmp_port = ParamInt("snmp_port");
    out.snmp_version = ParamInt("snmp_version");
    out.is_snmp_notification = ParamInt("IsTrapNotification");
    const char* community = Param("snmp_community");
    SnmpDetails stored;
    // Any text but the mask is a newly typed community and is taken as it stands, an empty one
    // included.
    if (strcmp(community, kSnmpCommunityMask) != 0 || !g_ConfigMgr->GetSnmpDetails(stored)) {
        out.snmp_community.SetAs(community);
        return 1;
    }
    // The stored community goes only to the target, port and version it was entered for.
    if ((SameText(out.snmp_target, stored.snmp_target) && out.snmp_port == stored.snmp_port &&
         out.snmp_version == stored.snmp_version) ||
        stored.snmp_community.GetLength() == 0) {
        out.snmp_community.SetAs(stored.snmp_community);
        return 1;
    }
    AskAgain(problem, "SNMP community");
    return 0;
}

void PrefMgr::SaveSnmp() {
    SetContentType(kTextPlain);
    SnmpDetails snmp;
    if (!ReadForm(ReadSnmpForm(snmp, m_problem))) return;
    if (g_ConfigMgr->SetSnmpDetails(snmp))
        Succeed(kSavedBlank);
    else
        Fail("Unable to save SNMP details!");
}

void PrefMgr::SnmpTest() {
    SetContentType(kTextPlain);
    SnmpDetails snmp;
    if (!ReadForm(ReadSnmpForm(snmp, m_problem))) return;
    qxString text;
    // Version 1 is named v1 and any other number v2c.
    text.Sprintf("This is a SNMP %s test trap!\nIf you see this message, you have correctly configured SNMP for "
                 "Ulmira.",
                 snmp.snmp_version == 1 ? "v1" : "v2c");
    qxSnmpSession session;
    session.Configure(snmp.snmp_target.GetText(), snmp.snmp_port, snmp.snmp_community.GetText(), snmp.snmp_version);
    // The trap has to exist before the variable is added, because the text below becomes part of
    // it.
    session.NewTrap();
    // The length is counted in identifier parts, not bytes, hence the division by the size of one
    // element.
    session.AddVariable(kTestTrapOid, sizeof kTestTrapOid / sizeof kTestTrapOid[0], kSnmpTypeOctetString,
                        text.GetText());
    qxString address;
    GetLocalIPv4Address(address);
    qxSnmpTrapMgr* traps = qxSnmpTrapMgr::GetInstance();
    traps->SetLogger(g_MainLog);
    const int sent = traps->Send(session, kQorvalTrapEnterprise, kQorvalTrapEnterpriseLength, 2, address.GetText());
    // Done before the result is looked at, so the trap is dropped whether or not it was sent.
    session.ClearTraps();
    if (sent == -1) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Test trap not sent successfully!");
        Fail("Test trap not sent successfully!");
        return;
    }
    m_body.SetAs("Test trap sent successfully!");
}

// ---- update check -------------------------------------------------------------------------

void PrefMgr::ForcedUpdateCheck() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    // The steps share one error text: the first failure fills it and the later steps are skipped,
    // so no request goes out without a URL and no answer is parsed after a failed request.
    qxString base, url;
    g_ConfigMgr->ReadIniString("Update_check_url", "", base, 1024);
    if (base.GetLength() == 0) {  // no endpoint: never asked
        m_body.SetAs("{\"Upgrade\":\"0\"}");
        return;
    }
    VersionMgr::BuildCheckUrl(base.GetText(), url);
    qxHttpClient client;
    qxString error;
    // An empty url after BuildCheckUrl is taken to mean that the configured address was refused.
    if (url.GetLength() == 0) {
        error.SetAs("Update_check_url must be an https:// URL without blanks");
    } else if (!client.Request(url.GetText(), "GET", nullptr)) {
        error.SetAs(client.GetErrorText());
    } else if (client.GetStatus() >= 400) {
        // Request counts as successful once an answer arrived, so an HTTP error status has to be
        // tested separately.
        error.Sprintf("HTTP status %ld", client.GetStatus());
    }
    int flag = 0;
    qxString version;
    if (!error.GetLength() && !VersionMgr::ParseAnswer(client.GetResponse(), flag, version))
        error.SetAs("The update host answered a version that is not digits and dots");
    if (error.GetLength()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", error.GetText());
        m_status.SetAs("FAILURE");
        // The body stays a JSON object on failure too, with "-1" for "could not be checked". The
        // error text is escaped because a quote in it would break the object.
        m_body.SetAs(("{\"Upgrade\":\"-1\",\"ErrorMsg\":\"" + Json(error.GetText()) + "\"}").c_str());
        return;
    }
    // Only the flag 1 announces a version; any other value is reported as no upgrade.
    if (flag == 1)
        m_body.SetAs(("{\"Upgrade\":\"1\",\"Version\":\"" + Json(version.GetText()) + "\"}").c_str());
    else
        m_body.SetAs("{\"Upgrade\":\"0\"}");
}

void PrefMgr::SaveUpdateOptions() {
    SetContentType(kTextPlain);
    const char* value = Param("auto_update_check");
    if (IsSwitch(value) && g_ConfigMgr->UpdatePreference("auto_update_check", value))
        Succeed(kSavedBlank);
    else
        Fail("Unable to save update options!");
}

// ---- page options -------------------------------------------------------------------------

void PrefMgr::SaveGraphOptions() {
    SetContentType(kTextPlain);
    const char* const kNames[8] = {"bgcolor1",   "bgcolor2",   "canvasbgcolor1", "canvasbgcolor2",
                                   "linecolor1", "linecolor2", "linecolor3",     "linecolor4"};
    GraphColorPreferences values;
    for (int i = 0; i < 8; ++i) values.colors[i].SetAs(Param(kNames[i]));
    if (g_ConfigMgr->UpdateGraphColorPreferences(values))
        Succeed(kSavedBlank);
    else
        Fail("Unable to reset graph options!");
}

void PrefMgr::SaveMaintenanceOptions() {
    SetContentType(kTextPlain);
    ConfigMgr& cfg = *g_ConfigMgr;
    // Taken before the settings are written, so the recorded time is not later than the change
    // itself.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The old values must be read before the updates below; afterwards the comparison with the new
    // ones would find no change.
    const int oldCollection = cfg.GetDisableAllDataCollection();
    const int oldNotification = cfg.GetDisableAllNotification();
    const char* collection = Param("disabledatacollection");
    const char* notification = Param("disablenotification");
    // Both switches are checked before either is stored, so a bad value in one does not leave the
    // other changed.
    if (!IsSwitch(collection) || !IsSwitch(notification) ||
        !cfg.UpdatePreference("disable_all_datacollection", collection) ||
        !cfg.UpdatePreference("disable_all_notification", notification)) {
        Fail("Unable to save maintenance options!");
        return;
    }
    const int newNotification = atoi(notification);
    if (newNotification != oldNotification)
        qxLogMsg(newNotification ? "Disabled notification for all servers!" : "Enabled notification for all servers!");
    Succeed(kSavedBlank);
    // Set on each successful save, also when the notification switch kept its value; only the log
    // line above depends on a real change.
    cfg.SetLastNotificationChangeTime(now);
    const int newCollection = atoi(collection);
    // Collection is switched for all servers only when the value really changed, so saving the
    // same form again does not disturb it.
    if (newCollection != oldCollection) cfg.SetAllDataCollection(newCollection);
}

void PrefMgr::SaveRTOptions() {
    SetContentType(kTextPlain);
    int seconds = 0;
    if (!ParseNumber(Param("slowquerttime"), seconds) || seconds <= 0) {
        Fail("Cannot set slow quertime to 0 (zero)!");
        return;
    }
    // The parsed number is written back as text, so "+5" or " 5" is stored as "5".
    if (g_ConfigMgr->UpdatePreference("rt_slow_query_time", std::to_string(seconds).c_str()))
        Succeed(kSaved);
    else
        Fail("Unable to reset slow query time!");
}

void PrefMgr::SaveQueryLengthOptions() {
    SetContentType(kTextPlain);
    int limit = 0;
    if (!ParseNumber(Param("querylengthlimit"), limit) || limit <= 0) {
        Fail("Cannot set querty truncation to 0 or a less than 0!");
        return;
    }
    if (g_ConfigMgr->UpdatePreference("query_truncation_limit", std::to_string(limit).c_str()))
        Succeed(kSaved);
    else
        Fail("Unable to reset query truncation limit!");
}

void PrefMgr::SaveGeneralSettings() {
    SetContentType(kTextPlain);
    int gigabytes = 0;
    if (!ParseNumber(Param("free_disk_threashold"), gigabytes) || gigabytes <= 0) {
        Fail("Cannot set free disk threshold to zero!");
        return;
    }
    if (g_ConfigMgr->SetFreeDiskThreshold(gigabytes))
        Succeed(kSaved);
    else
        Fail("Error in setting free disk threashold");
}

void PrefMgr::SaveAlertFormat() {
    SetContentType(kTextPlain);
    // The text is stored unchecked with its placeholders, such as [$ALERT_TYPE], still in it;
    // FillAlertTemplate is what fills them.
    if (g_ConfigMgr->UpdatePrefMasterValue(qxString("alert_subject"), qxString(Param("alert_subject"))))
        Succeed(kSaved);
    else
        Fail("Error in setting alert subject");
}

void PrefMgr::SaveSysLog() {
    SetContentType(kTextPlain);
    // A parameter that is absent reads as 0, so a box that is not posted switches its option off.
    if (g_ConfigMgr->SaveSyslogSettings(ParamInt("include_pid_in_syslog"), ParamInt("IsWriteToSysLog")))
        Succeed(kSaved);
    else
        Fail("Error in setting pid in Syslog");
}

void PrefMgr::GetRTSlowQueryTime() {
    // Needs no special right, unlike GetPrefDetails, which carries the same number among settings
    // for administrators only.
    SetJsonReply();
    m_bodyKind.SetAs("JSON");
    m_body.Sprintf("{ \"RTSlowQueryTime\":\"%d\" }", g_ConfigMgr->GetRtSlowQueryTime());
}

// ---- LDAP ---------------------------------------------------------------------------------

int PrefMgr::ReadLdapForm(LdapDetails& out, qxString& problem) {
    LdapDetails stored;
    g_ConfigMgr->GetLdapDetails(stored);
    out.ldap_host.SetAs(Param("ldap_host"));
    out.ldap_port = ParamInt("ldap_server_port");
    const char* encryption = Param("ldap_encryption");
    // An unknown text gives -1 and is refused just below, so no other value than 0, 1 or 2 gets
    // out of this method with success.
    out.ldap_encryption = LdapEncryptionMode(encryption);
    if (out.ldap_encryption < 0) {
        problem.SetAs("LDAP encryption must be noencryption, ldaps or starttls!");
        return 0;
    }
    // The page says whether the certificate field was edited. If not, the stored certificate is
    // kept further down and whatever was posted in that field is ignored.
    const int certTyped = strcmp(Param("ldap_cert_unmasked"), "1") == 0;
    // With anonymous binds neither the DN nor the password is read from the form, and the stored
    // password is not copied either.
    if (ParamInt("ldap_anonymous_binds") != 0) {
        out.anonymous_binds = 1;
    } else {
        out.user_dn.SetAs(Param("ldap_server_dn"));
        if (strcmp(Param("ldap_password_unmasked"), "1") == 0) {
            out.user_dn_password.SetAs(Param("ldap_server_dn_password"));
        } else {
            // The stored bind password goes only to the directory (host, port, encryption,
            // and under TLS the CA it was checked with) and bind DN it was entered for.
            const int sameEndpoint =
                SameText(out.ldap_host, stored.ldap_host) && out.ldap_port == stored.ldap_port &&
                out.ldap_encryption == stored.ldap_encryption && SameExact(out.user_dn, stored.user_dn) &&
                (out.ldap_encryption == 0 || !certTyped ||
                 strcmp(Param("ldap_cacertificate"), stored.ldap_cacertificate.GetText()) == 0);
            // Under TLS a typed certificate that differs from the stored one counts as another
            // endpoint; without encryption the certificate is not compared. If no password is
            // stored, a changed endpoint is no reason to ask and the empty text is copied below.
            if (!sameEndpoint && stored.user_dn_password.GetLength()) {
                AskAgain(problem, "LDAP bind password");
                return 0;
            }
            out.user_dn_password.SetAs(stored.user_dn_password);
        }
    }
    // Anything other than "bindasuser" selects mode 1, which GetPrefDetails shows as "comparison".
    out.authentication_mode = strcmp(Param("ldap_authentication_mode"), "bindasuser") == 0 ? 0 : 1;
    const char* digest = Param("password_digest_mechanism");
    out.password_digest_mechanism =
        strcmp(digest, "md5") == 0 ? 1 : strcmp(digest, "sha1") == 0 ? 2 : strcmp(digest, "plain") == 0 ? 3 : 0;
    if (certTyped)
        out.ldap_cacertificate.SetAs(Param("ldap_cacertificate"));
    else
        out.ldap_cacertificate.SetAs(stored.ldap_cacertificate);
    out.password_attribute_name.SetAs(Param("ldap_password_attribute_name"));
    out.user_search_base.SetAs(Param("ldap_user_search_base"));
    out.user_search_attribute.SetAs(Param("ldap_user_search_attribute"));
    return 1;
}

void PrefMgr::SaveLdap() {
    SetContentType(kTextPlain);
    LdapDetails ldap;
    if (!ReadForm(ReadLdapForm(ldap, m_problem))) return;
    if (g_ConfigMgr->SetLdapDetails(ldap))
        Succeed(kSaved);
    else
        Fail("Unable to save LDAP details!");
}

void PrefMgr::LdapTest() {
    SetContentType(kTextPlain);
    LdapDetails ldap;
    if (!ReadForm(ReadLdapForm(ldap, m_problem))) return;
    // The port is tested as posted text, since ParamInt turns an empty field into 0 and the two
    // could not be told apart.
    const bool noHost = ldap.ldap_host.GetLength() == 0 || Param("ldap_server_port")[0] == '\0';
    // Bind details count as absent only when both the DN and the password are empty; either one
    // alone lets the test go on.
    const bool noBind = !ldap.anonymous_binds && ldap.user_dn.GetLength() == 0 && ldap.user_dn_password.GetLength() == 0;
    if (noHost || noBind) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LDAP Host details cannot be empty");
        Fail("LDAP Host details cannot be empty");
        return;
    }
    // The settings are copied from the form's values, so the test shows how they would work before
    // they are saved.
    qxLdapSettings settings;
    settings.host.SetAs(ldap.ldap_host);
    settings.port = ldap.ldap_port;
    settings.mode = ldap.ldap_encryption;
    settings.anonymousBinds = ldap.anonymous_binds;
    settings.bindDn.SetAs(ldap.user_dn);
    settings.bindPassword.SetAs(ldap.user_dn_password);
    settings.caCertificate.SetAs(ldap.ldap_cacertificate);
    settings.logger = g_MainLog;
    qxLdap directory(settings);
    qxString error;
    if (directory.TestConnection(ldap.user_search_base, error)) {
        Succeed("Test connection successful");
        return;
    }
    // The error from the test itself comes first and the directory's last error is the fallback.
    // Only when both are empty does the user get the text without a reason.
    if (!error.GetLength()) error.SetAs(directory.GetLastError());
    if (error.GetLength()) {
        m_status.SetAs("FAILURE");
        m_body.Sprintf("Test connection unsuccessful - %s", error.GetText());
    } else {
        Fail("Test connection unsuccessful");
    }
}

// ---- Slack and PagerDuty ------------------------------------------------------------------

namespace {

// What a refused test message got back, for a user who cannot read the log: the fixed text, then
// " (HTTP <status>: <the answer's first line>)", the line without control characters and cut
// to 200 characters.
std::string RefusedTestText(const qxHttpClient& client) {
    // The answer comes from another server and can be long or hold several lines, so only its
    // first line is used; the loop ends at the first CR or LF.
    std::string line;
    for (const char* c = client.GetResponse(); *c && *c != '\r' && *c != '\n'; ++c)
        if (static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7f) line += *c;
    const size_t first = line.find_first_not_of(' ');
    // Cuts blanks from both ends. A line of blanks gives npos and must become empty here, because
    // substr throws when it starts beyond the end.
    line = first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(' ') - first + 1);
    if (line.size() > 200) {
        // line[cut] is the first byte to go. If it continues a UTF-8 character, the cut moves back
        // to that character's first byte, so the character is dropped whole: one in bytes 199 to
        // 201 moves the cut from 200 to 199.
        size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
        line = line.substr(0, cut) + "...";
    }
    std::string text = std::string(kCheckLog) + " (HTTP " + std::to_string(client.GetStatus());
    if (!line.empty()) text += ": " + line;
    return text + ")";
}

}  // namespace

void PrefMgr::SlackTest() {
    SetJsonReply();
    const char* url = Param("slack_webhookurl");
    const char* channel = Param("slack_channel");
    if (!*url) {
        Fail("Weebhook URL cannot be empty!");
        return;
    }
    if (!*channel) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Slack channel cannot be empty!");
        Fail("Slack channel cannot be empty!");
        return;
    }
    if (!IsWebUrl(url)) {
        Fail("Weebhook URL must begin with http:// or https://!");
        return;
    }
    // The "#" is added here, so the channel is expected without it. The channel is escaped because
    // a quote in it would end the JSON string early.
    const std::string json = "{\"channel\": \"#" + Json(channel) +
                             "\" , \"text\": \"*Ulmira Test Message.*\", \"mrkdwn\": \"true\"}";
    qxString encoded(json.c_str());
    // The order matters: first the JSON is complete, then all of it is form-encoded as the value
    // of the payload field. Without the encoding an "&" in the text would end the field.
    encoded.EscapeURL(0);
    const std::string payload = std::string("payload=") + encoded.GetText();
    qxHttpClient client;
    client.AddHeader("Content-Type: application/x-www-form-urlencoded");
    if (!client.Request(url, "POST", payload.c_str())) {
        qxLogError(kSource, __LINE__, -1, nullptr, "SlackTest: Test Message Failed -- %s", client.GetErrorText());
        Fail((std::string("Test Message Failed: ") + client.GetErrorText()).c_str());
        return;
    }
    if (client.GetResponseLength() == 0) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Test Message Failed: no response from server!");
        Fail("Test Message Failed: no response from server!");
        return;
    }
    // A Slack webhook answers a message it accepted with the plain text "ok"; anything else is an
    // error text. The log gets the whole answer, the user only the shortened line.
    if (strcasecmp(client.GetResponse(), "ok") == 0) {
        m_body.SetAs("Test Message Sent successfully!");
        return;
    }
    qxLogError(kSource, __LINE__, -1, nullptr, "SlackTest: Test Message Failed -- %s!", client.GetResponse());
    Fail(RefusedTestText(client).c_str());
}

void PrefMgr::PagerDutyTest() {
    SetJsonReply();
    const char* key = Param("pd_servicekey");
    if (!*key) {
        Fail("Service key cannot be empty!");
        return;
    }
    qxString address, url;
    GetLocalIPv4Address(address);
    // A body in the generic v1 format: service_key names the service and event_type "trigger"
    // opens an incident there, so a successful test is visible in PagerDuty.
    const std::string payload = "{\"client\": \"Ulmira\",\"client_url\": \"" + Json(notify::ServerUrl(address.GetText()).c_str()) +
                                "\",\"description\": \"Test notification from Ulmira\",\"event_type\": \"trigger\", "
                                "\"service_key\": \"" +
                                Json(key) + "\"}";
    g_ConfigMgr->ReadIniString("PagerDuty_events_url", kDefaultPagerDutyUrl, url, 1024);
    // The default given to ReadIniString covers an absent entry; this covers one that is present
    // but has no value.
    if (!url.GetLength()) url.SetAs(kDefaultPagerDutyUrl);
    qxHttpClient client;
    client.AddHeader("Content-Type: application/json");
    if (!client.Request(url.GetText(), "POST", payload.c_str())) {
        qxLogError(kSource, __LINE__, -1, nullptr, "PagerDutyTest: Test Notification Failed -- %s",
                   client.GetErrorText());
        Fail((std::string("Test Message Failed: ") + client.GetErrorText()).c_str());
        return;
    }
    if (client.GetResponseLength() == 0) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Test Notification Failed: no response from server!");
        Fail("Test Notification Failed: no response from server!");
        return;
    }
    qxJson reply;
    qxString status, message;
    // An accepted event is answered with a "status" of "success". An answer that is not JSON fails
    // at Parse and is treated as a refusal.
    if (reply.Parse(client.GetResponse()) && reply.GetString("status", status) && status.Compare("success") == 0) {
        m_body.SetAs("Test Notification Sent successfully!");
        return;
    }
    reply.GetString("message", message);
    qxLogError(kSource, __LINE__, -1, nullptr, "PagerDutyTest: Test Notification Failed -- %s!", message.GetText());
    // Shows the HTTP status and the raw first line, not message, so the user learns something even
    // when the answer was no JSON and message stayed empty.
    Fail(RefusedTestText(client).c_str());
}

void PrefMgr::SaveSlack() {
    SetJsonReply();
    const int on = ParamInt("IsSendToSlack");
    const char* rule = Param("ruleName");
    const char* details = Param("slackDetails");
    // Any switch but 0 replaces the rule's rows.
    const char* refused = on != 0 ? RuleNameProblem(rule) : nullptr;
    if (refused) {
        Fail(refused);
        return;
    }
    // Only the rule "Default", in any letter case, may be saved without details.
    if (on == 1 && !*details && strcasecmp(rule, "Default") != 0) {
        Fail("Slack details cannot be empty!");
        return;
    }
    if (g_ConfigMgr->SaveSlackRule(details, rule, on))
        Succeed(kSavedBlank);
    else
        Fail("Unable to save Slack details!");
}

void PrefMgr::SavePagerDuty() {
    SetJsonReply();
    const int on = ParamInt("IsSendToPagerDuty");
    const char* rule = Param("ruleName");
    const char* details = Param("Details");
    // Only switch 1 replaces the rule's rows.
    const char* refused = on == 1 ? RuleNameProblem(rule) : nullptr;
    if (refused) {
        Fail(refused);
        return;
    }
    if (on == 1 && !*details && strcasecmp(rule, "Default") != 0) {
        Fail("Pager Duty details cannot be empty!");
        return;
    }
    if (g_ConfigMgr->SavePagerDutyRule(details, rule, on))
        Succeed(kSavedBlank);
    else
        Fail("Unable to save Pager Duty details!");
}

// Both branches mark the body as JSON and say in the "exists" member whether there are rules, so
// the page can test that member before it looks for "Details".
void PrefMgr::GetAllRuleDetails(int pagerDuty) {
    SetJsonReply();
    m_bodyKind.SetAs("JSON");
    qxString rules;
    if (pagerDuty)
        g_ConfigMgr->GetPagerDutyRulesJson(rules);
    else
        g_ConfigMgr->GetSlackRulesJson(rules);
    const char* flag = pagerDuty ? "IsPagerDutyExists" : "IsSlackExists";
    if (!rules.GetLength()) {
        m_body.Sprintf("{ \"%s\": \"0\" }", flag);
        return;
    }
    m_body.Sprintf("{ \"%s\": \"1\" ,\r\n\"Details\": [", flag);
    // The rules are placed between the brackets as they come, so the configuration manager has to
    // deliver the elements separated by commas and without brackets of their own.
    m_body.Add(rules);
    m_body.Add("]}");
}

void PrefMgr::GetNotificationChannelStatus() {
    SetJsonReply();
    m_bodyKind.SetAs("JSON");
    ConfigMgr& cfg = *g_ConfigMgr;
    SmtpDetails smtp;
    SnmpDetails snmp;
    // A channel whose settings cannot be read counts as off. The reply holds switches only and no
    // addresses or secrets, which suits an action that asks for no special right.
    const int mail = cfg.GetSmtpDetails(smtp) ? smtp.is_email_notification : 0;
    const int trap = cfg.GetSnmpDetails(snmp) ? snmp.is_snmp_notification : 0;
    m_body.Sprintf("{ \"IsSlack\":\"%d\", \"IsPagerDuty\":\"%d\", \"IsSysLog\":\"0\", \"IsEmail\":\"%d\", "
                   "\"IsTrap\":\"%d\"}",
                   cfg.IsSendToSlack(), cfg.IsSendToPagerDuty(), mail, trap);
}

void PrefMgr::GetRuleList(int pagerDuty) {
    SetJsonReply();
    m_bodyKind.SetAs("JSON");
    qxString names;
    if (pagerDuty)
        g_ConfigMgr->GetPagerDutyRuleNames(names);
    else
        g_ConfigMgr->GetSlackRuleNames(names);
    // Only the brackets are added here, so the names must arrive already quoted, escaped and
    // separated by commas. With no rules the reply is an empty array.
    m_body.SetAs("[");
    m_body.Add(names);
    m_body.Add("]");
}

int PrefMgr::IsRuleAssigned(const char* ruleName, int pagerDuty) {
    int used = 0;
    // A server can use a rule in two places, for its alerts and for its long-query notices, and
    // both count. used is overwritten at each server, so the method relies on the visit ending as
    // soon as the lambda returns a value other than 0.
    g_ConfigMgr->VisitConnections([&](const ConnectionDetails& server) {
        const qxString& alerts = pagerDuty ? server.pager_duty_rulename : server.slack_rulename;
        const qxString& longQueries =
            pagerDuty ? server.sniffer.sniffer_longquery_pager_duty_rulename : server.sniffer.sniffer_longquery_slack_rulename;
        used = alerts.EqualsNoCase(ruleName) || longQueries.EqualsNoCase(ruleName);
        return used;
    });
    return used;
}

void PrefMgr::CheckIfRuleAssigned(int pagerDuty) {
    SetContentType(kTextPlain);
    const char* rule = Param(pagerDuty ? "pager_duty_rule" : "slack_rule");
    // An empty name or a rule that no server uses leaves the reply untouched; only a rule in use
    // produces a message.
    if (!*rule || !IsRuleAssigned(rule, pagerDuty)) return;
    m_status.SetAs("FAILURE");
    m_body.Sprintf("Rule %s is assigned to a server, please remove it and then delete this rule.", rule);
}

void PrefMgr::DeleteRule(int pagerDuty) {
    SetContentType(kTextPlain);
    const char* rule = Param(pagerDuty ? "pager_duty_rule" : "slack_rule");
    if (!*rule) return;
    // The rows are fetched only to see whether the rule exists, so that a wrong name gets its own
    // message and is not reported as a failed deletion.
    NotificationRuleMap rows;
    if (pagerDuty)
        g_ConfigMgr->GetPagerDutyRuleRows(rule, rows);
    else
        g_ConfigMgr->GetSlackRuleRows(rule, rows);
    if (rows.empty()) {
        m_status.SetAs("FAILURE");
        m_body.Sprintf("There is no rule named %s.", rule);
        return;
    }
    const int deleted = pagerDuty ? g_ConfigMgr->DeletePagerDutyRule(rule) : g_ConfigMgr->DeleteSlackRule(rule);
    if (deleted)
        Succeed("Rule deleted successfully!");
    else
        Fail("Error in deleting rule.");
}

// ---- the alert settings of a new server ------------------------------------------------------

namespace {

const char kServerDefaultsFile[] = "server_defaults.json";

// Ties a name in the file and the form to an int field of the server record, so that loading,
// showing and saving the defaults all run over one table and cannot disagree about the members.
struct DefaultSwitch {
    const char* name;  // the member of the file and the parameter of the save
    int ConnectionDetails::*field;
};

// SaveServerDefaults accepts only 0 and 1 for each entry except notify_down_count and
// reminder_interval. A new entry that holds a larger number must be added to that exception. A
// changed name makes values already saved under the old one go unread.
const DefaultSwitch kDefaultNumbers[] = {
    {"is_send_mail", &ConnectionDetails::is_sendmail},
    {"is_send_trap", &ConnectionDetails::is_sendtrap},
    {"is_write_to_syslog", &ConnectionDetails::write_to_syslog},
    {"is_send_slack", &ConnectionDetails::issend_slack},
    {"is_send_pagerduty", &ConnectionDetails::issend_pagerduty},
    {"notify_down_count", &ConnectionDetails::notify_down_count},
    {"notify_back_up", &ConnectionDetails::notify_back_up},
    {"notify_till_stable", &ConnectionDetails::notify_till_stable},
    {"reminder_interval", &ConnectionDetails::reminder_interval},
    {"notify_server_restart", &ConnectionDetails::notify_server_restart},
    {"notify_server_config_change", &ConnectionDetails::notify_server_configuration_change},
};

// Adds the slash only when the directory does not end in one. An empty directory stays empty,
// which gives a path relative to the working directory.
std::string ServerDefaultsPath() {
    qxString dir;
    g_ConfigMgr->GetConfigDir(dir);
    std::string path = dir.GetText();
    if (!path.empty() && path.back() != '/') path += '/';
    return path + kServerDefaultsFile;
}

// A file that cannot be opened returns 0 without a log entry, since that is the normal state
// before the first save. A file that does not parse also returns 0 but is logged.
int ReadServerDefaultsDoc(qxJson& doc) {
    std::ifstream in(ServerDefaultsPath(), std::ios::binary);
    if (!in) return 0;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    if (!doc.Parse(body.c_str(), static_cast<int>(body.size()))) {
        qxString error;
        doc.GetError(error);
        qxLogError(kSource, __LINE__, -1, nullptr, "%s does not read: %s", kServerDefaultsFile, error.GetText());
        return 0;
    }
    return 1;
}

std::string SavedDefaultRecipients() {
    ConnectionDetails record;
    if (!PrefMgr::ApplyServerDefaults(record)) return "";
    qxJson lists;
    if (!lists.Parse(record.to_email)) return "";
    std::string out;
    std::vector<std::string> seen;
    for (const char* name : {"All", "Critical", "Warning"}) {
        qxString list;
        std::string clean;
        // A list that is missing or contains a bad entry is left out as a whole; the other lists
        // still count.
        if (!lists.GetString(name, list) || !TestRecipients(list.GetText(), clean)) continue;
        size_t at = 0;
        while (at < clean.size()) {
            size_t end = clean.find(", ", at);
            if (end == std::string::npos) end = clean.size();
            const std::string address = clean.substr(at, end - at);
            bool known = false;
            for (const std::string& s : seen) known = known || strcasecmp(s.c_str(), address.c_str()) == 0;
            if (!known) {
                seen.push_back(address);
                if (!out.empty()) out += ", ";
                out += address;
            }
            at = end + 2;
        }
    }
    return out;
}

}  // namespace

// Overwrites only the fields that the file holds, so the values the caller put into record
// beforehand remain as fallbacks. Returns 0 with record unchanged when there is no readable file.
int PrefMgr::ApplyServerDefaults(ConnectionDetails& record) {
    if (!g_ConfigMgr) return 0;
    qxJson doc;
    if (!ReadServerDefaultsDoc(doc)) return 0;
    for (const DefaultSwitch& d : kDefaultNumbers) {
        int32_t value;
        // value has no starting value and may be read only after GetInt reported success.
        if (doc.GetInt(d.name, value)) record.*d.field = value;
    }
    qxString text;
    if (doc.GetString("to_email", text)) record.to_email.SetAs(text);
    if (doc.GetString("slack_rulename", text)) record.slack_rulename.SetAs(text);
    if (doc.GetString("pager_duty_rulename", text)) record.pager_duty_rulename.SetAs(text);
    return 1;
}

void PrefMgr::GetServerDefaults() {
    SetJsonReply();
    m_bodyKind.SetAs("JSON");
    ConnectionDetails record;
    // What a server starts with when nothing is stored: every channel off, alerts after one
    // failed check, no reminders, configuration-change notices on.
    record.notify_down_count = 1;
    record.reminder_interval = 0;
    record.notify_server_configuration_change = 1;
    // Must come after the three presets above, which the stored values replace.
    const int stored = ApplyServerDefaults(record);
    qxJson out;
    // Tells the page whether the values below were read from the file or are only the starting
    // values.
    out.SetInt("Stored", stored);
    for (const DefaultSwitch& d : kDefaultNumbers) out.SetInt(d.name, record.*d.field);
    out.SetString("to_email", record.to_email.GetText());
    out.SetString("slack_rulename", record.slack_rulename.GetText());
    out.SetString("pager_duty_rulename", record.pager_duty_rulename.GetText());
    out.GetText(m_body);
}

// Checks the whole form before it touches the file: the first problem ends the save with its
// message, and the earlier defaults stay in force.
void PrefMgr::SaveServerDefaults() {
    SetContentType(kTextPlain);
    qxJson doc;
    for (const DefaultSwitch& d : kDefaultNumbers) {
        const char* text = Param(d.name);
        int value = 0;
        // The two numbers that are no switches are let through here and get their ranges checked
        // further down.
        const bool isSwitch = strcmp(d.name, "notify_down_count") != 0 && strcmp(d.name, "reminder_interval") != 0;
        if (!ParseNumber(text, value) || (isSwitch && value != 0 && value != 1)) {
            qxString message;
            message.Sprintf(isSwitch ? "%s must be 0 or 1." : "%s must be a whole number.", d.name);
            Fail(message.GetText());
            return;
        }
        doc.SetInt(d.name, value);
    }
    // Read back from the document just filled. These five names are in the table, so each was
    // parsed and set by the loop above.
    int32_t retries = 0, reminder = 0, slack = 0, pagerDuty = 0, mail = 0;
    doc.GetInt("notify_down_count", retries);
    doc.GetInt("reminder_interval", reminder);
    doc.GetInt("is_send_slack", slack);
    doc.GetInt("is_send_pagerduty", pagerDuty);
    doc.GetInt("is_send_mail", mail);
    if (retries < 1 || retries > 1000) {
        Fail("Alert after 1 to 1000 failed checks.");
        return;
    }
    if (reminder < 0 || reminder > 1000) {
        Fail("The reminder interval is a number of checks from 0 to 1000.");
        return;
    }
    // The recipients as the server record holds them: {"All", "Critical", "Warning"}.
    qxJson mails;
    bool anyRecipient = false;
    for (const char* list : {"All", "Critical", "Warning"}) {
        std::string clean;
        // The form names are mail_All, mail_Critical and mail_Warning; the part after the prefix
        // is also the member name in the stored object.
        const std::string param = std::string("mail_") + list;
        if (!TestRecipients(Param(param.c_str()), clean)) {
            qxString message;
            message.Sprintf("Enter the %s mail recipients as mail addresses separated by commas.",
                            strcmp(list, "All") == 0 ? "every-alert" : list);
            Fail(message.GetText());
            return;
        }
        anyRecipient = anyRecipient || !clean.empty();
        // The cleaned list is stored, not the typed one, so stray blanks and doubled commas do not
        // reach the file.
        mails.SetString(list, clean.c_str());
    }
    // An address is demanded only when mail is switched on; with mail off the lists may be empty,
    // and any that were entered are still saved.
    if (mail && !anyRecipient) {
        Fail("Enter at least one mail recipient.");
        return;
    }
    qxString mailsText;
    mails.GetText(mailsText);
    // The object is about to become a string value inside another document, where a line break at
    // its end would be stored along with it.
    mailsText.RTrim('\n');
    // Without any address an empty text is stored and not an object with three empty lists, so a
    // test for an empty to_email works.
    doc.SetString("to_email", anyRecipient ? mailsText.GetText() : "");
    // The name of a rule is kept only while its channel is on; switching the channel off clears it
    // in the file.
    const char* slackRule = slack ? Param("slack_rulename") : "";
    const char* pagerDutyRule = pagerDuty ? Param("pager_duty_rulename") : "";
    // The rule must still exist at the time of saving, so new servers do not start with the name
    // of a rule that was deleted while the form was open.
    if (slack && !g_ConfigMgr->HasSlackRule(slackRule)) {
        Fail("Choose a Slack rule.");
        return;
    }
    if (pagerDuty && !g_ConfigMgr->HasPagerDutyRule(pagerDutyRule)) {
        Fail("Choose a PagerDuty rule.");
        return;
    }
    doc.SetString("slack_rulename", slackRule);
    doc.SetString("pager_duty_rulename", pagerDutyRule);

    qxString text;
    doc.GetStyledText(text);
    // Written beside the file and renamed over it, so a reader never sees half a file.
    const std::string path = ServerDefaultsPath();
    const std::string temp = path + ".tmp";
    {
        // The inner block closes the stream before the rename below, so the file that takes the
        // final name is complete.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text.GetText();
        // Pushes the buffered text out before the state is tested. Otherwise a full disk might
        // show only when the stream closes, where nobody would see the error.
        out.flush();
        if (!out) {
            unlink(temp.c_str());
            qxLogError(kSource, __LINE__, -1, nullptr, "Unable to write %s", temp.c_str());
            Fail("Unable to save the defaults for new servers!");
            return;
        }
    }
    // The temporary file lies in the same directory because rename replaces a file in one step
    // only within one file system.
    if (rename(temp.c_str(), path.c_str()) != 0) {
        // Logged before unlink, which may itself change errno and so hide the reason of the failed
        // rename.
        qxLogError(kSource, __LINE__, -1, nullptr, "Unable to replace %s: %s", path.c_str(), strerror(errno));
        unlink(temp.c_str());
        Fail("Unable to save the defaults for new servers!");
        return;
    }
    Succeed(kSaved);
}
