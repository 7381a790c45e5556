// ConnectionMgr: the server form turned into a settings record, group by group, and the tag
// rights of the form.
#include <string.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "alerts/prefmgr.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "web/objectbase.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxjson.h"
#include "src/qxlogger.h"
#include "web/taglist.h"
#include "web/usermgr.h"

namespace {

// Turns the posted server form into a ConnectionDetails record and decides which stored secrets
// that record may keep. ReadServerForm starts from the stored settings or the defaults for new
// servers, lays the sent fields over them through FormFields and the group readers, then settles
// passwords and keys. KeepSecretsWithEndpoint next compares old and new endpoints for each
// unchanged secret and keeps it, drops it or asks for it again. CheckFormPorts belongs before the
// readers, because they convert with atoi and report no bad number. CheckTagRights is a separate
// question about the posted tags and the servers that already carry them.
const char kSource[] = "connectionmgr";
const char kRdsHostSuffix[] = ".rds.amazonaws.com";

// Null counts as empty, so an unset text equals a blank one and strcasecmp is never handed a null
// pointer. This form is for host names, where "DB1" and "db1" are the same machine; user names,
// certificates and cloud identifiers go through SameExact instead.
int SameText(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }
int SameExact(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : "") == 0; }

// The MySQL host a connection reaches: host, port, user and the MySQL Proxy.
int SameMysqlTarget(const ConnectionDetails& a, const ConnectionDetails& b) {
    // The user is compared with its letter case, the two host names without it. Settings 56 and 55
    // are the proxy part, so adding, moving or removing a proxy makes this a different target even
    // when the MySQL host stays the same.
    return SameText(a.mysql.GetHost(), b.mysql.GetHost()) && a.mysql.GetPort() == b.mysql.GetPort() &&
           SameExact(a.mysql.GetUser(), b.mysql.GetUser()) && SameText(a.GetSettingText(56), b.GetSettingText(56)) &&
           a.GetSettingInt(55) == b.GetSettingInt(55);
}

// Settings 10, 17 and 11 are the tunnel's host, port and user. The authentication kind (setting
// 12) is left out on purpose of the comparison's callers: switching between password and key on
// the same tunnel does not count as a move, so the stored credentials stay valid for it.
int SameTunnel(const ConnectionDetails& a, const ConnectionDetails& b) {
    return SameText(a.GetSettingText(10), b.GetSettingText(10)) && a.GetSettingInt(17) == b.GetSettingInt(17) &&
           SameExact(a.GetSettingText(11), b.GetSettingText(11));
}

int SameTlsSettings(const ConnectionDetails& a, const ConnectionDetails& b) {
    // CA certificate, cipher and client certificate. The client key (78) is not in the list
    // because it is itself one of the secrets being judged, and setting 76 is compared by the
    // callers that need it.
    for (int id : {74, 75, 77})
        if (!SameExact(a.GetSettingText(id), b.GetSettingText(id))) return 0;
    return 1;
}

// As with the tunnel, the authentication kind is not compared, so changing only authtype_system
// leaves the host login the same.
int SameSystemLogin(const ConnectionDetails& a, const ConnectionDetails& b) {
    return SameText(a.host_system.GetText(), b.host_system.GetText()) && a.port_system == b.port_system &&
           SameExact(a.username_system.GetText(), b.username_system.GetText());
}

// Whether the MySQL endpoint is the stored one: connection kind, host, port, user, the MySQL
// Proxy, and the tunnel or the TLS settings of the kind in use.
int SameMysqlEndpoint(const ConnectionDetails& a, const ConnectionDetails& b) {
    // The kinds are compared first, so from here on the kind of a also holds for b, and the
    // branches below need to test only one of them.
    const int kind = a.mysql.GetConnectionType();
    if (kind != b.mysql.GetConnectionType() || !SameMysqlTarget(a, b)) return 0;
    if (kind == qxMysqlParams::Tunnel) return SameTunnel(a, b);
    if (kind == qxMysqlParams::SSL) return SameTlsSettings(a, b) && a.GetSettingInt(76) == b.GetSettingInt(76);
    // Tunnel or TLS values left over in a record of another kind are not looked at, so a change to
    // them does not cost the MySQL password.
    return 1;
}

// Whom each stored secret is for, and whether the record's settings use it. Authentication
// kind 1 is a key (tunnel and host login alike); the host login is used when it names a host.
enum SecretGroup { kMysqlSecret, kTlsKey, kTunnelPassword, kTunnelKey, kLoginPassword, kLoginKey, kAwsKey, kGcsKey,
                   kSkyKey, kExplainSecret };
// One row per secret: the setting that holds it, the group that selects its rule in both
// SameEndpoint and UsesSecret, and the words used for it in the message to the user.
struct SecretKind {
    int id;
    SecretGroup group;
    const char* what;
};
// KeepSecretsWithEndpoint walks this table in order, so the first row that fails is the one the
// user is asked for. A secret without a row here is not judged at all; a new one needs a row, a
// case in both switches and an answer from the entered callback in ReadServerForm.
const SecretKind kSecrets[] = {
    {7, kMysqlSecret, "MySQL password"},       {78, kTlsKey, "TLS client key"},
    {13, kTunnelPassword, "SSH tunnel password"}, {15, kTunnelKey, "SSH tunnel private key"},
    {16, kTunnelKey, "SSH tunnel passphrase"}, {23, kLoginPassword, "SSH password"},
    {25, kLoginKey, "SSH private key"},        {26, kLoginKey, "SSH passphrase"},
    {89, kAwsKey, "AWS secret key"},           {111, kGcsKey, "Google service account key"},
    {114, kSkyKey, "MariaDB cloud API key"},   {116, kExplainSecret, "explain account password"},
};

// The explain account signs in where the monitoring account does (connection kind, host, port,
// MySQL Proxy, the tunnel or the TLS settings of the kind in use), under its own user.
int SameExplainEndpoint(const ConnectionDetails& a, const ConnectionDetails& b) {
    const int kind = a.mysql.GetConnectionType();
    // Differs from SameMysqlEndpoint in the user: username_explain stands in for the monitoring
    // user. Renaming the monitoring account therefore asks for the MySQL password again but leaves
    // the explain password alone, and the other way round.
    if (kind != b.mysql.GetConnectionType() || !SameText(a.mysql.GetHost(), b.mysql.GetHost()) ||
        a.mysql.GetPort() != b.mysql.GetPort() || !SameText(a.GetSettingText(56), b.GetSettingText(56)) ||
        a.GetSettingInt(55) != b.GetSettingInt(55) ||
        !SameExact(a.username_explain.GetText(), b.username_explain.GetText()))
        return 0;
    if (kind == qxMysqlParams::Tunnel) return SameTunnel(a, b);
    if (kind == qxMysqlParams::SSL) return SameTlsSettings(a, b) && a.GetSettingInt(76) == b.GetSettingInt(76);
    return 1;
}

// Answers whether the place a group's secrets are sent to is the same in both records. The two
// tunnel groups share one rule, and so do the two host login groups, because password and key go
// to the same machine.
int SameEndpoint(SecretGroup group, const ConnectionDetails& a, const ConnectionDetails& b) {
    switch (group) {
    case kMysqlSecret: return SameMysqlEndpoint(a, b);
    // Connection kind and setting 76 play no part here, so switching client authentication off
    // does not by itself make the stored key count as moved.
    case kTlsKey: return SameMysqlTarget(a, b) && SameTlsSettings(a, b);
    case kTunnelPassword:
    case kTunnelKey: return SameTunnel(a, b);
    case kLoginPassword:
    case kLoginKey: return SameSystemLogin(a, b);
    case kAwsKey:
        // All three must match with letter case: the secret key belongs to the access key, and a
        // new region or instance identifier also counts as another endpoint.
        return SameExact(a.aws.aws_access_key.GetText(), b.aws.aws_access_key.GetText()) &&
               SameExact(a.aws.aws_region.GetText(), b.aws.aws_region.GetText()) &&
               SameExact(a.aws.aws_dbidentifier.GetText(), b.aws.aws_dbidentifier.GetText());
    case kGcsKey: return SameExact(a.gcs_instance_name.GetText(), b.gcs_instance_name.GetText());
    case kSkyKey: return SameExact(a.sky_server_datasource_id.GetText(), b.sky_server_datasource_id.GetText());
    case kExplainSecret: return SameExplainEndpoint(a, b);
    }
    // Reached only by a group without a case. It counts as moved here and as used in UsesSecret,
    // so its secret would be asked for again instead of being kept or dropped silently.
    return 0;
}

// Decides what happens to a stored secret that may not be kept: one in use has to be entered
// again, one not in use is dropped. Only the new record is consulted, not the stored one.
int UsesSecret(SecretGroup group, const ConnectionDetails& r) {
    const int kind = r.mysql.GetConnectionType();
    const int login = r.host_system.GetLength() > 0;
    const int loginByKey = r.authtype_system == 1;
    const int tunnelByKey = r.GetSettingInt(12) == 1;
    // The host login may be the tunnel's own ("same as tunnel").
    const int loginIsTunnel = login && r.same_as_tunnel == 1;
    switch (group) {
    case kMysqlSecret: return 1;
    // The client key matters only when the connection is TLS and client authentication is switched
    // on as well; TLS without it needs no key.
    case kTlsKey: return kind == qxMysqlParams::SSL && r.GetSettingInt(76) == 1;
    // The tunnel password can be in use without a tunnel connection. With a direct connection,
    // host_system filled in, same_as_tunnel 1 and authtype_system 0, the first half is false but
    // the second is true, because ReadServerForm copies setting 13 into the host login's setting
    // 23.
    case kTunnelPassword: return (kind == qxMysqlParams::Tunnel && !tunnelByKey) || (loginIsTunnel && !loginByKey);
    case kTunnelKey: return (kind == qxMysqlParams::Tunnel && tunnelByKey) || (loginIsTunnel && loginByKey);
    case kLoginPassword: return login && !loginByKey;
    case kLoginKey: return login && loginByKey;
    // The cloud secrets and the explain password have no switch of their own: each is in use as
    // soon as the identifier that goes with it is filled in.
    case kAwsKey: return r.aws.aws_access_key.GetLength() > 0;
    case kGcsKey: return r.gcs_instance_name.GetLength() > 0;
    case kSkyKey: return r.sky_server_datasource_id.GetLength() > 0;
    case kExplainSecret: return r.username_explain.GetLength() > 0;
    }
    return 1;
}

// The form's fields as the readers take them: a field the request does not carry keeps the
// value the record holds (the stored server's when one is named, else the record's default).
struct FormFields {
    // Both members are borrowed, so a FormFields must not outlive the call that builds it; each
    // reader makes its own on the stack.
    const ConnectionMgr& mgr;
    qxHttpRequest* r;
    bool Sent(const char* name) const { return mgr.WasSent(name) != 0; }
    const char* Text(const char* name) const { return r->GetParam(name)->GetText(); }
    // Absent and empty differ: an absent field keeps the current value, while one sent empty goes
    // through atoi and becomes 0. Text that is no number becomes 0 too, without any error.
    int Num(const char* name, int current) const { return Sent(name) ? atoi(Text(name)) : current; }
    // A field sent empty does clear the text, which is how a form removes a value.
    void Take(const char* name, qxString& field) const {
        if (Sent(name)) field.SetAs(Text(name));
    }
    // A switch that is on for "on" only, and one that ignores the letter case.
    int On(const char* name, int current) const { return Sent(name) ? (strcmp(Text(name), "on") == 0 ? 1 : 0) : current; }
    // Any sent value other than "on", "1" included, switches off. A field that is missing leaves
    // the switch as it was, so a form has to send something to turn it off.
    int OnNoCase(const char* name, int current) const {
        return Sent(name) ? (strcasecmp(Text(name), "on") == 0 ? 1 : 0) : current;
    }
    // A number with its unit parameter, in seconds.
    int Seconds(const char* name, const char* unit, int current) const {
        // The narrowing to int counts on CheckFormPorts, which refuses whole counts in the same
        // four fields when their seconds do not fit a record. A further field read this way needs
        // its own row in kPeriods.
        return Sent(name) ? static_cast<int>(ObjectBase::ToSeconds(atoi(Text(name)), Text(unit))) : current;
    }
    // Several readers call this for the same four fields, which is harmless since each call stores
    // the same values. The secret key may be the mask text at this point; ReadServerForm replaces
    // that with the stored value later on.
    void TakeAws(ConnectionDetails& record) const {
        Take("aws_dbidentifier", record.aws.aws_dbidentifier);
        Take("aws_region", record.aws.aws_region);
        Take("aws_access_key", record.aws.aws_access_key);
        Take("aws_secret_key", record.aws.aws_secret_key);
    }
};

// Every numbered setting of the stored server, the start of a record read from a form that
// names it.
void TakeStoredSettings(ConnectionDetails& record, const ConnectionDetails& stored) {
    // The ids run from 1 to kConnectionSettingCount but may have gaps, which the null check skips.
    // Stored secrets are copied along with everything else, so a record begun here must go through
    // the secret handling in ReadServerForm before it is used.
    for (int id = 1; id <= kConnectionSettingCount; ++id) {
        const ConnectionSetting* setting = FindConnectionSetting(id);
        if (!setting) continue;
        // The type picks the accessor pair, so numbers are copied as numbers and everything else
        // as text.
        if (setting->type == kSettingInt)
            record.SetSettingInt(id, stored.GetSettingInt(id));
        else
            record.SetSetting(id, stored.GetSettingText(id));
    }
}

}  // namespace

// Checks the raw form text before it is converted, and changes nothing. Returns 1 when all is
// well; at the first bad field it returns 0 with a message for the user in problem.
int ConnectionMgr::CheckFormPorts(qxString& problem) {
    static const struct {
        const char* field;
        const char* what;
        bool required;
    } kPorts[] = {
        {"port", "MySQL port", true},
        {"port_tunnel", "SSH tunnel port", false},
        {"port_system", "SSH port", false},
        {"sniffer_proxy_port", "MySQL Proxy port", false},
    };
    for (const auto& p : kPorts) {
        // A field the request does not carry keeps the stored server's port; a new server needs one.
        if (!WasSent(p.field) && (!p.required || *m_request->GetParam("name_old")->GetText())) continue;
        const char* text = m_request->GetParam(p.field)->GetText();
        // An optional port that is empty or 0 is not set (the record stores 0 for none).
        if (!p.required && (!*text || strcmp(text, "0") == 0)) continue;
        long value = 0;
        const char* c = text;
        // Stopping once value passes 65535 keeps a very long digit string from overflowing:
        // "99999999999" stops at 99999 with digits left over and is refused below.
        for (; *c >= '0' && *c <= '9' && value <= 65535; ++c) value = value * 10 + (*c - '0');
        // Refuses text without a leading digit, anything after the digits and numbers out of
        // range. "3306" passes, while "3306x", "+22" and "70000" do not; the converting readers
        // would have taken the first two of these as 3306 and 22.
        if (c == text || *c || value < 1 || value > 65535) {
            problem.Sprintf("The %s (%s) must be a number from 1 to 65535.", p.what, p.field);
            return 0;
        }
    }
    // Intervals and retention periods are stored in seconds in 32-bit fields: a count whose
    // seconds do not fit is refused, never wrapped into another period.
    static const struct {
        const char* count;
        const char* unit;
    } kPeriods[] = {
        {"collection_time", "collection_unit"},
        {"purging_limit", "purging_unit"},
        {"query_capture_interval", "query_capture_unit"},
        {"sniffer_purginglimit", "sniffer_purgingunit"},
    };
    for (const auto& p : kPeriods) {
        if (!WasSent(p.count)) continue;
        const char* text = m_request->GetParam(p.count)->GetText();
        if (!*text) continue;
        // strtoll sets errno only on failure and never resets it, so an old ERANGE would otherwise
        // be mistaken for one from this call.
        errno = 0;
        char* end = nullptr;
        const long long count = strtoll(text, &end, 10);
        if (*end) continue;  // not a whole number: read as before
        // On overflow strtoll returns its limit instead of the real count, so ERANGE has to be
        // tested as well as the size. Only the yes or no of ToRecordSeconds is wanted here, hence
        // the null result pointer.
        if (errno == ERANGE || !ObjectBase::ToRecordSeconds(count, m_request->GetParam(p.unit)->GetText(), nullptr)) {
            problem.Sprintf("The %s (%s) is too long: at most %lld seconds.", p.count, text,
                            static_cast<long long>(ObjectBase::kMaxRecordSeconds));
            return 0;
        }
    }
    if (WasSent("longquerytime")) {
        std::string seconds;
        const char* text = m_request->GetParam("longquerytime")->GetText();
        // An empty field passes because ReadSlowLogSettings stores it as 0.
        if (*text && !NormaliseSeconds(text, seconds)) {
            problem.SetAs("Long query time must be a number of seconds.");
            return 0;
        }
    }
    return 1;
}

int ConnectionMgr::IsValidServerName(const char* name) {
    if (!name || !*name) return 0;
    // Refuses control characters, line breaks and tabs among them, and DEL. The bytes must be read
    // as unsigned: as signed values, the bytes of UTF-8 letters from 0x80 up would be negative,
    // fall below 0x20 and be refused.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return 0;
    return 1;
}

void ConnectionMgr::ReadCollectionSettings(ConnectionDetails& record) {
    const FormFields f{*this, m_request};
    record.is_capture = f.Num("captureenabled", record.is_capture);
    if (f.Sent("collection_time")) {
        const int interval = f.Seconds("collection_time", "collection_unit", record.capture_interval);
        // An interval of 0 or less, such as from an empty field, becomes 300 seconds. This applies
        // only when the field was sent; the retention period below has no such lower limit.
        record.capture_interval = interval < 1 ? 300 : interval;
    }
    record.purging_limit = f.Seconds("purging_limit", "purging_unit", record.purging_limit);
    record.base_time = f.Num("base_time", record.base_time);
}

void ConnectionMgr::ReadProcessListSettings(ConnectionDetails& record) {
    const FormFields f{*this, m_request};
    record.query_capture_interval =
        f.Seconds("query_capture_interval", "query_capture_unit", record.query_capture_interval);
}

void ConnectionMgr::ReadSlowLogSettings(ConnectionDetails& record) {
    const FormFields f{*this, m_request};
    SlowQueryLogLocation& slow = record.slowQueryLog;
    f.Take("slowquerylogpath", slow.slowquery_logpath);
    if (f.Sent("longquerytime")) {
        // Checked by CheckFormPorts: a plain decimal, kept with its fraction; empty is 0.
        std::string seconds;
        // A value that cannot be normalised is stored as "0" too, so this line alone would hide a
        // typing error; the message for it comes from CheckFormPorts.
        slow.slowquery_longquerytime.SetAs(NormaliseSeconds(f.Text("longquerytime"), seconds) ? seconds.c_str() : "0");
    }
    if (f.Sent("slowquerylogdestination"))
        slow.slowquery_destination.SetAs(*f.Text("slowquerylogdestination") ? f.Text("slowquerylogdestination") : "FILE");
    // Only 1 switches on; any other sent number is stored as 0, so the record holds nothing but 0
    // or 1 from the form. The status below follows the same rule.
    if (f.Sent("logqueriesnotusingindexes"))
        slow.slowquery_logqueriesnotusingindexes = f.Num("logqueriesnotusingindexes", 0) == 1 ? 1 : 0;
    if (f.Sent("logstatus")) slow.slowquery_logstatus = f.Num("logstatus", 0) == 1 ? 1 : 0;
}

void ConnectionMgr::ReadGeneralLogSettings(ConnectionDetails& record) {
    const FormFields f{*this, m_request};
    GeneralQueryLogLocation& general = record.generalQueryLog;
    // As with the slow log, a destination sent empty means "FILE", whereas an absent one keeps
    // what the record holds.
    if (f.Sent("generalquerylogdestination"))
        general.generalquery_logdestination.SetAs(*f.Text("generalquerylogdestination") ? f.Text("generalquerylogdestination")
                                                                                        : "FILE");
    general.generalquery_logstatus = f.Num("generalquerylogstatus", general.generalquery_logstatus);
    f.Take("generalquerylogpath", general.generalquery_logpath);
}

// Covers the settings shared by both query logs, then hands over to the readers of the slow and
// the general log, so a caller needs only this one for the whole group.
void ConnectionMgr::ReadLogViewerSettings(ConnectionDetails& record) {
    const FormFields f{*this, m_request};
    record.fileread_directorsftp = f.Num("filedownloadmode", record.fileread_directorsftp);
    record.ismysql_516 = f.Num("ismysql516", record.ismysql_516);
    record.is_rds = f.Num("is_cloud", record.is_rds);
    f.TakeAws(record);
    ReadSlowLogSettings(record);
    ReadGeneralLogSettings(record);
}

void ConnectionMgr::ReadSnifferSettings(ConnectionDetails& record) {
    const FormFields f{*this, m_request};
    SnifferSettings& s = record.sniffer;
    s.sniffer_status = f.Num("sniffer", s.sniffer_status);
    if (f.Sent("sniffmode")) {
        const int mode = f.Num("sniffmode", 0);
        // Folds the mode into three values: 1 and 0 stay as they are and every other number
        // becomes 2. A field sent empty reads as 0.
        s.sniffer_is_processlist = mode == 1 ? 1 : mode == 0 ? 0 : 2;
    }
    f.Take("sniffer_host", s.sniffer_host);
    s.sniffer_purgelimit = f.Seconds("sniffer_purginglimit", "sniffer_purgingunit", s.sniffer_purgelimit);
    f.Take("sniffer_query", s.sniffer_query);
    s.sniffer_interval = f.Num("sniffing_time", s.sniffer_interval);
    s.sniffer_timetaken = f.Num("sniffer_timetaken", s.sniffer_timetaken);
    f.Take("sniffer_username", s.sniffer_user);
    s.sniffer_proxy_port = f.Num("sniffer_proxy_port", s.sniffer_proxy_port);
    f.Take("sniffer_proxy_host", s.sniffer_proxy_host);
    s.sniffer_ismonitor_longquery = f.Num("sniffer_monitor_longquery", s.sniffer_ismonitor_longquery);
    s.sniffer_longquery_action = f.Num("sniffer_longquery_action", s.sniffer_longquery_action);
    s.sniffer_longquery_time = f.Num("sniffer_longquerytime", s.sniffer_longquery_time);
    f.Take("sniffer_ignoreuser", s.sniffer_ignoreuser);
    f.Take("sniffer_ignorehost", s.sniffer_ignorehost);
    s.sniffer_longquery_mail = f.Num("sniffer_longquery_mail", s.sniffer_longquery_mail);
    f.Take("sniffer_longquery_mailids", s.sniffer_longquery_mailids);
    s.sniffer_longquery_trap = f.Num("sniffer_longquery_trap", s.sniffer_longquery_trap);
    s.sniffer_longquery_write_to_syslog = f.Num("sniffer_longquery_syslog", s.sniffer_longquery_write_to_syslog);
    s.sniffer_longquery_issend_slack = f.Num("sniffer_longquery_slack", s.sniffer_longquery_issend_slack);
    f.Take("sniffer_longquery_slackrule", s.sniffer_longquery_slack_rulename);
    s.sniffer_longquery_issend_pagerduty = f.Num("sniffer_longquery_pagerduty", s.sniffer_longquery_issend_pagerduty);
    f.Take("sniffer_longquery_pagerduty_rule", s.sniffer_longquery_pager_duty_rulename);
    s.sniffer_notification_show_literals =
        f.Num("sniffer_notification_show_literals", s.sniffer_notification_show_literals);
    s.sniffer_ismonitor_lockedquery = f.On("monitor_long_locked_queries", s.sniffer_ismonitor_lockedquery);
    s.sniffer_truncate_perfschema = f.Num("sniffer_truncate_perfschema", s.sniffer_truncate_perfschema);
    f.Take("sniffer_ignorequeries", s.ignore_queries);
}

void ConnectionMgr::ReadNotificationSettings(ConnectionDetails& record) {
    const FormFields f{*this, m_request};
    record.is_sendmail = f.Num("is_send_mail", record.is_sendmail);
    record.is_sendnoeventmail = f.Num("is_send_no_event_mail", record.is_sendnoeventmail);
    record.notify_server_configuration_change =
        f.OnNoCase("notify_server_config_change", record.notify_server_configuration_change);
    record.notify_server_restart = f.OnNoCase("notify_server_restart", record.notify_server_restart);
    if (f.Sent("to_email")) {
        qxString mail;
        mail.SetAs(f.Text("to_email"));
        mail.Trim();
        // Cleared before parsing, so both an empty field and one that fails to parse leave no
        // recipients behind. A parse failure is only logged; reading goes on and the form is not
        // refused for it.
        record.to_email.Clear();
        if (mail.GetLength()) {
            qxJson doc;
            if (doc.Parse(mail)) {
                doc.GetText(record.to_email);
                record.to_email.RTrim('\n');
            } else {
                qxString error;
                doc.GetError(error);
                qxLogError(kSource, __LINE__, -1, record.name.GetText(), "Unable to parse the mail recipients -- %s",
                           error.GetText());
            }
        }
    }
    record.is_sendtrap = f.Num("is_send_trap", record.is_sendtrap);
    if (f.Sent("mailinterval_unit"))
        record.min_sendmail_interval =
            ObjectBase::ToSeconds(record.min_sendmail_interval, f.Text("mailinterval_unit"));
    record.notify_down_count = f.Num("notify_down_count", record.notify_down_count);
    record.send_brief_email = f.OnNoCase("brief_email", record.send_brief_email);
    record.notify_back_up = f.On("notify_back_up", record.notify_back_up);
    record.notify_till_stable = f.OnNoCase("notify_till_stable", record.notify_till_stable);
    record.reminder_interval = f.Num("reminder_interval", record.reminder_interval);
    record.write_to_syslog = f.Num("is_write_to_syslog", record.write_to_syslog);
    // A rule name goes with its switch: cleared when the channel is switched off.
    record.issend_slack = f.Num("is_send_slack", record.issend_slack);
    // The rule name is dropped only when this form itself sends the switch as 0, and a name sent
    // along with it is then ignored. Without the switch in the request, the name can still be
    // updated on its own. PagerDuty below works alike.
    if (f.Sent("is_send_slack") && !record.issend_slack)
        record.slack_rulename.Clear();
    else
        f.Take("slack_rulename", record.slack_rulename);
    record.issend_pagerduty = f.Num("is_send_pagerduty", record.issend_pagerduty);
    if (f.Sent("is_send_pagerduty") && !record.issend_pagerduty)
        record.pager_duty_rulename.Clear();
    else
        f.Take("pager_duty_rulename", record.pager_duty_rulename);
}

void ConnectionMgr::ReadErrorLogSettings(ConnectionDetails& record) {
    const FormFields f{*this, m_request};
    record.errorlog_status = f.Num("errorlog", record.errorlog_status);
    record.errfileread_directorsftp = f.Num("errfiledownloadmode", record.errfileread_directorsftp);
    f.Take("mysqlerrlogpath", record.mysqlerr_logpath);
    f.TakeAws(record);
}

void ConnectionMgr::ReadAuditLogSettings(ConnectionDetails& record) {
    const FormFields f{*this, m_request};
    record.auditlog_status = f.Num("auditLog", record.auditlog_status);
    record.auditfileread_directorsftp = f.Num("auditFileDownloadMode", record.auditfileread_directorsftp);
    f.Take("auditLogPath", record.audit_logpath);
    f.TakeAws(record);
}

// Returns 1 with record ready, or 0 with a message in problem; after a 0 the record is half filled
// and must be discarded. A null stored means there is nothing to fall back on. The order matters:
// settings first, then secrets typed or masked, then the endpoint rule, which needs the final
// hosts, ports and users.
int ConnectionMgr::ReadServerForm(ConnectionDetails& record, const ConnectionDetails* stored, int mayEdit,
                                  int editFlags, qxString& problem) {
    qxHttpRequest* r = m_request;
    const FormFields f{*this, r};
    auto text = [r](const char* name) { return r->GetParam(name)->GetText(); };
    // A field the request does not carry keeps the stored server's value; a new server starts
    // from the alert settings kept for new servers (Settings page).
    if (stored)
        TakeStoredSettings(record, *stored);
    else if (editFlags == 0)
        PrefMgr::ApplyServerDefaults(record);

    f.Take("name", record.name);
    record.is_repl = f.Num("replenabled", record.is_repl);
    // Notes that the form gave a replication value itself, as opposed to one that was merely
    // carried over into the record.
    if (f.Sent("replenabled")) record.repl_stated = 1;
    if (f.Sent("host")) record.mysql.SetHost(text("host"));
    if (f.Sent("username")) record.mysql.SetUser(text("username"));
    // Read before the host login fields, because it decides through pick which form fields those
    // are taken from.
    record.same_as_tunnel = f.Num("same_as_tunnel", record.same_as_tunnel);
    const int sameAsTunnel = record.same_as_tunnel == 1;
    record.mysql.SetPort(f.Num("port", record.mysql.GetPort()));
    record.mysql.SetConnectTimeout(f.Num("mysql_connect_timeout", record.mysql.GetConnectTimeout()));
    if (f.Sent("connection_type")) {
        const int type = f.Num("connection_type", 0);
        // 0 is direct, 2 is TLS and any other number means a tunnel.
        record.SetSettingInt(9, type == 0 ? qxMysqlParams::Direct : type == 2 ? qxMysqlParams::SSL : qxMysqlParams::Tunnel);
    }
    // Text settings by id, each kept as it is when its field is absent.
    auto takeSetting = [&](int id, const char* name) {
        if (f.Sent(name)) record.SetSetting(id, text(name));
    };
    takeSetting(10, "host_tunnel");
    takeSetting(11, "username_tunnel");
    // An empty tunnel user becomes "root", whether the form cleared it or the record never had
    // one. SameTunnel sees the filled-in name, so the default has to be in place before the
    // secrets are judged.
    if (!*record.GetSettingText(11)) record.SetSetting(11, "root");
    record.SetSettingInt(12, f.Num("authtype_tunnel", record.GetSettingInt(12)) == 1 ? 1 : 0);
    takeSetting(15, "privatekey_tunnel");
    takeSetting(16, "passphrase_tunnel");
    if (f.Sent("port_tunnel")) record.SetSettingInt(17, *text("port_tunnel") ? f.Num("port_tunnel", 0) : 22);
    // Catches a port sent as "0", which CheckFormPorts lets through as not set, and a record that
    // had none: both end up at 22, the standard SSH port.
    if (!record.GetSettingInt(17)) record.SetSettingInt(17, 22);
    record.SetSettingInt(108, f.Num("tunnel_connect_timeout", record.GetSettingInt(108)));
    takeSetting(75, "cipher");
    takeSetting(77, "client_certificate");
    takeSetting(78, "client_key");
    record.SetSettingInt(76, f.Num("use_ssl_auth", record.GetSettingInt(76)));
    // Chooses a field name, not a value. With same_as_tunnel on, the host login is read from the
    // tunnel's fields, and private key and pass phrase come from there too.
    auto pick = [&](const char* tunnel, const char* system) { return sameAsTunnel ? tunnel : system; };
    f.Take(pick("username_tunnel", "username_system"), record.username_system);
    if (!record.username_system.GetLength()) record.username_system.SetAs("root");
    record.authtype_system = f.Num(pick("authtype_tunnel", "authtype_system"), record.authtype_system);
    f.Take(pick("host_tunnel", "host_system"), record.host_system);
    f.Take(pick("privatekey_tunnel", "privatekey_system"), record.privatekey_system);
    f.Take(pick("passphrase_tunnel", "passphrase_system"), record.passphrase_system);
    const char* systemPort = pick("port_tunnel", "port_system");
    if (f.Sent(systemPort)) record.port_system = *text(systemPort) ? atoi(text(systemPort)) : 22;
    if (!record.port_system) record.port_system = 22;
    const int systemTimeout =
        f.Num(pick("tunnel_connect_timeout", "system_connect_timeout"), record.system_connect_timeout);
    // Anything below 1 second becomes 30, so an empty or zero field cannot leave the login without
    // a usable timeout.
    record.system_connect_timeout = systemTimeout < 1 ? 30 : systemTimeout;
    f.Take("server_os", record.server_os);
    record.warmup_time = 0;
    ReadCollectionSettings(record);
    ReadProcessListSettings(record);
    record.earliestSampleTime = 0;
    record.is_sshneeded = f.Num("ssh_system", record.is_sshneeded);
    ReadLogViewerSettings(record);
    ReadSnifferSettings(record);
    ReadErrorLogSettings(record);
    ReadAuditLogSettings(record);
    record.deadlockmonitor_status = f.Num("deadlockmontior_status", record.deadlockmonitor_status);
    ReadNotificationSettings(record);
    f.Take("tags", record.tags);
    record.is_rds = f.Num("is_cloud", record.is_rds);
    f.Take("gcs_instance_name", record.gcs_instance_name);
    f.Take("gcs_private_key_file_content", record.gcs_private_key_file_content);
    f.Take("sky_server_datasource_id", record.sky_server_datasource_id);
    f.Take("sky_api_key", record.sky_api_key);
    f.Take("username_explain", record.username_explain);
    f.Take("password_explain", record.password_explain);
    f.TakeAws(record);
    record.notify_server_restart = f.On("notify_server_restart", record.notify_server_restart);
    record.send_brief_email = f.On("brief_email", record.send_brief_email);
    f.Take("server_level_group_config_data", record.group_configuration);
    // Worked out from the host the record ends up with, not from a form field, so it follows every
    // change of host. It must stay after SetHost above.
    record.platformFlag = strcasestr(record.mysql.GetHost(), kRdsHostSuffix) ? 1 : 0;
    record.notify_server_configuration_change =
        f.On("notify_server_config_change", record.notify_server_configuration_change);
    // Only 2 selects the second mode; every other sent number becomes 1.
    if (f.Sent("realtime_mode")) record.realtimemode = f.Num("realtime_mode", 0) == 2 ? 2 : 1;

    // The CA certificate is no secret; a stored one is kept when the form did not send one.
    if (r->GetParam("sql_cert_unmasked")->Compare("1") == 0)
        record.SetSetting(74, text("ca_certificate"));
    else
        record.SetSetting(74, stored && stored->mysql.GetConnectionType() == qxMysqlParams::SSL ? stored->GetSettingText(74)
                                                                                                : "");

    // A connection without a user would sign in as the operating-system user of this process.
    if (editFlags != 2 && !*record.mysql.GetUser()) {
        problem.SetAs(ConnectionMgr::kEmptyUser);
        return 0;
    }
    // Secrets: a typed one is taken as typed; one the form left masked holds the stored value
    // until the endpoint rule below has judged it.
    auto typed = [&](const char* unmasked, const char* changed) {
        // With editFlags 2 and no stored server there is nothing a mask could refer to, so the
        // passwords are taken from the form as they are.
        if (editFlags == 2 && !stored) return true;
        // An edit reports changes through one flag per password, while editFlags 0 uses the
        // unmasked flags. In that second case the tunnel and the host login share
        // ssh_password_unmasked, so both count as typed or neither does.
        return editFlags ? r->GetParam(changed)->Compare("1") == 0 : r->GetParam(unmasked)->Compare("1") == 0;
    };
    // Without a stored server the fallback is empty, so on a new server a masked secret ends up
    // blank and the mask text is never saved.
    auto storedText = [&](int id) { return stored ? stored->GetSettingText(id) : ""; };
    const bool mysqlTyped = typed("sql_password_unmasked", "ismysqlpwdchanged");
    const bool tunnelTyped = typed("ssh_password_unmasked", "istunnelpwdchanged");
    const bool systemTyped = typed("ssh_password_unmasked", "issystempwdchanged");
    record.SetSetting(7, mysqlTyped ? text("password") : storedText(7));
    record.SetSetting(13, tunnelTyped ? text("password_tunnel") : storedText(13));
    // A host login that is the tunnel's own takes the tunnel's password once that is judged.
    const bool loginFromTunnel = sameAsTunnel && !systemTyped;
    // A typed login password is read from the tunnel's field when the login is the tunnel's own.
    // In the untyped case setting 23 stays blank for now and is filled from setting 13 at the end.
    if (systemTyped)
        record.SetSetting(23, text(sameAsTunnel ? "password_tunnel" : "password_system"));
    else
        record.SetSetting(23, sameAsTunnel ? "" : storedText(23));
    // Keys, pass phrases, cloud secrets and the explain password come back as the mask when
    // unchanged.
    // A key field the request does not carry is kept on the same terms as a masked one.
    const struct {
        int id;
        const char* field;
    } kKeys[] = {{15, "privatekey_tunnel"},
                 {16, "passphrase_tunnel"},
                 {25, pick("privatekey_tunnel", "privatekey_system")},
                 {26, pick("passphrase_tunnel", "passphrase_system")},
                 {78, "client_key"},
                 {89, "aws_secret_key"},
                 {111, "gcs_private_key_file_content"},
                 {114, "sky_api_key"},
                 {116, "password_explain"}};
    // Collects the ids that fell back to the stored value, so that entered can tell them from keys
    // the user really supplied.
    std::vector<int> maskedKeys;
    for (const auto& key : kKeys) {
        const int id = key.id;
        // Passes over a key only when its field was sent with something other than the mask. If
        // client_key comes back masked, setting 78 receives the stored key and joins the list, and
        // KeepSecretsWithEndpoint then decides whether it may stay.
        if (strcmp(record.GetSettingText(id), kMaskedSecret) != 0 && f.Sent(key.field)) continue;
        record.SetSetting(id, storedText(id));
        maskedKeys.push_back(id);
    }
    // A password is for a user: one typed without an explain user is refused; a stored one goes
    // when the account is removed.
    if (!record.username_explain.GetLength()) {
        // Only a really typed password is an error here; an empty or masked one is simply cleared
        // with the account.
        if (f.Sent("password_explain") && *text("password_explain") &&
            strcmp(text("password_explain"), kMaskedSecret) != 0) {
            problem.SetAs("The explain account password needs its user (username_explain).");
            return 0;
        }
        record.password_explain.Clear();
    }
    if (!stored) {
        // A new server has no old endpoint to compare with, so the copy can be made at once.
        if (loginFromTunnel) record.SetSetting(23, record.GetSettingText(13));
        return 1;
    }
    auto entered = [&](int id) {
        if (id == 7) return mysqlTyped;
        if (id == 13) return tunnelTyped;
        // Setting 23 counts as entered when it comes from the tunnel: it is still blank, and the
        // password it will receive is judged under id 13.
        if (id == 23) return loginFromTunnel || systemTyped;
        for (int masked : maskedKeys)
            if (masked == id) return false;
        return true;
    };
    // The edit keeps the credentials of the tunnel's authentication kind not in use as stored,
    // for the tunnel they were stored for.
    if (editFlags == 1 && mayEdit && record.mysql.GetConnectionType() == qxMysqlParams::Tunnel &&
        SameTunnel(record, *stored)) {
        // With key authentication the stored password is put back, otherwise the stored key and
        // pass phrase. A user who switches from password to key and later back again thus finds
        // the old password still there.
        if (record.GetSettingInt(12) == 1)
            record.SetSetting(13, stored->GetSettingText(13));
        else
            for (int id : {15, 16}) record.SetSetting(id, stored->GetSettingText(id));
    }
    if (!KeepSecretsWithEndpoint(record, *stored, mayEdit, entered, problem)) return 0;
    // Has to follow the endpoint rule, which may have blanked setting 13; copied earlier, the old
    // password would survive in setting 23.
    if (loginFromTunnel) record.SetSetting(23, record.GetSettingText(13));
    return 1;
}

// Applies to the secrets that still hold their stored value without being typed. With mayReuse 0
// none of those is kept, even for an unchanged endpoint. A return of 0 may come after earlier rows
// were already blanked in record.
int ConnectionMgr::KeepSecretsWithEndpoint(ConnectionDetails& record, const ConnectionDetails& stored, int mayReuse,
                                           const std::function<bool(int)>& entered, qxString& problem) {
    for (const SecretKind& secret : kSecrets) {
        const char* had = stored.GetSettingText(secret.id);
        // Nothing to judge when no secret was stored, when the user typed one, or when the record
        // already holds a different value.
        if (!*had || entered(secret.id) || strcmp(record.GetSettingText(secret.id), had) != 0) continue;
        if (mayReuse && SameEndpoint(secret.group, record, stored)) continue;
        // Suppose the tunnel host changes and the password stays masked. If the connection still
        // signs in to the tunnel by password, the form is refused with a request to type it; if it
        // has become direct and the host login is not the tunnel's, the password is blanked and
        // the form goes through.
        if (UsesSecret(secret.group, record)) {
            problem.Sprintf(
                "Please enter the %s again: a stored secret is kept only for the endpoint it was stored for.",
                secret.what);
            return 0;
        }
        // Not used by these settings: dropped, so that it cannot follow the new endpoint later.
        record.SetSetting(secret.id, "");
    }
    return 1;
}

// Returns 1 when this session may use the posted tags. Every registered server that already
// carries one of them must be accessible to the session; a tag that no server carries is no
// obstacle.
int ConnectionMgr::CheckTagRights() {
    UserMgr users(nullptr, 0);
    const char* tags = m_request->GetParam("tags")->GetText();
    const std::vector<std::string> wanted = SplitWords(tags);
    // No tags at all is a right of its own, asked for with an empty tag name and not by walking
    // the servers.
    if (wanted.empty()) return users.CanEditServersWithTag(m_sessionKey, "");
    const int count = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
    for (int i = 0; i < count; ++i) {
        ConnectionDetails record;
        // An index that yields no record is skipped and does not count as a refusal.
        if (!g_ConfigMgr->GetConnectionDetailsByIndex(i, record)) continue;
        bool carries = false;
        // Compares every tag of the server with every wanted one, ignoring letter case, so "Prod"
        // and "prod" are one tag. A single match is enough.
        for (const std::string& have : SplitWords(record.tags.GetText()))
            for (const std::string& want : wanted)
                if (strcasecmp(have.c_str(), want.c_str()) == 0) carries = true;
        if (carries && !users.HasServerAccess(m_sessionKey, &record)) return 0;
    }
    return 1;
}
