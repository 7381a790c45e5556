// ConnectionMgr: the slow and general query-log settings of the monitored server the form
// describes, read ("FetchLogDetailsFromMySQL") and changed with SET GLOBAL
// ("SaveLogDetailsInMySQL"). The changes last until the server restarts.
#include <string.h>
#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "registry/connectionmgr.h"
#include "registry/logpaths.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "connectionmgr";
const char kSaveFailed[] = "The log settings could not be saved. Please check Qorval.log for details.";

// Anything but "slowquerylog", null included, is treated as the general log.
bool IsSlowKind(const char* kind) { return strcasecmp(kind ? kind : "", "slowquerylog") == 0; }

// Compares four characters, so FILE and FILE,TABLE both count as writing to a file.
bool BeginsWithFile(const qxString& output) { return strncasecmp(output.GetText(), "FILE", 4) == 0; }

// A switch parameter: "1" or "on".
bool IsOn(const qxString* value) { return atoi(value->GetText()) == 1 || strcasecmp(value->GetText(), "on") == 0; }

bool IsOnValue(const qxString& value) { return strcasecmp(value.GetText(), "ON") == 0; }

std::string Trim(const std::string& text) {
    // Only spaces and tabs are removed. "  a b " has begin 2 and its last character at 4, so three
    // characters, "a b", remain. Blank text is caught first, because substr from npos would throw.
    const size_t begin = text.find_first_not_of(" \t");
    return begin == std::string::npos ? "" : text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string Escaped(const qxString& text) {
    // EscapeJSON changes its object, so a copy is escaped and the stored value stays plain.
    qxString out;
    out.SetAs(text);
    out.EscapeJSON();
    return out.GetText();
}

}  // namespace

// The server has a single log_output for both logs, so the two choices are united: FILE and TABLE
// give "FILE,TABLE", and NONE with FILE gives "FILE". An unknown or empty word returns 0 and
// leaves merged untouched.
int ConnectionMgr::MergeLogOutputs(const char* slow, const char* general, std::string& merged) {
    bool file = false, table = false;
    for (const char* destination : {slow, general}) {
        const std::string text = destination ? destination : "";
        size_t start = 0;
        // The body runs at least once, so an empty destination yields an empty word and is
        // refused. "FILE," is refused too: start becomes 5, the text's length, and the last word
        // is empty.
        do {
            const size_t comma = text.find(',', start);
            const std::string word = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (strcasecmp(word.c_str(), "FILE") == 0)
                file = true;
            else if (strcasecmp(word.c_str(), "TABLE") == 0)
                table = true;
            else if (strcasecmp(word.c_str(), "NONE") != 0)
                return 0;
            start = comma == std::string::npos ? std::string::npos : comma + 1;
        } while (start != std::string::npos);
    }
    // Built from fixed words only, never from the request text, which is why ApplyQueryLogSettings
    // can put it into SQL without escaping.
    merged = file && table ? "FILE,TABLE" : file ? "FILE" : table ? "TABLE" : "NONE";
    return 1;
}

// Accepts plain decimal digits and removes padding: "007.500" splits into "007" and "500" and
// becomes "7.5", and "10.000000" becomes "10". Signs, exponents, ".5" and "5." return 0. The
// result is fit to stand unquoted in a statement.
int ConnectionMgr::NormaliseSeconds(const char* text, std::string& out) {
    const std::string value = Trim(text ? text : "");
    const size_t dot = value.find('.');
    // Without a dot, substr(0, npos) takes the whole text. With two dots, as in "1.2.3", the
    // fraction "2.3" fails the digit test.
    const std::string whole = value.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : value.substr(dot + 1);
    if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.find_first_not_of("0123456789") != std::string::npos || (dot != std::string::npos && fraction.empty()))
        return 0;
    const size_t digit = whole.find_first_not_of('0');
    // A whole part of zeros alone is kept as a single "0".
    out = digit == std::string::npos ? "0" : whole.substr(digit);
    const size_t last = fraction.find_last_not_of('0');
    if (last != std::string::npos) out += "." + fraction.substr(0, last + 1);
    return 1;
}

// Both logs share this variable, so kind only selects the m_queryLog field that receives it. A
// null connection means m_testConnection.
int ConnectionMgr::ReadLogOutput(const char* kind, qxMysql* connection) {
    qxMysql* use = connection ? connection : m_testConnection.get();
    qxString value;
    if (!use || !ReadVariableValue(*use, "SHOW VARIABLES LIKE 'log_output';", value)) return 0;
    (IsSlowKind(kind) ? m_queryLog.slowOutput : m_queryLog.generalOutput).SetAs(value);
    return 1;
}

// Stores the resolved path rather than the raw variable. The field is left unchanged if there is
// no connection or if reading or resolving fails.
int ConnectionMgr::ReadQueryLogFile(const char* kind, qxMysql* connection) {
    qxMysql* use = connection ? connection : m_testConnection.get();
    const bool slow = IsSlowKind(kind);
    qxString value;
    if (!use ||
        !ReadVariableValue(*use,
                           slow ? "SHOW VARIABLES LIKE 'slow_query_log_file';" : "SHOW VARIABLES LIKE 'general_log_file';",
                           value) ||
        !ResolveLogPath(*use, value))
        return 0;
    (slow ? m_queryLog.slowFile : m_queryLog.generalFile).SetAs(value);
    return 1;
}

// Fills the m_queryLog fields for one kind of log and returns 0 at the first variable that cannot
// be read; fields set before that keep their new values. is516 selects the variable names, and
// without it the destination and file fields are not touched.
int ConnectionMgr::ReadQueryLogVariables(int is516, const char* kind, qxMysql* connection) {
    qxMysql* use = connection ? connection : m_testConnection.get();
    if (!use) return 0;
    const bool slow = IsSlowKind(kind);
    if (is516) {
        if (!ReadLogOutput(kind, use)) return 0;
        // ReadLogOutput must come first, because the field it fills decides whether a file path is
        // read. A log kept only in a table needs none.
        if (BeginsWithFile(slow ? m_queryLog.slowOutput : m_queryLog.generalOutput) && !ReadQueryLogFile(kind, use))
            return 0;
    }
    // Stays null on servers older than 4.0.2, and the on/off field then keeps the value it had.
    const char* statusSql = nullptr;
    if (is516)
        statusSql = slow ? "SHOW VARIABLES LIKE 'slow_query_log';" : "SHOW VARIABLES LIKE 'general_log';";
    else if (use->IsVersion402OrLater())
        statusSql = slow ? "SHOW VARIABLES LIKE 'log_slow_queries';" : "SHOW VARIABLES LIKE 'log';";
    if (statusSql) {
        qxString value;
        if (!ReadVariableValue(*use, statusSql, value)) return 0;
        (slow ? m_queryLog.slowOn : m_queryLog.generalOn) = IsOnValue(value);
    }
    qxString seconds;
    if (!ReadVariableValue(*use, "SHOW VARIABLES LIKE 'long_query_time';", seconds)) return 0;
    std::string normalised;
    // If the server's text is not a plain decimal number, it is shown as it came.
    m_queryLog.longQueryTime.SetAs(NormaliseSeconds(seconds.GetText(), normalised) ? normalised.c_str()
                                                                                     : seconds.GetText());
    // This setting belongs to the slow log, so the general pass leaves it out.
    if (slow && use->IsVersion50OrLater()) {
        qxString value;
        if (!ReadVariableValue(*use, "SHOW VARIABLES LIKE 'log_queries_not_using_indexes';", value)) return 0;
        m_queryLog.notUsingIndexes = IsOnValue(value);
    }
    return 1;
}

int ConnectionMgr::FetchLogDetailsFromMySQL() {
    SetContentType(kTextPlain);
    if (!RequireEditRight() || !ConnectWithFormParams(nullptr, 0, nullptr)) return 1;
    const int is516 = m_testConnection->IsVersion516OrLater();
    // The general log is read only if the slow one succeeded, and the reply is built only from a
    // complete set.
    const int read = ReadQueryLogVariables(is516, "slowquerylog") && ReadQueryLogVariables(is516, "generalquerylog");
    m_testConnection.reset();
    if (!read) {
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.Add("Unable to read the query-log settings of the server.");
        return 1;
    }
    const QueryLogValues& v = m_queryLog;
    // Numbers are sent as quoted strings as well. Text read from the server passes through
    // Escaped, since a quote or backslash in a path would break this hand-built JSON.
    const std::string reply =
        std::string("[{\"IsMySQL516\":\"") + (is516 ? "1" : "0") + "\", \"SlowQueryLogStatus\":\"" +
        std::to_string(v.slowOn) + "\", \"SlowQueryLogDestination\":\"" + Escaped(v.slowOutput) +
        "\", \"SlowQueryLogFile\":\"" + Escaped(v.slowFile) + "\", \"SlowQueryLogQueryTime\":\"" +
        Escaped(v.longQueryTime) + "\", \"SlowQueryLogQueriesNotUsingIndexes\":\"" + std::to_string(v.notUsingIndexes) +
        "\", \"GeneralQueryLogStatus\":\"" + std::to_string(v.generalOn) + "\", \"GeneralQueryLogDestination\":\"" +
        Escaped(v.generalOutput) + "\", \"GeneralQueryLogFile\":\"" + Escaped(v.generalFile) + "\"}]";
    m_bodyKind.SetAs("JSON");
    m_body.Clear();
    m_body.Add(reply.c_str());
    return 1;
}

// Checks the right and the form values before connecting, so a bad destination or time never
// reaches the server. The changes themselves are made by ApplyQueryLogSettings.
int ConnectionMgr::SaveLogDetailsInMySQL() {
    SetContentType(kTextPlain);
    if (!RequireEditRight()) return 1;
    // Logs the text, makes it the whole reply and returns 1, so each check can return it directly.
    auto refuse = [&](const char* text) {
        qxLogError(kSource, __LINE__, -1, FormLogName(), "%s", text);
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.Add(text);
        return 1;
    };
    std::string logOutput, longQueryTime;
    if (!MergeLogOutputs(m_request->GetParam("slowquerylogdestination")->GetText(),
                         m_request->GetParam("generalquerylogdestination")->GetText(), logOutput))
        return refuse("Log destination must be FILE, TABLE, NONE or a comma-separated list of them.");
    const char* seconds = m_request->GetParam("longquerytime")->GetText();
    // An empty time is allowed: longQueryTime then stays empty and the server's value is not
    // changed.
    if (*seconds && !NormaliseSeconds(seconds, longQueryTime))
        return refuse("Long query time must be a number of seconds.");
    if (!ConnectWithFormParams(nullptr, 0, nullptr)) return 1;
    if (!m_testConnection->IsVersion516OrLater()) {
        m_testConnection.reset();
        return refuse("Query-log settings can be changed only on MySQL 5.1.6 and later.");
    }
    // Gives 1 for success, -1 when the reply is already written and 0 for a failure that still
    // needs the general text below.
    const int applied = ApplyQueryLogSettings(logOutput, longQueryTime);
    m_testConnection.reset();
    if (applied == -1) return 1;  // refused, reply written
    if (!applied) {
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.Add(kSaveFailed);
        return 1;
    }
    // Replaces anything the earlier steps left in the body.
    m_body.Clear();
    m_body.Add("Log details saved in MySQL successfully");
    return 1;
}

// Needs an open m_testConnection and values already checked by SaveLogDetailsInMySQL. The right to
// move log files is settled before the first SET GLOBAL, so that refusal changes nothing. After
// that each statement takes effect at once: if a later one fails, the earlier ones stay in force.
int ConnectionMgr::ApplyQueryLogSettings(const std::string& logOutput, const std::string& longQueryTime) {
    qxMysql& connection = *m_testConnection;
    const qxString* slowPath = m_request->GetParam("slowquerylogpath");
    const qxString* generalPath = m_request->GetParam("generalquerylogpath");
    const bool anyPath = slowPath->GetLength() > 0 || generalPath->GetLength() > 0;
    // One filled status parameter is enough for both logs to be switched, and an empty one then
    // means OFF. With neither filled, both switches stay as they are.
    const bool anyStatus =
        m_request->GetParam("logstatus")->GetLength() > 0 || m_request->GetParam("generalquerylogstatus")->GetLength() > 0;
    struct FileSetting {
        bool wanted;
        const qxString* path;
        const char* variable;
    } files[] = {
        {anyPath && strncasecmp(m_request->GetParam("slowquerylogdestination")->GetText(), "FILE", 4) == 0, slowPath,
         "slow_query_log_file"},
        {anyPath && strncasecmp(m_request->GetParam("generalquerylogdestination")->GetText(), "FILE", 4) == 0,
         generalPath, "general_log_file"},
    };
    // mysqld writes wherever its log file variables point: moving them is an administrator's
    // call. Posting back the path the server already uses changes nothing and needs no more.
    UserMgr users(nullptr, 0);
    if (!users.ValidateAction(m_sessionKey, UserMgr::kAllPermissions)) {
        for (const FileSetting& file : files) {
            if (!file.wanted) continue;
            qxString current;
            const std::string sql = std::string("SHOW VARIABLES LIKE '") + file.variable + "';";
            // If the current path cannot be read, an unchanged path cannot be recognised, so
            // nothing is applied and the caller sends its general failure text.
            if (!ReadVariableValue(connection, sql.c_str(), current)) return 0;
            qxString resolved;
            resolved.SetAs(current);
            // The form may hold either spelling: ReadQueryLogFile shows the resolved path, while
            // the variable itself may hold another form. A match with either means that the file
            // is not being moved.
            if (strcmp(file.path->GetText(), current.GetText()) == 0 ||
                (ResolveLogPath(connection, resolved) && strcmp(file.path->GetText(), resolved.GetText()) == 0))
                continue;
            const char* refusal = "Only an administrator may change the log file paths of a server.";
            qxLogError(kSource, __LINE__, -1, FormLogName(), "%s", refusal);
            m_status.SetAs("FAILURE");
            m_body.Clear();
            m_body.Add(refusal);
            return -1;
        }
    }
    // A refused statement answers what the server said, with the variable it set and, where
    // the server names it, the reason in our words.
    auto run = [&](const std::string& sql) {
        if (connection.Query(sql.c_str()) != 0) return true;
        const int error = connection.GetErrorNumber();
        // "SET GLOBAL " is 11 characters long, so each statement passed in must begin with exactly
        // that. From "SET GLOBAL log_output = 'FILE';" the two steps leave "log_output".
        std::string variable = sql.substr(11);  // after "SET GLOBAL "
        variable = variable.substr(0, variable.find(' '));
        qxString reason;
        if (error == 1227)  // ER_SPECIFIC_ACCESS_DENIED_ERROR
            reason.Sprintf("The monitoring account may not set %s: it needs SUPER (MySQL 8: SUPER or "
                           "SYSTEM_VARIABLES_ADMIN). The server said: %s (%d)",
                           variable.c_str(), connection.GetErrorText(), error);
        else if (variable == "slow_query_log_file" || variable == "general_log_file")
            reason.Sprintf("The server refused the path of %s: %s (%d). Please check that the path is valid and "
                           "writable by the server.",
                           variable.c_str(), connection.GetErrorText(), error);
        else
            reason.Sprintf("The server refused %s: %s (%d)", variable.c_str(), connection.GetErrorText(), error);
        qxLogError(kSource, __LINE__, -1, FormLogName(), "SaveLogDetailsInMySQL: %s", reason.GetText());
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.Add(reason);
        return false;
    };
    // Yields only the two fixed words, so no request text enters the statement.
    auto onOff = [&](const char* parameter) { return IsOn(m_request->GetParam(parameter)) ? "ON" : "OFF"; };
    auto setFile = [&](const FileSetting& file) {
        if (!file.wanted) return true;
        const std::string raw = file.path->GetText();
        // mysql_real_escape_string may double every byte and adds a terminator, hence twice the
        // size plus one. It returns the length written, and resize cuts the buffer to that.
        std::string escaped(raw.size() * 2 + 1, '\0');
        escaped.resize(mysql_real_escape_string(connection.GetHandle(), &escaped[0], raw.c_str(), raw.size()));
        return run(std::string("SET GLOBAL ") + file.variable + " = '" + escaped + "';");
    };
    if (!run("SET GLOBAL log_output = '" + logOutput + "';")) return -1;
    if (anyStatus && !run(std::string("SET GLOBAL slow_query_log = '") + onOff("logstatus") + "';")) return -1;
    if (!setFile(files[0])) return -1;
    // A time of 0 sends no statement, so the server keeps its present value. The number can go in
    // unquoted because NormaliseSeconds leaves only digits and at most one dot.
    if (!longQueryTime.empty() && strtod(longQueryTime.c_str(), nullptr) > 0 &&
        !run("SET GLOBAL long_query_time = " + longQueryTime + ";"))
        return -1;
    // Sent on every save, without regard to anyStatus; a parameter that is neither 1 nor on turns
    // the setting off.
    if (!run(std::string("SET GLOBAL log_queries_not_using_indexes = '") + onOff("logqueriesnotusingindexes") + "';"))
        return -1;
    if (anyStatus && !run(std::string("SET GLOBAL general_log = '") + onOff("generalquerylogstatus") + "';")) return -1;
    if (!setFile(files[1])) return -1;
    return 1;
}
