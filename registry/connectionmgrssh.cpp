// ConnectionMgr: the SSH test of the server form and the acceptance of a changed host key.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "collect/populatesystem.h"
#include "querylog/logfilechunks.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "src/qxdictionary.h"
#include "src/qxfilereader.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxrdsclient.h"
#include "src/qxsftp.h"
#include "src/qxsshchannel.h"
#include "src/qxsshsession.h"
#include "web/usermgr.h"

namespace {

// Serves the server form's checks that reach out to a host or a file: running a command over SSH,
// replacing a stored host key and probing query logs. The handlers check the edit right before
// they read the form, and take the settings to test from ReadFormRecord. The SSH test and the log
// check share OpenFormSsh, which writes the failure reply itself; the host key path opens its own
// session, because it edits the known hosts file around the connect. Handlers return 1 even on
// refusal and report through m_status and m_body.
const char kSource[] = "connectionmgr";
// Connects the session with the record's system settings. 1 or 0.
int ConnectSystem(qxSshSession& session, const ConnectionDetails& record) {
    const char* host = record.host_system.GetText();
    const char* user = record.username_system.GetText();
    // Type 1 selects the private key with its passphrase; any other value falls back to the
    // password.
    if (record.authtype_system == 1)
        return session.ConnectWithKey(host, record.port_system, user, nullptr, record.privatekey_system.GetText(),
                                      record.passphrase_system.GetText(), record.system_connect_timeout);
    return session.ConnectWithPassword(host, record.port_system, user, record.password_system.GetText(),
                                       record.system_connect_timeout);
}

}  // namespace

const char* ConnectionMgr::FormLogName() {
    const char* formName = m_request->GetParam("name")->GetText();
    return *formName ? formName : "Test Connection System";
}

// Gives the caller ownership of a connected session, or null once the failure reply is written, so
// callers just return.
std::unique_ptr<qxSshSession> ConnectionMgr::OpenFormSsh(const ConnectionDetails& record, const char* logName) {
    auto session = std::make_unique<qxSshSession>(g_MainLog, logName);
    if (ConnectSystem(*session, record)) return session;
    m_status.SetAs("FAILURE");
    m_body.Add("Failed to connect to SFTP: ");
    m_body.Add(Html(session->GetErrorText()).c_str());
    return nullptr;
}

// Reduces command output to one printable line: leading blank lines are skipped, tabs become
// spaces, other control characters are dropped, and null gives an empty string. "\r\n
// Account\tlocked. \nbye" is cleared at \r and \n, collects "  Account locked. ", stops at the
// next \n and is trimmed to "Account locked.".
std::string ConnectionMgr::FirstLineOf(const char* text, size_t limit) {
    std::string line;
    for (const char* p = text ? text : ""; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n' || c == '\r') {
            if (line.find_first_not_of(' ') != std::string::npos) break;
            line.clear();
        } else if (c == '\t') {
            line += ' ';
        } else if (c >= 0x20 && c != 0x7f) {
            line += static_cast<char>(c);
        }
    }
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    line.erase(0, first);
    // The limit counts bytes, and a UTF-8 character must stay whole. With limit 4, "abcé" has 5
    // bytes and the one at index 4 is a continuation byte, so cut drops to 3, where the character
    // starts, leaving "abc".
    if (line.size() > limit) {
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        line.resize(cut);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

// Tries SFTP, then a channel that runs date. One message variable holds the outcome: a channel
// failure replaces an SFTP failure, while an SFTP failure alone still fails the test even if date
// works. An empty message means success.
int ConnectionMgr::TestSystemConnection() {
    SetContentType(kTextPlain);
    if (!RequireEditRight()) return 1;
    ConnectionDetails record;
    if (!ReadFormRecord(record)) return 1;
    const char* logName = FormLogName();
    std::unique_ptr<qxSshSession> ssh = OpenFormSsh(record, logName);
    if (!ssh) return 1;
    qxSshSession& session = *ssh;
    const std::string user = record.username_system.GetText();
    std::string message;
    {
        // The inner block ends the SFTP and channel objects before session.Disconnect(), since
        // both were built on a pointer to that session.
        qxSftp sftp(&session, g_MainLog, logName);
        if (!sftp.SftpStart())
            message = std::string(sftp.GetErrorText()) + "\nUser '" + user + "' does not have enough permission to start SFTP.";
        qxSshChannel channel(&session, g_MainLog, logName);
        if (!channel.SshChannelOpen()) {
            message = std::string(channel.GetErrorText()) + "\nUser '" + user +
                      "' does not have enough permission to start remote shell.";
        } else if (!channel.ChannelRequestExec("date +%s")) {
            message = std::string(channel.GetErrorText()) + "\nUser '" + user +
                      "' does not have enough permission to execute the command 'date' in ssh.";
        } else {
            // Accepted is not run: a shell such as nologin takes the request and answers with
            // its refusal. The host collector needs the time the command prints.
            // Such refusals come on standard output or standard error, depending on the shell.
            qxString output, errors;
            int64_t seconds = 0;
            // A negative result means the read itself failed. Text that came back but holds no
            // time is handled next, quoting standard output first and standard error if that is
            // blank.
            const int read = channel.ReadAll(output, &errors);
            if (read < 0) {
                message = std::string(channel.GetErrorText()) + "\nUser '" + user +
                          "' does not have enough permission to execute the command 'date' in ssh.";
            } else if (!PopulateSystem::ParseHostTime(output.GetText(), seconds)) {
                std::string answer = FirstLineOf(output.GetText());
                if (answer.empty()) answer = FirstLineOf(errors.GetText());
                message = "The command 'date +%s' did not answer a time" +
                          (answer.empty() ? std::string(" (no output)") : ": " + answer) + "\nUser '" + user +
                          "' does not have enough permission to execute the command 'date' in ssh.";
            }
        }
    }
    session.Disconnect();
    if (message.empty()) {
        m_body.Add("Test connection successful!");
        return 1;
    }
    qxLogError(kSource, __LINE__, -1, logName, "%s", message.c_str());
    m_status.SetAs("FAILURE");
    m_body.Add(Html(message.c_str()).c_str());
    return 1;
}

// Swaps the stored key of one host: its lines are taken out of the known hosts file, a connect
// records the key the host presents now, and the result stands if that fingerprint equals the one
// sent with the form. Otherwise the old lines are put back. The removal has to come first, or the
// new key would be met by the old entry.
int ConnectionMgr::AcceptHostKey() {
    SetContentType(kTextPlain);
    if (!RequireEditRight()) return 1;
    ConnectionDetails record;
    if (!ReadFormRecord(record)) return 1;
    const std::string wanted = m_request->GetParam("fingerprint")->GetText();
    qxString path;
    if (wanted.empty() || !qxSshSession::GetKnownHostsPath(path)) {
        m_status.SetAs("FAILURE");
        m_body.Add("No host key to accept.");
        return 1;
    }
    const std::string host = record.host_system.GetText();
    // Lines are matched in two forms: for host db1 and port 22 both "[db1]:22 ..." and the
    // portless "db1 ..." are taken out. The trailing space keeps "db1" from matching "db10", and
    // "[db1]:2222 ..." stays.
    const std::string marker = "[" + host + "]:" + std::to_string(record.port_system) + " ";
    // The file without the host's line; the connect below keeps the key it is shown.
    std::string kept, removed;
    {
        std::ifstream in(path.GetText());
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, marker.size(), marker) == 0 || line.compare(0, host.size() + 1, host + " ") == 0)
                removed += line + "\n";
            else
                kept += line + "\n";
        }
    }
    // Writes beside the real file and renames over it, so a reader finds the old or the new
    // content, not half of it. Closing before good() brings out flush errors such as a full disk;
    // the rename is then skipped and the old file stays.
    auto write = [&](const std::string& text) {
        const std::string temp = std::string(path.GetText()) + ".tmp";
        std::ofstream out(temp, std::ios::trunc);
        out << text;
        out.close();
        return out.good() && rename(temp.c_str(), path.GetText()) == 0;
    };
    if (!write(kept)) {
        m_status.SetAs("FAILURE");
        m_body.Add("Unable to update the known hosts file.");
        return 1;
    }
    qxSshSession session(g_MainLog, "AcceptHostKey");
    const int connected = session.SshConnect(host.c_str(), record.port_system, record.username_system.GetText(),
                                             record.system_connect_timeout);
    const std::string shown = session.GetHostKeyFingerprint();
    session.Disconnect();
    if (!connected || shown != wanted) {
        // Rewriting the whole file also drops a key the connect has just stored. The host's
        // earlier lines move to the end.
        write(kept + removed);  // the earlier key stays the trusted one
        m_status.SetAs("FAILURE");
        m_body.Add(shown.empty() ? "Unable to read the host key." : "The host now presents another key: ");
        if (!shown.empty()) m_body.Add(Html(shown.c_str()).c_str());
        return 1;
    }
    qxString line;
    line.Sprintf("Host key of [%s]:%d accepted: %s", host.c_str(), record.port_system, shown.c_str());
    qxLogMsg(line.GetText());
    m_body.Add("Host key accepted.");
    return 1;
}

// Checks that the enabled query logs can be read in the way the form selects: "rds", "gcs" or
// "sky" through a cloud service, "direct" on the local disk, and any other mode over SFTP. Each
// branch ends in its own reply.
int ConnectionMgr::TestQueryLogPath() {
    SetContentType(kTextPlain);
    if (!RequireEditRight()) return 1;
    qxString slowPath, generalPath;
    slowPath.SetAs(*m_request->GetParam("slowquerylogpath"));
    generalPath.SetAs(*m_request->GetParam("generalquerylogpath"));
    slowPath.Trim();
    generalPath.Trim();
    // Read as numbers: "1" is on, while empty or non-numeric text gives 0 and counts as off.
    const int slowOn = atoi(m_request->GetParam("sq_logstatus")->GetText()) != 0;
    const int generalOn = atoi(m_request->GetParam("gq_logstatus")->GetText()) != 0;
    if (!slowOn && !generalOn) {
        m_status.SetAs("FAILURE");
        m_body.Add("Please enable any of the logs to check if the files can be read");
        return 1;
    }
    const char* mode = m_request->GetParam("fileread_downloadmode")->GetText();
    if (strcasecmp(mode, "rds") == 0) {
        // The instance's log files through Amazon's interface: the list, then the two named
        // files from their start; the logs switched on must be among the names returned.
        ConnectionDetails record;
        if (!ReadFormRecord(record)) return 1;
        qxDictionary listed(0, qxDictionary::DeleteEntry);
        qxDictionary portions(0, qxDictionary::DeleteEntry);
        qxString files;
        files.Sprintf("%s,%s", slowPath.GetText(), generalPath.GetText());
        const qxString markers("0");
        // The download is tried only after the list succeeded. It is given both paths, joined by a
        // comma, even if one log is switched off.
        if (!CallRdsApi(record.aws, kRdsListLogFiles, &listed, nullptr, nullptr, 0, kRdsFilterNone) ||
            !CallRdsApi(record.aws, kRdsDownloadLogFile, &portions, &files, &markers, 0, kRdsFilterNone)) {
            m_status.SetAs("FAILURE");
            m_body.Add("Unable to connect. Check <a target='_blank' href='#/settings/showlog'>Qorval.log</a> for more "
                       "details");
            return 1;
        }
        // A name counts as present if either call returned it. The names looked up are fixed ones,
        // not the paths typed in the form.
        auto present = [&](const char* name) { return listed.Find(name) != nullptr || portions.Find(name) != nullptr; };
        if ((slowOn && !present("slowquery/mysql-slowquery.log")) || (generalOn && !present("general/mysql-general.log"))) {
            m_status.SetAs("FAILURE");
            m_body.Add("Log file not present");
            return 1;
        }
        m_body.Add("Query Log files read successfully");
        return 1;
    }
    if (strcasecmp(mode, "gcs") == 0 || strcasecmp(mode, "sky") == 0) {
        // Google Cloud Logging lists both kinds; the MariaDB cloud service is asked only for the
        // slow log.
        ConnectionDetails record;
        if (!ReadFormRecord(record)) return 1;
        const int gcs = strcasecmp(mode, "gcs") == 0;
        // One row per log: on says whether to ask, kind is 1 for slow and 2 for general, and
        // unreadable is the fallback text when no reason came back.
        struct CloudLog {
            int on;
            int kind;
            const char* unreadable;
        } cloudLogs[] = {
            {slowOn, 1, "Unable to read Slow Query Log. Check <a target='_blank' href='#/settings/showlog'>Qorval.log</a> for more details"},
            {generalOn && gcs, 2, "Unable to read General Query Log. Check <a target='_blank' href='#/settings/showlog'>Qorval.log</a> for more details"},
        };
        for (const CloudLog& log : cloudLogs) {
            if (!log.on) continue;
            qxString error;
            const int ok = gcs ? TestGcsLogAccess(record.gcs_instance_name.GetText(),
                                                  record.gcs_private_key_file_content.GetText(), log.kind, error)
                               : TestSkyLogAccess(record.sky_server_datasource_id.GetText(),
                                                  record.sky_api_key.GetText(), "slow-query-log", error);
            if (!ok) {
                m_status.SetAs("FAILURE");
                // The reason returned by the check is escaped; the fallback is a literal with a
                // link in it and must go out as it is. The temporary from Html() lives until the
                // Add call ends.
                m_body.Add(error.GetLength() ? Html(error.GetText()).c_str() : log.unreadable);
                return 1;
            }
        }
        m_body.Add("Query Log files read successfully");
        return 1;
    }
    struct Log {
        int on;
        const qxString* path;
        const char* invalid;
    } logs[] = {
        {slowOn, &slowPath, "Slow query log file path invalid: please enter correct path"},
        {generalOn, &generalPath, "General query log file path invalid: please enter correct path"},
    };
    if (strcasecmp(mode, "direct") == 0) {
        // A local file of the server running Qorval: administrators only, regular files only,
        // and the answer says no more than whether it can be read.
        if (!RequireLocalFileRight()) return 1;
        for (const Log& log : logs) {
            if (log.on && !IsReadableLocalFile(log.path->GetText())) {
                m_status.SetAs("FAILURE");
                m_body.Add(log.invalid);
                return 1;
            }
        }
        m_body.Add("File paths are valid!");
        return 1;
    }
    ConnectionDetails record;
    if (!ReadFormRecord(record)) return 1;
    const char* logName = FormLogName();
    std::unique_ptr<qxSshSession> ssh = OpenFormSsh(record, logName);
    if (!ssh) return 1;
    qxSshSession& session = *ssh;
    for (const Log& log : logs) {
        if (!log.on) continue;
        // reader is declared after sftp and so is destroyed before it; the pointer given to
        // SetSftp() stays valid for the reader's whole life.
        qxSftp sftp(&session, g_MainLog, logName);
        // Opened as the log readers open it, so a refusal says why and how to fix it.
        FileReaderSFTP reader;
        reader.SetSftp(&sftp);
        const int started = sftp.SftpStart();
        if (!started || !reader.Open(*log.path)) {
            m_status.SetAs("FAILURE");
            m_body.Add(log.invalid);
            // There is a reason to describe only if the open was attempted; when SFTP itself did
            // not start, the reply keeps to the path text.
            if (started) {
                qxString account, reason;
                account.Sprintf("%s@%s:%d", record.username_system.GetText(), record.host_system.GetText(),
                                record.port_system);
                DescribeOpenReason(reader, account.GetText(), record.username_system.GetText(), 0, reason);
                m_body.Add("<br/>");
                m_body.Add(reason);
            }
            return 1;
        }
        reader.Close();
    }
    m_body.Add("File paths are valid!");
    return 1;
}
