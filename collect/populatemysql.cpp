// PopulateMySQL: one MySQL or MariaDB server's figures into its mysql.data.
#include "collect/populatemysql.h"

#include <ctype.h>
#include <locale.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alerts/eventmgr.h"
#include "collect/historymgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxlogger.h"
#include "src/qxpcre.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "src/qxutil.h"

namespace {

const char kSource[] = "populatemysql";

// Each prefix has exactly three dot-separated parts, which is what ShortName drops. KeptSignal,
// CollectOwnFullJoins, Populate and kReplicationSettings spell some full names out as literals, so
// a changed prefix has to be changed there too or their lookups find nothing.
const char kStatusPrefix[] = "Qorval.MySQL.GlobalStatus.";
const char kVariablePrefix[] = "Qorval.MySQL.GlobalVariable.";
const char kSlavePrefix[] = "Qorval.MySQL.Slave.";
const char kMasterPrefix[] = "Qorval.MySQL.Master.";
const char kSecurityPrefix[] = "Qorval.MySQL.Security.";
const char kPluginPrefix[] = "Qorval.MySQL.Plugin.";
const char kInnodbPrefix[] = "Qorval.MySQL.InnodbStatus.";

// Figures of this system's own, stored beside the server's status (docs/collection.md): the most
// connections in use at once since the previous collection, and the full joins of the monitoring
// account's own statements as performance_schema counts them per user.
const char kPeakConnections[] = "Qorval_peak_connections";
// CollectOwnFullJoins stores under this name and reads the last value back under it. The fallback
// that adds noted joins to the last value depends on both being the same name.
const char kOwnFullJoins[] = "Qorval_own_select_full_join";
// The user part of USER() ("name@client host"; a name may itself hold an "@", a host never does).
const char kOwnFullJoinsSql[] =
    "SELECT SUM(SUM_SELECT_FULL_JOIN) AS full_joins FROM "
    "performance_schema.events_statements_summary_by_user_by_event_name WHERE USER = "
    "LEFT(USER(), CHAR_LENGTH(USER()) - CHAR_LENGTH(SUBSTRING_INDEX(USER(), '@', -1)) - 1)";

// The server's system zone (InnoDB writes its status times in it), the security checks' reads.
const char kSystemZoneSql[] = "SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), CONVERT_TZ(UTC_TIMESTAMP(), '+00:00', 'SYSTEM'))";
// The pattern matches each schema whose name begins with "test", "testing" as well as "test".
// StoreQueryHasRows turns the answer into Yes or No and does not use the names.
const char kTestSchemasSql[] = "SHOW DATABASES LIKE 'test%'";
// The first column of each answer row is the column's name; CollectAccountChecks reads that one
// and builds its SELECT from the names found.
const char kUserColumnsSql[] = "SHOW COLUMNS FROM mysql.user";

// The server's own clock minus its uptime gives the start as Unix seconds, so this machine's clock
// plays no part. With an uptime of 3600 and now() at 10:00:00 the answer is 09:00:00. The uptime
// was read a moment before now() is evaluated, so the result can differ by a second or so from
// round to round; StoreTimestamp allows for that.
const char kStartTimeSql[] =
    "select UNIX_TIMESTAMP(DATE_SUB(now(),                                             INTERVAL %lld SECOND)) as "
    "starttime";
// Stored as the value of each replication figure when the server answers 1227, so the reader sees
// a reason in place of a number.
const char kReplicationPrivilegeMessage[] =
    "MySQL user requires 'replication client' privilege for displaying this data";
const char kInnodbPrivilegeMessage[] =
    "MySQL user requires 'super/process' privilege and the InnoDB plugin must be enabled for displaying this data";

// The replica-status names that get the privilege message.
const char* const kReplicationNames[] = {
    "Slave_IO_State", "Slave_SQL_Running",   "Seconds_Behind_Master", "Last_Errno",          "Last_Error",
    "Slave_retried_transactions", "Slave_open_temp_tables", "Master_Host", "Master_Port", "Master_Log_File",
    "Master_User",    "Read_Master_Log_Pos", "Exec_Master_Log_Pos",   "Relay_Master_Log_File", "Relay_Log_File",
    "Relay_Log_Pos",  "Last_IO_Errno",       "Last_IO_Error",
};

// Replication settings whose changes are reported.
const char* const kReplicationSettings[] = {
    "Qorval.MySQL.Slave.Master_Host",
    "Qorval.MySQL.Slave.Master_User",
    "Qorval.MySQL.Slave.Master_Port",
    "Qorval.MySQL.Slave.Connect_Retry",
    "Qorval.MySQL.Slave.Replicate_Do_DB",
    "Qorval.MySQL.Slave.Replicate_Ignore_DB",
    "Qorval.MySQL.Slave.Replicate_Do_Table",
    "Qorval.MySQL.Slave.Replicate_Ignore_Table",
    "Qorval.MySQL.Slave.Replicate_Wild_Do_Table",
    "Qorval.MySQL.Slave.Replicate_Wild_Ignore_Table",
};

// The multi-source texts, in the order they are stored.
enum { kAllChannel, kAllIoNotRunning, kAllSqlNotRunning, kAllSecondsBehind, kAllLastIoError, kAllLastError,
       // These values index both kAllNames and the texts array of StoreMultiSource, so a new entry
       // goes before kAllCount and at the same position in kAllNames.
       kAllLastErrno, kAllIoState, kAllNotRunning, kAllCount };
const char* const kAllNames[kAllCount] = {
    "All_Channel_Name",  "All_Slave_IO_Not_Running", "All_Slave_SQL_Not_Running",
    "All_Seconds_Behind_Master", "All_Last_IO_Error", "All_Last_Error",
    "All_Last_Errno",    "All_Slave_IO_State",       "All_Slave_Not_Running",
};

// The privilege columns of mysql.user and the names their counts are stored under.
struct PrivilegeColumn {
    // Compared without regard to case with the columns the server reports; a privilege the
    // server's version does not have is left out of the SELECT and its count stays 0.
    const char* column;
    // Stored behind kSecurityPrefix.
    const char* figure;
};
// One row here is enough to add a privilege: the SELECT, the column list, the counting and the
// storing all loop over this table.
const PrivilegeColumn kPrivileges[] = {
    {"Super_priv", "Super_account_count"},       {"Process_priv", "Process_account_count"},
    {"File_priv", "File_account_count"},         {"Grant_priv", "Grant_account_count"},
    {"Shutdown_priv", "Shut_down_account_count"}, {"Drop_priv", "Drop_account_count"},
    {"Alter_priv", "Alter_account_count"},       {"Delete_priv", "Delete_account_count"},
    {"Update_priv", "Update_account_count"},     {"Insert_priv", "Insert_account_count"},
    {"Lock_tables_priv", "Lock_tables_account_count"},
};
const int kPrivilegeCount = sizeof kPrivileges / sizeof kPrivileges[0];

// ------------------------------------------------------------------ deadlock patterns

enum { kSectionPattern, kBlockPattern, kRollbackPattern, kOldTimePattern, kNewTimePattern, kPatternCount };
// The section pattern's (.*) is greedy, so its match runs on to the last run of dashes in the
// status text; the time patterns then take their first hit in it. A block runs from "*** (1) ...:"
// up to the next "***", which the lookahead leaves unconsumed so the next block can begin with it.
// The rollback line has no number right after its stars, so it does not count as a block but does
// end the last one.
const char* const kPatterns[kPatternCount] = {
    "\\n(---+)\\nLATEST DETECTED DEADLOCK\\n(---+)\\n(.*)(?=(---+))",
    "\\*{3}\\s*\\(\\d+\\)\\s*(.*?)(?=\\s*:)\\s*:(.*?)(?=\\*{3})",
    "\\*{3}\\sWE ROLL BACK TRANSACTION\\s*\\(\\d+\\)",
    "(\\d\\d)(\\d\\d)(\\d\\d)\\s+(\\d+):(\\d+):(\\d+)",
    "(\\d\\d\\d\\d)-(\\d\\d)-(\\d\\d)\\s+(\\d+):(\\d+):(\\d+)",
};
// Same order as kPatterns. The two patterns that span lines need DOTALL, without which "." stops
// at the first line break.
const int kPatternOptions[kPatternCount] = {
    PCRE_CASELESS | PCRE_DOTALL, PCRE_CASELESS | PCRE_DOTALL, PCRE_CASELESS, PCRE_CASELESS, PCRE_CASELESS,
};

// Compiled once per process: the UTF-8 forms, and byte forms for a status text that is not valid
// UTF-8 (query texts in it may hold any bytes).
struct DeadlockPatterns {
    // An entry stays null when its pattern did not compile; MatchPattern then uses the byte form.
    pcre* utf8[kPatternCount] = {};
    pcre* bytes[kPatternCount] = {};
    qxString error;
};

// The function-local static makes the first caller compile and any other thread wait for it. The
// object is not freed, so the compiled patterns stay valid until the process ends. Of several
// compile failures the first message is kept.
const DeadlockPatterns& Patterns() {
    static const DeadlockPatterns* compiled = [] {
        DeadlockPatterns* p = new DeadlockPatterns;
        for (int i = 0; i < kPatternCount; ++i) {
            // Pass 0 compiles the byte form and pass 1 the UTF-8 form of the same pattern.
            for (int utf = 0; utf < 2; ++utf) {
                const char* message = nullptr;
                int offset = 0;
                pcre* code = RegexCompile(kPatterns[i], kPatternOptions[i] | (utf ? PCRE_UTF8 : 0), &message, &offset);
                if (!code && !p->error.GetLength())
                    p->error.Sprintf("PCRE compilation failed at offset %d: %s", offset, message ? message : "");
                (utf ? p->utf8 : p->bytes)[i] = code;
            }
        }
        return p;
    }();
    return *compiled;
}

// Runs pattern which on subject from start; the PCRE result (negative: no match or error).
int MatchPattern(int which, const qxString& subject, int start, int* vector) {
    const DeadlockPatterns& p = Patterns();
    const int length = static_cast<int>(subject.GetLength());
    int rc = PCRE_ERROR_NOMATCH;
    if (p.utf8[which]) rc = RegexExec(p.utf8[which], nullptr, subject.GetText(), length, start, 0, vector, kRegexVectorSize);
    // The byte form is tried only when the text is not valid UTF-8, when start falls inside a
    // character, or when no UTF-8 form exists. A plain "no match" is final and is not tried twice.
    if ((rc == PCRE_ERROR_BADUTF8 || rc == PCRE_ERROR_BADUTF8_OFFSET || !p.utf8[which]) && p.bytes[which])
        rc = RegexExec(p.bytes[which], nullptr, subject.GetText(), length, start, 0, vector, kRegexVectorSize);
    return rc;
}

// Cuts an HTML text to at most max bytes without leaving half an entity or half a "<br>".
void CutHtml(qxString& text, unsigned max) {
    if (text.GetLength() <= max) return;
    text.RemoveFromEnd(text.GetLength() - max);
    const char* s = text.GetText();
    // Looking back eight bytes is enough for the short entities and the "<br>" this text holds. A
    // ";" or ">" met first means the last entity or tag is complete.
    for (int i = static_cast<int>(text.GetLength()) - 1; i >= 0 && i >= static_cast<int>(text.GetLength()) - 8; --i) {
        if (s[i] == ';' || s[i] == '>') break;
        if (s[i] == '&' || s[i] == '<') {
            text.RemoveFromEnd(text.GetLength() - static_cast<unsigned>(i));
            break;
        }
    }
}

// The name without its first three dot-separated parts ("max_connections").
const char* ShortName(const char* name) {
    const char* p = name;
    for (int dots = 0; dots < 3; ++dots) {
        const char* dot = strchr(p, '.');
        if (!dot) return p;
        p = dot + 1;
    }
    return p;
}

// "Source" -> "Master" and "Replica" -> "Slave", ignoring case.
void RenameReplicaColumn(qxString& name) {
    const struct {
        const char* from;
        const char* to;
    } renames[] = {{"Source", "Master"}, {"Replica", "Slave"}};
    for (const auto& r : renames) {
        // The loop ends because neither replacement contains the text it replaces.
        for (;;) {
            const char* at = StrStrNoCase(name.GetText(), r.from);
            if (!at) break;
            name.Replace(static_cast<int>(at - name.GetText()), static_cast<int>(strlen(r.from)), r.to);
        }
    }
}

void Trimmed(const char* value, qxString& out) {
    out.SetAs(value ? value : "");
    out.Trim();
}

// Adds a part to a "\r\n"-joined text.
void AppendPart(qxString& text, const char* part) {
    if (text.GetLength()) text.Add("\r\n");
    text.Add(part);
}

// With these plugins the operating system's user decides who may log in, so an empty password
// column does not mean an open account. A null plugin name counts as no socket plugin.
int IsSocketPlugin(const char* plugin) {
    return plugin && (strcasecmp(plugin, "auth_socket") == 0 || strcasecmp(plugin, "unix_socket") == 0);
}

}  // namespace

// Keeps a pointer to the server's details, so they have to outlive this object.
PopulateMySQL::PopulateMySQL(ConnectionDetails& server)
    : m_server(&server), m_connection(g_MainLog, server.name.GetText(), 1) {
    m_serverName.SetAs(server.name);
}

// The error-log collector was given a reference to this object, so it goes first, while the
// members it may use still exist.
PopulateMySQL::~PopulateMySQL() {
    m_errorLog.reset();
    // The socket leaves the cutter before the connection closes it.
    if (m_mysqlSocket >= 0) m_cutter.Remove(m_mysqlSocket);
    m_mysqlSocket = -1;
    if (m_connection.GetResult()) m_connection.FreeResult();
    delete m_configChanges;
}

// Polls the stop event without waiting. When no event has been set, as for an object on which
// CreateConfigTables was not called, the answer is 0.
int PopulateMySQL::Stopped() const { return m_stopEvent && m_stopEvent->Wait(0) ? 1 : 0; }

// The number is major * 10000 + minor * 100 + patch, which is how the comparisons in this code are
// to be read: 80400 is 8.4.0 and 100501 is 10.5.1.
long PopulateMySQL::ServerVersion() { return m_connection.GetServerVersion(m_versionText); }

// SQLite does not close a connection that still has prepared statements, so they are finalized
// first. A database set by AttachDatabase belongs to the caller and stays open.
void PopulateMySQL::CloseFile() {
    FinalizeStatements();
    if (!m_externalDatabase) m_db.Close();
}

// ---------------------------------------------------------------------------------------------
// Start of a collection run

int PopulateMySQL::CreateConfigTables(qxEvent* stopEvent) {
    m_stopEvent = stopEvent;
    m_serverName.SetAs(m_server->name);
    m_path.Sprintf("%s/mysql.data", m_server->directoryPath.GetText());
    if (Stopped()) return 0;
    const int opened = OpenSnapshotDB(m_path);
    if (opened) m_db.SetBusyHandler(HistoryBusyHandler);
    if (opened && !CreateTables())
        qxLogError(kSource, __LINE__, -1, GetServerName(), "Create config tables(MySQL)");
    if (Stopped()) {
        CloseFile();
        return 0;
    }
    // The last values must be in memory before the first round, which compares each new value with
    // them to tell changes and new names.
    LoadLastValues();
    m_lastStartTime = GetLastConnectedStartTime();
    if (opened) ReadCollectionState();
    // A server never collected before: its first connected round finds out whether it is a
    // replica; later runs keep what the user chose.
    m_detectReplica = m_lastStartTime == 0 ? 1 : 0;
    // The first cycle goes on with this connection (opening the file again at once would cost
    // the thread another open, and a new file the checkpoint of its close); the pages the load
    // read are given back, and the page cache is SQLite's default, as a cycle's own open has it.
    if (opened && vExecuteSQLiteQuery(&m_db, "PRAGMA cache_size = -2000", 1)) {
        m_db.Finalize();
        EndCycleFile(1);
    } else {
        CloseFile();
    }
    // Done before the connection is tried, so the stored values are published even for a server
    // that does not answer.
    PublishLastValues(*m_server, kMySQLSide);
    if (Stopped()) return 0;

    if (m_server->errorlog_status == 1) {
        // The error log is started before the connection, so its source is in place even when the
        // connection below fails.
        m_errorLog.reset(new ErrorLogCollector(*m_server, *this));
        switch (m_server->is_rds) {
        case 0: InitMySQLErrorLog(); break;
        case 1:
        case 2: StartRdsErrorLogReader(); break;
        case 3: StartGcsErrorLogReader(); break;
        case 4: StartSkyErrorLogReader(); break;
        default: break;
        }
    }
    if (!ConnectToMySQL(m_connection, 0)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "ConnectToMySQL");
        return 0;
    }
    // 0 means undecided, which Populate settles as 1 in its first complete pass over the
    // variables; 2 selects the SHOW ALL ... STATUS form and the Connection_name column.
    if (g_ConfigMgr) m_replicationKind = g_ConfigMgr->IsMariaDBReplication(*m_server, m_connection);
    if (g_ConfigMgr) g_ConfigMgr->SetServerType(GetServerName(), m_connection.IsMariaDB() ? "MariaDB" : "MySQL");
    return 1;
}

void PopulateMySQL::DetectReplica() {
    // Cleared before anything can fail, so the question is put at most once in a run, whatever its
    // outcome.
    m_detectReplica = 0;
    // A server already marked as a replica, or whose setting was stated, keeps it.
    if (m_server->is_repl == 1 || m_server->repl_stated || Stopped()) return;
    const int connections = CountReplicaConnections(m_connection);
    if (connections <= 0) return;
    // Populate tests is_repl right after this call, so a server found to be a replica has its
    // replica status collected in the same round.
    m_server->is_repl = 1;
    if (g_ConfigMgr) g_ConfigMgr->SetMonitoredAsReplica(*m_server, connections, "its first collection");
}

// Returns the number of replication connections, 0 for none and -1 when the server could not be
// asked. It takes the connection as a parameter and leaves this object's m_version and m_isMariaDB
// alone.
int PopulateMySQL::CountReplicaConnections(qxMysql& connection) {
    qxString versionText;
    const long version = connection.GetServerVersion(versionText);
    const int isMariaDB = connection.IsMariaDB();
    // MariaDB's plain form shows only the default connection; named ones are in the ALL form.
    const char* sql = StatementText(kReplicaStatus, isMariaDB && version >= 100000 ? 2 : 1, isMariaDB, version);
    if (!connection.Execute(sql)) return -1;
    if (!connection.StoreResult()) {
        // A null result without an error is a statement that gave no result set, which counts as
        // no connection; with an error the answer is unknown.
        const int failed = connection.GetErrorNumber() != 0;
        connection.FreeResult();
        return failed ? -1 : 0;
    }
    const uint64_t rows = connection.GetNumRows();
    connection.FreeResult();
    // Clamped so the 64-bit row count fits the int returned.
    return rows > 1000000 ? 1000000 : static_cast<int>(rows);
}

// Connects the given connection and prepares its session; returns 1 only for a connected server of
// a supported version. It also accepts a connection other than m_connection, and the state kept
// per connection (socket, column list, kept answers) is touched only for m_connection.
int PopulateMySQL::ConnectToMySQL(qxMysql& connection, int reconnect) {
    if (Stopped()) return 0;
    // The old socket leaves the cutter before Connect replaces it. The system may hand the same
    // descriptor number to something else once it is closed, and a later cut would then hit that.
    if (&connection == &m_connection && m_mysqlSocket >= 0) {
        m_cutter.Remove(m_mysqlSocket);
        m_mysqlSocket = -1;
    }
    // A stop of the thread also ends a connect still in its handshake.
    connection.SetStopEvent(m_stopEvent);
    const int connected = connection.Connect(m_server->mysql, -1, reconnect, 0, nullptr, 60);
    if (connected && &connection == &m_connection && connection.GetHandle()) {
        // Registered so that CutBlockingCalls can end a call that is waiting on this socket.
        m_mysqlSocket = static_cast<int>(mysql_get_socket(connection.GetHandle()));
        if (m_mysqlSocket >= 0) m_cutter.Add(m_mysqlSocket);
    }
    if (!connected) {
        m_connected = 0;
        qxLogError(kSource, __LINE__, -1, GetServerName(), "ConnectToMySQL: Unable to connect to server");
        return 0;
    }
    qxString message;
    if (!connection.CheckVersionSupported(message)) {
        // An unsupported server has its capture switched off and the reason kept in its details,
        // besides being reported to the configuration manager.
        m_server->is_capture = 0;
        m_server->versionSupported = 0;
        m_server->unsupportedMessage.SetAs(message);
        if (g_ConfigMgr) g_ConfigMgr->SetMySQLVersionUnsupported(*m_server, 0, message.GetText());
        qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", message.GetText());
        return 0;
    }
    m_isMariaDB = connection.IsMariaDB();
    qxString versionText;
    m_version = connection.GetServerVersion(versionText);
    if (&connection == &m_connection) {
        // All of this belongs to the old session or the old server process: the column list may
        // follow an upgrade, SET NAMES holds for one session, and the counters behind the kept
        // answers start again after a restart.
        m_userColumnsLeft = 0;
        m_namesSet = 0;
        ForgetKeptAnswers();
    }

    qxString sql;
    // The session's idle limit is the collection interval plus 300 seconds, so the server does not
    // drop the connection between two rounds: an interval of 300 gives 600.
    sql.Sprintf("SET SESSION wait_timeout=%d", m_server->capture_interval + 300);
    if (connection.Execute(sql.GetText())) connection.FreeResult(connection.StoreResult());
    if (m_server->is_rds == 2 && connection.Execute("SET SESSION autocommit=1;"))
        connection.FreeResult(connection.StoreResult());
    if (&connection == &m_connection) ReadSystemZoneOffset(connection);

    if (versionText.ToInt() > 50104 && &connection == &m_connection) {
        // Reconnecting is not allowed here, because RunStatement would call back into this method.
        // A return of 1 may also come without a result (error 1227), hence the second test.
        if (RunStatement(kInnodbSupport, 0) && connection.GetResult()) {
            const char* support = connection.FetchRow() ? connection.GetValue(0) : nullptr;
            if (g_ConfigMgr) g_ConfigMgr->SetInnoDBSupport(*m_server, support);
        }
        connection.FreeResult();
    }
    // Set after the InnoDB question, since a failure of that statement clears the flag in
    // RunStatement.
    m_connected = 1;
    m_innodbSleepDelayFlag = m_version >= 50603 ? 1 : 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Statements

void PopulateMySQL::OwnStatementTexts(std::vector<std::string>& out) {
    char startTime[sizeof(kStartTimeSql) + 16];
    snprintf(startTime, sizeof(startTime), kStartTimeSql, 0LL);
    for (const char* text : {kOwnFullJoinsSql, static_cast<const char*>(startTime), kSystemZoneSql, kTestSchemasSql,
                             kUserColumnsSql})
        out.emplace_back(text);
}

// Picks the spelling the server understands. MySQL 8.0.36 (80036) gets SHOW SLAVE STATUS, MySQL
// 8.4.0 (80400) and MariaDB 10.5.1 (100501) get SHOW REPLICA STATUS; MySQL 8.4 no longer accepts
// the old words. A kind without a fixed text, such as kText, gives null.
const char* PopulateMySQL::StatementText(int kind, int replicationKind, int isMariaDB, long version) {
    switch (kind) {
    // A server from 5.0.2 on runs the text inside the executable comment and so returns the global
    // figures; an older one skips it, as it does not know the word.
    case kStatus: return "SHOW /*!50002 GLOBAL*/ STATUS";
    case kVariables: return "SHOW /*!50002 GLOBAL*/ VARIABLES";
    case kReplicaStatus:
        if (replicationKind == 2) return isMariaDB && version >= 100501 ? "SHOW ALL REPLICAS STATUS" : "SHOW ALL SLAVES STATUS";
        return (isMariaDB && version >= 100501) || (!isMariaDB && version >= 80400) ? "SHOW REPLICA STATUS"
                                                                                      : "SHOW SLAVE STATUS";
    case kBinaryLogStatus:
        if (!isMariaDB && version >= 80400) return "SHOW BINARY LOG STATUS";
        if (isMariaDB && version >= 100502) return "SHOW BINLOG STATUS";
        return "SHOW MASTER STATUS";
    case kInnodbStatus: return version >= 40102 ? "SHOW ENGINE INNODB STATUS" : "SHOW INNODB STATUS";
    case kInnodbSupport: return "SELECT `ENGINES`.`SUPPORT` FROM `INFORMATION_SCHEMA`.`ENGINES` WHERE ENGINE = 'INNODB'";
    case kPlugins: return "SELECT * from information_schema.plugins";
    default: return nullptr;
    }
}

// Returns 1 with the result stored in m_connection, and also for error 1227 without a result, so
// callers have to check GetResult() or m_lastStatementError. Returns 0 for a stop, a statement
// without a result set and other errors. The result stays with the connection until the caller
// frees it.
int PopulateMySQL::RunStatement(int kind, int allowReconnect, const char* text) {
    if (Stopped()) return 0;
    // Reset at the start, so the number a caller reads afterwards belongs to this statement and
    // not to an earlier one.
    m_lastStatementError = 0;
    const char* sql =
        kind == kText ? text : StatementText(kind, m_replicationKind, m_connection.IsMariaDB(), ServerVersion());
    if (!sql) return 0;
    if (m_connection.Execute(sql)) {
        if (m_connection.StoreResult()) return 1;
        if (m_connection.GetErrorNumber() == 0) return 0;  // a statement without a result set
    }
    const int error = m_connection.GetErrorNumber();
    m_lastStatementError = error;
    // These errors mean the connection is gone, not that the statement is wrong. It is run once
    // more after a reconnect, with the second attempt barred from reconnecting, which bounds the
    // recursion at one level. The text is chosen again there, since the server may have come back
    // with another version.
    if (allowReconnect && (error == 2006 || error == 2013 || error == 4031 || error == QX_MYSQL_TUNNEL_ERROR)) {
        ConnectToMySQL(m_connection, 1);
        if (Stopped()) return 0;
        return RunStatement(kind, 0, text);
    }
    // 1227 is a missing privilege: the connection still works and the round goes on, with the
    // store step writing a message in place of the figures.
    if (error == 1227) return 1;
    m_connected = 0;
    return 0;
}

// One statement from question to stored figures. The result is freed on success and on failure
// alike, so the next statement starts with none pending.
int PopulateMySQL::CollectAndStore(int kind) {
    if (Stopped()) return 0;
    int ok = RunStatement(kind, 1);
    if (ok) ok = StoreMetrics(kind);
    m_connection.FreeResult();
    return ok;
}

// Stores one figure and, while an answer is being recorded, notes it for ReplayKept. It overwrites
// m_name and m_value, so a caller that still needs either must not come through here. Returns 0
// when the store failed.
int PopulateMySQL::StoreValue(const char* prefix, const char* name, const char* value) {
    m_name.SetAs(prefix);
    m_name.Add(name ? name : "");
    m_value.SetAs(value ? value : "");
    const int r = InsertSnapshot(m_name, m_value, 1);
    if (r) Keep(m_name, m_value);
    return r;
}

void PopulateMySQL::AddConfigChange(const qxString& name, const char* previous, const char* current) {
    // The set exists only once Populate has made one; the profiler's use of StoreMetrics runs
    // without it.
    if (!m_configChanges) return;
    // The dictionary is created with DeleteEntry, so it owns the ConfigChange and deletes it with
    // the set.
    m_configChanges->Insert(ShortName(name.GetText()), new ConfigChange(previous, current));
}

// Turns the current result into stored figures and leaves freeing it to the caller. A return of 0
// means a figure could not be stored, on which Populate rolls the round back for each kind but the
// plugins.
int PopulateMySQL::StoreMetrics(int kind) {
    if (kind == kStatus || kind == kVariables) {
        const char* prefix = kind == kStatus ? kStatusPrefix : kVariablePrefix;
        // A first collection writes its new names a batch at a time.
        NameSourceScope names(
            *this, [this, prefix](NameList& out) {
                // The 600-odd names' buffer made at about its size at once: grown a doubling at a
                // time, every copy would land on pages the first round touches for the first time.
                out.Reserve(m_connection.GetNumRows(), strlen(prefix) + 40);
                m_connection.VisitRemainingRows([&] { out.Add(prefix, m_connection.GetValue(0)); });
            },
            kind == kStatus ? kOrderStatus : kOrderVariables);
        while (m_connection.FetchRow()) {
            const char* name = m_connection.GetValue(0);
            const char* value = m_connection.GetValue(1);
            m_name.SetAs(prefix);
            m_name.Add(name ? name : "");
            m_value.SetAs(value ? value : "");
            // Our sessions kept open follow the server's global value (src/qxmysql.h).
            if (kind == kVariables && name && strcasecmp(name, "long_query_time") == 0)
                qxMysql::FollowGlobalLongQueryTime(m_server->mysql, value);
            // In an attached database, m_skipUptime means no timestamp row was written for these
            // values, so they only become the last values that the next call's differences start
            // from. Store failures do not end this path.
            if (m_externalDatabase) {
                if (m_skipUptime)
                    UpdateLastValue(m_name, m_value);
                else
                    InsertSnapshot(m_name, m_value, 1);
                continue;
            }
            const int r = InsertSnapshot(m_name, m_value, 1);
            if (r == 0) return 0;
            if (r == 2 || kind == kVariables) {
                // m_current is the last value before this store (the one a changed value
                // replaced).
                const char* previous = m_current ? m_current->value.c_str() : "";
                // Besides what InsertSnapshot itself marks with 2, a variable is reported when its
                // text differs by more than case, it is one of the reported names and it was known
                // before. "on" becoming "ON" is no change, and a variable that first appears after
                // an upgrade is not one either.
                if (r == 2 || (strcasecmp(previous, m_value.GetText()) != 0 && IsReportedConfigChange(m_name) &&
                               !IsNewMetric()))
                    AddConfigChange(m_name, previous, m_value.GetText());
            }
        }
        return 1;
    }
    if (kind == kReplicaStatus || kind == kBinaryLogStatus) {
        const char* prefix = kind == kReplicaStatus ? kSlavePrefix : kMasterPrefix;
        // Tested before the result, because a refused statement has none and would otherwise pass
        // as an empty answer.
        if (m_lastStatementError == 1227) return StoreReplicationPrivilegeMessage(prefix);
        if (!m_connection.GetResult()) return 1;
        // The same condition under which MySQL is sent SHOW REPLICA STATUS; MariaDB keeps the
        // older column names even under the new statement.
        const int renames = kind == kReplicaStatus && !m_connection.IsMariaDB() && ServerVersion() >= 80400;
        const uint64_t rows = m_connection.GetNumRows();
        // More than one row means several replication channels, whose values cannot share one name
        // per column; they are stored as combined texts instead.
        if (kind == kReplicaStatus && rows > 1) return StoreMultiSource();
        // No row from the replica status means the server is not replicating and gets placeholder
        // values. No row from the binary log status means the log is off, and nothing is stored.
        if (rows == 0) return kind == kReplicaStatus ? StoreNotReplicating() : 1;
        if (kind == kReplicaStatus && !StoreValue(kSlavePrefix, "IsMultiSource", "No")) return 0;
        // A single row: each column becomes one figure, named by the column.
        m_connection.FetchRow();
        const unsigned columns = m_connection.GetNumFields();
        qxString column;
        for (unsigned i = 0; i < columns; ++i) {
            if (!m_connection.GetFieldName(static_cast<int>(i), column)) continue;
            if (renames) RenameReplicaColumn(column);
            const char* raw = m_connection.GetValue(static_cast<int>(i));
            m_name.SetAs(prefix);
            m_name.Add(column);
            m_previous.Clear();
            // Read before the store below, which replaces the last value.
            GetLastValue(m_name, m_previous);
            for (const char* watched : {"Last_IO_Error", "Last_Error"}) {
                if (column.Compare(watched) != 0) continue;
                // Stored through its own variables and not with StoreValue, which would overwrite
                // the m_name still needed for the column itself. The comparison ignores case: an
                // empty last text and a new error give "Yes", the same error in the next round
                // gives "No".
                qxString changedName;
                changedName.Sprintf("%s%s_Changed", prefix, watched);
                qxString changed(m_previous.EqualsNoCase(raw ? raw : "") ? "No" : "Yes");
                if (!InsertSnapshot(changedName, changed, 1)) return 0;
                Keep(changedName, changed);
            }
            m_value.SetAs(raw ? raw : "");
            // The server reports an unknown delay as SQL NULL. It is stored as the word, so that
            // it cannot be taken for a delay of 0.
            if (column.Compare("Seconds_Behind_Master") == 0 && !m_value.GetLength()) m_value.SetAs("NULL");
            const int r = InsertSnapshot(m_name, m_value, 1);
            if (r == 0) return 0;
            Keep(m_name, m_value);
            // Only replica settings are watched for changes, and one seen for the first time has
            // no earlier value to differ from.
            if (kind != kReplicaStatus || IsNewMetric()) continue;
            for (const char* setting : kReplicationSettings) {
                if (m_name.Compare(setting) != 0) continue;
                if (r == 2 || m_previous.Compare(m_value.GetText()) != 0)
                    AddConfigChange(m_name, m_previous.GetText(), m_value.GetText());
                break;
            }
        }
        return 1;
    }
    if (kind == kPlugins) {
        if (!m_connection.GetResult()) return 1;
        const int nameColumn = m_connection.GetColumnIndex("PLUGIN_NAME");
        const int statusColumn = m_connection.GetColumnIndex("PLUGIN_STATUS");
        const int loadColumn = m_connection.GetColumnIndex("LOAD_OPTION");
        // MariaDB has this column and MySQL does not; a negative index makes the loop below leave
        // the maturity check out.
        const int maturityColumn = m_connection.GetColumnIndex("PLUGIN_MATURITY");
        // A first collection writes the plugins' names a batch at a time: those the rows below
        // store, in their order.
        NameSourceScope names(*this, [&](NameList& out) {
            m_connection.VisitRemainingRows([&] {
                const char* plugin = m_connection.GetValue(nameColumn);
                if (!plugin || !*plugin || !m_connection.GetValue(statusColumn)) return;
                out.Add(kPluginPrefix, plugin);
                if (strcasecmp(plugin, "server_audit") == 0 && m_connection.GetValue(loadColumn))
                    out.Add(kPluginPrefix, "audit_load_option");
            });
            for (const char* summary : {"non_stable_plugins", "failed_plugins"}) out.Add(kPluginPrefix, summary);
        }, kOrderPlugins);
        qxString nonStable, failed;
        while (m_connection.FetchRow()) {
            const char* plugin = m_connection.GetValue(nameColumn);
            const char* status = m_connection.GetValue(statusColumn);
            if (!plugin || !*plugin || !status) continue;
            // A plugin that cannot be stored is passed over and does not fail the round; Populate
            // treats the whole plugin step the same way.
            if (!StoreValue(kPluginPrefix, plugin, status)) continue;
            const char* load = m_connection.GetValue(loadColumn);
            if (strcasecmp(plugin, "server_audit") == 0) {
                if (!load) continue;
                // With FORCE_PLUS_PERMANENT the audit plugin cannot be uninstalled while the
                // server runs, which is what "yes" records.
                StoreValue(kPluginPrefix, "audit_load_option", strcasecmp(load, "FORCE_PLUS_PERMANENT") == 0 ? "yes" : "no");
            }
            if (maturityColumn >= 0) {
                const char* maturity = m_connection.GetValue(maturityColumn);
                if (!maturity) continue;
                if (strcasecmp(maturity, "Stable") != 0) {
                    nonStable.Add(plugin);
                    nonStable.Add("\n");
                }
            }
            // LOAD_OPTION "ON" lets the server start even if the plugin fails to initialise, so a
            // status other than ACTIVE is the sign of such a failure.
            if (load && strcasecmp(load, "ON") == 0 && strcasecmp(status, "ACTIVE") != 0) {
                failed.Add(plugin);
                failed.Add("\n");
            }
        }
        StoreValue(kPluginPrefix, "non_stable_plugins", nonStable.GetLength() ? nonStable.GetText() : "None");
        StoreValue(kPluginPrefix, "failed_plugins", failed.GetLength() ? failed.GetText() : "None");
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Figures of our own beside the status

int PopulateMySQL::StorePeakConnections(const qxString& previousMark) {
    // Max_used_connections is a high-water mark since the start (or the last FLUSH STATUS). When
    // it moved since the previous collection, the new mark was reached within the interval and is
    // its peak; otherwise the interval's peak is not known beyond the connections open now, so
    // Threads_connected stands for it. The first collection has no interval: Threads_connected.
    qxString mark, connected;
    // StoreMetrics has just walked the same status result to its end, so it is read again from the
    // first row. This is why Populate frees the result only after this call.
    m_connection.Rewind();
    while (m_connection.FetchRow()) {
        const char* name = m_connection.GetValue(0);
        const char* value = m_connection.GetValue(1);
        if (!name || !value) continue;
        if (strcasecmp(name, "Max_used_connections") == 0) mark.SetAs(value);
        if (strcasecmp(name, "Threads_connected") == 0) connected.SetAs(value);
    }
    // Without a usable Threads_connected there is nothing to fall back on; the figure is left out
    // and the round goes on.
    if (!connected.GetLength() || !isdigit(static_cast<unsigned char>(connected.GetText()[0]))) return 1;
    // With an earlier mark of 40, a mark of 55 now and 12 connections open, the peak stored is 55.
    // If the mark is still 55 a round later, the connections open then are stored. An empty
    // earlier mark, as in a first collection, does not count as moved.
    const int moved = previousMark.GetLength() && mark.GetLength() && previousMark.Compare(mark.GetText()) != 0 &&
                      isdigit(static_cast<unsigned char>(mark.GetText()[0]));
    return StoreValue(kStatusPrefix, kPeakConnections, moved ? mark.GetText() : connected.GetText()) ? 1 : 0;
}

namespace {

// The full joins our connections noted per server directory: the last session figure of each
// connection (a few recent connections; a profiler reconnects rarely) and the sum not yet taken.
struct SessionFullJoins {
    // Connection id and the session total it last reported, oldest first.
    std::deque<std::pair<unsigned long, int64_t>> sessions;
    // Joins noted since the last TakeSessionFullJoins.
    int64_t pending = 0;
};
// Caps the list per server; beyond it the connection noted longest ago is dropped.
constexpr size_t kNotedSessions = 16;
// Guards s_sessionJoins. It is shared by all objects of the process, and both static methods below
// take it for their whole work.
std::mutex s_sessionJoinsLock;
std::map<std::string, SessionFullJoins> s_sessionJoins;

// The data directory identifies the server where there is one, so a server that is renamed keeps
// its entry; the name stands in otherwise.
std::string SessionJoinsKey(const ConnectionDetails& server) {
    return server.directoryPath.GetLength() ? server.directoryPath.GetText() : server.name.GetText();
}

}  // namespace

// Adds to the server's pending sum what a connection did since its last report. Reports of 5 and
// then 8 from one connection add 5 and 3; a following 2 is taken as a new session and adds 2. A
// negative total means no figure and is ignored.
void PopulateMySQL::NoteSessionFullJoins(const ConnectionDetails& server, unsigned long connectionId,
                                         int64_t sessionTotal) {
    if (sessionTotal < 0) return;
    std::lock_guard<std::mutex> guard(s_sessionJoinsLock);
    SessionFullJoins& noted = s_sessionJoins[SessionJoinsKey(server)];
    for (auto& session : noted.sessions) {
        if (session.first != connectionId) continue;
        // A session's figure only grows; a smaller one is a new session under a reused id.
        noted.pending += sessionTotal >= session.second ? sessionTotal - session.second : sessionTotal;
        session.second = sessionTotal;
        return;
    }
    // A connection's first report: everything its session did is ours.
    noted.pending += sessionTotal;
    noted.sessions.emplace_back(connectionId, sessionTotal);
    if (noted.sessions.size() > kNotedSessions) noted.sessions.pop_front();
}

// Hands the pending sum over and sets it to 0, so each join is counted once. The session totals
// stay, because the next report is measured against them.
int64_t PopulateMySQL::TakeSessionFullJoins(const ConnectionDetails& server) {
    std::lock_guard<std::mutex> guard(s_sessionJoinsLock);
    auto it = s_sessionJoins.find(SessionJoinsKey(server));
    if (it == s_sessionJoins.end()) return 0;
    const int64_t taken = it->second.pending;
    it->second.pending = 0;
    return taken;
}

int PopulateMySQL::CollectOwnFullJoins() {
    // Without performance_schema (switched off, the account may not read it, a server too old)
    // the figure grows by the full joins our connections noted themselves (the real-time
    // profiler's statements), and otherwise keeps its value with no difference, so the
    // full-join rate counts every other statement. The setting is the one the previous
    // collection read; a statement the server refuses is not asked again in this run (one log line).
    // With performance_schema the sum is asked when the server's Select_full_join moved (the
    // account's full joins are among the server's) and once more the round after, else every
    // kKeptRounds rounds; the rounds between store the kept figure again.
    qxString setting, sum;
    GetLastValue("Qorval.MySQL.GlobalVariable.performance_schema", setting);
    // An empty setting, as before the first variables were stored, is treated like ON: the server
    // is asked and its answer decides.
    if (!m_ownFullJoinsRefused && (!setting.GetLength() || setting.EqualsNoCase("ON"))) {
        std::string signal;
        if (!AskKept(kKeptOwnJoins, KeptSignal(kKeptOwnJoins, signal) ? &signal : nullptr)) {
            // Noted joins are part of performance_schema's sum.
            TakeSessionFullJoins(*m_server);
            return ReplayKept(kKeptOwnJoins);
        }
        // Executed directly and not through RunStatement, which would mark the connection as down
        // and lead to a message or a failed round over a figure the collection can do without.
        if (m_connection.Execute(kOwnFullJoinsSql)) {
            if (m_connection.StoreResult() && m_connection.FetchRow()) {
                const char* value = m_connection.GetValue(0);
                if (value) sum.SetAs(value);
            }
        } else {
            const int error = m_connection.GetErrorNumber();
            // A lost connection says nothing about the privilege, so it does not count as a
            // refusal. The other errors stop the question for the rest of this run.
            if (error != 2006 && error != 2013 && error != 4031 && error != QX_MYSQL_TUNNEL_ERROR) m_ownFullJoinsRefused = 1;
        }
        m_connection.FreeResult();
        // SUM over no rows is NULL, which leaves the text empty and leads to the fallback below.
        if (sum.GetLength() && isdigit(static_cast<unsigned char>(sum.GetText()[0]))) {
            TakeSessionFullJoins(*m_server);
            const int stored = StoreValue(kStatusPrefix, kOwnFullJoins, sum.GetText());
            EndKept(kKeptOwnJoins, stored);
            return stored ? 1 : 0;
        }
        // Ends the recording before the fallback stores its own value, which must not be replayed
        // as performance_schema's answer.
        EndKept(kKeptOwnJoins, 0);
    }
    // Noted joins are taken in any case: with performance_schema they are part of its sum.
    const int64_t noted = TakeSessionFullJoins(*m_server);
    qxString name(kStatusPrefix), last;
    name.Add(kOwnFullJoins);
    GetLastValue(name, last);
    if (noted > 0) {
        // The fallback goes on from the stored figure: a last value of 120 and 7 noted joins give
        // 127. A missing or negative last value counts as 0.
        const int64_t before = last.GetLength() ? strtoll(last.GetText(), nullptr, 10) : 0;
        qxString value;
        value.Append(static_cast<int64_t>((before > 0 ? before : 0) + noted));
        return StoreValue(kStatusPrefix, kOwnFullJoins, value.GetText()) ? 1 : 0;
    }
    if (last.GetLength()) UpdateLastValue(name, last);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Replication

int PopulateMySQL::StoreReplicationPrivilegeMessage(const char* prefix) {
    for (const char* name : kReplicationNames)
        if (!StoreValue(prefix, name, kReplicationPrivilegeMessage)) return 0;
    return 1;
}

// An empty result still carries its column names. Each becomes a figure with the value "(n/a)", so
// a server that stops replicating does not keep showing the values of its last replica status.
int PopulateMySQL::StoreNotReplicating() {
    const unsigned columns = m_connection.GetNumFields();
    const int renames = !m_connection.IsMariaDB() && ServerVersion() >= 80400;
    static const char* const kChanged[] = {"Last_IO_Error_Changed", "Last_Error_Changed"};
    // Declared outside the loop because the callback reads it by reference: it lists the names
    // after the column being stored at that moment, and the two "_Changed" names as long as the
    // column loop is running.
    unsigned i = 0;
    // A first collection writes the column names a batch at a time, as those of the status.
    NameSourceScope names(*this, [&](NameList& out) {
        qxString later;
        for (unsigned j = i + 1; j < columns; ++j) {
            if (!m_connection.GetFieldName(static_cast<int>(j), later)) continue;
            if (renames) RenameReplicaColumn(later);
            out.Add(kSlavePrefix, later.GetText());
        }
        if (i < columns)
            for (const char* changed : kChanged) out.Add(kSlavePrefix, changed);
    });
    qxString column;
    for (i = 0; i < columns; ++i) {
        if (!m_connection.GetFieldName(static_cast<int>(i), column)) continue;
        if (renames) RenameReplicaColumn(column);
        if (!StoreValue(kSlavePrefix, column.GetText(), "(n/a)")) return 0;
    }
    for (const char* changed : kChanged)
        if (!StoreValue(kSlavePrefix, changed, "No")) return 0;
    return 1;
}

// Builds one text per figure with a part for each channel, then stores them under the "All_"
// names. A channel "a" with no delay and a channel "b" with an unknown one give "a:: 0", a line
// break and "b:: NULL" for All_Seconds_Behind_Master.
int PopulateMySQL::StoreMultiSource() {
    qxString texts[kAllCount];
    const int renames = !m_connection.IsMariaDB() && ServerVersion() >= 80400;
    const unsigned columns = m_connection.GetNumFields();
    // Names are resolved once before the rows. A column whose name cannot be read keeps an empty
    // name, which matches none of the tests below.
    std::vector<std::string> names(columns);
    qxString column;
    for (unsigned i = 0; i < columns; ++i) {
        if (!m_connection.GetFieldName(static_cast<int>(i), column)) continue;
        if (renames) RenameReplicaColumn(column);
        names[i] = column.GetText();
    }
    // MariaDB's SHOW ALL form names the channel column differently from MySQL's replica status.
    const int channelColumn = m_connection.GetColumnIndex(m_replicationKind == 2 ? "Connection_name" : "Channel_Name");
    qxString channel, value, part;
    while (m_connection.FetchRow()) {
        if (channelColumn < 0) continue;
        Trimmed(m_connection.GetValue(channelColumn), channel);
        if (!channel.GetLength()) channel.SetAs("[default connection]");
        AppendPart(texts[kAllChannel], channel.GetText());
        for (unsigned i = 0; i < columns; ++i) {
            const std::string& name = names[i];
            Trimmed(m_connection.GetValue(static_cast<int>(i)), value);
            if (name == "Slave_IO_Running") {
                // Anything but "Yes" counts as not running, "Connecting" included; an empty value
                // is no statement either way.
                if (value.GetLength() && value.Compare("Yes") != 0) {
                    AppendPart(texts[kAllIoNotRunning], channel.GetText());
                    AppendPart(texts[kAllNotRunning], channel.GetText());
                }
            } else if (name == "Slave_SQL_Running") {
                if (value.GetLength() && value.Compare("Yes") != 0) AppendPart(texts[kAllSqlNotRunning], channel.GetText());
            } else if (name == "Seconds_Behind_Master") {
                part.Sprintf("%s:: %s", channel.GetText(), value.GetLength() ? value.GetText() : "NULL");
                AppendPart(texts[kAllSecondsBehind], part.GetText());
            } else if (name == "Last_IO_Error" || name == "Last_Error") {
                // A channel without an error adds no part, so the text stays empty when no channel
                // has one.
                if (!value.GetLength()) continue;
                part.Sprintf("%s:: %s", channel.GetText(), value.GetText());
                AppendPart(texts[name == "Last_Error" ? kAllLastError : kAllLastIoError], part.GetText());
            } else if (name == "Last_Errno") {
                if (value.Compare("0") == 0) continue;
                part.Sprintf("%s:: %s", channel.GetText(), value.GetText());
                AppendPart(texts[kAllLastErrno], part.GetText());
            } else if (name == "Slave_IO_State") {
                part.Sprintf("%s:: %s", channel.GetText(), value.GetText());
                AppendPart(texts[kAllIoState], part.GetText());
            }
        }
    }
    // Only these lists of channel names say "None" when empty; the error texts stay empty, so that
    // the comparison with the last text works on the errors alone.
    for (int i : {kAllIoNotRunning, kAllSqlNotRunning, kAllNotRunning})
        if (!texts[i].GetLength()) texts[i].SetAs("None");

    int ioChanged = 0, errorChanged = 0;
    qxString previous;
    for (int i = 0; i < kAllCount; ++i) {
        if (i == kAllLastIoError || i == kAllLastError) {
            m_name.Sprintf("%s%s", kSlavePrefix, kAllNames[i]);
            previous.Clear();
            GetLastValue(m_name, previous);
            // Compared before the new text is stored, since storing replaces the last value. "Yes"
            // is stored here and "No" after the loop, so each of the two figures is written
            // exactly once in a round.
            if (!previous.EqualsNoCase(texts[i].GetText())) {
                if (!StoreValue(kSlavePrefix, i == kAllLastIoError ? "All_Last_IO_Error_Changed" : "All_Last_Error_Changed",
                                "Yes"))
                    return 0;
                (i == kAllLastIoError ? ioChanged : errorChanged) = 1;
            }
        }
        if (!StoreValue(kSlavePrefix, kAllNames[i], texts[i].GetText())) return 0;
    }
    if (!ioChanged && !StoreValue(kSlavePrefix, "All_Last_IO_Error_Changed", "No")) return 0;
    if (!errorChanged && !StoreValue(kSlavePrefix, "All_Last_Error_Changed", "No")) return 0;
    return StoreValue(kSlavePrefix, "IsMultiSource", "Yes") ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Security

int PopulateMySQL::StoreQueryHasRows(const char* name, const char* statement) {
    if (!RunStatement(kText, 1, statement)) {
        m_connection.FreeResult();
        return -1;
    }
    const int rows = m_connection.GetResult() && m_connection.GetNumRows() > 0;
    m_connection.FreeResult();
    return StoreValue(kSecurityPrefix, name, rows ? "Yes" : "No") ? 1 : 0;
}

int PopulateMySQL::CollectSecurity() {
    m_connection.FreeResult();
    // SET NAMES holds for the session, so it is sent once per connection; ConnectToMySQL clears
    // the flag. The account names read below are expected in UTF-8.
    if (m_connection.IsVersion41OrLater() && !m_namesSet) {
        if (!m_connection.SetNames("utf8")) return 0;
        m_connection.FreeResult();
        m_namesSet = 1;
    }
    int test;
    std::string signal;
    if (AskKept(kKeptSchemas, KeptSignal(kKeptSchemas, signal) ? &signal : nullptr)) {
        test = StoreQueryHasRows("Is_test_db_exists", kTestSchemasSql);
        EndKept(kKeptSchemas, test == 1);
    } else {
        test = ReplayKept(kKeptSchemas);
    }
    // When the statement failed, the account checks are not tried and the access figure alone is
    // stored.
    if (test < 0) return StoreValue(kSecurityPrefix, "Is_mysql_db_accessible", "No") ? 1 : 0;
    if (test == 0) return 0;
    // The account checks and the figure that says whether they could read mysql.user.
    if (!AskKept(kKeptAccounts, KeptSignal(kKeptAccounts, signal) ? &signal : nullptr)) return ReplayKept(kKeptAccounts);
    // Everything up to EndKept is recorded, the access figure included, so a replayed round stores
    // that figure again without a line of its own here.
    const int accounts = CollectAccountChecks();
    int ok;
    if (accounts < 0)
        ok = StoreValue(kSecurityPrefix, "Is_mysql_db_accessible", "No") ? 1 : 0;
    else
        ok = accounts == 0 ? 0 : StoreValue(kSecurityPrefix, "Is_mysql_db_accessible", "Yes") ? 1 : 0;
    // Only a complete reading is kept: a table the account may not read is asked again next round.
    EndKept(kKeptAccounts, ok && accounts > 0);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Answers that change rarely

namespace {

// Status counters that move with every statement that may change an answer. Accounts: every
// account and privilege statement, FLUSH (FLUSH PRIVILEGES after a direct change of the grant
// tables), SET (SET PASSWORD is counted as Com_set_option on MariaDB; from 10.4 its grant tables
// are Aria tables, and Aria_transaction_log_syncs, which only writes to transactional Aria tables
// move, stands for it: every connection's SET NAMES or SET SESSION moves Com_set_option) and the
// statements that change a table's or view's columns (an upgrade under the running server
// changes mysql.user).
const char* const kAccountSignals[] = {
    "Com_create_user",  "Com_drop_user",    "Com_rename_user",  "Com_alter_user",   "Com_grant",
    "Com_revoke",       "Com_revoke_all",   "Com_create_role",  "Com_drop_role",    "Com_grant_role",
    "Com_revoke_role",  "Com_flush",        "Com_set_option",   "Com_set_password", "Com_create_table",
    "Com_drop_table",   "Com_alter_table",  "Com_rename_table", "Com_create_view",  "Com_drop_view",
    nullptr};
// Each list ends with a null pointer, where KeptSignal stops. Creating and dropping databases are
// the statements that change which schema names exist.
const char* const kSchemaSignals[] = {"Com_create_db", "Com_drop_db", nullptr};
const char* const kPluginSignals[] = {"Com_install_plugin", "Com_uninstall_plugin", nullptr};

}  // namespace

// Builds a text that changes when the kept answer may have changed; AskKept compares it with the
// one of the previous round. Returns 0 when the server offers nothing to judge by, and the answer
// is then asked every round. It reads the last stored values, so the status of this round, and for
// the binary log the variables too, must be stored first, as Populate's order ensures.
int PopulateMySQL::KeptSignal(int which, std::string& out) {
    out.clear();
    qxString value, name;
    if (which == kKeptOwnJoins) {
        // The server's full joins (this round's status): the account's own are among them.
        GetLastValue("Qorval.MySQL.GlobalStatus.Select_full_join", value);
        if (!value.GetLength()) return 0;
        out.assign(value.GetText());
        return 1;
    }
    if (which == kKeptBinaryLog) {
        // Without a binary log the answer is empty until a restart. MariaDB's
        // Binlog_snapshot_file and Binlog_snapshot_position are the log's current file and
        // position (outside a transaction of the reading session, which a status read never is),
        // the two figures of the answer that move; its filters are start-up options.
        GetLastValue("Qorval.MySQL.GlobalVariable.log_bin", value);
        if (value.EqualsNoCase("OFF") || value.Compare("0") == 0) {
            out = "off";
            return 1;
        }
        if (!m_connection.IsMariaDB()) return 0;
        GetLastValue("Qorval.MySQL.GlobalStatus.Binlog_snapshot_file", value);
        if (!value.GetLength()) return 0;
        out.assign(value.GetText());
        GetLastValue("Qorval.MySQL.GlobalStatus.Binlog_snapshot_position", value);
        if (!value.GetLength()) return 0;
        out += '\n';
        out.append(value.GetText());
        return 1;
    }
    const char* const* names = which == kKeptAccounts  ? kAccountSignals
                               : which == kKeptSchemas ? kSchemaSignals
                                                       : kPluginSignals;
    int present = 0;
    // From 10.4 on the Aria counter takes the place of Com_set_option. If the server does not
    // report it, the loop falls through to Com_set_option itself.
    const int ariaGrants = which == kKeptAccounts && m_connection.IsMariaDB() && ServerVersion() >= 100400;
    for (; *names; ++names) {
        name.SetAs(kStatusPrefix);
        name.Add(*names);
        if (ariaGrants && strcmp(*names, "Com_set_option") == 0) {
            qxString aria(kStatusPrefix);
            aria.Add("Aria_transaction_log_syncs");
            GetLastValue(aria, value);
            if (value.GetLength()) {
                present = 1;
                out.append(value.GetText());
                out += '\n';
                continue;
            }
        }
        GetLastValue(name, value);
        if (value.GetLength()) present = 1;
        out.append(value.GetText());
        out += '\n';
    }
    return present;
}

// Decides whether a question goes to the server this round. On 1 the caller stores the answer and
// must call EndKept, as recording has begun; on 0 it calls ReplayKept. A null signal means no way
// to tell, and the question is asked.
int PopulateMySQL::AskKept(int which, const std::string* signal) {
    KeptAnswer& kept = m_kept[which];
    const int moved = !signal || kept.signal != *signal;
    int ask = m_askEveryRound || !kept.valid || kept.confirm || moved || kept.roundsLeft <= 0 ||
              GetUptimeDifference() <= 0;  // a first round, after a down row or a restart: every value is stored
    // A statement is counted when it starts: the round after the counter moved asks once more,
    // so a change that was not visible yet when the counter was read is read then.
    kept.confirm = signal && kept.valid && moved;
    kept.signal = signal ? *signal : std::string();
    if (!ask) {
        // Counts the replays down, so even an answer whose signal does not move is read again
        // after kKeptRounds rounds.
        --kept.roundsLeft;
        return 0;
    }
    kept.values.clear();
    kept.valid = 0;
    // From here on StoreValue and the other callers of Keep add what they store to this answer.
    m_recording = &kept;
    switch (which) {
    case kKeptSchemas: ++m_asked.schemas; break;
    case kKeptAccounts: ++m_asked.accounts; break;
    case kKeptBinaryLog: ++m_asked.binaryLog; break;
    case kKeptOwnJoins: ++m_asked.ownJoins; break;
    default: ++m_asked.plugins; break;
    }
    return 1;
}

// Stops the recording and makes the answer usable for replays, or drops it when it was not
// complete so the next round asks again.
void PopulateMySQL::EndKept(int which, int complete) {
    KeptAnswer& kept = m_kept[which];
    m_recording = nullptr;
    kept.valid = complete ? 1 : 0;
    // The round that asked counts as one of them. With 3 rounds the answer is asked, replayed
    // twice and asked again.
    kept.roundsLeft = kKeptRounds - 1;
    if (!complete) kept.values.clear();
}

// Stores the kept values as this round's own, so the round has the same figures as one that asked.
// It goes to InsertSnapshot directly, as nothing is to be recorded. Returns 0 at the first value
// that cannot be stored.
int PopulateMySQL::ReplayKept(int which) {
    for (const auto& value : m_kept[which].values) {
        m_name.SetAs(value.first.c_str(), static_cast<int>(value.first.size()));
        m_value.SetAs(value.second.c_str(), static_cast<int>(value.second.size()));
        if (!InsertSnapshot(m_name, m_value, 1)) return 0;
    }
    return 1;
}

// Called for a new connection and after a rolled-back round. It may run in the middle of a
// recording, when a statement reconnects; EndKept then marks an answer without values as valid,
// but its signal is empty by now and differs from the next round's, so the question is asked again
// and nothing is replayed from it.
void PopulateMySQL::ForgetKeptAnswers() {
    for (KeptAnswer& kept : m_kept) kept = KeptAnswer();
    m_recording = nullptr;
}

void PopulateMySQL::Keep(const qxString& name, const qxString& value) {
    if (m_recording) m_recording->values.emplace_back(std::string(name.GetText(), name.GetLength()),
                                                      std::string(value.GetText(), value.GetLength()));
}

// Builds the SELECT from the columns the server has, since mysql.user differs between versions and
// naming an absent column is an error. A table with User, Host and authentication_string, say,
// gives `User`, `Host` and a flag that is 1 when the authentication string is empty or NULL.
void PopulateMySQL::AccountsReadText(const std::vector<std::string>& present, qxString& sql) {
    auto has = [&present](const char* column) {
        for (const std::string& p : present)
            if (strcasecmp(p.c_str(), column) == 0) return true;
        return false;
    };
    sql.SetAs("SELECT ");
    int first = 1;
    auto add = [&sql, &first](const char* expression) {
        if (!first) sql.Add(", ");
        sql.Add(expression);
        first = 0;
    };
    for (const char* column : {"User", "Host", "plugin", "is_role"}) {
        if (!has(column)) continue;
        qxString item;
        item.Sprintf("`%s`", column);
        add(item.GetText());
    }
    if (has("Password")) add("(IFNULL(`Password`, '') = '') AS `Password_is_empty`");
    if (has("authentication_string")) add("(IFNULL(`authentication_string`, '') = '') AS `authentication_string_is_empty`");
    for (const PrivilegeColumn& privilege : kPrivileges) {
        if (!has(privilege.column)) continue;
        qxString item;
        item.Sprintf("`%s`", privilege.column);
        add(item.GetText());
    }
    // With none of the columns present the statement still has to be valid, so it selects a
    // constant.
    if (first) add("1");
    sql.Add(" FROM mysql.user");
}

// Lists each column AccountsReadText can ask for, which gives its longest form when passed as
// present. A column added there has to be added here.
void PopulateMySQL::AccountsReadColumns(std::vector<std::string>& out) {
    for (const char* column : {"User", "Host", "plugin", "is_role", "Password", "authentication_string"})
        out.emplace_back(column);
    for (const PrivilegeColumn& privilege : kPrivileges) out.emplace_back(privilege.column);
}

// Returns 1 when all figures are stored, 0 when a store failed and -1 when mysql.user could not be
// read.
int PopulateMySQL::CollectAccountChecks() {
    // Only the columns the checks read are fetched; a password column comes back as whether it is
    // empty, computed on the server, so no password hash ever leaves it. The table's columns
    // change only with the server's version (an upgrade), so a connection reads them once.
    const bool columnsKept = m_userColumnsLeft > 0;
    if (columnsKept) {
        --m_userColumnsLeft;
    } else {
        if (!RunStatement(kText, 1, kUserColumnsSql) || !m_connection.GetResult()) {
            m_connection.FreeResult();
            return -1;
        }
        m_userColumns.clear();
        while (m_connection.FetchRow()) {
            const char* field = m_connection.GetValue(0);
            if (field) m_userColumns.emplace_back(field);
        }
        m_connection.FreeResult();
        // This round counts as the first, so the list is read once in kUserColumnsRounds rounds on
        // one connection.
        m_userColumnsLeft = kUserColumnsRounds - 1;
    }
    qxString sql;
    AccountsReadText(m_userColumns, sql);
    if (!RunStatement(kText, 1, sql.GetText()) || !m_connection.GetResult()) {
        m_connection.FreeResult();
        // A column gone since the list was read (an upgrade under the running server, error
        // 1054): the list is read again and the checks run once more.
        if (columnsKept && m_lastStatementError == 1054) {
            // With the counter at 0 the second pass reads the list afresh and has columnsKept
            // false, so it cannot come here again.
            m_userColumnsLeft = 0;
            return CollectAccountChecks();
        }
        return -1;
    }

    const int userColumn = m_connection.GetColumnIndex("User");
    const int hostColumn = m_connection.GetColumnIndex("Host");
    const int pluginColumn = m_connection.GetColumnIndex("plugin");
    const int roleColumn = m_connection.GetColumnIndex("is_role");
    const int passwordColumn = m_connection.GetColumnIndex("Password_is_empty");
    const int authColumn = m_connection.GetColumnIndex("authentication_string_is_empty");
    int privilegeColumns[kPrivilegeCount];
    int privilegeCounts[kPrivilegeCount] = {};
    for (int i = 0; i < kPrivilegeCount; ++i) privilegeColumns[i] = m_connection.GetColumnIndex(kPrivileges[i].column);

    int anonymous = 0, rootExists = 0, rootWithoutPassword = 0, rootRemote = 0;
    // Both lists begin with the text shown when no account qualifies; the first entry replaces it.
    qxString withoutPassword("None"), broadHost("None"), account;
    int withoutCount = 0, broadCount = 0;
    auto listAdd = [](qxString& list, int& count, const char* entry) {
        if (count == 0)
            list.SetAs(entry);
        else {
            list.Add(",\n");
            list.Add(entry);
        }
        ++count;
    };
    auto isEmptyFlag = [this](int column) {
        const char* flag = m_connection.GetValue(column);
        // The server's flag is 1 for an empty value and 0 for a filled one, so only a "0" clears
        // the account.
        return column < 0 || !flag || strcmp(flag, "0") != 0;  // absent counts as empty
    };
    while (m_connection.FetchRow()) {
        const char* user = m_connection.GetValue(userColumn);
        const char* host = m_connection.GetValue(hostColumn);
        const char* plugin = m_connection.GetValue(pluginColumn);
        const char* role = m_connection.GetValue(roleColumn);
        if (!user) user = "";
        if (!host) host = "";
        int passwordEmpty;
        if (passwordColumn >= 0) {
            passwordEmpty = isEmptyFlag(passwordColumn);
            // Where the table has a Password column it holds the native hash; accounts of another
            // plugin keep theirs in authentication_string, so that column decides for them.
            if (plugin && *plugin && strcasecmp(plugin, "mysql_native_password") != 0) passwordEmpty = isEmptyFlag(authColumn);
        } else {
            passwordEmpty = isEmptyFlag(authColumn);
        }
        const int socket = IsSocketPlugin(plugin);
        // A role cannot log in, so its missing password is not listed.
        const int isRole = role && strcmp(role, "Y") == 0;
        if (!*user) ++anonymous;
        if (strcmp(user, "root") == 0) {
            rootExists = 1;
            if (passwordEmpty && !socket) ++rootWithoutPassword;
            if (strcmp(host, "%") == 0) ++rootRemote;
        }
        account.Sprintf("%s@%s", user, host);
        if (passwordEmpty && !socket && !isRole) listAdd(withoutPassword, withoutCount, account.GetText());
        // Only a host of exactly "%" counts as broad; a pattern with "%" inside a longer host does
        // not.
        if (strcmp(host, "%") == 0) listAdd(broadHost, broadCount, account.GetText());
        for (int i = 0; i < kPrivilegeCount; ++i) {
            const char* value = m_connection.GetValue(privilegeColumns[i]);
            // A privilege column the server lacks has no index here, and its count stays 0.
            if (privilegeColumns[i] > 0 && value && strcasecmp(value, "Y") == 0) ++privilegeCounts[i];
        }
    }
    m_connection.FreeResult();
    // Escaped once the lists are complete, so no account name goes through the escaping twice.
    withoutPassword.EscapeHTML(0);
    broadHost.EscapeHTML(0);

    char number[16];
    // The "Is_root_" figures are numbers of accounts too: root@localhost and root@% without a
    // password give 2.
    auto storeCount = [&](const char* name, int count) {
        snprintf(number, sizeof number, "%d", count);
        return StoreValue(kSecurityPrefix, name, number);
    };
    if (!storeCount("Anonymous_accounts_count", anonymous)) return 0;
    if (!storeCount("Root_accounts_count", rootExists)) return 0;
    if (!storeCount("Is_root_without_password", rootWithoutPassword)) return 0;
    if (!storeCount("Is_root_remote_login_enabled", rootRemote)) return 0;
    if (!StoreValue(kSecurityPrefix, "Accounts_with_broad_host_specifier", broadHost.GetText())) return 0;
    if (!StoreValue(kSecurityPrefix, "Accounts_without_password", withoutPassword.GetText())) return 0;
    for (int i = 0; i < kPrivilegeCount; ++i)
        if (!storeCount(kPrivileges[i].figure, privilegeCounts[i])) return 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// InnoDB status and deadlocks

int PopulateMySQL::StoreInnodbPrivilegeMessage(const char* prefix) {
    if (!StoreValue(prefix, "Deadlock_detected", kInnodbPrivilegeMessage)) return 0;
    return StoreValue(prefix, "Latest_deadlock", kInnodbPrivilegeMessage) ? 1 : 0;
}

int PopulateMySQL::CollectDeadlocks() {
    if (Stopped()) return 0;
    // The return value is not used: what counts is whether a row arrived. A refused or failed
    // statement leads to the message at the end, and the round goes on.
    RunStatement(kInnodbStatus, 1);
    if (m_connection.GetResult() && m_connection.GetNumRows() > 0) {
        m_connection.FetchRow();
        const int column = m_connection.GetColumnIndex("Status");
        const char* text = m_connection.GetValue(column);
        qxString status(text ? text : "");
        m_connection.FreeResult();
        if (Stopped()) return 0;
        // ParseLatestDeadlock returns 0 both for "nothing new" and for a failed store. This flag
        // separates them, as only the second should fail the round.
        m_storeFailed = 0;
        const int detected = ParseLatestDeadlock(status);
        const int failedStore = m_storeFailed;
        m_storeFailed = 0;
        // "Yes" appears only in the round in which a new deadlock is seen; the same deadlock still
        // standing in the status gives "No" from then on.
        if (!StoreValue(kInnodbPrefix, "Deadlock_detected", detected ? "Yes" : "No")) return 0;
        return failedStore ? 0 : 1;
    }
    m_connection.FreeResult();
    return StoreInnodbPrivilegeMessage(kInnodbPrefix);
}

// The section is the whole match, its heading included.
int PopulateMySQL::ExtractDeadlockSection(const qxString& status, qxString& section) {
    int vector[kRegexVectorSize];
    if (MatchPattern(kSectionPattern, status, 0, vector) < 0) return 0;
    section.SetAs(status.GetText() + vector[0], vector[1] - vector[0]);
    return 1;
}

// Takes the first time in the section, "130812 14:05:09" in the old form or "2013-08-12 14:05:09"
// in the new one. The new form has no six digits in a row before its blank, so it does not match
// the old pattern. Returns 0 with an empty time when there is neither.
int PopulateMySQL::ParseDeadlockTime(const qxString& section, qxString& time, int& newForm) {
    int vector[kRegexVectorSize];
    time.Clear();
    newForm = 0;
    if (MatchPattern(kOldTimePattern, section, 0, vector) >= 0) {
        time.SetAs(section.GetText() + vector[0], vector[1] - vector[0]);
        return 1;
    }
    if (MatchPattern(kNewTimePattern, section, 0, vector) >= 0) {
        time.SetAs(section.GetText() + vector[0], vector[1] - vector[0]);
        newForm = 1;
        return 1;
    }
    return 0;
}

// Fills year since 1900, month from 1, day, hour, minute and second. "130812 14:05:09" and, with
// newForm, "2013-08-12 14:05:09" both give 113, 8, 12, 14, 5, 9. Parts missing from a short text
// stay 0.
void PopulateMySQL::ParseDeadlockTimeFields(const qxString& time, int fields[6], int newForm) {
    for (int i = 0; i < 6; ++i) fields[i] = 0;
    const char* text = time.GetText();
    auto two = [](const char* p) {
        // The second character is looked at only if the first is not the terminator, so a text
        // that ends here is not read past its end.
        char part[3] = {p[0], p[0] ? p[1] : '\0', '\0'};
        return atoi(part);
    };
    const char* rest;
    if (newForm) {
        // YYYY-MM-DD hh:mm:ss: the four-digit year as it stands.
        char year[5] = {};
        strncpy(year, text, 4);
        fields[0] = atoi(year) - 1900;
        fields[1] = strlen(text) >= 7 ? two(text + 5) : 0;
        fields[2] = strlen(text) >= 10 ? two(text + 8) : 0;
        rest = text + (strlen(text) >= 10 ? 10 : strlen(text));
    } else {
        // YYMMDD hh:mm:ss: two-digit years below 70 are 20xx.
        const int year = two(text);
        fields[0] = year < 70 ? 100 + year : year;
        fields[1] = strlen(text) >= 4 ? two(text + 2) : 0;
        fields[2] = strlen(text) >= 6 ? two(text + 4) : 0;
        rest = text + (strlen(text) >= 6 ? 6 : strlen(text));
    }
    int hour = 0, minute = 0, second = 0;
    if (sscanf(rest, "%d:%d:%d", &hour, &minute, &second) == 3) {
        fields[3] = hour;
        fields[4] = minute;
        fields[5] = second;
    }
}

// Writes the time for the report: "130812 14:05:09" becomes "Mon Aug 12 2013 14:05:09" followed by
// the zone. Returns 0 with an empty text when the fields do not make a time.
int PopulateMySQL::FormatDeadlockTime(const qxString& time, qxString& out, int newForm,
                                      const int64_t* serverZoneOffset) {
    out.Clear();
    int f[6];
    ParseDeadlockTimeFields(time, f, newForm);
    // The fields are the server's wall clock: read as UTC only to normalise them and find the
    // weekday, so this machine's zone and its daylight-saving changes play no part.
    qxDateTime date{f[0], f[1], f[2], f[3], f[4], f[5]};
    const int64_t seconds = MakeTime(date, 1);
    if (seconds < 0) return 0;
    const time_t t = static_cast<time_t>(seconds);
    struct tm wall;
    if (!gmtime_r(&t, &wall)) return 0;
    // The C locale keeps the day and month names in English and %X as hh:mm:ss, whatever locale
    // the process runs in. It is made once and kept.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char text[51];
    const size_t n = cLocale ? strftime_l(text, sizeof text, "%a %b %d %Y %X", &wall, cLocale)
                             : strftime(text, sizeof text, "%a %b %d %Y %X", &wall);
    if (n == 0) return 0;
    out.SetAs(text, static_cast<int>(n));
    out.Add(" ");
    if (serverZoneOffset)
        AppendZoneName(*serverZoneOffset, out);
    else
        out.Add("(the server's zone)");
    return 1;
}

void PopulateMySQL::ReadSystemZoneOffset(qxMysql& connection) {
    // Cleared first, so a failed read leaves the zone unknown and not at the offset of an earlier
    // connection; the report then says "(the server's zone)".
    m_haveServerZone = 0;
    // InnoDB writes its status times in the server's system zone, whatever time_zone says.
    if (!connection.Execute(kSystemZoneSql) ||
        !connection.StoreResult())
        return;
    if (connection.FetchRow() && connection.GetValue(0)) {
        // Seconds east of UTC: 7200 for a server two hours ahead. CONVERT_TZ may return NULL,
        // which leaves the zone unknown.
        m_serverZoneOffset = strtoll(connection.GetValue(0), nullptr, 10);
        m_haveServerZone = 1;
    }
    connection.FreeResult();
}

int PopulateMySQL::AppendRollbackLine(const qxString& text, qxString& report) {
    int vector[kRegexVectorSize];
    if (MatchPattern(kRollbackPattern, text, 0, vector) < 0) return 0;
    // Added without escaping, since the pattern admits nothing but fixed words, white space,
    // digits and brackets.
    report.Add(text.GetText() + vector[0], vector[1] - vector[0]);
    report.Add("<br>");
    return 1;
}

int PopulateMySQL::AppendDeadlockTransactions(const qxString& section, qxString& report) {
    if (Stopped()) return 0;
    int vector[kRegexVectorSize];
    int offset = 0;
    qxString block;
    // Each search begins where the last block ended, which is at the "***" the lookahead left in
    // place.
    while (offset <= static_cast<int>(section.GetLength()) && MatchPattern(kBlockPattern, section, offset, vector) >= 0) {
        block.SetAs(section.GetText() + vector[0], vector[1] - vector[0]);
        // The page shows the report as HTML: the server's text is escaped, line breaks become <br>.
        block.EscapeHTML(0);
        // Cut after escaping, because the limit is on the length of the stored text. Each block
        // has its own limit, so a long query in one transaction does not push the other out of the
        // report.
        CutHtml(block, 2048);
        report.Add(block);
        report.Add("<br>");
        // A match of no length would otherwise be found again at the same place; one byte further
        // guarantees progress.
        offset = vector[1] > vector[0] ? vector[1] : vector[0] + 1;
    }
    if (!Stopped()) {
        // The rollback line comes after the last block, so only the remaining text is searched for
        // it.
        qxString rest(section.GetText() + (offset < static_cast<int>(section.GetLength()) ? offset : section.GetLength()));
        AppendRollbackLine(rest, report);
    }
    return 1;
}

// Returns 1 only when a deadlock not seen before has been stored. A failed store also returns 0
// and sets m_storeFailed.
int PopulateMySQL::ParseLatestDeadlock(const qxString& status) {
    if (Stopped()) return 0;
    qxString section;
    if (!ExtractDeadlockSection(status, section)) {
        if (!StoreValue(kInnodbPrefix, "Latest_deadlock", "")) m_storeFailed = 1;
        return 0;
    }
    qxString previous, time;
    m_name.Sprintf("%sLast_detected_time", kInnodbPrefix);
    GetLastValue(m_name, previous);
    int newForm = 0;
    ParseDeadlockTime(section, time, newForm);
    // InnoDB goes on showing the latest deadlock until another one happens, so an unchanged time
    // means it is already stored. Latest_deadlock then keeps the report written for it.
    if (time.EqualsNoCase(previous.GetText())) return 0;
    if (!StoreValue(kInnodbPrefix, "Last_detected_time", time.GetText())) {
        m_storeFailed = 1;
        return 0;
    }
    qxString report;
    FormatDeadlockTime(time, report, newForm, m_haveServerZone ? &m_serverZoneOffset : nullptr);
    report.Add("<br>");
    if (Stopped()) return 0;
    AppendDeadlockTransactions(section, report);
    if (!StoreValue(kInnodbPrefix, "Latest_deadlock", report.GetText())) {
        m_storeFailed = 1;
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The timestamp row

int PopulateMySQL::ReadUptime(int down) {
    int ok;
    if (down) {
        ok = StoreTimestamp(nullptr, 1);
    } else {
        ok = 0;
        const uint64_t rows = m_connection.GetNumRows();
        // Searched from the end, because the status comes in alphabetical order and Uptime is
        // among the last names. Counting from rows down to 1 keeps the unsigned index from
        // wrapping. The result is left in the middle, so callers rewind it.
        for (uint64_t i = rows; i > 0; --i) {
            m_connection.DataSeek(i - 1);
            if (!m_connection.FetchRow()) continue;
            const char* name = m_connection.GetValue(0);
            if (name && strcasecmp(name, "uptime") == 0) {
                const char* value = m_connection.GetValue(1);
                m_uptime.SetAs(value ? value : "");
                ok = StoreTimestamp(m_uptime.GetText(), 0);
                break;
            }
        }
    }
    if (ok) RecordMinimumCollectionTime(*m_server, m_lastCollectionTime);
    return ok;
}

namespace {

// Null means the system clock; the atomic lets a test change it while collecting threads read it.
std::atomic<int64_t (*)()> s_clock{nullptr};

int64_t Now() {
    int64_t (*clock)() = s_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

}  // namespace

void PopulateMySQL::SetClockForTest(int64_t (*clock)()) { s_clock.store(clock); }

// Adds the row the figures of a round belong to, in one of three forms: down, with neither start
// nor uptime; for an attached database, with the uptime and "0" as start; and for a connected
// server, with the start time it computes itself.
int PopulateMySQL::StoreTimestamp(const char* uptime, int down) {
    qxString timestamp;
    timestamp.Sprintf("%" PRId64, Now());
    if (down) {
        if (m_server->connectedState) m_server->connectedState->store(0);
        if (!AddTimestamp(timestamp, nullptr, nullptr)) return 0;
    } else if (m_externalDatabase) {
        qxString zero("0"), up(uptime ? uptime : "");
        if (!AddTimestamp(timestamp, &zero, &up)) return 0;
    } else {
        // The uptime is a number: formatted again, never passed on as the server's text.
        const long long seconds = strtoll(uptime ? uptime : "", nullptr, 10);
        qxString sql;
        sql.Sprintf(kStartTimeSql, seconds);
        MYSQL_RES* status = m_connection.GetResult();
        // The status result is taken out of the connection while the start time is asked, since
        // the new statement would replace it, and is put back afterwards on success and failure
        // alike. StoreMetrics still needs its rows.
        m_connection.SetResult(nullptr);
        int ok = RunStatement(kText, 0, sql.GetText()) && m_connection.GetResult() && m_connection.FetchRow();
        qxString start;
        if (ok) {
            const char* value = m_connection.GetValue(m_connection.GetColumnIndex("starttime"));
            start.SetAs(value ? value : "");
            ok = start.GetLength() > 0;
        }
        m_connection.FreeResult();
        m_connection.SetResult(status);
        if (!ok) return 0;

        const int64_t startTime = start.ToInt64();
        const int64_t now = Now();
        const ConnectionDetails& s = *m_server;
        // A restart is a start time more than 3 seconds later than the last known one and not
        // older than one interval. With a last start of 1000, a start of 5000, now 5060 and an
        // interval of 300 it is reported; a start of 1002 is only the jitter of the computation.
        // An unknown last start, 0, reports nothing.
        if (s.notify_server_restart == 1 &&
            (s.is_sendmail == 1 || s.is_sendtrap == 1 || s.write_to_syslog == 1 || s.issend_slack == 1 ||
             s.issend_pagerduty == 1) &&
            !(g_ConfigMgr && g_ConfigMgr->GetDisableAllNotification()) && m_lastStartTime > 0 &&
            startTime - m_lastStartTime > 3 && now - startTime <= s.capture_interval && s.eventMgr)
            s.eventMgr->ProcessServerRestartNotification(start, 0);
        if (m_server->connectedState) m_server->connectedState->store(1);
        qxString up(uptime ? uptime : "");
        if (!AddTimestamp(timestamp, &start, &up)) return 0;
        // Moved on only after the row is stored, so the next round compares with a start time that
        // was accepted.
        m_lastStartTime = startTime;
    }
    m_lastCollectionTime = GetLastServerTimestamp();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// One cycle

int PopulateMySQL::OpenCycleFile() {
    if (m_externalDatabase) return 1;
    // Kept open since the last cycle that succeeded, with its statements.
    if (m_db.GetHandle()) return 1;
    // Statements prepared on the earlier handle cannot be used with a new one, so they go before
    // the file is opened again.
    FinalizeStatements();
    m_db.SetLoggers(g_MainLog, g_SQLiteProfileLog);
    m_db.SetServerName(GetServerName());
    m_path.Sprintf("%s/mysql.data", m_server->directoryPath.GetText());
    if (!m_db.Open(m_path.GetText(), 1, 300000)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "Unable to open SQLITE DB");
        return 0;
    }
    m_db.SetBusyHandler(HistoryBusyHandler);
    if (!LimitJournal()) return 0;
    return 1;
}

// Runs one round in one transaction: timestamp row, error log, status, own figures, variables,
// security, binary log, plugins, replica status and deadlocks. The order matters, because the kept
// answers judge by the status and variables of the same round. Returns 1 for a complete round. A
// failure or a stop before the commit rolls back everything written so far.
int PopulateMySQL::Populate() {
    delete m_configChanges;
    m_configChanges = new qxDictionary(1, qxDictionary::DeleteEntry);
    m_connection.FreeResult();
    if (!OpenCycleFile()) {
        CloseFile();
        return 0;
    }
    if (!HandleTransaction(kBegin)) {
        CloseFile();
        return 0;
    }
    if (Stopped()) {
        HandleTransaction(kRollback);
        CloseFile();
        return 0;
    }

    int result = 0;
    // The high-water mark of connections as the previous collection left it.
    qxString previousMark;
    // Has to be read before StoreMetrics stores the new status, which replaces this value.
    GetLastValue("Qorval.MySQL.GlobalStatus.Max_used_connections", previousMark);
    // Error 1227 also returns 1 but brings no result, so the result is what shows that the server
    // answered.
    const int up = RunStatement(kStatus, 1) && m_connection.GetResult();
    if (Stopped()) {
        m_connection.FreeResult();
        HandleTransaction(kRollback);
        CloseFile();
        return 0;
    }
    const int down = up ? 0 : 1;
    // The timestamp row comes first because the figures stored after it refer to it.
    int ok = ReadUptime(down);
    // The error log has a source of its own, so it is collected even when the server did not
    // answer.
    if (m_server->errorlog_status == 1) {
        switch (m_server->is_rds) {
        case 1:
        case 2: StoreRdsErrorLogResults(); break;
        case 3: StoreGcsErrorLogResults(); break;
        case 4: StoreSkyErrorLogResults(); break;
        default: CollectErrorLog(); break;
        }
    }
    if (!ok) goto failure;

    // For a server that is down, the timestamp row and the error-log figures are committed and the
    // round ends. It takes the success path but with result 0.
    if (down || !m_currentTimestampId) {
        m_connection.FreeResult();
        if (!HandleTransaction(kEnd)) goto failure;
        result = 0;
        goto success;
    }

    // ReadUptime left the result standing at the uptime row.
    m_connection.Rewind();
    if (!StoreMetrics(kStatus) || !StorePeakConnections(previousMark)) goto failure;
    m_connection.FreeResult();
    if (Stopped() || !CollectOwnFullJoins()) goto failure;
    if (Stopped() || !CollectAndStore(kVariables)) goto failure;
    // No replication kind was stored for this server yet, so it is settled as the plain form and
    // saved.
    if (m_replicationKind == 0) {
        m_replicationKind = 1;
        if (g_ConfigMgr) g_ConfigMgr->SetMariaDBReplication(*m_server, 1);
    }
    if (Stopped() || !CollectSecurity()) goto failure;
    if (Stopped()) goto failure;
    {
        // The braces end this string's life before the labels below; C++ does not let a goto jump
        // past an initialisation in the same scope.
        std::string signal;
        if (AskKept(kKeptBinaryLog, KeptSignal(kKeptBinaryLog, signal) ? &signal : nullptr)) {
            const int stored = CollectAndStore(kBinaryLogStatus);
            // A missing privilege (1227) stores the message; it is asked again next round.
            EndKept(kKeptBinaryLog, stored && m_lastStatementError == 0);
            if (!stored) goto failure;
        } else if (!ReplayKept(kKeptBinaryLog)) {
            goto failure;
        }
    }
    if (Stopped()) goto failure;
    if (ServerVersion() >= 50105) {
        std::string signal;
        if (AskKept(kKeptPlugins, KeptSignal(kKeptPlugins, signal) ? &signal : nullptr)) {
            const int stored = CollectAndStore(kPlugins);
            // A plugin list that could not be stored does not fail the round; it is just not kept,
            // so the next round asks again.
            EndKept(kKeptPlugins, stored && m_lastStatementError == 0);
        } else {
            ReplayKept(kKeptPlugins);
        }
    }
    if (Stopped()) goto failure;
    // Comes before the replica status, so a replica found now is collected at once.
    if (m_detectReplica) DetectReplica();
    if (m_server->is_repl == 1 && !CollectAndStore(kReplicaStatus)) goto failure;
    if (Stopped()) goto failure;
    if (m_server->deadlockmonitor_status == 1 && !CollectDeadlocks()) goto failure;
    if (Stopped()) goto failure;
    if (!HandleTransaction(kEnd)) goto failure;
    result = 1;

success:
    // After the commit, so others are not shown values that a rollback would take back. A round of
    // a down server has nothing new to publish unless its error log was read.
    if (!m_externalDatabase && (!down || m_server->errorlog_status == 1)) PublishLastValues(*m_server, kMySQLSide);
    SendConfigChangeNotices();
    if (Stopped()) result = 0;
    EndCycleFile(result);
    return result;

failure:
    m_connection.FreeResult();
    m_configChanges->Clear();
    // The recorded answers and signals belong to rows that are about to be rolled back, so the
    // next round asks everything again.
    ForgetKeptAnswers();
    HandleTransaction(kRollback);
    result = 0;
    if (!Stopped()) {
        if (down) {
            // The server did not answer: its down row is kept outside the failed transaction.
            result = ReadUptime(1);
        } else {
            qxLogError(kSource, __LINE__, -1, GetServerName(),
                       "Populate: The collection failed and its rows were rolled back");
        }
    }
    // The 0 tells EndCycleFile that the round failed, even if the down row above was stored.
    EndCycleFile(0);
    return result;
}

// Runs after the commit, so a change that was rolled back is not announced. The stop is checked
// again before each channel, as a send can take long.
void PopulateMySQL::SendConfigChangeNotices() {
    if (!g_ConfigMgr) return;
    // The server's notifier sends the set found now and, first, what earlier sets a channel
    // still owes (at every collection, whether or not anything changed).
    if (m_server->eventMgr) {
        if (!Stopped())
            m_server->eventMgr->SendConfigChangeNotices(*m_server, m_configChanges,
                                                        static_cast<int64_t>(time(nullptr)));
        return;
    }
    if (!m_configChanges || !m_configChanges->Count()) return;
    if (g_ConfigMgr->GetDisableAllNotification() || m_server->notify_server_configuration_change != 1) return;
    const ConnectionDetails& s = *m_server;
    if (Stopped()) return;
    if (s.is_sendmail == 1 && g_ConfigMgr->IsSmtpEnabled()) SendConfigChangeMailForServer(*m_configChanges);
    if (Stopped()) return;
    if (s.is_sendtrap == 1 && g_ConfigMgr->IsSnmpEnabled() && s.eventMgr) s.eventMgr->SendConfigChangeTrap(*m_configChanges);
    if (Stopped()) return;
    if (s.issend_slack == 1 && g_ConfigMgr->IsSendToSlack()) SendConfigChangeSlackForServer(*m_configChanges);
    if (Stopped()) return;
    if (s.issend_pagerduty == 1 && g_ConfigMgr->IsSendToPagerDuty()) SendConfigChangePagerDutyForServer(*m_configChanges);
    if (Stopped()) return;
    if (s.write_to_syslog == 1 && g_ConfigMgr->IsWriteToSyslog() && s.eventMgr)
        s.eventMgr->SendConfigChangeSysLog(*m_configChanges);
}

// ---------------------------------------------------------------------------------------------
// The profiler's use

void PopulateMySQL::AttachDatabase(const qxSQLiteDB& database, int skipUptime) {
    m_db.UseConnection(database, GetServerName());
    m_externalDatabase = 1;
    m_skipUptime = skipUptime;
}

// Stores a status result that another connection has read. The result is lent: it stands in for
// m_connection's own while the rows are stored, then the saved one is put back and the caller
// keeps its result.
int PopulateMySQL::CollectStatusWithConnection(MYSQL_RES* status, int down) {
    MYSQL_RES* saved = m_connection.GetResult();
    m_connection.SetResult(status);
    // Without the timestamp row the values serve only as the starting point for differences, as
    // StoreMetrics does under the same flag. The flag is cleared at the end, so the following
    // calls store rows.
    if (!m_skipUptime) {
        ReadUptime(down);
        m_connection.Rewind();
    }
    StoreMetrics(kStatus);
    m_connection.SetResult(saved);
    m_skipUptime = 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Error-log collection and the configuration-change forwarders

void PopulateMySQL::CutBlockingCalls() {
    m_cutter.Cut();
    if (m_errorLog) m_errorLog->CutBlockingCalls();
}

// Used by the error-log collector through the reference it was given. It does not go through Keep,
// so error-log figures do not end up in a kept answer.
int PopulateMySQL::StoreErrorLogValue(const qxString& name, const qxString& value) {
    return InsertSnapshot(name, value, 1);
}

void PopulateMySQL::GetStoredErrorLogValue(const qxString& name, qxString& out) { GetLastValue(name, out); }

// A file or SFTP source opens the log; a cloud kind starts its reader, which runs until the
// thread's stop event is set.
int PopulateMySQL::InitMySQLErrorLog() { return m_errorLog ? m_errorLog->Start(m_stopEvent) : 0; }
int PopulateMySQL::StartRdsErrorLogReader() { return InitMySQLErrorLog(); }
int PopulateMySQL::StartGcsErrorLogReader() { return InitMySQLErrorLog(); }
int PopulateMySQL::StartSkyErrorLogReader() { return InitMySQLErrorLog(); }
// Every cycle stores the four figures of the source the server's cloud kind names.
int PopulateMySQL::CollectErrorLog() { return m_errorLog ? m_errorLog->CollectCycle() : 0; }
int PopulateMySQL::StoreRdsErrorLogResults() { return CollectErrorLog(); }
int PopulateMySQL::StoreGcsErrorLogResults() { return CollectErrorLog(); }
int PopulateMySQL::StoreSkyErrorLogResults() { return CollectErrorLog(); }

int PopulateMySQL::SendConfigChangeMailForServer(const qxDictionary& changes) {
    return m_server->eventMgr ? m_server->eventMgr->SendConfigChangeMail(changes, GetServerName()) : 0;
}
// Needs no notifier of the server, unlike the mail above, which returns 0 without one.
int PopulateMySQL::SendConfigChangeSlackForServer(const qxDictionary& changes) {
    return EventMgr::SendConfigChangeSlackMessage(changes, GetServerName(), m_server->slack_rulename.GetText());
}
int PopulateMySQL::SendConfigChangePagerDutyForServer(const qxDictionary& changes) {
    return EventMgr::SendConfigChangePagerDutyEvent(changes, GetServerName(), m_server->pager_duty_rulename.GetText());
}
