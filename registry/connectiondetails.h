// ConnectionDetails: the settings record of one monitored server, the 116 numbered settings
// that its connection.data keeps (one row per setting: id, key, value), and its runtime part.
//
// The runtime part (entry and collection locks, latest-value maps, five events, three atomic
// cells and the server's EventMgr, CacheMgr and RealTimeSessionRegistry) exists only while the
// server is listed. It is held by pointer: the list entry and every copy taken out of the list
// share one set. Only the list entry (or the code that built a fresh record that never got
// listed) frees it; the destructor of a record never touches it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "src/qxblockpool.h"
#include "src/qxmysql.h"
#include "src/qxnocaseindex.h"
#include "src/qxrdsclient.h"
#include "src/qxstring.h"

class CacheMgr;
class EventMgr;
class RealTimeSessionRegistry;
class qxDictionary;
class qxEvent;
class qxRWLock;

// The recipient address a new server's alert mails go to until one is entered: no address.
extern const char kPlaceholderMailRecipient[];

// Slow query log settings (ids 39 to 43).
struct SlowQueryLogLocation {
    qxString slowquery_logpath;
    qxString slowquery_destination;
    int slowquery_logstatus = 0;
    // long_query_time in seconds as a plain decimal text ("0.25", "10"): a whole number lost the
    // fraction. Files written as a number read as the same text.
    qxString slowquery_longquerytime{"0"};
    int slowquery_logqueriesnotusingindexes = 0;
};

// General query log settings (ids 44 to 46).
struct GeneralQueryLogLocation {
    qxString generalquery_logpath;
    qxString generalquery_logdestination;
    int generalquery_logstatus = 0;
};

// Query sniffer settings.
struct SnifferSettings {
    int sniffer_status = 0;
    int sniffer_is_processlist = 0;
    int sniffer_interval = 0;
    int sniffer_purgelimit = 0;
    qxString sniffer_user;
    qxString sniffer_host;
    int sniffer_timetaken = 0;
    qxString sniffer_query;
    int sniffer_proxy_port = 0;
    qxString sniffer_proxy_host;
    int sniffer_ismonitor_longquery = 0;
    int sniffer_longquery_action = 0;
    int sniffer_longquery_time = 0;
    qxString sniffer_longquery_mailids;
    int sniffer_longquery_mail = 0;
    int sniffer_longquery_trap = 0;
    int sniffer_longquery_write_to_syslog = 0;
    int sniffer_longquery_issend_slack = 0;
    qxString sniffer_longquery_slack_rulename;
    int sniffer_longquery_issend_pagerduty = 0;
    qxString sniffer_longquery_pager_duty_rulename;
    qxString sniffer_ignoreuser;
    qxString sniffer_ignorehost;
    int sniffer_ismonitor_lockedquery = 0;
    int sniffer_truncate_perfschema = 0;
    int sniffer_notification_show_literals = 1;  // 1: notices carry the normalised text
    qxString ignore_queries;
};

// Amazon RDS / Aurora settings (ids 86 to 89): AwsCredentials of the RDS client.

enum ConnectionSettingType { kSettingInt = 0, kSettingText = 1 };

struct ConnectionSetting {
    int id;
    const char* key;
    int type;       // ConnectionSettingType
    int encrypted;  // 1 for the twelve secrets and the explain password (always in the stored-secret form)
};

// The numbered settings 1 to 116 in id order (entry i has id i + 1).
enum { kConnectionSettingCount = 116 };
extern const ConnectionSetting kConnectionSettings[kConnectionSettingCount];
// The setting of an id, null outside 1 to 116.
const ConnectionSetting* FindConnectionSetting(int id);
// The setting of a key, null when there is none.
const ConnectionSetting* FindConnectionSettingByKey(const char* key);

// The twelve secret settings in their fixed order: 7, 13, 14, 15, 16, 23, 24, 25, 26, 74, 77, 78.
enum { kConnectionSecretCount = 12 };
extern const int kConnectionSecretIds[kConnectionSecretCount];

// The three stored secrets of the cloud kinds: the AWS secret key, the Google key file content and
// the MariaDB cloud API key. Stored in the stored-secret form like the twelve; a stored value that
// does not begin with the form's version byte is a plain value of an earlier version.
enum { kCloudSecretCount = 3 };
extern const int kCloudSecretIds[kCloudSecretCount];
// 116, the explain account's password (115 is its user), came after the twelve: a file written
// before has no row for either, and its server has no explain account. It was never stored
// plain, so it is read in the stored-secret form only; the re-encoding steps of older files,
// which know only the twelve, never meet it.
// 1 for the twelve secrets, the three cloud secrets and the explain password.
int IsStoredSecretSetting(int id);

// One value of a latest-value map: the metric's newest value text and its difference text.
// Held as std::string: a text of up to 15 bytes (nearly every value and difference) lives in
// the object itself, without an allocation of its own.
struct StringPair {
    StringPair(const char* valueText, const char* diffText) : value(valueText), diff(diffText) {}
    std::string value;
    std::string diff;
    int flag = 0;
};

class qxInternedName;

// A server's latest values of one side (MySQL or system): metric name, in any letter case, to
// its value and difference texts. One node per name holding its pair; the name is the process's
// shared copy (every server's collector and map hold the same names).
class LatestValueMap {
public:
    LatestValueMap();
    ~LatestValueMap();
    LatestValueMap(const LatestValueMap&) = delete;
    LatestValueMap& operator=(const LatestValueMap&) = delete;
    // The pair of the name, or null.
    const StringPair* Find(const char* name) const;
    // Sets the name's texts (the name is added when it is missing); its flag becomes 0.
    void Set(const char* name, const std::string& value, const std::string& diff);
    // The same for a name the caller holds as the shared copy (its hash is not worked out again).
    void Set(const qxInternedName& name, const std::string& value, const std::string& diff);
    int Count() const { return static_cast<int>(m_nodes.Count()); }
    // Makes room for n new names in one block (a first publication's 1,300 nodes in one
    // allocation, under the list lock); other names come from small blocks.
    void Reserve(size_t n);

private:
    struct Node;
    void Set(const char* name, uint64_t hash, const qxInternedName* shared, const std::string& value,
             const std::string& diff);
    qxBlockPool<Node> m_nodes;  // freed with the map
    qxNoCaseIndex<Node> m_index{64};
};

// A collector's last value of one metric; publishing copies the items whose flag is 1 into the
// server's latest-value maps. The texts are std::string for the reason given at StringPair.
struct LastValue {
    LastValue() = default;
    LastValue(const char* valueText, const char* diffText, int f = 1) : value(valueText), diff(diffText), flag(f) {}
    std::string value;
    std::string diff;
    int flag = 1;
};

// The cache gates of the three evaluation modes 0, 1 and 6, then the two stop events.
enum { kCacheGateCount = 3, kServerStopEventCount = 2 };

class ConnectionDetails {
public:
    // Every text empty, realtimemode 1, the three connect time-outs 30, version supported 1,
    // every runtime pointer null, the rest 0.
    ConnectionDetails();
    // Frees the record's own texts; the runtime part stays (the list frees it).
    ~ConnectionDetails();
    ConnectionDetails(const ConnectionDetails&) = delete;
    ConnectionDetails& operator=(const ConnectionDetails&) = delete;

    // A setting as the connection file stores it: ints for int settings, texts otherwise.
    // GetSettingInt of a text setting and GetSettingText of an int setting give 0 and "".
    int GetSettingInt(int id) const;
    const char* GetSettingText(int id) const;
    // Stores a value by id: int settings take the text's number (atoi: text that is no number
    // is 0), text settings the text. Ids outside 1 to 116 change nothing. 1 when stored.
    int SetSetting(int id, const char* text);
    int SetSettingInt(int id, int value);

    qxString name;  // 1
    int is_repl = 0;  // 3
    // Not stored: the request that made this record named the replica choice, so the first
    // collection leaves is_repl as the user set it instead of turning it on for a replica.
    int repl_stated = 0;
    int is_capture = 0;  // 4
    int capture_interval = 0;  // 5
    // 2 host, 6 username, 7 password, 8 port, 9 connection_type, 107 mysql_connect_timeout;
    // SSH part: 10 host_tunnel, 11 username_tunnel, 12 authtype_tunnel, 13 password_tunnel,
    // 14 publickey_tunnel (extra), 15 privatekey_tunnel, 16 passphrase_tunnel, 17 port_tunnel,
    // 108 tunnel_connect_timeout; TLS part: 74 ca_certificate, 75 cipher, 76 use_ssl_auth,
    // 77 client_certificate, 78 client_key.
    qxMysqlParams mysql;
    int same_as_tunnel = 0;  // 18
    qxString directoryPath;  // the server's directory (runtime)
    qxString directoryId;    // its four-digit name (runtime)
    qxString host_system;      // 20
    qxString username_system;  // 21
    int authtype_system = 0;   // 22
    qxString password_system;  // 23
    int port_system = 0;       // 27
    qxString publickey_system;   // 24
    qxString privatekey_system;  // 25
    qxString passphrase_system;  // 26
    int system_connect_timeout = 30;  // 109
    qxString server_os;           // 34
    int is_sendmail = 0;          // 28
    qxString to_email;            // 30
    int is_sendnoeventmail = 0;   // 29
    int min_sendmail_interval = 0;  // 31
    int warmup_time = 0;          // 32
    int purging_limit = 0;        // 33
    int query_capture_interval = 0;  // 35
    int is_sshneeded = 0;         // 37
    int earliestSampleTime = 0;   // runtime
    int base_time = 0;            // 19
    int collectionState = 0;      // runtime
    int is_sendtrap = 0;          // 57
    int write_to_syslog = 0;      // 92
    int issend_slack = 0;         // 93
    qxString slack_rulename;      // 95
    int issend_pagerduty = 0;     // 94
    qxString pager_duty_rulename;  // 96
    qxString group_configuration;  // 70
    int fileread_directorsftp = 0;  // 36
    int ismysql_516 = 0;           // 38
    SlowQueryLogLocation slowQueryLog;
    GeneralQueryLogLocation generalQueryLog;
    SnifferSettings sniffer;
    int errorlog_status = 0;          // 58
    int errfileread_directorsftp = 0;  // 59
    qxString mysqlerr_logpath;        // 60
    int auditlog_status = 0;          // 104
    int auditfileread_directorsftp = 0;  // 105
    qxString audit_logpath;           // 106
    AwsCredentials aws;               // 86 to 89
    int deadlockmonitor_status = 0;   // 69
    qxString master_server;           // 72
    int notify_down_count = 0;        // 61
    int notify_back_up = 0;           // 62
    int notify_till_stable = 0;       // 81
    int reminder_interval = 0;        // 82
    int notify_server_restart = 0;    // 67
    qxString tags;                    // 63
    int notify_server_configuration_change = 0;  // 73
    int send_brief_email = 0;         // 79
    int realtimemode = 1;             // 90
    int is_rds = 0;                   // 85
    qxString gcs_instance_name;       // 110
    qxString gcs_private_key_file_content;  // 111
    qxString sky_server_datasource_id;      // 113
    qxString sky_api_key;                   // 114
    // The explain account: EXPLAIN of a statement that is not running runs as this account
    // on its own connection, never as the monitoring account (empty user: none).
    qxString username_explain;              // 115
    qxString password_explain;              // 116

    // --- Runtime members (never stored) ---
    qxString innodbSupport;      // SUPPORT of the InnoDB engine as the collector read it
    int platformFlag = 0;        // 1: an Amazon RDS instance
    qxString basedir;
    int versionSupported = 1;
    qxString unsupportedMessage;
    qxString resolvedAddress;    // the IPv4 address the MySQL host resolved to
    int mariadbReplication = 0;  // 0 not yet asked, 1 no, 2 yes; never copied

    // --- The runtime part, shared by pointer between the list entry and its copies ---
    EventMgr* eventMgr = nullptr;
    CacheMgr* cacheMgr = nullptr;
    RealTimeSessionRegistry* rtSessions = nullptr;
    qxRWLock* entryLock = nullptr;
    qxRWLock* collectionLock = nullptr;
    LatestValueMap* latestMysqlValues = nullptr;
    LatestValueMap* latestSystemValues = nullptr;
    qxEvent* cacheGates[kCacheGateCount] = {nullptr, nullptr, nullptr};
    qxEvent* stopEvents[kServerStopEventCount] = {nullptr, nullptr};
    std::atomic<int>* cacheReady = nullptr;
    std::atomic<int>* inUseCount = nullptr;
    std::atomic<int>* connectedState = nullptr;

    // The entry lock, the collection lock and the two latest-value maps (unique keys, values
    // freed as StringPairs). Pieces that exist already are kept.
    void CreateLocks();
    void FreeLatestMetrics();
    void FreeCollectionLock();
    void FreeEntryLock();
    // The five events (both stop events reset), the three cells at 0 and the real-time session
    // registry for the server's name, each where missing.
    void CreateRuntimeObjects();
    // 1 when the record holds any piece of a runtime part.
    int HasRuntimePart() const;
    // Points every piece of this record's runtime part at the pieces of `from` (nothing is
    // created, freed or copied deep).
    void ShareRuntimePart(const ConnectionDetails& from);
    // Number of entry locks made by CreateLocks and not yet freed, process-wide (tests see a
    // runtime part freed through it).
    static int LiveRuntimePartsForTest();

private:
    int* IntMember(int id);
    qxString* TextMember(int id);
};
