// ConnectionMgr: the web object of the monitored servers (route-table row "ConnectionMgr", the
// first row, which also answers every request that names no _object).
//
// One object lives on the connection thread's stack for one request. The factory stores the
// session key, runs the action named by "_action" and sends the reply. "_action" is looked up
// without regard to case in the action table (connectionmgr.cpp); a name that is not there, and
// an empty one, go to the form handler ("Create", "Duplicate", "Edit", "Go", "Delete"), which
// sends anything else to the start page "mindex.html".
//
// Every server a reply shows is a copy taken out of the server list; servers the session's user
// may not see are left out as if they did not exist. Secrets never leave the process: the
// settings object shows "xxxxxxxxx" in their place.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class qxMysql;
class qxMysqlParams;
class qxDictionary;
class qxHttpRequest;
class qxSshSession;

class ConnectionMgr final : public ObjectBase {
public:
    // The text that stands for a stored secret in the replies (and, posted back, keeps it).
    static const char kMaskedSecret[];
    // The refusal of a server without a MySQL user (it would sign in as the operating-system
    // user): the form's stores and tests answer it.
    static const char kEmptyUser[];

    ConnectionMgr(qxHttpRequest* request, int passThrough);
    ~ConnectionMgr();

    // The route-table factory: builds the object, runs the action and sends the reply. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);

    // Runs the action named by "_action". Always 1.
    int Dispatch();
    // The form actions; anything else is the redirect to "mindex.html". Always 1.
    int HandleForm(const char* action);

    // --- page preferences of the session's user ---
    int Go();
    int GetUserPrefMasterValues();
    int SetServerSelecterType();
    int SetServerSelecterPopupStatus();
    int SetOnboardingPopupStatus();
    int GetDefaultLandingPage();

    // --- server settings JSON ---
    int GetConnectionInfo();
    int GetSelectedServerDetails();
    int GetAllConnectionInfo();
    // Appends the settings object of one server (119 members, secrets masked, texts escaped).
    // "Dir", the server's data directory on this machine, is empty unless withDataPath (only
    // users with every right are shown where the data lies).
    static void WriteServerJson(const ConnectionDetails& record, qxString& out, int withDataPath = 1);

    // --- the server form ---
    // Fills record from the request. stored is the server named "name_old" (null when there is
    // none) and mayEdit whether the session's user may edit it. A secret the form left masked
    // is taken from stored only when mayEdit is 1 and the endpoint it belongs to is unchanged,
    // else it is asked for again where it is used (0 with the field in problem) and dropped
    // where it is not.
    // editFlags 1 reads the "is...pwdchanged" flags of an edit, 0 the "..._unmasked" flags; 2
    // the "is...pwdchanged" flags, or without a stored server the form's values (the tests).
    // An edit ("editFlags" 1) keeps the credentials of the tunnel's authentication kind not in
    // use as stored while the tunnel is the stored one. The secrets are then judged by
    // KeepSecretsWithEndpoint.
    int ReadServerForm(ConnectionDetails& record, const ConnectionDetails* stored, int mayEdit, int editFlags,
                       qxString& problem);
    // Whether the request carried the parameter when this object was made (GetParam adds an
    // empty entry for a name it does not find). A form field the request does not carry keeps
    // the record's value: the stored server's on an edit, a duplicate and apply-to-all, the
    // defaults of a new record.
    int WasSent(const char* name) const;
    // The stored-secret rule of every path that changes a server (the form, "Duplicate", the
    // JSON interface): a secret the request did not enter (entered(setting id) false) that still
    // holds its stored value stays only with the endpoint it was stored for (the MySQL password:
    // connection kind, host, port, user, MySQL Proxy and the tunnel or TLS settings of the kind;
    // the TLS client key: host, port, user, MySQL Proxy, CA, cipher, client certificate; the
    // tunnel's and the host login's secrets: their host, port and user; cloud keys: the account
    // they belong to). When that endpoint changed, or mayReuse is 0, the secret is asked for
    // again where the record uses it (0 with "Please enter the <secret> again: a stored secret
    // is kept only for the endpoint it was stored for." in problem) and dropped where it does
    // not (the tunnel's secrets of a direct connection without a host login, a key of the
    // authentication kind not chosen, a cloud key without its account).
    static int KeepSecretsWithEndpoint(ConnectionDetails& record, const ConnectionDetails& stored, int mayReuse,
                                       const std::function<bool(int)>& entered, qxString& problem);
    void ReadCollectionSettings(ConnectionDetails& record);
    void ReadProcessListSettings(ConnectionDetails& record);
    void ReadLogViewerSettings(ConnectionDetails& record);
    void ReadSlowLogSettings(ConnectionDetails& record);
    void ReadGeneralLogSettings(ConnectionDetails& record);
    void ReadSnifferSettings(ConnectionDetails& record);
    void ReadNotificationSettings(ConnectionDetails& record);
    void ReadErrorLogSettings(ConnectionDetails& record);
    void ReadAuditLogSettings(ConnectionDetails& record);
    // Whether the user may put the form's tags on a server: every listed server carrying one of
    // them (whole blank-separated tags, any letter case) must be visible to the user.
    int CheckTagRights();
    // The port fields of the form before a server is stored: "port" must be a whole number from
    // 1 to 65535 (a form that names a stored server may leave it out), and so must
    // "port_tunnel", "port_system" and "sniffer_proxy_port" when not empty or 0 (not set). 1,
    // or 0 with the text naming the field in problem.
    int CheckFormPorts(qxString& problem);
    // 1 when the name is usable for a server: not empty and free of control characters.
    static int IsValidServerName(const char* name);

    // --- adding, editing and deleting ---
    int AddFromForm();
    // The common add step: gives the record its notifier and cache evaluator, lists it and starts
    // its collection. 1 or 0 (logged).
    int Add(ConnectionDetails& record);
    int EditFromForm();
    // Deletes every server named by "server_name", in order; deleted gets their names
    // (", " between). 1 when all went; 0 with the reason in m_formProblem (no name given, no
    // right, a name not listed or not visible, a server still in use), the names deleted
    // before the failure staying deleted.
    int DeleteServers(qxString& deleted);
    // Apply to all servers by tags: whether any "apply_all_servers_..." switch is "on"; the
    // names of the servers carrying one of the tags (whole tags, any letter case; "NotTagged"
    // for an empty tag text), optionally only those the user may see; the chosen groups of the
    // form applied to a copy of the named server; and the run over every tagged server but the
    // edited one, each stopped, stored and restarted. 1 or 0.
    int IsApplyToAllRequested();
    int GetServersByTags(const char* tags, std::vector<std::string>& names, int checkRights);
    int ApplySettingsToServer(const char* name, ConnectionDetails& record);
    int ActionEdit();
    // Empties the sniffed query tables and the long-running-query log of the server "name".
    int ClearSnifferData();

    // --- downloads of one server ("_servername"; registry/connectionmgrdiagnostics.cpp) ---
    // The diagnostics report as "<name>.txt", the long-running-query log as
    // "<name>_LongQueryLog.csv"; an unknown server, one the user may not see or a log that
    // cannot be read answer a FAILURE envelope instead. 1 when the file was sent. The log and
    // its count are the Process list page's: without that page both answer "Permission
    // denied", and the log's statements come with their literals only to a user with the
    // show-literals right (as the process list shows them).
    int GetDiagnostics();
    int ExportLongRunningQueryLog();
    // "1" when the log has rows, else why it has none; FAILURE when it cannot be read. The count.
    int GetLongRunningQueryCount();
    // The report text of a record: the banner and the settings in words, CR LF line ends; no
    // host, user name, password or key.
    static void BuildDiagnostics(const ConnectionDetails& record, qxString& out);
    // The CSV of the server's long-running-query log (header line first). The statements lose
    // the secrets of password clauses, and without showLiterals their literals too ("?").
    // 1 or 0 (logged).
    static int WriteLongQueryCsv(const ConnectionDetails& record, qxString& csv, int showLiterals);

    // The collection threads of one server: kind 1 MySQL, 2 system, 3/4/5 sniffers, by the
    // record's switches. Always 1.
    static int StartServerCollection(const ConnectionDetails& record);
    // Stops and joins every collection thread of the server. 1 or 0.
    static int StopServerCollection(const ConnectionDetails& record);
    // Test hook: sees every thread start ("start", kind) and stop ("stop", 0) with the name.
    static void SetCollectionObserverForTest(std::function<void(const char*, const char*, int)> observer);
    // Seconds an edit or delete waits for the users of a server's record to let go.
    static void SetIdleWaitForTest(int seconds);

    // --- connection tests ---
    int TestMySQLConnection();
    int ValidateConnectionEntry();
    // Connects through the MySQL Proxy of the form and checks its script's answer to "VERSION".
    int TestProxyScript();
    // The MySQL parameters of the form (secrets the form left unchanged from the stored server
    // named "name_old", on the terms of ReadServerForm). 0 with the status and reply set.
    int BuildFormParams(qxMysqlParams& params);
    // The form as a record for the tests (secrets as BuildFormParams takes them). 0 with the
    // status and reply set.
    int ReadFormRecord(ConnectionDetails& record);
    // The form's server name for log lines ("Test Connection System" while it has none).
    const char* FormLogName();
    // SSH to the host of the form's system (or tunnel) settings for the tests; null with the
    // status and reply ("Failed to connect to SFTP: ...") set when it cannot be opened.
    std::unique_ptr<qxSshSession> OpenFormSsh(const ConnectionDetails& record, const char* logName);
    // Opens SSH, SFTP and a shell channel with the form's system (or tunnel) settings and runs
    // "date +%s". Replies "Test connection successful!" or the failure.
    int TestSystemConnection();
    // Replaces the kept host key of "host_system":"port_system" by the key the host presents now,
    // when its fingerprint equals "fingerprint". Mask 1.
    int AcceptHostKey();
    // Whether the query-log files of the form can be opened: "direct" on this machine
    // (administrators only), "sftp" over the form's SSH settings.
    int TestQueryLogPath();

    // --- cloud credential tests ---
    // Each reads the provider's credentials from the form (mask 1), makes the call the system
    // collector makes and answers SUCCESS or FAILURE with one text; nothing is stored. A secret
    // the form sent as the mask is the stored one of the server "name_old" only while the
    // fields that identify the account there are unchanged (TakeCloudSecret).
    int TestCloudwatchApiCredentials();
    int TestGCSApiCredentials();
    int TestSKYApiCredentials();
    // secret = the form's value of param, or, when that is the mask, the stored secret of the
    // server "name_old" when the user may see that server and sameAccount(stored) holds.
    // 0 with the FAILURE reply asking for what again.
    int TakeCloudSecret(const char* param, const char* what,
                        const std::function<bool(const ConnectionDetails&)>& sameAccount,
                        const std::function<const qxString&(const ConnectionDetails&)>& secretOf, qxString& secret);

    // --- log location discovery ---
    int TestMySQLErrorLogPath();
    int TestAuditLogPath();
    int FetchErrorLogDetailsFromMySQL();
    int FetchAuditLogPath();
    // The server's error-log path (log_error, made absolute against datadir when relative).
    // Without a connection the object's test connection is asked and the value comes back
    // JSON-escaped; with one it comes back raw. 1, or 0 with the status "FAILURE".
    int GetErrorLogPath(qxString& path, qxMysql* connection = nullptr);
    // The audit-log path of the server's audit plugin and, for the MariaDB plugin, its output
    // type; without a plugin the RDS audit directory when the form's server is on RDS.
    // Escaping as GetErrorLogPath. 1, or 0 with error (possibly empty).
    int GetAuditLogPath(qxString& path, qxString& error, qxString& outputType, qxMysql* connection = nullptr);
    // Whether Google Cloud Logging lists the instance's entries of the kind (1 slow, 2 general,
    // 3 error). 0 with error when a step gave one.
    static int TestGcsLogAccess(const char* instance, const char* keyText, int kind, qxString& error);
    // Whether the MariaDB cloud service returns a log of the kind ("error-log", "audit-log",
    // "slow-query-log") for the data source. 0 with error.
    static int TestSkyLogAccess(const char* dataSourceId, const char* apiKey, const char* kind, qxString& error);
    // Local log files of the machine running Qorval are tested for administrators only (mask
    // 32): 1, or 0 with the refusal answered.
    int RequireLocalFileRight();
    // Whether the caller may choose local log files for a server: the administrator's right
    // (mask 32) of the session, or what SetLocalFileRight gave (the JSON interface's user, a
    // discovery thread working for its caller).
    int MayChooseLocalFiles();
    void SetLocalFileRight(int allowed) { m_localFileRight = allowed ? 1 : 0; }
    // Which log (a name for messages: "query log", "error log", "audit log") the record reads as
    // a local file (mode 1) that stored (null: a new server) did not already read from the same
    // path(s); null when none. Only an administrator may store such a record.
    static const char* AddsLocalFileReading(const ConnectionDetails& record, const ConnectionDetails* stored);
    // The refusal of a non-administrator's local log file.
    static const char kLocalFilesRefused[];
    // The long-running-statement watch reads the process list: only the process-list sniffer
    // runs it. The refusal (kLongQueryWatchRefused) when the record's sniffer is on in another
    // mode with the watch on and stored (null: a new server) did not already hold the same;
    // null when the watch runs or is off.
    static const char* RefusedLongQueryWatch(const ConnectionDetails& record, const ConnectionDetails* stored);
    static const char kLongQueryWatchRefused[];
    // 0 with m_formProblem set when apply-to-all of the form would make one of the tagged servers
    // read a local file and the caller may not choose local files; else 1.
    int CheckApplyToAllLocalFiles(const char* edited);
    // 0 with m_formProblem set when the record adds a local log file (AddsLocalFileReading
    // against stored) and the caller may not choose local files.
    int RefuseLocalFiles(const ConnectionDetails& record, const ConnectionDetails* stored);
    // 1 when path opens read-only without following a final symbolic link and is a regular file.
    static int IsReadableLocalFile(const char* path);
    // Connects the given connection, or the object's test connection, as the form says (the
    // proxy endpoint instead of host and port when given). 0 with the status and reply set.
    int ConnectWithFormParams(const char* proxyHost, int proxyPort, qxMysql* connection);
    // Appends the privilege warnings of the connection's user to message.
    void CheckPrivileges(qxMysql& connection, int warningShown, const char* serverName, qxString& message);
    // The warning text for the user's grant rows, judged by the global ("ON *.*") rows only: the
    // PROCESS warning without PROCESS, the SUPER warning without SUPER and CONNECTION ADMIN
    // (both when both are missing); empty with SUPER or ALL PRIVILEGES.
    static void JudgeGrants(const std::vector<std::string>& grants, int warningShown, qxString& out);
    // 1 when the two host texts are equal (any case) or resolve to the same IPv4 address.
    static int IsSameHost(const char* a, const char* b);
    // Discovery: a found replica on another host than the master's reads over SFTP every log the
    // master reads as a local file (mode 1 becomes 0); its system login goes to its own host when
    // the master's went to the master's (or none was set). Logged; 1 when a mode changed.
    static int LocalReadsOverSftp(const ConnectionDetails& master, ConnectionDetails& record);
    // The privilege that reads the replica status, as the connection test's warning names it:
    // "SLAVE MONITOR (REPLICA MONITOR)" on MariaDB 10.5.9 and later, "REPLICATION SLAVE ADMIN"
    // on MariaDB 10.5.2 to 10.5.8, else "SUPER/REPLICATION CLIENT" (version as a*10000+b*100+c).
    static const char* ReplicationPrivilegeName(int isMariaDB, long version);
    // basedir and version_comment from the platform query's result. 1, or 0 without a row.
    static int ReadPlatformVariables(qxMysql& connection, qxString& basedir, qxString& versionComment);
    // The platform code of the variables and the form's host (0 to 4).
    static int DetectPlatform(const char* basedir, const char* versionComment, const char* host);

    // --- query-log settings of the monitored server ---
    // What the query-log readers found, raw (the reply escapes them).
    struct QueryLogValues {
        int slowOn = 0;
        qxString slowOutput;
        qxString slowFile;  // absolute; empty unless the slow output begins with "FILE"
        qxString longQueryTime;  // the server's value without trailing zeros ("2.5", "10")
        int notUsingIndexes = 0;
        int generalOn = 0;
        qxString generalOutput;
        qxString generalFile;
    };
    int FetchLogDetailsFromMySQL();
    int SaveLogDetailsInMySQL();
    // The readers of one log kind ("slowquerylog" or "generalquerylog", any letter case) on the
    // given connection, or on the test connection. 1 when every read succeeded.
    int ReadQueryLogVariables(int is516, const char* kind, qxMysql* connection = nullptr);
    int ReadLogOutput(const char* kind, qxMysql* connection = nullptr);
    int ReadQueryLogFile(const char* kind, qxMysql* connection = nullptr);
    const QueryLogValues& GetQueryLogValues() const { return m_queryLog; }
    // The one log_output value that keeps both destinations (each FILE, TABLE, NONE or a comma
    // list of them, any letter case): their union, "NONE" only when neither names a log. 0 when
    // either destination is not such a value.
    static int MergeLogOutputs(const char* slow, const char* general, std::string& merged);
    // A long_query_time text without trailing zeros ("2.500000" -> "2.5", "10.000000" -> "10");
    // 0 when it is not a plain non-negative decimal.
    static int NormaliseSeconds(const char* text, std::string& out);

    // --- platform and Performance Schema checks ---
    int DetectMySQLPlatform();
    int CheckIsMySQL5614();
    int CheckPerfSchemaEnabled();
    int EnablePerfSchema();
    // 1 when the server's performance_schema variable is ON; a failed statement writes
    // "Cannot enable Performance Schema : <error>" into message.
    static int IsPerfSchemaOn(qxMysql& connection, qxString& message);
    // The reason a server with performance_schema off gives (also the form's refusal).
    static const char kPerfSchemaOff[];
    // A save that chooses the Performance Schema sniffer (switched on, not chosen before) for a
    // server that answers with performance_schema off is refused with kPerfSchemaOff in
    // problem: 0. A server that cannot be asked is not refused here (its sniffer says why).
    static int CheckPerfSchemaSniffer(const ConnectionDetails& record, const ConnectionDetails* stored,
                                      qxString& problem);
    // 1 when the statements_digest consumer is enabled; a failed statement writes the same text.
    static int IsDigestConsumerEnabled(qxMysql& connection, qxString& message);
    // Enables the statements_digest and events_statements_history_long consumers. 1, or 0 with
    // "Cannot enable Performance Schema : <error> " in message (the first failure stops).
    static int EnableDigestConsumers(qxMysql& connection, qxString& message);

    // The server's data directory on the given connection (raw), or on the test connection
    // (JSON-escaped). 1, or 0 with the status "FAILURE".
    int GetDataDir(qxString& dataDir, qxMysql* connection = nullptr);

    // --- replica and cluster discovery ---
    // The host text becomes the dotted IPv4 address of its first address record. 0 (logged) when
    // it does not resolve or resolves to "0.0.0.0"; the text is then kept.
    static int ResolveHostAddress(qxString& host);
    // Test hook: the resolver ResolveHostAddress calls (null: the system's).
    static void SetResolverForTest(int (*resolver)(qxString& host, qxString& error));
    // The hosts the server replicates from (one per replication connection), comma-separated.
    // 1 when its replica status could be read (also without rows), 0 when it could not.
    static int GetMasterHosts(const qxMysqlParams& params, qxString& hosts);
    // The resolved addresses of the server's "Binlog Dump" threads, comma-separated; their number.
    static int FindSlaves(const qxMysqlParams& params, qxString& hosts);
    // Removes the hosts of the list that were expanded already; enters master with what remains.
    // 1 when nothing remains.
    typedef std::vector<std::pair<std::string, std::string>> ExpandedMap;
    static int FilterVisitedSlaves(ExpandedMap& expanded, const char* master, qxString& hosts);
    // Registers every replica below the stored server, breadth-first; failures are logged.
    void RegisterReplicationSlaves(const ConnectionDetails& master);
    // Updates or adds a server for each host of the list, whose direct master is masterHost.
    void RegisterSlaveHosts(const char* hosts, const char* masterHost, const ConnectionDetails& master,
                            std::vector<std::string>& names);
    // Registers every other node named by the cluster address of the server reached with params.
    void RegisterAllGaleraNodes(const ConnectionDetails& master, const qxMysqlParams& params);
    // The connection test's walk: the replicas that cannot be reached, one line each, or the
    // note that the server has none.
    static void TestReplicationSlaves(const qxMysqlParams& params, qxString& message);
    static void TestSlaveConnections(const char* hosts, const qxMysqlParams& params, qxString& message);
    // 1 all well (count set), 2 a warning, 0 an error; message says why.
    static int TestGaleraNodes(qxMysql& connection, int& count, qxString& message);
    static int GetClusterAddressList(qxMysql& connection, qxString& hosts, int& count, qxString& error);
    // The hosts of a wsrep_cluster_address value (after "gcomm://", options and ports dropped).
    static void ParseClusterAddress(const char* value, std::vector<std::string>& hosts);
    static int GetClusterSize(qxMysql& connection, qxString& error);
    // 1 when a listed server resolves to host and has that port.
    static int IsNodeRegistered(const char* host, int port);
    // Fills record (which holds the found server's host) from the server it was found through;
    // flag 1 (cluster node) keeps the record's port and replication switch. 0 (logged) when the
    // found server may not be reached with the master's credentials.
    int DeriveReplicaRecord(const ConnectionDetails& master, ConnectionDetails& record, int flag);
    // The name of a derived record: the server's host name, or its address when that is empty,
    // unreadable or taken ("address:port" when the address is taken too).
    static void SetNameFromHostname(qxMysql* connection, ConnectionDetails& record);
    // The derived form of the add step: record is filled from master (flag 0) or added as it is
    // (flag 1), then stored and started as Add(record) does. 1 or 0.
    int Add(const ConnectionDetails* master, ConnectionDetails& record, int flag);
    // A found replica already listed under another host text that resolves to address: its
    // replication switch, master list and tags are brought up to date. 1 when none is listed; 0
    // or 255 (tags were equal) with its name when one was updated.
    int MergeIntoExistingServer(const char* address, const char* tags, const char* masterHost, qxString& name);
    // have's blank-separated tags followed by those of add it lacks (whole tags, any case).
    static std::string MergeTags(const char* have, const char* add);
    // Test hook: counts the servers ConfigMgr::Add is asked to list by discovery.
    static void SetAddObserverForTest(std::function<void(const char*)> observer);
    // Cluster-node threads running now.
    static int LiveNodeThreadsForTest();

    // --- collection and alert switches ---
    int HandleApiCall();
    int SwitchDataCollection(ConnectionDetails& record, int start);
    int SwitchAlerts(ConnectionDetails& record, int enable);
    int IsAllDataCollectionDisabled();
    int IsAllNotificationDisabled();
    int GetMaintenanceOptions();
    // Puts a switched server's record into the list, stops its threads, writes its connection
    // file and restarts it by the collection rule. 0 with the reply text in failure.
    int ApplySwitchedRecord(ConnectionDetails& record, qxString& failure);
    // The same with the record's collection lock already held for writing by the caller.
    static int StoreSwitchedRecord(ConnectionDetails& record, qxString& failure);
    // Changes of servers (add, edit, delete) are serialised by this process-wide lock; the
    // routines below expect the caller to hold it.
    static std::mutex& ChangeLock();
    // The edited record takes over the stored server's directory and runtime part.
    static void CarryOverRuntimeState(ConnectionDetails& record, const ConnectionDetails& stored);
    // Stops the stored server (after a bounded wait for its users), replaces it by record (also
    // under a new name) and restarts its collection by the collection rule. 1, or 0 (logged)
    // with the stored server going on as it was.
    static int ApplyEdit(const char* oldName, ConnectionDetails& record, const ConnectionDetails& stored);
    // Deletes a listed server: bounded wait for its users, its notification exceptions, its
    // threads, profiler sessions, list entry and files. 1, or 0 (logged) with the server kept.
    static int DeleteServerLocked(ConnectionDetails& record);
    // Test hook: makes the write of a switched server's connection file fail.
    static void SetSwitchStoreFailureForTest(int fail);
    // The registrations the add and edit forms ask for ("register_all_slaves",
    // "register_all_galera_nodes").
    void RegisterTopology(const ConnectionDetails& record);

    // The edit right (mask 1) that the tests and the sniffer clean-up need: 1 when the session's
    // user has it; otherwise the refusal is logged (with logName) and answered as FAILURE, and 0.
    int RequireEditRight(const char* logName = nullptr);
    // A server-supplied text HTML-escaped for the fragments of the test replies.
    static std::string Html(const char* text);
    // The first non-blank line of a remote command's output, for a reply: control characters
    // dropped (a tab becomes a blank), cut to at most limit bytes on a character boundary.
    static std::string FirstLineOf(const char* text, size_t limit = 200);

    // The page index of a "Go" pageType, -1 for a name that is none of the six.
    static int PageTypeIndex(const char* pageType);

private:
    // The listed server of "_servername" that the user may see; 0 with the FAILURE reply set.
    int FindDownloadServer(const char* caller, ConnectionDetails& record);
    // 1 once an action sent its reply itself (a download): no envelope follows.
    int m_replySent = 0;
    std::unique_ptr<qxMysql> m_testConnection;
    int m_localFileRight = -1;  // -1: the session's right
    // The host resolutions of one discovery call (null between calls).
    std::shared_ptr<void> m_hostCache;
    static int IsNodeRegisteredIn(const char* host, int port, void* cache);
    QueryLogValues m_queryLog;
    // The reply {"Code": code, "StatusMsg": "message"} of the platform checks (FAILURE below 0).
    int CodeReply(int code, const char* message);
    // The connect step of the platform checks: the edit right and the form's connection. 0 with
    // the reply written.
    int ConnectForCheck();
    // log_output and the switches, files and times of the form on the test connection. 1, 0
    // when a variable could not be read, -1 (reply written) when a path change is refused or a
    // statement failed (the reply names the variable, the server's error and, for a missing
    // privilege, the privilege).
    int ApplyQueryLogSettings(const std::string& logOutput, const std::string& longQueryTime);
    // Why the form of an add or edit was refused (a field to correct or enter again); empty
    // for other failures.
    qxString m_formProblem;
    // The parameter names of the request as it arrived (see WasSent).
    std::vector<std::string> m_sentParams;
    // 1 when the session's user may see the server.
    int MaySee(const ConnectionDetails& record);
    // The path tests' answers: "File path valid!" or the invalid-path text.
    int TestLocalLogPath(const char* path);
    int TestLogPathOverSsh(const char* path);
    int AnswerCloudLogTest(int ok, const qxString& error, const char* success);
    // The form's RDS instance: its log files listed with the filter, then the last 2000 lines of
    // each named one, all into files. 0 with the reply set when the form or a call fails.
    int ReadFormRdsLogs(int filter, const qxString& names, qxDictionary& files);
};
