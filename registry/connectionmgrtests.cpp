// ConnectionMgr: the MySQL connection test of the server form, the form's connector, the
// privilege and platform checks, and the check the form runs before it is submitted.
#include <string.h>
#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "collect/populatemysql.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "web/usermgr.h"

namespace {

// Tests what the server form holds: the MySQL connection itself, the account's privileges, the
// hosting platform and a MySQL Proxy script. ReadFormRecord turns the request into a record,
// BuildFormParams reduces it to connection parameters, and ConnectWithFormParams or
// TestMySQLConnection connects with them. The first three write the failure reply themselves and
// return 0. In the connection test, missing privileges are added to a successful reply as
// warnings, whereas a failed connect or an unsupported version fails it. ValidateConnectionEntry
// answers with numeric codes.
const char kSource[] = "connectionmgr";
// Host-name suffixes of the MariaDB cloud service.
const char* const kSkyHostSuffixes[] = {".skysql.net", ".skysql.com"};

// Indexed by the code DetectPlatform returns, 0 to 4, so the order here and its return values must
// change together.
const char* const kPlatformNames[] = {"Normal MySQL installation", "Amazon RDS", "Amazon Aurora", "Google Cloud SQL",
                                      "SkySQL"};

std::string Json(const std::string& text) {
    qxString out(text.c_str());
    out.EscapeJSON();
    return out.GetText();
}

std::string Lower(std::string text) {
    // The cast matters: tolower() is undefined for negative values other than EOF, which bytes
    // from 0x80 up become where char is signed.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The privilege list of a global grant row, lower case, one item each; 0 for any other row.
int GlobalGrantPrivileges(const std::string& grant, std::vector<std::string>& privileges) {
    // "GRANT <privilege>[, <privilege>...] ON <level> TO <account> ...": the list ends at the first
    // " ON " (no privilege name holds one); everything after it names objects and accounts.
    privileges.clear();
    const std::string low = Lower(grant);
    if (low.compare(0, 6, "grant ") != 0) return 0;
    const size_t on = low.find(" on ", 6);
    // The level must be exactly *.*, so "GRANT SELECT ON shop.* TO ..." ends here with 0 and an
    // empty list.
    if (on == std::string::npos || low.compare(on + 4, 4, "*.* ") != 0) return 0;
    const std::string list = low.substr(6, on - 6);
    size_t start = 0;
    int depth = 0;
    // Runs one step past the end so that the last item is stored like those before a comma. Commas
    // inside parentheses do not split: "select (a, b), create user" gives "select (a, b)" and
    // "create user", trimmed outside but with inner spaces kept.
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] == '(') ++depth;
        if (i < list.size() && list[i] == ')' && depth > 0) --depth;
        if (i < list.size() && (list[i] != ',' || depth > 0)) continue;
        std::string item = list.substr(start, i - start);
        const size_t first = item.find_first_not_of(' '), last = item.find_last_not_of(' ');
        item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
        if (!item.empty()) privileges.push_back(item);
        start = i + 1;
    }
    return 1;
}

}  // namespace

// Fills record from the form, with the stored server behind it when name_old is given; an empty
// name_old means there is none. On 0 the reply is complete, and text already in the body has been
// replaced.
int ConnectionMgr::ReadFormRecord(ConnectionDetails& record) {
    UserMgr users(nullptr, 0);
    ConnectionDetails stored;
    const char* oldName = m_request->GetParam("name_old")->GetText();
    const int haveStored = *oldName != '\0';
    // The order counts: GetConnectionDetails fills stored before HasServerAccess looks at it. A
    // server out of the session's reach is answered like a missing one.
    if (haveStored && (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(oldName, stored) ||
                       !users.HasServerAccess(m_sessionKey, &stored))) {
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.Add("Connection with the specified name is not present");
        return 0;
    }
    qxString problem;
    if (!ReadServerForm(record, haveStored ? &stored : nullptr, 1, 2, problem)) {
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.Add(problem);
        return 0;
    }
    return 1;
}

int ConnectionMgr::BuildFormParams(qxMysqlParams& params) {
    ConnectionDetails record;
    if (!ReadFormRecord(record)) return 0;
    if (!*record.mysql.GetUser()) {
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.Add(kEmptyUser);
        return 0;
    }
    record.mysql.CopyTo(params);
    return 1;
}

// Connects through the caller's object or, given null, through a new m_testConnection, which
// outlives the call so that the caller can query it. TestProxyScript depends on the latter;
// ValidateConnectionEntry passes its own object and reads the error and version from it.
int ConnectionMgr::ConnectWithFormParams(const char* proxyHost, int proxyPort, qxMysql* connection) {
    qxMysqlParams params;
    if (!BuildFormParams(params)) return 0;
    // The proxy replaces just host and port; the user, password and other settings stay those of
    // the form.
    if (proxyHost) {
        params.SetHost(proxyHost);
        params.SetPort(proxyPort);
    }
    const char* name = m_request->GetParam("name")->GetText();
    if (!connection) {
        m_testConnection.reset(new qxMysql(g_MainLog, *name ? name : "Test Connection", 1));
        connection = m_testConnection.get();
    }
    if (connection->Connect(params, -1, 0, 0, nullptr, 60)) return 1;
    m_status.SetAs("FAILURE");
    m_body.Clear();
    if (proxyHost) {
        qxLogError(kSource, __LINE__, -1, name,
                   "Proxy configuration error: please verify your Proxy host/port or MySQL connection details");
        m_body.Add("Failed to connect to MySQL Proxy: error in Proxy configuration, <br/>1) Please check whether Proxy "
                   "is running on the specified host <br/>2) Whether Proxy is running with Qorval.lua in the specified "
                   "port? <br/>3) Review the MySQL details provided and check whether server is responding");
    } else {
        m_body.Add("Failed to connect to MySQL: ");
        m_body.Add(Html(connection->GetErrorText()).c_str());
    }
    return 0;
}

// Appends nothing when the account has what it needs. warningShown suppresses a second "Warning!"
// heading if the caller has already written one. A sole row "GRANT PROCESS ON *.* TO ..." sets
// process but not kill, so just the SUPER text is added; without a global row both texts are.
void ConnectionMgr::JudgeGrants(const std::vector<std::string>& grants, int warningShown, qxString& out) {
    // PROCESS and SUPER are global privileges: only the rows "GRANT ... ON *.* ..." hold them (a
    // server lists the global row first and the database and table rows after it), and only their
    // privilege list names them; the account, host and object names after " ON " are not read.
    // A global SUPER (or ALL) row ends the check. Killing other accounts' threads also works with
    // CONNECTION ADMIN (MariaDB 10.5.2 and later; CONNECTION_ADMIN on MySQL 8): every account that
    // has neither is told, whether it has PROCESS or not.
    bool process = false, kill = false;
    std::vector<std::string> privileges;
    for (const std::string& grant : grants) {
        // The flags gather over the global rows, because an account can have several and each may
        // hold a different privilege.
        if (!GlobalGrantPrivileges(grant, privileges)) continue;
        for (const std::string& privilege : privileges) {
            if (privilege == "all privileges" || privilege == "all" || privilege == "super") return;
            if (privilege == "process") process = true;
            if (privilege == "connection admin" || privilege == "connection_admin") kill = true;
        }
    }
    if (process && kill) return;
    out.Add("<br/>");
    if (!warningShown) out.Add("<br/>Warning!");
    if (!process)
        out.Add("<br/>User does not seem to have PROCESS privileges on this host. Only user's own processes will be "
                "displayed.");
    if (!kill)
        out.Add("<br/>User does not seem to have SUPER privileges on this host. It is only possible to kill user's own "
                "threads.");
}

// Version numbers are major * 10000 + minor * 100 + patch: 10.5.9 is 100509 and 10.5.5 is 100505.
// The later bound is tested first, as 100509 would also pass the earlier one. MySQL gets the last
// answer whatever its number.
const char* ConnectionMgr::ReplicationPrivilegeName(int isMariaDB, long version) {
    // MariaDB 10.5 split the replication privileges: REPLICATION CLIENT became BINLOG MONITOR,
    // which no longer reads the replica status; that took REPLICATION SLAVE ADMIN until 10.5.8
    // and SLAVE MONITOR (alias REPLICA MONITOR) from 10.5.9 on.
    if (isMariaDB && version >= 100509) return "SLAVE MONITOR (REPLICA MONITOR)";
    if (isMariaDB && version >= 100502) return "REPLICATION SLAVE ADMIN";
    return "SUPER/REPLICATION CLIENT";
}

// Appends to message and has no way to fail the test: grants that cannot be read become a warning
// too.
void ConnectionMgr::CheckPrivileges(qxMysql& connection, int warningShown, const char* serverName, qxString& message) {
    auto unable = [&] {
        message.Add("<br/>");
        if (!warningShown) message.Add("<br/>Warning!");
        message.Add("<br/>Unable to gather user privileges.");
    };
    std::string sql = "SHOW GRANTS";
    // Before MySQL 4.1.2 SHOW GRANTS needs an account, so one is taken from CURRENT_USER(), which
    // names the account the server matched rather than the login that was sent.
    if (!connection.IsVersion412OrLater()) {
        if (!connection.Query("SELECT CURRENT_USER()") || !connection.StoreResult() || !connection.FetchRow() ||
            !connection.GetValue(0)) {
            connection.FreeResult();
            qxLogError(kSource, __LINE__, connection.GetErrorNumber(), serverName, "Unable to read the current user -- %s",
                       connection.GetErrorText());
            return unable();
        }
        std::string current = connection.GetValue(0);
        connection.FreeResult();
        // Split at the last '@', since a user name may contain one: "app@dev@localhost" gives user
        // "app@dev" and host "localhost". Without '@' the whole text is the user and the host is
        // empty.
        const size_t at = current.rfind('@');
        std::string user = current.substr(0, at), host = at == std::string::npos ? "" : current.substr(at + 1);
        auto escape = [&](const std::string& text) {
            // mysql_real_escape_string() can double each byte and adds a terminating zero, hence
            // 2n + 1; its return value is the length really used. A quote in an account name would
            // otherwise end the literal early.
            std::string out(text.size() * 2 + 1, '\0');
            out.resize(mysql_real_escape_string(connection.GetHandle(), &out[0], text.c_str(), text.size()));
            return out;
        };
        sql += " FOR '" + escape(user) + "'@'" + escape(host) + "'";
    }
    if (!connection.Query(sql.c_str()) || !connection.StoreResult()) {
        connection.FreeResult();
        qxLogError(kSource, __LINE__, connection.GetErrorNumber(), serverName, "Unable to read the user's grants -- %s",
                   connection.GetErrorText());
        return unable();
    }
    std::vector<std::string> grants;
    while (connection.FetchRow()) grants.push_back(connection.GetValue(0) ? connection.GetValue(0) : "");
    connection.FreeResult();
    JudgeGrants(grants, warningShown, message);
}

// Works by row order: the first row goes to basedir and later ones to versionComment, so basedir
// must arrive first. A NULL value leaves its output as it was but still counts as a row; 0 means
// the query failed or returned nothing.
int ConnectionMgr::ReadPlatformVariables(qxMysql& connection, qxString& basedir, qxString& versionComment) {
    if (!connection.Query("SHOW GLOBAL VARIABLES WHERE VARIABLE_NAME LIKE 'basedir' OR VARIABLE_NAME LIKE "
                          "'version_comment';") ||
        !connection.StoreResult())
        return 0;
    int rows = 0;
    while (connection.FetchRow()) {
        const char* value = connection.GetValue(1);
        if (value) (rows == 0 ? basedir : versionComment).SetAs(value);
        ++rows;
    }
    connection.FreeResult();
    return rows > 0;
}

// Null arguments count as empty, and matching ignores case. A basedir of "/rdsdbbin/mysql-8.0"
// gives 1 whatever the comment says, because the directory is tested first. A MariaDB comment
// alone stays 0; it takes a host name of the cloud service as well to give 4.
int ConnectionMgr::DetectPlatform(const char* basedir, const char* versionComment, const char* host) {
    const std::string base = Lower(basedir ? basedir : ""), comment = Lower(versionComment ? versionComment : "");
    const std::string server = Lower(host ? host : "");
    if (base.find("/rdsdbbin/mysql") != std::string::npos) return 1;
    if (base.find("/rdsdbbin/oscar") != std::string::npos) return 2;
    if (comment.find("google") != std::string::npos) return 3;
    if (comment.find("mariadb") != std::string::npos)
        for (const char* suffix : kSkyHostSuffixes)
            if (server.find(suffix) != std::string::npos) return 4;
    return 0;
}

// Connects on its own rather than through ConnectWithFormParams, because the parameters are first
// narrowed to the chosen kind. Once connect and version check have passed, the code here sets no
// failure: later findings are appended to message, which goes out as JSON at the end. The failures
// of connect and version check are plain text.
int ConnectionMgr::TestMySQLConnection() {
    SetContentType(kTextPlain);
    if (!RequireEditRight()) return 1;
    const char* formName = m_request->GetParam("name")->GetText();
    const char* logName = *formName ? formName : "Test Connection";
    qxMysqlParams params;
    if (!BuildFormParams(params)) return 1;
    // The test attaches only the settings of the chosen connection kind.
    qxMysqlParams chosen;
    chosen.SetHost(params.GetHost());
    chosen.SetPort(params.GetPort());
    chosen.SetUser(params.GetUser());
    chosen.SetPassword(params.GetPassword());
    chosen.SetConnectTimeout(params.GetConnectTimeout());
    // A tunnel takes the whole parameter set, and its SSL files are blanked afterwards; done
    // before the copy, the blanking would be undone by it. SSL adds its own settings alone, and
    // any other kind keeps the five basics set above.
    if (params.GetConnectionType() == qxMysqlParams::Tunnel) {
        params.CopyTo(chosen);
        chosen.GetSslSettings()->SetCACert("");
        chosen.GetSslSettings()->SetCipher("");
        chosen.GetSslSettings()->SetClientCert("");
        chosen.GetSslSettings()->SetClientKey("");
        chosen.GetSslSettings()->SetUseClientCert(0);
    } else if (params.GetConnectionType() == qxMysqlParams::SSL) {
        chosen.SetSslParams(*params.GetSslSettings());
        chosen.SetSSL();
    }
    qxMysql connection(g_MainLog, logName, 1);
    if (!connection.Connect(chosen, -1, 0, 0, nullptr, 60)) {
        m_status.SetAs("FAILURE");
        m_body.Add("Failed to connect to MySQL: ");
        m_body.Add(Html(connection.GetErrorText()).c_str());
        return 1;
    }
    qxString unsupported;
    if (!connection.CheckVersionSupported(unsupported)) {
        qxLogError(kSource, __LINE__, -1, logName, "%s", unsupported.GetText());
        m_status.SetAs("FAILURE");
        m_body.Add(unsupported);
        return 1;
    }
    // The replica status with every connection (MariaDB's named ones, MySQL's channels): a
    // refusal means the account lacks the replication privilege; rows mean the server is a
    // replica, which the reply tells the form.
    const int replicaConnections = PopulateMySQL::CountReplicaConnections(connection);
    // Negative means refused, 0 not a replica, above 0 the number of connections. A refusal
    // becomes a warning further down.
    const int replicationPrivilegeMissing = replicaConnections < 0;
    if (replicationPrivilegeMissing) {
        qxLogError(kSource, __LINE__, connection.GetErrorNumber(), logName, "Unable to read the replica status -- %s",
                   connection.GetErrorText());
    } else if (replicaConnections > 0) {
        qxString line;
        line.Sprintf("Connection test of '%s': the server reports %d replication connection(s), it is a replica",
                     logName, replicaConnections);
        qxLogMsg(line.GetText());
    }
    qxString message;
    message.Sprintf("Test connection successful!<br/>MySQL version: %s", Html(connection.GetServerInfo()).c_str());
    const char* serverType = connection.IsMariaDB() ? "MariaDB" : "MySQL";
    if (replicationPrivilegeMissing) {
        qxString version;
        const int mariaDB = connection.IsMariaDB();
        const long number = connection.GetServerVersion(version);
        message.Add("<br/><br/>Warning!<br/>Access denied. You need the ");
        message.Add(ReplicationPrivilegeName(mariaDB, number));
        message.Add(" privilege for retrieving REPLICATION details!<br/>(This can be ignored if the MySQL server is not "
                    "a REPLICATION slave or if you don't want to monitor REPLICATION.)");
    }
    // The replication part may have written the "Warning!" heading already; passing its flag keeps
    // the heading from appearing twice.
    CheckPrivileges(connection, replicationPrivilegeMissing, logName, message);

    if (atoi(m_request->GetParam("testFromReplicationPage")->GetText()) != 0 &&
        m_request->GetParam("register_all_slaves")->EqualsNoCase("on")) {
        qxString report;
        TestReplicationSlaves(chosen, report);
        message.Add("<br/><br/>Slave information:<br/>");
        message.Add(report.GetLength() ? Html(report.GetText()).c_str() : "Slave connections are successful!");
    }
    if (atoi(m_request->GetParam("testGaleraNodes")->GetText()) == 1) {
        int nodes = 0;
        qxString text;
        // 1 brings the node count, 0 an error and any other value a warning; the latter two stay
        // silent when there is no text.
        const int result = TestGaleraNodes(connection, nodes, text);
        message.Add("<br/>");
        if (result == 1) {
            qxString line;
            line.Sprintf("<br/>Qorval detected a total of %d nodes in cluster.", nodes);
            message.Add(line);
        } else if (text.GetLength()) {
            message.Add(result == 0 ? "<br/>Error!:<br/>" : "<br/>Warning!:<br/>");
            message.Add(Html(text.GetText()).c_str());
        }
    }

    // -1 tells the form that the platform variables could not be read, and is why the name lookup
    // below is guarded.
    int code = -1;
    qxString basedir, comment;
    if (ReadPlatformVariables(connection, basedir, comment))
        code = DetectPlatform(basedir.GetText(), comment.GetText(), chosen.GetHost());
    m_bodyKind.SetAs("JSON");
    m_body.Clear();
    // The message and the version comment are escaped because they carry server text; the platform
    // name and server type are literals from this code. The message keeps its line-break markup
    // inside the JSON string.
    const std::string reply = "{\"StatusMsg\": \"" + Json(message.GetText()) + "\", \"PlatformCode\": " +
                              std::to_string(code) + ", \"PlatformName\": \"" +
                              (code >= 0 ? kPlatformNames[code] : "") + "\", \"ServerType\": \"" + serverType +
                              "\", \"MySQLVersionString\": \"" + Json(comment.GetText()) +
                              "\", \"IsReplica\": " + (replicaConnections > 0 ? "1" : "0") + "}";
    m_body.Add(reply.c_str());
    return 1;
}

// Settles whether the form may be submitted. Coded refusals are negative except for a duplicate
// name on adding, which returns the index of the existing server with m_status at FAILURE; an edit
// that passes returns an index too. Status and code therefore have to be read together. -1 is the
// go-ahead for a new server.
int ConnectionMgr::ValidateConnectionEntry() {
    SetContentType(kTextPlain);
    m_bodyKind.SetAs("JSON");
    m_body.Clear();
    if (!RequireEditRight()) return 1;
    const char* name = m_request->GetParam("name")->GetText();
    if (!IsValidServerName(name)) {
        m_status.SetAs("FAILURE");
        m_bodyKind.Clear();
        m_body.Add("The server name must not be empty or hold control characters.");
        return 1;
    }
    // Every answer is [{"Code": "<n>", ...}]; a refusal also carries "Message", the reason in
    // words the form can show as it is.
    auto answer = [this](int code, const qxString& message, const char* extraName, const qxString* extraValue) {
        qxString text;
        text.AddSprintf("[{\"Code\":\"%d\"", code);
        if (extraName && extraValue) {
            qxString value;
            value.SetAs(*extraValue);
            value.EscapeJSON();
            text.AddSprintf(",\"%s\":\"%s\"", extraName, value.GetText());
        }
        if (message.GetLength()) {
            qxString escaped;
            escaped.SetAs(message);
            escaped.EscapeJSON();
            text.Add(",\"Message\":\"");
            text.Add(escaped);
            text.Add("\"");
        }
        text.Add("}]");
        m_body.Clear();
        m_bodyKind.SetAs("JSON");
        m_body.Add(text);
        return 1;
    };
    qxString message;
    if (!CheckTagRights()) {
        qxString tags;
        tags.SetAs(*m_request->GetParam("tags"));
        // Tags come separated by spaces, so "prod web" is shown as "prod, web"; the same text goes
        // back in the Tags field.
        if (tags.GetLength())
            tags.ReplaceAll(" ", ", ");
        else
            tags.SetAs("no tags");
        m_status.SetAs("FAILURE");
        message.Sprintf("You may not save a server with these tags: %s. Choose tags you may edit servers with.",
                        tags.GetText());
        return answer(-4, message, "Tags", &tags);
    }
    const int edit = m_request->GetParam("action_type")->EqualsNoCase("Edit");
    const char* oldName = m_request->GetParam("name_old")->GetText();
    // Ignoring case lets a server be renamed from "db1" to "DB1" without colliding with itself.
    if (edit && strcasecmp(name, oldName) != 0 && g_ConfigMgr->FindConnectionIndex(name) >= 0) {
        m_status.SetAs("FAILURE");
        message.Sprintf("A server named '%s' already exists; choose another name.", name);
        return answer(-8, message, nullptr, nullptr);
    }
    if (edit) {
        // The server being edited (its stored name: a rename looks up the old one).
        const int index = g_ConfigMgr->FindConnectionIndex(*oldName ? oldName : name);
        if (index < 0) {
            m_status.SetAs("FAILURE");
            message.Sprintf("Server '%s' was not found; it may have been deleted meanwhile.", *oldName ? oldName : name);
            return answer(-7, message, nullptr, nullptr);
        }
        // An edit ends here without connecting, so it can be submitted while the server is down.
        return answer(index, message, nullptr, nullptr);
    }
    // Count, then name, then connection: the slow network step comes last and is skipped once a
    // cheaper check has refused.
    if (g_ConfigMgr->GetConnectionCount() >= 2048) {
        m_status.SetAs("FAILURE");
        message.SetAs("The server limit is reached: Qorval monitors at most 2048 servers. Remove a server first.");
        return answer(-3, message, nullptr, nullptr);
    }
    const int index = g_ConfigMgr->FindConnectionIndex(name);
    if (index >= 0) {
        m_status.SetAs("FAILURE");
        message.Sprintf("A server named '%s' already exists; choose another name.", name);
        return answer(index, message, nullptr, nullptr);
    }
    qxMysql connection(g_MainLog, name, 1);
    if (!ConnectWithFormParams(nullptr, 0, &connection)) {
        m_status.SetAs("FAILURE");
        message.Sprintf("Failed to connect to MySQL: %s", connection.GetErrorText());
        return answer(-6, message, nullptr, nullptr);
    }
    qxString versionMessage;
    if (!connection.CheckVersionSupported(versionMessage)) {
        m_status.SetAs("FAILURE");
        return answer(-5, versionMessage, nullptr, nullptr);
    }
    return answer(-1, message, nullptr, nullptr);
}

// Asks the proxy's Lua script for its version. Three things must hold: the script answers, its
// version is 3.1, and its message is "ok" in upper or lower case.
int ConnectionMgr::TestProxyScript() {
    SetContentType(kTextPlain);
    if (!RequireEditRight()) return 1;
    const char* proxyHost = m_request->GetParam("sniffer_proxy_host")->GetText();
    const int proxyPort = atoi(m_request->GetParam("sniffer_proxy_port")->GetText());
    if (!ConnectWithFormParams(proxyHost, proxyPort, nullptr)) return 1;
    qxMysql& connection = *m_testConnection;
    // VERSION alone is not valid SQL, so a plain MySQL server rejects it; an answer shows that the
    // proxy script has intercepted the query.
    if (!connection.Query("VERSION")) {
        m_status.SetAs("FAILURE");
        m_body.Add("1) MySQL Proxy is not started with Qorval.lua script present in the installation folder. Please "
                   "copy this file to the machine where Proxy is running and restart the proxy with this script<br/>2) "
                   "Please verify whether the port entered is the same port where the Proxy is running with Qorval.lua "
                   "script");
        return 1;
    }
    if (!connection.StoreResult() || !connection.FetchRow()) {
        connection.FreeResult();
        m_status.SetAs("FAILURE");
        return 1;
    }
    const int versionColumn = connection.GetColumnIndex("Version");
    const int messageColumn = connection.GetColumnIndex("Message");
    const char* version = versionColumn >= 0 ? connection.GetValue(versionColumn) : nullptr;
    const char* message = messageColumn >= 0 ? connection.GetValue(messageColumn) : nullptr;
    // The copies must be made before FreeResult; afterwards version and message are just compared
    // with null, not read.
    std::string versionText = version ? version : "", messageText = message ? message : "";
    connection.FreeResult();
    if (!version || !message) {
        m_status.SetAs("FAILURE");
        return 1;
    }
    // Compared as a number with a small tolerance, so "3.1" and "3.10" pass while "3.2" fails;
    // text that is no number becomes 0 and fails too.
    if (std::fabs(strtod(versionText.c_str(), nullptr) - 3.1) > 1e-9) {
        m_status.SetAs("FAILURE");
        m_body.Add("1) Qorval.lua file version mismatch. Please copy the latest Qorval.lua from installation folder of "
                   "Qorval then replace the existing Qorval.lua  and restart the MySQL Proxy\r\n\r\n2) MySQL Proxy is "
                   "not started with Qorval.lua script present in the  installation folder. Please copy this file to the "
                   "machine where Proxy is running and restart the Proxy  with this script\r\n");
        return 1;
    }
    if (strcasecmp(messageText.c_str(), "ok") != 0) {
        m_status.SetAs("FAILURE");
        m_body.Add("MySQL proxy older than version 0.6.1 is not supported\r\n");
        return 1;
    }
    m_body.Add("Connected successfully!");
    return 1;
}
