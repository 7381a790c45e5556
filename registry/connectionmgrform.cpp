// ConnectionMgr: the server form turned into a settings record, group by group, and the tag
// rights of the form.
#include <string.h>
#include <strings.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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

const char kSource[] = "connectionmgr";
const char kRdsHostSuffix[] = ".rds.amazonaws.com";

int SameText(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }
int SameExact(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : "") == 0; }

// The MySQL host a connection reaches: host, port, user and the MySQL Proxy.
int SameMysqlTarget(const ConnectionDetails& a, const ConnectionDetails& b) {
    return SameText(a.mysql.GetHost(), b.mysql.GetHost()) && a.mysql.GetPort() == b.mysql.GetPort() &&
           SameExact(a.mysql.GetUser(), b.mysql.GetUser()) && SameText(a.GetSettingText(56), b.GetSettingText(56)) &&
           a.GetSettingInt(55) == b.GetSettingInt(55);
}

int SameTunnel(const ConnectionDetails& a, const ConnectionDetails& b) {
    return SameText(a.GetSettingText(10), b.GetSettingText(10)) && a.GetSettingInt(17) == b.GetSettingInt(17) &&
           SameExact(a.GetSettingText(11), b.GetSettingText(11));
}

int SameTlsSettings(const ConnectionDetails& a, const ConnectionDetails& b) {
    for (int id : {74, 75, 77})
        if (!SameExact(a.GetSettingText(id), b.GetSettingText(id))) return 0;
    return 1;
}

int SameSystemLogin(const ConnectionDetails& a, const ConnectionDetails& b) {
    return SameText(a.host_system.GetText(), b.host_system.GetText()) && a.port_system == b.port_system &&
           SameExact(a.username_system.GetText(), b.username_system.GetText());
}

// Whether the MySQL endpoint is the stored one: connection kind, host, port, user, the MySQL
// Proxy, and the tunnel or the TLS settings of the kind in use.
int SameMysqlEndpoint(const ConnectionDetails& a, const ConnectionDetails& b) {
    const int kind = a.mysql.GetConnectionType();
    if (kind != b.mysql.GetConnectionType() || !SameMysqlTarget(a, b)) return 0;
    if (kind == qxMysqlParams::Tunnel) return SameTunnel(a, b);
    if (kind == qxMysqlParams::SSL) return SameTlsSettings(a, b) && a.GetSettingInt(76) == b.GetSettingInt(76);
    return 1;
}

// Whom each stored secret is for, and whether the record's settings use it. Authentication
// kind 1 is a key (tunnel and host login alike); the host login is used when it names a host.
enum SecretGroup { kMysqlSecret, kTlsKey, kTunnelPassword, kTunnelKey, kLoginPassword, kLoginKey, kAwsKey, kGcsKey,
                   kSkyKey };
struct SecretKind {
    int id;
    SecretGroup group;
    const char* what;
};
const SecretKind kSecrets[] = {
    {7, kMysqlSecret, "MySQL password"},       {78, kTlsKey, "TLS client key"},
    {13, kTunnelPassword, "SSH tunnel password"}, {15, kTunnelKey, "SSH tunnel private key"},
    {16, kTunnelKey, "SSH tunnel passphrase"}, {23, kLoginPassword, "SSH password"},
    {25, kLoginKey, "SSH private key"},        {26, kLoginKey, "SSH passphrase"},
    {89, kAwsKey, "AWS secret key"},           {111, kGcsKey, "Google service account key"},
    {114, kSkyKey, "MariaDB cloud API key"},
};

int SameEndpoint(SecretGroup group, const ConnectionDetails& a, const ConnectionDetails& b) {
    switch (group) {
    case kMysqlSecret: return SameMysqlEndpoint(a, b);
    case kTlsKey: return SameMysqlTarget(a, b) && SameTlsSettings(a, b);
    case kTunnelPassword:
    case kTunnelKey: return SameTunnel(a, b);
    case kLoginPassword:
    case kLoginKey: return SameSystemLogin(a, b);
    case kAwsKey:
        return SameExact(a.aws.aws_access_key.GetText(), b.aws.aws_access_key.GetText()) &&
               SameExact(a.aws.aws_region.GetText(), b.aws.aws_region.GetText()) &&
               SameExact(a.aws.aws_dbidentifier.GetText(), b.aws.aws_dbidentifier.GetText());
    case kGcsKey: return SameExact(a.gcs_instance_name.GetText(), b.gcs_instance_name.GetText());
    case kSkyKey: return SameExact(a.sky_server_datasource_id.GetText(), b.sky_server_datasource_id.GetText());
    }
    return 0;
}

int UsesSecret(SecretGroup group, const ConnectionDetails& r) {
    const int kind = r.mysql.GetConnectionType();
    const int login = r.host_system.GetLength() > 0;
    const int loginByKey = r.authtype_system == 1;
    const int tunnelByKey = r.GetSettingInt(12) == 1;
    // The host login may be the tunnel's own ("same as tunnel").
    const int loginIsTunnel = login && r.same_as_tunnel == 1;
    switch (group) {
    case kMysqlSecret: return 1;
    case kTlsKey: return kind == qxMysqlParams::SSL && r.GetSettingInt(76) == 1;
    case kTunnelPassword: return (kind == qxMysqlParams::Tunnel && !tunnelByKey) || (loginIsTunnel && !loginByKey);
    case kTunnelKey: return (kind == qxMysqlParams::Tunnel && tunnelByKey) || (loginIsTunnel && loginByKey);
    case kLoginPassword: return login && !loginByKey;
    case kLoginKey: return login && loginByKey;
    case kAwsKey: return r.aws.aws_access_key.GetLength() > 0;
    case kGcsKey: return r.gcs_instance_name.GetLength() > 0;
    case kSkyKey: return r.sky_server_datasource_id.GetLength() > 0;
    }
    return 1;
}

}  // namespace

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
        const char* text = m_request->GetParam(p.field)->GetText();
        if (!*text && !p.required) continue;
        long value = 0;
        const char* c = text;
        for (; *c >= '0' && *c <= '9' && value <= 65535; ++c) value = value * 10 + (*c - '0');
        if (c == text || *c || value < 1 || value > 65535) {
            problem.Sprintf("The %s (%s) must be a number from 1 to 65535.", p.what, p.field);
            return 0;
        }
    }
    return 1;
}

int ConnectionMgr::IsValidServerName(const char* name) {
    if (!name || !*name) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return 0;
    return 1;
}

void ConnectionMgr::ReadCollectionSettings(ConnectionDetails& record) {
    qxHttpRequest* r = m_request;
    record.is_capture = atoi(r->GetParam("captureenabled")->GetText());
    int interval = ObjectBase::ToSeconds(atoi(r->GetParam("collection_time")->GetText()),
                                         r->GetParam("collection_unit")->GetText());
    record.capture_interval = interval < 1 ? 300 : interval;
    record.purging_limit = ObjectBase::ToSeconds(atoi(r->GetParam("purging_limit")->GetText()),
                                                 r->GetParam("purging_unit")->GetText());
    record.base_time = atoi(r->GetParam("base_time")->GetText());
}

void ConnectionMgr::ReadProcessListSettings(ConnectionDetails& record) {
    record.query_capture_interval =
        ObjectBase::ToSeconds(atoi(m_request->GetParam("query_capture_interval")->GetText()),
                              m_request->GetParam("query_capture_unit")->GetText());
}

void ConnectionMgr::ReadSlowLogSettings(ConnectionDetails& record) {
    qxHttpRequest* r = m_request;
    SlowQueryLogLocation& slow = record.slowQueryLog;
    slow.slowquery_logpath.SetAs(*r->GetParam("slowquerylogpath"));
    slow.slowquery_longquerytime = atoi(r->GetParam("longquerytime")->GetText());
    const qxString* destination = r->GetParam("slowquerylogdestination");
    slow.slowquery_destination.SetAs(destination->GetLength() ? destination->GetText() : "FILE");
    slow.slowquery_logqueriesnotusingindexes = atoi(r->GetParam("logqueriesnotusingindexes")->GetText()) == 1 ? 1 : 0;
    slow.slowquery_logstatus = atoi(r->GetParam("logstatus")->GetText()) == 1 ? 1 : 0;
}

void ConnectionMgr::ReadGeneralLogSettings(ConnectionDetails& record) {
    qxHttpRequest* r = m_request;
    GeneralQueryLogLocation& general = record.generalQueryLog;
    const qxString* destination = r->GetParam("generalquerylogdestination");
    general.generalquery_logdestination.SetAs(destination->GetLength() ? destination->GetText() : "FILE");
    general.generalquery_logstatus = atoi(r->GetParam("generalquerylogstatus")->GetText());
    general.generalquery_logpath.SetAs(*r->GetParam("generalquerylogpath"));
}

void ConnectionMgr::ReadLogViewerSettings(ConnectionDetails& record) {
    qxHttpRequest* r = m_request;
    record.fileread_directorsftp = atoi(r->GetParam("filedownloadmode")->GetText());
    record.ismysql_516 = atoi(r->GetParam("ismysql516")->GetText());
    record.is_rds = atoi(r->GetParam("is_cloud")->GetText());
    record.aws.aws_dbidentifier.SetAs(*r->GetParam("aws_dbidentifier"));
    record.aws.aws_region.SetAs(*r->GetParam("aws_region"));
    record.aws.aws_access_key.SetAs(*r->GetParam("aws_access_key"));
    record.aws.aws_secret_key.SetAs(*r->GetParam("aws_secret_key"));
    ReadSlowLogSettings(record);
    ReadGeneralLogSettings(record);
}

void ConnectionMgr::ReadSnifferSettings(ConnectionDetails& record) {
    qxHttpRequest* r = m_request;
    SnifferSettings& s = record.sniffer;
    auto num = [r](const char* name) { return atoi(r->GetParam(name)->GetText()); };
    s.sniffer_status = num("sniffer");
    const int mode = num("sniffmode");
    s.sniffer_is_processlist = mode == 1 ? 1 : mode == 0 ? 0 : 2;
    s.sniffer_host.SetAs(*r->GetParam("sniffer_host"));
    s.sniffer_purgelimit =
        ObjectBase::ToSeconds(num("sniffer_purginglimit"), r->GetParam("sniffer_purgingunit")->GetText());
    s.sniffer_query.SetAs(*r->GetParam("sniffer_query"));
    s.sniffer_interval = num("sniffing_time");
    s.sniffer_timetaken = num("sniffer_timetaken");
    s.sniffer_user.SetAs(*r->GetParam("sniffer_username"));
    s.sniffer_proxy_port = num("sniffer_proxy_port");
    s.sniffer_proxy_host.SetAs(*r->GetParam("sniffer_proxy_host"));
    s.sniffer_ismonitor_longquery = num("sniffer_monitor_longquery");
    s.sniffer_longquery_action = num("sniffer_longquery_action");
    s.sniffer_longquery_time = num("sniffer_longquerytime");
    s.sniffer_ignoreuser.SetAs(*r->GetParam("sniffer_ignoreuser"));
    s.sniffer_ignorehost.SetAs(*r->GetParam("sniffer_ignorehost"));
    s.sniffer_longquery_mail = num("sniffer_longquery_mail");
    s.sniffer_longquery_mailids.SetAs(*r->GetParam("sniffer_longquery_mailids"));
    s.sniffer_longquery_trap = num("sniffer_longquery_trap");
    s.sniffer_longquery_write_to_syslog = num("sniffer_longquery_syslog");
    s.sniffer_longquery_issend_slack = num("sniffer_longquery_slack");
    s.sniffer_longquery_slack_rulename.SetAs(*r->GetParam("sniffer_longquery_slackrule"));
    s.sniffer_longquery_issend_pagerduty = num("sniffer_longquery_pagerduty");
    s.sniffer_longquery_pager_duty_rulename.SetAs(*r->GetParam("sniffer_longquery_pagerduty_rule"));
    s.sniffer_notification_show_literals = num("sniffer_notification_show_literals");
    s.sniffer_ismonitor_lockedquery = r->GetParam("monitor_long_locked_queries")->Compare("on") == 0 ? 1 : 0;
    s.sniffer_truncate_perfschema = num("sniffer_truncate_perfschema");
    s.ignore_queries.SetAs(*r->GetParam("sniffer_ignorequeries"));
}

void ConnectionMgr::ReadNotificationSettings(ConnectionDetails& record) {
    qxHttpRequest* r = m_request;
    auto num = [r](const char* name) { return atoi(r->GetParam(name)->GetText()); };
    auto onNoCase = [r](const char* name) { return r->GetParam(name)->EqualsNoCase("on") ? 1 : 0; };
    record.is_sendmail = num("is_send_mail");
    record.is_sendnoeventmail = num("is_send_no_event_mail");
    record.notify_server_configuration_change = onNoCase("notify_server_config_change");
    record.notify_server_restart = onNoCase("notify_server_restart");
    qxString mail;
    mail.SetAs(*r->GetParam("to_email"));
    mail.Trim();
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
    record.is_sendtrap = num("is_send_trap");
    record.min_sendmail_interval =
        ObjectBase::ToSeconds(record.min_sendmail_interval, r->GetParam("mailinterval_unit")->GetText());
    record.notify_down_count = num("notify_down_count");
    record.send_brief_email = onNoCase("brief_email");
    record.notify_back_up = r->GetParam("notify_back_up")->Compare("on") == 0 ? 1 : 0;
    record.notify_till_stable = onNoCase("notify_till_stable");
    record.reminder_interval = num("reminder_interval");
    record.write_to_syslog = num("is_write_to_syslog");
    record.issend_slack = num("is_send_slack");
    record.slack_rulename.SetAs(record.issend_slack ? r->GetParam("slack_rulename")->GetText() : "");
    record.issend_pagerduty = num("is_send_pagerduty");
    record.pager_duty_rulename.SetAs(record.issend_pagerduty ? r->GetParam("pager_duty_rulename")->GetText() : "");
}

void ConnectionMgr::ReadErrorLogSettings(ConnectionDetails& record) {
    qxHttpRequest* r = m_request;
    record.errorlog_status = atoi(r->GetParam("errorlog")->GetText());
    record.errfileread_directorsftp = atoi(r->GetParam("errfiledownloadmode")->GetText());
    record.mysqlerr_logpath.SetAs(*r->GetParam("mysqlerrlogpath"));
    record.aws.aws_dbidentifier.SetAs(*r->GetParam("aws_dbidentifier"));
    record.aws.aws_region.SetAs(*r->GetParam("aws_region"));
    record.aws.aws_access_key.SetAs(*r->GetParam("aws_access_key"));
    record.aws.aws_secret_key.SetAs(*r->GetParam("aws_secret_key"));
}

void ConnectionMgr::ReadAuditLogSettings(ConnectionDetails& record) {
    qxHttpRequest* r = m_request;
    record.auditlog_status = atoi(r->GetParam("auditLog")->GetText());
    record.auditfileread_directorsftp = atoi(r->GetParam("auditFileDownloadMode")->GetText());
    record.audit_logpath.SetAs(*r->GetParam("auditLogPath"));
    record.aws.aws_dbidentifier.SetAs(*r->GetParam("aws_dbidentifier"));
    record.aws.aws_region.SetAs(*r->GetParam("aws_region"));
    record.aws.aws_access_key.SetAs(*r->GetParam("aws_access_key"));
    record.aws.aws_secret_key.SetAs(*r->GetParam("aws_secret_key"));
}

int ConnectionMgr::ReadServerForm(ConnectionDetails& record, const ConnectionDetails* stored, int mayEdit,
                                  int editFlags, qxString& problem) {
    qxHttpRequest* r = m_request;
    auto text = [r](const char* name) { return r->GetParam(name)->GetText(); };
    auto num = [r](const char* name) { return atoi(r->GetParam(name)->GetText()); };

    record.name.SetAs(text("name"));
    record.is_repl = num("replenabled");
    record.mysql.SetHost(text("host"));
    record.mysql.SetUser(text("username"));
    record.same_as_tunnel = num("same_as_tunnel");
    const int sameAsTunnel = record.same_as_tunnel == 1;
    record.mysql.SetPort(num("port"));
    record.mysql.SetConnectTimeout(num("mysql_connect_timeout"));
    const int type = num("connection_type");
    record.SetSettingInt(9, type == 0 ? qxMysqlParams::Direct : type == 2 ? qxMysqlParams::SSL : qxMysqlParams::Tunnel);
    record.SetSetting(10, text("host_tunnel"));
    record.SetSetting(11, *text("username_tunnel") ? text("username_tunnel") : "root");
    record.SetSettingInt(12, num("authtype_tunnel") == 1 ? 1 : 0);
    record.SetSetting(15, text("privatekey_tunnel"));
    record.SetSetting(16, text("passphrase_tunnel"));
    record.SetSettingInt(17, *text("port_tunnel") ? num("port_tunnel") : 22);
    record.SetSettingInt(108, num("tunnel_connect_timeout"));
    record.SetSetting(75, text("cipher"));
    record.SetSetting(77, text("client_certificate"));
    record.SetSetting(78, text("client_key"));
    record.SetSettingInt(76, num("use_ssl_auth"));
    auto pick = [&](const char* tunnel, const char* system) { return text(sameAsTunnel ? tunnel : system); };
    record.username_system.SetAs(*pick("username_tunnel", "username_system") ? pick("username_tunnel", "username_system")
                                                                              : "root");
    record.authtype_system = atoi(pick("authtype_tunnel", "authtype_system"));
    record.host_system.SetAs(pick("host_tunnel", "host_system"));
    record.privatekey_system.SetAs(pick("privatekey_tunnel", "privatekey_system"));
    record.passphrase_system.SetAs(pick("passphrase_tunnel", "passphrase_system"));
    record.port_system = *pick("port_tunnel", "port_system") ? atoi(pick("port_tunnel", "port_system")) : 22;
    const int systemTimeout = atoi(pick("tunnel_connect_timeout", "system_connect_timeout"));
    record.system_connect_timeout = systemTimeout < 1 ? 30 : systemTimeout;
    record.server_os.SetAs(text("server_os"));
    record.warmup_time = 0;
    ReadCollectionSettings(record);
    ReadProcessListSettings(record);
    record.earliestSampleTime = 0;
    record.is_sshneeded = num("ssh_system");
    ReadLogViewerSettings(record);
    ReadSnifferSettings(record);
    ReadErrorLogSettings(record);
    ReadAuditLogSettings(record);
    record.deadlockmonitor_status = num("deadlockmontior_status");
    ReadNotificationSettings(record);
    record.tags.SetAs(text("tags"));
    record.is_rds = num("is_cloud");
    record.gcs_instance_name.SetAs(text("gcs_instance_name"));
    record.gcs_private_key_file_content.SetAs(text("gcs_private_key_file_content"));
    record.sky_server_datasource_id.SetAs(text("sky_server_datasource_id"));
    record.sky_api_key.SetAs(text("sky_api_key"));
    record.aws.aws_dbidentifier.SetAs(text("aws_dbidentifier"));
    record.aws.aws_region.SetAs(text("aws_region"));
    record.aws.aws_access_key.SetAs(text("aws_access_key"));
    record.aws.aws_secret_key.SetAs(text("aws_secret_key"));
    record.notify_server_restart = r->GetParam("notify_server_restart")->Compare("on") == 0 ? 1 : 0;
    record.send_brief_email = r->GetParam("brief_email")->Compare("on") == 0 ? 1 : 0;
    record.group_configuration.SetAs(text("server_level_group_config_data"));
    record.platformFlag = strcasestr(record.mysql.GetHost(), kRdsHostSuffix) ? 1 : 0;
    record.notify_server_configuration_change = r->GetParam("notify_server_config_change")->Compare("on") == 0 ? 1 : 0;
    record.realtimemode = num("realtime_mode") == 2 ? 2 : 1;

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
        if (editFlags == 2 && !stored) return true;
        return editFlags ? r->GetParam(changed)->Compare("1") == 0 : r->GetParam(unmasked)->Compare("1") == 0;
    };
    auto storedText = [&](int id) { return stored ? stored->GetSettingText(id) : ""; };
    const bool mysqlTyped = typed("sql_password_unmasked", "ismysqlpwdchanged");
    const bool tunnelTyped = typed("ssh_password_unmasked", "istunnelpwdchanged");
    const bool systemTyped = typed("ssh_password_unmasked", "issystempwdchanged");
    record.SetSetting(7, mysqlTyped ? text("password") : storedText(7));
    record.SetSetting(13, tunnelTyped ? text("password_tunnel") : storedText(13));
    // A host login that is the tunnel's own takes the tunnel's password once that is judged.
    const bool loginFromTunnel = sameAsTunnel && !systemTyped;
    if (systemTyped)
        record.SetSetting(23, text(sameAsTunnel ? "password_tunnel" : "password_system"));
    else
        record.SetSetting(23, sameAsTunnel ? "" : storedText(23));
    // Keys, pass phrases and cloud secrets come back as the mask when unchanged.
    std::vector<int> maskedKeys;
    for (int id : {15, 16, 25, 26, 78, 89, 111, 114}) {
        if (strcmp(record.GetSettingText(id), kMaskedSecret) != 0) continue;
        record.SetSetting(id, storedText(id));
        maskedKeys.push_back(id);
    }
    if (!stored) {
        if (loginFromTunnel) record.SetSetting(23, record.GetSettingText(13));
        return 1;
    }
    auto entered = [&](int id) {
        if (id == 7) return mysqlTyped;
        if (id == 13) return tunnelTyped;
        if (id == 23) return loginFromTunnel || systemTyped;
        for (int masked : maskedKeys)
            if (masked == id) return false;
        return true;
    };
    // The edit keeps the credentials of the tunnel's authentication kind not in use as stored,
    // for the tunnel they were stored for.
    if (editFlags == 1 && mayEdit && record.mysql.GetConnectionType() == qxMysqlParams::Tunnel &&
        SameTunnel(record, *stored)) {
        if (record.GetSettingInt(12) == 1)
            record.SetSetting(13, stored->GetSettingText(13));
        else
            for (int id : {15, 16}) record.SetSetting(id, stored->GetSettingText(id));
    }
    if (!KeepSecretsWithEndpoint(record, *stored, mayEdit, entered, problem)) return 0;
    if (loginFromTunnel) record.SetSetting(23, record.GetSettingText(13));
    return 1;
}

int ConnectionMgr::KeepSecretsWithEndpoint(ConnectionDetails& record, const ConnectionDetails& stored, int mayReuse,
                                           const std::function<bool(int)>& entered, qxString& problem) {
    for (const SecretKind& secret : kSecrets) {
        const char* had = stored.GetSettingText(secret.id);
        if (!*had || entered(secret.id) || strcmp(record.GetSettingText(secret.id), had) != 0) continue;
        if (mayReuse && SameEndpoint(secret.group, record, stored)) continue;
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

int ConnectionMgr::CheckTagRights() {
    UserMgr users(nullptr, 0);
    const char* tags = m_request->GetParam("tags")->GetText();
    const std::vector<std::string> wanted = SplitWords(tags);
    if (wanted.empty()) return users.CanEditServersWithTag(m_sessionKey, "");
    const int count = g_ConfigMgr ? g_ConfigMgr->GetConnectionCount() : 0;
    for (int i = 0; i < count; ++i) {
        ConnectionDetails record;
        if (!g_ConfigMgr->GetConnectionDetailsByIndex(i, record)) continue;
        bool carries = false;
        for (const std::string& have : SplitWords(record.tags.GetText()))
            for (const std::string& want : wanted)
                if (strcasecmp(have.c_str(), want.c_str()) == 0) carries = true;
        if (carries && !users.HasServerAccess(m_sessionKey, &record)) return 0;
    }
    return 1;
}
