// QorvalAPI: the JSON interface (route-table row "QorvalAPI"). Scripts drive the monitor with
// one HTTP request per action: the caller authenticates by the access-token header
// "X-QORVAL-TOKEN", by "_user"/"_password" in the POST body or by a browser session, then
// switches notifications, collection and sniffing of servers, changes a counter's notification
// exceptions, adds, edits and removes servers, reads dashboard chart values or changes a
// password. Every request gets one reply in the two-member envelope.
//
// The object lives on the connection thread's stack for one request and keeps nothing between
// requests: what an action changes lives in the server list, the counter manager or the user
// store, whose own locks order concurrent requests. Secrets (passwords, keys, passphrases) are
// taken only from the POST body; a request carrying one in its query string is refused before
// anything runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class ConnectionMgr;
class qxMysql;
class UserMgr;

class QorvalAPI final : public ObjectBase {
public:
    QorvalAPI(qxHttpRequest* request, int passThrough);
    ~QorvalAPI();

    // The route-table factory: authenticates, runs "_action" and sends the one reply. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);

    // Checks and runs the action. 1 when the action ran. m_replySent tells whether a value
    // action's computing object already answered.
    int Dispatch(const qxString& action);
    // The caller's user name: the token's owner, the session's user or "_user" (empty: "admin")
    // checked with "_password". 0 with the failure in the reply.
    int Authenticate(qxString& user);
    // 1 with the owner's name when the token belongs to a user.
    int VerifyToken(const char* token, qxString& user);

    // --- switches ---
    int SwitchAlerts();
    int SwitchDataCollection();
    int SwitchSniffer();
    int SwitchLongRunningQueries();
    int SwitchLockedQueries();
    int SetLongRunningQueryAction();
    int SwitchAllNotifications(int enable);
    int SwitchAllDataCollection(int enable);
    // Sets the five channel flags; off also empties the Slack and PagerDuty rule names. 1 when
    // any setting changed.
    static int SetServerNotifications(ConnectionDetails& record, int enable);
    // Stores a changed record (collection lock held by the caller): its threads stop, the
    // connection file is written and collection restarts by the collection rule. 1 or 0 (logged).
    int ApplyServerSettings(ConnectionDetails& record);
    // "enableNotification" / "disableNotification".
    int ChangeNotificationExceptions(const qxString& action);

    // --- server definitions ---
    int AddServer();
    int EditServer();
    int RemoveServer();

    // --- passwords ---
    int ChangePassword();
    int ChangeLdapBindPassword();
    // More than 4 bytes with an ASCII letter, a digit and another character, and no blank.
    static int IsPasswordValid(const char* password);

    // --- server parameters (reports/qorvalapiparams.cpp) ---
    static void SetServerDefaults(ConnectionDetails& record);
    int ReadNewServerParams(ConnectionDetails& record);
    // With stored (the server as it is listed) a stored secret the request did not enter goes
    // only with its endpoint (ConnectionMgr::KeepSecretsWithEndpoint), judged before anything
    // connects and again once every parameter is read.
    int ReadEditServerParams(ConnectionDetails& record, int choseSsh, const ConnectionDetails* stored = nullptr);
    int ReadTunnelParams(ConnectionDetails& record, int alsoSystem, int editing);
    int ReadSslParams(ConnectionDetails& record, int editing);
    int ReadSystemSshParams(ConnectionDetails& record);
    int ReadRdsParams(ConnectionDetails& record);
    int ReadNotificationParams(ConnectionDetails& record);
    int ReadCollectionParams(ConnectionDetails& record, int editing);
    // Connects the object's MySQL connection with the record's parameters. 0 with "Failed to
    // connect to MySQL: <error>\n" appended to the reply and the status FAILURE.
    int ConnectMySQL(const ConnectionDetails& record);
    // On the connection: 1 RDS, 2 Aurora, 0 neither, -1 the query failed.
    int GetRdsKind();
    // On the connection: 1 usable for sniffing; 0, -1 or -2 not, with the reason (when there is
    // one) in the error text.
    int CheckPerformanceSchema();

    // The on/off values, in any letter case: "yes", "on", "true", "1" / "no", "off", "false", "0".
    static int IsYesValue(const char* text);
    static int IsNoValue(const char* text);
    // Every switch parameter of the server definition actions that is not empty holds an on/off
    // value; else 0 with the parameter named in the error.
    int CheckSwitchParams();
    // The names of the request parameters that carry secrets.
    static const char* const kSecretParams[];
    // 1 when one of them is in the query string of the target (its name into which).
    static int SecretInQueryString(const qxString& target, std::string& which);

private:
    // The six server switches share one course; kind indexes their table.
    int RunServerSwitch(int kind);
    // The servers of "_tag" (commas as blanks, each once) or of the "_server" list. 0 with the
    // failure in the reply when a tag list selects nothing.
    int BuildTargets(std::vector<std::string>& names);
    // A listed server by name, else by four-digit directory id. 1 when found.
    static int FindServer(const char* nameOrDir, ConnectionDetails& record);
    ConnectionMgr& Connections();
    // Whether the caller may choose local log files (the administrator's right, mask 32).
    int MayChooseLocalFiles();
    // The endpoint rule of the stored secrets for an edit (0 with the refusal in m_error).
    int KeepStoredSecrets(ConnectionDetails& record, const ConnectionDetails& stored);
    // The explain account: "_explainuser" when the request carries it (empty: no explain
    // account, its password goes too), "_explainpassword" when not empty. Anything the
    // request leaves out stays as the record holds it. A password for no user is refused (0).
    int ReadExplainAccount(ConnectionDetails& record);
    const char* Param(const char* name);
    int Fail(const char* text);
    // Logs a refusal of the server readers and keeps it as the error text. Always 0.
    int Refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void RegisterTopology(const ConnectionDetails& record);
    // A log path parameter into path: given, else the fallback when useFallback, else refused.
    int TakePath(const char* param, int useFallback, const char* fallback, qxString& path);
    int HandleValueAction(const qxString& action);
    // Hands a chart value action to a dashboard object built over this request; it computes
    // the values and writes the reply. 1.
    int AnswerChartValues(const qxString& action);

    std::unique_ptr<UserMgr> m_users;
    std::unique_ptr<ConnectionMgr> m_connections;
    std::unique_ptr<qxMysql> m_mysql;
    int m_connected = 0;
    int m_replySent = 0;
    qxString m_user;   // the authenticated caller
    qxString m_error;  // why the last server reader refused
};
