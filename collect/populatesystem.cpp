// PopulateSystem: a Linux host's figures over SSH and SFTP into system.data.
#include "collect/populatesystem.h"

#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "alerts/eventmgr.h"
#include "collect/collectionproblems.h"
#include "collect/historymgr.h"
#include "collect/udomgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxcloudcommon.h"
#include "src/qxhttpclient.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxprocparsers.h"
#include "src/qxrdsclient.h"
#include "src/qxsftp.h"
#include "src/qxsshchannel.h"
#include "src/qxsshsession.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "populatesystem";
// Stands in for a disk figure that could not be had. It is stored like a value, and
// CheckBinlogDiskUsageSupport compares against it to tell a filled slot from an empty one.
const char kNotAvailable[] = "(n/a)";

// StoreAll pairs names and values by index, so this order must match the array
// UpdateSystemTableSysCpuInfo builds: the first seven fields of the parsed cpu array, then the
// count from its element 10.
const char* const kCpuNames[] = {
    "Qorval.System.Cpu.sys_cpu_user",   "Qorval.System.Cpu.sys_cpu_nice", "Qorval.System.Cpu.sys_cpu_system",
    "Qorval.System.Cpu.sys_cpu_idle",   "Qorval.System.Cpu.sys_cpu_iowait", "Qorval.System.Cpu.sys_cpu_hi",
    "Qorval.System.Cpu.sys_cpu_si",     "Qorval.System.Cpu.sys_cpu_count",
};
// Same order as the eight elements that ParseProcMeminfo fills; moving a name here without moving
// the value stores a figure under the wrong metric.
const char* const kMemNames[] = {
    "Qorval.System.Mem.sys_mem_total",  "Qorval.System.Mem.sys_mem_free",    "Qorval.System.Mem.sys_mem_buffers",
    "Qorval.System.Mem.sys_mem_cached", "Qorval.System.Mem.sys_mem_available", "Qorval.System.Swp.sys_swp_total",
    "Qorval.System.Swp.sys_swp_free",   "Qorval.System.Swp.sys_swp_cached",
};
const char* const kProcNames[] = {"Qorval.System.Mem.proc_mem_vmrss", "Qorval.System.Swp.proc_swp_vmsize"};
const char* const kIoNames[] = {"Qorval.System.Io.blocks_in", "Qorval.System.Io.blocks_out"};
const char* const kVersionNames[] = {"Qorval.System.General.version"};
const char* const kLoadNames[] = {"Qorval.System.LoadAvg.last_1_min", "Qorval.System.LoadAvg.last_5_min",
                                  "Qorval.System.LoadAvg.last_15_min"};
// Storing order of the disk slots, and their name suffixes.
const int kDiskSlotOrder[] = {PopulateSystem::kSlotMysql, PopulateSystem::kSlotInnodb, PopulateSystem::kSlotTmpdir,
                              PopulateSystem::kSlotBinlog};
// Indexed by the slot number, not by the position in kDiskSlotOrder: the two lists have tmpdir and
// innodb the other way round.
const char* const kSlotSuffix[] = {"mysql", "tmpdir", "innodb", "binlog"};
// Indexed by the figure number, so the order has to agree with kFree, kFreePercent, kTotal and
// kUsed.
const char* const kFigureNames[] = {"sys_disk_free", "sys_disk_freepercent", "sys_disk_total", "sys_disk_used"};

// The name for log lines, or null for a server without one. The pointer refers to the text inside
// the ConnectionDetails, so it is good only while that name is unchanged.
const char* ServerName(const ConnectionDetails& server) {
    return server.name.GetLength() ? server.name.GetText() : nullptr;
}

// True only for a non-empty run of decimal digits. A sign or a lone "-", which df prints for a
// figure it does not know, is refused.
bool IsDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        // The cast matters: isdigit is undefined for negative values, and a plain char above 127
        // can be negative.
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Splits at runs of white space and never yields an empty token. A line of blanks gives an empty
// vector, which ParseDfListing relies on to drop such lines.
std::vector<std::string> SplitBlanks(const std::string& line) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) ++i;
        // Trailing blanks bring i to the end with nothing collected; without this test an empty
        // token would be added.
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// The first place from index from on where three whole numbers and a percentage follow each
// other: total, used, available, capacity. -1 when there is none.
int FindFigures(const std::vector<std::string>& tokens, size_t from) {
    // Searching for the pattern instead of taking fixed columns copes with blanks in the
    // file-system name: "my disk 1000 400 600 40% /" from index 1 matches at index 2. The bound
    // keeps tokens[i + 3] inside the vector.
    for (size_t i = from; i + 3 < tokens.size(); ++i) {
        const std::string& pct = tokens[i + 3];
        if (IsDigits(tokens[i]) && IsDigits(tokens[i + 1]) && IsDigits(tokens[i + 2]) && pct.size() >= 2 &&
            pct.back() == '%' && IsDigits(pct.substr(0, pct.size() - 1)))
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// Type 1 logs in with a key pair, type 2 with a password. With another value no attempt is made
// and 0 is returned, which ConnectToSsh handles like a refused connection.
int ConnectSystemSsh(qxSshSession& session, const ConnectionDetails& s) {
    if (s.authtype_system == 1)
        return session.ConnectWithKey(s.host_system.GetText(), s.port_system, s.username_system.GetText(),
                                      s.publickey_system.GetText(), s.privatekey_system.GetText(),
                                      s.passphrase_system.GetText(), s.system_connect_timeout);
    if (s.authtype_system == 2)
        return session.ConnectWithPassword(s.host_system.GetText(), s.port_system, s.username_system.GetText(),
                                           s.password_system.GetText(), s.system_connect_timeout);
    return 0;
}

// Nothing is opened or connected here; that is left to CreateConfigTables and the first cycle. The
// collector keeps a reference to server, which therefore has to outlive it, and the SFTP and
// channel objects are both handed the raw pointer of the session made just before them.
PopulateSystem::PopulateSystem(ConnectionDetails& server) : m_server(server) {
    m_serverName.SetAs(server.name);
    m_sshSession = std::make_unique<qxSshSession>(g_MainLog, ServerName(server));
    m_sftp = std::make_unique<qxSftp>(m_sshSession.get(), g_MainLog, ServerName(server));
    m_sshChannel = std::make_unique<qxSshChannel>(m_sshSession.get(), g_MainLog, ServerName(server));
    m_currentTimestampId = 0;
}

PopulateSystem::~PopulateSystem() {
    // What this collector could not read is its own: a collector made later finds out again.
    CollectionProblems::Forget(m_server.directoryId.GetText());
    // Done while the session still owns the socket: once a descriptor is closed, the system may
    // give its number to an unrelated file or connection.
    m_cutter.Remove(m_sshSocket);
    // The SFTP and channel objects hold a raw pointer to the session, so they have to go before
    // it.
    m_sftp.reset();
    m_sshChannel.reset();
    m_sshSession.reset();
}

// Polls the stop event without waiting. Before CreateConfigTables has supplied an event the answer
// is "not stopped".
int PopulateSystem::Stopped() const { return m_stopEvent && m_stopEvent->Wait(0) ? 1 : 0; }

int PopulateSystem::OpenSystemData() {
    qxString path;
    path.Sprintf("%s/%s", m_server.directoryPath.GetText(), "system.data");
    if (!OpenSnapshotDB(path)) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "%s", path.GetText());
        return 0;
    }
    // A busy wait on the file ends as soon as the collection thread is stopped.
    m_db.SetBusyHandler(HistoryBusyHandler);
    return 1;
}

// Has to succeed before the first PopulatingStart: it supplies the stop event, makes the tables,
// and loads the last values and start time that the cycles compare with. Returns 0 when the file
// cannot be opened or its tables cannot be created.
int PopulateSystem::CreateConfigTables(qxEvent* stopEvent) {
    m_stopEvent = stopEvent;
    m_serverName.SetAs(m_server.name);
    // Handed over before the first connection attempt, which only comes with the first cycle.
    m_sshChannel->SetStopEvent(stopEvent);
    m_sshSession->SetStopEvent(stopEvent);
    if (!OpenSystemData()) return 0;
    if (!CreateTables()) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "Create config tables(system)");
        CloseSnapshotDB();
        return 0;
    }
    LoadLastValues();
    // Seeds the restart check in TimeStampTableSystem from the stored history, so the first cycle
    // already has a start time to compare with if one was recorded.
    m_lastStartTime = GetLastConnectedStartTime();
    // The first cycle goes on with this connection; the pages the load read are given back.
    EndCycleFile(1);
    PublishLastValues(m_server, kSystemSide);
    if (m_server.is_rds == 3) {
        // A key that cannot be read shows up in the cloud calls that need it.
        qxString error;
        ParseGCSServiceAccount(m_server.gcs_private_key_file_content.GetText(), m_gcsAccount, error);
    } else if (m_server.is_rds == 4) {
        // Only copied here; the access token is generated from these at each cycle in
        // PopulateSkyMetrics.
        m_skyCredentials.serviceSpec.SetAs(m_server.sky_server_datasource_id);
        m_skyCredentials.apiKey.SetAs(m_server.sky_api_key);
    }
    return 1;
}

// Runs one collection cycle, choosing the source by server_os. An operating system text that
// matches none of the four stores nothing and still returns 1.
int PopulateSystem::PopulatingStart() {
    // Tells "the host answered" apart from "the cycle was stored": a Linux cycle can return 1 with
    // just a bare timestamp row, so PopulateLinuxMetrics sets this itself, while for the providers
    // it simply equals the result.
    m_roundReachedHost = 0;
    // Kept open since the last cycle that succeeded, with its statements.
    if (!m_db.GetHandle() && !OpenSystemData()) return 0;
    // The file is closed here because this early return bypasses EndCycleFile.
    if (Stopped()) {
        CloseSnapshotDB();
        return 0;
    }
    int result = 1;
    const char* os = m_server.server_os.GetText();
    if (strcasecmp(os, "linux") == 0) {
        // The result is not needed: when the connection fails m_sshConnected stays 0, and
        // PopulateLinuxMetrics then records the host as not reached.
        if (!m_sshConnected) ConnectToSsh();
        result = PopulateLinuxMetrics();
        if (!result) qxLogError(kSource, __LINE__, -1, ServerName(m_server), "PopulatingStart -linux metrics error");
    } else {
        // The providers' calls end within about a second of a stop, and reuse the connection
        // of the call before.
        qxHttpClient::StopScope stopScope(&PopulateSystem::CloudStopCheck, this);
        // Both scopes last until the end of this branch, so they cover every request the chosen
        // provider's method makes.
        qxHttpClient::ReuseScope reuse(m_httpKeeper);
        if (strcasecmp(os, "rds") == 0) {
            result = m_roundReachedHost = PopulateRdsMetrics();
            if (!result) qxLogError(kSource, __LINE__, -1, ServerName(m_server), "PopulatingStart -aws metrics error");
        } else if (strcasecmp(os, "gcs") == 0) {
            result = m_roundReachedHost = PopulateGcsMetrics();
            if (!result) qxLogError(kSource, __LINE__, -1, ServerName(m_server), "PopulatingStart - gcs metrics error");
        } else if (strcasecmp(os, "sky") == 0) {
            result = m_roundReachedHost = PopulateSkyMetrics();
            if (!result) qxLogError(kSource, __LINE__, -1, ServerName(m_server), "PopulatingStart - sky metrics error");
        }
    }
    // Reached after failed cycles too, with the result passed on, since it decides whether the
    // file stays open for the next cycle.
    EndCycleFile(result);
    return result;
}

// ---------------------------------------------------------------------------------------------
// SSH

int PopulateSystem::ConnectToSsh() {
    const ConnectionDetails& s = m_server;
    // Everything that works on the old session is shut down before the session itself is
    // disconnected. The same steps serve the first connection and a reconnect after a failed read.
    m_sftp->Stop();
    m_sshChannel->Close();
    m_cutter.Remove(m_sshSocket);
    // Forgotten at once, so that if the new attempt fails, neither the next call nor the
    // destructor removes a descriptor number that is no longer ours.
    m_sshSocket = -1;
    m_sshSession->Disconnect();
    int connected = 0;
    // When the collector is stopping no attempt is made, and control falls into the failure branch
    // with connected still 0.
    if (!Stopped()) connected = ConnectSystemSsh(*m_sshSession, s);
    if (!connected) {
        qxLogError(kSource, __LINE__, -1, ServerName(s), "ConnectToSsh: Unable to connect to SSH for server %s",
                   s.name.GetText());
        // A stop is not the host's fault, so it is not recorded as a collection problem.
        if (!Stopped()) SetHostProblem("ssh", "could not connect over SSH", "");
        m_sshConnected = 0;
        return 0;
    }
    m_sshSocket = m_sshSession->GetSocket();
    m_cutter.Add(m_sshSocket);
    // Without SFTP no /proc file can be read, so the link counts as down even though the SSH login
    // worked. The session and its socket stay registered until the next call here, or the
    // destructor, takes them down.
    if (!m_sftp->SftpStart()) {
        m_sshConnected = 0;
        qxLogError(kSource, __LINE__, -1, ServerName(s), "ConnectToSsh: %s", m_sftp->GetErrorText());
        SetHostProblem("ssh", "SFTP could not start", m_sftp->GetErrorText());
        return 0;
    }
    // Cleared only when both the login and SFTP have succeeded, since failures of either are
    // recorded under the same "ssh" part.
    CollectionProblems::Clear(s.directoryId.GetText(), "ssh");
    m_sshConnected = 1;
    return 1;
}

// Records a problem under the given part, the key that a later success uses to clear it. The text
// reads like "could not connect over SSH as user@host:22: reason"; the reason may be null or
// empty, and then the colon is left off as well.
void PopulateSystem::SetHostProblem(const char* part, const char* what, const char* reason) {
    const ConnectionDetails& s = m_server;
    qxString text;
    text.Sprintf("%s as %s@%s:%d", what, s.username_system.GetText(), s.host_system.GetText(), s.port_system);
    if (reason && *reason) text.AddSprintf(": %s", reason);
    // Without the pid file only the mysqld process's figures (/proc/<pid>/status) go unread;
    // without the SSH link every host figure does.
    const char* reads = strcmp(part, "pidfile") == 0 ? "Qorval.System.Mem.proc_" : "Qorval.System.";
    CollectionProblems::Set(s.directoryId.GetText(), part, "System", reads, text.GetText());
}

// Returns 1 when the command was started and its output read. The exit status is not consulted, so
// a command that failed on the host can still give 1; callers judge by the output. After a failed
// read, out may not be empty.
int PopulateSystem::RunCommand(const char* command, qxString& out) {
    out.Clear();
    if (!m_sshChannel->Reopen() || !m_sshChannel->ChannelRequestExec(command)) return 0;
    int n = m_sshChannel->ReadAll(out);
    // Closed after each command; the next call begins with Reopen on the same session.
    m_sshChannel->Close();
    return n < 0 ? 0 : 1;
}

// Accepts exactly one positive whole number with optional white space around it: "1700000000\n"
// gives 1700000000, while a sentence, a negative number or "1700000000 x" gives 0. A null output
// is treated as empty, and seconds is 0 whenever the method fails.
int PopulateSystem::ParseHostTime(const char* output, int64_t& seconds) {
    seconds = 0;
    const char* p = output ? output : "";
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    int64_t value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        // At most 18 digits are taken. The largest such number is below 10^18, well within
        // int64_t, so the multiplication on the next line cannot overflow.
        if (digits >= 18) return 0;
        value = value * 10 + (*p - '0');
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    // The *p test refuses text left over after the number, so a message that merely begins with
    // digits is not taken for a time.
    if (!digits || *p || value <= 0) return 0;
    seconds = value;
    return 1;
}

// Looks through the text of /proc/stat line by line for "btime " and leaves the check of the
// number to ParseHostTime. Without such a line, or with null text, it returns 0 and seconds is 0.
int PopulateSystem::ParseBootTime(const char* procStat, int64_t& seconds) {
    seconds = 0;
    for (const char* line = procStat ? procStat : ""; *line;) {
        const char* end = strchr(line, '\n');
        if (!end) end = line + strlen(line);
        // The line must be longer than the six characters of the prefix, so that there is at least
        // one character to parse.
        if (end - line > 6 && strncmp(line, "btime ", 6) == 0) {
            std::string text(line + 6, end);
            int64_t value = 0;
            if (ParseHostTime(text.c_str(), value)) {
                seconds = value;
                return 1;
            }
            // The first btime line decides; a malformed one is not made up for by a later line.
            return 0;
        }
        // A last line without a newline leaves line on the terminating zero, which ends the loop.
        line = *end ? end + 1 : end;
    }
    return 0;
}

// Failures come in two kinds. If the command cannot be run, the link is marked down and the next
// cycle reconnects; if it runs but gives no time, the link is kept, because SFTP may work for an
// account that has no usable shell.
int PopulateSystem::GetUnixTimeStamp(qxString& out) {
    if (!m_sshConnected) return 0;
    if (!RunCommand("date +%s", out)) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "GetUnixTimeStamp: %s", m_sshChannel->GetErrorText());
        m_sshConnected = 0;
        return 0;
    }
    // An account whose shell cannot run commands answers with its refusal: no host time, so
    // no start time either (the cycle stores the disconnected row).
    int64_t seconds = 0;
    if (!ParseHostTime(out.GetText(), seconds)) {
        std::string shown(out.GetText());
        // Only the first line of the answer is logged, cut to 200 characters, so that a long login
        // banner does not fill the log.
        const size_t end = shown.find_first_of("\r\n");
        if (end != std::string::npos) shown.resize(end);
        if (shown.size() > 200) shown.resize(200);
        qxLogError(kSource, __LINE__, -1, ServerName(m_server),
                   "GetUnixTimeStamp: 'date +%%s' did not answer a time (the account cannot run commands?): %s",
                   shown.c_str());
        // The caller also looks at the length of out, so the refusal text must not stay in it.
        out.Clear();
        return 0;
    }
    // Written back from the parsed number, which strips the newline that date appends.
    out.Sprintf("%" PRId64, seconds);
    return 1;
}

// Reads one file over SFTP. Any failure, even of a single file, makes a new connection.
int PopulateSystem::GetFileFromProc(const char* path, qxString& out) {
    out.Clear();
    if (m_sftp->GetFileAsString(path, out)) return 1;
    qxLogError(kSource, __LINE__, -1, ServerName(m_server), "GetFileFromProc: %s", m_sftp->GetErrorText());
    // The next read gets a fresh session.
    ConnectToSsh();
    // Still 0 after a successful reconnect: the file is not read again in this call.
    // m_sshConnected now tells how the new attempt went.
    return 0;
}

// Returns 1 when a positive pid was read. m_mysqlPid is written only then, so after a failed read
// the pid of an earlier cycle stays in place and PopulateLinuxMetrics goes on using it.
int PopulateSystem::GetMysqlPid() {
    qxString path;
    if (g_ConfigMgr) g_ConfigMgr->GetMySQLPidFile(m_server.name.GetText(), path);
    if (!path.GetLength()) return 0;
    qxString text;
    // An account that may not read the pid file meets the same refusal every cycle: it is
    // logged here, once, with the path and the reason, and again only when either changes (the
    // SFTP object's own line is not written for this read).
    qxLogger* sftpLogger = m_sftp->GetLogger();
    m_sftp->SetLogger(nullptr);
    const int read = m_sftp->GetFileAsString(path.GetText(), text);
    // Put back before the result is looked at, so that both paths below leave the SFTP object
    // logging as before.
    m_sftp->SetLogger(sftpLogger);
    if (!read) {
        qxString what;
        what.Sprintf("the MySQL pid file %s could not be read over SFTP", path.GetText());
        SetHostProblem("pidfile", what.GetText(), m_sftp->GetErrorText());
        // Path and reason together form the key for the log-once rule; a change in either one
        // makes a different text.
        std::string problem = std::string(path.GetText()) + "\n" + m_sftp->GetErrorText();
        if (problem != m_pidFileProblem) {
            m_pidFileProblem.swap(problem);
            qxLogError(kSource, __LINE__, -1, ServerName(m_server),
                       "GetMysqlPid: Unable to read the MySQL pid file '%s' over SFTP as %s@%s:%d -- %s (not logged "
                       "again until the path or the reason changes)",
                       path.GetText(), m_server.username_system.GetText(), m_server.host_system.GetText(),
                       m_server.port_system, m_sftp->GetErrorText());
        }
        return 0;
    }
    // Forgetting the old problem on success means that the same failure is logged anew if it comes
    // back later.
    m_pidFileProblem.clear();
    CollectionProblems::Clear(m_server.directoryId.GetText(), "pidfile");
    long pid = strtol(text.GetText(), nullptr, 10);
    // strtol gives 0 for text that does not start with a number, so an empty or garbled pid file
    // ends here.
    if (pid <= 0) return 0;
    m_mysqlPid.Sprintf("%ld", pid);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// One Linux cycle

int PopulateSystem::PopulateLinuxMetrics() {
    // Gathers all texts and figures first and writes them afterwards in one transaction. Returns 1
    // when the cycle was stored, including the case where the host did not answer and just a
    // timestamp went in; 0 on a stop or when storing failed.
    qxString hostTime;
    int reachable = 0;
    qxString uptimeText, statText, memText, versionText, loadText, vmstatText, statusText;

    if (Stopped()) return 0;
    if (m_sshConnected) {
        // These five files are required. The chain ends at the first one that fails, after
        // GetFileFromProc has tried one reconnect, so an unreachable host does not cost five
        // connect time-outs.
        reachable = GetFileFromProc("/proc/uptime", uptimeText) && !Stopped() &&
                    GetFileFromProc("/proc/stat", statText) && !Stopped() &&
                    GetFileFromProc("/proc/meminfo", memText) && !Stopped() &&
                    GetFileFromProc("/proc/version", versionText) && !Stopped() &&
                    GetFileFromProc("/proc/loadavg", loadText);
    }
    if (Stopped()) return 0;
    if (reachable) {
        // The host's boot time is its /proc/stat's btime (seconds since the epoch, proc(5)): the
        // host time handed on is that plus the whole seconds of its uptime, so the start time
        // stored is btime itself. Only a host without it is asked for its clock ("date +%s"),
        // which starts a shell there.
        double up[2] = {0, 0};
        qxString uptimeCopy;  // the reader empties what it reads
        uptimeCopy.SetAs(uptimeText);
        ParseTwoDoubles(uptimeCopy, up);
        int64_t boot = 0;
        if (ParseBootTime(statText.GetText(), boot) && up[0] >= 0) {
            // For example, btime 1700000000 and an uptime of 3600.52 give 1700003600;
            // TimeStampTableSystem takes off the same truncated 3600 and gets 1700000000 again, so
            // the start time does not wander from cycle to cycle.
            hostTime.Sprintf("%" PRId64, boot + static_cast<int64_t>(up[0]));
        } else if (!GetUnixTimeStamp(hostTime) || !hostTime.GetLength()) {
            reachable = 0;
        }
        if (Stopped()) return 0;
    }
    qxString now;
    // A host that did not answer is not asked again this cycle: each further read would open a
    // new session and wait out its connect time-out again.
    if (!reachable) {
        // The clock of the collector's own machine, not the host's. The row carries neither a
        // start time nor an uptime, which marks the server as not connected at that moment.
        now.Sprintf("%ld", static_cast<long>(time(nullptr)));
        if (!AddTimestamp(now, nullptr, nullptr)) {
            qxLogError(kSource, __LINE__, -1, ServerName(m_server), "%s", m_db.GetText());
            return 0;
        }
        // Storing the row is all that was possible, so the cycle counts as done;
        // m_roundReachedHost is still 0 and shows that the host was not reached.
        return 1;
    }
    m_roundReachedHost = 1;
    // Unlike the five files above this one is optional: a failure does not end the cycle.
    GetFileFromProc("/proc/vmstat", vmstatText);
    if (Stopped()) return 0;
    // The return value is not needed, as the test below looks at m_mysqlPid itself, which may
    // still hold the pid of an earlier cycle.
    GetMysqlPid();
    if (Stopped()) return 0;

    int statusRead = 0;
    if (m_mysqlPid.GetLength()) {
        qxString path;
        path.Sprintf("/proc/%s/status", m_mysqlPid.GetText());
        statusRead = GetFileFromProc(path.GetText(), statusText);
        if (Stopped()) return 0;
    }
    // Taken right after the /proc reads, so the time spent on the disk figures below does not
    // shift the timestamp of the row.
    now.Sprintf("%ld", static_cast<long>(time(nullptr)));

    double uptime[2] = {0, 0};
    ParseTwoDoubles(uptimeText, uptime);
    qxString cpu[11];
    ParseProcStat(statText, cpu);
    qxString mem[8];
    ParseProcMeminfo(memText, mem);
    qxString io[2];
    ParseProcVmstat(vmstatText, io);
    qxString version[2];
    ParseNameAndVersion(versionText, version);
    qxString load[3];
    ParseThreeFields(loadText, load);
    DiskUsageFigures disk;
    // Done before the transaction begins, because it may go to the host and to the MySQL server,
    // and the file should not be locked during such waits. The result can be ignored: slots that
    // were not read already hold "(n/a)".
    GetDiskUsage(disk);
    qxString proc[2];
    if (statusRead) {
        ParseProcStatus(statusText, proc);
    } else {
        // Both process figures are stored as -1 when the status file was not read, which keeps
        // them apart from a real zero.
        proc[0].SetAs("-1");
        proc[1].SetAs("-1");
    }

    HandleTransaction(kBegin);
    // The timestamp row has to come first, as the values after it belong to that row. The chain
    // stops at the first step that fails.
    int ok = TimeStampTableSystem(now, hostTime, uptime[0]) && UpdateSystemTableSysCpuInfo(cpu) &&
             UpdateSystemTableSysMemInfo(mem) && UpdateSystemTableProcMemInfo(proc) && UpdateSystemTableSysIoInfo(io) &&
             UpdateSystemTableSysVerInfo(version) && UpdateSystemTableSysLoadAvgInfo(load) &&
             UpdateSystemTableDiskUsage(disk);
    // A stop noticed before the commit discards the whole cycle. Publishing waits until the commit
    // has succeeded, so other readers are not shown values that were rolled back.
    if (ok && !Stopped() && HandleTransaction(kEnd)) {
        PublishLastValues(m_server, kSystemSide);
        return 1;
    }
    // After the rollback a bare timestamp is added on its own, so the moment is still recorded,
    // and the cycle is reported as failed.
    HandleTransaction(kRollback);
    if (!AddTimestamp(now, nullptr, nullptr))
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "%s", m_db.GetText());
    return 0;
}

int PopulateSystem::TimeStampTableSystem(const qxString& now, const qxString& hostTime, double uptime) {
    // Truncated the same way as when PopulateLinuxMetrics built hostTime, so that the two cancel
    // out exactly.
    const int64_t uptimeSeconds = static_cast<int64_t>(uptime);
    const int64_t start = strtoll(hostTime.GetText(), nullptr, 10) - uptimeSeconds;
    qxString uptimeMs;
    // Stored in milliseconds, whereas the start time stays in seconds.
    uptimeMs.Sprintf("%" PRId64, uptimeSeconds * 1000);
    qxString startText;
    startText.Sprintf("%" PRId64, start);

    const ConnectionDetails& s = m_server;
    const int anyChannel = s.is_sendmail == 1 || s.is_sendtrap == 1 || s.write_to_syslog == 1 ||
                           s.issend_slack == 1 || s.issend_pagerduty == 1;
    const int64_t nowSeconds = now.ToInt64();
    // Notifies only if the start time moved forward by more than 3 seconds, an earlier one is
    // known, and the start lies within the last capture interval. With a previous start of
    // 1700000000, a new one of 1700005000 and an interval of 60, a cycle at 1700005040 notifies
    // and one at 1700005100 does not. The small tolerance matters when the host time comes from
    // "date", since clock minus truncated uptime can vary by a second.
    if (s.notify_server_restart == 1 && anyChannel && g_ConfigMgr && g_ConfigMgr->GetDisableAllNotification() == 0 &&
        m_lastStartTime > 0 && start - m_lastStartTime > 3 && nowSeconds - start <= s.capture_interval && s.eventMgr)
        s.eventMgr->ProcessServerRestartNotification(startText, 1);

    if (!AddTimestamp(now, &startText, &uptimeMs)) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "TimeStampTableSystem");
        return 0;
    }
    // Moved only once the row is in. From then on the same start time gives a difference of 0, so
    // a restart is not notified again.
    m_lastStartTime = start;
    return InsertSnapshot("Qorval.System.General.uptime", uptimeMs, 1) ? 1 : 0;
}

// Stores values[i] under names[i] and stops at the first failure. What was inserted before it is
// not undone here; the rollback in PopulateLinuxMetrics takes care of that. wantDiff is passed on
// for every value.
int PopulateSystem::StoreAll(const char* operation, const char* const* names, qxString* values, int count,
                             int wantDiff) {
    for (int i = 0; i < count; ++i) {
        if (!InsertSnapshot(names[i], values[i], wantDiff)) {
            qxLogError(kSource, __LINE__, -1, ServerName(m_server), "%s", operation);
            return 0;
        }
    }
    return 1;
}

int PopulateSystem::UpdateSystemTableSysCpuInfo(qxString cpu[11]) {
    qxString values[8];
    for (int i = 0; i < 7; ++i) values[i].SetAs(cpu[i]);
    // Elements 7 to 9 of the parsed array have no metric and are skipped; element 10 is the one
    // stored as sys_cpu_count.
    values[7].SetAs(cpu[10]);
    return StoreAll("UpdateSystemTableSysCpuInfo", kCpuNames, values, 8, 1);
}

int PopulateSystem::UpdateSystemTableSysMemInfo(qxString mem[8]) {
    // The one group stored with wantDiff 0; every other StoreAll call passes 1.
    return StoreAll("UpdateSystemTableSysMemInfo", kMemNames, mem, 8, 0);
}

int PopulateSystem::UpdateSystemTableProcMemInfo(qxString proc[2]) {
    return StoreAll("UpdateSystemTableProcMemInfo", kProcNames, proc, 2, 1);
}

int PopulateSystem::UpdateSystemTableSysIoInfo(qxString io[2]) {
    return StoreAll("UpdateSystemTableSysIoInfo", kIoNames, io, 2, 1);
}

int PopulateSystem::UpdateSystemTableSysVerInfo(qxString version[2]) {
    // Only the second of the two parsed strings has a metric, hence the pointer to element 1 and a
    // count of 1.
    return StoreAll("UpdateSystemTableSysVerInfo", kVersionNames, &version[1], 1, 1);
}

int PopulateSystem::UpdateSystemTableSysLoadAvgInfo(qxString load[3]) {
    return StoreAll("UpdateSystemTableSysLoadAvgInfo", kLoadNames, load, 3, 1);
}

// Writes all sixteen figures, including slots that hold "(n/a)". Names combine figure and slot,
// such as "Qorval.System.Disk.sys_disk_free_mysql".
int PopulateSystem::UpdateSystemTableDiskUsage(DiskUsageFigures& figures) {
    for (int slot : kDiskSlotOrder) {
        for (int figure = 0; figure < 4; ++figure) {
            qxString name;
            name.Sprintf("Qorval.System.Disk.%s_%s", kFigureNames[figure], kSlotSuffix[slot]);
            if (!InsertSnapshot(name, figures.figures[slot][figure], 1)) {
                qxLogError(kSource, __LINE__, -1, ServerName(m_server), "UpdateSystemTableDiskUsage");
                return 0;
            }
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Cloud cycles

bool PopulateSystem::CloudStopCheck(void* self) { return static_cast<PopulateSystem*>(self)->Stopped() != 0; }

// Opens the transaction and adds the cycle's one row, at the time given. Returns -1 on a stop, 0
// on a failure and 1 on success; callers end the cycle on anything not above 0.
int PopulateSystem::CloudTimestamp(const qxString& when) {
    if (Stopped()) return -1;
    // The cycle's rows go in one transaction: one sync for the cycle instead of one per value.
    if (!HandleTransaction(kBegin)) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "%s", m_db.GetText());
        return 0;
    }
    m_cloudTransaction = 1;
    if (!AddTimestamp(when, nullptr, nullptr)) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "%s", m_db.GetText());
        HandleTransaction(kRollback);
        // Reset so that CloudFinish, which the caller runs next, does not try to commit a
        // transaction that is already gone.
        m_cloudTransaction = 0;
        return 0;
    }
    // Tells the provider loops that the row exists, so later metrics are stored under it and do
    // not open another.
    m_cloudRow = 1;
    return 1;
}

// Returns -1 on a stop, 1 when the value went in and 0 otherwise. A failure is remembered in
// m_cloudStoreOk: the remaining values of the cycle are then skipped without trying, while the
// provider loops, which break off only on -1, run to their end.
int PopulateSystem::CloudStore(const qxString& name, const qxString& value) {
    if (Stopped()) return -1;
    if (!m_cloudStoreOk) return 0;
    if (!InsertSnapshot(name, value, 1)) m_cloudStoreOk = 0;
    return m_cloudStoreOk;
}

// The way out of a provider cycle once its loop has begun. It commits if a transaction is open,
// whatever the result passed in; only a failed commit changes that result, to 0.
int PopulateSystem::CloudFinish(int result) {
    if (m_cloudTransaction) {
        m_cloudTransaction = 0;
        // A stopped cycle keeps what it stored, as a cycle writing row by row would.
        if (!HandleTransaction(kEnd)) {
            HandleTransaction(kRollback);
            result = 0;
        }
    }
    PublishLastValues(m_server, kSystemSide);
    return result;
}

// Fetches the server's configured metrics one request at a time. The three flags are reset first
// because CloudTimestamp, CloudStore and CloudFinish share them within a cycle.
int PopulateSystem::PopulateRdsMetrics() {
    m_cloudRow = 0;
    m_cloudStoreOk = 1;
    m_cloudTransaction = 0;
    qxString list;
    UdoMgr::GetInstance()->GetAwsUdoNamesForServer(m_server.name.GetText(), list);
    const std::vector<std::string> names = SplitText(list.GetText(), ',');
    // Without configured metrics there is no row either, and the cycle counts as successful.
    if (names.empty()) return CloudFinish(1);
    for (const std::string& metric : names) {
        if (Stopped()) return CloudFinish(0);
        qxString value, sampleTime, message, unit;
        const int called = CallCloudwatchRdsApi(m_server.aws, metric.c_str(), m_server.capture_interval, value,
                                                sampleTime, message, unit);
        // The row is made with the first metric, whose sample time becomes the timestamp for all
        // metrics of the cycle, whether or not that first call succeeded.
        if (!m_cloudRow) {
            const int row = CloudTimestamp(sampleTime);
            if (row <= 0) return CloudFinish(0);
        }
        qxString name;
        // A failed call leaves no value or unit, only the status below. For CPUUtilization the
        // names are "Qorval.System.Aws.CPUUtilization" and the same with "_unit" and "_status".
        if (called) {
            name.Sprintf("Qorval.System.Aws.%s", metric.c_str());
            if (CloudStore(name, value) < 0) return CloudFinish(0);
            name.Sprintf("Qorval.System.Aws.%s_unit", metric.c_str());
            if (CloudStore(name, unit) < 0) return CloudFinish(0);
        }
        name.Sprintf("Qorval.System.Aws.%s_status", metric.c_str());
        if (CloudStore(name, message) < 0) return CloudFinish(0);
    }
    return CloudFinish(1);
}

int PopulateSystem::PopulateGcsMetrics() {
    m_cloudRow = 0;
    m_cloudStoreOk = 1;
    m_cloudTransaction = 0;
    // Asks for at least a minute: a capture interval of 30 becomes 60, one of 300 stays 300.
    const int interval = m_server.capture_interval < 60 ? 60 : m_server.capture_interval;
    qxDictionary metrics(0, qxDictionary::DeleteEntry);
    UdoMgr::GetInstance()->GetGcsUdoMetricsForServer(m_server.name.GetText(), metrics);
    // No object: nothing to fetch, as for the other providers.
    if (!metrics.Count()) return CloudFinish(1);
    // The calls below say why when there is no token.
    qxString token, tokenError;
    GenerateGCSAccessToken(m_gcsAccount, token, tokenError);
    const char* projectId = m_gcsAccount.entry[kGcsProjectId].GetText();
    qxDictionaryIterator it(metrics);
    for (qxDictionaryEntry* e = it.First(); e; e = it.Next()) {
        if (Stopped()) return CloudFinish(0);
        // Points into metrics, as does the object name from the key, so the dictionary has to stay
        // alive and unchanged during the loop.
        const auto* info = static_cast<const CloudMetricInfo*>(e->value);
        const char* objectName = it.GetKey()->GetText();
        qxString filter;
        // The database is addressed as "project:instance", so both the project of the service
        // account and the configured instance name must match.
        filter.Sprintf("metric.type=\"%s\" AND resource.label.database_id=\"%s:%s\"", info->metricType.GetText(),
                       projectId, m_server.gcs_instance_name.GetText());
        qxString value, sampleTime, message;
        GetOSDetails(token.GetText(), projectId, *info, filter.GetText(), interval, value, sampleTime, message);
        if (!m_cloudRow) {
            const int row = CloudTimestamp(sampleTime);
            if (row <= 0) return CloudFinish(0);
        }
        qxString name;
        // Whether a value came back is judged by its length, not by a return value; the status
        // message is stored in either case.
        if (value.GetLength()) {
            name.Sprintf("Qorval.System.Gcs.%s", objectName);
            if (CloudStore(name, value) < 0) return CloudFinish(0);
        }
        name.Sprintf("Qorval.System.Gcs.%s_status", objectName);
        if (CloudStore(name, message) < 0) return CloudFinish(0);
    }
    return CloudFinish(1);
}

// Differs from the other two providers in that one answer holds the samples of all metrics. The
// row therefore takes the time at which the cycle started, not a sample's time.
int PopulateSystem::PopulateSkyMetrics() {
    m_cloudRow = 0;
    m_cloudStoreOk = 1;
    m_cloudTransaction = 0;
    qxString now;
    now.Sprintf("%" PRId64, CloudNow());
    qxString error;
    if (!GenerateToken(m_skyCredentials, error)) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "%s", error.GetText());
        // This return and the two below skip CloudFinish, which is possible because no transaction
        // is open yet.
        return 0;
    }
    qxDictionary metrics(0, qxDictionary::DeleteEntry);
    UdoMgr::GetInstance()->GetSkyUdoMetricsForServer(m_server.name.GetText(), metrics);
    if (!metrics.Count()) return 1;
    if (Stopped()) return 0;
    qxString answer, status;
    SkyMetricSampleList samples;
    // Called once, before the loop. Its outcome is not tested here: GetSkyMetricValue looks for
    // each metric in samples and supplies the message that is stored as its status.
    GetSkyDetails(m_skyCredentials.accessToken.GetText(), answer, status, samples);
    qxDictionaryIterator it(metrics);
    for (qxDictionaryEntry* e = it.First(); e; e = it.Next()) {
        if (Stopped()) return CloudFinish(0);
        const auto* info = static_cast<const CloudMetricInfo*>(e->value);
        const char* objectName = it.GetKey()->GetText();
        qxString value, message;
        const int found = GetSkyMetricValue(samples, m_skyCredentials.serviceSpec.GetText(),
                                            info->metricType.GetText(), value, message);
        if (!m_cloudRow) {
            const int row = CloudTimestamp(now);
            if (row <= 0) return CloudFinish(0);
        }
        qxString name;
        if (found) {
            name.Sprintf("Qorval.System.SkySQL.%s", objectName);
            if (CloudStore(name, value) < 0) return CloudFinish(0);
        }
        name.Sprintf("Qorval.System.SkySQL.%s_status", objectName);
        if (CloudStore(name, message) < 0) return CloudFinish(0);
    }
    return CloudFinish(1);
}

// ---------------------------------------------------------------------------------------------
// Disks

void PopulateSystem::SetDiskUsageNotAvailable(DiskUsageFigures& figures, int slot) {
    // Replaces all four figures of the slot together, so a slot is either wholly filled or wholly
    // "(n/a)".
    for (qxString& figure : figures.figures[slot]) figure.SetAs(kNotAvailable);
}

void PopulateSystem::SetDiskFigures(const DfEntry& entry, DiskUsageFigures& figures, int slot) {
    // The entry counts blocks of 1 KiB and the stored sizes are bytes, hence the factor of 1024.
    figures.figures[slot][kFree].Sprintf("%" PRId64, entry.availableBlocks * 1024);
    // The used share is rounded up, so the free share comes out rounded down: 64 used gives 36
    // free.
    figures.figures[slot][kFreePercent].Sprintf("%d", 100 - entry.usePercent);
    figures.figures[slot][kTotal].Sprintf("%" PRId64, entry.totalBlocks * 1024);
    figures.figures[slot][kUsed].Sprintf("%" PRId64, entry.usedBlocks * 1024);
}

// Drops the last component of the path: "/var/lib/mysql/binlog" gives "/var/lib/mysql/". Doubled
// slashes are collapsed, and a name without any directory gives "/".
std::string PopulateSystem::BinlogDirectory(const std::string& basename) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= basename.size()) {
        size_t end = basename.find('/', start);
        if (end == std::string::npos) end = basename.size();
        // Nothing lies between two neighbouring slashes, or before a leading one, so no part is
        // added there.
        if (end > start) parts.push_back(basename.substr(start, end - start));
        start = end + 1;
    }
    std::string dir = "/";
    for (size_t i = 0; i + 1 < parts.size(); ++i) dir += parts[i] + "/";
    return dir;
}

// Turns the output of "df -P -k" into one entry per file-system line, in the order printed. Lines
// without figures yield nothing, so callers have to compare the number of entries with the number
// of directories.
std::vector<PopulateSystem::DfEntry> PopulateSystem::ParseDfListing(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are dropped before the loop below skips the first line as the header; a
        // leading blank one would otherwise take the header's place.
        if (!SplitBlanks(line).empty()) lines.push_back(line);
        start = end + 1;
    }
    std::vector<DfEntry> entries;
    // The first line is the header.
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> tokens = SplitBlanks(lines[i]);
        // The search starts at 1 because the first token is the file system's name, which may
        // itself be a number.
        int at = FindFigures(tokens, 1);
        if (at < 0 && tokens.size() == 1 && i + 1 < lines.size()) {
            // A long file-system name alone on its line: the figures follow on the next.
            tokens = SplitBlanks(lines[++i]);
            // The continuation line has no name, so its figures can start at the first token.
            at = FindFigures(tokens, 0);
        }
        if (at < 0) continue;
        DfEntry entry;
        entry.totalBlocks = strtoll(tokens[at].c_str(), nullptr, 10);
        entry.usedBlocks = strtoll(tokens[at + 1].c_str(), nullptr, 10);
        entry.availableBlocks = strtoll(tokens[at + 2].c_str(), nullptr, 10);
        // atoi stops at the percent sign, so "41%" gives 41.
        entry.usePercent = atoi(tokens[at + 3].c_str());
        entries.push_back(entry);
    }
    return entries;
}

PopulateSystem::DfEntry PopulateSystem::DfEntryFromFileSystem(uint64_t fragmentSize, uint64_t blocks,
                                                               uint64_t freeBlocks, uint64_t availableBlocks) {
    // As "df -P -k" makes its line: sizes in KiB rounded up, used = total - free, and the
    // capacity the used share of what an unprivileged user could have, rounded up.
    auto kib = [fragmentSize](uint64_t count) {
        // The product of two 64-bit numbers may need more than 64 bits, so it is computed in 128.
        const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * fragmentSize;
        // Adding 1023 rounds up: three fragments of 512 bytes are 1536 bytes and become 2 KiB.
        return static_cast<int64_t>((bytes + 1023) / 1024);
    };
    DfEntry entry;
    // The counts are unsigned; if more blocks were free than exist, the difference would wrap to a
    // huge number, so it is taken as 0.
    const uint64_t used = blocks >= freeBlocks ? blocks - freeBlocks : 0;
    entry.totalBlocks = kib(blocks);
    entry.usedBlocks = kib(used);
    entry.availableBlocks = kib(availableBlocks);
    // Blocks reserved for the superuser are free but not available, so they are left out of the
    // base. With 1000 blocks, 400 free and 350 available, used is 600 and the base 950; 60000 /
    // 950 is 63 with a remainder, which gives 64.
    const uint64_t whole = used + availableBlocks;
    // An empty file system would mean a division by zero; usePercent then keeps the value it has
    // in a new DfEntry.
    if (whole) {
        const unsigned __int128 hundredths = static_cast<unsigned __int128>(used) * 100;
        entry.usePercent = static_cast<int>(hundredths / whole + (hundredths % whole ? 1 : 0));
    }
    return entry;
}

// dirs[i] belongs to slots[i], so the two vectors must have the same length. Returns 1 only when
// every directory was read; slots that were not read keep what they held before the call.
int PopulateSystem::ReadDiskUsage(const std::vector<std::string>& dirs, const std::vector<int>& slots,
                                  DiskUsageFigures& figures) {
    if (dirs.empty()) return 1;
    // Over the SFTP channel already open when the host offers statvfs there (OpenSSH does);
    // else df on an exec channel, which starts a shell on the host.
    if (!m_sshConnected || !m_sftp->HasStatVfs()) return ReadDiskUsageFromDf(dirs, slots, figures);
    int all = 1;
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (Stopped()) return 0;
        qxSftp::FileSystemFigures fs;
        if (m_sftp->StatVfs(dirs[i].c_str(), fs)) {
            SetDiskFigures(DfEntryFromFileSystem(fs.fragmentSize, fs.blocks, fs.freeBlocks, fs.availableBlocks),
                           figures, slots[i]);
        } else {
            // One unreadable directory does not stop the others from being read.
            all = 0;
        }
    }
    if (!all) qxLogError(kSource, __LINE__, -1, ServerName(m_server), "Failed to get disk Info");
    return all;
}

int PopulateSystem::ReadDiskUsageFromDf(const std::vector<std::string>& dirs, const std::vector<int>& slots,
                                        DiskUsageFigures& figures) {
    if (dirs.empty()) return 1;
    // One df for all; when a directory cannot be read its line is missing, and then each
    // directory is asked on its own so that no figures land in another slot.
    qxString command("df -P -k --");
    for (const std::string& dir : dirs) {
        command.Add(" ");
        // Quoted because the path goes through a shell on the host, and a blank or special
        // character in it would otherwise change the command. The "--" keeps a path beginning with
        // a dash from being read as an option.
        qxSshChannel::QuoteShellArgument(dir.c_str(), command);
    }
    qxString output;
    int ran = RunCommand(command.GetText(), output);
    std::vector<DfEntry> entries = ParseDfListing(output.GetText());
    // Lines are matched to directories purely by position, which holds only if none is missing.
    // This is why the counts must agree before any slot is filled.
    if (ran && entries.size() == dirs.size()) {
        for (size_t i = 0; i < dirs.size(); ++i) SetDiskFigures(entries[i], figures, slots[i]);
        return 1;
    }
    if (dirs.size() == 1 || (!ran && !output.GetLength())) {
        // One directory, or no df at all: nothing more to learn by asking again.
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "Failed to get disk Info");
        return 0;
    }
    int all = 1;
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (Stopped()) return 0;
        qxString one("df -P -k -- ");
        qxSshChannel::QuoteShellArgument(dirs[i].c_str(), one);
        qxString text;
        // The result can be ignored: a command that did not run leaves no listing with exactly one
        // entry, and the slot then keeps its earlier content.
        RunCommand(one.GetText(), text);
        std::vector<DfEntry> single = ParseDfListing(text.GetText());
        if (single.size() == 1) {
            SetDiskFigures(single[0], figures, slots[i]);
        } else {
            all = 0;
        }
    }
    if (!all) qxLogError(kSource, __LINE__, -1, ServerName(m_server), "Failed to get disk Info");
    return all;
}

// Returns 0 only when the directories are not known; a directory that could not be read still
// gives 1, with "(n/a)" in its slot.
int PopulateSystem::GetDiskUsage(DiskUsageFigures& figures) {
    // Filled in advance so that every way out, including a stop halfway, leaves text that can be
    // stored.
    for (int slot = 0; slot < kSlotCount; ++slot) SetDiskUsageNotAvailable(figures, slot);
    const char* name = m_server.name.GetText();
    qxString datadir, tmpdir, innodb, binlog, diff;
    // The directories come from the MySQL variables collected last, not from a query made here.
    // One missing variable leaves all slots at "(n/a)".
    if (!g_ConfigMgr ||
        !g_ConfigMgr->GetLatestMetric(name, "Qorval.MySQL.GlobalVariable.datadir", 0, datadir, diff) ||
        !g_ConfigMgr->GetLatestMetric(name, "Qorval.MySQL.GlobalVariable.tmpdir", 0, tmpdir, diff) ||
        !g_ConfigMgr->GetLatestMetric(name, "Qorval.MySQL.GlobalVariable.innodb_data_home_dir", 0, innodb, diff) ||
        !g_ConfigMgr->GetLatestMetric(name, "Qorval.MySQL.GlobalVariable.log_bin_basename", 0, binlog, diff)) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "Failed to get metricValue");
        return 0;
    }
    std::vector<std::string> dirs;
    std::vector<int> slots;
    auto add = [&](const std::string& dir, int slot) {
        if (dir.empty()) return;
        dirs.push_back(dir);
        slots.push_back(slot);
    };
    add(datadir.GetText(), kSlotMysql);
    // The first of several temporary directories.
    std::string tmp = tmpdir.GetText();
    // For "/tmp1:/tmp2" this gives "/tmp1". Without a colon find returns npos, and substr then
    // takes the whole text.
    add(tmp.substr(0, tmp.find(':')), kSlotTmpdir);
    const int hasInnodbDir = innodb.GetLength() ? 1 : 0;
    if (hasInnodbDir) add(innodb.GetText(), kSlotInnodb);
    // An empty base name leaves the binary-log slot at "(n/a)", which CheckBinlogDiskUsageSupport
    // takes as nothing to decide.
    if (binlog.GetLength()) add(BinlogDirectory(binlog.GetText()), kSlotBinlog);

    ReadDiskUsage(dirs, slots, figures);
    // Must follow ReadDiskUsage, because it looks at the binary-log figures just read and may take
    // them back.
    CheckBinlogDiskUsageSupport(figures);
    // Without a directory of their own the InnoDB files live in the data directory.
    if (!hasInnodbDir) {
        for (int figure = 0; figure < 4; ++figure)
            figures.figures[kSlotInnodb][figure].SetAs(figures.figures[kSlotMysql][figure]);
    }
    return 1;
}

// Withdraws the binary-log figures when the server's version is too old for them. It opens a MySQL
// connection of its own for this, and if that fails the figures stay as they are.
void PopulateSystem::CheckBinlogDiskUsageSupport(DiskUsageFigures& figures) {
    // Nothing to decide without binary-log figures.
    if (strcmp(figures.figures[kSlotBinlog][kTotal].GetText(), kNotAvailable) == 0) return;
    if (Stopped()) return;
    qxMysql mysql(g_MainLog, ServerName(m_server), 0);
    if (!mysql.Connect(m_server.mysql, -1, 0, 0, nullptr, 60)) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "Failed to connect while trying to get diskusage");
        return;
    }
    // Stays -1 when there is no handle to ask for a socket.
    const int fd = mysql.GetHandle() ? static_cast<int>(mysql_get_socket(mysql.GetHandle())) : -1;
    m_cutter.Add(fd);
    const int mariadb = mysql.IsMariaDB();
    // MariaDB numbers its versions differently, so it has its own limit: 10.1.6 against 5.6.2 for
    // MySQL.
    const int supported = mariadb ? mysql.IsVersionAtLeast(10, 1, 6) : mysql.IsVersionAtLeast(5, 6, 2);
    // Taken off before mysql leaves its scope, so the descriptor is not kept registered beyond the
    // life of the connection.
    m_cutter.Remove(fd);
    if (!supported) {
        SetDiskUsageNotAvailable(figures, kSlotBinlog);
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "Setting Disk Usage to n/a for < 5.6.2");
    }
}
