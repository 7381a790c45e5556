// SnapshotMgr: change-only sample storage, the last-values table, transactions and the purge.
#include "collect/snapshotmgr.h"

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxthread.h"
#include "src/qxutil.h"

namespace {

const char kSource[] = "snapshotmgr";
// Five minutes. Every Open in this class passes it, including both handles of the purge.
const int kBusyTimeoutMs = 300000;
// Used only for END and ROLLBACK in HandleTransaction. Attempts 0 to 4 may pause and go round
// again, attempt 5 is the last, so a statement that stays locked is tried six times with five
// pauses between.
const int kBusyRetries = 5;

// Counts down: each END attempt takes one off and counts as busy without reaching SQLite. With 2
// set, the first two attempts fail and the third really runs.
std::atomic<int> s_endBusyForTest{0};
std::atomic<int> s_retryPauseMs{1000};

// head followed by count copies of row, comma-separated: one INSERT of several rows.
std::string MultiRowSql(const char* head, const char* row, size_t count) {
    std::string sql = head;
    for (size_t i = 0; i < count; ++i) {
        // The comma goes before every copy but the first, so row "(?)" with count 3 gives
        // "(?),(?),(?)" and no trailing comma that SQLite would reject.
        if (i) sql += ',';
        sql += row;
    }
    return sql;
}

// One row per known metric, with the value and difference of its newest snapshot row. A metric
// that has no snapshot row still comes out, with NULL in both columns; LoadLastValues logs such a
// row and skips it.
const char kLoadLastValuesSql[] =
    "SELECT metric_master.metric_desc,\t\t\t\t\t\t\t\t\t\t\t(SELECT metric_now\t\t\t\t\t\t\t\t\t\t\tFROM "
    "snapshot_master\t\t\t\t\t\t\t\t\t\t\tWHERE metric_id=metric_master.metric_id\t\t\t\t\t\t\t\t\t\t\tORDER BY "
    "timestamp_id DESC LIMIT 1) AS metric_now, (SELECT metric_diff\t\t\t\t\t\t\t\t\t\t\tFROM "
    "snapshot_master\t\t\t\t\t\t\t\t\t\t\tWHERE metric_id=metric_master.metric_id\t\t\t\t\t\t\t\t\t\t\tORDER BY "
    "timestamp_id DESC LIMIT 1) AS metric_diff\t\t\t\t\t\t\t\t\t\t\tFROM metric_master";
// With OR IGNORE a conflicting row raises no error and changes nothing, so success of the step
// alone does not prove that the row is there. StepInsert looks at the change count for that
// reason; the same holds for the connected insert below.
const char kInsertDownSql[] =
    "INSERT OR IGNORE INTO [timestamp_master] \t\t\t\t\t\t                    (server_timestamp, "
    "server_start_time, server_uptime, server_uptime_diff, server_is_connected) \t\t\t\t\t\t\t                 "
    "   VALUES(?, NULL, NULL, NULL, 0)";
const char kInsertConnectedSql[] =
    "INSERT OR IGNORE INTO [timestamp_master] \t\t\t\t\t\t                    (server_timestamp, "
    "server_start_time, server_uptime, server_uptime_diff, server_is_connected) \t\t\t\t\t\t\t                 "
    "   VALUES(?, ?, ?, ?, 1)";
const char kReadUptimeSql[] =
    "SELECT [server_uptime] FROM [timestamp_master] WHERE [timestamp_id] IN \t\t\t\t\t\t\t\t\t\t\t(SELECT "
    "MAX([timestamp_id]) FROM [timestamp_master])";
const char kLastServerTimestampSql[] = "SELECT MAX([server_timestamp]) FROM [timestamp_master]";
const char kInsertSnapshotHead[] =
    "INSERT OR IGNORE INTO [snapshot_master]([timestamp_id], [metric_id], [metric_now],\t\t\t\t\t\t\t\t\t\t\t["
    "metric_diff]) VALUES";
const char kInsertSnapshotRow[] = "( ?, ?, ?, ?)";
const char kSelectMetricIdSql[] = "SELECT [metric_id] FROM [metric_master] WHERE [metric_desc] = ?";
const char kInsertMetricSql[] = "INSERT INTO [metric_master] (metric_desc) VALUES (?)";
const char kAllMetricIdsSql[] = "SELECT [metric_id], [metric_desc] FROM [metric_master]";
const char kMaxMetricIdSql[] = "SELECT MAX([metric_id]) FROM [metric_master]";
// The ORDER BY matters: LearnNewMetricIds walks the batch in step with these rows, and they match
// the order of insertion only when sorted by id.
const char kNewMetricIdsSql[] =
    "SELECT [metric_id], [metric_desc] FROM [metric_master] WHERE [metric_id] > ? ORDER BY [metric_id]";
const char kMetricSequenceSql[] = "SELECT seq FROM sqlite_sequence WHERE name = 'metric_master'";
const char kLastStartSql[] =
    "SELECT [server_start_time] as server_start_time FROM [timestamp_master] \t\t\t\t\t\t\t\t\t\t\t WHERE "
    "timestamp_id IN \t\t\t\t\t\t\t\t\t\t\t (SELECT MAX(timestamp_id) FROM timestamp_master WHERE  "
    "server_is_connected = 1)";
// The placeholders are the purging limit and the current timestamp id. With the current sample at
// 10000 and a limit of 3600, the newest row at or before 6400 is picked. SQLite takes the bare
// server_timestamp column from the row that holds the MAX, so id and time belong together. Without
// a match the aggregate still returns one row, of NULLs.
const char kPurgeIdSql[] =
    "SELECT MAX(timestamp_id) as purge_id, server_timestamp FROM timestamp_master\t\t\t\t\t\t\t\t\t\t\tWHERE "
    "server_timestamp <= (SELECT server_timestamp - %d FROM timestamp_master\t\t\t\t\t\t\t\t\t\t\tWHERE "
    "timestamp_id = %d)";
// For each metric, its newest row at or before the purge id: the value that was in force at that
// moment, however long before it was written.
const char kPurgeRowsSql[] =
    "SELECT snapshot_master.timestamp_id as tsid, snapshot_master.metric_id as metricid                        "
    "                        FROM metric_master, snapshot_master                                               "
    "  WHERE snapshot_master.metric_id=metric_master.metric_id                                                 "
    "AND snapshot_master.timestamp_id=(SELECT max(timestamp_id)                                                 "
    "FROM snapshot_master WHERE metric_id=metric_master.metric_id                                              "
    "   AND snapshot_master.timestamp_id <= %d)";
const char kPurgeMoveSql[] = "Update [snapshot_master] set timestamp_id = ? where [metric_id] = ? AND [timestamp_id] = ?";
const char kPurgeTimestampsSql[] = "DELETE FROM [timestamp_master] WHERE [timestamp_id] < %d";
const char kPurgeSnapshotsSql[] = "DELETE FROM [snapshot_master] WHERE [timestamp_id] < %d";
// synchronous and cache_size apply to a connection, not to the file, so each newly opened writing
// handle runs the list again, the second handle of the purge included.
const char* const kPragmas[] = {"PRAGMA page_size = 4096", "PRAGMA synchronous = FULL", "PRAGMA cache_size = 2000"};

const char kPidFileName[] = "Qorval.MySQL.GlobalVariable.pid_file";
const char kBasedirName[] = "Qorval.MySQL.GlobalVariable.basedir";
const char kDatadirName[] = "Qorval.MySQL.GlobalVariable.datadir";

// Null, empty and signed text all give 0, so "-5" does not count as a number for ComputeDiff. The
// cast keeps bytes above 127 from reaching isdigit as negative values, which would be undefined.
int BeginsWithDigit(const char* text) { return text && isdigit(static_cast<unsigned char>(text[0])) ? 1 : 0; }

// A list of the round's own that a first round filled with every metric (about 1,300) gives its
// room back once emptied: a steady round holds a few dozen items, and the room would stay with
// every server for its life.
constexpr size_t kKeptListRoom = 256;
template <class List>
void ReleaseLargeList(List& list) {
    // Swapping with a temporary frees the memory, which clear() would not do. A list that still
    // holds items is left alone, whatever its capacity.
    if (list.empty() && list.capacity() > kKeptListRoom) List().swap(list);
}

}  // namespace

// Changes of these variables are stored like any other value; IsReportedConfigChange only keeps
// InsertSnapshot from returning 2 for them. The comparison is exact, so the spelling here must
// match the stored name including letter case.
const char* const kSelfChangingVariables[] = {
    "Qorval.MySQL.GlobalVariable.timestamp",         "Qorval.MySQL.GlobalVariable.gtid_executed",
    "Qorval.MySQL.GlobalVariable.gtid_owned",        "Qorval.MySQL.GlobalVariable.gtid_purged",
    "Qorval.MySQL.GlobalVariable.gtid_binlog_pos",   "Qorval.MySQL.GlobalVariable.gtid_binlog_state",
    "Qorval.MySQL.GlobalVariable.gtid_current_pos",  "Qorval.MySQL.GlobalVariable.gtid_slave_pos",
    "Qorval.MySQL.GlobalVariable.last_gtid",
};
const int kSelfChangingVariableCount = sizeof kSelfChangingVariables / sizeof kSelfChangingVariables[0];

void SnapshotMgr::SetEndBusyForTest(int attempts) { s_endBusyForTest.store(attempts); }

// Zero or a negative number restores the normal pause of 1000 ms.
void SnapshotMgr::SetBusyRetryPauseForTest(int ms) { s_retryPauseMs.store(ms > 0 ? ms : 1000); }

SnapshotMgr::SnapshotMgr() { m_db.SetLoggers(g_MainLog, g_SQLiteProfileLog); }

// Statements are finalized before the connection goes, since SQLite does not fully close a
// connection that still has prepared statements. With an external database nothing more is done
// here.
SnapshotMgr::~SnapshotMgr() {
    FinalizeStatements();
    if (m_externalDatabase) return;
    // The collector ends with its thread: a checkpoint here (a sync of the file per server)
    // would make every stop wait for the disk; the WAL is checkpointed by the next opener.
    m_db.KeepWalOnClose();
    m_db.Close();
}

// ---------------------------------------------------------------------------------------------
// The file

int SnapshotMgr::OpenSnapshotDB(const qxString& path) {
    // Prepared statements belong to the connection they were made on, so those of the previous one
    // must go before Open puts another in its place. This also drops rows still waiting to be
    // written.
    FinalizeStatements();
    m_db.SetLoggers(g_MainLog, g_SQLiteProfileLog);
    m_db.SetServerName(m_serverName.GetText());
    if (!m_db.Open(path.GetText(), 1, kBusyTimeoutMs)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_db.GetText());
        return 0;
    }
    for (const char* pragma : kPragmas) {
        if (!vExecuteSQLiteQuery(&m_db, pragma, 1)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_db.GetText());
            return 0;
        }
        m_db.Finalize();
    }
    return LimitJournal();
}

int SnapshotMgr::LimitJournal() {
    qxString error;
    return m_db.Exec(qxSQLite::kKeptWalLimitSql, error) ? 1 : 0;
}

// With keepOpen the connection survives only if there is a live handle; otherwise everything is
// finalized and closed, and the next cycle has to open the file and prepare its statements anew.
// An external database is left as it is.
void SnapshotMgr::EndCycleFile(int keepOpen) {
    if (m_externalDatabase) return;
    if (keepOpen && m_db.GetHandle()) {
        // The next cycle goes on with this connection and its prepared statements; the pages
        // it read are given back meanwhile, so an idle server costs no page cache.
        m_db.Finalize();
        m_db.ReleaseMemory();
        return;
    }
    CloseSnapshotDB();
}

void SnapshotMgr::CloseSnapshotDB() {
    FinalizeStatements();
    if (!m_externalDatabase) m_db.Close();
}

int SnapshotMgr::CreateTables() { return ConfigMgr::CreateSnapshotTables(m_db, 0); }

// Fills the memory from the file so that the first round after a start compares with stored values
// instead of taking every metric for new. Each value goes through SetCommitted, which also queues
// it for publication.
int SnapshotMgr::LoadLastValues() {
    sqlite3_stmt* stmt = nullptr;
    if (!m_db.Prepare(&stmt, kLoadLastValuesSql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_db.GetText());
        return 0;
    }
    for (;;) {
        if (!m_db.Step(&stmt, 0)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_db.GetText());
            break;
        }
        if (m_db.GetLastResult() != SQLITE_ROW) break;
        const char* name = m_db.GetText(&stmt, 0);
        const char* now = m_db.GetText(&stmt, 1);
        const char* diff = m_db.GetText(&stmt, 2);
        if (!name || !now || !diff) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "WARNING: Possible SQLite DB corruption; database: %s",
                       m_db.GetDBPath());
            continue;
        }
        qxString key(name);
        SetCommitted(GetEntry(key), now, strlen(now), diff);
    }
    m_db.Finalize(&stmt);
    // The whole table goes to the server's entry at the next publication.
    m_publishAll = 1;
    return 1;
}

const char SnapshotMgr::kCollectionCountSql[] =
    "SELECT COUNT(timestamp_id) AS number_of_collections FROM timestamp_master";
const char SnapshotMgr::kLastRoundConnectedSql[] =
    "SELECT server_is_connected FROM timestamp_master where timestamp_id = "
    "(SELECT MAX(timestamp_id) FROM timestamp_master)";

// Both figures come from a single-row query on the object's own statement, which a null statement
// argument selects. Each falls back to 0 if its query fails; the second also stays 0 when the
// table has no rows, while COUNT returns a row even then.
void SnapshotMgr::ReadCollectionState() {
    int* figures[] = {&m_storedCollections, &m_lastRoundConnected};
    const char* sql[] = {kCollectionCountSql, kLastRoundConnectedSql};
    for (int i = 0; i < 2; ++i) {
        *figures[i] = 0;
        if (!vExecuteSQLiteQuery(&m_db, sql[i], 1)) continue;
        if (m_db.GetLastResult() == SQLITE_ROW) *figures[i] = m_db.GetInt(nullptr, 0);
        m_db.Finalize();
    }
}

// Gives 0 when no connected sample is stored or the query fails, so callers cannot tell the two
// apart.
int64_t SnapshotMgr::GetLastConnectedStartTime() {
    int64_t start = 0;
    if (vExecuteSQLiteQuery(&m_db, kLastStartSql, 1)) {
        if (m_db.GetLastResult() == SQLITE_ROW) start = m_db.GetInt64(nullptr, 0);
    }
    m_db.Finalize();
    return start;
}

// Prepares the object's own statement and steps it once. On success the statement stays open: the
// caller checks GetLastResult for SQLITE_ROW, reads its columns and then calls Finalize. A
// statement that returns no rows has finished its work after this one step. With logErrors 0 a
// failed step is silent, but a failed prepare is logged regardless.
int SnapshotMgr::vExecuteSQLiteQuery(qxSQLite* db, const char* sql, int logErrors) {
    qxSQLite* h = db ? db : &m_db;
    if (!h->Prepare(nullptr, sql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "vExecuteSQLiteQuery: Unable to prepare SQLite statement %s-- %s",
                   sql, h->GetText());
        return 0;
    }
    if (!h->Step(nullptr, 0)) {
        if (logErrors)
            qxLogError(kSource, __LINE__, -1, GetServerName(),
                       "vExecuteSQLiteQuery: Unable to execute SQLite statement %s -- %s", sql, h->GetText());
        h->Finalize();
        return 0;
    }
    return 1;
}

// Runs one transaction statement and, on the store's own connection, moves the cycle memory along
// with it. A null db means that connection. Purge passes its second handle, so its transaction
// leaves the pending rows, the last values and the cycle flags untouched.
int SnapshotMgr::HandleTransaction(int kind, qxSQLite* db) {
    qxSQLite* h = db ? db : &m_db;
    const int own = h == &m_db;
    const char* sql = kind == kBegin ? "BEGIN IMMEDIATE TRANSACTION"
                      : kind == kEnd ? "END TRANSACTION"
                      : kind == kRollback ? "ROLLBACK TRANSACTION"
                                          : "";
    const int retried = kind == kEnd || kind == kRollback;
    // The cycle's rows still waiting go in before its END; a cycle that lost a row does not end.
    if (own && kind == kEnd && m_cycleOpen && !WritePendingRows()) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleTransaction: %s not run: the cycle's rows were not all stored",
                   sql);
        return 0;
    }
    // The statement is kept prepared on the store's connection: a cycle parses no BEGIN or END.
    // The object's own statement ends first, as a statement prepared in its place ended it.
    h->Finalize();
    int ok = 0;
    for (int attempt = 0;; ++attempt) {
        int busy = 0;
        if (kind == kEnd && s_endBusyForTest.load() > 0) {
            s_endBusyForTest.fetch_sub(1);
            busy = 1;
        } else {
            ok = h->RunKept(sql, 0);
            if (ok) break;
            if (!retried)
                qxLogError(kSource, __LINE__, -1, GetServerName(),
                           "vExecuteSQLiteQuery: Unable to execute SQLite statement %s -- %s", sql, h->GetText());
            busy = h->GetLastResult() == SQLITE_BUSY;
        }
        // Only a lock is worth waiting for, as another connection may release it. Any other error
        // ends the loop at once, and a busy BEGIN is not repeated here either.
        if (retried && busy && attempt < kBusyRetries) {
            SleepMilliseconds(static_cast<uint32_t>(s_retryPauseMs.load()));
            continue;
        }
        qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleTransaction: Execution of SQLite statment failed %s -- %s",
                   sql, busy ? "database is locked" : h->GetText());
        break;
    }
    // Memory follows the database, not the other way round. A failed BEGIN opens no cycle, and a
    // failed END leaves the cycle open with its old values still saved, so the caller has to send
    // a ROLLBACK to get back to the earlier state.
    if (own) {
        if (kind == kBegin && ok) BeginCycle();
        if (kind == kEnd && ok) CommitCycle();
        // A failed rollback leaves the transaction to the closing of the handle; the memory goes
        // back to the state before the cycle either way.
        if (kind == kRollback) DiscardCycle();
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The cycle's memory

SnapshotMgr::MetricEntry* SnapshotMgr::FindEntry(const char* name, uint64_t hash) const {
    return m_index.Find(name, hash);
}

// Lookup ignores letter case, so two spellings of one name share an entry, and the entry keeps the
// spelling it was created with. Code that needs an exact match compares entry->name itself.
SnapshotMgr::MetricEntry* SnapshotMgr::GetEntry(const qxString& name) {
    return GetEntry(name.GetText(), NoCaseHash(name.GetText()));
}

// Creates the entry on a miss; use FindEntry where a lookup must not add one. The hash has to be
// NoCaseHash of the same name, or later lookups would not find the entry and would add a second
// one.
SnapshotMgr::MetricEntry* SnapshotMgr::GetEntry(const char* name, uint64_t hash) {
    MetricEntry* entry = FindEntry(name, hash);
    if (entry) return entry;
    entry = m_entries.New();
    entry->name = qxInternedName(name);
    entry->hash = hash;
    m_index.Add(entry);
    return entry;
}

// All names share one buffer, each ended by a zero byte, and are found by offset. Offsets stay
// right when the buffer grows and moves, which pointers would not. Prefix "A." with names "x" and
// "yz" gives offsets 0 and 4. A null name adds the prefix alone.
void SnapshotMgr::NameList::Add(const char* prefix, const char* name) {
    m_starts.push_back(static_cast<uint32_t>(m_text.size()));
    m_text.append(prefix);
    m_text.append(name ? name : "");
    m_text.push_back('\0');
}

// bytesEach is the full length with its prefix but without the end byte, which is added here: 100
// names of 40 bytes reserve 4100.
void SnapshotMgr::NameList::Reserve(size_t names, size_t bytesEach) {
    m_starts.reserve(m_starts.size() + names);
    m_text.reserve(m_text.size() + names * (bytesEach + 1));
}

// Call it before the rows of one kind are stored. The two lists trade places, so the old order is
// read while the new one is written, and clearing keeps the memory for reuse. An order out of
// range changes nothing: the previous expectation and recording go on.
void SnapshotMgr::BeginRowOrder(RowOrder order) {
    if (order < 0 || order >= kOrderCount) return;
    // The last cycle's order becomes the expected one; its list takes this cycle's.
    std::vector<MetricEntry*>& kept = m_rowOrders[order];
    m_upcoming.swap(kept);
    m_upcomingNext = 0;
    kept.clear();
    m_recordedOrder = &kept;
}

// Rows tend to come in the order of the last cycle, so the expected entry is tried first with one
// strcmp and no hash. With A, B, C, D expected and B missing, C is looked up, found one place
// ahead, and D matches directly again. An unknown X between A and B is looked up without moving
// the position, so B still matches.
SnapshotMgr::MetricEntry* SnapshotMgr::GetStoredEntry(const qxString& name) {
    MetricEntry* entry;
    if (m_upcomingNext >= m_upcoming.size()) {
        entry = GetEntry(name);
    } else {
        MetricEntry* expected = m_upcoming[m_upcomingNext];
        if (strcmp(expected->name.c_str(), name.GetText()) == 0) {
            ++m_upcomingNext;
            entry = expected;
        } else {
            entry = GetEntry(name);
            if (entry == expected)
                ++m_upcomingNext;  // the same name in other letter case
            else if (m_upcomingNext + 1 < m_upcoming.size() && entry == m_upcoming[m_upcomingNext + 1])
                m_upcomingNext += 2;  // the expected row is missing this time: back in step
        }
    }
    // The order as it really came is recorded, new names included, and is what the next cycle
    // expects.
    if (m_recordedOrder) m_recordedOrder->push_back(entry);
    return entry;
}

void SnapshotMgr::BeginCycle() {
    m_saved = CycleState{m_currentTimestampId, m_uptimeDiff, m_prevUptime, m_beforeUptime, m_lastServerTimestamp};
    if (m_cycleOpen) RestoreCycleValues();  // a cycle left neither committed nor rolled back
    // Taken after the restore above, which still needs the old mark and may shorten the queue.
    // Everything queued beyond this position belongs to the new cycle.
    m_toPublishAtBegin = m_toPublish.size();
    m_cycleIds.clear();
    m_pendingCount = 0;
    m_pendingFailed = 0;
    m_cycleOpen = 1;
}

// Writes the value in place, whether or not a cycle is open. It saves nothing for a rollback:
// inside a cycle the way in is StageLastValue, which puts the old value aside first.
void SnapshotMgr::SetCommitted(MetricEntry* entry, const char* value, size_t length, const char* diff) {
    LastValue& committed = entry->committedValue;
    if (!entry->hasCommitted) {
        committed.flag = 0;
        entry->hasCommitted = true;
    }
    committed.value.assign(value, length);
    committed.diff.assign(diff);
    // Flag 1 means the entry is already in m_toPublish. An entry changed several times before a
    // publication is therefore queued once and handed over with its latest value.
    if (committed.flag != 1) {
        committed.flag = 1;
        m_toPublish.push_back(entry);
    }
}

// Runs only after END has succeeded. The staged marks have to be cleared: with one left on, the
// next cycle would overwrite that value without saving it, and its rollback could not bring it
// back. Ids learnt in the cycle become permanent by leaving the list.
void SnapshotMgr::CommitCycle() {
    m_pendingCount = 0;
    m_pendingFailed = 0;
    // The values are in place already: only what they replaced is let go.
    for (MetricEntry* e : m_stagedNew) e->staged = false;
    m_stagedNew.clear();
    for (Replaced& r : m_replaced) r.entry->staged = false;
    m_replaced.clear();
    // Every value of a first round is new, and every one after a restart may replace one.
    ReleaseLargeList(m_stagedNew);
    ReleaseLargeList(m_replaced);
    for (MetricEntry* e : m_cycleIds) e->idLearntInCycle = false;
    m_cycleIds.clear();
    m_cycleOpen = 0;
}

void SnapshotMgr::DiscardCycle() {
    // A ROLLBACK sent when no cycle is open finds nothing saved, so the memory must stay as it is.
    if (!m_cycleOpen) return;
    m_currentTimestampId = m_saved.currentTimestampId;
    m_uptimeDiff = m_saved.uptimeDiff;
    m_prevUptime = m_saved.prevUptime;
    m_beforeUptime = m_saved.beforeUptime;
    m_lastServerTimestamp = m_saved.lastServerTimestamp;
    RestoreCycleValues();
    m_pendingCount = 0;
    m_pendingFailed = 0;
    // Ids learnt in the cycle name rows that were rolled back.
    for (MetricEntry* e : m_cycleIds) {
        // An id of 0 reads as unknown, so FindMetricId registers the name again when it next
        // appears.
        e->id = 0;
        e->idLearntInCycle = false;
    }
    m_cycleIds.clear();
    m_cycleOpen = 0;
}

void SnapshotMgr::RestoreCycleValues() {
    // Every value goes back to what it was before the cycle, its publication flag with it; of
    // the entries queued for publication since the cycle began, those whose flag went back to 0
    // leave the queue.
    for (MetricEntry* e : m_stagedNew) {
        LastValue& value = e->committedValue;
        value.value.clear();
        value.diff.clear();
        value.flag = 0;
        e->hasCommitted = false;
        e->staged = false;
    }
    m_stagedNew.clear();
    for (Replaced& r : m_replaced) {
        r.entry->committedValue = std::move(r.value);
        r.entry->staged = false;
    }
    m_replaced.clear();
    // Entries before the mark were queued before the cycle and stay. The later ones are compacted
    // in place: kept is the next free slot, and the resize cuts off what is left behind it.
    size_t kept = m_toPublishAtBegin;
    for (size_t i = m_toPublishAtBegin; i < m_toPublish.size(); ++i) {
        MetricEntry* e = m_toPublish[i];
        if (e->hasCommitted && e->committedValue.flag == 1) m_toPublish[kept++] = e;
    }
    m_toPublish.resize(kept);
}

// During an open cycle this already gives the value stored in that cycle, not the one before it.
// The pointer leads into the entry, so its content changes with the next store of the same metric.
// Null means that the metric has no value.
const LastValue* SnapshotMgr::FindLastValue(const qxString& name) const {
    const MetricEntry* e = FindEntry(name.GetText(), NoCaseHash(name.GetText()));
    return e ? e->Committed() : nullptr;
}

// The old value is put aside only at the first change within a cycle. If a value goes from 5 to 7
// and then to 9 in one cycle, m_replaced holds 5, and a rollback returns to 5 rather than to 7.
// Entries without an earlier value go to m_stagedNew and are emptied instead.
void SnapshotMgr::StageLastValue(MetricEntry* entry, const qxString& value, const char* diff) {
    if (!m_cycleOpen) {
        SetCommitted(entry, value.GetText(), value.GetLength(), diff);
        return;
    }
    if (!entry->staged) {
        entry->staged = true;
        if (entry->hasCommitted)
            m_replaced.push_back({entry, std::move(entry->committedValue)});  // left empty, flag kept
        else
            m_stagedNew.push_back(entry);
    }
    SetCommitted(entry, value.GetText(), value.GetLength(), diff);
}

// When the metric has no value, out keeps what it held, so the caller sets its default beforehand.
void SnapshotMgr::GetLastValue(const qxString& name, qxString& out) const {
    const LastValue* last = FindLastValue(name);
    if (last) out.SetAs(last->value.c_str(), static_cast<int>(last->value.size()));
}

void SnapshotMgr::GetLastValue(const char* name, qxString& out) const {
    qxString key(name ? name : "");
    GetLastValue(key, out);
}

// Changes memory only: no snapshot row is written, and the difference becomes "0". Inside a cycle
// the change is undone by a rollback like any other.
void SnapshotMgr::UpdateLastValue(const qxString& name, const qxString& value) {
    StageLastValue(GetEntry(name), value, "0");
}

int SnapshotMgr::PublishLastValues(const ConnectionDetails& server, int side) {
    if (!g_ConfigMgr || m_cycleOpen) return 0;  // nothing of an open cycle is published
    // Only the entries whose flag is 1 are handed over: the values the last committed cycle
    // changed, or every value after a load. The entry keeps the rest.
    m_publishItems.clear();
    m_publishItems.reserve(m_toPublish.size());
    for (const MetricEntry* e : m_toPublish)
        if (e->committedValue.flag == 1) m_publishItems.push_back({e->name.c_str(), &e->committedValue, &e->name});
    int result = g_ConfigMgr->SetLatestMetrics(server, m_publishItems, side);
    const MetricEntry* pid = FindEntry(kPidFileName, NoCaseHash(kPidFileName));
    if (pid && pid->hasCommitted && pid->committedValue.flag == 1) {
        qxString path;
        // After a load the server's published entry may not have a datadir yet, so the value from
        // this object's own table is passed along as a substitute. After an ordinary cycle it is
        // not.
        const MetricEntry* datadir = m_publishAll ? FindEntry(kDatadirName, NoCaseHash(kDatadirName)) : nullptr;
        ResolvePidFile(pid->committedValue.value.c_str(), m_publishAll, datadir ? datadir->Committed() : nullptr, path);
        g_ConfigMgr->SetMySQLPidFile(GetServerName(), path.GetText());
    }
    const MetricEntry* basedir = FindEntry(kBasedirName, NoCaseHash(kBasedirName));
    if (basedir && basedir->hasCommitted && basedir->committedValue.flag == 1)
        g_ConfigMgr->SetRDSInfo(server, basedir->committedValue.value.c_str());
    // The flags are cleared last because the pid file and basedir checks above read them too:
    // cleared earlier, a changed path would never be passed on.
    for (MetricEntry* e : m_toPublish) e->committedValue.flag = 0;
    m_toPublish.clear();
    m_publishAll = 0;
    // A first round (or a load) hands over every value; later rounds only what changed.
    ReleaseLargeList(m_toPublish);
    ReleaseLargeList(m_publishItems);
    return result;
}

// Counts entries with a value. Loading the metric ids also creates entries, and those hold a name
// and an id but no value yet.
int SnapshotMgr::GetLastValueCount() const {
    int count = 0;
    m_entries.ForEach([&count](const MetricEntry& e) { count += e.hasCommitted; });
    return count;
}

// A path with a leading slash or a colon in second place ("C:") is taken as absolute and kept.
// Anything else is appended to datadir without a separator: "/data/" and "db1.pid" give
// "/data/db1.pid". If no datadir is found, path keeps the value as it came.
void SnapshotMgr::ResolvePidFile(const char* value, int atLoad, const LastValue* ownDatadir, qxString& path) {
    path.SetAs(value ? value : "");
    if (!value || !*value || value[0] == '/' || (value[1] == ':')) return;
    qxString datadir, diff;
    if (!g_ConfigMgr || !g_ConfigMgr->GetLatestMetric(GetServerName(), kDatadirName, 0, datadir, diff)) {
        // At load a server without an entry keeps the value; after a cycle that is worth a line.
        if (!atLoad) qxLogError(kSource, __LINE__, -1, GetServerName(), "Failed to get metricValue");
        return;
    }
    if (!datadir.GetLength() && atLoad && ownDatadir) datadir.SetAs(ownDatadir->value.c_str());
    if (!datadir.GetLength()) return;
    path.SetAs(datadir);
    path.Add(value);
}

// ---------------------------------------------------------------------------------------------
// Rows

int SnapshotMgr::ReadLastServerTimestamp() {
    // The file is asked until one query succeeds; from then on AddTimestamp keeps the member
    // current. The maximum is only taken over if it is greater, so a later time already in memory
    // is not set back.
    if (m_timestampKnown) return 1;
    if (!vExecuteSQLiteQuery(&m_db, kLastServerTimestampSql, 1)) return 0;
    int64_t last = m_db.GetLastResult() == SQLITE_ROW ? m_db.GetInt64(nullptr, 0) : 0;
    m_db.Finalize();
    if (last > m_lastServerTimestamp) m_lastServerTimestamp = last;
    m_timestampKnown = 1;
    return 1;
}

// Treats an ignored row as a failure as well. The reset happens on every path, because the kept
// statement must be free for new bindings in the next cycle.
int SnapshotMgr::StepInsert(sqlite3_stmt** stmt, const char* what) {
    int ok = m_db.Step(stmt, 0);
    if (ok && m_db.GetChanges() == 0) {
        // An ignored row would leave the cycle's values under an older row's id.
        qxLogError(kSource, __LINE__, -1, GetServerName(), "AddTimestamp: %s row was not stored -- %s", what,
                   m_db.GetDBPath());
        ok = 0;
    } else if (!ok) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_db.GetText());
    }
    m_db.Reset(stmt);
    return ok;
}

// Writes the row that all values of the round refer to, so it has to come before InsertSnapshot. A
// null startTime means that the server could not be reached. The members move on only after the
// row is stored, except for a previous uptime first read from the file.
int SnapshotMgr::AddTimestamp(const qxString& timestamp, const qxString* startTime, const qxString* uptime) {
    if (!ReadLastServerTimestamp()) return 0;
    int64_t ts = timestamp.ToInt64();
    // Sample times must rise strictly, even when the clock is set back or two samples fall on the
    // same time: with 1000 stored last, an incoming 998 becomes 1001.
    if (ts <= m_lastServerTimestamp) ts = m_lastServerTimestamp + 1;

    if (!startTime) {
        if (!m_insertDown && !m_db.Prepare(&m_insertDown, kInsertDownSql)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_db.GetText());
            return 0;
        }
        m_db.BindInt64(&m_insertDown, 1, ts);
        if (!StepInsert(&m_insertDown, "the down")) return 0;
        m_currentTimestampId = m_db.GetLastInsertRowId();
        // Without a previous uptime the next connected sample also gets m_uptimeDiff 0, so values
        // after an outage are stored in full instead of being compared across the gap.
        m_prevUptime = 0;
        m_uptimeDiff = 0;
        m_lastServerTimestamp = ts;
        return m_currentTimestampId != 0 ? 1 : 0;
    }

    if (m_prevUptime == 0) {
        if (!vExecuteSQLiteQuery(&m_db, kReadUptimeSql, 1)) return 0;
        if (m_db.GetLastResult() == SQLITE_ROW) m_prevUptime = m_db.GetInt64(nullptr, 0);
        m_db.Finalize();
    }
    const int64_t up = uptime ? uptime->ToInt64() : 0;
    int64_t change = 0;
    if (__builtin_sub_overflow(up, m_prevUptime, &change)) change = -1;
    const int64_t diffMember = m_prevUptime == 0 ? 0 : change;
    // Two figures are needed. From 5000 to 5060 both are 60. After a restart, from 5000 to 40, the
    // member is -4960, which turns comparison off, while the row stores 40, the time the server
    // has been up. With no previous uptime the member is 0 and the row stores the whole uptime. An
    // overflow counts as a restart.
    const int64_t bound = change < 0 ? up : change;

    if (!m_insertConnected && !m_db.Prepare(&m_insertConnected, kInsertConnectedSql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_db.GetText());
        return 0;
    }
    m_db.BindInt64(&m_insertConnected, 1, ts);
    m_db.BindInt64(&m_insertConnected, 2, startTime->ToInt64());
    m_db.BindInt64(&m_insertConnected, 3, up);
    m_db.BindInt64(&m_insertConnected, 4, bound);
    if (!StepInsert(&m_insertConnected, "the connected")) return 0;
    m_uptimeDiff = diffMember;
    m_beforeUptime = m_prevUptime;
    m_prevUptime = up;
    m_currentTimestampId = m_db.GetLastInsertRowId();
    m_lastServerTimestamp = ts;
    return m_currentTimestampId != 0 ? 1 : 0;
}

// From "100" to "130" gives "30", and a fall from "130" to "100" gives "0", never a negative
// number. A previous text such as "ON" leaves the difference empty. A metric without a previous
// value has its own number as the difference. Reads m_current, so InsertSnapshot must have set it
// for the same metric.
void SnapshotMgr::ComputeDiff(const qxString& value, qxString& diff) const {
    diff.Clear();
    if (m_current) {
        if (!BeginsWithDigit(m_current->value.c_str()) || !value.GetLength()) return;
        int64_t d = 0;
        const int64_t previous = static_cast<int64_t>(strtoll(m_current->value.c_str(), nullptr, 10));
        if (__builtin_sub_overflow(value.ToInt64(), previous, &d)) d = value.ToInt64() > 0 ? INT64_MAX : 0;
        if (d < 0) d = 0;
        char text[24];
        snprintf(text, sizeof text, "%" PRId64, d);
        diff.SetAs(text);
    } else if (BeginsWithDigit(value.GetText())) {
        diff.SetAs(value);
    }
}

int SnapshotMgr::IsReportedConfigChange(const qxString& name) const {
    for (int i = 0; i < kSelfChangingVariableCount; ++i)
        if (strcmp(name.GetText(), kSelfChangingVariables[i]) == 0) return 0;
    if (m_innodbSleepDelayFlag && strcmp(name.GetText(), "Qorval.MySQL.GlobalVariable.innodb_thread_sleep_delay") == 0)
        return 0;
    return 1;
}

int SnapshotMgr::InsertSnapshot(const char* name, const qxString& value, int wantDiff) {
    qxString key(name ? name : "");
    return InsertSnapshot(key, value, wantDiff);
}

int SnapshotMgr::InsertSnapshot(const char* name, const char* value, int wantDiff) {
    qxString key(name ? name : "");
    qxString text(value ? value : "");
    return InsertSnapshot(key, text, wantDiff);
}

// Returns 0 if the value was not accepted, 1 if it was stored or is unchanged, and 2 if a stored
// change concerns a global variable or replication value that should be reported. m_current and
// m_newMetric describe the metric of the latest call and are valid until the next one.
int SnapshotMgr::InsertSnapshot(const qxString& name, const qxString& value, int wantDiff) {
    // Polls without waiting, so a stop takes effect between two rows.
    if (m_stopEvent && m_stopEvent->Wait(0)) return 0;
    MetricEntry* entry = GetStoredEntry(name);
    const int id = FindMetricId(entry);
    if (id <= 0) return 0;
    m_current = entry->Committed();
    m_newMetric = m_current ? 0 : 1;

    const char* diff = "0";
    // With 0 or less (a first sample, one after an outage, or one after a restart) nothing is
    // compared: every value gets a row, with difference "0".
    if (m_uptimeDiff > 0) {
        // Values 10, 12, 12 show the rule: the second sample writes a row with difference 2, the
        // third writes none, and only the difference in memory goes back to "0". Text that differs
        // in letter case alone also gets no row, but memory takes the new spelling.
        if (m_current && CompareTextNoCase(m_current->value.c_str(), value.GetText()) == 0) {
            // Unchanged: no row; only a difference that is not "0" yet (or the letter case) moves.
            if (m_current->value != value.GetText() || m_current->diff != "0")
                StageLastValue(entry, value, "0");
            return 1;
        }
        if (wantDiff)
            ComputeDiff(value, m_diff);
        else
            m_diff.Clear();
        diff = m_diff.GetText();
    }

    // The value being replaced stays readable through m_current after the store (the entry's
    // own takes the new value at once).
    if (m_current) {
        m_replacedValue.value.assign(m_current->value);
        m_replacedValue.diff.assign(m_current->diff);
        m_current = &m_replacedValue;
    }

    // Inside the cycle's own transaction the row waits for its batch; otherwise it is written now.
    const bool batched = m_cycleOpen && !m_externalDatabase;
    // Once a batch of this cycle has failed, its rows are lost and END will refuse to run, so
    // further rows are turned away until the cycle is rolled back.
    if (m_pendingFailed) return 0;
    // Row slots are reused from batch to batch, so their strings keep their memory and the list
    // grows only to the largest number of waiting rows.
    if (m_pendingCount == m_pendingRows.size()) m_pendingRows.emplace_back();
    PendingRow& row = m_pendingRows[m_pendingCount++];
    row.timestampId = m_currentTimestampId;
    row.id = id;
    row.value.assign(value.GetText(), value.GetLength());
    row.diff.assign(diff);
    if (!batched || m_pendingCount == kValueBatch) {
        const int written = WritePendingRows();
        if (!batched) m_pendingFailed = 0;  // a row written alone fails alone
        if (!written) return 0;
    }
    // Memory takes the value when the row is accepted, which may be before it is written. If its
    // batch fails later, the rollback of the cycle puts the old value back.
    StageLastValue(entry, value, diff);

    // Both uptimes must be positive, so changes seen at the first sample or just after a restart
    // are not reported as somebody's configuration change.
    if (m_beforeUptime > 0 && m_uptimeDiff > 0 &&
        (StrStrNoCase(name.GetText(), "Qorval.MySQL.GlobalVariable") || StrStrNoCase(name.GetText(), "Qorval.MySQL.Slave")) &&
        IsReportedConfigChange(name))
        return 2;
    return 1;
}

// Takes as many full batches as fit, then small ones, then single rows; each of the three sizes
// has its own kept statement, since the SQL text depends on the row count. The waiting rows are
// dropped even on failure, and m_pendingFailed then remembers the loss. With nothing waiting it
// succeeds unless an earlier batch failed.
int SnapshotMgr::WritePendingRows() {
    int ok = !m_pendingFailed;
    for (size_t from = 0; ok && from < m_pendingCount;) {
        const size_t left = m_pendingCount - from;
        const size_t count = left >= kValueBatch ? kValueBatch : left >= kValueBatchSmall ? kValueBatchSmall : 1;
        sqlite3_stmt** stmt = count == kValueBatch        ? &m_insertSnapshotRows[0]
                              : count == kValueBatchSmall ? &m_insertSnapshotRows[1]
                                                          : &m_insertSnapshot;
        ok = WriteRows(stmt, from, count);
        from += count;
    }
    m_pendingCount = 0;
    if (!ok) m_pendingFailed = 1;
    return ok;
}

int SnapshotMgr::WriteRows(sqlite3_stmt** stmt, size_t from, size_t count) {
    if (!*stmt && !m_db.Prepare(stmt, MultiRowSql(kInsertSnapshotHead, kInsertSnapshotRow, count).c_str())) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_db.GetText());
        return 0;
    }
    // Parameters are numbered through the whole statement from 1, four to a row, so the third row
    // of a batch takes 9 to 12. The count must be the one for which the statement was prepared.
    int index = 1;
    for (size_t i = from; i < from + count; ++i) {
        const PendingRow& row = m_pendingRows[i];
        // The rows' texts stay as they are until the statement has run.
        sqlite3_bind_int64(*stmt, index++, row.timestampId);
        sqlite3_bind_int(*stmt, index++, row.id);
        sqlite3_bind_text(*stmt, index++, row.value.data(), static_cast<int>(row.value.size()), SQLITE_STATIC);
        sqlite3_bind_text(*stmt, index++, row.diff.c_str(), -1, SQLITE_STATIC);
    }
    const int ok = m_db.Step(stmt, 0);
    if (!ok) qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_db.GetText());
    m_db.Reset(stmt);
    // The bindings point straight into the row slots, whose strings are overwritten by later rows.
    // Clearing them leaves no pointer behind in the kept statement.
    sqlite3_clear_bindings(*stmt);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Metric ids

int SnapshotMgr::FindMetricId(MetricEntry* entry) {
    // Goes from cheap to dear: the cached id, one load of all stored ids, a batch insert of the
    // names announced by the source, and last a lookup or insert of this single name.
    if (entry->id != 0) return entry->id;
    if (!m_allIdsKnown && LoadAllMetricIds() && entry->id != 0) return entry->id;
    if (m_allIdsKnown && m_nameSource) {
        InsertNewMetricNames(entry);
        if (entry->id != 0) return entry->id;
    }
    qxString name(entry->name.c_str());
    // Known ids cover every stored name: an unknown one is new. A stored name that only differs
    // in letter case from another entry's is not learnt by the load; its insert fails on the
    // unique name and the lookup finds it.
    int id = m_allIdsKnown ? 0 : MetricMasterSelect(name);
    if (id == 0) id = MetricMasterInsert(name);
    if (id < 0 && m_allIdsKnown) {
        const int stored = MetricMasterSelect(name);
        if (stored > 0) id = stored;
    }
    CacheMetricId(name, id);
    return entry->id;
}

// A read that breaks off keeps the ids found so far but leaves m_allIdsKnown at 0. A missing id
// then proves nothing, so FindMetricId asks the table before it inserts.
int SnapshotMgr::LoadAllMetricIds() {
    sqlite3_stmt* stmt = nullptr;
    if (!m_db.Prepare(&stmt, kAllMetricIdsSql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "LoadAllMetricIds: %s", m_db.GetText());
        return 0;
    }
    qxString name;
    int ok = 1;
    for (;;) {
        if (!m_db.Step(&stmt, 0)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "LoadAllMetricIds: %s", m_db.GetText());
            ok = 0;
            break;
        }
        if (m_db.GetLastResult() != SQLITE_ROW) break;
        const char* text = m_db.GetText(&stmt, 1);
        if (!text) continue;
        name.SetAs(text);
        MetricEntry* entry = GetEntry(name);
        // Rows of the open cycle are learnt already; committed rows are not the cycle's to forget.
        if (entry->id == 0 && strcmp(entry->name.c_str(), text) == 0) entry->id = m_db.GetInt(&stmt, 0);
    }
    m_db.Finalize(&stmt);
    m_allIdsKnown = ok;
    return ok;
}

void SnapshotMgr::CacheMetricId(const qxString& name, int id) { LearnMetricId(GetEntry(name), id); }

// Inside a cycle the entry is listed once, so that DiscardCycle can forget ids whose rows a
// rollback removes.
void SnapshotMgr::LearnMetricId(MetricEntry* entry, int id) {
    entry->id = id;
    if (m_cycleOpen && !entry->idLearntInCycle) {
        entry->idLearntInCycle = true;
        m_cycleIds.push_back(entry);
    }
}

// Registers entry and all names from the source together, so a first round does not need one
// insert per metric. A failure here is not final: an entry left without an id goes through the
// single insert in FindMetricId.
int SnapshotMgr::InsertNewMetricNames(MetricEntry* entry) {
    // Asked once per source: the names it gives are those after the row being stored.
    NameSource source = std::move(m_nameSource);
    m_nameSource = nullptr;
    NameList names;
    source(names);
    const size_t count = names.Count();
    // The new names' entries in one block.
    std::vector<uint64_t> hashes(count);
    size_t unknown = 0;
    // This first pass only hashes and counts, so that the entries can be allocated in one go. The
    // hashes are kept for the second pass.
    for (size_t i = 0; i < count; ++i) {
        hashes[i] = NoCaseHash(names.At(i));
        if (!FindEntry(names.At(i), hashes[i])) ++unknown;
    }
    m_entries.Reserve(unknown);
    m_toPublish.reserve(m_toPublish.size() + unknown);  // each new name's value is published
    std::vector<MetricEntry*> batch;
    batch.reserve(count + 1);
    // The source gives names in the order of the coming rows, so the list also serves
    // GetStoredEntry as the expected order, in place of the one from the last cycle.
    m_upcoming.clear();
    m_upcoming.reserve(count);
    m_upcomingNext = 0;
    auto queue = [&batch](MetricEntry* e) {
        // A name spelt as another one in other letter case shares its entry: written once.
        if (e->id != 0 || e->batchSlot) return;
        batch.push_back(e);
        // Counts from 1 so that 0 can mean not queued. The number is also the index of the
        // following entry: slot 3 belongs to batch[2], and LearnNewMetricIds goes on at batch[3].
        e->batchSlot = static_cast<int>(batch.size());
    };
    queue(entry);
    for (size_t i = 0; i < count; ++i) {
        MetricEntry* e = GetEntry(names.At(i), hashes[i]);
        m_upcoming.push_back(e);
        queue(e);
    }
    if (batch.empty()) return 1;
    // Every row written from here on gets an id above the greatest one now (AUTOINCREMENT): the
    // batches' ids are read back in one statement after them, which costs less than an answer
    // from each insert.
    int64_t before = 0;
    if (!vExecuteSQLiteQuery(&m_db, kMaxMetricIdSql, 1)) {
        // The slots live in the entries and outlast this call. Every exit after queueing has to
        // zero them, or a later call would take these names for queued and leave them out.
        for (MetricEntry* e : batch) e->batchSlot = 0;
        return 0;
    }
    if (m_db.GetLastResult() == SQLITE_ROW) before = m_db.GetInt64(nullptr, 0);
    m_db.Finalize();
    int ok = 1;
    for (size_t from = 0; from < batch.size();) {
        const size_t left = batch.size() - from;
        // The largest size that still fits is taken each time. This relies on kNameBatches being
        // in descending order and ending in 1, or the search would run past its end for a small
        // remainder.
        size_t size = 0;
        while (kNameBatches[size] > left) ++size;
        if (!InsertMetricBatch(&m_insertMetricBatch[size], batch, from, kNameBatches[size])) ok = 0;
        from += kNameBatches[size];
    }
    if (!LearnNewMetricIds(batch, before)) ok = 0;
    for (MetricEntry* e : batch) e->batchSlot = 0;
    return ok;
}

// Each statement slot belongs to one batch size, since the SQL is built for count only at first
// use. Success does not mean that every name was inserted: names that already exist are skipped
// silently.
int SnapshotMgr::InsertMetricBatch(sqlite3_stmt** stmt, const std::vector<MetricEntry*>& batch, size_t from,
                                   size_t count) {
    if (!*stmt) {
        // Names the file holds already (one the load did not learn) are left alone.
        const std::string sql = MultiRowSql("INSERT OR IGNORE INTO [metric_master] (metric_desc) VALUES ", "(?)", count);
        if (!m_db.Prepare(stmt, sql.c_str())) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertMetricBatch: %s", m_db.GetText());
            return 0;
        }
    }
    // The entries' names outlive the step: bound without a copy.
    for (size_t i = 0; i < count; ++i)
        sqlite3_bind_text(*stmt, static_cast<int>(i + 1), batch[from + i]->name.c_str(), -1, SQLITE_STATIC);
    const int ok = m_db.Step(stmt, 0);
    if (!ok) qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertMetricBatch: %s", m_db.GetText());
    m_db.Reset(stmt);
    sqlite3_clear_bindings(*stmt);
    return ok;
}

int SnapshotMgr::LearnNewMetricIds(const std::vector<MetricEntry*>& batch, int64_t above) {
    sqlite3_stmt* stmt = nullptr;
    if (!m_db.Prepare(&stmt, kNewMetricIdsSql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "LearnNewMetricIds: %s", m_db.GetText());
        return 0;
    }
    m_db.BindInt64(&stmt, 1, above);
    int ok = 1;
    size_t next = 0;  // the rows come in the order the batches wrote them
    for (;;) {
        if (!m_db.Step(&stmt, 0)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "LearnNewMetricIds: %s", m_db.GetText());
            ok = 0;
            break;
        }
        if (m_db.GetLastResult() != SQLITE_ROW) break;
        const int64_t id = m_db.GetInt64(&stmt, 0);
        const char* text = m_db.GetText(&stmt, 1);
        // Ids are kept as int, so a greater one is skipped rather than cut to a wrong number.
        if (!text || id <= 0 || id > INT32_MAX) continue;
        // Normally each row is the next entry of the batch and one strcmp is enough. If A, B, C
        // were queued and B was already stored, the rows are A and C: C does not match B, is found
        // by name, and its slot 3 sets the position behind it.
        MetricEntry* e = next < batch.size() && strcmp(batch[next]->name.c_str(), text) == 0 ? batch[next] : nullptr;
        if (!e) {
            // A name the file held (not written), or a row of another writer: found by name.
            e = FindEntry(text, NoCaseHash(text));
            if (!e) continue;
        }
        // A row from another writer has no slot and leaves the position where it is.
        if (e->batchSlot) next = static_cast<size_t>(e->batchSlot);
        if (e->id == 0 && strcmp(e->name.c_str(), text) == 0) LearnMetricId(e, static_cast<int>(id));
    }
    m_db.Finalize(&stmt);
    return ok;
}

// Gives 0 both for an unknown name and for a failed query; in either case FindMetricId goes on to
// try the insert.
int SnapshotMgr::MetricMasterSelect(const qxString& name) {
    if (!m_selectMetricId && !m_db.Prepare(&m_selectMetricId, kSelectMetricIdSql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "MetricMasterSelect: Unable to prepare SQLite statement");
        return 0;
    }
    m_db.BindText(&m_selectMetricId, 1, name);
    int id = 0;
    if (!m_db.Step(&m_selectMetricId, 0)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "MetricMasterSelect: Unable to execute SQLite statement");
    } else if (m_db.GetLastResult() == SQLITE_ROW) {
        id = m_db.GetInt(&m_selectMetricId, 0);
    }
    m_db.Reset(&m_selectMetricId);
    return id;
}

// Gives -1 on failure, which includes a name that the table already holds. FindMetricId relies on
// that to look the stored name up when the load did not learn it.
int SnapshotMgr::MetricMasterInsert(const qxString& name) {
    if (!m_insertMetric && !m_db.Prepare(&m_insertMetric, kInsertMetricSql)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "MetricMasterInsert: Unable to prepare SQLite statement");
        return -1;
    }
    m_db.BindText(&m_insertMetric, 1, name);
    const int ok = m_db.Step(&m_insertMetric, 0);
    // The row id of the insert is the AUTOINCREMENT value the sequence table now holds.
    const int64_t id = ok ? m_db.GetLastInsertRowId() : 0;
    m_db.Reset(&m_insertMetric);
    if (!ok) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "MetricMasterInsert: %s", m_db.GetText());
        return -1;
    }
    if (id <= 0 || id > INT32_MAX) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", kMetricSequenceSql);
        return -1;
    }
    return static_cast<int>(id);
}

// Must run before the connection is closed or replaced. Entries, ids and last values stay in
// memory; only what is tied to the connection goes.
void SnapshotMgr::FinalizeStatements() {
    m_db.Finalize(&m_insertSnapshot);
    m_db.Finalize(&m_insertConnected);
    m_db.Finalize(&m_insertDown);
    m_db.Finalize(&m_selectMetricId);
    m_db.Finalize(&m_insertMetric);
    for (sqlite3_stmt*& stmt : m_insertMetricBatch) m_db.Finalize(&stmt);
    for (sqlite3_stmt*& stmt : m_insertSnapshotRows) m_db.Finalize(&stmt);
    // Waiting rows belong to the transaction of this connection and are dropped unwritten, so a
    // cycle whose rows are to be kept has to reach its END first.
    m_pendingCount = 0;
}

// ---------------------------------------------------------------------------------------------
// Oldest sample time and the purge

void SnapshotMgr::RecordMinimumCollectionTime(const ConnectionDetails& server, int64_t time) {
    // The first call only arms the state, the second passes its time on, and all later calls do
    // nothing.
    if (m_minimumTimeState == 0) {
        m_minimumTimeState = 1;
    } else if (m_minimumTimeState == 1) {
        if (g_ConfigMgr) g_ConfigMgr->SetMinimumCollectionTime(server, static_cast<int>(time), 0);
        m_minimumTimeState = 2;
    }
}

// Call it once per cycle, because each call with a limit and a counter adds to m_purgeCycles.
// Returns 1 also when nothing is due or no slot is free; 0 means that a purge was tried and
// failed.
int SnapshotMgr::PurgeIfDue(const ConnectionDetails& server, int* collections, int kind) {
    if (server.purging_limit <= 0 || !collections) return 1;
    ++m_purgeCycles;
    const int64_t interval = server.capture_interval;
    const int64_t covered = interval * *collections;
    // With an interval of 60, 1500 collections cover 90000, which passes 86400 and a limit of
    // 80000. The last condition spaces the attempts: at that interval it needs a cycle count of
    // 60.
    if (!(covered > 86400 && covered >= server.purging_limit && interval * m_purgeCycles >= 3600)) return 1;
    // Without a slot the cycle count is not reset, so the next call tries again. A slot that was
    // taken is given back whether or not the purge succeeded.
    if (g_ConfigMgr && !g_ConfigMgr->UpdatePurgeSlots(kind, 1)) return 1;
    int result = Purge(server, collections, kind);
    if (g_ConfigMgr) g_ConfigMgr->UpdatePurgeSlots(kind, 0);
    m_purgeCycles = 1;
    return result;
}

// Since only changes are stored, an old row may still hold the current value and cannot simply be
// deleted. Rows in force at the purge id are first moved up to it. With rows of a metric at 3 and
// 9 and purge id 7, row 3 becomes row 7, everything below 7 is deleted, and 9 stays.
int SnapshotMgr::Purge(const ConnectionDetails& server, int* collections, int kind) {
    qxString path;
    path.Sprintf("%s/%s", server.directoryPath.GetText(), kind == 1 ? "mysql.data" : "system.data");
    const char* name = GetServerName();

    // R: the object's own handle, for reading.
    FinalizeStatements();
    m_db.SetServerName(name);
    // Every path after this open ends with m_db closed, so the store has to be opened again before
    // it is used for another cycle.
    if (!m_db.Open(path.GetText(), 1, kBusyTimeoutMs)) {
        qxLogError(kSource, __LINE__, -1, name, "%s", m_db.GetText());
        return 0;
    }
    qxString sql;
    sql.Sprintf(kPurgeIdSql, server.purging_limit, static_cast<int>(m_currentTimestampId));
    if (!vExecuteSQLiteQuery(&m_db, sql.GetText(), 1)) {
        m_db.Close();
        return 0;
    }
    int64_t purgeId = 0, cut = 0;
    if (m_db.GetLastResult() == SQLITE_ROW) {
        purgeId = m_db.GetInt64(nullptr, 0);
        cut = m_db.GetInt64(nullptr, 1);
    }
    m_db.Finalize();
    // No sample is old enough, which is a success with nothing to do.
    if (purgeId == 0) {
        m_db.Close();
        return 1;
    }

    // W: a second handle on the same file, for writing.
    qxSQLite w(g_MainLog, g_SQLiteProfileLog, name);
    if (!w.Open(path.GetText(), 1, kBusyTimeoutMs)) {
        qxLogError(kSource, __LINE__, -1, name, "%s", w.GetText());
        m_db.Close();
        return 0;
    }
    for (const char* pragma : kPragmas) {
        if (!vExecuteSQLiteQuery(&w, pragma, 1)) {
            m_db.Close();
            return 0;
        }
        w.Finalize();
    }
    sqlite3_stmt* rows = nullptr;
    sql.Sprintf(kPurgeRowsSql, static_cast<int>(purgeId));
    if (!m_db.Prepare(&rows, sql)) {
        qxLogError(kSource, __LINE__, -1, name, "%s", m_db.GetText());
        m_db.Close();
        return 0;
    }

    HandleTransaction(kBegin, &w);
    int ok = 1;
    int rowCount = 0;
    sqlite3_stmt* move = nullptr;
    if (!w.Prepare(&move, kPurgeMoveSql)) {
        qxLogError(kSource, __LINE__, -1, name, "%s", w.GetText());
        ok = 0;
    }
    // Reading and moving go through separate connections, so the scan keeps to the committed state
    // and does not meet rows that were just moved.
    while (ok) {
        if (!m_db.Step(&rows, 0)) {
            qxLogError(kSource, __LINE__, -1, name, "%s", m_db.GetText());
            ok = 0;
            break;
        }
        if (m_db.GetLastResult() != SQLITE_ROW) break;
        ++rowCount;
        const int64_t tsid = m_db.GetInt64(&rows, 0);
        const int64_t metricId = m_db.GetInt64(&rows, 1);
        // A row already at the purge id needs no move, but it has been counted above, so it still
        // allows the deletes to run.
        if (tsid <= 0 || metricId <= 0 || tsid == purgeId) continue;
        w.BindInt64(&move, 1, purgeId);
        w.BindInt64(&move, 2, metricId);
        w.BindInt64(&move, 3, tsid);
        if (!w.Step(&move, 0)) {
            qxLogError(kSource, __LINE__, -1, name, "%s", w.GetText());
            ok = 0;
        }
        w.Reset(&move);
    }
    m_db.Finalize(&rows);
    w.Finalize(&move);
    // The deletes must follow the moves: in the other order the values still in force would go
    // with the old rows.
    if (ok && rowCount > 0) {
        for (const char* format : {kPurgeTimestampsSql, kPurgeSnapshotsSql}) {
            sql.Sprintf(format, static_cast<int>(purgeId));
            if (!vExecuteSQLiteQuery(&w, sql.GetText(), 1)) {
                ok = 0;
                break;
            }
            w.Finalize();
        }
    }
    // Moves and deletes take effect together or not at all. A failed END goes the same way as a
    // failed step, through the rollback below.
    if (ok && !HandleTransaction(kEnd, &w)) ok = 0;
    if (!ok) {
        HandleTransaction(kRollback, &w);
        m_db.Close();
        return 0;
    }
    // Reached only after END has succeeded. cut is the time of the purge id's row. The collection
    // counter then starts from 0, so PurgeIfDue waits until enough samples have come in again.
    if (g_ConfigMgr) g_ConfigMgr->SetMinimumCollectionTime(server, static_cast<int>(cut), 1);
    *collections = 0;
    m_db.Close();
    if (g_ConfigMgr) g_ConfigMgr->PurgeResolvedMonitors(server, cut);
    return 1;
}
