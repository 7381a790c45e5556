// ConnectionDetails: the settings record and its numbered settings.
#include "registry/connectiondetails.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "alerts/eventmgr.h"
#include "collect/cachemgr.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxdictionary.h"
#include "src/qxinternedname.h"
#include "src/qxthread.h"

// An address no mail is sent to: the form shows it until the user enters recipients.
const char kPlaceholderMailRecipient[] = "someone@example.com";

// Each row holds id, key, value type and encryption flag. FindConnectionSetting uses id - 1 as the
// index, so the ids must run from 1 without gaps and in order; a new setting goes at the end with
// the next id. The type steers SetSetting to the integer or the text path, so it must agree with
// the place where the id is handled: the switches over the mysql parameters, IntMember or
// TextMember.
const ConnectionSetting kConnectionSettings[kConnectionSettingCount] = {
    {1, "name", kSettingText, 0},
    {2, "host", kSettingText, 0},
    {3, "is_repl", kSettingInt, 0},
    {4, "is_capture", kSettingInt, 0},
    {5, "capture_interval", kSettingInt, 0},
    {6, "username", kSettingText, 0},
    {7, "password", kSettingText, 1},
    {8, "port", kSettingInt, 0},
    {9, "connection_type", kSettingInt, 0},
    {10, "host_tunnel", kSettingText, 0},
    {11, "username_tunnel", kSettingText, 0},
    {12, "authtype_tunnel", kSettingInt, 0},
    {13, "password_tunnel", kSettingText, 1},
    {14, "publickey_tunnel", kSettingText, 1},
    {15, "privatekey_tunnel", kSettingText, 1},
    {16, "passphrase_tunnel", kSettingText, 1},
    {17, "port_tunnel", kSettingInt, 0},
    {18, "same_as_tunnel", kSettingInt, 0},
    {19, "base_time", kSettingInt, 0},
    {20, "host_system", kSettingText, 0},
    {21, "username_system", kSettingText, 0},
    {22, "authtype_system", kSettingInt, 0},
    {23, "password_system", kSettingText, 1},
    {24, "publickey_system", kSettingText, 1},
    {25, "privatekey_system", kSettingText, 1},
    {26, "passphrase_system", kSettingText, 1},
    {27, "port_system", kSettingInt, 0},
    {28, "is_sendmail", kSettingInt, 0},
    {29, "is_sendnoeventmail", kSettingInt, 0},
    {30, "to_email", kSettingText, 0},
    {31, "min_sendmail_interval", kSettingInt, 0},
    {32, "warmup_time", kSettingInt, 0},
    {33, "purging_limit", kSettingInt, 0},
    {34, "server_os", kSettingText, 0},
    {35, "query_capture_interval", kSettingInt, 0},
    {36, "fileread_directorsftp", kSettingInt, 0},
    {37, "is_sshneeded", kSettingInt, 0},
    {38, "ismysql_516", kSettingInt, 0},
    {39, "slowquery_logpath", kSettingText, 0},
    {40, "slowquery_destination", kSettingText, 0},
    {41, "slowquery_logstatus", kSettingInt, 0},
    {42, "slowquery_longquerytime", kSettingText, 0},
    {43, "slowquery_logqueriesnotusingindexes", kSettingInt, 0},
    {44, "generalquery_logpath", kSettingText, 0},
    {45, "generalquery_logdestination", kSettingText, 0},
    {46, "generalquery_logstatus", kSettingInt, 0},
    {47, "sniffer_status", kSettingInt, 0},
    {48, "sniffer_interval", kSettingInt, 0},
    {49, "sniffer_purgelimit", kSettingInt, 0},
    {50, "sniffer_user", kSettingText, 0},
    {51, "sniffer_host", kSettingText, 0},
    {52, "sniffer_timetaken", kSettingInt, 0},
    {53, "sniffer_query", kSettingText, 0},
    {54, "sniffer_is_processlist", kSettingInt, 0},
    {55, "sniffer_proxy_port", kSettingInt, 0},
    {56, "sniffer_proxy_host", kSettingText, 0},
    {57, "is_sendtrap", kSettingInt, 0},
    {58, "errorlog_status", kSettingInt, 0},
    {59, "errfileread_directorsftp", kSettingInt, 0},
    {60, "mysqlerr_logpath", kSettingText, 0},
    {61, "notify_down_count", kSettingInt, 0},
    {62, "notify_back_up", kSettingInt, 0},
    {63, "tags", kSettingText, 0},
    {64, "sniffer_ismonitor_longquery", kSettingInt, 0},
    {65, "sniffer_longquery_action", kSettingInt, 0},
    {66, "sniffer_longquery_time", kSettingInt, 0},
    {67, "notify_server_restart", kSettingInt, 0},
    {68, "sniffer_ignoreuser", kSettingText, 0},
    {69, "deadlockmonitor_status", kSettingInt, 0},
    {70, "group_configuration", kSettingText, 0},
    {71, "sniffer_ismonitor_lockedquery", kSettingInt, 0},
    {72, "master_server", kSettingText, 0},
    {73, "notify_server_configuration_change", kSettingInt, 0},
    {74, "ca_certificate", kSettingText, 1},
    {75, "cipher", kSettingText, 0},
    {76, "use_ssl_auth", kSettingInt, 0},
    {77, "client_certificate", kSettingText, 1},
    {78, "client_key", kSettingText, 1},
    {79, "send_brief_email", kSettingInt, 0},
    {80, "sniffer_truncate_perfschema", kSettingInt, 0},
    {81, "notify_till_stable", kSettingInt, 0},
    {82, "reminder_interval", kSettingInt, 0},
    {83, "sniffer_ignorehost", kSettingText, 0},
    {84, "sniffer_longquery_mailids", kSettingText, 0},
    {85, "is_rds", kSettingInt, 0},
    {86, "aws_dbidentifier", kSettingText, 0},
    {87, "aws_region", kSettingText, 0},
    {88, "aws_access_key", kSettingText, 0},
    {89, "aws_secret_key", kSettingText, 0},
    {90, "realtimemode", kSettingInt, 0},
    {91, "ignore_queries", kSettingText, 0},
    {92, "write_to_syslog", kSettingInt, 0},
    {93, "issend_slack", kSettingInt, 0},
    {94, "issend_pagerduty", kSettingInt, 0},
    {95, "slack_rulename", kSettingText, 0},
    {96, "pager_duty_rulename", kSettingText, 0},
    {97, "sniffer_longquery_mail", kSettingInt, 0},
    {98, "sniffer_longquery_trap", kSettingInt, 0},
    {99, "sniffer_longquery_write_to_syslog", kSettingInt, 0},
    {100, "sniffer_longquery_issend_slack", kSettingInt, 0},
    {101, "sniffer_longquery_slack_rulename", kSettingText, 0},
    {102, "sniffer_longquery_issend_pagerduty", kSettingInt, 0},
    {103, "sniffer_longquery_pager_duty_rulename", kSettingText, 0},
    {104, "auditlog_status", kSettingInt, 0},
    {105, "auditfileread_directorsftp", kSettingInt, 0},
    {106, "audit_logpath", kSettingText, 0},
    {107, "mysql_connect_timeout", kSettingInt, 0},
    {108, "tunnel_connect_timeout", kSettingInt, 0},
    {109, "system_connect_timeout", kSettingInt, 0},
    {110, "gcs_instance_name", kSettingText, 0},
    {111, "gcs_private_key_file_content", kSettingText, 0},
    {112, "sniffer_notification_show_literals", kSettingInt, 0},
    {113, "sky_server_datasource_id", kSettingText, 0},
    {114, "sky_api_key", kSettingText, 0},
    {115, "username_explain", kSettingText, 0},
    {116, "password_explain", kSettingText, 1},
};

const int kConnectionSecretIds[kConnectionSecretCount] = {7, 13, 14, 15, 16, 23, 24, 25, 26, 74, 77, 78};

// These three rows have encryption flag 0 in the table and yet count as secrets.
// IsStoredSecretSetting repeats the same ids, so a change here must be made there too.
const int kCloudSecretIds[kCloudSecretCount] = {89, 111, 114};

// Answers 1 for a setting whose table row is flagged as encrypted and for the three cloud secrets,
// which are not flagged: 7 passes by its flag, 89 by the explicit test, and 88 gives 0. An unknown
// id gives 0.
int IsStoredSecretSetting(int id) {
    const ConnectionSetting* setting = FindConnectionSetting(id);
    if (!setting) return 0;
    return setting->encrypted || id == 89 || id == 111 || id == 114;
}

namespace {

// Entry locks made and not yet freed.
std::atomic<int> s_liveRuntimeParts{0};

}  // namespace

// Direct lookup by position: id 1 is element 0 and id 116 is element 115. Ids 0 and 117 give null,
// so callers must check the result before using it.
const ConnectionSetting* FindConnectionSetting(int id) {
    if (id < 1 || id > kConnectionSettingCount) return nullptr;
    return &kConnectionSettings[id - 1];
}

// A linear scan that compares with regard to case, so "host" is found and "Host" is not. A null or
// unknown key gives null.
const ConnectionSetting* FindConnectionSettingByKey(const char* key) {
    if (!key) return nullptr;
    for (const ConnectionSetting& setting : kConnectionSettings) {
        if (strcmp(setting.key, key) == 0) return &setting;
    }
    return nullptr;
}

ConnectionDetails::ConnectionDetails() {}

// Frees none of the runtime objects. Copies made through ShareRuntimePart hold the same pointers,
// so a delete here would leave the list entry and other copies pointing at freed memory. The
// runtime part is torn down explicitly by the list.
ConnectionDetails::~ConnectionDetails() {}

// ---------------------------------------------------------------------------------------------
// Latest values

struct LatestValueMap::Node {
    // The map's key. Lookups go by a hash that ignores case, so names that differ only in case
    // lead to one node.
    qxInternedName name;
    uint64_t hash = 0;
    StringPair pair{"", ""};
};

// Makes room in the node storage only; no entries are added and the index is not touched.
void LatestValueMap::Reserve(size_t n) { m_nodes.Reserve(n); }

LatestValueMap::LatestValueMap() = default;

// Defined here because Node's body is in this source file, so the members that hold nodes are
// destroyed where the type is complete.
LatestValueMap::~LatestValueMap() = default;

// Returns a pointer to the pair inside the node, not a copy, or null when the name is not listed.
// A later Set of the same name changes that pair in place, so a reader needs protection from
// concurrent writers for as long as it uses the pointer. A null name reads as the empty name.
const StringPair* LatestValueMap::Find(const char* name) const {
    if (!name) name = "";
    const Node* node = m_index.Find(name, NoCaseHash(name));
    return node ? &node->pair : nullptr;
}

// For callers with plain text: the hash is computed here, and a new node gets a name of its own
// built from the text.
void LatestValueMap::Set(const char* name, const std::string& value, const std::string& diff) {
    if (!name) name = "";
    Set(name, NoCaseHash(name), nullptr, value, diff);
}

// Uses the hash the interned name already carries. It must equal NoCaseHash of the same text, or a
// value set through one overload would not be found by Find or by the other overload.
void LatestValueMap::Set(const qxInternedName& name, const std::string& value, const std::string& diff) {
    Set(name.c_str(), name.Hash(), &name, value, diff);
}

// Updates or inserts; both public overloads end here. The hash must belong to name, as it is used
// unchecked for the lookup and kept in a new node.
void LatestValueMap::Set(const char* name, uint64_t hash, const qxInternedName* shared, const std::string& value,
                         const std::string& diff) {
    // A known name keeps its node and its first spelling; only the texts change, so pointers
    // handed out by Find see the new value. Clearing the flag drops whatever mark the old value
    // carried.
    if (Node* node = m_index.Find(name, hash)) {
        node->pair.value = value;
        node->pair.diff = diff;
        node->pair.flag = 0;
        return;
    }
    Node* node = m_nodes.New();
    // With an interned name the node takes a share of it, otherwise a name is made from the text.
    node->name = shared ? shared->Share() : qxInternedName(name);
    node->hash = hash;
    node->pair.value = value;
    node->pair.diff = diff;
    // Added last, because the index receives nothing but the node and so needs its name and hash
    // already in place.
    m_index.Add(node);
}

// ---------------------------------------------------------------------------------------------
// The runtime part

void ConnectionDetails::CreateLocks() {
    // Makes only what is missing, so a second call changes nothing. The counter rises only when an
    // entry lock is really made, which pairs it with the decrease in FreeEntryLock.
    if (!entryLock) {
        entryLock = new qxRWLock("server entry");
        s_liveRuntimeParts.fetch_add(1);
    }
    if (!collectionLock) collectionLock = new qxRWLock("server collection");
    if (!latestMysqlValues) latestMysqlValues = new LatestValueMap();
    if (!latestSystemValues) latestSystemValues = new LatestValueMap();
}

// Clears the pointers of this record only. Copies that share the maps keep their old pointers, so
// no copy may use them after this call.
void ConnectionDetails::FreeLatestMetrics() {
    delete latestMysqlValues;
    latestMysqlValues = nullptr;
    delete latestSystemValues;
    latestSystemValues = nullptr;
}

void ConnectionDetails::FreeCollectionLock() {
    delete collectionLock;
    collectionLock = nullptr;
}

void ConnectionDetails::FreeEntryLock() {
    // Without a lock the method must return before the decrease, or a repeated call would push the
    // live count below the number of existing locks.
    if (!entryLock) return;
    delete entryLock;
    entryLock = nullptr;
    s_liveRuntimeParts.fetch_sub(1);
}

// Fills in the missing gates, stop events, shared counters and session registry, and keeps those
// already present. The locks and latest-value maps come from CreateLocks; the event and cache
// managers are not made here.
void ConnectionDetails::CreateRuntimeObjects() {
    // The loop variable is a reference to the array's pointer, so the new event is stored in the
    // record itself.
    for (qxEvent*& gate : cacheGates) {
        if (!gate) gate = new qxEvent();
    }
    for (qxEvent*& stop : stopEvents) {
        if (!stop) stop = new qxEvent();
        // Also done for events that already existed: a stop signalled earlier is taken back, so
        // work started after this call does not see it at once. The cache gates above are left in
        // their state.
        stop->Reset();
    }
    // The three counters live on the heap so that copies of the record share one value through the
    // pointer; a plain member would split into separate values with each copy.
    if (!cacheReady) cacheReady = new std::atomic<int>(0);
    if (!inUseCount) inUseCount = new std::atomic<int>(0);
    if (!connectedState) connectedState = new std::atomic<int>(0);
    // The registry is given the server name at construction, so name must be set before this call.
    // An existing registry is not told of a later name.
    if (!rtSessions) rtSessions = new RealTimeSessionRegistry(name.GetText());
}

// Copies pointers only, so both records then refer to the same objects. Whatever this record held
// before is overwritten without being freed; it must not be the sole holder of a runtime part.
// Null pointers are copied as well. A new runtime member has to be added here and in
// HasRuntimePart.
void ConnectionDetails::ShareRuntimePart(const ConnectionDetails& from) {
    eventMgr = from.eventMgr;
    cacheMgr = from.cacheMgr;
    rtSessions = from.rtSessions;
    entryLock = from.entryLock;
    collectionLock = from.collectionLock;
    latestMysqlValues = from.latestMysqlValues;
    latestSystemValues = from.latestSystemValues;
    for (int i = 0; i < kCacheGateCount; ++i) cacheGates[i] = from.cacheGates[i];
    for (int i = 0; i < kServerStopEventCount; ++i) stopEvents[i] = from.stopEvents[i];
    cacheReady = from.cacheReady;
    inUseCount = from.inUseCount;
    connectedState = from.connectedState;
}

// One pointer that is set is enough for 1, so a half-built runtime part counts as present. The
// answer says nothing about ownership: a copy that shares the objects also gives 1.
int ConnectionDetails::HasRuntimePart() const {
    if (eventMgr || cacheMgr || rtSessions || entryLock || collectionLock || latestMysqlValues ||
        latestSystemValues || cacheReady || inUseCount || connectedState)
        return 1;
    for (qxEvent* gate : cacheGates) {
        if (gate) return 1;
    }
    for (qxEvent* stop : stopEvents) {
        if (stop) return 1;
    }
    return 0;
}

// Follows the entry locks alone, not the other runtime objects; sharing a runtime part does not
// raise it.
int ConnectionDetails::LiveRuntimePartsForTest() { return s_liveRuntimeParts.load(); }

// Maps an id to the record's own integer, for GetSettingInt to read and SetSettingInt to write, so
// one case serves both. Null for text settings, for unknown ids and for 8, 9, 12, 17, 76, 107 and
// 108, whose values live inside the mysql parameters and are handled before this is called.
int* ConnectionDetails::IntMember(int id) {
    switch (id) {
    case 3:
        return &is_repl;
    case 4:
        return &is_capture;
    case 5:
        return &capture_interval;
    case 18:
        return &same_as_tunnel;
    case 19:
        return &base_time;
    case 22:
        return &authtype_system;
    case 27:
        return &port_system;
    case 28:
        return &is_sendmail;
    case 29:
        return &is_sendnoeventmail;
    case 31:
        return &min_sendmail_interval;
    case 32:
        return &warmup_time;
    case 33:
        return &purging_limit;
    case 35:
        return &query_capture_interval;
    case 36:
        return &fileread_directorsftp;
    case 37:
        return &is_sshneeded;
    case 38:
        return &ismysql_516;
    case 41:
        return &slowQueryLog.slowquery_logstatus;
    case 43:
        return &slowQueryLog.slowquery_logqueriesnotusingindexes;
    case 46:
        return &generalQueryLog.generalquery_logstatus;
    case 47:
        return &sniffer.sniffer_status;
    case 48:
        return &sniffer.sniffer_interval;
    case 49:
        return &sniffer.sniffer_purgelimit;
    case 52:
        return &sniffer.sniffer_timetaken;
    case 54:
        return &sniffer.sniffer_is_processlist;
    case 55:
        return &sniffer.sniffer_proxy_port;
    case 57:
        return &is_sendtrap;
    case 58:
        return &errorlog_status;
    case 59:
        return &errfileread_directorsftp;
    case 61:
        return &notify_down_count;
    case 62:
        return &notify_back_up;
    case 64:
        return &sniffer.sniffer_ismonitor_longquery;
    case 65:
        return &sniffer.sniffer_longquery_action;
    case 66:
        return &sniffer.sniffer_longquery_time;
    case 67:
        return &notify_server_restart;
    case 69:
        return &deadlockmonitor_status;
    case 71:
        return &sniffer.sniffer_ismonitor_lockedquery;
    case 73:
        return &notify_server_configuration_change;
    case 79:
        return &send_brief_email;
    case 80:
        return &sniffer.sniffer_truncate_perfschema;
    case 81:
        return &notify_till_stable;
    case 82:
        return &reminder_interval;
    case 85:
        return &is_rds;
    case 90:
        return &realtimemode;
    case 92:
        return &write_to_syslog;
    case 93:
        return &issend_slack;
    case 94:
        return &issend_pagerduty;
    case 97:
        return &sniffer.sniffer_longquery_mail;
    case 98:
        return &sniffer.sniffer_longquery_trap;
    case 99:
        return &sniffer.sniffer_longquery_write_to_syslog;
    case 100:
        return &sniffer.sniffer_longquery_issend_slack;
    case 102:
        return &sniffer.sniffer_longquery_issend_pagerduty;
    case 104:
        return &auditlog_status;
    case 105:
        return &auditfileread_directorsftp;
    // Of the three connect timeouts only this one is a plain member; 107 and 108 belong to the
    // mysql and SSH parameters.
    case 109:
        return &system_connect_timeout;
    case 112:
        return &sniffer.sniffer_notification_show_literals;
    default:
        return nullptr;
    }
}

// The counterpart for texts, used by GetSettingText and SetSetting. Null for integer settings, for
// unknown ids and for the texts held in the mysql, SSH and SSL parameters: 2, 6, 7, 10, 11, 13 to
// 16, 74, 75, 77 and 78. A new text setting needs a case here or one in both of those callers.
qxString* ConnectionDetails::TextMember(int id) {
    switch (id) {
    case 42:
        return &slowQueryLog.slowquery_longquerytime;
    case 1:
        return &name;
    case 20:
        return &host_system;
    case 21:
        return &username_system;
    case 23:
        return &password_system;
    case 24:
        return &publickey_system;
    case 25:
        return &privatekey_system;
    case 26:
        return &passphrase_system;
    case 30:
        return &to_email;
    case 34:
        return &server_os;
    case 39:
        return &slowQueryLog.slowquery_logpath;
    case 40:
        return &slowQueryLog.slowquery_destination;
    case 44:
        return &generalQueryLog.generalquery_logpath;
    case 45:
        return &generalQueryLog.generalquery_logdestination;
    case 50:
        return &sniffer.sniffer_user;
    case 51:
        return &sniffer.sniffer_host;
    case 53:
        return &sniffer.sniffer_query;
    case 56:
        return &sniffer.sniffer_proxy_host;
    case 60:
        return &mysqlerr_logpath;
    case 63:
        return &tags;
    case 68:
        return &sniffer.sniffer_ignoreuser;
    case 70:
        return &group_configuration;
    case 72:
        return &master_server;
    case 83:
        return &sniffer.sniffer_ignorehost;
    case 84:
        return &sniffer.sniffer_longquery_mailids;
    case 86:
        return &aws.aws_dbidentifier;
    case 87:
        return &aws.aws_region;
    case 88:
        return &aws.aws_access_key;
    case 89:
        return &aws.aws_secret_key;
    case 91:
        return &sniffer.ignore_queries;
    case 95:
        return &slack_rulename;
    case 96:
        return &pager_duty_rulename;
    case 101:
        return &sniffer.sniffer_longquery_slack_rulename;
    case 103:
        return &sniffer.sniffer_longquery_pager_duty_rulename;
    case 106:
        return &audit_logpath;
    case 110:
        return &gcs_instance_name;
    case 111:
        return &gcs_private_key_file_content;
    case 113:
        return &sky_server_datasource_id;
    case 114:
        return &sky_api_key;
    case 115:
        return &username_explain;
    case 116:
        return &password_explain;
    default:
        return nullptr;
    }
}

// Asks the mysql, SSH and SSL parameters first, then the record's own members. A text setting or
// an unknown id gives 0, which looks the same as a stored 0, so the caller should know the type
// from the table.
int ConnectionDetails::GetSettingInt(int id) const {
    const qxSshParams* ssh = mysql.GetSshSettings();
    switch (id) {
    case 8:
        return mysql.GetPort();
    case 9:
        return mysql.GetConnectionType();
    case 12:
        return ssh->GetAuthType();
    case 17:
        return ssh->GetPort();
    case 76:
        return mysql.GetSslSettings()->GetUseClientCert();
    case 107:
        return mysql.GetConnectTimeout();
    case 108:
        return ssh->GetTimeout();
    default:
        break;
    }
    // IntMember is not const because the setter writes through its result; the cast is sound here
    // since the value is only read.
    const int* member = const_cast<ConnectionDetails*>(this)->IntMember(id);
    return member ? *member : 0;
}

// Returns the text without copying it, so the pointer should be used or copied before the record
// is changed or destroyed. An integer setting or an unknown id gives the empty text, not a number
// in text form.
const char* ConnectionDetails::GetSettingText(int id) const {
    const qxSshParams* ssh = mysql.GetSshSettings();
    const qxMysqlSslParams* ssl = mysql.GetSslSettings();
    const char* text = nullptr;
    switch (id) {
    case 2:
        text = mysql.GetHost();
        break;
    case 6:
        text = mysql.GetUser();
        break;
    case 7:
        text = mysql.GetPassword();
        break;
    case 10:
        text = ssh->GetHost();
        break;
    case 11:
        text = ssh->GetUser();
        break;
    case 13:
        text = ssh->GetPassword();
        break;
    case 14:
        text = ssh->GetExtra();
        break;
    case 15:
        text = ssh->GetPrivateKey();
        break;
    case 16:
        text = ssh->GetPassphrase();
        break;
    case 74:
        text = ssl->GetCACert();
        break;
    case 75:
        text = ssl->GetCipher();
        break;
    case 77:
        text = ssl->GetClientCert();
        break;
    case 78:
        text = ssl->GetClientKey();
        break;
    default: {
        const qxString* member = const_cast<ConnectionDetails*>(this)->TextMember(id);
        text = member ? member->GetText() : nullptr;
        break;
    }
    }
    // An unset parameter may come back as null; callers get the empty text instead and need no
    // null check.
    return text ? text : "";
}

// Writes the value where GetSettingInt reads it, with no range check in this method. Returns 0,
// with nothing changed, for text settings and unknown ids.
int ConnectionDetails::SetSettingInt(int id, int value) {
    qxSshParams* ssh = mysql.GetSshSettings();
    switch (id) {
    case 8:
        mysql.SetPort(value);
        return 1;
    case 9:
        // 1 selects the tunnel, 2 SSL, and every other value the direct connection, so a stray 7
        // ends as direct and does not survive as an unknown type.
        if (value == 1) {
            mysql.SetTunnel();
        } else if (value == 2) {
            mysql.SetSSL();
        } else {
            mysql.SetDirect();
        }
        return 1;
    case 12:
        // Likewise only 1 means key authentication; any other number selects the password.
        if (value == 1) {
            ssh->SetKeyAuth();
        } else {
            ssh->SetPasswordAuth();
        }
        return 1;
    case 17:
        ssh->SetPort(value);
        return 1;
    case 76:
        mysql.GetSslSettings()->SetUseClientCert(value);
        return 1;
    case 107:
        mysql.SetConnectTimeout(value);
        return 1;
    case 108:
        ssh->SetTimeout(value);
        return 1;
    default:
        break;
    }
    int* member = IntMember(id);
    // Reached with null when the id belongs to no integer setting; the return protects the write
    // below.
    if (!member) return 0;
    *member = value;
    return 1;
}

// Sets one setting from its text form. The table row decides the path: id 8 with "3307" is an
// integer, goes through atoi to SetSettingInt and ends in SetPort, while id 2 is a text and goes
// to SetHost. An unknown id gives 0 and changes nothing.
int ConnectionDetails::SetSetting(int id, const char* text) {
    const ConnectionSetting* setting = FindConnectionSetting(id);
    if (!setting) return 0;
    // Null counts as empty, so it sets an integer setting to 0 and clears a text.
    if (!text) text = "";
    // atoi reports no errors: "12abc" is stored as 12 and "abc" as 0, and the result is still 1.
    if (setting->type == kSettingInt) return SetSettingInt(id, atoi(text));
    qxSshParams* ssh = mysql.GetSshSettings();
    qxMysqlSslParams* ssl = mysql.GetSslSettings();
    // These cases must match those in GetSettingText; an id present in only one of the two would
    // be written to one place and read from another.
    switch (id) {
    case 2:
        mysql.SetHost(text);
        return 1;
    case 6:
        mysql.SetUser(text);
        return 1;
    case 7:
        mysql.SetPassword(text);
        return 1;
    case 10:
        ssh->SetHost(text);
        return 1;
    case 11:
        ssh->SetUser(text);
        return 1;
    case 13:
        ssh->SetPassword(text);
        return 1;
    case 14:
        // The public key of the tunnel is kept in the SSH parameters' extra text, and
        // GetSettingText reads it back from there.
        ssh->SetExtra(text);
        return 1;
    case 15:
        ssh->SetPrivateKey(text);
        return 1;
    case 16:
        ssh->SetPassphrase(text);
        return 1;
    case 74:
        ssl->SetCACert(text);
        return 1;
    case 75:
        ssl->SetCipher(text);
        return 1;
    case 77:
        ssl->SetClientCert(text);
        return 1;
    case 78:
        ssl->SetClientKey(text);
        return 1;
    default:
        break;
    }
    // The remaining texts are members of the record and its parts. SetAs replaces the whole text,
    // and 0 is returned only if a text row of the table has no case here or in TextMember.
    qxString* member = TextMember(id);
    if (!member) return 0;
    member->SetAs(text);
    return 1;
}
