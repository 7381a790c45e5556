// ConnectionMgr: the server form's platform and Performance Schema questions, and the consent
// step that switches the statement-digest consumers on (until the server restarts). The
// consumer statements live here for every check of them.
#include <ctype.h>
#include <strings.h>

#include <string>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "registry/logpaths.h"
#include "src/qxmysql.h"

namespace {

// DetectMySQLPlatform and CheckPerfSchemaEnabled both recognise the platform by this installation
// directory.
const char kBasedirSql[] = "SHOW GLOBAL VARIABLES LIKE 'basedir';";
const char kCannotEnable[] = "Cannot enable Performance Schema : ";

// Only text is lowered, on its own copy, so part must be passed in lower case.
bool ContainsNoCase(std::string text, const std::string& part) {
    // tolower is undefined for negative values, so each char passes through unsigned char first.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text.find(part) != std::string::npos;
}

// Runs a check's statement and keeps its result; a failure is explained in message.
bool RunCheck(qxMysql& connection, const char* sql, qxString& message) {
    // On success the result stays stored: the caller fetches its rows and must call FreeResult.
    if (connection.Query(sql) && connection.StoreResult()) return true;
    connection.FreeResult();
    message.SetAs(kCannotEnable);
    message.Add(connection.GetErrorText());
    return false;
}

}  // namespace

// Returns 0 both when the variable is off and when the query failed. Only a failure fills message,
// so callers must pass it in empty and test its length to tell the two apart.
int ConnectionMgr::IsPerfSchemaOn(qxMysql& connection, qxString& message) {
    if (!RunCheck(connection, "SHOW GLOBAL VARIABLES LIKE 'performance_schema'", message)) return 0;
    int on = 0;
    if (connection.FetchRow()) {
        // SHOW VARIABLES returns name and value, so column 1 is the value. No row, or a null
        // value, counts as off.
        const char* value = connection.GetValue(1);
        on = value && strcasecmp(value, "on") == 0;
    }
    connection.FreeResult();
    return on;
}

// Has the same contract as IsPerfSchemaOn: 0 with an empty message means disabled, 0 with a text
// means the query failed.
int ConnectionMgr::IsDigestConsumerEnabled(qxMysql& connection, qxString& message) {
    if (!RunCheck(connection, "SELECT * FROM `performance_schema`.`setup_consumers` WHERE NAME IN('statements_digest')",
                  message))
        return 0;
    int enabled = 0;
    while (connection.FetchRow()) {
        // The second column of setup_consumers is ENABLED, with NAME in column 0.
        const char* value = connection.GetValue(1);
        if (value && strcasecmp(value, "YES") == 0) enabled = 1;
    }
    connection.FreeResult();
    return enabled;
}

// Stops at the first statement that fails and puts the server's text in message. If the second one
// fails, the first consumer stays enabled.
int ConnectionMgr::EnableDigestConsumers(qxMysql& connection, qxString& message) {
    static const char* const kStatements[] = {
        "UPDATE `performance_schema`.`setup_consumers` SET ENABLED='YES' WHERE NAME LIKE 'statements_digest'",
        "UPDATE `performance_schema`.`setup_consumers` SET ENABLED='YES' WHERE NAME LIKE 'events_statements_history_long'",
    };
    for (const char* sql : kStatements) {
        const int ran = connection.Query(sql);
        // Any result is taken and released after each statement, so the next one starts on a clear
        // connection.
        connection.StoreResult();
        connection.FreeResult();
        if (!ran) {
            message.SetAs(kCannotEnable);
            message.Add(connection.GetErrorText());
            message.Add(" ");
            return 0;
        }
    }
    return 1;
}

// Replaces the body with one JSON object and returns 1, so handlers can return it directly. Only a
// negative code sets FAILURE. CodeReply(0, "Connection Successful") gives {"Code": 0, "StatusMsg":
// "Connection Successful"}; a null message becomes an empty string.
int ConnectionMgr::CodeReply(int code, const char* message) {
    if (code < 0) m_status.SetAs("FAILURE");
    qxString text(message ? message : "");
    text.EscapeJSON();
    m_bodyKind.SetAs("JSON");
    m_body.Clear();
    m_body.Add(("{\"Code\": " + std::to_string(code) + ", \"StatusMsg\": \"" + text.GetText() + "\"}").c_str());
    return 1;
}

// On 1, m_testConnection is open and the caller has to reset it. On 0 the JSON reply is already
// written and the caller just returns.
int ConnectionMgr::ConnectForCheck() {
    SetContentType(kTextPlain);
    if (RequireEditRight() && ConnectWithFormParams(nullptr, 0, nullptr)) return 1;
    // The refusal or the connection failure text the step wrote becomes the message.
    const std::string failure = m_body.GetText();
    m_testConnection.reset();
    CodeReply(-1, failure.c_str());
    return 0;
}

// Replies 1 when basedir contains the RDS path, 0 for any other server and -1 when basedir could
// not be read.
int ConnectionMgr::DetectMySQLPlatform() {
    if (!ConnectForCheck()) return 1;
    qxString basedir;
    const int read = ReadVariableValue(*m_testConnection, kBasedirSql, basedir);
    m_testConnection.reset();
    if (!read) return CodeReply(-1, "");
    if (ContainsNoCase(basedir.GetText(), "/rdsdbbin/mysql")) return CodeReply(1, "Amazon RDS");
    return CodeReply(0, "Connection Successful");
}

int ConnectionMgr::CheckIsMySQL5614() {
    if (!ConnectForCheck()) return 1;
    const int recent = m_testConnection->IsVersion5614OrLater();
    m_testConnection.reset();
    return CodeReply(recent ? 1 : 0, "");
}

const char ConnectionMgr::kPerfSchemaOff[] =
    "Performance Schema is not enabled on your server. Add <b>performance_schema=1</b> in your MySQL configuration "
    "file and restart the server to enable Performance Schema.";

// Returns 0 only when the server definitely answers that Performance Schema is off. A failed
// connection or query returns 1, so an unreachable server can still be saved. A stored record that
// already uses this sniffer mode is not checked again.
int ConnectionMgr::CheckPerfSchemaSniffer(const ConnectionDetails& record, const ConnectionDetails* stored,
                                          qxString& problem) {
    // True for an active sniffer whose sniffer_is_processlist is neither 0 nor 1; a value of 2
    // qualifies, for example.
    const auto chosen = [](const ConnectionDetails& r) {
        return r.sniffer.sniffer_status == 1 && r.sniffer.sniffer_is_processlist != 0 &&
               r.sniffer.sniffer_is_processlist != 1;
    };
    if (!chosen(record) || (stored && chosen(*stored))) return 1;
    qxMysql connection(nullptr, record.name.GetText(), 0);
    if (!connection.Connect(record.mysql, 10, 0, 0, nullptr, 30)) return 1;
    qxString message;
    if (IsPerfSchemaOn(connection, message) || message.GetLength()) return 1;
    problem.SetAs(kPerfSchemaOff);
    return 0;
}

// Runs the checks from the most basic to the most specific and reports the first that fails. Code
// 1 means ready, 0 asks for the consent that EnablePerfSchema acts on, -1 means basedir was
// unreadable or the connection step failed, and -2 means Performance Schema cannot be used as
// things are.
int ConnectionMgr::CheckPerfSchemaEnabled() {
    if (!ConnectForCheck()) return 1;
    qxMysql& connection = *m_testConnection;
    qxString basedir, message;
    int code = 1;
    const char* text = "";
    if (!ReadVariableValue(connection, kBasedirSql, basedir)) {
        code = -1;
    } else if (!connection.IsVersion5614OrLater() && strcasecmp(basedir.GetText(), "/rdsdbbin/oscar") != 0) {
        // Reached only if basedir also differs from /rdsdbbin/oscar; a server with that directory
        // passes whatever version it reports.
        code = -2;
        text = "Performance Schema for Qorval works with MySQL v5.6.14 and above.";
    } else if (!IsPerfSchemaOn(connection, message)) {
        code = -2;
        text = message.GetLength() ? message.GetText() : kPerfSchemaOff;
    } else if (!IsDigestConsumerEnabled(connection, message)) {
        // An empty message means the consumer is simply disabled, which the user can agree to
        // change. A text means the query failed, and consent would not help.
        code = message.GetLength() ? -2 : 0;
        text = message.GetLength()
                   ? message.GetText()
                   : "Performance Schema tables required for query analysis are not enabled for this server. Do you "
                     "want to enable Performance Schema tables? <br>This will enable the following consumers in "
                     "Performance Schema<br> <ul style='padding-left: 15px;'><li>statements_digest</li>"
                     "<li>events_statements_history_long</li></ul>";
    }
    const std::string reply = text;
    m_testConnection.reset();
    return CodeReply(code, reply.c_str());
}

int ConnectionMgr::EnablePerfSchema() {
    if (!ConnectForCheck()) return 1;
    qxString message;
    const int enabled = EnableDigestConsumers(*m_testConnection, message);
    m_testConnection.reset();
    return enabled ? CodeReply(1, "") : CodeReply(-1, message.GetText());
}
