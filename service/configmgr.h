// ConfigMgr: the one configuration object of the process: the settings of "Qorval.ini", the
// list of monitored servers, the global preferences of "preferences.config" with its key-value
// store, the notification-change times and the process-wide map of thread stop events.
//
// Locks: the settings lock (INI values), the server-list lock (the list, every entry, the channel
// records), the preferences lock (held preference values), the lock of the notification-change
// times, and the thread-map lock. Every call takes and releases its own locks; none returns
// holding one. Lock order: server-list lock before a server's entry lock; the settings lock and
// the preferences lock are never held while the server-list lock is taken.
//
// Copy rule: the accessors copy an entry into the caller's own record under the list's read lock;
// the copy shares the entry's runtime part (locks, maps, events, cells, owned objects).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <prthread.h>

#include "registry/configlist.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

class qxDictionary;
class qxEvent;

// The subject of alert mails until one is saved.
extern const char kDefaultAlertSubject[];

// The process-list settings the process-list page saves at once.
struct ProcesslistPreferences {
    int criticalTime = 10;
    int warning1Time = 5;
    int warning2Time = 2;
    int autoadjustHeight = 1;
    int truncatedQuery = 1;
    qxString criticalColor;
    qxString warning1Color;
    qxString warning2Color;
};

// The eight chart colours: bg1, bg2, canvasbg1, canvasbg2, line1 .. line4.
struct GraphColorPreferences {
    qxString colors[8];
};

// Rows of pref_master in "preferences.config" (each call opens its own connection with the busy
// time-out; failures are logged with the operation's name; 1 or 0).
int InsertIntoPrefMaster(int userId, const qxString& key, const qxString& value);
// oneUser non-zero: the key's rows of userId; 0: the key's rows of every user.
int DeleteFromPrefMaster(int oneUser, const qxString& key, int userId);
// Deletes a notification rule by name from "slack_details" or "pager_duty_details"; any other
// table name is refused (0).
int DeleteByRuleNameFromTable(const qxString& table, const qxString& ruleName);
// Replaces the system-wide row of key (user 0) by value: the delete and the insert run in one
// BEGIN IMMEDIATE transaction, so a failure leaves the key's old row. Messages begin with
// operation. 1 or 0.
int ReplacePrefMasterKey(const char* operation, const qxString& key, const qxString& value);

// One row of a Slack or PagerDuty notification rule: alerts of one kind go to one Slack channel
// through its webhook URL, or to one PagerDuty service key.
struct NotificationRuleRow {
    std::string rule;     // rule name as saved
    std::string channel;  // Slack channel; unused for PagerDuty
    std::string target;   // Slack webhook URL or PagerDuty service key (stored encrypted)
    int alertType = 1;    // 1 All, 2 Critical, 3 Warning, 4 Other
};
using SlackRuleRow = NotificationRuleRow;
using PagerDutyRuleRow = NotificationRuleRow;
// Rows keyed "1", "2", ...; iteration is in key text order ("1", "10", "11", "2", ...).
using NotificationRuleMap = std::map<std::string, NotificationRuleRow>;

class ConfigMgr {
public:
    // Reads the INI file (LoadIniSettings) and sets the main log's path.
    ConfigMgr();
    virtual ~ConfigMgr();

    void LoadIniSettings();
    int GetPort();
    void GetPassword(qxString& out);
    unsigned GetDataPath(qxString& out);
    unsigned GetConfigDir(qxString& out);
    void GetInstallId(qxString& out);
    int GetJSRuntimeSize();
    int GetJSRuntimeCount();
    // INI JSRuntime_timeout: seconds a script request may run, default 5, kept within 1..300.
    int GetJSRuntimeTimeout();
    int GetOverviewAvailable();
    int GetIntercomAvailable();
    int GetQALineGraph();
    int GetSelectedServerCount(int view);
    int GetIniServerWarmupTime();
    unsigned GetIniDefaultLandingPage(qxString& out);
    void ReloadPassword();
    // Null arguments keep the values held now. 1 when the whole text was written.
    // The lines of the keys written are replaced where they stand, missing ones are appended
    // and every other line is kept; the file is replaced by rename, never left half written.
    int SaveIniFile(const int* port = nullptr, const char* password = nullptr,
                    const char* dataPath = nullptr, const char* installId = nullptr);
    // "-c" and every start: a plain-text INI password is replaced by its hash.
    int NormalizeIniPassword();

    // The per-server debug name (INI key Debug_log_for_server), read and replaced under a lock.
    void GetDebugServer(qxString& out);
    void SetDebugServer(const char* name);

    // Any INI key, read from the file now with the settings reader (the INI keys of later
    // features use these). ReadIniString reads at most maxLen characters.
    int ReadIniInt(const char* key, int defaultValue);
    unsigned ReadIniString(const char* key, const char* defaultText, qxString& out, int maxLen);
    // The path of "Qorval.ini" in the configuration directory; 0 when that is unknown.
    unsigned GetIniPath(qxString& out);
    // The main log file chosen at start: "Qorval.log" in QorvalLogPath or in the
    // configuration directory.
    unsigned GetLogFilePath(qxString& out);

    // At start: checks that SQLite is thread-safe, brings preferences.config to the current
    // schema version (a failed migration is logged and the start goes on: it resumes at the next
    // start), then reads [preferences] and the global pref_master keys. 0 when SQLite is not
    // thread-safe or [preferences] cannot be read ("Error reading preferences.").
    int InitPreferences();
    // At start: tears down the list, then visits every server directory of the data directory
    // (four-character names beginning with a digit, not "0000"), runs its schema migrations and
    // loads its record into the list; a server whose migration or load fails, or whose name is
    // listed already, is skipped. Sorts the list. 0 when the data directory cannot be made.
    int LoadConnections();
    // Creates a directory (0750) when missing; an existing one counts. 0 with a log line.
    static int EnsureDirectory(const char* path);

    // --- The server list ---

    // Makes the server's directory (the first free "%04d" from 0001 up to 9999) and files,
    // writes its connection.data, gives the record its runtime part and lists it; the record
    // gets its directory path and id. 1, or 0 (logged) with nothing left on disk or in the list.
    int Add(ConnectionDetails& record);
    // Replaces the entry named oldName by record (a copy taken out of the list, edited); a new
    // name that another entry holds is refused before anything is locked or changed. save 1
    // takes the entry's lock for writing, rewrites connection.data and rebuilds the description.
    // The result of the store, or of the write.
    int EditConnection(const ConnectionDetails& record, const char* oldName, int save);
    // Removes the entry (its runtime part is torn down, later entries move up). 1 or 0.
    int RemoveConnection(const char* name);
    int GetConnectionDetails(const char* name, ConnectionDetails& out);
    int GetConnectionDetailsByIndex(int index, ConnectionDetails& out);
    int GetConnectionDetailsByDir(const char* directoryId, ConnectionDetails& out);
    // The entry's directory id; empty when the name is not listed.
    unsigned GetConnectionDir(const char* name, qxString& out);
    int FindConnectionIndex(const char* name);
    int GetConnectionCount();
    // Overwrites the named entry with record (the entry keeps its directory and runtime part).
    int UpdateConnectionDetails(const ConnectionDetails& record, const char* name);
    // Copies one record into another (settings and runtime pointers); no lock.
    static int ReplaceConnectionDetails(ConnectionDetails& dest, const ConnectionDetails& src, int partial);
    int SetMinimumCollectionTime(const ConnectionDetails& record, int time, int force);
    // Sets the record's collection state; 0 is ignored (result 0) while every server's data
    // collection is switched off.
    int SetDataCollectionState(ConnectionDetails& record, int state);
    int GetDataCollectionState(const ConnectionDetails& record);
    int StoreDataCollectionState(const char* name, int state);
    void CountRdsAndAuroraServers(int& rds, int& aurora);
    // Ids 3, 63 and 72 of the record into its connection.data; no lock.
    int SaveConnectionDetails(const ConnectionDetails& record);
    int GetProcessListQuery(const ConnectionDetails& record, qxString& out);
    int SetProcessListQuery(const ConnectionDetails& record, const char* query);
    // is_selected 0 in the file of every listed server (read lock).
    int DeSelectAllConnections();
    // The collector's last values (metric name -> LastValue) whose flag is 1 into the entry's
    // latest MySQL (side 0) or system (side 1) values. 1 when the server is listed.
    int SetLatestMetrics(const ConnectionDetails& record, const qxDictionary& table, int side);
    // value and diff of a metric of the entry's latest values; 1 when the server is listed
    // (found or not; value and diff unchanged when not found).
    int GetLatestMetric(const char* serverName, const char* metric, int side, qxString& value, qxString& diff);

    // Per-server state that comes with the runtime-state features; for now: the connected cell
    // from the newest row of mysql.data (new 0) or 0 (new 1).
    void InitServerEventState(ConnectionDetails& record, int isNew);
    // The server's description text (nothing kept yet).
    void UpdateConnectionDescription(const ConnectionDetails& record);
    // 1: one more server feeds the query overview; 0: one fewer.
    void AdjustQueryOverviewServerCount(int up);
    int GetQueryOverviewServerCount() const { return m_queryOverviewServers.load(); }

    // --- Thread stop events (process-wide, keyed by server name) ---

    // Inserts or replaces the key's {thread, stop event}; the event stays the caller's. 1.
    static int RegisterThreadStopEvent(const char* key, PRThread* thread, qxEvent* stopEvent);
    static int UnregisterThreadStopEvent(const char* key);
    // 1 when the calling thread is registered and its stop event is set (tested without waiting).
    static int IsCurrentThreadStopSignalled();

    // --- Global preferences ([preferences] and the pref_master keys of user 0) ---

    int ReadPreferences();
    int ReadPrefMasterValues();
    // One of the nine columns default_landing_page, server_warmup_time, csv_field_separator,
    // csv_line_terminator, auto_update_check, disable_all_datacollection,
    // disable_all_notification, rt_slow_query_time, query_truncation_limit, with the value
    // bound; any other column is refused (0, nothing changed). Re-reads [preferences].
    int UpdatePreference(const char* column, const char* value);
    int UpdateProcesslistPreferences(const ProcesslistPreferences& values);
    int UpdateGraphColorPreferences(const GraphColorPreferences& values);

    int GetServerWarmupTime();
    int GetFreeDiskThreshold();
    int GetQueryTruncationLimit();
    int GetIncludePidInSyslog();
    void GetAlertSubject(qxString& out);
    int GetProcesslistCriticalTime();
    int GetProcesslistWarning1Time();
    int GetProcesslistWarning2Time();
    int GetProcesslistAutoadjustHeight();
    int GetProcesslistTruncatedQuery();
    void GetProcesslistCriticalColor(qxString& out);
    void GetProcesslistWarning1Color(qxString& out);
    void GetProcesslistWarning2Color(qxString& out);
    // The three times as decimal text, then the three colours, under one lock.
    void GetProcesslistSettings(qxString& criticalTime, qxString& warning1Time, qxString& warning2Time,
                                qxString& criticalColor, qxString& warning1Color, qxString& warning2Color);
    void GetGraphBgColor1(qxString& out);
    void GetGraphBgColor2(qxString& out);
    void GetGraphCanvasbgColor1(qxString& out);
    void GetGraphCanvasbgColor2(qxString& out);
    void GetGraphLineColor1(qxString& out);
    void GetGraphLineColor2(qxString& out);
    void GetGraphLineColor3(qxString& out);
    void GetGraphLineColor4(qxString& out);
    void GetGraphColors(GraphColorPreferences& out);
    unsigned GetDefaultLandingPage(qxString& out);
    // Escaped for the inside of a JSON string.
    void GetCsvFieldSeparator(qxString& out);
    // As stored.
    void GetCsvLineTerminator(qxString& out);
    int GetAutoUpdateCheck();
    int GetDisableAllDataCollection();
    int GetDisableAllNotification();
    // A held value below 1 gives 10.
    int GetRtSlowQueryTime();

    // --- Key-value preference store ---

    // 1 at once when the threshold is the held one, else SaveFreeDiskThreshold.
    int SetFreeDiskThreshold(int gigabytes);
    int SaveFreeDiskThreshold(int gigabytes);
    // Replaces include_pid_in_syslog, then Is_write_to_syslog; each held flag follows its save.
    // The result of the second.
    int SaveSyslogSettings(int includePid, int writeToSyslog);
    // alert_subject (changed when it differs ignoring letter case) or include_pid_in_syslog;
    // 1 when nothing needed saving (also for any other key).
    int UpdatePrefMasterValue(const qxString& key, const qxString& value);
    int SaveFreeDiskThreasholdValueToDB(const qxString& key, const qxString& value);
    // Raises the last notification change to seconds when that is later.
    void SetLastNotificationChangeTime(int64_t seconds);
    // The disk watch's last change of a low-space flag.
    void SetDiskStateChangeTime(int64_t seconds);
    // The later of the two times (the notification change on a tie); empty when both are.
    void GetLastNotificationChangeTs(qxString& out);

    // --- Channel settings: mail (SMTP), SNMP traps and the LDAP directory of logins ---
    //
    // Held in the list's records under the server-list lock, each with a flag that says settings
    // exist (read from or saved to its table in "preferences.config"), not that the channel is on.

    // At start: create the channel's table when missing and read its row. 1 when the table exists
    // or could be made (the flag is 1 exactly when a row was read), 0 when the configuration
    // directory or the table cannot be made.
    int LoadSmtpSettings();
    int LoadSnmpSettings();
    int LoadLdapSettings();
    // Copy the record out when the flag is 1 (the caller's record is untouched otherwise);
    // return the flag.
    int GetSmtpDetails(SmtpDetails& out);
    int GetSnmpDetails(SnmpDetails& out);
    int GetLdapDetails(LdapDetails& out);
    // Write the record to the table first; only when that succeeded is the held record replaced
    // and the flag set. Returns the write's result (1 or 0).
    // SMTP with is_email_notification 0: only is_email_notification 0 is written, the held
    // record keeps every other value and the flag keeps its value.
    int SetSmtpDetails(const SmtpDetails& details);
    int SetSnmpDetails(const SnmpDetails& details);
    int SetLdapDetails(const LdapDetails& details);
    // The channel switches as the notifier sees them: the flag and the record's own switch.
    int IsSmtpEnabled();
    int IsSnmpEnabled();

    // stop 1: stops and joins every collection thread and the custom-object scheduler, then the
    // message "Data collection stopped for all servers!"; otherwise starts them again ("Data
    // collection started for all servers!"). The stored preference is the caller's. Returns 1.
    int SetAllDataCollection(int stop);

    // --- Slack and PagerDuty rules ---

    // "All", "Critical", "Warning", "Other" (any case) -> 1..4; anything else 1.
    static int ParseAlertType(const char* text);
    static const char* AlertTypeText(int type);
    // At start: every row of slack_details / pager_duty_details into the map. 1, or 0 on a
    // database failure (the rows read so far stay).
    int RetrieveSlackInfo();
    int RetrievePagerDutyInfo();
    // ruleText: entries "channel|webhook URL|alert type" (Slack) or "key|alert type" (PagerDuty)
    // separated by ";". Slack replaces the rule when switchValue is non-zero, PagerDuty when it is
    // 1: the old rows are deleted and the new ones inserted in one transaction, and the map
    // changes only after the commit. Then the switch is stored when it changed. A posted URL or
    // key equal to a stored row's masked text keeps that row's value; a webhook URL must be
    // http or https. 1 or 0.
    int SaveSlackRule(const char* ruleText, const char* ruleName, int switchValue);
    int SavePagerDutyRule(const char* ruleText, const char* ruleName, int switchValue);
    int DeleteSlackRule(const char* ruleName);
    int DeletePagerDutyRule(const char* ruleName);
    void CopySlackRules(NotificationRuleMap& out);
    void CopyPagerDutyRules(NotificationRuleMap& out);
    // Rows whose rule name equals ruleName ignoring case, added under "%d" of out's size.
    void GetSlackRuleRows(const char* ruleName, NotificationRuleMap& out);
    void GetPagerDutyRuleRows(const char* ruleName, NotificationRuleMap& out);
    // Appends one JSON object per row; URLs and keys are masked ("xxxxxxxxx" and the last four
    // characters).
    void GetSlackRulesJson(qxString& out);
    void GetPagerDutyRulesJson(qxString& out);
    // Appends "name" for every rule name not in out yet (ignoring case), comma separated.
    void GetSlackRuleNames(qxString& out);
    void GetPagerDutyRuleNames(qxString& out);
    // 1 when a row's rule name equals ruleName exactly.
    int HasSlackRule(const char* ruleName);
    int HasPagerDutyRule(const char* ruleName);
    int IsSendToSlack();
    int IsSendToPagerDuty();
    int IsWriteToSyslog() { return 0; }
    int IsAnyNotificationChannelEnabled();
    // The masked form of a URL or key.
    static std::string MaskSecret(const std::string& value);
    // Test hook: the n-th row insert of the next rule saves fails (0: none).
    static void SetRuleInsertFailForTest(int n);

    // Test hook: the busy time-out of every preferences.config connection (0: 300000 ms).
    static void SetPreferencesBusyTimeoutForTest(int ms);
    // Test hook: the list itself, for tests that fill it without files (no other thread may
    // use the manager meanwhile).
    ConfigList& GetConfigListForTest() { return m_configList; }

    // Not built yet: the stop routine calls these.
    void SaveRunningRTSessions();
    void StopDiskMonitoring();

private:
    // Readers of single keys; the caller holds the settings lock.
    void ReadIniInstallId(const char* path, int& mustRewrite);
    void ReadIniServerCounts(const char* path);
    int ReadIniPort(const char* path);
    void ReadIniDebugServer(const char* path);
    void ReadIniPassword(const char* path);
    void ReadIniDataPath(const char* path);
    void ReadIniLogPath(const char* path);
    void LoadSecretKey();

    qxRWLock m_settingsLock{"ConfigMgr settings"};
    qxString m_configDir;
    qxString m_password;
    qxString m_dataPath;
    qxString m_installId;
    qxString m_logPath;      // QorvalLogPath as configured
    qxString m_logFilePath;  // the main log file in use
    int m_port = 5555;
    int m_jsRuntimeSize = 1024;
    int m_jsRuntimeCount = 9;
    int m_overviewAvailable = 1;
    int m_intercomAvailable = 1;
    int m_qaLineGraph = 1;
    int m_serverCounts[5] = {10, 10, 10, 10, 10};
    // Gives the list the configuration directory and the INI values the migrations use.
    void PrepareConfigList();

    // [preferences] values as held.
    struct PrefValues {
        std::string defaultLandingPage = "monitors";
        int serverWarmupTime = 10800;
        int processlistCriticalTime = 10;
        int processlistWarning1Time = 5;
        int processlistWarning2Time = 2;
        int processlistAutoadjustHeight = 1;
        int processlistTruncatedQuery = 1;
        std::string processlistCriticalColor = "#FFDDDD";
        std::string processlistWarning1Color = "#FFFFA0";
        std::string processlistWarning2Color = "#FFFFE1";
        std::string graphColors[8] = {"#DEEAF6", "#ADD6EC", "#FFFFFF", "#F7F7F7",
                                      "#3164A0", "#BD7322", "#87A93F", "#8455B2"};
        std::string csvFieldSeparator = ",";
        std::string csvLineTerminator = "\r\n";
        int autoUpdateCheck = 1;
        int disableAllDataCollection = 0;
        int disableAllNotification = 0;
        int rtSlowQueryTime = 10;
        int queryTruncationLimit = 10000;
    };
    // The global pref_master keys as held.
    struct PrefMasterValues {
        int freeDiskThreshold = 10;
        std::string alertSubject = kDefaultAlertSubject;
        int includePidInSyslog = 1;
        int writeToSyslog = 0;
        int sendToSlack = 0;
        int sendToPagerDuty = 0;
    };
    struct BoundValue {
        int isInt;
        int number;
        std::string text;
    };
    // Runs one UPDATE of [preferences] (creating the table and row 1 when missing) in one
    // transaction, then re-reads the row.
    int HandleUpdatePreferences(const char* sql, const BoundValue* values, int count);
    void GetPrefText(const std::string PrefValues::*member, qxString& out);
    void GetGraphColor(int index, qxString& out);
    int GetPrefInt(const int PrefValues::*member);
    std::string PreferencesPath();

    // The server list (guarded by m_listLock).
    qxRWLock m_listLock{"ConfigMgr server list"};
    ConfigList m_configList;
    std::atomic<int> m_queryOverviewServers{0};

    qxRWLock m_prefLock{"ConfigMgr preferences"};
    PrefValues m_prefs;
    PrefMasterValues m_prefMaster;

    // Channel flags (guarded by m_listLock).
    int m_smtpAvailable = 0;
    int m_snmpAvailable = 0;
    int m_ldapAvailable = 0;
    // Common part of the three loaders; null message: nothing logged for a missing directory.
    int LoadChannel(int (*create)(const char*), const char* missingDirMessage, std::string& path);

    // Slack and PagerDuty rules (guarded by m_prefLock).
    NotificationRuleMap m_slackRules;
    NotificationRuleMap m_pagerDutyRules;
    int RetrieveRules(int slack);
    int SaveRule(int slack, const char* ruleText, const char* ruleName, int switchValue);
    int DeleteRule(int slack, const char* ruleName);
    // The caller holds m_prefLock for writing: drops the rule's rows (exact name) and numbers
    // the rest again from "1".
    static void RemoveRuleRows(NotificationRuleMap& map, const char* ruleName);

    qxRWLock m_notificationTimesLock{"ConfigMgr notification times"};
    std::string m_lastNotificationChange;
    std::string m_lastDiskStateChange;
};


// The process-wide configuration manager; created by main, freed by the stop routine.
extern ConfigMgr* g_ConfigMgr;
