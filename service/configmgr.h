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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <prthread.h>

#include "registry/configlist.h"
#include "src/qxdictionary.h"
#include "src/qxstring.h"
#include "src/qxthread.h"

class qxDictionary;
class qxEvent;
class qxMysql;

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

// The last measurement of the volume that holds one directory (disk-space watch): sizes in MB
// (bytes shifted right by 20) as decimal text.
struct DiskInfo {
    qxString total;
    qxString free;       // what this service may still write (f_bavail), not the blocks kept for root
    qxString available;  // the same figure; kept, not read
};

// Test hooks of the disk-space watch; a null member keeps the real behaviour.
struct DiskWatchHooks {
    // Measures the volume of dir into out and its device number. 1, or 0 (out unchanged).
    int (*measure)(const char* dir, DiskInfo& out, uint64_t& device) = nullptr;
    // Unix seconds.
    int64_t (*now)() = nullptr;
    // Waits periodMs between rounds; 1 when the stop event was set.
    int (*wait)(qxEvent* stopEvent, uint32_t periodMs) = nullptr;
    // In place of EventMgr::ProcessDiskSpaceNotifications.
    int (*notify)(int configLow, int dataLow, qxEvent* stopEvent) = nullptr;
};

class ConfigMgr {
public:
    // Reads the INI file (LoadIniSettings) and sets the main log's path.
    ConfigMgr();
    virtual ~ConfigMgr();

    void LoadIniSettings();
    int GetPort();
    void GetPassword(qxString& out);
    unsigned GetDataPath(qxString& out);
    // "<data>/<dir>/realtimedata" of the server (reads the data path under the settings lock).
    int SessionDirectory(const ConnectionDetails& record, qxString& out);
    unsigned GetConfigDir(qxString& out);
    void GetInstallId(qxString& out);
    int GetJSRuntimeSize();
    int GetJSRuntimeCount();
    // INI JSRuntime_timeout: seconds a script request may run, default 5, kept within 1..300.
    int GetJSRuntimeTimeout();
    // INI Report_wait_seconds: how long a report request waits for a running evaluation of the
    // server's monitors, default 60, kept within 1..3600.
    int GetReportWaitSeconds();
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
    // Brings a saved real-time profiler session file to the current layout before it is viewed
    // (a file without a version is current). 0 when the file is refused (cannot be opened,
    // version above the program's).
    int MigrateRealTimeDb(const char* path);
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
    // Calls visit with each listed entry in list order under the list's read lock, until it
    // returns non-zero; visit must not call back into the list. 1 when every entry was visited.
    int VisitConnections(const std::function<int(const ConnectionDetails&)>& visit);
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
    // The listed values only (a round's changed values): the list lock is held for those.
    int SetLatestMetrics(const ConnectionDetails& record, const LatestValueList& items, int side);
    // value and diff of a metric of the entry's latest values; 1 when the server is listed
    // (found or not; value and diff unchanged when not found).
    int GetLatestMetric(const char* serverName, const char* metric, int side, qxString& value, qxString& diff);

    // The server's event-processing event, connected cell and event counts: counted from its
    // files when loaded (isNew 0, event set), {0, 0, 0} when added (isNew 1, event reset until
    // its collection starts). Takes no server-list lock (callers may hold it).
    void InitServerEventState(ConnectionDetails& record, int isNew);
    // Builds the server's description fragment and keeps it under its directory id.
    void UpdateConnectionDescription(const ConnectionDetails& record);
    // The listed servers that feed the query overview (collection and sniffer on), counted from
    // the server list when asked: adds, edits and deletes are seen at once.
    int GetQueryOverviewServerCount();

    // --- Per-server runtime state, signals, event counts and profiler sessions ---
    // (service/serverstate.cpp). Each map has a lock of its own; no call returns holding one and
    // none waits on an event while holding one.

    // Open critical (type 3) and warning (type 2) events and whether the server answered at its
    // last collection; a server without an entry reads as {0, 0, 1}.
    struct EventCounts {
        int critical = 0;
        int warning = 0;
        int connected = 1;
    };
    // The bound of WaitForEventProcessing, and of each wait of the profiler-session save.
    static constexpr uint32_t kEventProcessingWaitMs = 5000;
    static constexpr uint32_t kSessionSaveWaitMs = 5000;

    // "SHOW GLOBAL VARIABLES LIKE 'basedir';" on a connected server, then SetRDSInfo with the
    // Value of the first row (empty when none). 0 when the query fails (logged).
    int IsRDS(const ConnectionDetails& record, qxMysql& mysql);
    // 1 when the server is listed and its latest values of that side (0 MySQL, 1 system) hold
    // the metric; then value and diff (when given) receive them, in the same look-up.
    int HasLatestMetric(const ConnectionDetails& record, const char* metric, int side, qxString* value = nullptr,
                        qxString* diff = nullptr);
    // The dotted address the MySQL host / the SSH tunnel host resolved to, into the entry.
    int SetResolvedHost(const ConnectionDetails& record, const char* address);
    int SetResolvedTunnelHost(const ConnectionDetails& record, const char* address);
    // The description fragment of the server list reply: the members of a JSON object without
    // its braces, every text JSON-escaped.
    static void BuildConnectionDescription(const ConnectionDetails& record, qxString& out);
    // Copies the fragment kept under the directory id; 0 (out unchanged) when none is kept.
    int GetConnectionDescription(const char* directoryId, qxString& out);
    int RemoveConnectionDescription(const char* directoryId);
    // Rows of timestamp_master in the server directory's mysql.data / server_is_connected of
    // its newest row; 0 when the file cannot be read.
    int GetNumberOfCollections(const char* serverDirectory);
    int GetServerIsConnected(const char* serverDirectory);
    // With a record: ClearAll(flagA, 0) on its cache and its cache-ready flag 0. Without one:
    // ClearAll(flagA, flagB) on every server's cache. Caches that do not open are skipped. 1.
    int ClearCache(int flagA, const ConnectionDetails* record, int flagB);
    // counters: items "gid:cid" joined by "+" (an item without ":" is a whole group); the
    // resolved-monitor rows of each are deleted from every server's cache. 1.
    int PurgeResolvedMonitorsOfCounters(const char* counters);
    // Every resolved-monitor row of every server's cache. 1.
    int PurgeAllResolvedMonitors();
    int SetCacheResetPending(int pending);
    int IsCacheResetPending();
    // Deletes the old shared "events.data" of the configuration directory (and its "-journal",
    // "-wal" and "-shm" files) once this start's migration has moved its events; without that
    // mark nothing is deleted. 0 when the file cannot be removed (logged), else 1.
    int RemoveOldEventsFile();
    // Drops the removed server from the query overview (its event-count entry).
    int RemoveQueryOverview(const ConnectionDetails& record);
    // The MySQL pid file a collector found for the server; out unchanged when none is kept.
    int GetMySQLPidFile(const char* serverName, qxString& out);
    // A copy of the server type ("MySQL" or "MariaDB") the MySQL collector stored; 0 (out
    // unchanged) when none is stored.
    int GetServerType(const char* serverName, qxString& out);

    // Recounts the open events of the server with that directory id, keeping the stored
    // connected flag (0 when none). 0 when no server has the id.
    int RefreshEventCounts(const char* directoryId);
    // Recounts and stores {critical, warning, connected} under the record's directory id. 1.
    int UpdateEventCounts(const ConnectionDetails& record, int connected);
    // Replaces the key's counts; without connected the stored one is kept (0 when none).
    void StoreEventCounts(const char* key, int critical, int warning, const int* connected = nullptr);
    void GetEventCounts(const char* key, EventCounts& out);
    void RemoveEventCounts(const char* key);
    // The server's event-processing event (manual reset, created reset). Add keeps an existing
    // one; Wait returns 1 when it is set or the server has none, 0 after timeoutMs; a removed
    // event stays valid for the callers still waiting on it.
    int AddEventProcessingEvent(const ConnectionDetails& record);
    int SignalEventProcessing(const ConnectionDetails& record);
    int WaitForEventProcessing(const ConnectionDetails& record, uint32_t timeoutMs = kEventProcessingWaitMs);
    int RemoveEventProcessing(const ConnectionDetails& record);
    // One-shot signals that collectors and sniffers raise; nothing waits on them.
    int SignalCollectedData();
    void ResetCollectedDataSignal();
    int IsCollectedDataSignalled();
    void ResetQueryOverviewReady();
    int AddSnifferReadyEvent(const char* key);
    int SignalSnifferReady(const char* key);
    // A change of the answer of IsNotificationFailed also moves the last notification change
    // to now. The flag of its own: 1 sets it, 0 (all notification off) clears it and every
    // server's failure and given-up notice below.
    void SetNotificationFailed(int failed);
    // The outcome of a server's last notification round (server: its directory id, else its
    // name): one server's round that delivered everything does not hide another's failure.
    void SetNotificationFailed(int failed, const std::string& server);
    // A notice not delivered within its retry time and no longer sent: shown (the failure flag
    // stays on) until all notification is switched off or the service restarts.
    void NoteNoticeGivenUp();
    int IsNoticeGivenUp();
    // 1 while the flag of its own is set, a server's last round failed, or a notice was given up.
    int IsNotificationFailed();
    // Servers whose real-time profiler is recording; the stop routine saves each recording.
    int AddRealtimeSession(const char* serverName);
    int RemoveRealtimeSession(const char* serverName);
    int IsRealtimeSessionRunning(const char* serverName);
    // Moves the server's running recording ("new_session_rt") into
    // "<data>/<dir>/realtimedata/rt_<Mon><dd>[_n].data". 1 when saved; 0 when a wait ran out or
    // the move failed (logged; the temporary file stays).
    int SaveRunningRTSession(const ConnectionDetails& record, uint32_t waitMs = kSessionSaveWaitMs);
    // name, or name "_1", "_2", ... : the first that no saved session of the server has.
    void MakeUniqueSessionName(const ConnectionDetails& record, qxString& name);
    // Comma list of the server's saved session names.
    void ListSavedSessionNames(const ConnectionDetails& record, qxString& out);

private:
    struct ServerState;
    struct ServerStateDeleter {
        void operator()(ServerState* state) const;
    };
    static ServerState* NewServerState();
    std::unique_ptr<ServerState, ServerStateDeleter> m_serverState{NewServerState()};

public:

    // --- Thread stop events (process-wide, keyed by server name) ---

    // Inserts or replaces the key's {thread, stop event}; the event stays the caller's. 1.
    static int RegisterThreadStopEvent(const char* key, PRThread* thread, qxEvent* stopEvent);
    static int UnregisterThreadStopEvent(const char* key);
    // 1 when the calling thread is registered and its stop event is set (tested without waiting).
    static int IsCurrentThreadStopSignalled();

    // --- What the collectors learn about a server (service/configmgr.cpp, "Collector calls") ---

    // Inserts or replaces the server's pid-file path (pid-file map, server-list lock). 1.
    int SetMySQLPidFile(const char* serverName, const char* path);
    // 1 when basedir contains "/rdsdbbin/mysql" or equals "/rdsdbbin/oscar" (both ignoring case),
    // else 0; the decision (a platform code already set stays) and basedir go into the entry.
    int SetRDSInfo(const ConnectionDetails& record, const char* basedir);
    // "SHOW VARIABLES LIKE 'default_master_connection';" on a connected server: 2 when it gives a
    // row, else 1; stored and returned. 0 when the query fails (logged, nothing stored).
    int IsMariaDBReplication(const ConnectionDetails& record, qxMysql& mysql);
    // Flag 0 is ignored (result 0); 1 or 2 is stored.
    int SetMariaDBReplication(const ConnectionDetails& record, int flag);
    // A server found to report replication connections (count of them; where: the log line's
    // words) is monitored as a replica: is_repl 1 in the list entry named like record and in its
    // connection.data, with a log line. 1 when it was switched on, 2 when it already was, 0 when
    // the name is not listed or the store failed (logged).
    int SetMonitoredAsReplica(const ConnectionDetails& record, int connections, const char* where);
    // The SUPPORT text of the server's InnoDB engine; null stores nothing (result 0).
    int SetInnoDBSupport(const ConnectionDetails& record, const char* text);
    // The version flag and message of a server the collector refused; also turns its collection off.
    int SetMySQLVersionUnsupported(const ConnectionDetails& record, int flag, const char* message);
    // "MySQL" or "MariaDB" as the collector found the server; a copy replaces an older one
    // (server-type map under m_serverTypeLock). 1.
    int SetServerType(const char* serverName, const char* type);
    // The sample tables of a metric file (udo 1: the custom-object variant). 0 on failure, logged
    // with the database's error text.
    static int CreateSnapshotTables(qxSQLite& db, int udo);
    // Deletes the resolved monitors of the server's cache below the limit (a cache that does not
    // open is skipped) and clears the server's cache-ready flag. 1.
    int PurgeResolvedMonitors(const ConnectionDetails& record, int64_t limit, int flag = 0);
    // Purges of old samples running at once, per side (kind 1 MySQL samples, any other kind the
    // system samples): start non-zero takes a slot (0 when four run already), start 0 gives one
    // back. 1, or 0 for a refused start.
    int UpdatePurgeSlots(int kind, int start);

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
    // 1: the old rows (the rule name in any letter case) are deleted and the new ones inserted
    // in one transaction, and the map changes only after the commit. Then the switch is stored
    // when it changed. A posted URL or key that is the mask takes the value of a stored row of
    // the same rule (IsMaskedSecret; none left: 0, logged); a webhook URL must be http or
    // https. 1 or 0.
    int SaveSlackRule(const char* ruleText, const char* ruleName, int switchValue);
    int SavePagerDutyRule(const char* ruleText, const char* ruleName, int switchValue);
    // Deletes the rows of the rule, its name compared ignoring case. 1 or 0.
    int DeleteSlackRule(const char* ruleName);
    int DeletePagerDutyRule(const char* ruleName);
    void CopySlackRules(NotificationRuleMap& out);
    void CopyPagerDutyRules(NotificationRuleMap& out);
    // Rows whose rule name equals ruleName ignoring case, added under "%d" of out's size.
    void GetSlackRuleRows(const char* ruleName, NotificationRuleMap& out);
    void GetPagerDutyRuleRows(const char* ruleName, NotificationRuleMap& out);
    // Appends one JSON object per row; URLs and keys are masked (kRuleSecretMask).
    void GetSlackRulesJson(qxString& out);
    void GetPagerDutyRulesJson(qxString& out);
    // Appends "name" (JSON-escaped) for every rule name not in out yet (ignoring case), comma
    // separated.
    void GetSlackRuleNames(qxString& out);
    void GetPagerDutyRuleNames(qxString& out);
    // 1 when a row's rule name equals ruleName exactly.
    int HasSlackRule(const char* ruleName);
    int HasPagerDutyRule(const char* ruleName);
    int IsSendToSlack();
    int IsSendToPagerDuty();
    int IsWriteToSyslog() { return 0; }
    int IsAnyNotificationChannelEnabled();
    // The masked form of a URL or key: the mask alone, no character of the value.
    static constexpr const char kRuleSecretMask[] = "xxxxxxxxx";
    static std::string MaskSecret(const std::string& value);
    // 1 when a rule entry's URL or key is the mask posted back (also the older form: the mask
    // and up to four characters).
    static int IsMaskedSecret(const std::string& value);
    // Test hook: the n-th row insert of the next rule saves fails (0: none).
    static void SetRuleInsertFailForTest(int n);

    // Test hook: the busy time-out of every preferences.config connection (0: 300000 ms).
    static void SetPreferencesBusyTimeoutForTest(int ms);
    // Test hook: the list itself, for tests that fill it without files (no other thread may
    // use the manager meanwhile).
    ConfigList& GetConfigListForTest() { return m_configList; }

    // --- Disk-space watch (service/diskwatch.cpp) ---
    //
    // A thread measures the volumes of the configuration and the data directory every 300 s
    // (60 s while one is low), keeps the figures and the two low flags, and asks for the low-disk
    // notice at most once in 21600 s while the shortage lasts.

    // Starts the watch over the directories as they are now. 1 when it runs (or ran already);
    // 0 when the thread could not start ("StartQorvalDiskMonitoringThread: Failed to start
    // monitoring thread").
    int StartQorvalDiskMonitoringThread();
    // StopDiskMonitoring (declared below): sets the watch's stop event and returns once the
    // thread has ended (a notice being sent finishes first; every sender has a time-out).
    int IsDiskMonitoringRunning();
    // The thread's body; its argument is the watch's context, freed by it.
    static void CollectQorvalDiskInfo(void* context);
    // Measures the volume holding dir (statvfs): the three texts, and the device when asked
    // for. 1; 0 with the error line "GetWindowsDriveInfo: Error - (%lu) Failed to get disk info
    // for Qorval root directory |%s|" and out unchanged.
    static int GetWindowsDriveInfo(DiskInfo& out, const char* dir, uint64_t* device = nullptr);
    int IsConfigDirDiskLow();
    int IsDataDirDiskLow();
    void GetConfigDirDiskInfo(DiskInfo& out);
    void GetDataDirDiskInfo(DiskInfo& out);
    // The mail recipients of every server whose mail switch is on, each address once (letter
    // case ignored), the placeholder address never; a JSON recipient text gives its groups All,
    // Critical, Warning, Other in that order. 1; 0 (out untouched) when the stop event is set.
    int GetAllMailRecipients(qxString& out, qxEvent* stopEvent);
    // Appends the new addresses of one comma-separated text to list (comma-separated), marking
    // them in seen.
    static void AddMailRecipients(const char* text, qxDictionary& seen, qxString& list);
    // Test hook: used by the next StartQorvalDiskMonitoringThread (null: the real ones).
    static void SetDiskWatchHooksForTest(const DiskWatchHooks* hooks);

    // Steps of the stop routine: every running new recording saved under its date, the
    // disk-space watch ended.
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
    // The caller holds m_prefLock for writing: drops the rule's rows (name compared ignoring case) and numbers
    // the rest again from "1".
    static void RemoveRuleRows(NotificationRuleMap& map, const char* ruleName);
    // The distinct stored spellings of a rule name (compared ignoring case), in map order.
    static std::vector<std::string> RuleSpellings(const NotificationRuleMap& map, const char* ruleName);

    qxRWLock m_notificationTimesLock{"ConfigMgr notification times"};
    std::string m_lastNotificationChange;
    std::string m_lastDiskStateChange;

    // Disk-space watch: the flags (written by the watch, read anywhere), the two measurements
    // (under m_diskInfoLock), and the thread with its stop event (under m_diskWatchLock).
    std::atomic<int> m_configDirDiskLow{0};
    std::atomic<int> m_dataDirDiskLow{0};
    qxMutex m_diskInfoLock;
    DiskInfo m_configDirDiskInfo;
    DiskInfo m_dataDirDiskInfo;
    qxMutex m_diskWatchLock;
    qxThread* m_diskThread = nullptr;
    qxEvent* m_diskStopEvent = nullptr;

    // Collector state (the "Collector calls" block): server name -> pid-file path (qxString),
    // guarded by m_listLock; server name -> "MySQL"/"MariaDB" (qxString), guarded by
    // m_serverTypeLock; the running purges of each side, guarded by m_purgeLock.
    qxDictionary m_pidFiles{0, qxDictionary::DeleteEntry};
    qxRWLock m_serverTypeLock{"ConfigMgr server types"};
    qxDictionary m_serverTypes{0, qxDictionary::DeleteEntry};
    qxRWLock m_purgeLock{"ConfigMgr purge counts"};
    int m_mysqlPurges = 0;
    int m_systemPurges = 0;
};


// The process-wide configuration manager; created by main, freed by the stop routine.
extern ConfigMgr* g_ConfigMgr;
