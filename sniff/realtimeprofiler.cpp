// RealTimeProfiler: recording ticks into a session file, and opening saved session files.
#include "sniff/realtimeprofiler.h"

#include <errno.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "collect/populatemysql.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "sniff/innodbtransactionssniffer.h"
#include "sniff/performanceschemasniffer.h"
#include "sniff/profilersessionfile.h"
#include "sniff/sniffer.h"
#include "src/qxlogger.h"

namespace {

const char kSource[] = "realtimeprofiler";

// Answer kinds of a tick's query, in the order the statements are sent.
enum { kOpenTables = 0, kProcessList, kDigests, kStatus, kTransactions, kAnswerKinds };

const char kOpenTablesSql[] = "SHOW OPEN TABLES";
// Servers from 5.0.2 on run the text inside the version comment and answer with the global
// counters. An older server skips it as a comment and runs plain SHOW STATUS.
const char kStatusSql[] = "SHOW /*!50002 GLOBAL*/ STATUS";

// Sent to servers before 8.0 and to MariaDB; RecordTick uses another text for MySQL 8.0. The outer
// joins keep a transaction that waits for nothing, with NULL in the lock and blocker columns.
// Aliases b and e are the threads of the transaction and of its blocker, and f holds the locks of
// the transaction itself. A transaction with several matching locks or blockers comes back as
// several rows.
const char kTransactionsSql[] =
    "SELECT a.`trx_id` trx_id, a.`trx_state` trx_state, a.`trx_started` trx_start_time, a.`trx_mysql_thread_id` "
    "trx_mysql_thread_id, b.`INFO` trx_query, b.`user` trx_user, b.`host` as trx_host, b.`db` trx_db, d.`trx_id` "
    "blocking_trx_id, e.`INFO` blocking_trx_query, f.`lock_trx_id` lock_id, f.`lock_type` lock_type, f.`lock_table` "
    "lock_table, f.`lock_index` lock_index, f.`lock_data` lock_data, f.`lock_mode` lock_mode, CURRENT_TIMESTAMP AS "
    "currenttime, b.time as querytime, e.time as blockingquerytime FROM information_schema.`INNODB_TRX` a LEFT OUTER "
    "JOIN information_schema.`PROCESSLIST` b ON a.`trx_mysql_thread_id` = b.`ID` LEFT OUTER JOIN "
    "information_schema.`INNODB_LOCK_WAITS` c ON a.`trx_id` = c.`requesting_trx_id` LEFT OUTER JOIN "
    "information_schema.`INNODB_LOCKS` f ON a.`trx_id` = f.`lock_trx_id` LEFT OUTER JOIN "
    "information_schema.`INNODB_TRX` d ON c.`blocking_trx_id` = d.`trx_id` LEFT OUTER JOIN "
    "information_schema.`PROCESSLIST` e ON d.`trx_mysql_thread_id` = e.`ID`;";

// The 29 columns match the insert list in AggregateDigestQueries by position, so a change here
// needs the same change there. MAX with two arguments is SQLite's scalar maximum: three rows whose
// count is 0 give max(3, 0) = 3, while two rows with counts 5 and 7 give max(2, 12) = 12. A group
// has at least one row, so the average never divides by zero. The text ends inside its WHERE
// clause, and the caller adds further conditions and the GROUP BY.
const char kDigestSelect[] =
    "SELECT a.id, Total(a.querytime), MAX(a.uptime), db, MIN(a.uptime),MAX(a.uptime),MAX(Count(a.id),Total(a.count)), "
    "Total(a.errcount), Total(a.warningcount), MAX(Max(a.querytime),Max(a.maxtime)), "
    "Total(a.querytime)/MAX(Count(a.id),Total(a.count)), mintime, Total(a.locktime), Total(a.rowssent), "
    "Total(a.rowsaffected), Total(a.rowsexamined), Total(a.tempdisktables), Total(a.tempmemtables), "
    "Total(a.selectfulljoin), Total(a.selectfullrangejoin), Total(a.selectrange), Total(a.selectrangecheck), "
    "Total(a.selectscan), Total(a.sortmergepasses), Total(a.sortrange), Total(a.sortrows), Total(a.sortscan), "
    "Total(a.noindexused), Total(a.nogoodindexused) FROM [query_snapshot] a, query_master b where a.id = b.id AND "
    "uptime >= ? ";

// Index 0 is the table of all statements and index 1 that of the slow ones, in this array and the
// next. The aggregation and copy methods turn any nonzero kind into 1 before they index them.
const char* const kAggregateTables[2] = {"temp_aggr_queries", "temp_aggr_slowqueries"};
const char* const kDigestTables[2] = {"temp_queries", "temp_slowqueries"};

// Null means the system clock. It is atomic, so Now can read it without taking s_hookLock.
std::atomic<int64_t (*)()> s_clock{nullptr};
// Guards the two function objects below, which may be replaced while another thread is recording.
std::mutex s_hookLock;
std::function<void(int, const char*)> s_tickObserver;
std::function<void(int)> s_stepHook;

int64_t Now() {
    int64_t (*clock)() = s_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

// The observer is copied under the lock and called after the lock is released. It may therefore
// set a hook itself without a deadlock, and a slow observer does not hold up the setters.
void ObserveTick(int tick, const char* sql) {
    std::function<void(int, const char*)> observer;
    {
        std::lock_guard<std::mutex> guard(s_hookLock);
        observer = s_tickObserver;
    }
    if (observer) observer(tick, sql);
}

// StoreTick calls this with 1 after the timestamp row, 2 after the process list and digests, 3
// after the open tables, 4 after the status and 5 just before the commit. The stop checks come
// right after steps 2, 3 and 4, so a hook that asks for a stop there is noticed at once. The hook
// is copied out of the lock as in ObserveTick.
void RunStepHook(int step) {
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> guard(s_hookLock);
        hook = s_stepHook;
    }
    if (hook) hook(step);
}

// The value of a named column of the current row; "" when absent or NULL.
const char* Column(qxMysql& mysql, int index) {
    // A negative index counts as an absent column. Callers can pass the result straight to atoi or
    // strtoll, which read the empty text as 0.
    const char* value = index >= 0 ? mysql.GetValue(index) : nullptr;
    return value ? value : "";
}

}  // namespace

// The result sets of one tick, by answer kind; freed with the object.
struct RealTimeProfiler::TickAnswers {
    // A kind that the tick did not ask for, or that got no result set, stays null, and StoreTick
    // skips it.
    MYSQL_RES* results[kAnswerKinds] = {};
    // Frees the results on each way out of RecordTick, including the return for a stop request
    // between reading and storing.
    ~TickAnswers() {
        for (MYSQL_RES* result : results) {
            if (result) mysql_free_result(result);
        }
    }
};

void RealTimeProfiler::SetClockForTest(int64_t (*clock)()) { s_clock.store(clock); }

void RealTimeProfiler::SetTickTextObserverForTest(std::function<void(int, const char*)> observer) {
    std::lock_guard<std::mutex> guard(s_hookLock);
    s_tickObserver = std::move(observer);
}

void RealTimeProfiler::SetStoringStepHookForTest(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> guard(s_hookLock);
    s_stepHook = std::move(hook);
}

RealTimeProfiler::RealTimeProfiler() : m_connection(g_MainLog, nullptr, 0) {}

// The stop event lives in the session object, not here, so the connection drops its pointer to it
// before it is torn down itself.
RealTimeProfiler::~RealTimeProfiler() {
    Close();
    m_connection.SetStopEvent(nullptr);
}

// The order matters: SQLite does not fully close a database that still has prepared statements, so
// the cached ones go first, then the sniffers and the collector that were attached to the file,
// then the wrapper, and the database last. The memory database is left alone because the registry
// owns it.
void RealTimeProfiler::Close() {
    sqlite3_stmt** statements[] = {&m_insertSchema,   &m_insertTable,    &m_insertTableSnapshot, &m_insertTimestamp,
                                   &m_selectSchemaId, &m_selectTableId, &m_selectTimestampId, &m_begin, &m_end};
    for (sqlite3_stmt** stmt : statements) m_fileConn.Finalize(stmt);
    m_digestSniffer.reset();
    m_trxSniffer.reset();
    m_collector.reset();
    m_fileConn.Finalize();
    m_fileDb.reset();
}

// ---------------------------------------------------------------------------------------------
// Parameters and the session file

void RealTimeProfiler::SetParameters(const RealTimeSessionParams& params) {
    // Copies what the recording needs out of the parameters and must run before the other methods.
    // Start calls it by itself, while LoadSession takes no parameters and relies on an earlier
    // call.
    m_sessionId.SetAs(params.tableId);
    m_sessionName.SetAs(params.sessionName);
    ConfigMgr::ReplaceConnectionDetails(m_server, params.server, 0);
    m_serverName.SetAs(m_server.name);
    m_isNewSession = params.isNewSession;
    m_isContinueSession = params.isContinueSession;
    m_filePath.SetAs(params.filePath);
    m_registry = m_server.rtSessions;
    m_session = params.session;
    // A caller may leave the session out, and it is then looked up by name. If none is found,
    // m_session stays null, and StopRequested answers false throughout.
    if (!m_session && m_registry) m_session = m_registry->FindSession(m_sessionName.GetText());
    m_connection.SetLogger(g_MainLog, m_serverName.GetText());
    // A stop request also ends a connect still in its handshake.
    m_connection.SetStopEvent(m_session ? &m_session->events[StopRecording] : nullptr);
    m_fileConn.SetLoggers(g_MainLog, nullptr);
    m_memConn.SetLoggers(g_MainLog, nullptr);
}

// Without a configuration manager the directory is empty text, and the result is still 1.
int RealTimeProfiler::GetSessionDirectory(qxString& out) {
    if (g_ConfigMgr) return g_ConfigMgr->SessionDirectory(m_server, out);
    out.Clear();
    return 1;
}

int RealTimeProfiler::GetTempSessionPath(qxString& out) {
    qxString directory;
    GetSessionDirectory(directory);
    ProfilerSessionFile::TempFilePath(directory.GetText(), m_sessionId.GetText(), out);
    return 1;
}

// Opens the file in one of two ways. A fresh recording derives the path from the session id,
// deletes what lies there and registers the new path; a continued or saved session opens the path
// from the parameters. The id is checked first because it becomes part of a file name. After a
// failed open m_fileDb is null again, which RecordTick and CreateSessionSchema test for.
bool RealTimeProfiler::OpenSessionDb() {
    const char* server = m_serverName.GetText();
    if (!ProfilerSessionFile::IsValidTableId(m_sessionId.GetText())) {
        qxLogError(kSource, __LINE__, -1, server, "OpenSessionDb: invalid session id");
        return false;
    }
    if (!m_registry) return false;
    qxString path;
    // Only a new session that is not a continuation counts as fresh. This flag decides whether
    // existing files are deleted, so the parameters for loading a saved session must not describe
    // a new recording.
    const int fresh = m_isNewSession && !m_isContinueSession;
    if (fresh) {
        qxString directory;
        GetSessionDirectory(directory);
        // mkdir creates one level only, so the parent directory must exist already. A directory
        // that is there from before is no error.
        if (mkdir(directory.GetText(), 0755) != 0 && errno != EEXIST) {
            qxLogError(kSource, __LINE__, errno, server, "OpenSessionDb: could not create directory: %s",
                       directory.GetText());
            return false;
        }
        GetTempSessionPath(path);
        // A new recording always starts a new file: a file left under this name by an earlier
        // run goes.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            // The side files go with the main one: SQLite would otherwise take a journal or
            // write-ahead log left under this name as belonging to the new database.
            std::string leftover = std::string(path.GetText()) + suffix;
            unlink(leftover.c_str());
        }
        // AttachSessionDb asks the registry for the path, so it has to be stored before
        // OpenMemoryDb runs.
        m_registry->SetSessionFilePath(m_sessionName.GetText(), path.GetText());
    } else {
        path.SetAs(m_filePath);
    }
    m_fileDb.reset(new qxSQLiteDB);
    if (!ProfilerSessionFile::Open(path.GetText(), fresh, *m_fileDb, server)) {
        m_fileDb.reset();
        return false;
    }
    m_fileConn.UseConnection(*m_fileDb, server);
    m_filePath.SetAs(path);
    return true;
}

bool RealTimeProfiler::CreateSessionSchema() { return m_fileDb && ProfilerSessionFile::CreateSchema(m_fileConn); }

// A session has one memory database, which the registry keeps and which outlives this object; it
// is created here on first use and reused afterwards. The session file is then attached to it, so
// that one connection can read the recorded snapshots and write the work tables.
bool RealTimeProfiler::OpenMemoryDb() {
    if (!m_registry) return false;
    const char* name = m_sessionName.GetText();
    qxSQLiteDB* db = m_registry->GetSessionDb(name);
    if (!db) {
        qxSQLiteDB* fresh = new qxSQLiteDB;
        if (!ProfilerSessionFile::OpenMemory(*fresh, m_serverName.GetText())) {
            delete fresh;
            return false;
        }
        // Ownership passes to the registry with this call, also when it fails, so there must be no
        // delete on this path.
        if (!m_registry->SetSessionDb(name, fresh)) return false;  // freed by the registry
        db = fresh;
    }
    m_memConn.UseConnection(*db, m_serverName.GetText());
    AttachSessionDb(m_serverName.GetText(), name, db);
    return true;
}

bool RealTimeProfiler::CreateWorkTables() {
    return ProfilerSessionFile::CreateWorkTables(m_memConn, m_sessionId.GetText()) != 0;
}

// Finds the registry through the configuration manager by server name, so it works without a
// profiler object. A session already marked as attached is a success at once, even with a null db.
// The mark is set only after the attach has worked, so a failed attempt can be repeated.
bool RealTimeProfiler::AttachSessionDb(const char* serverName, const char* sessionName, qxSQLiteDB* db) {
    ConnectionDetails server;
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(serverName, server) || !server.rtSessions) return false;
    RealTimeSessionRegistry& registry = *server.rtSessions;
    if (registry.GetSessionAttached(sessionName)) return true;
    if (!db) return false;
    qxSQLite memory(*db, serverName);
    memory.SetLoggers(nullptr, nullptr);
    qxString path;
    registry.GetSessionFilePath(sessionName, path);
    if (!ProfilerSessionFile::Attach(memory, path.GetText())) return false;
    registry.SetSessionAttached(sessionName, 1);
    return true;
}

// The counterpart of AttachSessionDb; a session that is not marked as attached counts as done.
// With keepMark set, the file is detached but the mark stays, and AttachSessionDb then returns
// true without attaching until the mark is cleared.
bool RealTimeProfiler::DetachSessionDb(const char* serverName, const char* sessionName, int keepMark) {
    ConnectionDetails server;
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(serverName, server) || !server.rtSessions) return false;
    RealTimeSessionRegistry& registry = *server.rtSessions;
    if (!registry.GetSessionAttached(sessionName)) return true;
    qxSQLiteDB* db = registry.GetSessionDb(sessionName);
    if (!db) return false;
    qxSQLite memory(*db, serverName);
    memory.SetLoggers(nullptr, nullptr);
    if (!ProfilerSessionFile::Detach(memory)) return false;
    if (!keepMark) registry.SetSessionAttached(sessionName, 0);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Start

int RealTimeProfiler::Start(const RealTimeSessionParams& params) {
    // The steps build on each other: file, schema, memory database, collector and transaction
    // sniffer, work tables, server connection, and only then the parts that depend on the mode. A
    // failure returns at once and leaves what was opened to Close.
    SetParameters(params);
    const int fresh = m_isNewSession && !m_isContinueSession;
    // A fresh recording under a session still registered starts empty: the file an earlier
    // recording attached to its memory database leaves it before that file goes.
    if (fresh) DetachSessionDb(m_serverName.GetText(), m_sessionName.GetText(), 0);
    if (!OpenSessionDb()) return kFailed;
    if (fresh && !CreateSessionSchema()) return kFailed;
    if (!OpenMemoryDb()) return kFailed;
    m_collector.reset(new PopulateMySQL(m_server));
    m_collector->AttachDatabase(*m_fileDb, m_isContinueSession);
    // Made before ConnectToMySQL, which passes the server's zone offset to it.
    m_trxSniffer.reset(new InnoDBTransactionsSniffer);
    if (fresh && !CreateWorkTables()) return kFailed;
    // The memory database may be one that an earlier recording of this session filled, so the
    // tables are emptied as well as created.
    if (fresh && !ClearWorkTables()) return kFailed;
    if (!ConnectToMySQL(0)) return kFailed;
    // Read before SetRunningMode overwrites it; the conversion at the end compares it with the new
    // mode.
    const int previousMode = m_registry->GetRunningMode();
    const int mode = IsPerformanceSchemaMode() ? kPerformanceSchemaMode : kProcessListMode;
    if (mode == kPerformanceSchemaMode) {
        // This return value means that digests were asked for but the server cannot deliver them.
        // A successful start returns kProcessListMode in both modes, so the result does not tell
        // which mode is running.
        if (!CheckPerformanceSchema()) return kPerformanceSchemaMode;
        m_digestSniffer.reset(new PerformanceSchemaSniffer);
        // Brings rt_starttime in line with the digest rows already in the work table.
        // AggregateDigestQueries later uses that time as its lower bound.
        MergeStartTime("select MIN(firstseen) as firstseen from temp_queries");
        m_digestSniffer->AttachToSession(*m_fileDb, &m_memConn, &m_server, m_isContinueSession, m_isNewSession);
        // The server's copy is not put back into the list: nothing here changes it, and the
        // copy taken when the recording was asked for would undo an edit made since.
        m_registry->SetRunningMode(kPerformanceSchemaMode);
        m_trxSniffer->AttachToSession(*m_fileDb, &m_memConn, &m_server, kPerformanceSchemaMode);
        // Empties the SQL mode of this connection's session, so that modes set for the whole
        // server, such as ANSI_QUOTES, do not change how the statements sent here are parsed.
        ExecuteMySQLQuery("SET sql_mode=''", 1);
    } else {
        m_registry->SetRunningMode(kProcessListMode);
        m_registry->SetTimesEstimated(ProcessListSniffer::TimesAreEstimatesFor(m_connection));
        m_trxSniffer->AttachToSession(*m_fileDb, &m_memConn, &m_server, kProcessListMode);
    }
    // A continued session may switch modes, and each mode keeps its totals in its own pair of
    // tables. If it ran on the process list before and uses digests now, temp_aggr_queries and
    // temp_aggr_slowqueries are copied into temp_queries and temp_slowqueries; the other direction
    // works alike. A previous mode of 0 means there is nothing to carry over.
    if (previousMode != 0 && previousMode != mode && m_isNewSession && m_isContinueSession) {
        for (int kind = 0; kind < 2; ++kind) {
            if (mode == kPerformanceSchemaMode) CopyAggregateToDigest(kind);
            else CopyDigestToAggregate(kind);
        }
    }
    return kProcessListMode;
}

// ---------------------------------------------------------------------------------------------
// The server connection

bool RealTimeProfiler::ConnectToMySQL(int reinit) {
    // Serves the first connect and, with reinit set, each reconnect. A new connection starts with
    // the server's default session settings, so the character set, the zone and the lock
    // information check are done again each time. m_connected and m_reachable become 1 only at the
    // end.
    const char* server = m_serverName.GetText();
    qxString pluginDir;
    PathMgr::GetExeDir(pluginDir);
    m_connected = 0;
    // CLIENT_MULTI_STATEMENTS is required because RecordTick sends a whole tick as one text of
    // several statements.
    if (!m_connection.Connect(m_server.mysql, -1, reinit, CLIENT_MULTI_STATEMENTS, &pluginDir, 60)) {
        qxLogError(kSource, __LINE__, -1, server, "ConnectToMySQL: Unable to connect to server");
        // With this at 0, the next ExecuteMySQLQuery reconnects before it sends anything.
        m_reachable = 0;
        return false;
    }
    qxString message;
    if (!m_connection.CheckVersionSupported(message)) {
        qxLogError(kSource, __LINE__, -1, server, "%s", message.GetText());
        m_reachable = 0;
        return false;
    }
    // Fetches and frees whatever the statement returned, so that the connection is ready for the
    // next one. The callers below ignore the outcome.
    auto run = [this](const char* sql) {
        const int ok = m_connection.Execute(sql);
        if (ok) m_connection.FreeResult(m_connection.StoreResult());
        return ok;
    };
    if (m_server.is_rds == 2) run("SET SESSION autocommit=1;");
    if (m_connection.IsVersion41OrLater() && m_connection.SetNames("utf8")) m_connection.FreeResult();
    if (m_registry) m_registry->SetServerIs563(m_connection.IsVersion563OrLater());
    // The connection works in UTC; the offset of the server's system zone (in which InnoDB
    // renders transaction start times) is kept for converting those.
    run("SET time_zone = 'SYSTEM'");
    // Must run between the two zone settings: after the switch to UTC the difference would be 0.
    // On a server two hours ahead of UTC, NOW() gives 14:00 when UTC_TIMESTAMP() gives 12:00, and
    // the offset is 7200. If the query fails, the earlier offset is kept.
    if (m_connection.Execute("SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())") && m_connection.StoreResult()) {
        if (m_connection.FetchRow()) m_utcOffset = strtoll(Column(m_connection, 0), nullptr, 10);
        m_connection.FreeResult();
    }
    run("SET time_zone = '+00:00'");
    if (m_trxSniffer) m_trxSniffer->SetServerZoneOffset(static_cast<int>(m_utcOffset));
    // RecordTick asks for transactions only when this is 1, since a failing statement would end
    // the batch.
    m_lockInfo = IsInnoDbLockInfoAvailable() ? 1 : 0;
    if (m_registry) m_registry->SetInnoDbLockInfo(m_lockInfo);
    m_reachable = 1;
    m_connected = 1;
    return true;
}

// The lock tables differ by version: MySQL 8.0 no longer has INNODB_LOCKS and INNODB_LOCK_WAITS,
// so two active plugins are enough there, while other servers need all four. With three of four
// active the answer is false. The count starts at -1, so a missing row never matches.
bool RealTimeProfiler::IsInnoDbLockInfoAvailable() {
    const bool mysql8 = !m_connection.IsMariaDB() && m_connection.IsVersion80OrLater();
    const char* sql = mysql8 ? "SELECT COUNT(*) FROM information_schema.`PLUGINS` WHERE Plugin_Name IN "
                               "('INNODB','INNODB_TRX') AND Plugin_status='ACTIVE'"
                             : "SELECT COUNT(*) FROM information_schema.`PLUGINS` WHERE Plugin_Name IN "
                               "('INNODB','INNODB_LOCK_WAITS', 'INNODB_LOCKS', 'INNODB_TRX') AND "
                               "Plugin_status='ACTIVE'";
    const long expected = mysql8 ? 2 : 4;
    if (!m_connection.Execute(sql) || !m_connection.StoreResult()) {
        m_connection.FreeResult();
        return false;
    }
    long count = -1;
    if (m_connection.FetchRow()) count = strtol(Column(m_connection, 0), nullptr, 10);
    m_connection.FreeResult();
    return count == expected;
}

// Sends a statement or a whole batch; after a 1 the caller has to read the answers off the
// connection. With retry set, a lost connection (2006 and 2013 are the MySQL client's numbers for
// that) or error 5001 leads to one reconnect and one more attempt with the full text. Other errors
// are logged and give 0.
int RealTimeProfiler::ExecuteMySQLQuery(const char* sql, int retry) {
    // The last reconnect failed: this tick tries once more before sending anything.
    if (!m_reachable && !ConnectToMySQL(1)) return 0;
    if (m_connection.Execute(sql)) return 1;
    const int error = m_connection.GetErrorNumber();
    if (retry && (error == 2006 || error == 2013 || error == 5001)) {
        if (!ConnectToMySQL(1)) return 0;
        if (m_connection.Execute(sql)) return 1;
    }
    qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "ExecuteMySQLQuery: Query execution failed - %s",
               m_connection.GetErrorText());
    return 0;
}

// Decides from the latest collected metrics, not by asking the server for the two variables. If
// either metric is empty, as it is without a configuration manager, the answer is false. The
// consumer check, which does use the connection, comes last.
bool RealTimeProfiler::CheckPerformanceSchema() {
    const char* server = m_serverName.GetText();
    qxString basedir, performanceSchema, diff;
    if (g_ConfigMgr) {
        g_ConfigMgr->GetLatestMetric(server, "Qorval.MySQL.GlobalVariable.basedir", 0, basedir, diff);
        g_ConfigMgr->GetLatestMetric(server, "Qorval.MySQL.GlobalVariable.performance_schema", 0, performanceSchema,
                                     diff);
    }
    if (!basedir.GetLength() || !performanceSchema.GetLength()) {
        qxLogError(kSource, __LINE__, -1, server, "Failed to check if Performance Schema if enabled");
        return false;
    }
    // A server below 5.6.14 passes only with this one base directory.
    if (!m_connection.IsVersion5614OrLater() && strcasecmp(basedir.GetText(), "/rdsdbbin/oscar") != 0) return false;
    if (strcasecmp(performanceSchema.GetText(), "on") != 0) return false;
    return IsDigestConsumerEnabled();
}

bool RealTimeProfiler::IsDigestConsumerEnabled() {
    qxString message;
    if (ConnectionMgr::IsDigestConsumerEnabled(m_connection, message)) return true;
    // A lost connection is reconnected once and asked again.
    const int error = m_connection.GetErrorNumber();
    if (message.GetLength() && (error == 2006 || error == 2013 || error == 5001) && ConnectToMySQL(1))
        return ConnectionMgr::IsDigestConsumerEnabled(m_connection, message) != 0;
    return false;
}

// ---------------------------------------------------------------------------------------------
// One tick

bool RealTimeProfiler::StopRequested() {
    // A wait of 0 polls the event and returns at once, so this can be called between any two
    // steps.
    return m_session && m_session->events[StopRecording].Wait(0);
}

int RealTimeProfiler::ExecuteSQLite(qxSQLite& db, const char* sql) {
    qxString error;
    if (db.Exec(sql, error)) return 1;
    qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", error.GetText());
    return 0;
}

// Prepares the statement on first use and keeps it in its slot until Close. It suits statements
// that return no rows, since anything but SQLITE_DONE counts as a failure. The reset makes the
// statement ready for the next tick, also after a failed step.
int RealTimeProfiler::RunCached(sqlite3_stmt** slot, const char* sql) {
    int ok = *slot || m_fileConn.Prepare(slot, sql);
    if (ok) {
        ok = m_fileConn.Step(slot, 0) && m_fileConn.GetLastResult() == SQLITE_DONE;
        m_fileConn.Reset(slot);
    }
    if (!ok) qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", m_fileConn.GetErrorText());
    return ok;
}

// Sends the tick's statements as one batch, sorts the answers by kind and hands them to StoreTick.
// expected holds the kinds in the order in which their statements are added, so each added
// statement needs its entry at the same point. A tick cut short by a stop request returns true,
// because a stop is not a failure.
bool RealTimeProfiler::RecordTick(int tick) {
    if (!m_fileDb || !m_collector || !m_trxSniffer) return false;
    const int digestMode = IsPerformanceSchemaMode();
    int expected[kAnswerKinds];
    int count = 0;
    qxString sql;
    sql.Add(kOpenTablesSql);
    sql.Add(";");
    expected[count++] = kOpenTables;
    if (digestMode) {
        // Digests are read less often than the rest: a new recording asks at ticks 0, 5, 30, 60
        // and so on, a continued one at 0, 30, 60.
        if (m_digestSniffer && (tick == 0 || (tick == 5 && !m_isContinueSession) || tick % 30 == 0)) {
            // A time of 0 means that none is known in memory yet, so the stored one is loaded
            // before the statement is built from it.
            if (m_digestSniffer->GetLastCollectedTime() == 0) m_digestSniffer->LoadLastCollectedTime();
            qxString digests;
            PerformanceSchemaSniffer::BuildDigestStatement(m_digestSniffer->GetLastCollectedTime(), digests);
            sql.Add(digests);
            sql.Add(";");
            expected[count++] = kDigests;
        }
    } else {
        // On MariaDB with the runs' ages to the microsecond (TIME_MS) and their query ids.
        sql.Add(ProcessListSniffer::ProcessListStatementFor(m_connection));
        sql.Add(";");
        expected[count++] = kProcessList;
    }
    // Ticks 0, 1, 5, 10 and so on for a new recording. The early second reading at tick 1 is left
    // out for a continued one.
    if (tick == 0 || (tick == 1 && !m_isContinueSession) || tick % 5 == 0) {
        sql.Add(kStatusSql);
        sql.Add(";");
        expected[count++] = kStatus;
    }
    if (m_lockInfo == 1) {
        const bool mysql8 = !m_connection.IsMariaDB() && m_connection.IsVersion80OrLater();
        // The statement texts end with their ";": no empty statement may follow (it would end
        // the batch with an error before the statements after it).
        sql.Add(mysql8 ? Sniffer::kProfilerDataLocksStatement : kTransactionsSql);
        expected[count++] = kTransactions;
    }
    // Some of the tick's statements do full joins (the information_schema tables have no
    // indexes); the session's figure after them lets the collection tell them from the
    // server's own when performance_schema cannot.
    sql.Add("SHOW SESSION STATUS LIKE 'Select_full_join';");
    ObserveTick(tick, sql.GetText());
    if (StopRequested()) return true;
    // The tick's time is taken before the server is asked.
    const int64_t now = Now();
    if (StopRequested()) return true;
    if (!ExecuteMySQLQuery(sql.GetText(), 1)) {
        m_collector->ReadUptime(1);
        return false;
    }
    // Read after the query because a reconnect inside ExecuteMySQLQuery gives the connection a new
    // thread id.
    const int ownThread = static_cast<int>(m_connection.GetThreadId());
    m_trxSniffer->SetOwnThreadId(ownThread);
    if (m_digestSniffer) m_digestSniffer->SetOwnThreadId(ownThread);
    TickAnswers answers;
    // Every answer is read off the connection, also when the tick ends early, so that the next
    // query finds the connection in step.
    for (int i = 0;; ++i) {
        MYSQL_RES* result = m_connection.StoreResult();
        // Takes the result set off the connection: from here on answers owns it, or it is freed
        // below.
        m_connection.SetResult(nullptr);
        // Answers arrive in the order of the statements. In process list mode at tick 3 with lock
        // information, expected holds open tables, process list and transactions, so count is 3,
        // and answer number 3 is the full join figure added after them.
        if (i < count && !answers.results[expected[i]]) {
            answers.results[expected[i]] = result;
        } else if (result) {
            if (i == count) {
                MYSQL_ROW row = mysql_fetch_row(result);
                // SHOW STATUS returns the name in column 0 and the value in column 1.
                if (row && row[1])
                    PopulateMySQL::NoteSessionFullJoins(m_server, m_connection.GetThreadId(),
                                                        strtoll(row[1], nullptr, 10));
            }
            mysql_free_result(result);
        }
        // A missing answer is only logged. Its slot stays null, and the rest of the tick is still
        // stored.
        if (i < count && !result) qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "error");
        if (m_connection.NextResult() != 0) break;
    }
    if (StopRequested()) return true;
    return StoreTick(answers, tick, now);
}

bool RealTimeProfiler::RecordFinalDigests(int tick) {
    // Periodic digest reads can lie 30 ticks apart, so this last one picks up what ran since the
    // latest of them. In process list mode, or with the connection down, there is nothing to do,
    // and that counts as success.
    if (!IsPerformanceSchemaMode() || !m_digestSniffer || !m_fileDb || !m_connected || !m_reachable) return true;
    if (m_digestSniffer->GetLastCollectedTime() == 0) m_digestSniffer->LoadLastCollectedTime();
    qxString sql;
    PerformanceSchemaSniffer::BuildDigestStatement(m_digestSniffer->GetLastCollectedTime(), sql);
    ObserveTick(tick, sql.GetText());
    // The stop is asked for already: this one read is still sent (without a retry).
    m_connection.SetStopEvent(nullptr);
    const int64_t now = Now();
    bool ok = m_connection.Execute(sql.GetText()) != 0;
    MYSQL_RES* result = ok ? m_connection.StoreResult() : nullptr;
    m_connection.SetResult(nullptr);
    while (m_connection.NextResult() == 0) m_connection.FreeResult(m_connection.StoreResult());
    // Puts the session's stop event back after the one read that had to run without it.
    m_connection.SetStopEvent(m_session ? &m_session->events[StopRecording] : nullptr);
    if (!result) {
        if (!ok)
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "RecordFinalDigests: Query execution failed - %s",
                       m_connection.GetErrorText());
        return false;
    }
    // Has the same form as StoreTick: the timestamp row comes first, and everything is in one
    // transaction, so a failure leaves no partial read in the file.
    ok = RunCached(&m_begin, "BEGIN IMMEDIATE TRANSACTION") && InsertProfilerTimestamp(now);
    if (ok) {
        m_digestSniffer->ProcessRealTimeResult(result, tick);
        m_digestSniffer->LoadLastCollectedTime();
        ok = RunCached(&m_end, "END TRANSACTION");
    }
    mysql_free_result(result);
    if (!ok) RollbackTick();
    return ok;
}

// The prefix main names the memory database itself, so that a table of the same name in the
// attached session file could not be emptied by mistake. The first failure ends the loop.
bool RealTimeProfiler::ClearWorkTables() {
    for (const char* table : {"temp_aggr_queries", "temp_aggr_slowqueries", "temp_queries", "temp_slowqueries",
                              "current_queries"}) {
        qxString sql;
        sql.Sprintf("DELETE FROM main.[%s]", table);
        if (!ExecuteSQLite(m_memConn, sql.GetText())) return false;
    }
    return true;
}

bool RealTimeProfiler::RollbackTick() {
    // The runs the process list pass kept may name rows that go with the tick.
    if (m_trxSniffer) m_trxSniffer->ForgetRuns();
    // A nonzero autocommit state means that no transaction is open, for instance because SQLite
    // rolled back by itself after a full disk. A ROLLBACK would then fail, so there is nothing
    // left to do.
    if (sqlite3_get_autocommit(m_fileDb->m_db)) return true;
    return ExecuteSQLite(m_fileConn, "ROLLBACK TRANSACTION") != 0;
}

// Stores a tick completely or not at all. BEGIN IMMEDIATE takes the write lock at the start, so a
// locked file shows up here and not halfway through. Only the begin, the timestamp and the commit
// can make the tick fail.
bool RealTimeProfiler::StoreTick(TickAnswers& answers, int tick, int64_t now) {
    if (!RunCached(&m_begin, "BEGIN IMMEDIATE TRANSACTION")) return false;
    if (!InsertProfilerTimestamp(now)) {
        RollbackTick();
        return false;
    }
    RunStepHook(1);
    if (answers.results[kProcessList]) m_trxSniffer->ProcessRealTimeResult(answers.results[kProcessList]);
    if (answers.results[kDigests] && m_digestSniffer) {
        m_digestSniffer->ProcessRealTimeResult(answers.results[kDigests], tick);
        // Refreshes the time from which the next digest statement is built.
        m_digestSniffer->LoadLastCollectedTime();
    }
    RunStepHook(2);
    // The stop returns the result of the rollback, so a tick that was dropped properly still
    // reports success. Nothing of it remains in the file, not even its timestamp row.
    if (StopRequested()) return RollbackTick();
    if (answers.results[kOpenTables]) StoreOpenTables(answers.results[kOpenTables]);
    RunStepHook(3);
    if (StopRequested()) return RollbackTick();
    if (answers.results[kStatus]) m_collector->CollectStatusWithConnection(answers.results[kStatus], 0);
    RunStepHook(4);
    if (StopRequested()) return RollbackTick();
    if (answers.results[kTransactions]) m_trxSniffer->ProcessTransactions(answers.results[kTransactions]);
    RunStepHook(5);
    // A failed commit can leave the transaction open, and the next tick's BEGIN would then fail,
    // so it is rolled back here.
    if (!RunCached(&m_end, "END TRANSACTION")) {
        RollbackTick();
        return false;
    }
    return true;
}

// Leaves the id of the row for this second in m_timestampId, which StoreOpenTables writes into its
// snapshot rows. The id is read back with a SELECT because an ignored insert does not change
// SQLite's last insert id.
bool RealTimeProfiler::InsertProfilerTimestamp(int64_t now) {
    if (!m_insertTimestamp &&
        !m_fileConn.Prepare(&m_insertTimestamp, "INSERT OR IGNORE INTO [profiler_timestamps] (server_timestamp) VALUES(?)"))
        return false;
    if (!m_selectTimestampId &&
        !m_fileConn.Prepare(&m_selectTimestampId,
                            "SELECT timestamp_id FROM [profiler_timestamps] WHERE server_timestamp = ?"))
        return false;
    m_fileConn.BindInt64(&m_insertTimestamp, 1, now);
    int ok = m_fileConn.Step(&m_insertTimestamp, 1);
    // Reset before the outcome is looked at, so that the statement can be reused after a failure
    // too.
    m_fileConn.Reset(&m_insertTimestamp);
    if (!ok) return false;
    m_fileConn.BindInt64(&m_selectTimestampId, 1, now);
    // The step also succeeds when no row matches, so the check for SQLITE_ROW is what proves that
    // the id was found.
    ok = m_fileConn.Step(&m_selectTimestampId, 1) && m_fileConn.GetLastResult() == SQLITE_ROW;
    if (ok) m_timestampId = m_fileConn.GetInt(&m_selectTimestampId, 0);
    m_fileConn.Reset(&m_selectTimestampId);
    return ok;
}

// Splits each table in use into a schema name, a table name and a snapshot row that refers to both
// by id. It runs inside StoreTick's transaction, after InsertProfilerTimestamp has set the
// timestamp id. The five statements are prepared once and kept until Close.
void RealTimeProfiler::StoreOpenTables(MYSQL_RES* result) {
    if (!m_insertSchema && !m_fileConn.Prepare(&m_insertSchema, "INSERT INTO 'schema_master'('schema_name') VALUES(?)"))
        return;
    if (!m_selectSchemaId &&
        !m_fileConn.Prepare(&m_selectSchemaId, "SELECT schema_id FROM schema_master WHERE schema_name = ?"))
        return;
    if (!m_insertTable &&
        !m_fileConn.Prepare(&m_insertTable, "INSERT INTO 'table_master'('schema_id', 'table_name') VALUES(?, ?)"))
        return;
    if (!m_selectTableId && !m_fileConn.Prepare(&m_selectTableId, "SELECT table_id FROM table_master WHERE schema_id "
                                                                  "= ? AND table_name = ?"))
        return;
    if (!m_insertTableSnapshot &&
        !m_fileConn.Prepare(&m_insertTableSnapshot,
                            "INSERT INTO 'table_snapshot'('timestamp_id', 'table_id', 'count') VALUES(?, ?, ?)"))
        return;
    MYSQL_RES* previous = m_connection.GetResult();
    // The result is lent to the connection so that its lookup by column name and its row reading
    // can be used. The earlier one is put back at the end, because TickAnswers still owns this
    // result and frees it.
    m_connection.SetResult(result);
    mysql_data_seek(result, 0);
    const int dbColumn = m_connection.GetColumnIndex("Database");
    const int tableColumn = m_connection.GetColumnIndex("Table");
    const int inUseColumn = m_connection.GetColumnIndex("In_use");
    while (m_connection.FetchRow()) {
        const char* inUse = Column(m_connection, inUseColumn);
        // SHOW OPEN TABLES also lists tables that are merely cached. Those have an In_use of 0 and
        // are skipped, as is a missing value, which reads as 0.
        if (atoi(inUse) <= 0) continue;
        const char* database = Column(m_connection, dbColumn);
        const char* table = Column(m_connection, tableColumn);
        // A name already present makes the insert fail; that is expected.
        m_fileConn.BindText(&m_insertSchema, 1, database);
        m_fileConn.Step(&m_insertSchema, 0);
        m_fileConn.Reset(&m_insertSchema);
        // Looked up in each case, because the insert above gives no new id when the name was there
        // already.
        m_fileConn.BindText(&m_selectSchemaId, 1, database);
        const int64_t schemaId = m_fileConn.Step(&m_selectSchemaId, 1) && m_fileConn.GetLastResult() == SQLITE_ROW
                                     ? m_fileConn.GetInt64(&m_selectSchemaId, 0)
                                     : 0;
        m_fileConn.Reset(&m_selectSchemaId);
        m_fileConn.BindInt64(&m_insertTable, 1, schemaId);
        m_fileConn.BindText(&m_insertTable, 2, table);
        m_fileConn.Step(&m_insertTable, 0);
        m_fileConn.Reset(&m_insertTable);
        const std::string schemaText = std::to_string(schemaId);
        m_fileConn.BindText(&m_selectTableId, 1, schemaText.c_str());
        m_fileConn.BindText(&m_selectTableId, 2, table);
        const int64_t tableId = m_fileConn.Step(&m_selectTableId, 1) && m_fileConn.GetLastResult() == SQLITE_ROW
                                    ? m_fileConn.GetInt64(&m_selectTableId, 0)
                                    : 0;
        m_fileConn.Reset(&m_selectTableId);
        m_fileConn.BindInt(&m_insertTableSnapshot, 1, m_timestampId);
        m_fileConn.BindInt64(&m_insertTableSnapshot, 2, tableId);
        m_fileConn.BindText(&m_insertTableSnapshot, 3, inUse);
        m_fileConn.Step(&m_insertTableSnapshot, 0);
        m_fileConn.Reset(&m_insertTableSnapshot);
    }
    m_connection.SetResult(previous);
}

// ---------------------------------------------------------------------------------------------
// Start time and aggregations (on the memory connection, which sees the file's tables)

int RealTimeProfiler::MergeStartTime(const char* select) {
    // Keeps rt_starttime at a single row: the first call inserts it, and later calls can only
    // lower it. The given query must return one column named firstseen, because UpdateStartTime
    // reads it by that name.
    sqlite3_stmt* stmt = nullptr;
    if (!m_memConn.Prepare(&stmt, "SELECT firstseen from rt_starttime")) return 0;
    const int stepped = m_memConn.Step(&stmt, 1);
    const int hasRow = stepped && m_memConn.GetLastResult() == SQLITE_ROW;
    m_memConn.Finalize(&stmt);
    // A failed read must not pass for an empty table, or a second row would be inserted.
    if (!stepped) return 0;
    return hasRow ? UpdateStartTime(select) : InsertStartTime(select);
}

// Moves the start time back, never forward: with 1000 stored, a query result of 900 makes it 900,
// while 1200 leaves it at 1000.
int RealTimeProfiler::UpdateStartTime(const char* select) {
    sqlite3_stmt* stmt = nullptr;
    if (!m_memConn.Prepare(&stmt, select)) return 0;
    int64_t first = 0;
    if (m_memConn.Step(&stmt, 1) && m_memConn.GetLastResult() == SQLITE_ROW) first = m_memConn.GetInt64(&stmt, "firstseen");
    m_memConn.Finalize(&stmt);
    qxString sql;
    sql.Sprintf("update rt_starttime set firstseen = CASE WHEN firstseen > %d THEN %d ELSE firstseen END",
                static_cast<int>(first), static_cast<int>(first));
    return ExecuteSQLite(m_memConn, sql.GetText());
}

// The query text is appended to the INSERT and run by SQLite as part of it, so it has to be a bare
// SELECT with exactly one column.
int RealTimeProfiler::InsertStartTime(const char* select) {
    qxString sql("INSERT INTO rt_starttime (firstseen) ");
    sql.Add(select);
    return ExecuteSQLite(m_memConn, sql.GetText());
}

// Returns 0 when the read fails; the digest aggregation then has no effective lower bound and
// takes in the whole recording.
int64_t RealTimeProfiler::GetStartTime() {
    sqlite3_stmt* stmt = nullptr;
    if (!m_memConn.Prepare(&stmt, "select MAX(firstseen) as firstseen from rt_starttime")) return 0;
    int64_t first = 0;
    if (m_memConn.Step(&stmt, 1) && m_memConn.GetLastResult() == SQLITE_ROW) first = m_memConn.GetInt64(&stmt, 0);
    m_memConn.Finalize(&stmt);
    return first;
}

// Both updates run even if the first one fails; the result is 1 only when both worked.
int RealTimeProfiler::ResetReadFlags() {
    const int all = ExecuteSQLite(m_memConn, "update temp_aggr_queries set is_read =0 ");
    const int slow = ExecuteSQLite(m_memConn, "update temp_aggr_slowqueries set is_read =0 ");
    return all && slow;
}

// Totals the recorded observations per statement, database and user with host. It only adds rows,
// so it expects an empty target table.
int RealTimeProfiler::AggregateProcessListQueries(int kind) {
    const int k = kind ? 1 : 0;
    qxString sql;
    sql.Sprintf("INSERT INTO [%s] ('count', 'totaltime', 'maxtime', 'firstseen', 'lastseen', 'q_id', 'user_host', "
                "'db') SELECT COUNT(query_snapshot.id) AS [count], TOTAL(querytime) AS totaltime, Max(querytime) as "
                "maxtime, MIN(uptime) as firstseen, Max(uptime) as lastseen, query_snapshot.id as q_id, "
                QV_RT_USER_HOST " as user_host, db FROM [query_snapshot]",
                kAggregateTables[k]);
    // The limit applies to single observations before they are grouped, and it is strict. With the
    // default of 10, a statement seen at 4, 10 and 12 seconds enters the slow table with a count
    // of 1 and a total of 12.
    if (k) sql.AddSprintf(" where querytime > %d", g_ConfigMgr ? g_ConfigMgr->GetRtSlowQueryTime() : 10);
    sql.Add(" GROUP BY query_snapshot.id, query_snapshot.db ");
    sql.Add(", user_host ");
    return ExecuteSQLite(m_memConn, sql.GetText());
}

// Fills a digest table from the snapshots through kDigestSelect, with one row per statement and
// database. Like its process list counterpart, it adds rows without clearing the table first.
int RealTimeProfiler::AggregateDigestQueries(int kind) {
    const int k = kind ? 1 : 0;
    qxString sql;
    sql.Sprintf("INSERT INTO [%s] ('id', 'querytime', 'uptime', 'db', 'firstseen', 'lastseen','count', 'errcount', "
                "'warningcount', 'maxtime', 'avgtime', 'mintime', 'locktime', 'rowssent', 'rowsaffected', "
                "'rowsexamined', 'tempdisktables', 'tempmemtables', 'selectfulljoin', 'selectfullrangejoin', "
                "'selectrange', 'selectrangecheck', 'selectscan', 'sortmergepasses', 'sortrange', 'sortrows', "
                "'sortscan', 'noindexused', 'nogoodindexused') ",
                kDigestTables[k]);
    sql.Add(kDigestSelect);
    // Tests the time of each snapshot row, not the total of the group.
    if (k) sql.AddSprintf(" AND querytime > %d ", g_ConfigMgr ? g_ConfigMgr->GetRtSlowQueryTime() : 10);
    sql.Add(" GROUP BY a.id, a.db ");
    sqlite3_stmt* stmt = nullptr;
    if (!m_memConn.Prepare(&stmt, sql)) return 0;
    // Binds the only parameter, the lower bound on uptime. The table of all statements begins at
    // the stored start time, while the slow table uses 0 and so covers the whole recording.
    m_memConn.BindInt64(&stmt, 1, k ? 0 : GetStartTime());
    const int ok = m_memConn.Step(&stmt, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", m_memConn.GetErrorText());
    m_memConn.Finalize(&stmt);
    return ok;
}

// Digest rows name no user, so user_host is left out of the column list.
int RealTimeProfiler::CopyDigestToAggregate(int kind) {
    const int k = kind ? 1 : 0;
    qxString sql;
    sql.Sprintf("INSERT INTO [%s] ('count', 'totaltime', 'maxtime', 'firstseen', 'lastseen', 'q_id', 'db') SELECT "
                "count, querytime,maxtime,firstseen, lastseen, id, db FROM %s ",
                kAggregateTables[k], kDigestTables[k]);
    return ExecuteSQLite(m_memConn, sql.GetText());
}

// Builds digest rows from process list totals, with the average worked out on the way: 12 seconds
// over 4 observations give 3. The digest counters that have no process list equivalent are left
// out.
int RealTimeProfiler::CopyAggregateToDigest(int kind) {
    const int k = kind ? 1 : 0;
    qxString sql;
    sql.Sprintf("INSERT INTO [%s] ('id', 'querytime', 'avgtime','db', 'firstseen', 'lastseen','count', 'maxtime') "
                "SELECT q_id, totaltime, totaltime/count, db,firstseen, lastseen,count, maxtime FROM %s ",
                kDigestTables[k], kAggregateTables[k]);
    if (!ExecuteSQLite(m_memConn, sql.GetText())) return 0;
    // Lowers the start time to the earliest of the copied statements, so that it does not lie
    // after them. The copy counts as done even if this step or the reset of the flags fails.
    if (MergeStartTime("SELECT min(firstseen) as firstseen from temp_aggr_queries")) ResetReadFlags();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// A saved session

int RealTimeProfiler::LoadSession() {
    // Opens a recorded file and rebuilds the work tables from its snapshots, without connecting to
    // the server. Unlike Start, it returns the mode that the session actually uses.
    if (!OpenSessionDb()) return kFailed;
    // The migration runs before OpenMemoryDb attaches the file and before the aggregations read
    // its tables. This check also guarantees a configuration manager for the calls further down.
    if (!g_ConfigMgr || !g_ConfigMgr->MigrateRealTimeDb(m_filePath.GetText())) return kFailed;
    if (!OpenMemoryDb()) return kFailed;
    if (IsPerformanceSchemaMode()) {
        m_registry->SetRunningMode(kPerformanceSchemaMode);
        if (!CreateWorkTables()) return kFailed;
        AggregateDigestQueries(0);
        AggregateDigestQueries(1);
        g_ConfigMgr->UpdateConnectionDetails(m_server, m_serverName.GetText());
        return kPerformanceSchemaMode;
    }
    m_registry->SetRunningMode(kProcessListMode);
    if (!CreateWorkTables()) return kFailed;
    AggregateProcessListQueries(0);
    AggregateProcessListQueries(1);
    g_ConfigMgr->UpdateConnectionDetails(m_server, m_serverName.GetText());
    return kProcessListMode;
}
