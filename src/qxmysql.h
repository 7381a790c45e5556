// qxMysql: one client connection to a monitored MySQL or MariaDB server, over MariaDB
// Connector/C. The connection parameters (qxMysqlParams) say how the server is reached:
// directly over TCP (type 0), through an SSH tunnel (type 1, qxTunnel) or over TLS (type 2).
//
// TLS (type 2) is never downgraded: the connector is told to require TLS, a connect whose TLS
// set-up fails is refused, and when a CA certificate is given the server's certificate chain
// and host name are checked against it. Without a CA the connection is encrypted but the server
// is not authenticated; that is logged once per server. The CA, certificate and key texts reach
// the connector through "QRV" files (0600) in the process's private temporary directory, which
// exist only while the connect runs.
//
// Authentication plug-ins are loaded only from Connector/C's own packaged plug-in directory.
//
// Failures are logged through the object's logger (none: not logged) as error lines with the
// source "src\qxmysql", the error number, the error text and the server name.
//
// A qxMysql, its parameters and its results belong to one thread at a time; there are no locks.
//
// Our sessions follow the server's global long_query_time. A session takes the global value
// when it connects and keeps it after a later SET GLOBAL, so a session kept open from a time the
// server had 0 would go on counting every statement of ours in Slow_queries. The collector hands
// each round's global value to FollowGlobalLongQueryTime; a connection to that server whose
// session value may differ runs "SET SESSION long_query_time = <value>" before its next
// statement (one atomic compare per statement while nothing changed). A session whose value is
// not known (it connected before its server's value was published) reads its own value first
// and sends the SET only when that differs, so a server whose global is already what the
// collector read gets no SET at all.
//
// Every statement this system sends to a monitored server passes Execute (SetNames and the
// long_query_time follow-up too). With a watch set (WatchStatements, tests), each text is given
// to the watch's check, the list of this system's own statements (collect/ownstatements.h), and
// a text the list does not know is kept, so a test fails on a statement nobody listed. A text
// that carries outside input (a user's statement to explain, a user-defined counter's SQL) is
// sent with ExecuteOutsideText: it is this system's by its caller, not by the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <mysql.h>

#include "src/qxsshparams.h"
#include "src/qxstring.h"

class qxEvent;

class qxLogger;
class qxTunnel;

// Error number and text of a tunnel that could not be opened.
enum { QX_MYSQL_TUNNEL_ERROR = 5001 };
extern const char* const QX_MYSQL_TUNNEL_ERROR_TEXT;  // "Tunnel to MySQL server was not created successfully."

// TLS settings of one server: the CA certificate, the cipher list and the optional client
// certificate and key, all as texts (PEM). Temporary files are written from the texts only
// while a connect runs.
class qxMysqlSslParams {
public:
    qxMysqlSslParams() = default;
    ~qxMysqlSslParams();  // RemoveTempFiles
    qxMysqlSslParams(const qxMysqlSslParams&) = delete;
    qxMysqlSslParams& operator=(const qxMysqlSslParams&) = delete;

    void SetCACert(const char* text) { m_caCert.SetAs(text ? text : ""); }
    void SetCACert(const qxString& text) { m_caCert.SetAs(text); }
    const char* GetCACert() const { return m_caCert.GetText(); }
    // Passed to the connector unchanged; empty means none.
    void SetCipher(const char* text) { m_cipher.SetAs(text ? text : ""); }
    void SetCipher(const qxString& text) { m_cipher.SetAs(text); }
    const char* GetCipher() const { return m_cipher.GetText(); }
    // 1: the client certificate and key are sent as well.
    void SetUseClientCert(int use) { m_useClientCert = use; }
    int GetUseClientCert() const { return m_useClientCert; }
    void SetClientCert(const char* text) { m_clientCert.SetAs(text ? text : ""); }
    void SetClientCert(const qxString& text) { m_clientCert.SetAs(text); }
    const char* GetClientCert() const { return m_clientCert.GetText(); }
    void SetClientKey(const char* text) { m_clientKey.SetAs(text ? text : ""); }
    void SetClientKey(const qxString& text) { m_clientKey.SetAs(text); }
    const char* GetClientKey() const { return m_clientKey.GetText(); }

    // The logger for the file-writing failures and the text naming the server in those lines
    // (not owned; null for none).
    void SetLogger(qxLogger* logger, const qxString* serverNameSource);

    // Copies the five values (not the file paths, not the logger).
    void CopyTo(qxMysqlSslParams& target) const;

    // Each gives the path of its temporary file, writing the file on first use: 1, or 0 when
    // the file could not be written (the path is forgotten and the failure logged). Later calls
    // give the same path until RemoveTempFiles.
    int CreateCACertFile(const char*& path);
    int CreateClientKeyFile(const char*& path);
    int CreateClientCertFile(const char*& path);
    // Deletes every temporary file written so far and forgets the paths; returns 1.
    int RemoveTempFiles();

    // Test hook: the function that writes a text into a new temporary file (null: WriteTempFile).
    typedef int (*TempFileWriter)(const qxString& text, char* path);
    static void SetTempFileWriterForTest(TempFileWriter writer);

private:
    int CreateFile(const qxString& text, qxString& path, const char* failureText, const char*& out);

    qxString m_caCert;
    qxString m_cipher;
    int m_useClientCert = 0;
    qxString m_clientCert;
    qxString m_clientKey;
    qxString m_caFile;  // empty: not written
    qxString m_keyFile;
    qxString m_certFile;
    qxLogger* m_logger = nullptr;
    const qxString* m_serverNameSource = nullptr;
};

// How one monitored server is reached.
class qxMysqlParams {
public:
    enum { Direct = 0, Tunnel = 1, SSL = 2 };
    enum { DefaultConnectTimeout = 30 };

    qxMysqlParams();
    qxMysqlParams(const qxMysqlParams&) = delete;
    qxMysqlParams& operator=(const qxMysqlParams&) = delete;

    void SetDirect() { m_type = Direct; }
    void SetTunnel() { m_type = Tunnel; }
    void SetSSL() { m_type = SSL; }
    // The MySQL host; for a tunnel the host as the SSH server sees it.
    void SetHost(const char* text) { m_host.SetAs(text ? text : ""); }
    void SetHost(const qxString& text) { m_host.SetAs(text); }
    void SetPort(int port) { m_port = port; }
    void SetUser(const char* text) { m_user.SetAs(text ? text : ""); }
    void SetUser(const qxString& text) { m_user.SetAs(text); }
    void SetPassword(const char* text) { m_password.SetAs(text ? text : ""); }
    void SetPassword(const qxString& text) { m_password.SetAs(text); }
    // Seconds; values below 1 become 30.
    void SetConnectTimeout(int seconds) { m_connectTimeout = seconds < 1 ? DefaultConnectTimeout : seconds; }
    // Copies the five TLS values in.
    void SetSslParams(const qxMysqlSslParams& ssl) { ssl.CopyTo(m_ssl); }
    void SetSshHost(const char* text) { m_ssh.SetHost(text); }
    void SetSshHost(const qxString& text) { m_ssh.SetHost(text); }
    // Copies the SSH settings out.
    void GetSshParams(qxSshParams& out) const { m_ssh.CopyTo(out); }

    int GetConnectionType() const { return m_type; }
    const char* GetHost() const { return m_host.GetText(); }
    int GetPort() const { return m_port; }
    const char* GetUser() const { return m_user.GetText(); }
    const char* GetPassword() const { return m_password.GetText(); }
    int GetConnectTimeout() const { return m_connectTimeout; }
    qxSshParams* GetSshSettings() { return &m_ssh; }
    const qxSshParams* GetSshSettings() const { return &m_ssh; }
    qxMysqlSslParams* GetSslSettings() { return &m_ssl; }
    const qxMysqlSslParams* GetSslSettings() const { return &m_ssl; }

    // Type, host, port, user, password, time-out, the TLS values and every SSH field.
    void CopyTo(qxMysqlParams& target) const;

private:
    int m_type = Direct;
    qxString m_host;
    int m_port = 0;
    qxString m_user;
    qxString m_password;
    int m_connectTimeout = DefaultConnectTimeout;
    qxMysqlSslParams m_ssl;
    qxSshParams m_ssh;
};

class qxMysql {
public:
    // The short forms log to the process's main log (g_MainLog as it is at construction).
    explicit qxMysql(int tag = 0);
    qxMysql(const char* serverName, int tag);
    // A null logger means failures are not logged.
    qxMysql(qxLogger* logger, const char* serverName, int tag);
    ~qxMysql();
    qxMysql(const qxMysql&) = delete;
    qxMysql& operator=(const qxMysql&) = delete;

    // Connects as the parameters say. connectTimeout -1 takes the parameters' own; reinit 1
    // closes the handle and starts with a new one; clientFlags go to the connector
    // (0 or CLIENT_MULTI_STATEMENTS); pluginDir is not used (plug-ins come only from
    // Connector/C's packaged directory); readTimeout in seconds also bounds every write.
    // 1 connected, 0 failed (logged).
    int Connect(const qxMysqlParams& params, int connectTimeout = -1, int reinit = 0,
                unsigned long clientFlags = 0, const qxString* pluginDir = nullptr, int readTimeout = 60);

    // Runs a statement; length -1 runs up to the terminator. escape 1 sends the whole text
    // escaped with mysql_real_escape_string (for the rare statement that must be sent so). Values
    // never enter SQL this way: callers build statements only from fixed texts and allow-lists.
    // 1, or 0 with the failure logged.
    int Execute(const char* sql, int length = -1, int escape = 0);
    int Query(const char* sql, int length = -1) { return Execute(sql, length, 0); }
    // Execute for a statement whose text holds outside input (a statement of the monitored
    // server's own users, a user-defined counter's SQL): sent without the watch's check.
    int ExecuteOutsideText(const char* sql, int length = -1);

    // The watch over every statement sent (process-wide). known answers whether a text is one
    // of this system's own; null ends the watch. The texts it did not know are kept in the order
    // sent (each once) until TakeUnknownStatements.
    typedef bool (*StatementCheck)(const char* sql, size_t length);
    static void WatchStatements(StatementCheck known);
    static std::vector<std::string> TakeUnknownStatements();

    // The statement's result set becomes the current result (null when it gave none).
    MYSQL_RES* StoreResult();
    // Frees the given result; with null frees the current one and forgets it.
    void FreeResult(MYSQL_RES* result = nullptr);
    MYSQL_RES* GetResult() const { return m_result; }
    void SetResult(MYSQL_RES* result) { m_result = result; }  // frees nothing
    // Next row of the current result into the current row; 1 when there was one.
    int FetchRow();
    MYSQL_ROW GetRow() const { return m_row; }
    // The current row's text for the column, null for SQL NULL or an index out of range.
    const char* GetValue(int column) const;
    uint64_t GetNumRows(MYSQL_RES* result = nullptr) const;
    unsigned GetNumFields(MYSQL_RES* result = nullptr) const;
    // 1 and the column's name, 0 when there is no such column or it has no name.
    int GetFieldName(int column, qxString& name, MYSQL_RES* result = nullptr) const;
    // Index of the first column of the current result whose name equals name ignoring case; -1.
    int GetColumnIndex(const char* name) const;
    // Calls visit with each row after the current one as the current row, then leaves the current
    // row and the position as they were (a stored result).
    template <typename Visit>
    void VisitRemainingRows(Visit visit) {
        if (!m_result) return;
        const MYSQL_ROW current = m_row;
        const MYSQL_ROW_OFFSET next = mysql_row_tell(m_result);
        while (FetchRow()) visit();
        mysql_row_seek(m_result, next);
        m_row = current;
    }
    void Rewind() { DataSeek(0); }
    void DataSeek(uint64_t row);
    uint64_t GetAffectedRows();
    int NextResult();

    // 5001 after a tunnel that failed to open; 2026 after a TLS connect the wrapper refused (TLS
    // settings not usable, or a server without TLS); else the connector's last error number.
    int GetErrorNumber();
    // "Tunnel to MySQL server was not created successfully." after a failed tunnel, else the
    // connector's last error text.
    const char* GetErrorText();
    const char* GetServerInfo();
    unsigned long GetThreadId();
    // Runs "Set names '<charset>'" (the name must be letters, digits and "_" only) and stores its
    // result as the current result. 1 or 0.
    int SetNames(const char* charset);

    // The server's global long_query_time as its collector last read it ("10.000000"; any other
    // form than digits with an optional fraction is ignored). Connections to the same address
    // (type, host, port and SSH host and port) set their session value to it before their next
    // statement when it changed since they connected or last followed it.
    static void FollowGlobalLongQueryTime(const qxMysqlParams& params, const char* seconds);
    // The statement a connection sends to follow it, before the value.
    static constexpr const char* kFollowLongQueryTimeSql = "SET SESSION long_query_time = ";
    // The read of the session's own value, sent once by a connection that does not know it.
    static constexpr const char* kSessionLongQueryTimeSql = "SELECT @@SESSION.long_query_time";
    // The value this connection's session is known to have been given ("" when none was
    // published for its server); for tests.
    const std::string& GetFollowedLongQueryTime() const { return m_longQueryTime; }
    // Forgets every published value; for tests.
    static void ClearGlobalLongQueryTimesForTest();

    // Sets the logger and, when given, the server name.
    void SetLogger(qxLogger* logger, const char* serverName = nullptr);
    qxLogger* GetLogger() const { return m_logger; }
    // The owning thread's stop event (null: none). With one, Connect waits on the socket and
    // the event together, so a stop ends a connect still in its handshake at once (failed, as
    // after a time-out).
    void SetStopEvent(qxEvent* stop) { m_stopEvent = stop; }
    void SetTag(int tag) { m_tag = tag; }
    int GetTag() const { return m_tag; }
    const char* GetServerName() const;  // null when empty
    MYSQL* GetHandle() const { return m_mysql; }
    const qxMysqlParams& GetParams() const { return m_params; }

    // Version tests. The numbers are plain thresholds over the server's version number, so the
    // MySQL 5.x and 8.x tests are also true for every MariaDB 10.x and later: a caller that
    // gates MySQL-only SQL on one of them must test IsMariaDB first.

    // The version as decimal text ("%ld"); when the connector reports 0, a.b.c of the
    // server-info text as a*10000 + b*100 + c. Returns the number.
    long GetServerVersion(qxString& out);
    // 0 with the message for versions up to 4.0.99 ("This is a 4.0.18 server and is not
    // supported. Only servers from 4.1 are supported"), else 1.
    int CheckVersionSupported(qxString& message);
    // 1 when the connector names the server "MariaDB".
    int IsMariaDB();
    int IsVersion402OrLater();   // also true for a 4.0.x server-info text with x >= 2
    int IsVersion41OrLater();    // MariaDB too
    int IsVersion412OrLater();   // MariaDB too
    int IsVersion50OrLater();    // MariaDB too
    int IsVersion515OrLater();   // MariaDB too
    int IsVersion516OrLater();   // MariaDB too
    int IsVersion563OrLater();   // MariaDB too
    int IsVersion5614OrLater();  // MariaDB too
    int IsVersion57OrLater();    // MariaDB 10.x too: test IsMariaDB first for MySQL-only SQL
    int IsVersion576OrLater();   // MariaDB 10.x too: test IsMariaDB first for MySQL-only SQL
    int IsVersion5721OrLater();  // MariaDB 10.x too: test IsMariaDB first for MySQL-only SQL
    int IsVersion80OrLater();    // MariaDB 10.x too: test IsMariaDB first for MySQL-only SQL
    int IsVersion84OrLater();    // MariaDB 10.x too: test IsMariaDB first for MySQL-only SQL
    int IsMariaDB1051OrLater();
    int IsMariaDB1052OrLater();
    // From the server-info text: true from major.minor.patch on.
    int IsVersionAtLeast(int major, int minor, int patch);

    // Test hook: answer the version questions from these values instead of the connection
    // (version as the connector would report it, server-info text, server type "MariaDB" or
    // "MySQL"). A null info ends the override.
    void SetServerInfoForTest(unsigned long version, const char* info, const char* type);

private:
    void Init(qxLogger* logger, const char* serverName, int tag);
    int RealConnect(const char* host, const char* user, const char* password, int port, int connectTimeout,
                    unsigned long clientFlags, int readTimeout);
    int SetSSL(qxMysqlParams& params);
    // mysql_real_connect through the connector's non-blocking calls; 1 connected.
    int ConnectCancellable(const char* host, const char* user, const char* password, unsigned int port,
                           unsigned long clientFlags);
    void LogError(int line, int code, const char* message);
    void SetLocalError(int number, const char* text);
    void LogConnectorError(int line);
    long VersionNumber();
    const char* InfoText();
    // Sets the session's long_query_time to the published global value when it differs.
    void FollowLongQueryTime();
    int Send(const char* sql, size_t n, int escape);

    std::string m_addressKey;       // the published values' key of this connection's server
    std::string m_longQueryTime;    // the session value as last published/set/read ("": not known)
    uint64_t m_longQueryTimeSeen = 0;  // the publication generation last compared with

    MYSQL* m_mysql = nullptr;
    MYSQL_RES* m_result = nullptr;
    MYSQL_ROW m_row = nullptr;
    int m_tunnelFailed = 0;
    qxEvent* m_stopEvent = nullptr;
    int m_localError = 0;  // a failure of the wrapper itself (TLS refused), until the next connect or statement
    qxString m_localErrorText;
    qxString m_errorText;
    int m_lastError = 0;
    qxString m_serverInfo;
    qxLogger* m_logger = nullptr;
    qxMysqlParams m_params;
    qxTunnel* m_tunnel = nullptr;
    qxString m_serverName;
    int m_tag = 0;

    int m_testOverride = 0;
    unsigned long m_testVersion = 0;
    qxString m_testInfo;
    qxString m_testType;
};
