// ConnectionMgr: where a monitored server keeps its error and audit logs, and whether the path
// the form names can be read by the chosen download mode.
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "querylog/auditlog.h"
#include "querylog/logfilechunks.h"
#include "querylog/showauditlog.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "registry/logpaths.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxfilereader.h"
#include "src/qxgcsclient.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxrdsclient.h"
#include "src/qxsftp.h"
#include "src/qxskyclient.h"
#include "src/qxsshsession.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "connectionmgr";
// Carries its own markup, so AnswerCloudLogTest adds it to the body as it stands, while a
// collected error text goes through Html first.
const char kUnableToConnect[] =
    "Unable to connect. Check <a target='_blank' href='#/settings/showlog'>Qorval.log</a> for more details";
const char kPathInvalid[] = "Log file path invalid: please enter correct path";
const char kPathValid[] = "File path valid!";

// The request parameter, trimmed.
void Trimmed(const qxString* value, qxString& out) {
    // Trim works in place, so the const parameter is copied before it is trimmed.
    out.SetAs(*value);
    out.Trim();
}

}  // namespace

// Returns 1 when the session holds all permissions. Otherwise it logs the refusal, sets FAILURE,
// replaces the body with the refusal text and returns 0, so a caller only has to stop. It asks
// UserMgr directly and does not look at m_localFileRight as MayChooseLocalFiles does.
int ConnectionMgr::RequireLocalFileRight() {
    UserMgr users(nullptr, 0);
    if (users.ValidateAction(m_sessionKey, UserMgr::kAllPermissions)) return 1;
    const char* refusal = "Only an administrator may test local log files.";
    qxLogError(kSource, __LINE__, -1, nullptr, "%s", refusal);
    m_status.SetAs("FAILURE");
    m_body.Clear();
    m_body.Add(refusal);
    return 0;
}

// Opening sentence of m_formProblem in both RefuseLocalFiles and CheckApplyToAllLocalFiles; each
// adds which log, and where needed which server, is concerned.
const char ConnectionMgr::kLocalFilesRefused[] = "Only an administrator may choose local log files.";

// Answers without writing a reply, so callers can word their own refusal. A negative
// m_localFileRight means undecided: the session is then looked up, and the answer is not stored
// here. A value of 0 or more is returned as it is.
int ConnectionMgr::MayChooseLocalFiles() {
    if (m_localFileRight >= 0) return m_localFileRight;
    UserMgr users(nullptr, 0);
    return users.ValidateAction(m_sessionKey, UserMgr::kAllPermissions) ? 1 : 0;
}

const char* ConnectionMgr::AddsLocalFileReading(const ConnectionDetails& record, const ConnectionDetails* stored) {
    // The comparison is exact, so a change of letter case or one extra slash makes a different
    // path.
    auto same = [](const qxString& a, const qxString& b) { return strcmp(a.GetText(), b.GetText()) == 0; };
    // The slow and general logs share one mode, so a change to either path makes the query log
    // count as newly read.
    if (record.fileread_directorsftp == 1 &&
        !(stored && stored->fileread_directorsftp == 1 &&
          same(record.slowQueryLog.slowquery_logpath, stored->slowQueryLog.slowquery_logpath) &&
          same(record.generalQueryLog.generalquery_logpath, stored->generalQueryLog.generalquery_logpath)))
        return "query log";
    if (record.errfileread_directorsftp == 1 &&
        !(stored && stored->errfileread_directorsftp == 1 && same(record.mysqlerr_logpath, stored->mysqlerr_logpath)))
        return "error log";
    if (record.auditfileread_directorsftp == 1 &&
        !(stored && stored->auditfileread_directorsftp == 1 && same(record.audit_logpath, stored->audit_logpath)))
        return "audit log";
    return nullptr;
}

// Returns 1 when the record may go on and 0 when it is refused, with the reason in m_formProblem.
// The records are compared first, so the user's right matters only when a log would newly be read
// locally.
int ConnectionMgr::RefuseLocalFiles(const ConnectionDetails& record, const ConnectionDetails* stored) {
    const char* log = AddsLocalFileReading(record, stored);
    if (!log || MayChooseLocalFiles()) return 1;
    m_formProblem.Sprintf("%s The %s would be read as a file of the Qorval host.", kLocalFilesRefused, log);
    return 0;
}

// Returns 0, with m_formProblem naming the server and the log, at the first tagged server that
// would start reading a local file. Each server is judged by comparing its record with the
// settings applied against its own stored record, so one that already reads the same file locally
// does not block the change.
int ConnectionMgr::CheckApplyToAllLocalFiles(const char* edited) {
    // The server list is built only if the form asks for all tagged servers and the user lacks the
    // right; otherwise there is nothing to check.
    if (!IsApplyToAllRequested() || MayChooseLocalFiles() || !g_ConfigMgr) return 1;
    std::vector<std::string> names;
    GetServersByTags(m_request->GetParam("tags")->GetText(), names, 1);
    for (const std::string& name : names) {
        // The edited server is skipped, with names compared regardless of letter case.
        if (strcasecmp(name.c_str(), edited) == 0) continue;
        ConnectionDetails applied, own;
        ApplySettingsToServer(name.c_str(), applied);
        if (!g_ConfigMgr->GetConnectionDetails(name.c_str(), own)) continue;
        if (const char* log = AddsLocalFileReading(applied, &own)) {
            m_formProblem.Sprintf("%s Applying the settings to all tagged servers would make %s read its %s as a "
                                  "local file.",
                                  kLocalFilesRefused, name.c_str(), log);
            return 0;
        }
    }
    return 1;
}

// Opens the file and then examines the descriptor, so the type test applies to the very file that
// was opened and not to a second lookup of the path. Null, empty, unreadable and non-regular paths
// all give 0.
int ConnectionMgr::IsReadableLocalFile(const char* path) {
    if (!path || !*path) return 0;
    struct stat info;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
    // keeps a FIFO without a writer from hanging the request; the S_ISREG test then turns it down.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The order matters: fstat needs a valid descriptor, and info holds a mode only after fstat
    // has succeeded. A directory can be opened read-only, so S_ISREG is what rejects it.
    const int ok = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (fd >= 0) close(fd);
    return ok;
}

// Tries the path the way the log readers will: form record, SSH session, SFTP, then a real open.
// It returns 1 on every path, because the outcome is carried by m_status and m_body and not by the
// return value.
int ConnectionMgr::TestLogPathOverSsh(const char* path) {
    ConnectionDetails record;
    if (!ReadFormRecord(record)) return 1;
    const char* logName = FormLogName();
    std::unique_ptr<qxSshSession> ssh = OpenFormSsh(record, logName);
    if (!ssh) {
        m_body.Add("\nSSH details are incorrect");
        return 1;
    }
    int ok;
    qxString reason;
    {
        // The enclosing block ends before ssh->Disconnect(), so reader and sftp are destroyed
        // while the session they work on is still connected.
        qxSftp sftp(ssh.get(), g_MainLog, logName);
        ok = sftp.SftpStart();
        if (ok) {
            // Opened as the log readers open it, so a refusal says why and how to fix it.
            FileReaderSFTP reader;
            reader.SetSftp(&sftp);
            qxString file;
            file.SetAs(path);
            ok = reader.Open(file);
            if (ok) {
                reader.Close();
            } else {
                // Names the login for the explanation: user mon on host db1 with port 22 becomes
                // "mon@db1:22".
                qxString account;
                account.Sprintf("%s@%s:%d", record.username_system.GetText(), record.host_system.GetText(),
                                record.port_system);
                DescribeOpenReason(reader, account.GetText(), record.username_system.GetText(), 0, reason);
            }
        }
    }
    ssh->Disconnect();
    if (!ok) m_status.SetAs("FAILURE");
    m_body.Add(ok ? kPathValid : kPathInvalid);
    // Filled only when the open itself failed. If SFTP could not be started, the reply holds just
    // the invalid path text.
    if (reason.GetLength()) {
        m_body.Add("<br/>");
        m_body.Add(reason);
    }
    return 1;
}

// The right is checked before the path is touched, so a session without it gets the same refusal
// whether or not the file exists. RequireLocalFileRight has written the reply by then, hence the
// plain return 1.
int ConnectionMgr::TestLocalLogPath(const char* path) {
    if (!RequireLocalFileRight()) return 1;
    const int ok = IsReadableLocalFile(path);
    if (!ok) m_status.SetAs("FAILURE");
    m_body.Add(ok ? kPathValid : kPathInvalid);
    return 1;
}

// Goes through the whole chain a log reader needs: parse the service account key, obtain a token,
// list entries. The project id comes out of the parsed key, while the instance name comes from the
// form. Returns 0 at the first step that fails.
int ConnectionMgr::TestGcsLogAccess(const char* instance, const char* keyText, int kind, qxString& error) {
    CloudApiRequest request;
    if (!ParseGCSServiceAccount(keyText ? keyText : "", request, error)) return 0;
    request.entry[kGcsInstanceName].SetAs(instance ? instance : "");
    qxString token;
    if (!GenerateGCSAccessToken(request, token, error)) return 0;
    // A token call can succeed and still bring no token. That counts as a failure, and an error
    // text already present is kept.
    if (!token.GetLength()) {
        if (!error.GetLength()) error.SetAs("The token answer holds no access token");
        return 0;
    }
    qxString answer;
    // The listed entries are dropped, since only success matters here. This call is not given
    // error, so if it fails with error still empty, AnswerCloudLogTest falls back to
    // kUnableToConnect.
    return ListGCSLogEntries(token.GetText(), request.entry[kGcsProjectId].GetText(), instance, kind, "all", "all",
                             "", answer);
}

int ConnectionMgr::TestSkyLogAccess(const char* dataSourceId, const char* apiKey, const char* kind, qxString& error) {
    SkyCredentials credentials;
    credentials.serviceSpec.SetAs(dataSourceId ? dataSourceId : "");
    credentials.apiKey.SetAs(apiKey ? apiKey : "");
    if (!GenerateToken(credentials, error)) return 0;
    qxString content;
    QuerySkyLogs(credentials.accessToken.GetText(), dataSourceId, kind, "all", "all", content);
    // The outcome of the query is judged by its content alone: an empty answer is reported as no
    // log file or a wrong datasource id.
    if (!content.GetLength()) {
        error.SetAs("No log file found or invalid server datasource id");
        return 0;
    }
    return 1;
}

// Turns a test result into the reply and returns 1 in both cases, so a handler can return this
// call directly.
int ConnectionMgr::AnswerCloudLogTest(int ok, const qxString& error, const char* success) {
    if (ok) {
        m_body.Add(success);
        return 1;
    }
    m_status.SetAs("FAILURE");
    // The collected text goes through Html before it enters the reply. The temporary string lives
    // until the end of the statement, so its c_str() is valid during Add.
    m_body.Add(error.GetLength() ? Html(error.GetText()).c_str() : kUnableToConnect);
    return 1;
}

// Returns 1 only if both the listing under filter and the download call for names succeed, so a
// listing alone is not enough. A failed call writes the reply here; a failed ReadFormRecord adds
// nothing here. Callers stop on 0 either way.
int ConnectionMgr::ReadFormRdsLogs(int filter, const qxString& names, qxDictionary& files) {
    ConnectionDetails record;
    if (!ReadFormRecord(record)) return 0;
    const qxString markers;
    if (CallRdsApi(record.aws, kRdsListLogFiles, &files, nullptr, nullptr, 0, filter) &&
        CallRdsApi(record.aws, kRdsDownloadLogFile, &files, &names, &markers, 1, kRdsFilterNone))
        return 1;
    m_status.SetAs("FAILURE");
    m_body.Add(kUnableToConnect);
    return 0;
}

// Chooses the test by download mode: rds, direct, gcs or sky, in any letter case. Every other
// value, an empty one included, is tested over SSH.
int ConnectionMgr::TestMySQLErrorLogPath() {
    SetContentType(kTextPlain);
    if (!RequireEditRight()) return 1;
    qxString path;
    Trimmed(m_request->GetParam("mysqlerrlogpath"), path);
    const char* mode = m_request->GetParam("errfile_downloadmode")->GetText();
    if (strcasecmp(mode, "rds") == 0) {
        qxDictionary files(0, qxDictionary::DeleteEntry);
        if (!ReadFormRdsLogs(kRdsFilterError, path, files)) return 1;
        // The verdict rests on this fixed name being among the files, not on the path typed in the
        // form, which is used only for the download call.
        if (files.Find("error/mysql-error.log")) {
            m_body.Add("Error log file read successfully");
        } else {
            m_status.SetAs("FAILURE");
            m_body.Add("Error log not present");
        }
        return 1;
    }
    if (strcasecmp(mode, "direct") == 0) return TestLocalLogPath(path.GetText());
    if (strcasecmp(mode, "gcs") == 0 || strcasecmp(mode, "sky") == 0) {
        ConnectionDetails record;
        if (!ReadFormRecord(record)) return 1;
        qxString error;
        const int ok = strcasecmp(mode, "gcs") == 0
                           ? TestGcsLogAccess(record.gcs_instance_name.GetText(),
                                              record.gcs_private_key_file_content.GetText(), 3, error)
                           : TestSkyLogAccess(record.sky_server_datasource_id.GetText(), record.sky_api_key.GetText(),
                                              "error-log", error);
        return AnswerCloudLogTest(ok, error, "Error log file read successfully");
    }
    return TestLogPathOverSsh(path.GetText());
}

// Works like the error log test, but the modes arrive as digits: "1" is local, "2" RDS and "3"
// sky. Any other value goes over SSH, and there is no gcs branch.
int ConnectionMgr::TestAuditLogPath() {
    SetContentType(kTextPlain);
    if (!RequireEditRight()) return 1;
    qxString path;
    Trimmed(m_request->GetParam("auditLogPath"), path);
    const char* mode = m_request->GetParam("auditFileDownloadMode")->GetText();
    if (strcmp(mode, "2") == 0) {
        qxDictionary files(0, qxDictionary::DeleteEntry);
        if (!ReadFormRdsLogs(kRdsFilterAudit, path, files)) return 1;
        // Either a name that AuditLog recognises or the fixed server_audit.log entry is enough.
        if (AuditLog::IsRdsAuditLogName(files) || files.Find("audit/server_audit.log")) {
            m_body.Add("Audit log file read successfully!");
        } else {
            m_status.SetAs("FAILURE");
            m_body.Add("Audit log not present!");
        }
        return 1;
    }
    if (strcmp(mode, "3") == 0) {
        ConnectionDetails record;
        if (!ReadFormRecord(record)) return 1;
        qxString error;
        const int ok = TestSkyLogAccess(record.sky_server_datasource_id.GetText(), record.sky_api_key.GetText(),
                                        "audit-log", error);
        return AnswerCloudLogTest(ok, error, "Audit log file read successfully");
    }
    if (strcmp(mode, "1") == 0) return TestLocalLogPath(path.GetText());
    return TestLogPathOverSsh(path.GetText());
}

// Serves two kinds of caller. Without a connection it uses m_testConnection and returns the path
// escaped for the JSON reply; with one it returns the plain path. On failure path is left as it
// was.
int ConnectionMgr::GetErrorLogPath(qxString& path, qxMysql* connection) {
    qxMysql* use = connection ? connection : m_testConnection.get();
    qxString value;
    if (!use || !ReadVariableValue(*use, "SHOW VARIABLES LIKE 'log_error';", value) || !ResolveLogPath(*use, value)) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    // Escaped only for the form, where the caller puts the value between quotes in JSON built by
    // hand. A caller with its own connection needs the real path, since an escaped one would no
    // longer name the file.
    if (!connection) value.EscapeJSON();
    path.SetAs(value);
    return 1;
}

// Finds the audit path from the plugin's server variable or, where no plugin is visible, from RDS.
// outputType is filled only for the server audit plugin and otherwise stays as the caller passed
// it. As in GetErrorLogPath, values read from the server are escaped only when no connection is
// given.
int ConnectionMgr::GetAuditLogPath(qxString& path, qxString& error, qxString& outputType, qxMysql* connection) {
    qxMysql* use = connection ? connection : m_testConnection.get();
    if (!use) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    const int kind = ShowAuditLog::GetAuditPluginType(*use, &error);
    if (kind == ShowAuditLog::kNoAuditPlugin) {
        // An RDS instance shows no plugin to its users; its audit files are found through the
        // saved server's AWS keys, or assumed from the instance identifier of the form.
        ConnectionDetails saved;
        const char* name = m_request->GetParam("name")->GetText();
        UserMgr users(nullptr, 0);
        // The server name comes from the request, so access to that server is checked before its
        // stored record, with its AWS keys, is loaded.
        const int haveSaved = *name && g_ConfigMgr && users.HasServerAccessByName(m_sessionKey, name) &&
                              g_ConfigMgr->GetConnectionDetails(name, saved);
        qxString dir;
        // Saved keys take precedence. If they find no audit log the search ends with an error, and
        // the identifier in the form is not tried.
        if (haveSaved && saved.aws.aws_access_key.GetLength()) {
            if (!AuditLog::FindRdsAuditLog(saved, dir)) {
                error.SetAs("Audit plugin not installed on server!");
                return 0;
            }
        } else if (m_request->GetParam("aws_dbidentifier")->GetLength()) {
            // Only the presence of the identifier counts here; its value plays no part in the
            // directory chosen.
            dir.SetAs(AuditLog::GetRdsAuditLogDir());
        } else {
            // Leaves m_status alone; FetchAuditLogPath sets FAILURE itself and supplies a general
            // text if error is empty.
            return 0;
        }
        path.SetAs(dir);
        return 1;
    }
    qxString value;
    // Each plugin keeps its file name in a variable of its own. Any kind other than
    // kServerAuditPlugin is read through audit_log_file.
    const char* sql = kind == ShowAuditLog::kServerAuditPlugin ? "SHOW GLOBAL VARIABLES LIKE 'server_audit_file_path';"
                                                               : "SHOW GLOBAL VARIABLES LIKE 'audit_log_file';";
    if (!ReadVariableValue(*use, sql, value) || !ResolveLogPath(*use, value)) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    if (kind == ShowAuditLog::kServerAuditPlugin &&
        !ReadVariableValue(*use, "SHOW GLOBAL VARIABLES LIKE 'server_audit_output_type';", outputType)) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    if (!connection) {
        value.EscapeJSON();
        outputType.EscapeJSON();
    }
    path.SetAs(value);
    return 1;
}

int ConnectionMgr::FetchErrorLogDetailsFromMySQL() {
    if (!RequireEditRight()) return 1;
    if (!ConnectWithFormParams(nullptr, 0, nullptr)) return 1;
    qxString path;
    const int ok = GetErrorLogPath(path);
    m_testConnection.reset();
    // GetErrorLogPath has already set FAILURE, so only the body needs clearing.
    if (!ok) {
        m_body.Clear();
        return 1;
    }
    m_bodyKind.SetAs("JSON");
    m_body.Add("[{\"MySQLErrorLogPath\":\"");
    m_body.Add(path);
    m_body.Add("\"}]");
    return 1;
}

int ConnectionMgr::FetchAuditLogPath() {
    if (!RequireEditRight()) return 1;
    if (!ConnectWithFormParams(nullptr, 0, nullptr)) {
        m_body.Add("Failed to connect to MySQL server!");
        return 1;
    }
    qxString path, error, outputType;
    const int ok = GetAuditLogPath(path, error, outputType);
    // path, error and outputType are copies, so the connection can be closed before the reply is
    // built.
    m_testConnection.reset();
    if (!ok) {
        m_status.SetAs("FAILURE");
        m_body.Clear();
        m_body.Add(error.GetLength() ? error.GetText() : "Error in fetching audit log path!");
        return 1;
    }
    SetContentType(kApplicationJson);
    m_bodyKind.SetAs("JSON");
    m_body.Add("[{ \"AuditLogPath\": \"");
    m_body.Add(path);
    m_body.Add("\",\"StatusCode\":");
    // StatusCode is 2 when the plugin writes to syslog and 1 otherwise. An empty outputType, as
    // for RDS or the other plugin, therefore gives 1.
    m_body.Add(strcasecmp(outputType.GetText(), "SYSLOG") == 0 ? "2" : "1");
    m_body.Add(" }]");
    return 1;
}
