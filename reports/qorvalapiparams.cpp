// QorvalAPI: the server record of the server definition actions from request parameters, and
// the checks that connect to the server (platform, performance_schema, audit plugin).
//
// Every reader answers 0 at its first refusal with the reason in m_error (also logged). A
// record is stored only after every reader passed.
#include <stdarg.h>
#include <string.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "collect/cachemgr.h"
#include "counters/countermgr.h"
#include "querylog/showauditlog.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "reports/qorvalapi.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxjson.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"

namespace {

// Source name handed to qxLogError by Refuse and ConnectMySQL, so that log lines from both carry
// the same tag.
const char kSource[] = "qorvalapi";

// Setting ids of the connection file for the MySQL endpoint, the tunnel and TLS.
enum {
    // These numbers are what SetSetting, SetSettingInt and GetSettingText take, and they index the
    // connection file. Renumbering one would read and write a different setting of servers already
    // stored. The list isn't in numeric order, so look for a free number through the whole enum.
    kHost = 2, kUser = 6, kPassword = 7, kPort = 8, kConnectionType = 9, kTunnelHost = 10, kTunnelUser = 11,
    kTunnelAuth = 12, kTunnelPassword = 13, kTunnelKey = 15, kTunnelPassphrase = 16, kTunnelPort = 17,
    kCaCert = 74, kCipher = 75, kUseSslAuth = 76, kClientCert = 77, kClientKey = 78, kMysqlTimeout = 107,
    kTunnelTimeout = 108, kAwsIdentifier = 86, kAwsRegion = 87, kAwsAccessKey = 88, kAwsSecretKey = 89,
    kExplainUser = 115, kExplainPassword = 116,
};

// "_mysqlconnecttimeout" (seconds), on add as on edit: a number of 0 or more replaces the
// record's (below 1 the connection takes 30); empty or negative keeps it.
void ReadMysqlConnectTimeout(const char* text, ConnectionDetails& r) {
    // atoi turns text that isn't a number into 0, so "abc" stores 0 just as "0" does, while "45"
    // stores 45 and "-5" leaves the record alone. The test for empty text comes first because atoi
    // would make that 0 as well.
    if (*text && atoi(text) >= 0) r.SetSettingInt(kMysqlTimeout, atoi(text));
}

// A null text compares as empty, so it matches none of the words passed here. Letter case is
// ignored, which is why the mode parameters accept "SSH" as well as "ssh".
int Is(const char* text, const char* word) { return strcasecmp(text ? text : "", word) == 0; }

// The on/off values of every switch parameter, in any letter case; any other value is refused
// before the record is read (CheckSwitchParams).
const char* const kOnWords[] = {"yes", "on", "true", "1"};
// No word stands in both lists, so a value can't be on and off at once. Text found in neither list
// is what CheckSwitchParams refuses.
const char* const kOffWords[] = {"no", "off", "false", "0"};

// The parameter is a reference to an array of exactly four words. Adding a fifth on or off word
// fails to compile until the bound here, and the other list, are changed too.
int IsOneOf(const char* text, const char* const (&words)[4]) {
    for (const char* word : words)
        if (Is(text, word)) return 1;
    // Empty text ends here as well, since no list holds an empty word. It therefore counts as
    // neither on nor off.
    return 0;
}

// The switch parameters of the server definition actions.
const char* const kSwitchParams[] = {
    "_osmonitoring", "_ossameasmysqltunnel", "_usesslauth", "_mailalerts", "_snmpalerts", "_pagerdutyalerts",
    "_slackalerts", "_writetosyslog", "_notifyserverconfigchange", "_notifyserverrestart", "_briefemail",
    "_notifystable", "_notifytillstable", "_datacollection", "_replicationslave", "_enableerrorlog",
    "_enableauditlog", "_enableslowquery", "_slowqueriesnotusingindexes", "_enablegeneralquery", "_enablesniffer",
    "_truncateperformaceschema", "_monitorlongrunningqueries", "_monitorlockedqueries", "_enabledeadlockmonitoring",
    "_snifferlongquerymail", "_snifferlongquerytrap", "_snifferlongquerywritetosyslog", "_snifferlongqueryslack",
    "_snifferlongquerypagerduty", "_autoregisterslaves", "_autoregistergaleranodes",
};

// A switch: 1 on, 0 off, fallback when empty (the checks refused every other value before).
int YesOr(const char* text, int fallback) {
    // Callers pass the record's own flag as the fallback to keep it. With a stored 1, "" gives 1,
    // "TRUE" gives 1 and "off" gives 0, the last because it is not an on word.
    if (!*text) return fallback;
    return IsOneOf(text, kOnWords);
}

}  // namespace

// Answers 0 for null, empty and off values alike. Code that must tell "switched off" from "left
// out" has to ask IsNoValue or test for empty text too.
int QorvalAPI::IsYesValue(const char* text) { return text && IsOneOf(text, kOnWords); }

// Stays 0 for null and empty text, so a parameter the request leaves out is not mistaken for an
// explicit off.
int QorvalAPI::IsNoValue(const char* text) { return text && IsOneOf(text, kOffWords); }

// Both server readers call this before they write anything to the record. Later code leans on it:
// after it has passed, a non-empty switch that is not a yes-value must be a no-value, so a plain
// IsYesValue test is enough to read it.
int QorvalAPI::CheckSwitchParams() {
    // A new switch parameter has to be listed in kSwitchParams as well. Otherwise a misspelt value
    // such as "yess" would get past this loop and be taken as off by the IsYesValue tests further
    // down.
    for (const char* name : kSwitchParams) {
        const char* text = Param(name);
        // Empty text passes because it means the request left the switch out; what happens then is
        // up to each reader.
        if (*text && !IsYesValue(text) && !IsNoValue(text))
            return Refuse("%s must be an on/off value (yes or no, on or off, true or false, 1 or 0), not \"%s\".", name,
                          text);
    }
    // Reached only when no listed switch held a bad value; the loop stops at the first one, so a
    // reply names a single parameter even if several are wrong.
    return 1;
}

// Returning 0 lets a reader refuse and leave in one statement, "return Refuse(...)". It does not
// touch m_status, so places that want the reply marked FAILURE set that themselves before calling.
int QorvalAPI::Refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[2048];
    // The text is built in a local buffer before m_error is written. That matters because
    // ReadCollectionParams passes m_error's own text as an argument. Anything beyond 2047 bytes is
    // cut, and the result still ends in a null.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_error.SetAs(text);
    // The finished text goes in as an argument of "%s", not as the format, because it may repeat
    // request values and a percent sign in one of them would otherwise be read as a conversion.
    qxLogError(kSource, __LINE__, -1, nullptr, "%s", text);
    return 0;
}

// Start values for a new server. The readers for an add leave many fields alone when the request
// omits them, so a value set here is then what the new server gets. Changing one changes every add
// that does not name that parameter.
void QorvalAPI::SetServerDefaults(ConnectionDetails& r) {
    r.name.SetAs("Localhost");
    // Connection type 0 is a direct connection. ReadTunnelParams stores 1 for an SSH tunnel and
    // ReadSslParams stores 2 for TLS.
    r.SetSettingInt(kConnectionType, 0);
    r.SetSetting(kHost, "localhost");
    r.SetSettingInt(kPort, 3306);
    r.SetSettingInt(kMysqlTimeout, 30);
    r.SetSetting(kTunnelUser, "root");
    r.SetSettingInt(kTunnelPort, 22);
    r.SetSettingInt(kTunnelTimeout, 30);
    r.username_system.SetAs("root");
    r.port_system = 22;
    // For the system login 2 means password and 1 means private key, the same coding the tunnel's
    // kTunnelAuth uses.
    r.authtype_system = 2;
    r.is_capture = 1;
    // Times are in seconds: 300 is five minutes and 604800 is 7 * 86400, seven days.
    // ReadCollectionParams repeats both numbers as the fallbacks for a value of 0 or less, so keep
    // the two places equal.
    r.capture_interval = 300;
    r.purging_limit = 604800;
    r.base_time = 0;
    r.is_repl = r.same_as_tunnel = r.is_sshneeded = 0;
    r.is_sendmail = r.is_sendtrap = r.write_to_syslog = r.issend_slack = r.issend_pagerduty = 0;
    r.send_brief_email = 0;
    r.notify_down_count = 1;
    r.notify_back_up = r.notify_server_restart = 0;
    r.notify_server_configuration_change = 1;
    r.notify_till_stable = 0;
    r.reminder_interval = 5;
    r.deadlockmonitor_status = 0;
    // The read modes of the log files are 0 for SFTP, 1 for a directly read file and 2 for the RDS
    // API. ReadCollectionParams sets them from the request and treats 1 as the mode for any other
    // word.
    r.errfileread_directorsftp = 1;
    r.mysqlerr_logpath.SetAs("/var/log/mysql/server-err.log");
    r.auditlog_status = 0;
    r.auditfileread_directorsftp = 1;
    r.fileread_directorsftp = 1;
    r.slowQueryLog.slowquery_logstatus = 0;
    r.slowQueryLog.slowquery_destination.SetAs("FILE");
    r.slowQueryLog.slowquery_logpath.SetAs("/var/log/mysql/server-slow.log");
    r.slowQueryLog.slowquery_longquerytime.SetAs("10");
    r.slowQueryLog.slowquery_logqueriesnotusingindexes = 0;
    r.generalQueryLog.generalquery_logdestination.SetAs("FILE");
    r.generalQueryLog.generalquery_logpath.SetAs("/var/log/mysql/server-general.log");
    r.is_rds = 0;
    SnifferSettings& s = r.sniffer;
    s.sniffer_status = 1;
    // Not a plain flag in spite of its name: 1 sniffs through the process list, 2 through
    // Performance Schema and 0 through the proxy. Code that tests it as a boolean would take 2 for
    // the process list.
    s.sniffer_is_processlist = 1;
    s.sniffer_interval = 1;
    // 259200 seconds is three days. ReadCollectionParams uses the same number when sniffing is
    // switched on without a purging interval.
    s.sniffer_purgelimit = 259200;
    s.sniffer_timetaken = 0;
    s.sniffer_truncate_perfschema = 0;
    s.sniffer_proxy_port = 4040;
    s.sniffer_proxy_host.SetAs("localhost");
    s.sniffer_ismonitor_longquery = 0;
    // Action 1 notifies, 2 kills and 3 does both, as ReadCollectionParams maps "notify", "kill"
    // and "notifyandkill".
    s.sniffer_longquery_action = 1;
    s.sniffer_longquery_time = 10;
    s.sniffer_ismonitor_lockedquery = 0;
    r.realtimemode = 1;
}

// Fills the record step by step and returns at the first refusal, by which time earlier fields are
// already written. A record that comes back with 0 is half filled and must be dropped. The
// endpoint and the login are read before ReadCollectionParams because that one may connect with
// them.
int QorvalAPI::ReadNewServerParams(ConnectionDetails& r) {
    if (!CheckSwitchParams()) return 0;
    const char* name = Param("_server");
    if (!*name) return Refuse("_server cannot be empty.");
    if (!ConnectionMgr::IsValidServerName(name)) return Refuse("_server \"%s\" is not a valid server name.", name);
    if (g_ConfigMgr && g_ConfigMgr->FindConnectionIndex(name) >= 0) return Refuse("_server \"%s\" already exists.", name);
    r.name.SetAs(name);
    // Works on a copy, since the commas are overwritten in place: "prod,eu" is stored as "prod
    // eu". An empty parameter leaves the record's tags as they were.
    std::string tags = Param("_tags");
    for (char& c : tags)
        if (c == ',') c = ' ';
    if (!tags.empty()) r.tags.SetAs(tags.c_str());
    if (!*Param("_mysqlhost")) return Refuse("_mysqlhost cannot be empty.");
    r.SetSetting(kHost, Param("_mysqlhost"));
    if (!*Param("_mysqlport")) return Refuse("_mysqlport cannot be empty.");
    r.SetSettingInt(kPort, atoi(Param("_mysqlport")));
    if (!*Param("_mysqluser")) return Refuse("_mysqluser cannot be empty.");
    r.SetSetting(kUser, Param("_mysqluser"));
    // The password is stored even when empty and is not refused, unlike the host, port and user
    // above; an account without a password can be added.
    r.SetSetting(kPassword, Param("_mysqlpassword"));
    if (!ReadExplainAccount(r)) return 0;
    ReadMysqlConnectTimeout(Param("_mysqlconnecttimeout"), r);
    const char* type = Param("_connectiontype");
    if (Is(type, "ssh")) {
        if (!ReadTunnelParams(r, 0, 0)) return 0;
    } else if (Is(type, "ssl")) {
        if (!ReadSslParams(r, 0)) return 0;
    } else {
        // Any other text, and no text at all, means a direct connection. An edit differs: there an
        // empty type keeps the stored connection as it is.
        r.SetSettingInt(kConnectionType, 0);
    }
    if (IsYesValue(Param("_osmonitoring"))) {
        const char* os = Param("_ostype");
        // Must come before ReadSystemSshParams, which decides by server_os what the request has to
        // contain. An unlisted word is not refused; server_os then keeps the value it had.
        if (Is(os, "linux") || Is(os, "rds") || Is(os, "other") || Is(os, "azure")) r.server_os.SetAs(os);
        if (IsYesValue(Param("_ossameasmysqltunnel"))) {
            // The system login is to be copied from the _ssh parameters, and those are only
            // checked and read for a connection of type ssh.
            if (!Is(type, "ssh")) return Refuse("SSH tunneling details for MYSQL cannot be empty.");
            // A second pass over the same parameters. It builds the same tunnel again, and with
            // alsoSystem set it also copies host, user, port and secret into the system login.
            if (!ReadTunnelParams(r, 1, 0)) return 0;
            r.same_as_tunnel = 1;
        } else if (!ReadSystemSshParams(r)) {
            return 0;
        }
        r.is_sshneeded = 1;
    } else {
        r.is_sshneeded = 0;
    }
    // The notifier and cache evaluator come with the common add step.
    return ReadNotificationParams(r) && ReadCollectionParams(r, 0);
}

int QorvalAPI::ReadExplainAccount(ConnectionDetails& r) {
    // Asked before Param(): looking a parameter up adds it empty.
    if (m_request->GetParamCount("_explainuser")) {
        r.SetSetting(kExplainUser, Param("_explainuser"));
        // Reads back what was just stored: when the request sends "_explainuser" empty, the
        // password goes with the account, so no password is left without a user.
        if (!*r.GetSettingText(kExplainUser)) r.SetSetting(kExplainPassword, "");
    }
    if (!*Param("_explainpassword")) return 1;
    // Looks at the record and not at the request. An edit may therefore send only a new password
    // when the stored server already has an explain user.
    if (!*r.GetSettingText(kExplainUser)) return Refuse("_explainpassword needs _explainuser.");
    r.SetSetting(kExplainPassword, Param("_explainpassword"));
    return 1;
}

// Passes the decision to KeepSecretsWithEndpoint, which gets the edited record, the stored one and
// a callback. The callback tells it for one setting id whether this request brought that secret,
// so that newly entered secrets can be told from stored ones.
int QorvalAPI::KeepStoredSecrets(ConnectionDetails& r, const ConnectionDetails& stored) {
    const int loginIsTunnel = IsYesValue(Param("_ossameasmysqltunnel"));
    auto given = [this](const char* param) { return *Param(param) != '\0'; };
    // Each case ties a setting id to the parameter that fills it. A new secret setting needs its
    // own case, or it falls to the default and counts as not entered even when the request carries
    // it.
    auto entered = [&](int id) {
        switch (id) {
        case kPassword: return given("_mysqlpassword");
        case kTunnelPassword: return given("_sshpassword");
        case kTunnelKey: return given("_sshprivatekey");
        case kTunnelPassphrase: return given("_sshpassphrase");
        // Ids 23, 25 and 26 are the system login's password, key and passphrase. With
        // "_ossameasmysqltunnel" on, ReadTunnelParams fills them from the tunnel's parameters, so
        // "_sshpassword" alone also counts as entering 23.
        case 23: return given("_sshsystempassword") || (loginIsTunnel && given("_sshpassword"));
        case 25: return given("_sshsystemprivatekey") || (loginIsTunnel && given("_sshprivatekey"));
        case 26: return given("_sshsystempassphrase") || (loginIsTunnel && given("_sshpassphrase"));
        case kClientKey: return given("_clientkey");
        case kAwsSecretKey: return given("_secretkey");
        case kExplainPassword: return given("_explainpassword");
        default: return false;
        }
    };
    qxString problem;
    if (ConnectionMgr::KeepSecretsWithEndpoint(r, stored, 1, entered, problem)) return 1;
    return Refuse("%s", problem.GetText());
}

// Starts from the values the record already has and overwrites a field only where the request
// gives something, so most fields can't be emptied through here. With stored null both checks of
// the kept secrets are skipped.
int QorvalAPI::ReadEditServerParams(ConnectionDetails& r, int choseSsh, const ConnectionDetails* stored) {
    if (!CheckSwitchParams()) return 0;
    std::string tags = Param("_tags");
    // Tags are blank-separated, on edit as on add.
    for (char& c : tags)
        if (c == ',') c = ' ';
    if (!tags.empty()) r.tags.SetAs(tags.c_str());
    if (*Param("_mysqlhost")) r.SetSetting(kHost, Param("_mysqlhost"));
    if (*Param("_mysqluser")) r.SetSetting(kUser, Param("_mysqluser"));
    if (*Param("_mysqlpassword")) r.SetSetting(kPassword, Param("_mysqlpassword"));
    if (!ReadExplainAccount(r)) return 0;
    // Only a positive number replaces the port; "", "0" and "abc" all come out of atoi as 0 and
    // keep the old one.
    if (atoi(Param("_mysqlport")) > 0) r.SetSettingInt(kPort, atoi(Param("_mysqlport")));
    ReadMysqlConnectTimeout(Param("_mysqlconnecttimeout"), r);
    const char* type = Param("_connectiontype");
    // Without a type the whole connection block stays as it is, so tunnel or TLS parameters sent
    // without "_connectiontype" are not read here.
    if (*type) {
        if (Is(type, "ssh")) {
            // With editing set, missing tunnel parameters are accepted but not filled from the
            // record. Sending type ssh with only "_sshhost" comes back with an empty tunnel user
            // and port 0.
            if (!ReadTunnelParams(r, 0, 1)) return 0;
        } else if (Is(type, "ssl")) {
            if (!ReadSslParams(r, 1)) return 0;
        } else {
            r.SetSettingInt(kConnectionType, 0);
        }
    }
    // The system login parameters are taken even when "_osmonitoring" is absent, so a single field
    // such as the port can be changed alone. With monitoring switched on in the same request, the
    // branches below may write these fields again.
    if (*Param("_sshsystemhost")) r.host_system.SetAs(Param("_sshsystemhost"));
    if (*Param("_sshsystemuser")) r.username_system.SetAs(Param("_sshsystemuser"));
    if (*Param("_sshsystemport")) r.port_system = atoi(Param("_sshsystemport"));
    if (*Param("_sshsystemconnecttimeout") && atoi(Param("_sshsystemconnecttimeout")) >= 0)
        r.system_connect_timeout = atoi(Param("_sshsystemconnecttimeout"));
    if (*Param("_sshsystemprivatekey")) r.privatekey_system.SetAs(Param("_sshsystemprivatekey"));
    if (*Param("_sshsystempassphrase")) r.passphrase_system.SetAs(Param("_sshsystempassphrase"));
    const char* os = Param("_osmonitoring");
    if (IsYesValue(os)) {
        // An edit accepts "gcs" and "sky" besides the four kinds an add takes. As on an add,
        // server_os has to be settled before ReadSystemSshParams looks at it.
        const char* kind = Param("_ostype");
        if (Is(kind, "linux") || Is(kind, "rds") || Is(kind, "other") || Is(kind, "azure") || Is(kind, "gcs") ||
            Is(kind, "sky"))
            r.server_os.SetAs(kind);
        if (IsYesValue(Param("_ossameasmysqltunnel"))) {
            if (!choseSsh) return Refuse("ssh details cannot be empty.");
            if (!ReadTunnelParams(r, 1, 1)) return 0;
            r.same_as_tunnel = 1;
        } else if (!ReadSystemSshParams(r)) {
            return 0;
        }
        // Tests the record's system kind, not "_ostype", so an edit that leaves the kind out
        // follows the stored one. For "azure" the flag is 0 although monitoring was switched on.
        r.is_sshneeded = Is(r.server_os.GetText(), "azure") ? 0 : 1;
    } else if (*os && IsNoValue(os)) {
        r.is_sshneeded = 0;
    }
    // Checks the outcome rather than the parameter: the stored user is enough, and the edit is
    // refused only when neither the record nor the request has one.
    if (!*r.mysql.GetUser()) return Refuse("_mysqluser cannot be empty.");
    // A secret kept from the stored server is judged before the checks below connect, and
    // again once the MySQL Proxy and the cloud settings are read.
    if (stored && !KeepStoredSecrets(r, *stored)) return 0;
    return ReadNotificationParams(r) && ReadCollectionParams(r, 1) && (!stored || KeepStoredSecrets(r, *stored));
}

// With alsoSystem the same parameters also become the system SSH login. With editing the tests for
// missing parameters are dropped, because an edit need not repeat them.
int QorvalAPI::ReadTunnelParams(ConnectionDetails& r, int alsoSystem, int editing) {
    // The tunnel is built afresh from the request and replaces the record's as a whole.
    const char* host = Param("_sshhost");
    const char* user = Param("_sshuser");
    const char* port = Param("_sshport");
    if (!*host && !editing) return Refuse("_sshhost cannot be empty.");
    if (!*user && !editing) return Refuse("_sshuser cannot be empty.");
    if (!editing) {
        if (!*port) return Refuse("_sshport cannot be empty.");
        if (atoi(port) < 1) return Refuse("specify a valid port _sshport.");
    }
    // Any word other than "key", and an empty one, selects password login.
    const int keyAuth = Is(Param("_sshauthtype"), "key");
    if (keyAuth && !*Param("_sshprivatekey") && !editing)
        return Refuse("_sshprivatekey for MySQL tunneling cannot be empty.");
    // The refusals are all above this line, so a refused call leaves the record untouched. Keep
    // new checks above it too, since from here on the old tunnel is being wiped.
    r.SetSettingInt(kConnectionType, 1);
    // Wiping every text field first means that only the secret of the chosen login remains: with a
    // key the password stays empty, and with a password the key and passphrase do.
    for (int id : {kTunnelHost, kTunnelUser, kTunnelPassword, kTunnelKey, kTunnelPassphrase}) r.SetSetting(id, "");
    r.SetSettingInt(kTunnelPort, 0);
    r.SetSettingInt(kTunnelTimeout, 30);
    r.SetSetting(kTunnelHost, host);
    r.SetSetting(kTunnelUser, user);
    if (*port) r.SetSettingInt(kTunnelPort, atoi(port));
    if (alsoSystem) {
        r.host_system.SetAs(host);
        r.username_system.SetAs(user);
        if (*port) r.port_system = atoi(port);
    }
    if (keyAuth) {
        r.SetSettingInt(kTunnelAuth, 1);
        r.SetSetting(kTunnelKey, Param("_sshprivatekey"));
        r.SetSetting(kTunnelPassphrase, Param("_sshpassphrase"));
        if (alsoSystem) {
            r.authtype_system = 1;
            r.privatekey_system.SetAs(Param("_sshprivatekey"));
            r.passphrase_system.SetAs(Param("_sshpassphrase"));
        }
    } else {
        r.SetSettingInt(kTunnelAuth, 2);
        // A password that was left out stays empty from the wipe above and is not an error here,
        // whereas an add with key login must bring its key.
        if (*Param("_sshpassword")) r.SetSetting(kTunnelPassword, Param("_sshpassword"));
        if (alsoSystem) r.password_system.SetAs(Param("_sshpassword"));
    }
    return 1;
}

// Follows the same order as ReadTunnelParams: refuse first, write afterwards. An edit may leave
// the certificates out, but what it leaves out is then stored empty.
int QorvalAPI::ReadSslParams(ConnectionDetails& r, int editing) {
    const char* ca = Param("_cacertificate");
    if (!*ca && !editing) return Refuse("_cacertificate cannot be empty.");
    const int clientAuth = IsYesValue(Param("_usesslauth"));
    if (clientAuth && !editing) {
        if (!*Param("_clientkey")) return Refuse("SSL _clientkey cannot be empty.");
        if (!*Param("_clientcertificate")) return Refuse("SSL _clientcertificate cannot be empty.");
    }
    r.SetSettingInt(kConnectionType, 2);
    r.SetSetting(kCaCert, ca);
    r.SetSetting(kCipher, Param("_sslcipher"));
    r.SetSettingInt(kUseSslAuth, clientAuth);
    // Without client authentication the key and the certificate are emptied even if the request
    // carries them, so no unused client key stays in the record.
    r.SetSetting(kClientKey, clientAuth ? Param("_clientkey") : "");
    r.SetSetting(kClientCert, clientAuth ? Param("_clientcertificate") : "");
    return 1;
}

// What is required depends on server_os, which the caller must have set before: "linux" and
// "other" need an SSH login, "rds" and "azure" the cloud settings, and any other kind nothing.
int QorvalAPI::ReadSystemSshParams(ConnectionDetails& r) {
    r.same_as_tunnel = 0;
    const char* os = r.server_os.GetText();
    if (Is(os, "linux") || Is(os, "other")) {
        if (!*Param("_sshsystemhost")) return Refuse("_sshsystemhost cannot be empty.");
        if (!*Param("_sshsystemuser")) return Refuse("_sshsystemuser cannot be empty.");
        if (!*Param("_sshsystemport")) return Refuse("_sshsystemport cannot be empty.");
        r.host_system.SetAs(Param("_sshsystemhost"));
        r.username_system.SetAs(Param("_sshsystemuser"));
        r.port_system = atoi(Param("_sshsystemport"));
        // Password login is assumed first and changed to 1 below when the request asks for a key.
        // Fields are already written when the missing key is refused, so here too a refused record
        // can't be used further.
        r.authtype_system = 2;
        r.password_system.SetAs(Param("_sshsystempassword"));
        if (Is(Param("_sshsystemauthtype"), "key")) {
            r.authtype_system = 1;
            if (!*Param("_sshsystemprivatekey")) return Refuse("_sshsystemprivatekey cannot be empty.");
            r.privatekey_system.SetAs(Param("_sshsystemprivatekey"));
            r.passphrase_system.SetAs(Param("_sshsystempassphrase"));
        }
        return 1;
    }
    // These kinds are reached through the cloud account and not by SSH, so the host, user and port
    // of the system login are not asked for.
    if (Is(os, "rds") || Is(os, "azure")) return ReadRdsParams(r);
    return 1;
}

// Shared by the system monitoring and by the error, audit and query log sections. All four
// parameters must be in the request each time, on an edit as well; values already stored in the
// record don't satisfy the check.
int QorvalAPI::ReadRdsParams(ConnectionDetails& r) {
    r.is_rds = 1;
    static const struct {
        const char* param;
        int id;
    } kFields[] = {{"_dbidentifier", kAwsIdentifier},
                   {"_instanceregion", kAwsRegion},
                   {"_accesskey", kAwsAccessKey},
                   {"_secretkey", kAwsSecretKey}};
    for (const auto& field : kFields) {
        if (!*Param(field.param)) return Refuse("%s cannot be empty", field.param);
        r.SetSetting(field.id, Param(field.param));
    }
    return 1;
}

int QorvalAPI::ReadNotificationParams(ConnectionDetails& r) {
    // Every field the request leaves out keeps the record's value (the stored one for an edit, the
    // new server's start values for an add). The five channel switches: on (a yes-value or "on"),
    // off (a no-value or "off"), or (empty or other) unchanged.
    auto channel = [&](const char* param, int& flag) {
        // Off is written to the flag here, but on is only reported by returning 1. The caller
        // first checks that the channel is enabled in the settings and then sets the flag itself,
        // so a refused channel isn't left switched on.
        const char* text = Param(param);
        if (IsYesValue(text) || Is(text, "on")) return 1;
        if (*text && IsNoValue(text)) flag = 0;
        return 0;
    };
    if (channel("_mailalerts", r.is_sendmail)) {
        if (!g_ConfigMgr || !g_ConfigMgr->IsSmtpEnabled())
            return Refuse("Cannot enable Mail notifications, since it is disabled in Settings page.");
        r.is_sendmail = 1;
        qxString all, critical, warning, other;
        // The addresses are stored either as plain text or as a JSON object with four lists. Only
        // text with a brace is parsed; for plain text, or when parsing fails, the four lists start
        // out empty.
        if (strchr(r.to_email.GetText(), '{')) {
            qxJson stored;
            if (stored.Parse(r.to_email)) {
                stored.GetString("All", all);
                stored.GetString("Critical", critical);
                stored.GetString("Warning", warning);
                stored.GetString("Other", other);
            }
        }
        // Records whether the request brought any address. If it did, the lists it names replace
        // the stored ones and the others carry over: with stored All "x" and Critical "y", sending
        // only "_mailaddresscritical" as "z" gives All "x" and Critical "z".
        int given = 0;
        const struct {
            const char* param;
            qxString* member;
        } kAddresses[] = {{"_mailaddress", &all},
                          {"_mailaddresscritical", &critical},
                          {"_mailaddresswarning", &warning},
                          {"_mailaddressother", &other}};
        for (const auto& address : kAddresses) {
            if (!*Param(address.param)) continue;
            address.member->SetAs(Param(address.param));
            given = 1;
        }
        if (given) {
            qxString json("{");
            const char* names[] = {"All", "Critical", "Warning", "Other"};
            qxString* values[] = {&all, &critical, &warning, &other};
            for (int i = 0; i < 4; ++i) {
                qxString escaped;
                escaped.SetAs(*values[i]);
                // Escaped on a copy because the text goes between quotes in JSON put together by
                // hand; a quote or backslash in an address would otherwise break the object for
                // the next Parse.
                escaped.EscapeJSON();
                if (i) json.Add(",");
                json.Add("\"");
                json.Add(names[i]);
                json.Add("\":\"");
                json.Add(escaped);
                json.Add("\"");
            }
            json.Add("}");
            r.to_email.SetAs(json);
        } else {
            // No new addresses, so the stored ones have to do. Trimming first makes a value of
            // nothing but blanks count as empty and be refused.
            r.to_email.Trim();
            if (!r.to_email.GetLength()) return Refuse("Please provide atleast one emailid.");
        }
    }
    if (channel("_snmpalerts", r.is_sendtrap)) {
        if (!g_ConfigMgr || !g_ConfigMgr->IsSnmpEnabled())
            return Refuse("Cannot enable SNMP notifications, since it is disabled in Settings page.");
        r.is_sendtrap = 1;
    }
    // PagerDuty and Slack: switched on in the settings, and an existing rule.
    struct RuleChannel {
        const char* param;
        const char* ruleParam;
        const char* off;
        // Used as the format of a Refuse call with the rule name as its one argument, so a text
        // here must contain exactly one %s and no other conversion.
        const char* missing;
        const char* empty;
        int* flag;
        qxString* rule;
        // Pointers to ConfigMgr methods let PagerDuty and Slack share one loop; only the settings
        // check and the rule lookup differ between them.
        int (ConfigMgr::*enabled)();
        int (ConfigMgr::*hasRule)(const char*);
    };
    // Built anew on each call because the rows point at fields of this call's record. Making the
    // table static would keep pointers to the first record ever read.
    const RuleChannel kRuleChannels[] = {
        {"_pagerdutyalerts", "_pagerdutyrulename",
         "Cannot enable PagerDuty notifications, since it is disabled in Settings page.", "PagerDuty rule %s does not exists.",
         "_pagerdutyrulename cannot be empty", &r.issend_pagerduty, &r.pager_duty_rulename, &ConfigMgr::IsSendToPagerDuty,
         &ConfigMgr::HasPagerDutyRule},
        {"_slackalerts", "_slackrulename", "Cannot enable Slack notifications, since it is disabled in Settings page.",
         "Slack rule %s does not exists.", "_slackrulename cannot be empty", &r.issend_slack, &r.slack_rulename,
         &ConfigMgr::IsSendToSlack, &ConfigMgr::HasSlackRule},
    };
    for (const RuleChannel& c : kRuleChannels) {
        if (channel(c.param, *c.flag)) {
            if (!g_ConfigMgr || !(g_ConfigMgr->*c.enabled)()) return Refuse("%s", c.off);
            *c.flag = 1;
            // A rule named in the request must exist and replaces the old one. Without a name the
            // record's rule is kept, and switching on is refused only when there is none either.
            const char* rule = Param(c.ruleParam);
            if (*rule) {
                if (!(g_ConfigMgr->*c.hasRule)(rule)) return Refuse(c.missing, rule);
                c.rule->SetAs(rule);
            } else if (!c.rule->GetLength()) {
                return Refuse("%s", c.empty);
            }
        } else if (*Param(c.param) && IsNoValue(Param(c.param)) && !Is(Param(c.param), "on")) {
            // An explicit off drops the rule name as well, so switching the channel on again later
            // needs a rule in the request. An empty switch leaves both the flag and the name.
            c.rule->Clear();
        }
    }
    const char* syslog = Param("_writetosyslog");
    if (IsYesValue(syslog) || Is(syslog, "on")) {
        if (g_ConfigMgr && g_ConfigMgr->IsWriteToSyslog())
            return Refuse("_writetosyslog can be set only for Qorval running on Linux machines");
        return Refuse("Cannot enable Syslog notifications, since it is disabled in Settings page.");
    }
    if (*syslog && IsNoValue(syslog)) r.write_to_syslog = 0;

    r.notify_server_configuration_change = YesOr(Param("_notifyserverconfigchange"), r.notify_server_configuration_change);
    r.notify_server_restart = YesOr(Param("_notifyserverrestart"), r.notify_server_restart);
    r.send_brief_email = YesOr(Param("_briefemail"), r.send_brief_email);
    r.notify_back_up = YesOr(Param("_notifystable"), r.notify_back_up);
    // Empty or non-numeric text gives 0 and falls below the limit, so the stored count stays;
    // nothing is refused here.
    const int downCount = atoi(Param("_alertableinterval"));
    if (downCount >= 1) r.notify_down_count = downCount;
    const char* tillStable = Param("_notifytillstable");
    if (*tillStable) {
        if (IsYesValue(tillStable)) {
            r.notify_till_stable = 1;
            const char* interval = Param("_reminderinterval");
            if (*interval) {
                // The interval is read only when reminders are switched on in the same request.
                // Left out, the stored interval goes on, and a stored 0 becomes 5.
                if (atoi(interval) < 1) return Refuse("_reminderinterval must be a positive integer.");
                r.reminder_interval = atoi(interval);
            } else if (r.reminder_interval == 0) {
                r.reminder_interval = 5;
            }
        } else {
            // Only the flag is cleared; the reminder interval stays and applies again when
            // reminders are switched back on without one.
            r.notify_till_stable = 0;
        }
    }
    return 1;
}

int QorvalAPI::ConnectMySQL(const ConnectionDetails& r) {
    // Replaces any connection the object had, and m_connected drops to 0 until the new one is up.
    // A failed second attempt therefore can't leave the checks running on an old connection.
    m_mysql.reset(new qxMysql(r.name.GetText(), 0));
    m_connected = 0;
    if (!m_mysql->Connect(r.mysql, -1, 0, 0, nullptr, 60)) {
        m_status.SetAs("FAILURE");
        AppendFormat("Failed to connect to MySQL: %s\n", m_mysql->GetErrorText());
        qxLogError(kSource, __LINE__, m_mysql->GetErrorNumber(), r.name.GetText(), "Failed to connect to MySQL: %s",
                   m_mysql->GetErrorText());
        return 0;
    }
    // The readers here store 0, 1 or 4 in is_rds, so a 2 comes in with the record. For such a
    // server autocommit is switched on for this session before any check queries it.
    if (r.is_rds == 2) {
        m_mysql->Query("SET SESSION autocommit=1;");
        m_mysql->StoreResult();
        m_mysql->FreeResult();
    }
    m_connected = 1;
    return 1;
}

// Tells the platform by the server's base directory. The first test looks for a part of the path,
// so "/rdsdbbin/mysql-8.0" gives 1; the second needs exactly "/rdsdbbin/oscar" for 2. Something
// like "/usr/" gives 0.
int QorvalAPI::GetRdsKind() {
    if (!m_connected) return -1;
    qxString basedir, comment;
    if (!ConnectionMgr::ReadPlatformVariables(*m_mysql, basedir, comment)) return -1;
    if (strstr(basedir.GetText(), "/rdsdbbin/mysql")) return 1;
    if (strcmp(basedir.GetText(), "/rdsdbbin/oscar") == 0) return 2;
    return 0;
}

// Checks three things in order: the server version, whether Performance Schema is on, and whether
// the consumers it needs are enabled. The callers in this file accept only 1, so 0 and the
// negative results refuse or skip alike.
int QorvalAPI::CheckPerformanceSchema() {
    if (!m_connected) return -1;
    qxString basedir, comment, message;
    if (!ConnectionMgr::ReadPlatformVariables(*m_mysql, basedir, comment)) return -1;
    // Aurora, recognised by its base directory, is exempt from the version limit; other servers
    // need 5.6.14 or later.
    if (!m_mysql->IsVersion5614OrLater() && strcmp(basedir.GetText(), "/rdsdbbin/oscar") != 0) {
        m_error.SetAs("Performance Schema for Qorval works with MySQL v5.6.14 and above.");
        return -2;
    }
    if (!ConnectionMgr::IsPerfSchemaOn(*m_mysql, message)) {
        if (!message.GetLength())
            m_error.SetAs("Performance Schema is not enabled on your server. Add performance_schema=1 in your MySQL "
                          "configuration file and restart the server to enable Performance Schema.");
        return -2;
    }
    if (!ConnectionMgr::IsDigestConsumerEnabled(*m_mysql, message)) {
        if (message.GetLength()) return -2;
        m_error.SetAs("Performance Schema tables required for query analysis are not enabled for this server. Enable "
                      "the following consumers in Performance Schema \"statements_digest\" and "
                      "\"events_statements_history_long\"");
        // The one case that gives 0: Performance Schema itself is on and only the consumers are
        // missing, which tells it apart from the -2 results.
        return 0;
    }
    return 1;
}

// The path is changed only when a value or a permitted fallback exists. The old path in the record
// doesn't count as given, so a caller without a fallback makes the request name it again.
int QorvalAPI::TakePath(const char* param, int useFallback, const char* fallback, qxString& path) {
    const char* given = Param(param);
    if (*given)
        path.SetAs(given);
    else if (useFallback)
        path.SetAs(fallback);
    else
        return Refuse("%s cannot be empty", param);
    return 1;
}

// Connects at most once, at the top, and the sections below share that connection. Each section
// then reads its own parameters. The is_rds flag and the cloud settings are common to several
// sections, so a change in one can affect the others.
int QorvalAPI::ReadCollectionParams(ConnectionDetails& r, int editing) {
    const char* errorMode = Param("_errorlogreadmode");
    const char* logMode = Param("_logreadmode");
    const char* snifferMode = Param("_sniffermode");
    const char* realtime = Param("_realtimemode");
    // Connects only if some choice has to ask the server: an RDS mode, Performance Schema, the
    // audit plugin, or an add without a sniffer mode, which picks one itself at the end. The
    // result is not tested here; the sections that need the connection look at connected.
    if (Is(errorMode, "rds") || Is(logMode, "rds") || Is(realtime, "performanceschema") ||
        Is(snifferMode, "performanceschema") || IsYesValue(Param("_enableauditlog")) || (!editing && !*snifferMode))
        ConnectMySQL(r);
    const int connected = m_connected;
    auto onRds = [&]() {
        if (!connected) return 0;
        const int kind = GetRdsKind();
        // A failed query gives -1 and so counts as not RDS; the RDS modes are then refused rather
        // than stored unconfirmed.
        return kind == 1 || kind == 2 ? 1 : 0;
    };
    const char* capture = Param("_datacollection");
    if (*capture) r.is_capture = YesOr(capture, 0);
    const struct {
        const char* param;
        int* value;
        int fallback;
    } kTimes[] = {{"_datacollectioninterval", &r.capture_interval, 300},
                  {"_dataretentiontime", &r.purging_limit, 604800},
                  {"_basetime", &r.base_time, 0}};
    // An empty parameter keeps the record's time, on an add as well, where it is the default. The
    // fallbacks apply only to a given value of 0 or less.
    for (const auto& time : kTimes) {
        const char* text = Param(time.param);
        if (!*text) continue;
        // Seconds in a 32-bit field: a larger value is refused, never wrapped.
        errno = 0;
        // Read as 64 bits so that the limit can be tested before narrowing: "3000000000" is
        // refused, "600" gives 600, and "0", "-5" and "abc" take the fallback. errno is cleared
        // first because strtoll sets it on failure but never resets it.
        const long long value = strtoll(text, nullptr, 10);
        if (errno == ERANGE || value > 2147483647LL)
            return Refuse("%s is too long: at most 2147483647 seconds.", time.param);
        *time.value = value > 0 ? static_cast<int>(value) : time.fallback;
    }
    // Left out, this is 0 for an add and the stored value for an edit.
    r.is_repl = YesOr(Param("_replicationslave"), editing ? r.is_repl : 0);

    // Error log.
    const char* errorLog = Param("_enableerrorlog");
    // An add without the switch turns the error log off, while an edit without it skips the
    // section and keeps the stored settings.
    if (!editing || *errorLog) {
        if (!IsYesValue(errorLog)) {
            r.errorlog_status = 0;
        } else {
            r.errorlog_status = 1;
            r.is_rds = 0;
            if (Is(errorMode, "sftp")) {
                r.errfileread_directorsftp = 0;
            } else if (Is(errorMode, "rds")) {
                // The server itself is asked, so naming the RDS mode for an ordinary MySQL server
                // is refused, and so is an attempt without a connection.
                if (!onRds()) {
                    m_status.SetAs("FAILURE");
                    return Refuse("This error monitoring option is only available for MySQL instance on RDS/Aurora");
                }
                r.errfileread_directorsftp = 2;
                r.is_rds = 1;
                if (!ReadRdsParams(r)) return 0;
            } else if (*errorMode || (r.errfileread_directorsftp != 0 && r.errfileread_directorsftp != 1)) {
                // Any other named mode reads the file directly. With no mode, a stored 0 or 1
                // stays, but a stored 2 changes to 1, so RDS reading has to be named again
                // whenever the log is switched on.
                r.errfileread_directorsftp = 1;
            }
            // No mode named: the server's own (for an add, the default: a file of this machine
            // for an administrator, SFTP for others).
            if (!TakePath("_errorlogpath", r.errfileread_directorsftp == 2, "/var/log/mysql/server-err.log",
                          r.mysqlerr_logpath))
                return 0;
        }
    }

    // Audit log.
    const char* auditLog = Param("_enableauditlog");
    if (!editing || *auditLog) {
        if (!IsYesValue(auditLog)) {
            r.auditlog_status = 0;
        } else {
            qxString reason;
            // Needs the live connection, since only the server can tell whether an audit plugin is
            // installed. The connected test comes first, so the plugin check isn't run on a
            // connection that failed.
            if (!connected || ShowAuditLog::GetAuditPluginType(*m_mysql, &reason) == ShowAuditLog::kNoAuditPlugin) {
                m_status.SetAs("FAILURE");
                // The plugin check's own reason goes first; only when it gave none is the
                // connection's error text used.
                if (!reason.GetLength() && connected) reason.SetAs(m_mysql->GetErrorText());
                return Refuse("Failed to enable audit log -- %s", reason.GetLength() ? reason.GetText() : "no connection");
            }
            r.auditlog_status = 1;
            r.is_rds = 0;
            const char* mode = Param("_auditlogreadmode");
            if (Is(mode, "sftp")) {
                r.auditfileread_directorsftp = 0;
            } else if (Is(mode, "rds")) {
                if (!onRds()) {
                    m_status.SetAs("FAILURE");
                    return Refuse(editing ? "This monitoring option is only available for MySQL instance on RDS/Aurora"
                                          : "This error monitoring option is only available for MySQL instance on "
                                            "RDS/Aurora");
                }
                r.auditfileread_directorsftp = 2;
                r.is_rds = 1;
                if (!ReadRdsParams(r)) return 0;
            } else if (!editing && Is(mode, "sky")) {
                r.auditfileread_directorsftp = 3;
                r.is_rds = 4;
            } else if (*mode || (r.auditfileread_directorsftp != 0 && r.auditfileread_directorsftp != 1)) {
                r.auditfileread_directorsftp = 1;
            }
            // No mode named: as for the error log.
            if (!TakePath("_auditlogpath", r.auditfileread_directorsftp == 2, "/var/lib/mysql/server-audit.log",
                          r.audit_logpath))
                return 0;
        }
    }

    // Query logs.
    if (*logMode) {
        // One read mode serves both the slow and the general query log. Without "_logreadmode" the
        // record's mode stays.
        if (Is(logMode, "sftp")) {
            r.fileread_directorsftp = 0;
        } else if (Is(logMode, "rds")) {
            if (!onRds()) {
                m_status.SetAs("FAILURE");
                return Refuse("This  monitoring option is only available for MySQL instance on RDS/Aurora");
            }
            r.fileread_directorsftp = 2;
            r.is_rds = 1;
        } else {
            r.fileread_directorsftp = 1;
        }
    }
    // Taken from the record after the mode was read, so an edit without "_logreadmode" follows the
    // stored mode. If that is RDS, switching on a log here needs the four cloud parameters again.
    const int viaRds = r.fileread_directorsftp == 2;
    const char* destination = Param("_querylogdestination");
    // The slow and the general query log share their reading; the slow log adds its times.
    auto queryLog = [&](const char* enable, int& status, qxString& target, const char* pathParam, qxString& path,
                        const char* fallback, int fallbackWhenEditing) {
        // Switching off returns before the destination and path are looked at, so they stay in the
        // record.
        if (!IsYesValue(enable)) {
            status = 0;
            return 1;
        }
        status = 1;
        if (Is(destination, "table")) {
            // The RDS API delivers files, so a log written to a table can't be read that way.
            if (viaRds) return Refuse("Only file based logs are accessed using RDS REST API method");
            target.SetAs("TABLE");
        } else if (*destination) {
            target.SetAs("FILE");
        }
        // Compares only the first four letters, so a stored value such as "FILE,TABLE" needs a
        // path too. On an edit that doesn't use RDS, the slow log must name its path, while the
        // general log falls back to its default one.
        if (strncasecmp(target.GetText(), "FILE", 4) == 0 &&
            !TakePath(pathParam, viaRds || (editing && fallbackWhenEditing), fallback, path))
            return 0;
        return viaRds ? ReadRdsParams(r) : 1;
    };
    const char* slow = Param("_enableslowquery");
    if (*slow) {
        SlowQueryLogLocation& log = r.slowQueryLog;
        if (!queryLog(slow, log.slowquery_logstatus, log.slowquery_destination, "_slowquerylogpath",
                      log.slowquery_logpath, "/var/log/mysql/server-slow.log", 0))
            return 0;
        if (log.slowquery_logstatus) {
            const char* longTime = Param("_longquerytime");
            if (*longTime) {
                if (atoi(longTime) <= 0)
                    return Refuse("_longquerytime cannot be less than 0 and must be valid integer greater than 0");
                // Writes the parsed number back as text, so "10s" is stored as "10".
                log.slowquery_longquerytime.SetAs(std::to_string(atoi(longTime)).c_str());
            }
            const char* noIndexes = Param("_slowqueriesnotusingindexes");
            log.slowquery_logqueriesnotusingindexes = IsYesValue(noIndexes);
        }
    }
    const char* general = Param("_enablegeneralquery");
    if (*general) {
        GeneralQueryLogLocation& log = r.generalQueryLog;
        if (!queryLog(general, log.generalquery_logstatus, log.generalquery_logdestination, "_generalquerylogpath",
                      log.generalquery_logpath, "/var/log/mysql/server-general.log", 1))
            return 0;
    }

    // Sniffing.
    SnifferSettings& s = r.sniffer;
    const char* sniffer = Param("_enablesniffer");
    // Sniffer settings are read only when the request switches sniffing on. An explicit off
    // changes just the status and leaves the rest for the next time.
    if (*sniffer && IsYesValue(sniffer)) {
        s.sniffer_status = 1;
        if (Is(snifferMode, "performanceschema")) {
            // The connected test stands first, so the check runs only on a live connection. If it
            // fails, the reason it left in m_error is passed on as the refusal.
            if (!connected || CheckPerformanceSchema() != 1) return Refuse("%s", m_error.GetText());
            s.sniffer_is_processlist = 2;
            const char* truncate = Param("_truncateperformaceschema");
            if (*truncate)
                s.sniffer_truncate_perfschema = IsYesValue(truncate);
        } else if (Is(snifferMode, "proxy")) {
            s.sniffer_is_processlist = 0;
            // The proxy address must come with the request even if the record already has one, on
            // an edit as well.
            if (!*Param("_snifferproxyhost")) return Refuse("_snifferproxyhost cannot be empty");
            s.sniffer_proxy_host.SetAs(Param("_snifferproxyhost"));
            if (atoi(Param("_snifferproxyport")) < 1) return Refuse("_snifferproxyport cannot be empty and must be a valid port");
            s.sniffer_proxy_port = atoi(Param("_snifferproxyport"));
        } else {
            // Every other mode, and none at all, means the process list. An edit that switches
            // sniffing on without naming the mode therefore leaves Performance Schema or the
            // proxy. Long running queries are configured only in this branch.
            s.sniffer_is_processlist = 1;
            const char* monitor = Param("_monitorlongrunningqueries");
            if (IsYesValue(monitor)) {
                s.sniffer_ismonitor_longquery = 1;
                const char* time = Param("_longrunningquerytime");
                if (*time) {
                    if (atoi(time) <= 0)
                        return Refuse("_longrunningquerytime cannot be less than 0 and must be valid interger greater "
                                      "than 0");
                    s.sniffer_longquery_time = atoi(time);
                }
                if (*Param("_ignorequeriesbyuser")) s.sniffer_ignoreuser.SetAs(Param("_ignorequeriesbyuser"));
                const char* action = Param("_longrunningqueryaction");
                if (Is(action, "notifyandkill"))
                    s.sniffer_longquery_action = 3;
                else if (Is(action, "kill"))
                    s.sniffer_longquery_action = 2;
                else if (!*action || Is(action, "notify"))
                    s.sniffer_longquery_action = 1;
                else
                    return Refuse("_longrunningqueryaction possible inputs are notify, kill & notifyandkill");
                // Killing alone tells nobody, so only the two notifying actions need a
                // notification method.
                if (s.sniffer_longquery_action != 2) {
                    struct Method {
                        const char* param;
                        int (ConfigMgr::*enabled)();
                        const char* off;
                        int* flag;
                        const char* listParam;   // the addresses or rule it needs, or null
                        const char* listMissing;
                        int (ConfigMgr::*hasRule)(const char*);
                        const char* ruleMissing;
                        qxString* list;
                    };
                    // Like the rule channel table this one points into the current record and
                    // can't be static. Rows with a null listParam need nothing beyond the setting;
                    // only the Slack and PagerDuty rows have a rule lookup.
                    const Method methods[] = {
                        {"_snifferlongquerymail", &ConfigMgr::IsSmtpEnabled,
                         "Cannot enable Mail notifications, since it is disabled in Settings page.", &s.sniffer_longquery_mail,
                         "_snifferlongquerymailto",
                         "_snifferlongquerymailto needs to be defined and contain one/many email addresses", nullptr, nullptr,
                         &s.sniffer_longquery_mailids},
                        {"_snifferlongquerytrap", &ConfigMgr::IsSnmpEnabled,
                         "Cannot enable SNMP notifications, since it is disabled in Settings page.", &s.sniffer_longquery_trap,
                         nullptr, nullptr, nullptr, nullptr, nullptr},
                        {"_snifferlongquerywritetosyslog", &ConfigMgr::IsWriteToSyslog,
                         "Cannot enable Syslog notifications, since it is disabled in Settings page.",
                         &s.sniffer_longquery_write_to_syslog, nullptr, nullptr, nullptr, nullptr, nullptr},
                        {"_snifferlongqueryslack", &ConfigMgr::IsSendToSlack,
                         "Cannot enable Slack notifications, since it is disabled in Settings page.",
                         &s.sniffer_longquery_issend_slack, "_snifferlongqueryslackrule",
                         "_snifferlongqueryslackrule needs to be defined and contain one rule", &ConfigMgr::HasSlackRule,
                         "Slack rule %s does not exists.", &s.sniffer_longquery_slack_rulename},
                        {"_snifferlongquerypagerduty", &ConfigMgr::IsSendToPagerDuty,
                         "Cannot enable PagerDuty notifications, since it is disabled in Settings page.",
                         &s.sniffer_longquery_issend_pagerduty, "_snifferlongquerypagerdutyrule",
                         "_snifferlongquerypagerdutyrule needs to be defined and contain one rule",
                         &ConfigMgr::HasPagerDutyRule, "PagerDuty rule %s does not exists.",
                         &s.sniffer_longquery_pager_duty_rulename},
                    };
                    // Counts only the methods this request switches on. Flags the record already
                    // has don't satisfy the check, so an edit with a notifying action has to name
                    // at least one method again.
                    int chosen = 0;
                    for (const Method& m : methods) {
                        if (!IsYesValue(Param(m.param))) continue;
                        if (!g_ConfigMgr || !(g_ConfigMgr->*m.enabled)()) return Refuse("%s", m.off);
                        *m.flag = 1;
                        if (m.listParam) {
                            const char* value = Param(m.listParam);
                            if (!*value) return Refuse("%s", m.listMissing);
                            // Slack and PagerDuty rules must exist; the mail list has no lookup
                            // and is stored as given.
                            if (m.hasRule && !(g_ConfigMgr->*m.hasRule)(value)) return Refuse(m.ruleMissing, value);
                            m.list->SetAs(value);
                        }
                        chosen = 1;
                    }
                    if (!chosen) return Refuse("Please set at least one of the notification methods.");
                }
                // Read only together with "_monitorlongrunningqueries" switched on; sent alone,
                // "_monitorlockedqueries" changes nothing.
                const char* locked = Param("_monitorlockedqueries");
                if (*locked) s.sniffer_ismonitor_lockedquery = IsYesValue(locked);
            } else if (*monitor) {
                s.sniffer_ismonitor_longquery = 0;
            }
        }
        const char* interval = Param("_sniffinginterval");
        if (*interval) {
            if (atoi(interval) < 1) return Refuse("_sniffinginterval must be a valid sniffing interval");
            s.sniffer_interval = atoi(interval);
        } else {
            // Left out, the interval goes back to 1 and the purge limit below to 259200, on an
            // edit too. To keep other values, the request must repeat them when it switches
            // sniffing on.
            s.sniffer_interval = 1;
        }
        const char* purge = Param("_snifferpurginginterval");
        if (*purge) {
            if (atoi(purge) < 1) return Refuse("_snifferpurginginterval cannot be empty and must be a valid purging interval");
            s.sniffer_purgelimit = atoi(purge);
        } else {
            s.sniffer_purgelimit = 259200;
        }
        // The four filters are replaced as a set: one that is left out becomes empty, or 0 for the
        // time, and so no longer filters.
        s.sniffer_user.SetAs(Param("_snifferfilteruser"));
        s.sniffer_host.SetAs(Param("_snifferfilterhost"));
        s.sniffer_query.SetAs(Param("_sniffquerystartingwith"));
        s.sniffer_timetaken = atoi(Param("_snifferquerytimetaken"));
    } else if (*sniffer) {
        s.sniffer_status = 0;
    } else if (!editing && connected && CheckPerformanceSchema() == 1) {
        // A new server whose request says nothing about sniffing gets Performance Schema if the
        // server passes the check, and otherwise keeps the mode it started with. A failed check is
        // no refusal here, though its text may stay in m_error.
        s.sniffer_is_processlist = 2;
    }

    const char* deadlocks = Param("_enabledeadlockmonitoring");
    if (*deadlocks) r.deadlockmonitor_status = YesOr(deadlocks, 0);
    const char* groups = Param("_disabledmonitorgroups");
    if (*groups) {
        // The list is checked id by id and stored only when every group exists. The text is stored
        // as the request sent it.
        CounterMgr* counters = CounterMgr::GetInstance();
        std::string list = groups;
        size_t from = 0;
        // The test is <= so that an empty last piece is seen: in "4,7," from reaches 4, the
        // length, and the empty rest is refused. "4,,7" fails in the same way.
        while (from <= list.size()) {
            size_t comma = list.find(',', from);
            std::string piece = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            if (piece.empty() || !counters->IsGroupExists(atoi(piece.c_str())))
                return Refuse("_disabledmonitorgroups has invalid group ids");
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        r.group_configuration.SetAs(groups);
    }
    if (Is(realtime, "performanceschema")) {
        // Without a connection the text is empty here, because ConnectMySQL has already put its
        // error into the reply.
        if (!connected || CheckPerformanceSchema() != 1) return Refuse("%s", connected ? m_error.GetText() : "");
        r.realtimemode = 2;
    } else if (Is(realtime, "processlist")) {
        // Real-time mode 1 reads the process list and 2 Performance Schema. Any other word, like
        // an empty one, leaves the record's mode.
        r.realtimemode = 1;
    }
    return 1;
}
