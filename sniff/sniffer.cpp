// Sniffer: the sniffer store, the identities of sniffed statements, the sniffer's own MySQL
// session, the row filters and the purge.
#include "sniff/sniffer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string_view>

#include "collect/historymgr.h"
#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/queryidentity.h"
#include "src/qxlogger.h"
#include "src/qxnormalize.h"
#include "src/qxredact.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "sniffer";
// Five minutes (300000 / 1000 / 60), given to the opens of the sniffer's file and of its memory
// database.
const int kBusyTimeoutMs = 300000;
// PCRE_CASELESS | PCRE_UTF8.
const int kPatternOptions = 0x801;

// One clock for all sniffers of the process. Null stands for the host's clock; an atomic, so a
// test can swap it while sniffer threads read it.
std::atomic<int64_t (*)()> s_clock{nullptr};
// Called by CleanSnifferDatabase with the server's name, the number of rounds counted and 1 when
// the purge is due, 0 when it is not. Null when no one observes.
std::atomic<Sniffer::GateObserver> s_gateObserver{nullptr};

// The pointer is loaded once into a local, so the null test and the call use the same value even
// when a test replaces the clock in between.
int64_t Now() {
    int64_t (*clock)() = s_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

// CreateTables runs these in order inside one transaction, so an index must stand after its table.
// Every statement has IF NOT EXISTS, which lets an existing file pass through with its data.
// UNIQUE(query, digest) is what makes the INSERT OR IGNORE of InsertToMaster recognise a known
// statement; digest defaults to '' and not to NULL, because SQLite treats NULLs as different from
// each other in a unique key. AUTOINCREMENT on query_snapshot fills the sqlite_sequence row that
// FetchPkeyId reads.
const char* const kCreateStatements[] = {
    "CREATE TABLE IF NOT EXISTS 'query_master'('id' INTEGER PRIMARY KEY AUTOINCREMENT, 'query' TEXT, 'digest' TEXT "
    "DEFAULT '', 'examplequery' TEXT, 'isexplain' INTEGER DEFAULT 0, UNIQUE('query','digest'))",
    "CREATE TABLE IF NOT EXISTS 'replaced_query_master' ('id' INTEGER PRIMARY KEY AUTOINCREMENT DEFAULT 0, 'crc' "
    "INTEGER UNIQUE, 'replacedquery' TEXT ,'count' INT, 'time' INT, 'firstseen' INT, 'lastseen' INT)",
    "CREATE TABLE IF NOT EXISTS 'replaced_query_details' ('q_id' INTEGER PRIMARY KEY AUTOINCREMENT DEFAULT 0, 'crc' "
    "INTEGER)",
    "CREATE INDEX IF NOT EXISTS 'replaced_query_master_idx' on 'replaced_query_master' ('time')",
    "CREATE TABLE IF NOT EXISTS 'query_snapshot'('pkeyid' INTEGER PRIMARY KEY AUTOINCREMENT,'id' INTEGER,'threadid' "
    "INTEGER,'user' TEXT,'querytime' INTEGER,'uptime' INTEGER,'host' TEXT,'state' TEXT,'db' TEXT NOT NULL DEFAULT "
    "'','count' INTEGER,'errcount' INTEGER DEFAULT 0,'warningcount' INTEGER DEFAULT 0,'firstseen' INTEGER,'maxtime' "
    "INTEGER DEFAULT 0,'avgtime' INTEGER DEFAULT 0,'mintime' INTEGER DEFAULT 0,'locktime' INTEGER DEFAULT "
    "0,'rowssent' INTEGER DEFAULT 0,'rowsaffected' INTEGER DEFAULT 0,'rowsexamined' INTEGER DEFAULT "
    "0,'tempdisktables' INTEGER DEFAULT 0,'tempmemtables' INTEGER DEFAULT 0,'selectfulljoin' INTEGER DEFAULT "
    "0,'selectfullrangejoin' INTEGER DEFAULT 0,'selectrange' INTEGER DEFAULT 0,'selectrangecheck' INTEGER DEFAULT "
    "0,'selectscan' INTEGER DEFAULT 0,'sortmergepasses' INTEGER DEFAULT 0,'sortrange' INTEGER DEFAULT 0,'sortrows' "
    "INTEGER DEFAULT 0,'sortscan' INTEGER DEFAULT 0,'noindexused' INTEGER DEFAULT 0,'nogoodindexused' INTEGER "
    "DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS 'long_query_log'('pkeyid' INTEGER PRIMARY KEY AUTOINCREMENT,'id' INTEGER "
    "UNIQUE,'action' TEXT,'timestamp' INTEGER)",
    "CREATE INDEX IF NOT EXISTS 'snapshot_idx' on 'query_snapshot' ('id', 'threadid','uptime')",
    "CREATE INDEX IF NOT EXISTS 'snapshot_uptimex' on 'query_snapshot' ('id', 'db','uptime')",
};

// One row per running statement: thread, statement id and start (uptime) form the key, so INSERT
// OR REPLACE overwrites the row of the same run, and a later run of the same statement on the same
// thread gets a row of its own. CreateConfigTables creates the table in the sniffer's memory
// database for the process-list mode; a profiler brings a memory database of its own through
// BindToSession.
const char kCreateCurrentQueries[] =
    "CREATE TABLE IF NOT EXISTS [current_queries] ([crc] INTEGER, [thread_id] INTEGER, [q_id] INTEGER, [query] "
    "VARCHAR, [uptime] INTEGER, [time] INTEGER, [diff] INTEGER , [user_host] TEXT, [db] TEXT, [is_running] "
    "INTEGER[1] default 1, [is_addedtoqueries] INTEGER DEFAULT 1 NOT NULL, [is_addedtoslowqueries] INTEGER DEFAULT 1 "
    "NOT NULL, [is_new] INTEGER DEFAULT 1 NOT NULL, PRIMARY KEY (thread_id, q_id, uptime))";

// Figures are bound as text too: SQLite's column affinity turns a text such as "42" into a number
// when it is stored in, or compared with, an INTEGER column.
int BindValue(qxSQLite& db, sqlite3_stmt** slot, int index, const qxString& value) {
    return db.BindText(slot, index, value.GetText(), static_cast<int>(value.GetLength()));
}

// Redacts the captured texts of a row in place (idempotent).
void RedactCaptured(SniffedQuery& q) {
    // InsertToMaster, MasterIdOf, KnownWithExample and GetId each call this before they hash,
    // store or look up a statement. They must agree on it: a lookup with the raw text would miss
    // the row that was stored with the redacted one.
    RedactSecrets(q.query);
    RedactSecrets(q.examplequery);
}

// The value of a column of the current MySQL row: *present 0 when the result has no such column.
const char* Column(qxMysql& mysql, const char* name, int* present) {
    // A null return has two meanings, so callers look at *present first. The row filters below
    // skip a test when the column does not exist in this kind of result, but reject the row when
    // the column is there and its value is null.
    const int index = mysql.GetColumnIndex(name);
    *present = index >= 0;
    return index >= 0 ? mysql.GetValue(index) : nullptr;
}

// Only threads that are running a statement count: "Query" for plain statements, "Execute" for
// prepared ones. A value such as "Sleep", or null, answers 0.
int IsQueryCommand(const char* value) {
    return value && (strcasecmp(value, "Query") == 0 || strcasecmp(value, "Execute") == 0);
}

}  // namespace

// Lists each InnoDB transaction with its own statement, its locks and the transaction that blocks
// it. The outer joins keep a transaction that waits for nobody; its blocking columns are then
// null. A transaction with several locks or blockers gives several rows. AcceptProfilerRow
// compares this text with the Info column to leave out the profiler's own query, so whoever runs
// it must send exactly this text.
const char Sniffer::kProfilerDataLocksStatement[] = "SELECT a.`trx_id` trx_id, a.`trx_state` trx_state, a.`trx_started` trx_start_time, a.`trx_mysql_thread_id` trx_mysql_thread_id, b.`INFO` trx_query, b.`user` trx_user, b.`host` as trx_host, b.`db` trx_db, d.`trx_id` blocking_trx_id, e.`INFO` blocking_trx_query, f.`engine_transaction_id` lock_id, f.`lock_type` lock_type, CONCAT('`',f.`object_schema`, '`','.','`',f.object_name,'`') lock_table, f.`index_name` lock_index, f.`lock_data` lock_data, f.`lock_mode` lock_mode, CURRENT_TIMESTAMP AS currenttime, b.time as querytime, e.time as blockingquerytime FROM information_schema.`INNODB_TRX` a LEFT OUTER JOIN information_schema.`PROCESSLIST` b ON a.`trx_mysql_thread_id` = b.`ID` LEFT OUTER JOIN performance_schema.`data_lock_waits` c ON a.`trx_id` = c.`requesting_engine_transaction_id` LEFT OUTER JOIN performance_schema.`data_locks` f ON a.`trx_id` = f.`engine_transaction_id` LEFT OUTER JOIN information_schema.`INNODB_TRX` d ON c.`blocking_engine_transaction_id` = d.`trx_id` LEFT OUTER JOIN information_schema.`PROCESSLIST` e ON d.`trx_mysql_thread_id` = e.`ID`;";

// The aliases give the columns the names that the row filters look up (Id, User, Host, Command,
// Time, Info, State), with MariaDB's TIME_MS and QUERY_ID added. Both row filters also compare
// this text with Info to recognise the sniffer's own query.
const char Sniffer::kMariaDbProcessListStatement[] =
    "SELECT ID AS `Id`, USER AS `User`, HOST AS `Host`, DB AS `db`, COMMAND AS `Command`, TIME AS `Time`, STATE AS "
    "`State`, INFO AS `Info`, TIME_MS AS `Time_ms`, QUERY_ID AS `Query_id` FROM information_schema.PROCESSLIST";

void Sniffer::SetClockForTest(int64_t (*clock)()) { s_clock.store(clock); }
int64_t Sniffer::CurrentTime() { return Now(); }
void Sniffer::SetGateObserverForTest(GateObserver observer) { s_gateObserver.store(observer); }

// ---------------------------------------------------------------------------------------------
// Life

Sniffer::Sniffer() : m_mysql(g_MainLog, nullptr, 0) {
    // m_db is only an object without a file here. CreateConfigTables or OpenRoundDb opens the
    // sniffer's own file on it, or BindToSession puts it on a session's existing connection.
    m_db = new qxSQLite(g_MainLog, nullptr, nullptr);
    // The limit bounds the text that MatchQueryFilter normalises. Without a configuration manager,
    // or with a configured limit below 1, it ends up as 10000.
    if (g_ConfigMgr) m_maxQueryLength = g_ConfigMgr->GetQueryTruncationLimit();
    if (m_maxQueryLength < 1) m_maxQueryLength = 10000;
}

// Statements are finalized before their connection closes, since SQLite does not close a
// connection that still has open ones. In profiler mode both databases belong to the session: m_db
// gives up only its wrapper object, and m_currentDb is neither closed nor deleted.
Sniffer::~Sniffer() {
    FinalizeStatements();
    if (m_currentDb) {
        // These two statements were prepared on m_currentDb and not on m_db, so FinalizeStatements
        // leaves them out and they are finalized here on their own connection.
        m_currentDb->Finalize(&m_insertCurrent);
        m_currentDb->Finalize(&m_updateCurrent);
    } else {
        m_insertCurrent = m_updateCurrent = nullptr;
    }
    if (!m_profilerMode) m_db->Close();
    delete m_db;
    if (!m_profilerMode && m_currentDb) {
        m_currentDb->Close();
        delete m_currentDb;
    }
    // The socket leaves the cutter before the connection closes it.
    if (m_socket >= 0) m_cutter.Remove(m_socket);
    m_socket = -1;
    if (m_mysql.GetResult()) m_mysql.FreeResult();
}

const char* Sniffer::GetServerName() const { return m_serverName.GetText(); }

// Wait(0) tests the event without blocking, so this can be called between any two steps of a
// round. With no stop event set the answer is 0.
int Sniffer::Stopped() const { return m_stopEvent && m_stopEvent->Wait(0) ? 1 : 0; }

// Picks the shape of the stored rows: with performance_schema a statement is identified by text
// and digest and a snapshot has 32 columns, otherwise by text alone and 8 columns. The cached
// statements keep the SQL they were first prepared with, so the mode must not change while any of
// them is prepared.
int Sniffer::IsPerformanceSchemaMode() const {
    if (m_profilerMode) return m_profilerKind == 2;
    return m_kind == kModePerformanceSchema;
}

// Sets the sniffer up for a profiler on databases it does not own; m_profilerMode tells the
// destructor to leave them open. details is kept as a pointer and must outlive the sniffer. It may
// be null: then the server name stays as it was and no filter is compiled. CompileFilters comes
// last because it reads m_details.
void Sniffer::BindToSession(const qxSQLiteDB& sessionDb, qxSQLite* memoryDb, const ConnectionDetails* details,
                            int profilerKind) {
    m_details = details;
    if (details) {
        m_serverName.SetAs(details->name);
        m_mysql.SetLogger(g_MainLog, details->name.GetText());
    }
    m_db->UseConnection(sessionDb, details ? details->name.GetText() : nullptr);
    m_currentDb = memoryDb;
    m_profilerMode = 1;
    m_profilerKind = profilerKind;
    CompileFilters();
}

// Prepares a sniffer at its start: file and tables, the rebuild of the overview tables, the mode's
// own tables, the filters, then the MySQL session. record is kept as a pointer and must outlive
// the sniffer. The answer is 1 even when a step failed; failures are logged and made good later,
// as OpenRoundDb opens the file again and ExecuteAndStoreResult connects again.
int Sniffer::CreateConfigTables(const ConnectionDetails& record, int kind, qxEvent* stopEvent) {
    m_details = &record;
    m_serverName.SetAs(record.name);
    m_mysql.SetLogger(g_MainLog, record.name.GetText());
    m_mysql.SetStopEvent(stopEvent);
    m_db->SetServerName(record.name.GetText());
    m_stopEvent = stopEvent;
    m_kind = kind;
    m_overviewAvailable = g_ConfigMgr ? g_ConfigMgr->GetOverviewAvailable() : 1;
    record.mysql.CopyTo(m_params);
    m_dbPath.Clear();
    if (record.directoryPath.GetLength()) m_dbPath.Sprintf("%s/%s", record.directoryPath.GetText(), "sniffer.data");

    if (record.directoryPath.GetLength() && OpenDb(m_dbPath.GetText(), nullptr)) {
        const int created = CreateTables();
        if (!created) qxLogError(kSource, __LINE__, -1, GetServerName(), "Create config tables(Sniffer)");
        if (m_overviewAvailable) {
            // The ready event is registered before the rebuild and signalled after it, so a thread
            // that waits on it reads rebuilt tables. The signal does not depend on the rebuild's
            // result, or a failure would leave that thread waiting.
            if (g_ConfigMgr) g_ConfigMgr->AddSnifferReadyEvent(record.directoryId.GetText());
            RefreshReplacedTables();
            if (g_ConfigMgr) g_ConfigMgr->SignalSnifferReady(record.directoryId.GetText());
        }
        // The open file is handed on to the first round only when the tables are there and
        // KeepStartDbForRounds could set it up. In the other cases it is closed and OpenRoundDb
        // opens it when a round needs it.
        if (!created || m_profilerMode || !KeepStartDbForRounds()) CloseDb();
    } else {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "Create config tables(Sniffer)");
    }

    switch (kind) {
    case kModeProxy:
        // The proxy speaks the MySQL protocol: the sniffer connects to it instead, with the
        // server's account, which the proxy relays to the server.
        m_params.SetHost(record.sniffer.sniffer_proxy_host);
        m_params.SetPort(record.sniffer.sniffer_proxy_port);
        if (!IsLoopbackHost(record.sniffer.sniffer_proxy_host.GetText()) &&
            m_params.GetConnectionType() != qxMysqlParams::SSL)
            qxLogError(kSource, __LINE__, -1, GetServerName(),
                       "The query proxy %s is not on this host and the connection to it is not encrypted: the "
                       "server's account crosses the network unprotected",
                       record.sniffer.sniffer_proxy_host.GetText());
        break;
    case kModeProcessList: CreateNotifyTable(); break;
    default: CreateLastQueryInfoTable(); break;
    }

    if (m_overviewAvailable && kind == kModeProcessList) {
        // A :memory: database lives exactly as long as its connection, so this one stays open
        // until the destructor. Only the process-list mode needs it, to follow how the time of a
        // running statement grows from round to round.
        m_currentDb = new qxSQLite(g_MainLog, nullptr, record.name.GetText());
        if (m_currentDb->Open(":memory:", 1, kBusyTimeoutMs)) {
            if (!ExecuteSQLiteQuery(kCreateCurrentQueries, m_currentDb))
                qxLogError(kSource, __LINE__, -1, GetServerName(), "temp table failed");
            m_currentDb->Finalize();
        }
    }
    CompileFilters();
    // The result is left unused: when the server is down now, the first ExecuteAndStoreResult with
    // retry finds m_connected 0 and connects then.
    ConnectToMySQL(0);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Schema and connection

int Sniffer::OpenDb(const char* path, qxSQLite* db) {
    // A null db stands for m_db here and in the helpers below; the purge passes its own connection
    // instead.
    if (!db) db = m_db;
    if (!db->Open(path, 1, kBusyTimeoutMs)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "OpenDb: Unable to open SQLite DB");
        return 0;
    }
    db->SetBusyHandler(HistoryBusyHandler);
    static const char* const kPragmas[] = {"PRAGMA page_size = 4096", "PRAGMA synchronous = FULL",
                                           "PRAGMA cache_size = 2000"};
    for (const char* pragma : kPragmas) {
        const int ok = ExecuteSQLiteQuery(pragma, db);
        db->Finalize();
        if (!ok) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", pragma);
            return 0;
        }
    }
    return 1;
}

int Sniffer::OpenRoundDb() {
    if (m_db->GetHandle()) return 1;
    if (!m_dbPath.GetLength() || !m_db->Open(m_dbPath.GetText(), 1, kBusyTimeoutMs)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "OpenDb: Unable to open SQLite DB");
        return 0;
    }
    m_db->SetBusyHandler(HistoryBusyHandler);
    qxString error;
    if (!m_db->Exec(qxSQLite::kKeptWalLimitSql, error))
        qxLogError(kSource, __LINE__, -1, GetServerName(), "OpenDb: PRAGMA journal_size_limit - %s", error.GetText());
    return 1;
}

// The first round goes on with the file the start opened, as the rounds' own open would leave
// it (SQLite's default page cache, the kept WAL's size limit), its pages given back: closing it
// here and opening it again at once would cost the start a checkpoint of the new file's WAL (a
// write and a sync) and the round another open.
int Sniffer::KeepStartDbForRounds() {
    // The statement left from the table checks is finalized first, so that it holds no pages when
    // the memory is released below.
    m_db->Finalize();
    qxString error;
    // A negative cache_size counts KiB, a positive one pages. OpenDb set 2000 pages of 4096 bytes,
    // about 8 MB; -2000 is 2000 KiB, which is 500 such pages. On failure the answer 0 makes
    // CreateConfigTables close the file.
    if (!m_db->Exec("PRAGMA cache_size = -2000", error) || !m_db->Exec(qxSQLite::kKeptWalLimitSql, error)) return 0;
    m_db->ReleaseMemory();
    return 1;
}

// The statements go first, as SQLite would refuse to close under them. FinalizeStatements also
// empties the table of known statement ids, so closing is the way to make the sniffer forget ids
// that may no longer be right.
void Sniffer::CloseDb() {
    FinalizeStatements();
    m_db->Close();
}

// Gives back the page cache between rounds while the connection stays open. During a round, or
// without an open file, it does nothing.
void Sniffer::ReleaseRoundMemory() {
    if (m_db->GetHandle() && !m_inRound) m_db->ReleaseMemory();
}

int Sniffer::KeptCacheBytesForTest() const {
    int used = 0, highest = 0;
    if (m_db->GetHandle()) sqlite3_db_status(m_db->GetHandle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
}

// On success the unnamed statement stays prepared and stands on its first row, so the caller can
// read a result from it (the COUNT of CleanSnifferDatabase, the MIN of DeleteAllData). The caller
// must therefore call Finalize afterwards, also for statements without a result. When the step
// fails the statement is finalized here.
int Sniffer::ExecuteSQLiteQuery(const char* sql, qxSQLite* db) {
    if (!db) db = m_db;
    if (!db->Prepare(nullptr, sql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "ExecuteSQLiteQuery: Unable to prepare SQLite query");
        return 0;
    }
    if (db->Step(nullptr, 1)) return 1;
    db->Finalize();
    return 0;
}

// Unlike ExecuteSQLiteQuery, this finalizes the statement in every case and works on m_db only. It
// suits statements whose rows no one reads, such as those of CreateTables, where an open one could
// get in the way of the commit.
int Sniffer::ExecuteStatement(const char* sql) {
    if (!m_db->Prepare(nullptr, sql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "OpenDb: Unable to prepare SQLite statement");
        return 0;
    }
    const int ok = m_db->Step(nullptr, 1);
    m_db->Finalize();
    return ok;
}

// op is the index into kStatements: 0 begins, 1 commits, 2 rolls back. BEGIN IMMEDIATE takes the
// write lock at once, so a file that another connection is writing is noticed here and not at the
// first write in the middle of the work.
int Sniffer::HandleTransaction(int op, qxSQLite* db) {
    static const char* const kStatements[] = {"BEGIN IMMEDIATE TRANSACTION", "END TRANSACTION",
                                              "ROLLBACK TRANSACTION"};
    if (op < 0 || op > 2) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleTransaction: Invalid transction");
        return 0;
    }
    if (!db) db = m_db;
    qxString error;
    if (!db->Exec(kStatements[op], error)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleTransaction: Unable to execute SQLite query - %s",
                   db->GetErrorText());
        return 0;
    }
    return 1;
}

int Sniffer::CreateTables() {
    // 1 when the file has no schema_version table yet. Only then is the version written; an
    // existing file keeps the version it has.
    const bool made = !ConfigList::IsTableExists(*m_db, "schema_version");
    // The file turns to WAL first (a new one before anything is written; the mode cannot change
    // inside a transaction); then the version and every table are one transaction: one commit
    // (and its syncs) instead of one per statement.
    if (!ExecuteStatement("PRAGMA journal_mode = WAL")) return 0;
    if (!HandleTransaction(kBegin, nullptr)) return 0;
    int ok = !made || WriteSchemaVersion();
    for (const char* sql : kCreateStatements) ok = ok && ExecuteStatement(sql);
    if (ok && HandleTransaction(kEnd, nullptr)) return 1;
    // Reached when a statement failed and also when the commit itself failed, since a failed
    // commit can leave the transaction open. After it a new file has none of the tables, not a
    // part of them.
    HandleTransaction(kRollback, nullptr);
    return 0;
}

// The DELETE before the INSERT leaves one version row, even if the table held another version. It
// runs inside the transaction of CreateTables, so no reader sees the table empty.
int Sniffer::WriteSchemaVersion() {
    return ExecuteStatement("CREATE TABLE IF NOT EXISTS [schema_version] ( [schema_desc] TEXT, "
                            "[schema_major_version] TEXT, [schema_minor_version] TEXT, PRIMARY KEY "
                            "([schema_major_version], [schema_minor_version]))") &&
           ExecuteStatement("DELETE FROM [schema_version]") &&
           ExecuteStatement("INSERT OR IGNORE INTO [schema_version] VALUES('8.95', '8', '95')");
}

// A failure counts as empty, because empty is set to 0 only after a row was really read. For
// query_snapshot this makes RefreshReplacedTables do nothing. The name goes into the SQL as it is,
// so pass a fixed table name only.
int Sniffer::IsTableEmpty(const char* table) {
    qxString sql;
    sql.Sprintf("select * from %s limit 1", table);
    int empty = 1;
    if (m_db->Prepare(nullptr, sql) && m_db->Step(nullptr, 1) && m_db->GetLastResult() == SQLITE_ROW) empty = 0;
    m_db->Finalize();
    return empty;
}

// A slot that is already prepared is used as it is and sql is not looked at, so one slot must
// stand for one SQL text. failureFormat is a printf format with exactly one %s, which takes
// SQLite's error text.
int Sniffer::PrepareCached(sqlite3_stmt** slot, const char* sql, const char* failureFormat) {
    if (*slot) return 1;
    if (!OpenRoundDb()) return 0;
    if (m_db->Prepare(slot, sql)) return 1;
    qxLogError(kSource, __LINE__, -1, GetServerName(), failureFormat, m_db->GetErrorText());
    return 0;
}

// Lists the statement slots that belong to m_db. A new cached statement on m_db must be added
// here, or CloseDb would leave it open on the old connection. The known ids go as well, because
// they are only valid together with the connection whose data_version was read; m_lastMaster
// points into that table and must not outlive its entries.
void Sniffer::FinalizeStatements() {
    sqlite3_stmt** slots[] = {&m_insertMaster,   &m_insertSnapshot,      &m_updateSnapshot,     &m_getId,
                              &m_insertDetails,  &m_insertOverview,      &m_updateOverviewCount, &m_updateOverviewTime,
                              &m_overviewExists, &m_getCrc,          &m_beginRound,         &m_endRound,
                              &m_dataVersion};
    for (sqlite3_stmt** slot : slots) m_db->Finalize(slot);
    m_db->Finalize();
    m_masterIds.clear();
    m_lastMaster = nullptr;
    m_masterIdsDb = nullptr;
}

// Examples: "1.5" is read whole by from_chars. "12 ms" stops after 12, before the end, so strtod
// reads it again and also gives 12. An empty text or "abc" gives 0.
double Sniffer::ToNumber(const qxString& value) {
    const char* text = value.GetText();
    const char* end = text + value.GetLength();
    double number = 0;
    // A figure from_chars reads whole is what strtod reads; anything else (a sign or spaces in
    // front, hexadecimal, trailing text, out of range, nothing) goes to strtod itself.
    const auto read = std::from_chars(text, end, number);
    if (read.ec == std::errc() && read.ptr == end) return number;
    return strtod(text, nullptr);
}

// 2.5 becomes "2.500000". to_chars writes no terminating zero, hence the explicit length. Seven of
// the 64 characters go to the point and the decimals, so a number with more than 57 digits in
// front of the point does not fit and is formatted by Sprintf.
void Sniffer::SetFixed6(qxString& out, double value) {
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    if (written.ec == std::errc())
        out.SetAs(text, static_cast<int>(written.ptr - text));
    else
        out.Sprintf("%lf", value);
}

void Sniffer::ClearSniffedQuery(SniffedQuery& q) {
    q.query.Clear();
    q.command.Clear();
    q.number = -1;
    q.digest.Clear();
    q.examplequery.Clear();
    q.replacedquery.Clear();
    q.isexplain = 0;
    q.crc = 0;
    for (qxString& value : q.values) value.Clear();
}

// ---------------------------------------------------------------------------------------------
// Round transaction

int Sniffer::RunCached(sqlite3_stmt** slot, const char* sql, const char* failureText, qxSQLite* db) {
    // The statement is prepared on first use and kept. db must be open already, which BeginRound
    // ensures through OpenRoundDb. The error text is read before Reset, and Reset also follows a
    // failed step so that the statement can run again in the next round.
    if (!db) db = m_db;
    if (!*slot && !db->Prepare(slot, sql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "%s - %s", failureText, db->GetErrorText());
        return 0;
    }
    const int ok = db->Step(slot, 0);
    if (!ok) qxLogError(kSource, __LINE__, -1, GetServerName(), "%s - %s", failureText, db->GetErrorText());
    db->Reset(slot);
    return ok;
}

// Opens the one transaction in which a round writes all its rows, so they cost one commit.
// m_roundSerial goes up only after the transaction has begun: MasterIdsValid relies on the write
// lock for the rest of that serial's round. Clearing m_limitLogged allows one message about a
// match limit per round.
int Sniffer::BeginRound() {
    m_limitLogged = 0;
    if (!OpenRoundDb()) return 0;
    if (!RunCached(&m_beginRound, "BEGIN IMMEDIATE TRANSACTION", "HandleTransaction: Unable to execute SQLite query"))
        return 0;
    m_inRound = 1;
    ++m_roundSerial;
    return 1;
}

// Without a round that BeginRound opened there is nothing to commit and the answer is 0. m_inRound
// is cleared before the commit, so a failure below does not leave the sniffer marked as in a
// round.
int Sniffer::EndRound() {
    if (!m_inRound) return 0;
    m_inRound = 0;
    int ok = 1;
    // SQLite is in autocommit mode exactly when no transaction is open, so a non-zero answer here
    // means that the round's transaction is already gone and a commit would fail.
    if (sqlite3_get_autocommit(m_db->GetHandle())) {
        // SQLite rolled the round back by itself (an I/O or full-disk error).
        qxLogError(kSource, __LINE__, -1, GetServerName(), "EndRound: the round's transaction was rolled back");
        ok = 0;
    } else if (!RunCached(&m_endRound, "END TRANSACTION", "HandleTransaction: Unable to execute SQLite query")) {
        // A failed commit, for example on a busy file, can leave the transaction open, and then it
        // must be rolled back. If SQLite has already done that, another ROLLBACK would only give
        // an error.
        if (!sqlite3_get_autocommit(m_db->GetHandle())) HandleTransaction(kRollback, nullptr);
        ok = 0;
    }
    // The rows of this round are not in the file, but their ids may have been remembered in
    // m_masterIds, and data_version does not report changes of the own connection. Closing empties
    // the table, so no later snapshot refers to a statement row that was rolled back.
    if (!ok) CloseDb();
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Statement and observation writers

int Sniffer::InsertToMaster(SniffedQuery& q, int* inserted) {
    // Adds the statement unless it is already there. *inserted becomes 1 only when a new row was
    // written; it later decides whether the statement's identity is computed or read. In the
    // process-list and proxy modes only the text is stored and the digest stays '', so the unique
    // key comes down to the text.
    if (inserted) *inserted = 0;
    RedactCaptured(q);
    const int ps = IsPerformanceSchemaMode();
    const char* sql = ps ? "INSERT OR IGNORE INTO 'query_master'('query', 'digest', 'examplequery', 'isexplain') "
                           "VALUES(?, ?, ?, ?)"
                         : "INSERT OR IGNORE INTO 'query_master'('query') VALUES(?)";
    if (!PrepareCached(&m_insertMaster, sql, "InsertToMaster: Unable to prepare SQLite query - %s")) return 0;
    BindValue(*m_db, &m_insertMaster, 1, q.query);
    if (ps) {
        BindValue(*m_db, &m_insertMaster, 2, q.digest);
        BindValue(*m_db, &m_insertMaster, 3, q.examplequery);
        m_db->BindInt(&m_insertMaster, 4, q.isexplain);
    }
    // A row that OR IGNORE skipped counts as no change, so sqlite3_changes tells a new statement
    // (1) from a known one (0). It must be read before any other write on this connection.
    if (m_db->Step(&m_insertMaster, 1) && inserted) *inserted = sqlite3_changes(m_db->GetHandle()) > 0 ? 1 : 0;
    m_db->Reset(&m_insertMaster);
    return 1;
}

namespace {

// Two unrelated 64-bit hashes of a statement and its digest: the library's string hash of
// each for the key, and FNV-1a of the digest with the statement's length for the check.
void MasterHashes(const qxString& query, const qxString& digest, uint64_t& key, uint64_t& check) {
    const std::string_view q(query.GetText(), static_cast<size_t>(query.GetLength()));
    const std::string_view d(digest.GetText(), static_cast<size_t>(digest.GetLength()));
    // The multiplication gives the two hashes different roles. With a plain XOR, swapping
    // statement and digest would give the same key, and two equal texts would give 0 whatever they
    // are.
    key = static_cast<uint64_t>(std::hash<std::string_view>()(q)) * 0x9e3779b97f4a7c15ull ^
          static_cast<uint64_t>(std::hash<std::string_view>()(d));
    check = 14695981039346656037ull;
    for (const char c : d) check = (check ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    check ^= static_cast<uint64_t>(q.size()) << 40;
}

}  // namespace

// Tells whether the remembered ids still match the file, and empties the table when they may not.
// Another connection, such as the purge's, may delete statement rows, after which a remembered id
// would point to nothing. Returns 0 when the file is not open or the version cannot be read;
// MasterIdOf then asks the database and remembers nothing.
int Sniffer::MasterIdsValid() {
    sqlite3* handle = m_db->GetHandle();
    if (!handle) return 0;
    // One check per round is enough: the round holds the write lock, so no other connection can
    // change the file until it ends.
    if (m_inRound && m_masterIdsRound == m_roundSerial && handle == m_masterIdsDb) return 1;
    if (!m_dataVersion && !m_db->Prepare(&m_dataVersion, "PRAGMA data_version")) return 0;
    int64_t version = -1;
    if (m_db->Step(&m_dataVersion, 0) && m_db->GetLastResult() == SQLITE_ROW) version = m_db->GetInt64(&m_dataVersion, 0);
    m_db->Reset(&m_dataVersion);
    if (version < 0) {
        m_masterIdsDb = nullptr;  // the next version read starts the table afresh
        return 0;
    }
    if (handle != m_masterIdsDb || version != m_masterIdsVersion) {
        m_masterIds.clear();
        m_lastMaster = nullptr;
    }
    m_masterIdsDb = handle;
    m_masterIdsVersion = version;
    m_masterIdsRound = m_roundSerial;
    return 1;
}

// Finds the statement's id, from memory when possible and otherwise by InsertToMaster and GetId,
// and remembers it for the next row. Returns 1 with id set, or 0 after a failure or a stop
// request. On success m_lastMaster points to the remembered entry; it stays null when nothing
// could be remembered. *isNew is 1 only when this call wrote the row.
int Sniffer::MasterIdOf(SniffedQuery& q, qxString& id, int* isNew) {
    *isNew = 0;
    m_lastMaster = nullptr;
    RedactCaptured(q);
    uint64_t key = 0, check = 0;
    MasterHashes(q.query, q.digest, key, check);
    const int valid = MasterIdsValid();
    if (valid) {
        const auto known = m_masterIds.find(key);
        // The key alone does not settle it. When check differs, another statement occupies this
        // key: the database is asked, and the entry below is then overwritten with the statement
        // seen last.
        if (known != m_masterIds.end() && known->second.check == check) {
            id.Sprintf("%" PRId64, known->second.id);
            m_lastMaster = &known->second;
            return 1;
        }
    }
    // The stop is tested between the write and the lookup so that a long round ends soon after the
    // request. The row written so far is harmless: the next insert of the same statement is
    // ignored and finds it.
    if (!InsertToMaster(q, isNew) || Stopped()) return 0;
    if (GetId(id, q, &q.digest) != 1) return 0;
    // A full table keeps the pairs it holds (the purge's close starts it afresh).
    if (valid && m_masterIds.size() < kMaxMasterIds) {
        MasterId& kept = m_masterIds[key];
        kept = MasterId{check, id.ToInt64()};
        m_lastMaster = &kept;
    }
    return 1;
}

// Answers from memory only and does not touch the database: 1 when the statement is in the table
// and its entry says that an example was stored. A statement that is not remembered, or a key held
// by another one, gives 0. It reads the table as the last MasterIdsValid left it.
int Sniffer::KnownWithExample(SniffedQuery& q) const {
    RedactCaptured(q);
    uint64_t key = 0, check = 0;
    MasterHashes(q.query, q.digest, key, check);
    const auto known = m_masterIds.find(key);
    return known != m_masterIds.end() && known->second.check == check && known->second.exampleStored ? 1 : 0;
}

// Three answers: 1 with id set, kIdNotFound when no row matches, 0 when SQLite failed. In the last
// two id is unchanged. Callers must keep them apart, as StoreObservation does. A null digest is
// looked up as the empty text, which matches the column's default.
int Sniffer::GetId(qxString& id, SniffedQuery& q, const qxString* digest) {
    RedactCaptured(q);
    const int ps = IsPerformanceSchemaMode();
    const char* sql =
        ps ? "SELECT id FROM query_master WHERE query = ? AND digest=?" : "SELECT id FROM query_master WHERE query = ?";
    if (!m_getId) {
        if (!OpenRoundDb()) return 0;
        if (!m_db->Prepare(&m_getId, sql)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "GetId: Failed to prepare SQLite statement - %s",
                       m_db->GetErrorText());
            return 0;
        }
    }
    BindValue(*m_db, &m_getId, 1, q.query);
    if (ps) m_db->BindText(&m_getId, 2, digest ? digest->GetText() : "", digest ? static_cast<int>(digest->GetLength()) : 0);
    int result = kIdNotFound;
    if (!m_db->Step(&m_getId, 1)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "GetId: Failed to execute SQLite statement - %s",
                   m_db->GetErrorText());
        result = 0;
    } else if (m_db->GetLastResult() == SQLITE_ROW) {
        const char* text = m_db->GetText(&m_getId, 0);
        id.SetAs(text ? text : "");
        result = 1;
    }
    m_db->Reset(&m_getId);
    return result;
}

// Computes the statement's identity: the fingerprint goes into q.replacedquery and its number into
// q.crc. What it writes is the row of replaced_query_details that links the statement id to that
// crc, so q.values[kId] must be set before. The row of replaced_query_master comes later, from
// HandleOverviewQueries or from a rebuild.
int Sniffer::InsertToReplacedQueryMaster(SniffedQuery& q) {
    q.crc = ComputeQueryIdentity(q.query, q.digest.GetLength() > 0, kQueryIdentityBound, q.replacedquery);
    if (!PrepareCached(&m_insertDetails, "INSERT OR IGNORE INTO replaced_query_details ('q_id','crc') VALUES(?,?)",
                       "InsertToReplacedQueryMaster: Unable to prepare SQLite query - %s"))
        return 0;
    m_db->BindInt64(&m_insertDetails, 1, q.values[SniffedQuery::kId].ToInt64());
    m_db->BindInt64(&m_insertDetails, 2, q.crc);
    const int ok = m_db->Step(&m_insertDetails, 1);
    m_db->Reset(&m_insertDetails);
    return ok;
}

// Reads back the crc that InsertToReplacedQueryMaster stored for a known statement, which saves
// normalising its text again. 0 when there is no row or the query failed.
int64_t Sniffer::GetCRC(const qxString& id) {
    if (!m_getCrc) {
        if (!OpenRoundDb()) return 0;
        if (!m_db->Prepare(&m_getCrc, "SELECT crc FROM replaced_query_details d WHERE q_id = ?")) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "GetCRC: Failed to prepare SQLite statement - %s",
                       m_db->GetErrorText());
            return 0;
        }
    }
    BindValue(*m_db, &m_getCrc, 1, id);
    int64_t crc = 0;
    if (!m_db->Step(&m_getCrc, 1))
        qxLogError(kSource, __LINE__, -1, GetServerName(), "GetCRC: Failed to execute SQLite statement - %s",
                   m_db->GetErrorText());
    else if (m_db->GetLastResult() == SQLITE_ROW)
        crc = m_db->GetInt64(&m_getCrc, 0);
    m_db->Reset(&m_getCrc);
    return crc;
}

// Stores one observation of a statement whose id is already in q.values[kId], then passes it on:
// to current_queries for the process-list kinds, to the overview aggregates for the
// performance_schema sniffer. The results of these later steps are not returned; once the snapshot
// row is written the answer is 1.
int Sniffer::InsertIntoSnapshot(SniffedQuery& q, int isNewQuery) {
    if (!m_profilerMode && m_overviewAvailable) {
        // Only a new statement needs its identity computed. For a known one the stored crc is
        // read, and q.replacedquery is not filled.
        if (isNewQuery == 1) InsertToReplacedQueryMaster(q);
        else q.crc = GetCRC(q.values[SniffedQuery::kId]);
    }
    const int ps = IsPerformanceSchemaMode();
    const char* sql =
        ps ? "INSERT INTO 'query_snapshot'('id', 'threadid', 'user', 'querytime', 'uptime', 'host', 'state', 'db', "
             "'firstseen', 'count', 'errcount', 'warningcount', 'maxtime', 'avgtime', 'mintime', 'locktime', "
             "'rowssent', 'rowsaffected', 'rowsexamined', 'tempdisktables', 'tempmemtables', 'selectfulljoin', "
             "'selectfullrangejoin', 'selectrange', 'selectrangecheck', 'selectscan', 'sortmergepasses', "
             "'sortrange', 'sortrows', 'sortscan', 'noindexused', 'nogoodindexused') VALUES(?, ?, ?, ?, ?, ?, ?, ?, "
             "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
           : "INSERT INTO 'query_snapshot'('id', 'threadid', 'user', 'querytime', 'uptime', 'host', 'state', 'db') "
             "values(?, ?, ?, ?, ?, ?, ?, ?)";
    if (!PrepareCached(&m_insertSnapshot, sql, "InsertIntoSnapshot: Unable to prepare SQLite query - %s")) return 0;
    // The eight columns that both statements share, in the order of their column lists. Values are
    // bound by position, so a change here must be made in both SQL texts too.
    static const int kFirst[] = {SniffedQuery::kId,     SniffedQuery::kThreadId, SniffedQuery::kUser,
                                 SniffedQuery::kQueryTime, SniffedQuery::kUptime, SniffedQuery::kHost,
                                 SniffedQuery::kState,  SniffedQuery::kDb};
    int index = 1;
    for (int value : kFirst) BindValue(*m_db, &m_insertSnapshot, index++, q.values[value]);
    if (ps) {
        // The extra columns follow as firstseen, then 10 from count to rowsexamined, then 13 from
        // tempdisktables to nogoodindexused: 8 + 1 + 10 + 13 = 32 placeholders. The two loops run
        // over ranges of the enum, so the order of its members must stay the order of the columns.
        BindValue(*m_db, &m_insertSnapshot, index++, q.values[SniffedQuery::kFirstSeen]);
        for (int v = SniffedQuery::kCount; v <= SniffedQuery::kRowsExamined; ++v)
            BindValue(*m_db, &m_insertSnapshot, index++, q.values[v]);
        for (int v = SniffedQuery::kTempDiskTables; v <= SniffedQuery::kNoGoodIndexUsed; ++v)
            BindValue(*m_db, &m_insertSnapshot, index++, q.values[v]);
    }
    if (!m_db->Step(&m_insertSnapshot, 0)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertIntoSnapshot: Unable to execute SQLite query %s",
                   m_db->GetErrorText());
        m_db->Reset(&m_insertSnapshot);
        return 0;
    }
    m_db->Reset(&m_insertSnapshot);
    if ((m_profilerMode && m_profilerKind == 1) || (!m_profilerMode && m_kind == kModeProcessList && m_overviewAvailable))
        InsertIntoCurrentQueriesTempTable(q, isNewQuery);
    if (!m_profilerMode && ps && m_overviewAvailable) HandleOverviewQueries(q, isNewQuery);
    return 1;
}

// The whole path of one row: insert the statement if it is new, find its id, then write the
// snapshot. The id must be in q.values before InsertIntoSnapshot, which uses it for the identity
// and as its first column. A statement without a row after the insert is passed over and answers
// 1, so that the caller can go on; 0 means failure.
int Sniffer::StoreObservation(SniffedQuery& q) {
    int inserted = 0;
    if (!InsertToMaster(q, &inserted)) return 0;
    qxString id;
    const int found = GetId(id, q, &q.digest);
    if (found == kIdNotFound) return 1;
    if (!found) return 0;
    q.values[SniffedQuery::kId].SetAs(id);
    return InsertIntoSnapshot(q, inserted);
}

// Writes the grown time of a statement that is still running into its existing snapshot row, so
// one run stays one row. ?5 narrows the update: a kPkeyId of 0 switches the condition off and id,
// thread and start time select the row; any other value also demands that very row. On success the
// memory table is updated as well for the process-list kinds.
int Sniffer::UpdateSnapshot(SniffedQuery& q) {
    if (!PrepareCached(&m_updateSnapshot,
                       "UPDATE 'query_snapshot' SET [querytime] = ? WHERE [uptime] = ? AND [id] = ? AND [threadid] = ? "
                       "AND (?5 = 0 OR [pkeyid] = ?5)",
                       "UpdateSnapshot: Unable to prepare SQLite query - %s"))
        return 0;
    m_db->BindDouble(&m_updateSnapshot, 1, ToNumber(q.values[SniffedQuery::kQueryTime]));
    m_db->BindInt64(&m_updateSnapshot, 5, q.values[SniffedQuery::kPkeyId].ToInt64());
    BindValue(*m_db, &m_updateSnapshot, 2, q.values[SniffedQuery::kUptime]);
    BindValue(*m_db, &m_updateSnapshot, 3, q.values[SniffedQuery::kId]);
    BindValue(*m_db, &m_updateSnapshot, 4, q.values[SniffedQuery::kThreadId]);
    const int ok = m_db->Step(&m_updateSnapshot, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "UpdateSnapshot: Unable to execute SQLite query - %s",
                   m_db->GetErrorText());
    m_db->Reset(&m_updateSnapshot);
    if (ok && ((!m_profilerMode && m_kind == kModeProcessList && m_overviewAvailable) ||
               (m_profilerMode && m_profilerKind == 1)))
        UpdateCurrentQueriesTempTable(q);
    return ok;
}

// Enters a newly seen run with diff 0, since there is no earlier time to compare with. A profiler
// fills 7 columns; the sniffer adds crc, fingerprint and is_new, which makes 10. Without a memory
// database it answers 0, and InsertIntoSnapshot does not test that.
int Sniffer::InsertIntoCurrentQueriesTempTable(SniffedQuery& q, int isNew) {
    if (!m_currentDb) return 0;
    const char* sql = m_profilerMode
                          ? "INSERT OR REPLACE INTO [current_queries] (q_id, thread_id, uptime, time, diff, user_host, "
                            "db) VALUES (?,?,?,?,?,?,?)"
                          : "INSERT OR REPLACE INTO [current_queries] (q_id, thread_id, uptime, time, diff, user_host, "
                            "db, crc, query, is_new) VALUES (?,?,?,?,?,?,?,?, ?, ?)";
    if (!m_insertCurrent && !m_currentDb->Prepare(&m_insertCurrent, sql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(),
                   "InsertIntoCurrentQueriesTempTable: Unable to prepare SQLite query - %s", m_currentDb->GetErrorText());
        return 0;
    }
    qxString userHost;
    // User "app" on host "web1" gives "app@web1"; without a host it is "app". Without a user the
    // text stays empty, even when a host is known.
    if (q.values[SniffedQuery::kUser].GetLength()) {
        userHost.SetAs(q.values[SniffedQuery::kUser]);
        if (q.values[SniffedQuery::kHost].GetLength()) {
            userHost.Add("@", 1);
            userHost.Add(q.values[SniffedQuery::kHost]);
        }
    }
    BindValue(*m_currentDb, &m_insertCurrent, 1, q.values[SniffedQuery::kId]);
    BindValue(*m_currentDb, &m_insertCurrent, 2, q.values[SniffedQuery::kThreadId]);
    BindValue(*m_currentDb, &m_insertCurrent, 3, q.values[SniffedQuery::kUptime]);
    BindValue(*m_currentDb, &m_insertCurrent, 4, q.values[SniffedQuery::kQueryTime]);
    m_currentDb->BindInt(&m_insertCurrent, 5, 0);
    BindValue(*m_currentDb, &m_insertCurrent, 6, userHost);
    BindValue(*m_currentDb, &m_insertCurrent, 7, q.values[SniffedQuery::kDb]);
    if (!m_profilerMode) {
        m_currentDb->BindInt64(&m_insertCurrent, 8, q.crc);
        BindValue(*m_currentDb, &m_insertCurrent, 9, q.replacedquery);
        m_currentDb->BindInt(&m_insertCurrent, 10, isNew);
    }
    const int ok = m_currentDb->Step(&m_insertCurrent, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(),
                   "InsertIntoCurrentQueriesTempTable: Unable to execute SQLite query - %s", m_currentDb->GetErrorText());
    m_currentDb->Reset(&m_insertCurrent);
    return ok;
}

// SQLite evaluates every right-hand side before it assigns, so diff is computed from the old time
// although time changes in the same statement. A row with time 5 that is now seen at 8 gets diff 3
// and time 8. That is why the new time is bound twice.
int Sniffer::UpdateCurrentQueriesTempTable(SniffedQuery& q) {
    if (!m_currentDb) return 0;
    static const char kSql[] = "UPDATE [current_queries] SET [diff]= ? - [time], [time] = ?, is_running = 1 WHERE "
                               "[uptime] = ? AND [q_id] = ? AND [thread_id] = ?";
    if (!m_updateCurrent && !m_currentDb->Prepare(&m_updateCurrent, kSql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "UpdateCurrentQueriesTempTable: Unable to prepare SQLite query %s",
                   kSql);
        return 0;
    }
    m_currentDb->BindDouble(&m_updateCurrent, 1, ToNumber(q.values[SniffedQuery::kQueryTime]));
    m_currentDb->BindDouble(&m_updateCurrent, 2, ToNumber(q.values[SniffedQuery::kQueryTime]));
    BindValue(*m_currentDb, &m_updateCurrent, 3, q.values[SniffedQuery::kUptime]);
    BindValue(*m_currentDb, &m_updateCurrent, 4, q.values[SniffedQuery::kId]);
    BindValue(*m_currentDb, &m_updateCurrent, 5, q.values[SniffedQuery::kThreadId]);
    const int ok = m_currentDb->Step(&m_updateCurrent, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "UpdateCurrentQueriesTempTable: Unable to execute SQLite query %s",
                   kSql);
    m_currentDb->Reset(&m_updateCurrent);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Overview aggregates

int Sniffer::HandleOverviewQueries(SniffedQuery& q, int isNew) {
    // A known statement was counted before, so its aggregate is updated directly. A new statement
    // needs the lookup below, because several statements can share one crc and an earlier one may
    // already have made the row; inserting then would break the UNIQUE on crc.
    if (!isNew) return HandleUpdateOverviewQueries(q, 1);
    static const char kSql[] = "SELECT 1 as 'cnt' FROM replaced_query_master WHERE crc = ?";
    if (!m_overviewExists) {
        if (!OpenRoundDb()) return 0;
        if (!m_db->Prepare(&m_overviewExists, kSql)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleOverviewQueries: Unable to prepare SQLite query %s - %s",
                       kSql, m_db->GetErrorText());
            return 0;
        }
    }
    m_db->BindInt64(&m_overviewExists, 1, q.crc);
    if (!m_db->Step(&m_overviewExists, 1)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleOverviewQueries: Unable to execute SQLite query %s - %s",
                   kSql, m_db->GetErrorText());
        m_db->Reset(&m_overviewExists);
        return 0;
    }
    const int exists = m_db->GetLastResult() == SQLITE_ROW;
    m_db->Reset(&m_overviewExists);
    return exists ? HandleUpdateOverviewQueries(q, 1) : HandleInsertOverviewQueries(q);
}

// Starts the aggregate of a crc with the figures of this one observation;
// HandleUpdateOverviewQueries adds to them later. The row must not exist yet, which
// HandleOverviewQueries has checked.
int Sniffer::HandleInsertOverviewQueries(SniffedQuery& q) {
    static const char kSql[] = "INSERT INTO replaced_query_master('crc','count', 'time', 'firstseen', 'lastseen', "
                               "'replacedquery') VALUES(?, ?, ?, ?, ?, ?)";
    if (!m_insertOverview) {
        if (!OpenRoundDb()) return 0;
        if (!m_db->Prepare(&m_insertOverview, kSql)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(),
                       "HandleInsertOverviewQueries: Unable to prepare SQLite query %s - %s", kSql, m_db->GetErrorText());
            return 0;
        }
    }
    m_db->BindInt64(&m_insertOverview, 1, q.crc);
    BindValue(*m_db, &m_insertOverview, 2, q.values[SniffedQuery::kCount]);
    BindValue(*m_db, &m_insertOverview, 3, q.values[SniffedQuery::kQueryTime]);
    BindValue(*m_db, &m_insertOverview, 4, q.values[SniffedQuery::kFirstSeen]);
    BindValue(*m_db, &m_insertOverview, 5, q.values[SniffedQuery::kUptime]);
    BindValue(*m_db, &m_insertOverview, 6, q.replacedquery);
    const int ok = m_db->Step(&m_insertOverview, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(),
                   "HandleInsertOverviewQueries: Unable to execute SQLite query %s - %s", kSql, m_db->GetErrorText());
    m_db->Reset(&m_insertOverview);
    return ok;
}

// With withCount, a new observation adds its count and time and moves lastseen; without it, a
// running statement adds only the growth in kTimeDelta. From count 4 and time 10, an observation
// of count 1 and time 3 gives 5 and 13; a later growth of 2 gives time 15 and leaves the count at
// 5. The two forms have different SQL, hence a slot for each.
int Sniffer::HandleUpdateOverviewQueries(SniffedQuery& q, int withCount) {
    sqlite3_stmt** slot = withCount ? &m_updateOverviewCount : &m_updateOverviewTime;
    const char* sql = withCount ? "UPDATE replaced_query_master SET count = count+?, time = time+?, lastseen=? where crc=?"
                                : "UPDATE replaced_query_master SET time = time+? where crc=? ";
    if (!PrepareCached(slot, sql, "HandleUpdateOverviewQueries: Unable to prepare SQLite query - %s")) return 0;
    if (withCount) {
        m_db->BindDouble(slot, 1, Sniffer::ToNumber(q.values[SniffedQuery::kCount]));
        m_db->BindDouble(slot, 2, Sniffer::ToNumber(q.values[SniffedQuery::kQueryTime]));
        BindValue(*m_db, slot, 3, q.values[SniffedQuery::kUptime]);
        m_db->BindInt64(slot, 4, q.crc);
    } else {
        m_db->BindDouble(slot, 1, Sniffer::ToNumber(q.values[SniffedQuery::kTimeDelta]));
        m_db->BindInt64(slot, 2, q.crc);
    }
    const int ok = m_db->Step(slot, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleUpdateOverviewQueries: Unable to execute SQLite query - %s",
                   m_db->GetErrorText());
    m_db->Reset(slot);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Window and rebuild

int Sniffer::FetchPkeyId(qxSQLite* db) {
    // Gives the lower bound P of the overview's window, so that "pkeyid > P" selects at most the
    // latest kWindowRows snapshots. sqlite_sequence holds the highest pkeyid ever given, also
    // after deletions, and is found without scanning the table.
    if (!db) db = m_db;
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, "select seq from sqlite_sequence where name = 'query_snapshot'")) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "FetchPkeyId: Unable to prepare SQLite query - %s",
                   db->GetErrorText());
        return 0;
    }
    int64_t seq = 0;
    if (!db->Step(&stmt, 1))
        qxLogError(kSource, __LINE__, -1, GetServerName(), "FetchPkeyId: Unable to step SQLite query - %s",
                   db->GetErrorText());
    else if (db->GetLastResult() == SQLITE_ROW)
        seq = db->GetInt64(&stmt, 0);
    db->Finalize(&stmt);
    // While no more than kWindowRows rows were ever written, P is 0 and the window is the whole
    // table. At kWindowRows + 5, P is 5 and the window starts with pkeyid 6. A failed query leaves
    // seq at 0 and so also gives 0.
    return seq < kWindowRows + 1 ? 0 : static_cast<int>(seq - kWindowRows);
}

// Builds the identities of the statements seen in the window from scratch. Statements with the
// same crc give one row in replaced_query_master, as the second insert is ignored, and one row
// each in replaced_query_details. Counts and times stay empty for FetchAggregateQueries. It begins
// a transaction of its own, so the caller must not have one open.
int Sniffer::InsertReplacedQueries(int P) {
    qxString error;
    if (!m_db->Exec("BEGIN IMMEDIATE TRANSACTION", error)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertReplacedQueries: Unable to execute stmt - %s",
                   error.GetText());
        return 0;
    }
    sqlite3_stmt* master = nullptr;
    sqlite3_stmt* details = nullptr;
    sqlite3_stmt* select = nullptr;
    qxString sql;
    sql.Sprintf("select id, query, digest from query_master where id in (select id from query_snapshot where pkeyid > %d)",
                P);
    // Every way out goes through here. The statements are finalized before the commit, because an
    // open SELECT would keep its read lock beyond it. When the commit fails, the transaction is
    // rolled back too.
    auto finish = [&](int commit) {
        m_db->Finalize(&master);
        m_db->Finalize(&details);
        m_db->Finalize(&select);
        qxString ignored;
        if (commit && m_db->Exec("END TRANSACTION", ignored)) return 1;
        if (commit)
            qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertReplacedQueries: Unable to execute stmt - %s",
                       m_db->GetErrorText());
        m_db->Exec("ROLLBACK TRANSACTION", ignored);
        return 0;
    };
    if (!m_db->Prepare(&master, "INSERT OR IGNORE INTO replaced_query_master(crc, replacedquery) values(?, ?)") ||
        !m_db->Prepare(&details, "INSERT OR IGNORE INTO replaced_query_details(q_id,crc) values(?,?)") ||
        !m_db->Prepare(&select, sql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertReplacedQueries: Unable to execute prepare stmt - %s",
                   m_db->GetErrorText());
        return finish(0);
    }
    qxString fingerprint;
    for (;;) {
        if (!m_db->Step(&select, 1)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertReplacedQueries: Unable to execute stmt - %s",
                       m_db->GetErrorText());
            return finish(0);
        }
        if (m_db->GetLastResult() != SQLITE_ROW) break;
        const int64_t id = m_db->GetInt64(&select, 0);
        const char* query = m_db->GetText(&select, 1);
        const char* digest = m_db->GetText(&select, 2);
        const int64_t crc = ComputeQueryIdentity(query ? query : "", query ? strlen(query) : 0, digest && *digest,
                                                 kQueryIdentityBound, fingerprint);
        m_db->BindInt64(&master, 1, crc);
        m_db->BindText(&master, 2, fingerprint.GetText(), static_cast<int>(fingerprint.GetLength()));
        m_db->BindInt64(&details, 1, id);
        m_db->BindInt64(&details, 2, crc);
        const int ok = m_db->Step(&master, 1) && m_db->Step(&details, 1);
        // Both statements are reset before the next row, since SQLite refuses new values for a
        // statement that has been stepped and not reset.
        m_db->Reset(&master);
        m_db->Reset(&details);
        if (!ok) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertReplacedQueries: Unable to execute stmt - %s",
                       m_db->GetErrorText());
            return finish(0);
        }
    }
    return finish(1);
}

// Recomputes the totals of each crc from the snapshots in the window and writes them into rows
// that must already exist; it adds none. It opens no transaction: FetchAggregateQueries puts one
// around it, and DeleteAllData calls it inside the purge's.
int Sniffer::RefreshAggregates(int P, qxSQLite* db) {
    if (!db) db = m_db;
    sqlite3_stmt* update = nullptr;
    sqlite3_stmt* select = nullptr;
    qxString sql;
    // Process-list snapshots have no count, so Total gives 0 and the number of rows counts
    // instead: three such rows give max(0, 3) = 3. With performance_schema the stored counts win:
    // rows of 40 and 2 give max(42, 2) = 42. firstseen is also missing in process-list rows, and
    // uptime takes its place.
    sql.Sprintf("SELECT r.crc crc, Max(Total([count]), COUNT(crc)) AS count, total(querytime) as time, "
                "Min(coalesce(firstseen, uptime)) as firstseen, Max(uptime) as lastseen, (select replacedquery from "
                "replaced_query_master where crc=r.crc) as query FROM (SELECT [id], [count], [querytime],[firstseen], "
                "[uptime] FROM query_snapshot WHERE pkeyid > %d) s, replaced_query_details r where s.id = r.q_id GROUP "
                "BY r.crc",
                P);
    if (!db->Prepare(&update, "update replaced_query_master set count = ?, time =?, firstseen=?, lastseen = ? where crc = ?") ||
        !db->Prepare(&select, sql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "FetchAggregateQueries: Unable to prepare SQLite query - %s",
                   db->GetErrorText());
        db->Finalize(&update);
        db->Finalize(&select);
        return 0;
    }
    int ok = 1;
    for (;;) {
        if (!db->Step(&select, 1)) {
            ok = 0;
            break;
        }
        if (db->GetLastResult() != SQLITE_ROW) break;
        db->BindDouble(&update, 1, db->GetDouble(&select, 1));
        db->BindDouble(&update, 2, db->GetDouble(&select, 2));
        db->BindInt64(&update, 3, db->GetInt64(&select, 3));
        db->BindInt64(&update, 4, db->GetInt64(&select, 4));
        db->BindInt64(&update, 5, db->GetInt64(&select, 0));
        const int stepped = db->Step(&update, 1);
        db->Reset(&update);
        if (!stepped) {
            ok = 0;
            break;
        }
    }
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "FetchAggregateQueries: Unable to step SQLite query - %s",
                   db->GetErrorText());
    db->Finalize(&update);
    db->Finalize(&select);
    return ok;
}

// RefreshAggregates in a transaction of its own, so readers see either the old totals or the new
// ones. It cannot be used inside another transaction, because SQLite does not nest BEGIN.
int Sniffer::FetchAggregateQueries(int P, qxSQLite* db) {
    if (!db) db = m_db;
    const int begun = ExecuteSQLiteQuery("BEGIN IMMEDIATE TRANSACTION", db);
    db->Finalize();
    if (!begun) return 0;
    qxString ignored;
    if (RefreshAggregates(P, db) && db->Exec("END TRANSACTION", ignored)) return 1;
    db->Exec("ROLLBACK TRANSACTION", ignored);
    return 0;
}

// Looks at one row only. A first row whose count is null or 0 means that the identities were
// stored but their totals were not. A failed query answers 1, so that RefreshReplacedTables leaves
// the tables as they are.
int Sniffer::HasReplacedQueryCounts() {
    if (!m_db->Prepare(nullptr, "select count from replaced_query_master limit 1;") || !m_db->Step(nullptr, 1)) {
        m_db->Finalize();
        return 1;
    }
    const int has = m_db->GetLastResult() == SQLITE_ROW && m_db->GetInt64(nullptr, 0) != 0;
    m_db->Finalize();
    return has;
}

// The order matters: first the links of statements that have left the window, then the identities
// that no link refers to any more. The other way round, identities that lose their last link here
// would stay behind.
int Sniffer::DeleteFromReplacedQueryTables(int P, qxSQLite* db) {
    if (!db) db = m_db;
    qxString sql;
    sql.Sprintf("DELETE FROM [replaced_query_details] WHERE q_id NOT IN (select id from query_snapshot where pkeyid > %d)",
                P);
    const char* statements[] = {sql.GetText(),
                                "DELETE FROM [replaced_query_master] WHERE crc NOT IN (SELECT crc FROM [replaced_query_details])"};
    for (const char* statement : statements) {
        const int ok = ExecuteSQLiteQuery(statement, db);
        db->Finalize();
        if (!ok) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "DeleteFromReplacedQueryTables: Unable to execute SQLite query- %s",
                       db->GetErrorText());
            return 0;
        }
    }
    return 1;
}

// Brings the overview tables in line with the snapshots when the sniffer starts. With no
// identities it builds everything; with identities but no totals it drops what has left the window
// and computes the totals; with totals it changes nothing. Each step has its own transaction, so a
// break between them is what the second case picks up at the next start. Waiting readers are
// signalled unless there are no snapshots.
int Sniffer::RefreshReplacedTables() {
    if (IsTableEmpty("query_snapshot")) return 1;
    const int P = FetchPkeyId(nullptr);
    if (IsTableEmpty("replaced_query_master")) {
        InsertReplacedQueries(P);
        FetchAggregateQueries(P, nullptr);
    } else if (!HasReplacedQueryCounts()) {
        DeleteFromReplacedQueryTables(P, nullptr);
        FetchAggregateQueries(P, nullptr);
    }
    if (g_ConfigMgr) g_ConfigMgr->SignalCollectedData();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The own MySQL session

void Sniffer::RefreshSocket() {
    // Replaces the registered socket by that of the current connection, or by none when there is
    // no handle. m_socket is -1 exactly while nothing is registered.
    if (m_socket >= 0) m_cutter.Remove(m_socket);
    m_socket = -1;
    if (m_mysql.GetHandle()) {
        m_socket = static_cast<int>(mysql_get_socket(m_mysql.GetHandle()));
        if (m_socket >= 0) m_cutter.Add(m_socket);
    }
}

// Opens the session, or opens it again, and sets up what a new MySQL session does not inherit: the
// utf8 character set and an empty sql_mode, and autocommit for some servers. m_connected stays 0
// until the connection stands. A failure after a stop request is expected and not logged.
int Sniffer::ConnectToMySQL(int reconnect) {
    // The old socket is taken out of the cutter before Connect can close it: the system may give
    // the same descriptor number to another connection, which must not be taken for this one.
    if (m_socket >= 0) m_cutter.Remove(m_socket);
    m_socket = -1;
    if (m_mysql.GetResult()) m_mysql.FreeResult();
    m_connected = 0;
    if (!m_mysql.Connect(m_params, -1, reconnect, 0, nullptr, 60)) {
        if (!Stopped()) qxLogError(kSource, __LINE__, -1, GetServerName(), "ConnectToMySQL: Unable to connect to server");
        return 0;
    }
    m_connected = 1;
    RefreshSocket();
    if (m_details && m_details->is_rds == 2 && m_mysql.Execute("SET SESSION autocommit=1;"))
        m_mysql.FreeResult(m_mysql.StoreResult());
    if (m_mysql.IsVersion41OrLater() && m_mysql.SetNames("utf8")) m_mysql.FreeResult();
    m_isVersion563OrLater = m_mysql.IsVersion563OrLater();
    if (m_mysql.Execute("SET sql_mode=''")) m_mysql.FreeResult(m_mysql.StoreResult());
    return 1;
}

// Runs a statement on the sniffer's session. With store 1 the result stays in m_mysql for the
// caller to read and free, and a statement without a result set answers 0; otherwise a result is
// freed here. retry allows one new connection. The stop event is tested after each step that can
// block, so that a stopping sniffer neither reconnects nor logs errors.
int Sniffer::ExecuteAndStoreResult(const char* sql, int retry, int store) {
    if (Stopped()) return 0;
    if (m_mysql.GetResult()) m_mysql.FreeResult();
    // A session that never connected (the server was down at the start) is connected first.
    if (!m_connected && retry) {
        const int connected = ConnectToMySQL(1);
        if (Stopped()) return 0;
        if (!connected) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "ExecuteAndStoreResult: Query execution failed");
            return 0;
        }
        // The connection is brand new, so an error of the statement below would not be cured by
        // connecting once more.
        retry = 0;
    }
    if (m_mysql.Execute(sql)) {
        MYSQL_RES* result = m_mysql.StoreResult();
        if (store == 1) return result ? 1 : 0;
        if (result) m_mysql.FreeResult();
        return 1;
    }
    const int error = m_mysql.GetErrorNumber();
    if (Stopped()) return 0;
    // 2006 and 2013 are the MySQL client's errors for a server that has gone away and a connection
    // lost during a query. Only these and a broken tunnel are worth a new connection; an error in
    // the statement would come back. The call below passes retry 0, so the recursion ends after
    // one level, and the statement may have been sent twice.
    if (retry && (error == 2006 || error == 2013 || error == QX_MYSQL_TUNNEL_ERROR)) {
        const int connected = ConnectToMySQL(1);
        if (Stopped()) return 0;
        if (connected) {
            if (m_mysql.SetNames("utf8")) m_mysql.FreeResult();
            return ExecuteAndStoreResult(sql, 0, store);
        }
    }
    qxLogError(kSource, __LINE__, -1, GetServerName(), "ExecuteAndStoreResult: Query execution failed");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Row filters

void Sniffer::CompileGlobList(const qxString& list, std::vector<std::unique_ptr<qxRegex>>& out) {
    // Turns a comma-separated list of globs into patterns, one per entry. Spaces around an entry
    // are dropped and empty entries are skipped, so "web1, ,db*" gives two. An entry that does not
    // compile is logged and left out while the others still count.
    out.clear();
    const char* text = list.GetText();
    const char* end = text + list.GetLength();
    // The condition includes text == end on purpose: after a comma at the very end one more pass
    // sees an empty entry, finds no comma and leaves the loop.
    while (text <= end) {
        const char* comma = static_cast<const char*>(memchr(text, ',', end - text));
        const char* stop = comma ? comma : end;
        const char* a = text;
        const char* b = stop;
        while (a < b && (*a == ' ' || *a == '\t' || *a == '\r' || *a == '\n')) ++a;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t' || b[-1] == '\r' || b[-1] == '\n')) --b;
        if (b > a) {
            qxString pattern;
            // "db*" must match from the start of the value and gets "^". An entry that begins with
            // a star may start anywhere, so the anchor is left out. The end is anchored for both.
            if (*a != '*') pattern.Add("^", 1);
            RegexFromGlob(a, static_cast<int>(b - a), pattern);
            pattern.Add("$", 1);
            std::unique_ptr<qxRegex> regex(new qxRegex);
            if (regex->Compile(pattern.GetText(), kPatternOptions, m_errorText)) out.push_back(std::move(regex));
            else qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_errorText.GetText());
        }
        if (!comma) break;
        text = comma + 1;
    }
}

// Everything is cleared first, so a call without details leaves no filter at all, and a repeated
// call does not keep entries of older settings. The query filter is trimmed because
// MatchQueryFilter compares it with the start of a fingerprint, where a leading space could not
// match.
void Sniffer::CompileFilters() {
    m_hostGlobs.clear();
    m_userGlobs.clear();
    m_queryFilter.Clear();
    if (!m_details) return;
    CompileGlobList(m_details->sniffer.sniffer_host, m_hostGlobs);
    CompileGlobList(m_details->sniffer.sniffer_user, m_userGlobs);
    m_queryFilter.SetAs(m_details->sniffer.sniffer_query);
    m_queryFilter.Trim();
    if (m_queryFilter.GetLength() && !m_queryPattern.Compile(m_queryFilter.GetText(), kPatternOptions, m_errorText))
        qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_errorText.GetText());
}

// One message per round, however many rows run into the limit; BeginRound clears the mark.
void Sniffer::NoteLimitHit() {
    if (m_limitLogged) return;
    m_limitLogged = 1;
    qxLogError(kSource, __LINE__, -1, GetServerName(),
               "AcceptProcessListRow: A sniffer filter pattern gave up at its match limit; the row was skipped");
}

// 1 when a glob matches value; *limitHit 1 when a match gave up at its limit.
int Sniffer::MatchGlobs(const std::vector<std::unique_ptr<qxRegex>>& globs, const char* value, int* limitHit) {
    const int length = static_cast<int>(strlen(value));
    for (const auto& glob : globs) {
        const int rc = glob->Match(value, length);
        if (rc > 0) return 1;
        // The outcome for this value is unknown, so the remaining globs are not tried. Callers
        // look at *limitHit before the result and reject the row. value must not be null.
        if (qxRegex::IsLimitHit(rc)) {
            *limitHit = 1;
            return 0;
        }
    }
    return 0;
}

// The filter is compared with the statement's fingerprint, not its raw text. The cheap test comes
// first: a filter "insert into" accepts each fingerprint that begins with these words in upper or
// lower case. Only then is the filter tried as a pattern, which can match anywhere. A match that
// gives up at its limit counts as no match.
int Sniffer::MatchQueryFilter(const char* statement) {
    qxString fingerprint;
    NormalizeQuery(statement ? statement : "", fingerprint, m_maxQueryLength);
    fingerprint.LTrim();
    if (strncasecmp(fingerprint.GetText(), m_queryFilter.GetText(), m_queryFilter.GetLength()) == 0) return 1;
    const int rc = m_queryPattern.Match(fingerprint);
    if (rc > 0) return 1;
    if (qxRegex::IsLimitHit(rc)) NoteLimitHit();
    return 0;
}

// Decides whether the current row is stored by the sniffer. The tests run in turn and the first
// that fails ends it. A column missing from the result skips its test; a null value rejects the
// row, since an idle thread has no statement. With performance_schema the filters for host, user,
// time and text do not apply here.
int Sniffer::AcceptProcessListRow() {
    if (!m_details) return 0;
    const SnifferSettings& settings = m_details->sniffer;
    const int ps = (m_profilerMode ? m_profilerKind : m_kind) == kModePerformanceSchema;
    int present = 0;
    const char* id = Column(m_mysql, "Id", &present);

    int hostMatched = 0;
    const char* host = Column(m_mysql, "Host", &present);
    if (present && !m_hostGlobs.empty() && !ps) {
        if (!host) return 0;
        int limitHit = 0;
        hostMatched = MatchGlobs(m_hostGlobs, host, &limitHit);
        if (limitHit) {
            NoteLimitHit();
            return 0;
        }
        // With a host list a row must match it to get further. Having matched, it is accepted
        // below whatever its user is; the user list decides alone only when no host was tested.
        if (!hostMatched) return 0;
    }
    const char* user = Column(m_mysql, "User", &present);
    if (present && !m_userGlobs.empty() && !ps) {
        int limitHit = 0;
        const int matched = user ? MatchGlobs(m_userGlobs, user, &limitHit) : 0;
        if (limitHit) {
            NoteLimitHit();
            return 0;
        }
        if (!matched && !hostMatched) return 0;
    }
    const char* command = Column(m_mysql, "Command", &present);
    if (present && !IsQueryCommand(command)) return 0;
    // The two names under which a result may carry the time; one that is absent is skipped. With a
    // sniffer_timetaken of 2, a row with time "1" is dropped and one with "2" is kept.
    for (const char* name : {"Time", "Query_time"}) {
        const char* value = Column(m_mysql, name, &present);
        if (!present) continue;
        if (!value) return 0;
        if (!ps && atoi(value) < settings.sniffer_timetaken) return 0;
    }
    const int filter = m_queryFilter.GetLength() > 0 && !ps;
    const char* query = Column(m_mysql, "Query", &present);
    if (present) {
        if (!query) return 0;
        if (filter && !MatchQueryFilter(query)) return 0;
    }
    const char* info = Column(m_mysql, "Info", &present);
    if (present) {
        if (!info) return 0;
        // The process-list query finds itself running in its own result. It is left out only when
        // the thread is the sniffer's own connection, so the same statement from another client is
        // still recorded. An m_ownConnectionId of 0 means that the id is not known and switches
        // the test off.
        if ((strcasecmp(info, "SHOW FULL PROCESSLIST") == 0 || strcmp(info, kMariaDbProcessListStatement) == 0) &&
            m_ownConnectionId != 0 && id && atoi(id) == m_ownConnectionId)
            return 0;
        if (filter && !MatchQueryFilter(info)) return 0;
    }
    const char* state = Column(m_mysql, "State", &present);
    if (present && !state) return 0;
    return 1;
}

// The profiler shows everything that runs, so none of the user's filters is applied here. A row is
// dropped only when its command is not a query, its statement is null, or it is one of the
// profiler's own statements on its own connection.
int Sniffer::AcceptProfilerRow() {
    int present = 0;
    const char* id = Column(m_mysql, "Id", &present);
    const char* command = Column(m_mysql, "Command", &present);
    if (present && !IsQueryCommand(command)) return 0;
    const char* statement = nullptr;
    const char* query = Column(m_mysql, "Query", &present);
    if (present) {
        if (!query) return 0;
        statement = query;
    }
    const char* info = Column(m_mysql, "Info", &present);
    if (!present) return 1;
    if (!info) return 0;
    statement = info;
    if (m_ownConnectionId != 0 && id && atoi(id) == m_ownConnectionId) {
        // The texts that the profiler itself runs. A new statement of the profiler must be added
        // here with exactly the text that is sent, or it shows up in its own recording.
        static const char* const kOwn[] = {"SHOW FULL PROCESSLIST", "SHOW /*!50002 GLOBAL*/ STATUS", "SHOW OPEN TABLES",
                                           kProfilerDataLocksStatement, kMariaDbProcessListStatement};
        for (const char* own : kOwn)
            if (strcasecmp(statement, own) == 0) return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Purge

int Sniffer::IsPurgeDue(int interval, int kind, int roundCount) {
    // The interval counts minutes for performance_schema and seconds for the other modes. Time is
    // estimated from rounds: an interval of 5 after 3 rounds stands for 5 * 60 * 3 = 900 seconds
    // with performance_schema and for 15 otherwise. The purge is due once this is greater than
    // kPurgeSeconds. An interval below 1 counts as 1, or the product would stay 0 and no purge
    // would come.
    if (interval < 1) interval = 1;
    const int64_t seconds = static_cast<int64_t>(interval) * (kind == kModePerformanceSchema ? 60 : 1);
    return seconds * roundCount > kPurgeSeconds ? 1 : 0;
}

// To be called once per round and after EndRound, as every call counts as a round and a purge
// closes the round's connection. Returns 1 when no purge was due or it succeeded. The deletions
// and the new totals are one transaction, so a failure leaves the file as it was.
int Sniffer::CleanSnifferDatabase() {
    if (!m_details || !m_dbPath.GetLength()) return 0;
    ++m_roundCount;
    const int interval = m_details->sniffer.sniffer_interval;
    GateObserver observer = s_gateObserver.load();
    if (!IsPurgeDue(interval, m_kind, m_roundCount)) {
        if (observer) observer(GetServerName(), m_roundCount, 0);
        return 1;
    }
    if (observer) observer(GetServerName(), m_roundCount, 1);
    // Reset before the work begins: a purge that fails is tried again after a full period and not
    // in every round.
    m_roundCount = 0;

    // The purge works on a connection of its own (its attachment and temporary tables end with
    // it). The kept round connection closes first and the next round opens it again: SQLite
    // cannot close a descriptor of a file on which another connection of this process holds a
    // lock (closing it would drop that lock), so the purge's descriptor would stay open for good.
    CloseDb();
    qxSQLite db(g_MainLog, nullptr, GetServerName());
    if (!OpenDb(m_dbPath.GetText(), &db)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CleanSnifferDatabase: Unable to open database %s",
                   m_dbPath.GetText());
        return 0;
    }
    // rollback must be 1 only after the transaction has begun. A MySQL result that is still held
    // is freed on this way out as on the normal one.
    auto fail = [&](int rollback) {
        if (rollback) HandleTransaction(kRollback, &db);
        db.Close();
        if (m_mysql.GetResult()) m_mysql.FreeResult();
        return 0;
    };
    qxString cachePath;
    cachePath.Sprintf("%s/%s", m_details->directoryPath.GetText(), "snifferCache.data");
    sqlite3_stmt* attach = nullptr;
    // ATTACH must come before the transaction, since SQLite does not allow it inside one. The path
    // is bound as a value, so a quote in a directory name does no harm.
    const int attached = db.Prepare(&attach, "ATTACH DATABASE ? AS cache_db") &&
                         db.BindText(&attach, 1, cachePath.GetText()) == SQLITE_OK && db.Step(&attach, 1);
    db.Finalize(&attach);
    if (!attached) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CleanSnifferDatabase: Unable to execute SQLite query - %s",
                   db.GetErrorText());
        return fail(0);
    }
    if (!HandleTransaction(kBegin, &db)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CleanSnifferDatabase: HandleTransaction failed");
        return fail(0);
    }
    if (!ExecuteSQLiteQuery("SELECT COUNT(*) from [query_snapshot]", &db)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CleanSnifferDatabase: Unable to execute SQLite query - %s",
                   db.GetErrorText());
        return fail(1);
    }
    const int64_t count = db.GetInt64(nullptr, 0);
    db.Finalize();
    // With no snapshots there is nothing to age out, and the empty transaction is simply
    // committed.
    if (count > 0 && !DeleteAllData(&db)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CleanSnifferDatabase: DeleteAllData failed");
        return fail(1);
    }
    if (!HandleTransaction(kEnd, &db)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CleanSnifferDatabase: HandleTransaction failed");
        return fail(1);
    }
    db.Close();
    if (m_mysql.GetResult()) m_mysql.FreeResult();
    return 1;
}

// Deletes what is older than the purge limit, in an order in which each step relies on the one
// before: snapshots, then statements without snapshots, then the overview links and totals, then
// the log. It runs in the transaction of CleanSnifferDatabase. now is read once, so the steps
// share one edge: at 1700000000 with a limit of 86400, rows up to 1699913600 go.
int Sniffer::DeleteAllData(qxSQLite* db) {
    const int64_t now = Now();
    const int limit = m_details ? m_details->sniffer.sniffer_purgelimit : 86400;
    qxString sql;
    sql.Sprintf("SELECT MIN(id) AS id FROM [query_snapshot] WHERE (%" PRId64 " - %d) >= uptime", now, limit);
    if (!ExecuteSQLiteQuery(sql.GetText(), db)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "DeleteAllData: Unable to execute SQLite query %s - %s",
                   sql.GetText(), db->GetErrorText());
        return 0;
    }
    const int64_t oldest = db->GetInt64(nullptr, 0);
    db->Finalize();
    // MIN over no rows is null and reads as 0, so nothing has expired. A real id cannot be 0,
    // because AUTOINCREMENT starts at 1.
    if (oldest == 0) return 1;
    // Must run before the snapshots are deleted and before DeleteFromMaster, which reads the list
    // it leaves in temp.kept_series.
    if (!KeepSeriesBeforePurge(db, now - limit)) return 0;
    if (!DeleteFromSnapshot(now, db) || !DeleteFromMaster(db)) return 0;
    // The result is not tested: the cache is a separate database, and a failure there is logged
    // without stopping the purge of the sniffer's own tables.
    DeleteFromSnifferCache(now, db);
    // last_query_info keeps the previous totals of every digest series: purging it would make
    // the next performance_schema round count everything purged once more.
    const int P = FetchPkeyId(db);
    if (!DeleteFromReplacedQueryTables(P, db)) return 0;
    // The remaining identities' aggregates over the window, inside this transaction.
    if (!RefreshAggregates(P, db)) return 0;
    return PurgeLongQueryLog(db);
}

namespace {

// Runs one statement of the purge and finalizes it, so that no open statement stands in the way of
// the commit. failure is a format with one %s for SQLite's error text.
int RunOne(Sniffer& sniffer, qxSQLite* db, const char* sql, const char* failure, const char* server) {
    const int ok = sniffer.ExecuteSQLiteQuery(sql, db);
    db->Finalize();
    if (!ok) qxLogError(kSource, __LINE__, -1, server, failure, db->GetErrorText());
    return ok;
}

}  // namespace

// The condition must stay the same as in DeleteAllData, which uses it to decide whether there is
// anything to purge.
int Sniffer::DeleteFromSnapshot(int64_t now, qxSQLite* db) {
    qxString sql;
    sql.Sprintf("DELETE FROM [query_snapshot] WHERE (%" PRId64 " - %d) >= uptime", now,
                m_details ? m_details->sniffer.sniffer_purgelimit : 86400);
    return RunOne(*this, db, sql.GetText(), "DeleteFromSnapshot: Unable to execute SQLite query - %s", GetServerName());
}

// Runs after DeleteFromSnapshot: a statement goes when no remaining snapshot refers to it. This
// removes rows whose ids a sniffer may have remembered, which is why the round's connection was
// closed before the purge.
int Sniffer::DeleteFromMaster(qxSQLite* db) {
    // The performance_schema sniffer keeps the statements of the digest series it still follows
    // (KeepSeriesBeforePurge lists them).
    return RunOne(*this, db,
                  m_kind == kModePerformanceSchema
                      ? "DELETE FROM [query_master] WHERE id NOT IN (SELECT id FROM [query_snapshot]) AND id NOT IN "
                        "(SELECT id FROM temp.kept_series)"
                      : "DELETE FROM [query_master] WHERE id NOT IN (SELECT id FROM [query_snapshot])",
                  "DeleteFromMaster: Unable to execute SQLite query- %s", GetServerName());
}

// cache_db is the name under which CleanSnifferDatabase attached the cache file, so this works
// only on the purge's connection.
int Sniffer::DeleteFromSnifferCache(int64_t now, qxSQLite* db) {
    qxString sql;
    sql.Sprintf("DELETE FROM cache_db.cache WHERE (%" PRId64 " - %d) >= Last_seen", now,
                m_details ? m_details->sniffer.sniffer_purgelimit : 86400);
    return RunOne(*this, db, sql.GetText(), "DeleteFromSnifferCache: Unable to execute SQLite query - %s",
                  GetServerName());
}

// Removes log entries that lie before the oldest remaining snapshot: when that has pkeyid 500,
// entries with an id up to 499 go. With no snapshot left, MIN is null, the comparison is not true
// for any row and nothing is deleted.
int Sniffer::PurgeLongQueryLog(qxSQLite* db) {
    return RunOne(*this, db, "DELETE from long_query_log WHERE id < (SELECT MIN(pkeyid) from query_snapshot)",
                  "PurgeLongQueryLog: Unable to execute SQLite query - %s", GetServerName());
}

// ---------------------------------------------------------------------------------------------
// Query proxy

int Sniffer::IsLoopbackHost(const char* host) {
    // Judges the text only and resolves no names: "localhost" in any case, an IPv4 address whose
    // first byte is 127, or the IPv6 loopback address. Any other host name gives 0, even one that
    // leads to this machine. The 16 bytes hold either kind of address.
    if (!host) return 0;
    if (strcasecmp(host, "localhost") == 0) return 1;
    unsigned char address[16];
    if (inet_pton(AF_INET, host, address) == 1) return address[0] == 127;
    if (inet_pton(AF_INET6, host, address) == 1) return IN6_IS_ADDR_LOOPBACK(reinterpret_cast<in6_addr*>(address));
    return 0;
}

// Cuts a colon and the digits after it from the end: "db1:3306" gives "db1". "db1" stays whole,
// because no colon stands before its last digit, and so does "db1:", which has no digits. host
// must not be null.
void Sniffer::StripPort(const char* host, qxString& out) {
    size_t length = strlen(host);
    size_t i = length;
    while (i > 0 && host[i - 1] >= '0' && host[i - 1] <= '9') --i;
    if (i < length && i > 0 && host[i - 1] == ':') length = i - 1;
    out.SetAs(host, static_cast<int>(length));
}

// VERSION is not SQL; the script that runs in the proxy answers it. When nothing answers with a
// row the result is 0 without the message about the script's version.
int Sniffer::CheckProxyScriptVersion() {
    if (!ExecuteAndStoreResult("VERSION", 1, 1)) return 0;
    if (!m_mysql.FetchRow()) {
        m_mysql.FreeResult();
        return 0;
    }
    const int index = m_mysql.GetColumnIndex("Version");
    const char* text = index >= 0 ? m_mysql.GetValue(index) : nullptr;
    // The text points into the current row, so it is turned into a number before the result is
    // freed. A missing column or a null value reads as 0 and counts as a mismatch.
    const double version = strtod(text ? text : "", nullptr);
    m_mysql.FreeResult();
    if (!(version < 3.1) && !(version > 3.1)) return 1;
    qxLogError(kSource, __LINE__, -1, GetServerName(),
               "1) Qorval.lua file version mismatch. Please copy the latest Qorval.lua from installation folder of "
               "Qorval then replace the existing Qorval.lua  and restart the MySQL Proxy\r\n\r\n2) MySQL Proxy is not "
               "started with Qorval.lua script present in the  installation folder. Please copy this file to the "
               "machine where Proxy is running and restart the Proxy  with this script\r\n");
    return 0;
}
