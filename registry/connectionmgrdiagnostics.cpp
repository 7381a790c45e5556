// ConnectionMgr: the diagnostics report of a server and the export of its long-running-query
// log, both sent as downloads, and the count that tells the page whether the log has rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <locale.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxcsv.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxnormalize.h"
#include "src/qxredact.h"
#include "src/qxsqlite.h"
#include "src/qxutil.h"
#include "web/downloads.h"
#include "web/role.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "connectionmgr";
// Full width of a banner line. The frame line keeps it too: "* " and " *" take 4 of the 73 columns
// and 69 stars fill the rest.
const int kBannerWidth = 73;

// Report lines end in CR LF whatever the platform, because the text is sent as a download and not
// shown in a page.
void Line(qxString& out, const char* text) {
    out.Add(text);
    out.Add("\r\n");
}

// A null value prints as an empty one, so the label still appears and the report keeps its shape.
void Item(qxString& out, const char* label, const char* value) {
    out.Add(label);
    out.Add(value ? value : "");
    out.Add("\r\n");
}

// Exactly 1 counts as on. Any other number, also a non-zero one such as 2, prints "No".
void YesNo(qxString& out, const char* label, int value) { Item(out, label, value == 1 ? "Yes" : "No"); }

void Duration(qxString& out, const char* label, int64_t seconds) {
    qxString text;
    FormatSeconds(seconds, text);
    Item(out, label, text.GetText());
}

// long_query_time as stored: whole seconds as any duration ("2 minute(s)"), a fraction as it
// stands ("0.25 second(s)").
void LongQueryTime(qxString& out, const char* label, const char* seconds) {
    // Skips the leading digits. Where the scan stops decides the format: at the end of the text it
    // was a whole number, at a dot or another character it was not.
    const char* c = seconds;
    while (*c >= '0' && *c <= '9') ++c;
    // At least one digit, nothing after the digits, and at most nine of them. "120" goes to
    // Duration as 120 seconds; "0.25" stops at the dot and is printed as it stands; an empty text
    // fails the first test and prints as "0 second(s)".
    if (c > seconds && !*c && c - seconds <= 9) {
        Duration(out, label, strtoll(seconds, nullptr, 10));
        return;
    }
    qxString text;
    text.Sprintf("%s second(s)", *seconds ? seconds : "0");
    Item(out, label, text.GetText());
}

void Seconds(qxString& out, const char* label, int seconds) {
    qxString text;
    text.Sprintf("%d Seconds", seconds);
    Item(out, label, text.GetText());
}

void Title(qxString& out, const char* title) {
    out.Add(title);
    out.Add(": \r\n");
}

void EndSection(qxString& out) { out.Add("\r\n"); }

// One inner banner line: "* *", the text (centred or after one blank), "* *".
void BannerText(qxString& out, const char* text, int centred) {
    // 73 columns less the two "* *" borders leave 67. "Ulmira" has 6 characters, so (67 - 6) / 2 =
    // 30 blanks go before it. The line is then 39 long, and 70 - 39 = 31 blanks follow before the
    // right border.
    const int inner = kBannerWidth - 6;
    int length = static_cast<int>(strlen(text));
    int left = centred ? (inner - length) / 2 : (length ? 1 : 0);
    // The text must fit: up to 67 characters when centred, 66 otherwise, since one blank goes
    // before it. The padding below is an unsigned count, and a longer text would make it wrap
    // around to a huge number.
    std::string line = "* *" + std::string(left, ' ') + text;
    line += std::string(kBannerWidth - 3 - line.size(), ' ') + "* *";
    Line(out, line.c_str());
}

// SFTP is the fallback: 0 and any value other than 1 and 2 end there.
const char* ReadFrom(int kind) {
    return kind == 1 ? "Local Path" : kind == 2 ? "RDS/Aurora (Using API)" : "SFTP";
}

// The section of a log the server reads: its switch and, when on, where and what it reads.
void LogFileSection(qxString& out, const char* title, const char* label, int status, int readFrom,
                    const qxString& path) {
    Title(out, title);
    YesNo(out, label, status);
    // The mode and the path are printed when the switch is on, so settings left over from a log
    // that was switched off do not appear in the report.
    if (status == 1) {
        Item(out, "Read File From = ", ReadFrom(readFrom));
        Item(out, "File Path = ", path.GetText());
    }
    EndSection(out);
}

// The name and the tags of the report: backslash and double quote escaped.
void Escaped(const qxString& text, qxString& out) {
    // Emptying out first lets the caller use one buffer for several texts. It also means that text
    // and out must be two different strings. The input a"b comes out as a\"b.
    out.Clear();
    for (const char* p = text.GetText(); *p; ++p) {
        if (*p == '\\' || *p == '"') out.Add("\\", 1);
        out.Add(p, 1);
    }
}

// The column aliases are more than headings: IsTimeColumn and WriteLongQueryCsv compare them by
// name to pick the time format and the treatment of the statement. Renaming `Query` here alone
// would let statements through without redaction. Both joins are inner, so a snapshot without a
// row in long_query_log is left out.
const char kLongQuerySql[] =
    "SELECT threadid AS `Thread ID`, user AS `User`, host AS `Host`, db as `Db`, uptime AS `Start Time`, "
    "querytime AS `Time`, query AS `Query`, state AS `State`, action AS 'Action', timestamp AS 'Action Taken At' "
    "FROM query_snapshot qs join query_master qm on qs.id = qm.id join long_query_log lq on qs.pkeyid = lq.id";

// Opens the server's sniffer.data for reading; a missing file is not created.
int OpenSnifferData(const ConnectionDetails& record, qxSQLiteDB& file, const char* caller) {
    // The path is built before the checks so that the log line can show it. A record without a
    // directory is refused before the open, as its path would point to /sniffer.data at the root.
    qxString path;
    path.Sprintf("%s/%s", record.directoryPath.GetText(), "sniffer.data");
    if (!record.directoryPath.GetLength() ||
        !OpenSQLiteDB(path.GetText(), file, g_MainLog, 1, nullptr, record.name.GetText(), 0)) {
        qxLogError(kSource, __LINE__, -1, record.name.GetText(), "%s: Unable to open SQLite DB -- %s", caller,
                   path.GetText());
        return 0;
    }
    return 1;
}

// The columns of the long-query file that hold a time (Unix seconds in the store).
bool IsTimeColumn(const char* name) { return strcmp(name, "Start Time") == 0 || strcmp(name, "Action Taken At") == 0; }

}  // namespace

// Formats settings into out and sends nothing; GetDiagnostics does the sending. Sections are
// written field by field, so a new setting does not appear until a line for it is added here. Most
// details hang on their section's switch being 1.
void ConnectionMgr::BuildDiagnostics(const ConnectionDetails& r, qxString& out) {
    out.Clear();
    std::string stars(kBannerWidth, '*');
    std::string starLine = "* " + std::string(kBannerWidth - 4, '*') + " *";
    Line(out, stars.c_str());
    Line(out, starLine.c_str());
    BannerText(out, "Ulmira", 1);
    BannerText(out, "Connection Diagnostic Info", 1);
    BannerText(out, "This file contains basic information about your server, and can", 0);
    BannerText(out, "be safely transmitted to Drevon Inc. for debugging.", 0);
    BannerText(out, "NOTE THAT THIS FILE DOES NOT CONTAIN ANY SENSITIVE INFORMATION.", 0);
    BannerText(out, "", 0);
    Line(out, starLine.c_str());
    Line(out, stars.c_str());
    out.Add("\r\n");

    // One scratch buffer serves several items: Item appends its content to the report at once, so
    // it can be overwritten for the next one.
    qxString text;
    Escaped(r.name, text);
    Item(out, "Name = ", text.GetText());
    Escaped(r.tags, text);
    Item(out, "Tags = ", text.GetText());
    YesNo(out, "Notify when server restarts = ", r.notify_server_restart);
    YesNo(out, "Notify when server configuration changes = ", r.notify_server_configuration_change);
    EndSection(out);

    Title(out, "MySQL Server Details");
    YesNo(out, "Is Replication Slave = ", r.is_repl);
    // "Direct" covers every kind that is neither tunnel nor SSL. The authentication lines further
    // down follow the same value, so a direct connection gets neither of them.
    int kind = r.mysql.GetConnectionType();
    Item(out, "Connection Type = ", kind == qxMysqlParams::Tunnel ? "SSH Tunnel" : kind == qxMysqlParams::SSL ? "SSL Encryption" : "Direct");
    Seconds(out, "MySQL Connection Timeout = ", r.mysql.GetConnectTimeout());
    if (kind == qxMysqlParams::Tunnel)
        Item(out, "Authentication Type = ", r.GetSettingInt(12) == qxSshParams::AuthKey ? "key" : "Password");
    if (kind == qxMysqlParams::SSL) YesNo(out, "Use SSL Authentication = ", r.GetSettingInt(76));
    EndSection(out);

    Title(out, "SSH Server Details");
    YesNo(out, "Is SSH Enabled = ", r.is_sshneeded);
    if (r.is_sshneeded == 1) {
        Item(out, "OS of the Host = ", r.server_os.GetText());
        YesNo(out, "Use same as Tunnel details = ", r.same_as_tunnel);
        Seconds(out, "Connection Timeout = ", r.system_connect_timeout);
    }
    EndSection(out);

    Title(out, "Data Collection Options");
    YesNo(out, "Collect Data from this server = ", r.is_capture);
    if (r.is_capture == 1) {
        Duration(out, "Data Collection Interval = ", r.capture_interval);
        Duration(out, "Data Retention Time Frame = ", r.purging_limit);
        // The buffer still holds the escaped tags from the top of the report. Without this, a
        // server with no base time would print its tags as "Base Time".
        text.Clear();
        if (r.base_time != 0) {
            // A text read away from the form: the time names this machine's zone.
            FormatLocalTime(r.base_time, " %a %b %d,%Y %X %p", text);
            text.Add(" ");
            AppendLocalZoneName(r.base_time, text);
        }
        Item(out, "Base Time = ", text.GetText());
    }
    EndSection(out);

    const SlowQueryLogLocation& slow = r.slowQueryLog;
    const GeneralQueryLogLocation& general = r.generalQueryLog;
    Title(out, "Log Settings");
    // One switch for two logs: the section opens when either the slow log or the general log is
    // monitored, and each log then reports its own state below.
    int logs = slow.slowquery_logstatus == 1 || general.generalquery_logstatus == 1;
    YesNo(out, "Enable Query Log Monitoring = ", logs);
    if (logs) {
        // Compares the whole word without regard to case. The log's path line depends on it, since
        // a log written to a table has no file to name.
        int slowFile = strcasecmp(slow.slowquery_destination.GetText(), "FILE") == 0;
        int generalFile = strcasecmp(general.generalquery_logdestination.GetText(), "FILE") == 0;
        if (slowFile || generalFile) Item(out, "Read File From = ", ReadFrom(r.fileread_directorsftp));
        YesNo(out, "Slow Query Log Enabled = ", slow.slowquery_logstatus);
        if (slow.slowquery_logstatus == 1) {
            Item(out, "Slow Query Log Destination = ", slow.slowquery_destination.GetText());
            if (slowFile) Item(out, "Slow Query Log Path = ", slow.slowquery_logpath.GetText());
            LongQueryTime(out, "Long Query Time = ", slow.slowquery_longquerytime.GetText());
            YesNo(out, "Log Queries not using Indexes = ", slow.slowquery_logqueriesnotusingindexes);
        }
        Item(out, "General Query Log Enabled = ", general.generalquery_logstatus != 0 ? "Yes" : "No");
        if (general.generalquery_logstatus == 1) {
            Item(out, "General Query Log Destination = ", general.generalquery_logdestination.GetText());
            if (generalFile) Item(out, "General Query Log Path = ", general.generalquery_logpath.GetText());
        }
    }
    EndSection(out);

    const SnifferSettings& s = r.sniffer;
    Title(out, "Sniffer Settings");
    YesNo(out, "Enable Sniffing = ", s.sniffer_status);
    if (s.sniffer_status == 1) {
        int mode = s.sniffer_is_processlist;
        Item(out, "Sniffing Mode = ", mode == 1 ? "Processlist" : mode == 2 ? "Performance Schema" : "MySQL Proxy");
        // In mode 2 the interval is stored in minutes, in the other modes in seconds: 5 becomes
        // 300 seconds for Performance Schema and stays 5 for Processlist. The cast comes before
        // the multiplication, so a large interval cannot overflow an int.
        Duration(out, "Sniffing Time Interval = ", static_cast<int64_t>(s.sniffer_interval) * (mode == 2 ? 60 : 1));
        Duration(out, "Data Retention Time Frame = ", s.sniffer_purgelimit);
        Item(out, "Client User = ", s.sniffer_user.GetText());
        Item(out, "Client Host = ", s.sniffer_host.GetText());
        Duration(out, "Minimum Time Taken = ", s.sniffer_timetaken);
        Item(out, "Queries Starting With = ", s.sniffer_query.GetText());
        YesNo(out, "Monitoring Long Query = ", s.sniffer_ismonitor_longquery);
        if (s.sniffer_ismonitor_longquery == 1) {
            Duration(out, "Long Running Query Time = ", s.sniffer_longquery_time);
            Line(out, s.sniffer_ismonitor_lockedquery == 1 ? "Monitor Long lasting locks = Yes"
                                                           : "Monitor Long lasting locks = No");
            int action = s.sniffer_longquery_action;
            // An action outside 1 to 3 prints an empty value, not a guess.
            Item(out, "Action to be taken = ",
                 action == 1 ? "Notify" : action == 2 ? "Kill" : action == 3 ? "Notify and Kill" : "");
            Item(out, "Ignore User = ", s.sniffer_ignoreuser.GetText());
            Item(out, "Ignore Host = ", s.sniffer_ignorehost.GetText());
            Item(out, "Ignore Queries = ", s.ignore_queries.GetText());
        }
    }
    EndSection(out);

    LogFileSection(out, "MySQL Error Log Settings", "Enable Error Log Monitoring = ", r.errorlog_status,
                   r.errfileread_directorsftp, r.mysqlerr_logpath);
    LogFileSection(out, "Audit Log Settings", "Enable Audit Log Monitoring = ", r.auditlog_status,
                   r.auditfileread_directorsftp, r.audit_logpath);

    Title(out, "Deadlock Settings");
    YesNo(out, "Enable Deadlock Monitoring = ", r.deadlockmonitor_status);
    EndSection(out);

    Title(out, "Notification Settings");
    YesNo(out, "Enable SMTP = ", r.is_sendmail);
    YesNo(out, "Enable SNMP = ", r.is_sendtrap);
    YesNo(out, "Enable Slack = ", r.issend_slack);
    YesNo(out, "Enable Pager Duty = ", r.issend_pagerduty);
    YesNo(out, "Write To Syslog = ", r.write_to_syslog);
    // The repeat count and the "stable" notice matter once an alert can leave by some channel, so
    // they are left out when all five are off.
    if (r.is_sendmail == 1 || r.is_sendtrap == 1 || r.issend_slack == 1 || r.issend_pagerduty == 1 ||
        r.write_to_syslog == 1) {
        text.Sprintf("%d time(s)", r.notify_down_count);
        Item(out, "Send notification when alert-able = ", text.GetText());
        YesNo(out, "Notify when stable = ", r.notify_back_up);
    }
    EndSection(out);

    Title(out, "Monitor and Advisor Settings");
    qxString groups;
    CounterMgr* counters = CounterMgr::PeekInstance();
    std::string list = r.group_configuration.GetText();
    size_t start = 0;
    int first = 1;
    while (start < list.size()) {
        // Walks a comma-separated list of group ids. For "3,7" the first turn takes "3" and moves
        // start to 2, the second finds no comma, takes "7" up to the end and moves start past the
        // list, which ends the loop. Pieces that are empty or blank are skipped and add no comma
        // to the output.
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string id = list.substr(start, end - start);
        start = end + 1;
        if (id.find_first_not_of(' ') == std::string::npos) continue;
        qxString name;
        // The counter manager may not exist; the ids then have no names to show, but the report is
        // still built.
        if (counters) counters->GetGroupName(atoi(id.c_str()), name);
        if (!first) groups.Add(", ");
        groups.Add(name);
        first = 0;
    }
    Item(out, "Disable Groups = ", groups.GetText());
    EndSection(out);

    Title(out, "Real-Time Settings");
    Item(out, "Real-Time Mode = ", r.realtimemode == 1 ? "ProcessList" : "Performance Schema");
    EndSection(out);
}

// Shared entry check of the download handlers: finds the server named in the request and tests the
// session's access to it. On 0 the failure reply is already set, so the caller just returns, and
// record must not be used.
int ConnectionMgr::FindDownloadServer(const char* caller, ConnectionDetails& record) {
    const char* name = m_request->GetParam("_servername")->GetText();
    UserMgr users(nullptr, 0);
    // An unknown name and a server this session may not see end in the same message, so the reply
    // does not tell the user which of the two it was. The short-circuit also keeps g_ConfigMgr
    // from being used while it is null.
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(name, record) ||
        !users.HasServerAccessByName(m_sessionKey, name)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Connection with name '%s' not found", caller, name);
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.AddSprintf("Connection with name '%s' not found", name);
        return 0;
    }
    return 1;
}

int ConnectionMgr::GetDiagnostics() {
    ConnectionDetails record;
    if (!FindDownloadServer("GetDiagnostics", record)) return 0;
    qxString report, headers;
    BuildDiagnostics(record, report);
    DispositionHeaders(m_request->GetParam("_servername")->GetText(), ".txt", headers);
    m_request->SendResponse(report.GetText(), static_cast<int>(report.GetLength()), "text/plain", headers.GetText(), 0, 0);
    // The report went out through SendResponse and not through m_status and m_body, and this flag
    // records that.
    m_replySent = 1;
    return 1;
}

// Builds the whole file in memory and returns 0 after logging when the store cannot be opened,
// prepared or read to the end. After a failure partway through, csv holds the rows read so far;
// the caller must drop it.
int ConnectionMgr::WriteLongQueryCsv(const ConnectionDetails& record, qxString& csv, int showLiterals) {
    const char* server = record.name.GetText();
    qxSQLiteDB file;
    if (!OpenSnifferData(record, file, "ExportLongRunningQueryLog")) return 0;
    // db works on file, so file has to be declared first: locals are destroyed in reverse order,
    // and the store must outlive the object that uses it.
    qxSQLite db(file, server);
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, kLongQuerySql)) {
        qxLogError(kSource, __LINE__, -1, server, "ExportLongRunningQueryLog: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        return 0;
    }
    qxString separator, terminator;
    GetCsvSeparators(separator, terminator);
    int columns = sqlite3_column_count(stmt);
    csv.Clear();
    qxCsvWriter writer(csv, separator.GetText(), terminator.GetText());
    // The time cells are this machine's local time; their headings name its zone once, so the
    // cells stay plain times a spreadsheet reads ("Start Time (Europe/Berlin)").
    qxString zone, heading;
    AppendLocalZoneLabel(static_cast<int64_t>(time(nullptr)), zone);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        if (IsTimeColumn(name)) {
            heading.Sprintf("%s (%s)", name, zone.GetText());
            writer.Field(heading);
        } else {
            writer.Field(name);
        }
    }
    writer.EndRecord();
    qxString value, statement;
    int ok;
    // Step gives 0 on an error, while the end of the rows is a success whose last result is not
    // SQLITE_ROW. Keeping ok apart from the loop's end is what lets the code below tell a complete
    // export from a broken one.
    while ((ok = db.Step(&stmt, 0)) && db.GetLastResult() == SQLITE_ROW) {
        for (int i = 0; i < columns; ++i) {
            const char* text = db.GetText(&stmt, i);
            const char* name = sqlite3_column_name(stmt, i);
            if (!text) {
                // An SQL NULL is spelled out, which keeps it apart from an empty text in the file.
                value.SetAs("(n/a)");
            } else if (IsTimeColumn(name)) {
                // Local time of this machine, whose zone the heading names.
                const int64_t seconds = strtoll(text, nullptr, 10);
                FormatLocalTime(seconds, " %b  %d, %y %X", value);
            } else if (strcmp(name, "Query") == 0) {
                // As the process list shows a statement: never a password clause's secret, and
                // its literals only to a user with the show-literals right.
                value.SetAs(text + strspn(text, " \t\r\n"));
                RedactSecrets(value);
                if (!showLiterals) {
                    // The buffer is shared by all rows; emptying it makes sure nothing of the
                    // previous statement can remain in this cell.
                    statement.Clear();
                    NormalizeQuery(value.GetText(), value.GetLength(), statement, INT_MAX / 2);
                    value.SetAs(statement);
                }
            } else {
                // Passes the byte count along, so the length comes from the store and not from a
                // search for the first zero byte.
                value.SetAs(text, db.GetBytes(&stmt, i));
            }
            writer.Field(value);
        }
        writer.EndRecord();
    }
    if (!ok)
        qxLogError(kSource, __LINE__, -1, server, "ExportLongRunningQueryLog: Unable to execute SQLite statement -- %s",
                   db.GetErrorText());
    db.Finalize(&stmt);
    return ok;
}

int ConnectionMgr::ExportLongRunningQueryLog() {
    if (!RequireTab(Role::kProcesslistTab)) return 0;
    ConnectionDetails record;
    if (!FindDownloadServer("ExportLongRunningQueryLog", record)) return 0;
    int showLiterals;
    {
        // The block ends the life of this UserMgr before the export starts, so it is not held
        // while the log is read.
        UserMgr users(nullptr, 0);
        showLiterals = users.ValidateAction(m_sessionKey, UserMgr::kShowLiterals);
    }
    qxString csv;
    // Nothing has been sent up to here, so a failed read can still be answered with a message
    // instead of a file that breaks off halfway.
    if (!WriteLongQueryCsv(record, csv, showLiterals)) {
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.Add("The long running query log could not be read. Please check Qorval.log for details.");
        return 0;
    }
    qxString headers;
    DispositionHeaders(m_request->GetParam("_servername")->GetText(), "_LongQueryLog.csv", headers);
    m_request->SendResponse(csv.GetText(), static_cast<int>(csv.GetLength()), "text/csv", headers.GetText(), 0, 0);
    m_replySent = 1;
    return 1;
}

// The body is what the page reads; the return value is the number of rows. A return of 0 can mean
// an empty log as well as a failure, and m_status tells them apart.
int ConnectionMgr::GetLongRunningQueryCount() {
    if (!RequireTab(Role::kProcesslistTab)) return 0;
    ConnectionDetails record;
    if (!FindDownloadServer("GetLongRunningQueryCount", record)) return 0;
    const char* server = record.name.GetText();
    // -1 stands for "could not be read" and survives each failure below, while 0 is a real answer.
    int64_t count = -1;
    // A server whose sniffer never ran has no sniffer.data: nothing is recorded, no fault.
    qxString path;
    path.Sprintf("%s/%s", record.directoryPath.GetText(), "sniffer.data");
    struct stat st;
    // Just "no such file" counts as an empty log. Another stat error, such as a denied directory,
    // goes on to the open, which logs it and leaves count at -1. errno is read straight after
    // stat, before another call can change it.
    if (record.directoryPath.GetLength() && stat(path.GetText(), &st) != 0 && errno == ENOENT) {
        count = 0;
    } else {
        qxSQLiteDB file;
        if (OpenSnifferData(record, file, "GetLongRunningQueryCount")) {
            qxSQLite db(file, server);
            sqlite3_stmt* stmt = nullptr;
            if (!db.Prepare(&stmt, "SELECT COUNT(*) as `Count` FROM long_query_log")) {
                qxLogError(kSource, __LINE__, -1, server,
                           "GetLongRunningQueryCount: Unable to prepare SQLite statement -- %s", db.GetErrorText());
            } else if (!db.Step(&stmt, 0)) {
                qxLogError(kSource, __LINE__, -1, server,
                           "GetLongRunningQueryCount: Unable to execute SQLite statement -- %s", db.GetErrorText());
            } else {
                // A step that succeeds without giving a row is taken as zero rows, not as a
                // failure.
                count = db.GetLastResult() == SQLITE_ROW ? db.GetInt64(&stmt, 0) : 0;
            }
            db.Finalize(&stmt);
        }
    }
    m_body.Clear();
    if (count < 0) {
        m_status.SetAs("FAILURE");
        m_body.Add("The long running query log could not be read. Please check Qorval.log for details.");
        return 0;
    }
    SetContentType(kTextPlain);
    if (count > 0) {
        // A marker, not the count: 57 rows give the body "1" and the return value 57. Recorded
        // rows win over the switch, so a log filled earlier is still offered after monitoring was
        // turned off.
        m_body.Add("1");
    } else if (record.sniffer.sniffer_ismonitor_longquery) {
        m_body.Add("No long running queries are recorded.");
    } else {
        m_body.Add("Long running query monitoring is not enabled for this server.");
    }
    return count > 0 ? static_cast<int>(count) : 0;
}
